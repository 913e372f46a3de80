// The ASCII List and Wide List indexes: their word pages, the word tree over them, the
// maintenance that keeps an index in step with an object, and the searches.
//
// Each list index is one B+Tree of variable-length word entries in the table's index file.
// An entry is the binary prefix (binaryLength raw bytes, may hold zeros), the word (8-bit units
// in an ASCII List, UTF-16 units in a Wide List, none of them zero) and a zero terminator of
// one unit.  Entries are packed without alignment: wide units are read with memcpy.  Key order:
// the prefix bytes as unsigned values, then the word units as unsigned values, a word that ends
// first being the smaller.
//
// Page layouts (little-endian; lengths are whole multiples of the index file's page size P):
//   leaf "il":   u32 length, u16 tag, u16 count n, u64 previous leaf at 8, u64 next leaf at 16,
//                u32 free bytes at 24, entries from 28, the slot of entry i (u64) at
//                length - 8 (i + 1).  free = length - 28 - entry bytes - 8n.
//   node "in":   u32 length, u16 tag, u16 separator count n, u32 free bytes at 8, separators
//                from 12, child j (u64 offset) at length - 8 (j + 1), j = 0 .. n.
//                free = length - 12 - separator bytes - 8 (n + 1).  Child j holds the keys k
//                with separator j-1 <= k < separator j.
//   list "ib":   u32 length (= P), u16 tag, u16 count c, u64 next list page at 8, c object IDs
//                (u64 with 64-bit object IDs, else u32) from 16; places beyond c are zero.
// A leaf slot is the single object of the word (bit 63 set, the ID in the low 63 bits), -1 for
// a saturated word (too many objects, none recorded), else the offset of the word's first
// object list page.  Bytes between the entries and the slots are zero.
//
// Results: page operations return Windows codes (0; ERROR_FILE_CORRUPT (1392) a damaged page;
// ERROR_INSUFFICIENT_BUFFER (122) a page without the room asked for); everything else returns
// engine result words (core/result.h).
#pragma once

#include "core/atomic.h"
#include "core/result.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>

class Table;
struct MetaData;
struct SearchNode;
struct TableHeader_tag;
struct MemoryFileHeader_tag;

constexpr uint32_t WORD_LEAF_ENTRIES = 28;   // first entry of a leaf
constexpr uint32_t WORD_NODE_ENTRIES = 12;   // first separator of a node
constexpr uint32_t OBJECT_LIST_ENTRIES = 16; // first object ID of a list page
constexpr uint64_t SINGLE_OBJECT_SLOT = uint64_t{1} << 63;
constexpr uint64_t SATURATED_SLOT = ~uint64_t{0};
// The deepest word tree a descent follows; a deeper one is a cycle (CORRUPT_BTREE).
constexpr uint32_t WORD_TREE_MAX_DEPTH = 64;

// --- page operations ---------------------------------------------------------------------------
// They edit a page image in memory; the caller writes it back.  prefixLength is the index's
// binaryLength.  record is accepted for the shared work space; the operations move bytes in
// place and need none.

// Inserts the entry (prefix, word) into a leaf after any equal entries, with the slot of the
// single object objectId.  ERROR_INSUFFICIENT_BUFFER (122) when the leaf lacks the entry's
// bytes + 8.
DWORD AsciiListInsertWordParts(MetaData* record, uint8_t* leaf, const uint8_t* prefix, uint32_t prefixLength,
                               const char* word, uint64_t objectId);
DWORD WideListInsertWordParts(MetaData* record, uint8_t* leaf, const uint8_t* prefix, uint32_t prefixLength,
                              const char16_t* word, uint64_t objectId);
// Inserts a separator entry (prefix bytes, then the zero-terminated word) into a node with child
// as its left neighbour (left set) or right neighbour.
DWORD AsciiListInsertWord(MetaData* record, uint8_t* node, uint32_t prefixLength, const uint8_t* entry,
                          uint64_t child, bool left);
DWORD WideListInsertWord(MetaData* record, uint8_t* node, uint32_t prefixLength, const uint8_t* entry,
                         uint64_t child, bool left);
// Removes entry index (at byte offset) and one slot: in a node the child left of the separator
// (left set) or right of it.  Freed bytes are zeroed.
DWORD AsciiListRemoveEntry(MetaData* record, uint8_t* page, uint32_t prefixLength, uint32_t offset,
                           uint32_t index, bool left);
