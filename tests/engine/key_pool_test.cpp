// Per-table key pools: what a take hands out, what a return keeps or frees (the pools' capacity),
// and the node pool.  ASan's leak checks see every buffer that a return frees or keeps.
#include "key_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace key_test;

// A table with one fixed-length index of 3 words and one variable-length index.
std::unique_ptr<Table> PoolTable() {
    return MakeTable({{Q::UINT32}, {Q::UINT64}, {Q::ASTR}},
                     {{Q::B_TREE, {{0, 0}, {1, 0}}}, {Q::B_TREE, {{2, 0}}}});
}

uint32_t** Pool(Table& table, uint32_t index) {
    return table.indexStates[index].keyPool;
}

int Occupied(Table& table, uint32_t index) {
    int n = 0;
    for (int i = 0; i < 16; ++i) n += Pool(table, index)[i] != nullptr;
    return n;
}

// A pooled variable buffer of the given capacity (as the pool holds it: the capacity word).
uint32_t* VariableBlock(uint32_t capacity) {
    uint32_t* block = AllocateKeyWords(capacity + 1);
    block[0] = capacity;
    return block;
}

TEST(KeyPool, FixedTakeReusesAPooledBufferAndZeroesTheLastWord) {
    std::unique_ptr<Table> table = PoolTable();
    ASSERT_EQ(table->schema->indexes[0].length, 3u);
    uint32_t* pooled = AllocateKeyWords(3);
    pooled[0] = pooled[1] = pooled[2] = 0xAAAAAAAA;
    Pool(*table, 0)[3] = pooled;

    uint32_t* key = TableTakeKeyBuffer(table.get(), 0);
    EXPECT_EQ(key, pooled);
    EXPECT_EQ(Occupied(*table, 0), 0);
    EXPECT_EQ(key[2], 0u);          // the last word is cleared
    EXPECT_EQ(key[1], 0xAAAAAAAAu); // the others keep what they held

    // An empty pool allocates; returned buffers are kept for the next takes.
    uint32_t* fresh = TableTakeKeyBuffer(table.get(), 0);
    EXPECT_EQ(fresh[2], 0u);
    TableReturnKeyBuffer(table.get(), 0, fresh);
    TableReturnKeyBuffer(table.get(), 0, key);
    EXPECT_EQ(Occupied(*table, 0), 2);
}

TEST(KeyPool, SeventeenFixedBuffersKeepSixteen) {
    std::unique_ptr<Table> table = PoolTable();
    std::vector<uint32_t*> keys;
    for (int i = 0; i < 17; ++i) keys.push_back(TableTakeKeyBuffer(table.get(), 0));
    for (uint32_t* key : keys) TableReturnKeyBuffer(table.get(), 0, key);
    EXPECT_EQ(Occupied(*table, 0), 16); // the 17th was freed (ASan sees a leak otherwise)
}

