// The schema check with the layout of object buffers, and the stored forms of the schema
// block.
#include "core/schema.h"

#include "core/fieldlayout.h"

#include "core/freespace.h"
#include "core/result.h"
#include "platform/crt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

using Field = CQuarnix::SchemaField;
using Index = CQuarnix::SchemaIndex;
using Segment = CQuarnix::SchemaSegment;

constexpr uint32_t MAX_RECORDS = 0xFFFF;      // nestedFieldTotal is a u16
constexpr uint64_t MAX_BLOCK = 0x7FFFFFFF;    // a block is read and written in one piece
constexpr uint32_t MAX_NESTING = 255;         // SUB_TABLE levels below the object

// The schema check of one run: the running block size and record count, and the table name.
struct Checker {
    MetaData* md;
    const char16_t* table;
    const CQuarnix::Schema& schema;
    uint32_t packing;
    // Grows in LayOutLevel and CheckIndex. It has 64 bits so that a sum past MAX_BLOCK is seen by
    // the comparison before it is narrowed for the layout.
    uint64_t size = SCHEMA_HEADER_SIZE;
    uint32_t records = 0;

    uint64_t TooLarge() const { return FormatEngineError(md, ENGINE_INVALID_RANGE); }

    // Lays one level out (the object's top-level fields when top is given, else one row of the
    // SUB_TABLE field number parent).  *nested receives the records below the level's parent.
    uint64_t LayOutLevel(Field* fields, uint32_t count, int64_t parent, uint32_t depth, SchemaLayout* top,
                         uint32_t* nested);
    uint64_t CheckIndex(uint32_t number, Index& index);
    uint64_t CheckBTree(uint32_t number, Index& index);
    uint64_t CheckSpatial(uint32_t number, Index& index);
    uint64_t CheckTemporal(uint32_t number, Index& index);
    uint64_t CheckPattern(uint32_t number, Index& index);
    uint64_t CheckList(uint32_t number, Index& index);
    // The field record of a segment's field number (>= 0) in the flattened numbering of the
    // index code: the top-level fields, then for each top-level SUB_TABLE field its block of
    // nestedFieldTotal numbers (its own sub-fields first, then the blocks of its SUB_TABLE
    // sub-fields).  Indexes reach the top-level fields and the direct sub-fields of top-level
    // SUB_TABLE fields; null for any other number.  Needs the laid-out nested totals.
    Field* SegmentField(int32_t number, bool* subField) const;
};

// Works in place on the caller's fields: it sets offsets, lengths and nested totals, and calls
// itself for the row of each SUB_TABLE field. Offsets count from the start of the level's own
// fields, without the object header. After a failure the fields before the failing one are already
// changed, so the schema is usable only when the result is 0.
uint64_t Checker::LayOutLevel(Field* fields, uint32_t count, int64_t parent, uint32_t depth, SchemaLayout* top,
                              uint32_t* nested) {
    if (count != 0 && !fields) return FormatEngineError(md, ENGINE_INVALID_RANGE);
    // The object is depth 0, so rows at depths 1 to 255 pass and one at 256 fails. This bounds the
    // recursion here and in the later walks over a checked schema.
    if (depth > MAX_NESTING) return TooLarge();
    // The end of the fixed fields laid out so far. Variable fields do not move it, so all variable
    // fields of a level get the same offset, the end of its fixed part.
    uint32_t running = 0;
    const Field* firstVariable = nullptr;
    uint32_t below = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Field& field = fields[i];
        // Must come before the name is measured. The message gets the field number and -1 at the
        // top level, or the SUB_TABLE field's number and the sub-field's number inside a row.
        if (!field.name || field.name[0] == 0)
            return parent < 0 ? FormatEngineError(md, ENGINE_FIELD_NAME, nullptr, nullptr, i, -1)
                              : FormatEngineError(md, ENGINE_FIELD_NAME, nullptr, nullptr, parent, i);
        // The 34 bytes are the field record and the two-byte terminator of its name, so a name of
        // two characters adds 38. UnroundedSize repeats this sum and must change with it.
        size += 34 + 2ull * crt::wcslen(field.name);
        // A SUB_TABLE field sets firstVariable as well, so a fixed field after one is refused too.
        if (IsFixedFieldType(field.type) && firstVariable)
            return FormatEngineError(md, ENGINE_FIELD_ORDER, firstVariable->name, field.name);
        // Both counters run over all levels, not one. Keeping records within 0xFFFF is what makes
        // the u16 cast of the nested total below lossless.
        if (++records > MAX_RECORDS || size > MAX_BLOCK) return TooLarge();
        ++below;
        if (field.type == CQuarnix::SUB_TABLE) {
            if (!firstVariable) firstVariable = &field;
            field.offset = running;
            field.length = std::max<uint32_t>(field.length, 4);
            if (top) {
                top->minimumSize += 4;
                top->expectedSize += field.length;
            }
            uint32_t sub = 0;
            // Passing no top keeps the row's fields out of the object's sizes: the object counts
            // only the SUB_TABLE field itself.
            if (uint64_t result = LayOutLevel(field.subFields, field.subFieldTotal, i, depth + 1, nullptr, &sub))
                return result;
            field.nestedFieldTotal = static_cast<uint16_t>(sub);
            // The nested total covers every level below. A SUB_TABLE with three sub-fields, one of
            // them a SUB_TABLE of three plain fields, gets 3 + 3 = 6.
            below += sub;
            continue;
        }
        // Whatever the caller left in these members is cleared, since they are stored with the
        // record and compared again by StoredSchemaIsSound.
        field.subFieldTotal = 0;
        field.nestedFieldTotal = 0;
        field.subFields = nullptr;
        uint32_t typeSize = 0, alignment = 1;
        if (!FieldTypeLayout(field.type, &typeSize, &alignment))
            return FormatEngineError(md, ENGINE_FIELD_TYPE, table, field.name, field.type);
        if (IsFixedFieldType(field.type)) {
            const uint32_t pad = FieldPadding(running, FixedFieldAlignment(field.type, packing));
            // Only an ARRAY keeps the caller's length; other fixed fields take the size of their
            // type. This local hides the member size, which holds the running block size.
            const uint32_t size = field.type == CQuarnix::ARRAY ? field.length : typeSize;
            // Added in 64 bits, because an ARRAY length near the top of 32 bits would wrap and
            // pass. With running 5, a padding of 3 and a 4-byte type, the field gets offset 8 and
            // running becomes 12.
            if (uint64_t{running} + pad + size > MAX_BLOCK) return TooLarge();
            field.offset = running + pad;
            field.length = size;
            if (top) {
                top->fixedSize += size + pad;
                top->minimumSize += size + pad;
                top->expectedSize += size + pad;
            }
            running = field.offset + size;
            continue;
        }
        if (!firstVariable) firstVariable = &field;
        field.offset = running;
        if (field.type == CQuarnix::PATTERN2D || field.type == CQuarnix::PATTERN3D) {
            const uint32_t point = field.type == CQuarnix::PATTERN2D ? 8 : 12;
            // Cuts the length down to 4 bytes plus whole points. A PATTERN2D field of 31 bytes has
            // room for 27 / 8 = 3 points and becomes 4 + 24 = 28; a length below 4 becomes 4.
            field.length = field.length < 4 ? 4 : 4 + (field.length - 4) / point * point;
        } else {
            field.length = std::max(field.length, typeSize);
        }
        if (top) {
            // The minimum counts a variable field with the size of its type alone, the expected
            // size with its full length.
            top->minimumSize += typeSize;
            top->expectedSize += field.length;
        }
    }
    if (nested) *nested = below;
    return 0;
}

