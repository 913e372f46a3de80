// Engine-regime copies, moves, releases and erasures of script values.
#include "script/value/element_access.h"
#include "script/value/engine_values.h"

#include <cassert>
#include <new>
#include <vector>

using namespace value;

namespace {

// Gives an element of a structure its label: its own copy when `owned`, else interned.
uint32_t GiveLabel(EngineContext* engine, TVariable* element, const char16_t* text, bool owned) {
    // SetOwnedLabel reports its own failure. The interned path below can fail only for want of
    // memory, which InternLabel shows by a null result.
    if (owned) return element->SetOwnedLabel(text);
    const char16_t* interned = InternLabel(&engine->labels, text);
    if (!interned) return VALUE_NO_MEMORY;
    // The dictionary's text is shared by elements with the same label, so nothing may write
    // through this pointer; the cast only fits the field's type.
    element->label = const_cast<char16_t*>(interned);
    return VALUE_OK;
}

// Drops an element's interned label (an owned one stays for its destructor).
void DropInternedLabel(EngineContext* engine, TVariable* element) {
    if (element->label && !(element->flags & OWNED_LABEL)) {
        ReleaseLabel(&engine->labels, element->label);
        element->label = nullptr;
    }
}

// Text goes into the heap buffer already there if it fits, else into the eight inline bytes, else
// into a heap buffer from CopyHeap. With a two-byte terminator, three wide characters need 6 + 2 =
// 8 bytes and still fit inline; a fourth needs the heap.
uint32_t CopyText(TVariable* destination, const TVariable* source) {
    uint32_t kind = source->type;
    int64_t need = source->length + TerminatorBytes(kind);
    destination->type = kind;
    unsigned char* target;
    if (destination->heapBuffer && need <= destination->capacity) {
        target = destination->heapBuffer;
    } else if (need <= 8) {
        FreeHeap(destination);
        target = destination->inlineBuffer.data;
        destination->inlineBuffer.bits = 0;
    } else {
        target = CopyHeap(destination, need);
        if (!target) {
            // The kind was set above, so it is taken back: a text value without its text must not
            // be left behind.
            destination->type = TVariable::NONE;
            return VALUE_NO_MEMORY;
        }
    }
    std::memcpy(target, source->value.pointer, static_cast<size_t>(source->length));
    std::memset(target + source->length, 0, static_cast<size_t>(need - source->length));
    // The value may point into the variable itself, so a bytewise copy of a TVariable would still
    // refer to the old variable's inline bytes.
    destination->value.bytes = target;
    destination->length = source->length;
    return VALUE_OK;
}

uint32_t CopyMessage(TVariable* destination, const TVariable* source) {
    destination->type = TVariable::ERROR_MSG;
    destination->inlineBuffer.integer = source->inlineBuffer.integer;
    // A message without text is copied as an empty one. Its length field is not used, since there
    // is nothing to read.
    int64_t length = source->value.pointer ? source->length : 0;
    // The two extra bytes are zeroed below and end the text whether it is read in 8-bit or 16-bit
    // characters.
    unsigned char* target = CopyHeap(destination, length + 2);
    if (!target) {
        // The destination stays an ERROR_MSG with its number, but without text.
        destination->value.pointer = nullptr;
        destination->length = 0;
        return VALUE_NO_MEMORY;
    }
    if (length) std::memcpy(target, source->value.pointer, static_cast<size_t>(length));
    target[length] = target[length + 1] = 0;
    destination->value.bytes = target;
    destination->length = length;
    return VALUE_OK;
}

// Overwrites the destination without looking at the overlap of the two values; CopyVariable deals
// with that first. Of the old value only the elements are given back here, so a handle or instance
// reference must be released before, as CopyElementTree does.
uint32_t CopyInto(EngineContext* engine, TVariable* destination, const TVariable* source) {
    if (IsStructure(destination)) {
        uint32_t status = ReleaseElementTree(engine, IndexRoot(destination), true);
        // The roots are cleared before the status is looked at, because the elements are gone even
        // when a destructor failed. On failure the destination is left an empty structure and
        // nothing is copied.
        IndexRoot(destination) = nullptr;
        LabelRoot(destination) = nullptr;
        if (status) return status;
    }
    if (destination->type != TVariable::ERROR_MSG) {
        destination->value.bits = 0;
        destination->inlineBuffer.bits = 0;
        destination->length = 0;
    }
    destination->instanceId = source->instanceId;
    // The copy is one more holder of the same instance: a count of 1 becomes 2, and the script
    // destructor then waits for both releases.
    if (source->instanceId) {
        if (auto* record = static_cast<ResourceHandle*>(Int64AVLTree::Find(engine->instances, source->instanceId)))
            ++record->count;
    }
    switch (KindOf(source->type)) {
    case TVariable::BOOLEAN:
    case TVariable::INTEGER:
    case TVariable::DECIMAL:
    case TVariable::DATE:
    case TVariable::UTC_TIME:
    case TVariable::REFERENCE:
    case TVariable::POINTER:
        destination->type = KindOf(source->type);
        destination->value = source->value;
        destination->inlineBuffer = source->inlineBuffer; // a REFERENCE's ticket
        return VALUE_OK;
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::BSTRING:
        return CopyText(destination, source);
    case TVariable::OS_HANDLE:
        destination->type = TVariable::OS_HANDLE;
        destination->value = source->value;
        // Both values hold the same opaque key. A key that is no longer registered is copied as it
        // is and counts nowhere.
        if (ResourceHandle* node = FindHandle(engine, source)) ++node->count;
        return VALUE_OK;
    case TVariable::ERROR_MSG:
        return CopyMessage(destination, source);
    case TVariable::STRUCTURE:
        // The full type is kept here, not just its kind as for plain values, because ReleaseOwn
        // passes it on to the script destructor.
        destination->type = source->type;
        destination->length = source->length;
        // CloneElementTree inserts into whatever trees it finds, so both must start empty.
        IndexRoot(destination) = nullptr;
        LabelRoot(destination) = nullptr;
        return CopyNested({destination, IndexRoot(source), engine, (source->flags & OWNED_LABEL) != 0},
                          [](const NestedCopy& copy) {
                              return CloneElementTree(static_cast<EngineContext*>(copy.context), copy.destination,
                                                      copy.sourceRoot, copy.owned);
                          });
    default:
        destination->type = TVariable::NONE;
        return VALUE_OK;
    }
}

// Erases one element in the engine regime: out of both trees, its interned label released,
// its value released (report while no destructor failed), destroyed and freed.
struct EngineEraser {
    EngineContext* engine;
    TVariable* structure;
    uint32_t status = VALUE_OK;
    int64_t erased = 0;
    void operator()(TVariable* e) {
        // Unlinking comes first, while the element still has the label that its place in the label
        // tree depends on.
        UnlinkElement(structure, e);
        DropInternedLabel(engine, e);
        // Once one destructor has failed, later failures are no longer asked for, so `status`
        // keeps the first error while the erasing goes on.
        uint32_t result = ReleaseVariable(engine, e, status == VALUE_OK);
        if (!status) status = result;
        delete e;
        ++erased;
    }
};

} // namespace

