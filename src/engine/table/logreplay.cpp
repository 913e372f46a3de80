// Log synchronisation and replay: a dead member's newest block is replayed when it is complete
// and intact (roll forward), otherwise its uncommitted records are purged (roll back).
//
// Replaying a block (ReplayLogBlock) checks every entry first (log/logentries.h),
// so a damaged block changes nothing.  Then each entry is applied with every step checking
// whether its effect is already in place, so that a block can be replayed after any part of it
// was applied and a second replay changes nothing:
//   - table changes count as applied when the table list already shows them;
//   - a table-data entry is judged per object from the table file: an object entry of a changed
//     or added object whose stamp is not the block's transaction number shows that the table
//     file holds the entry (table part done).  A deleted ID already deleted shows only that the
//     index changes are in place: a table update finished by its journal's redo deletes the IDs
//     but leaves header-only records stamped with the number, whose data the stores of this
//     replay must still write; an index of any kind (tree, word list, pattern) that already
//     holds a key, word or point to insert, or lacks one to delete, shows that the entry's index
//     changes are committed (index work done).  Finding an effect in place after this replay changed
//     something of the entry is UNCLASSIFIED: the files disagree with the block.  So is a deleted
//     ID already deleted (the table file's update ran) beside a record still to add, or stamped
//     with the number and holding more than its header (that update would have written it).
// A unique B+Tree key met under another object while an object of the entry inserts it was
// handed over within the transaction only when the entry deletes that owner or holds its new
// record without the key; it then moves to the inserting object (its owner's later removal of
// the key skips it).  Any other owner keeps its entry: the block is damaged (CORRUPT_LOG_ENTRY)
// and nothing of the entry's index changes is committed.
// State per table-data entry: indexDone, applied (something changed for this entry), tableDone,
// indexDropped, the plan (deleted IDs and stores, handed to the table-file apply), the displaced
// keys.
// Damage met in the index file (any failure but the block's own damage from opening it, from an
// index change of any kind or from its commit, and an index that disagrees with the table file:
// an effect found in place in one after this entry changed the other) costs the index, never
// the entry: its uncommitted changes are dropped (indexDone, indexDropped), the table file
// alone judges the entry again, its part is applied as planned, and the index file is emptied
// and made durable so before the table file changes.  (A commit whose own apply met such damage
// emptied the index file already, so that a damaged page cannot pass for the entry's changes
// in place here: the replay builds it from the table file first.)  The table's next use of the index file
// builds it again from the table file (index/indexfile.h), which then holds the entry.  So the
// block is applied whole and removed as usual: nothing committed is lost, no table waits for a
// repair, and the database stays open to every process.  A crash between the emptying and the
// table part leaves an index built from the table file without the entry, and the block, whose
// next replay makes both changes as if nothing had been damaged.
// Order: the index changes are made through the table's page manager and committed at once
// (CommitIndexFile) before the table file is changed under its own journal.
// Any other failure of a table-data entry but the block's own damage (CORRUPT_LOG_ENTRY) is the
// table's, whatever its code: damage met in a table file, when the table is opened or its header (or its memory file)
// read for an entry, or past the header where the entry's table part reads (the table's own corruption code, a
// record or ID entry past the file's end, before anything of the entry is applied: a probe
// reads the entries and records of the entry's deleted and changed IDs, the deleted-ID list
// and all that planning the update reads, and the records the update moves as its write reads
// them, before any index change, and then the replay starts again), and equally a failed read
// or write of its files or a lock held past the retries (the table answers its corruption code
// while it waits, and its next recovery tries again).  It costs the table its entry for now,
// never the block and never the database, for a shared member's block in
// the single log: its recovery (SyncWithTransactionLog) applies the block's other entries,
// each made durable by its own journaled update, and then rewrites the block in place under
// the log's journal (RewriteLogBlock) to hold only the damaged tables' entries, with the same
// number and length.
// The member's slot stays with its number (the way to the block; a change of the table list
// carries the slot to the new slot table, and the processes that knew the old place find it
// by the number, MetaData::LocateDeferredMember), the damaged tables keep its
// stamps (their entries' replay reads them), and the recovery answers MEMBER_DEFERRED.  The
// block alone then says what is still to apply: an opening after any crash, mend or power loss
// replays it as it stands.  A crash between the other entries' apply and the rewrite leaves the
// whole block, whose replay finds those entries in place (stamp 0, deleted IDs listed) as any
// second replay does; at start-up nothing else runs in between.  Once the damaged table opens
// again, the next recovery of the member applies its entries and frees the slot: they are
// applied once.  The damaged table answers its code to every call meanwhile: a damaged header
// through its open, damage past it through the list of deferred members that each process
// fills as it recovers the member (objects::RefuseWaitingTable; the member's slot, which stays
// dead, is the mark every process finds).  The damaged table's schema change rebuilds it instead
// from what its file still holds and its waiting entries, after which the member's recovery
// finds the entries in place (table/schemachange.cpp).
// No memory-file record decides: the memory files are emptied at start-up and not durable, so
// the check below passes an entry over only for another member's record of its object.  A
// numbered file's block (replication reads it as written) is never rewritten: a shared
// member's block whose tables are damaged leaves their entries waiting in the member's commit
// mark (MEMBER_WAITING_MARK or MEMBER_WAITING_LIST, naming those entries; WaitInMark), whose
// recovery replays those entries alone; the exclusive member's leave theirs in a side log (below).
// A member that died without a block to replay (none in the log, an incomplete one, or its
// commit mark 0 under cyclical logging) loses its records from every table; a table whose files
// answer damage keeps them (its memory file may hold some from before the damage), so the member
// waits for it without a block (DeferBlocklessMember): its slot and number stay, and no later
// member takes those records for its own, until a recovery finds no damage left (the table
// mended, rebuilt with a new memory file, or removed).  The exclusive number's leftovers in
// such a table wait for the exclusive transaction that can open it (transaction.cpp,
// PurgeDeadExclusive).
// The exclusive member (number 1, "slot" 32) keeps no slot: it waits in its commit mark (control
// word 36), which stays 1, and in its block, which stays in the single log under the number 1
// (under cyclical logging: the word 2 and the side log, below).
// States and what a crash or power loss leaves at each:
//   died after its block was complete: mark 1 (made durable before the commit's first stamp),
//     the block complete.  Its recovery (by whoever holds the exclusive range: a begin, a
//     read's look for a dead member, the start-up recovery) applies the other entries, each
//     durable by its own journaled update, then rewrites the block (one journaled update of
//     the log, flushed): a crash in between leaves the whole block, replayed again as above.
//     Only then does the recovery answer MEMBER_DEFERRED, and the process lists the member
//     with its block as rewritten (place, length, count, checksum); the mark is never written.
//   waiting: mark 1, the block holds the damaged tables' entries.  A begin that finds the mark
//     goes on when its process listed the member and the block is still the newest of the
//     number as listed (ExclusiveMemberWaits); a process that did not list it recovers it
//     (waiting again) and then goes on.  An exclusive begin writes the counter with the mark
//     kept 1, its commits reserve blocks of the number 1 after the waiting one (a new key goes
//     after the keys equal to it; a search and a removal take the newest), keep them with entry
//     count 0 between commits and remove them at the end, and the range's release writes 1
//     again.  A crash anywhere there leaves mark 1 and the newest block of the number above
//     the waiting one: complete, it is replayed, else removed, and the recovery goes on to the
//     older block (SyncMember).  The switch to cyclical logging, which drops the log, is
//     refused meanwhile.  A table-list change goes on: its journal takes the word 36 as its
//     state (3) until its end, which writes 1 back while a block of the number 1 is in the log
//     (as does the finish of a change a process left: log/listjournal.h); a process that
//     finds the state with the block as listed takes the member to wait still.
//   mended: the next call on a waiting table recovers the member, holding the range (locked
//     for it, or this process's own exclusive transaction's, whose kept block goes first so
//     that the waiting block is the newest again, and whose own records of the number 1 are
//     left alone: only the waiting tables are purged).  Applied, the block is removed, and then
//     the mark is cleared (by the recovery's caller, or at the end of the own transaction): a
//     crash in between leaves mark 1 without a block, which the next recovery clears.
// Under cyclical logging the numbered files are never rewritten (replicas read them as
// written), so the exclusive member's waiting entries go to a side log: the single log file,
// which cyclical logging has no other use for (the switch to cyclical logging deletes it, the
// switch back is refused while a member waits), holding its blocks under the number 1 (and
// shared members' under theirs: below); what follows looks at the number 1 alone.  The
// commit word at 36 tells the two places apart: 1 (or a table-list change's state) an
// exclusive commit that died while applying its numbered block, the newest of the number 1
// there; EXCLUSIVE_SIDE_WAITING (2) no commit applying, the side log alone to recover.
// States and what a crash or power loss leaves at each:
//   died after its numbered block was complete: word 1.  The recovery applies the other
//     entries, then writes the damaged tables' entries as a block of the number 1 into the
//     side log (reserved by one journaled update, entries flushed, head flushed), then writes
//     the word 2 (flushed), and only then answers MEMBER_DEFERRED.  A crash before the word
//     leaves 1: the numbered block is replayed again (its other entries found in place) and
//     the side block, reserved but not written (count 0), is removed and written again, or,
//     complete with the same entries, kept.
//   waiting: word 2, the side block holds the damaged tables' entries; the member is listed
//     with it (DeferredMember::side) and waits as a single log's block does.  Exclusive commits
//     write their blocks into the numbered files with the word 1 as ever and put 2 back after
//     their apply (0 with no member waiting), as do the range's release and the end of a
//     table-list change (log/listjournal.h).  A commit that dies leaves the word 1: the
//     recovery replays its numbered block first (its damaged entries become a newer side
//     block) and then the side log's blocks, newest first.
//   mended: the side block is replayed, then removed from the side log, which is deleted when
//     it holds no block any more; then the caller writes the word 0.  A crash before the
//     removal replays the block again; one after it leaves the word 2 without a side block,
//     which the next recovery clears.  When the side log is reached from the word 1, the word
//     becomes 2 before its first block is replayed, so that the numbered block is never
//     replayed again after the side log changed.
// A shared member's waiting entries that fit no commit mark (four or more with one past the
// 31st entry, or one past the 1023rd) go to the side log too, as one block of the member's own
// number (so a replay's stamp checks hold as for its numbered block); its commit mark at
// slot + 4 is then MEMBER_SIDE_WAITING.  States and what a crash or power loss leaves:
//   died after its numbered block was complete: mark 1.  The recovery applies the other
//     entries, writes the damaged tables' entries as a side block of its number (reserved by
//     one journaled update, entries flushed, head flushed), then the mark MEMBER_SIDE_WAITING
//     (flushed), and only then answers MEMBER_DEFERRED.  A crash before the mark leaves 1: the
//     numbered block is replayed again (the window every waiting mark has between the apply and
//     the mark's write: WaitInMark), and the side block, reserved but not written, is removed
//     and written again, or, complete with the same entries, kept (SideNewest).
//   waiting: the mark MEMBER_SIDE_WAITING, the side block holds the damaged tables' entries; the
//     slot stays.  No roll keeps the numbered block for it (BlocksStillNeeded).
//   mended: the side block is replayed and rewritten to the entries of tables still damaged,
//     or removed; the side log goes when it holds no block of any number; then the slot is
//     released (or the mark written 0 before a blockless wait).  A crash before the removal
//     replays the side block again; one after it leaves the mark without a side block, whose
//     next recovery finds none and purges and releases the member.
#include "core/atomic.h"
#include "core/check.h"
#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/keptreads.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "index/keybuild.h"
#include "index/spatial.h"
#include "platform/crt.h"
#include "log/logentries.h"
#include "log/listjournal.h"
#include "log/logfile.h"
#include "table/applyedits.h"
#include "table/listchange.h"
#include "table/logreplay.h"
#include "table/objects.h"
#include "core/schema.h"
#include "table/schemachange.h"
#include "core/tablefile.h"
#include "table/tablelist.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr DWORD DATABASE_WAIT = 600000;
constexpr uint32_t REPLAYED_NOTHING = ENGINE_TRANSACTION_NOT_FOUND; // bare, without a message

