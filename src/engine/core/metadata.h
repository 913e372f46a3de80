// MetaData: the engine's record of one database, shared by the CQuarnix objects that were
// assigned from one another.
//
// States of a record, the field values that mark each, and the calls that move between them:
//
//   NO DATABASE        controlFile INVALID_HANDLE_VALUE, databaseMutex null, transactionNumber 0,
//                      memberSlotOffset 0, openTables null.  The state of a new record and of
//                      one after CQuarnix::CloseDatabase; CreateDatabase and OpenDatabase leave
//                      it for OPEN (on failure they come back to it).
//   OPEN               controlFile open, databaseMutex and secondMutex created (not owned),
//                      transactionNumber 0, memberSlotOffset 0.  No table is open.  Beginning a
//                      transaction leaves it for one of the four states below; EndTransaction
//                      returns to it from every one of them (AbortTransaction first drops what
//                      the transaction holds, then the member slot or mutex is given back).
//   EXCLUSIVE, RANGE   transactionNumber 1, memberSlotOffset CONTROL_EXCLUSIVE_RANGE (32): the
//                      exclusive lock bytes of the control file are held.  RecoverIfSoleMember
//                      passes through it (with memberSlotOffset 1) while it recovers, and leaves
//                      the record OPEN again.
//   EXCLUSIVE, MUTEX   transactionNumber 1, memberSlotOffset 0, holdsDatabaseMutex: the
//                      database mutex is held instead of a range (mode 98); EndTransaction
//                      releases it.
//   SHARED MEMBER      transactionNumber = the owner word of the member slot (neither 0, 1 nor
//                      0xFFFFFFFF), memberSlotOffset = the slot's offset in the control file,
//                      whose lock bytes are held.  ReleaseMemberSlot gives the slot back.
//   LOCK-FREE          transactionNumber 0xFFFFFFFF, memberSlotOffset 0: reads without locks;
//                      nothing is held, EndTransaction only resets the fields.
//   GIVEN UP           transactionNumber kept (1 or the slot's owner word), memberSlotOffset 0,
//                      no database mutex: a commit whose complete block could not be applied
//                      gave up its range or slot and closed its tables, so that any process's
//                      next begin finds the member dead and replays the block.  The number
//                      stays so that the caller still ends the transaction (a begin answers
//                      DATABASE_IN_USE, a commit TRANSACTION_NEEDED); EndTransaction returns
//                      to OPEN.
//
// In every transaction state ownerThread is the thread that began it and openTables holds the
// tables opened in it; EndTransaction destroys them (DestroyOpenTables).  lockTableOrder,
// lockPositionKey and lockPositionId are set only while a transaction holds a lock position.
//
// This header declares what core does with the record (error text, scratch buffers, member
// slots, table files).  The calls that move it between the states are the table layer's
// (table/transaction.h, table/first_open_recovery.h), and the layers above core keep their
// other work on it in their own headers, as free functions taking the record.
#pragma once

#include "core/quarnix_export.h"
#include "platform/winapi.h"

#include <cstdint>
#include <vector>

class Table;
struct ControlFileHeader;
struct MemberSlotSnapshot;
struct TableHeader_tag;

// Number of scratch buffers of a record; they are numbered 1 to SCRATCH_BUFFERS.
constexpr unsigned SCRATCH_BUFFERS = 8;
// Scratch buffer 8 is the page buffer of the commit's walks over the memory file's record tree
// (table/commit.cpp), kept from one commit to the next; nothing else uses it.
constexpr unsigned PAGE_SCRATCH = 8;

