// The index file ".qsi" of a table: every index of the table in one paged file.
//
// Layout (little-endian), n being the table's index count and P the file's page size:
//   0          80-byte header (IndexFileHeader_tag, core/atomic.h): "QRNI", version 1.0, n, P,
//              first free, file end, and the journal header (bytes 32 to 79)
//   80         n x u64 journal roots: the roots a commit in progress leaves (zero otherwise)
//   80 + 8n    n x u64 roots: the offset of each index's root page, 0 = the index is empty
//   ... H      zeros up to the header area H (n x 16 + 80 rounded up to whole pages: one page)
//   H onward   pages, free blocks (16-byte free headers, no size tags), and during a commit
//              the journal data past both the old and the new end
//
// A commit (CommitIndexFile) writes its journal at J = max(new end, old end): the page
// records (u64 target, then the page whose first u32 is its length L), then the 40-byte images
// of the changed free-chain entries.  The journal checksum is XorChecksum64 over header bytes
// 64 to 79, the n journal roots and every journal byte from J to the journal end (a running
// pass).  The journal is flushed before the journal header that validates it is written, and
// the journal header is flushed before anything changes in place, so that OpenIndexFile
// either replays a whole journal or cuts the file back to the old end.
//
// A file being built carries journalNewEnd = H with journalEnd 0 until it is complete; an open
// that finds this marker empties the file (and builds it again when asked to create it).
//
// The build and the flush reach the other index kinds through their entry points
// (SpatialTreeInsertKey, UpdateAsciiListIndex, ...); an index kind that none of them serves
// answers WRONG_INDEX_KIND.
#pragma once

#include "core/atomic.h"
#include "core/quarnix_export.h"
#include "shared/avl.h"

#include <cstdint>
#include <vector>

class Table;
struct MetaData;
struct TableHeader_tag;
struct MemoryFileHeader_tag;
struct IndexKeyNode;

constexpr uint32_t INDEX_HEADER_SIZE = 80;
constexpr uint16_t INDEX_VERSION_MAJOR = 1;
constexpr uint16_t INDEX_VERSION_MINOR = 0;
constexpr uint32_t INDEX_MINIMUM_PAGE = 64;
constexpr uint32_t INDEX_MAXIMUM_PAGE = uint32_t{1} << 30;

// Offsets of the journal roots and of the roots.
constexpr uint64_t IndexJournalRootsOffset() {
    return INDEX_HEADER_SIZE;
}
constexpr uint64_t IndexRootsOffset(uint32_t indexCount) {
    return INDEX_HEADER_SIZE + 8ull * indexCount;
}

// The page size of a new index file: 64, doubled while below 16n + 80, then doubled while
// below T = ((S + 2) x 400 + 20) / n with 64-bit object IDs, else ((S + 2) x 200 + 20) / n, S
// being the sum of the indexes' key lengths in words.  A token-list index counts its binary
// prefix length only (the rest of its descriptor word is the object limit), and the sum is
// taken in 64 bits; the size stops at 2^30.  0 for a table without indexes.
uint32_t IndexFilePageSize(uint32_t indexCount, const CQuarnix::Schema* schema);

// Whether a stored page size is usable: a power of two from 64 to 2^30.
constexpr bool ValidIndexPageSize(uint32_t pageSize) {
    return pageSize >= INDEX_MINIMUM_PAGE && pageSize <= INDEX_MAXIMUM_PAGE &&
           (pageSize & (pageSize - 1)) == 0;
}

// The header area H: 16n + 80 rounded up to a whole number of pages.
constexpr uint64_t IndexHeaderArea(uint32_t indexCount, uint32_t pageSize) {
    const uint64_t used = 16ull * indexCount + INDEX_HEADER_SIZE;
    return (used + pageSize - 1) / pageSize * pageSize;
}

// ----- Index file, index flush and index-file commit ------------------------------------
// (indexfile_*.cpp, indexflush*.cpp)

// Opens the table's index file (the index folder, else the database folder; ".qsi"),
// checks its header, finishes or discards an interrupted commit, fills the manager's
// index-file roots and the caller's header copy (bytes 32 to 79 zero on every return).  A
// missing or empty file is built from the table file when create is set (tableHeader may
// be null: it is read when needed); without create the call succeeds with the handle
// closed and a zero header, as it does for a table without indexes.  A failed build
// leaves the file empty and closed.
uint64_t OpenIndexFile(Table& table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* header,
                       AtomicManager* manager, bool create);
// Applies the pending deletions and ID changes and moves the memory-tree entries of the
// objects in either set into the index file, brings the commit-time indexes up to date
// and commits the index file; then commits the memory file when memoryHeader is given.
// Without indexHeader the memory-tree entries of those objects are only dropped.
uint64_t FlushIndexChanges(Table& table, const TableHeader_tag* tableHeader, IndexFileHeader_tag* indexHeader,
                           MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, UInt64AVLTree* first,
                           UInt64AVLTree* second);
// Removes every entry of a pending-deletion tree from the index-file tree of its kind.
uint64_t DeletePendingKeys(Table& table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t kind,
                           uint32_t index, IndexKeyNode* root);
// Brings the list and pattern indexes up to date from the deleted objects and from the
// running transaction's pending records.
uint64_t UpdateCommitTimeIndexes(Table& table, const TableHeader_tag* tableHeader,
                                 IndexFileHeader_tag* header, AtomicManager* manager);
uint64_t RemoveDeletedObjectKeys(Table& table, const TableHeader_tag* tableHeader,
                                 IndexFileHeader_tag* header, AtomicManager* manager);