using Key = std::vector<uint32_t>;

// Reads 12 bytes of an object-ID entry, repeating a read that meets another process's object
// lock (ERROR_LOCK_VIOLATION (33)) up to attempts times: Sleep(0) before the first quick ones,
// then 10 ms.
DWORD ReadEntry(HANDLE file, uint64_t base, uint64_t id, uint8_t entry[12], int attempts, int quick) {
    for (int attempt = 0;; ++attempt) {
        const DWORD error = ReadFileAt(file, base + 12 * id, entry, 12);
        if (error != ERROR_LOCK_VIOLATION || attempt == attempts) return error;
        Sleep(attempt < quick ? 0 : 10);
    }
}

uint64_t Word(const uint8_t* at, unsigned width) {
    uint64_t value = 0;
    std::memcpy(&value, at, width);
    return value;
}

// The record of a table-data entry's records part at `at`: its object (length bytes, the
// object header first), the object's ID and where the next record begins.
struct LoggedRecord {
    const uint8_t* object;
    uint32_t length;
    uint64_t id;
    uint64_t next;
};
LoggedRecord RecordAt(const uint8_t* records, uint64_t at, unsigned idWidth) {
    const uint32_t n = static_cast<uint32_t>(Word(records + at, 4));
    return {records + at + 4, n, Word(records + at + 6, idWidth), at + ((uint64_t{n} + 7) & ~uint64_t{3})};
}

// The words of a key the key builder made.
uint32_t KeyWords(const Table& table, uint32_t index, const uint32_t* key) {
    const CQuarnix::SchemaIndex& d = table.schema->indexes[index];
    switch (d.type) {
        case CQuarnix::B_TREE:
            return (d.flags & CQuarnix::VARIABLE_KEY) ? btree_impl::VariableWords(key) : d.length;
        case CQuarnix::S_TREE:
            return 2 * keybuild::BoxDimensions(d);
        default:
            return keybuild::IntervalBytes(d) / 2;
    }
}

// One table-data entry's replay.
class DataReplay {
public:
    DataReplay(MetaData* md, Table* table, HANDLE log, uint32_t transaction)
        : md_(md), table_(table), log_(log), transaction_(transaction), manager_(md, table) {}

    // probe: what the entry's table part reads of the table file is read first (Probe).
    uint64_t Run(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory, bool probe,
                 bool* applied);
    // Whether Run failed on this table's part (anything but the block's own damage), which
    // then waits for the table (see the top).
    bool TableDamaged() const { return tableDamaged_; }

private:
    uint64_t Apply(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory, bool probe,
                   bool* applied);
    uint64_t Open();
    // Back to the state Open left, before the table part is judged again.
    void Restart();
    uint64_t Probe(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory);
    uint64_t TablePart(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory);
    uint64_t Deletions(const LogEntryView& entry, const uint8_t* body);
    uint64_t CheckMemoryFile(const uint8_t* records);
    uint64_t Records(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset);
    uint64_t RestoreHeaderOnly(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset);
    uint64_t WalkDeletedList(uint64_t id, int attempts, int quick, bool* onList);
    uint64_t StoredObject(uint64_t id, uint64_t recordOffset, std::vector<uint8_t>* object, bool* headerOnly);
    // An effect found in place: index or table work counts as done unless something was
    // applied already for this entry (then UNCLASSIFIED).
    uint64_t Present(bool table);
    // The files disagree with the block (UNCLASSIFIED).
    uint64_t Disagree() { return FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name, u".qst"); }
    uint64_t Keys(uint32_t index, const uint8_t* object, uint32_t length, uint64_t id, std::vector<Key>* keys);
    uint64_t IndexChange(const uint8_t* oldObject, uint32_t oldLength, const uint8_t* newObject, uint32_t newLength,
                         uint64_t id);
    uint64_t TreeChange(uint32_t index, std::vector<Key> oldKeys, std::vector<Key> newKeys, uint64_t id);
    uint64_t Insert(uint32_t index, const Key& key, uint64_t id);
    uint64_t HandedOver(uint32_t index, const Key& key, uint64_t owner);
    uint64_t HoldsEntry(uint32_t index, const Key& key, uint64_t id, bool* held);
    uint64_t Delete(uint32_t index, const Key& key, uint64_t id);
    uint64_t TableError(DWORD code) { return FormatWindowsError(md_, code, table_->name, u".qst"); }
    // The result of an index-file step: damage drops the entry's index work (see the top).
    uint64_t IndexDamage(uint64_t result);
    uint64_t DropIndexFile();

    MetaData* md_;
    const LogEntryView* entry_ = nullptr; // the entry being replayed and its block's body
    const uint8_t* body_ = nullptr;
    Table* table_;
    HANDLE log_;
    uint32_t transaction_;
    AtomicManager manager_;
    MutexGuard mutex_;
    TableHeader_tag header_{};
    IndexFileHeader_tag indexHeader_{};
    MemoryFileHeader_tag memoryHeader_{};
    bool indexDone_ = false, applied_ = false, tableDone_ = false;
    bool indexDropped_ = false; // the index file was found damaged: emptied before the table part
    bool tableDamaged_ = false; // the entry failed on the table's files, not on the block
    // A deleted ID of the entry is deleted already: the table file's update ran, so a record
    // stamped with the number still holds its data only when the files disagree with the block.
    bool deletedInPlace_ = false;
    uint64_t listCursor_ = 0, listPrevious_ = 0; // deleted-ID list walk
    uint64_t issued_ = 0;                        // issued IDs as the records raise them
    ObjectEditInput plan_; // deleted IDs and stores, the data read from the log
    std::vector<std::pair<uint32_t, Key>> displaced_; // (index, key) handed to another object
    unsigned idWidth_ = 4;
};

uint64_t DataReplay::Open() {
    if (!table_->mutex) return FormatEngineError(md_, ENGINE_TRANSACTION_NEEDED);
    if (uint64_t r = mutex_.Wait(md_, table_->mutex, INFINITE, table_->name, u".qst")) return r;
    if (uint64_t r = md_->ReadTableFileHeader(table_->name, table_->tableFile, &header_)) return r;
    idWidth_ = (table_->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 8 : 4;
    if (table_->indexCount) {
        const uint64_t r = IndexDamage(OpenIndexFile(*table_, &header_, &indexHeader_, &manager_, true));
        if (r && !IsWindowsResult(r, ERROR_BUSY)) return r;
    }
    // A damaged memory file costs the entry too, before anything of it is applied.
    if (uint64_t r = OpenMemoryFile(table_, &manager_, &memoryHeader_)) return r;
    const bool indexed = table_->indexFile != INVALID_HANDLE_VALUE && !indexDropped_;
    manager_.Attach(indexed ? table_->indexFile : INVALID_HANDLE_VALUE, indexed ? &indexHeader_ : nullptr,
                    table_->memoryFile, &memoryHeader_);
    indexDone_ = !indexed;
    listCursor_ = header_.firstDeletedId;
    issued_ = header_.objectIdsIssued;
    return 0;
}

// The block's own damage, which no table's file explains: it is refused as it stands.
static bool BlockDamage(uint64_t result) {
    return IsEngineResult(result, ENGINE_CORRUPT_LOG_ENTRY);
}

// A failure that passes with time and says nothing of the table's files: a lock that a live
// member holds past the retries, or a full disk.  The replay answers it as it stands, the block
// stays, and the next recovery applies it; the table does not wait as a damaged one would
// (which would answer its corruption code for a sound file).
static bool PassingFailure(uint64_t result) {
    return IsEngineResult(result, ENGINE_LOCK_TIMEOUT) || IsWindowsResult(result, ERROR_LOCK_VIOLATION) ||
           IsWindowsResult(result, ERROR_SHARING_VIOLATION) || IsWindowsResult(result, ERROR_DISK_FULL);
}

void DataReplay::Restart() {
    tableDone_ = deletedInPlace_ = false;
    listCursor_ = header_.firstDeletedId;
    listPrevious_ = 0;
    issued_ = header_.objectIdsIssued;
    plan_.deleted.clear();
    plan_.stores.clear();
    displaced_.clear();
}

// Any failure of an index step but the block's own damage (a damaged page, a key or word found
// missing or present where the table file says otherwise, a failed read or write of the file)
// is the index's: it is dropped and built again from the table file.  ERROR_BUSY is the open's
// answer for a build that met a record with only its header, which the replay accepts.
uint64_t DataReplay::IndexDamage(uint64_t result) {
    if (result == 0 || BlockDamage(result) || IsWindowsResult(result, ERROR_BUSY)) return result;
    md_->FreeErrorText();
    indexDropped_ = indexDone_ = true;
    applied_ = false; // what this entry changed in the index is dropped with it
    return 0;
}

// Empties the damaged index file, durably, before the table part is applied.
uint64_t DataReplay::DropIndexFile() {
    return indexfile::DropDamagedIndexFile(md_, table_);
}

uint64_t DataReplay::Present(bool table) {
    if (applied_) return Disagree();
    indexDone_ = true;
    if (table) tableDone_ = true;
    return 0;
}

// Moves the deleted-ID list cursor forward to the first listed ID not below id; *onList when
// it stops on id itself.
uint64_t DataReplay::WalkDeletedList(uint64_t id, int attempts, int quick, bool* onList) {
    *onList = false;
    uint64_t steps = 0;
    while (listCursor_ && listCursor_ <= header_.objectIdsIssued && listCursor_ < id) {
        uint8_t entry[12];
        if (DWORD error = ReadEntry(table_->tableFile, header_.objectIdBase, listCursor_, entry, attempts, quick))
            return TableError(error);
        const uint64_t word = Word(entry, 8);
        if (!(word & DELETED_ID_BIT) || ++steps > header_.objectIdsIssued)
            return FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name, u".qst", static_cast<int64_t>(listCursor_));
        const uint64_t next = word & ~DELETED_ID_BIT;
        if (next && next <= listCursor_) return FormatEngineError(md_, ENGINE_CORRUPT_DELETE_LIST, table_->name);
        listPrevious_ = listCursor_;
        listCursor_ = next;
    }
    *onList = listCursor_ == id;
    return 0;
}

uint64_t DataReplay::StoredObject(uint64_t id, uint64_t recordOffset, std::vector<uint8_t>* object, bool* headerOnly) {
    *headerOnly = false;
    StoredObjectReader reader(md_, table_, &header_);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    const uint64_t r = reader.Read(id, recordOffset, &data, &length);
    if (IsWindowsResult(r, ERROR_BUSY)) { // a record left with only its header by a repaired update
        *headerOnly = true;
        return 0;
    }
    if (r) return r;
    object->assign(data, data + length);
    return 0;
}

