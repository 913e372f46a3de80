// Object locks and the global locking order.
//
// The lock of object n of a table is a 4-byte byte-range lock on the u32 word of its object-ID
// entry, at object-ID base + 12 n + 8 of the table file, taken through the table's single file
// handle.  The same word is the object's stamp.  A lock taken twice through one handle fails
// like a lock held elsewhere, so a transaction locks only IDs that are in none of its sets.
//
// Global order: first the table's lock order, then, within a table, the key of its lock-order
// index (schema indexLockOrder N > 0: index N - 1; 0, or a value above the index count: object
// ID order), descending when the schema sets INVERT_INDEX_ORDER.  The transaction's furthest
// locked object is its lock position (MetaData::lockTableOrder, lockPositionKey,
// lockPositionId); a transaction waits only for objects after its position, so two
// transactions never wait for each other in a cycle.
//
// Wait rules (ObjectLockWait): the locking reads and deletes retry a pass that met a lock held
// elsewhere in wait periods of 1000 ms (100 ms with SHORT_WAIT) and give up with OBJECT_LOCKED
// after 10 periods, or at the end of the first one when the object lies at or before the
// position; NO_WAIT retries a few times without waiting.  Every decision returns at once: the
// caller sleeps 0 ms between passes, holding neither its table mutex nor the failed pass's locks.
#pragma once

#include "core/metadata.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>

class Table;

// The file offset of the lock word of an object.
inline uint64_t ObjectLockOffset(uint32_t objectIdBase, uint64_t objectId) {
    return uint64_t{objectIdBase} + 12 * objectId + 8;
}

// Locks / unlocks the 4 bytes at offset: 0 or the Windows error (ERROR_LOCK_VIOLATION (33)
// while another handle holds them).
DWORD LockFileWord(HANDLE file, uint64_t offset);
DWORD UnlockFileWord(HANDLE file, uint64_t offset);

// Locks the word of every ID of the set in ascending order; stops at the first failure and
// returns it (the locks taken before it stay taken).
DWORD AcquireObjectLocks(HANDLE tableFile, uint32_t objectIdBase, UInt64AVLTree* set);
// Unlocks the word of every ID of a locked search result set (node before children; base is
// the object-ID base + 8: the set's words lie at base + 12 ID) and deletes the nodes.  Unlock
// failures are ignored.
void UnlockResultSet(HANDLE tableFile, uint64_t base, UInt64AVLTree* set);
// For every open table: releases and empties the locked set and clears the current object ID.
void ReleaseAllObjectLocks(Table* root);

// The lock-order index of a table (from 0), or -1 when objects are ordered by ID.
int32_t LockOrderIndex(const Table* table);

// The lock position of the record (MetaData::lockTableOrder, lockPositionKey, lockPositionId).
// Frees the lock position key when table holds the lock position (the key belongs to that
// table's lock-order index) and clears it.
void FreeLockPositionKey(MetaData* md, Table* table);
// Gives the lock position key back to the key pool of the lock-order index of the open
// table whose lock order is the position's (freed when no such table is open) and clears it.
void ReturnLockPositionKey(MetaData* md, Table* root);
// Clears the lock position, giving its key back.
void ClearLockPosition(MetaData* md, Table* root);
// *past: 1 when the object (stored at recordOffset of the table file) lies after the lock
// position.  Failures of reading or key building leave it 0.
uint64_t IsPastLockPosition(MetaData* md, Table* table, uint64_t objectId, uint64_t recordOffset, int32_t* past);
// Moves the lock position to the table's current object (just locked) when that lies
// further.  ~0 when the object gives no key for the lock-order index.
uint64_t AdvanceLockPosition(MetaData* md, Table* root, Table* table);

// The three kinds of conflict of a locking read or delete, by the object's stamp and record.
enum class LockConflict {
    Plain,    // stamp 0, stored record
    Unstored, // stamp 0, no stored record yet
    Stamped,  // stamp nonzero
};
enum class LockOperation { Read, Delete };

// The retry decisions of one locking read or delete, from its call to its end.
class ObjectLockWait {
public:
    // mode: the operation's mode word (NO_WAIT and SHORT_WAIT are read).  The period starts now.
    ObjectLockWait(LockOperation operation, uint32_t mode);

    // Called after a pass failed with lock violation on the object: 0 when the caller may start
    // a fresh pass (after Sleep(0)), else OBJECT_LOCKED naming the object and the table file,
    // or the failure of the order test.  recordOffset is the object's stored record (for the
    // order test of a plain conflict).
    uint64_t Decide(MetaData* record, Table* table, LockConflict conflict, uint64_t objectId,
                    uint64_t recordOffset);

    uint32_t retries = 0; // the retry counter

private:
    uint64_t Refuse(MetaData* record, Table* table, uint64_t objectId);
    bool PeriodEnded() const;

    LockOperation operation_;
    uint32_t mode_;
    uint32_t periodStart_;
};
