// The engine's own structure notation: the default text of a structure, in an 8-bit (UTF-8)
// and a UTF-16 form, each with a reader and a writer.
//
// Text: one value.  A structure is a bracketed list of elements, each an optional key, the
// value and a comma: '{' ... '}' when the structure has a labelled element, else '[' ... ']'.
// Keys: "label"=>, "label"/index=>, index=>, and in compiled structure literals @slot=> and
// names of constants.  Scalars: true/false, integers, decimals (shortest digits that read back
// to the same double; NaN, Infinity, -Infinity), "8-bit", u"UTF-16", Bx + hex digits, D + day
// number, T + FILETIME ticks, null (NONE).
//
// Readers (ParseNotation, ParseNotationW):
//  - read one value into target, in place: a target whose low six bits read STRUCTURE keeps its
//    type word.  An empty text (white space and comments only) succeeds and leaves it alone;
//  - take both bracket kinds with every key form; an element without a key goes to the next
//    free index; a labelled element found by its label is read again in place;
//  - with an engine, labels are interned in its dictionary and (UTF-16 reader) names are
//    resolved through its constant lookup; slot values (slotCount of them) are the frame
//    slots of compiled structure literals (@n), a slot outside them reads as NONE;
//  - nesting deeper than MAX_TEXT_DEPTH fails with 0x100B;
//  - 8-bit strings: the 8-bit reader takes their bytes as they stand, the UTF-16 reader maps
//    their units back to the bytes the UTF-16 writer decoded (text_format.h); UTF-16 strings
//    and labels in 8-bit text are UTF-8;
//  - result 0 or an error code (8, 85 a label used twice, the scanner codes, 0x100B behind an
//    element neither ',' nor the closing bracket, 0x100F an unknown constant name).  On failure
//    the target keeps what was read, *outEnd (when asked for) is where reading failed and
//    *errorText (when given and still null) receives a new[] message that the caller frees.
//
// Writers (WriteNotation, WriteNotationW): measure, make *buffer (value::NewBytes, capacity
// bytes) large enough, write in one pass, NUL-terminate; *length in bytes without the NUL.
// 0, 8 (memory) or TEXT_TOO_DEEP (empty text).
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParseNotation(EngineContext* engine, TVariable* self, TVariable* slots, int64_t slotCount,
                       const unsigned char* start, const unsigned char* end, const unsigned char** outEnd,
                       TVariable* target, char16_t** errorText);
uint32_t ParseNotationW(EngineContext* engine, TVariable* self, TVariable* slots, int64_t slotCount,
                        const char16_t* start, const char16_t* end, const char16_t** outEnd, TVariable* target,
                        char16_t** errorText);

uint32_t WriteNotation(const TVariable* value, unsigned char** buffer, int64_t* capacity, int64_t* length);
uint32_t WriteNotationW(const TVariable* value, unsigned char** buffer, int64_t* capacity, int64_t* length);

// The size in bytes of the text of a value with its NUL (the writers' dry run).
int64_t MeasureNotation(const TVariable* value);
int64_t MeasureNotationW(const TVariable* value);
