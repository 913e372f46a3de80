// Integer and double parsing of the C-runtime layer.  Integers are read by hand with the Windows
// runtime's saturation; doubles go through std::from_chars, which is correctly rounded and never
// consults the locale, with the white space, sign, prefix and range handling of strtod around it.
#include "platform/crt.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

bool IsSpace(char c) {
    return crt::isspace(static_cast<unsigned char>(c));
}
bool IsSpace(char16_t c) {
    return crt::iswspace(c);
}

// The value of an ASCII digit or letter as a digit, or 99.
template <class Char> int DigitValue(Char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

template <class Char> struct ParsedInteger {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false; // the magnitude does not fit in 64 bits
    const Char* end;       // first unparsed character; the start when nothing was converted
};

template <class Char> ParsedInteger<Char> ParseInteger(const Char* s, int base) {
    ParsedInteger<Char> r;
    r.end = s;
    if (s == nullptr || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return r;
    }
    const Char* p = s;
    while (IsSpace(*p)) ++p;
    if (*p == '-' || *p == '+') r.negative = *p++ == '-';
    const bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16;
    if (base == 0) base = hexPrefix ? 16 : p[0] == '0' ? 8 : 10;
    if (base == 16 && hexPrefix) p += 2;
    const Char* digits = p;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        if (r.magnitude > (UINT64_MAX - d) / base) r.overflow = true;
        if (!r.overflow) r.magnitude = r.magnitude * base + d;
    }
    if (p != digits) r.end = p;
    return r;
}

// Clamps a parsed integer to [-(limit + 1), limit] with limit = 2^bits - 1 (bits < 64).
template <class Char> int64_t Saturate(const ParsedInteger<Char>& r, int bits, bool* clamped) {
    const uint64_t limit = (uint64_t{1} << bits) - 1;
    *clamped = r.overflow || r.magnitude > limit + (r.negative ? 1 : 0);
    if (*clamped) return r.negative ? -static_cast<int64_t>(limit) - 1 : static_cast<int64_t>(limit);
    return r.negative ? static_cast<int64_t>(0 - r.magnitude) : static_cast<int64_t>(r.magnitude);
}

template <class Char> int64_t StrToSigned(const Char* s, const Char** end, int base) {
    const ParsedInteger<Char> r = ParseInteger(s, base);
    if (end != nullptr) *end = r.end;
    bool clamped;
    const int64_t value = Saturate(r, 63, &clamped);
    if (clamped) errno = ERANGE;
    return value;
}

template <class Char> uint64_t StrToUnsigned(const Char* s, const Char** end, int base) {
    const ParsedInteger<Char> r = ParseInteger(s, base);
    if (end != nullptr) *end = r.end;
    if (r.overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    return r.negative ? 0 - r.magnitude : r.magnitude;
}

template <class Char> int64_t AtoiBits(const Char* s, int bits) {
    bool clamped;
    return Saturate(ParseInteger(s, 10), bits, &clamped);
}

// Reads an exponent after 'e' or 'p' at p (sign, digits), saturating far beyond any double.
int64_t ReadExponent(const char* p) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t e = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (e < 1000000000) e = e * 10 + (*p - '0');
    }
    return negative ? -e : e;
}

// For a number that from_chars found out of range: true when its magnitude is beyond the
// largest double, false when it is below the smallest.  Only the order of magnitude matters, so
// the position of the first significant digit and the exponent decide.
bool IsOverflow(const char* p, const char* end, bool hex) {
    const int digitBits = hex ? 4 : 1; // the exponent is binary for hexadecimal floats
    const int base = hex ? 16 : 10;
    int64_t position = 0;
    bool seenPoint = false;
    bool significant = false;
    for (; p < end; ++p) {
        if (*p == '.') {
            seenPoint = true;
            continue;
        }
        if (DigitValue(*p) >= base) break;
        if (!significant && *p != '0') significant = true;
        if (significant && !seenPoint && position < 1000000000) ++position;
        if (!significant && seenPoint && position > -1000000000) --position;
    }
    int64_t exponent = 0;
    if (p < end && (*p == (hex ? 'p' : 'e') || *p == (hex ? 'P' : 'E'))) exponent = ReadExponent(p + 1);
    return position * digitBits + exponent > 0;
}

