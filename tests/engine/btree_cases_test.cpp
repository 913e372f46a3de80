// The B+Tree's cases: split bias, new roots, growing variable pages, underfull
// pages that merge, balance or shrink, root collapse, lookups, object-ID changes, direct page
// reads, entry operations and damaged pages.
#include "btree_checkers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace btree_test;

namespace {

Key K1(uint32_t v) {
    return Key{v};
}
Key K2(uint64_t v) {
    return Key{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
// A variable key of total words n whose first content word is v.
Key KV(uint32_t v, uint32_t n = 2) {
    Key key(n, 7);
    key[0] = n;
    key[1] = v;
    return key;
}

void InsertRange(BTreeHarness& h, bool memory, uint64_t from, uint64_t to, Key (*make)(uint64_t)) {
    const int64_t step = from <= to ? 1 : -1;
    for (uint64_t v = from;; v += step) {
        ASSERT_EQ(h.Insert(memory, make(v), static_cast<int64_t>(v)), 0u) << v << " " << h.Error();
        if (v == to) break;
    }
}

Key K1of(uint64_t v) {
    return K1(static_cast<uint32_t>(v));
}

// --- insertion -------------------------------------------------------------------------------

// Pages of 664 bytes hold 80 entries of a one-word key with a 32-bit ID.
TEST(BTreeCases, SplitBiasOfFullLeavesOfEighty) {
    struct Case {
        const char* name;
        bool ascending;
        std::vector<uint32_t> counts; // leaf counts after the split of the end leaf
    };
    const Case cases[] = {
        // Ascending: the only leaf splits in half (40 / 41), the last leaf then fills to 80 and
        // its split moves 20 entries (the new key joins them).
        {"last leaf moves 20", true, {40, 60, 21}},
        // Descending: the first leaf fills to 80 and its split moves 79, keeping one (the new
        // key joins it).
        {"first leaf moves 79", false, {2, 79, 40}},
    };
    for (const Case& c : cases) {
        BTreeHarness h("bias", {TreeShape{false, 1, 2}}, 664);
        ASSERT_EQ(BTreeFixedPageSize(4, 664), 664u);
        if (c.ascending) {
            InsertRange(h, true, 1, 81, K1of);
            EXPECT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{40, 41})) << c.name;
            InsertRange(h, true, 82, 120, K1of);
            ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{40, 80})) << c.name;
            InsertRange(h, true, 121, 121, K1of);
        } else {
            InsertRange(h, true, 1000, 920, K1of);
            EXPECT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{41, 40})) << c.name;
            InsertRange(h, true, 919, 881, K1of);
            ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{80, 40})) << c.name;
            InsertRange(h, true, 880, 880, K1of);
        }
        const TreeReport report = h.Check(true);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.leafCounts, c.counts) << c.name;
        EXPECT_EQ(h.CheckAll(true), "");
    }
}

TEST(BTreeCases, AscendingLoadsLeaveThreeQuarterLeavesAndDescendingNearlyFull) {
    for (bool ascending : {true, false}) {
        BTreeHarness h("fill", {TreeShape{false, 1, 2}}, 664);
        if (ascending)
            InsertRange(h, false, 1, 3000, K1of);
        else
            InsertRange(h, false, 3000, 1, K1of);
        const TreeReport report = h.Check(false);
        ASSERT_EQ(report.error, "");
        // The two leaves of the first split keep half; every later leaf but the one at the
        // end of the load keeps three quarters (ascending) or all but one entry (descending).
        ASSERT_GT(report.leafCounts.size(), 3u);
        for (size_t i = 1; i + 1 < report.leafCounts.size(); ++i) {
            if (ascending) {
                EXPECT_EQ(report.leafCounts[i], 60u) << i;
            }
            if (!ascending) {
                EXPECT_EQ(report.leafCounts[i], 79u) << i;
            }
        }
        EXPECT_EQ(h.CheckAll(false), "");
    }
}

