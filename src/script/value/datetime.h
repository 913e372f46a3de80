// Dates, times and time zones of script values.
//
// Contract:
//  - A DATE is an unsigned 32-bit day number, day 0 being 1 January 1601; it stands for noon UTC
//    of that day (FILETIME = day * TICKS_PER_DAY + TICKS_PER_HALF_DAY).  A UTC_TIME is a FILETIME:
//    100-nanosecond ticks since 1 January 1601 00:00 UTC.
//  - Zone names: "UTC", "GMT" and "GMT Standard Time" (exact, case-sensitive) mean no shift; any
//    other name is a zone of the system's tz database, by Windows or IANA name
//    (QueryTimeZoneRule); null means the process's own zone.  An unknown name gives 2.
//  - The formatters never fail and never overrun: the output, NUL included, stays within the
//    buffer length (bytes for 8-bit output, characters for UTF-16 output); a field that does
//    not fit is shortened.  A zone conversion error is written as "Error = <code>".  A length of
//    0 writes nothing.  8-bit output is UTF-8: format characters copied from a UTF-16 format are
//    encoded as UTF-8 (an unpaired surrogate is dropped).
//  - Format letters, case-sensitive, longest run first: yyyy yy MMMM MMM MM M dddd ddd dd d,
//    S (English ordinal suffix, UTF-16 output only), and in the time formatters HH H hh h mmm
//    mm m ss s TT tt PP P; a backslash copies the next format character; anything else is
//    copied.  Defaults: "yyyy-MM-dd" (dates), "yyyy-MM-dd HH:mm:ss" (times), "yyyyMMdd"
//    (parsers).
//  - Nothing keeps state; ParseDateFields reads the clock for the two-digit year window.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

constexpr uint64_t TICKS_PER_DAY = 864000000000ull;
constexpr uint64_t TICKS_PER_HALF_DAY = 432000000000ull;
constexpr uint64_t TICKS_PER_MINUTE = 600000000ull;
constexpr uint32_t PARSE_DATE_ERROR_BIT = 0x20000; // set on the Windows error of an invalid date

char* FormatDate(uint32_t day, char* buffer, size_t length, const char* format);
char* FormatDateWideFormat(uint32_t day, char* buffer, size_t length, const char16_t* format);
char16_t* FormatDateW(uint32_t day, char16_t* buffer, size_t length, const char16_t* format);
char* FormatDateTime(const FILETIME* time, char* buffer, size_t length, const char* format, const char16_t* zone);
char* FormatDateTimeWideFormat(const FILETIME* time, char* buffer, size_t length, const char16_t* format,
                               const char16_t* zone);
char16_t* FormatDateTimeW(const FILETIME* time, char16_t* buffer, size_t length, const char16_t* format,
                          const char16_t* zone);

// Reads the calendar fields of a date under a format (null: "yyyyMMdd") from a NUL-terminated
// text; *end (may be null) receives the text position reached.  Always 0.
uint32_t ParseDateFields(const char* text, const char16_t* format, SYSTEMTIME* fields, const char** end);
uint32_t ParseDateFieldsW(const char16_t* text, const char16_t* format, SYSTEMTIME* fields, const char16_t** end);
// The day number of a date text: 0, or the Windows error of an invalid date with
// PARSE_DATE_ERROR_BIT set (87 gives 0x20057); *day is unchanged then.
uint32_t ParseDate(const char* text, const char16_t* format, uint32_t* day);
uint32_t ParseDateW(const char16_t* text, const char16_t* format, uint32_t* day);
// A date followed by hour, minute and second (the next three runs of digits), as they stand.
// A text that begins with '0' or is shorter than two characters leaves *time unchanged (0).
uint32_t ParseDateTime(const char* text, const char16_t* format, FILETIME* time);
uint32_t ParseDateTimeW(const char16_t* text, const char16_t* format, FILETIME* time);
// The month named by the first letters of a NUL-terminated text (ASCII, any case): 0 with
// *month 1-12, or 1 when the letters name no month.
uint32_t MatchMonthName(const char* text, uint32_t* month);
uint32_t MatchMonthNameW(const char16_t* text, uint32_t* month);

// Universal time to the calendar fields of a zone: 0 or a Windows error (2 for an unknown
// name); the out-parameters are written only on success.  bias (may be null) receives the
// minutes to add to the local time to get UTC.
uint32_t FileTimeToZoneTime(const FILETIME* time, SYSTEMTIME* fields, const char16_t* zone, int32_t* bias);
// The moment in a year that a transition rule names (month, day of week, occurrence 1-5 in
// wDay, hour and minute of the rule): 0 or a Windows error (87 for a rule or year that names no
// day).
uint32_t GetZoneTransitionTime(uint32_t year, const SYSTEMTIME* rule, FILETIME* time);