// The numbering is also the order in which BlockWriter lays out the records, so a valid number
// equals the record's position in a stored block.
Field* Checker::SegmentField(int32_t number, bool* subField) const {
    *subField = false;
    if (number < 0) return nullptr;
    if (static_cast<uint32_t>(number) < schema.fieldTotal) return &schema.fields[number];
    // With three top-level fields, where field 1 is a SUB_TABLE of two sub-fields and nested total
    // 5 and field 2 is another SUB_TABLE, number 4 gives k = 1, the second sub-field of field 1.
    // Number 6 gives k = 3, past its direct sub-fields, so null. Number 8 gives k = 5, which less
    // 5 is the first sub-field of field 2.
    uint32_t k = static_cast<uint32_t>(number) - schema.fieldTotal;
    for (uint32_t i = 0; i < schema.fieldTotal; ++i) {
        Field& field = schema.fields[i];
        if (field.type != CQuarnix::SUB_TABLE) continue;
        if (k < field.subFieldTotal) {
            *subField = true;
            return &field.subFields[k];
        }
        if (k < field.nestedFieldTotal) return nullptr; // a field of a nested SUB_TABLE
        k -= field.nestedFieldTotal;
    }
    return nullptr;
}

// Sums the bytes of the key's segments and stores the key length in 4-byte words. It derives
// MULTI_ENTRY and VARIABLE_KEY on the way. The field lengths it adds are those LayOutLevel has
// set, so the fields must be laid out first.
uint64_t Checker::CheckBTree(uint32_t number, Index& index) {
    const bool wide = (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
    uint64_t bytes = 0;
    for (uint32_t t = 0; t < index.segmentTotal; ++t) {
        Segment& segment = index.segments[t];
        if (segment.field < -2) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
        // Field numbers -1 and -2 name no schema field. Number -1 takes 8 bytes with 64-bit object
        // IDs and 4 without, -2 takes 4, and DESCENDING is the only mode bit either may carry.
        if (segment.field < 0) {
            bytes += segment.field == -1 && wide ? 8 : 4;
            if (segment.mode & ~uint32_t{CQuarnix::DESCENDING})
                return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
            continue;
        }
        bool sub = false;
        const Field* field = SegmentField(segment.field, &sub);
        // Numbers from fieldTotal up can only mean sub-fields, so one such segment makes the whole
        // index multi-entry.
        if (static_cast<uint32_t>(segment.field) >= schema.fieldTotal) index.flags |= CQuarnix::MULTI_ENTRY;
        if (!field) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
        switch (field->type) {
            case CQuarnix::SBSTR:
            case CQuarnix::BSTR:
            case CQuarnix::SUB_TABLE:
            case CQuarnix::RECT:
            case CQuarnix::CUBE:
                return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, t, number);
            default:
                break;
        }
        bytes += field->length;
        if (IsFixedFieldType(field->type)) {
            if (segment.mode & ~uint32_t{CQuarnix::DESCENDING})
                return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
            continue;
        }
        index.flags |= CQuarnix::VARIABLE_KEY;
        constexpr uint32_t bothCases = CQuarnix::TO_UPPER_CASE | CQuarnix::TO_LOWER_CASE;
        // Variable fields accept more mode bits than fixed ones, but not both case conversions at
        // once.
        if ((segment.mode & ~0x3EFu) || (segment.mode & bothCases) == bothCases)
            return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
    }
    // A second pass is needed because MULTI_ENTRY may have been set by a segment that follows the
    // one with -2.
    for (uint32_t t = 1; t < index.segmentTotal; ++t)
        if (index.segments[t].field == -2 && !(index.flags & CQuarnix::MULTI_ENTRY))
            return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
    // A key with a variable part takes one more word. A 4-byte field and a variable field of
    // length 20 give 24 + 4 = 28 bytes, or 7 words.
    if (index.flags & CQuarnix::VARIABLE_KEY) bytes += 4;
    // A key of no words cannot be stored or compared: a tree over empty ARRAY fields only.
    if (bytes == 0) return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, 0, number);
    if ((bytes + 3) / 4 > UINT32_MAX) return TooLarge();
    // Rounds up to whole words: 10 bytes give 13 / 4 = 3.
    index.length = static_cast<uint32_t>((bytes + 3) / 4);
    return 0;
}

