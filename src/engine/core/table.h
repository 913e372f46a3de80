// Table: the engine's record of one table that is open within the current transaction.
//
// The open tables of a database form an intrusive AVL tree keyed by table ID (the tree node's
// key; MetaData::openTables is its root).  A Table is created by the table operations (create,
// attach, open), inserted into that tree, and taken out and deleted when the transaction ends
// or the database is closed; its only virtual operation is the deleting destructor inherited
// from the tree node.  Before a table is deleted, a key buffer that the database record
// borrowed from it (the lock position key) must have been given back or freed.
//
// Memory of the record: name, object storage and schema block come from std::malloc and are
// freed with std::free; the per-index state array is new[]; key buffers and key trees follow
// core/keytree.h; the object-ID sets are UInt64AVLTree nodes.
#pragma once

#include "core/keytree.h"
#include "core/quarnix_export.h"
#include "platform/winapi.h"
#include "shared/avl.h"

#include <cstdint>

// The state that searches, cursors and index maintenance keep per index between calls: 24
// pointer-sized slots.  Keys of an index with variable-length keys (VARIABLE_KEY) are
// allocated with one leading u32 word (the capacity word of the key pool) and the pointers in
// slots 1 to 7 point after that word; the pool slots hold the allocation itself (the capacity
// word's address for variable-length indexes).
struct IndexState {
    // Slot 0: the index's current key (its position), the key of the object last read or
    // deleted through the index.  Points into one of the keys below; owns nothing.
    uint32_t* currentKey;
    uint32_t* keyBuffer;               // slot 1: the saved key
    uint32_t* firstPositionKey;        // slot 2: used when slot 3 is null
    IndexKeyNode* firstPositionTree;   // slot 3: several keys of a multi-entry index
    uint32_t* secondPositionKey;       // slot 4: used when slot 5 is null
    IndexKeyNode* secondPositionTree;  // slot 5
    IndexKeyNode* pendingDeletedTree;  // slot 6: entries that commit removes
    IndexKeyNode* pendingIdChangeTree; // slot 7: entries that commit gives a new owner
    uint32_t* keyPool[16];             // slots 8 to 23: spare key buffers, null = empty
};
static_assert(sizeof(IndexState) == 24 * sizeof(void*));

constexpr unsigned KEY_NODE_POOL_SIZE = 100;

class Table : public UInt32AVLTree {
public:
    // An open-table record with no name, no folder, lock order 0, closed files, no mutex, no
    // schema, first variable field -1, empty sets and pools, and, when indexCount is not 0, that
    // many zeroed IndexState records.  std::bad_alloc propagates when they cannot be had.
    explicit Table(uint16_t indexCount);
    // Releases the object locks of the locked, pending and deleted sets, frees the five sets,
    // closes the mutex and the files, and frees the pools, the per-index state, the schema,
    // the name and the object storage.  Never fails.
    ~Table() override;

    // The open table with the table ID in the tree at root, or null.
    static Table* Find(Table* root, uint32_t tableId);
    uint32_t TableId() const { return key; }

    // Object header size of the table's object buffers: 10 with 64-bit object IDs, else 6.
    uint32_t ObjectHeaderSize() const;
    bool HasVariableFields() const { return minimumLength != variableOffset; }

    // Object buffer access.  buffer and end give the object buffer; a null buffer stands for
    // the current object (object, object + objectLength); a buffer given without an end finds
    // nothing.  Every pointer returned addresses a value that lies wholly inside the buffer
    // (or the SUB_TABLE value) and was stepped over completely: a fixed value of its size, a
    // text up to and including its terminator, a length-prefixed value of its stored length.

