// Token scanner: one table of cases run on 8-bit and UTF-16 text with the same expectations,
// under the C locale and again under a German UTF-8 locale, plus the width-specific members.
#include "script/value/scanner.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Selects the call made in RunCase and which fields of the row count. The names ending in Ahead,
// and IntAheadChars, are yes/no questions about the text; Line measures a position; the others
// return a status code, with 0 for success.
enum class Op {
    Boolean, Int32, Int64, Decimal, DateLit, TimeLit, Token, Quoted, QuotedSingle, Prefixed, Value, PlainValue,
    BoolAhead, DecAhead, IntAhead, IntAheadChars, DateAhead, TimeAhead, Bracket, BracketAdvance, Line,
};

// One row serves both character widths, so positions are offsets and not pointers. Op::Line uses
// the fields in its own way: end is the position to measure, an input, value is the expected line
// and start the expected column.
struct ScanCase {
    Op op;
    const char* text;
    // Expected status of a reader. Rows for the yes/no calls and for Line put 0 here, and RunCase
    // doesn't look at it for them.
    uint32_t result;
    int end;        // expected end offset (token end, position); -1 = not checked
    // A double holds all the kinds of result in one field. 64-bit integers are converted too, so
    // the largest one is compared as 2 to the power 63 on both sides. Token and bracket rows leave
    // it at 0, the value RunCase starts with.
    double value;   // number / boolean / line; predicates: 1 true, 0 false
    int start = -1; // token start or column
};

constexpr uint32_t E = SCAN_END_OF_TEXT;

