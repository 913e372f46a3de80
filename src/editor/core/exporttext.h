// The texts of the table export: one field's stored value as the delimited format writes it
// (8-bit) or as the XML format writes it (UTF-8, escaped), names as XML element names, and
// the end of a SUB_TABLE row.  Nothing is read at or beyond `end`.
#pragma once

#include "quarnix.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace exporttext {

// UTF-16 text as 8-bit text: units up to 0xFF become the byte of the same value, others are
// left out.
void AppendNarrow(std::string* out, const char16_t* text);
// A name as an XML element name in UTF-8: characters that XML names do not allow (at the
// start or anywhere) become "_"; an empty or missing name is "_".
std::string XmlName(const char16_t* name);
// The field's text appended to out; returns the position after the value (for variable
// types; fixed types return at + their size).  *complete is cleared for a type without a text
// form.  xml: the XML format's texts (escaped UTF-8, BOOL by bit 0, points separated by a
// blank); else the delimited format's (8-bit, quotes as \" and LF as CR LF in texts).
const uint8_t* AppendFieldText(std::string* out, uint32_t type, uint32_t length, const uint8_t* at,
                               const uint8_t* end, bool xml, bool* complete);
// Where the SUB_TABLE row at row ends (after its last field), never beyond end.
const uint8_t* RowEnd(const CQuarnix::SchemaField* fields, uint32_t count, const uint8_t* row, const uint8_t* end);
// The export's text of a FLOAT64 (31 significant digits, trailing fraction zeros removed, the
// decimal point kept).
void AppendFloat(std::string* out, double value);

} // namespace exporttext
