// The record tree of the memory file: random adds, rewrites, deletes and purges over three
// transactions against a model, with an invariant checker over the file; the split points;
// the rules of deletion; rewriting another transaction's record; corrupt pages.
#include "core/atomic.h"
#include "core/memfile.h"
#include "core/memfile_check.h"
#include "core/result.h"
#include "page_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

using page_test::Block;
using page_test::FileBytes;
using page_test::MemoryCall;
using page_test::TableFixture;

namespace {

struct Pending {
    uint32_t transaction;
    std::vector<uint8_t> image; // the object buffer
};
using RecordModel = std::map<int64_t, Pending>;

std::vector<uint8_t> SaltedImage(int64_t id, uint32_t length, uint8_t salt) {
    std::vector<uint8_t> image(length);
    for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(salt + 7 * i);
    le::Put<uint16_t>(image.data(), 0xBEEF);
    le::Put<uint32_t>(image.data() + 2, static_cast<uint32_t>(id));
    return image;
}

// A record buffer: 4 bytes for the size word, then the object.
std::vector<uint8_t> RecordBuffer(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> buffer(4 + image.size());
    std::copy(image.begin(), image.end(), buffer.begin() + 4);
    return buffer;
}

uint64_t Value(size_t length) {
    return (length + 7) & ~uint64_t{3};
}

// Checks the tree and the space of a memory file image with the engine's integrity checker,
// then its records against a model: the keys, transactions and lengths, and the model's bytes.
void CheckFile(TableFixture& f, const RecordModel& model, uint32_t* depth = nullptr) {
    const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    const integrity::RecordTreeReport report = integrity::CheckRecordTree(bytes, f.table->indexCount);
    ASSERT_EQ(report.error, "");
    ASSERT_EQ(report.entries.size(), model.size());
    auto it = model.begin();
    for (const integrity::RecordTreeEntry& e : report.entries) {
        ASSERT_EQ(e.key, it->first);
        ASSERT_EQ(e.transaction, it->second.transaction) << e.key;
        ASSERT_EQ(e.length, it->second.image.size()) << e.key;
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + e.offset + 4, bytes.begin() + e.offset + 4 + e.length),
                  it->second.image)
            << e.key;
        ++it;
    }
    if (depth) *depth = report.depth;
}

uint64_t Write(MemoryCall& c, uint32_t transaction, const std::vector<uint8_t>& image, uint64_t* total,
               uint32_t* allocated = nullptr) {
    c.fixture.md.transactionNumber = transaction;
    std::vector<uint8_t> buffer = RecordBuffer(image);
    const uint64_t r = c.manager.WriteObjectRecord(c.fixture.table, &c.header, buffer.data(),
                                                   static_cast<uint32_t>(image.size()), total);
    if (allocated) *allocated = le::Get<uint32_t>(buffer.data());
    return r;
}

// Adds the objects from..to (length 12) under the transaction that transactionOf gives.
template <class TransactionOf>
void AddRange(MemoryCall& c, RecordModel& model, uint64_t* total, int64_t from, int64_t to,
              TransactionOf transactionOf) {
    for (int64_t id = from; id <= to; ++id) {
        const std::vector<uint8_t> image = SaltedImage(id, 12, 4);
        ASSERT_EQ(Write(c, transactionOf(id), image, total), 0u);
        model[id] = {transactionOf(id), image};
    }
}
uint32_t Seven(int64_t) {
    return 7;
}

