// The object grid's logic without widgets: the columns of a table, the rows read in the order
// of the display index, and every change that a grid cell makes to an object.
//
// A TableEdit names the open table that the change paths work on: the engine object, the
// table ID, its schema, the position of its first variable-size field, the table's set of
// changed object IDs (an Int64AVLTree, null while empty) and the database's `changed` flag.
// It points into the owning document and database and must not outlive them.
//
// Locking: display reads take no lock (FIRST | NO_LOCK, then NEXT | NO_LOCK).  A cell editor
// opens with LockForEdit, a locking read by object ID (EQUALTO) that records the ID in the
// set.  A commit writes only an object whose ID is in the set; it reads that object again by
// ID (the lock is the transaction's already) and checks the ID of what it read before writing,
// so that whatever other engine call made another object the table's current object since the
// editor opened, the edited object is the one written.
//
// Results: every change path returns an EditStatus: Written (the object was stored; the
// `changed` flag is set and the ID recorded), Unchanged (the value was the stored one; nothing
// written, the flag left alone), Refused (the caller beeps; nothing written), Failed (an engine
// call failed: `result` and `operation` go to the engine error box), Unsupported (a field type
// the grid cannot edit).  An engine code is tested on the whole result word (class and all 32
// bits of the code), never on a masked part of it.
#pragma once

#include "platform/winapi.h"
#include "quarnix.h"
#include "quarnixrecord.h"

#include <cstdint>
#include <string>
#include <vector>

class Int64AVLTree;

constexpr uint64_t ENGINE_RESULT_CLASS = 0x100000000ull;
constexpr uint32_t ENGINE_NO_OBJECT = 32; // no (further) object
constexpr uint32_t ENGINE_DUPLICATE_KEY = 37; // a unique index already holds the key

inline bool IsEngineCode(uint64_t result, uint32_t code) { return result == (ENGINE_RESULT_CLASS | code); }
inline bool IsFixedSizeType(uint32_t type) { return (type & 1) != 0; }
// Bytes of the value of a record that a cell treats as fixed: its type's size, the record's
// length for ARRAY and for a code outside the type table (the record then says how far the
// value reaches).
inline uint32_t FixedCellSize(const CQuarnix::SchemaField& field) {
    const int64_t size = CQuarnixRecord::FixedValueSize(field.type, field.length);
    return size < 0 ? field.length : static_cast<uint32_t>(size);
}

enum class ColumnAlignment { Left, Right, Centre };

struct ColumnLayout {
    int32_t width;
    ColumnAlignment alignment;
};

// List columns before the field columns: "Object ID" and "Sgntr".
constexpr int32_t GRID_FIXED_COLUMNS = 2;
// Column of a field of a table whose numbers are aligned by alignFlags (1 left, 2 centred,
// anything else right).  subTableForm widens CHAR8 and CHAR16 columns to 100.
ColumnLayout FieldColumnLayout(uint32_t type, uint32_t alignFlags, bool subTableForm = false);
ColumnAlignment NumberAlignment(uint32_t alignFlags);

// Position of the first variable-size field among the top-level fields, -1 when none.
int32_t FindFirstVariableField(const CQuarnix::Schema& schema);
// The list columns shaded as columns of display index `displayIndex` (0: object-ID order):
// one flag per list column (fields + 2).  An index out of range shades nothing.
std::vector<bool> DisplayIndexColumns(const CQuarnix::Schema& schema, uint32_t displayIndex);

// Formats field values into a 512-character scratch buffer, on the heap when longer.
class FieldTextFormatter {
public:
    FieldTextFormatter() = default;
    ~FieldTextFormatter();
    FieldTextFormatter(const FieldTextFormatter&) = delete;
    FieldTextFormatter& operator=(const FieldTextFormatter&) = delete;

    // Text of the value at *cursor (null: the zero text), moving *cursor past it.
    const char16_t* Format(uint32_t type, uint32_t length, const uint8_t** cursor, const uint8_t* end);
    const char16_t* ZeroText(uint32_t type, uint32_t length);

private:
    char16_t scratch_[512];
    char16_t* growable_ = nullptr;
    size_t growableSize_ = 0;
};

struct GridRow {
    int64_t objectId = 0;
    uint16_t signature = 0;
    std::vector<std::u16string> texts; // one per top-level field
};

// Texts of every field of an object (fixed fields at their offsets, variable values in turn).
void FormatObjectTexts(const CQuarnix::Schema& schema, const CQuarnix::Object& object, FieldTextFormatter* formatter,
                       std::vector<std::u16string>* texts);
// The zero texts of every field.
void ZeroObjectTexts(const CQuarnix::Schema& schema, FieldTextFormatter* formatter, std::vector<std::u16string>* texts);
// "%04X" of a signature.
std::u16string SignatureText(uint16_t signature);

