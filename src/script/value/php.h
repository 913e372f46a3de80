// The PHP text forms of script values (8-bit, UTF-8): the text of PHP's serialize() and PHP
// array literals.
//
// ParsePHPSerialize reads a:N:{...} (keys i:K; or s:L:"..."; with their values), s:L:"...";
// i:K; d:X; (also d:INF; d:-INF; d:NAN;), b:K; and N; (NONE).  A string's byte count decides
// (0 <= L <= the bytes left, else 0x100E at once); an array stops at a bad key or an early '}'
// with 0x100E and needs '}' behind its N entries (0x100B).  Other forms (objects) fail with
// 0x100E.
//
// ParsePHPArray reads array(...) in any letter case (elements with optional 'label' => or
// index => keys, nested arrays) and scalars: decimals, integers, TRUE/FALSE, NULL (NONE), NAN,
// INF, -INF, quoted strings (single-quoted: \\ and \' resolved; double-quoted: the usual
// backslash escapes resolved), any other word (up to white space, ',' or ')') as an 8-bit
// string; array() gives an empty STRUCTURE.  0x100B behind a value
// neither ',' nor ')'.
//
// Both: labels UTF-8; an empty text succeeds and leaves target alone; nesting deeper than
// MAX_TEXT_DEPTH fails (0x100E / 0x100B); with an engine, labels are interned in its
// dictionary; on failure target keeps what was read, *outEnd is where reading failed and
// *errorText (while null) receives "Pass error ..." (serialize: line and column from
// documentStart, null meaning start; array: from start).
//
// WritePHPArray writes a value as a PHP expression that evaluates to the same data: structures
// as " array ( ... )" (one line, or several when the next free index exceeds 5 or an element is
// a structure), keys 'label' => and, where PHP's automatic index would differ, index =>;
// strings and labels single-quoted with \ and ' escaped (UTF-16 text as UTF-8); decimals in
// the shortest digits that read back to the same double, NAN, INF, -INF; NONE and the kinds
// without a PHP form as null; BSTRING as array(1,255); DATE and UTC_TIME as strings under the
// options "DateFormat", "TimeFormat", "Timezone".  0, 8 or TEXT_TOO_DEEP (empty text).
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParsePHPSerialize(EngineContext* engine, const unsigned char* start, const unsigned char* end,
                           const unsigned char** outEnd, TVariable* target, char16_t** errorText,
                           const unsigned char* documentStart);
uint32_t ParsePHPArray(EngineContext* engine, const unsigned char* start, const unsigned char* end,
                       const unsigned char** outEnd, TVariable* target, char16_t** errorText);

uint32_t WritePHPArray(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                       int64_t* length);
