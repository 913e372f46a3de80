// The element trees of structures: label order, lookups of absent keys, removal shapes, a
// randomised model test against std::map, copies, merges, removal by value, the element walks
// and the pattern searches.
#include "value_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using value_test::Indexes;
using value_test::Labels;
using value_test::Text;
using value_test::TreeChecker;

TEST(ElementTreeOrder, LabelsCompareByUnsignedUnits) {
    TVariable s;
    for (const char16_t* l : {u"a", u"ab", u"B", u"Z", u"\u8000x", u""}) s[l] = 1;
    EXPECT_EQ(Labels(s), (std::vector<std::u16string>{u"", u"B", u"Z", u"a", u"ab", u"\u8000x"}));
    EXPECT_LT(CompareLabels(u"a", u"ab"), 0);
    EXPECT_GT(CompareLabels(u"\uFFFF", u"z"), 0);
    EXPECT_EQ(CompareLabels(u"same", u"same"), 0);
    EXPECT_TRUE(TreeChecker().Check(s));
}

TEST(ElementTreeLookup, EmptyAndBoundaryCases) {
    // Creating an element and erasing it leaves s a structure with no elements, so its index root
    // exists but is null. Each lookup below has to accept that null root.
    TVariable s;
    s[0];
    s.Erase(0, 0);
    TVariable* root = value::IndexRoot(&s);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(FindElementByIndex(root, 0), nullptr);
    EXPECT_EQ(NextElementByIndex(root, 0), nullptr);
    EXPECT_EQ(FindElementByLabel(nullptr, u"a"), nullptr);
    EXPECT_EQ(CountElements(root), 0u);
    const unsigned char* pattern = reinterpret_cast<const unsigned char*>("x");
    // The pattern is given as a start and a one-past-the-end pointer, and -1 reports that no
    // element matched.
    EXPECT_EQ(FindElementByBytes(root, pattern, pattern + 1, 1, 0), -1);
    const unsigned char* starts[1] = {pattern};
    const unsigned char* ends[1] = {pattern + 1};
    EXPECT_EQ(FindElementByAnyBytes(root, starts, ends, 1, 1, 0, true), -1);

    TVariable t;
    t[1] = 1;
    t[5] = 5;
    t[9] = 9;
    TVariable* r = value::IndexRoot(&t);
    // Next and previous are strict and don't need the key to be present: after 9 there is nothing,
    // after the absent 6 comes 9, and before the absent 4 comes 1.
    EXPECT_EQ(NextElementByIndex(r, 9), nullptr);
    EXPECT_EQ(NextElementByIndex(r, 6)->index, 9);
    EXPECT_EQ(PreviousElementByIndex(r, 1), nullptr);
    EXPECT_EQ(PreviousElementByIndex(r, 4)->index, 1);
    EXPECT_EQ(CountElements(r), 3u);
    // Removing absent keys changes nothing.
    EXPECT_EQ(RemoveElementByIndex(&value::IndexRoot(&t), 4), 0);
    EXPECT_EQ(RemoveElementByLabel(&value::LabelRoot(&t), u"none"), 0);
    EXPECT_EQ(Indexes(t), (std::vector<int64_t>{1, 5, 9}));
}

TEST(ElementTreeShape, AscendingInsertsAndRemovalsStayBalanced) {
    TVariable s;
    // Ascending keys make the right side grow again and again, so the tree stays balanced only if
    // insertion rotates.
    for (int i = 1; i <= 1000; ++i) s[i] = i;
    ASSERT_TRUE(TreeChecker().Check(s));
    // The root has two children: removing it keeps the order and the balances.
    int64_t rootIndex = value::IndexRoot(&s)->index;
    EXPECT_EQ(s.Erase(rootIndex, rootIndex), 1);
    ASSERT_TRUE(TreeChecker().Check(s));
    EXPECT_EQ(Indexes(s).size(), 999u);
    // The only element sits in both trees. Erasing it by label must also unlink it from the index
    // tree, which leaves both roots null.
    TVariable one;
    one[u"only"] = 1;
    one.Erase(u"only", nullptr);
    EXPECT_EQ(value::IndexRoot(&one), nullptr);
    EXPECT_EQ(value::LabelRoot(&one), nullptr);
}

