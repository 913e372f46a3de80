// A new row filled in before it is added: every fillable kind of field reaches the engine with
// the object, a unique index takes filled rows where it refuses a second blank one, and a text
// the form cannot store stops the add before the engine is called.
#include "editor/core/newrow.h"
#include "table_fixture.h"

namespace {

class NewRowTest : public EditorTableTest {};

TEST_F(NewRowTest, EveryFillableFieldIsStoredWithTheNewObject) {
    AllTypesTable();
    const struct {
        uint32_t type;
        const char16_t* text;
    } cases[] = {{Q::BOOL, u"True"},       {Q::CHAR8, u"x"},          {Q::CHAR16, u"\u0416"},
                 {Q::INT8, u"-5"},         {Q::UINT16, u"60000"},     {Q::INT32, u"-70000"},
                 {Q::UINT32, u"4000000000"}, {Q::INT64, u"-5000000000"}, {Q::FLOAT64, u"0.5"},
                 {Q::OBJECTID, u"77"},     {Q::ARRAY, u"0A 1B 2C 3D"}, {Q::RECT, u"(1,-2) (3,4)"},
                 {Q::ASTR, u"hello"},      {Q::USTR, u"w\u00f6rld \u4e16"}, {Q::SBSTR, u"0102"},
                 {Q::BSTR, u"01 ff"}};
    std::vector<std::u16string> texts(kFieldTotal);
    for (const auto& c : cases) texts[FieldOf(c.type)] = c.text;
    // Fields without a form entry keep their zero value, whatever text they are given.
    texts[FieldOf(Q::SUB_TABLE)] = u"00000000";
    EXPECT_FALSE(FillableNewRowType(Q::SUB_TABLE));
    EXPECT_FALSE(FillableNewRowType(Q::PATTERN2D));
    GridRow row;
    int32_t field = -2;
    ASSERT_EQ(AddFilledObject(edit, texts, &row, &field).outcome, EditOutcome::Written);
    EXPECT_EQ(field, -1);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(edit.InChangedSet(row.objectId));
    Reopen();
    const std::vector<GridRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectId, row.objectId);
    EXPECT_EQ(rows[0].texts, row.texts);
    EXPECT_EQ(rows[0].texts[FieldOf(Q::INT32)], u"-70000");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::ASTR)], u"hello");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::USTR)], u"w\u00f6rld \u4e16");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::BOOL)], u"True");
}

TEST_F(NewRowTest, UniqueIndexTakesFilledRowsAndBadTextsStopBeforeTheEngine) {
    std::vector<Q::SchemaField> fields = {{Q::INT32, 0, 0, 0, 0, u"key", nullptr},
                                          {Q::ASTR, 0, 0, 0, 0, u"name", nullptr}};
    Q::SchemaSegment segment{0, 0};
    Q::SchemaIndex index{0, Q::B_TREE, 1, {0}, &segment};
    CreateTable(fields, &index, 1, 2);
    ASSERT_EQ(AddZeroObject(edit, 0, nullptr).outcome, EditOutcome::Written);
    const EditStatus blank = AddZeroObject(edit, 0, nullptr);
    ASSERT_EQ(blank.outcome, EditOutcome::Failed);
    EXPECT_TRUE(IsEngineCode(blank.result, ENGINE_DUPLICATE_KEY));
    int32_t field = -2;
    GridRow row;
    ASSERT_EQ(AddFilledObject(edit, {u"5", u"five"}, &row, &field).outcome, EditOutcome::Written);
    EXPECT_EQ(row.texts, (std::vector<std::u16string>{u"5", u"five"}));
    const EditStatus again = AddFilledObject(edit, {u"5", u"again"}, nullptr, &field);
    ASSERT_EQ(again.outcome, EditOutcome::Failed);
    EXPECT_TRUE(IsEngineCode(again.result, ENGINE_DUPLICATE_KEY));
    EXPECT_EQ(std::u16string(again.operation), u"Add Object");
    // A character the ASTR field cannot hold names the field; nothing is added.
    const EditStatus euro = AddFilledObject(edit, {u"6", u"\u20ac"}, nullptr, &field);
    EXPECT_EQ(euro.outcome, EditOutcome::Unstorable);
    EXPECT_EQ(euro.result, 0x20ACu);
    EXPECT_EQ(field, 1);
    // A text that is not a value of its field names the field; nothing is added (it was
    // clamped to 2147483647 or read as 0).
    for (const char16_t* unfit : {u"99999999999", u"abc"}) {
        field = -2;
        EXPECT_EQ(AddFilledObject(edit, {unfit, u"big"}, nullptr, &field).outcome, EditOutcome::Unfit);
        EXPECT_EQ(field, 0);
    }
    Commit();
    const std::vector<GridRow> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].texts, (std::vector<std::u16string>{u"5", u"five"}));
}

// Dates are read as the grid's date editor reads them and a Boolean is True or False: a text
// that is neither is refused with the field, nothing is added (30/02/2001 and abc were added as
// 1/01/1601, maybe as False).
TEST_F(NewRowTest, DatesAndBooleansAreReadOrRefused) {
    AllTypesTable();
    editorSettings.timeFlags = 0; // d/MM/yyyy, h:mm:ss AM/PM
    const struct {
        uint32_t type;
        const char16_t* text;
    } unfit[] = {{Q::DATE, u"30/02/2001"}, {Q::DATE, u"abc"}, {Q::FILETIME, u"31/04/2001 1:00:00 PM"},
                 {Q::FILETIME, u"maybe"}, {Q::BOOL, u"maybe"}, {Q::BOOL, u"1"}};
    for (const auto& c : unfit) {
        std::vector<std::u16string> texts(kFieldTotal);
        texts[FieldOf(c.type)] = c.text;
        int32_t field = -2;
        EXPECT_EQ(AddFilledObject(edit, texts, nullptr, &field).outcome, EditOutcome::Unfit) << c.type;
        EXPECT_EQ(field, FieldOf(c.type));
    }
    EXPECT_FALSE(changed);
    std::vector<std::u16string> texts(kFieldTotal);
    texts[FieldOf(Q::DATE)] = u"28/02/2001";
    texts[FieldOf(Q::FILETIME)] = u"28/02/2001 1:02:03 PM";
    texts[FieldOf(Q::BOOL)] = u" false ";
    GridRow row;
    int32_t field = -2;
    ASSERT_EQ(AddFilledObject(edit, texts, &row, &field).outcome, EditOutcome::Written);
    Reopen();
    const std::vector<GridRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].texts[FieldOf(Q::DATE)], u"28/02/2001");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::FILETIME)], u"28/02/2001 1:02:03 PM");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::BOOL)], u"False");
}

} // namespace
