// The cast of one stored value into another field type (see fieldcast.h).
#include "table/fieldcast.h"

#include "core/objbuf.h"
#include "platform/civil.h"
#include "platform/crt.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Field = CQuarnix::SchemaField;

// One tick is 100 ns: 86400 seconds times 10,000,000 ticks. A file time divided by this gives
// whole days since 1601-01-01, the same count a DATE holds, so the two types convert without an
// epoch shift.
constexpr uint64_t TICKS_PER_DAY = 864000000000ull;
// The u16 length of an SBSTR counts its own two bytes, which leaves 65533 bytes for the content.
constexpr uint32_t SBSTR_MAX_CONTENT = 0xFFFF - 2;

// The lowest bit of the type number carries the storage class: odd numbers are fixed-size types,
// even ones are variable-size.
bool IsFixedType(uint32_t type) {
    return (type & 1) != 0;
}

// These types store a length in front of their content; ASTR and USTR, the other variable types,
// end in a terminator instead.
bool IsPrefixed(uint32_t type) {
    return type == CQuarnix::SBSTR || type == CQuarnix::BSTR || type == CQuarnix::SUB_TABLE ||
           type == CQuarnix::PATTERN2D || type == CQuarnix::PATTERN3D;
}

bool IsGeometry(uint32_t type) {
    return type == CQuarnix::RECT || type == CQuarnix::CUBE;
}

// The integer types whose value the casting terms define (every fixed type but the floating
// ones, ARRAY, RECT and CUBE).
bool IsIntegerType(uint32_t type) {
    // This works by exclusion, so BOOL, the character types, DATE and FILETIME count as integers
    // too. Cast functions that treat one of those differently must test for it before they call
    // this.
    return IsFixedType(type) && type != CQuarnix::FLOAT32 && type != CQuarnix::FLOAT64 && type != CQuarnix::ARRAY &&
           !IsGeometry(type);
}

uint16_t Unit(const uint8_t* p) {
    return objbuf::ReadU16(p);
}

// The integer value of an integer-typed source, narrower values extended by their sign.
uint64_t IntegerValue(const SourceValue& s) {
    // The result is a 64-bit pattern that the caller may cut to any width. INT8 0xFF becomes
    // 0xFFFFFFFFFFFFFFFF, which is still -1 in two, four or eight bytes, while UINT8 0xFF stays
    // 255.
    const uint8_t* p = s.value;
    switch (s.type) {
        case CQuarnix::BOOL:
        case CQuarnix::UINT8:
            return p[0];
        case CQuarnix::CHAR8:
        case CQuarnix::INT8:
            return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(p[0])));
        case CQuarnix::CHAR16:
        case CQuarnix::UINT16:
            return Unit(p);
        case CQuarnix::INT16:
            return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(Unit(p))));
        case CQuarnix::INT32:
        case CQuarnix::DATE:
            return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(objbuf::ReadU32(p))));
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            return objbuf::ReadU32(p);
        default: {
            uint64_t value;
            // The remaining integer types, such as INT64 and FILETIME, occupy eight bytes. They
            // are copied rather than read through a pointer because the stored value need not be
            // aligned.
            std::memcpy(&value, p, 8);
            return value;
        }
    }
}

double FloatValue(const SourceValue& s) {
    // Any type other than FLOAT32 is read as eight bytes, so callers check for a floating type
    // first.
    if (s.type == CQuarnix::FLOAT32) {
        float value;
        std::memcpy(&value, s.value, 4);
        return value;
    }
    double value;
    std::memcpy(&value, s.value, 8);
    return value;
}

