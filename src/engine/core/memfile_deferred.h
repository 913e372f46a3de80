// Memory-file changes of a transaction that holds the database alone, kept in process memory
// between calls.
//
// While a transaction holds the database exclusively (MetaData::holdsFilesAlone) no other
// process reads or writes the table's memory file, so the pages that its adds, rewrites and
// deletes change (record tree, pending index trees, object records), the free chain and the
// header words need not reach the file after every call.  An add, rewrite or delete whose
// manager opts in (AtomicManager::deferMemory) hands its commit to the table's DeferredMemory
// instead of writing it: the held pages join
// the set by offset (a later image replaces an earlier one, a freed block drops its image),
// the object record joins as a page of its allocated size, and the set keeps the loaded free
// chain, the first free offset, the end and the roots as the commit leaves them.  The next
// opted-in call (those, and the reads by ID and by key through the index cursor) reads through
// the set: OpenMemoryFile takes the header and the roots from it, Attach gives the manager a
// copy of its chain, ReadPage finds its pages, ReadBlockThroughSet its records.
//
// The file always shows a committed state: the one before the first deferred commit, which is
// a state before the transaction's later adds.  A process that stops meanwhile loses the set,
// which is what a dead member's leftovers are (they would be discarded); nothing on disk points
// at a page that was not written.
//
// Flush (FlushDeferredMemory): one ordinary atomic commit (core/atomic_commit.cpp) of every
// page of the set, in file order, adjacent pages in one write, journal first.  It runs
//   - when any call that has not opted in opens the memory file (commit, restore, search,
//     recovery, the index flush): OpenMemoryFile flushes first, so every other reader and
//     writer works on the file as it stands;
//   - when the set holds more than DEFERRED_MEMORY_BYTES (spill: the set starts again empty);
//   - when the database stops being held alone (SetHoldsFilesAlone), before others may look.
// The end of a transaction whose set was never flushed (an abort: a commit flushes when it
// reads its records) drops the set without writing it (DropDeferredMemory): the file then
// holds none of it, as after a stop.  Once a flush has written some of the transaction's
// changes (Table::deferredMemoryFlushed), a later set may take them back (the delete of an
// object added before the flush), so the end of the transaction, and a commit with nothing to
// log, write it instead.
//
// Written sets (shared transactions): an add, rewrite or delete that does not hold the
// database alone holds the table's mutex from before OpenMemoryFile to after its commit
// (writeThrough), and its commit goes to the file as always.  Its held pages then join a set marked written, which
// holds only images the file holds too (no object records, no chain), with the header words,
// the roots and the memory file's change counter as that commit leaves them; it is kept only
// when the counter moved by the commit's own group of writes alone.  The next writeThrough
// call reads through it (header, roots, pages) while the counter still shows that value:
// nobody has written the file since, so every image is the file's.  Otherwise the set is
// dropped and the call reads the file.  Calls that do not write through leave a written set
// alone (the file holds it) and read the file; a call that defers drops it first.  A commit that
// fails drops it, as does a set grown past DEFERRED_MEMORY_BYTES.  A call that read through the
// set from its start (its counter in step at OpenMemoryFile and still at the commit's first
// write) also adds copies of the pages it read from the file (AtomicManager::readPages): under
// the table's mutex nobody wrote them since, and its commit writes only held pages, its record,
// free blocks and the header area.  The set lends its images to the call that holds them
// (HoldKeptPage): a page that does not come back with a commit is read from the file again.
//
// States of a table: no set; a set (file = the memory-file handle it belongs to); a failed set
// (failure set, no pages); a written set.  A set whose
// handle is no longer the table's is dropped.  The Table owns the set and drops it with
// itself (DropDeferredMemory).
#pragma once

#include "core/atomic.h"
#include "core/memfile.h"
#include "core/offsetindex.h"
#include "platform/commitcounter.h"

#include <cstdint>
#include <string>
#include <vector>

class Table;
struct MetaData;

constexpr uint64_t DEFERRED_MEMORY_BYTES = uint64_t{16} << 20;