// Takes exactly one RECT or CUBE field. The count is tested before segments[0] is read, since an
// index without segments may have a null array.
uint64_t Checker::CheckSpatial(uint32_t number, Index& index) {
    index.length = 0;
    if (index.segmentTotal != 1) return FormatEngineError(md, ENGINE_SEGMENT_COUNT, nullptr, nullptr, number);
    Segment& segment = index.segments[0];
    bool sub = false;
    const Field* field = SegmentField(segment.field, &sub);
    if (!field) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, 0, number);
    if (sub) index.flags |= CQuarnix::MULTI_ENTRY;
    if (field->type != CQuarnix::RECT && field->type != CQuarnix::CUBE)
        return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, 0, number);
    index.length = (field->length + 3) / 4;
    // The mode has no meaning for this index, so it is stored as 0; a stored block with another
    // value then fails the comparison in StoredSchemaIsSound.
    segment.mode = 0;
    return 0;
}

// Takes two segments, the two ends, which must both be top-level fields or both sub-fields and
// have the same type, DATE or FILETIME.
uint64_t Checker::CheckTemporal(uint32_t number, Index& index) {
    index.length = 0;
    if (index.segmentTotal != 2) return FormatEngineError(md, ENGINE_SEGMENT_COUNT, nullptr, nullptr, number);
    const Field* ends[2] = {};
    bool subs[2] = {};
    for (uint32_t t = 0; t < 2; ++t) {
        ends[t] = SegmentField(index.segments[t].field, &subs[t]);
        if (!ends[t]) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
    }
    if (subs[0] != subs[1]) return FormatEngineError(md, ENGINE_MULTI_ENTRY_SEGMENT, nullptr, nullptr, 1, number);
    for (uint32_t t = 0; t < 2; ++t) {
        const uint32_t type = ends[t]->type;
        // The comparison with ends[0] does nothing for the first end and ties the second to its
        // type, so a DATE paired with a FILETIME is reported on segment 1.
        if ((type != CQuarnix::DATE && type != CQuarnix::FILETIME) || type != ends[0]->type)
            return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, t, number);
    }
    // Both ends together in 4-byte words: two ends of 8 bytes give (16 + 3) / 4 = 4.
    index.length = (ends[0]->length + ends[1]->length + 3) / 4;
    if (subs[0]) index.flags |= CQuarnix::MULTI_ENTRY;
    index.segments[0].mode = 0;
    return 0;
}

uint64_t Checker::CheckPattern(uint32_t number, Index& index) {
    index.flags = CQuarnix::COMMIT_MAINTAINED;
    index.length = 0;
    if (index.segmentTotal != 1) return FormatEngineError(md, ENGINE_SEGMENT_COUNT, nullptr, nullptr, number);
    Segment& segment = index.segments[0];
    bool sub = false;
    const Field* field = SegmentField(segment.field, &sub);
    if (!field) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, 0, number);
    if (field->type != CQuarnix::PATTERN2D && field->type != CQuarnix::PATTERN3D)
        return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, 0, number);
    // The key length does not depend on the field's length. It is 2 or 3 words by the dimension of
    // the pattern and one more for a sub-field, so a PATTERN3D sub-field gives 4.
    index.length = (field->type == CQuarnix::PATTERN2D ? 2 : 3) + (sub ? 1 : 0);
    if (sub) index.flags |= CQuarnix::MULTI_ENTRY;
    segment.mode = 0;
    return 0;
}

