// Keys built from an object: the B+Tree key of the cursor's current row combination, and the
// boxes and intervals of the spatial and temporal trees.
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/keybuild.h"

#include <cstring>
#include <new>

using Field = CQuarnix::SchemaField;

namespace {

// Context for LocateInObject, passed through BuildBTreeKey as a void pointer. It only borrows what
// it points to and lives on the stack of BuildIndexKeys, which is long enough because
// BuildBTreeKey keeps neither the callback nor the context after it returns.
struct ObjectSource {
    const CQuarnix::Schema* schema;
    const CQuarnix::SchemaIndex* descriptor;
    const ObjectFieldCursor* cursor;
    uint64_t objectId;
};

// Must give the same answer each time it is asked for a segment: a variable-length key calls it in
// the counting pass and again for every fill, and a differing answer would make the counted length
// wrong. It therefore reads the cursor without moving it.
uint64_t LocateInObject(void* context, uint32_t segment, keybuild::SegmentValue* value) {
    const ObjectSource& source = *static_cast<const ObjectSource*>(context);
    const int32_t number = source.descriptor->segments[segment].field;
    if (number < 0) {
        value->field = nullptr;
        // Passed at full 64 bits; the builder writes the low 8 bytes for field -1 with 64-bit
        // object IDs, otherwise the low 4.
        value->number = number == -1 ? source.objectId : source.cursor->counter;
        return 0;
    }
    value->field = keybuild::FindFieldRecord(source.schema, static_cast<uint32_t>(number));
    if (!value->field) return keybuild::NO_KEY;
    if (source.cursor->LocateField(static_cast<uint32_t>(number), &value->start, &value->end) != 0)
        return keybuild::NO_KEY;
    return 0;
}

// Locates the field of one segment of a spatial or temporal index and checks that it holds
// bytes bytes: 0 with *start set, NO_KEY when it cannot be located, or WRONG_INDEX_KIND when
// the segment or field cannot serve the descriptor.
uint64_t LocateFixed(MetaData* record, Table* table, uint32_t index, const ObjectFieldCursor* cursor,
                     const CQuarnix::SchemaSegment& segment, uint32_t bytes, const uint8_t** start) {
    // A negative field number names no stored bytes, so it takes the null path and is rejected
    // below.
    const Field* field = segment.field < 0
                             ? nullptr
                             : keybuild::FindFieldRecord(table->schema, static_cast<uint32_t>(segment.field));
    // The comparison is signed, so a negative FixedSize, which marks a type without a fixed size,
    // fails here too.
    if (!field || objbuf::FixedSize(*field) < static_cast<int64_t>(bytes))
        return keybuild::InvalidIndexError(record, table, index);
    const uint8_t* end = nullptr;
    if (cursor->LocateField(static_cast<uint32_t>(segment.field), start, &end) != 0) return keybuild::NO_KEY;
    return 0;
}

uint64_t SpatialKey(MetaData* record, Table* table, uint32_t index, const ObjectFieldCursor* cursor,
                    uint32_t** key) {
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    const uint32_t dimensions = keybuild::BoxDimensions(descriptor);
    if (descriptor.segmentTotal < 1 || dimensions == 0)
        return keybuild::InvalidIndexError(record, table, index);
    const uint8_t* box = nullptr;
    // Only the first segment is used: it holds both corners as i32 values, so 16 bytes for 2
    // dimensions and 24 for 3.
    const uint64_t located =
        LocateFixed(record, table, index, cursor, descriptor.segments[0], 8 * dimensions, &box);
    // NO_KEY turns into success here, with *key still null from BuildIndexKeys.
    if (located != 0) return located == keybuild::NO_KEY ? 0 : located;
    *key = keybuild::TakeBoxKey(table, index, box);
    return 0;
}

uint64_t TemporalKey(MetaData* record, Table* table, uint32_t index, const ObjectFieldCursor* cursor,
                     uint32_t** key) {
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    const uint32_t bytes = keybuild::IntervalBytes(descriptor);
    // Each bound has its own segment. Key length 2 gives 4-byte bounds, 4 or more gives 8-byte
    // ones, and 3 is refused because IntervalBytes returns 0.
    if (descriptor.segmentTotal < 2 || bytes == 0) return keybuild::InvalidIndexError(record, table, index);
    const uint8_t* bounds[2] = {};
    // Both bounds are located before a key buffer is taken, so the early return has none to give
    // back.
    for (uint32_t s = 0; s < 2; ++s) {
        const uint64_t located =
            LocateFixed(record, table, index, cursor, descriptor.segments[s], bytes, &bounds[s]);
        if (located != 0) return located == keybuild::NO_KEY ? 0 : located;
    }
    *key = keybuild::TakeIntervalKey(table, index, bounds[0], bounds[1]);
    return 0;
}

} // namespace

uint64_t BuildIndexKeys(MetaData* record, Table* table, uint32_t index, ObjectFieldCursor* cursor,
                        uint64_t objectId, uint32_t** key) {
    *key = nullptr;
    const CQuarnix::Schema* schema = table ? table->schema : nullptr;
    // IndexKindError copes with a null table or an index out of range; InvalidIndexError reads the
    // descriptor unchecked and may be called only after this test.
    if (!schema || !schema->indexes || index >= schema->indexTotal || !cursor)
        return keybuild::IndexKindError(record, table, index);
    const CQuarnix::SchemaIndex& descriptor = schema->indexes[index];
    if (descriptor.segmentTotal && !descriptor.segments)
        return keybuild::InvalidIndexError(record, table, index);
    // BuildBTreeKey handles its own allocation failures; this catch serves the spatial and
    // temporal keys, whose pool calls let std::bad_alloc through before *key is assigned.
    try {
        switch (descriptor.type) {
            case CQuarnix::B_TREE: {
                ObjectSource source = {schema, &descriptor, cursor, objectId};
                return keybuild::BuildBTreeKey(record, table, index, objectId, LocateInObject, &source, key);
            }
            case CQuarnix::S_TREE:
                return SpatialKey(record, table, index, cursor, key);
            case CQuarnix::T_TREE:
                return TemporalKey(record, table, index, cursor, key);
            default:
                return keybuild::IndexKindError(record, table, index);
        }
    } catch (const std::bad_alloc&) {
        return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    }
}