TEST(RecordTreeModel, RandomOperationsOverThreeTransactionsKeepTheTreeSound) {
    TableFixture f("model", {TableFixture::Index{}});
    std::mt19937_64 random(2024);
    RecordModel model;
    uint64_t total = 0, expectedTotal = 0;
    const uint32_t transactions[] = {3, 4, 5};
    auto call = std::make_unique<MemoryCall>(f);
    ASSERT_EQ(call->result, 0u);
    for (int op = 0; op < 20000; ++op) {
        SCOPED_TRACE(op);
        const unsigned kind = random() % 1000;
        const uint32_t transaction = transactions[random() % 3];
        if (kind < 600) {
            const int64_t id = 1 + static_cast<int64_t>(random() % 2500);
            const uint32_t length = 6 + static_cast<uint32_t>(random() % (random() % 8 == 0 ? 900 : 60));
            const std::vector<uint8_t> image = SaltedImage(id, length, static_cast<uint8_t>(random()));
            auto it = model.find(id);
            const uint64_t r = Write(*call, transaction, image, &total);
            if (it != model.end() && it->second.transaction != transaction) {
                ASSERT_EQ(r, EngineResult(ENGINE_UNCLASSIFIED));
                continue;
            }
            ASSERT_EQ(r, 0u);
            if (it != model.end()) expectedTotal -= Value(it->second.image.size());
            expectedTotal += Value(length);
            model[id] = {transaction, image};
        } else if (kind < 990) {
            const bool present = !model.empty() && random() % 10 != 0;
            int64_t id = 1 + static_cast<int64_t>(random() % 2600);
            if (present) {
                auto it = model.lower_bound(id);
                if (it == model.end()) it = model.begin();
                id = it->first;
            }
            const uint64_t r =
                call->manager.DeleteObjectRecord(&call->header, static_cast<uint64_t>(id), &total);
            if (!model.count(id)) {
                ASSERT_EQ(r, EngineResult(ENGINE_NO_OBJECT));
                continue;
            }
            ASSERT_EQ(r, 0u);
            expectedTotal -= Value(model[id].image.size());
            model.erase(id);
        } else {
            // A purge, with or without an object-ID set.
            std::set<int64_t> owned;
            for (auto& [id, p] : model)
                if (p.transaction == transaction) owned.insert(id);
            if (random() % 2) {
                ASSERT_EQ(call->manager.PurgeTransaction(&call->header, transaction), 0u);
            } else if (call->manager.roots[0] != 0) {
                UInt64AVLTree* ids = nullptr;
                uint64_t first = 0;
                ASSERT_EQ(call->manager.PurgeTransactionRecords(transaction, call->manager.roots[0], &ids,
                                                                nullptr, &first),
                          0u);
                ASSERT_EQ(call->manager.CommitPages(&call->header), 0u);
                std::memset(reinterpret_cast<uint8_t*>(&call->header) + 32, 0, 48);
                std::set<int64_t> got;
                for (UInt64AVLTree* n = UInt64AVLTree::First(ids); n; n = UInt64AVLTree::Next(ids, n))
                    got.insert(static_cast<int64_t>(n->key));
                UInt64AVLTree::DeleteTree(ids);
                ASSERT_EQ(got, owned);
            }
            for (int64_t id : owned) model.erase(id);
        }
        ASSERT_EQ(total, expectedTotal);
        if (op % 97 == 0) {
            CheckFile(f, model);
            if (testing::Test::HasFatalFailure()) return;
        }
        if (op % 500 == 0) {
            // Reopen from disk.
            call.reset();
            f.CloseMemoryFile();
            call = std::make_unique<MemoryCall>(f);
            ASSERT_EQ(call->result, 0u);
        }
    }
    call.reset();
    f.CloseMemoryFile();
    CheckFile(f, model);
}

TEST(RecordTreeModel, ADeepTreeShrinksThroughInternalMergesAndBalancing) {
    TableFixture f("deep");
    std::mt19937_64 random(77);
    RecordModel model;
    uint64_t total = 0;
    MemoryCall c(f);
    std::vector<int64_t> ids(9000);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i + 1);
    std::shuffle(ids.begin(), ids.end(), random);
    for (int64_t id : ids) {
        const uint32_t transaction = random() % 2 ? 3 : 4;
        const std::vector<uint8_t> image = SaltedImage(id, 6, static_cast<uint8_t>(id));
        ASSERT_EQ(Write(c, transaction, image, &total), 0u);
        model[id] = {transaction, image};
    }
    uint32_t depth = 0;
    CheckFile(f, model, &depth);
    ASSERT_EQ(depth, 2u); // internal pages below the root
    // Deleting in the reverse order of the adds frees records near the end of the file, so that
    // the free chain (walked from its head by every release) stays short; the keys still go in
    // random order.
    std::reverse(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size() * 9 / 10; ++i) {
        ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, static_cast<uint64_t>(ids[i]), &total), 0u);
        model.erase(ids[i]);
        if (i % 700 == 0) {
            CheckFile(f, model);
            if (HasFatalFailure()) return;
        }
    }
    CheckFile(f, model, &depth);
    EXPECT_LT(depth, 2u);
    // Grow it again and purge one transaction, then the other.
    for (int64_t id = 20000; id < 29000; ++id) {
        const uint32_t transaction = id % 3 ? 3 : 4;
        ASSERT_EQ(Write(c, transaction, SaltedImage(id, 6, 1), &total), 0u);
        model[id] = {transaction, SaltedImage(id, 6, 1)};
    }
    CheckFile(f, model, &depth);
    ASSERT_EQ(depth, 2u);
    for (uint32_t transaction : {3u, 4u}) {
        ASSERT_EQ(c.manager.PurgeTransaction(&c.header, transaction), 0u);
        std::erase_if(model, [&](const auto& e) { return e.second.transaction == transaction; });
        CheckFile(f, model);
    }
    EXPECT_EQ(c.manager.roots[0], 0u);
}

