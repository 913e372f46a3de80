// Searches of the list indexes within one transaction: committed objects (some deleted in the
// table file), objects the transaction added, rewrote and deleted, random expressions against a
// brute-force evaluator, the complement count, binary keys, saturated words, and the word
// search over B+Tree key text.
#include "wl_test_util.h"
#include "engine/ctl_test_util.h"
#include "core/memfile.h"

#include <functional>
#include <random>
#include <sstream>

namespace {

using namespace wl_test;

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// One object as the transaction sees it.
struct Live {
    uint16_t group;
    std::string text;
};

// A table: u16 group (binary prefix) and an 8-bit text (the word segment), or a wide text.
struct SearchTable : ListTable {
    SearchTable(const std::string& what, bool wide = false, uint16_t maxObjects = 0)
        : ListTable(what, {{Q::UINT16}, {wide ? Q::USTR : Q::ASTR}},
                    {static_cast<uint8_t>(wide ? Q::W_LIST : Q::A_LIST), {{0, 0}, {1, Q::TOKEN_FIELD}}},
                    maxObjects),
          wide(wide) {}

    std::vector<uint8_t> Make(const Live& v, uint64_t id) const {
        std::u16string w(v.text.begin(), v.text.end());
        return Object({key_test::Fixed<uint16_t>(v.group), wide ? key_test::Ustr(w) : key_test::Astr(v.text)},
                      id);
    }

    // Opens the table with committed objects 1..n (a null entry: an ID deleted in the file).
    void OpenWith(const std::vector<const Live*>& committed) {
        std::vector<StoredEntry> entries;
        for (size_t i = 0; i < committed.size(); ++i) {
            StoredEntry e;
            if (committed[i])
                e.object = Make(*committed[i], i + 1);
            else
                e.kind = StoredEntry::DELETED;
            entries.push_back(e);
        }
        ASSERT_EQ(Open(entries), 0u);
    }

    // The pending version of an object of the transaction.
    void Pending(const Live& v, uint64_t id, bool added) {
        std::vector<uint8_t> record(4);
        const std::vector<uint8_t> image = Make(v, id);
        record.insert(record.end(), image.begin(), image.end());
        uint64_t bytes = 0;
        ASSERT_EQ(Manager().WriteObjectRecord(table.get(), &session->memory, record.data(),
                                              static_cast<uint32_t>(image.size()), &bytes),
                  0u);
        if (added)
            new UInt64AVLTree(&table->addedObjects, id);
        else
            table->PutPending(id);
    }
    void Delete(uint64_t id) { new UInt64AVLTree(&table->deletedObjects, id); }

    // Parses and searches; *out receives the set (owned by the caller).
    uint64_t Search(const std::string& text, const uint16_t* group, UInt64AVLTree** out, uint64_t* count,
                    SearchNode** tree = nullptr) {
        SearchNode *root = nullptr, *terms = nullptr;
        uint64_t r = 0;
        if (wide) {
            std::u16string w(text.begin(), text.end());
            r = ParseSearchExpressionWide(record.get(), w.c_str(), &root, &terms);
        } else {
            r = ParseSearchExpression(record.get(), text.c_str(), &root, &terms);
        }
        if (r) return r;
        const auto* key = reinterpret_cast<const uint8_t*>(group);
        r = wide ? WideListSearch(*table, &tableHeader, &session->index, &session->memory, &Manager(), 0, key,
                                  root, terms, out, count)
                 : AsciiListSearch(*table, &tableHeader, &session->index, &session->memory, &Manager(), 0,
                                   key, root, terms, out, count);
        if (tree && !r)
            *tree = root;
        else
            SearchNode::DeleteTree(root);
        return r;
    }

