// The open-table record: construction, destruction, its per-index state records and lookup.
#include "core/table.h"
#include "core/check.h"
#include "core/dbfiles.h"
#include "core/keypool.h"
#include "core/memfile_deferred.h"
#include "core/radixsort.h"
#include "platform/lockcheck.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <new>
#include <vector>

namespace {

// The lock words of a set, unlocked in batches: one platform call per batch instead of one
// per object.  Unlock failures are ignored.
struct LockWordRelease {
    static constexpr size_t batchSize = 256;
    LockWordRelease(HANDLE f, uint32_t b) : file(f), base(b) {}

    HANDLE file;
    uint32_t base;
    size_t count = 0;
    uint64_t offsets[batchSize]; // [0, count) filled

    void Add(uint64_t objectId) {
        offsets[count++] = base + objectId * 12 + 8;
        if (count == batchSize) Flush();
    }
    void Flush() {
        if (count != 0) UnlockFileRanges(file, offsets, count, 4);
        count = 0;
    }
};

// A node's address as a sort key.
uint64_t NodeAddress(const UInt64AVLTree* node) {
    return reinterpret_cast<uintptr_t>(node);
}

// The nodes of a set, deleted once the walk over them is done, in address order: a set filled
// in no particular order has its nodes scattered through the heap against their key order, and
// the allocator, given them back in key order, jumps across the heap for each (and again when
// it consolidates them).  A node that finds no room in the list is deleted at once.
class NodeDisposal {
public:
    NodeDisposal() = default;
    NodeDisposal(const NodeDisposal&) = delete;
    NodeDisposal& operator=(const NodeDisposal&) = delete;
    ~NodeDisposal() {
        SortByAddress();
        for (UInt64AVLTree* node : nodes_) delete node;
    }
    void Add(UInt64AVLTree* node) {
        try {
            nodes_.push_back(node);
        } catch (const std::bad_alloc&) {
            delete node;
        }
    }

private:
    // Few nodes are left as they are; otherwise a radix sort of the addresses (core/radixsort.h),
    // which leaves nodes already in address order (a set filled in ascending order) as they are.
    void SortByAddress() {
        constexpr size_t FEW = 4096;
        if (nodes_.size() >= FEW) SortByKey(nodes_.data(), nodes_.size(), NodeAddress);
    }

    std::vector<UInt64AVLTree*> nodes_;
};

// In ascending order, so that the platform finds each lock next to the one before it.
void ReleaseLocksOf(LockWordRelease& release, NodeDisposal& disposal, UInt64AVLTree* node) {
    if (!node) return;
    ReleaseLocksOf(release, disposal, node->left);
    release.Add(node->key);
    UInt64AVLTree* right = node->right;
    node->left = node->right = nullptr;
    disposal.Add(node);
    ReleaseLocksOf(release, disposal, right);
}

void CloseIfValid(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseDataFile(handle);
}

// Frees a key of one of the state slots: variable-length keys begin one word after their
// allocation.
void FreeStateKey(uint32_t* key, bool prefixed) {
    if (key) FreeKeyWords(prefixed ? key - 1 : key);
}

void FreeStateTree(IndexKeyNode* tree, bool prefixed) {
    if (prefixed)
        IndexKeyNode::DeleteTreeWithPrefix(tree);
    else
        IndexKeyNode::DeleteTree(tree);
}

bool VariableKeys(const Table* table, uint32_t index) {
    const CQuarnix::Schema* schema = table->schema;
    return schema && index < schema->indexTotal && schema->indexes &&
           (schema->indexes[index].flags & CQuarnix::VARIABLE_KEY) != 0;
}

} // namespace

void ReleaseObjectLocks(HANDLE tableFile, uint32_t objectIdBase, UInt64AVLTree* set) {
    if (!set) return;
    LockWordRelease release(tableFile, objectIdBase);
    NodeDisposal disposal;
    ReleaseLocksOf(release, disposal, set);
    release.Flush();
}

Table::Table(uint16_t count) : indexCount(count) {
    if (count != 0) indexStates = new IndexState[count]();
}

