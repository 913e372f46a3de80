// Element access of structure values in the host regime: indexing by number, label or value,
// searches by mode, re-indexing, relabelling, erasing, and the deep copy and merge of element
// trees.
#include "script/value/element_access.h"
#include "script/value/labels.h"

#include "shared/utf.h"

using namespace value;

namespace {

// Finds the element or creates it. When no memory is left it returns the structure itself instead
// of an element, so callers that must notice the failure compare the result's address with the
// structure's, as CopyElementTree and MergeElements do.
TVariable& ElementAt(TVariable* s, int64_t index) {
    MakeStructure(s, false);
    if (TVariable* e = FindElementByIndex(IndexRoot(s), index)) return *e;
    TVariable* e = NewElement(index, 0);
    if (!e) return *s;
    LinkByIndex(s, e);
    return *e;
}

// The element with the label, created at the next free index with a copy of the label (or
// with `take`, a label copy that the new element adopts and that is freed otherwise).
TVariable& ElementLabelled(TVariable* s, const char16_t* label, char16_t* take) {
    MakeStructure(s, false);
    if (TVariable* e = FindElementByLabel(LabelRoot(s), label)) {
        // The existing element keeps its own label, so the buffer handed over is no longer needed;
        // a null `take` makes this a no-op.
        delete[] take;
        return *e;
    }
    char16_t* copy = take ? take : CopyLabelText(label);
    // The element is made only when both the label copy and a free index are at hand, so a failure
    // leaves nothing linked and only the copy to release.
    TVariable* e = copy && NextIndexAvailable(s) ? NewElement(s->length, OWNED_LABEL) : nullptr;
    if (!e) {
        delete[] copy;
        return *s;
    }
    // The label must be in place before the insertion into the label tree, which is ordered by it.
    e->label = copy;
    LinkByIndex(s, e);
    InsertElementByLabel(&LabelRoot(s), e);
    return *e;
}

// Gives an element a new label (entered into the label tree unless `unindexed`); a previous
// label is taken out of the label tree and given back (freed when owned, released from its
// dictionary when interned).
void Relabel(TVariable* s, TVariable* e, char16_t* copy, bool unindexed) {
    if (e->label) {
        // The old label must leave the tree before its text is released, because the removal still
        // compares it. The test matters because an unentered label may equal the entered label of
        // another element, and removing by text would then unlink that other element.
        if (IsLabelEntered(s, e)) RemoveElementByLabel(&LabelRoot(s), e->label);
        if (e->flags & OWNED_LABEL) delete[] e->label;
        else ReleaseInternedText(e->label);
    }
    e->label = copy;
    e->flags |= OWNED_LABEL;
    // The caller must have made sure that the label is not entered yet, since entered labels are
    // unique.
    if (!unindexed) InsertElementByLabel(&LabelRoot(s), e);
}

void DestroyElement(TVariable* s, TVariable* e) {
    // Both trees must let go of the element first, because their links run through the element
    // that is about to be freed.
    UnlinkElement(s, e);
    delete e;
}

} // namespace

TVariable& TVariable::operator[](long long i) {
    return ElementAt(this, i);
}
TVariable& TVariable::operator[](int i) {
    return ElementAt(this, i);
}
TVariable& TVariable::operator[](long i) {
    return ElementAt(this, i);
}
TVariable& TVariable::operator[](unsigned int i) {
    // Widening to 64 bits keeps large values positive: 4294967295 stays that index and does not
    // become -1.
    return ElementAt(this, static_cast<int64_t>(i));
}
TVariable& TVariable::operator[](unsigned long i) {
    return ElementAt(this, static_cast<int64_t>(i));
}
TVariable& TVariable::operator[](unsigned long long i) {
    // Values above the signed range wrap to negative indexes: 2^64 - 1 addresses index -1.
    return ElementAt(this, static_cast<int64_t>(i));
}
TVariable& TVariable::operator[](const char16_t* text) {
    // A null label names no element, so the value becomes a structure and is returned itself, the
    // same answer as when memory runs out.
    if (!text) {
        MakeStructure(this, false);
        return *this;
    }
    return ElementLabelled(this, text, nullptr);
}

