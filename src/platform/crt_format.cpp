// printf-style formatting of the C-runtime layer into bounded 8-bit and UTF-16 buffers, with
// the Windows runtime's argument sizes and glibc's C-locale floating-point output.  Doubles are
// printed with std::to_chars, whose fixed and scientific forms at a given precision are the
// exact decimal expansion rounded half to even, like glibc's, and never depend on the locale.
#include "platform/crt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Writes into the caller's buffer, keeping one unit for the NUL; remembers a truncation.
template <class Char> class Output {
public:
    Output(Char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void Put(Char c) {
        if (length_ + 1 < capacity_) {
            buffer_[length_++] = c;
        } else {
            truncated_ = true;
        }
    }
    void Repeat(Char c, size_t count) {
        const size_t room = capacity_ > length_ + 1 ? capacity_ - length_ - 1 : 0;
        if (count > room) truncated_ = true;
        for (size_t i = std::min(count, room); i > 0; --i) buffer_[length_++] = c;
    }
    template <class From> void PutAll(const From* units, size_t count) {
        for (size_t i = 0; i < count; ++i) Put(static_cast<Char>(units[i]));
    }
    int Finish() {
        if (capacity_ == 0) return -1;
        buffer_[length_] = 0;
        return truncated_ ? -1 : static_cast<int>(length_);
    }

private:
    Char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool truncated_ = false;
};

enum class Size { Default, Char8, Short, Int32, Int64, Pointer };

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    size_t width = 0;
    int precision = -1; // -1: none given
    Size size = Size::Default;
    bool narrowPrefix = false; // h: an 8-bit character or string
    bool widePrefix = false;   // l: a UTF-16 character or string
    char conversion = 0;
};

// Writes [prefix][zeros][body] padded with spaces to the field width, on the left unless '-'.
template <class Char, class Body>
void PutField(Output<Char>& out, const Spec& spec, const char* prefix, size_t zeros, size_t bodyLength,
              Body body) {
    const size_t prefixLength = std::strlen(prefix);
    const size_t length = prefixLength + zeros + bodyLength;
    const size_t padding = spec.width > length ? spec.width - length : 0;
    if (!spec.left) out.Repeat(' ', padding);
    out.PutAll(prefix, prefixLength);
    out.Repeat('0', zeros);
    body();
    if (spec.left) out.Repeat(' ', padding);
}

// The zeros that the '0' flag adds to fill the field, when it applies.
size_t ZeroFill(const Spec& spec, size_t length) {
    return spec.zero && !spec.left && spec.width > length ? spec.width - length : 0;
}

template <class Char>
void PutInteger(Output<Char>& out, const Spec& spec, uint64_t magnitude, bool negative, bool isSigned) {
    const char conversion = spec.conversion;
    const int base = conversion == 'o'                                             ? 8
                     : conversion == 'x' || conversion == 'X' || conversion == 'p' ? 16
                                                                                   : 10;
    const char* digitSet = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    char digits[24];
    size_t count = 0;
    for (uint64_t v = magnitude; v != 0; v /= base) digits[count++] = digitSet[v % base];
    if (magnitude == 0 && spec.precision != 0) digits[count++] = '0';
    std::reverse(digits, digits + count);

    const char* prefix = negative ? "-" : isSigned && spec.plus ? "+" : isSigned && spec.space ? " " : "";
    if (spec.alt && magnitude != 0 && conversion == 'x') prefix = "0x";
    if (spec.alt && magnitude != 0 && conversion == 'X') prefix = "0X";
    size_t zeros = spec.precision >= 0 ? std::max<size_t>(spec.precision, count) - count
                                       : ZeroFill(spec, std::strlen(prefix) + count);
    if (spec.alt && conversion == 'o' && zeros == 0 && (count == 0 || digits[0] != '0')) zeros = 1;
    PutField(out, spec, prefix, zeros, count, [&] { out.PutAll(digits, count); });
}

