// Transfers on a table's files without the platform's lock check where no other handle can
// hold a lock over them.
//
// A read or write of an engine file normally checks that no other handle has locked the range
// (ERROR_LOCK_VIOLATION (33) otherwise), which costs a look at the file's lock table (and a
// hold of its mutex for a write) on every transfer.  Two cases need no check:
//   - the index and memory files, always: no member of any process ever locks a range of them
//     (object locks and the log's and control file's locks lie in the other files);
//   - the table file while this record runs an exclusive transaction with the control file's
//     exclusive range held (MetaData::holdsFilesAlone): every object lock belongs to a shared
//     member, none is alive when the exclusive begin ends, and none can join until the range is
//     given back.
// The control file and the log keep the check.
//
// States (per table handle): CHECKED (the default of every handle) and UNCHECKED (listed in
// Table::uncheckedFiles).  MatchFileLockChecks moves a table's current handles to the state
// that the record asks for; it runs whenever a manager is attached to the table, and over
// every open table when the record's state changes (SetHoldsFilesAlone).  Order at the end of
// an exclusive transaction: the table file's handle is checked again before the range is
// unlocked.
#pragma once

#include "core/metadata.h"

class Table;

// Switches the lock check of the table's handles to what their files and md->holdsFilesAlone
// ask for.  A handle left unchecked that the table has since replaced is checked again
// (harmless if it was closed).
void MatchFileLockChecks(const MetaData* md, Table* table);

// Arms the table's handles for reads kept across calls (core/keptreads.h) as the record's
// state allows, and forgets handles the table has replaced or no longer keeps.  Part of
// MatchFileLockChecks.  Nothing to do (Table::keptMatch) while the table's files, their lock
// checks and the record's state are those of the last match and no handle of the process was
// armed or forgotten since (KeptArmGeneration).
void MatchKeptReads(const MetaData* md, Table* table);

// Sets md->holdsFilesAlone and brings the handles of every open table in step.
void SetHoldsFilesAlone(MetaData* md, bool alone);
