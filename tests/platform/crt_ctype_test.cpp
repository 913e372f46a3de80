/*
 * Checks the character classes, the ASCII case folding and the string helpers of the crt layer,
 * with the same expected results whichever process locale is active. The fixture sets the locale
 * before a test body runs and puts back "C" afterwards, so no test here needs to read its
 * parameter. Two helpers turn the class predicates into a short string of letters, which lets one
 * comparison cover all of them and makes a failure show which class differs. The 8-bit helper also
 * serves as the reference for the first 128 entries of the UTF-16 classes.
 */
#include "platform/crt.h"
#include "crt_locale_test.h"

#include <cwctype>
#include <string>

namespace {

using CrtClasses = CrtLocaleTest;
// The alias gives the shared fixture a suite name of its own, so the tests below are instantiated
// separately from other suites that use the same fixture class.
INSTANTIATE_TEST_SUITE_P(Locales, CrtClasses, CrtLocales(), CrtLocaleName);

// The classes of one character as a string of letters, in a fixed order:
// a alpha, d digit, n alnum, s space, u upper, l lower, x xdigit, p punct, c cntrl, r print, g graph.
std::string NarrowClasses(int c) {
    std::string s;
    // The order of these checks is part of the expected strings: 'A' passes alpha, alnum, upper,
    // xdigit, print and graph in turn and must give exactly "anuxrg". Moving a line breaks the
    // tables even when the predicates are right.
    if (crt::isalpha(c)) s += 'a';
    if (crt::isdigit(c)) s += 'd';
    if (crt::isalnum(c)) s += 'n';
    if (crt::isspace(c)) s += 's';
    if (crt::isupper(c)) s += 'u';
    if (crt::islower(c)) s += 'l';
    if (crt::isxdigit(c)) s += 'x';
    if (crt::ispunct(c)) s += 'p';
    if (crt::iscntrl(c)) s += 'c';
    if (crt::isprint(c)) s += 'r';
    if (crt::isgraph(c)) s += 'g';
    return s;
}

// a alpha, d digit, n alnum, s space, u upper, l lower, p punct.
std::string WideClasses(char16_t c) {
    std::string s;
    // The letters keep the relative order of NarrowClasses, with x, c, r and g left out.
    // WideTableIsConsistent depends on this, because it filters the narrow string and compares the
    // result directly.
    if (crt::iswalpha(c)) s += 'a';
    if (crt::iswdigit(c)) s += 'd';
    if (crt::iswalnum(c)) s += 'n';
    if (crt::iswspace(c)) s += 's';
    if (crt::iswupper(c)) s += 'u';
    if (crt::iswlower(c)) s += 'l';
    if (crt::iswpunct(c)) s += 'p';
    return s;
}

TEST_P(CrtClasses, NarrowClassesAreAsciiOnly) {
    const struct {
        // An int, so that values outside a byte can be passed: -1 and 'A' + 256 (321) must have no
        // class, which fails if the argument is cut to eight bits first.
        int c;
        const char* classes;
    } cases[] = {
        {'A', "anuxrg"}, {'Z', "anurg"}, {'f', "anlxrg"}, {'z', "anlrg"}, {'0', "dnxrg"}, {'9', "dnxrg"},
        {' ', "sr"},     {'\t', "sc"},   {'\n', "sc"},    {'\v', "sc"},   {'\f', "sc"},   {'\r', "sc"},
        {0x00, "c"},     {0x1F, "c"},    {0x7F, "c"},     {'_', "prg"},   {'~', "prg"},   {'@', "prg"},
        {'[', "prg"},    {'`', "prg"},   {0x80, ""},      {0x85, ""},     {0xA0, ""},     {0xB5, ""},
        {0xC9, ""},      {0xE9, ""},     {0xFF, ""},      {-1, ""},       {256, ""},      {'A' + 256, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.classes, NarrowClasses(c.c)) << "character " << c.c;
    }
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges, so a range that is
    // off by one shows here. Values outside ASCII, including 'a' + 256, must come back unchanged.
    const struct {
        int c, upper, lower;
    } folds[] = {
        {'a', 'A', 'a'},    {'z', 'Z', 'z'},    {'A', 'A', 'a'}, {'Z', 'Z', 'z'},
        {'@', '@', '@'},    {'[', '[', '['},    {'`', '`', '`'}, {'{', '{', '{'},
        {0xE9, 0xE9, 0xE9}, {0xC9, 0xC9, 0xC9}, {-1, -1, -1},    {'a' + 256, 'a' + 256, 'a' + 256},
    };
    for (const auto& f : folds) {
        EXPECT_EQ(f.upper, crt::toupper(f.c)) << f.c;
        EXPECT_EQ(f.lower, crt::tolower(f.c)) << f.c;
    }
}

TEST_P(CrtClasses, WideClassesFollowUnicode) {
    // Some rows are less obvious: symbols such as U+00D7 and U+20AC count as punctuation, the
    // titlecase letter U+01C5 is alphabetic but neither upper nor lower, and surrogates,
    // private-use units and the unassigned U+0378 have no class.
    const struct {
        char16_t c;
        const char* classes;
    } cases[] = {
        {u'A', "anu"},   {u'z', "anl"},   {u'7', "dn"},   {u' ', "s"},     {u'\t', "s"},    {u'!', "p"},
        {u'_', "p"},     {u'$', "p"},     {u'^', "p"},    {0x00E9, "anl"}, {0x00C9, "anu"}, {0x00DF, "anl"},
        {0x00AA, "an"},  {0x00B5, "anl"}, {0x00D7, "p"},  {0x00BF, "p"},   {0x00B2, ""},    {0x0660, "dn"},
        {0x0669, "dn"},  {0xFF10, "dn"},  {0x0966, "dn"}, {0x3000, "s"},   {0x00A0, "s"},   {0x0085, "s"},
        {0x1680, "s"},   {0x2000, "s"},   {0x200A, "s"},  {0x2028, "s"},   {0x2029, "s"},   {0x202F, "s"},
        {0x205F, "s"},   {0x200B, ""},    {0xFEFF, ""},   {0x180E, ""},    {0x01C5, "an"},  {0x02B0, "an"},
        {0x4E00, "an"},  {0x9FFF, "an"},  {0xAC00, "an"}, {0xD7A3, "an"},  {0x03A9, "anu"}, {0x03C9, "anl"},
        {0x0416, "anu"}, {0x2160, ""},    {0x0301, ""},   {0x20AC, "p"},   {0x2014, "p"},   {0xD800, ""},
        {0xDBFF, ""},    {0xDC00, ""},    {0xDFFF, ""},   {0xE000, ""},    {0xF8FF, ""},    {0xFFFD, "p"},
        {0xFFFF, ""},    {0x0378, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.classes, WideClasses(c.c)) << "U+" << std::hex << static_cast<int>(c.c);
    }
    // Folding stays ASCII-only in UTF-16 text too.
    EXPECT_EQ(u'A', crt::towupper(u'a'));
    EXPECT_EQ(u'z', crt::towlower(u'Z'));
    EXPECT_EQ(char16_t{0x00E9}, crt::towupper(0x00E9));
    EXPECT_EQ(char16_t{0x00C9}, crt::towlower(0x00C9));
    EXPECT_EQ(char16_t{0x03A9}, crt::towlower(0x03A9));
    // The full-width letter U+FF41 is left alone as well, although Unicode has an upper-case
    // partner for it.
    EXPECT_EQ(char16_t{0xFF41}, crt::towupper(0xFF41));
}

// The generated table agrees with the hand-written ASCII classes and is internally consistent.
TEST_P(CrtClasses, WideTableIsConsistent) {
    for (int c = 0; c < 0x80; ++c) {
        const std::string narrow = NarrowClasses(c);
        std::string expected;
        // Drops the letters that WideClasses never produces: a tab is "sc" in the narrow string
        // and must be "s" in the wide one, and 'A' goes from "anuxrg" to "anu".
        for (char k : narrow) {
            if (std::string("adnsulp").find(k) != std::string::npos) expected += k;
        }
        EXPECT_EQ(expected, WideClasses(static_cast<char16_t>(c))) << c;
    }
    int letters = 0;
    // The counter is an int because a char16_t would wrap from 0xFFFF to 0 and the loop would
    // never end.
    for (int c = 0; c <= 0xFFFF; ++c) {
        const char16_t u = static_cast<char16_t>(c);
        // ASSERT stops at the first bad unit instead of reporting up to 65536 of them. Comparing
        // with a bool also demands that iswalnum gives 0 or 1, not just some nonzero value.
        ASSERT_EQ(crt::iswalnum(u), crt::iswalpha(u) || crt::iswdigit(u)) << c;
        if (crt::iswupper(u) || crt::iswlower(u)) {
            ASSERT_TRUE(crt::iswalpha(u)) << c;
        }
        ASSERT_FALSE(crt::iswupper(u) && crt::iswlower(u)) << c;
        ASSERT_FALSE(crt::iswspace(u) && (crt::iswalnum(u) || crt::iswpunct(u))) << c;
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_EQ("", WideClasses(u)) << c;
        }
        if (crt::iswalpha(u)) ++letters;
    }
    // Tens of thousands of letters: the CJK and Hangul ranges are filled in.
    EXPECT_GT(letters, 40000);
}

