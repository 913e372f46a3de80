// The cast of one stored value from its field type into another, for the field conversion
// (table/fieldconvert.h).
//
// A source value is described once (SourceValue) and then cast into a fixed target (written at
// its place in a zeroed buffer) or a variable target (written at a cursor, never past the
// buffer end).  Texts are read and printed in the "C" locale through the platform runtime,
// whatever the process locale is.  8-bit and 16-bit characters convert by code: 0..255 both
// ways, a 16-bit character above 255 has no 8-bit form.
//
// Pairs that cannot be cast answer CAST_FAIL; the caller reports CAST_FAILED.  A variable
// target whose value has no room answers CAST_TEXT_ROOM (texts: ERROR_INSUFFICIENT_BUFFER
// (122)) or CAST_ROOM (others: BAD_FIELD_FORMAT) with the missing bytes, having written nothing.
#pragma once

#include "core/quarnix_export.h"

#include <cstddef>
#include <cstdint>

// One stored value of a source field.
struct SourceValue {
    uint32_t type = 0;
    const uint8_t* value = nullptr;   // the stored value (fixed bytes, or the prefix / text start)
    uint32_t size = 0;                // fixed: its bytes (ARRAY: the field's length)
    const uint8_t* content = nullptr; // variable: the content (text without terminator)
    size_t contentSize = 0;           // variable: content bytes (USTR: 2 x its characters)
};

enum CastOutcome : uint32_t { CAST_OK, CAST_FAIL, CAST_TEXT_ROOM, CAST_ROOM };

// Describes the value of field at p whose level data ends at end.  False when the type is
// unknown or the value does not lie wholly before end.
bool DescribeSource(const CQuarnix::SchemaField& field, const uint8_t* p, const uint8_t* end, SourceValue* source);

// Whether a type is one of the field types.
bool KnownFieldType(uint32_t type);

// Casts into the fixed target field whose place (target.length zero bytes) is dst.
CastOutcome CastToFixed(const CQuarnix::SchemaField& target, const SourceValue& source, uint8_t* dst);

// Writes the empty form of a variable type at *cursor (SUB_TABLE: the u32 length 4).
// CAST_ROOM when it does not fit before bufferEnd (*missing receives the shortfall).
CastOutcome WriteEmptyValue(uint32_t type, uint8_t** cursor, uint8_t* bufferEnd, uint64_t* missing);

// Casts into a variable target that is not a SUB_TABLE, at *cursor, moving it past the value.
// A failing pair of a byte-string or pattern target writes the empty value first.
CastOutcome CastToVariable(uint32_t targetType, const SourceValue& source, uint8_t** cursor, uint8_t* bufferEnd,
                           uint64_t* missing);

// An upper bound of the bytes CastToVariable writes for this source (at least the empty form).
uint64_t CastBound(uint32_t targetType, const SourceValue& source);

// The size of the empty form of a variable type (ASTR 1, USTR and SBSTR 2, the others 4).
uint32_t EmptyValueSize(uint32_t type);