DWORD WideListRemoveEntry(MetaData* record, uint8_t* page, uint32_t prefixLength, uint32_t offset,
                          uint32_t index, bool left);
// Joins two sibling pages, left before right in key order: into left (intoLeft) or into right.
// Node pages take separator (an entry) between the two runs.  A leaf survivor takes over the
// absorbed page's outer chain link.  The absorbed page is not changed.
// ERROR_INSUFFICIENT_BUFFER (122) when the survivor lacks the room (nothing is changed).
DWORD AsciiListMergePages(MetaData* record, uint8_t* left, uint8_t* right, const uint8_t* separator,
                          uint32_t prefixLength, bool intoLeft);
DWORD WideListMergePages(MetaData* record, uint8_t* left, uint8_t* right, const uint8_t* separator,
                         uint32_t prefixLength, bool intoLeft);

// --- maintenance and search --------------------------------------------------------------------
// UpdateAsciiListIndex / UpdateWideListIndex apply the difference between an object's
// old and new words; the free functions of the same names in index/indexfile.h forward to them.
// Table::AsciiListSearch / WideListSearch and Table::BTreeWideWordSearch /
// BTreeAsciiWordSearch fill an expression's terms and hand out the combined result.

// ----- ASCII List and Wide List indexes ----------------------------------------------------
// (wordmaint.cpp, wordsearch.cpp)

// Brings one list index up to date with one object: the words only the old version has are
// removed, those only the new version has are added (either version may be null: a new or a
// deleted object; a changed binary prefix moves every word).  *counter (may be null)
// receives the number of words removed plus the number added.  NOT_FOUND for a word to
// remove that the index lacks for the object, DUPLICATE_KEY for a word it records already,
// NO_CURRENT_OBJECT or UNCLASSIFIED for a field that cannot be found, CORRUPT_BTREE or
// CORRUPT_LIST for a damaged tree.
// Redo of a logged change (inPlace given): when the first word to remove is missing for the
// object, or the first word to add is recorded already, the index shows the change: the update
// stops there with 0 and *inPlace set, having changed nothing.  A word met so after an earlier
// one was changed is still NOT_FOUND or DUPLICATE_KEY.
uint64_t UpdateAsciiListIndex(Table& table, const IndexFileHeader_tag* header, AtomicManager* manager,
                              uint32_t index, const uint8_t* newObject, uint32_t newLength,
                              const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                              uint32_t* counter, bool* inPlace = nullptr);
uint64_t UpdateWideListIndex(Table& table, const IndexFileHeader_tag* header, AtomicManager* manager,
                             uint32_t index, const uint8_t* newObject, uint32_t newLength,
                             const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                             uint32_t* counter, bool* inPlace = nullptr);
// Fills the term sets of a parsed search expression from the committed word pages (objects
// the transaction added, rewrote or deleted excluded) and the transaction's pending objects,
// combines them and hands the root's set out in *result, with resultIsComplement set from
// the root.  binaryKey (binaryLength bytes, may be null) restricts the words to that prefix.
// *count (may be null): the result's size, or the IDs issued minus it for a complement.  On
// failure every set of the tree is cleared and nothing is handed out.
uint64_t AsciiListSearch(Table& table, const TableHeader_tag* tableHeader,
                         const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                         AtomicManager* manager, uint32_t index, const uint8_t* binaryKey, SearchNode* root,
                         SearchNode* terms, UInt64AVLTree** result, uint64_t* count);
uint64_t WideListSearch(Table& table, const TableHeader_tag* tableHeader,
                        const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                        AtomicManager* manager, uint32_t index, const uint8_t* binaryKey, SearchNode* root,
                        SearchNode* terms, UInt64AVLTree** result, uint64_t* count);
// The same over the key text of a B+Tree index (binaryKey is not used): the committed tree,
// then the memory tree for the objects the transaction added or rewrote.  The wide form
// matches UTF-16 terms from the key's first and second byte; the 8-bit form matches 8-bit
// terms against every zero-separated run of key bytes.
uint64_t BTreeWideWordSearch(Table& table, const TableHeader_tag* tableHeader,
                             const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                             AtomicManager* manager, uint32_t index, const uint8_t* binaryKey,
                             SearchNode* root, SearchNode* terms, UInt64AVLTree** result, uint64_t* count);
uint64_t BTreeAsciiWordSearch(Table& table, const TableHeader_tag* tableHeader,
                              const IndexFileHeader_tag* indexHeader,
                              const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                              uint32_t index, const uint8_t* binaryKey, SearchNode* root, SearchNode* terms,
                              UInt64AVLTree** result, uint64_t* count);