// Offsets count from the start of the text, skipped blanks and comments included. In the first
// quoted row the token starts at 9, on its quote, and ends at 13, just after the closing one.
// Hexadecimal and decimal overflow differ: 0x123456789 takes eight digits and stops at 10, while a
// long decimal is read to its last digit and held at the limit. Bracket rows begin inside an open
// bracket: in "(x) y) z" the first closing one matches the inner bracket, so the scan ends at 6.
const ScanCase kCases[] = {
    // Booleans.
    {Op::Boolean, "  TRUE", 0, 6, 1},
    {Op::Boolean, "false", 0, 5, 0},
    {Op::Boolean, "FaLsE)", 0, 5, 0},
    {Op::Boolean, "TRUEX", SCAN_NOT_BOOLEAN, -1, 0},
    {Op::Boolean, "TRU", E, -1, 0},
    {Op::Boolean, "TRUX", E, -1, 0},
    {Op::Boolean, "   ", E, -1, 0},
    {Op::BoolAhead, "TRUE", 0, -1, 0},
    {Op::BoolAhead, "TRUE ", 0, -1, 1},
    {Op::BoolAhead, " false,", 0, -1, 1},
    {Op::BoolAhead, "falsey", 0, -1, 0},
    // 32-bit integers: hexadecimal, character literals, saturation.
    {Op::Int32, "0x1F", 0, 4, 31},
    {Op::Int32, "0xFFFFFFFF", 0, 10, -1},
    {Op::Int32, "0x123456789", 0, 10, 0x12345678},
    {Op::Int32, "0x ", 0, 2, 0},
    {Op::Int32, " 42;", 0, 3, 42},
    {Op::Int32, "-17", 0, 3, -17},
    {Op::Int32, "-", 0, 1, 0},
    {Op::Int32, "2147483648", 0, 10, 2147483647},
    {Op::Int32, "99999999999999999999999", 0, 23, 2147483647},
    {Op::Int32, "-2147483649", 0, 11, -2147483648.0},
    {Op::Int32, "x", SCAN_NO_INTEGER, -1, 0},
    {Op::Int32, "", E, -1, 0},
    {Op::Int32, "'A'", 0, 3, 65},
    {Op::Int32, "u'B'", 0, 4, 66},
    {Op::Int32, "'A", 0, 2, 65},
    // 64-bit integers.
    {Op::Int64, "0xFFFFFFFFFFFFFFFF", 0, 18, -1},
    {Op::Int64, "0x7fffffffffffffff1", 0, 18, 9223372036854775807.0},
    {Op::Int64, "9223372036854775808", 0, 19, 9223372036854775807.0},
    {Op::Int64, "-9223372036854775809", 0, 20, -9223372036854775808.0},
    {Op::Int64, "4294967296", 0, 10, 4294967296.0},
    {Op::Int64, "'\\n'", 0, 4, 10},
    {Op::Int64, "u'\\t'", 0, 5, 9},
    {Op::Int64, "'\\\\'", 0, 4, 92},
    {Op::Int64, "'\\q'", SCAN_BAD_ESCAPE, -1, 0},
    {Op::Int64, "'\\n", SCAN_NO_INTEGER, -1, 0},
    // Decimals.
    {Op::Decimal, "12", SCAN_NOT_DECIMAL, -1, 0},
    {Op::Decimal, "-", SCAN_NOT_DECIMAL, -1, 0},
    {Op::Decimal, "1.5", 0, 3, 1.5},
    {Op::Decimal, "-0.25x", 0, 5, -0.25},
    {Op::Decimal, ".5", 0, 2, 0.5},
    {Op::Decimal, "1e5", 0, 3, 100000},
    {Op::Decimal, "1E-2", 0, 4, 0.01},
    {Op::Decimal, "1e+5", 0, 1, 100000},
    {Op::Decimal, "1e", 0, 1, 1},
    {Op::Decimal, "1.0e+5", 0, 3, 100000},
    {Op::Decimal, "1.e", 0, 2, 1},
    {Op::Decimal, "abc", 0, 0, 0},
    {Op::Decimal, " ", E, -1, 0},
    {Op::DecAhead, ".5", 0, -1, 1},
    {Op::DecAhead, "5. ", 0, -1, 0},
    {Op::DecAhead, "5", 0, -1, 0},
    {Op::DecAhead, "12.25", 0, -1, 1},
    {Op::DecAhead, "3e-1 ", 0, -1, 1},
    {Op::DecAhead, "3e+1 ", 0, -1, 0},
    {Op::DecAhead, "-e5", 0, -1, 1},
    {Op::DecAhead, "x1.5", 0, -1, 0},
    {Op::IntAhead, "123x", 0, 3, 1},
    {Op::IntAhead, "-4", 0, 2, 1},
    {Op::IntAhead, "-x", 0, -1, 0},
    {Op::IntAhead, "'a'", 0, -1, 0},
    {Op::IntAheadChars, "'a'", 0, -1, 1},
    {Op::IntAheadChars, "u'a'", 0, -1, 1},
    {Op::IntAheadChars, "'\\n'", 0, -1, 1},
    {Op::IntAheadChars, "u'\\n'", 0, -1, 1},
    {Op::IntAheadChars, "'a", 0, -1, 0},
    {Op::IntAheadChars, "u'\\n", 0, -1, 0},
    // Date and time literals.
    {Op::DateAhead, " D12", 0, -1, 1},
    {Op::DateAhead, "d12", 0, -1, 0},
    {Op::DateAhead, "D", 0, -1, 0},
    {Op::TimeAhead, "T9", 0, -1, 1},
    {Op::DateLit, "D154000;", 0, 7, 154000},
    {Op::DateLit, "Dx", SCAN_NO_DATE_DIGITS, -1, 0},
    {Op::DateLit, "X1", E, -1, 0},
    {Op::TimeLit, "T133500000000000000", 0, 19, 133500000000000000.0},
    {Op::TimeLit, "T", SCAN_NO_TIME_DIGITS, -1, 0},
    // Tokens.
    {Op::Token, "  abc_1+", 0, 7, 0, 2},
    {Op::Token, "::", 0, 1, 0, 0},
    {Op::Token, "/* c */ name", 0, 12, 0, 8},
    {Op::Token, "// line\r\nx", 0, 10, 0, 9},
    {Op::Token, "// open", E, -1, 0},
    {Op::Token, "/* open", E, -1, 0},
    {Op::Token, " \t\r\n", E, -1, 0},
    {Op::Token, "_9z", 0, 3, 0, 0},
    // Quoted strings.
    {Op::Quoted, " /* c */ \"ab\" x", 0, 13, 0, 9},
    {Op::Quoted, "\"a\\\"b\"", 0, 6, 0, 0},
    {Op::Quoted, "\"a\\\\\"b", 0, 5, 0, 0},
    {Op::Quoted, "\"ab\ncd\"", SCAN_NEW_LINE_IN_STRING, -1, 0},
    {Op::Quoted, "\"open", E, -1, 0},
    {Op::Quoted, "\"open\\\"", E, -1, 0},
    {Op::Value, "\"open", E, -1, 0},
    {Op::PlainValue, "'open", E, -1, 0},
    {Op::Bracket, "a \")\" \" )", E, -1, 0},
    {Op::Quoted, "'x'", SCAN_NO_STRING, -1, 0},
    {Op::Quoted, "", E, -1, 0},
    {Op::QuotedSingle, "'x' ", 0, 3, 0, 0},
    {Op::Prefixed, "L\"w\"", 0, 4, 0, 0},
    {Op::Prefixed, "u\"w\"", 0, 4, 0, 0},
    {Op::Prefixed, "x\"w\"", SCAN_NO_STRING, -1, 0},
    // Value tokens.
    {Op::Value, "  abc def", 0, 5, 0, 2},
    {Op::Value, "L'a b' c", 0, 6, 0, 0},
    {Op::Value, "\"a\nb\" c", 0, 5, 0, 0},
    {Op::Value, "'a b'", 0, 2, 0, 0},
    {Op::Value, "   ", E, -1, 0},
    {Op::PlainValue, "'a b'", 0, 5, 0, 0},
    {Op::PlainValue, "L'a b'", 0, 3, 0, 0},
    // Bracketed sections.
    {Op::Bracket, "a, \")\", /* ) */ b) c", 0, 18, 0},
    {Op::Bracket, "a, ')', b) c", 0, 5, 0},
    {Op::Bracket, "(x) y) z", 0, 6, 0},
    {Op::Bracket, "// )\n ) q", 0, 7, 0},
    {Op::Bracket, "/* ) ", E, -1, 0},
    {Op::Bracket, "(((", E, -1, 0},
    {Op::BracketAdvance, "f (a (b) c) d", 0, 11, 0},
    // Line and column.
    {Op::Line, "abc", 0, 3, 1, 4},
    {Op::Line, "ab\r\nc", 0, 4, 2, 1},
    {Op::Line, "a\rb\nc", 0, 4, 3, 1},
    {Op::Line, "x\n\ny", 0, 0, 1, 1},
};