void Table::PutPending(uint64_t id) {
    constexpr uint64_t summaryWords = uint64_t{1} << 18; // IDs below 2^24: 2 MiB at most
    if (!HasPendingObjects()) { // every bit is stale
        if (pendingSeenFirst <= pendingSeenLast)
            std::fill(pendingSeen.begin() + static_cast<std::ptrdiff_t>(pendingSeenFirst),
                      pendingSeen.begin() + static_cast<std::ptrdiff_t>(pendingSeenLast) + 1, 0);
        pendingSeenFirst = ~uint64_t{0};
        pendingSeenLast = 0;
        pendingBeyond = false;
    }
    // The summary first: a node that cannot be had then leaves a bit that only costs a search.
    const uint64_t word = id / 64;
    if (word >= summaryWords) {
        pendingBeyond = true;
    } else {
        if (word >= pendingSeen.size()) pendingSeen.resize(word + 1);
        pendingSeen[word] |= uint64_t{1} << (id % 64);
        pendingSeenFirst = std::min(pendingSeenFirst, word);
        pendingSeenLast = std::max(pendingSeenLast, word);
    }
    UInt64AVLTree* node = new UInt64AVLTree;
    try {
        pendingQueuedKeys.push_back(id);
    } catch (const std::bad_alloc&) {
        delete node;
        throw;
    }
    try {
        pendingQueuedNodes.push_back(node);
    } catch (const std::bad_alloc&) {
        pendingQueuedKeys.pop_back();
        delete node;
        throw;
    }
}

void Table::LinkQueuedPending() const {
    ENGINE_ASSERT(pendingQueuedKeys.size() == pendingQueuedNodes.size());
    SortByKey(pendingQueuedKeys.data(), pendingQueuedKeys.size(), [](uint64_t id) { return id; });
    SortByKey(pendingQueuedNodes.data(), pendingQueuedNodes.size(), NodeAddress);
    for (size_t i = 0; i < pendingQueuedKeys.size(); ++i)
        UInt64AVLTree::InsertWithKey(pendingQueuedNodes[i], &pendingObjects, pendingQueuedKeys[i]);
    pendingQueuedKeys.clear();
    pendingQueuedNodes.clear();
}

Table::~Table() {
    for (UInt64AVLTree** set : {&lockedObjects, &PendingObjects(), &deletedObjects}) {
        ReleaseObjectLocks(tableFile, objectIdBase, *set);
        *set = nullptr;
    }
    for (UInt64AVLTree** set : {&addedObjects, &resultSet}) {
        UInt64AVLTree::DeleteTree(*set);
        *set = nullptr;
    }

    DropDeferredMemory(this); // never written: lost with the transaction, as after a stop
    if (mutex) CloseHandle(mutex);
    CloseIfValid(tableFile);
    CloseIfValid(indexFile);
    CloseIfValid(memoryFile);
    mutex = nullptr;
    tableFile = indexFile = memoryFile = INVALID_HANDLE_VALUE;

    for (IndexKeyNode*& node : keyNodePool) {
        delete node; // pooled nodes hold no key
        node = nullptr;
    }

    ResetIndexStates(0);

    std::free(schema);
    std::free(name);
    std::free(objectStorage);
    schema = nullptr;
    name = indexFolder = nullptr;
    objectStorage = object = nullptr;
}

void Table::ResetIndexStates(uint16_t count) {
    if (indexStates) {
        for (uint16_t i = 0; i < indexCount; ++i) {
            IndexState& state = indexStates[i];
            if (schema) {
                // An index the schema does not describe is taken as one with fixed-length keys.
                const bool prefixed = VariableKeys(this, i);
                FreeStateKey(state.keyBuffer, prefixed);
                if (state.firstPositionTree)
                    FreeStateTree(state.firstPositionTree, prefixed);
                else
                    FreeStateKey(state.firstPositionKey, prefixed);
                if (state.secondPositionTree)
                    FreeStateTree(state.secondPositionTree, prefixed);
                else
                    FreeStateKey(state.secondPositionKey, prefixed);
                FreeStateTree(state.pendingDeletedTree, prefixed);
                FreeStateTree(state.pendingIdChangeTree, prefixed);
            } else {
                // Without a schema the key form is unknown: the pending trees are freed as plain
                // key trees; slots 1 to 5 can only have been filled from a schema.
                IndexKeyNode::DeleteTree(state.pendingDeletedTree);
                IndexKeyNode::DeleteTree(state.pendingIdChangeTree);
            }
            // The pool slots hold the allocations themselves.
            for (uint32_t*& pooled : state.keyPool) {
                FreeKeyWords(pooled);
                pooled = nullptr;
            }
        }
        delete[] indexStates;
        indexStates = nullptr;
    }
    indexCount = 0;
    if (count != 0) indexStates = new IndexState[count]();
    indexCount = count;
}

Table* Table::Find(Table* root, uint32_t tableId) {
    return static_cast<Table*>(UInt32AVLTree::Find(root, tableId));
}
