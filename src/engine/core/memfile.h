// The memory file ".qsm" of a table: what the running transactions of all processes that share
// the database have not yet committed.
//
// Layout (little-endian), N being the table's index count:
//   0    "QRNM", u16 major 1, u16 minor 1, u32 N (when made), u32 page size (a power of two,
//        the page unit of the pending index trees), u64 first free (16-byte free headers, no
//        size tags), u64 end (where the next block is appended; (N + 6) x 16 when new)
//   32   48-byte journal header of a commit in progress (zero when none):
//        u64 old end, u64 journal end, u64 new end (nonzero = in progress), u64 checksum,
//        u64 new first free, u32 page-record count, u32 free-entry count
//   80   (N + 1) x u64 journal roots: the roots as the commit in progress leaves them
//   88 + 8N  (N + 1) x u64 committed roots: [0] the record tree, [1..N] pending index trees
// Pages, records and free blocks follow the header area of (N + 6) x 16 bytes.  Space past the
// end word holds nothing live (journals of past commits, shadow slots, trimmed free space).
//
// The commit journal lies at J = max(old end, new end) and holds the page records (u64 target,
// then the page whose first u32 is its length L) and then the 40-byte images of the changed
// free-chain entries; its checksum is XorChecksum64 over bytes 64 to 79, the journal roots and
// every byte from J to the journal end.
//
// Pending objects live in the record tree, a B+tree keyed by object ID whose pages are 2040
// bytes (or a larger whole free block):
//   leaf "il": u64 previous leaf, u64 next leaf, 84 x u64 IDs at 24, 84 x u32 transaction
//              numbers at 696, 84 x u32 object lengths at 1032, 84 x u64 record offsets at 1368;
//   internal "in": u64 0, 126 x u64 separator keys at 16, 127 x u64 children at 1024 (child i
//              holds the keys below key i and not below key i - 1).
// A record is a u32 allocated size followed by the object image and zeros up to that size.
#pragma once

#include "core/atomic.h"
#include "core/quarnix_export.h"

#include <cstdint>

class Table;

// The caller's copy of bytes 0 to 79 of the memory file's header area.
struct MemoryFileHeader_tag {
    char magic[4];             // "QRNM"
    uint16_t versionMajor;     // 1
    uint16_t versionMinor;     // 1
    uint32_t indexCount;       // +8, N when the file was made
    uint32_t pageSize;         // +12
    uint64_t firstFree;        // +16
    uint64_t fileEnd;          // +24
    uint64_t journalOldEnd;    // +32
    uint64_t journalEnd;       // +40
    uint64_t journalNewEnd;    // +48
    uint64_t journalChecksum;  // +56
    uint64_t journalFirstFree; // +64
    uint32_t journalPageCount; // +72
    uint32_t journalFreeCount; // +76
};
static_assert(sizeof(MemoryFileHeader_tag) == 80, "the memory-file header copy is 80 bytes");

constexpr uint32_t MEMORY_FILE_MIN_AREA = 96; // the header area of a table without indexes

// Bytes of the header area for N indexes: (N + 6) x 16.
constexpr uint64_t MemoryHeaderArea(uint32_t indexCount) {
    return (uint64_t{indexCount} + 6) * 16;
}
// Offset of the committed roots: 88 + 8N.
constexpr uint64_t MemoryRootsOffset(uint32_t indexCount) {
    return 88 + 8 * uint64_t{indexCount};
}

// The page size of a new memory file: 32, doubled while below 16N + 96, then doubled while
// below ((S + 2) x 100 + 20) / (N + 1), S being the sum of the indexes' key lengths in words
// (for the token-list kinds only their binary prefix length counts, not the object limit
// that shares the word).  At most 2^30.
uint32_t MemoryPageSize(uint32_t indexCount, const CQuarnix::Schema* schema);

// Opens (or creates) the table's memory file when its handle is closed, reads and checks the
// header area (bad magic or version, an index count or page size other than the table's, or
// an end word past the file: CORRUPT_MEMORY_FILE),
// finishes or undoes a commit that was interrupted, starts a cut-off or empty file afresh,
// fills the manager's roots 0 to N and the caller's header copy.  The caller holds the table's
// named mutex and attaches the header to the manager next.
uint64_t OpenMemoryFile(Table* table, AtomicManager* manager, MemoryFileHeader_tag* header);