// Insertion by the recursive definition (walk down, add the child's growth to the balance,
// rotate at +2 / -2 on the way back), on separate nodes, for comparing shapes.
struct ReferenceNode {
    int64_t key;
    // Height of the right subtree minus that of the left, so +2 calls for a left rotation and -2
    // for a right one.
    int balance = 0;
    ReferenceNode* left = nullptr;
    ReferenceNode* right = nullptr;
};

// Rebalances the subtree hanging from *link and stores its new top there. One body serves both
// directions: a is the overweight node, b its taller child, and s the sign of the heavy side.
void ReferenceRotate(ReferenceNode** link, bool toLeft) {
    ReferenceNode* a = *link;
    // A reference to the link inside a, not a copy: assigning to bLink below hangs another subtree
    // on a, while b keeps pointing to the old child.
    ReferenceNode*& bLink = toLeft ? a->right : a->left;
    ReferenceNode* b = bLink;
    const int s = toLeft ? 1 : -1;
    // If b leans the same way as a, or not at all, a single rotation is enough: b's inner subtree
    // goes to a, and a goes under b.
    if (b->balance * s >= 0) {
        bLink = toLeft ? b->left : b->right;
        (toLeft ? b->left : b->right) = a;
        *link = b;
        // An even b can't come from ReferenceInsert, where the child that has just grown always
        // leans to one side. With subtree heights, take a's left as h and both of b's as h+1:
        // after a left rotation a has h and h+1, so +1, and b has h+2 and h+1, so -1.
        const bool removal = b->balance == 0;
        a->balance = removal ? s : 0;
        b->balance = removal ? -s : 0;
        return;
    }
    // b leans inwards, so its inner child c exists and becomes the new top, between a and b.
    // Inserting 1, 3, 2 gives a=1, b=3, c=2 and ends with 2 above 1 and 3.
    ReferenceNode* c = toLeft ? b->left : b->right;
    // Kept before the balances are cleared, because it tells which of c's two subtrees was the
    // shorter one.
    const int cb = c->balance;
    (toLeft ? b->left : b->right) = toLeft ? c->right : c->left;
    bLink = toLeft ? c->left : c->right;
    (toLeft ? c->right : c->left) = b;
    (toLeft ? c->left : c->right) = a;
    *link = c;
    a->balance = b->balance = c->balance = 0;
    // c's subtrees are shared out between a and b, and the one that receives the shorter subtree
    // ends up leaning away from it. If c was even, both stay at 0.
    if (cb == -s) b->balance = s;
    if (cb == s) a->balance = -s;
}

// Inserts e below *link and returns 1 if that subtree became taller, otherwise 0. The caller adds
// this to its own balance, so the result must describe the subtree after any rotation.
int ReferenceInsert(ReferenceNode** link, ReferenceNode* e) {
    ReferenceNode* n = *link;
    if (!n) {
        *link = e;
        return 1;
    }
    // An equal key goes left, because only a strictly smaller node sends e to the right. The
    // random pattern below holds equal keys, so the real insertion must break ties the same way to
    // get the same shape.
    const bool right = n->key < e->key;
    const int grew = ReferenceInsert(right ? &n->right : &n->left, e);
    n->balance += right ? grew : -grew;
    if (n->balance == 2 || n->balance == -2) {
        // After an insertion the rotation brings the subtree back to the height it had before, so
        // the nodes above must see no growth.
        ReferenceRotate(link, n->balance == 2);
        return 0;
    }
    // A balance that returned to 0 means the shorter side was filled and the height is unchanged.
    // One that moved from 0 to +1 or -1 means the subtree grew by one level.
    return grew && n->balance != 0 ? 1 : 0;
}

// The shape as text: key(balance, left, right) in pre-order.
template <class Node, class Key, class Balance, class Left, class Right>
std::string Shape(const Node* n, Key key, Balance balance, Left left, Right right) {
    // Writing a dot for an absent child makes the text unambiguous: keys 1, 2, 3 give
    // 2(0,1(0,.,.),3(0,.,.)). The accessors let the same function print both node types.
    if (!n) return ".";
    return std::to_string(key(n)) + "(" + std::to_string(balance(n)) + "," + Shape(left(n), key, balance, left, right) +
           "," + Shape(right(n), key, balance, left, right) + ")";
}

