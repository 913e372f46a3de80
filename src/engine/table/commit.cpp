// The commit of a shared or exclusive transaction: one log block with a table-data entry per
// changed table, then the changes applied to the index, memory and table files.
//
// States of a commit (what a crash leaves):
//   before the reservation      nothing of the commit; once a reserving commit has gathered
//                               its block (range given up): stamps that readers find stale
//   block reserved, being written (lock on block offset 24; commit mark 1 under cyclical
//                               logging and for exclusive commits): an incomplete block that
//                               recovery discards; stamps that readers find stale
//   block complete, applying    a complete block that recovery replays
//   applied                     single log: the block's entry count 0 (kept for the next commit
//                               of the transaction, removed at its end); cyclical: mark 0;
//                               range restored
//
// Flush order of a one-object commit in its transaction's steady state (single log, a table
// with an index; the flushes numbered, "-" where a file is written without one):
//   - log file       the kept block's entry count 0 (written again; the last commit wrote it)
//   - control file   flushed only when written since its last flush (the first commit of a
//                    shared member, an exclusive mark set), before the first stamp
//   1 log file       the entries and the zero fill, with the count 0 (or, when a mix of old
//                    and new sectors could pass the old head's checksum, the count 0 alone
//                    first and the entries after the stamps: one flush more)
//   2 table file     the stamps of edited and deleted objects, and with them the table file's
//                    update planned and its journal entries written past the records end,
//                    not armed (none of this, and no flush, for adds)
//   3 log file       the head bytes 8..31
//   4-6 index file   journal records; armed header; pages in place
//   7 index file     disarmed header
//   - memory file    no flush
//   8-11 table file  journal entries (an add; a commit with stamps flushed them at 2);
//                    armed header; stores, links and free blocks in place; disarmed header
//                    (table/applyedits.h)
// Ten flushes for an add, a rewrite and a delete (a delete of the top ID journals nothing: its
// stamps' flush is the tenth), where the log update, the separate flushes of the block's
// entries and head, the removal and the stamps' own flush took sixteen or seventeen; the first
// commit of a transaction reserves its block (four log flushes, below).  Under cyclical logging
// every commit reserves its block and sets its mark: 13 for an add, 14 for a rewrite and a
// delete (below).
// The argument for each change:
// - The block outlives its commit: after the apply it gets one aligned write of entry count 0
//   with no flush of its own, instead of a journaled removal (four flushes).  A power loss
//   that drops that write leaves a complete block whose changes are applied: the state between
//   an apply and its removal, which the replay recognises (stamps, deleted-ID list, memory-file
//   records, index contents).  This process writes no stamp of the number before the count 0
//   is durable: a kept block takes its stamps after its first flush, a reserving commit makes
//   its own log writes durable before its stamps (a removal of the kept block flushes anyway,
//   and with none written nothing is flushed).  Another member's stamps carry its own number,
//   at which the replay of the old block stops (as at the stamp 0 its apply left), and every
//   apply follows its own commit's log flushes, which carry the whole file, whoever wrote it.
//   So the count 0 is durable before any later change that a replay of the old block could
//   undo (a stamp of this number on an object another process changed since, or a deleted
//   object the old block added).
// - The next commit of the transaction writes into that block when it is long enough and not
//   much longer (MetaData::keptBlock): no reservation, no index page, no free block.  Its
//   entries go out before the count 0 is known durable, in the same flush, only when every
//   mix that a power loss can leave of the old body and the new one (each 512-byte sector of
//   the file old or new; a 4 KiB page is a union of sectors) other than the old body itself
//   fails the old head's XOR checksum: the changed sectors' checksum differences must be
//   nonzero and linearly independent, so no nonempty set of them cancels (CommitBlock::
//   NoMixMatches).  The old head over the old body is the applied block of the last commit,
//   harmless to replay as above; over a mix it is damaged and not replayed.  Otherwise (more
//   than 64 changed sectors, a dependent set) the count 0 is flushed first, as a head still
//   counting old entries over a mix of old and new ones could pass the checksum.  The stamps
//   follow that flush and precede the head: a replay of the old block must never meet this
//   commit's stamps, and this commit's block must never count without them.  A block that
//   does not fit is removed and a new one reserved.
// - A block that is reserved (the first commit of a transaction, or a kept block that does not
//   fit) is gathered first: the control file (as below), then the entries read into memory
//   and the stamps written and flushed (table file), each table under its mutex and no mutex
//   of the log held.  Then, under the log mutex, the block is written inside the reservation's
//   update (log/logfile.h, LogBlockFill): journal records, flush; armed header, flush; index
//   pages, the block head with entry count 0, the entries and the zero fill, flush; the
//   complete head and the disarmed header, flush.  Four log flushes instead of six.  A crash
//   with the header still armed rolls the update forward, which writes the head with entry
//   count 0 again: the block is incomplete, as it would be without its head.  The entries and
//   the stamps are durable before the head is written; the head and the disarm share the last
//   flush, both after that.  Stamps before the reservation are stamps of a commit in progress,
//   as before: a failure from there on leaves the member dead, and its recovery clears them.
//   Under cyclical logging the complete blocks of this number's earlier commits stay, and the
//   recovery of a member whose mark is set replays the newest block of its number: the mark
//   and the stamps may only come once this commit's block is reserved.  There the mark is set
//   inside the update (before the entries), and a commit with stamps writes its head after
//   the update, with the log mutex given up: stamps (flush), head (flush), two flushes more.
//   The commit holds the lock on block offset 24 inside the update, so a writer killed there
//   may still hold it when the next update rolls it forward; that write waits for it
//   (log/logfile.h, WhileDeadWriterLocks).  A block longer than GATHERED_BLOCK is reserved
//   alone (four flushes), and its entries (flush), stamps (flush) and head (flush) are
//   written after the log mutex is given up, as the entries of a large commit do not wait in
//   memory.
// - The stamps' flush carries the table file's journal entries of the update that the apply
//   makes (table/applyedits.h, PreparedObjectEdits): under the table mutex, after the stamps,
//   the update is planned from the header and the records as they are and its entries are
//   written past the records end, unarmed; the apply, under the mutex again, arms them without
//   a flush of their own when the header is still the one planned from and the file still
//   holds the entries as written.  Entries past the records end under a clean header are what
//   an update stopped before its header leaves: nothing reads them, the next update writes
//   over them or cuts them off, so every state a crash or power loss leaves before the arm is
//   one the recovery already meets (stamps that readers find stale, and a complete or
//   incomplete block, as before).  Between the stamps and the apply the mutex is given up
//   (the stamps' flush, the head, another table's stamps): every update of the table by
//   another process in that time (a commit's apply, a replay, the repair of an update) moves
//   the table file's change counter, so the counter where the plan left it, a header equal to
//   the planned one and the entries in place mean none came between (table/applyedits.h),
//   and the plan (entries, free chain, deleted-ID list) still holds; the
//   entries then are the bytes the stamps' flush made durable (a later write over them would
//   show), as the separate flush before the arm made them before.  Otherwise the apply plans
//   and writes the update as it did, with its own flush of the entries.  A plan with skipped
//   IDs past the records end is not written ahead (those entries precede the journal and the
//   plan's in-place writes do not repeat them), nor one without journal entries (nothing to
//   flush).  The head still follows the stamps' flush, the apply the head, and the index file
//   precedes the table file's armed header.
// - Lock order (core/metadata.h): the log mutex is never held across a wait for a table
//   mutex.  A gathered block waits for the table mutexes before it takes the log mutex, a long
//   one after it gave it up, and a kept block takes no log mutex: only this transaction writes
//   it.  A member that holds a table mutex and waits for the log mutex therefore never waits
//   for a commit that waits for that table.
// - The exclusive transaction's commit mark stays 1 from its first commit to its end with the
//   single log (MetaData::commitMarkKept), so later commits neither write nor flush it.  Mark 1
//   with a block of entry count 0 is a member that died between commits: its recovery finds the
//   block incomplete and removes it; the end of the transaction clears the mark.  Under
//   cyclical logging the blocks stay complete, so the mark is cleared after every commit.
// Kept as they were: the control file (member slot, transaction counter, mark) before the
// first stamp (so before the head too: a stamp that outlived a counter lost with the power
// would carry a number that the next begin hands out again), the stamps and the entries before
// the head, the head before the apply, the index file durable before the table file, and the
// four flushes of the index and table files each: their journal records lie where earlier
// journals lie, so the records are flushed before the header that arms them, and the disarm is
// flushed before a later journal may overwrite them (a journal written over a disarm that a
// power loss drops would be rolled back after its pages went in place).  The stamps no longer
// precede the entries: entries count for nothing until the head does.
// Mutexes across flushes: the stamps' flush (table file, StampTable) runs with the table mutex
// given up.  The mutex guards the stamp writes (a stamp run writes back the record words it read, which a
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
#include "core/smallvector.h"
#include "core/table.h"
#include "index/indexfile.h"
#include "table/applyedits.h"
#include "table/commithooks.h"
#include "table/indexpositions.h"
#include "log/logfile.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr DWORD DATABASE_WAIT = 600000;
constexpr uint32_t WRITE_BUFFER = 1 << 20; // block bytes gathered before one write
// How much longer than a commit needs a kept block may be and still take it (the zero fill).
constexpr uint64_t KEPT_BLOCK_SLACK = 4096;
// The longest block whose body a reserving commit gathers in memory before it takes the log
// mutex; a longer one is written after the log mutex is given up (two log flushes more).
constexpr uint64_t GATHERED_BLOCK = uint64_t{4} << 20;
// A kept block's new body goes out in the same flush as its entry count 0 only when at most
// this many sectors of it changed (CommitBlock::NoMixMatches).
constexpr uint64_t MIX_SECTOR = 512;
constexpr uint64_t MIX_SECTORS = 64;
// The most storage a commit keeps for the next one's block body (beside the kept body itself).
constexpr uint64_t SPARE_BODY_BYTES = MIX_SECTORS * MIX_SECTOR;

