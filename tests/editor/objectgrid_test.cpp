// The object grid's logic against the real engine: columns, rows in display-index order, and
// the cell commits (text box, True/False list, calendar, sub-table result) with their locking.
#include "editor/core/objectgrid.h"
#include "editor/core/valuetext.h"
#include "table_fixture.h"

#include <cstdlib>
#include <cstring>

namespace {

using Q = CQuarnix;

// Runs each type with four flag values. Width depends on the type alone, and only number columns
// react to the flags: 1 aligns left, 2 centres, and the other two values tried, 0 and 7, align
// right. Columns that are not numbers stay left throughout.
TEST(ObjectGridLayoutTest, ColumnWidthsAndAlignmentByType) {
    const struct {
        uint32_t type;
        int32_t width;
        bool number;
    } cases[] = {{Q::BOOL, 50, false},   {Q::CHAR8, 45, false},    {Q::CHAR16, 45, false},  {Q::INT8, 45, true},
                 {Q::UINT16, 45, true},  {Q::INT32, 70, true},     {Q::FLOAT32, 70, true},  {Q::OBJECTID, 70, true},
                 {Q::INT64, 80, true},   {Q::FLOAT64, 80, true},   {Q::OBJECTID64, 80, true}, {Q::DATE, 100, false},
                 {Q::ASTR, 100, false},  {Q::SUB_TABLE, 100, false}, {Q::RECT, 100, false}};
    for (const auto& c : cases) {
        for (uint32_t flags : {0u, 1u, 2u, 7u}) {
            const ColumnLayout layout = FieldColumnLayout(c.type, flags);
            EXPECT_EQ(layout.width, c.width) << c.type;
            const ColumnAlignment expected = !c.number ? ColumnAlignment::Left
                                             : flags == 1 ? ColumnAlignment::Left
                                             : flags == 2 ? ColumnAlignment::Centre
                                                          : ColumnAlignment::Right;
            EXPECT_EQ(layout.alignment, expected) << c.type << " " << flags;
        }
    }
    // The third argument widens both character types from 45 to 100; the table above covers the
    // same types without it.
    EXPECT_EQ(FieldColumnLayout(Q::CHAR8, 0, true).width, 100);
    EXPECT_EQ(FieldColumnLayout(Q::CHAR16, 0, true).width, 100);
    // The text is four upper-case hex digits with leading zeros kept, so zero gives four zeros
    // rather than one.
    EXPECT_EQ(SignatureText(0x0A1F), u"0A1F");
    EXPECT_EQ(SignatureText(0), u"0000");
}

// Adds nothing to the shared fixture. Each case first calls AllTypesTable, then works through the
// fixture's edit state, whose changed flag tells whether a command really wrote something.
class ObjectGridTest : public EditorTableTest {};

TEST_F(ObjectGridTest, DisplayIndexColumnsAndFirstVariableField) {
    AllTypesTable();
    // ASTR is the first field in the table's order that has no fixed size.
    EXPECT_EQ(edit.firstVariableField, FieldOf(Q::ASTR));
    // Two columns come before the fields, so field n is shaded at position n + 2 and the vector
    // has kFieldTotal + 2 entries.
    std::vector<bool> expected(kFieldTotal + 2, false);
    expected[0] = true;
    EXPECT_EQ(DisplayIndexColumns(*schema, 0), expected);
    // Position 0 is still set from the step before, so display index 1 must shade both the first
    // column and the INT32 column.
    expected[FieldOf(Q::INT32) + 2] = true;
    EXPECT_EQ(DisplayIndexColumns(*schema, 1), expected);
    // An index on a sub-field shades the SUB_TABLE field's column.
    expected[0] = false;
    expected[FieldOf(Q::INT32) + 2] = false;
    expected[FieldOf(Q::SUB_TABLE) + 2] = true;
    EXPECT_EQ(DisplayIndexColumns(*schema, 2), expected);
    // Display index 3 shades no column, yet the result keeps its full length, so a caller can
    // still look up every column.
    EXPECT_EQ(DisplayIndexColumns(*schema, 3), std::vector<bool>(kFieldTotal + 2, false));
}

// Values go in as 30, 10, 20, so insertion order and key order differ. Display index 0 returns the
// object added first at the top; index 1 sorts by number, which moves that same object, holding
// 30, to the end.
TEST_F(ObjectGridTest, RowsFollowTheDisplayIndex) {
    AllTypesTable();
    const int32_t number = FieldOf(Q::INT32);
    std::vector<int64_t> ids;
    for (const char16_t* value : {u"30", u"10", u"20"}) {
        ids.push_back(AddZero());
        CellUpdate update;
        // No LockForEdit is needed here, because an object just added already belongs to the
        // changed set and may be written at once.
        ASSERT_EQ(CommitCellText(edit, ids.back(), number, value, &update).outcome, EditOutcome::Written);
    }
    std::vector<GridRow> rows = Rows(0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].objectId, ids[0]);
    EXPECT_EQ(rows[0].texts[number], u"30");
    Commit(); // index keys are visible to the index walk once committed
    rows = Rows(1);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].texts[number], u"10");
    EXPECT_EQ(rows[1].texts[number], u"20");
    EXPECT_EQ(rows[2].objectId, ids[0]);
    EXPECT_EQ(rows[2].texts[FieldOf(Q::ASTR)], u"");
}

