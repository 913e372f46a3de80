// Locking the objects that a search found, for a transaction that locks objects.
//
// Contract:
//   - The caller holds the table's mutex and has read the table-file header.
//   - Objects the transaction holds already (locked, rewritten, deleted or added by it) are
//     passed over; every other visited object gets its lock word locked (table/objectlocks.h)
//     and its ID put into *lockSet, in ascending ID order.
//   - Before locking, an object's stamp (the lock word) is looked at: a stamp of a live member
//     is a conflict; a stamp of a member whose process is gone is a conflict that names the
//     member in *holder and its control-file range in *holderSlot (the range's lock is kept
//     taken for the recovery); a stamp that no member carries any more, or the transaction's
//     own, is cleared.
//   - Both stop at the first failure and return it; the objects locked until then stay locked
//     and in *lockSet (the caller unlocks them with UnlockResultSet).  SEARCH_LOCK_BUSY is the
//     conflict (a lock or stamp held elsewhere, or an entry that cannot be read while another
//     process locks it); the caller retries it.
#pragma once

#include "core/metadata.h"
#include "core/result.h"
#include "format/tablefile_format.h"
#include "shared/avl.h"

#include <cstdint>

class Table;

// A conflict of the lock step (NO_LOG_ENTRY, low word 33 as a conflict's, no message).
constexpr uint64_t SEARCH_LOCK_BUSY = EngineResult(ENGINE_NO_LOG_ENTRY);

// Locks the objects of the result set.  A deleted object in it is INDEX_INCONSISTENT (the index
// disagrees with the object-ID table).  index: from 0, for the message.
uint64_t LockFoundObjects(MetaData* record, Table* table, const TableHeader_tag* header, uint32_t index,
                          uint32_t* holder, uint64_t* holderSlot, UInt64AVLTree* set, UInt64AVLTree** lockSet);
// Locks the issued objects (IDs 1 to the issued count) that are not in the set; deleted ones
// are passed over.
uint64_t LockObjectsOutsideSet(MetaData* record, Table* table, const TableHeader_tag* header, uint32_t index,
                               uint32_t* holder, uint64_t* holderSlot, UInt64AVLTree* set,
                               UInt64AVLTree** lockSet);

// After a search locked the (non-empty) lockSet: moves the transaction's lock position to the
// table when it lay in a table of a lower lock order, and, in a table locking in object-ID
// order, on to the furthest newly locked ID; then the set joins the table's lockedObjects.
void KeepSearchLocks(MetaData* record, Table* table, UInt64AVLTree* lockSet);

// Brings the tables up to date with the transaction of a member found dead (holder, its range
// as LockFoundObjects or the member-slot look-up left it locked) and frees its range.  A sync
// that meets a lock held elsewhere (ERROR_LOCK_VIOLATION (33)) gives SEARCH_LOCK_BUSY with the
// range's lock given up; other failures are returned likewise.
uint64_t RecoverDeadHolder(MetaData* record, uint32_t holder, uint64_t holderSlot);