// The decimal text of a finite, non-negative double: the characters in text, with `zeros` more
// '0' characters to insert at zerosAt (precisions beyond what a double can have in digits).
struct FloatText {
    // Exact fixed expansions have at most 309 integer and 1074 fraction digits; exact scientific
    // ones at most 767 significant digits.  Larger precisions only add zeros.
    static constexpr int kMaxFixedPrecision = 1100;
    static constexpr int kMaxScientificPrecision = 800;
    char text[1600];
    size_t length = 0;
    size_t zerosAt = 0;
    size_t zeros = 0;

    void Fixed(double v, int precision, bool alt) {
        const int exact = std::min(precision, kMaxFixedPrecision);
        length = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, exact).ptr - text;
        zerosAt = length;
        zeros = precision - exact;
        if (precision == 0 && alt) text[length++] = '.';
    }
    void Scientific(double v, int precision, bool alt) {
        const int exact = std::min(precision, kMaxScientificPrecision);
        length = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, exact).ptr - text;
        zerosAt = MantissaEnd();
        zeros = precision - exact;
        if (precision == 0 && alt) Insert(zerosAt++, '.');
    }
    // %g: scientific when the exponent X of the value rounded to P digits is below -4 or at
    // least P, else fixed with P - 1 - X decimals; trailing zeros go unless '#'.
    void General(double v, int precision, bool alt) {
        const int p = precision == 0 ? 1 : precision;
        Scientific(v, p - 1, false);
        const int exponent = Exponent();
        if (exponent >= -4 && exponent < p) {
            Fixed(v, p - 1 - exponent, false);
        } else if (alt && exponent == p && ExactExponent(v) == p - 1) {
            // glibc picks the fixed form from the unrounded exponent; when rounding then carries
            // into a new digit it switches to the exponent form keeping the fixed form's zero
            // decimals: "%#g" of 999999.5 is "1.e+06".
            Scientific(v, 0, true);
            return;
        }
        const size_t end = MantissaEnd();
        const bool hasPoint = std::memchr(text, '.', end) != nullptr;
        if (alt && !hasPoint) Insert(end, '.');
        if (alt || !hasPoint) return;
        zeros = 0;
        size_t keep = end;
        while (text[keep - 1] == '0') --keep;
        if (text[keep - 1] == '.') --keep;
        std::memmove(text + keep, text + end, length - end);
        length -= end - keep;
        zerosAt = keep;
    }
    // The exponent of v before any rounding.
    static int ExactExponent(double v) {
        FloatText exact;
        exact.Scientific(v, kMaxScientificPrecision, false);
        return exact.Exponent();
    }
    // The exponent behind the 'e' of a scientific text ("e+05", "e-300").
    int Exponent() const {
        const size_t sign = MantissaEnd() + 1;
        int value = 0;
        std::from_chars(text + sign + 1, text + length, value);
        return text[sign] == '-' ? -value : value;
    }
    size_t MantissaEnd() const {
        const void* e = std::memchr(text, 'e', length);
        return e != nullptr ? static_cast<const char*>(e) - text : length;
    }
    void Insert(size_t at, char c) {
        std::memmove(text + at + 1, text + at, length - at);
        text[at] = c;
        ++length;
    }
};

