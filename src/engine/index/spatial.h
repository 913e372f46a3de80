// Spatial Tree (index kind 1), Temporal Tree (kind 4) and Spatial Pattern (kind 5) indexes:
// height-balanced trees of boxes, intervals and points.
//
// Page layout (little-endian, the common 8-byte header of the page layer): u32 length, u16 tag
// ("in" internal, "il" leaf), u16 entry count; the keys from byte 8 upward, key i at
// 8 + i x key size; the pointers from the page end downward, pointer i in the w bytes that end
// i x w bytes before the end.  Internal pointers are u64 child offsets (w = 8); leaf pointers
// are object IDs, u32 for tables with 32-bit object IDs (w = 4), else u64.  Free bytes between
// the last key and the last pointer are zero.  A page is full when its length is less than
// (count + 1) x (key size + w) + 8.  Internal keys hold the exact bounding box (covering
// interval) of the child page.
//
// Keys:
//   box       16 bytes (i32 min x, min y, max x, max y) or 24 bytes (i32 min x, y, z, then max
//             x, y, z); bounds inclusive;
//   interval  8 bytes (u32 start, u32 finish: DATE) or 16 bytes (u64 start, u64 finish:
//             FILETIME); bounds inclusive, compared as unsigned numbers;
//   point     the leaf key of a pattern index: i32 x, y[, z], then i32 row for a multi-entry
//             index; its internal pages hold boxes.
//
// Every spatial and temporal index has two trees: the committed one in the index file (roots
// manager->indexRoots[i]) and the running transaction's additions in the memory file (roots
// manager->roots[1 + i]); the pattern index has only the index-file tree.  All pages of a tree
// are allocated with one size, A = (floor(f / G) + 1) x G with g = 5 x key size + 48 (the leaf
// key size for patterns), f = g + floor(g / 8), G the page size in the header of the file that
// holds the tree.
//
// The ID width selector of the page routines is 2 for tables with 32-bit object IDs and 3 for
// 64-bit ones.  Every routine returns the engine result word (0 = success) unless said
// otherwise; pages read from a file are checked (length, tag, entries within the page) and a
// damaged one is CORRUPT_SPATIAL, CORRUPT_TEMPORAL or CORRUPT_PATTERN by the kind.
#pragma once

#include "core/quarnix_export.h"
#include "core/result.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>
#include <vector>

struct MetaData;
class Table;
class AtomicManager;
struct IndexFileHeader_tag;
struct MemoryFileHeader_tag;
struct TableHeader_tag;

constexpr EngineCode SPATIAL_CORRUPT_CODE = ENGINE_CORRUPT_SPATIAL;
constexpr EngineCode TEMPORAL_CORRUPT_CODE = ENGINE_CORRUPT_TEMPORAL;
constexpr EngineCode PATTERN_CORRUPT_CODE = ENGINE_CORRUPT_PATTERN;

// ----- Spatial Tree, Temporal Tree and Spatial Pattern indexes -----------------------------
// (spatial_*.cpp, temporal_tree.cpp, pattern_index.cpp)
//
// Keys are the key builder's words: a box of 4 or 6 i32 words, an interval of 2 u32 or 2 u64
// values.  With indexHeader the entry goes into (comes out of) the index-file tree, with
// memoryHeader (and indexHeader null) the memory-file tree of the running transaction.

// Inserts (key, object ID); a second insertion of the same pair stores a second entry.
uint64_t SpatialTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                              const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, uint64_t objectId);
// Removes the entry (key, object ID) and shrinks the path; NOT_FOUND when it is absent.
uint64_t SpatialTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                              const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, uint64_t objectId);
// 0 when the index-file tree holds the entry (key, object ID), else NOT_FOUND.
uint64_t SpatialTreeFindEntry(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                              uint64_t objectId);
// Adds to *result every object whose box overlaps key: committed entries not pending
// deletion (the entry's own key and object ID in the index's pending-deletion tree), then
// memory-tree entries of objects that the transaction added or rewrote.  *count (may be
// null) receives the number added; searchedIndex becomes index + 1 when a tree was searched.
uint64_t SpatialTreeSearch(Table& table, const TableHeader_tag* tableHeader,
                           const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                           AtomicManager* manager, uint32_t index, const uint32_t* key,
                           UInt64AVLTree** result, uint64_t* count);
