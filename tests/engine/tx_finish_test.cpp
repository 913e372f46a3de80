// The settling of the open tables at abort and end: the transaction's memory-file records and
// memory-index entries go (also when no record is left to purge), other transactions' records
// stay, pending key trees and positions go back to the pools, and the object sets keep or
// release their locks; and the purge of a member killed with pending records by the next
// begin of another process, which frees its slot.
#include "core/atomic.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "index/btree.h"
#include "index/btree_check.h"
#include "index/indexfile.h"
#include "table/objectlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

// A database with table 1 "items" (u32 field, B+Tree index on it).
struct ItemsDatabase {
    explicit ItemsDatabase(const char* what) : folder(what), path(folder.Database()) {
        CQuarnix maker;
        EXPECT_EQ(maker.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(maker.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
        SchemaSpec items(u"items", {{Q::UINT32, 0, u"v"}}, {{Q::B_TREE, {{0, 0}}}});
        items.schema.tableId = 1;
        EXPECT_EQ(maker.CreateTable(&items.schema, nullptr), 0u) << U8(LastError(maker));
        EXPECT_EQ(maker.CloseDatabase(), 0u);
    }
    ~ItemsDatabase() {
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str());
    }
    void Begin(CQuarnix& q) const {
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u) << U8(LastError(q));
    }
    Folder folder;
    std::u16string path;
};

Table* ItemsTable(CQuarnix& q) {
    return Table::Find(CQuarnixAccess::Record(q)->openTables, 1);
}

// Stores a pending record of the object (ID, value) under the running transaction's number,
// with the object's entry in the memory tree of the index when key is set.
uint64_t AddPending(MetaData* md, Table* t, uint64_t id, uint32_t value, bool record = true, bool key = true) {
    AtomicManager manager(md, t);
    MemoryFileHeader_tag memory{};
    IndexFileHeader_tag index{};
    if (uint64_t r = OpenMemoryFile(t, &manager, &memory)) return r;
    if (uint64_t r = OpenIndexFile(*t, nullptr, &index, &manager, true)) return r;
    manager.Attach(t->indexFile, &index, t->memoryFile, &memory);
    if (key) {
        uint32_t* words = TableTakeKeyBuffer(t, 0);
        words[0] = value;
        const uint64_t r = BTreeInsertKey(*t, nullptr, &memory, &manager, 0, words, static_cast<int64_t>(id));
        TableReturnKeyBuffer(t, 0, words);
        if (r) return r;
    }
    if (!record) return manager.CommitPages(&memory);
    std::vector<uint8_t> buffer(4 + t->variableOffset, 0);
    const uint32_t id32 = static_cast<uint32_t>(id);
    std::memcpy(buffer.data() + 4 + 2, &id32, 4);
    std::memcpy(buffer.data() + 4 + 6, &value, 4);
    return manager.WriteObjectRecord(t, &memory, buffer.data(), t->variableOffset, &t->pendingBytes);
}

// What the memory file holds: the object IDs of the records of a transaction number, and the
// entries of the index's memory tree.
struct MemoryState {
    std::set<uint64_t> records;
    size_t entries = 0;
};
MemoryState ReadMemory(MetaData* md, Table* t, uint32_t transaction) {
    MemoryState state;
    AtomicManager manager(md, t);
    MemoryFileHeader_tag memory{};
    EXPECT_EQ(OpenMemoryFile(t, &manager, &memory), 0u);
    manager.Attach(t->indexFile, nullptr, t->memoryFile, &memory);
    if (manager.roots[0] != 0) {
        UInt64AVLTree* ids = nullptr;
        EXPECT_EQ(manager.PurgeTransactionRecords(transaction, manager.roots[0], &ids, nullptr, nullptr), 0u);
        for (UInt64AVLTree* n = UInt64AVLTree::First(ids); n; n = UInt64AVLTree::Next(ids, n))
            state.records.insert(n->key);
        UInt64AVLTree::DeleteTree(ids);
    }
    const integrity::TreeReport report = integrity::CheckBTree(&manager, true, manager.roots[1], {false, 1, 2});
    EXPECT_EQ(report.error, "");
    state.entries = report.entries.size();
    return state; // the manager drops the purge: nothing was committed
}

