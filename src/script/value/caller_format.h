// Printf formats that a caller (a host or a running script) hands to the value conversions.
//
// Contract: a format is accepted only when it holds exactly one conversion that fits the
// argument the conversion will pass, plus any number of "%%":
//  - an integer: d i u x X o c, with no size prefix or h, l, ll, I64, I32 (Windows widths: h and
//    l and I32 format the low 32 bits, ll and I64 all 64);
//  - a double: f F e E g G;
//  - a text: s.
// Flags (- + space 0 #) and a decimal width and precision of at most 5 digits each may stand in
// front; '*' and '%n' are refused, as is anything else.  FormatCaller writes into a buffer sized
// from the format, the width, the precision and the argument, so no output is ever cut or
// overruns; a refused format gives false.
#pragma once

#include <cstdint>
#include <string>

namespace value {

enum class CallerArgument { Integer, Decimal, Text };

bool FormatCaller(const char* format, CallerArgument kind, int64_t integer, double decimal, std::string* out);
bool FormatCallerW(const char16_t* format, CallerArgument kind, int64_t integer, double decimal, const char16_t* text,
                   std::u16string* out);

} // namespace value
