// The context of one B+Tree operation (shape, page access, work buffers), lookups, object-ID
// changes and direct page reads.
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree.h"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace btree_impl;

// --- Tree --------------------------------------------------------------------------------------

Tree::Tree(Table* t, AtomicManager* m, uint32_t i, bool mem, uint32_t u)
    : record(m->record), table(t), manager(m), index(i), memory(mem), unit(u) {
    // The record's scratch buffers 3 to 7 serve this call; a nested call finds them taken and
    // works in buffers of its own.
    if (record)
        for (unsigned k = 0; k < BORROWED_SLOTS; ++k) {
            slots[k].data = record->scratch[2 + k];
            slots[k].capacity = record->scratchCapacity[2 + k];
            // Taking the pointer out of the record leaves this Tree the sole owner, so a nested
            // Tree neither writes over these pages nor frees them.
            record->scratch[2 + k] = nullptr;
            record->scratchCapacity[2 + k] = 0;
        }
}

Tree::~Tree() {
    // Most operations use few of the slots: an empty one costs no call of the allocator.
    for (unsigned k = 0; k < WORK_SLOTS; ++k) {
        Slot& slot = slots[k];
        // The first BORROWED_SLOTS slots go back to the record; the slots above them belong to
        // this Tree alone and are freed.
        if (record && k < BORROWED_SLOTS) {
            uint8_t*& home = record->scratch[2 + k];
            uint32_t& capacity = record->scratchCapacity[2 + k];
            // Keep the larger of the buffer given back and one a nested call left there.
            if (home && capacity >= slot.capacity) {
                if (slot.data) std::free(slot.data);
            } else {
                // With 1024 bytes at home and 4096 in the slot, the home buffer is freed and the
                // slot's takes its place; the other way round, the slot's is freed. An empty home
                // takes the slot as it is, even an empty one.
                if (home) std::free(home);
                home = slot.data;
                capacity = slot.capacity;
            }
        } else if (slot.data) {
            std::free(slot.data);
        }
        slot.data = nullptr;
        slot.capacity = 0;
    }
}

// Checks the index number (from 0) against the schema, the table and the manager, then derives the
// key and ID layout. It has to succeed before a key is searched or a page is read, since those
// steps use variable, w, kb, s and root.
uint64_t Tree::Open() {
    const CQuarnix::Schema* schema = table ? table->schema : nullptr;
    if (!schema || !schema->indexes || index >= schema->indexTotal || index >= table->indexCount ||
        index >= manager->indexCount)
        return FormatEngineError(record, ENGINE_INVALID_RANGE);
    const CQuarnix::SchemaIndex& descriptor = schema->indexes[index];
    if (descriptor.type != CQuarnix::B_TREE) return FormatEngineError(record, ENGINE_INVALID_RANGE);
    variable = (descriptor.flags & CQuarnix::VARIABLE_KEY) != 0;
    w = descriptor.length;
    if ((!variable && w == 0) || w > BTREE_MAX_KEY_WORDS)
        return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, u"B+Tree", index);
    kb = 4 * w;
    // The shift gives the width of a stored object ID: 1 << 3 is 8 bytes, 1 << 2 is 4 bytes.
    s = (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 3 : 2;
    if (unit == 0)
        return FormatEngineError(record, memory ? ENGINE_CORRUPT_MEMORY_FILE : ENGINE_CORRUPT_INDEX_FILE,
                                 table->name, memory ? u".qsm" : u".qsi");
    fixedSize = BTreeFixedPageSize(kb, unit);
    // Only fixed keys depend on this size; an index of variable keys goes on even when it is 0.
    if (!variable && fixedSize == 0) return Failure(ERROR_INSUFFICIENT_BUFFER);
    // In the memory file roots[0] belongs to the tree of object records, so index 0 has its root
    // in roots[1]. The pointer leads into the manager, so a new root stored through it is at once
    // the manager's too.
    root = memory ? &manager->roots[index + 1] : &manager->indexRoots[index];
    return 0;
}