    // A top-level field, by number from 0: a fixed field at header + offset, a variable field
    // by walking the variable part.  Null without schema or buffer, for a field number not
    // below fieldTotal, or when the value does not lie inside the buffer.
    uint8_t* LocateField(uint32_t field, uint8_t* buffer = nullptr, uint8_t* end = nullptr) const;
    // One sub-field of one row (from 0) of a top-level SUB_TABLE field.  For a fixed field the
    // field itself as LocateField finds it (the other arguments are ignored).  Null when the
    // field is neither fixed nor a SUB_TABLE, when the value does not lie inside the buffer,
    // when it has fewer rows, or when the sub-field lies beyond the value.
    uint8_t* LocateSubTableElement(uint32_t field, uint32_t subField, uint32_t row, uint8_t* buffer = nullptr,
                                   uint8_t* end = nullptr) const;
    // Enumerates one sub-field over all rows of a top-level SUB_TABLE field: stores the
    // field's start (its length word) in *fieldStart once the field is found, and returns the
    // sub-field in row 0, or null when there are no rows or the value is malformed.
    uint8_t* FirstSubTableElement(uint32_t field, uint32_t subField, uint8_t* buffer, uint8_t* end,
                                  uint8_t** fieldStart) const;
    // Moves *position from the sub-field in one row to the same sub-field in the next row of
    // the value at fieldStart (as FirstSubTableElement stored it: its value was found to lie
    // inside the buffer); *position becomes null after the last row or when the value is
    // malformed.  Returns the new *position.
    uint8_t* NextSubTableElement(uint32_t field, uint32_t subField, uint8_t* fieldStart,
                                 uint8_t** position) const;

    uint16_t indexCount = 0;    // length of indexStates
    uint16_t searchedIndex = 0; // 1-based index whose search result resultSet holds; 0 none
    uint32_t deletedCount = 0;  // IDs in deletedObjects
    uint32_t objectIdBase = 0;  // offset of the object-ID table in the table file
    // Header, fixed part and the minimum size of every top-level variable field; equal to
    // variableOffset when the table has no variable field.
    uint32_t minimumLength = 0;
    // Header plus fixed part (the fixed record size): where the variable fields begin.
    uint32_t variableOffset = 0;
    uint32_t objectLength = 0;    // bytes of the current object, header included
    uint32_t addedCount = 0;      // IDs in addedObjects
    uint32_t lockOrder = 0;       // the table's lock order from its control-file record
    uint32_t objectCapacity = 0;  // bytes of objectStorage
    uint32_t schemaSize = 0;      // bytes of the schema block
    uint64_t currentObjectId = 0; // the object the current object buffer holds; 0 none
    // Bytes that the pending records of added and rewritten objects take (in the memory file
    // and in a log entry).
    uint64_t pendingBytes = 0;
    int32_t firstVariableField = -1; // number of the first top-level variable field; -1 none
    // The table name with its terminating 0, followed in the same allocation by the index
    // folder (with a trailing separator); indexFolder is null, or a copy of the database
    // folder, when the table has no folder of its own.
    char16_t* name = nullptr;
    char16_t* indexFolder = nullptr;
    uint8_t* objectStorage = nullptr;         // holds the current object
    uint8_t* object = nullptr;                // the current object inside objectStorage
    HANDLE tableFile = INVALID_HANDLE_VALUE;  // ".qst"
    HANDLE indexFile = INVALID_HANDLE_VALUE;  // ".qsi"
    HANDLE memoryFile = INVALID_HANDLE_VALUE; // ".qsm"
    HANDLE mutex = nullptr;                   // the table's named mutex
    IndexState* indexStates = nullptr;        // one per index; null without indexes
    // Spare key nodes shared by the table's indexes, null = empty.  A pooled node holds no key.
    IndexKeyNode* keyNodePool[KEY_NODE_POOL_SIZE] = {};
    // Object-ID sets of the running transaction (one UInt64AVLTree node per ID).
    UInt64AVLTree* lockedObjects = nullptr;  // read under lock; lock held
    UInt64AVLTree* addedObjects = nullptr;   // added; no lock until commit
    UInt64AVLTree* pendingObjects = nullptr; // rewritten; lock held
    UInt64AVLTree* deletedObjects = nullptr; // deleted; lock held
    UInt64AVLTree* resultSet = nullptr;      // object IDs of the last search
    uint8_t resultIsComplement = 0;          // resultSet holds the objects not found
    // The live schema block: the header with its field, index and segment records and names,
    // every pointer pointing into the block (the names to the table's own copies).
    CQuarnix::Schema* schema = nullptr;

