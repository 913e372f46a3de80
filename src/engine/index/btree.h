// B+Tree indexes (index kind 0): page layouts, insertion, deletion, lookups, object-ID changes
// and the purge of an index's memory tree.
//
// Every B+Tree index has two trees of the same format: the committed tree in the index file
// (index-file space of the page manager, root = manager->indexRoots[index], page unit P = the
// index file's pageSize) and the tree of the running transactions' pending entries in the
// memory file (memory-file space, root = manager->MemoryRoots()[index + 1], P = the memory
// file's page size).  Operations that take an index-file header work on the committed tree;
// given none they work on the memory tree.
//
// Keys are arrays of u32 words.  A fixed-length key has w words (w = the index descriptor's
// length, kb = 4w bytes); a variable-length key (descriptor flag VARIABLE_KEY) starts with its
// total word count, that word included.  Keys order by CompareKeyWords / CompareVariableKeys
// (core/keytree.h); no two entries of one tree have equal keys.  Object IDs take 4 bytes in a
// leaf, or 8 in a table with 64-bit object IDs: the ID shift s is 2 or 3.
//
// Page layouts (little-endian; every page starts with u32 length, u16 tag, u16 count c):
//   fixed leaf "il":     u64 previous leaf at 8, u64 next leaf at 16, c keys of kb bytes from
//                        24, ID i at length - (i + 1) << s.  Holds c entries while
//                        24 + c (kb + 2^s) <= length.
//   fixed internal "in": c separator keys of kb bytes from 8, u64 child j at length - 8 (j + 1)
//                        for j = 0 .. c.  Holds c keys while (kb + 8) c + 16 <= length.
//   variable leaf "il":  as the fixed leaf, with the u32 free-word count F at 24 and the keys
//                        back to back from 28; F = (length - 28 - key bytes - c 2^s) / 4.
//   variable internal:   u32 F at 8, keys from 12, children as in the fixed page;
//                        F = (length - 12 - key bytes - 8 (c + 1)) / 4.
// Bytes that hold no entry are zero.  Routing: a search key q goes to child j, j = the number
// of separators <= q; every key of child j's subtree lies in [K(j-1), K(j)).  Leaves form a
// doubly linked chain in key order.
//
// Page sizes: a wanted size B becomes (floor((B + B/8) / P) + 1) P.  Fixed-key indexes request
// every page from B = 5 kb + 56; variable-key pages are sized for what they receive, with room
// for at least five entries of the descriptor's length.
//
// Pages read from either file are checked before use: a tag other than "in"/"il", a length
// below the page's header or beyond the file, a count that does not fit the length, a variable
// page whose key walk does not end exactly at its free area, a child offset of 0, a descent
// deeper than 64 levels or a leaf-chain walk longer than the file has pages give CORRUPT_BTREE
// (CORRUPT_VARIABLE_LEAF for a variable leaf met by the variable purge); nothing is read or
// written past a page.
//
// Work space: the operations borrow the database record's scratch buffers 3 to 7 for page
// images and separator keys for the length of one call and give them back (a nested call,
// such as the purge's inserts into the index-file tree, works in buffers of its own).  Keys
// passed in must therefore not lie in those buffers.  Running out of memory is
// ERROR_NOT_ENOUGH_MEMORY (8).
//
// Results are the engine result words of core/result.h; messages name the table and the index
// counted from 1.  After a failure the caller does not commit the page manager: pages written
// up to the failure never reach the committed files.
#pragma once

#include "core/atomic.h"
#include "core/result.h"
#include "core/smallvector.h"
#include "core/keytree.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

class Table;
struct MetaData;
struct MemoryFileHeader_tag;

constexpr uint32_t BTREE_MAX_DEPTH = 64;
// The longest variable-length key accepted, in words (its count word included).
constexpr uint32_t BTREE_MAX_KEY_WORDS = 1u << 20;

// The size rule: (floor((B + B/8) / P) + 1) P, or 0 when that does not fit in 32 bits or P is 0.
uint32_t BTreePageSize(uint64_t wanted, uint32_t unit);
// The page size of every page of a fixed-key index: the size rule of 5 kb + 56.
uint32_t BTreeFixedPageSize(uint32_t keyBytes, uint32_t unit);

// --- index operations --------------------------------------------------------------------

