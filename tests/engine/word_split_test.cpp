// Word splitting of the token-list indexes: the cut under each class, folding, the widths and
// their conversion, counted field texts, the word sets of an edit, and the walk that the search
// of pending objects uses.  Every suite runs under the C locale and under a German UTF-8 one,
// which must change no word.
#include "core/metadata.h"
#include "core/quarnix_export.h"
#include "index/wordsplit.h"
#include "platform/crt.h"
#include "platform/crt_locale_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using WordSplit = CrtLocaleTest;
INSTANTIATE_TEST_SUITE_P(Locales, WordSplit, CrtLocales(), CrtLocaleName);

// The top two bits of the flags choose the class, which ReadChar reads as 0x40 digits, 0x80
// letters and 0xC0 both; with neither bit the text is cut at white space, comma and full stop.
// Folding is separate, and LOWER wins when both folding flags are set: "HeLLo" gives "hello".
constexpr uint8_t LOWER = CQuarnix::TO_LOWER_CASE;
constexpr uint8_t UPPER = CQuarnix::TO_UPPER_CASE;
constexpr uint8_t DIGITS = CQuarnix::DIGITS_ONLY;
constexpr uint8_t ALPHA = CQuarnix::ALPHA_ONLY;
constexpr uint8_t ALNUM = CQuarnix::ALPHA_NUMERIC_ONLY;

using Narrow = std::set<std::string>;
using Wide = std::set<std::u16string>;

// Takes the words of a set in its order and frees it.
std::vector<std::string> Take(AStrAVLTree*& set) {
    // CountNodes sizes the array that CopyKeys fills through the moving cursor. The keys are raw
    // pointers, so they are copied into strings before DeleteTree. A null set gives no words.
    std::vector<char*> keys(AStrAVLTree::CountNodes(set));
    char** cursor = keys.data();
    AStrAVLTree::CopyKeys(set, &cursor);
    std::vector<std::string> words(keys.begin(), keys.end());
    AStrAVLTree::DeleteTree(set);
    // Lets the caller pass the same variable to the next collector as an empty set.
    set = nullptr;
    return words;
}

std::vector<std::u16string> Take(WStrAVLTree*& set) {
    std::vector<char16_t*> keys(WStrAVLTree::CountNodes(set));
    char16_t** cursor = keys.data();
    WStrAVLTree::CopyKeys(set, &cursor);
    std::vector<std::u16string> words(keys.begin(), keys.end());
    WStrAVLTree::DeleteTree(set);
    set = nullptr;
    return words;
}

// A std::set of strings orders by unsigned byte or unit, so comparing this with Take checks the
// order of the tree as well as its words: "a" comes before the byte 0xFF.
template <class S> std::vector<typename S::value_type> Sorted(const S& s) {
    return {s.begin(), s.end()};
}

// Plain ASCII text reads the same in both widths.
std::u16string Widen(const std::string& s) {
    // Each byte becomes one unit. Only bytes below 0x80 may come in: where char is signed, 0xC3
    // would turn into 0xFFC3.
    return std::u16string(s.begin(), s.end());
}

struct Case {
    uint8_t flags;
    const char* text;
    Narrow words;
};

// The examples of the word rules, in ASCII so that both widths give the same words.
const Case kAsciiCases[] = {
    {0, "", {}},
    {0, " ,. \t\r\n\v\f", {}},
    {ALNUM, "--- ... ,,,", {}},
    {0, "don't stop-now", {"don't", "stop-now"}},
    {0, "3.14,15", {"14", "15", "3"}},
    {0, "a  b", {"a", "b"}},
    {0, "  lead trail  ", {"lead", "trail"}},
    {DIGITS, "ab12cd345", {"12", "345"}},
    {DIGITS, "no digits", {}},
    {ALPHA, "it's", {"it", "s"}},
    {ALPHA, "x1y2z", {"x", "y", "z"}},
    {ALNUM, "e-mail x2", {"e", "mail", "x2"}},
    {ALNUM, "snake_case(arg)", {"arg", "case", "snake"}},
    {UPPER | LOWER, "HeLLo", {"hello"}},
    {LOWER, "HeLLo WORLD", {"hello", "world"}},
    {UPPER, "HeLLo world", {"HELLO", "WORLD"}},
    {0, "HeLLo", {"HeLLo"}},
    {0, "red red RED red", {"RED", "red"}},
    {LOWER, "red red RED red", {"red"}},
    {ALNUM | LOWER, "Tab\tSeparated\nLines", {"lines", "separated", "tab"}},
    {0, "x", {"x"}},
    {0, "[brackets] {stay} <in> words!", {"<in>", "[brackets]", "words!", "{stay}"}},
};

