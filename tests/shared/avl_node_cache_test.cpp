// Nodes of the 64-bit ID sets freed and taken again: a node given out a second time is a fresh
// member (its key, balance and links set anew), nodes of a derived class keep their own size,
// threads free each other's nodes, and sets far larger than what a thread keeps of freed nodes
// grow and empty again intact.
#include "shared/avl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace {

// A node of a derived class, larger than the base.
class Tagged : public UInt64AVLTree {
public:
    Tagged(UInt64AVLTree** root, uint64_t key, uint64_t t) : UInt64AVLTree(root, key), tag(t) {}
    uint64_t tag;
    uint64_t spare[4] = {1, 2, 3, 4};
};

std::vector<uint64_t> Keys(UInt64AVLTree* set) {
    std::vector<uint64_t> keys(UInt64AVLTree::CountNodes(set));
    uint64_t* cursor = keys.data();
    UInt64AVLTree::CopyKeys(set, &cursor, keys.data() + keys.size());
    return keys;
}

// Fills a set with n keys in the given order (multiplied by stride) and checks it.
UInt64AVLTree* Fill(uint32_t n, uint64_t stride) {
    UInt64AVLTree* set = nullptr;
    for (uint32_t i = 0; i < n; ++i) new UInt64AVLTree(&set, (uint64_t{i} * 7919 % n) * stride);
    return set;
}

TEST(AvlNodeCacheTest, NodesFreedAndTakenAgainAreFreshMembers) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // More nodes than a thread keeps once freed, then fewer.
        for (const uint32_t n : {10000u, 50u}) {
            UInt64AVLTree* set = Fill(n, 3);
            const std::vector<uint64_t> keys = Keys(set);
            ASSERT_EQ(keys.size(), n);
            for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(keys[i], uint64_t{i} * 3);
            UInt64AVLTree* one = UInt64AVLTree::Find(set, 3);
            ASSERT_NE(one, nullptr);
            UInt64AVLTree::Remove(one, &set);
            delete one;
            auto* taken = new (std::nothrow) UInt64AVLTree(&set, 3);
            ASSERT_NE(taken, nullptr);
            EXPECT_EQ(taken->key, 3u);
            EXPECT_EQ(Keys(set), keys);
            UInt64AVLTree::DeleteTree(set);
        }
        // A derived node among base nodes: each keeps its own fields.
        UInt64AVLTree* set = Fill(100, 1);
        auto* tagged = new Tagged(&set, 1000, 77);
        UInt64AVLTree* after = new UInt64AVLTree(&set, 1001);
        EXPECT_EQ(tagged->tag, 77u);
        EXPECT_EQ(tagged->spare[3], 4u);
        EXPECT_EQ(after->key, 1001u);
        EXPECT_EQ(UInt64AVLTree::CountNodes(set), 102u);
        UInt64AVLTree::DeleteTree(set);
    }
}

TEST(AvlNodeCacheTest, ThreadsFreeEachOthersNodes) {
    UInt64AVLTree* made = nullptr;
    std::thread maker([&] { made = Fill(6000, 1); });
    maker.join();
    std::thread freer([&] {
        UInt64AVLTree::DeleteTree(made);
        UInt64AVLTree* again = Fill(6000, 2);
        EXPECT_EQ(Keys(again).back(), 11998u);
        UInt64AVLTree::DeleteTree(again);
    });
    freer.join();
    UInt64AVLTree* here = Fill(3000, 5);
    EXPECT_EQ(UInt64AVLTree::CountNodes(here), 3000u);
    EXPECT_EQ(Keys(here)[2999], 14995u);
    UInt64AVLTree::DeleteTree(here);
}

} // namespace
