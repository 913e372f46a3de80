/*
 * Turns dates and times into text and back, in the formats that editorSettings.timeFlags selects.
 * Writing goes from a FILETIME or a day number through a SYSTEMTIME to FormatSystemDate, after
 * which FormatSystemTime appends the time. Reading goes the other way: ParseDateText fills in the
 * date and hands back a position, ParseFileTime reads the time on from there, and the Windows
 * calendar conversion rejects impossible dates. The readers are templates shared by 8-bit and
 * UTF-16 text, behind the W and A functions at the end. The settings are read anew at each call,
 * so a text reads back correctly only under the flags it was written with.
 */
#include "editor/core/valuetext.h"

#include "editor/core/settings.h"
#include "platform/crt.h"

#include <cassert>
#include <cstring>
#include <limits>

// The position in this table is the index that the switches in ParseDateText and FormatSystemDate
// use, so an entry can be moved or added only together with the cases in both.
const char16_t* const dateFormatLabels[DATE_FORMAT_COUNT] = {
    u"d/MM/yyyy",        u"d.MM.yyyy",        u"d-MM-yyyy",          u"dS MMMM yyyy",
    u"MM/d/yyyy",        u"MM.d.yyyy",        u"MM-d-yyyy",          u"MMMM dS yyyy",
    u"MMMM d, yyyy",     u"MMMM dd, yyyy",    u"DD, MMMM dS yyyy",   u"DD, MMMM d, yyyy",
    u"DD, MMMM dd, yyyy", u"yyyy-MM-d"};
const char16_t* const timeFormatLabels[TIME_FORMAT_COUNT] = {u"hh:mm:ss tt", u"hh:mm:ss.mmm tt", u"HH:mm:ss",
                                                             u"HH:mm:ss.mmm", u"HH:mm:ss PP"};

namespace {

const char16_t* const kMonthNames[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                                         u"July",    u"August",   u"September", u"October", u"November", u"December"};
const char16_t* const kDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                      u"Thursday", u"Friday", u"Saturday"};

uint32_t DateFormatIndex() {
    // The mask lets through values up to 0x7FFF, far above the last format, so the switches on
    // this index need their default cases.
    return editorSettings.timeFlags & TIME_FLAG_DATE_MASK;
}
uint32_t TimeFormatIndex() {
    return editorSettings.timeFlags >> 16;
}

// 11, 12 and 13 reach the default and take "th"; only 21, 22, 23 and 31 follow their last digit.
const char16_t* DaySuffix(int day) {
    switch (day) {
    case 1: case 21: case 31: return u"st";
    case 2: case 22: return u"nd";
    case 3: case 23: return u"rd";
    default: return u"th";
    }
}

// Names of a SYSTEMTIME that did not come from a conversion may be out of range.
const char16_t* MonthName(int month) {
    return month >= 1 && month <= 12 ? kMonthNames[month - 1] : u"";
}
const char16_t* DayName(int weekday) {
    return weekday >= 0 && weekday <= 6 ? kDayNames[weekday] : u"";
}

// ---- Reading: the same steps for 8-bit and UTF-16 text --------------------------------------

unsigned Unit(char c) {
    // A plain char may be signed: without the cast a character above 0x7F would become a huge
    // unsigned value and would be out of range for crt::isspace.
    return static_cast<unsigned char>(c);
}
unsigned Unit(char16_t c) {
    return c;
}