// Takes every memory-tree entry of an object in set a or set b out of the memory-file tree
// (into the index-file tree when indexHeader is given), condenses the pages and lowers the
// tree while its root has one child.  page is null (the walk passes child pages down).
uint64_t SpatialTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader,
                                   AtomicManager* manager, uint32_t index, UInt64AVLTree* a, UInt64AVLTree* b,
                                   uint8_t* page = nullptr);

// The same for intervals.
uint64_t TemporalTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                               const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                               uint32_t index, const uint32_t* key, uint64_t objectId);
uint64_t TemporalTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                               const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                               uint32_t index, const uint32_t* key, uint64_t objectId);
uint64_t TemporalTreeFindEntry(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                               uint64_t objectId);
uint64_t TemporalTreeSearch(Table& table, const TableHeader_tag* tableHeader,
                            const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                            AtomicManager* manager, uint32_t index, const uint32_t* key,
                            UInt64AVLTree** result, uint64_t* count);
uint64_t TemporalTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader,
                                    AtomicManager* manager, uint32_t index, UInt64AVLTree* a,
                                    UInt64AVLTree* b, uint8_t* page = nullptr);

// Brings a pattern index up to date with one object: the points of the old object (null when
// new) that the new one (null when deleted) no longer has are removed, its new points
// inserted, points that moved to another row of a multi-entry pattern re-rowed.  *counter
// (may be null) receives the number of entries changed.  NO_CURRENT_OBJECT when a given object
// lacks a top-level pattern field, NOT_FOUND when a point to remove is not in the index.
// Redo of a logged change (inPlace given): when the first point to remove or re-row is missing,
// or the first point to insert is present, the index shows the change: the update stops there
// with 0 and *inPlace set, having changed nothing.
uint64_t UpdateSpatialPatternIndex(Table& table, const IndexFileHeader_tag* indexHeader,
                                   AtomicManager* manager, uint32_t index, const uint8_t* newObject,
                                   uint32_t newLength, const uint8_t* oldObject, uint32_t oldLength,
                                   uint64_t objectId, uint32_t* counter, bool* inPlace = nullptr);

// ----- Page routines ---------------------------------------------------------------------------

// The bounding box of a page's boxes (signed comparisons); a page without entries gives zeros.
void ComputePageBoundingBox(const uint8_t* page, uint8_t* box, uint32_t keySize);
// The covering interval of a page's intervals: the smallest start and the largest finish,
// unsigned; a page without entries gives zeros.
void ComputePageInterval(const uint8_t* page, uint8_t* interval, uint32_t keySize);
// The bounding box (16 or 24 bytes) of the points of a pattern leaf; patternType is PATTERN2D
// or PATTERN3D, bit 1 of indexFlags says whether every point carries a row number.
void ComputePatternBoundingBox(uint32_t patternType, uint8_t indexFlags, const uint8_t* page, uint8_t* box);

// Twice the area (volume) of the common bounding box of a and b minus the area (volume) of each.
// Extents are max - min + 1 in 32-bit unsigned arithmetic (the full range wraps to 0), products
// and the sum are taken modulo 2^64; the result is that value read as a signed number.  Two
// equal boxes give 0.
int64_t BoxCombinationWaste(const uint8_t* a, const uint8_t* b, uint32_t keySize);

// Removes entry `entry`: the last entry's key and pointer move into its slots (unless it is the
// last), the last slots are zeroed and the count drops by one.
void RemovePageEntry(uint8_t* page, uint32_t idWidth, uint32_t entry, uint32_t keySize);

