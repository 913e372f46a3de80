// The commit of a shared or exclusive transaction: one log block with a table-data entry per
// changed table, then the changes applied to the index, memory and table files.
//
// States of a commit (what a crash leaves):
//   before the reservation      nothing of the commit
//   block reserved, being written (lock on block offset 24; commit mark 1 under cyclical
//                               logging and for exclusive commits): an incomplete block that
//                               recovery discards; stamps that readers find stale
//   block complete, applying    a complete block that recovery replays
//   applied                     block removed (single log) / mark 0 (cyclical); range restored
// Flush order: the control file before the first stamp, in every mode: it holds the member slot
// and the transaction counter written at the begin (by which the next process finds this member
// dead and replays its block) and the commit mark; a head that counts while the slot could still
// be lost would leave a complete block nobody replays, and a stamp that outlives a counter lost
// with the power would carry a number that the next begin hands out again.  Then stamps (table
// file) before the entries; the entries and zero fill before the head bytes 8..31; the head
// before the lock on offset 24 is given up.
// Mutexes across flushes: the stamps' flush (table file) runs with the table mutex given up.
// The mutex guards the stamp writes (a stamp run writes back the record words it read, which a
// commit of another process could move) and the reads of the memory file's records, not the
// flush: the stamps are this transaction's own words of objects it holds locked, which no other
// process writes; the flush only has to end before this commit writes its head, which it still
// does; and whatever another process writes to the table file meanwhile (an apply under its own
// journal, its stamps) is flushed along, which a power loss could leave as well (every write
// issued so far kept) and which that process's own flushes do alike.  A crash before the flush
// ends leaves what it left with the mutex held: stamps that may be lost or stale, and no head.
// The apply's flushes (index and table-file journals) keep the mutex: another process that
// took it between a disarm and its flush could arm its own journal over a journal that the disk
// still holds armed.
// Every flush of the commit path is of this process's own writes (FlushOwnWrites): a file
// written by nothing since its last flush is not flushed again, e.g. the control file at every
// commit of a shared transaction after the one that made its member slot durable.
#include "core/atomic.h"
#include "core/check.h"
#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/keptreads.h"
#include "core/lockchecks.h"
#include "core/memfile.h"
#include "core/table.h"
#include "index/indexfile.h"
#include "table/applyedits.h"
#include "table/commithooks.h"
#include "table/indexpositions.h"
#include "log/logfile.h"
#include "table/objectlocks.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD DATABASE_WAIT = 600000;
constexpr uint32_t WRITE_BUFFER = 1 << 20; // block bytes gathered before one write

template <typename Visit> uint64_t EachTable(Table* node, Visit&& visit) {
    for (; node; node = static_cast<Table*>(node->right)) {
        if (uint64_t r = EachTable(static_cast<Table*>(node->left), visit)) return r;
        if (uint64_t r = visit(node)) return r;
    }
    return 0;
}

bool HasPendingChanges(const Table* table) {
    return table->addedObjects || table->pendingObjects || table->deletedObjects;
}

template <typename Visit> void EachId(UInt64AVLTree* node, Visit&& visit) {
    for (; node; node = node->right) {
        EachId(node->left, visit);
        visit(node->key);
    }
}

bool InSet(UInt64AVLTree* node, uint64_t id) {
    while (node && node->key != id) node = id < node->key ? node->left : node->right;
    return node != nullptr;
}

// One pending record of the running transaction in the memory file.
struct PendingRecord {
    uint64_t id;
    uint64_t offset; // the record's allocated-size word
    uint32_t length;
};

