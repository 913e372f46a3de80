// Per-table key pools: take and return of key buffers and key nodes.
#include "core/keypool.h"

#include "core/keytree.h"
#include "core/table.h"

namespace {

// Taken from the array's declaration, so the loops below follow its size.
constexpr unsigned POOL_SLOTS = sizeof(IndexState::keyPool) / sizeof(IndexState::keyPool[0]);

// The pool slots of an index, or null for an index the table keeps no state for (its buffers
// then bypass the pool).
uint32_t** PoolOf(Table* table, uint32_t index) {
    // The bound here is the table's own indexCount, while FixedKeyLength checks the schema's
    // indexTotal, so either one can come back empty while the other has an answer.
    if (!table->indexStates || index >= table->indexCount) return nullptr;
    return table->indexStates[index].keyPool;
}

uint32_t FixedKeyLength(const Table* table, uint32_t index) {
    const CQuarnix::Schema* schema = table->schema;
    // A length of 0 means the schema does not describe the index; TableTakeKeyBuffer tests for it
    // before it uses the length.
    if (!schema || !schema->indexes || index >= schema->indexTotal) return 0;
    return schema->indexes[index].length;
}

// Puts a node that no longer holds a key into the first empty node slot at or after *slot, or
// frees it when there is none.  *slot is where the next search may begin.
void PoolNode(Table* table, IndexKeyNode* node, unsigned* slot) {
    // A pooled node must not point into the tree it came from. Its balance, state and IDs stay as
    // they were until Fill and Link set them again.
    node->left = node->right = nullptr;
    // Slots before *slot are known to be taken. Once *slot reaches KEY_NODE_POOL_SIZE, the
    // remaining nodes of a tree are deleted without another search.
    for (; *slot < KEY_NODE_POOL_SIZE; ++*slot) {
        if (!table->keyNodePool[*slot]) {
            table->keyNodePool[(*slot)++] = node;
            return;
        }
    }
    // ReturnNode has already cleared the key, so this frees nothing on that path. It could not
    // free a variable-length key, whose allocation begins one word earlier.
    IndexKeyNode::FreeKey(node);
    delete node;
}

void ReturnNode(Table* table, uint32_t index, IndexKeyNode* node, bool variable, unsigned* slot) {
    if (node->key) {
        if (variable)
            TableReturnVariableKeyBuffer(table, index, node->key);
        else
            TableReturnKeyBuffer(table, index, node->key);
        // The buffer now belongs to the pool or is freed, so the node must let go of it before
        // PoolNode runs.
        node->key = nullptr;
    }
    PoolNode(table, node, slot);
}

void ReturnTree(Table* table, uint32_t index, IndexKeyNode* node, bool variable, unsigned* slot) {
    if (!node) return;
    // Both subtrees go first because ReturnNode clears the node's links and may delete it.
    ReturnTree(table, index, node->left, variable, slot);
    ReturnTree(table, index, node->right, variable, slot);
    ReturnNode(table, index, node, variable, slot);
}

} // namespace

uint32_t* TableTakeKeyBuffer(Table* table, uint32_t index) {
    const uint32_t length = FixedKeyLength(table, index);
    uint32_t* key = nullptr;
    if (uint32_t** pool = PoolOf(table, index)) {
        for (unsigned i = 0; i < POOL_SLOTS && !key; ++i) {
            if (pool[i]) {
                key = pool[i];
                pool[i] = nullptr;
            }
        }
    }
    // An unknown length still yields a one-word buffer, not an empty one.
    if (!key) key = AllocateKeyWords(length ? length : 1);
    // Applies to pooled and new buffers alike; the test keeps length - 1 from wrapping when the
    // length is 0.
    if (length) key[length - 1] = 0;
    return key;
}

uint32_t* TableTakeVariableKeyBuffer(Table* table, uint32_t index, uint32_t words) {
    if (uint32_t** pool = PoolOf(table, index)) {
        unsigned best = POOL_SLOTS;
        for (unsigned i = 0; i < POOL_SLOTS; ++i) {
            // Best fit: with capacities 20, 12 and 12 in slots 0 to 2, a request for 11 words
            // picks slot 1, as the strict comparison keeps the earlier of two equals.
            if (pool[i] && pool[i][0] >= words && (best == POOL_SLOTS || pool[i][0] < pool[best][0]))
                best = i;
        }
        if (best != POOL_SLOTS) {
            uint32_t* block = pool[best];
            pool[best] = nullptr;
            return block + 1;
        }
    }
    // One capacity word plus 8 spare words: a request for 10 allocates 19 words and records a
    // capacity of 18.
    uint32_t* block = AllocateKeyWords(static_cast<size_t>(words) + 9);
    block[0] = words + 8;
    return block + 1;
}

void TableReturnKeyBuffer(Table* table, uint32_t index, uint32_t* key) {
    if (!key) return;
    if (uint32_t** pool = PoolOf(table, index)) {
        for (unsigned i = 0; i < POOL_SLOTS; ++i) {
            if (!pool[i]) {
                pool[i] = key;
                return;
            }
        }
    }
    FreeKeyWords(key);
}

void TableReturnVariableKeyBuffer(Table* table, uint32_t index, uint32_t* key) {
    if (!key) return;
    // Step back to the capacity word, where the allocation begins; the pool and FreeKeyWords both
    // take that address.
    uint32_t* block = key - 1;
    uint32_t** pool = PoolOf(table, index);
    if (!pool) {
        FreeKeyWords(block);
        return;
    }
    for (unsigned i = 0; i < POOL_SLOTS; ++i) {
        if (!pool[i]) {
            pool[i] = block;
            return;
        }
    }
    unsigned smallest = POOL_SLOTS; // POOL_SLOTS: the returned buffer
    uint32_t smallestCapacity = block[0];
    for (unsigned i = 0; i < POOL_SLOTS; ++i) {
        // The first loop found no empty slot, so each pool[i] can be read here. With a smallest
        // pooled capacity of 10, a returned 18 replaces it, while a returned 10 is itself freed.
        if (pool[i][0] < smallestCapacity) {
            smallest = i;
            smallestCapacity = pool[i][0];
        }
    }
    if (smallest == POOL_SLOTS) {
        FreeKeyWords(block);
        return;
    }
    FreeKeyWords(pool[smallest]);
    pool[smallest] = block;
}

IndexKeyNode* TableTakeKeyNode(Table* table) {
    // The loop variable is a reference, so clearing it empties the table's own slot.
    for (IndexKeyNode*& slot : table->keyNodePool) {
        if (slot) {
            IndexKeyNode* node = slot;
            slot = nullptr;
            return node;
        }
    }
    return nullptr;
}

void TableReturnKeyNode(Table* table, uint32_t index, IndexKeyNode* node) {
    unsigned slot = 0;
    if (node) ReturnNode(table, index, node, false, &slot);
}

void TableReturnVariableKeyNode(Table* table, uint32_t index, IndexKeyNode* node) {
    unsigned slot = 0;
    if (node) ReturnNode(table, index, node, true, &slot);
}

void TableReturnKeyTree(Table* table, uint32_t index, IndexKeyNode* root) {
    unsigned slot = 0;
    // The root is passed by value: the caller's pointer still names a node that is now pooled or
    // deleted, and must be reset.
    ReturnTree(table, index, root, false, &slot);
}

void TableReturnVariableKeyTree(Table* table, uint32_t index, IndexKeyNode* root) {
    unsigned slot = 0;
    ReturnTree(table, index, root, true, &slot);
}
