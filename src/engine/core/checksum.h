// The running XOR checksums that guard the engine's journals, log blocks and file headers, and
// the engine's version word.
#pragma once

#include <cstdint>

// The version word: major in bits 48-63, minor in bits 32-47, bits 0-31 zero.
constexpr uint16_t ENGINE_VERSION_MAJOR = 4;
constexpr uint16_t ENGINE_VERSION_MINOR = 8;
constexpr uint64_t ENGINE_VERSION =
    (static_cast<uint64_t>(ENGINE_VERSION_MAJOR) << 48) | (static_cast<uint64_t>(ENGINE_VERSION_MINOR) << 32);

// XORs byte i of the data into byte (phase + i) mod 8 of the accumulator (byte 0 the least
// significant) and returns (phase + length) mod 8.  A chain starts with phase 0 and an
// accumulator of 0; each later piece passes the phase the call before it returned.
uint32_t XorChecksum64(uint64_t& accumulator, const void* data, uint64_t length, uint32_t phase);

// XORs the data into the accumulator as little-endian 32-bit words; a tail of 1 to 3 bytes is
// zero-extended.
void XorChecksum32(uint32_t& accumulator, const void* data, uint32_t length);

// A 64-bit digest of a page image that tells one page's bytes from another's (a multiplicative
// hash of the 8-byte words and the tail, with the length); never 0.
uint64_t PageDigest(const void* data, uint64_t length);
