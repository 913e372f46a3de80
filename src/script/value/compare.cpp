// Comparison and logical operators of the script value.  Equality dispatches on the right
// operand's kind first and then on the left's; ordering compares numbers (NONE as 0, a date as
// its day number, a UTC time as its FILETIME) or two texts of the same width; every other pair is
// unordered.  An 8-bit text meets a UTF-16 text as UTF-8 widened to UTF-16.
#include "script/value/value_ops.h"

#include "platform/crt.h"

using namespace value;

namespace {

// The kinds compared by their whole 64-bit word. The default branches below test this first, so a
// kind without a rule is unequal instead of having its payload misread.
bool IsNumberWord(uint32_t type) {
    return type == TVariable::INTEGER || type == TVariable::UTC_TIME || type == TVariable::OS_HANDLE ||
           type == TVariable::REFERENCE || type == TVariable::POINTER;
}

// The first min(length, 8) bytes of a byte string against the little-endian bytes of a word.
bool PrefixEqualsWord(const TVariable& l, const void* word) {
    // Only the bytes present are compared: the single byte 05 equals both 5 and 261 (0x105), and
    // an empty byte string equals every word. Bytes past the eighth are ignored.
    int64_t n = l.length < 8 ? l.length : 8;
    return n <= 0 || std::memcmp(l.value.bytes, word, static_cast<size_t>(n)) == 0;
}

bool SameUnits(const char16_t* a, int64_t aUnits, const char16_t* b, int64_t bUnits) {
    // The unit counts are compared first, so memcmp never runs past the shorter text.
    return aUnits == bUnits && std::memcmp(a, b, static_cast<size_t>(aUnits) * 2) == 0;
}

// NONE counts as false, numbers by being nonzero and byte strings by being non-empty. Texts must
// spell "true" or "false" exactly, so the text "1" equals neither value.
bool EqualsBool(const TVariable& l, bool b) {
    switch (l.type) {
    case TVariable::NONE: return !b;
    case TVariable::BOOLEAN: return l.value.boolean == b;
    case TVariable::DECIMAL: return (l.value.decimal != 0.0) == b;
    case TVariable::ASTRING:
        return l.value.text && std::strcmp(l.value.text, b ? "true" : "false") == 0;
    case TVariable::WSTRING:
        return l.value.wideText && crt::wcscmp(l.value.wideText, b ? u"true" : u"false") == 0;
    case TVariable::BSTRING: return (l.length != 0) == b;
    case TVariable::DATE: return (l.value.day != 0) == b;
    case TVariable::ERROR_MSG: return (l.inlineBuffer.integer != 0) == b;
    default: return IsNumberWord(l.type) && (l.value.bits != 0) == b;
    }
}

// NONE equals 0, and a BOOLEAN true equals every nonzero n, not just 1.
bool EqualsInt(const TVariable& l, int64_t n) {
    switch (l.type) {
    case TVariable::NONE: return n == 0;
    case TVariable::BOOLEAN: return l.value.boolean == (n != 0);
    // The integer is rounded to a double first, so beyond 2^53 neighbours merge: 9007199254740993
    // equals the decimal 9007199254740992.
    case TVariable::DECIMAL: return l.value.decimal == static_cast<double>(n);
    case TVariable::ASTRING: return TextInt32(l.value.text) == n;
    case TVariable::WSTRING: return TextInt32(l.value.wideText) == n;
    case TVariable::BSTRING: return PrefixEqualsWord(l, &n);
    case TVariable::DATE: return static_cast<int64_t>(l.value.day) == n;
    case TVariable::ERROR_MSG: return l.inlineBuffer.integer == n;
    default: return IsNumberWord(l.type) && l.value.integer == n;
    }
}

// NONE has no case here, so it does not equal 0.0 although EqualsInt lets it equal 0. A NaN
// differs from every number.
bool EqualsDouble(const TVariable& l, double x) {
    switch (l.type) {
    case TVariable::BOOLEAN: return l.value.boolean == (x != 0.0);
    case TVariable::INTEGER: return static_cast<double>(l.value.integer) == x;
    case TVariable::DECIMAL: return l.value.decimal == x;
    case TVariable::ASTRING: return TextDouble(l.value.text) == x;
    case TVariable::WSTRING: return TextDouble(l.value.wideText) == x;
    // Compares with the raw bytes of the double, not with its printed digits.
    case TVariable::BSTRING: return PrefixEqualsWord(l, &x);
    default: return false;
    }
}

// For a number on the left, t is parsed and the values are compared, so "12abc" equals 12 and
// "abc" equals 0. A null t equals only a text or byte string whose own pointer is null.
bool EqualsText(const TVariable& l, const char* t) {
    switch (l.type) {
    case TVariable::BOOLEAN: return t && std::strcmp(t, l.value.boolean ? "true" : "false") == 0;
    case TVariable::INTEGER: return t && crt::atoll(t) == l.value.integer;
    case TVariable::DECIMAL: return t && crt::atof(t) == l.value.decimal;
    case TVariable::ASTRING:
        if (!l.value.text || !t) return !l.value.text && !t;
        return std::strcmp(l.value.text, t) == 0;
    case TVariable::WSTRING: {
        if (!l.value.wideText || !t) return !l.value.wideText && !t;
        // The 8-bit side is widened, never the wide side narrowed, so both are compared unit by
        // unit in UTF-16.
        std::u16string wide = Widen(t, static_cast<int64_t>(std::strlen(t)));
        return SameUnits(l.value.wideText, WideUnits(l), wide.data(), static_cast<int64_t>(wide.size()));
    }
    case TVariable::BSTRING:
        if (!l.value.bytes || !t) return !l.value.bytes && !t;
        // The terminator of t is not part of the match: the byte string must hold exactly the
        // strlen(t) bytes before it.
        return l.length == static_cast<int64_t>(std::strlen(t)) &&
               std::memcmp(l.value.bytes, t, static_cast<size_t>(l.length)) == 0;
    default: return false;
    }
}

bool EqualsWide(const TVariable& l, const char16_t* t) {
    switch (l.type) {
    case TVariable::BOOLEAN: return t && crt::wcscmp(t, l.value.boolean ? u"true" : u"false") == 0;
    case TVariable::INTEGER: return t && crt::_wtoi64(t) == l.value.integer;
    case TVariable::DECIMAL: return t && crt::_wtof(t) == l.value.decimal;
    case TVariable::ASTRING: {
        if (!t || !l.value.text) return false;
        std::u16string wide = Widen(l.value.text, l.length);
        // wcscmp stops at the first NUL, so the size test is needed as well: a left text "ab",
        // NUL, "c" would otherwise equal u"ab", but it has 4 units against 2.
        return crt::wcscmp(wide.c_str(), t) == 0 && wide.size() == crt::wcslen(t);
    }
    case TVariable::WSTRING:
        // A null t equals an empty wide text as well as a null one, whereas EqualsText accepts
        // only the null pointer.
        if (!t) return !l.value.wideText || l.length == 0 || l.value.wideText[0] == 0;
        return l.value.wideText && crt::wcscmp(l.value.wideText, t) == 0;
    case TVariable::BSTRING:
        if (!t) return false;
        // Length counts bytes and wcslen counts units, hence the factor 2: u"ab" needs a byte
        // string of 4 bytes.
        return l.length == static_cast<int64_t>(crt::wcslen(t)) * 2 &&
               std::memcmp(l.value.bytes, t, static_cast<size_t>(l.length)) == 0;
    default: return false;
    }
}

// A text against a byte string of the same length, up to the text's first NUL unit.
template <class Unit> bool TextMatchesBytes(const TVariable& l, const TVariable& r) {
    // The full lengths must agree even though the comparison may end early. "ab", NUL, "x" equals
    // the bytes "ab", NUL, "y", because nothing from the NUL on is looked at.
    if (l.length != r.length) return false;
    const Unit* a = reinterpret_cast<const Unit*>(l.value.bytes);
    const unsigned char* b = r.value.bytes;
    for (int64_t i = 0; i < l.length / static_cast<int64_t>(sizeof(Unit)); ++i) {
        if (a[i] == 0) break;
        // memcmp is used because the byte string need not be aligned for a 16-bit read.
        if (std::memcmp(&a[i], b + i * static_cast<int64_t>(sizeof(Unit)), sizeof(Unit)) != 0) return false;
    }
    return true;
}

// Reached when the right operand is of a kind that operator== does not settle itself, such as
// DATE, UTC_TIME or BSTRING. Equality therefore depends on operand order: a DATE on the left can
// equal an INTEGER on the right, but an INTEGER on the left never equals a DATE.
bool EqualsByLeft(const TVariable& l, const TVariable& r) {
    const uint32_t rt = r.type;
    switch (l.type) {
    case TVariable::DATE:
        if (rt == TVariable::DATE) return l.value.day == r.value.day;
        // 864000000000 is the number of 100-nanosecond FILETIME ticks in a day. The division drops
        // the time of day, so 1728000000001 ticks fall on day 2 and equal the DATE 2; two UTC
        // times, however, must match to the tick.
        return rt == TVariable::UTC_TIME && l.value.day == r.value.bits / 864000000000ull;
    case TVariable::UTC_TIME:
        if (rt == TVariable::UTC_TIME) return l.value.bits == r.value.bits;
        return rt == TVariable::DATE && l.value.bits / 864000000000ull == r.value.day;
    case TVariable::ASTRING: return rt == TVariable::BSTRING && l.value.bytes && TextMatchesBytes<char>(l, r);
    case TVariable::WSTRING: return rt == TVariable::BSTRING && l.value.bytes && TextMatchesBytes<char16_t>(l, r);
    case TVariable::BSTRING:
        return rt == TVariable::BSTRING && l.length == r.length &&
               (l.length == 0 || std::memcmp(l.value.bytes, r.value.bytes, static_cast<size_t>(l.length)) == 0);
    default: return false;
    }
}

// Ordering: -1, 0, 1, or 2 when unordered.
constexpr int UNORDERED = 2;

// isDouble tells which of the two fields holds the value; the other one is 0.
struct Number {
    bool isDouble;
    int64_t integer;
    double decimal;
};

// Booleans, texts, byte strings and errors are no numbers for ordering and make the comparison
// unordered.
bool AsNumber(const TVariable& v, Number* n) {
    switch (v.type) {
    case TVariable::NONE: *n = {false, 0, 0}; return true;
    case TVariable::INTEGER:
    case TVariable::UTC_TIME: *n = {false, v.value.integer, 0}; return true;
    case TVariable::DECIMAL: *n = {true, 0, v.value.decimal}; return true;
    case TVariable::DATE: *n = {false, static_cast<int64_t>(v.value.day), 0}; return true;
    default: return false;
    }
}

template <class T> int Order(T a, T b) {
    if (a < b) return -1;
    if (b < a) return 1;
    // With a NaN on either side all three tests fail, which is how it ends up unordered.
    return a == b ? 0 : UNORDERED;
}

// Orders by code unit, without regard to locale, and goes on past NUL units. If one text is the
// start of the other, the shorter comes first: "ab" against "abc" agrees over 2 units, then
// Order(2, 3) gives -1.
template <class Unit> int OrderTexts(const TVariable& l, const TVariable& r) {
    const int64_t la = l.length / static_cast<int64_t>(sizeof(Unit)), lb = r.length / static_cast<int64_t>(sizeof(Unit));
    const Unit* a = reinterpret_cast<const Unit*>(l.value.bytes);
    const Unit* b = reinterpret_cast<const Unit*>(r.value.bytes);
    const int64_t n = la < lb ? la : lb;
    for (int64_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return Order(la, lb);
}

int Compare(const TVariable& l, const TVariable& r) {
    // Instantiated with unsigned char so that bytes from 0x80 up sort after ASCII even where char
    // is signed.
    if (l.type == TVariable::ASTRING && r.type == TVariable::ASTRING) return OrderTexts<unsigned char>(l, r);
    if (l.type == TVariable::WSTRING && r.type == TVariable::WSTRING) return OrderTexts<char16_t>(l, r);
    Number a, b;
    if (!AsNumber(l, &a) || !AsNumber(r, &b)) return UNORDERED;
    // NONE is 0 against a number but has no order against another NONE, so NONE <= NONE is false
    // while NONE == NONE is true.
    if (l.type == TVariable::NONE && r.type == TVariable::NONE) return UNORDERED;
    // AsNumber delivered ticks for the time, so they are replaced by whole days before they meet a
    // day number. The mirrored case follows.
    if (l.type == TVariable::DATE && r.type == TVariable::UTC_TIME)
        b.integer = static_cast<int64_t>(r.value.bits / 864000000000ull);
    if (l.type == TVariable::UTC_TIME && r.type == TVariable::DATE)
        a.integer = static_cast<int64_t>(l.value.bits / 864000000000ull);
    // One double makes the whole comparison run in doubles; two integers stay exact.
    if (a.isDouble || b.isDouble) {
        double x = a.isDouble ? a.decimal : static_cast<double>(a.integer);
        double y = b.isDouble ? b.decimal : static_cast<double>(b.integer);
        return Order(x, y);
    }
    return Order(a.integer, b.integer);
}

int CompareUnsigned(const TVariable& l, unsigned int right) {
    Number a;
    if (!AsNumber(l, &a)) return UNORDERED;
    if (a.isDouble) return Order(a.decimal, static_cast<double>(right));
    // Widening to 64 bits keeps the right side positive: an INTEGER -1 is less than 4294967295
    // instead of wrapping to it.
    return Order(a.integer, static_cast<int64_t>(right));
}

bool IsLogical(const TVariable& v) {
    return v.type == TVariable::INTEGER || v.type == TVariable::BOOLEAN;
}
// Precondition: IsLogical(v), since every kind other than BOOLEAN is read as an integer.
bool Truth(const TVariable& v) {
    return v.type == TVariable::BOOLEAN ? v.value.boolean : v.value.integer != 0;
}

} // namespace

bool TVariable::operator==(const TVariable& r) const {
    switch (r.type) {
    // NONE and a REFERENCE to null are equal in both directions; the REFERENCE case below holds
    // the other half.
    case NONE: return type == NONE || (type == REFERENCE && value.pointer == nullptr);
    case BOOLEAN: return EqualsBool(*this, r.value.boolean);
    case INTEGER: return EqualsInt(*this, r.value.integer);
    case DECIMAL: return EqualsDouble(*this, r.value.decimal);
    case ASTRING: return EqualsText(*this, r.value.text);
    case WSTRING: return EqualsWide(*this, r.value.wideText);
    case REFERENCE:
        return (type == NONE && r.value.pointer == nullptr) || (type == REFERENCE && value.pointer == r.value.pointer);
    case ERROR_MSG: return type == INTEGER && value.integer == r.inlineBuffer.integer;
    default: return EqualsByLeft(*this, r);
    }
}
bool TVariable::operator==(bool r) const {
    return EqualsBool(*this, r);
}
bool TVariable::operator==(int r) const {
    return EqualsInt(*this, r);
}
bool TVariable::operator==(unsigned int r) const {
    // The value widens without a change of sign, so 4294967295u does not equal an INTEGER -1.
    return EqualsInt(*this, r);
}
bool TVariable::operator==(long r) const {
    return EqualsInt(*this, r);
}
bool TVariable::operator==(long long r) const {
    return EqualsInt(*this, r);
}
bool TVariable::operator==(double r) const {
    return EqualsDouble(*this, r);
}
bool TVariable::operator==(const char* r) const {
    return EqualsText(*this, r);
}
bool TVariable::operator==(const unsigned char* r) const {
    return EqualsText(*this, reinterpret_cast<const char*>(r));
}
bool TVariable::operator==(const char16_t* r) const {
    return EqualsWide(*this, r);
}
// Being the plain negation, this is true for every pair that has no equality rule, and for NaN
// against itself.
bool TVariable::operator!=(const TVariable& r) const {
    return !(*this == r);
}
bool TVariable::operator!=(bool r) const {
    return !(*this == r);
}
bool TVariable::operator!=(int r) const {
    return !(*this == r);
}
bool TVariable::operator!=(unsigned int r) const {
    return !(*this == r);
}
bool TVariable::operator!=(long r) const {
    return !(*this == r);
}
bool TVariable::operator!=(long long r) const {
    return !(*this == r);
}
bool TVariable::operator!=(double r) const {
    return !(*this == r);
}
bool TVariable::operator!=(const char* r) const {
    return !(*this == r);
}
bool TVariable::operator!=(const unsigned char* r) const {
    return !(*this == r);
}
bool TVariable::operator!=(const char16_t* r) const {
    return !(*this == r);
}

// Compares with -1 exactly, because Compare also returns 2 for unordered pairs. For those all four
// relations are false, so a < b must not be rewritten as !(a >= b).
bool TVariable::operator<(const TVariable& r) const {
    return Compare(*this, r) == -1;
}
bool TVariable::operator<=(const TVariable& r) const {
    int c = Compare(*this, r);
    return c == -1 || c == 0;
}
bool TVariable::operator>(const TVariable& r) const {
    return Compare(*this, r) == 1;
}
bool TVariable::operator>=(const TVariable& r) const {
    int c = Compare(*this, r);
    return c == 1 || c == 0;
}
bool TVariable::operator<(unsigned int r) const {
    return CompareUnsigned(*this, r) == -1;
}
bool TVariable::operator<=(unsigned int r) const {
    int c = CompareUnsigned(*this, r);
    return c == -1 || c == 0;
}
bool TVariable::operator>(unsigned int r) const {
    return CompareUnsigned(*this, r) == 1;
}
bool TVariable::operator>=(unsigned int r) const {
    int c = CompareUnsigned(*this, r);
    return c == 1 || c == 0;
}

bool TVariable::operator!() const {
    // Structures are judged by length before the switch looks at their type.
    if (IsStructure(this)) return length == 0;
    switch (type) {
    case BOOLEAN: return !value.boolean;
    case INTEGER:
    case DATE:
    case UTC_TIME:
    case OS_HANDLE:
    case REFERENCE:
    case POINTER: return value.bits == 0;
    case DECIMAL: return value.decimal == 0.0;
    // A text counts as false only when empty; "0" and "false" are not empty, so ! gives false for
    // them.
    case ASTRING:
    case WSTRING:
    case BSTRING: return length == 0;
    case NONE:
    case ERROR_MSG:
    case KIND_13: return true;
    default: return false;
    }
}

// As an overloaded operator this does not short-circuit: both operands are evaluated before the
// call.
bool TVariable::operator&&(const TVariable& r) const {
    return IsLogical(*this) && IsLogical(r) && Truth(*this) && Truth(r);
}
bool TVariable::operator||(const TVariable& r) const {
    // Both sides must be INTEGER or BOOLEAN, so true || a text is false even though the left side
    // alone would decide it.
    return IsLogical(*this) && IsLogical(r) && (Truth(*this) || Truth(r));
}
