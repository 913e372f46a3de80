// SHA-1, HMAC-SHA1 and the PKCS#12 key derivation against published vectors (FIPS 180-4
// examples, RFC 2202, the PKCS#12 test vectors) and the block boundaries of the padding.
#include "script/runtime/hashing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds byte vectors from text, hex or repeated bytes, runs the hashing code on them and compares
// the result as hex text, so a mismatch prints both values. The expected strings have to be
// lowercase, since that is what the conversion emits. Most checks go through tables of inputs and
// known results. The two that don't, feeding a message in pieces and the zero iteration count,
// compare one call path with another that a table already pins to a known result.
std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // High nibble first: 0xa9 gives 'a' then '9'.
    for (size_t i = 0; i < n; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
    return out;
}

std::vector<uint8_t> BytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Two digits make one byte, so "0A58" gives 0x0a, 0x58. The i + 1 bound drops an odd last
    // digit, and std::stoi throws when a pair doesn't start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
// The BMPString form of a password: big-endian UTF-16 with its terminating zero.
std::vector<uint8_t> Bmp(const std::string& s) {
    std::vector<uint8_t> out;
    // The high byte is a constant 0, which limits this to characters whose UTF-16 unit fits in one
    // byte.
    for (char c : s) out.push_back(0), out.push_back(static_cast<uint8_t>(c));
    out.push_back(0), out.push_back(0);
    return out;
}

std::string Sha1Hex(const std::vector<uint8_t>& data) {
    uint8_t d[20];
    Sha1(data.data(), static_cast<int64_t>(data.size()), d);
    return Hex(d, 20);
}

// Padding adds one 0x80 byte and an 8-byte length, so 55 bytes fill a 64-byte block exactly (55 +
// 9 = 64) while 56 spill into a second. The same edge returns one block later: 119 + 9 = 128 fits
// two blocks, 120 needs three.
TEST(Hashing, Sha1ReproducesTheStandardExamplesAndPaddingBoundaries) {
    struct Case {
        std::vector<uint8_t> data;
        const char* digest;
    } cases[] = {
        {BytesOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {BytesOf("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {BytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::vector<uint8_t>(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::vector<uint8_t>(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"}, // one final block
        {std::vector<uint8_t>(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"}, // two final blocks
        {std::vector<uint8_t>(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::vector<uint8_t>(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::vector<uint8_t>(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::vector<uint8_t>(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::vector<uint8_t>(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    // The message length is printed on failure because it identifies the case.
    for (const Case& c : cases) EXPECT_EQ(Sha1Hex(c.data), c.digest) << c.data.size();

    // Fed in uneven pieces, the digest is the same.
    const std::vector<uint8_t> data(1000, 'q');
    Sha1Context context;
    // ASSERT rather than EXPECT, so a failed init ends the test before the context is used.
    ASSERT_TRUE(Sha1Init(&context));
    // Piece sizes run 1, 4, 13, 40, 24, 73 and so on, staying within 1 to 97, so the loop always
    // advances. The fifth piece starts at offset 58 and crosses the 64-byte block edge, and the
    // sixth is longer than a block. std::min trims the last piece to the data that remains.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 97 + 1)
        Sha1Update(&context, data.data() + at, static_cast<int64_t>(std::min(piece, data.size() - at)));
    uint8_t d[20];
    Sha1Final(&context, d);
    EXPECT_EQ(Hex(d, 20), Sha1Hex(data));
}

// The 80-byte keys exceed the 64-byte block, so HMAC hashes them down to 20 bytes first; the
// shorter keys are zero-padded instead.
TEST(Hashing, HmacSha1ReproducesRfc2202) {
    struct Case {
        std::vector<uint8_t> key, data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), BytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {BytesOf("Jefe"), BytesOf("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), BytesOf("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), BytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         BytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        uint8_t mac[20];
        EXPECT_EQ(HmacSha1(c.key.data(), static_cast<int64_t>(c.key.size()), c.data.data(),
                           static_cast<int64_t>(c.data.size()), mac),
                  0u);
        // All 20 bytes are compared, also for the case whose text mentions truncation.
        EXPECT_EQ(Hex(mac, 20), c.mac);
    }
}

TEST(Hashing, Pkcs12DerivationReproducesPublishedVectors) {
    struct Case {
        // The PKCS#12 purpose byte: 1 derives an encryption key, 2 an IV, 3 a MAC key.
        uint8_t id;
        std::vector<uint8_t> password, salt;
        uint32_t iterations;
        const char* out;
    } cases[] = {
        {1, Bmp("smeg"), FromHex("0A58CF64530D823F"), 1, "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3"},
        {2, Bmp("smeg"), FromHex("0A58CF64530D823F"), 1, "79993dfe048d3b76"},
        {3, Bmp("smeg"), FromHex("3D83C0E4546AC140"), 1, "8d967d88f6caa9d714800ab3d48051d63f73a312"},
        {1, Bmp("queeg"), FromHex("05DEC959ACFF72F7"), 1000, "ed2034e36328830ff09df1e1a07dd357185dac0d4f9eb3d4"},
        {2, Bmp("queeg"), FromHex("05DEC959ACFF72F7"), 1000, "11dedad7758d4860"},
        // A salt of exactly one block is one copy, one byte more takes two blocks; several
        // output blocks update I between them.
        {1, Bmp("pw"), std::vector<uint8_t>(64, 's'), 3,
         "65ff9e427ef1835de95422e97a50ede2642499801f1be3b0fd2c47b61b2411e20b0d10c7419cab22e21b309caa1eb1b1e6f7"},
        {1, Bmp("pw"), std::vector<uint8_t>(65, 's'), 3,
         "34cefbe2014aefcddefac06228c9202326c4a3ccc29edd466e6b25f171c70b805a16b5dcc6c332e42869c77e49cd29502ee8"},
        // Empty password and salt, iteration count 0 acting as 1.
        {2, {}, {}, 0, "cf0b42666ef5e37edea0ab8e173e42c196d03814cf0b42666ef5e37edea0"},
    };
    for (const Case& c : cases) {
        const size_t n = std::string(c.out).size() / 2;
        // One guard byte beyond the requested n, checked after the call to catch an overrun.
        std::vector<uint8_t> out(n + 1, 0xEE);
        EXPECT_EQ(DeriveKeyPkcs12(c.id, c.password.data(), static_cast<int64_t>(c.password.size()), c.salt.data(),
                                  static_cast<int64_t>(c.salt.size()), c.iterations, out.data(),
                                  static_cast<int64_t>(n)),
                  0u);
        EXPECT_EQ(Hex(out.data(), n), c.out);
        EXPECT_EQ(out[n], 0xEE) << "wrote past the output";
    }
    // Iteration count 0 gives what 1 gives.
    uint8_t zero[24], one[24];
    // These are the inputs of the first table case; their sizes, 10 bytes (five UTF-16 units) and
    // 8, are written as literals in the calls below.
    const std::vector<uint8_t> pw = Bmp("smeg"), salt = FromHex("0A58CF64530D823F");
    DeriveKeyPkcs12(1, pw.data(), 10, salt.data(), 8, 0, zero, 24);
    DeriveKeyPkcs12(1, pw.data(), 10, salt.data(), 8, 1, one, 24);
    EXPECT_EQ(Hex(zero, 24), Hex(one, 24));
}

} // namespace
