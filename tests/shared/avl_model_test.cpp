// Randomised runs of the AVL trees against a sorted-vector model: inserts, removes, Find, Next,
// Previous, FindGreater and FindLess, with the structure checked after every step.
#include "shared/avl.h"
#include "shared/avl_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using avl_test::CheckTree;
using avl_test::CompareValues;

namespace {

// Runs random inserts, removes and lookups on the tree classes and compares the results with a
// sorted vector holding the same node pointers. An adapter for each class supplies the key type,
// the tree calls and a reference comparison, so one typed fixture can drive them all. Run picks an
// insert or a remove for a step, then calls Query, and at intervals compares the whole walk with
// the vector. root_ and model_ must change together, because the lookups' expected answers are
// read from the vector by position.
template <class NodeT, class K> struct IntegerAdapter {
    using Node = NodeT;
    using Key = K;
    using KeyView = K;
    static Node* Make(Node** root, K key) { return new Node(root, key); }
    static K KeyOf(const Node* n) { return n->key; }
    static int Compare(K a, K b) { return CompareValues(a, b); }
    static Node* Find(Node* root, K key) { return Node::Find(root, key); }
    static Node* FindGreater(Node* root, K key) { return Node::FindGreater(root, key); }
    static Node* FindLess(Node* root, K key) { return Node::FindLess(root, key); }
    static int32_t Remove(Node* n, Node** root) { return Node::Remove(n, root); }
    static Node* Next(Node* root, Node* n) { return Node::Next(root, n); }
    static Node* Previous(Node* root, Node* n) { return Node::Previous(root, n); }
    static K Random(std::mt19937& rng) {
        // Mostly a narrow range (many equal keys), sometimes the extremes of the type.
        std::uniform_int_distribution<int> pick(0, 19);
        switch (pick(rng)) {
            case 0:
                return std::numeric_limits<K>::max();
            case 1:
                return std::numeric_limits<K>::min();
            case 2:
                // The top bit alone: 2147483648 for uint32_t, which a signed comparison would put
                // below zero. For int64_t it is the minimum again.
                return static_cast<K>(uint64_t(1) << (sizeof(K) * 8 - 1));
            default:
                // Only 61 values are possible, so equal keys are frequent. For the unsigned types
                // a negative draw wraps to the top of the range: -1 becomes 4294967295 for
                // uint32_t.
                return static_cast<K>(std::uniform_int_distribution<int>(-30, 30)(rng));
        }
    }
};

// Reference orders of the UTF-16 classes, written independently of the library.
struct UnitOrder {
    static int Compare(std::u16string_view a, std::u16string_view b) {
        int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
};
struct FoldedUnitOrder {
    static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }
    // A view that has ended reads as 0, so a prefix sorts before the longer key, and two zeros end
    // the loop as equal. This needs keys without a NUL inside. '[' is 0x5B and sorts before 'A',
    // which folds to 0x61.
    static int Compare(std::u16string_view a, std::u16string_view b) {
        for (size_t i = 0;; ++i) {
            char16_t x = i < a.size() ? Fold(a[i]) : 0, y = i < b.size() ? Fold(b[i]) : 0;
            if (x != y) return x < y ? -1 : 1;
            if (x == 0) return 0;
        }
    }
};
// The views here always span whole NUL-terminated keys.
struct NaturalOrder {
    static int Compare(std::u16string_view a, std::u16string_view b) {
        return WStrNAVLTree::CompareNatural(a.data(), b.data());
    }
};

// Node is the common base class, but the order belongs to Class, so the tree calls go through
// Class; searching by another order could take the wrong branch.
template <class Class, class Order> struct WideAdapter {
    using Node = WStrAVLTree;
    using Key = std::u16string;
    using KeyView = std::u16string_view;
    static Node* Make(Node** root, const Key& key) { return new Class(root, avl_test::NewKey(key)); }
    static KeyView KeyOf(const Node* n) { return n->key; }
    static int Compare(KeyView a, KeyView b) { return Order::Compare(a, b); }
    static Node* Find(Node* root, const Key& key) { return Class::Find(root, key.c_str()); }
    static Node* FindGreater(Node* root, const Key& key) { return Class::FindGreater(root, key.c_str()); }
    static Node* FindLess(Node* root, const Key& key) { return Class::FindLess(root, key.c_str()); }
    static int32_t Remove(Node* n, Node** root) { return Class::Remove(n, root); }
    static Node* Next(Node* root, Node* n) { return Class::Next(root, n); }
    static Node* Previous(Node* root, Node* n) { return Class::Previous(root, n); }
    static Key Random(std::mt19937& rng) {
        static const char16_t alphabet[] = u"aAbZ_[0019\u00e9\uffff";
        // std::size counts the closing NUL: 13 units for 12 characters, so the last index drawn is
        // 11. Length 0 gives the empty key.
        std::uniform_int_distribution<int> length(0, 3), unit(0, int(std::size(alphabet)) - 2);
        Key key;
        for (int n = length(rng); n > 0; --n) key += alphabet[unit(rng)];
        return key;
    }
};

template <class Adapter> class AvlModelTest : public ::testing::Test {
protected:
    using Node = typename Adapter::Node;
    using Key = typename Adapter::Key;

    ~AvlModelTest() override { Node::DeleteTree(root_); }

    static int KeyCompare(decltype(Node::key) a, decltype(Node::key) b) { return Adapter::Compare(a, b); }

    // Model order: key, then address.
    static bool Before(const Node* a, const Node* b) {
        // The address as tie-break gives each node exactly one place in the vector. The tree is
        // expected to keep equal keys in the same order.
        int c = Adapter::Compare(Adapter::KeyOf(a), Adapter::KeyOf(b));
        return c < 0 || (c == 0 && reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b));
    }