// The index tree's insertion leaves the same shape and balances as the recursive definition,
// for ascending, descending, repeated-pattern and random keys (equal keys included).
TEST(ElementTreeShape, InsertionMatchesTheRecursiveDefinition) {
    std::mt19937_64 random(37);
    for (int pattern = 0; pattern < 4; ++pattern) {
        // Both vectors get their full size here and never grow, since the trees hold plain
        // pointers to their items.
        std::vector<TVariable> elements(600);
        std::vector<ReferenceNode> nodes(elements.size());
        TVariable* root = nullptr;
        ReferenceNode* referenceRoot = nullptr;
        for (size_t i = 0; i < elements.size(); ++i) {
            const int64_t n = static_cast<int64_t>(i);
            // Pattern 2 interleaves seven ascending runs: n = 0, 1, 2 give 0, 100, 200, and n = 7,
            // 8 give 1, 101. Pattern 3 draws 600 keys from 400 values, so at least 200 of them
            // repeat.
            const int64_t key = pattern == 0 ? n : pattern == 1 ? -n : pattern == 2 ? n % 7 * 100 + n / 7
                                                                                  : static_cast<int64_t>(random() % 400);
            elements[i].index = key;
            nodes[i].key = key;
            InsertElementByIndex(&root, &elements[i]);
            ReferenceInsert(&referenceRoot, &nodes[i]);
        }
        const std::string got = Shape(
            static_cast<const TVariable*>(root), [](const TVariable* e) { return e->index; },
            [](const TVariable* e) { return static_cast<int>(e->indexBalance); },
            [](const TVariable* e) { return static_cast<const TVariable*>(e->indexLeft); },
            [](const TVariable* e) { return static_cast<const TVariable*>(e->indexRight); });
        const std::string expected = Shape(
            static_cast<const ReferenceNode*>(referenceRoot), [](const ReferenceNode* e) { return e->key; },
            [](const ReferenceNode* e) { return e->balance; },
            [](const ReferenceNode* e) { return static_cast<const ReferenceNode*>(e->left); },
            [](const ReferenceNode* e) { return static_cast<const ReferenceNode*>(e->right); });
        // A plain truth check with cut texts keeps a failure readable; an equality check would
        // print both shapes of 600 nodes in full.
        EXPECT_TRUE(got == expected) << "pattern " << pattern << "\n" << got.substr(0, 300) << "\n"
                                     << expected.substr(0, 300);
        for (TVariable& e : elements) e.indexLeft = e.indexRight = nullptr; // unlinked before they go
    }
}

