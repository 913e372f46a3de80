// Typed texts checked against their field's range or form (valuefit.h).
#include "editor/core/valuefit.h"

#include "editor/core/typeddate.h"

#include "platform/crt.h"
#include "quarnix.h"

#include <cfloat>
#include <cmath>

// Named, not anonymous: the file is compiled in batches with others that have helpers of
// these names.
namespace valuefit {

using Q = CQuarnix;

// Range of an integer field type; false for the other types.
bool IntegerRange(uint32_t type, int64_t* low, uint64_t* high) {
    // low is signed and high unsigned so that one pair can hold both INT64_MIN and UINT64_MAX. For
    // other types neither is written, and the result must be checked before they are used.
    switch (type) {
    case Q::INT8: *low = -128; *high = 127; return true;
    case Q::UINT8: *low = 0; *high = 255; return true;
    case Q::INT16: *low = -32768; *high = 32767; return true;
    case Q::UINT16: *low = 0; *high = 65535; return true;
    case Q::INT32: *low = INT32_MIN; *high = INT32_MAX; return true;
    case Q::UINT32: case Q::OBJECTID: *low = 0; *high = UINT32_MAX; return true;
    case Q::INT64: *low = INT64_MIN; *high = INT64_MAX; return true;
    case Q::UINT64: case Q::OBJECTID64: *low = 0; *high = UINT64_MAX; return true;
    default: return false;
    }
}

// Stops at the terminator, which is not white space, so it cannot run past the end of the text.
void SkipSpace(const char16_t** at) {
    while (crt::iswspace(**at)) ++*at;
}

// A decimal integer from *at (optional sign, at least one digit) in [low, high]; *at moves past
// it.  No white space is skipped.
bool ReadInteger(const char16_t** at, int64_t low, uint64_t high) {
    // Works on a copy, so *at stays put when there is no digit. Once digits are found *at moves
    // past them even if the value turns out to be out of range; callers stop on false.
    const char16_t* p = *at;
    const bool negative = *p == u'-';
    if (*p == u'-' || *p == u'+') ++p;
    if (*p < u'0' || *p > u'9') return false;
    // The magnitude, kept only while it can still be in range (past 2^64 it stops growing).
    uint64_t magnitude = 0;
    // Stays set once a digit would pass UINT64_MAX. The loop goes on so that the remaining digits
    // are still consumed.
    bool over = false;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - u'0');
        if (magnitude > (UINT64_MAX - digit) / 10) over = true;
        else magnitude = magnitude * 10 + digit;
    }
    *at = p;
    if (over) return false;
    if (!negative) return magnitude <= high;
    // Minus zero is accepted for unsigned types too, as it names the value 0.
    if (magnitude == 0) return true;
    // Compares magnitude - 1 with -(low + 1), because negating INT64_MIN itself would overflow.
    // With low -128 the limit is 127: 128 gives 127 and fits, 129 gives 128 and does not. A low of
    // 0 refuses negative values.
    return low < 0 && magnitude - 1 <= static_cast<uint64_t>(-(low + 1));
}

// One point "(a,b)" or "(a,b,c)" of 32-bit integers from *at, white space allowed inside.
bool ReadPoint(const char16_t** at, int dimensions) {
    const char16_t* p = *at;
    SkipSpace(&p);
    // The step may pass the terminator, but only when the comparison fails, and then p is dropped
    // without another read.
    if (*p++ != u'(') return false;
    for (int i = 0; i < dimensions; ++i) {
        SkipSpace(&p);
        if (!ReadInteger(&p, INT32_MIN, INT32_MAX)) return false;
        SkipSpace(&p);
        // Expects a comma between coordinates and the closing bracket after the last, so a point
        // with too few or too many coordinates is refused.
        if (*p++ != (i + 1 < dimensions ? u',' : u')')) return false;
    }
    *at = p;
    return true;
}

