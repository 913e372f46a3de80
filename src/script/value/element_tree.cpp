// Lookups, insertion, removal and rotations of the index and label trees: one implementation
// over two link sets (Traits), so both trees follow exactly the same rebalancing.
#include "script/value/element_tree.h"

#include "script/value/stack_guard.h"

#include <cassert>
#include <new>
#include <utility>
#include <vector>

namespace {

// Orders a structure's elements in two AVL trees, one by index and one by label, with the links
// held inside the elements so that linking allocates nothing. A balance is right height minus left
// height. Changes go through the address of the link leading to a node, so a new subtree root
// lands directly in its parent or in the structure's root. Insertions return 1 when the subtree
// grew, removals 1 when it shrank, else 0; the level above corrects its balance by that. The
// functions at the end build on this to copy, search and free nested structures.
struct IndexLinks {
    using Key = int64_t;
    static TVariable*& Left(TVariable* n) { return n->indexLeft; }
    static TVariable*& Right(TVariable* n) { return n->indexRight; }
    static signed char& Balance(TVariable* n) { return n->indexBalance; }
    static Key KeyOf(const TVariable* n) { return n->index; }
    // Node key against the key: <0, 0, >0.
    static int Compare(const TVariable* n, Key key) { return n->index < key ? -1 : n->index > key ? 1 : 0; }
};

// The key is the element's own label text, not a copy, so a label must not change or be freed
// while its element is linked here. It must not be null either.
struct LabelLinks {
    using Key = const char16_t*;
    static TVariable*& Left(TVariable* n) { return n->labelLeft; }
    static TVariable*& Right(TVariable* n) { return n->labelRight; }
    static signed char& Balance(TVariable* n) { return n->labelBalance; }
    static Key KeyOf(const TVariable* n) { return n->label; }
    static int Compare(const TVariable* n, Key key) { return CompareLabels(n->label, key); }
};

// No AVL tree that fits in memory is this high (1.44 log2 of the element count, plus 2).
constexpr int MAX_HEIGHT = 96;

template <class T> struct Tree {
    using Key = typename T::Key;

    static TVariable* Find(TVariable* n, Key key) {
        while (n) {
            int c = T::Compare(n, key);
            if (c == 0) return n;
            n = c < 0 ? T::Right(n) : T::Left(n);
        }
        return nullptr;
    }

    static TVariable* First(TVariable* n) {
        if (n)
            while (T::Left(n)) n = T::Left(n);
        return n;
    }
    static TVariable* Last(TVariable* n) {
        if (n)
            while (T::Right(n)) n = T::Right(n);
        return n;
    }

    // The key need not be present, so a walk can go on after its current element was removed. The
    // fallback is the last node where the search turned left, the smallest larger key so far. With
    // 20 above 10 and 30, key 25 passes 20, notes 30 and returns it.
    static TVariable* Next(TVariable* n, Key key) {
        TVariable* fallback = nullptr;
        while (n) {
            int c = T::Compare(n, key);
            if (c == 0) return T::Right(n) ? First(T::Right(n)) : fallback;
            if (c > 0) {
                fallback = n;
                n = T::Left(n);
            } else {
                n = T::Right(n);
            }
        }
        return fallback;
    }
    // Mirror of Next: the fallback is the last node where the search turned right. With 20 above
    // 10 and 30, key 25 notes 20, finds nothing between and returns 20.
    static TVariable* Previous(TVariable* n, Key key) {
        TVariable* fallback = nullptr;
        while (n) {
            int c = T::Compare(n, key);
            if (c == 0) return T::Left(n) ? Last(T::Left(n)) : fallback;
            if (c < 0) {
                fallback = n;
                n = T::Right(n);
            } else {
                n = T::Left(n);
            }
        }
        return fallback;
    }

    // Left rotation at A (balance +2) with right child B.
    static void RotateLeft(TVariable** link) {
        TVariable* a = *link;
        TVariable* b = T::Right(a);
        // A child that leans right or is level needs one rotation; one that leans left needs the
        // double rotation below, since a single one would leave the tall inner subtree too deep.
        if (T::Balance(b) >= 0) {
            T::Right(a) = T::Left(b);
            T::Left(b) = a;
            *link = b;
            // A level child occurs only when the other side shrank. The rotated subtree then keeps
            // its height, and the nonzero balance left at the new root lets Settle report no
            // shrinkage.
            bool removalCase = T::Balance(b) == 0;
            T::Balance(a) = removalCase ? 1 : 0;
            T::Balance(b) = removalCase ? -1 : 0;
            return;
        }
        // Double rotation: the inner grandchild rises above both. Inserting 10, 30, 20 gives
        // balances +2 at 10 and -1 at 30; 20 becomes the root with 10 and 30 below it, all at 0.
        TVariable* c = T::Left(b);
        signed char cb = T::Balance(c);
        T::Left(b) = T::Right(c);
        T::Right(a) = T::Left(c);
        T::Right(c) = b;
        T::Left(c) = a;
        *link = c;
        T::Balance(a) = T::Balance(b) = T::Balance(c) = 0;
        // The grandchild's left subtree went to A and its right one to B, so whichever received
        // the shorter subtree now leans away from it.
        if (cb == -1) T::Balance(b) = 1;
        if (cb == 1) T::Balance(a) = -1;
    }
    static void RotateRight(TVariable** link) {
        TVariable* a = *link;
        TVariable* b = T::Left(a);
        // Mirror of RotateLeft for balance -2, with every side and sign exchanged.
        if (T::Balance(b) <= 0) {
            T::Left(a) = T::Right(b);
            T::Right(b) = a;
            *link = b;
            bool removalCase = T::Balance(b) == 0;
            T::Balance(a) = removalCase ? -1 : 0;
            T::Balance(b) = removalCase ? 1 : 0;
            return;
        }
        TVariable* c = T::Right(b);
        signed char cb = T::Balance(c);
        T::Right(b) = T::Left(c);
        T::Left(a) = T::Right(c);
        T::Left(c) = b;
        T::Right(c) = a;
        *link = c;
        T::Balance(a) = T::Balance(b) = T::Balance(c) = 0;
        if (cb == 1) T::Balance(b) = -1;
        if (cb == -1) T::Balance(a) = 1;
    }

    // Rebalances a level after a child reported `change`; returns what this level reports.
    static int32_t Settle(TVariable** link, int32_t change, bool growing) {
        // Read before rotating, because a rotation puts another node at *link and rewrites the
        // balances.
        signed char b = T::Balance(*link);
        if (b == 2) RotateLeft(link);
        if (b == -2) RotateRight(link);
        if (growing) return (b == 0 || b == 2 || b == -2) ? 0 : change;
        // After a removal, balance 0 means the taller side came down, so the loss passes upward:
        // -1 losing on the left becomes 0 and is shorter. A node going from 0 to +1 keeps its
        // height and reports 0.
        return T::Balance(*link) == 0 ? change : 0;
    }

    // Insertion as the recursive definition gives it, without recursion: the walk down keeps
    // the links it passed; the walk back adds the growth to each balance and stops at the first
    // level that absorbs it (balance 0, or a rotation at +2 / -2), above which the recursive
    // form changes nothing either.
    static int32_t Insert(TVariable** root, TVariable* e) {
        TVariable** path[MAX_HEIGHT];
        int depth = 0;
        TVariable** link = root;
        const Key key = T::KeyOf(e);
        for (TVariable* n = *link; n; n = *link) {
            assert(depth < MAX_HEIGHT);
            path[depth++] = link;
            // Equal keys go left and are not rejected, so a caller that needs unique keys must
            // look the key up first.
            link = T::Compare(n, key) < 0 ? &T::Right(n) : &T::Left(n);
        }
        *link = e;
        T::Left(e) = T::Right(e) = nullptr;
        T::Balance(e) = 0;
        for (TVariable** child = link; depth > 0;) {
            TVariable** up = path[--depth];
            TVariable* n = *up;
            // The side that grew is recognised by the address of the link, not by comparing keys
            // again, which also holds for equal keys.
            const signed char b = static_cast<signed char>(T::Balance(n) + (&T::Right(n) == child ? 1 : -1));
            T::Balance(n) = b;
            // The new element filled the shorter side, so this subtree is as high as before and no
            // ancestor changes.
            if (b == 0) return 0;
            if (b == 2) {
                RotateLeft(up);
                return 0;
            }
            if (b == -2) {
                RotateRight(up);
                return 0;
            }
            child = up;
        }
        // Growth reached the root, or the tree was empty: the whole tree is one level higher.
        return 1;
    }

    // Needs a non-empty subtree. The rightmost node's left child, if there is one, takes its
    // place. The unlinked node keeps its old balance, which Replace overwrites.
    static int32_t UnlinkRightmost(TVariable** link, TVariable** out) {
        TVariable* n = *link;
        if (!T::Right(n)) {
            *out = n;
            *link = T::Left(n);
            T::Left(n) = nullptr;
            return 1;
        }
        int32_t shrank = UnlinkRightmost(&T::Right(n), out);
        T::Balance(n) = static_cast<signed char>(T::Balance(n) - shrank);
        return Settle(link, shrank, false);
    }
    static int32_t UnlinkLeftmost(TVariable** link, TVariable** out) {
        TVariable* n = *link;
        if (!T::Left(n)) {
            *out = n;
            *link = T::Right(n);
            T::Right(n) = nullptr;
            return 1;
        }
        int32_t shrank = UnlinkLeftmost(&T::Left(n), out);
        T::Balance(n) = static_cast<signed char>(T::Balance(n) + shrank);
        return Settle(link, shrank, false);
    }

    // Puts a replacement for the node at *link (which has a child): the in-order predecessor at
    // balance 0 or -1, else the successor.
    static int32_t Replace(TVariable** link) {
        TVariable* n = *link;
        TVariable* replacement;
        int32_t shrank;
        // With a child present and balance 0 or -1 the left child must exist. Taking from the side
        // that is not shorter means the node's own position never needs a rotation.
        if (T::Balance(n) <= 0) {
            TVariable* left = T::Left(n);
            if (T::Right(left)) {
                shrank = UnlinkRightmost(&T::Right(left), &replacement);
                T::Balance(left) = static_cast<signed char>(T::Balance(left) - shrank);
                if (T::Balance(left) == -2) RotateRight(&T::Left(n));
                // The left subtree became shorter only if its root ended at balance 0; otherwise
                // its height stands and nothing is passed on.
                if (T::Balance(T::Left(n)) != 0) shrank = 0;
            } else {
                replacement = left;
                T::Left(n) = T::Left(left);
                shrank = 1;
            }
            // The replacement takes over the removed node's position, so it starts from that
            // node's balance. From -1 with a shorter left side it gets 0, and Settle reports the
            // loss; from 0 it gets +1 and the height stays.
            T::Balance(replacement) = static_cast<signed char>(T::Balance(n) + shrank);
        } else {
            TVariable* right = T::Right(n);
            if (T::Left(right)) {
                shrank = UnlinkLeftmost(&T::Left(right), &replacement);
                T::Balance(right) = static_cast<signed char>(T::Balance(right) + shrank);
                if (T::Balance(right) == 2) RotateLeft(&T::Right(n));
                if (T::Balance(T::Right(n)) != 0) shrank = 0;
            } else {
                replacement = right;
                T::Right(n) = T::Right(right);
                shrank = 1;
            }
            T::Balance(replacement) = static_cast<signed char>(T::Balance(n) - shrank);
        }
        // Read from the node again rather than from `left` or `right`, because a rotation above
        // may have changed the child.
        T::Left(replacement) = T::Left(n);
        T::Right(replacement) = T::Right(n);
        *link = replacement;
        // The removed element leaves with clean links and balance; it is not deleted and can be
        // linked again.
        T::Left(n) = T::Right(n) = nullptr;
        T::Balance(n) = 0;
        return Settle(link, shrank, false);
    }

    // Recurses to the key and corrects balances on the way back. A missing key returns 0 at each
    // level and leaves the tree unchanged. Of equal keys, the one met first from the root is
    // removed.
    static int32_t Remove(TVariable** link, Key key) {
        TVariable* n = *link;
        if (!n) return 0;
        int c = T::Compare(n, key);
        if (c == 0) {
            if (!T::Left(n) && !T::Right(n)) {
                *link = nullptr;
                T::Balance(n) = 0;
                return 1;
            }
            return Replace(link);
        }
        int32_t shrank;
        if (c < 0) {
            shrank = Remove(&T::Right(n), key);
            T::Balance(n) = static_cast<signed char>(T::Balance(n) - shrank);
        } else {
            shrank = Remove(&T::Left(n), key);
            T::Balance(n) = static_cast<signed char>(T::Balance(n) + shrank);
        }
        return Settle(link, shrank, false);
    }
};

using Index = Tree<IndexLinks>;
using Labels = Tree<LabelLinks>;

} // namespace

