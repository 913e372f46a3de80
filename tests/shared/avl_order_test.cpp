// Key orders of the string trees and the natural order.
#include "shared/avl.h"
#include "shared/avl_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using avl_test::InOrder;
using avl_test::NewByteKey;
using avl_test::NewKey;

namespace {

// Checks the key orders of the string trees in two ways: through the trees themselves and by
// calling CompareNatural directly. For the trees, an expected order is written as a list, its keys
// are linked in a shuffled order, and the in-order walk must give the list back. The direct calls
// cover a table of cases, pairs of printable characters and every short string over a small
// alphabet, because a tree can find its keys only if the comparison is consistent. The small make
// functions let one helper build trees of different classes that share a node type.
int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The loop variable is unsigned char so that \xe9 widens to 0x00e9; a signed char would give
// 0xffe9 and change the order.
std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w += char16_t(c);
    return w;
}

// Links the keys in a shuffled order and returns the in-order walk's keys.
template <class Node, class Key>
std::vector<Key> Sorted(std::vector<Key> keys, Node*& root, Node* (*make)(Node**, const Key&)) {
    std::mt19937 rng(3);
    std::shuffle(keys.begin(), keys.end(), rng);
    // The constructor links the node through root, so the returned pointer is not needed. The
    // caller must delete the tree.
    for (const Key& k : keys) make(&root, k);
    std::vector<Key> out;
    for (Node* n : InOrder(root)) out.push_back(Key(n->key));
    return out;
}

template <class Class> AStrAVLTree* MakeNarrow(AStrAVLTree** root, const std::string& k) {
    return new Class(root, NewKey(k));
}
template <class Class> WStrAVLTree* MakeWide(WStrAVLTree** root, const std::u16string& k) {
    return new Class(root, NewKey(k));
}

template <class Node, class Key> struct OrderCase {
    const char* name;
    Node* (*make)(Node**, const Key&);
    std::vector<Key> order; // expected, all keys distinct in the order
};

template <class Node, class Key> void ExpectOrders(std::initializer_list<OrderCase<Node, Key>> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node* root = nullptr;
        // Sorted takes its keys by value, so the shuffle leaves c.order untouched as the expected
        // result.
        EXPECT_EQ(Sorted(c.order, root, c.make), c.order);
        Node::DeleteTree(root);
    }
}

TEST(AvlOrderTest, StringOrders) {
    // '[' (0x5B) and '_' (0x5F) lie between 'Z' and 'a', so they come before the letters only if
    // folding goes to lower case. In natural order 9 comes before 10, where plain bytes would put
    // "file10" before "file9".
    ExpectOrders<AStrAVLTree, std::string>({
        {"bytes as unsigned values", MakeNarrow<AStrAVLTree>, {"", "B", "_", "a", "ab", "b", "\x80", "\xff"}},
        {"A to Z fold to lower case", MakeNarrow<AStrIAVLTree>, {"", "[", "_", "a", "AB", "b", "\x80"}},
        {"natural", MakeNarrow<AStrNAVLTree>, {"", "_", "File1", "file9", "FILE10", "file10a", "x"}},
    });
    ExpectOrders<WStrAVLTree, std::u16string>({
        {"units as unsigned values",
         MakeWide<WStrAVLTree>,
         {u"", u"B", u"a", u"ab", u"\u00e9", std::u16string(1, char16_t(0xd800)), u"\uffff"}},
        {"A to Z fold to lower case",
         MakeWide<WStrIAVLTree>,
         {u"", u"[", u"_", u"a", u"AB", u"b", u"\u00c9"}},
        {"natural", MakeWide<WStrNAVLTree>, {u"", u"_", u"File1", u"file9", u"FILE10", u"file10a", u"x"}},
    });
}