bool Locked(Table* t, HANDLE other, uint64_t id) {
    const DWORD error = LockFileWord(other, ObjectLockOffset(t->objectIdBase, id));
    if (error == 0) UnlockFileWord(other, ObjectLockOffset(t->objectIdBase, id));
    return error == ERROR_LOCK_VIOLATION;
}

TEST(TransactionFinish, AbortSettlesTheOpenTables) {
    ItemsDatabase db("fin_abort");
    CQuarnix q, other;
    db.Begin(q);
    db.Begin(other);
    MetaData* md = CQuarnixAccess::Record(q);
    Table* t = ItemsTable(q);
    HANDLE otherFile = ItemsTable(other)->tableFile;
    // Added 1 and 2, rewritten 3 (locked), deleted 4 (locked), read 5 (locked); 6 has only a
    // memory-index entry.  Record 7 belongs to another transaction.
    for (uint64_t id : {1, 2, 3}) ASSERT_EQ(AddPending(md, t, id, uint32_t(id * 10)), 0u);
    ASSERT_EQ(AddPending(md, t, 6, 60, false), 0u);
    const uint32_t mine = md->transactionNumber;
    md->transactionNumber = 77;
    ASSERT_EQ(AddPending(md, t, 7, 70, true, false), 0u);
    md->transactionNumber = mine;
    for (uint64_t id : {1, 2, 6}) new UInt64AVLTree(&t->addedObjects, id);
    t->addedCount = 3;
    t->PutPending(3);
    new UInt64AVLTree(&t->deletedObjects, 4);
    t->deletedCount = 1;
    new UInt64AVLTree(&t->lockedObjects, 5);
    for (uint64_t id : {3, 4, 5}) ASSERT_EQ(LockFileWord(t->tableFile, ObjectLockOffset(t->objectIdBase, id)), 0u);
    IndexState& state = t->indexStates[0];
    uint32_t* deletedKey = TableTakeKeyBuffer(t, 0);
    deletedKey[0] = 40;
    IndexKeyNode::ConstructFixedKey(new IndexKeyNode{}, &state.pendingDeletedTree, 4, deletedKey, 1);
    // The current object is 5, read: its stored key is the position.
    state.secondPositionKey = TableTakeKeyBuffer(t, 0);
    state.currentKey = state.secondPositionKey;
    t->currentObjectId = 5;
    new UInt64AVLTree(&t->resultSet, 9);
    t->searchedIndex = 1;

    MemoryState before = ReadMemory(md, t, mine);
    EXPECT_EQ(before.records, (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(before.entries, 4u);

    // Keeping locks: the changes go, the rewritten and deleted objects join the locked set.
    ASSERT_EQ(q.AbortTransaction(false), 0u) << U8(LastError(q));
    MemoryState after = ReadMemory(md, t, mine);
    EXPECT_TRUE(after.records.empty());
    EXPECT_EQ(after.entries, 0u); // also the entry of 6, which had no record to purge
    EXPECT_EQ(ReadMemory(md, t, 77).records, (std::set<uint64_t>{7}));
    EXPECT_EQ(t->addedObjects, nullptr);
    EXPECT_FALSE(t->HasPendingObjects());
    EXPECT_EQ(t->deletedObjects, nullptr);
    EXPECT_EQ(t->resultSet, nullptr);
    EXPECT_EQ(t->searchedIndex, 0u);
    EXPECT_EQ(t->addedCount + t->deletedCount, 0u);
    EXPECT_EQ(t->pendingBytes, 0u);
    EXPECT_EQ(UInt64AVLTree::CountNodes(t->lockedObjects), 3u);
    for (uint64_t id : {3, 4, 5}) EXPECT_TRUE(Locked(t, otherFile, id)) << id;
    EXPECT_EQ(state.pendingDeletedTree, nullptr);
    EXPECT_NE(state.secondPositionKey, nullptr); // the position of an object only read stays
    EXPECT_EQ(t->currentObjectId, 5u);

    // Releasing locks: the locks and the position go as well.
    ASSERT_EQ(q.AbortTransaction(true), 0u);
    EXPECT_EQ(t->lockedObjects, nullptr);
    for (uint64_t id : {3, 4, 5}) EXPECT_FALSE(Locked(t, otherFile, id)) << id;
    EXPECT_EQ(state.currentKey, nullptr);
    EXPECT_EQ(state.secondPositionKey, nullptr);
    EXPECT_EQ(t->currentObjectId, 0u);
    EXPECT_NE(state.keyPool[0], nullptr); // the keys went back to the pool
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(other.EndTransaction(), 0u);
}

TEST(TransactionFinish, CommitWithNothingPendingReleasesLocks) {
    ItemsDatabase db("fin_commit");
    CQuarnix q;
    EXPECT_EQ(q.CommitTransaction(true), EngineResult(ENGINE_NO_TRANSACTION));
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::LOCK_FREE, 0), 0u);
    EXPECT_EQ(q.CommitTransaction(true), EngineResult(ENGINE_TRANSACTION_NEEDED));
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);
    db.Begin(q);
    MetaData* md = CQuarnixAccess::Record(q);
    Table* t = ItemsTable(q);
    new UInt64AVLTree(&t->lockedObjects, 5);
    ASSERT_EQ(LockFileWord(t->tableFile, ObjectLockOffset(t->objectIdBase, 5)), 0u);
    md->lockTableOrder = t->lockOrder;
    md->lockPositionId = 5;
    ASSERT_EQ(q.CommitTransaction(false), 0u);
    EXPECT_NE(t->lockedObjects, nullptr);
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    EXPECT_EQ(t->lockedObjects, nullptr);
    EXPECT_EQ(md->lockTableOrder, 0u);
    ASSERT_EQ(q.AbortTransaction(true), 0u);
}