int64_t Trunc32(double v) {
    // A C++ cast of an out-of-range double is undefined, so such values, and NaN, which fails both
    // comparisons, give INT32_MIN. The lower limit is one below INT32_MIN because truncation goes
    // toward zero: -2147483648.5 still yields a valid -2147483648.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t Trunc64(double v) {
    // The lower test can include its limit, since -2^63 is exact as a double and no fraction
    // exists at that magnitude. NaN and values outside the range give INT64_MIN.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

uint64_t FloatToUint64(double v) {
    constexpr double TWO63 = 9223372036854775808.0;
    // NaN fails the comparison and goes to Trunc64 together with everything below 2^63. Negative
    // values therefore wrap: -1.0 becomes 0xFFFFFFFFFFFFFFFF.
    if (!(v >= TWO63)) return static_cast<uint64_t>(Trunc64(v));
    if (v >= 2 * TWO63) return 0x8000000000000000ull;
    // Values from 2^63 up to 2^64 do not fit the signed conversion, so 2^63 is subtracted first
    // and put back as the top bit. For 2^63 + 2048 the cast sees 2048 and the result is
    // 0x8000000000000800.
    return static_cast<uint64_t>(Trunc64(v - TWO63)) | 0x8000000000000000ull;
}

// Stores the low bytes of the value, which come first in memory on a little-endian host. Higher
// bytes are dropped without a range check: 300 stored in one byte becomes 44. The count must not
// exceed 8.
void PutLow(uint8_t* dst, uint64_t value, uint32_t bytes) {
    std::memcpy(dst, &value, bytes);
}

// The first bytes of a source's content (prefixed values, ARRAY, texts' characters): at most n.
void PutRaw(uint8_t* dst, const uint8_t* content, size_t size, uint32_t n) {
    // When the source is shorter than n, the rest of dst is left as it was: three source bytes for
    // an eight-byte target leave five untouched. The caller must have put dst into a defined state
    // beforehand. The size test keeps memcpy from being called for empty content.
    if (size) std::memcpy(dst, content, size < n ? size : n);
}

// Runs f over the 16-bit text of a source as an aligned, NUL-terminated char16_t string.
template <class F> auto WithWideText(const SourceValue& s, F f) {
    // An odd trailing byte is dropped by the division. The copy exists because the stored text may
    // be unaligned, and it lives only until f returns, so f must not return a pointer into it.
    const size_t units = s.contentSize / 2;
    char16_t local[256];
    std::vector<char16_t> heap;
    char16_t* text = local;
    // The local array takes up to 255 units plus the NUL; from 256 units on, the text moves to the
    // heap.
    if (units >= 256) {
        heap.resize(units + 1);
        text = heap.data();
    }
    std::memcpy(text, s.content, units * 2);
    text[units] = 0;
    return f(text);
}

int64_t DecimalText(const SourceValue& s, bool wide64) {
    // An 8-bit text is parsed in place, which relies on the terminator that follows the content in
    // the stored value. Wide texts go through the aligned copy.
    int64_t value = s.type == CQuarnix::ASTR
                        ? crt::strtoll(reinterpret_cast<const char*>(s.content), nullptr, 10)
                        : WithWideText(s, [](const char16_t* t) { return crt::wcstoll(t, nullptr, 10); });
    // Targets narrower than eight bytes are clamped to the 32-bit range here, and PutLow then cuts
    // them further. "3000000000" becomes 2147483647 for INT32, while "300" for INT8 is not clamped
    // and ends up as 44.
    if (!wide64) value = value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value;
    return value;
}

double FloatingText(const SourceValue& s) {
    // As in DecimalText, the 8-bit parser runs on the stored bytes and needs the terminator behind
    // them.
    if (s.type == CQuarnix::ASTR) return crt::atof(reinterpret_cast<const char*>(s.content));
    return WithWideText(s, [](const char16_t* t) { return crt::wcstod(t, nullptr); });
}

bool IsTrueText(const SourceValue& s) {
    const size_t step = s.type == CQuarnix::ASTR ? 1 : 2;
    const size_t length = s.contentSize / step;
    // Only "t" and "true" count, in any letter case. Other lengths are refused at once, so the
    // loop cannot run past TRUE_TEXT, and texts such as "1" or "yes" are false.
    if (length != 1 && length != 4) return false;
    static const char TRUE_TEXT[] = "true";
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = step == 1 ? s.content[i] : Unit(s.content + 2 * i);
        // Codes above 0x7F are rejected before tolower sees them, so a wide character cannot match
        // and the result does not depend on how tolower treats such codes.
        if (c > 0x7F || crt::tolower(static_cast<int>(c)) != TRUE_TEXT[i]) return false;
    }
    return true;
}

bool AnyNonzero(const uint8_t* p, size_t size) {
    // Empty content runs no iteration and gives false.
    for (size_t i = 0; i < size; ++i)
        if (p[i]) return true;
    return false;
}

// The first character of a text source as a code (0 when the text is empty).
uint32_t FirstCharacter(const SourceValue& s) {
    // The test keeps the terminator from being needed and covers sources with no content to read.
    if (s.contentSize == 0) return 0;
    return s.type == CQuarnix::ASTR ? s.content[0] : Unit(s.content);
}

bool IsText(uint32_t type) {
    return type == CQuarnix::ASTR || type == CQuarnix::USTR;
}

// The content of a source as raw bytes: texts without terminator, prefixed contents, fixed
// values' stored bytes.
void RawBytes(const SourceValue& s, const uint8_t** p, size_t* size) {
    // Fixed sources are described by value and size, variable ones by content and contentSize.
    // DescribeSource fills only the pair that belongs to the type, so the other pair must not be
    // read.
    if (IsFixedType(s.type)) {
        *p = s.value;
        *size = s.size;
    } else {
        *p = s.content;
        *size = s.contentSize;
    }
}

CastOutcome CastToBool(const SourceValue& s, uint8_t* dst) {
    // A BOOL keeps its stored byte as it is, so a value of 2 stays 2, while the other integers are
    // reduced to 0 or 1. For floats, NaN compares unequal to zero and gives true, and -0.0 gives
    // false.
    if (s.type == CQuarnix::BOOL) dst[0] = s.value[0];
    else if (IsIntegerType(s.type)) dst[0] = IntegerValue(s) != 0;
    else if (s.type == CQuarnix::FLOAT32 || s.type == CQuarnix::FLOAT64) dst[0] = FloatValue(s) != 0.0;
    else if (IsText(s.type)) dst[0] = IsTrueText(s);
    else if (IsPrefixed(s.type)) dst[0] = AnyNonzero(s.content, s.contentSize);
    else if (s.type == CQuarnix::ARRAY) dst[0] = AnyNonzero(s.value, s.size);
    else return CAST_FAIL;
    return CAST_OK;
}

