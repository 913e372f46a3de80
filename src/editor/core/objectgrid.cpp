/*
 * Turns stored objects into grid text and turns cell edits back into stored bytes, with a
 * TableEdit as the shared context. Reading walks the table in index order and formats each object
 * field by field. A commit of text, bool, calendar or sub-table data goes through
 * ReadEditedObject, which reads the object again, then compares new bytes with stored ones and
 * ends in Rewrite only when they differ. Fixed-size values are patched in the object's data, while
 * variable-size values go to PutVariableValues before the rewrite. The ID set ties the steps
 * together: LockForEdit fills it, commits require it and ReleaseEditLock empties it again.
 */
#include "editor/core/objectgrid.h"

#include "editor/core/settings.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "shared/avl.h"

#include <cassert>
#include <cstring>
#include <memory>

namespace {

using Q = CQuarnix;

// Reads the object with this ID (locking, EQUALTO) and checks that the engine made it current.
uint64_t ReadById(const TableEdit& edit, int64_t objectId, Q::Object* object) {
    *object = Q::Object{};
    // Hands back the engine's result word untouched, 0 meaning success; ReadEditedObject compares
    // the object ID itself.
    return edit.engine->ReadObject(edit.tableId, objectId, Q::EQUALTO, object);
}

const Q::SchemaField& FieldAt(const TableEdit& edit, int32_t field) {
    assert(field >= 0 && field < edit.schema->fieldTotal);
    return edit.schema->fields[field];
}

// The engine's variable-field calls count from the first variable-size field: with
// firstVariableField 3, field 5 becomes number 2. This needs the variable-size fields to follow
// one another without a fixed one between them.
uint32_t VariableNumber(const TableEdit& edit, int32_t field) {
    assert(edit.firstVariableField >= 0 && field >= edit.firstVariableField);
    return static_cast<uint32_t>(field - edit.firstVariableField);
}

const uint8_t* ObjectEnd(const Q::Object& object) { return object.data + object.dataLength; }

// Last step of the commits on an existing object. MarkWritten runs only after the engine has
// accepted the rewrite, so a failure leaves the flag and the set as they were.
EditStatus Rewrite(const TableEdit& edit, int64_t objectId, Q::Object* object, CellUpdate* update) {
    if (uint64_t r = edit.engine->RewriteObject(edit.tableId, object)) return EditFailed(r, u"Rewrite Object");
    edit.MarkWritten(objectId);
    if (update) update->signature = object->signature;
    return {EditOutcome::Written};
}

// The formatter and its buffers die on return, so the text must leave as a string of its own.
std::u16string FormatBuffer(uint32_t type, uint32_t length, const uint8_t* bytes, uint32_t size) {
    FieldTextFormatter formatter;
    const uint8_t* cursor = bytes;
    return formatter.Format(type, length, &cursor, bytes + size);
}

// The object must be the table's current one, because GetVariableField and PutVariableValues take
// no object ID; CommitCellText sees to that through ReadEditedObject.
EditStatus CommitVariableText(const TableEdit& edit, int64_t objectId, int32_t field, const std::u16string& text,
                              Q::Object* object, CellUpdate* update) {
    const Q::SchemaField& f = FieldAt(edit, field);
    // Room for four bytes per UTF-16 unit and for a terminator: "abc" gets 16 bytes.
    std::vector<uint8_t> buffer(4 * (text.size() + 1));
    const uint32_t size =
        ParseFieldValue(f.type, f.length, text.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (size == 0) return {EditOutcome::Refused};
    void* stored = nullptr;
    const uint32_t number = VariableNumber(edit, field);
    if (uint64_t r = edit.engine->GetVariableField(edit.tableId, number, &stored, nullptr))
        return EditFailed(r, u"Get Variable Values");
    const auto* old = static_cast<const uint8_t*>(stored);
    const uint32_t newLength = VariableValueLength(f.type, buffer.data(), buffer.data() + size);
    const uint32_t oldLength = old ? VariableValueLength(f.type, old, ObjectEnd(*object)) : 0;
    // Formatted back from the parsed bytes and before the comparison, so the cell gets the field's
    // own form of the text even when nothing is written.
    if (update) update->text = FormatBuffer(f.type, f.length, buffer.data(), size);
    // A missing stored value counts as a change. Testing the lengths before memcmp keeps the
    // comparison inside both values.
    if (old && oldLength == newLength && std::memcmp(old, buffer.data(), newLength) == 0)
        return {EditOutcome::Unchanged};
    if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, buffer.data(), size, number, 1, nullptr))
        return EditFailed(r, u"Put Variable Values");
    return Rewrite(edit, objectId, object, update);
}

