// The end of a transaction's work on its open tables: abort, end, the settling of every open
// table after a commit or an abort, the purge of a dead member's memory-file records, and the
// frame of the commit.
//
// Settling one table (FinishTableTransactions), under its table mutex: the memory-index entries
// of the added and rewritten objects and every memory-file record of the transaction are
// removed and the memory file is committed; the pending key trees go back to the pools; with
// releaseLocks the index positions and every object lock go too, without it the rewritten and
// deleted objects stay locked.  A table on which the transaction never touched its memory file
// and collected nothing has nothing in the files to settle.
#include "core/check.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/lockchecks.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/smallvector.h"
#include "core/table.h"
#include "core/tablefile.h"
#include "index/indexfile.h"
#include "log/logfile.h"
#include "table/indexpositions.h"
#include "table/objectlocks.h"
#include "table/tablelist.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr DWORD TABLE_WAIT = 600000;
constexpr uint64_t EMPTY_MEMORY_FILE = 80; // a memory file of this size or less holds no record

// Moves every node of source into target.
void MoveSet(UInt64AVLTree** target, UInt64AVLTree** source) {
    UInt64AVLTree* node = nullptr;
    while (*source) {
        UInt64AVLTree::UnlinkLeftmost(source, &node);
        node->left = node->right = nullptr;
        node->balance = 0;
        UInt64AVLTree::InsertWithKey(node, target, node->key);
    }
}

// The roots of a memory file as a call found them (a table of a few indexes keeps them on the
// stack).
using MemoryRoots = SmallVector<uint64_t, 8>;

// Whether the manager holds memory-file changes that no commit has written yet.
bool HoldsMemoryChanges(const AtomicManager& manager, const MemoryRoots& roots,
                        const MemoryFileHeader_tag& header) {
    return manager.memoryPages || manager.memoryFreeChain || manager.memoryEnd != header.fileEnd ||
           manager.memoryFirstFree != header.firstFree ||
           std::memcmp(roots.data(), manager.roots, roots.size() * sizeof(uint64_t)) != 0;
}

// Whether a memory file not yet opened may hold records to purge: false when it is too short
// for any, or when its header shows no commit in progress and an empty record tree (a commit in
// progress is finished or undone by the open, which may leave records).
DWORD MayHoldRecords(HANDLE file, bool* records) {
    *records = false;
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return error;
    if (size <= EMPTY_MEMORY_FILE) return 0;
    uint8_t header[sizeof(MemoryFileHeader_tag)];
    if (DWORD error = ReadFileAt(file, 0, header, sizeof header)) return error;
    const uint64_t rootAt = MemoryRootsOffset(le::Get<uint32_t>(header + 8));
    if (std::memcmp(header, "QRNM", 4) != 0 || le::Get<uint64_t>(header + 48) != 0 || size < rootAt + 8) {
        *records = true; // the open checks and mends it
        return 0;
    }
    uint8_t root[8];
    if (DWORD error = ReadFileAt(file, rootAt, root, 8)) return error;
    *records = le::Get<uint64_t>(root) != 0;
    return 0;
}

bool TouchedFiles(const Table* table) {
    if (table->memoryFile != INVALID_HANDLE_VALUE || table->addedObjects || table->HasPendingObjects() ||
        table->deletedObjects || table->pendingBytes)
        return true;
    for (uint32_t i = 0; i < table->indexCount; ++i)
        if (table->indexStates[i].pendingDeletedTree || table->indexStates[i].pendingIdChangeTree) return true;
    return false;
}

template <typename Visit> uint64_t EachTable(Table* node, Visit&& visit) {
    for (; node; node = static_cast<Table*>(node->right)) {
        if (uint64_t r = EachTable(static_cast<Table*>(node->left), visit)) return r;
        if (uint64_t r = visit(node)) return r;
    }
    return 0;
}

// The memory file of a listed table (beside its index file).
std::u16string MemoryFilePath(const MetaData* md, const TableRecord& record) {
    std::u16string path = record.indexFolder[0] ? record.indexFolder : md->Folder();
    path += record.name;
    path += u".qsm";
    return path;
}