CastOutcome CastToChar8(const SourceValue& s, uint8_t* dst) {
    // BOOL and CHAR16 also satisfy IsIntegerType, so their branches must come first. A CHAR16
    // above 0xFF turns into 0, whereas other integers just lose their high bytes. A float of 321.7
    // truncates to 321, or 0x141, and stores 0x41, the letter 'A'.
    if (s.type == CQuarnix::BOOL) dst[0] = s.value[0] ? 't' : 'f';
    else if (s.type == CQuarnix::CHAR16) dst[0] = Unit(s.value) <= 0xFF ? static_cast<uint8_t>(Unit(s.value)) : 0;
    else if (IsIntegerType(s.type)) PutLow(dst, IntegerValue(s), 1);
    else if (s.type == CQuarnix::FLOAT32 || s.type == CQuarnix::FLOAT64)
        PutLow(dst, static_cast<uint64_t>(Trunc32(FloatValue(s))), 1);
    else if (s.type == CQuarnix::ASTR) dst[0] = static_cast<uint8_t>(FirstCharacter(s));
    else if (s.type == CQuarnix::USTR) dst[0] = FirstCharacter(s) <= 0xFF ? static_cast<uint8_t>(FirstCharacter(s)) : 0;
    else if (IsPrefixed(s.type)) PutRaw(dst, s.content, s.contentSize, 1);
    else if (s.type == CQuarnix::ARRAY) PutRaw(dst, s.value, s.size, 1);
    else return CAST_FAIL;
    return CAST_OK;
}

CastOutcome CastToChar16(const SourceValue& s, uint8_t* dst) {
    // CHAR8 is widened with zeros here, ahead of the integer branch, which would extend its sign:
    // 0xE9 must become 0x00E9, not 0xFFE9.
    if (s.type == CQuarnix::CHAR8) PutLow(dst, s.value[0], 2);
    else if (IsIntegerType(s.type)) PutLow(dst, IntegerValue(s), 2);
    else if (s.type == CQuarnix::FLOAT32 || s.type == CQuarnix::FLOAT64)
        PutLow(dst, static_cast<uint64_t>(Trunc32(FloatValue(s))), 2);
    else if (IsText(s.type)) PutLow(dst, FirstCharacter(s), 2);
    else if (IsPrefixed(s.type)) {
        // The first unit is copied only when the content has at least two units and both are
        // nonzero. Otherwise dst keeps what it held before the call, and the outcome is still
        // CAST_OK.
        if (s.contentSize >= 4 && Unit(s.content) && Unit(s.content + 2)) std::memcpy(dst, s.content, 2);
    } else if (s.type == CQuarnix::ARRAY) PutRaw(dst, s.value, s.size, 2);
    else return CAST_FAIL;
    return CAST_OK;
}

// INT8 to OBJECTID64 and UINT64: n bytes; floatWide selects trunc64 over trunc32 for floats.
CastOutcome CastToInteger(const SourceValue& s, uint8_t* dst, uint32_t n, bool floatWide, bool unsigned64) {
    // Integers are cut to n bytes without saturation, so an INT32 of 70000 stored as INT16 becomes
    // 4464 (70000 - 65536).
    if (IsIntegerType(s.type)) PutLow(dst, IntegerValue(s), n);
    else if (s.type == CQuarnix::FLOAT32 || s.type == CQuarnix::FLOAT64) {
        const double v = FloatValue(s);
        // unsigned64 takes precedence over floatWide. The width matters before the cut to n bytes:
        // 3e9 passes through Trunc64 as 3000000000 and fits an unsigned four-byte target, whereas
        // Trunc32 would already have turned it into INT32_MIN.
        const uint64_t bits = unsigned64 ? FloatToUint64(v)
                                         : static_cast<uint64_t>(floatWide ? Trunc64(v) : Trunc32(v));
        PutLow(dst, bits, n);
    } else if (IsText(s.type)) PutLow(dst, static_cast<uint64_t>(DecimalText(s, n == 8)), n);
    else if (IsPrefixed(s.type)) PutRaw(dst, s.content, s.contentSize, n);
    else if (s.type == CQuarnix::ARRAY) PutRaw(dst, s.value, s.size, n);
    else return CAST_FAIL;
    return CAST_OK;
}

CastOutcome CastToFloat(const SourceValue& s, uint8_t* dst, bool single) {
    double v;
    if (IsIntegerType(s.type)) v = static_cast<double>(static_cast<int64_t>(IntegerValue(s)));
    else if (s.type == CQuarnix::FLOAT32 || s.type == CQuarnix::FLOAT64) v = FloatValue(s);
    else if (IsText(s.type)) v = FloatingText(s);
    else if (IsPrefixed(s.type) || s.type == CQuarnix::ARRAY) {
        // Binary content is taken as the stored bytes of a floating value, not as a number to
        // convert. Fewer bytes than the target needs leave its remaining bytes untouched.
        const uint8_t* p;
        size_t size;
        RawBytes(s, &p, &size);
        PutRaw(dst, p, size, single ? 4 : 8);
        return CAST_OK;
    } else return CAST_FAIL;
    // Take the integer 2^54 + 2^30 + 1. Straight to float it lies just above the midpoint and
    // rounds up to 2^54 + 2^31. Through double the final 1 is lost first, the value sits exactly
    // on the midpoint, and it rounds down to 2^54.
    if (single) {
        // Integers round to single precision directly (not through double) as a C cast does.
        const float f = IsIntegerType(s.type) ? static_cast<float>(static_cast<int64_t>(IntegerValue(s)))
                                              : static_cast<float>(v);
        std::memcpy(dst, &f, 4);
    } else std::memcpy(dst, &v, 8);
    return CAST_OK;
}

