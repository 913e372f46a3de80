// The deflate scanner against zlib: for streams of every block kind, cut short, followed by
// other bytes or damaged bit by bit, the scanner finds the same end and size as inflate, or
// refuses what inflate refuses.
#include "archive_test_util.h"

#include "archive/deflatescan.h"

#include <zlib.h>

using namespace archive_test;
using packwell::DeflateScan;
using packwell::ScanDeflate;

namespace {

// Raw deflate of data with the given level and strategy, flushed with `flush` every `every`
// bytes (0: never).
std::string Deflate(const std::string& data, int level, int strategy, int flush = Z_NO_FLUSH, size_t every = 0) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 1024 + data.size() / 8, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    do {
        const size_t piece = every == 0 ? data.size() - at : std::min(every, data.size() - at);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        stream.avail_in = static_cast<uInt>(piece);
        at += piece;
        deflate(&stream, at == data.size() ? Z_FINISH : flush);
    } while (at < data.size());
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What inflate makes of the bytes: true with the sizes when the stream ends in them.
bool Inflate(const std::string& bytes, uint64_t* consumed, uint64_t* produced) {
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out(1 << 16, '\0');
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
    }
    *consumed = stream.total_in;
    *produced = stream.total_out;
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

struct Scanned {
    DeflateScan result;
    uint64_t consumed = 0;
    uint64_t produced = 0;
};

// Scans the bytes from offset 3 of a file that holds them after three other bytes.
Scanned Scan(const fs::path& file, const std::string& bytes, uint64_t limit = 0xFFFFFFFEu) {
    WriteFile(file, "abc" + bytes);
    HANDLE handle = CreateFileW(U16(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    Scanned out{};
    uint32_t error = 0;
    out.result = ScanDeflate(handle, 3, 3 + bytes.size(), limit, &out.consumed, &out.produced, &error);
    EXPECT_EQ(error, 0u);
    CloseHandle(handle);
    return out;
}

void ExpectSameAsInflate(const fs::path& file, const std::string& bytes) {
    uint64_t consumed = 0;
    uint64_t produced = 0;
    const bool ended = Inflate(bytes, &consumed, &produced);
    const Scanned scanned = Scan(file, bytes);
    if (ended) {
        ASSERT_EQ(scanned.result, DeflateScan::ENDED);
        EXPECT_EQ(scanned.consumed, consumed);
        EXPECT_EQ(scanned.produced, produced);
    } else {
        EXPECT_EQ(scanned.result, DeflateScan::DAMAGED);
    }
}

} // namespace

TEST(DeflateScan, AgreesWithInflateOnEveryKindOfStream) {
    ScratchDir dir;
    const fs::path file = dir / "stream";
    const std::string text = TextData(300000);
    const std::string random = RandomData(100000, 5);
    const std::string mixed = TextData(50000) + RandomData(70000, 6) + std::string(200000, '\0') + "end";
    struct Case {
        const char* label;
        std::string stream;
    };
    const std::vector<Case> cases = {
        {"empty", Deflate("", 9, Z_DEFAULT_STRATEGY)},
        {"one byte", Deflate("x", 9, Z_DEFAULT_STRATEGY)},
        {"dynamic text", Deflate(text, 9, Z_DEFAULT_STRATEGY)},
        {"fixed codes", Deflate(text, 6, Z_FIXED)},
        {"stored", Deflate(random, 0, Z_DEFAULT_STRATEGY)},
        {"random, level 1", Deflate(random, 1, Z_DEFAULT_STRATEGY)},
        {"Huffman only", Deflate(mixed, 9, Z_HUFFMAN_ONLY)},
        {"run lengths", Deflate(mixed, 9, Z_RLE)},
        {"sync flushes", Deflate(mixed, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 4000)},
        {"full flushes", Deflate(text, 9, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 777)},
        {"partial flushes", Deflate(text, 9, Z_FIXED, Z_PARTIAL_FLUSH, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectSameAsInflate(file, c.stream);
        // Bytes after the end, and streams cut short anywhere.
        ExpectSameAsInflate(file, c.stream + "PK\x03\x04 and more");
        for (size_t cut = 0; cut < c.stream.size(); cut += 1 + c.stream.size() / 13) {
            ExpectSameAsInflate(file, c.stream.substr(0, cut));
        }
    }
    // Damage: single bits flipped all over short streams of each kind.
    std::mt19937 generator(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (int flip = 0; flip < 80; ++flip) {
            std::string damaged = c.stream;
            const size_t bit = generator() % (std::min<size_t>(damaged.size(), 600) * 8);
            damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
            ExpectSameAsInflate(file, damaged.substr(0, std::min<size_t>(damaged.size(), 5000)));
        }
    }
}

TEST(DeflateScan, StopsOnceTheLimitIsPassed) {
    ScratchDir dir;
    const std::string stream = Deflate(std::string(1 << 20, '\0'), 9, Z_DEFAULT_STRATEGY);
    EXPECT_EQ(Scan(dir / "stream", stream, 1000).result, DeflateScan::TOO_LARGE);
    const Scanned exact = Scan(dir / "stream", stream, 1 << 20);
    EXPECT_EQ(exact.result, DeflateScan::ENDED);
    EXPECT_EQ(exact.produced, 1u << 20);
    EXPECT_EQ(Scan(dir / "stream", Deflate(RandomData(5000, 1), 0, Z_DEFAULT_STRATEGY), 4999).result,
              DeflateScan::TOO_LARGE);
}
