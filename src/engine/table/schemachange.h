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
// The rebuild (null schema) journals the same way, with the table's own list record and its
// schema as staged data; it writes no log entry.
//
// Objects are copied by one walk over the old records area; an object enters the new file
// when the old object-ID table says it is live at that record (records of deleted objects and
// the stale copies of moved ones are passed over).  The new index file is built in the same
// pass, without journal: the whole new file set is discarded when anything fails.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>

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

// Copies every live object of the old table (its schema and header describe the old file)
// into the new table, whose new file holds its header and schema and whose index file, when
// it has indexes, is open and empty; fieldMap may be null.  *newHeader comes back as written.
uint64_t CopyTableObjects(MetaData* record, Table* oldTable, const TableHeader_tag* oldHeader, Table* newTable,
                          TableHeader_tag* newHeader, const uint32_t* fieldMap, uint32_t parameter);