// 100 000 random inserts, moves, relabels and erases against std::map, checking both trees.
TEST(ElementTreeModel, RandomOperationsAgainstStdMap) {
    std::mt19937_64 random(20261213);
    TVariable s;
    std::map<int64_t, int64_t> model;          // index -> payload
    std::map<std::u16string, int64_t> labels;  // label -> index
    std::map<int64_t, std::u16string> labelOf; // index -> label
    // 26 letters and 7 digits give 182 different labels, for example n = 30 gives Le2. With so
    // few, attempts to set a label already in use come up often.
    auto labelText = [&](uint64_t n) { return u"L" + std::u16string(1, char16_t(u'a' + n % 26)) + char16_t(u'0' + n % 7); };
    TreeChecker checker;
    for (int step = 0; step < 100000; ++step) {
        // Indexes run from -300 to 1699, so negative ones are covered and the operations often
        // meet existing elements.
        int64_t i = static_cast<int64_t>(random() % 2000) - 300;
        switch (random() % 6) {
        case 0:
        case 1: {
            s[i] = i * 3;
            model[i] = i * 3;
            break;
        }
        case 2: {
            int64_t to = static_cast<int64_t>(random() % 2000) - 300;
            uint32_t r = s.SetIndex(i, to);
            // An occupied target is refused with 85 and nothing changes. This includes moving an
            // existing element to its own index.
            if (model.count(to)) {
                ASSERT_EQ(r, 85u);
                break;
            }
            ASSERT_EQ(r, 0u);
            if (model.count(i)) {
                // A move carries the payload and the label along, so both label maps must follow
                // to the new index.
                model[to] = model[i];
                model.erase(i);
                if (labelOf.count(i)) {
                    labelOf[to] = labelOf[i];
                    labels[labelOf[i]] = to;
                    labelOf.erase(i);
                }
            } else {
                // With no element at i, SetIndex creates one at the target instead. It holds no
                // value yet, so it is given 0 to agree with the model.
                model[to] = 0;
                s[to] = int64_t{0};
            }
            break;
        }
        case 3: {
            // SetLabel would create a missing element, which this branch of the model doesn't
            // follow, so absent indexes are left out.
            if (!model.count(i)) break;
            std::u16string l = labelText(random());
            uint32_t r = s.SetLabel(i, l.c_str(), false);
            // A label in use is refused even when element i itself holds it.
            if (labels.count(l)) {
                ASSERT_EQ(r, 85u);
                break;
            }
            ASSERT_EQ(r, 0u);
            if (labelOf.count(i)) labels.erase(labelOf[i]);
            labelOf[i] = l;
            labels[l] = i;
            break;
        }
        case 4: {
            if (i == -1) break; // -1 stands for the highest index
            int64_t to = i + static_cast<int64_t>(random() % 5);
            int64_t erased = 0;
            // Starting at the lower bound steps over gaps. The label entries go first, as they are
            // looked up through the map entry that is erased next.
            for (auto it = model.lower_bound(i); it != model.end() && it->first <= to;) {
                if (labelOf.count(it->first)) {
                    labels.erase(labelOf[it->first]);
                    labelOf.erase(it->first);
                }
                it = model.erase(it);
                ++erased;
            }
            ASSERT_EQ(s.Erase(i, to), erased);
            break;
        }
        default: {
            if (labels.empty()) break;
            // Takes the first label at or after a random one, so a victim is usually found even if
            // the random label isn't in use.
            auto it = labels.lower_bound(labelText(random()));
            if (it == labels.end()) break;
            // Copied out because the model entries are erased after the structure has changed. The
            // null upper bound in the call below limits the erasure to this one label.
            int64_t index = it->second;
            ASSERT_EQ(s.Erase(it->first.c_str(), nullptr), 1);
            labelOf.erase(index);
            model.erase(index);
            labels.erase(it);
            break;
        }
        }
        // The full comparison runs at steps 0, 997 and so on up to 99700, and again at the last
        // step. In between, only the return values are checked.
        if (step % 997 == 0 || step == 99999) {
            ASSERT_TRUE(checker.Check(s)) << "step " << step;
            std::vector<int64_t> expected;
            for (auto& [k, v] : model) expected.push_back(k);
            ASSERT_EQ(checker.indexes(), expected) << "step " << step;
            std::vector<std::u16string> expectedLabels;
            // std::map orders char16_t strings by unsigned units, the same order as the label
            // tree, so the two lists can be compared directly.
            for (auto& [l, k] : labels) expectedLabels.push_back(l);
            ASSERT_EQ(Labels(s), expectedLabels);
            for (auto& [l, k] : labels) ASSERT_EQ(s[l.c_str()].GetIndex(), k);
            for (auto& [k, v] : model) {
                // Elements with payload 0 are compared by index only. FindElementByIndex is used
                // because s[k] would create a missing element and hide the loss.
                if (v) {
                    ASSERT_EQ(FindElementByIndex(value::IndexRoot(&s), k)->value.integer, v);
                }
            }
        }
    }
}

TEST(ElementTreeCopy, CopyKeepsIndexesAndLabels) {
    TVariable s;
    s[3] = "three";
    s[-2] = 2.5;
    // The labelled element takes the next free index, 4, since 3 was the highest so far and -2
    // doesn't count.
    s[u"name"][0] = u"nested";
    s.length = 100; // the copy's next free index follows its own elements
    TVariable c(s);
    EXPECT_EQ(Indexes(c), (std::vector<int64_t>{-2, 3, 4}));
    EXPECT_EQ(c.length, 5);
    EXPECT_EQ(Text(c[4].GetLabel()), u"name");
    // The copy holds its own label text, so neither structure depends on the other's storage.
    EXPECT_NE(c[4].GetLabel(), s[4].GetLabel());
    EXPECT_EQ(std::u16string(c[u"name"][0].value.wideText), u"nested");
    EXPECT_TRUE(TreeChecker().Check(c));
}

