// CQuarnix::ReadObject and CQuarnix::DeleteObject: find one object through an index or by ID,
// judge and take its lock, load it into the table's current object and record its keys as
// the index positions; the delete then removes the transaction's pending version at once and
// marks the stored version's keys for removal at commit.
//
// One call runs passes until one ends it:
//
//   table mutex (30 s) -> table-file header (33: new pass) -> cursor -> stamp judgement
//   (stale: zero the stamp word, new pass; dead member: log synchronisation after the mutex;
//   live member: conflict) -> current object ID 0 -> lock (unless NO_LOCK or held already)
//   and load -> [delete: key step and removal of the pending version, under the mutex]
//   -> release the mutex -> [read: key step] -> finish.
//
// A conflict (the cursor met another transaction's lock or record, the lock could not be
// taken, the stamp names a live member) releases what the pass took, and the wait rules of
// ObjectLockWait either start a new pass after Sleep(0) or end the call with OBJECT_LOCKED.  A
// dead member found by the cursor's conflict, or named by the stamp, goes to the log
// synchronisation, never into the wait rules: its slot's lock is held by this process then.
// So does a dead member found when the cursor, the load or the key step answers
// INDEX_INCONSISTENT or CORRUPT_TABLE (the index ahead of the table file, or a stored record cut
// to its header by the repair of a table-file update: a variable record of data length 0, a
// fixed-size one of signature 0, as a member killed inside its commit leaves them); with none
// they are a conflict while another process holds a member's slot (it may be recovering the
// dead member), else they stand.
// Before its first pass a call recovers a member that died with its transaction open
// (RecoverDeadBeforeReading): inside its commit it may have left an index ahead of the table
// file, or one table updated and another not, which no answer of this call may show.
//
// Buffers: the object is read straight into the table's object storage (front 6 bytes for
// tables without variable fields, 10 with them); the stored version beside a pending one goes
// to scratch buffer 2 for the key step.  The cursor uses scratch buffers 1 to 3 before that.
#include "core/atomic.h"
#include "platform/lockcheck.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/result.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/cursor.h"
#include "index/indexfile.h"
#include "index/keybuild.h"
#include "table/indexpositions.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "core/tablefile.h"
#include "table/calls.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using Q = CQuarnix;
using namespace objects;

constexpr uint32_t FRONT_WITH_VARIABLE = 10;
constexpr uint32_t FRONT_FIXED_ONLY = 6;
constexpr uint32_t ROUNDING = 1024;
constexpr uint32_t BUSY_INDEX_FILE = 170;
// Bytes read past a stored record's two length words in the same read: most objects come
// whole with their words.  At most this many; with a current object, its length and
// STORED_READ_SLACK more (a table's objects are mostly alike in length), so that a read of
// records in no order of their place does not bring in a kilobyte of cold neighbours each.
constexpr uint32_t STORED_READ_AHEAD = 1024 - 8;
constexpr uint32_t STORED_READ_SLACK = 64;

bool Keyed(uint32_t mode) {
    const uint32_t m = mode & SEARCH_MODE_BITS;
    return m >= Q::EQUALTO && m <= Q::GREATER_EQUALTO;
}

// How one pass ended.
enum class PassEnd {
    Done,     // the call ends with the pass's result
    Retry,    // a fresh pass at once (after Sleep(0))
    Conflict, // another transaction is in the way: the wait rules decide
    Dead,     // a dead member's stamp: log synchronisation, then a fresh pass
};

class ObjectAccess {
public:
    ObjectAccess(MetaData* md, Table* table, uint32_t mode, uint32_t index, bool remove)
        : md_(md), table_(table), mode_(mode), index_(index), remove_(remove), manager_(md, table),
          wait_(remove ? LockOperation::Delete : LockOperation::Read, mode) {
        // A read walks each index page of its path once and writes none: a copy of every page
        // in the call's cache would only be made and freed (the index file's reads are kept
        // across calls, core/keptreads.h).
        if (!remove) manager_.indexCache.SetLimit(0);
    }
    ~ObjectAccess() {
        if (searchKey_) ReturnKey(table_, index_ - 1, searchKey_);
    }
    ObjectAccess(const ObjectAccess&) = delete;
    ObjectAccess& operator=(const ObjectAccess&) = delete;