EditStatus CommitFixedText(const TableEdit& edit, int64_t objectId, int32_t field, const std::u16string& text,
                           Q::Object* object, CellUpdate* update) {
    const Q::SchemaField& f = FieldAt(edit, field);
    const uint32_t length = FixedCellSize(f);
    // Starts zeroed and has the exact size of the cell, so comparing and copying cover this field
    // and none of its neighbours.
    std::vector<uint8_t> buffer(length);
    if (ParseFieldValue(f.type, f.length, text.c_str(), buffer.data(), length) == 0) return {EditOutcome::Refused};
    if (update) update->text = FormatBuffer(f.type, f.length, buffer.data(), length);
    uint8_t* place = object->data + f.offset;
    // Must come before the copy below, which overwrites the only stored bytes there are to compare
    // with.
    if (std::memcmp(place, buffer.data(), length) == 0) return {EditOutcome::Unchanged};
    std::memcpy(place, buffer.data(), length);
    return Rewrite(edit, objectId, object, update);
}

// BOOL, DATE and FILETIME are left out because they are set from a list or calendar, through
// StoreBoolChoice and StoreCalendarChoice. A type missing from both lists is reported as
// Unsupported.
bool EditableFixedType(uint32_t type) {
    switch (type) {
    case Q::CHAR8: case Q::CHAR16: case Q::INT8: case Q::UINT8: case Q::INT16: case Q::UINT16: case Q::INT32:
    case Q::UINT32: case Q::INT64: case Q::UINT64: case Q::FLOAT32: case Q::FLOAT64: case Q::OBJECTID:
    case Q::ARRAY: case Q::RECT: case Q::CUBE: case Q::OBJECTID64:
        return true;
    default: return false;
    }
}

// SUB_TABLE is variable-size too but has no text form to commit; its dialog result goes through
// WriteSubTableResult.
bool EditableVariableType(uint32_t type) {
    switch (type) {
    case Q::ASTR: case Q::USTR: case Q::SBSTR: case Q::BSTR: case Q::PATTERN2D: case Q::PATTERN3D: return true;
    default: return false;
    }
}