TEST(BTreeCases, FirstInsertMakesARootLeafAndTheFirstSplitARootWithOneKey) {
    BTreeHarness h("root", {TreeShape{false, 2, 3}}, 1024);
    ASSERT_EQ(h.Insert(false, K2(5), 50), 0u);
    TreeReport report = h.Check(false);
    ASSERT_EQ(report.leafOffsets.size(), 1u);
    EXPECT_EQ(report.leafOffsets[0], h.IndexRoot());
    // 8-byte keys with 64-bit IDs: 62 entries fill a 1024-byte leaf, the 63rd splits it.
    for (uint64_t v = 6; v <= 66; ++v) ASSERT_EQ(h.Insert(false, K2(v), static_cast<int64_t>(v)), 0u);
    EXPECT_EQ(h.Check(false).leaves, 1u);
    ASSERT_EQ(h.Insert(false, K2(67), 67), 0u);
    report = h.Check(false);
    EXPECT_EQ(report.leaves, 2u);
    EXPECT_EQ(report.height, 2u);
    EXPECT_EQ(report.rootCount, 1u);
    EXPECT_EQ(h.CheckAll(false), "");
}

TEST(BTreeCases, DuplicateKeysAreRefusedNamingBothObjects) {
    struct Case {
        int64_t second;
        const char* text;
    };
    const Case cases[] = {
        {9, "Unable to add/edit/restore object in btree.\r\nIndex key value already exists in index 2 with "
            "object 4 "
            "and 9."},
        {4, "Unable to add/edit/restore object in btree.\r\nIndex key value already exists in index 2 with "
            "object 4 "
            "and itself."},
    };
    for (const Case& c : cases) {
        BTreeHarness h("dup", {TreeShape{false, 2, 2}, TreeShape{true, 2, 2}}, 64);
        ASSERT_EQ(h.Insert(true, KV(3), 4, 1), 0u);
        EXPECT_EQ(h.Insert(true, KV(3), c.second, 1), EngineResult(ENGINE_DUPLICATE_KEY));
        EXPECT_EQ(h.Error(), c.text);
        // The test covers the tree inserted into: the index-file tree takes the key.
        EXPECT_EQ(h.Insert(false, KV(3), c.second, 1), 0u);
    }
}

TEST(BTreeCases, VariableRootWithOneKeyGrowsInsteadOfSplittingAndTheRootFollows) {
    // Keys of 30 words over a descriptor of one word: each leaf takes one entry, the root
    // page is sized for one separator.
    BTreeHarness h("grow", {TreeShape{true, 1, 2}}, 64);
    ASSERT_EQ(h.Insert(true, KV(10, 30), 1), 0u);
    ASSERT_EQ(h.Insert(true, KV(20, 30), 2), 0u);
    TreeReport report = h.Check(true);
    ASSERT_EQ(report.height, 2u);
    ASSERT_EQ(report.rootCount, 1u);
    const uint64_t rootBefore = h.MemoryRoot();
    ASSERT_EQ(h.Insert(true, KV(30, 30), 3), 0u);
    report = h.Check(true);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.height, 2u);
    EXPECT_EQ(report.rootCount, 2u);
    EXPECT_NE(h.MemoryRoot(), rootBefore);
    EXPECT_EQ(h.CheckAll(true), "");
    // Deeper trees of such keys: every grown internal page is found again from its parent.
    std::mt19937 random(3);
    std::map<Key, uint64_t, KeyLess> model(KeyLess{h.Shape()});
    for (uint32_t i = 0; i < 400; ++i) {
        const Key key = KV(random() % 100000 + 100, 2 + random() % 40);
        if (model.count(key)) continue;
        ASSERT_EQ(h.Insert(true, key, i + 10), 0u) << h.Error();
        model[key] = i + 10;
    }
    EXPECT_EQ(h.CheckAll(true), "");
    EXPECT_GE(h.Check(true).height, 3u);
}

// --- deletion --------------------------------------------------------------------------------

