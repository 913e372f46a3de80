// Index key trees: comparisons, insertion, removal, lookups and destruction.
//
// Insertion and removal follow the AVL algorithms of the shared trees (shared/avl_core.h,
// whose rotations and unlinking are reused), with the order (key, objectId) in place of
// (key, node address).
#include "core/keytree.h"

#include "shared/avl_core.h"

#include <cstdlib>
#include <new>

using Shape = avl_core::Shape<IndexKeyNode>;

uint32_t* AllocateKeyWords(size_t count) {
    // Checked before the multiplication, which could otherwise wrap and yield a block far smaller
    // than asked for.
    if (count > SIZE_MAX / sizeof(uint32_t)) throw std::bad_alloc();
    // malloc(0) may return null, which the next line would take for memory running out, so a count
    // of 0 asks for one word.
    void* words = std::malloc(count ? count * sizeof(uint32_t) : sizeof(uint32_t));
    if (!words) throw std::bad_alloc();
    return static_cast<uint32_t*>(words);
}

void FreeKeyWords(uint32_t* words) {
    // The pointer must be the start of the allocation: for a key behind a capacity word that is
    // key - 1.
    std::free(words);
}

int32_t CompareKeyWords(const uint32_t* a, const uint32_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

namespace {

uint32_t WordCount(const uint32_t* key) {
    // The count word counts itself, so the smallest meaningful value is 1.
    return key[0] ? key[0] : 1;
}

} // namespace

int32_t CompareVariableKeys(const uint32_t* a, const uint32_t* b) {
    const uint32_t la = WordCount(a), lb = WordCount(b);
    const uint32_t common = la < lb ? la : lb;
    // Starts at 1 to leave the count words out, since comparing them would order keys by length
    // first. {3, 5, 7} is less than {2, 9} because 5 < 9, although it is longer; {2, 5} is less
    // than {3, 5, 0} because it is a proper prefix.
    for (uint32_t i = 1; i < common; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (la == lb) return 0;
    return la < lb ? -1 : 1;
}

bool VariableKeyFits(const uint32_t* key, const void* end) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(key);
    const uintptr_t limit = reinterpret_cast<uintptr_t>(end);
    // The order of the tests matters: the first keeps the subtraction from wrapping, the second
    // makes sure the count word itself may be read by WordCount below.
    if (limit < start || (limit - start) / sizeof(uint32_t) < 1) return false;
    // Compared in whole words, so a huge count cannot overflow a byte size. With 14 bytes left, 3
    // words fit and a count of 4 is refused.
    return WordCount(key) <= (limit - start) / sizeof(uint32_t);
}

namespace {

// The order of one tree: key words by a comparison, then the object ID.
struct FixedOrder {
    // Must be the same for every operation on one tree; another value could send a descent down
    // the wrong side.
    uint32_t n;
    int32_t Keys(const uint32_t* a, const uint32_t* b) const { return CompareKeyWords(a, b, n); }
};
struct VariableOrder {
    int32_t Keys(const uint32_t* a, const uint32_t* b) const { return CompareVariableKeys(a, b); }
};

// e comes before x: a lower key, or an equal key and a lower object ID.
template <class Order> bool Before(const Order& order, const IndexKeyNode* e, const IndexKeyNode* x) {
    // Strict order: for an identical key and object ID this is false both ways, so Link and Unlink
    // then go left.
    const int32_t c = order.Keys(e->key, x->key);
    return c < 0 || (c == 0 && e->objectId < x->objectId);
}

// Inserts below *link and returns 1 when that subtree grew in height. Working on the address of
// the parent's pointer lets a new leaf or a rotation replace the subtree in place. The node's key
// and objectId must be set beforehand, because the descent compares them.
template <class Order> int32_t Link(const Order& order, IndexKeyNode* node, IndexKeyNode** link) {
    IndexKeyNode* e = *link;
    if (!e) {
        *link = node;
        // The node may come from a pool or another tree, so its old balance and links are
        // overwritten here.
        node->balance = 0;
        node->left = nullptr;
        node->right = nullptr;
        return 1;
    }
    int32_t r;
    if (Before(order, e, node)) {
        r = Link(order, node, &e->right);
        e->balance += r;
    } else {
        r = Link(order, node, &e->left);
        e->balance -= r;
    }
    // The shorter side caught up, for example -1 plus a grown right side gives 0: the height is
    // unchanged and ancestors need no update.
    if (e->balance == 0) return 0;
    // Going from 0 to 1 with r = 1 means this subtree grew; a balance that was already 1 with r =
    // 0 reports 0.
    if (e->balance == 1 || e->balance == -1) return r;
    if (e->balance > 1)
        Shape::RotateLeft(link);
    else
        Shape::RotateRight(link);
    // The rotation brings the subtree back to its height before the insertion, so ancestors see no
    // growth.
    return 0;
}

// Removes x below *link and returns 1 when that subtree became shorter. The descent goes by key
// and object ID but the match is by address, so neither may have changed since x was linked. x is
// not freed, and its own links are not cleared.
template <class Order> int32_t Unlink(const Order& order, IndexKeyNode* x, IndexKeyNode** link) {
    IndexKeyNode* n = *link;
    // Reached when x is not on the path its key leads to; the tree then stays as it was.
    if (!n) return 0;
    int32_t r;
    if (n == x) {
        if (!x->left && !x->right) {
            *link = nullptr;
            return 1;
        }
        IndexKeyNode* p;
        // The replacement is x's in-order neighbour from the taller side, or from the left on a
        // tie, so taking it out cannot worsen the balance. With x at -1 and the left side one
        // shorter (r = 1), p gets balance 0.
        if (x->balance <= 0) {
            r = Shape::UnlinkRightmost(&x->left, &p);
            p->balance = x->balance + r;
        } else {
            r = Shape::UnlinkLeftmost(&x->right, &p);
            p->balance = x->balance - r;
        }
        // Read only after the unlinking, which may have changed x's child pointer; if p was the
        // whole left subtree, x->left is null by now and p does not become its own child.
        p->left = x->left;
        p->right = x->right;
        *link = p;
    } else if (Before(order, n, x)) {
        r = Unlink(order, x, &n->right);
        n->balance -= r;
    } else {
        r = Unlink(order, x, &n->left);
        n->balance += r;
    }
    // *link is read afresh because p or a rotation may have put another node there.
    if ((*link)->balance > 1) Shape::RotateLeft(link);
    if ((*link)->balance < -1) Shape::RotateRight(link);
    // A balance of 0 after a loss means the taller side shrank, so the whole subtree did. A
    // nonzero balance means the other side still holds the old height.
    return (*link)->balance == 0 ? r : 0;
}

// Leaves balance and the child links alone; Link sets those.
void Fill(IndexKeyNode* node, uint64_t objectId, uint32_t* key) {
    node->key = key;
    node->objectId = objectId;
    node->state = 0;
    node->secondId = 0;
}

template <class Order> IndexKeyNode* FindByKey(const Order& order, IndexKeyNode* n, const uint32_t* key) {
    while (n) {
        const int32_t c = order.Keys(n->key, key);
        // Among nodes with equal keys this is the one nearest the root, not necessarily the one
        // with the lowest object ID.
        if (c == 0) return n;
        n = c < 0 ? n->right : n->left;
    }
    return nullptr;
}

template <class Order> IndexKeyNode* Greater(const Order& order, IndexKeyNode* n, const uint32_t* key) {
    // The last node where the descent turned left: the closest greater key so far, null when there
    // is none.
    IndexKeyNode* remembered = nullptr;
    while (n) {
        const int32_t c = order.Keys(n->key, key);
        // With keys 10, 20, 30 and 20 at the root, searching 20 gives 30 from the right subtree,
        // searching 10 gives the remembered 20, and searching 30 gives null.
        if (c == 0) return n->right ? Shape::First(n->right) : remembered;
        if (c > 0) {
            remembered = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return remembered;
}

// Mirror image of Greater: it remembers the nodes where the descent turned right.
template <class Order> IndexKeyNode* Less(const Order& order, IndexKeyNode* n, const uint32_t* key) {
    IndexKeyNode* remembered = nullptr;
    while (n) {
        const int32_t c = order.Keys(n->key, key);
        if (c == 0) return n->left ? Shape::Last(n->left) : remembered;
        if (c < 0) {
            remembered = n;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    return remembered;
}

void CopyInOrder(IndexKeyNode* subtree, uint32_t*** cursor, uint32_t* count) {
    // Recurses to the left and loops to the right. The pointers are copied, not the words, so the
    // keys still belong to their nodes.
    for (; subtree; subtree = subtree->right) {
        CopyInOrder(subtree->left, cursor, count);
        *(*cursor)++ = subtree->key;
        ++*count;
    }
}

} // namespace

IndexKeyNode* IndexKeyNode::ConstructVariableKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                                 uint32_t* key) {
    InsertWithVariableKey(node, root, objectId, key);
    return node;
}

int32_t IndexKeyNode::InsertWithVariableKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                            uint32_t* key) {
    // Has to come before Link, which compares the node's key and object ID on its way down.
    Fill(node, objectId, key);
    return Link(VariableOrder{}, node, root);
}

int32_t IndexKeyNode::InsertVariableKey(IndexKeyNode* node, IndexKeyNode** root) {
    // Without Fill, the node's state and secondId survive, as a node moved between trees needs.
    return Link(VariableOrder{}, node, root);
}

int32_t IndexKeyNode::RemoveVariableKey(IndexKeyNode* node, IndexKeyNode** root) {
    return Unlink(VariableOrder{}, node, root);
}

IndexKeyNode* IndexKeyNode::FindVariableKey(IndexKeyNode* root, const uint32_t* key) {
    return FindByKey(VariableOrder{}, root, key);
}

IndexKeyNode* IndexKeyNode::FindGreaterVariableKey(IndexKeyNode* root, const uint32_t* key) {
    return Greater(VariableOrder{}, root, key);
}

IndexKeyNode* IndexKeyNode::FindLessVariableKey(IndexKeyNode* root, const uint32_t* key) {
    return Less(VariableOrder{}, root, key);
}

IndexKeyNode* IndexKeyNode::ConstructFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                              uint32_t* key, uint32_t n) {
    // The height change is dropped; the caller gets the node back, while *root may now be a
    // different node.
    InsertWithFixedKey(node, root, objectId, key, n);
    return node;
}

int32_t IndexKeyNode::InsertWithFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint64_t objectId,
                                         uint32_t* key, uint32_t n) {
    Fill(node, objectId, key);
    return Link(FixedOrder{n}, node, root);
}

int32_t IndexKeyNode::InsertFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint32_t n) {
    return Link(FixedOrder{n}, node, root);
}

