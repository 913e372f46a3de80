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
//   CHAR8, CHAR16  one character at most;
//   BOOL       True or False, in any case, white space around it allowed;
//   DATE, FILETIME  a date (and time) as the grid's date editor reads it, in the date and time
//              formats of the editor's settings (editor/core/typeddate.h).
// Texts (ASTR, USTR) have no such form here (their characters are checked elsewhere) and
// always fit.  No locale; the date types read the settings' formats at each call.
#pragma once

#include <cstdint>
#include <string>

// Whether text is a value of a field of `type` (fieldLength: ARRAY's length in bytes).
bool FieldValueFits(uint32_t type, uint32_t fieldLength, const char16_t* text);
// What a field of `type` holds, as the refusal names it ("whole numbers from -128 to 127").
std::u16string FieldValueForm(uint32_t type, uint32_t fieldLength);
// Whether a text read from an import file is a value of its field: as FieldValueFits, except
// that an empty text stands for the field's zero value, a UINT32 or OBJECTID also takes the
// signed 32-bit number that the export writes for it (-1 for 4294967295), an ARRAY takes its
// hexadecimal digits in whole pairs and no prefix, and characters (CHAR8, CHAR16) and texts
// keep the import's own reading.
bool ImportedValueFits(uint32_t type, uint32_t fieldLength, const char16_t* text);
// The refusal of such a text: "<where> <number>[ (line <fileLine> of the file)]: the field
// "<name>" holds <form>; "<text>" is not such a value." (where: "Data row" or "Row"; fileLine 0
// leaves the line out; the text cut to 40 characters).
std::u16string UnfitImportMessage(const char16_t* where, uint64_t number, uint64_t fileLine, const char16_t* fieldName,
                                  uint32_t type, uint32_t fieldLength, const char16_t* text);
// The message that refuses text for the field named fieldName: the field, its range or form,
// the text (cut to 40 characters) and that the field keeps its value.
std::u16string UnfitValueMessage(const char16_t* fieldName, uint32_t type, uint32_t fieldLength,
                                 const char16_t* text);
