// Reading the entries of a complete log block before any of it is replayed.
//
// A block's body (block offset 32 up to its length) holds entry-count entries, each a 24-byte
// head and a body:
//   "QRNS" table change: u32 table ID, u32 kind, u32 extra word, u64 body length, the body;
//          kinds 34, 37 and 39 start their body with u32 table ID, u32 lock order, the table
//          name and the index path (UTF-16, each NUL-terminated), 34 and 39 then the schema.
//   "QRND" table data:   u32 table ID, u64 deleted count, u64 records length, the deleted IDs
//          (4 or 8 bytes each, by the table's ID width), the records {u32 n, n bytes, zeros to
//          a multiple of 4}, each an object's stored form {u16 signature, object ID, fields}.
//
// ReadLogEntries checks every count and length against the block before the replay touches
// a file, so that a damaged or crafted block is refused whole (CORRUPT_LOG_ENTRY) instead of
// being applied in part: every entry and every part of it ends inside the block; deleted IDs
// and record IDs are at least 1, below 2^63 (bit 63 marks a deleted entry in a table file) and
// strictly ascending within their list; a record holds at least the object header, its
// signature is not 0 (a computed signature never is) and the records fill their part exactly;
// a table name is usable as a file name part.  An unknown
// magic stops the walk with UNCLASSIFIED.
//
// The ID width of a table-data entry is the table's; for a table that no longer exists (the
// replay skips its entry) the width is the one under which the entry's records read exactly
// (4 first), so that the walk can step over the entry.
#pragma once

#include <cstdint>
#include <vector>

struct LogEntryView {
    bool tableData;          // "QRND"; else "QRNS"
    uint32_t tableId;
    uint32_t kind;           // QRNS: the table-change kind
    uint32_t extra;          // QRNS: the extra word
    uint32_t idWidth;        // QRND: 4 or 8
    uint64_t offset;         // of the entry's head, from the start of the body
    uint64_t deletedCount;   // QRND
    uint64_t bodyOffset;     // QRNS: the body; QRND: the deleted IDs
    uint64_t bodyLength;     // QRNS: the body length; QRND: the IDs' bytes
    uint64_t recordsOffset;  // QRND
    uint64_t recordsLength;  // QRND
    // QRNS kinds with a name: the name, at bodyOffset + 8, and the path after it (its length
    // in characters without the NUL; pathPresent when the path's NUL lies inside the body),
    // and where the schema begins.
    uint64_t nameChars, pathChars;
    bool pathPresent;
    uint64_t schemaOffset;
};

// The ID width of a table (4 or 8), or 0 when the table does not exist.
using LogTableWidth = uint32_t (*)(void* context, uint32_t tableId);

// Reads the entry heads of a block body of length bytes holding count entries into *entries.
// Returns 0, CORRUPT_LOG_ENTRY or UNCLASSIFIED (unknown magic) as bare engine codes.
uint32_t ReadLogEntries(const uint8_t* body, uint64_t length, uint32_t count, LogTableWidth width, void* context,
                        std::vector<LogEntryView>* entries);
