// Structure of the AVL trees: equal keys, the removal cases, rotations, ordered walks, copies,
// Clone and the ownership of keys and nodes.
#include "shared/avl.h"
#include "shared/avl_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using avl_test::CheckTree;
using avl_test::CompareValues;
using avl_test::InOrder;
using avl_test::NewKey;

namespace {

// Builds intrusive AVL trees, changes them and compares shape, order and return values with
// literal expectations. Build links nodes through their constructor, Picture turns the result into
// text that fixes shape and lean, and CheckTree recomputes balance and order from the links. Calls
// that relink take the address of the root, because a rotation or removal can put another node on
// top. Removing a node only unlinks it, so the test then deletes or relinks it, while DeleteTree
// frees whatever is still linked.
int CompareU32(uint32_t a, uint32_t b) {
    return CompareValues(a, b);
}
// Orders by 16-bit code unit up to the terminator, so both keys have to be null-terminated; the
// checker looks at the sign of the result alone.
int CompareWide(const char16_t* a, const char16_t* b) {
    return std::u16string(a).compare(b);
}

// Preorder picture of a tree: a leaf is its key; an inner node is its key, '<' or '>' when it
// leans left or right, and its two subtrees ("-" for none) in parentheses.
std::string Picture(const UInt32AVLTree* n) {
    if (!n) return "-";
    std::string s = std::to_string(n->key);
    // A leaf returns before its balance is looked at, so a wrong balance in a leaf does not show
    // in the picture; CheckTree is what catches it.
    if (!n->left && !n->right) return s;
    if (n->balance < 0) s += '<';
    if (n->balance > 0) s += '>';
    return s + "(" + Picture(n->left) + "," + Picture(n->right) + ")";
}

// Counts levels from the links and ignores the balance fields, which makes it an independent
// measure for the growth that InsertWithKey reports.
int Height(const UInt32AVLTree* n) {
    return n ? 1 + std::max(Height(n->left), Height(n->right)) : 0;
}

// The constructor links each node and may move the root, so the pointer from new can be dropped.
// The order of the keys decides the shape: 2, 1, 3 needs no rotation, while 1, 2, 3 reaches the
// same shape through one.
UInt32AVLTree* Build(std::initializer_list<uint32_t> keys) {
    UInt32AVLTree* root = nullptr;
    for (uint32_t k : keys) new UInt32AVLTree(&root, k);
    return root;
}

// Ten nodes of one key, linked in a shuffled order: they walk, find, step and remove by address.
template <class Node, class MakeNode, class FindKey, class Compare>
void CheckTenEqualKeys(MakeNode make, FindKey find, Compare compare) {
    std::mt19937 rng(7);
    // Each round builds a new tree and takes out the node with the next address rank, so the
    // lowest, the highest and all ranks between are removed once, from differently shuffled trees.
    for (int removed = 0; removed < 10; ++removed) {
        std::vector<Node*> nodes;
        for (int i = 0; i < 10; ++i) nodes.push_back(new Node());
        std::vector<Node*> byAddress = nodes;
        // Allocation order says nothing about address order, so the expected sequence is sorted.
        // Comparing as integers gives the same order the checker uses.
        std::sort(byAddress.begin(), byAddress.end(),
                  [](Node* a, Node* b) { return uintptr_t(a) < uintptr_t(b); });
        std::shuffle(nodes.begin(), nodes.end(), rng);
        Node* root = nullptr;
        for (Node* n : nodes) make(n, &root);
        ASSERT_TRUE(CheckTree(root, compare));
        EXPECT_EQ(InOrder(root), byAddress);
        Node* first = find(root);
        // The search has to land on the lowest address among the equal keys; from any other node
        // the walk with Next would miss the ones before it.
        ASSERT_EQ(first, byAddress[0]);
        std::vector<Node*> walked;
        for (Node* n = first; n; n = Node::Next(root, n)) walked.push_back(n);
        EXPECT_EQ(walked, byAddress);

        Node* victim = byAddress[size_t(removed)];
        // All ten keys match, so the victim can be told apart by its address alone. It is deleted
        // after unlinking, since Remove leaves the node to the caller.
        Node::Remove(victim, &root);
        delete victim;
        byAddress.erase(byAddress.begin() + removed);
        ASSERT_TRUE(CheckTree(root, compare));
        EXPECT_EQ(InOrder(root), byAddress);
        // In the first round the victim was the node that the search used to return, so the result
        // has to move on to the second lowest address.
        EXPECT_EQ(find(root), byAddress[0]);
        Node::DeleteTree(root);
    }
}

TEST(AvlTreeTest, TenEqualKeysOrderByAddress) {
    CheckTenEqualKeys<UInt32AVLTree>(
        [](UInt32AVLTree* n, UInt32AVLTree** root) { UInt32AVLTree::InsertWithKey(n, root, 42); },
        [](UInt32AVLTree* root) { return UInt32AVLTree::Find(root, 42); }, CompareU32);
    // Every node gets a buffer of its own because it takes ownership of the key; equality
    // therefore has to come from the text and not from the pointer.
    CheckTenEqualKeys<WStrAVLTree>(
        [](WStrAVLTree* n, WStrAVLTree** root) { WStrAVLTree::InsertWithKey(n, root, NewKey(u"same")); },
        [](WStrAVLTree* root) { return WStrAVLTree::Find(root, u"same"); }, CompareWide);
}

TEST(AvlTreeTest, RemoveCases) {
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> keys;
        uint32_t remove;
        const char* before;
        const char* after;
        // Expected return value of Remove: 1 when the whole tree lost a level, 0 when its height
        // stayed the same.
        int32_t shrank;
    };
    // In the single rotation case, taking 1 out of 2>(1,4(3,5)) leaves the right side two levels
    // deeper. Node 4 is balanced, so it rises and hands 3 to 2, and the height stays 3, giving 0.
    // In the double rotation case, node 5 leans left, so 4 rises above both 3 and 5; the height
    // drops from 3 to 2, giving 1.
    const Case cases[] = {
        {"root of three nodes (balance 0: predecessor)", {2, 1, 3}, 2, "2(1,3)", "1>(-,3)", 0},
        {"root leaning left (predecessor)", {3, 2, 4, 1}, 3, "3<(2<(1,-),4)", "2(1,4)", 1},
        {"root leaning right (successor)", {2, 1, 3, 4}, 2, "2>(1,3>(-,4))", "3(1,4)", 1},
        {"balanced root, predecessor deep in the left",
         {4, 2, 6, 1, 3, 5, 7},
         4,
         "4(2(1,3),6(5,7))",
         "3(2<(1,-),6(5,7))",
         0},
        {"node with one child", {2, 1, 3, 4}, 3, "2>(1,3>(-,4))", "2(1,4)", 1},
        {"leaf, single rotation about a balanced child",
         {2, 1, 4, 3, 5},
         1,
         "2>(1,4(3,5))",
         "4<(2>(-,3),5)",
         0},
        {"leaf, double rotation", {3, 1, 5, 4}, 1, "3>(1,5<(4,-))", "4(3,5)", 1},
        {"only node", {9}, 9, "9", "-", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UInt32AVLTree* root = Build(c.keys);
        // The starting shape is asserted first, because a different shape would send the removal
        // down another path than the one the case names.
        ASSERT_EQ(Picture(root), c.before);
        UInt32AVLTree* victim = UInt32AVLTree::Find(root, c.remove);
        ASSERT_NE(victim, nullptr);
        EXPECT_EQ(UInt32AVLTree::Remove(victim, &root), c.shrank);
        EXPECT_EQ(Picture(root), c.after);
        EXPECT_TRUE(CheckTree(root, CompareU32));
        delete victim;
        UInt32AVLTree::DeleteTree(root);
    }
}

TEST(AvlTreeTest, RemoveOfForeignNodeChangesNothing) {
    UInt32AVLTree* root = Build({1, 2, 3});
    UInt32AVLTree stranger;
    // The key equals that of the root, so a removal that matched by key alone would take out the
    // root. A result of 0 also means an unchanged height, which is why the picture is compared as
    // well.
    stranger.key = 2;
    EXPECT_EQ(UInt32AVLTree::Remove(&stranger, &root), 0);
    EXPECT_EQ(Picture(root), "2(1,3)");
    UInt32AVLTree* empty = nullptr;
    EXPECT_EQ(UInt32AVLTree::Remove(&stranger, &empty), 0);
    UInt32AVLTree::DeleteTree(root);
}

TEST(AvlTreeTest, AscendingInsertStaysBalanced) {
    UInt32AVLTree* root = nullptr;
    // Ascending keys would form a list 1000 levels deep without rotations. Key 2 raises the height
    // from 1 to 2 and must report 1; key 3 triggers a rotation, the height stays 2 and the report
    // must be 0.
    for (uint32_t k = 1; k <= 1000; ++k) {
        UInt32AVLTree* n = new UInt32AVLTree();
        int before = Height(root);
        int32_t grew = UInt32AVLTree::InsertWithKey(n, &root, k);
        EXPECT_EQ(grew, Height(root) - before);
    }
    EXPECT_TRUE(CheckTree(root, CompareU32));
    // Nine levels hold at most 511 nodes and ten hold 1023, so 10 is the smallest height possible
    // for 1000 nodes.
    EXPECT_LE(Height(root), 10);
    EXPECT_EQ(UInt32AVLTree::CountNodes(root), 1000u);
    EXPECT_EQ(UInt32AVLTree::First(root)->key, 1u);
    EXPECT_EQ(UInt32AVLTree::Last(root)->key, 1000u);
    UInt32AVLTree::DeleteTree(root);
}

TEST(AvlTreeTest, FindGreaterAndLessSkipEqualKeys) {
    UInt32AVLTree* root = Build({3, 1, 3, 5, 3});
    std::vector<UInt32AVLTree*> order = InOrder(root); // 1, 3, 3, 3, 5
    // Among the equal keys, the upward search returns the lowest address, order[1], and the
    // downward search the highest, order[3]. Either way, stepping on from the result passes
    // through all three.
    EXPECT_EQ(UInt32AVLTree::FindGreater(root, 1), order[1]);
    EXPECT_EQ(UInt32AVLTree::FindGreater(root, 2), order[1]);
    EXPECT_EQ(UInt32AVLTree::FindGreater(root, 3), order[4]);
    EXPECT_EQ(UInt32AVLTree::FindGreater(root, 5), nullptr);
    EXPECT_EQ(UInt32AVLTree::FindLess(root, 5), order[3]);
    EXPECT_EQ(UInt32AVLTree::FindLess(root, 4), order[3]);
    EXPECT_EQ(UInt32AVLTree::FindLess(root, 3), order[0]);
    EXPECT_EQ(UInt32AVLTree::FindLess(root, 1), nullptr);
    EXPECT_EQ(UInt32AVLTree::Find(root, 3), order[1]);
    EXPECT_EQ(UInt32AVLTree::Find(root, 4), nullptr);
    UInt32AVLTree::DeleteTree(root);

    UInt32AVLTree* empty = nullptr;
    EXPECT_EQ(UInt32AVLTree::FindGreater(empty, 0), nullptr);
    EXPECT_EQ(UInt32AVLTree::FindLess(empty, 0), nullptr);
    EXPECT_EQ(UInt32AVLTree::Find(empty, 0), nullptr);
    EXPECT_EQ(UInt32AVLTree::First(empty), nullptr);
    EXPECT_EQ(UInt32AVLTree::CountNodes(empty), 0u);
}

TEST(AvlTreeTest, NextAndPreviousAtTheEnds) {
    UInt32AVLTree* single = Build({4});
    EXPECT_EQ(UInt32AVLTree::Next(single, single), nullptr);
    EXPECT_EQ(UInt32AVLTree::Previous(single, single), nullptr);
    UInt32AVLTree::DeleteTree(single);

    // This order fills the tree level by level without rotations, so 4 is the root. Its neighbours
    // lie at the inner ends of the subtrees: 5 is leftmost on the right and 3 is rightmost on the
    // left.
    UInt32AVLTree* root = Build({4, 2, 6, 1, 3, 5, 7});
    std::vector<UInt32AVLTree*> order = InOrder(root);
    EXPECT_EQ(UInt32AVLTree::Next(root, order.back()), nullptr);
    EXPECT_EQ(UInt32AVLTree::Previous(root, order.front()), nullptr);
    EXPECT_EQ(UInt32AVLTree::Next(root, root)->key, 5u);
    EXPECT_EQ(UInt32AVLTree::Previous(root, root)->key, 3u);
    EXPECT_EQ(UInt32AVLTree::Next(root, order[2])->key, 4u); // from a leaf up to the root
    UInt32AVLTree::DeleteTree(root);
}

TEST(AvlTreeTest, SignedAndUnsignedKeyOrders) {
    Int64AVLTree* signedRoot = nullptr;
    // The extremes catch a comparison by subtraction, which would overflow, and -1 catches an
    // unsigned one, which would sort it last.
    for (int64_t k : {int64_t(1), int64_t(-1), INT64_MIN, INT64_MAX}) new Int64AVLTree(&signedRoot, k);
    std::vector<int64_t> signedKeys(4);
    int64_t* cursor = signedKeys.data();
    EXPECT_EQ(Int64AVLTree::CopyKeys(signedRoot, &cursor, cursor + 4), 4u);
    EXPECT_EQ(signedKeys, (std::vector<int64_t>{INT64_MIN, -1, 1, INT64_MAX}));
    Int64AVLTree::DeleteTree(signedRoot);

    UInt64AVLTree* set = nullptr;
    new UInt64AVLTree(&set, UINT64_MAX);
    new UInt64AVLTree(&set, 1);
    EXPECT_EQ(UInt64AVLTree::First(set)->key, 1u);
    EXPECT_EQ(UInt64AVLTree::Last(set)->key, UINT64_MAX);
    // The bound is the largest possible key: a search for key + 1 would wrap to 0 and wrongly
    // return 1.
    EXPECT_EQ(UInt64AVLTree::FindGreater(set, UINT64_MAX), nullptr);
    EXPECT_EQ(UInt64AVLTree::FindLess(set, 1), nullptr);
    EXPECT_EQ(UInt64AVLTree::FindGreater(set, 2)->key, UINT64_MAX);
    EXPECT_EQ(UInt64AVLTree::FindLess(set, UINT64_MAX)->key, 1u);
    UInt64AVLTree::DeleteTree(set);
}

TEST(AvlTreeTest, ObjectIdSetAddsOnlyMissingIds) {
    UInt64AVLTree* set = nullptr;
    // The tree itself accepts equal keys, so set behaviour depends on this lookup before each
    // insertion; five ids leave three nodes.
    for (uint64_t id : {5u, 9u, 5u, 7u, 9u})
        if (!UInt64AVLTree::Find(set, id)) new UInt64AVLTree(&set, id);
    EXPECT_EQ(UInt64AVLTree::CountNodes(set), 3u);
    EXPECT_EQ(UInt64AVLTree::FindGreater(set, 6)->key, 7u);
    EXPECT_EQ(UInt64AVLTree::FindLess(set, 7)->key, 5u);
    UInt64AVLTree::DeleteTree(set);
}

TEST(AvlTreeTest, CopiesStopAtTheArrayEnd) {
    UInt32AVLTree* root = Build({7, 3, 5, 1, 6, 2, 4});
    UInt32AVLTree* nodes[5] = {};
    UInt32AVLTree** nodeCursor = nodes;
    // The end pointer allows three entries although the array has five, so the untouched fourth
    // entry shows that the limit is obeyed.
    EXPECT_EQ(UInt32AVLTree::CopyNodes(root, &nodeCursor, nodes + 3), 3u);
    EXPECT_EQ(nodeCursor, nodes + 3);
    EXPECT_EQ(nodes[0]->key, 1u);
    EXPECT_EQ(nodes[2]->key, 3u);
    EXPECT_EQ(nodes[3], nullptr);

    uint32_t keys[9] = {};
    std::fill(std::begin(keys), std::end(keys), 0xEEEEEEEEu);
    uint32_t* keyCursor = keys;
    EXPECT_EQ(UInt32AVLTree::CopyKeys(root, &keyCursor, keys + 7), 7u);
    EXPECT_EQ(std::vector<uint32_t>(keys, keys + 8),
              (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 0xEEEEEEEEu}));
    keyCursor = keys;
    EXPECT_EQ(UInt32AVLTree::CopyKeys(root, &keyCursor, keys), 0u);
    UInt32AVLTree::DeleteTree(root);

