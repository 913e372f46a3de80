// The value conversions: AString under every format code on 8-bit and UTF-16 texts, numbers,
// byte strings and the other kinds; pinned double texts; caller formats (and hostile ones);
// BString (base 64, hexadecimal); Boolean, Integer and Decimal tables; the same results under
// another process locale.
#include "value_describe.h"

#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cmath>
#include <string>

using namespace ops_test;

namespace {

// One numbering serves several conversions, so a code has meaning only together with the method it
// is passed to: HEXADECIMAL prints an integer in AString but parses a text in Integer, and
// TWO_DECIMAL_PLACES formats in AString but rounds in Decimal.
constexpr unsigned TRIM = 7, QUOTE = 8, PDF_NAME = 9, PDF_TEXT = 10, XML = 13, BASE_64 = 18, URL = 19, HEXADECIMAL = 24,
                   TWO_DECIMAL_PLACES = 25, CURRENCY = 26, LOWER_CASE = 32, UPPER_CASE = 33, UPPER_CASE_WORDS = 35,
                   ALPHANUMERIC = 36, BINARY = 1, SIGNED = 2, INVERTED = 3, SIGNED_INVERTED = 4, HTML = 20;

// Decodes UTF-8 to UTF-16, so that one table text can feed both the 8-bit and the wide value. The
// lead byte gives the length: below 0x80 one byte, below 0xE0 two, otherwise three. For C3 A9 the
// result is 3 << 6 | 0x29 = 0xE9. The input must be well formed and at most three bytes a
// character, because no surrogate pairs are built.
std::u16string U(const std::string& utf8) {
    std::u16string out;
    // The header has no step, because each branch moves i on by the number of bytes it consumed.
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) out.push_back(c), ++i;
        else if (c < 0xE0) out.push_back(static_cast<char16_t>((c & 0x1F) << 6 | (utf8[i + 1] & 0x3F))), i += 2;
        else out.push_back(static_cast<char16_t>((c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F))), i += 3;
    }
    return out;
}

// Each row needs two expectations, because the 8-bit and the wide conversion of the same text may
// differ under one code.
struct TextCase {
    const char* text;
    unsigned format;
    const char* narrow; // AString of the 8-bit text
    const char* wide;   // AString of the same text as UTF-16 (UTF-8 result)
};

// The two columns part in two rows: ALPHANUMERIC drops the bytes of é from the 8-bit text but
// keeps the letter in the wide one, and XML escapes only the 8-bit text. UPPER_CASE_WORDS keeps an
// inner "of" small but raises it as the last word. The literal "a\xc3\xa9" "1" is split because a
// hex escape would otherwise take the 1 as another digit.
const TextCase kTextCases[] = {
    {"  a b  ", TRIM, "a b", "a b"},
    {"   ", TRIM, "", ""},
    {"", TRIM, "", ""},
    {"the lord OF the rings", UPPER_CASE_WORDS, "The Lord of The Rings", "The Lord of The Rings"},
    {"the end of", UPPER_CASE_WORDS, "The End Of", "The End Of"},
    {"\xc3\xa9t\xc3\xa9 Abc", UPPER_CASE, "\xc3\xa9T\xc3\xa9 ABC", "\xc3\xa9T\xc3\xa9 ABC"},
    {"\xc3\x89T\xc3\x89 Abc", LOWER_CASE, "\xc3\x89t\xc3\x89 abc", "\xc3\x89t\xc3\x89 abc"},
    {"a-\xc3\xa9_1!", ALPHANUMERIC, "a1", "a\xc3\xa9" "1"},
    {"say \"hi\"\\\n\t\r", QUOTE, "\"say \\\"hi\\\"\\\\\\n\\t\\r\"", "\"say \\\"hi\\\"\\\\\\n\\t\\r\""},
    {"", QUOTE, "\"\"", "\"\""},
    {"a b/c", URL, "a%20b%2Fc", "a%20b%2Fc"},
    {"-._~\xc3\xa9\r\n", URL, "-._~%C3%A9%0D%0A", "-._~%C3%A9%0D%0A"},
    {"<a&b>", XML, "&lt;a&amp;b&gt;", "<a&b>"},
    {"plain", HTML, "plain", "plain"},
    {"plain", 0, "plain", "plain"},
};

