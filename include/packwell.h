// Packwell: zip archives (stored or raw-deflated entries, no Zip64, no encryption), zlib-stream
// buffer compression and gzip files.
//
// Every operation returns a 32-bit unsigned result: 0 for success, a Windows error code (Result
// names those a caller acts on; the file calls may pass on any other code the system gave), or
// a negative zlib result code as its two's complement (0xFFFFFFFD for zlib's -3: damaged data,
// or an entry this library cannot expand, such as an encrypted one; 0xFFFFFFFB for -5: a
// destination buffer too small for CompressBuffer or ExtractBuffer).  Entry names and comments are 8-bit text
// (UTF-8 when files are created from them); paths are UTF-16.  The texts returned by
// GetFileDetails and GetLastMessage stay owned by the object.
//
// This header holds plain declarations only, so that it can be read by the scripting engine's
// header parser as well as by a C++ compiler.
#pragma once

#ifndef QUARN_FILETIME_DEFINED
#define QUARN_FILETIME_DEFINED
// A Windows file time: 100-nanosecond intervals since 1 January 1601, universal time, in two
// 32-bit halves.
struct FILETIME {
    unsigned int dwLowDateTime;
    unsigned int dwHighDateTime;
};
#endif

class CPackwell {
public:
    // Windows codes among the results.
    enum Result {
        ENTRY_NOT_FOUND = 2,      // no (further) entry: MoveFirst on an empty archive, MoveNext
                                  // past the last entry, MoveToFile without a match
        NO_OPEN_ARCHIVE = 6,      // no archive is open, or no current entry to extract
        OUT_OF_MEMORY = 8,        // memory ran out
        BUFFER_TOO_SHORT = 24,    // Extract into a buffer shorter than the entry
        BAD_ARGUMENT = 87,        // a null or out-of-range argument
        NO_BUFFER = 122,          // CompressBuffer or ExtractBuffer without a source or destination
        NOT_AN_ARCHIVE = 180,     // the file is no zip archive this library reads
        ARCHIVE_TOO_LARGE = 223   // the archive would pass 4 GiB or 65535 entries
    };

    // Opens the archive at path when a non-empty path is given (the result is not reported).
    CPackwell(const char16_t* path = nullptr, bool recover = false);
    ~CPackwell();

    // An object owns its archive state: it can be moved but not copied.
    CPackwell(const CPackwell& other) = delete;
    CPackwell& operator=(const CPackwell& other) = delete;
    CPackwell(CPackwell&& other);
    CPackwell& operator=(CPackwell&& other);

    unsigned int CreateArchive(const char16_t* path);
    unsigned int OpenArchive(const char16_t* path, bool recover);
    unsigned int CloseArchive();

    // Appends a file's content, or a memory buffer, as a new entry.  fileTime may be null.
    unsigned int AddFile(const unsigned char* name, const char16_t* sourcePath, const FILETIME* fileTime);
    unsigned int AddFile(const unsigned char* name, const unsigned char* data, long long length,
                         const FILETIME* fileTime);
    unsigned int AddArchiveComment(const unsigned char* comment);
    unsigned int AddArchivePassword(const unsigned char* password);

    unsigned int MoveFirst();
    unsigned int MoveNext();
    unsigned int MoveToFile(const unsigned char* name);
    // Every out-parameter may be null.
    unsigned int GetFileDetails(const unsigned char** name, const unsigned char** comment,
                                long long* uncompressedSize, long long* compressedSize, FILETIME* fileTime);

    // Expands the current entry into a buffer.  fileTime may be null.
    unsigned int Extract(unsigned char* buffer, long long length, FILETIME* fileTime);
    // Writes the current entry, or every entry, to files under the folder (null: the current
    // folder).
    unsigned int Extract(const char16_t* folder, bool all);

    const char* GetLastMessage();

    // zlib streams (RFC 1950) in memory.
    static unsigned int CompressBuffer(const unsigned char* source, long long sourceLength,
                                       unsigned char* destination, long long capacity,
                                       long long* compressedLength, bool fast);
    static unsigned int ExtractBuffer(const unsigned char* source, long long sourceLength,
                                      unsigned char* destination, long long capacity,
                                      long long* extractedLength);
    // gzip files (RFC 1952).
    static unsigned int gzCompressFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                       bool deleteSource, bool fast, long long* compressedSize);
    static unsigned int gzExtractFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                      bool deleteSource, long long* extractedSize);

private:
    struct State;
    State* m_state;
};