TEST(ElementTreeMerge, CasesOfTheMerge) {
    TVariable target;
    target[0] = 5;
    target.SetLabel(0, u"x", false);
    target[1] = 7;
    TVariable source;
    source[0] = 1;
    source[1] = 2;
    source.SetLabel(1, u"x", false);
    // Labelled elements merge by label and the others are appended: the source's x = 2 overwrites
    // target[0], while its unlabelled 1 goes to the next free index, 2. Equal indexes alone never
    // overwrite, so target[1] keeps 7.
    EXPECT_EQ(target.MergeElements(value::IndexRoot(&source)), 0u);
    EXPECT_EQ(target[0].value.integer, 2);
    EXPECT_EQ(Text(target[0].GetLabel()), u"x");
    EXPECT_EQ(target[1].value.integer, 7);
    EXPECT_EQ(target[2].value.integer, 1);
    EXPECT_EQ(target.length, 3);

    TVariable labelled;
    // The labels become k5, k9 and k2, whose label order differs from the index order. The results
    // below, 5 first and 12 last, show that the merge walks by index.
    for (int64_t i : {5, 9, 12}) {
        labelled[i] = i;
        labelled.SetLabel(i, (u"k" + std::u16string(1, char16_t(u'0' + i % 10))).c_str(), false);
    }
    TVariable empty;
    empty[0];
    empty.Erase(0, 0);
    // Erasing index 0 leaves the next free index at 1; without this reset the merged elements
    // would start there.
    empty.length = 0;
    EXPECT_EQ(empty.MergeElements(value::IndexRoot(&labelled)), 0u);
    EXPECT_EQ(Indexes(empty), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(empty[0].value.integer, 5);
    EXPECT_EQ(empty[2].value.integer, 12);
    EXPECT_TRUE(TreeChecker().Check(empty));
}

TEST(ElementTreeMerge, IntoItselfAndFromInside) {
    TVariable s;
    s[0] = 1;
    s[1] = 2;
    s[u"k"] = 3;
    EXPECT_EQ(s.MergeElements(value::IndexRoot(&s)), 0u); // merges from a copy: finite
    // The unlabelled 1 and 2 are appended at 3 and 4, while k finds itself by label and is only
    // overwritten.
    EXPECT_EQ(Indexes(s), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s[3].value.integer, 1);
    EXPECT_EQ(s[u"k"].value.integer, 3);

    // The source tree lies inside the labelled element that it is merged into.
    TVariable t;
    t[u"a"][u"a"] = 9;
    t[u"a"][u"b"] = 8;
    // Writing 9 to t[a] replaces the structure that holds the source. That b still arrives with 8
    // shows that the source outlives this overwrite.
    EXPECT_EQ(t.MergeElements(value::IndexRoot(&t[u"a"])), 0u);
    EXPECT_EQ(t[u"a"].value.integer, 9);
    EXPECT_EQ(t[u"b"].value.integer, 8);
    EXPECT_TRUE(TreeChecker().Check(t));
}

TEST(ElementTreeRemove, RemovesTheHighestMatchOnly) {
    TVariable s;
    s[0] = 5;
    s[1] = 5;
    s[2] = 6;
    s.SetLabel(1, u"l", false);
    auto fives = [](const TVariable& e) { return e.type == TVariable::INTEGER && e.value.integer == 5; };
    // The walk goes down from index 2, which holds 6, to index 1, the first match; the 5 at index
    // 0 stays. The element leaves the label tree too, and the next free index remains 3.
    EXPECT_TRUE(RemoveFirstMatchDescending(&s, value::IndexRoot(&s), fives));
    EXPECT_EQ(Indexes(s), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(s.FirstLabel(), nullptr);
    EXPECT_EQ(s.length, 3);
    auto sevens = [](const TVariable& e) { return e.value.integer == 7; };
    EXPECT_FALSE(RemoveFirstMatchDescending(&s, value::IndexRoot(&s), sevens));
}

TEST(ElementTreeWalks, ByteRanges) {
    TVariable s;
    s[0] = int64_t{0x0102030405060708};
    s[1] = "abc";
    s[2] = true; // passed over
    s[3].type = TVariable::DATE;
    s[3].value.day = 7;
    s[4] = u"w";
    const unsigned char* starts[5];
    const unsigned char* ends[5];
    int64_t lengths[5];
    uint32_t count = 0;
    // Output slots are filled without gaps, so they part from the indexes once an element is
    // passed over: the date s[3] lands in slot 2 and the wide text s[4] in slot 3. Lengths are in
    // bytes, without terminator.
    CollectElementByteRanges(value::IndexRoot(&s), starts, &count, ends, lengths);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(lengths[0], 8);
    EXPECT_EQ(starts[0], s[0].value.data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(starts[1]), 3), "abc");
    EXPECT_EQ(lengths[2], 4);
    EXPECT_EQ(lengths[3], 2);
    EXPECT_EQ(ends[3], starts[3] + 2);
    // Writing goes on at the counter's value, so this call fills slots 4 to 7 and the array must
    // have room for them. Null end and length arrays are accepted.
    uint32_t again = 4; // the counter is never reset
    const unsigned char* more[9];
    CollectElementByteRanges(value::IndexRoot(&s), more, &again, nullptr, nullptr);
    EXPECT_EQ(again, 8u);
}

TEST(ElementTreeWalks, TextsInBothWidths) {
    TVariable s;
    s[0] = "abc";
    s[1] = u"xyz";
    s[2] = 1.5;
    s[3] = 2.0;
    s[4] = 100.0;
    s[5] = 0.0;
    s[6] = int64_t{-42};
    s[7] = 1.2345678;
    s[8] = true; // passed over
    s[9] = 1e300;
    constexpr uint32_t n = 9;
    const char16_t* wide[n];
    // Holds the buffers made by conversion, which the caller must delete[]. Starting from null
    // lets the loop at the end delete every slot, including those whose text is used as stored.
    char16_t* wideMade[n] = {};
    const char16_t* wideEnds[n];
    int64_t wideLengths[n];
    uint32_t count = 0;
    ASSERT_EQ(CollectElementTextsW(value::IndexRoot(&s), wide, wideMade, &count, wideEnds, wideLengths), 0u);
    ASSERT_EQ(count, n);
    const char* narrow[n];
    char* narrowMade[n] = {};
    int64_t narrowLengths[n];
    uint32_t narrowCount = 0;
    ASSERT_EQ(CollectElementTexts(value::IndexRoot(&s), narrow, narrowMade, &narrowCount, nullptr, narrowLengths), 0u);
    ASSERT_EQ(narrowCount, n);
    const char16_t* expectWide[n - 1] = {u"abc", u"xyz", u"1.5", u"2", u"100", u"0", u"-42", u"1.2345678"};
    // Only the last entry differs from the wide list: the 8-bit form rounds to six decimals,
    // 1.234568, while the wide one keeps all seven.
    const char* expectNarrow[n - 1] = {"abc", "xyz", "1.5", "2", "100", "0", "-42", "1.234568"};
    for (uint32_t i = 0; i < n - 1; ++i) {
        EXPECT_EQ(std::u16string(wide[i]), expectWide[i]) << i;
        // Wide lengths count bytes, not units: 1.5 has three units and gives 6.
        EXPECT_EQ(wideLengths[i], static_cast<int64_t>(std::u16string(expectWide[i]).size() * 2)) << i;
        EXPECT_EQ(*wideEnds[i], 0) << i;
        EXPECT_EQ(std::string(narrow[i]), expectNarrow[i]) << i;
        EXPECT_EQ(narrowLengths[i], static_cast<int64_t>(std::strlen(expectNarrow[i]))) << i;
    }
    EXPECT_EQ(wideMade[0] != nullptr, true);  // converted from 8-bit
    EXPECT_EQ(wideMade[1], nullptr);          // as stored
    EXPECT_EQ(narrowMade[0], nullptr);
    EXPECT_EQ(std::string(narrow[8]).size(), 301u); // 1e300 in full
    for (uint32_t i = 0; i < n; ++i) {
        delete[] wideMade[i];
        delete[] narrowMade[i];
    }
}

// ElementContains answers for every element at any depth, found directly or by the walk (a
// nested element whose index the outer structure also holds), after an element moved to
// another index, and for nothing else: another structure's element, a variable, a copy of an
// element.
TEST(ElementTreeSearch, ContainsEveryElementAtAnyDepthAndNoOther) {
    TVariable s, other, plain = 5LL;
    for (long long i = 0; i < 8; ++i) s[i] = i;
    // s[1] turns from a number into a structure here. As s has its own element 2, looking up index
    // 2 in s finds a different element, and only the walk can reach this one.
    s[1][2] = "nested";
    s[u"a"][u"b"][0] = 1;
    other[3] = 3;
    s.SetIndex(5, 20);
    TVariable copy = s[3];
    const struct {
        const char* what;
        const TVariable* inner;
        bool contained;
    } cases[] = {
        {"itself", &s, true},
        {"a direct element", &s[3], true},
        {"a nested element whose index s holds too", &s[1][2], true},
        {"a deep labelled element", &s[u"a"][u"b"][0], true},
        {"an element moved to another index", &s[20], true},
        {"another structure's element", &other[3], false},
        {"a variable", &plain, false},
        {"a copy of an element", &copy, false},
    };
    // Membership goes by address, not by index or value: other[3] shares its index with s[3], and
    // copy shares its value, yet neither belongs to s.
    for (const auto& c : cases) EXPECT_EQ(ElementContains(&s, c.inner), c.contained) << c.what;
    EXPECT_FALSE(ElementContains(&other, &s[3]));
}

TEST(ElementTreeSearch, SingleAndAnyPattern) {
    TVariable s;
    // Gives t0, t1, t2, t0, t1, t2, so t1 stands at 1 and 4.
    for (int i = 0; i < 6; ++i) s[i] = (std::string("t") + char('0' + i % 3)).c_str();
    s[6] = "";
    s[7] = int64_t{0};
    auto bytes = [](const char* t) { return reinterpret_cast<const unsigned char*>(t); };
    const unsigned char* t1 = bytes("t1");
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 1, 0), 1);
    // The last argument is the start index. A negative one searches downwards from its absolute
    // value: -5 checks 5, then finds t1 at 4.
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 1, 2), 4);
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 1, -3), 1); // 3, 2, 1, 0
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 1, -5), 4);
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 1, -0), 1);
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1 + 2, 4, 0), -1); // not whole steps
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1, 1, 0), 6);      // empty pattern
    // INT64_MIN has no positive counterpart in 64 bits; the search then runs down from the top. An
    // empty pattern also matches the integer 0, so 7 is found before the empty text at 6.
    EXPECT_EQ(FindElementByBytes(value::IndexRoot(&s), t1, t1, 1, INT64_MIN), 7);

    char memory[] = "t2 and more";
    TVariable p;
    p[0] = "zz";
    p[1] = static_cast<TVariable*>(nullptr);
    p[1].type = TVariable::POINTER;
    p[1].value.pointer = memory;
    p[2].type = TVariable::POINTER; // a null pointer
    p[3] = "t2";
    const unsigned char* starts[2] = {bytes("q"), bytes("t2")};
    const unsigned char* ends[2] = {starts[0] + 1, starts[1] + 2};
    // The last argument decides whether pointer elements are followed. If so, the memory behind
    // p[1] matches on the pattern's two bytes although its text is longer; if not, the search
    // passes both pointers and finds the text at 3.
    EXPECT_EQ(FindElementByAnyBytes(value::IndexRoot(&p), starts, ends, 2, 1, 0, true), 1);
    EXPECT_EQ(FindElementByAnyBytes(value::IndexRoot(&p), starts, ends, 2, 1, 0, false), 3);
    EXPECT_EQ(FindElementByAnyBytes(value::IndexRoot(&p), starts, ends, 0, 1, 0, true), -1);
}

} // namespace