    // Checks the whole structure as well as measuring it, so the tree is validated before and
    // after a change.
    int Height() {
        auto checker = avl_test::Checker<Node, decltype(&KeyCompare)>(&KeyCompare);
        EXPECT_TRUE(checker.Check(root_));
        return checker.height();
    }

    // Index of the first model node whose key is not less than (or, with orEqual, not less
    // than or equal to) key.
    size_t Bound(const Key& key, bool orEqual) {
        // For keys 5, 7, 7, 9 and key 7 the result is 1 without orEqual and 3 with it; the two
        // differ only if the key is present.
        auto it = std::partition_point(model_.begin(), model_.end(), [&](Node* n) {
            int c = Adapter::Compare(Adapter::KeyOf(n), key);
            return c < 0 || (orEqual && c == 0);
        });
        return size_t(it - model_.begin());
    }

    void InsertRandom() {
        Key key = Adapter::Random(rng_);
        int before = Height();
        Node* n = Adapter::Make(&root_, key);
        model_.insert(std::upper_bound(model_.begin(), model_.end(), n, Before), n);
        // The constructor does not say whether the height grew; the structure must agree.
        EXPECT_LE(Height() - before, 1);
    }

    void RemoveRandom() {
        if (model_.empty()) return;
        size_t i = std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng_);
        Node* n = model_[i];
        int before = Height();
        // Remove unlinks the node without freeing it, so the delete must come later. Its return
        // value has to equal the loss of height.
        int32_t shrank = Adapter::Remove(n, &root_);
        model_.erase(model_.begin() + ptrdiff_t(i));
        delete n;
        EXPECT_EQ(before - Height(), shrank);
    }

    void Query() {
        Key key = Adapter::Random(rng_);
        size_t lower = Bound(key, false), upper = Bound(key, true);
        // Among equal keys Find must return the first, the one with the lowest address.
        Node* expectFind = lower < upper ? model_[lower] : nullptr;
        EXPECT_EQ(Adapter::Find(root_, key), expectFind);
        EXPECT_EQ(Adapter::FindGreater(root_, key), upper < model_.size() ? model_[upper] : nullptr);
        EXPECT_EQ(Adapter::FindLess(root_, key), lower > 0 ? model_[lower - 1] : nullptr);
        // With an empty vector, size() - 1 below would wrap round.
        if (model_.empty()) return;
        size_t i = std::uniform_int_distribution<size_t>(0, model_.size() - 1)(rng_);
        EXPECT_EQ(Adapter::Next(root_, model_[i]), i + 1 < model_.size() ? model_[i + 1] : nullptr);
        EXPECT_EQ(Adapter::Previous(root_, model_[i]), i > 0 ? model_[i - 1] : nullptr);
    }

    void CompareWithModel() {
        // Node pointers are compared, not keys, so equal keys in the wrong order also fail.
        ASSERT_EQ(avl_test::InOrder(root_), model_);
        EXPECT_EQ(Node::CountNodes(root_), model_.size());
    }

    void Run(uint32_t seed, int steps, size_t maxSize) {
        // Seeding does not reset the tree: the next seed starts with the nodes the previous run
        // left.
        rng_.seed(seed);
        for (int step = 0; step < steps; ++step) {
            // Grow towards maxSize, then shrink back to empty, then grow again.
            bool growing = (step / int(maxSize * 2)) % 2 == 0;
            // With maxSize 250 a phase lasts 500 steps. A 70 percent insert share adds about 0.4
            // nodes a step, roughly 200 in a phase.
            int insertShare = growing ? 70 : 30;
            if (std::uniform_int_distribution<int>(0, 99)(rng_) < insertShare && model_.size() < maxSize)
                InsertRandom();
            else
                RemoveRandom();
            Query();
            if (step % 64 == 0) CompareWithModel();
            if (HasFailure()) {
                ADD_FAILURE() << "seed " << seed << " step " << step;
                return;
            }
        }
        CompareWithModel();
    }

    Node* root_ = nullptr;
    std::vector<Node*> model_;
    std::mt19937 rng_;
};

using Adapters =
    ::testing::Types<IntegerAdapter<Int64AVLTree, int64_t>, IntegerAdapter<UInt32AVLTree, uint32_t>,
                     IntegerAdapter<UInt64AVLTree, uint64_t>, WideAdapter<WStrAVLTree, UnitOrder>,
                     WideAdapter<WStrIAVLTree, FoldedUnitOrder>, WideAdapter<WStrNAVLTree, NaturalOrder>>;
TYPED_TEST_SUITE(AvlModelTest, Adapters);

TYPED_TEST(AvlModelTest, RandomOperationsMatchModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        this->Run(seed, 2000, 250);
        if (this->HasFailure()) return;
    }
}

} // namespace
