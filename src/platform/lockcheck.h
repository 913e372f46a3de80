// Switching off the lock check of a handle's transfers (Linux extension of the Windows-API
// subset).
//
// ReadFile and WriteFile refuse with ERROR_LOCK_VIOLATION a range that another handle has
// locked, and keep other handles from locking it while the bytes move; on a regular file that
// check costs system calls on every transfer.  A caller that knows that no other handle holds
// or can take a byte-range lock on the file while it transfers through this handle (a database
// held exclusively, whose protocol lets no other member lock its files meanwhile) may switch
// the check off for the handle, and must switch it on again before that stops being true.
// The handle's own locks, its share modes and every other handle are unaffected.  A new
// handle checks.
#pragma once

#include "platform/winapi.h"

// check TRUE: transfers through the handle check for foreign locks (the default); FALSE: they
// do not.  FALSE with ERROR_INVALID_HANDLE when the handle is not an open file.
BOOL SetFileLockCheck(HANDLE file, BOOL check);
