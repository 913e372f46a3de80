// Buffer compression (zlib streams) and gzip files.
#include "archive_test_util.h"

#include "archive/packwell_testhooks.h"

#include <zlib.h>

using namespace archive_test;

namespace {

std::vector<unsigned char> Compress(const std::string& data, bool fast) {
    // Data that does not compress grows a little, so the buffer exceeds the source by one percent
    // and 64 bytes: 101064 for a source of 100000.
    std::vector<unsigned char> out(data.size() + data.size() / 100 + 64);
    // Starts at a value no successful call reports. The checks here are EXPECT because a function
    // that returns a value cannot use ASSERT.
    long long length = -1;
    EXPECT_EQ(CPackwell::CompressBuffer(Bytes(data), static_cast<long long>(data.size()), out.data(),
                                        static_cast<long long>(out.size()), &length, fast),
              0u);
    out.resize(static_cast<size_t>(length));
    return out;
}

// Restores the default piece size when a test ends.
struct PieceSize {
    explicit PieceSize(unsigned long long bytes) { packwell_test::SetPieceSize(bytes); }
    // Runs also when a failed ASSERT leaves the test early, so later tests do not inherit the
    // small pieces.
    ~PieceSize() { packwell_test::SetPieceSize(0); }
};

} // namespace

TEST(BufferCompression, RoundTripsAndEdgeCases) {
    // Serves as source and destination at once. The source length is 0, but the pointer must still
    // be valid because null is refused with 122.
    unsigned char dummy[64] = {};
    long long length = -1;
    // An empty source is a complete stream of 8 bytes that expands to nothing.
    ASSERT_EQ(CPackwell::CompressBuffer(dummy, 0, dummy, sizeof dummy, &length, false), 0u);
    EXPECT_EQ(length, 8);
    unsigned char empty[1];
    ASSERT_EQ(CPackwell::ExtractBuffer(dummy, 8, empty, 0, &length), 0u);
    EXPECT_EQ(length, 0);
    // No input at all is not the same as the stream of an empty source: it ends before it is
    // complete and gives -5.
    EXPECT_EQ(CPackwell::ExtractBuffer(dummy, 0, empty, 1, &length), ZLIB(-5));

    for (const std::string& data : {std::string("x"), TextData(100000), RandomData(70000, 5)}) {
        const auto slow = Compress(data, false);
        const auto quick = Compress(data, true);
        ASSERT_GE(slow.size(), 2u);
        // 0x78 announces deflate with a 32 KiB window. The top two bits of the second byte tell
        // the level: 3 in 0xDA for the strongest, 0 in 0x01 for the fastest.
        EXPECT_EQ(slow[0], 0x78);
        EXPECT_EQ(slow[1], 0xDA);
        EXPECT_EQ(quick[1], 0x01);
        // Both streams must expand to the same data, since the reader is not told which level was
        // used.
        for (const auto* stream : {&slow, &quick}) {
            // Exactly the length fits; one byte less gives -5 and nothing beyond the capacity.
            std::vector<unsigned char> out(data.size() + 1, 0xEE);
            ASSERT_EQ(CPackwell::ExtractBuffer(stream->data(), static_cast<long long>(stream->size()),
                                               out.data(), static_cast<long long>(data.size()), &length),
                      0u);
            EXPECT_EQ(length, static_cast<long long>(data.size()));
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data()), data.size()) == data);
            // Filled again so that bytes from the successful call above cannot pass for output of
            // this one.
            std::fill(out.begin(), out.end(), 0xEE);
            EXPECT_EQ(CPackwell::ExtractBuffer(stream->data(), static_cast<long long>(stream->size()),
                                               out.data(), static_cast<long long>(data.size()) - 1, &length),
                      ZLIB(-5));
            // Even with -5 the length tells how many bytes were delivered, here the full capacity.
            // For the source "x" that is 0.
            EXPECT_EQ(length, static_cast<long long>(data.size()) - 1);
            EXPECT_EQ(out[data.size() - 1], 0xEE);
        }
        // Bytes after the stream are ignored; a cut-off stream is -5.
        auto padded = slow;
        padded.insert(padded.end(), {1, 2, 3, 4});
        std::vector<unsigned char> out(data.size());
        EXPECT_EQ(CPackwell::ExtractBuffer(padded.data(), static_cast<long long>(padded.size()), out.data(),
                                           static_cast<long long>(out.size()), nullptr),
                  0u);
        // The missing byte belongs to the checksum at the end. All data has been expanded by then,
        // yet the stream still counts as incomplete.
        EXPECT_EQ(CPackwell::ExtractBuffer(slow.data(), static_cast<long long>(slow.size()) - 1, out.data(),
                                           static_cast<long long>(out.size()), nullptr),
                  ZLIB(-5));
        // A capacity too small for the compressed stream is -5.
        std::vector<unsigned char> tooSmall(slow.size() - 1);
        EXPECT_EQ(CPackwell::CompressBuffer(Bytes(data), static_cast<long long>(data.size()), tooSmall.data(),
                                            static_cast<long long>(tooSmall.size()), &length, false),
                  ZLIB(-5));
        // On this failure the length is the whole capacity, not 0 and not the size that would have
        // been needed.
        EXPECT_EQ(length, static_cast<long long>(tooSmall.size()));
    }
}

