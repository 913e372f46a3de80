// Field sizes and the walk over a stored object or SUB_TABLE row, shared by the table export
// and import.  An object (or row) holds its fixed fields at the offsets of their field records
// from its start and its variable fields one after another, each no earlier than its record's
// offset: ASTR and USTR up to and including their zero terminator, SBSTR after a u16 total
// length, BSTR, SUB_TABLE, PATTERN2D and PATTERN3D after a u32 total length (each total
// counting its own prefix).  No function here reads at or beyond the end it is given: a length
// prefix is clamped to the bytes that are there.
#pragma once

#include "quarnix.h"
#include "quarnixrecord.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tablelayout {

inline bool IsFixed(uint32_t type) { return (type & 1) != 0; }

// Bytes of a fixed value (ARRAY: the record's length); 0 for a variable or unknown type.
inline uint32_t FixedSize(uint32_t type, uint32_t length) {
    const int64_t size = CQuarnixRecord::FixedValueSize(type, length);
    return size < 0 ? 0 : static_cast<uint32_t>(size);
}

template <class T> T Load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The bytes of the variable value at p (before end): *body and *bodySize get the contents
// after the prefix (the text without its terminator); returns the position after the value,
// never beyond end.
inline const uint8_t* VariableValue(uint32_t type, const uint8_t* p, const uint8_t* end, const uint8_t** body,
                                    size_t* bodySize) {
    const size_t available = end > p ? static_cast<size_t>(end - p) : 0;
    *body = p;
    *bodySize = 0;
    if (type == CQuarnix::ASTR) {
        const void* zero = std::memchr(p, 0, available);
        *bodySize = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : available;
        return zero ? p + *bodySize + 1 : p + available;
    }
    if (type == CQuarnix::USTR) {
        size_t n = 0;
        while (n + 2 <= available && (p[n] | p[n + 1]) != 0)
            n += 2;
        *bodySize = n;
        return n + 2 <= available ? p + n + 2 : p + available;
    }
    const size_t prefix = type == CQuarnix::SBSTR ? 2 : 4;
    if (available < prefix)
        return p + available;
    size_t total = prefix == 2 ? Load<uint16_t>(p) : Load<uint32_t>(p);
    if (total < prefix)
        total = prefix;
    if (total > available)
        total = available;
    *body = p + prefix;
    *bodySize = total - prefix;
    return p + total;
}

} // namespace tablelayout
