// Schema change: carrying a table into a new schema (or rebuilding it under its own) through
// new files built beside the live ones.
//
// The change runs in the exclusive transaction under the database mutex.  Its progress is the
// control file's pending-change journal (core/controlfile.h, table/listchange.h):
//   building   kind 38 with the staged data (new list area, serialised schema, field map):
//              the temporary files "<name>%.4x.qst" (database folder) and "<name>%.4x.qsi" are
//              being filled; a stop here is rolled back by the next synchronisation, which
//              deletes the temporary files (the index one is looked for in both folders).
//   switching  kind 39, written and flushed once the temporary files are complete and before
//              any old file is touched: the temporary files replace the old ones (a table file
//              of the same name is replaced by one atomic rename, so the table file is never
//              missing); a stop here is rolled forward by the next synchronisation.
//   done       the new list area and counts installed, the journal cleared, the file cut.
// What would stop the switch is refused before the journal is written: a rename whose new table
// file is already there (ERROR_FILE_EXISTS), a move to an index folder that is not there
// (ERROR_PATH_NOT_FOUND).
// The rebuild (null schema) journals the same way, with the table's own list record and its
// schema as staged data; it writes no log entry.
// A table that waits for a dead member's log entries (table/logreplay.h) is rebuilt instead,
// with or without a schema, from what its file still holds and those entries
// (RebuildWaitingTable); its journal carries the member slots to the new slot table, as every
// table-list change's does, since the member stays until its recovery finds the entries in the
// new file.
//
// Objects are copied by one walk over the old records area; an object enters the new file
// when the old object-ID table says it is live at that record (records of deleted objects and
// the stale copies of moved ones are passed over).  The new index file is built in the same
// pass, without journal: the whole new file set is discarded when anything fails.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>
#include <vector>

struct MetaData;
struct TableHeader_tag;
class Table;

// Whether any open table of the tree holds uncommitted object changes.
bool TableTreeHasPendingChanges(const Table* root);

// Changes the schema of the open table with the ID (the table is open in the tree at *root).
// writeLogEntry: write the log entry of the change under cyclical logging; takeDatabaseMutex:
// wait for the database mutex.  On success the table is open in the tree under its new ID with
// its new schema; the old Table record no longer exists.
uint64_t setTableSchema(MetaData* record, Table** root, uint32_t tableId, const CQuarnix::Schema* schema,
                        const uint32_t* fieldMap, uint32_t parameter, bool writeLogEntry, bool takeDatabaseMutex);

// Rebuilds the listed table's files under its own schema (upgrading a version 1.4 table file);
// the table is open in the tree afterwards.
uint64_t RebuildTable(MetaData* record, Table** root, uint32_t tableId, uint32_t parameter);

// Whether a dead member's log entry waits for the table (its file answered damage when the
// member's block was replayed; table/logreplay.h).
bool TableWaitsForEntries(MetaData* record, uint32_t tableId);
// Rebuilds a table that waits for log entries from what its file still holds and the entries,
// with the schema given (it may rename the table and move its index folder as any schema
// change may; its ID and lock order stay the table's) or, when null, the file's own; the entries
// then count as applied for the table (see schemachange.cpp).  The table is open in the tree
// afterwards.
uint64_t RebuildWaitingTable(MetaData* record, Table** root, uint32_t tableId, const CQuarnix::Schema* schema,
                             const uint32_t* fieldMap, uint32_t parameter);

// Copies every live object of the old table (its schema and header describe the old file)
// into the new table, whose new file holds its header and schema and whose index file, when
// it has indexes, is open and empty; fieldMap may be null.  *newHeader comes back as written.
uint64_t CopyTableObjects(MetaData* record, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable,
                          TableHeader_tag* newHeader, const uint32_t* fieldMap, uint32_t parameter);

// One object of a table rebuilt from what its damaged file still holds and the log entries
// that wait for it: an entry's object (its stored form in the entry, never left out: a key
// clash fails the copy whatever the parameter), or an object of the old file (its record
// offset there; a record that does not read back whole is passed over).
struct SalvagedObject {
    uint64_t id = 0;
    uint64_t recordOffset = 0;          // the old file's record, when logged is null
    const uint8_t* logged = nullptr;    // the entry's stored form
    uint32_t length = 0;
};

// As CopyTableObjects, the objects taken from the list (the entries' ones first) instead of
// the old records area; oldHeader's IDs issued must cover every listed ID.
uint64_t CopySalvagedObjects(MetaData* record, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable,
                             TableHeader_tag* newHeader, const uint32_t* fieldMap, uint32_t parameter,
                             const std::vector<SalvagedObject>& objects);
