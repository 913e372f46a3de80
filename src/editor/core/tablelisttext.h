// Texts and checks of the database window's table list and table properties, free of widgets.
//
// FormatTableSize: up to 1024 bytes "<n> B"; above, the size in KB (up to 1,000,000 bytes),
// MB (up to 1,000,000,000) or GB with two decimals, trailing zeros and a bare point removed.
// The thresholds are decimal, the divisors binary (1,000,000 bytes read 976.56 KB).
// Locale-free.
#pragma once

#include <cstdint>
#include <string>

std::u16string FormatTableSize(uint64_t size);

// A table name the engine can take as a file name in the database folder: not empty, and no
// '/', '\' or control character (which would name a file elsewhere or an unreadable one).
bool IsAcceptableTableName(const std::u16string& name);

// Decimal text read as the C library reads it: leading white space, a sign, digits; anything
// else stops it, no digits read as 0.  Values beyond 64 bits saturate.
int64_t ReadDecimal(const std::u16string& text);
// A number typed into a box of digits: empty reads as 0; otherwise decimal digits (white space
// around them allowed) of a value from 0 to high.  False for any other text or a larger value:
// such a text is refused, never cut or clamped to some other number.
bool ReadBoundedDecimal(const std::u16string& text, uint64_t high, uint64_t* value);

// The table name of a file chosen with the table Browse button: the file name without its
// folder, a final ".qst" (any case) removed when the path is longer than 4 characters.
std::u16string TableNameOfChosenFile(const std::u16string& path);
// An index folder as the index path takes it: with a final '/'.
std::u16string IndexPathOfChosenFolder(const std::u16string& folder);