// Several values sit outside a narrower or signed range, so a wrong conversion would show:
// 4000000000 exceeds a signed 32-bit number, -5000000000 does not fit 32 bits at all, and
// 18000000000000000000 exceeds a signed 64-bit number.
TEST_F(ObjectGridTest, EveryTextFieldTypeIsWrittenAndReadBackAfterReopening) {
    AllTypesTable();
    const struct {
        uint32_t type;
        const char16_t* text;
    } cases[] = {{Q::CHAR8, u"x"},         {Q::CHAR16, u"\u0416"},       {Q::INT8, u"-5"},
                 {Q::UINT8, u"200"},       {Q::INT16, u"-300"},          {Q::UINT16, u"60000"},
                 {Q::INT32, u"-70000"},    {Q::UINT32, u"4000000000"},   {Q::INT64, u"-5000000000"},
                 {Q::UINT64, u"18000000000000000000"}, {Q::FLOAT32, u"1.5"}, {Q::FLOAT64, u"0.1"},
                 {Q::OBJECTID, u"77"},     {Q::ARRAY, u"0A 1B 2C 3D"},   {Q::RECT, u"(1,-2) (3,4)"},
                 {Q::CUBE, u"(1,2,3) (4,5,6)"}, {Q::OBJECTID64, u"12"}, {Q::ASTR, u"hello"},
                 {Q::USTR, u"w\u00f6rld \u4e16"}, {Q::SBSTR, u"0102"},   {Q::BSTR, u"01 ff"},
                 {Q::PATTERN2D, u"(1,2)\n(3,4)"}, {Q::PATTERN3D, u"(1,-2,3)\n(5,-6,7)"}};
    const int64_t id = AddZero();
    // Holds the text the grid shows after each commit, by field position. The check after
    // reopening compares against this and not against the typed text, since the two may be spelled
    // differently.
    std::vector<std::u16string> shown(kFieldTotal);
    for (const auto& c : cases) {
        const int32_t field = FieldOf(c.type);
        CellUpdate update;
        ASSERT_EQ(CommitCellText(edit, id, field, c.text, &update).outcome, EditOutcome::Written) << c.type;
        shown[field] = update.text;
        // The new text reads back as the same value: committing it writes nothing.
        EXPECT_EQ(CommitCellText(edit, id, field, update.text, nullptr).outcome, EditOutcome::Unchanged) << c.type;
    }
    EXPECT_EQ(shown[FieldOf(Q::INT32)], u"-70000");
    EXPECT_EQ(shown[FieldOf(Q::ASTR)], u"hello");
    EXPECT_EQ(shown[FieldOf(Q::RECT)], u"(1,-2) (3,4)");
    Reopen();
    const std::vector<GridRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    for (const auto& c : cases) EXPECT_EQ(rows[0].texts[FieldOf(c.type)], shown[FieldOf(c.type)]) << c.type;
    // Editors open with the stored text.
    Q::Object object{};
    // Unchanged is the success result of a lock-read: the object is held for editing but nothing
    // has been written. EditorText below answers the same way.
    ASSERT_EQ(LockForEdit(edit, id, &object).outcome, EditOutcome::Unchanged);
    std::u16string text;
    ASSERT_EQ(EditorText(edit, object, FieldOf(Q::USTR), &text).outcome, EditOutcome::Unchanged);
    EXPECT_EQ(text, u"w\u00f6rld \u4e16");
    ASSERT_EQ(EditorText(edit, object, FieldOf(Q::INT64), &text).outcome, EditOutcome::Unchanged);
    EXPECT_EQ(text, u"-5000000000");
}