// Only ASCII digits count, and the terminator is not one. SkipDigits relies on this to stop at the
// end of the text, whereas the SkipTo functions must test for 0 themselves.
template <class C> bool IsDigit(C c) {
    return Unit(c) >= '0' && Unit(c) <= '9';
}
template <class C> bool IsLetter(C c) {
    unsigned u = Unit(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}
template <class C> bool IsSpace(C c) {
    if constexpr (sizeof(C) == 1)
        return crt::isspace(Unit(c));
    else
        return crt::iswspace(c);
}
template <class C> unsigned Upper(C c) {
    unsigned u = Unit(c);
    return u >= 'a' && u <= 'z' ? u - 32 : u;
}

template <class C> const C* SkipToDigit(const C* p) {
    while (*p != 0 && !IsDigit(*p))
        ++p;
    return p;
}
template <class C> const C* SkipDigits(const C* p) {
    while (IsDigit(*p))
        ++p;
    return p;
}
// Over the digits of this number and the non-digits after it, to the next number.
template <class C> const C* SkipNumber(const C* p) {
    return SkipToDigit(SkipDigits(p));
}
template <class C> const C* SkipToLetter(const C* p) {
    while (*p != 0 && !IsLetter(*p))
        ++p;
    return p;
}
template <class C> const C* SkipToSpace(const C* p) {
    while (*p != 0 && !IsSpace(*p))
        ++p;
    return p;
}

// The C library's saturating decimal conversion, kept in a 16-bit field: a number that does
// not fit gives 0xFFFF, which no calendar accepts, rather than wrapping to a valid date.
template <class C> WORD ReadWord(const C* p) {
    // The callers stand on a digit or at the end of the text. At the end the result is 0, which
    // makes a missing day or month fail in the calendar conversion but a missing hour, minute or
    // second simply zero.
    int32_t value;
    if constexpr (sizeof(C) == 1)
        value = crt::atoi(p);
    else
        value = crt::_wtoi(p);
    return value < 0 || value > 0xFFFF ? WORD(0xFFFF) : static_cast<WORD>(value);
}

// Reads only as many letters as are needed to tell the months apart, so "F" alone is February. The
// text must start at the name itself, since nothing is skipped here. A later letter is looked at
// only after the one before it has matched, so a short text such as "J" is never read past its
// terminator. On an error *month keeps its value.
template <class C> uint32_t ParseMonthName(const C* text, WORD* month) {
    switch (Upper(text[0])) {
    case 'J':
        if (Upper(text[1]) == 'A') {
            *month = 1;
            return 0;
        }
        if (Upper(text[1]) != 'U')
            return MONTH_ERROR_J;
        if (Upper(text[2]) == 'N')
            *month = 6;
        else if (Upper(text[2]) == 'L')
            *month = 7;
        else
            return MONTH_ERROR_JU;
        return 0;
    case 'F': *month = 2; return 0;
    case 'M':
        if (Upper(text[1]) != 'A')
            return MONTH_ERROR_M;
        if (Upper(text[2]) == 'R')
            *month = 3;
        else if (Upper(text[2]) == 'Y')
            *month = 5;
        else
            return MONTH_ERROR_MA;
        return 0;
    case 'A':
        if (Upper(text[1]) == 'P')
            *month = 4;
        else if (Upper(text[1]) == 'U')
            *month = 8;
        else
            return MONTH_ERROR_A;
        return 0;
    case 'S': *month = 9; return 0;
    case 'O': *month = 10; return 0;
    case 'N': *month = 11; return 0;
    case 'D': *month = 12; return 0;
    default: return MONTH_ERROR_OTHER;
    }
}

// Month name, day and year as formats 7-9 (and 10-12 after the weekday) write them.
template <class C> uint32_t ParseNamedMonthFirst(const C* p, SYSTEMTIME* date, const C** position) {
    p = SkipToLetter(p);
    if (uint32_t error = ParseMonthName(p, &date->wMonth))
        return error;
    p = SkipToDigit(p);
    date->wDay = ReadWord(p);
    // Going to white space first passes the rest of the day, suffix and comma included;
    // SkipToDigit alone would stay on the day's own digits. In "March 3rd, 2024" this goes from
    // "3" to the space and then to "2024". White space between day and year is therefore required.
    p = SkipToDigit(SkipToSpace(p));
    date->wYear = ReadWord(p);
    *position = SkipDigits(p);
    return 0;
}

// The all-number formats only choose which member receives the first, second and third number and
// share the code after the switch; formats with a month name return from their own case. The
// position handed back differs: the start of the last number for the former, the end of the year
// for the latter. A caller that reads on must allow for both.
template <class C> uint32_t ParseDateText(const C* text, SYSTEMTIME* date, const C** position) {
    const C* p = text;
    WORD* first;
    WORD* second;
    WORD* third;
    switch (DateFormatIndex()) {
    case 0: case 1: case 2:
        first = &date->wDay, second = &date->wMonth, third = &date->wYear;
        break;
    case 4: case 5: case 6:
        first = &date->wMonth, second = &date->wDay, third = &date->wYear;
        break;
    case 13:
        first = &date->wYear, second = &date->wMonth, third = &date->wDay;
        break;
    case 3: {
        date->wYear = date->wMonth = date->wDay = 0;
        p = SkipToDigit(p);
        date->wDay = ReadWord(p);
        // The jump to white space keeps the day's suffix from being taken for the month: in "3rd
        // March 2024" the next letter after the 3 is the "r" of "rd", which would give
        // MONTH_ERROR_OTHER.
        p = SkipToLetter(SkipToSpace(p));
        if (uint32_t error = ParseMonthName(p, &date->wMonth))
            return error;
        p = SkipToDigit(p);
        date->wYear = ReadWord(p);
        *position = SkipDigits(p);
        return 0;
    }
    case 7: case 8: case 9:
        date->wYear = date->wMonth = date->wDay = 0;
        return ParseNamedMonthFirst(p, date, position);
    case 10: case 11: case 12:
        date->wYear = date->wMonth = date->wDay = 0;
        // Passes the weekday without checking it, and the character after it unless the text ends
        // there. The weekday must be present: in "March 3, 2024" the month itself is skipped as
        // the weekday, no letter follows, and the result is MONTH_ERROR_OTHER.
        p = SkipToLetter(p);
        while (IsLetter(*p))
            ++p;
        if (*p != 0)
            ++p;
        return ParseNamedMonthFirst(p, date, position);
    // No date is read and date keeps its contents. With the zeroed SYSTEMTIME of ParseFileTime and
    // ParseDayNumberW, the calendar conversion then fails on month 0.
    default:
        *position = text;
        return 0;
    }
    date->wYear = date->wMonth = date->wDay = 0;
    // Any run of non-digits separates the numbers. In format 0, "3/04/2024 2:07" gives day 3,
    // month 4 and year 2024, and the position stays on "2024".
    p = SkipToDigit(p);
    *first = ReadWord(p);
    p = SkipNumber(p);
    *second = ReadWord(p);
    p = SkipNumber(p);
    *third = ReadWord(p);
    *position = p;
    return 0;
}

uint32_t CalendarError() {
    // Must run directly after the failed call, before another one can change the last error. The
    // flag keeps the result from being 0 whatever that error is; error 87 becomes 0x20057.
    return GetLastError() | CALENDAR_ERROR_FLAG;
}

template <class C> uint32_t ParseFileTime(const C* text, FILETIME* time) {
    // Only a lone "0" counts as no time; "01/..." is read as a date. As *time is not written here,
    // the caller must have given it a value beforehand.
    if (text[0] == 0 || (Unit(text[0]) == '0' && text[1] == 0))
        return 0;
    // Zeroed so that the milliseconds are 0 in the formats that do not read them.
    SYSTEMTIME st{};
    const C* p = text;
    if (uint32_t error = ParseDateText(text, &st, &p))
        return error;
    // Works from both positions that ParseDateText may return: SkipDigits passes a year still
    // ahead and does nothing when the year is already passed. With no time in the text, all parts
    // read as 0, which is midnight.
    p = SkipToDigit(SkipDigits(p));
    st.wHour = ReadWord(p);
    p = SkipNumber(p);
    st.wMinute = ReadWord(p);
    p = SkipNumber(p);
    st.wSecond = ReadWord(p);
    p = SkipDigits(p);
    uint32_t format = TimeFormatIndex();
    if (format == 1 || format == 3) {
        p = SkipToDigit(p);
        // The digits are a count of milliseconds, matching the three digits that FormatSystemTime
        // writes: ".050" gives 50.
        st.wMilliseconds = ReadWord(p);
        if (format == 1)
            p = SkipDigits(p);
    }
    // The first P or A after the last number decides, in either case. 2 PM becomes 14, 12 PM stays
    // 12 and 12 AM becomes 0. Without such a letter the hour stands as typed, and an hour of 14
    // with PM is not raised again.
    if (format == 0 || format == 1) {
        for (; *p != 0; ++p) {
            unsigned u = Upper(*p);
            if (u == 'P') {
                if (st.wHour < 12)
                    st.wHour += 12;
                break;
            }
            if (u == 'A') {
                if (st.wHour == 12)
                    st.wHour = 0;
                break;
            }
        }
    }
    // The conversions work on a local result, so *time changes only when all of them have
    // succeeded.
    FILETIME result;
    if (!SystemTimeToFileTime(&st, &result))
        return CalendarError();
    // The typed time is local and the stored form is UTC; this is the counterpart of
    // FileTimeToLocalFileTime in FormatFileTime, and both must test the same flag for a text to
    // read back to the same time.
    if (editorSettings.timeFlags & TIME_FLAG_LOCAL) {
        FILETIME local = result;
        if (!LocalFileTimeToFileTime(&local, &result))
            return CalendarError();
    }
    *time = result;
    return 0;
}

// ---- Writing helpers ---------------------------------------------------------------------

uint64_t ToU64(const FILETIME& time) {
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}
FILETIME ToFileTime(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

char16_t* WriteConversionError(char16_t* buffer, size_t size) {
    // Reads the last Windows error, so callers must come here directly after the failed
    // conversion.
    crt::swprintf(buffer, size, u"<error = %d>", static_cast<int>(GetLastError()));
    return buffer;
}

} // namespace

// Names and suffix are looked up before the switch for every format; an out-of-range month or
// weekday gives an empty name, not a read outside the tables. In format 0, 3 April 2024 is written
// "3/04/2024".
char16_t* FormatSystemDate(const SYSTEMTIME& t, char16_t* buffer, size_t size) {
    int day = t.wDay, month = t.wMonth, year = t.wYear;
    const char16_t* monthName = MonthName(month);
    const char16_t* dayName = DayName(t.wDayOfWeek);
    const char16_t* suffix = DaySuffix(day);
    switch (DateFormatIndex()) {
    case 0: crt::swprintf(buffer, size, u"%d/%02d/%d", day, month, year); break;
    case 1: crt::swprintf(buffer, size, u"%d.%02d.%d", day, month, year); break;
    case 2: crt::swprintf(buffer, size, u"%d-%02d-%d", day, month, year); break;
    case 3: crt::swprintf(buffer, size, u"%d%s %s %d", day, suffix, monthName, year); break;
    case 4: crt::swprintf(buffer, size, u"%02d/%d/%d", month, day, year); break;
    case 5: crt::swprintf(buffer, size, u"%02d.%d.%d", month, day, year); break;
    case 6: crt::swprintf(buffer, size, u"%02d-%d-%d", month, day, year); break;
    case 7: crt::swprintf(buffer, size, u"%s %d%s %d", monthName, day, suffix, year); break;
    case 8: crt::swprintf(buffer, size, u"%s %d %d", monthName, day, year); break;
    case 9: crt::swprintf(buffer, size, u"%s %02d %d", monthName, day, year); break;
    case 10: crt::swprintf(buffer, size, u"%s, %s %d%s %d", dayName, monthName, day, suffix, year); break;
    case 11: crt::swprintf(buffer, size, u"%s, %s %d %d", dayName, monthName, day, year); break;
    case 12: crt::swprintf(buffer, size, u"%s, %s %02d %d", dayName, monthName, day, year); break;
    case 13: crt::swprintf(buffer, size, u"%d-%02d-%d", year, month, day); break;
    default: break;
    }
    return buffer;
}

char16_t* FormatSystemTime(const SYSTEMTIME& t, char16_t* position, size_t remaining) {
    int hour = t.wHour, minute = t.wMinute, second = t.wSecond, ms = t.wMilliseconds;
    // Hours 0 and 12 both show as 12, and 13 shows as 1; the reader undoes this with the AM or PM
    // that follows.
    int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    const char16_t* half = hour < 12 ? u"AM" : u"PM";
    switch (TimeFormatIndex()) {
    case 0: crt::swprintf(position, remaining, u" %d:%.2d:%.2d %s", hour12, minute, second, half); break;
    case 1:
        crt::swprintf(position, remaining, u" %d:%.2d:%.2d.%.3d %s", hour12, minute, second, ms, half);
        break;
    case 2: crt::swprintf(position, remaining, u" %d:%.2d:%.2d", hour, minute, second); break;
    case 3: crt::swprintf(position, remaining, u" %d:%.2d:%.2d.%.3d", hour, minute, second, ms); break;
    default: return position;
    }
    // Measures what is actually in the buffer, so a time that was cut still gives a position
    // within it.
    return position + crt::wcsnlen(position, remaining);
}

char16_t* FormatFileTime(const FILETIME& time, char16_t* buffer, size_t size) {
    if (size == 0)
        return buffer;
    // FormatSystemDate writes nothing for an index above 13. The terminator set here then makes
    // the length below 0, and the time starts at the front of the buffer.
    buffer[0] = 0;
    FILETIME value = time;
    if (editorSettings.timeFlags & TIME_FLAG_LOCAL) {
        if (!FileTimeToLocalFileTime(&time, &value))
            return WriteConversionError(buffer, size);
    }
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&value, &st))
        return WriteConversionError(buffer, size);
    FormatSystemDate(st, buffer, size);
    size_t used = crt::wcsnlen(buffer, size);
    FormatSystemTime(st, buffer + used, size - used);
    return buffer;
}

