// Per-table key pools: spare key buffers per index and spare key-tree nodes per table, so that
// building, comparing and dropping keys allocates nothing once the pools hold buffers.
//
// Key buffers of an index with fixed-length keys are arrays of the index's key length in u32
// words; the pool slot holds the buffer itself.  Key buffers of an index with variable-length
// keys (VARIABLE_KEY) carry a u32 capacity word (capacity in words) in front of the words the
// caller sees; the pool slot holds the address of the capacity word.  Callers choose the plain
// or the variable form by the index's VARIABLE_KEY flag.
//
// Memory comes from AllocateKeyWords (core/keytree.h), which throws std::bad_alloc when it
// runs out; the engine's call frame reports that as ERROR_NOT_ENOUGH_MEMORY (8).  Taking and
// returning never fail otherwise.  A null buffer, node or tree is accepted by every return
// operation and changes nothing.
#pragma once

#include <cstdint>

class Table;
struct IndexKeyNode;

// A key buffer of the fixed-length index (index number from 0): the buffer of the first
// occupied pool slot (slots in order), that slot emptied, else a new one of the index's key
// length.  Its last word is set to 0; the other words keep what they held.
uint32_t* TableTakeKeyBuffer(Table* table, uint32_t index);

// A key buffer of the variable-length index with room for at least words u32 words: among
// the pooled buffers whose capacity is at least words, the one of the smallest capacity (the
// lower slot on equal capacity), that slot emptied; else a new buffer of capacity words + 8.
// The contents are not cleared.  The capacity stands in the word before the returned pointer.
uint32_t* TableTakeVariableKeyBuffer(Table* table, uint32_t index, uint32_t words);

// The capacity in words of a buffer from TableTakeVariableKeyBuffer.
inline uint32_t VariableKeyCapacity(const uint32_t* key) {
    return key[-1];
}

// Gives a buffer of TableTakeKeyBuffer back: into the first empty pool slot, or freed when
// all 16 slots are occupied.
void TableReturnKeyBuffer(Table* table, uint32_t index, uint32_t* key);

// Gives a buffer of TableTakeVariableKeyBuffer back: into the first empty pool slot.  When all
// 16 are occupied the buffer of the smallest capacity among the returned one and the pooled
// ones is freed (the returned one counts first; a pooled one replaces it only when strictly
// smaller) and, when that was a pooled buffer, the returned one takes its slot: a full pool
// keeps the larger buffers.
void TableReturnVariableKeyBuffer(Table* table, uint32_t index, uint32_t* key);

// A pooled key node (first occupied slot of the table's 100), or null when the pool is empty
// (the caller then allocates one).  A pooled node holds no key.
IndexKeyNode* TableTakeKeyNode(Table* table);

// Give a node back: its key goes back to the index's buffer pool (plain or variable form) and
// is cleared; the node goes into the first empty node slot, or is freed when all are taken.
void TableReturnKeyNode(Table* table, uint32_t index, IndexKeyNode* node);
void TableReturnVariableKeyNode(Table* table, uint32_t index, IndexKeyNode* node);

// Give a whole key tree back, children before their parent, each node as by the node return
// above; one pass over the node slots serves the whole tree.
void TableReturnKeyTree(Table* table, uint32_t index, IndexKeyNode* root);
void TableReturnVariableKeyTree(Table* table, uint32_t index, IndexKeyNode* root);
