// Join: the texts of a value's scalars, nested structures flattened, one after the other with a
// field separator between them, as one UTF-16 text (format code JOIN).
//
// Options: a STRUCTURE with "fieldSeperator" (its text is the separator), else whose element 0
// is unlabelled (that element's text), else "; "; with the date options "Timezone",
// "TimeFormat", "DateFormat".  No options value at all: "; ".  Any other options value: its own
// text (a NONE value: no separator).
// Texts: BOOLEAN true/false, INTEGER digits, DECIMAL "%.12f" without trailing zeros (one kept
// behind the point), ASTRING (UTF-8) and WSTRING as text, BSTRING as a hex dump ("%02x " per
// byte, two spaces behind the 8th and a line feed behind the 12th of every 12), DATE and
// UTC_TIME formatted; empty texts and the other kinds contribute nothing and no separator.  The
// last separator is removed.
// *buffer (value::NewBytes, capacity bytes) is replaced when too small; the text is
// NUL-terminated and *length (bytes) excludes the NUL.  The writer never writes past the buffer
// (it grows it when a bound fell short).  0, 8 or TEXT_TOO_DEEP (empty text).
#pragma once

#include "script/value/value.h"

#include <cstdint>

uint32_t WriteJoin(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length);