// A variable key starts with its length in words, that first word included: a key with key[0] == 3
// takes 12 bytes. A length of 0 would not even cover the length word.
uint64_t Tree::CheckKey(const uint32_t* key) {
    if (!key) return FormatEngineError(record, ENGINE_INVALID_RANGE);
    if (variable && (key[0] == 0 || key[0] > BTREE_MAX_KEY_WORDS))
        return FormatEngineError(record, ENGINE_INVALID_RANGE);
    return 0;
}

uint64_t Tree::CheckId(int64_t objectId) {
    // The cast turns a negative ID into a huge one, so -1 is refused here as well as 0x100000000.
    // With 8-byte IDs every value passes.
    if (s == 2 && static_cast<uint64_t>(objectId) > 0xFFFFFFFFull)
        return FormatEngineError(record, ENGINE_INVALID_RANGE);
    return 0;
}

uint64_t Tree::Corrupt(EngineCode code) {
    return FormatEngineError(record, code, table ? table->name : nullptr, nullptr, index);
}

uint64_t Tree::Failure(uint32_t code) {
    // Lack of memory has nothing to do with a particular file, so it is reported without table,
    // suffix or index. Other codes name the index counted from 1.
    if (code == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record, code);
    return FormatWindowsError(record, code, table ? table->name : nullptr, memory ? u".qsm" : u".qsi",
                              index + 1);
}

uint64_t Tree::NotFound(int64_t objectId) {
    return FormatEngineError(record, ENGINE_NO_KEY, table ? table->name : nullptr, nullptr, objectId, index);
}

uint64_t Tree::Read(uint64_t offset, unsigned slot, uint8_t** page) {
    if (offset == 0) return Corrupt();
    uint8_t* image = nullptr;
    Slot& buffer = slots[slot];
    // The manager's corruption code is replaced by one that names the table and the index; other
    // errors pass through unchanged.
    if (uint64_t r = manager->ReadPage(memory, offset, &image, &buffer.data, &buffer.capacity))
        return IsEngineResult(r, ENGINE_CORRUPT_INDEX_FILE) ? Corrupt() : r;
    if (!image) return manager->FileError(ERROR_INVALID_HANDLE, memory);
    // The capacity says something about the image only when the image lies in the slot's buffer.
    // For an image elsewhere its extent is not known here, and 0 is passed.
    const uint32_t available = image == buffer.data ? buffer.capacity : 0;
    // The caller's pointer is set only after this check, so a failed read leaves it as it was.
    if (!PageIsSound(image, available, variable, kb, s)) return Corrupt();
    *page = image;
    return 0;
}

// Like Read, but a memory-file page may be handed out where the manager keeps it instead of as a
// copy in the slot. A caller that wants to change such a page calls MakeHeld first.
uint64_t Tree::View(uint64_t offset, unsigned slot, uint8_t** page) {
    if (!memory) return Read(offset, slot, page);
    if (offset == 0) return Corrupt();
    uint8_t* image = nullptr;
    bool inProcess = false;
    Slot& buffer = slots[slot];
    if (uint64_t r = manager->ViewMemoryPage(offset, &image, &inProcess, &buffer.data, &buffer.capacity))
        return IsEngineResult(r, ENGINE_CORRUPT_INDEX_FILE) ? Corrupt() : r;
    if (!image) return manager->FileError(ERROR_INVALID_HANDLE, memory);
    const uint32_t available = image == buffer.data ? buffer.capacity : 0;
    if (!PageIsSound(image, available, variable, kb, s)) return Corrupt();
    *page = image;
    return 0;
}

