// The layout of a transaction log file's header (".qsl", or a numbered log file of cyclical
// logging).  Little-endian; read and written whole at offset 0.  The log code reads and writes
// it; the control file's recovery reads it to find a log's end.
#pragma once

#include <cstdint>

// The header of a log file (112 bytes at offset 0).
struct LogFileHeader_tag {
    char magic[4];        // "QRNL" single log, "QRNO" numbered log file
    uint8_t versionMajor; // 1
    uint8_t versionMinor; // 0
    uint16_t fileNumber;  // numbered files; 0 in the single log
    uint64_t indexRoot;   // +8, root page of the transaction index; 0 = no block
    uint64_t firstFree;   // +16
    uint64_t endOfData;   // +24
    uint8_t journal[80];  // +32, the header's update journal
};
static_assert(sizeof(LogFileHeader_tag) == 112, "the log-file header is 112 bytes");
