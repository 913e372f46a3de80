// Free-space chains with 16-byte block headers (table, index and memory files).
#include "core/checksum.h"
#include "core/check.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/result.h"
#include "shared/avl_core.h"

#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint64_t MAX_BLOCK = 0xFFFFFFFFull; // a 16-byte header holds a u32 size

thread_local uint64_t chainSteps = 0; // FreeChainSteps

uint64_t Corrupt(MetaData* record) {
    return FormatEngineError(record, ENGINE_CORRUPT_FREE_SPACE);
}

uint64_t End(const FreeSpaceEntry& e) {
    return e.offset + e.size;
}

// Reads the header of the block at `at` and makes a node of it.  floor is the lowest offset
// the block may start at (the end of the block before it, or 1 for the head).
uint64_t LoadNode(MetaData* record, HANDLE file, uint64_t at, uint64_t floor, uint64_t fileEnd,
                  FreeChainNode** out) {
    if (at < floor || at == 0) return Corrupt(record);
    uint8_t header[FREE_HEADER_SIZE];
    if (DWORD error = ReadFileAt(file, at, header, sizeof header)) return FormatWindowsError(record, error);
    const uint32_t size = le::Get<uint32_t>(header);
    const uint64_t next = le::Get<uint64_t>(header + 8);
    if (le::Get<uint32_t>(header + 4) != FREE_BLOCK_MARKER || size < FREE_HEADER_SIZE) return Corrupt(record);
    if (at + size > fileEnd || at + size < at || (next != 0 && next < at + size)) return Corrupt(record);
    FreeChainNode* node = new (std::nothrow) FreeChainNode{};
    if (!node) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    node->entry.offset = at;
    node->entry.next = next;
    node->entry.size = size;
    node->entry.loadedSize = size;
    *out = node;
    return 0;
}

// Where the unloaded rest of the chain begins: the last loaded node's link, or the head.
uint64_t Continuation(const FreeChainNode* last, uint64_t head) {
    return last ? last->entry.next : head;
}

uint64_t Floor(const FreeChainNode* last) {
    return last ? End(last->entry) : 1;
}

// Walks from *link (after prev) to the first node whose offset is at least `at`, loading
// further nodes while the loaded ones lie below `at` and the chain goes on.  With loadNext the
// block after the last one below `at` is loaded too (so that a block can join it).
uint64_t Advance(MetaData* record, HANDLE file, uint64_t head, uint64_t at, uint64_t fileEnd,
                 FreeChainNode*** link, FreeChainNode** prev, bool loadNext) {
    for (;;) {
        FreeChainNode* n = **link;
        if (!n) {
            const uint64_t next = Continuation(*prev, head);
            if (next == 0 || (!loadNext && next >= at)) return 0;
            if (uint64_t r = LoadNode(record, file, next, Floor(*prev), fileEnd, &n)) return r;
            **link = n;
        }
        if (n->entry.offset >= at) return 0;
        ++chainSteps;
        *prev = n;
        *link = &n->next;
    }
}

void MarkLink(FreeChainNode* node, uint64_t next) {
    if (node->entry.next != next) {
        node->entry.next = next;
        node->entry.changed = 1;
    }
}

// Points the chain before a node at `to`: the previous node's link, or the head.
void LinkFrom(FreeChainNode* prev, uint64_t* head, uint64_t to) {
    if (prev)
        MarkLink(prev, to);
    else
        *head = to;
}

} // namespace

uint64_t FreeChainSteps() {
    return chainSteps;
}

void FreeChain(FreeChainNode* chain) {
    while (chain) {
        FreeChainNode* next = chain->next;
        delete chain;
        chain = next;
    }
}

uint32_t CountChangedNodes(const FreeChainNode* chain) {
    uint32_t count = 0;
    for (; chain; chain = chain->next) count += chain->entry.changed ? 1 : 0;
    return count;
}