    uint64_t PrepareKey(const void* key);
    uint64_t Run(Q::Object* descriptor);
    uint32_t* matchingRow_ = nullptr;

private:
    PassEnd Pass(uint64_t* result);
    PassEnd Judge(uint64_t* result);
    PassEnd CursorFailure(uint64_t* result, uint64_t failure);
    PassEnd DeadMemberFirst(uint64_t* result, uint64_t failure);
    uint64_t WaitAfterConflict();
    uint64_t RecoverDead();
    uint64_t WaitForRecovery();
    uint64_t Load();
    uint64_t LoadPending();
    uint64_t LoadStored();
    uint64_t ReadStoredLength(uint64_t offset, uint32_t* length);
    uint64_t CheckStoredLength(uint64_t offset, const uint8_t* words);
    uint64_t CheckFixedRecord(const uint8_t* record);
    bool InsideRecords(uint64_t offset, uint64_t length) const;
    template <class Place>
    uint64_t ReadVariableRecord(uint64_t offset, uint32_t* length, Place place);
    bool Size(uint32_t length);
    uint64_t KeyStep();
    uint64_t RemovePendingVersion();
    uint64_t FinishRead(Q::Object* descriptor);
    uint64_t FinishDelete(Q::Object* descriptor);
    void MarkStoredKeys(uint64_t id);
    void ReleaseTakenLock();
    uint64_t TableFileError(DWORD code) { return FormatWindowsError(md_, code, table_->name, u".qst"); }
    uint64_t MemoryFileError(DWORD code) { return FormatWindowsError(md_, code, table_->name, u".qsm"); }
    LockConflict ConflictKind() const {
        if (found_.holder) return LockConflict::Stamped;
        return found_.recordOffset ? LockConflict::Plain : LockConflict::Unstored;
    }

    MetaData* md_;
    Table* table_;
    uint32_t mode_;
    uint32_t index_; // from 1; 0 = by object ID
    bool remove_;
    AtomicManager manager_;
    ObjectLockWait wait_;
    const void* key_ = nullptr;
    uint32_t* searchKey_ = nullptr; // from the index's key pool
    uint64_t idKey_ = 0;            // the object-ID key (u32 or u64 by the table's width)

    // What the current pass found and took.
    TableHeader_tag header_{};
    MemoryFileHeader_tag memory_{};
    IndexCursorFound found_{};
    bool tookLock_ = false;
    bool alreadyCurrent_ = false; // delete: the object found is the current object
    bool loaded_ = false;
    uint32_t storedLength_ = 0; // the stored version in scratch 2 beside a pending one
    uint32_t deadOwner_ = 0;
    uint64_t deadSlot_ = 0;
    bool waitRecovery_ = false; // the pass met a recovery under way elsewhere: wait before the next
};

// The search key of a B+Tree read, or the current object ID for reads by ID.
uint64_t ObjectAccess::PrepareKey(const void* key) {
    key_ = key;
    if (index_ != 0) {
        if (key && table_->schema->indexes[index_ - 1].type == Q::B_TREE) {
            if (uint64_t r = BuildSearchKey(md_, table_, key, index_ - 1, &searchKey_)) return r;
            key_ = searchKey_;
        }
        return 0;
    }
    const uint32_t m = mode_ & SEARCH_MODE_BITS;
    if (m != Q::EQUALTO && m != Q::NEXT && m != Q::PREVIOUS) return 0;
    const bool wide = table_->ObjectHeaderSize() == 10;
    uint64_t id = 0;
    if (key) id = wide ? le::Get<uint64_t>(static_cast<const uint8_t*>(key)) : le::Get<uint32_t>(static_cast<const uint8_t*>(key));
    if (id != 0) return 0;
    if (table_->currentObjectId == 0) return FormatEngineError(md_, ENGINE_NO_CURRENT_OBJECT);
    if (wide)
        le::Put<uint64_t>(reinterpret_cast<uint8_t*>(&idKey_), table_->currentObjectId);
    else
        le::Put<uint32_t>(reinterpret_cast<uint8_t*>(&idKey_), static_cast<uint32_t>(table_->currentObjectId));
    key_ = &idKey_;
    return 0;
}

