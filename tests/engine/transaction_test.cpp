// Transactions between processes and between engine objects: the exclusive range against live
// shared members, mode 98's hold on the database mutex, lock-free readers, the member slots
// with their numbers, reuse and shrink, and the recovery of members that were killed.
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

const Q::Mode MODE_98 = static_cast<Q::Mode>(Q::EXCLUSIVE | Q::NO_LOCK);

// Another process with the database open and a transaction of the mode begun, parked until it
// is killed.
struct Member {
    Member(const std::u16string& path, Q::Mode mode)
        : child([path, mode](int ready) {
              CQuarnix q;
              if (q.OpenDatabase(path.c_str()) != 0) return 3;
              if (q.BeginTransaction(mode, 5000) != 0) return 4;
              core_test::Child::Signal(ready);
              core_test::Child::Park();
              return 0;
          }) {}
    core_test::Child child;
};

// A new database in a folder of its own.
struct TxDatabase {
    explicit TxDatabase(const char* what) : folder(what), path(folder.Database()) {
        CQuarnix q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
    }
    Bytes Control() const { return ReadAll(folder.File("db.qsc")); }
    // Writes the transaction counter in place (no transaction may be running).
    void SetCounter(uint32_t counter) const {
        std::fstream file(folder.File("db.qsc"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(32);
        file.write(reinterpret_cast<const char*>(&counter), 4);
    }
    Folder folder;
    std::u16string path;
};

// A database, an object of this process with it open, and a member of the mode in another
// process (started after the opening: mode 98 holds the mutex that opening waits for).
struct Contended {
    Contended(const char* what, Q::Mode mode) : db(what) {
        EXPECT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
        member = std::make_unique<Member>(db.path, mode);
        ready = member->child.WaitReady();
    }
    core_test::Child& child() { return member->child; }
    TxDatabase db;
    CQuarnix q;
    std::unique_ptr<Member> member;
    bool ready = false;
};

// While the member lives a lock-free begin succeeds; once it is killed, a shared begin of this
// process gets in (left running).
void LockFreeThenTakeOver(Contended& c) {
    ASSERT_EQ(c.q.BeginTransaction(Q::LOCK_FREE, 0), 0u);
    ASSERT_EQ(c.q.EndTransaction(), 0u);
    c.child().Kill();
    ASSERT_EQ(c.q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(c.q));
}

uint32_t Number(const CQuarnix& q) {
    return CQuarnixAccess::Record(q)->transactionNumber;
}
// A shared begin of the object gets the number; the transaction is ended again.
void ExpectSharedNumber(CQuarnix& q, uint32_t number) {
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 0), 0u) << U8(LastError(q));
    EXPECT_EQ(Number(q), number);
    ASSERT_EQ(q.EndTransaction(), 0u);
}
uint64_t Range(const CQuarnix& q) {
    return CQuarnixAccess::Record(q)->memberSlotOffset;
}

TEST(Transaction, StatesAndRefusals) {
    TxDatabase db("tx_states");
    CQuarnix none;
    EXPECT_EQ(none.BeginTransaction(Q::SHARED, 0), EngineResult(ENGINE_NO_TRANSACTION));
    EXPECT_EQ(LastError(none), u"A vaild database and transaction must be open before this operation can complete.");
    EXPECT_EQ(none.EndTransaction(), 0u);
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u); // without a begin
    for (const unsigned mode : {0u, 32u, 36u, 64u, 97u, 99u})
        EXPECT_EQ(q.BeginTransaction(static_cast<Q::Mode>(mode), 0), EngineResult(ENGINE_INVALID_RANGE)) << mode;
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    EXPECT_EQ(Number(q), 1u);
    EXPECT_EQ(Range(q), 32u);
    EXPECT_EQ(q.BeginTransaction(Q::SHARED, 0), EngineResult(ENGINE_IN_USE));
    EXPECT_EQ(LastError(q), u"CQuarnix is already in use.");
    EXPECT_EQ(Number(q), 1u); // the running transaction is kept
    EXPECT_EQ(Get32(db.Control(), 32), 1u);
    EXPECT_EQ(q.AbortTransaction(true), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u); // end after end
    EXPECT_EQ(Number(q), 0u);
    EXPECT_EQ(Range(q), 0u);
    // A transaction left running is ended by closing, and the object begins again afterwards.
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 0), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(db.Control().size(), 76u);
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    EXPECT_EQ(q.BeginTransaction(Q::LOCK_FREE, 0), 0u);
    EXPECT_EQ(Number(q), 0xFFFFFFFFu);
    EXPECT_EQ(q.EndTransaction(), 0u);
}

