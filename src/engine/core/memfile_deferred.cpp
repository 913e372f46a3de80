// Memory-file changes kept in process memory while the database is held alone: the set's
// upkeep, the deferred commit of an opted-in call and the flush (core/memfile_deferred.h).
#include "core/memfile_deferred.h"
#include "core/check.h"
#include "core/dbfiles.h"
#include "core/keptreads.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

UInt64AVLTree** AsMap(AtomicManager::Page** map) {
    return reinterpret_cast<UInt64AVLTree**>(map);
}

// Takes the image at offset out of the set.
void DropSetPage(DeferredMemory* set, uint64_t offset) {
    if (AtomicManager::Page* page = FindSetPage(set, offset)) {
        set->bytes -= page->length;
        --set->pageCount;
        set->index.Erase(offset);
        AtomicManager::Page::Drop(&set->pages, page);
    }
}

// Takes the page at offset out of the set without freeing it (null when the set has none):
// the caller owns it, unlinked.
AtomicManager::Page* UnlinkSetPage(DeferredMemory* set, uint64_t offset) {
    AtomicManager::Page* page = FindSetPage(set, offset);
    if (!page) return nullptr;
    set->bytes -= page->length;
    --set->pageCount;
    set->index.Erase(offset);
    UInt64AVLTree::Remove(page, AsMap(&set->pages));
    page->left = page->right = nullptr;
    page->balance = 0;
    return page;
}

// Takes every image out of the set: the caller owns the returned map.
AtomicManager::Page* TakeSetPages(DeferredMemory* set) {
    AtomicManager::Page* pages = set->pages;
    set->pages = nullptr;
    set->index.Clear();
    set->indexLost = false;
    return pages;
}

// One dropped set, emptied, for the next set made: every add of a shared transaction makes a
// written set that the end of its commit drops, and the set's slot table and buffers then
// serve the next one instead of being freed and allocated again.
std::atomic<DeferredMemory*> recycled{nullptr};

// A new, empty set (null without memory).
DeferredMemory* NewSet() {
    if (DeferredMemory* set = recycled.exchange(nullptr, std::memory_order_acq_rel)) return set;
    return new (std::nothrow) DeferredMemory;
}

// Keeps the buffer of a replaced image as a spare when there is room, else frees it.
void KeepSpare(DeferredMemory* set, uint8_t* image, uint32_t length) {
    if (set->spareCount == DeferredMemory::SPARE_IMAGES) {
        std::free(image);
        return;
    }
    set->spares[set->spareCount] = image;
    set->spareLengths[set->spareCount] = length;
    ++set->spareCount;
}

// Moves a held page into the set, replacing the image the set has at its offset.
void MoveIntoSet(DeferredMemory* set, AtomicManager::Page* page) {
    if (AtomicManager::Page* old = FindSetPage(set, page->key)) {
        set->bytes -= old->length;
        std::swap(old->image, page->image);
        std::swap(old->length, page->length);
        set->bytes += old->length;
        KeepSpare(set, page->image, page->length);
        page->image = nullptr;
        delete page;
        return;
    }
    UInt64AVLTree::InsertWithKey(page, AsMap(&set->pages), page->key);
    if (!set->indexLost && !set->index.Insert(page->key, page)) {
        set->indexLost = true;
        set->index.Clear();
    }
    set->bytes += page->length;
    ++set->pageCount;
}

// The set of the manager's table, made from the header copy (which then still is the file's)
// when there is none.  A written set gives way: deferred changes start from the file.
DeferredMemory* SetFor(AtomicManager& m, const MemoryFileHeader_tag& header) {
    Table* table = m.table;
    if (table->deferredMemory && table->deferredMemory->written) DropDeferredMemory(table);
    if (table->deferredMemory) return table->deferredMemory;
    DeferredMemory* set = NewSet();
    if (!set) return nullptr;
    set->file = m.memoryFile;
    set->disk = header;
    std::memset(reinterpret_cast<uint8_t*>(&set->disk) + 32, 0, 48);
    set->firstFree = header.firstFree;
    set->end = header.fileEnd;
    table->deferredMemory = set;
    return set;
}

