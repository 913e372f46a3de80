// Free-form date reading: both month orders, zone offsets across midnight, the 12-hour clock,
// month names, "utc", the yyyymmdd form and texts without a date.
#include "script/value/date_text.h"

#include "platform/winapi.h"
#include "script/value/datetime.h"

#include "day_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row is read by both readers, which must agree with each other and with the table. An offset
// is taken off the local time before the day is chosen: 00:30 at +0200 is 22:30 on the 14th, and
// 23:30 at -130 is 01:00 on the 16th.
TEST(DateText, Examples) {
    const struct {
        const char* text;
        // The flag decides only when both numbers could be a month. 03/04/2024 is 3 April or 4
        // March, while 15/03/2024 stays 15 March either way because there is no month 15.
        bool monthFirst;
        int year, month, day; // year 0: no date
    } cases[] = {
        {"2024-03-15", false, 2024, 3, 15},
        {"15/03/2024", false, 2024, 3, 15},
        {"15/03/2024", true, 2024, 3, 15},
        {"03/04/2024", false, 2024, 4, 3},
        {"03/04/2024", true, 2024, 3, 4},
        {"20240315", false, 2024, 3, 15},
        {"2024-03-15 18:00:00+0200", false, 2024, 3, 15},
        {"2024-03-15 00:30:00+0200", false, 2024, 3, 14},
        {"2024-03-15 23:30:00-0100", false, 2024, 3, 16},
        {"2024-03-15 23:30 -130", false, 2024, 3, 16},
        {"2024-03-15 11:30 pm -0100", false, 2024, 3, 16},
        {"2024-03-15 11:30 am -0100", false, 2024, 3, 15},
        {"2024-03-15 12:00 PM", false, 2024, 3, 15},
        {"5 Sept 2024", false, 2024, 9, 5},
        {"Sept 5, 2024", true, 2024, 9, 5},
        {"25 December 2020", false, 2020, 12, 25},
        {"2024-01-01 00:30 utc", false, 2024, 1, 1},
        {"25/12/76", false, 1976, 12, 25},
        {"25/12/20", false, 2020, 12, 25},
        {"10:30:00 25/12/2020", false, 2020, 12, 25},
        {"hello", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"1/2", false, 0, 0, 0},
        {"2024-13-45", false, 0, 0, 0},
        {"2024-02-30", false, 0, 0, 0},
        {"1500-01-01", false, 0, 0, 0},
        {"2024-03-15 25:00", false, 0, 0, 0},
        {"16000101", false, 0, 0, 0},
        {"99999999999999999999-1-1", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        // A marker value: a text without a date must leave the output as it was, which the year 0
        // branch checks.
        uint32_t day = 7;
        const bool ok = ReadDateText(text.data(), text.data() + text.size(), c.monthFirst, &day);
        const std::u16string wide(text.begin(), text.end());
        uint32_t wideDay = 7;
        const bool wideOk = ReadDateTextW(wide.data(), wide.data() + wide.size(), c.monthFirst, &wideDay);
        EXPECT_EQ(ok, wideOk);
        EXPECT_EQ(day, wideDay);
        if (c.year == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(day, 7u);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(day, DayOf(c.year, c.month, c.day));
        }
    }
}

TEST(DateText, StopsAtNulAndEnd) {
    // The literal is split because an octal escape takes up to three digits; written in one piece,
    // the NUL and the "20" after it would merge into one character.
    const char text[] = "2024-03-15\0" "2023-01-01";
    uint32_t day = 0;
    // The length leaves out only the closing terminator, so the second date lies inside the range
    // and the embedded NUL alone must end the reading.
    ASSERT_TRUE(ReadDateText(text, text + sizeof text - 1, false, &day));
    EXPECT_EQ(day, DayOf(2024, 3, 15));
    // Here the range ends right before the NUL, so the end pointer does the stopping.
    ASSERT_TRUE(ReadDateText(text, text + 10, false, &day));
    EXPECT_EQ(day, DayOf(2024, 3, 15));
    EXPECT_FALSE(ReadDateText(text, text + 7, false, &day)); // "2024-03": two numbers
}

} // namespace