TEST_P(CrtClasses, WideStringHelpers) {
    char16_t buffer[16];
    EXPECT_EQ(0u, crt::wcslen(u""));
    EXPECT_EQ(5u, crt::wcslen(u"h\u00E9llo"));
    EXPECT_EQ(3u, crt::wcsnlen(u"hello", 3));
    EXPECT_EQ(2u, crt::wcsnlen(u"hi", 8));
    EXPECT_EQ(buffer, crt::wcscpy(buffer, u"ab"));
    EXPECT_EQ(buffer, crt::wcscat(buffer, u"\u20ACd"));
    EXPECT_EQ(std::u16string(u"ab\u20ACd"), buffer);
    std::fill(buffer, buffer + 16, u'#');
    // The count is larger than the text, so the rest is filled with zeros: two units, three zeros,
    // and the sixth unit keeps its '#'.
    crt::wcsncpy(buffer, u"xy", 5);
    EXPECT_EQ(std::u16string(u"xy\0\0\0#", 6), std::u16string(buffer, 6));
    // With a source longer than the count no terminator is written. The two zeros expected after
    // "abc" are left over from the call before, so these two calls must stay in this order.
    crt::wcsncpy(buffer, u"abcdef", 3);
    EXPECT_EQ(std::u16string(u"abc\0\0#", 6), std::u16string(buffer, 6));

    const struct {
        const char16_t *a, *b;
        // Limits just the ncmp and nicmp columns; cmp and icmp compare the whole strings. A count
        // of 0 makes any two strings equal, as in the last row.
        size_t count;
        int cmp, ncmp, icmp, nicmp;
    } comparisons[] = {
        {u"abc", u"abc", 3, 0, 0, 0, 0},
        {u"abc", u"abd", 2, -1, 0, -1, 0},
        {u"ab", u"abc", 5, -1, -1, -1, -1},
        {u"ABC", u"abc", 3, -1, -1, 0, 0},
        {u"b", u"A", 1, 1, 1, 1, 1},
        // Folding to lower case puts '_' (0x5F) before letters, as the Windows runtime does.
        {u"_", u"A", 1, 1, 1, -1, -1},
        {u"\u00C9", u"\u00E9", 1, -1, -1, -1, -1},
        {u"\xFFFF", u"a", 1, 1, 1, 1, 1},
        {u"x", u"y", 0, -1, 0, -1, 0},
    };
    // The functions promise a sign and not a particular value, so results are reduced to -1, 0 or
    // 1 before comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : comparisons) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - comparisons));
        EXPECT_EQ(c.cmp, sign(crt::wcscmp(c.a, c.b)));
        // Swapping the operands must flip the sign, which also catches a comparison that treats
        // one side differently.
        EXPECT_EQ(-c.cmp, sign(crt::wcscmp(c.b, c.a)));
        EXPECT_EQ(c.ncmp, sign(crt::wcsncmp(c.a, c.b, c.count)));
        EXPECT_EQ(c.icmp, sign(crt::_wcsicmp(c.a, c.b)));
        EXPECT_EQ(c.nicmp, sign(crt::_wcsnicmp(c.a, c.b, c.count)));
    }

    const char16_t* text = u"abcabc";
    EXPECT_EQ(text + 1, crt::wcschr(text, u'b'));
    EXPECT_EQ(text + 4, crt::wcsrchr(text, u'b'));
    // The terminator counts as part of the string for both searches, so looking for 0 gives its
    // position and not null.
    EXPECT_EQ(text + 6, crt::wcschr(text, 0));
    EXPECT_EQ(text + 6, crt::wcsrchr(text, 0));
    EXPECT_EQ(nullptr, crt::wcschr(text, u'z'));
    EXPECT_EQ(nullptr, crt::wcsrchr(text, u'z'));
    EXPECT_EQ(text + 2, crt::wcsstr(text, u"ca"));
    EXPECT_EQ(text, crt::wcsstr(text, u""));
    EXPECT_EQ(nullptr, crt::wcsstr(text, u"cb"));
    EXPECT_EQ(nullptr, crt::wcsstr(u"ab", u"abc"));
    const char16_t* overlapping = u"aaab";
    // Matching at index 0 fails on the third unit, after "aa" has already matched. The search must
    // resume at index 1, not behind the matched part, or it misses the result.
    EXPECT_EQ(overlapping + 1, crt::wcsstr(overlapping, u"aab"));
}