// Tells word segments (TOKEN_FIELD) from plain ones. Plain segments must be fixed top-level
// fields, and their lengths add up in binaryLength; word segments add nothing to it. A list
// without segments passes with a binaryLength of 0.
uint64_t Checker::CheckList(uint32_t number, Index& index) {
    if (index.maxObjects > 50) return FormatEngineError(md, ENGINE_LIST_CAPACITY, nullptr, nullptr, number, index.maxObjects);
    index.flags = CQuarnix::COMMIT_MAINTAINED;
    index.binaryLength = 0;
    // Set by a word segment on a top-level field; a plain segment that comes later is then
    // refused.
    bool afterWord = false;
    for (uint32_t t = 0; t < index.segmentTotal; ++t) {
        const Segment& segment = index.segments[t];
        if (segment.mode & ~0xDCu) return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
        // The special numbers -1 and -2 of a B_TREE segment are not accepted in a list.
        if (segment.field < 0) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
        const bool word = (segment.mode & CQuarnix::TOKEN_FIELD) != 0;
        bool sub = false;
        const Field* field = SegmentField(segment.field, &sub);
        if (!field) return FormatEngineError(md, ENGINE_SEGMENT_FIELD, table, nullptr, t, number);
        // A sub-field can only be a word segment, and only of a string type or ARRAY. Such a
        // segment is done here and does not reach the tests for top-level fields.
        if (sub) {
            if (!word) return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
            index.flags |= CQuarnix::MULTI_ENTRY;
            switch (field->type) {
                case CQuarnix::ASTR:
                case CQuarnix::USTR:
                case CQuarnix::SBSTR:
                case CQuarnix::BSTR:
                case CQuarnix::ARRAY:
                    continue;
                default:
                    return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, t, number);
            }
        }
        if (word) {
            // ARRAY is the one fixed type that can hold words.
            if (IsFixedFieldType(field->type) && field->type != CQuarnix::ARRAY)
                return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, t, number);
            afterWord = true;
            continue;
        }
        if (afterWord) return FormatEngineError(md, ENGINE_SEGMENT_MODE, nullptr, nullptr, t, number);
        if (!IsFixedFieldType(field->type)) return FormatEngineError(md, ENGINE_SEGMENT_TYPE, nullptr, nullptr, t, number);
        index.binaryLength = static_cast<uint16_t>(index.binaryLength + (field->length & 0xFFFF));
    }
    return 0;
}

// Adds the index and its segments to the block size, then hands over to the check of its type.
// Field layout must be complete by now, because the checks read field lengths and nested totals.
uint64_t Checker::CheckIndex(uint32_t number, Index& index) {
    size += SCHEMA_INDEX_SIZE + uint64_t{SCHEMA_SEGMENT_SIZE} * index.segmentTotal;
    // After this test a check may read any segment below segmentTotal without testing the pointer.
    if (size > MAX_BLOCK || (index.segmentTotal != 0 && !index.segments)) return TooLarge();
    // Flags are derived, never taken from the caller: the check of the type sets them again from
    // the segments.
    index.flags = 0;
    switch (index.type) {
        case CQuarnix::B_TREE:
            return CheckBTree(number, index);
        case CQuarnix::S_TREE:
            return CheckSpatial(number, index);
        case CQuarnix::T_TREE:
            return CheckTemporal(number, index);
        case CQuarnix::PATTERN:
            return CheckPattern(number, index);
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
            return CheckList(number, index);
        default:
            return FormatEngineError(md, ENGINE_INVALID_INDEX, table, nullptr, index.type, number);
    }
}

// ----- the stored forms ------------------------------------------------------------------------

// Writes the field records of a checked schema level by level with their names, into a block
// whose pointer words are offsets.
struct BlockWriter {
    uint8_t* block;
    uint64_t records; // offset of the next free field record
    uint64_t names;   // offset of the next name

    // Copies the name with its terminator and returns the offset where it starts, which goes into
    // the field record in place of a pointer.
    uint64_t WriteName(const char16_t* name) {
        const uint64_t at = names;
        const size_t bytes = 2 * (crt::wcslen(name) + 1);
        std::memcpy(block + names, name, bytes);
        names += bytes;
        return at;
    }
    void WriteLevel(const Field* fields, uint32_t count) {
        // The whole level is reserved before any row below it is written, so the records of one
        // level lie side by side and can be indexed as an array.
        const uint64_t first = records;
        records += uint64_t{SCHEMA_FIELD_SIZE} * count;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* out = block + first + uint64_t{SCHEMA_FIELD_SIZE} * i;
            le::Put<uint32_t>(out, fields[i].type);
            le::Put<uint32_t>(out + 4, fields[i].offset);
            le::Put<uint32_t>(out + 8, fields[i].length);
            le::Put<uint16_t>(out + 12, fields[i].subFieldTotal);
            le::Put<uint16_t>(out + 14, fields[i].nestedFieldTotal);
            le::Put<uint64_t>(out + 16, WriteName(fields[i].name));
        }
        // Rows follow only after the whole level. For a SUB_TABLE A with sub-fields x and y and a
        // plain field B, the records come out as A, B, x, y, and the names in the same order. A
        // row therefore lies after its SUB_TABLE record, which LinkBlock insists on.
        for (uint32_t i = 0; i < count; ++i) {
            if (fields[i].type != CQuarnix::SUB_TABLE) continue;
            // Must be stored before the recursive call, which moves records past the row.
            le::Put<uint64_t>(block + first + uint64_t{SCHEMA_FIELD_SIZE} * i + 24, records);
            WriteLevel(fields[i].subFields, fields[i].subFieldTotal);
        }
    }
};

uint32_t CountRecords(const Field* fields, uint32_t count) {
    uint32_t n = count;
    for (uint32_t i = 0; i < count; ++i)
        if (fields[i].type == CQuarnix::SUB_TABLE) n += CountRecords(fields[i].subFields, fields[i].subFieldTotal);
    return n;
}