// Builds the text in the width under test. The step through unsigned char keeps a byte above 0x7F
// in the range 0x80 to 0xFF; a signed char would be sign-extended in UTF-16. Copying ends at the
// first zero, so a row cannot hold one inside its text.
template <class C> std::basic_string<C> Text(const char* s) {
    std::basic_string<C> out;
    for (; *s; ++s) out += static_cast<C>(static_cast<unsigned char>(*s));
    return out;
}

// Makes the one call that the row's op names, brings its result into value, outEnd and outStart,
// and then checks them in one place. Line checks its results inside the switch and yes/no calls
// have their own block, because their fields mean something else. It returns void, as the ASSERT
// macros require.
template <class C> void RunCase(const ScanCase& c) {
    const std::basic_string<C> text = Text<C>(c.text);
    const C* p = text.c_str();
    // Points at the string's terminator, which can be read. That matters because some searches
    // compare the character at end itself, as CharacterSearches shows.
    const C* end = p + text.size();
    const C* outEnd = nullptr;
    const C* outStart = nullptr;
    double value = 0;
    uint32_t r = 0;
    bool predicate = false, isPredicate = false;
    switch (c.op) {
    case Op::Boolean: {
        bool b = false;
        r = scan::ReadBoolean(p, end, &outEnd, &b);
        value = b;
        break;
    }
    case Op::Int32: {
        int32_t v = 0;
        r = scan::ReadInt32(p, end, &outEnd, &v);
        value = v;
        break;
    }
    case Op::Int64: {
        int64_t v = 0;
        r = scan::ReadInt64(p, end, &outEnd, &v);
        // The cast rounds large values in the same way as the literals in the table, so the limits
        // of the 64-bit range still compare equal.
        value = static_cast<double>(v);
        break;
    }
    case Op::Decimal: r = scan::ReadDecimal(p, end, &outEnd, &value); break;
    case Op::DateLit: {
        int32_t v = 0;
        r = scan::ReadDateLiteral(p, end, &outEnd, &v);
        value = v;
        break;
    }
    case Op::TimeLit: {
        int64_t v = 0;
        r = scan::ReadUTCTimeLiteral(p, end, &outEnd, &v);
        value = static_cast<double>(v);
        break;
    }
    // The last parameter would receive the position of a comment, and null means it isn't wanted.
    // The cast gives the null a pointer type, since a bare nullptr offers none from which a
    // template could deduce C.
    case Op::Token: r = scan::ScanToken(p, end, &outEnd, &outStart, static_cast<const C**>(nullptr)); break;
    // The two flags allow single quotes and a prefix letter, in that order. With both off, 'x'
    // gives SCAN_NO_STRING; the next two cases turn on one flag each.
    case Op::Quoted: r = scan::ScanQuoted(p, end, &outEnd, &outStart, false, false); break;
    case Op::QuotedSingle: r = scan::ScanQuoted(p, end, &outEnd, &outStart, true, false); break;
    case Op::Prefixed: r = scan::ScanQuoted(p, end, &outEnd, &outStart, false, true); break;
    // The last flag swaps two rules. When it is false, L'a b' is one token of six characters but
    // 'a b' stops at the blank; when it is true, 'a b' is taken whole and L'a b' stops after
    // three.
    case Op::Value: r = scan::ScanValueToken(p, end, &outEnd, &outStart, false); break;
    case Op::PlainValue: r = scan::ScanValueToken(p, end, &outEnd, &outStart, true); break;
    case Op::BoolAhead: isPredicate = true, predicate = scan::BooleanAhead(p, end); break;
    case Op::DecAhead: isPredicate = true, predicate = scan::DecimalAhead(p, end); break;
    // Besides its answer, IntegerAhead reports where the digits end. The last flag decides whether
    // a character literal such as 'a' counts as an integer.
    case Op::IntAhead: isPredicate = true, predicate = scan::IntegerAhead(p, end, &outEnd, false); break;
    case Op::IntAheadChars: isPredicate = true, predicate = scan::IntegerAhead(p, end, &outEnd, true); break;
    // A letter alone is not enough: "D12" is accepted, while "D" without a digit and "d12" in
    // lower case are not.
    case Op::DateAhead: isPredicate = true, predicate = scan::LetterLiteralAhead(p, end, 'D'); break;
    case Op::TimeAhead: isPredicate = true, predicate = scan::LetterLiteralAhead(p, end, 'T'); break;
    // With false the text is taken to start after the opening bracket. With true, in the next
    // case, the scan first moves to that bracket: "f (a (b) c) d" passes the inner pair and ends
    // at 11.
    case Op::Bracket: r = scan::SkipBracketed(p, end, C('('), C(')'), &outEnd, false); break;
    case Op::BracketAdvance: r = scan::SkipBracketed(p, end, C('('), C(')'), &outEnd, true); break;
    case Op::Line: {
        int32_t column = 0;
        value = scan::LineAndColumn(p, p + c.end, &column);
        EXPECT_EQ(column, c.start);
        EXPECT_EQ(value, c.value);
        return;
    }
    }
    if (isPredicate) {
        EXPECT_EQ(predicate, c.value != 0);
        // The end offset is checked when the answer is yes and the row gives one. Only rows for
        // IntegerAhead may give one, because the other questions leave outEnd null.
        if (predicate && c.end >= 0) {
            EXPECT_EQ(outEnd - p, c.end);
        }
        return;
    }
    // A wrong status leaves RunCase at once, since the outputs may not have been set. The loop in
    // the caller still goes on to the next row.
    ASSERT_EQ(r, c.result);
    // An expected failure ends the case here. The remaining fields of such a row are fillers and
    // are not compared.
    if (r != 0) return;
    if (c.end >= 0) {
        EXPECT_EQ(outEnd - p, c.end);
    }
    if (c.start >= 0) {
        EXPECT_EQ(outStart - p, c.start);
    }
    // An exact comparison, so a decimal must come out as the very double the compiler makes of the
    // literal, 0.01 for instance.
    EXPECT_EQ(value, c.value);
}

