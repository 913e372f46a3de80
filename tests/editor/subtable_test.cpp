// The sub-table dialog's working copy: reading rows (cut rows dropped), editing them, the
// hand-back, and a nested sub-table written to the engine and read back.  The structure form's
// layout of script values: table or one row, texts by kind, nested values, and the shown value
// left as it was.
#include "editor/core/structurerows.h"
#include "editor/core/subtable.h"
#include "editor/core/valuetext.h"
#include "table_fixture.h"
#include "wendal.h"

#include <cstring>

namespace {

using Q = CQuarnix;
using Bytes = std::vector<uint8_t>;

class SubTableTest : public EditorTableTest {
protected:
    const Q::SchemaField& SubTableField() { return schema->fields[FieldOf(Q::SUB_TABLE)]; }

    // A row of {INT32 n, ASTR s, SUB_TABLE inner} in stored form.
    Bytes Row(int32_t n, const char* s, const Bytes& inner = {4, 0, 0, 0}) {
        const Q::SchemaField& table = SubTableField();
        Bytes row(table.subFields[1].offset, 0);
        std::memcpy(row.data() + table.subFields[0].offset, &n, 4);
        row.insert(row.end(), s, s + std::strlen(s) + 1);
        row.insert(row.end(), inner.begin(), inner.end());
        return row;
    }

