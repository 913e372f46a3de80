// Interned labels: the dictionary entries and their reference counting.
#include "script/value/labels.h"

#include "script/value/value.h"

#include <cassert>
#include <cstring>
#include <new>

namespace {

// An interned text block: [Label* entry][units ... NUL].
constexpr size_t HEADER_UNITS = sizeof(Label*) / sizeof(char16_t);

char16_t* MakeInternedText(const char16_t* text) {
    // The count includes the NUL. With 8-byte pointers the header takes 4 units, so "ab" needs 4 +
    // 3 = 7 units and the returned text starts 4 units into the block. The header stays null until
    // SetOwner fills it.
    size_t units = value::LabelUnits(text) + 1;
    char16_t* block = value::NewUnits(static_cast<int64_t>(HEADER_UNITS + units));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(Label*));
    std::memcpy(block + HEADER_UNITS, text, units * sizeof(char16_t));
    return block + HEADER_UNITS;
}

void SetOwner(char16_t* text, Label* entry) {
    std::memcpy(text - HEADER_UNITS, &entry, sizeof entry);
}

Label* OwnerOf(const char16_t* text) {
    Label* entry;
    std::memcpy(&entry, text - HEADER_UNITS, sizeof entry);
    return entry;
}

void FreeInternedText(char16_t* text) {
    if (text) delete[] (text - HEADER_UNITS);
}

Label* Lookup(WStrAVLTree** root, const char16_t* text) {
    return static_cast<Label*>(WStrAVLTree::Find(*root, text));
}

// A new entry holding a copy of `text`; null when memory ran out.
Label* NewEntry(WStrAVLTree** root, const char16_t* text, int32_t count) {
    char16_t* key = MakeInternedText(text);
    if (!key) return nullptr;
    // The constructor links the entry into the tree. When the allocation fails it does not run, so
    // the tree is unchanged and only the key has to be freed.
    Label* entry = new (std::nothrow) Label(root, key, count);
    if (!entry) {
        value::NoteFailure(value::VALUE_NO_MEMORY);
        FreeInternedText(key);
        return nullptr;
    }
    return entry;
}

} // namespace

Label::Label(WStrAVLTree** root, char16_t* key, int32_t count)
    : WStrAVLTree(root, key), count(count), alias(nullptr), dictionary(root) {
    SetOwner(key, this);
}

Label::~Label() {
    // The key is an interned block, not a plain array: free it here so the base does not.
    FreeInternedText(key);
    key = nullptr;
    FreeInternedText(alias);
}

const char16_t* InternLabel(WStrAVLTree** root, const char16_t* text) {
    Label* entry = Lookup(root, text);
    if (!entry) {
        entry = NewEntry(root, text, 1);
        return entry ? entry->key : nullptr;
    }
    if (entry->count == -1) return entry->key;
    if (entry->alias) return entry->alias;
    ++entry->count;
    return entry->key;
}

const char16_t* InternPermanentLabel(WStrAVLTree** root, const char16_t* text) {
    Label* entry = Lookup(root, text);
    if (!entry) {
        entry = NewEntry(root, text, -1);
        return entry ? entry->key : nullptr;
    }
    if (entry->count == -1) return entry->key;
    if (entry->alias) return entry->alias;
    // The existing key cannot serve as the permanent text, because it is freed when the last
    // counted reference goes. The second copy carries the same entry in its header.
    char16_t* alias = MakeInternedText(text);
    if (!alias) return nullptr;
    SetOwner(alias, entry);
    entry->alias = alias;
    return alias;
}

void ReleaseLabel(WStrAVLTree** root, const char16_t* text) {
    Label* entry = Lookup(root, text);
    // The entry is found by content, but the alias is told apart by address: a holder of the key
    // counts down, while a holder of the alias was not counted and gives nothing back.
    if (!entry || entry->count == -1 || text == entry->alias) return;
    assert(entry->count > 0);
    if (--entry->count > 0) return;
    if (!entry->alias) {
        WStrAVLTree::Remove(entry, root);
        delete entry;
        return;
    }
    // The same content, so the entry keeps its place in the tree.
    FreeInternedText(entry->key);
    // The alias block itself becomes the key, so pointers handed out as the alias stay valid. The
    // freed block was used by counted holders only, and none is left.
    entry->key = entry->alias;
    entry->alias = nullptr;
    entry->count = -1;
}

void ReleaseInternedText(const char16_t* text) {
    // Reads the pointer stored in front of the text. For a text that is not from a dictionary this
    // would read foreign memory.
    Label* entry = OwnerOf(text);
    ReleaseLabel(entry->dictionary, text);
}

void DeleteLabelPool(WStrAVLTree** root) {
    WStrAVLTree::DeleteTree(*root);
    *root = nullptr;
}
