// Search keys of QuarnixLib: the VARIANT a client gives to IQuarnix::ReadObject,
// IQuarnix::DeleteObject or a spatial or temporal search turned into the value record that the
// engine takes for the index, laid out from the table's schema block.
//
// Index 0 (object ID): 8 bytes for a table with 64-bit object IDs, else 4, from the VARIANT or
// from the first element of a one-dimensional VT_ARRAY|VT_VARIANT.  Signed types (VT_I1, VT_I2,
// VT_I4) are sign-extended, unsigned ones zero-extended, except that a 32-bit ID takes the
// 16-bit value of VT_I2/VT_UI2 as it stands; VT_R4 and VT_R8 holding a whole number count as
// that integer; a VT_I8/VT_UI8 or real for a 32-bit ID must lie from -2^31 to 2^32 - 1 (else
// DISP_E_OVERFLOW); any other type gives ID 0.
//
// Indexes 1 to indexTotal (the schema's index records 0 to indexTotal - 1) take a
// one-dimensional VT_ARRAY|VT_VARIANT, one element per segment (per coordinate or bound for
// spatial and temporal trees), used in order and never beyond the array's end; a missing
// element (past the end, VT_EMPTY, VT_NULL or VT_ERROR) leaves its place zero.  A number takes
// a number's place when it fits exactly: an integer of any width (VT_INT and VT_UINT
// included), or a VT_R4 / VT_R8 / VT_CY / VT_DECIMAL holding a whole number, where an integer
// goes; any number whose value the place holds where a float goes (VT_CY and VT_DECIMAL
// through the nearest double).  A number that does not fit is refused (DISP_E_OVERFLOW), as is
// a VARIANT of another kind in a number's place (DISP_E_TYPEMISMATCH) and a VT_DECIMAL whose
// scale or sign byte no decimal holds (E_INVALIDARG, as the coercions refuse it); a refused
// element gives no key.  An array whose elements do not match its VARIANT type is refused (E_INVALIDARG).
//   Spatial tree: the index's length in 32-bit words (4 or 6), word i from element i
//     (a number from -2^31 to 2^32 - 1, as its low 32 bits).
//   Temporal tree of two DATE segments (length 2 words): two u32 day numbers (VT_DATE, and
//     every other number, as an automation date's calendar day counted from 1 January 1601,
//     without a time-zone change); otherwise two 64-bit FILETIME values (signed integers
//     sign-extended, unsigned ones zero-extended, VT_I8/VT_UI8 as they are, VT_DATE as local
//     time made a UTC FILETIME).  A VT_DATE converts as the database object's writes convert
//     it, so a key finds what was written with that date; so do VT_R4, VT_R8, VT_CY and
//     VT_DECIMAL, which are automation dates there, and for a day an integer too (for a
//     FILETIME an integer is the stored value itself).  Both bounds must be given
//     (E_INVALIDARG otherwise).
//   B+Tree: per segment, by its field (-1 object ID, -2 row number, a field number in the
//     engine's field-record numbering, sub-fields included; -1 and -2 take a VT_I4/VT_UI4 as
//     it stands): BOOL 1 byte (VT_BOOL, lowest bit, or the number 0 or 1), CHAR8/INT8,
//     UINT8, CHAR16/INT16, UINT16, INT32, UINT32/OBJECTID, INT64/OBJECTID64 and UINT64 the
//     number in the type's range, FLOAT32 and FLOAT64 the number, DATE 4 bytes (a VT_DATE, or
//     any other number as an automation date, as the writes take it: its day), FILETIME 8
//     bytes (an integer as it stands, or an automation
//     date as above), ARRAY the field's length (the first bytes of a VT_ARRAY of VT_I1/VT_UI1),
//     USTR the UTF-16 text of a VT_BSTR and a zero unit (a text with a zero unit inside its
//     length is refused with valueconv::kTextWithNul: it would find the shorter text; another
//     scalar, a number, date or boolean, as its text as the writes coerce it; any other VARIANT
//     is refused, DISP_E_TYPEMISMATCH), ASTR the
//     8-bit text as the database object stores ASTR values (the text as for USTR; units up to
//     0xFF as that byte; a text with another unit is refused, DISP_E_OVERFLOW) and a zero byte (the engine's value form, not two bytes a unit); types that
//     hold no key value (SBSTR, BSTR, SUB_TABLE, RECT, CUBE, patterns) and field numbers past
//     the last record take no place.
//   List and pattern indexes get no key.
// No key is built (null) without a schema, for an index number past indexTotal, a key VARIANT
// that is not such an array, a list or pattern index, or when memory runs out; the engine
// then reports the missing key for the modes that need one.
#pragma once

#include <quarncom.h>

#include <quarnix.h>

#include <cstddef>
#include <memory>

// The key for `index` of the table described by `schema` (a block as GetTableSchema returns
// it; null: no key), or null for no key.  A key of no bytes is still a buffer.  `size`, when
// given, receives the key's length in bytes; `refused`, when given, the refusal of an element
// that cannot take its place exactly (no key then).
std::unique_ptr<unsigned char[]> BuildKeyFromVariant(const CQuarnix::Schema* schema, unsigned int index,
                                                     const VARIANT& key, size_t* size = nullptr,
                                                     HRESULT* refused = nullptr);

// Whether `key` is a single value (no array, and not VT_EMPTY, VT_NULL or VT_ERROR) given for an
// index that takes one element a segment or a bound (a B+Tree, spatial or temporal tree): it
// builds no key, and a search mode that needs one refuses it, naming the key.
bool IsScalarForSegments(const CQuarnix::Schema* schema, unsigned int index, const VARIANT& key);