uint64_t DataReplay::Keys(uint32_t index, const uint8_t* object, uint32_t length, uint64_t id, std::vector<Key>* keys) {
    keys->clear();
    const CQuarnix::SchemaIndex& d = table_->schema->indexes[index];
    std::vector<uint8_t> copy(object, object + length);
    ObjectFieldCursor cursor;
    if (uint64_t r = cursor.Begin(md_, table_, index, copy.data(), copy.data() + copy.size())) return r;
    for (;;) {
        uint32_t* key = nullptr;
        if (uint64_t r = BuildIndexKeys(md_, table_, index, &cursor, id, &key)) return r;
        if (!key) return 0;
        keys->emplace_back(key, key + KeyWords(*table_, index, key));
        if (d.type == CQuarnix::B_TREE && (d.flags & CQuarnix::VARIABLE_KEY))
            TableReturnVariableKeyBuffer(table_, index, key);
        else
            TableReturnKeyBuffer(table_, index, key);
        if (!(d.flags & CQuarnix::MULTI_ENTRY)) return 0;
        cursor.Next();
    }
}

// A unique key met under owner while this entry inserts it for another object.  A commit hands
// a key over only from an object whose change it logs in the same entry: owner deleted, or
// owner's new record without the key.  Any other owner keeps its entry and the block is
// damaged (CORRUPT_LOG_ENTRY, nothing of the entry committed).
uint64_t DataReplay::HandedOver(uint32_t index, const Key& key, uint64_t owner) {
    const uint8_t* deleted = body_ + entry_->bodyOffset;
    for (uint64_t i = 0; i < entry_->deletedCount; ++i)
        if (Word(deleted + i * idWidth_, idWidth_) == owner) return 0;
    const uint8_t* records = body_ + entry_->recordsOffset;
    for (uint64_t at = 0; at < entry_->recordsLength;) {
        const LoggedRecord record = RecordAt(records, at, idWidth_);
        at = record.next;
        if (record.id != owner) continue;
        std::vector<Key> ownerKeys;
        if (uint64_t r = Keys(index, record.object, record.length, owner, &ownerKeys)) return r;
        if (std::find(ownerKeys.begin(), ownerKeys.end(), key) == ownerKeys.end()) return 0;
        break;
    }
    return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
}

uint64_t DataReplay::Insert(uint32_t index, const Key& key, uint64_t id) {
    const uint32_t kind = table_->schema->indexes[index].type;
    if (kind == CQuarnix::B_TREE) {
        uint64_t r = BTreeInsertKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), static_cast<int64_t>(id));
        if (!IsEngineResult(r, ENGINE_DUPLICATE_KEY)) return r;
        int64_t owner = 0;
        if (uint64_t f = BTreeFindKey(*table_, &manager_, index, key.data(), &owner)) return f;
        if (static_cast<uint64_t>(owner) == id) return Present(false);
        // A unique key handed from another object to this one within the transaction: only
        // when the entry takes the key from its owner too.
        if (uint64_t h = HandedOver(index, key, static_cast<uint64_t>(owner))) return h;
        r = BTreeReplaceObjectId(*table_, &indexHeader_, &manager_, index, key.data(), owner, static_cast<int64_t>(id));
        if (r == 0) displaced_.push_back({index, key});
        return r;
    }
    const uint64_t found = kind == CQuarnix::S_TREE
                               ? SpatialTreeFindEntry(*table_, &manager_, index, key.data(), id)
                               : TemporalTreeFindEntry(*table_, &manager_, index, key.data(), id);
    if (found == 0) return Present(false);
    if (!IsEngineResult(found, static_cast<EngineCode>(KEY_ABSENT))) return found;
    return kind == CQuarnix::S_TREE ? SpatialTreeInsertKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), id)
                                    : TemporalTreeInsertKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), id);
}

// Whether the index-file tree holds this object's entry for key.  A delete answers success on
// an empty tree, so absence is asked first: a tree emptied by the entry's own committed changes
// must show them in place.
uint64_t DataReplay::HoldsEntry(uint32_t index, const Key& key, uint64_t id, bool* held) {
    const uint32_t kind = table_->schema->indexes[index].type;
    *held = false;
    if (kind == CQuarnix::B_TREE) {
        int64_t owner = 0;
        const uint64_t r = BTreeFindKey(*table_, &manager_, index, key.data(), &owner);
        if (r == KEY_ABSENT) return 0;
        if (r) return r;
        *held = static_cast<uint64_t>(owner) == id;
        return 0;
    }
    const uint64_t r = kind == CQuarnix::S_TREE ? SpatialTreeFindEntry(*table_, &manager_, index, key.data(), id)
                                                : TemporalTreeFindEntry(*table_, &manager_, index, key.data(), id);
    if (IsEngineResult(r, static_cast<EngineCode>(KEY_ABSENT))) return 0;
    if (r) return r;
    *held = true;
    return 0;
}

uint64_t DataReplay::Delete(uint32_t index, const Key& key, uint64_t id) {
    const uint32_t kind = table_->schema->indexes[index].type;
    if (kind == CQuarnix::B_TREE)
        for (const auto& [at, displaced] : displaced_)
            if (at == index && displaced == key) return 0; // now another object's entry
    bool held = false;
    if (uint64_t r = HoldsEntry(index, key, id, &held)) return r;
    if (!held) return Present(false);
    const uint64_t r =
        kind == CQuarnix::B_TREE
            ? BTreeDeleteKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), static_cast<int64_t>(id))
        : kind == CQuarnix::S_TREE ? SpatialTreeDeleteKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), id)
                                   : TemporalTreeDeleteKey(*table_, &indexHeader_, nullptr, &manager_, index, key.data(), id);
    if (IsEngineResult(r, static_cast<EngineCode>(KEY_ABSENT))) return Present(false);
    return r;
}

// Keys the object has in both versions are left alone: removing and putting back the same
// entry changes nothing and shows nothing of whether the index holds the entry's changes (a
// spatial or temporal entry of an unchanged box or interval is present before and after).  A
// B+Tree holds a key once, so each key counts once (two rows of one value give one entry): a
// key of this object found in place then shows the change, whether the object is added or
// changed.  The entries of a spatial or temporal tree pair off one for one, so that a key the
// new version holds fewer times is still removed as often as it is missing.
uint64_t DataReplay::TreeChange(uint32_t index, std::vector<Key> oldKeys, std::vector<Key> newKeys, uint64_t id) {
    if (table_->schema->indexes[index].type == CQuarnix::B_TREE) {
        auto among = [](const std::vector<Key>& keys, const Key& key) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        std::vector<Key> removed, inserted;
        for (const Key& key : oldKeys)
            if (!among(newKeys, key) && !among(removed, key)) removed.push_back(key);
        for (const Key& key : newKeys)
            if (!among(oldKeys, key) && !among(inserted, key)) inserted.push_back(key);
        oldKeys.swap(removed);
        newKeys.swap(inserted);
    } else {
        for (auto key = oldKeys.begin(); key != oldKeys.end();) {
            const auto match = std::find(newKeys.begin(), newKeys.end(), *key);
            if (match == newKeys.end()) {
                ++key;
                continue;
            }
            newKeys.erase(match);
            key = oldKeys.erase(key);
        }
    }
    for (const Key& key : oldKeys) {
        if (uint64_t r = Delete(index, key, id)) return r;
        if (indexDone_) return 0;
        applied_ = true;
    }
    for (const Key& key : newKeys) {
        if (uint64_t r = Insert(index, key, id)) return r;
        if (indexDone_) return 0;
        applied_ = true;
    }
    return 0;
}

// The index changes of one object: old version (deleted or changed objects) to new version
// (added or changed objects), until an index shows the change in place.  Every kind tells:
// a tree key, word or pattern point to remove that is missing, or one to insert that is
// present, means the index shows the entry's effect (an entry's index changes are committed
// together, so one index tells for all).  The tree indexes go first; a list or pattern update
// asked as a redo stops at its first change when that one is in place, having changed nothing.
uint64_t DataReplay::IndexChange(const uint8_t* oldObject, uint32_t oldLength, const uint8_t* newObject,
                                 uint32_t newLength, uint64_t id) {
    std::vector<Key> oldKeys, newKeys;
    for (uint32_t step = 0; step < 2u * table_->indexCount && !indexDone_; ++step) {
        const uint32_t index = step % table_->indexCount;
        const uint32_t kind = table_->schema->indexes[index].type;
        const bool tree = kind == CQuarnix::B_TREE || kind == CQuarnix::S_TREE || kind == CQuarnix::T_TREE;
        if (tree != (step < table_->indexCount)) continue;
        switch (kind) {
            case CQuarnix::B_TREE:
            case CQuarnix::S_TREE:
            case CQuarnix::T_TREE:
                if (oldObject)
                    if (uint64_t r = Keys(index, oldObject, oldLength, id, &oldKeys)) return r;
                if (newObject)
                    if (uint64_t r = Keys(index, newObject, newLength, id, &newKeys)) return r;
                if (!oldObject) oldKeys.clear();
                if (!newObject) newKeys.clear();
                if (uint64_t r = TreeChange(index, oldKeys, newKeys, id)) return r;
                break;
            case CQuarnix::A_LIST:
            case CQuarnix::W_LIST:
            case CQuarnix::PATTERN: {
                bool inPlace = false;
                uint32_t changes = 0;
                if (uint64_t r = indexkinds::UpdateCommitTimeIndex(table_, &indexHeader_, &manager_, index, newObject,
                                                                   newLength, oldObject, oldLength, id, &inPlace,
                                                                   &changes))
                    return r;
                // An index whose words or points this object does not change tells nothing.
                if (inPlace) {
                    if (uint64_t r = Present(false)) return r;
                } else if (changes != 0) {
                    applied_ = true;
                }
                break;
            }
            default:
                return FormatEngineError(md_, ENGINE_INVALID_INDEX, table_->name, u"unknown type of", index);
        }
    }
    return 0;
}

// The deleted IDs of the entry: each one still present has its keys taken out and joins the plan.
uint64_t DataReplay::Deletions(const LogEntryView& entry, const uint8_t* body) {
    std::vector<uint8_t> old;
    for (uint64_t i = 0; i < entry.deletedCount; ++i) {
        const uint64_t id = Word(body + entry.bodyOffset + i * idWidth_, idWidth_);
        bool onList = false;
        if (id <= header_.objectIdsIssued)
            if (uint64_t r = WalkDeletedList(id, 500, 250, &onList)) return r;
        // Already deleted: the table file's update ran, maybe only as its journal's redo, which
        // leaves the stored objects' data to the records below; they tell which it was.
        if (onList) {
            deletedInPlace_ = true;
            if (uint64_t r = Present(false)) return r;
            continue;
        }
        uint8_t raw[12];
        if (id > header_.objectIdsIssued) {
            std::memset(raw, 0, sizeof raw);
        } else if (DWORD error = ReadEntry(table_->tableFile, header_.objectIdBase, id, raw, 250, 150)) {
            return TableError(error);
        }
        const uint64_t word = Word(raw, 8);
        const uint32_t stamp = static_cast<uint32_t>(Word(raw + 8, 4));
        if (word == 0 || (word & DELETED_ID_BIT)) {
            deletedInPlace_ = true;
            if (uint64_t r = Present(false)) return r;
            continue;
        }
        if (stamp != transaction_) {
            if (uint64_t r = Present(false)) return r;
            continue;
        }
        // The deletion is missing.
        bool headerOnly = false;
        if (uint64_t r = StoredObject(id, word, &old, &headerOnly)) return r;
        if (headerOnly) { // a repaired table update: the index changes came before it
            if (uint64_t r = Present(false)) return r;
        } else if (!indexDone_) {
            if (uint64_t r = IndexDamage(IndexChange(old.data(), static_cast<uint32_t>(old.size()), nullptr, 0, id)))
                return r;
        }
        plan_.deleted.push_back(id);
    }
    return 0;
}

