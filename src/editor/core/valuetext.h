// The editor's text of dates, times and field values.
//
// Every place of the editor that shows or accepts a stored value as text goes through these
// free functions: dates and times in the format chosen in the options dialog, and the stored
// bytes of one field of an object by its field type (CQuarnix::DataType codes).  They keep no
// state and read editorSettings.timeFlags at each call:
//   bits 0-14  date format index 0-13 (dateFormatLabels), an index above 13 writes no date;
//   bit 15     dates and times are shown and entered as local time (stored form: UTC);
//   bits 16-31 time format index 0-4 (timeFormatLabels), 4 and above write no time.
// They never depend on the process locale (digits, white space and case come from crt).
//
// Results: the parsers return 0 or a code: 0x10001-0x10006 for month names, the last Windows
// error | 0x20000 for an impossible date or time.  FormatFileTime and FormatDayNumber write
// "<error = %d>" when a conversion fails.  Buffers are sized in characters, always terminated
// when their size is above 0, and never written past their size (a text that does not fit is
// cut).
//
// Day numbers (DATE fields) count whole days since 1 January 1601 and convert through the
// FILETIME of noon of that day.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t TIME_FLAG_LOCAL = 0x8000;         // timeFlags: local time rather than UTC
constexpr uint32_t TIME_FLAG_DATE_MASK = 0x7FFF;     // timeFlags: date format index
constexpr uint32_t DATE_FORMAT_COUNT = 14;
constexpr uint32_t TIME_FORMAT_COUNT = 5;
constexpr uint64_t FILETIME_DAY = 864000000000ull;   // one day in 100-nanosecond units
constexpr uint64_t FILETIME_HALF_DAY = 432000000000ull;

constexpr uint32_t MONTH_ERROR_JU = 0x10001;    // J U followed by neither L nor N
constexpr uint32_t MONTH_ERROR_J = 0x10002;     // J followed by neither A nor U
constexpr uint32_t MONTH_ERROR_A = 0x10003;     // A followed by neither P nor U
constexpr uint32_t MONTH_ERROR_MA = 0x10004;    // M A followed by neither Y nor R
constexpr uint32_t MONTH_ERROR_M = 0x10005;     // M not followed by A
constexpr uint32_t MONTH_ERROR_OTHER = 0x10006; // no month begins so
constexpr uint32_t CALENDAR_ERROR_FLAG = 0x20000;

// The labels of the options dialog, in index order.
extern const char16_t* const dateFormatLabels[DATE_FORMAT_COUNT];
extern const char16_t* const timeFormatLabels[TIME_FORMAT_COUNT];

// Date part of `time` in the current date format; for an index above 13 the buffer is left as
// it was.  Returns buffer.
char16_t* FormatSystemDate(const SYSTEMTIME& time, char16_t* buffer, size_t size);
// Writes the time part (" 2:07:09 PM" ...) at position; returns the position after it.
char16_t* FormatSystemTime(const SYSTEMTIME& time, char16_t* position, size_t remaining);
// Date and time of a FILETIME (converted to local time with TIME_FLAG_LOCAL).  Returns buffer.
char16_t* FormatFileTime(const FILETIME& time, char16_t* buffer, size_t size);
// Date part of a day number (no local-time conversion).  Returns buffer.
char16_t* FormatDayNumber(uint32_t day, char16_t* buffer, size_t size);

// Month from the first letters of a month name (case-insensitive); the text is not advanced.
uint32_t ParseMonthNameW(const char16_t* text, WORD* month);
uint32_t ParseMonthNameA(const char* text, WORD* month);
// Reads year, month and day in the current date format into date (its other members are not
// touched); position receives where the time may be read on.  Separators are not validated.
uint32_t ParseDateTextW(const char16_t* text, SYSTEMTIME* date, const char16_t** position);
uint32_t ParseDateTextA(const char* text, SYSTEMTIME* date, const char** position);
// Date and time into a FILETIME (UTC); an empty text or "0" returns 0 and leaves it unchanged.
uint32_t ParseFileTimeW(const char16_t* text, FILETIME* time);
uint32_t ParseFileTimeA(const char* text, FILETIME* time);
// A date into a day number.
uint32_t ParseDayNumberW(const char16_t* text, uint32_t* day);

// Text of one field's stored value.  *cursor points at the stored bytes (null: no stored
// value) and is moved past the value, never beyond end.  The result points into scratch, into
// *growable (which may be freed with delete[] and replaced; the caller owns it and frees it
// with delete[]), into the object bytes (USTR), or at a constant text.  fieldLength is used by
// ARRAY only.
const char16_t* FormatFieldValue(uint32_t type, uint32_t fieldLength, const uint8_t** cursor,
                                 const uint8_t* end, char16_t* scratch, size_t scratchSize,
                                 char16_t** growable, size_t* growableSize);
// Stores the value of text for a field of `type` at destination; returns the bytes written,
// 0 when the value does not fit in room or cannot be read.  Nothing is written past room.
uint32_t ParseFieldValue(uint32_t type, uint32_t fieldLength, const char16_t* text,
                         uint8_t* destination, uint32_t room);
// The first character of text that a field of `type` cannot hold (ASTR: any character above
// U+00FF; CHAR8: the first character when above U+00FF), as a code point (a surrogate pair
// counts as one character); 0 when the field holds the whole text.  The editing commands refuse
// such a text instead of storing what ParseFieldValue makes of it.
char32_t FirstUnstorableCharacter(uint32_t type, const char16_t* text);
// A character as the messages name it: the character in double quotes and its code point
// ("\"€\" (U+20AC)").
std::u16string CharacterText(char32_t character);
// The message that refuses such a text: names the field and the character.
std::u16string UnstorableCharacterMessage(const char16_t* fieldName, char32_t character);