// Runs the table once for each locale name. The German one writes decimals with a comma, so a
// reader that followed the locale would fail on rows such as "1.5". The locale belongs to the
// whole process, and TearDown sets it back to "C" for the tests that follow.
class ScannerTable : public ::testing::TestWithParam<const char*> {
protected:
    // setlocale returns null when the locale isn't installed. The failed assertion then keeps the
    // test body from running and names the locale, so the rows are not run under the wrong one.
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr) << GetParam() << " missing"; }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Both loops use the same rows and expectations, so a difference between the 8-bit and UTF-16
// forms shows up as a failure in one of them. The traces add the text and the width to each
// failure message.
TEST_P(ScannerTable, BothWidthsAgree) {
    for (const ScanCase& c : kCases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE("8-bit");
        RunCase<char>(c);
    }
    for (const ScanCase& c : kCases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE("UTF-16");
        RunCase<char16_t>(c);
    }
}

// Test names may hold only letters, digits and underscores, which rules out "de_DE.UTF-8" itself.
// The names must also be unique, so a third locale needs its own branch here, or it would be
// called "German" too.
INSTANTIATE_TEST_SUITE_P(Locales, ScannerTable, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const auto& info) { return std::string(info.param) == "C" ? "C" : "German"; });

// Callers may set defaults and ignore a failed read, so a failure must not touch the outputs.
// "TRUEX" is a useful case because it fails only after a complete TRUE has been seen.
TEST(Scanner, ReadersLeaveOutParametersOnFailure) {
    const char16_t text[] = u"TRUEX";
    // A marker address that is compared and never read. It differs from null and from any position
    // in the text, so a write would show.
    const char16_t* end = reinterpret_cast<const char16_t*>(0x10);
    bool b = true;
    EXPECT_EQ(ReadBooleanW(text, text + 5, &end, &b), SCAN_NOT_BOOLEAN);
    EXPECT_EQ(end, reinterpret_cast<const char16_t*>(0x10));
    EXPECT_TRUE(b);
}

