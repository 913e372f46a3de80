// The per-index state records of an open table: their (re)allocation and the release of the
// pending key trees when a transaction ends without changes to commit.
#include "core/keypool.h"
#include "core/table.h"
#include "table/indexpositions.h"

#include <initializer_list>

namespace {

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

void ReleasePending(Table* table) {
    if (!table) return;
    ReleasePending(static_cast<Table*>(table->left));
    if (table->indexStates) ReturnPendingKeyTrees(table);
    ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->lockedObjects);
    table->lockedObjects = nullptr;
    ReleasePending(static_cast<Table*>(table->right));
}

} // namespace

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

void ReleaseTablePendingState(Table* root) {
    ReleasePending(root);
}
