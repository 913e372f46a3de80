// XOR checksums.
#include "core/checksum.h"

namespace {

// Builds the word byte by byte, so neither alignment nor the host's byte order matters.
uint64_t LoadLittle64(const uint8_t* p) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

uint32_t XorChecksum64(uint64_t& accumulator, const void* data, uint64_t length, uint32_t phase) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    phase &= 7;
    // Bytes up to the next word boundary of the chain.
    while (length > 0 && phase != 0) {
        // From phase 6, three bytes land in bytes 6, 7 and 0 of the accumulator, and the call
        // returns 1.
        accumulator ^= static_cast<uint64_t>(*bytes++) << (8 * phase);
        phase = (phase + 1) & 7;
        --length;
    }
    uint64_t words = 0;
    for (; length >= 8; length -= 8, bytes += 8) words ^= LoadLittle64(bytes);
    accumulator ^= words;
    // The tail goes into the low bytes.
    for (uint32_t i = 0; i < length; ++i) accumulator ^= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return (phase + static_cast<uint32_t>(length)) & 7;
}

// Takes no phase: each call starts at byte 0, so splitting data anywhere but at a multiple of 4
// can change the result.
void XorChecksum32(uint32_t& accumulator, const void* data, uint32_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t value = accumulator;
    for (; length >= 4; length -= 4, bytes += 4)
        value ^= static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    for (uint32_t i = 0; i < length; ++i) value ^= static_cast<uint32_t>(bytes[i]) << (8 * i);
    accumulator = value;
}

uint64_t PageDigest(const void* data, uint64_t length) {
    constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Seeding with the length separates inputs that differ only in trailing zero bytes, which the
    // zero-extended tail could not tell apart.
    uint64_t h = length * K;
    for (; length >= 8; length -= 8, bytes += 8) {
        h = (h ^ LoadLittle64(bytes)) * K;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    for (uint32_t i = 0; i < length; ++i) tail |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    h = (h ^ tail) * K;
    h ^= h >> 32;
    // Setting bit 0 rules out 0, at the cost of merging hashes that differ in that bit alone.
    return h | 1;
}