namespace wordlist {

// The entry form of one index.
struct Shape {
    uint32_t prefix; // binaryLength
    uint32_t unit;   // 1 (ASCII List) or 2 (Wide List)
};

inline uint32_t Get16(const uint8_t* p) {
    return le::Get<uint16_t>(p);
}
inline uint32_t Get32(const uint8_t* p) {
    return le::Get<uint32_t>(p);
}
inline uint64_t Get64(const uint8_t* p) {
    return le::Get<uint64_t>(p);
}
inline void Put16(uint8_t* p, uint32_t v) {
    le::Put<uint16_t>(p, static_cast<uint16_t>(v));
}
inline void Put32(uint8_t* p, uint32_t v) {
    le::Put<uint32_t>(p, v);
}
inline void Put64(uint8_t* p, uint64_t v) {
    le::Put<uint64_t>(p, v);
}

// Page fields.
inline uint32_t Length(const uint8_t* p) {
    return Get32(p);
}
inline uint32_t Tag(const uint8_t* p) {
    return Get16(p + 4);
}
inline bool IsLeaf(const uint8_t* p) {
    return Tag(p) == PAGE_TAG_LEAF;
}
inline uint32_t Count(const uint8_t* p) {
    return Get16(p + 6);
}
inline void SetCount(uint8_t* p, uint32_t n) {
    Put16(p + 6, n);
}
inline uint32_t FreeAt(const uint8_t* p) {
    return IsLeaf(p) ? 24 : 8;
}
inline uint32_t Free(const uint8_t* p) {
    return Get32(p + FreeAt(p));
}
inline void SetFree(uint8_t* p, uint32_t f) {
    Put32(p + FreeAt(p), f);
}
inline uint32_t EntriesStart(const uint8_t* p) {
    return IsLeaf(p) ? WORD_LEAF_ENTRIES : WORD_NODE_ENTRIES;
}
inline uint64_t SlotBytes(const uint8_t* p) {
    return IsLeaf(p) ? 8ull * Count(p) : 8ull * (Count(p) + 1);
}
// Where the entries end (the free gap begins), trusting a checked page.
inline uint32_t EntriesEnd(const uint8_t* p) {
    return static_cast<uint32_t>(Length(p) - SlotBytes(p) - Free(p));
}
inline uint32_t Used(const uint8_t* p) {
    return Length(p) - Free(p);
}
inline uint64_t Previous(const uint8_t* p) {
    return Get64(p + 8);
}
inline uint64_t Next(const uint8_t* p) {
    return Get64(p + 16);
}
inline void SetPrevious(uint8_t* p, uint64_t v) {
    Put64(p + 8, v);
}
inline void SetNext(uint8_t* p, uint64_t v) {
    Put64(p + 16, v);
}
// The next page of an object list page.
inline uint64_t ListNext(const uint8_t* p) {
    return Get64(p + 8);
}
inline void SetListNext(uint8_t* p, uint64_t v) {
    Put64(p + 8, v);
}
// Slot i of a leaf, child j of a node: both at length - 8 (i + 1).
inline uint64_t Slot(const uint8_t* p, uint32_t i) {
    return Get64(p + Length(p) - 8ull * (i + 1));
}
inline void SetSlot(uint8_t* p, uint32_t i, uint64_t v) {
    Put64(p + Length(p) - 8ull * (i + 1), v);
}

// The bytes of an entry at at (prefix, word, terminator) when its terminator lies before limit;
// 0 otherwise.
uint32_t EntrySize(const uint8_t* at, const uint8_t* limit, const Shape& shape);
// Bytes of a zero-terminated word without its terminator.
uint32_t WordBytes(const uint8_t* word, uint32_t unit);
// Orders an entry (well formed) against the key (prefix, zero-terminated word): < 0, 0, > 0.
int CompareEntry(const uint8_t* entry, const Shape& shape, const uint8_t* prefix, const uint8_t* word);
// Checks a word page: length within available, tag, counts, free bytes, and a walk of exactly
// count well-formed entries up to the free gap.
bool PageIsSound(const uint8_t* page, uint32_t available, const Shape& shape);

// Where a key falls among the entries of a page.
struct Position {
    uint32_t lower;       // first entry >= key
    uint32_t lowerOffset; // its byte offset (or the end of the entries)
    uint32_t upper;       // first entry > key
    uint32_t upperOffset; // its byte offset (or the end of the entries)
    uint32_t beforeUpper; // byte offset of entry upper - 1 (0 when upper is 0)
    int32_t equal;        // first entry equal to the key, -1 when none
};
// ERROR_FILE_CORRUPT (1392) when an entry is cut off before the end of the entries.
DWORD Locate(const uint8_t* page, const Shape& shape, const uint8_t* prefix, const uint8_t* word,
             Position* position);

// Generic page operations behind the public ones.
DWORD InsertLeafEntry(uint8_t* leaf, const Shape& shape, const uint8_t* prefix, const uint8_t* word,
                      uint64_t slot);
DWORD InsertNodeEntry(uint8_t* node, const Shape& shape, const uint8_t* entry, uint64_t child, bool left);
DWORD RemoveEntry(uint8_t* page, const Shape& shape, uint32_t offset, uint32_t index, bool left);
DWORD MergePages(uint8_t* left, uint8_t* right, const Shape& shape, const uint8_t* separator, bool intoLeft);
// Replaces the separator at offset (of size oldSize) by entry in place; the caller made room.
void ReplaceSeparator(uint8_t* node, uint32_t offset, uint32_t oldSize, const uint8_t* entry,
                      uint32_t newSize);

// Size rules of the word tree (P the page size).
inline uint64_t NextMultipleAbove(uint64_t n, uint32_t pageSize) {
    return n + pageSize - n % pageSize;
}
inline uint64_t SmallestMultipleFrom(uint64_t n, uint32_t pageSize) {
    const uint64_t k = (n + pageSize - 1) / pageSize;
    return (k ? k : 1) * pageSize;
}

// A growable work buffer (std::malloc), as the page layer replaces it.
struct Buffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
};