// A failed flush: the set keeps only the failure and its message (its pages went to the
// flush's manager), and stays the table's, so that nothing later works without its changes.
void KeepFailure(MetaData* record, Table* table, DeferredMemory* set, uint64_t result) {
    set->failure = result;
    set->failureText = record->errorText ? record->errorText : u"";
    set->bytes = 0;
    set->pageCount = 0;
    table->deferredMemory = set;
}

uint64_t AnswerFailure(MetaData* record, const DeferredMemory& set) {
    const size_t bytes = (set.failureText.size() + 1) * sizeof(char16_t);
    if (!set.failureText.empty())
        if (auto* text = static_cast<char16_t*>(std::malloc(bytes))) {
            std::memcpy(text, set.failureText.c_str(), bytes);
            record->SetErrorText(text);
        }
    return set.failure;
}

// An empty written set for the table's memory-file handle (null without memory).
DeferredMemory* NewWrittenSet(Table* table, HANDLE file) {
    DeferredMemory* set = NewSet();
    if (!set) return nullptr;
    set->written = true;
    set->file = file;
    // A recycled set's view of the same handle serves as a new one would (a view looks the
    // handle up again once any handle was closed).
    if (set->view == nullptr || set->viewFile != file) {
        CloseFileChangeView(set->view);
        set->view = OpenFileChangeView(file); // null: the counter is looked up by handle
        set->viewFile = file;
    }
    table->deferredMemory = set;
    return set;
}

// The written set takes what a commit that the counter shows alone (at `after`) wrote: the
// released blocks' images leave, the held pages replace or join theirs, and the header words
// and roots become the commit's.  False when the set grew too big and was dropped.
// With readPages, the pages the call read join too (those the set has no image of).
bool JoinWrittenSet(AtomicManager* m, DeferredMemory* set, const MemoryFileHeader_tag& header, uint64_t after,
                    bool readPages) {
    ENGINE_ASSERT(set->written && set->file == m->memoryFile);
    for (uint64_t offset : m->releasedBlocks) DropSetPage(set, offset);
    while (m->memoryPages) {
        UInt64AVLTree* node = nullptr;
        UInt64AVLTree::UnlinkLeftmost(AsMap(&m->memoryPages), &node);
        node->left = node->right = nullptr;
        node->balance = 0;
        MoveIntoSet(set, static_cast<AtomicManager::Page*>(node));
    }
    while (readPages && m->readPages) {
        UInt64AVLTree* node = nullptr;
        UInt64AVLTree::UnlinkLeftmost(AsMap(&m->readPages), &node);
        auto* page = static_cast<AtomicManager::Page*>(node);
        if (FindSetPage(set, page->key)) {
            delete page;
            continue;
        }
        node->left = node->right = nullptr;
        node->balance = 0;
        MoveIntoSet(set, page);
    }
    m->memoryPageCount = 0;
    set->disk = header;
    std::memset(reinterpret_cast<uint8_t*>(&set->disk) + 32, 0, 48);
    set->firstFree = header.firstFree;
    set->end = header.fileEnd;
    set->roots.assign(m->roots, m->roots + m->indexCount + 1);
    set->counter = after;
    if (set->bytes <= DEFERRED_MEMORY_BYTES) return true;
    DropDeferredMemory(m->table);
    return false;
}

} // namespace

AtomicManager::Page* FindSetPage(const DeferredMemory* set, uint64_t offset) {
    if (set->indexLost) return AtomicManager::Page::Find(set->pages, offset);
    AtomicManager::Page* page = set->index.Find(offset);
    ENGINE_ASSERT(page == AtomicManager::Page::Find(set->pages, offset));
    return page;
}

DeferredMemory::~DeferredMemory() {
    Empty();
    CloseFileChangeView(view);
    for (uint32_t i = 0; i < spareCount; ++i) std::free(spares[i]);
}

void DeferredMemory::Empty() {
    UInt64AVLTree::DeleteTree(pages);
    pages = nullptr;
    index.Clear(KEPT_INDEX_SLOTS);
    indexLost = false;
    pageCount = 0;
    bytes = 0;
    FreeChain(chain);
    chain = nullptr;
    failure = 0;
    failureText.clear();
    written = false;
    counter = 0;
    file = INVALID_HANDLE_VALUE;
    disk = MemoryFileHeader_tag{};
    firstFree = end = 0;
    roots.clear();
}

