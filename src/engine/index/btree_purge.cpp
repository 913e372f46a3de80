// Memory-tree purges: one pass over an index's memory tree that takes out the entries of the
// given objects (inserting them into the index-file tree when a header is given) and leaves a
// compact tree of the others.  Fixed-length keys: one recursive pass that filters the leaves,
// merges or balances neighbouring children and rebuilds every separator from the first keys of
// the children.  Variable-length keys: the internal pages are freed, the leaves are filtered,
// merged and shrunk along their chain, and the internal levels are built afresh over them.
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/smallvector.h"
#include "core/table.h"
#include "index/btree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <vector>

using namespace btree_impl;

namespace {

// Work slots of a purge.
constexpr unsigned READ_SLOT = 0;      // the page being filtered, internal pages
constexpr unsigned LEFT_SLOT = 1;      // L: the last child that kept entries
constexpr unsigned RIGHT_SLOT = 2;     // R: the child after it
constexpr unsigned NEIGHBOUR_SLOT = 3; // a leaf neighbour being relinked
constexpr unsigned KEY_SLOT = 4;       // a separator being balanced

// Variable pages of the purge are checked here rather than by Tree::Read: a leaf whose
// entries run past its key area is CORRUPT_VARIABLE_LEAF.
uint64_t ReadMemoryPage(Tree& tree, uint64_t offset, unsigned slot, uint8_t** page, bool leafExpected) {
    if (offset == 0) return tree.Corrupt();
    uint8_t* image = nullptr;
    Slot& buffer = tree.slots[slot];
    if (uint64_t r = tree.manager->ReadPage(true, offset, &image, &buffer.data, &buffer.capacity))
        return IsEngineResult(r, ENGINE_CORRUPT_INDEX_FILE) ? tree.Corrupt() : r;
    if (!image) return tree.manager->FileError(ERROR_INVALID_HANDLE, true);
    const uint32_t available = image == buffer.data ? buffer.capacity : 0;
    if (PageLength(image) < PAGE_HEADER_SIZE || (available != 0 && PageLength(image) > available))
        return tree.Corrupt();
    const uint16_t tag = PageTag(image);
    if (tag != PAGE_TAG_LEAF && tag != PAGE_TAG_INTERNAL) return tree.Corrupt();
    if (!PageIsSound(image, available, tree.variable, tree.kb, tree.s))
        return tree.Corrupt(tree.variable && tag == PAGE_TAG_LEAF && leafExpected
                                ? ENGINE_CORRUPT_VARIABLE_LEAF
                                : ENGINE_CORRUPT_BTREE);
    *page = image;
    return 0;
}

// The object IDs of two sets, asked about for every entry of every leaf: a bitmap over their
// range when they lie dense in it, else a sorted array.  Looking each entry up in the sets'
// trees missed the cache at nearly every level once the sets held many thousands.
class IdSet {
public:
    IdSet(const UInt64AVLTree* a, const UInt64AVLTree* b) {
        Collect(a);
        const size_t half = ids_.size();
        Collect(b);
        std::inplace_merge(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(half), ids_.end());
        ids_.resize(static_cast<size_t>(std::unique(ids_.begin(), ids_.end()) - ids_.begin()));
        if (ids_.empty()) return;
        low_ = ids_[0];
        span_ = ids_.back() - low_;
        // Sparse, or as few as the array holds inside itself: the array serves.
        if (span_ / 64 >= ids_.size() || ids_.size() <= INLINE_IDS) return;
        bits_.assign(span_ / 64 + 1, 0);
        for (uint64_t id : ids_) bits_[(id - low_) / 64] |= uint64_t{1} << ((id - low_) % 64);
        ids_.clear();
    }
    bool Holds(uint64_t id) const {
        if (ids_.empty() && bits_.empty()) return false;
        if (id < low_ || id - low_ > span_) return false;
        const uint64_t at = id - low_;
        if (!bits_.empty()) return (bits_[at / 64] >> (at % 64)) & 1;
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }

private:
    void Collect(const UInt64AVLTree* node) { // in order
        for (; node; node = node->right) {
            Collect(node->left);
            ids_.push_back(node->key);
        }
    }

