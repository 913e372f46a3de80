// Helpers shared by the object calls: set and header access, the frame checks, key-tree and
// key-pool operations by an index's key form, and the pending index trees by index kind.
#include "table/objects.h"

#include "core/atomic.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/result.h"
#include "core/slotwords.h"
#include "index/btree.h"
#include "index/spatial.h"
#include "table/commithooks.h"
#include "table/logreplay.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace objects {

namespace {

bool Variable(const Table* table, uint32_t index) {
    return (table->schema->indexes[index].flags & CQuarnix::VARIABLE_KEY) != 0;
}
uint32_t Words(const Table* table, uint32_t index) {
    return table->schema->indexes[index].length;
}

} // namespace

bool Take(UInt64AVLTree** set, uint64_t id) {
    UInt64AVLTree* node = UInt64AVLTree::Find(*set, id);
    if (!node) return false;
    UInt64AVLTree::Remove(node, set);
    delete node;
    return true;
}

uint64_t HeaderId(const Table* table, const uint8_t* object) {
    return table->ObjectHeaderSize() == 10 ? le::Get<uint64_t>(object + 2) : le::Get<uint32_t>(object + 2);
}

void StampHeader(Table* table, uint64_t id) {
    if (table->ObjectHeaderSize() == 10)
        le::Put<uint64_t>(table->object + 2, id);
    else
        le::Put<uint32_t>(table->object + 2, static_cast<uint32_t>(id));
    le::Put<uint16_t>(table->object, ComputeObjectSignature(table));
}

uint64_t FindObjectTable(MetaData* md, uint32_t tableId, bool change, Table** table) {
    if (uint64_t r = CheckTransaction(md)) return r;
    if (uint64_t r = CheckOwnerThread(md)) return r;
    if (change)
        if (uint64_t r = CheckLockedRange(md)) return r;
    *table = Table::Find(md->openTables, tableId);
    if (!*table || !(*table)->schema)
        return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
    return change ? RefuseWaitingTable(md, *table) : 0;
}

uint64_t RecoverDeadMember(MetaData* md, uint32_t owner, uint64_t slot, bool* busy) {
    *busy = false;
    const bool exclusive = slot == CONTROL_EXCLUSIVE_RANGE;
    if (uint64_t r = SyncWithTransactionLog(md, md->openTables, owner, slot, nullptr)) {
        UnlockRange(md->controlFile, exclusive ? slot : slot + MEMBER_SLOT_LOCK, 4);
        if (r == MEMBER_DEFERRED) return 0; // its damaged tables answer their codes meanwhile
        if (ResultCode(r) != ERROR_LOCK_VIOLATION) return r;
        *busy = true;
        return 0;
    }
    // The exclusive member's range: its commit mark is cleared and the range unlocked.
    return exclusive ? md->ReleaseMemberSlot(slot) : ReleaseDeadMemberSlot(md, owner, slot);
}

namespace {

constexpr uint32_t COMMITTING = 1; // the exclusive commit mark of a commit under way
constexpr DWORD RECOVERY_POLL = 1;  // ms between looks at a recovery under way elsewhere

// A mark of a dead exclusive member to recover: a commit under way, or entries that wait in
// the side log under cyclical logging (which a process that did not defer them learns so).
bool ExclusiveToRecover(uint32_t mark) { return mark == COMMITTING || mark == EXCLUSIVE_SIDE_WAITING; }

// The control file's words that say where the slots lie and whether a table-list change is
// under way: bytes 16..19 (the slot table) and 48..51 (the start of a staged change).
bool SlotTableAt(MetaData* md, uint32_t* offset) {
    uint32_t start = 0, staged = 0;
    if (ReadFileAt(md->controlFile, 16, &start, 4) || ReadFileAt(md->controlFile, 48, &staged, 4)) return false;
    *offset = start;
    return staged == 0 && start >= CONTROL_HEADER_SIZE;
}

// The exclusive member, whose commit mark was just read as 1 (a commit; a table-list change
// marks 3 and is finished by the next exclusive begin), when nobody holds its range: the range
// is then locked for the recovery and the mark read again under it.
bool DeadExclusive(MetaData* md, bool* underWay) {
    uint32_t mark = 0;
    if (md->TakeRecoveryMark(CONTROL_EXCLUSIVE_RANGE) != 0) {
        *underWay = true;
        return false;
    }
    if (LockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4) != 0) {
        md->DropRecoveryMark(CONTROL_EXCLUSIVE_RANGE);
        return false;
    }
    if (ReadFileAt(md->controlFile, CONTROL_COMMIT_WORD, &mark, 4) == 0 && ExclusiveToRecover(mark)) return true;
    UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    md->DropRecoveryMark(CONTROL_EXCLUSIVE_RANGE);
    return false;
}

