/*
 * Turns the texts typed for a new row into stored bytes and adds the finished object to the table.
 * AddFilledObject works in two passes: the first converts each usable text through
 * ParseNewRowValue into a byte vector per field, the second copies those vectors into the object
 * that NewObject supplied. Fixed fields are written in place at their offset, variable ones go
 * through PutVariableValues, and AddObject comes last. An empty vector is the link between the
 * passes: it means the field keeps its blank value.
 */
#include "editor/core/newrow.h"

#include "editor/core/typeddate.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"

#include <cstring>

namespace {

using Q = CQuarnix;

// The stored form of one field's text (a value of the field, FieldValueFits): the bytes
// ParseFieldValue writes (a fixed field's size, a variable value with its own length word or
// terminator); dates as the grid's date editor reads them, a Boolean from True or False.
bool ParseNewRowValue(const Q::SchemaField& field, const std::u16string& text, std::vector<uint8_t>* value) {
    if (field.type == Q::DATE || field.type == Q::FILETIME) {
        value->assign(FixedCellSize(field), 0);
        return TypedDateValue(text, field.type == Q::FILETIME, value->data());
    }
    if (field.type == Q::BOOL) {
        // Only the first non-blank character decides: " True" gives 1, while a blank text or one
        // starting with any other letter gives 0.
        const size_t first = text.find_first_not_of(u" \t\r\n");
        value->assign(1, first != std::u16string::npos && (text[first] | 0x20) == u't' ? 1 : 0);
        return true;
    }
    // Odd type codes are fixed-size and even ones variable; AddFilledObject relies on the same
    // split.
    if (field.type % 2 == 1) {
        value->assign(FixedCellSize(field), 0);
    } else {
        // Working room only: "abc" gets 4 * 4 + 8 = 24 bytes, cut down below to the value's own
        // length.
        value->assign(4 * (text.size() + 1) + 8, 0);
    }
    const uint32_t size = ParseFieldValue(field.type, field.length, text.c_str(), value->data(),
                                          static_cast<uint32_t>(value->size()));
    if (size == 0) return false;
    if (field.type % 2 == 0) value->resize(VariableValueLength(field.type, value->data(), value->data() + size));
    return true;
}

} // namespace

// Codes outside ASTR to OBJECTID64 are rejected too, so the text of an unknown type is skipped,
// not parsed.
bool FillableNewRowType(uint32_t type) {
    switch (type) {
    case Q::SUB_TABLE: case Q::PATTERN2D: case Q::PATTERN3D: return false;
    default: return type >= Q::ASTR && type <= Q::OBJECTID64;
    }
}

EditStatus AddFilledObject(const TableEdit& edit, const std::vector<std::u16string>& texts, GridRow* row,
                           int32_t* field) {
    const Q::Schema& schema = *edit.schema;
    // Every text is read before anything reaches the engine.
    std::vector<std::vector<uint8_t>> values(schema.fieldTotal);
    for (int32_t i = 0; i < schema.fieldTotal && i < static_cast<int32_t>(texts.size()); ++i) {
        const Q::SchemaField& f = schema.fields[i];
        if (texts[i].empty() || !FillableNewRowType(f.type)) continue;
        *field = i;
        // *field is set ahead of the three checks, so whichever one fails, the caller learns which
        // field it was.
        if (char32_t refused = FirstUnstorableCharacter(f.type, texts[i].c_str()))
            return {EditOutcome::Unstorable, refused};
        if (!FieldValueFits(f.type, f.length, texts[i].c_str())) return {EditOutcome::Unfit};
        if (!ParseNewRowValue(f, texts[i], &values[i])) return {EditOutcome::Refused};
    }
    *field = -1;
    Q::Object object{};
    if (uint64_t r = edit.engine->NewObject(edit.tableId, &object, 0)) return EditFailed(r, u"New Object");
    // Counts variable fields in schema order, including those left blank. With fields fixed,
    // variable, variable, the last one is number 1 even when the one before it has no text.
    uint32_t variableNumber = 0;
    for (int32_t i = 0; i < schema.fieldTotal; ++i) {
        const Q::SchemaField& f = schema.fields[i];
        const bool variable = f.type % 2 == 0;
        if (!values[i].empty()) {
            if (!variable) {
                std::memcpy(object.data + f.offset, values[i].data(), values[i].size());
            } else if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, values[i].data(),
                                                                   static_cast<uint32_t>(values[i].size()),
                                                                   variableNumber, 1, &object)) {
                return EditFailed(r, u"Put Variable Values");
            }
        }
        variableNumber += variable ? 1 : 0;
    }
    if (uint64_t r = edit.engine->AddObject(edit.tableId, &object, 0)) return EditFailed(r, u"Add Object");
    edit.MarkWritten(object.objectId);
    // The texts are formatted from the stored object, not copied from the input, so the row shows
    // what was really written.
    if (row) {
        row->objectId = object.objectId;
        row->signature = object.signature;
        FieldTextFormatter formatter;
        FormatObjectTexts(schema, object, &formatter, &row->texts);
    }
    return {EditOutcome::Written};
}