// One table's memory-file work under its table mutex: the manager attached to the memory file
// (the index file only through the memory trees).
struct MemorySession {
    MemorySession(MetaData* md, Table* table) : manager(md, table) {}
    uint64_t Open(MetaData* md, Table* table) {
        if (uint64_t r = mutex.Wait(md, table->mutex, TABLE_WAIT, table->name, u".qst")) return r;
        if (uint64_t r = OpenMemoryFile(table, &manager, &memory)) return r;
        manager.Attach(table->indexFile, nullptr, table->memoryFile, &memory);
        return 0;
    }
    MutexGuard mutex; // released after the manager is gone
    AtomicManager manager;
    MemoryFileHeader_tag memory{};
};

} // namespace

// Settling the per-index state.
static void SettleIndexStates(MetaData* record, Table* table, bool releaseLocks) {
    ReturnPendingKeyTrees(table);
    if (releaseLocks) DropIndexPositions(table);
    else SettleCurrentObjectKeys(record, table, false);
}

// Settling the object sets.
static void SettleObjectSets(Table* table, bool releaseLocks) {
    if (releaseLocks) {
        for (UInt64AVLTree** set : {&table->lockedObjects, &table->PendingObjects(), &table->deletedObjects}) {
            ReleaseObjectLocks(table->tableFile, table->objectIdBase, *set);
            *set = nullptr;
        }
        table->currentObjectId = 0;
    } else {
        MoveSet(&table->lockedObjects, &table->PendingObjects());
        MoveSet(&table->lockedObjects, &table->deletedObjects);
    }
    UInt64AVLTree::DeleteTree(table->addedObjects);
    UInt64AVLTree::DeleteTree(table->resultSet);
    table->addedObjects = table->resultSet = nullptr;
    table->resultIsComplement = 0;
    table->searchedIndex = 0;
    table->deletedCount = table->addedCount = 0;
    table->pendingBytes = 0;
    DropMemoryFileUse(table);
}

void DestroyOpenTables(MetaData* md) {
    auto** root = reinterpret_cast<UInt32AVLTree**>(&md->openTables);
    while (md->openTables) {
        Table* table = md->openTables;
        FreeLockPositionKey(md, table);
        UInt32AVLTree::Remove(table, root);
        delete table;
    }
}

void CloseTablesExcept(MetaData* md, const std::vector<uint32_t>& kept) {
    auto** root = reinterpret_cast<UInt32AVLTree**>(&md->openTables);
    std::vector<Table*> gone;
    EachTable(md->openTables, [&](Table* table) -> uint64_t {
        if (std::find(kept.begin(), kept.end(), table->TableId()) == kept.end()) gone.push_back(table);
        return 0;
    });
    for (Table* table : gone) {
        FreeLockPositionKey(md, table);
        UInt32AVLTree::Remove(table, root);
        delete table;
    }
}

uint64_t FinishTableTransactions(MetaData* md, bool releaseLocks, Table* root, bool committed) {
    return EachTable(root, [&](Table* table) -> uint64_t {
        // Changes still kept in memory were never read back by a commit: they are the
        // transaction's own and go with it unwritten, like the records that the purge removes,
        // as long as the file holds none of the transaction's earlier kept changes.  Once it
        // does, the set may take some of those back (the keys and record of an added object
        // deleted again, which then is in no set that the flush and purge below go by): the
        // memory session below writes it first.
        if (!table->deferredMemoryFlushed || (table->deferredMemory && table->deferredMemory->failure))
            DropDeferredMemory(table);
        table->deferredMemoryFlushed = false;
        table->deletedIdWalk = {};
        if (TouchedFiles(table)) {
            MemorySession session(md, table);
            session.manager.droppingRecords = true;
            if (uint64_t r = session.Open(md, table)) return r;
            AtomicManager& manager = session.manager;
            MemoryFileHeader_tag& memory = session.memory;
            manager.removingStoredRecords = committed;
            MemoryRoots roots;
            roots.Append(manager.roots, manager.indexCount + 1);
            if (uint64_t r = FlushIndexChanges(*table, nullptr, nullptr, nullptr, &manager, table->addedObjects,
                                               table->PendingObjects()))
                return r;
            // The purge commits the memory file with every page the flush changed; without
            // records it commits nothing, so what the flush changed is committed here.
            if (manager.roots[0] != 0) {
                if (uint64_t r = manager.PurgeTransaction(&memory, md->transactionNumber)) return r;
            } else if (HoldsMemoryChanges(manager, roots, memory)) {
                if (uint64_t r = manager.CommitPages(&memory)) return r;
            }
        }
        SettleIndexStates(md, table, releaseLocks);
        SettleObjectSets(table, releaseLocks);
        return 0;
    });
}