// The collectors cover the four pairings of list and text width, and one counted form for each
// list width. With no class, "3.14,15" is cut at '.' and ',' and gives "14", "15", "3", in the
// order of the set and not of the text.
TEST_P(WordSplit, AsciiTextGivesTheSameWordsInEveryCombinationOfWidths) {
    for (const Case& c : kAsciiCases) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + " text '" + c.text + "'");
        const std::u16string wide = Widen(c.text);
        Wide wideWords;
        for (const std::string& w : c.words) wideWords.insert(Widen(w));

        AStrAVLTree* a = nullptr;
        ASSERT_EQ(0u, AsciiListCollectWords(c.flags, c.text, &a));
        EXPECT_EQ(Sorted(c.words), Take(a));
        ASSERT_EQ(0u, AsciiListCollectWordsWide(c.flags, wide.c_str(), &a));
        EXPECT_EQ(Sorted(c.words), Take(a));
        ASSERT_EQ(0u, AsciiListCollectWordsCounted(c.flags, reinterpret_cast<const uint8_t*>(c.text),
                                                   std::strlen(c.text), &a));
        EXPECT_EQ(Sorted(c.words), Take(a));

        WStrAVLTree* w = nullptr;
        ASSERT_EQ(0u, WideListCollectWords(c.flags, wide.c_str(), &w));
        EXPECT_EQ(Sorted(wideWords), Take(w));
        ASSERT_EQ(0u, WideListCollectWordsNarrow(c.flags, c.text, &w));
        EXPECT_EQ(Sorted(wideWords), Take(w));
        // The length is in bytes for wide text too, so it is twice the number of units: "a  b" has
        // 4 units and passes 8.
        ASSERT_EQ(0u, WideListCollectWordsCounted(c.flags, reinterpret_cast<const uint8_t*>(wide.data()),
                                                  2 * wide.size(), &w));
        EXPECT_EQ(Sorted(wideWords), Take(w));
    }
}