    // Key pools (table/keypool.cpp): key buffers per index and the table's spare key nodes.
    uint32_t* TakeKeyBuffer(uint32_t index);
    uint32_t* TakeVariableKeyBuffer(uint32_t index, uint32_t words);
    void ReturnKeyBuffer(uint32_t index, uint32_t* key);
    void ReturnVariableKeyBuffer(uint32_t index, uint32_t* key);
    IndexKeyNode* TakeKeyNode();
    void ReturnKeyNode(uint32_t index, IndexKeyNode* node);
    void ReturnVariableKeyNode(uint32_t index, IndexKeyNode* node);
    void ReturnKeyTree(uint32_t index, IndexKeyNode* root);
    void ReturnVariableKeyTree(uint32_t index, IndexKeyNode* root);

    // ----- Index file, index flush and index-file commit ------------------------------------
    // (index/indexfile_*.cpp, index/indexflush*.cpp; the format is in index/indexfile.h)

    // Opens the table's index file (the index folder, else the database folder; ".qsi"),
    // checks its header, finishes or discards an interrupted commit, fills the manager's
    // index-file roots and the caller's header copy (bytes 32 to 79 zero on every return).  A
    // missing or empty file is built from the table file when create is set (tableHeader may
    // be null: it is read when needed); without create the call succeeds with the handle
    // closed and a zero header, as it does for a table without indexes.  A failed build
    // leaves the file empty and closed.
    uint64_t OpenIndexFile(const struct TableHeader_tag* tableHeader, struct IndexFileHeader_tag* header,
                           class AtomicManager* manager, bool create);
    // Applies the pending deletions and ID changes and moves the memory-tree entries of the
    // objects in either set into the index file, brings the commit-time indexes up to date
    // and commits the index file; then commits the memory file when memoryHeader is given.
    // Without indexHeader the memory-tree entries of those objects are only dropped.
    uint64_t FlushIndexChanges(const struct TableHeader_tag* tableHeader,
                               struct IndexFileHeader_tag* indexHeader,
                               struct MemoryFileHeader_tag* memoryHeader, class AtomicManager* manager,
                               UInt64AVLTree* first, UInt64AVLTree* second);
    // Removes every entry of a pending-deletion tree from the index-file tree of its kind.
    uint64_t DeletePendingKeys(struct IndexFileHeader_tag* header, class AtomicManager* manager,
                               uint32_t kind, uint32_t index, IndexKeyNode* root);
    // Brings the list and pattern indexes up to date from the deleted objects and from the
    // running transaction's pending records.
    uint64_t UpdateCommitTimeIndexes(const struct TableHeader_tag* tableHeader,
                                     struct IndexFileHeader_tag* header, class AtomicManager* manager);
    uint64_t RemoveDeletedObjectKeys(const struct TableHeader_tag* tableHeader,
                                     struct IndexFileHeader_tag* header, class AtomicManager* manager);
    // Writes the manager's changed index-file pages, roots and free chain atomically.
    uint64_t CommitIndexFile(class AtomicManager* manager, struct IndexFileHeader_tag* header);

    // ----- end of the index-file block --------------------------------------------------------

    // ----- Spatial Tree, Temporal Tree and Spatial Pattern indexes -----------------------------
    // (index/spatial_*.cpp, index/temporal*.cpp, index/pattern*.cpp; formats in index/spatial.h)
    //
    // Keys are the key builder's words: a box of 4 or 6 i32 words, an interval of 2 u32 or 2 u64
    // values.  With indexHeader the entry goes into (comes out of) the index-file tree, with
    // memoryHeader (and indexHeader null) the memory-file tree of the running transaction.

