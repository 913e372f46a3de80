// A little-endian byte builder for compiled-script files (".cwd"): the files the compiler's
// writer tests expect and the ones the editor's viewer tests feed in.  Every call appends and
// returns the builder, so that a record reads as one chain; a test's builder derives from it
// (Self, the deriving builder) and adds its own records to the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <class Self> struct CwdBytes {
    std::vector<uint8_t> bytes;

    Self& Raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return Chain();
    }
    Self& U8(uint8_t v) {
        bytes.push_back(v);
        return Chain();
    }
    Self& U16(uint16_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)); }
    Self& U32(uint32_t v) { return U16(uint16_t(v)).U16(uint16_t(v >> 16)); }
    Self& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
    Self& Zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return Chain();
    }
    // A UTF-16 string with its terminator.
    Self& Wide(const std::u16string& s) {
        for (char16_t c : s) U16(c);
        return U16(0);
    }

private:
    Self& Chain() { return static_cast<Self&>(*this); }
};
