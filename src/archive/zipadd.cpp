// Adding entries from files and buffers, and rewriting the central directory.
#include "archive_state.h"

#include "shared/fileutil.h"
#include "shared/utf.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

using namespace packwell;

namespace {

constexpr int FILE_MEMORY_LEVEL = 8;
constexpr int BUFFER_MEMORY_LEVEL = 9;
constexpr int ZIP_LEVEL = 9;

// The raw deflate stream of one add.  The stream is kept in the archive state between adds
// (reset for each one), so that adding many small files does not set up and tear down zlib's
// working memory every time.
struct Deflater {
    z_stream* stream = nullptr;
    int Init(ArchiveState& state, int memoryLevel) {
        const int slot = memoryLevel == FILE_MEMORY_LEVEL ? 0 : 1;
        stream = state.deflaters[slot];
        if (stream != nullptr) return deflateReset(stream);
        stream = new (std::nothrow) z_stream();
        if (stream == nullptr) return Z_MEM_ERROR;
        const int status =
            deflateInit2(stream, ZIP_LEVEL, Z_DEFLATED, -MAX_WBITS, memoryLevel, Z_DEFAULT_STRATEGY);
        if (status != Z_OK) {
            delete stream;
            stream = nullptr;
            return status;
        }
        state.deflaters[slot] = stream;
        return Z_OK;
    }
};

// The checks that come before anything is written: the name, the entry count, and sizes and
// offsets that must fit the 32-bit fields.
uint32_t CheckNewEntry(const ArchiveState& state, const unsigned char* name, uint64_t size,
                       size_t* nameLength) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    *nameLength = std::strlen(reinterpret_cast<const char*>(name));
    if (*nameLength > MAX_TEXT_LENGTH) return ERROR_INVALID_PARAMETER;
    if (state.entryCount >= MAX_ENTRIES) return RESULT_TOO_LARGE;
    if (size > MAX_SIZE || state.writePosition + LOCAL_HEADER_SIZE + *nameLength + size > MAX_SIZE) {
        return RESULT_TOO_LARGE;
    }
    return 0;
}

// The method, the version needed, and the version made by with its host byte: MS-DOS (0), or
// Windows NTFS (11) for a name with the UTF-8 flag, since readers take names made on MS-DOS
// to be in its code page whatever the flag says.
void SetMethod(Entry& entry, bool deflated) {
    entry.method = deflated ? METHOD_DEFLATED : METHOD_STORED;
    entry.versionNeeded = deflated ? 20 : 10;
    entry.versionMadeBy = entry.versionNeeded | ((entry.flags & FLAG_UTF8_NAME) != 0 ? HOST_NTFS << 8 : 0);
}

// The entry time: the given file time, else the source's last-write time, else the current
// time, all in universal time.
void SetEntryTime(Entry& entry, const FILETIME* fileTime, HANDLE source) {
    FILETIME written{};
    if (fileTime == nullptr && source != INVALID_HANDLE_VALUE &&
        GetFileTime(source, nullptr, nullptr, &written)) {
        fileTime = &written;
    }
    if (fileTime != nullptr) {
        FileTimeToDos(*fileTime, &entry.time, &entry.date);
    } else {
        CurrentTimeToDos(&entry.time, &entry.date);
    }
}

// Writes the local header and name at the entry's offset followed by size bytes of data.
uint32_t WriteEntry(HANDLE file, const Entry& entry, const unsigned char* data, uint64_t size) {
    unsigned char header[LOCAL_HEADER_SIZE];
    PutLocalHeader(header, entry);
    uint32_t result = WriteAt(file, entry.localHeaderOffset, header, LOCAL_HEADER_SIZE);
    if (result == 0) result = FileWrite(file, entry.name, entry.nameLength);
    if (result == 0) result = FileWrite(file, data, static_cast<int64_t>(size));
    return result;
}

// Whether compression paid off: the output did not fill its buffer and the input exceeds ratio
// x the compressed size.
bool WorthDeflating(uint64_t input, uint64_t compressed, double ratio) {
    return static_cast<double>(input) > ratio * static_cast<double>(compressed);
}