// --- splits ----------------------------------------------------------------------------------

struct Counts {
    uint32_t left, right;
    int64_t separator;
};

Counts RootChildren(TableFixture& f) {
    const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    const uint64_t rootOffset = le::Get<uint64_t>(bytes.data() + MemoryRootsOffset(f.table->indexCount));
    const RecordPage root{const_cast<uint8_t*>(bytes.data() + rootOffset)};
    EXPECT_EQ(root.Tag(), PAGE_TAG_INTERNAL);
    EXPECT_EQ(root.Count(), 1u);
    const RecordPage left{const_cast<uint8_t*>(bytes.data() + root.Child(0))};
    const RecordPage right{const_cast<uint8_t*>(bytes.data() + root.Child(1))};
    return {left.Count(), right.Count(), root.Separator(0)};
}

TEST(RecordTreeSplit, TheEightyFifthEntrySplitsTheLeafAtSixtyThree) {
    struct Row {
        const char* name;
        int64_t last;
        Counts counts;
    };
    // IDs 2, 4, .. 168 fill one leaf; the 85th is the largest or the smallest.
    for (Row row : {Row{"largest", 1000, {63, 22, 128}}, Row{"smallest", 1, {64, 21, 128}}}) {
        SCOPED_TRACE(row.name);
        TableFixture f("split");
        MemoryCall c(f);
        uint64_t total = 0;
        RecordModel model;
        for (int64_t id = 2; id <= 168; id += 2) {
            ASSERT_EQ(Write(c, 7, SaltedImage(id, 20, 1), &total), 0u);
            model[id] = {7, SaltedImage(id, 20, 1)};
        }
        {
            const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
            EXPECT_EQ(
                RecordPage{const_cast<uint8_t*>(bytes.data() + le::Get<uint64_t>(bytes.data() + 88))}.Count(),
                84u);
        }
        ASSERT_EQ(Write(c, 7, SaltedImage(row.last, 20, 1), &total), 0u);
        model[row.last] = {7, SaltedImage(row.last, 20, 1)};
        const Counts counts = RootChildren(f);
        EXPECT_EQ(counts.left, row.counts.left);
        EXPECT_EQ(counts.right, row.counts.right);
        EXPECT_EQ(counts.separator, row.counts.separator);
        CheckFile(f, model);
    }
}

TEST(RecordTreeSplit, AFullInternalPageKeepsEightyFourKeysAndMovesKeyEightyFourUp) {
    TableFixture f("internal_split");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    uint32_t depth = 0;
    int64_t id = 1;
    // Ascending IDs leave leaves of 63 behind; 127 leaves fill the root.
    for (; depth < 2; ++id) {
        const std::vector<uint8_t> image = SaltedImage(id, 6, 0);
        ASSERT_EQ(Write(c, 7, image, &total), 0u);
        model[id] = {7, image};
        if (id % 63 == 1 && id > 63 * 120) {
            const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
            const RecordPage root{const_cast<uint8_t*>(bytes.data() + le::Get<uint64_t>(bytes.data() + 88))};
            depth = root.IsLeaf()                                                             ? 0
                    : RecordPage{const_cast<uint8_t*>(bytes.data() + root.Child(0))}.IsLeaf() ? 1
                                                                                              : 2;
        }
    }
    const Counts counts = RootChildren(f);
    EXPECT_EQ(counts.left, 84u);
    EXPECT_EQ(counts.right, 42u); // 41 moved keys and the new separator
    CheckFile(f, model);
}