// memcpy allows a value at an unaligned address. The bytes are taken in the machine's own order,
// which is little-endian on Windows.
template <class T> T LoadLe(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

ColumnAlignment NumberAlignment(uint32_t alignFlags) {
    switch (alignFlags) {
    case 1: return ColumnAlignment::Left;
    case 2: return ColumnAlignment::Centre;
    default: return ColumnAlignment::Right;
    }
}

// alignFlags affects only the numeric and object ID types; the others stay left-aligned.
ColumnLayout FieldColumnLayout(uint32_t type, uint32_t alignFlags, bool subTableForm) {
    switch (type) {
    case Q::BOOL: return {50, ColumnAlignment::Left};
    case Q::CHAR8: case Q::CHAR16: return {subTableForm ? 100 : 45, ColumnAlignment::Left};
    case Q::INT8: case Q::UINT8: case Q::INT16: case Q::UINT16: return {45, NumberAlignment(alignFlags)};
    case Q::INT32: case Q::UINT32: case Q::FLOAT32: case Q::OBJECTID: return {70, NumberAlignment(alignFlags)};
    case Q::INT64: case Q::UINT64: case Q::FLOAT64: case Q::OBJECTID64: return {80, NumberAlignment(alignFlags)};
    default: return {100, ColumnAlignment::Left};
    }
}

int32_t FindFirstVariableField(const Q::Schema& schema) {
    for (int32_t i = 0; i < schema.fieldTotal; ++i)
        if (!IsFixedSizeType(schema.fields[i].type)) return i;
    return -1;
}

std::vector<bool> DisplayIndexColumns(const Q::Schema& schema, uint32_t displayIndex) {
    std::vector<bool> shaded(schema.fieldTotal + GRID_FIXED_COLUMNS, false);
    if (displayIndex == 0) {
        shaded[0] = true;
        return shaded;
    }
    // Display indexes count from 1, so index 1 is indexes[0] and indexTotal itself is still valid.
    if (displayIndex > schema.indexTotal) return shaded;
    const Q::SchemaIndex& index = schema.indexes[displayIndex - 1];
    for (uint32_t s = 0; s < index.segmentTotal; ++s) {
        const int32_t field = index.segments[s].field;
        // A segment field of -1 stands for the object ID, which is shown in column 0.
        if (field == -1) {
            shaded[0] = true;
        } else if (field >= 0 && field < schema.fieldTotal) {
            shaded[field + GRID_FIXED_COLUMNS] = true;
        } else if (field >= schema.fieldTotal) {
            // Sub-fields are numbered after the top-level fields, each SUB_TABLE field taking
            // as many numbers as it has sub-field records at every level.
            int32_t next = schema.fieldTotal;
            // Finds the SUB_TABLE field whose number range holds the sub-field. With 5 top-level
            // fields, field 2 having 3 sub-fields and field 4 having 2, the ranges are 5 to 7 and
            // 8 to 9. Number 8 is not below next = 8 at field 2, but is below next = 10 at field
            // 4, so column 6 is shaded. A number beyond the last range shades nothing.
            for (int32_t f = 0; f < schema.fieldTotal; ++f) {
                if (schema.fields[f].type != Q::SUB_TABLE) continue;
                next += schema.fields[f].nestedFieldTotal;
                if (field < next) {
                    shaded[f + GRID_FIXED_COLUMNS] = true;
                    break;
                }
            }
        }
    }
    return shaded;
}

FieldTextFormatter::~FieldTextFormatter() { delete[] growable_; }

// Both buffers are reused by the next call, so the returned text must be copied before then; the
// callers here assign it to a string at once.
const char16_t* FieldTextFormatter::Format(uint32_t type, uint32_t length, const uint8_t** cursor,
                                           const uint8_t* end) {
    return FormatFieldValue(type, length, cursor, end, scratch_, std::size(scratch_), &growable_, &growableSize_);
}

const char16_t* FieldTextFormatter::ZeroText(uint32_t type, uint32_t length) {
    const uint8_t* none = nullptr;
    return Format(type, length, &none, nullptr);
}

// A fixed field sets the cursor from its offset. The first variable field sets it to variableData,
// and from then on each Format call leaves it at the next value. Variable fields must therefore be
// formatted in schema order with none skipped, even if a text is not wanted.
void FormatObjectTexts(const Q::Schema& schema, const Q::Object& object, FieldTextFormatter* formatter,
                       std::vector<std::u16string>* texts) {
    texts->resize(schema.fieldTotal);
    const uint8_t* end = object.data + object.dataLength;
    const uint8_t* cursor = object.variableData;
    bool inVariablePart = false;
    for (uint32_t i = 0; i < schema.fieldTotal; ++i) {
        const Q::SchemaField& f = schema.fields[i];
        if (IsFixedSizeType(f.type)) {
            cursor = object.data + f.offset;
        } else if (!inVariablePart) {
            cursor = object.variableData; // the variable values start there, whatever padding
            inVariablePart = true;
        }
        (*texts)[i] = formatter->Format(f.type, f.length, &cursor, end);
    }
}

void ZeroObjectTexts(const Q::Schema& schema, FieldTextFormatter* formatter, std::vector<std::u16string>* texts) {
    texts->resize(schema.fieldTotal);
    for (uint32_t i = 0; i < schema.fieldTotal; ++i)
        (*texts)[i] = formatter->ZeroText(schema.fields[i].type, schema.fields[i].length);
}

std::u16string SignatureText(uint16_t signature) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text(4, u'0');
    // Fills from the right, one hex digit for each four bits: 0x1A2 gives 2, A, 1 and then 0, so
    // the text is "01A2".
    for (int i = 3; i >= 0; --i, signature >>= 4) text[i] = digits[signature & 0xF];
    return text;
}

// Without a set no ID counts as changed, so ReadEditedObject refuses each commit.
bool TableEdit::InChangedSet(int64_t objectId) const {
    return changedIds && Int64AVLTree::Find(*changedIds, objectId) != nullptr;
}

// The lookup keeps one node per ID. The constructor gets the root link and puts the node into the
// tree, which then holds the only pointer to it; ReleaseEditLock deletes it.
void TableEdit::RecordChangedId(int64_t objectId) const {
    if (changedIds && !InChangedSet(objectId)) new Int64AVLTree(changedIds, objectId);
}

void TableEdit::MarkWritten(int64_t objectId) const {
    if (changed) *changed = true;
    RecordChangedId(objectId);
}

