// Dates and times typed into the grid's date editors, read in the current formats.
#include "editor/core/settings.h"
#include "editor/core/typeddate.h"
#include "editor/core/valuetext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Widens byte by byte, with no UTF-8 decoding, so the typed texts of the table have to stay plain
// ASCII.
std::u16string TypedText(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// One text, the format flags it is read under and the parts expected from it. The date format sits
// in the low bits of timeFlags and the time format from bit 16 up; as << binds tighter than |, 13
// | 2u << 16 is date format 13 with time format 2.
struct TypedCase {
    uint32_t timeFlags;
    const char* typed;
    bool withTime;
    int year, month, day, hour, minute, second, ms; // year 0: refused
};

class TypedDateTest : public ::testing::Test {
protected:
    // The tests write the global settings. Resetting them here, which also runs after a failed
    // ASSERT, keeps one test's formats out of the next.
    void TearDown() override { editorSettings = EditorSettings(); }
};

TEST_F(TypedDateTest, ReadsWhatTheFormatWritesAndNothingElse) {
    // Digits without separators are split by the widths of the format: under format 0, 5031987 is
    // day 5, month 03, year 1987, while under format 4, 0352024 is month 03, day 5, year 2024.
    // With withTime set, a missing time reads as midnight; without it, a time after the date is
    // text left over and refuses the whole input.
    const TypedCase cases[] = {
        {13, "1999-12-31", false, 1999, 12, 31, 0, 0, 0, 0},
        {13, "19991231", false, 1999, 12, 31, 0, 0, 0, 0},
        {13, "1999125", false, 1999, 12, 5, 0, 0, 0, 0},
        {13, "1999 12 31", false, 1999, 12, 31, 0, 0, 0, 0},
        {0, "15/03/1987", false, 1987, 3, 15, 0, 0, 0, 0},
        {0, "15031987", false, 1987, 3, 15, 0, 0, 0, 0},
        {0, "5031987", false, 1987, 3, 5, 0, 0, 0, 0},
        {4, "03/5/2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {4, "0352024", false, 2024, 3, 5, 0, 0, 0, 0},
        {3, "5th March 2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {3, "5 mar 2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {7, "Sept 9th 2024", false, 2024, 9, 9, 0, 0, 0, 0},
        {8, "March 5, 2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {10, "Tuesday, March 5th 2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {12, "Tue, March 05 2024", false, 2024, 3, 5, 0, 0, 0, 0},
        {13 | 2u << 16, "2024-03-5 14:07:09", true, 2024, 3, 5, 14, 7, 9, 0},
        {13 | 2u << 16, "2024-03-5", true, 2024, 3, 5, 0, 0, 0, 0},
        {13 | 3u << 16, "2024-03-5 14:07:09.045", true, 2024, 3, 5, 14, 7, 9, 45},
        {13, "2024-03-5 12:30:00 AM", true, 2024, 3, 5, 0, 30, 0, 0},
        {13, "2024-03-5 1:00:00 PM", true, 2024, 3, 5, 13, 0, 0, 0},
        {13 | 4u << 16, "2024-03-5 23:59:59", true, 2024, 3, 5, 23, 59, 59, 0},
        // Refused: no such date, another format's order, a short year, text left over.
        {13, "1999-13-12", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "1999-02-29", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "2000-02-29", false, 2000, 2, 29, 0, 0, 0, 0},
        {13, "31/12/1999", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "99-12-31", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "1600-12-31", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "1999-12-31 10:00:00", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "1999-12", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "", false, 0, 0, 0, 0, 0, 0, 0},
        {0, "1999-12-31", false, 0, 0, 0, 0, 0, 0, 0},
        {3, "5th Marx 2024", false, 0, 0, 0, 0, 0, 0, 0},
        {3, "5xx March 2024", false, 0, 0, 0, 0, 0, 0, 0},
        {13, "2024-03-5 13:00:00 PM", true, 0, 0, 0, 0, 0, 0, 0},
        {13 | 2u << 16, "2024-03-5 24:00:00", true, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const TypedCase& c : cases) {
        // ReadTypedDate has no format parameter, so the row's format has to be in the global
        // settings before the call.
        editorSettings.timeFlags = c.timeFlags;
        SYSTEMTIME read{};
        // A year that no row expects: if it is still there after a refusal, the reader did not
        // touch the year of its output.
        read.wYear = 7;
        const bool ok = ReadTypedDate(TypedText(c.typed), c.withTime, &read);
        EXPECT_EQ(ok, c.year != 0) << c.typed;
        if (!ok) {
            EXPECT_EQ(read.wYear, 7) << c.typed;
            // The parts of a refused row are only zeros that fill the struct, so they must not be
            // compared.
            continue;
        }
        EXPECT_EQ(read.wYear, c.year) << c.typed;
        EXPECT_EQ(read.wMonth, c.month) << c.typed;
        EXPECT_EQ(read.wDay, c.day) << c.typed;
        EXPECT_EQ(read.wHour, c.hour) << c.typed;
        EXPECT_EQ(read.wMinute, c.minute) << c.typed;
        EXPECT_EQ(read.wSecond, c.second) << c.typed;
        EXPECT_EQ(read.wMilliseconds, c.ms) << c.typed;
    }
}

// Every date and time format: the editor's text reads back as the value it shows.
// The stored value of a typed date: a DATE's day number (the day at noon, whatever the time of
// day), a FILETIME as typed, shifted to UTC when the settings show local time; nothing for a
// text the editor cannot read.
TEST_F(TypedDateTest, StoredValueOfTypedText) {
    // The local time flag is not set here, so the first FILETIME below must hold the typed hour
    // unshifted.
    editorSettings.timeFlags = 13 | 2u << 16; // yyyy-MM-d HH:mm:ss
    uint8_t stored[8] = {};
    ASSERT_TRUE(TypedDateValue(u"2024-03-5", false, stored));
    uint32_t expected = 0;
    // The expected day number comes from the other reader of dates, which ties the two together
    // instead of fixing a number here.
    ASSERT_EQ(ParseDayNumberW(u"2024-03-5", &expected), 0u);
    // The bytes are stored lowest first. The top one is widened to unsigned before its shift,
    // because a plain uint8_t promotes to int and a value of 0x80 or more would reach the sign
    // bit.
    EXPECT_EQ(uint32_t(stored[0] | stored[1] << 8 | stored[2] << 16 | uint32_t(stored[3]) << 24), expected);
    ASSERT_TRUE(TypedDateValue(u"2024-03-5 23:59:01", true, stored));
    // The third member is the weekday; SystemTimeToFileTime ignores it, so 0 does for any date.
    SYSTEMTIME parts{2024, 3, 0, 5, 23, 59, 1, 0};
    FILETIME time{};
    ASSERT_TRUE(SystemTimeToFileTime(&parts, &time));
    uint64_t ticks = 0;
    // Starts at the highest byte, as each round pushes the earlier ones up by 8 bits.
    for (int i = 7; i >= 0; --i) ticks = ticks << 8 | stored[i];
    EXPECT_EQ(ticks, (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    // Adds the flag to the formats already set, so the same text is now taken as local time and
    // has to be stored as UTC.
    editorSettings.timeFlags |= TIME_FLAG_LOCAL;
    ASSERT_TRUE(TypedDateValue(u"2024-03-5 23:59:01", true, stored));
    FILETIME utc{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&time, &utc));
    ticks = 0;
    for (int i = 7; i >= 0; --i) ticks = ticks << 8 | stored[i];
    EXPECT_EQ(ticks, (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime);
    for (const char16_t* unreadable : {u"2001-02-30", u"x", u"", u"2001-02-3 25:00:00"}) {
        const uint8_t before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // A known pattern is put back for each text, so that a refusal which wrote even one byte
        // shows up.
        std::memcpy(stored, before, 8);
        EXPECT_FALSE(TypedDateValue(unreadable, true, stored));
        EXPECT_EQ(std::memcmp(stored, before, 8), 0);
    }
}

TEST_F(TypedDateTest, EditorTextReadsBack) {
    SYSTEMTIME value{};
    // All parts differ, so swapped fields are noticed. Day 22 cannot pass for a month, and hour 21
    // comes back as 9 if the PM is lost.
    value.wYear = 2023;
    value.wMonth = 11;
    value.wDay = 22;
    value.wHour = 21;
    value.wMinute = 4;
    value.wSecond = 5;
    value.wMilliseconds = 6;
    for (uint32_t date = 0; date < DATE_FORMAT_COUNT; ++date)
        for (uint32_t time = 0; time < TIME_FORMAT_COUNT; ++time) {
            editorSettings.timeFlags = date | time << 16;
            const std::u16string text = TypedDateText(value, true);
            SYSTEMTIME read{};
            ASSERT_TRUE(ReadTypedDate(text, true, &read)) << date << " " << time;
            EXPECT_EQ(read.wDay, 22);
            // Expected under time format 4 as well, although FormatSystemTime writes nothing for
            // it: the editor's text has to carry a time in every format.
            EXPECT_EQ(read.wHour, 21);
            EXPECT_EQ(read.wSecond, 5);
            EXPECT_EQ(read.wMilliseconds, time == 1 || time == 3 ? 6 : 0);
        }
    editorSettings.timeFlags = 2;
    EXPECT_EQ(TypedDateFormatName(false), u"d-MM-yyyy");
    // Only the format name is looked for, so the rest of the message can be reworded without
    // touching this test.
    EXPECT_NE(UnreadableDateMessage(u"x", false).find(u"d-MM-yyyy"), std::u16string::npos);
}

} // namespace