    bool wide;
};

// Brute force: whether an object's words satisfy the expression tree.
bool Evaluate(const SearchNode* node, const std::vector<std::string>& words, bool wide) {
    bool value;
    if (node->text) {
        value = false;
        for (const std::string& w : words) {
            if (wide) {
                std::u16string u(w.begin(), w.end());
                const auto* b = reinterpret_cast<const uint8_t*>(u.data());
                value = node->MatchWordWideRange(b, b + 2 * u.size());
            } else {
                value = node->MatchWord(w.data(), w.data() + w.size());
            }
            if (value) break;
        }
    } else {
        const bool a = Evaluate(node->first, words, wide), b = Evaluate(node->second, words, wide);
        value = node->kind == SEARCH_AND ? a && b : node->kind == SEARCH_OR ? a || b : a != b;
    }
    return node->negated ? !value : value;
}

struct Found {
    std::set<uint64_t> ids;
    bool complement;
    uint64_t count;
};

Found Collect(UInt64AVLTree* set, bool complement, uint64_t count) {
    Found f{{}, complement, count};
    for (UInt64AVLTree* n = UInt64AVLTree::First(set); n; n = UInt64AVLTree::Next(set, n))
        f.ids.insert(n->key);
    UInt64AVLTree::DeleteTree(set);
    return f;
}

const char* const VOCABULARY[] = {"apple", "apricot", "banana", "band", "cherry",
                                  "date",  "grape",   "pear",   "plum"};
const char* const TERMS[] = {"apple", "ap",      "an",      "band",       "e",      "pear",  "plum",
                             "zzz",   "\" ap\"", "\"le \"", "\" date \"", "\"an\"", "\"  \""};

std::string RandomText(std::mt19937& random) {
    std::string s;
    for (int i = 0, n = 1 + random() % 5; i < n; ++i) {
        if (i) s += ' ';
        s += VOCABULARY[random() % std::size(VOCABULARY)];
    }
    return s;
}

std::string RandomExpression(std::mt19937& random, int depth) {
    std::string s;
    if (random() % 4 == 0) s += "not ";
    if (depth < 3 && random() % 4 == 0)
        s += "(" + RandomExpression(random, depth + 1) + ")";
    else
        s += TERMS[random() % std::size(TERMS)];
    if (depth < 4 && random() % 2) {
        static const char* const ops[] = {" and ", " or ", " xor ", " "};
        s += ops[random() % 4];
        if (random() % 5 == 0) s += "not ";
        s += RandomExpression(random, depth + 1);
    }
    return s;
}

// A transaction over n committed objects (every seventh ID deleted in the table file) with
// rewrites, deletions and additions, and queries from expression() against brute force, with
// and without a binary key.
void CheckAgainstBruteForce(SearchTable& t, std::mt19937& random, size_t n,
                            const std::function<std::string()>& text,
                            const std::function<std::string()>& expression, int queries) {
    const bool wide = t.wide;
    std::vector<Live> stored(n);
    std::vector<const Live*> committed;
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = {static_cast<uint16_t>(random() % 2), text()};
        committed.push_back(i % 7 == 3 ? nullptr : &stored[i]);
    }
    t.OpenWith(committed);
    std::map<uint64_t, Live> live;
    for (size_t i = 0; i < stored.size(); ++i)
        if (committed[i]) live[i + 1] = stored[i];
    // The transaction: rewrites, deletions and additions.
    for (uint64_t id = 2; id <= n; id += 5) {
        if (!live.count(id)) continue;
        live[id] = {static_cast<uint16_t>(random() % 2), text()};
        t.Pending(live[id], id, false);
    }
    for (uint64_t id = 4; id <= n; id += 9) {
        if (!live.count(id) || UInt64AVLTree::Find(t.table->PendingObjects(), id)) continue;
        live.erase(id);
        t.Delete(id);
    }
    for (uint64_t id = n + 1; id <= n + 10; ++id) {
        live[id] = {static_cast<uint16_t>(random() % 2), text()};
        t.Pending(live[id], id, true);
    }

    for (int q = 0; q < queries; ++q) {
        const std::string query = expression();
        const bool keyed = q % 3 == 0;
        const uint16_t group = static_cast<uint16_t>(random() % 2);
        UInt64AVLTree* set = nullptr;
        uint64_t count = 0;
        SearchNode* tree = nullptr;
        ASSERT_EQ(t.Search(query, keyed ? &group : nullptr, &set, &count, &tree), 0u) << query;
        const Found f = Collect(set, t.table->resultIsComplement, count);
        std::set<uint64_t> expected;
        for (const auto& [id, v] : live)
            if ((!keyed || v.group == group) && Evaluate(tree, Split(v.text), wide)) expected.insert(id);
        SearchNode::DeleteTree(tree);
        if (keyed && f.complement) continue; // a keyed complement also names the other prefixes' objects
        std::set<uint64_t> got;
        for (const auto& [id, v] : live)
            if (f.ids.count(id) != f.complement) got.insert(id);
        EXPECT_EQ(got, expected) << query << (keyed ? " with a key" : "");
        if (!f.complement) {
            for (uint64_t id : f.ids)
                EXPECT_TRUE(live.count(id)) << "object " << id << " is not live: " << query;
            EXPECT_EQ(count, f.ids.size());
        } else {
            EXPECT_EQ(count, n - f.ids.size()) << query;
        }
    }
}

class ListSearchRandom : public ::testing::TestWithParam<bool> {};

TEST_P(ListSearchRandom, MatchesBruteForce) {
    const bool wide = GetParam();
    SearchTable t(std::string("wl_search_") + (wide ? "w" : "a"), wide);
    std::mt19937 random(wide ? 7 : 3);
    CheckAgainstBruteForce(
        t, random, 60, [&] { return RandomText(random); }, [&] { return RandomExpression(random, 0); }, 150);
}

