// VT_DECIMAL values of the automation runtime: a 96-bit magnitude (Hi32:Lo64), a scale of 0 to
// 28 decimal places and a sign (0x80 negative), the value being magnitude / 10^scale.
#pragma once

#include <quarncom.h>

#include <string>
#include <string_view>

namespace decimal {

// Whether the scale and sign bytes are ones a decimal may hold.
bool Valid(const DECIMAL& value);
// The exact text: optional '-', the digits, a '.' and the fraction without trailing zeros.
std::u16string Format(const DECIMAL& value);
// The value of the integral part when the value is a whole number of at most 64 bits: S_OK
// with *negative set; S_FALSE when it has a fraction or more bits.
HRESULT WholeNumber(const DECIMAL& value, uint64_t* magnitude, bool* negative);
// Parses a decimal number text (white space around it, an optional sign, digits with one
// optional point, an optional exponent).  Digits beyond what 96 bits and 28 places hold are
// rounded half to even.  DISP_E_TYPEMISMATCH for no number, DISP_E_OVERFLOW for a whole part
// beyond 96 bits.
HRESULT Parse(std::u16string_view text, DECIMAL* value);
// A decimal of a 64-bit magnitude and a sign.
DECIMAL FromInteger(uint64_t magnitude, bool negative);

} // namespace decimal