struct MetaData {
    // Lock order of the database's named mutexes, in every process: the database mutex, then
    // the log mutex (taken while the database mutex is held), then table mutexes one at a time.
    // Nothing waits for a table mutex while it holds the log mutex: table mutexes are waited
    // for without a time limit, and their holders may wait for the log mutex, so a commit
    // gathers its entries and takes its stamps under the table mutexes before it takes the log
    // mutex, or after it gave it up (table/commit.cpp).
    HANDLE databaseMutex = nullptr; // null while no database is open
    HANDLE logMutex = nullptr;
    HANDLE secondMutex = nullptr; // the first-opener mutex
    HANDLE controlFile = INVALID_HANDLE_VALUE;
    HANDLE logFile = INVALID_HANDLE_VALUE;
    // The database folder with its trailing separator and a terminating 0, followed by the
    // control file's base name.  Owned (std::malloc).
    char16_t* folder = nullptr;
    void* secondPath = nullptr;             // owned (std::malloc)
    char16_t* baseName = nullptr;           // points into folder
    char16_t* errorText = nullptr;          // the last error text, owned (std::malloc); null when none
    uint8_t* scratch[SCRATCH_BUFFERS] = {}; // owned (std::malloc); use Scratch()/GrowScratch()
    uint32_t scratchCapacity[SCRATCH_BUFFERS] = {};
    uint32_t pathLength = 0; // characters of the control file's full path without its extension
    uint32_t reserved = 0;
    // 0 no transaction, 1 exclusive, 0xFFFFFFFF lock-free, otherwise the shared transaction's
    // number (the owner word of its member slot).
    uint32_t transactionNumber = 0;
    // Control-file offset of the byte range the transaction holds: 32 (the exclusive range) or
    // its member slot; 0 when it holds none.
    uint64_t memberSlotOffset = 0;
    uint32_t slotAreaOffset = 0; // member-slot area offset of the control file at begin
    // The control-file words of the look for a dead member, kept between calls
    // (core/slotwords.h); null until the first look.  Owned.
    MemberSlotSnapshot* memberSlotWords = nullptr;
    // While the first opener's recovery runs: the numbered log files it found missing (a bit
    // per file number), so that FindTransactionInLog, called once per dead member, tries each
    // missing number once per recovery instead of once per member.  A file made meanwhile by
    // another process holds only blocks written after every dead member's, so skipping it
    // finds the same block.  Null otherwise.
    std::vector<uint64_t>* missingLogFiles = nullptr;
    // The dead members whose newest block this process replayed except for the entries of
    // tables whose files answered a corruption code (table/logreplay.h): their slots, blocks,
    // stamps and those tables' memory-file records stay until the tables open again.  The
    // looks for a dead member pass them over; a table of theirs opened again drops the member
    // from here, so that its next look replays the rest.
    // The exclusive member (slot CONTROL_EXCLUSIVE_RANGE, owner 1) waits in its commit mark,
    // which stays 1, and in its block: every exclusive transaction has the number 1, so the
    // block as the deferral left it (place, length, entry count, checksum) tells it from a
    // later exclusive member's.
    // A shared member without a block (its purge met damaged tables) has block 0: no block
    // starts at a log file's offset 0 (table/logreplay.h, DeferBlocklessMember).
    struct DeferredMember {
        uint64_t slot = 0;
        uint32_t owner = 0;
        uint64_t damage = 0; // the first damaged table's open result
        std::vector<uint32_t> tables;
        uint64_t block = 0, blockLength = 0, blockChecksum = 0;
        uint32_t blockEntries = 0;
        bool side = false; // the exclusive member's block lies in the side log (cyclical logging)
        // Its waiting entries lie in a side log that answers damage (logreplay.cpp): it waits
        // without a block while the side log stays so.
        bool sideUnreadable = false;
        bool Blockless() const { return block == 0; }
    };
    std::vector<DeferredMember> deferredMembers;
    // Within an exclusive transaction: the tables whose files answered damage when its begin
    // purged the exclusive number's leftovers (a dead exclusive transaction's records, number
    // 1 as its own).  The transaction has no record there, so the first open of such a table
    // in it purges the number's records before anything else (table/tablelist.cpp); set by
    // every exclusive begin, emptied when a transaction ends or a begin fails.
    std::vector<uint32_t> exclusiveLeftovers;
    // A shared member is known by its number wherever its slot lies now: a change of the table
    // list carries a waiting member's slot to the new slot table, and no other slot takes its
    // number while it waits (a begin passes the numbers of the slots over).
    bool IsDeferredMember(uint64_t slot, uint32_t owner) const {
        for (const DeferredMember& member : deferredMembers)
            if (member.owner == owner && (member.slot == slot || owner != 1)) return true;
        return false;
    }
    // The exclusive commit mark that the waiting exclusive member keeps: 1 with its block in
    // the single log, EXCLUSIVE_SIDE_WAITING with it in the side log; 0 when none waits.
    uint32_t WaitingExclusiveMark() const {
        for (const DeferredMember& member : deferredMembers)
            if (member.owner == 1 && member.slot == 32) return member.side ? 2u : 1u;
        return 0;
    }
    // Whether a deferred member's entry waits for the table.
    bool WaitsForDeferredEntry(uint32_t tableId) const {
        for (const DeferredMember& member : deferredMembers)
            for (uint32_t id : member.tables)
                if (id == tableId) return true;
        return false;
    }
    // The lock position (table/objectlocks.h): the lock order of the table of the furthest
    // object locked so far (0 none), that object's key in the table's lock-order index (a key
    // buffer borrowed from the open table with that lock order; null without such an index,
    // and freed when that table closes, while the lock order stays), or its object ID.
    uint32_t lockTableOrder = 0;
    uint32_t* lockPositionKey = nullptr;
    uint64_t lockPositionId = 0;
    uint32_t ownerThread = 0; // thread that began the transaction
    // Mode 98: this record's owner thread holds the database mutex until EndTransaction, which
    // releases it only when this is set.
    bool holdsDatabaseMutex = false;
    // An EXCLUSIVE, RANGE transaction has begun: no other member can lock a table's files
    // until the range is given back, so their transfers skip the lock check (core/lockchecks.h).
    bool holdsFilesAlone = false;
    // The single-log block of this transaction's last commit (table/commit.cpp): applied and
    // ended with entry count 0, it takes the next commit's entries while it is long enough,
    // and the end of the transaction removes it.  0 when there is none.
    uint64_t keptBlock = 0;
    uint64_t keptBlockLength = 0;
    // The body (entries and zero fill) that this transaction last wrote into that block, when
    // it was written in one piece; empty otherwise.  Only this transaction writes the block, so
    // while its head still shows this transaction's ended block the file holds these bytes.
    std::vector<uint8_t> keptBlockBody;
    // The storage of the next commit's block body, kept empty between commits so that a commit
    // does not allocate it again (the body it gathers is swapped into keptBlockBody, whose old
    // storage comes back here); a commit gives back more than a few kilobytes.
    std::vector<uint8_t> spareBlockBody;
    // The exclusive transaction's commit mark is 1 and durable (single log): it stays so from
    // the first commit to the end of the transaction.
    bool commitMarkKept = false;
    // The number (1: the exclusive range) that a commit whose apply failed gave up, leaving
    // its member as a dead one for the other processes to recover, while this transaction
    // reads on as a lock-free one (table/transaction.h, KeepAsCommittedReader); its reads
    // pass that member over.  0 otherwise; the end of the transaction clears it.
    uint32_t givenUpNumber = 0;