TEST(KeyPool, VariableTakeChoosesTheTightestFit) {
    struct Case {
        const char* name;
        std::vector<uint32_t> capacities; // pooled, slot by slot (0: empty)
        uint32_t words;
        int slot;             // the slot taken, or -1 for a new buffer
        uint32_t newCapacity; // capacity of a new buffer
    };
    const std::vector<Case> cases = {
        {"SmallestThatFits", {12, 9, 30}, 10, 0, 0},
        {"ExactFit", {30, 10}, 10, 1, 0},
        {"NoneFitsAllocatesWordsPlusEight", {9}, 10, -1, 18},
        {"EmptyPool", {}, 3, -1, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Table> table = PoolTable();
        for (size_t i = 0; i < c.capacities.size(); ++i)
            if (c.capacities[i]) Pool(*table, 1)[i] = VariableBlock(c.capacities[i]);
        uint32_t* expected = c.slot >= 0 ? Pool(*table, 1)[c.slot] : nullptr;
        uint32_t* key = TableTakeVariableKeyBuffer(table.get(), 1, c.words);
        if (c.slot >= 0) {
            EXPECT_EQ(key, expected + 1);
            EXPECT_EQ(Pool(*table, 1)[c.slot], nullptr);
        } else {
            EXPECT_EQ(VariableKeyCapacity(key), c.newCapacity);
            key[c.newCapacity - 1] = 1; // the whole capacity is usable (ASan)
        }
        TableReturnVariableKeyBuffer(table.get(), 1, key);
    }
}

TEST(KeyPool, VariableReturnToAFullPoolKeepsTheLargerBuffers) {
    struct Case {
        const char* name;
        uint32_t returned;
        int replacedSlot; // -1: the returned buffer is freed
    };
    // Pooled capacities 20, 21, ..., 35 except slot 5, which holds 5.
    const std::vector<Case> cases = {
        {"ReturnedEqualToSmallestIsFreed", 5, -1},
        {"ReturnedSmallerIsFreed", 4, -1},
        {"SmallestPooledIsReplaced", 6, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Table> table = PoolTable();
        for (int i = 0; i < 16; ++i) Pool(*table, 1)[i] = VariableBlock(i == 5 ? 5 : 20 + i);
        uint32_t* block = VariableBlock(c.returned);
        TableReturnVariableKeyBuffer(table.get(), 1, block + 1);
        for (int i = 0; i < 16; ++i) {
            const uint32_t expected = i == c.replacedSlot ? c.returned : i == 5 ? 5 : 20 + i;
            EXPECT_EQ(Pool(*table, 1)[i][0], expected) << "slot " << i;
        }
        if (c.replacedSlot >= 0) {
            EXPECT_EQ(Pool(*table, 1)[c.replacedSlot], block);
        }
    }
}

TEST(KeyPool, AReturnedVariableBufferServesTheNextTake) {
    std::unique_ptr<Table> table = PoolTable();
    Pool(*table, 1)[0] = VariableBlock(4);
    uint32_t* key = TableTakeVariableKeyBuffer(table.get(), 1, 7);
    EXPECT_EQ(VariableKeyCapacity(key), 15u);
    TableReturnVariableKeyBuffer(table.get(), 1, key);
    EXPECT_EQ(Occupied(*table, 1), 2);
    EXPECT_EQ(TableTakeVariableKeyBuffer(table.get(), 1, 7), key);
    TableReturnVariableKeyBuffer(table.get(), 1, key);
}

// A tree of fixed keys with object IDs 1..count.
IndexKeyNode* FixedTree(uint32_t count, uint32_t words) {
    IndexKeyNode* root = nullptr;
    for (uint32_t i = 1; i <= count; ++i) {
        uint32_t* key = AllocateKeyWords(words);
        for (uint32_t w = 0; w < words; ++w) key[w] = i;
        IndexKeyNode::ConstructFixedKey(new IndexKeyNode, &root, i, key, words);
    }
    return root;
}

TEST(KeyPool, TreeOfOneHundredFiftyNodesKeepsOneHundred) {
    std::unique_ptr<Table> table = PoolTable();
    TableReturnKeyTree(table.get(), 0, FixedTree(150, 3));
    int nodes = 0;
    for (IndexKeyNode* node : table->keyNodePool) {
        if (!node) continue;
        ++nodes;
        EXPECT_EQ(node->key, nullptr); // keys went back to the buffer pool
    }
    EXPECT_EQ(nodes, 100);
    EXPECT_EQ(Occupied(*table, 0), 16);

    // A take hands out a pooled node and a return keeps it again; an empty pool gives null.
    IndexKeyNode* taken = TableTakeKeyNode(table.get());
    ASSERT_NE(taken, nullptr);
    TableReturnKeyNode(table.get(), 0, taken);
    for (int i = 0; i < 100; ++i) {
        IndexKeyNode* node = TableTakeKeyNode(table.get());
        ASSERT_NE(node, nullptr);
        delete node;
    }
    EXPECT_EQ(TableTakeKeyNode(table.get()), nullptr);
}

TEST(KeyPool, VariableNodesReturnTheirKeysWithTheCapacityWord) {
    std::unique_ptr<Table> table = PoolTable();
    IndexKeyNode* root = nullptr;
    for (uint32_t i = 1; i <= 3; ++i) {
        uint32_t* key = TableTakeVariableKeyBuffer(table.get(), 1, 2);
        key[0] = 2;
        key[1] = i;
        IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, i, key);
    }
    IndexKeyNode* single = nullptr;
    uint32_t* key = TableTakeVariableKeyBuffer(table.get(), 1, 2);
    key[0] = 2;
    key[1] = 9;
    IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &single, 9, key);

    TableReturnVariableKeyTree(table.get(), 1, root);
    TableReturnVariableKeyNode(table.get(), 1, single);
    EXPECT_EQ(Occupied(*table, 1), 4);
    for (int i = 0; i < 16; ++i) {
        if (Pool(*table, 1)[i]) {
            EXPECT_EQ(Pool(*table, 1)[i][0], 10u); // the capacity word
        }
    }
    EXPECT_EQ(single->key, nullptr);
}

TEST(KeyPool, NullReturnsChangeNothing) {
    std::unique_ptr<Table> table = PoolTable();
    TableReturnKeyBuffer(table.get(), 0, nullptr);
    TableReturnVariableKeyBuffer(table.get(), 1, nullptr);
    TableReturnKeyNode(table.get(), 0, nullptr);
    TableReturnKeyTree(table.get(), 0, nullptr);
    EXPECT_EQ(Occupied(*table, 0), 0);
    EXPECT_EQ(Occupied(*table, 1), 0);
    EXPECT_EQ(TableTakeKeyNode(table.get()), nullptr);
}

} // namespace
