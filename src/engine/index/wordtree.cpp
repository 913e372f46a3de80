// The word tree of a list index: descent with its path, insertion of an absent word with leaf
// and node splits and new roots, and removal of a word entry with joins, shrinks, separator
// replacement and root collapse.
//
// Pages that split are rebuilt from a copy of the page (the copy area), so that every part is
// written in key order with its slots in one pass.  A page whose remaining part would not fit
// its length (a word longer than a page) is grown first; a page that moves has its new offset
// stored in its parent (or the root) before the parent takes a separator.
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/wordlist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wordlist {

namespace {

// Ensure, Allocate and Resize compare 64-bit sizes with this limit before they narrow them to 32
// bits, so a sum for a very long word cannot wrap.
constexpr uint64_t MAX_PAGE = uint64_t{1} << 30;

// One item of a split: an entry in the copy area (or the new key) with its slot.
struct Item {
    // Points into a work buffer (COPY, KEY or a separator buffer), so that buffer must not be
    // reused or regrown before the pages are filled and the separator is kept.
    const uint8_t* bytes;
    uint32_t size;
    // Used for leaves; a node split leaves it 0 and keeps its children in a separate array, as
    // there is one more child than separators.
    uint64_t slot;
};

// Underfull shrink: max(140, used) + one eighth, next multiple above; 0 when not worth it.
uint64_t UnderfullSize(const uint8_t* page, uint32_t pageSize) {
    const uint64_t used = std::max<uint64_t>(140, Used(page));
    // With pages of 512, 600 used bytes become 675 and then 1024. A page of 2048 is worth
    // shrinking, since 1024 + 512 is below it; a page of 1536 is not.
    const uint64_t n = NextMultipleAbove(used + used / 8, pageSize);
    return n + pageSize < Length(page) ? n : 0;
}

} // namespace

// What an insertion carries to the level above: a separator with the new page next to it, and a
// page of the level below that moved.
struct WordTree::Carry {
    unsigned separator; // buffer holding the separator entry
    // Zero means there is nothing left to insert above; NewRoot sets it to stop InsertUpwards.
    uint32_t size;
    uint64_t child;
    bool left; // the new page is the left part
    // The slot movedChild of the parent must receive movedOffset before a separator goes into that
    // parent, because the insertion shifts the slot numbers.
    bool moved;
    uint32_t movedChild;
    uint64_t movedOffset;
};

// What a removal leaves for the level above.
struct WordTree::Pending {
    bool drop;
    // Index of the separator to remove in the node one level up.
    uint32_t dropSeparator;
    bool dropLeft; // the child left of the separator goes (else the right one)
    // Applied before the drop at the next level, while movedChild still matches the slots of that
    // node.
    bool moved;
    uint32_t movedChild;
    uint64_t movedOffset;
    // Stays set while the walk passes nodes that do not hold the removed word as a separator, and
    // is cleared at the one that does.
    bool replace; // a replacement separator waits in buffer REPLACEMENT
    uint32_t replaceSize;
};

WordTree::WordTree(Table* t, AtomicManager* m, uint32_t i, uint32_t p)
    : record(m->record), table(t), manager(m), index(i), pageSize(p) {
    const CQuarnix::SchemaIndex& d = t->schema->indexes[i];
    // The shape tells the page functions how to read an entry: a fixed binary prefix, then a word
    // in units of 1 or 2 bytes.
    shape = {d.binaryLength, d.type == CQuarnix::W_LIST ? 2u : 1u};
    wideIds = (t->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) != 0;
    // Points at the manager's own root entry, so an assignment through root_ takes effect for the
    // manager at once.
    root_ = &m->indexRoots[i];
    // The record's scratch buffers 1 to 3 hold the first three page images; a nested user finds
    // them taken and allocates its own.
    for (unsigned k = 0; k < 3; ++k) {
        if (!record->scratch[k]) continue;
        buffers_[k].data = record->scratch[k];
        buffers_[k].capacity = record->scratchCapacity[k];
        // An empty slot marks the buffer as taken and keeps it from having two owners.
        record->scratch[k] = nullptr;
        record->scratchCapacity[k] = 0;
        borrowed_[k] = true;
    }
}

WordTree::~WordTree() {
    for (unsigned k = 0; k < BUFFERS; ++k) {
        // Any of the first three buffers goes back when the record's slot is empty, including one
        // that was regrown meanwhile, so the record keeps the larger memory. If a buffer already
        // sits there, ours is freed.
        if (k < 3 && !record->scratch[k]) {
            record->scratch[k] = buffers_[k].data;
            record->scratchCapacity[k] = buffers_[k].capacity;
        } else {
            std::free(buffers_[k].data);
        }
    }
}

uint64_t WordTree::Corrupt() {
    return FormatEngineError(record, ENGINE_CORRUPT_LIST, table->name, nullptr, index);
}

uint64_t WordTree::Cycle() {
    // Reported when a descent goes deeper than WORD_TREE_MAX_DEPTH, which happens when child
    // offsets lead back to an earlier page.
    return FormatEngineError(record, ENGINE_CORRUPT_BTREE, table->name, nullptr, index);
}

uint64_t WordTree::Failure(DWORD code) {
    return FormatWindowsError(record, code, table->name);
}

uint32_t WordTree::KeySize(const uint8_t* key) const {
    // Bytes of a whole entry key, terminator included: a prefix of 4 and the wide word "ab" give 4
    // + 4 + 2 = 10.
    return shape.prefix + WordBytes(key + shape.prefix, shape.unit) + shape.unit;
}

uint64_t WordTree::PageLimit() const {
    // An index end of 4096 with pages of 512 gives 9. A page size of zero divides by 1 instead.
    return manager->indexEnd / (pageSize ? pageSize : 1) + 1;
}

uint8_t* WordTree::Ensure(unsigned slot, uint64_t size) {
    Buffer& b = buffers_[slot];
    // Contents survive when the buffer is large enough; when it grows they are lost, and earlier
    // pointers into it are no longer valid.
    if (b.capacity >= size) return b.data;
    if (size > MAX_PAGE) return nullptr;
    // Rounds up to a multiple of 512 to avoid frequent regrowth: 513 becomes 1024.
    const uint32_t want = static_cast<uint32_t>((size + 511) & ~uint64_t{511});
    uint8_t* data = static_cast<uint8_t*>(std::malloc(want));
    if (!data) return nullptr;
    // The old buffer is freed after the new one is in hand, so a failed allocation leaves the slot
    // as it was.
    std::free(b.data);
    b.data = data;
    b.capacity = want;
    return data;
}

uint8_t* WordTree::Keep(unsigned slot, const uint8_t* entry, uint32_t size) {
    uint8_t* to = Ensure(slot, size);
    // The entry may already lie in this buffer. It is then no longer than the capacity, so Ensure
    // leaves the memory in place and memmove copes with the overlap.
    if (to) std::memmove(to, entry, size);
    return to;
}

uint64_t WordTree::Read(uint64_t offset, unsigned slot, uint8_t** page) {
    // Offset 0 stands for "no page", so an empty tree ends here as an error; callers must deal
    // with a zero root before they descend.
    if (offset == 0 || offset >= manager->indexEnd) return Corrupt();
    uint8_t* image = nullptr;
    Buffer& b = buffers_[slot];
    if (uint64_t r = manager->ReadPage(false, offset, &image, &b.data, &b.capacity)) return r;
    // The image has to be in our own buffer, since callers change it in place and write it back.
    // The soundness check comes before any entry is walked.
    if (!image || image != b.data || !PageIsSound(image, b.capacity, shape)) return Corrupt();
    *page = image;
    return 0;
}

// Reads an object list page in place of a tree page; the caller chooses the error code that a
// damaged page is reported with.
uint64_t WordTree::ReadList(uint64_t offset, unsigned slot, uint8_t** page, EngineCode code) {
    if (offset == 0 || offset >= manager->indexEnd)
        return FormatEngineError(record, code, table->name, nullptr, index);
    uint8_t* image = nullptr;
    Buffer& b = buffers_[slot];
    if (uint64_t r = manager->ReadPage(false, offset, &image, &b.data, &b.capacity)) return r;
    const uint32_t width = wideIds ? 8 : 4;
    // The length is tested against the header first, so that the subtraction further on cannot
    // wrap. The count must then fit into the remaining bytes at 4 or 8 bytes per id.
    if (!image || image != b.data || Length(image) < OBJECT_LIST_ENTRIES || Length(image) > b.capacity ||
        Tag(image) != PAGE_TAG_OBJECT_LIST || Count(image) > (Length(image) - OBJECT_LIST_ENTRIES) / width)
        return FormatEngineError(record, code, table->name, nullptr, index);
    *page = image;
    return 0;
}

uint64_t WordTree::Write(uint64_t offset, uint8_t* page) {
    return manager->WritePage(false, offset, page);
}

uint64_t WordTree::Allocate(uint64_t size, unsigned slot, uint8_t** page, uint64_t* offset) {
    if (size > MAX_PAGE) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    Buffer& b = buffers_[slot];
    // Hands over the slot's buffer so that the new page image lands there; the previous image in
    // that slot is gone afterwards.
    return manager->AllocatePage(false, static_cast<uint32_t>(size), page, offset, &b.data, &b.capacity);
}

uint64_t WordTree::Release(uint64_t offset, uint32_t length) {
    return manager->FreePage(false, offset, length);
}

uint64_t WordTree::Resize(uint64_t offset, uint64_t wanted, unsigned slot, uint8_t** page,
                          uint64_t* newOffset) {
    // The page may come back at another offset and in another buffer, so callers must take both
    // *page and *newOffset from here and tell the parent about a move.
    if (wanted > MAX_PAGE) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    Buffer& b = buffers_[slot];
    return manager->ResizeListPage(offset, Length(*page), static_cast<uint32_t>(wanted), newOffset, page,
                                   &b.data, &b.capacity);
}

uint64_t WordTree::Shrink(uint64_t offset, unsigned slot, uint8_t** page, uint64_t wanted) {
    // The new offset is dropped, and the callers go on writing to the old one, so this is for
    // making a page smaller and relies on it staying in place.
    uint64_t unused = 0;
    return Resize(offset, wanted, slot, page, &unused);
}

// Entries vary in length, so the i-th one is found by walking from the first. An index past the
// last entry runs into the end of the entries, where EntrySize gives 0 and the page is reported as
// corrupt.
uint64_t WordTree::EntryOffset(const uint8_t* page, uint32_t i, uint32_t* offset, uint32_t* size) {
    const uint8_t* end = page + EntriesEnd(page);
    uint32_t at = EntriesStart(page);
    for (uint32_t k = 0;; ++k) {
        const uint32_t s = EntrySize(page + at, end, shape);
        if (!s) return Corrupt();
        if (k == i) {
            *offset = at;
            *size = s;
            return 0;
        }
        at += s;
    }
}

// ----- descent ---------------------------------------------------------------------------------

uint64_t WordTree::Descend(const uint8_t* key) {
    depth_ = 0;
    uint64_t offset = *root_;
    // The root has no siblings. Further down these are the neighbours under the same parent, so a
    // first child has no left sibling even when a leaf precedes it in the chain.
    uint64_t left = 0, right = 0;
    for (uint32_t level = 0;; ++level) {
        // Bounds the loop, and with it the index into path_, when pages refer to each other in a
        // circle.
        if (level > WORD_TREE_MAX_DEPTH) return Cycle();
        uint8_t* page = nullptr;
        // Each level overwrites the LEAF buffer, so at the end it holds the leaf itself. Insert
        // and Remove work on that image without reading it again; nodes are read anew on the way
        // up.
        if (uint64_t r = Read(offset, LEAF, &page)) return r;
        Position pos;
        if (Locate(page, shape, key, key + shape.prefix, &pos)) return Corrupt();
        PathEntry& e = path_[level];
        e.page = offset;
        e.leftSibling = left;
        e.rightSibling = right;
        e.count = Count(page);
        if (IsLeaf(page)) {
            // For a leaf this is the place where the key stands or would be inserted, and
            // nextOffset is the byte offset of that same place.
            e.child = pos.lower;
            e.nextOffset = pos.lowerOffset;
            e.prevOffset = 0;
            e.found = pos.equal >= 0 && static_cast<uint32_t>(pos.equal) == pos.lower;
            e.equal = e.found ? pos.equal : -1;
            depth_ = level;
            return 0;
        }
        // A key equal to a separator belongs to the child on its right. With separators b and d
        // and key d, upper is 2, the equal separator is number 1, and the descent takes child 2.
        e.child = pos.upper;
        e.equal = pos.equal >= 0 ? static_cast<int32_t>(pos.upper) - 1 : -1;
        e.nextOffset = pos.upperOffset;
        e.prevOffset = pos.upper ? pos.beforeUpper : 0;
        e.found = false;
        left = pos.upper ? Slot(page, pos.upper - 1) : 0;
        // A node has count + 1 children, so slot upper + 1 exists as long as upper is below count.
        right = pos.upper < e.count ? Slot(page, pos.upper + 1) : 0;
        offset = Slot(page, pos.upper);
        if (!offset) return Corrupt();
    }
}

// ----- insertion -------------------------------------------------------------------------------

uint64_t WordTree::Insert(const uint8_t* key, uint64_t objectId) {
    const uint32_t size = KeySize(key);
    // The new word starts with one object, whose id is stored in the slot itself under this flag.
    const uint64_t slot = objectId | SINGLE_OBJECT_SLOT;
    if (*root_ == 0) {
        uint8_t* page = nullptr;
        uint64_t offset = 0;
        // Key size, but at least 16, plus 140: a key of 10 bytes asks for 156 and one of 20 for
        // 160, before rounding to the page size.
        const uint64_t want = SmallestMultipleFrom(size > 16 ? uint64_t{size} + 140 : 156, pageSize);
        if (uint64_t r = Allocate(want, LEAF, &page, &offset)) return r;
        Put16(page + 4, PAGE_TAG_LEAF);
        SetFree(page, Length(page) - WORD_LEAF_ENTRIES);
        if (DWORD e = InsertLeafEntry(page, shape, key, key + shape.prefix, slot)) return Failure(e);
        // The root is set after the page has been written, so a failure up to here leaves the tree
        // empty.
        if (uint64_t r = Write(offset, page)) return r;
        *root_ = offset;
        return 0;
    }
    uint8_t* leaf = buffers_[LEAF].data;
    // An entry costs its key bytes plus an 8-byte slot at the end of the page.
    if (uint64_t{Free(leaf)} >= uint64_t{size} + 8) {
        if (DWORD e = InsertLeafEntry(leaf, shape, key, key + shape.prefix, slot)) return Failure(e);
        return Write(LeafOffset(), leaf);
    }
    Carry carry{};
    if (uint64_t r = SplitLeaf(key, slot, &carry)) return r;
    // The split has already written the leaf level; what remains is the separator for the levels
    // above.
    return InsertUpwards(&carry);
}

uint64_t WordTree::SetChild(uint32_t level, uint32_t child, uint64_t offset) {
    uint8_t* node = nullptr;
    // Reads into PARENT, so node pointers a caller holds into that buffer no longer show its own
    // page afterwards.
    if (uint64_t r = Read(path_[level].page, PARENT, &node)) return r;
    SetSlot(node, child, offset);
    return Write(path_[level].page, node);
}

// Sets one link of a neighbouring leaf. It uses the PARENT buffer, so LEAF and OTHER keep their
// images.
uint64_t WordTree::Relink(uint64_t offset, bool previous, uint64_t value) {
    uint8_t* page = nullptr;
    if (uint64_t r = Read(offset, PARENT, &page)) return r;
    if (!IsLeaf(page)) return Corrupt();
    if (previous)
        SetPrevious(page, value);
    else
        SetNext(page, value);
    return Write(offset, page);
}

// Fills a page from items: entries from its first entry place, slots (or children) from its end.
// A node takes count + 1 children.
static void FillPage(uint8_t* page, const Item* items, uint32_t count, const uint64_t* children) {
    const uint32_t length = Length(page);
    const uint32_t start = EntriesStart(page);
    // Wipes the old contents, so the items must not point into this page; the splits let them
    // point into the copy. The header before the entries stays, including the links of a leaf.
    std::memset(page + start, 0, length - start);
    uint32_t at = start;
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(page + at, items[i].bytes, items[i].size);
        at += items[i].size;
        // Slots grow down from the page end: slot 0 takes the last 8 bytes, slot 1 the 8 before
        // them.
        if (!children) Put64(page + length - 8ull * (i + 1), items[i].slot);
    }
    uint32_t slots = 8 * count;
    if (children) {
        for (uint32_t j = 0; j <= count; ++j) Put64(page + length - 8ull * (j + 1), children[j]);
        slots += 8;
    }
    SetCount(page, count);
    // The caller must have made sure that entries and slots fit, because the difference would wrap
    // otherwise; GrowToKeep does this for the page that is kept.
    SetFree(page, length - at - slots);
}