TEST(Scanner, TokenReportsLastComment) {
    const char16_t text[] = u"/* a */ // b\n x";
    const char16_t *s, *e, *comment;
    // Two comments come before the token. The reported one is the second, at offset 8, because
    // each comment replaces the one found before it.
    ASSERT_EQ(ScanTokenW(text, text + 15, &e, &s, &comment), 0u);
    EXPECT_EQ(comment - text, 8);
    EXPECT_EQ(*s, u'x');
    const char16_t plain[] = u"y";
    // comment still holds the position from the first call. It must be set to null when no comment
    // is found, or a caller would see an old one.
    ASSERT_EQ(ScanTokenW(plain, plain + 1, &e, &s, &comment), 0u);
    EXPECT_EQ(comment, nullptr);
    // A byte above 0x7F is a token of its own; the UTF-8 no-break space is white space.
    const char bytes[] = "\xC2\xA0\xC3\xA9x";
    const char *bs, *be;
    // The pair C2 A0 is skipped as a blank, so the token starts at 2. It ends at 3 although C3 A9
    // is one character in UTF-8: the scanner goes by bytes here and leaves A9 for the next token.
    ASSERT_EQ(ScanToken(bytes, bytes + 5, &be, &bs, nullptr), 0u);
    EXPECT_EQ(bs - bytes, 2);
    EXPECT_EQ(be - bytes, 3);
}

