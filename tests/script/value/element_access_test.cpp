// Element access of structures in the host regime: indexing by number, label and value, the
// search modes, re-indexing, relabelling and the erasures, with their edge cases.
#include "value_test_support.h"

#include "script/value/labels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using value_test::Indexes;
using value_test::Labels;
using value_test::Text;
using value_test::TreeChecker;

TEST(ElementIndexing, CreatesElementsAndRaisesNextFreeIndex) {
    TVariable v(int64_t{9});
    TVariable& five = v[5];
    EXPECT_EQ(v.type, TVariable::STRUCTURE);
    EXPECT_EQ(five.GetIndex(), 5);
    EXPECT_EQ(five.type, TVariable::NONE);
    EXPECT_EQ(v.length, 6);
    EXPECT_EQ(&v[5], &five);

    TVariable n;
    n[-1] = 1;
    EXPECT_EQ(n.length, 0); // a negative index leaves the next free index
    EXPECT_EQ(n.FindIndex(TVariable::FIRST, 0), -1);

    TVariable big;
    TVariable key(int64_t{4294967296});
    EXPECT_EQ(big[key].GetIndex(), 4294967296);
    EXPECT_EQ(big.length, 4294967297);
    EXPECT_EQ(big[4294967295u].GetIndex(), 4294967295); // unsigned int: zero-extended
    EXPECT_EQ(big[static_cast<unsigned long long>(-2)].GetIndex(), -2);

    // The top index saturates the next free index; appending then fails instead of reusing it.
    TVariable top;
    top[INT64_MAX] = 1;
    EXPECT_EQ(top.length, INT64_MAX);
    EXPECT_EQ(&top[u"label"], &top);
    EXPECT_TRUE(TreeChecker().Check(top));
}

TEST(ElementIndexing, ByLabelAndByValue) {
    TVariable s;
    s = TVariable();
    TVariable& a = s[u"a"];
    EXPECT_EQ(a.GetIndex(), 0);
    EXPECT_EQ(Text(a.GetLabel()), u"a");
    EXPECT_EQ(&s[u"a"], &a);
    EXPECT_EQ(s[u"A"].GetIndex(), 1); // letter case matters
    EXPECT_EQ(s.length, 2);

    TVariable utf8Key("\xC3\xA9l\xC3\xA8ve");
    TVariable& e = s[utf8Key];
    EXPECT_EQ(Text(e.GetLabel()), u"\u00E9l\u00E8ve");
    EXPECT_EQ(&s[u"\u00E9l\u00E8ve"], &e);
    EXPECT_EQ(&s[utf8Key], &e);
    TVariable wideKey(u"a");
    EXPECT_EQ(&s[wideKey], &a);
    TVariable intKey(int64_t{1});
    EXPECT_EQ(Text(s[intKey].GetLabel()), u"A");

    // Keys of other kinds give the structure itself, which a non-structure becomes.
    TVariable decimalKey(1.5);
    TVariable d("text");
    EXPECT_EQ(&d[decimalKey], &d);
    EXPECT_EQ(d.type, TVariable::STRUCTURE);
    EXPECT_EQ(d.length, 0);
    EXPECT_TRUE(TreeChecker().Check(s));
}

