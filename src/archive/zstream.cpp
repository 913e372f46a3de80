// Buffer compression: one zlib stream (RFC 1950) per buffer, with the caller's memory offered
// to zlib in pieces that its 32-bit counters can hold.
#include "archive_state.h"
#include "packwell_testhooks.h"

#include <zlib.h>

#include <atomic>

using namespace packwell;

namespace {

constexpr uint64_t DEFAULT_PIECE = 0x80000000u;
constexpr int STREAM_WINDOW_BITS = 15;
constexpr int STREAM_MEMORY_LEVEL = 9;

std::atomic<uint64_t> g_pieceSize{DEFAULT_PIECE};

// Hands out consecutive pieces of a memory range.
struct Pieces {
    uint64_t total;
    uint64_t offered = 0;
    uint64_t piece = g_pieceSize.load(std::memory_order_relaxed);

    explicit Pieces(int64_t length) : total(static_cast<uint64_t>(length)) {}
    bool More() const { return offered < total; }
    // The size of the next piece; the caller points zlib at base + the offset before the call.
    uInt Next() {
        const uint64_t size = total - offered < piece ? total - offered : piece;
        offered += size;
        return static_cast<uInt>(size);
    }
};

} // namespace

namespace packwell_test {
void SetPieceSize(uint64_t bytes) {
    g_pieceSize.store(bytes == 0 || bytes > DEFAULT_PIECE ? DEFAULT_PIECE : bytes, std::memory_order_relaxed);
}
} // namespace packwell_test

uint32_t CPackwell::CompressBuffer(const unsigned char* source, long long sourceLength,
                                   unsigned char* destination, long long capacity,
                                   long long* compressedLength, bool fast) {
    if (source == nullptr || destination == nullptr) return ERROR_INSUFFICIENT_BUFFER;
    if (sourceLength < 0 || capacity < 0) return ERROR_INVALID_PARAMETER;
    z_stream stream{};
    int status = deflateInit2(&stream, fast ? 1 : 9, Z_DEFLATED, STREAM_WINDOW_BITS, STREAM_MEMORY_LEVEL,
                              Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return ZlibResult(status);
    if (compressedLength != nullptr) *compressedLength = 0;
    Pieces input(sourceLength);
    Pieces output(capacity);
    stream.next_out = destination;
    stream.avail_out = output.Next();
    status = Z_OK;
    while (status == Z_OK && input.More()) {
        stream.next_in = const_cast<unsigned char*>(source) + input.offered;
        stream.avail_in = input.Next();
        while (stream.avail_in > 0) {
            status = deflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_BUF_ERROR) break;
            status = Z_OK;
            if (stream.avail_out == 0) {
                if (!output.More()) {
                    status = Z_BUF_ERROR;
                    break;
                }
                stream.avail_out = output.Next();
            }
        }
    }
    while (status == Z_OK) {
        status = deflate(&stream, Z_FINISH);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) break;
        // The output piece is full: go on in the next one, if the capacity has one.
        status = stream.avail_out == 0 && output.More() ? Z_OK : Z_BUF_ERROR;
        if (status == Z_OK) stream.avail_out = output.Next();
    }
    if (compressedLength != nullptr) *compressedLength = stream.next_out - destination;
    deflateEnd(&stream);
    return status == Z_STREAM_END ? 0 : ZlibResult(status);
}

uint32_t CPackwell::ExtractBuffer(const unsigned char* source, long long sourceLength,
                                  unsigned char* destination, long long capacity,
                                  long long* extractedLength) {
    if (source == nullptr || destination == nullptr) return ERROR_INSUFFICIENT_BUFFER;
    if (sourceLength < 0 || capacity < 0) return ERROR_INVALID_PARAMETER;
    z_stream stream{};
    int status = inflateInit2(&stream, STREAM_WINDOW_BITS);
    if (status != Z_OK) return ZlibResult(status);
    if (extractedLength != nullptr) *extractedLength = 0;
    Pieces input(sourceLength);
    Pieces output(capacity);
    stream.next_out = destination;
    stream.avail_out = output.Next();
    status = Z_OK;
    // Offers the next output piece after a call that left the current one full; false when the
    // capacity is used up.
    auto nextOutput = [&]() {
        if (stream.avail_out != 0 || !output.More()) return false;
        stream.avail_out = output.Next();
        return true;
    };
    while (status == Z_OK && input.More()) {
        stream.next_in = const_cast<unsigned char*>(source) + input.offered;
        stream.avail_in = input.Next();
        while (stream.avail_in > 0) {
            status = inflate(&stream, Z_NO_FLUSH);
            if (status == Z_OK) {
                nextOutput();
                continue;
            }
            // No progress was possible: only more output space can help.
            if (status == Z_BUF_ERROR) status = nextOutput() ? Z_OK : Z_BUF_ERROR;
            if (status != Z_OK) break;
        }
    }
    // All input is in: finish, going on into further output pieces while zlib has more.
    while (status == Z_OK) {
        status = inflate(&stream, Z_FINISH);
        if (status == Z_BUF_ERROR && nextOutput()) status = Z_OK;
    }
    if (extractedLength != nullptr) *extractedLength = stream.next_out - destination;
    inflateEnd(&stream);
    return status == Z_STREAM_END ? 0 : ZlibResult(status);
}
