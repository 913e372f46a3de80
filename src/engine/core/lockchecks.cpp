// Transfers without the lock check on a table's files while the database is held exclusively.
#include "core/lockchecks.h"
#include "core/table.h"
#include "platform/lockcheck.h"

void MatchFileLockChecks(const MetaData* md, Table* table) {
    const HANDLE current[3] = {table->tableFile, table->indexFile, table->memoryFile};
    for (int i = 0; i < 3; ++i) {
        const HANDLE wanted = md->holdsFilesAlone ? current[i] : INVALID_HANDLE_VALUE;
        HANDLE& unchecked = table->uncheckedFiles[i];
        if (unchecked == wanted) continue;
        if (unchecked != INVALID_HANDLE_VALUE) SetFileLockCheck(unchecked, TRUE);
        unchecked = INVALID_HANDLE_VALUE;
        if (wanted != INVALID_HANDLE_VALUE && SetFileLockCheck(wanted, FALSE)) unchecked = wanted;
    }
}

namespace {

void MatchTree(const MetaData* md, Table* table) {
    if (!table) return;
    MatchTree(md, static_cast<Table*>(table->left));
    MatchFileLockChecks(md, table);
    MatchTree(md, static_cast<Table*>(table->right));
}

} // namespace

void SetHoldsFilesAlone(MetaData* md, bool alone) {
    md->holdsFilesAlone = alone;
    MatchTree(md, md->openTables);
}
