// The control file's table-list journal, brought to its end.  SyncControlFile, which
// every call runs before it uses database-level state, reads the header (core/controlfile.h)
// and then, with the steps below, upgrades a version 1.1 file or finishes a pending change of
// the table list by its kind (rolling back one whose staged data is torn); the table layer's
// list changes (table/listchange.h) close and log their changes with the same pieces.  It lies
// in the log layer because finishing a change writes to the log: with cyclical logging every
// change of the table list is also a log block of transaction 1 (the table-change entry, which
// log replay and replicas repeat).  Finishing a change also consults the member slots.
#pragma once

#include "core/controlfile.h"
#include "platform/winapi.h"

#include <cstdint>
#include <string>

struct MetaData;

// A change of the table list staged while dead members wait in their slots (table/listchange.h)
// carries those slots to the new slot table.  Its staged data ends with them (8 bytes each, in
// their order, each with a nonzero number) followed by a u32 count and a u32 0, and its staged
// start (+48) lies at or past the old end (+40) and past the new member-slot offset (+72) by at
// least their length; the journals of changes without such slots have +48 equal to +72, which
// tells the forms apart.  A roll-back cuts the file at the old end, which then lies past the
// old slots; a roll-forward writes the slots at +72, behind the new list, and cuts the file
// behind them.
constexpr uint32_t CARRIED_SLOTS_TRAILER = 8;
// The number of slots a whole staged copy of `length` bytes carries, and where they lie in it
// (*slots); 0 for a journal of the other form.
uint32_t CarriedSlots(const ControlFileHeader& header, const uint8_t* staged, uint32_t length, const uint8_t** slots);

// Re-reads the control file's header into the caller's copy and brings the record up to date,
// finishing a pending change when the caller holds a locked range.  The copy comes back with
// bytes 40 to 75 zero.
uint64_t SyncControlFile(MetaData* md, ControlFileHeader* header);

// Steps of SyncControlFile.  Both take the header as read and leave the header of
// the finished file in it.
// Finishes the pending change of a version 1.2 header (journalStagedStart not 0) by its kind,
// or rolls it back when its staged data is torn.
uint64_t FinishPendingChange(MetaData* record, ControlFileHeader* header);
// Upgrades a version 1.1 file to version 1.2 (the caller holds the exclusive transaction).
uint64_t UpgradeControlFile(MetaData* record, ControlFileHeader* header);
// Closes a change of the table list whose list area is in place: header bytes 8 to 31 (the
// final counts of `header`) are written and flushed, then the exclusive commit mark at 36
// and a journal that asks only for the cut at `cut`, flushed; then the file is cut and the
// journal cleared.  The mark, which the journal used as its state meanwhile, is 1 while the
// single log holds a block of the number 1 (a waiting or dead exclusive member's, or this
// process's kept one: a table-list change goes on while the exclusive member waits for a
// damaged table, and its end gives the mark back), else `state` (null: the word at 36 is left
// as it stands, as also when the log cannot be searched).
// A stop anywhere leaves the change's own journal or the cut-only one, which the next
// synchronisation finishes: the bytes past the member-slot offset never outlive the change
// (they would read as the slots of dead members).  *committed (may be null) is set once the
// final counts are durable; a failure after that leaves only the cut-only journal behind.
uint64_t CloseTableListChange(MetaData* record, const ControlFileHeader& header, uint32_t cut,
                              const uint32_t* state, bool* committed);
// With cyclical logging: flushes the control file and writes one log block of transaction 1
// holding the table-change entry of a change of the table list (kind, table ID, the two body
// pieces one after the other), waiting at most wait ms for the log mutex.
uint64_t AppendTableChangeEntry(MetaData* record, ControlFileHeader* header, uint32_t wait,
                                uint16_t kind, uint32_t tableId, const uint8_t* body1, uint32_t length1,
                                const uint8_t* body2, uint32_t length2);

// The names a schema change takes at its new place (log/listjournal_finish.cpp, used by
// table/schemachange.cpp and by the finish of a change a process left).  Before its journal
// goes forward a change makes the new table name (a renamed table) and the new index name (a
// moved index) its own, each an empty file made exclusively, so that nobody can put a name
// there before the switch; the switch then replaces them.  Whether the name at `path` is such
// a placeholder: an empty regular file that the data-file rules accept (core/dbfiles.h), or
// with orNothing no name at all; false for anything else (a link, a folder, another user's
// file, a file with content).
bool PlaceholderAt(MetaData* md, const std::u16string& path, bool orNothing = false);
// Puts the file `from` in the place of `to`.  In one folder this is a single rename that
// replaces `to`, so a reader finds either file under the name, never none; across folders
// `to` is deleted first.  0 or the Windows code.
DWORD ReplaceFile(const std::u16string& from, const std::u16string& to);
