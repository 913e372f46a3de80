// The files and named mutexes of a database.
//
// Every database file is opened for reading and writing and shared for reading and writing
// with every process on the machine; processes meet on global named mutexes whose names are
// derived from file paths: "Global\" followed by the full path as it is (so that distinct paths
// never share a name; "/d/a_b.qsc" and "/d/a/b.qsc" are two databases).  The database mutex and the second (first-opener) mutex are named from the control
// file's path, the second with its last character replaced by '2'; the log mutex is named from
// the control file's path with its last character replaced by 'l' (".qsc" becomes ".qsl").
//
// All routines return a Windows error code, 0 for success, and format no message.
#pragma once

#include "core/fileio.h"
#include "platform/winapi.h"

#include <cstdint>
#include <string>

// Opens or creates a database file (CREATE_NEW, OPEN_EXISTING or OPEN_ALWAYS) for reading and
// writing, shared for reading and writing, for random access; a sharing violation is retried
// (10 attempts in all, yielding between them).  *handle is INVALID_HANDLE_VALUE on failure.
DWORD OpenDataFile(const char16_t* path, DWORD disposition, HANDLE* handle);

// The database mutex and the second mutex of a control file's path.  When the second cannot be
// created the first stays in *databaseMutex for the caller to close.
DWORD CreateGlobalMutexPair(const char16_t* path, HANDLE* databaseMutex, HANDLE* secondMutex);

// The named mutex of one file path (the log mutex, a table mutex).
DWORD CreateGlobalMutex(const char16_t* path, HANDLE* mutex);

// The logical name of a path's mutex: "Global\" + the path.
std::u16string GlobalMutexName(const char16_t* path);

// Sets the end of the file at size; retried while a mapped section prevents it (11 attempts).
DWORD TruncateFile(HANDLE file, uint64_t size);

// Positioned transfers and byte-range locks of the engine's files.  The transfers move exactly
// count bytes or fail (38 for a short transfer, 33 over a range another handle has locked).
DWORD SeekFile(HANDLE file, uint64_t offset);
DWORD ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count);
DWORD WriteFileAt(HANDLE file, uint64_t offset, const void* buffer, uint32_t count);
DWORD FileSize(HANDLE file, uint64_t* size);
DWORD FlushFile(HANDLE file);
DWORD LockRange(HANDLE file, uint64_t offset, uint32_t length);
DWORD UnlockRange(HANDLE file, uint64_t offset, uint32_t length);
