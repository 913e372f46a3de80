/*
 * Carries out edits on one object or on a whole column through the table's engine, and converts
 * dialog text into the bytes such an edit stores. For a column, BuildColumnValue makes the value,
 * SetColumn checks its size, and WalkColumn visits the objects in ID order, calling ZeroStep or
 * SetStep on each. A step compares before it writes, and its outcome tells the walk whether to
 * give the object's lock back. Changes record the ID first, then alter the current object, then
 * pass through RewriteCurrent, which marks the edit as written only once the engine has accepted
 * it.
 */
#include "editor/core/objectcommands.h"

#include "editor/core/typeddate.h"
#include "editor/core/valuetext.h"

#include <algorithm>
#include <cstring>

namespace {

using Q = CQuarnix;

// Size of the stored form of an empty value. No result may exceed 4, since ZeroStep takes that
// many bytes from a four-byte array of zeros.
uint32_t EmptyVariableSize(uint32_t type) {
    switch (type) {
    case Q::ASTR: return 1;
    case Q::USTR: case Q::SBSTR: return 2;
    default: return 4;
    }
}

// True for n = 0 as well, so a stored value of no bytes counts as already zero.
bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// One object of a column walk: Written, Unchanged or Failed.
using ObjectStep = EditStatus (*)(const TableEdit&, int32_t, const std::vector<uint8_t>*, Q::Object*);

// Any error on the first read fails the walk; only later reads take ENGINE_NO_OBJECT as the end.
// The result is then Written, even if no object needed a change.
EditStatus WalkColumn(const TableEdit& edit, int32_t field, const std::vector<uint8_t>* value, ObjectStep step) {
    Q::Object object{};
    if (uint64_t r = edit.engine->ReadObject(edit.tableId, Q::FIRST, &object, 0, nullptr, nullptr))
        return EditFailed(r, u"Read First Object");
    for (;;) {
        const int64_t id = object.objectId;
        // An object changed earlier must keep its lock even when this step has nothing to do, so
        // membership in the changed set is looked up as well as the step's outcome.
        const bool known = edit.InChangedSet(id);
        const EditStatus status = step(edit, field, value, &object);
        if (status.outcome == EditOutcome::Failed) return status;
        if (status.outcome == EditOutcome::Unchanged && !known) {
            // ID 0 stands for the current object and true releases its lock; RestoreObjectById
            // passes a real ID and false instead.
            if (uint64_t r = edit.engine->RestoreObject(edit.tableId, 0, true)) return EditFailed(r, u"Restore Object");
        }
        int64_t key = id; // little-endian: its first 4 bytes are the 32-bit ID
        const uint64_t r = edit.engine->ReadObject(edit.tableId, Q::GREATER_THAN, &object, 0, &key, nullptr);
        if (IsEngineCode(r, ENGINE_NO_OBJECT)) return {EditOutcome::Written};
        if (r) return EditFailed(r, u"Read Object");
    }
}

// Stores the current object after its bytes were altered. A failed rewrite returns before
// MarkWritten, so the edit is not reported as written.
EditStatus RewriteCurrent(const TableEdit& edit, Q::Object* object) {
    const int64_t id = object->objectId;
    if (uint64_t r = edit.engine->RewriteObject(edit.tableId, object)) return EditFailed(r, u"Rewrite Object");
    edit.MarkWritten(id);
    return {EditOutcome::Written};
}

// Variable fields are numbered from firstVariableField: if that is 5, field 7 has number 2. The
// field must be a variable one, as a smaller index would wrap to a huge unsigned number.
uint32_t VariableNumber(const TableEdit& edit, int32_t field) {
    return static_cast<uint32_t>(field - edit.firstVariableField);
}

// The stored variable value of the current object and its length ("Put Variable Values").
EditStatus StoredVariable(const TableEdit& edit, int32_t field, const Q::Object& object, const uint8_t** value,
                          uint32_t* length) {
    void* stored = nullptr;
    if (uint64_t r = edit.engine->GetVariableField(edit.tableId, VariableNumber(edit, field), &stored, nullptr))
        return EditFailed(r, u"Put Variable Values");
    *value = static_cast<const uint8_t*>(stored);
    *length = VariableValueLength(edit.schema->fields[field].type, *value, object.data + object.dataLength);
    // Unchanged here means only that the read succeeded; callers go on with the comparison and
    // return early on anything else.
    return {EditOutcome::Unchanged};
}

// Replaces one variable value of the current object, then rewrites the object. The ID is recorded
// before the put, so the changed set already holds it if either call fails.
EditStatus PutAndRewrite(const TableEdit& edit, int32_t field, const uint8_t* value, uint32_t length,
                         Q::Object* object) {
    edit.RecordChangedId(object->objectId);
    if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, value, length, VariableNumber(edit, field), 1,
                                                    nullptr))
        return EditFailed(r, u"Put Variable Values");
    return RewriteCurrent(edit, object);
}