EditStatus ReadGridRows(const TableEdit& edit, uint32_t displayIndex, std::vector<GridRow>* rows) {
    rows->clear();
    FieldTextFormatter formatter;
    Q::Object object{};
    // FIRST serves the first pass only; the switch to NEXT at the end of the loop is what moves
    // the reading forward.
    auto mode = static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK);
    for (;;) {
        const uint64_t r = edit.engine->ReadObject(edit.tableId, mode, &object, displayIndex, nullptr, nullptr);
        // Must stand before the general failure test, since the end of the table is a nonzero
        // result as well. An empty table ends here on the first pass with no rows.
        if (IsEngineCode(r, ENGINE_NO_OBJECT)) return {EditOutcome::Unchanged};
        if (r) return EditFailed(r, u"Read Object");
        GridRow& row = rows->emplace_back();
        row.objectId = object.objectId;
        row.signature = object.signature;
        FormatObjectTexts(*edit.schema, object, &formatter, &row.texts);
        mode = static_cast<Q::Mode>(Q::NEXT | Q::NO_LOCK);
    }
}

// The ID enters the set although nothing has been written yet, because ReadEditedObject accepts
// only recorded IDs. The changed flag stays as it was, so opening an editor does not mark the
// database as changed.
EditStatus LockForEdit(const TableEdit& edit, int64_t objectId, Q::Object* object) {
    if (uint64_t r = ReadById(edit, objectId, object)) return EditFailed(r, u"Read Object");
    edit.RecordChangedId(objectId);
    return {EditOutcome::Unchanged};
}

EditStatus ReadEditedObject(const TableEdit& edit, int64_t objectId, Q::Object* object) {
    if (objectId == 0 || !edit.InChangedSet(objectId)) return {EditOutcome::Refused};
    if (uint64_t r = ReadById(edit, objectId, object)) return EditFailed(r, u"Read Object");
    if (object->objectId != objectId) return {EditOutcome::Refused};
    // Unchanged means "go on" here: callers test for exactly this outcome before they touch the
    // object's data.
    return {EditOutcome::Unchanged};
}

EditStatus EditorText(const TableEdit& edit, const Q::Object& object, int32_t field, std::u16string* text) {
    const Q::SchemaField& f = FieldAt(edit, field);
    FieldTextFormatter formatter;
    // For a variable-size field this position is replaced below by the one the engine reports for
    // the current object; a null one gives the zero text.
    const uint8_t* cursor = object.data + f.offset;
    if (!IsFixedSizeType(f.type)) {
        void* value = nullptr;
        if (uint64_t r = edit.engine->GetVariableField(edit.tableId, VariableNumber(edit, field), &value, nullptr))
            return EditFailed(r, u"Read Object");
        cursor = static_cast<const uint8_t*>(value);
    }
    *text = formatter.Format(f.type, f.length, &cursor, ObjectEnd(object));
    return {EditOutcome::Unchanged};
}

EditStatus CommitCellText(const TableEdit& edit, int64_t objectId, int32_t field, const std::u16string& text,
                          CellUpdate* update) {
    const uint32_t type = FieldAt(edit, field).type;
    if (!EditableFixedType(type) && !EditableVariableType(type)) return {EditOutcome::Unsupported};
    // The refused character travels in the result member, so the caller can name it.
    if (char32_t refused = FirstUnstorableCharacter(type, text.c_str())) return {EditOutcome::Unstorable, refused};
    Q::Object object{};
    EditStatus status = ReadEditedObject(edit, objectId, &object);
    if (status.outcome != EditOutcome::Unchanged) return status;
    // The text the cell opened with is taken back as it stands, whatever the stored value.
    std::u16string current;
    // EditorText runs only when the fit test fails, so a fitting text costs no extra engine call.
    // A text that does not fit passes only if it equals the stored value's text; a failure to get
    // that text also ends as Unfit.
    if (!FieldValueFits(type, FieldAt(edit, field).length, text.c_str()) &&
        (EditorText(edit, object, field, &current).outcome != EditOutcome::Unchanged || current != text))
        return {EditOutcome::Unfit};
    if (EditableVariableType(type)) return CommitVariableText(edit, objectId, field, text, &object, update);
    return CommitFixedText(edit, objectId, field, text, &object, update);
}