// The Find functions stop on the match, and the SkipPast functions stop just after it. Their codes
// at the end of the text differ as well, so one cannot stand in for the other without checking the
// caller.
TEST(Scanner, CharacterSearches) {
    const char text[] = "ab*/cd";
    const char* pos = nullptr;
    EXPECT_EQ(FindCharPair(text, text + 6, '*', '/', &pos), 0u);
    EXPECT_EQ(pos - text, 2);
    EXPECT_EQ(FindChar(text, text + 6, 'c', &pos), 0u);
    EXPECT_EQ(pos - text, 4);
    // The first match in the text wins, not the first argument: 'c' at 4 comes before 'd' at 5.
    EXPECT_EQ(FindEitherChar(text, text + 6, 'd', 'c', &pos), 0u);
    EXPECT_EQ(pos - text, 4);
    EXPECT_EQ(FindChar(text, text + 6, 'z', &pos), SCAN_END_OF_TEXT);
    // At end the character there is compared once; beyond end nothing is read.
    EXPECT_EQ(FindChar(text + 6, text + 6, 0, &pos), 0u);
    // The search for 0 matched the terminator at end, so a successful search can return end
    // itself. A caller must not assume that there is text at the position found.
    EXPECT_EQ(pos, text + 6);
    EXPECT_EQ(FindChar(text + 6, text + 6, 'a', &pos), SCAN_END_OF_TEXT);
    // With no room for two characters, the pair search gives SCAN_CHAR_NOT_FOUND, while the search
    // for one character gave SCAN_END_OF_TEXT at the same place.
    EXPECT_EQ(FindCharPair(text + 6, text + 6, 'a', 'b', &pos), SCAN_CHAR_NOT_FOUND);
    EXPECT_EQ(FindChar(text + 6, text + 5, 'a', &pos), SCAN_CHAR_NOT_FOUND);

    const char16_t wide[] = u"ab\r\ncd";
    const char16_t* wpos = nullptr;
    // Moves past one character only. The \r at 2 gives 3, and the \n after it is left for the
    // caller.
    EXPECT_EQ(SkipPastEitherCharW(wide, wide + 6, u'\r', u'\n', &wpos), 0u);
    EXPECT_EQ(wpos - wide, 3);
    EXPECT_EQ(SkipPastCharW(wide, wide + 6, u'c', &wpos), 0u);
    EXPECT_EQ(wpos - wide, 5);
    EXPECT_EQ(SkipPastCharPairW(wide, wide + 6, u'\n', u'c', &wpos), 0u);
    EXPECT_EQ(wpos - wide, 5);
    // Same position as in the FindCharPair check above, but this function answers
    // SCAN_END_OF_TEXT.
    EXPECT_EQ(SkipPastCharPairW(wide + 6, wide + 6, u'a', u'b', &wpos), SCAN_END_OF_TEXT);
}

TEST(Scanner, SlashBeforeQuoteInWideBrackets) {
    // In UTF-16 text a slash before a double quote makes the quote an ordinary character.
    const char16_t wide[] = u"a /\" ) b";
    const char16_t* e;
    // The quote at 3 opens no string, so the bracket at 5 is seen and the scan ends at 6.
    ASSERT_EQ(SkipBracketedW(wide, wide + 8, u'(', u')', &e, false), 0u);
    EXPECT_EQ(e - wide, 6);
    // The 8-bit form opens a string there.
    const char narrow[] = "a /\" ) b";
    const char* n;
    EXPECT_EQ(SkipBracketed(narrow, narrow + 8, '(', ')', &n, false), SCAN_END_OF_TEXT);
}

