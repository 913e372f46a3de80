// CQuarnix::AddObject: stores the table's current object as a new object of the running
// transaction.
//
// Passes, under the table mutex (30 s; a time-out is a conflict):
//
//   table-file header -> index file (busy: dead-member check) -> memory file -> object ID ->
//   signature and ID into the header -> key plan -> pending keys into the memory-file trees
//   -> object record (commits every page change of the pass) -> sets, counts, key sets.
//
// The plan works out every index change before anything changes: a B+Tree key that the
// committed index holds is taken over when this transaction's pending deletions hold it (the
// entry then stays and is given the new object at commit), else it is DUPLICATE_KEY.  A conflict
// (busy table, held mutex, a requested ID whose stamp names a live member) is retried: up to
// 500 counted attempts, Sleep(0) below 250 and Sleep(10) from there; a dead member is first
// brought up to date by the log synchronisation (uncounted).
//
// Object IDs: a requested ID above the issued IDs is taken as it is; one at or below them only
// when it is deleted in the table file; either only when no transaction has a pending record
// of it (OBJECT_ID_IN_USE otherwise).  Without a request the deleted-ID list is walked (at most
// its recorded count of steps: a longer walk is a damaged list, CORRUPT_DELETE_LIST) for an ID
// without pending record, else one past the larger of the issued IDs and the largest pending
// ID.
#include "core/atomic.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/listcounter.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/cursor.h"
#include "index/indexfile.h"
#include "table/applyedits.h"
#include "table/indexkeys.h"
#include "table/indexpositions.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "core/tablefile.h"
#include "table/calls.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

using Q = CQuarnix;
using namespace objects;

constexpr uint32_t ADD_ATTEMPTS = 500;
constexpr uint32_t QUICK_ATTEMPTS = 250;
constexpr uint32_t BUSY_INDEX_FILE = 170;

// One planned key of the add: inserted into the memory-file tree, or (node) taking over the
// committed entry that the transaction's pending deletions hold.
struct PlannedKey {
    uint32_t index;
    uint32_t* key;
    IndexKeyNode* node;
};

class Add {
public:
    Add(MetaData* md, Table* table, uint64_t requested) : md_(md), table_(table), requested_(requested), manager_(md, table) {}
    ~Add() { ReturnPlan(); }
    Add(const Add&) = delete;
    Add& operator=(const Add&) = delete;

    uint64_t Run(Q::Object* descriptor);

private:
    enum class PassEnd { Done, Conflict, Dead };
    PassEnd Pass(uint64_t* result);
    PassEnd Conflict(uint64_t* result, uint64_t failure);
    uint64_t ChooseId(uint64_t* id);
    uint64_t Requested(uint64_t* id);
    uint64_t FromDeletedList(uint64_t* id);
    uint64_t Plan(uint64_t id);
    uint64_t PlanIndex(uint32_t index, uint64_t id);
    void Settle(uint64_t id);
    void ReturnPlan();
    uint64_t TableFileError(DWORD code) { return FormatWindowsError(md_, code, table_->name, u".qst"); }

    MetaData* md_;
    Table* table_;
    uint64_t requested_;
    AtomicManager manager_;
    TableHeader_tag header_{};
    IndexFileHeader_tag index_{};
    MemoryFileHeader_tag memory_{};
    std::vector<PlannedKey> plan_;
    uint32_t deadOwner_ = 0;
    uint64_t deadSlot_ = 0;
};

uint64_t Add::Run(Q::Object* descriptor) {
    for (uint32_t attempts = 0;;) {
        uint64_t result = 0;
        deadOwner_ = 0;
        deadSlot_ = 0;
        const PassEnd end = Pass(&result);
        ReturnPlan();
        if (end == PassEnd::Done) {
            if (result == 0) RefreshObjectDescriptor(table_, descriptor);
            return result;
        }
        if (end == PassEnd::Dead) {
            bool busy;
            if (uint64_t r = RecoverDeadMember(md_, deadOwner_, deadSlot_, &busy)) return r;
            // A member whose entry waits for this table holds it as it was: the pass would
            // meet it again.
            if (uint64_t r = RefuseWaitingTable(md_, table_)) return r;
            if (busy) Sleep(10);
            md_->FreeErrorText();
            continue;
        }
        if (++attempts == ADD_ATTEMPTS)
            return FormatEngineError(md_, ENGINE_OBJECT_LOCK, table_->name, u".qst", static_cast<int64_t>(requested_));
        md_->FreeErrorText();
        Sleep(attempts < QUICK_ATTEMPTS ? 0 : 10);
    }
}

