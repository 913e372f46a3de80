// The lock table of a file, and switching off the lock check of a handle's transfers (Linux
// extensions of the Windows-API subset).
//
// UseFileLockTable: the handle keeps its byte-range locks in the file's shared lock table, a
// shared-memory segment named after the file's identity that every attached handle maps, so that the lock check of its
// transfers costs no system call and its locks cost none either.  Locks keep their meaning:
// another handle's transfers over a locked range fail with ERROR_LOCK_VIOLATION, conflicting
// locks fail, and a handle's locks vanish when it closes or its process dies.  Handles opened
// later on a file that has attached handles join the table by themselves.  The table is not
// used (FALSE, the handle keeps kernel locks, which stay correct) when the segment cannot be
// made, when it is not the file's owner's with the file's group and mode, when it is damaged,
// or when other handles of the file keep kernel locks.
//
// ReadFile and WriteFile refuse with ERROR_LOCK_VIOLATION a range that another handle has
// locked, and keep other handles from locking it while the bytes move; on a regular file that
// check costs system calls on every transfer.  A caller that knows that no other handle holds
// or can take a byte-range lock on the file while it transfers through this handle (a database
// held exclusively, whose protocol lets no other member lock its files meanwhile) may switch
// the check off for the handle, and must switch it on again before that stops being true.
// The handle's own locks, its share modes and every other handle are unaffected.  A new
// handle checks.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

// TRUE when the handle uses the table; FALSE with ERROR_NOT_SUPPORTED (not a regular file, a
// descriptor that cannot write, a file without a name), ERROR_ACCESS_DENIED (a segment of
// another owner, group or mode), ERROR_INVALID_DATA (a damaged segment), ERROR_SHARING_VIOLATION
// (other handles keep kernel locks), ERROR_INVALID_PARAMETER (the handle holds locks already)
// or the error that stopped the segment's making.
BOOL UseFileLockTable(HANDLE file);

// Writes through a mapping: a WriteFile of at most 64 KiB through the handle that lies wholly at
// or past `from` and inside the file's present extent is copied into a shared mapping of the file instead of
// going to the system as a write; other writes go as before, and every write is still counted
// and seen by the test hooks.  Reads and writes of every handle and process see the copied
// bytes at once, as they see a write's, and a flush makes them durable as it does a write's.
// What differs: the copy is not one step against the writer's death (a process killed inside
// it may leave any part of the bytes written), so a caller maps only the writes whose torn
// forms its recovery handles (journals, journaled images), placing the others below `from`.
// Two things hold all the same for a process killed while it writes through the handle: the
// writes land in the order made (every write that returned is whole, a later one not begun),
// and a write of 8 bytes at an offset that is a multiple of 8 is one store, whole or not made.
// The handle must be attached to its file's lock table (UseFileLockTable) for the copies to
// happen: the table coordinates them with every cut of the file (SetEndOfFile, truncating opens
// of the file's other handles), so a cut never leaves a mapping over a page the file lost.
// A cut of the file by its path, which nothing coordinates, takes pages from under the mapping:
// the write whose copy meets one fails with ERROR_FILE_INVALID (the part of it copied before
// may have reached the file) instead of a bus error; a cut inside the last page that a copy
// reaches is not seen (the copy lands past the end, where the system drops it).  A copy into a
// part of the file that has no blocks yet (a hole left by a write past the end or by an
// extension) needs the system to find blocks, and where it cannot (a full disk) the write fails
// with ERROR_DISK_FULL the same way: callers map the writes of files that they fill without
// holes.
// FALSE with ERROR_NOT_SUPPORTED for a handle that is not a writable regular file, or whose
// writes are appended or written through.
BOOL MapFileWrites(HANDLE file, uint64_t from);

// TRUE when other handles of the file keep its locks in its shared table and this handle could
// not join it (a damaged segment, one of another owner), or when the table's segment was cut
// under the handle: every checked transfer and lock through the handle fails with
// ERROR_LOCK_VIOLATION, whatever its range, so waiting for them is in vain.  FALSE otherwise
// (and for a handle that is not an open file).
BOOL FileLockTableRefused(HANDLE file);

// check TRUE: transfers through the handle check for foreign locks (the default); FALSE: they
// do not.  FALSE with ERROR_INVALID_HANDLE when the handle is not an open file.
BOOL SetFileLockCheck(HANDLE file, BOOL check);

// Unlocks the ranges [offsets[i], offsets[i] + length) of the handle, as count calls of
// UnlockFile would, at the cost of one: the handle is looked up once and the lock table's
// records go in batches under one hold of its mutex.  TRUE when every range was unlocked;
// otherwise FALSE with the error of the last range that was not (ERROR_NOT_LOCKED: the handle
// did not hold it), the others unlocked all the same.
BOOL UnlockFileRanges(HANDLE file, const uint64_t* offsets, size_t count, DWORD length);