// The size before rounding, by the same sums as the Checker's. It expects a schema that has passed
// CheckSchema: names are measured without a null test and the depth of the recursion is not
// limited here.
uint64_t UnroundedSize(const CQuarnix::Schema& schema, uint32_t* recordCount) {
    uint64_t size = SCHEMA_HEADER_SIZE;
    struct Walk {
        static void Names(const Field* fields, uint32_t count, uint64_t* size) {
            for (uint32_t i = 0; i < count; ++i) {
                *size += 34 + 2ull * crt::wcslen(fields[i].name);
                if (fields[i].type == CQuarnix::SUB_TABLE)
                    Names(fields[i].subFields, fields[i].subFieldTotal, size);
            }
        }
    };
    Walk::Names(schema.fields, schema.fieldTotal, &size);
    for (uint32_t j = 0; j < schema.indexTotal; ++j)
        size += SCHEMA_INDEX_SIZE + uint64_t{SCHEMA_SEGMENT_SIZE} * schema.indexes[j].segmentTotal;
    *recordCount = CountRecords(schema.fields, schema.fieldTotal);
    return size;
}

// Writes a stored form (file form, or serialised with the caller's header bytes 20-23 and
// indexes 0 without indexes) of a checked schema with records field records.
void WriteStoredForm(const CQuarnix::Schema& schema, uint32_t records, bool serialised, uint8_t* block) {
    le::Put<uint16_t>(block, schema.indexLockOrder);
    le::Put<uint16_t>(block + 2, schema.indexTotal);
    // Table ID and lock order here, and the table name and index path words at 24 and 32, are left
    // 0 because they belong to the open table; LinkBlock fills them in.
    le::Put<uint32_t>(block + 4, 0);
    le::Put<uint32_t>(block + 8, 0);
    le::Put<uint16_t>(block + 12, schema.fieldTotal);
    le::Put<uint16_t>(block + 14, static_cast<uint16_t>(records));
    le::Put<uint32_t>(block + 16, schema.flags);
    if (serialised)
        std::memcpy(block + 20, reinterpret_cast<const uint8_t*>(&schema) + 20, 4);
    else
        le::Put<uint32_t>(block + 20, 0);
    le::Put<uint64_t>(block + 24, 0);
    le::Put<uint64_t>(block + 32, 0);
    le::Put<uint64_t>(block + 40, SCHEMA_HEADER_SIZE);
    // The parts follow each other as header, field records, index records, segments, names. Each
    // start is computed from the end of the part before, so a new part has to be added to the size
    // sums as well.
    const uint64_t indexes = SCHEMA_HEADER_SIZE + uint64_t{SCHEMA_FIELD_SIZE} * records;
    le::Put<uint64_t>(block + 48, serialised && schema.indexTotal == 0 ? 0 : indexes);
    uint64_t segments = indexes + uint64_t{SCHEMA_INDEX_SIZE} * schema.indexTotal;
    for (uint32_t j = 0; j < schema.indexTotal; ++j) {
        const Index& index = schema.indexes[j];
        uint8_t* out = block + indexes + uint64_t{SCHEMA_INDEX_SIZE} * j;
        out[0] = index.flags;
        out[1] = index.type;
        le::Put<uint16_t>(out + 2, index.segmentTotal);
        le::Put<uint32_t>(out + 4, index.length);
        le::Put<uint64_t>(out + 8, segments);
        // The segments of all indexes share one array, and the running offset goes on from one
        // index to the next. After the last index it is the place where the names begin.
        for (uint32_t t = 0; t < index.segmentTotal; ++t, segments += SCHEMA_SEGMENT_SIZE) {
            le::Put<int32_t>(block + segments, index.segments[t].field);
            le::Put<uint32_t>(block + segments + 4, index.segments[t].mode);
        }
    }
    BlockWriter writer{block, SCHEMA_HEADER_SIZE, segments};
    writer.WriteLevel(schema.fields, schema.fieldTotal);
}

// Where a name with its terminator ends inside [block, block + length), or 0 when it does not.
uint64_t NameEnd(const uint8_t* block, uint64_t length, uint64_t offset) {
    // An odd offset is refused because names are UTF-16. The result 0 cannot be mistaken for an
    // end, since the smallest possible end is 2.
    if (offset % 2 || offset >= length) return 0;
    for (uint64_t at = offset; at + 2 <= length; at += 2)
        if (block[at] == 0 && block[at + 1] == 0) return at + 2;
    return 0;
}

// An array of count records of size bytes at an offset, 8-byte aligned, inside [from, to).
bool ArrayInside(uint64_t offset, uint64_t count, uint32_t size, uint64_t from, uint64_t to) {
    // The test against to comes before the subtraction, which would otherwise wrap for an offset
    // past the end. The product is taken in 64 bits, so a 16-bit count cannot overflow it.
    return offset % 8 == 0 && offset >= from && offset <= to && count * size <= to - offset;
}