uint32_t CopyVariable(EngineContext* engine, TVariable* destination, const TVariable* source) {
    if (destination == source) return VALUE_OK;
    // Two overlaps matter: a structure replaced by one of its own elements, and an element
    // replaced by the structure around it. In the first the release would free the source, in the
    // second the walk would meet its own output.
    bool sourceInside = IsStructure(destination) && IndexRoot(destination) && ElementContains(destination, source);
    bool destinationInside = IsStructure(source) && ElementContains(source, destination);
    if (!sourceInside && !destinationInside) return CopyInto(engine, destination, source);
    // The source lives in the tree that the copy releases, or the copy would walk into its own
    // destination: copy the source out first.
    TVariable copy;
    uint32_t status = CopyInto(engine, &copy, source);
    uint32_t released = VALUE_OK;
    // The old tree goes even if the copy failed; the destination then takes whatever part of the
    // copy was made.
    if (IsStructure(destination)) released = ReleaseElementTree(engine, IndexRoot(destination), true);
    // The roots now point at freed elements. They are wiped before StealValue so that it finds
    // nothing to free a second time.
    destination->type = TVariable::NONE;
    destination->value.bits = 0;
    destination->inlineBuffer.bits = 0;
    // The references counted while filling `copy` pass to the destination along with the value, so
    // no count changes here.
    StealValue(destination, &copy);
    return released ? released : status;
}