// Deflates a source of size bytes (at least one chunk) chunk by chunk, deciding on the first
// chunk between deflated and stored, and writes the data after the name.
uint32_t WriteChunkedSource(ArchiveState& state, HANDLE source, Entry& entry, uint64_t size, HeapBlock& input,
                            HeapBlock& output) {
    Deflater deflater;
    int status = deflater.Init(state, FILE_MEMORY_LEVEL);
    if (status != Z_OK) return ZlibResult(status);
    z_stream& stream = *deflater.stream;
    const HANDLE file = state.file;
    uint32_t result = FileReadLarge(source, input.bytes, CHUNK_SIZE, nullptr);
    if (result != 0) return result;
    uLong crc = crc32(0, input.bytes, CHUNK_SIZE);
    stream.next_in = input.bytes;
    stream.avail_in = CHUNK_SIZE;
    stream.next_out = output.bytes;
    stream.avail_out = CHUNK_OUTPUT_SIZE;
    status = deflate(&stream, Z_FULL_FLUSH);
    const bool deflated = status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0 &&
                          WorthDeflating(CHUNK_SIZE, CHUNK_OUTPUT_SIZE - stream.avail_out, 1.15);
    SetMethod(entry, deflated);
    uint64_t written = deflated ? CHUNK_OUTPUT_SIZE - stream.avail_out : CHUNK_SIZE;
    result = FileWrite(file, deflated ? output.bytes : input.bytes, static_cast<int64_t>(written));
    for (uint64_t done = CHUNK_SIZE; result == 0 && (done < size || (deflated && status != Z_STREAM_END));) {
        const uint64_t length = size - done < CHUNK_SIZE ? size - done : CHUNK_SIZE;
        if (length > 0) {
            result = FileReadLarge(source, input.bytes, static_cast<int64_t>(length), nullptr);
            if (result != 0) break;
            crc = crc32(crc, input.bytes, static_cast<uInt>(length));
        }
        done += length;
        if (!deflated) {
            result = FileWrite(file, input.bytes, static_cast<int64_t>(length));
            written += length;
            continue;
        }
        // The last chunk, also when it is a whole MiB, finishes the stream.
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.bytes;
        stream.avail_in = static_cast<uInt>(length);
        do {
            stream.next_out = output.bytes;
            stream.avail_out = CHUNK_OUTPUT_SIZE;
            status = deflate(&stream, flush);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return ZlibResult(status);
            const uint64_t produced = CHUNK_OUTPUT_SIZE - stream.avail_out;
            result = FileWrite(file, output.bytes, static_cast<int64_t>(produced));
            written += produced;
        } while (result == 0 && (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END)));
        if (written > MAX_SIZE) return RESULT_TOO_LARGE;
    }
    if (result != 0) return result;
    entry.crc = static_cast<uint32_t>(crc);
    entry.uncompressedSize = static_cast<uint32_t>(size);
    entry.compressedSize = static_cast<uint32_t>(written);
    return 0;
}

