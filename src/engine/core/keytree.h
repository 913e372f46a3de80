// In-memory sets of index keys: balanced trees of IndexKeyNode records.
//
// A key is an array of u32 words built from an object's fields.  It has one of two forms,
// chosen per index by the index descriptor (VARIABLE_KEY); the caller always knows which form
// a tree holds and uses the matching operations:
//   fixed-length key:    exactly n words, n being the index's key length in words (n >= 1);
//   variable-length key: words whose first word is the key's total number of words, counting
//                        that first word, followed by the key's content.
//
// Nodes are ordered by key (words compared as unsigned numbers) and, among equal keys, by
// objectId as an unsigned number.  A tree holds each pair (key, object ID) at most once: the
// table code looks a pair up before it inserts it.  A tree is a root pointer; every operation
// that can change its shape takes the address of that pointer.  A null subtree is valid
// everywhere.
//
// Memory: nodes are allocated with new and destroyed with delete.  Key words come from
// AllocateKeyWords and go back with FreeKeyWords.  The key of a node either begins its
// allocation (DeleteTree, FreeKey) or follows one leading u32 word, the capacity word of the
// variable-length key pools (DeleteTreeWithPrefix); the owner of a tree knows which.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates count u32 words (contents undefined); throws std::bad_alloc when memory runs out,
// which the engine's call frame reports as ERROR_NOT_ENOUGH_MEMORY (8).
uint32_t* AllocateKeyWords(size_t count);
// Frees words from AllocateKeyWords; null is allowed.
void FreeKeyWords(uint32_t* words);

// -1, 0 or 1: the first of the n words that differ decides, compared as unsigned numbers.
int32_t CompareKeyWords(const uint32_t* a, const uint32_t* b, uint32_t n);
// -1, 0 or 1: the content words compared as unsigned numbers, the first difference deciding;
// a key that is a proper prefix of the other is less.  A count word of 0 counts as 1 (no
// content).  Both keys must hold the number of words their count word says: keys read from a
// file are checked with VariableKeyFits first.
int32_t CompareVariableKeys(const uint32_t* a, const uint32_t* b);
// True when the variable-length key at key lies wholly before end: its count word and the
// words it counts (a count of 0 counting as 1).
bool VariableKeyFits(const uint32_t* key, const void* end);

struct IndexKeyNode {
    uint32_t* key;   // owned, see above
    int32_t balance; // height of the right subtree minus that of the left one
    // A mark for the table code: SetStateAll marks a whole tree, the code clears the nodes it
    // accounts for, FindByState takes the remaining ones.  0 when the node is made.
    int32_t state;
    IndexKeyNode* left;
    IndexKeyNode* right;
    uint64_t objectId; // the object the key belongs to
    // A second object ID that the table code records when it moves the node from one of its
    // trees to another (the entry's new owner); 0 when the node is made.
    uint64_t secondId;

    // Variable-length keys.  Construct fills a newly allocated node (key, objectId, state 0,
    // secondId 0), inserts it and returns it; InsertWith does the same for a pooled node and
    // returns 1 when the tree grew in height; Insert links a node that holds its key and object
    // ID; Remove unlinks the node (found by identity) with rebalancing and returns 1 when the
    // tree shrank.
    static IndexKeyNode* ConstructVariableKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                              uint32_t* key);
    static int32_t InsertWithVariableKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                         uint32_t* key);
    static int32_t InsertVariableKey(IndexKeyNode* node, IndexKeyNode** root);
    static int32_t RemoveVariableKey(IndexKeyNode* node, IndexKeyNode** root);
    // The first node met on the descent whose key equals key, whatever its object ID.
    static IndexKeyNode* FindVariableKey(IndexKeyNode* root, const uint32_t* key);
    // The node after (before) key: the in-order neighbour of the first node with an equal key
    // that the descent meets (which may carry the same key), else the first node whose key is
    // greater (the last whose key is less).
    static IndexKeyNode* FindGreaterVariableKey(IndexKeyNode* root, const uint32_t* key);
    static IndexKeyNode* FindLessVariableKey(IndexKeyNode* root, const uint32_t* key);

    // The same for fixed-length keys of n words.
    static IndexKeyNode* ConstructFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                           uint32_t* key, uint32_t n);
    static int32_t InsertWithFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                      uint32_t* key, uint32_t n);
    static int32_t InsertFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint32_t n);
    static int32_t RemoveFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint32_t n);
    // The node with the key and object ID; with object ID 0 the first node met with the key.
    static IndexKeyNode* FindFixedKey(IndexKeyNode* root, const uint32_t* key, uint32_t n, uint64_t objectId);
    static IndexKeyNode* FindGreaterFixedKey(IndexKeyNode* root, const uint32_t* key, uint32_t n);
    static IndexKeyNode* FindLessFixedKey(IndexKeyNode* root, const uint32_t* key, uint32_t n);

    // Operations that do not compare keys.
    static void SetStateAll(IndexKeyNode* subtree, int32_t value);
    // The first node in pre-order (node, left subtree, right subtree) whose state is value.
    static IndexKeyNode* FindByState(IndexKeyNode* subtree, int32_t value);
    static uint32_t CountNodes(IndexKeyNode* subtree);
    // Writes the key pointers in order at *cursor, advancing it; the caller has made room for
    // every node (CountNodes).  Returns the number written.
    static uint32_t CopyKeys(IndexKeyNode* subtree, uint32_t*** cursor);
    // Frees the node's key when it has one (the allocation begins at the key) and clears it.
    static void FreeKey(IndexKeyNode* node);
    // Post-order: frees each node's key (beginning at the key) and the node.
    static void DeleteTree(IndexKeyNode* subtree);
    // Post-order: frees each node's key allocation, which begins one word before the key,
    // clears the key and frees the node.
    static void DeleteTreeWithPrefix(IndexKeyNode* subtree);
    static int32_t UnlinkLeftmost(IndexKeyNode** link, IndexKeyNode** out);
    static int32_t UnlinkRightmost(IndexKeyNode** link, IndexKeyNode** out);
    static void RotateLeft(IndexKeyNode** link);
    static void RotateRight(IndexKeyNode** link);
};
