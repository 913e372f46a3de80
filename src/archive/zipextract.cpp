// Extracting entries into a buffer or to files under a folder.
#include "archive_state.h"

#include "platform/beneath.h"
#include "platform/crt.h"
#include "shared/fileutil.h"
#include "shared/utf.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

using namespace packwell;

namespace {

// A raw inflate stream that is ended when the holder goes out of scope.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    int Init() {
        const int status = inflateInit2(&stream, -MAX_WBITS);
        ready = status == Z_OK;
        return status;
    }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

// Room that a temporary name needs beyond the target's folder: ".pkw", eight digits, ".tmp" and
// the terminator.
constexpr uint32_t TEMPORARY_SUFFIX = 17;

bool IsSeparator(unsigned char c) {
    return c == '/' || c == '\\';
}

// The longest entry name extracted, in bytes: the longest path that Windows takes.
constexpr size_t MAX_EXTRACTED_NAME = 32767;

// Entry names become paths below the target folder.  Refused with 87: an empty name, a name
// longer than MAX_EXTRACTED_NAME, a leading separator, a drive prefix, control characters, and
// empty, "." or ".." components.  A trailing separator marks a folder entry.
uint32_t CheckEntryName(const unsigned char* name, size_t length, bool* folder) {
    *folder = false;
    if (length == 0 || length > MAX_EXTRACTED_NAME || IsSeparator(name[0])) return ERROR_INVALID_PARAMETER;
    if (length >= 2 && crt::isalpha(name[0]) && name[1] == ':') return ERROR_INVALID_PARAMETER;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && (name[i] < 0x20 || name[i] == 0x7F)) return ERROR_INVALID_PARAMETER;
        if (i < length && !IsSeparator(name[i])) continue;
        const size_t size = i - start;
        if (size == 0) {
            if (i != length) return ERROR_INVALID_PARAMETER;
            *folder = true;
        }
        if ((size == 1 && name[start] == '.') ||
            (size == 2 && name[start] == '.' && name[start + 1] == '.')) {
            return ERROR_INVALID_PARAMETER;
        }
        start = i + 1;
    }
    return 0;
}

// The entry name as a relative UTF-16 path with '/' separators and no trailing separator.
uint32_t RelativePath(const Entry& entry, bool folder, char16_t* path, size_t capacity) {
    const uint8_t* in = entry.name;
    const uint8_t* inEnd = entry.name + entry.nameLength - (folder ? 1 : 0);
    char16_t* out = path;
    uint32_t result = Utf8ToUtf16(&in, inEnd, &out, path + capacity);
    if (result != 0) return result;
    for (char16_t* p = path; *p != 0; ++p) {
        if (*p == u'\\') *p = u'/';
    }
    return 0;
}

// Creates every folder along a relative path up to each separator, and the whole path too
// when whole is set; folders that exist already are fine.  The walk goes one level at a time
// from the folder last made or found, so that it costs time linear in the path's length.
uint32_t CreateFoldersBeneath(HANDLE directory, char16_t* path, bool whole) {
    HANDLE current = directory;
    uint32_t result = 0;
    char16_t* component = path;
    for (char16_t* p = path;; ++p) {
        const bool end = *p == 0;
        if (*p != u'/' && !(end && whole)) {
            if (end) break;
            continue;
        }
        const char16_t saved = *p;
        *p = 0;
        if (!CreateDirectoryBeneathW(current, component) && GetLastError() != ERROR_ALREADY_EXISTS)
            result = GetLastError();
        if (result == 0 && !end) {
            HANDLE next = OpenDirectoryBeneathW(current, component);
            if (next == INVALID_HANDLE_VALUE) result = GetLastError();
            if (current != directory) CloseHandle(current);
            current = next;
        }
        *p = saved;
        component = p + 1;
        if (result != 0 || end) break;
    }
    if (current != directory && current != INVALID_HANDLE_VALUE) CloseHandle(current);
    return result;
}

