// The integer-keyed node classes (signed 64-bit, unsigned 32-bit and unsigned 64-bit keys held
// in the node) with their set operations.
#include "shared/avl.h"
#include "shared/avl_core.h"

namespace {

template <class N, class K> struct IntegerTraits {
    using Node = N;
    using Key = K;
    using KeyArg = K;
    static constexpr avl_core::FindRule findRule = avl_core::FindRule::FirstInOrder;
    static int Compare(K a, K b) { return a < b ? -1 : (a > b ? 1 : 0); }
    static void Store(Node* node, K key) { node->key = key; }
};

using Int64Core = avl_core::SetOps<IntegerTraits<Int64AVLTree, int64_t>>;
using UInt32Core = avl_core::SetOps<IntegerTraits<UInt32AVLTree, uint32_t>>;
using UInt64Core = avl_core::SetOps<IntegerTraits<UInt64AVLTree, uint64_t>>;

// Copies a subtree in its shape: recursion on the left, a loop along the right spine.  Each
// new node is linked at once, so a partial copy is always a well-formed tree.
void CloneInto(UInt32AVLTree* source, UInt32AVLTree** out) {
    for (; source; source = source->right) {
        UInt32AVLTree* node = new UInt32AVLTree();
        node->balance = source->balance;
        node->key = source->key;
        *out = node;
        CloneInto(source->left, &node->left);
        out = &node->right;
    }
    *out = nullptr;
}

} // namespace

#define AVL_INTEGER_CLASS(Class, K, Core)                                                                    \
    Class::Class() : balance(0), key(0), left(nullptr), right(nullptr) {}                                    \
    Class::Class(Class** root, K key) : Class() {                                                            \
        InsertWithKey(this, root, key);                                                                      \
    }                                                                                                        \
    Class::~Class() {}                                                                                       \
    AVL_CORE_SHAPE_OPS(Class, Core)                                                                          \
    AVL_CORE_ORDERED_OPS(Class, Class, Core)                                                                 \
    AVL_CORE_FIND_NEAR_OPS(Class, Class, Core)                                                               \
    uint32_t Class::CopyKeys(Class* subtree, K** cursor, K* end) {                                           \
        return Core::CopyKeys(subtree, cursor, end);                                                         \
    }                                                                                                        \
    Class* Class::First(Class* subtree) {                                                                    \
        return Core::First(subtree);                                                                         \
    }                                                                                                        \
    Class* Class::Last(Class* subtree) {                                                                     \
        return Core::Last(subtree);                                                                          \
    }                                                                                                        \
    void Class::Subtract(Class** target, Class* source) {                                                    \
        Core::Subtract(target, source);                                                                      \
    }                                                                                                        \
    void Class::SymmetricDifference(Class** target, Class* source) {                                         \
        Core::SymmetricDifference(target, source);                                                           \
    }                                                                                                        \
    void Class::Union(Class** target, Class* source) {                                                       \
        Core::Union(target, source);                                                                         \
    }                                                                                                        \
    void Class::Intersect(Class** target, Class* a, Class* b) {                                              \
        Core::Intersect(target, a, b);                                                                       \
    }

AVL_INTEGER_CLASS(Int64AVLTree, int64_t, Int64Core)
AVL_INTEGER_CLASS(UInt32AVLTree, uint32_t, UInt32Core)
AVL_INTEGER_CLASS(UInt64AVLTree, uint64_t, UInt64Core)

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNodeCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kNodeCache = false;
#else
constexpr bool kNodeCache = true;
#endif
#else
constexpr bool kNodeCache = true;
#endif

// The freed UInt64AVLTree nodes of a thread, linked through their first word; at most kMax.
// Given back to the allocator when the thread ends; a node freed after that goes there too.
struct NodeCache {
    static constexpr uint32_t kMax = 4096;
    struct Free {
        Free* next;
    };
    Free* head = nullptr;
    uint32_t count = 0;
    bool ended = false;

    NodeCache() = default;
    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;
    ~NodeCache() {
        while (head) {
            Free* next = head->next;
            ::operator delete(head);
            head = next;
        }
        count = 0;
        ended = true;
    }
};
thread_local NodeCache nodeCache;

void* TakeCachedNode() {
    NodeCache& cache = nodeCache;
    NodeCache::Free* node = cache.head;
    if (!node) return nullptr;
    cache.head = node->next;
    --cache.count;
    return node;
}

bool CacheNode(void* node) {
    NodeCache& cache = nodeCache;
    if (cache.ended || cache.count >= NodeCache::kMax) return false;
    cache.head = ::new (node) NodeCache::Free{cache.head};
    ++cache.count;
    return true;
}

} // namespace

void* UInt64AVLTree::operator new(std::size_t size) {
    if (kNodeCache && size == sizeof(UInt64AVLTree))
        if (void* node = TakeCachedNode()) return node;
    return ::operator new(size);
}

void* UInt64AVLTree::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (kNodeCache && size == sizeof(UInt64AVLTree))
        if (void* node = TakeCachedNode()) return node;
    return ::operator new(size, std::nothrow);
}

void UInt64AVLTree::operator delete(void* node, std::size_t size) noexcept {
    if (!node) return;
    if (kNodeCache && size == sizeof(UInt64AVLTree) && CacheNode(node)) return;
    ::operator delete(node);
}

void UInt64AVLTree::operator delete(void* node, const std::nothrow_t&) noexcept {
    ::operator delete(node);
}

void UInt32AVLTree::Clone(UInt32AVLTree* subtree, UInt32AVLTree** out) {
    *out = nullptr;
    try {
        CloneInto(subtree, out);
    } catch (...) {
        DeleteTree(*out);
        *out = nullptr;
        throw;
    }
}

uint32_t UInt64AVLTree::CopyKeys32(UInt64AVLTree* subtree, uint32_t** cursor, uint32_t* end) {
    return UInt64Core::CopyKeys(subtree, cursor, end);
}