// Whether the slot at offset still carries owner, with the slot table where it was and no
// table-list change begun (the caller holds the slot's lock, so nobody claims it meanwhile).
bool StillDead(MetaData* md, uint64_t offset, uint32_t owner, uint32_t table) {
    uint32_t word = 0, now = 0;
    return ReadFileAt(md->controlFile, offset, &word, 4) == 0 && word == owner && SlotTableAt(md, &now) &&
           now == table;
}

} // namespace

bool ProbeDeadMember(MetaData* md, uint32_t* owner, uint64_t* slot, bool* underWay) {
    *owner = 0;
    *slot = 0;
    bool ignored = false;
    if (!underWay) underWay = &ignored;
    *underWay = false;
    if (md->transactionNumber == 1) return false; // no other member lives beside an exclusive one
    // A shared member's begin recovered every exclusive member, and no exclusive transaction
    // (nor a table-list change, which needs one) runs beside it: its slot table stays where
    // its begin found it.  A lock-free transaction looks at both.  The words come from what
    // the last look kept while no process has written the control file since
    // (core/slotwords.h): a call costs no read of the file then, and a lock attempt only for
    // a slot of another member.
    const bool shared = md->memberSlotOffset != 0;
    MemberSlotWords words;
    if (!ReadMemberSlotWords(md, shared ? md->slotAreaOffset : 0, &words)) return false;
    // The exclusive member that waits for a damaged table (its mark stays) is none to recover.
    if (!shared && md->givenUpNumber != 1 && ExclusiveToRecover(words.exclusiveMark) && DeadExclusive(md, underWay)) {
        if (!ExclusiveMemberWaits(md)) {
            *owner = 1;
            *slot = CONTROL_EXCLUSIVE_RANGE;
            return true;
        }
        UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
        md->DropRecoveryMark(CONTROL_EXCLUSIVE_RANGE);
    }
    if (!shared && (words.staged != 0 || words.slotTable < CONTROL_HEADER_SIZE)) return false;
    const auto table = static_cast<uint32_t>(words.from);
    for (uint32_t i = 0; i < words.count; ++i) {
        const uint32_t number = words.owners[i];
        const uint64_t offset = words.from + uint64_t{MEMBER_SLOT_SIZE} * i;
        // Our own number: a commit of ours that failed left the slot as a dead member's, for
        // the other processes to recover.
        if (number == 0 || number == md->transactionNumber || number == md->givenUpNumber ||
            md->IsDeferredMember(offset, number))
            continue;
        // The mark before the lock: a mark held elsewhere is a recovery under way (or another
        // reader's look, as brief as this one).
        if (md->TakeRecoveryMark(offset) != 0) {
            *underWay = true;
            continue;
        }
        if (LockRange(md->controlFile, offset + MEMBER_SLOT_LOCK, 4) != 0) { // a live member
            md->DropRecoveryMark(offset);
            continue;
        }
        if (StillDead(md, offset, number, table)) {
            md->slotAreaOffset = table;
            *owner = number;
            *slot = offset;
            return true;
        }
        UnlockRange(md->controlFile, offset + MEMBER_SLOT_LOCK, 4);
        md->DropRecoveryMark(offset);
    }
    return false;
}