uint8_t* TakeSpareImage(Table* table, uint32_t length) {
    DeferredMemory* set = table ? table->deferredMemory : nullptr;
    if (!set) return nullptr;
    for (uint32_t i = set->spareCount; i-- > 0;) {
        if (set->spareLengths[i] != length) continue;
        uint8_t* image = set->spares[i];
        --set->spareCount;
        set->spares[i] = set->spares[set->spareCount];
        set->spareLengths[i] = set->spareLengths[set->spareCount];
        set->spares[set->spareCount] = nullptr;
        return image;
    }
    return nullptr;
}

bool DefersMemory(const AtomicManager& manager) {
    return manager.deferMemory && manager.record && manager.record->holdsFilesAlone && manager.table &&
           manager.table->memoryFile != INVALID_HANDLE_VALUE;
}

bool ReadsThroughSet(const AtomicManager& manager) {
    const DeferredMemory* set = manager.table ? manager.table->deferredMemory : nullptr;
    if (!set || set->file != manager.memoryFile) return false;
    return set->written ? manager.writtenSetTaken : DefersMemory(manager);
}

bool WritesThrough(const AtomicManager& manager) {
    const Table* table = manager.table;
    if (!manager.writeThrough || !manager.deferMemory || !manager.record || manager.record->holdsFilesAlone ||
        !table || manager.memoryFile == INVALID_HANDLE_VALUE || manager.memoryFile != table->memoryFile ||
        !KeptReadsEnabled())
        return false;
    return !table->deferredMemory || table->deferredMemory->written;
}

void KeepWrittenCommit(AtomicManager* m, const MemoryFileHeader_tag& header, uint64_t result, bool counted,
                       uint64_t before, uint64_t after) {
    Table* table = m->table;
    // In step: the commit wrote everything, and the counter, even with no write under way
    // before it, moved by the commit's own group of writes and nothing else.
    const bool inStep = result == 0 && counted && (before & 1) == 0 && before < KEPT_WRITING && after == before + 4;
    DeferredMemory* set = table->deferredMemory;
    // The pages the call read are the file's when its set was in step from the call's start
    // (OpenMemoryFile found the counter at the set's value) to the commit's.
    const bool readPages = inStep && set && m->writtenSetTaken && set->counter == before;
    // A set that the call did not read through, or that was out of step before the commit,
    // may hold images that the file no longer has.
    if (set && (!inStep || !m->writtenSetTaken || set->counter != before)) {
        DropDeferredMemory(table);
        set = nullptr;
    }
    m->writtenSetTaken = false;
    if (inStep && !set) set = NewWrittenSet(table, m->memoryFile);
    if (set) m->writtenSetTaken = JoinWrittenSet(m, set, header, after, readPages);
    m->releasedBlocks.clear();
    UInt64AVLTree::DeleteTree(m->readPages);
    m->readPages = nullptr;
}

bool ReadMemoryCounter(const AtomicManager& manager, uint64_t* value) {
    const DeferredMemory* set = manager.table ? manager.table->deferredMemory : nullptr;
    FileChangeView* view = set && set->written && set->file == manager.memoryFile ? set->view : nullptr;
    return ReadChangeCounter(view, manager.memoryFile, value);
}

bool MayDeferMemory(const Table* table) {
    if (!table || !table->schema) return false;
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        const CQuarnix::SchemaIndex& index = table->schema->indexes[i];
        if (index.type != CQuarnix::B_TREE && !(index.flags & CQuarnix::COMMIT_MAINTAINED)) return false;
    }
    return true;
}

bool CopyFreeChain(const FreeChainNode* chain, FreeChainNode** copy) {
    *copy = nullptr;
    FreeChainNode** tail = copy;
    for (; chain; chain = chain->next) {
        FreeChainNode* node = new (std::nothrow) FreeChainNode{chain->entry, nullptr};
        if (!node) {
            FreeChain(*copy);
            *copy = nullptr;
            return false;
        }
        *tail = node;
        tail = &node->next;
    }
    return true;
}

void DropDeferredMemory(Table* table) {
    DeferredMemory* set = table->deferredMemory;
    table->deferredMemory = nullptr;
    if (!set) return;
    set->Empty();
    delete recycled.exchange(set, std::memory_order_acq_rel);
}

