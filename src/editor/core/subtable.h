// The sub-table dialog's working copy of a SUB_TABLE value, without widgets.
//
// Stored form: a u32 total length that counts its own 4 bytes (below 4 counts as 4), then the
// rows back to back.  A row holds its fixed-size sub-fields at their offsets from the row's
// start, then its variable-size values one after another, the first of them no earlier than
// its own offset (the end of the row's fixed part), as the engine lays them out: ASTR and USTR
// up to their terminator, SBSTR by its u16 length, BSTR, SUB_TABLE and the patterns by their
// u32 length (lengths below the prefix count as the prefix alone).
//
// SubTableRows reads a value into one byte vector per whole row (a row cut off by the value's
// end is dropped and ends the reading), lets the dialog change rows in place, and hands back
// the rebuilt value: Empty when no row is left, else Value (total length, then the rows).
// Nothing here calls the engine; a value is read only inside the bytes it is given.
#pragma once

#include "editor/core/objectgrid.h"

#include <cstdint>
#include <string>
#include <vector>

// Start of sub-field `sub` in the row at `row`, or null when it lies past `end` or an earlier
// value cannot be stepped over.
const uint8_t* SubFieldStart(const CQuarnix::SchemaField& table, uint32_t sub, const uint8_t* row,
                             const uint8_t* end);
// End of the row at `row`, or null when the row is cut off by `end`.
const uint8_t* SubTableRowEnd(const CQuarnix::SchemaField& table, const uint8_t* row, const uint8_t* end);
// Bytes of one value of a sub-field type in stored form, stepping rules as above; 0 when the
// value does not fit before end.
uint32_t StoredValueLength(const CQuarnix::SchemaField& field, const uint8_t* value, const uint8_t* end);

class SubTableRows {
public:
    // `table`: the SUB_TABLE field's record (its sub-field records give the columns).
    explicit SubTableRows(const CQuarnix::SchemaField& table) : table_(table) {}

    // Reads the rows of a stored value of `available` bytes (null or short: no rows).
    void Read(const uint8_t* value, uint32_t available);

    size_t RowCount() const { return rows_.size(); }
    const std::vector<uint8_t>& Row(size_t row) const { return rows_[row]; }
    const CQuarnix::SchemaField& Table() const { return table_; }

    // The cell texts of a row; sub-fields past the row's end stay empty.
    std::vector<std::u16string> CellTexts(size_t row) const;
    // A zero row: fixed part zeroed, each variable value empty (1 byte for ASTR, 2 for USTR and
    // SBSTR, 4 for the others).
    std::vector<uint8_t> ZeroRow() const;
    void AppendZeroRow() { rows_.push_back(ZeroRow()); }
    void ZeroRowAt(size_t row) { rows_[row] = ZeroRow(); }
    void DeleteRow(size_t row) { rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row)); }

    // Replaces the value of sub-field `sub` of a row; false (nothing changed) when the value's
    // start lies at or past the row's end.
    bool ReplaceValue(size_t row, uint32_t sub, const uint8_t* value, uint32_t length);
    // The stored value of sub-field `sub` of a row (null when past the row's end).
    const uint8_t* Value(size_t row, uint32_t sub, uint32_t* length) const;

    // The text box's commit for sub-field `sub` of a row: Written with the cell's new text,
    // Refused (beep) when the text cannot be stored there, Unfit (nothing changed) when it is
    // not a value of the sub-field (FieldValueFits) and not the text the cell shows,
    // Unsupported for the picker types.
    EditOutcome CommitText(size_t row, uint32_t sub, const std::u16string& text, std::u16string* cellText);
    // True/False list choice for a BOOL sub-field.
    bool StoreBool(size_t row, uint32_t sub, uint8_t choice);
    // Calendar choice (UTC FILETIME) for a DATE or FILETIME sub-field; the cell's text goes to
    // *cellText (local time with TIME_FLAG_LOCAL).
    bool StoreCalendar(size_t row, uint32_t sub, const FILETIME& utc, std::u16string* cellText);
    // Applies a nested dialog's result to a SUB_TABLE sub-field; true when the row changed.
    bool StoreNested(size_t row, uint32_t sub, const SubTableResult& result);

    // The rebuilt value handed back when the dialog closes.
    SubTableResult HandBack() const;

private:
    const CQuarnix::SchemaField& table_;
    std::vector<std::vector<uint8_t>> rows_;
};

// The deepest nesting of sub-table dialogs (depths 0 to 4).
constexpr uint32_t SUBTABLE_MAX_DEPTH = 5;
