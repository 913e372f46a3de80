// The page layer: page maps, reads, writes, allocation, freeing and resizing of the pages of a
// table's index and memory files.
#include "core/atomic.h"
#include "core/check.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/lockchecks.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/metadata.h"
#include "core/radixsort.h"
#include "core/result.h"
#include "core/table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

AtomicManager::Page* AsPage(UInt64AVLTree* node) {
    return static_cast<AtomicManager::Page*>(node);
}
UInt64AVLTree** AsMap(AtomicManager::Page** map) {
    return reinterpret_cast<UInt64AVLTree**>(map);
}

// Makes the caller's buffer at least size bytes: freed and allocated again with exactly size
// bytes when shorter.  False when the memory cannot be had (the buffer is then gone).
bool EnsureBuffer(uint8_t** buffer, uint32_t* capacity, uint32_t size) {
    if (*buffer && *capacity >= size) return true;
    std::free(*buffer);
    *buffer = static_cast<uint8_t*>(std::malloc(size));
    *capacity = *buffer ? size : 0;
    return *buffer != nullptr;
}

// Images of destroyed memory-file pages, kept for the next page of the same length: every add
// allocates a record block and often a page, and every commit destroys as many, so an image is
// taken from here (cleared for a zero-filled page, written over by a copy) instead of being
// allocated fresh.  One pool
// per thread (a transaction's calls run on its thread); at most IMAGE_POOL_COUNT images and
// IMAGE_POOL_BYTES bytes, the rest is freed.  An image's length in the pool is the page length
// it was given back with, which its allocation holds at least.
constexpr uint32_t IMAGE_POOL_COUNT = 256;
constexpr uint64_t IMAGE_POOL_BYTES = uint64_t{1} << 20;

class ImagePool {
public:
    ~ImagePool() {
        for (uint32_t i = 0; i < count_; ++i) std::free(images_[i]);
        count_ = 0;
        closed_ = true; // pages destroyed later in the thread's exit free their images
    }
    // A zero-filled image of length bytes (with zero false, its bytes as they are), or null
    // when none is kept.
    uint8_t* Take(uint32_t length, bool zero = true) {
        for (uint32_t i = count_; i-- > 0;) {
            if (lengths_[i] != length) continue;
            uint8_t* image = images_[i];
            --count_;
            images_[i] = images_[count_];
            lengths_[i] = lengths_[count_];
            bytes_ -= length;
            if (zero) std::memset(image, 0, length);
            return image;
        }
        return nullptr;
    }
    // Keeps the image (allocated with at least length bytes) or frees it.
    void Give(uint8_t* image, uint32_t length) {
        if (!image) return;
        if (closed_ || count_ == IMAGE_POOL_COUNT || length < 4 || bytes_ + length > IMAGE_POOL_BYTES) {
            std::free(image);
            return;
        }
        images_[count_] = image;
        lengths_[count_] = length;
        ++count_;
        bytes_ += length;
    }

private:
    uint8_t* images_[IMAGE_POOL_COUNT] = {};
    uint32_t lengths_[IMAGE_POOL_COUNT] = {};
    uint32_t count_ = 0;
    uint64_t bytes_ = 0;
    bool closed_ = false;
};

thread_local ImagePool imagePool;
thread_local uint64_t storedMemoryPageReads = 0; // StoredMemoryPageReads

} // namespace

// --- Page ------------------------------------------------------------------------------------

AtomicManager::Page::Page(Page** map, uint64_t offset, uint64_t shadowOffset, uint32_t pageLength)
    : length(pageLength), shadow(shadowOffset) {
    InsertWithKey(this, AsMap(map), offset);
}

AtomicManager::Page::~Page() {
    imagePool.Give(image, length);
}

AtomicManager::Page* AtomicManager::Page::ConstructZeroed(Page** map, uint64_t offset, uint32_t size) {
    const uint32_t length = size < 4 ? 4 : size;
    uint8_t* image = imagePool.Take(length);
    if (!image) image = static_cast<uint8_t*>(std::calloc(length, 1));
    if (!image) return nullptr;
    Page* page = new (std::nothrow) Page(map, offset, 0, size);
    if (!page) {
        imagePool.Give(image, length);
        return nullptr;
    }
    le::Put<uint32_t>(image, size);
    page->image = image;
    return page;
}