Add::PassEnd Add::Pass(uint64_t* result) {
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md_, table_->mutex, TABLE_MUTEX_WAIT, table_->name, u".qst")) {
        if (IsWindowsResult(r, WAIT_TIMEOUT)) return PassEnd::Conflict;
        *result = r;
        return PassEnd::Done;
    }
    if (uint64_t r = md_->ReadTableFileHeader(table_->name, table_->tableFile, &header_, table_)) return Conflict(result, r);
    if (uint64_t r = OpenIndexFile(*table_, &header_, &index_, &manager_, true)) return Conflict(result, r);
    // Held alone, the pages of the add stay in memory until something else needs the file;
    // shared, the ones it writes are kept for its next call while nobody else writes the file.
    manager_.deferMemory = MayDeferMemory(table_);
    manager_.writeThrough = true;
    if (uint64_t r = OpenMemoryFile(table_, &manager_, &memory_)) return Conflict(result, r);
    manager_.Attach(table_->indexFile, &index_, table_->memoryFile, &memory_);
    uint64_t id = 0;
    if (uint64_t r = ChooseId(&id)) return Conflict(result, r);
    StampHeader(table_, id);
    if ((*result = Plan(id))) return PassEnd::Done;
    for (const PlannedKey& planned : plan_) {
        if (planned.node || !planned.key) continue;
        if ((*result = InsertPendingKey(table_, &memory_, &manager_, planned.index, planned.key, id)))
            return PassEnd::Done;
    }
    if (uint64_t r = manager_.WriteObjectRecord(table_, &memory_, table_->object - 4, table_->objectLength,
                                                &table_->pendingBytes))
        return Conflict(result, r);
    Settle(id);
    return PassEnd::Done;
}

// A failure of a pass step: LOCK_CONFLICT (and the index file busy with a dead member) is a
// conflict.
Add::PassEnd Add::Conflict(uint64_t* result, uint64_t failure) {
    if (failure == LOCK_CONFLICT) return deadOwner_ ? PassEnd::Dead : PassEnd::Conflict;
    if (ResultCode(failure) == ERROR_LOCK_VIOLATION) return PassEnd::Conflict;
    if (IsWindowsResult(failure, BUSY_INDEX_FILE)) {
        if ((*result = md_->FindMemberSlot(0, &deadSlot_, &deadOwner_, true))) return PassEnd::Done;
        return deadOwner_ ? PassEnd::Dead : PassEnd::Conflict;
    }
    *result = failure;
    return PassEnd::Done;
}

uint64_t Add::ChooseId(uint64_t* id) {
    if (requested_ != 0) return Requested(id);
    if (uint64_t r = FromDeletedList(id)) return r;
    if (*id > header_.objectIdsIssued) {
        RecordEntry largest;
        if (uint64_t r = LookUpRecord(md_, table_, &manager_, 0, true, &largest)) return r;
        if (largest.found && static_cast<uint64_t>(largest.id) > header_.objectIdsIssued)
            *id = static_cast<uint64_t>(largest.id) + 1;
    }
    return 0;
}

