// Index key trees: key comparisons, order, lookups, state marks and destruction.
#include "core/keytree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <tuple>
#include <vector>

namespace {

// The caller owns the returned words until a node takes the pointer; the tests then release them
// through DeleteTree or FreeKey. For a variable key the first word is the total count including
// itself, so {2, 5} holds one content word.
uint32_t* Key(std::initializer_list<uint32_t> words) {
    uint32_t* key = AllocateKeyWords(words.size());
    std::copy(words.begin(), words.end(), key);
    return key;
}

// A key allocated behind one leading capacity word, as the variable-length key pools do.
uint32_t* PrefixedKey(std::initializer_list<uint32_t> words) {
    uint32_t* block = AllocateKeyWords(words.size() + 1);
    // The capacity word comes on top of the key's own count word: {3, k, k * 7} is stored as {3,
    // 3, k, k * 7}. The returned pointer is one word past the start of the allocation, so such a
    // tree has to go to DeleteTreeWithPrefix, not DeleteTree.
    block[0] = static_cast<uint32_t>(words.size());
    std::copy(words.begin(), words.end(), block + 1);
    return block + 1;
}

std::vector<IndexKeyNode*> InOrder(IndexKeyNode* root) {
    std::vector<IndexKeyNode*> nodes;
    // A lambda declared with auto cannot name itself inside its own body, so it receives itself as
    // the first argument in order to recurse.
    auto walk = [&](auto& self, IndexKeyNode* n) -> void {
        if (!n) return;
        self(self, n->left);
        nodes.push_back(n);
        self(self, n->right);
    };
    walk(walk, root);
    return nodes;
}

// Height of the subtree; fails the test when a balance is wrong.
int Height(IndexKeyNode* n) {
    if (!n) return 0;
    const int l = Height(n->left), r = Height(n->right);
    // The balance is right height minus left height: a node with only a right leaf must hold 1 - 0
    // = 1. EXPECT rather than ASSERT, because ASSERT returns without a value and this function
    // returns the height.
    EXPECT_EQ(n->balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST(KeyCompare, VariableKeys) {
    struct Case {
        std::vector<uint32_t> a, b;
        int32_t expected;
    };
    // Content words are compared first and the length only breaks a tie: {2, 6} beats the longer
    // {3, 5, 7} because 6 > 5, while {3, 5, 7} beats {2, 5} because the shared 5 is equal.
    const Case cases[] = {
        {{3, 5, 7}, {2, 5}, 1},       // longer with an equal common part
        {{2, 5}, {2, 6}, -1},         // first differing content word
        {{1}, {1}, 0},                // no content on either side
        {{1}, {2, 0}, -1},            // no content is less than any content
        {{2, 0xFFFFFFFF}, {2, 1}, 1}, // unsigned words
        {{0}, {1}, 0},                // a count of 0 counts as 1
        {{0}, {2, 0}, -1},            // ... and reads no content word
        {{3, 4, 1}, {3, 4, 2}, -1},   // the last word decides
        {{2, 9}, {3, 9, 0}, -1},      // a proper prefix is less
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVariableKeys(c.a.data(), c.b.data()), c.expected)
            << c.a.size() << " vs " << c.b.size();
        // The swapped call covers the mirrored case of each row. As exact values are compared, the
        // result has to be -1, 0 or 1 and not merely have the right sign.
        EXPECT_EQ(CompareVariableKeys(c.b.data(), c.a.data()), -c.expected);
    }
}

TEST(KeyCompare, FixedKeys) {
    struct Case {
        std::vector<uint32_t> a, b;
        uint32_t n;
        int32_t expected;
    };
    // Fixed keys carry no count word, so the length comes from the caller. The row with 0x80000000
    // against 0x7FFFFFFF would turn around if the words were compared as signed numbers.
    const Case cases[] = {
        {{1, 0xFFFFFFFF}, {1, 1}, 2, 1}, {{1, 0xFFFFFFFF}, {1, 1}, 1, 0}, // only n words count
        {{0, 5}, {1, 0}, 2, -1},         {{7, 7, 7}, {7, 7, 7}, 3, 0},    {{0x80000000}, {0x7FFFFFFF}, 1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareKeyWords(c.a.data(), c.b.data(), c.n), c.expected);
}

TEST(KeyCompare, VariableKeyFitsChecksTheCountWord) {
    const uint32_t words[4] = {3, 1, 2, 3};
    // The second argument points one past the last readable word. A count of 3 includes the count
    // word itself, so exactly three words are enough and two are not.
    EXPECT_TRUE(VariableKeyFits(words, words + 3));
    EXPECT_FALSE(VariableKeyFits(words, words + 2));
    EXPECT_FALSE(VariableKeyFits(words, words)); // not even the count word
    const uint32_t empty[1] = {0};
    EXPECT_TRUE(VariableKeyFits(empty, empty + 1)); // a count of 0 counts as 1
    // The largest possible count with only two words available: the check has to hold without the
    // count wrapping around.
    const uint32_t huge[2] = {0xFFFFFFFF, 0};
    EXPECT_FALSE(VariableKeyFits(huge, huge + 2));
}

TEST(FixedKeyTree, EqualKeysWalkInObjectIdOrderAndFindByOwner) {
    IndexKeyNode* root = nullptr;
    // Three nodes share the key {4, 4} and go in out of owner order, so only the object id can
    // decide their places.
    for (uint64_t owner : {7, 3, 9})
        IndexKeyNode::ConstructFixedKey(new IndexKeyNode, &root, owner, Key({4, 4}), 2);
    std::vector<uint64_t> owners;
    for (IndexKeyNode* n : InOrder(root)) owners.push_back(n->objectId);
    EXPECT_EQ(owners, (std::vector<uint64_t>{3, 7, 9}));

    const uint32_t probe[2] = {4, 4};
    IndexKeyNode* nine = IndexKeyNode::FindFixedKey(root, probe, 2, 9);
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->objectId, 9u);
    // Owner 0 accepts a node of any owner. Which of the three comes back depends on the tree's
    // shape, so only its key is checked.
    IndexKeyNode* any = IndexKeyNode::FindFixedKey(root, probe, 2, 0);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(CompareKeyWords(any->key, probe, 2), 0);
    // The key is present, but under owners 3, 7 and 9 only; a nonzero owner has to match as well.
    EXPECT_EQ(IndexKeyNode::FindFixedKey(root, probe, 2, 5), nullptr);
    const uint32_t other[2] = {4, 5};
    EXPECT_EQ(IndexKeyNode::FindFixedKey(root, other, 2, 0), nullptr);
    IndexKeyNode::DeleteTree(root);
}

TEST(FixedKeyTree, GreaterAndLessGoToTheNeighbourOfTheEqualNodeMet) {
    IndexKeyNode* root = nullptr;
    const uint32_t keys[] = {10, 20, 20, 30, 40};
    uint64_t owner = 1;
    // The rising owners 1 to 5 keep the two nodes with key 20 distinct and in a known order.
    for (uint32_t k : keys) IndexKeyNode::ConstructFixedKey(new IndexKeyNode, &root, owner++, Key({k}), 1);
    const std::vector<IndexKeyNode*> order = InOrder(root);
    auto position = [&](IndexKeyNode* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };

    // Keys that are absent: the first greater / last lesser node.
    const uint32_t k25 = 25, k5 = 5, k45 = 45;
    EXPECT_EQ(IndexKeyNode::FindGreaterFixedKey(root, &k25, 1)->key[0], 30u);
    EXPECT_EQ(IndexKeyNode::FindLessFixedKey(root, &k25, 1)->key[0], 20u);
    EXPECT_EQ(IndexKeyNode::FindLessFixedKey(root, &k5, 1), nullptr);
    EXPECT_EQ(IndexKeyNode::FindGreaterFixedKey(root, &k45, 1), nullptr);
    EXPECT_EQ(IndexKeyNode::FindGreaterFixedKey(root, &k5, 1)->key[0], 10u);

    // A present key: the in-order neighbour of the equal node the descent meets.
    for (uint32_t k : {10u, 20u, 30u, 40u}) {
        // Owner 0 stops at the first equal node on the way down, the same node from which the
        // greater and less lookups are expected to step.
        IndexKeyNode* met = IndexKeyNode::FindFixedKey(root, &k, 1, 0);
        IndexKeyNode* greater = IndexKeyNode::FindGreaterFixedKey(root, &k, 1);
        IndexKeyNode* less = IndexKeyNode::FindLessFixedKey(root, &k, 1);
        const auto at = position(met);
        // With duplicates the neighbour may have an equal key: if the node met is the first 20 at
        // position 1, the expected greater node is the other 20 at position 2, not 30. At either
        // end of the order the result is null.
        EXPECT_EQ(greater, at + 1 < static_cast<long>(order.size()) ? order[at + 1] : nullptr) << k;
        EXPECT_EQ(less, at > 0 ? order[at - 1] : nullptr) << k;
    }
    IndexKeyNode::DeleteTree(root);
}

TEST(VariableKeyTree, OrderFindAndNeighbours) {
    IndexKeyNode* root = nullptr;
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, 1, Key({3, 5, 7}));
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, 2, Key({2, 5}));
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, 3, Key({1}));
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, 4, Key({2, 6}));
    std::vector<uint64_t> owners;
    for (IndexKeyNode* n : InOrder(root)) owners.push_back(n->objectId);
    // In key order: {1} of owner 3, {2, 5} of owner 2, its extension {3, 5, 7} of owner 1, then
    // {2, 6} of owner 4.
    EXPECT_EQ(owners, (std::vector<uint64_t>{3, 2, 1, 4}));

    const uint32_t k25[] = {2, 5}, k26[] = {2, 6}, k3[] = {3, 5, 6}, k9[] = {2, 9};
    EXPECT_EQ(IndexKeyNode::FindVariableKey(root, k25)->objectId, 2u);
    EXPECT_EQ(IndexKeyNode::FindVariableKey(root, k3), nullptr);
    EXPECT_EQ(IndexKeyNode::FindGreaterVariableKey(root, k25)->objectId, 1u);
    EXPECT_EQ(IndexKeyNode::FindLessVariableKey(root, k25)->objectId, 3u);
    EXPECT_EQ(IndexKeyNode::FindGreaterVariableKey(root, k26), nullptr);
    EXPECT_EQ(IndexKeyNode::FindLessVariableKey(root, k9)->objectId, 4u);
    // {3, 5, 6} is absent and falls between {2, 5} and {3, 5, 7}, so the next greater node is
    // owner 1's.
    EXPECT_EQ(IndexKeyNode::FindGreaterVariableKey(root, k3)->objectId, 1u);

    uint32_t* keys[4];
    uint32_t** cursor = keys;
    // CopyKeys writes key pointers, not words, and moves the cursor past the last one. The tree
    // still owns the keys, so the array is usable only until DeleteTree.
    EXPECT_EQ(IndexKeyNode::CopyKeys(root, &cursor), 4u);
    EXPECT_EQ(cursor, keys + 4);
    for (int i = 0; i < 3; ++i) EXPECT_LT(CompareVariableKeys(keys[i], keys[i + 1]), 0);
    IndexKeyNode::DeleteTree(root);
}