TEST(BTreeCases, DeletingTheOnlyEntryEmptiesTheIndexAndAbsentKeysAre32) {
    BTreeHarness h("only", {TreeShape{false, 2, 2}}, 64);
    EXPECT_EQ(h.Delete(true, K2(1), 1), 0u); // an empty index
    ASSERT_EQ(h.Insert(true, K2(1), 1), 0u);
    EXPECT_EQ(h.Delete(true, K2(1), 2), EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(h.Error(), "Unable to find index key for object 2, within index 1 of table \"btree\"");
    EXPECT_EQ(h.Delete(true, K2(3), 1), EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(h.Delete(true, K2(1), 1), 0u);
    EXPECT_EQ(h.MemoryRoot(), 0u);
    EXPECT_EQ(h.CheckAll(true), "");
    ASSERT_EQ(h.Insert(true, K2(9), 9), 0u);
    EXPECT_EQ(h.Check(true).entries.size(), 1u);
}

TEST(BTreeCases, DeletingAFirstKeyRefreshesTheSeparatorThatEqualsIt) {
    BTreeHarness h("refresh", {TreeShape{false, 1, 2}}, 664);
    InsertRange(h, true, 1, 81, K1of); // leaves 1..40 and 41..81, separator 41
    ASSERT_EQ(h.Delete(true, K1(41), 41), 0u);
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint8_t* root = nullptr;
    ASSERT_EQ(h.manager->ReadPage(true, h.MemoryRoot(), &root, &buffer, &capacity), 0u);
    uint32_t separator;
    std::memcpy(&separator, root + 8, 4);
    EXPECT_EQ(separator, 42u);
    std::free(buffer);
    EXPECT_EQ(h.CheckAll(true), "");
}

// Pages of 1024 bytes with 12-byte entries hold 83.  merge: the leaf reaches 33 entries
// (underfull: 396 < 400) beside a sibling of 30 (756 < 800) and the two join into the page at
// the lower offset; the root keeps one child, which takes its place.
TEST(BTreeCases, UnderfullLeafMergesIntoTheLowerPageAndTheRootCollapses) {
    for (bool rightLower : {false, true}) {
        BTreeHarness h("merge", {TreeShape{false, 2, 2}}, 1024);
        uint8_t* reserved = nullptr;
        uint64_t low = 0;
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        if (rightLower) {
            ASSERT_EQ(h.manager->AllocatePage(true, 1024, &reserved, &low, &buffer, &capacity), 0u);
        }
        InsertRange(h, true, 1, 83, [](uint64_t v) { return K2(v); });
        // Give the block back, so that the split's new (right) leaf lands below the old one.
        if (rightLower) {
            ASSERT_EQ(h.manager->FreePage(true, low, 1024), 0u);
        }
        InsertRange(h, true, 84, 84, [](uint64_t v) { return K2(v); });
        TreeReport report = h.Check(true);
        ASSERT_EQ(report.leafCounts, (std::vector<uint32_t>{42, 42}));
        EXPECT_EQ(report.leafOffsets[1] < report.leafOffsets[0], rightLower);
        for (uint64_t v = 84; v > 72; --v) ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
        for (uint64_t v = 1; v <= 8; ++v) ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
        ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{34, 30}));
        const uint64_t survivor = rightLower ? report.leafOffsets[1] : report.leafOffsets[0];
        ASSERT_EQ(h.Delete(true, K2(9), 9), 0u);
        report = h.Check(true);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.leafCounts, (std::vector<uint32_t>{63}));
        EXPECT_EQ(report.height, 1u);
        EXPECT_EQ(h.MemoryRoot(), survivor);
        EXPECT_EQ(h.CheckAll(true), "");
        std::free(buffer);
    }
}

// Pages of 984 bytes with 12-byte entries: the fill base is 960 bytes, so a leaf of 31 entries
// (372 < 384) is underfull and two leaves join only while their entries take under 768 bytes
// (80 %): 31 + 32 entries join, 31 + 33 (exactly 768) stay apart.
TEST(BTreeCases, UnderfullLeavesJoinOnlyBelowEightyPercent) {
    for (const uint32_t right : {32u, 33u}) {
        SCOPED_TRACE("right leaf of " + std::to_string(right));
        BTreeHarness h("join80", {TreeShape{false, 2, 2}}, 984);
        InsertRange(h, true, 1, 81, [](uint64_t v) { return K2(v); });
        TreeReport report = h.Check(true);
        ASSERT_EQ(report.leafCounts.size(), 2u);
        const uint32_t left = report.leafCounts[0];
        ASSERT_GE(left, 33u);
        ASSERT_GE(report.leafCounts[1], right);
        for (uint64_t v = 81; v > left + right; --v)
            ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
        for (uint64_t v = 1; v <= left - 32; ++v)
            ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
        ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{32, right}));
        const uint64_t v = left - 31;
        ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
        report = h.Check(true);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.leafCounts,
                  right == 32 ? std::vector<uint32_t>{63} : (std::vector<uint32_t>{31, right}));
        EXPECT_EQ(h.CheckAll(true), "");
    }
}