// A requested ID: above the issued IDs, or a deleted one; never one with a pending record.
uint64_t Add::Requested(uint64_t* id) {
    const uint64_t r = requested_;
    auto inUse = [&] {
        return FormatEngineError(md_, ENGINE_OBJECT_ID_IN_USE, table_->name, nullptr, static_cast<int64_t>(r));
    };
    if (r <= header_.objectIdsIssued) {
        uint8_t entry[OBJECT_ID_ENTRY_SIZE] = {};
        const uint64_t at = uint64_t{header_.objectIdBase} + OBJECT_ID_ENTRY_SIZE * r;
        const DWORD e = ReadFileAt(table_->tableFile, at, entry, sizeof entry);
        if (e == ERROR_LOCK_VIOLATION) return LOCK_CONFLICT; // another transaction holds it
        if (e != 0) return TableFileError(e);
        if (!(le::Get<uint64_t>(entry) & DELETED_ID_BIT)) {
            const uint32_t stamp = le::Get<uint32_t>(entry + 8);
            if (stamp == 0 || stamp == md_->transactionNumber) return inUse();
            uint64_t slot = 0;
            uint32_t owner = 0;
            const uint64_t found = stamp == 1 ? 0 : md_->FindMemberSlot(stamp, &slot, &owner, true);
            if (found == MEMBER_LIVE) return LOCK_CONFLICT;
            if (found != 0) return found;
            if (slot != 0) {
                deadOwner_ = stamp;
                deadSlot_ = slot;
                return LOCK_CONFLICT;
            }
            // A stale stamp (no member carries it): cleared, and the committed object stays.
            const uint32_t zero = 0;
            if (DWORD w = WriteFileAt(table_->tableFile, at + 8, &zero, 4))
                return w == ERROR_LOCK_VIOLATION ? LOCK_CONFLICT : TableFileError(w);
            return inUse();
        }
    }
    RecordEntry pending;
    if (uint64_t e = LookUpRecord(md_, table_, &manager_, static_cast<int64_t>(r), false, &pending)) return e;
    if (pending.found) return inUse();
    *id = r;
    return 0;
}

#ifdef QUARN_TEST_HOOKS
// What the walks of the deleted-ID list of this process did, for the tests.
std::atomic<uint64_t> deletedListReads{0}, deletedListSteps{0};
void CountListRead() {
    deletedListReads.fetch_add(1, std::memory_order_relaxed);
}
void CountListStep() {
    deletedListSteps.fetch_add(1, std::memory_order_relaxed);
}
#else
void CountListRead() {}
void CountListStep() {}
#endif

// The first 8 bytes of object-ID entries for the walk of the deleted-ID list.  A walk that goes
// on past its first few entries reads a block of consecutive entries at a time (the list
// ascends, so its next IDs mostly lie in the block read last) instead of one read per entry.
// Those words change only under the table mutex, which the walk holds, so a word from the block
// is the one a read of the entry would give.  The first entries are read on their own, as kept
// bytes may answer those reads without a system call (a read over lock words is never kept).
// A block read also covers the lock words between the entries: when it fails (another handle
// locks one of them) the walk reads each entry's 8 bytes on their own from there on.
class ListEntries {
public:
    ListEntries(HANDLE file, uint32_t base, uint64_t issued) : file_(file), base_(base), issued_(issued) {}

    DWORD Word(uint64_t id, uint64_t* word) {
        if (id < first_ || id >= first_ + count_)
            if (DWORD e = Fill(id)) return e;
        *word = le::Get<uint64_t>(block_.data() + OBJECT_ID_ENTRY_SIZE * (id - first_));
        return 0;
    }

private:
    static constexpr uint64_t FIRST_BLOCK = 4096, LARGEST_BLOCK = 65536;
    static constexpr uint32_t SINGLE_READS = 8;

    // Reads entries from id on: past the first single reads a block up to the issued IDs' last
    // entry (its lock word left out), growing from block to block; else the one entry.
    DWORD Fill(uint64_t id) {
        const uint64_t at = uint64_t{base_} + OBJECT_ID_ENTRY_SIZE * id;
        const uint64_t count = std::min(issued_ - id + 1, blockBytes_ / OBJECT_ID_ENTRY_SIZE);
        CountListRead();
        if (blocks_ && ++fills_ > SINGLE_READS && count > 1) {
            block_.resize(OBJECT_ID_ENTRY_SIZE * count);
            const uint32_t bytes = static_cast<uint32_t>(OBJECT_ID_ENTRY_SIZE * (count - 1) + 8);
            if (ReadFileAt(file_, at, block_.data(), bytes) == 0) {
                first_ = id;
                count_ = count;
                blockBytes_ = std::min(2 * blockBytes_, LARGEST_BLOCK);
                return 0;
            }
            blocks_ = false;
            CountListRead();
        }
        block_.resize(OBJECT_ID_ENTRY_SIZE);
        first_ = id;
        count_ = 0;
        if (DWORD e = ReadFileAt(file_, at, block_.data(), 8)) return e;
        count_ = 1;
        return 0;
    }