// count points (count -1: any number, none included) and nothing else but white space.
bool ReadPoints(const char16_t* text, int dimensions, int count) {
    const char16_t* p = text;
    int read = 0;
    for (;;) {
        SkipSpace(&p);
        if (*p == 0) return count < 0 || read == count;
        // Once count points are read, further text is refused instead of ignored: a RECT takes
        // exactly two points. With count -1 the loop runs until the text ends or a point fails.
        if ((count >= 0 && read == count) || !ReadPoint(&p, dimensions)) return false;
        ++read;
    }
}

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Hexadecimal digits and white space only, at most maxBytes bytes of them.
bool ReadHex(const char16_t* text, uint64_t maxBytes) {
    uint64_t digits = 0;
    for (const char16_t* p = text; *p != 0; ++p) {
        if (IsHexDigit(*p)) ++digits;
        else if (!crt::iswspace(*p)) return false;
    }
    // An odd digit count is rounded up to a whole byte: three digits need 2 bytes. White space has
    // no meaning for the pairing, as only the total is counted.
    return (digits + 1) / 2 <= maxBytes;
}

bool ReadNumber(const char16_t* text, double largest) {
    const char16_t* end = nullptr;
    const double value = crt::wcstod(text, &end);
    // end equals text when nothing could be converted, as for an empty text or a word that is not
    // a number.
    if (end == nullptr || end == text) return false;
    SkipSpace(&end);
    // wcstod skips leading white space only: a text of white space alone reads nothing.
    const char16_t* first = text;
    SkipSpace(&first);
    if (*end != 0 || *first == 0) return false;
    // The finite check refuses infinity, which wcstod also returns for a number too large for a
    // double, and NaN. The bound then narrows the range for FLOAT32: 3.5e38 is a valid double but
    // exceeds FLT_MAX.
    return std::isfinite(value) && std::fabs(value) <= largest;
}

// "True" or "False" in any case, white space around it allowed.
bool ReadBoolean(const char16_t* text) {
    SkipSpace(&text);
    for (const char16_t* word : {u"true", u"false"}) {
        const char16_t* p = text;
        const char16_t* w = word;
        // Setting bit 0x20 turns an upper case ASCII letter into its lower case. A terminator
        // becomes 0x20, which matches no letter of the words, so a short text such as tr ends the
        // loop in time.
        for (; *w != 0 && (*p | 0x20) == *w; ++p, ++w) {}
        if (*w != 0) continue;
        SkipSpace(&p);
        if (*p == 0) return true;
    }
    return false;
}

// Counts a surrogate pair as one character by skipping a low surrogate that follows a high one. A
// surrogate without its partner counts as one, and the test for the first position keeps p[-1]
// inside the text.
size_t Characters(const char16_t* text) {
    size_t count = 0;
    for (const char16_t* p = text; *p != 0; ++p)
        if (*p < 0xDC00 || *p > 0xDFFF || p == text || p[-1] < 0xD800 || p[-1] > 0xDBFF) ++count;
    return count;
}

// Two overloads, because IntegerRange gives a signed low and an unsigned high; a single signed
// version could not print UINT64_MAX.
std::u16string Decimal(int64_t value) {
    char16_t text[32];
    crt::swprintf(text, 32, u"%lld", static_cast<long long>(value));
    return text;
}
std::u16string Decimal(uint64_t value) {
    char16_t text[32];
    crt::swprintf(text, 32, u"%llu", static_cast<unsigned long long>(value));
    return text;
}

// These two texts complete the sentences begun in FieldValueForm, so they carry no capital or full
// stop.
const char16_t* const kCoordinates = u"each a whole number from -2147483648 to 2147483647";
const char16_t* const kHexForm = u"written in hexadecimal, two digits to a byte (such as 0A 1B FF)";

} // namespace valuefit

