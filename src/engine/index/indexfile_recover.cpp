// Recovery of an interrupted index-file commit, run by the open when the header's journal words
// say that a commit was in progress.  A journal that was written whole, whose checksum holds
// and whose records all lie where a commit could have put them is replayed; any other journal
// is discarded, which leaves the file as it was before the commit because nothing is written in
// place before the whole journal is on disk.  Replay writes the same bytes again, so an
// interrupted recovery simply runs again.
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/freespace.h"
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
          file_(table->indexFile), n_(table->indexCount), roots_(8ull * table->indexCount) {}

    uint64_t Run();

private:
    uint64_t Error(DWORD code) { return indexfile::IndexFileError(record_, table_, code); }
    uint8_t* Buffer(uint64_t need) { return record_->GrowScratch(2, need < 4096 ? 4096 : need, 1024); }
    DWORD ChecksumHolds(bool* holds);
    DWORD RecordsAreSound(bool* sound);
    uint64_t ReadFreeEntries(FreeTablePage** entries, bool* sound);
    uint64_t Replay(FreeTablePage* entries);

    Table* table_;
    AtomicManager* manager_;
    MetaData* record_;
    IndexFileHeader_tag* header_;
    HANDLE file_;
    uint32_t n_;
    uint64_t area_ = 0;          // H, the header area
    uint64_t start_ = 0;         // J = max(new end, old end)
    uint64_t freeStart_ = 0;     // where the free-chain images begin
    std::vector<uint8_t> roots_; // the journal roots
};

// Header bytes 64 to 79, the journal roots, then every journal byte from J to the journal end
// as one running pass.
DWORD Recovery::ChecksumHolds(bool* holds) {
    uint64_t sum = 0;
    XorChecksum64(sum, reinterpret_cast<const uint8_t*>(header_) + 64, 16, 0);
    XorChecksum64(sum, roots_.data(), 8ull * n_, 0);
    uint8_t* buffer = Buffer(4096);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    const uint64_t piece = record_->ScratchCapacity(2) & ~uint64_t{7};
    if (DWORD error = SeekFile(file_, start_)) return error;
    uint32_t phase = 0;
    for (uint64_t at = start_; at < header_->journalEnd;) {
        const uint64_t n = header_->journalEnd - at < piece ? header_->journalEnd - at : piece;
        if (DWORD error = ReadFileFully(file_, buffer, static_cast<int64_t>(n))) return error;
        phase = XorChecksum64(sum, buffer, n, phase);
        at += n;
    }
    *holds = sum == header_->journalChecksum;
    return 0;
}

// Every page record holds at least a page header, lies inside the page part of the journal and
// targets the pages between the header area and the new end; together the records fill the
// page part exactly.  Every journal root is 0 or a page offset below the new end.
DWORD Recovery::RecordsAreSound(bool* sound) {
    *sound = false;
    const uint64_t newEnd = header_->journalNewEnd;
    for (uint32_t i = 0; i < n_; ++i) {
        const uint64_t root = le::Get<uint64_t>(roots_.data() + 8 * i);
        if (root != 0 && (root < area_ || root >= newEnd)) return 0;
    }
    uint64_t at = start_;
    for (uint32_t i = 0; i < header_->journalPageCount; ++i) {
        if (freeStart_ - at < 12) return 0;
        uint8_t head[12];
        if (DWORD error = ReadFileAt(file_, at, head, sizeof head)) return error;
        const uint64_t target = le::Get<uint64_t>(head);
        const uint32_t length = le::Get<uint32_t>(head + 8);
        if (length < PAGE_HEADER_SIZE || length > freeStart_ - at - 8) return 0;
        if (target < area_ || target > newEnd || length > newEnd - target) return 0;
        at += 8 + uint64_t{length};
    }
    *sound = at == freeStart_;
    return 0;
}