TEST(BufferCompression, RefusesBadInput) {
    unsigned char buffer[64] = {};
    long long length = -1;
    // All four calls pass a source length of 0, so 122 comes from the null pointer alone, even
    // where nothing would be read.
    EXPECT_EQ(CPackwell::CompressBuffer(nullptr, 0, buffer, 64, &length, false), 122u);
    EXPECT_EQ(CPackwell::CompressBuffer(buffer, 0, nullptr, 64, &length, false), 122u);
    EXPECT_EQ(CPackwell::ExtractBuffer(nullptr, 0, buffer, 64, &length), 122u);
    EXPECT_EQ(CPackwell::ExtractBuffer(buffer, 0, nullptr, 64, &length), 122u);
    // Random bytes, a corrupted stream and a gzip member are no zlib stream.
    const std::string noise = RandomData(300, 2);
    std::vector<unsigned char> out(1000);
    EXPECT_EQ(CPackwell::ExtractBuffer(Bytes(noise), 300, out.data(), 1000, &length), ZLIB(-3));
    auto stream = Compress(TextData(5000), false);
    // The last four bytes of a zlib stream are the Adler-32 of the data, so this damages only the
    // checksum. The 5000 bytes expand correctly and fill the buffer exactly, and the result must
    // still be -3.
    stream[stream.size() - 2] ^= 0x55;
    std::vector<unsigned char> big(5000);
    EXPECT_EQ(CPackwell::ExtractBuffer(stream.data(), static_cast<long long>(stream.size()), big.data(), 5000,
                                       &length),
              ZLIB(-3));
    const unsigned char gzipMember[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Buffers hold zlib streams only; the gzip format belongs to gzExtractFile and is not detected
    // here.
    EXPECT_EQ(CPackwell::ExtractBuffer(gzipMember, sizeof gzipMember, out.data(), 1000, &length), ZLIB(-3));
    // A stream that needs a preset dictionary gives 2.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    const unsigned char dictionary[] = "dictionary words";
    // Has to come after deflateInit and before the first deflate, because it puts the dictionary's
    // identifier into the stream header. ExtractBuffer has no parameter for a dictionary and can
    // only report the need.
    ASSERT_EQ(deflateSetDictionary(&z, dictionary, sizeof dictionary), Z_OK);
    unsigned char input[] = "dictionary words again";
    unsigned char packed[128];
    z.next_in = input;
    z.avail_in = sizeof input;
    z.next_out = packed;
    z.avail_out = sizeof packed;
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    const auto packedLength = static_cast<long long>(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(CPackwell::ExtractBuffer(packed, packedLength, out.data(), 1000, &length), 2u);
}

TEST(BufferCompression, WorksAcrossPieces) {
    // Small pieces stand in for the 2 GiB pieces of very large buffers.
    PieceSize pieces(7);
    for (const std::string& data : {TextData(5000), RandomData(3000, 4), std::string("ab")}) {
        std::vector<unsigned char> stream(data.size() + 100);
        long long length = 0;
        ASSERT_EQ(CPackwell::CompressBuffer(Bytes(data), static_cast<long long>(data.size()), stream.data(),
                                            static_cast<long long>(stream.size()), &length, false),
                  0u);
        stream.resize(static_cast<size_t>(length));
        // The same stream as in one piece.
        packwell_test::SetPieceSize(0);
        // The reference stream is made with the default piece size. The small size must be set
        // again afterwards, or the extraction below would no longer cross any pieces.
        EXPECT_TRUE(Compress(data, false) == stream);
        packwell_test::SetPieceSize(7);
        std::vector<unsigned char> out(data.size());
        // Here length goes in as the size of the stream and comes back as the expanded size. The
        // next call therefore takes stream.size() instead.
        ASSERT_EQ(CPackwell::ExtractBuffer(stream.data(), length, out.data(),
                                           static_cast<long long>(out.size()), &length),
                  0u);
        EXPECT_EQ(length, static_cast<long long>(data.size()));
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data()), out.size()) == data);
        EXPECT_EQ(CPackwell::ExtractBuffer(stream.data(), static_cast<long long>(stream.size()), out.data(),
                                           static_cast<long long>(out.size()) - 1, &length),
                  ZLIB(-5));
    }
}

