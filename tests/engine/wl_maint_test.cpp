// Maintenance of a list index: random additions, rewrites and deletions of objects against a
// model of (prefix, word) -> objects, object lists over several pages in both ID widths, the
// word counter, a rewrite that changes nothing, a prefix change, saturation and the errors.
#include "wl_test_util.h"

#include <random>
#include <sstream>

namespace {

using namespace wl_test;

constexpr uint32_t SMALL_PAGE = 64; // object lists of 12 (or 6) IDs a page

std::set<std::string> Words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// A table with a u16 group as binary prefix and two 8-bit text fields as word segments.
struct MaintTable : ListTable {
    MaintTable(const std::string& what, uint16_t maxObjects = 0, uint32_t flags = 0)
        : ListTable(what, {{Q::UINT16}, {Q::ASTR}, {Q::ASTR}},
                    {Q::A_LIST, {{0, 0}, {1, Q::TOKEN_FIELD}, {2, Q::TOKEN_FIELD}}}, maxObjects, flags) {}

    struct Version {
        uint16_t group;
        std::string title, body;
    };
    std::vector<uint8_t> Make(const Version& v, uint64_t id) const {
        return Object({key_test::Fixed<uint16_t>(v.group), key_test::Astr(v.title), key_test::Astr(v.body)},
                      id);
    }
    // Updates index 0 with the P of small lists.
    uint64_t Update(const Version* now, const Version* before, uint64_t id, uint32_t* counter) {
        IndexFileHeader_tag header = session->index;
        header.pageSize = SMALL_PAGE;
        std::vector<uint8_t> a, b;
        if (now) a = Make(*now, id);
        if (before) b = Make(*before, id);
        return UpdateAsciiListIndex(*table, &header, &Manager(), 0, now ? a.data() : nullptr,
                                    static_cast<uint32_t>(a.size()), before ? b.data() : nullptr,
                                    static_cast<uint32_t>(b.size()), id, counter);
    }
    std::vector<Word> Read() { return TreeChecker(Manager(), *table, 0, SMALL_PAGE).Read(); }
};

std::string Prefix(uint16_t group) {
    return std::string(reinterpret_cast<const char*>(&group), 2);
}

using Model = std::map<std::string, std::set<uint64_t>>; // entry -> objects

void AddWords(Model& model, const MaintTable::Version& v, uint64_t id, int sign) {
    std::set<std::string> words = Words(v.title);
    for (const std::string& w : Words(v.body)) words.insert(w);
    for (const std::string& w : words) {
        const std::string e = Entry(Prefix(v.group), w, false);
        if (sign > 0)
            model[e].insert(id);
        else if (model[e].erase(id) && model[e].empty())
            model.erase(e);
    }
}

void ExpectIndex(MaintTable& t, const Model& model) {
    const std::vector<Word> words = t.Read();
    ASSERT_EQ(words.size(), model.size());
    size_t i = 0;
    for (const auto& [entry, ids] : model) {
        const Word& w = words[i++];
        ASSERT_EQ(w.entry, entry);
        if (w.slot >> 63) {
            ASSERT_NE(w.slot, SATURATED_SLOT);
            EXPECT_EQ(std::set<uint64_t>{w.slot & ~SINGLE_OBJECT_SLOT}, ids) << "word " << i;
        } else {
            EXPECT_EQ(w.objects, ids) << "word " << i;
        }
    }
}

class ListMaintenanceRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ListMaintenanceRandom, MatchesModel) {
    const uint32_t flags = GetParam();
    MaintTable t("wl_maint_" + std::to_string(flags), 0, flags);
    ASSERT_EQ(t.Open({}), 0u);
    std::mt19937 random(99 + flags);
    auto text = [&](int words) {
        std::string s;
        for (int i = 0; i < words; ++i) {
            if (i) s += ' ';
            s += random() % 3 == 0 ? "common" : "w" + std::to_string(random() % 40);
        }
        return s;
    };
    std::map<uint64_t, MaintTable::Version> objects;
    Model model;
    uint64_t nextId = 1;
    for (int op = 0; op < 700; ++op) {
        const int kind = objects.size() < 5 ? 0 : static_cast<int>(random() % 3);
        uint32_t counter = 12345;
        if (kind == 0) {
            const uint64_t id = nextId++;
            const MaintTable::Version v{static_cast<uint16_t>(random() % 3), text(2), text(1 + random() % 6)};
            ASSERT_EQ(t.Update(&v, nullptr, id, &counter), 0u) << "op " << op;
            AddWords(model, v, id, +1);
            objects[id] = v;
        } else {
            auto it = objects.begin();
            std::advance(it, random() % objects.size());
            const uint64_t id = it->first;
            const MaintTable::Version before = it->second;
            if (kind == 1) {
                MaintTable::Version v = before;
                if (random() % 4 == 0) v.group = static_cast<uint16_t>(random() % 3);
                v.body = random() % 2 ? text(1 + random() % 6) : before.body + " " + text(1);
                ASSERT_EQ(t.Update(&v, &before, id, &counter), 0u) << "op " << op;
                AddWords(model, before, id, -1);
                AddWords(model, v, id, +1);
                it->second = v;
            } else {
                ASSERT_EQ(t.Update(nullptr, &before, id, &counter), 0u) << "op " << op;
                AddWords(model, before, id, -1);
                objects.erase(it);
            }
        }
        if (op % 50 == 0) {
            ExpectIndex(t, model);
            if (HasFatalFailure()) return;
        }
    }
    ExpectIndex(t, model);
    for (const auto& [id, v] : objects) ASSERT_EQ(t.Update(nullptr, &v, id, nullptr), 0u);
    EXPECT_EQ(t.Manager().indexRoots[0], 0u);
}