// The output is the text in double quotes with its special characters escaped, then a terminator.
// The cursor is left on that terminator, so a following write can continue from there.
TEST(Scanner, WriteQuotedString) {
    const char text[] = "a\tb\\\"\r\n";
    char out[32];
    char* cursor = out;
    ASSERT_EQ(WriteQuotedString(text, text + 7, &cursor, out + sizeof out), 0u);
    EXPECT_STREQ(out, "\"a\\tb\\\\\\\"\\r\\n\"");
    EXPECT_EQ(cursor, out + std::strlen(out));
    // Every buffer length: never past the end, always terminated; the exact size fits.
    const size_t need = std::strlen(out) + 1;
    // The seven characters become 14 with quotes and escapes, so need is 15. Any smaller room must
    // give SCAN_OUTPUT_FULL.
    for (size_t room = 1; room <= need; ++room) {
        // The four extra bytes lie beyond the end given to the function. The first of them must
        // still be 'Z' afterwards, which shows a write past the end.
        std::vector<char> buffer(room + 4, 'Z');
        char* c = buffer.data();
        const uint32_t r = WriteQuotedString(text, text + 7, &c, buffer.data() + room);
        EXPECT_EQ(r, room == need ? 0u : SCAN_OUTPUT_FULL) << room;
        EXPECT_EQ(*c, 0);
        EXPECT_LT(c, buffer.data() + room);
        EXPECT_EQ(buffer[room], 'Z');
    }
    // UTF-16 in, UTF-8 out; a character that does not fit gives the encoder's 1113.
    const char16_t wide[] = u"\u00e9\U0001F600\"";
    cursor = out;
    ASSERT_EQ(WriteQuotedStringW(wide, wide + 4, &cursor, out + sizeof out), 0u);
    EXPECT_STREQ(out, "\"\xC3\xA9\xF0\x9F\x98\x80\\\"\"");
    cursor = out;
    // The opening quote and the two bytes of the first character leave one place, kept for the
    // terminator. The next character needs four bytes and is left out whole, so the cursor stops
    // at 3.
    EXPECT_EQ(WriteQuotedStringW(wide, wide + 4, &cursor, out + 4), 1113u);
    EXPECT_EQ(cursor - out, 3);
    EXPECT_EQ(*cursor, 0);
}

