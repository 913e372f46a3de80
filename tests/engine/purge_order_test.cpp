// The purge of a transaction's memory-file records at its commit, its abort and the recovery of
// its killed writer walks the free chain once, whatever the order its records lie in: a
// transaction that rewrote every object in a shuffled order of IDs (so that its records lie in
// the memory file in no order of ID) costs no more chain steps than one that rewrote them in ID
// order.  Given back one by one, each record walked the chain from its head, which the records
// freed out of order had broken into hundreds of blocks.  The same purge reads the records' size
// words in file order, all of them together: read leaf by leaf, a shuffled transaction's records
// cost a read each where an ordered one's came in one read per leaf.
#include "core/freespace.h"
#include "core/memfile.h"
#include "engine/core_test_util.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

constexpr int64_t kObjects = 500;

enum class End { Commit, Abort, Recovery };

// A database whose table 1 {INT64 k unique, ASTR text} holds kObjects committed objects, IDs
// 1 to kObjects.
struct Objects {
    explicit Objects(const char* what) : folder(what), path(folder.Database()) {
        EXPECT_EQ(table_test::CreateKeyTextTable(path, u"items"), "");
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(1), 0u);
        for (int64_t k = 1; k <= kObjects; ++k) EXPECT_EQ(Put(q, k, 0, "first text"), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
    }
    // Adds (id 0) or rewrites the object with key k.
    static uint64_t Put(Q& q, int64_t k, int64_t id, const std::string& text) {
        Q::Object o{};
        if (uint64_t r = id ? q.ReadObject(1, id, &o) : q.NewObject(1, &o, 0)) return r;
        std::memcpy(o.data, &k, 8);
        if (uint64_t r = q.PutVariableValues(1, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
            return r;
        return id ? q.RewriteObject(1, &o) : q.AddObject(1, &o, 0);
    }
    // Rewrites every object (same text length) in the given order of IDs.
    static uint64_t RewriteAll(Q& q, const std::vector<int64_t>& order) {
        for (int64_t id : order)
            if (uint64_t r = Put(q, id, id, "other text")) return r;
        return 0;
    }
    Folder folder;
    std::u16string path;
};

// The work of one end: chain steps and reads of record size words.
struct Work {
    uint64_t steps = 0;
    uint64_t sizeReads = 0;
};

Work Since(const Work& before) {
    return {FreeChainSteps() - before.steps, RecordSizeReads() - before.sizeReads};
}

Work Now() {
    return {FreeChainSteps(), RecordSizeReads()};
}

// The work of one end of a transaction that rewrote every object in the given order, done in
// this process (the recovery: by the begin of a member that held the database open while the
// writer was killed).
Work WorkOfEnd(End end, const std::vector<int64_t>& order, const char* what) {
    Objects objects(what);
    Q q;
    EXPECT_EQ(q.OpenDatabase(objects.path.c_str()), 0u);
    if (end == End::Recovery) {
        core_test::Child writer([&](int ready) {
            Q w;
            if (w.OpenDatabase(objects.path.c_str()) || w.BeginTransaction(Q::SHARED, 5000) || w.OpenTable(1))
                return 3;
            if (Objects::RewriteAll(w, order)) return 4;
            core_test::Child::Signal(ready);
            core_test::Child::Park();
            return 0;
        });
        EXPECT_TRUE(writer.WaitReady());
        writer.Kill();
        const Work before = Now();
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(q));
        const Work work = Since(before);
        EXPECT_EQ(q.EndTransaction(), 0u);
        return work;
    }
    EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    EXPECT_EQ(q.OpenTable(1), 0u);
    EXPECT_EQ(Objects::RewriteAll(q, order), 0u);
    const Work before = Now();
    EXPECT_EQ(end == End::Commit ? q.CommitTransaction(true) : q.AbortTransaction(true), 0u) << U8(LastError(q));
    const Work work = Since(before);
    // Every object reads back with the text its end leaves.
    for (int64_t id = 1; id <= kObjects; ++id) {
        Q::Object o{};
        void* text = nullptr;
        EXPECT_EQ(q.ReadObject(1, id, &o), 0u);
        EXPECT_EQ(q.GetVariableField(1, 0, &text, &o), 0u);
        EXPECT_STREQ(static_cast<const char*>(text), end == End::Commit ? "other text" : "first text");
    }
    EXPECT_EQ(q.EndTransaction(), 0u);
    return work;
}

TEST(PurgeOrder, ShuffledRecordsCostNoMoreChainStepsOrReadsThanOrderedOnes) {
    std::vector<int64_t> ordered(kObjects);
    std::iota(ordered.begin(), ordered.end(), int64_t{1});
    std::vector<int64_t> shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(96));
    const struct {
        End end;
        const char* name;
    } ends[] = {{End::Commit, "commit"}, {End::Abort, "abort"}, {End::Recovery, "recovery"}};
    for (const auto& e : ends) {
        const Work inOrder = WorkOfEnd(e.end, ordered, (std::string("po_a_") + e.name).c_str());
        const Work mixed = WorkOfEnd(e.end, shuffled, (std::string("po_b_") + e.name).c_str());
        // One walk for all the records: steps in the order of the records freed, not their square.
        EXPECT_LE(mixed.steps, 2 * inOrder.steps + kObjects / 10) << e.name << ": ID order " << inOrder.steps;
        // The size words of records that lie close together come in one read, whatever their
        // order of ID (the tree's pages between them part the runs a little differently).
        EXPECT_GT(inOrder.sizeReads, 0u) << e.name;
        EXPECT_LE(mixed.sizeReads, 2 * inOrder.sizeReads) << e.name;
    }
}