// Opens the target folder, creating it and its missing parents first.
uint32_t OpenTargetFolder(const char16_t* folder, HANDLE* directory) {
    if (folder == nullptr || folder[0] == 0) folder = u".";
    *directory = OpenDirectoryW(folder);
    if (*directory != INVALID_HANDLE_VALUE) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) return error;
    const size_t length = crt::wcslen(folder);
    auto* path = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    crt::wcscpy(path, folder);
    for (size_t i = 1; i <= length; ++i) {
        if (i < length && path[i] != u'/') continue;
        const char16_t saved = path[i];
        path[i] = 0;
        CreateDirectoryW(path, nullptr);
        path[i] = saved;
    }
    std::free(path);
    *directory = OpenDirectoryW(folder);
    return *directory != INVALID_HANDLE_VALUE ? 0 : GetLastError();
}

// Extraction of one file entry.  The data is expanded into a new temporary file beside the
// target, which replaces the target's name only when everything succeeded: a failure leaves an
// existing file as it was, and a name that is a hard link of a file elsewhere is replaced
// rather than written through.
//
// States: target checked (nothing written) -> temporary file created -> data written and time
// set -> temporary closed -> renamed over the target.  A failure after the temporary file was
// created deletes it.
struct FileExtraction {
    HANDLE directory;
    const char16_t* path;   // the target, relative to directory
    char16_t* temporary;    // room for the temporary name (see TemporaryName)
    HANDLE file = INVALID_HANDLE_VALUE;

    // What stands at the target now: nothing, or a regular file other than the archive.  A
    // link, a folder or anything else gives 5 (never replaced); the archive itself gives 32.
    uint32_t CheckTarget(HANDLE archive) const {
        HANDLE existing = CreateFileBeneathW(directory, path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (existing == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
        }
        const bool same = SameFile(existing, archive);
        CloseHandle(existing);
        return same ? ERROR_SHARING_VIOLATION : 0;
    }

    // The temporary name: the target's folder followed by ".pkw", eight hexadecimal digits of a
    // number and ".tmp".
    void TemporaryName(uint32_t number) const {
        size_t folderLength = 0;
        for (size_t i = 0; path[i] != 0; ++i) {
            if (path[i] == u'/') folderLength = i + 1;
        }
        char16_t* out = temporary;
        for (size_t i = 0; i < folderLength; ++i) *out++ = path[i];
        for (const char16_t* c = u".pkw"; *c != 0; ++c) *out++ = *c;
        for (int shift = 28; shift >= 0; shift -= 4) *out++ = u"0123456789abcdef"[(number >> shift) & 0xFu];
        for (const char16_t* c = u".tmp"; *c != 0; ++c) *out++ = *c;
        *out = 0;
    }

    // Creates the temporary file under a name nobody uses yet, creating missing folders first.
    uint32_t CreateTemporary() {
        uint32_t number = GetTickCount() * 2654435761u ^ GetCurrentProcessId();
        bool foldersMade = false;
        for (int attempt = 0; attempt < 64; ++attempt, ++number) {
            TemporaryName(number);
            file = CreateFileBeneathW(directory, temporary, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (file != INVALID_HANDLE_VALUE) return 0;
            const DWORD error = GetLastError();
            if (error == ERROR_PATH_NOT_FOUND && !foldersMade) {
                const uint32_t result = CreateFoldersBeneath(directory, temporary, false);
                if (result != 0) return result;
                foldersMade = true;
                --number;
                continue;
            }
            if (error != ERROR_FILE_EXISTS) return error;
        }
        return ERROR_FILE_EXISTS;
    }

    // Closes the temporary file and renames it over the target, or deletes it after a failure.
    uint32_t Finish(uint32_t result) {
        if (file == INVALID_HANDLE_VALUE) return result;
        HandleClose(file);
        file = INVALID_HANDLE_VALUE;
        if (result == 0 && !MoveFileExBeneathW(directory, temporary, path, MOVEFILE_REPLACE_EXISTING))
            result = GetLastError();
        if (result != 0) DeleteFileBeneathW(directory, temporary);
        return result;
    }
};

} // namespace

uint32_t ArchiveState::CheckExpandable(const Entry& entry) {
    if ((entry.flags & FLAG_ENCRYPTED) != 0) return RESULT_DATA_ERROR;
    if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED) return RESULT_DATA_ERROR;
    if (entry.method == METHOD_STORED && entry.compressedSize != entry.uncompressedSize)
        return RESULT_DATA_ERROR;
    return 0;
}