// The records of a transaction in ascending object ID: down the first children of the record
// tree to the first leaf, then leaf by leaf.
uint64_t CollectRecords(MetaData* md, Table* table, AtomicManager& manager, uint32_t transaction,
                        std::vector<PendingRecord>* records) {
    uint64_t at = manager.roots[0];
    std::vector<uint8_t> buffer;
    // With a buffer at hand each page comes in one read, without asking for its length and the
    // file's size first (AtomicManager::ReadPage).
    constexpr uint32_t FIRST_READ = 4096;
    uint8_t* scratch = static_cast<uint8_t*>(std::malloc(FIRST_READ));
    uint32_t capacity = scratch ? FIRST_READ : 0;
    struct Free {
        uint8_t** p;
        ~Free() { std::free(*p); }
    } free{&scratch};
    auto corrupt = [&] { return FormatEngineError(md, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm"); };
    const uint64_t floor = MemoryHeaderArea(manager.indexCount);
    for (uint32_t depth = 0; at != 0; ++depth) {
        if (depth > 64 || at < floor || at >= manager.memoryEnd) return corrupt();
        uint8_t* image = nullptr;
        if (uint64_t r = manager.ReadPage(true, at, &image, &scratch, &capacity)) return r;
        if (!image) return corrupt();
        const RecordPage page{image};
        if (page.Tag() == PAGE_TAG_LEAF) break;
        if (page.Tag() != PAGE_TAG_INTERNAL || page.Length() < RECORD_PAGE_SIZE) return corrupt();
        at = page.Child(0);
    }
    for (uint64_t leaves = 0; at != 0; ++leaves) {
        if (leaves > manager.memoryEnd / RECORD_PAGE_SIZE || at < floor || at >= manager.memoryEnd) return corrupt();
        uint8_t* image = nullptr;
        if (uint64_t r = manager.ReadPage(true, at, &image, &scratch, &capacity)) return r;
        if (!image) return corrupt();
        const RecordPage page{image};
        if (page.Tag() != PAGE_TAG_LEAF || page.Length() < RECORD_PAGE_SIZE || page.Count() > RECORD_LEAF_MAX)
            return corrupt();
        for (uint32_t i = 0; i < page.Count(); ++i) {
            if (page.Transaction(i) != transaction) continue;
            if (!page.RecordInside(i, manager.memoryEnd)) return corrupt();
            records->push_back({static_cast<uint64_t>(page.Key(i)), page.RecordOffset(i), page.ObjectLength(i)});
        }
        at = page.Next();
    }
    return 0;
}

// The open files of one table under its mutex, with the manager attached.
struct TableSession {
    TableSession(MetaData* md, Table* table) : manager(md, table) {}
    uint64_t Open(MetaData* md, Table* table, bool index) {
        if (uint64_t r = mutex.Wait(md, table->mutex, INFINITE, table->name, u".qst")) return r;
        if (index) {
            if (uint64_t r = md->ReadTableFileHeader(table->name, table->tableFile, &tableHeader, table)) return r;
            if (table->indexCount)
                if (uint64_t r = OpenIndexFile(*table, &tableHeader, &indexHeader, &manager, true)) return r;
        }
        if (uint64_t r = OpenMemoryFile(table, &manager, &memoryHeader)) return r;
        manager.Attach(table->indexFile, table->indexCount && index ? &indexHeader : nullptr, table->memoryFile,
                       &memoryHeader);
        return 0;
    }
    MutexGuard mutex; // released after the manager is gone
    AtomicManager manager;
    TableHeader_tag tableHeader{};
    IndexFileHeader_tag indexHeader{};
    MemoryFileHeader_tag memoryHeader{};
};

// Gathers the block body and writes it in few writes, folding it into the checksum.
class BlockWriter {
public:
    BlockWriter(MetaData* md, HANDLE file, uint64_t at) : md_(md), file_(file), at_(at) {}
    uint64_t Put(const void* bytes, uint64_t count) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        while (count) {
            const uint64_t n = std::min<uint64_t>(count, WRITE_BUFFER - buffer_.size());
            buffer_.insert(buffer_.end(), p, p + n);
            p += n;
            count -= n;
            if (buffer_.size() == WRITE_BUFFER)
                if (uint64_t r = Drain()) return r;
        }
        return 0;
    }
    uint64_t Zeros(uint64_t count) {
        static const uint8_t zeros[4096] = {};
        while (count) {
            const uint64_t n = std::min<uint64_t>(count, sizeof zeros);
            if (uint64_t r = Put(zeros, n)) return r;
            count -= n;
        }
        return 0;
    }
    uint64_t Drain() {
        if (buffer_.empty()) return 0;
        phase_ = XorChecksum64(checksum_, buffer_.data(), buffer_.size(), phase_);
        if (DWORD error = WriteFileAt(file_, at_ + written_, buffer_.data(), static_cast<uint32_t>(buffer_.size())))
            return LogFileError(md_, error);
        written_ += buffer_.size();
        buffer_.clear();
        return 0;
    }
    uint64_t Total() const { return written_ + buffer_.size(); }
    uint64_t Checksum() const { return checksum_; }

private:
    MetaData* md_;
    HANDLE file_;
    uint64_t at_;
    uint64_t written_ = 0;
    uint64_t checksum_ = 0;
    uint32_t phase_ = 0;
    std::vector<uint8_t> buffer_;
};

} // namespace