// A page that splits keeps one part; when that part is longer than the page (a long word), the
// page grows first, and a move is carried to the parent.
uint64_t WordTree::GrowToKeep(uint32_t level, uint64_t keep, unsigned slot, uint8_t** page, Carry* carry) {
    PathEntry& e = path_[level];
    if (keep <= Length(*page)) return 0;
    uint64_t moved = 0;
    // An eighth is added as room for later entries: a part of 800 bytes asks for the next multiple
    // above 900.
    if (uint64_t r = Resize(e.page, NextMultipleAbove(keep + keep / 8, pageSize), slot, page, &moved))
        return r;
    if (moved != e.page) {
        carry->moved = true;
        // The root has no parent slot, so the value is 0 there; NewRoot takes the new offset
        // directly.
        carry->movedChild = level ? path_[level - 1].child : 0;
        carry->movedOffset = moved;
        // The path must show the new offset, since the later writes and the links of the new page
        // are taken from it.
        e.page = moved;
    }
    return 0;
}

uint64_t WordTree::SplitLeaf(const uint8_t* key, uint64_t slot, Carry* carry) {
    uint8_t* leaf = buffers_[LEAF].data;
    uint64_t leafOffset = LeafOffset();
    const uint32_t length = Length(leaf);
    const uint32_t n = Count(leaf);
    const uint32_t size = KeySize(key);
    const uint32_t at = path_[depth_].child; // the new entry's place
    // The leaf is rebuilt in place, so its entries are read from this copy while both halves are
    // written.
    uint8_t* copy = Keep(COPY, leaf, length);
    Item* items = reinterpret_cast<Item*>(Ensure(ITEMS, sizeof(Item) * (uint64_t{n} + 1)));
    uint8_t* newKey = Keep(KEY, key, size);
    if (!copy || !items || !newKey) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    {
        const uint8_t* end = copy + EntriesEnd(copy);
        const uint8_t* p = copy + WORD_LEAF_ENTRIES;
        // j counts places in the final order and i the old entries. At the new key's place just j
        // advances, so the old entries after it shift by one.
        for (uint32_t i = 0, j = 0; j <= n; ++j) {
            if (j == at) {
                items[j] = {newKey, size, slot};
                continue;
            }
            const uint32_t s = EntrySize(p, end, shape);
            if (!s) return Corrupt();
            items[j] = {p, s, Slot(copy, i)};
            p += s;
            ++i;
        }
    }
    const uint32_t m = n + 1;
    // Entry bytes with the new key but without slots, the same measure the walk below adds up.
    const uint64_t bytes = uint64_t{EntriesEnd(copy)} - WORD_LEAF_ENTRIES + size;
    const bool hasPrevious = Previous(copy) != 0, hasNext = Next(copy) != 0;
    // Both flags stay false for a sole leaf and for one in the middle. They are members because
    // SplitNode uses them further up for its own division.
    firstLeaf_ = !hasPrevious && hasNext;
    lastLeaf_ = hasPrevious && !hasNext;
    // A middle leaf is halved; the last leaf keeps three quarters on the left and the first one a
    // quarter. For 400 bytes the targets are 200, 300 and 100, so words arriving in rising or
    // falling order find room at the outer end.
    const uint64_t target = hasPrevious == hasNext ? bytes / 2 : lastLeaf_ ? bytes - bytes / 4 : bytes / 4;

    // The boundary k: items [0, k) go left.  The walk stops at the first item that makes the
    // count reach the target and then takes the boundary farther from it.
    uint32_t k = n;
    int64_t count = 0;
    const int64_t goal = static_cast<int64_t>(target);
    for (uint32_t j = 0; j < m; ++j) {
        const int64_t s = items[j].size;
        if (count + s >= goal && (j > 0 || j == at)) {
            // With a goal of 200, 180 bytes so far and an item of 30, the distances are 20 and 10,
            // so the item goes right and the left part keeps 180.
            k = (goal - count < count + s - goal || j == 0) ? j + 1 : j;
            break;
        }
        count += s;
    }
    // There are n + 1 items, so a boundary from 1 to n leaves at least one on each side.
    k = std::clamp<uint32_t>(k, 1, n);
    const bool newLeft = at < k;
    uint64_t leftBytes = 0, rightBytes = 0;
    for (uint32_t j = 0; j < m; ++j) (j < k ? leftBytes : rightBytes) += items[j].size;
    const uint32_t leftCount = k, rightCount = m - k;
    // How many old entries end up left and right, without the new one.
    const uint32_t k1 = newLeft ? k - 1 : k, k2 = n - k1;
    const uint64_t sl = WORD_LEAF_ENTRIES + leftBytes + 8ull * leftCount;
    // When the left part fits the old page, that page stays on the left and the new page takes the
    // right part; otherwise the new page takes the left.
    const bool newTakesRight = sl < length;
    uint64_t s = 0;
    if (newTakesRight) {
        s = WORD_LEAF_ENTRIES + rightBytes + 8ull * rightCount;
        // A part with few old entries gets extra room, as they may be long: 1 entry adds 96 bytes,
        // 4 entries add 24, and from 5 on nothing is added.
        if (k2 < 5) s += (15 - 3 * k2) * 8;
    } else {
        s = sl;
        if (k1 < 5) s += (15 - 3 * k1) * 8;
    }
    // The old page keeps the other part; it grows when that part does not fit (a long word).
    const uint64_t keep = newTakesRight ? sl : WORD_LEAF_ENTRIES + rightBytes + 8ull * rightCount;
    // Has to come before the new page is linked, because growing may move the old page, and the
    // link must hold its final offset.
    if (uint64_t r = GrowToKeep(depth_, keep, LEAF, &leaf, carry)) return r;
    leafOffset = path_[depth_].page;
    uint8_t* fresh = nullptr;
    uint64_t freshOffset = 0;
    if (uint64_t r = Allocate(NextMultipleAbove(s + s / 8, pageSize), OTHER, &fresh, &freshOffset)) return r;
    Put16(fresh + 4, PAGE_TAG_LEAF);
    uint8_t* leftPage = newTakesRight ? leaf : fresh;
    uint8_t* rightPage = newTakesRight ? fresh : leaf;
    // Both pages can be overwritten now, since the items refer to the COPY and KEY buffers.
    FillPage(leftPage, items, leftCount, nullptr);
    FillPage(rightPage, items + k, rightCount, nullptr);
    uint64_t beyond = 0;
    // The new page goes between the old one and its neighbour on that side. The outer link is read
    // from the copy, and the old page's link on the other side is left alone.
    if (newTakesRight) {
        beyond = Next(copy);
        SetPrevious(fresh, leafOffset);
        SetNext(fresh, beyond);
        SetNext(leaf, freshOffset);
    } else {
        beyond = Previous(copy);
        SetNext(fresh, leafOffset);
        SetPrevious(fresh, beyond);
        SetPrevious(leaf, freshOffset);
    }
    // The first key of the right part becomes the separator, which fits Descend: an equal key is
    // looked for on the right.
    const Item& first = items[k];
    if (!Keep(SEPARATOR, first.bytes, first.size)) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    if (uint64_t r = Write(leafOffset, leaf)) return r;
    if (uint64_t r = Write(freshOffset, fresh)) return r;
    // The neighbour is changed after both halves are written. If the new page is on the right, it
    // is the neighbour's previous link that changes, otherwise its next link.
    if (beyond)
        if (uint64_t r = Relink(beyond, newTakesRight, freshOffset)) return r;
    carry->separator = SEPARATOR;
    carry->size = first.size;
    carry->child = freshOffset;
    carry->left = !newTakesRight;
    // The leaf was the root, so there is no parent to take the separator and the tree gains a
    // level.
    if (depth_ == 0) return NewRoot(carry, leafOffset);
    return 0;
}