// strtod on a NUL-terminated 8-bit text; *used is the count of characters consumed (0 when
// nothing was converted).
double ParseDouble(const char* s, size_t* used) {
    *used = 0;
    if (s == nullptr) return 0;
    const char* p = s;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p == '-' || *p == '+') return 0; // from_chars would take a second sign
    const char* end = p + std::strlen(p);
    double value = 0;
    std::from_chars_result r{p, std::errc::invalid_argument};
    bool hex = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        hex = true;
        // from_chars would also take a sign, "inf" or "nan" here; only digits or a point may follow.
        if (DigitValue(p[2]) < 16 || p[2] == '.')
            r = std::from_chars(p + 2, end, value, std::chars_format::hex);
        if (r.ec == std::errc::invalid_argument || (DigitValue(p[2]) >= 16 && p[2] != '.')) {
            // "0x" without hexadecimal digits: only the 0 is a number, as in strtod.
            value = 0;
            r.ec = std::errc();
            r.ptr = p + 1;
        }
    } else {
        r = std::from_chars(p, end, value, std::chars_format::general);
        if (r.ec == std::errc::invalid_argument) return 0;
    }
    if (r.ec == std::errc::result_out_of_range) {
        errno = ERANGE;
        value = IsOverflow(hex ? p + 2 : p, r.ptr, hex) ? HUGE_VAL : 0.0;
    }
    *used = static_cast<size_t>(r.ptr - s);
    return negative ? -value : value;
}

} // namespace

namespace crt {

int32_t atoi(const char* s) {
    return static_cast<int32_t>(AtoiBits(s, 31));
}
int64_t atoll(const char* s) {
    return AtoiBits(s, 63);
}
int64_t _atoi64(const char* s) {
    return AtoiBits(s, 63);
}
int32_t _wtoi(const char16_t* s) {
    return static_cast<int32_t>(AtoiBits(s, 31));
}
int64_t _wtoi64(const char16_t* s) {
    return AtoiBits(s, 63);
}

int64_t strtoll(const char* s, const char** end, int base) {
    return StrToSigned(s, end, base);
}
uint64_t strtoull(const char* s, const char** end, int base) {
    return StrToUnsigned(s, end, base);
}
int64_t wcstoll(const char16_t* s, const char16_t** end, int base) {
    return StrToSigned(s, end, base);
}
uint64_t wcstoull(const char16_t* s, const char16_t** end, int base) {
    return StrToUnsigned(s, end, base);
}

double strtod(const char* s, const char** end) {
    size_t used;
    const double value = ParseDouble(s, &used);
    if (end != nullptr) *end = s + used;
    return value;
}

double wcstod(const char16_t* s, const char16_t** end) {
    if (end != nullptr) *end = s;
    if (s == nullptr) return 0;
    // Every character of a number is ASCII: copy the white space-free prefix of ASCII text
    // into an 8-bit buffer and parse that.
    const char16_t* p = s;
    while (iswspace(*p)) ++p;
    size_t length = 0;
    while (p[length] != 0 && p[length] < 0x80 && !isspace(p[length])) ++length;
    char small[128];
    std::unique_ptr<char[]> large;
    char* text = small;
    if (length >= sizeof small) {
        large.reset(new (std::nothrow) char[length + 1]);
        if (!large) return 0;
        text = large.get();
    }
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(p[i]);
    text[length] = 0;
    size_t used;
    const double value = ParseDouble(text, &used);
    if (end != nullptr && used > 0) *end = p + used;
    return value;
}

double atof(const char* s) {
    return strtod(s, nullptr);
}
double _wtof(const char16_t* s) {
    return wcstod(s, nullptr);
}

} // namespace crt