AtomicManager::Page* AtomicManager::Page::ConstructCopy(Page** map, uint64_t offset, const uint8_t* image,
                                                       uint32_t size, uint8_t* buffer) {
    ENGINE_ASSERT(image && size >= 4);
    uint8_t* copy = buffer ? buffer : imagePool.Take(size, false);
    if (!copy) copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return nullptr;
    Page* page = new (std::nothrow) Page(map, offset, 0, size);
    if (!page) {
        imagePool.Give(copy, size);
        return nullptr;
    }
    if (copy != image) std::memcpy(copy, image, size);
    page->image = copy;
    return page;
}

AtomicManager::Page* AtomicManager::Page::Find(Page* map, uint64_t offset) {
    return AsPage(UInt64AVLTree::Find(map, offset));
}

AtomicManager::Page* AtomicManager::Page::First(Page* map) {
    return AsPage(UInt64AVLTree::First(map));
}

AtomicManager::Page* AtomicManager::Page::Next(Page* map, Page* page) {
    return AsPage(UInt64AVLTree::Next(map, page));
}

void AtomicManager::Page::Drop(Page** map, Page* page) {
    UInt64AVLTree::Remove(page, AsMap(map));
    delete page;
}

// --- the manager -----------------------------------------------------------------------------

AtomicManager::AtomicManager(MetaData* md, Table* t) : table(t), record(md) {
    indexCount = t ? t->indexCount : 0;
    const uint64_t words = 2 * uint64_t{indexCount} + 1;
    roots = words <= INLINE_ROOTS ? inlineRoots : new uint64_t[words]();
    indexRoots = indexCount ? roots + indexCount + 1 : nullptr;
}

AtomicManager::~AtomicManager() {
    DropChanges();
    if (roots != inlineRoots) delete[] roots;
}

void AtomicManager::DropChanges() {
    FreeChain(indexFreeChain);
    FreeChain(memoryFreeChain);
    indexFreeChain = memoryFreeChain = nullptr;
    UInt64AVLTree::DeleteTree(indexPages);
    UInt64AVLTree::DeleteTree(memoryPages);
    UInt64AVLTree::DeleteTree(readPages);
    indexPages = memoryPages = readPages = nullptr;
    indexPageCount = 0;
    memoryPageCount = 0;
    indexCache.Clear();
    memoryCache.Clear();
    releasedBlocks.clear();
    waitingReleases.clear();
    leafPatch = LeafPatch{};
    deferChainLost = false;
}

uint64_t AtomicManager::FileError(DWORD code, bool memory) {
    if (code == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record, code);
    // A write that found the memory file cut behind the table's back (by its path): damage.
    if (memory && code == ERROR_FILE_INVALID)
        return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table ? table->name : nullptr, u".qsm");
    return FormatWindowsError(record, code, table ? table->name : nullptr, memory ? u".qsm" : u".qsi");
}

uint32_t AtomicManager::Attach(HANDLE index, const IndexFileHeader_tag* indexHeader, HANDLE memory,
                               const MemoryFileHeader_tag* memoryHeader) {
    DropChanges();
    if (table && record) MatchFileLockChecks(record, table);
    indexFile = index;
    memoryFile = memory;
    if (indexHeader) {
        indexFirstFree = indexHeader->firstFree;
        indexEnd = indexHeader->fileEnd;
        pageSize = indexHeader->pageSize;
    }
    if (memoryHeader) {
        memoryFirstFree = memoryHeader->firstFree;
        memoryEnd = memoryHeader->fileEnd;
        pageSize = memoryHeader->pageSize;
        // A call that reads through the table's set works on its chain (a copy: a call that
        // fails leaves the set as it was).
        const DeferredMemory* set = table ? table->deferredMemory : nullptr;
        if (set && ReadsThroughSet(*this)) deferChainLost = !CopyFreeChain(set->chain, &memoryFreeChain);
    }
    return pageSize;
}