// Whether the table file holds the entry already, as far as the memory file tells: another
// member's record for the entry's first object means so (Present); the member's own record, or
// none, leaves it to the stamps and the deleted-ID list.
uint64_t DataReplay::CheckMemoryFile(const uint8_t* records) {
    const uint64_t id = RecordAt(records, 0, idWidth_).id;
    objects::RecordEntry found;
    if (uint64_t r = objects::LookUpRecord(md_, table_, &manager_, static_cast<int64_t>(id), false, &found)) return r;
    // Another member's record for the object: the entry was applied and its records purged.
    // No record at all decides nothing, as at start-up, where the memory files are emptied
    // first: the stamps and the deleted-ID list do (a block rewritten to its damaged tables'
    // entries is replayed after any number of openings, see the top).
    if (!found.found || found.transaction == transaction_) return 0;
    return Present(true);
}

// The records of added and changed objects: index changes and the stores of the plan.
uint64_t DataReplay::Records(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset) {
    const uint8_t* records = body + entry.recordsOffset;
    std::vector<uint8_t> old;
    // The records ascend on their own: their walk of the deleted-ID list starts again at its
    // head (the deleted IDs' walk may have passed a reused ID below the last deleted one).
    listCursor_ = header_.firstDeletedId;
    listPrevious_ = 0;
    for (uint64_t at = 0; at < entry.recordsLength && !tableDone_;) {
        const LoggedRecord record = RecordAt(records, at, idWidth_);
        const uint32_t n = record.length;
        const uint8_t* object = record.object;
        const uint64_t id = record.id;
        const uint64_t recordOffset = bodyOffset + entry.recordsOffset + at; // in the log file
        at = record.next;
        bool onList = false;
        if (id <= header_.objectIdsIssued)
            if (uint64_t r = WalkDeletedList(id, 250, 100, &onList)) return r;
        if (onList || id > issued_) { // an added object
            if (deletedInPlace_) return Disagree(); // the update that ran added it
            // No commit adds an ID the table file cannot hold: refused before any index change.
            if (id > LargestObjectId(header_.objectIdBase, header_.objectHeader == 10))
                return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
            issued_ = std::max(issued_, id);
            plan_.stores.push_back({id, recordOffset, n, true});
            if (!indexDone_)
                if (uint64_t r = IndexDamage(IndexChange(nullptr, 0, object, n, id))) return r;
            continue;
        }
        uint8_t raw[12];
        if (DWORD error = ReadEntry(table_->tableFile, header_.objectIdBase, id, raw, 250, 150)) return TableError(error);
        const uint64_t word = Word(raw, 8);
        if (word == 0 || (word & DELETED_ID_BIT) || Word(raw + 8, 4) != transaction_) {
            if (uint64_t r = Present(true)) return r;
            break;
        }
        plan_.stores.push_back({id, recordOffset, n, false});
        bool headerOnly = false;
        if (uint64_t r = StoredObject(id, word, &old, &headerOnly)) return r;
        if (headerOnly) { // the member's index changes are in place; the store restores the data
            if (uint64_t r = Present(false)) return r;
            continue;
        }
        if (deletedInPlace_) return Disagree(); // the update that ran wrote this record
        if (!indexDone_)
            if (uint64_t r = IndexDamage(IndexChange(old.data(), static_cast<uint32_t>(old.size()), object, n, id)))
                return r;
    }
    return 0;
}

// The table file shows the entry (a deleted ID already deleted, or an entry not stamped by this
// transaction), but a repaired table update may have left the stores of the entry with only
// their object header (signature 0; their entries stamped with the update's transaction): the
// plan becomes the stores that bring their data back from the log.
uint64_t DataReplay::RestoreHeaderOnly(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset) {
    plan_.deleted.clear();
    plan_.stores.clear();
    const uint8_t* records = body + entry.recordsOffset;
    std::vector<uint8_t> old;
    for (uint64_t at = 0; at < entry.recordsLength;) {
        const LoggedRecord record = RecordAt(records, at, idWidth_);
        const uint32_t n = record.length;
        const uint64_t id = record.id;
        const uint64_t recordOffset = bodyOffset + entry.recordsOffset + at;
        at = record.next;
        if (id > header_.objectIdsIssued) continue;
        uint8_t raw[12];
        if (DWORD error = ReadEntry(table_->tableFile, header_.objectIdBase, id, raw, 250, 150)) return TableError(error);
        const uint64_t word = Word(raw, 8);
        if (word == 0 || (word & DELETED_ID_BIT) || Word(raw + 8, 4) != transaction_) continue;
        bool headerOnly = false;
        if (uint64_t r = StoredObject(id, word, &old, &headerOnly)) return r;
        if (headerOnly) plan_.stores.push_back({id, recordOffset, n, false});
    }
    return 0;
}

// The entry judged against the table file, its index changes made unless indexDone_, and the
// plan of its table part built.
uint64_t DataReplay::TablePart(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory) {
    if (uint64_t r = Deletions(entry, body)) return r;
    if (checkMemory && entry.recordsLength && !tableDone_)
        if (uint64_t r = CheckMemoryFile(body + entry.recordsOffset)) return r;
    if (!tableDone_)
        if (uint64_t r = Records(entry, body, bodyOffset)) return r;
    if (tableDone_)
        if (uint64_t r = RestoreHeaderOnly(entry, body, bodyOffset)) return r;
    return 0;
}

// Reads, before any index change, what the entry's table part reads of the table file: the
// entries of its deleted and changed IDs and their stored records, the deleted-ID list it
// walks, and all that planning its update reads (the whole list, the records it frees or
// moves, the free chain) and that its write reads again (the moved records whole, each one the
// record its object's ID entry leads to).  Damage met there leaves the entry unapplied (tableDamaged_);
// otherwise the replay starts again from the header as Open left it.
uint64_t DataReplay::Probe(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory) {
    const bool indexDone = indexDone_;
    indexDone_ = true;
    uint64_t r = TablePart(entry, body, bodyOffset, checkMemory);
    if (r == 0 && !(plan_.deleted.empty() && plan_.stores.empty())) {
        plan_.source = log_;
        plan_.transaction = transaction_;
        r = PlanObjectEdits(md_, table_, header_, plan_);
    }
    if (r) return r;
    ENGINE_ASSERT(!applied_ && displaced_.empty());
    indexDone_ = indexDone;
    Restart();
    return 0;
}

uint64_t DataReplay::Run(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory,
                         bool probe, bool* applied) {
    const uint64_t r = Apply(entry, body, bodyOffset, checkMemory, probe, applied);
    tableDamaged_ = r != 0 && !BlockDamage(r) && !PassingFailure(r);
    return r;
}

uint64_t DataReplay::Apply(const LogEntryView& entry, const uint8_t* body, uint64_t bodyOffset, bool checkMemory,
                           bool probe, bool* applied) {
    entry_ = &entry;
    body_ = body;
    if (uint64_t r = Open()) return r;
    const FileChangeSection counted(table_->tableFile);
    if (probe)
        if (uint64_t r = Probe(entry, body, bodyOffset, checkMemory)) return r;
    const bool indexing = !indexDone_;
    uint64_t r = TablePart(entry, body, bodyOffset, checkMemory);
    // The index changes and the table file disagree (an effect in place in one and not in the
    // other after this entry changed something), or an index step failed outside the changes
    // themselves: the index is dropped, and the table file alone judges the entry again.
    if (r && indexing && !indexDropped_ && !BlockDamage(r)) {
        r = IndexDamage(r);
        Restart();
        if (r == 0) r = TablePart(entry, body, bodyOffset, checkMemory);
    }
    if (r) return r;
    if (applied_ && !indexDone_)
        if (uint64_t r = IndexDamage(CommitIndexFile(*table_, &manager_, &indexHeader_))) return r;
    if (applied_) *applied = true;
    if (indexDropped_) {
        if (uint64_t r = DropIndexFile()) return r;
        *applied = true;
    }
    if (plan_.deleted.empty() && plan_.stores.empty()) return 0;
    plan_.source = log_;
    plan_.transaction = transaction_;
    if (uint64_t r = ApplyObjectEdits(md_, table_, &header_, plan_)) return r;
    *applied = true;
    return 0;
}

// ----- the block ------------------------------------------------------------------------------

struct WidthContext {
    MetaData* md;
    Table** root;
    bool wait;
    ReplayDamage* damage; // null: a damaged table fails the check
    uint64_t failure = 0;
};

// A table's entry left for later.  The table answers its corruption code meanwhile, also when
// what stopped its entry was no damage code of its files (a failed read): the entry waits all
// the same, and its next recovery tries again.  Failures that pass with time (PassingFailure)
// never come here.
void NoteDamage(MetaData* md, ReplayDamage* damage, uint32_t tableId, uint64_t result) {
    if (std::find(damage->tables.begin(), damage->tables.end(), tableId) == damage->tables.end())
        damage->tables.push_back(tableId);
    if (!TableFileDamage(result)) result = EngineResult(ENGINE_CORRUPT_TABLE);
    if (!damage->first) damage->first = result;
    md->FreeErrorText();
}

// The ID width of a table-data entry's table, opening the table when needed.
uint32_t TableWidth(void* context, uint32_t tableId) {
    WidthContext* c = static_cast<WidthContext*>(context);
    Table* table = Table::Find(*c->root, tableId);
    if (!table) {
        const uint64_t r = OpenTable(c->md, c->root, tableId, c->wait);
        if (IsEngineResult(r, ENGINE_NO_TABLE)) return 0;
        if (r && c->damage && !PassingFailure(r)) {
            // Its entry is left for later; the body is checked under either width.
            NoteDamage(c->md, c->damage, tableId, r);
            return 0;
        }
        if (r && !c->failure) c->failure = r;
        table = Table::Find(*c->root, tableId);
        if (!table) return 0;
    }
    return (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 8 : 4;
}

} // namespace

// Whether the open table's schema is the serialised one of a schema-change entry (bytes 20
// to 23 of a serialised header are the caller's and are not compared).
static bool SchemaInPlace(const Table* table, const uint8_t* serialised, uint32_t length) {
    if (!table || !table->schema || length < SCHEMA_HEADER_SIZE) return false;
    uint32_t records = 0;
    const uint32_t size = SchemaBlockSize(*table->schema, &records);
    if (size != length) return false;
    std::vector<uint8_t> current(size);
    if (SerialiseSchema(table->schema, current.data(), current.data() + size, static_cast<uint16_t>(records), nullptr))
        return false;
    return std::memcmp(current.data(), serialised, 20) == 0 &&
           std::memcmp(current.data() + 24, serialised + 24, size - 24) == 0;
}

