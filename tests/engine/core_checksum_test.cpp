// XOR checksums: byte lanes with a carried phase, any piece lengths.
#include "core/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The rule itself, byte by byte: byte i goes into byte (phase + i) mod 8.
uint64_t ByLanes(const std::vector<uint8_t>& data) {
    uint64_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) sum ^= static_cast<uint64_t>(data[i]) << (8 * (i % 8));
    return sum;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
    return v;
}

TEST(CoreChecksum, ThirteenBytesInOneCallEqualFiveThenEight) {
    const std::vector<uint8_t> data = Bytes(13, 1);
    uint64_t whole = 0;
    EXPECT_EQ(XorChecksum64(whole, data.data(), 13, 0), 5u);
    uint64_t pieces = 0;
    EXPECT_EQ(XorChecksum64(pieces, data.data(), 5, 0), 5u);
    EXPECT_EQ(XorChecksum64(pieces, data.data() + 5, 8, 5), 5u);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(whole, ByLanes(data));
}

TEST(CoreChecksum, LengthZeroChangesNothing) {
    uint64_t sum = 0x1122334455667788ull;
    EXPECT_EQ(XorChecksum64(sum, nullptr, 0, 0), 0u);
    EXPECT_EQ(XorChecksum64(sum, nullptr, 0, 6), 6u);
    EXPECT_EQ(sum, 0x1122334455667788ull);
    uint32_t sum32 = 0xAABBCCDD;
    XorChecksum32(sum32, nullptr, 0);
    EXPECT_EQ(sum32, 0xAABBCCDDu);
}

TEST(CoreChecksum, WholeWordsAreLittleEndian) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t sum = 0;
    EXPECT_EQ(XorChecksum64(sum, data, 8, 0), 0u);
    EXPECT_EQ(sum, 0x0807060504030201ull);
}

// Every split of a stream into up to three pieces gives the same sum, also when a piece is
// shorter than the rest of the current word (no byte is read past a piece's end).
TEST(CoreChecksum, AnySplitWithCarriedPhaseGivesTheSameSum) {
    const std::vector<uint8_t> data = Bytes(29, 7);
    const uint64_t expected = ByLanes(data);
    for (size_t a = 0; a <= data.size(); ++a) {
        for (size_t b = a; b <= data.size(); ++b) {
            // Each piece in its own exactly sized allocation, so that ASan sees any over-read.
            std::vector<uint8_t> p1(data.begin(), data.begin() + a), p2(data.begin() + a, data.begin() + b),
                p3(data.begin() + b, data.end());
            uint64_t sum = 0;
            uint32_t phase = XorChecksum64(sum, p1.data(), p1.size(), 0);
            phase = XorChecksum64(sum, p2.data(), p2.size(), phase);
            phase = XorChecksum64(sum, p3.data(), p3.size(), phase);
            ASSERT_EQ(sum, expected) << a << " " << b;
            ASSERT_EQ(phase, data.size() % 8);
        }
    }
}

TEST(CoreChecksum, Checksum32TakesWordsAndAZeroExtendedTail) {
    const uint8_t three[3] = {1, 2, 3};
    uint32_t sum = 0;
    XorChecksum32(sum, three, 3);
    EXPECT_EQ(sum, 0x00030201u);
    const uint8_t six[6] = {0x10, 0x20, 0x30, 0x40, 0xAA, 0xBB};
    sum = 0;
    XorChecksum32(sum, six, 6);
    EXPECT_EQ(sum, 0x40302010u ^ 0x0000BBAAu);
    // Repeated calls continue the same checksum.
    XorChecksum32(sum, six, 6);
    EXPECT_EQ(sum, 0u);
}

} // namespace