uint64_t WriteBackDeferredMemory(MetaData* md, Table* root) {
    return EachTable(root, [&](Table* table) -> uint64_t {
        if (!table->deferredMemoryFlushed || !table->deferredMemory) return 0;
        MemorySession session(md, table); // its open writes the set
        return session.Open(md, table);
    });
}

// One table's purge of a transaction's records: the records go, and so do the memory-index
// entries of the objects they belonged to; one commit writes both.
static uint64_t PurgeTable(MetaData* md, Table* table, uint32_t transaction) {
    if (!table->mutex) return FormatEngineError(md, ENGINE_TRANSACTION_NEEDED);
    MemorySession session(md, table);
    const bool unopened = table->memoryFile == INVALID_HANDLE_VALUE;
    if (uint64_t r = session.Open(md, table)) {
        // A name the data-file rules refuse at the memory file's place holds nothing of this
        // database (as for a table that is not open: PurgeListedTable).
        if (!unopened || r != (WINDOWS_ERROR | ERROR_ACCESS_DENIED)) return r;
        md->FreeErrorText();
        return 0;
    }
    AtomicManager& manager = session.manager;
    if (manager.roots[0] == 0) return 0;
    UInt64AVLTree* ids = nullptr;
    struct DropIds {
        UInt64AVLTree** set;
        ~DropIds() { UInt64AVLTree::DeleteTree(*set); }
    } drop{&ids};
    if (uint64_t r = manager.PurgeTransactionRecords(transaction, manager.roots[0], &ids, nullptr, nullptr))
        return r;
    if (!ids) return 0;
    return FlushIndexChanges(*table, nullptr, nullptr, &session.memory, &manager, ids, nullptr);
}

bool TableFileDamage(uint64_t result) {
    if ((result & ~uint64_t{0xFFFFFFFF}) != ENGINE_ERROR) return false;
    const auto code = static_cast<EngineCode>(ResultCode(result));
    return IsCorruptionCode(code) && code != ENGINE_CORRUPT_CONTROL && code != ENGINE_CORRUPT_LOG &&
           code != ENGINE_CORRUPT_LOG_ENTRY;
}

void PurgeDamage::Note(uint32_t tableId, uint64_t result) {
    ENGINE_ASSERT(TableFileDamage(result));
    if (tables.empty()) first = result;
    if (std::find(tables.begin(), tables.end(), tableId) == tables.end()) tables.push_back(tableId);
}

uint64_t PurgeExclusiveLeftovers(MetaData* md, Table* table) { return PurgeTable(md, table, 1); }

// What one table's part of a walk over the tables answered: a table whose files answer damage
// is noted in damaged (when given) and the walk goes on.
static uint64_t NoteDamaged(MetaData* md, uint32_t tableId, uint64_t result, PurgeDamage* damaged) {
    if (result == 0 || !damaged || !TableFileDamage(result)) return result;
    damaged->Note(tableId, result);
    md->FreeErrorText();
    return 0;
}

uint64_t PurgeTransactionFromOpenTables(MetaData* md, uint32_t transaction, Table* root,
                                        const std::vector<uint32_t>* keep, PurgeDamage* damaged) {
    return EachTable(root, [&](Table* table) -> uint64_t {
        if (keep && std::find(keep->begin(), keep->end(), table->TableId()) != keep->end()) return 0;
        return NoteDamaged(md, table->TableId(), PurgeTable(md, table, transaction), damaged);
    });
}