// A transaction whose end fails (its abort cannot read the table's damaged memory file) is over
// all the same: the end answers the damage, and the object begins again at once instead of
// answering 34 (the exclusive number's leftovers in the damaged file wait for the next
// exclusive begin that can read it).  Closing the database clears the rest.
TEST(Transaction, ATransactionWhoseEndFailedIsOverAllTheSame) {
    TxDatabase db("tx_close");
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    table_test::SchemaSpec spec(u"t", {{Q::UINT32}});
    ASSERT_EQ(q.CreateTable(&spec.schema, nullptr), 0u) << U8(LastError(q));
    Table* table = Table::Find(CQuarnixAccess::Record(q)->openTables, 1);
    ASSERT_NE(table, nullptr);
    UInt64AVLTree::InsertWithKey(new UInt64AVLTree, &table->addedObjects, 1);
    {
        std::ofstream damaged(db.folder.File("t.qsm"), std::ios::binary);
        damaged << std::string(200, 'X');
    }
    EXPECT_EQ(q.EndTransaction(), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
    EXPECT_EQ(Number(q), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    EXPECT_EQ(Number(q), 1u);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(Number(q), 0u);
    std::remove(db.folder.File("t.qsm").c_str());
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
}

// Two engine objects of one process behave like two processes: numbers from 2 up, the lowest
// free slot reused, the file shrunk over trailing free slots, the counter wrapping to 2 and
// passing over a number that a live slot still carries.
TEST(Transaction, MemberSlotsNumbersReuseAndShrink) {
    TxDatabase db("tx_slots");
    CQuarnix a, b, c;
    for (CQuarnix* q : {&a, &b, &c}) ASSERT_EQ(q->OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(a.BeginTransaction(Q::SHARED, 0), 0u);
    ASSERT_EQ(b.BeginTransaction(Q::SHARED, 0), 0u);
    EXPECT_EQ(Number(a), 2u);
    EXPECT_EQ(Range(a), 76u);
    EXPECT_EQ(Number(b), 3u);
    EXPECT_EQ(Range(b), 84u);
    EXPECT_EQ(c.BeginTransaction(Q::EXCLUSIVE, 20), EngineResult(ENGINE_LOCK_TIMEOUT));
    EXPECT_EQ(LastError(c), u"Unable to start transaction, timed out because the database is locked.");
    EXPECT_EQ(Get32(db.Control(), 32), 3u);
    ASSERT_EQ(a.EndTransaction(), 0u); // not the last slot: the file keeps its size
    EXPECT_EQ(db.Control().size(), 92u);
    ASSERT_EQ(c.BeginTransaction(Q::SHARED, 0), 0u);
    EXPECT_EQ(Range(c), 76u);
    EXPECT_EQ(Number(c), 4u);
    ASSERT_EQ(c.EndTransaction(), 0u);
    ASSERT_EQ(b.EndTransaction(), 0u); // the last slot: the file shrinks over both free slots
    EXPECT_EQ(db.Control().size(), 76u);

    // After an exclusive transaction the numbers start at 2 again.
    ASSERT_EQ(c.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    ASSERT_EQ(c.EndTransaction(), 0u);
    ExpectSharedNumber(a, 2);

    db.SetCounter(0xFFFFFFFE);
    ASSERT_EQ(a.BeginTransaction(Q::SHARED, 0), 0u);
    EXPECT_EQ(Number(a), 2u);
    db.SetCounter(0xFFFFFFFD);
    ExpectSharedNumber(b, 0xFFFFFFFE);
    db.SetCounter(1);
    ExpectSharedNumber(b, 3); // 2 is still a's
    ASSERT_EQ(a.EndTransaction(), 0u);
    EXPECT_EQ(db.Control().size(), 76u);
}

// A live shared member in another process: an exclusive begin times out with 25, a lock-free
// one succeeds.  Killed, the member is found by the next begin, which frees its slot.
TEST(Transaction, SharedMemberInAnotherProcess) {
    Contended c("tx_shared", Q::SHARED);
    ASSERT_TRUE(c.ready);
    const TxDatabase& db = c.db;
    CQuarnix& q = c.q;
    EXPECT_EQ(Get32(db.Control(), 76), 2u);
    EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 30), EngineResult(ENGINE_LOCK_TIMEOUT));
    EXPECT_EQ(db.Control().size(), 84u);
    ASSERT_EQ(q.BeginTransaction(Q::LOCK_FREE, 0), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
    ExpectSharedNumber(q, 3);
    EXPECT_EQ(db.Control().size(), 84u);

    c.child().Kill();
    EXPECT_EQ(Get32(db.Control(), 76), 2u) << "the dead member's slot is left behind";
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u) << U8(LastError(q));
    EXPECT_EQ(db.Control().size(), 76u) << "the dead slot was freed";
    ASSERT_EQ(q.EndTransaction(), 0u);

    // The same found by a shared begin, which then claims the freed slot.
    Member again(db.path, Q::SHARED);
    ASSERT_TRUE(again.child.WaitReady());
    again.child.Kill();
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(q));
    EXPECT_EQ(Range(q), 76u);
    EXPECT_EQ(Get32(db.Control(), 76), Number(q));
    ASSERT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(db.Control().size(), 76u);
}

// An exclusive transaction in another process: shared and exclusive begins with time-out 0
// fail at once with 25, lock-free ones succeed; once it is killed, begins succeed.
TEST(Transaction, ExclusiveMemberInAnotherProcess) {
    Contended c("tx_exclusive", Q::EXCLUSIVE);
    ASSERT_TRUE(c.ready);
    EXPECT_EQ(c.q.BeginTransaction(Q::SHARED, 0), EngineResult(ENGINE_LOCK_TIMEOUT));
    EXPECT_EQ(c.q.BeginTransaction(Q::EXCLUSIVE, 0), EngineResult(ENGINE_LOCK_TIMEOUT));
    EXPECT_EQ(c.q.BeginTransaction(Q::SHARED, 20), EngineResult(ENGINE_LOCK_TIMEOUT));
    EXPECT_EQ(Number(c.q), 0u);
    LockFreeThenTakeOver(c);
    EXPECT_EQ(Number(c.q), 2u);
    ASSERT_EQ(c.q.EndTransaction(), 0u);
}

// Mode 98 keeps the database mutex: another process's begin (or opening) waits for it, a begin
// with a time-out fails with 258, lock-free begins still succeed; after the holder is killed the
// mutex is taken over.
TEST(Transaction, Mode98HoldsTheDatabaseMutex) {
    Contended c("tx_mode98", MODE_98);
    ASSERT_TRUE(c.ready);
    CQuarnix& q = c.q;
    EXPECT_EQ(q.BeginTransaction(Q::SHARED, 50), WindowsResult(WAIT_TIMEOUT));
    EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), WindowsResult(WAIT_TIMEOUT));
    LockFreeThenTakeOver(c);
    ASSERT_EQ(q.EndTransaction(), 0u);

    // In one process: mode 98 holds no range, so a shared begin of another object takes the
    // range but waits for the mutex; after the end both work.
    CQuarnix other;
    ASSERT_EQ(other.OpenDatabase(c.db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(MODE_98, 0), 0u);
    EXPECT_EQ(Number(q), 1u);
    EXPECT_EQ(Range(q), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(other.BeginTransaction(Q::SHARED, 0), 0u);
    ASSERT_EQ(other.EndTransaction(), 0u);
}

// Time-outs across the wrap of the tick count still end with 25.
TEST(Transaction, TimeOutAcrossTheTickWrap) {
    TxDatabase db("tx_wrap");
    CQuarnix a, b;
    ASSERT_EQ(a.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(b.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(a.BeginTransaction(Q::SHARED, 0), 0u);
    const uint32_t now = GetTickCount();
    platform_test::SetTickOffset(0xFFFFFFF0u - now); // about 16 ms before the wrap
    EXPECT_EQ(b.BeginTransaction(Q::EXCLUSIVE, 40), EngineResult(ENGINE_LOCK_TIMEOUT));
    platform_test::SetTickOffset(0);
    ASSERT_EQ(a.EndTransaction(), 0u);
    ASSERT_EQ(b.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
    ASSERT_EQ(b.EndTransaction(), 0u);
}

} // namespace