TEST(GzipFiles, RoundTripAndFormat) {
    ScratchDir dir;
    for (const std::string& data : {std::string(), TextData(300000), RandomData(100000, 8)}) {
        SCOPED_TRACE(data.size());
        const fs::path source = dir / "source.bin";
        const fs::path packed = dir / "packed.gz";
        const fs::path restored = dir / "restored.bin";
        WriteFile(source, data);
        // An existing longer destination is replaced.
        WriteFile(packed, RandomData(400000, 1));
        long long packedSize = -1;
        ASSERT_EQ(
            CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, false, &packedSize),
            0u);
        const std::string gz = ReadFile(packed);
        // The old destination held 400000 bytes, more than any of the new files, so a remainder of
        // it would show up here.
        EXPECT_EQ(packedSize, static_cast<long long>(gz.size()));
        // A gzip file has a header of at least 10 bytes and a trailer of 8. Stopping here also
        // protects the substr below.
        ASSERT_GE(gz.size(), 18u);
        // The length is given because the bytes contain zeros. They are the gzip mark, method 8,
        // no flags and a time of 0, so neither a name nor the clock gets into the file.
        EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
        long long restoredSize = -1;
        ASSERT_EQ(CPackwell::gzExtractFile(U16(packed).c_str(), U16(restored).c_str(), false, &restoredSize),
                  0u);
        EXPECT_EQ(restoredSize, static_cast<long long>(data.size()));
        EXPECT_TRUE(ReadFile(restored) == data);
        // Fast compression reads back the same.
        ASSERT_EQ(
            CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, true, &packedSize),
            0u);
        ASSERT_EQ(CPackwell::gzExtractFile(U16(packed).c_str(), U16(restored).c_str(), false, &restoredSize),
                  0u);
        EXPECT_TRUE(ReadFile(restored) == data);
    }
}

TEST(GzipFiles, InteroperatesWithGzip) {
    REQUIRE_TOOL(GZIP);
    ScratchDir dir;
    // Repetitive text followed by random bytes makes one stream cover both compressible and
    // incompressible data.
    const std::string data = TextData(200000) + RandomData(5000, 3);
    const fs::path source = dir / "source.txt";
    WriteFile(source, data);
    const fs::path packed = dir / "ours.gz";
    ASSERT_EQ(CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, false, nullptr), 0u);
    std::string output;
    EXPECT_EQ(Shell(std::string(GZIP) + " -t " + Quote(packed) + " 2>&1", &output), 0) << output;
    // Standard error is not merged here, because the output is the expanded data itself and is
    // compared byte for byte.
    EXPECT_EQ(Shell(std::string(GZIP) + " -dc " + Quote(packed), &output), 0);
    EXPECT_TRUE(output == data);
    // gzip -9 -N records the name and time in the header.
    const fs::path theirs = dir / "theirs.gz";
    // The optional name field makes the header longer than the one the library writes, so the
    // reader has to skip it to find the data.
    ASSERT_EQ(Shell(std::string(GZIP) + " -9 -N -c " + Quote(source) + " > " + Quote(theirs)), 0);
    const fs::path restored = dir / "restored.txt";
    long long size = 0;
    ASSERT_EQ(CPackwell::gzExtractFile(U16(theirs).c_str(), U16(restored).c_str(), false, &size), 0u);
    EXPECT_EQ(size, static_cast<long long>(data.size()));
    EXPECT_TRUE(ReadFile(restored) == data);
    // Of concatenated members only the first is expanded.
    WriteFile(dir / "second.txt", "second member");
    const fs::path both = dir / "both.gz";
    ASSERT_EQ(Shell(std::string(GZIP) + " -c " + Quote(source) + " > " + Quote(both) + " && " + GZIP +
                    " -c " + Quote(dir / "second.txt") + " >> " + Quote(both)),
              0);
    // The gzip format allows several members in a row. The text "second member" must not appear
    // after the data of the first.
    ASSERT_EQ(CPackwell::gzExtractFile(U16(both).c_str(), U16(restored).c_str(), false, &size), 0u);
    EXPECT_TRUE(ReadFile(restored) == data);
}

