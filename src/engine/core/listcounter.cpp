// The deleted-ID list counter of a table file (core/listcounter.h).
#include "core/listcounter.h"

#include "platform/commitcounter.h"

bool ReadDeletedListCounter(HANDLE tableFile, uint64_t* value) {
    // The handle is tested first, so an invalid one gives false and leaves *value unwritten.
    return tableFile != INVALID_HANDLE_VALUE && GetFileStateCounter(tableFile, value) != FALSE;
}

void NoteDeletedListChange(HANDLE tableFile) {
    if (tableFile != INVALID_HANDLE_VALUE) AddFileStateCounter(tableFile, 1, nullptr);
}

void NotePendingRecordRemoval(HANDLE tableFile) {
    // Both kinds of change move the same counter.
    NoteDeletedListChange(tableFile);
}
