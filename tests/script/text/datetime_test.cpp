// Dates, times and time zones: the civil calendar against an independent day counter, zone
// rules from the tz database and from TZ, format letters, parsing and bounded output.
#include "script/value/datetime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Joins the two halves into one 64-bit count of 100 ns units. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
// The third SYSTEMTIME field is the weekday, which the conversion ignores, so 0 is passed. The
// check is an EXPECT because the ASSERT macros cannot be used in a function that returns a value.
FILETIME Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    SYSTEMTIME st{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                  static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}
// Day numbers count from 1 January 1601, which is day 0. The division drops the time of day, and
// midnight UTC leaves no remainder to begin with.
uint32_t DayOf(int year, int month, int day) {
    return static_cast<uint32_t>(Ticks(Utc(year, month, day)) / TICKS_PER_DAY);
}
// Turns each byte into one UTF-16 unit, which is right for ASCII text only.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Sets TZ for one test and puts the old value back.
class ZoneEnv {
public:
    // A null argument removes TZ for the test. The old value is copied into a string because the
    // pointer from getenv may stop being valid once setenv changes the variable.
    explicit ZoneEnv(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (tz) setenv("TZ", tz, 1);
        else unsetenv("TZ");
    }
    // Runs at the end of the enclosing block, also when a fatal assertion returns early, so one
    // test's zone does not reach the next.
    ~ZoneEnv() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
    }

private:
    // Tells a TZ that was not set from one set to an empty text; the two are restored differently.
    bool had_;
    std::string old_;
};

// Walks the calendar with its own month lengths and leap rule, not with DayOf, so an error in the
// conversions cannot hide in the expected values. Each day number is turned into a date and that
// date is parsed back to the number.
TEST(Calendar, EveryDayFrom1601To9999AgainstADayCounter) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = 1601, month = 1, day = 1, weekday = 1; // 1 January 1601 was a Monday
    char16_t text[16];
    for (uint32_t n = 0; year <= 9999; ++n) {
        const FILETIME noon{static_cast<DWORD>((n * TICKS_PER_DAY + TICKS_PER_HALF_DAY)),
                            static_cast<DWORD>((n * TICKS_PER_DAY + TICKS_PER_HALF_DAY) >> 32)};
        SYSTEMTIME st;
        // Starts away from the expected 0, so the check fails if the call does not write the bias.
        int32_t bias = 1;
        ASSERT_EQ(FileTimeToZoneTime(&noon, &st, u"UTC", &bias), 0u);
        ASSERT_TRUE(st.wYear == year && st.wMonth == month && st.wDay == day && st.wDayOfWeek == weekday &&
                    st.wHour == 12 && bias == 0)
            << n;
        // Back through the parser's default format.
        const int digits[8] = {year / 1000, year / 100 % 10, year / 10 % 10, year % 10,
                               month / 10,  month % 10,      day / 10,       day % 10};
        for (int i = 0; i < 8; ++i) text[i] = static_cast<char16_t>('0' + digits[i]);
        text[8] = 0;
        uint32_t parsed = 0;
        ASSERT_EQ(ParseDateW(text, nullptr, &parsed), 0u);
        ASSERT_EQ(parsed, n);
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        weekday = (weekday + 1) % 7;
        // Moves to the next month once the day passes its length. In 1900, no leap year, day 29
        // exceeds 28 and becomes 1 March; in 2000 the limit is 29, so 29 February is visited
        // first.
        if (++day > lengths[month - 1] + (month == 2 && leap ? 1 : 0)) {
            day = 1;
            if (++month > 12) month = 1, ++year;
        }
    }
}