uint32_t ArchiveState::ExtractFile(HANDLE directory, const Entry& entry, const char16_t* path, char16_t* temporary) {
    // Nothing is touched for an entry that cannot be expanded or a target that may not be
    // replaced.
    uint32_t result = CheckExpandable(entry);
    if (result != 0) return result;
    FileExtraction extraction{directory, path, temporary};
    result = extraction.CheckTarget(file);
    if (result == 0) result = extraction.CreateTemporary();
    if (result != 0) {
        SetMessage(result == ERROR_INVALID_HANDLE ? MESSAGE_NOT_OPEN : MESSAGE_UNKNOWN);
        return result;
    }
    result = ExpandEntry(entry, nullptr, extraction.file);
    FILETIME written{};
    if (result == 0 && DosToFileTime(entry.time, entry.date, &written) &&
        !SetFileTime(extraction.file, nullptr, nullptr, &written)) {
        result = GetLastError();
    }
    return extraction.Finish(result);
}

uint32_t ArchiveState::ExpandEntry(const Entry& entry, unsigned char* buffer, HANDLE target) {
    uint32_t result = CheckExpandable(entry);
    if (result != 0) return result;
    // The data follows the entry's own local header, whose extra field may differ from the one
    // in the central directory.
    unsigned char header[LOCAL_HEADER_SIZE];
    if (uint64_t{entry.localHeaderOffset} + LOCAL_HEADER_SIZE > entry.dataEnd) return RESULT_DATA_ERROR;
    result = ReadAt(file, entry.localHeaderOffset, header, LOCAL_HEADER_SIZE);
    if (result != 0) return result;
    if (Get32(header) != LOCAL_SIGNATURE) return RESULT_DATA_ERROR;
    const uint64_t dataStart =
        uint64_t{entry.localHeaderOffset} + LOCAL_HEADER_SIZE + Get16(header + 26) + Get16(header + 28);
    if (dataStart + entry.compressedSize > entry.dataEnd) return RESULT_DATA_ERROR;
    result = FileSeek(file, static_cast<int64_t>(dataStart), FILE_BEGIN, nullptr);
    if (result != 0) return result;

    const bool toBuffer = target == INVALID_HANDLE_VALUE;
    const uint64_t size = entry.uncompressedSize;
    uint64_t remaining = entry.compressedSize;
    uint64_t produced = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    if (entry.method == METHOD_STORED) {
        HeapBlock chunk(toBuffer ? 0 : (remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE));
        if (chunk.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        while (remaining > 0) {
            const uint64_t length = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
            unsigned char* into = toBuffer ? buffer + produced : chunk.bytes;
            result = FileReadLarge(file, into, static_cast<int64_t>(length), nullptr);
            if (result == 0 && !toBuffer) result = FileWrite(target, into, static_cast<int64_t>(length));
            if (result != 0) return result;
            crc = crc32(crc, into, static_cast<uInt>(length));
            produced += length;
            remaining -= length;
        }
        return crc == entry.crc ? 0 : RESULT_DATA_ERROR;
    }

    HeapBlock input(remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE);
    HeapBlock output(toBuffer ? 0 : CHUNK_OUTPUT_SIZE);
    if (input.bytes == nullptr || output.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    Inflater inflater;
    int status = inflater.Init();
    if (status != Z_OK) return ZlibResult(status);
    z_stream& stream = inflater.stream;
    status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0) {
            // The stream needs more data than the entry holds: it was cut short.
            if (remaining == 0) return RESULT_BUF_ERROR;
            const uint64_t length = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
            result = FileReadLarge(file, input.bytes, static_cast<int64_t>(length), nullptr);
            if (result != 0) return result;
            remaining -= length;
            stream.next_in = input.bytes;
            stream.avail_in = static_cast<uInt>(length);
        }
        unsigned char* out = toBuffer ? buffer + produced : output.bytes;
        const uint64_t room = toBuffer ? size - produced : CHUNK_OUTPUT_SIZE;
        stream.next_out = out;
        stream.avail_out = static_cast<uInt>(room);
        status = inflate(&stream, Z_NO_FLUSH);
        const uint64_t got = room - stream.avail_out;
        if (status == Z_NEED_DICT) status = Z_DATA_ERROR;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            SetZlibMessage(stream.msg);
            return ZlibResult(status);
        }
        crc = crc32(crc, out, static_cast<uInt>(got));
        produced += got;
        // More output than the entry's recorded size means the record or the data is corrupt.
        if (produced > size || (status == Z_BUF_ERROR && stream.avail_in > 0)) return RESULT_DATA_ERROR;
        if (!toBuffer && got > 0) {
            result = FileWrite(target, out, static_cast<int64_t>(got));
            if (result != 0) return result;
        }
    }
    return produced == size && crc == entry.crc ? 0 : RESULT_DATA_ERROR;
}