uint64_t ObjectAccess::Run(Q::Object* descriptor) {
    if (uint64_t r = RecoverDeadBeforeReading(md_)) return r;
    if (uint64_t r = RefuseWaitingTable(md_, table_)) return r;
    for (;;) {
        uint64_t result = 0;
        tookLock_ = alreadyCurrent_ = loaded_ = false;
        storedLength_ = 0;
        deadOwner_ = 0;
        deadSlot_ = 0;
        switch (Pass(&result)) {
            case PassEnd::Done: break;
            case PassEnd::Retry:
                if (uint64_t r = WaitForRecovery()) return r;
                continue;
            case PassEnd::Conflict:
                if (uint64_t r = WaitAfterConflict()) return r;
                continue;
            case PassEnd::Dead:
                if (uint64_t r = RecoverDead()) return r;
                continue;
        }
        if (result != 0) return result;
        if (!remove_) {
            if (uint64_t r = KeyStep()) {
                ReleaseTakenLock();
                const PassEnd end = DeadMemberFirst(&result, r);
                if (end == PassEnd::Conflict) {
                    if (uint64_t waited = WaitAfterConflict()) return waited;
                    continue;
                }
                if (end == PassEnd::Retry) {
                    if (uint64_t waited = WaitForRecovery()) return waited;
                    continue;
                }
                if (end != PassEnd::Dead) return result;
                if (uint64_t recovered = RecoverDead()) return recovered;
                continue;
            }
            return FinishRead(descriptor);
        }
        return FinishDelete(descriptor);
    }
}

// The wait rules after a conflict: 0 when a fresh pass may start, else the refusal.
uint64_t ObjectAccess::WaitAfterConflict() {
    if (uint64_t r = wait_.Decide(md_, table_, ConflictKind(), found_.objectId, found_.recordOffset)) return r;
    md_->FreeErrorText();
    Sleep(0);
    return 0;
}

// Before a pass that follows a retry: a recovery under way elsewhere that the last pass met
// is waited for (and a member found dead meanwhile recovered).
uint64_t ObjectAccess::WaitForRecovery() {
    Sleep(0);
    if (!waitRecovery_) return 0;
    waitRecovery_ = false;
    return RecoverDeadBeforeReading(md_);
}

// Brings the tables up to date with the dead member's transaction before a fresh pass.
uint64_t ObjectAccess::RecoverDead() {
    if (uint64_t r = RecoverFoundDeadMember(md_, deadOwner_, deadSlot_)) return r;
    // A member whose entry waits for this table holds it as it was: the pass would meet it again.
    if (uint64_t r = RefuseWaitingTable(md_, table_)) return r;
    md_->FreeErrorText();
    Sleep(0);
    return 0;
}

PassEnd ObjectAccess::Pass(uint64_t* result) {
    MutexGuard guard;
    if ((*result = guard.Wait(md_, table_->mutex, TABLE_MUTEX_WAIT, table_->name, u".qst"))) return PassEnd::Done;
    if (uint64_t r = md_->ReadTableFileHeader(table_->name, table_->tableFile, &header_, table_)) {
        // A table file whose lock table this handle lost (its segment cut) fails every read
        // with 33: no retry ends that.
        if (ResultCode(r) == ERROR_LOCK_VIOLATION && !FileLockTableRefused(table_->tableFile)) return PassEnd::Retry;
        *result = r;
        return PassEnd::Done;
    }
    found_ = {};
    // Shared: the pass holds the table's mutex from before the cursor opens the memory file to
    // after its last look at it, so the pages the rewrites and adds of this transaction keep
    // (a written set, in step with the file's change counter) are the file's for the whole
    // descent and are looked at in place.  Read from the file instead, a transaction that goes
    // through its objects in no order of ID copies each cold record-tree leaf twice per call.
    manager_.writeThrough = true;
    if (uint64_t r = MoveIndexCursor(table_, &header_, &memory_, &manager_, mode_, index_, key_, &found_))
        return CursorFailure(result, r);
    if (found_.holder != 0) return Judge(result);
    alreadyCurrent_ = remove_ && table_->currentObjectId != 0 && found_.objectId == table_->currentObjectId;
    if (!alreadyCurrent_) table_->currentObjectId = 0;
    if (uint64_t r = Load()) {
        if (r == LOCK_CONFLICT) return PassEnd::Conflict;
        return DeadMemberFirst(result, r);
    }
    if (remove_) {
        uint64_t r = KeyStep();
        if (r == 0 && found_.pendingOffset != 0) r = RemovePendingVersion();
        if (r != 0) {
            ReleaseTakenLock();
            return DeadMemberFirst(result, r);
        }
    }
    return PassEnd::Done;
}

