// The index-file commit: the changed pages (whose latest images lie in the call's page cache or
// in shadow slots of the memory file), the roots and the changed free-chain headers reach the index file through a
// journal, so that a process that stops at any point leaves a file that the next open brings
// to the state before or after the commit.
//
// Order of the writes, and what a stop after each leaves for the next open:
//   1. the journal data at J = max(new end, old end), past everything live before and after
//      the commit: the page records, then the free-chain images;      flush
//        stop: the journal header is still zero; the open sees no journal and cuts the file
//        back to the old end it records, so the commit never happened
//   2. the journal header and the journal roots (bytes 32 to 80 + 8n);  flush
//        from here on the next open replays the journal: a stop between the write and its
//        flush leaves a header whose checksum fails over a journal that is not whole, and the
//        open cuts the file back (state before); a whole, sound journal is replayed (after)
//   3. the pages in place, the roots, the free-chain headers;          flush
//        stop: some places hold new bytes, some old; the journal stands and its replay writes
//        every one of them again (state after)
//   4. first free and file end, with the journal words and roots zero; flush
//        stop: committed; the journal past the new end is dead bytes
//   5. the file is cut at its new end (and the memory file at its own, dropping the shadows)
//      only when more dead bytes than DEAD_TAIL_BYTES lie past it (core/dbfiles.h)
//        stop: committed; a longer file holds only dead bytes past its end
#include "core/check.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree_check.h"
#include "index/indexfile.h"

#include <algorithm>
#include <cstring>

namespace {

using indexfile::IndexFileError;

#ifndef NDEBUG
// Debug builds check the bound that spares the memory file's trim its look at the file's size.
bool SizeWithin(HANDLE file, uint64_t reach) {
    LARGE_INTEGER size;
    return !GetFileSizeEx(file, &size) || static_cast<uint64_t>(size.QuadPart) <= reach;
}
#endif

class IndexCommit {
public:
    IndexCommit(Table* table, AtomicManager* manager, IndexFileHeader_tag* header, uint64_t memorySize)
        : table_(table), manager_(manager), record_(manager->record), header_(header),
          file_(manager->indexFile), n_(table->indexCount), memorySize_(memorySize) {}

    uint64_t Run();

private:
    uint64_t IndexError(DWORD code) { return IndexFileError(record_, table_, code); }
    uint64_t MemoryError(DWORD code) { return manager_->FileError(code, true); }
    // Reads the shadow of a changed page into scratch buffer 3 at byte `at` (grown to a
    // multiple of 1024 bytes); *page points at it.
    uint64_t ReadShadow(const AtomicManager::Page* entry, uint32_t at, uint8_t** page);
    uint64_t JournalPendingPages(uint64_t* checksum, uint32_t* phase);
    uint64_t WritePendingPages();
    uint64_t TrimMemoryFile();

