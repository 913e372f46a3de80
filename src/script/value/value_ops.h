// Helpers shared by the operators and conversions of the script value: reading a value's text
// and numbers, truncation of doubles, date arithmetic and making results of a kind.
//
// Contract:
//  - Texts are read where they lie; a text value without data reads as the empty text (or as
//    "no text" where a caller must tell the two apart: the *Data accessors return null then).
//  - Text numbers follow the C library's atoi / atoll / atof in the "C" locale (crt.h): leading
//    white space, a sign, digits up to the first other character; 0 without digits.
//  - Wrapping arithmetic is done in unsigned 64-bit types; a double is truncated to an integer
//    with the processor's "indefinite" result (INT64_MIN) for NaN and values out of range.
//  - N(day) is the FILETIME of noon of a day number: day * 864000000000 + 432000000000.
#pragma once

#include "script/value/value.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace value {

constexpr double TICKS_PER_DAY_DOUBLE = 8.64e11;

inline int64_t Truncate(double d) {
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(d);
}
inline int64_t WrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Integer quotient and remainder that never trap: a zero divisor, and INT64_MIN / -1, give 0.
inline int64_t SafeDiv(int64_t a, int64_t b) {
    if (b == 0 || (b == -1 && a == INT64_MIN)) return 0;
    return a / b;
}
inline int64_t SafeRem(int64_t a, int64_t b) {
    if (b == 0 || b == -1) return 0;
    return a % b;
}
inline int64_t NoonTicks(uint32_t day) {
    return static_cast<int64_t>(static_cast<uint64_t>(day) * 864000000000ull + 432000000000ull);
}
inline const char* TextData(const TVariable& v) {
    return v.value.text;
}
inline const char16_t* WideData(const TVariable& v) {
    return v.value.wideText;
}
inline const char* TextOrEmpty(const TVariable& v) {
    return v.value.text ? v.value.text : "";
}
inline const char16_t* WideOrEmpty(const TVariable& v) {
    return v.value.wideText ? v.value.wideText : u"";
}
inline int64_t WideUnits(const TVariable& v) {
    return v.length / 2;
}

// The readings of a text as a number (NUL-terminated; null reads as 0).
int64_t TextInt32(const char* text);
int64_t TextInt32(const char16_t* text);
int64_t TextInt64(const char* text);
int64_t TextInt64(const char16_t* text);
double TextDouble(const char* text);
double TextDouble(const char16_t* text);

// UTF-8 text widened to UTF-16 (up to its NUL or `bytes`), and the reverse; ill-formed input
// keeps what was converted before the fault.
std::u16string Widen(const char* text, int64_t bytes);
std::string Narrow(const char16_t* text, int64_t units);

// Results of a kind.
TVariable MakeInteger(int64_t n);
TVariable MakeDecimal(double x);
TVariable MakeBoolean(bool b);
TVariable MakeDate(uint32_t day);
TVariable MakeUtcTime(int64_t ticks);
TVariable MakePointer(uint64_t address);
TVariable MakeText(uint32_t kind, const void* data, int64_t bytes);

// Changes v to a scalar kind in place (a structure's elements destroyed, the heap buffer kept).
void BecomeKind(TVariable* v, uint32_t kind);
void SetInteger(TVariable* v, int64_t n);
void SetDecimal(TVariable* v, double x);

// The double text of the value conversions: "%.*f" with the given precision (or "%f" above
// 2^59 when bigThreshold), cut after `zeroRun` consecutive zero decimals, trailing zeros and a
// trailing point removed.  zeroRun 0: no cut; below 0: the text as printed.
std::string DoubleText(double x, int precision, bool bigThreshold, int zeroRun);

} // namespace value
