/*
 * Lays a script structure value out as columns and rows of text. Read asks StructureShownAsTable
 * whether the value's elements become the rows or the value itself is the one row, takes the
 * columns from the first row's structure, then AddRow looks up each column's index in the row's
 * own structure and has StructureCellText write the cell. Elements are reached through
 * FindElement, so a lookup that misses gives null and leaves the cell empty. The rows keep
 * pointers into the value beside the finished texts, and Element and NestedStructure follow them
 * later.
 */
#include "editor/core/structurerows.h"

#include "editor/core/importencoding.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "wendal.h"

#include <cstdio>
#include <cstring>

namespace {

using Q = CQuarnix;

// A type word can carry bits above these six. IsStructureKind drops them before comparing, while
// IsPlainStructure compares the whole word.
constexpr uint32_t KIND_MASK = 0x3F;

// A null pointer becomes an empty string here, because building a std::u16string from null is
// undefined.
std::u16string Text(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}

// The field value text of `size` stored bytes read as a field of `type`.
std::u16string FieldText(uint32_t type, const void* bytes, uint32_t size, uint32_t fieldLength) {
    FieldTextFormatter formatter;
    const auto* cursor = static_cast<const uint8_t*>(bytes);
    // The formatter is a local, so its text is copied into a string before it goes out of scope.
    return Text(formatter.Format(type, fieldLength, &cursor, cursor + size));
}

// "%f", then trailing zeros and a trailing decimal point dropped.
std::u16string DecimalText(double value) {
    // The largest double takes 309 digits before the point; with a sign, the point, six decimals
    // and the terminator that is 318 bytes, so "%f" is never cut short here.
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    std::string digits(text);
    // Without a point there is nothing to strip, as with "inf" or "nan". The point also stops the
    // loop: 100.000000 shrinks to "100." and then "100", keeping its own zeros, and 1.500000
    // becomes "1.5".
    if (digits.find('.') != std::string::npos) {
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty() && digits.back() == '.') digits.pop_back();
    }
    return std::u16string(digits.begin(), digits.end());
}

std::u16string GridText(TVariable& element, bool* shown) {
    char16_t buffer[128];
    switch (element.type) {
    case TVariable::BOOLEAN: return element.value.boolean ? u"true" : u"false";
    case TVariable::INTEGER: {
        const std::string digits = std::to_string(element.value.integer);
        return std::u16string(digits.begin(), digits.end());
    }
    case TVariable::DECIMAL: return DecimalText(element.value.decimal);
    case TVariable::DATE: return Text(FormatDayNumber(element.value.day, buffer, std::size(buffer)));
    case TVariable::UTC_TIME: {
        // FILETIME takes the low half first: bits 0x0000000100000002 give low 2 and high 1.
        const FILETIME time{static_cast<DWORD>(element.value.bits), static_cast<DWORD>(element.value.bits >> 32)};
        return Text(FormatFileTime(time, buffer, std::size(buffer)));
    }
    default: break;
    }
    *shown = false;
    return {};
}

// Hands the value's own bytes to the field formatter, so the size given with each kind must be the
// stored size of the field type named beside it: 1 for BOOL, 4 for DATE, 8 for the others.
std::u16string FormText(TVariable& element, bool* shown) {
    switch (element.type) {
    case TVariable::BOOLEAN: {
        const uint8_t flag = element.value.boolean ? 1 : 0;
        return FieldText(Q::BOOL, &flag, 1, 0);
    }
    case TVariable::INTEGER: return FieldText(Q::INT64, &element.value.integer, 8, 0);
    case TVariable::DECIMAL: return FieldText(Q::FLOAT64, &element.value.decimal, 8, 0);
    case TVariable::DATE: return FieldText(Q::DATE, &element.value.day, 4, 0);
    case TVariable::UTC_TIME: return FieldText(Q::FILETIME, &element.value.bits, 8, 0);
    default: break;
    }
    *shown = false;
    return {};
}

} // namespace

bool IsStructureKind(const TVariable& value) {
    return (value.type & KIND_MASK) == TVariable::STRUCTURE;
}

bool IsPlainStructure(const TVariable& value) {
    return value.type == TVariable::STRUCTURE;
}

TVariable* FindElement(TVariable& structure, long long index) {
    // FindIndex answers the next free index (the length word) for a missing element, so an
    // index at or past it is never asked for: operator[] would create it.
    if (!IsStructureKind(structure) || index >= structure.length) return nullptr;
    // Catches gaps below the length: with elements 0, 1 and 5 the length is 6, so index 3 passes
    // the test above, but FindIndex answers 6 and the result is null.
    if (structure.FindIndex(TVariable::EQUALTO, index) != index) return nullptr;
    return &structure[index];
}