    // Sharing between CQuarnix objects: the number of objects that hold this record, and the
    // root of the open-table tree (each object's second field mirrors it).
    uint32_t shareCount = 1;
    Table* openTables = nullptr;

    MetaData() = default;
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;
    // Frees the scratch buffers, the folder and second path buffers, the error text and the kept
    // control-file words.  It
    // closes nothing: CQuarnix::CloseDatabase does that first.
    ~MetaData();

    bool DatabaseOpen() const { return controlFile != INVALID_HANDLE_VALUE; }

    void FreeErrorText();
    // Replaces the error text by text (allocated with std::malloc, may be null).
    void SetErrorText(char16_t* text);

    // Scratch buffer n (1 to 8) and its capacity in bytes.
    uint8_t* Scratch(unsigned n) const { return scratch[n - 1]; }
    uint32_t ScratchCapacity(unsigned n) const { return scratchCapacity[n - 1]; }
    // Makes scratch buffer n hold at least need bytes, growing it to need rounded up to a
    // multiple of granularity (its contents are kept).  Returns the buffer, or null when the
    // memory cannot be had (the caller reports ERROR_NOT_ENOUGH_MEMORY (8)); the old buffer
    // then stays.
    uint8_t* GrowScratch(unsigned n, uint64_t need, uint32_t granularity = 1024);
    // Frees buffers 1 to 3 and 8 above 4096 bytes and 4 to 7 above 2048 bytes; with force, all.
    void TrimScratchBuffers(bool force);

    // The database folder (with its trailing separator) and the control file's base name.
    const char16_t* Folder() const { return folder; }
    // Formats a Windows error on the control file (named by its base name and ".qsc").
    uint64_t ControlFileError(DWORD code);

