// Randomised runs of B+Tree inserts and deletes against std::map, with the tree and space
// checkers every 5000 operations (BTREE_CHECK_EVERY_OP=1: after every one), over key forms,
// object-ID widths, page units, key orders and both page spaces; rejected operations must leave
// every byte as it was.
#include "btree_checkers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace btree_test;

namespace {

enum class Order { Ascending, Descending, Random };

struct RunCase {
    const char* name;
    TreeShape shape;
    uint32_t unit;
    Order order;
    bool memory;
};

std::ostream& operator<<(std::ostream& out, const RunCase& c) {
    return out << c.name;
}

// Keys that order as their values: fixed keys carry the value in their first words, variable
// keys in their first content word, followed by words that vary the length (now and then far
// beyond the descriptor's length).
Key MakeOrderedKey(const TreeShape& shape, uint64_t v) {
    if (!shape.variable) {
        Key key(shape.keyWords);
        if (shape.keyWords == 1) {
            key[0] = static_cast<uint32_t>(v);
        } else {
            key[0] = static_cast<uint32_t>(v >> 32);
            key[1] = static_cast<uint32_t>(v);
            for (uint32_t i = 2; i < shape.keyWords; ++i) key[i] = static_cast<uint32_t>(v * 2654435761u + i);
        }
        return key;
    }
    const uint32_t extra = v % 47 == 0 ? 3 * shape.keyWords : static_cast<uint32_t>(v % 5);
    Key key(2 + extra);
    key[0] = 2 + extra;
    key[1] = static_cast<uint32_t>(v);
    for (uint32_t i = 0; i < extra; ++i) key[2 + i] = static_cast<uint32_t>(v ^ (i * 0x9E3779B9u));
    return key;
}

// Everything a failed operation must leave alone: pages of the tree, free space, ends, root
// and the held pages of the manager.
struct Snapshot {
    std::vector<std::vector<uint8_t>> pages;
    std::vector<PageExtent> free;
    uint64_t root, end, firstFree;
    uint32_t held;