// --- rewrites and deletes --------------------------------------------------------------------

TEST(RecordTreeRewrite, BlocksAreKeptOrMovedBySizeAndAnotherTransactionsRecordIs59) {
    TableFixture f("rewrite");
    MemoryCall c(f);
    uint64_t total = 0;
    uint32_t allocated = 0;
    // A 9-byte object asks for 16 bytes and gets 32.
    ASSERT_EQ(Write(c, 7, SaltedImage(5, 9, 1), &total, &allocated), 0u);
    EXPECT_EQ(allocated, 32u);
    EXPECT_EQ(total, 16u);
    auto recordOffset = [&] {
        const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
        const RecordPage leaf{const_cast<uint8_t*>(bytes.data() + le::Get<uint64_t>(bytes.data() + 88))};
        EXPECT_EQ(le::Get<uint32_t>(bytes.data() + leaf.RecordOffset(0)), allocated);
        return leaf.RecordOffset(0);
    };
    const uint64_t first = recordOffset();
    struct Row {
        uint32_t length;
        bool moves;
    };
    // A block is kept while it holds the asked size and is at most twice it: 9 keeps 32 (asks
    // 16); 100 asks 104 and moves; 97 asks 104 too; 300 asks 304 and moves; 200 asks 204 (304
    // is under twice that); 20 asks 24, and 304 is more than twice that.
    uint64_t at = first;
    for (Row row : {Row{9, false}, Row{100, true}, Row{100, false}, Row{97, false}, Row{300, true},
                    Row{200, false}, Row{20, true}}) {
        SCOPED_TRACE(row.length);
        ASSERT_EQ(Write(c, 7, SaltedImage(5, row.length, 2), &total, &allocated), 0u);
        const uint64_t now = recordOffset();
        EXPECT_EQ(now != at, row.moves);
        at = now;
        EXPECT_EQ(total, Value(row.length));
    }
    // Another transaction may not rewrite it; nothing changes in the file.
    const std::vector<uint8_t> before = FileBytes(f.MemoryPath());
    EXPECT_EQ(Write(c, 8, SaltedImage(5, 40, 3), &total), EngineResult(ENGINE_UNCLASSIFIED));
    EXPECT_EQ(FileBytes(f.MemoryPath()), before);
    EXPECT_EQ(total, Value(20));
    ASSERT_NE(f.md.errorText, nullptr);
    EXPECT_NE(std::u16string(f.md.errorText).find(u"Integer2 = 5"), std::u16string::npos);
    // Deleting the only object leaves root 0.
    ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, 5, &total), 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(c.manager.roots[0], 0u);
    const std::vector<uint8_t> after = FileBytes(f.MemoryPath());
    EXPECT_EQ(le::Get<uint64_t>(after.data() + 88), 0u);
    EXPECT_EQ(le::Get<uint64_t>(after.data() + 24), MemoryHeaderArea(0)); // everything trimmed
    EXPECT_EQ(c.manager.DeleteObjectRecord(&c.header, 5, &total), EngineResult(ENGINE_NO_OBJECT));
    EXPECT_EQ(std::u16string(f.md.errorText), u"Unable to find object 5 in table t.qsm.");
}

