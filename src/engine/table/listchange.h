// The pieces of a change of the table list shared by the table-list calls (table/tablelist.cpp)
// and the schema change (table/schemachange.cpp): the records of the list, a new list area
// built from them, and one journaled change of the control file (the journal and its order are
// described in table/tablelist.h).
//
// A ListChange moves through: Read (header synchronised, list read) -> Stage (journal and
// staged data durable) -> [Rekind] -> [Log] -> Install (new area and counts in place, file cut).
// A failure after Stage calls RollBack, which puts the old area and header back; a change
// whose journal is of a kind the next synchronisation rolls forward is not rolled back.
//
// Waiting members.  A dead shared member whose block waits for a damaged table keeps its slot
// (table/logreplay.h): its number is the way to its block.  The change carries the slots that
// carry a number (no live member runs beside the exclusive transaction, so these are such
// members) to the start of the new slot table, each with both its words, in their order.
// Read takes their lock bytes (4..7) and holds them until the ListChange ends, so that no
// other process recovers one of them (and frees its slot at the old place) while it moves.
// The journal then has a form of its own (see log/listjournal.h): the staged data begins past
// the old slots and past the new ones, and ends with a copy of the carried slots; a roll-back
// cuts the file past the old slots, a roll-forward writes the copy behind the new list and
// cuts the file behind it.  The process that made the change moves its list of deferred
// members and its slot-table offset along; the others find a member by its number
// (MetaData::LocateDeferredMember).  A change that replaces a waiting table's files (other than
// its rebuild) is refused with the damage's code.  The exclusive member, which keeps no slot,
// waits in its commit mark at 36, the journal's state word as well: the change's close (and
// the next synchronisation's finish of a change a process left) writes the mark 1 back while
// its block is in the single log (log/listjournal.h).
#pragma once

#include "core/controlfile.h"
#include "log/listjournal.h"
#include "core/result.h"
#include "core/metadata.h"
#include "core/table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace listchange {

constexpr DWORD DATABASE_WAIT = 600000;
constexpr DWORD TABLE_WAIT = 600000;
constexpr DWORD LOG_WAIT = 30000;
constexpr uint32_t STATE_CHANGING = 3;
static_assert(STATE_CHANGING == EXCLUSIVE_COMMIT_HIGHEST, "the change state is the highest commit word");
constexpr uint32_t STATE_COMMITTED = 1;

// One record of the table list.
struct Listed {
    uint32_t id;
    uint32_t lockOrder;
    std::u16string name;
    std::u16string folder; // empty: the database folder
};

// A list area built from records in list order: the records, then the ID index.
struct Area {
    std::vector<uint8_t> bytes;
    uint32_t recordUnits = 0;
    uint32_t count = 0;
    uint32_t position = 0; // unit offset of the record the change is about
};

// The area of the records in list order; `changed` names the record whose position is kept.
Area BuildArea(const std::vector<Listed>& records, size_t changed);

// One change of the table list in the exclusive transaction, from the synchronised header to
// the cut of the control file.
class ListChange {
public:
    explicit ListChange(MetaData* md) : md_(md) {}
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;
    ~ListChange() { UnlockCarried(); }

    // Brings the control file up to date and reads the list area and its records, and the
    // slots to carry (their locks taken).  replaced: a table whose files the change replaces
    // (0 none): refused while a waiting member's entry waits for it.
    uint64_t Read(uint32_t replaced = 0);
    const std::vector<Listed>& records() const { return records_; }
    const ControlFileHeader& header() const { return header_; }
    const std::vector<uint8_t>& oldArea() const { return oldArea_; }
    const TableList& list() const { return list_; }