struct DeferredMemory {
    HANDLE file = INVALID_HANDLE_VALUE;
    MemoryFileHeader_tag disk{};       // bytes 0 to 79 as the file holds them (journal words 0)
    uint64_t firstFree = 0;            // as the set leaves them
    uint64_t end = 0;
    std::vector<uint64_t> roots;       // 0 to N
    AtomicManager::Page* pages = nullptr; // images by offset
    // Every image of `pages` by its offset, for look-ups: the descents of the pending trees look
    // up pages call after call, and the index holds thousands.  While indexLost (memory ran out
    // as an image joined), look-ups walk `pages` instead, until the images are taken away.
    OffsetIndex<AtomicManager::Page> index;
    bool indexLost = false;
    uint32_t pageCount = 0;
    uint64_t bytes = 0;                // of the images
    FreeChainNode* chain = nullptr;    // the loaded chain as the set leaves it
    // A flush failed (then the set holds nothing else): its result and message, answered by
    // every later flush until the set is dropped.
    uint64_t failure = 0;
    std::u16string failureText;
    // Buffers of images that later images replaced, kept for the next held copies of pages of
    // the same length (contents meaningless; freed with the set).
    static constexpr uint32_t SPARE_IMAGES = 8;
    uint8_t* spares[SPARE_IMAGES] = {};
    uint32_t spareLengths[SPARE_IMAGES] = {};
    uint32_t spareCount = 0;
    // A written set, the memory file's change counter when it was last in step, and a view of
    // the file for looking at the counter (null: looked up by handle).
    bool written = false;
    uint64_t counter = 0;
    FileChangeView* view = nullptr;
    HANDLE viewFile = INVALID_HANDLE_VALUE; // the handle of `view`

    DeferredMemory() = default;
    DeferredMemory(const DeferredMemory&) = delete;
    DeferredMemory& operator=(const DeferredMemory&) = delete;
    ~DeferredMemory();
    // Gives every member above its first value (a dropped set made ready for the next one);
    // only the spare buffers, up to KEPT_INDEX_SLOTS slots of the index and the view (which
    // only a written set uses, and NewWrittenSet opens anew for another handle) stay.
    void Empty();
    static constexpr uint32_t KEPT_INDEX_SLOTS = 64;
};

// The set's image at offset (null: none).
AtomicManager::Page* FindSetPage(const DeferredMemory* set, uint64_t offset);

// A spare buffer of exactly length bytes from the table's set (which then no longer has it),
// null when there is none; the caller owns it (std::free).
uint8_t* TakeSpareImage(Table* table, uint32_t length);

// Whether the manager's commits go to the table's set: it opted in and the record holds the
// database alone.
bool DefersMemory(const AtomicManager& manager);

// Whether the manager's call reads through the table's set: a set kept for its memory-file
// handle that it defers into, or a written set that OpenMemoryFile found in step.
bool ReadsThroughSet(const AtomicManager& manager);

// Whether the manager's commits to the file keep the table's written set: a writeThrough call
// of a record that does not hold the database alone, on the table's own memory-file handle,
// with no deferred set kept.
bool WritesThrough(const AtomicManager& manager);

// After a commit of a manager that WritesThrough (result 0: it wrote everything; `before` and
// `after`: the file's change counter around its writes, when both could be read): the held
// pages join the table's written set with the header, roots, first free and end the commit left,
// when only the commit's own writes moved the counter (the manager then holds none); else the
// set is dropped and the held pages stay the manager's.
void KeepWrittenCommit(AtomicManager* manager, const MemoryFileHeader_tag& header, uint64_t result,
                       bool counted, uint64_t before, uint64_t after);

// The memory file's change counter, through the view of the table's written set when it has
// one for the manager's file.  False when the file has none.
bool ReadMemoryCounter(const AtomicManager& manager, uint64_t* value);

// Whether an add on the table may opt in: every index keeps its pending entries in a B+Tree of
// the memory file (or is maintained at commit), the trees whose pages go through the manager.
bool MayDeferMemory(const Table* table);

// Writes the table's set with one atomic commit and deletes it (nothing when there is none, or
// when it is a written set, which the file holds already).
// On success *header (when given) holds the header the file now has.  After a failure the set
// keeps only the failure: the file holds the state before the flush, or after it once recovery
// replays it, so the transaction's adds kept in the set are lost, and every later flush, opted-in
// add and commit of the table answers the same failure (with its message) until the
// transaction ends; a retried commit never commits without them.
uint64_t FlushDeferredMemory(MetaData* record, Table* table, MemoryFileHeader_tag* header = nullptr);

// OpenMemoryFile for a call that reads through the table's set: the header copy and roots 0 to
// N as the set leaves them.  False when the call does not (the caller then flushes the set); a
// written set found out of step with the file, or met by a call that defers, is dropped then.
bool TakeDeferredHeader(Table* table, AtomicManager* manager, MemoryFileHeader_tag* header);

// Reads length bytes from `skip` on of the block at blockOffset of the memory file `file` (a
// record: its size word, its object) as the manager's call sees them: from the table's set when
// the call reads through it and the set, kept for that file, holds the block's image, else from
// the file.  ERROR_HANDLE_EOF when the bytes lie past the kept image.
DWORD ReadBlockThroughSet(const AtomicManager& manager, HANDLE file, uint64_t blockOffset, uint32_t skip,
                          void* into, uint32_t length);

// Drops the table's set without writing it: emptied, it is kept for the next set made in the
// process (one at a time; the one it replaces is deleted).
void DropDeferredMemory(Table* table);

// A copy of a loaded chain in *copy; false when memory cannot be had (then *copy is null).
bool CopyFreeChain(const FreeChainNode* chain, FreeChainNode** copy);
