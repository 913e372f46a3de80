// Recovery of an interrupted index-file commit, run by the open when the header's journal words
// say that a commit was in progress.  A journal that was written whole, whose checksum holds
// and whose records all lie where a commit could have put them is replayed; any other journal
// is discarded, which leaves the file as it was before the commit because nothing is written in
// place before the whole journal is on disk.  Replay writes the same bytes again, so an
// interrupted recovery simply runs again.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/indexfile.h"

#include <cstring>
#include <vector>

namespace {

class Recovery {
public:
    Recovery(Table* table, AtomicManager* manager, IndexFileHeader_tag* header)
        : table_(table), manager_(manager), record_(manager->record), header_(header),
          file_(table->indexFile), n_(table->indexCount), roots_(table->indexCount) {}

    uint64_t Run();

private:
    uint64_t Error(DWORD code) { return indexfile::IndexFileError(record_, table_, code); }
    uint8_t* Buffer(uint64_t need) { return record_->GrowScratch(2, need < 4096 ? 4096 : need, 1024); }
    uint64_t ReplayRoots();

    Table* table_;
    AtomicManager* manager_;
    MetaData* record_;
    IndexFileHeader_tag* header_;
    HANDLE file_;
    uint32_t n_;
    std::vector<uint64_t> roots_; // the journal roots
};

// After the pages and free-chain headers of a sound journal: the journal roots become the
// committed roots, and the journal's first free block the head of the chain.
uint64_t Recovery::ReplayRoots() {
    if (DWORD error = WriteFileAt(file_, IndexRootsOffset(n_), roots_.data(), 8 * n_)) return Error(error);
    std::memcpy(manager_->indexRoots, roots_.data(), 8ull * n_);
    header_->firstFree = header_->journalFirstFree;
    return 0;
}

uint64_t Recovery::Run() {
    const uint64_t area = IndexHeaderArea(n_, header_->pageSize);
    const uint64_t oldEnd = header_->journalOldEnd, newEnd = header_->journalNewEnd;
    const uint64_t start = oldEnd > newEnd ? oldEnd : newEnd; // J: where the journal begins

    uint64_t size = 0;
    if (DWORD error = FileSize(file_, &size)) return Error(error);
    // Journal words no commit writes are damage, and nothing is replayed or cut: a commit arms
    // its journal with the end the header still holds as the old end, a new end past the header
    // area and the journal past both (a journal of no pages whose checksum is 0 would otherwise
    // pass, and its roots of 0 empty every index).  The header area itself lies in the file.
    if (size < area || newEnd < area || (oldEnd != 0 && oldEnd != header_->fileEnd) ||
        (header_->journalEnd != 0 && header_->journalEnd < start))
        return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
    uint64_t keep;
    if (size < header_->journalEnd) {
        // The journal was not written to its end: discard it.
        keep = oldEnd ? oldEnd : header_->fileEnd;
    } else if (oldEnd == 0) {
        // The commit had finished its in-place writes and was clearing the header.
        keep = newEnd;
    } else {
        keep = oldEnd; // unless the journal proves whole and sound
        const CommitJournal journal{file_,
                                    start,
                                    header_->journalEnd,
                                    area,
                                    newEnd,
                                    header_->journalPageCount,
                                    header_->journalFreeCount};
        if (DWORD error = ReadFileAt(file_, IndexJournalRootsOffset(), roots_.data(), 8 * n_))
            return Error(error);
        FreeTablePage* entries = nullptr;
        bool sound = false;
        DWORD error = CheckCommitJournal(record_, journal, reinterpret_cast<const uint8_t*>(header_) + 64,
                                         roots_.data(), n_, header_->journalChecksum, &entries, &sound);
        if (!error && sound) error = ReplayCommitJournal(record_, journal, entries);
        FreeTable(entries);
        if (error) return Error(error);
        if (sound) {
            if (uint64_t r = ReplayRoots()) return r;
            keep = newEnd;
        }
    }
    // An end inside the header area cannot come from a commit, nor one past the file (a commit
    // only lengthens the file until its last cut): leave the file alone rather than cut it
    // longer.  Nor can a commit go back below the end it started from, which the header keeps
    // until the commit finishes: that cut would drop pages in use.
    if (keep < area || keep > size || (keep == oldEnd && keep < header_->fileEnd))
        return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);

    // Clear the journal: the replayed pages reach the disk before the header that drops the
    // journal, and the header before the file is cut.
    std::memset(reinterpret_cast<uint8_t*>(header_) + 32, 0, INDEX_HEADER_SIZE - 32);
    header_->fileEnd = keep;
    if (DWORD error = FlushFile(file_)) return Error(error);
    uint8_t* tail = Buffer(64 + 8ull * n_);
    if (!tail) return Error(ERROR_NOT_ENOUGH_MEMORY);
    std::memset(tail, 0, 64 + 8ull * n_);
    std::memcpy(tail, reinterpret_cast<const uint8_t*>(header_) + 16, 64);
    if (DWORD error = WriteFileAt(file_, 16, tail, static_cast<uint32_t>(64 + 8ull * n_)))
        return Error(error);
    if (DWORD error = FlushFile(file_)) return Error(error);
    if (DWORD error = TruncateFile(file_, keep)) return Error(error);
    return 0;
}

} // namespace

namespace indexfile {

uint64_t RecoverIndexJournal(Table* table, AtomicManager* manager, IndexFileHeader_tag* header) {
    const FileChangeSection counted(table->tableFile);
    Recovery recovery(table, manager, header);
    return recovery.Run();
}

} // namespace indexfile
