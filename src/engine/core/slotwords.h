// The words of the control file that a look for a dead member reads before every read of an
// object call (table/objects.h, ProbeDeadMember), kept between calls.
//
// What is read: the slot table's offset (bytes 16..19), the exclusive commit mark (bytes
// 36..39), the start of a staged table-list change (bytes 48..51) and the owner word of each
// whole member slot from a given offset to the end of the file.  None of these bytes is ever
// locked (a live member locks its slot's bytes 4..7, the exclusive transaction bytes 32..35), so
// a read of them fails only as the file fails.
//
// Kept: every handle of the control file counts its writes and changes of its end in the
// file's change counter (CountWritesOf, core/keptreads.h; the database's open marks the handle,
// its close forgets it), whatever process and transaction writes.  A snapshot is kept when the
// counter, read before the reads and after them, stood still at a value with no write under
// way: while the counter still shows that value, no write has begun since, and the kept words
// are the bytes a fresh read gives.  Any other value (a write since or under way, a writer that
// died inside its write and whose writes the platform has not taken back yet) reads afresh.  A
// handle without a counter (its file keeps its locks in the kernel) keeps nothing and reads at
// every call, as do all handles while engine_test::SetKeptReadsEnabled(false) holds.
//
// States of a record's snapshot: none (nothing read yet, or forgotten), read (the last fresh
// read, given to the call that made it only), kept (valid for the counter value it holds).
// ForgetMemberSlotWords drops it: before the control file is closed, so that a handle value used
// again for another file never meets it.
//
// One record is used by one thread at a time (its transaction's), and so is its snapshot.
#pragma once

#include <cstdint>

struct MetaData;

struct MemberSlotWords {
    uint32_t slotTable = 0;     // bytes 16..19
    uint32_t exclusiveMark = 0; // bytes 36..39
    uint32_t staged = 0;        // bytes 48..51
    uint64_t from = 0;          // the offset of the first slot below
    const uint32_t* owners = nullptr; // owner word of each whole slot from `from`, valid until
    uint32_t count = 0;               // the record's next look or ForgetMemberSlotWords
};

// Fills *words for the slots from `from` (0: from the slot table the header gives).  False when
// a read failed (nothing is given then).
bool ReadMemberSlotWords(MetaData* md, uint64_t from, MemberSlotWords* words);
// Drops the record's snapshot and what it holds.
void ForgetMemberSlotWords(MetaData* md);