uint64_t AtomicManager::AllocateBlock(bool memory, uint32_t size, uint64_t* offset, uint32_t* allocated) {
    HANDLE file = memory ? memoryFile : indexFile;
    FreeChainNode** chain = memory ? &memoryFreeChain : &indexFreeChain;
    uint64_t* head = memory ? &memoryFirstFree : &indexFirstFree;
    uint64_t* end = memory ? &memoryEnd : &indexEnd;
    if (file == INVALID_HANDLE_VALUE) return FileError(ERROR_INVALID_HANDLE, memory);
    if (memory && !waitingReleases.empty())
        if (uint64_t r = ReleaseWaitingBlocks()) return r;
    if (memory && deferChainLost) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    if (uint64_t r =
            AllocateSpace(record, file, chain, head, size, offset, allocated, MINIMUM_PAGE_BLOCK, 0, *end))
        return r;
    if (*offset == 0) {
        *offset = *end;
        *end += *allocated;
    }
    return 0;
}

uint64_t AtomicManager::ReleaseBlock(bool memory, uint64_t offset, uint32_t size) {
    HANDLE file = memory ? memoryFile : indexFile;
    if (file == INVALID_HANDLE_VALUE) return FileError(ERROR_INVALID_HANDLE, memory);
    if (memory && deferMemory) {
        if (deferChainLost) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        try {
            releasedBlocks.push_back(offset);
        } catch (const std::bad_alloc&) {
            return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        }
    }
    if (memory && batchingReleases) {
        try {
            waitingReleases.push_back({offset, size});
        } catch (const std::bad_alloc&) {
            return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        }
        return 0;
    }
    return ReleaseSpace(record, file, memory ? &memoryFreeChain : &indexFreeChain,
                        memory ? &memoryFirstFree : &indexFirstFree, offset, size,
                        memory ? memoryEnd : indexEnd);
}

void AtomicManager::BeginReleaseBatch() {
    ENGINE_ASSERT(!batchingReleases && waitingReleases.empty());
    batchingReleases = true;
}

uint64_t AtomicManager::EndReleaseBatch() {
    batchingReleases = false;
    return ReleaseWaitingBlocks();
}

uint64_t AtomicManager::ReleaseWaitingBlocks() {
    SortByKey(waitingReleases.data(), waitingReleases.size(), [](const FreeBlock& b) { return b.offset; });
    const uint64_t r = ReleaseSpaceRun(record, memoryFile, &memoryFreeChain, &memoryFirstFree,
                                       waitingReleases.data(), waitingReleases.size(), memoryEnd);
    waitingReleases.clear();
    return r;
}

// A shadow slot of length bytes at the frontier.  The frontier never lies below the memory
// file's header: a closed shadow area opens at the memory file's end.
uint64_t AtomicManager::NewShadowSlot(uint32_t length, uint64_t* slot) {
    if (shadowFrontier == 0) shadowFrontier = memoryEnd;
    if (shadowFrontier == 0) {
        if (DWORD error = FileSize(memoryFile, &shadowFrontier)) return FileError(error, true);
        if (shadowFrontier < MEMORY_FILE_MIN_AREA) shadowFrontier = MEMORY_FILE_MIN_AREA;
    }
    *slot = shadowFrontier;
    shadowFrontier += length;
    return 0;
}

AtomicManager::Page* AtomicManager::OwnMemoryImage(uint64_t offset, bool* held) const {
    *held = false;
    if (Page* page = Page::Find(memoryPages, offset)) {
        *held = true;
        return page;
    }
    // A page of the table's set stands for what the file will hold.
    const DeferredMemory* set = deferMemory && table ? table->deferredMemory : nullptr;
    if (set && ReadsThroughSet(*this)) return FindSetPage(set, offset);
    return nullptr;
}

uint64_t StoredMemoryPageReads() {
    return storedMemoryPageReads;
}

uint64_t AtomicManager::ReadPage(bool memory, uint64_t offset, uint8_t** page, uint8_t** buffer,
                                 uint32_t* capacity) {
    ENGINE_ASSERT(page);
    if (memory) {
        bool held = false;
        if (const Page* own = OwnMemoryImage(offset, &held)) {
            if (held) {
                *page = own->image;
                return 0;
            }
            if (!EnsureBuffer(buffer, capacity, own->length)) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
            std::memcpy(*buffer, own->image, own->length);
            *page = *buffer;
            return 0;
        }
    }
    return ReadStoredPage(memory, offset, page, buffer, capacity);
}

uint64_t AtomicManager::ViewMemoryPage(uint64_t offset, uint8_t** page, bool* inProcess, uint8_t** buffer,
                                       uint32_t* capacity) {
    ENGINE_ASSERT(page && inProcess);
    bool held = false;
    if (const Page* own = OwnMemoryImage(offset, &held)) {
        *inProcess = true;
        *page = own->image;
        return 0;
    }
    *inProcess = false;
    return ReadStoredPage(true, offset, page, buffer, capacity);
}