CastOutcome CastToDate(const SourceValue& s, uint8_t* dst) {
    // The list is closed: narrower integers, floats, texts and prefixed values are refused rather
    // than taken as day counts.
    switch (s.type) {
        case CQuarnix::INT32:
        case CQuarnix::UINT32:
        case CQuarnix::INT64:
        case CQuarnix::UINT64:
        case CQuarnix::DATE:
            PutLow(dst, IntegerValue(s), 4);
            return CAST_OK;
        case CQuarnix::FILETIME:
            // The unsigned division drops the time of day, so every file time within one day gives
            // the same date.
            PutLow(dst, IntegerValue(s) / TICKS_PER_DAY, 4);
            return CAST_OK;
        case CQuarnix::ARRAY:
            PutRaw(dst, s.value, s.size, 4);
            return CAST_OK;
        default:
            return CAST_FAIL;
    }
}

CastOutcome CastToFiletime(const SourceValue& s, uint8_t* dst) {
    // Unlike CastToDate, this takes no 32-bit integers; apart from DATE, only eight-byte values
    // and ARRAY are accepted.
    switch (s.type) {
        case CQuarnix::INT64:
        case CQuarnix::UINT64:
        case CQuarnix::FILETIME:
            PutLow(dst, IntegerValue(s), 8);
            return CAST_OK;
        case CQuarnix::DATE:
            // The result is midnight of that day: day 1 gives 864000000000. The product is
            // unsigned, so a date of -1 wraps to a value above 2^63, which FixedText later shows
            // as empty text.
            PutLow(dst, IntegerValue(s) * TICKS_PER_DAY, 8);
            return CAST_OK;
        case CQuarnix::ARRAY:
            PutRaw(dst, s.value, s.size, 8);
            return CAST_OK;
        default:
            return CAST_FAIL;
    }
}

// ARRAY targets: texts and contents as raw bytes; RECT and CUBE cannot be cast.
CastOutcome CastToArray(const SourceValue& s, uint8_t* dst, uint32_t length) {
    // The check has to come first because RECT and CUBE are fixed types, and RawBytes would hand
    // out their bytes like any other value.
    if (IsGeometry(s.type)) return CAST_FAIL;
    const uint8_t* p;
    size_t size;
    RawBytes(s, &p, &size);
    // Longer sources are cut at length; shorter ones leave the tail of the array as the caller
    // prepared it.
    PutRaw(dst, p, size, length);
    return CAST_OK;
}

CastOutcome CastToGeometry(const SourceValue& s, uint8_t* dst, bool cube) {
    // Positions, in four-byte steps, of the cube values that a rectangle keeps. Positions 0 and 1
    // belong to the first corner, 3 and 4 to the second; the third value of each corner is
    // skipped.
    static const int RECT_FROM_CUBE[4] = {0, 1, 3, 4};
    if (s.type == (cube ? CQuarnix::CUBE : CQuarnix::RECT)) std::memcpy(dst, s.value, s.size);
    else if (!cube && s.type == CQuarnix::CUBE)
        for (int i = 0; i < 4; ++i) std::memcpy(dst + 4 * i, s.value + 4 * RECT_FROM_CUBE[i], 4);
    else if (cube && s.type == CQuarnix::RECT) {
        // The two corners land at bytes 0 and 12. Bytes 8 to 11, and those from 20 on, are not
        // written, so the third value of each corner is whatever dst already held.
        std::memcpy(dst, s.value, 8);
        std::memcpy(dst + 12, s.value + 8, 8);
    } else return CAST_FAIL;
    return CAST_OK;
}

} // namespace

bool KnownFieldType(uint32_t type) {
    // Variable types are the even numbers in the range from ASTR to PATTERN3D. An odd number is
    // known if objbuf can name a size for it, where a negative result means it cannot; the probe
    // is zeroed, so its length is 0.
    if (!IsFixedType(type)) return type >= CQuarnix::ASTR && type <= CQuarnix::PATTERN3D;
    CQuarnix::SchemaField probe{};
    probe.type = type;
    return objbuf::FixedSize(probe) >= 0;
}

uint32_t EmptyValueSize(uint32_t type) {
    // An empty text is just its terminator, one byte or two. An empty prefixed value is just its
    // length field: two bytes for SBSTR, four for the others.
    switch (type) {
        case CQuarnix::ASTR:
            return 1;
        case CQuarnix::USTR:
        case CQuarnix::SBSTR:
            return 2;
        default:
            return 4;
    }
}

bool DescribeSource(const Field& field, const uint8_t* p, const uint8_t* end, SourceValue* s) {
    // When the value does not end properly before end, the function returns false and leaves s
    // unchanged. Otherwise s points into the caller's buffer and is valid only as long as that
    // buffer.
    const uint8_t* after = objbuf::ValueEnd(field, p, end);
    if (!after) return false;
    s->type = field.type;
    s->value = p;
    // Fixed values get no content pointer, and variable ones get no size; readers of s must choose
    // by type, as RawBytes does.
    if (IsFixedType(field.type)) {
        s->size = static_cast<uint32_t>(after - p);
        return true;
    }
    switch (field.type) {
        case CQuarnix::ASTR:
            s->content = p;
            // The end lies behind the terminator, which is left out of contentSize but stays
            // readable directly after the content. The text parsers depend on that.
            s->contentSize = static_cast<size_t>(after - p) - 1;
            return true;
        case CQuarnix::USTR:
            s->content = p;
            s->contentSize = static_cast<size_t>(after - p) - 2;
            return true;
        case CQuarnix::SBSTR:
            // The prefix is skipped and not counted: a stored value of 5 bytes has 3 bytes of
            // content.
            s->content = p + 2;
            s->contentSize = static_cast<size_t>(after - p) - 2;
            return true;
        default:
            s->content = p + 4;
            s->contentSize = static_cast<size_t>(after - p) - 4;
            return true;
    }
}