    // Inserts (key, object ID); a second insertion of the same pair stores a second entry.
    uint64_t SpatialTreeInsertKey(const struct IndexFileHeader_tag* indexHeader,
                                  const struct MemoryFileHeader_tag* memoryHeader,
                                  class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                  uint64_t objectId);
    // Removes the entry (key, object ID) and shrinks the path; engine code 32 when it is absent.
    uint64_t SpatialTreeDeleteKey(const struct IndexFileHeader_tag* indexHeader,
                                  const struct MemoryFileHeader_tag* memoryHeader,
                                  class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                  uint64_t objectId);
    // 0 when the index-file tree holds the entry (key, object ID), else engine code 32.
    uint64_t SpatialTreeFindEntry(class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                  uint64_t objectId);
    // Adds to *result every object whose box overlaps key: committed entries not pending
    // deletion (the entry's own key and object ID in the index's pending-deletion tree), then
    // memory-tree entries of objects that the transaction added or rewrote.  *count (may be
    // null) receives the number added; searchedIndex becomes index + 1 when a tree was searched.
    uint64_t SpatialTreeSearch(const struct TableHeader_tag* tableHeader,
                               const struct IndexFileHeader_tag* indexHeader,
                               const struct MemoryFileHeader_tag* memoryHeader, class AtomicManager* manager,
                               uint32_t index, const uint32_t* key, UInt64AVLTree** result, uint64_t* count);
    // Takes every memory-tree entry of an object in set a or set b out of the memory-file tree
    // (into the index-file tree when indexHeader is given), condenses the pages and lowers the
    // tree while its root has one child.  page is null (the walk passes child pages down).
    uint64_t SpatialTreePurgeObjectIds(const struct IndexFileHeader_tag* indexHeader,
                                       class AtomicManager* manager, uint32_t index, UInt64AVLTree* a,
                                       UInt64AVLTree* b, uint8_t* page = nullptr);

    // The same for intervals.
    uint64_t TemporalTreeInsertKey(const struct IndexFileHeader_tag* indexHeader,
                                   const struct MemoryFileHeader_tag* memoryHeader,
                                   class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                   uint64_t objectId);
    uint64_t TemporalTreeDeleteKey(const struct IndexFileHeader_tag* indexHeader,
                                   const struct MemoryFileHeader_tag* memoryHeader,
                                   class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                   uint64_t objectId);
    uint64_t TemporalTreeFindEntry(class AtomicManager* manager, uint32_t index, const uint32_t* key,
                                   uint64_t objectId);
    uint64_t TemporalTreeSearch(const struct TableHeader_tag* tableHeader,
                                const struct IndexFileHeader_tag* indexHeader,
                                const struct MemoryFileHeader_tag* memoryHeader, class AtomicManager* manager,
                                uint32_t index, const uint32_t* key, UInt64AVLTree** result, uint64_t* count);
    uint64_t TemporalTreePurgeObjectIds(const struct IndexFileHeader_tag* indexHeader,
                                        class AtomicManager* manager, uint32_t index, UInt64AVLTree* a,
                                        UInt64AVLTree* b, uint8_t* page = nullptr);

    // Brings a pattern index up to date with one object: the points of the old object (null when
    // new) that the new one (null when deleted) no longer has are removed, its new points
    // inserted, points that moved to another row of a multi-entry pattern re-rowed.  *counter
    // (may be null) receives the number of entries changed.  Engine code 39 when a given object
    // lacks a top-level pattern field, 32 when a point to remove is not in the index.
    uint64_t UpdateSpatialPatternIndex(const struct IndexFileHeader_tag* indexHeader,
                                       class AtomicManager* manager, uint32_t index, const uint8_t* newObject,
                                       uint32_t newLength, const uint8_t* oldObject, uint32_t oldLength,
                                       uint64_t objectId, uint32_t* counter);
    // ----- end of the spatial block -------------------------------------------------------------

