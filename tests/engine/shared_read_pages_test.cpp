// The reads by ID of a shared transaction that rewrites its objects look at the record-tree pages
// that its earlier rewrites keep (the table's written set) where they are, while nobody else
// writes the memory file: whatever order of IDs the transaction goes through its objects in, a
// read copies no page out of the file.  Read from the file, each read copied the tree's pages
// it descended (a transaction in no order of ID meets each leaf cold), and a shuffled
// transaction took half again the time of one in ID order.  Another process's rewrite between
// two reads leaves the kept pages behind: the next read finds its pending version in the file.
//
// The leaves kept between calls also change where they are kept: an exclusive transaction's
// adds and rewrites change the set's leaf at their commit, a shared transaction's borrow the
// written set's leaf instead of copying it.  Whatever a call leaves behind, every later call of
// the transaction, its commit and a later transaction see the objects as they were written:
// rewrites that keep their record block and rewrites that move it, adds at the end of a leaf,
// and calls that fail between them (a duplicate key, a rewrite of an object the transaction
// deleted).
#include "core/atomic.h"
#include "engine/core_test_util.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

constexpr int64_t kObjects = 500;

// Table 1 {INT64 k unique, ASTR text} with kObjects committed objects, IDs 1 to kObjects.
void Populate(const std::u16string& path) {
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"items"), "");
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    for (int64_t k = 1; k <= kObjects; ++k) {
        Q::Object o{};
        ASSERT_EQ(q.NewObject(1, &o, 0), 0u);
        std::memcpy(o.data, &k, 8);
        ASSERT_EQ(q.PutVariableValues(1, "first text", 11, 0, 1, &o), 0u);
        ASSERT_EQ(q.AddObject(1, &o, 0), 0u);
    }
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);
}

// The database open in a shared transaction with table 1 open.
bool OpenShared(Q& q, const std::u16string& path) {
    return !q.OpenDatabase(path.c_str()) && !q.BeginTransaction(Q::SHARED, 5000) && !q.OpenTable(1);
}

// Reads the object by ID; its text must be `expected`, which a rewrite then replaces with `text`
// (same length).
::testing::AssertionResult ReadAndRewrite(Q& q, int64_t id, const char* expected, const char* text) {
    Q::Object o{};
    if (uint64_t r = q.ReadObject(1, id, &o)) return ::testing::AssertionFailure() << "read " << id << ": " << r;
    void* value = nullptr;
    if (q.GetVariableField(1, 0, &value, &o) || std::strcmp(static_cast<const char*>(value), expected) != 0)
        return ::testing::AssertionFailure() << "object " << id << " does not hold " << expected;
    if (uint64_t r = q.PutVariableValues(1, text, static_cast<unsigned>(std::strlen(text) + 1), 0, 1, &o))
        return ::testing::AssertionFailure() << "put " << id << ": " << r;
    if (uint64_t r = q.RewriteObject(1, &o)) return ::testing::AssertionFailure() << "rewrite " << id << ": " << r;
    return ::testing::AssertionSuccess();
}

// Memory-file pages copied out of the file while a shared transaction rewrote every object in
// the given order twice (the second pass reads the pending versions of the first).
uint64_t PageReadsOfRewrites(const std::vector<int64_t>& order, const char* what) {
    Folder folder(what);
    const std::u16string path = folder.Database();
    Populate(path);
    Q q;
    EXPECT_TRUE(OpenShared(q, path));
    const uint64_t before = StoredMemoryPageReads();
    for (int64_t id : order) EXPECT_TRUE(ReadAndRewrite(q, id, "first text", "other text"));
    for (int64_t id : order) EXPECT_TRUE(ReadAndRewrite(q, id, "other text", "third text"));
    const uint64_t reads = StoredMemoryPageReads() - before;
    EXPECT_EQ(q.CommitTransaction(true), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    return reads;
}

TEST(SharedReadPages, RewritesInAnyOrderReadTheirKeptRecordPagesInPlace) {
    std::vector<int64_t> ordered(kObjects);
    std::iota(ordered.begin(), ordered.end(), int64_t{1});
    std::vector<int64_t> shuffled = ordered;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(96));
    const struct {
        const std::vector<int64_t>* order;
        const char* name;
    } orders[] = {{&ordered, "srp_ordered"}, {&shuffled, "srp_shuffled"}};
    for (const auto& o : orders) {
        // The first read of the transaction finds no kept pages yet; after that, none is copied.
        EXPECT_LE(PageReadsOfRewrites(*o.order, o.name), 4u) << o.name;
    }
}