// A found object that the table file does not bear out: 44 (its ID deleted there, or its stored
// version without the key found: the index is ahead of the table file) or 55 (its stored record
// only the header that the repair of a table-file update leaves, whose data the replay of the
// update's log block restores).  A member that died inside its commit leaves these states (its
// table mutex went with its process, so this pass came in between): the dead member is
// recovered, which finishes its commit, and the pass runs again (a lock-free transaction too:
// it reads the committed versions, and the table is sound).  With none to take, while another
// process holds a member's slot, that process may be recovering the dead member (it holds the
// slot's lock until the tables are up to date, and the slot looks live): the pass is a conflict
// under the wait rules, and a pass after the recovery reads the finished commit.  With no member
// held elsewhere the failure stands.  Any other failure ends the call.
PassEnd ObjectAccess::DeadMemberFirst(uint64_t* result, uint64_t failure) {
    *result = failure;
    const bool midCommit =
        IsEngineResult(failure, ENGINE_INDEX_INCONSISTENT) || IsEngineResult(failure, ENGINE_CORRUPT_TABLE);
    if (!midCommit) return PassEnd::Done;
    uint32_t owner = 0;
    uint64_t slot = 0;
    bool underWay = false;
    if (md_->memberSlotOffset == 0) { // lock-free: no slot scan under the database mutex
        ProbeDeadMember(md_, &owner, &slot, &underWay);
    } else if (uint64_t r = md_->FindMemberSlot(0, &slot, &owner, true)) {
        *result = r;
        return PassEnd::Done;
    }
    if (owner == 0 && (underWay || RecoveryUnderWay(md_))) {
        // Another process recovers a dead member: a new pass once it is done (waited for
        // without the table mutex, which the recovery takes).
        md_->FreeErrorText();
        *result = 0;
        waitRecovery_ = true;
        return PassEnd::Retry;
    }
    if (owner == 0 && md_->memberSlotOffset == 0) return PassEnd::Done;
    if (owner == 0) {
        // A dead member that another process is recovering: its slot's lock is taken, so it
        // looks live; wait for the recovery as for a held lock.
        if (!MemberHeldElsewhere(md_)) return PassEnd::Done;
        md_->FreeErrorText();
        *result = 0;
        return PassEnd::Conflict;
    }
    *result = 0;
    deadOwner_ = owner;
    deadSlot_ = slot;
    return PassEnd::Dead;
}

// After the cursor: a conflict of the cursor, in a transaction that holds a range, is first
// checked for a dead member.
PassEnd ObjectAccess::CursorFailure(uint64_t* result, uint64_t failure) {
    if (IsEngineResult(failure, ENGINE_INDEX_INCONSISTENT)) return DeadMemberFirst(result, failure);
    const bool conflict = ResultCode(failure) == ERROR_LOCK_VIOLATION || IsWindowsResult(failure, BUSY_INDEX_FILE);
    // A memory or index file whose lock table this handle could not join (its segment damaged)
    // fails every transfer with 33: no wait ends that, so the failure is the answer.
    const bool refused = FileLockTableRefused(table_->memoryFile) || FileLockTableRefused(table_->indexFile);
    if (!conflict || refused || md_->memberSlotOffset == 0) {
        *result = failure == LOCK_CONFLICT
                      ? FormatEngineError(md_, ENGINE_OBJECT_LOCK, table_->name, u".qst",
                                          static_cast<int64_t>(found_.objectId))
                      : failure;
        return PassEnd::Done;
    }
    uint32_t owner = 0;
    uint64_t slot = 0;
    if ((*result = md_->FindMemberSlot(0, &slot, &owner, true))) return PassEnd::Done;
    if (owner != 0) {
        deadOwner_ = owner;
        deadSlot_ = slot;
        return PassEnd::Dead;
    }
    return PassEnd::Conflict;
}

// The stamp judgement.  Stale (1, this transaction's own number, or no slot carries it): the word
// is zeroed and the pass starts again so that the cursor sees the object without it.  A stamp of
// our own number that we can read is never ours: our commit stamps only objects we hold and turns
// their stamps back to 0 before it returns; it was left by an earlier holder of the number.
PassEnd ObjectAccess::Judge(uint64_t* result) {
    const uint32_t stamp = found_.holder;
    bool stale = stamp == 1 || stamp == md_->transactionNumber;
    if (!stale) {
        uint64_t slot = 0;
        uint32_t owner = 0;
        const uint64_t r = md_->FindMemberSlot(stamp, &slot, &owner, true);
        if (r == MEMBER_LIVE) return PassEnd::Conflict;
        if (r != 0) {
            *result = r;
            return PassEnd::Done;
        }
        if (slot != 0) {
            deadOwner_ = stamp;
            deadSlot_ = slot;
            return PassEnd::Dead;
        }
        stale = true;
    }
    const uint32_t zero = 0;
    const DWORD e = WriteFileAt(table_->tableFile, ObjectLockOffset(header_.objectIdBase, found_.objectId), &zero, 4);
    if (e == ERROR_LOCK_VIOLATION) {
        found_.holder = 0;
        return PassEnd::Conflict; // another transaction holds the object's lock
    }
    if (e != 0) {
        *result = TableFileError(e);
        return PassEnd::Done;
    }
    return PassEnd::Retry;
}

