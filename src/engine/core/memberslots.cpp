// Member slots of the control file: the slot scans of a begin, the look-up of a member's slot
// by its transaction number, the release of a slot with the shrink of the slot table, and where
// a deferred member's slot lies now (a change of the table list carries it to the new slot
// table, so an offset learnt before the change can be stale; the number is not).
//
// A slot is 8 bytes (u32 transaction number, u32 commit mark) from the slot table offset to the
// end of the control file.  A live member holds a lock on its slot's bytes 4..7; a slot whose
// number is set but whose lock can be taken belongs to a member that died.  The scans and the
// release run under the database mutex, so the slot table never changes under a scan.
#include "core/check.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/lockchecks.h"

#include <algorithm>

uint64_t MetaData::ReleaseMemberSlot(uint64_t range) {
    if (range == 0) return 0;
    if (range == CONTROL_EXCLUSIVE_RANGE) {
        SetHoldsFilesAlone(this, false); // the tables' files are checked again before the range goes
        // The mark stays while a dead exclusive member waits for a damaged table in it.
        static_assert(CONTROL_EXCLUSIVE_RANGE == 32 && EXCLUSIVE_SIDE_WAITING == 2);
        const uint32_t mark = WaitingExclusiveMark();
        if (DWORD error = WriteFileAt(controlFile, CONTROL_COMMIT_WORD, &mark, 4))
            return ControlFileError(error);
        if (DWORD error = UnlockRange(controlFile, CONTROL_EXCLUSIVE_RANGE, 4))
            return ControlFileError(error);
        return 0;
    }
    MutexGuard guard;
    if (uint64_t result = guard.Wait(this, databaseMutex, 600000)) return result;
    const uint8_t zero[MEMBER_SLOT_SIZE] = {};
    if (DWORD error = WriteFileAt(controlFile, range, zero, MEMBER_SLOT_SIZE)) return ControlFileError(error);
    if (DWORD error = UnlockRange(controlFile, range + MEMBER_SLOT_LOCK, 4)) return ControlFileError(error);
    // Cut off the run of free slots that ends the file, when the released slot was the last.
    uint64_t size = 0;
    if (FileSize(controlFile, &size) == 0 && size >= slotAreaOffset) {
        size -= (size - slotAreaOffset) % MEMBER_SLOT_SIZE;
        if (range + MEMBER_SLOT_SIZE == size) {
            uint64_t end = range;
            while (end >= uint64_t{slotAreaOffset} + MEMBER_SLOT_SIZE) {
                uint32_t owner = 1;
                if (ReadFileAt(controlFile, end - MEMBER_SLOT_SIZE, &owner, 4) != 0 || owner != 0) break;
                end -= MEMBER_SLOT_SIZE;
            }
            TruncateFile(controlFile, end); // failures are harmless: the slots stay free
        }
    }
    return 0;
}

DWORD MetaData::TakeRecoveryMark(uint64_t slot) {
    if (std::find(recoveryMarks.begin(), recoveryMarks.end(), slot) != recoveryMarks.end()) return 0;
    if (DWORD error = LockRange(controlFile, RECOVERY_MARKS + slot, 1)) return error;
    recoveryMarks.push_back(slot);
    return 0;
}

void MetaData::DropRecoveryMark(uint64_t slot) {
    const auto held = std::find(recoveryMarks.begin(), recoveryMarks.end(), slot);
    if (held == recoveryMarks.end()) return;
    UnlockRange(controlFile, RECOVERY_MARKS + slot, 1);
    recoveryMarks.erase(held);
}

void MetaData::DropRecoveryMarks() {
    for (const uint64_t slot : recoveryMarks) UnlockRange(controlFile, RECOVERY_MARKS + slot, 1);
    recoveryMarks.clear();
}

