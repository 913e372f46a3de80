// Where the value conversions leave the texts they return: in the value's own heap buffer, which
// the value keeps until it changes, is converted again or is destroyed.
//
// Contract:
//  - PlaceHead writes a text (and a terminator of `unit` bytes) at the start of the heap
//    buffer, which is replaced by one of max(minimum, need) bytes when missing or smaller; used
//    for kinds whose content does not live in the heap buffer (numbers, dates, an error code).
//  - PlaceTail writes a text behind the value's own data and its terminator (at an offset
//    aligned to `unit`); the data moves into a new heap buffer first when it is inline or when
//    the buffer is too small.  The value's kind, length and content do not change.
//  - Both return a constant empty text when memory runs out.
#pragma once

#include "script/value/value.h"

#include <string>

namespace value {

const unsigned char* PlaceHead(TVariable* v, const void* data, int64_t bytes, int64_t unit, int64_t minimum);
const unsigned char* PlaceTail(TVariable* v, const void* data, int64_t bytes, int64_t unit);

inline const char* HeadText(TVariable* v, const std::string& text, int64_t minimum) {
    return reinterpret_cast<const char*>(PlaceHead(v, text.data(), static_cast<int64_t>(text.size()), 1, minimum));
}
inline const char* TailText(TVariable* v, const std::string& text) {
    return reinterpret_cast<const char*>(PlaceTail(v, text.data(), static_cast<int64_t>(text.size()), 1));
}
inline const char16_t* HeadWide(TVariable* v, const std::u16string& text, int64_t minimum) {
    return reinterpret_cast<const char16_t*>(PlaceHead(v, text.data(), static_cast<int64_t>(text.size()) * 2, 2, minimum));
}
inline const char16_t* TailWide(TVariable* v, const std::u16string& text) {
    return reinterpret_cast<const char16_t*>(PlaceTail(v, text.data(), static_cast<int64_t>(text.size()) * 2, 2));
}

} // namespace value