// Adds the entry (key, objectId) to index number index (from 0): to the index-file tree when
// indexHeader is given, else to the memory tree (memoryHeader supplies P; with neither header
// the manager's page size is used).  Splits full pages (a first leaf keeps one entry or a
// quarter of its words, a last leaf three quarters, others half) and grows a new root.
//   DUPLICATE_KEY  the key is in that tree already (the message names both object IDs);
//   CORRUPT_BTREE  a damaged page;
//   INVALID_RANGE  a variable key whose count word is 0 or above BTREE_MAX_KEY_WORDS, or an
//                  ID that does not fit a table with 32-bit IDs;
//   ERROR_NOT_ENOUGH_MEMORY (8), ERROR_INSUFFICIENT_BUFFER (122), ERROR_FILE_CORRUPT (1392)
//   and page-layer failures.
uint64_t BTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                        const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                        const uint32_t* key, int64_t objectId);

namespace btree_impl {
class Tree;
}

// A run of inserts into one index-file tree that nothing else changes meanwhile (the purge of
// a memory tree moving its entries into the committed tree): each Insert gives what
// BTreeInsertKey gives and leaves the same pages.  It keeps one tree context for the run, and
// the leaf of its last insert when that insert split nothing, with the least separator above
// that leaf on the path to it: a key above the last one and below that separator routes to the
// same leaf, and goes there without a descent from the root.  Any other key, and a key whose
// leaf must split, takes the whole path as BTreeInsertKey does.
class BTreeInsertRun {
public:
    BTreeInsertRun(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager, uint32_t index);
    ~BTreeInsertRun();
    BTreeInsertRun(const BTreeInsertRun&) = delete;
    BTreeInsertRun& operator=(const BTreeInsertRun&) = delete;

    uint64_t Insert(const uint32_t* key, int64_t objectId);

private:
    uint64_t InsertGuarded(const uint32_t* key, int64_t objectId);
    bool InKeptLeaf(const uint32_t* key) const;
    // Keeps the leaf that took key (without memory for the key, none).
    void KeepLeaf(uint64_t offset, const uint32_t* key);

    Table& table_;
    const IndexFileHeader_tag* header_;
    AtomicManager* manager_;
    uint32_t index_;
    std::unique_ptr<btree_impl::Tree> tree_; // opened with the first insert
    uint64_t leaf_ = 0;                      // the kept leaf, 0 for none
    SmallVector<uint32_t, 16> last_;         // the key of the last insert into it
    std::vector<uint32_t> upper_;            // the least separator above it, empty for none
};

// Removes the entry of objectId with key from the tree chosen as for BTreeInsertKey and keeps
// the tree compact: pages under 40 % are merged with a sibling when the two fill under 80 %
// (the page at the lower file offset survives), variable pages with more than five entries
// shrink instead, fixed pages under 10 % are balanced with a sibling, separators equal to the
// removed key are refreshed, and a root left with one child gives way to it.  Deleting from an
// empty tree succeeds.  NOT_FOUND when the key is absent or held by another object;
// CORRUPT_BTREE and the failures of BTreeInsertKey otherwise.
uint64_t BTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                        const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                        const uint32_t* key, int64_t objectId);

// Looks key up in the index-file tree: 0 when found (*objectId, when given, receives its
// owner), the bare value NOT_FOUND (no message) when absent or the index is empty, CORRUPT_BTREE
// for a damaged page.
uint64_t BTreeFindKey(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                      int64_t* objectId);

// Gives the index-file entry (key, oldId) the owner newId and writes its leaf.  NOT_FOUND
// when the index is empty, the key absent or held by another object (nothing is written).
uint64_t BTreeReplaceObjectId(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, int64_t oldId, int64_t newId);

// In key order over a pending ID-change tree: BTreeReplaceObjectId with each node's key,
// objectId and secondId (the new owner), stopping at the first failure.  Does nothing for a
// kind other than B+Tree, without an index-file header or for an empty tree.
uint64_t BTreeReplaceObjectIds(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                               uint32_t kind, uint32_t index, IndexKeyNode* root);

// Memory-tree purges of index number index (fixed-length and variable-length keys): every
// entry whose object ID is in first or second (either may be null) leaves the memory tree and,
// when indexHeader is given, goes into the index-file tree (BTreeInsertKey; its DUPLICATE_KEY
// for a key already committed stops the purge).  The other entries stay, in a compacted tree:
// the fixed purge merges or balances neighbouring pages in one recursive pass and rebuilds the
// separators; the variable purge frees the internal pages, filters, merges and shrinks the
// leaves along their chain and builds the internal levels afresh.  An emptied tree leaves the
// memory root 0.  After a failure the memory tree is left part way and must not be committed.
uint64_t BTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                             uint32_t index, UInt64AVLTree* first, UInt64AVLTree* second);
uint64_t BTreePurgeObjectIdsVariable(Table& table, const IndexFileHeader_tag* indexHeader,
                                     AtomicManager* manager, uint32_t index, UInt64AVLTree* first,
                                     UInt64AVLTree* second);