// %a and %A: "[-]0xh.hhhhp+d", the leading digit 1 for normal numbers and 0 for subnormals and
// zero (exponent -1022 and 0), 13 fraction digits unless a precision is given; a shorter
// precision rounds the dropped bits to nearest, ties to even, and a carry may make the leading
// digit 2.
template <class Char> void PutHexDouble(Output<Char>& out, const Spec& spec, double magnitude, const char* sign) {
    const bool upper = spec.conversion == 'A';
    uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    uint64_t lead = biased == 0 ? 0 : 1;
    const int exponent = biased == 0 ? (fraction == 0 ? 0 : -1022) : biased - 1023;
    const int precision = spec.precision < 0 ? 13 : spec.precision;
    if (precision < 13) {
        const int dropped = 4 * (13 - precision);
        const uint64_t half = uint64_t(1) << (dropped - 1);
        const uint64_t rest = fraction & ((half << 1) - 1);
        fraction >>= dropped;
        const uint64_t lastKept = precision == 0 ? lead : fraction;
        if (rest > half || (rest == half && (lastKept & 1))) ++fraction;
        if (fraction >> (4 * precision)) fraction = 0, ++lead; // the carry reaches the leading digit
    }
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char body[40];
    size_t length = 0;
    body[length++] = digitSet[lead];
    const int shown = std::min(precision, 13);
    if (precision > 0 || spec.alt) body[length++] = '.';
    for (int i = shown - 1; i >= 0; --i) body[length++] = digitSet[(fraction >> (4 * i)) & 0xF];
    const size_t trailingZeros = static_cast<size_t>(precision - shown);
    char tail[8] = {upper ? 'P' : 'p', exponent < 0 ? '-' : '+'};
    const size_t tailLength = std::to_chars(tail + 2, tail + sizeof tail, exponent < 0 ? -exponent : exponent).ptr - tail;
    char prefix[4] = {};
    size_t prefixLength = std::strlen(sign);
    std::memcpy(prefix, sign, prefixLength);
    prefix[prefixLength++] = '0';
    prefix[prefixLength] = upper ? 'X' : 'x';
    const size_t bodyLength = length + trailingZeros + tailLength;
    PutField(out, spec, prefix, ZeroFill(spec, std::strlen(prefix) + bodyLength), bodyLength, [&] {
        out.PutAll(body, length);
        out.Repeat('0', trailingZeros);
        out.PutAll(tail, tailLength);
    });
}

template <class Char> void PutDouble(Output<Char>& out, const Spec& spec, double value) {
    const bool upper = spec.conversion == 'F' || spec.conversion == 'E' || spec.conversion == 'G' || spec.conversion == 'A';
    const char* prefix = std::signbit(value) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    const double magnitude = std::fabs(value);
    if (!std::isfinite(magnitude)) {
        const char* word = std::isnan(magnitude) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        PutField(out, spec, prefix, 0, 3, [&] { out.PutAll(word, 3); });
        return;
    }
    if (spec.conversion == 'a' || spec.conversion == 'A') return PutHexDouble(out, spec, magnitude, prefix);
    FloatText f;
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    switch (spec.conversion) {
        case 'f':
        case 'F':
            f.Fixed(magnitude, precision, spec.alt);
            break;
        case 'e':
        case 'E':
            f.Scientific(magnitude, precision, spec.alt);
            break;
        default:
            f.General(magnitude, precision, spec.alt);
            break;
    }
    if (upper) std::replace(f.text, f.text + f.length, 'e', 'E');
    const size_t bodyLength = f.length + f.zeros;
    PutField(out, spec, prefix, ZeroFill(spec, std::strlen(prefix) + bodyLength), bodyLength, [&] {
        out.PutAll(f.text, f.zerosAt);
        out.Repeat('0', f.zeros);
        out.PutAll(f.text + f.zerosAt, f.length - f.zerosAt);
    });
}

// The length of the valid UTF-8 sequence at p and its code point, or 0 when p begins none
// (a stray byte, a malformed or overlong form, a value above U+10FFFF).
size_t Utf8Length(const unsigned char* p, uint32_t* codePoint) {
    const uint32_t b0 = p[0];
    const size_t count = b0 < 0x80             ? 1
                         : (b0 & 0xE0) == 0xC0 ? 2
                         : (b0 & 0xF0) == 0xE0 ? 3
                         : (b0 & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (count == 0) return 0;
    uint32_t value = count == 1 ? b0 : b0 & (0x7F >> count);
    for (size_t i = 1; i < count; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (p[i] & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMinimum[count] || value > 0x10FFFF) return 0;
    *codePoint = value;
    return count;
}

size_t EncodeUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) return out[0] = static_cast<char>(cp), 1;
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6), out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12), out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18), out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F)), out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Reads one character of an 8-bit (UTF-8) or UTF-16 text at p, advances p past it and writes
// it in the output's encoding into units; returns the unit count.  A byte that does not begin
// a valid UTF-8 sequence is one character whose unit is the byte's value; an unpaired
// surrogate is one character in its three-byte form.
size_t NextChar(const char*& p, char* units) {
    uint32_t cp;
    size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p), &cp);
    if (n == 0) n = 1;
    std::memcpy(units, p, n);
    p += n;
    return n;
}

