// gzip files (RFC 1952): one member written from a file, the first member read back into one.
#include "archive_state.h"

#include "shared/fileutil.h"

#include <zlib.h>

using namespace packwell;

namespace {

constexpr int GZIP_WINDOW_BITS = MAX_WBITS + 16;
constexpr int GZIP_MEMORY_LEVEL = 9;
constexpr DWORD COMPRESS_INPUT = 16384;
constexpr DWORD COMPRESS_OUTPUT = 18432;
constexpr DWORD EXTRACT_INPUT = 8192;
constexpr DWORD EXTRACT_OUTPUT = 32768;

// The two buffers of one call, freed when it returns.
struct Buffers {
    HeapBlock in;
    HeapBlock out;
    unsigned char* input;
    unsigned char* output;
    Buffers(DWORD inputSize, DWORD outputSize)
        : in(inputSize), out(outputSize), input(in.bytes), output(out.bytes) {}
    bool Ready() const { return input != nullptr && output != nullptr; }
};

// The source and destination of one call.  The destination is opened without sharing reading:
// the source's handle reads, so a destination that is the source itself (by the same path, a
// hard link or a symbolic link) is refused with a sharing violation before anything empties
// it.  It is emptied only then.
struct FilePair {
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE destination = INVALID_HANDLE_VALUE;

    uint32_t Open(const char16_t* sourcePath, const char16_t* destinationPath) {
        if (sourcePath == nullptr || destinationPath == nullptr) return ERROR_INVALID_PARAMETER;
        uint32_t result = FileOpen(sourcePath, OPEN_EXISTING, 0, &source);
        if (result != 0) return result;
        destination = CreateFileW(destinationPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (destination == INVALID_HANDLE_VALUE) return GetLastError();
        return FileTruncate(destination, 0);
    }
    void CloseDestination() {
        if (destination != INVALID_HANDLE_VALUE) HandleClose(destination);
        destination = INVALID_HANDLE_VALUE;
    }
    void CloseSource() {
        if (source != INVALID_HANDLE_VALUE) HandleClose(source);
        source = INVALID_HANDLE_VALUE;
    }
    ~FilePair() {
        CloseDestination();
        CloseSource();
    }
};

// Reads the next piece of the source: 0 with the count (0 at the end of the input), or the
// error of a failed read.  A short read is no failure here.
uint32_t ReadPiece(HANDLE file, unsigned char* buffer, DWORD size, DWORD* count) {
    *count = 0;
    const uint32_t result = FileRead(file, buffer, size, count);
    return result == ERROR_HANDLE_EOF ? 0 : result;
}

// Closes the source and deletes it after a successful call that asked for it.
uint32_t Finish(uint32_t result, FilePair& files, bool deleteSource, const char16_t* sourcePath) {
    files.CloseSource();
    if (result == 0 && deleteSource) result = FileDelete(sourcePath);
    return result;
}

} // namespace

uint32_t CPackwell::gzCompressFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                   bool deleteSource, bool fast, long long* compressedSize) {
    if (compressedSize != nullptr) *compressedSize = 0;
    Buffers buffers(COMPRESS_INPUT, COMPRESS_OUTPUT);
    if (!buffers.Ready()) return ERROR_NOT_ENOUGH_MEMORY;
    FilePair files;
    uint32_t result = files.Open(sourcePath, destinationPath);
    if (result != 0) return result;
    z_stream stream{};
    int status = deflateInit2(&stream, fast ? 1 : 9, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEMORY_LEVEL,
                              Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return ZlibResult(status);
    stream.next_out = buffers.output;
    stream.avail_out = COMPRESS_OUTPUT;
    for (;;) {
        DWORD count = 0;
        result = ReadPiece(files.source, buffers.input, COMPRESS_INPUT, &count);
        if (result != 0 || count == 0) break;
        stream.next_in = buffers.input;
        stream.avail_in = count;
        while (result == 0 && stream.avail_in > 0) {
            status = deflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_BUF_ERROR) {
                result = ZlibResult(status);
            } else if (stream.avail_out == 0) {
                result = FileWrite(files.destination, buffers.output, COMPRESS_OUTPUT);
                stream.next_out = buffers.output;
                stream.avail_out = COMPRESS_OUTPUT;
            }
        }
        if (result != 0) break;
    }
    while (result == 0) {
        status = deflate(&stream, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) {
            result = ZlibResult(status);
            break;
        }
        const DWORD produced = COMPRESS_OUTPUT - stream.avail_out;
        if (produced > 0) result = FileWrite(files.destination, buffers.output, produced);
        stream.next_out = buffers.output;
        stream.avail_out = COMPRESS_OUTPUT;
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
    files.CloseDestination();
    if (compressedSize != nullptr) *compressedSize = static_cast<int64_t>(stream.total_out);
    return Finish(result, files, deleteSource, sourcePath);
}

uint32_t CPackwell::gzExtractFile(const char16_t* sourcePath, const char16_t* destinationPath,
                                  bool deleteSource, long long* extractedSize) {
    if (extractedSize != nullptr) *extractedSize = 0;
    Buffers buffers(EXTRACT_INPUT, EXTRACT_OUTPUT);
    if (!buffers.Ready()) return ERROR_NOT_ENOUGH_MEMORY;
    FilePair files;
    uint32_t result = files.Open(sourcePath, destinationPath);
    if (result != 0) return result;
    z_stream stream{};
    int status = inflateInit2(&stream, GZIP_WINDOW_BITS);
    if (status != Z_OK) return ZlibResult(status);
    status = Z_OK;
    while (result == 0 && status != Z_STREAM_END) {
        DWORD count = 0;
        result = ReadPiece(files.source, buffers.input, EXTRACT_INPUT, &count);
        if (result != 0) break;
        // The file ends before the gzip stream does: it was cut short.
        if (count == 0) {
            result = ZlibResult(Z_BUF_ERROR);
            break;
        }
        stream.next_in = buffers.input;
        stream.avail_in = count;
        while (result == 0 && stream.avail_in > 0) {
            stream.next_out = buffers.output;
            stream.avail_out = EXTRACT_OUTPUT;
            status = inflate(&stream, Z_NO_FLUSH);
            // What was produced is written also when the call failed (a wrong check value is
            // found only after the data), so that the out size counts what the file holds.
            const DWORD produced = EXTRACT_OUTPUT - stream.avail_out;
            if (produced > 0) result = FileWrite(files.destination, buffers.output, produced);
            if (result == 0 && status != Z_OK && status != Z_STREAM_END) {
                result = ZlibResult(status == Z_NEED_DICT ? Z_DATA_ERROR : status);
            }
            // Whatever follows the first member is ignored.
            if (status == Z_STREAM_END) break;
        }
    }
    inflateEnd(&stream);
    files.CloseDestination();
    if (extractedSize != nullptr) *extractedSize = static_cast<int64_t>(stream.total_out);
    return Finish(result, files, deleteSource, sourcePath);
}