// A record appended at the end travels in the journal's write, its whole block (zeros after
// the object); a record in a reused block is written in place after the journal, without its
// padding.  Writes: journal words, [record +] journal, new end word (armed), [record,] leaf,
// header, new end word 0 (disarmed), journal words 0.
TEST(RecordTreeWrite, AnAppendedRecordGoesWithItsJournalAndAReusedBlockAfterIt) {
    TableFixture f("record_writes");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    AddRange(c, model, &total, 1, 3, Seven);
    struct Row {
        int64_t id;
        uint32_t length;
        uint64_t writes;
    };
    ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, 2, &total), 0u); // a 32-byte block inside
    model.erase(2);
    for (Row row : {Row{4, 9, 8}, Row{5, 10, 7}, Row{6, 60, 7}}) {
        SCOPED_TRACE(row.id);
        const uint64_t end = c.header.fileEnd;
        const std::vector<uint8_t> old = FileBytes(f.MemoryPath());
        const std::vector<uint8_t> image = SaltedImage(row.id, row.length, 9);
        uint32_t allocated = 0;
        platform_test::ResetCounters();
        ASSERT_EQ(Write(c, 7, image, &total, &allocated), 0u);
        EXPECT_EQ(platform_test::WriteCalls(), row.writes);
        model[row.id] = {7, image};
        const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
        const integrity::RecordTreeReport report = integrity::CheckRecordTree(bytes, 0);
        for (const integrity::RecordTreeEntry& e : report.entries) {
            if (e.key != row.id) continue;
            EXPECT_EQ(e.offset >= end, row.writes == 7);
            EXPECT_EQ(le::Get<uint32_t>(bytes.data() + e.offset), allocated);
            for (uint64_t i = e.offset + 4 + e.length; i < e.offset + allocated; ++i) {
                EXPECT_EQ(bytes[i], e.offset >= end ? 0 : old[i]) << "padding byte " << i - e.offset;
            }
        }
    }
    CheckFile(f, model);
}

TEST(RecordTreeDelete, ALeafMergesOnlyBelowThirtyThreeEntriesWithASiblingThatFits) {
    TableFixture f("delete_merge");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    AddRange(c, model, &total, 1, 98, Seven); // leaves of 63 and 35
    Counts counts = RootChildren(f);
    ASSERT_EQ(counts.left, 63u);
    ASSERT_EQ(counts.right, 35u);
    for (int64_t id = 1; id <= 30; ++id) {
        ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, static_cast<uint64_t>(id), &total), 0u);
        model.erase(id);
    }
    counts = RootChildren(f); // 33 left: no merge
    EXPECT_EQ(counts.left, 33u);
    EXPECT_EQ(counts.separator, 64); // replaced by the right leaf's first key only when it goes
    ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, 31, &total), 0u);
    model.erase(31);
    // 32 + 35 fit under 67.2: one leaf, which becomes the root.
    const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    const RecordPage root{const_cast<uint8_t*>(bytes.data() + le::Get<uint64_t>(bytes.data() + 88))};
    EXPECT_TRUE(root.IsLeaf());
    EXPECT_EQ(root.Count(), 67u);
    CheckFile(f, model);
}

TEST(RecordTreeDelete, DeletingAFirstKeyReplacesTheSeparatorAbove) {
    TableFixture f("delete_separator");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    AddRange(c, model, &total, 1, 120, Seven);
    ASSERT_EQ(RootChildren(f).separator, 64);
    ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, 64, &total), 0u);
    model.erase(64);
    EXPECT_EQ(RootChildren(f).separator, 65);
    CheckFile(f, model);
}

// --- purges ----------------------------------------------------------------------------------

TEST(RecordTreePurge, APurgeWithAnIdSetCollectsExactlyTheRemovedIds) {
    TableFixture f("purge");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    AddRange(c, model, &total, 1, 600, [](int64_t id) { return id % 5 == 0 ? 9u : 7u; });
    // A transaction that owns nothing: the whole tree is walked and the commit runs.
    platform_test::ResetCounters();
    ASSERT_EQ(c.manager.PurgeTransaction(&c.header, 12), 0u);
    EXPECT_GT(platform_test::WriteCalls(), 0u);
    CheckFile(f, model);

    UInt64AVLTree* ids = nullptr;
    ASSERT_EQ(c.manager.PurgeTransactionRecords(9, c.manager.roots[0], &ids, nullptr, nullptr), 0u);
    ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
    std::vector<uint64_t> got;
    for (UInt64AVLTree* n = UInt64AVLTree::First(ids); n; n = UInt64AVLTree::Next(ids, n))
        got.push_back(n->key);
    UInt64AVLTree::DeleteTree(ids);
    ASSERT_EQ(got.size(), 120u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 5 * (i + 1));
    for (uint64_t id : got) model.erase(static_cast<int64_t>(id));
    CheckFile(f, model);
    // Purging the rest empties the tree.
    ASSERT_EQ(c.manager.PurgeTransaction(&c.header, 7), 0u);
    EXPECT_EQ(c.manager.roots[0], 0u);
    CheckFile(f, {});
}