    // ----- ASCII List and Wide List indexes ----------------------------------------------------
    // (index/wordmaint.cpp, index/wordsearch.cpp; formats in index/wordlist.h)

    // Brings one list index up to date with one object: the words only the old version has are
    // removed, those only the new version has are added (either version may be null: a new or a
    // deleted object; a changed binary prefix moves every word).  *counter (may be null)
    // receives the number of words removed plus the number added.  Engine 32 for a word to
    // remove that the index lacks for the object, 37 for a word it records already, 39/59 for a
    // field that cannot be found, 51/53 for a damaged tree.
    uint64_t UpdateAsciiListIndex(const struct IndexFileHeader_tag* header, class AtomicManager* manager,
                                  uint32_t index, const uint8_t* newObject, uint32_t newLength,
                                  const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                                  uint32_t* counter);
    uint64_t UpdateWideListIndex(const struct IndexFileHeader_tag* header, class AtomicManager* manager,
                                 uint32_t index, const uint8_t* newObject, uint32_t newLength,
                                 const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                                 uint32_t* counter);
    // Fills the term sets of a parsed search expression from the committed word pages (objects
    // the transaction added, rewrote or deleted excluded) and the transaction's pending objects,
    // combines them and hands the root's set out in *result, with resultIsComplement set from
    // the root.  binaryKey (binaryLength bytes, may be null) restricts the words to that prefix.
    // *count (may be null): the result's size, or the IDs issued minus it for a complement.  On
    // failure every set of the tree is cleared and nothing is handed out.
    uint64_t AsciiListSearch(const struct TableHeader_tag* tableHeader,
                             const struct IndexFileHeader_tag* indexHeader,
                             const struct MemoryFileHeader_tag* memoryHeader, class AtomicManager* manager,
                             uint32_t index, const uint8_t* binaryKey, struct SearchNode* root,
                             struct SearchNode* terms, UInt64AVLTree** result, uint64_t* count);
    uint64_t WideListSearch(const struct TableHeader_tag* tableHeader,
                            const struct IndexFileHeader_tag* indexHeader,
                            const struct MemoryFileHeader_tag* memoryHeader, class AtomicManager* manager,
                            uint32_t index, const uint8_t* binaryKey, struct SearchNode* root,
                            struct SearchNode* terms, UInt64AVLTree** result, uint64_t* count);
    // The same over the key text of a B+Tree index (binaryKey is not used): the committed tree,
    // then the memory tree for the objects the transaction added or rewrote.  The wide form
    // matches UTF-16 terms from the key's first and second byte; the 8-bit form matches 8-bit
    // terms against every zero-separated run of key bytes.
    uint64_t BTreeWideWordSearch(const struct TableHeader_tag* tableHeader,
                                 const struct IndexFileHeader_tag* indexHeader,
                                 const struct MemoryFileHeader_tag* memoryHeader,
                                 class AtomicManager* manager, uint32_t index, const uint8_t* binaryKey,
                                 struct SearchNode* root, struct SearchNode* terms, UInt64AVLTree** result,
                                 uint64_t* count);
    uint64_t BTreeAsciiWordSearch(const struct TableHeader_tag* tableHeader,
                                  const struct IndexFileHeader_tag* indexHeader,
                                  const struct MemoryFileHeader_tag* memoryHeader,
                                  class AtomicManager* manager, uint32_t index, const uint8_t* binaryKey,
                                  struct SearchNode* root, struct SearchNode* terms, UInt64AVLTree** result,
                                  uint64_t* count);
    // ----- end of the list block ------------------------------------------------------------------
};

// Unlocks the 4-byte lock word of every object ID in the set (at base + 12 x ID + 8 in the
// table file; failures ignored) and deletes the nodes, walking the set in post-order.
void ReleaseObjectLocks(HANDLE tableFile, uint32_t objectIdBase, UInt64AVLTree* set);
