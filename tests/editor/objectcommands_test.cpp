// The grid's object and column commands against the real engine: Zero Object, Delete Object,
// Zero Column, Set Column, Restore Object, and Repair Object on healthy and crafted objects.
#include "editor/core/objectcommands.h"
#include "editor/core/objectrepair.h"
#include "editor/core/tablelayout.h"
#include "editor/core/valuetext.h"
#include "engine/field_size_cases.h"
#include "table_fixture.h"

#include <cstring>

namespace {

using Q = CQuarnix;

class ObjectCommandsTest : public EditorTableTest {
protected:
    // Whether the transaction holds a lock or a change on the object: RestoreObject without
    // releasing answers engine code 31 when it holds neither.
    bool Held(int64_t id) { return !IsEngineCode(engine.RestoreObject(edit.tableId, id, false), 31); }

    std::vector<uint8_t> StoredBytes(int64_t id) {
        Q::Object object{};
        EXPECT_EQ(engine.ReadObject(edit.tableId, id, static_cast<Q::Mode>(Q::NO_LOCK), &object), 0u);
        return std::vector<uint8_t>(object.data, object.data + object.dataLength);
    }

    // The column value of a text for the field at a position, or of a type of AllTypesTable.
    std::vector<uint8_t> ValueAt(int32_t field, const char16_t* text) {
        std::vector<uint8_t> value;
        EXPECT_TRUE(BuildColumnValue(schema->fields[field], text, &value)) << field;
        return value;
    }
    std::vector<uint8_t> Value(uint32_t type, const char16_t* text) { return ValueAt(FieldOf(type), text); }
};

TEST_F(ObjectCommandsTest, SetColumnWithEqualAndPrefixValues) {
    AllTypesTable();
    const int32_t astr = FieldOf(Q::ASTR);
    const int64_t a = AddZero(), b = AddZero();
    ASSERT_EQ(SetColumn(edit, astr, Value(Q::ASTR, u"abc")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::INT32), Value(Q::INT32, u"7")).outcome, EditOutcome::Written);
    Commit();
    // A value every object has already: nothing written, no lock left behind.
    ASSERT_EQ(SetColumn(edit, astr, Value(Q::ASTR, u"abc")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::INT32), Value(Q::INT32, u"7")).outcome, EditOutcome::Written);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(Held(a));
    EXPECT_FALSE(Held(b));
    // A prefix of the stored text is a different value.
    ASSERT_EQ(SetColumn(edit, astr, Value(Q::ASTR, u"ab")).outcome, EditOutcome::Written);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(edit.InChangedSet(a) && edit.InChangedSet(b));
    for (const GridRow& row : Rows()) {
        EXPECT_EQ(row.texts[astr], u"ab");
        EXPECT_EQ(row.texts[FieldOf(Q::INT32)], u"7");
    }
    // The same for a USTR and a prefixed binary value.
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::USTR), Value(Q::USTR, u"wide")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::BSTR), Value(Q::BSTR, u"01 02 03")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::BSTR), Value(Q::BSTR, u"01 02")).outcome, EditOutcome::Written);
    EXPECT_EQ(Rows()[1].texts[FieldOf(Q::USTR)], u"wide");
    EXPECT_EQ(Rows()[1].texts[FieldOf(Q::BSTR)], Rows()[0].texts[FieldOf(Q::BSTR)]);
    EXPECT_EQ(Value(Q::BSTR, u"01 02").size(), 6u);
}

TEST_F(ObjectCommandsTest, ColumnWalksOnAnEmptyTableReportTheFirstRead) {
    AllTypesTable();
    for (const EditStatus& status : {SetColumn(edit, FieldOf(Q::INT32), Value(Q::INT32, u"1")),
                                     ZeroColumn(edit, FieldOf(Q::ASTR))}) {
        EXPECT_EQ(status.outcome, EditOutcome::Failed);
        EXPECT_EQ(std::u16string(status.operation), u"Read First Object");
        EXPECT_TRUE(IsEngineCode(status.result, 32));
    }
}

