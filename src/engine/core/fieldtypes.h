// The size table of the field types: the one place that says how many bytes a value of each
// type takes, read by the object buffer walks, the schema check, the automation server's value
// conversion and the editor.
//
// Odd type codes are fixed-size, even codes variable-size.  Every type of the table has a size
// (the fixed size of a fixed type, the minimum stored form of a variable one; ARRAY's size is
// its record's length, 0 in the table) and an alignment (1 for ARRAY and for the variable
// types, which are never padded).  A code outside the table (0, 1, 16, 29, 44 and up, ...) has
// neither.  Header-only, free of engine state; needs nothing but the public type codes.
#pragma once

#include "quarnix.h"

#include <cstdint>

// Size and alignment of a field type; false for a code outside the type table.
inline bool FieldTypeLayout(uint32_t type, uint32_t* size, uint32_t* alignment) {
    switch (type) {
        case CQuarnix::BOOL:
        case CQuarnix::CHAR8:
        case CQuarnix::INT8:
        case CQuarnix::UINT8:
            *size = *alignment = 1;
            return true;
        case CQuarnix::CHAR16:
        case CQuarnix::INT16:
        case CQuarnix::UINT16:
            *size = *alignment = 2;
            return true;
        case CQuarnix::INT32:
        case CQuarnix::UINT32:
        case CQuarnix::FLOAT32:
        case CQuarnix::DATE:
        case CQuarnix::OBJECTID:
            *size = *alignment = 4;
            return true;
        case CQuarnix::INT64:
        case CQuarnix::UINT64:
        case CQuarnix::FLOAT64:
        case CQuarnix::OBJECTID64:
            *size = *alignment = 8;
            return true;
        case CQuarnix::FILETIME:
            *size = 8;
            *alignment = 4;
            return true;
        case CQuarnix::ARRAY:
            *size = 0;
            *alignment = 1;
            return true;
        case CQuarnix::RECT:
            *size = 16;
            *alignment = 4;
            return true;
        case CQuarnix::CUBE:
            *size = 24;
            *alignment = 4;
            return true;
        case CQuarnix::ASTR:
            *size = 1;
            *alignment = 1;
            return true;
        case CQuarnix::USTR:
        case CQuarnix::SBSTR:
            *size = 2;
            *alignment = 1;
            return true;
        case CQuarnix::BSTR:
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D:
        case CQuarnix::SUB_TABLE:
            *size = 4;
            *alignment = 1;
            return true;
        default:
            return false;
    }
}

// Whether the code is a fixed-size one (any odd code, inside the table or not).
inline bool IsFixedFieldType(uint32_t type) {
    return (type & 1) != 0;
}

// Bytes of the fixed value of a field record of this type and length: the type's size, the
// record's length for ARRAY; -1 for a variable type or an odd code outside the table.
inline int64_t FixedValueSize(uint32_t type, uint32_t length) {
    uint32_t size = 0, alignment = 1;
    if (!IsFixedFieldType(type) || !FieldTypeLayout(type, &size, &alignment)) return -1;
    return type == CQuarnix::ARRAY ? length : size;
}