    static Bytes Value(std::initializer_list<Bytes> rows, uint32_t cut = 0) {
        Bytes value(4);
        for (const Bytes& row : rows) value.insert(value.end(), row.begin(), row.end());
        value.resize(value.size() - cut);
        const auto total = static_cast<uint32_t>(value.size());
        std::memcpy(value.data(), &total, 4);
        return value;
    }
};

TEST_F(SubTableTest, RowsAreReadWholeAndHandedBack) {
    AllTypesTable();
    SubTableRows rows(SubTableField());
    // An empty value, or a total below 4, has no rows; closing it unchanged writes nothing.
    for (const Bytes& empty : {Bytes{4, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{2, 0}}) {
        rows.Read(empty.data(), static_cast<uint32_t>(empty.size()));
        EXPECT_EQ(rows.RowCount(), 0u);
        EXPECT_EQ(rows.HandBack().kind, SubTableResult::Empty);
        EXPECT_FALSE(SubTableResultChanges(rows.HandBack(), empty.data(), static_cast<uint32_t>(empty.size())));
    }
    // The last row cut off by the total: only the whole rows.
    const Bytes value = Value({Row(1, "one"), Row(2, "two")}, 3);
    rows.Read(value.data(), static_cast<uint32_t>(value.size()));
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.CellTexts(0), (std::vector<std::u16string>{u"1", u"one", u"<Click to Edit>"}));
    const SubTableResult handed = rows.HandBack();
    ASSERT_EQ(handed.kind, SubTableResult::Value);
    EXPECT_EQ(handed.bytes, Value({Row(1, "one")}));
    // An added zero row is counted in the total.
    rows.AppendZeroRow();
    EXPECT_EQ(rows.CellTexts(1), (std::vector<std::u16string>{u"0", u"", u"<Click to Edit>"}));
    EXPECT_EQ(rows.HandBack().bytes, Value({Row(1, "one"), Row(0, "", Bytes(4, 0))}));
    // Edits in place.
    std::u16string cell;
    EXPECT_EQ(rows.CommitText(1, 0, u"-9", &cell), EditOutcome::Written);
    EXPECT_EQ(cell, u"-9");
    EXPECT_EQ(rows.CommitText(1, 1, u"a longer text", &cell), EditOutcome::Written);
    EXPECT_EQ(rows.CommitText(1, 2, u"", &cell), EditOutcome::Unsupported);
    EXPECT_EQ(rows.HandBack().bytes, Value({Row(1, "one"), Row(-9, "a longer text", Bytes(4, 0))}));
    // A text that is not a value of the sub-field changes nothing (it was clamped or read as 0);
    // the text the cell shows is taken back.
    for (const char16_t* unfit : {u"99999999999", u"abc", u"2147483648", u"1.5"}) {
        cell = u"unchanged";
        EXPECT_EQ(rows.CommitText(1, 0, unfit, &cell), EditOutcome::Unfit);
        EXPECT_EQ(cell, u"unchanged");
    }
    EXPECT_EQ(rows.CommitText(1, 0, u"-9", &cell), EditOutcome::Written);
    EXPECT_EQ(rows.HandBack().bytes, Value({Row(1, "one"), Row(-9, "a longer text", Bytes(4, 0))}));
    rows.ZeroRowAt(0);
    EXPECT_EQ(rows.CellTexts(0), (std::vector<std::u16string>{u"0", u"", u"<Click to Edit>"}));
    // Deleting every row hands back an empty sub-table.
    rows.DeleteRow(0);
    rows.DeleteRow(0);
    EXPECT_EQ(rows.HandBack().kind, SubTableResult::Empty);
}

TEST_F(SubTableTest, NestedSubTableIsWrittenAndReadBack) {
    AllTypesTable();
    const int64_t id = AddZero();
    const int32_t field = FieldOf(Q::SUB_TABLE);
    Q::Object object{};
    ASSERT_EQ(LockForEdit(edit, id, &object).outcome, EditOutcome::Unchanged);
    const uint8_t* stored = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ReadSubTableValue(edit, field, &stored, &length).outcome, EditOutcome::Unchanged);
    SubTableRows rows(SubTableField());
    rows.Read(stored, length);
    EXPECT_EQ(rows.RowCount(), 0u);
    rows.AppendZeroRow();
    std::u16string cell;
    ASSERT_EQ(rows.CommitText(0, 1, u"outer", &cell), EditOutcome::Written);
    // One level deeper: the inner sub-table of row 0.
    const Q::SchemaField& innerField = SubTableField().subFields[2];
    uint32_t innerLength = 0;
    const uint8_t* innerValue = rows.Value(0, 2, &innerLength);
    ASSERT_NE(innerValue, nullptr);
    SubTableRows inner(innerField);
    inner.Read(innerValue, innerLength);
    inner.AppendZeroRow();
    inner.AppendZeroRow();
    ASSERT_EQ(inner.CommitText(1, 0, u"321", &cell), EditOutcome::Written);
    ASSERT_TRUE(rows.StoreNested(0, 2, inner.HandBack()));
    EXPECT_FALSE(rows.StoreNested(0, 2, inner.HandBack())); // the same value again
    EXPECT_FALSE(rows.StoreNested(0, 2, SubTableResult{}));  // nothing handed back
    CellUpdate update;
    ASSERT_EQ(WriteSubTableResult(edit, id, field, rows.HandBack(), &update).outcome, EditOutcome::Written);
    EXPECT_TRUE(changed);
    Reopen();
    ASSERT_EQ(LockForEdit(edit, id, &object).outcome, EditOutcome::Unchanged);
    ASSERT_EQ(ReadSubTableValue(edit, field, &stored, &length).outcome, EditOutcome::Unchanged);
    SubTableRows again(SubTableField());
    again.Read(stored, length);
    ASSERT_EQ(again.RowCount(), 1u);
    EXPECT_EQ(again.CellTexts(0)[1], u"outer");
    SubTableRows innerAgain(innerField);
    innerValue = again.Value(0, 2, &innerLength);
    innerAgain.Read(innerValue, innerLength);
    ASSERT_EQ(innerAgain.RowCount(), 2u);
    EXPECT_EQ(innerAgain.CellTexts(1)[0], u"321");
    // The same value handed back writes nothing; an empty result empties the field.
    changed = false;
    EXPECT_EQ(WriteSubTableResult(edit, id, field, again.HandBack(), nullptr).outcome, EditOutcome::Unchanged);
    EXPECT_FALSE(changed);
    SubTableResult empty;
    empty.kind = SubTableResult::Empty;
    ASSERT_EQ(WriteSubTableResult(edit, id, field, empty, &update).outcome, EditOutcome::Written);
    ASSERT_EQ(ReadSubTableValue(edit, field, &stored, &length).outcome, EditOutcome::Unchanged);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(WriteSubTableResult(edit, id, field, empty, nullptr).outcome, EditOutcome::Unchanged);
}

// ---------------------------------------------------------------------------------------------
// Structure form

// Elements at every depth, and the value's engine-notation text: together they change when an
// element is created or a kind changes.
size_t CountElements(TVariable& value) {
    if (!IsStructureKind(value)) return 0;
    size_t count = 0;
    for (long long i = value.FindIndex(TVariable::FIRST, 0); i < value.length; i = value.FindIndex(TVariable::NEXT, i))
        count += 1 + CountElements(value[i]);
    return count;
}

std::u16string Native(TVariable& value) {
    TVariable text = value.ToString(0u);
    return text.WString(0u);
}

std::vector<std::u16string> Headers(const StructureRows& rows) {
    std::vector<std::u16string> headers;
    for (const StructureColumn& column : rows.Columns()) headers.push_back(column.header);
    return headers;
}