TEST_F(ObjectCommandsTest, ZeroColumnIsIdempotentAndGivesBackItsLocks) {
    AllTypesTable();
    const int64_t a = AddZero(), b = AddZero();
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::INT32), Value(Q::INT32, u"9")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::SBSTR), Value(Q::SBSTR, u"0A0B")).outcome, EditOutcome::Written);
    Commit();
    for (uint32_t type : {Q::INT32, Q::SBSTR}) {
        ASSERT_EQ(ZeroColumn(edit, FieldOf(type)).outcome, EditOutcome::Written) << type;
        EXPECT_TRUE(changed);
        Commit();
        for (const GridRow& row : Rows()) EXPECT_EQ(row.texts[FieldOf(type)], type == Q::INT32 ? u"0" : u"");
        ASSERT_EQ(ZeroColumn(edit, FieldOf(type)).outcome, EditOutcome::Written);
        EXPECT_FALSE(changed) << type;
        EXPECT_FALSE(Held(a));
        EXPECT_FALSE(Held(b));
    }
    // An object already in the set keeps its lock.
    Q::Object object{};
    ASSERT_EQ(LockForEdit(edit, a, &object).outcome, EditOutcome::Unchanged);
    ASSERT_EQ(ZeroColumn(edit, FieldOf(Q::INT32)).outcome, EditOutcome::Written);
    EXPECT_TRUE(Held(a));
    EXPECT_FALSE(Held(b));
}

TEST_F(ObjectCommandsTest, ZeroDeleteAndRestoreObjects) {
    AllTypesTable();
    const int64_t id = AddZero();
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::INT64), Value(Q::INT64, u"-3")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, FieldOf(Q::ASTR), Value(Q::ASTR, u"text")).outcome, EditOutcome::Written);
    Commit();
    GridRow row;
    ASSERT_EQ(ZeroObject(edit, id, &row).outcome, EditOutcome::Written);
    EXPECT_EQ(row.objectId, id);
    EXPECT_TRUE(changed);
    const std::vector<GridRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].objectId, id);
    EXPECT_EQ(rows[0].texts[FieldOf(Q::INT64)], u"0");
    EXPECT_EQ(rows[0].texts[FieldOf(Q::ASTR)], u"");
    // Restore takes the change back.
    ASSERT_EQ(RestoreObjectById(edit, id).outcome, EditOutcome::Written);
    EXPECT_EQ(Rows()[0].texts[FieldOf(Q::ASTR)], u"text");
    EXPECT_EQ(DeleteObjectById(edit, 0).outcome, EditOutcome::Refused);
    ASSERT_EQ(DeleteObjectById(edit, id).outcome, EditOutcome::Written);
    EXPECT_TRUE(Rows().empty());
    const EditStatus again = DeleteObjectById(edit, id);
    EXPECT_EQ(again.outcome, EditOutcome::Failed);
    EXPECT_EQ(std::u16string(again.operation), u"Delete Object");
}

TEST_F(ObjectCommandsTest, ZeroObjectWithoutVariableDataZeroesEveryByte) {
    std::vector<Q::SchemaField> fields(2);
    fields[0] = {Q::INT32, 0, 0, 0, 0, u"a", nullptr};
    fields[1] = {Q::FLOAT64, 0, 0, 0, 0, u"b", nullptr};
    CreateTable(fields, nullptr, 0, 2);
    const int64_t id = AddZero();
    ASSERT_EQ(SetColumn(edit, 0, ValueAt(0, u"5")).outcome, EditOutcome::Written);
    ASSERT_EQ(SetColumn(edit, 1, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}).outcome, EditOutcome::Written);
    ASSERT_EQ(ZeroObject(edit, id, nullptr).outcome, EditOutcome::Written);
    const std::vector<uint8_t> bytes = StoredBytes(id);
    EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0));
    EXPECT_EQ(Rows()[0].objectId, id);
    // Repair needs a variable-size last field.
    EXPECT_EQ(RepairObject(edit, id, nullptr).outcome, EditOutcome::Refused);
}

