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
#include <vector>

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

struct DeferredMemory;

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

    // Frees every per-index state record (keys, position and pending trees, pooled buffers) by
    // the key forms of the current schema and makes count fresh zeroed ones (none for 0).
    // std::bad_alloc propagates (the table then has no state records).
    void ResetIndexStates(uint16_t count);

    // The open table with the table ID in the tree at root, or null.
    static Table* Find(Table* root, uint32_t tableId);
    uint32_t TableId() const { return key; }

    // Object header size of the table's object buffers: 10 with 64-bit object IDs, else 6.
    uint32_t ObjectHeaderSize() const {
        return schema && (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 10 : 6;
    }
    bool HasVariableFields() const { return minimumLength != variableOffset; }

    // Whether the ID may lie in pendingObjects: false only when it does not, answered without a
    // search of the set (a read by ID looks there for every object, which a transaction that
    // rewrites objects in no order of ID finds each in a different part of a large set).
    bool MaybePending(uint64_t id) const {
        if (!HasPendingObjects()) return false;
        const uint64_t word = id / 64;
        if (word >= pendingSeen.size()) return pendingBeyond;
        return (pendingSeen[word] >> (id % 64)) & 1;
    }
    // Puts the ID in the set of rewritten objects, and in its summary: its node is made now and
    // queued; the queue joins the tree, in key order, when the set is next looked at as a whole
    // (PendingObjects).  std::bad_alloc propagates, the set unchanged.
    void PutPending(uint64_t id);
    // The set of rewritten objects (lock held), every queued ID linked in first.  The caller may
    // take IDs out of it, move or empty it; IDs come in only through PutPending.
    UInt64AVLTree*& PendingObjects() {
        if (!pendingQueuedKeys.empty()) LinkQueuedPending();
        return pendingObjects;
    }
    // The same for a reader: linking the queue changes no member of the set.
    UInt64AVLTree* PendingObjects() const {
        if (!pendingQueuedKeys.empty()) LinkQueuedPending();
        return pendingObjects;
    }
    // Whether the set of rewritten objects holds any ID, answered without linking the queue.
    bool HasPendingObjects() const { return pendingObjects || !pendingQueuedKeys.empty(); }
    // Whether the set of rewritten objects holds the ID; the queue is linked in only when the
    // summary cannot tell.
    bool IsPending(uint64_t id) const { return MaybePending(id) && UInt64AVLTree::Find(PendingObjects(), id); }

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
    // The table-file header last found sound through soundHeaderFile, with its areas inside
    // the file (MetaData::ReadTableFileHeader); INVALID_HANDLE_VALUE: none.
    HANDLE soundHeaderFile = INVALID_HANDLE_VALUE;
    uint8_t soundHeader[176] = {};
    HANDLE indexFile = INVALID_HANDLE_VALUE;  // ".qsi"
    // The index-file header last found with its end inside the file through soundIndexFile
    // (OpenIndexFile); INVALID_HANDLE_VALUE: none.
    HANDLE soundIndexFile = INVALID_HANDLE_VALUE;
    uint8_t soundIndexHeader[80] = {};
    HANDLE memoryFile = INVALID_HANDLE_VALUE; // ".qsm"
    // A size the memory file had when this process last looked (a hint, no promise: others cut
    // the file): the commit extends the file ahead of its journals (core/atomic_commit.cpp).
    uint64_t memoryExtent = 0;
    // The mark of use this process's transaction holds on the memory file while it keeps
    // records there (core/memfile.h, MarkMemoryFileUse): the byte it locked through
    // memoryMarkFile; 0 none.
    uint64_t memoryMark = 0;
    HANDLE memoryMarkFile = INVALID_HANDLE_VALUE;
    HANDLE mutex = nullptr;                   // the table's named mutex
    // The file handles whose transfers skip the lock check (core/lockchecks.h), in the order
    // table, index, memory file; INVALID_HANDLE_VALUE where the check is on.
    HANDLE uncheckedFiles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    // The file handles armed for reads kept across calls (core/keptreads.h), in the same order;
    // INVALID_HANDLE_VALUE where nothing is kept.
    HANDLE keptFiles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    // What keptFiles were last matched for (core/lockchecks.cpp): the arming generation after
    // the match (KeptArmGeneration), whether the files were held alone, and the table's files
    // and unchecked files then.  While all of it stays, a match would change nothing.
    struct KeptMatch {
        uint64_t generation = ~0ull;
        bool alone = false;
        HANDLE files[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
        HANDLE unchecked[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    } keptMatch;
    // Where this process's walk of the deleted-ID list for a new object ID may resume
    // (table/objectadd.cpp): every entry before `next` (the walk's `steps`-th) had a pending
    // record when the walk passed it; `next` past `objectIdsIssued` means the walk reached the
    // list's end (a link of 0).  Valid while the table file's deleted-ID list counter
    // (core/listcounter.h) and the list's header words are where they were and the issued IDs
    // have not fallen; dropped at the end of each transaction.
    struct DeletedIdWalk {
        bool valid = false;
        uint64_t counter = 0;
        uint64_t firstDeletedId = 0, deletedIdCount = 0, objectIdsIssued = 0;
        uint32_t objectIdBase = 0;
        uint64_t next = 0;
        uint64_t steps = 0;
    } deletedIdWalk;
    // Memory-file changes of the transaction kept in process memory while it holds the
    // database alone (core/memfile_deferred.h); null: none.  Owned.
    DeferredMemory* deferredMemory = nullptr;
    // A set of the running transaction reached the memory file (a flush before a call that reads
    // the file, or a spill): a set kept since may take some of those changes back (a delete of
    // an object added before the flush), so the end of the transaction writes it rather than
    // dropping it.  Cleared at the end of each transaction.
    bool deferredMemoryFlushed = false;
    IndexState* indexStates = nullptr;        // one per index; null without indexes
    // Spare key nodes shared by the table's indexes, null = empty.  A pooled node holds no key.
    IndexKeyNode* keyNodePool[KEY_NODE_POOL_SIZE] = {};
    // Object-ID sets of the running transaction (one UInt64AVLTree node per ID).
    UInt64AVLTree* lockedObjects = nullptr;  // read under lock; lock held
    UInt64AVLTree* addedObjects = nullptr;   // added; no lock until commit
    // The summary of the set of rewritten objects that MaybePending reads, kept by PutPending,
    // the only way into the set: bit ID % 64 of word ID / 64 is set for each ID put there since
    // the set was last empty, so a clear bit tells an ID the set does not hold (a set one may be
    // stale: the set lost the ID since).  IDs too large for its words set pendingBeyond instead.
    std::vector<uint64_t> pendingSeen;
    bool pendingBeyond = false;
    // The words of pendingSeen set since it was last cleared (first > last: none), so that the
    // clear at the set's next start costs what the last transaction set, not the whole summary.
    uint64_t pendingSeenFirst = ~uint64_t{0};
    uint64_t pendingSeenLast = 0;
    UInt64AVLTree* deletedObjects = nullptr; // deleted; lock held
    UInt64AVLTree* resultSet = nullptr;      // object IDs of the last search
    uint8_t resultIsComplement = 0;          // resultSet holds the objects not found
    // The live schema block: the header with its field, index and segment records and names,
    // every pointer pointing into the block (the names to the table's own copies).
    CQuarnix::Schema* schema = nullptr;

private:
    // Links the queued nodes into pendingObjects, in key order.  Allocates nothing; never fails.
    void LinkQueuedPending() const;

    // The set of rewritten objects (PendingObjects): the tree, and the IDs put there since it was
    // last looked at as a whole, with a node made for each (in the order they were made, not
    // matched to the keys: any node may take any key).  A transaction that rewrites objects in
    // no order of ID would otherwise descend the tree to a different place for each; in key
    // order the inserts follow one another down the same path, and the nodes, handed out by
    // address, lie in the order a walk of the set visits them.
    mutable UInt64AVLTree* pendingObjects = nullptr;
    mutable std::vector<uint64_t> pendingQueuedKeys;
    mutable std::vector<UInt64AVLTree*> pendingQueuedNodes;
};

// Unlocks the 4-byte lock word of every object ID in the set (at base + 12 x ID + 8 in the
// table file; failures ignored) and deletes the nodes, walking the set in post-order.
void ReleaseObjectLocks(HANDLE tableFile, uint32_t objectIdBase, UInt64AVLTree* set);