// Whether the open table has the name (in its letter case) and index folder (null: the
// database folder) of a schema-change entry.
static bool IdentityInPlace(MetaData* md, const Table* table, const std::u16string& name, const char16_t* path) {
    const char16_t* folder = table->indexFolder && *table->indexFolder ? table->indexFolder : md->Folder();
    return table->name && name == table->name && crt::_wcsicmp(path ? path : md->Folder(), folder) == 0;
}

// A schema change: repeated unless the table already carries the entry's schema under its
// new ID, name and index folder (then nothing is applied: a rename or a move alone keeps the
// schema, so the schema alone does not tell it applied).  Objects whose keys clash are left
// out, as the change in the other process did.
static uint64_t ReplaySchemaChange(MetaData* md, Table** root, const LogEntryView& entry, uint8_t* body, bool startup,
                                   uint32_t newId, uint32_t lockOrder, const std::u16string& name,
                                   const char16_t* path, bool* applied) {
    uint8_t* schemaStart = body + entry.schemaOffset;
    const uint64_t bodyEnd = entry.bodyOffset + entry.bodyLength;
    const uint32_t schemaBytes = entry.extra;
    Table* present = Table::Find(*root, newId);
    uint64_t r = present ? 0 : OpenTable(md, root, newId, !startup);
    if (r == 0 && SchemaInPlace(Table::Find(*root, newId), schemaStart, schemaBytes) &&
        IdentityInPlace(md, Table::Find(*root, newId), name, path))
        return 0;
    if (r && !IsEngineResult(r, ENGINE_NO_TABLE)) return r;
    md->FreeErrorText();
    if (md->transactionNumber != 1) return FormatEngineError(md, ENGINE_EXCLUSIVE_NEEDED);
    if (!Table::Find(*root, entry.tableId))
        if ((r = OpenTable(md, root, entry.tableId, !startup))) return r;
    // The serialised schema is relocated in a copy of its own (aligned), the field map after it.
    std::vector<uint64_t> copy(schemaBytes / 8 + 1, 0);
    auto* start = reinterpret_cast<uint8_t*>(copy.data());
    std::memcpy(start, schemaStart, schemaBytes);
    CQuarnix::Schema* schema = nullptr;
    uint32_t length = 0;
    if (uint32_t error = RelocateSchemaBlock(start, start + schemaBytes, newId, lockOrder, name.c_str(), path, &schema,
                                             &length))
        return FormatWindowsError(md, error);
    const uint64_t mapBytes = bodyEnd - entry.schemaOffset - schemaBytes;
    std::vector<uint32_t> map;
    if (mapBytes && mapBytes == 4ull * schema->nestedFieldTotal) {
        map.resize(schema->nestedFieldTotal);
        std::memcpy(map.data(), schemaStart + schemaBytes, mapBytes);
    }
    r = setTableSchema(md, root, entry.tableId, schema, map.empty() ? nullptr : map.data(),
                       CQuarnix::SKIP_ERRORING_OBJECTS, false, !startup);
    if (r == 0) *applied = true;
    return r;
}

uint64_t CheckLogBlockEntries(MetaData* md, Table** root, const uint8_t* body, uint64_t length, uint32_t count,
                              bool wait, std::vector<LogEntryView>* entries, ReplayDamage* damage) {
    WidthContext widths{md, root, wait, damage};
    const uint32_t check = ReadLogEntries(body, length, count, TableWidth, &widths, entries);
    if (widths.failure) return widths.failure;
    if (check) return FormatEngineError(md, static_cast<EngineCode>(check));
    return 0;
}

// A table change: each kind counts as applied when the table list shows it.
static uint64_t ReplayTableChange(MetaData* md, Table** root, const LogEntryView& entry, uint8_t* body, bool startup,
                                  bool* applied) {
    const bool exclusive = md->transactionNumber == 1;
    const uint8_t* start = body + entry.bodyOffset;
    std::u16string name, path;
    uint32_t tableId = entry.tableId, lockOrder = 0;
    if (entry.kind == LOG_CREATE_TABLE || entry.kind == LOG_ADD_TABLE || entry.kind == LOG_SET_TABLE_SCHEMA) {
        tableId = static_cast<uint32_t>(Word(start, 4));
        lockOrder = static_cast<uint32_t>(Word(start + 4, 4));
        name.resize(entry.nameChars);
        std::memcpy(name.data(), start + 8, 2 * entry.nameChars);
        if (entry.pathPresent) {
            path.resize(entry.pathChars);
            std::memcpy(path.data(), start + 8 + 2 * (entry.nameChars + 1), 2 * entry.pathChars);
        }
    }
    const char16_t* pathOrNone = path.empty() ? nullptr : path.c_str();
    uint64_t r = 0;
    switch (entry.kind) {
        case LOG_CREATE_TABLE:
            if (exclusive) {
                CQuarnix::Schema* schema = nullptr;
                uint32_t length = 0;
                // The schema block is read in place and follows the texts at any alignment: it is
                // relocated in a copy aligned as a heap block.
                const uint64_t size = entry.bodyOffset + entry.bodyLength - entry.schemaOffset;
                std::vector<uint64_t> aligned((size + 7) / 8);
                uint8_t* schemaStart = reinterpret_cast<uint8_t*>(aligned.data());
                std::memcpy(schemaStart, body + entry.schemaOffset, size);
                if (uint32_t error = RelocateSchemaBlock(schemaStart, schemaStart + size, tableId, lockOrder, name.c_str(),
                                                         pathOrNone, &schema, &length))
                    return FormatWindowsError(md, error);
                r = createTable(md, root, schema, nullptr, false);
                if (r == 0 || IsEngineResult(r, ENGINE_TABLE_ID)) *applied = true, r = 0;
                return r;
            }
            r = OpenTable(md, root, tableId, !startup);
            if (r == 0) *applied = true;
            return IsEngineResult(r, ENGINE_TABLE_ID) ? FormatEngineError(md, ENGINE_EXCLUSIVE_NEEDED) : r;
        case LOG_REMOVE_TABLE:
        case LOG_DELETE_TABLE:
            if (exclusive) {
                r = RemoveTable(md, root, tableId, entry.kind == LOG_DELETE_TABLE, false);
                if (r == 0) *applied = true;
                return IsEngineResult(r, ENGINE_NO_TABLE) ? 0 : r;
            }
            r = OpenTable(md, root, tableId, !startup);
            if (r == 0) return FormatEngineError(md, ENGINE_EXCLUSIVE_NEEDED);
            if (IsEngineResult(r, ENGINE_NO_TABLE)) *applied = true, r = 0;
            return r;
        case LOG_ADD_TABLE:
            r = addTable(md, root, name.c_str(), tableId, pathOrNone, lockOrder, false, !startup);
            if (r == 0) *applied = true;
            return IsEngineResult(r, ENGINE_TABLE_ID) ? 0 : r;
        case LOG_SET_TABLE_SCHEMA:
            return ReplaySchemaChange(md, root, entry, body, startup, tableId, lockOrder, name, pathOrNone, applied);
        default:
            return FormatEngineError(md, ENGINE_UNCLASSIFIED, nullptr, nullptr, entry.kind);
    }
}

// Reads a block's body and checks its entries (see CheckLogBlockEntries).
static uint64_t ReadBlockEntries(MetaData* md, Table** root, HANDLE file, const LogBlockHeader_tag& head,
                                 uint64_t blockOffset, bool wait, ReplayDamage* damage, std::vector<uint8_t>* body,
                                 std::vector<LogEntryView>* entries) {
    const uint64_t length = head.length - LOG_BLOCK_HEAD;
    try {
        body->resize(length ? length : 1);
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (DWORD error = ReadFileAt(file, blockOffset + LOG_BLOCK_HEAD, body->data(), length))
        return LogFileError(md, error);
    return CheckLogBlockEntries(md, root, body->data(), length, head.entryCount, wait, entries, damage);
}

static bool Damaged(const ReplayDamage* damage, uint32_t tableId) {
    return damage && std::find(damage->tables.begin(), damage->tables.end(), tableId) != damage->tables.end();
}

// The entries of damaged tables among those the replay was to apply, by their positions in
// the block (a numbered file's block waits with them in its member's mark).  A replay of some
// entries only keeps the tables of those: damage met in another table's file while the block
// was read is not its concern, that table's entry was applied before.
static void NoteWaitingEntries(const std::vector<LogEntryView>& entries, ReplayDamage* damage) {
    std::vector<uint32_t> tables;
    damage->waitingEntries.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntryView& entry = entries[i];
        if (!entry.tableData || !Damaged(damage, entry.tableId) || !damage->Replays(i)) continue;
        damage->waitingEntries.push_back(static_cast<uint32_t>(i));
        if (std::find(tables.begin(), tables.end(), entry.tableId) == tables.end()) tables.push_back(entry.tableId);
    }
    if (damage->replayMark) damage->tables = std::move(tables);
}

// What the block still holds to apply once the others are: the damaged tables' entries, as they
// stand, each up to where the check found the next entry (the last with the block's zero fill),
// so that the rewritten block reads as this one did whatever ID width a damaged table has.
static uint64_t KeepDamagedEntries(MetaData* md, const std::vector<LogEntryView>& entries,
                                   const std::vector<uint8_t>& body, ReplayDamage* damage) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntryView& entry = entries[i];
        if (!entry.tableData || !Damaged(damage, entry.tableId)) {
            damage->others = true;
            continue;
        }
        const uint64_t end = i + 1 < entries.size() ? entries[i + 1].offset : body.size();
        try {
            damage->entries.insert(damage->entries.end(), body.begin() + entry.offset, body.begin() + end);
        } catch (const std::bad_alloc&) {
            return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        }
        ++damage->count;
    }
    return 0;
}

uint64_t ReplayLogBlock(MetaData* md, Table** root, HANDLE file, const LogBlockHeader_tag& head,
                        uint64_t blockOffset, bool startup, ReplayDamage* damage) {
    if (head.entryCount == 0) return REPLAYED_NOTHING;
    const uint64_t bodyOffset = blockOffset + LOG_BLOCK_HEAD;
    std::vector<uint8_t> body;
    std::vector<LogEntryView> entries;
    if (uint64_t r = ReadBlockEntries(md, root, file, head, blockOffset, !startup, damage, &body, &entries)) return r;
    bool applied = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntryView& entry = entries[i];
        if (damage && !damage->Replays(i)) continue;
        if (!entry.tableData) {
            if (uint64_t r = ReplayTableChange(md, root, entry, body.data(), startup, &applied)) return r;
            continue;
        }
        if (Damaged(damage, entry.tableId)) continue;
        Table* table = Table::Find(*root, entry.tableId);
        if (!table) continue; // the table was removed: its entry is skipped
        DataReplay replay(md, table, file, head.transaction);
        if (uint64_t r = replay.Run(entry, body.data(), bodyOffset, !startup, damage != nullptr, &applied)) {
            if (!damage || !replay.TableDamaged()) return r;
            NoteDamage(md, damage, entry.tableId, r);
        }
    }
    if (damage && !damage->tables.empty()) {
        NoteWaitingEntries(entries, damage);
        if (uint64_t r = KeepDamagedEntries(md, entries, body, damage)) return r;
    }
    return applied ? 0 : REPLAYED_NOTHING;
}

