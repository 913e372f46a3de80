// The lock step of a search: the found objects (or the objects outside a complement result)
// locked one by one in ascending ID order, stamps of dead members detected, and the lock
// position moved on afterwards.
#include "table/searchlocks.h"

#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/table.h"
#include "table/logreplay.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "table/transaction.h"
#include "core/tablefile.h"

#include <cstring>

namespace {

bool Has(UInt64AVLTree* set, uint64_t id) {
    return UInt64AVLTree::Find(set, id) != nullptr;
}

// The lock step over one table: visits objects and collects the ones it locked.
class LockStep {
public:
    LockStep(MetaData* md, Table* table, const TableHeader_tag* th, uint32_t index, uint32_t* holder,
             uint64_t* holderSlot, UInt64AVLTree** lockSet)
        : md_(md), t_(table), th_(th), index_(index), holder_(holder), holderSlot_(holderSlot), locked_(lockSet) {}

    // found: the object came from the result set (a deleted one is then an inconsistency).
    uint64_t Visit(uint64_t id, bool found);

private:
    uint64_t TableError(DWORD code, uint64_t id) const {
        if (code == ERROR_LOCK_VIOLATION) return SEARCH_LOCK_BUSY;
        return FormatWindowsError(md_, code, t_->name, u".qst", static_cast<int64_t>(id));
    }
    uint64_t CheckStamp(uint64_t id, uint32_t stamp);
    uint64_t IndexAhead(uint64_t id);

    MetaData* md_;
    Table* t_;
    const TableHeader_tag* th_;
    uint32_t index_;
    uint32_t* holder_;
    uint64_t* holderSlot_;
    UInt64AVLTree** locked_;
};

uint64_t LockStep::Visit(uint64_t id, bool found) {
    // Held by this transaction already (objects it added are locked at their commit).
    if (Has(t_->lockedObjects, id) || t_->IsPending(id) || Has(t_->deletedObjects, id) ||
        Has(t_->addedObjects, id))
        return 0;
    // An ID past the issued ones has no entry in the table file yet: only a commit that is
    // not through (its index updated first) can have put it into the index.
    if (id > th_->objectIdsIssued) return found ? IndexAhead(id) : 0;
    const uint64_t at = th_->objectIdBase + uint64_t{OBJECT_ID_ENTRY_SIZE} * id;
    uint8_t entry[OBJECT_ID_ENTRY_SIZE];
    if (DWORD e = ReadFileAt(t_->tableFile, at, entry, OBJECT_ID_ENTRY_SIZE)) return TableError(e, id);
    uint64_t offset;
    uint32_t stamp;
    std::memcpy(&offset, entry, 8);
    std::memcpy(&stamp, entry + 8, 4);
    // Deleted, or not in use (no record): the object exists only for a commit that is not
    // through.  Its lock is not taken: the recovery of that commit writes the entry.
    if ((offset & DELETED_ID_BIT) || offset == 0) {
        if (!found) return 0;
        return IndexAhead(id);
    }
    if (stamp != 0)
        if (uint64_t r = CheckStamp(id, stamp)) return r;
    if (DWORD e = LockFileWord(t_->tableFile, ObjectLockOffset(th_->objectIdBase, id))) return TableError(e, id);
    new UInt64AVLTree(locked_, id);
    return 0;
}

// A found object that the table file shows deleted (or has no entry for): the index is ahead
// of the table file.  A
// member that died between its index commit and the table file's update leaves that state
// (its table mutex was given up with its process): the member is recovered, which finishes its
// commit, and the search runs again.  With none to take while another process holds a member's
// slot (which may be that member's recovery under way) the attempt is busy and retried; with
// no member held elsewhere the index is inconsistent (INDEX_INCONSISTENT).
uint64_t LockStep::IndexAhead(uint64_t id) {
    uint64_t slot = 0;
    uint32_t owner = 0;
    if (uint64_t r = md_->FindMemberSlot(0, &slot, &owner, true)) return r;
    if (owner != 0) {
        *holder_ = owner;
        *holderSlot_ = slot;
        return SEARCH_LOCK_BUSY;
    }
    // Another process may be recovering the member (its slot locked, so it looks live).
    if (objects::MemberHeldElsewhere(md_)) return SEARCH_LOCK_BUSY;
    return FormatEngineError(md_, ENGINE_INDEX_INCONSISTENT, t_->name, nullptr, index_, static_cast<int64_t>(id));
}

// A stamp of another member: live is a conflict, dead is a conflict naming the member for its
// recovery; a stamp no slot carries (or our own) is stale and cleared.  So is the exclusive
// number 1: no exclusive member runs beside this one, and the recovery of one that died leaves
// its stamps as they stand (its block replayed rewrote the entries it changed).
uint64_t LockStep::CheckStamp(uint64_t id, uint32_t stamp) {
    if (stamp != md_->transactionNumber && stamp != 1) {
        uint64_t slot = 0;
        const uint64_t r = md_->FindMemberSlot(stamp, &slot, nullptr, true);
        if (r == MEMBER_LIVE || ResultCode(r) == ERROR_LOCK_VIOLATION) return SEARCH_LOCK_BUSY;
        if (r) return r;
        if (slot != 0) {
            *holder_ = stamp;
            *holderSlot_ = slot;
            return SEARCH_LOCK_BUSY;
        }
    }
    const uint32_t zero = 0;
    const uint64_t at = th_->objectIdBase + uint64_t{OBJECT_ID_ENTRY_SIZE} * id + 8;
    if (DWORD e = WriteFileAt(t_->tableFile, at, &zero, 4)) return TableError(e, id);
    return 0;
}

void VisitSet(LockStep* step, UInt64AVLTree* node, uint64_t* result) {
    for (; node && *result == 0; node = node->right) {
        VisitSet(step, node->left, result);
        if (*result == 0) *result = step->Visit(node->key, true);
    }
}

} // namespace

