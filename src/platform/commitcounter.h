// A per-file counter shared by every process that has the file open (Linux extension of the
// Windows-API subset).
//
// The engine keeps state read from a file between calls and must know whether any process has
// changed the file since. Every process that changes the file adds to its counter (odd while
// it changes, even when done); a reader that finds the counter where it left it may reuse what
// it read. The counter lives in the shared lock segment of the file; a file without one (the
// segment could not be made or is not ours) has no counter, and the calls fail: the caller
// then keeps nothing between calls.
//
// What it reuses must also fail where a read would: a read over a range that another handle
// has locked fails with ERROR_LOCK_VIOLATION.  FileRangeMayBeLocked answers from the same
// segment, without a system call, whether such a lock may stand over the bytes.
//
// Writes under way: an addition of about n * FILE_COUNTER_WRITE through a handle notes n writes
// of that handle under way, and a subtraction of as many takes them back (the low bits of such
// an addition still move the counter).  The writes a handle leaves noted when its process dies
// (or it is closed) go from the counter when another handle of the file reads the counter showing
// writes under way (at its 1st, 2nd, 4th... read of the same value) or claims the dead handle's
// place, so that a writer killed inside its write does not leave the file showing a write under
// way for good.
//
// A caller that asks about one handle again and again opens a view of it once: the view
// remembers the file the handle named and asks it directly while no handle of the process was
// closed since, and looks the handle up again otherwise, so that it always answers as the calls
// on the handle would, keeps nothing open and needs no look-up in the steady state.  Once the
// handle keeps its locks in the file's shared segment, the view's reads of and additions to the
// change counter are one atomic step there, without the handle's guard (a read that shows
// writes under way still looks at the writers under it).  A view is used by one thread at a
// time, and its handle is not closed while one of its calls runs.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

constexpr uint64_t FILE_COUNTER_WRITE = uint64_t{1} << 40;

// Reads the file's counter into *value. FALSE (ERROR_NOT_SUPPORTED) when the file has no
// shared counter, ERROR_INVALID_HANDLE when the handle is not an open file.
BOOL GetFileChangeCounter(HANDLE file, uint64_t* value);
// Adds delta to the file's counter and stores the new value in *value (may be null).
BOOL AddFileChangeCounter(HANDLE file, uint64_t delta, uint64_t* value);
// A second counter of the file, in the same segment and with the same availability, that no
// write moves: only its own additions do.  Its users keep state of their own between calls
// that the file's contents decide, and move it when that state may have changed (the engine: a
// table's deleted-ID list and its pending records).
BOOL GetFileStateCounter(HANDLE file, uint64_t* value);
BOOL AddFileStateCounter(HANDLE file, uint64_t delta, uint64_t* value);
// TRUE when a read of count bytes at offset through the handle may meet another handle's lock
// (a record of one over some of the bytes, or a table that cannot tell: the handle does not
// keep its locks in the segment, or the table kept changing while it was looked at); FALSE
// when the table shows none, or the handle's transfers check no locks.
BOOL FileRangeMayBeLocked(HANDLE file, uint64_t offset, uint64_t count);

// A handle's file remembered for the questions above.
struct FileChangeView;
// A view of a handle (null, with the last error, without memory); one that names no open file
// answers as the calls on it do.
FileChangeView* OpenFileChangeView(HANDLE file);
// Ends the view (null: nothing).
void CloseFileChangeView(FileChangeView* view);
// GetFileChangeCounter and FileRangeMayBeLocked of the view's handle, with the same answers.
BOOL GetViewChangeCounter(FileChangeView* view, uint64_t* value);
// AddFileChangeCounter of the view's handle, with the same answers.
BOOL AddViewChangeCounter(FileChangeView* view, uint64_t delta, uint64_t* value);
BOOL ViewRangeMayBeLocked(FileChangeView* view, uint64_t offset, uint64_t count);
// Both looks of a read answered from kept bytes, under one hold of the handle: first
// ViewRangeMayBeLocked's answer into *mayBeLocked, then GetViewChangeCounter's, returned (the
// value in *value).
BOOL ViewLockAndCounter(FileChangeView* view, uint64_t offset, uint64_t count, BOOL* mayBeLocked, uint64_t* value);
