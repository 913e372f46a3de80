// The label dictionary of an engine: interned UTF-16 texts, each held once and reference-
// counted, shared by the element labels of engine-regime values and the compiler's names.
//
// An entry is dynamic (count >= 1) or permanent (count -1).  A permanent entry stands for a text
// that a producer (the library's static texts, a compiled script's string pool) registered;
// the dictionary keeps its own copy of that text, so an entry never outlives the memory it
// points to, whatever the producer does with its text.  A dynamic entry may gain an alias: the
// permanent text registered while it was dynamic; interning then returns the alias without
// counting it, and the entry turns permanent (keeping the alias as its key) when its last
// counted reference goes.
//
// Every text the dictionary hands out lies in a block that begins with a pointer to its entry,
// so that the owner of an interned label can release it without knowing the dictionary
// (ReleaseInternedText).  Such texts are never freed with delete[] by a value: an element frees
// its label only when OWNED_LABEL is set.
//
// States of an entry: created dynamic (InternLabel) or permanent (InternPermanentLabel);
// dynamic -> dynamic with alias (InternPermanentLabel); dynamic without alias -> deleted when the
// count falls to 0; dynamic with alias -> permanent.  Permanent entries live until the
// dictionary is deleted (DeleteLabelPool).
#pragma once

#include "shared/avl.h"

#include <cstdint>

class Label : public WStrAVLTree {
public:
    // Links a new entry with the interned text `key` (made by MakeInternedText) into *root.
    Label(WStrAVLTree** root, char16_t* key, int32_t count);
    ~Label() override;

    int32_t count;          // dynamic references; -1 for a permanent entry
    char16_t* alias;        // null, or the interned copy of a permanent text of the same content
    WStrAVLTree** dictionary; // the root link of the dictionary holding the entry
};

// The interned text to store for `text` (a reference counted unless the entry is permanent or
// has an alias); null when memory ran out (the dictionary is then unchanged, the failure noted).
const char16_t* InternLabel(WStrAVLTree** root, const char16_t* text);
// Registers a text that its producer keeps: returns the text to store (the dictionary's copy);
// null when memory ran out (noted).
const char16_t* InternPermanentLabel(WStrAVLTree** root, const char16_t* text);
// Drops one reference held through `text`: nothing for a text not in the dictionary, for a
// permanent entry and for the alias pointer itself.
void ReleaseLabel(WStrAVLTree** root, const char16_t* text);
// ReleaseLabel on the dictionary that handed out `text` (an interned text, never an owned one).
void ReleaseInternedText(const char16_t* text);
// Deletes every entry (and every text the dictionary handed out); *root becomes null.
void DeleteLabelPool(WStrAVLTree** root);