TEST(BTreeCases, UnderfullLeafBesideAFullOneIsBalancedByPageLengths) {
    BTreeHarness h("balance", {TreeShape{false, 2, 2}}, 1024);
    InsertRange(h, true, 1, 125, [](uint64_t v) { return K2(v); });
    ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{42, 83}));
    for (uint64_t v = 1; v <= 33; ++v) ASSERT_EQ(h.Delete(true, K2(v), static_cast<int64_t>(v)), 0u);
    ASSERT_EQ(h.Check(true).leafCounts, (std::vector<uint32_t>{9, 83}));
    ASSERT_EQ(h.Delete(true, K2(34), 34), 0u); // 8 entries: 96 < 10 % of 1000
    const TreeReport report = h.Check(true);
    EXPECT_EQ(report.error, "");
    // (91 * 1024 + 1024) / 2048 = 46 on the left.
    EXPECT_EQ(report.leafCounts, (std::vector<uint32_t>{46, 45}));
    EXPECT_EQ(h.CheckAll(true), "");
}

TEST(BTreeCases, VariableLeavesShrinkAboveFiveEntriesAndMergeAtFive) {
    BTreeHarness h("vshrink", {TreeShape{true, 2, 2}}, 64);
    // A root leaf sized for a 100-word key, then nine small keys beside it.
    ASSERT_EQ(h.Insert(true, KV(1, 100), 1), 0u);
    const uint32_t big = h.Check(true).leafLengths[0];
    EXPECT_EQ(big, BTreePageSize(4 * (4 * 2 + 100) + 60, 64));
    for (uint32_t v = 2; v <= 10; ++v) ASSERT_EQ(h.Insert(true, KV(v, 3), v), 0u);
    ASSERT_EQ(h.Check(true).leaves, 1u);
    ASSERT_EQ(h.Delete(true, KV(1, 100), 1), 0u);
    TreeReport report = h.Check(true);
    EXPECT_EQ(report.leafLengths[0], BTreePageSize(28 + 9 * 16, 64));
    EXPECT_EQ(h.CheckAll(true), "");

    // Two leaves: deleting down to five entries merges them into one root leaf.
    BTreeHarness m("vmerge", {TreeShape{true, 2, 2}}, 64);
    uint32_t v = 1;
    while (m.Check(true).leaves < 2) {
        ASSERT_EQ(m.Insert(true, KV(v, 2), v), 0u);
        ++v;
    }
    report = m.Check(true);
    ASSERT_EQ(report.leaves, 2u);
    std::vector<Entry> entries = report.entries;
    size_t i = entries.size();
    while (m.Check(true).leaves == 2) {
        ASSERT_GT(i, 0u);
        --i;
        ASSERT_EQ(m.Delete(true, entries[i].key, static_cast<int64_t>(entries[i].id)), 0u) << m.Error();
    }
    report = m.Check(true);
    EXPECT_EQ(report.height, 1u);
    EXPECT_EQ(report.entries.size(), i);
    EXPECT_EQ(m.CheckAll(true), "");
}

// --- lookups and object-ID changes ---------------------------------------------------------------

