// B+Tree insertion: the entry goes into its leaf; a full leaf splits with a bias toward the
// end of the key range it lies at, separators climb into the parents (splitting them in turn,
// or growing a variable page of fewer than two keys), and a split root gets a new root.
#include "core/check.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree.h"

#include <cstring>
#include <new>
#include <vector>

using namespace btree_impl;

namespace {

// Work slots of an insertion.
constexpr unsigned PAGE_SLOT = 0;      // descent, the page being split
constexpr unsigned NEW_SLOT = 1;       // a new page (index-file space)
constexpr unsigned NEIGHBOUR_SLOT = 2; // an outer leaf neighbour, a grandparent
constexpr unsigned SEPARATOR_SLOT = 3; // the separator carried upward
// An internal split still needs the incoming separator after it has copied out the key it
// promotes, so the two keys have separate slots. FinishInternalSplit swaps the slots once the
// level is done.
constexpr unsigned PROMOTED_SLOT = 4;  // the key promoted by an internal split

// Where the splitting leaf lies in the leaf chain. It is chosen once in Run and then also sets the
// bias of each internal split further up the same path.
enum class SplitKind { First, Last, Middle };

// One entry of a variable page gathered for a split: key words in a side store.
struct Gathered {
    // An offset rather than a pointer, so it stays valid if the store reallocates while keys are
    // appended.
    uint32_t at;    // word offset of the key in the store
    uint32_t words; // key words
    uint64_t item;  // object ID (leaves) or the child right of the key (internal pages)
};

// A variable leaf split in the making: the gathered entries, where the new one lies, how many go
// left, and which side the new page takes.
struct VariableSplit {
    std::vector<uint32_t> store;
    std::vector<Gathered> items;
    size_t newIndex = 0;
    size_t n = 0;
    // Both sums count key words plus the ID words of each entry, so four times a sum is the byte
    // size of that part without the page header.
    uint64_t leftWords = 0, totalWords = 0;
    bool newTakesLeft = false;
};

void GatherVariableLeaf(const uint8_t* old, uint32_t s, const uint32_t* key, uint32_t k, int64_t objectId,
                        VariableSplit* split);
size_t VariableSplitPoint(const std::vector<Gathered>& items, uint32_t idWords, int64_t target);

// Holds the state of a single insertion. A split leaves its result in separator, hang and
// hangLeft, and Propagate hands these to the parent, whose own split overwrites them for the level
// above. Callers therefore make a new Inserter for each key.
class Inserter {
public:
    explicit Inserter(Tree& t) : tree(t) {}