uint64_t RecoverFoundDeadMember(MetaData* md, uint32_t owner, uint64_t slot) {
    struct DropMarks {
        MetaData* md;
        ~DropMarks() { md->DropRecoveryMarks(); }
    } drop{md};
    // The record shows what a begin's recovery shows: the exclusive transaction at its range,
    // or (without a range of its own) the dead member's slot.
    const uint32_t number = md->transactionNumber;
    const uint64_t range = md->memberSlotOffset;
    if (slot == CONTROL_EXCLUSIVE_RANGE) {
        md->transactionNumber = 1;
        md->memberSlotOffset = CONTROL_EXCLUSIVE_RANGE;
    } else if (range == 0) {
        md->memberSlotOffset = slot;
    }
    bool busy = false;
    const uint64_t r = RecoverDeadMember(md, owner, slot, &busy);
    md->transactionNumber = number;
    md->memberSlotOffset = range;
    return r;
}

uint64_t RecoverDeadBeforeReading(MetaData* md) {
    uint32_t owner = 0;
    uint64_t slot = 0;
    bool underWay = false;
    while (!ProbeDeadMember(md, &owner, &slot, &underWay)) {
        if (!underWay) return 0;
        // Another process recovers a dead member: the tables are read once it is done.
        if (commit_test::hook) commit_test::hook(commit_test::Point::RecoveryAwaited);
        Sleep(RECOVERY_POLL);
    }
    if (uint64_t r = RecoverFoundDeadMember(md, owner, slot)) return r;
    md->FreeErrorText();
    return 0;
}

uint64_t RefuseWaitingTable(MetaData* md, Table* table) {
    const uint32_t id = table->TableId();
    if (!md->WaitsForDeferredEntry(id)) return 0;
    std::vector<MetaData::DeferredMember> waiting;
    for (const MetaData::DeferredMember& member : md->deferredMembers)
        if (std::find(member.tables.begin(), member.tables.end(), id) != member.tables.end()) waiting.push_back(member);
    if (uint64_t r = RecoverDeferredMembersOf(md, id)) return r;
    md->FreeErrorText();
    bool waits = md->WaitsForDeferredEntry(id);
    // A member passed over because another process holds its slot (recovering it) still waits
    // while a slot carries its number, wherever a table-list change carried it (bytes 0..3 of a
    // slot are never locked); one whose slot cannot be looked at is taken to wait.  A slot past
    // the control file's end was freed and cut off with the free slots behind it.  A member
    // listed again was recovered here and waits for other tables only (the list judged it).
    for (MetaData::DeferredMember& member : waiting)
        if (!md->IsDeferredMember(member.slot, member.owner) && LocateWaitingMember(md, member) != 0) waits = true;
    return waits ? FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name) : 0;
}

bool RecoveryUnderWay(MetaData* md) {
    if (md->transactionNumber == 1 && md->memberSlotOffset != 0) return false;
    const bool shared = md->memberSlotOffset != 0;
    MemberSlotWords words;
    if (!ReadMemberSlotWords(md, shared ? md->slotAreaOffset : 0, &words)) return false;
    if (!shared && words.exclusiveMark != 0 && md->RecoveryMarkedElsewhere(CONTROL_EXCLUSIVE_RANGE)) return true;
    if (!shared && (words.staged != 0 || words.slotTable < CONTROL_HEADER_SIZE)) return false;
    for (uint32_t i = 0; i < words.count; ++i) {
        const uint32_t number = words.owners[i];
        const uint64_t slot = words.from + uint64_t{MEMBER_SLOT_SIZE} * i;
        if (number != 0 && number != md->transactionNumber && md->RecoveryMarkedElsewhere(slot)) return true;
    }
    return false;
}

