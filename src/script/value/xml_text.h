// The text rules of XML element texts that the reader applies and the writers keep to (xml.h):
// which bytes are white space, and when a text reads as a typed value (a time, a decimal, an
// integer, a character literal, true or false) rather than as an ASTRING.  The
// writers guard a text the reader would skip or type, so that what they write reads back as
// text.
#pragma once

#include "script/value/engine_values.h"

namespace xml_text {

inline bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The typed value of a text [p, e) (the run up to "<", white space before it skipped) into v;
// false when it stays text.  A time may have white space after it; a number or a Boolean must
// fill the whole run.
bool TypedText(const char* p, const char* e, TVariable* v);

} // namespace xml_text
