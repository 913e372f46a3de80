// The layout rule of fixed-size fields, shared by the engine's schema check and the editor's
// schema editor so that both compute the same offsets.
//
// The sizes and alignments of the types come from the type table (core/fieldtypes.h).  A fixed
// field is aligned to min(packing, type alignment); the packing comes from the schema flags
// (PACK_MASK: 0x10 packs to 1 byte, 0x20 to 2, 0x30 to 4, anything else to 8).  Header-only
// and free of engine state.
#pragma once

#include "core/fieldtypes.h"
#include "quarnix.h"

#include <cstdint>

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
