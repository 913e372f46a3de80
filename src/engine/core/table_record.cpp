// The open-table record: construction, destruction, its per-index state records and lookup.
#include "core/table.h"
#include "core/dbfiles.h"
#include "core/keypool.h"
#include "core/memfile_deferred.h"

#include <cstdlib>
#include <initializer_list>

namespace {

void ReleaseLocksOf(HANDLE file, uint32_t base, UInt64AVLTree* node) {
    if (!node) return;
    ReleaseLocksOf(file, base, node->left);
    ReleaseLocksOf(file, base, node->right);
    const uint64_t offset = base + node->key * 12 + 8;
    UnlockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), 4, 0);
    node->left = node->right = nullptr;
    delete node;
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
    ReleaseLocksOf(tableFile, objectIdBase, set);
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

uint32_t Table::ObjectHeaderSize() const {
    return schema && (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 10 : 6;
}