    static constexpr size_t INLINE_IDS = 8;
    SmallVector<uint64_t, INLINE_IDS> ids_; // ascending (the few of a one-object commit on the stack)
    std::vector<uint64_t> bits_;
    uint64_t low_ = 0, span_ = 0; // the lowest ID and how far the highest lies above it
};

class Purge {
public:
    Purge(Tree& t, Table* tb, const IndexFileHeader_tag* h, UInt64AVLTree* a, UInt64AVLTree* b)
        : tree(t), table(tb), header(h), ids(a, b) {
        if (h) inserts.emplace(*tb, h, t.manager, t.index);
    }

    uint64_t RunFixed();
    uint64_t RunVariable();

private:
    bool Moves(uint64_t id) const { return ids.Holds(id); }
    // Moves the entries of the sets out of the leaf at offset (read into READ_SLOT) and packs
    // the rest; *left receives the entries that stay.
    uint64_t FilterLeaf(uint64_t offset, uint8_t** page, uint32_t* left);
    uint64_t Unlink(uint64_t offset);
    uint64_t Relink(uint64_t neighbour, bool setNext, uint64_t to);

    // Fixed purge of the subtree at offset: *kept tells whether it still has entries, and
    // firstKey (w words) receives its first key.
    uint64_t FixedPage(uint64_t offset, uint32_t depth, bool* kept, uint32_t* firstKey);
    // Joins or balances the fixed children L and R of one page; *joined when R is gone.
    uint64_t Pair(uint64_t leftOffset, uint64_t rightOffset, uint32_t* rightFirstKey, bool* joined);

    // Variable purge: the internal levels being built over the kept leaves.
    struct Level {
        uint64_t offset;
        uint8_t* page; // held image
    };
    uint64_t AddToLevel(size_t level, const uint32_t* key, uint64_t child);
    uint64_t NewLevelPage(const uint32_t* key, uint8_t** page, uint64_t* offset);