// One entry of a descent path.
struct PathEntry {
    uint64_t page;
    uint64_t leftSibling;  // the parent's child left of this page, 0 when none
    uint64_t rightSibling; // the parent's child right of this page, 0 when none
    int32_t equal;         // node: separator equal to the key (-1 none); leaf: entry found (-1 none)
    uint32_t child;        // node: the child followed; leaf: entry found or insertion place
    uint32_t count;        // entries (separators) of the page
    uint32_t nextOffset;   // node: offset of separator[child] (or the end); leaf: entry offset
    uint32_t prevOffset;   // node: offset of separator[child - 1], 0 when child is 0
    bool found;            // leaf: the entry equals the key
};

// The word tree of one list index within one call: descent, insertion of an absent word and
// removal of a word entry, with splits, joins, resizes and separator upkeep.  Pages go through
// the manager's index-file space; the record's scratch buffers 1 to 3 are borrowed for page
// images for the tree's lifetime (a nested user finds them taken and allocates its own).
// Keys are entries: prefix bytes, word units, terminator.
class WordTree {
public:
    WordTree(Table* table, AtomicManager* manager, uint32_t index, uint32_t pageSize);
    ~WordTree();
    WordTree(const WordTree&) = delete;
    WordTree& operator=(const WordTree&) = delete;

    // Work buffers.
    enum : unsigned {
        LEAF,   // the leaf of a descent (every level passes through it)
        OTHER,  // a sibling or a new page
        PARENT, // a node of the path, or a neighbour being relinked
        GRAND,  // the grandparent of a node join
        LIST,   // object list pages
        LIST2,
        COPY,  // the copy of a page that splits
        ITEMS, // the items of a split
        KEY,   // a key or separator in transit
        SEPARATOR,
        SEPARATOR2,
        REPLACEMENT,
        BUFFERS
    };

    // Descends to the leaf of key.  The leaf stays in buffer LEAF (Leaf()); LeafEntry() tells
    // whether and where the key was found.  The tree must not be empty.
    uint64_t Descend(const uint8_t* key);
    // Inserts an absent key with the single object objectId: on an empty tree, or after Descend.
    uint64_t Insert(const uint8_t* key, uint64_t objectId);
    // Removes the entry that Descend found.
    uint64_t Remove();

    uint8_t* Leaf() const { return buffers_[LEAF].data; }
    const PathEntry& LeafEntry() const { return path_[depth_]; }
    uint64_t LeafOffset() const { return path_[depth_].page; }
    uint64_t* Root() const { return root_; }