int32_t IndexKeyNode::RemoveFixedKey(IndexKeyNode* node, IndexKeyNode** root, uint32_t n) {
    return Unlink(FixedOrder{n}, node, root);
}

IndexKeyNode* IndexKeyNode::FindFixedKey(IndexKeyNode* n, const uint32_t* key, uint32_t words,
                                         uint64_t objectId) {
    while (n) {
        const int32_t c = CompareKeyWords(n->key, key, words);
        if (c == 0) {
            // Equal keys are ordered by object ID, so the search can go on: looking for ID 9 at a
            // node with ID 5 continues to the right.
            if (objectId == 0 || n->objectId == objectId) return n;
            n = n->objectId < objectId ? n->right : n->left;
        } else {
            n = c < 0 ? n->right : n->left;
        }
    }
    return nullptr;
}

IndexKeyNode* IndexKeyNode::FindGreaterFixedKey(IndexKeyNode* root, const uint32_t* key, uint32_t n) {
    return Greater(FixedOrder{n}, root, key);
}

IndexKeyNode* IndexKeyNode::FindLessFixedKey(IndexKeyNode* root, const uint32_t* key, uint32_t n) {
    return Less(FixedOrder{n}, root, key);
}

void IndexKeyNode::SetStateAll(IndexKeyNode* subtree, int32_t value) {
    for (; subtree; subtree = subtree->right) {
        subtree->state = value;
        SetStateAll(subtree->left, value);
    }
}

