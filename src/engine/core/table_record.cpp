// The open-table record: construction, destruction and lookup.
#include "core/dbfiles.h"
#include "core/table.h"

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

Table* Table::Find(Table* root, uint32_t tableId) {
    return static_cast<Table*>(UInt32AVLTree::Find(root, tableId));
}

uint32_t Table::ObjectHeaderSize() const {
    return schema && (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 10 : 6;
}
