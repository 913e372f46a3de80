// Transactions and member slots in their smallest form, and stand-ins for the log routines.
#include "core/txstubs.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/table.h"

#include <cstring>
#include <string>

namespace {

uint64_t NotAvailable(MetaData* record) {
    return FormatEngineError(record, ENGINE_NOT_BUILT);
}

// Whether a log file of the database exists: the single log, or with cyclical logging one of
// the numbered files of the header.
bool AnyLogFile(const MetaData* record, const ControlFileHeader* header) {
    if (!record->folder || !record->baseName) return false;
    std::u16string single = record->folder;
    single += record->baseName;
    if (GetFileAttributesW((single + u".qsl").c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!header || (header->flags & CONTROL_CYCLICAL_LOGGING) == 0) return false;
    for (uint16_t number = header->cyclicalCurrMin;; ++number) {
        static const char16_t digits[] = u"0123456789abcdef";
        std::u16string path = single + u".";
        for (int shift = 12; shift >= 0; shift -= 4) path += digits[(number >> shift) & 0xF];
        if (GetFileAttributesW((path + u".qsl").c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        if (number == header->cyclicalCurrMax) return false;
    }
}

// Whether an open table holds changes of the transaction that only the table code can drop.
bool PendingChanges(Table* table) {
    if (!table) return false;
    if (table->addedObjects || table->pendingObjects || table->deletedObjects || table->pendingBytes)
        return true;
    return PendingChanges(static_cast<Table*>(table->left)) ||
           PendingChanges(static_cast<Table*>(table->right));
}

} // namespace

uint64_t MetaData::AbortTransaction(bool releaseLocks) {
    FreeErrorText();
    if (releaseLocks) {
        // The key goes back to its table, which frees it with its pools; a table that is no
        // longer open freed it when it closed.
        if (Table* table = Table::Find(openTables, lockTableOrder)) FreeLockPositionKey(table);
        lockPositionKey = nullptr;
        lockTableOrder = 0;
        lockPositionId = 0;
    }
    if (memberSlotOffset != 0 && PendingChanges(openTables)) return NotAvailable(this);
    return 0;
}

uint64_t MetaData::EndTransaction() {
    if (uint64_t result = AbortTransaction(true)) return result;
    DestroyOpenTables();
    uint64_t result = 0;
    if (transactionNumber != 0) {
        if (memberSlotOffset != 0) {
            result = ReleaseMemberSlot(memberSlotOffset);
        } else if (holdsDatabaseMutex && !ReleaseMutex(databaseMutex)) {
            const DWORD error = GetLastError();
            result = FormatWindowsError(this, error ? error : ERROR_NOT_OWNER);
        }
    }
    memberSlotOffset = 0;
    transactionNumber = 0;
    holdsDatabaseMutex = false;
    TrimScratchBuffers(true);
    return result;
}

uint64_t MetaData::ReleaseMemberSlot(uint64_t range) {
    if (range == 0) return 0;
    if (range == CONTROL_EXCLUSIVE_RANGE) {
        const uint32_t zero = 0;
        if (DWORD error = WriteFileAt(controlFile, CONTROL_COMMIT_WORD, &zero, 4))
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
            const DWORD lock = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
            if (lock == ERROR_LOCK_VIOLATION) {
                ++live;
                continue;
            }
            if (lock) return ControlFileError(lock);
            if (DWORD error = ReadFileAt(controlFile, slot, words, MEMBER_SLOT_SIZE)) {
                UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
                if (candidate) UnlockRange(controlFile, candidate + MEMBER_SLOT_LOCK, 4);
                return ControlFileError(error);
            }
            if (words[0] != 0) { // a dead member: its lock stays taken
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
        if (words[0] == 0) continue;
        const DWORD lock = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
        if (lock == ERROR_LOCK_VIOLATION) {
            ++live;
            break;
        }
        if (lock) return ControlFileError(lock);
        uint32_t again = 0;
        if (ReadFileAt(controlFile, slot, &again, 4) == 0 && again == 0) {
            UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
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
                const DWORD error = LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
                if (error == ERROR_LOCK_VIOLATION) return MEMBER_LIVE;
                if (error) return ControlFileError(error);
            }
            *slotOffset = slot;
            if (ownerOut) *ownerOut = word;
            return 0;
        }
        if (word == 0 || LockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4) != 0) continue;
        if (!lock) UnlockRange(controlFile, slot + MEMBER_SLOT_LOCK, 4);
        *slotOffset = slot;
        if (ownerOut) *ownerOut = word;
        return 0;
    }
    return 0;
}

uint64_t MetaData::SyncWithTransactionLog(Table*, uint32_t, uint64_t, const ControlFileHeader* header) {
    // Without a log there is no block to replay, and the memory files of the transaction's
    // records have been emptied by the caller or hold none.
    return AnyLogFile(this, header) ? NotAvailable(this) : 0;
}

uint64_t MetaData::FindTransactionInLog(const ControlFileHeader*, uint32_t, LogFileHeader_tag*, HANDLE*,
                                        uint64_t* position) {
    *position = 0;
    return NotAvailable(this);
}

uint64_t MetaData::RollLogFile(const ControlFileHeader*, LogFileHeader_tag*) {
    return NotAvailable(this);
}

uint64_t MetaData::ReserveLogBlock(HANDLE, LogFileHeader_tag*, uint32_t, uint64_t, uint64_t* position,
                                   uint8_t** block, uint64_t) {
    *position = 0;
    *block = nullptr;
    return NotAvailable(this);
}
