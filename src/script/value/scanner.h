// Token scanner: small stateless scanning functions over a text given as a position and an
// exclusive end, shared by the script compiler (UTF-16 source), the readers of structured text
// (UTF-8 documents), the value conversions (number readers) and the CSV writer (quoting).
//
// Contract:
//  - Every function exists once as a template over the unit type (char for 8-bit text,
//    char16_t for UTF-16 text) and under the names of its two twins (the UTF-16 twin's name
//    ends in W).  Columns, lengths and positions count the text's own units.
//  - The character at end may be read (callers pass NUL-terminated buffers); nothing past it is
//    ever read, and no position beyond end is reported except where a function says so.
//  - Results: 0 or a scanner code (ScanCode).  What a function found goes to its pointer
//    out-parameters, each of which may be null.  On failure the out-parameters keep their
//    values.  The predicates (Is...Ahead) return a Boolean and never fail.
//  - Nothing allocates, nothing consults the process locale: character classes are those of the
//    platform layer's C runtime (ASCII for 8-bit text, Unicode white space for UTF-16 units).
//  - White space is what the C runtime's space test accepts, the NUL character, and in 8-bit
//    text the UTF-8 no-break space (C2 A0).  Identifier characters are A-Z, a-z, 0-9 and '_'.
//  - Comments, where skipped: "/*" to the next "*/", and "//" to the end of the line.
//  - Inside quoted strings a quote ends the string unless an odd number of backslashes
//    directly precedes it.  A quoted string that reaches end without its closing quote gives
//    0x1001, so that no reader takes an unterminated string for complete data.
#pragma once

#include <cstdint>

enum ScanCode : uint32_t {
    SCAN_OK = 0,
    SCAN_END_OF_TEXT = 0x1001,       // the end came first (also: unclosed comment, full output)
    SCAN_NO_METHOD_KEYWORD = 0x1002, // (no scanner returns it)
    SCAN_CHAR_NOT_FOUND = 0x1003,    // a character search started beyond the end
    SCAN_NO_INTEGER = 0x1004,        // no integer, or a character literal without its quote
    SCAN_NOT_DECIMAL = 0x1005,       // digits without a point or exponent
    SCAN_NOT_BOOLEAN = 0x1006,       // neither TRUE nor FALSE
    SCAN_NO_NAME = 0x1007,           // (no scanner returns it)
    SCAN_NO_STRING = 0x1008,         // no quoted string, or an empty value token
    SCAN_NEW_LINE_IN_STRING = 0x1009,
    SCAN_BAD_ESCAPE = 0x100A,
    SCAN_ELEMENT_NOT_CLOSED = 0x100B, // structured-text readers
    SCAN_NO_DATE_DIGITS = 0x100C,
    SCAN_NO_TIME_DIGITS = 0x100D,
    SCAN_BAD_STRING_CHAR = 0x100E,    // compiler and structured-text readers
    SCAN_NO_CONSTANT = 0x100F,        // reader of the engine's own notation
    SCAN_OUTPUT_FULL = 0x1010,
};

