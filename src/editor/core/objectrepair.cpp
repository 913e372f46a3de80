/*
 * Rebuilds the variable-size part of an object so that its values end within the data, with
 * terminators and length prefixes adjusted to what was kept. RepairObject reads the object by ID
 * and copies its bytes; RepairVariableArea walks the copy in field order, MendValue taking one
 * value at a time and AppendEmpty standing in where none can be read. The result then replaces the
 * variable values through the engine, before the object is rewritten and recorded as changed.
 */
#include "editor/core/objectrepair.h"

#include "editor/core/subtable.h"

#include <algorithm>
#include <cstring>

namespace {

using Q = CQuarnix;

// Uses memcpy because a value in the packed area can start at any address.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The zero bytes hold the field's place, so the values after it still match their fields.
void AppendEmpty(uint32_t type, std::vector<uint8_t>* out) {
    uint32_t size = 4, alignment = 1;
    CQuarnixRecord::TypeLayout(type, &size, &alignment);
    out->insert(out->end(), size, 0);
}

// Mends one value at [p, end) into *out; returns the bytes of the data it took, 0 when it
// could not be read at all (then nothing is appended).
uint32_t MendValue(const Q::SchemaField& field, const uint8_t* p, const uint8_t* end, std::vector<uint8_t>* out) {
    const auto room = static_cast<uint32_t>(end - p);
    const size_t at = out->size();
    switch (field.type) {
    case Q::ASTR: {
        const void* zero = std::memchr(p, 0, room);
        const uint32_t n = zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p + 1) : room;
        out->insert(out->end(), p, p + n);
        // Without a terminator the text took all the room and its last byte gives way to the zero:
        // "abcd" becomes "abc". The caller passes at least one byte, so there is a last one.
        out->back() = 0;
        return n;
    }
    case Q::USTR: {
        if (room < 2) return 0;
        // An odd last byte is left out: 7 bytes without a terminator give 6, with the third unit
        // turned into the terminator.
        uint32_t n = room & ~1u;
        for (uint32_t i = 0; i + 1 < room; i += 2)
            if (p[i] == 0 && p[i + 1] == 0) {
                n = i + 2;
                break;
            }
        out->insert(out->end(), p, p + n);
        (*out)[at + n - 2] = 0;
        (*out)[at + n - 1] = 0;
        return n;
    }
    case Q::SBSTR: {
        if (room < 2) return 0;
        // The 16-bit prefix counts its own two bytes, so 0 and 1 are read as 2.
        uint32_t n = std::max<uint32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8, 2);
        if (n > room) n = room;
        out->insert(out->end(), p, p + n);
        // True only if the value was cut: a prefix of 100 with 40 bytes left is stored as 40.
        if (n != std::max<uint32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8, 2)) {
            (*out)[at] = static_cast<uint8_t>(n);
            (*out)[at + 1] = static_cast<uint8_t>(n >> 8);
        }
        return n;
    }
    default: break;
    }
    if (room < 4) return 0;
    const uint32_t prefix = Load32(p);
    uint32_t n = std::min(std::max<uint32_t>(prefix, 4), room);
    if (field.type == Q::PATTERN2D || field.type == Q::PATTERN3D) {
        const uint32_t point = field.type == Q::PATTERN2D ? 8 : 12;
        // For PATTERN2D, 23 bytes give 4 + 19 / 8 * 8 = 20.
        n = 4 + (n - 4) / point * point; // whole points only
    } else if (field.type == Q::SUB_TABLE && n < prefix && field.subFields) {
        // Cut to the last whole row.
        const uint8_t* row = p + 4;
        // Stops at a row that does not end within the data or does not advance, which would loop
        // forever. If the first row fails, only the 4-byte prefix remains.
        while (row < p + n) {
            const uint8_t* rowEnd = SubTableRowEnd(field, row, p + n);
            if (!rowEnd || rowEnd == row) break;
            row = rowEnd;
        }
        n = static_cast<uint32_t>(row - p);
    }
    out->insert(out->end(), p, p + n);
    // A prefix below its own size stays as it is (it reads as the prefix alone).
    if (n != std::max<uint32_t>(prefix, 4)) Store32(out->data() + at, n);
    return n;
}

} // namespace

std::vector<uint8_t> RepairVariableArea(const Q::Schema& schema, int32_t firstVariableField, const uint8_t* area,
                                        uint32_t length) {
    std::vector<uint8_t> out;
    out.reserve(length + 16);
    const uint8_t* p = area;
    const uint8_t* end = area + length;
    for (int32_t f = std::max(firstVariableField, 0); f < schema.fieldTotal; ++f) {
        const Q::SchemaField& field = schema.fields[f];
        // Once the data is used up, each remaining field becomes an empty value. A field that took
        // nothing leaves p in place, so the next field tries the same bytes.
        const uint32_t taken = p < end ? MendValue(field, p, end, &out) : 0;
        if (taken == 0)
            AppendEmpty(field.type, &out);
        p += taken;
    }
    return out;
}

EditStatus RepairObject(const TableEdit& edit, int64_t objectId, GridRow* row) {
    const Q::Schema& schema = *edit.schema;
    // The last field must be variable-size, otherwise there is no variable part to rebuild.
    if (objectId == 0 || schema.fieldTotal == 0 || IsFixedSizeType(schema.fields[schema.fieldTotal - 1].type) ||
        edit.firstVariableField < 0)
        return {EditOutcome::Refused};
    Q::Object object{};
    if (uint64_t r = edit.engine->ReadObject(edit.tableId, objectId, Q::EQUALTO, &object))
        return EditFailed(r, u"Read Object");
    if (object.objectId != objectId) return {EditOutcome::Refused};
    const std::vector<uint8_t> copy(object.data, object.data + object.dataLength);
    const uint32_t start = object.variableData
                               ? static_cast<uint32_t>(object.variableData - object.data)
                               : schema.fields[schema.fieldTotal - 1].offset;
    // A start beyond the data is pulled back to its end; the area is then empty and so is each
    // rebuilt value.
    const uint8_t* area = copy.data() + std::min<size_t>(start, copy.size());
    const std::vector<uint8_t> mended = RepairVariableArea(
        schema, edit.firstVariableField, area, static_cast<uint32_t>(copy.data() + copy.size() - area));
    const uint32_t count = static_cast<uint32_t>(schema.fieldTotal - edit.firstVariableField);
    // The old values are cleared first, then all count fields are put in one call from number 0.
    if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, nullptr, 0))
        return EditFailed(r, u"Put Variable Values to zero");
    if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, mended.data(), static_cast<uint32_t>(mended.size()),
                                                    0, count, nullptr))
        return EditFailed(r, u"Put Variable Values");
    if (uint64_t r = edit.engine->RewriteObject(edit.tableId, &object)) return EditFailed(r, u"Rewrite Object");
    edit.MarkWritten(objectId);
    if (row) {
        row->objectId = objectId;
        row->signature = object.signature;
        FieldTextFormatter formatter;
        FormatObjectTexts(schema, object, &formatter, &row->texts);
    }
    return {EditOutcome::Written};
}
