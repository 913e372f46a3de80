/*
 * Checks the printf family of the crt layer: integer sizes and flags, text conversion between
 * UTF-8 and UTF-16, doubles, and cutting at the buffer's capacity. Most tests build a table in
 * which a small variadic wrapper runs one call and keeps its text and return value, and a shared
 * checker then compares both with the expected text. The capacity tests call the layer directly
 * with small buffers. The last test compares a large generated set with the host's printf, and
 * since the locale is global to the process, it switches to "C" for the host's half and back for
 * the layer's half.
 */
#include "platform/crt.h"
#include "crt_locale_test.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using CrtFormat = CrtLocaleTest;
INSTANTIATE_TEST_SUITE_P(Locales, CrtFormat, CrtLocales(), CrtLocaleName);

// One formatting call: the format for the trace, the text and the return value.
template <class Char> struct Formatted {
    // A pointer and not a copy, so the format must outlive the table; the string literals used
    // here do. The text is copied, because the wrappers' buffers end with the call.
    const Char* format;
    std::basic_string<Char> text;
    int result;
};

// Runs one call through a va_list with ample room, so truncation plays no part in the table tests.
// The buffer is read back up to its first zero, while the returned count is kept separately, so
// the two can disagree and be caught.
Formatted<char> N(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    const int result = crt::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return {format, buffer, result};
}

Formatted<char16_t> W(const char16_t* format, ...) {
    char16_t buffer[2048];
    va_list args;
    va_start(args, format);
    // The capacity is counted in char16_t units, not bytes; sizeof buffer here would claim twice
    // the real room.
    const int result = crt::vswprintf(buffer, 2048, format, args);
    va_end(args);
    return {format, buffer, result};
}

std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

template <class Char> struct Case {
    // Filled while the table is being built, so all calls of a table have run before its first
    // comparison.
    Formatted<Char> got;
    std::basic_string<Char> expected;
};

// Callers name Char explicitly, since it cannot be deduced from a nested braced list.
template <class Char> void CheckCases(const std::vector<Case<Char>>& cases) {
    for (const auto& c : cases) {
        if constexpr (std::is_same_v<Char, char>) {
            SCOPED_TRACE(c.got.format);
        } else {
            SCOPED_TRACE(Utf8(c.got.format));
        }
        EXPECT_EQ(c.expected, c.got.text);
        // The return value is the length in units of the output type, without the terminator: a
        // U+00E9 counts as two in the char version, where it is UTF-8, and as one in the char16_t
        // version.
        EXPECT_EQ(static_cast<int>(c.expected.size()), c.got.result);
    }
}