bool MetaData::RecoveryMarkedElsewhere(uint64_t slot) {
    if (std::find(recoveryMarks.begin(), recoveryMarks.end(), slot) != recoveryMarks.end()) return false;
    const DWORD error = LockRange(controlFile, RECOVERY_MARKS + slot, 1);
    if (error == 0) UnlockRange(controlFile, RECOVERY_MARKS + slot, 1);
    return error == ERROR_LOCK_VIOLATION;
}

uint64_t MetaData::ScanMemberSlots(const ControlFileHeader* header, uint64_t* slotOffset, uint32_t* liveCount,
                                   uint32_t* deadOwner, uint32_t* deadCommit, bool claim) {
    *slotOffset = 0;
    *deadOwner = *deadCommit = 0;
    uint32_t live = 0;
    if (liveCount) *liveCount = 0;
    uint64_t size = 0;
    if (DWORD error = FileSize(controlFile, &size)) return ControlFileError(error);
    uint64_t candidate = 0;
    uint64_t slot = header->memberSlotOffset;
    for (; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t words[2];
        if (claim) {
            // A slot that carries a number has its recovery mark taken before its lock (the
            // owner word is never locked, and no claim or release changes it under the mutex).
            uint32_t owner = 0;
            if (DWORD error = ReadFileAt(controlFile, slot, &owner, 4)) {
                if (candidate) UnlockRange(controlFile, candidate + MEMBER_SLOT_LOCK, 4);
                return ControlFileError(error);
            }
            const bool marked = owner != 0 && !IsDeferredMember(slot, owner);
            if (marked && TakeRecoveryMark(slot) != 0) { // another process recovers it, or looks
                ++live;
                continue;
            }
            const DWORD lock = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            if (lock) {
                if (marked) DropRecoveryMark(slot);
                if (lock != ERROR_LOCK_VIOLATION) {
                    if (candidate) UnlockRange(controlFile, candidate + MEMBER_SLOT_LOCK, 4);
                    return ControlFileError(lock);
                }
                ++live;
                continue;
            }
            if (DWORD error = ReadFileAt(controlFile, slot, words, MEMBER_SLOT_SIZE)) {
                UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
                if (marked) DropRecoveryMark(slot);
                if (candidate) UnlockRange(controlFile, candidate + MEMBER_SLOT_LOCK, 4);
                return ControlFileError(error);
            }
            if (words[0] != 0 && (!marked || IsDeferredMember(slot, words[0]))) { // waits for a damaged table
                UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
                if (marked) DropRecoveryMark(slot);
                continue;
            }
            if (words[0] == 0 && marked) DropRecoveryMark(slot);
            if (words[0] != 0) { // a dead member: its lock and its mark stay taken
                if (candidate) UnlockRange(controlFile, candidate + MEMBER_SLOT_LOCK, 4);
                *slotOffset = slot;
                *deadOwner = words[0];
                *deadCommit = words[1];
                if (liveCount) *liveCount = live;
                return 0;
            }
            if (candidate == 0)
                candidate = slot;
            else
                UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            continue;
        }
        const DWORD read = ReadFileAt(controlFile, slot, words, MEMBER_SLOT_SIZE);
        if (read == ERROR_LOCK_VIOLATION) {
            ++live;
            continue;
        }
        if (read) return ControlFileError(read);
        if (words[0] == 0 || IsDeferredMember(slot, words[0])) continue;
        if (TakeRecoveryMark(slot) != 0) { // another process recovers it, or looks
            ++live;
            break;
        }
        const DWORD lock = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
        if (lock) DropRecoveryMark(slot);
        if (lock == ERROR_LOCK_VIOLATION) {
            ++live;
            break;
        }
        if (lock) return ControlFileError(lock);
        uint32_t again = 0;
        if (ReadFileAt(controlFile, slot, &again, 4) == 0 && again == 0) {
            UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            DropRecoveryMark(slot);
            continue;
        }
        *slotOffset = slot;
        *deadOwner = words[0];
        *deadCommit = words[1];
        break;
    }
    if (claim && candidate == 0) {
        // A new slot past the last whole one; move on while another process holds the lock.
        for (;; slot += MEMBER_SLOT_SIZE) {
            const DWORD lock = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            if (lock == 0) break;
            if (lock != ERROR_LOCK_VIOLATION) return ControlFileError(lock);
        }
        candidate = slot;
    }
    if (claim) *slotOffset = candidate;
    if (liveCount) *liveCount = live;
    return 0;
}