EditStatus StoreBoolChoice(const TableEdit& edit, int64_t objectId, int32_t field, uint8_t choice,
                           CellUpdate* update) {
    const Q::SchemaField& f = FieldAt(edit, field);
    if (f.type != Q::BOOL) return {EditOutcome::Refused};
    Q::Object object{};
    EditStatus status = ReadEditedObject(edit, objectId, &object);
    if (status.outcome != EditOutcome::Unchanged) return status;
    // Set before the comparison, so the caller has the text even for Unchanged; the signature is
    // filled in only by Rewrite.
    if (update) update->text = choice ? u"True" : u"False";
    uint8_t* place = object.data + f.offset;
    // Compares the raw byte, not its truth: a stored 2 differs from choice 1 and is rewritten as
    // 1.
    if (*place == choice) return {EditOutcome::Unchanged};
    *place = choice;
    return Rewrite(edit, objectId, &object, update);
}

EditStatus StoreCalendarChoice(const TableEdit& edit, int64_t objectId, int32_t field, const FILETIME& picked,
                               CellUpdate* update) {
    const Q::SchemaField& f = FieldAt(edit, field);
    if (f.type != Q::DATE && f.type != Q::FILETIME) return {EditOutcome::Refused};
    Q::Object object{};
    EditStatus status = ReadEditedObject(edit, objectId, &object);
    if (status.outcome != EditOutcome::Unchanged) return status;
    // Holds either kind of value: a 4-byte day number for DATE or the 8 bytes of a FILETIME.
    uint8_t value[8] = {};
    uint32_t length = 4;
    if (f.type == Q::FILETIME) {
        FILETIME utc = picked;
        // Without the local flag the picked time is already UTC and is stored as it stands. A
        // failed conversion refuses the edit before anything is altered.
        if ((editorSettings.timeFlags & TIME_FLAG_LOCAL) && !LocalFileTimeToFileTime(&picked, &utc))
            return {EditOutcome::Refused};
        std::memcpy(value, &utc, 8);
        length = 8;
    } else {
        const uint64_t ticks = (uint64_t{picked.dwHighDateTime} << 32) | picked.dwLowDateTime;
        // The division drops the time of day, so any time within day N gives N. DATE is never
        // shifted between local time and UTC.
        const auto day = static_cast<uint32_t>(ticks / FILETIME_DAY);
        std::memcpy(value, &day, 4);
    }
    if (update) update->text = FormatBuffer(f.type, f.length, value, length);
    uint8_t* place = object.data + f.offset;
    if (std::memcmp(place, value, length) == 0) return {EditOutcome::Unchanged};
    std::memcpy(place, value, length);
    return Rewrite(edit, objectId, &object, update);
}

FILETIME PickerTime(uint32_t type, const uint8_t* stored) {
    FILETIME time{};
    if (type == Q::DATE) {
        // Half a day puts the picker at noon of the stored day. StoreCalendarChoice divides it
        // away again: day 100 opens at 100.5 days and comes back as 100.
        const uint64_t ticks = LoadLe<uint32_t>(stored) * FILETIME_DAY + FILETIME_HALF_DAY;
        time.dwLowDateTime = static_cast<DWORD>(ticks);
        time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return time;
    }
    std::memcpy(&time, stored, 8);
    FILETIME local = time;
    // If the conversion fails, the picker opens on the UTC time.
    if ((editorSettings.timeFlags & TIME_FLAG_LOCAL) && FileTimeToLocalFileTime(&time, &local)) return local;
    return time;
}

bool SubTableResultChanges(const SubTableResult& result, const uint8_t* stored, uint32_t storedLength) {
    switch (result.kind) {
    case SubTableResult::Nothing: return false;
    // Four bytes are the length prefix alone, so a missing value (0) or a bare prefix (4) is empty
    // already, while a stored length of 12 is a change.
    case SubTableResult::Empty: return storedLength > 4;
    case SubTableResult::Value:
        return result.bytes.size() != storedLength ||
               std::memcmp(result.bytes.data(), stored, storedLength) != 0;
    }
    return false;
}