size_t NextChar(const char*& p, char16_t* units) {
    uint32_t cp;
    const size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p), &cp);
    if (n == 0) {
        units[0] = static_cast<unsigned char>(*p++);
        return 1;
    }
    p += n;
    if (cp < 0x10000) return units[0] = static_cast<char16_t>(cp), 1;
    units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    return 2;
}

bool IsSurrogatePair(const char16_t* p) {
    return p[0] >= 0xD800 && p[0] <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
}

size_t NextChar(const char16_t*& p, char16_t* units) {
    const size_t n = IsSurrogatePair(p) ? 2 : 1;
    std::copy(p, p + n, units);
    p += n;
    return n;
}

size_t NextChar(const char16_t*& p, char* units) {
    uint32_t cp = *p;
    if (IsSurrogatePair(p)) cp = 0x10000 + ((p[0] & 0x3FFu) << 10) + (p[1] & 0x3FFu), ++p;
    ++p;
    return EncodeUtf8(cp, units);
}

// A string argument in the output's encoding, cut at the precision without splitting a
// character.
template <class Char, class Arg> void PutString(Output<Char>& out, const Spec& spec, const Arg* s) {
    static const Arg kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (s == nullptr) s = kNull;
    const size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
    Char units[4];
    size_t length = 0;
    const Arg* end = s;
    for (const Arg* p = s; *p != 0;) {
        const size_t n = NextChar(p, units);
        if (n > limit - length) break;
        length += n;
        end = p;
    }
    PutField(out, spec, "", 0, length, [&] {
        for (const Arg* p = s; p != end;) out.PutAll(units, NextChar(p, units));
    });
}

template <class Char, class Arg> void PutCharacter(Output<Char>& out, const Spec& spec, Arg c) {
    const Arg text[3] = {c, 0, 0};
    const Arg* p = text;
    Char units[4];
    // A lone byte or unit is one character even when it is NUL or begins no valid sequence.
    const size_t n = c == 0 ? (units[0] = 0, 1) : NextChar(p, units);
    PutField(out, spec, "", 0, n, [&] { out.PutAll(units, n); });
}

template <class Char> size_t ReadCount(const Char*& p) {
    size_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) n = std::min<size_t>(n * 10 + (*p - '0'), 1u << 30);
    return n;
}

template <class Char> bool Matches(const Char* p, const char* text) {
    for (; *text != 0; ++p, ++text) {
        if (*p != *text) return false;
    }
    return true;
}