TEST_F(ObjectCommandsTest, RepairLeavesAHealthyObjectByteIdentical) {
    AllTypesTable();
    const int64_t id = AddZero();
    const struct {
        uint32_t type;
        const char16_t* text;
    } values[] = {{Q::ASTR, u"abc"},   {Q::USTR, u"wide"},       {Q::SBSTR, u"0102"},
                  {Q::BSTR, u"01 ff"}, {Q::PATTERN2D, u"(1,2) (3,4)"}, {Q::PATTERN3D, u"(1,2,3)"}};
    for (const auto& v : values)
        ASSERT_EQ(SetColumn(edit, FieldOf(v.type), Value(v.type, v.text)).outcome, EditOutcome::Written);
    Commit();
    const std::vector<uint8_t> before = StoredBytes(id);
    const std::vector<GridRow> rowsBefore = Rows();
    GridRow row;
    ASSERT_EQ(RepairObject(edit, id, &row).outcome, EditOutcome::Written);
    EXPECT_EQ(StoredBytes(id), before);
    EXPECT_EQ(row.texts, rowsBefore[0].texts);
    EXPECT_EQ(Rows()[0].texts, rowsBefore[0].texts);
}

// A schema of variable fields only, for the repair walk by itself (the engine refuses to store
// broken values, so damaged objects come only from damaged files).
struct VariableSchema {
    explicit VariableSchema(std::initializer_list<uint32_t> types) {
        for (uint32_t type : types) fields.push_back({type, 0, 0, 0, 0, u"v", nullptr});
        schema.fieldTotal = static_cast<uint16_t>(fields.size());
        schema.fields = fields.data();
    }
    std::vector<Q::SchemaField> fields;
    Q::Schema schema{};
};