// Another process's rewrite in the same table, between two calls of this transaction: the pages
// kept before it are not the file's any more; the next read sees what the file holds.
TEST(SharedReadPages, AnotherProcessWriteLeavesTheKeptPagesBehind) {
    Folder folder("srp_other");
    const std::u16string path = folder.Database();
    Populate(path);
    Q q;
    ASSERT_TRUE(OpenShared(q, path));
    for (int64_t id = 1; id <= 200; id += 2) ASSERT_TRUE(ReadAndRewrite(q, id, "first text", "other text"));
    core_test::Child other([&](int ready) {
        Q w;
        if (!OpenShared(w, path)) return 3;
        // Records of its own among this transaction's, in the same leaves.
        for (int64_t id = 2; id <= 200; id += 2)
            if (!ReadAndRewrite(w, id, "first text", "their text")) return 4;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(other.WaitReady());
    // This transaction's pending versions, and the stored versions of the other's objects,
    // whose records now lie in the same leaves as this transaction's.
    for (int64_t id = 1; id <= 200; ++id) {
        Q::Object o{};
        void* value = nullptr;
        ASSERT_EQ(q.ReadObject(1, id, Q::NO_LOCK, &o), 0u) << id;
        ASSERT_EQ(q.GetVariableField(1, 0, &value, &o), 0u);
        EXPECT_STREQ(static_cast<const char*>(value), id % 2 ? "other text" : "first text") << id;
    }
    other.Kill();
    ASSERT_TRUE(ReadAndRewrite(q, 3, "other text", "third text"));
    ASSERT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);
}

} // namespace