TEST(KeyTreeState, SetStateAllThenFindByStateReturnsTheRootFirst) {
    IndexKeyNode* root = nullptr;
    for (uint32_t k = 1; k <= 20; ++k)
        IndexKeyNode::ConstructFixedKey(new IndexKeyNode, &root, k, Key({k}), 1);
    IndexKeyNode::SetStateAll(root, 1);
    EXPECT_EQ(IndexKeyNode::FindByState(root, 1), root);

    // Clearing nodes one by one: FindByState hands out every marked node exactly once.
    size_t taken = 0;
    while (IndexKeyNode* n = IndexKeyNode::FindByState(root, 1)) {
        // Without this reset the search would return the same node again and the loop would not
        // end.
        n->state = 0;
        ++taken;
    }
    EXPECT_EQ(taken, 20u);
    EXPECT_EQ(IndexKeyNode::FindByState(root, 1), nullptr);

    // Pre-order: the root's left subtree before its right subtree.
    IndexKeyNode::SetStateAll(root, 0);
    IndexKeyNode* lastLeft = root->left;
    while (lastLeft->right) lastLeft = lastLeft->right;
    lastLeft->state = 2;
    // This node lies directly below the root, so a search level by level would reach it before a
    // deeper node on the left. Expecting lastLeft shows that the whole left subtree is searched
    // first.
    root->right->state = 2;
    EXPECT_EQ(IndexKeyNode::FindByState(root, 2), lastLeft);
    IndexKeyNode::DeleteTree(root);
}