TEST(ObjectRepairTest, BrokenValuesAreMendedAsWholeValues) {
    using V = std::vector<uint8_t>;
    const struct {
        std::initializer_list<uint32_t> types;
        V area;
        V mended;
    } cases[] = {
        {{Q::ASTR}, {'a', 'b'}, {'a', 0}},                                  // no terminator
        {{Q::ASTR, Q::USTR}, {'a', 0, 'b', 0, 'c', 0}, {'a', 0, 'b', 0, 0, 0}}, // USTR without its zero unit
        {{Q::SBSTR}, {10, 0, 1, 2, 3}, {5, 0, 1, 2, 3}},                    // length past the end
        {{Q::BSTR}, {100, 0, 0, 0, 7, 8}, {6, 0, 0, 0, 7, 8}},
        {{Q::PATTERN2D}, {20, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, {12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
        {{Q::PATTERN3D}, {18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 9},
         {16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}}, // a part point is dropped
        {{Q::ASTR, Q::BSTR, Q::USTR}, {'x', 0, 9, 0, 0, 0, 1}, {'x', 0, 5, 0, 0, 0, 1, 0, 0}}, // missing value
        // Healthy values come back as they are, short prefixes included.
        {{Q::SBSTR, Q::BSTR, Q::SUB_TABLE, Q::PATTERN2D}, {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
         {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}},
        {{Q::ASTR, Q::USTR}, {'h', 'i', 0, 'a', 0, 0, 0}, {'h', 'i', 0, 'a', 0, 0, 0}},
    };
    for (const auto& c : cases) {
        VariableSchema s(c.types);
        EXPECT_EQ(RepairVariableArea(s.schema, 0, c.area.data(), static_cast<uint32_t>(c.area.size())), c.mended)
            << c.area.size();
    }
}

TEST(ObjectCommandValuesTest, DecimalReadingAndColumnValues) {
    const std::pair<const char16_t*, int64_t> decimals[] = {
        {u"", 0}, {u"abc", 0}, {u"  -12x", -12}, {u"+7", 7}, {u"99999999999999999999", INT64_MAX},
        {u"-99999999999999999999", INT64_MIN}, {u"-9223372036854775808", INT64_MIN}};
    for (const auto& [text, value] : decimals) EXPECT_EQ(ReadDecimalClamped(text), value);
    std::vector<uint8_t> value;
    Q::SchemaField field{Q::INT32, 0, 4, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"99999999999", &value));
    EXPECT_EQ(value, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F}));
    field = {Q::INT8, 0, 1, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"-1", &value));
    EXPECT_EQ(value, std::vector<uint8_t>{0xFF});
    // Unsigned numbers beyond the signed range are themselves (4294967295 was cut to 2147483647).
    field = {Q::UINT32, 0, 4, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"4294967295", &value));
    EXPECT_EQ(value, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    field = {Q::UINT64, 0, 8, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"18446744073709551615", &value));
    EXPECT_EQ(value, std::vector<uint8_t>(8, 0xFF));
    field = {Q::BOOL, 0, 1, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"True", &value));
    EXPECT_EQ(value, std::vector<uint8_t>{1});
    ASSERT_TRUE(BuildColumnValue(field, u"False", &value));
    EXPECT_EQ(value, std::vector<uint8_t>{0});
    field = {Q::ASTR, 0, 0, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"ab", &value));
    EXPECT_EQ(value, (std::vector<uint8_t>{'a', 'b', 0}));
    // A DATE is the typed day; a FILETIME is taken as typed (UTC here).
    editorSettings.timeFlags = 13 | 2u << 16;
    field = {Q::DATE, 0, 4, 0, 0, u"f", nullptr};
    SYSTEMTIME late{2024, 3, 0, 5, 23, 59, 0, 0};
    ASSERT_TRUE(BuildColumnValue(field, u"2024-03-5", &value));
    uint32_t day = 0, expected = 0;
    std::memcpy(&day, value.data(), 4);
    ASSERT_EQ(ParseDayNumberW(u"2024-03-5", &expected), 0u);
    EXPECT_EQ(day, expected);
    field = {Q::FILETIME, 0, 8, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(field, u"2024-03-5 23:59:00", &value));
    FILETIME picked{};
    ASSERT_TRUE(SystemTimeToFileTime(&late, &picked));
    EXPECT_EQ(std::memcmp(value.data(), &picked, 8), 0);
    EXPECT_FALSE(BuildColumnValue(field, u"2024-02-30 00:00:00", &value));
    // Types a column cannot be set to.
    field = {29, 0, 4, 0, 0, u"f", nullptr};
    EXPECT_FALSE(BuildColumnValue(field, u"1", &value));
    field = {Q::OBJECTID64, 0, 8, 0, 0, u"f", nullptr};
    EXPECT_FALSE(BuildColumnValue(field, u"1", &value));
}

// The bytes a fixed value takes for the editor: the export and import take nothing for a code
// outside the type table, the grid and the sub-table rows the record's length.
TEST(ObjectCommandValuesTest, FixedSizeOfEveryTypeCode) {
    for (const field_sizes::SizeCase& c : field_sizes::SizeCases()) {
        const Q::SchemaField record{c.type, 0, field_sizes::kCaseLength, 0, 0, u"f", nullptr};
        EXPECT_EQ(tablelayout::FixedSize(c.type, field_sizes::kCaseLength), c.size < 0 ? 0 : c.size) << c.type;
        EXPECT_EQ(FixedCellSize(record), c.size < 0 ? field_sizes::kCaseLength : c.size) << c.type;
        EXPECT_EQ(IsFixedSizeType(c.type), tablelayout::IsFixed(c.type)) << c.type;
    }
}

// A stored schema whose integer record claims more bytes than the type has: the column value
// is the type's bytes (never more than the number read from the text).
TEST(ObjectCommandValuesTest, ColumnValueOfARecordLongerThanItsType) {
    std::vector<uint8_t> value;
    const Q::SchemaField wide{Q::INT32, 0, 64, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(wide, u"258", &value));
    EXPECT_EQ(value, (std::vector<uint8_t>{2, 1, 0, 0}));
    const Q::SchemaField narrow{Q::INT16, 0, 1, 0, 0, u"f", nullptr};
    ASSERT_TRUE(BuildColumnValue(narrow, u"258", &value));
    EXPECT_EQ(value, (std::vector<uint8_t>{2, 1}));
}

} // namespace