    // Writes the journal (state 3) at 36, flushes, writes the staged data at `at`, flushes.
    // The journal's word at 60 is tableId; its word at 64 is the new table count, or
    // newTableId when that is not 0 (a schema replacement, whose temporary files carry the
    // four digits of `version` in the word at 58).
    uint64_t Stage(uint16_t kind, uint32_t tableId, const Area& area, const uint8_t* staged, uint32_t length,
                   uint32_t at, uint32_t stagedStart, uint32_t newTableId = 0, uint16_t version = 0);
    // Rewrites the journal's kind (the checksum follows), and flushes.
    uint64_t Rekind(uint16_t kind);
    // Writes the change's log entry (with cyclical logging), else flushes the control file.
    uint64_t Log(bool log, uint16_t kind, const uint8_t* body1, uint32_t length1, const uint8_t* body2,
                 uint32_t length2);
    // Writes the new area at 76 and the carried slots behind it, then the header with the new
    // counts and the journal cleared (state word `state`), and cuts the file behind the slots.
    uint64_t Install(const Area& area, uint32_t state);
    // After a failure past Stage: the old area, slots and header come back and the file is cut
    // where it ended (at the old member-slot offset when no slot was carried).  The failure's
    // text is kept.
    void RollBack();
    // The change is left to the next synchronisation (its journal stays): RollBack does nothing.
    void Keep() { staging_ = false; }

private:
    uint64_t Error(DWORD error) { return md_->ControlFileError(error); }
    uint64_t Corrupt() { return FormatEngineError(md_, ENGINE_CORRUPT_CONTROL); }
    uint64_t RefuseWhileWaiting(uint32_t replaced);
    uint64_t ReadSlots();
    void UnlockCarried();
    // Where the file is cut when the change is rolled back: past the old slots when some are
    // carried, else at the old member-slot offset.
    uint32_t OldEnd() const { return carriedFrom_.empty() ? header_.memberSlotOffset : oldEnd_; }
    void FollowCarriedSlots(uint32_t oldSlots, uint32_t newSlots);

    MetaData* md_;
    ControlFileHeader header_{};
    ControlFileHeader journal_{};
    std::vector<uint8_t> oldArea_;
    std::vector<uint8_t> staged_;
    std::vector<Listed> records_;
    TableList list_{nullptr, 0, 0, 0};
    bool staging_ = false;
    // The slot table as Read found it (from the member-slot offset to oldEnd_, the file's end),
    // the carried slots (8 bytes each, in order) and where each lay; their lock bytes are held
    // at those places.
    std::vector<uint8_t> oldSlots_;
    std::vector<uint8_t> carried_;
    std::vector<uint64_t> carriedFrom_;
    uint32_t oldEnd_ = 0;
};

std::u16string FilePath(const char16_t* folder, const char16_t* name, const char16_t* extension);
// Makes the creation, renaming or deletion of a file in the folder durable (best effort).
void FlushFolder(const char16_t* folder);
// The index folder of a caller's path with its separator, or empty for none (null, empty, or
// the database folder).  False when the path cannot be a folder of the table's files.
bool IndexFolderOf(const MetaData* md, const char16_t* path, std::u16string* folder);
// The open-table record of a listed table: name and index folder (the database folder when it
// has none) in one allocation, ID and lock order.  std::bad_alloc propagates.
std::unique_ptr<Table> NewTable(const MetaData* md, uint32_t id, uint32_t lockOrder, const std::u16string& name,
                                const std::u16string& folder);
// Creates (or opens) the table's named mutex from its file path.
uint64_t TableMutex(MetaData* md, Table* table, const std::u16string& path);
// Reads the header (with its repair) and the schema block of the table's open file and makes
// the block the table's live schema.
uint64_t LoadTable(MetaData* md, Table* table);
// Inserts the table into the open-table tree (which takes it over).
void Link(Table** root, std::unique_ptr<Table>& table);
// Where a new record goes: before the first record whose name sorts after it.
size_t InsertionPoint(const std::vector<Listed>& records, const std::u16string& name);
// The record bytes of the changed table inside a new area.
const uint8_t* RecordBytes(const Area& area, uint32_t* length);

} // namespace listchange