// Calls visit(record) for every table of the control file's list (header: its header) in list
// order; the first nonzero answer ends the walk.  The list is copied out: opening a table reads
// the control file into the scratch buffers.
template <class Visit>
static uint64_t EachListedTable(MetaData* md, const ControlFileHeader* header, Visit visit) {
    if (header->memberSlotOffset < CONTROL_HEADER_SIZE) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    const uint32_t length = header->memberSlotOffset - CONTROL_HEADER_SIZE;
    std::vector<uint8_t> area(length ? length : 1);
    if (length)
        if (DWORD error = ReadFileAt(md->controlFile, CONTROL_HEADER_SIZE, area.data(), length))
            return md->ControlFileError(error);
    const TableList list(area.data(), length, header->recordLength, header->tableCount);
    if (!list.Fits()) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    for (uint32_t i = 0; i < list.Count(); ++i) {
        TableRecord record;
        if (!list.RecordAt(list.EntryOffset(i), &record) || !UsableTableRecord(record))
            return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
        if (uint64_t r = visit(record)) return r;
    }
    return 0;
}

// One listed table's part of PurgeTransactionFromAllTables.
static uint64_t PurgeListedTable(MetaData* md, Table** root, const TableRecord& record, bool open,
                                 uint32_t transaction, bool skipUnopenable) {
    Table* table = Table::Find(*root, record.tableId);
    if (!table) {
        const std::u16string path = MemoryFilePath(md, record);
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file, md->controlFile);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        // A name the data-file rules refuse is no memory file of this database: none of its
        // members has records there (the table answers the refusal when it is used).
        if (error == ERROR_ACCESS_DENIED) return 0;
        if (error && skipUnopenable) return 0;
        bool records = false;
        if (error == 0) {
            error = MayHoldRecords(file, &records);
            CloseDataFile(file);
        }
        if (error) return FormatWindowsError(md, error, path.c_str());
        if (!records) return 0;
        if (uint64_t r = OpenTable(md, root, record.tableId, open)) return r;
        table = Table::Find(*root, record.tableId);
        if (!table) return FormatEngineError(md, ENGINE_UNCLASSIFIED);
    }
    return PurgeTable(md, table, transaction);
}

uint64_t PurgeTransactionFromAllTables(MetaData* md, Table** root, const ControlFileHeader* header, bool open,
                                       uint32_t transaction, bool skipUnopenable,
                                       const std::vector<uint32_t>* keep, PurgeDamage* damaged) {
    return EachListedTable(md, header, [&](const TableRecord& record) -> uint64_t {
        if (keep && std::find(keep->begin(), keep->end(), record.tableId) != keep->end()) return 0;
        return NoteDamaged(md, record.tableId, PurgeListedTable(md, root, record, open, transaction, skipUnopenable),
                           damaged);
    });
}

