// Beginning, ending and aborting transactions: the exclusive range, the member slots of the
// shared members with the transaction counter, mode 98's hold on the database mutex and the
// recovery of dead members.
//
// A begin (except lock-free) runs under the database mutex with the control file's exclusive
// range (bytes 32..35) locked: it brings the control file up to date, and then a shared begin
// claims a free slot (its bytes 4..7 locked for the whole transaction) under the next number
// of the counter at 32, while an exclusive begin waits in 5 ms steps, the range kept, until no
// slot is held by a live member.  A slot whose number is set but whose lock can be taken
// belongs to a member that died: the begin recovers it with the mutex released and starts over.
// A recovery that meets a lock of a live member (an object lock the replay has to read through)
// leaves the dead member as it is; the begin starts over while its time lasts, but for at most
// RECOVERY_WAIT from the first such meeting on, even without a time limit, and then answers the
// time-out code: the live member may hold its lock for as long as its transaction runs.
#include "core/check.h"
#include "core/controlfile.h"
#include "core/deadline.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/lockchecks.h"
#include "core/table.h"
#include "log/listjournal.h"
#include "table/logreplay.h"
#include "table/transaction.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

void CollectOpenTables(const Table* node, std::vector<uint32_t>* ids) {
    if (!node) return;
    CollectOpenTables(static_cast<const Table*>(node->left), ids);
    ids->push_back(node->TableId());
    CollectOpenTables(static_cast<const Table*>(node->right), ids);
}

constexpr DWORD RETRY_SLEEP = 5;
constexpr uint32_t NO_LIMIT = 0xFFFFFFFF;
constexpr uint32_t MODE_EXCLUSIVE_NO_LOCK = CQuarnix::EXCLUSIVE | CQuarnix::NO_LOCK; // 98
constexpr uint32_t FIRST_SHARED_NUMBER = 2;
constexpr uint32_t RECOVERY_WAIT = 10000; // ms: ten wait periods of a locked read