TEST(AvlOrderTest, CaseInsensitiveLookups) {
    AStrAVLTree* root = nullptr;
    AStrAVLTree* first = new AStrIAVLTree(&root, NewKey("Hello"));
    AStrAVLTree* second = new AStrIAVLTree(&root, NewKey("hello"));
    // Both keys are equal when folded, so the address decides their order and Find must return the
    // lower one. The allocator may hand out the addresses either way round.
    if (uintptr_t(second) < uintptr_t(first)) std::swap(first, second);
    EXPECT_EQ(AStrIAVLTree::Find(root, "HELLO"), first);
    EXPECT_EQ(AStrIAVLTree::Next(root, first), second);
    EXPECT_EQ(AStrIAVLTree::Find(root, "hullo"), nullptr);
    EXPECT_EQ(AStrAVLTree::Find(root, "HELLO"), nullptr); // plain order finds no folded key
    AStrAVLTree::DeleteTree(root);

    WStrAVLTree* wide = nullptr;
    WStrAVLTree* abc = new WStrIAVLTree(&wide, NewKey(u"abc"));
    WStrAVLTree* abd = new WStrIAVLTree(&wide, NewKey(u"ABD"));
    EXPECT_EQ(WStrIAVLTree::Find(wide, u"ABC"), abc);
    EXPECT_EQ(WStrIAVLTree::FindGreater(wide, u"ABC"), abd);
    EXPECT_EQ(WStrIAVLTree::FindLess(wide, u"abd"), abc);
    EXPECT_EQ(WStrAVLTree::Find(wide, u"ABC"), nullptr);
    WStrAVLTree::DeleteTree(wide);
}

template <class Length> void ByteStringOrder(BStrAVLTree* (*make)(BStrAVLTree**, uint8_t*)) {
    // The one-byte key holding a NUL shows that the length, not a terminator, ends a key.
    const std::vector<std::string> keys = {"", std::string("\0", 1), "aa", "ab", "abc", "b", "\x80"};
    std::vector<std::string> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    BStrAVLTree* root = nullptr;
    for (const std::string& k : shuffled) make(&root, NewByteKey<Length>(k));
    std::vector<std::string> out;
    for (BStrAVLTree* n : InOrder(root)) {
        // The prefix counts its own bytes: "abc" with a uint32_t prefix has total 7, and 7 - 4
        // leaves 3 content bytes.
        Length total;
        std::memcpy(&total, n->key, sizeof total);
        out.emplace_back(reinterpret_cast<const char*>(n->key) + sizeof total, total - sizeof total);
    }
    for (const std::string& k : keys) {
        uint8_t* probe = NewByteKey<Length>(k);
        // The lookup class must fit the prefix width, 4 bytes for BStrAVLTree and 8 for
        // LBStrAVLTree. The probe is a separate copy that no node holds, so it is deleted here.
        BStrAVLTree* found =
            sizeof(Length) == 4 ? BStrAVLTree::Find(root, probe) : LBStrAVLTree::Find(root, probe);
        EXPECT_TRUE(found && std::memcmp(found->key, probe, sizeof(Length) + k.size()) == 0) << k;
        delete[] probe;
    }
    // "ac" would sit between "abc" and "b", so the search has to fail inside the range of keys.
    uint8_t* missing = NewByteKey<Length>("ac");
    EXPECT_EQ(sizeof(Length) == 4 ? BStrAVLTree::Find(root, missing) : LBStrAVLTree::Find(root, missing),
              nullptr);
    delete[] missing;
    BStrAVLTree::DeleteTree(root);
    EXPECT_EQ(out, keys);
}

TEST(AvlOrderTest, ByteStringsWithLengthPrefix) {
    ByteStringOrder<uint32_t>(
        [](BStrAVLTree** root, uint8_t* k) -> BStrAVLTree* { return new BStrAVLTree(root, k); });
    ByteStringOrder<uint64_t>(
        [](BStrAVLTree** root, uint8_t* k) -> BStrAVLTree* { return new LBStrAVLTree(root, k); });
}

