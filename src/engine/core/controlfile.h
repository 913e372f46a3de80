// The control file's header as the engine reads it (76 bytes, little-endian).
#pragma once

#include <cstdint>

struct ControlFileHeader {
    char magic[4];                // "QRNC"
    uint16_t majorVersion;        // 1
    uint16_t minorVersion;        // 2
    uint32_t tableCount;          // +8
    uint32_t recordLength;        // +12, table records in UTF-16 code units
    uint32_t memberSlotOffset;    // +16, also the end of the table list area
    uint32_t flags;               // +20, bit 0 cyclical logging
    uint16_t cyclicalLogHours;    // +24
    uint16_t cyclicalLogSize;     // +26, megabytes
    uint16_t cyclicalCurrMin;     // +28
    uint16_t cyclicalCurrMax;     // +30
    uint32_t exclusiveOwner;      // +32, locked by the exclusive transaction
    uint32_t exclusiveCommit;     // +36
    uint32_t journalOldEnd;       // +40
    uint32_t journalStagedEnd;    // +44
    uint32_t journalStagedStart;  // +48, 0 when no change is pending
    uint32_t journalChecksum;     // +52
    uint16_t journalKind;         // +56
    uint16_t journalFileVersion;  // +58
    uint32_t journalTableId;      // +60
    uint32_t journalTableCount;   // +64
    uint32_t journalRecordLength; // +68
    uint32_t journalSlotOffset;   // +72
};

static_assert(sizeof(ControlFileHeader) == 76, "the control-file header is 76 bytes");