TEST(ElementSearch, FindIndexModes) {
    TVariable s;
    s[2] = 1;
    s[7] = 2;
    ASSERT_EQ(s.length, 8);
    struct Case {
        unsigned mode;
        int64_t at;
        int64_t expected;
    } cases[] = {
        {TVariable::FIRST, 0, 2},    {TVariable::LAST, 0, 7},      {TVariable::NEXT, 2, 7},
        {TVariable::NEXT, 7, 8},     {TVariable::NEXT, -100, 2},   {TVariable::PREVIOUS, 5, 2},
        {TVariable::PREVIOUS, 2, 8}, {TVariable::EQUALTO, 3, 8},   {TVariable::EQUALTO, 7, 7},
        {9, 2, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(s.FindIndex(c.mode, c.at), c.expected) << c.mode << " " << c.at;
    EXPECT_EQ(s.FirstIndex(), 2);
    EXPECT_EQ(s.NextIndex(2), 7);

    TVariable text("abc");
    EXPECT_EQ(text.FindIndex(TVariable::FIRST, 0), 3); // a non-structure gives its length
    TVariable empty;
    empty[0];
    empty.Erase(int64_t{0}, int64_t{0});
    EXPECT_EQ(empty.FindIndex(TVariable::FIRST, 0), 1); // an emptied structure: its next free index
}

TEST(ElementSearch, FindLabelModes) {
    TVariable s;
    for (const char16_t* l : {u"b", u"d", u"f"}) s[l] = 1;
    struct Case {
        unsigned mode;
        const char16_t* at;
        const char16_t* expected;
    } cases[] = {
        {TVariable::FIRST, nullptr, u"b"}, {TVariable::LAST, nullptr, u"f"},   {TVariable::EQUALTO, u"d", u"d"},
        {TVariable::EQUALTO, u"c", nullptr}, {TVariable::NEXT, u"c", u"d"},    {TVariable::NEXT, u"f", nullptr},
        {TVariable::PREVIOUS, u"c", u"b"}, {TVariable::PREVIOUS, u"b", nullptr}, {TVariable::NEXT, nullptr, nullptr},
        {7, u"b", nullptr},
    };
    for (const Case& c : cases) {
        const char16_t* found = s.FindLabel(c.mode, c.at);
        EXPECT_EQ(Text(found), Text(c.expected)) << c.mode;
        // The result is the element's own label.
        if (found && c.at) {
            EXPECT_EQ(found, s[found].GetLabel());
        }
    }
    TVariable number(int64_t{1});
    EXPECT_EQ(number.FindLabel(TVariable::FIRST, nullptr), nullptr);
    std::vector<std::u16string> walk = Labels(s);
    EXPECT_EQ(walk, (std::vector<std::u16string>{u"b", u"d", u"f"}));
}

TEST(ElementChange, SetIndexCases) {
    TVariable s;
    s[2] = 20;
    s[7] = 70;
    EXPECT_EQ(s.SetIndex(2, 7), 85u);
    EXPECT_EQ(s.SetIndex(7, 7), 85u);
    EXPECT_EQ(s.SetIndex(2, 9), 0u);
    EXPECT_EQ(s[9].value.integer, 20);
    EXPECT_EQ(s.length, 10);
    EXPECT_EQ(s.SetIndex(4, 12), 0u);
    EXPECT_EQ(s[12].type, TVariable::NONE);
    EXPECT_EQ(Indexes(s), (std::vector<int64_t>{7, 9, 12}));
    EXPECT_EQ(s.SetIndex(12, -3), 0u);
    EXPECT_EQ(s.length, 13); // never lowered
    TVariable t("text on the heap, kept for later");
    unsigned char* buffer = t.heapBuffer;
    EXPECT_EQ(t.SetIndex(0, 3), 0u);
    EXPECT_EQ(t.heapBuffer, buffer); // the heap buffer stays
    EXPECT_EQ(Indexes(t), (std::vector<int64_t>{3}));
    EXPECT_TRUE(TreeChecker().Check(s));
}

TEST(ElementChange, SetLabelCases) {
    TVariable s;
    s[2] = 1;
    s[5] = 2;
    EXPECT_EQ(s.SetLabel(2, u"k", false), 0u);
    EXPECT_EQ(s.SetLabel(2, u"k", false), 85u);
    EXPECT_EQ(s.SetLabel(5, u"k", false), 85u);
    EXPECT_EQ(&s[u"k"], &s[2]);
    // A new label replaces the old one in the label tree.
    EXPECT_EQ(s.SetLabel(2, u"m", false), 0u);
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"m"}));
    // Unindexed labels show but are not found.
    EXPECT_EQ(s.SetLabel(5, u"u", true), 0u);
    EXPECT_EQ(s.SetLabel(5, u"u", true), 0u);
    EXPECT_EQ(Text(s[5].GetLabel()), u"u");
    TVariable& created = s[u"u"];
    EXPECT_NE(&created, &s[5]);
    EXPECT_EQ(created.GetIndex(), 6);
    // Unindexed over an entered label takes it out of the label tree.
    EXPECT_EQ(s.SetLabel(2, u"x", true), 0u);
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"u"}));
    EXPECT_EQ(s.SetLabel(9, u"new", false), 0u);
    EXPECT_EQ(s.length, 10);
    EXPECT_EQ(s.SetLabel(1, nullptr, false), 87u);
    // A non-structure becomes one with the labelled element.
    TVariable n(int64_t{3});
    EXPECT_EQ(n.SetLabel(4, u"z", true), 0u);
    EXPECT_EQ(&n[u"z"], &n[4]);
    EXPECT_TRUE(TreeChecker().Check(s));
    EXPECT_TRUE(TreeChecker().Check(n));
}

