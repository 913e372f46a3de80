/*
 * Splits a stored sub-table value into one byte vector per row, edits those bytes and joins the
 * rows again. A variable-size value has no position of its own on record, so SubFieldStart finds
 * it by stepping over the variable values before it, and SubTableRowEnd uses the same placing and
 * measuring to find where a row stops. Fixed-size edits overwrite bytes at the offset, while
 * variable ones go through ReplaceValue, which rebuilds the row and so ends the life of pointers
 * got from Value. HandBack computes a new total length from the rows as they then are.
 */
#include "editor/core/subtable.h"

#include "editor/core/settings.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"

#include <algorithm>
#include <cstring>

namespace {

using Q = CQuarnix;

// The size of the empty stored form of a variable type.
uint32_t EmptyValueSize(uint32_t type) {
    // Four bytes is the answer if TypeLayout leaves size alone; alignment is there only because
    // the call takes it.
    uint32_t size = 4, alignment = 1;
    CQuarnixRecord::TypeLayout(type, &size, &alignment);
    return size;
}

// Where sub-field i's value begins when the previous value ended at pos.
const uint8_t* PlaceSubField(const Q::SchemaField& field, const uint8_t* row, const uint8_t* pos) {
    const uint8_t* start = row + field.offset;
    // With two variable sub-fields whose offset is 8, the first starts at 8 since pos is still at
    // the row's start. If it ends at 13, the second starts at 13.
    return IsFixedSizeType(field.type) || pos < start ? start : pos;
}

std::u16string Text(const Q::SchemaField& field, const uint8_t* value, const uint8_t* end) {
    FieldTextFormatter formatter;
    const uint8_t* cursor = value;
    return formatter.Format(field.type, field.length, &cursor, end);
}

// Buffer size for parsing a text of n characters into a value of this type.
size_t ParseRoom(uint32_t type, size_t n) {
    // For three characters this gives 8 bytes for ASTR, 20 for SBSTR and BSTR and 52 for patterns.
    // An empty text still gets 2, 8 or 16, so the buffer is never empty.
    switch (type) {
    case Q::ASTR: return 2 * (n + 1);
    case Q::SBSTR: case Q::BSTR: return 4 * (n + 1) + 4;
    default: return 12 * (n + 1) + 4; // patterns
    }
}

} // namespace

uint32_t StoredValueLength(const Q::SchemaField& field, const uint8_t* value, const uint8_t* end) {
    // Zero is the failure answer throughout: the callers take it as a value that is cut off and
    // cannot be stepped over.
    if (value == nullptr || end < value) return 0;
    const auto room = static_cast<uint64_t>(end - value);
    if (IsFixedSizeType(field.type)) {
        const uint32_t size = FixedCellSize(field);
        return size <= room ? size : 0;
    }
    const uint8_t* next = CQuarnixRecord::StepValue(field.type, value, end);
    return next ? static_cast<uint32_t>(next - value) : 0;
}

const uint8_t* SubFieldStart(const Q::SchemaField& table, uint32_t sub, const uint8_t* row, const uint8_t* end) {
    const uint8_t* pos = row;
    for (uint32_t i = 0; i < sub; ++i) {
        const Q::SchemaField& f = table.subFields[i];
        // Fixed sub-fields sit at their recorded offsets and do not move pos, which follows the
        // variable values alone.
        if (IsFixedSizeType(f.type)) continue;
        pos = PlaceSubField(f, row, pos);
        const uint32_t length = StoredValueLength(f, pos, end);
        if (pos >= end || length == 0) return nullptr;
        pos += length;
    }
    pos = PlaceSubField(table.subFields[sub], row, pos);
    // A start exactly at the end counts as missing, so a non-null result has at least one byte to
    // read.
    return pos < end ? pos : nullptr;
}

// Unlike SubFieldStart this steps over the fixed sub-fields too, so one that is cut off also fails
// the row. A table without sub-fields returns row itself, which Read takes as a reason to stop.
const uint8_t* SubTableRowEnd(const Q::SchemaField& table, const uint8_t* row, const uint8_t* end) {
    const uint8_t* pos = row;
    for (uint32_t i = 0; i < table.subFieldTotal; ++i) {
        const Q::SchemaField& f = table.subFields[i];
        pos = PlaceSubField(f, row, pos);
        const uint32_t length = StoredValueLength(f, pos, end);
        if (length == 0) return nullptr;
        pos += length;
    }
    return pos;
}