// File-local names of their own: the test programs are compiled several files at a time.
namespace kept_leaf_changes {

using namespace ctl_test;
using Q = CQuarnix;


// Adds the object {k, text} and answers the result (the new ID in *id).
uint64_t Add(Q& q, int64_t k, const std::string& text, int64_t* id = nullptr) {
    Q::Object o{};
    if (uint64_t r = q.NewObject(1, &o, 0)) return r;
    std::memcpy(o.data, &k, 8);
    if (uint64_t r = q.PutVariableValues(1, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
        return r;
    const uint64_t r = q.AddObject(1, &o, 0);
    if (id) *id = o.objectId;
    return r;
}

// Reads the object by ID and gives it a new text.
uint64_t Rewrite(Q& q, int64_t id, const std::string& text) {
    Q::Object o{};
    if (uint64_t r = q.ReadObject(1, id, &o)) return r;
    if (uint64_t r = q.PutVariableValues(1, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
        return r;
    return q.RewriteObject(1, &o);
}

// Every object of `expected` reads back with its text, and no other object is there.
::testing::AssertionResult Holds(Q& q, const std::map<int64_t, std::string>& expected) {
    uint32_t found = 0;
    const int64_t last = expected.empty() ? 0 : expected.rbegin()->first;
    for (int64_t id = 1; id <= last + 100; ++id) {
        Q::Object o{};
        const uint64_t r = q.ReadObject(1, id, Q::NO_LOCK, &o);
        const auto it = expected.find(id);
        if (it == expected.end()) {
            if (r == 0) return ::testing::AssertionFailure() << "object " << id << " is there";
            continue;
        }
        if (r != 0) return ::testing::AssertionFailure() << "read " << id << ": " << r;
        void* value = nullptr;
        if (q.GetVariableField(1, 0, &value, &o) || static_cast<const char*>(value) != it->second)
            return ::testing::AssertionFailure() << "object " << id << " does not hold " << it->second;
        ++found;
    }
    if (found != expected.size()) return ::testing::AssertionFailure() << found << " objects found";
    return ::testing::AssertionSuccess();
}

// A text of `length` characters, different per object and round.
std::string Text(int64_t id, int round, size_t length) {
    std::string text = std::to_string(id) + "/" + std::to_string(round) + ":";
    text.resize(length, static_cast<char>('a' + round % 26));
    return text;
}

TEST(KeptLeafChanges, CallsOfOneTransactionSeeEachOthersLeafChanges) {
    for (const Q::Mode mode : {Q::EXCLUSIVE, Q::SHARED}) {
        SCOPED_TRACE(mode == Q::EXCLUSIVE ? "exclusive" : "shared");
        Folder folder(mode == Q::EXCLUSIVE ? "klc_exclusive" : "klc_shared");
        const std::u16string path = folder.Database();
        ASSERT_EQ(table_test::CreateKeyTextTable(path, u"items"), "");
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(mode, 5000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        std::map<int64_t, std::string> expected;
        // Adds that fill several leaves (84 entries each), with a failed add between them.
        for (int64_t k = 1; k <= 300; ++k) {
            int64_t id = 0;
            ASSERT_EQ(Add(q, k, Text(k, 0, 20), &id), 0u) << k << ": " << U8(LastError(q));
            expected[id] = Text(k, 0, 20);
            if (k % 37 == 0) {
                EXPECT_NE(Add(q, k, "duplicate"), 0u) << k;
            }
        }
        ASSERT_TRUE(Holds(q, expected));
        // Rewrites in ID order: the same length (the record keeps its block), longer and much
        // shorter (it moves), with deletes and failed rewrites of deleted objects among them.
        for (int round = 1; round <= 3; ++round) {
            for (auto it = expected.begin(); it != expected.end();) {
                const int64_t id = it->first;
                if (round == 2 && id % 11 == 0) {
                    Q::Object d{};
                    ASSERT_EQ(q.DeleteObject(1, id, &d), 0u) << id;
                    EXPECT_NE(Rewrite(q, id, "gone"), 0u) << id;
                    it = expected.erase(it);
                    continue;
                }
                const size_t length = round == 1 ? 20 : round == 2 ? 90 : 12;
                ASSERT_EQ(Rewrite(q, id, Text(id, round, length)), 0u) << id << ": " << U8(LastError(q));
                it->second = Text(id, round, length);
                ++it;
            }
            ASSERT_TRUE(Holds(q, expected)) << "round " << round;
        }
        // Adds after the rewrites: into the last leaf, which the rewrites changed.
        for (int64_t k = 301; k <= 340; ++k) {
            int64_t id = 0;
            ASSERT_EQ(Add(q, k, Text(k, 4, 30), &id), 0u) << k;
            expected[id] = Text(k, 4, 30);
        }
        ASSERT_TRUE(Holds(q, expected));
        ASSERT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);

        // Stored: a new transaction reads what the commit wrote, and an aborted rewrite of
        // every object leaves it so.
        Q r;
        ASSERT_EQ(r.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(mode, 5000), 0u);
        ASSERT_EQ(r.OpenTable(1), 0u);
        ASSERT_TRUE(Holds(r, expected));
        for (const auto& [id, text] : expected) ASSERT_EQ(Rewrite(r, id, Text(id, 5, 40)), 0u) << id;
        ASSERT_EQ(r.AbortTransaction(true), 0u);
        ASSERT_TRUE(Holds(r, expected));
        ASSERT_EQ(r.EndTransaction(), 0u);
        ASSERT_EQ(r.CloseDatabase(), 0u);
    }
}

// A shared transaction's adds keep the record-tree and index pages that they read as well as
// those they write.  Another process's adds between two of its calls change those pages (leaves
// split, the roots grow): the next add works from the file, and every object of the transaction
// reads back, before and after its commit.
TEST(KeptLeafChanges, AnotherProcessAddsBetweenTwoSharedAddsLeaveTheKeptPagesBehind) {
    Folder folder("klc_other");
    const std::u16string path = folder.Database();
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"items"), "");
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    std::map<int64_t, std::string> mine;
    auto addMine = [&](int64_t k) {
        int64_t id = 0;
        const uint64_t r = Add(q, k, Text(k, 0, 20), &id);
        if (r == 0) mine[id] = Text(k, 0, 20);
        return r;
    };
    for (int64_t k = 1; k <= 200; ++k) ASSERT_EQ(addMine(k), 0u) << k << ": " << U8(LastError(q));
    core_test::Child other([&](int ready) {
        Q w;
        if (w.OpenDatabase(path.c_str()) || w.BeginTransaction(Q::SHARED, 5000) || w.OpenTable(1)) return 3;
        for (int64_t k = 1001; k <= 1300; ++k)
            if (Add(w, k, Text(k, 1, 20))) return 4;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(other.WaitReady());
    for (int64_t k = 201; k <= 300; ++k) ASSERT_EQ(addMine(k), 0u) << k << ": " << U8(LastError(q));
    ASSERT_TRUE(Holds(q, mine));
    other.Kill();
    ASSERT_EQ(addMine(301), 0u) << U8(LastError(q));
    ASSERT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
    ASSERT_TRUE(Holds(q, mine));
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);
}

} // namespace kept_leaf_changes