// Reads the journaled free-chain entries; each must describe a block between the header area
// and the new end.
uint64_t Recovery::ReadFreeEntries(FreeTablePage** entries, bool* sound) {
    *sound = false;
    const uint64_t newEnd = header_->journalNewEnd;
    if (DWORD error = SeekFile(file_, freeStart_)) return Error(error);
    for (uint32_t i = 0; i < header_->journalFreeCount; ++i) {
        FreeSpaceEntry e;
        if (DWORD error = ReadFileFully(file_, &e, sizeof e)) return Error(error);
        if (e.offset < area_ || e.size < FREE_HEADER_SIZE || e.size > 0xFFFFFFFFull || e.offset > newEnd ||
            e.size > newEnd - e.offset)
            return 0;
        if (!AppendFreeTableEntry(entries, e)) return Error(ERROR_NOT_ENOUGH_MEMORY);
    }
    *sound = true;
    return 0;
}

uint64_t Recovery::Replay(FreeTablePage* entries) {
    uint64_t at = start_;
    for (uint32_t i = 0; i < header_->journalPageCount; ++i) {
        uint8_t head[12];
        if (DWORD error = ReadFileAt(file_, at, head, sizeof head)) return Error(error);
        const uint64_t target = le::Get<uint64_t>(head);
        const uint32_t length = le::Get<uint32_t>(head + 8);
        uint8_t* page = Buffer(length);
        if (!page) return Error(ERROR_NOT_ENOUGH_MEMORY);
        le::Put<uint32_t>(page, length);
        if (DWORD error = ReadFileFully(file_, page + 4, length - 4)) return Error(error);
        if (DWORD error = WriteFileAt(file_, target, page, length)) return Error(error);
        at += 8 + uint64_t{length};
    }
    if (uint64_t r = WriteFreeTable(record_, file_, entries, false)) return r;
    if (DWORD error = WriteFileAt(file_, IndexRootsOffset(n_), roots_.data(), 8 * n_)) return Error(error);
    std::memcpy(manager_->indexRoots, roots_.data(), 8ull * n_);
    header_->firstFree = header_->journalFirstFree;
    return 0;
}

uint64_t Recovery::Run() {
    area_ = IndexHeaderArea(n_, header_->pageSize);
    const uint64_t oldEnd = header_->journalOldEnd, newEnd = header_->journalNewEnd;
    start_ = oldEnd > newEnd ? oldEnd : newEnd;

    uint64_t size = 0;
    if (DWORD error = FileSize(file_, &size)) return Error(error);
    uint64_t keep;
    if (size < header_->journalEnd) {
        // The journal was not written to its end: discard it.
        keep = oldEnd ? oldEnd : header_->fileEnd;
    } else if (oldEnd == 0) {
        // The commit had finished its in-place writes and was clearing the header.
        keep = newEnd;
    } else {
        keep = oldEnd; // unless the journal proves whole and sound
        const uint64_t freeBytes = 40ull * header_->journalFreeCount;
        if (header_->journalEnd >= start_ && header_->journalEnd - start_ >= freeBytes) {
            freeStart_ = header_->journalEnd - freeBytes;
            if (DWORD error = ReadFileAt(file_, IndexJournalRootsOffset(), roots_.data(), 8 * n_))
                return Error(error);
            bool holds = false, sound = false;
            if (DWORD error = ChecksumHolds(&holds)) return Error(error);
            if (holds)
                if (DWORD error = RecordsAreSound(&sound)) return Error(error);
            if (holds && sound) {
                FreeTablePage* entries = nullptr;
                uint64_t r = ReadFreeEntries(&entries, &sound);
                if (!r && sound) r = Replay(entries);
                FreeTable(entries);
                if (r) return r;
                if (sound) keep = newEnd;
            }
        }
    }
    // An end inside the header area cannot come from a commit: leave the file alone.
    if (keep < area_) return FormatEngineError(record_, 57);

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
    Recovery recovery(table, manager, header);
    return recovery.Run();
}

} // namespace indexfile
