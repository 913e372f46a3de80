// Applying one table's object edits to its table file: the plan (object-ID table growth and
// shrinking, the deleted-ID list, freed and new record space, records moved out of the way of
// a grown object-ID table or into holes at the end) and its journaled write.  Commit and log
// replay share it: both hand over the deleted IDs and the new records of the table, the records
// read from a data source (the memory file for a commit, the log file for a replay) that holds
// at each record's source offset a u32 word followed by the object's bytes.
//
// Contract:
// - The caller holds the table's mutex and has read the header with
//   MetaData::ReadTableFileHeader (journal fields clean).  Planning only reads; nothing on disk
//   changes until the write, and nothing below the old records end until the header is armed.
// - Write order (flushes): skipped-ID entries past the old records end, journal entries, flush;
//   the armed header (bytes 80..175), flush; moves, flush; header bytes 32..87 with field 80 = 0
//   (moves done), flush; stores, relinks, deletions, skipped runs below the old end, zeroed
//   entries, free-block headers, flush; header bytes 88..175 zero, flush; cut at the new end.  A crash anywhere after the first flush leaves a journal that
//   ReadTableFileHeader finishes or undoes.
// - Skipped IDs (an added object far past the issued IDs) are chained in pieces of bounded
//   size; the part of a run past the old records end is written before the journal, so that a
//   full disk or a file size limit fails the update before the header is armed (the space past
//   the old end is then given back).
// - After the write, field 48 equals the length of the deleted-ID list (a debug assertion walks
//   it), deleted IDs link in ascending order, and every entry past the issued IDs is zero.
// - Every object entry written by the plan carries stamp 0 (stores, deletions).
#pragma once

#include "core/metadata.h"
#include "core/smallvector.h"
#include "format/tablefile_format.h"

#include <cstdint>
#include <memory>
#include <vector>

class Table;

// One new record of an added or changed object.
struct ObjectStore {
    uint64_t id;
    uint64_t source;     // offset in the data source of the record's u32 word; the bytes follow
    uint32_t length;     // bytes of the object's stored form
    bool added;          // a new ID (reused from the deleted-ID list or above the issued IDs)
};

// A commit of a few objects keeps its lists inside the input.
struct ObjectEditInput {
    SmallVector<uint64_t, 8> deleted;   // ascending
    SmallVector<ObjectStore, 4> stores; // ascending by ID
    HANDLE source = INVALID_HANDLE_VALUE;
    uint32_t transaction = 0;         // stamps the journal (field 108)
};

// Plans the edits against *header and writes them;
// *header comes back as the file's header after the update.  A record the update would move
// or leave to a changed object's store that is not the one its object's ID entry leads to
// answers CORRUPT_TABLE before anything is written (see PlanObjectEdits).
uint64_t ApplyObjectEdits(MetaData* md, Table* table, TableHeader_tag* header, const ObjectEditInput& input);

// Plans the edits against header as ApplyObjectEdits does and writes nothing: the update's reads
// of the table file (the deleted-ID list, counted whole, the records it frees or moves, the
// free chain) are made, so that damage there answers before anything else of the caller's
// changes (a log replay's index changes) is made.  The records the update would move are read
// whole, as its moves read them while it writes, and each record it moves or leaves to a
// changed object's store must be the one its object's ID entry leads to (CORRUPT_TABLE).
uint64_t PlanObjectEdits(MetaData* md, Table* table, const TableHeader_tag& header, const ObjectEditInput& input);

// One table-file update planned and its journal entries written ahead of it: not flushed, the
// header not armed, so that the caller's flush of other writes to the table file (a commit's
// stamps) carries them.  Until it is armed nothing refers to the bytes past the records end,
// so a crash or power loss leaves them unused, as it leaves those of an update stopped
// before its header; another update of the table in between (any process, under the table
// mutex) moves the table file's change counter (core/keptreads.h), which StillInPlace sees
// (a file without the counter is never taken as unchanged; an update through a handle without
// it cuts the file at the records end it kept or lowered, and one that raises it changes the header).
// Contract: Prepare runs inside a change section of the table file (FileChangeSection) and
// StillInPlace first thing inside the apply's, so that the counter moves by exactly the end of
// the one and the start of the other when nothing else changed the file; Prepare and Finish
// run under the table mutex, each after a read of the header with
// MetaData::ReadTableFileHeader; the input's records stay in the data source unchanged until
// Finish; Finish follows a flush of the table file after Prepare and a StillInPlace that held
// under the same holding of the mutex.  The header bytes 80..175 armed by Finish, and the
// rest of the update, follow the write order of ApplyObjectEdits from its first flush on.
class PreparedObjectEdits {
public:
    PreparedObjectEdits();
    ~PreparedObjectEdits();
    PreparedObjectEdits(const PreparedObjectEdits&) = delete;
    PreparedObjectEdits& operator=(const PreparedObjectEdits&) = delete;
    // Plans the update against header and writes its journal entries.  0 with Ready() false
    // when it is not written ahead (out of memory, skipped IDs past the records end, no
    // journal entries): the caller applies the edits with ApplyObjectEdits.  A failure leaves
    // it not ready.
    uint64_t Prepare(MetaData* md, Table* table, const TableHeader_tag& header, ObjectEditInput input);
    bool Ready() const;
    // Whether header (just read) is the one planned from, the table file's counter moved only
    // by the two change sections and the file still holds the journal entries as written: no
    // update of the table came between.
    bool StillInPlace(const TableHeader_tag& header) const;
    // Arms the update and writes it in place; *header comes back as the file's header after it.
    uint64_t Finish(TableHeader_tag* header);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The largest object ID a table can issue: the width of its IDs, and for 64-bit IDs the largest
// whose object-ID entry (with the spare entries the table grows by) lies within a file offset.
uint64_t LargestObjectId(uint32_t objectIdBase, bool wideIds);

// Counts the deleted-ID list of a table file (head field 40, links with bit 63) up to limit
// steps; ~0 when the list is longer, not ascending or holds an entry not marked deleted.
uint64_t CountDeletedList(HANDLE file, const TableHeader_tag& header, uint64_t limit);