    UInt64AVLTree* set = nullptr;
    for (uint64_t id : {0x500000005ull, 0x100000001ull, 4ull, 0x300000003ull, 2ull})
        new UInt64AVLTree(&set, id);
    // Room for two ends the copy after 2 and 4, before the ids that need more than 32 bits; the
    // third element is a marker that must survive.
    uint32_t ids[3] = {0, 0, 0xEEEEEEEEu};
    uint32_t* idCursor = ids;
    EXPECT_EQ(UInt64AVLTree::CopyKeys32(set, &idCursor, ids + 2), 2u);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 4u);
    EXPECT_EQ(ids[2], 0xEEEEEEEEu);
    uint64_t wide[5];
    uint64_t* wideCursor = wide;
    EXPECT_EQ(UInt64AVLTree::CopyKeys(set, &wideCursor, wide + 5), 5u);
    EXPECT_EQ(wide[2], 0x100000001ull);
    EXPECT_EQ(wide[4], 0x500000005ull);
    UInt64AVLTree::DeleteTree(set);
}

TEST(AvlTreeTest, StringKeyCopies) {
    AStrAVLTree* root = nullptr;
    for (const char* k : {"b", "ccc", "a"}) new AStrAVLTree(&root, NewKey(k));
    char* keys[3];
    char** cursor = keys;
    // This overload takes no end pointer and writes one entry per node, so the array has to have
    // room for the whole tree.
    EXPECT_EQ(AStrAVLTree::CopyKeys(root, &cursor), 3u);
    EXPECT_EQ(cursor, keys + 3);
    EXPECT_STREQ(keys[0], "a");
    EXPECT_STREQ(keys[2], "ccc");

    struct Case {
        size_t room;
        uint32_t written;
        std::string text;
    };
    // The three strings take 2 + 2 + 4 = 8 bytes with their terminators. With room for 7, three
    // bytes are left after "b" and "ccc" needs four, so the copy stops at two strings. The
    // explicit lengths keep the embedded zeros in the expected text.
    for (const Case& c :
         {Case{9, 3, std::string("a\0b\0ccc\0", 8)}, Case{8, 3, std::string("a\0b\0ccc\0", 8)},
          Case{7, 2, std::string("a\0b\0", 4)}, Case{1, 0, ""}, Case{0, 0, ""}}) {
        SCOPED_TRACE(c.room);
        std::string buffer(10, '#');
        char* out = buffer.data();
        EXPECT_EQ(AStrAVLTree::CopyKeyStrings(root, &out, buffer.data() + c.room), c.written);
        EXPECT_EQ(size_t(out - buffer.data()), c.text.size());
        EXPECT_EQ(buffer.substr(0, c.text.size()), c.text);
        // The filler beyond the written part must be intact, so a string that does not fit may not
        // be copied in part.
        EXPECT_EQ(buffer.substr(c.text.size()), std::string(10 - c.text.size(), '#'));
    }
    AStrAVLTree::DeleteTree(root);

    WStrAVLTree* wide = nullptr;
    for (const char16_t* k : {u"y", u"x"}) new WStrAVLTree(&wide, NewKey(k));
    char16_t text[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
    char16_t* out = text;
    EXPECT_EQ(WStrAVLTree::CopyKeyStrings(wide, &out, text + 6), 2u);
    EXPECT_EQ(std::u16string(text, 5), std::u16string(u"x\0y\0#", 5));
    char16_t* wideKeys[2];
    char16_t** wideCursor = wideKeys;
    EXPECT_EQ(WStrAVLTree::CopyKeys(wide, &wideCursor, wideKeys + 1), 1u);
    EXPECT_EQ(std::u16string(wideKeys[0]), u"x");
    WStrAVLTree::DeleteTree(wide);
}

TEST(AvlTreeTest, CloneKeepsShapeWithNewNodes) {
    std::mt19937 rng(11);
    UInt32AVLTree* root = nullptr;
    for (int i = 0; i < 200; ++i) new UInt32AVLTree(&root, rng() % 50);
    // A non-null starting value that must not be followed shows that Clone overwrites the output
    // without reading it.
    UInt32AVLTree* copy = reinterpret_cast<UInt32AVLTree*>(1);
    UInt32AVLTree::Clone(root, &copy);
    // With 200 nodes over 50 key values there are many equal keys. Their copies sit at new
    // addresses that need not ascend, so CheckTree could reject the copy; shape and balances are
    // compared instead.
    EXPECT_EQ(Picture(copy), Picture(root));
    std::vector<UInt32AVLTree*> a = InOrder(root), b = InOrder(copy);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NE(a[i], b[i]);
        EXPECT_EQ(a[i]->balance, b[i]->balance);
    }
    UInt32AVLTree::DeleteTree(root);
    UInt32AVLTree::DeleteTree(copy);

    UInt32AVLTree::Clone(nullptr, &copy);
    EXPECT_EQ(copy, nullptr);
}

