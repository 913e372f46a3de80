/*
 * Checks the number parsers of the crt layer, from atoi to strtod, together with their UTF-16
 * counterparts. Each table row is parsed as 8-bit text and then again after widening, and both
 * runs must agree on the value and on how much text was used. Separate checks after the tables
 * cover what differs between the two, mainly white space. The last test feeds printed doubles back
 * into the parser, so it depends on the formatting half of the layer too.
 */
#include "platform/crt.h"
#include "crt_locale_test.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using CrtNumbers = CrtLocaleTest;
INSTANTIATE_TEST_SUITE_P(Locales, CrtNumbers, CrtLocales(), CrtLocaleName);

// Widens unit by unit, so offsets are the same in both texts and one "used" column serves both.
// The cast keeps a byte above 0x7F from being sign-extended: 0xE9 becomes U+00E9, not 0xFFE9.
std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s != 0; ++s) out += static_cast<unsigned char>(*s);
    return out;
}

TEST_P(CrtNumbers, AtoiSaturatesAsTheWindowsRuntime) {
    // Each width saturates at its own limits: 4294967297 is INT32_MAX for the 32-bit functions,
    // not the wrapped value 1, and exact for the 64-bit ones. One sign is accepted and digits must
    // follow it directly, so "- 5" and "+-5" give 0. Parsing is decimal only and stops at the x in
    // "0x10".
    const struct {
        const char* text;
        int32_t value32;
        int64_t value64;
    } cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"  -17xyz", -17, -17},
        {"+5", 5, 5},
        {"\t\n\v\f\r 9", 9, 9},
        {"007", 7, 7},
        {"2147483647", INT32_MAX, 2147483647},
        {"2147483648", INT32_MAX, 2147483648LL},
        {"-2147483648", INT32_MIN, -2147483648LL},
        {"-2147483649", INT32_MIN, -2147483649LL},
        {"4294967297", INT32_MAX, 4294967297LL},
        {"-4294967297", INT32_MIN, -4294967297LL},
        {"9223372036854775807", INT32_MAX, INT64_MAX},
        {"9223372036854775808", INT32_MAX, INT64_MAX},
        {"-9223372036854775808", INT32_MIN, INT64_MIN},
        {"-9223372036854775809", INT32_MIN, INT64_MIN},
        {"18446744073709551617", INT32_MAX, INT64_MAX},
        {"-99999999999999999999999999", INT32_MIN, INT64_MIN},
        {"", 0, 0},
        {"abc", 0, 0},
        {"- 5", 0, 0},
        {"--5", 0, 0},
        {"+-5", 0, 0},
        {"0x10", 0, 0},
        {"1e3", 1, 1},
        {"1,5", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value32, crt::atoi(c.text));
        EXPECT_EQ(c.value64, crt::atoll(c.text));
        EXPECT_EQ(c.value64, crt::_atoi64(c.text));
        const std::u16string wide = Widen(c.text);
        EXPECT_EQ(c.value32, crt::_wtoi(wide.c_str()));
        EXPECT_EQ(c.value64, crt::_wtoi64(wide.c_str()));
    }
    // A null pointer is accepted and reads as 0.
    EXPECT_EQ(0, crt::atoi(nullptr));
    // 0xA0 is no white space in 8-bit text, U+00A0 is in UTF-16 text.
    EXPECT_EQ(0, crt::atoi("\xA0"
                           "5"));
    EXPECT_EQ(5, crt::_wtoi(u"\u00A05"));
    EXPECT_EQ(0, crt::_wtoi64(nullptr));
    // UTF-16 white space is Unicode white space; digits stay ASCII.
    EXPECT_EQ(42, crt::_wtoi(u"\u3000\u00A0 42"));
    // Arabic-Indic and full-width digits belong to the wide digit class, but the parser must not
    // take them as numbers.
    EXPECT_EQ(0, crt::_wtoi(u"\u0661\u0662"));
    EXPECT_EQ(0, crt::_wtoi(u"\uFF11"));
}

