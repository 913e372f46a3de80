// The structured-text side of the value members: which reader TVariable::SetStructure runs for
// a format code and which writer turns a structure into text (ToString, WString, AString).
//
// Contract:
//  - SetStructure empties the value (keeping its heap buffer), runs the reader without an
//    engine and, on failure, empties the value again and makes the options/error value an
//    ERROR_MSG with the reader's code and message; on success the options value is untouched.
//  - StructureToString runs the writer of the format code; StructureAString writes XML,
//    canonical XML, HTML, PHP array and JSON texts, and the engine's notation for other codes.
#pragma once

#include "script/value/value.h"

namespace value {

// ToString of a structure: the text of the format's writer in a new value.
TVariable StructureToString(const TVariable* s, unsigned int format, TVariable& options);
// The notation (UTF-16) or a format's 8-bit text, kept in the structure's own heap buffer.
const char16_t* StructureWString(TVariable* s);
const char* StructureAString(TVariable* s, unsigned int format);

} // namespace value
