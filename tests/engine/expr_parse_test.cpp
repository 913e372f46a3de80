// The search-expression parser: every rule of the language as a table of texts and the trees
// they give (or code 63), in both widths; the term chain; the error text; keywords; and texts
// far longer and deeper than any person writes.
#include "core/metadata.h"
#include "core/result.h"
#include "index/searchexpr.h"
#include "platform/crt_locale_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ExprParse = CrtLocaleTest;
// Each TEST_P of this suite runs once for every value CrtLocales() yields, so the same tables have
// to hold in each.
INSTANTIATE_TEST_SUITE_P(Locales, ExprParse, CrtLocales(), CrtLocaleName);

// One unit for each byte, with no UTF-8 decoding, so this is right for ASCII alone. Callers keep
// other texts away from the wide parser.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A term's text as 8-bit text (the wide tables hold only ASCII terms).
std::string TermText(const SearchNode* n, bool wide) {
    if (!wide) return std::string(static_cast<const char*>(n->text), n->textLength);
    const char16_t* t = static_cast<const char16_t*>(n->text);
    std::string s;
    // A unit outside ASCII prints as a question mark. Cutting it to its low byte could make a
    // wrong unit look like an expected letter.
    for (uint32_t i = 0; i < n->textLength; ++i) s += t[i] < 0x80 ? char(t[i]) : '?';
    return s;
}

// Terms as "kind:text", operators as "AND(first,second)"; a negated node carries a '!'.
std::string Print(const SearchNode* n, bool wide) {
    if (!n) return "null";
    std::string s = n->negated ? "!" : "";
    // Text that is not null marks a term, even when it is empty, as for a quoted pair of blanks,
    // which prints as 2: with nothing after it.
    if (n->text) {
        EXPECT_TRUE(n->kind >= MATCH_CONTAINS && n->kind <= MATCH_EXACT);
        EXPECT_EQ(nullptr, n->first);
        EXPECT_EQ(nullptr, n->second);
        return s + std::to_string(n->kind) + ":" + TermText(n, wide);
    }
    EXPECT_EQ(nullptr, n->nextTerm);
    const char* name = n->kind == SEARCH_AND   ? "AND"
                       : n->kind == SEARCH_OR  ? "OR"
                       : n->kind == SEARCH_XOR ? "XOR"
                                               : "?";
    // The recursion is fit for the small trees of the tables; the tests of long chains walk their
    // trees with a loop instead.
    return s + name + "(" + Print(n->first, wide) + "," + Print(n->second, wide) + ")";
}

void Leaves(const SearchNode* n, std::vector<const SearchNode*>* out) {
    if (!n) return;
    if (n->text) {
        out->push_back(n);
        return;
    }
    // First child before second gives the terms in the order of the text.
    Leaves(n->first, out);
    Leaves(n->second, out);
}

// Parses in one width; returns the printed tree or "63", and checks that the term chain visits
// the tree's terms in text order, each once.
std::string Parse(const std::string& text, bool wide, MetaData* record = nullptr) {
    // Both pointers start as non-null garbage, so a failed parse passes the checks below only if
    // it writes null to each of them.
    SearchNode* root = reinterpret_cast<SearchNode*>(1);
    SearchNode* terms = reinterpret_cast<SearchNode*>(1);
    const std::u16string w = Widen(text);
    const uint64_t r = wide ? ParseSearchExpressionWide(record, w.c_str(), &root, &terms)
                            : ParseSearchExpression(record, text.c_str(), &root, &terms);
    if (r != 0) {
        EXPECT_EQ(EngineResult(ENGINE_INVALID_SEARCH), r);
        EXPECT_EQ(nullptr, root);
        EXPECT_EQ(nullptr, terms);
        return "63";
    }
    std::vector<const SearchNode*> leaves;
    Leaves(root, &leaves);
    std::vector<const SearchNode*> chain;
    // The length test ends the walk if the chain runs in a circle: with two leaves it stops after
    // three nodes, and the comparison then fails.
    for (const SearchNode* t = terms; t && chain.size() <= leaves.size(); t = t->nextTerm) chain.push_back(t);
    EXPECT_EQ(leaves, chain);
    const std::string printed = Print(root, wide);
    SearchNode::DeleteTree(root);
    return printed;
}

struct Row {
    const char* text;
    // 63 stands for a rejected text, the same string Parse returns.
    const char* tree;
};

