// The element trees of a structure value: every element is a TVariable linked into two AVL
// trees that run through the elements themselves, the index tree (every element, by signed
// 64-bit index) and the label tree (the elements whose label is entered, by label compared as
// unsigned 16-bit units up to and including the NUL: no folding, a prefix sorts first).
//
// Invariants (whenever no operation runs): balance = height(right) - height(left) in -1..+1;
// indexes unique within a structure; entered labels unique; an unlinked element has balance 0
// and null children in the tree concerned.  Insertion sends an equal key left; lookups stop at
// the first equal key.  A labelled element may also be unentered (SetLabel with unindexed):
// it shows its label but label lookups do not find it.
//
// The operations take a root link or a subtree root and neither allocate nor free, except
// DeleteElementTree, RemoveElementByValue and the text walkers (buffers that the caller frees).
// Insert and Remove recurse to the tree's height; the walks recurse into one child and loop
// over the other.  The walkers that fill arrays write entry n at *count and increment it; the
// arrays must hold CountElements entries.
#pragma once

#include "script/value/value.h"

#include <cstdint>

TVariable* FindElementByIndex(TVariable* subtree, int64_t index);
TVariable* FindElementByLabel(TVariable* subtree, const char16_t* label);
// Smallest key above / largest key below the given one, which need not exist; null when none.
TVariable* NextElementByIndex(TVariable* subtree, int64_t index);
TVariable* PreviousElementByIndex(TVariable* subtree, int64_t index);
TVariable* NextElementByLabel(TVariable* subtree, const char16_t* label);
TVariable* PreviousElementByLabel(TVariable* subtree, const char16_t* label);
TVariable* FirstElementByIndex(TVariable* subtree);
TVariable* LastElementByIndex(TVariable* subtree);
TVariable* FirstElementByLabel(TVariable* subtree);
TVariable* LastElementByLabel(TVariable* subtree);

// 1 when the subtree grew (insert) or shrank (remove); removal only unlinks the element.
int32_t InsertElementByIndex(TVariable** link, TVariable* element);
int32_t InsertElementByLabel(TVariable** link, TVariable* element);
int32_t RemoveElementByIndex(TVariable** link, int64_t index);
int32_t RemoveElementByLabel(TVariable** link, const char16_t* label);
int32_t UnlinkRightmostByIndex(TVariable** link, TVariable** out);
int32_t UnlinkLeftmostByIndex(TVariable** link, TVariable** out);
int32_t UnlinkRightmostByLabel(TVariable** link, TVariable** out);
int32_t UnlinkLeftmostByLabel(TVariable** link, TVariable** out);
// At a subtree of balance +2 (left) or -2 (right); the new subtree root is stored in the link.
void RotateIndexTreeLeft(TVariable** link);
void RotateIndexTreeRight(TVariable** link);
void RotateLabelTreeLeft(TVariable** link);
void RotateLabelTreeRight(TVariable** link);

// Label order: <0, 0, >0.
int CompareLabels(const char16_t* a, const char16_t* b);

uint32_t CountElements(const TVariable* subtree);
// Destroys (TVariable destructor) and frees every element and every structure nested in them,
// without recursion (the label links of the elements being freed thread the ones still to
// free), so any nesting depth is freed in constant stack; touches no registry.
void DeleteElementTree(TVariable* subtree);

// Copies of nested structures take one call level per structure level up to
// NESTED_CALL_LEVELS, or fewer where the thread's stack runs short (StackNearItsEnd); the
// elements of a structure deeper than that are copied later, by the
// outermost copy on this thread, from a list of deferred copies.  So a copy of any depth runs
// in bounded stack.  `routine` copies the elements below sourceRoot into destination (which
// holds an empty structure and stays in place until the outermost copy ends).  The first
// non-zero code of the copies; 8 when a deferred copy could not be listed (that structure
// stays empty).
constexpr int NESTED_CALL_LEVELS = 128;
struct NestedCopy {
    TVariable* destination;
    const TVariable* sourceRoot;
    void* context;
    bool owned;
};
using NestedCopyRoutine = uint32_t (*)(const NestedCopy& copy);
uint32_t CopyNested(const NestedCopy& copy, NestedCopyRoutine routine);