TEST(ValueAString, FormatCodesOnTexts) {
    for (const auto& c : kTextCases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.format));
        TVariable narrow(c.text);
        EXPECT_EQ(std::string(narrow.AString(c.format)), c.narrow);
        EXPECT_EQ(Describe(narrow), "A:" + std::string(c.text)); // the value is unchanged
        const std::u16string w = U(c.text);
        TVariable wide(w.c_str());
        EXPECT_EQ(std::string(wide.AString(c.format)), c.wide);
        // Reading the source again after the conversion catches one that rewrites the text in
        // place.
        EXPECT_EQ(std::u16string(wide.value.wideText), w);
    }
}

// Decimals are exact digits of the stored double, cut at a long run of zeros. 0.1 is stored as
// 0.1000000000000000055..., so its text ends after the 1. 0.3 is stored as
// 0.29999999999999998889..., which has no such run and prints 32 decimals.
TEST(ValueAString, PinnedDoubleTexts) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {2.0, "2"},
        {1e20, "100000000000000000000"},
        {0.3, "0.29999999999999998889776975374843"},
        {0.1, "0.1"},
        {100.0, "100"},
        {-0.0, "-0"},
        {1e-10, "0"}, // nine zeros in a row end the text
        {576460752303423488.0, "576460752303423488"},
        {576460752303423616.0, "576460752303423616"},
        {576460752303423424.0, "576460752303423424"},
        {std::nan(""), "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    // The three 18-digit rows are neighbouring doubles around 2^59, where the spacing is 64 below
    // and 128 above. A text rounded to 17 significant digits would miss their last digit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TVariable v(c.x);
        EXPECT_EQ(std::string(v.AString(0u)), c.text);
    }
}

TEST(ValueAString, NumbersAndOtherKinds) {
    // Hexadecimal shows the 64-bit two's complement pattern without a sign, so -1 becomes sixteen
    // f digits, while 255 gets no leading zeros.
    EXPECT_STREQ(Int(-1).AString(HEXADECIMAL), "ffffffffffffffff");
    EXPECT_STREQ(Int(255).AString(HEXADECIMAL), "ff");
    EXPECT_STREQ(Int(-42).AString(0u), "-42");
    EXPECT_STREQ(Dec(-1234567.891).AString(CURRENCY), "-1,234,567.89");
    // Rounding has to come before grouping: 999.999 first becomes 1000.00, and only then is there
    // a fourth digit that needs a comma.
    EXPECT_STREQ(Dec(999.999).AString(CURRENCY), "1,000.00");
    EXPECT_STREQ(Dec(5).AString(CURRENCY), "5.00");
    EXPECT_STREQ(Dec(-123.45).AString(CURRENCY), "-123.45"); // the sign stays outside the grouping
    EXPECT_STREQ(Dec(1.5).AString(TWO_DECIMAL_PLACES), "1.50");
    // The longest currency text. A comma follows every third digit counted from the right, except
    // in front of the first digit, so 309 digits take (309 - 1) / 3 = 102 commas.
    std::string huge = Dec(1.7e308).AString(CURRENCY);
    EXPECT_EQ(huge.size(), 309u + 102u + 3u); // 309 digits, 102 commas, ".00"
    EXPECT_STREQ(TVariable(true).AString(7u), "true");
    EXPECT_STREQ(TVariable().AString(0u), "");
    EXPECT_STREQ(Day(0).AString(0u), "1601-01-01");
    // Two bytes fill 16 of the 18 bits in three base 64 digits: 010011 010110 000100 is T, W, E,
    // and one = pads the group to four.
    EXPECT_STREQ(Bytes({0x4d, 0x61}).AString(BASE_64), "TWE=");
    EXPECT_STREQ(Bytes({}).AString(BASE_64), "");
    TVariable withMark = Bytes({0xEF, 0xBB, 0xBF, 0x41, 0x42});
    EXPECT_STREQ(withMark.AString(0u), "AB");
    EXPECT_EQ(Describe(withMark), "B:41 42"); // the mark is dropped from the value
    // Four bytes in all, one fewer than above, and the UTF-8 mark stays in the text: a mark
    // followed by a single byte is not dropped.
    TVariable shortMark = Bytes({0xEF, 0xBB, 0xBF, 0x41});
    EXPECT_STREQ(shortMark.AString(0u), "\xEF\xBB\xBF\x41");
    TVariable message;
    // Filled by assignment, which keeps the error message kind where the copy constructor drops
    // it.
    message = Error(5);
    EXPECT_STREQ(message.AString(0u), "Error Code = 5");
    TVariable wideCode;
    // 0x100000005 is 4294967301. The default text shows only its low 32 bits, 5, while a caller
    // format receives all 64 bits, even through a plain %d.
    wideCode = Error(0x100000005LL);
    EXPECT_STREQ(wideCode.AString(0u), "Error Code = 5");
    EXPECT_STREQ(wideCode.AString("%d"), "Error Code = 4294967301");
    message = u"Failed \u00e9";
    EXPECT_STREQ(message.AString(0u), "Failed \xc3\xa9");
    TVariable structure;
    structure[0LL] = 1LL;
    EXPECT_STREQ(structure.AString(0u), "[1]"); // the notation
}