uint64_t LockFoundObjects(MetaData* record, Table* table, const TableHeader_tag* header, uint32_t index,
                          uint32_t* holder, uint64_t* holderSlot, UInt64AVLTree* set, UInt64AVLTree** lockSet) {
    LockStep step(record, table, header, index, holder, holderSlot, lockSet);
    uint64_t result = 0;
    VisitSet(&step, set, &result);
    return result;
}

uint64_t LockObjectsOutsideSet(MetaData* record, Table* table, const TableHeader_tag* header, uint32_t index,
                               uint32_t* holder, uint64_t* holderSlot, UInt64AVLTree* set,
                               UInt64AVLTree** lockSet) {
    LockStep step(record, table, header, index, holder, holderSlot, lockSet);
    // ID 0 names no object (its entry would lie before the object-ID table).
    UInt64AVLTree* member = UInt64AVLTree::FindGreater(set, 0);
    for (uint64_t id = 1; id <= header->objectIdsIssued; ++id) {
        if (member && member->key == id) {
            member = UInt64AVLTree::FindGreater(set, id);
            continue;
        }
        if (uint64_t r = step.Visit(id, false)) return r;
    }
    return 0;
}

void KeepSearchLocks(MetaData* record, Table* table, UInt64AVLTree* lockSet) {
    if (!lockSet) return;
    if (record->lockTableOrder < table->lockOrder) {
        ReturnLockPositionKey(record, record->openTables);
        record->lockPositionId = 0;
        record->lockTableOrder = table->lockOrder;
    }
    if (record->lockTableOrder == table->lockOrder && LockOrderIndex(table) < 0) {
        if (table->schema && (table->schema->flags & CQuarnix::INVERT_INDEX_ORDER)) {
            const uint64_t lowest = UInt64AVLTree::First(lockSet)->key;
            if (record->lockPositionId == 0 || record->lockPositionId > lowest) record->lockPositionId = lowest;
        } else {
            const uint64_t highest = UInt64AVLTree::Last(lockSet)->key;
            if (highest > record->lockPositionId) record->lockPositionId = highest;
        }
    }
    UInt64AVLTree::Union(&table->lockedObjects, lockSet);
}

uint64_t RecoverDeadHolder(MetaData* record, uint32_t holder, uint64_t holderSlot) {
    const bool exclusive = holderSlot == CONTROL_EXCLUSIVE_RANGE;
    uint64_t r = SyncWithTransactionLog(record, record->openTables, holder, holderSlot, nullptr);
    if (r == 0) {
        // The exclusive member's range: its commit mark is cleared and the range unlocked.
        return exclusive ? record->ReleaseMemberSlot(holderSlot) : ReleaseDeadMemberSlot(record, holder, holderSlot);
    }
    UnlockRange(record->controlFile, exclusive ? holderSlot : holderSlot + MEMBER_SLOT_LOCK, 4);
    if (r == MEMBER_DEFERRED) return 0; // its damaged tables answer their codes meanwhile
    return ResultCode(r) == ERROR_LOCK_VIOLATION ? SEARCH_LOCK_BUSY : r;
}