TEST(BTreeCases, FindKeyAndReplaceObjectIds) {
    BTreeHarness h("find", {TreeShape{false, 2, 3}, TreeShape{true, 2, 3}}, 64);
    int64_t id = 0;
    EXPECT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, K2(1).data(), &id), 32u);
    EXPECT_EQ(h.record.errorText, nullptr);
    for (uint64_t v = 1; v <= 500; ++v)
        ASSERT_EQ(h.Insert(false, K2(v * 3), static_cast<int64_t>(v + (1ull << 40))), 0u);
    EXPECT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, K2(300).data(), &id), 0u);
    EXPECT_EQ(id, static_cast<int64_t>(100 + (1ull << 40)));
    EXPECT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, K2(301).data(), nullptr), 32u);
    // A memory-tree entry is not a committed one.
    ASSERT_EQ(h.Insert(true, K2(301), 5), 0u);
    EXPECT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, K2(301).data(), nullptr), 32u);

    // A wrong old ID changes nothing.
    const std::vector<Entry> before = h.Check(false).entries;
    EXPECT_EQ(BTreeReplaceObjectId(*h.table, &h.indexHeader, h.manager.get(), 0, K2(300).data(), 7, 8),
              EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(h.Error(), "Unable to find index key for object 7, within index 1 of table \"btree\"");
    EXPECT_EQ(h.Check(false).entries, before);
    EXPECT_EQ(BTreeReplaceObjectId(*h.table, &h.indexHeader, h.manager.get(), 1, KV(1).data(), 7, 8),
              EngineResult(ENGINE_NO_KEY)); // an empty index

    // A pending ID-change tree walked in key order.
    IndexKeyNode* changes = nullptr;
    std::vector<Key> keys;
    for (uint64_t v : {30ull, 3ull, 1500ull}) keys.push_back(K2(v));
    for (size_t i = 0; i < keys.size(); ++i) {
        IndexKeyNode* node = new IndexKeyNode{};
        IndexKeyNode::InsertWithFixedKey(node, &changes, keys[i][1] / 3 + (1ull << 40), keys[i].data(), 2);
        node->secondId = 77 + i;
    }
    EXPECT_EQ(BTreeReplaceObjectIds(*h.table, &h.indexHeader, h.manager.get(), CQuarnix::S_TREE, 0, changes),
              0u);
    EXPECT_EQ(BTreeReplaceObjectIds(*h.table, nullptr, h.manager.get(), CQuarnix::B_TREE, 0, changes), 0u);
    EXPECT_EQ(h.Check(false).entries, before);
    EXPECT_EQ(BTreeReplaceObjectIds(*h.table, &h.indexHeader, h.manager.get(), CQuarnix::B_TREE, 0, changes),
              0u);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, keys[i].data(), &id), 0u);
        EXPECT_EQ(id, static_cast<int64_t>(77 + i));
    }
    // Keys are pointers into the caller's vectors: unlink the nodes without freeing them.
    while (changes) {
        IndexKeyNode* node = changes;
        IndexKeyNode::RemoveFixedKey(node, &changes, 2);
        delete node;
    }
}

TEST(BTreeCases, ReadIndexPageGrowsTheSharedBufferToThePageLength) {
    BTreeHarness h("direct", {TreeShape{true, 1, 2}}, 64, false);
    ASSERT_EQ(h.Insert(false, KV(1, 300), 1), 0u); // a leaf far longer than a page unit
    const uint32_t length = h.Check(false).leafLengths[0];
    ASSERT_GT(length, 1024u);
    uint8_t* page = nullptr;
    ASSERT_EQ(ReadIndexPage(&h.record, h.table->indexFile, h.IndexRoot(), 64, &page), 0u);
    EXPECT_EQ(h.record.ScratchCapacity(1), length);
    EXPECT_EQ(page, h.record.Scratch(1));
    uint32_t words;
    std::memcpy(&words, page + 28, 4);
    EXPECT_EQ(words, 300u);
    uint32_t last;
    std::memcpy(&last, page + length - 4, 4);
    EXPECT_EQ(last, 1u); // the ID at the page's end
}

// --- entry operations ------------------------------------------------------------------------

TEST(BTreeCases, EntryOperationsOnOnePage) {
    std::vector<uint8_t> page(128, 0);
    auto put = [&](uint32_t at, uint32_t v) { std::memcpy(page.data() + at, &v, 4); };
    put(0, 128);
    page[4] = 'i';
    page[5] = 'l';
    const uint32_t five = 5;
    ASSERT_EQ(InsertFixedEntry(page.data(), 2, &five, 4, 50, 0), 0u);
    ASSERT_EQ(InsertFixedEntry(page.data(), 2, &five, 4, 51, 0), 0u); // equal keys: after
    const uint32_t three = 3;
    ASSERT_EQ(InsertFixedEntry(page.data(), 2, &three, 4, 30, 0), 0u);
    uint32_t ids[3];
    for (int i = 0; i < 3; ++i) std::memcpy(&ids[i], page.data() + 128 - 4 * (i + 1), 4);
    EXPECT_EQ(ids[0], 30u);
    EXPECT_EQ(ids[1], 50u);
    EXPECT_EQ(ids[2], 51u);
    ASSERT_EQ(RemoveFixedEntry(page.data(), 2, 0, 4, false), 0u);
    EXPECT_EQ(page[24 + 8], 0); // the freed key slot
    // A page whose tag is unknown, and one too full for another entry.
    page[5] = 'x';
    EXPECT_EQ(InsertFixedEntry(page.data(), 2, &three, 4, 1, 0), 1392u);
    page[5] = 'l';
    for (uint32_t v = 10; v < 40; ++v) {
        const uint32_t r = InsertFixedEntry(page.data(), 2, &v, 4, v, 0);
        if (r != 0) {
            EXPECT_EQ(r, 122u);
            break;
        }
    }
}