// In these rules a SYSTEMTIME is a pattern and not a date: the year is 0, the weekday counts from
// Sunday as 0, and the day field tells which such weekday of the month is meant, with 5 for the
// last one.
TEST(Zones, TransitionRules) {
    // First Sunday of a month that begins on a Sunday is the 1st; on a Monday, the 7th.
    const SYSTEMTIME firstSunday{0, 9, 0, 1, 2, 0, 0, 0};
    FILETIME t;
    ASSERT_EQ(GetZoneTransitionTime(2024, &firstSunday, &t), 0u); // September 2024 begins on a Sunday
    EXPECT_EQ(Ticks(t), Ticks(Utc(2024, 9, 1, 2)));
    const SYSTEMTIME firstSundayJuly{0, 7, 0, 1, 2, 30, 0, 0};
    ASSERT_EQ(GetZoneTransitionTime(2024, &firstSundayJuly, &t), 0u); // July 2024 begins on a Monday
    EXPECT_EQ(Ticks(t), Ticks(Utc(2024, 7, 7, 2, 30)));                // the minutes are kept
    // The last Sunday of a month whose last day is a Sunday is that day; December wraps.
    const SYSTEMTIME lastSundayMarch{0, 3, 0, 5, 1, 0, 0, 0};
    ASSERT_EQ(GetZoneTransitionTime(2024, &lastSundayMarch, &t), 0u);
    EXPECT_EQ(Ticks(t), Ticks(Utc(2024, 3, 31, 1)));
    // Weekday 6 is Saturday. 31 December 2023 is a Sunday, so the last Saturday is the day before
    // it, the 30th.
    const SYSTEMTIME lastSaturdayDecember{0, 12, 6, 5, 0, 0, 0, 0};
    ASSERT_EQ(GetZoneTransitionTime(2023, &lastSaturdayDecember, &t), 0u);
    EXPECT_EQ(Ticks(t), Ticks(Utc(2023, 12, 30)));
    // The last Sunday of a month whose next month begins on a Sunday is a week before that
    // day: European summer time ends on 25 October 2026 (1 November 2026 is a Sunday).
    const SYSTEMTIME lastSundayOctober{0, 10, 0, 5, 3, 0, 0, 0};
    ASSERT_EQ(GetZoneTransitionTime(2026, &lastSundayOctober, &t), 0u);
    EXPECT_EQ(Ticks(t), Ticks(Utc(2026, 10, 25, 3)));
    // Month 0 marks a rule without a transition; it gives an error code and no time.
    const SYSTEMTIME noMonth{};
    EXPECT_EQ(GetZoneTransitionTime(2024, &noMonth, &t), 87u);
}

// The bias is in minutes and is added to local time to get UTC, so zones west of Greenwich are
// positive: 300 for New York in winter, -660 for Sydney in summer.
struct Instant {
    FILETIME utc;
    int32_t bias;
};

// A null zone means the process's own zone. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void ExpectBiases(const char16_t* zone, const std::vector<Instant>& instants) {
    for (const Instant& i : instants) {
        SYSTEMTIME st;
        int32_t bias = 12345;
        ASSERT_EQ(FileTimeToZoneTime(&i.utc, &st, zone, &bias), 0u);
        SYSTEMTIME utc;
        FileTimeToSystemTime(&i.utc, &utc);
        EXPECT_EQ(bias, i.bias) << utc.wYear << "-" << utc.wMonth << "-" << utc.wDay << " " << utc.wHour << ":"
                                << utc.wMinute;
    }
}

// Daylight time starts at 2:00 EST, 07:00 UTC on 10 March, and ends at 2:00 EDT, 06:00 UTC on 3
// November. The table fixes what happens on the boundaries themselves: both exact instants still
// count as standard time, and 240 first shows at 07:01.
const std::vector<Instant> kNewYork2024 = {
    {Utc(2024, 1, 15), 300},         {Utc(2024, 3, 10, 6, 59), 300}, {Utc(2024, 3, 10, 7, 0), 300},
    {Utc(2024, 3, 10, 7, 1), 240},   {Utc(2024, 7, 1), 240},         {Utc(2024, 11, 3, 5, 59), 240},
    {Utc(2024, 11, 3, 6, 0), 300},   {Utc(2024, 12, 31, 23, 59), 300},
};

