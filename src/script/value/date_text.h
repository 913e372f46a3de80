// Reading a date written in free form ("2024-03-15", "15/03/2024 10:30 pm", "5 Sept 2024 utc",
// "2024-03-15 18:00:00+0200", "20240315") as a day number.
//
// Contract:
//  - The text runs from text to end or to its first NUL.  Up to six runs of digits are kept as
//    numbers (each clamped to 32 bits); ':' marks a time (a time before the date when fewer than
//    four numbers came first); after a time, "+hhmm", "-hhmm", "+hmm" or "-hmm" is a zone offset;
//    "am"/"pm", "utc"/"gmt" (any case) and English month names (their first three letters, any
//    case) are recognised; everything else separates.
//  - The date numbers are placed as year, month and day by size and order; monthFirst settles a
//    first number that could be the day or the month.  Two-digit years are 19xx above 75, else
//    20xx.  A lone number above 16000101 is yyyymmdd.
//  - The day is that of the time given (noon when no time), shifted by the zone offset to UTC.
//  - Returns true with *day set, or false when the text gives no valid date (fewer than three
//    numbers without yyyymmdd form and without a month name, a month or day out of range, a year
//    before 1601, an hour above 23, ...); *day is then unchanged.
//  - Nothing allocates or consults the locale; the text is never read past end or its NUL.
#pragma once

#include <cstdint>

// The same reading as a moment (FILETIME ticks): the time given (noon when none), in UTC when
// the text names a zone or an offset, else taken as local time.  False when no date is given.
bool ReadDateTimeText(const char* text, const char* end, bool monthFirst, int64_t* ticks);
bool ReadDateTimeTextW(const char16_t* text, const char16_t* end, bool monthFirst, int64_t* ticks);
bool ReadDateText(const char* text, const char* end, bool monthFirst, uint32_t* day);
bool ReadDateTextW(const char16_t* text, const char16_t* end, bool monthFirst, uint32_t* day);