INSTANTIATE_TEST_SUITE_P(IdWidths, ListMaintenanceRandom,
                         ::testing::Values(0u, Q::USE_64BIT_OBJECT_IDS | Q::INVERT_INDEX_ORDER));

TEST(ListMaintenance, CounterAndTheWordsOfAnEdit) {
    MaintTable t("wl_maint_counter");
    ASSERT_EQ(t.Open({}), 0u);
    uint32_t counter = 0;
    const MaintTable::Version a{1, "red green", "green blue red"};
    ASSERT_EQ(t.Update(&a, nullptr, 5, &counter), 0u);
    EXPECT_EQ(counter, 3u); // a word in two fields, or twice in one, counts once
    const MaintTable::Version b{1, "red", "yellow"};
    ASSERT_EQ(t.Update(&b, &a, 5, &counter), 0u);
    EXPECT_EQ(counter, 3u); // green and blue go, yellow comes
    Model model;
    AddWords(model, b, 5, +1);
    ExpectIndex(t, model);

    // A second object turns the slot into a list of two, the stored one first; removing one of
    // them keeps a list of one.
    ASSERT_EQ(t.Update(&b, nullptr, 9, &counter), 0u);
    std::vector<Word> words = t.Read();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].objects, (std::set<uint64_t>{5, 9}));
    const std::vector<uint8_t> list = TreeChecker(t.Manager(), *t.table, 0, SMALL_PAGE).Page(words[0].slot);
    EXPECT_EQ(wordlist::Get32(list.data() + 16), 5u);
    EXPECT_EQ(wordlist::Get32(list.data() + 20), 9u);
    ASSERT_EQ(t.Update(nullptr, &b, 5, &counter), 0u);
    words = t.Read();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].slot >> 63, 0u);
    EXPECT_EQ(words[0].objects, (std::set<uint64_t>{9}));
}