// Expressions of exact words and word starts only, which are looked up by descending the word
// tree, over a tree of several levels: words that exist, that share starts, that fall between
// others or beyond every word.
TEST_P(ListSearchRandom, ExactWordsAndWordStartsInADeepTree) {
    const bool wide = GetParam();
    SearchTable t(std::string("wl_search_deep_") + (wide ? "w" : "a"), wide);
    std::mt19937 random(wide ? 11 : 13);
    auto word = [&] { return "w" + std::to_string(random() % 1500); };
    auto text = [&] {
        std::string s;
        for (int i = 0, n = 1 + random() % 6; i < n; ++i) s += (i ? " " : "") + word();
        return s;
    };
    auto term = [&] {
        std::string w = random() % 8 == 0 ? "x" + word() : word();
        switch (random() % 3) {
            case 0:
                return "\" " + w + " \"";
            case 1:
                return "\" " + w.substr(0, 1 + random() % w.size()) + "\"";
            default:
                return "\" " + w + "\"";
        }
    };
    auto expression = [&] {
        std::string s = term();
        static const char* const ops[] = {" and ", " or ", " xor ", " or not "};
        for (int i = 0, n = random() % 3; i < n; ++i) s += ops[random() % 4] + term();
        return s;
    };
    CheckAgainstBruteForce(t, random, 700, text, expression, 100);
}

INSTANTIATE_TEST_SUITE_P(Widths, ListSearchRandom, ::testing::Values(false, true));