// Writes a source file's data as the entry at its local header offset.
uint32_t WriteFileEntry(ArchiveState& state, HANDLE source, Entry& entry, uint64_t size) {
    const HANDLE file = state.file;
    if (size >= CHUNK_SIZE) {
        HeapBlock input(CHUNK_SIZE);
        HeapBlock output(CHUNK_OUTPUT_SIZE);
        if (input.bytes == nullptr || output.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        // Room for the local header, then the name and the data; the header follows with the
        // final sizes.
        uint32_t result = WriteAt(file, uint64_t{entry.localHeaderOffset} + LOCAL_HEADER_SIZE, entry.name,
                                  entry.nameLength);
        if (result == 0) result = WriteChunkedSource(state, source, entry, size, input, output);
        if (result != 0) return result;
        unsigned char header[LOCAL_HEADER_SIZE];
        PutLocalHeader(header, entry);
        return WriteAt(file, entry.localHeaderOffset, header, LOCAL_HEADER_SIZE);
    }
    Deflater deflater;
    int status = deflater.Init(state, FILE_MEMORY_LEVEL);
    if (status != Z_OK) return ZlibResult(status);
    // A small source needs no chunk-sized buffers: its deflated form never exceeds zlib's
    // bound, so an output buffer one byte larger than that never fills, as the chunk-sized one
    // would not.
    const uint64_t outputSize = deflateBound(deflater.stream, static_cast<uLong>(size)) + 1;
    const uint64_t capacity = outputSize < CHUNK_OUTPUT_SIZE ? outputSize : CHUNK_OUTPUT_SIZE;
    HeapBlock input(size);
    HeapBlock output(capacity);
    if (input.bytes == nullptr || output.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t result = FileReadLarge(source, input.bytes, static_cast<int64_t>(size), nullptr);
    if (result != 0) return result;
    deflater.stream->next_in = input.bytes;
    deflater.stream->avail_in = static_cast<uInt>(size);
    deflater.stream->next_out = output.bytes;
    deflater.stream->avail_out = static_cast<uInt>(capacity);
    status = deflate(deflater.stream, Z_FINISH);
    const uint64_t compressed = capacity - deflater.stream->avail_out;
    const bool deflated =
        status == Z_STREAM_END && deflater.stream->avail_out != 0 && WorthDeflating(size, compressed, 1.15);
    SetMethod(entry, deflated);
    entry.crc = static_cast<uint32_t>(crc32(0, input.bytes, static_cast<uInt>(size)));
    entry.uncompressedSize = static_cast<uint32_t>(size);
    entry.compressedSize = static_cast<uint32_t>(deflated ? compressed : size);
    return WriteEntry(file, entry, deflated ? output.bytes : input.bytes, entry.compressedSize);
}

// Whether a name is UTF-8 beyond plain ASCII.  Such names carry the UTF-8 flag, so that other
// tools read them as UTF-8 rather than in their default code page; the bytes are the same
// either way.
bool IsNonAsciiUtf8(const unsigned char* name, size_t length) {
    bool ascii = true;
    const uint8_t* at = name;
    const uint8_t* end = name + length;
    while (at < end) {
        if (*at < 0x80) {
            ++at;
            continue;
        }
        ascii = false;
        uint32_t codePoint = 0;
        if (Utf8DecodeChar(&at, end, &codePoint) != 0 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
    }
    return !ascii;
}

// Builds the new entry record with its name, data-independent fields and offset.
uint32_t StartEntry(const ArchiveState& state, const unsigned char* name, size_t nameLength, Entry** out) {
    Entry* entry = NewEntry();
    if (entry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    entry->name = CopyBytes(name, nameLength);
    entry->extra = CopyBytes(nullptr, 0);
    entry->comment = CopyBytes(nullptr, 0);
    if (entry->name == nullptr || entry->extra == nullptr || entry->comment == nullptr) {
        FreeEntry(entry);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    entry->nameLength = static_cast<uint16_t>(nameLength);
    if (IsNonAsciiUtf8(name, nameLength)) entry->flags |= FLAG_UTF8_NAME;
    entry->localHeaderOffset = static_cast<uint32_t>(state.writePosition);
    *out = entry;
    return 0;
}

} // namespace

void ArchiveState::ReleaseDeflaters() {
    for (z_stream*& stream : deflaters) {
        if (stream == nullptr) continue;
        deflateEnd(stream);
        delete stream;
        stream = nullptr;
    }
}

uint32_t ArchiveState::WriteDirectory() {
    uint64_t size = 0;
    for (const Entry* e = first; e != nullptr; e = e->next) {
        size += CENTRAL_HEADER_SIZE + uint64_t{e->nameLength} + e->extraLength + e->commentLength;
    }
    if (size > MAX_SIZE || writePosition > MAX_SIZE) return RESULT_TOO_LARGE;
    HeapBlock directory(size + END_RECORD_SIZE + commentLength);
    if (directory.bytes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    unsigned char* out = directory.bytes;
    for (const Entry* e = first; e != nullptr; e = e->next) out += PutCentralRecord(out, *e);
    directoryOffset = static_cast<uint32_t>(writePosition);
    directorySize = static_cast<uint32_t>(size);
    diskNumber = directoryDisk = 0;
    entriesOnDisk = totalEntries = static_cast<uint16_t>(entryCount);
    Put32(out, END_SIGNATURE);
    Put16(out + 4, diskNumber);
    Put16(out + 6, directoryDisk);
    Put16(out + 8, entriesOnDisk);
    Put16(out + 10, totalEntries);
    Put32(out + 12, directorySize);
    Put32(out + 16, directoryOffset);
    Put16(out + 20, static_cast<uint16_t>(commentLength));
    if (commentLength > 0) std::memcpy(out + END_RECORD_SIZE, comment, commentLength);
    const uint64_t total = size + END_RECORD_SIZE + commentLength;
    uint32_t result = WriteAt(file, writePosition, directory.bytes, total);
    if (result == 0) result = FileTruncate(file, writePosition + total);
    return result;
}

namespace {

// Completes an add: the entry joins the list and the directory is rewritten behind it.  After
// a failure the entry is dropped and the previous directory is written back at the old write
// position, so that the archive stays valid.
uint32_t FinishAdd(ArchiveState& state, Entry* entry, uint32_t result) {
    const uint64_t previousEnd = state.writePosition;
    if (result == 0) {
        const uint64_t end = previousEnd + LOCAL_HEADER_SIZE + entry->nameLength + entry->compressedSize;
        if (end > MAX_SIZE) result = RESULT_TOO_LARGE;
        if (result == 0) {
            entry->dataEnd = end;
            state.AppendEntry(entry);
            state.writePosition = end;
            result = state.WriteDirectory();
            if (result == 0) return 0;
            state.DropLastEntry();
            state.writePosition = previousEnd;
            entry = nullptr;
        }
    }
    FreeEntry(entry);
    state.WriteDirectory();
    return result;
}

} // namespace

uint32_t CPackwell::AddFile(const unsigned char* name, const char16_t* sourcePath, const FILETIME* fileTime) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!m_state->IsOpen()) return ERROR_INVALID_HANDLE;
    if (sourcePath == nullptr) return ERROR_INVALID_PARAMETER;
    HANDLE source = INVALID_HANDLE_VALUE;
    uint32_t result = FileOpen(sourcePath, OPEN_EXISTING, 0, &source);
    if (result != 0) return result;
    // The archive cannot hold itself: its bytes change while they are read.
    if (SameFile(source, m_state->file)) {
        HandleClose(source);
        return ERROR_SHARING_VIOLATION;
    }
    uint64_t size = 0;
    size_t nameLength = 0;
    Entry* entry = nullptr;
    result = FileGetSize(source, &size);
    if (result == 0) result = CheckNewEntry(*m_state, name, size, &nameLength);
    if (result == 0) result = StartEntry(*m_state, name, nameLength, &entry);
    if (result == 0) {
        SetEntryTime(*entry, fileTime, source);
        result = FinishAdd(*m_state, entry, WriteFileEntry(*m_state, source, *entry, size));
    }
    HandleClose(source);
    return result;
}

uint32_t CPackwell::AddFile(const unsigned char* name, const unsigned char* data, long long length,
                            const FILETIME* fileTime) {
    if (m_state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!m_state->IsOpen()) return ERROR_INVALID_HANDLE;
    if (length < 0 || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    const auto size = static_cast<uint64_t>(length);
    size_t nameLength = 0;
    Entry* entry = nullptr;
    uint32_t result = CheckNewEntry(*m_state, name, size, &nameLength);
    if (result == 0) result = StartEntry(*m_state, name, nameLength, &entry);
    if (result != 0) return result;
    SetEntryTime(*entry, fileTime, INVALID_HANDLE_VALUE);
    const auto capacity = static_cast<uint64_t>(static_cast<double>(size) * 1.1 + 12);
    HeapBlock output(capacity);
    Deflater deflater;
    int status = output.bytes == nullptr ? Z_MEM_ERROR : deflater.Init(*m_state, BUFFER_MEMORY_LEVEL);
    if (status != Z_OK) {
        // Nothing has been written yet.
        FreeEntry(entry);
        return output.bytes == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ZlibResult(status);
    }
    // zlib counts in 32-bit fields; the size and the capacity fit since the size is below 4 GiB
    // and the capacity is only needed up to the size (a larger output is stored anyway).
    deflater.stream->next_in = const_cast<unsigned char*>(data);
    deflater.stream->avail_in = static_cast<uInt>(size);
    deflater.stream->next_out = output.bytes;
    deflater.stream->avail_out = static_cast<uInt>(capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : capacity);
    status = deflate(deflater.stream, Z_FINISH);
    if (status != Z_STREAM_END)
        return FinishAdd(*m_state, entry, ZlibResult(status == Z_OK ? Z_BUF_ERROR : status));
    const uint64_t compressed = deflater.stream->total_out;
    const bool deflated = WorthDeflating(size, compressed, 1.1);
    SetMethod(*entry, deflated);
    entry->crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
    entry->uncompressedSize = static_cast<uint32_t>(size);
    entry->compressedSize = static_cast<uint32_t>(deflated ? compressed : size);
    return FinishAdd(
        *m_state, entry,
        WriteEntry(m_state->file, *entry, deflated ? output.bytes : data, entry->compressedSize));
}