// dst must have room for the target type and hold defined bytes before the call. Several casts
// write only part of it, or nothing, and still return CAST_OK, for instance when an ARRAY or
// prefixed source is shorter than the target.
CastOutcome CastToFixed(const Field& target, const SourceValue& s, uint8_t* dst) {
    switch (target.type) {
        case CQuarnix::BOOL:
            return CastToBool(s, dst);
        case CQuarnix::CHAR8:
            return CastToChar8(s, dst);
        case CQuarnix::CHAR16:
            return CastToChar16(s, dst);
        case CQuarnix::INT8:
        case CQuarnix::UINT8:
            if (IsPrefixed(s.type)) {
                PutRaw(dst, s.content, s.contentSize, 1);
                return CAST_OK;
            }
            return CastToInteger(s, dst, 1, false, false);
        case CQuarnix::INT16:
        case CQuarnix::UINT16:
            return CastToInteger(s, dst, 2, false, false);
        case CQuarnix::INT32:
            return CastToInteger(s, dst, 4, false, false);
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            // Floats go through the 64-bit truncation here so that values between 2^31 and 2^32
            // survive, which the INT32 case above would turn into INT32_MIN.
            return CastToInteger(s, dst, 4, true, false);
        case CQuarnix::INT64:
        case CQuarnix::OBJECTID64:
            return CastToInteger(s, dst, 8, true, false);
        case CQuarnix::UINT64:
            return CastToInteger(s, dst, 8, true, true);
        case CQuarnix::FLOAT32:
            return CastToFloat(s, dst, true);
        case CQuarnix::FLOAT64:
            return CastToFloat(s, dst, false);
        case CQuarnix::DATE:
            return CastToDate(s, dst);
        case CQuarnix::FILETIME:
            return CastToFiletime(s, dst);
        case CQuarnix::ARRAY:
            return CastToArray(s, dst, target.length);
        case CQuarnix::RECT:
            return CastToGeometry(s, dst, false);
        case CQuarnix::CUBE:
            return CastToGeometry(s, dst, true);
        default:
            return CAST_FAIL;
    }
}

// ---- variable targets ------------------------------------------------------------------------

