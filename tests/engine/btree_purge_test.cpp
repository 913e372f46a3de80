// Memory-tree purges: entries of the given objects move into the index-file tree (or are
// dropped without a header), the others stay in a compacted, sound memory tree.
#include "btree_checkers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace btree_test;

namespace {

// Purges from a memory tree the entries whose object IDs are in two AVL sets, then compares the
// memory and index-file trees with std::map models. MakeKey turns a number into a key of the
// tree's shape, IdSet gathers the IDs, and Purge picks the engine routine for the shape. The
// parameterized test runs a random mix for each row of CASES, while the single tests cover a
// duplicate key, a collapse to one leaf, empty sets and the freeing of internal pages.
Key MakeKey(const TreeShape& shape, uint64_t v) {
    if (!shape.variable) {
        Key key(shape.keyWords);
        key[0] = static_cast<uint32_t>(shape.keyWords == 1 ? v : v >> 32);
        if (shape.keyWords > 1) key[1] = static_cast<uint32_t>(v);
        for (uint32_t i = 2; i < shape.keyWords; ++i) key[i] = static_cast<uint32_t>(v * 7 + i);
        return key;
    }
    // Multiples of 31 get a long key, so entry sizes vary widely: with keyWords 4, v = 62 gives 12
    // extra words but v = 63 only 3.
    const uint32_t extra = v % 31 == 0 ? 3 * shape.keyWords : static_cast<uint32_t>(v % 4);
    Key key(2 + extra);
    // The first word is the key's length in words, itself included: v = 5 has one extra word and
    // becomes {3, 5, 5}.
    key[0] = 2 + extra;
    key[1] = static_cast<uint32_t>(v);
    for (uint32_t i = 0; i < extra; ++i) key[2 + i] = static_cast<uint32_t>(v + i);
    return key;
}

// A set of object IDs, deleted with the test.
struct IdSet {
    UInt64AVLTree* root = nullptr;
    ~IdSet() { UInt64AVLTree::DeleteTree(root); }
    void Add(uint64_t id) {
        // Looking the ID up first means no node is allocated for one already in the set; inserted
        // nodes belong to the tree and go with DeleteTree.
        if (!UInt64AVLTree::Find(root, id)) UInt64AVLTree::InsertWithKey(new UInt64AVLTree(), &root, id);
    }
};

// A null header makes the engine drop the selected entries instead of moving them to the index
// file. Either set may be null, which stands for an empty one.
uint64_t Purge(BTreeHarness& h, bool withHeader, UInt64AVLTree* a, UInt64AVLTree* b) {
    const IndexFileHeader_tag* header = withHeader ? &h.indexHeader : nullptr;
    return h.Shape().variable ? BTreePurgeObjectIdsVariable(*h.table, header, h.manager.get(), 0, a, b)
                              : BTreePurgeObjectIds(*h.table, header, h.manager.get(), 0, a, b);
}

// The map iterates in KeyLess order, so the result can be compared directly with the entries a
// tree report lists.
std::vector<Entry> Entries(const std::map<Key, uint64_t, KeyLess>& model) {
    std::vector<Entry> out;
    for (const auto& [key, id] : model) out.push_back({key, id});
    return out;
}

struct PurgeCase {
    const char* name;
    TreeShape shape;
    uint32_t unit;
    uint32_t movePercent; // share of the memory entries whose objects are in the sets
    bool withHeader;
    uint64_t idStride = 1; // between the pending entries' object IDs (far apart: sparse sets)
};

class BTreePurge : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(BTreePurge, MovesTheSetsAndKeepsTheRest) {
    const PurgeCase& c = GetParam();
    BTreeHarness h(std::string("purge_") + c.name, {c.shape}, c.unit);
    std::map<Key, uint64_t, KeyLess> memory(KeyLess{c.shape}), committed(KeyLess{c.shape});
    std::mt19937_64 random(c.unit * 31 + c.movePercent);
    // Committed entries on even values, pending entries on odd ones (object IDs distinct).
    for (int i = 0; i < 1500; ++i) {
        const uint64_t v = 2 * (random() % 100000);
        const Key key = MakeKey(c.shape, v);
        if (committed.count(key)) continue;
        ASSERT_EQ(h.Insert(false, key, 100000 + i), 0u) << h.Error();
        committed[key] = 100000 + i;
    }
    IdSet first, second;
    for (int i = 0; i < 3000; ++i) {
        // Odd values never meet the even committed ones, so no moved key is a duplicate, which
        // would make the purge fail.
        const uint64_t v = 2 * (random() % 100000) + 1;
        const Key key = MakeKey(c.shape, v);
        if (memory.count(key)) continue;
        // idStride makes the product 64 bits wide: with a stride of 1 << 20 the last possible ID
        // is 1 + 2999 * 1048576 = 3144679425, too large for an int.
        const uint64_t id = 1 + i * c.idStride;
        ASSERT_EQ(h.Insert(true, key, static_cast<int64_t>(id)), 0u) << h.Error();
        memory[key] = id;
        // Chosen IDs are split at random between the two sets, so the purge has to consult both.
        // At 0 percent both roots stay null.
        if (random() % 100 < c.movePercent) (random() % 2 ? first : second).Add(id);
    }
    // Some deletions leave sparse pages behind, which the purge compacts.
    for (auto it = memory.begin(); it != memory.end();) {
        // The IDs of deleted entries stay in the sets, so the purge also meets IDs that no longer
        // have an entry.
        if (random() % 4 == 0) {
            ASSERT_EQ(h.Delete(true, it->first, static_cast<int64_t>(it->second)), 0u) << h.Error();
            it = memory.erase(it);
        } else {
            ++it;
        }
    }
    ASSERT_EQ(h.CheckAll(true), "");
    // Taken before the purge because a run without a header must leave the index-file tree exactly
    // as it was.
    const TreeReport committedBefore = h.Check(false);