uint64_t WordTree::NewRoot(Carry* carry, uint64_t oldRoot) {
    const uint32_t e = carry->size;
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    // Separator size, but at least 16, plus 124: 10 bytes ask for 140 and 20 for 144, before
    // rounding.
    const uint64_t want = SmallestMultipleFrom(e > 16 ? uint64_t{e} + 124 : 140, pageSize);
    if (uint64_t r = Allocate(want, PARENT, &page, &offset)) return r;
    Put16(page + 4, PAGE_TAG_INTERNAL);
    // The extra 8 bytes are the slot of the first child, which a node has even without separators.
    SetFree(page, Length(page) - WORD_NODE_ENTRIES - 8);
    // The old root goes in as the sole child; the insertion then puts the separator and the new
    // page beside it, on the side that carry->left names.
    SetSlot(page, 0, oldRoot);
    if (DWORD r = InsertNodeEntry(page, shape, buffers_[carry->separator].data, carry->child, carry->left))
        return Failure(r);
    if (uint64_t r = Write(offset, page)) return r;
    *root_ = offset;
    // Ends the loop in InsertUpwards, as nothing lies above the new root.
    carry->size = 0;
    return 0;
}

uint64_t WordTree::InsertUpwards(Carry* carry) {
    // Starts at the parent of the leaf: for a depth of 2 the levels are 1 and then 0. It ends
    // early when a node has room.
    for (uint32_t level = depth_; carry->size && level-- > 0;) {
        PathEntry& e = path_[level];
        uint8_t* node = nullptr;
        if (uint64_t r = Read(e.page, PARENT, &node)) return r;
        if (IsLeaf(node)) return Corrupt();
        if (carry->moved) {
            // movedChild was taken from the path, so it has to be applied before the separator
            // shifts the slots.
            SetSlot(node, carry->movedChild, carry->movedOffset);
            carry->moved = false;
        }
        const uint32_t size = carry->size;
        const uint8_t* separator = buffers_[carry->separator].data;
        if (uint64_t{Free(node)} >= uint64_t{size} + 8) {
            if (DWORD r = InsertNodeEntry(node, shape, separator, carry->child, carry->left))
                return Failure(r);
            return Write(e.page, node);
        }
        // A split promotes one separator and leaves at least one on each side, which takes two old
        // ones and the new one. A node with fewer grows instead.
        if (Count(node) < 2) {
            // Of the 16 extra bytes, 8 are for the new child slot.
            const uint64_t base = uint64_t{size} + Used(node) + 16;
            uint64_t moved = 0;
            if (uint64_t r =
                    Resize(e.page, NextMultipleAbove(base + base / 8, pageSize), PARENT, &node, &moved))
                return r;
            if (DWORD r = InsertNodeEntry(node, shape, separator, carry->child, carry->left))
                return Failure(r);
            if (uint64_t r = Write(moved, node)) return r;
            if (moved == e.page) return 0;
            e.page = moved;
            if (level == 0) {
                *root_ = moved;
                return 0;
            }
            // Growing adds no separator above, so correcting the one slot that leads to this node
            // finishes the insertion.
            return SetChild(level - 1, path_[level - 1].child, moved);
        }
        // The carry now holds the promoted separator, and perhaps a move of this node, for the
        // next round.
        if (uint64_t r = SplitNode(level, node, carry)) return r;
    }
    return 0;
}