namespace {

// A text built from a source before it is written: 8-bit characters (codes 0..255) or, for
// 16-bit sources taken as they are, a reference to the source's units.
struct TextOut {
    // FixedText lets bytes point into this array, so a TextOut must be passed by pointer or
    // reference: the pointer in a copy would still refer to the original.
    char local[64];
    const uint8_t* bytes = nullptr; // 8-bit characters
    size_t count = 0;               // characters
    bool wideSource = false;        // bytes are little-endian 16-bit units
};

bool CalendarText(int64_t days, uint64_t ticksOfDay, bool withTime, TextOut* out) {
    // Computed once; it shifts day counts that start at 1601-01-01 to the base that CivilFromDays
    // works with.
    static const int64_t EPOCH_1601 = DaysFromCivil(1601, 1, 1);
    int64_t year;
    unsigned month, day;
    CivilFromDays(days + EPOCH_1601, &year, &month, &day);
    // 10000 ticks make one millisecond. Month, minutes and seconds are padded to two digits and
    // milliseconds to three, but day and hour are not: day 0 with 37230040000 ticks gives
    // "1601-01-1 1:02:03.004".
    const uint64_t ms = ticksOfDay / 10000;
    const int n = withTime ? crt::snprintf(out->local, sizeof out->local, "%d-%.2d-%d %d:%.2d:%.2d.%.3d",
                                           static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                           static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                                           static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000))
                           : crt::snprintf(out->local, sizeof out->local, "%d-%.2d-%d", static_cast<int>(year),
                                           static_cast<int>(month), static_cast<int>(day));
    out->count = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

// The text of a fixed (non-geometry) source.  Dates and file times past the range of the
// calendar (a file time of 2^63 or more) give the empty text.
void FixedText(const SourceValue& s, bool wideTarget, TextOut* out) {
    out->bytes = reinterpret_cast<const uint8_t*>(out->local);
    // Floating types are left at 0 here because IntegerValue would read eight bytes, more than a
    // FLOAT32 holds; they are formatted from FloatValue below.
    const uint64_t v = IsIntegerType(s.type) ? IntegerValue(s) : 0;
    int n = 0;
    switch (s.type) {
        case CQuarnix::BOOL:
            n = crt::snprintf(out->local, sizeof out->local, "%s", s.value[0] ? "true" : "false");
            break;
        case CQuarnix::CHAR8:
            out->local[0] = static_cast<char>(s.value[0]);
            n = 1;
            break;
        case CQuarnix::CHAR16:
            // A code that does not fit in 8 bits leaves n at 0 and so gives the empty text, for a
            // USTR target as well.
            if (Unit(s.value) <= 0xFF) {
                out->local[0] = static_cast<char>(Unit(s.value));
                n = 1;
            }
            break;
        case CQuarnix::INT8:
        case CQuarnix::INT16:
        case CQuarnix::INT32:
            n = crt::snprintf(out->local, sizeof out->local, "%d", static_cast<int32_t>(v));
            break;
        case CQuarnix::UINT8:
        case CQuarnix::UINT16:
        case CQuarnix::UINT32:
        case CQuarnix::OBJECTID:
            n = crt::snprintf(out->local, sizeof out->local, "%u", static_cast<uint32_t>(v));
            break;
        case CQuarnix::INT64:
        case CQuarnix::OBJECTID64:
            n = crt::snprintf(out->local, sizeof out->local, "%lld", static_cast<long long>(v));
            break;
        case CQuarnix::UINT64:
            n = crt::snprintf(out->local, sizeof out->local, "%llu", static_cast<unsigned long long>(v));
            break;
        case CQuarnix::FLOAT32:
        case CQuarnix::FLOAT64:
            // "%g" keeps six significant digits, so 1234567.0 is written as "1.23457e+06" and does
            // not convert back to the same number.
            n = crt::snprintf(out->local, sizeof out->local, "%g", FloatValue(s));
            break;
        case CQuarnix::DATE: {
            const int64_t days = static_cast<int32_t>(v);
            // The limit is 2^63 / TICKS_PER_DAY, or 10675199 days, which keeps dates within the
            // range allowed for file times below. Negative and later dates skip CalendarText, and
            // count keeps its initial 0.
            if (days >= 0 && static_cast<uint64_t>(days) < 0x8000000000000000ull / TICKS_PER_DAY)
                CalendarText(days, 0, false, out);
            return;
        }
        case CQuarnix::FILETIME:
            if (v < 0x8000000000000000ull)
                CalendarText(static_cast<int64_t>(v / TICKS_PER_DAY), v % TICKS_PER_DAY, true, out);
            return;
        default:
            break;
    }
    (void)wideTarget;
    out->count = n > 0 ? static_cast<size_t>(n) : 0;
}

// The text of a source for an ASTR (wide false) or USTR (wide true) target; false when the
// pair cannot be cast.
bool SourceText(const SourceValue& s, bool wide, TextOut* out) {
    // Returning false makes CastToVariable report CAST_FAIL before anything has been written.
    if (IsGeometry(s.type) || ((s.type == CQuarnix::PATTERN2D || s.type == CQuarnix::PATTERN3D))) return false;
    // Binary content is read as text in the width of the target, with no conversion: bytes for
    // ASTR, 16-bit units for USTR. The text ends at the first zero or, if there is none, at the
    // end of the content; for USTR an odd last byte is ignored.
    if (s.type == CQuarnix::ARRAY || (IsPrefixed(s.type))) {
        out->bytes = s.type == CQuarnix::ARRAY ? s.value : s.content;
        const size_t size = s.type == CQuarnix::ARRAY ? s.size : s.contentSize;
        if (wide) {
            size_t units = 0;
            while (units < size / 2 && Unit(out->bytes + 2 * units)) ++units;
            out->count = units;
            out->wideSource = true;
        } else {
            const void* zero = std::memchr(out->bytes, 0, size);
            out->count = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - out->bytes) : size;
        }
        return true;
    }
    if (s.type == CQuarnix::ASTR) {
        out->bytes = s.content;
        out->count = s.contentSize;
        return true;
    }
    if (s.type == CQuarnix::USTR) {
        out->bytes = s.content;
        out->count = s.contentSize / 2;
        out->wideSource = true;
        // A single unit above 0xFF empties the whole text for an 8-bit target instead of losing
        // just that character. WriteText relies on this when it cuts units to one byte.
        if (!wide)
            for (size_t i = 0; i < out->count; ++i)
                if (Unit(s.content + 2 * i) > 0xFF) {
                    out->count = 0;
                    break;
                }
        return true;
    }
    FixedText(s, wide, out);
    return true;
}

CastOutcome Room(uint8_t* cursor, uint8_t* bufferEnd, uint64_t need, uint64_t* missing, CastOutcome shortOutcome) {
    // A cursor already past the end counts as no room at all, which keeps the subtraction from
    // wrapping. If 10 bytes are needed and 6 are left, missing becomes 4; on success missing is
    // not touched.
    const uint64_t room = cursor <= bufferEnd ? static_cast<uint64_t>(bufferEnd - cursor) : 0;
    if (need <= room) return CAST_OK;
    *missing = need - room;
    return shortOutcome;
}

CastOutcome WriteText(const TextOut& text, bool wide, uint8_t** cursor, uint8_t* bufferEnd, uint64_t* missing) {
    // The terminator is included: three characters need 4 bytes for ASTR and 8 for USTR. The check
    // comes before any write, so a short buffer leaves both its bytes and the cursor unchanged.
    const uint64_t need = wide ? 2 * (text.count + 1) : text.count + 1;
    if (CastOutcome r = Room(*cursor, bufferEnd, need, missing, CAST_TEXT_ROOM)) return r;
    uint8_t* p = *cursor;
    if (!wide) {
        for (size_t i = 0; i < text.count; ++i)
            p[i] = text.wideSource ? static_cast<uint8_t>(Unit(text.bytes + 2 * i)) : text.bytes[i];
        p[text.count] = 0;
    } else if (text.wideSource) {
        std::memcpy(p, text.bytes, 2 * text.count);
        p[2 * text.count] = p[2 * text.count + 1] = 0;
    } else {
        // 8-bit characters become 16-bit units by adding a zero high byte, which maps codes 0 to
        // 255 onto the same code values.
        for (size_t i = 0; i < text.count; ++i) {
            p[2 * i] = text.bytes[i];
            p[2 * i + 1] = 0;
        }
        p[2 * text.count] = p[2 * text.count + 1] = 0;
    }
    *cursor += need;
    return CAST_OK;
}