// Operators have no precedence and nest to the right, so a or b and c gives OR(a, AND(b, c)).
// Inside quotes a backslash before a quote stands for the quote and is dropped, while other
// backslashes stay; outside quotes both characters stay. That is why the quoted a followed by two
// backslashes is invalid: the second backslash takes the quote, and nothing closes the term.
const Row kRows[] = {
    // Terms and match kinds.
    {"apple", "1:apple"},
    {"  apple \t", "1:apple"},
    {"\"apple\"", "1:apple"},
    {"\" apple\"", "2:apple"},
    {"\"apple \"", "3:apple"},
    {"\" apple \"", "4:apple"},
    {"\"\t apple  \"", "4:apple"},
    {"\"big apple\"", "1:big apple"},
    {"\" not \"", "4:not"},
    {"\"  \"", "2:"},
    {"\"   \"", "2:"},
    {"\" \"", "63"},
    {"\"\"", "63"},
    {"\"apple", "63"},
    {"apple \"", "63"},
    {"\"a\"b", "AND(1:a,1:b)"},
    {"\"a\"\"b\"", "AND(1:a,1:b)"},
    // Backslashes and quotes.
    {"a\\\"b", "1:a\\\"b"},
    {"a\"b", "1:a\"b"},
    {"\"a\\\"b\"", "1:a\"b"},
    {"\"a\\b\"", "1:a\\b"},
    {"\" \\\" \"", "4:\""},
    {"\"a\\\\\"", "63"},
    {"\"a\\\\\" \"", "3:a\\\""},
    {"a(b", "1:a(b"},
    // Operators, implicit and, right nesting.
    {"a b", "AND(1:a,1:b)"},
    {"a and b", "AND(1:a,1:b)"},
    {"a or b", "OR(1:a,1:b)"},
    {"a xor b", "XOR(1:a,1:b)"},
    {"a\tor\nb", "OR(1:a,1:b)"},
    {"a or b and c", "OR(1:a,AND(1:b,1:c))"},
    {"a and b or c", "AND(1:a,OR(1:b,1:c))"},
    {"a b c d", "AND(1:a,AND(1:b,AND(1:c,1:d)))"},
    {"a AND b", "AND(1:a,1:b)"},
    {"a Or b", "OR(1:a,1:b)"},
    {"a XoR b", "XOR(1:a,1:b)"},
    {"a \"and\" b", "AND(1:a,AND(1:and,1:b))"},
    {"and", "1:and"},
    {"or b", "AND(1:or,1:b)"},
    {"a orb", "AND(1:a,1:orb)"},
    {"a or(b)", "OR(1:a,1:b)"},
    {"a and(b)", "AND(1:a,1:b)"},
    {"notable", "1:notable"},
    // Negation.
    {"not a", "!1:a"},
    {"not a or b", "OR(!1:a,1:b)"},
    {"a and not b", "AND(1:a,!1:b)"},
    {"not a and not b", "AND(!1:a,!1:b)"},
    {"a not b", "AND(1:a,!1:b)"},
    {"not not a", "1:a"},
    {"NOT Not nOT a", "!1:a"},
    {"not \"not\"", "!1:not"},
    {"not (a or b)", "!OR(1:a,1:b)"},
    {"not(a)", "!1:a"},
    {"not(a)or(b)", "OR(!1:a,1:b)"},
    {"not (not a)", "1:a"},
    // Groups.
    {"(a or b) and c", "AND(OR(1:a,1:b),1:c)"},
    {"(a) b", "AND(1:a,1:b)"},
    {"c and (a or b)", "AND(1:c,OR(1:a,1:b))"},
    {"((a))", "1:a"},
    {"(a)(b)", "AND(1:a,1:b)"},
    {"a (b or c) d", "AND(1:a,AND(OR(1:b,1:c),1:d))"},
    {"(a or b", "OR(1:a,1:b)"},
    {"((a", "1:a"},
    {"(a or (b and c", "OR(1:a,AND(1:b,1:c))"},
    // An operator with nothing after it is dropped after a group.
    {"(a) and", "1:a"},
    {"(a) or", "1:a"},
    {"(a) and not", "!1:a"},
    {"(a) not", "!1:a"},
    {"(a b) xor not", "!AND(1:a,1:b)"},
    {"not (a) and not", "1:a"},
    {"((a) and) b", "AND(1:a,1:b)"},
    {"(a) and ) b", "1:a"},
    // A ')' where an operator is expected ends the expression at the top level.
    {"(a)) b", "1:a"},
    {"a) b", "1:a"},
    {"a)b", "1:a"},
    {"a and b) or c", "AND(1:a,1:b)"},
    // Invalid texts.
    {"", "63"},
    {" \t\r\n", "63"},
    {"not", "63"},
    {"not not", "63"},
    {"a and", "63"},
    {"a and not", "63"},
    {"a not", "63"},
    {"a and )", "63"},
    {"a or not )", "63"},
    {"\"a\" and", "63"},
    {"(a and)", "63"},
    {"()", "63"},
    {"( )", "63"},
    {"a ()", "63"},
    {"(", "63"},
    {"a (", "63"},
    {"not (", "63"},
    {")", "63"},
    {") a", "63"},
};

