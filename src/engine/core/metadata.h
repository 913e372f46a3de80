// MetaData: the engine's record of one database, shared by the CQuarnix objects that were
// assigned from one another.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

class Table;
struct ControlFileHeader;

// Number of scratch buffers of a record; they are numbered 1 to SCRATCH_BUFFERS.
constexpr unsigned SCRATCH_BUFFERS = 7;

struct MetaData {
    HANDLE databaseMutex = nullptr; // null while no database is open
    HANDLE logMutex = nullptr;
    HANDLE secondMutex = nullptr; // the first-opener mutex
    HANDLE controlFile = INVALID_HANDLE_VALUE;
    HANDLE logFile = INVALID_HANDLE_VALUE;
    // The database folder with its trailing separator and a terminating 0, followed by the
    // control file's base name.  Owned (std::malloc).
    char16_t* folder = nullptr;
    void* secondPath = nullptr;             // owned (std::malloc)
    char16_t* baseName = nullptr;           // points into folder
    char16_t* errorText = nullptr;          // the last error text, owned (std::malloc); null when none
    uint8_t* scratch[SCRATCH_BUFFERS] = {}; // owned (std::malloc); use Scratch()/GrowScratch()
    uint32_t scratchCapacity[SCRATCH_BUFFERS] = {};
    uint32_t pathLength = 0; // characters of the control file's full path without its extension
    uint32_t reserved = 0;
    // 0 no transaction, 1 exclusive, 0xFFFFFFFF lock-free, otherwise the shared transaction's
    // number (the owner word of its member slot).
    uint32_t transactionNumber = 0;
    // Control-file offset of the byte range the transaction holds: 32 (the exclusive range) or
    // its member slot; 0 when it holds none.
    uint64_t memberSlotOffset = 0;
    uint32_t slotAreaOffset = 0; // member-slot area offset of the control file at begin
    // The table ID (not the lock order) of the table that holds the transaction's lock
    // position; every place that moves, gives back or frees the position finds the table by
    // this ID.
    uint32_t lockTableOrder = 0;
    uint32_t* lockPositionKey = nullptr; // key buffer borrowed from that table's lock-order index
    uint64_t lockPositionId = 0;
    uint32_t ownerThread = 0; // thread that began the transaction

    // Sharing between CQuarnix objects: the number of objects that hold this record, and the
    // root of the open-table tree (each object's second field mirrors it).
    uint32_t shareCount = 1;
    Table* openTables = nullptr;

    MetaData() = default;
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;
    // Frees the scratch buffers, the folder and second path buffers and the error text.  It
    // closes nothing: CQuarnix::CloseDatabase does that first.
    ~MetaData();

    bool DatabaseOpen() const { return controlFile != INVALID_HANDLE_VALUE; }

    void FreeErrorText();
    // Replaces the error text by text (allocated with std::malloc, may be null).
    void SetErrorText(char16_t* text);

    // Scratch buffer n (1 to 7) and its capacity in bytes.
    uint8_t* Scratch(unsigned n) const { return scratch[n - 1]; }
    uint32_t ScratchCapacity(unsigned n) const { return scratchCapacity[n - 1]; }
    // Makes scratch buffer n hold at least need bytes, growing it to need rounded up to a
    // multiple of granularity (its contents are kept).  Returns the buffer, or null when the
    // memory cannot be had (the caller reports Windows code 8); the old buffer then stays.
    uint8_t* GrowScratch(unsigned n, uint64_t need, uint32_t granularity = 1024);
    // Frees buffers 1 to 3 above 4096 bytes and 4 to 7 above 2048 bytes; with force, all.
    void TrimScratchBuffers(bool force);

    // Control file: re-reads the header into the caller's copy and brings the record up to
    // date, finishing a pending change when the caller holds a locked range.
    uint64_t SyncControlFile(ControlFileHeader* header);
};
