// The three wrappers through which the engine reads and writes its files at the current file
// position.  They return a Windows error code, 0 for success, and 38 (ERROR_HANDLE_EOF) for
// every short transfer; they format no message and never seek, but first move the file
// position to the one that a read given from kept bytes owes (core/keptreads.h).
//
// Unflushed writes: every write (and every change of a file's end, core/dbfiles.h) through a
// handle is counted for that handle until a flush of the handle covers it, so that a flush of a
// handle that wrote nothing since its last flush can be skipped (FlushFile, core/dbfiles.h).
// A write is counted after it returns, and a flush forgets only the writes counted before it
// began, so writes of another thread racing a flush are flushed by the next one.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

// One ReadFile of count bytes.  A failed read gives the thread's last error (0 and 87 as 38);
// a read over a range that another process has locked gives 33.
DWORD ReadFileBlock(HANDLE file, void* buffer, uint32_t count, DWORD* bytesRead = nullptr);

// A read of any size in pieces of at most 1 GiB; a count of 0 or less reads nothing.
DWORD ReadFileFully(HANDLE file, void* buffer, int64_t count, uint64_t* bytesRead = nullptr);

// A write of any size in pieces of at most 1 GiB; a count of 0 or less writes nothing.
// position: the file position when the caller knows it (the write does not ask for it).
DWORD WriteFileFully(HANDLE file, const void* buffer, int64_t count, int64_t position = -1);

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
