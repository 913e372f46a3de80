// Dates, times and time zones: zone conversion, formatting under format letters, and date
// parsing under a format.
#include "script/value/datetime.h"

#include "platform/crt.h"
#include "shared/utf.h"

#include <cstring>
#include <type_traits>

namespace {

// Converts UTC moments to the wall-clock time of a zone, writes dates and times under a format,
// and reads them back from text. Formatting runs through FormatTime, which asks FileTimeToZoneTime
// for the local fields and the bias and lets FormatFields write them through a bounded Writer.
// Parsing runs through ParseFields, which collects fields without checking them; ParseDay and
// ParseTime leave that check to SystemTimeToFileTime. The public functions pick character widths,
// default formats and letter sets for these templates. Besides the arguments, results depend on
// the system's time zone when no zone is named and on the clock for two-digit years.
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
// Indexed by wDayOfWeek, where Sunday is 0.
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

uint64_t ToU64(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
FILETIME FromU64(uint64_t v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

bool IsExactly(const char16_t* a, const char16_t* b) {
    return crt::wcscmp(a, b) == 0;
}

// Moves a FILETIME by a signed number of minutes; false when it leaves the valid range.
bool AddMinutes(uint64_t* t, int64_t minutes) {
    int64_t delta, shifted;
    // Both steps are checked for overflow, and the time is left as it was on failure. Values with
    // the top bit set are refused because the sum is done in signed numbers.
    if (static_cast<int64_t>(*t) < 0 || __builtin_mul_overflow(minutes, static_cast<int64_t>(TICKS_PER_MINUTE), &delta) ||
        __builtin_add_overflow(static_cast<int64_t>(*t), delta, &shifted) || shifted < 0)
        return false;
    *t = static_cast<uint64_t>(shifted);
    return true;
}

// Tells whether a UTC moment lies in the zone's daylight time. False is also the answer on
// failure, so the caller has to look at *error, which is 0 after success.
bool InDaylightTime(const REG_TZI_FORMAT& rule, uint64_t utc, uint32_t* error) {
    SYSTEMTIME st;
    const FILETIME ft = FromU64(utc);
    if (!FileTimeToSystemTime(&ft, &st)) return *error = GetLastError(), false;
    FILETIME start, end;
    if ((*error = GetZoneTransitionTime(st.wYear, &rule.DaylightDate, &start)) != 0) return false;
    if ((*error = GetZoneTransitionTime(st.wYear, &rule.StandardDate, &end)) != 0) return false;
    // Adding the bias turns wall-clock time into UTC. With Bias -60 and DaylightBias -60, a start
    // at 02:00 standard time and an end at 03:00 daylight time both become 01:00 UTC.
    uint64_t s = ToU64(start), e = ToU64(end);
    // The start is given in standard time, the end in daylight time.
    if (!AddMinutes(&s, int64_t{rule.Bias} + rule.StandardBias) || !AddMinutes(&e, int64_t{rule.Bias} + rule.DaylightBias)) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Daylight time starts and ends within one year here, as in the northern hemisphere.
    if (rule.StandardDate.wMonth >= rule.DaylightDate.wMonth) return s < utc && utc < e;
    // In the southern hemisphere daylight time runs across New Year, so the moment lies after the
    // start or before the end.
    return utc >= s || utc <= e;
}

} // namespace

// Finds when a yearly rule takes effect in the given year, as wall-clock time of the zone. In the
// rule wDay is no calendar day but the occurrence of wDayOfWeek in the month, 1 to 5, with 5 for
// the last one. The month is not checked here; a bad one makes SystemTimeToFileTime fail.
uint32_t GetZoneTransitionTime(uint32_t year, const SYSTEMTIME* rule, FILETIME* time) {
    if (rule == nullptr || time == nullptr || rule->wDayOfWeek > 6 || rule->wDay < 1 || rule->wDay > 5 ||
        year > 30827)
        return ERROR_INVALID_PARAMETER;
    SYSTEMTIME first{};
    first.wYear = static_cast<WORD>(year);
    first.wMonth = rule->wMonth;
    first.wDay = 1;
    first.wHour = rule->wHour;
    first.wMinute = rule->wMinute;
    FILETIME ft;
    if (!SystemTimeToFileTime(&first, &ft)) return GetLastError();
    // Converting back supplies the day of the week of the 1st, which SystemTimeToFileTime does not
    // fill in.
    SYSTEMTIME check;
    FileTimeToSystemTime(&ft, &check);
    uint64_t t = ToU64(ft);
    if (rule->wDay < 5) {
        // Second Sunday of March 2024: the 1st is a Friday (5), so (0 + 7 - 5) % 7 = 2 days lead
        // to the first Sunday and 7 more to the 10th.
        const unsigned forward = (rule->wDayOfWeek + 7u - check.wDayOfWeek) % 7u + 7u * (rule->wDay - 1u);
        t += forward * TICKS_PER_DAY;
    } else {
        // The first day of the next month, moved back 1 to 7 days to the day of the week.
        SYSTEMTIME next = first;
        // The last weekday of December is counted back from 1 January of the next year.
        if (++next.wMonth > 12) {
            next.wMonth = 1;
            ++next.wYear;
        }
        if (!SystemTimeToFileTime(&next, &ft)) return GetLastError();
        FileTimeToSystemTime(&ft, &check);
        // Last Sunday of March 2024: 1 April is a Monday, so back is 1 and the result is the 31st.
        unsigned back = (check.wDayOfWeek + 7u - rule->wDayOfWeek) % 7u;
        // When the next month itself starts on the wanted day, as 1 September 2024 does for
        // Sunday, a whole week back gives 25 August.
        if (back == 0) back = 7;
        t = ToU64(ft) - back * TICKS_PER_DAY;
    }
    *time = FromU64(t);
    return 0;
}

// Gives the wall-clock fields of a UTC moment in a zone, and the bias in minutes that was used
// (UTC = local + bias). A null zone means the system's own. Outputs are written on success alone.
uint32_t FileTimeToZoneTime(const FILETIME* time, SYSTEMTIME* fields, const char16_t* zone, int32_t* bias) {
    if (time == nullptr || fields == nullptr) return ERROR_INVALID_PARAMETER;
    REG_TZI_FORMAT rule{};
    if (zone == nullptr) {
        TIME_ZONE_INFORMATION info;
        // The return value serves just to detect failure. Which season it reports is of no use,
        // since the moment asked about may lie in the other one.
        if (GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return GetLastError();
        rule = REG_TZI_FORMAT{info.Bias, info.StandardBias, info.DaylightBias, info.StandardDate, info.DaylightDate};
    } else if (!IsExactly(zone, u"UTC") && !IsExactly(zone, u"GMT") && !IsExactly(zone, u"GMT Standard Time")) {
        if (const uint32_t e = QueryTimeZoneRule(zone, &rule)) return e;
    }
    const uint64_t utc = ToU64(*time);
    int64_t minutes = rule.Bias;
    // Month 0 in the rule marks a zone that does not switch, so neither seasonal bias is added.
    if (rule.StandardDate.wMonth != 0) {
        uint32_t error = 0;
        const bool daylight = InDaylightTime(rule, utc, &error);
        if (error != 0) return error;
        minutes += daylight ? rule.DaylightBias : rule.StandardBias;
    }
    uint64_t local = utc;
    // The bias is subtracted on the way to local time: -120 minutes moves the clock two hours
    // ahead.
    if (!AddMinutes(&local, -minutes)) return ERROR_INVALID_PARAMETER;
    const FILETIME ft = FromU64(local);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return GetLastError();
    *fields = st;
    if (bias) *bias = static_cast<int32_t>(minutes);
    return 0;
}

// ---- Formatting ---------------------------------------------------------------------------

namespace {

// A bounded output; the last unit is kept for the NUL.
template <class O> struct Writer {
    O* p;
    // Points at the last unit of the buffer, which the unit writers leave free.
    O* limit;
    // Set by the first character that does not fit. FormatFields then stops, so output is cut
    // short without an error.
    bool full = false;
    void Unit(uint32_t c) {
        if (p < limit)
            *p++ = static_cast<O>(c);
        else
            full = true;
    }
    // n limits the length, as for the three-letter names; the default writes up to the NUL.
    void Ascii(const char* s, size_t n = SIZE_MAX) {
        for (size_t i = 0; i < n && s[i] != 0; ++i) Unit(static_cast<unsigned char>(s[i]));
    }
    // Writes the sign first, then zeros up to minDigits, then the digits, which are gathered in
    // reverse. Zero gives at least "0".
    void Number(int64_t v, int minDigits) {
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
        // value does not exist.
        uint64_t m = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (negative) Unit('-');
        for (int i = n; i < minDigits; ++i) Unit('0');
        while (n > 0) Unit(static_cast<unsigned char>(digits[--n]));
    }
    // A format character copied to the output.
    template <class F> void Copy(const F*& f) {
        // A 16-bit format copied to 8-bit output becomes UTF-8; in the other combinations one unit
        // is copied as it is.
        if constexpr (sizeof(O) == 1 && sizeof(F) == 2) {
            uint32_t cp;
            const char16_t* q = f;
            // The decoder gets a second unit just when the format has one, so a surrogate at the
            // very end does not lead it past the NUL.
            Utf16DecodeChar(&q, q + (f[1] != 0 ? 2 : 1), &cp);
            f = q;
            if (cp >= 0xD800 && cp < 0xE000) return; // an unpaired surrogate has no UTF-8 form
            uint8_t* o = reinterpret_cast<uint8_t*>(p);
            // p moves on when the whole character was encoded, so the output does not end in half
            // a UTF-8 sequence.
            if (Utf8EncodeChar(cp, &o, reinterpret_cast<uint8_t*>(limit)) == 0)
                p = reinterpret_cast<O*>(o);
            else
                full = true;
        } else {
            Unit(static_cast<uint32_t>(static_cast<std::make_unsigned_t<F>>(*f++)));
        }
    }
};

// Counts a letter's run up to max and stops at the NUL by itself. A longer run is split: "MMMMM"
// is handled as "MMMM" and then "M".
template <class F> int RunLength(const F* f, char letter, int max) {
    int n = 0;
    while (n < max && f[n] == static_cast<F>(letter)) ++n;
    return n;
}

const char* OrdinalSuffix(unsigned day) {
    // 11, 12 and 13 are missing from these lists on purpose of the rule: they take "th".
    if (day == 1 || day == 21 || day == 31) return "st";
    if (day == 2 || day == 22) return "nd";
    if (day == 3 || day == 23) return "rd";
    return "th";
}

// Which letters a formatter knows.
struct FormatKind {
    bool time;   // H h m s T t P
    bool suffix; // S
};

// Walks the format once, replacing runs of known letters by fields and copying the rest. Letters
// that kind switches off count as plain text. A single letter gives a number without leading zero,
// two give two digits, and three or four of M or d give the short or full name.
template <class F, class O>
void FormatFields(const SYSTEMTIME& st, int32_t bias, const F* f, Writer<O>& w, FormatKind kind) {
    while (*f != 0 && !w.full) {
        const F c = *f;
        int n;
        if (c == 'y' && (n = RunLength(f, 'y', 4)) >= 2) {
            if (n == 4) w.Number(st.wYear, 4);
            // "yyy" is written as a two-digit year followed by a literal "y", because just two
            // letters are consumed.
            if (n != 4) w.Number(st.wYear % 100, 2), n = 2;
            f += n;
        } else if (c == 'M') {
            n = RunLength(f, 'M', 4);
            // The index is in range because the fields come from FileTimeToSystemTime, whose
            // months run from 1 to 12.
            if (n >= 3) w.Ascii(kMonthNames[st.wMonth - 1], n == 4 ? SIZE_MAX : 3);
            else w.Number(st.wMonth, n == 2 ? 2 : 0);
            f += n;
        } else if (c == 'd') {
            n = RunLength(f, 'd', 4);
            if (n >= 3) w.Ascii(kDayNames[st.wDayOfWeek % 7], n == 4 ? SIZE_MAX : 3);
            else w.Number(st.wDay, n == 2 ? 2 : 0);
            f += n;
        } else if (c == 'S' && kind.suffix) {
            w.Ascii(OrdinalSuffix(st.wDay));
            ++f;
        } else if (kind.time && (c == 'H' || c == 'h')) {
            n = RunLength(f, static_cast<char>(c), 2);
            unsigned hour = st.wHour;
            // On the 12-hour clock 0 and 12 both show 12, and 13 shows 1.
            if (c == 'h') hour = hour == 0 || hour == 12 ? 12 : hour > 12 ? hour - 12 : hour;
            w.Number(hour, n == 2 ? 2 : 0);
            f += n;
        } else if (kind.time && c == 'm') {
            n = RunLength(f, 'm', 3);
            // Three letters mean milliseconds, one or two mean minutes.
            if (n == 3) w.Number(st.wMilliseconds, 3);
            else w.Number(st.wMinute, n == 2 ? 2 : 0);
            f += n;
        } else if (kind.time && c == 's') {
            n = RunLength(f, 's', 2);
            w.Number(st.wSecond, n == 2 ? 2 : 0);
            f += n;
        } else if (kind.time && (c == 'T' || c == 't') && f[1] == c) {
            // Reached for a doubled letter. A single T is copied, so "yyyy-MM-ddTHH:mm" needs no
            // backslash.
            const bool am = st.wHour < 12;
            w.Ascii(c == 'T' ? (am ? "AM" : "PM") : (am ? "am" : "pm"));
            f += 2;
        } else if (kind.time && c == 'P') {
            // The sign is turned to hours east of UTC. A bias of -330 gives "+05:30" for PP and
            // "+530" for P; zero gives "Z" and "000".
            const int32_t offset = -bias;
            const uint32_t magnitude = offset < 0 ? 0u - static_cast<uint32_t>(offset) : static_cast<uint32_t>(offset);
            if (f[1] == 'P') {
                if (offset == 0) {
                    w.Unit('Z');
                } else {
                    w.Unit(offset > 0 ? '+' : '-');
                    w.Number(magnitude / 60, 2);
                    w.Unit(':');
                    w.Number(magnitude % 60, 2);
                }
                f += 2;
            } else {
                if (offset == 0) {
                    w.Ascii("000");
                } else {
                    w.Unit(offset > 0 ? '+' : '-');
                    w.Number(magnitude / 60, 0);
                    w.Number(magnitude % 60, 2);
                }
                ++f;
            }
        } else if (c == '\\') {
            // The character behind a backslash is copied even if it is a format letter. A
            // backslash at the end of the format writes nothing.
            ++f;
            if (*f != 0) w.Copy(f);
        } else {
            w.Copy(f);
        }
    }
}

// Common path of the public formatters. The result ends in a NUL whenever the buffer has room for
// one unit; a null or zero-length buffer is returned untouched. Failure shows up in the text
// itself: a null time writes "Error = 87".
template <class F, class O>
O* FormatTime(const FILETIME* time, O* buffer, size_t length, const F* format, const F* defaultFormat,
              const char16_t* zone, FormatKind kind) {
    if (buffer == nullptr || length == 0) return buffer;
    Writer<O> w{buffer, buffer + length - 1};
    SYSTEMTIME st;
    int32_t bias = 0;
    const uint32_t e = time ? FileTimeToZoneTime(time, &st, zone, &bias) : ERROR_INVALID_PARAMETER;
    if (e != 0) {
        w.Ascii("Error = ");
        w.Number(e, 0);
    } else {
        FormatFields(st, bias, format ? format : defaultFormat, w, kind);
    }
    *w.p = 0;
    return buffer;
}

// Noon leaves room on both sides, so a zone shift of less than 12 hours keeps the day.
FILETIME NoonOf(uint32_t day) {
    return FromU64(static_cast<uint64_t>(day) * TICKS_PER_DAY + TICKS_PER_HALF_DAY);
}

// The output width decides about S: the narrow formatters copy it as a plain letter, even under a
// 16-bit format.
constexpr FormatKind kDateNarrow{false, false}, kDateWide{false, true}, kTimeNarrow{true, false}, kTimeWide{true, true};

} // namespace

// A null format gives the default, and the noon moment passes through the system's time zone.
char* FormatDate(uint32_t day, char* buffer, size_t length, const char* format) {
    const FILETIME noon = NoonOf(day);
    return FormatTime(&noon, buffer, length, format, "yyyy-MM-dd", nullptr, kDateNarrow);
}

char* FormatDateWideFormat(uint32_t day, char* buffer, size_t length, const char16_t* format) {
    const FILETIME noon = NoonOf(day);
    return FormatTime(&noon, buffer, length, format, u"yyyy-MM-dd", nullptr, kDateNarrow);
}

char16_t* FormatDateW(uint32_t day, char16_t* buffer, size_t length, const char16_t* format) {
    const FILETIME noon = NoonOf(day);
    return FormatTime(&noon, buffer, length, format, u"yyyy-MM-dd", nullptr, kDateWide);
}

// A null zone shows the time in the system's zone.
char* FormatDateTime(const FILETIME* time, char* buffer, size_t length, const char* format, const char16_t* zone) {
    return FormatTime(time, buffer, length, format, "yyyy-MM-dd HH:mm:ss", zone, kTimeNarrow);
}

char* FormatDateTimeWideFormat(const FILETIME* time, char* buffer, size_t length, const char16_t* format,
                               const char16_t* zone) {
    return FormatTime(time, buffer, length, format, u"yyyy-MM-dd HH:mm:ss", zone, kTimeNarrow);
}

char16_t* FormatDateTimeW(const FILETIME* time, char16_t* buffer, size_t length, const char16_t* format,
                          const char16_t* zone) {
    return FormatTime(time, buffer, length, format, u"yyyy-MM-dd HH:mm:ss", zone, kTimeWide);
}

// ---- Parsing ------------------------------------------------------------------------------

namespace {

template <class T> uint32_t Lower(T c) {
    const uint32_t u = static_cast<std::make_unsigned_t<T>>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
}
template <class T> bool IsDigitUnit(T c) {
    return c >= '0' && c <= '9';
}

// Recognises a month by as few letters as tell it apart: f, s, o, n and d decide alone, while "ju"
// needs the third letter. Returns 0 on a match and 1 otherwise, leaving *month as it was. A later
// letter is read after the one before it has matched, so the text's NUL is not passed.
template <class T> uint32_t MatchMonth(const T* t, uint32_t* month) {
    uint32_t m = 0;
    switch (Lower(t[0])) {
    case 'j':
        if (Lower(t[1]) == 'a') m = 1;
        else if (Lower(t[1]) == 'u' && Lower(t[2]) == 'n') m = 6;
        else if (Lower(t[1]) == 'u' && Lower(t[2]) == 'l') m = 7;
        break;
    case 'f': m = 2; break;
    case 'm':
        if (Lower(t[1]) == 'a' && Lower(t[2]) == 'r') m = 3;
        else if (Lower(t[1]) == 'a' && Lower(t[2]) == 'y') m = 5;
        break;
    case 'a':
        if (Lower(t[1]) == 'p') m = 4;
        else if (Lower(t[1]) == 'u') m = 8;
        break;
    case 's': m = 9; break;
    case 'o': m = 10; break;
    case 'n': m = 11; break;
    case 'd': m = 12; break;
    default: break;
    }
    if (m == 0) return 1;
    *month = m;
    return 0;
}

// Skips to the next digit and reads up to `max` digits (a second digit only when `second`
// allows it); false when the text ends first.
template <class T> bool ReadField(const T*& t, int max, WORD* out, bool (*second)(unsigned first) = nullptr) {
    while (*t != 0 && !IsDigitUnit(*t)) ++t;
    // The field keeps its earlier value, and the caller stops reading further ones.
    if (*t == 0) return false;
    unsigned v = static_cast<unsigned>(*t++ - '0');
    const unsigned first = v;
    for (int n = 1; n < max && IsDigitUnit(*t); ++n) {
        // A single "d" uses this to take 15 as a whole but just the 4 of 45.
        if (n == 1 && second && !second(first)) break;
        v = v * 10 + static_cast<unsigned>(*t++ - '0');
    }
    *out = static_cast<WORD>(v);
    return true;
}

// A year of 99 or less in the window from 89 years before to 10 years after this year (UTC).
WORD WindowYear(WORD year) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    // The year is first put into the current century. If it is 2030 now, 40 gives 2040, while 41
    // gives 2041, beyond the ten years ahead, and becomes 1941.
    int y = now.wYear / 100 * 100 + year;
    if (y > now.wYear + 10) y -= 100;
    // Needed late in a century: in 2095 the year 3 gives 2003, too far back, and becomes 2103.
    if (y < now.wYear - 89) y += 100;
    return static_cast<WORD>(y);
}

// Reads date fields in the order of the format's letters. Other format characters consume no text,
// because ReadField itself skips to the next digit; the default format therefore reads "20240315"
// and "2024-03-15" alike. Fields not found stay 0. The return value is 0 even then, so callers
// have to validate the fields.
template <class T> uint32_t ParseFields(const T* text, const char16_t* format, SYSTEMTIME* fields, const T** end) {
    SYSTEMTIME st{};
    const char16_t* f = format ? format : u"yyyyMMdd";
    // Static because *end may point to it after the return when text is null.
    static const T empty[1] = {0};
    const T* t = text ? text : empty;
    bool more = true;
    while (more && *f != 0 && *t != 0) {
        const char16_t c = *f;
        int n;
        if (c == 'd') {
            // "ddd" and "dddd" read nothing: the name of a day in the text is passed over by the
            // search for the next field.
            n = RunLength(f, 'd', 4);
            if (n == 2) more = ReadField(t, 2, &st.wDay);
            if (n == 1) more = ReadField(t, 2, &st.wDay, [](unsigned first) { return first >= 1 && first <= 3; });
            f += n;
        } else if (c == 'M') {
            n = RunLength(f, 'M', 4);
            if (n >= 3) {
                uint32_t month = 0;
                while (*t != 0 && MatchMonth(t, &month) != 0) ++t;
                if (*t != 0) {
                    st.wMonth = static_cast<WORD>(month);
                    // Skips as much of the full name as the text spells out, so "Sep", "Sept" and
                    // "September" are all consumed.
                    for (const char* name = kMonthNames[month - 1]; *name && Lower(*t) == Lower(*name); ++name) ++t;
                }
            } else {
                more = ReadField(t, 2, &st.wMonth);
            }
            f += n;
        } else if (c == 'y' && (n = RunLength(f, 'y', 4)) >= 2) {
            // "yyy" reads two digits, and its third letter is ignored.
            more = ReadField(t, n == 4 ? 4 : 2, &st.wYear);
            f += n == 4 ? 4 : 2;
        } else {
            ++f;
        }
    }
    // A year missing from the text is 0 and goes through the same window.
    if (st.wYear <= 99) st.wYear = WindowYear(st.wYear);
    *fields = st;
    if (end) *end = t;
    return 0;
}

// Reads a day number and ignores text behind the date. On failure the system's error is returned
// with PARSE_DATE_ERROR_BIT added, and *day is unchanged.
template <class T> uint32_t ParseDay(const T* text, const char16_t* format, uint32_t* day) {
    SYSTEMTIME st;
    // The cast is needed because T cannot be deduced from a bare nullptr.
    ParseFields(text, format, &st, static_cast<const T**>(nullptr));
    st.wHour = 12;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return GetLastError() | PARSE_DATE_ERROR_BIT;
    if (day) *day = static_cast<uint32_t>(ToU64(ft) / TICKS_PER_DAY);
    return 0;
}

// Reads a date under the format, then up to three further numbers as hour, minute and second, with
// no zone applied. "2024-03-15 18:30" under the null format gives 18:30:00.
template <class T> uint32_t ParseTime(const T* text, const char16_t* format, FILETIME* time) {
    // These texts count as no time given: the return is 0 but *time is not written, so the caller
    // should set it beforehand.
    if (text == nullptr || text[0] == '0' || text[0] == 0 || text[1] == 0) return 0;
    SYSTEMTIME st;
    const T* t;
    ParseFields(text, format, &st, &t);
    WORD* const parts[3] = {&st.wHour, &st.wMinute, &st.wSecond};
    for (WORD* part : parts) {
        while (*t != 0 && !IsDigitUnit(*t)) ++t;
        if (*t == 0) break;
        uint32_t v = 0;
        // v stops growing above 100000, and the cap at 0xFFFF makes the conversion below fail. A
        // plain cast would wrap 65546 to a valid 10.
        for (; IsDigitUnit(*t); ++t) v = v > 100000 ? v : v * 10 + static_cast<uint32_t>(*t - '0');
        *part = static_cast<WORD>(v > 0xFFFF ? 0xFFFF : v);
    }
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return GetLastError();
    if (time) *time = ft;
    return 0;
}

} // namespace

// The fields come back unchecked, and *end is where date reading stopped, so a caller can go on
// from there.
uint32_t ParseDateFields(const char* text, const char16_t* format, SYSTEMTIME* fields, const char** end) {
    return ParseFields(text, format, fields, end);
}
uint32_t ParseDateFieldsW(const char16_t* text, const char16_t* format, SYSTEMTIME* fields, const char16_t** end) {
    return ParseFields(text, format, fields, end);
}
uint32_t ParseDate(const char* text, const char16_t* format, uint32_t* day) {
    return ParseDay(text, format, day);
}
uint32_t ParseDateW(const char16_t* text, const char16_t* format, uint32_t* day) {
    return ParseDay(text, format, day);
}
uint32_t ParseDateTime(const char* text, const char16_t* format, FILETIME* time) {
    return ParseTime(text, format, time);
}
uint32_t ParseDateTimeW(const char16_t* text, const char16_t* format, FILETIME* time) {
    return ParseTime(text, format, time);
}
// Tests for a month at the very start of the text, without searching further on.
uint32_t MatchMonthName(const char* text, uint32_t* month) {
    return MatchMonth(text, month);
}
uint32_t MatchMonthNameW(const char16_t* text, uint32_t* month) {
    return MatchMonth(text, month);
}
