// Shared libraries, the environment and the ownership of files (Linux extension of the
// Windows-API subset), for the COM layer's client side and its registry files.
//
// Libraries: HMODULE is the loader's handle; LoadLibraryW counts references as the loader
// does and FreeLibrary drops one; the library's code stays mapped until the last reference
// is gone.  The last error of a failed load is ERROR_MOD_NOT_FOUND (the loader's message is
// not kept), of a missing symbol ERROR_PROC_NOT_FOUND.
//
// Ownership: a file or folder "writable by others" is one that another user could change:
// owned by neither the current user nor the superuser, or carrying the group or world write
// permission.
#pragma once

#include "platform/winapi.h"

typedef void* HMODULE;
typedef void (*FARPROC)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

HMODULE LoadLibraryW(LPCWSTR path);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// The library that holds the given code or data address, without taking a reference (the
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | UNCHANGED_REFCOUNT form).  Null with the last
// error set when the address lies in no loaded library.
HMODULE GetModuleHandleFromAddress(const void* address);

// TRUE when the address lies in the library itself (its own code or data), not in a library it
// depends on or any other: dlsym on a handle also finds the symbols of the dependencies, while
// a module's exports are only its own.
BOOL ModuleContainsAddress(HMODULE module, const void* address);

// The full path of a loaded library (null: the program), as GetModuleFileNameW: the number of
// characters written without the terminator; when the buffer is too small the path is cut,
// terminated, and the result is size with ERROR_INSUFFICIENT_BUFFER; 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// The value of an environment variable, as GetEnvironmentVariableW: the characters written
// without the terminator, or the size needed (terminator included) when the buffer is too
// small or null; 0 with ERROR_ENVVAR_NOT_FOUND when it is not set.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// Sets *writable to whether the open file (a file or directory handle) or the named path
// (links followed) is writable by others.  FALSE with the last error set on failure.
BOOL IsHandleWritableByOthers(HANDLE file, BOOL* writable);
BOOL IsPathWritableByOthersW(LPCWSTR path, BOOL* writable);
// Sets *writable to whether another user could change the folder (links resolved) or put
// another in its place through a folder above it: the folder itself as IsPathWritableByOthersW,
// and each folder above it up to the root when it belongs to another user (root aside) or is
// writable by others without the sticky bit (with it, as /tmp, others cannot rename or remove
// what is not theirs).  FALSE with the last error set on failure.
BOOL IsFolderChainWritableByOthersW(LPCWSTR folder, BOOL* writable);
// Takes the group and world permissions off an open file, so that only its owner can use it.
BOOL RestrictToOwner(HANDLE file);
