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

// Positioned writes of many pieces through one handle in one call.  Each piece is one write of
// its segments' bytes, one after another, at its offset: what WriteFile with an OVERLAPPED of
// that offset would write for their joined bytes (lock checks, counts, test hooks: one write),
// the pieces in their order.  The handle is looked up once and its transfers serialised once
// for all of them; pieces that follow one another in the file may go to the system in one
// transfer, which leaves the same bytes.  A piece of no bytes writes nothing and only moves the
// file pointer to its offset.  The call stops at the first piece that fails or moves fewer
// bytes than it holds: FALSE with that write's error (ERROR_HANDLE_EOF for a short write that
// reported none), *piecesWritten the number of pieces before it, which are written whole; the
// pieces after it are not tried.  The file pointer is left as the writes made leave it.  A null
// buffer with a length, a piece of more than 4 GiB - 1 bytes or an offset at or past 2^63 is
// ERROR_INVALID_PARAMETER, and nothing is written.
struct FILE_WRITE_PIECE {
    uint64_t offset;
    const FILE_WRITE_SEGMENT* segments;
    DWORD count; // segments
};
BOOL WriteFilePieces(HANDLE file, const FILE_WRITE_PIECE* pieces, DWORD count, DWORD* piecesWritten);
