// File and named-mutex helpers shared by every deliverable: one error contract (a Windows
// error code, 0 for success; 38 for a short transfer), transfers in 1 GiB pieces, bounded
// retries where another process can hold a file for a moment, and one naming rule for the
// global named mutexes of a shared file.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

DWORD HandleClose(HANDLE handle);
// flags bit 0: open for writing too; bit 1: world access (new files get 0666 minus the umask).
DWORD FileOpen(const char16_t* path, DWORD disposition, DWORD flags, HANDLE* handle);
DWORD FileRead(HANDLE handle, void* buffer, DWORD count, DWORD* countRead);
// A transfer that succeeded but moved fewer bytes than asked gives 38 (never a stale last
// error).  FileReadLarge with a total and a negative count reads nothing and gives 87.
DWORD FileReadLarge(HANDLE handle, void* buffer, int64_t count, uint64_t* totalRead);
DWORD FileWrite(HANDLE handle, const void* buffer, int64_t count);
DWORD FileSeek(HANDLE handle, int64_t distance, DWORD moveMethod, uint64_t* newPosition);
DWORD FileGetSize(HANDLE handle, uint64_t* size);
// Retries while a mapped section blocks the new end (6 attempts, 2 ms apart); on Linux a
// mapped file can always be truncated, so the retry never happens there.
DWORD FileSetEnd(HANDLE handle);
DWORD FileTruncate(HANDLE handle, uint64_t size);
DWORD FileFlush(HANDLE handle);
DWORD FileLock(HANDLE handle, uint64_t offset, uint64_t length);
DWORD FileUnlock(HANDLE handle, uint64_t offset, uint64_t length);
DWORD FileCopy(const char16_t* existing, const char16_t* newPath, DWORD flags);
DWORD FileMove(const char16_t* existing, const char16_t* newPath);
DWORD FileDelete(const char16_t* path);
DWORD FileGetAttributes(const char16_t* path);
// Mutex names are "Global\" + name with every backslash and slash replaced by '_';
// MutexCreatePair appends "1" and "2".  A null name gives 87.
DWORD MutexCreate(const char16_t* name, HANDLE* handle);
DWORD MutexCreatePair(const char16_t* name, HANDLE* handle1, HANDLE* handle2);
DWORD MutexRelease(HANDLE handle);
DWORD HandleWait(HANDLE handle, DWORD milliseconds);

namespace fileutil_test {
// Size of one transfer piece (1 GiB); tests lower it so that they need no 1 GiB buffers.
void SetPieceSize(uint64_t bytes);
} // namespace fileutil_test