// Lock and load: the lock, then the pending or the stored version.  LOCK_CONFLICT when the lock
// is held elsewhere.
uint64_t ObjectAccess::Load() {
    const uint64_t id = found_.objectId;
    if (found_.pendingOffset != 0) {
        if (alreadyCurrent_) return 0;
        loaded_ = true;
        return LoadPending();
    }
    if (!(mode_ & Q::NO_LOCK)) {
        bool held = Has(table_->lockedObjects, id);
        if (remove_) held = held || table_->IsPending(id) || (alreadyCurrent_ && Has(table_->addedObjects, id));
        if (!held) {
            const DWORD e = LockFileWord(table_->tableFile, ObjectLockOffset(header_.objectIdBase, id));
            if (e == ERROR_LOCK_VIOLATION) return LOCK_CONFLICT;
            if (e != 0) return TableFileError(e);
            tookLock_ = true;
        }
    }
    if (alreadyCurrent_) return 0;
    loaded_ = true;
    uint64_t r = LoadStored();
    if (r != 0) ReleaseTakenLock();
    return r;
}

// Makes the object storage fit an object of length bytes (with variable fields: reused when
// its capacity lies between length + 10 and twice the rounded size, else the rounded size;
// without: exactly fixed record size + 6).  False when memory runs out.
bool ObjectAccess::Size(uint32_t length) {
    Table* t = table_;
    uint64_t want, low, high;
    uint32_t front;
    if (t->HasVariableFields()) {
        front = FRONT_WITH_VARIABLE;
        low = uint64_t{length} + front;
        want = (low + ROUNDING - 1) / ROUNDING * ROUNDING;
        high = 2 * want;
    } else {
        front = FRONT_FIXED_ONLY;
        low = want = uint64_t{t->variableOffset} + front;
        high = 2 * want;
    }
    if (!t->objectStorage || t->objectCapacity < low || t->objectCapacity > high) {
        std::free(t->objectStorage);
        t->objectStorage = t->object = nullptr;
        t->objectCapacity = t->objectLength = 0;
        auto* storage = static_cast<uint8_t*>(std::calloc(1, want));
        if (!storage) return false;
        t->objectStorage = storage;
        t->objectCapacity = static_cast<uint32_t>(want);
    }
    t->object = t->objectStorage + front;
    t->objectLength = length;
    return true;
}

// The length of a stored record with variable fields, checked against the minimum record size
// and against its block.
uint64_t ObjectAccess::ReadStoredLength(uint64_t offset, uint32_t* length) {
    uint8_t words[8] = {};
    if (DWORD e = ReadFileAt(table_->tableFile, offset, words, sizeof words)) return TableFileError(e);
    if (uint64_t r = CheckStoredLength(offset, words)) return r;
    *length = le::Get<uint32_t>(words + 4);
    return 0;
}

// Whether length bytes at offset lie in the records area of the header read in this pass
// (whose end the header check holds inside the file).
bool ObjectAccess::InsideRecords(uint64_t offset, uint64_t length) const {
    return offset >= header_.recordsStart && offset <= header_.recordsEnd && length <= header_.recordsEnd - offset;
}

// The two words of a stored record at offset (block size, object length) against the minimum
// record size, against each other and against the records area: the block must end inside it
// before its length sizes the object's storage.
uint64_t ObjectAccess::CheckStoredLength(uint64_t offset, const uint8_t* words) {
    const uint32_t block = le::Get<uint32_t>(words), stored = le::Get<uint32_t>(words + 4);
    if (stored < table_->minimumLength || block < 12 || stored > block - 12 || !InsideRecords(offset, block))
        return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
    return 0;
}