// Frees every internal page of the memory tree below offset (children before their parent)
// and reports the leftmost leaf in *firstLeaf (offset itself when it is a leaf; 0 when offset
// is 0).  depth is the depth of offset (0 for a root).  CORRUPT_BTREE for a damaged page.
uint64_t FreeBTreeInternals(AtomicManager* manager, uint64_t offset, uint64_t* firstLeaf, uint32_t depth);

// Reads one tree page straight from a file into the record's shared page buffer (scratch
// buffer 1): firstRead bytes (the file's page size, at most the buffer's capacity) first, the
// rest of a longer page after growing the buffer to exactly the page's length.  *page points
// at the buffer.  Windows codes without file names (ERROR_NOT_ENOUGH_MEMORY (8) without memory,
// ERROR_HANDLE_EOF (38) for a short read; ERROR_FILE_CORRUPT (1392) for a length word below 8).
uint64_t ReadIndexPage(MetaData* record, HANDLE file, uint64_t offset, uint32_t firstRead, uint8_t** page);

// --- entry operations on one page ------------------------------------------------------------
// They return a Windows code: 0, ERROR_FILE_CORRUPT (1392) for a page whose tag is neither "in"
// nor "il" or whose entries do not fit its length, ERROR_INSUFFICIENT_BUFFER (122) when the page
// lacks the room asked for.  s is the ID shift (2 or 3); a child goes into internal pages only,
// an object ID into leaves only.

// Puts a fixed-length key at its ordered position (after any equal keys); in a leaf with its
// object ID, in an internal page with child to the right of the key.
uint32_t InsertFixedEntry(uint8_t* page, uint32_t s, const uint32_t* key, uint32_t keyBytes,
                          uint64_t objectId, uint64_t child);
// The same for a variable-length key: the free-word count drops by the entry's words; in an
// internal page the child goes right of the key, or with left to its left (the child that was
// there moves one place right).
uint32_t InsertVariableEntry(uint8_t* page, uint32_t s, const uint32_t* key, uint64_t objectId,
                             uint64_t child, bool left);
// Take entry i out and close the gap: in a leaf its ID goes too, in an internal page the child
// right of key i (or, with leftChild, left of it).  Freed bytes are zeroed; the variable form
// (byteOffset = the page offset of key i) raises the free-word count.
uint32_t RemoveFixedEntry(uint8_t* page, uint32_t s, uint32_t i, uint32_t keyBytes, bool leftChild);
uint32_t RemoveVariableEntry(uint8_t* page, uint32_t s, uint32_t byteOffset, uint32_t i, bool leftChild);
// Replaces separator i (at byteOffset) of a variable internal page by key, moving the keys
// after it; the free-word count changes by the difference.
uint32_t ReplaceVariableKey(uint8_t* page, uint32_t byteOffset, uint32_t i, const uint32_t* key);
// Joins two sibling pages (left before right in key order) into one: into left (the right
// page's entries follow) or into right (the left page's entries go in front).  Internal pages
// take separator between the two runs.  Leaves: the survivor takes over the other page's outer
// chain link (the caller relinks that neighbour).
uint32_t MergeFixedPages(uint8_t* left, uint8_t* right, uint32_t s, uint32_t keyBytes,
                         const uint32_t* separator, bool intoLeft);
uint32_t MergeVariablePages(uint8_t* left, uint8_t* right, uint32_t s, const uint32_t* separator,
                            bool intoLeft);
// Spreads the entries of two fixed sibling pages: the left page gets
// floor(((cl + cr) Ll + (Ll + Lr) / 2) / (Ll + Lr)) entries (internal pages count their keys
// and rotate them through separator), the right page the rest.  separator (keyBytes) becomes
// the right page's new first key (leaves) or the key rotated up (internal pages).
uint32_t BalanceFixedPages(uint8_t* left, uint8_t* right, uint32_t s, uint32_t* separator, uint32_t keyBytes);

