// Object buffer layout: walking the fields of an object buffer, the row-combination cursor of
// multi-entry indexes, and the check of a buffer's variable part before it is stored.
//
// An object buffer (little-endian) is a header (u16 signature, then the object ID as u32, or
// u64 with USE_64BIT_OBJECT_IDS), the fixed fields at the offsets of their field records
// (counted from the end of the header), and then the variable fields in field order, back to
// back.  Variable encodings: ASTR 8-bit text up to and including a 0 byte; USTR UTF-16 text up
// to and including a 0 unit; SBSTR a u16 total length (at least 2) then bytes; BSTR,
// SUB_TABLE, PATTERN2D and PATTERN3D a u32 total length (at least 4) then the contents.  The
// rows of a SUB_TABLE lie back to back, each laid out like an object without header: fixed
// sub-fields at their offsets from the row start, variable ones from the end of the fixed ones.
//
// Field numbering of index segments (flattened): the top-level fields are 0 to fieldTotal - 1;
// after them, for each top-level SUB_TABLE in field order, its nested block of
// nestedFieldTotal numbers: its own sub-fields, then the nested blocks of its SUB_TABLE
// sub-fields in order.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>
#include <cstring>

struct MetaData;
class Table;

namespace objbuf {

// Little-endian words of an object buffer, at any alignment.
inline uint16_t ReadU16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}
inline uint32_t ReadU32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}
// How far a u32-length-prefixed value (BSTR, SUB_TABLE, patterns) reaches: its stored
// length, at least 4.
inline uint32_t StoredLength32(const uint8_t* p) {
    const uint32_t length = ReadU32(p);
    return length < 4 ? 4 : length;
}

// Bytes of a fixed (odd) value of the field record: the type's size, the record's length for
// ARRAY; -1 for a type outside the size table.
int64_t FixedSize(const CQuarnix::SchemaField& field);
// The position after the variable value of the type at p, or null when the type is not a
// variable type or the value does not lie wholly in [p, end) (text without its terminator,
// length word cut off, stored length passing end).
const uint8_t* StepValue(uint32_t type, const uint8_t* p, const uint8_t* end);
// The position after the whole value of the field record at start (fixed or variable), or null
// when it does not lie in [start, end).
const uint8_t* ValueEnd(const CQuarnix::SchemaField& field, const uint8_t* start, const uint8_t* end);
// Where field number target (of the records fields) begins inside the element (object fixed
// part or row) at element: a fixed field at element + offset, a variable field after the
// earlier variable values.  Null when an earlier value cannot be stepped over inside end or
// the offset lies past end.  The field's own value is not checked.
const uint8_t* FieldStart(const CQuarnix::SchemaField* fields, uint32_t target, const uint8_t* element,
                          const uint8_t* end);
// The end of the element (row) at element with the count field records: where its last field
// ends.  Null when a field cannot be stepped over inside end.
const uint8_t* ElementEnd(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* element,
                          const uint8_t* end);

} // namespace objbuf

// One nesting level of an ObjectFieldCursor; level 0 is the object itself.
struct FieldLevel {
    uint32_t firstField;                   // flattened number of the level's first field
    uint32_t fieldCount;                   // fields at the level
    const uint8_t* element;                // the current element (fixed part or row)
    const uint8_t* end;                    // end of the level's data
    const CQuarnix::SchemaField* fields;   // the level's field records
    const CQuarnix::SchemaField* subTable; // the SUB_TABLE leading to the next level, or null
};

// Enumerates the combinations of SUB_TABLE rows along the path of nested SUB_TABLE fields that
// one index's segments reach, the deepest level turning fastest: with rows A0 (B0, B1) and
// A1 (B0) the combinations are A0B0, A0B1, A1B0.  It holds pointers into the buffer and the
// schema, which must outlive it.  The first five levels lie inside the cursor; deeper ones in
// chained blocks of five, allocated on first use (std::bad_alloc propagates), reused by later
// set-ups and freed by the destructor.
class ObjectFieldCursor {
public:
    ObjectFieldCursor() = default;
    ~ObjectFieldCursor();
    ObjectFieldCursor(const ObjectFieldCursor&) = delete;
    ObjectFieldCursor& operator=(const ObjectFieldCursor&) = delete;

    // Sets the cursor up for index number index (from 0) of the table over the buffer (null:
    // the table's current object), then takes skip steps.  NO_CURRENT_OBJECT without schema or
    // buffer or when the buffer is shorter than the variable-part offset; UNCLASSIFIED for an
    // index the schema does not have; BAD_FIELD_FORMAT when a level on the path cannot be set
    // up.
    uint64_t Begin(MetaData* record, Table* table, uint32_t index, const uint8_t* buffer = nullptr,
                   const uint8_t* end = nullptr, uint32_t skip = 0);
    // The start of a field (flattened number) in the current combination and the end of the
    // level's data that holds it.  0, or EngineResult(ENGINE_FIELD_FORMAT) (no text) when the field is not on
    // the cursor's path, when its level has no current element (an exhausted cursor, a
    // SUB_TABLE without rows), or when its value does not lie wholly before that end (only a
    // value of no bytes, an ARRAY of length 0, may start at the end).
    uint64_t LocateField(uint32_t field, const uint8_t** start, const uint8_t** end) const;
    // Steps to the next combination and counts it; true when every combination was visited.
    bool Next();
    // Advances one level (the levels below it first); true when the level ran out.
    bool Step(uint32_t level);

    uint32_t counter = 0;    // steps since Begin: the ordinal of the current combination
    uint32_t levelCount = 0; // levels set up by Begin

private:
    static constexpr uint32_t BLOCK_LEVELS = 5;
    struct LevelBlock {
        FieldLevel levels[BLOCK_LEVELS];
        LevelBlock* next;
    };

    // Level n; levels past the existing blocks allocate a block.
    FieldLevel& Level(uint32_t n);
    const FieldLevel& Level(uint32_t n) const;
    // Sets the levels below level up again from level's current element.
    void SetUpBelow(uint32_t level);

    FieldLevel inlineLevels[BLOCK_LEVELS] = {};
    LevelBlock* blocks = nullptr;
};

// Checks the variable part of an object buffer of the table before it is stored; writes
// nothing.  0, or: BAD_FIELD_TYPE a field of a type that cannot stand there; BUFFER_TOO_LONG
// bytes left over (or a SUB_TABLE passing the buffer's end); BAD_FIELD_FORMAT a field that is
// cut off or has no terminator, or fields left over; BAD_FIELD_OFFSET a pattern whose length is
// not 4 plus whole points.  A table without variable fields needs a buffer of exactly its fixed
// record size.
uint64_t ValidateVariableFields(MetaData* record, Table* table, const uint8_t* buffer, uint32_t length);
// Checks the rows of one SUB_TABLE value [start, end) (start at its length word) whose row
// has the count sub-field records; sub-fields are named "field.sub-field" in messages.
uint64_t ValidateSubTableRows(MetaData* record, Table* table, const char16_t* fieldName,
                              const CQuarnix::SchemaField* subFields, uint32_t count, const uint8_t* start,
                              const uint8_t* end);