// Marks of use.  A transaction that keeps records in a table's memory file holds a lock on its
// byte MEMORY_USE_MARKS + its transaction number, from its first record write (WriteObjectRecord)
// to the end of its commit, abort or transaction (DropMemoryFileUse; closing the handle or the
// end of the process drops it too).  A file found cut below its header (or with its commit's
// journal cut short) is started afresh only while no other transaction holds a mark: the
// records of a live member would vanish under it, and its reads and commit would go on
// without them.  OpenMemoryFile answers the memory file's damage code instead.
constexpr uint64_t MEMORY_USE_MARKS = uint64_t{1} << 40;
// Takes the mark of `transaction` on the table's memory file unless it holds it already: 0 or
// the Windows code.
DWORD MarkMemoryFileUse(Table* table, uint32_t transaction);
// Gives the table's mark back (nothing when none is held).
void DropMemoryFileUse(Table* table);

// Ends an armed commit of the memory file (atomic_commit.cpp; recovery uses it too).  `tail`
// holds bytes 16 to 87 + 16(N + 1) as they are to stand with the journal still armed: first
// free, end, the journal words and journal roots as the file holds them (new end not 0), the
// committed roots.  Writes them whole (a torn write leaves the journal armed, whose replay or
// undo writes them again), then the new end word 0 alone as one aligned 8-byte write (the
// commit is done), then the other journal words and the journal roots 0, which `tail` then
// holds too.  The first failing write's error, or 0.
DWORD DisarmMemoryJournal(HANDLE file, uint8_t* tail, uint32_t indexCount);

// Debug builds: checks the record tree and the space of a memory file of up to 64 KiB after a
// commit whose result is given, and answers the memory file's corruption code when it is
// unsound.  Release builds return the result as it is.
uint64_t CheckCommittedRecordTree(AtomicManager* manager, uint64_t result);

// Record tree (AtomicManager members, memfile_records.cpp):
//
// WriteObjectRecord stores the object image that follows the record buffer's first 4 bytes
// under the object ID the image holds at offset 2 (4 or 8 bytes by the table's ID width),
// stamped with the running transaction's number, writes the record's allocated size into the
// buffer's first word and commits.  Rewriting a record of another transaction is
// UNCLASSIFIED with nothing changed.  *pendingBytes gains (length + 7) & ~3 (minus the old
// value on a rewrite).
//
// DeleteObjectRecord removes the object's entry and frees its record (NO_SUCH_OBJECT when
// it has none), merging sparse pages, and commits; *pendingBytes loses the entry's value.
//
// PurgeTransaction removes every record of a transaction and commits (nothing when the tree is
// empty).  PurgeTransactionRecords is its walk from a given page; with objectIds the ID of
// every removed entry goes into that set; the caller commits.  Both removals, and
// DeleteObjectRecord, first move the table file's deleted-ID list counter
// (NotePendingRecordRemoval, core/listcounter.h): an ID without a pending record may be taken
// again.  A commit's purge of its own records leaves it alone (removingStoredRecords).
//
// Pages read from the file are checked: a tag other than "in"/"il", a page shorter than 2040
// bytes, a count above 84 (leaf) or 126 (internal), or a child, leaf link or record offset
// outside the file is CORRUPT_MEMORY_FILE.

// Key of a record-tree entry: IDs compare as signed 64-bit numbers; a 32-bit ID is widened
// as an unsigned number.
constexpr uint32_t RECORD_PAGE_SIZE = 2040;
constexpr uint32_t RECORD_LEAF_MAX = 84;
constexpr uint32_t RECORD_INTERNAL_MAX = 126;

// Field access to a record-tree page image.
struct RecordPage {
    static constexpr uint32_t PREVIOUS = 8, NEXT = 16, KEYS = 24, TRANSACTIONS = 696, LENGTHS = 1032,
                              OFFSETS = 1368;                   // leaf
    static constexpr uint32_t SEPARATORS = 16, CHILDREN = 1024; // internal

    uint8_t* image;

    // Asks for the header and a leaf's keys (the bytes below TRANSACTIONS) at once, before the
    // page's length is checked (a prefetch reads nothing and never faults): a search of a page
    // that is not cached (a transaction that reads objects in no order of ID meets each leaf
    // cold) then waits for one round of misses, not one per probe.
    void PrefetchKeys() const {
        const auto at = reinterpret_cast<uintptr_t>(image);
        for (uint32_t b = 0; b < TRANSACTIONS; b += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(at + b));
    }
    // Asks for the rest of a leaf (transactions, lengths, offsets) the same way: a search that
    // did not find its key in a cold leaf lets the insert that may follow find the page cached.
    void PrefetchEntries() const {
        const auto at = reinterpret_cast<uintptr_t>(image);
        for (uint32_t b = TRANSACTIONS & ~63u; b < RECORD_PAGE_SIZE; b += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(at + b));
    }
    uint32_t Length() const { return le::Get<uint32_t>(image); }
    uint16_t Tag() const { return le::Get<uint16_t>(image + 4); }
    bool IsLeaf() const { return Tag() == PAGE_TAG_LEAF; }
    uint32_t Count() const { return le::Get<uint16_t>(image + 6); }
    void SetCount(uint32_t count) const { le::Put<uint16_t>(image + 6, static_cast<uint16_t>(count)); }

