// The layout of a transaction log file (".qsl", or a numbered log file of cyclical logging).
// Little-endian.  The log code (log/logfile.h) reads and writes it; the control file's
// recovery reads the header to find a log's end.
//
//   0      112-byte header (LogFileHeader_tag)
//   112..  pages of the transaction index (320 bytes, LogIndexPage), log blocks (a 32-byte
//          LogBlockHeader_tag, then entries), free blocks (20-byte header {u64 size, u64 next,
//          u32 0xFFFFFFFF}), in any order, up to the end of data (header field 24)
//   past the end of data: the records of a structure update in progress (the journal):
//          page records (u64 page offset + 320-byte page image, 328 bytes) and then 40-byte
//          free-block records (core/freespace.h's FreeSpaceEntry)
#pragma once

#include <cstdint>

// The header of a log file (112 bytes at offset 0).  Bytes 32 to 111 (the journal of an update
// of the file's structure) are all zero whenever no update is in progress.
struct LogFileHeader_tag {
    char magic[4];        // "QRNL" single log, "QRNO" numbered log file
    uint8_t versionMajor; // 1
    uint8_t versionMinor; // 0
    uint16_t fileNumber;  // numbered files; 0 in the single log
    uint64_t indexRoot;   // +8, root page of the transaction index; 0 = no block
    uint64_t firstFree;   // +16, first free block; 0 = none
    uint64_t endOfData;   // +24, where the next appended page or block goes; 112 when new
    uint64_t journalOldEnd;      // +32, end of data before the update (the rollback point)
    uint64_t journalEnd;         // +40, just past the last journal record
    uint64_t journalNewEnd;      // +48, end of data after the update; 0 = no update
    uint64_t journalChecksum;    // +56, XOR-64 of bytes 64..111 and every journal record
    uint64_t journalRoot;        // +64, root page after the update
    uint64_t journalFirstFree;   // +72, first free block after the update
    uint64_t journalBlock;       // +80, the block the update reserves; 0 none
    uint64_t journalBlockLength; // +88
    uint32_t journalPageCount;   // +96, page records
    uint32_t journalFreeCount;   // +100, free-block records
    uint32_t journalTransaction; // +104, transaction number of the reserved block
    uint32_t zero;               // +108
};
static_assert(sizeof(LogFileHeader_tag) == 112, "the log-file header is 112 bytes");

// The head of a log block (32 bytes at the block's offset).
struct LogBlockHeader_tag {
    uint64_t length;       // of the whole block, a multiple of 8
    char magic[4];         // "QRNL" in both forms of the log
    uint32_t transaction;  // the writer's transaction number
    uint32_t entryCount;   // 0 while reserved and not yet written
    uint16_t versionMajor; // engine version at writing (4.8)
    uint16_t versionMinor;
    uint64_t checksum;     // +24, XOR-64 of block bytes 32 .. length - 1; 4-byte lock at +24
};
static_assert(sizeof(LogBlockHeader_tag) == 32, "a log block head is 32 bytes");

// The head of a log entry (24 bytes).  "QRNS" (table change): word = u32 kind + u32 extra word
// (LogEntryKind); "QRND" (table data): word = number of deleted object IDs.  length: the body
// (table change) or the records part (table data) that follows the deleted IDs.
struct LogEntryHead {
    char magic[4];
    uint32_t tableId;
    uint64_t word;
    uint64_t length;
};
static_assert(sizeof(LogEntryHead) == 24, "a log entry head is 24 bytes");

// A page of a log file's transaction index (320 bytes).  Leaf ("il"): value i is the offset
// of the block of key i.  Internal ("in"): count keys and count + 1 child page offsets; child i
// holds the keys below key i, child i + 1 those at or above it.  Keys ascend and may repeat.
struct LogIndexPage {
    uint64_t allocated; // 320, or more when the page took a whole free block
    uint16_t tag;
    uint16_t count; // 0..25
    uint32_t keys[25];
    uint64_t values[26];
};
static_assert(sizeof(LogIndexPage) == 320, "a log index page is 320 bytes");

constexpr uint32_t LOG_HEADER_SIZE = 112;
constexpr uint32_t LOG_JOURNAL_FIELDS = 32; // header bytes 32..111
constexpr uint32_t LOG_SUMMED_FIELDS = 64;  // header bytes 64..111 are in the journal checksum
constexpr uint32_t LOG_PAGE_SIZE = 320;
constexpr uint32_t LOG_PAGE_KEYS = 25;
constexpr uint32_t LOG_PAGE_RECORD = 328;
constexpr uint32_t LOG_FREE_RECORD = 40;
constexpr uint64_t LOG_FIRST_BLOCK = 432; // the first block of a new file (after the root leaf at 112)
constexpr uint32_t LOG_BLOCK_HEAD = 32;
constexpr uint32_t LOG_ENTRY_HEAD = 24;
constexpr uint32_t LOG_SINGLE_MINIMUM = 320;  // smallest block / free block of the single log
constexpr uint32_t LOG_NUMBERED_MINIMUM = 32; // of a numbered file
constexpr uint16_t LOG_TAG_INTERNAL = 0x6E69; // "in"
constexpr uint16_t LOG_TAG_LEAF = 0x6C69;     // "il"

// Table-change kinds of "QRNS" entries.
enum LogEntryKind : uint32_t {
    LOG_CREATE_TABLE = 34,
    LOG_REMOVE_TABLE = 35,
    LOG_DELETE_TABLE = 36,
    LOG_ADD_TABLE = 37,
    LOG_SET_TABLE_SCHEMA = 39,
};