uint64_t FlushDeferredMemory(MetaData* record, Table* table, MemoryFileHeader_tag* header) {
    DeferredMemory* set = table->deferredMemory;
    if (!set) return 0;
    if (set->failure) return AnswerFailure(record, *set);
    if (set->file != table->memoryFile) { // the handle it was kept for is gone
        DropDeferredMemory(table);
        return 0;
    }
    if (set->written) return 0; // the file holds it
    table->deferredMemory = nullptr; // the commit below works from the file
    AtomicManager m(record, table);
    m.memoryFile = set->file;
    m.pageSize = set->disk.pageSize;
    m.memoryFirstFree = set->firstFree;
    m.memoryEnd = set->end;
    ENGINE_ASSERT(set->roots.size() == uint64_t{m.indexCount} + 1);
    std::memcpy(m.roots, set->roots.data(), 8 * set->roots.size());
    m.memoryPages = TakeSetPages(set);
    m.memoryPageCount = set->pageCount;
    m.memoryFreeChain = set->chain;
    set->chain = nullptr;
    MemoryFileHeader_tag written = set->disk;
    uint64_t r = m.CommitPages(&written);
    std::memset(reinterpret_cast<uint8_t*>(&written) + 32, 0, 48);
    r = CheckCommittedRecordTree(&m, r);
    if (r) {
        KeepFailure(record, table, set, r);
        return r;
    }
    delete set;
    table->deferredMemoryFlushed = true;
    if (header) *header = written;
    return 0;
}

// The commit of an opted-in call (AtomicManager::CommitPages while DefersMemory): what it would
// write joins the table's set.  The manager keeps its chain, first free and end, as after a
// commit that reloads them; its held pages and cached images are gone.
uint64_t AtomicManager::DeferCommit(MemoryFileHeader_tag* header, const uint8_t* objectRecord,
                                    uint32_t recordBytes, uint64_t recordOffset) {
    const uint32_t recordSize = objectRecord ? le::Get<uint32_t>(objectRecord) : 0;
    if (deferChainLost) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    DeferredMemory* set = SetFor(*this, *header);
    if (!set) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    if (set->failure) return AnswerFailure(record, *set);
    FreeChainNode* chain = nullptr;
    if (!CopyFreeChain(memoryFreeChain, &chain)) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    Page* recordPage = nullptr;
    if (objectRecord) {
        Page* none = nullptr;
        if (uint8_t* spare = TakeSpareImage(table, recordSize)) {
            std::memcpy(spare, objectRecord, recordBytes);
            std::memset(spare + recordBytes, 0, recordSize - recordBytes);
            recordPage = Page::ConstructCopy(&none, recordOffset, spare, recordSize, spare);
        } else {
            recordPage = Page::ConstructZeroed(&none, recordOffset, recordSize);
            if (recordPage) std::memcpy(recordPage->image, objectRecord, recordBytes);
        }
        if (!recordPage) {
            FreeChain(chain);
            return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
        }
        UInt64AVLTree::Remove(recordPage, AsMap(&none));
        recordPage->left = recordPage->right = nullptr;
        recordPage->balance = 0;
    }
    // From here nothing fails: the set takes the call's changes whole.
    memoryCache.Clear();
    for (uint64_t offset : releasedBlocks) DropSetPage(set, offset);
    releasedBlocks.clear();
    while (memoryPages) {
        UInt64AVLTree* node = nullptr;
        UInt64AVLTree::UnlinkLeftmost(AsMap(&memoryPages), &node);
        node->left = node->right = nullptr;
        node->balance = 0;
        MoveIntoSet(set, static_cast<Page*>(node));
    }
    memoryPageCount = 0;
    if (recordPage) MoveIntoSet(set, recordPage);
    if (leafPatch.leaf) {
        AtomicManager::Page* leaf = FindSetPage(set, leafPatch.leaf);
        ENGINE_ASSERT(leaf);
        if (leaf) ApplyLeafPatch(leafPatch, leaf->image);
        leafPatch = LeafPatch{};
    }
    FreeChain(set->chain);
    set->chain = chain;
    set->firstFree = memoryFirstFree;
    set->end = memoryEnd;
    set->roots.assign(roots, roots + indexCount + 1);
    header->firstFree = memoryFirstFree;
    header->fileEnd = memoryEnd;
    std::memset(reinterpret_cast<uint8_t*>(header) + 32, 0, 48);
    if (set->bytes <= DEFERRED_MEMORY_BYTES) return 0;
    // Spill: the file takes the set; this manager's chain is the one just written.
    if (uint64_t r = FlushDeferredMemory(record, table, header)) return r;
    memoryFirstFree = header->firstFree;
    memoryEnd = header->fileEnd;
    FreeChain(memoryFreeChain);
    memoryFreeChain = nullptr;
    return 0;
}

