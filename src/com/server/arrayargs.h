// Array arguments of QuarnixLib's engine object: a client's SAFEARRAY checked for its
// dimensions, element count and type, and converted to the element width the engine reads.
//
// ViewArgument follows references (VT_BYREF, a VARIANT holding a VARIANT) and reports:
//   - no array: the VARIANT holds no array;
//   - E_INVALIDARG: an array of more or fewer than one dimension, or one whose element size
//     does not match its type (the engine is never handed elements it could read past);
//   - the one-dimensional array's element type, count and data.
// ConvertIntegers turns the elements of an integer array (VT_I1 .. VT_UI8, VT_INT, VT_UINT)
// or of a VARIANT array holding integers into `width`-byte little-endian integers: elements of
// the same width are taken bit for bit; others must hold a value the target range holds
// (signed or unsigned as asked), else DISP_E_OVERFLOW.  Any other element type gives
// E_INVALIDARG.
#pragma once

#include <quarncom.h>

#include <cstdint>
#include <vector>

struct ArrayArgument {
    bool present = false; // an array was given
    VARTYPE type = VT_EMPTY;
    uint32_t count = 0;
    const void* data = nullptr;
};

HRESULT ViewArgument(const VARIANT& value, ArrayArgument* array);
// Whether a client's array can be read as `count` elements of `type` at pvData: one dimension,
// data behind a non-empty array, the element size of the type, and the owning feature
// (FADF_BSTR, FADF_UNKNOWN, FADF_DISPATCH, FADF_VARIANT) that the type has, and no other; a
// descriptor that names its element type (FADF_HAVEVARTYPE) names one of that size, and its
// last index is a 32-bit number.
bool ArrayHolds(const SAFEARRAY* array, VARTYPE type);
HRESULT ConvertIntegers(const ArrayArgument& array, uint32_t width, bool targetSigned, std::vector<uint8_t>* out);
// Whether the array's element type is one ConvertIntegers may take (an integer type, or VARIANT
// elements, which it reads one by one): a check that reads no element, made before a count is.
bool MayHoldIntegers(const ArrayArgument& array);