namespace {

// The most entries one stamp write covers.
constexpr uint64_t STAMP_RUN_ENTRIES = 4096;

// Stamps the entries of IDs first to last (consecutive, all the transaction's own): one ID with
// a write of its 4 bytes; more with one read of the span from the first stamp to the last and
// one write of it, the offset words between written back as read.  Their objects are this
// transaction's (no other transaction writes their entries) and the table mutex is held (no
// commit of another process moves their records meanwhile), so the span holds the bytes that
// the single writes would leave, and a torn write leaves a subset of them.
DWORD StampRun(Table* table, uint64_t first, uint64_t last, uint32_t transaction, std::vector<uint8_t>* span) {
    const uint64_t at = ObjectLockOffset(table->objectIdBase, first);
    if (first == last) return WriteFileAt(table->tableFile, at, &transaction, 4);
    const uint32_t length = static_cast<uint32_t>(12 * (last - first) + 4);
    try {
        span->resize(length);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (DWORD error = ReadFileAt(table->tableFile, at, span->data(), length)) return error;
    for (uint32_t i = 0; i < length; i += 12) le::Put<uint32_t>(span->data() + i, transaction);
    return WriteFileAt(table->tableFile, at, span->data(), length);
}

} // namespace

uint64_t StampObjectEntries(MetaData* md, Table* table, UInt64AVLTree* set, uint32_t transaction) {
    DWORD error = 0;
    bool open = false; // a run of consecutive IDs first to last waits for its stamps
    uint64_t first = 0, last = 0;
    std::vector<uint8_t> span;
    EachId(set, [&](uint64_t id) {
        if (error) return;
        if (open && id == last + 1 && id - first < STAMP_RUN_ENTRIES) {
            last = id;
            return;
        }
        if (open) error = StampRun(table, first, last, transaction, &span);
        first = last = id;
        open = true;
    });
    if (!error && open) error = StampRun(table, first, last, transaction, &span);
    return error ? FormatWindowsError(md, error, table->name, u".qst") : 0;
}

// The log entry of one table: the entry head, the deleted IDs, the stamps and the records.
static uint64_t WriteTableEntry(MetaData* md, Table* table, BlockWriter& block, uint32_t* entries) {
    TableSession session(md, table);
    if (!table->mutex) return FormatWindowsError(md, ERROR_INVALID_HANDLE, table->name, u".qst");
    if (uint64_t r = session.mutex.Wait(md, table->mutex, INFINITE, table->name, u".qst")) return r;
    ++*entries;
    const bool wide = table->ObjectHeaderSize() == 10;
    LogEntryHead head{};
    std::memcpy(head.magic, "QRND", 4);
    head.tableId = table->TableId();
    head.word = table->deletedCount;
    head.length = table->pendingBytes;
    if (uint64_t r = block.Put(&head, sizeof head)) return r;
    const uint32_t tx = md->transactionNumber;
    if (table->deletedObjects) {
        uint64_t result = 0;
        EachId(table->deletedObjects, [&](uint64_t id) {
            if (result) return;
            const uint32_t narrow = static_cast<uint32_t>(id);
            result = wide ? block.Put(&id, 8) : block.Put(&narrow, 4);
        });
        if (result) return result;
        if (uint64_t r = StampObjectEntries(md, table, table->deletedObjects, tx)) return r;
    }
    if (table->pendingObjects)
        if (uint64_t r = StampObjectEntries(md, table, table->pendingObjects, tx)) return r;
    if (table->deletedObjects || table->pendingObjects) {
        // The stamps' flush runs without the table mutex (see the header): others apply,
        // stamp and read the table meanwhile; the mutex comes back for the records.
        session.mutex.Release();
        if (commit_test::hook) commit_test::hook(commit_test::Point::StampsWritten);
        if (DWORD error = FlushOwnWrites(table->tableFile)) return FormatWindowsError(md, error, table->name, u".qst");
        if (!table->addedObjects && !table->pendingObjects) return 0;
        if (uint64_t r = session.mutex.Wait(md, table->mutex, INFINITE, table->name, u".qst")) return r;
    }
    if (!table->addedObjects && !table->pendingObjects) return 0;
    if (uint64_t r = OpenMemoryFile(table, &session.manager, &session.memoryHeader)) return r;
    session.manager.Attach(table->indexFile, nullptr, table->memoryFile, &session.memoryHeader);
    std::vector<PendingRecord> records;
    if (uint64_t r = CollectRecords(md, table, session.manager, tx, &records)) return r;
    uint64_t bytes = 0;
    std::vector<uint8_t> data;
    SpanReader source(table->memoryFile); // records added one after another lie so in the file
    for (const PendingRecord& record : records) {
        const uint64_t padded = (uint64_t{record.length} + 7) & ~uint64_t{3};
        bytes += padded;
        if (bytes > table->pendingBytes)
            return FormatEngineError(md, ENGINE_CORRUPT_LOG, nullptr, nullptr, static_cast<int64_t>(bytes),
                                     static_cast<int64_t>(table->pendingBytes));
        data.assign(padded, 0);
        le::Put<uint32_t>(data.data(), record.length);
        if (DWORD error = source.Read(record.offset + 4, data.data() + 4, record.length))
            return FormatWindowsError(md, error, table->name, u".qsm");
        if (uint64_t r = block.Put(data.data(), padded)) return r;
    }
    return 0;
}

// The last part of applying a table: the object sets after the table's changes are in place.
static uint64_t SettleCommittedSets(Table* table, bool releaseLocks) {
    ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->deletedObjects);
    table->deletedObjects = nullptr;
    table->deletedCount = 0;
    if (releaseLocks) {
        ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->lockedObjects);
        ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->pendingObjects);
        UInt64AVLTree::DeleteTree(table->addedObjects);
        table->lockedObjects = table->pendingObjects = table->addedObjects = nullptr;
        table->currentObjectId = 0;
    } else if (DWORD error = AcquireObjectLocks(table->tableFile, table->objectIdBase, table->addedObjects)) {
        // The sets stay as they are: closing the table releases what they hold.
        return FormatWindowsError(nullptr, error);
    } else {
        for (UInt64AVLTree** set : {&table->pendingObjects, &table->addedObjects}) {
            UInt64AVLTree* node = nullptr;
            while (*set) {
                UInt64AVLTree::UnlinkLeftmost(set, &node);
                node->left = node->right = nullptr;
                node->balance = 0;
                UInt64AVLTree::InsertWithKey(node, &table->lockedObjects, node->key);
            }
        }
    }
    UInt64AVLTree::DeleteTree(table->pendingObjects);
    UInt64AVLTree::DeleteTree(table->addedObjects);
    table->pendingObjects = table->addedObjects = nullptr;
    table->addedCount = 0;
    table->pendingBytes = 0;
    return 0;
}