uint64_t Tree::MakeHeld(uint64_t offset, uint8_t** page) {
    if (!memory) return 0;
    AtomicManager::Page* held = AtomicManager::Page::Find(manager->memoryPages, offset);
    // The pointers are compared, not just the offsets: a copy in a slot can have the same offset
    // as the held page, and changes to the copy would not reach the held image.
    if (held && held->image == *page) return 0;
    uint8_t* image = nullptr;
    // The manager takes the page over and returns its own image. The caller has to go on with the
    // new *page, since later changes belong there.
    if (uint64_t r = manager->WritePage(true, offset, *page, &image)) return r;
    *page = image;
    return 0;
}

uint64_t Tree::Hold(uint64_t offset, unsigned slot, uint8_t** page) {
    if (memory)
        if (uint64_t r = manager->HoldKeptPage(offset)) return r;
    if (uint64_t r = Read(offset, slot, page)) return r;
    return MakeHeld(offset, page);
}

uint64_t Tree::Write(uint64_t offset, uint8_t* page) {
    return manager->WritePage(memory, offset, page, nullptr);
}

uint64_t Tree::Allocate(uint64_t size, unsigned slot, uint8_t** page, uint64_t* offset) {
    // The size is checked while it still has 64 bits; narrowed first, 0x100000010 would become 16
    // and pass.
    if (size == 0 || size > 0xFFFFFFF8u) return Failure(ERROR_INSUFFICIENT_BUFFER);
    return manager->AllocatePage(memory, static_cast<uint32_t>(size), page, offset, &slots[slot].data,
                                 &slots[slot].capacity);
}

uint64_t Tree::Free(uint64_t offset, const uint8_t* page) {
    // The length to release comes from the page itself, so its header must still be intact at this
    // call.
    return manager->FreePage(memory, offset, PageLength(page));
}

// *page must hold the current image on entry, because its header supplies the old length.
// Afterwards the caller uses the returned image and *newOffset, and any reference to the old
// offset has to follow.
uint64_t Tree::Resize(uint64_t offset, uint64_t wanted, unsigned slot, uint8_t** page, uint64_t* newOffset) {
    if (wanted == 0 || wanted > 0xFFFFFFF8u) return Failure(ERROR_INSUFFICIENT_BUFFER);
    uint32_t size = static_cast<uint32_t>(wanted);
    return manager->ResizeTreePage(memory, s, offset, PageLength(*page), &size, newOffset, page,
                                   &slots[slot].data, &slots[slot].capacity);
}

const uint32_t* Tree::KeyOf(const uint8_t* page, uint32_t i, uint32_t* offset) const {
    uint32_t at;
    if (!variable) {
        at = (IsLeaf(page) ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS) + i * kb;
    } else {
        // Variable keys have no table of positions, so reaching key i means stepping over the i
        // keys before it. With i equal to the count, the result is the end of the keys, not a key.
        at = VariableKeysStart(page);
        while (i-- > 0) at += 4 * VariableWords(KeyAt(page, at));
    }
    if (offset) *offset = at;
    return KeyAt(page, at);
}

