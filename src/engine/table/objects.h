// Pieces shared by the object calls (objectread.cpp: ReadObject and DeleteObject;
// objectadd.cpp: AddObject; objectrewrite.cpp: RewriteObject and RestoreObject).
//
// Contract of the calls: each runs in the transaction's thread; each serialises its file work
// with the other processes on the table's named mutex and does all of it through one page
// manager per call, whose last step (writing or removing the object's record in the memory
// file) commits every page change at once.  The per-table sets, counts, positions and key
// sets change only after the files did, so a failed call leaves them as they were (a delete
// that failed after moving the ID into the deleted set is the one documented exception).
#pragma once

#include "core/metadata.h"
#include "core/quarnix_export.h"
#include "core/table.h"
#include "shared/avl.h"

#include <cstdint>

class AtomicManager;
struct MemoryFileHeader_tag;

namespace objects {

constexpr uint32_t SEARCH_MODE_BITS = 0x3F;
constexpr DWORD TABLE_MUTEX_WAIT = 30000;     // per pass of a read, delete, add or rewrite
constexpr DWORD RESTORE_MUTEX_WAIT = 600000;  // the restore's file work
constexpr unsigned STORED_SCRATCH = 2;        // the stored version beside a pending one

inline bool Has(UInt64AVLTree* set, uint64_t id) {
    return UInt64AVLTree::Find(set, id) != nullptr;
}
// Takes the ID out of the set; false when it was not there.
bool Take(UInt64AVLTree** set, uint64_t id);
inline void Put(UInt64AVLTree** set, uint64_t id) {
    new UInt64AVLTree(set, id);
}

// The object ID in the header of an object buffer (4 or 8 bytes after the signature).
uint64_t HeaderId(const Table* table, const uint8_t* object);
// Writes the signature and the ID into the current object's header.
void StampHeader(Table* table, uint64_t id);

// The frame checks of an object call in their order: transaction (NO_TRANSACTION), thread
// (OTHER_THREAD), for a change a held range (TRANSACTION_NEEDED), the open table
// (TABLE_NOT_OPEN), and for a change a table that a dead member's entry waits for
// (RefuseWaitingTable).
uint64_t FindObjectTable(MetaData* md, uint32_t tableId, bool change, Table** table);

// Brings the tables up to date with a dead member's transaction (the caller holds the lock of
// its slot) and frees its slot with the lock.  0 when done, and also when another process holds
// what the recovery needs (*busy set; the slot's lock is let go and the caller tries again);
// else the failure, the slot's lock let go.
uint64_t RecoverDeadMember(MetaData* md, uint32_t owner, uint64_t slot, bool* busy);

// A member that died with its transaction open, looked for without the database mutex: the
// exclusive member when its commit mark is 1 and its range can be locked (slot
// CONTROL_EXCLUSIVE_RANGE), else the first slot whose number is set and whose lock can be
// taken, its number (not this transaction's, nor the one its failed apply gave up,
// MetaData::givenUpNumber) read again under that lock.  True when one is
// found: its lock (the range or the slot's bytes 4..7) is then held by this process for the
// recovery.  Nothing is looked at while a table-list change is staged or in an exclusive
// transaction (no other member).  The control-file words it reads are kept between calls while
// no process writes the file (core/slotwords.h): only the lock attempts on other members'
// slots remain per call.
// *underWay (when given) tells whether a member's recovery mark was held elsewhere: another
// process recovers that member (MetaData::TakeRecoveryMark).
bool ProbeDeadMember(MetaData* md, uint32_t* owner, uint64_t* slot, bool* underWay = nullptr);
// Recovers the member ProbeDeadMember found (its lock held), in any transaction mode: the
// record shows the exclusive transaction (an exclusive member's recovery) or, without a range
// of its own, the dead slot while it runs, as a begin's recovery does.
uint64_t RecoverFoundDeadMember(MetaData* md, uint32_t owner, uint64_t slot);
// Before a read answers from an index or walks objects: a member that died inside its commit
// may have left its index files ahead of its table files (or one table's update done and
// another's not); it is recovered first, which finishes its commit.  A member that another
// process recovers is waited for until its recovery ends.  0 also when none was found; else
// the recovery's failure.
uint64_t RecoverDeadBeforeReading(MetaData* md);
// A table that a dead member's entry waits for (its table file answered damage to the entry's
// replay, table/logreplay.h) holds less than what was committed: the entry is tried again
// (the file may have been mended meanwhile), and while it still waits the call answers the
// table's corruption code (55).  Every process learns of such an entry by recovering the
// member, whose slot stays dead: a begin does, and so does a read (RecoverDeadBeforeReading).
uint64_t RefuseWaitingTable(MetaData* md, Table* table);
// Whether another process holds a member's slot (a number other than this transaction's), or,
// for a lock-free transaction, the exclusive range with its commit mark set: a live member, or
// a process that took a dead member's slot (or range) for its recovery and has not brought the
// tables up to date yet.  A read that finds the index ahead of the table file with no dead
// member of its own to recover waits for such a recovery as for a lock held elsewhere, instead
// of answering the inconsistency (which the recovery under way removes).  The locks it tries
// are given up again.  False in an exclusive transaction (no other member).
bool MemberHeldElsewhere(MetaData* md);
// Whether another process holds the recovery mark of a member (MetaData::TakeRecoveryMark):
// it recovers that member now.  False in an exclusive transaction.
bool RecoveryUnderWay(MetaData* md);

// DUPLICATE_KEY naming the table, the index (from 0) and one or two objects (second 0: one).
uint64_t DuplicateKey(MetaData* md, const Table* table, uint32_t index, uint64_t first, uint64_t second);

// The key tree of the index holding the key (any owner), or null: B+Tree keys are unique.
IndexKeyNode* FindKey(const Table* table, uint32_t index, IndexKeyNode* root, const uint32_t* key);
// The node of the key and the owner, or null.
IndexKeyNode* FindKeyOf(const Table* table, uint32_t index, IndexKeyNode* root, const uint32_t* key,
                        uint64_t owner);
void LinkNode(const Table* table, uint32_t index, IndexKeyNode* node, IndexKeyNode** root);
void UnlinkNode(const Table* table, uint32_t index, IndexKeyNode* node, IndexKeyNode** root);
// A copy of the key in a buffer of the index's pool.
uint32_t* CopyKey(Table* table, uint32_t index, const uint32_t* key);
// A pooled (or new) node holding key for owner, linked into root.
IndexKeyNode* AddNode(Table* table, uint32_t index, IndexKeyNode** root, uint32_t* key, uint64_t owner);
void ReturnKey(Table* table, uint32_t index, uint32_t* key);
void ReturnNode(Table* table, uint32_t index, IndexKeyNode* node);
// Gives a whole key tree back to the pools and empties it.
void ReturnKeyTree(Table* table, uint32_t index, IndexKeyNode** tree);

// Removes a key of the object from the index's pending tree in the memory file, by kind.
uint64_t DeletePendingKey(Table* table, const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                          uint32_t index, const uint32_t* key, uint64_t objectId);
// Inserts a key of the object into the index's pending tree in the memory file, by kind.
uint64_t InsertPendingKey(Table* table, const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                          uint32_t index, const uint32_t* key, uint64_t objectId);

// One entry of the memory file's record index (pending records of every transaction).
struct RecordEntry {
    bool found = false;
    int64_t id = 0;
    uint32_t transaction = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
};
// Looks the ID up in the record index (largest: the entry of the largest ID instead).  The
// manager has the memory file attached.  CORRUPT_MEMORY_FILE for a damaged page or a descent
// deeper than 64.
uint64_t LookUpRecord(MetaData* md, Table* table, AtomicManager* manager, int64_t id, bool largest,
                      RecordEntry* entry);

} // namespace objects

// Sets the caller's descriptor from the current object as it is (table/currentobject.cpp).
void RefreshObjectDescriptor(const Table* table, CQuarnix::Object* descriptor);
// The 16-bit signature of the current object: a checksum of its bytes after the header,
// never 0 (table/currentobject.cpp).
uint16_t ComputeObjectSignature(const Table* table);

namespace engine_test {
// Built with the test hooks (QUARN_TEST_HOOKS) only.  The table-file reads that the walks of
// the deleted-ID list of this process made so far (table/objectadd.cpp): one per block of
// object-ID entries, or per entry where a block could not be read; and the listed IDs they
// looked at (one memory-file look-up each).
uint64_t DeletedListReads();
uint64_t DeletedListSteps();
} // namespace engine_test