    HANDLE file_;
    uint32_t base_;
    uint64_t issued_;
    std::vector<uint8_t> block_;
    uint64_t first_ = 0, count_ = 0;
    uint64_t blockBytes_ = FIRST_BLOCK;
    uint32_t fills_ = 0;
    bool blocks_ = true;
};

// The walk of the deleted-ID list for an ID that no transaction has a pending record of.
//
// Entries that had a pending record keep it until a removal of pending records, and the list
// stays as it is until a change of it: both move the table file's deleted-ID list counter
// (core/listcounter.h), which other changes of the table file (another process's commit that
// leaves the list alone) do not move.  While the counter and the list's header words are where
// the last walk of this transaction left them, the walk resumes at the entry where that walk
// stopped, with its step count, and gives the ID the whole walk would give.  The issued IDs may
// have grown meanwhile: the links the walk passed lie below the IDs issued then, so they lead
// where they led, and a walk that reached the list's end (a link of 0) ends past the IDs issued
// now.  A walk that ended at a head or link not below the issued IDs (a list out of step with
// them) is not resumed: more issued IDs could lead a whole walk on from there.
uint64_t Add::FromDeletedList(uint64_t* id) {
    const uint64_t issued = header_.objectIdsIssued;
    uint64_t v = header_.firstDeletedId ? header_.firstDeletedId : issued + 1;
    uint64_t steps = 0;
    bool resumable = header_.firstDeletedId <= issued;
    Table::DeletedIdWalk& walk = table_->deletedIdWalk;
    uint64_t counter = 0;
    const bool counted = ReadDeletedListCounter(table_->tableFile, &counter);
    if (counted && walk.valid && walk.counter == counter && walk.firstDeletedId == header_.firstDeletedId &&
        walk.deletedIdCount == header_.deletedIdCount && walk.objectIdsIssued <= issued &&
        walk.objectIdBase == header_.objectIdBase) {
        v = walk.next <= walk.objectIdsIssued ? walk.next : issued + 1;
        steps = walk.steps;
        resumable = true;
    }
    walk.valid = false;
    ListEntries entries(table_->tableFile, header_.objectIdBase, issued);
    for (; v <= issued; ++steps) {
        CountListStep();
        auto damaged = [&] {
            return FormatEngineError(md_, ENGINE_CORRUPT_DELETE_LIST, table_->name, nullptr, static_cast<int64_t>(v));
        };
        if (steps >= header_.deletedIdCount) return damaged();
        uint64_t word = 0;
        if (DWORD e = entries.Word(v, &word)) return TableFileError(e);
        if (!(word & DELETED_ID_BIT)) return damaged();
        RecordEntry pending;
        if (uint64_t r = LookUpRecord(md_, table_, &manager_, static_cast<int64_t>(v), false, &pending)) return r;
        if (!pending.found) break;
        const uint64_t link = word & ~DELETED_ID_BIT;
        if (link >= issued) resumable = false;
        v = link == 0 || link >= issued ? issued + 1 : link;
    }
    if (counted && resumable)
        walk = {true, counter, header_.firstDeletedId, header_.deletedIdCount, issued, header_.objectIdBase, v, steps};
    *id = v;
    return 0;
}

uint64_t Add::Plan(uint64_t id) {
    for (uint32_t i = 0; i < table_->indexCount; ++i)
        if (uint64_t r = PlanIndex(i, id)) return r;
    return 0;
}

