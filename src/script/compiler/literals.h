// Readers of the string-like literals of the language: 8-bit strings, UTF-16 strings and byte
// strings written in hexadecimal.  Each reads from `position` (white space and comments before
// a quoted literal are skipped), leaves its result in the engine's scratch text buffer
// (engine->scratchText, capacity in UTF-16 units, enlarged by the readers), stores the position
// after the literal in *outEnd and returns 0, or reports the failure in the engine's error value
// and returns its code.  The scratch buffer's content after a failure means nothing.
//
//  - ParseAStringLiteral: "..." pieces; the result is the unescaped text as UTF-8 bytes,
//    NUL-terminated.  Characters above 127 are written as UTF-8, so 8-bit literals keep their
//    text; escapes (\x up to two hex digits, octal up to three) give single bytes.
//  - ParseWStringLiteral: pieces with an optional L or u prefix; the unescaped UTF-16 text,
//    NUL-terminated (\x up to four hex digits, octal up to six).
//  - ParseBStringLiteral: after an optional "BX"/"Bx", the run of hex digits and white space;
//    the result is a uint32 total length (counting its own 4 bytes) followed by the bytes, two
//    digits a byte (white space anywhere, a final unpaired digit dropped).  Never fails except
//    for memory.
// The two quoted readers join adjacent pieces separated by white space, line breaks or comments.
// `length`, when given, receives the result's length in bytes (8-bit) or units (UTF-16) without
// the terminator, embedded NULs included.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

uint32_t ParseAStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd, int64_t* length = nullptr);
uint32_t ParseWStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd, int64_t* length = nullptr);
uint32_t ParseBStringLiteral(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                             const char16_t** outEnd);

// Unescapes the content [s, e) of an 8-bit literal (no quotes) to UTF-8 at out, NUL-terminated
// (outEnd bounds the output, terminator included); *length gets the bytes written.  A backslash
// directly before a character above 127 is a bad escape (0x100A); 0x1001 when the output is
// full.  keepEscapes keeps an escaped quote or backslash with its backslash.
uint32_t UnescapeLiteralToUtf8W(const char16_t* s, const char16_t* e, char* out, char* outEnd, int64_t* length,
                                bool keepEscapes);
