// The archive state behind a CPackwell object, the entry record, the zip record layouts and the
// helpers that the archive sources share.
#pragma once

#include "packwell_export.h"
#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

struct z_stream_s;

namespace packwell {

// Record signatures.
constexpr uint32_t LOCAL_SIGNATURE = 0x04034b50u;
constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50u;
constexpr uint32_t END_SIGNATURE = 0x06054b50u;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50u;
constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50u;

// Fixed record sizes.
constexpr uint32_t LOCAL_HEADER_SIZE = 30;
constexpr uint32_t CENTRAL_HEADER_SIZE = 46;
constexpr uint32_t END_RECORD_SIZE = 22;

// Entry data is processed in chunks of 1 MiB; a deflated chunk fits in 1.1 x 1 MiB + 12 bytes.
constexpr uint32_t CHUNK_SIZE = 0x100000u;
constexpr uint32_t CHUNK_OUTPUT_SIZE = 1153446u;

// Limits of the 16-bit and 32-bit fields (0xFFFF and 0xFFFFFFFF mark Zip64 records).
constexpr uint32_t MAX_ENTRIES = 0xFFFFu;
constexpr uint32_t MAX_TEXT_LENGTH = 0xFFFFu;
constexpr uint64_t MAX_SIZE = 0xFFFFFFFEu;

// General purpose flags and methods.
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t FLAG_UTF8_NAME = 0x0800;
// Host byte of "version made by" for names in UTF-8.
constexpr uint16_t HOST_NTFS = 11;
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t METHOD_DEFLATED = 8;

// Results used throughout (zlib codes as their 32-bit two's complement).
constexpr uint32_t RESULT_BAD_LENGTH = 24;
constexpr uint32_t RESULT_NOT_ARCHIVE = 180;
constexpr uint32_t RESULT_TOO_LARGE = 223;
constexpr uint32_t RESULT_DATA_ERROR = static_cast<uint32_t>(-3);
constexpr uint32_t RESULT_BUF_ERROR = static_cast<uint32_t>(-5);

// Fixed message texts.
extern const char MESSAGE_NOT_OPEN[];
extern const char MESSAGE_UNKNOWN[];
extern const char MESSAGE_NONE[];

// One entry of the archive, in central-directory order.  The name, extra field and comment are
// owned and each followed by a NUL.
struct Entry {
    uint16_t versionMadeBy = 0;
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    uint16_t diskStart = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
    unsigned char* name = nullptr;
    unsigned char* extra = nullptr;
    unsigned char* comment = nullptr;
    Entry* next = nullptr;
    // Where the space of the entry ends: the next entry's local header, or the central
    // directory.  The data found through the entry's own local header may not pass it.
    uint64_t dataEnd = 0;
};

// Allocates an entry; null when memory runs out.  FreeEntry releases its texts too.
Entry* NewEntry();
void FreeEntry(Entry* entry);
// An owned copy of length bytes followed by a NUL; null when memory runs out.
unsigned char* CopyBytes(const unsigned char* bytes, size_t length);
// Overwrites and frees an owned text.
void WipeAndFree(unsigned char* text, size_t length);

// Heap memory that is freed when the holder goes out of scope; bytes is null when memory ran
// out.
struct HeapBlock {
    unsigned char* bytes;
    explicit HeapBlock(uint64_t size);
    ~HeapBlock();
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
};

// Little-endian fields.
inline uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Record images.
void PutLocalHeader(unsigned char* out, const Entry& entry);
// Writes the central header with the entry's own fields followed by its name, extra field and
// comment; returns the bytes written (46 + the three lengths).
size_t PutCentralRecord(unsigned char* out, const Entry& entry);

// MS-DOS time and date.  Entry times are kept in universal time, as they are read back: a
// FILETIME is taken as it is, and the current time is the system time, never the local time.
// Years before 1980 and after 2107 are clamped into the fields' range.
void FileTimeToDos(const FILETIME& fileTime, uint16_t* dosTime, uint16_t* dosDate);
void CurrentTimeToDos(uint16_t* dosTime, uint16_t* dosDate);
// False (and 0) when the fields make no valid date.
bool DosToFileTime(uint16_t dosTime, uint16_t dosDate, FILETIME* fileTime);

// zlib results as the library returns them.
inline uint32_t ZlibResult(int code) {
    return static_cast<uint32_t>(code);
}

// Whether two open handles reach the same file (same volume and file index).
bool SameFile(HANDLE first, HANDLE second);

// Reads count bytes at offset: 0, the Windows error, or 38 when the file ends early.
uint32_t ReadAt(HANDLE file, uint64_t offset, void* buffer, uint64_t count);
// Writes count bytes at offset: 0, the Windows error, or 38 for a short write.
uint32_t WriteAt(HANDLE file, uint64_t offset, const void* buffer, uint64_t count);

// The archive state of one CPackwell object.
struct ArchiveState {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t writePosition = 0;
    // End-record fields as they are written.
    uint16_t diskNumber = 0;
    uint16_t directoryDisk = 0;
    uint16_t entriesOnDisk = 0;
    uint16_t totalEntries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    uint32_t commentLength = 0;
    unsigned char* comment = nullptr;
    // Entry list.
    packwell::Entry* first = nullptr;
    packwell::Entry* current = nullptr;
    packwell::Entry* last = nullptr;
    uint32_t entryCount = 0;
    // Kept password (nothing reads it) and its length, for wiping.
    unsigned char* password = nullptr;
    size_t passwordLength = 0;
    // The raw deflate streams of file adds and buffer adds (memory levels 8 and 9), kept
    // between adds while the archive is open.
    z_stream_s* deflaters[2] = {};
    // Last message: one of the fixed texts, or the owned copy in ownedMessage.
    const char* message = nullptr;
    char* ownedMessage = nullptr;

    bool IsOpen() const { return file != INVALID_HANDLE_VALUE; }
    void SetMessage(const char* fixedText);
    // Keeps a copy of a zlib message when zlib gave one.
    void SetZlibMessage(const char* zlibText);
    void AppendEntry(packwell::Entry* entry);
    // Unlinks and frees the last entry of the list.
    void DropLastEntry();
    // Closes the file and releases everything the state owns.
    void Reset();
    void ReleaseDeflaters();

    // Rewrites the central directory and end record at the write position and ends the file
    // there.
    uint32_t WriteDirectory();
    // Reads the directory of the open file into the entry list.
    uint32_t ReadDirectory(bool recover);
    // Expands the entry's data into buffer (room for the uncompressed size) when target is
    // INVALID_HANDLE_VALUE, else writes it to target.  The data's size and CRC-32 are checked.
    uint32_t ExpandEntry(const packwell::Entry& entry, unsigned char* buffer, HANDLE target);
    // -3 for an entry this library cannot expand (encrypted, an unknown method, stored sizes that
    // differ), before anything is read or written.
    static uint32_t CheckExpandable(const packwell::Entry& entry);
    // Writes the entry to the file at path beneath the directory through a temporary file;
    // temporary has room for the temporary name.
    uint32_t ExtractFile(HANDLE directory, const packwell::Entry& entry, const char16_t* path, char16_t* temporary);
    uint32_t ExtractToFiles(const char16_t* folder, bool all);
};

} // namespace packwell

struct CPackwell::State : packwell::ArchiveState {};
