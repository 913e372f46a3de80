// Object locks: the lock words through the table file's handle, the lock position in the
// global order (object-ID order, inverted order, a lock-order index, tables of other lock
// orders), and the wait rules against holders in other processes: NO_WAIT attempts, wait
// periods with and without SHORT_WAIT, a holder that lets go, and crossed lock orders.
#include "core/keypool.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "table/objectlocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

// A database with tables "low" (ID 1, lock order 5, objects by ID) and "high" (ID 2, lock
// order 9, a B+Tree on its u32 field as lock-order index), and a shared transaction of q with
// both tables open.
struct LockDatabase {
    explicit LockDatabase(const char* what, uint32_t flags = 0) : folder(what), path(folder.Database()) {
        CQuarnix maker;
        EXPECT_EQ(maker.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(maker.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
        SchemaSpec low(u"low", {{Q::UINT32, 0, u"v"}}, {}, flags);
        low.schema.tableId = 1;
        low.schema.tableLockOrder = 5;
        EXPECT_EQ(maker.CreateTable(&low.schema, nullptr), 0u) << U8(LastError(maker));
        SchemaSpec high(u"high", {{Q::UINT32, 0, u"v"}}, {{Q::B_TREE, {{0, 0}}}}, flags);
        high.schema.tableId = 2;
        high.schema.tableLockOrder = 9;
        high.schema.indexLockOrder = 1;
        EXPECT_EQ(maker.CreateTable(&high.schema, nullptr), 0u) << U8(LastError(maker));
        EXPECT_EQ(maker.CloseDatabase(), 0u);
        Begin(q);
    }
    ~LockDatabase() {
        q.CloseDatabase();
        for (const char* name : {"low", "high"}) {
            const std::u16string mutex = GlobalMutexName(folder.Path(std::string(name) + ".qst").c_str());
            platform_test::RemoveNamedMutex(mutex.c_str());
        }
    }
    void Begin(CQuarnix& object) const {
        ASSERT_EQ(object.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(object.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(object.OpenTable(1), 0u);
        ASSERT_EQ(object.OpenTable(2), 0u) << U8(LastError(object));
    }
    MetaData* md() const { return CQuarnixAccess::Record(q); }
    Table* table(uint32_t id) const { return Table::Find(md()->openTables, id); }

    Folder folder;
    std::u16string path;
    CQuarnix q;
};

// What a locking read does with the lock: the word locked through the table's handle, or the
// wait rules asked after each conflict; on success the ID joins the locked set, becomes the
// current object and advances the lock position.
// retries: the wait periods that ended before the lock was taken or given up.
uint64_t LockObject(MetaData* md, Table* table, uint64_t id, uint32_t mode, LockOperation operation,
                    uint32_t* attempts = nullptr, LockConflict conflict = LockConflict::Plain,
                    uint32_t* retries = nullptr, const std::function<void()>& refused = nullptr) {
    ObjectLockWait wait(operation, mode);
    for (uint32_t attempt = 1;; ++attempt) {
        if (attempts) *attempts = attempt;
        const DWORD error = LockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id));
        if (error == 0) break;
        if (error != ERROR_LOCK_VIOLATION) return FormatWindowsError(md, error);
        if (refused) refused();
        const uint64_t r = wait.Decide(md, table, conflict, id, 0);
        if (retries) *retries = wait.retries;
        if (r) return r;
        Sleep(0);
    }
    new UInt64AVLTree(&table->lockedObjects, id);
    table->currentObjectId = id;
    return AdvanceLockPosition(md, md->openTables, table);
}

// A child process with its own transaction that locks the objects of table 1 and parks; with
// release, it lets them go once the file "release" appears in the database's folder.
struct Holder {
    Holder(const LockDatabase& db, std::vector<uint64_t> ids, bool release = false)
        : child([&db, ids, release](int ready) {
              CQuarnix other;
              db.Begin(other);
              Table* table = Table::Find(CQuarnixAccess::Record(other)->openTables, 1);
              for (uint64_t id : ids)
                  if (LockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id)) != 0) return 5;
              core_test::Child::Signal(ready);
              if (release) {
                  while (!std::filesystem::exists(db.folder.File("release"))) Sleep(1);
                  for (uint64_t id : ids) UnlockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, id));
              }
              core_test::Child::Park();
              return 0;
          }) {
        ready = child.WaitReady();
    }
    core_test::Child child;
    bool ready = false;
};

// A database whose objects of table 1 are held by another process.
struct Contended {
    Contended(const char* what, std::vector<uint64_t> held, bool release = false)
        : db(what), holder(db, std::move(held), release), md(db.md()), low(db.table(1)) {}
    LockDatabase db;
    Holder holder;
    MetaData* md;
    Table* low;
};