TEST(ListSearch, EmptyIndexFindsNothing) {
    SearchTable t("wl_search_empty");
    t.OpenWith({});
    UInt64AVLTree* set = nullptr;
    uint64_t count = 99;
    ASSERT_EQ(t.Search("apple", nullptr, &set, &count), 0u);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(ListSearch, ComplementCountsIssuedIds) {
    // Ten IDs issued, the last two deleted in the table file; three objects hold x.
    SearchTable t("wl_search_not");
    std::vector<Live> v(10, Live{0, "y"});
    v[1].text = v[4].text = v[6].text = "x y";
    std::vector<const Live*> committed;
    for (size_t i = 0; i < v.size(); ++i) committed.push_back(i >= 8 ? nullptr : &v[i]);
    t.OpenWith(committed);
    UInt64AVLTree* set = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(t.Search("not x", nullptr, &set, &count), 0u);
    const Found f = Collect(set, t.table->resultIsComplement, count);
    EXPECT_TRUE(f.complement);
    EXPECT_EQ(f.ids, (std::set<uint64_t>{2, 5, 7}));
    EXPECT_EQ(count, 7u);
}

TEST(ListSearch, PendingTextIsCutLikeCommittedText) {
    // Committed words are cut at ',' and '.' as well as at white space; the transaction's own
    // objects are cut the same way, so a text matches the same before and after its commit.
    SearchTable t("wl_search_cut");
    const Live committed{0, "hello, world."};
    t.OpenWith({&committed});
    t.Pending(Live{0, "hello, world."}, 2, true);
    for (const char* text : {"\" world \"", "\"hello\""}) {
        UInt64AVLTree* set = nullptr;
        uint64_t count = 0;
        ASSERT_EQ(t.Search(text, nullptr, &set, &count), 0u);
        EXPECT_EQ(Collect(set, false, count).ids, (std::set<uint64_t>{1, 2})) << text;
    }
    UInt64AVLTree* set = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(t.Search("\" world. \"", nullptr, &set, &count), 0u);
    EXPECT_EQ(count, 0u);
    UInt64AVLTree::DeleteTree(set);
}

// A memory file whose end word lies far past the file, with a pending record's length of
// 1.4 GiB below that end: the next call's opening answers the memory file's corruption code,
// and no search sizes a buffer by the stored length (which used to be allocated, then read
// short).
TEST(ListSearch, AMemoryEndPastTheFileIsCorruption) {
    SearchTable t("wl_search_memory_end");
    const Live committed{1, "alpha beta"};
    t.OpenWith({&committed});
    t.Pending(Live{1, "gamma"}, 2, true);
    const std::string path = t.folder.File("keys.qsm");
    ctl_test::Bytes bytes = ctl_test::ReadAll(path);
    uint64_t root = 0;
    std::memcpy(&root, bytes.data() + MemoryRootsOffset(t.table->indexCount), 8);
    ASSERT_GT(root, 0u);
    ASSERT_LE(root + RECORD_PAGE_SIZE, bytes.size());
    const uint32_t length = 0x58000000;
    const uint64_t end = uint64_t{0x70} << 32;
    std::memcpy(bytes.data() + root + RecordPage::LENGTHS, &length, 4);
    std::memcpy(bytes.data() + 24, &end, 8);
    // The next opening of the file reads it again.
    t.session.reset();
    CloseDataFile(t.table->memoryFile);
    t.table->memoryFile = INVALID_HANDLE_VALUE;
    ctl_test::WriteAll(path, bytes);
    t.session = std::make_unique<ixf_test::Session>(t.record.get(), t.table.get());
    uint64_t r = t.session->Open(false, &t.tableHeader);
    if (r == 0) {
        UInt64AVLTree* set = nullptr;
        uint64_t count = 0;
        const uint16_t group = 1;
        r = t.Search("gamma", &group, &set, &count);
        UInt64AVLTree::DeleteTree(set);
    }
    EXPECT_EQ(r, EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
}

TEST(ListSearch, SaturatedWordFindsItsObjects) {
    // maxObjects 1: "common" saturates once two list pages are full (the index build adds the
    // objects); "rare" stays recorded.  The search finds the holders of a saturated word too.
    SearchTable t("wl_search_saturated", false, 1);
    std::vector<Live> v;
    constexpr int N = 1100;
    for (int i = 0; i < N; ++i) v.push_back({static_cast<uint16_t>(i % 2), i % 3 ? "common rare" : "common"});
    std::vector<const Live*> committed;
    for (const Live& l : v) committed.push_back(&l);
    t.OpenWith(committed);
    const std::vector<Word> words = TreeChecker(t.Manager(), *t.table, 0, t.session->index.pageSize).Read();
    bool saturated = false;
    for (const Word& w : words) saturated |= w.slot == SATURATED_SLOT;
    ASSERT_TRUE(saturated) << "page size " << t.session->index.pageSize;
    t.Delete(1);
    t.Pending(Live{1, "other"}, 3, false);
    UInt64AVLTree* set = nullptr;
    uint64_t count = 0;
    const uint16_t group = 0;
    for (const char* text : {"common", "\" commo\"", "rare"}) {
        ASSERT_EQ(t.Search(text, &group, &set, &count), 0u);
        const Found f = Collect(set, false, count);
        std::set<uint64_t> expected;
        for (int i = 0; i < N; ++i)
            if (i % 2 == 0 && (i % 3 || text[0] != 'r') && i + 1 != 1 && i + 1 != 3) expected.insert(i + 1);
        EXPECT_EQ(f.ids, expected) << text;
    }
}

// The word search over the key text of a B+Tree index on a UTF-16 field and on an 8-bit field.
TEST(BTreeWordSearch, FindsWordsInKeyText) {
    for (const bool wide : {true, false}) {
        ListTable t(std::string("wl_search_btree") + (wide ? "w" : "a"), {{wide ? Q::USTR : Q::ASTR}},
                    {Q::B_TREE, {{0, 0}}});
        std::vector<StoredEntry> entries;
        const char* const texts[] = {"hello world", "yellow", "say hello"};
        for (size_t i = 0; i < std::size(texts); ++i) {
            StoredEntry e;
            const std::string s = texts[i];
            e.object = t.Object(
                {wide ? key_test::Ustr(std::u16string(s.begin(), s.end())) : key_test::Astr(s)}, i + 1);
            entries.push_back(e);
        }
        ASSERT_EQ(t.Open(entries), 0u);
        const std::vector<uint8_t> pending =
            t.Object({wide ? key_test::Ustr(u"hello again") : key_test::Astr("hello again")}, 4);
        std::vector<uint8_t> record(4);
        record.insert(record.end(), pending.begin(), pending.end());
        uint64_t bytes = 0;
        ASSERT_EQ(t.Manager().WriteObjectRecord(t.table.get(), &t.session->memory, record.data(),
                                                static_cast<uint32_t>(pending.size()), &bytes),
                  0u);
        new UInt64AVLTree(&t.table->deletedObjects, 3);
        SearchNode *root = nullptr, *terms = nullptr;
        ASSERT_EQ(wide ? ParseSearchExpressionWide(t.record.get(), u"ello", &root, &terms)
                       : ParseSearchExpression(t.record.get(), "ello", &root, &terms),
                  0u);
        UInt64AVLTree* set = nullptr;
        uint64_t count = 0;
        const uint64_t r =
            wide ? BTreeWideWordSearch(*t.table, &t.tableHeader, &t.session->index, &t.session->memory,
                                       &t.Manager(), 0, nullptr, root, terms, &set, &count)
                 : BTreeAsciiWordSearch(*t.table, &t.tableHeader, &t.session->index, &t.session->memory,
                                        &t.Manager(), 0, nullptr, root, terms, &set, &count);
        SearchNode::DeleteTree(root);
        ASSERT_EQ(r, 0u);
        // Objects 1 and 2 hold "ello" in their committed keys; 3 is deleted in the transaction.
        EXPECT_EQ(Collect(set, false, count).ids, (std::set<uint64_t>{1, 2})) << (wide ? "wide" : "8-bit");
        EXPECT_EQ(count, 2u);
    }
}

} // namespace