// Turns a literal, with or without its quotes, into plain text followed by a terminator. The first
// flag says that the literal is in single quotes; the last keeps the backslash before an escaped
// quote or backslash while still decoding other escapes.
TEST(Scanner, Unescapers) {
    char out[64];
    int64_t length = -1;
    const std::string hex = "\"\\x41B\"";
    // In 8-bit output \x takes two digits, so B is ordinary text and not part of the number. The
    // length leaves out the terminator.
    ASSERT_EQ(UnescapeLiteralToBytes(hex.data(), hex.data() + hex.size(), out, out + 64, &length, false, false), 0u);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(length, 2);
    const std::string tail = "ab\\";
    // A backslash as the last character has nothing to escape and is kept, not refused.
    ASSERT_EQ(UnescapeLiteralToBytes(tail.data(), tail.data() + 3, out, out + 64, &length, false, false), 0u);
    EXPECT_STREQ(out, "ab\\");
    const std::string esc = "\"q\\\"\\\\\\101\\/\\n\"";
    ASSERT_EQ(UnescapeLiteralToBytes(esc.data(), esc.data() + esc.size(), out, out + 64, &length, false, true), 0u);
    EXPECT_STREQ(out, "q\\\"\\\\A/\n");
    // Single-quoted content: an escaped single quote becomes a double quote.
    const std::string single = "'a\\'b'";
    ASSERT_EQ(UnescapeLiteralToBytes(single.data(), single.data() + 6, out, out + 64, &length, true, false), 0u);
    EXPECT_STREQ(out, "a\"b");
    const std::string bad = "\"\\q\"";
    EXPECT_EQ(UnescapeLiteralToBytes(bad.data(), bad.data() + 4, out, out + 64, &length, false, false),
              SCAN_BAD_ESCAPE);
    const std::string noHex = "\\xg";
    EXPECT_EQ(UnescapeLiteralToBytes(noHex.data(), noHex.data() + 3, out, out + 64, &length, false, false),
              SCAN_BAD_ESCAPE);
    // \u gives UTF-8 whatever the locale; surrogate pairs are joined; \u0000 is kept and counted.
    const std::string u = "\"\\u00e9\\uD83D\\uDE00\\u0000z\"";
    ASSERT_EQ(UnescapeLiteralToBytes(u.data(), u.data() + u.size(), out, out + 64, &length, false, false), 0u);
    // Two bytes for the first character, four for the joined pair, one zero and the z. The zero
    // would end a C string, so the check below builds its string with an explicit length.
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::string(out, 8), std::string("\xC3\xA9\xF0\x9F\x98\x80\0z", 8));
    // A full output gives 0x1001; the exact room fits.
    EXPECT_EQ(UnescapeLiteralToBytes(hex.data(), hex.data() + hex.size(), out, out + 2, &length, false, false),
              SCAN_END_OF_TEXT);
    EXPECT_EQ(UnescapeLiteralToBytes(hex.data(), hex.data() + hex.size(), out, out + 3, &length, false, false), 0u);

    char16_t wout[64];
    const std::string utf8 = "\"\xC3\xA9\\u0041\\x42\"";
    ASSERT_EQ(UnescapeUTF8LiteralToWide(utf8.data(), utf8.data() + utf8.size(), wout, wout + 64, &length, false,
                                        false),
              0u);
    EXPECT_EQ(std::u16string(wout), u"\u00e9AB");
    // Counts UTF-16 units here: the two UTF-8 bytes become one, and each escape gives one.
    EXPECT_EQ(length, 3);
    const std::u16string w = u"L\"\\x263A\\7777\\t\"";
    // For wide text \x takes four hexadecimal digits and an octal escape up to four digits, so
    // \7777 is 0x0FFF. The L prefix is dropped.
    ASSERT_EQ(UnescapeLiteralToWideW(w.data(), w.data() + w.size(), wout, wout + 64, &length, false, false), 0u);
    EXPECT_EQ(std::u16string(wout), u"\u263A\u0FFF\t");
    // Three units give 6, so this function reports bytes, unlike UnescapeUTF8LiteralToWide above.
    // Divide by the size of char16_t before using it as a count of characters.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(UnescapeLiteralToWideW(w.data(), w.data() + w.size(), wout, wout + 3, &length, false, false),
              SCAN_END_OF_TEXT);
    const std::u16string u16 = u"\"\\u0041\"";
    EXPECT_EQ(UnescapeLiteralToWideW(u16.data(), u16.data() + u16.size(), wout, wout + 64, &length, false, false),
              SCAN_BAD_ESCAPE);
    const std::u16string lowByte = u"\"\u0141\\x41\"";
    // Each unit is cut to its low byte: U+0141 becomes 0x41, the same A that the escape gives.
    ASSERT_EQ(UnescapeLiteralToBytesW(lowByte.data(), lowByte.data() + lowByte.size(), out, out + 64, &length, false,
                                      false),
              0u);
    // The literal is split because a hexadecimal escape takes all the digits that follow, and A
    // would be read as one of them.
    EXPECT_EQ(std::string(out), "\x41" "A");
    const std::string widen = "u\"\xE9\"";
    // Each byte becomes one unit with the same value, without UTF-8 decoding, so a lone E9 is
    // valid input. The length of 2 is again in bytes.
    ASSERT_EQ(UnescapeLiteralToWide(widen.data(), widen.data() + widen.size(), wout, wout + 64, &length, false,
                                    false),
              0u);
    EXPECT_EQ(std::u16string(wout), u"\u00e9");
    EXPECT_EQ(length, 2);
}

} // namespace