TEST_P(CrtNumbers, StrtollWithBasesAndEnds) {
    const struct {
        const char* text;
        int base;
        int64_t value;
        // A minus sign negates modulo 2^64 once the magnitude fits: "-9223372036854775809" becomes
        // 2^64 - 9223372036854775809 = 9223372036854775807, while the signed parse of it
        // overflows.
        uint64_t unsignedValue;
        // Counts from the start of the text, including white space and sign, and is 0 when no
        // digit was found, as for "  +". A "0x" without a hexadecimal digit after it is just the
        // number 0, so one character is used. In "019" the leading 0 selects octal, and parsing
        // stops before the 9.
        size_t used;
        int error; // errno of the signed parse
    } cases[] = {
        {"0x1F", 16, 31, 31, 4, 0},
        {"0X1f", 0, 31, 31, 4, 0},
        {"1f", 16, 31, 31, 2, 0},
        {"0x", 16, 0, 0, 1, 0},
        {"0xg", 0, 0, 0, 1, 0},
        {"017", 0, 15, 15, 3, 0},
        {"019", 0, 1, 1, 2, 0},
        {"0", 0, 0, 0, 1, 0},
        {"zZ", 36, 1295, 1295, 2, 0},
        {"  -101", 2, -5, static_cast<uint64_t>(-5), 6, 0},
        {"+12ab", 10, 12, 12, 3, 0},
        {"", 10, 0, 0, 0, 0},
        {"-", 10, 0, 0, 0, 0},
        {"  +", 10, 0, 0, 0, 0},
        {"9223372036854775807", 10, INT64_MAX, 9223372036854775807ULL, 19, 0},
        {"9223372036854775808", 10, INT64_MAX, 9223372036854775808ULL, 19, ERANGE},
        {"-9223372036854775808", 10, INT64_MIN, 9223372036854775808ULL, 20, 0},
        {"-9223372036854775809", 10, INT64_MIN, 9223372036854775807ULL, 20, ERANGE},
        {"18446744073709551615", 10, INT64_MAX, UINT64_MAX, 20, ERANGE},
        {"18446744073709551616", 10, INT64_MAX, UINT64_MAX, 20, ERANGE},
        {"-1", 10, -1, UINT64_MAX, 2, 0},
        {"ffffffffffffffffff", 16, INT64_MAX, UINT64_MAX, 18, ERANGE},
        {"12", 1, 0, 0, 0, EINVAL},
        {"12", 37, 0, 0, 0, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        const char* end = nullptr;
        // A successful parse leaves errno as it was, so it must be cleared first. It is read right
        // after the signed call, because the unsigned one that follows may set it by its own
        // limits.
        errno = 0;
        EXPECT_EQ(c.value, crt::strtoll(c.text, &end, c.base));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(c.used, static_cast<size_t>(end - c.text));
        EXPECT_EQ(c.unsignedValue, crt::strtoull(c.text, &end, c.base));
        EXPECT_EQ(c.used, static_cast<size_t>(end - c.text));
        const std::u16string wide = Widen(c.text);
        const char16_t* wideEnd = nullptr;
        EXPECT_EQ(c.value, crt::wcstoll(wide.c_str(), &wideEnd, c.base));
        EXPECT_EQ(c.used, static_cast<size_t>(wideEnd - wide.c_str()));
        EXPECT_EQ(c.unsignedValue, crt::wcstoull(wide.c_str(), &wideEnd, c.base));
        EXPECT_EQ(c.used, static_cast<size_t>(wideEnd - wide.c_str()));
    }
    errno = 0;
    // The magnitude 2^64 does not fit, so the result is the maximum and not the negated, wrapped
    // value 0.
    EXPECT_EQ(UINT64_MAX, crt::strtoull("-18446744073709551616", nullptr, 10));
    EXPECT_EQ(ERANGE, errno);
}

// Compares the bytes because == calls 0.0 and -0.0 equal, and the tables must tell them apart.
// NaNs match whatever their payload, provided the signs agree.
bool SameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_P(CrtNumbers, StrtodAsInTheCLocale) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* text;
        double value;
        // An unfinished tail is given back: "1e+" uses one character, "0x1p" three and "infinit"
        // three. Without any number the count is 0, even if white space was skipped.
        size_t used;
        // True where ERANGE is expected, on overflow and on underflow to zero. A subnormal result
        // alone does not set it: "2.4703282292062328e-324" lies just above half of the smallest
        // double, rounds up to it and reports no error.
        bool range;
    } cases[] = {
        {"1.5", 1.5, 3, false},
        {"  -2.5e3x", -2500, 8, false},
        {"+.5", 0.5, 3, false},
        {"1.", 1, 2, false},
        {"-0", -0.0, 2, false},
        {"1,5", 1, 1, false},
        {".", 0, 0, false},
        {"e5", 0, 0, false},
        {"1e", 1, 1, false},
        {"1e+", 1, 1, false},
        {"1E-2", 0.01, 4, false},
        {"+-1", 0, 0, false},
        {"-+1", 0, 0, false},
        {"   ", 0, 0, false},
        {"0.1", 0.1, 3, false},
        {"0x1p3", 8, 5, false},
        {"0X1.8P-1", 0.75, 8, false},
        {"-0x10", -16, 5, false},
        {"0x.8", 0.5, 4, false},
        {"0x1.fffffffffffffp1023", DBL_MAX, 22, false},
        {"0x", 0, 1, false},
        {"0xg", 0, 1, false},
        {"0x-1", 0, 1, false},
        {"0xinf", 0, 1, false},
        {"0x1p", 1, 3, false},
        {"inf", inf, 3, false},
        {"-Infinity", -inf, 9, false},
        {"infinit", inf, 3, false},
        {"INF", inf, 3, false},
        {"nan", nan, 3, false},
        {"-NaN", -nan, 4, false},
        {"nan(123)x", nan, 8, false},
        {"nan(", nan, 3, false},
        {"1e400", inf, 5, true},
        {"-1e400", -inf, 6, true},
        {"1e99999999999999999999", inf, 22, true},
        {"1e-400", 0, 6, true},
        {"-1e-400", -0.0, 7, true},
        {"0.0000000000000000000000000000000000000000000000000001e-300", 0, 59, true},
        {"1000000000000000000000000000000000000000000000000000000000000e300", inf, 65, true},
        {"0x1p1024", inf, 8, true},
        {"0x1p-1080", 0, 9, true},
        {"4.9406564584124654e-324", DBL_TRUE_MIN, 23, false},
        {"2.4703282292062328e-324", DBL_TRUE_MIN, 23, false},
        {"2.2250738585072011e-308", 2.2250738585072009e-308, 23, false},
        {"1.7976931348623158e308", DBL_MAX, 22, false},
        {"1.7976931348623159e308", inf, 22, true},
        {"9007199254740993", 9007199254740992.0, 16, false},
        {"9007199254740995", 9007199254740996.0, 16, false},
        {"0.30000000000000004", 0.30000000000000004, 19, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        errno = 0;
        // The second strtod call belongs to the failure message and runs only if the check fails,
        // so after a success errno still comes from the first call.
        EXPECT_TRUE(SameDouble(c.value, crt::strtod(c.text, &end))) << crt::strtod(c.text, nullptr);
        EXPECT_EQ(c.used, static_cast<size_t>(end - c.text));
        EXPECT_EQ(c.range ? ERANGE : 0, errno);
        const std::u16string wide = Widen(c.text);
        const char16_t* wideEnd = nullptr;
        EXPECT_TRUE(SameDouble(c.value, crt::wcstod(wide.c_str(), &wideEnd)));
        EXPECT_EQ(c.used, static_cast<size_t>(wideEnd - wide.c_str()));
        EXPECT_TRUE(SameDouble(c.value, crt::atof(c.text)));
        EXPECT_TRUE(SameDouble(c.value, crt::_wtof(wide.c_str())));
    }
    EXPECT_EQ(0.0, crt::strtod(nullptr, nullptr));
    // The literal is split because a \x escape swallows all hexadecimal digits that follow it;
    // "\xA01" would be a single escape.
    EXPECT_EQ(0.0, crt::strtod("\xA0"
                               "1",
                               nullptr));
    // UTF-16 specifics: Unicode white space before the number, any character after it, and
    // numbers longer than the parser's small buffer.
    const char16_t* end = nullptr;
    const char16_t* text = u"\u3000-1.25\u00E9";
    EXPECT_EQ(-1.25, crt::wcstod(text, &end));
    // One unit of white space and the five of "-1.25"; the end pointer stops at U+00E9.
    EXPECT_EQ(text + 6, end);
    // The digit 1 stands at decimal place 301, so the exponent 301 brings the value back to
    // exactly 1. The end pointer must reach the trailing space, which shows that the long text was
    // read in full.
    const std::u16string longNumber = u"0." + std::u16string(300, u'0') + u"1e301 ";
    EXPECT_EQ(1.0, crt::wcstod(longNumber.c_str(), &end));
    EXPECT_EQ(longNumber.c_str() + longNumber.size() - 1, end);
    EXPECT_EQ(0.0, crt::wcstod(u"\u0661", &end));
}

// Printing with 17 significant digits and parsing back gives the same double, in every locale.
TEST_P(CrtNumbers, PrintAndParseRoundTrip) {
    std::mt19937_64 random(99);
    char text[64];
    char16_t wide[64];
    for (int i = 0; i < 20000; ++i) {
        // Random bits cover subnormals and infinities as well as ordinary values; an infinity has
        // to survive as the text "inf".
        uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isnan(v)) continue;
        // The e formats print one digit before the point, so %.16e also has 17 significant digits
        // and %.17e has 18.
        const char* format = i % 3 == 0 ? "%.17g" : i % 3 == 1 ? "%.16e" : "%.17e";
        ASSERT_GT(crt::snprintf(text, sizeof text, format, v), 0);
        const char* end = nullptr;
        ASSERT_TRUE(SameDouble(v, crt::strtod(text, &end))) << text;
        // The parser must use the whole text; a matching value alone would not show that something
        // was left over.
        ASSERT_EQ('\0', *end) << text;
        ASSERT_GT(crt::swprintf(wide, 64, u"%.17g", v), 0);
        ASSERT_TRUE(SameDouble(v, crt::wcstod(wide, nullptr))) << text;
    }
}

} // namespace