TEST(TransactionFinish, KilledMemberIsPurgedElsewhere) {
    ItemsDatabase db("fin_killed");
    for (const Q::Mode mode : {Q::SHARED, Q::EXCLUSIVE}) {
        // Open before the member dies: an opening as the only process would empty the memory
        // files itself.
        CQuarnix q;
        ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
        core_test::Child member([&db](int ready) {
            CQuarnix q;
            db.Begin(q);
            MetaData* md = CQuarnixAccess::Record(q);
            Table* t = ItemsTable(q);
            // Added 1 and 2, rewritten 3; deleted 4 and the rewritten object locked.
            for (uint64_t id : {1, 2, 3})
                if (AddPending(md, t, id, uint32_t(id * 10)) != 0) return 5;
            for (uint64_t id : {3, 4})
                if (LockFileWord(t->tableFile, ObjectLockOffset(t->objectIdBase, id)) != 0) return 6;
            core_test::Child::Signal(ready);
            core_test::Child::Park();
            return 0;
        });
        ASSERT_TRUE(member.WaitReady());
        const Bytes control = ReadAll(db.folder.File("db.qsc"));
        const uint32_t number = Get32(control, Get32(control, 16)); // the member's slot is the first
        ASSERT_GE(number, 2u);
        member.Kill();
        ASSERT_EQ(q.BeginTransaction(mode, 5000), 0u) << U8(LastError(q));
        MetaData* md = CQuarnixAccess::Record(q);
        // The purge opened the table; its memory file holds nothing of the member.
        Table* t = ItemsTable(q);
        ASSERT_NE(t, nullptr);
        const MemoryState state = ReadMemory(md, t, number);
        EXPECT_TRUE(state.records.empty());
        EXPECT_EQ(state.entries, 0u);
        for (uint64_t id : {3, 4}) {
            ASSERT_EQ(LockFileWord(t->tableFile, ObjectLockOffset(t->objectIdBase, id)), 0u);
            UnlockFileWord(t->tableFile, ObjectLockOffset(t->objectIdBase, id));
        }
        if (mode == Q::SHARED) {
            EXPECT_EQ(md->transactionNumber, number + 1);
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        EXPECT_LT(ReadAll(db.folder.File("db.qsc")).size(), control.size()); // the dead slot is gone
    }
}

} // namespace
