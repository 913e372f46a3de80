// Index positions and key sets: the matched key of a read through a multi-entry index, the
// smallest (LAST: largest) key elsewhere, the keys of both versions of a rewritten object, the
// refusals of SelectMatchingKey, and indexes maintained at commit, which never stand anywhere.
#include "core/keypool.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "table/indexpositions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

// Table "rows": u32 n, ASTR text, SUB_TABLE rows (u32 v).  Index 0: B+Tree on rows.v
// (multi-entry); index 1: B+Tree on n; index 2: word list on text (maintained at commit).
struct RowsDatabase {
    explicit RowsDatabase(const char* what) : folder(what), path(folder.Database()) {
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
        SchemaSpec rows(u"rows", {{Q::UINT32, 0, u"n"}, {Q::ASTR, 0, u"text"}, {Q::SUB_TABLE, 0, u"rows", {{Q::UINT32, 0, u"v"}}}},
                        {{Q::B_TREE, {{3, 0}}}, {Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}, 10}});
        rows.schema.tableId = 1;
        EXPECT_EQ(q.CreateTable(&rows.schema, nullptr), 0u) << U8(LastError(q));
        md = CQuarnixAccess::Record(q);
        t = Table::Find(md->openTables, 1);
    }
    ~RowsDatabase() {
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("rows.qst").c_str()).c_str());
    }
    // The current object (ID id, n, text "a b", the row values); returns its bytes.
    std::vector<uint8_t> Make(uint32_t id, uint32_t n, const std::vector<uint32_t>& values) {
        Q::Object o{};
        EXPECT_EQ(q.NewObject(1, &o, 0), 0u);
        std::memcpy(t->object + 2, &id, 4);
        std::memcpy(o.data, &n, 4);
        std::vector<uint8_t> input = {'a', ' ', 'b', 0};
        const uint32_t length = static_cast<uint32_t>(4 + 4 * values.size());
        input.insert(input.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
        for (uint32_t v : values)
            input.insert(input.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
        EXPECT_EQ(q.PutVariableValues(1, input.data(), static_cast<unsigned>(input.size()), 0, 2, &o), 0u)
            << U8(LastError(q));
        return std::vector<uint8_t>(t->object, t->object + t->objectLength);
    }
    uint32_t Position(uint32_t index) const {
        const uint32_t* key = t->indexStates[index].currentKey;
        return key ? key[0] : 0xFFFFFFFF;
    }
    std::vector<uint32_t> Tree(IndexKeyNode* tree) const {
        std::vector<uint32_t*> keys(IndexKeyNode::CountNodes(tree));
        uint32_t** cursor = keys.data();
        IndexKeyNode::CopyKeys(tree, &cursor);
        std::vector<uint32_t> out;
        for (uint32_t* k : keys) out.push_back(k[0]);
        return out;
    }
    Folder folder;
    std::u16string path;
    CQuarnix q;
    MetaData* md = nullptr;
    Table* t = nullptr;
};

uint32_t* Key(Table* t, uint32_t index, uint32_t value) {
    uint32_t* key = TableTakeKeyBuffer(t, index);
    key[0] = value;
    return key;
}

TEST(IndexPositions, MatchedRowAndSmallestKeys) {
    RowsDatabase db("pos_match");
    Table* t = db.t;
    EXPECT_EQ(t->schema->indexes[0].flags & Q::MULTI_ENTRY, Q::MULTI_ENTRY);
    db.Make(5, 70, {30, 10, 20});
    // GREATER_EQUALTO 15 lies between 10 and 20: the read matched 20, in row 2.
    uint32_t* p = Key(t, 0, 15);
    IndexKeyNode* selected = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::GREATER_EQUALTO, 0, p, &selected), 0u);
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->key[0], 20u);
    uint32_t row = 99;
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::GREATER_EQUALTO, 1, selected, false, true, nullptr, 0, &row), 0u);
    EXPECT_EQ(db.Position(0), 20u);
    EXPECT_EQ(row, 2u);
    EXPECT_EQ(db.Position(1), 70u);
    EXPECT_EQ(db.Tree(t->indexStates[0].secondPositionTree), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(t->indexStates[0].firstPositionTree, nullptr);
    EXPECT_EQ(t->indexStates[2].currentKey, nullptr); // maintained at commit
    // Searches that pick nothing: FIRST, LAST, and NEXT after the positions were dropped.
    // (The caller sets the out-parameter to null before each call; the node claimed above is
    // the position's now.)
    for (const uint32_t mode : {uint32_t(Q::FIRST), uint32_t(Q::LAST)}) {
        selected = nullptr;
        ASSERT_EQ(SelectMatchingKey(db.md, t, mode, 0, p, &selected), 0u);
        EXPECT_EQ(selected, nullptr);
    }
    selected = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::NEXT, 0, nullptr, &selected), 0u);
    ASSERT_NE(selected, nullptr); // the position 20: the next key is 30
    EXPECT_EQ(selected->key[0], 30u);
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::NEXT, 1, selected, false, true, nullptr, 0, &row), 0u);
    EXPECT_EQ(db.Position(0), 30u);
    EXPECT_EQ(row, 0u);
    ASSERT_EQ(db.q.NewObject(1, nullptr, 0), 0u);
    EXPECT_EQ(t->indexStates[0].currentKey, nullptr);
    selected = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::NEXT, 0, nullptr, &selected), 0u);
    EXPECT_EQ(selected, nullptr);
    // A LAST read by object ID stands on the largest row key.
    db.Make(5, 70, {30, 10, 20});
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::LAST, 0, nullptr, true, false, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(db.Position(0), 30u);
    EXPECT_EQ(db.Tree(t->indexStates[0].firstPositionTree), (std::vector<uint32_t>{10, 20, 30}));
    TableReturnKeyBuffer(t, 0, p);
}