namespace {
constexpr size_t MARKED_BITS = 31;     // entries a bit mark names
constexpr size_t LISTED_ENTRIES = 3;   // entries a list mark names
constexpr unsigned LIST_FIELD = 10;    // bits per listed entry (its position + 1)
constexpr uint32_t LIST_FIELD_MASK = (1u << LIST_FIELD) - 1;
} // namespace

bool MarkNamesEntry(uint32_t mark, size_t entry) {
    if (mark & MEMBER_WAITING_MARK) return entry < MARKED_BITS && (mark >> entry & 1) != 0;
    if (!(mark & MEMBER_WAITING_LIST)) return false;
    for (size_t k = 0; k < LISTED_ENTRIES; ++k)
        if ((mark >> (LIST_FIELD * k) & LIST_FIELD_MASK) == entry + 1) return true;
    return false;
}

bool WaitingMarkOf(const std::vector<uint32_t>& entries, uint32_t* mark) {
    ENGINE_ASSERT(!entries.empty() && std::is_sorted(entries.begin(), entries.end()));
    if (entries.back() < MARKED_BITS) {
        *mark = MEMBER_WAITING_MARK;
        for (uint32_t i : entries) *mark |= 1u << i;
        return true;
    }
    if (entries.size() > LISTED_ENTRIES || entries.back() + 1 > LIST_FIELD_MASK) return false;
    *mark = MEMBER_WAITING_LIST;
    for (size_t k = 0; k < entries.size(); ++k) *mark |= (entries[k] + 1) << (LIST_FIELD * k);
    return true;
}

// ----- recovering a dead member ----------------------------------------------------------------

// Reads a block head, repeating while its writer holds the lock on it.
static uint64_t ReadHeadWaiting(MetaData* md, HANDLE file, uint64_t position, uint64_t end, LogBlockHeader_tag* head) {
    for (int attempt = 1;; ++attempt) {
        const uint64_t r = ReadLogBlockHead(md, file, position, end, head);
        if (!IsWindowsResult(r, ERROR_LOCK_VIOLATION) || attempt == 250) return r;
        Sleep(attempt <= 150 ? 0 : 10);
    }
}

// Purges a dead member's records from every listed table but those in keep, and clears its
// stamps (no block was replayed).  The exclusive number's stamps are stale for every reader as
// they stand.  damaged: the tables whose files answered damage, passed over (see
// DeferBlocklessMember).
static uint64_t PurgeEverywhere(MetaData* md, Table** root, uint32_t transaction,
                                const std::vector<uint32_t>* keep, PurgeDamage* damaged) {
    ControlFileHeader header{};
    {
        MutexGuard mutex;
        if (uint64_t r = mutex.Wait(md, md->databaseMutex, DATABASE_WAIT)) return r;
        if (uint64_t r = SyncControlFile(md, &header)) return r;
    }
    if (uint64_t r = PurgeTransactionFromAllTables(md, root, &header, true, transaction, false, keep, damaged))
        return r;
    return transaction == 1 ? 0 : ClearDeadStamps(md, root, &header, true, &transaction, 1, keep, damaged);
}

// The IDs of the open tables that `only` does not name.
static void OpenTablesBut(const Table* node, const std::vector<uint32_t>& only, std::vector<uint32_t>* ids) {
    if (!node) return;
    OpenTablesBut(static_cast<const Table*>(node->left), only, ids);
    if (std::find(only.begin(), only.end(), node->TableId()) == only.end()) ids->push_back(node->TableId());
    OpenTablesBut(static_cast<const Table*>(node->right), only, ids);
}

// Removes a recovered member's records: from the open tables, or (some block of it not
// replayed) from every listed table, but the tables in keep.  only: the recovery runs inside
// this process's own exclusive transaction, whose records carry the number 1 as well; only
// the open tables named there (those the member waited for, which refused every call of the
// transaction) lose records.  damaged: the tables whose files answered damage, passed over
// (the member then waits for them too).
static uint64_t PurgeDeadRecords(MetaData* md, Table** tree, uint32_t transaction, bool everywhere,
                                 std::vector<uint32_t> keep, const std::vector<uint32_t>* only,
                                 PurgeDamage* damaged) {
    if (only) OpenTablesBut(*tree, *only, &keep);
    const std::vector<uint32_t>* kept = keep.empty() ? nullptr : &keep;
    if (everywhere && !only) return PurgeEverywhere(md, tree, transaction, kept, damaged);
    return PurgeTransactionFromOpenTables(md, transaction, *tree, kept, damaged);
}

// A dead member's newest block in the log: none (position 0), or its head and whether it is
// complete.  The file is the caller's to close (CloseFoundLog) when a block was found.
struct MemberBlock {
    LogFileHeader_tag log{};
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t position = 0;
    LogBlockHeader_tag head{};
    bool complete = false;
    uint32_t mark = 1; // the cyclical commit mark as read (1 with the single log)
};

// The head of a block found at block->position (none: nothing), and whether it is complete,
// the failure of its read in *result.
static uint64_t ReadFoundHead(MetaData* md, MemberBlock* block, uint64_t* result) {
    if (!block->position) return 0;
    uint64_t r = ReadHeadWaiting(md, block->file, block->position, block->log.endOfData, &block->head);
    if (IsEngineResult(r, ENGINE_CORRUPT_LOG)) r = 0; // no block head there: nothing to replay
    else if (r == 0) r = LogBlockComplete(md, block->file, block->position, block->head, &block->complete);
    *result = r;
    return 0;
}

// Finds the block: the failure of the search is returned, that of the head's read in *result
// (with the block found).
static uint64_t FindMemberBlock(MetaData* md, ControlFileHeader* control, uint32_t transaction, uint64_t range,
                                MemberBlock* block, uint64_t* result) {
    *result = 0;
    // Under cyclical logging the blocks stay after their commit: only a member whose commit
    // mark is set may have one to replay.
    uint32_t& mark = block->mark;
    if (control->flags & CONTROL_CYCLICAL_LOGGING)
        if (DWORD error = ReadFileAt(md->controlFile, range + 4, &mark, 4)) return md->ControlFileError(error);
    if (mark)
        if (uint64_t r = FindTransactionInLog(md, control, transaction, &block->log, &block->file, &block->position))
            return r;
    return ReadFoundHead(md, block, result);
}

// A member's newest block in the side log (cyclical logging): as FindMemberBlock.
static uint64_t FindSideBlock(MetaData* md, MemberBlock* block, uint64_t* result, uint32_t transaction = 1) {
    *result = 0;
    block->mark = transaction == 1 ? EXCLUSIVE_SIDE_WAITING : MEMBER_SIDE_WAITING;
    if (uint64_t r = FindSideLogBlock(md, &block->log, &block->file, &block->position, nullptr, transaction))
        return r;
    return ReadFoundHead(md, block, result);
}

// A member whose block was replayed but for the entries of damaged tables (the block now holds
// only those): it stays dead with its block and slot (the exclusive member: its commit mark).
// The other tables lose its records (the damaged ones are left alone: their files answer
// their codes, and the member's final recovery purges them); a table whose files answer damage
// in that purge keeps them too, and the member waits for it as well (its tables name it, with
// no entry of its block), so that its next recovery, once the table is mended, rebuilt or
// removed, purges it.  The start-up recovery (purge false) empties the memory files itself.
// The block is noted as it now stands.
static uint64_t DeferMember(MetaData* md, Table** tree, uint32_t transaction, uint64_t range,
                            const ReplayDamage& damage, const MemberBlock& block, bool purge, bool everywhere,
                            const std::vector<uint32_t>* only) {
    PurgeDamage purged;
    if (purge)
        if (uint64_t r = PurgeDeadRecords(md, tree, transaction, everywhere, damage.tables, only, &purged))
            return r;
    auto& members = md->deferredMembers;
    // A member known already is the one with its number (a table-list change may have carried
    // its slot elsewhere since this process learnt of it).
    auto known = std::find_if(members.begin(), members.end(), [&](const MetaData::DeferredMember& m) {
        return m.owner == transaction && (m.slot == range || transaction != 1);
    });
    if (known == members.end())
        known =
            members.insert(members.end(), MetaData::DeferredMember{range, transaction, 0, {}, 0, 0, 0, 0});
    known->slot = range;
    known->side = transaction == 1 && IsSingleLogMagic(block.log.magic) && block.mark == EXCLUSIVE_SIDE_WAITING;
    known->sideUnreadable = false;
    known->damage = damage.first ? damage.first : purged.first;
    known->tables = damage.tables;
    for (uint32_t id : purged.tables)
        if (std::find(known->tables.begin(), known->tables.end(), id) == known->tables.end())
            known->tables.push_back(id);
    known->block = block.position;
    known->blockLength = block.head.length;
    known->blockEntries = block.head.entryCount;
    known->blockChecksum = block.head.checksum;
    if (damage.others) { // rewritten: the kept entries, then zeros (which leave the sum as it is)
        known->blockEntries = damage.count;
        known->blockChecksum = 0;
        XorChecksum64(known->blockChecksum, damage.entries.data(), damage.entries.size(), 0);
    }
    return MEMBER_DEFERRED;
}

// A shared member's block in a numbered file, replayed but for the entries of the damaged
// tables in damage: whether the member waits now (*waits), or the failure that keeps it dead.
// The damaged tables' entries wait in the member's commit mark (WaitingMarkOf), written and
// flushed once the other entries are applied and durable; entries that fit no mark leave
// *waits false with *sided true (they go to the side log: WaitInSideLog).  The
// mark's recovery replays its entries alone (damage->replayMark): the mark stays as it is while
// all their tables are still damaged, loses the entries applied when some are mended (a crash
// before that write leaves the old mark, whose entries are then found in place), and goes when
// none is left.
// A crash between the other entries' apply and the mark's write leaves mark 1: the whole
// block is replayed again and finds those entries in place (stamps 0, deleted IDs listed), as
// any second replay does.  At start-up nothing else runs in between.  Beside an open database
// a process that found the objects of those entries committed could change them before the
// mark is durable, which the second replay would not see: the same window as every recovery
// has between its apply and the release of the slot (or the single log's rewrite), here one
// four-byte write and its flush.
static uint64_t WaitInMark(MetaData* md, uint64_t range, ReplayDamage* damage, bool* waits, bool* sided) {
    *waits = false;
    *sided = false;
    uint32_t mark = 0;
    if (!damage->waitingEntries.empty() && !WaitingMarkOf(damage->waitingEntries, &mark)) {
        *sided = true;
        return 0;
    }
    if (damage->tables.empty() || damage->waitingEntries.empty()) return 0;
    if (mark != damage->replayMark) { // not marked so yet
        if (DWORD error = WriteFileAt(md->controlFile, range + 4, &mark, 4)) return md->ControlFileError(error);
        if (DWORD error = FlushFile(md->controlFile)) return md->ControlFileError(error);
    }
    *waits = true;
    return 0;
}

void ForgetWaitingExclusive(MetaData* md) {
    std::erase_if(md->deferredMembers,
                  [](const MetaData::DeferredMember& m) { return m.slot == CONTROL_EXCLUSIVE_RANGE; });
}