IndexKeyNode* IndexKeyNode::FindByState(IndexKeyNode* subtree, int32_t value) {
    for (; subtree; subtree = subtree->right) {
        // Testing the node before its left subtree, and the right one last, is what gives
        // pre-order.
        if (subtree->state == value) return subtree;
        if (IndexKeyNode* found = FindByState(subtree->left, value)) return found;
    }
    return nullptr;
}

uint32_t IndexKeyNode::CountNodes(IndexKeyNode* subtree) {
    return Shape::CountNodes(subtree);
}

uint32_t IndexKeyNode::CopyKeys(IndexKeyNode* subtree, uint32_t*** cursor) {
    uint32_t count = 0;
    // All recursion levels share the cursor, so on return it stands just past the last pointer
    // written.
    CopyInOrder(subtree, cursor, &count);
    return count;
}

void IndexKeyNode::FreeKey(IndexKeyNode* node) {
    if (node->key) FreeKeyWords(node->key);
    // Clearing the pointer makes a second call harmless.
    node->key = nullptr;
}

void IndexKeyNode::DeleteTree(IndexKeyNode* subtree) {
    if (!subtree) return;
    // The children go first, since their links are read from the node that is deleted below.
    DeleteTree(subtree->left);
    DeleteTree(subtree->right);
    FreeKey(subtree);
    delete subtree;
}

void IndexKeyNode::DeleteTreeWithPrefix(IndexKeyNode* subtree) {
    if (!subtree) return;
    DeleteTreeWithPrefix(subtree->left);
    DeleteTreeWithPrefix(subtree->right);
    // The null test must come first, because key - 1 of a null key would not be null and would be
    // passed on to be freed.
    if (subtree->key) FreeKeyWords(subtree->key - 1);
    subtree->key = nullptr;
    delete subtree;
}

int32_t IndexKeyNode::UnlinkLeftmost(IndexKeyNode** link, IndexKeyNode** out) {
    return Shape::UnlinkLeftmost(link, out);
}

int32_t IndexKeyNode::UnlinkRightmost(IndexKeyNode** link, IndexKeyNode** out) {
    return Shape::UnlinkRightmost(link, out);
}

void IndexKeyNode::RotateLeft(IndexKeyNode** link) {
    Shape::RotateLeft(link);
}

void IndexKeyNode::RotateRight(IndexKeyNode** link) {
    Shape::RotateRight(link);
}