uint64_t AtomicManager::ReadStoredPage(bool memory, uint64_t offset, uint8_t** page, uint8_t** buffer,
                                       uint32_t* capacity) {
    if (memory) {
        ++storedMemoryPageReads;
        uint32_t length = 0;
        if (const uint8_t* cached = memoryCache.Find(offset, &length)) {
            if (!EnsureBuffer(buffer, capacity, length)) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
            std::memcpy(*buffer, cached, length);
            *page = *buffer;
            return 0;
        }
    } else {
        uint32_t length = 0;
        if (const uint8_t* cached = indexCache.Find(offset, &length)) {
            if (!EnsureBuffer(buffer, capacity, length)) return FileError(ERROR_NOT_ENOUGH_MEMORY, false);
            std::memcpy(*buffer, cached, length);
            *page = *buffer;
            return 0;
        }
        if (memoryFile != INVALID_HANDLE_VALUE) {
            if (Page* entry = Page::Find(indexPages, offset)) {
                if (!EnsureBuffer(buffer, capacity, entry->length))
                    return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
                if (DWORD error = ReadFileAt(memoryFile, entry->shadow, *buffer, entry->length))
                    return FileError(error, true);
                indexCache.Store(offset, *buffer, entry->length);
                *page = *buffer;
                return 0;
            }
        }
    }
    HANDLE file = memory ? memoryFile : indexFile;
    if (file == INVALID_HANDLE_VALUE) return 0;
    uint64_t limit = memory ? memoryEnd : indexEnd;
    if (limit == 0)
        if (DWORD error = FileSize(file, &limit)) return FileError(error, memory);
    if (offset >= limit) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    // With a buffer at hand, the page usually comes in one read of what the buffer holds (up
    // to a few pages' worth), else the length first and then the rest.
    uint32_t got = 4;
    uint32_t length = 0;
    if (*buffer && *capacity >= PAGE_HEADER_SIZE) {
        uint64_t want = pageSize > 4096 ? pageSize : 4096;
        if (want > *capacity) want = *capacity;
        if (want > limit - offset) want = limit - offset;
        if (want < 4) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
        // The file may end inside that read: the end word counts pages that this call has so far
        // written to shadow slots only.
        DWORD done = 0;
        const DWORD error = ReadFileAtMost(file, offset, *buffer, static_cast<uint32_t>(want), &done);
        if (error && !(error == ERROR_HANDLE_EOF && done >= 4)) return FileError(error, memory);
        got = done;
        length = le::Get<uint32_t>(*buffer);
    } else if (DWORD error = ReadFileAt(file, offset, &length, 4)) {
        return FileError(error, memory);
    }
    if (length <= 4 || length > limit - offset) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    if (length > got || !*buffer) {
        // The end word is stored too: a length that runs past the file's true end is damage,
        // answered before it sizes the buffer.
        uint64_t size = 0;
        if (DWORD error = FileSize(file, &size)) return FileError(error, memory);
        if (offset >= size || length > size - offset) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
        if (!EnsureBuffer(buffer, capacity, length)) return FileError(ERROR_NOT_ENOUGH_MEMORY, memory);
        le::Put<uint32_t>(*buffer, length);
        if (DWORD error = ReadFileAt(file, offset + 4, *buffer + 4, length - 4))
            return FileError(error, memory);
    }
    (memory ? memoryCache : indexCache).Store(offset, *buffer, length);
    *page = *buffer;
    return 0;
}

