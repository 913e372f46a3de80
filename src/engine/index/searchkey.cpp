// Search keys from caller values: the same key material as keys built from objects, read from
// a packed value record (B+Tree) or from the bounds of a box or interval.
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/keybuild.h"

#include <cstring>
#include <new>

using Field = CQuarnix::SchemaField;

namespace {

// Walks the value record one segment after the other; every pass of the builder starts again
// at segment 0.
struct ValueSource {
    MetaData* record;
    Table* table;
    uint32_t index;
    const CQuarnix::SchemaIndex* descriptor;
    // Widens a segment numbered -1 from 4 to 8 bytes; other negative numbers stay at 4.
    bool wideIds;
    const uint8_t* values;
    // Start of the next unread value. Nothing in the record marks where a value begins, so this is
    // right only if every earlier segment was stepped over by its exact size.
    const uint8_t* position;
};

// Bytes of a text value with its terminator.
size_t TextBytes(const uint8_t* p, bool wide) {
    if (!wide) return std::strlen(reinterpret_cast<const char*>(p)) + 1;
    // Steps by whole units, so a zero byte inside a unit does not end the text: the bytes 00 01
    // are one unit, while 41 00 00 00 stops at i = 2 and gives 4.
    size_t i = 0;
    while (p[i] != 0 || p[i + 1] != 0) i += 2;
    return i + 2;
}

// Points value at the current segment and moves the cursor past it. Segments must therefore be
// requested in ascending order from 0, without skips or repeats.
uint64_t LocateInValues(void* context, uint32_t segment, keybuild::SegmentValue* value) {
    ValueSource& source = *static_cast<ValueSource*>(context);
    if (segment == 0) source.position = source.values;
    const int32_t number = source.descriptor->segments[segment].field;
    value->start = source.position;
    value->end = nullptr;
    if (number < 0) {
        const uint32_t bytes = number == -1 && source.wideIds ? 8 : 4;
        uint64_t read = 0;
        // Assembled bytewise, low byte first, so the value may lie at any alignment: 34 12 00 00
        // reads as 0x1234.
        for (uint32_t k = 0; k < bytes; ++k) read |= static_cast<uint64_t>(source.position[k]) << (8 * k);
        value->field = nullptr;
        value->number = read;
        source.position += bytes;
        return 0;
    }
    const Field* field = keybuild::FindFieldRecord(source.table->schema, static_cast<uint32_t>(number));
    value->field = field;
    // Text, and the fixed types other than boxes; nothing else can be given as a search value.
    bool known = false;
    size_t bytes = 0;
    if (field && (field->type == CQuarnix::ASTR || field->type == CQuarnix::USTR)) {
        bytes = TextBytes(source.position, field->type == CQuarnix::USTR);
        // Only types with an odd number qualify here, and a negative FixedSize rules a type out
        // because the cursor could not be advanced past it.
        known = true;
    } else if (field && (field->type & 1) && field->type != CQuarnix::RECT && field->type != CQuarnix::CUBE &&
               objbuf::FixedSize(*field) >= 0) {
        bytes = static_cast<size_t>(objbuf::FixedSize(*field));
        known = true;
    }
    // The cursor has not moved yet, so it still stands on the rejected value.
    if (!known)
        return FormatEngineError(source.record, ENGINE_SEARCH_VALUE_TYPE, source.table->name,
                                 field ? field->name : nullptr, segment,
                                 static_cast<int64_t>(source.index) + 1);
    source.position += bytes;
    return 0;
}

} // namespace

uint64_t BuildSearchKey(MetaData* record, Table* table, const void* values, uint32_t index, uint32_t** key) {
    *key = nullptr;
    const CQuarnix::Schema* schema = table ? table->schema : nullptr;
    // This test comes first because the descriptor lookup below relies on a present index array
    // and an index within indexTotal.
    if (!schema || !schema->indexes || index >= schema->indexTotal || !values)
        return keybuild::IndexKindError(record, table, index);
    const CQuarnix::SchemaIndex& descriptor = schema->indexes[index];
    const uint8_t* bytes = static_cast<const uint8_t*>(values);
    try {
        switch (descriptor.type) {
            case CQuarnix::B_TREE: {
                // A null segment array is accepted only when segmentTotal is 0, since
                // LocateInValues indexes it unchecked.
                if (descriptor.segmentTotal && !descriptor.segments)
                    return keybuild::InvalidIndexError(record, table, index);
                ValueSource source = {
                    record, table, index, &descriptor, (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0,
                    bytes,  bytes};
                return keybuild::BuildBTreeKey(record, table, index, 0, LocateInValues, &source, key);
            }
            case CQuarnix::S_TREE:
                if (keybuild::BoxDimensions(descriptor) == 0)
                    return keybuild::InvalidIndexError(record, table, index);
                *key = keybuild::TakeBoxKey(table, index, bytes);
                return 0;
            case CQuarnix::T_TREE: {
                // The two bounds lie back to back: with a size of 8, the first takes bytes 0 to 7
                // and the second starts at byte 8.
                const uint32_t size = keybuild::IntervalBytes(descriptor);
                if (size == 0) return keybuild::InvalidIndexError(record, table, index);
                *key = keybuild::TakeIntervalKey(table, index, bytes, bytes + size);
                return 0;
            }
            default:
                return keybuild::IndexKindError(record, table, index);
        }
    } catch (const std::bad_alloc&) {
        // Turns a failed allocation in any of the key builders into a result code, so that
        // exception does not reach the caller.
        return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    }
}