    Tree& tree;
    Table* table;
    const IndexFileHeader_tag* header;
    IdSet ids;
    std::vector<Level> levels;
    uint64_t currentRoot = 0; // the root of the tree built so far
    // The moved entries go into the index-file tree in key order, one run of inserts.
    std::optional<BTreeInsertRun> inserts;
};

uint64_t Purge::FilterLeaf(uint64_t offset, uint8_t** page, uint32_t* left) {
    uint8_t* p = *page;
    const uint32_t c = PageCount(p), s = tree.s;
    const uint32_t start = tree.variable ? VARIABLE_LEAF_KEYS : FIXED_LEAF_KEYS;
    uint32_t moved = 0;
    for (uint32_t i = 0, at = start; i < c; ++i) {
        const uint32_t* key = KeyAt(p, at);
        at += 4 * tree.KeyWords(key);
        const uint64_t id = LeafId(p, s, i);
        if (!Moves(id)) continue;
        ++moved;
        if (inserts)
            if (uint64_t r = inserts->Insert(key, static_cast<int64_t>(id))) return r;
    }
    *left = c - moved;
    if (moved == 0) return 0;
    // Pack the entries that stay, in order, and zero what they leave free.
    if (uint64_t r = tree.MakeHeld(offset, &p)) return r;
    *page = p;
    const uint32_t length = PageLength(p), ib = 1u << s;
    const uint32_t end = tree.variable ? VariableKeysEnd(p, s) : FIXED_LEAF_KEYS + c * tree.kb;
    uint32_t read = start, write = start, k = 0;
    for (uint32_t i = 0; i < c; ++i) {
        const uint32_t bytes = 4 * tree.KeyWords(KeyAt(p, read));
        const uint64_t id = LeafId(p, s, i);
        if (!Moves(id)) {
            std::memmove(p + write, p + read, bytes);
            SetLeafId(p, s, k++, id);
            write += bytes;
        }
        read += bytes;
    }
    std::memset(p + write, 0, end - write);
    std::memset(p + length - uint64_t{c} * ib, 0, uint64_t{c - k} * ib);
    SetPageCount(p, k);
    if (tree.variable) SetFreeWords(p, (length - write - k * ib) / 4);
    return tree.Write(offset, p);
}

uint64_t Purge::Relink(uint64_t neighbour, bool setNext, uint64_t to) {
    if (neighbour == 0) return 0;
    uint8_t* page = nullptr;
    if (uint64_t r = tree.Hold(neighbour, NEIGHBOUR_SLOT, &page)) return r;
    if (!IsLeaf(page)) return tree.Corrupt();
    if (setNext)
        SetNextLeaf(page, to);
    else
        SetPreviousLeaf(page, to);
    return tree.Write(neighbour, page);
}

// Frees an emptied child: a leaf leaves the chain first.
uint64_t Purge::Unlink(uint64_t offset) {
    uint8_t* page = nullptr;
    if (uint64_t r = tree.Read(offset, READ_SLOT, &page)) return r;
    if (IsLeaf(page)) {
        const uint64_t prev = PreviousLeaf(page), next = NextLeaf(page);
        if (uint64_t r = tree.Free(offset, page)) return r;
        if (uint64_t r = Relink(prev, true, next)) return r;
        return Relink(next, false, prev);
    }
    return tree.Free(offset, page);
}

uint64_t Purge::Pair(uint64_t leftOffset, uint64_t rightOffset, uint32_t* rightFirstKey, bool* joined) {
    *joined = false;
    uint8_t* l = nullptr;
    uint8_t* r = nullptr;
    if (uint64_t e = tree.Read(leftOffset, LEFT_SLOT, &l)) return e;
    if (uint64_t e = tree.Read(rightOffset, RIGHT_SLOT, &r)) return e;
    if (IsLeaf(l) != IsLeaf(r)) return tree.Corrupt();
    const bool leaf = IsLeaf(l);
    const uint64_t cl = PageCount(l), cr = PageCount(r), kb = tree.kb;
    const uint64_t need = leaf ? (cl + cr) * tree.FixedEntryBytes() : (kb + 8) * (cl + cr + 1) + 8;
    const uint64_t base = PageLength(l) - (leaf ? FIXED_LEAF_KEYS : 8);
    if (10 * need < 8 * base) {
        if (uint64_t e = tree.MakeHeld(leftOffset, &l)) return e;
        const uint64_t next = leaf ? NextLeaf(r) : 0;
        if (uint32_t code = MergeFixedPages(l, r, tree.s, tree.kb, rightFirstKey, true))
            return tree.Failure(code);
        if (uint64_t e = tree.Write(leftOffset, l)) return e;
        if (uint64_t e = tree.Free(rightOffset, r)) return e;
        if (uint64_t e = Relink(next, false, leftOffset)) return e;
        *joined = true;
        return 0;
    }
    // Balance (the leaf separator comes back as the right page's first key, the internal one
    // as the key rotated up); nothing is written when the counts already stand.
    uint32_t* separator = tree.CopyKey(KEY_SLOT, rightFirstKey);
    if (!separator) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t ll = PageLength(l), lr = PageLength(r);
    const uint64_t n = cl + cr;
    uint64_t target = (n * ll + (uint64_t{ll} + lr) / 2) / (uint64_t{ll} + lr);
    if (leaf && n >= 2) target = target < 1 ? 1 : target > n - 1 ? n - 1 : target;
    if (target == cl) return 0;
    if (uint64_t e = tree.MakeHeld(leftOffset, &l)) return e;
    if (uint64_t e = tree.MakeHeld(rightOffset, &r)) return e;
    if (uint32_t code = BalanceFixedPages(l, r, tree.s, separator, tree.kb)) return tree.Failure(code);
    if (uint64_t e = tree.Write(leftOffset, l)) return e;
    if (uint64_t e = tree.Write(rightOffset, r)) return e;
    std::memcpy(rightFirstKey, separator, kb);
    return 0;
}

uint64_t Purge::FixedPage(uint64_t offset, uint32_t depth, bool* kept, uint32_t* firstKey) {
    if (depth >= BTREE_MAX_DEPTH) return tree.Corrupt();
    uint8_t* page = nullptr;
    if (uint64_t r = tree.Read(offset, READ_SLOT, &page)) return r;
    const uint32_t w = tree.w, kb = tree.kb;
    if (IsLeaf(page)) {
        uint32_t left = 0;
        if (uint64_t r = FilterLeaf(offset, &page, &left)) return r;
        *kept = left > 0;
        if (left > 0) std::memcpy(firstKey, page + FIXED_LEAF_KEYS, kb);
        return 0;
    }
    // The children and their first keys; the page is read again when it is rebuilt.
    const uint32_t c = PageCount(page);
    std::vector<uint64_t> children(c + 1);
    for (uint32_t j = 0; j <= c; ++j) children[j] = ChildAt(page, j);
    std::vector<uint32_t> keys(static_cast<size_t>(c + 1) * w);
    std::vector<uint64_t> survivors;
    survivors.reserve(c + 1);
    std::vector<uint32_t> survivorKeys;
    survivorKeys.reserve(static_cast<size_t>(c + 1) * w);
    for (uint32_t j = 0; j <= c; ++j) {
        bool childKept = false;
        uint32_t* key = keys.data() + static_cast<size_t>(j) * w;
        if (uint64_t r = FixedPage(children[j], depth + 1, &childKept, key)) return r;
        if (!childKept) {
            if (uint64_t r = Unlink(children[j])) return r;
            continue;
        }
        if (!survivors.empty()) {
            bool joined = false;
            if (uint64_t r = Pair(survivors.back(), children[j], key, &joined)) return r;
            if (joined) continue;
        }
        survivors.push_back(children[j]);
        survivorKeys.insert(survivorKeys.end(), key, key + w);
    }
    if (survivors.empty()) {
        *kept = false;
        return 0;
    }
    *kept = true;
    std::memcpy(firstKey, survivorKeys.data(), kb);
    // Rebuild the page: child 0 is the first survivor, each separator the first key of the
    // child to its right.
    if (uint64_t r = tree.Read(offset, READ_SLOT, &page)) return r;
    const uint32_t length = PageLength(page), count = static_cast<uint32_t>(survivors.size() - 1);
    std::vector<uint8_t> image(length, 0);
    std::memcpy(image.data(), page, PAGE_HEADER_SIZE);
    SetPageCount(image.data(), count);
    if (count > 0)
        std::memcpy(image.data() + FIXED_INTERNAL_KEYS, survivorKeys.data() + w,
                    static_cast<size_t>(count) * kb);
    for (uint32_t j = 0; j <= count; ++j) SetChildAt(image.data(), j, survivors[j]);
    if (std::memcmp(image.data(), page, length) == 0) return 0;
    if (uint64_t r = tree.MakeHeld(offset, &page)) return r;
    std::memcpy(page, image.data(), length);
    return tree.Write(offset, page);
}

uint64_t Purge::RunFixed() {
    const uint64_t root = *tree.root;
    if (root == 0) return 0;
    SmallVector<uint32_t, 16> key;
    key.resize(tree.w);
    bool kept = false;
    if (uint64_t r = FixedPage(root, 0, &kept, key.data())) return r;
    if (!kept) {
        if (uint64_t r = Unlink(root)) return r;
        *tree.root = 0;
        return 0;
    }
    // A root without keys gives way to its only child.
    for (;;) {
        uint8_t* page = nullptr;
        if (uint64_t r = tree.Read(*tree.root, READ_SLOT, &page)) return r;
        if (IsLeaf(page) || PageCount(page) != 0) return 0;
        const uint64_t child = ChildAt(page, 0);
        if (uint64_t r = tree.Free(*tree.root, page)) return r;
        *tree.root = child;
    }
}

// --- variable-length keys ---------------------------------------------------------------------

uint64_t Purge::NewLevelPage(const uint32_t* key, uint8_t** page, uint64_t* offset) {
    const uint32_t size = BTreePageSize(20ull * tree.w + 4ull * VariableWords(key) + 64, tree.unit);
    if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    if (uint64_t r = tree.Allocate(size, READ_SLOT, page, offset)) return r;
    const uint32_t length = PageLength(*page);
    std::memset(*page + 4, 0, length - 4);
    le::Put<uint16_t>(*page + 4, PAGE_TAG_INTERNAL);
    Put32(*page + 8, (length - 20) / 4);
    return 0;
}

uint64_t Purge::AddToLevel(size_t level, const uint32_t* key, uint64_t child) {
    const uint32_t words = VariableWords(key);
    if (level == levels.size()) {
        // No level above: a new top page over the current root and the child.
        uint8_t* page = nullptr;
        uint64_t offset = 0;
        if (uint64_t r = NewLevelPage(key, &page, &offset)) return r;
        SetChildAt(page, 0, currentRoot);
        if (uint32_t code = InsertVariableEntry(page, tree.s, key, 0, child, false))
            return tree.Failure(code);
        levels.push_back({offset, page});
        currentRoot = offset;
        return tree.Write(offset, page);
    }
    Level& open = levels[level];
    uint8_t* page = open.page;
    if (FreeWords(page) >= uint64_t{words} + 2 && PageCount(page) < MAX_PAGE_ENTRIES) {
        if (uint32_t code = InsertVariableEntry(page, tree.s, key, 0, child, false))
            return tree.Failure(code);
        return tree.Write(open.offset, page);
    }
    const uint32_t c = PageCount(page);
    if (c > 2) {
        // A new open page at this level takes the old page's last child and the new entry;
        // the old page's last key climbs with the new page.
        uint32_t at = 0;
        const uint32_t* last = tree.KeyOf(page, c - 1, &at);
        std::vector<uint32_t> carried(last, last + VariableWords(last));
        const uint64_t lastChild = ChildAt(page, c);
        if (uint32_t code = RemoveVariableEntry(page, tree.s, at, c - 1, false)) return tree.Failure(code);
        if (uint64_t r = tree.Write(open.offset, page)) return r;
        uint8_t* fresh = nullptr;
        uint64_t offset = 0;
        if (uint64_t r = NewLevelPage(key, &fresh, &offset)) return r;
        SetChildAt(fresh, 0, lastChild);
        if (uint32_t code = InsertVariableEntry(fresh, tree.s, key, 0, child, false))
            return tree.Failure(code);
        if (uint64_t r = tree.Write(offset, fresh)) return r;
        levels[level] = {offset, fresh};
        return AddToLevel(level + 1, carried.data(), offset);
    }
    // Grow a page of at most two keys; its parent's pointer (or the root) follows it.
    const uint64_t wanted = PageLength(page) + 4ull * words + 4ull * ((5ull - c) * (tree.w + 2) + 2);
    const uint32_t size = BTreePageSize(wanted, tree.unit);
    if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint64_t moved = open.offset;
    if (uint64_t r = tree.Resize(open.offset, size, READ_SLOT, &page, &moved)) return r;
    if (uint32_t code = InsertVariableEntry(page, tree.s, key, 0, child, false)) return tree.Failure(code);
    if (uint64_t r = tree.Write(moved, page)) return r;
    const uint64_t was = open.offset;
    levels[level] = {moved, page};
    if (moved != was && currentRoot == was) currentRoot = moved;
    if (moved != was && level + 1 < levels.size()) {
        Level& parent = levels[level + 1];
        const uint32_t pc = PageCount(parent.page);
        if (ChildAt(parent.page, pc) != was) return tree.Corrupt();
        SetChildAt(parent.page, pc, moved);
        return tree.Write(parent.offset, parent.page);
    }
    return 0;
}

uint64_t Purge::RunVariable() {
    const uint64_t root = *tree.root;
    if (root == 0) return 0;
    uint64_t leaf = 0;
    if (uint64_t r = FreeBTreeInternalsOf(tree, root, &leaf, 0)) return r;
    *tree.root = 0;
    const uint32_t s = tree.s, ib = 1u << s;
    const uint64_t limit = tree.PageLimit();
    uint64_t keptOffset = 0; // K: the last kept leaf
    uint8_t* keptPage = nullptr;
    std::set<uint64_t> visited; // a chain that comes back is damaged
    for (uint64_t steps = 0; leaf != 0; ++steps) {
        if (steps > limit || !visited.insert(leaf).second) return tree.Corrupt();
        uint8_t* page = nullptr;
        if (uint64_t r = ReadMemoryPage(tree, leaf, READ_SLOT, &page, true)) return r;
        if (!IsLeaf(page)) return tree.Corrupt();
        const uint64_t next = NextLeaf(page);
        uint32_t left = 0;
        if (uint64_t r = FilterLeaf(leaf, &page, &left)) return r;
        if (left == 0) {
            if (uint64_t r = tree.Free(leaf, page)) return r;
            leaf = next;
            continue;
        }
        if (keptPage) {
            const uint64_t usedHere = PageLength(page) - 4ull * FreeWords(page);
            const uint64_t usedKept = PageLength(keptPage) - 4ull * FreeWords(keptPage);
            if (uint64_t{PageLength(keptPage)} * 80 + 2800 > (usedHere + usedKept) * 100 &&
                PageCount(keptPage) + uint64_t{left} <= MAX_PAGE_ENTRIES) {
                if (uint32_t code = MergeVariablePages(keptPage, page, s, nullptr, true))
                    return tree.Failure(code);
                if (uint64_t r = tree.Write(keptOffset, keptPage)) return r;
                if (uint64_t r = tree.Free(leaf, page)) return r;
                leaf = next;
                continue;
            }
        }
        // This leaf becomes K: linked behind the old K, shrunk when more than half is free.
        if (uint64_t r = tree.MakeHeld(leaf, &page)) return r;
        SetPreviousLeaf(page, keptOffset);
        if (keptPage) {
            SetNextLeaf(keptPage, leaf);
            if (uint64_t r = tree.Write(keptOffset, keptPage)) return r;
        }
        const uint64_t length = PageLength(page), used = length - 4ull * FreeWords(page);
        if (2 * 4ull * FreeWords(page) > length) {
            const uint32_t c = PageCount(page);
            const uint64_t room = c < 5 ? (5ull - c) * (4ull * tree.w + ib) : 0;
            const uint32_t size = BTreePageSize(used + room, tree.unit);
            if (size != 0 && uint64_t{size} + tree.unit < length) {
                uint64_t same = leaf;
                if (uint64_t r = tree.Resize(leaf, size, READ_SLOT, &page, &same)) return r;
                if (same != leaf) return tree.Corrupt();
            }
        }
        if (uint64_t r = tree.Write(leaf, page)) return r;
        if (currentRoot == 0) {
            currentRoot = leaf;
        } else {
            std::vector<uint32_t> key(KeyAt(page, VARIABLE_LEAF_KEYS),
                                      KeyAt(page, VARIABLE_LEAF_KEYS) +
                                          VariableWords(KeyAt(page, VARIABLE_LEAF_KEYS)));
            if (uint64_t r = AddToLevel(0, key.data(), leaf)) return r;
        }
        keptOffset = leaf;
        keptPage = page;
        leaf = next;
    }
    if (keptPage) {
        SetNextLeaf(keptPage, 0);
        if (uint64_t r = tree.Write(keptOffset, keptPage)) return r;
    }
    *tree.root = currentRoot;
    return 0;
}

} // namespace