uint64_t MetaData::FindMemberSlot(uint32_t owner, uint64_t* slotOffset, uint32_t* ownerOut, bool lock) {
    if (owner == 1) {
        if (lock) {
            if (DWORD error = LockRange(controlFile, CONTROL_EXCLUSIVE_RANGE, 4))
                return ControlFileError(error);
        }
        *slotOffset = CONTROL_EXCLUSIVE_RANGE;
        if (ownerOut) *ownerOut = 1;
        return 0;
    }
    *slotOffset = 0;
    if (ownerOut) *ownerOut = 0;
    MutexGuard guard;
    if (uint64_t result = guard.Wait(this, databaseMutex, 30000)) return result;
    uint64_t size = 0;
    if (DWORD error = FileSize(controlFile, &size)) return ControlFileError(error);
    for (uint64_t slot = slotAreaOffset; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t word = 0;
        if (DWORD error = ReadFileAt(controlFile, slot, &word, 4)) return ControlFileError(error);
        if (owner != 0) {
            if (word != owner) continue;
            if (lock) {
                // Its mark first: one held elsewhere is a recovery under way, which the caller
                // waits for as for a live member.
                if (TakeRecoveryMark(slot) != 0) return MEMBER_LIVE;
                const DWORD error = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
                if (error) DropRecoveryMark(slot);
                if (error == ERROR_LOCK_VIOLATION) return MEMBER_LIVE;
                if (error) return ControlFileError(error);
            }
            *slotOffset = slot;
            if (ownerOut) *ownerOut = word;
            return 0;
        }
        // A member that waits for a damaged table is no dead member to recover first: its
        // recovery leaves it waiting, and the caller would find it again.
        if (word == 0 || IsDeferredMember(slot, word) || TakeRecoveryMark(slot) != 0) continue;
        if (LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4) != 0) {
            DropRecoveryMark(slot);
            continue;
        }
        if (!lock) {
            UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            DropRecoveryMark(slot);
        }
        *slotOffset = slot;
        if (ownerOut) *ownerOut = word;
        return 0;
    }
    return 0;
}


int MetaData::LocateDeferredMember(DeferredMember* member) {
    // 1 when the slot at offset carries the member's number, 0 when not, -1 unreadable.  Bytes
    // 0..3 of a slot are never locked.
    const auto carries = [&](uint64_t offset) {
        uint32_t word = 0;
        return ReadFileAt(controlFile, offset, &word, 4) ? -1 : word == member->owner ? 1 : 0;
    };
    ENGINE_ASSERT(member->slot != CONTROL_EXCLUSIVE_RANGE); // it has no slot (LocateWaitingMember)
    // Bytes 16..19 say where the slot table begins; a staged change (bytes 48..51 not 0) may be
    // moving it.
    uint32_t table = 0, staged = 0;
    uint64_t size = 0;
    if (ReadFileAt(controlFile, 16, &table, 4) || ReadFileAt(controlFile, 48, &staged, 4) ||
        FileSize(controlFile, &size))
        return -1;
    if (staged != 0 || table < CONTROL_HEADER_SIZE) return -1;
    // Where it was last seen first, when that is a slot of the current table (an old place can
    // lie inside the table list now, whose words can read as anything).
    const uint64_t known = member->slot;
    if (known >= table && (known - table) % MEMBER_SLOT_SIZE == 0 && known + MEMBER_SLOT_SIZE <= size)
        if (const int found = carries(known)) return found;
    for (uint64_t slot = table; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        const int found = carries(slot);
        if (found < 0) return -1;
        if (found == 0) continue;
        member->slot = slot;
        return 1;
    }
    return 0;
}