// Loops along the right links and recurses only into the left ones. Calls at each level insert
// into the same two trees of `destination`, and elements keep their index, so gaps in the
// numbering survive.
uint32_t CloneElementTree(EngineContext* engine, TVariable* destination, const TVariable* node, bool owned) {
    uint32_t first = VALUE_OK;
    for (; node; node = node->indexRight) {
        // A copy that ran out of memory ends there; one asked to stop ends incomplete.
        if (first == VALUE_NO_MEMORY || StopDue()) return first;
        TVariable* element = NewElement(node->index, owned ? OWNED_LABEL : 0);
        if (!element) return first ? first : VALUE_NO_MEMORY;
        uint32_t status = CopyInto(engine, element, node);
        // The element is inserted even if its value could not be copied: from here on the
        // destination owns it and a release will reach it.
        InsertElementByIndex(&IndexRoot(destination), element);
        if (node->label) {
            uint32_t labelled = GiveLabel(engine, element, node->label, owned);
            // An element that got no label stays reachable by index only, since the label tree
            // cannot order it.
            if (!labelled) InsertElementByLabel(&LabelRoot(destination), element);
            if (!status) status = labelled;
        }
        if (!first) first = status;
        uint32_t sub = CloneElementTree(engine, destination, node->indexLeft, owned);
        if (!first) first = sub;
    }
    return first;
}

// Merges a tree into a structure that keeps its other elements. MergeInOrder walks the source and
// calls `merge` with the matching element of the destination, or null when a new one is needed.
uint32_t CopyElementTree(EngineContext* engine, TVariable* destination, const TVariable* root) {
    bool owned = destination->flags & OWNED_LABEL;
    TVariable copy;
    // Gives MergeInOrder a separate copy of a source tree to read from. `copy` belongs to this
    // function, so that it outlives the merge and is released after it.
    auto clone = [&](const TVariable* tree, TVariable** copyRoot) {
        copy.type = TVariable::STRUCTURE;
        uint32_t status = CloneElementTree(engine, &copy, tree, owned);
        *copyRoot = IndexRoot(&copy);
        return status;
    };
    auto merge = [&](const TVariable* source, TVariable* found) -> uint32_t {
        if (found) {
            // The found element's previous value is given back before it takes the copy.
            uint32_t released = ReleaseVariable(engine, found, true);
            uint32_t status = CopyInto(engine, found, source);
            return released ? released : status;
        }
        if (!NextIndexAvailable(destination)) return VALUE_NO_MEMORY;
        // A new element is numbered by the destination's next free index, not by its index in the
        // source: with length 3 it becomes element 3.
        TVariable* element = NewElement(destination->length, owned ? OWNED_LABEL : 0);
        if (!element) return VALUE_NO_MEMORY;
        // The label comes before the value: if it fails, the element holds no handle or instance
        // reference yet and a plain delete is enough.
        if (source->label) {
            if (uint32_t labelled = GiveLabel(engine, element, source->label, owned)) {
                delete element;
                return labelled;
            }
        }
        uint32_t status = CopyInto(engine, element, source);
        LinkByIndex(destination, element);
        if (element->label) InsertElementByLabel(&LabelRoot(destination), element);
        return status;
    };
    uint32_t status = MergeInOrder(destination, root, clone, merge);
    // Gives back the references that the temporary copy took. Destructor failures are not
    // reported, as only a copy is going away.
    uint32_t released = ReleaseVariable(engine, &copy, false);
    return status ? status : released;
}

// Moves the value together with its references, so the registries stay as they are. The engine may
// be null, in which case the labels are left alone.
uint32_t MoveVariable(EngineContext* engine, TVariable* destination, TVariable* source) {
    if (destination == source) return VALUE_OK;
    assert(!IsStructure(destination) || !IndexRoot(destination)); // released before
    StealValue(destination, source);
    // A destination marked OWNED_LABEL keeps its elements' labels itself, so elements arriving
    // with interned ones are converted.
    if (engine && IsStructure(destination) && (destination->flags & OWNED_LABEL))
        OwnElementLabels(engine, IndexRoot(destination));
    return VALUE_OK;
}