bool StructureShownAsTable(TVariable& value) {
    if (!IsStructureKind(value)) return false;
    // In an empty structure FIRST finds no element, so FindElement gives null and the value is not
    // a table.
    TVariable* first = FindElement(value, value.FindIndex(TVariable::FIRST, 0));
    if (first == nullptr || !IsStructureKind(*first)) return false;
    long long index = value.FindIndex(TVariable::NEXT, first->index);
    // With 20 elements, the second to the eleventh are compared and the rest accepted unseen. A
    // lone structure element skips the loop and makes a table of one row.
    for (int probed = 0; probed < STRUCTURE_TABLE_PROBES && index < value.length; ++probed) {
        TVariable* next = FindElement(value, index);
        if (next == nullptr || !IsPlainStructure(*next) || next->length != first->length) return false;
        index = value.FindIndex(TVariable::NEXT, index);
    }
    return true;
}

std::u16string StructureCellText(TVariable& element, StructureTextStyle style, bool* shown) {
    *shown = true;
    // Tested before the switch because a script-class value's type word equals none of the case
    // labels.
    if (IsStructureKind(element)) return u"<Click to View>";
    switch (element.type) {
    case TVariable::ASTRING: {
        // A script's 8-bit text is UTF-8 (a byte that does not begin a sequence stands for
        // itself, as 8-bit text read from a table does); the terminator ends it.
        const char* text = element.AString(0u);
        // A null text leaves *shown true: the cell is empty, but the result grid still keeps the
        // row.
        if (text == nullptr) return {};
        return Utf16Of(std::string_view(text, std::strlen(text)));
    }
    case TVariable::BSTRING: {
        if (element.value.bytes == nullptr) return {};
        const auto size = static_cast<uint32_t>(element.length);
        return FieldText(Q::ARRAY, element.value.bytes, size, size);
    }
    case TVariable::WSTRING: return Text(element.WString(0u));
    default: break;
    }
    return style == StructureTextStyle::ResultGrid ? GridText(element, shown) : FormText(element, shown);
}

std::u16string StructureCaption(const TVariable& value) {
    const char16_t* label = value.GetLabel();
    return label ? std::u16string(label) : std::u16string(u"TVariable Structure");
}

void StructureRows::Read(TVariable& value) {
    columns_.clear();
    rows_.clear();
    singleRow_ = false;
    if (!IsStructureKind(value)) return;
    const long long first = value.FindIndex(TVariable::FIRST, 0);
    TVariable* firstElement = FindElement(value, first);
    if (firstElement == nullptr) return;
    singleRow_ = !StructureShownAsTable(value);
    if (singleRow_) {
        AddColumns(value);
        AddRow(&value);
        return;
    }
    // The columns must exist before the first AddRow, which sizes its cells by them.
    AddColumns(*firstElement);
    for (long long index = first; index < value.length; index = value.FindIndex(TVariable::NEXT, index)) {
        TVariable* element = FindElement(value, index);
        // Elements beyond the probed ones may be of another kind. They get a null source, which
        // the result grid drops and the structure form keeps as a blank row.
        AddRow(element && IsStructureKind(*element) ? element : nullptr);
    }
}

void StructureRows::AddColumns(TVariable& first) {
    for (long long index = first.FindIndex(TVariable::FIRST, 0); index < first.length;
         index = first.FindIndex(TVariable::NEXT, index)) {
        TVariable* element = FindElement(first, index);
        if (element == nullptr) break;
        StructureColumn column;
        // The index is kept, not the position: elements 0, 2 and 5 give three columns that look up
        // 0, 2 and 5 in each row.
        column.index = index;
        const char16_t* label = element->GetLabel();
        if (label) {
            column.header = label;
        } else {
            const std::string text = "Field-" + std::to_string(index);
            column.header.assign(text.begin(), text.end());
        }
        if (element->type == TVariable::BOOLEAN) {
            column.layout = {50, ColumnAlignment::Left};
        } else if (element->type == TVariable::INTEGER || element->type == TVariable::DECIMAL) {
            column.layout = {80, NumberAlignment(editorSettings.alignFlags)};
        } else {
            column.layout = {100, ColumnAlignment::Left};
        }
        columns_.push_back(std::move(column));
    }
}

// Each column shows the row's element of the column's index.  The result grid leaves out a row
// whose first column has no text.
void StructureRows::AddRow(TVariable* source) {
    Row row{source, std::vector<std::u16string>(columns_.size())};
    bool firstShown = false;
    // A null source skips the loop, so firstShown stays false and the cells stay empty.
    for (size_t column = 0; source && column < columns_.size(); ++column) {
        TVariable* element = FindElement(*source, columns_[column].index);
        if (element == nullptr) continue;
        bool shown = false;
        row.cells[column] = StructureCellText(*element, style_, &shown);
        if (column == 0) firstShown = shown;
    }
    if (style_ == StructureTextStyle::ResultGrid && !firstShown) return;
    rows_.push_back(std::move(row));
}

TVariable* StructureRows::Element(size_t row, size_t column) const {
    if (row >= rows_.size() || column >= columns_.size() || rows_[row].source == nullptr) return nullptr;
    return FindElement(*rows_[row].source, columns_[column].index);
}

// A script-class value also reads "<Click to View>" in its cell, but gives null here.
TVariable* StructureRows::NestedStructure(size_t row, size_t column) const {
    TVariable* element = Element(row, column);
    return element && IsPlainStructure(*element) ? element : nullptr;
}