    // With kept: *kept receives the leaf that took the entry when no page split (else 0), and
    // upper the least separator above it on the path.
    uint64_t Run(const uint32_t* key, int64_t objectId, uint64_t* kept = nullptr,
                 std::vector<uint32_t>* upper = nullptr);
    // The entry into the leaf at leafOffset (read into PAGE_SLOT) that key routes to; false in
    // *split when the leaf had room and took it.
    uint64_t IntoLeaf(uint8_t* leaf, uint64_t leafOffset, const uint32_t* key, int64_t objectId, bool* split);

private:
    uint64_t NewRoot(const uint32_t* key, int64_t objectId);
    bool LeafHasRoom(const uint8_t* leaf, uint32_t keyWords) const;
    bool InternalHasRoom(const uint8_t* page, uint32_t keyWords) const;
    // Leaves use objectId and internal pages use child; the caller passes 0 for the other. The
    // left flag reaches variable pages alone, which is why the fixed splits always report hangLeft
    // as false.
    uint32_t InsertEntry(uint8_t* page, const uint32_t* key, uint64_t objectId, uint64_t child,
                         bool left) const {
        return tree.variable ? InsertVariableEntry(page, tree.s, key, objectId, child, left)
                             : InsertFixedEntry(page, tree.s, key, tree.kb, objectId, child);
    }
    uint64_t SplitFixedLeaf(uint8_t* old, uint64_t oldOffset, const uint32_t* key, int64_t objectId);
    uint64_t SplitVariableLeaf(uint8_t* old, uint64_t oldOffset, const uint32_t* key, int64_t objectId);
    uint32_t NewVariableLeafSize(const VariableSplit& split, uint32_t lo, int64_t t0) const;
    uint64_t RelinkOuterLeaf(uint64_t outer, uint64_t offset, bool newTakesLeft);
    uint64_t SplitFixedInternal(uint8_t* old, uint64_t oldOffset);
    uint64_t SplitVariableInternal(uint8_t* old, uint64_t oldOffset);
    uint64_t Propagate(const PathStep* path, uint32_t depth);
    uint64_t FinishInternalSplit(uint8_t* old, uint64_t oldOffset, uint8_t* page, uint64_t offset,
                                 uint32_t* promoted, bool newTakesLeft);
    // Copies the key because its source does not last: a fixed split passes a pointer into the
    // page in NEW_SLOT, which the next level reuses, and a variable split passes one into a local
    // store.
    uint64_t SetSeparator(const uint32_t* key) {
        separator = tree.CopyKey(SEPARATOR_SLOT, key);
        return separator ? 0 : tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Lays a variable page out afresh from gathered entries [first, last): leaves with IDs,
    // internal pages with child0 and the child right of each key.
    void FillVariable(uint8_t* page, bool leaf, const std::vector<uint32_t>& store,
                      const std::vector<Gathered>& items, size_t first, size_t last, uint64_t child0) const;

    Tree& tree;
    SplitKind kind = SplitKind::Middle;
    uint32_t* separator = nullptr; // the separator that the split above must take
    // Offset of the page created by the latest split. The parent has no reference to it until the
    // separator is inserted there.
    uint64_t hang = 0;             // the page that goes with it
    // True when the new page took the lower keys. The old page then holds the upper part, so the
    // parent's existing child reference has to end up right of the separator.
    bool hangLeft = false;         // hang left of the separator (variable keys)
};

// Checks room for one more entry without changing the page. IntoLeaf relies on the answer to
// choose between inserting in place and asking for a split.
bool Inserter::LeafHasRoom(const uint8_t* leaf, uint32_t keyWords) const {
    const uint32_t c = PageCount(leaf);
    if (c + 1 > MAX_PAGE_ENTRIES) return false;
    // An ID takes 1 << s bytes, so it is counted in words here. With s = 3 it needs 2 words, and a
    // key of 6 words fits if at least 8 words are free.
    if (tree.variable) return FreeWords(leaf) >= uint64_t{keyWords} + (1u << tree.s) / 4;
    return FIXED_LEAF_KEYS + (c + 1ull) * tree.FixedEntryBytes() <= PageLength(leaf);
}

bool Inserter::InternalHasRoom(const uint8_t* page, uint32_t keyWords) const {
    const uint32_t c = PageCount(page);
    if (c + 1 > MAX_PAGE_ENTRIES) return false;
    // The 2 extra words are the 8-byte child reference that comes with each key.
    if (tree.variable) return FreeWords(page) >= uint64_t{keyWords} + 2;
    return (tree.kb + 8ull) * (c + 1) + 16 <= PageLength(page);
}

// Creates the first page of an empty tree, a leaf that is also the root. Both links stay zero from
// the memset, which marks it as having no neighbours.
uint64_t Inserter::NewRoot(const uint32_t* key, int64_t objectId) {
    const uint32_t size = tree.variable ? tree.FirstPageSize(tree.KeyWords(key)) : tree.fixedSize;
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (uint64_t r = tree.Allocate(size, NEW_SLOT, &page, &offset)) return r;
    const uint32_t length = PageLength(page);
    std::memset(page + 4, 0, length - 4);
    le::Put<uint16_t>(page + 4, PAGE_TAG_LEAF);
    // The memset left the free-word count at zero, which would read as a full page, so a variable
    // leaf gets its real count before the first entry goes in.
    if (tree.variable) Put32(page + 24, (length - VARIABLE_LEAF_KEYS) / 4);
    if (uint32_t code = InsertEntry(page, key, static_cast<uint64_t>(objectId), 0, false))
        return tree.Failure(code);
    // The root is set after the write has succeeded, so a failure up to here leaves the tree empty
    // as it was.
    if (uint64_t r = tree.Write(offset, page)) return r;
    *tree.root = offset;
    return 0;
}

uint64_t Inserter::IntoLeaf(uint8_t* leaf, uint64_t leafOffset, const uint32_t* key, int64_t objectId,
                            bool* split) {
    *split = false;
    uint32_t at = 0;
    // LowerBound gives both the entry index, which finds the ID, and the byte offset of the key.
    // The index must be checked against the count first, since a key above all entries has no
    // stored key to compare with.
    const uint32_t pos = tree.LowerBound(leaf, key, &at);
    if (pos < PageCount(leaf) && tree.Compare(KeyAt(leaf, at), key) == 0) {
        const int64_t stored = static_cast<int64_t>(LeafId(leaf, tree.s, pos));
        // The error carries the ID already stored under the key as well as the rejected one.
        // Nothing has been changed at this point.
        return FormatEngineError(tree.record, ENGINE_DUPLICATE_KEY, tree.table->name, nullptr, stored,
                                 objectId, tree.index);
    }
    if (LeafHasRoom(leaf, tree.KeyWords(key))) {
        // MakeHeld comes before the first change and receives the address of the pointer, so the
        // page is edited through whatever leaf refers to afterwards.
        if (uint64_t r = tree.MakeHeld(leafOffset, &leaf)) return r;
        if (uint32_t code = InsertEntry(leaf, key, static_cast<uint64_t>(objectId), 0, false))
            return tree.Failure(code);
        return tree.Write(leafOffset, leaf);
    }
    *split = true;
    // The leaf is untouched on this path, so the caller can go on to split the same page it passed
    // in.
    return 0;
}

// Descends to the leaf and tries to insert there. If that needs a split, it picks the bias, splits
// the leaf and lets Propagate carry the separator up the recorded path.
uint64_t Inserter::Run(const uint32_t* key, int64_t objectId, uint64_t* kept, std::vector<uint32_t>* upper) {
    if (kept) *kept = 0;
    // An empty tree leaves *kept at 0, so a run of inserts descends once more for its second key.
    if (*tree.root == 0) return NewRoot(key, objectId);
    PathStep path[BTREE_MAX_DEPTH];
    uint32_t depth = 0;
    uint8_t* leaf = nullptr;
    uint64_t leafOffset = 0;
    if (uint64_t r = tree.Descend(key, path, &depth, PAGE_SLOT, &leaf, &leafOffset, kept ? upper : nullptr))
        return r;
    bool split = false;
    if (uint64_t r = IntoLeaf(leaf, leafOffset, key, objectId, &split)) return r;
    if (!split) {
        if (kept) *kept = leafOffset;
        return 0;
    }
    // An empty leaf that still has no room cannot be helped by a split, as each side must end up
    // with an entry.
    if (PageCount(leaf) == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    const uint64_t prev = PreviousLeaf(leaf), next = NextLeaf(leaf);
    // A lone leaf has neither neighbour and counts as Middle. First means the leftmost of several
    // leaves and Last the rightmost, where descending or ascending keys keep arriving.
    kind = prev == 0 && next != 0   ? SplitKind::First
           : prev != 0 && next == 0 ? SplitKind::Last
                                    : SplitKind::Middle;
    const uint64_t r = tree.variable ? SplitVariableLeaf(leaf, leafOffset, key, objectId)
                                     : SplitFixedLeaf(leaf, leafOffset, key, objectId);
    if (r) return r;
    return Propagate(path, depth);
}

// Moves the top f entries to a new page on the right and keeps the rest in place. The new key then
// goes to whichever page covers it, and the first key of the new page becomes the separator.
uint64_t Inserter::SplitFixedLeaf(uint8_t* old, uint64_t oldOffset, const uint32_t* key, int64_t objectId) {
    if (uint64_t r = tree.MakeHeld(oldOffset, &old)) return r;
    const uint32_t c = PageCount(old), lo = PageLength(old), kb = tree.kb, s = tree.s;
    const uint32_t e = tree.FixedEntryBytes();
    if (c < 2) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (uint64_t r = tree.Allocate(tree.fixedSize, NEW_SLOT, &page, &offset)) return r;
    const uint32_t ln = PageLength(page);
    // f is the number of entries to move right. With c = 100 and two pages of equal length, First
    // starts at 100, Last at 25 and Middle at 50; the limits below then lower First to at most 99.
    uint64_t f;
    if (kind == SplitKind::First)
        f = 2ull * c * ln / (uint64_t{lo} + ln);
    else if (kind == SplitKind::Last)
        f = uint64_t{c} * ln / (2 * (uint64_t{lo} + ln));
    else
        f = uint64_t{c} * ln / (uint64_t{lo} + ln);
    if (f < 1) f = 1;
    if (kind != SplitKind::Last) {
        // cap is how many entries the new page can hold. Stopping at cap - 1 leaves a place for
        // the new entry should it belong there.
        const uint64_t cap = ln >= FIXED_LEAF_KEYS ? (ln - FIXED_LEAF_KEYS) / e : 0;
        if (f >= cap)
            f = cap > 0 ? cap - 1 : 0;
        else if (f >= c)
            f = c - 1;
    }
    // Both pages keep an entry and the one that takes the new entry has room for it.
    if (f > c - 1) f = c - 1;
    while (f > 1 && FIXED_LEAF_KEYS + (f + 1) * e > ln) --f;
    // Even a single moved entry plus the new one does not fit, so the split is refused before
    // either page is changed. The old page needs no such test: it gives up at least one entry and
    // gains at most one.
    if (f < 1 || FIXED_LEAF_KEYS + (f + 1) * e > ln) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    const uint32_t moved = static_cast<uint32_t>(f), kept = c - moved;
    std::memset(page + 4, 0, ln - 4);
    le::Put<uint16_t>(page + 4, PAGE_TAG_LEAF);
    SetPageCount(page, moved);
    // Read before the old leaf's link is redirected to the new page; the right neighbour is needed
    // again further down.
    const uint64_t next = NextLeaf(old);
    SetPreviousLeaf(page, oldOffset);
    SetNextLeaf(page, next);
    std::memcpy(page + FIXED_LEAF_KEYS, old + FIXED_LEAF_KEYS + kept * kb, static_cast<size_t>(moved) * kb);
    for (uint32_t i = 0; i < moved; ++i) SetLeafId(page, s, i, LeafId(old, s, kept + i));
    std::memset(old + FIXED_LEAF_KEYS + kept * kb, 0, static_cast<size_t>(moved) * kb);
    // IDs are stored downward from the page end, so those of the highest entries lie at the lowest
    // addresses. The moved ones therefore start at the far end of the ID area, c IDs below the
    // page end.
    std::memset(old + lo - (uint64_t{c} << s), 0, uint64_t{moved} << s);
    SetPageCount(old, kept);
    SetNextLeaf(old, offset);
    // A key between the two parts goes to the old page, so the first key of the new page stays
    // what it was and can serve as the separator. Equality cannot occur, because IntoLeaf has
    // already rejected duplicates.
    uint8_t* target = tree.Compare(KeyAt(page, FIXED_LEAF_KEYS), key) < 0 ? page : old;
    if (uint32_t code = InsertEntry(target, key, static_cast<uint64_t>(objectId), 0, false))
        return tree.Failure(code);
    if (uint64_t r = tree.Write(oldOffset, old)) return r;
    if (uint64_t r = tree.Write(offset, page)) return r;
    // The former right neighbour still points back at the old leaf. It has to name the new page,
    // or a backward walk over the leaves would skip the moved entries.
    if (next != 0) {
        uint8_t* neighbour = nullptr;
        if (uint64_t r = tree.Hold(next, NEIGHBOUR_SLOT, &neighbour)) return r;
        if (!IsLeaf(neighbour)) return tree.Corrupt();
        SetPreviousLeaf(neighbour, offset);
        if (uint64_t r = tree.Write(next, neighbour)) return r;
    }
    hang = offset;
    hangLeft = false;
    return SetSeparator(KeyAt(page, FIXED_LEAF_KEYS));
}

void Inserter::FillVariable(uint8_t* page, bool leaf, const std::vector<uint32_t>& store,
                            const std::vector<Gathered>& items, size_t first, size_t last,
                            uint64_t child0) const {
    const uint32_t length = PageLength(page);
    const uint32_t start = leaf ? VARIABLE_LEAF_KEYS : VARIABLE_INTERNAL_KEYS;
    // Keep the header (and a leaf's links), clear the rest.
    std::memset(page + (leaf ? 24 : 8), 0, length - (leaf ? 24 : 8));
    // Keys are packed upward from here, while IDs or children fill the page from its end; what
    // lies between them is the free space.
    uint32_t at = start;
    for (size_t i = first; i < last; ++i) {
        std::memcpy(page + at, store.data() + items[i].at, 4ull * items[i].words);
        at += 4 * items[i].words;
    }
    const uint32_t count = static_cast<uint32_t>(last - first);
    SetPageCount(page, count);
    if (leaf) {
        for (uint32_t i = 0; i < count; ++i) SetLeafId(page, tree.s, i, items[first + i].item);
    } else {
        // An internal page has one child more than it has keys. Child 0 covers what lies below the
        // first key and is passed separately, as a gathered item carries just the child to its
        // right.
        SetChildAt(page, 0, child0);
        for (uint32_t i = 0; i < count; ++i) SetChildAt(page, i + 1, items[first + i].item);
    }
    // Bytes taken at the page end: one ID per entry in a leaf, or count + 1 children of 8 bytes
    // each in an internal page.
    const uint64_t trailing = leaf ? uint64_t{count} << tree.s : 8ull * (count + 1);
    SetFreeWords(page, static_cast<uint32_t>((length - at - trailing) / 4));
}

// The entries of a full variable leaf with the new one in its place: key words in one store.
void GatherVariableLeaf(const uint8_t* old, uint32_t s, const uint32_t* key, uint32_t k, int64_t objectId,
                        VariableSplit* split) {
    const uint32_t c = PageCount(old);
    split->store.reserve((VariableKeysEnd(old, s) - VARIABLE_LEAF_KEYS) / 4 + k);
    split->items.reserve(c + 1);
    auto add = [&](const uint32_t* words, uint32_t n, uint64_t id) {
        split->items.push_back({static_cast<uint32_t>(split->store.size()), n, id});
        split->store.insert(split->store.end(), words, words + n);
    };
    bool placed = false;
    uint32_t at = VARIABLE_LEAF_KEYS;
    for (uint32_t i = 0; i < c; ++i) {
        const uint32_t* stored = KeyAt(old, at);
        // Variable keys have no fixed stride, so the scan walks them in order and places the new
        // one before the first larger key.
        if (!placed && CompareVariableKeys(stored, key) > 0) {
            split->newIndex = split->items.size();
            add(key, k, static_cast<uint64_t>(objectId));
            placed = true;
        }
        add(stored, VariableWords(stored), LeafId(old, s, i));
        at += 4 * VariableWords(stored);
    }
    // The new key is above all stored ones and goes last.
    if (!placed) {
        split->newIndex = split->items.size();
        add(key, k, static_cast<uint64_t>(objectId));
    }
    split->store[split->items[split->newIndex].at] = k; // a count word of 0 is stored as 1
}

// How many entries go left: the running sum of entry words stops at the target, taking the
// entry that crosses it when that lands closer; at least one entry on each side.
size_t VariableSplitPoint(const std::vector<Gathered>& items, uint32_t idWords, int64_t target) {
    // The caller supplies at least two entries, the new one and one already stored; otherwise the
    // limits at the end could not leave an entry on each side.
    const size_t total = items.size();
    int64_t sum = 0;
    size_t n = 0;
    for (; n < total; ++n) {
        const int64_t e = items[n].words + idWords;
        if (sum + e < target) {
            sum += e;
            continue;
        }
        // With entries of 5 words and a target of 12, the sum stops at 10 because 15 would
        // overshoot by 3 and 10 falls short by 2, which gives n = 2. With a target of 13 and at
        // least four entries, 15 is closer and n becomes 3.
        if (n == 0 || (sum + e - target < target - sum && n + 1 < total)) {
            sum += e;
            ++n;
        }
        break;
    }
    if (n == 0) n = 1;
    if (n >= total) n = total - 1;
    return n;
}

// The size of the new leaf of a split: its part, room for five entries, then the size rule; 0
// when the parts do not fit.
uint32_t Inserter::NewVariableLeafSize(const VariableSplit& split, uint32_t lo, int64_t t0) const {
    const uint32_t idWords = (1u << tree.s) / 4;
    const size_t total = split.items.size();
    const bool newInLeft = split.newIndex < split.n;
    // Counts the entries of the new page that were already stored, leaving out the one being
    // inserted.
    const uint32_t partExisting = split.newTakesLeft
                                      ? static_cast<uint32_t>(split.n) - (newInLeft ? 1 : 0)
                                      : static_cast<uint32_t>(total - split.n) - (newInLeft ? 0 : 1);
    const uint64_t partWords = split.newTakesLeft ? split.leftWords : split.totalWords - split.leftWords;
    const int64_t leftSum = static_cast<int64_t>(split.leftWords);
    int64_t wanted = split.newTakesLeft ? 4 * leftSum + 28 : 4 * (t0 - leftSum) + 28;
    // A small part gets spare room for further entries. With 3 existing entries, w = 10 and 1 ID
    // word, this adds 4 * 11 * 2 = 88 bytes.
    if (partExisting < 5) wanted += 4ll * (tree.w + idWords) * (5 - partExisting);
    // The estimate may fall below what the part really takes, so it is raised to that size before
    // the page size is chosen.
    if (wanted < static_cast<int64_t>(4 * partWords + 28)) wanted = static_cast<int64_t>(4 * partWords + 28);
    const uint32_t size = BTreePageSize(static_cast<uint64_t>(wanted), tree.unit);
    const uint64_t keptWords = split.newTakesLeft ? split.totalWords - split.leftWords : split.leftWords;
    // The old page keeps its length, so the part that stays must fit in it. If it does not, 0
    // makes the caller give up before a page is allocated.
    if (4 * keptWords + VARIABLE_LEAF_KEYS > lo) return 0;
    return size;
}

// The neighbour beyond the new leaf points at it instead of the old one.
uint64_t Inserter::RelinkOuterLeaf(uint64_t outer, uint64_t offset, bool newTakesLeft) {
    if (outer == 0) return 0;
    uint8_t* neighbour = nullptr;
    if (uint64_t r = tree.Hold(outer, NEIGHBOUR_SLOT, &neighbour)) return r;
    if (!IsLeaf(neighbour)) return tree.Corrupt();
    if (newTakesLeft)
        SetNextLeaf(neighbour, offset);
    else
        SetPreviousLeaf(neighbour, offset);
    return tree.Write(outer, neighbour);
}

// Gathers all entries with the new key among them, picks a split point by size, and then rewrites
// both pages from the gathered copy. The new page may go on either side, depending on which part
// the old page can hold.
uint64_t Inserter::SplitVariableLeaf(uint8_t* old, uint64_t oldOffset, const uint32_t* key,
                                     int64_t objectId) {
    if (uint64_t r = tree.MakeHeld(oldOffset, &old)) return r;
    const uint32_t idWords = (1u << tree.s) / 4;
    const uint32_t lo = PageLength(old), k = tree.KeyWords(key);
    VariableSplit split;
    GatherVariableLeaf(old, tree.s, key, k, objectId, &split);
    const size_t total = split.items.size();
    // Target words of the left part by the bias of the split.
    const int64_t t0 = static_cast<int64_t>((lo - 24) / 4) - FreeWords(old) + k;
    // With t0 = 400 words, First aims at 100 words on the left, Last at 300 and Middle at 200. The
    // sparser page is thus the one at the outer end of the key range.
    const int64_t target = kind == SplitKind::First ? t0 / 4 : kind == SplitKind::Last ? t0 - t0 / 4 : t0 / 2;
    split.n = VariableSplitPoint(split.items, idWords, target);
    for (size_t i = 0; i < total; ++i) {
        split.totalWords += split.items[i].words + idWords;
        if (i < split.n) split.leftWords += split.items[i].words + idWords;
    }
    // The old page keeps the left part if it fits there. If the left part is too large, the new
    // page takes it and the old one keeps the right part.
    split.newTakesLeft = 4 * split.leftWords > lo - VARIABLE_LEAF_KEYS;
    const uint32_t size = NewVariableLeafSize(split, lo, t0);
    if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);

    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (uint64_t r = tree.Allocate(size, NEW_SLOT, &page, &offset)) return r;
    std::memset(page + 4, 0, PageLength(page) - 4);
    le::Put<uint16_t>(page + 4, PAGE_TAG_LEAF);
    // Both links are read first because the branches below overwrite one of them in the old leaf.
    const uint64_t prev = PreviousLeaf(old), next = NextLeaf(old);
    uint8_t* left = split.newTakesLeft ? page : old;
    uint8_t* right = split.newTakesLeft ? old : page;
    if (split.newTakesLeft) {
        SetPreviousLeaf(page, prev);
        SetNextLeaf(page, oldOffset);
        SetPreviousLeaf(old, offset);
    } else {
        SetPreviousLeaf(page, oldOffset);
        SetNextLeaf(page, next);
        SetNextLeaf(old, offset);
    }
    // Refilling the old page in place is possible because its keys and IDs were copied into split
    // beforehand. The links just set survive, as FillVariable leaves a leaf's first 24 bytes
    // alone.
    FillVariable(left, true, split.store, split.items, 0, split.n, 0);
    FillVariable(right, true, split.store, split.items, split.n, total, 0);
    if (uint64_t r = tree.Write(oldOffset, old)) return r;
    if (uint64_t r = tree.Write(offset, page)) return r;
    if (uint64_t r = RelinkOuterLeaf(split.newTakesLeft ? prev : next, offset, split.newTakesLeft)) return r;
    hang = offset;
    hangLeft = split.newTakesLeft;
    // The first key of the right part separates the two leaves, whichever of them is the new page.
    return SetSeparator(split.store.data() + split.items[split.n].at);
}

uint64_t Inserter::FinishInternalSplit(uint8_t* old, uint64_t oldOffset, uint8_t* page, uint64_t offset,
                                       uint32_t* promoted, bool newTakesLeft) {
    if (uint64_t r = tree.Write(oldOffset, old)) return r;
    if (uint64_t r = tree.Write(offset, page)) return r;
    // The promoted key is the separator the next level takes, with the new page.
    std::swap(tree.slots[SEPARATOR_SLOT], tree.slots[PROMOTED_SLOT]);
    // The next level writes its own promoted key to PROMOTED_SLOT, so this one has to sit in the
    // other slot while it serves as the separator.
    separator = promoted;
    hang = offset;
    hangLeft = newTakesLeft;
    return 0;
}

// Splits into kept keys, one promoted key and moved keys. Unlike in a leaf split, the promoted key
// stays in neither page, and the child to its right becomes child 0 of the new page.
uint64_t Inserter::SplitFixedInternal(uint8_t* old, uint64_t oldOffset) {
    if (uint64_t r = tree.MakeHeld(oldOffset, &old)) return r;
    const uint32_t c = PageCount(old), lo = PageLength(old), kb = tree.kb;
    if (c < 1) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (uint64_t r = tree.Allocate(tree.fixedSize, NEW_SLOT, &page, &offset)) return r;
    const uint32_t ln = PageLength(page);
    uint64_t g;
    if (kind == SplitKind::Last) {
        g = uint64_t{ln} * c / (2 * (uint64_t{ln} + lo));
    } else {
        const uint64_t m = kind == SplitKind::First ? 2 : 1;
        // With c = 100 and equal page lengths, Middle gives g = 50: 50 keys move, key 49 is
        // promoted and 49 keys stay. Last gives 25 moved and 74 kept.
        g = m * ln * c / (uint64_t{ln} + lo);
        const uint64_t cap = ln >= 16 ? (ln - 16) / (kb + 8ull) : 0;
        if (g >= cap)
            g = cap > 0 ? cap - 1 : 0;
        else if (g >= c)
            g = c - 1;
    }
    if (g > c - 1) g = c - 1;
    // The page that takes the pending separator must have room for it.
    while (g > 0 && (kb + 8ull) * (g + 1) + 16 > ln) --g;
    const uint32_t moved = static_cast<uint32_t>(g), kept = c - moved - 1;
    // Copied now because the clearing below wipes this key in the old page.
    uint32_t* promoted = tree.CopyKey(PROMOTED_SLOT, KeyAt(old, FIXED_INTERNAL_KEYS + kept * kb));
    if (!promoted) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    std::memset(page + 4, 0, ln - 4);
    le::Put<uint16_t>(page + 4, PAGE_TAG_INTERNAL);
    SetPageCount(page, moved);
    std::memcpy(page + FIXED_INTERNAL_KEYS, old + FIXED_INTERNAL_KEYS + (kept + 1) * kb,
                static_cast<size_t>(moved) * kb);
    // Children kept + 1 .. c become children 0 .. moved of the new page (same downward order).
    std::memcpy(page + ln - 8ull * (moved + 1), old + lo - 8ull * (c + 1), 8ull * (moved + 1));
    std::memset(old + FIXED_INTERNAL_KEYS + kept * kb, 0, static_cast<size_t>(moved + 1) * kb);
    std::memset(old + lo - 8ull * (c + 1), 0, 8ull * (moved + 1));
    SetPageCount(old, kept);
    // The separator belongs right of the promoted key if it is larger. In the new page its child
    // then goes to the right of it, behind child 0, which came from the promoted key.
    uint8_t* target = CompareKeyWords(promoted, separator, tree.w) < 0 ? page : old;
    if (uint32_t code = InsertFixedEntry(target, tree.s, separator, kb, 0, hang)) return tree.Failure(code);
    return FinishInternalSplit(old, oldOffset, page, offset, promoted, false);
}

// Builds the full ordered sequence of keys and children first, with the separator included, and
// then deals it out to both pages. This way the key to promote can be the pending separator
// itself.
uint64_t Inserter::SplitVariableInternal(uint8_t* old, uint64_t oldOffset) {
    if (uint64_t r = tree.MakeHeld(oldOffset, &old)) return r;
    const uint32_t c = PageCount(old), lo = PageLength(old);
    const uint32_t sepWords = VariableWords(separator);
    // Combined sequence: the c keys with the separator in its place, and the c + 2 children.
    std::vector<uint32_t> store;
    std::vector<Gathered> items;
    store.reserve((VariableKeysEnd(old, 2) - VARIABLE_INTERNAL_KEYS) / 4 + sepWords);
    items.reserve(c + 1);
    const uint64_t child0 = ChildAt(old, 0);
    uint64_t firstChild = child0;
    uint32_t at = VARIABLE_INTERNAL_KEYS;
    bool placed = false;
    auto add = [&](const uint32_t* words, uint32_t n, uint64_t child) {
        items.push_back({static_cast<uint32_t>(store.size()), n, child});
        store.insert(store.end(), words, words + n);
    };
    // Runs one step past the last key, so a separator larger than all stored keys is still placed,
    // at the end.
    for (uint32_t i = 0; i <= c; ++i) {
        const uint32_t* stored = i < c ? KeyAt(old, at) : nullptr;
        if (!placed && (!stored || CompareVariableKeys(stored, separator) > 0)) {
            // The separator takes its ordered place; its page hangs to its right, or to its left
            // (taking the place of the child that was there, which moves right of the key).
            if (hangLeft) {
                // Say key k1 has child B on its right, and B has split with its lower part in new
                // page N. Inserting separator s after k1 turns "k1 B" into "k1 N s B": N takes B's
                // place and B moves right of s.
                const uint64_t displaced = items.empty() ? firstChild : items.back().item;
                if (items.empty())
                    firstChild = hang;
                else
                    items.back().item = hang;
                add(separator, sepWords, displaced);
            } else {
                add(separator, sepWords, hang);
            }
            placed = true;
        }
        if (!stored) break;
        add(stored, VariableWords(stored), ChildAt(old, i + 1));
        at += 4 * VariableWords(stored);
    }
    // Left slots by the bias, at least 1 and at most c - 1 of the c + 1 keys.
    uint32_t left = kind == SplitKind::First ? c / 4 : kind == SplitKind::Last ? c - c / 4 : c / 2;
    if (left < 1) left = 1;
    if (left > c - 1) left = c - 1;
    // Pages with fewer than two keys are grown by Propagate and do not reach this split; the check
    // also stops left from being used when its limits make no sense.
    if (c < 2) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint64_t leftKeyWords = 0, rightKeyWords = 0;
    for (uint32_t i = 0; i < left; ++i) leftKeyWords += items[i].words;
    // Starts at left + 1 because the promoted key is stored in neither part.
    for (size_t i = left + 1; i < items.size(); ++i) rightKeyWords += items[i].words;
    const uint32_t promotedWords = items[left].words;
    const uint32_t rightCount = static_cast<uint32_t>(items.size()) - left - 1;
    const uint64_t leftBytes = VARIABLE_INTERNAL_KEYS + 4 * leftKeyWords + 8ull * (left + 1);
    const uint64_t rightBytes = VARIABLE_INTERNAL_KEYS + 4 * rightKeyWords + 8ull * (rightCount + 1);
    const bool newTakesLeft = leftBytes > lo;
    // The part that does not go to the new page must fit in the old page's unchanged length.
    if ((newTakesLeft ? rightBytes : leftBytes) > lo) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    const int64_t m = 5 + static_cast<int64_t>(leftKeyWords) + 2ll * left;
    int64_t wanted = newTakesLeft
                         ? 4 * m + 12
                         : static_cast<int64_t>(lo & ~3u) +
                               4 * (static_cast<int64_t>(sepWords) - FreeWords(old) - m - promotedWords) + 20;
    const uint32_t partSlots = newTakesLeft ? left : rightCount;
    if (partSlots < 5) wanted += 4ll * (tree.w + 2) * (5 - partSlots);
    const uint64_t need = newTakesLeft ? leftBytes : rightBytes;
    // The estimate is signed and can fall below the real need, even below zero. Raising it here
    // ensures that the new page holds its part and that the cast gets no negative value.
    if (wanted < static_cast<int64_t>(need)) wanted = static_cast<int64_t>(need);
    const uint32_t size = BTreePageSize(static_cast<uint64_t>(wanted), tree.unit);
    if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (uint64_t r = tree.Allocate(size, NEW_SLOT, &page, &offset)) return r;
    std::memset(page + 4, 0, PageLength(page) - 4);
    le::Put<uint16_t>(page + 4, PAGE_TAG_INTERNAL);
    uint8_t* leftPage = newTakesLeft ? page : old;
    uint8_t* rightPage = newTakesLeft ? old : page;
    FillVariable(leftPage, false, store, items, 0, left, firstChild);
    // The child to the right of the promoted key becomes child 0 of the right page, so no child is
    // lost when that key moves up.
    FillVariable(rightPage, false, store, items, left + 1, items.size(), items[left].item);
    uint32_t* promoted = tree.CopyKey(PROMOTED_SLOT, store.data() + items[left].at);
    if (!promoted) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    return FinishInternalSplit(old, oldOffset, page, offset, promoted, newTakesLeft);
}

uint64_t Inserter::Propagate(const PathStep* path, uint32_t depth) {
    // Path entries run from the root at 0 down to the leaf's parent. With depth 2 the loop visits
    // levels 1 and 0, and level -1 means that the root itself has split. It ends as soon as some
    // level absorbs the separator.
    for (int32_t level = static_cast<int32_t>(depth) - 1;; --level) {
        const uint32_t sepWords = tree.KeyWords(separator);
        if (level < 0) {
            // The root split: a new root over the old root and the new page.
            const uint32_t size = tree.variable ? tree.FirstPageSize(sepWords) : tree.fixedSize;
            uint8_t* page = nullptr;
            uint64_t offset = 0;
            if (uint64_t r = tree.Allocate(size, NEW_SLOT, &page, &offset)) return r;
            const uint32_t length = PageLength(page);
            std::memset(page + 4, 0, length - 4);
            le::Put<uint16_t>(page + 4, PAGE_TAG_INTERNAL);
            if (tree.variable) Put32(page + 8, (length - 20) / 4);
            // The old root goes in as the single child first; inserting the separator then puts
            // the new page on the side that hangLeft names.
            SetChildAt(page, 0, *tree.root);
            if (uint32_t code = InsertEntry(page, separator, 0, hang, hangLeft)) return tree.Failure(code);
            if (uint64_t r = tree.Write(offset, page)) return r;
            *tree.root = offset;
            return 0;
        }
        const uint64_t parentOffset = path[level].offset;
        uint8_t* parent = nullptr;
        // Reuses the slot of the page split one level below, whose contents have been written by
        // now.
        if (uint64_t r = tree.Hold(parentOffset, PAGE_SLOT, &parent)) return r;
        if (IsLeaf(parent)) return tree.Corrupt();
        if (InternalHasRoom(parent, sepWords)) {
            if (uint32_t code = InsertEntry(parent, separator, 0, hang, hangLeft)) return tree.Failure(code);
            return tree.Write(parentOffset, parent);
        }
        if (tree.variable && PageCount(parent) < 2) {
            // Grow a page of fewer than two keys instead of splitting it.
            const int64_t wanted = static_cast<int64_t>(PageLength(parent)) +
                                   4 * (static_cast<int64_t>(sepWords) - FreeWords(parent)) + 12;
            const uint32_t size = BTreePageSize(static_cast<uint64_t>(wanted), tree.unit);
            if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
            uint64_t moved = parentOffset;
            // Resizing may give the page a new offset. In that case the reference from above,
            // either the root or the grandparent's child entry, must follow it.
            if (uint64_t r = tree.Resize(parentOffset, size, PAGE_SLOT, &parent, &moved)) return r;
            if (uint32_t code = InsertEntry(parent, separator, 0, hang, hangLeft)) return tree.Failure(code);
            if (uint64_t r = tree.Write(moved, parent)) return r;
            if (moved == parentOffset) return 0;
            if (level == 0) {
                *tree.root = moved;
                return 0;
            }
            uint8_t* grand = nullptr;
            if (uint64_t r = tree.Hold(path[level - 1].offset, NEIGHBOUR_SLOT, &grand)) return r;
            // A page with n keys has children 0 to n, so an index equal to the count is valid. The
            // entry must still name the page's former offset, or the path does not match the tree.
            if (IsLeaf(grand) || path[level - 1].child > PageCount(grand) ||
                ChildAt(grand, path[level - 1].child) != parentOffset)
                return tree.Corrupt();
            SetChildAt(grand, path[level - 1].child, moved);
            // The grandparent gains no key, only a changed child reference, so nothing climbs any
            // further.
            return tree.Write(path[level - 1].offset, grand);
        }
        const uint64_t r = tree.variable ? SplitVariableInternal(parent, parentOffset)
                                         : SplitFixedInternal(parent, parentOffset);
        if (r) return r;
    }
}

} // namespace

uint64_t BTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                        const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                        const uint32_t* key, int64_t objectId) {
    return Guarded(manager, [&]() -> uint64_t {
        Tree tree(&table, manager, index, indexHeader == nullptr, UnitOf(indexHeader, memoryHeader, manager));
        if (uint64_t r = tree.Open()) return r;
        // Key and ID are checked before the descent, so an invalid argument is rejected with the
        // tree unchanged.
        if (uint64_t r = tree.CheckKey(key)) return r;
        if (uint64_t r = tree.CheckId(objectId)) return r;
        Inserter inserter(tree);
        return inserter.Run(key, objectId);
    });
}