// Under cyclical logging a member's waiting entries that lie in the side log: its commit mark
// says so (EXCLUSIVE_SIDE_WAITING at 36 for the exclusive member, MEMBER_SIDE_WAITING at
// slot + 4 for a shared one), written and flushed once they are durable there.
static uint64_t MarkSideWaiting(MetaData* md, uint64_t range = CONTROL_EXCLUSIVE_RANGE) {
    const bool exclusive = range == CONTROL_EXCLUSIVE_RANGE;
    const uint32_t mark = exclusive ? EXCLUSIVE_SIDE_WAITING : MEMBER_SIDE_WAITING;
    if (DWORD error = WriteFileAt(md->controlFile, exclusive ? CONTROL_COMMIT_WORD : range + 4, &mark, 4))
        return md->ControlFileError(error);
    if (DWORD error = FlushFile(md->controlFile)) return md->ControlFileError(error);
    return 0;
}

// A numbered block replayed but for the damaged tables' entries (all applied but those, each
// durable): they go to the side log as a block of the member's number (a block with these
// entries there already is kept: a recovery repeated after a stop), and only then does the
// commit mark say they wait there.  A stop before the mark leaves the old mark (1): the
// numbered block is replayed again, its other entries found in place.  *side: the side block.
static uint64_t WaitInSideLog(MetaData* md, uint32_t transaction, uint64_t range, ReplayDamage* damage,
                              MemberBlock* side) {
    std::memcpy(side->log.magic, "QRNL", 4);
    side->mark = transaction == 1 ? EXCLUSIVE_SIDE_WAITING : MEMBER_SIDE_WAITING;
    if (uint64_t r = WriteSideLogBlock(md, transaction, damage->entries.data(), damage->entries.size(),
                                       damage->count, &side->position, &side->head))
        return r;
    if (uint64_t r = MarkSideWaiting(md, range)) return r;
    damage->others = false; // the side block holds these entries alone
    return 0;
}

// Whether a look into the side log failed on its damage (its header, its index or a block's
// head): the entries that wait there cannot be read.
static bool SideLogDamage(uint64_t result) {
    if ((result & ~uint64_t{0xFFFFFFFF}) != ENGINE_ERROR) return false;
    const auto code = static_cast<EngineCode>(ResultCode(result));
    return code == ENGINE_CORRUPT_LOG || code == ENGINE_LOG_VERSION || code == ENGINE_CORRUPT_LOG_ENTRY;
}

// A member whose waiting entries lie in a side log that answers damage: they cannot be read,
// and the member waits on without a block, its commit mark kept (EXCLUSIVE_SIDE_WAITING, set
// now when the word 1 led here, so that the numbered block is not replayed again;
// MEMBER_SIDE_WAITING), so that the damage costs no more than the tables its blocks name.
// Those tables answer their own damage (their files), and a process that listed them before
// keeps listing them; every other table and the database go on.  Once the side log reads again
// (mended, or deleted) the next recovery takes it up.  `damage` is the side log's result.
static uint64_t WaitOnUnreadableSide(MetaData* md, Table** tree, uint32_t transaction, uint64_t range,
                                     uint64_t damage, bool purge, bool markSide, const std::vector<uint32_t>* only) {
    if (markSide)
        if (uint64_t r = MarkSideWaiting(md)) return r;
    ReplayDamage waiting;
    waiting.first = damage;
    for (const MetaData::DeferredMember& member : md->deferredMembers)
        if (member.owner == transaction && (member.slot == range || transaction != 1)) {
            waiting.tables = member.tables;
            if (member.damage) waiting.first = member.damage;
        }
    MemberBlock none;
    std::memcpy(none.log.magic, "QRNL", 4);
    none.mark = transaction == 1 ? EXCLUSIVE_SIDE_WAITING : MEMBER_SIDE_WAITING;
    const uint64_t r = DeferMember(md, tree, transaction, range, waiting, none, purge, true, only);
    for (MetaData::DeferredMember& member : md->deferredMembers)
        if (member.owner == transaction && (member.slot == range || transaction != 1)) member.sideUnreadable = true;
    md->FreeErrorText();
    return r;
}

// Recovery of a dead member, its newest block first.  The exclusive member's blocks all carry
// the number 1: once the newest is replayed and removed from the single log, an older one may
// still be there, one that waits for a damaged table (a later exclusive transaction committed
// beside it and died while applying, or died between its commits): it is recovered in turn,
// applied when its tables are mended, else deferred again.  Only when no block of the number is
// left is the member recovered (0): the caller then clears its commit mark.
// Under cyclical logging the exclusive member has two places (see the top): with the commit
// word 1 the newest block of the number 1 in the numbered files (a commit died while applying
// it), whose damaged tables' entries go to the side log; then, newest first, the side log's
// blocks, each replayed, rewritten or removed as a single log's.  The word 2 means the side
// log alone: every numbered block is applied.  Once the side log holds no block it is deleted.
static uint64_t SyncMember(MetaData* md, Table* root, uint32_t transaction, uint64_t range,
                           const ControlFileHeader* header, const std::vector<uint32_t>* only) {
    // The open-table tree the replay opens tables into: the record's own when given it.
    Table** tree = root == md->openTables ? &md->openTables : &root;
    ControlFileHeader control{};
    if (header) control = *header;
    else if (DWORD error = ReadFileAt(md->controlFile, 0, &control, 32)) return md->ControlFileError(error);
    const bool exclusive = range == CONTROL_EXCLUSIVE_RANGE;
    const bool cyclical = (control.flags & CONTROL_CYCLICAL_LOGGING) != 0;
    const bool sided = exclusive && cyclical;
    uint32_t mark = 0;
    if (cyclical)
        if (DWORD error = ReadFileAt(md->controlFile, exclusive ? CONTROL_COMMIT_WORD : range + 4, &mark, 4))
            return md->ControlFileError(error);
    // Inside this process's own exclusive transaction (only) every numbered block of the number
    // is this transaction's, applied: the side log alone is left.  A shared member whose mark is
    // MEMBER_SIDE_WAITING has its numbered block applied and one block in the side log.
    const bool sharedSide = !exclusive && cyclical && mark == MEMBER_SIDE_WAITING;
    bool fromSide = (sided && (mark == EXCLUSIVE_SIDE_WAITING || only != nullptr)) || sharedSide;
    bool everywhere = false; // some block of the member was not replayed (or none was found)
    bool found = false;
    for (;;) {
        MemberBlock block;
        struct Closer {
            MetaData* md;
            MemberBlock& block;
            ~Closer() { CloseFoundLog(md, block.file); }
        } closer{md, block};
        uint64_t result = 0;
        if (uint64_t r = fromSide ? FindSideBlock(md, &block, &result, transaction)
                                  : FindMemberBlock(md, &control, transaction, range, &block, &result)) {
            if (fromSide && SideLogDamage(r))
                return WaitOnUnreadableSide(md, tree, transaction, range, r, !header,
                                            sided && mark != EXCLUSIVE_SIDE_WAITING && !only, only);
            return r;
        }
        if (fromSide && SideLogDamage(result))
            return WaitOnUnreadableSide(md, tree, transaction, range, result, !header,
                                        sided && mark != EXCLUSIVE_SIDE_WAITING && !only, only);
        if (!block.position) {
            if (sided && !fromSide) {
                fromSide = true;
                continue;
            }
            everywhere = everywhere || !found;
            break;
        }
        found = true;
        // The numbered block is applied: the side log's blocks alone are left.
        if (sided && fromSide && mark != EXCLUSIVE_SIDE_WAITING && !only) {
            if (uint64_t r = MarkSideWaiting(md)) return r;
            mark = EXCLUSIVE_SIDE_WAITING;
        }
        bool replayed = false;
        // A numbered file's block does not change once written (replication reads it as it
        // is): a shared member's block may leave its damaged tables' entries waiting in its
        // commit mark (WaitInMark), the exclusive member's in the side log.
        ReplayDamage damage;
        const bool single = IsSingleLogMagic(block.log.magic);
        const bool numbered = !single && !exclusive;
        if (numbered && IsWaitingMark(block.mark)) damage.replayMark = block.mark;
        if (result == 0 && block.complete) {
            result = ReplayLogBlock(md, tree, block.file, block.head, block.position, header != nullptr, &damage);
            if (result == REPLAYED_NOTHING) result = 0;
            else if (result == 0) replayed = true;
        }
        bool toSide = result == 0 && sided && !single && !damage.tables.empty();
        if (result == 0 && numbered) {
            bool waits = false;
            if (uint64_t r = WaitInMark(md, range, &damage, &waits, &toSide)) return r;
            if (waits) return DeferMember(md, tree, transaction, range, damage, block, !header, everywhere, only);
        }
        if (toSide) {
            // The other entries are applied and durable: the damaged tables' entries go to the
            // side log, durable before the mark says they wait there.  A stop before that
            // leaves the mark 1, whose next recovery replays the numbered block again (its
            // other entries found in place) and finds them there already.
            MemberBlock side;
            if (uint64_t r = WaitInSideLog(md, transaction, range, &damage, &side)) return r;
            return DeferMember(md, tree, transaction, range, damage, side, !header, everywhere, only);
        }
        if (result == 0 && single && !damage.tables.empty()) {
            // The other entries are applied and durable (each table's update flushed): the
            // block keeps only the damaged tables' entries.  A crash before the rewrite
            // leaves the whole block, whose next replay finds the others in place.
            if (damage.others)
                result = RewriteLogBlockIn(md, block.file, transaction, block.position, damage.entries.data(),
                                           damage.entries.size(), damage.count);
            // A side block's replay opened its waiting tables alone, while the tables of the
            // numbered block it came from may still hold the member's records (a recovery
            // stopped before its purge, beside an open database): they go from every table.
            if (result == 0)
                return DeferMember(md, tree, transaction, range, damage, block, !header, everywhere || fromSide, only);
        }
        if (result == 0 && single) result = RemoveLogTransactionIn(md, block.file, transaction);
        if (result) return result;
        everywhere = everywhere || !replayed;
        if (sided && !fromSide) {
            fromSide = true;
            continue;
        }
        if (!single || !exclusive) break;
    }
    // The side log holds no block of the member any more; it goes when it holds none of any
    // number (another member's may wait there).
    if ((sided || sharedSide) && DeleteEmptySideLog(md) != 0) md->FreeErrorText();
    if (exclusive) ForgetWaitingExclusive(md);
    if (header) return 0;
    // The exclusive number's records in a table whose files answer damage stay for the next
    // exclusive begin (every exclusive transaction has the number 1, and each one's begin
    // purges them or keeps them from its own use: transaction.cpp, PurgeDeadExclusive).
    PurgeDamage damaged;
    if (uint64_t r = PurgeDeadRecords(md, tree, transaction, everywhere, {}, only, &damaged)) return r;
    if (exclusive) return 0;
    if (damaged.tables.empty()) return md->ReleaseMemberSlot(range);
    // Every block of the member is applied and durable, but tables whose files answer damage
    // keep its records: it waits for them without a block.  Under cyclical logging its commit
    // mark goes to 0 first (flushed), which is what tells a member without a block; a crash
    // before leaves the mark, whose next recovery finds the entries in place.
    if (control.flags & CONTROL_CYCLICAL_LOGGING) {
        const uint32_t zero = 0;
        if (DWORD error = WriteFileAt(md->controlFile, range + 4, &zero, 4)) return md->ControlFileError(error);
        if (DWORD error = FlushFile(md->controlFile)) return md->ControlFileError(error);
    }
    return DeferBlocklessMember(md, transaction, range, damaged);
}