uint64_t WordTree::SplitNode(uint32_t level, uint8_t* node, Carry* carry) {
    PathEntry& e = path_[level];
    uint64_t nodeOffset = e.page;
    const uint32_t length = Length(node);
    const uint32_t n = Count(node);
    uint8_t* copy = Keep(COPY, node, length);
    // Holds n + 1 items followed by n + 2 children; the size is computed for n + 2 of both.
    Item* items = reinterpret_cast<Item*>(Ensure(ITEMS, (sizeof(Item) + 8) * (uint64_t{n} + 2)));
    if (!copy || !items) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    uint64_t* children = reinterpret_cast<uint64_t*>(items + n + 1);
    const uint8_t* separator = buffers_[carry->separator].data;
    Position pos;
    if (Locate(copy, shape, separator, separator + shape.prefix, &pos)) return Corrupt();
    const uint32_t at = pos.upper;
    {
        const uint8_t* end = copy + EntriesEnd(copy);
        const uint8_t* p = copy + WORD_NODE_ENTRIES;
        for (uint32_t i = 0, j = 0; j <= n; ++j) {
            if (j == at) {
                items[j] = {separator, carry->size, 0};
                continue;
            }
            const uint32_t s = EntrySize(p, end, shape);
            if (!s) return Corrupt();
            items[j] = {p, s, 0};
            p += s;
            ++i;
        }
        // The new page stands left or right of the child it was split from. With children c0 c1
        // c2, a separator at place 1 and a right part, the order becomes c0 c1 new c2.
        const uint32_t place = carry->left ? at : at + 1;
        for (uint32_t i = 0, j = 0; j <= n + 1; ++j)
            children[j] = j == place ? carry->child : Slot(copy, i++);
    }
    // q is the item that moves up. With n = 8 there are 9 items: a middle split promotes number 4
    // and leaves 4 on each side, the first-leaf case promotes number 2 and the last-leaf case
    // number 6.
    uint32_t q = firstLeaf_ ? n / 4 : lastLeaf_ ? n - n / 4 : n / 2;
    // Keeps at least one separator in the left part and one in the right.
    q = std::clamp<uint32_t>(q, 1, n - 1);
    uint64_t leftBytes = 0, rightBytes = 0;
    for (uint32_t j = 0; j < q; ++j) leftBytes += items[j].size;
    // Item q counts on neither side, because it goes up and does not stay in a part.
    for (uint32_t j = q + 1; j <= n; ++j) rightBytes += items[j].size;
    const uint32_t k = n - q;               // separators on the right
    const uint32_t k1 = at < q ? q - 1 : q; // the page's own separators on the left
    const uint64_t sl = 20 + leftBytes + 8ull * q;
    // Same choice as in SplitLeaf: the old page keeps the left part if that fits, otherwise the
    // right part.
    const bool newTakesRight = sl < length;
    uint64_t s = 0;
    if (newTakesRight) {
        s = rightBytes + (uint64_t{k} + 7) * 8;
        if (k < 5) s += (15 - 3 * k) * 8;
    } else {
        s = sl + 20;
        if (k1 < 5) s += (15 - 3 * k1) * 8;
    }
    s = std::max<uint64_t>(140, s);
    const uint64_t keep = newTakesRight ? sl : WORD_NODE_ENTRIES + rightBytes + 8ull * (k + 1);
    // An earlier move of the child was already entered in this node, so the carry is free to take
    // a move of the node itself.
    if (uint64_t r = GrowToKeep(level, keep, PARENT, &node, carry)) return r;
    nodeOffset = e.page;
    uint8_t* fresh = nullptr;
    uint64_t freshOffset = 0;
    if (uint64_t r = Allocate(NextMultipleAbove(s + s / 8, pageSize), OTHER, &fresh, &freshOffset)) return r;
    Put16(fresh + 4, PAGE_TAG_INTERNAL);
    // The promoted separator leaves the page: keep it apart before the copy area is reused.
    const unsigned promoted = carry->separator == SEPARATOR ? SEPARATOR2 : SEPARATOR;
    // The incoming separator may still be among the items to be written, so the promoted one goes
    // into the other of the two separator buffers.
    if (!Keep(promoted, items[q].bytes, items[q].size)) return Failure(ERROR_NOT_ENOUGH_MEMORY);
    FillPage(newTakesRight ? node : fresh, items, q, children);
    // Item q is skipped, while the children divide without a gap. With n = 4 and q = 2, the 5
    // items and 6 children become 2 items with 3 children on each side.
    FillPage(newTakesRight ? fresh : node, items + q + 1, k, children + q + 1);
    if (uint64_t r = Write(nodeOffset, node)) return r;
    if (uint64_t r = Write(freshOffset, fresh)) return r;
    carry->separator = promoted;
    carry->size = items[q].size;
    carry->child = freshOffset;
    carry->left = !newTakesRight;
    if (level == 0) {
        // The new root stores nodeOffset itself, so no parent slot is left to correct.
        carry->moved = false;
        return NewRoot(carry, nodeOffset);
    }
    return 0;
}

