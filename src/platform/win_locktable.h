// The shared lock table of a file: byte-range locks kept in a mapped segment, so that the lock
// check of a transfer costs no system call.  Internal to the platform layer (win_file.cpp
// describes where it is used).
//
// Segment: "/dev/shm/quarn-locks-<device>-<inode>" (hexadecimal), named after the data file's
// identity so that every name, link or rename of the file meets the same table, with the
// owner, group and mode of the data file (checked at every attach; any difference and the
// segment is not used, a name taken by someone else only costs the speed).  Its blocks are
// allocated when it is made or grown, so a full /dev/shm is an error and never a fault on
// touching it.  Attached handles hold a shared kernel lock on its first byte; the last handle
// to detach removes its name (its process may keep the file, still marked and mapped, as a
// spare for the next segment it makes: win_locktable.cpp), and each process's first attach
// removes the segments (and spares) of its user that
// nobody holds (left by processes that ended without closing their handles); a handle that
// attaches first to its file makes anew a segment of its name that nobody holds (left for the
// file by a killed process, or for an earlier file with its inode number).  It holds a
// header (magic, sizes, the data file's identity, a robust process-shared mutex, the change
// counter and the state counter, a ring of the last changes, the announced writes, each slot's
// writes under way in the counter) and an array of lock records
// {offset, end, owner, flags}, ordered by offset with holes among them (one bisection finds any
// offset): a lock past every record is appended, one elsewhere takes a hole near its place, and
// when there is none a window of the array around it is spread with holes between its records
// (a packed array with gaps, win_locktable.cpp), so that a lock in any order costs O(log N) plus
// a few moved records (O(log^2 N) amortised in the worst order) instead of moving a large part
// of the array; unlocks leave holes, squeezed out when they outnumber the live records three to
// one.  Each handle keeps in its own memory a guide to the array (the offset of every 16th slot
// as it last saw it), so that its lock's search reads one stride of the array, bounded by the
// two records around it, instead of bisecting the whole array; a guide that other handles'
// changes made stale fails that bound and the whole array is bisected.
//
// Owners: every attached handle claims a slot number by taking an exclusive kernel lock on the
// reserved byte slotBase + slot of the data file, held while the handle lives; the kernel drops
// it when the handle closes or its process dies.  A record whose owner's slot byte is free
// belongs to a dead handle and is reaped by whoever meets it (and by the next claimer of the
// slot).  So a dead process's locks vanish as its kernel locks do, with one kernel lock per
// handle instead of one per range.
//
// Protocol (all changes under the mutex):
//   - lock / unlock: the change counter goes odd, the record array changes, the ring notes the
//     range, the counter goes even (a seqlock);
//   - read: counter s1 (even), search for a foreign exclusive record over the range, transfer,
//     counter s2; s2 == s1, or every change between them (from the ring) lies off the range:
//     done; else again; after a few rounds the read runs under the mutex;
//   - write: under the mutex, search, then announce the range in a free announcement entry and
//     set its bit in the header's mask of taken entries; transfer; clear the entry, then its bit
//     (two atomic stores).  A lock looks only at the entries whose bit is set (none in the common
//     case); one over an announced range of another owner waits for the entry to clear (a
//     bounded wait, then a conflict).
//   - the per-file change counter of platform/commitcounter.h lives in the header, with each
//     slot's writes under way in it (raised after its addition, lowered before its subtraction);
//     a dead slot's are subtracted when it is reaped: at a claim of its slot, when its records
//     are met, or when a reader of the counter finds writes under way at its 1st, 2nd, 4th...
//     read of one value and looks at the slots that noted some;
//   - the state counter of platform/commitcounter.h beside it moves only by its additions.
// Every value read from the segment is checked before it is used as an index or a size; a
// segment found broken under the mutex is repaired from what is left (records sorted, checked
// and counted again).  No wait on the segment is unbounded.
//
// Regimes of a data file (kernel marks on reserved bytes, see win_file.cpp): handles attached to
// the segment hold a shared lock on tableMark, handles using kernel locks hold one on
// kernelMark.  An attach waits a moment for foreign kernel marks to go and gives up otherwise;
// a handle that settles its regime (at its first lock or checked transfer) and finds foreign
// table marks attaches, and while it cannot, refuses its transfers and locks
// (ERROR_LOCK_VIOLATION), so the two regimes never serve one file at the same time.  Attaches
// and the removal of the segment take turns on attachMark.
//
// Forks: a child closes its copies of the parent's descriptors (win_handle.cpp), so no mark,
// slot or segment lock of the parent outlives it in a child.
#pragma once