uint32_t Millis(std::chrono::steady_clock::time_point since) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Builds a current object of a table without variable fields holding the u32 value.
void SetCurrent(Table* table, uint64_t id, uint32_t value) {
    if (!table->objectStorage) {
        table->objectCapacity = table->variableOffset + 6;
        table->objectStorage = static_cast<uint8_t*>(std::calloc(1, table->objectCapacity));
        table->object = table->objectStorage + 6;
        table->objectLength = table->variableOffset;
    }
    const uint32_t id32 = static_cast<uint32_t>(id);
    std::memcpy(table->object + 2, &id32, 4);
    std::memcpy(table->object + 6, &value, 4);
    table->currentObjectId = id;
}

TEST(ObjectLocks, WordsSetsAndRelease) {
    LockDatabase db("locks_words");
    Table* t = db.table(1);
    CQuarnix other;
    db.Begin(other);
    Table* o = Table::Find(CQuarnixAccess::Record(other)->openTables, 1);
    const auto at = [&](uint64_t id) { return ObjectLockOffset(t->objectIdBase, id); };
    EXPECT_EQ(at(3), t->objectIdBase + 44u);

    // A word locked twice through one handle fails like one held elsewhere.
    ASSERT_EQ(LockFileWord(t->tableFile, at(3)), 0u);
    EXPECT_EQ(LockFileWord(t->tableFile, at(3)), DWORD(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(LockFileWord(o->tableFile, at(3)), DWORD(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(UnlockFileWord(t->tableFile, at(3)), 0u);
    EXPECT_NE(UnlockFileWord(t->tableFile, at(3)), 0u);

    // Ascending order, stopping at the first failure with the locks before it kept.
    ASSERT_EQ(LockFileWord(o->tableFile, at(6)), 0u);
    UInt64AVLTree* set = nullptr;
    for (uint64_t id : {8, 2, 6, 4}) new UInt64AVLTree(&set, id);
    EXPECT_EQ(AcquireObjectLocks(t->tableFile, t->objectIdBase, set), DWORD(ERROR_LOCK_VIOLATION));
    for (uint64_t id : {2, 4}) EXPECT_EQ(LockFileWord(o->tableFile, at(id)), DWORD(ERROR_LOCK_VIOLATION)) << id;
    EXPECT_EQ(LockFileWord(o->tableFile, at(8)), 0u); // not reached
    ASSERT_EQ(UnlockFileWord(o->tableFile, at(8)), 0u);

    // A result set's words lie at base + 8 + 12 ID.
    UInt64AVLTree* result = nullptr;
    for (uint64_t id : {2, 4}) new UInt64AVLTree(&result, id);
    UnlockResultSet(t->tableFile, uint64_t{t->objectIdBase} + 8, result);
    for (uint64_t id : {2, 4}) {
        EXPECT_EQ(LockFileWord(o->tableFile, at(id)), 0u) << id;
        UnlockFileWord(o->tableFile, at(id));
    }
    UInt64AVLTree::DeleteTree(set);

    // The locked sets of every open table are released and the current objects cleared.
    for (uint32_t id : {1u, 2u}) {
        Table* table = db.table(id);
        new UInt64AVLTree(&table->lockedObjects, 11);
        ASSERT_EQ(LockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, 11)), 0u);
        table->currentObjectId = 11;
    }
    ReleaseAllObjectLocks(db.md()->openTables);
    for (uint32_t id : {1u, 2u}) {
        Table* table = db.table(id);
        EXPECT_EQ(table->lockedObjects, nullptr);
        EXPECT_EQ(table->currentObjectId, 0u);
        EXPECT_EQ(LockFileWord(table->tableFile, ObjectLockOffset(table->objectIdBase, 11)), 0u);
    }
}

TEST(ObjectLocks, PositionInObjectIdOrder) {
    for (const bool inverted : {false, true}) {
        LockDatabase db(inverted ? "locks_inv" : "locks_ids", inverted ? Q::INVERT_INDEX_ORDER : 0);
        MetaData* md = db.md();
        Table* low = db.table(1);
        ASSERT_EQ(LockObject(md, low, 5, 0, LockOperation::Read), 0u);
        ASSERT_EQ(LockObject(md, low, 3, 0, LockOperation::Read), 0u);
        EXPECT_EQ(md->lockTableOrder, 5u);
        EXPECT_EQ(md->lockPositionId, inverted ? 3u : 5u);
        int32_t past = -1;
        ASSERT_EQ(IsPastLockPosition(md, low, 4, 0, &past), 0u);
        EXPECT_EQ(past, inverted ? 0 : 0);
        ASSERT_EQ(IsPastLockPosition(md, low, 9, 0, &past), 0u);
        EXPECT_EQ(past, inverted ? 0 : 1);
        ASSERT_EQ(IsPastLockPosition(md, low, 1, 0, &past), 0u);
        EXPECT_EQ(past, inverted ? 1 : 0);
        // Every object of a table of a higher lock order lies past; of a lower one, before.
        ASSERT_EQ(IsPastLockPosition(md, db.table(2), 1, 0, &past), 0u);
        EXPECT_EQ(past, 1);
        md->lockTableOrder = 7;
        ASSERT_EQ(IsPastLockPosition(md, low, 1000, 0, &past), 0u);
        EXPECT_EQ(past, 0);
        md->lockTableOrder = 5;
        ASSERT_EQ(db.q.AbortTransaction(true), 0u);
        EXPECT_EQ(md->lockTableOrder, 0u);
        EXPECT_EQ(md->lockPositionId, 0u);
        EXPECT_EQ(low->lockedObjects, nullptr);
    }
}

TEST(ObjectLocks, PositionByLockOrderIndexAcrossTables) {
    LockDatabase db("locks_index");
    MetaData* md = db.md();
    Table* low = db.table(1);
    Table* high = db.table(2);
    ASSERT_EQ(LockObject(md, low, 7, 0, LockOperation::Read), 0u);
    // Moving to the table of the higher lock order replaces the position by the object's key.
    SetCurrent(high, 1, 300);
    ASSERT_EQ(AdvanceLockPosition(md, md->openTables, high), 0u);
    EXPECT_EQ(md->lockTableOrder, 9u);
    EXPECT_EQ(md->lockPositionId, 0u);
    ASSERT_NE(md->lockPositionKey, nullptr);
    const uint32_t* first = md->lockPositionKey;
    // A smaller key keeps the position; a greater one takes it.
    SetCurrent(high, 2, 100);
    ASSERT_EQ(AdvanceLockPosition(md, md->openTables, high), 0u);
    EXPECT_EQ(md->lockPositionKey, first);
    SetCurrent(high, 3, 500);
    ASSERT_EQ(AdvanceLockPosition(md, md->openTables, high), 0u);
    EXPECT_NE(md->lockPositionKey, nullptr);
    const uint32_t* second = md->lockPositionKey;
    // An object of the lower lock order leaves the position alone.
    ASSERT_EQ(LockObject(md, low, 9, 0, LockOperation::Read), 0u);
    EXPECT_EQ(md->lockTableOrder, 9u);
    EXPECT_EQ(md->lockPositionKey, second);

    // The order test reads the stored record: records of value 400 and 600 written past the
    // end of the table file stand for stored objects.
    uint64_t end = 0;
    ASSERT_EQ(FileSize(high->tableFile, &end), 0u);
    for (uint32_t value : {400u, 600u}) {
        std::vector<uint8_t> record(high->variableOffset, 0);
        const uint32_t id = value / 100;
        std::memcpy(record.data() + 2, &id, 4);
        std::memcpy(record.data() + 6, &value, 4);
        ASSERT_EQ(WriteFileAt(high->tableFile, end + (value == 400 ? 0 : 64), record.data(),
                              static_cast<uint32_t>(record.size())),
                  0u);
    }
    int32_t past = -1;
    ASSERT_EQ(IsPastLockPosition(md, high, 4, end, &past), 0u);
    EXPECT_EQ(past, 0); // 400 before the position 500
    ASSERT_EQ(IsPastLockPosition(md, high, 6, end + 64, &past), 0u);
    EXPECT_EQ(past, 1);
    // A record past the file's end cannot be read.
    EXPECT_NE(IsPastLockPosition(md, high, 6, end + 4096, &past), 0u);
    EXPECT_EQ(past, 0);

    // Closing the table frees the key; the lock order stays for the comparisons.
    ASSERT_EQ(db.q.CloseTable(2), 0u);
    EXPECT_EQ(md->lockPositionKey, nullptr);
    EXPECT_EQ(md->lockTableOrder, 9u);
    ASSERT_EQ(IsPastLockPosition(md, low, 1000, 0, &past), 0u);
    EXPECT_EQ(past, 0);
    ASSERT_EQ(db.q.AbortTransaction(true), 0u);
    EXPECT_EQ(md->lockTableOrder, 0u);
}

TEST(ObjectLocks, NoWaitAttempts) {
    Contended c("locks_nowait", {4, 6});
    ASSERT_TRUE(c.holder.ready);
    MetaData* md = c.md;
    Table* low = c.low;
    struct Case {
        LockOperation operation;
        LockConflict conflict;
        uint32_t attempts;
    };
    const Case cases[] = {
        {LockOperation::Read, LockConflict::Plain, 6},     {LockOperation::Read, LockConflict::Unstored, 6},
        {LockOperation::Read, LockConflict::Stamped, 6},   {LockOperation::Delete, LockConflict::Plain, 11},
        {LockOperation::Delete, LockConflict::Stamped, 6}, {LockOperation::Delete, LockConflict::Unstored, 1},
    };
    for (const Case& k : cases) {
        uint32_t attempts = 0;
        EXPECT_EQ(LockObject(md, low, 4, Q::NO_WAIT, k.operation, &attempts, k.conflict),
                  EngineResult(ENGINE_OBJECT_LOCK));
        EXPECT_EQ(attempts, k.attempts);
    }
    EXPECT_EQ(U8(LastError(c.db.q)), "Unable to gain lock on object 4 in table low.qst.");
    // A delete of an unstored object fails at once also without NO_WAIT.
    uint32_t attempts = 0;
    EXPECT_EQ(LockObject(md, low, 6, 0, LockOperation::Delete, &attempts, LockConflict::Unstored),
              EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_EQ(attempts, 1u);
}

TEST(ObjectLocks, WaitPeriodsAndTheOrderTest) {
    Contended c("locks_wait", {4, 9});
    ASSERT_TRUE(c.holder.ready);
    MetaData* md = c.md;
    Table* low = c.low;
    ASSERT_EQ(LockObject(md, low, 5, 0, LockOperation::Read), 0u);
    // The periods run on the tick count, so a wait never ends before its periods are over; how
    // many periods were waited is read from the retry counter, not from the clock.
    // Before the position: given up at the end of the first period.
    uint32_t retries = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LockObject(md, low, 4, Q::SHORT_WAIT, LockOperation::Read, nullptr, LockConflict::Plain, &retries),
              EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_GE(Millis(start), 100u);
    EXPECT_EQ(retries, 0u);
    // Past it: ten more periods.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(LockObject(md, low, 9, Q::SHORT_WAIT, LockOperation::Read, nullptr, LockConflict::Plain, &retries),
              EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_GE(Millis(start), 1100u);
    EXPECT_EQ(retries, 10u);
    // Before the position, the default period is 1000 ms.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(LockObject(md, low, 4, 0, LockOperation::Read, nullptr, LockConflict::Plain, &retries),
              EngineResult(ENGINE_OBJECT_LOCK));
    EXPECT_GE(Millis(start), 1000u);
    EXPECT_EQ(retries, 0u);
}

TEST(ObjectLocks, AHolderThatLetsGoLetsTheWaiterIn) {
    Contended c("locks_release", {12}, true);
    ASSERT_TRUE(c.holder.ready);
    MetaData* md = c.md;
    // The first attempt meets the holder's lock, which the holder then lets go; the waiter keeps
    // trying and gets in.
    uint32_t attempts = 0;
    auto letGo = [&c] { std::ofstream(c.db.folder.File("release")) << ""; };
    ASSERT_EQ(LockObject(md, c.low, 12, 0, LockOperation::Read, &attempts, LockConflict::Plain, nullptr, letGo), 0u)
        << U8(LastError(c.db.q));
    EXPECT_GT(attempts, 1u);
    EXPECT_EQ(md->lockPositionId, 12u);
}

TEST(ObjectLocks, CrossedLockOrdersGiveOneRefusal) {
    LockDatabase db("locks_crossed");
    MetaData* md = db.md();
    Table* low = db.table(1);
    ASSERT_EQ(LockObject(md, low, 5, 0, LockOperation::Read), 0u);
    // The other transaction holds 9 and then asks for 5, which lies before its position.
    core_test::Child other([&db](int ready) {
        CQuarnix q;
        db.Begin(q);
        MetaData* mine = CQuarnixAccess::Record(q);
        Table* table = Table::Find(mine->openTables, 1);
        if (LockObject(mine, table, 9, 0, LockOperation::Read) != 0) return 5;
        core_test::Child::Signal(ready);
        const uint64_t r = LockObject(mine, table, 5, 0, LockOperation::Read);
        q.AbortTransaction(true);
        return r == EngineResult(ENGINE_OBJECT_LOCK) ? 27 : 6;
    });
    ASSERT_TRUE(other.WaitReady());
    // 9 lies after this transaction's position: it waits until the other one gives up.
    ASSERT_EQ(LockObject(md, low, 9, 0, LockOperation::Read), 0u) << U8(LastError(db.q));
    EXPECT_EQ(other.Join(), 27);
    EXPECT_EQ(md->lockPositionId, 9u);
}

} // namespace