TVariable& TVariable::operator[](const TVariable& key) {
    // The key is read before this value becomes a structure: it may be this value itself.
    if (key.type == INTEGER) return ElementAt(this, key.value.integer);
    if (key.type == ASTRING && key.value.text) {
        // One unit for each UTF-8 byte is the most the conversion can give, plus one for the NUL.
        char16_t* label = NewUnits(key.length + 1);
        if (!label) {
            MakeStructure(this, false);
            return *this;
        }
        const uint8_t* in = reinterpret_cast<const uint8_t*>(key.value.text);
        char16_t* cursor = label;
        Utf8ToUtf16(&in, in + key.length, &cursor, label + key.length + 1);
        *cursor = 0;
        // The buffer serves both as search key and as the label to adopt. ElementLabelled keeps or
        // frees it in every case, so it must not be touched afterwards.
        return ElementLabelled(this, label, label);
    }
    if (key.type == WSTRING && key.value.wideText) {
        if (&key != this) return ElementLabelled(this, key.value.wideText, nullptr);
        // The key is this value, whose text would not outlast the change into a structure, so the
        // label is copied first and then handed over.
        char16_t* label = CopyLabelText(key.value.wideText);
        if (!label) {
            MakeStructure(this, false);
            return *this;
        }
        return ElementLabelled(this, label, label);
    }
    // Keys of other types and null texts select no element.
    MakeStructure(this, false);
    return *this;
}

long long TVariable::FindIndex(unsigned int mode, long long at) const {
    // A value that is no structure answers with its length field, which for a text is its size in
    // bytes and not an index.
    if (!IsStructure(this)) return length;
    TVariable* root = IndexRoot(this);
    TVariable* found = nullptr;
    switch (mode) {
    case FIRST:
        found = FirstElementByIndex(root);
        break;
    case LAST:
        found = LastElementByIndex(root);
        break;
    case EQUALTO:
        found = FindElementByIndex(root, at);
        break;
    case NEXT:
        found = NextElementByIndex(root, at);
        break;
    case PREVIOUS:
        found = PreviousElementByIndex(root, at);
        break;
    default:
        break;
    }
    // `length`, the next index to give out, stands for "not found", so a loop over NextIndex ends
    // when it gets that value.
    return found ? found->index : length;
}

long long TVariable::FirstIndex() const {
    return FindIndex(FIRST, 0);
}
long long TVariable::NextIndex(long long at) const {
    return FindIndex(NEXT, at);
}

const char16_t* TVariable::FindLabel(unsigned int mode, const char16_t* text) const {
    if (!IsStructure(this)) return nullptr;
    TVariable* root = LabelRoot(this);
    TVariable* found = nullptr;
    // FIRST and LAST need no text, so they are tested before the null check that guards the other
    // modes.
    if (mode == FIRST) found = FirstElementByLabel(root);
    else if (mode == LAST) found = LastElementByLabel(root);
    else if (!text) return nullptr;
    else if (mode == EQUALTO) found = FindElementByLabel(root, text);
    else if (mode == NEXT) found = NextElementByLabel(root, text);
    else if (mode == PREVIOUS) found = PreviousElementByLabel(root, text);
    // This is the element's own string, not a copy; it is gone once the element is relabelled or
    // erased.
    return found ? found->label : nullptr;
}

const char16_t* TVariable::FirstLabel() const {
    return FindLabel(FIRST, nullptr);
}
const char16_t* TVariable::NextLabel(const char16_t* text) const {
    return FindLabel(NEXT, text);
}
long long TVariable::GetIndex() const {
    return index;
}
const char16_t* TVariable::GetLabel() const {
    // Gives the label even when it is not entered, whereas FindLabel sees only entered ones.
    return label;
}