TEST(IndexPositions, RefusalsOfTheMatch) {
    RowsDatabase db("pos_refuse");
    Table* t = db.t;
    db.Make(5, 70, {30, 10});
    struct Case {
        uint32_t mode, index, key;
        uint64_t result;
    };
    const Case cases[] = {
        {Q::EQUALTO, 1, 71, EngineResult(ENGINE_INDEX_INCONSISTENT)},
        {Q::EQUALTO, 1, 70, 0},
        {Q::GREATER_THAN, 1, 70, EngineResult(ENGINE_INDEX_INCONSISTENT)},
        {Q::LESS_EQUALTO, 1, 70, 0},
        {Q::LESS_THAN, 1, 71, 0},
        {Q::EQUALTO, 0, 20, EngineResult(ENGINE_UNCLASSIFIED)},
        {Q::GREATER_THAN, 0, 30, EngineResult(ENGINE_INDEX_INCONSISTENT)},
        {Q::LESS_THAN, 0, 10, EngineResult(ENGINE_INDEX_INCONSISTENT)},
        {Q::LESS_THAN, 0, 25, 0},
    };
    for (const Case& c : cases) {
        uint32_t* key = Key(t, c.index, c.key);
        IndexKeyNode* selected = nullptr;
        EXPECT_EQ(SelectMatchingKey(db.md, t, c.mode, c.index, key, &selected), c.result) << c.mode << " " << c.key;
        if (c.index == 1 || c.result) {
            EXPECT_EQ(selected, nullptr);
        }
        if (selected) {
            EXPECT_EQ(selected->key[0], c.mode == Q::LESS_THAN ? 10u : 0u);
            TableReturnKeyNode(t, 0, selected);
        }
        TableReturnKeyBuffer(t, c.index, key);
    }
    EXPECT_EQ(U8(LastError(db.q)), "Index 1 of table \"rows\" has become\r\ninconsistent with the underlining data.");
}

TEST(IndexPositions, BothVersionsOfARewrittenObject) {
    RowsDatabase db("pos_both");
    Table* t = db.t;
    const std::vector<uint8_t> stored = db.Make(5, 70, {10, 20, 30});
    // The same single key: the stored key is the position, no pending key.
    db.Make(5, 70, {20, 40, 10});
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::EQUALTO, 0, nullptr, true, true, stored.data(),
                                static_cast<uint32_t>(stored.size()), nullptr),
              0u);
    IndexState& single = t->indexStates[1];
    EXPECT_EQ(single.firstPositionKey, nullptr);
    ASSERT_NE(single.secondPositionKey, nullptr);
    EXPECT_EQ(single.currentKey, single.secondPositionKey);
    // Only the row keys the stored version lacks are pending; the position is the smallest of
    // both versions.
    EXPECT_EQ(db.Tree(t->indexStates[0].firstPositionTree), (std::vector<uint32_t>{40}));
    EXPECT_EQ(db.Tree(t->indexStates[0].secondPositionTree), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(db.Position(0), 10u);
    // A changed single key: the new key is the position, the stored one stays.
    db.Make(5, 75, {5, 40});
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::LAST, 0, nullptr, true, true, stored.data(),
                                static_cast<uint32_t>(stored.size()), nullptr),
              0u);
    ASSERT_NE(single.firstPositionKey, nullptr);
    EXPECT_EQ(single.firstPositionKey[0], 75u);
    EXPECT_EQ(single.secondPositionKey[0], 70u);
    EXPECT_EQ(db.Position(1), 75u);
    EXPECT_EQ(db.Tree(t->indexStates[0].firstPositionTree), (std::vector<uint32_t>{5, 40}));
    EXPECT_EQ(db.Position(0), 40u); // LAST: the largest of both versions
    // A selected node whose key the stored version has: the stored node is the position.
    uint32_t* p = Key(t, 0, 25);
    IndexKeyNode* selected = nullptr;
    db.Make(5, 75, {30, 40});
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::GREATER_THAN, 0, p, &selected), 0u);
    ASSERT_NE(selected, nullptr);
    uint32_t row = 9;
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::GREATER_THAN, 1, selected, true, true, stored.data(),
                                static_cast<uint32_t>(stored.size()), &row),
              0u);
    EXPECT_EQ(db.Position(0), 30u);
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(db.Tree(t->indexStates[0].firstPositionTree), (std::vector<uint32_t>{40}));
    TableReturnKeyBuffer(t, 0, p);
}