TEST(Zones, NamedZonesFromTheTzDatabase) {
    ExpectBiases(u"America/New_York", kNewYork2024);
    // The Windows name of the zone must give the same biases as its tz database name.
    ExpectBiases(u"Eastern Standard Time", kNewYork2024);
    // Southern hemisphere: daylight time across the turn of the year.
    ExpectBiases(u"Australia/Sydney", {{Utc(2024, 1, 10), -660},
                                       {Utc(2024, 4, 6, 15, 59), -660},
                                       {Utc(2024, 4, 6, 16, 1), -600},
                                       {Utc(2024, 7, 1), -600},
                                       {Utc(2024, 10, 5, 15, 59), -600},
                                       {Utc(2024, 10, 5, 16, 0), -660}});
    // Pacific/Chatham switches at 2:45 local time.
    ExpectBiases(u"Pacific/Chatham", {{Utc(2024, 9, 28, 13, 59), -765}, {Utc(2024, 9, 28, 14, 1), -825}});
    // No daylight time here; 5 hours 30 minutes east is 330 minutes.
    ExpectBiases(u"Asia/Kolkata", {{Utc(2024, 6, 1), -330}});
    ExpectBiases(u"UTC", {{Utc(2024, 6, 1), 0}});
    ExpectBiases(u"GMT Standard Time", {{Utc(2024, 6, 1), 0}}); // no shift, as the names "UTC" and "GMT"
    // The same June instant as in the line above, but this name does follow summer time, hence one
    // hour east.
    ExpectBiases(u"Europe/London", {{Utc(2024, 6, 1), -60}});

    // Both names must yield the same rule byte for byte. The daylight bias is added to the base
    // bias: 300 - 60 = 240, the summer value in the New York table.
    REG_TZI_FORMAT a, b;
    ASSERT_EQ(QueryTimeZoneRule(u"Eastern Standard Time", &a), 0u);
    ASSERT_EQ(QueryTimeZoneRule(u"America/New_York", &b), 0u);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.Bias, 300);
    EXPECT_EQ(a.DaylightBias, -60);
    EXPECT_EQ(a.DaylightDate.wMonth, 3);
    EXPECT_EQ(a.StandardDate.wMonth, 11);
}

TEST(Zones, UnknownAndUnsafeNamesGiveFileNotFound) {
    const FILETIME t = Utc(2024, 6, 1);
    SYSTEMTIME st{};
    int32_t bias = 7;
    // The names cover a missing zone, paths that climb out of the zone directory or start at the
    // root, a space, an empty name and a letter outside ASCII. "America/../Europe/Paris" is
    // refused although following it would end at a real zone.
    for (const char16_t* name : {u"Nowhere/City", u"../../../etc/passwd", u"/etc/localtime", u"America/../Europe/Paris",
                                 u"Utc/Nowhere", u"America/New York", u"", u"Europe/\u00c9"}) {
        EXPECT_EQ(FileTimeToZoneTime(&t, &st, name, &bias), 2u);
    }
    // Checked once after the loop: none of the failed calls may write the bias.
    EXPECT_EQ(bias, 7);
    char out[32];
    EXPECT_STREQ(FormatDateTime(&t, out, sizeof out, nullptr, u"Nowhere/City"), "Error = 2");
    // Six units hold five characters and the terminator, so the message "Error = 2" is cut to
    // "Error".
    char16_t wout[6];
    EXPECT_EQ(std::u16string(FormatDateTimeW(&t, wout, 6, nullptr, u"Nowhere/City")), u"Error");
}

