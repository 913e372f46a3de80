// The sub-table dialog's working copy: reading rows (cut rows dropped), editing them, the
// hand-back, and a nested sub-table written to the engine and read back.
#include "editor/core/subtable.h"
#include "table_fixture.h"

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

} // namespace