bool FieldValueFits(uint32_t type, uint32_t fieldLength, const char16_t* text) {
    using Q = CQuarnix;
    // Null is checked as an empty text. Empty fails for integers, floating-point numbers, RECT,
    // CUBE, BOOL and dates, and passes for patterns, hexadecimal fields, characters and the types
    // of the default case.
    if (text == nullptr) text = u"";
    int64_t low = 0;
    uint64_t high = 0;
    if (valuefit::IntegerRange(type, &low, &high)) {
        const char16_t* p = text;
        valuefit::SkipSpace(&p);
        // ReadInteger stops at the first character that is not a digit, so the check for the end
        // below is what refuses 12x or 1.5.
        if (!valuefit::ReadInteger(&p, low, high)) return false;
        valuefit::SkipSpace(&p);
        return *p == 0;
    }
    switch (type) {
    case Q::FLOAT32: return valuefit::ReadNumber(text, FLT_MAX);
    case Q::FLOAT64: return valuefit::ReadNumber(text, DBL_MAX);
    case Q::RECT: return valuefit::ReadPoints(text, 2, 2);
    case Q::CUBE: return valuefit::ReadPoints(text, 3, 2);
    case Q::PATTERN2D: return valuefit::ReadPoints(text, 2, -1);
    case Q::PATTERN3D: return valuefit::ReadPoints(text, 3, -1);
    // The largest u16 total, 65535, less the 2 bytes of the length prefix it counts; BSTR likewise
    // gives up 4 bytes for its u32 prefix.
    case Q::SBSTR: return valuefit::ReadHex(text, 65533);
    case Q::BSTR: return valuefit::ReadHex(text, UINT32_MAX - 4);
    case Q::ARRAY: {
        const char16_t* p = text;
        valuefit::SkipSpace(&p);
        // An optional Bx in front is skipped for ARRAY alone. The second character is looked at
        // only after the first matched, so an empty text is not read past its terminator.
        if ((p[0] == u'B' || p[0] == u'b') && (p[1] == u'x' || p[1] == u'X')) p += 2;
        return valuefit::ReadHex(p, fieldLength);
    }
    case Q::CHAR8: return valuefit::Characters(text) <= 1;
    // At most one UTF-16 unit, and not a surrogate: a character that needs a pair has a second
    // unit and is refused.
    case Q::CHAR16: return text[0] == 0 || (text[1] == 0 && (text[0] < 0xD800 || text[0] > 0xDFFF));
    case Q::BOOL: return valuefit::ReadBoolean(text);
    case Q::DATE: case Q::FILETIME: {
        SYSTEMTIME parts{};
        // Runs the full date reading and discards the parts, so a text passes here exactly when
        // ReadTypedDate can read it in the current format.
        return ReadTypedDate(text, type == Q::FILETIME, &parts);
    }
    default: return true;
    }
}

// Gives the phrase that follows the word holds in the two messages below. Its cases mirror those
// of FieldValueFits, so a changed limit or form has to be changed in both.
std::u16string FieldValueForm(uint32_t type, uint32_t fieldLength) {
    using Q = CQuarnix;
    int64_t low = 0;
    uint64_t high = 0;
    if (valuefit::IntegerRange(type, &low, &high)) return u"whole numbers from " + valuefit::Decimal(low) + u" to " + valuefit::Decimal(high);
    switch (type) {
    case Q::FLOAT32: return u"numbers such as 2.5 or -1.5e10, from -3.40282e+38 to 3.40282e+38";
    case Q::FLOAT64: return u"numbers such as 2.5 or -1.5e10, from -1.79769e+308 to 1.79769e+308";
    case Q::RECT: return std::u16string(u"two corners written as (x,y) (x,y), ") + valuefit::kCoordinates;
    case Q::CUBE: return std::u16string(u"two corners written as (x,y,z) (x,y,z), ") + valuefit::kCoordinates;
    case Q::PATTERN2D: return std::u16string(u"points written as (x,y), one to a line, ") + valuefit::kCoordinates;
    case Q::PATTERN3D: return std::u16string(u"points written as (x,y,z), one to a line, ") + valuefit::kCoordinates;
    case Q::SBSTR: return std::u16string(u"up to 65533 bytes ") + valuefit::kHexForm;
    case Q::BSTR: return std::u16string(u"bytes ") + valuefit::kHexForm;
    // The length is widened explicitly because a uint32_t converts equally well to both Decimal
    // overloads and the call would be ambiguous.
    case Q::ARRAY: return u"up to " + valuefit::Decimal(uint64_t{fieldLength}) + u" bytes " + valuefit::kHexForm;
    case Q::CHAR8: return u"one 8-bit character";
    case Q::CHAR16: return u"one character of 16 bits";
    case Q::BOOL: return u"True or False";
    case Q::DATE: return u"dates written as " + TypedDateFormatName(false);
    case Q::FILETIME: return u"dates and times written as " + TypedDateFormatName(true);
    default: return u"any text";
    }
}