// A stored record with variable fields at offset: its checked length, then the object into
// the buffer that place(length) gives (null: no memory).  The words and the object usually
// come in one read of the words and the bytes behind them; a longer object gets the rest in
// a second read.  When the bytes behind the record cannot be read (another handle locked a
// range there), the words and the object are read on their own, as they alone decide.
template <class Place>
uint64_t ObjectAccess::ReadVariableRecord(uint64_t offset, uint32_t* length, Place place) {
    uint8_t ahead[8 + STORED_READ_AHEAD];
    const uint32_t current = table_->object ? table_->objectLength : 0;
    const uint32_t past = current != 0 && current < STORED_READ_AHEAD - STORED_READ_SLACK
                              ? current + STORED_READ_SLACK
                              : STORED_READ_AHEAD;
    DWORD done = 0;
    const DWORD e = ReadFileAtMost(table_->tableFile, offset, ahead, 8 + past, &done);
    if (e == ERROR_LOCK_VIOLATION) {
        if (uint64_t r = ReadStoredLength(offset, length)) return r;
        uint8_t* into = place(*length);
        if (!into) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD e2 = ReadFileAt(table_->tableFile, offset + 8, into, *length)) return TableFileError(e2);
        return 0;
    }
    if (e != 0 && !(e == ERROR_HANDLE_EOF && done >= 8)) return TableFileError(e);
    if (uint64_t r = CheckStoredLength(offset, ahead)) return r;
    const uint32_t stored = le::Get<uint32_t>(ahead + 4);
    uint8_t* into = place(stored);
    if (!into) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t have = stored < done - 8 ? stored : done - 8;
    std::memcpy(into, ahead + 8, have);
    if (have < stored)
        if (DWORD e2 = ReadFileAt(table_->tableFile, offset + 8 + have, into + have, stored - have))
            return TableFileError(e2);
    *length = stored;
    return 0;
}

uint64_t ObjectAccess::LoadPending() {
    const uint32_t length = found_.pendingLength;
    if (length < table_->ObjectHeaderSize() || (!table_->HasVariableFields() && length != table_->variableOffset))
        return FormatEngineError(md_, ENGINE_CORRUPT_MEMORY_FILE, table_->name, u".qsm");
    if (!Size(length)) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD e = ReadBlockThroughSet(manager_, table_->memoryFile, found_.pendingOffset, 4, table_->object, length))
        return MemoryFileError(e);
    if (found_.recordOffset == 0) return 0;
    auto scratch = [&](uint32_t stored) { return md_->GrowScratch(STORED_SCRATCH, stored ? stored : 1, ROUNDING); };
    uint32_t stored = table_->variableOffset;
    if (table_->HasVariableFields()) {
        if (uint64_t r = ReadVariableRecord(found_.recordOffset, &stored, scratch)) return r;
    } else {
        if (!InsideRecords(found_.recordOffset, stored))
            return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
        uint8_t* buffer = scratch(stored);
        if (!buffer) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD e = ReadFileAt(table_->tableFile, found_.recordOffset, buffer, stored)) return TableFileError(e);
        if (uint64_t r = CheckFixedRecord(buffer)) return r;
    }
    storedLength_ = stored;
    return 0;
}

uint64_t ObjectAccess::LoadStored() {
    if (found_.recordOffset == 0) return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
    uint32_t length = table_->variableOffset;
    if (table_->HasVariableFields())
        return ReadVariableRecord(found_.recordOffset, &length,
                                  [&](uint32_t stored) { return Size(stored) ? table_->object : nullptr; });
    if (!InsideRecords(found_.recordOffset, length))
        return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
    if (!Size(length)) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD e = ReadFileAt(table_->tableFile, found_.recordOffset, table_->object, length))
        return TableFileError(e);
    return CheckFixedRecord(table_->object);
}

// A stored record of fixed size with signature 0 is the object header alone that the repair of
// an interrupted table-file update writes (the rest of the record is whatever the place held
// before, often the object's old version); the replay of the update's log block restores it.
// Like a variable record cut to its header it is the table's corruption code, which lets a
// reader that holds a range recover the dead member first.
uint64_t ObjectAccess::CheckFixedRecord(const uint8_t* record) {
    if (le::Get<uint16_t>(record) == 0) return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name, u".qst");
    return 0;
}

// The key step: the matching key of a B+Tree read and the positions of every index.
uint64_t ObjectAccess::KeyStep() {
    if (!loaded_) return 0;
    IndexKeyNode* selected = nullptr;
    uint32_t* checked = nullptr; // the key checked against the search, reused as its position
    if (index_ != 0 && table_->schema->indexes[index_ - 1].type == Q::B_TREE)
        if (uint64_t r = SelectMatchingKey(md_, table_, mode_, index_ - 1, searchKey_, &selected, &checked)) return r;
    const bool pending = found_.pendingOffset != 0;
    const bool stored = found_.recordOffset != 0;
    return SetIndexPositions(md_, table_, mode_, index_, selected, pending, stored,
                             pending && stored ? md_->Scratch(STORED_SCRATCH) : nullptr, storedLength_,
                             matchingRow_, checked);
}