// A read through a single-entry index stands on the very key it checked against the search:
// with one record and with both versions (the pending version's key, its stored one beside
// it); a refused match hands out no key; a checked key of an index no builder takes goes back.
TEST(IndexPositions, TheCheckedKeyOfASingleEntryIndexIsThePosition) {
    RowsDatabase db("pos_checked");
    Table* t = db.t;
    const std::vector<uint8_t> stored = db.Make(5, 70, {10});
    uint32_t* p = Key(t, 1, 65);
    IndexKeyNode* selected = nullptr;
    uint32_t* checked = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::GREATER_THAN, 1, p, &selected, &checked), 0u);
    EXPECT_EQ(selected, nullptr);
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked[0], 70u);
    const uint32_t* const expected = checked;
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::GREATER_THAN, 2, nullptr, false, true, nullptr, 0, nullptr, checked), 0u);
    IndexState& single = t->indexStates[1];
    EXPECT_EQ(single.secondPositionKey, expected);
    EXPECT_EQ(single.currentKey, expected);
    EXPECT_EQ(db.Position(0), 10u);
    // Both versions, the key changed: the checked (pending) key is the position.
    db.Make(5, 75, {10});
    checked = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::GREATER_THAN, 1, p, &selected, &checked), 0u);
    ASSERT_NE(checked, nullptr);
    const uint32_t* const pending = checked;
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::GREATER_THAN, 2, nullptr, true, true, stored.data(),
                                static_cast<uint32_t>(stored.size()), nullptr, checked),
              0u);
    EXPECT_EQ(single.firstPositionKey, pending);
    EXPECT_EQ(single.currentKey, pending);
    EXPECT_EQ(single.secondPositionKey[0], 70u);
    // Both versions with the same key: the stored key stands, the checked one goes back.
    db.Make(5, 70, {10});
    checked = nullptr;
    ASSERT_EQ(SelectMatchingKey(db.md, t, Q::GREATER_THAN, 1, p, &selected, &checked), 0u);
    ASSERT_NE(checked, nullptr);
    ASSERT_EQ(SetIndexPositions(db.md, t, Q::GREATER_THAN, 2, nullptr, true, true, stored.data(),
                                static_cast<uint32_t>(stored.size()), nullptr, checked),
              0u);
    EXPECT_EQ(single.firstPositionKey, nullptr);
    EXPECT_EQ(single.currentKey, single.secondPositionKey);
    EXPECT_EQ(db.Position(1), 70u);
    // A key that fails the search is no position.
    checked = nullptr;
    EXPECT_EQ(SelectMatchingKey(db.md, t, Q::LESS_THAN, 1, p, &selected, &checked),
              EngineResult(ENGINE_INDEX_INCONSISTENT));
    EXPECT_EQ(checked, nullptr);
    // A current object that is gone takes no position: the checked key goes back.
    checked = TableTakeKeyBuffer(t, 1);
    checked[0] = 70;
    ASSERT_EQ(db.q.NewObject(1, nullptr, 0), 0u);
    uint8_t* object = t->object;
    t->object = nullptr;
    EXPECT_EQ(SetIndexPositions(db.md, t, Q::EQUALTO, 2, nullptr, false, true, nullptr, 0, nullptr, checked),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));
    t->object = object;
    TableReturnKeyBuffer(t, 1, p);
}

} // namespace
