// JSON text (UTF-8) of script values.
//
// ParseJSON reads one JSON value into target:
//  - object: a STRUCTURE with one labelled element per member (labels with their escapes
//    resolved, in the order read, at the next free indexes; a member named twice keeps the last
//    value); array: unlabelled elements 0, 1, 2 ...; string: ASTRING (escapes resolved, up to a
//    \u0000); number with '.' or exponent, or beyond the 64-bit range: DECIMAL; other number:
//    INTEGER; true/false (any case): BOOLEAN; null: nothing assigned (NONE for a new element);
//    any other word (up to white space or ',', ']', '}', ':'): ASTRING;
//  - white space and comments pass; a blank may stand before ':'; strings may be single-quoted;
//  - an empty text succeeds and leaves target alone; nesting deeper than MAX_TEXT_DEPTH fails;
//  - 0, 8, 0x100E (a member name without ':', or behind a value neither ',' nor the closing
//    bracket; too deep), 0x100A (bad escape) or a scanner code.  On failure target keeps what
//    was read, *outEnd is where reading failed and *errorText (while null) receives the message
//    "Pass error ...", line and column counted from documentStart (null: start).
//
// WriteJSON writes one line of JSON: '{' for a structure with a labelled element (its unlabelled
// elements keyed by their index), else '['; ", " between elements and ": " behind keys; strings
// with '"', '\', \b \f \n \r \t and \u00XX below 0x20 escaped, UTF-16 text as UTF-8 (lone
// surrogates as \u escapes); decimals in the shortest digits that read back to the same double;
// NaN, infinity, NONE and the kinds without a JSON form as null; BSTRING as an array of byte
// values; DATE and UTC_TIME as strings under the options "DateFormat", "TimeFormat" (default
// "yyyy-MM-ddTHH:mm:ssPP") and "Timezone" (default "UTC").  *buffer (value::NewBytes, capacity
// bytes) is replaced when too small; the text is NUL-terminated and *length excludes the NUL.
// 0, 8 or TEXT_TOO_DEEP (empty text).
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParseJSON(EngineContext* engine, const unsigned char* start, const unsigned char* end,
                   const unsigned char** outEnd, TVariable* target, char16_t** errorText,
                   const unsigned char* documentStart);

uint32_t WriteJSON(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length);