EditStatus ReadSubTableValue(const TableEdit& edit, int32_t field, const uint8_t** value, uint32_t* length) {
    void* stored = nullptr;
    if (uint64_t r = edit.engine->GetVariableField(edit.tableId, VariableNumber(edit, field), &stored, nullptr))
        return EditFailed(r, u"Get Variable Field");
    Q::Object object{};
    // Asks for the current object only, without a value, because its data and length give the end
    // that bounds the value's measured length.
    if (uint64_t r = edit.engine->GetVariableField(edit.tableId, 0, nullptr, &object))
        return EditFailed(r, u"Get Variable Field");
    *value = static_cast<const uint8_t*>(stored);
    *length = *value ? VariableValueLength(Q::SUB_TABLE, *value, ObjectEnd(object)) : 0;
    return {EditOutcome::Unchanged};
}

EditStatus WriteSubTableResult(const TableEdit& edit, int64_t objectId, int32_t field, const SubTableResult& result,
                               CellUpdate* update) {
    if (result.kind == SubTableResult::Nothing) return {EditOutcome::Unchanged};
    Q::Object object{};
    EditStatus status = ReadEditedObject(edit, objectId, &object);
    if (status.outcome != EditOutcome::Unchanged) return status;
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    status = ReadSubTableValue(edit, field, &stored, &storedLength);
    if (status.outcome != EditOutcome::Unchanged) return status;
    // Compared before PutVariableValues, so an equal result leaves the object alone.
    if (!SubTableResultChanges(result, stored, storedLength)) return {EditOutcome::Unchanged};
    const bool empty = result.kind == SubTableResult::Empty;
    if (uint64_t r = edit.engine->PutVariableValues(edit.tableId, empty ? nullptr : result.bytes.data(),
                                                    empty ? 0 : static_cast<uint32_t>(result.bytes.size()),
                                                    VariableNumber(edit, field), 1, nullptr))
        return EditFailed(r, u"Rewrite Object");
    if (update) {
        // The prefix counts itself, so an empty value is a total length of 4. The engine gets no
        // bytes for it, but the formatter needs some to read.
        static const uint8_t emptyValue[4] = {4, 0, 0, 0};
        const uint8_t* bytes = empty ? emptyValue : result.bytes.data();
        update->text = FormatBuffer(Q::SUB_TABLE, 0, bytes, empty ? 4 : static_cast<uint32_t>(result.bytes.size()));
    }
    return Rewrite(edit, objectId, &object, update);
}

EditStatus AddZeroObject(const TableEdit& edit, int64_t requestedId, GridRow* row) {
    Q::Object object{};
    if (uint64_t r = edit.engine->NewObject(edit.tableId, &object, 0)) return EditFailed(r, u"New Object");
    if (uint64_t r = edit.engine->AddObject(edit.tableId, &object, requestedId)) return EditFailed(r, u"Add Object");
    // Takes the ID from the added object, since requestedId may be 0.
    edit.MarkWritten(object.objectId);
    if (row) {
        row->objectId = object.objectId;
        row->signature = object.signature;
        FieldTextFormatter formatter;
        // The new row shows zero texts made from the schema alone, with no further read of the
        // object.
        ZeroObjectTexts(*edit.schema, &formatter, &row->texts);
    }
    return {EditOutcome::Written};
}

uint32_t VariableValueLength(uint32_t type, const uint8_t* value, const uint8_t* end) {
    if (value == nullptr || end <= value) return 0;
    const auto room = static_cast<uint64_t>(end - value);
    // A value cut off by end reaches end (a text without its terminator: its whole units).
    const uint8_t* next = CQuarnixRecord::StepValue(type, value, end);
    // Without a next position the value takes all the room left. For USTR an odd last byte is
    // dropped: 7 bytes count as 6.
    const uint64_t length = next ? static_cast<uint64_t>(next - value) : type == Q::USTR ? room & ~uint64_t{1} : room;
    return static_cast<uint32_t>(length);
}

EditStatus ReleaseEditLock(const TableEdit& edit, int64_t objectId) {
    // Without a set no engine call is made either.
    if (edit.changedIds == nullptr) return {EditOutcome::Unchanged};
    // The node is unlinked before it is deleted, so the tree never points at freed memory. An ID
    // that is not in the set is no error.
    if (Int64AVLTree* node = Int64AVLTree::Find(*edit.changedIds, objectId)) {
        Int64AVLTree::Remove(node, edit.changedIds);
        delete node;
    }
    const uint64_t r = edit.engine->RestoreObject(edit.tableId, objectId, true);
    // Code 31: the transaction held neither a lock nor a change on it (nothing to give back).
    if (r != 0 && !IsEngineCode(r, 31)) return EditFailed(r, u"Restore Object");
    return {EditOutcome::Unchanged};
}
