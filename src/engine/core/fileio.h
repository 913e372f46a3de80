// The three wrappers through which the engine reads and writes its files at the current file
// position.  They return a Windows error code, 0 for success, and ERROR_HANDLE_EOF (38) for
// every short transfer; they format no message and never seek, but first move the file
// position to the one that a read given from kept bytes owes (core/keptreads.h).
//
// Unflushed writes: every write (and every change of a file's end, core/dbfiles.h) through a
// handle is counted for that handle until a flush of the handle covers it, so that a flush of a
// handle that wrote nothing since its last flush can be skipped (FlushFile, core/dbfiles.h).
// A write is counted after it returns, and a flush forgets only the writes counted before it
// began, so writes of another thread racing a flush are flushed by the next one.
#pragma once

#include "platform/overlapped.h"
#include "platform/winapi.h"

#include <cstdint>

// One ReadFile of count bytes.  A failed read gives the thread's last error (0 and
// ERROR_INVALID_PARAMETER (87) as ERROR_HANDLE_EOF (38)); a read over a range that another
// process has locked gives ERROR_LOCK_VIOLATION (33).
DWORD ReadFileBlock(HANDLE file, void* buffer, uint32_t count, DWORD* bytesRead = nullptr);

// A read of any size in pieces of at most 1 GiB; a count of 0 or less reads nothing.
DWORD ReadFileFully(HANDLE file, void* buffer, int64_t count, uint64_t* bytesRead = nullptr);

// A write of any size in pieces of at most 1 GiB; a count of 0 or less writes nothing.
// position: the file position when the caller knows it (the write does not ask for it).
DWORD WriteFileFully(HANDLE file, const void* buffer, int64_t count, int64_t position = -1);
// The bytes of count segments one after another, as WriteFileFully of their joined bytes would
// write them, in one gathered write (WriteFileGathered) while they fit one piece, else segment by
// segment.
DWORD WriteFileGatherFully(HANDLE file, const FILE_WRITE_SEGMENT* segments, uint32_t count, int64_t position = -1);

// The same transfers at a given offset: one positioned ReadFile or WriteFile per piece
// (platform/overlapped.h) instead of a seek and a transfer at the file position, which they
// leave where the seek and the transfer would leave it.  A position that a read given from kept
// bytes owed is forgotten, as a seek forgets it.  An offset past 2^63 - 1 is refused as such a
// seek is (ERROR_NEGATIVE_SEEK), and a transfer of 0 bytes only moves the file position.
DWORD ReadFileBlockAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* bytesRead = nullptr);
DWORD ReadFileFullyAt(HANDLE file, uint64_t offset, void* buffer, int64_t count);
DWORD WriteFileFullyAt(HANDLE file, uint64_t offset, const void* buffer, int64_t count);

// Positioned writes of many pieces through one handle, each as WriteFileGatherAt of its segments
// at its offset would make it (core/dbfiles.h), in order, stopping at the first that fails (its
// error): in one call of the platform (WriteFilePieces, platform/overlapped.h) and one look at
// the reads kept of the file, which follow every write made.  Pieces of more than one transfer
// piece (1 GiB) or at an offset past 2^63 - 1 make every piece go alone.  A piece of no bytes
// only moves the file position.
DWORD WriteFilePiecesAt(HANDLE file, const FILE_WRITE_PIECE* pieces, uint32_t count);

// Writes of one handle by one thread that belong together (the steps of one table-file update)
// count as one write for the handle's change counter (core/keptreads.h): the counter shows a
// write under way from the first write of the group to the end of the group and moves once for
// all of them.  Every write is still counted as not yet flushed when it is made, so that a flush
// of the handle's own writes inside the group (FlushOwnWrites) flushes it.  Other processes see
// no more and no less than with counted single writes: while any of the group's writes may be
// under way their kept reads of the file are not used, and afterwards the counter has moved.
// A read of the handle inside the group finds a write under way, so it keeps nothing of what it
// kept: a group holds writes only (and cuts of the file's end, TruncateFile, which are steps of
// it; what the handle keeps follows them as it follows the writes).  Writes of other handles,
// and of other threads, are counted one by one as always.  Groups do not nest: an inner group
// of the same thread is a no-op.
class WriteGroup {
public:
    explicit WriteGroup(HANDLE file);
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

private:
    bool owner_ = false;
};
// The counted write of a change through the handle other than a write (a cut of its end): a
// step of the thread's open group of the handle, which counts it with its writes (nothing to
// end), else its own; EndCountedWrite ends it.
struct CountedWrite; // core/keptreads.h
CountedWrite BeginGroupedWrite(HANDLE file);

// Counts a write (or a change of the end) through the handle as not yet flushed.
void NoteUnflushedWrite(HANDLE file);
// The number of writes counted for the handle since its last flush; 0 = nothing to flush.
uint64_t UnflushedWrites(HANDLE file);
// Forgets the writes counted up to `seen` (what UnflushedWrites gave before the flush began).
void NoteFlushed(HANDLE file, uint64_t seen);

namespace engine_test {
// The piece size of ReadFileFully and WriteFileFully (1 GiB); tests lower it so that they need
// no 1 GiB buffers.  0 restores the default.
void SetFilePieceSize(uint64_t bytes);
} // namespace engine_test