// Covers the forms TZ can take: a POSIX rule, a colon with a file path, and a plain zone name.
// Each sits in its own block so that its ZoneEnv is undone before the next one is set.
TEST(Zones, OwnZoneFollowsTz) {
    SYSTEMTIME st;
    int32_t bias = 0;
    {
        ZoneEnv env("EST5EDT,M3.2.0,M11.1.0");
        ExpectBiases(nullptr, kNewYork2024);
    }
    {
        ZoneEnv env(":/usr/share/zoneinfo/Australia/Sydney");
        ExpectBiases(nullptr, {{Utc(2024, 1, 10), -660}, {Utc(2024, 7, 1), -600}});
    }
    {
        ZoneEnv env("Asia/Kolkata");
        // 20:00 UTC plus 5:30 is 01:30 on the following day, so the date has to move along with
        // the time.
        const FILETIME t = Utc(2024, 6, 1, 20, 0);
        ASSERT_EQ(FileTimeToZoneTime(&t, &st, nullptr, &bias), 0u);
        EXPECT_EQ(bias, -330);
        EXPECT_EQ(st.wDay, 2);
        EXPECT_EQ(st.wHour, 1);
        EXPECT_EQ(st.wMinute, 30);
    }
    {
        ZoneEnv env("UTC0");
        char out[16];
        EXPECT_STREQ(FormatDate(0, out, sizeof out, nullptr), "1601-01-01");
    }
    {
        // Fourteen hours east: the noon of a day is already the next calendar date.
        ZoneEnv env("<+14>-14");
        char out[16];
        // POSIX offsets count westward, so -14 lies east of UTC. Noon on the 15th plus 14 hours is
        // 02:00 on the 16th.
        EXPECT_STREQ(FormatDate(DayOf(2024, 3, 15), out, sizeof out, nullptr), "2024-03-16");
    }
}

// A TZif image of our own: version 2, no transitions, one type, the footer rule given.
std::string TzifImage(const std::string& footer) {
    std::string block;
    // Appends the number with its highest byte first, as TZif stores it; 4 becomes 00 00 00 04.
    const auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>(v >> shift);
    };
    // Appends a header and its data, 54 bytes in all: 20 for magic, version and padding, 24 for
    // six counts, 6 for the one type and 4 for "EST" with its NUL. The damage test relies on these
    // offsets.
    const auto header = [&] {
        block += "TZif2";
        block.append(15, '\0');
        for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) put32(count); // isut isstd leap time type chars
        // The length is passed explicitly because the data contains NUL bytes, at which a plain
        // string append would stop.
        block.append("\xff\xff\xb9\xb0\0\0", 6);                     // -18000 s, standard, abbreviation 0
        block.append("EST", 4);
    };
    // A version 2 file holds a version 1 block and then a second one with 64-bit times. Without
    // transitions there are no times to store, so both blocks can be identical.
    header();
    header();
    return block + "\n" + footer + "\n";
}

// Writes an image to a file of its own (the process zone is cached per TZ value) and reads the
// process zone from it.
TIME_ZONE_INFORMATION ZoneFromImage(const std::string& image) {
    // The counter gives each image a new path and therefore a new TZ value; with a repeated one
    // the cached zone of an earlier image would be returned.
    static int round = 0;
    const std::string path = ::testing::TempDir() + "quarn_tzif_" + std::to_string(++round);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    // TZ must name the file before the zone is asked for, and the file may be removed only after
    // that.
    ZoneEnv env((":" + path).c_str());
    TIME_ZONE_INFORMATION info{};
    GetTimeZoneInformation(&info);
    std::remove(path.c_str());
    return info;
}