uint64_t AtomicManager::WritePage(bool memory, uint64_t offset, uint8_t* image, uint8_t** held) {
    ENGINE_ASSERT(image);
    const uint32_t length = le::Get<uint32_t>(image);
    if (length <= 4) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    if (!memory) {
        uint64_t deferred = 0;
        // Otherwise the cache takes the image that reached the file; after a failed write it
        // keeps none.
        if (memoryFile == INVALID_HANDLE_VALUE) {
            if (writeBackInPlace && DeferIndexWrite(offset, image, length, &deferred)) return deferred;
            if (DWORD error = WriteFileAt(indexFile, offset, image, length)) {
                indexCache.Drop(offset);
                return FileError(error, false);
            }
            indexCache.Store(offset, image, length);
            return 0;
        }
        Page* entry = Page::Find(indexPages, offset);
        if (!entry || length > entry->length) {
            uint64_t slot = 0;
            if (uint64_t r = NewShadowSlot(length, &slot)) return r;
            if (!entry) {
                entry = new (std::nothrow) Page(&indexPages, offset, slot, length);
                if (!entry) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
                ++indexPageCount;
            }
            entry->shadow = slot;
        }
        entry->length = length;
        entry->digest = 0;
        if (DeferIndexWrite(offset, image, length, &deferred)) return deferred;
        if (DWORD error = WriteFileAt(memoryFile, entry->shadow, image, length)) {
            indexCache.Drop(offset);
            return FileError(error, true);
        }
        entry->digest = PageDigest(image, length);
        indexCache.Store(offset, image, length);
        return 0;
    }
    Page* page = Page::Find(memoryPages, offset);
    if (!page) {
        memoryCache.Drop(offset);
        // Held alone, a buffer that a replaced image of the table's set left takes the copy.
        uint8_t* spare = deferMemory ? TakeSpareImage(table, length) : nullptr;
        page = Page::ConstructCopy(&memoryPages, offset, image, length, spare);
        if (!page) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        ++memoryPageCount;
    } else if (page->image != image) {
        if (length > page->length) {
            uint8_t* grown = static_cast<uint8_t*>(std::realloc(page->image, length));
            if (!grown) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
            page->image = grown;
        }
        std::memcpy(page->image, image, length);
        page->length = length;
    } else if (length > page->length) {
        // The caller cannot have grown a held image in place.
        return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    } else {
        page->length = length;
    }
    if (held) *held = page->image;
    return 0;
}

// --- write-back of index-file pages ------------------------------------------------------------

bool AtomicManager::DeferIndexWrite(uint64_t offset, const uint8_t* image, uint32_t length, uint64_t* result) {
    if (!indexCache.Store(offset, image, length, true)) return false;
    *result = indexCache.DirtyBytes() > indexCache.Limit() / 2 ? FlushIndexPages() : 0;
    return true;
}

uint64_t AtomicManager::ForgetIndexPage(uint64_t offset) {
    uint32_t length = 0;
    if (memoryFile == INVALID_HANDLE_VALUE && indexCache.IsDirty(offset)) {
        const uint8_t* image = indexCache.Find(offset, &length);
        if (DWORD error = WriteFileAt(indexFile, offset, image, length)) return FileError(error, false);
    }
    indexCache.Drop(offset);
    return 0;
}

uint64_t AtomicManager::WriteBackTarget(uint64_t offset, Page** entry) {
    if (memoryFile == INVALID_HANDLE_VALUE) return offset;
    *entry = Page::Find(indexPages, offset);
    return *entry ? (*entry)->shadow : 0;
}

uint64_t AtomicManager::FlushIndexPages() {
    const uint32_t count = indexCache.DirtyPages();
    if (count == 0) return 0;
    const bool shadows = memoryFile != INVALID_HANDLE_VALUE;
    HANDLE file = shadows ? memoryFile : indexFile;
    struct Pending {
        uint64_t target;
        PageCache::DirtyPage page;
        Page* entry;
    };
    std::vector<PageCache::DirtyPage> dirty(count);
    indexCache.CollectDirty(dirty.data());
    std::vector<Pending> pending;
    pending.reserve(count);
    for (const PageCache::DirtyPage& page : dirty) {
        Page* entry = nullptr;
        const uint64_t target = WriteBackTarget(page.offset, &entry);
        // Every dirty page with a memory file was written through an entry that lives as long.
        ENGINE_ASSERT(!shadows || entry);
        if (shadows && !entry) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
        pending.push_back({target, page, entry});
    }
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.target < b.target; });
    // Runs of adjacent pages go in one write through a staging buffer of up to 1 MiB.
    constexpr size_t kRunBytes = size_t{1} << 20;
    std::vector<uint8_t> run;
    uint64_t runStart = 0;
    size_t first = 0;
    for (size_t i = 0; i <= pending.size(); ++i) {
        const bool joins = i < pending.size() && i > first && pending[i].target == runStart + run.size() &&
                           run.size() + pending[i].page.length <= kRunBytes;
        if (i > first && !joins) {
            if (DWORD error = WriteFileAt(file, runStart, run.data(), static_cast<uint32_t>(run.size())))
                return FileError(error, shadows);
            for (size_t k = first; k < i; ++k) {
                if (pending[k].entry) pending[k].entry->digest = PageDigest(pending[k].page.image, pending[k].page.length);
                indexCache.MarkClean(pending[k].page.offset);
            }
            first = i;
        }
        if (i == pending.size()) break;
        if (i == first) {
            runStart = pending[i].target;
            run.clear();
        }
        run.insert(run.end(), pending[i].page.image, pending[i].page.image + pending[i].page.length);
    }
    return 0;
}