// One table's stamps of the given numbers, zeroed: the object-ID entries read a block at a time
// (a block that a live member's object lock cuts is read entry by entry, and the locked
// entries are passed over: their holder read them and judged their stamps).
static uint64_t ClearTableStamps(MetaData* md, Table* table, const uint32_t* numbers, size_t count) {
    if (!table->mutex) return FormatEngineError(md, ENGINE_TRANSACTION_NEEDED);
    MutexGuard mutex;
    if (uint64_t r = mutex.Wait(md, table->mutex, TABLE_WAIT, table->name, u".qst")) return r;
    TableHeader_tag header{};
    if (uint64_t r = md->ReadTableFileHeader(table->name, table->tableFile, &header, table)) return r;
    auto error = [&](DWORD e) { return FormatWindowsError(md, e, table->name, u".qst"); };
    auto dead = [&](const uint8_t* entry) {
        uint64_t offset = 0;
        uint32_t stamp = 0;
        std::memcpy(&offset, entry, 8);
        std::memcpy(&stamp, entry + 8, 4);
        return !(offset & DELETED_ID_BIT) && stamp != 0 && std::find(numbers, numbers + count, stamp) != numbers + count;
    };
    constexpr uint64_t BLOCK = 341; // entries per read (4 092 bytes)
    std::vector<uint8_t> block(BLOCK * OBJECT_ID_ENTRY_SIZE);
    for (uint64_t first = 1; first <= header.objectIdsIssued; first += BLOCK) {
        const uint64_t n = std::min<uint64_t>(BLOCK, header.objectIdsIssued - first + 1);
        const uint64_t at = header.objectIdBase + OBJECT_ID_ENTRY_SIZE * first;
        DWORD e = ReadFileAt(table->tableFile, at, block.data(), static_cast<DWORD>(n * OBJECT_ID_ENTRY_SIZE));
        const bool cut = e == ERROR_LOCK_VIOLATION;
        if (e && !cut) return error(e);
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t* entry = block.data() + i * OBJECT_ID_ENTRY_SIZE;
            const uint64_t place = at + i * OBJECT_ID_ENTRY_SIZE;
            if (cut && (e = ReadFileAt(table->tableFile, place, entry, OBJECT_ID_ENTRY_SIZE)) != 0) {
                if (e == ERROR_LOCK_VIOLATION) continue;
                return error(e);
            }
            if (!dead(entry)) continue;
            const uint32_t zero = 0;
            e = WriteFileAt(table->tableFile, place + 8, &zero, 4);
            if (e && e != ERROR_LOCK_VIOLATION) return error(e);
        }
    }
    return 0;
}

uint64_t ClearDeadStamps(MetaData* md, Table** root, const ControlFileHeader* header, bool open,
                         const uint32_t* numbers, size_t count, const std::vector<uint32_t>* keep,
                         PurgeDamage* damaged, size_t inKept) {
    ENGINE_ASSERT(inKept <= count);
    if (count == 0) return 0;
    std::vector<uint32_t> before;
    EachTable(*root, [&](Table* table) -> uint64_t {
        before.push_back(table->TableId());
        return 0;
    });
    const uint64_t result = EachListedTable(md, header, [&](const TableRecord& record) -> uint64_t {
        const bool kept = keep && std::find(keep->begin(), keep->end(), record.tableId) != keep->end();
        if (kept && inKept == 0) return 0;
        const size_t clearing = kept ? inKept : count;
        Table* table = Table::Find(*root, record.tableId);
        // A table that cannot be opened keeps its stamps: its readers judge them one by one.
        // One whose files answer damage is noted (a later member given a dead number would
        // take them for its own once the table is mended).
        if (!table)
            if (const uint64_t r = OpenTable(md, root, record.tableId, open))
                return damaged && TableFileDamage(r) ? NoteDamaged(md, record.tableId, r, damaged) : 0;
        table = Table::Find(*root, record.tableId);
        if (!table) return 0;
        return NoteDamaged(md, record.tableId, ClearTableStamps(md, table, numbers, clearing), damaged);
    });
    if (result == 0) md->FreeErrorText(); // what a failed open left
    // The tables opened here only are closed again.
    if (root == &md->openTables) CloseTablesExcept(md, before);
    return result;
}

uint64_t AbortTransaction(MetaData* md, bool releaseLocks) {
    ENGINE_ASSERT(InListedTransactionState(*md));
    md->FreeErrorText();
    if (releaseLocks) ClearLockPosition(md, md->openTables);
    uint64_t result = 0;
    if (md->memberSlotOffset != 0) result = FinishTableTransactions(md, releaseLocks, md->openTables, false);
    md->TrimScratchBuffers(false);
    return result;
}

void LeaveAsDeadMember(MetaData* md, uint64_t range, bool keepNumber) {
    ClearLockPosition(md, md->openTables);
    DestroyOpenTables(md);
    md->holdsFilesAlone = false; // no table is open any more
    md->keptBlock = 0;           // the recovery of the member finds it
    md->commitMarkKept = false;
    if (range == CONTROL_EXCLUSIVE_RANGE) UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    else if (range != 0) UnlockRange(md->controlFile, range + MEMBER_SLOT_LOCK, 4);
    if (!keepNumber) md->transactionNumber = 0;
}

