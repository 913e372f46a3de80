// Zip record images, MS-DOS times, entry records and positioned file transfers.
#include "archive_state.h"

#include "shared/fileutil.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace packwell {

// Builds the byte images of zip headers, converts file times to and from MS-DOS form, and supplies
// the allocation and file helpers that the directory reader relies on. Entries come from NewEntry
// and go back through FreeEntry, with their texts held in malloc blocks such as CopyBytes makes.
// Failures come back as null, false or a nonzero result instead of an exception. ReadAt and
// WriteAt share the handle's file position, so transfers on one handle must not overlap.
const char MESSAGE_NOT_OPEN[] = "archive is not currently open";
const char MESSAGE_UNKNOWN[] = "unknown error code";
const char MESSAGE_NONE[] = "No available error message";

Entry* NewEntry() {
    return new (std::nothrow) Entry();
}

// Frees this entry alone and does not follow its next link, so a caller walking a list must read
// next first. The texts must come from malloc, the entry itself from new.
void FreeEntry(Entry* entry) {
    if (entry == nullptr) return;
    std::free(entry->name);
    std::free(entry->extra);
    std::free(entry->comment);
    delete entry;
}

// The extra zero byte lets the copy be read as a C string and keeps the allocation nonzero, so
// null means out of memory even for length 0. A null source is allowed with length 0.
unsigned char* CopyBytes(const unsigned char* bytes, size_t length) {
    auto* copy = static_cast<unsigned char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

void WipeAndFree(unsigned char* text, size_t length) {
    if (text == nullptr) return;
    // Written through a volatile pointer so that the stores are not dropped as dead.
    volatile unsigned char* p = text;
    for (size_t i = 0; i < length; ++i) p[i] = 0;
    std::free(text);
}

// Asks for at least one byte because malloc(0) may return null, which would look like a failed
// allocation.
HeapBlock::HeapBlock(uint64_t size) : bytes(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1))) {}

HeapBlock::~HeapBlock() {
    std::free(bytes);
}

void PutLocalHeader(unsigned char* out, const Entry& entry) {
    Put32(out, LOCAL_SIGNATURE);
    Put16(out + 4, entry.versionNeeded);
    Put16(out + 6, entry.flags);
    Put16(out + 8, entry.method);
    Put16(out + 10, entry.time);
    Put16(out + 12, entry.date);
    Put32(out + 14, entry.crc);
    Put32(out + 18, entry.compressedSize);
    Put32(out + 22, entry.uncompressedSize);
    Put16(out + 26, entry.nameLength);
    // The extra length is written as zero whatever the entry holds, so data must start right after
    // the name.
    Put16(out + 28, 0);
}

// The buffer must hold the fixed header and all three texts. The return value is the record's full
// length: 46 + 8 + 0 + 5 = 59 for an 8-byte name and a 5-byte comment.
size_t PutCentralRecord(unsigned char* out, const Entry& entry) {
    Put32(out, CENTRAL_SIGNATURE);
    Put16(out + 4, entry.versionMadeBy);
    Put16(out + 6, entry.versionNeeded);
    Put16(out + 8, entry.flags);
    Put16(out + 10, entry.method);
    Put16(out + 12, entry.time);
    Put16(out + 14, entry.date);
    Put32(out + 16, entry.crc);
    Put32(out + 20, entry.compressedSize);
    Put32(out + 24, entry.uncompressedSize);
    Put16(out + 28, entry.nameLength);
    Put16(out + 30, entry.extraLength);
    Put16(out + 32, entry.commentLength);
    Put16(out + 34, entry.diskStart);
    Put16(out + 36, entry.internalAttributes);
    Put32(out + 38, entry.externalAttributes);
    Put32(out + 42, entry.localHeaderOffset);
    size_t at = CENTRAL_HEADER_SIZE;
    if (entry.nameLength > 0) std::memcpy(out + at, entry.name, entry.nameLength);
    at += entry.nameLength;
    if (entry.extraLength > 0) std::memcpy(out + at, entry.extra, entry.extraLength);
    at += entry.extraLength;
    if (entry.commentLength > 0) std::memcpy(out + at, entry.comment, entry.commentLength);
    return at + entry.commentLength;
}

namespace {

void EncodeDos(const SYSTEMTIME& time, uint16_t* dosTime, uint16_t* dosDate) {
    SYSTEMTIME t = time;
    // The year is stored as an offset from 1980 in seven bits, so 2107 is the last one that fits.
    // Seconds are halved: 13:45:31 gives 26624 + 1440 + 15 = 28079, which reads back as 13:45:30.
    if (t.wYear < 1980) {
        t = SYSTEMTIME{1980, 1, 0, 1, 0, 0, 0, 0};
    } else if (t.wYear > 2107) {
        t = SYSTEMTIME{2107, 12, 0, 31, 23, 59, 59, 0};
    }
    *dosTime = static_cast<uint16_t>(t.wHour * 2048 + t.wMinute * 32 + t.wSecond / 2);
    *dosDate = static_cast<uint16_t>((t.wYear - 1980) * 512 + t.wMonth * 32 + t.wDay);
}

} // namespace

void FileTimeToDos(const FILETIME& fileTime, uint16_t* dosTime, uint16_t* dosDate) {
    SYSTEMTIME time{};
    // Only times past any calendar year the fields can hold fail to convert.
    if (!FileTimeToSystemTime(&fileTime, &time)) time.wYear = 0xFFFF;
    EncodeDos(time, dosTime, dosDate);
}

void CurrentTimeToDos(uint16_t* dosTime, uint16_t* dosDate) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EncodeDos(now, dosTime, dosDate);
}

bool DosToFileTime(uint16_t dosTime, uint16_t dosDate, FILETIME* fileTime) {
    if (DosDateTimeToFileTime(dosDate, dosTime, fileTime)) return true;
    fileTime->dwLowDateTime = 0;
    fileTime->dwHighDateTime = 0;
    return false;
}

// False also when either query fails, so it does not prove that the files differ.
bool SameFile(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return GetFileInformationByHandle(first, &a) && GetFileInformationByHandle(second, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

uint32_t ReadAt(HANDLE file, uint64_t offset, void* buffer, uint64_t count) {
    uint32_t result = FileSeek(file, static_cast<int64_t>(offset), FILE_BEGIN, nullptr);
    if (result != 0) return result;
    return FileReadLarge(file, buffer, static_cast<int64_t>(count), nullptr);
}

uint32_t WriteAt(HANDLE file, uint64_t offset, const void* buffer, uint64_t count) {
    uint32_t result = FileSeek(file, static_cast<int64_t>(offset), FILE_BEGIN, nullptr);
    if (result != 0) return result;
    return FileWrite(file, buffer, static_cast<int64_t>(count));
}

} // namespace packwell
