// The one implementation behind every AVL node class of avl.h.
//
// Shape<Node> holds what never compares keys (counting, destruction, rotations, unlinking the
// outermost nodes, in-order copies).  Ordered<Traits> adds what depends on the order of a
// class; Traits supplies:
//   using Node = ...;       the family's base class (fields balance, key, left, right)
//   using Key = ...;        the type of the key field
//   using KeyArg = ...;     how a key is passed for comparison
//   static int Compare(KeyArg a, KeyArg b);         <0, 0, >0
//   static void Store(Node* node, Key key);         gives the node its key
//   static constexpr FindRule findRule;
// SetOps<Traits> adds the multiset operations of the integer classes.
//
// The insert and remove operations recurse to the depth of the tree (below 1.45 log2(n + 2))
// and rebalance on the way back; lookups are loops.
#pragma once

#include <cstdint>
#include <new>

namespace avl_core {

// Which node Find returns among several with the key.
enum class FindRule {
    // The first in order (the lowest address).
    FirstInOrder,
    // From the first equal node met on the descent, the last of its left children that still
    // carry the key (the byte-string trees, which hold each key once).
    LeftChain,
};

template <class Node> struct Shape {
    static uint32_t CountNodes(Node* subtree) {
        uint32_t count = 0;
        for (; subtree; subtree = subtree->right) count += 1 + CountNodes(subtree->left);
        return count;
    }

    // Post-order: left subtree, right subtree, then the node.
    static void DeleteTree(Node* subtree) {
        if (!subtree) return;
        DeleteTree(subtree->left);
        DeleteTree(subtree->right);
        delete subtree;
    }

    static Node* First(Node* subtree) {
        if (subtree)
            while (subtree->left) subtree = subtree->left;
        return subtree;
    }

    static Node* Last(Node* subtree) {
        if (subtree)
            while (subtree->right) subtree = subtree->right;
        return subtree;
    }

    // The root at *link has balance +2.
    static void RotateLeft(Node** link) {
        Node* n = *link;
        Node* r = n->right;
        if (r->balance < 0) {
            Node* g = r->left;
            int32_t gb = g->balance;
            g->balance = r->balance = n->balance = 0;
            if (gb < 0)
                r->balance = 1;
            else if (gb > 0)
                n->balance = -1;
            r->left = g->right;
            n->right = g->left;
            g->right = r;
            g->left = n;
            *link = g;
        } else {
            if (r->balance == 0) { // only after a removal
                n->balance = 1;
                r->balance = -1;
            } else {
                n->balance = 0;
                r->balance = 0;
            }
            n->right = r->left;
            r->left = n;
            *link = r;
        }
    }

    // The root at *link has balance -2.
    static void RotateRight(Node** link) {
        Node* n = *link;
        Node* l = n->left;
        if (l->balance > 0) {
            Node* g = l->right;
            int32_t gb = g->balance;
            g->balance = l->balance = n->balance = 0;
            if (gb > 0)
                l->balance = -1;
            else if (gb < 0)
                n->balance = 1;
            l->right = g->left;
            n->left = g->right;
            g->left = l;
            g->right = n;
            *link = g;
        } else {
            if (l->balance == 0) {
                n->balance = -1;
                l->balance = 1;
            } else {
                n->balance = 0;
                l->balance = 0;
            }
            n->left = l->right;
            l->right = n;
            *link = l;
        }
    }

    // Detaches the rightmost node of the subtree at *link into *out; 1 when the subtree shrank.
    static int32_t UnlinkRightmost(Node** link, Node** out) {
        Node* n = *link;
        if (!n->right) {
            *out = n;
            *link = n->left;
            return 1;
        }
        int32_t r = UnlinkRightmost(&n->right, out);
        n->balance -= r;
        if (n->balance < -1) RotateRight(link);
        return (*link)->balance == 0 ? r : 0;
    }

    static int32_t UnlinkLeftmost(Node** link, Node** out) {
        Node* n = *link;
        if (!n->left) {
            *out = n;
            *link = n->right;
            return 1;
        }
        int32_t r = UnlinkLeftmost(&n->left, out);
        n->balance += r;
        if (n->balance > 1) RotateLeft(link);
        return (*link)->balance == 0 ? r : 0;
    }

    // In-order walk writing project(node) at *cursor while *cursor is before end (a null end
    // means the caller made room for every node).  Returns false once the array is full.
    template <class Out, class Project>
    static bool CopyInOrder(Node* subtree, Out** cursor, Out* end, uint32_t* count, Project project) {
        for (; subtree; subtree = subtree->right) {
            if (!CopyInOrder(subtree->left, cursor, end, count, project)) return false;
            if (end && *cursor >= end) return false;
            *(*cursor)++ = project(subtree);
            ++*count;
        }
        return true;
    }

    template <class Out, class Project>
    static uint32_t Copy(Node* subtree, Out** cursor, Out* end, Project project) {
        uint32_t count = 0;
        CopyInOrder(subtree, cursor, end, &count, project);
        return count;
    }

    static uint32_t CopyNodes(Node* subtree, Node*** cursor, Node** end) {
        return Copy(subtree, cursor, end, [](Node* n) { return n; });
    }

    template <class Out> static uint32_t CopyKeys(Node* subtree, Out** cursor, Out* end) {
        return Copy(subtree, cursor, end, [](Node* n) { return static_cast<Out>(n->key); });
    }
};

template <class Traits> struct Ordered : Shape<typename Traits::Node> {
    using Node = typename Traits::Node;
    using Key = typename Traits::Key;
    using KeyArg = typename Traits::KeyArg;
    using Base = Shape<Node>;

    static bool LowerAddress(const Node* a, const Node* b) {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }

    // a comes before b: a lower key, or an equal key and a lower address.
    static bool Before(const Node* a, const Node* b) {
        int c = Traits::Compare(a->key, b->key);
        return c < 0 || (c == 0 && LowerAddress(a, b));
    }

    // Links node under key (compared before it is stored); store says whether the node gets key.
    static int32_t Link(Node* node, Node** link, Key key, bool store) {
        Node* e = *link;
        if (!e) {
            *link = node;
            node->balance = 0;
            node->left = nullptr;
            node->right = nullptr;
            if (store) Traits::Store(node, key);
            return 1;
        }
        int c = Traits::Compare(e->key, key);
        int32_t r;
        if (c < 0 || (c == 0 && LowerAddress(e, node))) {
            r = Link(node, &e->right, key, store);
            if (r == 0) return 0; // nothing changes above a subtree that kept its height
            e->balance += 1;
        } else {
            r = Link(node, &e->left, key, store);
            if (r == 0) return 0;
            e->balance -= 1;
        }
        if (e->balance == 0) return 0;
        if (e->balance == 1 || e->balance == -1) return r;
        if (e->balance > 1)
            Base::RotateLeft(link);
        else
            Base::RotateRight(link);
        return 0;
    }

    static int32_t InsertWithKey(Node* node, Node** root, Key key) { return Link(node, root, key, true); }

    static int32_t Insert(Node* node, Node** root) { return Link(node, root, node->key, false); }

    // Unlinks x (found by identity); 1 when the tree shrank.  A node not in the tree changes
    // nothing.
    static int32_t Remove(Node* x, Node** link) {
        Node* n = *link;
        if (!n) return 0;
        int32_t r;
        if (n == x) {
            if (!x->left && !x->right) {
                *link = nullptr;
                return 1;
            }
            Node* p;
            if (x->balance <= 0) {
                r = Base::UnlinkRightmost(&x->left, &p);
                p->balance = x->balance + r;
            } else {
                r = Base::UnlinkLeftmost(&x->right, &p);
                p->balance = x->balance - r;
            }
            p->left = x->left;
            p->right = x->right;
            *link = p;
        } else if (Before(n, x)) {
            r = Remove(x, &n->right);
            n->balance -= r;
        } else {
            r = Remove(x, &n->left);
            n->balance += r;
        }
        if ((*link)->balance > 1) Base::RotateLeft(link);
        if ((*link)->balance < -1) Base::RotateRight(link);
        return (*link)->balance == 0 ? r : 0;
    }

    static Node* Find(Node* n, KeyArg key) {
        while (n) {
            int c = Traits::Compare(n->key, key);
            if (c < 0)
                n = n->right;
            else if (c > 0)
                n = n->left;
            else
                break;
        }
        if (!n) return nullptr;
        Node* found = n;
        if constexpr (Traits::findRule == FindRule::LeftChain) {
            while (found->left && Traits::Compare(found->left->key, key) == 0) found = found->left;
        } else {
            // Every key in the left subtree is at most key: descend to the first equal one.
            for (n = n->left; n;) {
                if (Traits::Compare(n->key, key) == 0) {
                    found = n;
                    n = n->left;
                } else {
                    n = n->right;
                }
            }
        }
        return found;
    }

    static Node* Next(Node* n, Node* x) {
        Node* fallback = nullptr;
        while (n) {
            if (n == x) return x->right ? Base::First(x->right) : fallback;
            if (Before(x, n)) {
                fallback = n;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        return fallback;
    }

    static Node* Previous(Node* n, Node* x) {
        Node* fallback = nullptr;
        while (n) {
            if (n == x) return x->left ? Base::Last(x->left) : fallback;
            if (Before(n, x)) {
                fallback = n;
                n = n->right;
            } else {
                n = n->left;
            }
        }
        return fallback;
    }

    // The first node whose key is greater than key.
    static Node* FindGreater(Node* n, KeyArg key) {
        Node* found = nullptr;
        while (n) {
            if (Traits::Compare(n->key, key) > 0) {
                found = n;
                n = n->left;
            } else {
                n = n->right;
            }
        }
        return found;
    }

    // The last node whose key is less than key.
    static Node* FindLess(Node* n, KeyArg key) {
        Node* found = nullptr;
        while (n) {
            if (Traits::Compare(n->key, key) < 0) {
                found = n;
                n = n->right;
            } else {
                n = n->left;
            }
        }
        return found;
    }
};

// Multiset operations of the integer classes.  They never copy a node: each node of a consumed
// source is either linked into the target (keeping its key) or destroyed.
template <class Traits> struct SetOps : Ordered<Traits> {
    using Node = typename Traits::Node;
    using Tree = Ordered<Traits>;

    // Post-order over the source, so each node is handled once nothing below it is needed.
    template <class Handle> static void PostOrder(Node* n, Handle& handle) {
        if (!n) return;
        PostOrder(n->left, handle);
        PostOrder(n->right, handle);
        handle(n);
    }

    static bool Contains(Node* n, typename Traits::KeyArg key) {
        while (n) {
            int c = Traits::Compare(n->key, key);
            if (c == 0) return true;
            n = c < 0 ? n->right : n->left;
        }
        return false;
    }

    static void Subtract(Node** target, Node* source) {
        auto handle = [target](Node* n) {
            if (Node* match = Tree::Find(*target, n->key)) {
                Tree::Remove(match, target);
                delete match;
            }
            delete n;
        };
        PostOrder(source, handle);
    }

    static void SymmetricDifference(Node** target, Node* source) {
        auto handle = [target](Node* n) {
            if (Node* match = Tree::Find(*target, n->key)) {
                Tree::Remove(match, target);
                delete match;
                delete n;
            } else {
                Tree::InsertWithKey(n, target, n->key);
            }
        };
        PostOrder(source, handle);
    }

    static void Union(Node** target, Node* source) {
        auto handle = [target](Node* n) {
            if (Contains(*target, n->key))
                delete n;
            else
                Tree::InsertWithKey(n, target, n->key);
        };
        PostOrder(source, handle);
    }

    // One record of a work list: a node on the path from a tree's root to the node visited.
    struct Record {
        Node* node;
        uint8_t matched;
        Record* next;
        Record* previous;
    };

    // The path of one tree during Intersect, as a chain of records that are allocated when the
    // path first grows that deep and reused afterwards.
    struct Path {
        Record* head = nullptr; // the tree's root while the tree is not exhausted
        Record* top = nullptr;  // the node visited; null once the tree is exhausted

        Path() = default;
        Path(const Path&) = delete;
        Path& operator=(const Path&) = delete;
        ~Path() {
            while (head) {
                Record* next = head->next;
                delete head;
                head = next;
            }
        }

        void Push(Node* node) {
            Record* r = top ? top->next : head;
            if (!r) {
                r = new Record{nullptr, 0, nullptr, top};
                if (top)
                    top->next = r;
                else
                    head = r;
            }
            r->node = node;
            r->matched = 0;
            top = r;
        }

        void PushLeftSpine(Node* node) {
            for (; node; node = node->left) Push(node);
        }
    };

    // Moves on from the visited node: into its right subtree, or up the path, disposing of the
    // nodes whose subtrees are done, to the first ancestor reached from its left side (whose
    // left subtree is gone by then).  Returns false when the tree is exhausted.
    static bool Advance(Path& path, Node** target, bool keepMatched) {
        if (Node* right = path.top->node->right) {
            path.PushLeftSpine(right);
            return true;
        }
        for (;;) {
            Record* r = path.top;
            Node* node = r->node;
            Record* parent = r->previous;
            bool fromLeft = parent && parent->node->left == node;
            path.top = parent;
            if (keepMatched && r->matched)
                Tree::InsertWithKey(node, target, node->key);
            else
                delete node;
            if (!parent) return false;
            if (fromLeft) {
                parent->node->left = nullptr;
                return true;
            }
        }
    }

    static void Intersect(Node** target, Node* a, Node* b) {
        if (!a || !b) {
            // Both inputs are consumed in every case.
            Tree::DeleteTree(a);
            Tree::DeleteTree(b);
            return;
        }
        Path pa, pb;
        pa.PushLeftSpine(a);
        pb.PushLeftSpine(b);
        bool moreA = true, moreB = true;
        while (moreA && moreB) {
            int c = Traits::Compare(pa.top->node->key, pb.top->node->key);
            if (c == 0) pa.top->matched = 1;
            if (c <= 0) moreA = Advance(pa, target, true);
            if (c >= 0) moreB = Advance(pb, target, false);
        }
        // What is left of a hangs below its root and holds the matched nodes still on the path:
        // from the deepest up, each takes what hangs below it with it and moves into the target.
        if (moreA) {
            for (Record* r = pa.top; r; r = r->previous) {
                if (!r->matched) continue;
                Node* node = r->node;
                if (Record* parent = r->previous) {
                    if (parent->node->left == node)
                        parent->node->left = nullptr;
                    else
                        parent->node->right = nullptr;
                }
                Tree::DeleteTree(node->left);
                Tree::DeleteTree(node->right);
                Tree::InsertWithKey(node, target, node->key);
            }
            if (!pa.head->matched) Tree::DeleteTree(pa.head->node);
        }
        if (moreB) Tree::DeleteTree(pb.head->node);
    }
};

} // namespace avl_core

// Definitions of the static members of a node class in terms of the cores above.
// The operations that never compare keys (one set per family).
#define AVL_CORE_SHAPE_OPS(Class, Core)                                                                      \
    uint32_t Class::CountNodes(Class* subtree) {                                                             \
        return Core::CountNodes(subtree);                                                                    \
    }                                                                                                        \
    void Class::DeleteTree(Class* subtree) {                                                                 \
        Core::DeleteTree(subtree);                                                                           \
    }                                                                                                        \
    int32_t Class::UnlinkLeftmost(Class** link, Class** out) {                                               \
        return Core::UnlinkLeftmost(link, out);                                                              \
    }                                                                                                        \
    int32_t Class::UnlinkRightmost(Class** link, Class** out) {                                              \
        return Core::UnlinkRightmost(link, out);                                                             \
    }                                                                                                        \
    void Class::RotateLeft(Class** link) {                                                                   \
        Core::RotateLeft(link);                                                                              \
    }                                                                                                        \
    void Class::RotateRight(Class** link) {                                                                  \
        Core::RotateRight(link);                                                                             \
    }                                                                                                        \
    uint32_t Class::CopyNodes(Class* subtree, Class*** cursor, Class** end) {                                \
        return Core::CopyNodes(subtree, cursor, end);                                                        \
    }

// The operations in the order of one class; Node is the family's base class.
#define AVL_CORE_ORDERED_OPS(Class, Node, Core)                                                              \
    Node* Class::Find(Node* root, Core::KeyArg key) {                                                        \
        return Core::Find(root, key);                                                                        \
    }                                                                                                        \
    int32_t Class::InsertWithKey(Node* node, Node** root, Core::Key key) {                                   \
        return Core::InsertWithKey(node, root, key);                                                         \
    }                                                                                                        \
    int32_t Class::Remove(Node* node, Node** root) {                                                         \
        return Core::Remove(node, root);                                                                     \
    }                                                                                                        \
    Node* Class::Next(Node* root, Node* node) {                                                              \
        return Core::Next(root, node);                                                                       \
    }                                                                                                        \
    Node* Class::Previous(Node* root, Node* node) {                                                          \
        return Core::Previous(root, node);                                                                   \
    }

#define AVL_CORE_INSERT_OP(Class, Node, Core)                                                                \
    int32_t Class::Insert(Node* node, Node** root) {                                                         \
        return Core::Insert(node, root);                                                                     \
    }

#define AVL_CORE_FIND_NEAR_OPS(Class, Node, Core)                                                            \
    Node* Class::FindGreater(Node* root, Core::KeyArg key) {                                                 \
        return Core::FindGreater(root, key);                                                                 \
    }                                                                                                        \
    Node* Class::FindLess(Node* root, Core::KeyArg key) {                                                    \
        return Core::FindLess(root, key);                                                                    \
    }