// ----- removal ---------------------------------------------------------------------------------

uint64_t WordTree::Remove() {
    PathEntry& self = path_[depth_];
    uint8_t* leaf = buffers_[LEAF].data;
    Pending pending{};
    // Removing the last entry would leave an empty page, so the leaf is taken out of the chain and
    // released.
    if (Count(leaf) == 1) {
        const uint64_t previous = Previous(leaf), next = Next(leaf);
        const uint32_t length = Length(leaf);
        if (next) {
            uint8_t* page = nullptr;
            if (uint64_t r = Read(next, OTHER, &page)) return r;
            if (!IsLeaf(page)) return Corrupt();
            SetPrevious(page, previous);
            // If the parent holds the word as its separator, that separator is dropped with the
            // leaf. Otherwise a higher node may hold it, and the first entry of the next leaf is
            // kept to take its place.
            if (depth_ > 0 && path_[depth_ - 1].equal < 0 && Count(page) > 0) {
                const uint32_t s = EntrySize(page + WORD_LEAF_ENTRIES, page + EntriesEnd(page), shape);
                if (!s) return Corrupt();
                if (!Keep(REPLACEMENT, page + WORD_LEAF_ENTRIES, s)) return Failure(ERROR_NOT_ENOUGH_MEMORY);
                pending.replace = true;
                pending.replaceSize = s;
            }
            if (uint64_t r = Write(next, page)) return r;
        }
        if (previous)
            if (uint64_t r = Relink(previous, false, next)) return r;
        if (uint64_t r = Release(self.page, length)) return r;
        if (depth_ == 0) {
            *root_ = 0;
            return 0;
        }
        const PathEntry& parent = path_[depth_ - 1];
        pending.drop = true;
        // The separator left of the leaf goes if it equals the word or the leaf is the last child,
        // otherwise the one on its right. With 3 separators, child 3 drops separator 2 and its
        // right child; child 1, not equal, drops separator 1 and its left child.
        if (parent.equal >= 0 || parent.child == parent.count) {
            pending.dropSeparator = parent.child - 1;
            pending.dropLeft = false;
        } else {
            pending.dropSeparator = parent.child;
            pending.dropLeft = true;
        }
        return WalkUp(&pending);
    }

    // For a leaf, nextOffset is the offset of the found entry itself, as Descend stored it.
    if (DWORD r = RemoveEntry(leaf, shape, self.nextOffset, self.child, false)) return Failure(r);
    // The removed word was the smallest of the leaf and may stand as a separator above. The new
    // first entry replaces it there; one exists, because a count of 1 was handled before.
    if (self.child == 0) {
        const uint32_t s = EntrySize(leaf + WORD_LEAF_ENTRIES, leaf + EntriesEnd(leaf), shape);
        if (!s) return Corrupt();
        if (!Keep(REPLACEMENT, leaf + WORD_LEAF_ENTRIES, s)) return Failure(ERROR_NOT_ENOUGH_MEMORY);
        pending.replace = true;
        pending.replaceSize = s;
    }
    const uint32_t length = Length(leaf);
    // Less than 40 percent in use, the page header left out on both sides: with 400 bytes for
    // entries, the limit is 160.
    if (uint64_t{Used(leaf) - WORD_LEAF_ENTRIES} * 100 < uint64_t{length - WORD_LEAF_ENTRIES} * 40) {
        // Six or more entries are reason enough to keep the page and shrink it; with fewer it is
        // joined to a neighbour, which a leaf that is the root does not have.
        if (Count(leaf) >= 6) {
            if (uint64_t want = UnderfullSize(leaf, pageSize))
                if (uint64_t r = Shrink(self.page, LEAF, &leaf, want)) return r;
        } else if (depth_ > 0) {
            bool joined = false;
            if (uint64_t r = JoinLeaf(&joined, &pending)) return r;
            // JoinLeaf has already written the surviving page and released the other, so this leaf
            // must not be written again.
            if (joined) return WalkUp(&pending);
        }
    }
    if (uint64_t r = Write(self.page, leaf)) return r;
    return WalkUp(&pending);
}

