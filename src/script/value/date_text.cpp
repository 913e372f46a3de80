// Free-form date reading: a scan that collects numbers, marks and a month name, then the
// placement of the numbers as year, month, day and time.
#include "script/value/date_text.h"

#include "platform/winapi.h"
#include "script/value/datetime.h"

#include <cstring>
#include <type_traits>

namespace {

// Turns free-form date text, in 8-bit or 16-bit units, into a day number or a moment in ticks.
// Scan walks the text once and gathers numbers, time and zone marks and a month name in a
// DateMarks on the caller's stack. ToFields then decides which number is the year, month, day or
// part of the time, and SystemTimeToFileTime has the last word on whether that date exists. ToDay
// and ReadMoment finish the job by applying the zone. Results are written on success alone, so a
// caller's variable survives a failed read.
const char* const kMonths[12] = {"january", "february", "march",     "april",   "may",      "june",
                                 "july",    "august",   "september", "october", "november", "december"};

enum Meridiem { NO_MERIDIEM, AM, PM };

// What the scan found.
struct DateMarks {
    // The first count entries are set; the rest are uninitialised and must not be read.
    int64_t numbers[6];
    int count = 0;
    bool timeSeen = false;
    bool timeFirst = false;
    bool zoneSeen = false;
    Meridiem meridiem = NO_MERIDIEM;
    int64_t offset = 0; // 100-nanosecond units east of UTC
    int month = 0;      // from a month name
};

template <class C> uint32_t Lower(C c) {
    // Going through the unsigned type keeps a byte above 0x7F from turning into a huge number by
    // sign extension.
    const uint32_t u = static_cast<std::make_unsigned_t<C>>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
}
template <class C> bool IsDigit(C c) {
    return c >= '0' && c <= '9';
}
template <class C> bool IsLetter(C c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Case-insensitive match of a lower-case word of n letters at p.
template <class C> bool Matches(const C* p, const C* end, const char* word, int n) {
    // The length check comes first, so no unit at or behind end is read.
    if (end - p < n) return false;
    for (int i = 0; i < n; ++i)
        if (Lower(p[i]) != static_cast<unsigned char>(word[i])) return false;
    return true;
}

template <class C> int DigitsAt(const C* p, const C* end, int max) {
    int n = 0;
    while (n < max && p + n < end && IsDigit(p[n])) ++n;
    return n;
}

template <class C> const C* ScanNumber(const C* p, const C* end, DateMarks* m) {
    int64_t v = 0;
    // Once v reaches the ceiling it stays there, so a long run of digits cannot overflow. One last
    // step may pass the ceiling, which the next line cuts back.
    for (; p < end && IsDigit(*p); ++p) v = v >= 0x7FFFFFFF ? 0x7FFFFFFF : v * 10 + (*p - '0');
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
    // A seventh number and later ones are consumed but dropped.
    if (m->count < 6) m->numbers[m->count++] = v;
    return p;
}

// A sign after a time: exactly four (hhmm) or three (hmm) digits make a zone offset.
template <class C> const C* ScanOffset(const C* p, const C* end, DateMarks* m) {
    // Looking for up to five digits tells a longer run from a real offset. When the count is
    // wrong, just the sign is skipped and the digits are later scanned as an ordinary number.
    const int digits = DigitsAt(p + 1, end, 5);
    if (digits != 3 && digits != 4) return p + 1;
    const C* d = p + 1;
    // "+0200" gives 2 hours and 0 minutes, thus 120 minutes east; "-530" gives 5 and 30, thus -330
    // minutes.
    const int hours = digits == 4 ? (d[0] - '0') * 10 + (d[1] - '0') : d[0] - '0';
    const C* mm = d + digits - 2;
    const int minutes = (mm[0] - '0') * 10 + (mm[1] - '0');
    m->offset = (hours * 60 + minutes) * static_cast<int64_t>(TICKS_PER_MINUTE) * (*p == '-' ? -1 : 1);
    m->zoneSeen = true;
    return d + digits;
}

// Month names tried in order at the position, each from the position the previous one left.
template <class C> const C* ScanMonths(const C* p, const C* end, DateMarks* m) {
    const C* q = p;
    for (int i = 0; i < 12; ++i) {
        if (!Matches(q, end, kMonths[i], 3)) continue;
        m->month = i + 1;
        const int whole = static_cast<int>(std::strlen(kMonths[i]));
        // The whole name is skipped when it is there, else three letters: of "Sept" the "t" is
        // left for Scan, which steps over it.
        q += Matches(q, end, kMonths[i], whole) ? whole : 3;
    }
    // Without a match one letter is skipped, which guarantees that Scan moves on.
    return q == p ? p + 1 : q;
}

template <class C> void Scan(const C* p, const C* end, DateMarks* m) {
    while (p < end && *p != 0) {
        const C c = *p;
        if (IsDigit(c)) {
            p = ScanNumber(p, end, m);
        } else if (c == ':') {
            m->timeSeen = true;
            // In "2024-03-15 18:00" four numbers precede the colon, so the date came first; in
            // "18:00:00 15/03/2024" it is one.
            if (m->count < 4) m->timeFirst = true;
            ++p;
        } else if ((c == '+' || c == '-') && m->timeSeen && !m->zoneSeen) {
            // The test for an earlier ':' keeps the dashes of "2024-03-15" plain separators.
            p = ScanOffset(p, end, m);
        } else if (Matches(p, end, "am", 2) || Matches(p, end, "pm", 2)) {
            m->meridiem = Lower(c) == 'a' ? AM : PM;
            p += 2;
        } else if (Matches(p, end, "utc", 3) || Matches(p, end, "gmt", 3)) {
            m->zoneSeen = true;
            p += 3;
        } else if (IsLetter(c)) {
            p = ScanMonths(p, end, m);
        } else {
            ++p;
        }
    }
}

int64_t Century(int64_t n) {
    // 76 gives 1976 and 75 gives 2075; from 101 on the year is taken as written.
    if (n > 100) return n;
    return n > 75 ? n + 1900 : n + 2000;
}

// Places the date group's numbers as year, month and day.
struct Fields {
    int64_t year = 0, month = 0, day = 0;
};

// Places a number whose size and the fields known so far leave no doubt, and reports the others as
// left for SecondPass. Zero in a field means not yet known. For "2024-03-15", 2024 becomes the
// year, 3 is left because it could be day or month, and 15 becomes the day.
void FirstPass(int64_t n, Fields* f, bool* left) {
    *left = false;
    int64_t* slot = nullptr;
    if (n > 31 && f->year == 0) {
        f->year = n > 100 ? n : Century(n);
        return;
    }
    if (n > 12) {
        // Without a year, 13 to 31 might still be a two-digit year, so the number waits.
        if (f->year == 0) slot = nullptr;
        else if (f->day == 0) slot = &f->day;
        else if (f->month == 0) slot = &f->month;
    } else if (f->year != 0) {
        if (f->day == 0) slot = f->month != 0 ? &f->day : nullptr;
        else if (f->month == 0) slot = &f->month;
    }
    if (slot) *slot = n;
    else *left = true;
}

// Places what FirstPass left, with the whole group seen. In "03/04/2024" the year is known:
// monthFirst makes 3 the month and 4 the day, otherwise 3 is the day and 4 the month. "01/02/03"
// without monthFirst gives day 1, month 2 and year 2003.
void SecondPass(int64_t n, bool firstOfGroup, bool monthFirst, Fields* f) {
    if (f->year && f->day && !f->month) f->month = n;
    else if (f->year && !f->day && n > 12) f->day = n;
    else if (!f->year && f->month && f->day) f->year = Century(n);
    else if (monthFirst) {
        if (!f->month) f->month = n;
        else if (!f->day) f->day = n;
        else if (!f->year) f->year = Century(n);
    } else if (!f->month) {
        // With the year written first, as in "2024/04/03", the 4 is not the first of its group and
        // becomes the month.
        if (f->year && !f->day) (firstOfGroup ? f->day : f->month) = n;
        else if (!f->year) (f->day ? f->month : f->day) = n;
    } else {
        if (!f->day) f->day = n;
        else if (!f->year) f->year = Century(n);
    }
}

// The calendar fields and time that the marks give; false when they make no date.
bool ToFields(const DateMarks& m, bool monthFirst, SYSTEMTIME* out) {
    SYSTEMTIME st{};
    if (m.count == 1 && m.numbers[0] > 16000101) {
        // 20240315 splits into 2024, 3 and 15. A year too large for a WORD becomes 0, which
        // SystemTimeToFileTime refuses.
        const int64_t n = m.numbers[0];
        st.wYear = static_cast<WORD>(n / 10000 > 0xFFFF ? 0 : n / 10000);
        st.wMonth = static_cast<WORD>(n / 100 % 100);
        st.wDay = static_cast<WORD>(n % 100);
    } else if (m.count > 2 || (m.count == 2 && m.month != 0)) {
        // The date group is N1-N3, or N4-N6 after a time that came first; the time group the other.
        int dateFrom = 0, timeFrom = 3;
        // With a leading time and at most three numbers, 6 leaves the date group empty.
        if (m.timeFirst) dateFrom = m.count > 3 ? 3 : 6, timeFrom = 0;
        const int dateTo = dateFrom + 3 < m.count ? dateFrom + 3 : m.count;
        Fields f;
        f.month = m.month;
        int left[3], nLeft = 0;
        for (int i = dateFrom; i < dateTo; ++i) {
            bool isLeft;
            FirstPass(m.numbers[i], &f, &isLeft);
            if (isLeft) left[nLeft++] = i;
        }
        // Must wait until FirstPass has seen the entire group, because a year at the end decides
        // how the earlier numbers are read.
        for (int k = 0; k < nLeft; ++k) SecondPass(m.numbers[left[k]], left[k] == dateFrom, monthFirst, &f);
        // Checked before the casts, which would otherwise wrap a large number into a valid one.
        // Zeros pass here and fail in SystemTimeToFileTime.
        if (f.year > 30827 || f.month > 12 || f.day > 31) return false;
        st.wYear = static_cast<WORD>(f.year);
        st.wMonth = static_cast<WORD>(f.month);
        st.wDay = static_cast<WORD>(f.day);
        st.wHour = 12;
        if (timeFrom < m.count) {
            int64_t hour = m.numbers[timeFrom];
            // 10 pm becomes 22, while 12 pm stays 12.
            if (m.meridiem == PM && hour < 12) hour += 12;
            const int64_t minute = timeFrom + 1 < m.count ? m.numbers[timeFrom + 1] : 0;
            const int64_t second = timeFrom + 2 < m.count ? m.numbers[timeFrom + 2] : 0;
            if (hour > 23 || minute > 59 || second > 59) return false;
            st.wHour = static_cast<WORD>(hour);
            st.wMinute = static_cast<WORD>(minute);
            st.wSecond = static_cast<WORD>(second);
        }
    } else {
        return false;
    }
    *out = st;
    return true;
}

bool ToDay(const DateMarks& m, bool monthFirst, uint32_t* day) {
    SYSTEMTIME st;
    FILETIME ft;
    if (!ToFields(m, monthFirst, &st) || !SystemTimeToFileTime(&st, &ft)) return false;
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // An eastern offset is subtracted: "2024-03-15 01:00:00+0200" is 23:00 UTC on the 14th and
    // gives that day. The result can fall below zero for the first hours of 1601.
    const int64_t utc = ticks - m.offset;
    if (utc < 0) return false;
    *day = static_cast<uint32_t>(static_cast<uint64_t>(utc) / TICKS_PER_DAY);
    return true;
}

template <class C> bool Read(const C* text, const C* end, bool monthFirst, uint32_t* day) {
    if (text == nullptr) return false;
    DateMarks m;
    Scan(text, end, &m);
    return ToDay(m, monthFirst, day);
}

// The moment a text names: UTC when it gives a zone ("utc", "gmt" or an offset), else local time.
template <class C> bool ReadMoment(const C* text, const C* end, bool monthFirst, int64_t* ticks) {
    if (text == nullptr) return false;
    DateMarks m;
    Scan(text, end, &m);
    SYSTEMTIME st;
    FILETIME ft;
    if (m.count == 0 || !ToFields(m, monthFirst, &st) || !SystemTimeToFileTime(&st, &ft)) return false;
    if (!m.zoneSeen) {
        // LocalFileTimeToFileTime must not get the same address for input and output, hence the
        // copy.
        FILETIME local = ft;
        if (!LocalFileTimeToFileTime(&local, &ft)) return false;
    }
    const int64_t moment = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    if (m.zoneSeen && moment - m.offset < 0) return false;
    *ticks = m.zoneSeen ? moment - m.offset : moment;
    return true;
}

} // namespace

bool ReadDateTimeText(const char* text, const char* end, bool monthFirst, int64_t* ticks) {
    return ReadMoment(text, end, monthFirst, ticks);
}

bool ReadDateTimeTextW(const char16_t* text, const char16_t* end, bool monthFirst, int64_t* ticks) {
    return ReadMoment(text, end, monthFirst, ticks);
}

bool ReadDateText(const char* text, const char* end, bool monthFirst, uint32_t* day) {
    return Read(text, end, monthFirst, day);
}

bool ReadDateTextW(const char16_t* text, const char16_t* end, bool monthFirst, uint32_t* day) {
    return Read(text, end, monthFirst, day);
}
