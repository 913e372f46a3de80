// The layout of a table file's header (".qst").  Little-endian; read whole at offset 0.  The
// table code owns the file; the index file's build and the commit-time index updates read the
// object-ID table and the records through the fields below.
#pragma once

#include <cstdint>

// The header of a table file (176 bytes at offset 0).  Bytes 80 to 175 are the journal of an
// update of the file and are all zero when none is pending (core/tablefile.h).
struct TableHeader_tag {
    char magic[4];            // "QRNT"
    uint16_t versionMajor;    // 1
    uint16_t versionMinor;    // 5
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
    uint64_t journalOldEnd;   // +80, end of the records before the update; 0 once moves are done
    uint64_t journalEnd;      // +88, end of the journal entries
    uint64_t journalNewEnd;   // +96, end of the records after the update; nonzero = pending
    uint32_t journalChecksum; // +104, XorChecksum32 of bytes 112-175 and the entries
    uint32_t journalTransaction;  // +108, the committing member's transaction number
    uint64_t journalFreeCount;    // +112, free-block entries
    uint64_t journalObjectCount;  // +120, object entries
    uint64_t newRecordsStart;     // +128, new value of field 56
    uint64_t newFirstFreeBlock;   // +136, new value of field 64
    uint64_t journalIdLimit;      // +144, one past the highest object ID the update touches
    uint64_t newObjectIdsIssued;  // +152, new value of field 32
    uint64_t newFirstDeletedId;   // +160, new value of field 40
    uint64_t newDeletedIdCount;   // +168, new value of field 48
};
static_assert(sizeof(TableHeader_tag) == 176, "the table-file header is 176 bytes");
