// B+Tree deletion: the entry leaves its leaf; a leaf left empty leaves the tree; pages under
// 40 % are merged with a sibling when the two fill under 80 % (the page at the lower file
// offset survives), variable pages of more than five entries shrink instead, fixed pages under
// 10 % are balanced with a sibling and variable internal pages that are empty or under 10 %
// are merged by force; separators equal to the removed key are refreshed; a root left with one
// child gives way to it.
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree.h"

#include <cstring>
#include <new>

using namespace btree_impl;

namespace {

// Work slots of a deletion.
constexpr unsigned PAGE_SLOT = 0;        // the leaf, then each page walked up
constexpr unsigned SIBLING_SLOT = 1;     // a sibling
constexpr unsigned PARENT_SLOT = 2;      // the parent, read for its separators
constexpr unsigned REPLACEMENT_SLOT = 3; // the leaf's new first key
constexpr unsigned SEPARATOR_SLOT = 4;   // a separator taken from the parent
constexpr unsigned OUTER_SLOT = 5;       // the outer leaf neighbour of a merge
constexpr unsigned SET_SLOT = 6;         // a separator the parent must take (balancing)

// What the page above must do once the page below is settled.
struct Change {
    bool remove = false; // remove separator removeKey with one of its children
    uint32_t removeKey = 0;
    bool removeLeft = false; // the child left of the key (else the one right of it)
    uint64_t freed = 0;      // the child that goes (checked against the page)
    bool set = false;        // separator setKey becomes the key in SET_SLOT
    uint32_t setKey = 0;
    uint32_t moves = 0; // children that moved to a new offset
    uint32_t moveChild[2] = {};
    uint64_t moveTo[2] = {};

    bool Any() const { return remove || set || moves != 0; }
    void Move(uint32_t child, uint64_t to) {
        moveChild[moves] = child;
        moveTo[moves++] = to;
    }
};

// The sibling on one side of the page at level (the leaf: level = depth) with the separator
// between the two (internal pages only; null for leaves).
struct Side {
    bool right;
    uint64_t sibling;
    const uint32_t* separator;
};

class Deleter {
public:
    Deleter(Tree& t, const uint32_t* k) : tree(t), key(k) {}

    uint64_t Run(int64_t objectId);

private:
    uint64_t RemoveOnlyEntry(uint8_t* leaf, uint64_t leafOffset);
    // Rebalances the page at level (the leaf: level = depth) after it lost an entry.
    uint64_t SettleFixed(uint8_t* page, uint64_t offset, uint32_t level, Change* change);
    uint64_t SettleVariable(uint8_t* page, uint64_t offset, uint32_t level, Change* change);
    uint64_t Sides(uint8_t* page, uint32_t level, Side sides[2]);
    // Merges the page with the sibling of side, into the page at the lower offset (intoLower)
    // or the other one.
    uint64_t Join(uint8_t* page, uint64_t offset, uint8_t* other, const Side& side, bool intoLower,
                  uint32_t level, Change* change);
    uint64_t WalkUp(int32_t level, Change change);
    // Separators of the parent of the page at level (level - 1 in the path), around its child:
    // *left before it (null when it is child 0), *right after it (null when last).
    uint64_t ParentSeparators(uint32_t level, const uint32_t** left, const uint32_t** right);
    // Relinks the leaf chain around a leaf that leaves it (its neighbour on the far side).
    uint64_t Relink(uint64_t neighbour, bool setNext, uint64_t to);
    uint64_t Shrink(uint8_t** page, uint64_t offset, uint64_t size);
    // Shrinks an underfull variable page (more than five entries) and writes it.
    uint64_t ShrinkIfSparse(uint8_t* page, uint64_t offset);
    uint64_t ReplaceKey(uint8_t** page, uint64_t* offset, uint32_t i, uint32_t at, int32_t level, Change* up);
    bool UsesReplacement(const uint32_t* separator) const {
        return replacement && separator && tree.Compare(separator, key) == 0;
    }