TEST(ValueAString, TextsStayValidUntilTheValueChanges) {
    TVariable v("ab"); // held inline; the converted text moves it to the heap buffer
    const char* upper = v.AString(UPPER_CASE);
    EXPECT_STREQ(upper, "AB");
    // The converted text and the value's own text have to exist side by side, so the value must
    // still read "ab" while upper is in use.
    EXPECT_STREQ(v.value.text, "ab");
    EXPECT_EQ(v.length, 2);
    // The temporary std::string ends with this statement, so the later reads work only because the
    // value holds its own copy. Quoting adds two characters to the 5000, and neither text may
    // overwrite the other.
    TVariable big(std::string(5000, 'x').c_str());
    const char* quoted = big.AString(QUOTE);
    EXPECT_EQ(std::strlen(quoted), 5002u);
    EXPECT_EQ(std::strlen(big.value.text), 5000u);
}

// A caller format is used when it holds exactly one conversion that fits the kind of the number.
// The %d family reads the full 64 bits, so 5000000000 survives, and the %I64 prefix is accepted
// next to %lld.
TEST(ValueAString, CallerFormats) {
    EXPECT_STREQ(Int(42).AString("%05d"), "00042");
    EXPECT_STREQ(Int(5000000000LL).AString("%lld"), "5000000000");
    EXPECT_STREQ(Int(5000000000LL).AString("%I64x"), "12a05f200");
    EXPECT_STREQ(Int(65).AString("[%c]"), "[A]");
    EXPECT_STREQ(Int(7).AString("%% %+d %%"), "% +7 %");
    EXPECT_STREQ(Dec(2.5).AString("%.3f"), "2.500");
    EXPECT_STREQ(Dec(2.5).AString("%E"), "2.500000E+00");
    // The 13 hexadecimal digits are pinned because C libraries differ here when no precision is
    // given; some print the shorter 0x1.4p+1.
    EXPECT_STREQ(Dec(2.5).AString("%a"), "0x1.4000000000000p+1");
    EXPECT_STREQ(Dec(-0.75).AString("[%.2A]"), "[-0X1.80P-1]");
    // The exact value of this double has 55 decimals, so nine zeros fill up the 64 requested. The
    // cut at a run of zeros belongs to the default text and does not apply to caller formats.
    std::string exact = Dec(0.1).AString("%.64f");
    EXPECT_EQ(exact, "0.1000000000000000055511151231257827021181583404541015625000000000");
    // These three lengths exercise results far longer than usual number texts: 1000 padded
    // columns, "1." plus 400 decimals, and 309 digits plus a point and six decimals.
    EXPECT_EQ(std::string(Int(1).AString("%1000d")).size(), 1000u);
    EXPECT_EQ(std::string(Dec(1.0).AString("%.400f")).size(), 402u);
    EXPECT_EQ(std::string(Dec(1.7e308).AString("%f")).size(), 316u);
    // Hostile or mismatched formats give the empty text.
    for (const char* hostile : {"%n", "%s", "%d%d", "%*d", "%.*f", "%ls", "%p", "%", "abc", "%f", "%123456d", "%hhd", "%lf%"}) {
        // Each format fails for a reason of its own: %n and %s would use the number as an address,
        // * would fetch an argument that was never passed, %f expects a double, "abc" has no
        // conversion, %d%d has two, and a lone % is incomplete.
        SCOPED_TRACE(hostile);
        EXPECT_STREQ(Int(1).AString(hostile), "");
    }
    // The same rule for decimals: here %d is the mismatch, and %La would expect a long double.
    for (const char* hostile : {"%n", "%s", "%d", "%f%f", "%La", "%a%a"}) {
        SCOPED_TRACE(hostile);
        EXPECT_STREQ(Dec(1.0).AString(hostile), "");
    }
    // The printf rules concern numbers only. An 8-bit text comes back as it is, and a date reads
    // the format as a date pattern.
    EXPECT_STREQ(TVariable("text").AString("%d"), "text");
    EXPECT_STREQ(Day(0).AString("dd.MM.yyyy"), "01.01.1601");
}