uint64_t WordTree::JoinLeaf(bool* joined, Pending* pending) {
    const PathEntry& self = path_[depth_];
    const PathEntry& parent = path_[depth_ - 1];
    uint8_t* leaf = buffers_[LEAF].data;
    for (int side = 0; side < 2; ++side) {
        // The right sibling is tried first. Both are children of the same parent, so a join
        // removes exactly one separator there.
        const bool right = side == 0;
        const uint64_t sibling = right ? self.rightSibling : self.leftSibling;
        if (!sibling) continue;
        uint8_t* other = nullptr;
        if (uint64_t r = Read(sibling, OTHER, &other)) return r;
        if (!IsLeaf(other)) return Corrupt();
        // Size of the joined leaf, with the page header counted once.
        const uint64_t t = uint64_t{Used(leaf)} + (Used(other) - WORD_LEAF_ENTRIES);
        const bool selfLower = self.page < sibling;
        const uint32_t lowerLength = selfLower ? Length(leaf) : Length(other);
        const uint32_t higherLength = selfLower ? Length(other) : Length(leaf);
        bool selfSurvives;
        // The page at the lower offset is preferred if the result fills less than 80 percent of
        // it: at a length of 1024 up to 819 bytes. Then the higher page is tried, and after that
        // the other sibling.
        if (t * 100 < 80ull * lowerLength)
            selfSurvives = selfLower;
        else if (t * 100 < 80ull * higherLength)
            selfSurvives = !selfLower;
        else
            continue;
        uint8_t* leftPage = right ? leaf : other;
        uint8_t* rightPage = right ? other : leaf;
        const uint64_t leftOffset = right ? self.page : sibling;
        const uint64_t rightOffset = right ? sibling : self.page;
        // Our leaf is the left page when the sibling is on the right, so the two flags are equal
        // exactly when the left page survives.
        const bool intoLeft = selfSurvives == right;
        if (DWORD r = MergePages(leftPage, rightPage, shape, nullptr, intoLeft)) return Failure(r);
        uint8_t* survivor = intoLeft ? leftPage : rightPage;
        const uint64_t survivorOffset = intoLeft ? leftOffset : rightOffset;
        const uint64_t absorbedOffset = intoLeft ? rightOffset : leftOffset;
        const uint32_t absorbedLength = Length(intoLeft ? rightPage : leftPage);
        // Read after the merge, so this is the neighbour beyond the absorbed page, whose link back
        // still names that page.
        const uint64_t beyond = intoLeft ? Next(survivor) : Previous(survivor);
        // Limited to our own page, since its image is in the LEAF buffer that Shrink is given.
        if (selfSurvives && Free(survivor) > pageSize) {
            const uint64_t used = Used(survivor);
            const uint64_t want = NextMultipleAbove(used + used / 8, pageSize);
            if (want + pageSize < Length(survivor))
                if (uint64_t r = Shrink(survivorOffset, LEAF, &survivor, want)) return r;
        }
        if (uint64_t r = Write(survivorOffset, survivor)) return r;
        if (uint64_t r = Release(absorbedOffset, absorbedLength)) return r;
        if (beyond)
            if (uint64_t r = Relink(beyond, intoLeft, survivorOffset)) return r;
        pending->drop = true;
        // A right sibling is parted from us by the separator with our child index, a left one by
        // the separator before it.
        pending->dropSeparator = right ? parent.child : parent.child - 1;
        pending->dropLeft = !intoLeft;
        *joined = true;
        return 0;
    }
    return 0;
}