// --- shared by the B+Tree sources ----------------------------------------------------------------
namespace btree_impl {

constexpr uint32_t FIXED_LEAF_KEYS = 24;    // first key of a fixed leaf
constexpr uint32_t VARIABLE_LEAF_KEYS = 28; // first key of a variable leaf (after F)
constexpr uint32_t FIXED_INTERNAL_KEYS = 8;
constexpr uint32_t VARIABLE_INTERNAL_KEYS = 12;
constexpr uint32_t MAX_PAGE_ENTRIES = 0xFFFF; // the u16 count

inline uint32_t PageLength(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t PageTag(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p + 4, 2);
    return v;
}
inline bool IsLeaf(const uint8_t* p) {
    return PageTag(p) == PAGE_TAG_LEAF;
}
inline uint32_t PageCount(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p + 6, 2);
    return v;
}
inline void SetPageCount(uint8_t* p, uint32_t c) {
    const uint16_t v = static_cast<uint16_t>(c);
    std::memcpy(p + 6, &v, 2);
}
inline uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline uint64_t PreviousLeaf(const uint8_t* p) {
    return Get64(p + 8);
}
inline uint64_t NextLeaf(const uint8_t* p) {
    return Get64(p + 16);
}
inline void SetPreviousLeaf(uint8_t* p, uint64_t v) {
    Put64(p + 8, v);
}
inline void SetNextLeaf(uint8_t* p, uint64_t v) {
    Put64(p + 16, v);
}
// The free-word count of a variable page: at 24 in a leaf, at 8 in an internal page.
inline uint32_t FreeWordsAt(const uint8_t* p) {
    return IsLeaf(p) ? 24 : 8;
}
inline uint32_t FreeWords(const uint8_t* p) {
    return Get32(p + FreeWordsAt(p));
}
inline void SetFreeWords(uint8_t* p, uint32_t f) {
    Put32(p + FreeWordsAt(p), f);
}
inline uint64_t ChildAt(const uint8_t* p, uint32_t j) {
    return Get64(p + PageLength(p) - 8 * (j + 1));
}
inline void SetChildAt(uint8_t* p, uint32_t j, uint64_t child) {
    Put64(p + PageLength(p) - 8 * (j + 1), child);
}
inline uint64_t LeafId(const uint8_t* p, uint32_t s, uint32_t i) {
    const uint8_t* at = p + PageLength(p) - (uint64_t{i + 1} << s);
    return s == 3 ? Get64(at) : Get32(at);
}
inline void SetLeafId(uint8_t* p, uint32_t s, uint32_t i, uint64_t id) {
    uint8_t* at = p + PageLength(p) - (uint64_t{i + 1} << s);
    if (s == 3)
        Put64(at, id);
    else
        Put32(at, static_cast<uint32_t>(id));
}
// Keys lie at 4-byte aligned offsets of 4-byte aligned page images.
inline const uint32_t* KeyAt(const uint8_t* p, uint32_t offset) {
    return reinterpret_cast<const uint32_t*>(p + offset);
}
// Words of a variable key (its count word; a count of 0 counts as 1, as in CompareVariableKeys).
inline uint32_t VariableWords(const uint32_t* key) {
    return key[0] == 0 ? 1 : key[0];
}
// Byte offset of the first key and the end of the key area of a variable page (trusting a
// checked page).
inline uint32_t VariableKeysStart(const uint8_t* p) {
    return IsLeaf(p) ? VARIABLE_LEAF_KEYS : VARIABLE_INTERNAL_KEYS;
}
uint32_t VariableKeysEnd(const uint8_t* p, uint32_t s);
// The trailing array of a page: IDs of a leaf, children of an internal page.
inline uint64_t TrailingBytes(const uint8_t* p, uint32_t s) {
    return IsLeaf(p) ? uint64_t{PageCount(p)} << s : 8 * (uint64_t{PageCount(p)} + 1);
}

// Checks a page image of which available bytes are readable (0: trust the length word):
// length, tag, count against length, and for variable pages the free-word count and a key
// walk that ends exactly at the free area.  True when the page is sound.
bool PageIsSound(const uint8_t* p, uint32_t available, bool variable, uint32_t keyBytes, uint32_t s);

// A growable work buffer of the operations (page images, separator keys).
struct Slot {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
};
constexpr unsigned WORK_SLOTS = 10;
constexpr unsigned BORROWED_SLOTS = 5; // slots 0 to 4 are the record's scratch buffers 3 to 7

// A path record of a descent: an internal page, the child taken and that child's neighbours
// in the page (0 when none).
struct PathStep {
    uint64_t offset;
    uint64_t leftSibling;
    uint64_t rightSibling;
    uint32_t child;
};

// One B+Tree of one call: the index's shape, its page space and root, and the work buffers.
class Tree {
public:
    // memory: the memory tree (else the index-file tree); unit: the page-size unit P.
    Tree(Table* table, AtomicManager* manager, uint32_t index, bool memory, uint32_t unit);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Checks the index number and descriptor and fills the shape; a result word.
    uint64_t Open();
    // Checks a key passed in (variable count word) and an object ID against the ID width.
    uint64_t CheckKey(const uint32_t* key);
    uint64_t CheckId(int64_t objectId);