TEST(KeyTreeState, ANewNodeIsUnmarked) {
    IndexKeyNode* root = nullptr;
    IndexKeyNode* node = new IndexKeyNode;
    // Stale values are planted so that the zeros checked below can only come from the construct
    // call.
    node->state = 7;
    node->secondId = 99;
    IndexKeyNode::ConstructVariableKey(node, &root, 5, Key({2, 1}));
    EXPECT_EQ(node->state, 0);
    EXPECT_EQ(node->secondId, 0u);
    EXPECT_EQ(node->objectId, 5u);
    EXPECT_EQ(IndexKeyNode::FindByState(root, 1), nullptr);

    // A pooled node gets the same treatment and reports the height change.
    IndexKeyNode* pooled = new IndexKeyNode;
    pooled->state = 1;
    // The result is 1 because the second node takes the tree from one level to two.
    EXPECT_EQ(IndexKeyNode::InsertWithVariableKey(pooled, &root, 6, Key({2, 2})), 1);
    EXPECT_EQ(pooled->state, 0);
    EXPECT_EQ(IndexKeyNode::FindByState(root, 1), nullptr);
    IndexKeyNode::DeleteTree(root);
}

// Random inserts and removals against a sorted model; the tree stays balanced and in order.
TEST(KeyTreeShape, InsertAndRemoveKeepOrderAndBalance) {
    // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 random(12345);
    IndexKeyNode* root = nullptr;
    std::vector<IndexKeyNode*> nodes;
    using Entry = std::tuple<uint32_t, uint32_t, uint64_t>;
    for (int round = 0; round < 2000; ++round) {
        if (nodes.empty() || random() % 3 != 0) {
            // Small ranges give only 8 * 4 * 5 = 160 different entries, so equal keys with
            // different owners are frequent.
            const uint32_t a = random() % 8, b = random() % 4;
            const uint64_t owner = random() % 5 + 1;
            const uint32_t probe[2] = {a, b};
            if (IndexKeyNode::FindFixedKey(root, probe, 2, owner)) continue; // each pair once
            IndexKeyNode* node = new IndexKeyNode;
            node->key = Key({a, b});
            node->objectId = owner;
            // Unlike the construct calls, this one takes key and owner from the node, so both have
            // to be set before it.
            IndexKeyNode::InsertFixedKey(node, &root, 2);
            nodes.push_back(node);
        } else {
            const size_t at = random() % nodes.size();
            // Removal only unlinks the node; its key and the node itself are released afterwards.
            // It must not move contents between nodes, since the pointers left in the vector are
            // still used and freed later.
            IndexKeyNode::RemoveFixedKey(nodes[at], &root, 2);
            IndexKeyNode::FreeKey(nodes[at]);
            delete nodes[at];
            nodes.erase(nodes.begin() + static_cast<long>(at));
        }
        // Called for the balance checks inside it; the height itself is not needed.
        Height(root);
        std::vector<Entry> expected;
        for (IndexKeyNode* n : nodes) expected.emplace_back(n->key[0], n->key[1], n->objectId);
        // Tuples sort by first word, second word, then owner, which is the order the tree has to
        // keep.
        std::sort(expected.begin(), expected.end());
        std::vector<Entry> actual;
        for (IndexKeyNode* n : InOrder(root)) actual.emplace_back(n->key[0], n->key[1], n->objectId);
        ASSERT_EQ(actual, expected) << "round " << round;
    }
    EXPECT_EQ(IndexKeyNode::CountNodes(root), nodes.size());
    IndexKeyNode::DeleteTree(root);
}