// Returns the number of keys below the given one, which is also the place where it would be
// inserted. For keys 10, 20, 30, a search for 20 gives 1, for 25 gives 2 and for 35 gives 3, the
// count.
uint32_t Tree::LowerBound(const uint8_t* page, const uint32_t* key, uint32_t* offset) const {
    const uint32_t c = PageCount(page);
    if (!variable) {
        const uint32_t keys = IsLeaf(page) ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS;
        uint32_t lo = 0, hi = c;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (CompareKeyWords(KeyAt(page, keys + mid * kb), key, w) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (offset) *offset = keys + lo * kb;
        return lo;
    }
    // The start of a variable key is known only from the lengths before it, which rules out
    // halving; the scan relies on ascending order and stops at the first key not below the one
    // sought.
    uint32_t at = VariableKeysStart(page), i = 0;
    for (; i < c; ++i) {
        const uint32_t* k = KeyAt(page, at);
        if (CompareVariableKeys(k, key) >= 0) break;
        at += 4 * VariableWords(k);
    }
    if (offset) *offset = at;
    return i;
}

uint32_t Tree::FindEqual(const uint8_t* page, const uint32_t* key, uint32_t* offset) const {
    uint32_t at = 0;
    const uint32_t i = LowerBound(page, key, &at);
    // The count is tested first because an index equal to it leaves at behind the last key, where
    // there is nothing to compare.
    if (i < PageCount(page) && Compare(KeyAt(page, at), key) == 0) {
        if (offset) *offset = at;
        return i;
    }
    // The count stands for "not found", and *offset is left untouched.
    return PageCount(page);
}

// Returns the child to follow, which is the number of separators not above the key. With
// separators 10 and 20, key 9 goes to child 0, 10 to child 1 and 20 to child 2: an equal key lies
// to the right of its separator, unlike in LowerBound.
uint32_t Tree::Route(const uint8_t* page, const uint32_t* key) const {
    const uint32_t c = PageCount(page);
    if (!variable) {
        uint32_t lo = 0, hi = c;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (CompareKeyWords(KeyAt(page, FIXED_INTERNAL_KEYS + mid * kb), key, w) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    uint32_t at = VARIABLE_INTERNAL_KEYS, j = 0;
    for (; j < c; ++j) {
        const uint32_t* k = KeyAt(page, at);
        if (CompareVariableKeys(k, key) > 0) break;
        at += 4 * VariableWords(k);
    }
    return j;
}

uint32_t* Tree::CopyKey(unsigned slot, const uint32_t* key) {
    const uint64_t bytes = 4ull * KeyWords(key);
    Slot& buffer = slots[slot];
    if (buffer.capacity < bytes) {
        // Sizes are rounded up to 512 bytes: a key of 130 words needs 520 bytes and gets 1024. A
        // key lying wholly in the slot already fits its capacity, so the old buffer is never freed
        // here while it still holds the key.
        const uint64_t size = (bytes + 511) / 512 * 512;
        uint8_t* grown = static_cast<uint8_t*>(std::malloc(size));
        if (!grown) return nullptr;
        std::free(buffer.data);
        buffer.data = grown;
        buffer.capacity = static_cast<uint32_t>(size);
    }
    // The key may lie in the slot itself (a key copied before); memmove keeps it whole.
    std::memmove(buffer.data, key, bytes);
    return reinterpret_cast<uint32_t*>(buffer.data);
}

// Follows the key from the root to its leaf and records one PathStep per internal page, root
// first; a root that is a leaf gives depth 0. Each page may replace the last one in the same slot,
// so whatever is needed of a parent is copied before the next read. The tree must not be empty,
// since a root of 0 is reported as corruption.
uint64_t Tree::Descend(const uint32_t* key, PathStep* path, uint32_t* depth, unsigned slot, uint8_t** leaf,
                       uint64_t* leafOffset, std::vector<uint32_t>* upper) {
    uint64_t offset = *root;
    uint32_t d = 0;
    if (upper) upper->clear();
    for (;;) {
        uint8_t* page = nullptr;
        if (uint64_t r = View(offset, slot, &page)) return r;
        if (IsLeaf(page)) {
            *leaf = page;
            *leafOffset = offset;
            *depth = d;
            return 0;
        }
        // The test comes before the step is stored, as path has room for BTREE_MAX_DEPTH steps. It
        // also ends a descent through pages that point back at each other.
        if (d >= BTREE_MAX_DEPTH) return Corrupt();
        const uint32_t j = Route(page, key), c = PageCount(page);
        // Separator j is the first one above the key, and the smallest such separator on the way
        // bounds the leaf. If the root gives 50 and the next page 30, upper ends as 30; it stays
        // empty when the last child is taken at every level.
        if (upper && j < c) {
            const uint32_t* separator = KeyOf(page, j);
            if (upper->empty() || Compare(separator, upper->data()) < 0)
                upper->assign(separator, separator + KeyWords(separator));
        }
        PathStep& step = path[d++];
        step.offset = offset;
        step.child = j;
        // Siblings are taken from this parent only: 0 means the child is the first or last one
        // here, even if a neighbour exists under another parent.
        step.leftSibling = j > 0 ? ChildAt(page, j - 1) : 0;
        step.rightSibling = j < c ? ChildAt(page, j + 1) : 0;
        offset = ChildAt(page, j);
        if (offset == 0) return Corrupt();
    }
}

uint32_t Tree::FirstPageSize(uint32_t keyWords) const {
    // Counts four keys of w words and one of the larger of w and keyWords, plus 60 bytes. For w =
    // 4 and keyWords = 10 that is 4 * (16 + 10) + 60 = 164 before BTreePageSize.
    const uint64_t wanted = w < keyWords ? 4 * (4ull * w + keyWords) + 60 : 20ull * w + 60;
    return BTreePageSize(wanted, unit);
}

uint32_t btree_impl::UnitOf(const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag* memoryHeader,
                            const AtomicManager* manager) {
    // The manager is consulted only when both headers are null, and must then not be null itself.
    return indexHeader ? indexHeader->pageSize : memoryHeader ? memoryHeader->pageSize : manager->pageSize;
}

uint64_t btree_impl::OutOfMemory(AtomicManager* manager) {
    return FormatWindowsError(manager ? manager->record : nullptr, ERROR_NOT_ENOUGH_MEMORY);
}

uint64_t Tree::PageLimit() const {
    const uint64_t end = memory ? manager->memoryEnd : manager->indexEnd;
    // Derived from the file's end, so the limit grows with the file; the 2 leaves some room above
    // the plain quotient.
    return end / MINIMUM_PAGE_BLOCK + 2;
}

// --- lookups and object-ID changes -------------------------------------------------------------

namespace {

constexpr unsigned FIND_SLOT = 0;

} // namespace

uint64_t BTreeFindKey(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                      int64_t* objectId) {
    return Guarded(manager, [&]() -> uint64_t {
        // The false selects the index file, so pending entries in the memory file are not seen
        // here.
        Tree tree(&table, manager, index, false, manager->pageSize);
        if (uint64_t r = tree.Open()) return r;
        if (uint64_t r = tree.CheckKey(key)) return r;
        // An empty tree is a normal miss; Descend would take the root of 0 for damage.
        if (*tree.root == 0) return KEY_ABSENT;
        PathStep path[BTREE_MAX_DEPTH];
        uint32_t depth = 0;
        uint8_t* leaf = nullptr;
        uint64_t leafOffset = 0;
        if (uint64_t r = tree.Descend(key, path, &depth, FIND_SLOT, &leaf, &leafOffset)) return r;
        const uint32_t i = tree.FindEqual(leaf, key, nullptr);
        if (i == PageCount(leaf)) return KEY_ABSENT;
        // A caller that only asks whether the key exists may pass null.
        if (objectId) *objectId = static_cast<int64_t>(LeafId(leaf, tree.s, i));
        return 0;
    });
}

uint64_t BTreeReplaceObjectId(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, int64_t oldId, int64_t newId) {
    return Guarded(manager, [&]() -> uint64_t {
        Tree tree(&table, manager, index, false, indexHeader ? indexHeader->pageSize : manager->pageSize);
        if (uint64_t r = tree.Open()) return r;
        if (uint64_t r = tree.CheckKey(key)) return r;
        // Only the new ID is stored, so only it must fit the ID width. An old ID that is too wide
        // matches no entry and ends as not found.
        if (uint64_t r = tree.CheckId(newId)) return r;
        if (*tree.root == 0) return tree.NotFound(oldId);
        PathStep path[BTREE_MAX_DEPTH];
        uint32_t depth = 0;
        uint8_t* leaf = nullptr;
        uint64_t leafOffset = 0;
        if (uint64_t r = tree.Descend(key, path, &depth, FIND_SLOT, &leaf, &leafOffset)) return r;
        const uint32_t i = tree.FindEqual(leaf, key, nullptr);
        // The entry must still belong to oldId; otherwise nothing is written, and the mismatch is
        // reported like a missing key.
        if (i == PageCount(leaf) || LeafId(leaf, tree.s, i) != static_cast<uint64_t>(oldId))
            return tree.NotFound(oldId);
        if (uint64_t r = tree.MakeHeld(leafOffset, &leaf)) return r;
        // Only the ID changes, at its fixed width. Keys, count and page length stay as they are,
        // so no parent page has to be touched and path goes unused.
        SetLeafId(leaf, tree.s, i, static_cast<uint64_t>(newId));
        return tree.Write(leafOffset, leaf);
    });
}

namespace {

uint64_t ReplaceInOrder(Table* table, const IndexFileHeader_tag* header, AtomicManager* manager,
                        uint32_t index, IndexKeyNode* node, uint32_t depth) {
    // Key trees are balanced; a deeper walk means a damaged tree.
    if (!node) return 0;
    if (depth > 200) return FormatEngineError(manager->record, ENGINE_INVALID_RANGE);
    // Left subtree, node, right subtree: the replacements run in key order, each with its own
    // descent from the root. The first error ends the walk, and replacements made before it are
    // not undone here.
    if (uint64_t r = ReplaceInOrder(table, header, manager, index, node->left, depth + 1)) return r;
    if (uint64_t r =
            BTreeReplaceObjectId(*table, header, manager, index, node->key,
                                 static_cast<int64_t>(node->objectId), static_cast<int64_t>(node->secondId)))
        return r;
    return ReplaceInOrder(table, header, manager, index, node->right, depth + 1);
}

} // namespace

uint64_t BTreeReplaceObjectIds(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                               uint32_t kind, uint32_t index, IndexKeyNode* root) {
    // Another index kind, a missing header or an empty set of changes counts as success with
    // nothing to do.
    if (kind != CQuarnix::B_TREE || !indexHeader || !root) return 0;
    return ReplaceInOrder(&table, indexHeader, manager, index, root, 0);
}

// --- direct page reads -------------------------------------------------------------------------

uint64_t ReadIndexPage(MetaData* record, HANDLE file, uint64_t offset, uint32_t firstRead, uint8_t** page) {
    if (record->ScratchCapacity(1) < PAGE_HEADER_SIZE) {
        const uint32_t want = firstRead > PAGE_HEADER_SIZE ? firstRead : PAGE_HEADER_SIZE;
        if (!record->GrowScratch(1, want, 1024)) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    }
    // The first read is a guess bounded by the buffer. With firstRead 4096 and a capacity of 1024
    // it reads 1024 bytes; if the page is 3000 long, the buffer grows and the second read fetches
    // the other 1976.
    uint32_t first = firstRead < record->ScratchCapacity(1) ? firstRead : record->ScratchCapacity(1);
    if (first < PAGE_HEADER_SIZE) first = PAGE_HEADER_SIZE;
    DWORD got = 0;
    const DWORD error = ReadFileAtMost(file, offset, record->Scratch(1), first, &got);
    // A page shorter than the first read may end the file.
    if (error && !(error == ERROR_HANDLE_EOF && got >= PAGE_HEADER_SIZE))
        return FormatWindowsError(record, error);
    // The page's first word is its whole length, header included, so a value below the header size
    // cannot be right.
    const uint32_t length = le::Get<uint32_t>(record->Scratch(1));
    if (length < PAGE_HEADER_SIZE) return FormatWindowsError(record, PAGE_CORRUPT);
    // Growth has to keep the bytes already read, since the second read fills in only what follows
    // them. The buffer may move, which is why Scratch(1) is asked for anew afterwards.
    if (length > record->ScratchCapacity(1) && !record->GrowScratch(1, length, 1))
        return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    if (length > got) {
        if (DWORD e = ReadFileAt(file, offset + got, record->Scratch(1) + got, length - got))
            return FormatWindowsError(record, e);
    }
    *page = record->Scratch(1);
    return 0;
}
