// B+Tree insertion: empty index, duplicates, split bias, new roots and growing variable pages.
#include "btree_checkers.h"

#include <gtest/gtest.h>

#include <random>

using namespace btree_test;

namespace {

// Inserts 3000 seeded pseudo-random keys, first into a memory tree and then into an index-file
// tree, and mirrors each accepted key in a std::map. A key the map already holds must be refused
// with result 37, and the map keeps its first ID.
Key FixedKey(uint32_t words, uint64_t value) {
    Key key(words, 0);
    key[words - 1] = static_cast<uint32_t>(value);
    if (words > 1) key[words - 2] = static_cast<uint32_t>(value >> 32);
    return key;
}

TEST(BTreeInsert, QuickRandomAgainstMap) {
    for (bool memory : {true, false}) {
        BTreeHarness h("quick", {TreeShape{false, 2, 2}}, 64);
        std::map<Key, uint64_t> model;
        std::mt19937_64 random(7);
        for (int i = 0; i < 3000; ++i) {
            const uint64_t v = random() % 100000;
            const Key key = FixedKey(2, v);
            const uint64_t r = h.Insert(memory, key, i + 1);
            if (model.count(key)) {
                ASSERT_EQ(r, EngineResult(37));
            } else {
                ASSERT_EQ(r, 0u) << i;
                model[key] = i + 1;
            }
            // The whole tree is checked at i = 0, 500, 1000 and so on, which narrows damage down
            // to 500 inserts.
            if (i % 500 == 0) ASSERT_EQ(h.CheckAll(memory), "") << i;
        }
        ASSERT_EQ(h.CheckAll(memory), "");
        TreeReport report = h.Check(memory);
        ASSERT_EQ(report.entries.size(), model.size());
    }
}

} // namespace