// Checks a stored block and turns its offsets into pointers.  False (the block then partly
// linked, never used) when something lies outside.  *dataEnd receives the offset after the
// last field record's name.
bool LinkBlock(uint8_t* block, uint64_t length, uint32_t tableId, uint32_t lockOrder, const char16_t* tableName,
               const char16_t* indexPath, uint64_t* dataEnd) {
    if (length < SCHEMA_HEADER_SIZE) return false;
    const uint16_t indexTotal = le::Get<uint16_t>(block + 2);
    const uint16_t fieldTotal = le::Get<uint16_t>(block + 12);
    const uint16_t records = le::Get<uint16_t>(block + 14);
    const uint64_t fields = le::Get<uint64_t>(block + 40);
    const uint64_t indexes = le::Get<uint64_t>(block + 48);
    if (fieldTotal > records || !ArrayInside(fields, records, SCHEMA_FIELD_SIZE, SCHEMA_HEADER_SIZE, length))
        return false;
    if (indexTotal != 0 && !ArrayInside(indexes, indexTotal, SCHEMA_INDEX_SIZE, SCHEMA_HEADER_SIZE, length))
        return false;
    const uint64_t recordsEnd = fields + uint64_t{SCHEMA_FIELD_SIZE} * records;
    // A fallback for a block without field records. Otherwise the end of the last record's name
    // replaces it, because BlockWriter writes that name last.
    uint64_t end = indexTotal ? indexes + uint64_t{SCHEMA_INDEX_SIZE} * indexTotal : recordsEnd;
    for (uint32_t j = 0; j < indexTotal; ++j) {
        uint8_t* index = block + indexes + uint64_t{SCHEMA_INDEX_SIZE} * j;
        const uint16_t count = le::Get<uint16_t>(index + 2);
        const uint64_t segments = le::Get<uint64_t>(index + 8);
        // An index without segments gets a null pointer, whatever its offset word says.
        if (count == 0) {
            le::Put<uint8_t*>(index + 8, nullptr);
            continue;
        }
        if (!ArrayInside(segments, count, SCHEMA_SEGMENT_SIZE, SCHEMA_HEADER_SIZE, length)) return false;
        end = std::max(end, segments + uint64_t{SCHEMA_SEGMENT_SIZE} * count);
        le::Put<uint8_t*>(index + 8, block + segments);
    }
    // Runs over the records of all levels as one flat array, so nested fields are linked without
    // recursion.
    for (uint32_t k = 0; k < records; ++k) {
        uint8_t* field = block + fields + uint64_t{SCHEMA_FIELD_SIZE} * k;
        const uint64_t name = le::Get<uint64_t>(field + 16);
        const uint64_t nameEnd = NameEnd(block, length, name);
        if (nameEnd == 0) return false;
        le::Put<uint8_t*>(field + 16, block + name);
        if (k + 1 == records) end = nameEnd;
        const uint16_t subCount = le::Get<uint16_t>(field + 12);
        if (le::Get<uint32_t>(field) != CQuarnix::SUB_TABLE || subCount == 0) {
            le::Put<uint8_t*>(field + 24, nullptr);
            continue;
        }
        // A row's records follow their SUB_TABLE record inside the record array.
        const uint64_t sub = le::Get<uint64_t>(field + 24);
        // Starting the allowed range at record k + 1 makes links point forward only. No row can
        // contain its own SUB_TABLE record, so later walks down the rows come to an end.
        if (!ArrayInside(sub, subCount, SCHEMA_FIELD_SIZE, fields + uint64_t{SCHEMA_FIELD_SIZE} * (k + 1),
                         recordsEnd))
            return false;
        le::Put<uint8_t*>(field + 24, block + sub);
    }
    // The header is completed last. The name and path pointers are stored as given, not copied, so
    // both strings must live as long as the linked block is used.
    le::Put<uint32_t>(block + 4, tableId);
    le::Put<uint32_t>(block + 8, lockOrder);
    le::Put<const char16_t*>(block + 24, tableName);
    le::Put<const char16_t*>(block + 32, indexPath);
    le::Put<uint8_t*>(block + 40, block + fields);
    le::Put<uint8_t*>(block + 48, indexTotal ? block + indexes : nullptr);
    if (dataEnd) *dataEnd = end;
    return true;
}

} // namespace