TEST(KeyTreeShape, MovingANodeBetweenTrees) {
    IndexKeyNode* from = nullptr;
    IndexKeyNode* to = nullptr;
    std::vector<IndexKeyNode*> nodes;
    // k % 3 gives only three different keys for ten owners, so moving a node has to pick the right
    // one among equal keys.
    for (uint32_t k = 0; k < 10; ++k)
        nodes.push_back(IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &from, k, Key({2, k % 3})));
    for (IndexKeyNode* n : nodes) {
        if (n->objectId % 2) continue;
        IndexKeyNode::RemoveVariableKey(n, &from);
        // Set between removal and insertion: a plain insert has to keep secondId, whereas
        // constructing a node clears it.
        n->secondId = n->objectId + 100;
        IndexKeyNode::InsertVariableKey(n, &to);
    }
    EXPECT_EQ(IndexKeyNode::CountNodes(from), 5u);
    EXPECT_EQ(IndexKeyNode::CountNodes(to), 5u);
    Height(from);
    Height(to);
    for (IndexKeyNode* n : InOrder(to)) EXPECT_EQ(n->secondId, n->objectId + 100);
    // Removing a node that is not in the tree changes nothing.
    IndexKeyNode::RemoveVariableKey(nodes[1], &to);
    // Owner 1 has the key {2, 1}, and so does owner 4, which is in this tree (4 % 3 = 1). An equal
    // key alone must therefore not be enough to remove a node.
    EXPECT_EQ(IndexKeyNode::CountNodes(to), 5u);
    IndexKeyNode::DeleteTree(from);
    IndexKeyNode::DeleteTree(to);
}

