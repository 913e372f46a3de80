// Whether a text typed for a field is a value of that field, and the message that refuses one
// that is not.
//
// The grid's cells store a typed text through ParseFieldValue (valuetext.h), which makes some
// value of any text: it clamps and cuts numbers to the field's width, reads letters as 0 and
// skips what is not a hexadecimal digit.  The grid therefore reads a typed text here first and
// stores it only when it is a value of the field, so that no other value is made of it:
//   integers   an optional sign and decimal digits (white space around them allowed), in the
//              field's range; unsigned fields take no minus sign;
//   FLOAT32/64 a decimal number as the C library reads it (digits, point, exponent), finite and,
//              for FLOAT32, no larger than the largest single-precision value;
//   RECT/CUBE  two corners "(x,y) (x,y)" or "(x,y,z) (x,y,z)" of 32-bit integers;
//   PATTERN2D/3D  points "(x,y)" or "(x,y,z)" of 32-bit integers, one after the other (a line
//              each as the grid writes them), none for an empty pattern;
//   SBSTR, BSTR, ARRAY  hexadecimal digits, two to a byte, with white space between them
//              (ARRAY: after an optional Bx prefix, at most its length in bytes; SBSTR: at most
//              65533 bytes);
//   CHAR8, CHAR16  one character at most.
// Texts (ASTR, USTR), BOOL and the date types have no such form here (their characters and
// their editors are checked elsewhere) and always fit.  Pure functions, no locale.
#pragma once

#include <cstdint>
#include <string>

// Whether text is a value of a field of `type` (fieldLength: ARRAY's length in bytes).
bool FieldValueFits(uint32_t type, uint32_t fieldLength, const char16_t* text);
// What a field of `type` holds, as the refusal names it ("whole numbers from -128 to 127").
std::u16string FieldValueForm(uint32_t type, uint32_t fieldLength);
// The message that refuses text for the field named fieldName: the field, its range or form,
// the text (cut to 40 characters) and that the field keeps its value.
std::u16string UnfitValueMessage(const char16_t* fieldName, uint32_t type, uint32_t fieldLength,
                                 const char16_t* text);