uint64_t AllocateSpace(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint32_t wanted,
                       uint64_t* offset, uint32_t* allocated, uint32_t minimum, uint64_t lowest,
                       uint64_t fileEnd) {
    ENGINE_ASSERT(chain && head && offset && allocated && minimum > 0);
    uint64_t want = wanted < minimum ? minimum : wanted;
    want = (want + 7) & ~uint64_t{7};
    *offset = 0;
    if (want > MAX_BLOCK) return FormatWindowsError(record, ERROR_INVALID_PARAMETER);
    *allocated = static_cast<uint32_t>(want);
    const uint64_t rest = minimum < FREE_HEADER_SIZE ? FREE_HEADER_SIZE : minimum;
    FreeChainNode** link = chain;
    FreeChainNode* prev = nullptr;
    for (;;) {
        FreeChainNode* n = *link;
        if (!n) {
            const uint64_t next = Continuation(prev, *head);
            if (next == 0) return 0; // nothing fits: the caller appends
            if (uint64_t r = LoadNode(record, file, next, Floor(prev), fileEnd, &n)) return r;
            *link = n;
        }
        FreeSpaceEntry& e = n->entry;
        if (e.size >= want && e.offset >= lowest) {
            if (e.size - want >= rest) {
                // The tail is handed out; the header stays where it is.  The size tag at the
                // old end now lies in live space: the block's tag is written again whatever
                // size it has when the chain is written back.
                e.size -= want;
                e.loadedSize = 0;
                e.changed = 1;
                *offset = e.offset + e.size;
            } else {
                *offset = e.offset;
                *allocated = static_cast<uint32_t>(e.size);
                LinkFrom(prev, head, e.next);
                *link = n->next;
                delete n;
            }
            return 0;
        }
        ++chainSteps;
        prev = n;
        link = &n->next;
    }
}

namespace {

// Gives the block (offset, size) back, walking on from the position (*link, after *prev), which
// must lie before the block.  The position stays valid for a block further up the file: the
// nodes before it do not change, whatever joins or is linked in at it.
uint64_t ReleaseFrom(MetaData* record, HANDLE file, uint64_t* head, uint64_t offset, uint32_t size,
                     uint64_t fileEnd, FreeChainNode*** position, FreeChainNode** before) {
    const uint64_t end = offset + size;
    if (offset == 0 || size < FREE_HEADER_SIZE || end > fileEnd) return Corrupt(record);
    if (uint64_t r = Advance(record, file, *head, offset, fileEnd, position, before, true)) return r;
    FreeChainNode** link = *position;
    FreeChainNode* prev = *before;
    FreeChainNode* next = *link;
    // A block that overlaps free space is released twice (or was never allocated).
    if (prev && End(prev->entry) > offset) return Corrupt(record);
    if (next && next->entry.offset < end) return Corrupt(record);
    const bool joinsNext = next && next->entry.offset == end;

    if (prev && End(prev->entry) == offset && prev->entry.size + size <= MAX_BLOCK) {
        prev->entry.size += size;
        prev->entry.changed = 1;
        if (joinsNext && prev->entry.size + next->entry.size <= MAX_BLOCK) {
            prev->entry.size += next->entry.size;
            prev->entry.next = next->entry.next;
            prev->next = next->next;
            delete next;
        }
        return 0;
    }
    if (joinsNext && next->entry.size + size <= MAX_BLOCK) {
        // The next block's start moves down to the released block.
        next->entry.offset = offset;
        next->entry.size += size;
        next->entry.changed = 1;
    } else {
        FreeChainNode* node = new (std::nothrow) FreeChainNode{};
        if (!node) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
        node->entry.offset = offset;
        node->entry.size = size;
        node->entry.next = next ? next->entry.offset : Continuation(prev, *head);
        node->entry.changed = 1;
        node->next = next;
        *link = node;
    }
    LinkFrom(prev, head, offset);
    return 0;
}

} // namespace

uint64_t ReleaseSpace(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint64_t offset,
                      uint32_t size, uint64_t fileEnd) {
    ENGINE_ASSERT(chain && head);
    FreeChainNode** link = chain;
    FreeChainNode* prev = nullptr;
    return ReleaseFrom(record, file, head, offset, size, fileEnd, &link, &prev);
}

