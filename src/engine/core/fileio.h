// The three wrappers through which the engine reads and writes its files at the current file
// position.  They return a Windows error code, 0 for success, and 38 (ERROR_HANDLE_EOF) for
// every short transfer; they never seek and format no message.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

// One ReadFile of count bytes.  A failed read gives the thread's last error (0 and 87 as 38);
// a read over a range that another process has locked gives 33.
DWORD ReadFileBlock(HANDLE file, void* buffer, uint32_t count, DWORD* bytesRead = nullptr);

// A read of any size in pieces of at most 1 GiB; a count of 0 or less reads nothing.
DWORD ReadFileFully(HANDLE file, void* buffer, int64_t count, uint64_t* bytesRead = nullptr);

// A write of any size in pieces of at most 1 GiB; a count of 0 or less writes nothing.
DWORD WriteFileFully(HANDLE file, const void* buffer, int64_t count);

namespace engine_test {
// The piece size of ReadFileFully and WriteFileFully (1 GiB); tests lower it so that they need
// no 1 GiB buffers.  0 restores the default.
void SetFilePieceSize(uint64_t bytes);
} // namespace engine_test
