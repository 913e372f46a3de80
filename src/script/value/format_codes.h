// The format codes of the value conversions (the script language knows them as constants of
// the same names).  A code that a conversion does not use selects its plain result.
#pragma once

#include <cstdint>

namespace value {

enum FormatCode : uint32_t {
    FORMAT_PLAIN = 0,
    BINARY = 1,
    SIGNED = 2,
    INVERTED = 3,
    SIGNED_INVERTED = 4,
    TRIM = 7,
    QUOTE = 8,
    PDF_NAME = 9,
    PDF_TEXT = 10,
    PHP = 11,
    PHP_SERIALIZE = 12,
    XML = 13,
    XML_CANONICAL = 14,
    XML_VERBATIM = 15,
    JSON = 16,
    JOIN = 17,
    BASE_64 = 18,
    URL = 19,
    HTML = 20,
    CSV = 21,
    HEXADECIMAL = 24,
    TWO_DECIMAL_PLACES = 25,
    CURRENCY = 26,
    LOWER_CASE = 32,
    UPPER_CASE = 33,
    UPPER_CASE_WORDS = 35,
    ALPHANUMERIC = 36,
};

} // namespace value