// Applies one table's pending changes: index and memory files first, then the table file.
static uint64_t CommitTableEdits(MetaData* md, Table* table, bool releaseLocks) {
    if (!table->mutex) return FormatWindowsError(md, ERROR_INVALID_HANDLE, table->name, u".qst");
    TableSession session(md, table);
    if (uint64_t r = session.Open(md, table, true)) return r;
    const FileChangeSection counted(table->tableFile);
    if (uint64_t r = FlushIndexChanges(*table, &session.tableHeader, table->indexCount ? &session.indexHeader : nullptr,
                                       &session.memoryHeader, &session.manager, table->addedObjects,
                                       table->pendingObjects))
        return r;
    std::vector<PendingRecord> records;
    if (uint64_t r = CollectRecords(md, table, session.manager, md->transactionNumber, &records)) return r;
    ObjectEditInput input;
    input.source = table->memoryFile;
    input.transaction = md->transactionNumber;
    EachId(table->deletedObjects, [&](uint64_t id) { input.deleted.push_back(id); });
    input.stores.reserve(records.size());
    for (const PendingRecord& r : records)
        input.stores.push_back({r.id, r.offset, r.length, InSet(table->addedObjects, r.id)});
    if (uint64_t r = ApplyObjectEdits(md, table, &session.tableHeader, input)) return r;
    ReturnPendingKeyTrees(table);
    if (releaseLocks) DropIndexPositions(table);
    else SettleCurrentObjectKeys(md, table, true);
    return SettleCommittedSets(table, releaseLocks);
}

