// Recovery of an interrupted commit of the memory file, run by OpenMemoryFile when the journal
// header's new end is not 0: the journal is replayed when it is whole and its checksum and
// shape hold, and undone otherwise; then the header is written and the journal disarmed
// (DisarmMemoryJournal), and the file's end is set.  Replay writes the same bytes again, so an
// interrupted recovery simply runs again.
#include "core/dbfiles.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <cstring>

uint64_t RecoverMemoryFile(Table* table, AtomicManager* manager, uint8_t* area);

namespace {

// A journal read that ends early: the caller starts the file afresh.
constexpr uint64_t CUT_SHORT = ERROR_HANDLE_EOF;

} // namespace

uint64_t RecoverMemoryFile(Table* table, AtomicManager* manager, uint8_t* area) {
    MetaData* record = manager->record;
    const uint32_t n = table->indexCount;
    auto error = [&](DWORD code) -> uint64_t {
        if (code == ERROR_HANDLE_EOF) return CUT_SHORT;
        if (code == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record, code);
        return FormatWindowsError(record, code, table->name, u".qsm");
    };
    const uint64_t oldEnd = le::Get<uint64_t>(area + 32);
    const uint64_t newEnd = le::Get<uint64_t>(area + 48);
    CommitJournal journal{};
    journal.file = table->memoryFile;
    journal.start = oldEnd > newEnd ? oldEnd : newEnd;
    journal.end = le::Get<uint64_t>(area + 40);
    journal.floor = MemoryHeaderArea(n);
    journal.newEnd = newEnd;
    journal.pageCount = le::Get<uint32_t>(area + 72);
    journal.freeCount = le::Get<uint32_t>(area + 76);
    const uint64_t rootBytes = 8ull * (n + 1);
    uint64_t* journalRoots = reinterpret_cast<uint64_t*>(area + 80);

    uint64_t size = 0;
    if (DWORD e = FileSize(journal.file, &size)) return FormatWindowsError(record, e, table->name, u".qsm");
    // Every end that recovery may give the file lies past the header area in a file that a
    // commit left; one inside it would cut off the roots and every record.  Such a file is
    // refused as it stands.
    const uint64_t undoEnd = oldEnd ? oldEnd : le::Get<uint64_t>(area + 24);
    const bool undoOnly = size < journal.end;
    if (undoEnd < journal.floor || (!undoOnly && newEnd < journal.floor))
        return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
    uint64_t keep;
    if (undoOnly) {
        // The journal was not written to its end: undo.
        keep = undoEnd;
    } else if (oldEnd == 0) {
        keep = newEnd;
    } else {
        keep = oldEnd; // undone unless the journal proves whole and sound
        FreeTablePage* entries = nullptr;
        bool sound = false;
        DWORD e = CheckCommitJournal(record, journal, area + 64, journalRoots, n + 1,
                                     le::Get<uint64_t>(area + 56), &entries, &sound);
        if (!e && sound) e = ReplayCommitJournal(record, journal, entries);
        FreeTable(entries);
        if (e) return error(e);
        if (sound) {
            // The journal roots become the committed roots, and the new head the head.
            std::memcpy(area + MemoryRootsOffset(n), journalRoots, rootBytes);
            std::memcpy(manager->roots, journalRoots, rootBytes);
            le::Put<uint64_t>(area + 16, le::Get<uint64_t>(area + 64));
            keep = newEnd;
        }
    }

    // A commit only lengthens the file until its last cut: an end past the file is damage, and
    // cutting to it would lengthen the file.
    if (keep > size) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");

    // Set the end word and write the head, the end and the committed roots while the journal
    // stays armed, then disarm it (a stop before the disarm recovers again, the same way), and
    // set the file's end.
    le::Put<uint64_t>(area + 24, keep);
    if (DWORD e = DisarmMemoryJournal(journal.file, area + 16, n)) return error(e);
    if (DWORD e = TruncateFile(journal.file, keep))
        return FormatWindowsError(record, e, table->name, u".qsm");
    return 0;
}
