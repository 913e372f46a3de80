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
//
// Loading an examined file: LoadLibraryFromFile maps the open file itself (through its
// descriptor, under a name no loaded library has), so that what the caller examined on that
// handle is what runs, whatever the path names meanwhile.  The library's own folder ($ORIGIN)
// is then its descriptor's, so its dependencies are found as loaded libraries or through the
// loader's other rules.  A library already loaded from the same file (device and inode) is
// that library, with one more reference.
//
// File identity (device and inode) answers "may this name reach that file" on the file, not on
// a spelling of its path: IsSameFileW follows links; IsFileReachableBeneathW is sound for names
// the caller cannot see: a file with a single name is reached from a folder when the folder
// (or another mount or spelling of it) is one of the folders above that name; a file with
// several names (hard links) may have the others anywhere on its file system, so it counts as
// reached from every folder on that file system.  A folder (which has one name) is reached from
// itself and the folders above it.
#pragma once

#include "platform/winapi.h"

typedef void* HMODULE;
typedef void (*FARPROC)();

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

HMODULE LoadLibraryW(LPCWSTR path);
// Loads the library from an open file handle (see above); null with ERROR_MOD_NOT_FOUND, or
// ERROR_INVALID_HANDLE for a handle that is no open file.
HMODULE LoadLibraryFromFile(HANDLE file);
// One more reference on a loaded library (FreeLibrary drops it), never a load: null with
// ERROR_MOD_NOT_FOUND when the module is not loaded.
HMODULE ReferenceLibrary(HMODULE module);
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
// Sets *same to whether the open file and the named path (links followed) are one file; a path
// that names nothing is another file.  FALSE with the last error set when the path or the file
// cannot be examined.
BOOL IsSameFileW(HANDLE file, LPCWSTR path, BOOL* same);
// Sets *reachable to whether a name beneath the folder (its subfolders, links not followed) may
// lead to the open file (see above); a folder that does not exist reaches nothing.  FALSE with
// the last error set when the file or the folder cannot be examined.
BOOL IsFileReachableBeneathW(HANDLE file, LPCWSTR folder, BOOL* reachable);
// Sets *writable to whether the calling process may write the open file.
BOOL IsHandleWritableByCaller(HANDLE file, BOOL* writable);
// Takes the group and world permissions off an open file, so that only its owner can use it.
BOOL RestrictToOwner(HANDLE file);
