// The per-file change counter where the shared lock segment offers none: every file lacks a
// counter, so the engine keeps nothing between calls that another process could change.
#include "platform/commitcounter.h"

BOOL GetFileChangeCounter(HANDLE, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL AddFileChangeCounter(HANDLE, uint64_t, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