uint64_t ReleaseSpaceRun(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head,
                         const FreeBlock* blocks, size_t count, uint64_t fileEnd) {
    ENGINE_ASSERT(chain && head);
    FreeChainNode** link = chain;
    FreeChainNode* prev = nullptr;
    for (size_t i = 0; i < count; ++i) {
        ENGINE_ASSERT(i == 0 || blocks[i - 1].offset <= blocks[i].offset);
        if (uint64_t r = ReleaseFrom(record, file, head, blocks[i].offset, blocks[i].size, fileEnd, &link, &prev))
            return r;
    }
    return 0;
}

uint64_t MergeFreeExtents(MetaData* record, HANDLE file, uint64_t* head, uint64_t fileEnd,
                          FreeExtentNode* tree, uint32_t count, FreeChainNode** chain, uint64_t* newEnd,
                          uint32_t* changedCount, uint64_t* checksum) {
    *newEnd = fileEnd;
    if (changedCount) *changedCount = 0;

    // 1. The freed extents, in ascending order, become changed nodes at their places.
    if (tree) {
        std::vector<FreeExtentNode*> extents(FreeExtentNode::CopyNodes(tree, nullptr));
        FreeExtentNode** cursor = extents.data();
        FreeExtentNode::CopyNodes(tree, &cursor);
        (void)count;
        FreeChainNode** link = chain;
        FreeChainNode* prev = nullptr;
        bool appended = false;
        for (FreeExtentNode* x : extents) {
            const uint64_t end = x->key + x->size;
            if (x->key == 0 || x->size < FREE_HEADER_SIZE || x->size > MAX_BLOCK || end > fileEnd)
                return Corrupt(record);
            if (uint64_t r = Advance(record, file, *head, x->key, fileEnd, &link, &prev, false)) return r;
            FreeChainNode* next = *link;
            const uint64_t following = next ? next->entry.offset : Continuation(prev, *head);
            if ((prev && End(prev->entry) > x->key) || (following != 0 && following < end))
                return Corrupt(record);
            FreeChainNode* node = new (std::nothrow) FreeChainNode{};
            if (!node) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            node->entry.offset = x->key;
            node->entry.size = x->size;
            node->entry.next = following;
            node->entry.changed = 1;
            node->next = next;
            *link = node;
            LinkFrom(prev, head, x->key);
            prev = node;
            link = &node->next;
            appended = next == nullptr;
        }
        // One more block, so that the last extent can join the block after it.
        if (appended && prev->entry.next != 0) {
            FreeChainNode* n = nullptr;
            if (uint64_t r = LoadNode(record, file, prev->entry.next, End(prev->entry), fileEnd, &n))
                return r;
            prev->next = n;
        }
    }

    // 2. Coalescing pass, up to the first block that reaches the end.
    if (*chain) *head = (*chain)->entry.offset;
    FreeChainNode* before = nullptr;
    FreeChainNode* n = *chain;
    while (n && End(n->entry) < fileEnd && n->next) {
        FreeChainNode* s = n->next;
        if (End(n->entry) == s->entry.offset && n->entry.size + s->entry.size <= MAX_BLOCK) {
            n->entry.size += s->entry.size;
            n->entry.next = s->entry.next;
            n->entry.changed = 1;
            n->next = s->next;
            delete s;
            continue;
        }
        MarkLink(n, s->entry.offset);
        ++chainSteps;
        before = n;
        n = s;
    }

    // 3. A block that reaches the end is cut off the file with everything after it.
    if (n && End(n->entry) >= fileEnd) {
        *newEnd = n->entry.offset < fileEnd ? n->entry.offset : fileEnd;
        if (before) {
            before->next = nullptr;
            MarkLink(before, 0);
        } else {
            *chain = nullptr;
            *head = 0;
        }
        FreeChain(n);
    }

    for (FreeChainNode* c = *chain; c; c = c->next) {
        if (!c->entry.changed) continue;
        if (changedCount) ++*changedCount;
        if (checksum) XorChecksum64(*checksum, &c->entry, sizeof c->entry, 0);
    }
    return 0;
}