// One run of BeginTransaction from the first wait for the database mutex.  The locks it holds
// are recorded as it takes them, so that a failure gives back exactly those (Fail).
class Begin {
public:
    Begin(MetaData* md, uint32_t mode, uint32_t timeout) : md_(md), mode_(mode), deadline_(timeout) {}
    uint64_t Run();

private:
    uint64_t Error(DWORD error) { return md_->ControlFileError(error); }
    uint64_t TimedOut() { return FormatEngineError(md_, ENGINE_LOCK_TIMEOUT); }
    // Gives the exclusive range back (the recovery of a shared member runs without it).
    void GiveBackRange() {
        UnlockRange(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
        range_ = false;
        md_->memberSlotOffset = 0;
    }
    // Locks the exclusive range under the database mutex, waiting in 5 ms steps while another
    // process holds it: 0 with both held.
    uint64_t TakeExclusiveRange();
    uint64_t JoinShared(uint64_t slot, uint32_t counter);
    uint64_t StartExclusive();
    uint64_t PurgeDeadExclusive();
    uint64_t NextNumber(uint32_t counter, uint32_t* number);
    uint64_t Recover();
    uint64_t PurgeBlockless();
    bool RecoveryWaitPassed();
    uint64_t Fail(uint64_t result);

    MetaData* md_;
    uint32_t mode_;
    Deadline deadline_;
    MutexGuard mutex_;
    ControlFileHeader header_{};
    bool range_ = false;    // bytes 32..35 locked
    uint64_t claimed_ = 0;  // a claimed slot whose bytes 4..7 are locked
    uint64_t deadSlot_ = 0; // a dead member's slot (32: an exclusive member) whose lock the scan took
    uint32_t deadOwner_ = 0;
    uint32_t deadCommit_ = 0;
    bool waiting_ = false;                   // the exclusive member waits: its commit mark stays 1
    bool elsewhere_ = false;                 // the last recovery met a live member's lock
    std::optional<Deadline> recoveryWait_;   // from the first of the recoveries in a row that did
};

uint64_t Begin::TakeExclusiveRange() {
    for (;;) {
        if (uint64_t result = mutex_.Wait(md_, md_->databaseMutex, deadline_.Remaining())) return result;
        if (range_) return 0;
        // With the exclusive commit mark set the range may be a dead exclusive member's, which
        // this begin then recovers: its recovery mark comes first (bytes 36..39 are never
        // locked).  A mark held elsewhere is waited for as the range is.
        uint32_t commit = 0;
        if (DWORD error = ReadFileAt(md_->controlFile, CONTROL_COMMIT_WORD, &commit, 4)) return Error(error);
        DWORD lock = commit != 0 ? md_->TakeRecoveryMark(CONTROL_EXCLUSIVE_RANGE) : 0;
        if (lock == 0) {
            lock = LockRange(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
            if (lock != 0) md_->DropRecoveryMark(CONTROL_EXCLUSIVE_RANGE);
        }
        if (lock == 0) {
            range_ = true;
            md_->memberSlotOffset = CONTROL_EXCLUSIVE_RANGE;
            return 0;
        }
        if (lock != ERROR_LOCK_VIOLATION) return Error(lock);
        mutex_.Release();
        if (deadline_.Remaining() == 0) return TimedOut();
        Sleep(RETRY_SLEEP);
    }
}

uint64_t Begin::Run() {
    for (;;) {
        if (uint64_t result = TakeExclusiveRange()) return Fail(result);
        if (uint64_t result = SyncControlFile(md_, &header_)) return Fail(result);
        md_->slotAreaOffset = header_.memberSlotOffset;
        uint32_t words[2]; // the transaction counter and the exclusive commit mark
        if (DWORD error = ReadFileAt(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, words, sizeof words))
            return Fail(Error(error));
        // A commit mark of an exclusive member that waits for a damaged table (learnt by this
        // process) stays: the begin goes on as for a waiting shared slot.
        waiting_ = words[1] != 0 && ExclusiveMemberWaits(md_);
        if (words[1] == 0) ForgetWaitingExclusive(md_);
        if (words[1] != 0 && !waiting_ && !md_->HoldsRecoveryMark(CONTROL_EXCLUSIVE_RANGE)) {
            // The exclusive member died after this begin looked at its mark, and before it
            // took the range: once more, the recovery mark first.
            GiveBackRange();
            mutex_.Release();
            Sleep(0);
            continue;
        }
        if (words[1] == 0 || waiting_) md_->DropRecoveryMark(CONTROL_EXCLUSIVE_RANGE);
        if (words[1] != 0 && !waiting_) { // an exclusive member died during a commit
            deadSlot_ = CONTROL_EXCLUSIVE_RANGE;
            deadOwner_ = 1;
            deadCommit_ = words[1];
        } else if (mode_ == CQuarnix::SHARED) {
            uint64_t slot = 0;
            if (uint64_t result = md_->ScanMemberSlots(&header_, &slot, nullptr, &deadOwner_, &deadCommit_, true))
                return Fail(result);
            if (deadOwner_ == 0) return JoinShared(slot, words[0]);
            deadSlot_ = slot;
            GiveBackRange();
        } else {
            for (;;) {
                uint64_t slot = 0;
                uint32_t live = 0;
                if (uint64_t result =
                        md_->ScanMemberSlots(&header_, &slot, &live, &deadOwner_, &deadCommit_, false))
                    return Fail(result);
                if (deadOwner_ != 0) {
                    deadSlot_ = slot;
                    break;
                }
                if (live == 0) return StartExclusive();
                // The exclusive range stays locked: no shared member joins meanwhile.
                if (deadline_.Passed()) return Fail(TimedOut());
                mutex_.Release();
                Sleep(RETRY_SLEEP);
                if (uint64_t result = mutex_.Wait(md_, md_->databaseMutex, deadline_.Remaining()))
                    return Fail(result);
            }
        }
        mutex_.Release();
        if (uint64_t result = Recover()) return Fail(result);
        // A recovery that left the member to another process comes back here: the time left,
        // and the bound of the wait for a live member's lock, end the loop.
        if (deadline_.Passed() || RecoveryWaitPassed()) return Fail(TimedOut());
    }
}

// The number after the counter (2 after 0xFFFFFFFE), passing over the numbers that a slot
// still carries: after the counter wrapped, a long-lived member may hold the next one.
uint64_t Begin::NextNumber(uint32_t counter, uint32_t* number) {
    uint64_t size = 0;
    if (DWORD error = FileSize(md_->controlFile, &size)) return Error(error);
    std::vector<uint32_t> taken;
    for (uint64_t slot = md_->slotAreaOffset; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t owner = 0; // bytes 0..3 of a slot are never locked
        if (DWORD error = ReadFileAt(md_->controlFile, slot, &owner, 4)) return Error(error);
        if (owner != 0) taken.push_back(owner);
    }
    uint32_t next = counter;
    do {
        ++next;
        if (next == 1 || next == NO_LIMIT || next == 0) next = FIRST_SHARED_NUMBER;
    } while (std::find(taken.begin(), taken.end(), next) != taken.end() && taken.size() < 0xFFFFFFFDu);
    *number = next;
    return 0;
}

// Joining as a shared member: the claimed slot gets the new number, the counter follows it.
uint64_t Begin::JoinShared(uint64_t slot, uint32_t counter) {
    ENGINE_ASSERT(mutex_.Owned() && range_ && slot != 0 && slot != CONTROL_EXCLUSIVE_RANGE);
    claimed_ = slot;
    uint32_t number = 0;
    if (uint64_t result = NextNumber(counter, &number)) return Fail(result);
    if (DWORD error = WriteFileAt(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, &number, 4)) return Fail(Error(error));
    const uint32_t words[2] = {number, 0};
    if (DWORD error = WriteFileAt(md_->controlFile, slot, words, sizeof words)) return Fail(Error(error));
    UnlockRange(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    range_ = false;
    md_->memberSlotOffset = slot;
    md_->transactionNumber = number;
    mutex_.Release();
    return 0;
}

// With no live member: mode 34 keeps the exclusive range, mode 98 the database mutex.
uint64_t Begin::StartExclusive() {
    ENGINE_ASSERT(mutex_.Owned() && range_ && claimed_ == 0);
    if (mode_ == CQuarnix::EXCLUSIVE) {
        // Counter 1, exclusive commit mark 0, or the mark kept for the exclusive member that
        // waits (already on disk: the write changes nothing there).
        const uint64_t counterAndMark = 1 | (waiting_ ? uint64_t{md_->WaitingExclusiveMark()} << 32 : 0);
        if (DWORD error = WriteFileAt(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, &counterAndMark, 8))
            return Fail(Error(error));
        md_->transactionNumber = 1;
        md_->memberSlotOffset = CONTROL_EXCLUSIVE_RANGE;
        mutex_.Release();
        if (uint64_t result = PurgeDeadExclusive()) return Fail(result);
        SetHoldsFilesAlone(md_, true); // no live member, and none can join while the range is held
        return 0;
    }
    UnlockRange(md_->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    range_ = false;
    md_->memberSlotOffset = 0;
    md_->transactionNumber = 1;
    if (uint64_t result = PurgeDeadExclusive()) return Fail(result);
    md_->holdsDatabaseMutex = true;
    mutex_.owned = false; // stays owned by this thread until EndTransaction
    return 0;
}

// Every exclusive transaction has the number 1 and no member slot: one that died before its
// commit mark leaves records numbered 1 in the memory files, which no recovery finds while other
// processes keep the database open.  With no live member they can only be such leftovers, and
// they go before this transaction's own records take that number.  The tables the purge had to
// open are closed again; those open before stay open.  The tables a waiting exclusive member
// waits for are left alone (they refuse every call meanwhile, and the member's own recovery
// purges them).  So are the tables whose files answer damage (their opens refuse meanwhile):
// they are noted in the record, and the transaction's first open of one, mended meanwhile,
// purges them there (MetaData::exclusiveLeftovers); a later exclusive begin looks again.
uint64_t Begin::PurgeDeadExclusive() {
    std::vector<uint32_t> open;
    CollectOpenTables(md_->openTables, &open);
    std::vector<uint32_t> waiting;
    for (const MetaData::DeferredMember& member : md_->deferredMembers)
        if (member.slot == CONTROL_EXCLUSIVE_RANGE) waiting = member.tables;
    // A memory file that another process holds without sharing cannot be looked at: the
    // begin goes on, and the transaction's own use of that table reports it.
    PurgeDamage damaged;
    const uint64_t result =
        PurgeTransactionFromAllTables(md_, &md_->openTables, &header_, true, 1, true, &waiting, &damaged);
    CloseTablesExcept(md_, open);
    md_->exclusiveLeftovers = std::move(damaged.tables);
    return result;
}

// Recovery of a dead member's leftovers, with the record showing the exclusive transaction
// (range held) or a lock-free one at the dead slot.
uint64_t Begin::Recover() {
    ENGINE_ASSERT(!mutex_.Owned() && deadOwner_ != 0 && deadSlot_ != 0);
    md_->transactionNumber = range_ ? 1 : 0xFFFFFFFF;
    md_->memberSlotOffset = range_ ? CONTROL_EXCLUSIVE_RANGE : deadSlot_;
    elsewhere_ = false;
    uint64_t result = 0;
    if ((header_.flags & CONTROL_CYCLICAL_LOGGING) && deadCommit_ == 0) {
        result = PurgeBlockless();
    } else {
        result = SyncWithTransactionLog(md_, md_->openTables, deadOwner_, deadSlot_, nullptr);
        // MEMBER_LIVE: another process holds what the recovery needs; the member stays dead and
        // the begin tries again while its time lasts.
        elsewhere_ = (result & 0xFFFFFFFFu) == MEMBER_LIVE;
    }
    if (result == MEMBER_DEFERRED) {
        // The member waits for its damaged tables: its slot (the exclusive member's commit
        // mark) stays, and the scans pass it over.
        result = 0;
        if (deadSlot_ != CONTROL_EXCLUSIVE_RANGE) UnlockRange(md_->controlFile, deadSlot_ + MEMBER_SLOT_LOCK, 4);
    } else if (elsewhere_) {
        result = 0;
        if (deadSlot_ != CONTROL_EXCLUSIVE_RANGE) UnlockRange(md_->controlFile, deadSlot_ + MEMBER_SLOT_LOCK, 4);
    } else if (result == 0) {
        result = ReleaseDeadMemberSlot(md_, deadOwner_, deadSlot_); // the slot goes with its lock
        if (result == 0 && deadSlot_ == CONTROL_EXCLUSIVE_RANGE) {
            const uint32_t zero = 0;
            if (DWORD error = WriteFileAt(md_->controlFile, CONTROL_COMMIT_WORD, &zero, 4)) result = Error(error);
        }
    }
    md_->transactionNumber = 0;
    md_->memberSlotOffset = range_ ? CONTROL_EXCLUSIVE_RANGE : 0;
    if (result == 0) {
        deadSlot_ = 0;
        deadOwner_ = deadCommit_ = 0;
        md_->DropRecoveryMarks(); // the recovery is over (a failure's marks go with its locks)
    }
    return result;
}

// Under cyclical logging, a dead member whose commit mark is 0 has no block: its records and
// stamps go from every table, and its slot is zeroed and unlocked (deadSlot_ 0 then).  A purge
// that met tables whose files answer damage leaves a shared member waiting for them instead
// (MEMBER_DEFERRED, the slot kept: DeferBlocklessMember).
uint64_t Begin::PurgeBlockless() {
    PurgeDamage damaged;
    Table** tables = &md_->openTables;
    if (uint64_t r = PurgeTransactionFromAllTables(md_, tables, &header_, true, deadOwner_, false, nullptr, &damaged))
        return r;
    if (uint64_t r = ClearDeadStamps(md_, tables, &header_, true, &deadOwner_, 1, nullptr, &damaged)) return r;
    if (!damaged.tables.empty() && deadSlot_ != CONTROL_EXCLUSIVE_RANGE)
        return DeferBlocklessMember(md_, deadOwner_, deadSlot_, damaged);
    const uint32_t zero[2] = {};
    const uint64_t at = deadSlot_ == CONTROL_EXCLUSIVE_RANGE ? CONTROL_COMMIT_WORD : deadSlot_;
    const uint32_t length = deadSlot_ == CONTROL_EXCLUSIVE_RANGE ? 4 : MEMBER_SLOT_SIZE;
    if (DWORD error = WriteFileAt(md_->controlFile, at, zero, length)) return Error(error);
    if (deadSlot_ != CONTROL_EXCLUSIVE_RANGE) {
        UnlockRange(md_->controlFile, deadSlot_ + MEMBER_SLOT_LOCK, 4);
        deadSlot_ = 0;
    }
    return 0;
}

// After a recovery: whether the recoveries in a row that met a live member's lock have waited
// RECOVERY_WAIT.  A recovery that completed starts the count again.
bool Begin::RecoveryWaitPassed() {
    if (!elsewhere_) {
        recoveryWait_.reset();
        return false;
    }
    if (!recoveryWait_) {
        recoveryWait_.emplace(RECOVERY_WAIT);
        return false;
    }
    return recoveryWait_->Passed();
}

// On failure everything this begin took is given back.
uint64_t Begin::Fail(uint64_t result) {
    mutex_.Release();
    HANDLE file = md_->controlFile;
    if (range_) UnlockRange(file, CONTROL_EXCLUSIVE_RANGE, 4);
    if (claimed_) UnlockRange(file, claimed_ + MEMBER_SLOT_LOCK, 4);
    if (deadSlot_ && deadSlot_ != CONTROL_EXCLUSIVE_RANGE) UnlockRange(file, deadSlot_ + MEMBER_SLOT_LOCK, 4);
    md_->DropRecoveryMarks();
    md_->transactionNumber = 0;
    md_->memberSlotOffset = 0;
    md_->holdsDatabaseMutex = false;
    md_->exclusiveLeftovers.clear();
    ENGINE_ASSERT(InListedTransactionState(*md_));
    return result;
}

} // namespace

uint64_t BeginTransaction(MetaData* md, uint32_t mode, uint32_t timeout) {
    if (!md->DatabaseOpen()) return FormatEngineError(md, ENGINE_NO_TRANSACTION);
    if (md->transactionNumber != 0) return FormatEngineError(md, ENGINE_IN_USE);
    ENGINE_ASSERT(InListedTransactionState(*md)); // OPEN
    if (mode != CQuarnix::SHARED && mode != CQuarnix::EXCLUSIVE && mode != CQuarnix::LOCK_FREE &&
        mode != MODE_EXCLUSIVE_NO_LOCK)
        return FormatEngineError(md, ENGINE_INVALID_RANGE);
    md->ownerThread = GetCurrentThreadId();
    if (mode == CQuarnix::LOCK_FREE) {
        md->transactionNumber = 0xFFFFFFFF;
        md->memberSlotOffset = 0;
        return 0;
    }
    const uint64_t result = Begin(md, mode, timeout).Run();
    ENGINE_ASSERT(InListedTransactionState(*md) && (result != 0) == (md->transactionNumber == 0));
    return result;
}

uint64_t ReleaseDeadMemberSlot(MetaData* md, uint32_t owner, uint64_t slot) {
    if (slot == CONTROL_EXCLUSIVE_RANGE || slot == 0) return 0;
    // The log synchronisation may have freed it already (its lock went with it).
    uint32_t word = 0;
    if (DWORD error = ReadFileAt(md->controlFile, slot, &word, 4))
        return error == ERROR_HANDLE_EOF ? 0 : md->ControlFileError(error); // cut off with the free slots
    if (word != owner) return 0;
    return md->ReleaseMemberSlot(slot);
}