uint32_t CPackwell::Extract(unsigned char* buffer, long long length, FILETIME* fileTime) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const Entry* entry = m_state->current;
    if (!m_state->IsOpen() || entry == nullptr) return ERROR_INVALID_HANDLE;
    if (length < static_cast<int64_t>(entry->uncompressedSize)) return RESULT_BAD_LENGTH;
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    if (fileTime != nullptr) DosToFileTime(entry->time, entry->date, fileTime);
    return m_state->ExpandEntry(*entry, buffer, INVALID_HANDLE_VALUE);
}

uint32_t ArchiveState::ExtractToFiles(const char16_t* folder, bool all) {
    if (!IsOpen() || (!all && current == nullptr)) return ERROR_INVALID_HANDLE;
    Entry* from = all ? first : current;
    Entry* to = all ? nullptr : current->next;
    if (from == to) return 0;
    // Every name is checked and converted before anything is written, so that a hostile
    // archive writes nothing at all.
    HeapBlock pathBytes((uint64_t{MAX_TEXT_LENGTH} + 1) * sizeof(char16_t));
    if (pathBytes.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* path = reinterpret_cast<char16_t*>(pathBytes.bytes);
    for (Entry* e = from; e != to; e = e->next) {
        bool folderEntry = false;
        uint32_t result = CheckEntryName(e->name, e->nameLength, &folderEntry);
        if (result == 0) result = RelativePath(*e, folderEntry, path, MAX_TEXT_LENGTH + 1);
        if (result != 0) return result;
    }

    HANDLE directory = INVALID_HANDLE_VALUE;
    uint32_t result = OpenTargetFolder(folder, &directory);
    if (result != 0) return result;
    HeapBlock temporaryBytes((uint64_t{MAX_TEXT_LENGTH} + TEMPORARY_SUFFIX) * sizeof(char16_t));
    if (temporaryBytes.bytes == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    auto* temporary = reinterpret_cast<char16_t*>(temporaryBytes.bytes);
    for (Entry* e = from; e != to && result == 0; e = e->next) {
        bool folderEntry = false;
        CheckEntryName(e->name, e->nameLength, &folderEntry);
        RelativePath(*e, folderEntry, path, MAX_TEXT_LENGTH + 1);
        result = folderEntry ? CreateFoldersBeneath(directory, path, true) : ExtractFile(directory, *e, path, temporary);
    }
    CloseHandle(directory);
    return result;
}

uint32_t CPackwell::Extract(const char16_t* folder, bool all) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    return m_state->ExtractToFiles(folder, all);
}