bool ImportedValueFits(uint32_t type, uint32_t fieldLength, const char16_t* text) {
    using Q = CQuarnix;
    // An empty or absent text fits whatever the type, unlike in FieldValueFits, where an empty
    // integer is refused.
    if (text == nullptr || text[0] == 0) return true;
    switch (type) {
    case Q::ASTR: case Q::USTR: case Q::CHAR8: case Q::CHAR16: return true;
    case Q::UINT32: case Q::OBJECTID:
        // A 32-bit unsigned field also takes the signed spelling: -1 fails the first check and
        // passes as INT32, while 4294967295 passes the first. -2147483649 fails both.
        return FieldValueFits(type, fieldLength, text) || FieldValueFits(Q::INT32, fieldLength, text);
    case Q::ARRAY: {
        uint64_t digits = 0;
        for (const char16_t* p = text; *p != 0; ++p) digits += valuefit::IsHexDigit(*p) ? 1 : 0;
        // Stricter than the typed form: the digits must make whole bytes, so ABC is refused here
        // though FieldValueFits counts it as 2 bytes. Bx is not skipped either, and its x makes
        // ReadHex fail.
        return digits % 2 == 0 && valuefit::ReadHex(text, fieldLength);
    }
    default: return FieldValueFits(type, fieldLength, text);
    }
}

namespace valuefit {

std::u16string Shown(const char16_t* text) {
    std::u16string shown = text != nullptr ? text : u"";
    // Keeps the result within 40 units: 37 of the text and three dots. A text of exactly 40 is
    // shown whole.
    if (shown.size() > 40) shown = shown.substr(0, 37) + u"...";
    return shown;
}

} // namespace valuefit

std::u16string UnfitImportMessage(const char16_t* where, uint64_t number, uint64_t fileLine, const char16_t* fieldName,
                                  uint32_t type, uint32_t fieldLength, const char16_t* text) {
    std::u16string head = std::u16string(where) + u" " + valuefit::Decimal(number);
    if (fileLine != 0) head += u" (line " + valuefit::Decimal(fileLine) + u" of the file)";
    return head + u": the field \"" + (fieldName != nullptr ? fieldName : u"") + u"\" holds " +
           FieldValueForm(type, fieldLength) + u"; \"" + valuefit::Shown(text) + u"\" is not such a value.";
}

std::u16string UnfitValueMessage(const char16_t* fieldName, uint32_t type, uint32_t fieldLength,
                                 const char16_t* text) {
    const std::u16string shown = valuefit::Shown(text);
    // The first literal is wrapped in a string because two plain character pointers cannot be
    // added; a null field name shows as empty quotes.
    return u"The field \"" + std::u16string(fieldName != nullptr ? fieldName : u"") + u"\" holds " +
           FieldValueForm(type, fieldLength) + u".\n\"" + shown + u"\" is not such a value; the field keeps its value.";
}