BTreeInsertRun::BTreeInsertRun(Table& table, const IndexFileHeader_tag* indexHeader, AtomicManager* manager,
                               uint32_t index)
    : table_(table), header_(indexHeader), manager_(manager), index_(index) {
    // InsertGuarded opens the tree with the flag for a null index header fixed to false, so a
    // header is required.
    ENGINE_ASSERT(indexHeader != nullptr);
}

BTreeInsertRun::~BTreeInsertRun() = default;

// Tells whether the key routes to the kept leaf without a descent. With a last key of 40 and an
// upper separator of 60, key 50 qualifies; 40 and 30 do not, nor does 60, since a separator
// belongs to the page on its right. An empty upper_ means that no separator bounds the leaf from
// above.
bool BTreeInsertRun::InKeptLeaf(const uint32_t* key) const {
    if (leaf_ == 0) return false;
    if (tree_->Compare(key, last_.data()) <= 0) return false; // not known to lie above the leaf's lower bound
    return upper_.empty() || tree_->Compare(key, upper_.data()) < 0;
}

// Ascending keys that stay in one leaf skip the descent: each success raises last_, while upper_
// remains valid because no page has split.
uint64_t BTreeInsertRun::InsertGuarded(const uint32_t* key, int64_t objectId) {
    if (!tree_) {
        tree_ = std::make_unique<Tree>(&table_, manager_, index_, false, UnitOf(header_, nullptr, manager_));
        if (uint64_t r = tree_->Open()) {
            // A tree that failed to open is dropped, so the next insert tries again instead of
            // using it.
            tree_.reset();
            return r;
        }
    }
    Tree& tree = *tree_;
    if (uint64_t r = tree.CheckKey(key)) return r;
    if (uint64_t r = tree.CheckId(objectId)) return r;
    Inserter inserter(tree);
    if (InKeptLeaf(key)) {
        uint8_t* leaf = nullptr;
        bool split = false;
        const uint64_t offset = leaf_;
        // Cleared before the first step that can fail, so an error or exception leaves no kept
        // leaf behind and the next insert descends.
        leaf_ = 0; // kept again only when this insert succeeds
        if (uint64_t r = tree.Read(offset, PAGE_SLOT, &leaf)) return r;
        if (!IsLeaf(leaf)) return tree.Corrupt();
        if (uint64_t r = inserter.IntoLeaf(leaf, offset, key, objectId, &split)) return r;
        if (!split) {
            KeepLeaf(offset, key);
            return 0;
        }
        // The leaf is full: the whole path, as for any other key.
    }
    uint64_t kept = 0;
    // Run may rewrite upper_ and then fail, or split the leaf. Both would leave the old offset
    // paired with the wrong bounds.
    leaf_ = 0;
    if (uint64_t r = inserter.Run(key, objectId, &kept, &upper_)) return r;
    if (kept != 0) KeepLeaf(kept, key);
    return 0;
}

// Sets leaf_ after the key copy is complete, so a kept leaf always has a valid last_ key. Running
// out of memory here is not reported, as the insert itself has already succeeded.
void BTreeInsertRun::KeepLeaf(uint64_t offset, const uint32_t* key) {
    try {
        last_.clear();
        last_.Append(key, tree_->KeyWords(key));
        leaf_ = offset;
    } catch (const std::bad_alloc&) { // the entry is in; the next insert descends
        leaf_ = 0;
    }
}

uint64_t BTreeInsertRun::Insert(const uint32_t* key, int64_t objectId) {
    return Guarded(manager_, [&]() -> uint64_t { return InsertGuarded(key, objectId); });
}