// The schema is const, but the arrays it points to are not: offsets, lengths, totals, flags and
// some modes are written back into the caller's fields and indexes. Fields go first, then indexes,
// then the lock order, as each step reads what the one before derived.
uint64_t CheckSchema(MetaData* md, const char16_t* tableName, const CQuarnix::Schema& schema,
                     SchemaLayout* layout) {
    *layout = SchemaLayout();
    const uint32_t header = (schema.flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 10 : 6;
    // All sizes start with the object header, 10 bytes with 64-bit object IDs and 6 without, while
    // field offsets do not include it.
    layout->headerSize = layout->fixedSize = layout->minimumSize = layout->expectedSize = header;
    Checker checker{md, tableName, schema, SchemaPacking(schema.flags)};
    if (uint64_t result = checker.LayOutLevel(schema.fields, schema.fieldTotal, -1, 0, layout, nullptr))
        return result;
    layout->recordCount = checker.records;
    // Only variable fields add to the minimum without adding to the fixed size, so a difference
    // means that there is at least one.
    if (layout->minimumSize != layout->fixedSize) {
        // An object with variable fields is expected to take 12 bytes more than its fields, and at
        // least 20: a 6-byte header, a 4-byte field and a variable field of 10 give 20 + 12 = 32.
        layout->expectedSize = std::max(layout->expectedSize + 12, 20u);
        for (uint32_t i = 0; i < schema.fieldTotal; ++i)
            if (!IsFixedFieldType(schema.fields[i].type)) {
                layout->firstVariableField = static_cast<int32_t>(i);
                break;
            }
    }
    if (schema.indexTotal != 0 && !schema.indexes) return FormatEngineError(md, ENGINE_INVALID_RANGE);
    for (uint32_t j = 0; j < schema.indexTotal; ++j)
        if (uint64_t result = checker.CheckIndex(j, schema.indexes[j])) return result;
    const uint32_t lockIndex = schema.indexLockOrder;
    if (lockIndex != 0 && lockIndex <= schema.indexTotal) {
        // The lock order counts indexes from 1, with 0 for none, so 2 means indexes[1].
        // MULTI_ENTRY is known only after CheckIndex has run, which is why this test follows the
        // loop.
        const Index& index = schema.indexes[lockIndex - 1];
        if (index.type != CQuarnix::B_TREE || (index.flags & CQuarnix::MULTI_ENTRY))
            return FormatEngineError(md, ENGINE_INDEX_LOCK_ORDER, tableName);
    }
    // The unrounded size. The cast loses nothing, because each addition was held to MAX_BLOCK.
    layout->blockSize = static_cast<uint32_t>(checker.size);
    return 0;
}

uint32_t SchemaBlockSize(const CQuarnix::Schema& schema, uint32_t* recordCount) {
    // Rounds up to a multiple of 4, so 102 bytes become 104.
    return static_cast<uint32_t>((UnroundedSize(schema, recordCount) + 3) & ~uint64_t{3});
}

// Returns a bare Windows code, not a result word, and stores no message. Nothing is written unless
// the record count agrees and the rounded size fits.
uint32_t SerialiseSchema(const CQuarnix::Schema* schema, uint8_t* start, uint8_t* end, uint16_t records,
                         uint8_t** namesEnd) {
    uint32_t counted = 0;
    const uint64_t size = UnroundedSize(*schema, &counted);
    const uint64_t rounded = (size + 3) & ~uint64_t{3};
    // The order of start and end is tested before their difference is taken as unsigned, where a
    // negative one would look like a huge buffer.
    if (counted != records || end < start || static_cast<uint64_t>(end - start) < rounded)
        return ERROR_INSUFFICIENT_BUFFER;
    WriteStoredForm(*schema, records, true, start);
    // Clears the rounding bytes, so that equal schemas do not differ in leftover memory: for a
    // size of 102 these are bytes 102 and 103. *namesEnd points before them.
    std::memset(start + size, 0, rounded - size);
    if (namesEnd) *namesEnd = start + size;
    return 0;
}

// The schema must have passed CheckSchema with this layout, and the block must hold
// layout.blockSize bytes; no rounding bytes are added.
void WriteSchemaFileForm(const CQuarnix::Schema& schema, const SchemaLayout& layout, uint8_t* block) {
    WriteStoredForm(schema, layout.recordCount, false, block);
}

// Links a serialised block in place. The schema returned is the buffer itself, so it lives only as
// long as the buffer does. *length is the whole buffer, while *dataEnd marks where the schema's
// own data stops.
uint32_t RelocateSchemaBlock(uint8_t* start, uint8_t* end, uint32_t tableId, uint32_t lockOrder,
                             const char16_t* tableName, const char16_t* indexPath, CQuarnix::Schema** schema,
                             uint32_t* length, uint8_t** dataEnd) {
    *schema = nullptr;
    *length = 0;
    if (!start || end < start || static_cast<uint64_t>(end - start) > UINT32_MAX) return ERROR_INSUFFICIENT_BUFFER;
    // The records are read in place: the block must be aligned as a heap block is.
    if (reinterpret_cast<uintptr_t>(start) % 8) return ERROR_INSUFFICIENT_BUFFER;
    const uint64_t size = static_cast<uint64_t>(end - start);
    uint64_t data = 0;
    // On failure *schema stays null, but the buffer may already hold some pointers, so it cannot
    // be tried again without fresh bytes.
    if (!LinkBlock(start, size, tableId, lockOrder, tableName, indexPath, &data)) return ERROR_INSUFFICIENT_BUFFER;
    *schema = reinterpret_cast<CQuarnix::Schema*>(start);
    *length = static_cast<uint32_t>(size);
    if (dataEnd) *dataEnd = start + data;
    return 0;
}

bool LinkSchemaBlock(uint8_t* block, uint32_t length, uint32_t tableId, uint32_t lockOrder,
                     const char16_t* tableName, const char16_t* indexPath) {
    return LinkBlock(block, length, tableId, lockOrder, tableName, indexPath, nullptr);
}

// Runs the full check on a copy and compares what it derives with what is stored. The copy is
// needed because CheckSchema overwrites the values to be compared. A lack of memory also gives
// false, so false alone does not prove damage.
bool StoredSchemaIsSound(MetaData* md, const CQuarnix::Schema& live, uint32_t blockSize, SchemaLayout* layout) {
    const uint64_t size = SchemaCopySize(blockSize, live.tableName, nullptr, false);
    // Allocated as 64-bit words so that the schema and its pointers are aligned; 205 bytes take
    // 212 / 8 = 26 words.
    std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[(size + 7) / 8]);
    if (!buffer) return false;
    auto* copy = reinterpret_cast<CQuarnix::Schema*>(buffer.get());
    CopySchemaOut(&live, blockSize, false, reinterpret_cast<uint8_t*>(copy));
    // The record count comes from walking down the rows, so it also shows whether the stored total
    // fits the tree. When the check itself fails, its message is left in md.
    if (CheckSchema(md, live.tableName, *copy, layout) != 0 || layout->blockSize != blockSize ||
        layout->recordCount != live.nestedFieldTotal)
        return false;
    // Covers all levels, because the records lie in one array. Names are not compared: the copy's
    // are the same bytes.
    for (uint32_t k = 0; k < live.nestedFieldTotal; ++k) {
        const CQuarnix::SchemaField &a = live.fields[k], &b = copy->fields[k];
        if (a.type != b.type || a.offset != b.offset || a.length != b.length || a.subFieldTotal != b.subFieldTotal ||
            a.nestedFieldTotal != b.nestedFieldTotal)
            return false;
    }
    for (uint32_t j = 0; j < live.indexTotal; ++j) {
        const CQuarnix::SchemaIndex &a = live.indexes[j], &b = copy->indexes[j];
        // CheckIndex cleared the copy's flags and derived them anew, so a stored flag that the
        // segments do not justify shows up here.
        if (a.flags != b.flags || a.type != b.type || a.length != b.length || a.segmentTotal != b.segmentTotal)
            return false;
        for (uint32_t g = 0; g < a.segmentTotal; ++g)
            if (a.segments[g].field != b.segments[g].field || a.segments[g].mode != b.segments[g].mode) return false;
    }
    return true;
}