void SubTableRows::Read(const uint8_t* value, uint32_t available) {
    rows_.clear();
    if (value == nullptr || available < 4) return;
    uint32_t total;
    std::memcpy(&total, value, 4);
    // The stored total is held between 4 and the bytes given: a total of 2 counts as 4 and gives
    // no rows, and a total of 100 with 60 bytes available reads 60.
    const uint8_t* end = value + std::min(std::max<uint32_t>(total, 4), available);
    const uint8_t* row = value + 4;
    while (row < end) {
        const uint8_t* rowEnd = SubTableRowEnd(table_, row, end);
        // A row of no bytes would leave row where it is and repeat the loop forever.
        if (rowEnd == nullptr || rowEnd == row) break; // cut off (or a row of no bytes)
        // The row's bytes are copied, so the rows do not depend on the source value after Read
        // returns.
        rows_.emplace_back(row, rowEnd);
        row = rowEnd;
    }
}

std::vector<std::u16string> SubTableRows::CellTexts(size_t row) const {
    std::vector<std::u16string> texts(table_.subFieldTotal);
    const uint8_t* start = rows_[row].data();
    const uint8_t* end = start + rows_[row].size();
    for (uint32_t i = 0; i < table_.subFieldTotal; ++i) {
        const uint8_t* value = SubFieldStart(table_, i, start, end);
        if (value) texts[i] = Text(table_.subFields[i], value, end);
    }
    return texts;
}

std::vector<uint8_t> SubTableRows::ZeroRow() const {
    uint32_t length = 0;
    // Fixed sub-fields stretch the length to their end, and variable ones start at their offset or
    // later and add their empty size. A 4-byte number at 0, then an ASTR and a BSTR with offset 4,
    // give 4, then 5, then 9 bytes.
    for (uint32_t i = 0; i < table_.subFieldTotal; ++i) {
        const Q::SchemaField& f = table_.subFields[i];
        if (IsFixedSizeType(f.type))
            length = std::max(length, f.offset + FixedCellSize(f));
        else
            length = std::max(length, f.offset) + EmptyValueSize(f.type);
    }
    return std::vector<uint8_t>(length, 0); // zero prefixes count as the prefix alone
}

// The pointer leads into the row's own vector and holds only until that row changes. A non-null
// result with length 0 means the value starts inside the row but is cut off.
const uint8_t* SubTableRows::Value(size_t row, uint32_t sub, uint32_t* length) const {
    const uint8_t* start = rows_[row].data();
    const uint8_t* end = start + rows_[row].size();
    const uint8_t* value = SubFieldStart(table_, sub, start, end);
    *length = value ? StoredValueLength(table_.subFields[sub], value, end) : 0;
    return value;
}

bool SubTableRows::ReplaceValue(size_t row, uint32_t sub, const uint8_t* value, uint32_t length) {
    std::vector<uint8_t>& bytes = rows_[row];
    uint32_t oldLength = 0;
    const uint8_t* old = Value(row, sub, &oldLength);
    if (old == nullptr) return false;
    const auto at = static_cast<size_t>(old - bytes.data());
    // The new row is built aside and swapped in last, so value may point into the old row.
    // Replacing 4 bytes at position 6 of a 12-byte row with 7 gives 6 + 7 + 2 = 15 bytes.
    std::vector<uint8_t> rebuilt;
    rebuilt.reserve(bytes.size() - oldLength + length);
    rebuilt.insert(rebuilt.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    rebuilt.insert(rebuilt.end(), value, value + length);
    rebuilt.insert(rebuilt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + oldLength), bytes.end());
    bytes.swap(rebuilt);
    return true;
}