uint64_t Add::PlanIndex(uint32_t i, uint64_t id) {
    const Q::SchemaIndex& descriptor = table_->schema->indexes[i];
    if (indexkinds::CommitMaintained(descriptor)) return 0;
    const bool btree = descriptor.type == Q::B_TREE;
    IndexState& state = table_->indexStates[i];
    if (btree) IndexKeyNode::SetStateAll(state.pendingDeletedTree, 1);
    IndexKeys keys(md_, table_, i);
    if (uint64_t r = keys.Begin(nullptr, nullptr)) return r;
    bool any = false;
    for (;;) {
        uint32_t* key = nullptr;
        uint32_t row = 0;
        if (uint64_t r = keys.Next(&key, &row)) return r;
        if (!key) break;
        any = true;
        plan_.push_back({i, key, nullptr});
        if (!btree) continue;
        int64_t owner = 0;
        const uint64_t found = BTreeFindKey(*table_, &manager_, i, key, &owner);
        if (found == ENGINE_NO_KEY) continue;
        if (found != 0) return found;
        IndexKeyNode* node = FindKey(table_, i, state.pendingDeletedTree, key);
        if (!node || node->state != 1) return DuplicateKey(md_, table_, i, static_cast<uint64_t>(owner), id);
        node->state = 0;
        plan_.back().node = node;
    }
    if (!any && !keys.MultiEntry())
        return FormatEngineError(md_, ENGINE_UNCLASSIFIED, nullptr, nullptr, i);
    return 0;
}

// Settling: the object is the transaction's; its keys are the pending version's.
void Add::Settle(uint64_t id) {
    table_->currentObjectId = id;
    Put(&table_->addedObjects, id);
    ++table_->addedCount;
    DropIndexPositions(table_);
    for (PlannedKey& planned : plan_) {
        const uint32_t i = planned.index;
        IndexState& state = table_->indexStates[i];
        if (IndexKeyNode* node = planned.node) {
            UnlinkNode(table_, i, node, &state.pendingDeletedTree);
            node->secondId = id;
            LinkNode(table_, i, node, &state.pendingIdChangeTree);
        }
        if (table_->schema->indexes[i].flags & Q::MULTI_ENTRY) {
            if (!FindKey(table_, i, state.firstPositionTree, planned.key))
                AddNode(table_, i, &state.firstPositionTree, planned.key, id);
            else
                ReturnKey(table_, i, planned.key);
        } else {
            state.firstPositionKey = state.currentKey = planned.key;
        }
        planned.key = nullptr;
    }
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        IndexState& state = table_->indexStates[i];
        if (state.currentKey || !state.firstPositionTree) continue;
        IndexKeyNode* smallest = state.firstPositionTree;
        while (smallest->left) smallest = smallest->left;
        state.currentKey = smallest->key;
    }
}

void Add::ReturnPlan() {
    for (PlannedKey& planned : plan_) ReturnKey(table_, planned.index, planned.key);
    plan_.clear();
}

uint64_t AddToTable(MetaData* md, uint32_t tableId, Q::Object* descriptor, long long requestedId) {
    Table* table = nullptr;
    if (uint64_t r = FindObjectTable(md, tableId, true, &table)) return r;
    if (!table->object) return FormatEngineError(md, ENGINE_NO_CURRENT_OBJECT);
    table->currentObjectId = 0;
    // An ID beyond the width of the table's IDs, or whose object-ID entry lies past any file
    // offset, would name another object or wrap the table's offsets.
    const uint64_t limit = LargestObjectId(table->objectIdBase, table->ObjectHeaderSize() == 10);
    if (requestedId < 0 || static_cast<uint64_t>(requestedId) > limit)
        return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name, nullptr, requestedId);
    if (uint64_t r = ValidateVariableFields(md, table, table->object, table->objectLength)) return r;
    Add add(md, table, static_cast<uint64_t>(requestedId));
    return add.Run(descriptor);
}

} // namespace

uint64_t calls::AddObject(MetaData* md, unsigned int tableId, CQuarnix::Object* object, long long requestedId) {
    return AddToTable(md, tableId, object, requestedId);
}

#ifdef QUARN_TEST_HOOKS
namespace engine_test {
uint64_t DeletedListReads() {
    return deletedListReads.load(std::memory_order_relaxed);
}
uint64_t DeletedListSteps() {
    return deletedListSteps.load(std::memory_order_relaxed);
}
} // namespace engine_test
#endif