// Goes by the field types alone and needs no layout; -1 when all top-level fields are fixed.
int32_t FirstVariableField(const CQuarnix::Schema& schema) {
    for (uint32_t i = 0; i < schema.fieldTotal; ++i)
        if (!IsFixedFieldType(schema.fields[i].type)) return static_cast<int32_t>(i);
    return -1;
}

// The bytes CopySchemaOut writes for the same arguments, so the two must change together. A block
// of 200 bytes with the name "Log" takes 200 + 2 * 4 = 208. The name must not be null; a null path
// adds nothing.
uint64_t SchemaCopySize(uint32_t blockSize, const char16_t* name, const char16_t* path, bool copyPath) {
    uint64_t size = blockSize + 2 * (crt::wcslen(name) + 1);
    if (copyPath && path) size += 2 * (crt::wcslen(path) + 1);
    return size;
}

// Makes a copy that no longer refers to the live block: the block's bytes, then the table name,
// then the path when asked for. The destination must have the room that SchemaCopySize gives.
void CopySchemaOut(const CQuarnix::Schema* live, uint32_t blockSize, bool copyPath, uint8_t* destination) {
    const uint8_t* source = reinterpret_cast<const uint8_t*>(live);
    std::memcpy(destination, source, blockSize);
    auto* copy = reinterpret_cast<CQuarnix::Schema*>(destination);
    // After the plain copy the pointers still lead into the live block. This keeps a pointer's
    // distance from the block's start, so one to byte 64 of the source becomes destination + 64;
    // null stays null.
    const auto move = [&](auto* pointer) {
        using T = decltype(pointer);
        if (!pointer) return pointer;
        return reinterpret_cast<T>(destination + (reinterpret_cast<const uint8_t*>(pointer) - source));
    };
    uint8_t* cursor = destination + blockSize;
    const size_t nameBytes = 2 * (crt::wcslen(live->tableName) + 1);
    std::memcpy(cursor, live->tableName, nameBytes);
    copy->tableName = reinterpret_cast<const char16_t*>(cursor);
    cursor += nameBytes;
    // Without a copied path the pointer is cleared, so that the copy does not depend on the live
    // table's string.
    copy->indexPath = nullptr;
    if (copyPath && live->indexPath) {
        std::memcpy(cursor, live->indexPath, 2 * (crt::wcslen(live->indexPath) + 1));
        copy->indexPath = reinterpret_cast<const char16_t*>(cursor);
    }
    // The fields and indexes pointers must be moved before the loops below, which reach the copy's
    // records through them; otherwise they would change the live block.
    copy->fields = move(live->fields);
    copy->indexes = live->indexTotal ? move(live->indexes) : nullptr;
    for (uint32_t k = 0; k < live->nestedFieldTotal; ++k) {
        CQuarnix::SchemaField& field = copy->fields[k];
        field.name = move(field.name);
        field.subFields = move(field.subFields);
    }
    for (uint32_t j = 0; j < live->indexTotal; ++j) copy->indexes[j].segments = move(copy->indexes[j].segments);
}

bool UsableTableName(const char16_t* name) {
    if (!name || name[0] == 0) return false;
    // A single dot is refused only as the whole name; inside a longer name it is allowed.
    if (name[0] == u'.' && name[1] == 0) return false;
    for (const char16_t* c = name; *c; ++c) {
        if (*c == u'/' || *c == u'\\' || *c == u':' || *c < 0x20 || *c == 0x7F) return false;
        // Two dots in a row are refused anywhere, so "a..b" fails and "a.b" passes. Reading c[1]
        // stays inside the string, because c[0] is not the terminator.
        if (c[0] == u'.' && c[1] == u'.') return false;
    }
    return true;
}