// Finishing a delete, first (under the mutex): the pending keys leave the memory-file trees
// (keys that took over another object's entry go back to the pending-deleted set instead) and
// the pending record goes; the record removal commits all page changes at once.
uint64_t ObjectAccess::RemovePendingVersion() {
    const uint64_t id = found_.objectId;
    manager_.deferMemory = MayDeferMemory(table_); // as the cursor read: through the kept pages
    manager_.writeThrough = true;                  // shared: kept while nobody else writes
    if (uint64_t r = OpenMemoryFile(table_, &manager_, &memory_)) return r;
    manager_.Attach(INVALID_HANDLE_VALUE, nullptr, table_->memoryFile, &memory_);
    std::vector<std::pair<uint32_t, IndexKeyNode*>> handBack;
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table_->schema->indexes[i])) continue;
        IndexState& state = table_->indexStates[i];
        std::vector<uint32_t*> keys;
        if (state.firstPositionTree) {
            keys.resize(IndexKeyNode::CountNodes(state.firstPositionTree));
            uint32_t** cursor = keys.data();
            IndexKeyNode::CopyKeys(state.firstPositionTree, &cursor);
        } else if (state.firstPositionKey) {
            keys.push_back(state.firstPositionKey);
        }
        for (uint32_t* key : keys) {
            if (IndexKeyNode* node = FindKey(table_, i, state.pendingIdChangeTree, key)) {
                handBack.emplace_back(i, node);
                continue;
            }
            if (uint64_t r = DeletePendingKey(table_, &memory_, &manager_, i, key, id)) return r;
        }
    }
    if (uint64_t r = manager_.DeleteObjectRecord(&memory_, id, &table_->pendingBytes)) return r;
    std::memset(reinterpret_cast<uint8_t*>(&memory_) + 32, 0, 48);
    // The entries taken over stay in the index and are pending deletions again.
    for (auto [i, node] : handBack) {
        IndexState& state = table_->indexStates[i];
        UnlinkNode(table_, i, node, &state.pendingIdChangeTree);
        node->secondId = 0;
        LinkNode(table_, i, node, &state.pendingDeletedTree);
    }
    return 0;
}

void ObjectAccess::ReleaseTakenLock() {
    if (!tookLock_) return;
    UnlockFileWord(table_->tableFile, ObjectLockOffset(header_.objectIdBase, found_.objectId));
    tookLock_ = false;
}

uint64_t ObjectAccess::FinishRead(Q::Object* descriptor) {
    const uint64_t id = found_.objectId;
    table_->currentObjectId = id;
    if (!(mode_ & Q::NO_LOCK)) {
        if (uint64_t r = AdvanceLockPosition(md_, md_->openTables, table_)) {
            table_->currentObjectId = 0;
            ReleaseTakenLock();
            return r == ~0ull ? FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name) : r;
        }
    }
    RefreshObjectDescriptor(table_, descriptor);
    if (tookLock_) Put(&table_->lockedObjects, id);
    return 0;
}

uint64_t ObjectAccess::FinishDelete(Q::Object* descriptor) {
    const uint64_t id = found_.objectId;
    if (Take(&table_->PendingObjects(), id) || Take(&table_->lockedObjects, id)) {
        Put(&table_->deletedObjects, id);
        ++table_->deletedCount;
        table_->currentObjectId = id;
    } else if (Take(&table_->addedObjects, id)) {
        --table_->addedCount;
        table_->currentObjectId = 0;
    } else {
        Put(&table_->deletedObjects, id);
        ++table_->deletedCount;
        table_->currentObjectId = id;
    }
    if (table_->currentObjectId == 0) {
        RefreshObjectDescriptor(table_, descriptor);
        if (descriptor) descriptor->objectId = descriptor->signature = 0;
        return 0;
    }
    MarkStoredKeys(id);
    if (uint64_t r = AdvanceLockPosition(md_, md_->openTables, table_))
        return r == ~0ull ? FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name) : r;
    RefreshObjectDescriptor(table_, descriptor);
    return 0;
}

