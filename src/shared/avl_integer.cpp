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

// The freed nodes of a thread of UInt64AVLTree and of the classes derived from it up to
// kLargest bytes, one list per size (sizes in steps of 8 bytes), each linked through the nodes'
// first words: at most kMax nodes of the base class's size and kMaxDerived of each other size
// (records keyed by a 64-bit number, such as the page records of the engine's page layer, are
// made and freed in every call).  Given back to the allocator when the thread ends; a node
// freed after that goes there too.
struct NodeCache {
    static constexpr std::size_t kSmallest = sizeof(UInt64AVLTree);
    static constexpr std::size_t kLargest = 128;
    static constexpr std::size_t kLists = (kLargest - kSmallest) / 8 + 1;
    static constexpr uint32_t kMax = 4096;
    static constexpr uint32_t kMaxDerived = 256;
    struct Free {
        Free* next;
    };
    Free* head[kLists] = {};
    uint32_t count[kLists] = {};
    bool ended = false;

    NodeCache() = default;
    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;
    ~NodeCache() {
        for (std::size_t list = 0; list < kLists; ++list) {
            while (head[list]) {
                Free* next = head[list]->next;
                ::operator delete(head[list]);
                head[list] = next;
            }
            count[list] = 0;
        }
        ended = true;
    }
    // The list of nodes of size bytes; kLists for a size no list keeps.
    static std::size_t ListOf(std::size_t size) {
        if (size < kSmallest || size > kLargest || (size - kSmallest) % 8 != 0) return kLists;
        return (size - kSmallest) / 8;
    }
};
thread_local NodeCache nodeCache;

void* TakeCachedNode(std::size_t size) {
    const std::size_t list = NodeCache::ListOf(size);
    if (list == NodeCache::kLists) return nullptr;
    NodeCache& cache = nodeCache;
    NodeCache::Free* node = cache.head[list];
    if (!node) return nullptr;
    cache.head[list] = node->next;
    --cache.count[list];
    return node;
}

bool CacheNode(void* node, std::size_t size) {
    const std::size_t list = NodeCache::ListOf(size);
    if (list == NodeCache::kLists) return false;
    NodeCache& cache = nodeCache;
    const uint32_t most = list == 0 ? NodeCache::kMax : NodeCache::kMaxDerived;
    if (cache.ended || cache.count[list] >= most) return false;
    cache.head[list] = ::new (node) NodeCache::Free{cache.head[list]};
    ++cache.count[list];
    return true;
}

} // namespace

void* UInt64AVLTree::operator new(std::size_t size) {
    if (kNodeCache)
        if (void* node = TakeCachedNode(size)) return node;
    return ::operator new(size);
}

void* UInt64AVLTree::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (kNodeCache)
        if (void* node = TakeCachedNode(size)) return node;
    return ::operator new(size, std::nothrow);
}

void UInt64AVLTree::operator delete(void* node, std::size_t size) noexcept {
    if (!node) return;
    if (kNodeCache && CacheNode(node, size)) return;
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