TEST_P(ExprParse, EveryRuleOfTheLanguageInBothWidths) {
    for (const Row& row : kRows) {
        EXPECT_EQ(row.tree, Parse(row.text, false)) << "8-bit: " << row.text;
        EXPECT_EQ(row.tree, Parse(row.text, true)) << "UTF-16: " << row.text;
    }
}

TEST_P(ExprParse, WhiteSpaceFollowsTheWidthOfTheText) {
    // U+00A0 and U+3000 are white space in UTF-16 text; their UTF-8 bytes are not in 8-bit text.
    const std::u16string wide = u"a\u00A0b\u3000or\u3000\" c\u3000\"";
    SearchNode *root = nullptr, *terms = nullptr;
    ASSERT_EQ(0u, ParseSearchExpressionWide(nullptr, wide.c_str(), &root, &terms));
    ASSERT_NE(nullptr, root);
    // The text reads as AND(a, OR(b, c)). The last term has a plain blank after its opening quote
    // and U+3000 before its closing one, and both count, so its kind is exact.
    EXPECT_EQ(SEARCH_AND, root->kind);
    ASSERT_NE(nullptr, root->second);
    EXPECT_EQ(SEARCH_OR, root->second->kind);
    EXPECT_EQ(MATCH_EXACT, root->second->second->kind);
    EXPECT_EQ(std::u16string(u"c"), std::u16string(static_cast<const char16_t*>(root->second->second->text)));
    SearchNode::DeleteTree(root);

    // The bytes C2 A0 stay inside one term in each locale. The literal is split because b is a
    // hexadecimal digit and would otherwise be read as part of the escape.
    EXPECT_EQ("1:a\xC2\xA0"
              "b",
              Parse("a\xC2\xA0"
                    "b",
                    false));
    EXPECT_EQ("AND(1:\xC3\xA9t\xC3\xA9,1:caf\xC3\xA9)", Parse("\xC3\xA9t\xC3\xA9 caf\xC3\xA9", false));
}

TEST_P(ExprParse, AnInvalidTextIsQuotedWholeInTheErrorText) {
    MetaData record;
    SearchNode *root = nullptr, *terms = nullptr;
    EXPECT_EQ(EngineResult(ENGINE_INVALID_SEARCH),
              ParseSearchExpression(&record, "caf\xC3\xA9 and", &root, &terms));
    // The message must carry one character for the bytes C3 A9, so the 8-bit text is decoded as
    // UTF-8 on its way into it.
    ASSERT_NE(nullptr, record.errorText);
    EXPECT_EQ(
        std::u16string(u"Unable to complete operation as the search:-\n\"caf\u00E9 and\"\r\nis invalid."),
        std::u16string(record.errorText));
    // The same record is used again, so each failure has to replace the text of the one before it.
    // Quotes in the search are copied unchanged.
    EXPECT_EQ(EngineResult(ENGINE_INVALID_SEARCH),
              ParseSearchExpressionWide(&record, u"(a) or \"x", &root, &terms));
    EXPECT_EQ(std::u16string(u"Unable to complete operation as the search:-\n\"(a) or \"x\"\r\nis invalid."),
              std::u16string(record.errorText));
    // A null text is handled like an empty one: code 63 and an empty pair of quotes in the
    // message.
    EXPECT_EQ(EngineResult(ENGINE_INVALID_SEARCH), ParseSearchExpression(&record, nullptr, &root, &terms));
    EXPECT_EQ(EngineResult(ENGINE_INVALID_SEARCH),
              ParseSearchExpressionWide(&record, nullptr, &root, &terms));
    EXPECT_EQ(std::u16string(u"Unable to complete operation as the search:-\n\"\"\r\nis invalid."),
              std::u16string(record.errorText));
    EXPECT_EQ(nullptr, root);
    EXPECT_EQ(nullptr, terms);
}

