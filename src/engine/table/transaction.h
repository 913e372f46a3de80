// Transactions of the database record: their beginning (the exclusive range, a member slot or
// the database mutex, with the recovery of dead members on the way), commit, abort and end, the
// settling of the open tables after a commit or an abort, and the purges of a dead
// transaction's records and stamps from the tables.
//
// Contract: the record's states and the fields that mark each are listed in core/metadata.h;
// BeginTransaction leaves OPEN for one of the transaction states and EndTransaction returns to
// OPEN from every one of them.  The calls on a running transaction come from the thread that
// began it (MetaData::ownerThread).
#pragma once

#include "core/metadata.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class Table;
struct ControlFileHeader;

// (table/transaction.cpp) Begins a transaction of mode SHARED (33), EXCLUSIVE (34), LOCK_FREE
// (35) or 98 (exclusive holding the database mutex) within timeout ms (0xFFFFFFFF: no
// limit), recovering dead members on the way.
uint64_t BeginTransaction(MetaData* md, uint32_t mode, uint32_t timeout);
// Frees a dead member's slot after its recovery, unless the log synchronisation freed it
// already (the slot no longer carries the owner word); CONTROL_EXCLUSIVE_RANGE (32) and 0 are
// left alone.
uint64_t ReleaseDeadMemberSlot(MetaData* md, uint32_t owner, uint64_t slot);

// (table/transaction_finish.cpp) Whether a result is a corruption code of a table's own files
// (its table file, memory file or index file), not of the control file or the log.
bool TableFileDamage(uint64_t result);
// The tables a purge passed over because their files answered damage (TableFileDamage: from
// opening the table, or from the purge or the stamps' clearing in it), in list order, and the
// first such result.
struct PurgeDamage {
    std::vector<uint32_t> tables;
    uint64_t first = 0;
    void Note(uint32_t tableId, uint64_t result);
};
// (table/transaction_finish.cpp) Removes the records of a dead transaction from the memory
// files of every listed table, opening those whose memory file may hold records (open: wait
// for the database mutex).  skipUnopenable: a memory file that cannot be opened to look
// (another process holds it without sharing) is passed over instead of failing the purge, and
// so are the tables listed in keep.  damaged: a table whose files answer damage is passed over
// and noted there (without it, the damage fails the purge).
uint64_t PurgeTransactionFromAllTables(MetaData* md, Table** root, const ControlFileHeader* header, bool open,
                                       uint32_t transaction, bool skipUnopenable = false,
                                       const std::vector<uint32_t>* keep = nullptr, PurgeDamage* damaged = nullptr);
// Zeroes the stamps of the given numbers (count of them) in every listed table, opening the
// tables that are not open (open: wait for the database mutex): the numbers are those of
// dead members whose blocks will not be replayed, so their stamps mean nothing, and a stamp
// left would pass for a later member's that is given the same number.  Entries another
// member holds locked are passed over.  The tables listed in keep keep the stamps of every
// number but the first inKept (with inKept 0 they are passed over).  A table that
// cannot be opened keeps its stamps; damaged: so does one whose files answer damage when it is
// opened or while its stamps are read, noted there (without it, a damaged open is passed over
// and damage met while the stamps are read fails the call).
uint64_t ClearDeadStamps(MetaData* md, Table** root, const ControlFileHeader* header, bool open,
                         const uint32_t* numbers, size_t count, const std::vector<uint32_t>* keep = nullptr,
                         PurgeDamage* damaged = nullptr, size_t inKept = 0);
// Removes the exclusive number's records (1) from one open table's memory file: the leftovers
// of an exclusive transaction that died, met by a later exclusive transaction that could not
// look at the table when it began (MetaData::exclusiveLeftovers).
uint64_t PurgeExclusiveLeftovers(MetaData* md, Table* table);
// Ends the running transaction: drops pending changes, destroys the open tables and gives
// up the locked range (or the database mutex of an exclusive transaction without one).  When
// the pending changes cannot all be dropped (a memory file answers damage) the transaction
// ends all the same, a shared member as one that died there (LeaveAsDeadMember), and the
// failure is answered.
uint64_t EndTransaction(MetaData* md);
// Gives up the range the transaction held and its open tables, its number kept when asked:
// after a commit that failed before its block was complete, or whose changes could not be
// applied, or an end whose records could not all be dropped.  The member then looks dead to
// every process, which recovers it at its next begin (its slot, number and commit mark stay as
// they are).
void LeaveAsDeadMember(MetaData* md, uint64_t range, bool keepNumber);
// After a commit whose block is complete but whose apply failed otherwise than on damage (a
// full disk, a file-size limit, another process's lock held past the retries): the member
// gives up its range as one that died there, so that the next begin or read of any process
// replays the block, and the transaction goes on as a lock-free one (number 0xFFFFFFFF, no
// range).  Its tables stay open with their pending state dropped and their object locks and
// lock position given up (the files are not touched: the block holds the changes, and the
// memory-file records of the member's number stay for its replay to judge); its reads answer
// the committed state (recovering the member first, as any reader beside a dead member does),
// its writes and commits answer TRANSACTION_NEEDED, and its end releases nothing more.
void KeepAsCommittedReader(MetaData* md, uint64_t range);
// Drops the running transaction's pending changes; with releaseLocks also its object locks
// and lock position.
uint64_t AbortTransaction(MetaData* md, bool releaseLocks);
// Settles every open table after a commit (committed: its table-file updates are done) or an
// abort.
uint64_t FinishTableTransactions(MetaData* md, bool releaseLocks, Table* root, bool committed);
// A commit with nothing to log: every open table whose memory file took kept changes of the
// transaction (core/memfile_deferred.h) gets the set kept since written, under its table mutex,
// so that the file holds no record and no pending key of changes taken back since.
uint64_t WriteBackDeferredMemory(MetaData* md, Table* root);
// Removes a transaction's memory-file records, and the memory-index entries of their
// objects, from every open table but those listed in keep.  damaged: a table whose files
// answer damage is passed over and noted there (see PurgeTransactionFromAllTables).
uint64_t PurgeTransactionFromOpenTables(MetaData* md, uint32_t transaction, Table* root,
                                        const std::vector<uint32_t>* keep = nullptr,
                                        PurgeDamage* damaged = nullptr);
// Takes every table out of the open-table tree and destroys it, freeing the lock position
// key of the table that holds it.
void DestroyOpenTables(MetaData* md);
// Closes the open tables whose IDs kept does not name.
void CloseTablesExcept(MetaData* md, const std::vector<uint32_t>& kept);
// Adds the log-block body bytes of every open table with pending changes to *sum.
void SumTableDataRecordSizes(Table* root, uint64_t* sum);

// (table/commit.cpp) Commits the running transaction (with releaseLocks also giving up its
// locks).
uint64_t CommitTransaction(MetaData* md, bool releaseLocks);