// Finishing a delete, last: the stored version's keys become pending deletions.
void ObjectAccess::MarkStoredKeys(uint64_t id) {
    for (uint32_t i = 0; i < table_->indexCount; ++i) {
        if (indexkinds::CommitMaintained(table_->schema->indexes[i])) continue;
        IndexState& state = table_->indexStates[i];
        auto mark = [&](const uint32_t* key) {
            if (FindKey(table_, i, state.pendingIdChangeTree, key)) return;
            if (FindKeyOf(table_, i, state.pendingDeletedTree, key, id)) return;
            AddNode(table_, i, &state.pendingDeletedTree, CopyKey(table_, i, key), id);
        };
        if (state.secondPositionTree) {
            std::vector<uint32_t*> keys(IndexKeyNode::CountNodes(state.secondPositionTree));
            uint32_t** cursor = keys.data();
            IndexKeyNode::CopyKeys(state.secondPositionTree, &cursor);
            for (uint32_t* key : keys) mark(key);
        } else if (state.secondPositionKey && !state.firstPositionKey) {
            mark(state.secondPositionKey);
        }
    }
}

// The entry of both calls: argument, transaction and table checks, the search key, then the
// passes.
uint64_t AccessObject(MetaData* md, uint32_t tableId, uint32_t mode, Q::Object* descriptor, uint32_t index,
                      const void* key, uint32_t* matchingRow, bool remove) {
    if (descriptor && !remove) *descriptor = Q::Object{};
    if (uint64_t r = CheckTransaction(md)) return r;
    if (uint64_t r = CheckOwnerThread(md)) return r;
    if (!remove && md->memberSlotOffset == 0) mode |= Q::NO_LOCK;
    if (remove && (mode & Q::NO_LOCK)) return FormatEngineError(md, ENGINE_INVALID_RANGE);
    if (Keyed(mode) && !key) return FormatEngineError(md, ENGINE_INVALID_RANGE);
    if (remove)
        if (uint64_t r = CheckLockedRange(md)) return r;
    if (matchingRow) *matchingRow = 0;
    Table* table = Table::Find(md->openTables, tableId);
    if (!table || !table->schema) return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
    if (index > table->schema->indexTotal || index > table->indexCount)
        return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name, nullptr, remove ? 0 : index);
    ObjectAccess access(md, table, mode, index, remove);
    if (uint64_t r = access.PrepareKey(key)) return r;
    access.matchingRow_ = matchingRow;
    return access.Run(descriptor);
}

// The ID overloads: a 32-bit table has no object above 0xFFFFFFFF (and none below 0).
uint64_t AccessById(MetaData* md, uint32_t tableId, long long objectId, uint32_t mode, Q::Object* descriptor,
                    bool remove) {
    if (const Table* table = Table::Find(md->openTables, tableId);
        table && table->schema && table->ObjectHeaderSize() != 10 &&
        static_cast<unsigned long long>(objectId) > 0xFFFFFFFFull) {
        if (descriptor && !remove) *descriptor = Q::Object{};
        if (uint64_t r = CheckTransaction(md)) return r;
        if (uint64_t r = CheckOwnerThread(md)) return r;
        return FormatEngineError(md, ENGINE_NO_KEY, table->name, nullptr, objectId, 0);
    }
    uint8_t key[8];
    le::Put<uint64_t>(key, static_cast<uint64_t>(objectId));
    return AccessObject(md, tableId, mode, descriptor, 0, key, nullptr, remove);
}

} // namespace

uint64_t calls::ReadObject(MetaData* md, unsigned int tableId, CQuarnix::Mode mode, CQuarnix::Object* object,
                           unsigned int index, const void* key, unsigned int* matchingRow) {
    return AccessObject(md, tableId, mode, object, index, key, matchingRow, false);
}

uint64_t calls::ReadObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Object* object) {
    return AccessById(md, tableId, objectId, Q::EQUALTO, object, false);
}

uint64_t calls::ReadObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Mode flags,
                           CQuarnix::Object* object) {
    return AccessById(md, tableId, objectId, static_cast<uint32_t>(flags) | Q::EQUALTO, object, false);
}

uint64_t calls::DeleteObject(MetaData* md, unsigned int tableId, CQuarnix::Mode mode,
                             CQuarnix::Object* object, unsigned int index, const void* key,
                             unsigned int* matchingRow) {
    return AccessObject(md, tableId, mode, object, index, key, matchingRow, true);
}

uint64_t calls::DeleteObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Object* object) {
    return AccessById(md, tableId, objectId, Q::EQUALTO, object, true);
}