TEST(StructureRowsTest, NestedRecordIsShownWithoutChangingIt) {
    TVariable value;
    value[u"name"] = "box";
    value[u"size"] = 2.5;
    value[u"flag"] = true;
    value[u"inner"][u"x"] = 7;
    value[u"inner"][u"deeper"][u"z"] = u"zed";
    value[5ll] = u"wide"; // index 4 is a gap
    const size_t elements = CountElements(value);
    const long long length = value.length;
    const std::u16string before = Native(value);

    StructureRows rows(StructureTextStyle::StructureForm);
    rows.Read(value);
    EXPECT_TRUE(rows.SingleRow());
    EXPECT_EQ(Headers(rows), (std::vector<std::u16string>{u"name", u"size", u"flag", u"inner", u"Field-5"}));
    const std::vector<int> widths{100, 80, 50, 100, 100};
    for (size_t i = 0; i < widths.size(); ++i) EXPECT_EQ(rows.Columns()[i].layout.width, widths[i]) << i;
    EXPECT_EQ(rows.Columns()[1].layout.alignment, NumberAlignment(editorSettings.alignFlags));
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.Cells(0), (std::vector<std::u16string>{u"box", u"2.5", u"True", u"<Click to View>", u"wide"}));
    EXPECT_EQ(StructureCaption(value), u"TVariable Structure");

    // Only the structure cell opens a nested form; cells and indexes that hold nothing give null.
    TVariable* inner = rows.NestedStructure(0, 3);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner, &value[u"inner"]);
    EXPECT_EQ(rows.NestedStructure(0, 0), nullptr);
    EXPECT_EQ(rows.Element(0, 99), nullptr);
    EXPECT_EQ(rows.Element(3, 0), nullptr);
    EXPECT_EQ(FindElement(value, 4), nullptr);
    EXPECT_EQ(FindElement(value, value.length), nullptr);
    EXPECT_EQ(FindElement(value[0ll], 0), nullptr); // a text is no structure

    StructureRows nested(StructureTextStyle::StructureForm);
    nested.Read(*inner);
    EXPECT_EQ(StructureCaption(*inner), u"inner");
    EXPECT_EQ(Headers(nested), (std::vector<std::u16string>{u"x", u"deeper"}));
    EXPECT_EQ(nested.Cells(0), (std::vector<std::u16string>{u"7", u"<Click to View>"}));
    TVariable* deeper = nested.NestedStructure(0, 1);
    ASSERT_NE(deeper, nullptr);
    StructureRows deepest(StructureTextStyle::StructureForm);
    deepest.Read(*deeper);
    EXPECT_EQ(deepest.Cells(0), std::vector<std::u16string>{u"zed"});
    // Deleting a row takes it off the layout only.
    rows.DeleteRow(0);
    EXPECT_EQ(rows.RowCount(), 0u);

    EXPECT_EQ(CountElements(value), elements);
    EXPECT_EQ(value.length, length);
    EXPECT_EQ(Native(value), before);
    EXPECT_EQ(value.type, static_cast<unsigned>(TVariable::STRUCTURE));
}