uint64_t DeferBlocklessMember(MetaData* md, uint32_t transaction, uint64_t range, const PurgeDamage& damaged) {
    ENGINE_ASSERT(range != CONTROL_EXCLUSIVE_RANGE && !damaged.tables.empty());
    ReplayDamage damage;
    damage.tables = damaged.tables;
    damage.first = damaged.first;
    return DeferMember(md, nullptr, transaction, range, damage, MemberBlock{}, false, true, nullptr);
}

uint64_t SyncWithTransactionLog(MetaData* md, Table* root, uint32_t transaction, uint64_t range,
                                const ControlFileHeader* header) {
    return SyncMember(md, root, transaction, range, header, nullptr);
}

// Whether the exclusive member still waits as this process deferred it: the commit mark it
// keeps (1, EXCLUSIVE_SIDE_WAITING with its block in the side log; or the state of a
// table-list change's journal, whose end gives the mark back) and its block at its place as
// the deferral left it, and (newest) no block of the number 1 after it, i.e. no later
// exclusive member died since (the caller holds the exclusive range, so no exclusive
// transaction lives).  failed: the answer when the files cannot be read.
static bool ExclusiveBlockWaits(MetaData* md, const MetaData::DeferredMember& member, bool newest,
                                bool failed) {
    uint32_t mark = 0;
    if (ReadFileAt(md->controlFile, CONTROL_COMMIT_WORD, &mark, 4) != 0) return failed;
    const uint32_t kept = member.side ? EXCLUSIVE_SIDE_WAITING : 1;
    if (mark != kept && mark != listchange::STATE_CHANGING) return false;
    if (member.sideUnreadable) { // it waits while the side log answers damage
        MemberBlock block;
        uint64_t result = 0;
        const uint64_t r = FindSideBlock(md, &block, &result);
        CloseFoundLog(md, block.file);
        md->FreeErrorText();
        return SideLogDamage(r) || SideLogDamage(result);
    }
    LogBlockHeader_tag head{};
    if (newest) {
        ControlFileHeader control{};
        MemberBlock block;
        uint64_t result = 0;
        const uint64_t r = member.side ? FindSideBlock(md, &block, &result)
                                       : FindMemberBlock(md, &control, 1, CONTROL_EXCLUSIVE_RANGE, &block, &result);
        CloseFoundLog(md, block.file);
        if (r || result) {
            md->FreeErrorText();
            return failed;
        }
        if (block.position != member.block) return false;
        head = block.head;
    } else {
        HANDLE file = md->logFile;
        if (member.side) {
            // The side log deleted: its last block was applied.
            const DWORD open = OpenDataFile(SingleLogPath(md).c_str(), OPEN_EXISTING, &file, md->controlFile);
            if (open == ERROR_FILE_NOT_FOUND) return false;
            if (open) return failed;
        }
        if (file == INVALID_HANDLE_VALUE) return failed;
        const DWORD error = ReadFileAt(file, member.block, &head, LOG_BLOCK_HEAD);
        if (member.side) CloseHandle(file);
        // A block being written there now, or the log cut below it: the block is gone.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_HANDLE_EOF) return false;
        if (error) return failed;
    }
    return IsSingleLogMagic(head.magic) && head.transaction == 1 && head.length == member.blockLength &&
           head.entryCount == member.blockEntries && head.checksum == member.blockChecksum;
}

// Whether this process's own exclusive transaction holds the exclusive range.
static bool OwnExclusive(const MetaData* md) {
    return md->transactionNumber == 1 && md->memberSlotOffset == CONTROL_EXCLUSIVE_RANGE;
}

bool ExclusiveMemberWaits(MetaData* md) {
    const auto member =
        std::find_if(md->deferredMembers.begin(), md->deferredMembers.end(),
                     [](const MetaData::DeferredMember& m) { return m.slot == CONTROL_EXCLUSIVE_RANGE; });
    if (member == md->deferredMembers.end()) return false;
    if (ExclusiveBlockWaits(md, *member, true, false)) return true;
    md->deferredMembers.erase(member);
    return false;
}

// Inside this process's own exclusive transaction, which holds the range: the block its last
// commit kept (entry count 0, the newest of the number 1) goes, as a commit that cannot reuse
// it removes it, so that the waiting exclusive member's block is the newest of the number
// again (a block of this transaction's left otherwise has entry count 0 too, and a recovery
// removes it and goes on).
static uint64_t DropOwnKeptBlock(MetaData* md) {
    if (md->keptBlock == 0) return 0;
    if (uint64_t r = RemoveLogTransaction(md, 1)) return r;
    md->keptBlock = 0;
    md->keptBlockBody.clear();
    return 0;
}

uint64_t ReadWaitingEntries(MetaData* md, uint32_t transaction, uint64_t slot, uint32_t tableId, WaitingEntries* out) {
    if (slot == CONTROL_EXCLUSIVE_RANGE && OwnExclusive(md))
        if (uint64_t r = DropOwnKeptBlock(md)) return r;
    ControlFileHeader control{};
    if (DWORD error = ReadFileAt(md->controlFile, 0, &control, 32)) return md->ControlFileError(error);
    MemberBlock block;
    uint64_t result = 0;
    // Under cyclical logging the exclusive member's waiting entries are in the side log, and so
    // are a shared member's whose commit mark says so.
    bool side = false;
    if (control.flags & CONTROL_CYCLICAL_LOGGING) {
        uint32_t mark = 0;
        if (slot != CONTROL_EXCLUSIVE_RANGE)
            if (DWORD error = ReadFileAt(md->controlFile, slot + 4, &mark, 4)) return md->ControlFileError(error);
        side = slot == CONTROL_EXCLUSIVE_RANGE || mark == MEMBER_SIDE_WAITING;
    }
    if (uint64_t r = side ? FindSideBlock(md, &block, &result, transaction)
                          : FindMemberBlock(md, &control, transaction, slot, &block, &result))
        return r;
    if (!block.position) return FormatEngineError(md, ENGINE_CORRUPT_LOG);
    if (result == 0 && !block.complete) result = FormatEngineError(md, ENGINE_CORRUPT_LOG);
    std::vector<LogEntryView> entries;
    ReplayDamage damage; // the table itself may not open
    if (result == 0)
        result = ReadBlockEntries(md, &md->openTables, block.file, block.head, block.position, true, &damage,
                                  &out->body, &entries);
    CloseFoundLog(md, block.file);
    if (result) return result;
    md->FreeErrorText();
    out->entries.clear();
    for (const LogEntryView& entry : entries)
        if (entry.tableData && entry.tableId == tableId) out->entries.push_back(entry);
    return 0;
}

int LocateWaitingMember(MetaData* md, MetaData::DeferredMember& member) {
    if (member.slot == CONTROL_EXCLUSIVE_RANGE) {
        // This process's own exclusive transaction holds the range: the member waits as long
        // as the record lists it (only this transaction recovers it meanwhile).  Nor does
        // another exclusive member change the log while another process holds the range.
        if (OwnExclusive(md)) return md->IsDeferredMember(CONTROL_EXCLUSIVE_RANGE, 1) ? 1 : 0;
        const DWORD lock = LockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
        if (lock != 0) return lock != ERROR_LOCK_VIOLATION || ExclusiveBlockWaits(md, member, false, true) ? 1 : 0;
        const bool waits = ExclusiveBlockWaits(md, member, true, true);
        UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
        return waits ? 1 : 0;
    }
    // Its slot where it lies now (a table-list change may have carried it).
    return md->LocateDeferredMember(&member);
}

bool DeferredMemberWaits(MetaData* md, MetaData::DeferredMember& member) {
    return LocateWaitingMember(md, member) == 1;
}

uint64_t RefuseWhileMembersWait(MetaData* md) {
    // A member whose slot cannot be looked at is taken to wait.
    std::erase_if(md->deferredMembers, [&](MetaData::DeferredMember& member) {
        return LocateWaitingMember(md, member) == 0;
    });
    if (md->deferredMembers.empty()) return 0;
    return FormatEngineError(md, static_cast<EngineCode>(ResultCode(md->deferredMembers.front().damage)));
}

// The waiting exclusive member recovered inside this process's own exclusive transaction,
// which holds the range: the block its last commit kept goes first (DropOwnKeptBlock); the
// mark stays 1 to the transaction's end.  Then the member's entries are replayed as any
// recovery does, the purges kept to the tables it waited for.
static uint64_t RecoverWaitingExclusiveHere(MetaData* md, const MetaData::DeferredMember& member) {
    if (uint64_t r = DropOwnKeptBlock(md)) return r;
    const uint64_t r = SyncMember(md, md->openTables, 1, CONTROL_EXCLUSIVE_RANGE, nullptr, &member.tables);
    return r == MEMBER_DEFERRED ? 0 : r;
}

uint64_t RecoverDeferredMembersOf(MetaData* md, uint32_t tableId) {
    std::vector<MetaData::DeferredMember> waiting;
    auto& members = md->deferredMembers;
    for (auto it = members.begin(); it != members.end();) {
        if (std::find(it->tables.begin(), it->tables.end(), tableId) == it->tables.end()) {
            ++it;
            continue;
        }
        waiting.push_back(*it);
        it = members.erase(it);
    }
    for (MetaData::DeferredMember& member : waiting) {
        const bool exclusive = member.slot == CONTROL_EXCLUSIVE_RANGE;
        if (exclusive && OwnExclusive(md)) {
            if (uint64_t r = RecoverWaitingExclusiveHere(md, member)) return r;
            continue;
        }
        // Another process that holds the slot's lock (the exclusive range: a live exclusive
        // transaction, or a recovery) may recover the member: it stays listed until a look under
        // the lock finds it gone, so that every call on its tables meanwhile is refused.  A slot
        // is looked at again under its lock: recovered meanwhile, or carried elsewhere by a
        // change of the table list that ended in between?
        if (!exclusive && !DeferredMemberWaits(md, member)) continue;
        const uint64_t slot = member.slot;
        const uint64_t lock = exclusive ? CONTROL_EXCLUSIVE_RANGE : slot + MEMBER_SLOT_LOCK;
        if (LockRange(md->controlFile, lock, 4) != 0) {
            members.push_back(member);
            continue;
        }
        if (exclusive ? !ExclusiveBlockWaits(md, member, true, false)
                      : !DeferredMemberWaits(md, member) || member.slot != slot) {
            UnlockRange(md->controlFile, lock, 4);
            continue;
        }
        // A table-list change that a process left unfinished (the mark is its journal's state):
        // the member still waits, for the begin that finishes the change before it recovers.
        uint32_t mark = 0;
        if (exclusive && (ReadFileAt(md->controlFile, CONTROL_COMMIT_WORD, &mark, 4) != 0 ||
                          mark != (member.side ? EXCLUSIVE_SIDE_WAITING : 1))) {
            UnlockRange(md->controlFile, lock, 4);
            members.push_back(member);
            continue;
        }
        if (uint64_t r = objects::RecoverFoundDeadMember(md, member.owner, member.slot)) return r;
    }
    return 0;
}
