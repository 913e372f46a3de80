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