// Orders by UTF-16 code unit, with no case folding or locale: "B" sorts before "a", and "ab"
// before "abc" because the terminator is the smallest unit. Neither text may be null.
int CompareLabels(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

TVariable* FindElementByIndex(TVariable* subtree, int64_t index) {
    return Index::Find(subtree, index);
}
TVariable* FindElementByLabel(TVariable* subtree, const char16_t* label) {
    return Labels::Find(subtree, label);
}
TVariable* NextElementByIndex(TVariable* subtree, int64_t index) {
    return Index::Next(subtree, index);
}
TVariable* PreviousElementByIndex(TVariable* subtree, int64_t index) {
    return Index::Previous(subtree, index);
}
TVariable* NextElementByLabel(TVariable* subtree, const char16_t* label) {
    return Labels::Next(subtree, label);
}
TVariable* PreviousElementByLabel(TVariable* subtree, const char16_t* label) {
    return Labels::Previous(subtree, label);
}
TVariable* FirstElementByIndex(TVariable* subtree) {
    return Index::First(subtree);
}
TVariable* LastElementByIndex(TVariable* subtree) {
    return Index::Last(subtree);
}
TVariable* FirstElementByLabel(TVariable* subtree) {
    return Labels::First(subtree);
}
TVariable* LastElementByLabel(TVariable* subtree) {
    return Labels::Last(subtree);
}

// The flag marks an element as having been in an index tree; ElementContains rejects elements
// without it at once. Removal does not clear it.
int32_t InsertElementByIndex(TVariable** link, TVariable* element) {
    element->flags |= value::INDEXED_ELEMENT;
    return Index::Insert(link, element);
}
int32_t InsertElementByLabel(TVariable** link, TVariable* element) {
    assert(element->label);
    return Labels::Insert(link, element);
}
int32_t RemoveElementByIndex(TVariable** link, int64_t index) {
    return Index::Remove(link, index);
}
int32_t RemoveElementByLabel(TVariable** link, const char16_t* label) {
    return Labels::Remove(link, label);
}
int32_t UnlinkRightmostByIndex(TVariable** link, TVariable** out) {
    return Index::UnlinkRightmost(link, out);
}
int32_t UnlinkLeftmostByIndex(TVariable** link, TVariable** out) {
    return Index::UnlinkLeftmost(link, out);
}
int32_t UnlinkRightmostByLabel(TVariable** link, TVariable** out) {
    return Labels::UnlinkRightmost(link, out);
}
int32_t UnlinkLeftmostByLabel(TVariable** link, TVariable** out) {
    return Labels::UnlinkLeftmost(link, out);
}
void RotateIndexTreeLeft(TVariable** link) {
    Index::RotateLeft(link);
}
void RotateIndexTreeRight(TVariable** link) {
    Index::RotateRight(link);
}
void RotateLabelTreeLeft(TVariable** link) {
    Labels::RotateLeft(link);
}
void RotateLabelTreeRight(TVariable** link) {
    Labels::RotateRight(link);
}

// Loops down the left links and recurses only to the right, so the recursion stays within the
// tree's height. A nested structure counts as one element.
uint32_t CountElements(const TVariable* subtree) {
    uint32_t count = 0;
    for (; subtree; subtree = subtree->indexLeft) count += 1 + CountElements(subtree->indexRight);
    return count;
}

// Frees the elements and all structures nested in them without recursion or allocation, so deep
// nesting cannot exhaust the stack. Null is accepted. The caller's root pointers are not cleared,
// and the label tree over these elements is unusable afterwards.
void DeleteElementTree(TVariable* subtree) {
    // Pending elements are threaded through labelLeft: an element on this list is freed with
    // the whole tree, so its label links are no longer used.
    TVariable* pending = nullptr;
    auto push = [&pending](TVariable* e) {
        if (!e) return;
        e->labelLeft = pending;
        pending = e;
    };
    push(subtree);
    while (pending) {
        TVariable* e = pending;
        pending = e->labelLeft;
        push(e->indexLeft);
        push(e->indexRight);
        if (value::IsStructure(e)) {
            // The nested elements join the same list, and so must be detached before the delete
            // below runs the destructor.
            push(value::IndexRoot(e));
            value::IndexRoot(e) = nullptr; // its destructor then has nothing below it to free
            value::LabelRoot(e) = nullptr;
        }
        delete e;
    }
}

namespace {

// Per-thread state: the number of CopyNested calls now active, and the copies postponed until the
// outermost one can run them.
struct CopyNesting {
    int levels = 0;
    std::vector<std::pair<NestedCopy, NestedCopyRoutine>> deferred;
};
thread_local CopyNesting copyNesting;

} // namespace

// Runs the copy at once while nesting is shallow, otherwise queues it. A queued copy returns 0
// though it is not done yet; its own status reaches only the outermost caller. Whatever the
// request refers to must therefore stay valid until the outermost call returns.
uint32_t CopyNested(const NestedCopy& copy, NestedCopyRoutine routine) {
    CopyNesting& nesting = copyNesting;
    // The stack test is skipped at level 0, because a copy queued there would have no outer call
    // to run it.
    if (nesting.levels >= NESTED_CALL_LEVELS || (nesting.levels > 0 && value::StackNearItsEnd())) {
        try {
            nesting.deferred.emplace_back(copy, routine);
        } catch (const std::bad_alloc&) {
            return 8; // ERROR_NOT_ENOUGH_MEMORY
        }
        return 0;
    }
    const bool outermost = nesting.levels == 0;
    ++nesting.levels;
    uint32_t first = routine(copy);
    if (outermost) {
        // Each deferred copy starts again one level below the top and may defer deeper ones.
        while (!nesting.deferred.empty()) {
            // Copied out before the pop, since the routine may queue further copies and so
            // reallocate the vector. The level count is still raised here, so nested calls do not
            // start draining the queue themselves.
            const auto [next, run] = nesting.deferred.back();
            nesting.deferred.pop_back();
            const uint32_t status = run(next);
            if (!first) first = status;
        }
        // Swapping with an empty vector really frees the storage, so one very deep copy does not
        // leave the thread holding a large buffer; smaller ones are kept for reuse.
        if (nesting.deferred.capacity() > 4096) std::vector<std::pair<NestedCopy, NestedCopyRoutine>>().swap(nesting.deferred);
    }
    --nesting.levels;
    return first;
}

// Compares the element found, not just the label, because another element with the same text may
// be the one in the label tree.
bool IsLabelEntered(const TVariable* structure, const TVariable* element) {
    return element->label && FindElementByLabel(value::LabelRoot(structure), element->label) == element;
}

// Without the check, removing by label could unlink a different element that shares the label. The
// element itself is not deleted, and the next free index is left as it is.
void UnlinkElement(TVariable* structure, TVariable* element) {
    if (IsLabelEntered(structure, element)) RemoveElementByLabel(&value::LabelRoot(structure), element->label);
    RemoveElementByIndex(&value::IndexRoot(structure), element->index);
}

// True for the element itself and for anything below it at any depth.
bool ElementContains(const TVariable* outer, const TVariable* inner) {
    if (outer == inner) return true;
    if (!value::IsStructure(outer) || !inner || !(inner->flags & value::INDEXED_ELEMENT)) return false;
    // Direct children are found by one lookup. The pointer comparison matters, as an element
    // nested deeper may have the same index as a direct child.
    if (FindElementByIndex(value::IndexRoot(outer), inner->index) == inner) return true;
    try {
        std::vector<const TVariable*> pending{value::IndexRoot(outer)};
        while (!pending.empty()) {
            const TVariable* e = pending.back();
            pending.pop_back();
            if (!e) continue;
            if (e == inner) return true;
            pending.push_back(e->indexLeft);
            pending.push_back(e->indexRight);
            if (value::IsStructure(e)) pending.push_back(value::IndexRoot(e));
        }
    } catch (const std::bad_alloc&) {
        // With no memory for the walk the answer is the cautious one: MergeInOrder then copies its
        // source instead of walking a tree that the merge might destroy.
        return true;
    }
    return false;
}

bool RemoveElementByValue(const TVariable& value, TVariable* structure, TVariable* root) {
    return RemoveFirstMatchDescending(structure, root, [&](const TVariable& element) { return element == value; });
}