EditOutcome SubTableRows::CommitText(size_t row, uint32_t sub, const std::u16string& text,
                                     std::u16string* cellText) {
    if (row >= rows_.size() || sub >= table_.subFieldTotal) return EditOutcome::Refused;
    const Q::SchemaField& f = table_.subFields[sub];
    if (FirstUnstorableCharacter(f.type, text.c_str()) != 0) return EditOutcome::Unstorable;
    // A text that is not a value of the sub-field is refused, but the text the cell shows is
    // taken back as it stands.
    if (!FieldValueFits(f.type, f.length, text.c_str())) {
        const std::vector<std::u16string> shown = CellTexts(row);
        if (sub >= shown.size() || shown[sub] != text) return EditOutcome::Unfit;
    }
    switch (f.type) {
    // These types change through StoreBool, StoreCalendar and StoreNested instead. They end here
    // even when the text is the one the cell shows.
    case Q::BOOL: case Q::DATE: case Q::FILETIME: case Q::SUB_TABLE: return EditOutcome::Unsupported;
    case Q::USTR: {
        // The extra zero unit is the stored terminator: "ab" takes 6 bytes.
        std::vector<uint8_t> value((text.size() + 1) * 2, 0);
        std::memcpy(value.data(), text.data(), text.size() * 2);
        if (!ReplaceValue(row, sub, value.data(), static_cast<uint32_t>(value.size()))) return EditOutcome::Refused;
        *cellText = text;
        return EditOutcome::Written;
    }
    case Q::ASTR: case Q::SBSTR: case Q::BSTR: case Q::PATTERN2D: case Q::PATTERN3D: {
        std::vector<uint8_t> value(ParseRoom(f.type, text.size()));
        const uint32_t size =
            ParseFieldValue(f.type, f.length, text.c_str(), value.data(), static_cast<uint32_t>(value.size()));
        // Measured by the stepping rules within the bytes the parser reported, so the row receives
        // exactly one value that SubFieldStart can step over later.
        const uint32_t length = StoredValueLength(f, value.data(), value.data() + size);
        // ReplaceValue comes last in the chain, so a text that fails to parse leaves the row
        // untouched.
        if (size == 0 || length == 0 || !ReplaceValue(row, sub, value.data(), length)) return EditOutcome::Refused;
        *cellText = f.type == Q::ASTR ? text : Text(f, value.data(), value.data() + length);
        return EditOutcome::Written;
    }
    default: {
        // Fixed-size sub-fields, CHAR8 and CHAR16 included: their bytes at the offset.
        const uint32_t size = FixedCellSize(f);
        std::vector<uint8_t>& bytes = rows_[row];
        // The sum is made in 64 bits so that a large offset cannot wrap round and pass the test.
        if (uint64_t{f.offset} + size > bytes.size()) return EditOutcome::Refused;
        // Parsing goes to a scratch buffer, so a failed parse does not leave half a value in the
        // row.
        std::vector<uint8_t> value(size, 0);
        if (ParseFieldValue(f.type, f.length, text.c_str(), value.data(), size) == 0) return EditOutcome::Refused;
        std::memcpy(bytes.data() + f.offset, value.data(), size);
        *cellText = Text(f, value.data(), value.data() + size);
        return EditOutcome::Written;
    }
    }
}

bool SubTableRows::StoreBool(size_t row, uint32_t sub, uint8_t choice) {
    const Q::SchemaField& f = table_.subFields[sub];
    if (f.type != Q::BOOL || f.offset >= rows_[row].size()) return false;
    // Any non-zero choice is stored as 1. Row and sub are not checked against their ranges here;
    // the caller must pass existing ones.
    rows_[row][f.offset] = choice ? 1 : 0;
    return true;
}

bool SubTableRows::StoreCalendar(size_t row, uint32_t sub, const FILETIME& utc, std::u16string* cellText) {
    const Q::SchemaField& f = table_.subFields[sub];
    const uint32_t size = f.type == Q::DATE ? 4 : 8;
    if ((f.type != Q::DATE && f.type != Q::FILETIME) || uint64_t{f.offset} + size > rows_[row].size()) return false;
    uint8_t value[8];
    if (f.type == Q::DATE) {
        const uint64_t ticks = (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;
        // The division drops the time of day, leaving whole days counted from the FILETIME epoch.
        const auto day = static_cast<uint32_t>(ticks / FILETIME_DAY);
        std::memcpy(value, &day, 4);
    } else {
        std::memcpy(value, &utc, 8);
    }
    std::memcpy(rows_[row].data() + f.offset, value, size);
    *cellText = Text(f, value, value + size);
    return true;
}

bool SubTableRows::StoreNested(size_t row, uint32_t sub, const SubTableResult& result) {
    uint32_t oldLength = 0;
    const uint8_t* old = Value(row, sub, &oldLength);
    if (old == nullptr || table_.subFields[sub].type != Q::SUB_TABLE) return false;
    // An unchanged result must return false before ReplaceValue, since true tells the caller that
    // the row changed.
    if (!SubTableResultChanges(result, old, oldLength)) return false;
    // The empty stored form is a little-endian total of 4, which counts just the prefix itself.
    static const uint8_t empty[4] = {4, 0, 0, 0};
    if (result.kind == SubTableResult::Empty) return ReplaceValue(row, sub, empty, 4);
    return ReplaceValue(row, sub, result.bytes.data(), static_cast<uint32_t>(result.bytes.size()));
}

SubTableResult SubTableRows::HandBack() const {
    SubTableResult result;
    if (rows_.empty()) {
        result.kind = SubTableResult::Empty;
        return result;
    }
    result.kind = SubTableResult::Value;
    // The total starts at 4 because the prefix counts itself: rows of 10 and 14 bytes give 28.
    uint64_t total = 4;
    for (const auto& row : rows_) total += row.size();
    result.bytes.resize(4);
    const auto total32 = static_cast<uint32_t>(total);
    std::memcpy(result.bytes.data(), &total32, 4);
    for (const auto& row : rows_) result.bytes.insert(result.bytes.end(), row.begin(), row.end());
    return result;
}