template <typename Visit> uint64_t EachTable(Table* node, Visit&& visit) {
    for (; node; node = static_cast<Table*>(node->right)) {
        if (uint64_t r = EachTable(static_cast<Table*>(node->left), visit)) return r;
        if (uint64_t r = visit(node)) return r;
    }
    return 0;
}

bool HasPendingChanges(const Table* table) {
    return table->addedObjects || table->HasPendingObjects() || table->deletedObjects;
}

// Before anything of a commit is written: a table with changes that a dead member's entry
// waits for (objects::RefuseWaitingTable) refuses them, for this process learnt of the entry
// first (a member that died since is recovered, as before a read).  Its pending changes stay
// for an abort.
uint64_t RefuseWaitingTables(MetaData* md) {
    if (uint64_t r = objects::RecoverDeadBeforeReading(md)) return r;
    if (md->deferredMembers.empty()) return 0;
    return EachTable(md->openTables, [&](Table* table) -> uint64_t {
        return HasPendingChanges(table) ? objects::RefuseWaitingTable(md, table) : 0;
    });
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
// A commit of a few objects keeps its records on the stack.
using PendingRecords = SmallVector<PendingRecord, 8>;

// The records of a transaction in ascending object ID: down the first children of the record
// tree to the first leaf, then leaf by leaf.
uint64_t CollectRecords(MetaData* md, Table* table, AtomicManager& manager, uint32_t transaction,
                        PendingRecords* records) {
    uint64_t at = manager.roots[0];
    // With a buffer at hand each page comes in one read, without asking for its length and the
    // file's size first (AtomicManager::ReadPage).  The record's scratch buffer serves (a page
    // longer than it makes ReadPage grow it; the end of the call trims it again).
    constexpr uint32_t FIRST_READ = 4096;
    md->GrowScratch(PAGE_SCRATCH, FIRST_READ, FIRST_READ);
    uint8_t** scratch = &md->scratch[PAGE_SCRATCH - 1];
    uint32_t* capacity = &md->scratchCapacity[PAGE_SCRATCH - 1];
    auto corrupt = [&] { return FormatEngineError(md, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm"); };
    const uint64_t floor = MemoryHeaderArea(manager.indexCount);
    for (uint32_t depth = 0; at != 0; ++depth) {
        if (depth > 64 || at < floor || at >= manager.memoryEnd) return corrupt();
        uint8_t* image = nullptr;
        if (uint64_t r = manager.ReadPage(true, at, &image, scratch, capacity)) return r;
        if (!image) return corrupt();
        const RecordPage page{image};
        if (page.Tag() == PAGE_TAG_LEAF) break;
        if (page.Tag() != PAGE_TAG_INTERNAL || page.Length() < RECORD_PAGE_SIZE) return corrupt();
        at = page.Child(0);
    }
    for (uint64_t leaves = 0; at != 0; ++leaves) {
        if (leaves > manager.memoryEnd / RECORD_PAGE_SIZE || at < floor || at >= manager.memoryEnd) return corrupt();
        uint8_t* image = nullptr;
        if (uint64_t r = manager.ReadPage(true, at, &image, scratch, capacity)) return r;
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
    // The buffer is the record's spare one (MetaData::spareBlockBody), given back at the end.
    BlockWriter(MetaData* md, HANDLE file, uint64_t at) : md_(md), file_(file), at_(at) {
        buffer_.swap(md->spareBlockBody);
    }
    ~BlockWriter() {
        buffer_.clear();
        if (buffer_.capacity() <= SPARE_BODY_BYTES) md_->spareBlockBody.swap(buffer_);
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    uint64_t Put(const void* bytes, uint64_t count) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        while (count) {
            const uint64_t n = keepAll_ ? count : std::min<uint64_t>(count, WRITE_BUFFER - buffer_.size());
            buffer_.insert(buffer_.end(), p, p + n);
            p += n;
            count -= n;
            if (buffer_.size() == WRITE_BUFFER && !keepAll_)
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
    // Writes what waits in Buffered().  With whole: bytes that were all the writer ever wrote
    // (nothing went out before) are moved into *whole once written; it is emptied otherwise.
    uint64_t Drain(std::vector<uint8_t>* whole = nullptr) {
        if (whole) whole->clear();
        if (buffer_.empty()) return 0;
        const uint64_t count = buffer_.size();
        phase_ = XorChecksum64(checksum_, buffer_.data(), count, phase_);
        if (DWORD error = WriteFileAt(file_, at_ + written_, buffer_.data(), static_cast<uint32_t>(count)))
            return LogFileError(md_, error);
        if (whole && written_ == 0) whole->swap(buffer_);
        written_ += count;
        buffer_.clear();
        return 0;
    }
    uint64_t Total() const { return written_ + buffer_.size(); }
    uint64_t Checksum() const { return checksum_; }
    // Nothing written yet: every byte so far waits in Buffered().
    bool NoneWritten() const { return written_ == 0; }
    const std::vector<uint8_t>& Buffered() const { return buffer_; }
    // Keeps every byte put in memory until Drain (a body gathered before its block exists).
    void KeepAll() { keepAll_ = true; }
    // Where the bytes go: the block's entries, once it is placed (nothing written yet).
    void Place(HANDLE file, uint64_t at) {
        ENGINE_ASSERT(written_ == 0);
        file_ = file;
        at_ = at;
    }

private:
    MetaData* md_;
    HANDLE file_;
    uint64_t at_;
    bool keepAll_ = false;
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

namespace {

// The table-file updates of a commit planned with its stamps, their journal entries flushed
// with them (table/applyedits.h, PreparedObjectEdits), by table.
class PreparedUpdates {
public:
    PreparedObjectEdits* Add(Table* table) {
        try {
            updates_.emplace_back(table, std::make_unique<PreparedObjectEdits>());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return updates_.back().second.get();
    }
    PreparedObjectEdits* Find(const Table* table) const {
        for (const auto& [t, update] : updates_)
            if (t == table && update->Ready()) return update.get();
        return nullptr;
    }

private:
    std::vector<std::pair<const Table*, std::unique_ptr<PreparedObjectEdits>>> updates_;
};

// What the table-file update of a commit stores and deletes: the transaction's records in the
// memory file and its deleted IDs.
ObjectEditInput EditInput(MetaData* md, Table* table, const PendingRecords& records) {
    ObjectEditInput input;
    input.source = table->memoryFile;
    input.transaction = md->transactionNumber;
    EachId(table->deletedObjects, [&](uint64_t id) { input.deleted.push_back(id); });
    input.stores.reserve(records.size());
    for (const PendingRecord& r : records)
        input.stores.push_back({r.id, r.offset, r.length, InSet(table->addedObjects, r.id)});
    return input;
}

// Under the table mutex, after the stamps: the table-file update planned and its journal
// entries written, for the stamps' flush to carry.  A failure here leaves the update to the
// apply, which meets whatever stopped it there again.
void PrepareUpdate(MetaData* md, Table* table, PreparedUpdates* updates) {
    PreparedObjectEdits* update = updates ? updates->Add(table) : nullptr;
    if (!update) return;
    const FileChangeSection counted(table->tableFile, FileChangeReach::OWN_HANDLES);
    TableHeader_tag header{};
    MemoryFileHeader_tag memoryHeader{};
    AtomicManager manager(md, table);
    PendingRecords records;
    uint64_t r = md->ReadTableFileHeader(table->name, table->tableFile, &header, table);
    if (r == 0) r = OpenMemoryFile(table, &manager, &memoryHeader);
    if (r == 0) {
        manager.Attach(table->indexFile, nullptr, table->memoryFile, &memoryHeader);
        r = CollectRecords(md, table, manager, md->transactionNumber, &records);
    }
    if (r == 0) {
        ObjectEditInput input = EditInput(md, table, records);
        records = PendingRecords(); // the input holds what the update needs
        r = update->Prepare(md, table, header, std::move(input));
    }
    if (r != 0) md->FreeErrorText();
}

} // namespace

// The stamps of one table's edited and deleted objects, durable before the caller goes on; with
// them the journal entries of the table's update when updates is given.
static uint64_t StampTable(MetaData* md, Table* table, PreparedUpdates* updates) {
    if (!table->deletedObjects && !table->HasPendingObjects()) return 0;
    if (!table->mutex) return FormatWindowsError(md, ERROR_INVALID_HANDLE, table->name, u".qst");
    MutexGuard mutex;
    if (uint64_t r = mutex.Wait(md, table->mutex, INFINITE, table->name, u".qst")) return r;
    const uint32_t tx = md->transactionNumber;
    if (table->deletedObjects)
        if (uint64_t r = StampObjectEntries(md, table, table->deletedObjects, tx)) return r;
    if (table->HasPendingObjects())
        if (uint64_t r = StampObjectEntries(md, table, table->PendingObjects(), tx)) return r;
    PrepareUpdate(md, table, updates);
    // The stamps' flush runs without the table mutex (see the header): others apply, stamp and
    // read the table meanwhile.
    mutex.Release();
    if (commit_test::hook) commit_test::hook(commit_test::Point::StampsWritten);
    if (DWORD error = FlushOwnWrites(table->tableFile)) return FormatWindowsError(md, error, table->name, u".qst");
    return 0;
}

// The log entry of one table: the entry head, the deleted IDs and the records.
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
    }
    if (!table->addedObjects && !table->HasPendingObjects()) return 0;
    if (uint64_t r = OpenMemoryFile(table, &session.manager, &session.memoryHeader)) return r;
    session.manager.Attach(table->indexFile, nullptr, table->memoryFile, &session.memoryHeader);
    PendingRecords records;
    if (uint64_t r = CollectRecords(md, table, session.manager, tx, &records)) return r;
    uint64_t bytes = 0;
    // The records go by ID; they are read in file order, where a transaction that changed its
    // objects in another order has put them.
    SmallVector<OrderedPieces::Piece, 8> pieces;
    pieces.reserve(records.size());
    for (const PendingRecord& record : records) {
        bytes += (uint64_t{record.length} + 7) & ~uint64_t{3};
        if (bytes > table->pendingBytes)
            return FormatEngineError(md, ENGINE_CORRUPT_LOG, nullptr, nullptr, static_cast<int64_t>(bytes),
                                     static_cast<int64_t>(table->pendingBytes));
        pieces.push_back({record.offset + 4, record.length});
    }
    // Fewer records than the transaction put there: the memory file was made anew behind the
    // transaction's back (cut by its path, and renewed by another process): the changes it
    // held are gone, and the commit answers so before its block counts.
    if (bytes != table->pendingBytes) return FormatEngineError(md, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
    OrderedPieces source(table->memoryFile, pieces.data(), pieces.size());
    static const uint8_t zeros[4] = {};
    for (size_t i = 0; i < records.size(); ++i) {
        // u32 length, the bytes, zeros up to a multiple of 4.
        const uint32_t length = records[i].length;
        const uint8_t* image = nullptr;
        if (DWORD error = source.Get(i, &image)) return FormatWindowsError(md, error, table->name, u".qsm");
        if (uint64_t r = block.Put(&length, 4)) return r;
        if (uint64_t r = block.Put(image, length)) return r;
        if (uint64_t r = block.Put(zeros, (4 - length % 4) % 4)) return r;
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
        ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->PendingObjects());
        UInt64AVLTree::DeleteTree(table->addedObjects);
        table->lockedObjects = table->PendingObjects() = table->addedObjects = nullptr;
        table->currentObjectId = 0;
    } else if (DWORD error = AcquireObjectLocks(table->tableFile, table->objectIdBase, table->addedObjects)) {
        // The sets stay as they are: closing the table releases what they hold.
        return FormatWindowsError(nullptr, error);
    } else {
        for (UInt64AVLTree** set : {&table->PendingObjects(), &table->addedObjects}) {
            UInt64AVLTree* node = nullptr;
            while (*set) {
                UInt64AVLTree::UnlinkLeftmost(set, &node);
                node->left = node->right = nullptr;
                node->balance = 0;
                UInt64AVLTree::InsertWithKey(node, &table->lockedObjects, node->key);
            }
        }
    }
    UInt64AVLTree::DeleteTree(table->PendingObjects());
    UInt64AVLTree::DeleteTree(table->addedObjects);
    table->PendingObjects() = table->addedObjects = nullptr;
    table->addedCount = 0;
    table->pendingBytes = 0;
    DropMemoryFileUse(table);
    return 0;
}

// What the index flush of a commit answered.  An engine code that is no damage code yet (a key
// to delete that the tree lacks, one to insert that it holds, a stored object that gives no
// key) says that the index disagrees with the data the transaction read: the index file's
// damage.  Damage other than the memory file's costs the index file its contents at once
// (nothing of the flush was committed): the replay of the block, which the caller's answer
// leaves to the next begin, then finds it empty and builds it from the table file before it
// applies the entry, where a damaged page could pass for the entry's changes in place.  System
// failures stay as they are.
static uint64_t IndexApplyFailure(MetaData* md, Table* table, uint64_t result) {
    if ((result & ~uint64_t{0xFFFFFFFF}) != ENGINE_ERROR) return result;
    if (!IsDamageResult(result)) result = FormatEngineError(md, ENGINE_CORRUPT_INDEX_FILE);
    if (IsEngineResult(result, ENGINE_CORRUPT_MEMORY_FILE)) return result;
    indexfile::DropDamagedIndexFile(md, table); // a failure leaves the damage to the replay
    return result;
}

// Applies one table's pending changes: index and memory files first, then the table file (its
// update prepared with the stamps when no other update of the table came between).
static uint64_t CommitTableEdits(MetaData* md, Table* table, bool releaseLocks, PreparedObjectEdits* prepared) {
    if (!table->mutex) return FormatWindowsError(md, ERROR_INVALID_HANDLE, table->name, u".qst");
    TableSession session(md, table);
    if (uint64_t r = session.Open(md, table, true)) return r;
    const FileChangeSection counted(table->tableFile, FileChangeReach::OWN_HANDLES);
    if (prepared && !prepared->StillInPlace(session.tableHeader)) prepared = nullptr;
    if (uint64_t r = FlushIndexChanges(*table, &session.tableHeader, table->indexCount ? &session.indexHeader : nullptr,
                                       &session.memoryHeader, &session.manager, table->addedObjects,
                                       table->PendingObjects()))
        return IndexApplyFailure(md, table, r);
    if (prepared) {
        if (uint64_t r = prepared->Finish(&session.tableHeader)) return r;
    } else {
        // The records' list goes before the update is planned: the input holds what it needs.
        ObjectEditInput input;
        {
            PendingRecords records;
            if (uint64_t r = CollectRecords(md, table, session.manager, md->transactionNumber, &records)) return r;
            input = EditInput(md, table, records);
        }
        if (uint64_t r = ApplyObjectEdits(md, table, &session.tableHeader, input)) return r;
    }
    ReturnPendingKeyTrees(table);
    if (releaseLocks) DropIndexPositions(table);
    else SettleCurrentObjectKeys(md, table, true);
    return SettleCommittedSets(table, releaseLocks);
}

static uint64_t CommitPendingEdits(MetaData* md, Table* root, bool releaseLocks, const PreparedUpdates& prepared) {
    return EachTable(root, [&](Table* table) -> uint64_t {
        if (!HasPendingChanges(table)) return 0;
        return CommitTableEdits(md, table, releaseLocks, prepared.Find(table));
    });
}

namespace {

// The block of one commit: its entries and zero fill with the stamps, then its head bytes
// 8..31 once the entries and the stamps are durable.  The caller flushes the log file after
// Body and after Head.  Three ways to a block:
// - Gather (a reserved block whose body fits in memory): the entries are gathered and the
//   stamps taken under the table mutexes before the log mutex is taken; Body and Head run
//   inside the reservation's update and take no mutex.
// - a kept block (WriteOverKeptBlock): Body takes the table mutexes; no log mutex is held.
// - a reserved block too long to gather: reserved and locked under the log mutex, which is
//   given up before Body takes the table mutexes.
class CommitBlock final : public LogBlockFill {
public:
    CommitBlock(MetaData* md, LogBlockHeader_tag* head, bool marked, bool keepMark)
        : md_(md), head_(head), marked_(marked), keepMark_(keepMark), block_(md, INVALID_HANDLE_VALUE, 0) {}

    // The current log file, once the log is rolled.
    void UseFile(HANDLE file) { file_ = file; }

    // Gives up the range and makes the member slot, the transaction counter (and the mark)
    // durable before the first stamp: a stamp that outlived a counter lost with the power would
    // carry a number that the next begin hands out again.  From here on a failure leaves the
    // member as a dead one.
    uint64_t Start() {
        started = true;
        range = md_->memberSlotOffset;
        md_->memberSlotOffset = 0;
        if (marked_ && !md_->commitMarkKept) {
            const uint32_t one = 1;
            if (DWORD error = WriteFileAt(md_->controlFile, range + 4, &one, 4)) return md_->ControlFileError(error);
        }
        if (DWORD error = FlushOwnWrites(md_->controlFile)) return md_->ControlFileError(error);
        return 0;
    }
    // The entries kept in memory, before the log mutex; with stamps (single log) the stamps
    // taken and flushed too.  Under cyclical logging the complete blocks of earlier commits of
    // this number stay, and the recovery of a member whose mark is set replays the newest: the
    // mark and the stamps wait until this commit's block is the newest (Body, AfterUpdate).
    uint64_t Gather(bool stamps) {
        block_.KeepAll();
        gathered_ = true;
        if (!stamps) return Entries();
        if (uint64_t r = Start()) return r;
        if (uint64_t r = Entries()) return r;
        // A block of this number that this process ended with entry count 0 and has not flushed
        // since (its removal failed) counts for nothing before the first stamp.
        if (md_->logFile != INVALID_HANDLE_VALUE)
            if (DWORD error = FlushOwnWrites(md_->logFile)) return LogFileError(md_, error);
        stamped_ = true;
        return Stamps();
    }
    // After the reservation's update, with the log mutex given up: the stamps that could not be
    // taken before it, then the head (the caller flushes the log file).  Nothing to do when the
    // head went out with the update.
    bool HeadDeferred() const { return headDeferred_; }
    uint64_t StampsAndHead() {
        headDeferred_ = false;
        stamped_ = true;
        if (uint64_t r = Stamps()) return r;
        return Head();
    }
    // The lock on block offset 24: the block is being written.  A block just placed here was
    // lost by a writer that died; its lock may outlive it briefly.
    uint64_t Lock(uint64_t position) {
        position_ = position;
        if (DWORD error = WhileDeadWriterLocks([&] { return LockRange(file_, position + 24, 4); }))
            return LogFileError(md_, error);
        locked = true;
        return 0;
    }
    uint64_t Body(uint64_t position, uint64_t length) override {
        if (!locked)
            if (uint64_t r = Lock(position)) return r;
        if (!started)
            if (uint64_t r = Start()) return r;
        block_.Place(file_, position + LOG_BLOCK_HEAD);
        if (!gathered_)
            if (uint64_t r = Entries()) return r;
        if (block_.Total() > length - LOG_BLOCK_HEAD) return FormatEngineError(md_, ENGINE_CORRUPT_LOG);
        if (uint64_t r = block_.Zeros(length - LOG_BLOCK_HEAD - block_.Total())) return r;
        // A body short enough for the next commit's sector comparison is kept for it (the block
        // may become the transaction's kept block).
        std::vector<uint8_t>* whole = block_.Buffered().size() <= MIX_SECTORS * MIX_SECTOR ? &md_->keptBlockBody : nullptr;
        if (kept_) {
            // The kept block's entry count 0 (written, not yet durable) goes out with the new
            // entries in one flush when no mix of old and new sectors can match the old head's
            // checksum; else it is made durable first.
            bool together = false;
            if (uint64_t r = NoMixMatches(position + LOG_BLOCK_HEAD, &together)) return r;
            if (!together)
                if (DWORD error = FlushOwnWrites(file_)) return LogFileError(md_, error);
            if (uint64_t r = block_.Drain(whole)) return r;
            if (together)
                if (DWORD error = FlushOwnWrites(file_)) return LogFileError(md_, error);
        } else if (uint64_t r = block_.Drain(whole)) {
            return r;
        }
        if (!whole) md_->keptBlockBody.clear();
        checksum_ = block_.Checksum();
        // The stamps, durable before the head counts (and, in a kept block, after its count 0).
        if (gathered_) return 0;
        stamped_ = true;
        return Stamps();
    }
    // This commit writes into the block the transaction's last commit kept (entry count 0
    // written over its head before Body).
    void WriteOverKeptBlock() { kept_ = true; }
    // The head counts once the entries and the stamps are durable; the control file already is.
    uint64_t Head() override {
        if (!stamped_ && NeedsStamps()) {
            // Inside the update, with the log mutex held: the stamps wait for its end.
            headDeferred_ = true;
            return 0;
        }
        if (marked_ && keepMark_) md_->commitMarkKept = true;
        if (commit_test::hook) commit_test::hook(commit_test::Point::EntriesWritten);
        head_->entryCount = entries_;
        head_->checksum = checksum_;
        if (DWORD error = WriteFileAt(file_, position_ + 8, reinterpret_cast<uint8_t*>(head_) + 8, 24))
            return LogFileError(md_, error);
        return 0;
    }
    // The tables' updates prepared with the stamps.
    const PreparedUpdates& Prepared() const { return prepared_; }
    // Gives up the lock on block offset 24 (the block is complete, or the commit failed).
    void Unlock() {
        if (locked) UnlockRange(file_, position_ + 24, 4);
        locked = false;
    }

    bool started = false; // Start ran: the range is given up
    bool locked = false;
    uint64_t range = 0; // the range the transaction held

private:
    // The table-data entries, each under its table's mutex.
    uint64_t Entries() {
        return EachTable(md_->openTables, [&](Table* table) -> uint64_t {
            return HasPendingChanges(table) ? WriteTableEntry(md_, table, block_, &entries_) : 0;
        });
    }
    uint64_t Stamps() {
        return EachTable(md_->openTables, [&](Table* table) -> uint64_t {
            return HasPendingChanges(table) ? StampTable(md_, table, &prepared_) : 0;
        });
    }
    // Whether some table has edited or deleted objects to stamp.
    bool NeedsStamps() {
        return EachTable(md_->openTables, [&](Table* table) -> uint64_t {
                   return table->deletedObjects || table->HasPendingObjects() ? 1 : 0;
               }) != 0;
    }
    // Whether every mix of the kept block's old body and the new one (each 512-byte sector of
    // the file old or new, as a power loss can leave them) other than the old body itself
    // fails the old head's XOR checksum: true when the changed sectors' checksum differences
    // are nonzero and linearly independent (no nonempty set of them XORs to 0).  Larger units
    // (4 KiB pages) are unions of sectors, whose differences stay independent.  Needs the whole
    // new body still in the writer's buffer, and at most 64 changed sectors.  The old body is
    // the one the transaction's last commit wrote (MetaData::keptBlockBody) when it kept it:
    // the block is this transaction's alone, and its head, just read, is still the one that
    // commit ended; else it is read.
    uint64_t NoMixMatches(uint64_t at, bool* none) {
        constexpr uint64_t SECTOR = MIX_SECTOR;
        *none = false;
        const std::vector<uint8_t>& after = block_.Buffered();
        if (!block_.NoneWritten() || after.size() > MIX_SECTORS * SECTOR) return 0;
        std::vector<uint8_t> read;
        const std::vector<uint8_t>* old = &md_->keptBlockBody;
        if (old->size() != after.size()) {
            read.resize(after.size());
            if (DWORD error = ReadFileAt(file_, at, read.data(), static_cast<uint32_t>(read.size())))
                return LogFileError(md_, error);
            old = &read;
        }
        const std::vector<uint8_t>& before = *old;
        uint64_t basis[64] = {}; // basis[b]: a reduced difference whose top bit is b
        for (uint64_t i = 0; i < after.size();) {
            const uint64_t n = std::min<uint64_t>(after.size() - i, SECTOR - (at + i) % SECTOR);
            if (std::memcmp(before.data() + i, after.data() + i, n) != 0) {
                uint64_t d = 0;
                const auto phase = static_cast<uint32_t>(i % 8);
                XorChecksum64(d, before.data() + i, n, phase);
                XorChecksum64(d, after.data() + i, n, phase);
                for (int bit = 63; bit >= 0 && d != 0; --bit) {
                    if ((d >> bit & 1) == 0) continue;
                    if (basis[bit] == 0) {
                        basis[bit] = d;
                        break;
                    }
                    d ^= basis[bit];
                }
                if (d == 0) return 0; // dependent on the sectors before it (or a zero difference)
            }
            i += n;
        }
        *none = true;
        return 0;
    }

    MetaData* md_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    LogBlockHeader_tag* head_;
    bool marked_, keepMark_;
    bool kept_ = false;
    bool gathered_ = false;
    bool stamped_ = false;       // the stamps are taken (or are for Body to take)
    bool headDeferred_ = false;  // the update ended without the head: StampsAndHead
    BlockWriter block_;
    PreparedUpdates prepared_;
    uint64_t position_ = 0;
    uint32_t entries_ = 0;
    uint64_t checksum_ = 0;
};

// The block the transaction's last commit left (MetaData::keptBlock) takes this commit's
// entries when it is long enough and not too long for them, and still holds this transaction's
// ended block.
bool KeptBlockFits(MetaData* md, HANDLE file, uint64_t length) {
    if (md->keptBlock == 0 || md->keptBlockLength < length || md->keptBlockLength > 2 * length + KEPT_BLOCK_SLACK)
        return false;
    LogBlockHeader_tag head{};
    if (ReadFileAt(file, md->keptBlock, &head, LOG_BLOCK_HEAD) != 0) return false;
    return IsSingleLogMagic(head.magic) && head.length == md->keptBlockLength &&
           head.transaction == md->transactionNumber && head.entryCount == 0;
}

} // namespace

uint64_t CommitTransaction(MetaData* md, bool releaseLocks) {
    if (!md->DatabaseOpen() || md->transactionNumber == 0) return FormatEngineError(md, ENGINE_NO_TRANSACTION);
    if (md->memberSlotOffset == 0) return FormatEngineError(md, ENGINE_TRANSACTION_NEEDED);
    // A shared member or the exclusive transaction with its range.
    ENGINE_ASSERT(InListedTransactionState(*md) && md->transactionNumber != 0xFFFFFFFF);
    uint64_t sum = 0;
    SumTableDataRecordSizes(md->openTables, &sum);
    if (sum == 0) {
        if (uint64_t r = WriteBackDeferredMemory(md, md->openTables)) return r;
        if (releaseLocks) {
            ClearLockPosition(md, md->openTables);
            ReleaseTablePendingState(md->openTables);
        }
        return 0;
    }
    if (uint64_t r = RefuseWaitingTables(md)) return r;
    uint64_t length = sum + LOG_BLOCK_HEAD;
    // The logging form: only an exclusive transaction changes it, and this transaction holds
    // its range, so it stands until the commit is over.
    ControlFileHeader header{};
    if (DWORD error = ReadFileAt(md->controlFile, 0, &header, 32)) return md->ControlFileError(error);
    const bool cyclical = (header.flags & CONTROL_CYCLICAL_LOGGING) != 0;
    const bool reuse = !cyclical && KeptBlockFits(md, md->logFile, length);
    if (!reuse && md->keptBlock != 0) {
        // Too short or too long for this commit: it goes (a durable removal, before any stamp
        // of this commit), and a block of the right length is reserved.  A numbered file never
        // keeps one.
        if (!cyclical)
            if (uint64_t r = RemoveLogTransaction(md, md->transactionNumber)) return r;
        md->keptBlock = 0;
    }
    // The commit mark: under cyclical logging, and for exclusive commits with the single log
    // too (so that an exclusive commit that dies while applying is replayed).  The exclusive
    // transaction's mark stays set with the single log from its first commit to its end.
    const bool marked = cyclical || md->memberSlotOffset == CONTROL_EXCLUSIVE_RANGE;
    LogBlockHeader_tag head{};
    uint64_t position = 0;
    CommitBlock block(md, &head, marked, !cyclical);
    auto fail = [&](uint64_t result) {
        LeaveAsDeadMember(md, block.range, false);
        block.Unlock();
        return result;
    };
    auto failed = [&](uint64_t result) {
        if (block.started) return fail(result);
        block.Unlock();
        return result;
    };
    // A reserved block whose body fits in memory is gathered before any mutex of the log.
    const bool gather = !reuse && length <= GATHERED_BLOCK;
    if (gather)
        if (uint64_t r = block.Gather(!cyclical)) return failed(r);
    // The block is reserved under the database and log mutexes.
    MutexGuard database;
    if (uint64_t r = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return failed(r);
    // The numbered files move on under the database mutex: their numbers are read again under
    // it.  The single log takes nothing else from the header than the logging form.
    if (cyclical)
        if (DWORD error = ReadFileAt(md->controlFile, 0, &header, 32)) return failed(md->ControlFileError(error));
    LogFileHeader_tag log{};
    if (uint64_t r = RollLogFile(md, &header, &log)) return failed(r);
    if (IsNumberedLogMagic(log.magic) != cyclical) return failed(FormatEngineError(md, ENGINE_CORRUPT_LOG));
    HANDLE file = md->logFile;
    block.UseFile(file);
    if (reuse) {
        // The last commit's block, which only this transaction writes: no log mutex.
        database.Release();
        position = md->keptBlock;
        length = md->keptBlockLength;
        head.length = length;
        std::memcpy(head.magic, "QRNL", 4);
        head.transaction = md->transactionNumber;
        head.versionMajor = ENGINE_VERSION_MAJOR;
        head.versionMinor = ENGINE_VERSION_MINOR;
        if (DWORD error = WriteFileAt(file, position + 16, &head.entryCount, 4)) return LogFileError(md, error);
        md->keptBlock = 0;
        block.WriteOverKeptBlock();
        if (uint64_t r = block.Body(position, length)) return fail(r);
        if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
        if (uint64_t r = block.Head()) return fail(r);
        if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
    } else {
        MutexGuard logLock;
        if (uint64_t r = logLock.Wait(md, md->logMutex, LOG_WAIT)) return failed(r);
        database.Release();
        if (gather) {
            // The block is reserved and written in one update of the log file, under the log
            // mutex; its entries and stamps are ready (no table mutex is waited for here).
            if (uint64_t r = ReserveLogBlock(md, file, &log, md->transactionNumber, &length, &position, &head, 0,
                                             &block))
                return failed(r);
            if (block.HeadDeferred()) {
                logLock.Release();
                if (uint64_t r = block.StampsAndHead()) return fail(r);
                if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
            }
        } else {
            if (uint64_t r = ReserveLogBlock(md, file, &log, md->transactionNumber, &length, &position, &head, 0))
                return r;
            if (uint64_t r = block.Lock(position)) return r;
            logLock.Release();
            // The table mutexes are taken after the log mutex is given up.
            if (uint64_t r = block.Body(position, length)) return fail(r);
            if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
            if (uint64_t r = block.Head()) return fail(r);
            if (DWORD error = FlushOwnWrites(file)) return fail(LogFileError(md, error));
        }
        ENGINE_ASSERT(block.started && position != 0 && length >= LOG_BLOCK_HEAD && length % 8 == 0);
    }
    const uint64_t range = block.range;
    block.Unlock();
    if (commit_test::hook) commit_test::hook(commit_test::Point::BlockComplete);

    // Apply.  The transaction is committed: on a failure the complete block stays in the log
    // and is replayed by the next begin of any process, which finds this member dead once its
    // range is given up, so nothing committed is lost.  Damage met in an index, memory or
    // table file is the caller's answer (the replay keeps it to the table it was met in,
    // table/logreplay.cpp); any other failure (another process's lock held past the retries,
    // a full disk, a file-size limit) is not, since the caller would take the committed
    // transaction for one that never happened.
    if (uint64_t r = CommitPendingEdits(md, md->openTables, releaseLocks, block.Prepared())) {
        if (IsDamageResult(r)) {
            LeaveAsDeadMember(md, range, true);
            return r;
        }
        // The commit has happened: its answer is 0, the apply's failure stays the last error
        // text, and the transaction reads on (KeepAsCommittedReader).
        KeepAsCommittedReader(md, range);
        return 0;
    }
    // Finish: the single log's block ends with entry count 0 and stays for the next commit,
    // the cyclical commit mark is cleared and the tables' transactions finished.
    uint64_t finished = 0;
    if (!cyclical) {
        const uint32_t none = 0;
        if (DWORD error = WriteFileAt(file, position + 16, &none, 4)) {
            finished = LogFileError(md, error);
        } else {
            md->keptBlock = position;
            md->keptBlockLength = length;
        }
    }
    // The exclusive member that waits in the side log keeps its mark (table/logreplay.h).
    const uint32_t cleared = range == CONTROL_EXCLUSIVE_RANGE ? md->WaitingExclusiveMark() : 0;
    if (finished == 0 && cyclical)
        if (DWORD error = WriteFileAt(md->controlFile, range + 4, &cleared, 4)) finished = md->ControlFileError(error);
    if (finished == 0) finished = FinishTableTransactions(md, releaseLocks, md->openTables, true);
    if (finished == 0) md->memberSlotOffset = range;
    else md->keptBlock = 0;
    ENGINE_ASSERT(finished != 0 || InListedTransactionState(*md));
    // A finish that failed keeps its text: the transaction can no longer write or commit.
    if (finished == 0) md->FreeErrorText();
    if (releaseLocks) ClearLockPosition(md, md->openTables);
    return 0;
}
