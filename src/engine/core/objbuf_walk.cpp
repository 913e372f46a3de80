// Walking object buffers: the size and step rules of the field types, and the Table's field,
// sub-field and row access.  Every walk stays inside the bounds it is given: a value that
// would pass them ends the walk with null.
#include "core/objbuf.h"
#include "core/fieldtypes.h"
#include "core/table.h"

#include <cstring>

using Field = CQuarnix::SchemaField;

namespace objbuf {

int64_t FixedSize(const Field& field) {
    return FixedValueSize(field.type, field.length);
}

const uint8_t* StepValue(uint32_t type, const uint8_t* p, const uint8_t* end) {
    if (!p || !end || end < p) return nullptr;
    const size_t available = static_cast<size_t>(end - p);
    switch (type) {
        case CQuarnix::ASTR: {
            const void* zero = std::memchr(p, 0, available);
            return zero ? static_cast<const uint8_t*>(zero) + 1 : nullptr;
        }
        case CQuarnix::USTR:
            for (size_t i = 0; available - i >= 2; i += 2)
                if (p[i] == 0 && p[i + 1] == 0) return p + i + 2;
            return nullptr;
        case CQuarnix::SBSTR: {
            if (available < 2) return nullptr;
            const size_t length = ReadU16(p) < 2 ? 2 : ReadU16(p);
            return length <= available ? p + length : nullptr;
        }
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D: {
            if (available < 4) return nullptr;
            const size_t length = StoredLength32(p);
            return length <= available ? p + length : nullptr;
        }
        default:
            return nullptr;
    }
}

const uint8_t* ValueEnd(const Field& field, const uint8_t* start, const uint8_t* end) {
    if (!start || !end || end < start) return nullptr;
    if (!IsFixedFieldType(field.type)) return StepValue(field.type, start, end);
    const int64_t size = FixedSize(field);
    if (size < 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(end - start)) return nullptr;
    return start + size;
}

namespace {

// Moves pos to where the field record's value begins in the element: element + offset for a
// fixed field, no earlier than element + offset for a variable one.  False when that lies
// past end.
bool PlaceField(const Field& field, const uint8_t* element, const uint8_t* end, const uint8_t** pos) {
    if (field.offset > static_cast<size_t>(end - element)) return false;
    const uint8_t* start = element + field.offset;
    if (IsFixedFieldType(field.type) || *pos < start) *pos = start;
    return true;
}

} // namespace

const uint8_t* FieldStart(const Field* fields, uint32_t target, const uint8_t* element, const uint8_t* end) {
    if (!fields || !element || !end || end < element) return nullptr;
    const uint8_t* pos = element;
    for (uint32_t i = 0; i < target; ++i) {
        if (IsFixedFieldType(fields[i].type)) continue;
        if (!PlaceField(fields[i], element, end, &pos)) return nullptr;
        pos = StepValue(fields[i].type, pos, end);
        if (!pos) return nullptr;
    }
    return PlaceField(fields[target], element, end, &pos) ? pos : nullptr;
}

const uint8_t* ElementEnd(const Field* fields, uint32_t count, const uint8_t* element, const uint8_t* end) {
    if (!element || !end || end < element || (count && !fields)) return nullptr;
    const uint8_t* pos = element;
    for (uint32_t i = 0; i < count; ++i) {
        if (!PlaceField(fields[i], element, end, &pos)) return nullptr;
        pos = ValueEnd(fields[i], pos, end);
        if (!pos) return nullptr;
    }
    return pos;
}

} // namespace objbuf

namespace {

using objbuf::FieldStart;
using objbuf::ValueEnd;

// The buffer that an access works on: the current object when buffer is null.  False when
// there is none or a buffer came without an end.
bool ResolveBuffer(const Table& table, uint8_t** buffer, uint8_t** end) {
    if (!*buffer) {
        *buffer = table.object;
        *end = table.object ? table.object + table.objectLength : nullptr;
    }
    return *buffer && *end && *end >= *buffer;
}

// The start of top-level variable field number field, walking the variable part from the
// first variable field; null when an earlier value cannot be stepped over, a fixed field lies
// on the way, or the start is not before end.  The field's own value is not checked.
const uint8_t* WalkToVariableField(const Table& table, uint32_t field, const uint8_t* buffer,
                                   const uint8_t* end) {
    const Field* fields = table.schema->fields;
    if (table.firstVariableField < 0 || field < static_cast<uint32_t>(table.firstVariableField))
        return nullptr;
    if (table.variableOffset > static_cast<size_t>(end - buffer)) return nullptr;
    const uint8_t* pos = buffer + table.variableOffset;
    for (uint32_t i = static_cast<uint32_t>(table.firstVariableField); i <= field; ++i) {
        if (fields[i].type & 1) return nullptr;
        if (i == field) break;
        pos = objbuf::StepValue(fields[i].type, pos, end);
        if (!pos) return nullptr;
    }
    return pos < end ? pos : nullptr;
}

// The top-level field record of a table that can be walked, or null.
const Field* TopLevelField(const Table& table, uint32_t field) {
    const CQuarnix::Schema* schema = table.schema;
    if (!schema || !schema->fields || field >= schema->fieldTotal) return nullptr;
    return &schema->fields[field];
}

// The sub-field records of a SUB_TABLE field, when subField names one of them.
bool HasSubField(const Field& field, uint32_t subField) {
    return field.type == CQuarnix::SUB_TABLE && field.subFields && subField < field.subFieldTotal;
}

// Sub-field subField in the row at row, checked to lie wholly before valueEnd (only a value of
// no bytes may start at it); null otherwise.
const uint8_t* SubFieldInRow(const Field& field, uint32_t subField, const uint8_t* row,
                             const uint8_t* valueEnd) {
    if (row >= valueEnd) return nullptr;
    const uint8_t* start = FieldStart(field.subFields, subField, row, valueEnd);
    if (!start || !ValueEnd(field.subFields[subField], start, valueEnd)) return nullptr;
    return start;
}

} // namespace