uint64_t CutFreeBlockAtEnd(MetaData* record, HANDLE file, FreeChainNode** chain, uint64_t* head, uint64_t end,
                           uint64_t* newEnd) {
    ENGINE_ASSERT(chain && head && newEnd);
    *newEnd = end;
    FreeChainNode** link = chain;
    FreeChainNode* last = nullptr;
    if (uint64_t r = Advance(record, file, *head, end, end, &link, &last, false)) return r;
    if (!last || End(last->entry) != end) return 0;
    // The block ends the records: nothing may follow it on the chain.
    if (*link || last->entry.next != 0) return Corrupt(record);
    FreeChainNode* before = nullptr;
    for (FreeChainNode* n = *chain; n != last; n = n->next) before = n;
    if (before) {
        before->next = nullptr;
        MarkLink(before, 0);
    } else {
        *chain = nullptr;
        *head = 0;
    }
    *newEnd = last->entry.offset;
    delete last;
    return 0;
}

void FreeHeaderImage(const FreeSpaceEntry& e, uint8_t* header) {
    le::Put<uint32_t>(header, static_cast<uint32_t>(e.size));
    le::Put<uint32_t>(header + 4, FREE_BLOCK_MARKER);
    le::Put<uint64_t>(header + 8, e.next);
}

DWORD WriteFreeHeader(HANDLE file, const FreeSpaceEntry& e, bool sizeTags) {
    uint8_t header[FREE_HEADER_SIZE];
    FreeHeaderImage(e, header);
    if (DWORD error = WriteFileAt(file, e.offset, header, sizeof header)) return error;
    if (sizeTags && e.size != e.loadedSize) {
        const uint32_t tag = static_cast<uint32_t>(e.size);
        if (DWORD error = WriteFileAt(file, e.offset + e.size - 4, &tag, 4)) return error;
    }
    return 0;
}

uint64_t WriteFreeList(MetaData* record, HANDLE file, FreeChainNode* chain, bool sizeTags) {
    for (; chain; chain = chain->next)
        if (chain->entry.changed)
            if (DWORD error = WriteFreeHeader(file, chain->entry, sizeTags))
                return FormatWindowsError(record, error);
    return 0;
}

uint64_t JournalFreeList(MetaData* record, HANDLE file, FreeChainNode* chain) {
    std::vector<FreeSpaceEntry> images;
    for (; chain; chain = chain->next)
        if (chain->entry.changed) images.push_back(chain->entry);
    if (DWORD error =
            WriteFileFully(file, images.data(), static_cast<int64_t>(images.size() * sizeof(FreeSpaceEntry))))
        return FormatWindowsError(record, error);
    return 0;
}

// --- extent trees ----------------------------------------------------------------------------

namespace {

struct ExtentTraits {
    using Node = FreeExtentNode;
    using Key = uint64_t;
    using KeyArg = uint64_t;
    static constexpr avl_core::FindRule findRule = avl_core::FindRule::FirstInOrder;
    static int Compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
    static void Store(FreeExtentNode* node, uint64_t key) { node->key = key; }
};
using ExtentCore = avl_core::Ordered<ExtentTraits>;

uint32_t CopyInOrder(FreeExtentNode* n, FreeExtentNode*** cursor) {
    uint32_t count = 0;
    for (; n; n = n->right) {
        count += CopyInOrder(n->left, cursor) + 1;
        if (cursor) *(*cursor)++ = n;
    }
    return count;
}

} // namespace

int32_t FreeExtentNode::Insert(FreeExtentNode* node, FreeExtentNode** root, uint64_t offset, uint64_t size) {
    node->size = size;
    return ExtentCore::InsertWithKey(node, root, offset);
}

uint32_t FreeExtentNode::CopyNodes(FreeExtentNode* root, FreeExtentNode*** cursor) {
    return CopyInOrder(root, cursor);
}

void FreeExtentNode::DeleteTree(FreeExtentNode* root) {
    ExtentCore::DeleteTree(root);
}