TEST(StructureRowsTest, TableOrOneRow) {
    // rows: element counts of the value's structure elements; other: an element of another
    // kind appended after them.
    struct Case {
        const char* name;
        std::vector<int> rows;
        bool textLast;
        bool table;
    };
    const Case cases[] = {
        {"eleven equal then other size", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3}, false, true},
        {"third differs", {2, 2, 3, 2}, false, false},
        {"eleventh after first differs", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3}, false, false},
        {"single record", {2}, false, true},
        {"text after ten records", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, true, true},
        {"text second", {1}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVariable value;
        long long index = 0;
        for (int fields : c.rows) {
            for (int f = 0; f < fields; ++f) value[index][static_cast<long long>(f)] = index * 10 + f;
            ++index;
        }
        if (c.textLast) value[index] = "tail";
        const size_t elements = CountElements(value);
        EXPECT_EQ(StructureShownAsTable(value), c.table);
        for (StructureTextStyle style : {StructureTextStyle::ResultGrid, StructureTextStyle::StructureForm}) {
            StructureRows rows(style);
            rows.Read(value);
            EXPECT_EQ(rows.SingleRow(), !c.table);
            if (!c.table) {
                ASSERT_EQ(rows.RowCount(), 1u);
                EXPECT_EQ(rows.Columns().size(), c.rows.size() + (c.textLast ? 1 : 0));
                EXPECT_EQ(rows.Cells(0)[0], u"<Click to View>");
                EXPECT_NE(rows.NestedStructure(0, 0), nullptr);
                continue;
            }
            // Table: columns from the first element; a row shorter than them leaves cells empty;
            // a row that is no structure is kept empty by the form and left out by the grid.
            EXPECT_EQ(Headers(rows).front(), u"Field-0");
            EXPECT_EQ(rows.Columns().size(), static_cast<size_t>(c.rows[0]));
            const size_t expected = c.rows.size() + (c.textLast && style == StructureTextStyle::StructureForm ? 1 : 0);
            ASSERT_EQ(rows.RowCount(), expected);
            const std::string last = std::to_string((c.rows.size() - 1) * 10);
            EXPECT_EQ(rows.Cells(c.rows.size() - 1)[0], std::u16string(last.begin(), last.end()));
            if (expected > c.rows.size()) {
                EXPECT_EQ(rows.Cells(expected - 1), std::vector<std::u16string>(rows.Columns().size()));
                EXPECT_EQ(rows.Element(expected - 1, 0), nullptr);
            }
            EXPECT_EQ(rows.NestedStructure(0, 0), nullptr); // an integer
        }
        EXPECT_EQ(CountElements(value), elements);
    }
    // Nothing to show: another kind, an empty structure.
    TVariable number(42ll), empty;
    empty.Cast(TVariable::STRUCTURE);
    for (TVariable* value : {&number, &empty}) {
        StructureRows rows(StructureTextStyle::ResultGrid);
        rows.Read(*value);
        EXPECT_TRUE(rows.Columns().empty());
        EXPECT_EQ(rows.RowCount(), 0u);
        EXPECT_EQ(value->FindIndex(TVariable::FIRST, 0), value->length);
    }
    EXPECT_EQ(number.type, static_cast<unsigned>(TVariable::INTEGER));
}

TEST(StructureRowsTest, CellTextsByKindAndStyle) {
    TVariable bytes(static_cast<const void*>("\x0A\x1B"), 2);
    TVariable nested;
    nested[0ll] = 1;
    TVariable day;
    day.SetDate(150000u);
    char16_t dayText[64];
    FormatDayNumber(150000u, dayText, std::size(dayText));
    struct Case {
        const char* name;
        TVariable value;
        const char16_t* grid; // null: no text
        const char16_t* form; // null: no text
    };
    const Case cases[] = {
        {"true", TVariable(true), u"true", u"True"},
        {"false", TVariable(false), u"false", u"False"},
        {"integer", TVariable(-42ll), u"-42", u"-42"},
        {"decimal 2.50", TVariable(2.50), u"2.5", u"2.5"},
        {"decimal 3.0", TVariable(3.0), u"3", u"3"},
        {"decimal 0.0", TVariable(0.0), u"0", u"0"},
        {"ascii", TVariable("abc"), u"abc", u"abc"},
        {"8-bit text as a script holds it", TVariable("Zo\xC3\xAB \xC5\x81"), u"Zo\u00eb \u0141", u"Zo\u00eb \u0141"},
        {"8-bit text read from a table", TVariable("Zo\xEB"), u"Zo\u00eb", u"Zo\u00eb"},
        {"wide", TVariable(u"\u00e9t\u00e9"), u"\u00e9t\u00e9", u"\u00e9t\u00e9"},
        {"bytes", bytes, u"0A 1B", u"0A 1B"},
        {"date", day, dayText, dayText},
        {"structure", nested, u"<Click to View>", u"<Click to View>"},
        {"empty", TVariable(), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVariable element = c.value;
        bool shown = true;
        EXPECT_EQ(StructureCellText(element, StructureTextStyle::ResultGrid, &shown), c.grid ? c.grid : u"");
        EXPECT_EQ(shown, c.grid != nullptr);
        EXPECT_EQ(StructureCellText(element, StructureTextStyle::StructureForm, &shown), c.form ? c.form : u"");
        EXPECT_EQ(shown, c.form != nullptr);
    }
    // A record whose first element has no text: the grid leaves the row out, the form keeps it.
    TVariable value;
    value[u"gap"];
    value[u"n"] = 1;
    StructureRows grid(StructureTextStyle::ResultGrid), form(StructureTextStyle::StructureForm);
    grid.Read(value);
    form.Read(value);
    EXPECT_EQ(grid.RowCount(), 0u);
    ASSERT_EQ(form.RowCount(), 1u);
    EXPECT_EQ(form.Cells(0), (std::vector<std::u16string>{u"", u"1"}));
}

} // namespace