void KeepAsCommittedReader(MetaData* md, uint64_t range) {
    ClearLockPosition(md, md->openTables);
    EachTable(md->openTables, [&](Table* table) -> uint64_t {
        // The commit read every record of the transaction from the file (which wrote what was
        // kept in memory): what is kept now is none of the block's.
        DropDeferredMemory(table);
        table->deferredMemoryFlushed = false;
        table->deletedIdWalk = {};
        SettleIndexStates(md, table, true);
        SettleObjectSets(table, true);
        return 0;
    });
    // The table files' lock checks come back before the range goes.
    SetHoldsFilesAlone(md, false);
    md->keptBlock = 0; // the recovery of the member finds it
    md->commitMarkKept = false;
    if (range == CONTROL_EXCLUSIVE_RANGE) UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    else if (range != 0) UnlockRange(md->controlFile, range + MEMBER_SLOT_LOCK, 4);
    md->givenUpNumber = md->transactionNumber;
    md->memberSlotOffset = 0;
    md->transactionNumber = 0xFFFFFFFF; // lock-free
    ENGINE_ASSERT(InListedTransactionState(*md));
}

uint64_t EndTransaction(MetaData* md) {
    ENGINE_ASSERT(InListedTransactionState(*md));
    // Records that could not be dropped (a memory file that answers damage) stay for the
    // recovery of a member that died here: a shared member's slot keeps its number, and the
    // next begin of any process purges what it can and waits for the damaged tables
    // (DeferBlocklessMember).  The exclusive number's leftovers go at the next exclusive begin
    // (Begin::PurgeDeadExclusive), so the exclusive range is given up as always.
    const uint64_t aborted = AbortTransaction(md, true);
    if (aborted && md->memberSlotOffset != 0 && md->memberSlotOffset != CONTROL_EXCLUSIVE_RANGE) {
        LeaveAsDeadMember(md, md->memberSlotOffset, true);
        md->memberSlotOffset = 0;
    }
    DestroyOpenTables(md);
    // The block the last commit kept (entry count 0) goes before the range; one that cannot be
    // removed stays as space of the log, which no recovery replays.
    if (md->keptBlock != 0 && md->transactionNumber != 0) RemoveLogTransaction(md, md->transactionNumber);
    md->keptBlock = 0;
    md->commitMarkKept = false;
    md->exclusiveLeftovers.clear();
    md->givenUpNumber = 0;
    uint64_t result = 0;
    if (md->transactionNumber != 0) {
        if (md->memberSlotOffset != 0) {
            result = md->ReleaseMemberSlot(md->memberSlotOffset);
        } else if (md->holdsDatabaseMutex && !ReleaseMutex(md->databaseMutex)) {
            const DWORD error = GetLastError();
            result = FormatWindowsError(md, error ? error : ERROR_NOT_OWNER);
        }
    }
    md->memberSlotOffset = 0;
    md->transactionNumber = 0;
    md->holdsDatabaseMutex = false;
    md->holdsFilesAlone = false; // no table is open any more
    md->TrimScratchBuffers(true);
    ENGINE_ASSERT(InListedTransactionState(*md)); // OPEN
    return aborted ? aborted : result;
}

// The body bytes of one table's table-data entry of a commit block: the head, the deleted IDs
// and the pending records; 0 for a table without pending changes.
static uint64_t TableDataSize(const Table* table) {
    if (!table->addedObjects && !table->HasPendingObjects() && !table->deletedObjects) return 0;
    const uint64_t idBytes = table->ObjectHeaderSize() == 10 ? 8 : 4;
    return 24 + uint64_t{table->deletedCount} * idBytes + table->pendingBytes;
}

void SumTableDataRecordSizes(Table* root, uint64_t* sum) {
    EachTable(root, [&](Table* table) -> uint64_t {
        *sum += TableDataSize(table);
        return 0;
    });
}

