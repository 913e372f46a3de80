// Free-space management of the engine's files.
//
// Each file keeps its free blocks on a chain that runs through the blocks themselves in
// ascending offset order; the head (first free offset, 0 = none) sits in the file's header.
// Two header layouts exist:
//   16-byte header (table, index and memory files): u32 size, u32 marker 0xFFFFFFFF, u64 next;
//     the table file also keeps the size again in the block's last 4 bytes (size tag);
//   20-byte header (log files): u64 size, u64 next, u32 marker 0xFFFFFFFF.
//
// The routines load a chain lazily (only as far as an operation needs), hand out space first
// fit taking the tail of a larger block, take space back with coalescing, merge the extents
// freed during a commit in one pass, cut free space off the end of the file, and journal and
// write back the changed headers.  They keep no state: the caller owns the loaded chain (or
// table) and the head, passes them in, and frees them when done (FreeChain / FreeTable).
//
// A chain read from disk is checked as it is loaded: every block must lie after the end of the
// block before it (or above 0 for the head), hold at least its header, and end inside the file
// (fileEnd); a double or overlapping release is refused the same way.  Each of these is
// CORRUPT_FREE_SPACE, as is a bad marker.  A block never grows past 0xFFFFFFFF bytes on a
// 16-byte chain.
#pragma once

#include "core/dbfiles.h"
#include "core/metadata.h"
#include "platform/winapi.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Little-endian fields of on-disk images (the engine runs on little-endian machines only).
static_assert(std::endian::native == std::endian::little, "on-disk formats are little-endian");
namespace le {
template <class T> inline T Get(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
template <class T> inline void Put(void* p, T value) {
    std::memcpy(p, &value, sizeof value);
}
} // namespace le

constexpr uint32_t FREE_BLOCK_MARKER = 0xFFFFFFFFu;
constexpr uint32_t FREE_HEADER_SIZE = 16;     // 16-byte free-block header
constexpr uint32_t LOG_FREE_HEADER_SIZE = 20; // 20-byte free-block header of log files
constexpr uint32_t FREE_TABLE_PAGE_ENTRIES = 50;
constexpr uint64_t NO_FILE_END = ~0ull; // no end to check loaded blocks against

// One free block, in memory and as its 40-byte image in a journal.
struct FreeSpaceEntry {
    uint64_t offset;     // offset of the free block
    uint64_t next;       // the on-disk link: offset of the next free block, 0 ends the chain
    uint64_t size;       // size of the block now
    uint64_t loadedSize; // size when it was loaded from disk; 0 for a block not free on disk
    uint32_t reserved;   // 0
    uint8_t changed;     // 1 when the on-disk header must be rewritten
    uint8_t padding[3];  // 0
};
static_assert(sizeof(FreeSpaceEntry) == 40, "a free-space entry is 40 bytes");

// One loaded block of a 16-byte-header chain.  The loaded nodes are always a prefix of the
// on-disk chain in offset order (plus blocks released since); the last node's link is where the
// unloaded rest of the chain continues.
struct FreeChainNode {
    FreeSpaceEntry entry;
    FreeChainNode* next;
};

// A page of 50 entries of a log file's free table.  The entries of all pages in order are a
// prefix of the on-disk chain plus blocks freed since, in ascending offset order; an entry
// whose size dropped to 0 stays and is left out when the chain is relinked.  The last entry's
// link is where the unloaded rest of the chain continues.
struct FreeTablePage {
    FreeSpaceEntry entries[FREE_TABLE_PAGE_ENTRIES];
    FreeTablePage* next;
    uint32_t used;
};

// A node of an AVL tree of extents freed during one commit or log replay, keyed by offset.  An
// extent given twice is refused when the tree is merged into a chain.
struct FreeExtentNode {
    int32_t balance;
    uint64_t size;
    uint64_t key; // file offset
    FreeExtentNode* left;
    FreeExtentNode* right;