// --- damaged pages ---------------------------------------------------------------------------

TEST(BTreeCases, DamagedPagesGive51AndNothingIsReadPastThem) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>& page, uint64_t root);
    };
    const Case cases[] = {
        {"unknown tag", [](std::vector<uint8_t>& p, uint64_t) { p[5] = 'z'; }},
        {"count beyond the length", [](std::vector<uint8_t>& p, uint64_t) { p[6] = 0xFF; }},
        {"length below the header", [](std::vector<uint8_t>& p, uint64_t) { p[0] = 6, p[1] = 0; }},
        // Every child of the root is the root: a descent that never ends.
        {"children pointing back at the root",
         [](std::vector<uint8_t>& p, uint64_t root) {
             for (uint32_t j = 0; j <= p[6]; ++j) std::memcpy(p.data() + p.size() - 8 * (j + 1), &root, 8);
         }},
    };
    for (const Case& c : cases) {
        BTreeHarness h("damage", {TreeShape{false, 2, 2}}, 64, false);
        InsertRange(h, false, 1, 200, [](uint64_t v) { return K2(v); });
        const uint64_t root = h.IndexRoot();
        uint32_t length = 0;
        ASSERT_EQ(ReadFileAt(h.table->indexFile, root, &length, 4), 0u);
        std::vector<uint8_t> page(length);
        ASSERT_EQ(ReadFileAt(h.table->indexFile, root, page.data(), length), 0u);
        c.damage(page, root);
        ASSERT_EQ(WriteFileAt(h.table->indexFile, root, page.data(), length), 0u);
        h.NewCall();
        EXPECT_EQ(h.Insert(false, K2(500), 500), EngineResult(ENGINE_CORRUPT_BTREE)) << c.name;
        EXPECT_EQ(h.Error(), "Index 1 of btree has become corrupted.\r\nB+Tree is no longer valid.")
            << c.name;
        EXPECT_EQ(h.Delete(false, K2(5), 5), EngineResult(ENGINE_CORRUPT_BTREE)) << c.name;
        EXPECT_EQ(BTreeFindKey(*h.table, h.manager.get(), 0, K2(5).data(), nullptr),
                  EngineResult(ENGINE_CORRUPT_BTREE))
            << c.name;
    }
}

TEST(BTreeCases, VariablePurgeOfADamagedLeafGives50AndALeafCycleGives51) {
    for (bool cycle : {false, true}) {
        BTreeHarness h("vdamage", {TreeShape{true, 2, 2}}, 64);
        for (uint32_t v = 1; v <= 60; ++v) ASSERT_EQ(h.Insert(true, KV(v), v), 0u);
        TreeReport report = h.Check(true);
        ASSERT_GE(report.leaves, 3u);
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        uint8_t* leaf = nullptr;
        ASSERT_EQ(h.manager->ReadPage(true, report.leafOffsets[1], &leaf, &buffer, &capacity), 0u);
        if (cycle) {
            std::memcpy(leaf + 16, &report.leafOffsets[0], 8); // next leads back
        } else {
            const uint32_t words = 500; // a key running past the page
            std::memcpy(leaf + 28, &words, 4);
        }
        std::free(buffer);
        const uint64_t r =
            BTreePurgeObjectIdsVariable(*h.table, nullptr, h.manager.get(), 0, nullptr, nullptr);
        EXPECT_EQ(r, EngineResult(cycle ? ENGINE_CORRUPT_BTREE : ENGINE_CORRUPT_VARIABLE_LEAF));
        if (!cycle) {
            EXPECT_EQ(
                h.Error(),
                "Index 1 of btree has become corrupted.\r\nB+Tree variable leaf format is no longer valid.");
        }
    }
}

} // namespace
