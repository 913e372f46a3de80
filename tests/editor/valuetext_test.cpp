// Editor text of dates, times and field values, under the C and the German UTF-8 locale.
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "platform/crt_locale_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps the low byte of each unit, so results can be compared with plain literals: U+00E9 becomes
// the byte E9, not its UTF-8 form. Units above 0xFF would lose their high byte.
std::string NarrowText(const char16_t* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}
std::u16string Wide(const char* text) {
    std::u16string out;
    // The step through unsigned char matters where char is signed: the byte E9 has to become
    // U+00E9, not the sign-extended 0xFFE9.
    for (; *text != 0; ++text)
        out += static_cast<char16_t>(static_cast<unsigned char>(*text));
    return out;
}

// Builds a time with its weekday, which the long date formats write out. The way through FILETIME
// and back computes the weekday, and the first conversion fails the test if the parts are no real
// date.
SYSTEMTIME Time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year), st.wMonth = static_cast<WORD>(month), st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour), st.wMinute = static_cast<WORD>(minute), st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(ms);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &st)); // fills the weekday
    return st;
}

FILETIME FileTime(const SYSTEMTIME& st) {
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// Replaces all the flags, the local time flag included, so a call without the third argument also
// switches local time off again.
void SetFormats(uint32_t date, uint32_t time, bool local = false) {
    editorSettings.timeFlags = date | time << 16 | (local ? TIME_FLAG_LOCAL : 0);
}

// Runs in both locales; restores the settings and the time zone.
class ValueTextTest : public CrtLocaleTest {
protected:
    void SetUp() override {
        CrtLocaleTest::SetUp();
        const char* zone = std::getenv("TZ");
        // Copied into a string, because the pointer from getenv may no longer be valid once a test
        // calls setenv.
        savedZone_ = zone ? zone : "";
        // Kept apart from the text, since an unset TZ and an empty one are different states and
        // both have to be restored as they were.
        hadZone_ = zone != nullptr;
        editorSettings.timeFlags = 0;
    }
    // Undoes SetUp in reverse and leaves the locale to the base class at the end. It also runs
    // after a failed ASSERT, so a zone set by a test does not reach the next one.
    void TearDown() override {
        editorSettings.timeFlags = 0;
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        CrtLocaleTest::TearDown();
    }
    std::string savedZone_;
    bool hadZone_ = false;
};

TEST_P(ValueTextTest, DateFormatsWriteTheirTextAndReadBack) {
    // The index is the date format. The numeric formats write the month with two digits and the
    // day without a leading zero; among the formats with month names only 9 and 12 pad the day.
    const char* expected[DATE_FORMAT_COUNT] = {
        "5/03/2024",       "5.03.2024",        "5-03-2024",    "5th March 2024",
        "03/5/2024",       "03.5.2024",        "03-5-2024",    "March 5th 2024",
        "March 5 2024",    "March 05 2024",    "Tuesday, March 5th 2024",
        "Tuesday, March 5 2024", "Tuesday, March 05 2024", "2024-03-5"};
    SYSTEMTIME march5 = Time(2024, 3, 5);
    for (uint32_t format = 0; format < DATE_FORMAT_COUNT; ++format) {
        SCOPED_TRACE(format);
        SetFormats(format, 2);
        char16_t buffer[64];
        EXPECT_EQ(NarrowText(FormatSystemDate(march5, buffer, 64)), expected[format]);
        SYSTEMTIME read{};
        const char16_t* position = nullptr;
        // A result of 0 is success, the opposite of the bool functions such as
        // FileTimeToSystemTime. The position receives the place where reading stopped.
        ASSERT_EQ(ParseDateTextW(buffer, &read, &position), 0u);
        EXPECT_EQ(read.wYear, 2024);
        EXPECT_EQ(read.wMonth, 3);
        EXPECT_EQ(read.wDay, 5);
        SYSTEMTIME readA{};
        const char* positionA = nullptr;
        std::string narrow = NarrowText(buffer);
        ASSERT_EQ(ParseDateTextA(narrow.c_str(), &readA, &positionA), 0u);
        EXPECT_EQ(readA.wDay, 5);
        // The text is ASCII, so one byte stands for one UTF-16 unit and the two stopping places
        // can be compared as plain offsets.
        EXPECT_EQ(positionA - narrow.c_str(), position - buffer);
    }
    // An index above 13 leaves the buffer as it was and reads nothing.
    SetFormats(14, 2);
    char16_t buffer[8] = u"keep";
    EXPECT_EQ(NarrowText(FormatSystemDate(march5, buffer, 8)), "keep");
    SYSTEMTIME none{};
    const char16_t* position = nullptr;
    // Success does not mean that a date was read: with an unknown format the result is 0 too, and
    // the output keeps its zeros.
    EXPECT_EQ(ParseDateTextW(u"5/3/2024", &none, &position), 0u);
    EXPECT_EQ(none.wYear, 0);
}

TEST_P(ValueTextTest, DaySuffixesAndDayOrder) {
    SetFormats(3, 2);
    // 11, 12 and 13 take "th" although their last digits are 1, 2 and 3, while 21, 22, 23 and 31
    // go by the last digit again.
    const std::pair<int, const char*> days[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {11, "11th"},
                                                {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"},
                                                {23, "23rd"}, {31, "31st"}, {4, "4th"}};
    for (const auto& [day, text] : days) {
        char16_t buffer[64];
        std::string written = NarrowText(FormatSystemDate(Time(2024, 1, day), buffer, 64));
        // Format 3 starts with the day, so the text up to the first space is the number with its
        // suffix.
        EXPECT_EQ(written.substr(0, written.find(' ')), text);
    }
    SYSTEMTIME read{};
    const char16_t* position;
    // The same text is read twice: 05/03/2024 is 5 March under format 0 and 3 May under format 4.
    SetFormats(0, 2);
    ASSERT_EQ(ParseDateTextW(u"05/03/2024", &read, &position), 0u);
    EXPECT_EQ(read.wDay, 5);
    EXPECT_EQ(read.wMonth, 3);
    SetFormats(4, 2);
    ASSERT_EQ(ParseDateTextW(u"05/03/2024", &read, &position), 0u);
    EXPECT_EQ(read.wDay, 3);
    EXPECT_EQ(read.wMonth, 5);
    // Any run of non-digits separates numbers.
    SetFormats(0, 2);
    ASSERT_EQ(ParseDateTextW(u"5 3 2024", &read, &position), 0u);
    EXPECT_EQ(read.wMonth, 3);
    EXPECT_EQ(read.wYear, 2024);
    // A number too large for the field is no date at all, not a wrapped one.
    ASSERT_EQ(ParseDateTextW(u"5/3/67560", &read, &position), 0u);
    // 67560 is 65536 + 2024, so cut to the 16 bits of wYear it would pass as the year 2024. The
    // text reader still returns 0 for it; the refusal comes from ParseFileTimeW.
    FILETIME ft;
    EXPECT_NE(ParseFileTimeW(u"5/3/67560", &ft), 0u);
}

TEST_P(ValueTextTest, MonthNames) {
    // A name is read by as few letters as settle it: "o" is enough for October, but J needs more,
    // as "Ju" can still be June or July. The error code tells where the choice failed, 0x10002 for
    // "Jx" and 0x10001 for "Jux". An empty text gives the same code as an unknown first letter.
    const std::pair<const char*, uint32_t> cases[] = {
        {"January", 0}, {"jun", 0}, {"JUL", 0}, {"Feb", 0}, {"mar", 0}, {"Apr", 0}, {"May", 0},
        {"august", 0},  {"Sept", 0}, {"sep", 0}, {"o", 0},  {"N", 0},   {"dec", 0},
        {"Jx", 0x10002}, {"Jux", 0x10001}, {"Ax", 0x10003}, {"Max", 0x10004}, {"Mx", 0x10005}, {"Xyz", 0x10006},
        {"", 0x10006}};
    // Runs parallel to the first 13 cases, the ones that succeed. A new readable name has to go in
    // before the failing ones, with its month added here at the same place.
    const WORD months[] = {1, 6, 7, 2, 3, 4, 5, 8, 9, 9, 10, 11, 12};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        WORD month = 0, monthA = 0;
        std::u16string text = Wide(cases[i].first);
        EXPECT_EQ(ParseMonthNameW(text.c_str(), &month), cases[i].second);
        EXPECT_EQ(ParseMonthNameA(cases[i].first, &monthA), cases[i].second);
        // Also keeps the index inside months, which has no entries for the failing names.
        if (cases[i].second == 0) {
            EXPECT_EQ(month, months[i]);
            EXPECT_EQ(monthA, months[i]);
        }
    }
    SetFormats(7, 2);
    SYSTEMTIME read{};
    const char16_t* position;
    ASSERT_EQ(ParseDateTextW(u"Sept 9 2024", &read, &position), 0u);
    EXPECT_EQ(read.wMonth, 9);
    // The code of the month name reader comes through the date reader unchanged, so a caller can
    // tell which part of the name was wrong.
    EXPECT_EQ(ParseDateTextW(u"Jx 1 2024", &read, &position), 0x10002u);
}

TEST_P(ValueTextTest, TimeFormatsAndTwelveHourReading) {
    SYSTEMTIME t = Time(2024, 3, 5, 14, 7, 9, 45);
    // Each text begins with the space that parts it from the date, so it can be appended directly.
    // Format 4 writes no time at all.
    const char* expected[TIME_FORMAT_COUNT] = {" 2:07:09 PM", " 2:07:09.045 PM", " 14:07:09", " 14:07:09.045", ""};
    for (uint32_t format = 0; format < TIME_FORMAT_COUNT; ++format) {
        SetFormats(0, format);
        // Zeroed, so that the buffer reads as an empty text under format 4 even if nothing is
        // written to it.
        char16_t buffer[32] = {};
        char16_t* end = FormatSystemTime(t, buffer, 32);
        EXPECT_EQ(NarrowText(buffer), expected[format]);
        // Unlike FormatSystemDate, whose result is read as the start of the text, this returns the
        // end of what was written; for format 4 that is the buffer's start.
        EXPECT_EQ(end, buffer + std::strlen(expected[format]));
    }
    // The hours where a 12-hour clock is easily wrong: hour 0 is 12 AM, and hour 12 is 12 PM
    // rather than 0 PM.
    const std::pair<int, const char*> hours[] = {{0, " 12:00:00 AM"}, {11, " 11:00:00 AM"}, {12, " 12:00:00 PM"},
                                                 {23, " 11:00:00 PM"}};
    SetFormats(0, 0);
    for (const auto& [hour, text] : hours) {
        char16_t buffer[32] = {};
        FormatSystemTime(Time(2024, 3, 5, hour), buffer, 32);
        EXPECT_EQ(NarrowText(buffer), text);
    }
    // In a 12-hour format the first A or P decides; a typed hour above 12 stays.
    const std::pair<const char*, int> reads[] = {{"5/03/2024 12:30:00 AM", 0},  {"5/03/2024 12:30:00 PM", 12},
                                                 {"5/03/2024 1:00:00 PM", 13},  {"5/03/2024 13:00:00 PM", 13},
                                                 {"5/03/2024 9:15:00", 9},      {"5/03/2024 9:15:00 am", 9}};
    // 12:30 AM becomes hour 0 and 1:00 PM becomes 13, but 13:00 PM stays 13 and is not raised to
    // 25. ReadTypedDate is stricter and refuses that last text.
    for (const auto& [text, hour] : reads) {
        SCOPED_TRACE(text);
        FILETIME ft{};
        std::u16string wide = Wide(text);
        ASSERT_EQ(ParseFileTimeW(wide.c_str(), &ft), 0u);
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wHour, hour);
        FILETIME narrow{};
        ASSERT_EQ(ParseFileTimeA(text, &narrow), 0u);
        // The low half is enough to show a difference of hours, as it spans only about seven
        // minutes before the high half changes and an hour is no multiple of that.
        EXPECT_EQ(narrow.dwLowDateTime, ft.dwLowDateTime);
    }
    // Milliseconds in formats 1 and 3; format 4 reads as 24 hours without them.
    SetFormats(13, 1);
    FILETIME ft{};
    // The fraction and the PM have to be read together: hour 2 becomes 14 and .045 becomes 45
    // milliseconds.
    ASSERT_EQ(ParseFileTimeW(u"2024-03-5 2:07:09.045 PM", &ft), 0u);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    EXPECT_EQ(st.wHour, 14);
    EXPECT_EQ(st.wMilliseconds, 45);
    SetFormats(13, 4);
    ASSERT_EQ(ParseFileTimeW(u"2024-03-5 14:07:09", &ft), 0u);
    FileTimeToSystemTime(&ft, &st);
    EXPECT_EQ(st.wHour, 14);
    EXPECT_EQ(st.wSecond, 9);
}