uint64_t AtomicManager::AllocatePage(bool memory, uint32_t size, uint8_t** page, uint64_t* offset,
                                     uint8_t** buffer, uint32_t* capacity) {
    ENGINE_ASSERT(page && offset && size > 0);
    uint64_t at = 0;
    uint32_t allocated = 0;
    if (uint64_t r = AllocateBlock(memory, size, &at, &allocated)) return r;
    if (memory) {
        memoryCache.Drop(at);
        if (Page* stale = Page::Find(memoryPages, at)) {
            Page::Drop(&memoryPages, stale);
            --memoryPageCount;
        }
        Page* held = Page::ConstructZeroed(&memoryPages, at, allocated);
        if (!held) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        ++memoryPageCount;
        *page = held->image;
    } else {
        ENGINE_ASSERT(!indexCache.IsDirty(at)); // a free block holds no live page
        indexCache.Drop(at);
        if (memoryFile != INVALID_HANDLE_VALUE) {
            uint64_t slot = 0;
            if (uint64_t r = NewShadowSlot(allocated, &slot)) return r;
            Page* entry = Page::Find(indexPages, at);
            if (!entry) {
                entry = new (std::nothrow) Page(&indexPages, at, slot, allocated);
                if (!entry) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
                ++indexPageCount;
            }
            entry->shadow = slot;
            entry->length = allocated;
            entry->digest = 0; // the caller writes the page
        }
        if (!EnsureBuffer(buffer, capacity, allocated)) return FileError(ERROR_NOT_ENOUGH_MEMORY, false);
        std::memset(*buffer, 0, allocated);
        le::Put<uint32_t>(*buffer, allocated);
        *page = *buffer;
    }
    *offset = at;
    return 0;
}

uint64_t AtomicManager::FreePage(bool memory, uint64_t offset, uint32_t size) {
    if (!memory)
        if (uint64_t r = ForgetIndexPage(offset)) return r;
    if (memory) memoryCache.Drop(offset);
    if (uint64_t r = ReleaseBlock(memory, offset, size)) return r;
    Page** map = memory ? &memoryPages : &indexPages;
    if (Page* page = Page::Find(*map, offset)) {
        Page::Drop(map, page);
        if (memory)
            --memoryPageCount;
        else
            --indexPageCount;
    }
    return 0;
}

uint64_t AtomicManager::ResizeListPage(uint64_t offset, uint32_t allocated, uint32_t wanted,
                                       uint64_t* newOffset, uint8_t** page, uint8_t** buffer,
                                       uint32_t* capacity) {
    const VariablePageLayout list{.memoryFile = false, .gapInWords = false, .leafShift = 3};
    return Resize(list, offset, allocated, &wanted, newOffset, page, buffer, capacity);
}

uint64_t AtomicManager::ResizeTreePage(bool memory, uint32_t leafEntryShift, uint64_t offset,
                                       uint32_t allocated, uint32_t* wanted, uint64_t* newOffset,
                                       uint8_t** page, uint8_t** buffer, uint32_t* capacity) {
    const VariablePageLayout tree{.memoryFile = memory, .gapInWords = true, .leafShift = leafEntryShift};
    return Resize(tree, offset, allocated, wanted, newOffset, page, buffer, capacity);
}