bool MemberHeldElsewhere(MetaData* md) {
    if (md->transactionNumber == 1) return false;
    const bool shared = md->memberSlotOffset != 0;
    auto heldElsewhere = [&](uint64_t offset) {
        const DWORD e = LockRange(md->controlFile, offset, 4);
        if (e == 0) UnlockRange(md->controlFile, offset, 4);
        return e == ERROR_LOCK_VIOLATION;
    };
    // The same words as the look for a dead member (its owner words read slot by slot where a
    // live member's lock bytes fail a read across them).
    MemberSlotWords words;
    if (!ReadMemberSlotWords(md, shared ? md->slotAreaOffset : 0, &words)) return false;
    if (!shared && words.exclusiveMark != 0 && heldElsewhere(CONTROL_EXCLUSIVE_RANGE)) return true;
    if (!shared && (words.staged != 0 || words.slotTable < CONTROL_HEADER_SIZE)) return false;
    for (uint32_t i = 0; i < words.count; ++i) {
        const uint32_t number = words.owners[i];
        const uint64_t slot = words.from + uint64_t{MEMBER_SLOT_SIZE} * i;
        if (number != 0 && number != md->transactionNumber && heldElsewhere(slot + MEMBER_SLOT_LOCK)) return true;
    }
    return false;
}

uint64_t DuplicateKey(MetaData* md, const Table* table, uint32_t index, uint64_t first, uint64_t second) {
    return FormatEngineError(md, ENGINE_DUPLICATE_KEY, table->name, nullptr, static_cast<int64_t>(first),
                             static_cast<int64_t>(second), index);
}

IndexKeyNode* FindKey(const Table* table, uint32_t index, IndexKeyNode* root, const uint32_t* key) {
    return Variable(table, index) ? IndexKeyNode::FindVariableKey(root, key)
                                  : IndexKeyNode::FindFixedKey(root, key, Words(table, index), 0);
}

IndexKeyNode* FindKeyOf(const Table* table, uint32_t index, IndexKeyNode* root, const uint32_t* key,
                        uint64_t owner) {
    if (!Variable(table, index)) return IndexKeyNode::FindFixedKey(root, key, Words(table, index), owner);
    // Variable keys are B+Tree keys, which name one object each: a tree holds a key once.
    IndexKeyNode* node = IndexKeyNode::FindVariableKey(root, key);
    return node && node->objectId == owner ? node : nullptr;
}

void LinkNode(const Table* table, uint32_t index, IndexKeyNode* node, IndexKeyNode** root) {
    node->left = node->right = nullptr;
    node->balance = 0;
    if (Variable(table, index))
        IndexKeyNode::InsertVariableKey(node, root);
    else
        IndexKeyNode::InsertFixedKey(node, root, Words(table, index));
}

void UnlinkNode(const Table* table, uint32_t index, IndexKeyNode* node, IndexKeyNode** root) {
    if (Variable(table, index))
        IndexKeyNode::RemoveVariableKey(node, root);
    else
        IndexKeyNode::RemoveFixedKey(node, root, Words(table, index));
}

uint32_t* CopyKey(Table* table, uint32_t index, const uint32_t* key) {
    if (Variable(table, index)) {
        const uint32_t words = key[0] ? key[0] : 1;
        uint32_t* copy = TableTakeVariableKeyBuffer(table, index, words);
        std::memcpy(copy, key, 4ull * words);
        return copy;
    }
    uint32_t* copy = TableTakeKeyBuffer(table, index);
    std::memcpy(copy, key, 4ull * Words(table, index));
    return copy;
}

IndexKeyNode* AddNode(Table* table, uint32_t index, IndexKeyNode** root, uint32_t* key, uint64_t owner) {
    IndexKeyNode* node = TableTakeKeyNode(table);
    if (!node) node = new IndexKeyNode{};
    if (Variable(table, index))
        return IndexKeyNode::ConstructVariableKey(node, root, owner, key);
    return IndexKeyNode::ConstructFixedKey(node, root, owner, key, Words(table, index));
}