// The order matters: changed must be tested after the equal commits and before the first differing
// one, which sets it.
TEST_F(ObjectGridTest, EqualValueWritesNothingAndLongerOrPrefixTextsAreStored) {
    AllTypesTable();
    const int64_t id = AddZero();
    const int32_t astr = FieldOf(Q::ASTR);
    ASSERT_EQ(CommitCellText(edit, id, astr, u"abc", nullptr).outcome, EditOutcome::Written);
    Commit();
    Q::Object object{};
    // The commit emptied the changed set, so the object has to be lock-read again before a cell of
    // it can be written. The lock by itself leaves changed false.
    ASSERT_EQ(LockForEdit(edit, id, &object).outcome, EditOutcome::Unchanged);
    EXPECT_FALSE(changed);
    EXPECT_EQ(CommitCellText(edit, id, astr, u"abc", nullptr).outcome, EditOutcome::Unchanged);
    EXPECT_FALSE(changed);
    // A new object holds 0 in this field, so typing 0 counts as equal, just as the repeated text
    // does.
    EXPECT_EQ(CommitCellText(edit, id, FieldOf(Q::INT32), u"0", nullptr).outcome, EditOutcome::Unchanged);
    EXPECT_FALSE(changed);
    // A prefix of the stored text and a text longer than the stored value are both written.
    EXPECT_EQ(CommitCellText(edit, id, astr, u"ab", nullptr).outcome, EditOutcome::Written);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Rows()[0].texts[astr], u"ab");
    // Far longer than the two characters stored at this point, so the object's variable data has
    // to grow for the write to succeed.
    const std::u16string longer(3000, u'z');
    EXPECT_EQ(CommitCellText(edit, id, astr, longer, nullptr).outcome, EditOutcome::Written);
    EXPECT_EQ(Rows()[0].texts[astr], longer);
}

// The commit must find its object by the id it is given, not by whichever object the engine read
// last. Otherwise 41 would land in the second row.
TEST_F(ObjectGridTest, CommitWritesTheEditedObjectAfterOtherReads) {
    AllTypesTable();
    const int64_t first = AddZero();
    const int64_t second = AddZero();
    // Ends the hold that adding gave on both objects. Only the first is locked again below, which
    // is why the later write to the second is refused.
    Commit();
    Q::Object object{};
    ASSERT_EQ(LockForEdit(edit, first, &object).outcome, EditOutcome::Unchanged);
    // Another read (a search, a display refresh) makes the second object current.
    ASSERT_EQ(engine.ReadObject(edit.tableId, second, static_cast<Q::Mode>(Q::NO_LOCK), &object), 0u);
    const int32_t field = FieldOf(Q::INT32);
    ASSERT_EQ(CommitCellText(edit, first, field, u"41", nullptr).outcome, EditOutcome::Written);
    const std::vector<GridRow> rows = Rows();
    EXPECT_EQ(rows[0].texts[field], u"41");
    EXPECT_EQ(rows[1].texts[field], u"0");
    // An object that was never lock-read for editing is not written.
    EXPECT_EQ(CommitCellText(edit, second, field, u"5", nullptr).outcome, EditOutcome::Refused);
    EXPECT_EQ(Rows()[1].texts[field], u"0");
    // Types the text box cannot edit.
    EXPECT_EQ(CommitCellText(edit, first, FieldOf(Q::BOOL), u"True", nullptr).outcome, EditOutcome::Unsupported);
    EXPECT_EQ(CommitCellText(edit, first, FieldOf(Q::SUB_TABLE), u"", nullptr).outcome, EditOutcome::Unsupported);
}

