// Index keys: the key of one index built from an object (BuildIndexKeys) or from values that a
// caller passes (BuildSearchKey).  Both give identical keys for identical field values.
//
// Key shapes (arrays of u32 words):
//   B+Tree, fixed length:    the index's key length in words; the key material packed four
//                            bytes a word, the first byte in the word's most significant byte,
//                            bytes no segment writes zero.  Keys compare word by word as
//                            unsigned numbers (CompareKeyWords).
//   B+Tree, variable length: word 0 holds the key's word count (itself included), the packed
//                            material follows (CompareVariableKeys).  The buffer comes from the
//                            variable pool and carries its capacity word before word 0.
//   Spatial Tree:            4 words (i32 min x, min y, max x, max y) or 6 words (3D box).
//   Temporal Tree:           key length 2: u32 earlier, u32 later; otherwise u64 earlier,
//                            u64 later (native words).
//
// Key material per B+Tree segment: integers big-endian, signed types with the sign bit
// flipped, floats with the sign bit set (positive) or all bits inverted (negative), ARRAY
// bytes as stored, texts by the segment mode (classes, separators, case, naturalised numbers,
// inverted order); DESCENDING inverts the segment's bytes.  Character classes and case come
// from the platform layer's tables only, so keys never depend on the process or its locale.
//
// The caller owns the key it receives and gives it back to the index's pool: TableReturnKeyBuffer
// for fixed-length keys and the spatial and temporal kinds, TableReturnVariableKeyBuffer for
// indexes with VARIABLE_KEY.
#pragma once

#include "core/quarnix_export.h"

#include <cstdint>

struct MetaData;
class Table;
class ObjectFieldCursor;

// Builds the key of index number index (from 0) for the cursor's current row combination.
// The cursor must have been set up with ObjectFieldCursor::Begin for the same table, index and
// object buffer; objectId is what object-ID segments (field -1) encode.  On success *key is
// the key, or null when the combination has no key (a field that cannot be located: a
// SUB_TABLE without rows, or a cursor past its last combination; for a multi-entry index whose
// variable key has no content).  Failures (*key null, no buffer kept):
//   INVALID_RANGE      an index kind other than B+Tree, Spatial Tree and Temporal Tree;
//   WRONG_INDEX_KIND   a B+Tree key length of 0, or a spatial or temporal descriptor that its
//                      key length or fields cannot serve;
//   NO_CURRENT_OBJECT  a variable key with no content in an index without MULTI_ENTRY;
//   BAD_FIELD_FORMAT   a text that does not end within its level;
//   UNCLASSIFIED       a variable-key segment on a type a key cannot hold;
//   ERROR_NOT_ENOUGH_MEMORY (8)      no memory for the key buffer;
//   ERROR_INSUFFICIENT_BUFFER (122)  a fixed-length key too short for its material.
// A variable-length key whose material outgrows the length that the key format counts (a
// descending text with runs of characters outside its class, say) is given the exact length.
uint64_t BuildIndexKeys(MetaData* record, Table* table, uint32_t index, ObjectFieldCursor* cursor,
                        uint64_t objectId, uint32_t** key);

// Builds the key of index number index (from 0) from the caller's values:
//   Spatial Tree: four (2D) or six (3D) i32 values x1, y1[, z1], x2, y2[, z2], each axis
//                 ordered into minimum and maximum;
//   Temporal Tree: two u32 (key length 2) or two u64 values, ordered;
//   B+Tree: one value per segment in segment order, back to back without padding: object ID
//           8 bytes with 64-bit object IDs else 4, row number 4, fixed types their size in
//           stored (little-endian) form, ARRAY its declared length, ASTR zero-terminated 8-bit
//           text, USTR zero-terminated UTF-16 text.
// The key equals, word for word, what BuildIndexKeys builds from an object that holds the same
// values.  Failures (*key null): INVALID_RANGE for another index kind, BAD_SEARCH_VALUE_TYPE
// for a segment on a field type that a search value cannot give, the B+Tree failures of
// BuildIndexKeys, ERROR_NOT_ENOUGH_MEMORY (8).
uint64_t BuildSearchKey(MetaData* record, Table* table, const void* values, uint32_t index, uint32_t** key);

namespace keybuild {

// The field record of a flattened field number (top-level fields first, then the nested block
// of each top-level SUB_TABLE: its sub-fields, then the nested blocks of its SUB_TABLE
// sub-fields), or null.
const CQuarnix::SchemaField* FindFieldRecord(const CQuarnix::Schema* schema, uint32_t number);

// One B+Tree segment's value as a key source supplies it.
struct SegmentValue {
    const CQuarnix::SchemaField* field; // null for negative field numbers
    const uint8_t* start;               // the value: fixed form as stored, ARRAY bytes, text
    const uint8_t* end;                 // the end of the value's level; null: unbounded
    uint64_t number;                    // object ID (field -1) or row number (other negatives)
};

// What a key source reports for a segment it cannot locate: the combination has no key.
constexpr uint64_t NO_KEY = ~0ull;

// Supplies the value of segment number segment (from 0): 0, NO_KEY, or a failure result
// (already formatted).  The builder asks for the segments in order, once for the length
// pass of a variable key and once for the fill.
using LocateSegment = uint64_t (*)(void* context, uint32_t segment, SegmentValue* value);

// Builds a B+Tree key of index number index from the segment values that locate supplies;
// objectId names the object in failure messages.  Results as BuildIndexKeys.
uint64_t BuildBTreeKey(MetaData* record, Table* table, uint32_t index, uint64_t objectId,
                       LocateSegment locate, void* context, uint32_t** key);

// WRONG_INDEX_KIND for an index whose descriptor cannot serve its kind's keys, naming the index.
uint64_t InvalidIndexError(MetaData* record, Table* table, uint32_t index);
// INVALID_RANGE for an index that the table does not have or whose kind has no such keys,
// with the table name, the index number from 1 and the kind.
uint64_t IndexKindError(MetaData* record, Table* table, uint32_t index);

// Dimensions of the boxes of a spatial descriptor (2 for key length 4, else 3), or 0 when its
// key length cannot hold a box of them.
uint32_t BoxDimensions(const CQuarnix::SchemaIndex& descriptor);
// Bytes of each bound of a temporal descriptor (4, u32 DATE values, for key length 2, else 8,
// u64 FILETIME values), or 0 when its key length cannot hold two of them.
uint32_t IntervalBytes(const CQuarnix::SchemaIndex& descriptor);

// The spatial key of a box stored as x1, y1[, z1], x2, y2[, z2] (i32 values in stored form):
// each axis's smaller value in the minimum word, the larger in the maximum word.  The buffer
// comes from the index's pool; std::bad_alloc propagates.
uint32_t* TakeBoxKey(Table* table, uint32_t index, const uint8_t* box);
// The temporal key of two bounds in stored form, the smaller (unsigned) first.
uint32_t* TakeIntervalKey(Table* table, uint32_t index, const uint8_t* start, const uint8_t* finish);

} // namespace keybuild