bool AtomicManager::MayPatchKeptLeaf(uint64_t offset) const {
    const DeferredMemory* set = table ? table->deferredMemory : nullptr;
    if (leafPatch.leaf != 0 || !set || set->written || set->failure || !DefersMemory(*this) ||
        memoryFile != table->memoryFile || !ReadsThroughSet(*this))
        return false;
    return !Page::Find(memoryPages, offset) && FindSetPage(set, offset);
}

void AtomicManager::KeepReadPages() {
    memoryCache.ForEachClean([this](uint64_t offset, const uint8_t* image, uint32_t length) {
        if (Page::Find(memoryPages, offset) || Page::Find(readPages, offset)) return;
        Page::ConstructCopy(&readPages, offset, image, length);
    });
}

void AtomicManager::PatchKeptLeaf(const LeafPatch& patch) {
    ENGINE_ASSERT(leafPatch.leaf == 0 && patch.leaf != 0);
    leafPatch = patch;
}

uint64_t AtomicManager::HoldKeptPage(uint64_t offset) {
    if (Page::Find(memoryPages, offset)) return 0;
    DeferredMemory* set = deferMemory && table ? table->deferredMemory : nullptr;
    if (!set || set->failure || !ReadsThroughSet(*this)) return 0;
    if (set->written) {
        Page* lent = UnlinkSetPage(set, offset);
        if (!lent) return 0;
        UInt64AVLTree::InsertWithKey(lent, AsMap(&memoryPages), offset);
        ++memoryPageCount;
        memoryCache.Drop(offset);
        return 0;
    }
    const Page* kept = FindSetPage(set, offset);
    if (!kept) return 0;
    Page* page = Page::ConstructCopy(&memoryPages, offset, kept->image, kept->length,
                                     TakeSpareImage(table, kept->length));
    if (!page) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    ++memoryPageCount;
    memoryCache.Drop(offset);
    return 0;
}

DWORD ReadBlockThroughSet(const AtomicManager& manager, HANDLE file, uint64_t blockOffset, uint32_t skip,
                          void* into, uint32_t length) {
    const DeferredMemory* set = manager.table ? manager.table->deferredMemory : nullptr;
    const bool through = set && set->written ? ReadsThroughSet(manager) : DefersMemory(manager);
    if (set && !set->failure && set->file == file && through)
        if (const AtomicManager::Page* kept = FindSetPage(set, blockOffset)) {
            if (skip > kept->length || length > kept->length - skip) return ERROR_HANDLE_EOF;
            std::memcpy(into, kept->image + skip, length);
            return 0;
        }
    return ReadFileAt(file, blockOffset + skip, into, length);
}

// The set's view for an opted-in call: the header words and roots as the set leaves them.
bool TakeDeferredHeader(Table* table, AtomicManager* manager, MemoryFileHeader_tag* header) {
    DeferredMemory* set = table->deferredMemory;
    manager->writtenSetTaken = false;
    if (set && set->written && set->file == table->memoryFile && !DefersMemory(*manager)) {
        if (!manager->writeThrough || !manager->deferMemory) return false; // read from the file
        uint64_t counter = 0;
        if (!KeptReadsEnabled() || !ReadChangeCounter(set->view, set->file, &counter) || counter != set->counter) {
            DropDeferredMemory(table); // the file changed since the set's commit
            return false;
        }
        manager->writtenSetTaken = true;
    } else if (set && set->written) {
        DropDeferredMemory(table);
        return false;
    }
    if (!set || set->failure || set->file != table->memoryFile) return false;
    if (!set->written && !DefersMemory(*manager)) return false;
    *header = set->disk;
    header->firstFree = set->firstFree;
    header->fileEnd = set->end;
    std::memcpy(manager->roots, set->roots.data(), 8 * set->roots.size());
    return true;
}
