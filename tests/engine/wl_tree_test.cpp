// The word tree of the list indexes: random insertions and removals against a std::map model,
// with the whole tree checked along the way (order, routing, leaf chain, free bytes, page
// lengths), for both widths, with and without a binary prefix, at two page sizes.
#include "wl_test_util.h"

#include <random>

namespace {

using namespace wl_test;

struct TreeCase {
    bool wide;
    uint32_t prefix; // 0 or 3
    uint32_t pageSize;
    int operations;
};

std::ostream& operator<<(std::ostream& out, const TreeCase& c) {
    return out << (c.wide ? "wide" : "ascii") << " prefix " << c.prefix << " P " << c.pageSize;
}

class WordTreeRandom : public ::testing::TestWithParam<TreeCase> {};

// A random word of units from a small alphabet (so that words share beginnings), now and then a
// long one that does not fit a small page.
std::string RandomWord(std::mt19937& random) {
    static const char letters[] = "abcde";
    const uint32_t length = random() % 50 == 0 ? 100 + random() % 150 : 1 + random() % 12;
    std::string w;
    for (uint32_t i = 0; i < length; ++i) w.push_back(letters[random() % 5]);
    return w;
}

TEST_P(WordTreeRandom, MatchesModel) {
    const TreeCase c = GetParam();
    std::vector<FieldSpec> fields{{Q::ARRAY, {}, 3}, {c.wide ? Q::USTR : Q::ASTR}};
    IndexSpec index{static_cast<uint8_t>(c.wide ? Q::W_LIST : Q::A_LIST), {}};
    if (c.prefix) index.segments.push_back({0, 0});
    index.segments.push_back({1, Q::TOKEN_FIELD});
    ListTable t("wl_tree_" + std::to_string(c.wide) + std::to_string(c.prefix) + std::to_string(c.pageSize),
                fields, index);
    ASSERT_EQ(t.Open({}), 0u);
    ASSERT_EQ(t.table->schema->indexes[0].binaryLength, c.prefix);

    std::mt19937 random(1234 + c.pageSize + c.prefix);
    std::map<std::string, uint64_t> model; // entry -> slot
    std::vector<std::string> keys;
    size_t mostPages = 0;
    auto check = [&] {
        TreeChecker checker(t.Manager(), *t.table, 0, c.pageSize);
        const std::vector<Word> words = checker.Read();
        mostPages = std::max(mostPages, checker.PageCount());
        ASSERT_EQ(words.size(), model.size());
        size_t i = 0;
        for (const auto& [entry, slot] : model) {
            ASSERT_EQ(words[i].entry, entry) << "entry " << i;
            ASSERT_EQ(words[i].slot, slot) << "entry " << i;
            ++i;
        }
        EXPECT_EQ(t.Manager().indexRoots[0] == 0, model.empty());
    };

    uint64_t nextId = 1;
    for (int op = 0; op < c.operations; ++op) {
        // Grow for the first half, then shrink down to empty.
        const bool insert = keys.empty() || (op < c.operations / 2 ? random() % 4 != 0 : random() % 4 == 0);
        wordlist::WordTree tree(t.table.get(), &t.Manager(), 0, c.pageSize);
        if (insert) {
            std::string prefix;
            for (uint32_t k = 0; k < c.prefix; ++k)
                prefix.push_back(static_cast<char>(random() % 3)); // zeros too
            const std::string entry = Entry(prefix, RandomWord(random), c.wide);
            if (model.count(entry)) continue;
            const auto* key = reinterpret_cast<const uint8_t*>(entry.data());
            if (*tree.Root()) {
                ASSERT_EQ(tree.Descend(key), 0u);
                ASSERT_FALSE(tree.LeafEntry().found);
            }
            const uint64_t id = nextId++;
            ASSERT_EQ(tree.Insert(key, id), 0u) << "op " << op;
            model[entry] = id | SINGLE_OBJECT_SLOT;
            keys.push_back(entry);
        } else {
            const size_t pick = random() % keys.size();
            const std::string entry = keys[pick];
            keys[pick] = keys.back();
            keys.pop_back();
            ASSERT_EQ(tree.Descend(reinterpret_cast<const uint8_t*>(entry.data())), 0u);
            ASSERT_TRUE(tree.LeafEntry().found) << "op " << op;
            ASSERT_EQ(tree.Remove(), 0u) << "op " << op;
            model.erase(entry);
        }
        if (op % 97 == 0) {
            check();
            if (HasFatalFailure()) return;
        }
    }
    while (!keys.empty()) {
        wordlist::WordTree tree(t.table.get(), &t.Manager(), 0, c.pageSize);
        ASSERT_EQ(tree.Descend(reinterpret_cast<const uint8_t*>(keys.back().data())), 0u);
        ASSERT_TRUE(tree.LeafEntry().found);
        ASSERT_EQ(tree.Remove(), 0u);
        model.erase(keys.back());
        keys.pop_back();
        if (keys.size() % 50 == 0) check();
    }
    check();
    EXPECT_EQ(t.Manager().indexRoots[0], 0u);
    // The tree grew to many pages over several levels on the way.
    EXPECT_GT(mostPages, 40u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WordTreeRandom,
                         ::testing::Values(TreeCase{false, 0, 64, 2400}, TreeCase{false, 3, 128, 2400},
                                           TreeCase{true, 0, 128, 2400}, TreeCase{true, 3, 64, 2400},
                                           TreeCase{false, 0, 512, 4000}));

} // namespace

namespace {

// A node whose child points back at the node: descents stop with engine code 51 instead of
// looping; a leaf where a node should lead and a page of another tag are code 53.
TEST(WordTreeDamage, CyclesAndForeignPagesAreReported) {
    std::vector<FieldSpec> fields{{Q::ASTR}};
    ListTable t("wl_tree_damage", fields, {Q::A_LIST, {{0, Q::TOKEN_FIELD}}});
    ASSERT_EQ(t.Open({}), 0u);
    const uint32_t pageSize = 64;
    for (int i = 0; i < 200; ++i) {
        wordlist::WordTree tree(t.table.get(), &t.Manager(), 0, pageSize);
        const std::string entry = Entry("", "word" + std::to_string(i), false);
        const auto* key = reinterpret_cast<const uint8_t*>(entry.data());
        if (*tree.Root()) {
            ASSERT_EQ(tree.Descend(key), 0u);
        }
        ASSERT_EQ(tree.Insert(key, i + 1), 0u);
    }
    const uint64_t root = t.Manager().indexRoots[0];
    TreeChecker checker(t.Manager(), *t.table, 0, pageSize);
    std::vector<uint8_t> page = checker.Page(root);
    ASSERT_EQ(wordlist::Tag(page.data()), PAGE_TAG_INTERNAL);
    const std::vector<uint8_t> original = page;
    const std::string key = Entry("", "word0", false);
    auto descend = [&] {
        wordlist::WordTree tree(t.table.get(), &t.Manager(), 0, pageSize);
        return tree.Descend(reinterpret_cast<const uint8_t*>(key.data()));
    };
    wordlist::SetSlot(page.data(), 0, root);
    ASSERT_EQ(t.Manager().WritePage(false, root, page.data()), 0u);
    EXPECT_EQ(descend(), EngineResult(ENGINE_CORRUPT_BTREE));
    page = original;
    wordlist::Put16(page.data() + 4, 0x7878);
    ASSERT_EQ(t.Manager().WritePage(false, root, page.data()), 0u);
    EXPECT_EQ(descend(), EngineResult(ENGINE_CORRUPT_LIST));
    ASSERT_EQ(t.Manager().WritePage(false, root, const_cast<uint8_t*>(original.data())), 0u);
    EXPECT_EQ(descend(), 0u);
}

} // namespace
