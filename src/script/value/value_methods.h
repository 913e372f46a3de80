// The value members that read or write the memory behind a POINTER, in a form that says whether
// that is allowed.  The exported members are these with permission (a host vouches for the
// memory it hands over); the interpreter's built-in value methods pass whether the running
// script may bind natives, so that a script without that right never reads or writes through a
// pointer (Substring gives NONE, WString the empty text, Copy writes and reads nothing).
// Position never searches behind a POINTER (the search would have no bound).
#pragma once

#include "script/value/wendal_export.h" // first: the exported classes keep default visibility

namespace value {

TVariable SubstringOf(const TVariable& v, long long start, long long count, bool pointersAllowed);
const char16_t* WStringOf(TVariable* v, unsigned int format, bool pointersAllowed);
void CopyInto(TVariable* v, const TVariable& source, long long offset, long long count, bool pointersAllowed);

} // namespace value
