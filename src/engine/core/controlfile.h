// The control file (".qsc"), the root of a database.  All integers little-endian.
//
//   0                  76-byte header (ControlFileHeader)
//   76                 table list area: the table records, then the table-ID index
//   memberSlotOffset   member slots, 8 bytes each, to the end of the file
//
// Table record: u32 table ID, u32 lock order, the table name (UTF-16, 0-terminated), the index
// folder (UTF-16, 0-terminated; empty for the database folder, else ending in a separator).
// The records are packed in case-insensitive order of their names; recordLength counts their
// UTF-16 units.  The table-ID index follows them (at byte 2 x recordLength of the area): one
// entry per table in ascending table ID, u32 table ID and u32 offset of the table's record
// from the start of the area in UTF-16 units.
//
// Member slot: u32 owner word (the shared transaction's number, 0 = free), u32 commit word
// (nonzero while that transaction's commit is applied).  A live member holds a byte-range lock
// on the commit word.
//
// A change of the table list is journaled in bytes 40 to 75: the staged data (from
// max(journalOldEnd, journalStagedStart) to journalStagedEnd) is written and flushed before
// anything is changed in place; the next synchronisation that holds a locked range finishes a
// complete journal by its kind and rolls back a torn one.  A change is closed through a journal
// without old end (bytes 40 to 47 zero), which only cuts the file at journalStagedStart: the
// bytes past the member-slot offset are gone before the journal is cleared.
#pragma once

#include <cstdint>

struct ControlFileHeader {
    char magic[4];                // "QRNC"
    uint16_t versionMajor;        // 1
    uint16_t versionMinor;        // 2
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
    uint32_t journalOldEnd;       // +40, where a rolled-back change cuts the file
    uint32_t journalStagedEnd;    // +44
    uint32_t journalStagedStart;  // +48, 0 when no change is pending
    uint32_t journalChecksum;     // +52, XorChecksum32 of bytes 56-75 and the staged data
    uint16_t journalKind;         // +56, a TableListChange
    uint16_t journalFileVersion;  // +58, temporary files of a schema replacement ("%.4x")
    uint32_t journalTableId;      // +60
    uint32_t journalTableCount;   // +64; the table's new ID for a schema replacement
    uint32_t journalRecordLength; // +68
    uint32_t journalSlotOffset;   // +72
};

static_assert(sizeof(ControlFileHeader) == 76, "the control-file header is 76 bytes");

constexpr uint32_t CONTROL_HEADER_SIZE = 76;
constexpr uint32_t CONTROL_V11_HEADER_SIZE = 64; // the header of version 1.1 files
constexpr uint64_t CONTROL_EXCLUSIVE_RANGE = 32; // exclusive owner word, the exclusive lock
constexpr uint64_t CONTROL_COMMIT_WORD = 36;     // exclusive commit word
// The exclusive commit word under cyclical logging while the exclusive member's entries wait
// for damaged tables in the side log and no exclusive commit is applying (1 is such a commit:
// the newest block of the number 1 in the numbered files is to replay).  See table/logreplay.h.
constexpr uint32_t EXCLUSIVE_SIDE_WAITING = 2;
// The highest value the exclusive commit word takes: 0 none, 1 a commit applying (or the
// exclusive member waiting in the single log), EXCLUSIVE_SIDE_WAITING, 3 the state of a
// table-list change (table/listchange.h).  Any other word is damage of the control file.
constexpr uint32_t EXCLUSIVE_COMMIT_HIGHEST = 3;
// A shared member's commit mark (slot + 4) under cyclical logging while the entries of its
// numbered block that wait for damaged tables lie in the side log, as a block of its own number
// (those that fit no waiting mark; the other entries are applied).  The bit form of a waiting
// mark naming no entry, which no such mark is.  See table/logreplay.h.
constexpr uint32_t MEMBER_SIDE_WAITING = 0x80000000u;
constexpr uint64_t CONTROL_JOURNAL = 40;         // journal bytes 40 to 75
constexpr uint32_t MEMBER_SLOT_SIZE = 8;
constexpr uint32_t MEMBER_SLOT_LOCK = 4; // a live member locks bytes 4 to 7 of its slot
// The recovery marks: one byte per slot offset from here (MetaData::TakeRecoveryMark).
constexpr uint64_t RECOVERY_MARKS = uint64_t{1} << 40;
constexpr uint32_t CONTROL_CYCLICAL_LOGGING = 1;
constexpr uint32_t TABLE_ID_ENTRY_SIZE = 8;