// A walk of its own (no recursion): a value handed back to the host may be nested far deeper
// than the thread's stack could follow.
uint32_t OwnElementLabels(EngineContext* engine, TVariable* root) {
    uint32_t first = VALUE_OK;
    std::vector<TVariable*> pending; // index subtrees still to walk
    try {
        if (root) pending.push_back(root);
        while (!pending.empty()) {
            TVariable* node = pending.back();
            pending.pop_back();
            // Labels already owned are passed over, so a second walk over the same tree changes
            // nothing.
            if (node->label && !(node->flags & OWNED_LABEL)) {
                // SetOwnedLabel replaces the pointer, so the interned one is kept aside. It is
                // released only after copying, because the copy is read from it.
                char16_t* interned = node->label;
                // The element keeps its place in the label tree: the copy has the same content.
                if (node->SetOwnedLabel(interned) == VALUE_OK) ReleaseLabel(&engine->labels, interned);
                else if (!first) first = VALUE_NO_MEMORY;
            }
            // On a structure the flag also decides the labels of elements added later:
            // CopyElementTree reads it from its destination.
            if (IsStructure(node)) node->flags |= OWNED_LABEL;
            if (node->indexLeft) pending.push_back(node->indexLeft);
            if (node->indexRight) pending.push_back(node->indexRight);
            if (IsStructure(node) && IndexRoot(node)) pending.push_back(IndexRoot(node));
        }
    } catch (const std::bad_alloc&) {
        // Only the list of pending subtrees can throw. The walk ends there, and the elements not
        // yet reached keep their interned labels.
        return VALUE_NO_MEMORY;
    }
    return first;
}

namespace {

// A value's own resources: its handle reference, and its instance record (the script destructor
// runs when the last reference goes, with the value's elements still in place).  The elements
// stay.
uint32_t ReleaseOwn(EngineContext* engine, TVariable* value, bool report) {
    uint32_t first = VALUE_OK;
    if (value->type == TVariable::OS_HANDLE) {
        if (ResourceHandle* node = FindHandle(engine, value)) {
            if (node->count > 1) {
                --node->count;
            } else {
                // The node leaves the registry before the handle is closed, so no lookup can find
                // a key whose handle is gone.
                Int64AVLTree::Remove(node, &engine->handles);
                CloseResourceHandle(node);
                delete node;
            }
        }
    }
    if (IsStructure(value)) {
        auto* record = value->instanceId
                           ? static_cast<ResourceHandle*>(Int64AVLTree::Find(engine->instances, value->instanceId))
                           : nullptr;
        if (record && record->count > 1) {
            --record->count;
        } else if (record) {
            // The record is removed before the destructor runs: a release of the same instance
            // from within it finds no record and cannot start the destructor again.
            Int64AVLTree::Remove(record, &engine->instances);
            if (engine->callScriptDestructor) first = engine->callScriptDestructor(engine, value, value->type, report);
            delete record;
        }
    }
    return first;
}

// Releases below NESTED_CALL_LEVELS nesting levels recurse (elements after their subtrees, each
// value's own resources before its elements); deeper trees are released in a loop, each element
// before the elements below it, with the label links of the elements being freed threading the
// ones still to release.
thread_local int releaseLevels = 0;

uint32_t ReleaseElementTreeInLoop(EngineContext* engine, TVariable* root, bool report) {
    uint32_t first = VALUE_OK;
    TVariable* pending = nullptr;
    auto push = [&pending](TVariable* e) {
        if (!e) return;
        // The label tree of these elements is broken from the first push on. That is acceptable
        // only because all of them are about to be deleted.
        e->labelLeft = pending;
        pending = e;
    };
    push(root);
    while (pending) {
        TVariable* e = pending;
        // The next link is read before the children are pushed and before the element is deleted.
        pending = e->labelLeft;
        push(e->indexLeft);
        push(e->indexRight);
        const uint32_t own = ReleaseOwn(engine, e, report && !first);
        if (!first) first = own;
        // A structure's elements are pushed only after ReleaseOwn, so its script destructor still
        // sees their label tree intact.
        if (IsStructure(e)) push(IndexRoot(e));
        // The elements now belong to the pending list. Emptying the value keeps the delete below
        // from reaching them too.
        e->type = TVariable::NONE;
        e->value.bits = 0;
        e->inlineBuffer.bits = 0;
        DropInternedLabel(engine, e);
        delete e;
    }
    return first;
}

// The counter grows by one for each structure inside a structure, not for the depth of an index
// tree, and it is separate for each thread.
uint32_t ReleaseNested(EngineContext* engine, TVariable* root, bool report) {
    if (releaseLevels >= NESTED_CALL_LEVELS) return ReleaseElementTreeInLoop(engine, root, report);
    ++releaseLevels;
    const uint32_t status = ReleaseElementTree(engine, root, report);
    --releaseLevels;
    return status;
}

} // namespace

