// The open-table record: construction, destruction, its per-index state records and lookup.
#include "core/table.h"
#include "core/dbfiles.h"
#include "core/keypool.h"
#include "core/memfile_deferred.h"
#include "platform/lockcheck.h"

#include <cstdlib>
#include <initializer_list>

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

// In ascending order, so that the platform finds each lock next to the one before it.
void ReleaseLocksOf(LockWordRelease& release, UInt64AVLTree* node) {
    if (!node) return;
    ReleaseLocksOf(release, node->left);
    release.Add(node->key);
    UInt64AVLTree* right = node->right;
    node->left = node->right = nullptr;
    delete node;
    ReleaseLocksOf(release, right);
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
    ReleaseLocksOf(release, set);
    release.Flush();
}

Table::Table(uint16_t count) : indexCount(count) {
    if (count != 0) indexStates = new IndexState[count]();
}

Table::~Table() {
    for (UInt64AVLTree** set : {&lockedObjects, &pendingObjects, &deletedObjects}) {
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