// Writes a length-prefixed value (prefix 2 or 4 bytes) with content bytes [p, p + size).
CastOutcome WritePrefixed(uint32_t prefix, const uint8_t* p, size_t size, uint8_t** cursor, uint8_t* bufferEnd,
                          uint64_t* missing) {
    // The sum is formed in 64 bits, and the room is checked before the first write. The stored
    // length includes the prefix: 3 content bytes behind a 2-byte prefix store 5.
    if (CastOutcome r = Room(*cursor, bufferEnd, prefix + static_cast<uint64_t>(size), missing, CAST_ROOM)) return r;
    const uint32_t total = static_cast<uint32_t>(prefix + size);
    if (prefix == 2) PutLow(*cursor, total, 2);
    else PutLow(*cursor, total, 4);
    if (size) std::memcpy(*cursor + prefix, p, size);
    *cursor += total;
    return CAST_OK;
}

CastOutcome CastToByteString(uint32_t target, const SourceValue& s, uint8_t** cursor, uint8_t* bufferEnd,
                             uint64_t* missing) {
    const uint32_t prefix = target == CQuarnix::SBSTR ? 2 : 4;
    if (IsGeometry(s.type)) {
        // A refused cast still writes an empty value and moves the cursor, so CAST_FAIL here
        // leaves a well-formed field behind. If even that does not fit, the outcome is the lack of
        // room instead.
        if (CastOutcome r = WriteEmptyValue(target, cursor, bufferEnd, missing)) return r;
        return CAST_FAIL;
    }
    const uint8_t* p;
    size_t size;
    RawBytes(s, &p, &size);
    // 65533 content bytes give a length of 65535, the last that fits; one more would wrap to 0.
    if (prefix == 2 && size > SBSTR_MAX_CONTENT) {
        // A u16 length cannot state it: refuse rather than store a wrapped length.
        if (CastOutcome r = WriteEmptyValue(target, cursor, bufferEnd, missing)) return r;
        return CAST_FAIL;
    }
    return WritePrefixed(prefix, p, size, cursor, bufferEnd, missing);
}

CastOutcome CastToPattern(uint32_t target, const SourceValue& s, uint8_t** cursor, uint8_t* bufferEnd,
                          uint64_t* missing) {
    const bool to3d = target == CQuarnix::PATTERN3D;
    // Size of one target point in bytes: three four-byte coordinates in 3D, two in 2D.
    const uint32_t point = to3d ? 12 : 8;
    const bool sameShape = s.type == CQuarnix::SBSTR || s.type == CQuarnix::BSTR || s.type == target;
    const uint32_t other = to3d ? CQuarnix::PATTERN2D : CQuarnix::PATTERN3D;
    // Only whole points are kept. 20 content bytes for a PATTERN2D hold two points and a
    // remainder, so 16 bytes are stored under a length of 20. An SBSTR source gets the four-byte
    // prefix here.
    if (sameShape) return WritePrefixed(4, s.content, s.contentSize / point * point, cursor, bufferEnd, missing);
    if (s.type != other) {
        if (CastOutcome r = WriteEmptyValue(target, cursor, bufferEnd, missing)) return r;
        return CAST_FAIL;
    }
    const uint32_t from = to3d ? 8 : 12;
    // An incomplete point at the end of the source is dropped. Two 2D points, 16 bytes, become 24
    // bytes in 3D, and the stored length is 28.
    const size_t points = s.contentSize / from;
    if (CastOutcome r = Room(*cursor, bufferEnd, 4 + points * point, missing, CAST_ROOM)) return r;
    PutLow(*cursor, static_cast<uint32_t>(4 + points * point), 4);
    uint8_t* p = *cursor + 4;
    for (size_t i = 0; i < points; ++i, p += point) {
        // The first two coordinates are copied unchanged. Going to 3D the third is set to zero;
        // going to 2D it is left behind, because the source advances by 12 bytes and the target by
        // 8.
        std::memcpy(p, s.content + i * from, 8);
        if (to3d) std::memset(p + 8, 0, 4);
    }
    *cursor = p;
    return CAST_OK;
}

} // namespace

// For texts the zeroed bytes are already the terminator, while a prefixed value needs a length
// that counts itself, 2 or 4. Without room nothing is written and the cursor stays put.
CastOutcome WriteEmptyValue(uint32_t type, uint8_t** cursor, uint8_t* bufferEnd, uint64_t* missing) {
    const uint32_t size = EmptyValueSize(type);
    if (CastOutcome r = Room(*cursor, bufferEnd, size, missing, CAST_ROOM)) return r;
    std::memset(*cursor, 0, size);
    if (type == CQuarnix::SBSTR) PutLow(*cursor, 2, 2);
    else if (type != CQuarnix::ASTR && type != CQuarnix::USTR) PutLow(*cursor, 4, 4);
    *cursor += size;
    return CAST_OK;
}

CastOutcome CastToVariable(uint32_t target, const SourceValue& s, uint8_t** cursor, uint8_t* bufferEnd,
                           uint64_t* missing) {
    // After CAST_FAIL the cursor may or may not have moved: the text targets and the default case
    // write nothing, while the byte-string and pattern targets leave an empty value. SUB_TABLE is
    // not a possible target.
    switch (target) {
        case CQuarnix::ASTR:
        case CQuarnix::USTR: {
            TextOut text;
            if (!SourceText(s, target == CQuarnix::USTR, &text)) return CAST_FAIL;
            return WriteText(text, target == CQuarnix::USTR, cursor, bufferEnd, missing);
        }
        case CQuarnix::SBSTR:
        case CQuarnix::BSTR:
            return CastToByteString(target, s, cursor, bufferEnd, missing);
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D:
            return CastToPattern(target, s, cursor, bufferEnd, missing);
        default:
            return CAST_FAIL;
    }
}

