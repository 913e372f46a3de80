// Delimited text (8-bit) of script values: rows of fields.
//
// ParseCSV reads the text into target, a STRUCTURE whose unlabelled element i is data line i,
// itself a STRUCTURE of the line's fields:
//  - options (a STRUCTURE; anything else is ignored): "fieldSeperator" and "rowSeperator" give
//    one byte each (WSTRING: its first unit, which must be below 0x100; ASTRING: its first byte;
//    INTEGER: its low byte; a text "\r\n" as row separator stands for line feed), "fields" a
//    STRUCTURE whose element k names column k (then no header line is read).  Defaults ',' and
//    line feed; a badly typed option is 35 before anything is read.
//  - A UTF-8 byte-order mark at the start is skipped.  Without "fields" the first line names
//    the columns (quoted names with their escapes resolved; names decoded as UTF-8; an empty
//    name names nothing).  Field t of a line is labelled with column t's name (a repeated name
//    addresses the same element: the later field wins), else unlabelled at index t.
//  - With line feed as row separator, a CR before it belongs to no unquoted field.
//  - A field starting with '"' runs to the closing quote that no odd run of backslashes
//    precedes; two double quotes inside stand for one; backslash escapes are resolved; line
//    breaks inside are kept.  It is always an ASTRING.  Behind the closing quote only a
//    separator (or CR LF under line feed) or the end may follow, else 0x100E; no closing quote
//    is 0x1001; a bad escape 0x100A.
//  - Unquoted fields: empty -> NONE; "NULL" in any case -> NONE; otherwise the whole field, white
//    space around it allowed, read as a decimal (a point or an exponent), an integer or
//    true/false gives DECIMAL, INTEGER or BOOLEAN; blanks only give the DECIMAL 0 when a
//    separator that is no white space ends them (the decimal reader takes a text without digits
//    as 0) and stay text before a line break or the end; anything else is an ASTRING of the
//    field's bytes.  A field separator at the very end gives one more empty field.
//  - Under named columns a line with fewer fields than names is 0x1001; extra fields are stored
//    by index.  On failure target keeps what was read, *outEnd is where reading stopped and
//    *errorText (while null) gets "Pass error ..." with line, column and an excerpt.
//
// WriteCSV writes a STRUCTURE of rows: a header line (the "fields" option's texts, else the
// labels or indexes of the lowest-indexed row when it is a STRUCTURE), then one line per row in
// index order; nested structures flattened into further fields; every line ends with the row
// separator.  Options: a STRUCTURE with "fieldSeperator" (or an unlabelled element 0) and
// "rowSeperator" (their 8-bit texts, whole), "fields", "Timezone", "TimeFormat",
// "DateFormat"; any other non-NONE options value is the field separator.  Defaults "," and CR LF.
// Texts are written in double quotes, with '"' and '\' behind a backslash, whenever the reader
// would not give them back as they are: empty, starting with '"', holding a separator, CR or
// LF, blanks only, or reading as NULL, a number or a Boolean.  Numbers are quoted when a separator holds
// one of their characters (they then read back as text).  Decimals in the shortest digits that
// read back to the same double.  0, 8, 35 ("fields" not a STRUCTURE) or TEXT_TOO_DEEP.
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParseCSV(EngineContext* engine, const unsigned char* start, const unsigned char* end, TVariable* options,
                  const unsigned char** outEnd, TVariable* target, char16_t** errorText);

uint32_t WriteCSV(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                  int64_t* length);