    Tree& tree;
    const uint32_t* key;             // the key removed
    uint32_t* replacement = nullptr; // the leaf's new first key, while it is still to be placed
    PathStep path[BTREE_MAX_DEPTH];
    uint32_t depth = 0;
};

uint64_t Deleter::Relink(uint64_t neighbour, bool setNext, uint64_t to) {
    if (neighbour == 0) return 0;
    uint8_t* page = nullptr;
    if (uint64_t r = tree.Hold(neighbour, OUTER_SLOT, &page)) return r;
    if (!IsLeaf(page)) return tree.Corrupt();
    if (setNext)
        SetNextLeaf(page, to);
    else
        SetPreviousLeaf(page, to);
    return tree.Write(neighbour, page);
}

uint64_t Deleter::Shrink(uint8_t** page, uint64_t offset, uint64_t size) {
    uint64_t same = offset;
    if (uint64_t r = tree.MakeHeld(offset, page)) return r;
    if (uint64_t r = tree.Resize(offset, size, PAGE_SLOT, page, &same)) return r;
    return same == offset ? 0 : tree.Corrupt();
}

uint64_t Deleter::ShrinkIfSparse(uint8_t* page, uint64_t offset) {
    const uint64_t length = PageLength(page), usedBytes = length - 4ull * FreeWords(page);
    const uint64_t header = IsLeaf(page) ? VARIABLE_LEAF_KEYS : 20;
    if (10 * (usedBytes - header) < 4 * (length - header)) {
        // Shrink in place to the size rule of what the page holds (room for five entries of
        // the descriptor's length at least) when that gives back more than a page unit.
        const uint64_t floor = 20ull * tree.w + 60;
        const uint32_t size = BTreePageSize(usedBytes > floor ? usedBytes : floor, tree.unit);
        if (size != 0 && uint64_t{size} + tree.unit < length)
            if (uint64_t r = Shrink(&page, offset, size)) return r;
    }
    return tree.Write(offset, page);
}

uint64_t Deleter::ParentSeparators(uint32_t level, const uint32_t** left, const uint32_t** right) {
    *left = *right = nullptr;
    const PathStep& step = path[level - 1];
    uint8_t* parent = nullptr;
    if (uint64_t r = tree.Read(step.offset, PARENT_SLOT, &parent)) return r;
    if (IsLeaf(parent) || step.child > PageCount(parent)) return tree.Corrupt();
    if (step.child > 0) *left = tree.KeyOf(parent, step.child - 1);
    if (step.child < PageCount(parent)) *right = tree.KeyOf(parent, step.child);
    // The separator the parent holds equal to the removed key stands for the replacement.
    if (UsesReplacement(*left)) *left = replacement;
    if (UsesReplacement(*right)) *right = replacement;
    return 0;
}

uint64_t Deleter::Run(int64_t objectId) {
    if (*tree.root == 0) return 0;
    uint8_t* leaf = nullptr;
    uint64_t leafOffset = 0;
    if (uint64_t r = tree.Descend(key, path, &depth, PAGE_SLOT, &leaf, &leafOffset)) return r;
    uint32_t at = 0;
    const uint32_t pos = tree.FindEqual(leaf, key, &at);
    if (pos == PageCount(leaf) || LeafId(leaf, tree.s, pos) != static_cast<uint64_t>(objectId))
        return tree.NotFound(objectId);
    if (PageCount(leaf) == 1) return RemoveOnlyEntry(leaf, leafOffset);
    if (uint64_t r = tree.MakeHeld(leafOffset, &leaf)) return r;
    const uint32_t code = tree.variable ? RemoveVariableEntry(leaf, tree.s, at, pos, false)
                                        : RemoveFixedEntry(leaf, tree.s, pos, tree.kb, false);
    if (code) return tree.Failure(code);
    if (pos == 0) {
        replacement = tree.CopyKey(REPLACEMENT_SLOT, tree.KeyOf(leaf, 0));
        if (!replacement) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (depth == 0) {
        // A root leaf has no siblings; a sparse variable one still shrinks.
        if (tree.variable && PageCount(leaf) > 5) return ShrinkIfSparse(leaf, leafOffset);
        return tree.Write(leafOffset, leaf);
    }
    Change change;
    const uint64_t r = tree.variable ? SettleVariable(leaf, leafOffset, depth, &change)
                                     : SettleFixed(leaf, leafOffset, depth, &change);
    if (r) return r;
    return WalkUp(static_cast<int32_t>(depth) - 1, change);
}

uint64_t Deleter::RemoveOnlyEntry(uint8_t* leaf, uint64_t leafOffset) {
    const uint64_t prev = PreviousLeaf(leaf), next = NextLeaf(leaf);
    if (uint64_t r = tree.Free(leafOffset, leaf)) return r;
    if (uint64_t r = Relink(prev, true, next)) return r;
    if (uint64_t r = Relink(next, false, prev)) return r;
    if (depth == 0) {
        *tree.root = 0;
        return 0;
    }
    // The parent loses this child with the separator to its left when that one equals the
    // key, else the one to its right; the last child of a page has only a left one (stale
    // separators may differ from every key).  A parent without keys loses its only child and
    // leaves the tree as well.
    uint64_t gone = leafOffset;
    for (int32_t level = static_cast<int32_t>(depth) - 1; level >= 0; --level) {
        const PathStep& step = path[level];
        uint8_t* parent = nullptr;
        if (uint64_t r = tree.Read(step.offset, PARENT_SLOT, &parent)) return r;
        const uint32_t c = PageCount(parent), j = step.child;
        if (IsLeaf(parent) || j > c || ChildAt(parent, j) != gone) return tree.Corrupt();
        if (c == 0) {
            if (uint64_t r = tree.Free(step.offset, parent)) return r;
            gone = step.offset;
            continue;
        }
        Change change;
        change.remove = true;
        change.freed = gone;
        if (j > 0 && (j == c || tree.Compare(tree.KeyOf(parent, j - 1), key) == 0)) {
            change.removeKey = j - 1;
            change.removeLeft = false;
        } else {
            change.removeKey = j;
            change.removeLeft = true;
        }
        return WalkUp(level, change);
    }
    *tree.root = 0;
    return 0;
}

uint64_t Deleter::Sides(uint8_t* page, uint32_t level, Side sides[2]) {
    const PathStep& step = path[level - 1];
    const uint32_t* leftSeparator = nullptr;
    const uint32_t* rightSeparator = nullptr;
    if (!IsLeaf(page))
        if (uint64_t r = ParentSeparators(level, &leftSeparator, &rightSeparator)) return r;
    // An internal page pairs only with a sibling whose separator it can see.
    const bool leaf = IsLeaf(page);
    sides[0] = {true, leaf || rightSeparator ? step.rightSibling : 0, rightSeparator};
    sides[1] = {false, leaf || leftSeparator ? step.leftSibling : 0, leftSeparator};
    return 0;
}

uint64_t Deleter::Join(uint8_t* page, uint64_t offset, uint8_t* other, const Side& side, bool intoLower,
                       uint32_t level, Change* change) {
    const bool leaf = IsLeaf(page);
    uint32_t* separator = nullptr;
    if (!leaf) {
        separator = tree.CopyKey(SEPARATOR_SLOT, side.separator);
        if (!separator) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (uint64_t r = tree.MakeHeld(offset, &page)) return r;
    if (uint64_t r = tree.MakeHeld(side.sibling, &other)) return r;
    uint8_t* leftPage = side.right ? page : other;
    uint8_t* rightPage = side.right ? other : page;
    const uint64_t leftOffset = side.right ? offset : side.sibling;
    const uint64_t rightOffset = side.right ? side.sibling : offset;
    const bool intoLeft = (leftOffset < rightOffset) == intoLower;
    // The far leaf neighbour of the page that goes.
    const uint64_t outer = !leaf ? 0 : intoLeft ? NextLeaf(rightPage) : PreviousLeaf(leftPage);
    const uint32_t code = tree.variable
                              ? MergeVariablePages(leftPage, rightPage, tree.s, separator, intoLeft)
                              : MergeFixedPages(leftPage, rightPage, tree.s, tree.kb, separator, intoLeft);
    if (code) return tree.Failure(code);
    uint8_t* survivor = intoLeft ? leftPage : rightPage;
    const uint64_t survivorOffset = intoLeft ? leftOffset : rightOffset;
    const uint64_t goneOffset = intoLeft ? rightOffset : leftOffset;
    if (uint64_t r = tree.Free(goneOffset, intoLeft ? rightPage : leftPage)) return r;
    if (uint64_t r = Relink(outer, !intoLeft, survivorOffset)) return r;
    if (tree.variable) {
        // Shrink the survivor when it keeps more than a page unit free.
        const uint64_t length = PageLength(survivor), used = length - 4ull * FreeWords(survivor);
        const uint32_t size = BTreePageSize(used, tree.unit);
        if (4ull * FreeWords(survivor) > tree.unit && size != 0 && uint64_t{size} + tree.unit < length) {
            uint64_t same = survivorOffset;
            const unsigned slot = survivor == page ? PAGE_SLOT : SIBLING_SLOT;
            if (uint64_t r = tree.Resize(survivorOffset, size, slot, &survivor, &same)) return r;
            if (same != survivorOffset) return tree.Corrupt();
        }
    }
    if (uint64_t r = tree.Write(survivorOffset, survivor)) return r;
    const PathStep& step = path[level - 1];
    change->remove = true;
    change->removeKey = side.right ? step.child : step.child - 1;
    change->removeLeft = !intoLeft;
    change->freed = goneOffset;
    return 0;
}

uint64_t Deleter::SettleFixed(uint8_t* page, uint64_t offset, uint32_t level, Change* change) {
    const bool leaf = IsLeaf(page);
    const uint64_t kb = tree.kb, length = PageLength(page), c = PageCount(page);
    // Used bytes, the base of the fill measures, and what n entries (keys) need.
    const uint64_t item = leaf ? tree.FixedEntryBytes() : kb + 8;
    const uint64_t used = leaf ? c * item : item * c + 8;
    const uint64_t base = length - (leaf ? FIXED_LEAF_KEYS : 8);
    if (10 * used >= 4 * base) return tree.Write(offset, page);
    Side sides[2];
    if (uint64_t r = Sides(page, level, sides)) return r;
    for (const Side& side : sides) {
        if (side.sibling == 0) continue;
        uint8_t* other = nullptr;
        if (uint64_t r = tree.Read(side.sibling, SIBLING_SLOT, &other)) return r;
        if (IsLeaf(other) != leaf) return tree.Corrupt();
        const uint64_t entries = c + PageCount(other) + (leaf ? 0 : 1);
        const uint64_t need = leaf ? entries * item : item * entries + 8;
        // The survivor (the lower page) must hold them too: it may be shorter than this page.
        const uint64_t survivorLength = offset < side.sibling ? length : PageLength(other);
        const uint64_t fits = leaf ? FIXED_LEAF_KEYS + need : need + 8;
        if (10 * need >= 8 * base || fits > survivorLength) continue;
        return Join(page, offset, other, side, true, level, change);
    }
    if (10 * used < base || (!leaf && c == 0)) {
        const Side& side = sides[0].sibling != 0 ? sides[0] : sides[1];
        if (side.sibling != 0) {
            // Balance: the separator between the two becomes the right page's first key
            // (leaves) or the key rotated through the parent (internal pages).
            const uint32_t* between = leaf ? tree.KeyOf(page, 0) : side.separator;
            uint32_t* separator = tree.CopyKey(SET_SLOT, between);
            if (!separator) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
            uint8_t* other = nullptr;
            if (uint64_t r = tree.Hold(side.sibling, SIBLING_SLOT, &other)) return r;
            if (IsLeaf(other) != leaf) return tree.Corrupt();
            if (uint64_t r = tree.MakeHeld(offset, &page)) return r;
            uint8_t* leftPage = side.right ? page : other;
            uint8_t* rightPage = side.right ? other : page;
            if (uint32_t code = BalanceFixedPages(leftPage, rightPage, tree.s, separator, tree.kb))
                return tree.Failure(code);
            if (uint64_t r = tree.Write(offset, page)) return r;
            if (uint64_t r = tree.Write(side.sibling, other)) return r;
            const PathStep& step = path[level - 1];
            change->set = true;
            change->setKey = side.right ? step.child : step.child - 1;
            return 0;
        }
    }
    return tree.Write(offset, page);
}

uint64_t Deleter::SettleVariable(uint8_t* page, uint64_t offset, uint32_t level, Change* change) {
    const bool leaf = IsLeaf(page);
    const uint64_t length = PageLength(page), usedBytes = length - 4ull * FreeWords(page);
    const uint64_t header = leaf ? VARIABLE_LEAF_KEYS : 20;
    if (10 * (usedBytes - header) >= 4 * (length - header)) return tree.Write(offset, page);
    if (PageCount(page) > 5) return ShrinkIfSparse(page, offset);
    Side sides[2];
    if (uint64_t r = Sides(page, level, sides)) return r;
    uint64_t brings[2] = {~0ull, ~0ull};
    for (int i = 0; i < 2; ++i) {
        const Side& side = sides[i];
        if (side.sibling == 0) continue;
        uint8_t* other = nullptr;
        if (uint64_t r = tree.Read(side.sibling, SIBLING_SLOT, &other)) return r;
        if (IsLeaf(other) != leaf) return tree.Corrupt();
        // What the sibling brings: its entries (internal pages: keys, children and the
        // separator between the two).
        brings[i] = leaf ? PageLength(other) - 4ull * FreeWords(other) - VARIABLE_LEAF_KEYS
                         : PageLength(other) - 4ull * FreeWords(other) - VARIABLE_INTERNAL_KEYS +
                               4ull * VariableWords(side.separator);
        const uint64_t need = usedBytes + brings[i];
        // The page at the lower offset is the preferred survivor.
        const bool pageLower = offset < side.sibling;
        const uint64_t lowerLength = pageLower ? length : PageLength(other);
        const uint64_t upperLength = pageLower ? PageLength(other) : length;
        if (10 * need < 8 * lowerLength) return Join(page, offset, other, side, true, level, change);
        if (10 * need < 8 * upperLength) return Join(page, offset, other, side, false, level, change);
    }
    if (leaf || (PageCount(page) != 0 && 10 * usedBytes >= length - 12)) return tree.Write(offset, page);
    // Merge by force with the sibling that brings fewer bytes (the left one on a tie).
    const bool haveRight = brings[0] != ~0ull, haveLeft = brings[1] != ~0ull;
    if (!haveRight && !haveLeft) return tree.Write(offset, page);
    const int pick = haveLeft && (!haveRight || brings[1] <= brings[0]) ? 1 : 0;
    const Side& side = sides[pick];
    const bool withLeft = pick == 1;
    uint32_t* separator = tree.CopyKey(SEPARATOR_SLOT, side.separator);
    if (!separator) return tree.Failure(ERROR_NOT_ENOUGH_MEMORY);
    uint8_t* other = nullptr;
    if (uint64_t r = tree.Hold(side.sibling, SIBLING_SLOT, &other)) return r;
    if (IsLeaf(other)) return tree.Corrupt();
    if (uint64_t r = tree.MakeHeld(offset, &page)) return r;
    const uint64_t need = usedBytes + brings[pick];
    // The left page of the two grows and absorbs the right one.
    uint8_t* grower = withLeft ? other : page;
    const uint64_t growerOffset = withLeft ? side.sibling : offset;
    const uint64_t growerLength = PageLength(grower);
    const uint32_t size =
        BTreePageSize(growerLength + tree.unit > need ? growerLength + tree.unit : need, tree.unit);
    if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
    uint64_t grownOffset = growerOffset;
    if (uint64_t r =
            tree.Resize(growerOffset, size, withLeft ? SIBLING_SLOT : PAGE_SLOT, &grower, &grownOffset))
        return r;
    uint8_t* absorbed = withLeft ? page : other;
    const uint64_t absorbedOffset = withLeft ? offset : side.sibling;
    if (uint32_t code = MergeVariablePages(grower, absorbed, tree.s, separator, true))
        return tree.Failure(code);
    if (uint64_t r = tree.Write(grownOffset, grower)) return r;
    if (uint64_t r = tree.Free(absorbedOffset, absorbed)) return r;
    const PathStep& step = path[level - 1];
    const uint32_t growerChild = withLeft ? step.child - 1 : step.child;
    if (grownOffset != growerOffset) change->Move(growerChild, grownOffset);
    change->remove = true;
    change->removeKey = growerChild;
    change->removeLeft = false;
    change->freed = absorbedOffset;
    return 0;
}

uint64_t Deleter::ReplaceKey(uint8_t** page, uint64_t* offset, uint32_t i, uint32_t at, int32_t level,
                             Change* up) {
    if (!tree.variable) {
        std::memcpy(*page + at, replacement, tree.kb);
        return 0;
    }
    const uint32_t oldWords = VariableWords(KeyAt(*page, at)), newWords = VariableWords(replacement);
    if (newWords > oldWords && FreeWords(*page) < newWords - oldWords) {
        // A longer key than the page has room for: the page grows (and may move).
        const uint32_t size =
            BTreePageSize(PageLength(*page) + 4ull * (newWords - oldWords - FreeWords(*page)), tree.unit);
        if (size == 0) return tree.Failure(ERROR_INSUFFICIENT_BUFFER);
        uint64_t moved = *offset;
        if (uint64_t r = tree.Resize(*offset, size, PAGE_SLOT, page, &moved)) return r;
        if (moved != *offset) {
            if (level == 0)
                *tree.root = moved;
            else
                up->Move(path[level - 1].child, moved);
            *offset = moved;
        }
    }
    if (uint32_t code = ReplaceVariableKey(*page, at, i, replacement)) return tree.Failure(code);
    return 0;
}

uint64_t Deleter::WalkUp(int32_t level, Change change) {
    for (; level >= 0; --level) {
        uint64_t offset = path[level].offset;
        uint8_t* page = nullptr;
        if (uint64_t r = tree.Hold(offset, PAGE_SLOT, &page)) return r;
        if (IsLeaf(page)) return tree.Corrupt();
        bool changed = change.Any();
        const uint32_t c = PageCount(page);
        for (uint32_t m = 0; m < change.moves; ++m) {
            if (change.moveChild[m] > c) return tree.Corrupt();
            SetChildAt(page, change.moveChild[m], change.moveTo[m]);
        }
        if (change.set) {
            if (change.setKey >= c || tree.variable) return tree.Corrupt();
            std::memcpy(page + FIXED_INTERNAL_KEYS + change.setKey * tree.kb, tree.slots[SET_SLOT].data,
                        tree.kb);
        }
        if (change.remove) {
            const uint32_t k = change.removeKey;
            if (k >= c || ChildAt(page, change.removeLeft ? k : k + 1) != change.freed) return tree.Corrupt();
            uint32_t at = 0;
            tree.KeyOf(page, k, &at);
            const uint32_t code = tree.variable
                                      ? RemoveVariableEntry(page, tree.s, at, k, change.removeLeft)
                                      : RemoveFixedEntry(page, tree.s, k, tree.kb, change.removeLeft);
            if (code) return tree.Failure(code);
        }
        Change up;
        if (replacement) {
            uint32_t at = 0;
            const uint32_t i = tree.FindEqual(page, key, &at);
            if (i < PageCount(page)) {
                if (uint64_t r = ReplaceKey(&page, &offset, i, at, level, &up)) return r;
                replacement = nullptr;
                changed = true;
            }
        }
        if (level == 0) {
            if (change.remove && PageCount(page) == 0) {
                // The root kept one child: it becomes the root.
                const uint64_t child = ChildAt(page, 0);
                if (uint64_t r = tree.Free(offset, page)) return r;
                *tree.root = child;
                return 0;
            }
            return changed ? tree.Write(offset, page) : 0;
        }
        if (change.remove) {
            const uint64_t r = tree.variable ? SettleVariable(page, offset, static_cast<uint32_t>(level), &up)
                                             : SettleFixed(page, offset, static_cast<uint32_t>(level), &up);
            if (r) return r;
        } else if (changed) {
            if (uint64_t r = tree.Write(offset, page)) return r;
        }
        if (!up.Any() && !replacement) return 0;
        change = up;
    }
    return 0;
}

} // namespace

uint64_t BTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                        const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                        const uint32_t* key, int64_t objectId) {
    return Guarded(manager, [&]() -> uint64_t {
        Tree tree(&table, manager, index, indexHeader == nullptr, UnitOf(indexHeader, memoryHeader, manager));
        if (uint64_t r = tree.Open()) return r;
        if (uint64_t r = tree.CheckKey(key)) return r;
        Deleter deleter(tree, key);
        return deleter.Run(objectId);
    });
}