unsigned int TVariable::SetIndex(long long from, long long to) {
    if (!IsStructure(this)) {
        MakeStructure(this, true);
    } else {
        // An occupied target is refused and nothing changes; this includes from == to when that
        // element exists.
        if (FindElementByIndex(IndexRoot(this), to)) return VALUE_ALREADY_ASSIGNED;
        if (TVariable* e = FindElementByIndex(IndexRoot(this), from)) {
            // The tree is ordered by index, so the element has to leave it before its index
            // changes and is linked again afterwards. Its place in the label tree does not depend
            // on the index and stays.
            RemoveElementByIndex(&IndexRoot(this), from);
            e->index = to;
            LinkByIndex(this, e);
            return VALUE_OK;
        }
    }
    // Reached when `from` names no element or the value was no structure: a new element is created
    // at `to`.
    TVariable* e = NewElement(to, 0);
    if (!e) return VALUE_NO_MEMORY;
    LinkByIndex(this, e);
    return VALUE_OK;
}

unsigned int TVariable::SetLabel(long long at, const char16_t* text, bool unindexed) {
    if (!text) return VALUE_INVALID_PARAMETER;
    bool wasStructure = IsStructure(this);
    // Only a label that is to be entered must be unused; an unindexed one may repeat a label of
    // another element.
    if (wasStructure && !unindexed && FindElementByLabel(LabelRoot(this), text)) return VALUE_ALREADY_ASSIGNED;
    MakeStructure(this, true);
    // Copied before Relabel releases the old label, and before an element is created, so that
    // running out of memory here adds no element.
    char16_t* copy = CopyLabelText(text);
    if (!copy) return VALUE_NO_MEMORY;
    TVariable* e = FindElementByIndex(IndexRoot(this), at);
    if (!e) {
        e = NewElement(at, 0);
        if (!e) {
            delete[] copy;
            return VALUE_NO_MEMORY;
        }
        LinkByIndex(this, e);
    }
    // A value that just became a structure enters its one label in any case.
    Relabel(this, e, copy, wasStructure && unindexed);
    return VALUE_OK;
}

unsigned int TVariable::SetOwnedLabel(const char16_t* text) {
    char16_t* copy = CopyLabelText(text);
    if (!copy) return VALUE_NO_MEMORY;
    label = copy;
    flags |= OWNED_LABEL;
    return VALUE_OK;
}

long long TVariable::Erase(const char16_t* from, const char16_t* to) {
    if (!IsStructure(this) || !from) return 0;
    // A missing `to` limits the range to the single label `from`; if that label is not entered,
    // its successor lies beyond `to` and nothing is erased.
    if (!to) to = from;
    long long erased = 0;
    TVariable* current = FindElementByLabel(LabelRoot(this), from);
    // Starts at the smallest label not below `from`. With labels a, c, e, erasing "b" to "d"
    // starts at c, finds e beyond the end, and returns 1.
    if (!current) current = NextElementByLabel(LabelRoot(this), from);
    // The successor is chosen before each erasure: `to` may be an erased element's label.
    if (current && CompareLabels(current->label, to) > 0) current = nullptr;
    while (current) {
        // The search needs the current label, which is freed together with its element, so it has
        // to run before the erasure.
        TVariable* next = NextElementByLabel(LabelRoot(this), current->label);
        if (next && CompareLabels(next->label, to) > 0) next = nullptr;
        DestroyElement(this, current);
        ++erased;
        current = next;
    }
    return erased;
}

long long TVariable::Erase(long long from, long long to) {
    if (!IsStructure(this)) return 0;
    // -1 stands for the last element, so a range cannot begin at index -1 itself. If the highest
    // index is 9, Erase(-1, 0) turns into the range 9 to 9.
    if (from == -1) {
        TVariable* last = LastElementByIndex(IndexRoot(this));
        from = last ? last->index : length;
    }
    // An end below the start is raised to it, so such a call erases one element at most.
    if (to < from) to = from;
    long long erased = 0;
    EraseIndexRange(this, from, to, [&](TVariable* e) {
        DestroyElement(this, e);
        ++erased;
    });
    return erased;
}

long long TVariable::Erase(long from, long to) {
    return Erase(static_cast<long long>(from), static_cast<long long>(to));
}
long long TVariable::Erase(int from, int to) {
    return Erase(static_cast<long long>(from), static_cast<long long>(to));
}