    // Member slots (core/memberslots.cpp).  Probes the member slots from
    // header->memberSlotOffset to the end of the control file.  Without claim: counts the live
    // members (a slot whose commit word another process has locked) and stops at the first
    // dead member (a nonzero owner word whose lock can be taken; its lock stays taken),
    // reporting its offset, owner and commit words.  With claim: the same, and a free slot (or
    // a new one at the end) is locked and reported in *slotOffset when no dead member is found.
    // liveCount may be null.
    uint64_t ScanMemberSlots(const ControlFileHeader* header, uint64_t* slotOffset, uint32_t* liveCount,
                             uint32_t* deadOwner, uint32_t* deadCommit, bool claim);
    // The slot of an owner word: 1 the exclusive range (32), 0 the first dead member's slot
    // (not one of deferredMembers), else the slot carrying the word (offset 0 when none).  With lock the slot's lock bytes
    // are taken (kept); MEMBER_LIVE when a live member holds them.
    uint64_t FindMemberSlot(uint32_t owner, uint64_t* slotOffset, uint32_t* ownerOut, bool lock);
    // Recovery marks (core/memberslots.cpp).  A live member holds its slot's lock, and so does
    // a process that recovers a dead member (the exclusive range for the exclusive member):
    // the lock alone does not tell a recovery under way from a live member.  So whoever takes a
    // dead member's lock for its recovery (a begin, a read, a commit) first takes the member's
    // mark, a lock of one byte at RECOVERY_MARKS + the slot offset (32 for the exclusive member)
    // of the control file, far past its end; readers that find a member's lock held look at
    // its mark and wait while it is held elsewhere, so that they never read the tables between
    // the dead member's partial apply and the end of its recovery.  Every look for a dead member
    // takes the mark before the member's lock (and lets it go when the lock is held: a live
    // member), so there is no moment at which a recoverer holds the lock without the mark.  The
    // marks a call took are let go when its recovery ends, and at the latest when the call
    // ends (DropRecoveryMarks, from the end of every frame).
    // Takes the mark of the slot: 0, or ERROR_LOCK_VIOLATION while another process holds it (it
    // recovers the member, or looks at it).  A mark this record holds already counts as taken.
    DWORD TakeRecoveryMark(uint64_t slot);
    // Lets one held mark go (none held: nothing).
    void DropRecoveryMark(uint64_t slot);
    void DropRecoveryMarks();
    // Whether another process holds the slot's mark (tried and let go again).
    bool RecoveryMarkedElsewhere(uint64_t slot);
    bool HoldsRecoveryMark(uint64_t slot) const {
        for (const uint64_t held : recoveryMarks)
            if (held == slot) return true;
        return false;
    }
    std::vector<uint64_t> recoveryMarks; // the slots whose marks this record holds
    // Where a deferred shared member's slot lies now (a table-list change carries it to the new
    // slot table): 1 when a slot of the current slot table carries its number (member->slot
    // set to it), 0 when none does (it was recovered), -1 when that cannot be told (the file
    // cannot be read, or a change of the table list is staged).  Not for the exclusive member,
    // which has no slot (table/logreplay.h: LocateWaitingMember).
    int LocateDeferredMember(DeferredMember* member);
    // Gives up a locked range: 32 clears the exclusive commit word and unlocks the exclusive
    // range; a slot is zeroed, unlocked and trailing free slots are cut off.
    uint64_t ReleaseMemberSlot(uint64_t range);

    // Table files (core/tablefile.cpp).
    // Reads a table file's 176-byte header into *header (tableName names the file in
    // messages), finishes or rolls back a pending update journal, and checks the object-ID
    // table against the issued IDs.  The caller holds the table's mutex.  On success bytes 80
    // to 175 of *header are zero.  55 for a wrong magic or a damaged header or journal, 22 for
    // another version (the file is not changed), 59 for an unknown journal entry; a failed
    // repair leaves the journal for the next reader.  With `sound` (the table whose tableFile is
    // `file`), the check of the header's areas against the file's size is skipped when the
    // header is byte for byte the one last found sound through that handle: a sound writer
    // cuts the file below a header's records only after writing a header that says so, so
    // the check then only misses damage done from outside since, until the header changes.
    uint64_t ReadTableFileHeader(const char16_t* tableName, HANDLE file, TableHeader_tag* header,
                                 Table* sound = nullptr);
    // Checks the caller's schema and completes its records, lays the table's object buffers
    // out, writes the new table file (header, schema block, 50 empty object-ID entries) at
    // offset 0 of table->tableFile and flushes it, and makes the block the table's live schema.
    // written (may be null) receives the header.  Nothing is written when the check fails.
    uint64_t WriteTableSchema(Table* table, CQuarnix::Schema* schema, TableHeader_tag* written);
};

// Whether the record's transaction fields (transactionNumber, memberSlotOffset,
// holdsDatabaseMutex) show one of the states listed at the top of this header (NO DATABASE and
// OPEN alike; the passage of a recovery through other values is not one of them).  For debug
// assertions at the transitions.
bool InListedTransactionState(const MetaData& record);