uint64_t WordTree::WalkUp(Pending* pending) {
    for (uint32_t level = depth_; level-- > 0;) {
        // Ends the walk as soon as nothing is left to tell the level above.
        if (!pending->drop && !pending->moved && !pending->replace) return 0;
        PathEntry& e = path_[level];
        uint8_t* node = nullptr;
        if (uint64_t r = Read(e.page, PARENT, &node)) return r;
        if (IsLeaf(node)) return Corrupt();
        if (pending->moved) {
            // Comes before the drop, because removing a separator and a child renumbers the slots.
            SetSlot(node, pending->movedChild, pending->movedOffset);
            pending->moved = false;
        }
        bool removedEqual = false;
        if (pending->drop) {
            // Cleared now, since a join at this level may set it again for the next one.
            pending->drop = false;
            const uint32_t n = Count(node);
            const uint32_t dropChild =
                pending->dropLeft ? pending->dropSeparator : pending->dropSeparator + 1;
            if (pending->dropSeparator >= n) return Corrupt();
            // Dropping the last separator of the root leaves one child, so the tree loses a level.
            // A move of that child is already in its slot by now, so the offset read is the
            // current one.
            if (level == 0 && n <= 1) {
                // The root keeps one child: that child becomes the root.
                const uint64_t remaining = Slot(node, dropChild == 0 ? 1 : 0);
                if (uint64_t r = Release(e.page, Length(node))) return r;
                *root_ = remaining;
                return 0;
            }
            uint32_t offset = 0, size = 0;
            if (uint64_t r = EntryOffset(node, pending->dropSeparator, &offset, &size)) return r;
            if (DWORD r = RemoveEntry(node, shape, offset, pending->dropSeparator, pending->dropLeft))
                return Failure(r);
            // Taken before the index is used further down. A dropped separator is either the equal
            // one or stands to its right, so e.equal still names the same entry when it was not
            // dropped.
            removedEqual = e.equal >= 0 && pending->dropSeparator == static_cast<uint32_t>(e.equal);
        }
        if (pending->replace) {
            // The separator that had to change has just gone, so there is nothing to replace.
            if (removedEqual) {
                pending->replace = false;
            } else if (e.equal >= 0) {
                pending->replace = false;
                uint32_t offset = 0, oldSize = 0;
                if (uint64_t r = EntryOffset(node, static_cast<uint32_t>(e.equal), &offset, &oldSize))
                    return r;
                const uint32_t newSize = pending->replaceSize;
                // The replacement may be longer than the old word; the node grows when its free
                // space does not cover the difference.
                if (newSize > oldSize && newSize - oldSize > Free(node)) {
                    // Use after the exchange plus 16: a new size of 60 for an old one of 20 in a
                    // node with 480 bytes used gives 536, and 603 with the added eighth.
                    const uint64_t base = uint64_t{newSize} + Used(node) - oldSize + 16;
                    uint64_t moved = 0;
                    if (uint64_t r = Resize(e.page, NextMultipleAbove(base + base / 8, pageSize), PARENT,
                                            &node, &moved))
                        return r;
                    if (moved != e.page) {
                        e.page = moved;
                        if (level == 0) {
                            *root_ = moved;
                        } else {
                            // This node now has a new offset, which its parent stores in the next
                            // round. The root has no parent and is set directly.
                            pending->moved = true;
                            pending->movedChild = path_[level - 1].child;
                            pending->movedOffset = moved;
                        }
                    }
                }
                // Checks the bytes from the separator to the end of the entries before they are
                // shifted for a word of another length.
                if (uint64_t{EntriesEnd(node)} - offset >= Length(node))
                    return FormatEngineError(record, ENGINE_CORRUPT_LIST, table->name, u".qsi",
                                             EntriesEnd(node) - offset, Length(node));
                ReplaceSeparator(node, offset, oldSize, buffers_[REPLACEMENT].data, newSize);
                if (Free(node) > pageSize && Count(node) >= 6)
                    if (uint64_t want = UnderfullSize(node, pageSize))
                        if (uint64_t r = Shrink(e.page, PARENT, &node, want)) return r;
            }
        }
        // The root is left out: it has no siblings to join with and may hold few entries.
        if (level > 0 && uint64_t{Used(node) - 20} * 100 < uint64_t{Length(node) - 20} * 40) {
            if (Count(node) >= 6) {
                if (uint64_t want = UnderfullSize(node, pageSize))
                    if (uint64_t r = Shrink(e.page, PARENT, &node, want)) return r;
            } else {
                bool joined = false;
                if (uint64_t r = JoinNode(level, node, pending, &joined)) return r;
                // The joined page is written and the other one released, so the write below is
                // skipped; the dropped separator is dealt with one level up.
                if (joined) continue;
            }
        }
        if (uint64_t r = Write(e.page, node)) return r;
    }
    return 0;
}