uint64_t btree_impl::FreeBTreeInternalsOf(Tree& tree, uint64_t offset, uint64_t* firstLeaf, uint32_t depth) {
    *firstLeaf = 0;
    if (offset == 0) return 0;
    if (depth >= BTREE_MAX_DEPTH) return tree.Corrupt();
    uint8_t* page = nullptr;
    if (uint64_t r = ReadMemoryPage(tree, offset, READ_SLOT, &page, false)) return r;
    if (IsLeaf(page)) {
        *firstLeaf = offset;
        return 0;
    }
    const uint32_t c = PageCount(page);
    std::vector<uint64_t> children(c + 1);
    for (uint32_t j = 0; j <= c; ++j) children[j] = ChildAt(page, j);
    const uint32_t length = PageLength(page);
    // Children of one page lie at one depth: once the first is a leaf, the others are too.
    bool leaves = false;
    for (uint32_t j = 0; j <= c; ++j) {
        if (children[j] == 0) return tree.Corrupt();
        if (leaves) continue;
        uint64_t leaf = 0;
        if (uint64_t r = FreeBTreeInternalsOf(tree, children[j], &leaf, depth + 1)) return r;
        if (j == 0) {
            *firstLeaf = leaf;
            leaves = leaf == children[0];
        }
    }
    return tree.manager->FreePage(true, offset, length);
}

