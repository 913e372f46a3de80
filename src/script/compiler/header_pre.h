// The preprocessor of native declaration headers: object-like macros, conditional sections and
// #pragma once.  Its output is the header's text without directives and without the sections
// whose condition fails, every macro name replaced by its value; the header compiler reads its
// declarations from it.
//
// Macros live in the engine's macro tree (CppDefined), which the host fills in advance (macros
// without value) and which keeps every macro a header defines for the engine's life; defining an
// existing macro is SCRIPT_CONSTANT_REDEFINED.  Forms: no value (number 0), integer (the number),
// text (the text, number = its length in UTF-16 units).  A use expands to nothing, to the integer
// in decimal and a space, or to the text and a space; expansions are not scanned again.  Numbers in
// the text (0x1f, 12.5) are passed over whole and never looked up as names.
//
// Directives: #define NAME [integer | text], #ifdef, #ifndef, #if, #elif / #elseif, #else,
// #endif and #pragma once; anything else is SCRIPT_ILLEGAL_TOKEN.  Conditions take integers, macro
// names (their number; a name that is no macro is 0), comparisons of a name with a number (>=, >,
// <=, <, ==), defined(NAME), parentheses, and !, && and || as in C (! binds to its operand, &&
// before ||).  Sections that are skipped are walked line by line: only the directive words at
// the start of a line count there (nested conditionals carry their own #endif).
//
// PreprocessHeader runs until the input ends or, at its own level, it meets #else, #elif,
// #elseif or #endif (a stray one at the top level ends the output there); *outPosition is the
// end or that "#".  Conditionals nest at most MAX_HEADER_NESTING deep (SCRIPT_ILLEGAL_TOKEN
// beyond).
//
// Errors carry the current source name and the line and column of the header text (counted from
// engine->sourceStart); a malformed condition gives 0x100E without a message.  Macros defined
// before an error stay.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>
#include <vector>

constexpr int MAX_HEADER_NESTING = 256;

// The platform macro that hosts on Linux predefine (DefineHostMacro) before compiling scripts,
// where Windows hosts define "_WINDOWS": headers choose their Linux declarations with
// #ifdef _LINUX.
constexpr char16_t LINUX_PLATFORM_MACRO[] = u"_LINUX";

// Where the output continues from the header: from outputOffset on, the output is a copy of
// the header text at `header` (fixed: a macro's value, standing for the macro name at `header`).
struct HeaderAnchor {
    uint32_t outputOffset;
    const char16_t* header;
    bool fixed;
};

// The output: *output (new[], replaced by a larger one when needed) of *capacity units, of which
// *written are used; a NUL is kept at *written.
// With `anchors`, each run of output is recorded with the header text it came from, in output
// order, so that positions in the output can be traced back (MapToHeader).
uint32_t PreprocessHeader(ScriptEngine* engine, char16_t** output, uint32_t* capacity, uint32_t* written,
                          const char16_t* position, const char16_t* end, const char16_t** outPosition,
                          std::vector<HeaderAnchor>* anchors = nullptr);

// The header position that produced `position` of the output (null before the first anchor).
const char16_t* MapToHeader(const std::vector<HeaderAnchor>& anchors, const char16_t* output,
                            const char16_t* position);

// A macro without value that the host defines before compiling (the engine's parameter 32):
// 0; SCRIPT_INVALID_PARAMETER for a null or empty name; 8 when memory ran out.  A macro of that
// name that exists already stays as it is.
uint32_t DefineHostMacro(ScriptEngine* engine, const char16_t* name);

// The condition after #if / #elif / #elseif at position: *value 0 or 1, *outPosition where the
// expression ended (its line is not left).  0 or 0x100E.
uint32_t EvaluateHeaderCondition(ScriptEngine* engine, const char16_t* position, const char16_t* end, uint8_t* value,
                                 const char16_t** outPosition);

// Skips lines to the end of a conditional section: mode 0 stops at the "#" of the section's
// #else / #elif / #elseif / #endif, mode 1 only at its #endif; the end of the input stops it too.
uint32_t SkipConditionalSection(ScriptEngine* engine, const char16_t* position, const char16_t* end,
                                const char16_t** outPosition, int mode);