uint64_t CommitPendingEdits(MetaData* md, Table* root, bool releaseLocks) {
    return EachTable(root, [&](Table* table) -> uint64_t {
        if (!HasPendingChanges(table)) return 0;
        return CommitTableEdits(md, table, releaseLocks);
    });
}

// Gives up the range the transaction held and its open tables after a commit that failed
// before its block was complete, or whose changes could not be applied: the member then
// looks dead to every process, which recovers it at its next begin.
static void LeaveAsDeadMember(MetaData* md, uint64_t range, bool keepNumber) {
    ClearLockPosition(md, md->openTables);
    DestroyOpenTables(md);
    md->holdsFilesAlone = false; // no table is open any more
    if (range == CONTROL_EXCLUSIVE_RANGE) UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    else if (range != 0) UnlockRange(md->controlFile, range + MEMBER_SLOT_LOCK, 4);
    if (!keepNumber) md->transactionNumber = 0;
}

uint64_t CommitTransaction(MetaData* md, bool releaseLocks) {
    if (!md->DatabaseOpen() || md->transactionNumber == 0) return FormatEngineError(md, ENGINE_NO_TRANSACTION);
    if (md->memberSlotOffset == 0) return FormatEngineError(md, ENGINE_TRANSACTION_NEEDED);
    // A shared member or the exclusive transaction with its range.
    ENGINE_ASSERT(InListedTransactionState(*md) && md->transactionNumber != 0xFFFFFFFF);
    uint64_t sum = 0;
    SumTableDataRecordSizes(md->openTables, &sum);
    if (sum == 0) {
        if (releaseLocks) {
            ClearLockPosition(md, md->openTables);
            ReleaseTablePendingState(md->openTables);
        }
        return 0;
    }
    uint64_t length = sum + LOG_BLOCK_HEAD;
    // The block is reserved under the database and log mutexes.
    MutexGuard database;
    if (uint64_t r = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return r;
    ControlFileHeader header{};
    if (DWORD error = ReadFileAt(md->controlFile, 0, &header, 32)) return md->ControlFileError(error);
    LogFileHeader_tag log{};
    if (uint64_t r = RollLogFile(md, &header, &log)) return r;
    MutexGuard logLock;
    if (uint64_t r = logLock.Wait(md, md->logMutex, LOG_WAIT)) return r;
    database.Release();
    LogBlockHeader_tag head;
    uint64_t position = 0;
    if (uint64_t r = ReserveLogBlock(md, md->logFile, &log, md->transactionNumber, &length, &position, &head, 0))
        return r;
    ENGINE_ASSERT(position != 0 && length >= LOG_BLOCK_HEAD && length % 8 == 0);
    HANDLE file = md->logFile;
    if (DWORD error = LockRange(file, position + 24, 4)) return LogFileError(md, error);
    logLock.Release();

    // The block is written: from here on a failure leaves the member as a dead one.
    const uint64_t range = md->memberSlotOffset;
    md->memberSlotOffset = 0;
    const bool cyclical = IsNumberedLogMagic(log.magic);
    // The commit mark: under cyclical logging, and for exclusive commits with the single log
    // too (so that an exclusive commit that dies while applying is replayed).
    const bool marked = cyclical || range == CONTROL_EXCLUSIVE_RANGE;
    auto fail = [&](uint64_t result) {
        LeaveAsDeadMember(md, range, false);
        UnlockRange(file, position + 24, 4);
        return result;
    };
    const uint32_t one = 1;
    if (marked)
        if (DWORD error = WriteFileAt(md->controlFile, range + 4, &one, 4)) return fail(md->ControlFileError(error));
    // The member slot, the counter (and the mark) become durable before the first stamp.
    if (DWORD error = FlushOwnWrites(md->controlFile)) return fail(md->ControlFileError(error));
    BlockWriter block(md, file, position + LOG_BLOCK_HEAD);
    uint32_t entries = 0;
    if (uint64_t r = EachTable(md->openTables, [&](Table* table) -> uint64_t {
            if (!HasPendingChanges(table)) return 0;
            return WriteTableEntry(md, table, block, &entries);
        }))
        return fail(r);
    if (block.Total() > length - LOG_BLOCK_HEAD) return fail(FormatEngineError(md, ENGINE_CORRUPT_LOG));
    if (uint64_t r = block.Zeros(length - LOG_BLOCK_HEAD - block.Total())) return fail(r);
    if (uint64_t r = block.Drain()) return fail(r);
    if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
    if (commit_test::hook) commit_test::hook(commit_test::Point::EntriesWritten);
    head.entryCount = entries;
    head.checksum = block.Checksum();
    if (DWORD error = WriteFileAt(file, position + 8, reinterpret_cast<uint8_t*>(&head) + 8, 24))
        return fail(LogFileError(md, error));
    if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
    UnlockRange(file, position + 24, 4);
    if (commit_test::hook) commit_test::hook(commit_test::Point::BlockComplete);

    // Apply.  A failure is absorbed: the complete block is replayed by the next begin
    // of any process, which finds this member dead once its range is given up.
    if (CommitPendingEdits(md, md->openTables, releaseLocks) != 0) {
        LeaveAsDeadMember(md, range, true);
        md->FreeErrorText();
        return 0;
    }
    // Finish: the single log's transaction is removed, the commit mark cleared and the tables'
    // transactions finished.
    uint64_t finished = 0;
    if (!cyclical) finished = RemoveLogTransaction(md, md->transactionNumber);
    const uint32_t zero = 0;
    if (finished == 0 && marked)
        if (DWORD error = WriteFileAt(md->controlFile, range + 4, &zero, 4)) finished = md->ControlFileError(error);
    if (finished == 0) finished = FinishTableTransactions(md, releaseLocks, md->openTables, true);
    if (finished == 0) md->memberSlotOffset = range;
    ENGINE_ASSERT(finished != 0 || InListedTransactionState(*md));
    md->FreeErrorText();
    if (releaseLocks) ClearLockPosition(md, md->openTables);
    return 0;
}