TEST(ValueWString, CallerFormats) {
    EXPECT_EQ(std::u16string(Int(42).WString(u"<%d>")), u"<42>");
    EXPECT_EQ(std::u16string(Dec(2.5).WString(u"%.1f")), u"2.5");
    TVariable text(u"abc");
    // For a wide text %s is the fitting conversion, as %d is for an integer, so the same %s gives
    // the empty text for a number below.
    EXPECT_EQ(std::u16string(text.WString(u"[%5s]")), u"[  abc]");
    EXPECT_EQ(std::u16string(text.value.wideText), u"abc");
    for (const char16_t* hostile : {u"%n", u"%d", u"%s%s", u"%*s"}) EXPECT_EQ(std::u16string(text.WString(hostile)), u"");
    EXPECT_EQ(std::u16string(Int(1).WString(u"%s")), u"");
    // FF FE marks little-endian UTF-16. The mark is removed and the remaining byte pairs are read
    // as characters.
    TVariable marked = Bytes({0xFF, 0xFE, 'h', 0, 'i', 0});
    EXPECT_EQ(std::u16string(marked.WString(u"")), u"hi");
}

// Numbers give their bytes in little-endian order: eight for integers and decimals, four for
// dates, so day 258 = 0x102 is 02 01 00 00. A text made of hexadecimal digits is parsed, a lone
// last digit becoming a byte of its own ("ABC" is ab 0c), and other text gives its raw bytes. Base
// 64 skips spaces, line ends and stray = signs and works without padding, but applies only to
// 8-bit text.
TEST(ValueBString, Kinds) {
    const struct {
        TVariable value;
        unsigned format;
        const char* bytes;
    } cases[] = {
        {TVariable(true), 0, "B:01"},
        {Int(1), 0, "B:01 00 00 00 00 00 00 00"},
        {Dec(1.0), 0, "B:00 00 00 00 00 00 f0 3f"},
        {Day(258), 0, "B:02 01 00 00"},
        {TVariable("0a 1B"), 0, "B:0a 1b"},
        {TVariable("0a1"), 0, "B:0a 01"},
        {TVariable("ABC"), 0, "B:ab 0c"},
        {TVariable("hello"), 0, "B:68 65 6c 6c 6f"},
        {TVariable(""), 0, "B:"},
        {TVariable("TW E=\r\n"), BASE_64, "B:4d 61"},
        {TVariable("TWFu"), BASE_64, "B:4d 61 6e"},
        {TVariable("T=WE="), BASE_64, "B:4d 61"},
        {TVariable("TQ"), BASE_64, "B:4d"},
        {TVariable(u"0a1B"), 0, "B:0a 1b"},
        {TVariable(u"hi"), 0, "B:68 00 69 00"},
        {TVariable(u"TWE="), BASE_64, "B:54 00 57 00 45 00 3d 00"},
        {Bytes({1, 2}), 0, "B:01 02"},
        {TVariable(), 0, "B:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Describe(c.value.BString(c.format)), c.bytes);
    }
}

// Text to integer skips characters that are not digits, takes a minus only in front, stops at the
// point and saturates, so "12-3" is 123 and "7-" is 7. Hexadecimal stops at the first other
// character, hence 0 for "0x1F", and reads at most 16 digits. Decimals round half away from zero;
// NaN and values out of range give LLONG_MIN. Byte strings are little-endian unless INVERTED, and
// SIGNED extends the top bit: 00 80 is -32768.
TEST(ValueNumbers, IntegerDecimalBoolean) {
    const struct {
        TVariable value;
        unsigned format;
        long long integer;
    } integers[] = {
        {TVariable("1f"), HEXADECIMAL, 31},
        {TVariable("1F"), HEXADECIMAL, 31},
        {TVariable("0x1F"), HEXADECIMAL, 0},
        {TVariable("1234567890abcdef1"), HEXADECIMAL, 0x1234567890abcdefLL},
        {TVariable(u"ff"), HEXADECIMAL, 255},
        {TVariable("12.9"), 0, 12},
        {TVariable("-7"), 0, -7},
        {TVariable("7-"), 0, 7},
        {TVariable("$1,234.50"), 0, 1234},
        {TVariable("12-3"), 0, 123},
        {TVariable("99999999999999999999"), 0, LLONG_MAX},
        {TVariable(u"-42"), 0, -42},
        {TVariable("AB"), BINARY, 0x4241},
        {Dec(2.5), 0, 3},
        {Dec(-2.5), 0, -3},
        {Dec(-2.4), 0, -2},
        {Dec(-2.7), 0, -3},
        {Dec(1e300), 0, LLONG_MIN},
        {Dec(std::nan("")), 0, LLONG_MIN},
        {Bytes({0xff, 0x7f}), SIGNED, 32767},
        {Bytes({0x00, 0x80}), SIGNED, -32768},
        {Bytes({0x80, 0x00}), SIGNED_INVERTED, -32768},
        {Bytes({0x01, 0x02}), INVERTED, 258},
        {Bytes({1, 0, 0, 0, 0, 0, 0, 0, 9}), 0, 1},
        {Int(1), INVERTED, 0x0100000000000000LL},
        {Int(-1), SIGNED_INVERTED, 1},
        {Day(9), 0, 9},
        {Utc(77), 0, 77},
        {TVariable(true), 0, 1},
    };
    for (const auto& c : integers) {
        SCOPED_TRACE(Describe(c.value));
        EXPECT_EQ(c.value.Integer(c.format), c.integer);
    }
    EXPECT_EQ(Error(12).Integer(0), 12);
    const struct {
        TVariable value;
        unsigned format;
        double decimal;
    } decimals[] = {
        {TVariable("1,234.5"), 0, 1234.5},
        {TVariable("1e5"), 0, 15.0},
        {TVariable(""), 0, 0.0},
        {TVariable(u"-2.25"), 0, -2.25},
        {Dec(2.675), TWO_DECIMAL_PLACES, 2.68},
        {Dec(-2.675), TWO_DECIMAL_PLACES, -2.68},
        {Dec(-2.5), TWO_DECIMAL_PLACES, -2.5},
        {Dec(1.005), TWO_DECIMAL_PLACES, 1.0},
        {Int(7), TWO_DECIMAL_PLACES, 7.0},
        {Bytes({0, 0, 0x80, 0x3f}), 0, 1.0},
        {Bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}), 0, 1.0},
        {Bytes({1, 2, 3}), 0, 0.0},
        {TVariable(true), 0, 0.0},
        {Day(4), 0, 0.0},
    };
    // "1e5" is 15 because the e is skipped like any other letter. 2.675 rounds to 2.68 although it
    // is stored slightly lower, since 2.675 * 100 comes out as 267.5, whereas 1.005 * 100 stays
    // below 100.5 and gives 1.0. Four bytes are read as a float, eight as a double, and three give
    // 0.
    for (const auto& c : decimals) {
        SCOPED_TRACE(Describe(c.value));
        EXPECT_EQ(c.value.Decimal(c.format), c.decimal);
    }
    EXPECT_TRUE(TVariable("TRUE").Boolean());
    EXPECT_TRUE(TVariable(u"tRuE").Boolean());
    // Letter case is ignored but the whole text must match, so one trailing space makes it false.
    EXPECT_FALSE(TVariable("true ").Boolean());
    EXPECT_FALSE(Dec(-0.0).Boolean());
    // NaN counts as true because it is not equal to zero; a date is false whatever its day number.
    EXPECT_TRUE(Dec(std::nan("")).Boolean());
    EXPECT_FALSE(Day(5).Boolean());
    EXPECT_TRUE(Int(-1).Boolean());
}