TEST_P(ExprParse, KeywordsStandAloneInAnyCase) {
    // A keyword counts when the end of the text, white space or a parenthesis follows it. A quote
    // does not end it, so or directly before a quoted term is no keyword. XOR does not match or,
    // because the comparison starts at the first character.
    const struct {
        const char* at;
        const char* keyword;
        bool match;
    } cases[] = {
        {"not", "not", true},     {"NoT a", "not", true},
        {"not(a)", "not", true},  {"not)", "not", true},
        {"not\tx", "not", true},  {"nota", "not", false},
        {"no", "not", false},     {"", "or", false},
        {"or\"x\"", "or", false}, {"xor ", "xor", true},
        {"XOR", "or", false},     {"and\n", "and", true},
        {"an d", "and", false},   {"not\xC2\xA0", "not", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, MatchSearchKeyword(c.at, c.keyword)) << c.at;
        const std::u16string at = Widen(c.at), keyword = Widen(c.keyword);
        if (std::string(c.at).find('\xC2') == std::string::npos) {
            EXPECT_EQ(c.match, MatchSearchKeywordWide(at.c_str(), keyword.c_str())) << c.at;
        }
    }
    EXPECT_TRUE(MatchSearchKeywordWide(u"and\u3000b", u"and"));
    // Case is ignored, but the full-width letter U+FF41 is not taken for a.
    EXPECT_FALSE(MatchSearchKeywordWide(u"\uFF41nd", u"and"));
}

TEST_P(ExprParse, NestingIsBoundedAndNeverRecurses) {
    // Exactly MAX_SEARCH_NESTING open groups are accepted, closed or not, and one more is
    // rejected, so the bound itself is the last good value.
    const std::string deepest = std::string(MAX_SEARCH_NESTING, '(') + "a";
    EXPECT_EQ("1:a", Parse(deepest, false));
    EXPECT_EQ("1:a", Parse(deepest + std::string(MAX_SEARCH_NESTING, ')'), true));
    EXPECT_EQ("63", Parse("(" + deepest, false));
    EXPECT_EQ("63", Parse("(" + deepest, true));
    // Lengths far above the bound would overflow the stack if each parenthesis cost a call.
    EXPECT_EQ("63", Parse(std::string(100000, '('), false));
    EXPECT_EQ("63", Parse(std::string(100000, '(') + "a", true));
    EXPECT_EQ("63", Parse(std::string(100000, ')'), false));

    // Negations and groups of groups that close again stay within the bound.
    std::string text;
    // Each group closes before the next one opens, so the depth stays at one for all 20000 of
    // them; a counter that missed the closing would climb to 20000.
    for (int i = 0; i < 20000; ++i) text += "not (a) ";
    SearchNode *root = nullptr, *terms = nullptr;
    ASSERT_EQ(0u, ParseSearchExpression(nullptr, text.c_str(), &root, &terms));
    size_t count = 0;
    for (SearchNode* t = terms; t; t = t->nextTerm) {
        // A negated group of one term leaves no node of its own, so the negation lands on the
        // term.
        EXPECT_TRUE(t->negated);
        ++count;
    }
    EXPECT_EQ(20000u, count);
    SearchNode::DeleteTree(root);
    std::string nots;
    // The count is odd, so the negations reduce to a single one.
    for (int i = 0; i < 100001; ++i) nots += "not ";
    EXPECT_EQ("!1:a", Parse(nots + "a", false));
}

TEST(ExprParseLimits, AMegabyteOfWordsGivesOneLongChain) {
    std::string text;
    for (size_t i = 0; i < (1u << 19); ++i) text += "a ";
    for (bool wide : {false, true}) {
        SearchNode *root = nullptr, *terms = nullptr;
        const std::u16string w = Widen(text);
        ASSERT_EQ(0u, wide ? ParseSearchExpressionWide(nullptr, w.c_str(), &root, &terms)
                           : ParseSearchExpression(nullptr, text.c_str(), &root, &terms));
        size_t count = 0, depth = 0;
        for (SearchNode* t = terms; t; t = t->nextTerm) ++count;
        // Right nesting puts the rest of the chain under second, and n terms need n - 1 operators:
        // 524288 terms give a depth of 524287.
        for (SearchNode* n = root; n && !n->text; n = n->second) {
            EXPECT_EQ(SEARCH_AND, n->kind);
            ++depth;
        }
        EXPECT_EQ(size_t(1) << 19, count);
        EXPECT_EQ(count - 1, depth);
        SearchNode::DeleteTree(root);
    }
}

} // namespace
