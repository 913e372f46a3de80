// Transfers without the lock check on a table's files where no other handle can lock them.
#include "core/lockchecks.h"
#include "core/keptreads.h"
#include "core/memfile_deferred.h"
#include "core/table.h"
#include "platform/lockcheck.h"

void MatchFileLockChecks(const MetaData* md, Table* table) {
    const HANDLE current[3] = {table->tableFile, table->indexFile, table->memoryFile};
    for (int i = 0; i < 3; ++i) {
        // The index and memory files (1, 2) are never locked; the table file only while alone.
        const HANDLE wanted = md->holdsFilesAlone || i > 0 ? current[i] : INVALID_HANDLE_VALUE;
        HANDLE& unchecked = table->uncheckedFiles[i];
        if (unchecked == wanted) continue;
        if (unchecked != INVALID_HANDLE_VALUE) SetFileLockCheck(unchecked, TRUE);
        unchecked = INVALID_HANDLE_VALUE;
        if (wanted != INVALID_HANDLE_VALUE && SetFileLockCheck(wanted, FALSE)) unchecked = wanted;
    }
    MatchKeptReads(md, table);
}

namespace {

// Whether the table's kept files were matched for what they are matched for now, with nothing
// armed or forgotten in the process since (every call's manager set-up matches them again).
bool MatchStands(const MetaData* md, const Table* table, const HANDLE (&current)[3]) {
    const Table::KeptMatch& last = table->keptMatch;
    if (last.generation != KeptArmGeneration() || last.alone != md->holdsFilesAlone) return false;
    for (int i = 0; i < 3; ++i)
        if (last.files[i] != current[i] || last.unchecked[i] != table->uncheckedFiles[i]) return false;
    return true;
}

} // namespace

void MatchKeptReads(const MetaData* md, Table* table) {
    const HANDLE current[3] = {table->tableFile, table->indexFile, table->memoryFile};
    if (MatchStands(md, table, current)) return;
    // Held alone, every file keeps its reads until this process changes it; shared, each file
    // keeps them while its own change counter, moved by every write of it, stays put.
    for (int i = 0; i < 3; ++i) {
        uint64_t counter = 0;
        KeptMode mode = KeptMode::OFF;
        if (md->holdsFilesAlone) mode = KeptMode::ALONE;
        else if (current[i] != INVALID_HANDLE_VALUE &&
                 (KeptArmedCounted(current[i]) || ReadChangeCounter(current[i], &counter)))
            mode = KeptMode::COUNTED;
        HANDLE& kept = table->keptFiles[i];
        if (kept != INVALID_HANDLE_VALUE && (kept != current[i] || mode == KeptMode::OFF)) ForgetKeptReads(kept);
        kept = mode == KeptMode::OFF ? INVALID_HANDLE_VALUE : current[i];
        if (kept != INVALID_HANDLE_VALUE) ArmKeptReads(kept, mode, current[i], table->uncheckedFiles[i] != kept);
    }
    Table::KeptMatch& match = table->keptMatch;
    match.generation = KeptArmGeneration();
    match.alone = md->holdsFilesAlone;
    for (int i = 0; i < 3; ++i) {
        match.files[i] = current[i];
        match.unchecked[i] = table->uncheckedFiles[i];
    }
}

namespace {

void MatchTree(MetaData* md, Table* table) {
    if (!table) return;
    MatchTree(md, static_cast<Table*>(table->left));
    // Others may look at the files from here: memory-file changes kept in memory go first.
    if (!md->holdsFilesAlone) FlushDeferredMemory(md, table);
    MatchFileLockChecks(md, table);
    MatchTree(md, static_cast<Table*>(table->right));
}

} // namespace

void SetHoldsFilesAlone(MetaData* md, bool alone) {
    md->holdsFilesAlone = alone;
    MatchTree(md, md->openTables);
}