// Unstorable: the text holds a character the field cannot hold (FirstUnstorableCharacter);
// Unfit: the text is not a value of the field (out of its range, or not in its form:
// FieldValueFits); nothing was written in either case.
enum class EditOutcome { Written, Unchanged, Refused, Failed, Unsupported, Unstorable, Unfit };

struct EditStatus {
    EditOutcome outcome = EditOutcome::Unchanged;
    uint64_t result = 0;                 // Failed: the engine's result word; Unstorable: the character
    const char16_t* operation = nullptr; // Failed: the operation text of the error box
};

inline EditStatus EditFailed(uint64_t result, const char16_t* operation) {
    return {EditOutcome::Failed, result, operation};
}

struct TableEdit {
    CQuarnix* engine = nullptr;
    uint32_t tableId = 0;
    const CQuarnix::Schema* schema = nullptr;
    int32_t firstVariableField = -1;
    Int64AVLTree** changedIds = nullptr; // the table's set (root link)
    bool* changed = nullptr;             // the database's flag

    bool InChangedSet(int64_t objectId) const;
    void RecordChangedId(int64_t objectId) const;
    // Sets the changed flag and records the ID.
    void MarkWritten(int64_t objectId) const;
};

// Reads every object through the display index (no locks); ends quietly at engine code 32,
// other failures give "Read Object" with the rows read so far.
EditStatus ReadGridRows(const TableEdit& edit, uint32_t displayIndex, std::vector<GridRow>* rows);

// Locking read by object ID for an editor about to open ("Read Object"); records the ID.
EditStatus LockForEdit(const TableEdit& edit, int64_t objectId, CQuarnix::Object* object);
// Reads an object of the changed set again by ID and checks that the current object is it
// (Refused when the ID is not in the set).
EditStatus ReadEditedObject(const TableEdit& edit, int64_t objectId, CQuarnix::Object* object);
// The text that a cell's text box opens with, from an object read by LockForEdit.
EditStatus EditorText(const TableEdit& edit, const CQuarnix::Object& object, int32_t field, std::u16string* text);

struct CellUpdate {
    std::u16string text; // the cell's new text
    uint16_t signature = 0;
};

// Commit of a cell's text box.
EditStatus CommitCellText(const TableEdit& edit, int64_t objectId, int32_t field, const std::u16string& text,
                          CellUpdate* update);
// True/False list choice (0 False, 1 True) for a BOOL field.
EditStatus StoreBoolChoice(const TableEdit& edit, int64_t objectId, int32_t field, uint8_t choice,
                           CellUpdate* update);
// Calendar choice for a DATE or FILETIME field: `picked` is the date and time as the pickers
// show them (local time when timeFlags has TIME_FLAG_LOCAL, else UTC).
EditStatus StoreCalendarChoice(const TableEdit& edit, int64_t objectId, int32_t field, const FILETIME& picked,
                               CellUpdate* update);
// The FILETIME that the calendar (and time picker) open on for a DATE or FILETIME value.
FILETIME PickerTime(uint32_t type, const uint8_t* stored);

// What a sub-table dialog handed back.
struct SubTableResult {
    enum Kind { Nothing, Empty, Value } kind = Nothing;
    std::vector<uint8_t> bytes; // Value: the whole value (32-bit total length first)
};
// Whether a handed-back result changes a stored SUB_TABLE value of storedLength bytes.
bool SubTableResultChanges(const SubTableResult& result, const uint8_t* stored, uint32_t storedLength);
// The stored SUB_TABLE value of a field of a locked object ("Get Variable Field").
EditStatus ReadSubTableValue(const TableEdit& edit, int32_t field, const uint8_t** value, uint32_t* length);
// Writes a sub-table dialog's result into the object ("Rewrite Object" on failure).
EditStatus WriteSubTableResult(const TableEdit& edit, int64_t objectId, int32_t field, const SubTableResult& result,
                               CellUpdate* update);

// A click on the add row, or the field value dialog's add mode: a zero object under the
// requested ID (0: the engine's choice) ("New Object", "Add Object").
EditStatus AddZeroObject(const TableEdit& edit, int64_t requestedId, GridRow* row);

// Stored length of a variable-size value (ASTR, USTR to their terminator, prefixed types by
// their prefix, short prefixes counting as the prefix alone), bounded by `end`.
uint32_t VariableValueLength(uint32_t type, const uint8_t* value, const uint8_t* end);

// Gives back the lock of an object that an editor lock-read but did not change (its edit was
// abandoned or wrote nothing), when it was not in the changed set before that read: the ID
// leaves the set and RestoreObject releases the lock ("Restore Object").
EditStatus ReleaseEditLock(const TableEdit& edit, int64_t objectId);