// Trees whose keys follow a capacity word are freed from that word (ASan checks the frees).
TEST(KeyTreeDelete, DeleteTreeWithPrefixFreesFromTheLeadingWord) {
    IndexKeyNode* root = nullptr;
    for (uint32_t k = 0; k < 50; ++k)
        IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, k, PrefixedKey({3, k, k * 7}));
    // The shortest key, a count word without content, also has its capacity word; owner 999 marks
    // it for the check below.
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, 999, PrefixedKey({1}));
    // Every key sits behind its capacity word, which is where the delete frees it from.
    const std::vector<IndexKeyNode*> nodes = InOrder(root);
    ASSERT_EQ(nodes.size(), 51u);
    for (const IndexKeyNode* node : nodes) EXPECT_EQ(node->key[-1], node->objectId == 999 ? 1u : 3u);
    IndexKeyNode::DeleteTreeWithPrefix(root);
    IndexKeyNode::DeleteTreeWithPrefix(nullptr);
    IndexKeyNode::DeleteTree(nullptr);
}

TEST(KeyTreeDelete, FreeKeyAndNullSubtrees) {
    // The node lives on the stack, so FreeKey may release only the key words and not the node.
    IndexKeyNode node{};
    node.key = Key({1, 2});
    IndexKeyNode::FreeKey(&node);
    EXPECT_EQ(node.key, nullptr);
    IndexKeyNode::FreeKey(&node); // nothing left to free
    EXPECT_EQ(IndexKeyNode::FindByState(nullptr, 0), nullptr);
    EXPECT_EQ(IndexKeyNode::CountNodes(nullptr), 0u);
    // With an empty tree there is nothing to copy, so the null cursor must not be written through.
    uint32_t** cursor = nullptr;
    EXPECT_EQ(IndexKeyNode::CopyKeys(nullptr, &cursor), 0u);
    IndexKeyNode::SetStateAll(nullptr, 1);
}

} // namespace