namespace {

// The elements of the subtree into copy.destination at their indexes; a nested structure's
// elements one level deeper (CopyNested).  The destination elements are new or ours, never
// inside the source, so structures are copied here without operator='s overlap test.
uint32_t CopyElementTree(const NestedCopy& copy) {
    TVariable* self = copy.destination;
    uint32_t first = VALUE_OK;
    // The node comes first, then its left subtree by recursion, then the right one by the loop.
    // Elements thus arrive out of index order, which is harmless because each is inserted by its
    // index.
    for (const TVariable* node = copy.sourceRoot; node; node = node->indexRight) {
        // A copy that ran out of memory ends there; one asked to stop ends incomplete.
        if (first == VALUE_NO_MEMORY || StopDue()) return first;
        TVariable& element = (*self)[node->index];
        // Getting the structure itself back means that the element could not be created; writing
        // on would overwrite the destination.
        if (&element == self) return VALUE_NO_MEMORY;
        if (IsStructure(node)) {
            ClearValue(&element, true);
            element.type = node->type;
            element.instanceId = node->instanceId;
            if (IndexRoot(node)) {
                // The copy may be deferred and run after this call has returned. That works
                // because elements are linked nodes, so later insertions relink this element but
                // do not move it.
                const uint32_t nested = CopyNested({&element, IndexRoot(node), nullptr, false}, CopyElementTree);
                if (!first) first = nested;
            }
        } else {
            element = *node;
        }
        if (node->label) {
            unsigned int labelled = self->SetLabel(node->index, node->label, false);
            // Only lack of memory counts as a failure; a label that is already entered is not
            // reported.
            if (labelled == VALUE_NO_MEMORY && !first) first = labelled;
        }
        // The left subtree belongs to the same structure level, so it is copied by a direct call
        // and uses up none of the levels CopyNested counts; its depth is bounded by the tree's
        // height.
        const uint32_t sub = CopyElementTree({self, node->indexLeft, nullptr, false});
        if (!first) first = sub;
    }
    return first;
}

} // namespace

unsigned int TVariable::CopyElements(const TVariable* sourceRoot) {
    // Going through CopyNested even at the top makes this call the outermost copy when no other is
    // running, and that one works off the deferred copies.
    return CopyNested({this, sourceRoot, nullptr, false}, CopyElementTree);
}

unsigned int TVariable::MergeElements(const TVariable* sourceRoot) {
    MakeStructure(this, true);
    // Declared outside the lambda because the root that `clone` hands out points into it and must
    // stay valid until MergeInOrder has finished.
    TVariable copy;
    auto clone = [&](const TVariable* tree, TVariable** copyRoot) {
        copy.type = STRUCTURE;
        unsigned int status = copy.CopyElements(tree);
        *copyRoot = IndexRoot(&copy);
        return status;
    };
    auto merge = [&](const TVariable* source, TVariable* found) -> unsigned int {
        if (found) {
            *found = *source;
            return VALUE_OK;
        }
        // Without a label there is nothing to match by later, so the element is simply appended:
        // with length 5 it gets index 5.
        if (!source->label) {
            if (!NextIndexAvailable(this)) return VALUE_NO_MEMORY;
            TVariable& element = (*this)[length];
            if (&element == this) return VALUE_NO_MEMORY;
            element = *source;
            return VALUE_OK;
        }
        // Copied before the element is made, so that a failure of either step leaves the structure
        // as it was.
        char16_t* labelCopy = CopyLabelText(source->label);
        TVariable* element = labelCopy && NextIndexAvailable(this) ? new (std::nothrow) TVariable(*source) : nullptr;
        if (!element) {
            delete[] labelCopy;
            return VALUE_NO_MEMORY;
        }
        // Index and label are set before linking, since each tree places the element by one of
        // them.
        element->index = length;
        element->label = labelCopy;
        element->flags |= OWNED_LABEL;
        LinkByIndex(this, element);
        InsertElementByLabel(&LabelRoot(this), element);
        return VALUE_OK;
    };
    return MergeInOrder(this, sourceRoot, clone, merge);
}
