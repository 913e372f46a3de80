// The layout rule of fixed-size fields, shared by the engine's schema check and the editor's
// schema editor so that both compute the same offsets.
//
// Every field type has a size (the fixed size of a fixed type, the minimum of a variable one;
// ARRAY's size is its record's length, 0 here) and an alignment (1 for ARRAY and for the
// variable types, which are never padded).  A fixed field is aligned to min(packing, type
// alignment); the packing comes from the schema flags (PACK_MASK: 0x10 packs to 1 byte, 0x20
// to 2, 0x30 to 4, anything else to 8).  Header-only and free of engine state.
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

inline bool IsFixedFieldType(uint32_t type) {
    return (type & 1) != 0;
}

// The packing of fixed fields selected by a schema's flags.
inline uint32_t SchemaPacking(uint32_t flags) {
    switch (flags & CQuarnix::PACK_MASK) {
        case 0x10:
            return 1;
        case 0x20:
            return 2;
        case 0x30:
            return 4;
        default:
            return 8;
    }
}

// The alignment a fixed field of this type gets under packing (1 for ARRAY and unknown types).
inline uint32_t FixedFieldAlignment(uint32_t type, uint32_t packing) {
    uint32_t size = 0, alignment = 1;
    if (!FieldTypeLayout(type, &size, &alignment)) return 1;
    return alignment < packing ? alignment : packing;
}

// The padding that brings running up to a multiple of alignment.
inline uint32_t FieldPadding(uint32_t running, uint32_t alignment) {
    return (alignment - running % alignment) % alignment;
}