uint64_t WordTree::JoinNode(uint32_t level, uint8_t* node, Pending* pending, bool* joined) {
    PathEntry& e = path_[level];
    const PathEntry& up = path_[level - 1];
    uint8_t* grand = nullptr;
    // The grandparent is just looked at here, to find the separators between the siblings. WalkUp
    // reads it again and changes it in its next round.
    if (uint64_t r = Read(up.page, GRAND, &grand)) return r;
    struct Option {
        uint64_t sibling;
        uint32_t separator; // index in the grandparent
        const uint8_t* bytes;
        uint32_t size;
        uint64_t joinedSize;
    } options[2] = {};
    uint8_t* pages[2] = {};
    for (int side = 0; side < 2; ++side) {
        Option& o = options[side];
        const bool right = side == 0;
        o.sibling = right ? e.rightSibling : e.leftSibling;
        if (!o.sibling) continue;
        o.separator = right ? up.child : up.child - 1;
        uint32_t offset = 0;
        if (uint64_t r = EntryOffset(grand, o.separator, &offset, &o.size)) return r;
        o.bytes = grand + offset;
        // This separator still shows the removed word and waits to be replaced. A join pulls it
        // down into the node, so the replacement has to be used at once.
        if (pending->replace && up.equal >= 0 && static_cast<uint32_t>(up.equal) == o.separator) {
            o.bytes = buffers_[REPLACEMENT].data;
            o.size = pending->replaceSize;
        }
        // The two siblings are in different buffers, so both images can be held at the same time
        // and the sizes of both joins compared.
        const unsigned slot = right ? OTHER : LIST2;
        if (uint64_t r = Read(o.sibling, slot, &pages[side])) return r;
        if (IsLeaf(pages[side])) return Corrupt();
        // Joining nodes brings the separator down between them, unlike leaves: its bytes are
        // added, and the page header is counted once.
        o.joinedSize = uint64_t{Used(node)} + Used(pages[side]) - WORD_NODE_ENTRIES + o.size;
    }

    // Joins the pair of one side: left before right; the survivor is written, the other freed.
    auto join = [&](int side, bool intoLeft, bool grow) -> uint64_t {
        const Option& o = options[side];
        const bool right = side == 0;
        uint8_t* leftPage = right ? node : pages[side];
        uint8_t* rightPage = right ? pages[side] : node;
        uint64_t leftOffset = right ? e.page : o.sibling;
        const uint64_t rightOffset = right ? o.sibling : e.page;
        const unsigned leftSlot = right ? PARENT : LIST2;
        // Copied to a buffer of its own, so the merge does not depend on the grandparent image or
        // the replacement buffer.
        const uint8_t* separator = Keep(KEY, o.bytes, o.size);
        if (!separator) return Failure(ERROR_NOT_ENOUGH_MEMORY);
        // Enlarges the left page to the joined size plus an eighth. The one call that asks for
        // this also joins into the left page.
        if (grow) {
            const uint64_t base = o.joinedSize;
            const uint64_t want = NextMultipleAbove(base + base / 8, pageSize);
            if (want != Length(leftPage)) {
                uint64_t moved = 0;
                if (uint64_t r = Resize(leftOffset, want, leftSlot, &leftPage, &moved)) return r;
                if (moved != leftOffset) {
                    pending->moved = true;
                    // The left page is our node when the sibling is on the right, otherwise the
                    // sibling one slot before it. WalkUp stores the offset before it drops the
                    // separator, so the number still fits.
                    pending->movedChild = right ? up.child : up.child - 1;
                    pending->movedOffset = moved;
                    leftOffset = moved;
                }
            }
        }
        if (DWORD r = MergePages(leftPage, rightPage, shape, separator, intoLeft)) return Failure(r);
        if (uint64_t r = Write(intoLeft ? leftOffset : rightOffset, intoLeft ? leftPage : rightPage))
            return r;
        if (uint64_t r =
                Release(intoLeft ? rightOffset : leftOffset, Length(intoLeft ? rightPage : leftPage)))
            return r;
        // The next level will drop this separator, so a replacement that stayed pending would have
        // no target.
        if (pending->replace && up.equal >= 0 && static_cast<uint32_t>(up.equal) == o.separator)
            pending->replace = false; // taken into the joined page
        pending->drop = true;
        pending->dropSeparator = o.separator;
        pending->dropLeft = !intoLeft;
        *joined = true;
        return 0;
    };

    for (int side = 0; side < 2; ++side) {
        const Option& o = options[side];
        if (!o.sibling) continue;
        const uint64_t t = uint64_t{Used(node)} + (Used(pages[side]) - WORD_NODE_ENTRIES) + o.size;
        const bool selfLower = e.page < o.sibling;
        const uint32_t lowerLength = selfLower ? Length(node) : Length(pages[side]);
        const uint32_t higherLength = selfLower ? Length(pages[side]) : Length(node);
        bool selfSurvives;
        // The same 80 percent rule as for leaves, again with the lower offset first.
        if (t * 100 < 80ull * lowerLength)
            selfSurvives = selfLower;
        else if (t * 100 < 80ull * higherLength)
            selfSurvives = !selfLower;
        else
            continue;
        // Our node is the left page for side 0, so equality means the join goes into the left
        // page.
        return join(side, selfSurvives == (side == 0), false);
    }
    // No page had room. A node without separators, or with less than a tenth in use, is joined all
    // the same into an enlarged page; one less empty stays as it is.
    if (Count(node) == 0 || uint64_t{Used(node)} * 100 < uint64_t{Length(node) - WORD_NODE_ENTRIES} * 10) {
        int side = options[0].sibling ? 0 : 1;
        // With both siblings there, the smaller joined size wins, and a tie goes to the left one.
        if (options[0].sibling && options[1].sibling && options[1].joinedSize <= options[0].joinedSize)
            side = 1;
        if (options[side].sibling) return join(side, true, true);
    }
    // *joined is still false here, so WalkUp writes the node itself.
    return 0;
}

} // namespace wordlist