// The vector parameter is unused and exists to match ObjectStep. Nothing is recorded or written
// when the field is zero already, which lets WalkColumn release the object.
EditStatus ZeroStep(const TableEdit& edit, int32_t field, const std::vector<uint8_t>*, Q::Object* object) {
    const Q::SchemaField& f = edit.schema->fields[field];
    if (IsFixedSizeType(f.type)) {
        uint8_t* place = object->data + f.offset;
        if (AllZero(place, FixedCellSize(f))) return {EditOutcome::Unchanged};
        edit.RecordChangedId(object->objectId);
        std::memset(place, 0, FixedCellSize(f));
        return RewriteCurrent(edit, object);
    }
    const uint8_t* stored = nullptr;
    uint32_t length = 0;
    EditStatus status = StoredVariable(edit, field, *object, &stored, &length);
    if (status.outcome != EditOutcome::Unchanged) return status;
    const uint32_t empty = EmptyVariableSize(f.type);
    // Looking at the first bytes is enough: a USTR whose first two bytes are zero is empty,
    // whatever follows. A null pointer counts as not yet empty and leads to a write.
    if (stored && AllZero(stored, std::min(length, empty))) return {EditOutcome::Unchanged};
    static const uint8_t zeros[4] = {};
    return PutAndRewrite(edit, field, zeros, empty, object);
}

// For fixed fields the vector must be exactly one cell long, because its size drives both the
// comparison and the copy. SetColumn ensures this before the walk starts.
EditStatus SetStep(const TableEdit& edit, int32_t field, const std::vector<uint8_t>* value, Q::Object* object) {
    const Q::SchemaField& f = edit.schema->fields[field];
    if (IsFixedSizeType(f.type)) {
        uint8_t* place = object->data + f.offset;
        if (std::memcmp(place, value->data(), value->size()) == 0) return {EditOutcome::Unchanged};
        edit.RecordChangedId(object->objectId);
        std::memcpy(place, value->data(), value->size());
        return RewriteCurrent(edit, object);
    }
    const uint8_t* stored = nullptr;
    uint32_t length = 0;
    EditStatus status = StoredVariable(edit, field, *object, &stored, &length);
    if (status.outcome != EditOutcome::Unchanged) return status;
    // Lengths are compared first, so memcmp stays inside both buffers: the ASTR "ab" (3 bytes)
    // against a stored "abc" (4 bytes) is settled without it.
    if (stored && length == value->size() && std::memcmp(stored, value->data(), length) == 0)
        return {EditOutcome::Unchanged};
    return PutAndRewrite(edit, field, value->data(), static_cast<uint32_t>(value->size()), object);
}

bool ValidField(const TableEdit& edit, int32_t field) { return field >= 0 && field < edit.schema->fieldTotal; }

} // namespace

EditStatus ZeroObject(const TableEdit& edit, int64_t objectId, GridRow* row) {
    Q::Object object{};
    if (uint64_t r = edit.engine->ReadObject(edit.tableId, objectId, Q::EQUALTO, &object))
        return EditFailed(r, u"Read Object");
    // The read must have delivered the very object asked for; otherwise nothing is touched.
    if (object.objectId != objectId) return {EditOutcome::Refused};
    edit.RecordChangedId(objectId);
    // With a variable part, only the bytes before variableData are cleared directly. The values
    // behind it are emptied by the engine in one call from number 0: with 8 fields and the first
    // variable one at 5, count is 3. Without one, the whole record is fixed data.
    if (object.variableData && edit.firstVariableField >= 0) {
        std::memset(object.data, 0, static_cast<size_t>(object.variableData - object.data));
        const auto count = static_cast<uint32_t>(edit.schema->fieldTotal - edit.firstVariableField);
        if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, nullptr, 0, 0, count, nullptr))
            return EditFailed(r, u"Put Variable Values");
    } else {
        std::memset(object.data, 0, object.dataLength);
    }
    EditStatus status = RewriteCurrent(edit, &object);
    // The signature is taken after the rewrite, so the row matches the object as last handled by
    // the engine.
    if (status.outcome == EditOutcome::Written && row) {
        row->objectId = objectId;
        row->signature = object.signature;
        FieldTextFormatter formatter;
        ZeroObjectTexts(*edit.schema, &formatter, &row->texts);
    }
    return status;
}