TEST(ListMaintenance, IdenticalRewriteWritesNothing) {
    MaintTable t("wl_maint_same");
    ASSERT_EQ(t.Open({}), 0u);
    const MaintTable::Version a{2, "alpha beta", "gamma"};
    for (uint64_t id = 1; id <= 30; ++id) ASSERT_EQ(t.Update(&a, nullptr, id, nullptr), 0u);
    ASSERT_EQ(CommitIndexFile(*t.table, &t.Manager(), &t.session->index), 0u);
    ASSERT_EQ(t.Manager().indexPageCount, 0);
    const uint64_t end = t.Manager().indexEnd;
    uint32_t counter = 7;
    ASSERT_EQ(t.Update(&a, &a, 3, &counter), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(t.Manager().indexPageCount, 0);
    EXPECT_EQ(t.Manager().indexEnd, end);
}

TEST(ListMaintenance, PrefixChangeMovesEveryWord) {
    MaintTable t("wl_maint_prefix");
    ASSERT_EQ(t.Open({}), 0u);
    const MaintTable::Version a{1, "one two", "three"};
    MaintTable::Version b = a;
    b.group = 2;
    uint32_t counter = 0;
    ASSERT_EQ(t.Update(&a, nullptr, 4, &counter), 0u);
    ASSERT_EQ(t.Update(&b, &a, 4, &counter), 0u);
    EXPECT_EQ(counter, 6u); // three removed under group 1, three added under group 2
    Model model;
    AddWords(model, b, 4, +1);
    ExpectIndex(t, model);
}

TEST(ListMaintenance, SaturationAfterTheLimit) {
    // maxObjects 1: at most 2 objects are promised; with 12 IDs a page the word saturates when
    // its second page is full.
    MaintTable t("wl_maint_saturate", 1);
    ASSERT_EQ(t.Open({}), 0u);
    for (uint64_t id = 1; id <= 40; ++id) {
        const MaintTable::Version v{1, "common", "only" + std::to_string(id)};
        ASSERT_EQ(t.Update(&v, nullptr, id, nullptr), 0u) << id;
    }
    std::vector<Word> words = t.Read();
    ASSERT_EQ(words.size(), 41u);
    EXPECT_EQ(words[0].entry, Entry(Prefix(1), "common", false));
    EXPECT_EQ(words[0].slot, SATURATED_SLOT);
    // Later additions and removals of a saturated word do nothing; the other words go.
    for (uint64_t id = 1; id <= 40; ++id) {
        const MaintTable::Version v{1, "common", "only" + std::to_string(id)};
        ASSERT_EQ(t.Update(nullptr, &v, id, nullptr), 0u) << id;
    }
    words = t.Read();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].slot, SATURATED_SLOT);

    // The largest exponent is computed in 64 bits and never saturates a word this small.
    MaintTable big("wl_maint_nolimit", 63);
    ASSERT_EQ(big.Open({}), 0u);
    for (uint64_t id = 1; id <= 40; ++id) {
        const MaintTable::Version v{1, "common", "x"};
        ASSERT_EQ(big.Update(&v, nullptr, id, nullptr), 0u);
    }
    words = big.Read();
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].objects.size(), 40u);
}

TEST(ListMaintenance, Errors) {
    MaintTable t("wl_maint_errors");
    ASSERT_EQ(t.Open({}), 0u);
    const MaintTable::Version a{1, "alpha", "beta"};
    // Removing from an empty index, or a word the index does not hold, is engine code 32.
    EXPECT_EQ(t.Update(nullptr, &a, 1, nullptr), EngineResult(ENGINE_NO_KEY));
    ASSERT_EQ(t.Update(&a, nullptr, 1, nullptr), 0u);
    const MaintTable::Version other{1, "gamma", ""};
    EXPECT_EQ(t.Update(nullptr, &other, 1, nullptr), EngineResult(ENGINE_NO_KEY));
    // A word recorded with another object.
    EXPECT_EQ(t.Update(nullptr, &a, 2, nullptr), EngineResult(ENGINE_NO_KEY));
    // Adding an object that a word records already: single slot, then list.
    EXPECT_EQ(t.Update(&a, nullptr, 1, nullptr), EngineResult(ENGINE_DUPLICATE_KEY));
    ASSERT_EQ(t.Update(&a, nullptr, 2, nullptr), 0u);
    EXPECT_EQ(t.Update(&a, nullptr, 2, nullptr), EngineResult(ENGINE_DUPLICATE_KEY));
    // A list that lacks the object.
    EXPECT_EQ(t.Update(nullptr, &a, 3, nullptr), EngineResult(ENGINE_NO_KEY));
    // An object too short to hold its fields.
    std::vector<uint8_t> cut = t.Make(a, 4);
    cut.resize(7);
    IndexFileHeader_tag header = t.session->index;
    EXPECT_EQ(UpdateAsciiListIndex(*t.table, &header, &t.Manager(), 0, cut.data(), 7, nullptr, 0, 4, nullptr),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));
}