namespace {

// Runs body with the memory-file pages it frees given back to the chain together at its end.
template <class Body> uint64_t InReleaseBatch(AtomicManager* manager, Body body) {
    manager->BeginReleaseBatch();
    const uint64_t result = Guarded(manager, body);
    const uint64_t released = manager->EndReleaseBatch();
    return result ? result : released;
}

} // namespace

uint64_t FreeBTreeInternals(AtomicManager* manager, uint64_t offset, uint64_t* firstLeaf, uint32_t depth) {
    return InReleaseBatch(manager, [&]() -> uint64_t {
        // The walk needs only the page tags and child arrays, which every B+Tree shares: it
        // checks pages as fixed pages of one-word keys do not ask more than that.
        Tree tree(manager->table, manager, 0, true, manager->pageSize);
        tree.w = 0;
        tree.kb = 0;
        return FreeBTreeInternalsOf(tree, offset, firstLeaf, depth);
    });
}

uint64_t BTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                             uint32_t index, UInt64AVLTree* first, UInt64AVLTree* second) {
    return InReleaseBatch(manager, [&]() -> uint64_t {
        Tree tree(&table, manager, index, true, manager->pageSize);
        if (uint64_t r = tree.Open()) return r;
        if (tree.variable) return FormatEngineError(tree.record, ENGINE_INVALID_RANGE);
        Purge purge(tree, &table, indexHeader, first, second);
        return purge.RunFixed();
    });
}

uint64_t BTreePurgeObjectIdsVariable(Table& table, const IndexFileHeader_tag* indexHeader,
                                     AtomicManager* manager, uint32_t index, UInt64AVLTree* first,
                                     UInt64AVLTree* second) {
    return InReleaseBatch(manager, [&]() -> uint64_t {
        Tree tree(&table, manager, index, true, manager->pageSize);
        if (uint64_t r = tree.Open()) return r;
        if (!tree.variable) return FormatEngineError(tree.record, ENGINE_INVALID_RANGE);
        Purge purge(tree, &table, indexHeader, first, second);
        return purge.RunVariable();
    });
}
