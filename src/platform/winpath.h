// Full path names (Linux extension of the Windows-API subset's path services).
#pragma once

#include "platform/winapi.h"

// Writes the absolute, canonical form of path into buffer (bufferLength characters, the
// terminating 0 included) and returns its length without the terminator.  When the buffer is
// too small (or null) nothing is written and the result is the size needed, terminator
// included.  0 on failure, with the last error set (ERROR_PATH_NOT_FOUND for an empty path or
// a component that is not a folder, ERROR_INVALID_NAME for an unpaired surrogate,
// ERROR_NO_UNICODE_TRANSLATION when the resolved path is not valid UTF-8).
//
// A relative path is taken from the current folder.  Unlike Windows, the canonical form is
// the file system's: symbolic links and "." and ".." are resolved for the part of the path
// that exists, so every spelling of one existing file gives one name.  The part that does not
// exist (yet) is appended with "." and ".." folded lexically.  A trailing '/' is kept.
//
// filePart (may be null) receives the address of the final component in buffer, or null
// when the result ends in '/'.
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);

// Kernel file systems: proc (every process's memory, environment, descriptors and folders),
// sysfs and the file systems mounted beneath /sys (cgroup, debugfs, tracefs, securityfs, bpf,
// pstore, efivarfs, configfs) expose the running processes and the kernel as files.
//
// PathLeadsIntoKernelFileSystemW walks the path (a relative one from the current folder) one
// component at a time as the kernel looks it up: symbolic links are followed (at most 40, as
// the kernel does), and the folder searched at each step, and the file reached at the end, are
// examined.  TRUE when any of them lies on a kernel file system, so that a link, /dev/fd,
// /dev/stdin or a folder beneath /proc never hides where the path leads.  A walk that stops
// (a missing part, too many links) answers for what it reached.
BOOL PathLeadsIntoKernelFileSystemW(LPCWSTR path);
// TRUE when the open file handle's file lies on a kernel file system.
BOOL IsKernelFileSystemFile(HANDLE file);