#include "platform/win_internal.h"

#include <cstdint>
#include <fcntl.h>
#include <limits>

namespace winimpl {

// Reserved bytes of every regular file: user lock ranges end before reservedBase.
constexpr int64_t reservedBase = std::numeric_limits<int64_t>::max() - 65535;
constexpr int64_t slotBase = reservedBase;              // one byte per attached handle
constexpr uint32_t maxSlots = 4096;
constexpr int64_t shareBase = std::numeric_limits<int64_t>::max() - 255; // share-mode marks
constexpr int64_t tableMark = shareBase + 6;                             // attached handles
constexpr int64_t kernelMark = shareBase + 7;                            // kernel-lock handles
constexpr int64_t attachMark = shareBase + 8;                            // attach and removal

int OfdLock(int fd, short type, int64_t start, int64_t length);
// The type of a lock of another open file description that overlaps the range and conflicts
// with a lock of type `probe` (F_WRLCK: any lock; F_RDLCK: exclusive locks only), or F_UNLCK.
short ForeignLockType(int fd, short probe, int64_t start, int64_t length);
// Whether another open file description holds a lock over the range that conflicts with one
// of type probe (F_WRLCK: any lock; F_RDLCK: exclusive ones).
bool ForeignLockPresent(int fd, int64_t start, int64_t length, short probe = F_WRLCK);

// Settles how a handle keeps its locks before its first lock or checked transfer, and lets a
// refused one try again (guard held): kernel locks, marked, unless the file's other handles
// keep theirs in its lock table, which the handle then joins.  False while it is refused.
bool Admitted(FileObject& file);

// Attaches the handle to its file's lock table (guard held, no locks held by the handle).
// ERROR_SUCCESS, or the reason it is not used.
DWORD AttachLockTable(FileObject& file);
// Detaches (the handle closes): its records go, and the last attached handle removes the
// segment.  Does nothing to the segment in a process other than the one that attached.
void DetachLockTable(FileObject& file);

// Transfers of an attached handle (guard held), with the semantics of TransferAt.
bool TableTransfer(FileObject& file, char* buffer, DWORD count, int64_t offset, int64_t start, int64_t length,
                   bool isRead, DWORD* done, const GatherSource* gather = nullptr);
// Whether the table shows an exclusive lock of another handle (live or not) over [start,
// start + length) that a read of an attached handle would meet, read without the mutex (no
// system call); true also when a consistent look did not succeed in a few rounds.
bool TableForeignLockSeen(FileObject& file, int64_t start, int64_t length);
// Lock and unlock of [start, start + length) by an attached handle (guard held).  A lock over a
// record of the handle's own is refused like one over another handle's (ERROR_LOCK_VIOLATION),
// so the table alone can keep the handle's ranges (win_file.cpp); the caller checks the ranges
// it keeps itself.  ERROR_SUCCESS or the Windows error.  An unlock of a range of which the
// handle holds no record changes nothing and, when missing is given, counts it there.
DWORD TableLock(FileObject& file, int64_t start, int64_t length);
DWORD TableUnlock(FileObject& file, int64_t start, int64_t length, size_t* missing = nullptr);
// TableUnlock of [starts[i], starts[i] + length) for i < count, under one hold of the mutex;
// *missing (when given) receives how many of them the handle held no record of.
DWORD TableUnlockMany(FileObject& file, const int64_t* starts, size_t count, int64_t length,
                      size_t* missing = nullptr);

// Test hook: the records that this process's changes of lock tables moved since it started:
// each record written to a slot of the array other than the one it held, and every slot of a
// window that an insert spread.
uint64_t TableRecordsMoved();
// Test hook: the records of lock tables that this process's locks read in their search for
// their place.
uint64_t TableRecordsSearched();

// Whether the handle's segment was found cut under its mapping (no system call asks): its locks
// and checked transfers fail with ERROR_LOCK_VIOLATION from then on.
bool TableFoundCut(FileObject& file);

// The per-file shared counters (attached handles only): the value after the addition, or false
// when the segment was found cut under the mapping (the value would be the zeros' that replaced
// it; no system call asks).
bool TableCounterAdd(FileObject& file, uint64_t delta, uint64_t* value);
bool TableStateCounterAdd(FileObject& file, uint64_t delta, uint64_t* value);
// The handle's segment while it keeps its locks there, with the records it knows then (guard
// held); no segment outside the Table regime.  A handle in the Table regime keeps the same
// segment until it is closed, and the records it knows only grow.
struct SegmentSight {
    LockSegment* segment = nullptr;
    uint32_t known = 0;
};
SegmentSight TableSegmentOf(FileObject& file);
// TableCounterAdd through the sight of a live handle's segment without the handle's guard (one
// atomic addition to the shared counter; the handle's note of its writes under way moves by
// atomic steps of its own; the look for a cut touches the last byte known at the sight).  A
// read (delta 0) that shows writes under way is not answered here (NEEDS_GUARD, nothing done):
// it looks at the writers under the guard (TableCounterAdd).  value may be null for an addition.
enum class UnguardedCount : uint8_t { DONE, CUT, NEEDS_GUARD };
UnguardedCount SegmentCounterAdd(const SegmentSight& sight, uint64_t delta, uint64_t* value);

// Writes through a shared mapping of the file (FileObject::mapWrites; attached handles, guard
// held).  The file's size only falls through ShrinkFile, which every shrink of a file with
// attached handles takes: it makes the segment's shrink sequence odd, waits until no handle's
// copying flag is set (a dead handle's is cleared), cuts the file and makes the sequence even
// again, so a copy into a mapping never meets a page that the cut took away (no SIGBUS) and
// never lands past the end (where the system would drop it).
//
// WriteThroughMap copies a write of at most 64 KiB (a larger one costs its system call little)
// that lies at or past mapFrom and inside the extent known under
// the current shrink sequence into the mapping and answers true; otherwise false (the write
// goes by pwrite) with *shrinks the even sequence under which the extent was known (odd when
// none), which NoteWriteExtent then takes with the end the pwrite reached, so that the next
// writes there are copied.  The system keeps the mapping coherent with every descriptor's reads
// and writes, and a flush of the file (fdatasync) makes its bytes durable with the rest.
// The mapping is guarded (win_mapguard.h): a copy that meets a page the file lost without the
// protocol (cut by its path) or that the system could not give blocks (a full disk) answers
// true with *error ERROR_FILE_INVALID or ERROR_DISK_FULL instead of a SIGBUS: the write failed
// (a part of it may have reached the file), the mapping is let go and the extent learnt again.
// *error is ERROR_SUCCESS otherwise.  No system call asks: the flag is read after the copy.
bool WriteThroughMap(FileObject& file, const char* buffer, const GatherSource* gather, DWORD count, int64_t offset,
                     uint64_t* shrinks, DWORD* error);
void NoteWriteExtent(FileObject& file, uint64_t end, uint64_t shrinks);
// Sets the file's end at size (guard held), through the protocol above for an attached handle;
// ERROR_USER_MAPPED_FILE when another handle's copy did not end within a second.
DWORD ShrinkFile(FileObject& file, int64_t size);
// Unmaps the handle's mapping.
void ReleaseMapping(FileObject& file);

// Moves count bytes at offset with no lock check (guard held); a write with a gather source
// takes its bytes from the segments (pwritev, as few calls as the system allows).
bool RawTransfer(FileObject& file, char* buffer, DWORD count, int64_t offset, bool isRead, DWORD* done,
                 const GatherSource* gather = nullptr);

} // namespace winimpl