    bool operator==(const Snapshot& o) const {
        if (pages != o.pages || free.size() != o.free.size()) return false;
        for (size_t i = 0; i < free.size(); ++i)
            if (free[i].offset != o.free[i].offset || free[i].length != o.free[i].length) return false;
        return root == o.root && end == o.end && firstFree == o.firstFree && held == o.held;
    }
};

Snapshot Take(BTreeHarness& h, bool memory) {
    Snapshot snap;
    TreeReport report = h.Check(memory);
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    for (const PageExtent& e : report.pages) {
        uint8_t* page = nullptr;
        EXPECT_EQ(h.manager->ReadPage(memory, e.offset, &page, &buffer, &capacity), 0u);
        snap.pages.emplace_back(page, page + e.length);
    }
    std::free(buffer);
    std::string error;
    snap.free = FreeBlocks(h.manager.get(), memory, &error);
    snap.root = h.Root(memory);
    snap.end = memory ? h.manager->memoryEnd : h.manager->indexEnd;
    snap.firstFree = memory ? h.manager->memoryFirstFree : h.manager->indexFirstFree;
    snap.held = memory ? h.manager->memoryPageCount : static_cast<uint32_t>(h.manager->indexPageCount);
    return snap;
}

class BTreeRandom : public ::testing::TestWithParam<RunCase> {};

TEST_P(BTreeRandom, MixedInsertsAndDeletesMatchMap) {
    const RunCase& c = GetParam();
    BTreeHarness h(std::string("random_") + c.name, {c.shape}, c.unit);
    std::map<Key, uint64_t, KeyLess> model(KeyLess{c.shape});
    std::vector<uint64_t> values; // values present, for picking deletions
    std::map<uint64_t, size_t> where;
    std::mt19937_64 random(0x5EED ^ c.unit ^ (c.shape.keyWords << 8));
    const uint64_t limit = c.shape.keyWords == 1 && !c.shape.variable ? 0xFFFFFFFFull : (1ull << 40);
    uint64_t counter = c.order == Order::Descending ? limit - 1 : 1;
    const uint64_t idLimit = c.shape.idShift == 3 ? (1ull << 62) : 0xFFFFFFFFull;
    constexpr int OPERATIONS = 100000;

    auto remember = [&](uint64_t v) {
        where[v] = values.size();
        values.push_back(v);
    };
    auto forget = [&](uint64_t v) {
        const size_t at = where[v];
        values[at] = values.back();
        where[values[at]] = at;
        values.pop_back();
        where.erase(v);
    };

    for (int op = 1; op <= OPERATIONS; ++op) {
        // Phases: mostly inserting, then mostly deleting, so that trees grow and shrink.
        const bool growing = (op / 20000) % 2 == 0;
        const bool insert = values.empty() || (random() % 100) < (growing ? 70u : 30u);
        if (insert) {
            uint64_t v;
            if (c.order == Order::Ascending)
                v = counter++;
            else if (c.order == Order::Descending)
                v = counter--;
            else
                v = random() % limit;
            const Key key = MakeOrderedKey(c.shape, v);
            const uint64_t id = 1 + random() % idLimit;
            const uint64_t r = h.Insert(c.memory, key, static_cast<int64_t>(id));
            auto found = model.find(key);
            if (found != model.end()) {
                ASSERT_EQ(r, EngineResult(ENGINE_DUPLICATE_KEY)) << "op " << op;
            } else {
                ASSERT_EQ(r, 0u) << "op " << op << ": " << h.Error();
                model[key] = id;
                remember(v);
            }
        } else {
            const uint64_t v = values[random() % values.size()];
            const Key key = MakeOrderedKey(c.shape, v);
            ASSERT_EQ(h.Delete(c.memory, key, static_cast<int64_t>(model[key])), 0u)
                << "op " << op << ": " << h.Error();
            model.erase(key);
            forget(v);
        }
        if (op % 5000 == 0) {
            // Rejected operations change nothing: a duplicate insert, a delete of a key held by
            // another object, a delete of an absent key.
            const Snapshot before = Take(h, c.memory);
            if (!values.empty()) {
                const Key key = MakeOrderedKey(c.shape, values[random() % values.size()]);
                ASSERT_EQ(h.Insert(c.memory, key, 7), EngineResult(ENGINE_DUPLICATE_KEY));
                ASSERT_EQ(h.Delete(c.memory, key, static_cast<int64_t>(model[key] ^ 1)),
                          EngineResult(ENGINE_NO_KEY));
            }
            Key absent = MakeOrderedKey(c.shape, limit + 5);
            if (!c.shape.variable && c.shape.keyWords == 1) absent[0] = 0;
            // An empty tree takes any deletion without complaint.
            if (!model.count(absent)) {
                ASSERT_EQ(h.Delete(c.memory, absent, 1), model.empty() ? 0u : EngineResult(ENGINE_NO_KEY));
            }
            ASSERT_TRUE(before == Take(h, c.memory)) << "op " << op;
        }
        // A damaged tree stays damaged: a check every 5000 operations finds what one every
        // 1000 found, and the run takes half the time under the sanitizers.
        if ((op % 5000 == 0 && !getenv("BTREE_NO_CHECK")) || getenv("BTREE_CHECK_EVERY_OP")) {
            ASSERT_EQ(h.CheckAll(c.memory), "") << "op " << op << (insert ? " insert" : " delete");
            const TreeReport report = h.Check(c.memory);
            ASSERT_EQ(report.entries.size(), model.size()) << "op " << op;
            size_t i = 0;
            for (const auto& [key, id] : model) {
                ASSERT_EQ(report.entries[i].key, key) << "op " << op << " entry " << i;
                ASSERT_EQ(report.entries[i].id, id) << "op " << op << " entry " << i;
                ++i;
            }
        }
    }
    // Empty the tree: the root returns to 0 and the space holds nothing but free blocks.
    for (const auto& [key, id] : model) ASSERT_EQ(h.Delete(c.memory, key, static_cast<int64_t>(id)), 0u);
    EXPECT_EQ(h.Root(c.memory), 0u);
    EXPECT_EQ(h.CheckAll(c.memory), "");
}

const RunCase RUN_CASES[] = {
    {"fixed1_asc_p64_id32_memory", {false, 1, 2}, 64, Order::Ascending, true},
    {"fixed1_desc_p1024_id64_index", {false, 1, 3}, 1024, Order::Descending, false},
    {"fixed1_random_p64_id64_index", {false, 1, 3}, 64, Order::Random, false},
    {"fixed2_asc_p1024_id64_index", {false, 2, 3}, 1024, Order::Ascending, false},
    {"fixed2_desc_p64_id32_memory", {false, 2, 2}, 64, Order::Descending, true},
    {"fixed2_random_p1024_id32_memory", {false, 2, 2}, 1024, Order::Random, true},
    {"fixed5_asc_p64_id64_memory", {false, 5, 3}, 64, Order::Ascending, true},
    {"fixed5_desc_p1024_id32_index", {false, 5, 2}, 1024, Order::Descending, false},
    {"fixed5_random_p64_id32_index", {false, 5, 2}, 64, Order::Random, false},
    {"variable_asc_p1024_id32_index", {true, 4, 2}, 1024, Order::Ascending, false},
    {"variable_desc_p64_id64_memory", {true, 4, 3}, 64, Order::Descending, true},
    {"variable_random_p64_id32_memory", {true, 4, 2}, 64, Order::Random, true},
    {"variable_random_p1024_id64_index", {true, 4, 3}, 1024, Order::Random, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, BTreeRandom, ::testing::ValuesIn(RUN_CASES),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

// A run of inserts into the index-file tree (the purge's BTreeInsertRun) leaves the pages, free
// space, root and results of the same inserts made one by one with BTreeInsertKey: ascending
// stretches that fill and split leaves, steps back below the last key, keys already present,
// over a tree grown first by random inserts, in fixed and variable shapes.
struct InsertRunCase {
    const char* name;
    TreeShape shape;
    uint32_t unit;
};

class BTreeInsertRunSame : public ::testing::TestWithParam<InsertRunCase> {};

TEST_P(BTreeInsertRunSame, LeavesThePagesOfSingleInserts) {
    const InsertRunCase& c = GetParam();
    BTreeHarness single(std::string("run_single_") + c.name, {c.shape}, c.unit);
    BTreeHarness run(std::string("run_batch_") + c.name, {c.shape}, c.unit);
    std::mt19937_64 random(0xB7EE ^ c.unit);
    const uint64_t span = c.shape.keyWords == 1 && !c.shape.variable ? 0xFFFFFFFFull : (1ull << 40);
    const uint64_t idLimit = c.shape.idShift == 3 ? (1ull << 62) : 0xFFFFFFFFull;
    std::vector<uint64_t> values;
    for (int i = 0; i < 600; ++i) values.push_back(random() % span);
    for (int stretch = 0; stretch < 30; ++stretch) {
        uint64_t v = random() % span;
        const int count = 20 + static_cast<int>(random() % 200);
        for (int i = 0; i < count && v < span; ++i) {
            values.push_back(v);
            v += 1 + random() % (random() % 4 == 0 ? 1000000 : 40);
        }
        if (random() % 2) values.push_back(values[random() % values.size()]); // present, or back below
    }
    BTreeInsertRun inserts(*run.table, &run.indexHeader, run.manager.get(), 0);
    uint64_t accepted = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const Key key = MakeOrderedKey(c.shape, values[i]);
        const int64_t id = static_cast<int64_t>(1 + random() % idLimit);
        const uint64_t expected = single.Insert(false, key, id);
        ASSERT_EQ(inserts.Insert(key.data(), id), expected) << "insert " << i;
        if (expected == 0) ++accepted;
    }
    EXPECT_GT(accepted, values.size() / 2);
    ASSERT_EQ(run.CheckAll(false), "");
    ASSERT_TRUE(Take(single, false) == Take(run, false));
    EXPECT_EQ(run.Check(false).entries, single.Check(false).entries);
}

const InsertRunCase INSERT_RUN_CASES[] = {
    {"fixed1_p64_id32", {false, 1, 2}, 64},
    {"fixed2_p1024_id64", {false, 2, 3}, 1024},
    {"fixed5_p64_id64", {false, 5, 3}, 64},
    {"variable_p64_id32", {true, 4, 2}, 64},
    {"variable_p1024_id64", {true, 4, 3}, 1024},
};

INSTANTIATE_TEST_SUITE_P(Shapes, BTreeInsertRunSame, ::testing::ValuesIn(INSERT_RUN_CASES),
                         [](const ::testing::TestParamInfo<InsertRunCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
