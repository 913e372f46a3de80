// The reads by ID of a shared transaction that rewrites its objects look at the record-tree pages
// that its earlier rewrites keep (the table's written set) where they are, while nobody else
// writes the memory file: whatever order of IDs the transaction goes through its objects in, a
// read copies no page out of the file.  Read from the file, each read copied the tree's pages
// it descended (a transaction in no order of ID meets each leaf cold), and a shuffled
// transaction took half again the time of one in ID order.  Another process's rewrite between
// two reads leaves the kept pages behind: the next read finds its pending version in the file.
#include "core/atomic.h"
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
