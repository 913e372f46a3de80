// The deleted-ID list counter of a table file: a word shared by every process that has the
// table file open (the file's state counter, platform/commitcounter.h), which no write moves.
// The engine moves it, under the table's mutex, before each of these:
//
//   - a change of the table's deleted-ID list: a table-file update whose plan changes the list
//     (table/applyedits.cpp: commit and log replay), the repair of an interrupted update
//     (MetaData::ReadTableFileHeader), a schema change;
//   - a removal of pending records from the table's memory file (AtomicManager's record
//     removals, and a memory file started afresh): a listed ID that had a pending record may
//     be taken again.  The purge of a commit's own records after its table-file update does
//     not move it: every one of those records was of an object that the update stored, so no
//     listed ID lost a pending record (a listed ID that a transaction added leaves the list
//     with its commit, which moved the counter).
//
// An add's walk of the list (table/objectadd.cpp) reads it under the table's mutex: while it is
// where the last walk of the transaction left it (and the list's header words are too), every
// listed ID that walk passed is still listed, in the same order, and still has a pending record,
// so a walk may resume where the last one stopped and give the ID a whole walk would give.
// Another process's commit that leaves the list alone (rewrites, deletions of objects whose IDs
// go past the issued IDs, adds above them without skipped IDs) does not stop a resume.  A file
// without the counter (no shared segment: the platform keeps its locks in the kernel) lets no
// walk resume.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

// The counter's value; false when the file has none.
bool ReadDeletedListCounter(HANDLE tableFile, uint64_t* value);
// Before a change of the deleted-ID list.
void NoteDeletedListChange(HANDLE tableFile);
// Before a removal of pending records from the table's memory file.
void NotePendingRecordRemoval(HANDLE tableFile);
