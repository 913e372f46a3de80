// Element creation and the index-range erase loop shared by the host members (elements.cpp)
// and the engine operations (engine_ops.cpp).
#pragma once

#include "script/value/element_tree.h"

#include <new>

namespace value {

// A new, zeroed element with the index and flags; null when memory ran out (noted).
inline TVariable* NewElement(int64_t index, uint16_t flags) {
    TVariable* e = AllocationRefused() ? nullptr : new (std::nothrow) TVariable();
    if (!e) {
        NoteFailure(VALUE_NO_MEMORY);
        return nullptr;
    }
    e->index = index;
    e->flags = flags;
    return e;
}

// Links an element into the index tree and raises the next free index above it.
inline void LinkByIndex(TVariable* s, TVariable* e) {
    InsertElementByIndex(&IndexRoot(s), e);
    RaiseNextIndex(s, e->index);
}

// Starting at `from`, erases (through erase(element)) each present index below the next free
// index, stepping to the next present one, until that lies above `to`; then, when the next free
// index is below `to`, it becomes `from`.  `to` is at least `from`.
template <class EraseOne> void EraseIndexRange(TVariable* s, int64_t from, int64_t to, EraseOne erase) {
    for (int64_t current = from; current < s->length;) {
        if (TVariable* e = FindElementByIndex(IndexRoot(s), current)) erase(e);
        if (current >= to) break;
        TVariable* next = NextElementByIndex(IndexRoot(s), current);
        if (!next || next->index > to) break;
        current = next->index;
    }
    if (s->length < to) s->length = from;
}

// The highest index present + 1, or 0 when the structure is empty.
inline int64_t NextIndexAfterLast(const TVariable* s) {
    TVariable* last = LastElementByIndex(IndexRoot(s));
    if (!last) return 0;
    return last->index == INT64_MAX ? INT64_MAX : last->index + 1;
}

// Merges the elements of a source tree into a structure in ascending source index order:
// merge(source element, element of the destination with its label or null).  The walk runs
// over a copy (made by clone(tree), which returns a status) when the source is the
// destination's own tree, and switches to one before an assignment would destroy the tree it
// walks (the source lies inside the labelled element it is merged into).  Returns the first
// failure; the merge goes on after one.
template <class Clone, class Merge>
uint32_t MergeInOrder(TVariable* destination, const TVariable* root, Clone clone, Merge merge) {
    TVariable* source = const_cast<TVariable*>(root);
    bool copied = false;
    auto useCopy = [&]() {
        TVariable* copyRoot = nullptr;
        uint32_t status = clone(source, &copyRoot);
        copied = true;
        source = copyRoot;
        return status;
    };
    uint32_t first = VALUE_OK;
    if (source && source == IndexRoot(destination)) first = useCopy();
    for (TVariable* e = FirstElementByIndex(source); e; e = NextElementByIndex(source, e->index)) {
        TVariable* found = e->label ? FindElementByLabel(LabelRoot(destination), e->label) : nullptr;
        if (found && !copied && IsStructure(found) && ElementContains(found, e)) {
            int64_t at = e->index;
            uint32_t status = useCopy();
            if (!first) first = status;
            e = FindElementByIndex(source, at);
            if (!e) break;
        }
        uint32_t status = merge(e, found);
        if (!first) first = status;
    }
    return first;
}

} // namespace value
