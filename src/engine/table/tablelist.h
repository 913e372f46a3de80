// The life of a database's tables: creating, attaching, opening and removing them through the
// control file's table list, and the open-table records that opening builds.
//
// A change of the table list (create, attach, remove) runs in the exclusive transaction, which
// has no member slot in use, and is journaled in control-file bytes 36 to 75:
//   1. the journal with its checksum at 36 (state 3, kind '!', '%', '#' or '$') is written and
//      flushed, then the staged data (create: the new list area followed by the serialised
//      schema; attach: the new list area; remove: the old list area) at the member-slot offset
//      (the new one for create and attach, the old one for remove), flushed;
//   2. create only: the table file is created and written, and the kind becomes '"';
//   3. with cyclical logging the change's log entry is written (log replay repeats it);
//   4. the new list area alone is written at 76 (it ends where the staged data begins, so a
//      stop here leaves a journal that the next synchronisation rolls forward from the staged
//      copy) and flushed, then the header's count, list length and member-slot offset with a
//      journal that only cuts at the new member-slot offset (state 1 after a creation, 0
//      otherwise; 1 while the single log holds a block of the number 1, as when the exclusive
//      member waits for a damaged table: log/listjournal.h), flushed;
//   5. the file is cut at the new member-slot offset and the journal cleared, flushed.  Until
//      the cut, the bytes past the offset (the staged data, after a removal also the old
//      list's tail) would read as member slots: the cut-only journal sees them removed.
// A stop before the staged data is whole is rolled back by the next synchronisation; a creation
// still of kind '!' is rolled back with its table file deleted; any later stop is rolled
// forward.  A failure inside the call after step 1 restores the old list and header itself.
// Slots that still carry a number (dead members that wait for a damaged table) go along: the
// staged data then ends with a copy of them and lies past the old and the new slots, step 4
// writes the copy behind the new list, and steps 4 and 5 cut the file behind it; a roll-back
// cuts it behind the old slots (table/listchange.h, log/listjournal.h).
//
// Opening a table reads the list, then opens the file the list names without the database
// mutex: a schema replacement can move or delete that file in between.  A file found missing
// sends the opener back to the list.  A reader without the database mutex (lock-free) does not
// finish pending changes: while a schema replacement switches files (kind 39 with whole staged
// data, which only goes forward) it takes the table's record from the staged list when the
// listed file is missing or the ID is not listed yet (once the new file is in place).
//
// Log replay calls these routines with the waits and the logging switched off.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>

struct MetaData;
class Table;

// Creates the table of the caller's schema (whose records the check completes): lists it,
// writes its table file and leaves it open in the tree.  *tableId (may be null) receives the
// new table's ID.  waitAndLog: take the database and table mutexes and write the log entry.
uint64_t createTable(MetaData* record, Table** root, const CQuarnix::Schema* schema, unsigned* tableId,
                     bool waitAndLog);

// Lists an existing table file of the database folder under the name's last component (".qst"
// removed) and leaves the table open.  indexPath: the folder of its index and memory files
// (null or empty: the database folder).
uint64_t addTable(MetaData* record, Table** root, const char16_t* name, unsigned tableId, const char16_t* indexPath,
                  unsigned lockOrder, bool log, bool wait);

// Opens the listed table with the ID into the open-table tree at *root (wait: take the
// database mutex when the transaction holds a range).  30 when it is not listed.  In an
// exclusive transaction whose begin could not purge the table's exclusive-number leftovers
// (MetaData::exclusiveLeftovers), its first open into the record's tree purges them.
uint64_t OpenTable(MetaData* md, Table** root, uint32_t tableId, bool wait);
// Unlists the table (closing it when open); deleteFiles also deletes its table, index and
// memory files.  waitAndLog: take the database mutex and write the log entry, and afterwards
// recover the dead members whose entries waited for the table (their replay passes the
// entries of a table that is gone).
uint64_t RemoveTable(MetaData* md, Table** root, uint32_t tableId, bool deleteFiles, bool waitAndLog);
