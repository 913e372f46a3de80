// Log synchronisation and replay at the table layer: a transaction's committed, unapplied
// blocks are found in the log and their entries applied to the tables (table changes through
// the table list, table data through the table files and indexes), or its incomplete work is
// rolled back.
//
// Contract: replay is idempotent, every effect already in place is left alone, so a block may
// be replayed again after a crash; the entries of a block are all checked before any is
// applied.
#pragma once

#include "core/controlfile.h"
#include "core/metadata.h"
#include "log/logentries.h"
#include "table/transaction.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class Table;
struct ControlFileHeader;
struct LogBlockHeader_tag;

// Under cyclical logging a shared member's slot word at slot + 4 is its commit mark: 1 from
// before its block is written until the block is applied, 0 otherwise, and once the block was
// replayed but for the entries of damaged tables, which wait for their files to be mended (the
// numbered files are never rewritten, so the mark says what is left to apply), a mark that
// names those entries:
//   MEMBER_WAITING_MARK | one bit per entry (bit i: the block's entry i), when they all lie
//     among the first 31 entries;
//   else MEMBER_WAITING_LIST | up to three entry positions + 1, ten bits each from bit 0 (0: no
//     entry), ascending, when they lie among the first 1023 entries.
// Only the waiting entries are named: an entry applied at the first replay is never replayed
// again, as an object it added or changed may since have been deleted by another member, which
// a replay would take for an add still to make.  Any value but 0 means a block to recover.
// Waiting entries that fit neither form go into the side log (below) as a block of the member's
// own number, durable before the mark becomes MEMBER_SIDE_WAITING (core/controlfile.h: the bit
// form naming no entry, which WaitingMarkOf never makes; 0xC0000000 would be the bit form
// naming the entry 30): the numbered block is then applied but for them, and the side block is
// recovered as a single log's block is.
constexpr uint32_t MEMBER_WAITING_MARK = 0x80000000u;
constexpr uint32_t MEMBER_WAITING_LIST = 0x40000000u;
static_assert(MEMBER_SIDE_WAITING == MEMBER_WAITING_MARK);

// Whether a commit mark names the entries of a replayed numbered block that wait (the side
// mark names none there).
constexpr bool IsWaitingMark(uint32_t mark) {
    return mark != MEMBER_SIDE_WAITING && (mark & (MEMBER_WAITING_MARK | MEMBER_WAITING_LIST)) != 0;
}
// Whether the waiting mark names the block's entry.
bool MarkNamesEntry(uint32_t mark, size_t entry);
// The waiting mark that names the entries (ascending, at least one); false when they fit no form.
bool WaitingMarkOf(const std::vector<uint32_t>& entries, uint32_t* mark);

// The tables of a block whose table-data entries a replay left for later: opening the table,
// reading its table file's header or what the entry's table part reads there answered damage
// of the table file before anything of the entry was applied (see logreplay.cpp).
struct ReplayDamage {
    std::vector<uint32_t> tables;
    uint64_t first = 0; // the first such result
    // Once the replay ends: the damaged tables' entries (their bytes, in block order) and their
    // count, and whether the block holds any other entry.
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    bool others = false;
    // A numbered file's block.  Set before the replay: the member's waiting mark, which names
    // the entries still to apply, 0 for all of them.  Once the replay ends: the positions of the
    // entries of damaged tables among those, ascending (the tables cut to theirs).
    uint32_t replayMark = 0;
    std::vector<uint32_t> waitingEntries;
    bool Replays(size_t entry) const { return replayMark == 0 || MarkNamesEntry(replayMark, entry); }
};

// Under cyclical logging the exclusive member's entries that wait for damaged tables lie in
// the side log (the single log file), while the commit word at 36 is EXCLUSIVE_SIDE_WAITING
// (core/controlfile.h); so do a shared member's that fit no waiting mark, as a block of its own
// number, while its commit mark is MEMBER_SIDE_WAITING.  The side log is deleted once it holds
// no block of any number; see logreplay.cpp.

// The bare result of SyncWithTransactionLog for a member whose block was replayed except for
// the entries of damaged tables: the block and the slot (for the exclusive member its commit
// mark, which stays 1) stay, the slot's lock (the exclusive range) is the caller's to give
// back, and the member is listed in MetaData::deferredMembers.
constexpr uint64_t MEMBER_DEFERRED = 0xFFFFFFFDu;