void ReturnKey(Table* table, uint32_t index, uint32_t* key) {
    if (!key) return;
    if (Variable(table, index))
        TableReturnVariableKeyBuffer(table, index, key);
    else
        TableReturnKeyBuffer(table, index, key);
}

void ReturnNode(Table* table, uint32_t index, IndexKeyNode* node) {
    if (!node) return;
    if (Variable(table, index))
        TableReturnVariableKeyNode(table, index, node);
    else
        TableReturnKeyNode(table, index, node);
}

void ReturnKeyTree(Table* table, uint32_t index, IndexKeyNode** tree) {
    if (Variable(table, index))
        TableReturnVariableKeyTree(table, index, *tree);
    else
        TableReturnKeyTree(table, index, *tree);
    *tree = nullptr;
}

uint64_t DeletePendingKey(Table* table, const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                          uint32_t index, const uint32_t* key, uint64_t objectId) {
    switch (table->schema->indexes[index].type) {
        case CQuarnix::B_TREE:
            return BTreeDeleteKey(*table, nullptr, memoryHeader, manager, index, key, static_cast<int64_t>(objectId));
        case CQuarnix::S_TREE:
            return SpatialTreeDeleteKey(*table, nullptr, memoryHeader, manager, index, key, objectId);
        case CQuarnix::T_TREE:
            return TemporalTreeDeleteKey(*table, nullptr, memoryHeader, manager, index, key, objectId);
        default: return 0;
    }
}

uint64_t InsertPendingKey(Table* table, const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                          uint32_t index, const uint32_t* key, uint64_t objectId) {
    switch (table->schema->indexes[index].type) {
        case CQuarnix::B_TREE:
            return BTreeInsertKey(*table, nullptr, memoryHeader, manager, index, key, static_cast<int64_t>(objectId));
        case CQuarnix::S_TREE:
            return SpatialTreeInsertKey(*table, nullptr, memoryHeader, manager, index, key, objectId);
        case CQuarnix::T_TREE:
            return TemporalTreeInsertKey(*table, nullptr, memoryHeader, manager, index, key, objectId);
        default: return 0;
    }
}

uint64_t LookUpRecord(MetaData* md, Table* table, AtomicManager* manager, int64_t id, bool largest,
                      RecordEntry* entry) {
    constexpr uint32_t MAX_DEPTH = 64;
    *entry = RecordEntry{};
    auto corrupt = [&] { return FormatEngineError(md, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm"); };
    uint64_t offset = manager->MemoryRoots()[0];
    for (uint32_t depth = 0; offset != 0; ++depth) {
        if (depth > MAX_DEPTH) return corrupt();
        // Only looked at: a page that this process holds comes in place, not copied.
        uint8_t* image = nullptr;
        bool inProcess = false;
        if (uint64_t r = manager->ViewMemoryPage(offset, &image, &inProcess, &md->scratch[0], &md->scratchCapacity[0]))
            return r;
        if (!image) return corrupt();
        const RecordPage p{image};
        if (p.Length() < RECORD_PAGE_SIZE) return corrupt();
        if (p.Tag() == PAGE_TAG_INTERNAL) {
            if (p.Count() > RECORD_INTERNAL_MAX) return corrupt();
            offset = p.Child(largest ? p.Count() : p.ChildFor(id));
            continue;
        }
        if (p.Tag() != PAGE_TAG_LEAF || p.Count() > RECORD_LEAF_MAX) return corrupt();
        for (uint32_t i = 0; i < p.Count(); ++i) {
            if (largest ? i + 1 != p.Count() : p.Key(i) != id) continue;
            if (!p.RecordInside(i, manager->memoryEnd)) return corrupt();
            *entry = {true, p.Key(i), p.Transaction(i), p.ObjectLength(i), p.RecordOffset(i)};
            break;
        }
        return 0;
    }
    return 0;
}

} // namespace objects
