// Set operations of the integer trees: which nodes end in the target and which are destroyed,
// checked node by node, with the nodes drawn from a counting pool.
#include "shared/avl.h"
#include "shared/avl_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

using avl_test::CheckTree;
using avl_test::CompareValues;
using avl_test::InOrder;

namespace {

// Hands out node slots at ascending addresses (so creation order is address order) and counts
// every release, failing on a second release of one slot.
class NodePool {
public:
    // The slot size is rounded up to a multiple of 16, so 72 becomes (72 + 15) / 16 * 16 = 80.
    // With the block aligned to 64, each slot then starts on a 16-byte boundary.
    NodePool(size_t slotSize, size_t slots)
        : slotSize_((slotSize + 15) / 16 * 16), slots_(slots), released_(slots, false),
          base_(static_cast<std::byte*>(::operator new(slotSize_* slots, std::align_val_t(64)))) {}
    // Frees the raw block without running node destructors, so the nodes must be gone first. The
    // alignment has to match the one passed to operator new.
    ~NodePool() { ::operator delete(base_, std::align_val_t(64)); }
    // A copy would share base_ and free the block a second time.
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // Slots are handed out in sequence and not reused after a release. An address therefore names
    // one node for the pool's whole life, which lets Released answer correctly for nodes long
    // destroyed.
    void* Allocate(size_t size) {
        if (size > slotSize_ || used_ == slots_) throw std::bad_alloc();
        return base_ + slotSize_ * used_++;
    }
    // Only marks the slot and leaves the memory in place. A second release still raises releases_,
    // so the totals compared later are off as well.
    void Release(void* p) {
        size_t slot = size_t(static_cast<std::byte*>(p) - base_) / slotSize_;
        EXPECT_FALSE(released_[slot]) << "slot " << slot << " released twice";
        released_[slot] = true;
        ++releases_;
    }
    // Looks at the bookkeeping and not at the node, so it may be asked about a pointer whose node
    // has been destroyed.
    bool Released(const void* p) const {
        return released_[size_t(static_cast<const std::byte*>(p) - base_) / slotSize_];
    }
    size_t used() const { return used_; }
    size_t releases() const { return releases_; }

private:
    // Members are initialised in declaration order: slotSize_ must stay ahead of base_, whose
    // allocation uses the rounded value.
    size_t slotSize_, slots_, used_ = 0, releases_ = 0;
    std::vector<bool> released_;
    std::byte* base_;
};

// Nodes are handed to the tree as Base pointers, yet a release is counted only when destruction
// reaches this class's operator delete.
template <class Base> struct PoolNode : Base {
    explicit PoolNode(std::string name) : name(std::move(name)) {}
    static void* operator new(size_t size) { return pool->Allocate(size); }
    static void operator delete(void* p) { pool->Release(p); }
    std::string name;
    // There is one pointer per tree type, so only one pool per type can be active. Creating a node
    // before UsePool would go through a null pointer.
    static NodePool* pool;
};
template <class Base> NodePool* PoolNode<Base>::pool = nullptr;

// RandomMultisets casts round % 4 to this type, so the values must stay contiguous from 0 and that
// divisor must follow a change in their number.
enum class Op { Subtract, SymmetricDifference, Union, Intersect };

// Owns up to three trees and the pool behind their nodes. A test calls UsePool, then Make, then
// Apply, then the checks; TearDown deletes whatever the tree members still hold.
template <class Tree> class SetOperationsTest : public ::testing::Test {
protected:
    using Node = PoolNode<Tree>;
    using Key = decltype(Tree::key);

    // Replacing the pool frees the previous block, so nodes from an earlier round must be deleted
    // beforehand and all_ cleared by the caller. Too few slots make node creation throw.
    void UsePool(size_t slots) {
        pool_.reset(new NodePool(sizeof(Node), slots));
        Node::pool = pool_.get();
    }
    // Runs after each test and is also called by hand at the end of a table case or random round.
    // Resetting the roots lets it run twice: the second pass sees null trees and an unchanged,
    // balanced pool.
    void TearDown() override {
        for (Tree* root : {target_, a_, b_}) Tree::DeleteTree(root);
        target_ = a_ = b_ = nullptr;
        if (pool_) {
            // Compares with the slots handed out, not the capacity, so an oversized pool is fine.
            EXPECT_EQ(pool_->releases(), pool_->used()) << "nodes leaked";
        }
        Node::pool = nullptr;
    }

    // Nodes named by tree letter and creation index, linked in creation order.
    Tree* Make(char letter, const std::vector<int64_t>& keys) {
        Tree* root = nullptr;
        for (size_t i = 0; i < keys.size(); ++i) {
            Node* n = new Node(letter + std::to_string(i));
            all_.push_back(n);
            // The cast wraps negative keys for the unsigned trees: -8 becomes 4294967288 in a
            // 32-bit key. The root goes by address because inserting into an empty tree must set
            // it.
            Tree::InsertWithKey(n, &root, static_cast<Key>(keys[i]));
        }
        return root;
    }

    // Only Intersect receives b_. For the other operations b_ has to be empty, since its root is
    // dropped below and its nodes would show up as leaked.
    void Apply(Op op) {
        switch (op) {
            case Op::Subtract:
                Tree::Subtract(&target_, a_);
                break;
            case Op::SymmetricDifference:
                Tree::SymmetricDifference(&target_, a_);
                break;
            case Op::Union:
                Tree::Union(&target_, a_);
                break;
            case Op::Intersect:
                Tree::Intersect(&target_, a_, b_);
                break;
        }
        // The operation has taken over these nodes. Keeping the roots would make TearDown delete
        // them again.
        a_ = b_ = nullptr; // consumed
    }

    // The downcast holds because Make creates nothing but Node objects.
    std::vector<std::string> TargetNames() {
        std::vector<std::string> names;
        for (Tree* n : InOrder(target_)) names.push_back(static_cast<Node*>(n)->name);
        return names;
    }

    // Every node that did not end in the target was destroyed, exactly once.
    void ExpectRestDestroyed() {
        std::vector<Tree*> kept = InOrder(target_);
        std::set<const Tree*> inTarget(kept.begin(), kept.end());
        // Some of these pointers refer to destroyed nodes, so they are only compared and looked up
        // in the pool.
        for (Node* n : all_) {
            if (inTarget.count(n)) {
                EXPECT_FALSE(pool_->Released(n)) << "destroyed but linked";
            } else {
                // The name is read only when the expectation fails, which means the node was not
                // released and its string still exists.
                EXPECT_TRUE(pool_->Released(n)) << "not consumed: " << n->name;
            }
        }
        // Subtracting {5} from {5, 5, 5} creates 4 nodes, keeps 2 and must release 2. An extra
        // release breaks the sum too.
        EXPECT_EQ(pool_->releases() + kept.size(), all_.size());
    }

    std::unique_ptr<NodePool> pool_;
    // Creation order across all Make calls. Entries stay after their nodes are destroyed.
    std::vector<Node*> all_;
    Tree* target_ = nullptr;
    Tree* a_ = nullptr;
    Tree* b_ = nullptr;
};

using Trees = ::testing::Types<Int64AVLTree, UInt32AVLTree, UInt64AVLTree>;
TYPED_TEST_SUITE(SetOperationsTest, Trees);

TYPED_TEST(SetOperationsTest, CaseTable) {
    using V = std::vector<int64_t>;
    using N = std::vector<std::string>;
    struct Case {
        const char* name;
        Op op;
        V target, a, b;
        N expected; // target afterwards, in order; every other node destroyed
    };
    // Names carry the creation index, not the key: in the union of {1, 3} and {3, 2}, A1 holds 2
    // and A0, the duplicate 3, is destroyed. Equal keys stand in address order, so target nodes,
    // made first, precede those of a. Intersecting into {2, 9} therefore gives T0 and A0 for key
    // 2, then T1 and A2 for key 9, while A1 with key 5 finds no partner.
    const Case cases[] = {
        {"subtract one of three equal keys: the lowest address goes",
         Op::Subtract,
         {5, 5, 5},
         {5},
         {},
         {"T1", "T2"}},
        {"subtract a missing key", Op::Subtract, {1, 2}, {3}, {}, {"T0", "T1"}},
        {"subtract equal keys pairwise", Op::Subtract, {5, 5, 5}, {5, 5}, {}, {"T2"}},
        {"subtract from an empty target", Op::Subtract, {}, {1, 2}, {}, {}},
        {"subtract mixed", Op::Subtract, {1, 2, 3, 4}, {2, 4, 6}, {}, {"T0", "T2"}},
        {"subtract nothing", Op::Subtract, {1}, {}, {}, {"T0"}},
        {"union of two equal keys into an empty target", Op::Union, {}, {7, 7}, {}, {"A1"}},
        {"union drops keys the target has", Op::Union, {1, 3}, {3, 2}, {}, {"T0", "A1", "T1"}},
        {"union into an empty target", Op::Union, {}, {2, 1}, {}, {"A1", "A0"}},
        {"union of nothing", Op::Union, {4}, {}, {}, {"T0"}},
        {"symmetric difference: two equal keys cancel", Op::SymmetricDifference, {}, {7, 7}, {}, {}},
        {"symmetric difference: three equal keys leave one",
         Op::SymmetricDifference,
         {},
         {7, 7, 7},
         {},
         {"A1"}},
        {"symmetric difference mixed", Op::SymmetricDifference, {1, 2, 3}, {2, 4}, {}, {"T0", "T2", "A1"}},
        {"symmetric difference takes the first equal node", Op::SymmetricDifference, {5, 5}, {5}, {}, {"T1"}},
        {"intersect with duplicates", Op::Intersect, {}, {1, 2, 2, 3}, {2, 2, 2, 4}, {"A1", "A2"}},
        {"intersect with an empty second tree consumes the first", Op::Intersect, {}, {1, 2}, {}, {}},
        {"intersect with an empty first tree consumes the second", Op::Intersect, {3}, {}, {1, 3}, {"T0"}},
        {"intersect without common keys", Op::Intersect, {}, {1, 3, 5}, {2, 4, 6}, {}},
        {"intersect into a filled target",
         Op::Intersect,
         {2, 9},
         {2, 5, 9},
         {9, 2},
         {"T0", "A0", "T1", "A2"}},
        {"intersect: more equal keys in the first tree", Op::Intersect, {}, {2, 2, 2}, {2}, {"A0"}},
        {"intersect: more equal keys in the second tree", Op::Intersect, {}, {2}, {2, 2, 2}, {"A0"}},
        {"intersect: first tree ends first",
         Op::Intersect,
         {},
         {1, 2, 3, 4, 5, 6, 7},
         {2, 4, 6, 8, 9, 10},
         {"A1", "A3", "A5"}},
        {"intersect: second tree ends at the first root",
         Op::Intersect,
         {},
         {1, 2, 3, 4, 5, 6, 7},
         {4},
         {"A3"}},
        {"intersect: second tree ends with matched nodes on the path",
         Op::Intersect,
         {},
         {1, 2, 3, 4, 5, 6, 7},
         {4, 6},
         {"A3", "A5"}},
        {"intersect: matched leftmost nodes",
         Op::Intersect,
         {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {1, 2, 3},
         {"A0", "A1", "A2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The largest case needs 15 + 3 = 18 nodes, so 64 slots leave room. The base class depends
        // on the type parameter, hence the this-> on its members.
        this->UsePool(64);
        this->all_.clear();
        this->target_ = this->Make('T', c.target);
        this->a_ = this->Make('A', c.a);
        this->b_ = this->Make('B', c.b);
        this->Apply(c.op);
        EXPECT_EQ(this->TargetNames(), c.expected);
        EXPECT_TRUE(CheckTree(this->target_, CompareValues<typename TestFixture::Key>));
        this->ExpectRestDestroyed();
        // Deletes the target and checks for leaks while this case's pool still exists; the next
        // UsePool replaces it.
        this->TearDown();
    }
}

// Random multisets: the keys of the target follow the multiset rules, Intersect keeps the
// first nodes of a in address order, and every node is consumed exactly once.
TYPED_TEST(SetOperationsTest, RandomMultisets) {
    using Key = typename TestFixture::Key;
    // A fixed seed repeats the same rounds on a given standard library, so a failing round can be
    // run again.
    std::mt19937 rng(17);
    for (int round = 0; round < 120; ++round) {
        Op op = static_cast<Op>(round % 4);
        // Up to 40 draws from only 17 keys make duplicates frequent, which is where the multiset
        // rules differ.
        std::uniform_int_distribution<int> size(0, 40), key(-8, 8);
        std::vector<int64_t> t, a, b;
        // Intersect starts with 0 to 3 target nodes, enough to show that existing nodes stay
        // beside the added ones.
        for (int n = op == Op::Intersect ? size(rng) % 4 : size(rng); n > 0; --n) t.push_back(key(rng));
        for (int n = size(rng); n > 0; --n) a.push_back(key(rng));
        for (int n = size(rng); n > 0; --n) b.push_back(key(rng));
        SCOPED_TRACE("round " + std::to_string(round));
        this->UsePool(t.size() + a.size() + b.size());
        this->all_.clear();
        this->target_ = this->Make('T', t);
        this->a_ = this->Make('A', a);
        // Slots counted for b simply stay unused when the operation takes one source.
        this->b_ = this->Make('B', op == Op::Intersect ? b : std::vector<int64_t>{});

        std::map<Key, int> ct, ca, cb;
        // Counting uses the converted key, so the maps share the trees' wrapped values.
        for (int64_t k : t) ++ct[Key(k)];
        for (int64_t k : a) ++ca[Key(k)];
        for (int64_t k : b) ++cb[Key(k)];
        // Keys that do not occur in a keep their target count; the loop below only changes keys of
        // a.
        std::map<Key, int> expected = ct;
        for (auto [k, n] : ca) {
            switch (op) {
                case Op::Subtract:
                    expected[k] = std::max(0, ct[k] - n);
                    break;
                case Op::Union:
                    // A key already present keeps all its target copies and gains none; a new key
                    // enters once, however often a holds it.
                    expected[k] = ct[k] > 0 ? ct[k] : 1;
                    break;
                case Op::SymmetricDifference:
                    // Nodes of a first cancel target nodes, then one another in pairs. With 1 in
                    // the target and 4 in a, (4 - 1) % 2 leaves 1; with 3 and 1, 2 remain.
                    expected[k] = n >= ct[k] ? (n - ct[k]) % 2 : ct[k] - n;
                    break;
                case Op::Intersect:
                    break;
            }
        }
        std::vector<std::string> firstOfA;
        if (op == Op::Intersect) {
            std::map<Key, int> taken;
            for (size_t i = 0; i < a.size(); ++i) {
                Key k = Key(a[i]);
                // Creation order is address order, so this picks the first min(ca, cb) nodes per
                // key. They are added on top of the copies the target already had.
                if (taken[k] < std::min(ca[k], cb[k])) {
                    ++taken[k];
                    ++expected[k];
                }
            }
            // With a = {2, 5, 2, 2} and two 2s in b, taken[2] is 2 and yields A0 and A2. Key 5 has
            // an entry of 0 and yields nothing.
            for (auto [k, n] : taken)
                for (size_t i = 0, left = size_t(n); i < a.size() && left; ++i)
                    if (Key(a[i]) == k) {
                        firstOfA.push_back("A" + std::to_string(i));
                        --left;
                    }
        }
        this->Apply(op);
        // Stops here on a malformed tree, before the walks below rely on its links.
        ASSERT_TRUE(CheckTree(this->target_, CompareValues<Key>));
        std::map<Key, int> got;
        std::vector<std::string> fromA;
        for (TypeParam* n : InOrder(this->target_)) {
            ++got[n->key];
            const std::string& name = static_cast<typename TestFixture::Node*>(n)->name;
            if (name[0] == 'A') fromA.push_back(name);
        }
        // The rules above can leave counts of 0, while got holds only keys that are present.
        std::erase_if(expected, [](const auto& e) { return e.second == 0; });
        EXPECT_EQ(got, expected);
        if (op == Op::Intersect) {
            // Sorting as text puts A10 before A2, which is harmless because both lists get the
            // same order and only membership matters.
            std::sort(fromA.begin(), fromA.end());
            std::sort(firstOfA.begin(), firstOfA.end());
            EXPECT_EQ(fromA, firstOfA);
        }
        this->ExpectRestDestroyed();
        this->TearDown();
        // Leaves after the first failing round, once its trees have been torn down.
        if (this->HasFailure()) return;
    }
}

TYPED_TEST(SetOperationsTest, LargeIntersection) {
    using Key = typename TestFixture::Key;
    const size_t count = 10000;
    this->UsePool(2 * count);
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> key(0, 14999);
    std::vector<int64_t> a(count), b(count);
    for (auto& k : a) k = key(rng);
    for (auto& k : b) k = key(rng);
    this->a_ = this->Make('A', a);
    this->b_ = this->Make('B', b);

    // Per key, the first min(count in a, count in b) nodes of a (creation order is address order).
    std::map<Key, int> cb;
    // Serves as a budget that the loop below spends: with one 7 in b, the first 7 of a sees 1 and
    // is taken, the second sees 0 and is not. Going negative does no harm.
    for (int64_t k : b) ++cb[Key(k)];
    std::vector<TypeParam*> expected;
    // Index i fits all_ only because tree a was made first.
    for (size_t i = 0; i < count; ++i)
        if (cb[Key(a[i])]-- > 0) expected.push_back(this->all_[i]);
    // Stability keeps equal keys in creation order, as the tree does. The sort reads keys, so it
    // comes before Apply destroys nodes; afterwards only pointers are compared.
    std::stable_sort(expected.begin(), expected.end(),
                     [](TypeParam* x, TypeParam* y) { return x->key < y->key; });

    this->Apply(Op::Intersect);
    EXPECT_EQ(InOrder(this->target_), expected);
    EXPECT_TRUE(CheckTree(this->target_, CompareValues<Key>));
    this->ExpectRestDestroyed();
}

TEST(SetOperationsOrderTest, SignedAndUnsignedKeys) {
    Int64AVLTree* target = nullptr;
    Int64AVLTree* source = nullptr;
    // These plain nodes bypass the pool and link themselves into the tree in their constructor.
    // DeleteTree frees them.
    for (int64_t k : {int64_t(-5), int64_t(3)}) new Int64AVLTree(&target, k);
    for (int64_t k : {int64_t(-7), int64_t(-5), INT64_MIN}) new Int64AVLTree(&source, k);
    Int64AVLTree::Union(&target, source);
    int64_t keys[4];
    int64_t* cursor = keys;
    // The array is uninitialised, so the count must be confirmed before the keys are read. The
    // shared -5 is kept once, giving 2 + 3 - 1 = 4.
    ASSERT_EQ(Int64AVLTree::CopyKeys(target, &cursor, keys + 4), 4u);
    EXPECT_EQ(std::vector<int64_t>(keys, keys + 4), (std::vector<int64_t>{INT64_MIN, -7, -5, 3}));
    Int64AVLTree::DeleteTree(target);

    UInt64AVLTree* a = nullptr;
    UInt64AVLTree* b = nullptr;
    UInt64AVLTree* both = nullptr;
    // Both keys shared with b have the top bit set, and b receives them in another order, so the
    // result must come from comparing keys rather than insertion order.
    for (uint64_t k : {uint64_t(1), UINT64_MAX, uint64_t(1) << 63}) new UInt64AVLTree(&a, k);
    for (uint64_t k : {UINT64_MAX, uint64_t(2), uint64_t(1) << 63}) new UInt64AVLTree(&b, k);
    UInt64AVLTree::Intersect(&both, a, b);
    uint64_t ids[3] = {};
    uint64_t* idCursor = ids;
    ASSERT_EQ(UInt64AVLTree::CopyKeys(both, &idCursor, ids + 3), 2u);
    EXPECT_EQ(ids[0], uint64_t(1) << 63);
    EXPECT_EQ(ids[1], UINT64_MAX);
    UInt64AVLTree::DeleteTree(both);
}

} // namespace