namespace {

// The longest text of a fixed source type, without terminator.
uint64_t LongestFixedText(const SourceValue& s) {
    switch (s.type) {
        case CQuarnix::FLOAT32:
        case CQuarnix::FLOAT64:
            return 16; // "%g": sign, 6 digits, point, "e-308"
        case CQuarnix::DATE:
            return 11; // years up to 30828
        case CQuarnix::FILETIME:
            // The 11 characters of the date, a space, and 12 for a time such as "23:59:59.999".
            return 24;
        case CQuarnix::ARRAY:
            return s.size;
        default:
            return 20; // the longest 64-bit decimal ("-9223372036854775808")
    }
}

// What the sizing rules of the conversion give for a source of a variable target.
uint64_t NominalBound(uint32_t target, const SourceValue& s) {
    const uint64_t content = s.contentSize;
    switch (s.type) {
        case CQuarnix::INT64:
        case CQuarnix::UINT64:
        case CQuarnix::OBJECTID64:
            return 40;
        case CQuarnix::FILETIME:
        case CQuarnix::RECT:
        case CQuarnix::CUBE:
            return 80;
        case CQuarnix::FLOAT32:
            return target == CQuarnix::ASTR ? 250 : target == CQuarnix::USTR ? 500 : 20;
        case CQuarnix::FLOAT64:
            return target == CQuarnix::ASTR ? 1050 : target == CQuarnix::USTR ? 2100 : 40;
        case CQuarnix::ARRAY:
            return (target == CQuarnix::USTR ? 6ull : 3ull) * s.size;
        case CQuarnix::ASTR:
            return target == CQuarnix::USTR ? 2 * content + 8 : content + 6;
        case CQuarnix::USTR:
            return target == CQuarnix::ASTR ? 4 * (content / 2) + 9 : content + 8;
        case CQuarnix::PATTERN2D:
            // For 16 content bytes going to PATTERN3D this gives 20 * 3 / 2 + 4 = 34, more than
            // the 28 bytes really written.
            return (target == CQuarnix::PATTERN3D ? (content + 4) * 3 / 2 : content + 4) + 4;
        case CQuarnix::PATTERN3D:
            return content + 8;
        case CQuarnix::SBSTR:
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE: {
            const uint64_t prefix = s.type == CQuarnix::SBSTR ? 2 : 4;
            uint64_t added = 0;
            // For text targets only the part before the first zero counts, as in SourceText. A
            // BSTR holding "abc", a zero and two more bytes adds 3 + 1, and with its prefix the
            // result is 8.
            if (target == CQuarnix::ASTR) {
                const void* zero = std::memchr(s.content, 0, s.contentSize);
                added = (zero ? static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - s.content) : content) + 1;
            } else if (target == CQuarnix::USTR) {
                uint64_t units = 0;
                while (units < content / 2 && Unit(s.content + 2 * units)) ++units;
                added = 2 * units + 2;
            } else if (target == CQuarnix::SBSTR || target == CQuarnix::BSTR || target == CQuarnix::SUB_TABLE)
                added = content + prefix + (s.type == CQuarnix::SBSTR ? 4 : 0);
            return added + prefix;
        }
        default:
            return 20;
    }
}

// An exact upper bound of what CastToVariable writes.
uint64_t WrittenBound(uint32_t target, const SourceValue& s) {
    const uint64_t empty = EmptyValueSize(target);
    uint64_t bytes;
    // For an ASTR target a fixed source is measured by its longest text; in every other case bytes
    // is the stored size, and the USTR case below works out its own text length.
    if (IsFixedType(s.type)) bytes = target == CQuarnix::ASTR ? LongestFixedText(s) : s.size;
    else bytes = s.contentSize;
    switch (target) {
        case CQuarnix::ASTR:
            return bytes + 1 > empty ? bytes + 1 : empty;
        case CQuarnix::USTR:
            // Each character takes two bytes, plus two for the terminator. An ASTR source has one
            // character per content byte, while USTR, ARRAY and prefixed sources have one per two
            // bytes.
            return IsFixedType(s.type) && s.type != CQuarnix::ARRAY ? 2 * (LongestFixedText(s) + 1)
                                                                    : 2 * (bytes / (IsText(s.type) && s.type == CQuarnix::ASTR ? 1 : 2) + 1);
        case CQuarnix::PATTERN3D:
            // Each 8 bytes of a 2D source grow to 12. Sources that already hold 12-byte points
            // need less, so the figure covers them as well.
            return 4 + (bytes / 8) * 12;
        default:
            return 4 + bytes;
    }
}

} // namespace

// Takes the larger of the two bounds because the nominal one can be too small: INT32 to ASTR gives
// 20 there, but the written bound is 20 characters plus the terminator, so 21 is returned. For
// INT64 the nominal 40 wins.
uint64_t CastBound(uint32_t target, const SourceValue& s) {
    const uint64_t nominal = NominalBound(target, s);
    const uint64_t written = WrittenBound(target, s);
    return nominal > written ? nominal : written;
}