// The common templates.  C is char or char16_t; explicit instantiations live in scanner.cpp.
namespace scan {

template <class C> bool IsWhiteSpace(const C* p, const C* end); // the unit (or pair) at p < end
template <class C> int32_t LineAndColumn(const C* start, const C* position, int32_t* column);
template <class C> bool BooleanAhead(const C* p, const C* end);
template <class C> bool LetterLiteralAhead(const C* p, const C* end, char letter);
template <class C> bool DecimalAhead(const C* p, const C* end);
template <class C> bool IntegerAhead(const C* p, const C* end, const C** digitsEnd, bool charLiterals);
template <class C> uint32_t ReadBoolean(const C* p, const C* end, const C** outEnd, bool* value);
template <class C> uint32_t ReadInt32(const C* p, const C* end, const C** outEnd, int32_t* value);
template <class C> uint32_t ReadInt64(const C* p, const C* end, const C** outEnd, int64_t* value);
template <class C> uint32_t ReadDecimal(const C* p, const C* end, const C** outEnd, double* value);
template <class C> uint32_t ReadDateLiteral(const C* p, const C* end, const C** outEnd, int32_t* day);
template <class C> uint32_t ReadUTCTimeLiteral(const C* p, const C* end, const C** outEnd, int64_t* ticks);
template <class C>
uint32_t ScanToken(const C* p, const C* end, const C** outEnd, const C** outStart, const C** lastComment);
template <class C>
uint32_t ScanQuoted(const C* p, const C* end, const C** outEnd, const C** outStart, bool singleQuotes,
                    bool prefixes);
template <class C>
uint32_t ScanValueToken(const C* p, const C* end, const C** outEnd, const C** outStart, bool plain);
// Searches: `after` reports the position after the match instead of the match's position.
template <class C> uint32_t FindPair(const C* p, const C* end, C first, C second, const C** out, bool after);
template <class C> uint32_t FindOne(const C* p, const C* end, C wanted, const C** out, bool after);
template <class C> uint32_t FindEither(const C* p, const C* end, C first, C second, const C** out, bool after);
template <class C>
uint32_t SkipBracketed(const C* p, const C* end, C open, C close, const C** outEnd, bool advanceFirst);

} // namespace scan

// The named twins.
int32_t GetLineAndColumn(const char* start, const char* position, int32_t* column);
int32_t GetLineAndColumnW(const char16_t* start, const char16_t* position, int32_t* column);
bool IsBooleanAhead(const char* p, const char* end);
bool IsBooleanAheadW(const char16_t* p, const char16_t* end);
bool IsDateLiteralAhead(const char* p, const char* end);
bool IsDateLiteralAheadW(const char16_t* p, const char16_t* end);
bool IsUTCTimeLiteralAhead(const char* p, const char* end);
bool IsUTCTimeLiteralAheadW(const char16_t* p, const char16_t* end);
bool IsDecimalAhead(const char* p, const char* end);
bool IsDecimalAheadW(const char16_t* p, const char16_t* end);
bool IsIntegerAhead(const char* p, const char* end, const char** digitsEnd, bool charLiterals);
bool IsIntegerAheadW(const char16_t* p, const char16_t* end, const char16_t** digitsEnd, bool charLiterals);
bool IsSpaceAt(const char* p); // the C runtime's space test of one byte

uint32_t ReadBoolean(const char* p, const char* end, const char** outEnd, bool* value);
uint32_t ReadBooleanW(const char16_t* p, const char16_t* end, const char16_t** outEnd, bool* value);
uint32_t ReadInt32(const char* p, const char* end, const char** outEnd, int32_t* value);
uint32_t ReadInt32W(const char16_t* p, const char16_t* end, const char16_t** outEnd, int32_t* value);
uint32_t ReadInt64(const char* p, const char* end, const char** outEnd, int64_t* value);
uint32_t ReadInt64W(const char16_t* p, const char16_t* end, const char16_t** outEnd, int64_t* value);
uint32_t ReadDecimal(const char* p, const char* end, const char** outEnd, double* value);
uint32_t ReadDecimalW(const char16_t* p, const char16_t* end, const char16_t** outEnd, double* value);
uint32_t ReadDateLiteral(const char* p, const char* end, const char** outEnd, int32_t* day);
uint32_t ReadDateLiteralW(const char16_t* p, const char16_t* end, const char16_t** outEnd, int32_t* day);
uint32_t ReadUTCTimeLiteral(const char* p, const char* end, const char** outEnd, int64_t* ticks);
uint32_t ReadUTCTimeLiteralW(const char16_t* p, const char16_t* end, const char16_t** outEnd, int64_t* ticks);

uint32_t ScanToken(const char* p, const char* end, const char** outEnd, const char** outStart,
                   const char** lastComment);
uint32_t ScanTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart,
                    const char16_t** lastComment);
uint32_t ScanQuoted(const char* p, const char* end, const char** outEnd, const char** outStart, bool singleQuotes);
uint32_t ScanQuotedW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart,
                     bool singleQuotes);
