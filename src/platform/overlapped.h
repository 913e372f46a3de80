// Positioned transfers: the OVERLAPPED argument of ReadFile and WriteFile.
//
// The handles of this platform are synchronous.  ReadFile or WriteFile given an OVERLAPPED moves
// its bytes at the structure's 64-bit offset (Offset, OffsetHigh) instead of at the file pointer,
// with the same lock checks, counts and errors, and leaves the file pointer just past the bytes
// it moved, as the system does for a synchronous handle: the same as a SetFilePointerEx to the
// offset followed by the transfer, in one call on the handle.  Internal and InternalHigh are
// ignored; an hEvent other than null is refused (ERROR_INVALID_PARAMETER: no event is signalled),
// as is an offset at or past 2^63 (a negative position).
#pragma once

#include "platform/winapi.h"

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