// Kinds of table-list change (journalKind).
enum TableListChange : uint16_t {
    CHANGE_CREATE_STARTED = 33,  // '!': table files incomplete; rolled back
    CHANGE_CREATE = 34,          // '"': rolled forward, the new table's schema follows the list
    CHANGE_REMOVE = 35,          // '#': rolled forward; the staged data is the current list
    CHANGE_REMOVE_FILES = 36,    // '$': as '#', and the table's files are deleted
    CHANGE_ATTACH = 37,          // '%': rolled forward
    CHANGE_SCHEMA_BUILDING = 38, // '&': temporary files incomplete; rolled back
    CHANGE_SCHEMA_SWITCH = 39,   // '\'': temporary files replace the table's files
    CHANGE_UPGRADE = 43,         // '+': upgrade of a version 1.1 file
};

// The header of a new control file: version 1.2, no table, member slots at 76, exclusive
// owner word 1, everything else 0.
void NewControlFileHeader(ControlFileHeader* header);

// XorChecksum32 of header bytes 56 to 75 followed by the staged data.
uint32_t JournalChecksum(const ControlFileHeader& header, const void* staged, uint32_t length);

// One table record of a table list area.  name and indexFolder point into the area.
struct TableRecord {
    uint32_t tableId;
    uint32_t lockOrder;
    const char16_t* name;
    const char16_t* indexFolder;
    uint32_t offset; // UTF-16 units from the start of the area
    uint32_t length; // UTF-16 units of the whole record
};

// A read-only view of a table list area: recordUnits UTF-16 units of records followed by
// count table-ID index entries, inside areaBytes bytes at area.  Every lookup stays inside the
// area: a record or entry that does not fit is malformed.
class TableList {
public:
    TableList(const uint8_t* area, uint64_t areaBytes, uint32_t recordUnits, uint32_t count)
        : area_(area), areaBytes_(areaBytes), recordUnits_(recordUnits), count_(count) {}

    // Whether the records and the whole index lie inside the area.
    bool Fits() const;
    uint64_t RecordBytes() const { return 2ull * recordUnits_; }
    uint64_t IndexBytes() const { return uint64_t{TABLE_ID_ENTRY_SIZE} * count_; }
    // Records and index: the length of a well-formed area.
    uint64_t UsedBytes() const { return RecordBytes() + IndexBytes(); }
    uint32_t Count() const { return count_; }

    // The record at a unit offset; false when it does not end inside the records.
    bool RecordAt(uint32_t offset, TableRecord* record) const;
    // Walks the first `limit` records in order for the table ID: 1 found, 0 not there, -1 a
    // record runs past the records.
    int FindByWalk(uint32_t tableId, uint32_t limit, TableRecord* record) const;
    // Table-ID index entry i (i < Count(); Fits() must hold).
    uint32_t EntryId(uint32_t i) const;
    uint32_t EntryOffset(uint32_t i) const;
    // Looks the table ID up in the index and reads its record: 1 found (entry gets its
    // position), 0 not there, -1 the index or the record does not fit.
    int FindByIndex(uint32_t tableId, TableRecord* record, uint32_t* entry = nullptr) const;

private:
    const uint8_t* area_;
    uint64_t areaBytes_;
    uint32_t recordUnits_;
    uint32_t count_;
};

// Whether a record's name and index folder may become file paths: a name that is not empty
// and holds no separator ('/' or '\'), no ".." and no control character; an index folder that
// is empty or absolute, ends in '/' and holds no control character.
bool UsableTableRecord(const TableRecord& record);

// Little-endian words of a byte buffer.
inline uint32_t LoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void StoreU32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

struct MetaData;

// The first step of SyncControlFile (log/listjournal.h): reads the header (retrying while another
// process holds the bytes it reads) and checks its magic and version (a version 1.1 header
// passes, for the upgrade).
uint64_t ReadControlFileHeader(MetaData* record, ControlFileHeader* header);
