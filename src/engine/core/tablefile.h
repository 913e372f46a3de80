// The table file (".qst"): one per table, always in the database folder.  Little-endian.
//
//   0              176-byte header (TableHeader_tag)
//   176            the schema block in its file form, S bytes (header field 12; core/schema.h)
//   176 + S        zero padding up to R = 176 + S rounded up to a multiple of 4
//   R              object-ID table: 12 bytes per ID from ID 1 (the entry of ID n at B + 12 x n,
//                  B = R - 12 in header field 8), up to header field 56
//   field 56       records area, up to field 72 (the end of the file while no update is pending)
//   field 72..88   the journal entries of a pending update
//
// Object-ID entry: u64 record offset (bit 63 set: a deleted ID whose low 63 bits link to the
// next ID of the deleted-ID list, 0 ending it; all 12 bytes zero: an ID not in use), u32
// transaction number of the member that last committed the object, which is also the object's
// lock range.
//
// Records: without variable fields a dense array of object buffers of the fixed record size;
// with variable fields blocks that begin with their u32 size and end with it again (the size
// tag): a record block {size, u32 data length, object buffer, unused, tag}, at least the
// expected record size and data length + 12, or a free block {size, 0xFFFFFFFF, u64 next free
// block, ..., tag} on the chain that starts at header field 64.
//
// The update journal (header bytes 80 to 175 and the entries, 40 bytes each: first the object
// entries, then the free-block entries of core/freespace.h) has three states:
//   clean            bytes 80-175 zero;
//   armed, moving    field 96 != 0 and field 80 != 0: the moves (kind 9) may be incomplete;
//   armed, storing   field 96 != 0 and field 80 == 0: the moves are done.
// A reader holding the table mutex (MetaData::ReadTableFileHeader) returns the file to clean:
// it rolls back to field 80 (or 72) when the entries are not all on disk or do not match their
// checksum while moves may be pending, and otherwise redoes the moves, the object entries and
// the free-block entries and installs the new header values.  The object data of stored objects
// is not in the journal: their records come back holding only an object header with signature 0.
#pragma once

#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"

#include <cstdint>
#include <vector>

constexpr uint32_t TABLE_HEADER_SIZE = 176;
constexpr uint32_t OBJECT_ID_ENTRY_SIZE = 12;
constexpr uint32_t NEW_TABLE_ID_ENTRIES = 50; // the entries a new file holds (600 bytes)
constexpr uint32_t TABLE_JOURNAL_ENTRY_SIZE = 40;
constexpr uint32_t TABLE_JOURNAL_SUMMED = 112; // header bytes 112-175 are in the checksum
constexpr uint64_t DELETED_ID_BIT = 1ull << 63;

// Kinds of the journal's object entries: {u32 kind, u32 block size, u64 object ID, u64 link or
// first skipped ID, u64 target offset, u64 source offset / present offset / linking ID}.
enum TableJournalKind : uint32_t {
    JOURNAL_MOVE = 9,           // copy the record from the source to the target
    JOURNAL_STORE = 10,         // (re)write the record at the target; entry {target, stamp}
    JOURNAL_RELINK = 11,        // a deleted ID gets a new link (8 bytes)
    JOURNAL_DELETE = 12,        // a newly deleted ID: {link with bit 63, stamp 0}
    JOURNAL_STORE_SKIPPED = 13, // chain the skipped IDs into the deleted list, then as 10
};

// R: where the object-ID table of a file with a schema block of schemaSize bytes begins.
inline uint64_t ObjectIdTableStart(uint32_t schemaSize) {
    return (uint64_t{schemaSize} + TABLE_HEADER_SIZE + 3) & ~uint64_t{3};
}

class Table;

// Makes a linked live block of blockSize bytes (std::malloc) the table's schema: frees the
// per-index states by the old schema and makes fresh ones for the new index count, frees the
// old block, and takes the layout values and the object-ID table base from the file header.
void InstallSchema(Table* table, CQuarnix::Schema* live, uint32_t blockSize, const TableHeader_tag& header);

// Writes the object-ID entries of the skipped IDs from..to-1 of a run that ends before the
// object ID end: {next ID with bit 63, stamp 0}, the run's last (end - 1) linking to 0.  A run
// can reach far past the issued IDs, so the entries go in pieces of at most 64 KiB, built in
// *piece (grown once, kept for the next call).  Returns the Windows code of a failed write.
DWORD WriteSkippedEntries(HANDLE file, uint32_t objectIdBase, uint64_t from, uint64_t to, uint64_t end,
                          std::vector<uint8_t>* piece);

// Whether a clean header (fields 80 to 175 zero) of a file of fileSize bytes agrees with itself
// and with the file: the areas in order inside the file, the issued and deleted IDs inside the
// object-ID table, the record sizes in order and the free chain's start inside the records.
bool CleanHeaderIsSound(const TableHeader_tag& header, uint64_t fileSize);

// The journal checksum: XorChecksum32 of header bytes 112 to 175, continued over the entries.
uint32_t TableJournalChecksum(const TableHeader_tag& header, const uint8_t* entries, uint64_t length);