// Leaves an empty NONE value that can be filled again. The label, the flags and a heap buffer stay
// with the variable; CopyText can reuse the buffer.
uint32_t ReleaseVariable(EngineContext* engine, TVariable* value, bool report) {
    if (!value) return VALUE_OK;
    uint32_t first = ReleaseOwn(engine, value, report);
    if (IsStructure(value)) {
        uint32_t released = ReleaseNested(engine, IndexRoot(value), report && !first);
        if (!first) first = released;
    }
    value->type = TVariable::NONE;
    value->value.bits = 0;
    value->inlineBuffer.bits = 0;
    value->instanceId = 0;
    value->length = 0;
    return first;
}

// Frees the nodes without unlinking them, so the caller must clear its roots afterwards or drop
// their owner. Both subtrees go first, as their links are lost with the node.
uint32_t ReleaseElementTree(EngineContext* engine, TVariable* root, bool report) {
    if (!root) return VALUE_OK;
    uint32_t first = ReleaseElementTree(engine, root->indexLeft, report);
    uint32_t right = ReleaseElementTree(engine, root->indexRight, report && !first);
    if (!first) first = right;
    uint32_t own = ReleaseVariable(engine, root, report && !first);
    if (!first) first = own;
    DropInternedLabel(engine, root);
    delete root;
    return first;
}

uint32_t EraseElementByLabel(EngineContext* engine, TVariable* structure, const char16_t* from, const char16_t* to,
                             int64_t* count) {
    if (!IsStructure(structure) || !from) return VALUE_OK;
    if (!to) to = from;
    EngineEraser erase{engine, structure};
    // Each step decides on its successor before erasing: `from` and `to` may be the labels of
    // elements erased here.
    TVariable* current = FindElementByLabel(LabelRoot(structure), from);
    // Without an exact match the range starts at the next label, if it is not past `to`. With
    // labels a, c and e, the range b to d starts at c and stops before e.
    if (!current) {
        current = NextElementByLabel(LabelRoot(structure), from);
        if (current && CompareLabels(current->label, to) > 0) current = nullptr;
    }
    while (current) {
        TVariable* next = NextElementByLabel(LabelRoot(structure), current->label);
        if (next && CompareLabels(next->label, to) > 0) next = nullptr;
        erase(current);
        current = next;
    }
    // The next free index is worked out anew, because the element with the highest index may have
    // been among those erased.
    structure->length = NextIndexAfterLast(structure);
    if (count) *count += erase.erased;
    return erase.status;
}

uint32_t EraseElementsByIndexRange(EngineContext* engine, TVariable* structure, int64_t from, int64_t to,
                                   int64_t* count) {
    if (!IsStructure(structure)) return VALUE_OK;
    EngineEraser erase{engine, structure};
    if (from == 4294967295) {
        if (TVariable* last = LastElementByIndex(IndexRoot(structure))) {
            erase(last);
            structure->length = NextIndexAfterLast(structure);
        }
    } else {
        // A reversed range means `from` alone: from 5 to 2 erases just element 5.
        EraseIndexRange(structure, from, to < from ? from : to, [&](TVariable* e) { erase(e); });
    }
    if (count) *count += erase.erased;
    return erase.status;
}