// Variable-size pages: header, front area growing upward, free gap, trailing array at the end.
// The gap counter (u32) sits at byte 8 of an internal page and byte 24 of a leaf; it counts
// bytes or 32-bit words.  A list leaf's trailing array is 8 x count bytes (leafShift 3).
uint64_t AtomicManager::Resize(const VariablePageLayout& layout, uint64_t offset, uint32_t allocated,
                               uint32_t* wanted, uint64_t* newOffset, uint8_t** page, uint8_t** buffer,
                               uint32_t* capacity) {
    const bool memory = layout.memoryFile;
    uint8_t* image = *page;
    const uint16_t tag = le::Get<uint16_t>(image + 4);
    const uint32_t count = le::Get<uint16_t>(image + 6);
    const bool internal = tag == PAGE_TAG_INTERNAL;
    const uint32_t counterAt = internal ? 8 : 24;
    const uint64_t trailing = internal ? 8ull * count + 8 : uint64_t{count} << layout.leafShift;
    const uint32_t unit = layout.gapInWords ? 4 : 1;
    const uint32_t counter = le::Get<uint32_t>(image + counterAt);
    const uint64_t gap = uint64_t{counter} * unit;
    if (allocated < counterAt + 4 || trailing + gap > allocated - counterAt - 4)
        return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    const uint64_t frontEnd = allocated - trailing - gap;
    // The caller writes the resized page; until then no image of it is kept.
    if (!memory)
        if (uint64_t r = ForgetIndexPage(offset)) return r;
    if (memory) memoryCache.Drop(offset);

    if (*wanted > allocated) {
        // Grow: a new block; the front area and the trailing array move into a new image.
        uint64_t at = 0;
        uint32_t size = 0;
        if (uint64_t r = ReleaseBlock(memory, offset, allocated)) return r;
        if (uint64_t r = AllocateBlock(memory, *wanted, &at, &size)) return r;
        if (!memory) {
            ENGINE_ASSERT(!indexCache.IsDirty(at));
            indexCache.Drop(at);
        } else {
            memoryCache.Drop(at);
        }
        uint8_t* grown = static_cast<uint8_t*>(std::malloc(size));
        if (!grown) return FileError(ERROR_NOT_ENOUGH_MEMORY, memory);
        le::Put<uint32_t>(grown, size);
        std::memcpy(grown + 4, image + 4, frontEnd - 4);
        std::memset(grown + frontEnd, 0, size - trailing - frontEnd);
        std::memcpy(grown + size - trailing, image + allocated - trailing, trailing);
        le::Put<uint32_t>(grown + counterAt, counter + (size - allocated) / unit);
        if (memory) {
            if (Page* old = Page::Find(memoryPages, offset)) {
                Page::Drop(&memoryPages, old);
                --memoryPageCount;
            }
            Page* held = new (std::nothrow) Page(&memoryPages, at, 0, size);
            if (!held) {
                std::free(grown);
                return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
            }
            held->image = grown;
            ++memoryPageCount;
            *page = grown;
        } else {
            if (memoryFile != INVALID_HANDLE_VALUE) {
                if (Page* old = Page::Find(indexPages, offset)) {
                    Page::Drop(&indexPages, old);
                    --indexPageCount;
                }
                uint64_t slot = 0;
                Page* entry = nullptr;
                if (NewShadowSlot(size, &slot) != 0 ||
                    !(entry = new (std::nothrow) Page(&indexPages, at, slot, size))) {
                    std::free(grown);
                    return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
                }
                ++indexPageCount;
            }
            std::free(*buffer);
            *buffer = grown;
            *capacity = size;
            *page = grown;
        }
        *wanted = size;
        *newOffset = at;
        return 0;
    }

    // Shrink in place: the trailing array moves down and the tail goes back to the file.  A
    // tail under the minimum block cannot hold a free-block header and stays with the page.
    uint32_t size = (*wanted + 7) & ~7u;
    if (size < MINIMUM_PAGE_BLOCK) size = MINIMUM_PAGE_BLOCK;
    *newOffset = offset;
    if (size >= allocated || allocated - size < MINIMUM_PAGE_BLOCK) {
        *wanted = allocated;
        return 0;
    }
    const uint32_t shrink = allocated - size;
    if (shrink > gap || shrink % unit != 0) return FormatEngineError(record, ENGINE_CORRUPT_INDEX_FILE);
    if (uint64_t r = ReleaseBlock(memory, offset + size, shrink)) return r;
    std::memmove(image + size - trailing, image + allocated - trailing, trailing);
    le::Put<uint32_t>(image + counterAt, counter - shrink / unit);
    le::Put<uint32_t>(image, size);
    if (Page* entry = Page::Find(memory ? memoryPages : indexPages, offset)) {
        entry->length = size;
        entry->digest = 0; // the caller writes the shrunk page
    }
    *wanted = size;
    return 0;
}