    ASSERT_EQ(Purge(h, c.withHeader, first.root, second.root), 0u) << h.Error();

    for (auto it = memory.begin(); it != memory.end();) {
        if (UInt64AVLTree::Find(first.root, it->second) || UInt64AVLTree::Find(second.root, it->second)) {
            if (c.withHeader) committed[it->first] = it->second;
            it = memory.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(h.CheckAll(true), "");
    EXPECT_EQ(h.CheckAll(false), "");
    EXPECT_EQ(h.Check(true).entries, Entries(memory));
    if (c.withHeader)
        EXPECT_EQ(h.Check(false).entries, Entries(committed));
    else
        EXPECT_EQ(h.Check(false).entries, committedBefore.entries);
    // A tree that loses its last entry must end with root 0, not with an empty root page.
    if (memory.empty()) {
        EXPECT_EQ(h.MemoryRoot(), 0u);
    }
}

// Each shape gives the variable flag, the key words and the ID shift, where 3 selects 64-bit
// object IDs. The 0 and 100 percent rows cover a purge that moves nothing and one that empties the
// tree.
const PurgeCase CASES[] = {
    {"fixed1_p64_half", {false, 1, 2}, 64, 50, true},
    {"fixed2_p1024_all", {false, 2, 3}, 1024, 100, true},
    {"fixed2_p64_none", {false, 2, 2}, 64, 0, true},
    {"fixed5_p64_most_drop", {false, 5, 3}, 64, 80, false},
    {"fixed2_p1024_few_drop", {false, 2, 2}, 1024, 10, false},
    {"variable_p64_half", {true, 4, 2}, 64, 50, true},
    {"variable_p1024_all", {true, 4, 3}, 1024, 100, true},
    {"variable_p64_none", {true, 3, 3}, 64, 0, true},
    {"variable_p1024_most_drop", {true, 4, 2}, 1024, 90, false},
    {"fixed2_p1024_few_sparse_ids", {false, 2, 2}, 1024, 10, true, 1u << 20},
    {"variable_p64_half_sparse_ids", {true, 4, 2}, 64, 50, false, 1u << 20},
};

INSTANTIATE_TEST_SUITE_P(Cases, BTreePurge, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<PurgeCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the rows and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(BTreePurgeCases, AMovedKeyAlreadyCommittedFailsWith37) {
    for (bool variable : {false, true}) {
        BTreeHarness h("purge_dup", {TreeShape{variable, 2, 2}}, 64);
        const TreeShape& shape = h.Shape();
        for (uint64_t v = 1; v <= 40; ++v)
            ASSERT_EQ(h.Insert(true, MakeKey(shape, v), static_cast<int64_t>(v)), 0u);
        // Key 17 is now in both trees, under object 900 in the index file and object 17 in memory,
        // so moving it must fail. The message counts indexes from 1, hence index 1 for index 0.
        ASSERT_EQ(h.Insert(false, MakeKey(shape, 17), 900), 0u);
        IdSet set;
        for (uint64_t v = 1; v <= 40; ++v) set.Add(v);
        EXPECT_EQ(Purge(h, true, set.root, nullptr), EngineResult(ENGINE_DUPLICATE_KEY));
        EXPECT_NE(h.Error().find("already exists in index 1 with object 900 and 17"), std::string::npos)
            << h.Error();
    }
}

TEST(BTreePurgeCases, VariableSurvivorsOfThreeLeavesEndAsOneRootLeaf) {
    BTreeHarness h("purge_three", {TreeShape{true, 2, 2}}, 64);
    const TreeShape& shape = h.Shape();
    uint64_t v = 1;
    // Checking after each insert stops the growth as soon as a third leaf appears, leaving one
    // root above three leaves.
    while (h.Check(true).leaves < 3) {
        ASSERT_EQ(h.Insert(true, MakeKey(shape, v), static_cast<int64_t>(v)), 0u);
        ++v;
    }
    ASSERT_EQ(h.Check(true).leaves, 3u);
    ASSERT_EQ(h.Check(true).height, 2u);
    // Keep one entry of each leaf.
    std::vector<Entry> entries = h.Check(true).entries;
    IdSet set;
    std::map<Key, uint64_t, KeyLess> kept(KeyLess{shape});
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entries 0, 4, 8 and so on survive, few enough to fit in one leaf, so the internal root
        // has to go and the height falls from 2 to 1.
        if (i % 4 == 0)
            kept[entries[i].key] = entries[i].id;
        else
            set.Add(entries[i].id);
    }
    ASSERT_EQ(Purge(h, false, set.root, nullptr), 0u) << h.Error();
    const TreeReport report = h.Check(true);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.height, 1u);
    EXPECT_EQ(report.leaves, 1u);
    EXPECT_EQ(report.entries, Entries(kept));
    EXPECT_EQ(h.CheckAll(true), "");
}

TEST(BTreePurgeCases, EmptyTreeAndEmptySets) {
    for (bool variable : {false, true}) {
        BTreeHarness h("purge_empty", {TreeShape{variable, 2, 3}}, 64);
        EXPECT_EQ(Purge(h, true, nullptr, nullptr), 0u);
        EXPECT_EQ(h.MemoryRoot(), 0u);
        for (uint64_t v = 1; v <= 300; ++v)
            ASSERT_EQ(h.Insert(true, MakeKey(h.Shape(), v), static_cast<int64_t>(v)), 0u);
        const std::vector<Entry> before = h.Check(true).entries;
        EXPECT_EQ(Purge(h, true, nullptr, nullptr), 0u);
        EXPECT_EQ(h.Check(true).entries, before);
        EXPECT_EQ(h.CheckAll(true), "");
        // A header was passed, but with nothing to move the purge must not start a tree in the
        // index file.
        EXPECT_EQ(h.IndexRoot(), 0u);
    }
}

TEST(BTreePurgeCases, FreeInternalsReportsTheFirstLeafAndFreesEveryInternalPage) {
    BTreeHarness h("purge_internals", {TreeShape{true, 2, 2}}, 64);
    for (uint64_t v = 1; v <= 400; ++v)
        ASSERT_EQ(h.Insert(true, MakeKey(h.Shape(), v), static_cast<int64_t>(v)), 0u);
    const TreeReport report = h.Check(true);
    // Height 3 guarantees an internal level below the root, so the call has to free more than the
    // root page.
    ASSERT_GE(report.height, 3u);
    uint64_t first = 0;
    ASSERT_EQ(FreeBTreeInternals(h.manager.get(), h.MemoryRoot(), &first, 0), 0u);
    // The first leaf is the one that holds the smallest key; the leaves now tile the space with
    // the free blocks.
    std::vector<PageExtent> leaves;
    // ReadPage gets the same buffer and capacity on every pass, and the buffer is released once
    // after the loop.
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint64_t at = first;
    uint64_t count = 0;
    while (at != 0) {
        uint8_t* page = nullptr;
        ASSERT_EQ(h.manager->ReadPage(true, at, &page, &buffer, &capacity), 0u);
        uint32_t length;
        std::memcpy(&length, page, 4);
        leaves.push_back({at, length});
        if (count == 0) {
            // Key 1 is {3, 1, 1}; the comparison skips its length word and looks for the value 1
            // at offset 32 of the page.
            EXPECT_EQ(std::memcmp(page + 32, MakeKey(h.Shape(), 1).data() + 1, 4), 0);
        }
        // Offset 16 holds the address of the next leaf, and 0 ends the chain.
        std::memcpy(&at, page + 16, 8);
        ++count;
    }
    std::free(buffer);
    EXPECT_EQ(count, report.leaves);
    // Only leaves are passed as pages in use, so an internal page that was not freed would show up
    // as a gap in the tiling.
    EXPECT_EQ(CheckSpace(h.manager.get(), true, h.memoryArea, leaves), "");
    // The old root page has been freed, so the root is set to 0, the value of an empty tree.
    h.MemoryRoot() = 0;
}

} // namespace