    uint64_t Previous() const { return le::Get<uint64_t>(image + PREVIOUS); }
    uint64_t Next() const { return le::Get<uint64_t>(image + NEXT); }
    void SetPrevious(uint64_t offset) const { le::Put<uint64_t>(image + PREVIOUS, offset); }
    void SetNext(uint64_t offset) const { le::Put<uint64_t>(image + NEXT, offset); }
    int64_t Key(uint32_t i) const { return le::Get<int64_t>(image + KEYS + 8 * i); }
    // Position of the first leaf entry whose key is not less than key (the keys ascend).
    uint32_t FirstNotBelow(int64_t key) const {
        uint32_t lo = 0, hi = Count();
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (Key(mid) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    uint32_t Transaction(uint32_t i) const { return le::Get<uint32_t>(image + TRANSACTIONS + 4 * i); }
    uint32_t ObjectLength(uint32_t i) const { return le::Get<uint32_t>(image + LENGTHS + 4 * i); }
    uint64_t RecordOffset(uint32_t i) const { return le::Get<uint64_t>(image + OFFSETS + 8 * i); }
    // Whether entry i's record (its size word, then the object of the entry's length) ends by
    // end, the memory file's end: a reader checks it before the length sizes a buffer or a read.
    bool RecordInside(uint32_t i, uint64_t end) const {
        const uint64_t at = RecordOffset(i);
        return at != 0 && at <= end && end - at >= 4 + uint64_t{ObjectLength(i)};
    }
    void SetEntry(uint32_t i, int64_t key, uint32_t transaction, uint32_t length, uint64_t offset) const {
        le::Put<int64_t>(image + KEYS + 8 * i, key);
        le::Put<uint32_t>(image + TRANSACTIONS + 4 * i, transaction);
        le::Put<uint32_t>(image + LENGTHS + 4 * i, length);
        le::Put<uint64_t>(image + OFFSETS + 8 * i, offset);
    }
    void SetObjectLength(uint32_t i, uint32_t length) const {
        le::Put<uint32_t>(image + LENGTHS + 4 * i, length);
    }
    void SetRecordOffset(uint32_t i, uint64_t offset) const {
        le::Put<uint64_t>(image + OFFSETS + 8 * i, offset);
    }

    int64_t Separator(uint32_t i) const { return le::Get<int64_t>(image + SEPARATORS + 8 * i); }
    uint64_t Child(uint32_t i) const { return le::Get<uint64_t>(image + CHILDREN + 8 * i); }
    // Number of separators not greater than key: the child a search for key takes.
    uint32_t ChildFor(int64_t key) const {
        uint32_t lo = 0, hi = Count();
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (Separator(mid) <= key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    void SetSeparator(uint32_t i, int64_t key) const { le::Put<int64_t>(image + SEPARATORS + 8 * i, key); }
    void SetChild(uint32_t i, uint64_t offset) const { le::Put<uint64_t>(image + CHILDREN + 8 * i, offset); }

    // Leaf entries: moves count entries from position `from` to position `to` (the ranges may
    // overlap); ZeroEntries clears count slots.  Internal pages: the same for separators and
    // for children.
    void MoveEntries(uint32_t from, uint32_t to, uint32_t count) const;
    void ZeroEntries(uint32_t from, uint32_t count) const;
    void MoveSeparators(uint32_t from, uint32_t to, uint32_t count) const;
    void MoveChildren(uint32_t from, uint32_t to, uint32_t count) const;
    void ZeroSeparators(uint32_t from, uint32_t count) const;
    void ZeroChildren(uint32_t from, uint32_t count) const;
};

// Makes a patch's change (core/atomic.h, AtomicManager::LeafPatch) on the leaf image.
void ApplyLeafPatch(const AtomicManager::LeafPatch& patch, uint8_t* leaf);

// Page operations shared by deletion and purging.  Merge: into left, the right page's entries
// follow the left's (internal pages: the separator first) and a leaf takes the right page's
// next link; into right, the left page's entries go in front and a leaf takes the left page's
// previous link.  Balance: the right page ends with floor((a + b) / 2) entries; leaves move
// whole entries and *separator becomes the right page's first key; internal pages rotate their
// keys through *separator.  The callers keep the counts within a page.
void MergeRecordPages(uint8_t* left, uint8_t* right, uint64_t separator, bool intoLeft);
void BalanceRecordPages(uint8_t* left, uint8_t* right, uint64_t* separator);

// Reads that this thread made of records' size words (a purge reads them to free the records,
// a run of records lying close together in one read): the work of a purge, counted apart from
// the machine's speed.
uint64_t RecordSizeReads();