// ----- Splits ----------------------------------------------------------------------------------
//
// The entries of two pages of one level are pooled and dealt out again into two groups, one
// per page.  Every entry starts as a group of its own; while three groups or more remain, the
// pair of groups (A before B in list order) whose common box has the smallest volume is merged,
// the pair found first winning ties (A in list order, then B), A absorbing B.  Then the smaller
// group S (the second unless the first holds strictly fewer) takes members of the larger group
// L, chosen per kind below, while S holds fewer than |L| - 1 members or exactly one, and L
// holds more than one.  Each page is zeroed from byte 8 and receives its group's members in
// list order; tags and lengths stay.
//
// Group boxes keep exclusive maxima (the largest member maximum plus 1, wrapping from INT32_MAX
// to INT32_MIN, compared as signed numbers); a volume is the product over the axes of the
// exclusive maximum minus the minimum taken modulo 2^32, the product taken modulo 2^64 and
// compared as an unsigned number.  Intervals join to the earliest start and latest finish and
// compare by finish - start, unsigned.
//
// Results: 0; UNCLASSIFIED (no text) when the pages hold fewer than two entries together,
// when their tags differ, when a page's entries overrun it, or when a group would not fit its
// page (the pages are then untouched).  Pooling more than 100 entries allocates work memory:
// SplitSpatialPage and SplitTemporalPage let std::bad_alloc reach the call frame
// (ERROR_NOT_ENOUGH_MEMORY (8)), SplitPatternLeafPage reports ERROR_NOT_ENOUGH_MEMORY itself.

// Boxes (key size 16 or 24), leaf or internal pages.  Balance: the member whose box joined with
// S's box has the smallest volume, the first in list order winning.
uint64_t SplitSpatialPage(MetaData* record, uint8_t* first, uint8_t* second, uint32_t idWidth,
                          uint32_t keySize);
// Pattern leaves.  Balance: the member with the smallest sum over the axes of |coordinate - h|,
// h being half of S's extent on that axis (not S's centre), the first in list order winning.
uint64_t SplitPatternLeafPage(MetaData* record, uint32_t patternType, uint8_t indexFlags, uint8_t* first,
                              uint8_t* second, uint32_t idWidth);
// Intervals (key size 8 or 16), leaf or internal pages: groups start with the entry's own
// interval; merge and balance take the shortest joined interval.  Returns 0 or NO_SPLIT as a bare
// code (the caller formats it).
uint32_t SplitTemporalPage(MetaData* record, uint8_t* first, uint8_t* second, uint32_t idWidth,
                           uint32_t keySize);

// The merge phase has three equivalent forms: the direct one looks at every pair of groups at
// every step (cubic); the neighbour form keeps each group's best later partner and rescans only
// the groups whose partner was merged (about 2 n^2 rank evaluations on ordinary pages, cubic
// at worst); the queue form keeps every pair in a priority queue ordered by volume and then by
// the list positions, pushing the new pairs of a merged group (O(n^2 log n) always, with O(n^2)
// memory).  The automatic choice runs the neighbour form within a budget of n^2 log2 n rank
// evaluations and lets the queue form finish when the budget runs out; it allocates nothing
// for up to 100 entries unless the queue form takes over.
enum class SplitMethod : uint8_t { AUTOMATIC, DIRECT, NEIGHBOUR, QUEUE };

namespace engine_test {
// Forces one form of the split's merge phase; AUTOMATIC with the default budget (0) restores
// the default choice, another budget bounds the neighbour form's work before the queue form
// takes over.
void SetSplitMethod(SplitMethod method, uint64_t budget = 0);
} // namespace engine_test

// ----- Condensing (memory-file trees) ----------------------------------------------------------

// Merges the children of an internal memory-file page that fit together (each entry c with the
// later entry whose box wastes least with c's), rebalancing an internal child that holds a
// single entry, and condenses merged children in turn.  A leaf page is left alone.  index names
// the index in messages.
uint64_t CondenseSpatialPage(AtomicManager* manager, uint32_t idWidth, uint32_t keySize, uint8_t* page,
                             uint32_t index = 0);
// The same for intervals: the partner is the entry whose interval joined with c's is shortest.
uint64_t CondenseTemporalPage(AtomicManager* manager, uint32_t idWidth, uint32_t keySize, uint8_t* page,
                              uint32_t index = 0);

// ----- Pattern search --------------------------------------------------------------------------

// A node of a pattern search's result: an object ID with the row of a multi-entry pattern that
// matched.  One object may have several nodes, one per row.
class PatternObject : public UInt64AVLTree {
public:
    PatternObject(UInt64AVLTree** root, uint64_t objectId, int32_t row);
    int32_t row;
};