TEST(GzipFiles, FailuresKeepTheSource) {
    ScratchDir dir;
    const std::string data = TextData(100000);
    const fs::path source = dir / "source.txt";
    const fs::path packed = dir / "packed.gz";
    const fs::path restored = dir / "restored.txt";
    WriteFile(source, data);
    long long size = -1;
    // A missing source is 2 and creates no destination.
    EXPECT_EQ(
        CPackwell::gzCompressFile(U16(dir / "missing").c_str(), U16(packed).c_str(), true, false, &size), 2u);
    // The size is set to 0 on failure too, replacing the -1 from above.
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(fs::exists(packed));
    EXPECT_EQ(CPackwell::gzExtractFile(U16(dir / "missing").c_str(), U16(restored).c_str(), true, &size), 2u);
    EXPECT_FALSE(fs::exists(restored));
    ASSERT_EQ(CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, false, &size), 0u);
    const std::string gz = ReadFile(packed);

    struct Case {
        const char* label;
        std::string bytes;
        uint32_t result;
    };
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    unsigned char zlibStream[64];
    unsigned char text[] = "a zlib stream";
    z.next_in = text;
    z.avail_in = sizeof text;
    z.next_out = zlibStream;
    z.avail_out = sizeof zlibStream;
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    const std::string zlibBytes(reinterpret_cast<char*>(zlibStream), z.total_out);
    deflateEnd(&z);
    // The trailer is the CRC-32 followed by the length, four bytes each. The sixth byte from the
    // end lies in the CRC-32, so the data itself stays intact.
    std::string badCheck = gz;
    badCheck[badCheck.size() - 6] ^= 0x10;
    // Input that stops too early gives -5, input with wrong content -3. Cutting 4 bytes removes
    // just the length field and leaves the CRC-32 in place.
    const Case cases[] = {
        {"cut short", gz.substr(0, gz.size() / 2), ZLIB(-5)},
        {"cut before the trailer", gz.substr(0, gz.size() - 4), ZLIB(-5)},
        {"empty", "", ZLIB(-5)},
        {"zlib stream", zlibBytes, ZLIB(-3)},
        {"wrong CRC-32", badCheck, ZLIB(-3)},
        {"random bytes", RandomData(1000, 6), ZLIB(-3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path broken = dir / "broken.gz";
        WriteFile(broken, c.bytes);
        // Deletion of the source is requested in each case, so finding the file afterwards shows
        // that a failure overrides the request.
        EXPECT_EQ(CPackwell::gzExtractFile(U16(broken).c_str(), U16(restored).c_str(), true, &size),
                  c.result);
        EXPECT_TRUE(fs::exists(broken));
        // A failed expansion leaves what it wrote in the destination, and the reported size
        // matches that partial file.
        EXPECT_EQ(static_cast<unsigned long long>(size), fs::file_size(restored));
    }
    // Deleting the source after success.
    ASSERT_EQ(CPackwell::gzExtractFile(U16(packed).c_str(), U16(restored).c_str(), true, &size), 0u);
    EXPECT_FALSE(fs::exists(packed));
    ASSERT_EQ(CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), true, false, &size), 0u);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(packed));
}

TEST(GzipFiles, SourceAndDestinationMayNotBeTheSameFile) {
    ScratchDir dir;
    const std::string data = TextData(50000);
    const fs::path source = dir / "source.txt";
    WriteFile(source, data);
    // Both links reach the same file under another name, so comparing the paths as text would not
    // notice them.
    fs::create_hard_link(source, dir / "hard-link");
    fs::create_symlink(source, dir / "symbolic-link");
    const fs::path packed = dir / "packed.gz";
    ASSERT_EQ(CPackwell::gzCompressFile(U16(source).c_str(), U16(packed).c_str(), false, false, nullptr), 0u);
    fs::create_hard_link(packed, dir / "packed-link");
    for (const char* other : {"source.txt", "hard-link", "symbolic-link"}) {
        SCOPED_TRACE(other);
        long long size = -1;
        // Deletion is requested as well, so the source could be lost twice: emptied by opening it
        // as the destination, or removed afterwards. Result 32 has to come before either.
        EXPECT_EQ(
            CPackwell::gzCompressFile(U16(source).c_str(), U16(dir / other).c_str(), true, false, &size),
            32u);
        EXPECT_EQ(size, 0);
        EXPECT_TRUE(ReadFile(source) == data);
    }
    const std::string gz = ReadFile(packed);
    for (const char* other : {"packed.gz", "packed-link"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(CPackwell::gzExtractFile(U16(packed).c_str(), U16(dir / other).c_str(), true, nullptr),
                  32u);
        // Read after each attempt, so that damage is reported under the name that caused it.
        EXPECT_TRUE(ReadFile(packed) == gz);
    }
}