TEST(Zones, DamagedTzifImagesReadAsUtc) {
    const std::string good = TzifImage("EST5EDT,M3.2.0,M11.1.0");
    const TIME_ZONE_INFORMATION rule = ZoneFromImage(good);
    // Guards the rest of the test: if even the good image were not read, the zeros expected from
    // the damaged ones would prove nothing.
    ASSERT_EQ(rule.Bias, 300); // the image itself is read
    EXPECT_EQ(rule.DaylightDate.wMonth, 3);

    std::vector<std::pair<const char*, std::string>> damaged;
    // The image has 132 bytes, so this cuts it at 0, 7, 14 and so on up to 126, through both
    // headers, their data and the footer.
    for (size_t cut = 0; cut < good.size(); cut += 7) damaged.push_back({"cut short", good.substr(0, cut)});
    damaged.push_back({"last newline missing", good.substr(0, good.size() - 1)});
    std::string v1 = good;
    // The version character follows the four letters of the magic.
    v1[4] = '1';
    damaged.push_back({"version 1", v1});
    std::string huge = good;
    // The counts begin at byte 20 with four bytes each, so these offsets are the time, type and
    // character counts. Sizes computed from them must not overflow or lead past the end of the
    // image.
    for (size_t at : {size_t{32}, size_t{36}, size_t{40}}) huge.replace(at, 4, "\xff\xff\xff\xff");
    damaged.push_back({"counts near 2^32", huge});
    std::string secondMagic = good;
    // The first header and its data take 54 bytes, so this is the first letter of the second
    // magic.
    secondMagic[54] = 'X';
    damaged.push_back({"second header without its magic", secondMagic});
    damaged.push_back({"footer no rule", TzifImage("not a rule!")});
    damaged.push_back({"footer empty", TzifImage("")});
    for (const auto& [what, image] : damaged) {
        SCOPED_TRACE(what);
        const TIME_ZONE_INFORMATION info = ZoneFromImage(image);
        // Bias 0 with both transition months 0 is UTC without daylight time, not a half-read rule.
        EXPECT_EQ(info.Bias, 0);
        EXPECT_EQ(info.DaylightDate.wMonth, 0);
        EXPECT_EQ(info.StandardDate.wMonth, 0);
    }
}

