// Packwell: zip archives (stored or raw-deflated entries, no Zip64, no encryption), zlib-stream
// buffer compression and gzip files.
//
// Every operation returns a 32-bit unsigned result: 0 for success, a Windows error code, or a
// negative zlib result code as its two's complement.  Entry names and comments are 8-bit text
// (UTF-8 when files are created from them); paths are UTF-16.  The texts returned by
// GetFileDetails and GetLastMessage stay owned by the object.
#pragma once

#include <cstdint>

struct FILETIME;

class CPackwell {
public:
    // Opens the archive at path when a non-empty path is given (the result is not reported).
    CPackwell(const char16_t* path = nullptr, bool recover = false);
    ~CPackwell();

    // An object owns its archive state: it can be moved but not copied.
    CPackwell(const CPackwell& other) = delete;
    CPackwell& operator=(const CPackwell& other) = delete;
    CPackwell(CPackwell&& other) noexcept;
    CPackwell& operator=(CPackwell&& other) noexcept;

    uint32_t CreateArchive(const char16_t* path);
    uint32_t OpenArchive(const char16_t* path, bool recover);
    uint32_t CloseArchive();

    // Appends a file's content, or a memory buffer, as a new entry.  fileTime may be null.
    uint32_t AddFile(const unsigned char* name, const char16_t* sourcePath, const FILETIME* fileTime);
    uint32_t AddFile(const unsigned char* name, const unsigned char* data, int64_t length,
                     const FILETIME* fileTime);
    uint32_t AddArchiveComment(const unsigned char* comment);
    uint32_t AddArchivePassword(const unsigned char* password);

    uint32_t MoveFirst();
    uint32_t MoveNext();
    uint32_t MoveToFile(const unsigned char* name);
    // Every out-parameter may be null.
    uint32_t GetFileDetails(const unsigned char** name, const unsigned char** comment,
                            int64_t* uncompressedSize, int64_t* compressedSize, FILETIME* fileTime);

    // Expands the current entry into a buffer.  fileTime may be null.
    uint32_t Extract(unsigned char* buffer, int64_t length, FILETIME* fileTime);
    // Writes the current entry, or every entry, to files under the folder (null: the current
    // folder).
    uint32_t Extract(const char16_t* folder, bool all);

    const char* GetLastMessage();

    // zlib streams (RFC 1950) in memory.
    static uint32_t CompressBuffer(const unsigned char* source, int64_t sourceLength,
                                   unsigned char* destination, int64_t capacity, int64_t* compressedLength,
                                   bool fast);
    static uint32_t ExtractBuffer(const unsigned char* source, int64_t sourceLength,
                                  unsigned char* destination, int64_t capacity, int64_t* extractedLength);
    // gzip files (RFC 1952).
    static uint32_t gzCompressFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                   bool deleteSource, bool fast, int64_t* compressedSize);
    static uint32_t gzExtractFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                  bool deleteSource, int64_t* extractedSize);

private:
    struct State;
    State* m_state;
};