// The object locks of a transaction that read many objects in a shuffled order all go at its
// end, committed or aborted (the set's nodes, scattered through the heap against their key
// order, are given back once every lock is gone): another member then locks each object.
TEST(PurgeOrder, LocksOfAShuffledTransactionAllGoAtItsEnd) {
    constexpr int64_t objects = 5000; // more than the nodes that are given back as they come
    Folder folder("po_locks");
    const std::u16string path = folder.Database();
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"items"), "");
    Q q, other;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(other.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    for (int64_t k = 1; k <= objects; ++k) ASSERT_EQ(Objects::Put(q, k, 0, "text"), 0u);
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
    std::vector<int64_t> order(objects);
    std::iota(order.begin(), order.end(), int64_t{1});
    std::shuffle(order.begin(), order.end(), std::mt19937(96));
    for (bool commit : {false, true}) {
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        for (int64_t id : order) {
            Q::Object o{};
            ASSERT_EQ(q.ReadObject(1, id, &o), 0u) << id;
        }
        ASSERT_EQ(commit ? q.CommitTransaction(true) : q.AbortTransaction(true), 0u) << U8(LastError(q));
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(other.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(other.OpenTable(1), 0u);
        for (int64_t id = 1; id <= objects; ++id) {
            Q::Object o{};
            ASSERT_EQ(other.ReadObject(1, id, &o), 0u) << (commit ? "commit" : "abort") << ": " << id;
        }
        ASSERT_EQ(other.EndTransaction(), 0u);
    }
}

// Reads by ID in a transaction that rewrites objects in a shuffled order see each rewritten
// object's new text and every other object's committed one, also after a commit that keeps the
// locks (its rewritten objects go back to the locked set) and a second round of rewrites, and
// after a restore takes a rewrite back.
TEST(PurgeOrder, ReadsByIdSeeTheRewritesOfAShuffledTransaction) {
    Objects objects("po_reads");
    Q q;
    ASSERT_EQ(q.OpenDatabase(objects.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    std::vector<int64_t> order(kObjects);
    std::iota(order.begin(), order.end(), int64_t{1});
    std::shuffle(order.begin(), order.end(), std::mt19937(95));
    std::vector<std::string> texts(kObjects + 1, "first text");
    const auto expectTexts = [&](const char* when) {
        for (int64_t id = 1; id <= kObjects; ++id) {
            Q::Object o{};
            void* text = nullptr;
            ASSERT_EQ(q.ReadObject(1, id, &o), 0u) << when << ": " << id;
            ASSERT_EQ(q.GetVariableField(1, 0, &text, &o), 0u);
            ASSERT_EQ(static_cast<const char*>(text), texts[id]) << when << ": " << id;
        }
    };
    for (size_t i = 0; i < order.size() / 2; ++i) {
        ASSERT_EQ(Objects::Put(q, order[i], order[i], "other text"), 0u);
        texts[order[i]] = "other text";
        if (i % 50 == 0) expectTexts("first round");
    }
    expectTexts("first round");
    ASSERT_EQ(q.CommitTransaction(false), 0u) << U8(LastError(q));
    expectTexts("after the commit");
    for (size_t i = order.size() / 2; i < order.size(); ++i) {
        ASSERT_EQ(Objects::Put(q, order[i], order[i], "third text"), 0u);
        texts[order[i]] = "third text";
    }
    ASSERT_EQ(Objects::Put(q, order[0], order[0], "fourth tx"), 0u); // committed before: rewritten again
    texts[order[0]] = "fourth tx";
    expectTexts("second round");
    const int64_t restored = order[order.size() - 1];
    ASSERT_EQ(q.RestoreObject(1, restored, false), 0u) << U8(LastError(q));
    texts[restored] = "first text";
    expectTexts("after the restore");
    ASSERT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    expectTexts("committed");
    ASSERT_EQ(q.EndTransaction(), 0u);
}

} // namespace