// A Wide List over a UTF-16 field and an 8-bit field: both give UTF-16 words.
TEST(ListMaintenance, WideListTakesBothWidths) {
    ListTable t("wl_maint_wide", {{Q::USTR}, {Q::ASTR}},
                {Q::W_LIST, {{0, Q::TOKEN_FIELD | Q::TO_LOWER_CASE}, {1, Q::TOKEN_FIELD}}});
    ASSERT_EQ(t.Open({}), 0u);
    const std::vector<uint8_t> object =
        t.Object({key_test::Ustr(u"Hello W\u00f6rld"), key_test::Astr("zeta")}, 3);
    uint32_t counter = 0;
    ASSERT_EQ(UpdateWideListIndex(*t.table, &t.session->index, &t.Manager(), 0, object.data(),
                                  static_cast<uint32_t>(object.size()), nullptr, 0, 3, &counter),
              0u);
    EXPECT_EQ(counter, 3u);
    const std::vector<Word> words = TreeChecker(t.Manager(), *t.table, 0, t.session->index.pageSize).Read();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].entry, Entry("", "hello", true));
    EXPECT_EQ(words[1].entry, std::string("w\0\xf6\0r\0l\0d\0\0\0", 12));
    EXPECT_EQ(words[2].entry, Entry("", "zeta", true));
}

// A word segment on a sub-field: the words of every row count.
TEST(ListMaintenance, WordsOfEveryRow) {
    ListTable t("wl_maint_rows", {{Q::SUB_TABLE, {{Q::ASTR}}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}});
    ASSERT_EQ(t.Open({}), 0u);
    const std::vector<uint8_t> object =
        t.Object({key_test::Rows({{key_test::Astr("first row")}, {key_test::Astr("second row")}})}, 8);
    uint32_t counter = 0;
    ASSERT_EQ(UpdateAsciiListIndex(*t.table, &t.session->index, &t.Manager(), 0, object.data(),
                                   static_cast<uint32_t>(object.size()), nullptr, 0, 8, &counter),
              0u);
    EXPECT_EQ(counter, 3u);
    const std::vector<Word> words = TreeChecker(t.Manager(), *t.table, 0, t.session->index.pageSize).Read();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].entry, Entry("", "first", false));
    EXPECT_EQ(words[1].entry, Entry("", "row", false));
    EXPECT_EQ(words[2].entry, Entry("", "second", false));
}

} // namespace

namespace {

// A word whose slot was zeroed on disk (neither one object, a list nor the saturation mark):
// adding an object to it answers the damaged-list code.
TEST(ListMaintenance, AZeroedSlotIsDamage) {
    MaintTable t("wl_maint_zero_slot");
    ASSERT_EQ(t.Open({}), 0u);
    const MaintTable::Version a{1, "red", ""};
    ASSERT_EQ(t.Update(&a, nullptr, 5, nullptr), 0u);
    const uint64_t root = t.Manager().indexRoots[0];
    std::vector<uint8_t> leaf = TreeChecker(t.Manager(), *t.table, 0, SMALL_PAGE).Page(root);
    ASSERT_EQ(wordlist::Slot(leaf.data(), 0), SINGLE_OBJECT_SLOT | 5);
    wordlist::SetSlot(leaf.data(), 0, 0);
    ASSERT_EQ(t.Manager().WritePage(false, root, leaf.data()), 0u);
    EXPECT_EQ(t.Update(&a, nullptr, 9, nullptr), EngineResult(ENGINE_CORRUPT_LIST));
}

} // namespace
