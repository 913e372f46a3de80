// Field value conversion: carrying a stored object from one schema's layout into another's.
//
// Field records are numbered in block order: the top-level records first, then for each
// SUB_TABLE record of a level, in order, its sub-field records followed (depth first) by
// theirs.  A field map has one u32 per record of the new schema in that order; entry k names
// the old record (by its number in the old schema's block order) that feeds new record k, and
// any number not below the old record count means "no source".  A null map maps by position
// inside each level.
//
// The mapping entries are one array of FieldMapEntry in the same block order, owned by the
// caller (one entry per record of the new schema; the sub-entries of a SUB_TABLE point into
// the same array, so freeing the array frees everything).  Source numbers in the entries are
// absolute old record numbers; a level of the conversion works with numbers relative to its
// base (0 at the top, the first sub-field of the source SUB_TABLE below it).
//
// A level is one field list: the object's fixed part and variable values (the level's data
// starts right after the object header), or one SUB_TABLE row.  Fixed fields lie at data
// start + offset; variable values follow one another from data start + the offset of a
// variable field (the size of the fixed part).
//
// Old field records: the whole record array of the old schema in block order (a linked or
// live block, where the records lie back to back from Schema::fields); old record k is
// oldFields[k].  New field records: the level's own array (SchemaField::subFields below).
//
// The conversion writes into a zeroed buffer sized from EstimateConvertedSize: the bound is
// never below what ConvertObjectFields writes for the same object.  Text is formatted straight
// into the buffer, in the "C" locale whatever the process locale is.
//
// Results are engine result words: 0, or CAST_FAILED (cast not possible), BAD_FIELD_FORMAT
// (object too long for the buffer, or a malformed row), UNCLASSIFIED (a type that cannot be
// sized), BAD_FIELD_MAPPING (a source outside the target's level), BAD_FIELD_TYPE (a target of
// an unknown type), or ERROR_INSUFFICIENT_BUFFER (122, a text without room).  Each failure
// stores its message in the database record (which may be null).
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>

struct MetaData;

constexpr uint32_t FIELD_NO_SOURCE = 0xFFFFFFFF;

struct FieldMapEntry {
    uint32_t source = FIELD_NO_SOURCE;       // absolute old record number, or FIELD_NO_SOURCE
    uint16_t subFieldCount = 0;              // SUB_TABLE targets: the new subFieldTotal
    uint16_t nestedCount = 0;                // SUB_TABLE targets: the new nestedFieldTotal
    FieldMapEntry* subEntries = nullptr;     // SUB_TABLE targets: entries of the sub-fields; null
                                             // for other types and when the sub-table is copied
                                             // unchanged (both counts 0 then)
};

// Fills entries[first ..] for the count new records of one level (fields) and, recursively,
// the sub-entries of its SUB_TABLE fields after all entries of the level, depth first.  map
// (may be null) is indexed by new record number (first is the level's first record number);
// oldFields are all oldRecordCount old records; oldBase is the number of the old level's first
// record (positional mapping walks the old level from there).  Returns the number one past the
// last entry written, which is the new schema's record count for a consistent schema.  entries
// must hold that many entries.
uint32_t BuildFieldMapping(const CQuarnix::SchemaField* fields, uint32_t count, const uint32_t* map,
                           const CQuarnix::SchemaField* oldFields, uint32_t oldRecordCount, FieldMapEntry* entries,
                           uint32_t first, uint32_t oldBase);

// The stored value of old record relative (to the level's base) inside the level's data
// [start, end): levelFields are the old records from the base, levelCount the records of the
// level, belowCount all records below it.  A record below one of the level's SUB_TABLE fields
// is looked up in that sub-table's first row.  Null when the object or row does not hold it.
const uint8_t* LocateSourceField(const CQuarnix::SchemaField* levelFields, uint32_t levelCount, uint32_t belowCount,
                                 uint32_t relative, const uint8_t* start, const uint8_t* end);

// The position after one row of the count row fields starting at cursor: stops after the last
// field or at end (never past end).
const uint8_t* SkipRowFields(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* cursor,
                             const uint8_t* end);

// Adds to *size an upper bound of the bytes the level converts into (sizes of fixed fields are
// counted from the level's data start).  oldFields are all old records, base the level's base,
// levelCount / belowCount the old level's record counts, [start, end) the old level's data;
// parentName names the enclosing SUB_TABLE in messages (null at the top).  *size starts at 0
// for a fresh object.  0, or BAD_FIELD_MAPPING or UNCLASSIFIED.
uint64_t EstimateConvertedSize(MetaData* record, const CQuarnix::SchemaField* fields, uint32_t count,
                               const FieldMapEntry* entries, const CQuarnix::SchemaField* oldFields,
                               uint32_t levelCount, uint32_t belowCount, const uint8_t* start, const uint8_t* end,
                               uint64_t* size, uint32_t base, const char16_t* parentName);

// Converts one level: the new level's data starts at *cursor, inside a zeroed buffer that ends
// at bufferEnd; the old level's data is [start, end).  On return *cursor is where the level's
// data ends (the converted object's end at the top).  tableName and objectId name the object
// in messages.  0, or the first failure.
uint64_t ConvertObjectFields(MetaData* record, const char16_t* tableName, uint64_t objectId,
                             const CQuarnix::SchemaField* fields, uint32_t count, const FieldMapEntry* entries,
                             const CQuarnix::SchemaField* oldFields, uint32_t levelCount, uint32_t belowCount,
                             uint8_t** cursor, uint8_t* bufferEnd, const uint8_t* start, const uint8_t* end,
                             uint32_t base);

// Copies one row laid out by the count row fields from raw bytes at *source (ending at
// sourceEnd) to *cursor (the buffer ending at bufferEnd); both cursors move past the row.
// 0, or BAD_FIELD_FORMAT naming the table, the field and the object.
uint64_t CopySubTableRows(MetaData* record, const char16_t* tableName, uint64_t objectId,
                          const CQuarnix::SchemaField* fields, uint32_t count, uint8_t** cursor, uint8_t* bufferEnd,
                          const uint8_t** source, const uint8_t* sourceEnd);
