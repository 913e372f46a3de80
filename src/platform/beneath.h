// Opening files and creating folders confined to a directory (Linux extension of the
// Windows-API subset), for extracting archives safely.
//
// A relative path ('/' separated) is resolved one component at a time beneath the directory
// handle, never following a symbolic link: a link anywhere on the path, an absolute path or a
// ".." component is refused with ERROR_ACCESS_DENIED; an empty path (or one of only "/" and
// "." components) gives ERROR_INVALID_NAME.  A missing intermediate folder gives
// ERROR_PATH_NOT_FOUND.
#pragma once

#include "platform/winapi.h"

// Opens a directory; the handle serves only as the base of the calls below and is closed with
// CloseHandle.  INVALID_HANDLE_VALUE and the last error on failure.
HANDLE OpenDirectoryW(LPCWSTR path);

// Opens a directory beneath `directory` (a link on the way or at the end gives
// ERROR_ACCESS_DENIED, a missing one ERROR_PATH_NOT_FOUND), to serve as the base of further
// calls: a deep tree is walked one level at a time this way.
HANDLE OpenDirectoryBeneathW(HANDLE directory, LPCWSTR relativePath);

// CreateFileW beneath `directory`: the same dispositions, access rights, share modes, locks
// and last-error results, for regular files only (anything else gives ERROR_ACCESS_DENIED).
HANDLE CreateFileBeneathW(HANDLE directory, LPCWSTR relativePath, DWORD access, DWORD shareMode,
                          DWORD disposition, DWORD flagsAndAttributes);

// CreateDirectoryW beneath `directory`: ERROR_ALREADY_EXISTS when the folder (or anything else
// of that name) exists, ERROR_PATH_NOT_FOUND when an intermediate folder is missing.
BOOL CreateDirectoryBeneathW(HANDLE directory, LPCWSTR relativePath);

// MoveFileExW flag: an existing file of the new name is replaced.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// MoveFileExW beneath `directory` for files and links (a folder on either side gives
// ERROR_ACCESS_DENIED).  The name is what is moved and replaced, never the file behind it: a
// final link is renamed or replaced itself, and a replaced name that was a hard link leaves
// the file's other names untouched.  Without MOVEFILE_REPLACE_EXISTING an existing new name
// gives ERROR_ALREADY_EXISTS; a file held open without FILE_SHARE_DELETE, on either side,
// gives ERROR_SHARING_VIOLATION; another file system gives ERROR_NOT_SAME_DEVICE.
BOOL MoveFileExBeneathW(HANDLE directory, LPCWSTR existingPath, LPCWSTR newPath, DWORD flags);

// DeleteFileW beneath `directory`: removes the name of a file or link (a final link is removed
// itself), ERROR_ACCESS_DENIED for a folder, ERROR_SHARING_VIOLATION for a file held open
// without FILE_SHARE_DELETE.
BOOL DeleteFileBeneathW(HANDLE directory, LPCWSTR relativePath);