TEST_F(ObjectGridTest, BoolAndCalendarChoices) {
    AllTypesTable();
    const int64_t id = AddZero();
    CellUpdate update;
    // The choice is 0 for False and 1 for True. A new object is already False, so choosing 0
    // writes nothing.
    EXPECT_EQ(StoreBoolChoice(edit, id, FieldOf(Q::BOOL), 0, &update).outcome, EditOutcome::Unchanged);
    EXPECT_EQ(StoreBoolChoice(edit, id, FieldOf(Q::BOOL), 1, &update).outcome, EditOutcome::Written);
    EXPECT_EQ(update.text, u"True");
    // A calendar pick stores a day number, whatever the time of day picked.
    SYSTEMTIME day{2024, 3, 0, 5, 23, 30, 0, 0};
    // The picked moment is 5 March 2024, 23:30. Being so close to midnight, it would give the
    // wrong day if the time were rounded instead of dropped.
    FILETIME picked{};
    ASSERT_TRUE(SystemTimeToFileTime(&day, &picked));
    ASSERT_EQ(StoreCalendarChoice(edit, id, FieldOf(Q::DATE), picked, &update).outcome, EditOutcome::Written);
    uint32_t expectedDay = 0;
    editorSettings.timeFlags = 13; // yyyy-MM-d
    ASSERT_EQ(ParseDayNumberW(u"2024-03-5", &expectedDay), 0u);
    // With the local-time bit the picked time is local and stored as UTC.
    const char* zone = std::getenv("TZ");
    // The copy is needed because the setenv call that follows may invalidate the text getenv
    // returned. After that, zone only tells whether the variable was set.
    const std::string savedZone = zone ? zone : "";
    // POSIX zone offsets count westward, so -3:30 means local time is three and a half hours ahead
    // of UTC.
    setenv("TZ", "<+0330>-3:30", 1);
    editorSettings.timeFlags = 13 | TIME_FLAG_LOCAL | (2u << 16);
    ASSERT_EQ(StoreCalendarChoice(edit, id, FieldOf(Q::FILETIME), picked, &update).outcome, EditOutcome::Written);
    Q::Object object{};
    ASSERT_EQ(engine.ReadObject(edit.tableId, id, static_cast<Q::Mode>(Q::NO_LOCK), &object), 0u);
    uint32_t storedDay = 0;
    uint64_t storedTime = 0;
    // The fields are copied out by their schema offsets, which need not be aligned for a 4-byte or
    // 8-byte read.
    std::memcpy(&storedDay, object.data + schema->fields[FieldOf(Q::DATE)].offset, 4);
    std::memcpy(&storedTime, object.data + schema->fields[FieldOf(Q::FILETIME)].offset, 8);
    EXPECT_EQ(storedDay, expectedDay);
    // A FILETIME is two 32-bit halves counting 100-nanosecond ticks. The product below is 12600
    // seconds in ticks, so 23:30 local must be stored as 20:00 UTC.
    const uint64_t pickedTicks = (uint64_t{picked.dwHighDateTime} << 32) | picked.dwLowDateTime;
    EXPECT_EQ(storedTime, pickedTicks - 35ull * 60 * 10000000 * 6); // 3.5 hours earlier
    // The calendar opens on the local time again.
    const FILETIME shown = PickerTime(Q::FILETIME, object.data + schema->fields[FieldOf(Q::FILETIME)].offset);
    EXPECT_EQ((uint64_t{shown.dwHighDateTime} << 32) | shown.dwLowDateTime, pickedTicks);
    // A DATE has no time of day, so the picker is given noon of that day: the ticks left over
    // after whole days are exactly half a day.
    const FILETIME noon = PickerTime(Q::DATE, object.data + schema->fields[FieldOf(Q::DATE)].offset);
    EXPECT_EQ((uint64_t{noon.dwHighDateTime} << 32 | noon.dwLowDateTime) % FILETIME_DAY, FILETIME_HALF_DAY);
    // The zone is process-wide, so it is put back for later tests, or removed again if it was not
    // set before.
    if (zone) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
}

TEST_F(ObjectGridTest, AddedObjectsGetEngineIdsAndZeroTexts) {
    AllTypesTable();
    GridRow row;
    // Id 0 leaves the choice to the engine, which must return a nonzero id; any other id, such as
    // 500 below, is used as given.
    ASSERT_EQ(AddZeroObject(edit, 0, &row).outcome, EditOutcome::Written);
    EXPECT_NE(row.objectId, 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(edit.InChangedSet(row.objectId));
    EXPECT_EQ(row.texts[FieldOf(Q::BOOL)], u"False");
    // A sub-table cell shows this fixed prompt in place of a value.
    EXPECT_EQ(row.texts[FieldOf(Q::SUB_TABLE)], u"<Click to Edit>");
    EXPECT_EQ(Rows()[0].objectId, row.objectId);
    GridRow chosen;
    ASSERT_EQ(AddZeroObject(edit, 500, &chosen).outcome, EditOutcome::Written);
    EXPECT_EQ(chosen.objectId, 500);
    // Id 500 is already taken, so the engine refuses the add, and the status carries both the name
    // of the failed operation and the engine's code.
    const EditStatus clash = AddZeroObject(edit, 500, &chosen);
    EXPECT_EQ(clash.outcome, EditOutcome::Failed);
    EXPECT_EQ(std::u16string(clash.operation), u"Add Object");
    EXPECT_TRUE(IsEngineCode(clash.result, 36));
}

} // namespace
