// The smallest forms of the transaction, member-slot and log routines that the control file
// and the database operations call.  The member-slot routines are complete; the log routines
// answer ENGINE_NOT_BUILT wherever a log would have to be read or written, and the table-file
// header is read and checked but not repaired.  The transaction and log code replaces this
// file.
#pragma once

#include "core/metadata.h"

#include <cstdint>

// The header of a log file (112 bytes at offset 0).
struct LogFileHeader_tag {
    char magic[4];        // "QRNL" single log, "QRNO" numbered log file
    uint8_t majorVersion; // 1
    uint8_t minorVersion; // 0
    uint16_t fileNumber;  // numbered files; 0 in the single log
    uint64_t indexRoot;   // +8, root page of the transaction index; 0 = no block
    uint64_t firstFree;   // +16
    uint64_t endOfData;   // +24
    uint8_t journal[80];  // +32, the header's update journal
};
static_assert(sizeof(LogFileHeader_tag) == 112, "the log-file header is 112 bytes");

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