namespace {

// A text cut inside a multi-byte sequence gives the units decoded before the cut.
TEST(ElementTreeWalks, CutSequencesEndTheText) {
    TVariable s;
    // The last two bytes begin a three-byte sequence whose third byte is absent, so only a and b
    // are decoded: two units, 4 bytes.
    s[0] = "ab\xE2\x82";
    s[1] = u"x\xD800"; // an unpaired surrogate passes through
    const char16_t* texts[2];
    char16_t* made[2] = {};
    int64_t lengths[2];
    uint32_t count = 0;
    ASSERT_EQ(CollectElementTextsW(value::IndexRoot(&s), texts, made, &count, nullptr, lengths), 0u);
    EXPECT_EQ(std::u16string(texts[0]), u"ab");
    EXPECT_EQ(lengths[0], 4);
    const char* narrow[2];
    char* narrowMade[2] = {};
    uint32_t narrowCount = 0;
    ASSERT_EQ(CollectElementTexts(value::IndexRoot(&s), narrow, narrowMade, &narrowCount, nullptr, lengths), 0u);
    // The lone surrogate D800 is encoded like any other unit of its range, as the three bytes ED
    // A0 80, which with the x makes 4 bytes.
    EXPECT_EQ(std::string(narrow[1]), "x\xED\xA0\x80");
    EXPECT_EQ(lengths[1], 4);
    for (int i = 0; i < 2; ++i) {
        delete[] made[i];
        delete[] narrowMade[i];
    }
}

} // namespace