    Table* table_;
    AtomicManager* manager_;
    MetaData* record_;
    IndexFileHeader_tag* header_;
    HANDLE file_;
    uint32_t n_;
    uint64_t memorySize_; // the memory file's size before the flush's writes; 0: unknown
};

uint64_t IndexCommit::ReadShadow(const AtomicManager::Page* entry, uint32_t at, uint8_t** page) {
    uint8_t* buffer = record_->GrowScratch(3, uint64_t{at} + entry->length, 1024);
    if (!buffer) return FormatWindowsError(record_, ERROR_NOT_ENOUGH_MEMORY);
    // The cache holds the latest image of a page it keeps: a dirty one has not been written to
    // its shadow at all, a clean one is what the shadow holds.
    uint32_t cachedLength = 0;
    if (const uint8_t* cached = manager_->indexCache.Find(entry->key, &cachedLength)) {
        ENGINE_ASSERT(cachedLength == entry->length);
        if (cachedLength == entry->length) {
            std::memcpy(buffer + at, cached, cachedLength);
            *page = buffer;
            return 0;
        }
    }
    if (DWORD error = ReadFileAt(manager_->memoryFile, entry->shadow, buffer + at, entry->length))
        return MemoryError(error);
    // A shadow must hold the very page its entry last wrote there, not only one of its length.
    if (le::Get<uint32_t>(buffer + at) != entry->length || PageDigest(buffer + at, entry->length) != entry->digest)
        return FormatEngineError(record_, ENGINE_CORRUPT_INDEX_FILE);
    *page = buffer;
    return 0;
}

// Appends a record (u64 target, page) for every changed page in ascending index-file offset at
// the journal's end, counting them and folding them into the running checksum.
uint64_t IndexCommit::JournalPendingPages(uint64_t* checksum, uint32_t* phase) {
    AtomicManager::Page* map = manager_->indexPages;
    for (AtomicManager::Page* p = AtomicManager::Page::First(map); p; p = AtomicManager::Page::Next(map, p)) {
        uint8_t* record = nullptr;
        if (uint64_t r = ReadShadow(p, 8, &record)) return r;
        le::Put<uint64_t>(record, p->key);
        const uint32_t bytes = 8 + p->length;
        if (DWORD error = WriteFileAt(file_, header_->journalEnd, record, bytes)) return IndexError(error);
        *phase = XorChecksum64(*checksum, record, bytes, *phase);
        header_->journalEnd += bytes;
        ++header_->journalPageCount;
    }
    return 0;
}

// Writes every changed page at its place.
uint64_t IndexCommit::WritePendingPages() {
    AtomicManager::Page* map = manager_->indexPages;
    for (AtomicManager::Page* p = AtomicManager::Page::First(map); p; p = AtomicManager::Page::Next(map, p)) {
        uint8_t* page = nullptr;
        if (uint64_t r = ReadShadow(p, 0, &page)) return r;
        if (DWORD error = WriteFileAt(file_, p->key, page, p->length)) return IndexError(error);
    }
    return 0;
}

// The memory file's dead tail after the commit.  The flush asked the file's size before its
// writes, under the table mutex that every change of the file holds, and since then only its
// shadows went past the end: a file that the size and the shadows keep within DEAD_TAIL_BYTES
// of the end need not be asked again.
uint64_t IndexCommit::TrimMemoryFile() {
    const uint64_t end = manager_->memoryEnd;
    const uint64_t reach = std::max(memorySize_, manager_->shadowFrontier);
    if (memorySize_ != 0 && reach <= end + DEAD_TAIL_BYTES) {
        ENGINE_ASSERT(SizeWithin(manager_->memoryFile, reach));
        return 0;
    }
    if (DWORD error = TrimDeadTail(manager_->memoryFile, end)) return MemoryError(error);
    return 0;
}

uint64_t IndexCommit::Run() {
    ENGINE_ASSERT(table_ && manager_ && header_ && record_);
    if (file_ == INVALID_HANDLE_VALUE) return IndexError(ERROR_INVALID_HANDLE);
    if (manager_->indexPages && manager_->memoryFile == INVALID_HANDLE_VALUE)
        return MemoryError(ERROR_INVALID_HANDLE);
    // The flush sets the old end; a commit called on its own starts from the header's end.
    if (header_->journalOldEnd == 0) header_->journalOldEnd = header_->fileEnd;
    const uint64_t oldEnd = header_->journalOldEnd;

    // The free chain: coalesce and cut a block that reaches the end; this fixes the new end.
    uint32_t freeCount = 0;
    uint64_t newEnd = 0;
    if (uint64_t r = MergeFreeExtents(record_, file_, &manager_->indexFirstFree, manager_->indexEnd, nullptr,
                                      0, &manager_->indexFreeChain, &newEnd, &freeCount, nullptr))
        return r;
    manager_->indexEnd = newEnd;
    header_->journalNewEnd = newEnd;
    header_->journalFirstFree = manager_->indexFirstFree;
    header_->journalFreeCount = freeCount;
    header_->journalPageCount = 0;
    // The journal goes where the open looks for it, past what is live before and after.
    header_->journalEnd = oldEnd > newEnd ? oldEnd : newEnd;

    // The journal data and its checksum, in file order.
    uint64_t sum = 0;
    uint32_t phase = 0;
    if (uint64_t r = JournalPendingPages(&sum, &phase)) return r;
    ENGINE_ASSERT(header_->journalPageCount == static_cast<uint32_t>(manager_->indexPageCount));
    for (const FreeChainNode* c = manager_->indexFreeChain; c; c = c->next)
        if (c->entry.changed) phase = XorChecksum64(sum, &c->entry, sizeof c->entry, phase);
    if (DWORD error = SeekFile(file_, header_->journalEnd)) return IndexError(error);
    if (uint64_t r = JournalFreeList(record_, file_, manager_->indexFreeChain)) return r;
    header_->journalEnd += 40ull * freeCount;
    XorChecksum64(sum, reinterpret_cast<const uint8_t*>(header_) + 64, 16, 0);
    XorChecksum64(sum, manager_->indexRoots, 8ull * n_, 0);
    header_->journalChecksum = sum;
    if (DWORD error = FlushOwnWrites(file_)) return IndexError(error);

    // The journal header with the new roots: from here on an open finishes the commit.
    const uint32_t journalBytes = 48 + 8 * n_;
    uint8_t* journal = record_->GrowScratch(3, journalBytes, 1024);
    if (!journal) return FormatWindowsError(record_, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(journal, reinterpret_cast<const uint8_t*>(header_) + 32, 48);
    std::memcpy(journal + 48, manager_->indexRoots, 8ull * n_);
    if (DWORD error = WriteFileAt(file_, 32, journal, journalBytes)) return IndexError(error);
    if (DWORD error = FlushOwnWrites(file_)) return IndexError(error);
    header_->firstFree = manager_->indexFirstFree;
    header_->fileEnd = newEnd;

    // In place: the pages, the roots, the free-chain headers.
    if (uint64_t r = WritePendingPages()) return r;
    if (DWORD error = WriteFileAt(file_, IndexRootsOffset(n_), manager_->indexRoots, 8 * n_))
        return IndexError(error);
    if (uint64_t r = WriteFreeList(record_, file_, manager_->indexFreeChain, false)) return r;
    if (DWORD error = FlushOwnWrites(file_)) return IndexError(error);

    // The header: first free and end, then the journal header and journal roots cleared.
    const uint32_t tailBytes = 16 + 48 + 8 * n_;
    uint8_t* tail = record_->GrowScratch(3, tailBytes, 1024);
    if (!tail) return FormatWindowsError(record_, ERROR_NOT_ENOUGH_MEMORY);
    std::memset(tail, 0, tailBytes);
    le::Put<uint64_t>(tail, header_->firstFree);
    le::Put<uint64_t>(tail + 8, header_->fileEnd);
    if (DWORD error = WriteFileAt(file_, 16, tail, tailBytes)) return IndexError(error);
    if (DWORD error = FlushOwnWrites(file_)) return IndexError(error);

    // The changes are committed; the cached images are now what the file holds in place.
    manager_->indexCache.MarkAllClean();
    FreeChain(manager_->indexFreeChain);
    manager_->indexFreeChain = nullptr;
    UInt64AVLTree::DeleteTree(manager_->indexPages);
    manager_->indexPages = nullptr;
    manager_->indexPageCount = 0;
    ENGINE_ASSERT(header_->firstFree == manager_->indexFirstFree && header_->fileEnd == manager_->indexEnd);

    // The journal past the new end, and the shadows past the memory file's end, are dead bytes:
    // they are cut off only when they pass the bound, so that the files' sizes (and with them
    // the next flushes) stay as they are.  Every commit of the index file ends so, and nothing
    // else writes past its end: before this commit it reached at most DEAD_TAIL_BYTES past the
    // old end, and its writes reach the journal's end, so a commit that kept or raised the end
    // with its journal inside the bound leaves no more, and its size need not be asked.  (A
    // commit stopped before its trim may have left more: the next commit that lowers the end or
    // writes past the bound cuts it.)
    if (header_->journalNewEnd != header_->journalEnd) {
        const uint64_t newEnd = header_->journalNewEnd;
        if (newEnd < header_->journalOldEnd || header_->journalEnd - newEnd > DEAD_TAIL_BYTES)
            if (DWORD error = TrimDeadTail(file_, newEnd)) return IndexError(error);
        if (manager_->memoryEnd != 0 && manager_->memoryFile != INVALID_HANDLE_VALUE)
            if (uint64_t r = TrimMemoryFile()) return r;
    }
    return 0;
}

} // namespace

namespace {

// Debug builds check every B+Tree of the index file after each commit (index/btree_check.h),
// so that a fault of the tree code shows at the commit that made it.  A tree found unsound
// answers its corruption code.  Release builds do nothing here.
uint64_t CheckCommittedTrees([[maybe_unused]] Table& table, [[maybe_unused]] AtomicManager* manager) {
#ifndef NDEBUG
    if (!table.schema || !manager->indexRoots) return 0;
    const bool wideIds = (table.schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
    for (uint32_t i = 0; i < table.indexCount && i < table.schema->indexTotal; ++i) {
        const CQuarnix::SchemaIndex& d = table.schema->indexes[i];
        if (d.type != CQuarnix::B_TREE || manager->indexRoots[i] == 0) continue;
        const integrity::TreeShape shape{(d.flags & CQuarnix::VARIABLE_KEY) != 0, d.length, wideIds ? 3u : 2u};
        if (!integrity::CheckBTree(manager, false, manager->indexRoots[i], shape).error.empty())
            return FormatEngineError(manager->record, ENGINE_CORRUPT_BTREE, table.name, u".qsi", i);
    }
#endif
    return 0;
}

} // namespace

uint64_t CommitIndexFile(Table& table, AtomicManager* manager, IndexFileHeader_tag* header, uint64_t memorySize) {
    indexfile::ClearJournalWords clear{header};
    if (uint64_t r = IndexCommit(&table, manager, header, memorySize).Run()) return r;
    return CheckCommittedTrees(table, manager);
}