    // Links node into the tree with the extent (offset, size); 1 when the tree grew in height.
    static int32_t Insert(FreeExtentNode* node, FreeExtentNode** root, uint64_t offset, uint64_t size);
    // Writes the nodes in ascending offset order at *cursor and advances it; returns the count.
    static uint32_t CopyNodes(FreeExtentNode* root, FreeExtentNode*** cursor);
    static void DeleteTree(FreeExtentNode* root);
};

// Nodes of loaded 16-byte-header chains that this thread's allocations, releases and merges
// have stepped past so far: the work of a walk, counted apart from the machine's speed.
uint64_t FreeChainSteps();

// Frees a loaded chain or table (all of it).
void FreeChain(FreeChainNode* chain);
void FreeTable(FreeTablePage* first);

// --- 16-byte-header chains -------------------------------------------------------------------

// First fit: wanted is raised to minimum and rounded up to 8; the first block at or above
// lowest that holds it is split (its tail handed out) when the rest is at least minimum, else
// handed out whole.  *offset 0 when nothing fits (then *allocated is the rounded size, which
// the caller appends at its file's end).
uint64_t AllocateSpace(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint32_t wanted,
                       uint64_t* offset, uint32_t* allocated, uint32_t minimum, uint64_t lowest,
                       uint64_t fileEnd = NO_FILE_END);

// Gives the block (offset, size) back, joining it with the free blocks it touches.
uint64_t ReleaseSpace(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint64_t offset,
                      uint32_t size, uint64_t fileEnd = NO_FILE_END);

// A block given back.
struct FreeBlock {
    uint64_t offset;
    uint32_t size;
};

// Gives back blocks in ascending offset order as ReleaseSpace does one after the other (the
// chain ends the same), in one walk of the chain instead of one walk per block.  Stops at the
// first failure, with the blocks before it given back.
uint64_t ReleaseSpaceRun(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head,
                         const FreeBlock* blocks, size_t count, uint64_t fileEnd = NO_FILE_END);

// Merges the extents of tree (may be null) into the chain, coalesces the loaded chain, and cuts
// a free block that reaches fileEnd (offset + size >= fileEnd) off the file: *newEnd becomes its
// offset.  Counts the changed nodes into *changedCount and folds their 40-byte images into
// *checksum (each from phase 0) when those are given.
uint64_t MergeFreeExtents(MetaData* record, HANDLE file, uint64_t* head, uint64_t fileEnd,
                          FreeExtentNode* tree, uint32_t count, FreeChainNode** chain, uint64_t* newEnd,
                          uint32_t* changedCount, uint64_t* checksum);

// Takes the free block that ends exactly at end off the chain, loading the chain as far as its
// blocks begin below end: *newEnd becomes the block's offset (the block before it, if any, then
// ends the chain), or stays end when no free block ends there.  A block loaded here must lie
// below end (CORRUPT_FREE_SPACE otherwise).
uint64_t CutFreeBlockAtEnd(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint64_t end,
                           uint64_t* newEnd);

// The 16-byte header of one block: u32 size, marker, link.
void FreeHeaderImage(const FreeSpaceEntry& entry, uint8_t* header);

// Writes the 16-byte header of one block (u32 size, marker, link) at its offset; with size tags,
// also the size in the block's last 4 bytes when it differs from the size when loaded.
// Returns a Windows code.
DWORD WriteFreeHeader(HANDLE file, const FreeSpaceEntry& entry, bool sizeTags);

// Writes the 16-byte header of every changed node in place; with size tags, also the size in
// the block's last 4 bytes when it differs from the size when loaded.
uint64_t WriteFreeList(MetaData* record, HANDLE file, FreeChainNode* chain, bool sizeTags);

// Appends the 40-byte image of every changed node at the file's current position, in chain
// order (one write).
uint64_t JournalFreeList(MetaData* record, HANDLE file, FreeChainNode* chain);

// Number of changed nodes of a chain.
uint32_t CountChangedNodes(const FreeChainNode* chain);

// Writes a 16-byte header for every changed entry of a table whose size is not 0 (recovery
// writes the entries it read back from a journal this way).
uint64_t WriteFreeTable(MetaData* record, HANDLE file, FreeTablePage* first, bool sizeTags);

// --- 20-byte-header chains (log files) -------------------------------------------------------

// First fit over the table, loading further blocks from disk as needed; a block below
// wanted + minimum is handed out whole (its entry's size becomes 0), else its tail.
uint64_t AllocateFromFreeTable(MetaData* record, HANDLE file, FreeTablePage** first, uint64_t head,
                               uint64_t wanted, uint64_t* offset, uint64_t* allocated, uint32_t minimum);

// Merges the extents of tree (may be null) into the table in offset order, joining touching
// blocks, cuts a block that reaches fileEnd off the file, relinks the chain and sets *head,
// counts the changed entries and folds their images into *checksum (when given).
uint64_t MergeFreeTable(MetaData* record, HANDLE file, uint64_t* head, uint64_t fileEnd, FreeExtentNode* tree,
                        FreeTablePage** first, uint64_t* newEnd, uint32_t* changedCount, uint64_t* checksum);

// Appends the 40-byte image of every changed entry whose size is not 0 (one write).
uint64_t JournalFreeTable(MetaData* record, HANDLE file, FreeTablePage* first);

// Writes the 20-byte header of every changed entry whose size is not 0 in place.
uint64_t WriteLogFreeTable(MetaData* record, HANDLE file, FreeTablePage* first);

// Appends an entry to a table (a new page is linked when the last one is full).  False when
// memory cannot be had.
bool AppendFreeTableEntry(FreeTablePage** first, const FreeSpaceEntry& entry);
