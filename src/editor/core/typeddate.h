// Reading a date, or a date and time, that the user typed into a grid's date editor.
//
// The editor shows a value as the grid writes it (the date format of timeFlags and, for a date
// and time, its time format; time format 4, which writes no time, is edited as H:mm:ss).  A
// typed text is read in that same format and nothing else: the numbers in the format's order,
// with any separators or none (a numeric date typed as its digits alone is cut by the format's
// widths, e.g. 19991231 for yyyy-MM-d), month names in full or by their first three letters or
// more, day suffixes (st, nd, rd, th) and a leading weekday as the format has them, and a time
// of hours, minutes, optional seconds and milliseconds and AM or PM.  A text that does not fit
// the format, or names no real date from 1601 on, is not read: no other date is made of it.
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <string>

// Reads `text` in the current formats into parts (year, month, day and, with withTime, hour,
// minute, second and milliseconds; without a typed time, midnight); false when it cannot.
bool ReadTypedDate(const std::u16string& text, bool withTime, SYSTEMTIME* parts);
// The stored bytes of a typed date: a DATE's day number (its day taken at noon; 4 bytes,
// little-endian) or a FILETIME (8 bytes, UTC: the text is local time when the settings show
// local time).  False when the text cannot be read, or names a local time that has no UTC.
bool TypedDateValue(const std::u16string& text, bool withTime, uint8_t* stored);
// The text a date editor shows for parts in the current formats.
std::u16string TypedDateText(const SYSTEMTIME& parts, bool withTime);
// The current format as the options dialog names it, e.g. "yyyy-MM-d" or "d/MM/yyyy HH:mm:ss".
std::u16string TypedDateFormatName(bool withTime);
// The message shown for a text that cannot be read.
std::u16string UnreadableDateMessage(const std::u16string& text, bool withTime);