// Nodes of a derived class log their destruction, which DeleteTree performs in post-order
// through the virtual destructor (freeing the derived object with its real size).
struct LoggedNode : UInt32AVLTree {
    // The base constructor links the node before log is set, which works because log is not read
    // until the destructor. The vector is borrowed and has to outlive the tree.
    LoggedNode(UInt32AVLTree** root, uint32_t k, std::vector<uint32_t>* log)
        : UInt32AVLTree(root, k), log(log) {}
    ~LoggedNode() override { log->push_back(key); }
    std::vector<uint32_t>* log;
    char payload[40] = {};
};

TEST(AvlTreeTest, DeleteTreeIsPostOrderThroughTheVirtualDestructor) {
    std::vector<uint32_t> log;
    UInt32AVLTree* root = nullptr;
    for (uint32_t k : {4, 2, 6, 1, 3, 5, 7}) new LoggedNode(&root, k, &log);
    UInt32AVLTree::DeleteTree(root);
    // The keys build 4(2(1,3),6(5,7)), so children come before their parent: 1, 3, 2, then 5, 7,
    // 6, and the root 4 last.
    EXPECT_EQ(log, (std::vector<uint32_t>{1, 3, 2, 5, 7, 6, 4}));
    UInt32AVLTree::DeleteTree(nullptr);
}

