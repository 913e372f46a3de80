// Committed deletions that free record space in a table with a variable field: ten objects with
// the same short text, then one commit that deletes a set of them (and in some cases rewrites
// another shorter or longer).  Space freed in the middle of the records area and space freed
// right below the last record must both leave a free chain that lies inside the records area:
// after the commit the next deletion and reads succeed, the database checker finds the files
// sound, and a fresh process opens the database and reads every object.  Exclusive and shared
// transactions, with and without a B+Tree on the key.
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

struct Rewrite {
    uint64_t id = 0; // 0: none
    const char* text = "";
};

struct DeleteCase {
    const char* name;
    std::vector<uint64_t> deleted;
    Rewrite rewrite = {};
};

struct Mode {
    const char* name;
    Q::Mode mode;
    bool btree;
};

const DeleteCase cases[] = {
    {"1_9", {1, 9}},
    {"2_9", {2, 9}},
    {"3_9", {3, 9}},
    {"4_9", {4, 9}},
    {"5_9", {5, 9}},
    {"1_2_9", {1, 2, 9}},
    {"1_8", {1, 8}},
    {"1_10", {1, 10}},
    {"1_7", {1, 7}},
    {"8_9", {8, 9}},
    {"9", {9}},
    {"1", {1}},
    {"9_ShrinkOne", {9}, {1, ""}},
    {"4_ShrinkTen", {4}, {10, ""}},
    {"1_9_ShrinkFive", {1, 9}, {5, ""}},
    {"3_GrowTen", {3}, {10, "a text much longer than the three letters it replaces"}},
    {"9_GrowTwo", {9}, {2, "a text much longer than the three letters it replaces"}},
};

const Mode modes[] = {
    {"Exclusive", Q::EXCLUSIVE, false},
    {"Shared", Q::SHARED, false},
    {"ExclusiveBTree", Q::EXCLUSIVE, true},
    {"SharedBTree", Q::SHARED, true},
};

class DeleteFreesSpace : public ::testing::TestWithParam<std::tuple<Mode, DeleteCase>> {
protected:
    const Mode& M() const { return std::get<0>(GetParam()); }
    const DeleteCase& C() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        path = folder.Database();
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        std::vector<table_test::IndexDesc> indexes;
        if (M().btree) indexes.push_back({Q::B_TREE, {{0, 0}}});
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"t"}}, indexes);
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        kOffset = spec.Field(0).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    void TearDown() override {
        q.EndTransaction();
        q.CloseDatabase();
    }

    uint64_t Put(Q& engine, Q::Object& o, int32_t k, const std::string& text) {
        return fixtures::PutIntAndText(engine, tableId, &o, kOffset, k, text);
    }

    // Reads every object of the model through engine; findings as text.
    std::string ReadAll(Q& engine) {
        std::string found;
        for (uint64_t id = 1; id <= 12; ++id) {
            Q::Object o{};
            const uint64_t r = engine.ReadObject(tableId, static_cast<long long>(id), &o);
            auto it = model.find(id);
            if (it == model.end()) {
                if (r == 0) found += "deleted object " + std::to_string(id) + " read; ";
                continue;
            }
            if (r != 0) {
                found += "object " + std::to_string(id) + ": " + std::to_string(r) + "; ";
                continue;
            }
            int32_t k = 0;
            std::memcpy(&k, o.data + kOffset, 4);
            void* text = nullptr;
            engine.GetVariableField(tableId, 0, &text, &o);
            const std::string t = text ? static_cast<const char*>(text) : "";
            if (k != it->second.first || t != it->second.second)
                found += "object " + std::to_string(id) + " reads {" + std::to_string(k) + ", " + t + "}; ";
        }
        return found;
    }

    Folder folder{"delspace"};
    std::u16string path;
    Q q;
    unsigned tableId = 0;
    uint32_t kOffset = 0;
    std::map<uint64_t, std::pair<int32_t, std::string>> model; // ID -> {k, t}
};

TEST_P(DeleteFreesSpace, NextCallsCheckerAndFreshProcess) {
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(M().mode, 1000), 0u);
    ASSERT_EQ(q.OpenTable(tableId), 0u);
    for (int32_t k = 1; k <= 10; ++k) {
        Q::Object o{};
        ASSERT_EQ(q.NewObject(tableId, &o, 0), 0u);
        ASSERT_EQ(Put(q, o, k, "abc"), 0u);
        ASSERT_EQ(q.AddObject(tableId, &o, 0), 0u);
        model[static_cast<uint64_t>(k)] = {k, "abc"};
    }
    ASSERT_EQ(q.CommitTransaction(true), 0u);

    for (uint64_t id : C().deleted) {
        ASSERT_EQ(q.DeleteObject(tableId, static_cast<long long>(id), nullptr), 0u) << id;
        model.erase(id);
    }
    if (C().rewrite.id) {
        Q::Object o{};
        ASSERT_EQ(q.ReadObject(tableId, static_cast<long long>(C().rewrite.id), &o), 0u);
        ASSERT_EQ(Put(q, o, static_cast<int32_t>(C().rewrite.id), C().rewrite.text), 0u);
        ASSERT_EQ(q.RewriteObject(tableId, &o), 0u);
        model[C().rewrite.id].second = C().rewrite.text;
    }
    ASSERT_EQ(q.CommitTransaction(true), 0u);

    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
    EXPECT_EQ(ReadAll(q), "");
    // The next deletion and the next commit that needs space.
    const uint64_t next = model.begin()->first;
    ASSERT_EQ(q.DeleteObject(tableId, static_cast<long long>(next), nullptr), 0u);
    model.erase(next);
    Q::Object o{};
    ASSERT_EQ(q.NewObject(tableId, &o, 0), 0u);
    ASSERT_EQ(Put(q, o, 11, "a new object with a longer text"), 0u);
    ASSERT_EQ(q.AddObject(tableId, &o, 0), 0u);
    model[static_cast<uint64_t>(o.objectId)] = {11, "a new object with a longer text"};
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
    EXPECT_EQ(ReadAll(q), "");
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);

    // A fresh process opens the database and reads every object.
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q fresh;
        if (fresh.OpenDatabase(path.c_str()) || fresh.BeginTransaction(Q::SHARED, 1000) || fresh.OpenTable(tableId))
            return 3;
        if (!ReadAll(fresh).empty()) return 4;
        if (!db_check::CheckDatabase(fresh, folder.path(), "db", {tableId}, nullptr).empty()) return 6;
        return fresh.EndTransaction() || fresh.CloseDatabase() ? 7 : 0;
    }));
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Commits, DeleteFreesSpace, ::testing::Combine(::testing::ValuesIn(modes), ::testing::ValuesIn(cases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