// Among the nodes keyed objectId (all PatternObject nodes), the one with the row, or null.
PatternObject* FindPatternObject(UInt64AVLTree* root, uint64_t objectId, int32_t row);

// The objects whose pattern has a point inside each of the boxes (for a multi-entry index:
// points of one row inside each box).  boxes holds boxCount boxes of i32 values: min x, min y,
// max x, max y (PATTERN2D) or min x, y, z, max x, y, z (PATTERN3D), bounds inclusive.  The
// pattern's type and place (patternType; field, the top-level field or for a multi-entry index
// the SUB_TABLE field; subField, the pattern's sub-field within its rows) are read from the
// index's own descriptor; the arguments are the caller's copy and are not consulted.  No box:
// no object.
//
// The index phase looks at the index-file tree and skips the objects that the running
// transaction deleted or rewrote; the pending phase reads every memory-file record of the
// running transaction (added and rewritten objects, not deleted ones) and tests its pattern.
// Each object found is added once to *result unless it is there already; *count (may be null)
// receives the number of objects added.  Sets the table's searchedIndex to index + 1 when both
// phases succeed.  Failures: CORRUPT_PATTERN damaged tree page, CORRUPT_MEMORY_FILE damaged
// record page, UNCLASSIFIED a pending object without its (top-level) pattern field, Windows
// errors of the reads; the set keeps the objects added before.
uint64_t searchPatternIndex(Table* table, const TableHeader_tag* tableHeader,
                            const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                            AtomicManager* manager, uint32_t index, uint32_t patternType, uint32_t field,
                            uint32_t subField, const int32_t* boxes, uint32_t boxCount,
                            UInt64AVLTree** result, uint64_t* count);

// ----- The shared tree engine (the entry points of these kinds call it) ------------------------

namespace spatial_tree {

// A stack whose first N items live in the object itself (in the routine's frame); deeper items
// go to the heap (std::bad_alloc propagates).
template <class T, uint32_t N> class FrameStack {
public:
    uint32_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    T& operator[](uint32_t i) { return i < N ? inline_[i] : more_[i - N]; }
    T& Back() { return (*this)[size_ - 1]; }
    void Push(const T& item) {
        if (size_ < N)
            inline_[size_] = item;
        else if (size_ - N < more_.size())
            more_[size_ - N] = item;
        else
            more_.push_back(item);
        ++size_;
    }
    void Pop() { --size_; }

private:
    T inline_[N] = {};
    std::vector<T> more_;
    uint32_t size_ = 0;
};

// A read buffer of pages (std::malloc memory, as the page layer reallocates it).
struct PageBuffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    PageBuffer() = default;
    PageBuffer(PageBuffer&& other) noexcept : data(other.data), capacity(other.capacity) {
        other.data = nullptr;
        other.capacity = 0;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();
};

enum class Geometry : uint8_t { BOX, INTERVAL, POINT };

// One tree of one index as one operation sees it.
struct Tree {
    Table* table = nullptr;
    MetaData* record = nullptr;
    AtomicManager* manager = nullptr;
    uint32_t index = 0; // from 0
    Geometry geometry = Geometry::BOX;
    uint32_t keySize = 0;     // bytes of an internal key (box or interval)
    uint32_t leafKeySize = 0; // bytes of a leaf key (the point and row of a pattern)
    uint32_t dimensions = 0;  // axes of boxes and points (0 for intervals)
    uint32_t idWidth = 2;     // 2: 32-bit object IDs, 3: 64-bit
    uint32_t patternType = 0; // PATTERN2D or PATTERN3D
    uint8_t indexFlags = 0;   // the descriptor's flags (MULTI_ENTRY: points carry rows)
    bool memory = false;      // the memory-file tree (else the index-file tree)
    uint32_t pageBytes = 0;   // A
    uint64_t* root = nullptr; // the tree's root word in the manager
    EngineCode corruptCode = SPATIAL_CORRUPT_CODE;

