// The release of the pending key trees of the open tables when a transaction ends without
// changes to commit.
#include "core/table.h"
#include "table/indexpositions.h"

namespace {

void ReleasePending(Table* table) {
    if (!table) return;
    ReleasePending(static_cast<Table*>(table->left));
    if (table->indexStates) ReturnPendingKeyTrees(table);
    ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->lockedObjects);
    table->lockedObjects = nullptr;
    ReleasePending(static_cast<Table*>(table->right));
}

} // namespace

void ReleaseTablePendingState(Table* root) {
    ReleasePending(root);
}