uint32_t ScanPrefixedQuoted(const char* p, const char* end, const char** outEnd, const char** outStart,
                            bool singleQuotes);
uint32_t ScanPrefixedQuotedW(const char16_t* p, const char16_t* end, const char16_t** outEnd,
                             const char16_t** outStart, bool singleQuotes);
uint32_t ScanValueToken(const char* p, const char* end, const char** outEnd, const char** outStart);
uint32_t ScanValueTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd, const char16_t** outStart);
uint32_t ScanPlainValueToken(const char* p, const char* end, const char** outEnd, const char** outStart);
uint32_t ScanPlainValueTokenW(const char16_t* p, const char16_t* end, const char16_t** outEnd,
                              const char16_t** outStart);

// A search that starts at end compares the character at end once (a pair never matches there);
// one that starts beyond end reads nothing and gives 0x1003.
uint32_t FindCharPair(const char* p, const char* end, char first, char second, const char** position);
uint32_t SkipPastCharPairW(const char16_t* p, const char16_t* end, char16_t first, char16_t second,
                           const char16_t** position);
uint32_t FindChar(const char* p, const char* end, char wanted, const char** position);
uint32_t SkipPastCharW(const char16_t* p, const char16_t* end, char16_t wanted, const char16_t** position);
uint32_t FindEitherChar(const char* p, const char* end, char first, char second, const char** position);
uint32_t SkipPastEitherCharW(const char16_t* p, const char16_t* end, char16_t first, char16_t second,
                             const char16_t** position);
uint32_t SkipBracketed(const char* p, const char* end, char open, char close, const char** outEnd,
                       bool advanceFirst);
uint32_t SkipBracketedW(const char16_t* p, const char16_t* end, char16_t open, char16_t close,
                        const char16_t** outEnd, bool advanceFirst);

// Quoting writers: a double-quoted copy with TAB, LF, CR, '"' and '\' escaped, then a NUL on
// which the cursor is left.  One output byte is always kept for the NUL; a text that does not
// fit gives 0x1010 (1113 from the UTF-8 encoder in the wide form) with the cursor after what
// was written and a NUL there.  The wide form reads UTF-16 and writes UTF-8.
uint32_t WriteQuotedString(const char* text, const char* textEnd, char** cursor, char* outEnd);
uint32_t WriteQuotedStringW(const char16_t* text, const char16_t* textEnd, char** cursor, char* outEnd);

// Unescapers: copy a literal's content (without its quotes, and without an L or u prefix for
// the ...ToWide forms) into the output, resolving backslash escapes, NUL-terminate it and report
// its length (bytes, or UTF-16 units for UnescapeUTF8LiteralToWide).  0x100A on a bad escape,
// 0x1001 when the output cannot take the content and its terminator.  keepEscapes writes an
// escaped quote and an escaped backslash with their backslash.  \u escapes become UTF-8 in
// 8-bit output (a surrogate pair becomes one character; \u0000 becomes a NUL that the length
// counts).
uint32_t UnescapeLiteralToBytes(const char* text, const char* textEnd, char* out, char* outEnd, int64_t* length,
                                bool singleQuotes, bool keepEscapes);
uint32_t UnescapeUTF8LiteralToWide(const char* text, const char* textEnd, char16_t* out, char16_t* outEnd,
                                   int64_t* length, bool singleQuotes, bool keepEscapes);
uint32_t UnescapeLiteralToBytesW(const char16_t* text, const char16_t* textEnd, char* out, char* outEnd,
                                 int64_t* length, bool singleQuotes, bool keepEscapes);
uint32_t UnescapeLiteralToWide(const char* text, const char* textEnd, char16_t* out, char16_t* outEnd,
                               int64_t* length, bool singleQuotes, bool keepEscapes);
uint32_t UnescapeLiteralToWideW(const char16_t* text, const char16_t* textEnd, char16_t* out, char16_t* outEnd,
                                int64_t* length, bool singleQuotes, bool keepEscapes);