TEST(AvlTreeTest, InsertWithKeyKeepsOrReplacesTheOwnedKey) {
    WStrAVLTree* root = nullptr;
    WStrAVLTree* node = new WStrAVLTree(&root, NewKey(u"one"));
    new WStrAVLTree(&root, NewKey(u"two"));
    WStrAVLTree::Remove(node, &root);
    // Remove leaves the key with the node, so this pointer stays valid until a different buffer
    // replaces it; after the insertion of "zero" it must not be used.
    char16_t* same = node->key;
    WStrAVLTree::InsertWithKey(node, &root, same); // the same buffer: kept
    EXPECT_EQ(node->key, same);
    EXPECT_EQ(std::u16string(node->key), u"one");
    WStrAVLTree::Remove(node, &root);
    WStrAVLTree::InsertWithKey(node, &root, NewKey(u"zero")); // another buffer: the old one is freed
    EXPECT_EQ(WStrAVLTree::Find(root, u"zero"), node);
    EXPECT_EQ(WStrAVLTree::Find(root, u"one"), nullptr);
    WStrAVLTree::Remove(node, &root);
    WStrAVLTree::Insert(node, &root); // relinks under the key it holds
    EXPECT_EQ(WStrAVLTree::Find(root, u"zero"), node);
    EXPECT_TRUE(CheckTree(root, CompareWide));
    WStrAVLTree::DeleteTree(root);
}

} // namespace