    uint64_t Corrupt(EngineCode code = ENGINE_CORRUPT_BTREE);
    // A Windows code from an entry operation or a buffer, with the table's file named.
    uint64_t Failure(uint32_t code);
    uint64_t NotFound(int64_t objectId);

    // Page access.  Read checks the page (CORRUPT_BTREE when unsound); Hold makes a memory-space
    // page a held image (edited in place) and is a plain Read in index-file space.
    uint64_t Read(uint64_t offset, unsigned slot, uint8_t** page);
    // Read for looking only: a memory-space page that this process holds (held by the call or
    // kept by the table's set) is given in place, not copied.  The caller changes it only after
    // MakeHeld, and only until the call changes, holds or frees that page.
    uint64_t View(uint64_t offset, unsigned slot, uint8_t** page);
    uint64_t MakeHeld(uint64_t offset, uint8_t** page);
    uint64_t Hold(uint64_t offset, unsigned slot, uint8_t** page);
    uint64_t Write(uint64_t offset, uint8_t* page);
    uint64_t Allocate(uint64_t size, unsigned slot, uint8_t** page, uint64_t* offset);
    uint64_t Free(uint64_t offset, const uint8_t* page);
    // Grows or shrinks a variable page to wanted bytes (growing may move it).
    uint64_t Resize(uint64_t offset, uint64_t wanted, unsigned slot, uint8_t** page, uint64_t* newOffset);

    // Keys.
    int32_t Compare(const uint32_t* a, const uint32_t* b) const {
        return variable ? CompareVariableKeys(a, b) : CompareKeyWords(a, b, w);
    }
    uint32_t KeyWords(const uint32_t* key) const { return variable ? VariableWords(key) : w; }
    // Key i of a page and its byte offset (variable pages are walked).
    const uint32_t* KeyOf(const uint8_t* page, uint32_t i, uint32_t* offset = nullptr) const;
    // First entry whose key is >= key (leaves), with its byte offset.
    uint32_t LowerBound(const uint8_t* page, const uint32_t* key, uint32_t* offset) const;
    // First entry whose key equals key, or the count when none.
    uint32_t FindEqual(const uint8_t* page, const uint32_t* key, uint32_t* offset) const;
    // The child a search key goes to: the number of separators <= key.
    uint32_t Route(const uint8_t* page, const uint32_t* key) const;
    // Copies key words into a slot (grown in steps of 512 bytes); null without memory.
    uint32_t* CopyKey(unsigned slot, const uint32_t* key);

    // Descends from the root to the leaf of key, recording the internal pages in path (at most
    // BTREE_MAX_DEPTH) and their number in *depth; the leaf lands in slot, or, as View gives it,
    // in place (changed only after MakeHeld).  Pages are looked at with View.  With upper, also the
    // least separator above the child taken on the way (empty when every child taken was the
    // last of its page): every key below it and above key routes to the same leaf.
    uint64_t Descend(const uint32_t* key, PathStep* path, uint32_t* depth, unsigned slot, uint8_t** leaf,
                     uint64_t* leafOffset, std::vector<uint32_t>* upper = nullptr);

    // Bytes of a leaf entry of a fixed index, and the first-leaf size for a key of k words.
    uint32_t FixedEntryBytes() const { return kb + (1u << s); }
    uint32_t FirstPageSize(uint32_t keyWords) const;
    // Number of pages the space can hold: the bound of leaf-chain walks.
    uint64_t PageLimit() const;

    MetaData* record;
    Table* table;
    AtomicManager* manager;
    uint32_t index;
    bool memory;
    bool variable = false;
    uint32_t w = 0;  // descriptor key length in words
    uint32_t kb = 0; // 4w
    uint32_t s = 2;  // ID shift
    uint32_t unit;   // P
    uint32_t fixedSize = 0;
    uint64_t* root = nullptr;
    Slot slots[WORK_SLOTS];
};

// FreeBTreeInternals over the memory tree of tree (messages name its index).
uint64_t FreeBTreeInternalsOf(Tree& tree, uint64_t offset, uint64_t* firstLeaf, uint32_t depth);

// The page-size unit of the tree an index-file header (or, without one, a memory-file header
// or the manager) selects.
uint32_t UnitOf(const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                const AtomicManager* manager);

// Runs body and turns an allocation failure inside it into ERROR_NOT_ENOUGH_MEMORY (8).
uint64_t OutOfMemory(AtomicManager* manager);
template <class Body> uint64_t Guarded(AtomicManager* manager, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return OutOfMemory(manager);
    }
}

} // namespace btree_impl