char16_t* FormatDayNumber(uint32_t day, char16_t* buffer, size_t size) {
    if (size == 0)
        return buffer;
    buffer[0] = 0;
    // Day 1 becomes 1296000000000, noon of 2 January 1601. The constant is 64 bits wide, so the
    // product is not computed in 32 bits.
    FILETIME noon = ToFileTime(day * FILETIME_DAY + FILETIME_HALF_DAY);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&noon, &st))
        return WriteConversionError(buffer, size);
    return FormatSystemDate(st, buffer, size);
}

// The W and A functions give other files access to the templates, which are defined only here;
// each just selects the character type.
uint32_t ParseMonthNameW(const char16_t* text, WORD* month) {
    return ParseMonthName(text, month);
}
uint32_t ParseMonthNameA(const char* text, WORD* month) {
    return ParseMonthName(text, month);
}
uint32_t ParseDateTextW(const char16_t* text, SYSTEMTIME* date, const char16_t** position) {
    return ParseDateText(text, date, position);
}
uint32_t ParseDateTextA(const char* text, SYSTEMTIME* date, const char** position) {
    return ParseDateText(text, date, position);
}
uint32_t ParseFileTimeW(const char16_t* text, FILETIME* time) {
    return ParseFileTime(text, time);
}
uint32_t ParseFileTimeA(const char* text, FILETIME* time) {
    return ParseFileTime(text, time);
}

// Unlike ParseFileTime, this has no special case for an empty text or "0": both end in an error.
// Text after the date is ignored, and *day is written only on success.
uint32_t ParseDayNumberW(const char16_t* text, uint32_t* day) {
    SYSTEMTIME st{};
    const char16_t* position;
    if (uint32_t error = ParseDateText(text, &st, &position))
        return error;
    // Noon matches FormatDayNumber, and the division below drops the half day: 2 January 1601
    // gives 1296000000000 / 864000000000, cut to 1.
    st.wHour = 12;
    FILETIME time;
    if (!SystemTimeToFileTime(&st, &time))
        return CalendarError();
    *day = static_cast<uint32_t>(ToU64(time) / FILETIME_DAY);
    return 0;
}
