// Token scanner: one template per operation over char and char16_t, and the named twins.
#include "script/value/scanner.h"

#include "platform/crt.h"
#include "shared/utf.h"

#include <cassert>
#include <cstring>

namespace scan {
namespace {

// Every comparison goes through this zero-extended value. A plain char may be signed, so byte 0xC2
// would otherwise turn negative and match neither a constant such as 0xC2 nor a range test.
inline uint32_t Unit(char c) {
    return static_cast<unsigned char>(c);
}
inline uint32_t Unit(char16_t c) {
    return c;
}
// Reads *p without a bounds test, so each caller proves p < end first. The second operand is plain
// ASCII, which is why one comparison serves both unit widths.
template <class C> inline bool Is(const C* p, char ascii) {
    return Unit(*p) == static_cast<unsigned char>(ascii);
}
inline bool IsDigit(uint32_t c) {
    return c >= '0' && c <= '9';
}
inline bool IsLetter(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Decides where a word ends. Only ASCII letters, digits and the underscore count, so an accented
// letter or a byte of a multi-byte character ends an identifier.
inline bool IsIdentChar(uint32_t c) {
    return IsLetter(c) || IsDigit(c) || c == '_';
}
inline bool IsLineBreak(uint32_t c) {
    return c == '\r' || c == '\n';
}
// The value 0 to 15 of a hexadecimal digit in either case, or -1. Callers test for >= 0 before
// they shift the value in, because -1 would set every bit of the result.
inline int HexValue(uint32_t c) {
    if (IsDigit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// One unit of white space (NUL included); the 8-bit no-break space pair is handled by Width.
inline bool IsSpaceUnit(char c) {
    // The cast to unsigned char is required: the C runtime's isspace is undefined for negative
    // arguments other than EOF. NUL is tested separately because isspace does not accept it.
    return c == 0 || crt::isspace(static_cast<unsigned char>(c));
}
inline bool IsSpaceUnit(char16_t c) {
    if (c < 0x80) return c == 0 || c == u' ' || (c >= 0x09 && c <= 0x0D); // iswspace's ASCII part, inline
    return crt::iswspace(c);
}

// Units of white space at p (< end): 0 when none.
inline int SpaceWidth(const char* p, const char* end) {
    if (IsSpaceUnit(*p)) return 1;
    // The bytes C2 A0 are U+00A0 in UTF-8. The bounds test comes before p[1] is read, so a C2 as
    // the last byte is not white space.
    return Unit(*p) == 0xC2 && p + 1 < end && Unit(p[1]) == 0xA0 ? 2 : 0;
}
inline int SpaceWidth(const char16_t* p, const char16_t*) {
    return IsSpaceUnit(*p) ? 1 : 0;
}

// Steps by the width found at each position, so the two-byte no-break space is passed as a whole.
// The result lies between p and end, and equals end when nothing but white space is left.
template <class C> const C* SkipSpace(const C* p, const C* end) {
    while (p < end) {
        const int w = SpaceWidth(p, end);
        if (w == 0) break;
        p += w;
    }
    return p;
}

template <class C> const C* SkipDigits(const C* p, const C* end) {
    while (p < end && IsDigit(Unit(*p))) ++p;
    return p;
}

// Case-insensitive match of an upper-case ASCII word at p; the caller checks the room.
template <class C> bool MatchWord(const C* p, const char* upper) {
    for (; *upper != 0; ++p, ++upper) {
        const uint32_t c = Unit(*p);
        if (c != static_cast<unsigned char>(*upper) && c != static_cast<unsigned char>(*upper) + 32u) return false;
    }
    return true;
}

// The C runtime's saturating decimal conversion of [p, end): an optional '-' and digits.
template <class C> int64_t DecimalValue(const C* p, const C* end, int64_t low, int64_t high) {
    const bool negative = p < end && Is(p, '-');
    if (negative) ++p;
    // The magnitude allowed is one larger for negative numbers. Negating low itself would overflow
    // for INT64_MIN, so low + 1 is negated and the 1 is added back in unsigned arithmetic: for
    // INT32_MIN this gives 2147483648.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(low + 1)) + 1 : static_cast<uint64_t>(high);
    uint64_t magnitude = 0;
    for (; p < end; ++p) {
        const uint32_t digit = Unit(*p) - '0';
        // Tests before multiplying, so magnitude never passes limit. With limit 2147483647 and the
        // text 2147483648, magnitude is 214748364 at the last digit, (limit - 8) / 10 is
        // 214748363, and high is returned. A last digit of 7 gives 214748364 and passes.
        if (magnitude > (limit - digit) / 10) return negative ? low : high;
        magnitude = magnitude * 10 + digit;
    }
    return static_cast<int64_t>(negative ? 0 - magnitude : magnitude); // the lowest value included
}

// Skips white space and comments.  0x1001 for an unclosed block comment, a line comment that
// runs to end, and for end itself; *p is then left unchanged.
template <class C> uint32_t SkipSpaceAndComments(const C** pp, const C* end, const C** lastComment) {
    const C* p = *pp;
    for (;;) {
        p = SkipSpace(p, end);
        if (p + 1 < end && Is(p, '/') && Is(p + 1, '*')) {
            if (lastComment) *lastComment = p;
            const C* q = p + 2;
            while (q + 1 < end && !(Is(q, '*') && Is(q + 1, '/'))) ++q;
            if (q + 1 >= end) return SCAN_END_OF_TEXT;
            p = q + 2;
        } else if (p + 1 < end && Is(p, '/') && Is(p + 1, '/')) {
            if (lastComment) *lastComment = p;
            const C* q = p + 2;
            while (q < end && !IsLineBreak(Unit(*q))) ++q;
            if (q == end) return SCAN_END_OF_TEXT;
            // The line break belongs to the comment. CR LF is passed as one break, while a single
            // CR or LF is passed alone.
            p = q + (Is(q, '\r') && q + 1 < end && Is(q + 1, '\n') ? 2 : 1);
        } else {
            break;
        }
    }
    if (p == end) return SCAN_END_OF_TEXT;
    *pp = p;
    return SCAN_OK;
}

// From an opening quote at q: the position after the first unescaped quote of the same kind.
// With checkLines a line break first gives 0x1009.  A string without its closing quote gives
// 0x1001 (*after = end): an unterminated string is never taken for a complete one.
template <class C> uint32_t PassQuoted(const C* q, const C* end, bool checkLines, const C** after) {
    const uint32_t quote = Unit(*q);
    uint32_t backslashes = 0;
    for (const C* r = q + 1; r < end; ++r) {
        const uint32_t c = Unit(*r);
        // A quote is escaped when an odd run of backslashes stands directly before it. In a\" the
        // run is 1 and the string goes on; in a\\" the run is 2, the backslashes escape each
        // other, and the quote closes.
        if (c == quote && backslashes % 2 == 0) {
            *after = r + 1;
            return SCAN_OK;
        }
        // This return leaves *after unwritten, unlike the other two. The closing quote is tested
        // first, so a line break after the string does no harm.
        if (checkLines && IsLineBreak(c)) return SCAN_NEW_LINE_IN_STRING;
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    *after = end;
    return SCAN_END_OF_TEXT;
}

// A character literal whose opening quote is at s.
template <class C> uint32_t ReadCharLiteral(const C* s, const C* end, const C** outEnd, int64_t* value) {
    if (s + 1 < end && Is(s + 1, '\\')) {
        if (s + 3 >= end || !Is(s + 3, '\'')) return SCAN_NO_INTEGER;
        int64_t v;
        switch (Unit(s[2])) {
        case '\\': v = 92; break;
        case 'b': v = 8; break;
        case 'n': v = 10; break;
        case 'r': v = 13; break;
        case 't': v = 9; break;
        default: return SCAN_BAD_ESCAPE;
        }
        *value = v;
        *outEnd = s + 4;
        return SCAN_OK;
    }
    *value = s + 1 < end ? static_cast<int64_t>(Unit(s[1])) : 0;
    *outEnd = end - s > 3 ? s + 3 : end;
    return SCAN_OK;
}

// Shared by the 32-bit and 64-bit readers, which differ in hexDigits and in the limits. Three
// forms are tried in order: hexadecimal, character literal, decimal. Both outputs are optional and
// are written only at the end, so a failure leaves them untouched.
template <class C>
uint32_t ReadInteger(const C* p, const C* end, const C** outEnd, int64_t* value, int hexDigits, int64_t low,
                     int64_t high) {
    p = SkipSpace(p, end);
    if (p == end) return SCAN_END_OF_TEXT;
    const C* stop;
    int64_t v;
    // Must be tested before the decimal form, which would otherwise read 0x1F as 0 and stop at the
    // x.
    if (Is(p, '0') && p + 1 < end && (Is(p + 1, 'x') || Is(p + 1, 'X'))) {
        uint64_t bits = 0;
        const C* q = p + 2;
        // Takes at most hexDigits digits and leaves further ones unread, so bits cannot overflow.
        // With 8 as the limit, 0x123456789 ends before the 9.
        for (int n = 0; q < end && n < hexDigits && HexValue(Unit(*q)) >= 0; ++q, ++n)
            bits = bits << 4 | static_cast<uint64_t>(HexValue(Unit(*q)));
        // Hexadecimal text gives a bit pattern, not a saturated number. With 8 digits, 0xFFFFFFFF
        // goes through uint32_t and int32_t and becomes -1; the 16-digit form treats its top bit
        // the same way.
        v = hexDigits == 8 ? static_cast<int32_t>(static_cast<uint32_t>(bits)) : static_cast<int64_t>(bits);
        stop = q;
    } else if (Is(p, '\'') || (Is(p, 'u') && p + 1 < end && Is(p + 1, '\''))) {
        // ReadCharLiteral expects the quote itself, so a leading u is stepped over here.
        const uint32_t r = ReadCharLiteral(Is(p, 'u') ? p + 1 : p, end, &stop, &v);
        if (r != SCAN_OK) return r;
    } else {
        if (!Is(p, '-') && !IsDigit(Unit(*p))) return SCAN_NO_INTEGER;
        stop = SkipDigits(Is(p, '-') ? p + 1 : p, end);
        v = DecimalValue(p, stop, low, high);
    }
    if (outEnd) *outEnd = stop;
    if (value) *value = v;
    return SCAN_OK;
}

// The literal digits of a D or T literal.
template <class C>
uint32_t ReadLetterLiteral(const C* p, const C* end, char letter, uint32_t noDigits, const C** outEnd,
                           int64_t* value, int64_t low, int64_t high) {
    p = SkipSpace(p, end);
    if (p == end || !Is(p, letter)) return SCAN_END_OF_TEXT;
    if (p + 1 >= end || !IsDigit(Unit(p[1]))) return noDigits;
    const C* stop = SkipDigits(p + 1, end);
    if (outEnd) *outEnd = stop;
    if (value) *value = DecimalValue(p + 1, stop, low, high);
    return SCAN_OK;
}

} // namespace

// The bounds test comes first because SpaceWidth reads *p. At end the answer is false.
template <class C> bool IsWhiteSpace(const C* p, const C* end) {
    return p < end && SpaceWidth(p, end) != 0;
}

template <class C> int32_t LineAndColumn(const C* start, const C* position, int32_t* column) {
    int32_t line = 1, col = 1;
    for (const C* p = start; p < position; ++p) {
        if (Is(p, '\r')) {
            // The second half of a pair is joined only if it also lies before position. For a
            // position between CR and LF, the CR alone already counts as the line end.
            if (p + 1 < position && Is(p + 1, '\n')) ++p;
            ++line;
            col = 1;
        } else if (Is(p, '\n')) {
            if (p + 1 < position && Is(p + 1, '\r')) ++p; // LF CR is one line end, as CR LF
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    if (column) *column = col;
    return line;
}

// Needs one unit after the word to see that it ends there: TRUE; is accepted, but TRUE directly at
// end is not. ReadBoolean does accept the word at end, so the two can differ on the last word of a
// text.
template <class C> bool BooleanAhead(const C* p, const C* end) {
    p = SkipSpace(p, end);
    if (end - p >= 5 && MatchWord(p, "TRUE") && !IsIdentChar(Unit(p[4]))) return true;
    return end - p >= 6 && MatchWord(p, "FALSE") && !IsIdentChar(Unit(p[5]));
}

// A test without output. It accepts the same start as ReadLetterLiteral: the upper-case letter
// with a digit directly after it, such as D5.
template <class C> bool LetterLiteralAhead(const C* p, const C* end, char letter) {
    p = SkipSpace(p, end);
    return end - p >= 2 && Is(p, letter) && IsDigit(Unit(p[1]));
}

// Answers true only when a point or an exponent shows that the number is no integer. So 1.5, .5,
// -.5, 1e5 and 1e-5 are decimals here, while 12, 5. and 1e+5 are not.
template <class C> bool DecimalAhead(const C* p, const C* end) {
    p = SkipSpace(p, end);
    if (p + 1 < end && Is(p, '.') && IsDigit(Unit(p[1]))) return true;
    if (end - p < 2 || (!Is(p, '-') && !IsDigit(Unit(*p)))) return false;
    // Starting at p + 1 passes the minus or the first digit, whichever stands at p.
    const C* q = SkipDigits(p + 1, end);
    if (q == end) return false;
    if (Is(q, '.')) return q + 1 < end && IsDigit(Unit(q[1]));
    if (!Is(q, 'e') && !Is(q, 'E')) return false;
    if (q + 1 < end && IsDigit(Unit(q[1]))) return true;
    return q + 2 < end && Is(q + 1, '-') && IsDigit(Unit(q[2]));
}

// Looks for a decimal integer first and, if charLiterals is set, for a character literal with an
// optional u. Hexadecimal text is accepted through its leading 0, so for 0x1F *digitsEnd is the
// position of the x.
template <class C> bool IntegerAhead(const C* p, const C* end, const C** digitsEnd, bool charLiterals) {
    p = SkipSpace(p, end);
    if (p == end) return false;
    if (IsDigit(Unit(*p)) || (Is(p, '-') && p + 1 < end && IsDigit(Unit(p[1])))) {
        // This is the sole place where *digitsEnd is written; a match on a character literal
        // leaves it as the caller set it.
        if (digitsEnd) *digitsEnd = SkipDigits(p + 1, end);
        return true;
    }
    if (!charLiterals) return false;
    const C* q = Is(p, 'u') ? p + 1 : p; // the opening quote
    if (q >= end || !Is(q, '\'')) return false;
    // First the plain form, quote, unit, quote; the line after it takes the escaped form with one
    // more unit. Which escape letter is used is not tested here, so ReadCharLiteral may still
    // refuse it with SCAN_BAD_ESCAPE.
    if (end - q >= 3 && Is(q + 2, '\'')) return true;
    return end - q >= 4 && Is(q + 1, '\\') && Is(q + 3, '\'');
}

// Either word must be followed by end or by a unit that cannot continue an identifier: TRUE) is
// read, TRUE_ is not. The outputs stay untouched on failure.
template <class C> uint32_t ReadBoolean(const C* p, const C* end, const C** outEnd, bool* value) {
    p = SkipSpace(p, end);
    if (end - p < 4) return SCAN_END_OF_TEXT;
    bool v;
    const C* stop;
    if (MatchWord(p, "TRUE") && (p + 4 == end || !IsIdentChar(Unit(p[4])))) {
        v = true;
        stop = p + 4;
    } else if (end - p < 5) {
        return SCAN_END_OF_TEXT;
    } else if (MatchWord(p, "FALSE") && (p + 5 == end || !IsIdentChar(Unit(p[5])))) {
        v = false;
        stop = p + 5;
    } else {
        return SCAN_NOT_BOOLEAN;
    }
    if (outEnd) *outEnd = stop;
    if (value) *value = v;
    return SCAN_OK;
}

// Reads into a 64-bit local because ReadInteger works in that width. The limits passed here, and
// the 8-digit hexadecimal form, keep v within 32 bits, so the cast loses nothing.
template <class C> uint32_t ReadInt32(const C* p, const C* end, const C** outEnd, int32_t* value) {
    int64_t v;
    const uint32_t r = ReadInteger(p, end, outEnd, &v, 8, INT32_MIN, INT32_MAX);
    if (r == SCAN_OK && value) *value = static_cast<int32_t>(v);
    return r;
}

template <class C> uint32_t ReadInt64(const C* p, const C* end, const C** outEnd, int64_t* value) {
    return ReadInteger(p, end, outEnd, value, 16, INT64_MIN, INT64_MAX);
}

// Keeps two end positions: q, the end of the token given to the caller, and t, the end of the text
// that is converted. They differ for 1.5e+3, where the token ends before the e but the value is
// 1500.
template <class C> uint32_t ReadDecimal(const C* p, const C* end, const C** outEnd, double* value) {
    p = SkipSpace(p, end);
    if (p == end) return SCAN_END_OF_TEXT;
    const C* q = SkipDigits(Is(p, '-') ? p + 1 : p, end);
    const auto isExponent = [&](const C* x) { return x < end && (Is(x, 'e') || Is(x, 'E')); };
    // An integer is no decimal: a point or an exponent letter must follow the digits.
    const bool point = q < end && Is(q, '.');
    if (!point && !isExponent(q)) {
        // Digits or a minus without a point or exponent are refused. If nothing numeric stands at
        // p at all, the read succeeds instead with value 0 and an empty token, so a caller can
        // tell this case by *outEnd being the first non-space position.
        if (q != p) return SCAN_NOT_DECIMAL;
        if (outEnd) *outEnd = p;
        if (value) *value = 0;
        return SCAN_OK;
    }
    if (point) q = SkipDigits(q + 1, end);
    // The exponent letter belongs to the number only with a '-' or a digit after it.
    if (isExponent(q) && q + 1 < end && (Is(q + 1, '-') || IsDigit(Unit(q[1]))))
        q = SkipDigits(Is(q + 1, '-') ? q + 2 : q + 1, end);
    // The C runtime converts the longest number at p; it may reach past the scanned end (an
    // exponent with '+' belongs to the value but not to the token).  Its extent ends at end.
    const C* t = q;
    // Applies when the exponent was not taken into q. At least one digit must follow the optional
    // sign, otherwise t stays at q and the letter is left out: 2e converts as 2.
    if (t < end && (Is(t, 'e') || Is(t, 'E'))) {
        const C* s = t + 1;
        if (s < end && (Is(s, '+') || Is(s, '-'))) ++s;
        if (s < end && IsDigit(Unit(*s))) t = SkipDigits(s, end);
    }
    double v;
    char local[512];
    // Less than, not equal, because the copy needs one more byte for its NUL; up to 511 units go
    // through the local buffer. The copy also stops the conversion at t, whatever text follows.
    if (t - p < static_cast<std::ptrdiff_t>(sizeof local)) {
        char* o = local;
        // Narrowing is lossless: everything between p and t is a digit, a sign, a point or an
        // exponent letter.
        for (const C* s = p; s < t; ++s) *o++ = static_cast<char>(Unit(*s));
        *o = 0;
        v = crt::strtod(local, nullptr);
    } else {
        // A very long number: the text is NUL-terminated at end by contract.
        if constexpr (sizeof(C) == 1) {
            v = crt::strtod(reinterpret_cast<const char*>(p), nullptr);
        } else {
            v = crt::wcstod(reinterpret_cast<const char16_t*>(p), nullptr);
        }
    }
    if (outEnd) *outEnd = q;
    if (value) *value = v;
    return SCAN_OK;
}

// The digits after the D are read as one whole number and held to the 32-bit range, so the cast is
// exact. *day is written only on success.
template <class C> uint32_t ReadDateLiteral(const C* p, const C* end, const C** outEnd, int32_t* day) {
    int64_t v;
    const uint32_t r = ReadLetterLiteral(p, end, 'D', SCAN_NO_DATE_DIGITS, outEnd, &v, INT32_MIN, INT32_MAX);
    if (r == SCAN_OK && day) *day = static_cast<int32_t>(v);
    return r;
}

template <class C> uint32_t ReadUTCTimeLiteral(const C* p, const C* end, const C** outEnd, int64_t* ticks) {
    return ReadLetterLiteral(p, end, 'T', SCAN_NO_TIME_DIGITS, outEnd, ticks, INT64_MIN, INT64_MAX);
}

// Returns either a whole identifier or a single unit. Digits are not gathered, so 12 comes back as
// 1 first, and callers that expect a number need one of the number readers. *outStart is the
// position after the skipped space and comments.
template <class C>
uint32_t ScanToken(const C* p, const C* end, const C** outEnd, const C** outStart, const C** lastComment) {
    // Cleared before the skip so that a null result means no comment was met in this call. After a
    // failure it may still point at the comment that ran to the end.
    if (lastComment) *lastComment = nullptr;
    const uint32_t r = SkipSpaceAndComments(&p, end, lastComment);
    if (r != SCAN_OK) return r;
    const C* q = p + 1;
    if (IsLetter(Unit(*p)) || Is(p, '_'))
        while (q < end && IsIdentChar(Unit(*q))) ++q;
    if (outStart) *outStart = p;
    if (outEnd) *outEnd = q;
    return SCAN_OK;
}

// Finds a quoted string behind white space and comments. The range returned includes the quotes,
// and the prefix if one was accepted, which is the form the unescapers can strip.
template <class C>
uint32_t ScanQuoted(const C* p, const C* end, const C** outEnd, const C** outStart, bool singleQuotes,
                    bool prefixes) {
    uint32_t r = SkipSpaceAndComments(&p, end, static_cast<const C**>(nullptr));
    if (r != SCAN_OK) return r;
    // Tests its own bounds, so it can be asked about p + 1 even when p is the last unit.
    const auto opens = [&](const C* q) { return q < end && (Is(q, '"') || (singleQuotes && Is(q, '\''))); };
    const C* quote = p;
    if (prefixes && (Is(p, 'L') || Is(p, 'u')) && opens(p + 1)) quote = p + 1;
    if (!opens(quote)) return SCAN_NO_STRING;
    const C* after;
    // Line breaks are checked here, so a string must close on the line it starts on.
    // ScanValueToken passes false and lets strings run over several lines.
    r = PassQuoted(quote, end, true, &after);
    if (r != SCAN_OK) return r;
    if (outStart) *outStart = p;
    if (outEnd) *outEnd = after;
    return SCAN_OK;
}

// Skips white space but not comments, then takes either a quoted string or a run up to the next
// white space. With plain set, both quote kinds open a string and no prefix is known; without it,
// a single quote opens one only after L or u.
template <class C>
uint32_t ScanValueToken(const C* p, const C* end, const C** outEnd, const C** outStart, bool plain) {
    p = SkipSpace(p, end);
    if (p == end) return SCAN_END_OF_TEXT;
    const C* quote = nullptr;
    if (!plain && (Is(p, 'L') || Is(p, 'u')) && p + 1 < end && (Is(p + 1, '"') || Is(p + 1, '\'')))
        quote = p + 1;
    else if (Is(p, '"') || (plain && Is(p, '\'')))
        quote = p;
    const C* after;
    if (quote) {
        const uint32_t r = PassQuoted(quote, end, false, &after);
        if (r != SCAN_OK) return r;
    } else {
        after = p;
        while (after < end && (*after == 0 || SpaceWidth(after, end) == 0)) ++after;
        if (after == p) return SCAN_NO_STRING;
    }
    if (outStart) *outStart = p;
    if (outEnd) *outEnd = after;
    return SCAN_OK;
}

// The common frame of the searches: at or beyond end, and the walk before end.
template <class C, class Match>
uint32_t Search(const C* p, const C* end, const C** out, bool after, bool pair, Match match) {
    if (p > end) return SCAN_CHAR_NOT_FOUND;
    if (p == end) {
        // A single-unit search that starts at end still looks at the unit there, so that unit must
        // be readable. This lets a search for the NUL at end succeed; with after set the result is
        // then end + 1.
        if (!pair && match(p)) {
            if (out) *out = after ? p + 1 : p;
            return SCAN_OK;
        }
        // A pair cannot lie at end; the 8-bit pair search reports that as not found.
        return pair && !after ? SCAN_CHAR_NOT_FOUND : SCAN_END_OF_TEXT;
    }
    // A pair search stops one unit earlier, because match reads q[1] and both units must lie
    // before end.
    for (const C* q = p; q + (pair ? 1 : 0) < end; ++q) {
        if (match(q)) {
            if (out) *out = after ? q + (pair ? 2 : 1) : q;
            return SCAN_OK;
        }
    }
    return SCAN_END_OF_TEXT;
}

template <class C> uint32_t FindPair(const C* p, const C* end, C first, C second, const C** out, bool after) {
    // match is called only with q + 1 < end, since the frame skips it for pairs at end; that is
    // what makes reading q[1] valid.
    return Search(p, end, out, after, true, [&](const C* q) { return q[0] == first && q[1] == second; });
}

template <class C> uint32_t FindOne(const C* p, const C* end, C wanted, const C** out, bool after) {
    return Search(p, end, out, after, false, [&](const C* q) { return *q == wanted; });
}

template <class C> uint32_t FindEither(const C* p, const C* end, C first, C second, const C** out, bool after) {
    return Search(p, end, out, after, false, [&](const C* q) { return *q == first || *q == second; });
}

// Counts nesting from depth 1, so p is expected just after an opening bracket unless advanceFirst
// is set. For a(b)c) the depth goes 1, 2, 1, 0 and *outEnd is the position after the last bracket.
template <class C>
uint32_t SkipBracketed(const C* p, const C* end, C open, C close, const C** outEnd, bool advanceFirst) {
    if (advanceFirst) {
        while (p < end && *p != open) ++p;
        if (p < end) ++p;
    }
    int64_t depth = 1;
    while (depth != 0 && p < end) {
        // Strings and comments do not count while at least three units remain.
        while (end - p >= 3) {
            if ((Is(p, 'L') || Is(p, 'u')) && Is(p + 1, '"')) {
                // PassQuoted takes its start by value and writes the new position straight into p.
                // Brackets inside the string are thus never counted, and the loop then looks for
                // another string or comment.
                if (PassQuoted(p + 1, end, false, &p) != SCAN_OK) return SCAN_END_OF_TEXT;
            } else if (Is(p, '"')) {
                if (PassQuoted(p, end, false, &p) != SCAN_OK) return SCAN_END_OF_TEXT;
            } else if (Is(p, '/') && Is(p + 1, '"') && sizeof(C) == 2) {
                ++p; // the quote after a slash is an ordinary character
                break;
            } else if (Is(p, '/') && Is(p + 1, '*')) {
                const C* q = p + 2;
                while (q + 1 < end && !(Is(q, '*') && Is(q + 1, '/'))) ++q;
                if (q + 1 >= end) return SCAN_END_OF_TEXT;
                p = q; // the star and the slash follow as ordinary characters
            } else if (Is(p, '/') && Is(p + 1, '/')) {
                const C* q = p + 2;
                while (q < end && !IsLineBreak(Unit(*q))) ++q;
                // Stops on the last unit of the line break, which is then consumed below as an
                // ordinary unit.
                if (q < end && Is(q, '\r') && q + 1 < end && Is(q + 1, '\n')) ++q;
                p = q;
                break;
            } else {
                break;
            }
        }
        // A string or comment may have ended exactly at end, so the bound is tested again before a
        // unit is read.
        if (p >= end) break;
        const C c = *p++;
        // The closing bracket is tested first. If open and close are the same unit, each
        // occurrence therefore closes and nothing nests.
        if (c == close)
            --depth;
        else if (c == open)
            ++depth;
    }
    if (depth != 0) return SCAN_END_OF_TEXT;
    if (outEnd) *outEnd = p;
    return SCAN_OK;
}

// The template bodies are defined in this source, so other sources can link only to what is
// instantiated explicitly. A new scan template used elsewhere needs a line here, and a changed
// signature must be changed here too.
#define SCAN_INSTANTIATE(C)                                                                                  \
    template bool IsWhiteSpace<C>(const C*, const C*);                                                       \
    template int32_t LineAndColumn<C>(const C*, const C*, int32_t*);                                         \
    template bool BooleanAhead<C>(const C*, const C*);                                                       \
    template bool LetterLiteralAhead<C>(const C*, const C*, char);                                           \
    template bool DecimalAhead<C>(const C*, const C*);                                                       \
    template bool IntegerAhead<C>(const C*, const C*, const C**, bool);                                      \
    template uint32_t ReadBoolean<C>(const C*, const C*, const C**, bool*);                                  \
    template uint32_t ReadInt32<C>(const C*, const C*, const C**, int32_t*);                                 \
    template uint32_t ReadInt64<C>(const C*, const C*, const C**, int64_t*);                                 \
    template uint32_t ReadDecimal<C>(const C*, const C*, const C**, double*);                                \
    template uint32_t ReadDateLiteral<C>(const C*, const C*, const C**, int32_t*);                           \
    template uint32_t ReadUTCTimeLiteral<C>(const C*, const C*, const C**, int64_t*);                        \
    template uint32_t ScanToken<C>(const C*, const C*, const C**, const C**, const C**);                     \
    template uint32_t ScanQuoted<C>(const C*, const C*, const C**, const C**, bool, bool);                   \
    template uint32_t ScanValueToken<C>(const C*, const C*, const C**, const C**, bool);                     \
    template uint32_t FindPair<C>(const C*, const C*, C, C, const C**, bool);                                \
    template uint32_t FindOne<C>(const C*, const C*, C, const C**, bool);                                    \
    template uint32_t FindEither<C>(const C*, const C*, C, C, const C**, bool);                              \
    template uint32_t SkipBracketed<C>(const C*, const C*, C, C, const C**, bool);
SCAN_INSTANTIATE(char)
SCAN_INSTANTIATE(char16_t)
#undef SCAN_INSTANTIATE

} // namespace scan

// ---- Named twins ------------------------------------------------------------------------

int32_t GetLineAndColumn(const char* start, const char* position, int32_t* column) {
    return scan::LineAndColumn(start, position, column);
}
int32_t GetLineAndColumnW(const char16_t* start, const char16_t* position, int32_t* column) {
    return scan::LineAndColumn(start, position, column);
}
bool IsBooleanAhead(const char* p, const char* end) {
    return scan::BooleanAhead(p, end);
}
bool IsBooleanAheadW(const char16_t* p, const char16_t* end) {
    return scan::BooleanAhead(p, end);
}
bool IsDateLiteralAhead(const char* p, const char* end) {
    return scan::LetterLiteralAhead(p, end, 'D');
}
bool IsDateLiteralAheadW(const char16_t* p, const char16_t* end) {
    return scan::LetterLiteralAhead(p, end, 'D');
}
bool IsUTCTimeLiteralAhead(const char* p, const char* end) {
    return scan::LetterLiteralAhead(p, end, 'T');
}
bool IsUTCTimeLiteralAheadW(const char16_t* p, const char16_t* end) {
    return scan::LetterLiteralAhead(p, end, 'T');
}
bool IsDecimalAhead(const char* p, const char* end) {
    return scan::DecimalAhead(p, end);
}
bool IsDecimalAheadW(const char16_t* p, const char16_t* end) {
    return scan::DecimalAhead(p, end);
}
bool IsIntegerAhead(const char* p, const char* end, const char** digitsEnd, bool charLiterals) {
    return scan::IntegerAhead(p, end, digitsEnd, charLiterals);
}
bool IsIntegerAheadW(const char16_t* p, const char16_t* end, const char16_t** digitsEnd, bool charLiterals) {
    return scan::IntegerAhead(p, end, digitsEnd, charLiterals);
}
// Asks the C runtime about one byte. Unlike the scan templates it does not count NUL as white
// space and does not know the two-byte no-break space. There is no end, so p must be readable.
bool IsSpaceAt(const char* p) {
    return crt::isspace(static_cast<unsigned char>(*p));
}
uint32_t ReadBoolean(const char* p, const char* end, const char** outEnd, bool* value) {
    return scan::ReadBoolean(p, end, outEnd, value);
}
uint32_t ReadBooleanW(const char16_t* p, const char16_t* end, const char16_t** outEnd, bool* value) {
    return scan::ReadBoolean(p, end, outEnd, value);
}
uint32_t ReadInt32(const char* p, const char* end, const char** outEnd, int32_t* value) {
    return scan::ReadInt32(p, end, outEnd, value);
}
uint32_t ReadInt32W(const char16_t* p, const char16_t* end, const char16_t** outEnd, int32_t* value) {
    return scan::ReadInt32(p, end, outEnd, value);
}
uint32_t ReadInt64(const char* p, const char* end, const char** outEnd, int64_t* value) {
    return scan::ReadInt64(p, end, outEnd, value);
}
uint32_t ReadInt64W(const char16_t* p, const char16_t* end, const char16_t** outEnd, int64_t* value) {
    return scan::ReadInt64(p, end, outEnd, value);
}
uint32_t ReadDecimal(const char* p, const char* end, const char** outEnd, double* value) {
    return scan::ReadDecimal(p, end, outEnd, value);
}
uint32_t ReadDecimalW(const char16_t* p, const char16_t* end, const char16_t** outEnd, double* value) {
    return scan::ReadDecimal(p, end, outEnd, value);
}
uint32_t ReadDateLiteral(const char* p, const char* end, const char** outEnd, int32_t* day) {
    return scan::ReadDateLiteral(p, end, outEnd, day);
}
uint32_t ReadDateLiteralW(const char16_t* p, const char16_t* end, const char16_t** outEnd, int32_t* day) {
    return scan::ReadDateLiteral(p, end, outEnd, day);
}
uint32_t ReadUTCTimeLiteral(const char* p, const char* end, const char** outEnd, int64_t* ticks) {
    return scan::ReadUTCTimeLiteral(p, end, outEnd, ticks);
}
uint32_t ReadUTCTimeLiteralW(const char16_t* p, const char16_t* end, const char16_t** outEnd, int64_t* ticks) {
    return scan::ReadUTCTimeLiteral(p, end, outEnd, ticks);
}
uint32_t ScanToken(const char* p, const char* end, const char** outEnd, const char** outStart,
                   const char** lastComment) {
    return scan::ScanToken(p, end, outEnd, outStart, lastComment);
}
uint32_t ScanTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart,
                    const char16_t** lastComment) {
    return scan::ScanToken(p, end, outEnd, outStart, lastComment);
}
// Prefixes are off: an L or u before the quote gives SCAN_NO_STRING. The ScanPrefixedQuoted twins
// below accept one.
uint32_t ScanQuoted(const char* p, const char* end, const char** outEnd, const char** outStart, bool singleQuotes) {
    return scan::ScanQuoted(p, end, outEnd, outStart, singleQuotes, false);
}
uint32_t ScanQuotedW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart,
                     bool singleQuotes) {
    return scan::ScanQuoted(p, end, outEnd, outStart, singleQuotes, false);
}
uint32_t ScanPrefixedQuoted(const char* p, const char* end, const char** outEnd, const char** outStart,
                            bool singleQuotes) {
    return scan::ScanQuoted(p, end, outEnd, outStart, singleQuotes, true);
}
uint32_t ScanPrefixedQuotedW(const char16_t* p, const char16_t* end, const char16_t** outEnd,
                             const char16_t** outStart, bool singleQuotes) {
    return scan::ScanQuoted(p, end, outEnd, outStart, singleQuotes, true);
}
// Passes plain as false, so L and u prefixes are recognized; the ScanPlainValueToken twins pass
// true.
uint32_t ScanValueToken(const char* p, const char* end, const char** outEnd, const char** outStart) {
    return scan::ScanValueToken(p, end, outEnd, outStart, false);
}
uint32_t ScanValueTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart) {
    return scan::ScanValueToken(p, end, outEnd, outStart, false);
}
uint32_t ScanPlainValueToken(const char* p, const char* end, const char** outEnd, const char** outStart) {
    return scan::ScanValueToken(p, end, outEnd, outStart, true);
}
uint32_t ScanPlainValueTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd,
                              const char16_t** outStart) {
    return scan::ScanValueToken(p, end, outEnd, outStart, true);
}
uint32_t FindCharPair(const char* p, const char* end, char first, char second, const char** position) {
    return scan::FindPair(p, end, first, second, position, false);
}
// The 16-bit searches return the position after the match, while the 8-bit ones return the match
// itself. The two widths are therefore not interchangeable in a caller.
uint32_t SkipPastCharPairW(const char16_t* p, const char16_t* end, char16_t first, char16_t second,
                           const char16_t** position) {
    return scan::FindPair(p, end, first, second, position, true);
}
uint32_t FindChar(const char* p, const char* end, char wanted, const char** position) {
    return scan::FindOne(p, end, wanted, position, false);
}
uint32_t SkipPastCharW(const char16_t* p, const char16_t* end, char16_t wanted, const char16_t** position) {
    return scan::FindOne(p, end, wanted, position, true);
}
uint32_t FindEitherChar(const char* p, const char* end, char first, char second, const char** position) {
    return scan::FindEither(p, end, first, second, position, false);
}
uint32_t SkipPastEitherCharW(const char16_t* p, const char16_t* end, char16_t first, char16_t second,
                             const char16_t** position) {
    return scan::FindEither(p, end, first, second, position, true);
}
uint32_t SkipBracketed(const char* p, const char* end, char open, char close, const char** outEnd,
                       bool advanceFirst) {
    return scan::SkipBracketed(p, end, open, close, outEnd, advanceFirst);
}
uint32_t SkipBracketedW(const char16_t* p, const char16_t* end, char16_t open, char16_t close,
                        const char16_t** outEnd, bool advanceFirst) {
    return scan::SkipBracketed(p, end, open, close, outEnd, advanceFirst);
}

// ---- Quoting writers ----------------------------------------------------------------------

namespace {

// The escape letter of a character the writers escape, or 0.
char QuotedEscape(uint32_t c) {
    switch (c) {
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

// Writes up to two bytes when both fit before the byte kept for the NUL.
bool Put(char** out, char* limit, char a, char b) {
    const std::ptrdiff_t need = b ? 2 : 1;
    if (limit - *out < need) return false;
    *(*out)++ = a;
    if (b) *(*out)++ = b;
    return true;
}

// The common exit of both writers once the output has room for a NUL. A result of SCAN_OK adds the
// closing quote, which may itself not fit and turn the result into SCAN_OUTPUT_FULL.
uint32_t FinishQuoted(char** cursor, char* out, char* limit, uint32_t result) {
    if (result == SCAN_OK && !Put(&out, limit, '"', 0)) result = SCAN_OUTPUT_FULL;
    *out = 0; // the byte kept for the NUL
    *cursor = out;
    return result;
}

} // namespace

// Writes the text between quotes with the five escapes of QuotedEscape; other bytes are copied
// unchanged. For a"b the result is six bytes plus the NUL, so seven bytes are needed. On
// SCAN_OUTPUT_FULL the part that fitted stays in place.
uint32_t WriteQuotedString(const char* text, const char* textEnd, char** cursor, char* outEnd) {
    char* out = *cursor;
    // Without room for even the NUL, nothing is written and the cursor does not move.
    if (outEnd <= out) return SCAN_OUTPUT_FULL;
    char* const limit = outEnd - 1;
    if (!Put(&out, limit, '"', 0)) return FinishQuoted(cursor, out, limit, SCAN_OUTPUT_FULL);
    for (const char* p = text; p < textEnd; ++p) {
        const char e = QuotedEscape(static_cast<unsigned char>(*p));
        if (!(e ? Put(&out, limit, '\\', e) : Put(&out, limit, *p, 0)))
            return FinishQuoted(cursor, out, limit, SCAN_OUTPUT_FULL);
    }
    return FinishQuoted(cursor, out, limit, SCAN_OK);
}

// The same layout as WriteQuotedString, but the input is decoded from UTF-16 and written as UTF-8.
// Room must be counted in encoded bytes, not in input units: U+20AC takes three.
uint32_t WriteQuotedStringW(const char16_t* text, const char16_t* textEnd, char** cursor, char* outEnd) {
    char* out = *cursor;
    if (outEnd <= out) return SCAN_OUTPUT_FULL;
    char* const limit = outEnd - 1;
    if (!Put(&out, limit, '"', 0)) return FinishQuoted(cursor, out, limit, SCAN_OUTPUT_FULL);
    const char16_t* p = text;
    while (p < textEnd) {
        uint32_t c;
        Utf16DecodeChar(&p, textEnd, &c);
        // The test runs on the decoded code point. An escape is written as two ASCII bytes, and
        // the UTF-8 encoder is skipped for it.
        if (const char e = QuotedEscape(c)) {
            if (!Put(&out, limit, '\\', e)) return FinishQuoted(cursor, out, limit, SCAN_OUTPUT_FULL);
            continue;
        }
        uint8_t* o = reinterpret_cast<uint8_t*>(out);
        // The encoder receives limit rather than outEnd, which keeps the NUL byte out of its
        // reach. A nonzero code from it is handed to the caller as the result.
        const uint32_t r = Utf8EncodeChar(c, &o, reinterpret_cast<uint8_t*>(limit));
        out = reinterpret_cast<char*>(o);
        if (r != 0) return FinishQuoted(cursor, out, limit, r);
    }
    return FinishQuoted(cursor, out, limit, SCAN_OK);
}

// ---- Unescapers ---------------------------------------------------------------------------

namespace {

using scan::HexValue;
using scan::Is;
using scan::Unit;

// Only Utf8 changes how Unescape reads its input; Bytes and Wide both copy unit by unit.
enum class InForm { Bytes, Utf8, Wide };

// What differs between the five unescapers.
struct UnescapeForm {
    InForm input;
    bool slashAndU;     // \/ and \u are known
    bool stripPrefix;   // an L or u before the opening quote is stripped
    int hexDigits;      // after \x
    int octalDigits;
    // The length is multiplied by the unit size when set: two UTF-16 units are reported as 4,
    // otherwise as 2. The NUL is not counted.
    bool lengthInBytes; // a UTF-16 output reports bytes
};

// The write position and its bound for one run of Unescape. The invariant out <= limit leaves a
// place for the final NUL at every moment.
template <class O> struct Output {
    O* out;
    O* limit; // the last unit, kept for the NUL
    // Stores one unit cut to the output width. When the output is full it returns false and writes
    // nothing.
    bool Put(uint32_t unit) {
        if (out >= limit) return false;
        *out++ = static_cast<O>(unit);
        return true;
    }
    // A code point in the output's own encoding (UTF-8 or UTF-16).
    bool PutCodePoint(uint32_t cp) {
        if constexpr (sizeof(O) == 1) {
            uint8_t* o = reinterpret_cast<uint8_t*>(out);
            if (Utf8EncodeChar(cp, &o, reinterpret_cast<uint8_t*>(limit)) != 0) return false;
            out = reinterpret_cast<O*>(o);
        } else {
            if (Utf16EncodeChar(cp, &out, limit) != 0) return false;
        }
        return true;
    }
};

// Reads up to maxDigits digits and reports where it stopped. An empty run gives 0 with *after
// equal to p, so callers compare positions, not values, to find missing digits.
template <class I> uint32_t HexRun(const I* p, const I* end, int maxDigits, const I** after) {
    uint32_t v = 0;
    int n = 0;
    for (; p < end && n < maxDigits && HexValue(Unit(*p)) >= 0; ++p, ++n) v = v << 4 | HexValue(Unit(*p));
    *after = p;
    return v;
}

// \u with exactly four hexadecimal digits at p (after the letter); a high surrogate followed by
// \u and a low surrogate is joined with it (8-bit output only).
template <class I> bool UnicodeEscape(const I* p, const I* end, bool joinPairs, const I** after, uint32_t* cp) {
    const I* q;
    if (end - p < 4) return false;
    const uint32_t v = HexRun(p, p + 4, 4, &q);
    if (q != p + 4) return false;
    *cp = v;
    *after = q;
    if (joinPairs && v >= 0xD800 && v < 0xDC00 && end - q >= 6 && Is(q, '\\') && (Is(q + 1, 'u') || Is(q + 1, 'U'))) {
        const I* r;
        const uint32_t low = HexRun(q + 2, q + 6, 4, &r);
        if (r == q + 6 && low >= 0xDC00 && low < 0xE000) {
            *cp = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            *after = r;
        }
    }
    return true;
}

// Strips matching quotes, then copies the text and replaces escapes until e. SCAN_END_OF_TEXT here
// means that the output is full. The NUL and *length are written only on success, so a failed call
// leaves an unfinished output.
template <class I, class O>
uint32_t Unescape(const UnescapeForm& form, const I* s, const I* e, O* outStart, O* outEnd, int64_t* length,
                  bool singleQuotes, bool keep) {
    if (outEnd <= outStart) return SCAN_END_OF_TEXT;
    // Strip the quotes (and the prefix).
    bool singleQuoted = false;
    const I* q = s;
    // The prefix is only stepped over in q here; s moves when the quotes match at both ends. Text
    // without such a pair is therefore copied whole, with its L or u.
    if (form.stripPrefix && e - s >= 3 && (Is(s, 'L') || Is(s, 'u')) && (Is(s + 1, '"') || Is(s + 1, '\'')))
        q = s + 1;
    if (e - q >= 2 && Is(q, '"') && Is(e - 1, '"')) {
        s = q + 1;
        --e;
    } else if (singleQuotes && e - q >= 2 && Is(q, '\'') && Is(e - 1, '\'')) {
        singleQuoted = true;
        s = q + 1;
        --e;
    }
    Output<O> o{outStart, outEnd - 1};
    while (s < e) {
        const uint32_t c = Unit(*s);
        bool ok = true;
        // A backslash as the last unit has no letter after it and is copied as it is, which also
        // keeps s[1] within the text.
        if (c != '\\' || s + 1 == e) {
            if constexpr (sizeof(I) == 1) {
                if (form.input == InForm::Utf8) {
                    uint32_t cp;
                    const uint8_t* b = reinterpret_cast<const uint8_t*>(s);
                    if (Utf8DecodeChar(&b, reinterpret_cast<const uint8_t*>(e), &cp) != 0) {
                        cp = c; // a byte that begins no valid sequence stands for itself
                        // One byte is consumed in this case so that the loop advances. A single E9
                        // becomes U+00E9, and decoding starts again at the next byte.
                        b = reinterpret_cast<const uint8_t*>(s + 1);
                    }
                    if (!o.PutCodePoint(cp)) return SCAN_END_OF_TEXT;
                    s = reinterpret_cast<const I*>(b);
                    continue;
                }
            }
            {
                ok = o.Put(c);
                ++s;
            }
            if (!ok) return SCAN_END_OF_TEXT;
            continue;
        }
        const uint32_t letter = Unit(s[1]);
        s += 2;
        switch (letter) {
        case '\\': ok = (!keep || o.Put('\\')) && o.Put('\\'); break;
        case '"': ok = (!keep || singleQuoted || o.Put('\\')) && o.Put('"'); break;
        case '\'':
            if (singleQuoted)
                ok = (!keep || o.Put('\\')) && o.Put('"');
            else
                ok = o.Put('\'');
            break;
        case '?': ok = o.Put('?'); break;
        case '/':
            if (!form.slashAndU) return SCAN_BAD_ESCAPE;
            ok = o.Put('/');
            break;
        case 'b': ok = o.Put(8); break;
        case 'n': ok = o.Put(10); break;
        case 'r': ok = o.Put(13); break;
        case 't': ok = o.Put(9); break;
        case 'x':
        case 'X': {
            const I* after;
            const uint32_t v = HexRun(s, e, form.hexDigits, &after);
            // \x without a digit is an error, not a zero. With two digits allowed, \x414 gives
            // 0x41 and the 4 is copied as text.
            if (after == s) return SCAN_BAD_ESCAPE;
            s = after;
            ok = o.Put(sizeof(O) == 1 ? (v & 0xFF) : (v & 0xFFFF));
            break;
        }
        case 'u':
        case 'U': {
            uint32_t cp;
            if (!form.slashAndU || !UnicodeEscape(s, e, sizeof(O) == 1, &s, &cp)) return SCAN_BAD_ESCAPE;
            // An 8-bit output needs the full code point for UTF-8. A 16-bit output takes the four
            // digits as one unit, so a surrogate pair written as two escapes comes out as two
            // units without being joined.
            ok = sizeof(O) == 1 ? o.PutCodePoint(cp) : o.Put(cp);
            break;
        }
        default:
            if (letter >= '0' && letter <= '7') {
                uint32_t v = letter - '0';
                // The first digit is already in v, so counting starts at 1. The masks below matter
                // for large values: \777 is 511 and becomes 255 in a byte output.
                for (int n = 1; n < form.octalDigits && s < e && Unit(*s) >= '0' && Unit(*s) <= '7'; ++n, ++s)
                    v = v * 8 + (Unit(*s) - '0');
                ok = o.Put(sizeof(O) == 1 ? (v & 0xFF) : (v & 0xFFFF));
                break;
            }
            return SCAN_BAD_ESCAPE;
        }
        if (!ok) return SCAN_END_OF_TEXT;
    }
    *o.out = 0;
    // The unit count is taken before any scaling, and the NUL just stored lies outside it.
    if (length) *length = (o.out - outStart) * (form.lengthInBytes ? static_cast<int64_t>(sizeof(O)) : 1);
    return SCAN_OK;
}

} // namespace

uint32_t UnescapeLiteralToBytes(const char* text, const char* textEnd, char* out, char* outEnd, int64_t* length,
                                bool singleQuotes, bool keepEscapes) {
    static constexpr UnescapeForm form{InForm::Bytes, true, false, 2, 3, true};
    return Unescape(form, text, textEnd, out, outEnd, length, singleQuotes, keepEscapes);
}
uint32_t UnescapeUTF8LiteralToWide(const char* text, const char* textEnd, char16_t* out, char16_t* outEnd,
                                   int64_t* length, bool singleQuotes, bool keepEscapes) {
    // Decodes UTF-8 text, so the bytes E2 82 AC become the single unit 20AC. Unlike the other two
    // wide outputs, the length is in units, not bytes.
    static constexpr UnescapeForm form{InForm::Utf8, true, false, 2, 3, false};
    return Unescape(form, text, textEnd, out, outEnd, length, singleQuotes, keepEscapes);
}
uint32_t UnescapeLiteralToBytesW(const char16_t* text, const char16_t* textEnd, char* out, char* outEnd,
                                 int64_t* length, bool singleQuotes, bool keepEscapes) {
    static constexpr UnescapeForm form{InForm::Wide, false, false, 2, 3, true};
    return Unescape(form, text, textEnd, out, outEnd, length, singleQuotes, keepEscapes);
}
uint32_t UnescapeLiteralToWide(const char* text, const char* textEnd, char16_t* out, char16_t* outEnd,
                               int64_t* length, bool singleQuotes, bool keepEscapes) {
    // Each input byte is widened to one unit without decoding: E9 becomes 00E9. A two-unit result
    // reports a length of 4.
    static constexpr UnescapeForm form{InForm::Bytes, false, true, 2, 3, true};
    return Unescape(form, text, textEnd, out, outEnd, length, singleQuotes, keepEscapes);
}
uint32_t UnescapeLiteralToWideW(const char16_t* text, const char16_t* textEnd, char16_t* out, char16_t* outEnd,
                                int64_t* length, bool singleQuotes, bool keepEscapes) {
    // The longer digit limits fill a whole 16-bit unit: \x20AC is one escape here, where a form
    // with two digits would read \x20 and leave AC as text.
    static constexpr UnescapeForm form{InForm::Wide, false, true, 4, 6, true};
    return Unescape(form, text, textEnd, out, outEnd, length, singleQuotes, keepEscapes);
}