// True when `element` is the one entered in the structure's label tree under its label.
bool IsLabelEntered(const TVariable* structure, const TVariable* element);
// Takes an element out of both trees of its structure (without freeing it).
void UnlinkElement(TVariable* structure, TVariable* element);

// True when `inner` is `outer` or lies anywhere below it (no recursion; true also when memory
// for the walk ran out, which sends callers to their always-safe path).  O(1) for a value that
// never was an element (a variable, a temporary), O(log size) for an element of `outer` itself,
// O(size of outer) otherwise.
bool ElementContains(const TVariable* outer, const TVariable* inner);

// Visiting from the highest index down, removes (unlinks, destroys, frees) the first element
// for which element == value; true when one was removed.  The next free index is unchanged.
bool RemoveElementByValue(const TVariable& value, TVariable* structure, TVariable* root);
// The same walk with any test (RemoveElementByValue uses TVariable::operator==).
template <class Match> bool RemoveFirstMatchDescending(TVariable* structure, TVariable* root, Match match);

// In ascending index order, the bytes each element holds: INTEGER, DECIMAL, UTC_TIME their 8
// value bytes, DATE its 4, texts and byte strings their data without terminator; other kinds
// are passed over.  ends and lengths may be null.
void CollectElementByteRanges(const TVariable* subtree, const unsigned char** starts, uint32_t* count,
                              const unsigned char** ends, int64_t* lengths);
// In ascending index order, each element as UTF-16 / 8-bit text: texts of the width as stored,
// byte strings as stored, the other width converted (a cut sequence ends the text there),
// INTEGER in decimal, DECIMAL by "%.12f" / "%f" with trailing zeros and point trimmed; other
// kinds are passed over.  A text made here is also stored in allocations[n] (delete[] by the
// caller, who clears the array first).  ends and lengths (bytes) may be null.  0, or 8 when
// memory ran out (the walk stops).
uint32_t CollectElementTextsW(const TVariable* subtree, const char16_t** texts, char16_t** allocations,
                              uint32_t* count, const char16_t** ends, int64_t* lengths);
uint32_t CollectElementTexts(const TVariable* subtree, const char** texts, char** allocations, uint32_t* count,
                             const char** ends, int64_t* lengths);

// Index of the first element, ascending from start (start >= 0) or descending from -start
// (start < 0), whose text or byte string equals the pattern (same byte length, compared in
// steps of `unit` bytes); an element of another kind matches only an empty pattern with its
// length field 0.  -1 when none.
int64_t FindElementByBytes(const TVariable* root, const unsigned char* start, const unsigned char* end,
                           uint32_t unit, int64_t startIndex);
// The same for any of `count` patterns, tried in order per element.  A POINTER element matches
// when the memory it points to begins with the pattern, and only with `pointersAllowed` (the
// running script may bind natives); a null POINTER matches only an empty pattern.
int64_t FindElementByAnyBytes(const TVariable* root, const unsigned char* const* starts,
                              const unsigned char* const* ends, uint32_t count, uint32_t unit, int64_t startIndex,
                              bool pointersAllowed);

// ---------------------------------------------------------------------------------------------

template <class Match> bool RemoveFirstMatchDescending(TVariable* structure, TVariable* root, Match match) {
    struct Walk {
        Match& match;
        TVariable* Find(TVariable* node) {
            for (; node; node = node->indexLeft) {
                if (TVariable* found = Find(node->indexRight)) return found;
                if (match(*node)) return node;
            }
            return nullptr;
        }
    } walk{match};
    TVariable* found = walk.Find(root);
    if (!found) return false;
    UnlinkElement(structure, found);
    delete found;
    return true;
}
