// A script structure value (TVariable) laid out as a grid, without widgets: the script result
// grid and the structure form of the sub-table dialog show it through StructureRows.
//
// Table or one row: the value is a table (one row per element, in index order) when its first
// element is of the structure kind (script-class values included) and every following element,
// up to the tenth after the first, is a plain STRUCTURE with the same next free index as the
// first; once ten have matched the rest is not examined.  Otherwise the value itself is the one
// row.  The columns come from the first row's structure, one per element in index order,
// headed by the element's label or "Field-%d" with its index; BOOLEAN 50 wide left, INTEGER and
// DECIMAL 80 wide aligned by alignFlags, everything else 100 wide left.  A cell is the text of
// the row's element with the column's index (for elements indexed 0, 1, 2, ... the column
// number); a row's elements of indexes that have no column are not shown, and a column whose
// index the row lacks stays empty.
//
// Read-only: elements are located with FindIndex before operator[] reaches them, so reading
// never creates an element or changes a kind in the shown value; the value must outlive the
// StructureRows and must not change while it is shown (the pointers kept here point into it).
//
// Texts: the result grid writes BOOLEAN "true"/"false", numbers in decimal and "%f" stripped
// of trailing zeros, dates through the date format, and drops a row whose element 0 has no
// text; the structure form writes every kind as the matching field value (BOOL, INT64, FLOAT64,
// ASTR, ARRAY, DATE, FILETIME) and keeps every row.  Both write WSTRING as its own text and
// "<Click to View>" for the structure kind; other kinds have no text.
#pragma once

#include "editor/core/objectgrid.h"

#include <cstdint>
#include <string>
#include <vector>

class TVariable;

enum class StructureTextStyle { ResultGrid, StructureForm };

// Elements of a table's first element checked after it before the table form is chosen.
constexpr int STRUCTURE_TABLE_PROBES = 10;

struct StructureColumn {
    long long index; // of the elements shown in the column
    std::u16string header;
    ColumnLayout layout;
};

// True for the structure kind (low 6 bits), script-class values included.
bool IsStructureKind(const TVariable& value);
// True only for a plain STRUCTURE (a script-class value has its own type word).
bool IsPlainStructure(const TVariable& value);
// The element of `structure` with `index`, or null when there is none (or the value is no
// structure); never creates one.
TVariable* FindElement(TVariable& structure, long long index);
// Whether `value` is shown as a table of its elements (rule above); false for a value that is
// no structure or has no element.
bool StructureShownAsTable(TVariable& value);
// The text of one element in a cell; *shown false when its kind has no text.
std::u16string StructureCellText(TVariable& element, StructureTextStyle style, bool* shown);
// The structure form's caption: the value's own label, else "TVariable Structure".
std::u16string StructureCaption(const TVariable& value);

class StructureRows {
public:
    explicit StructureRows(StructureTextStyle style) : style_(style) {}

    // Lays `value` out (a value that is no structure, or an empty one, gives no columns and
    // no rows).
    void Read(TVariable& value);

    bool SingleRow() const { return singleRow_; }
    const std::vector<StructureColumn>& Columns() const { return columns_; }
    size_t RowCount() const { return rows_.size(); }
    // The texts of a row, one per column (empty where the row has no element or its kind no
    // text; the result grid leaves out rows whose first column has no text).
    const std::vector<std::u16string>& Cells(size_t row) const { return rows_[row].cells; }
    // Removes a row from the layout (the value keeps its element).
    void DeleteRow(size_t row) { rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row)); }

    // The element shown in a cell, or null.
    TVariable* Element(size_t row, size_t column) const;
    // The value a cell's structure button opens: the cell's element when it is a plain
    // STRUCTURE, else null.
    TVariable* NestedStructure(size_t row, size_t column) const;

private:
    struct Row {
        TVariable* source; // the structure whose elements fill the row; null: none
        std::vector<std::u16string> cells;
    };
    void AddColumns(TVariable& first);
    void AddRow(TVariable* source);

    StructureTextStyle style_;
    bool singleRow_ = false;
    std::vector<StructureColumn> columns_;
    std::vector<Row> rows_;
};