TEST(AvlOrderTest, CompareNaturalTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // "a2" is less than "a02b" because 2 equals 02 and the first string then ends. "x10" is
    // greater than "x9z" because 10 against 9 decides before the z is reached.
    const Case cases[] = {
        {"file9", "file10", -1}, {"a007", "a7", 0}, {"abc", "ABC", 0},  {"ab", "abc", -1}, {"a1b", "a1c", -1},
        {"", "a", -1},           {"x2y", "x2", 1},  {"", "", 0},        {"9", "10", -1},   {"007", "7", 0},
        {"0", "00", 0},          {"a0", "a", 1},    {"x10", "x9z", 1},  {"12", "13", -1},  {"123", "99", 1},
        {"Z", "a", 1},           {"[", "a", -1},    {"[", "A", -1},     {"_", "B", -1},    {"`", "z", -1},
        {"a", "_", 1},           {"\xe9", "a", 1},  {"a2", "a02b", -1}, {"0a", "a", -1},   {"00x", "0x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(AStrNAVLTree::CompareNatural(c.a, c.b), c.expected);
        EXPECT_EQ(AStrNAVLTree::CompareNatural(c.b, c.a), -c.expected);
        EXPECT_EQ(WStrNAVLTree::CompareNatural(Widen(c.a).c_str(), Widen(c.b).c_str()), c.expected);
    }
}

TEST(AvlOrderTest, CompareNaturalIsAntisymmetricOverPrintablePairs) {
    for (char c1 = 0x20; c1 < 0x7f; ++c1) {
        for (char c2 = 0x20; c2 < 0x7f; ++c2) {
            // The second form puts the characters between a letter and a number, so a digit joins
            // the number: '1' on both sides gives 15 against 105.
            const std::string pairs[][2] = {{{c1}, {c2}},
                                            {std::string("x") + c1 + "5", std::string("X") + c2 + "05"}};
            for (const auto& p : pairs) {
                int ab = AStrNAVLTree::CompareNatural(p[0].c_str(), p[1].c_str());
                int ba = AStrNAVLTree::CompareNatural(p[1].c_str(), p[0].c_str());
                ASSERT_EQ(ab, -ba) << p[0] << " vs " << p[1];
                ASSERT_EQ(WStrNAVLTree::CompareNatural(Widen(p[0]).c_str(), Widen(p[1]).c_str()), ab);
            }
        }
    }
}

// Every string of up to three characters over an alphabet of digits, letters of both cases and
// the punctuation around them: sorted, the strings must fall into ascending classes of equal
// strings, i.e. the order is a total preorder (transitive), which a tree relies on.
TEST(AvlOrderTest, CompareNaturalIsATotalPreorder) {
    const std::string alphabet = "019aA[_/ ";
    std::vector<std::string> strings = {""};
    for (size_t from = 0, length = 0; length < 3; ++length) {
        // The bound is fixed before the inner loop appends, so a pass extends only the strings of
        // the previous length. The total is 1 + 9 + 81 + 729 = 820.
        size_t to = strings.size();
        for (size_t i = from; i < to; ++i)
            for (char c : alphabet) strings.push_back(strings[i] + c);
        from = to;
    }
    auto cmp = [](const std::string& a, const std::string& b) {
        return AStrNAVLTree::CompareNatural(a.c_str(), b.c_str());
    };
    // Insertion sort: safe with any comparison.
    for (size_t i = 1; i < strings.size(); ++i)
        for (size_t j = i; j > 0 && cmp(strings[j], strings[j - 1]) < 0; --j)
            std::swap(strings[j], strings[j - 1]);
    std::vector<int> rank(strings.size(), 0);
    // The rank grows by one where a string is strictly less than its successor, so equal
    // neighbours share a rank.
    for (size_t i = 1; i < strings.size(); ++i) rank[i] = rank[i - 1] + (cmp(strings[i - 1], strings[i]) < 0);
    // Ranks never fall along the list, so a later string must be greater or equal. Checking all
    // pairs, not just neighbours, is what exposes a break in transitivity.
    for (size_t i = 0; i < strings.size(); ++i)
        for (size_t j = i + 1; j < strings.size(); ++j)
            ASSERT_EQ(Sign(cmp(strings[i], strings[j])), rank[i] < rank[j] ? -1 : 0)
                << '"' << strings[i] << "\" vs \"" << strings[j] << '"';
}

TEST(AvlOrderTest, NaturalTreeKeepsEveryKey) {
    // Keys whose order the case conversion decides: each stays findable.
    const std::vector<std::string> keys = {"a", "A", "[", "_", "`", "Z", "z", "^", "b1", "B01", "b[", "B_"};
    AStrAVLTree* root = nullptr;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> shuffled = keys;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(round));
        for (const std::string& k : shuffled) new AStrNAVLTree(&root, NewKey(k));
    }
    for (const std::string& k : keys) {
        // The node found may be spelt differently, as "A" for "a", so the check is equality in the
        // natural order.
        AStrAVLTree* n = AStrNAVLTree::Find(root, k.c_str());
        ASSERT_NE(n, nullptr) << k;
        EXPECT_EQ(AStrNAVLTree::CompareNatural(n->key, k.c_str()), 0);
    }
    EXPECT_TRUE(avl_test::CheckTree(root, AStrNAVLTree::CompareNatural));
    AStrAVLTree::DeleteTree(root);
}

} // namespace