// A dead shared member with no block to replay (none in the log, an incomplete one, under
// cyclical logging its commit mark 0, or every block applied, the mark then set to 0 first;
// at start-up every dead member whose stamps a damaged table keeps, first_open_recovery.cpp)
// whose purge passed over tables whose files answer damage
// (damaged, from PurgeTransactionFromAllTables and ClearDeadStamps): their memory files may
// still hold its records from before the damage, which a later member given its number would
// take for its own.  So it waits blockless: its records are gone from every other table, its
// slot (and so its number) stays, and it is listed in MetaData::deferredMembers with no block
// and those tables as its tables, which answer their damage code to every call meanwhile (a
// damaged header through their open, other damage through objects::RefuseWaitingTable).  Its
// next recovery (once a table of it is opened again, rebuilt or removed; or by a process that
// did not list it) purges again, and with no damage left clears its stamps and frees the slot.
// The slot's lock is the caller's to give back.  MEMBER_DEFERRED.
uint64_t DeferBlocklessMember(MetaData* md, uint32_t transaction, uint64_t range, const PurgeDamage& damaged);

// Brings the tables up to date with the committed, unapplied blocks of a transaction (range:
// 32 or its member slot); for the exclusive member every block of the number 1, newest
// first (under cyclical logging the numbered block of a commit that died applying, then the
// side log's blocks).  0 (the caller clears the exclusive member's commit mark), MEMBER_DEFERRED (in the
// single log, or a shared member's numbered block waiting for one table; or a shared member
// without a block whose purge met damage, DeferBlocklessMember) or the failure.
uint64_t SyncWithTransactionLog(MetaData* md, Table* root, uint32_t transaction, uint64_t range,
                                const ControlFileHeader* header);
// Replays the entries of a complete block: every entry is checked first (69 with nothing
// applied), each effect already in place is left alone.  startup: the caller excludes every
// other process (no database mutex waits, no memory-file check).  With damage, the entries of
// damaged tables are left alone and noted there, with what the block still holds to apply.
// The bare 71 when the block has no entry or nothing was applied.
uint64_t ReplayLogBlock(MetaData* md, Table** root, HANDLE logFile, const LogBlockHeader_tag& head,
                        uint64_t blockOffset, bool startup, ReplayDamage* damage = nullptr);
// Whether a deferred member still waits.  A shared member waits while a slot of the current
// slot table carries its number (member.slot is set to it: a table-list change may have
// carried it; else another process recovered it meanwhile).  The exclusive member waits while
// this process's own exclusive transaction lists it; otherwise while the commit mark is 1 and
// its block is in the log as this process left it, with no later block of the number (a later
// exclusive member that died) when no other process holds the range; when the files cannot be
// read it counts as waiting.
// LocateWaitingMember answers 1 (waits), 0 (no longer) or -1 (a shared member's slot table
// cannot be told now: the file cannot be read, or a table-list change is staged), for either
// kind of member; DeferredMemberWaits is its answer 1.
int LocateWaitingMember(MetaData* md, MetaData::DeferredMember& member);
bool DeferredMemberWaits(MetaData* md, MetaData::DeferredMember& member);
// With the exclusive range held and the commit mark read as nonzero: whether the mark is that
// of the exclusive member this process deferred, still waiting (its block the newest of the
// number 1), so that there is no dead exclusive member to recover.  Otherwise the member
// leaves the record's list.
bool ExclusiveMemberWaits(MetaData* md);
// Drops the exclusive member from the record's list (its commit mark was found 0: it no
// longer waits).
void ForgetWaitingExclusive(MetaData* md);
// Before a change that would cut off the slots or the blocks of deferred members: the damage
// code of the first member of the record's list that still waits (members that no longer do
// leave the list), 0 when none does.
uint64_t RefuseWhileMembersWait(MetaData* md);
// Forgets the deferred members that wait for the table (it opened again) and recovers them.
uint64_t RecoverDeferredMembersOf(MetaData* md, uint32_t tableId);

// A deferred member's table-data entries for one table, as its block holds them: the block's
// body (from block offset 32) and the views of the table's entries in block order.
struct WaitingEntries {
    std::vector<uint8_t> body;
    std::vector<LogEntryView> entries;
};
// Reads the entries of the member's block (transaction number, slot) for the table.  The block
// must be complete and intact (else the log's corruption code); its entries are checked as a
// replay checks them (tables opened as needed, a damaged table's entries read under the width
// that fits them).
uint64_t ReadWaitingEntries(MetaData* md, uint32_t transaction, uint64_t slot, uint32_t tableId, WaitingEntries* out);
