// The schema record: the check and layout of a caller's schema, and the three forms of the
// schema block.
//
// A schema block is one contiguous little-endian image:
//
//   0              56-byte header (CQuarnix::Schema)
//   56             32 x N field records: the top-level records, then for each SUB_TABLE record
//                  of a level in order its sub-field records followed (the same way, at every
//                  depth) by theirs
//   56 + 32 x N    16 x indexTotal index records
//   next           8 x (sum of segmentTotal) segment records, index by index
//   next           the field names (UTF-16, NUL-terminated) in the order of the field records
//
// Forms: the live block (held by an open Table: absolute pointers into the block, tableName
// and indexPath pointing to the Table's copies), the file form (table file offset 176: offsets
// from the block start, table ID, lock order, name and path 0, header bytes 20-23 zero) and the
// serialised form (control-file journal and log entries: as the file form, but bytes 20-23 as
// the caller's header held them and indexes 0 when there is no index).  In a stored form the
// subFields word of a field that is not a SUB_TABLE means nothing; readers set it to null.
//
// Block size: 56 + sum over indexes (16 + 8 x segmentTotal) + sum over all field records
// (34 + 2 x name length).  The table-file header records it as it is; the serialised forms are
// padded with zeros to a multiple of 4.
//
// A block that is linked or relocated is checked before any pointer of it is used: every
// array, every name with its terminator and every sub-field array lies inside the block, and a
// SUB_TABLE's sub-fields lie after the record itself inside the record array, so walks over
// a linked block always end.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>

struct MetaData;

constexpr uint32_t SCHEMA_HEADER_SIZE = 56;
constexpr uint32_t SCHEMA_FIELD_SIZE = 32;
constexpr uint32_t SCHEMA_INDEX_SIZE = 16;
constexpr uint32_t SCHEMA_SEGMENT_SIZE = 8;

// What the schema check computes besides the values it completes in the caller's records.
struct SchemaLayout {
    uint32_t blockSize = SCHEMA_HEADER_SIZE; // unrounded block size
    uint32_t recordCount = 0;                // all field records, every depth
    uint32_t headerSize = 6;                 // object header: 6, or 10 with 64-bit object IDs
    uint32_t fixedSize = 6;                  // header + fixed part with padding
    uint32_t minimumSize = 6;                // fixed size + minimum of each top-level variable field
    uint32_t expectedSize = 6;               // fixed size + declared length of each top-level variable field
    int32_t firstVariableField = -1;         // first top-level variable field, -1 none
};

// Checks the caller's schema and completes its field and index records in place (offsets,
// lengths, nested counts, index flags and key lengths); the header is not changed.  Stops at the
// first fault with its engine code and message (tableName names the table in messages); the
// records before the fault keep their computed values.  Counts that do not fit their fields
// (more than 65535 records, a block above 2 GiB) and null arrays with nonzero counts give
// INVALID_RANGE.
uint64_t CheckSchema(MetaData* record, const char16_t* tableName, const CQuarnix::Schema& schema,
                     SchemaLayout* layout);

// The rounded block size (a multiple of 4) and the number of all field records of a checked
// schema.
uint32_t SchemaBlockSize(const CQuarnix::Schema& schema, uint32_t* recordCount);

// Writes the serialised form of a checked schema between start and end (records is the count
// SchemaBlockSize gave): 0, or ERROR_INSUFFICIENT_BUFFER (122, nothing useful written) when it
// does not fit.  *namesEnd receives the position after the last name.
uint32_t SerialiseSchema(const CQuarnix::Schema* schema, uint8_t* start, uint8_t* end, uint16_t records,
                         uint8_t** namesEnd);

// Writes the file form of a checked schema at block (layout.blockSize bytes, zero-filled by the
// caller).
void WriteSchemaFileForm(const CQuarnix::Schema& schema, const SchemaLayout& layout, uint8_t* block);

// Turns a serialised block [start, end) into a usable schema in place: table ID, lock order,
// name and path from the arguments, every offset a pointer.  0, or ERROR_INSUFFICIENT_BUFFER
// (122) when an array, a name or its terminator does not lie inside the block.  *length
// receives the block length, *dataEnd (may be null) the position after the last field name's
// terminator.
uint32_t RelocateSchemaBlock(uint8_t* start, uint8_t* end, uint32_t tableId, uint32_t lockOrder,
                             const char16_t* tableName, const char16_t* indexPath, CQuarnix::Schema** schema,
                             uint32_t* length, uint8_t** dataEnd = nullptr);

// Links a file-form block of length bytes in place (table ID, lock order, name and index path
// from the arguments).  False when a pointer would lie at or past the block's end (the caller
// reports CORRUPT_TABLE).
bool LinkSchemaBlock(uint8_t* block, uint32_t length, uint32_t tableId, uint32_t lockOrder,
                     const char16_t* tableName, const char16_t* indexPath);

// Whether a linked block read from storage (blockSize bytes) is what the schema check makes of
// it: the check passes on a copy, and every offset, length, count and index value it computes
// equals the stored one, so every field lies inside the object.  *layout receives the layout,
// which the caller compares with the table file's header.
bool StoredSchemaIsSound(MetaData* record, const CQuarnix::Schema& live, uint32_t blockSize, SchemaLayout* layout);
// The number of the first top-level variable field of a linked block, -1 when there is none.
int32_t FirstVariableField(const CQuarnix::Schema& schema);

// The bytes GetTableSchema needs for a live block of blockSize bytes: the block, the name and
// terminator, and the index path with terminator when copyPath is set.
uint64_t SchemaCopySize(uint32_t blockSize, const char16_t* name, const char16_t* path, bool copyPath);

// Copies the live block (blockSize bytes) to destination, then the name and, when copyPath is
// set, the index path, and moves every pointer of the copy into it; the copy's indexPath is the
// copied path or null.  The destination holds SchemaCopySize bytes.
void CopySchemaOut(const CQuarnix::Schema* live, uint32_t blockSize, bool copyPath, uint8_t* destination);

// Whether a table name can become part of a file path: not empty, no '/', '\', ':' or control
// character, no "..", and not ".".
bool UsableTableName(const char16_t* name);