uint8_t* Table::LocateField(uint32_t field, uint8_t* buffer, uint8_t* end) const {
    const Field* record = TopLevelField(*this, field);
    if (!record || !ResolveBuffer(*this, &buffer, &end)) return nullptr;
    const uint8_t* start;
    if (record->type & 1) {
        const uint32_t header = ObjectHeaderSize();
        if (header > static_cast<size_t>(end - buffer)) return nullptr;
        start = FieldStart(record, 0, buffer + header, end);
    } else {
        start = WalkToVariableField(*this, field, buffer, end);
    }
    if (!start || !ValueEnd(*record, start, end)) return nullptr;
    return const_cast<uint8_t*>(start);
}

uint8_t* Table::LocateSubTableElement(uint32_t field, uint32_t subField, uint32_t row, uint8_t* buffer,
                                      uint8_t* end) const {
    const Field* record = TopLevelField(*this, field);
    if (!record) return nullptr;
    if (record->type & 1) return LocateField(field, buffer, end);
    if (!HasSubField(*record, subField) || !ResolveBuffer(*this, &buffer, &end)) return nullptr;
    const uint8_t* start = WalkToVariableField(*this, field, buffer, end);
    const uint8_t* valueEnd = objbuf::StepValue(CQuarnix::SUB_TABLE, start, end);
    if (!valueEnd) return nullptr;
    const uint8_t* pos = start + 4;
    for (uint32_t r = 0; r < row; ++r) {
        const uint8_t* next = objbuf::ElementEnd(record->subFields, record->subFieldTotal, pos, valueEnd);
        // A row that takes no bytes would make every later row the same one.
        if (!next || next == pos) return nullptr;
        pos = next;
    }
    return const_cast<uint8_t*>(SubFieldInRow(*record, subField, pos, valueEnd));
}

uint8_t* Table::FirstSubTableElement(uint32_t field, uint32_t subField, uint8_t* buffer, uint8_t* end,
                                     uint8_t** fieldStart) const {
    const Field* record = TopLevelField(*this, field);
    if (!record || !buffer || !end || end < buffer || (record->type & 1)) return nullptr;
    const uint8_t* start = WalkToVariableField(*this, field, buffer, end);
    if (!start) return nullptr;
    if (fieldStart) *fieldStart = const_cast<uint8_t*>(start);
    if (!HasSubField(*record, subField) || end - start < 4 || objbuf::StoredLength32(start) <= 4)
        return nullptr;
    const uint8_t* valueEnd = objbuf::StepValue(CQuarnix::SUB_TABLE, start, end);
    if (!valueEnd) return nullptr;
    return const_cast<uint8_t*>(SubFieldInRow(*record, subField, start + 4, valueEnd));
}

uint8_t* Table::NextSubTableElement(uint32_t field, uint32_t subField, uint8_t* fieldStart,
                                    uint8_t** position) const {
    if (!position) return nullptr;
    const uint8_t* current = *position;
    *position = nullptr;
    const Field* record = TopLevelField(*this, field);
    if (!record || !current || !fieldStart || !HasSubField(*record, subField)) return nullptr;
    const uint8_t* rows = fieldStart + 4;
    const uint8_t* valueEnd = fieldStart + objbuf::StoredLength32(fieldStart);
    if (current < rows || current >= valueEnd) return nullptr;

    // Step over the rest of the current row from the sub-field on.  Fixed sub-fields lie at
    // the row start plus their offset; the row start is known from a fixed sub-field's place.
    const Field* subFields = record->subFields;
    const Field& wanted = subFields[subField];
    const uint8_t* rowStart = nullptr;
    if (wanted.type & 1) {
        if (wanted.offset > static_cast<size_t>(current - rows)) return nullptr;
        rowStart = current - wanted.offset;
    }
    const uint8_t* pos = current;
    for (uint32_t i = subField; i < record->subFieldTotal; ++i) {
        const Field& sub = subFields[i];
        if (rowStart) {
            if (sub.offset > static_cast<size_t>(valueEnd - rowStart)) return nullptr;
            const uint8_t* placed = rowStart + sub.offset;
            if ((sub.type & 1) || pos < placed) pos = placed;
        }
        pos = ValueEnd(sub, pos, valueEnd);
        if (!pos) return nullptr;
    }
    const uint8_t* next = SubFieldInRow(*record, subField, pos, valueEnd);
    if (!next || next <= current) return nullptr;
    *position = const_cast<uint8_t*>(next);
    return *position;
}