// A character of several bytes has no class. Under ALPHA the five bytes of the first case leave
// only "t", because C3 89 and C3 A9 cut on both sides; with no class asked for they belong to the
// word and the five bytes stay whole.
TEST_P(WordSplit, EightBitTextHasClassesOnlyInAscii) {
    // "Été café" in UTF-8, a stray continuation byte, a cut-off sequence and an overlong form.
    const struct {
        uint8_t flags;
        // Some literals are broken after a hex escape because a following b or e would be read as
        // one more hex digit.
        const char* text;
        Narrow words;
    } cases[] = {
        {ALPHA, "\xC3\x89t\xC3\xA9", {"t"}},
        {0, "\xC3\x89t\xC3\xA9", {"\xC3\x89t\xC3\xA9"}},
        {ALNUM, "caf\xC3\xA9 2\xE2\x82\xAC", {"2", "caf"}},
        {0, "caf\xC3\xA9,na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
        {0,
         "a\x80"
         "b \xFF",
         {"\xFF", "a\x80"
                  "b"}},
        {ALPHA,
         "a\x80"
         "b \xFF",
         {"a", "b"}},
        {0, "x\xE2\x82", {"x\xE2\x82"}},
        {ALNUM, "x\xE2\x82y", {"x", "y"}},
        {0,
         "\xC0\xAF"
         "etc",
         {"\xC0\xAF"
          "etc"}},
        {0,
         "no\xC2\xA0"
         "break",
         {"no\xC2\xA0"
          "break"}},                             // U+00A0 is no white space for 8-bit text
        {LOWER, "\xC3\x89TAT", {"\xC3\x89tat"}}, // only ASCII folds
        {UPPER, "\xC3\xA9t\xC3\xA9", {"\xC3\xA9T\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        AStrAVLTree* a = nullptr;
        ASSERT_EQ(0u, AsciiListCollectWords(c.flags, c.text, &a));
        EXPECT_EQ(Sorted(c.words), Take(a));
    }
}

// The classes reach beyond ASCII here, while folding does not. With no class asked for, "ab", a
// surrogate pair and "cd" make one word of six units; under ALPHA the pair cuts it in two. An
// unpaired surrogate is kept or cuts in the same way.
TEST_P(WordSplit, WideTextUsesTheWideClasses) {
    const struct {
        uint8_t flags;
        std::u16string text;
        Wide words;
    } cases[] = {
        {ALPHA, u"\u00C9t\u00E9", {u"\u00C9t\u00E9"}}, // letters beyond ASCII are letters here
        {ALNUM, u"\u0661\u0662x \u0416\u0436", {u"\u0416\u0436", u"\u0661\u0662x"}},
        {DIGITS, u"a\u0663\u0664b", {u"\u0663\u0664"}},
        {0, u"one\u3000two\u00A0three", {u"one", u"three", u"two"}}, // wide white space cuts
        {0, u"\uFF0Cstays\uFF0E", {u"\uFF0Cstays\uFF0E"}},           // only ASCII ',' and '.' cut
        {LOWER, u"\u00C9TAT", {u"\u00C9tat"}},                       // only ASCII folds
        {0, u"ab\U0001F600cd", {u"ab\U0001F600cd"}},                 // a pair is one character
        {ALPHA, u"ab\U0001F600cd", {u"ab", u"cd"}},                  // ... of no class
        {ALPHA, u"\U0001D400bold", {u"bold"}},                       // even a mathematical letter
        {0,
         std::u16string(u"a\xD800"
                        "b"),
         {std::u16string(u"a\xD800"
                         "b")}},
        {ALNUM,
         std::u16string(u"a\xDC00"
                        "b"),
         {u"a", u"b"}},
    };
    for (const auto& c : cases) {
        WStrAVLTree* w = nullptr;
        ASSERT_EQ(0u, WideListCollectWords(c.flags, c.text.c_str(), &w));
        EXPECT_EQ(Sorted(c.words), Take(w));
    }
}

// The cut follows the width of the field, and the conversion comes after it. É is a letter in
// UTF-16 text and is kept under ALPHA, but in UTF-8 text it has no class, so C3 89 followed by
// "TAT" gives only "tat" even in a Wide List.
TEST_P(WordSplit, WordsOfTheOtherWidthAreConverted) {
    // A USTR field of an ASCII List: cut as UTF-16, stored as UTF-8; an unpaired surrogate
    // keeps its three-byte form.
    const struct {
        uint8_t flags;
        std::u16string text;
        Narrow words;
    } toNarrow[] = {
        {ALPHA | LOWER, u"\u00C9T\u00C9 Caf\u00E9", {"caf\xC3\xA9", "\xC3\x89t\xC3\x89"}},
        {0, u"smile\U0001F600", {"smile\xF0\x9F\x98\x80"}},
        {0, std::u16string(u"lo\xD800ne \xDFFF"), {"lo\xED\xA0\x80ne", "\xED\xBF\xBF"}},
        {0, std::u16string(u"pair\xDBFF\xDFFF"), {"pair\xF4\x8F\xBF\xBF"}},
        {DIGITS, u"\u0661\u0662 7", {"7", "\xD9\xA1\xD9\xA2"}},
    };
    for (const auto& c : toNarrow) {
        AStrAVLTree* a = nullptr;
        ASSERT_EQ(0u, AsciiListCollectWordsWide(c.flags, c.text.c_str(), &a));
        EXPECT_EQ(Sorted(c.words), Take(a));
    }
    // An ASTR field of a Wide List: cut as UTF-8, stored as UTF-16; a byte that starts no
    // well-formed sequence stands for the unit of its value.
    const struct {
        uint8_t flags;
        const char* text;
        // ED A0 80 is read as the unit D800, which mirrors the other direction. The overlong C0
        // AF, the cut-off E2 82 and F4 90 80 80 fall apart into one unit for each byte.
        Wide words;
    } toWide[] = {
        {0, "\xC3\x89t\xC3\xA9 \xE2\x82\xAC", {u"\u00C9t\u00E9", u"\u20AC"}},
        {0, "\xF0\x9F\x98\x80!", {u"\U0001F600!"}},
        {0,
         "a\xFF"
         "b",
         {u"a\u00FFb"}},
        {0, "cut\xE2\x82", {u"cut\u00E2\u0082"}},
        {0,
         "\xC0\xAF"
         "x",
         {u"\u00C0\u00AFx"}},
        {0,
         "\xED\xA0\x80"
         "s",
         {std::u16string(u"\xD800"
                         "s")}},
        {0, "\xF4\x90\x80\x80", {u"\u00F4\u0090\u0080\u0080"}}, // beyond U+10FFFF
        {LOWER | ALPHA, "\xC3\x89TAT", {u"tat"}},
    };
    for (const auto& c : toWide) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        WStrAVLTree* w = nullptr;
        ASSERT_EQ(0u, WideListCollectWordsNarrow(c.flags, c.text, &w));
        EXPECT_EQ(Sorted(c.words), Take(w));
    }
}

// Collectors add to the set they are given, so the first two calls count together: five words go
// in and three are kept. A null text succeeds and leaves the set as it is, whatever length comes
// with it.
TEST_P(WordSplit, RepeatedWordsAndNullTextsAddNothing) {
    AStrAVLTree* a = nullptr;
    ASSERT_EQ(0u, AsciiListCollectWords(0, "one two", &a));
    ASSERT_EQ(0u, AsciiListCollectWords(0, "two one three", &a));
    ASSERT_EQ(0u, AsciiListCollectWords(0, nullptr, &a));
    ASSERT_EQ(0u, AsciiListCollectWordsCounted(0, nullptr, 5, &a));
    EXPECT_EQ((std::vector<std::string>{"one", "three", "two"}), Take(a));
    WStrAVLTree* w = nullptr;
    ASSERT_EQ(0u, WideListCollectWords(0, nullptr, &w));
    ASSERT_EQ(0u, WideListCollectWordsNarrow(0, nullptr, &w));
    EXPECT_TRUE(Take(w).empty());
}

// Bytes of a field value: a length prefix of `prefix` bytes holding `total`, then the text.
std::vector<uint8_t> Prefixed(size_t prefix, uint32_t total, const std::string& text) {
    // total is stored as given and may disagree with the text, which is how the cases make damaged
    // values. It counts the prefix itself: with a two-byte prefix, 2 + 9 is stored as 0B 00.
    // prefix may be at most 4, the size of total.
    std::vector<uint8_t> v(prefix);
    if (prefix) std::memcpy(v.data(), &total, prefix);
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

std::string Bytes(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}

Narrow NarrowWordsOf(uint8_t flags, const WordText& t) {
    AStrAVLTree* a = nullptr;
    EXPECT_EQ(0u, AsciiListCollectText(flags, t, &a));
    std::vector<std::string> v = Take(a);
    return {v.begin(), v.end()};
}

Wide WideWordsOf(uint8_t flags, const WordText& t) {
    WStrAVLTree* w = nullptr;
    EXPECT_EQ(0u, WideListCollectText(flags, t, &w));
    std::vector<std::u16string> v = Take(w);
    return {v.begin(), v.end()};
}

// The recorded length and the end of the data both bound the text, and the nearer one counts. A
// length of 2 + 9 ends "alpha,beta" after "bet"; a length of 500 with 7 bytes visible ends "cut
// here" after "cut h". A length shorter than its own prefix gives no words and no error.
TEST_P(WordSplit, FieldTextsAreBoundedByTheirLengthAndTheData) {
    const struct {
        const char* what;
        uint32_t type;
        // Zero except for ARRAY, which has no length prefix and takes its size from the schema. In
        // the padded case 8 bytes hold "abc" and five zeros, and "tail" lies outside.
        uint32_t schemaLength;
        std::vector<uint8_t> value;
        size_t available; // bytes of value visible to the splitter
        Narrow words;
    } cases[] = {
        {"sbstr", CQuarnix::SBSTR, 0, Prefixed(2, 2 + 9, "alpha,beta"), 99, {"alpha", "bet"}},
        {"sbstr of its prefix only", CQuarnix::SBSTR, 0, Prefixed(2, 2, "hidden"), 99, {}},
        {"sbstr shorter than its prefix", CQuarnix::SBSTR, 0, Prefixed(2, 1, "hidden"), 99, {}},
        {"sbstr cut by the data", CQuarnix::SBSTR, 0, Prefixed(2, 500, "cut here"), 2 + 5, {"cut", "h"}},
        {"sbstr prefix cut", CQuarnix::SBSTR, 0, Prefixed(2, 7, "gone"), 1, {}},
        {"bstr", CQuarnix::BSTR, 0, Prefixed(4, 4 + 7, "one two three"), 99, {"one", "two"}},
        {"bstr with zeros",
         CQuarnix::BSTR,
         0,
         Prefixed(4, 4 + 7, std::string("ab\0cd\0\0", 7)),
         99,
         {"ab", "cd"}},
        {"sub-table", CQuarnix::SUB_TABLE, 0, Prefixed(4, 4 + 5, "row x"), 99, {"row", "x"}},
        {"array padded with zeros",
         CQuarnix::ARRAY,
         8,
         Prefixed(0, 0, std::string("abc\0\0\0\0\0tail", 12)),
         99,
         {"abc"}},
        {"array cut by the data", CQuarnix::ARRAY, 8, Prefixed(0, 0, "abcdefgh"), 3, {"abc"}},
        {"astr", CQuarnix::ASTR, 0, Prefixed(0, 0, std::string("a b\0c", 5)), 99, {"a", "b"}},
        {"astr without terminator", CQuarnix::ASTR, 0, Prefixed(0, 0, "open end"), 6, {"e", "open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 99 is more than any value here holds, so it means the whole value.
        const size_t available = std::min(c.available, c.value.size());
        WordText t;
        ASSERT_TRUE(
            FieldWordText(c.type, c.schemaLength, false, c.value.data(), c.value.data() + available, &t));
        // SBSTR takes its width from the third argument, false here; the alignment test passes
        // true and gets wide text from the same type.
        EXPECT_FALSE(t.wide);
        EXPECT_EQ(c.words, NarrowWordsOf(0, t));
    }
    for (uint32_t type : {3u, 12u, 14u, 17u, 39u, 0u, 100u}) {
        WordText t;
        const uint8_t bytes[8] = {'a', 'b', 0};
        EXPECT_FALSE(FieldWordText(type, 8, false, bytes, bytes + 8, &t)) << type;
    }
}

TEST_P(WordSplit, WideFieldTextsAreReadAtAnyAlignment) {
    // Variable fields lie back to back, so UTF-16 text may start at an odd address.
    const std::u16string text = u"Gr\u00FC\u00DFe, Welt";
    // The storage of the vector is aligned for a unit, so a shift of 1 puts the text at an odd
    // address.
    for (size_t shift : {0, 1}) {
        SCOPED_TRACE(shift);
        std::vector<uint8_t> buffer(shift);
        const std::string usr = Bytes(text + u'\0' + u"after");
        buffer.insert(buffer.end(), usr.begin(), usr.end());
        WordText t;
        ASSERT_TRUE(FieldWordText(CQuarnix::USTR, 0, false, buffer.data() + shift,
                                  buffer.data() + buffer.size(), &t));
        EXPECT_TRUE(t.wide);
        EXPECT_EQ((Wide{u"gr\u00FC\u00DFe", u"welt"}), WideWordsOf(LOWER, t));
        EXPECT_EQ((Narrow{"gr\xC3\xBC\xC3\x9F"
                          "e",
                          "welt"}),
                  NarrowWordsOf(LOWER, t));

        // Counted UTF-16 text of a Wide List; an odd last byte is no unit.
        std::vector<uint8_t> counted(shift);
        // The text has 11 units, so the length is 2 + 22 + 1 = 25. Of the 23 bytes after the
        // prefix the splitter uses 22 and drops the X.
        const std::vector<uint8_t> sb =
            Prefixed(2, static_cast<uint32_t>(2 + 2 * text.size() + 1), Bytes(text) + "X");
        counted.insert(counted.end(), sb.begin(), sb.end());
        ASSERT_TRUE(FieldWordText(CQuarnix::SBSTR, 0, true, counted.data() + shift,
                                  counted.data() + counted.size(), &t));
        EXPECT_TRUE(t.wide);
        EXPECT_EQ((Wide{u"gr\u00FC\u00DFe", u"welt"}), WideWordsOf(LOWER, t));

        // A USTR value without terminator ends at the data's end, an odd byte ignored.
        ASSERT_TRUE(FieldWordText(CQuarnix::USTR, 0, false, buffer.data() + shift,
                                  buffer.data() + shift + 2 * 5 + 1, &t));
        // The end was set 2 * 5 + 1 = 11 bytes in, which covers the five units of the first word
        // and half of the comma.
        EXPECT_EQ((Wide{u"Gr\u00FC\u00DFe"}), WideWordsOf(0, t));
    }
}

// Each word of the second version is looked up. One found in the first set moves to the common
// set, one already in the common or second set changes nothing, and any other goes to the second
// set. What stays in the first set is in the first version only.
TEST_P(WordSplit, TheDifferSortsTheOtherVersionAgainstTheFirst) {
    AStrAVLTree *first = nullptr, *second = nullptr, *both = nullptr;
    ASSERT_EQ(0u, AsciiListCollectWords(0, "red green", &first));
    ASSERT_EQ(0u, AsciiListDiffWords(0, "green blue", &first, &second, &both));
    EXPECT_EQ((std::vector<std::string>{"red"}), Take(first));
    EXPECT_EQ((std::vector<std::string>{"blue"}), Take(second));
    EXPECT_EQ((std::vector<std::string>{"green"}), Take(both));

    // Several texts per version, repeats, and every function of the family.
    ASSERT_EQ(0u, AsciiListCollectWords(LOWER, "Alpha beta", &first));
    // The first set now holds alpha, beta, delta and gamma. It must be complete before the differ
    // runs, since a word collected later would already have been sorted as new.
    ASSERT_EQ(0u, AsciiListCollectWordsWide(LOWER, u"GAMMA delta", &first));
    // BETA folds to beta, which has just moved to the common set, so it is dropped.
    ASSERT_EQ(0u, AsciiListDiffWords(LOWER, "beta BETA epsilon", &first, &second, &both));
    ASSERT_EQ(0u, AsciiListDiffWordsWide(LOWER, u"delta epsilon zeta", &first, &second, &both));
    const std::string counted = "zeta alpha";
    ASSERT_EQ(0u, AsciiListDiffWordsCounted(LOWER, reinterpret_cast<const uint8_t*>(counted.data()),
                                            counted.size(), &first, &second, &both));
    EXPECT_EQ((std::vector<std::string>{"gamma"}), Take(first));
    EXPECT_EQ((std::vector<std::string>{"epsilon", "zeta"}), Take(second));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "delta"}), Take(both));

    WStrAVLTree *wf = nullptr, *ws = nullptr, *wb = nullptr;
    ASSERT_EQ(0u, WideListCollectWords(0, u"red green", &wf));
    ASSERT_EQ(0u, WideListDiffWords(0, u"green blue", &wf, &ws, &wb));
    // The call before moved green and added blue. Here "redé" is new, being a different word from
    // red, and blue is a repeat; the counted red then moves across and leaves the first set empty.
    ASSERT_EQ(0u, WideListDiffWordsNarrow(0, "red\xC3\xA9 blue", &wf, &ws, &wb));
    const std::u16string wc = u"red";
    ASSERT_EQ(0u, WideListDiffWordsCounted(0, reinterpret_cast<const uint8_t*>(wc.data()), 2 * wc.size(), &wf,
                                           &ws, &wb));
    EXPECT_TRUE(Take(wf).empty());
    EXPECT_EQ((std::vector<std::u16string>{u"blue", u"red\u00E9"}), Take(ws));
    EXPECT_EQ((std::vector<std::u16string>{u"green", u"red"}), Take(wb));
}

// The adders take one ready word and do not cut it; the length alone decides where it ends. Of
// "MiXed-and-more" the first 5 units are stored as "mixed", and the second call finds that word
// present.
TEST_P(WordSplit, WordAddersFoldAndKeepOneCopy) {
    AStrAVLTree* a = nullptr;
    ASSERT_EQ(0u, AsciiListAddWord(LOWER, "MiXed-and-more", 5, &a));
    ASSERT_EQ(0u, AsciiListAddWord(UPPER | LOWER, "mixed", 5, &a));
    EXPECT_EQ((std::vector<std::string>{"mixed"}), Take(a));

    AStrAVLTree *f = nullptr, *s = nullptr, *b = nullptr;
    ASSERT_EQ(0u, AsciiListAddWord(0, "keep", 4, &f));
    // KEEP differs from keep and goes to the second set. The next call moves keep to the common
    // set, and the third finds KEEP already in the second set.
    ASSERT_EQ(0u, AsciiListSortWord(UPPER, "keep", 4, &f, &s, &b));
    ASSERT_EQ(0u, AsciiListSortWord(0, "keep", 4, &f, &s, &b));
    ASSERT_EQ(0u, AsciiListSortWord(UPPER, "keep", 4, &f, &s, &b));
    EXPECT_EQ(std::vector<std::string>{}, Take(f));
    EXPECT_EQ((std::vector<std::string>{"KEEP"}), Take(s));
    EXPECT_EQ((std::vector<std::string>{"keep"}), Take(b));

    WStrAVLTree* w = nullptr;
    // UPPER leaves ß alone because it is beyond ASCII, so both calls give the same word and one
    // copy stays.
    ASSERT_EQ(0u, WideListAddWord(UPPER, u"stra\u00DFe", 6, &w));
    ASSERT_EQ(0u, WideListAddWord(0, u"STRA\u00DFE", 6, &w));
    EXPECT_EQ((std::vector<std::u16string>{u"STRA\u00DFE"}), Take(w));
    WStrAVLTree *wf = nullptr, *ws = nullptr, *wb = nullptr;
    ASSERT_EQ(0u, WideListSortWord(LOWER, u"New", 3, &wf, &ws, &wb));
    EXPECT_EQ((std::vector<std::u16string>{u"new"}), Take(ws));

    // The length of 2 leaves the C out, and the copy gets its own terminator. The caller owns the
    // array and must release it with delete[].
    char* copy = CopyFoldedWord(LOWER, "ABC", 2);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("ab", copy);
    delete[] copy;
    char16_t* wcopy = CopyFoldedWordWide(UPPER, u"xyz", 3);
    ASSERT_NE(nullptr, wcopy);
    EXPECT_EQ(std::u16string(u"XYZ"), std::u16string(wcopy));
    delete[] wcopy;
}

// The search of pending objects visits words through VisitFoldedWords.
struct Visited {
    std::vector<std::string> narrow;
    std::vector<std::u16string> wide;
    size_t stopAfter = SIZE_MAX;
};

// The word comes terminated as well as counted: strlen equals units only when a zero follows the
// last unit and none lies inside the word.
uint32_t VisitNarrow(void* context, const void* word, size_t units) {
    auto* v = static_cast<Visited*>(context);
    v->narrow.emplace_back(static_cast<const char*>(word), units);
    EXPECT_EQ(units, std::strlen(static_cast<const char*>(word)));
    // A result other than 0 ends the walk, and VisitFoldedWords hands it back to its own caller.
    // 77 is just a value the test can recognise there.
    return v->narrow.size() >= v->stopAfter ? 77 : 0;
}

uint32_t VisitWide(void* context, const void* word, size_t units) {
    auto* v = static_cast<Visited*>(context);
    v->wide.emplace_back(static_cast<const char16_t*>(word), units);
    EXPECT_EQ(units, crt::wcslen(static_cast<const char16_t*>(word)));
    return v->wide.size() >= v->stopAfter ? 77 : 0;
}

TEST_P(WordSplit, VisitingGivesEveryWordInTextOrderAndStopsOnRequest) {
    MetaData record;
    const std::string text = "Hello, hello WORLD. x";
    const WordText t{reinterpret_cast<const uint8_t*>(text.data()),
                     reinterpret_cast<const uint8_t*>(text.data() + text.size()), false};
    Visited v;
    // The walk reports "hello" twice, since it drops no repeats as the sets do.
    ASSERT_EQ(0u, VisitFoldedWords(&record, 5, LOWER, t, false, VisitNarrow, &v));
    EXPECT_EQ((std::vector<std::string>{"hello", "hello", "world", "x"}), v.narrow);
    ASSERT_EQ(0u, VisitFoldedWords(&record, 5, UPPER, t, true, VisitWide, &v));
    EXPECT_EQ((std::vector<std::u16string>{u"HELLO", u"HELLO", u"WORLD", u"X"}), v.wide);
    EXPECT_EQ(0u, record.ScratchCapacity(5) % 256);

    Visited stop;
    stop.stopAfter = 2;
    EXPECT_EQ(77u, VisitFoldedWords(&record, 5, 0, t, false, VisitNarrow, &stop));
    EXPECT_EQ((std::vector<std::string>{"Hello", "hello"}), stop.narrow);

    // A long word grows the buffer.
    const std::string longWord(5000, 'q');
    // The walk writes this word wide, so 5000 units need 10000 bytes, far more than the words
    // before it.
    const WordText lw{reinterpret_cast<const uint8_t*>(longWord.data()),
                      reinterpret_cast<const uint8_t*>(longWord.data() + longWord.size()), false};
    Visited big;
    ASSERT_EQ(0u, VisitFoldedWords(&record, 5, 0, lw, true, VisitWide, &big));
    ASSERT_EQ(1u, big.wide.size());
    EXPECT_EQ(std::u16string(5000, u'q'), big.wide[0]);
}

// ---- Random texts against a reference cut that decodes whole characters first.

struct Char {
    size_t units;  // units of the character in the text
    bool wordChar; // under the class being checked
};

// Reads one character as the word rules define it: for 8-bit text a lead byte with the right
// number of continuation bytes, else one byte; for UTF-16 a surrogate pair, else one unit.
Char ReadChar(const std::vector<uint16_t>& units, size_t i, bool wide, uint8_t wordClass) {
    // Bytes and UTF-16 units both come in as uint16_t, so one reader serves both widths. i must
    // lie inside units, and wordClass is the top two bits of the flags.
    const uint16_t u = units[i];
    // The bound makes a sequence cut off by the end of the text fail, so that its lead counts as a
    // single byte.
    auto cont = [&](size_t k) {
        return i + k < units.size() && units[i + k] >= 0x80 && units[i + k] <= 0xBF;
    };
    size_t n = 1;
    bool multi = false;
    if (wide) {
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            n = 2;
            multi = true;
        }
    } else if (u >= 0xF0 && u <= 0xF7 && cont(1) && cont(2) && cont(3)) {
        // Only the lead and the number of continuation bytes matter for the cut. C0 AF is thus one
        // character here, although the conversion to UTF-16 makes two units of it.
        n = 4;
        multi = true;
    } else if (u >= 0xE0 && u <= 0xEF && cont(1) && cont(2)) {
        n = 3;
        multi = true;
    } else if (u >= 0xC0 && u <= 0xDF && cont(1)) {
        n = 2;
        multi = true;
    }
    bool alpha = false, digit = false, space = false;
    // Characters of several units, and the zero, keep all three values false, so every class cuts
    // at them.
    if (!multi && u != 0) {
        alpha = wide ? crt::iswalpha(u) : crt::isalpha(u);
        digit = wide ? crt::iswdigit(u) : crt::isdigit(u);
        space = wide ? crt::iswspace(u) : crt::isspace(u);
    }
    bool word;
    switch (wordClass) {
        case 0x40:
            word = digit;
            break;
        case 0x80:
            word = alpha;
            break;
        case 0xC0:
            word = alpha || digit;
            break;
        default:
            // E2 82 AC stays in the word through multi, and a stray 0x80 because it is no white
            // space. U+3000 in wide text is white space and cuts.
            word = u != 0 && (multi || (!space && u != ',' && u != '.'));
    }
    return {n, word};
}

// Gives the words in text order with repeats, the form in which the walk reports them.
std::vector<std::vector<uint16_t>> ReferenceWords(const std::vector<uint16_t>& units, bool wide,
                                                  uint8_t flags) {
    std::vector<std::vector<uint16_t>> words;
    std::vector<uint16_t> current;
    for (size_t i = 0; i < units.size();) {
        const Char c = ReadChar(units, i, wide, flags & 0xC0);
        if (c.wordChar) {
            current.insert(current.end(), units.begin() + i, units.begin() + i + c.units);
        } else if (!current.empty()) {
            words.push_back(current);
            current.clear();
        }
        // Steps by whole characters, so the second unit of a pair or sequence is not judged on its
        // own.
        i += c.units;
    }
    if (!current.empty()) words.push_back(current);
    for (auto& w : words)
        for (auto& u : w) {
            // Folding comes after the cut and changes ASCII letters only: 'B' is 66 and becomes
            // 98. The bytes of a longer sequence are 0x80 or more and pass unchanged.
            if (flags & LOWER)
                u = u >= 'A' && u <= 'Z' ? u + 32 : u;
            else if (flags & UPPER)
                u = u >= 'a' && u <= 'z' ? u - 32 : u;
        }
    return words;
}

TEST_P(WordSplit, RandomTextsMatchAReferenceCutAndBothWalksAgree) {
    std::mt19937 rng(1234);
    // Holds the parts of C3 A9 and E2 82 AC and the start of a four-byte sequence, so that random
    // draws give whole sequences, cut ones and stray bytes. A zero may occur too, because the text
    // is bounded by its end pointer and a zero only separates words.
    const uint16_t narrowAlphabet[] = {'a', 'B',  'z',  '0',  '7',  ' ',  '\t', ',',  '.',  '-',  '\'',
                                       0,   0x80, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0xFF};
    // D83D followed by DE00 or DC00 makes a pair; in any other order these units stay unpaired.
    const uint16_t wideAlphabet[] = {'a',    'B',    'z',    '0',    '7',    ' ',    '\t',
                                     ',',    '.',    '-',    0,      0x00E9, 0x0416, 0x0661,
                                     0x3000, 0x00A0, 0xD83D, 0xDE00, 0xDC00, 0xFF0C, 0x2028};
    MetaData record;
    for (int round = 0; round < 1500; ++round) {
        const bool wide = round % 2;
        // Gives each mix of the four classes and the four folding settings: 3 * 0x40 | 2 * 4 is
        // 0xC8. The other bits stay clear.
        const uint8_t flags = static_cast<uint8_t>((rng() % 4) * 0x40 | (rng() % 4) * 4);
        std::vector<uint16_t> units(rng() % 24);
        for (auto& u : units)
            u = wide ? wideAlphabet[rng() % std::size(wideAlphabet)]
                     : narrowAlphabet[rng() % std::size(narrowAlphabet)];
        std::string bytes;
        for (uint16_t u : units) {
            if (wide)
                bytes.append(reinterpret_cast<const char*>(&u), 2);
            else
                bytes.push_back(static_cast<char>(u));
        }
        // t only points into bytes, which must stay unchanged until the end of the round.
        const WordText t{reinterpret_cast<const uint8_t*>(bytes.data()),
                         reinterpret_cast<const uint8_t*>(bytes.data() + bytes.size()), wide};
        SCOPED_TRACE(testing::PrintToString(bytes) + " flags " + std::to_string(flags));

        // The cut of the same-width list against the reference.
        const auto expected = ReferenceWords(units, wide, flags);
        Visited v;
        if (wide) {
            // One record and scratch number serve all rounds, so units left over from a longer
            // word of an earlier round would show up here.
            ASSERT_EQ(0u, VisitFoldedWords(&record, 4, flags, t, true, VisitWide, &v));
            ASSERT_EQ(expected.size(), v.wide.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(std::u16string(expected[i].begin(), expected[i].end()), v.wide[i]);
        } else {
            ASSERT_EQ(0u, VisitFoldedWords(&record, 4, flags, t, false, VisitNarrow, &v));
            ASSERT_EQ(expected.size(), v.narrow.size());
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_EQ(std::string(expected[i].begin(), expected[i].end()), v.narrow[i]);
        }

        // The walk of pending objects and the collectors of committed words give the same
        // words in both list widths.
        for (bool wideWords : {false, true}) {
            Visited walked;
            // When wideWords differs from wide the words are converted, which the reference does
            // not cover; there the walk and the collectors check each other.
            ASSERT_EQ(0u, VisitFoldedWords(&record, 4, flags, t, wideWords,
                                           wideWords ? VisitWide : VisitNarrow, &walked));
            if (wideWords) {
                // Putting the visited words into a std::set drops their repeats, which the
                // collectors do not keep either.
                EXPECT_EQ(Sorted(Wide(walked.wide.begin(), walked.wide.end())),
                          Sorted(WideWordsOf(flags, t)));
            } else {
                EXPECT_EQ(Sorted(Narrow(walked.narrow.begin(), walked.narrow.end())),
                          Sorted(NarrowWordsOf(flags, t)));
            }
        }
    }
}

} // namespace