    uint32_t KeySizeOf(const uint8_t* page) const;
    uint32_t PointerSizeOf(const uint8_t* page) const;
};

// A = (floor(f / G) + 1) x G for a key of keySize bytes; 0 when G is 0 or A exceeds 2^30.
uint32_t PageBytes(uint32_t pageSize, uint32_t keySize);

// Sets a tree up for index `index` of the table: geometry, key sizes and ID width from the
// schema, the root word of the chosen tree and A from pageSize (the header of the tree's
// file).  WRONG_INDEX_KIND when the descriptor cannot serve the geometry, CORRUPT_INDEX_FILE or
// CORRUPT_MEMORY_FILE when the page size of that file is unusable.
uint64_t Open(Tree* tree, Table* table, AtomicManager* manager, uint32_t index, Geometry geometry,
              bool memory, uint32_t pageSize);

// Insertion of one (key, object ID) entry: the least-cost path, a split of every full page on
// the way back up, a new root when the root splits, and the covering keys brought up to date.
uint64_t Insert(const Tree& tree, const uint8_t* key, uint64_t objectId);
// 0 when a leaf entry with exactly these key bytes and this object ID exists, else NOT_FOUND.
uint64_t FindEntry(const Tree& tree, const uint8_t* key, uint64_t objectId);
// Removes the entry with exactly these key bytes and this object ID and shrinks the path
// (merging or rebalancing sparse pages with their best sibling); NOT_FOUND when it does not
// exist.
uint64_t Delete(const Tree& tree, const uint8_t* key, uint64_t objectId);
// Pattern indexes: gives the leaf entry (point with row `key`, object ID) the row newRow.
uint64_t ChangeRow(const Tree& tree, const uint8_t* key, uint64_t objectId, int32_t newRow);
// Purges the memory-file tree of the entries whose object ID is in set a or set b; each purged
// entry goes into target (the index-file tree) when it is given.  page is null at the top call.
uint64_t Purge(const Tree& tree, const Tree* target, UInt64AVLTree* a, UInt64AVLTree* b, uint8_t* page);
// Condenses an internal page of the tree (see CondenseSpatialPage).
uint64_t Condense(const Tree& tree, uint8_t* page);

// Called for every leaf entry that a search reaches; a nonzero result ends the search with it.
using LeafVisitor = uint64_t (*)(void* context, const uint8_t* key, uint64_t objectId);
// Walks the tree depth-first reading its pages straight from file (one read of A bytes per
// page, a second when the page is longer), descending into every internal entry whose key
// overlaps search (a box or an interval, bounds included), and calls visit for every leaf
// entry that overlaps it (a point: that lies inside it).  Windows errors name the table and
// ".qsi" or ".qsm".
uint64_t SearchFile(const Tree& tree, HANDLE file, const uint8_t* search, LeafVisitor visit, void* context);

// The work of the entry points of the Spatial and Temporal Trees (BOX and INTERVAL): the tree
// chosen by the header given (indexHeader: the index-file tree, else the memory-file tree).
uint64_t InsertKey(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                   const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                   const uint32_t* key, uint64_t objectId);
uint64_t DeleteKey(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                   const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                   const uint32_t* key, uint64_t objectId);
uint64_t FindKey(Table* table, Geometry geometry, AtomicManager* manager, uint32_t index, const uint32_t* key,
                 uint64_t objectId);
uint64_t SearchTrees(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                     const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                     const uint32_t* key, UInt64AVLTree** result, uint64_t* count);
uint64_t PurgeObjectIds(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                        AtomicManager* manager, uint32_t index, UInt64AVLTree* a, UInt64AVLTree* b,
                        uint8_t* page);
uint64_t CondenseMemoryPage(AtomicManager* manager, Geometry geometry, uint32_t idWidth, uint32_t keySize,
                            uint8_t* page, uint32_t index);

// The pattern field of a pattern index: the top-level field (multi false), or the top-level
// SUB_TABLE field and the sub-field within its rows (multi true), and the pattern's type.
// WRONG_INDEX_KIND when the descriptor names no pattern field at one of these places.
uint64_t ResolvePatternField(Table* table, MetaData* record, uint32_t index, uint32_t* field,
                             uint32_t* subField, uint32_t* type, bool* multi);

// The engine codes with their messages.
uint64_t CorruptError(const Tree& tree);
uint64_t MissingKeyError(const Tree& tree, uint64_t objectId);

} // namespace spatial_tree