TEST(ElementChange, SetLabelOverAnInternedLabelReleasesIt) {
    WStrAVLTree* dictionary = nullptr;
    TVariable s;
    s[0] = 1;
    const char16_t* interned = InternLabel(&dictionary, u"shared");
    InternLabel(&dictionary, u"shared");
    s[0].label = const_cast<char16_t*>(interned);
    InsertElementByLabel(&value::LabelRoot(&s), &s[0]);
    EXPECT_EQ(s.SetLabel(0, u"own", false), 0u);
    auto* entry = static_cast<Label*>(WStrAVLTree::Find(dictionary, u"shared"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->count, 1);
    ReleaseLabel(&dictionary, interned);
    EXPECT_EQ(dictionary, nullptr);
}

TEST(ElementErase, ByLabels) {
    TVariable s;
    for (const char16_t* l : {u"a", u"b", u"c", u"e"}) s[l] = 1;
    EXPECT_EQ(s.Erase(u"b", u"d"), 2);
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"a", u"e"}));
    EXPECT_EQ(s.length, 4); // unchanged
    EXPECT_EQ(s.Erase(u"e", nullptr), 1);
    EXPECT_EQ(s.Erase(u"zz", u"a"), 0);
    EXPECT_EQ(s.Erase(nullptr, u"z"), 0);
    // `to` may be the label of an erased element.
    TVariable t;
    for (const char16_t* l : {u"p", u"q", u"r"}) t[l] = 1;
    const char16_t* q = t[u"q"].GetLabel();
    EXPECT_EQ(t.Erase(u"p", q), 2);
    EXPECT_EQ(Labels(t), (std::vector<std::u16string>{u"r"}));
    EXPECT_TRUE(TreeChecker().Check(s));
    TVariable text("x");
    EXPECT_EQ(text.Erase(u"a", u"z"), 0);
}

TEST(ElementErase, ByIndexes) {
    auto tenElements = [] {
        TVariable s;
        for (int i = 0; i < 10; ++i) s[i] = i;
        return s;
    };
    struct Case {
        int64_t from, to, erased, nextFree;
        std::vector<int64_t> left;
    } cases[] = {
        {3, 100, 7, 3, {0, 1, 2}},
        {-1, -1, 1, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {4, 2, 1, 10, {0, 1, 2, 3, 5, 6, 7, 8, 9}},
        {0, 9, 10, 10, {}},
        {20, 30, 0, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        TVariable s = tenElements();
        EXPECT_EQ(s.Erase(c.from, c.to), c.erased) << c.from << ".." << c.to;
        EXPECT_EQ(s.length, c.nextFree) << c.from << ".." << c.to;
        EXPECT_EQ(Indexes(s), c.left);
        EXPECT_TRUE(TreeChecker().Check(s));
    }
    // Gaps are stepped over.
    TVariable g;
    g[0] = 1;
    g[5] = 1;
    g[9] = 1;
    EXPECT_EQ(g.Erase(4, 6), 1);
    EXPECT_EQ(Indexes(g), (std::vector<int64_t>{0, 9}));
    TVariable empty;
    empty[0];
    empty.Erase(0, 0);
    EXPECT_EQ(empty.Erase(-1, -1), 0);
}

TEST(ElementWalk, FirstNextVisitsEveryElementInOrder) {
    TVariable s;
    std::vector<int64_t> expected;
    for (int64_t i = -50; i < 400; i += 7) {
        s[i] = i;
        expected.push_back(i);
    }
    std::vector<int64_t> seen;
    for (int64_t i = s.FindIndex(TVariable::FIRST, 0); i < s.length; i = s.FindIndex(TVariable::NEXT, i))
        seen.push_back(i);
    EXPECT_EQ(seen, expected);
}

} // namespace

namespace {

// An element may show a label that another element holds in the label tree: erasing or
// relabelling the one that only shows it must leave the other entered.
TEST(ElementChange, UnenteredLabelsNeverUnlinkAnotherElement) {
    TVariable s;
    s[u"dup"] = 1;         // index 0, entered
    s.SetLabel(1, u"dup", true); // index 1, shows the same label
    s.SetLabel(2, u"dup", true);
    EXPECT_EQ(s.Erase(1, 1), 1);
    EXPECT_EQ(&s[u"dup"], &s[0]);
    EXPECT_EQ(s.SetLabel(2, u"other", false), 0u);
    EXPECT_EQ(&s[u"dup"], &s[0]);
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"dup", u"other"}));
    TVariable copy(s);
    EXPECT_EQ(Labels(copy), (std::vector<std::u16string>{u"dup", u"other"}));
    EXPECT_TRUE(TreeChecker().Check(s));
}

} // namespace