    // Page access in the index-file space, into buffer slot.  Read checks a word page
    // (CORRUPT_LIST); ReadList an object list page (code for a damaged one: CORRUPT_LIST in
    // maintenance, LIST_SEARCH_FAILED in search).
    uint64_t Read(uint64_t offset, unsigned slot, uint8_t** page);
    uint64_t ReadList(uint64_t offset, unsigned slot, uint8_t** page, EngineCode code);
    uint64_t Write(uint64_t offset, uint8_t* page);
    uint64_t Allocate(uint64_t size, unsigned slot, uint8_t** page, uint64_t* offset);
    uint64_t Release(uint64_t offset, uint32_t length);
    uint64_t Resize(uint64_t offset, uint64_t wanted, unsigned slot, uint8_t** page, uint64_t* newOffset);
    // Buffer slot with at least size bytes (contents not kept); null without memory.
    uint8_t* Ensure(unsigned slot, uint64_t size);
    // Copies bytes into buffer slot; null without memory.
    uint8_t* Keep(unsigned slot, const uint8_t* entry, uint32_t size);

    uint64_t Corrupt();           // CORRUPT_LIST naming the table and the index
    uint64_t Cycle();             // CORRUPT_BTREE
    uint64_t Failure(DWORD code); // a Windows code naming the table

    uint32_t KeySize(const uint8_t* key) const;
    // Bound of chain walks: the pages the index file can hold.
    uint64_t PageLimit() const;

    MetaData* record;
    Table* table;
    AtomicManager* manager;
    uint32_t index;
    uint32_t pageSize;
    Shape shape;
    bool wideIds;

private:
    struct Carry;
    struct Pending;
    uint64_t EntryOffset(const uint8_t* page, uint32_t i, uint32_t* offset, uint32_t* size);
    uint64_t GrowToKeep(uint32_t level, uint64_t keep, unsigned slot, uint8_t** page, Carry* carry);
    uint64_t SplitLeaf(const uint8_t* key, uint64_t slot, Carry* carry);
    uint64_t InsertUpwards(Carry* carry);
    uint64_t SplitNode(uint32_t level, uint8_t* node, Carry* carry);
    uint64_t NewRoot(Carry* carry, uint64_t oldRoot);
    uint64_t SetChild(uint32_t level, uint32_t child, uint64_t offset);
    uint64_t Relink(uint64_t offset, bool previous, uint64_t value);
    uint64_t Shrink(uint64_t offset, unsigned slot, uint8_t** page, uint64_t wanted);
    uint64_t JoinLeaf(bool* joined, Pending* pending);
    uint64_t WalkUp(Pending* pending);
    uint64_t JoinNode(uint32_t level, uint8_t* node, Pending* pending, bool* joined);

    uint64_t* root_;
    PathEntry path_[WORD_TREE_MAX_DEPTH + 1] = {};
    uint32_t depth_ = 0;
    Buffer buffers_[BUFFERS];
    bool borrowed_[BUFFERS] = {};
    bool firstLeaf_ = false;
    bool lastLeaf_ = false;
};

// Adds id to a set unless it is there; false when memory runs out.
bool AddObjectId(UInt64AVLTree** set, uint64_t id);

// The binary prefix of an object for an index: the raw bytes of the leading non-word segments'
// fields, binaryLength in all, into out.  NO_CURRENT_OBJECT when a field does not lie in
// the object.
uint64_t ObjectPrefix(MetaData* record, Table* table, uint32_t index, const uint8_t* object, uint32_t length,
                      uint8_t* out);

// The words of an object for an index, in the list's width, into set (an AStrAVLTree** or a
// WStrAVLTree** by the list's kind); with other set, the object's words are sorted against it
// (first = *set collected earlier, second = other, both = both).  Engine results
// (NO_CURRENT_OBJECT, UNCLASSIFIED, ERROR_NOT_ENOUGH_MEMORY (8)).
uint64_t CollectObjectWords(MetaData* record, Table* table, uint32_t index, const uint8_t* object,
                            uint32_t length, bool wide, void* set, void* other = nullptr,
                            void* both = nullptr);

// Calls visit with every word of the object's word segments (cut, folded and converted exactly
// as the maintenance does), built in scratch buffer scratch.  Engine results; a nonzero visitor
// value other than ERROR_NOT_ENOUGH_MEMORY (8) stops the walk and is returned as it is.
uint64_t VisitObjectWords(MetaData* record, Table* table, uint32_t index, const uint8_t* object,
                          uint32_t length, bool wide, unsigned scratch,
                          uint32_t (*visit)(void*, const void*, size_t), void* context);

} // namespace wordlist