EditStatus DeleteObjectById(const TableEdit& edit, int64_t objectId) {
    if (objectId == 0) return {EditOutcome::Refused};
    if (uint64_t r = edit.engine->DeleteObject(edit.tableId, objectId, nullptr)) return EditFailed(r, u"Delete Object");
    edit.MarkWritten(objectId);
    return {EditOutcome::Written};
}

// No value is passed on, as ZeroStep never looks at it.
EditStatus ZeroColumn(const TableEdit& edit, int32_t field) {
    if (!ValidField(edit, field)) return {EditOutcome::Refused};
    return WalkColumn(edit, field, nullptr, ZeroStep);
}

EditStatus SetColumn(const TableEdit& edit, int32_t field, const std::vector<uint8_t>& value) {
    if (!ValidField(edit, field)) return {EditOutcome::Refused};
    const Q::SchemaField& f = edit.schema->fields[field];
    // A variable value of no bytes is refused because even an empty text is stored with a
    // terminator or length; a fixed one must fill its cell exactly.
    if (IsFixedSizeType(f.type) ? value.size() != FixedCellSize(f) : value.empty()) return {EditOutcome::Refused};
    return WalkColumn(edit, field, &value, SetStep);
}

// Leaves the changed set as it is, so the ID stays recorded if it was there.
EditStatus RestoreObjectById(const TableEdit& edit, int64_t objectId) {
    if (uint64_t r = edit.engine->RestoreObject(edit.tableId, objectId, false)) return EditFailed(r, u"Restore Object");
    return {EditOutcome::Written};
}

// The text must be zero-terminated and not null. "12abc" gives 12, and a lone sign gives 0.
int64_t ReadDecimalClamped(const char16_t* text) {
    while (*text == u' ' || *text == u'\t' || *text == u'\n' || *text == u'\r' || *text == u'\v' || *text == u'\f')
        ++text;
    bool negative = false;
    if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
    uint64_t magnitude = 0;
    // The negative side reaches one further, to 2^63, so that INT64_MIN can be read exactly.
    const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - u'0');
        // The test runs before the multiplication, so nothing overflows. Once magnitude is at the
        // limit, each further digit leaves it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // 2^63 does not fit in int64_t, so this case cannot be reached by negating.
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

bool BuildColumnValue(const Q::SchemaField& field, const std::u16string& text, std::vector<uint8_t>* value) {
    value->clear();
    const uint32_t type = field.type;
    if (!IsFixedSizeType(type)) {
        if (type > Q::PATTERN3D) return false;
        // USTR text is copied as it stands, without parsing; the extra zeroed unit is its
        // terminator, so "ab" takes 6 bytes.
        if (type == Q::USTR) {
            value->resize((text.size() + 1) * 2, 0);
            std::memcpy(value->data(), text.data(), text.size() * 2);
            return true;
        }
        // Upper bounds by type: one byte per character for ASTR, four for the patterns, and one
        // per two characters plus 4 for the others, so 4 characters get 2 + 4 = 6 bytes.
        const size_t room = type == Q::ASTR ? text.size() + 1
                            : (type == Q::PATTERN2D || type == Q::PATTERN3D) ? 4 * (text.size() + 1)
                                                                              : (text.size() + 1) / 2 + 4;
        value->resize(room);
        const uint32_t size =
            ParseFieldValue(type, field.length, text.c_str(), value->data(), static_cast<uint32_t>(room));
        // Cuts the buffer to the value's own length; if nothing remains, the function returns
        // false.
        value->resize(VariableValueLength(type, value->data(), value->data() + size));
        return !value->empty();
    }
    if (type > Q::CUBE || type == 29) return false;
    // Gives the value the exact size SetColumn demands, with zeros in any byte the conversion
    // leaves alone.
    value->assign(FixedCellSize(field), 0);
    switch (type) {
    case Q::BOOL: {
        const size_t first = text.find_first_not_of(u" \t\r\n");
        (*value)[0] = first != std::u16string::npos && (text[first] | 0x20) == u't' ? 1 : 0;
        return true;
    }
    case Q::DATE: case Q::FILETIME: return TypedDateValue(text, type == Q::FILETIME, value->data());
    default:
        // Numbers, characters, ARRAY, RECT and CUBE read as in the grid (the text is a value
        // of the field: every number in its range reads as itself).
        return ParseFieldValue(type, field.length, text.c_str(), value->data(),
                               static_cast<uint32_t>(value->size())) != 0;
    }
}