TEST(Format, Letters) {
    // Most rows pass a null zone and would otherwise depend on the machine's own zone.
    ZoneEnv env("UTC0");
    struct {
        // The longest known run of a letter is taken and the rest is copied: "yyyyy" is "yyyy"
        // plus a plain "y". A backslash copies the next character as it is. On the 12-hour clock
        // both 0:05 and 12:05 show as 12:05, told apart by am and pm.
        const char16_t* format;
        FILETIME time;
        const char16_t* zone;
        const char16_t* wide;  // FormatDateTimeW
        const char* narrow;    // FormatDateTimeWideFormat: S is copied, the rest is UTF-8
    } cases[] = {
        {u"dddd, MMMM dS yyyy", Utc(2024, 1, 1), nullptr, u"Monday, January 1st 2024", "Monday, January 1S 2024"},
        {u"ddd MMM d", Utc(2024, 2, 12), nullptr, u"Mon Feb 12", "Mon Feb 12"},
        {u"dS", Utc(2024, 2, 12), nullptr, u"12th", "12S"},
        {u"dS", Utc(2024, 2, 22), nullptr, u"22nd", "22S"},
        {u"dS", Utc(2024, 3, 31), nullptr, u"31st", "31S"},
        {u"dS", Utc(2024, 3, 23), nullptr, u"23rd", "23S"},
        {u"hh:mm tt", Utc(2024, 1, 1, 0, 5), nullptr, u"12:05 am", "12:05 am"},
        {u"hh:mm tt", Utc(2024, 1, 1, 12, 5), nullptr, u"12:05 pm", "12:05 pm"},
        {u"hh:mm TT", Utc(2024, 1, 1, 13, 5), nullptr, u"01:05 PM", "01:05 PM"},
        {u"h:m:s H", Utc(2024, 1, 1, 9, 5, 7), nullptr, u"9:5:7 9", "9:5:7 9"},
        {u"yy", Utc(2024, 1, 1), nullptr, u"24", "24"},
        {u"yyyyy y", Utc(2024, 1, 1), nullptr, u"2024y y", "2024y y"},
        {u"M/MM", Utc(2024, 3, 1), nullptr, u"3/03", "3/03"},
        {u"HH:mm:ss.mmm", Utc(2024, 1, 1, 7, 8, 9), nullptr, u"07:08:09.000", "07:08:09.000"},
        {u"PP P", Utc(2024, 6, 1), u"UTC", u"Z 000", "Z 000"},
        {u"PP P", Utc(2024, 6, 1), u"Australia/Brisbane", u"+10:00 +1000", "+10:00 +1000"},
        {u"PP P", Utc(2024, 1, 1), u"America/St_Johns", u"-03:30 -330", "-03:30 -330"},
        {u"PP P", Utc(2024, 6, 1), u"Asia/Kolkata", u"+05:30 +530", "+05:30 +530"},
        {u"\\y\\M\\\\ T t", Utc(2024, 1, 1), nullptr, u"yM\\ T t", "yM\\ T t"},
        {u"HH \u00e9\U0001F600", Utc(2024, 1, 1, 3), nullptr, u"03 \u00e9\U0001F600", "03 \xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        char16_t wide[64];
        EXPECT_EQ(std::u16string(FormatDateTimeW(&c.time, wide, 64, c.format, c.zone)), c.wide);
        char narrow[64];
        EXPECT_STREQ(FormatDateTimeWideFormat(&c.time, narrow, 64, c.format, c.zone), c.narrow);
    }
    char narrow[64];
    const FILETIME t = Utc(2024, 3, 5, 14, 30);
    EXPECT_STREQ(FormatDateTime(&t, narrow, 64, nullptr, nullptr), "2024-03-05 14:30:00");
    // 5 March is before the switch on the 10th, so New York is still five hours behind: 14:30
    // becomes 9:30.
    EXPECT_STREQ(FormatDateTime(&t, narrow, 64, "d MMMM yyyy h:mm tt", u"America/New_York"), "5 March 2024 9:30 am");
    // The date formatters do not know the time letters.
    EXPECT_STREQ(FormatDate(DayOf(2024, 3, 5), narrow, 64, "yyyy-MM-dd HH:mm P tt"), "2024-03-05 HH:mm P tt");
    char16_t wide[64];
    EXPECT_EQ(std::u16string(FormatDateW(DayOf(2024, 3, 5), wide, 64, u"dddd dS")), u"Tuesday 5th");
    EXPECT_STREQ(FormatDateWideFormat(DayOf(2024, 3, 5), narrow, 64, nullptr), "2024-03-05");
}

// Tries each buffer length from 0 to 48. The full text has 43 characters and needs 44 units, so
// lengths on both sides of the exact fit occur.
TEST(Format, EveryBufferLengthStaysInsideAndIsTerminated) {
    ZoneEnv env("UTC0");
    const FILETIME t = Utc(2024, 9, 21, 18, 7, 9);
    const char* full = "Saturday, September 21st 2024 06:07:09 PM Z";
    const char16_t* format = u"dddd, MMMM dS yyyy hh:mm:ss TT PP";
    for (size_t room = 0; room <= 48; ++room) {
        // Two extra units are filled with a marker; the first one past the stated length shows
        // whether the formatter wrote too far.
        std::vector<char16_t> wide(room + 2, u'#');
        FormatDateTimeW(&t, wide.data(), room, format, nullptr);
        EXPECT_EQ(wide[room], u'#') << room;
        // With no room not even a terminator can be written, so the buffer must not be read as a
        // string.
        if (room == 0) continue;
        const std::u16string text(wide.data());
        EXPECT_LT(text.size(), room);
        // A cut text must be a beginning of the full one. This accepts any shorter beginning, so
        // the complete text is checked separately after the loop.
        EXPECT_EQ(text, Widen(full).substr(0, text.size()));
        std::vector<char> narrow(room + 2, '#');
        FormatDateTime(&t, narrow.data(), room, "dddd, MMMM d yyyy hh:mm:ss TT PP", nullptr);
        EXPECT_EQ(narrow[room], '#');
        EXPECT_LT(std::string(narrow.data()).size(), room);
    }
    char16_t wide[64];
    FormatDateTimeW(&t, wide, 64, format, nullptr);
    EXPECT_EQ(std::u16string(wide), Widen(full));
}

TEST(Parse, Dates) {
    uint32_t day = 77;
    EXPECT_EQ(ParseDate("20240229", nullptr, &day), 0u);
    EXPECT_EQ(day, DayOf(2024, 2, 29));
    // The marker is set again because the failing call, for 29 February in a year that is not a
    // leap year, must leave the output alone.
    day = 77;
    EXPECT_EQ(ParseDate("20230229", nullptr, &day), 0x20057u);
    EXPECT_EQ(day, 77u);
    EXPECT_EQ(ParseDateW(u"5 sept 24", u"d MMM yy", &day), 0u);
    EXPECT_EQ(day, DayOf(2024, 9, 5));
    EXPECT_EQ(ParseDate("31/12/1999", u"d/M/yyyy", &day), 0u);
    EXPECT_EQ(day, DayOf(1999, 12, 31));
    EXPECT_EQ(ParseDate("Tuesday, 3 December 2019", u"dddd, d MMMM yyyy", &day), 0u);
    EXPECT_EQ(day, DayOf(2019, 12, 3));
    EXPECT_EQ(ParseDate("", nullptr, &day), 0x20057u);

    SYSTEMTIME st;
    const char16_t* end;
    // 45 is no day, so the parser takes only the 4 and leaves the end pointer on the 5 for
    // whatever follows in the format. "29" is a valid day and is taken whole.
    EXPECT_EQ(ParseDateFieldsW(u"45", u"d", &st, &end), 0u);
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(*end, u'5');
    EXPECT_EQ(ParseDateFieldsW(u"29", u"d", &st, &end), 0u);
    EXPECT_EQ(st.wDay, 29);
    // Two-digit years: the window reaches 10 years ahead of this year and 89 back.
    SYSTEMTIME now;
    GetSystemTime(&now);
    const char* endNarrow;
    // The last two values are the edges of the window. If this year were 2024, 34 would read as
    // 2034, but 35 as 1935, because 2035 is more than 10 years ahead.
    for (int yy : {0, 35, 99, now.wYear % 100, (now.wYear + 10) % 100, (now.wYear + 11) % 100}) {
        const std::string text = "1.1." + std::to_string(yy);
        ParseDateFields(text.c_str(), u"d.M.yy", &st, &endNarrow);
        EXPECT_LE(st.wYear, now.wYear + 10) << yy;
        EXPECT_GE(st.wYear, now.wYear - 89) << yy;
        EXPECT_EQ(st.wYear % 100, yy);
    }

    uint32_t month = 0;
    const struct {
        const char* text;
        // 0 means that no month may match. A shortened name counts only if it fits a single month:
        // "s" is enough for September, but "ju" fits June and July, and "ma" March and May.
        uint32_t month;
    } months[] = {{"jan", 1}, {"FEB", 2}, {"Mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"JUL", 7}, {"aug", 8},
                  {"s", 9},   {"o", 10},  {"N", 11},  {"dec", 12}, {"ju", 0}, {"ma", 0}, {"x", 0},  {"", 0}};
    for (const auto& m : months) {
        month = 0;
        EXPECT_EQ(MatchMonthName(m.text, &month), m.month ? 0u : 1u) << m.text;
        EXPECT_EQ(month, m.month) << m.text;
        month = 0;
        EXPECT_EQ(MatchMonthNameW(Widen(m.text).c_str(), &month), m.month ? 0u : 1u);
    }

    FILETIME ft{1, 2};
    EXPECT_EQ(ParseDateTime("20240315 13:45:30", nullptr, &ft), 0u);
    EXPECT_EQ(Ticks(ft), Ticks(Utc(2024, 3, 15, 13, 45, 30)));
    // Both of the next texts, which begin with 0, report success without writing a time, so the
    // marker has to survive them. A return value of 0 alone does not prove that the output was
    // set.
    ft = FILETIME{1, 2};
    EXPECT_EQ(ParseDateTime("0", nullptr, &ft), 0u);
    EXPECT_EQ(ParseDateTimeW(u"0240315", nullptr, &ft), 0u);
    EXPECT_EQ(Ticks(ft), Ticks(FILETIME{1, 2}));
    EXPECT_EQ(ParseDateTimeW(u"20240315 25:00", nullptr, &ft), 87u);
}

} // namespace