TEST_P(CrtClasses, NarrowCaseInsensitiveCompare) {
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(0, crt::_stricmp("Hello", "hELLO"));
    EXPECT_EQ(-1, sign(crt::_stricmp("abc", "ABD")));
    EXPECT_EQ(1, sign(crt::_stricmp("abcd", "ABC")));
    // '_' (0x5F) and '[' (0x5B) lie between 'Z' and 'a'. They sort before "a" only when letters
    // are folded to lower case; folding to upper case would give 1.
    EXPECT_EQ(-1, sign(crt::_stricmp("_", "a")));
    EXPECT_EQ(-1, sign(crt::_stricmp("[", "a")));
    // Bytes above 0x7F compare unsigned and do not fold.
    EXPECT_EQ(1, sign(crt::_stricmp("\xE9", "a")));
    // These bytes differ by 0x20, just as an ASCII case pair does, so a fold without a range check
    // would call them equal.
    EXPECT_EQ(-1, sign(crt::_stricmp("\xC9", "\xE9")));
    EXPECT_EQ(0, crt::_strnicmp("abcX", "ABCy", 3));
    EXPECT_EQ(-1, sign(crt::_strnicmp("abcX", "ABCy", 4)));
    EXPECT_EQ(0, crt::_strnicmp("a", "b", 0));
}

} // namespace