// A purge compares every pair of neighbouring children, also those it did not change and that
// it reads from the file: a small left leaf and a large right one are balanced, not joined
// (joined, they would not fit one leaf).
TEST(RecordTreePurge, UnchangedNeighboursAreWeighedByTheirOwnCounts) {
    TableFixture f("purge_neighbours");
    MemoryCall c(f);
    uint64_t total = 0;
    RecordModel model;
    AddRange(c, model, &total, 1, 98, Seven); // leaves of 63 and 35
    AddRange(c, model, &total, 99, 130, Seven); // the right leaf grows to 67
    for (int64_t id = 1; id <= 30; ++id) {
        ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, static_cast<uint64_t>(id), &total), 0u);
        model.erase(id);
    }
    Counts counts = RootChildren(f);
    ASSERT_EQ(counts.left, 33u);
    ASSERT_EQ(counts.right, 67u);
    // Transaction 12 owns nothing: neither leaf changes, and 33 + 67 do not fit one leaf.
    ASSERT_EQ(c.manager.PurgeTransaction(&c.header, 12), 0u);
    CheckFile(f, model);
    counts = RootChildren(f);
    EXPECT_EQ(counts.left, 50u);
    EXPECT_EQ(counts.right, 50u);
    EXPECT_EQ(counts.separator, 81);
}

// --- corrupt pages ---------------------------------------------------------------------------

TEST(RecordTreeCorruption, BadTagsCountsAndOffsetsGive58) {
    struct Row {
        const char* name;
        uint32_t at; // offset inside the root leaf
        uint64_t value;
        uint32_t width;
    };
    const Row rows[] = {
        {"tag", 4, 0x7878, 2},
        {"leaf count", 6, 85, 2},
        {"next link past the end", 16, 1u << 30, 8},
        {"record offset in the header", RecordPage::OFFSETS, 8, 8},
        {"short page", 0, 1024, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TableFixture f("corrupt");
        uint64_t total = 0;
        uint64_t root = 0;
        {
            MemoryCall c(f);
            for (int64_t id = 1; id <= 3; ++id) ASSERT_EQ(Write(c, 7, SaltedImage(id, 12, 4), &total), 0u);
            root = c.manager.roots[0];
        }
        f.CloseMemoryFile();
        std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
        std::memcpy(bytes.data() + root + row.at, &row.value, row.width);
        page_test::WriteFileBytes(f.MemoryPath(), bytes);
        MemoryCall c(f);
        ASSERT_EQ(c.result, 0u);
        EXPECT_EQ(Write(c, 7, SaltedImage(2, 12, 4), &total), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        EXPECT_EQ(c.manager.DeleteObjectRecord(&c.header, 2, &total),
                  EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        EXPECT_EQ(c.manager.PurgeTransaction(&c.header, 7), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        EXPECT_EQ(std::u16string(f.md.errorText), u"Memory file has become corrupt.");
    }
}

// The checker runs after commits in debug builds, over files that may be damaged: every image
// gets an answer, none a read outside it or a walk without end.
TEST(RecordTreeChecker, DamagedImagesGetAnAnswer) {
    struct Case {
        const char* name;
        uint64_t freeHead, root, selfLinkAt;
    };
    const uint64_t TOP = ~uint64_t{0} - 7;
    const Case cases[] = {
        {"FreeHeadNearTheTopOfTheRange", TOP, 0, 0},
        {"RootNearTheTopOfTheRange", 0, TOP - 8, 0},
        {"FreeBlockLinkedToItself", 512, 0, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(4096);
        le::Put<uint64_t>(image.data() + 16, c.freeHead);
        le::Put<uint64_t>(image.data() + 24, image.size());
        le::Put<uint64_t>(image.data() + MemoryRootsOffset(0), c.root);
        if (c.selfLinkAt) {
            le::Put<uint32_t>(image.data() + c.selfLinkAt, 32);
            le::Put<uint32_t>(image.data() + c.selfLinkAt + 4, FREE_BLOCK_MARKER);
            le::Put<uint64_t>(image.data() + c.selfLinkAt + 8, c.selfLinkAt);
        }
        EXPECT_NE(integrity::CheckRecordTree(image, 0).error, "");
    }
}

} // namespace