// Negating this value sets its sign bit, which is what the "-nan" and "-NAN" expectations below
// rely on.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST_P(CrtFormat, IntegerConversions) {
    // The low 32 bits are 1, so the output tells which size was read: "1" for a 32-bit conversion
    // and "4294967297" for a 64-bit one.
    const long long big = 4294967297LL; // 2^32 + 1
    // A precision switches off the 0 flag, so "%08.3d" of 7 is padded with spaces, and precision 0
    // prints no digits for the value 0. A negative "*" width means left-justified, and a negative
    // "*" precision counts as none given. Pointers print as 16 upper-case digits without a prefix.
    // Unknown conversions are copied to the output, and so is "%n", which stores nothing.
    CheckCases<char>({
        {N("%d", 0), "0"},
        {N("%d|%i", -42, -7), "-42|-7"},
        {N("%d", INT32_MIN), "-2147483648"},
        {N("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {N("%+d|% d|%+ d|% d", 42, 42, 42, -42), "+42| 42|+42|-42"},
        {N("%.3d|%.0d|%5.0d|%08.3d|%-05d|", 7, 0, 0, 7, 3), "007||     |     007|3    |"},
        {N("%+05d|% 05d", 7, 7), "+0007| 0007"},
        {N("%u|%+u|% u", -1, 5u, 5u), "4294967295|5|5"},
        // Windows sizes: l and I32 are 32 bits, ll, I64, I and z are 64 bits.
        {N("%ld|%lu", big, -1L), "1|4294967295"},
        {N("%I32d", big), "1"},
        {N("%lld|%I64d|%Id|%zu", big, big, big, static_cast<size_t>(big)),
         "4294967297|4294967297|4294967297|4294967297"},
        {N("%lld|%llu", INT64_MIN, -1LL), "-9223372036854775808|18446744073709551615"},
        {N("%I64u|%I64x", UINT64_MAX, UINT64_MAX), "18446744073709551615|ffffffffffffffff"},
        {N("%hd|%hu|%hhd|%hhu", 65535, 65537, 255, 257), "-1|1|-1|1"},
        {N("%x|%X|%o|%x", 255, 255, 8, -1), "ff|FF|10|ffffffff"},
        {N("%#x|%#X|%#x|%#o|%#o|%#.0o|%#.3o|%#5o", 255, 255, 0, 8, 0, 0, 8, 8),
         "0xff|0XFF|0|010|0|0|010|  010"},
        {N("%#08x|%08X|%.0x|%+x|% o", 255, 255, 0, 5, 5), "0x0000ff|000000FF||5|5"},
        {N("%*d|%-*d|%*d|%.*d|%.*d", 5, 42, 4, 1, -4, 2, 3, 9, -1, 5), "   42|1   |2   |009|5"},
        {N("%p|%p|%20p", nullptr, reinterpret_cast<void*>(0xABC123), reinterpret_cast<void*>(1)),
         "0000000000000000|0000000000ABC123|    0000000000000001"},
        {N("100%%|%5%|%y|%n|%"), "100%|%|%y|%n|%"},
    });
}

TEST_P(CrtFormat, CharactersAndStrings) {
    // Null strings go through typed variables so that the pointer type matches the conversion.
    // They print as "(null)", and a precision cuts that text like any other: "%.3s" gives "(nu".
    const char* nullNarrow = nullptr;
    const char16_t* nullWide = nullptr;
    // In a char format %s is narrow, while %S, %ls, %C and %lc take UTF-16 and are written as
    // UTF-8. Width and precision count output bytes: U+00E9 takes two, so "%4S" adds two spaces.
    // An unpaired surrogate is still encoded, as three bytes, and an invalid byte passes through
    // as one character.
    CheckCases<char>({
        {N("%c|%3c|%-3c|", 'A', 'B', 'C'), "A|  B|C  |"},
        {N("%C|%lc|%hc", u'\u00E9', u'\u20AC', 'x'), "\xC3\xA9|\xE2\x82\xAC|x"},
        {N("%s|%5s|%-5s|%.2s|%5.1s", "abc", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab|    a"},
        {N("%s|%8s|%.3s|%S", nullNarrow, nullNarrow, nullNarrow, nullWide), "(null)|  (null)|(nu|(null)"},
        {N("%S|%ls|%hs", u"h\u00E9", u"\xD83D\xDE00", "x"), "h\xC3\xA9|\xF0\x9F\x98\x80|x"},
        {N("%S|%S", u"\xD800", u"\xDC00z"), "\xED\xA0\x80|\xED\xB0\x80z"},
        // A precision never splits a character: the euro sign needs three bytes.
        {N("%.3S|%.4S|%4S|", u"a\u20AC", u"a\u20AC", u"\u00E9"), "a|a\xE2\x82\xAC|  \xC3\xA9|"},
        {N("%.2s|%.1s", "\xC3\xA9x", "\xE9x"), "\xC3\xA9|\xE9"},
    });
    // In a char16_t format the roles swap: %s is wide, and %S and %hs take UTF-8. Precision counts
    // UTF-16 units and keeps surrogate pairs whole, so "%.1s" of a pair prints nothing and "%.2s"
    // prints both halves, while a lone 0xD800 fits into a precision of 1.
    CheckCases<char16_t>({
        {W(u"%s|%5s|%.2s", u"h\u00E9llo", u"ab", u"abc"), u"h\u00E9llo|   ab|ab"},
        {W(u"%S|%hs|%ls", "h\xC3\xA9", "\xF0\x9F\x98\x80", u"w"), u"h\u00E9|\xD83D\xDE00|w"},
        // Bytes that begin no valid UTF-8 sequence stand for the unit of the same value.
        {W(u"%S|%S", "a\xE9", "\xC0\xAF\xE2\x82"), u"a\u00E9|\u00C0\u00AF\u00E2\u0082"},
        {W(u"%s|%S|%6S", nullWide, nullNarrow, nullNarrow), u"(null)|(null)|(null)"},
        {W(u"%.1s|%.2s|%.1s", u"\xD83D\xDE00x", u"\xD83D\xDE00x", u"\xD800x"), u"|\xD83D\xDE00|\xD800"},
        {W(u"%c|%C|%hc|%lc|%3c", u'\u20AC', 'A', 'b', u'\u00E9', u'z'), u"\u20AC|A|b|\u00E9|  z"},
        {W(u"%d|%5.2f|%I64d|%ld|%#x", -3, 2.25, 4294967297LL, 4294967297LL, 255),
         u"-3| 2.25|4294967297|1|0xff"},
        {W(u"%%|%y|%e", 1.0), u"%|%y|1.000000e+00"},
    });
}

TEST_P(CrtFormat, DoublesAsGlibcPrintsThem) {
    // Rounding works on the exact stored value, not on the decimal in the source: 0.35 is stored
    // slightly below 0.35, so "%.1f" gives 0.3. %g picks its form after rounding: 999999.5 becomes
    // 1000000 at six digits, whose exponent 6 is no longer below the precision, hence 1e+06. A
    // result that rounds to zero keeps its sign, and the 0 flag does not apply to inf and nan,
    // which are padded with spaces.
    CheckCases<char>({
        {N("%f|%f|%f", 0.0, -0.0, 1.5), "0.000000|-0.000000|1.500000"},
        // Exact binary values, ties rounded half to even.
        {N("%.2f|%.2f|%.0f|%.0f|%.0f|%.0f", 0.125, 0.375, 0.5, 1.5, 2.5, 3.5), "0.12|0.38|0|2|2|4"},
        {N("%.1f|%.2f|%.2f|%.3f", 0.35, 1.005, 2.675, -1e-10), "0.3|1.00|2.67|-0.000"},
        {N("%.32f", 0.3), "0.29999999999999998889776975374843"},
        {N("%.32f|%.20f", 0.1, 0.1), "0.10000000000000000555111512312578|0.10000000000000000555"},
        {N("%.64f", 0.1), "0.1000000000000000055511151231257827021181583404541015625000000000"},
        {N("%.12f|%.2f", 1234567.891, -1234.5), "1234567.891000000061|-1234.50"},
        {N("%f", 1e20), "100000000000000000000.000000"},
        {N("%.0f", 1e300),
         "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137508044786"
         "404370444383288387817694252323536043057564479218478670698284838720092657580373783023379478809005936"
         "895323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054"
         "0160"},
        {N("%f", DBL_MAX),
         "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878"
         "171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075"
         "868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026"
         "184124858368.000000"},
        {N("%e|%E|%e|%.0e|%.0e", 0.0, 1.5, 12345.678, 2.5, 3.5),
         "0.000000e+00|1.500000E+00|1.234568e+04|2e+00|4e+00"},
        {N("%.2e|%e|%e", 9.995, 1e-300, 5e-324), "9.99e+00|1.000000e-300|4.940656e-324"},
        {N("%.40e", DBL_TRUE_MIN), "4.9406564584124654417656879286822137236506e-324"},
        {N("%g|%g|%g|%g|%g", 0.0, -0.0, 1.5, 100000.0, 1000000.0), "0|-0|1.5|100000|1e+06"},
        {N("%g|%g|%g|%g|%G", 0.0001, 0.00001, 123456789.0, 999999.5, 1e-10),
         "0.0001|1e-05|1.23457e+08|1e+06|1E-10"},
        {N("%.3g|%.0g|%.1g|%.1g|%.2g", 3.14159, 0.5, 0.25, 0.35, 99.5), "3.14|0.5|0.2|0.3|1e+02"},
        {N("%.17g|%.30g", 0.1, 0.1), "0.10000000000000001|0.100000000000000005551115123126"},
        {N("%#g|%#g|%#.3g|%#.1g|%#.10g", 1.0, 0.0, 100.0, 1.0, 1e-5),
         "1.00000|0.00000|100.|1.|1.000000000e-05"},
        {N("%#.0f|%#.0e", 2.0, 2.0), "2.|2.e+00"},
        // glibc keeps no decimals when rounding carries a value with as many integer digits as
        // the precision into the exponent form.
        {N("%#g|%#.2g|%#.3g|%#.3g|%#g", 999999.5, 99.96, 999.96, 9995.0, 9999995.0),
         "1.e+06|1.e+02|1.e+03|1.00e+04|1.00000e+07"},
        {N("%10.3f|%-10.2e|%010.2f|%+.1f|% .1f|%+010.1f", 3.14159, 12.5, -3.14159, 2.0, 2.0, 2.0),
         "     3.142|1.25e+01  |-000003.14|+2.0| 2.0|+0000002.0"},
        {N("%f|%f|%f|%f", kInf, -kInf, kNan, -kNan), "inf|-inf|nan|-nan"},
        {N("%F|%E|%G|%.2e|%g", kInf, kNan, -kInf, kInf, -kNan), "INF|NAN|-INF|inf|-nan"},
        {N("%5f|%05f|%-6f|%+f|% f", kInf, kInf, kNan, kInf, kNan), "  inf|  inf|nan   |+inf| nan"},
    });
}

// Hexadecimal doubles print all 13 fraction digits unless a precision is given; subnormals and
// zero have the leading digit 0.
TEST_P(CrtFormat, HexadecimalDoubles) {
    // Ties go to the even hexadecimal digit: 1.03125 is 0x1.08 and drops to 0x1.0, 1.09375 is
    // 0x1.18 and rises to 0x1.2. A carry into the leading digit is left there, so 1.96875 prints
    // as 0x2.0p+0 and the exponent is not adjusted. Zero padding goes between the 0x prefix and
    // the digits.
    CheckCases<char>({
        {N("%a|%A|%a|%a", 1.0, -0.5, 0.0, -0.0),
         "0x1.0000000000000p+0|-0X1.0000000000000P-1|0x0.0000000000000p+0|-0x0.0000000000000p+0"},
        {N("%a|%a|%a", DBL_MAX, DBL_MIN, DBL_TRUE_MIN),
         "0x1.fffffffffffffp+1023|0x1.0000000000000p-1022|0x0.0000000000001p-1022"},
        {N("%.1a|%.1a|%.1a|%.0a|%.0a|%#.0a", 1.03125, 1.09375, 1.96875, 1.5, 2.5, 1.0),
         "0x1.0p+0|0x1.2p+0|0x2.0p+0|0x2p+0|0x1p+1|0x1.p+0"},
        {N("%.15a|%12.2a|%-12.2a|%012.2a|%+.2a", 1.0, 3.0, 3.0, -3.0, 3.0),
         "0x1.000000000000000p+0|   0x1.80p+1|0x1.80p+1   |-0x001.80p+1|+0x1.80p+1"},
        {N("%a|%A", kInf, -kNan), "inf|-NAN"},
    });
}

// Precisions beyond the digits a double can have only add zeros.
TEST_P(CrtFormat, LongPrecisions) {
    std::string expected = "1." + std::string(900, '0') + "e+00";
    CheckCases<char>({{N("%.900e", 1.0), expected}});
    const std::string tiny = N("%.1100f", DBL_TRUE_MIN).text;
    // The length is "0." plus 1100 decimals. The value fills 1074 of them, which leaves 26 zeros,
    // so the last 29 characters are "625" and those zeros.
    ASSERT_EQ(1102u, tiny.size());
    EXPECT_EQ("0.000", tiny.substr(0, 5));
    // The exact expansion of 2^-1074 has 1074 decimals and ends in ...625.
    EXPECT_EQ("625" + std::string(26, '0'), tiny.substr(1102 - 29));
    char16_t wide[16];
    // Sixteen units hold 15 characters and the terminator: "1." and 13 zeros. The return value is
    // -1 because the full text did not fit.
    EXPECT_EQ(-1, crt::swprintf(wide, 16, u"%.1000f", 1.0));
    EXPECT_EQ(u"1.0000000000000", std::u16string(wide));
}

TEST_P(CrtFormat, OutputIsBoundedByTheCapacity) {
    char buffer[8];
    // The '#' fill makes writes past the given capacity visible.
    std::fill(buffer, buffer + 8, '#');
    // Capacity 5 leaves room for four characters and the terminator, which lands in buffer[4];
    // buffer[5] must be untouched. A text that is cut returns -1, not the length it would have
    // had.
    EXPECT_EQ(-1, crt::snprintf(buffer, 5, "%s", "abcdef"));
    EXPECT_EQ(std::string("abcd"), buffer);
    EXPECT_EQ('#', buffer[5]);
    EXPECT_EQ(6, crt::snprintf(buffer, 7, "%s", "abcdef"));
    EXPECT_EQ(std::string("abcdef"), buffer);
    // The full text "12345%" needs seven bytes with its terminator, so one byte too few loses just
    // the percent sign.
    EXPECT_EQ(-1, crt::snprintf(buffer, 6, "%d%%", 12345));
    EXPECT_EQ(std::string("12345"), buffer);
    EXPECT_EQ(-1, crt::snprintf(buffer, 4, "%10d", 1));
    EXPECT_EQ(std::string("   "), buffer);
    EXPECT_EQ(-1, crt::snprintf(buffer, 1, "x"));
    EXPECT_EQ(std::string(""), buffer);
    // Capacity 1 is enough for an empty text, so this succeeds with 0, where "x" failed with the
    // same room.
    EXPECT_EQ(0, crt::snprintf(buffer, 1, ""));
    buffer[0] = '#';
    // With capacity 0 there is no room even for a terminator: the call fails for an empty text too
    // and must leave the buffer alone.
    EXPECT_EQ(-1, crt::snprintf(buffer, 0, ""));
    EXPECT_EQ('#', buffer[0]);
    // The huge width must not disturb the bookkeeping: the part that fits is stored as spaces, and
    // the result is -1.
    EXPECT_EQ(-1, crt::snprintf(buffer, 5, "%2000000000d", 1));
    EXPECT_EQ(std::string("    "), buffer);

    char16_t wide[6];
    std::fill(wide, wide + 6, u'#');
    // Eight UTF-8 bytes decode to four units, but capacity 4 holds three and the terminator. The
    // limit therefore applies to decoded units, not to source bytes.
    EXPECT_EQ(-1, crt::swprintf(wide, 4, u"%S", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
    EXPECT_EQ(u"\u00E9\u00E9\u00E9", std::u16string(wide));
    EXPECT_EQ(u'#', wide[4]);
    EXPECT_EQ(4, crt::swprintf(wide, 5, u"%.1f", -2.5));
    EXPECT_EQ(u"-2.5", std::u16string(wide));
    EXPECT_EQ(-1, crt::swprintf(wide, 3, u"%e", 1.0));
    EXPECT_EQ(u"1.", std::u16string(wide));
}

// Random doubles and flag, width and precision combinations against the host's printf in the C
// locale; the German locale must not change the layer's text.
TEST_P(CrtFormat, MatchesGlibcInTheCLocale) {
    // Proves that the locale really took effect. If the host still printed "1.5" here, the German
    // run would show nothing about the layer's independence from the locale.
    if (std::string(GetParam()) != "C") {
        char host[16];
        std::snprintf(host, sizeof host, "%.1f", 1.5);
        EXPECT_EQ(std::string("1,5"), host) << "the German locale should change the host's printf";
    }
    struct Sample {
        std::string format;
        double real;
        long long integer;
        // is64 must agree with the "ll" in the format, because variadic arguments carry no type
        // and a mismatch would misread the value.
        bool isInteger, is64;
        std::string expected;
    };
    std::vector<Sample> samples;
    // A fixed seed, so a failing sample turns up again on the next run.
    std::mt19937_64 random(20240611);
    std::vector<double> values = {0.5, 1.5,  2.5,      0.125, 0.375, 1e15 + 0.5,
                                  9.5, 99.5, 999999.5, 1e-5,  1e22,  1e23};
    for (int i = 0; i < 600; ++i) {
        // Random bits taken as a double spread the values over the whole exponent range, where a
        // uniform distribution would hardly reach tiny numbers. Infinities and NaNs are dropped
        // here; DoublesAsGlibcPrintsThem and HexadecimalDoubles cover them with fixed texts.
        uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
        // Values with few binary digits, where half-way ties are exact.
        values.push_back(
            std::ldexp(static_cast<double>(random() % 100000), -static_cast<int>(random() % 20)));
    }
    const char* doubleFormats[] = {"%f",   "%.0f",  "%.1f",    "%.2f",     "%.17f",   "%.32f",
                                   "%e",   "%.0e",  "%.3e",    "%.16e",    "%g",      "%.1g",
                                   "%.3g", "%.17g", "%#g",     "%#.0f",    "%#.0e",   "%G",
                                   "%E",   "%#.3G", "%+12.4e", "%-+15.3g", "%020.5f", "% .8g",
                                   "%.13a", "%.3a", "%#.0A", "%+024.5a", "%.0a", "%-30.20A"};
    for (double v : values) {
        for (const char* format : doubleFormats) samples.push_back({format, v, 0, false, false, ""});
    }
    std::uniform_int_distribution<int> pick(0, 1 << 20);
    const char conversions[] = "diuxXo";
    for (int i = 0; i < 4000; ++i) {
        std::string format = "%";
        // One draw supplies all choices through its bits: 0 to 4 the flags, 5 and 6 whether there
        // is a width and a precision, 8 to 11 the width, 12 to 14 the precision, and the bits from
        // 15 up the conversion. For example, 14945 is 1 + 32 + 64 + 10 * 256 + 3 * 4096 and gives
        // "%-10.3d".
        const int r = pick(random);
        for (int f = 0; f < 5; ++f) {
            if (r >> f & 1) format += "-+ #0"[f];
        }
        // A width of 0 comes out as the character '0', which printf reads as the zero flag without
        // a width; the format stays valid.
        if (r >> 5 & 1) format += std::to_string(r >> 8 & 15);
        if (r >> 6 & 1) format += "." + std::to_string(r >> 12 & 7);
        // The array also holds the terminator, so the remainder is taken by 6, the number of
        // letters, and not by the array's size.
        const char conversion = conversions[(r >> 15) % 6];
        const bool isSigned = conversion == 'd' || conversion == 'i';
        if ((format.find('#') != std::string::npos && (isSigned || conversion == 'u')) ||
            (format.find_first_of("+ ") != std::string::npos && !isSigned)) {
            continue; // flags whose effect C leaves undefined for the conversion
        }
        // Bit 18 also takes part in choosing the conversion, but the six letters still occur in
        // both sizes.
        const bool is64 = r >> 18 & 1;
        format += is64 ? "ll" : "";
        format += conversion;
        // The shift by 0 to 63 bits varies the magnitude, so short numbers and values near zero
        // occur as often as full 64-bit ones.
        const long long value = static_cast<long long>(random()) >> (random() % 64);
        // Cutting to int here stores the very value that is later passed and shown in a failure
        // message.
        samples.push_back({format, 0, is64 ? value : static_cast<int>(value), true, is64, ""});
    }

    // The host's text in the C locale, then ours in the locale under test.
    char text[2048];
    // Picks the argument type that the format expects and passes it to a generic printer, so the
    // host and the layer receive identical arguments. The shared buffer is overwritten by each
    // call, hence the returned copy.
    auto render = [&text](const Sample& s, auto print) {
        if (!s.isInteger) {
            print(text, sizeof text, s.format.c_str(), s.real);
        } else if (s.is64) {
            print(text, sizeof text, s.format.c_str(), s.integer);
        } else {
            print(text, sizeof text, s.format.c_str(), static_cast<int>(s.integer));
        }
        return std::string(text);
    };
    // The host's texts are all made first, because its decimal point follows the global locale;
    // under the German one it would print a comma.
    std::setlocale(LC_ALL, "C");
    for (Sample& s : samples) {
        s.expected = render(s, [](char* b, size_t n, const char* f, auto v) { std::snprintf(b, n, f, v); });
    }
    // Without this switch the layer would run under "C" in both instantiations. If an assertion
    // below ends the test early, the fixture's TearDown still resets the locale.
    std::setlocale(LC_ALL, GetParam());
    for (const Sample& s : samples) {
        ASSERT_EQ(s.expected,
                  render(s, [](char* b, size_t n, const char* f, auto v) { crt::snprintf(b, n, f, v); }))
            << s.format << " of " << std::hexfloat << s.real << " / " << s.integer;
    }
}

} // namespace
