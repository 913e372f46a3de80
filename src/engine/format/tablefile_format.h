// The layout of a table file's header (".qst").  Little-endian; read whole at offset 0.  The
// table code owns the file; the index file's build and the commit-time index updates read the
// object-ID table and the records through the fields below.
#pragma once

#include <cstdint>

// The header of a table file (176 bytes at offset 0); the fields that the core reads.
struct TableHeader_tag {
    char magic[4];            // "QRNT"
    uint16_t majorVersion;    // 1
    uint16_t minorVersion;    // 5
    uint32_t objectIdBase;    // +8
    uint32_t schemaSize;      // +12
    uint32_t objectHeader;    // +16
    uint32_t fixedSize;       // +20
    uint32_t minimumSize;     // +24
    uint32_t expectedSize;    // +28
    uint64_t objectIdsIssued; // +32
    uint64_t firstDeletedId;  // +40
    uint64_t deletedIdCount;  // +48
    uint64_t recordsStart;    // +56
    uint64_t firstFreeBlock;  // +64
    uint64_t recordsEnd;      // +72
    uint64_t journalOldEnd;   // +80
    uint64_t journalEnd;      // +88
    uint64_t journalNewEnd;   // +96, nonzero while an update is pending
    uint8_t journal[72];      // +104
};
static_assert(sizeof(TableHeader_tag) == 176, "the table-file header is 176 bytes");
