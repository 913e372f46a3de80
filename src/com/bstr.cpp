// BSTR allocation.  Layout of one allocation: 4 unused bytes (so that the text is 8-byte
// aligned), the 32-bit byte length, the text, and a NUL unit (two zero bytes, plus one more
// byte so that a string of odd byte length still ends in a whole NUL unit).
#include "com/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxBytes = 0x7FFFFFF0u;
constexpr size_t kHeader = 8;

uint32_t& ByteLength(BSTR text) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - 4);
}

// A fresh string of `bytes` bytes (copied from `source` when given, else left as zeros).
BSTR Allocate(const void* source, uint32_t bytes) {
    if (bytes > kMaxBytes)
        return nullptr;
    char* block = static_cast<char*>(std::malloc(kHeader + bytes + 3));
    if (!block)
        return nullptr;
    BSTR text = reinterpret_cast<BSTR>(block + kHeader);
    ByteLength(text) = bytes;
    if (source)
        std::memcpy(block + kHeader, source, bytes);
    else
        std::memset(block + kHeader, 0, bytes);
    std::memset(block + kHeader + bytes, 0, 3);
    return text;
}

uint32_t UnitLength(LPCOLESTR text) {
    uint32_t n = 0;
    while (text[n])
        ++n;
    return n;
}

} // namespace

BSTR SysAllocString(LPCOLESTR text) {
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, UnitLength(text));
}

BSTR SysAllocStringLen(LPCOLESTR text, uint32_t length) {
    if (length > kMaxBytes / 2)
        return nullptr;
    return Allocate(text, length * 2);
}

BSTR SysAllocStringByteLen(const char* bytes, uint32_t length) {
    return Allocate(bytes, length);
}

int32_t SysReAllocStringLen(BSTR* target, LPCOLESTR text, uint32_t length) {
    if (!target)
        return 0;
    // The source may lie inside the old string: copy before freeing.
    BSTR fresh = SysAllocStringLen(text, length);
    if (!fresh)
        return 0;
    SysFreeString(*target);
    *target = fresh;
    return 1;
}

int32_t SysReAllocString(BSTR* target, LPCOLESTR text) {
    return SysReAllocStringLen(target, text, text ? UnitLength(text) : 0);
}

void SysFreeString(BSTR text) {
    if (text)
        std::free(reinterpret_cast<char*>(text) - kHeader);
}

uint32_t SysStringLen(BSTR text) {
    return text ? ByteLength(text) / 2 : 0;
}

uint32_t SysStringByteLen(BSTR text) {
    return text ? ByteLength(text) : 0;
}