TEST(ValueConversions, SameResultsUnderAnotherLocale) {
    // German conventions swap the roles of comma and point, so code that follows the process
    // locale would print "1,5" here. The assertion ends the test if the locale is not installed,
    // since the checks would then prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is required";
    EXPECT_STREQ(Dec(1.5).AString(0u), "1.5");
    EXPECT_STREQ(Dec(0.3).AString(0u), "0.29999999999999998889776975374843");
    EXPECT_STREQ(Dec(-1234567.891).AString(CURRENCY), "-1,234,567.89");
    EXPECT_STREQ(Dec(2.5).AString("%.2f"), "2.50");
    EXPECT_EQ(TVariable("1,234.5").Decimal(0), 1234.5);
    EXPECT_EQ(std::u16string(Dec(0.1).WString(0u)), u"0.1");
    TVariable t(Dec(1.5).ToString(0u));
    EXPECT_EQ(std::u16string(t.value.wideText), u"1.5");
    TVariable upper(u"\u00e9a");
    EXPECT_STREQ(upper.AString(UPPER_CASE), "\xc3\xa9" "A"); // case mapping stays ASCII-only
    // The locale belongs to the whole process, so it is put back for the tests that run later. The
    // EXPECT checks above do not leave the function, so this line is reached even when they fail.
    std::setlocale(LC_ALL, "C");
}

} // namespace