// Writes the manager's changed index-file pages, roots and free chain atomically.
// memorySize: the memory file's size as the caller's flush asked the system for it before any
// of its writes, under the table mutex it still holds (0: not asked).
uint64_t CommitIndexFile(Table& table, AtomicManager* manager, IndexFileHeader_tag* header, uint64_t memorySize = 0);

// Steps of the open, shared by its files.
// Building a new index file in one pass, without a journal (the index build and the schema
// change, whose whole file is discarded when the build fails): BeginIndexBuild writes the
// header area of a file being built into the table's open, empty index file and attaches the
// manager to write pages in place; the caller enters the keys (indexkinds::InsertObject);
// FinishIndexBuild writes the pages, the free chain and the roots, flushes, writes the
// complete header and flushes again.
uint64_t BeginIndexBuild(Table& table, MetaData* record, IndexFileHeader_tag* header, AtomicManager* manager);
uint64_t FinishIndexBuild(Table& table, MetaData* record, IndexFileHeader_tag* header, AtomicManager* manager);

namespace indexfile {

// Zeroes bytes 32 to 79 of a header copy when it leaves scope.
struct ClearJournalWords {
    IndexFileHeader_tag* header;
    ~ClearJournalWords();
};

// A Windows failure on the index file, named by the table's name and ".qsi".
uint64_t IndexFileError(MetaData* record, Table* table, DWORD code);
// Cuts the table's index file (file) to length 0 as a counted change of the table's files.
DWORD EmptyIndexFile(Table* table, HANDLE file);
// Cuts the table's index file to length 0 and closes it (failures ignored).
void EmptyAndClose(Table* table);
// Damage met in the table's open index file costs its contents: cuts it to length 0 and
// flushes (nothing when it is not open), so that its next open builds it again from the table
// file.  The failure of the cut or the flush.
uint64_t DropDamagedIndexFile(MetaData* record, Table* table);
// Builds the table's index file, open and empty, from the table file (tableHeader null: it is
// read first) and leaves it complete with its journal words zero.  On failure the file is
// emptied and closed.
uint64_t BuildIndexFile(Table* table, MetaData* record, const TableHeader_tag* tableHeader);
// Finishes or discards the commit journal of the header just read (journalNewEnd and
// journalEnd not 0): replays a whole, sound journal (pages, free-chain headers, roots, first
// free) or keeps the file as before the commit, then clears the journal and cuts the file at
// the end it keeps.  The header copy comes back with the file's new first free and end.
uint64_t RecoverIndexJournal(Table* table, AtomicManager* manager, IndexFileHeader_tag* header);

} // namespace indexfile

// Reads stored objects of a table file for the rebuild and the commit-time index updates: the
// object-ID entry, then the record (a whole fixed-size record, or the u32 data length at
// record offset + 4 and the data after it).  The buffer grows as needed and is freed with the
// reader.
class StoredObjectReader {
public:
    StoredObjectReader(MetaData* record, Table* table, const TableHeader_tag* header);

    // The result of Entry: what the object-ID entry of an ID says.
    enum class State { Stored, Deleted, Unused };

    // Reads the u64 record offset of the ID's entry.  Unused: the entry holds no record
    // (offset 0).  Deleted: bit 63 is set.
    uint64_t Entry(uint64_t id, State* state, uint64_t* recordOffset);
    // Reads the stored object of the ID at the record offset.  ERROR_BUSY (170, with the
    // table's name, ".qst" and the ID) for a record whose signature or data length is 0 (an
    // object whose commit never finished); CORRUPT_TABLE for a record that does not lie in
    // the records area, that is shorter than an object header, or that holds another ID.
    uint64_t Read(uint64_t id, uint64_t recordOffset, const uint8_t** object, uint32_t* length);

private:
    uint64_t TableError(DWORD code, uint64_t id = 0);
    uint64_t Corrupt();

    MetaData* record_;
    Table* table_;
    const TableHeader_tag* header_;
    uint32_t objectHeader_;
    std::vector<uint8_t> buffer_;
};

// Dispatch of the index kinds.  Each returns 0 or a result word; a kind that the operation
// does not know answers WRONG_INDEX_KIND naming the kind and the index.
namespace indexkinds {

// Whether descriptor flag bit 2 (COMMIT_MAINTAINED) marks the index as brought up to date
// from the stored objects at commit.
bool CommitMaintained(const CQuarnix::SchemaIndex& descriptor);

// WRONG_INDEX_KIND for an index kind that the operation cannot serve.
uint64_t UnsupportedKind(MetaData* record, Table* table, uint32_t index);

// Every key of one object for one index (B+Tree, Spatial Tree, Temporal Tree) into the
// index-file tree: the keys of every row combination of a multi-entry index, else exactly one
// (NO_CURRENT_OBJECT when the object gives none).  The list and pattern kinds get the object as
// a new object without old one.
uint64_t InsertObject(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                      const uint8_t* object, uint32_t length, uint64_t objectId);

// Takes every key of one object out of one index, the inverse of InsertObject; a key that the
// index does not hold (NOT_FOUND) counts as removed.
uint64_t RemoveObject(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                      const uint8_t* object, uint32_t length, uint64_t objectId);

// The commit-time update of a list or pattern index from an object's old and new versions
// (either may be absent).  A redo passes inPlace: when the update's first change finds its
// effect in place (see UpdateAsciiListIndex), nothing is changed and *inPlace is set.
// *counter (may be null): the kind's count of words or points the update changed (0: none).
uint64_t UpdateCommitTimeIndex(Table* table, IndexFileHeader_tag* header, AtomicManager* manager,
                               uint32_t index, const uint8_t* newObject, uint32_t newLength,
                               const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                               bool* inPlace = nullptr, uint32_t* counter = nullptr);

} // namespace indexkinds