template <class Char> int Format(Char* buffer, size_t capacity, const Char* format, va_list* args) {
    constexpr bool kWide = std::is_same_v<Char, char16_t>;
    Output<Char> out(buffer, capacity);
    for (const Char* p = format; p != nullptr && *p != 0;) {
        if (*p != '%') {
            out.Put(*p++);
            continue;
        }
        const Char* start = p++;
        Spec spec;
        for (;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alt = true;
            else if (*p == '0')
                spec.zero = true;
            else
                break;
        }
        if (*p == '*') {
            const int width = va_arg(*args, int);
            if (width < 0) spec.left = true;
            spec.width = std::min<size_t>(width < 0 ? 0u - static_cast<unsigned>(width) : width, 1u << 30);
            ++p;
        } else {
            spec.width = ReadCount(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                const int precision = va_arg(*args, int);
                spec.precision = std::min(precision < 0 ? -1 : precision, 1 << 30);
                ++p;
            } else {
                spec.precision = static_cast<int>(ReadCount(p));
            }
        }
        if (Matches(p, "hh")) {
            spec.size = Size::Char8, spec.narrowPrefix = true, p += 2;
        } else if (Matches(p, "h")) {
            spec.size = Size::Short, spec.narrowPrefix = true, p += 1;
        } else if (Matches(p, "ll")) {
            spec.size = Size::Int64, p += 2;
        } else if (Matches(p, "l")) {
            spec.size = Size::Int32, spec.widePrefix = true, p += 1;
        } else if (Matches(p, "I64")) {
            spec.size = Size::Int64, p += 3;
        } else if (Matches(p, "I32")) {
            spec.size = Size::Int32, p += 3;
        } else if (Matches(p, "I") || Matches(p, "z")) {
            spec.size = Size::Pointer, p += 1;
        }
        const Char conversion = *p;
        if (conversion == 0) {
            out.PutAll(start, p - start);
            break;
        }
        ++p;
        spec.conversion = static_cast<char>(conversion);
        const bool wideArgument =
            spec.widePrefix || (!spec.narrowPrefix && ((conversion == 's' || conversion == 'c') == kWide));
        switch (conversion) {
            case '%':
                out.Put('%');
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const bool wide64 = spec.size == Size::Int64 || spec.size == Size::Pointer;
                const uint64_t raw = wide64 ? va_arg(*args, unsigned long long) : va_arg(*args, unsigned int);
                const bool isSigned = conversion == 'd' || conversion == 'i';
                uint64_t bits = raw;
                int64_t value = static_cast<int64_t>(raw);
                switch (spec.size) {
                    case Size::Char8:
                        bits = static_cast<uint8_t>(raw), value = static_cast<int8_t>(raw);
                        break;
                    case Size::Short:
                        bits = static_cast<uint16_t>(raw), value = static_cast<int16_t>(raw);
                        break;
                    case Size::Default:
                    case Size::Int32:
                        bits = static_cast<uint32_t>(raw), value = static_cast<int32_t>(raw);
                        break;
                    default:
                        break;
                }
                if (isSigned) {
                    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
                    PutInteger(out, spec, magnitude, value < 0, true);
                } else {
                    PutInteger(out, spec, bits, false, false);
                }
                break;
            }
            case 'p': {
                Spec pointer = spec;
                pointer.precision = 16, pointer.alt = false;
                PutInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false, false);
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                PutDouble(out, spec, va_arg(*args, double));
                break;
            case 'c':
            case 'C': {
                const int c = va_arg(*args, int);
                if (wideArgument) {
                    PutCharacter(out, spec, static_cast<char16_t>(c));
                } else {
                    PutCharacter(out, spec, static_cast<char>(c));
                }
                break;
            }
            case 's':
            case 'S':
                if (wideArgument) {
                    PutString(out, spec, va_arg(*args, const char16_t*));
                } else {
                    PutString(out, spec, va_arg(*args, const char*));
                }
                break;
            default: // unknown conversions and %n are copied, never acted on
                out.PutAll(start, p - start);
                break;
        }
    }
    return out.Finish();
}

} // namespace

namespace crt {

int vsnprintf(char* buffer, size_t capacity, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int result = Format(buffer, capacity, format, &copy);
    va_end(copy);
    return result;
}

int snprintf(char* buffer, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Format(buffer, capacity, format, &args);
    va_end(args);
    return result;
}

int vswprintf(char16_t* buffer, size_t capacity, const char16_t* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int result = Format(buffer, capacity, format, &copy);
    va_end(copy);
    return result;
}

int swprintf(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Format(buffer, capacity, format, &args);
    va_end(args);
    return result;
}

} // namespace crt