TEST_P(ValueTextTest, FileTimeTextRoundTripsAndFailures) {
    SYSTEMTIME t = Time(2024, 3, 5, 14, 7, 9, 45);
    // Hour 14 and 45 milliseconds are chosen so that a lost PM or a dropped fraction changes the
    // result.
    FILETIME ft = FileTime(t);
    for (uint32_t date = 0; date < DATE_FORMAT_COUNT; ++date) {
        for (uint32_t time = 0; time < TIME_FORMAT_COUNT; ++time) {
            SCOPED_TRACE(testing::Message() << date << "/" << time);
            SetFormats(date, time);
            char16_t buffer[128];
            FormatFileTime(ft, buffer, 128);
            FILETIME read{};
            ASSERT_EQ(ParseFileTimeW(buffer, &read), 0u) << NarrowText(buffer);
            SYSTEMTIME st;
            FileTimeToSystemTime(&read, &st);
            EXPECT_EQ(st.wDay, 5);
            // Time format 4 writes only the date, so the hour cannot come back and reads as
            // midnight.
            EXPECT_EQ(st.wHour, time == 4 ? 0 : 14);
            EXPECT_EQ(st.wMilliseconds, time == 1 || time == 3 ? 45 : 0);
        }
    }
    SetFormats(0, 2);
    // Recognisable halves, to show that the calls below leave the value alone, whether they report
    // success or an error.
    FILETIME kept{1, 2};
    // An empty text and "0" count as success but write nothing, so the caller has to set a
    // starting value beforehand.
    EXPECT_EQ(ParseFileTimeW(u"", &kept), 0u);
    EXPECT_EQ(ParseFileTimeW(u"0", &kept), 0u);
    EXPECT_EQ(kept.dwLowDateTime, 1u);
    // Day 0 is impossible: ERROR_INVALID_PARAMETER with the calendar bit; the value stays.
    EXPECT_EQ(ParseFileTimeW(u"0/03/2024 1:00:00", &kept), 87u | CALENDAR_ERROR_FLAG);
    EXPECT_EQ(kept.dwLowDateTime, 1u);
    // The day number reader treats an empty text differently from ParseFileTimeW: it reports an
    // error, though it too leaves its output alone.
    uint32_t day = 7;
    EXPECT_EQ(ParseDayNumberW(u"", &day), 87u | CALENDAR_ERROR_FLAG);
    EXPECT_EQ(day, 7u);
    // A FILETIME beyond the calendar shows the error text.
    char16_t buffer[64];
    // FileTimeToSystemTime refuses values with the top bit set. The formatter puts the error
    // number in the text instead of failing, and 87 is ERROR_INVALID_PARAMETER.
    FILETIME huge{0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(NarrowText(FormatFileTime(huge, buffer, 64)), "<error = 87>");
}

TEST_P(ValueTextTest, LocalTimeIsTheInverseOfUtc) {
    // POSIX counts the offset westward, so -3:30 lies east of UTC. The angle brackets are needed
    // because the zone's name contains a sign and digits.
    setenv("TZ", "<+0330>-3:30", 1); // 3.5 hours east of UTC
    SetFormats(13, 3, true);
    // 22:00 UTC plus 3:30 is 1:30 on the next day, so the shift has to carry into the date as well
    // as the hour.
    FILETIME ft = FileTime(Time(2024, 3, 5, 22, 0, 0, 500));
    char16_t buffer[128];
    EXPECT_EQ(NarrowText(FormatFileTime(ft, buffer, 128)), "2024-03-6 1:30:00.500");
    FILETIME read{};
    ASSERT_EQ(ParseFileTimeW(buffer, &read), 0u);
    // Both halves must match exactly, which works because format 3 keeps the milliseconds and the
    // value has nothing finer.
    EXPECT_EQ(read.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(read.dwHighDateTime, ft.dwHighDateTime);
    // Day numbers are not converted.
    EXPECT_EQ(NarrowText(FormatDayNumber(0, buffer, 128)), "1601-01-1");
    // A day number stays on the same date in both directions even with the local time flag set; a
    // shift by the zone could move it to a neighbouring day.
    uint32_t day = 0;
    ASSERT_EQ(ParseDayNumberW(u"2024-03-5", &day), 0u);
    EXPECT_EQ(NarrowText(FormatDayNumber(day, buffer, 128)), "2024-03-5");
}

// ---- Field values ------------------------------------------------------------------------

std::string FieldText(uint32_t type, std::vector<uint8_t> bytes, uint32_t length = 0, size_t* moved = nullptr) {
    // Kept small on purpose: a longer text has to go into the growable buffer, which the formatter
    // allocates and this helper frees.
    char16_t scratch[128];
    char16_t* growable = nullptr;
    size_t growableSize = 0;
    const uint8_t* cursor = bytes.data();
    const uint8_t* end = bytes.data() + bytes.size();
    std::string text = NarrowText(FormatFieldValue(type, length, &cursor, end, scratch, 128, &growable, &growableSize));
    // The distance the cursor went is what a reader of consecutive fields relies on to find the
    // next one.
    if (moved != nullptr)
        *moved = static_cast<size_t>(cursor - bytes.data());
    delete[] growable;
    return text;
}

std::string NoValueText(uint32_t type, uint32_t length = 0) {
    char16_t scratch[128];
    char16_t* growable = nullptr;
    size_t growableSize = 0;
    // A null cursor, with a null end, stands for a field that has no stored value, which is
    // different from a value cut short.
    const uint8_t* cursor = nullptr;
    std::string text = NarrowText(FormatFieldValue(type, length, &cursor, nullptr, scratch, 128, &growable, &growableSize));
    delete[] growable;
    return text;
}

// Copies the value in the machine's byte order, so comparing it with the hand-written byte lists
// assumes the lowest byte comes first. T has to be trivially copyable and without padding.
template <class T> std::vector<uint8_t> BytesOf(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::vector<uint8_t> Parsed(uint32_t type, const char* text, uint32_t room = 64, uint32_t length = 0,
                            uint32_t* result = nullptr) {
    // The filler differs from zero, so a byte that is counted as written but never set shows up in
    // the comparison.
    std::vector<uint8_t> out(room, 0xEE);
    std::u16string wide = Wide(text);
    uint32_t written = ParseFieldValue(type, length, wide.c_str(), out.data(), room);
    if (result != nullptr)
        *result = written;
    // Only the bytes reported as written are returned, so an empty vector means that the reader
    // returned 0.
    out.resize(written);
    return out;
}

TEST_P(ValueTextTest, FieldValueTexts) {
    size_t moved = 0;
    EXPECT_EQ(FieldText(2, {'a', 'b', 0, 'x'}, 0, &moved), "ab");
    // The terminator is consumed with the text, and the byte after it is left for the next field.
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(FieldText(2, {'a', 0xE9}, 0, &moved), "a\xE9"); // byte value kept, no terminator
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(FieldText(3, {0x03}), "True");
    // Bit 0 decides: 2 is not zero and still reads as False, while 3 reads as True.
    EXPECT_EQ(FieldText(3, {0x02}), "False");
    EXPECT_EQ(FieldText(4, {'h', 0, 'i', 0, 0, 0}, 0, &moved), "hi");
    EXPECT_EQ(moved, 6u);
    // The two-byte length counts itself, so 5 means three bytes of data, and the FF after them is
    // not part of the value.
    EXPECT_EQ(FieldText(6, {5, 0, 0xAB, 0x0C, 0x7F, 0xFF}, 0, &moved), "AB 0C 7F");
    EXPECT_EQ(moved, 5u);
    // A length smaller than its own two bytes gives an empty text, and the cursor still moves past
    // the length.
    EXPECT_EQ(FieldText(6, {1, 0}, 0, &moved), "");
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(FieldText(8, {200, 0, 0, 0, 1, 2}, 0, &moved), "01 02"); // cut at end
    EXPECT_EQ(moved, 6u);
    // The contents are not shown, but the cursor has to pass over them: the four-byte size of 8
    // includes itself.
    EXPECT_EQ(FieldText(10, {8, 0, 0, 0, 1, 2, 3, 4}, 0, &moved), "<Click to Edit>");
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(FieldText(9, {0xFF}), "-1");
    EXPECT_EQ(FieldText(11, {0xFF}), "255");
    EXPECT_EQ(FieldText(13, BytesOf<int16_t>(-300)), "-300");
    EXPECT_EQ(FieldText(15, BytesOf<uint16_t>(65535)), "65535");
    EXPECT_EQ(FieldText(17, BytesOf<int32_t>(INT32_MIN)), "-2147483648");
    EXPECT_EQ(FieldText(19, BytesOf<uint32_t>(UINT32_MAX)), "4294967295");
    EXPECT_EQ(FieldText(35, BytesOf<uint32_t>(7)), "7");
    EXPECT_EQ(FieldText(21, BytesOf<int64_t>(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(FieldText(23, BytesOf<uint64_t>(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(FieldText(25, BytesOf<float>(1.5f)), "1.5");
    EXPECT_EQ(FieldText(27, BytesOf<double>(100)), "100");
    EXPECT_EQ(FieldText(27, BytesOf<double>(0)), "0");
    EXPECT_EQ(FieldText(27, BytesOf<double>(0.1)), "0.1");
    EXPECT_EQ(FieldText(27, BytesOf<double>(2.0)), "2");
    // Doubles are written without an exponent: a sign and 301 digits make 302 characters, more
    // than the 128 of the scratch buffer.
    EXPECT_EQ(FieldText(27, BytesOf<double>(-1e300)).size(), 301u + 1u); // beyond the scratch buffer
    // This type has no length in its data; the size comes from the length argument, so the third
    // byte stays unread.
    EXPECT_EQ(FieldText(37, {0x0A, 0x1B, 0x00}, 2, &moved), "0A 1B");
    EXPECT_EQ(moved, 2u);
    std::vector<uint8_t> rect(16);
    int32_t corners[4] = {1, -2, 3, 4};
    std::memcpy(rect.data(), corners, 16);
    EXPECT_EQ(FieldText(39, rect), "(1,-2) (3,4)");
    std::vector<uint8_t> cube(24);
    int32_t box[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(cube.data(), box, 24);
    EXPECT_EQ(FieldText(41, cube), "(1,2,3) (4,5,6)");
    std::vector<uint8_t> pattern(20);
    // The first number is the size in bytes including itself: 4 + 2 points * 8 = 20.
    int32_t points[5] = {20, 1, 2, 3, 4};
    std::memcpy(pattern.data(), points, 20);
    EXPECT_EQ(FieldText(12, pattern), "(1,2)\n(3,4)");
    EXPECT_EQ(FieldText(99, {1}), "<Unknown>");
    // A fixed value cut by the end of the object reads as none.
    EXPECT_EQ(FieldText(17, {1, 2}, 0, &moved), "0");
    // The cursor goes to the end of the data and not the full four bytes, so it does not pass the
    // end.
    EXPECT_EQ(moved, 2u);
    // No stored value.
    const std::pair<uint32_t, const char*> none[] = {{2, ""},  {3, "False"}, {4, ""},  {9, "0"}, {10, "<Click to Edit>"},
                                                     {12, ""}, {27, "0"},    {39, ""}, {99, "<Unknown>"}};
    for (const auto& [type, text] : none)
        EXPECT_EQ(NoValueText(type), text) << type;
    // Without a stored value the text is that of zero bytes, as many as the length says.
    EXPECT_EQ(NoValueText(37, 3), "00 00 00");
    SetFormats(13, 2);
    // All zero bits are a real date here: day 0 and tick 0 both fall on 1 January 1601.
    EXPECT_EQ(NoValueText(31), "1601-01-1");
    EXPECT_EQ(NoValueText(33), "1601-01-1 0:00:00");
}

TEST_P(ValueTextTest, FieldValueReading) {
    uint32_t result = 0;
    EXPECT_EQ(Parsed(2, "ab", 64, 0, &result), (std::vector<uint8_t>{'a', 'b', 0}));
    EXPECT_EQ(Parsed(2, "abc", 3), std::vector<uint8_t>{}); // no room for the terminator
    {
        std::vector<uint8_t> out(8);
        EXPECT_EQ(ParseFieldValue(2, 0, u"a\u0100", out.data(), 8), 1u); // not convertible: empty string
        EXPECT_EQ(out[0], 0);
    }
    EXPECT_EQ(Parsed(3, "TRUE"), std::vector<uint8_t>{1});
    // The reader does not refuse a word it does not know but stores False. Refusing is the work of
    // FieldValueFits and ImportedValueFits, which have to be asked first.
    EXPECT_EQ(Parsed(3, "yes"), std::vector<uint8_t>{0});
    EXPECT_EQ(Parsed(4, "hi"), (std::vector<uint8_t>{'h', 0, 'i', 0, 0, 0}));
    // Six bytes hold three units, so the text is cut to two letters and its terminator. Type 2
    // above writes nothing when its terminator does not fit.
    EXPECT_EQ(Parsed(4, "hello", 6), (std::vector<uint8_t>{'h', 0, 'e', 0, 0, 0}));
    // The digits are paired from the left, so the lone last one becomes 0C. The length is 4: its
    // own two bytes and two of data.
    EXPECT_EQ(Parsed(6, "abc"), (std::vector<uint8_t>{4, 0, 0xAB, 0x0C}));
    EXPECT_EQ(Parsed(6, "x", 1), std::vector<uint8_t>{});
    EXPECT_EQ(Parsed(8, "01 ff"), (std::vector<uint8_t>{6, 0, 0, 0, 0x01, 0xFF}));
    EXPECT_EQ(Parsed(8, "0102030405", 6), (std::vector<uint8_t>{6, 0, 0, 0, 1, 2})); // packing stops at room
    EXPECT_EQ(Parsed(9, "-1"), std::vector<uint8_t>{0xFF});
    // One-byte numbers keep only the low bits, 257 - 256 = 1, whereas the too large INT32 below is
    // held at its maximum.
    EXPECT_EQ(Parsed(11, "257"), std::vector<uint8_t>{1});
    EXPECT_EQ(Parsed(13, "-2"), (std::vector<uint8_t>{0xFE, 0xFF}));
    EXPECT_EQ(Parsed(17, "  +12abc"), BytesOf<int32_t>(12));
    EXPECT_EQ(Parsed(17, "99999999999"), BytesOf<int32_t>(INT32_MAX));
    EXPECT_EQ(Parsed(19, "4294967295"), BytesOf<uint32_t>(UINT32_MAX));
    EXPECT_EQ(Parsed(19, "-1"), BytesOf<uint32_t>(UINT32_MAX));
    EXPECT_EQ(Parsed(21, "-9223372036854775808"), BytesOf<int64_t>(INT64_MIN));
    EXPECT_EQ(Parsed(23, "18446744073709551615"), BytesOf<uint64_t>(UINT64_MAX));
    EXPECT_EQ(Parsed(43, "12"), BytesOf<uint64_t>(12));
    EXPECT_EQ(Parsed(25, "1.5"), BytesOf<float>(1.5f));
    EXPECT_EQ(Parsed(27, "0.1"), BytesOf<double>(0.1));
    EXPECT_EQ(Parsed(27, "1,5"), BytesOf<double>(1.0)); // the decimal point is always '.'
    // The Bx prefix is skipped and the bytes not given are filled with zeros up to the field's
    // length.
    EXPECT_EQ(Parsed(37, "Bx 0A 1b", 64, 4), (std::vector<uint8_t>{0x0A, 0x1B, 0, 0}));
    EXPECT_EQ(Parsed(37, "A", 64, 2), (std::vector<uint8_t>{0x0A, 0}));
    // Here the B is an ordinary digit; it is the x after it that makes a prefix.
    EXPECT_EQ(Parsed(37, "B1", 64, 2), (std::vector<uint8_t>{0xB1, 0}));
    // The field has a fixed size, so with less room than its length nothing is written, even
    // though the typed digit would fit.
    EXPECT_EQ(Parsed(37, "A", 1, 2), std::vector<uint8_t>{});
    EXPECT_EQ(Parsed(39, "(1,-2) (3,4)"), BytesOf(std::array<int32_t, 4>{1, -2, 3, 4}));
    EXPECT_EQ(Parsed(39, "(1, 2)  ( 3,4)"), BytesOf(std::array<int32_t, 4>{1, 2, 3, 4}));
    {
        std::vector<uint8_t> out(16, 0xEE);
        EXPECT_EQ(ParseFieldValue(39, 0, u"(1,2) x", out.data(), 16), 0u); // the values read so far stay
        EXPECT_EQ(out, BytesOf(std::array<int32_t, 4>{1, 2, 0, 0}));
    }
    EXPECT_EQ(Parsed(41, "(1,2,3) (4,5,6)"), BytesOf(std::array<int32_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Parsed(12, "(1,2)\n(3,4)"), BytesOf(std::array<int32_t, 5>{20, 1, 2, 3, 4}));
    // A text without numbers is an empty pattern, which is just its own size of 4.
    EXPECT_EQ(Parsed(12, "none"), BytesOf<uint32_t>(4));
    EXPECT_EQ(Parsed(12, "(1,2) (3"), BytesOf(std::array<int32_t, 5>{20, 1, 2, 3, 0})); // partial point
    EXPECT_EQ(Parsed(12, "1 2 3 4 5 6", 20), BytesOf(std::array<int32_t, 5>{20, 1, 2, 3, 4})); // as many as fit
    // The minus sign begins a new number even without a separator, so 5-6 gives 5 and -6. The
    // missing third coordinate becomes 0, and the size is 4 + 2 points * 12 = 28.
    EXPECT_EQ(Parsed(14, "(1,-2,3) 5-6"), BytesOf(std::array<int32_t, 7>{28, 1, -2, 3, 5, -6, 0}));
    // Three bytes cannot even take the size field, so nothing is written.
    EXPECT_EQ(Parsed(12, "x", 3), std::vector<uint8_t>{});
    SetFormats(13, 2);
    uint32_t day = 0;
    ASSERT_EQ(ParseDayNumberW(u"2024-03-5", &day), 0u);
    EXPECT_EQ(Parsed(31, "2024-03-5"), BytesOf<uint32_t>(day));
    EXPECT_EQ(Parsed(31, "2024-13-5"), BytesOf<uint32_t>(0)); // a wrong date becomes day 0
    std::vector<uint8_t> kept = BytesOf<uint64_t>(0x1122334455667788ull);
    // The result is the full 8 bytes although nothing was stored, so after an empty text the old
    // value stays. An impossible date, in the next call, overwrites it with zero.
    EXPECT_EQ(ParseFieldValue(33, 0, u"", kept.data(), 8), 8u);
    EXPECT_EQ(kept, BytesOf<uint64_t>(0x1122334455667788ull));
    EXPECT_EQ(ParseFieldValue(33, 0, u"2024-02-30 1:00:00", kept.data(), 8), 8u);
    EXPECT_EQ(kept, BytesOf<uint64_t>(0));
    EXPECT_EQ(Parsed(99, "1"), std::vector<uint8_t>{});
}

TEST_P(ValueTextTest, FieldTextsReadBack) {
    // Format 1 is needed for the FILETIME below, whose value ends in 45 milliseconds (450000 ticks
    // of 100 ns); a format without the fraction would lose them.
    SetFormats(3, 1);
    struct Case {
        uint32_t type;
        std::vector<uint8_t> bytes;
        uint32_t length;
    };
    // The bytes are in the form the reader itself produces, with terminators, sizes that count
    // themselves and 1 for True. Other bytes with the same text, such as 3 for True, would not
    // come back equal.
    std::vector<Case> cases = {
        {2, {'n', 'o', 't', 'e', 0}, 0},     {3, {1}, 0},
        {4, {'x', 0, 0, 0}, 0},              {6, {4, 0, 0xAB, 0xCD}, 0},
        {8, {6, 0, 0, 0, 1, 2}, 0},          {9, {0x80}, 0},
        {12, BytesOf(std::array<int32_t, 3>{12, -5, 7}), 0},
        {14, BytesOf(std::array<int32_t, 4>{16, 1, 2, 3}), 0},
        {13, BytesOf<int16_t>(-7), 0},         {19, BytesOf<uint32_t>(UINT32_MAX), 0},
        {21, BytesOf<int64_t>(-5), 0},         {23, BytesOf<uint64_t>(UINT64_MAX), 0},
        {25, BytesOf<float>(-0.25f), 0},       {27, BytesOf<double>(123.456), 0},
        {31, BytesOf<uint32_t>(153000), 0},    {33, BytesOf<uint64_t>(133540000000450000ull), 0},
        {37, {1, 2, 3}, 3},                  {39, BytesOf(std::array<int32_t, 4>{-1, 2, -3, 4}), 0},
        {41, BytesOf(std::array<int32_t, 6>{1, 2, 3, 4, 5, -6}), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string text = FieldText(c.type, c.bytes, c.length);
        // The length has to be the same in both directions, as it is the only source of an ARRAY's
        // size; the other types here have 0.
        EXPECT_EQ(Parsed(c.type, text.c_str(), 64, c.length), c.bytes) << text;
    }
}

// Runs each TEST_P above once for every locale of CrtLocales, so a decimal comma or a locale's own
// letter rules would make the fixed texts fail.
INSTANTIATE_TEST_SUITE_P(Locales, ValueTextTest, CrtLocales(), CrtLocaleName);

} // namespace
