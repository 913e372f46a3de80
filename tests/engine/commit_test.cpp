// Commit through the log: random adds, rewrites and deletes committed in rounds and read back
// by the committer and by a second engine object of the same process (fixed-size and variable
// records, single and cyclical logging), locks after a commit with and without release, the
// table file's deleted-ID list against its count, and a commit whose apply fails: success, the
// block kept for recovery, the range given up.
#include "core/controlfile.h"
#include "core/frame.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/table_test_util.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "table/applyedits.h"
#include "table/commithooks.h"
#include "log/logfile.h"
#include "core/tablefile.h"
#include "table/objectlocks.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

// A database with table "items": {INT32 n, [ASTR text]} and a unique B+Tree on n.
class Items {
public:
    Items(const char* what, bool variable, bool cyclical) : folder(what), variable_(variable) {
        path = folder.Database();
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        std::vector<table_test::FieldDesc> fields = {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}};
        if (variable) fields.push_back({Q::ASTR, 0, u"text"});
        SchemaSpec spec(u"items", fields, {{Q::B_TREE, {{0, 0}}}});
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        nOffset = spec.Field(0).offset;
        mOffset = spec.Field(1).offset;
        EXPECT_EQ(q.EndTransaction(), 0u);
    }
    ~Items() {
        q.EndTransaction();
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str());
    }
    uint64_t Begin(Q& engine, Q::Mode mode = Q::SHARED) {
        if (uint64_t r = engine.BeginTransaction(mode, 1000)) return r;
        return engine.OpenTable(tableId);
    }
    // Makes the current object {n, m, text} of engine and stores it (add or rewrite).
    // A rewrite passes the descriptor of the read that made the object current.
    uint64_t Put(int32_t n, int32_t m, const std::string& text, bool add, const Q::Object* current = nullptr) {
        Q::Object o = current ? *current : Q::Object{};
        if (add)
            if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        if (variable_)
            if (uint64_t r = fixtures::PutText(q, tableId, &o, text)) return r;
        std::memcpy(o.data + nOffset, &n, 4);
        std::memcpy(o.data + mOffset, &m, 4);
        return add ? q.AddObject(tableId, &o, 0) : q.RewriteObject(tableId, &o);
    }
    struct Value {
        int32_t n, m;
        std::string text;
        bool operator==(const Value&) const = default;
    };
    // Reads an object by ID without a lock.
    uint64_t Read(Q& engine, long long id, Value* v) {
        Q::Object o{};
        if (uint64_t r = engine.ReadObject(tableId, id, Q::NO_LOCK, &o)) return r;
        std::memcpy(&v->n, o.data + nOffset, 4);
        std::memcpy(&v->m, o.data + mOffset, 4);
        v->text = variable_ ? reinterpret_cast<const char*>(o.variableData) : "";
        return 0;
    }
    // The table checks and every object of the model reads back as the model has it.
    void ExpectModel(const std::map<long long, Value>& model) {
        ASSERT_EQ(Begin(q), 0u);
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
        for (const auto& [id, v] : model) {
            Value read;
            ASSERT_EQ(Read(q, id, &read), 0u) << id << U8(LastError(q));
            EXPECT_EQ(read, v) << id;
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
    }
    TableHeader_tag Header() {
        TableHeader_tag h{};
        HANDLE file = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(folder.Path("items.qst").c_str(), OPEN_EXISTING, &file), 0u);
        EXPECT_EQ(ReadFileAt(file, 0, &h, sizeof h), 0u);
        EXPECT_EQ(CountDeletedList(file, h, h.deletedIdCount + 1), h.deletedIdCount);
        CloseHandle(file);
        return h;
    }

    Folder folder;
    std::u16string path;
    Q q;
    unsigned tableId = 0;
    uint32_t nOffset = 0, mOffset = 0;
    bool variable_;
};

std::string Text(std::mt19937& random) {
    return std::string(random() % 3 == 0 ? random() % 200 : random() % 12, static_cast<char>('a' + random() % 26));
}

TEST(Commit, RandomRoundsReadBackByTheCommitterAndASecondObject) {
    struct Case {
        const char* name;
        bool variable, cyclical;
    };
    for (const Case c : {Case{"c_fix_single", false, false}, Case{"c_var_single", true, false},
                         Case{"c_var_cyclic", true, true}, Case{"c_fix_cyclic", false, true}}) {
        SCOPED_TRACE(c.name);
        Items db(c.name, c.variable, c.cyclical);
        std::mt19937 random(c.variable * 2 + c.cyclical);
        std::map<long long, Items::Value> model;
        std::map<long long, Items::Value> stored = model;
        int32_t nextN = 1;
        Q reader;
        ASSERT_EQ(reader.OpenDatabase(db.path.c_str()), 0u);
        for (int round = 0; round < 10; ++round) {
            ASSERT_EQ(db.Begin(db.q), 0u);
            const int operations = round == 0 ? 60 : 12;
            for (int op = 0; op < operations; ++op) {
                const int what = round == 0 ? 0 : static_cast<int>(random() % 3);
                if (what == 0 || model.empty()) {
                    Items::Value v{nextN++, static_cast<int32_t>(random()), Text(random)};
                    if (!c.variable) v.text.clear();
                    ASSERT_EQ(db.Put(v.n, v.m, v.text, true), 0u) << U8(LastError(db.q));
                    Q::Object o{};
                    ASSERT_EQ(db.q.ReadObject(db.tableId, Q::EQUALTO, &o, 1, &v.n, nullptr), 0u);
                    model[o.objectId] = v;
                    continue;
                }
                auto it = model.begin();
                std::advance(it, random() % model.size());
                Q::Object o{};
                const uint64_t r = what == 1 ? db.q.ReadObject(db.tableId, it->first, &o)
                                             : db.q.DeleteObject(db.tableId, it->first, &o);
                ASSERT_EQ(r, 0u) << U8(LastError(db.q));
                if (what == 2) {
                    model.erase(it);
                    continue;
                }
                Items::Value v = it->second;
                v.m = static_cast<int32_t>(random());
                v.text = c.variable ? Text(random) : "";
                ASSERT_EQ(db.Put(v.n, v.m, v.text, false, &o), 0u) << U8(LastError(db.q));
                it->second = v;
            }
            ASSERT_EQ(db.q.CommitTransaction(round % 2 == 0), 0u) << U8(LastError(db.q));
            ASSERT_EQ(db.q.EndTransaction(), 0u);
            // Read back by the committer (next transaction) and by the second object.
            for (Q* engine : {&db.q, &reader}) {
                ASSERT_EQ(db.Begin(*engine), 0u);
                for (const auto& [id, v] : model) {
                    Items::Value read;
                    ASSERT_EQ(db.Read(*engine, id, &read), 0u) << id << U8(LastError(*engine));
                    EXPECT_EQ(read, v) << id;
                }
                for (const auto& [id, v] : stored)
                    if (!model.count(id)) {
                        Items::Value read;
                        EXPECT_EQ(db.Read(*engine, id, &read), EngineResult(ENGINE_NO_KEY)) << id;
                    }
                ASSERT_EQ(engine->EndTransaction(), 0u);
            }
            stored = model;
            const TableHeader_tag h = db.Header();
            EXPECT_EQ(h.journalNewEnd, 0u);
        }
        if (!c.cyclical) {
            // Every block removed after its changes were applied: the index is empty and the end
            // of data is back at the header; what lies past it are the dead bytes of the last
            // updates, bounded.
            const Bytes log = ReadAll(db.folder.File("db.qsl"));
            ASSERT_GE(log.size(), 112u);
            LogFileHeader_tag header;
            std::memcpy(&header, log.data(), sizeof header);
            EXPECT_EQ(header.indexRoot, 0u);
            EXPECT_EQ(header.endOfData, 112u);
            EXPECT_LE(log.size(), 112u + DEAD_TAIL_BYTES);
        } else {
            EXPECT_GT(ReadAll(db.folder.File("db.0000.qsl")).size(), 112u); // blocks stay
        }
        ControlFileHeader control{};
        HANDLE file = CQuarnixAccess::Record(db.q)->controlFile;
        ASSERT_EQ(ReadFileAt(file, 0, &control, sizeof control), 0u);
        EXPECT_EQ(control.exclusiveCommit, 0u);
        reader.CloseDatabase();
    }
}

// A model run across many transactions: adds (some with a key another object holds: 37),
// rewrites (some to a taken key: 37), deletes, restores (37 when the stored key is now another
// object's) and reads by ID and by the unique index; each transaction is committed or aborted.
// The transaction's own view is checked after every step, the committed state through a second
// engine object after every commit or abort, and the files and every object after a reopen.
TEST(Commit, ModelRunWithRestoresAndAbortsAcrossCommitsAndAReopen) {
    struct Case {
        const char* name;
        bool variable, cyclical;
    };
    for (const Case c : {Case{"m_var_single", true, false}, Case{"m_var_cyclic", true, true},
                         Case{"m_fix_single", false, false}}) {
        SCOPED_TRACE(c.name);
        using Model = std::map<long long, Items::Value>;
        Items db(c.name, c.variable, c.cyclical);
        std::mt19937 random(17 + c.variable * 2 + c.cyclical);
        Model stored, model;
        std::set<long long> touched; // stored objects rewritten or deleted in the transaction
        int32_t nextN = 1;
        auto owner = [&](int32_t n, long long except) {
            for (const auto& [id, v] : model)
                if (v.n == n && id != except) return id;
            return 0LL;
        };
        auto pick = [&](const auto& map) {
            auto it = map.begin();
            std::advance(it, random() % map.size());
            return it->first;
        };
        // Every object of a model read through engine, by ID and by key, and the IDs the model
        // lacks missing.
        auto check = [&](Q& engine, const Model& expect, const Model& absent) {
            for (const auto& [id, v] : expect) {
                Items::Value read;
                ASSERT_EQ(db.Read(engine, id, &read), 0u) << id << U8(LastError(engine));
                EXPECT_EQ(read, v) << id;
                Q::Object o{};
                int32_t n = v.n;
                ASSERT_EQ(engine.ReadObject(db.tableId, Q::Mode(Q::EQUALTO | Q::NO_LOCK), &o, 1, &n, nullptr), 0u)
                    << n << U8(LastError(engine));
                EXPECT_EQ(o.objectId, id) << n;
            }
            for (const auto& [id, v] : absent)
                if (!expect.count(id)) {
                    Items::Value read;
                    EXPECT_EQ(db.Read(engine, id, &read), EngineResult(ENGINE_NO_KEY)) << id;
                }
        };
        Q reader;
        ASSERT_EQ(reader.OpenDatabase(db.path.c_str()), 0u);
        int commits = 0, clashes = 0, restores = 0;
        for (int round = 0; round < 30; ++round) {
            ASSERT_EQ(db.Begin(db.q), 0u);
            touched.clear();
            const int steps = round == 0 ? 40 : 4 + static_cast<int>(random() % 16);
            for (int step = 0; step < steps; ++step) {
                SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
                const int what = round == 0 || model.size() < 4 ? 0 : static_cast<int>(random() % 5);
                if (what == 0) { // add, one in five with a key that another object holds
                    const bool clash = !model.empty() && random() % 5 == 0;
                    Items::Value v{clash ? model.at(pick(model)).n : nextN++, static_cast<int32_t>(random()),
                                   c.variable ? Text(random) : ""};
                    const uint64_t r = db.Put(v.n, v.m, v.text, true);
                    if (clash) {
                        EXPECT_EQ(r, EngineResult(ENGINE_DUPLICATE_KEY)) << U8(LastError(db.q));
                        ++clashes;
                        continue;
                    }
                    ASSERT_EQ(r, 0u) << U8(LastError(db.q));
                    Q::Object o{};
                    ASSERT_EQ(db.q.ReadObject(db.tableId, Q::EQUALTO, &o, 1, &v.n, nullptr), 0u);
                    ASSERT_FALSE(model.count(o.objectId));
                    model[o.objectId] = v;
                } else if (what == 1) { // rewrite: same key, a fresh one, or another object's
                    const long long id = pick(model);
                    Items::Value v = model[id];
                    const int kind = static_cast<int>(random() % 4);
                    v.n = kind == 0 ? nextN++ : kind == 1 ? model.at(pick(model)).n : v.n;
                    v.m = static_cast<int32_t>(random());
                    v.text = c.variable ? Text(random) : "";
                    Q::Object o{};
                    ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u) << U8(LastError(db.q));
                    const uint64_t r = db.Put(v.n, v.m, v.text, false, &o);
                    if (owner(v.n, id)) {
                        EXPECT_EQ(r, EngineResult(ENGINE_DUPLICATE_KEY)) << U8(LastError(db.q));
                        ++clashes;
                        continue;
                    }
                    ASSERT_EQ(r, 0u) << U8(LastError(db.q));
                    model[id] = v;
                    if (stored.count(id)) touched.insert(id);
                } else if (what == 2) { // delete
                    const long long id = pick(model);
                    Q::Object o{};
                    ASSERT_EQ(db.q.DeleteObject(db.tableId, id, &o), 0u) << U8(LastError(db.q));
                    model.erase(id);
                    if (stored.count(id)) touched.insert(id);
                } else if (what == 3) { // restore a changed stored object or take back an add
                    std::vector<long long> candidates(touched.begin(), touched.end());
                    for (const auto& [id, v] : model)
                        if (!stored.count(id)) candidates.push_back(id);
                    if (candidates.empty()) continue;
                    const long long id = candidates[random() % candidates.size()];
                    const uint64_t r = db.q.RestoreObject(db.tableId, id, random() % 2 == 0);
                    if (stored.count(id) && owner(stored[id].n, id)) {
                        EXPECT_EQ(r, EngineResult(ENGINE_DUPLICATE_KEY)) << id << U8(LastError(db.q));
                        ++clashes;
                        continue;
                    }
                    ASSERT_EQ(r, 0u) << id << U8(LastError(db.q));
                    ++restores;
                    if (stored.count(id)) {
                        model[id] = stored[id];
                        touched.erase(id);
                    } else {
                        model.erase(id);
                    }
                } else { // reads by ID and by key
                    check(db.q, model, stored);
                }
            }
            check(db.q, model, stored);
            const Model ended = model; // what the transaction saw: an abort's adds must be gone
            if (round == 0 || random() % 4 != 0) {
                ASSERT_EQ(db.q.CommitTransaction(random() % 2 == 0), 0u) << U8(LastError(db.q));
                stored = model;
                ++commits;
            } else {
                ASSERT_EQ(db.q.AbortTransaction(random() % 2 == 0), 0u) << U8(LastError(db.q));
                model = stored;
            }
            ASSERT_EQ(db.q.EndTransaction(), 0u);
            ASSERT_EQ(db.Begin(reader), 0u);
            check(reader, stored, ended);
            ASSERT_EQ(reader.EndTransaction(), 0u);
            if (HasFailure()) return;
        }
        EXPECT_GT(commits, 15);
        EXPECT_GT(clashes, 5);
        EXPECT_GT(restores, 5);
        // Everything again from a fresh open, and the files sound.
        reader.CloseDatabase();
        ASSERT_EQ(db.q.CloseDatabase(), 0u);
        Q again;
        ASSERT_EQ(again.OpenDatabase(db.path.c_str()), 0u);
        ASSERT_EQ(db.Begin(again), 0u);
        check(again, stored, {});
        EXPECT_EQ(db_check::CheckDatabase(again, db.folder.path(), "db", {db.tableId}, nullptr), "");
        ASSERT_EQ(again.EndTransaction(), 0u);
        ASSERT_EQ(again.CloseDatabase(), 0u);
    }
}

// Two transactions and one unique key: the clash shows at the second add, never only at its
// commit.  A key the first transaction frees (rewrite to another key, delete) stays taken for
// the second until the first commits; a key the first adds is taken until it aborts.
TEST(Commit, AUniqueKeyIsFreedForOthersOnlyByTheCommitOrAbortThatSettlesIt) {
    Items db("c_unique", true, false);
    Q other;
    ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(db.Begin(db.q), 0u);
    ASSERT_EQ(db.Put(5, 0, "five", true), 0u);
    ASSERT_EQ(db.Put(7, 0, "seven", true), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    // The first transaction moves 5 to 50, deletes 7 and adds 9.
    Q::Object o{};
    ASSERT_EQ(db.q.ReadObject(db.tableId, 1, &o), 0u);
    ASSERT_EQ(db.Put(50, 0, "fifty", false, &o), 0u);
    ASSERT_EQ(db.q.DeleteObject(db.tableId, 2, &o), 0u);
    ASSERT_EQ(db.Put(9, 0, "nine", true), 0u);
    // The second sees the committed keys 5 and 7 and the pending 50 and 9 as taken.
    auto add = [&](int32_t n) -> uint64_t {
        Q::Object x{};
        if (uint64_t r = other.NewObject(db.tableId, &x, 0)) return r;
        std::memcpy(x.data + db.nOffset, &n, 4);
        return other.AddObject(db.tableId, &x, 0);
    };
    ASSERT_EQ(db.Begin(other), 0u);
    for (int32_t n : {5, 7, 50, 9}) EXPECT_EQ(add(n), EngineResult(ENGINE_DUPLICATE_KEY)) << n;
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    // Committed: 5 and 7 are free, 50 and 9 taken for good.
    for (int32_t n : {50, 9}) EXPECT_EQ(add(n), EngineResult(ENGINE_DUPLICATE_KEY)) << n;
    EXPECT_EQ(add(5), 0u) << U8(LastError(other));
    // A key the first adds again is taken until the first aborts.
    ASSERT_EQ(db.Put(7, 0, "seven again", true), 0u);
    EXPECT_EQ(add(7), EngineResult(ENGINE_DUPLICATE_KEY));
    ASSERT_EQ(db.q.AbortTransaction(true), 0u);
    EXPECT_EQ(add(7), 0u) << U8(LastError(other));
    ASSERT_EQ(other.CommitTransaction(true), 0u) << U8(LastError(other));
    ASSERT_EQ(other.EndTransaction(), 0u);
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    // One entry per key, each the object that won it.
    ASSERT_EQ(db.Begin(db.q), 0u);
    std::map<int32_t, std::string> keys;
    int32_t n = 0;
    for (uint64_t r = db.q.ReadObject(db.tableId, Q::Mode(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr); r == 0;
         r = db.q.ReadObject(db.tableId, Q::Mode(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr)) {
        std::memcpy(&n, o.data + db.nOffset, 4);
        const char* text = reinterpret_cast<const char*>(o.variableData);
        EXPECT_TRUE(keys.emplace(n, text ? text : "").second) << n;
    }
    EXPECT_EQ(keys, (std::map<int32_t, std::string>{{5, ""}, {7, ""}, {9, "nine"}, {50, "fifty"}}));
    EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, nullptr), "");
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    other.CloseDatabase();
}

// The object-ID table grows over records of a commit that also rewrites and deletes objects:
// the records in the way move (variable and fixed-size records), and deleting the last objects
// gives their space back at the end of the file.
TEST(Commit, GrowthOverRecordsWithRewritesAndShrinkingAtTheEnd) {
    for (const bool variable : {true, false}) {
        Items db(variable ? "c_grow_v" : "c_grow_f", variable, false);
        std::map<long long, Items::Value> model;
        ASSERT_EQ(db.Begin(db.q), 0u);
        for (int32_t n = 1; n <= 45; ++n) {
            ASSERT_EQ(db.Put(n, n * 10, variable ? std::string(n % 7 * 9, 'x') : "", true), 0u);
            model[n] = {n, n * 10, variable ? std::string(n % 7 * 9, 'x') : ""};
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        ASSERT_EQ(db.Begin(db.q), 0u);
        for (long long id : {1, 2, 3, 20}) {
            Q::Object o{};
            ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
            Items::Value& v = model[id];
            v.m += 1;
            if (variable) v.text = std::string(id == 2 ? 150 : 3, 'r');
            ASSERT_EQ(db.Put(v.n, v.m, v.text, false, &o), 0u) << U8(LastError(db.q));
        }
        Q::Object o{};
        ASSERT_EQ(db.q.DeleteObject(db.tableId, 4, &o), 0u);
        model.erase(4);
        for (int32_t n = 46; n <= 70; ++n) {
            ASSERT_EQ(db.Put(n, n * 10, variable ? "new" : "", true), 0u);
            model[n] = {n, n * 10, variable ? "new" : ""};
        }
        const uint64_t before = db.Header().recordsStart;
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        EXPECT_GT(db.Header().recordsStart, before);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        auto check = [&] { db.ExpectModel(model); };
        check();
        // Deleting the ten last objects shrinks the records area.
        const uint64_t end = db.Header().recordsEnd;
        ASSERT_EQ(db.Begin(db.q), 0u);
        for (long long id = 61; id <= 70; ++id) {
            ASSERT_EQ(db.q.DeleteObject(db.tableId, id, &o), 0u);
            model.erase(id);
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        const TableHeader_tag h = db.Header();
        EXPECT_LT(h.recordsEnd, end);
        EXPECT_EQ(h.objectIdsIssued, 60u);
        EXPECT_EQ(std::filesystem::file_size(db.folder.File("items.qst")), h.recordsEnd);
        check();
    }
}

// An object rewritten to another key and then kept locked through a commit or an abort
// without release: deleting it (it is still the current object), or rewriting it again, takes
// out exactly its stored key, so the index holds the keys of the remaining objects only.
TEST(Commit, TheCurrentObjectAfterACommitOrAbortThatKeepsLocks) {
    struct Case {
        bool commit, changeKey, variable, rewriteAgain;
    };
    for (const Case c : {Case{false, true, false, false}, Case{false, true, true, false}, Case{false, false, true, false},
                         Case{true, true, false, false}, Case{true, true, true, false}, Case{true, true, true, true},
                         Case{false, true, true, true}}) {
        SCOPED_TRACE(std::string(c.commit ? "commit" : "abort") + (c.changeKey ? ", key changed" : "") +
                     (c.variable ? ", variable" : ", fixed") + (c.rewriteAgain ? ", rewritten again" : ", deleted"));
        Items db("c_current", c.variable, false);
        ASSERT_EQ(db.Begin(db.q), 0u);
        for (int32_t n : {10, 20, 30}) ASSERT_EQ(db.Put(n, 0, "x", true), 0u);
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        Q::Object o{};
        ASSERT_EQ(db.q.ReadObject(db.tableId, 2, &o), 0u);
        ASSERT_EQ(db.Put(c.changeKey ? 25 : 20, 1, "changed", false, &o), 0u);
        ASSERT_EQ(c.commit ? db.q.CommitTransaction(false) : db.q.AbortTransaction(false), 0u);
        if (c.rewriteAgain) {
            // After an abort the buffer holds a version that no longer exists: read it again.
            if (!c.commit) {
                ASSERT_EQ(db.q.ReadObject(db.tableId, 2, &o), 0u);
            }
            ASSERT_EQ(db.Put(27, 2, "again", false, &o), 0u) << U8(LastError(db.q));
        } else {
            ASSERT_EQ(db.q.DeleteObject(db.tableId, 2, &o), 0u);
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, nullptr), "");
        std::vector<int32_t> walked;
        uint64_t r = db.q.ReadObject(db.tableId, static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr);
        for (; r == 0; r = db.q.ReadObject(db.tableId, static_cast<Q::Mode>(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr)) {
            int32_t n = 0;
            std::memcpy(&n, o.data + db.nOffset, 4);
            walked.push_back(n);
        }
        EXPECT_EQ(r, 0x100000020u);
        EXPECT_EQ(walked, c.rewriteAgain ? std::vector<int32_t>({10, 27, 30}) : std::vector<int32_t>({10, 30}));
    }
}

// One commit deletes the object with the highest ID and adds objects under IDs taken again from
// the deleted-ID list: the issued count goes down past the deleted IDs above them, not past the
// reused IDs themselves, and list and count agree (fixed-size and variable records; one and two
// reused IDs).
TEST(Commit, DeletingTheTopIdWhileReusingDeletedIds) {
    for (const bool variable : {false, true})
        for (const int reused : {1, 2}) {
            SCOPED_TRACE(std::string(variable ? "variable" : "fixed") + ", reused " + std::to_string(reused));
            Items db("c_trim_reuse", variable, false);
            ASSERT_EQ(db.Begin(db.q), 0u);
            for (int32_t n = 1; n <= 6; ++n) ASSERT_EQ(db.Put(n, n, "v", true), 0u);
            ASSERT_EQ(db.q.CommitTransaction(true), 0u);
            Q::Object o{};
            for (long long id : {2, 3, 4, 5}) ASSERT_EQ(db.q.DeleteObject(db.tableId, id, &o), 0u);
            ASSERT_EQ(db.q.CommitTransaction(true), 0u);
            std::map<long long, Items::Value> model = {{1, {1, 1, variable ? "v" : ""}}};
            for (int32_t i = 0; i < reused; ++i) {
                ASSERT_EQ(db.Put(20 + i, i, "again", true), 0u);
                Q::Object current{};
                ASSERT_EQ(db.q.GetVariableField(db.tableId, 0, nullptr, &current), 0u);
                EXPECT_EQ(current.objectId, 2 + i);
                model[2 + i] = {20 + i, i, variable ? "again" : ""};
            }
            ASSERT_EQ(db.q.DeleteObject(db.tableId, 6, &o), 0u);
            ASSERT_EQ(db.q.CommitTransaction(true), 0u);
            EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, nullptr), "");
            const TableHeader_tag h = db.Header();
            EXPECT_EQ(h.objectIdsIssued, static_cast<uint64_t>(1 + reused));
            EXPECT_EQ(h.deletedIdCount, 0u); // the deleted IDs above the reused ones went with the trim
            for (const auto& [id, v] : model) {
                Items::Value read;
                ASSERT_EQ(db.Read(db.q, id, &read), 0u) << id;
                EXPECT_EQ(read, v) << id;
            }
            // The next add takes a new ID.
            ASSERT_EQ(db.Put(30, 0, "next", true), 0u);
            ASSERT_EQ(db.q.CommitTransaction(true), 0u);
            EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, nullptr), "");
        }
}

// Fixed-size records larger than the growth step of the object-ID table: the table grows into
// the middle of a record, which moves whole; the records area starts at the next slot boundary
// and stays dense, and every object reads back (also after a reuse of a deleted ID in the same
// commit, and after the next commits).
TEST(Commit, GrowthIntoTheMiddleOfAFixedRecord) {
    for (const uint32_t length : {600u, 5000u}) {
        Folder folder("c_grow_mid");
        const std::u16string path = folder.Database();
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        SchemaSpec spec(u"big", {{Q::INT32, 0, u"n"}, {Q::ARRAY, length, u"blob"}}, {{Q::B_TREE, {{0, 0}}}});
        unsigned table = 0;
        ASSERT_EQ(q.CreateTable(&spec.schema, &table), 0u);
        const uint32_t nOffset = spec.Field(0).offset, blobOffset = spec.Field(1).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(table), 0u);
        std::map<long long, int32_t> model;
        auto add = [&](long long requested, int32_t n) {
            Q::Object o{};
            ASSERT_EQ(q.NewObject(table, &o, 0), 0u);
            std::memcpy(o.data + nOffset, &n, 4);
            std::memset(o.data + blobOffset, n & 0xFF, length);
            ASSERT_EQ(q.AddObject(table, &o, requested), 0u) << U8(LastError(q));
            model[o.objectId] = n;
        };
        auto check = [&] {
            EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {table}, nullptr), "") << length;
            for (const auto& [id, n] : model) {
                Q::Object o{};
                ASSERT_EQ(q.ReadObject(table, id, Q::NO_LOCK, &o), 0u) << id;
                int32_t read = 0;
                std::memcpy(&read, o.data + nOffset, 4);
                EXPECT_EQ(read, n) << id;
                EXPECT_EQ(o.data[blobOffset + length - 1], n & 0xFF) << id;
            }
        };
        for (long long id : {1, 2, 3, 4, 5, 6, 7, 26, 27, 39}) add(id, static_cast<int32_t>(id));
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        check();
        add(0, 108);  // reuses ID 8
        add(54, 154); // grows the object-ID table past ID 50
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        check();
        for (long long id : {2, 54}) {
            Q::Object o{};
            ASSERT_EQ(q.DeleteObject(table, id, &o), 0u);
            model.erase(id);
        }
        add(120, 220);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        check();
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("big.qst").c_str()).c_str());
    }
}

TEST(Commit, LocksAfterACommitWithAndWithoutRelease) {
    Items db("c_locks", true, false);
    Q other;
    ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(db.Begin(db.q), 0u);
    ASSERT_EQ(db.Put(1, 10, "one", true), 0u);
    ASSERT_EQ(db.q.CommitTransaction(false), 0u);
    const long long id = 1;
    ASSERT_EQ(db.Begin(other), 0u);
    Q::Object o{};
    EXPECT_EQ(other.ReadObject(db.tableId, id, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &o),
              EngineResult(ENGINE_OBJECT_LOCK));
    // A second commit in the same transaction logs only what changed after the first.
    ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
    ASSERT_EQ(db.Put(1, 11, "uno", false, &o), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    ASSERT_EQ(other.ReadObject(db.tableId, id, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &o), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(o.variableData), "uno");
    ASSERT_EQ(other.EndTransaction(), 0u);
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    other.CloseDatabase();
}

// A shared commit of rewrites and deletes spread over several blocks of the object-ID table
// (entries that straddle a block boundary among them) plans from the table's entries read a
// block at a time; an object locked by another member over a lock word in one of the blocks
// sends that block's entries to reads of their own.  Either way every object reads back as
// the model has it and the files check sound.
TEST(Commit, RewritesAndDeletesOverSeveralIdBlocksWithAndWithoutAForeignLock) {
    constexpr int32_t COUNT = 800; // 9 600 bytes of entries: three blocks
    for (const bool variable : {false, true})
        for (const long long lockedId : {0LL, 500LL}) {
            SCOPED_TRACE(std::string(variable ? "variable" : "fixed") + ", locked " + std::to_string(lockedId));
            Items db("c_id_blocks", variable, false);
            ASSERT_EQ(db.Begin(db.q), 0u);
            std::map<long long, Items::Value> model;
            for (int32_t n = 1; n <= COUNT; ++n) {
                ASSERT_EQ(db.Put(n, 0, "v", true), 0u);
                model[n] = {n, 0, variable ? "v" : ""};
            }
            ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
            Q other;
            ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
            ASSERT_EQ(db.Begin(other), 0u);
            Q::Object o{};
            if (lockedId != 0) {
                ASSERT_EQ(other.ReadObject(db.tableId, lockedId, &o), 0u) << U8(LastError(other));
            }
            for (long long id = 1; id <= COUNT; ++id) {
                if (id == lockedId) continue;
                if (id % 3 == 0) {
                    ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u) << id << U8(LastError(db.q));
                    const std::string text = "rewritten " + std::to_string(id);
                    ASSERT_EQ(db.Put(static_cast<int32_t>(id), 1, text, false, &o), 0u) << id << U8(LastError(db.q));
                    model[id] = {static_cast<int32_t>(id), 1, variable ? text : ""};
                } else if (id % 7 == 0) {
                    ASSERT_EQ(db.q.DeleteObject(db.tableId, id, &o), 0u) << id << U8(LastError(db.q));
                    model.erase(id);
                }
            }
            ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
            ASSERT_EQ(other.EndTransaction(), 0u);
            other.CloseDatabase();
            EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, nullptr), "");
            for (long long id = 1; id <= COUNT; ++id) {
                Items::Value read;
                const uint64_t r = db.Read(db.q, id, &read);
                if (!model.contains(id)) {
                    EXPECT_NE(r, 0u) << id;
                    continue;
                }
                ASSERT_EQ(r, 0u) << id;
                EXPECT_EQ(read, model[id]) << id;
            }
            EXPECT_EQ(db.Header().deletedIdCount, static_cast<uint64_t>(COUNT - model.size()));
        }
}

// A commit whose apply finds the files disagreeing with its block answers that damage, yet its
// block is complete: the member gives up its range and the next begin replays the block.
TEST(Commit, AnApplyThatMeetsDamageAnswersItKeepsTheBlockAndGivesUpTheRange) {
    for (const bool exclusive : {false, true}) {
        Items db(exclusive ? "c_fail_x" : "c_fail_s", false, false);
        ASSERT_EQ(db.Begin(db.q), 0u);
        ASSERT_EQ(db.Put(1, 10, "", true), 0u);
        ASSERT_EQ(db.Put(2, 20, "", true), 0u);
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        ASSERT_EQ(db.Begin(db.q, exclusive ? Q::EXCLUSIVE : Q::SHARED), 0u);
        MetaData* md = CQuarnixAccess::Record(db.q);
        const uint64_t range = md->memberSlotOffset;
        const uint32_t number = md->transactionNumber;
        Q::Object o{};
        ASSERT_EQ(db.q.DeleteObject(db.tableId, 1, &o), 0u);
        // Another writer marks the entry deleted behind the transaction's back: the apply
        // finds the entry already deleted and fails after the block is complete.
        Table* t = Table::Find(md->openTables, db.tableId);
        HANDLE file = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(db.folder.Path("items.qst").c_str(), OPEN_EXISTING, &file), 0u);
        const uint64_t deleted = DELETED_ID_BIT;
        ASSERT_EQ(WriteFileAt(file, t->objectIdBase + 12, &deleted, 8), 0u);
        EXPECT_EQ(db.q.CommitTransaction(true), EngineResult(ENGINE_UNCLASSIFIED));
        EXPECT_EQ(md->memberSlotOffset, 0u);
        EXPECT_EQ(md->openTables, nullptr);
        EXPECT_EQ(db.q.CommitTransaction(true), EngineResult(ENGINE_TRANSACTION_NEEDED));
        // The range is free for the next begin of any process; the block is still in the log
        // and, for the exclusive transaction, the commit mark stays.
        HANDLE control = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(db.path.c_str(), OPEN_EXISTING, &control), 0u);
        EXPECT_EQ(LockRange(control, range + (exclusive ? 0 : 4), 4), 0u);
        UnlockRange(control, range + (exclusive ? 0 : 4), 4);
        uint32_t mark = 0;
        ASSERT_EQ(ReadFileAt(control, range + 4, &mark, 4), 0u);
        EXPECT_EQ(mark, exclusive ? 1u : 0u);
        CloseHandle(control);
        CloseHandle(file);
        ControlFileHeader header{};
        LogFileHeader_tag log;
        HANDLE found = INVALID_HANDLE_VALUE;
        uint64_t position = 0;
        ASSERT_EQ(FindTransactionInLog(md, &header, number, &log, &found, &position), 0u);
        EXPECT_NE(position, 0u);
        LogBlockHeader_tag head;
        ASSERT_EQ(ReadLogBlockHead(md, found, position, log.endOfData, &head), 0u);
        bool complete = false;
        ASSERT_EQ(LogBlockComplete(md, found, position, head, &complete), 0u);
        EXPECT_TRUE(complete);
        EXPECT_EQ(head.entryCount, 1u);
        CloseFoundLog(md, found);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
    }
}

// The stores of a large commit reach the table file in runs of adjacent whole blocks, not one
// write per record: the commit of 3000 added objects, and of the rewrite of each of them in
// place, makes far fewer writes than it stores records (it made more than one per record when
// the padding and tags between two records were left out of their writes), in exclusive and in
// shared transactions; every object reads back and the table checks.  The rewrites' commit
// also reads the size tags of the stored records in blocks (it made one read per record when
// each tag was read alone).
TEST(Commit, TheStoresOfALargeCommitGoInRunsOfWholeBlocks) {
    constexpr int32_t COUNT = 3000;
    for (const bool exclusive : {true, false}) {
        Items db(exclusive ? "c_runs_x" : "c_runs_s", true, false);
        const Q::Mode mode = exclusive ? Q::EXCLUSIVE : Q::SHARED;
        std::map<long long, Items::Value> model;
        auto text = [](int32_t n, char c) { return std::string(5 + n % 11, c); };
        ASSERT_EQ(db.Begin(db.q, mode), 0u);
        for (int32_t n = 1; n <= COUNT; ++n) {
            ASSERT_EQ(db.Put(n, -n, text(n, 'a'), true), 0u) << U8(LastError(db.q));
            model[n] = {n, -n, text(n, 'a')};
        }
        platform_test::ResetCounters();
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        EXPECT_LT(platform_test::WriteCalls(), uint64_t{COUNT / 6}) << "adds";
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        ASSERT_EQ(db.Begin(db.q, mode), 0u);
        for (long long id = 1; id <= COUNT; ++id) {
            Q::Object o{};
            ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
            Items::Value& v = model[id];
            v.text = text(v.n, 'r');
            ASSERT_EQ(db.Put(v.n, v.m, v.text, false, &o), 0u) << U8(LastError(db.q));
        }
        platform_test::ResetCounters();
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        EXPECT_LT(platform_test::WriteCalls(), uint64_t{COUNT / 6}) << "rewrites";
        EXPECT_LT(platform_test::ReadCalls(), uint64_t{COUNT / 6}) << "rewrites: reads";
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        db.ExpectModel(model);
    }
}

// The moves of a commit that deletes the front half of a table (each deleted slot in the middle
// takes a record from the end) reach the table file in runs of whole blocks: one write per moved
// record for its ID entry (the lock words of other objects lie between the entries), and its
// block goes with the blocks beside it (it made three writes per moved record when the record,
// its tail tag and its entry were each written alone), in exclusive and in shared transactions;
// every object left reads back and the table checks.
TEST(Commit, TheMovesOfAFrontDeleteGoInRunsOfWholeBlocks) {
    constexpr int32_t COUNT = 3000;
    for (const bool exclusive : {true, false}) {
        Items db(exclusive ? "c_moves_x" : "c_moves_s", true, false);
        const Q::Mode mode = exclusive ? Q::EXCLUSIVE : Q::SHARED;
        std::map<long long, Items::Value> model;
        ASSERT_EQ(db.Begin(db.q, mode), 0u);
        for (int32_t n = 1; n <= COUNT; ++n) {
            ASSERT_EQ(db.Put(n, -n, std::string(5 + n % 11, 'a'), true), 0u) << U8(LastError(db.q));
            model[n] = {n, -n, std::string(5 + n % 11, 'a')};
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        ASSERT_EQ(db.Begin(db.q, mode), 0u);
        for (long long id = 1; id <= COUNT / 2; ++id) {
            ASSERT_EQ(db.q.DeleteObject(db.tableId, id, nullptr), 0u) << id;
            model.erase(id);
        }
        platform_test::ResetCounters();
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        EXPECT_LT(platform_test::WriteCalls(), uint64_t{COUNT / 2 + COUNT / 6});
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        db.ExpectModel(model);
    }
}

// A shared add or rewrite commits its memory-file changes with every call (journal words,
// journal, the word that arms it, images in place, header, the words that disarm it): every
// write is a copy into the file's mapping, none goes to the system (two did, the header area's,
// when they were system writes).  Counted over twenty calls of each in a transaction's steady
// state; the objects read back after the commit.
TEST(Commit, ASharedAddOrRewriteMakesNoSystemWriteOfItsMemoryFile) {
    constexpr int CALLS = 20;
    Items db("c_mapped", true, false);
    std::map<long long, Items::Value> model;
    ASSERT_EQ(db.Begin(db.q), 0u);
    for (int32_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(db.Put(n, n, "first text", true), 0u);
        model[n] = {n, n, "first text"};
    }
    for (const bool add : {true, false}) {
        SCOPED_TRACE(add ? "adds" : "rewrites");
        platform_test::ResetCounters();
        for (int32_t i = 0; i < CALLS; ++i) {
            const int32_t n = (add ? 100 : 200) + i;
            if (add) {
                ASSERT_EQ(db.Put(n, n, "an added text", true), 0u) << U8(LastError(db.q));
                model[4 + i] = {n, n, "an added text"};
            } else {
                const long long id = 1 + i % 3;
                Q::Object o{};
                ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
                ASSERT_EQ(db.Put(n, n, "a rewritten text", false, &o), 0u) << U8(LastError(db.q));
                model[id] = {n, n, "a rewritten text"};
            }
        }
        const uint64_t mapped = platform_test::MappedWrites();
        EXPECT_EQ(platform_test::WriteCalls() - mapped, 0u);
        EXPECT_GE(mapped, uint64_t{5 * CALLS});
    }
    ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    db.ExpectModel(model);
}

// Three one-object commits of one kind (0 add, 1 rewrite, 2 delete of the top ID, 3 delete
// below it: IDs 1, 3, 5 of six, no record moves) in a transaction of mode, after a first commit
// of the objects; counted(round, changeReads) runs right after each but the first of the three
// (the transaction's steady state, its block kept), whose platform counters start at the commit,
// with the platform's reads of the change before it.
void SteadyOneObjectCommits(const char* what, Q::Mode mode, bool cyclical, int change,
                            const std::function<void(int, uint64_t)>& counted) {
    Items db(what, true, cyclical);
    ASSERT_EQ(db.Begin(db.q, mode), 0u);
    for (int32_t n = 1; n <= (change == 3 ? 6 : 3); ++n) ASSERT_EQ(db.Put(n, n, "some text", true), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    for (int round = 0; round < 3; ++round) {
        Q::Object o{};
        const int32_t n = 10 + round;
        platform_test::ResetCounters();
        if (change == 0) {
            ASSERT_EQ(db.Put(n, n, "another text", true), 0u);
        } else if (change == 1) {
            ASSERT_EQ(db.q.ReadObject(db.tableId, 2, &o), 0u);
            ASSERT_EQ(db.Put(n, n, "a rewritten text", false, &o), 0u);
        } else {
            ASSERT_EQ(db.q.DeleteObject(db.tableId, change == 2 ? 3 - round : 1 + 2 * round, &o), 0u);
        }
        const uint64_t changeReads = platform_test::ReadCalls();
        platform_test::ResetCounters();
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        if (round > 0) counted(round, changeReads);
    }
    ASSERT_EQ(db.q.EndTransaction(), 0u);
}

// The flushes of a durable one-object commit, counted through the platform layer: an add, a
// rewrite and a delete of one object, in shared and exclusive transactions, with the single and
// the cyclical log.  The first commit of a transaction also makes its member slot durable; the
// counted commit is the second one.  The order and the argument for each flush stand in the
// header of table/commit.cpp; a commit that makes more flushes than that order fails here.
TEST(Commit, AOneObjectCommitMakesNoMoreFlushesThanItsOrder) {
    struct Case {
        const char* what;
        Q::Mode mode;
        bool cyclical;
        int change; // 0 add, 1 rewrite, 2 delete of the top ID, 3 delete below it (IDs 1, 3, 5 of six:
                    // no record moves, whose two flushes belong to the update's plan)
        uint64_t flushes;
    };
    // Ten for an add (two of the log, four of the index file, four of the table file); a
    // rewrite's and a delete's stamps are flushed with the table file's journal entries (a
    // delete of the top ID journals nothing, its entry cleared with the issued count, so there
    // the stamps' flush is the one more); a numbered log file reserves every block (four log
    // flushes) and sets the commit mark each time, and a commit with stamps there writes its
    // head after the reservation (stamps with the journal entries, head: one more).
    const Case cases[] = {
        {"add shared", Q::SHARED, false, 0, 10},         {"add exclusive", Q::EXCLUSIVE, false, 0, 10},
        {"rewrite shared", Q::SHARED, false, 1, 10},     {"rewrite exclusive", Q::EXCLUSIVE, false, 1, 10},
        {"delete shared", Q::SHARED, false, 2, 10},      {"delete exclusive", Q::EXCLUSIVE, false, 2, 10},
        {"delete below shared", Q::SHARED, false, 3, 10}, {"delete below exclusive", Q::EXCLUSIVE, false, 3, 10},
        {"add shared cyclical", Q::SHARED, true, 0, 13}, {"add exclusive cyclical", Q::EXCLUSIVE, true, 0, 13},
        {"rewrite shared cyclical", Q::SHARED, true, 1, 14}, {"delete shared cyclical", Q::SHARED, true, 2, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteadyOneObjectCommits("c_flushes", c.mode, c.cyclical, c.change,
                               [&](int round, uint64_t) { EXPECT_LE(platform_test::FlushCalls(), c.flushes) << "commit " << round; });
    }
}

// The table file keeps its size through a one-object commit that keeps its records end (an
// add grows them, a rewrite in place and a delete below the top ID keep them): the update's
// journal stays past the end as dead bytes, and no file is cut (the other files keep their
// dead tails within their bounds too).  Counted through the platform layer.
TEST(Commit, AOneObjectCommitThatKeepsTheRecordsEndCutsNoFile) {
    struct Case {
        const char* what;
        Q::Mode mode;
        int change; // as SteadyOneObjectCommits
    };
    const Case cases[] = {
        {"add shared", Q::SHARED, 0},         {"add exclusive", Q::EXCLUSIVE, 0},
        {"rewrite shared", Q::SHARED, 1},     {"rewrite exclusive", Q::EXCLUSIVE, 1},
        {"delete below shared", Q::SHARED, 3}, {"delete below exclusive", Q::EXCLUSIVE, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteadyOneObjectCommits("c_cuts", c.mode, false, c.change, [&](int round, uint64_t) {
            EXPECT_EQ(platform_test::Calls(platform_test::FAULT_TRUNCATE), 0u) << "commit " << round;
        });
    }
}

// The reads of a durable one-object commit in its transaction's steady state (single log, the
// block of the last commit kept), counted through the platform layer: the control file once
// (the logging form; the single log takes nothing else from it under the database mutex), the
// kept block's head and the log header, and nothing of the kept block's old body, which the
// transaction wrote itself at its last commit; nothing of the table's files that the last
// commit wrote or that the process read before (their headers and the index pages are kept
// through its own commits).  The change before it (the add, the read and rewrite, the delete)
// reads none of the table's headers again.  A commit or change that reads more than the counts
// below fails here.
TEST(Commit, AOneObjectCommitReadsNoBytesItHolds) {
    struct Case {
        const char* what;
        Q::Mode mode;
        int change; // as SteadyOneObjectCommits
        uint64_t reads;
        uint64_t changeReads;
    };
    const Case cases[] = {
        {"add shared", Q::SHARED, 0, 4, 1},           {"add exclusive", Q::EXCLUSIVE, 0, 5, 1},
        {"rewrite shared", Q::SHARED, 1, 5, 3},       {"rewrite exclusive", Q::EXCLUSIVE, 1, 6, 3},
        {"delete shared", Q::SHARED, 2, 3, 1},        {"delete exclusive", Q::EXCLUSIVE, 2, 3, 1},
        {"delete below shared", Q::SHARED, 3, 5, 0},  {"delete below exclusive", Q::EXCLUSIVE, 3, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteadyOneObjectCommits("c_reads", c.mode, false, c.change, [&](int round, uint64_t changeReads) {
            EXPECT_LE(platform_test::ReadCalls(), c.reads) << "commit " << round;
            EXPECT_LE(changeReads, c.changeReads) << "change " << round;
        });
    }
}

// One-object commits in a table whose table file reaches past the blocks that a commit's
// planning reads at once (16 KiB): OBJECTS objects with 100-byte texts (or fixed-size records),
// each read once, then eight commits of one kind in a transaction of mode; counted(round, reads
// of the change, reads of the commit) runs for every one after the first three (the
// transaction's steady state).  The first commit leaves the memory file longer than the debug
// builds' check of its whole record tree reads, so that only the engine's own reads count.
// Kinds: 0 rewrite with the same length, 1 rewrite in place with another length, 2 rewrite into
// a new block (a text too long for the old one), 3 delete below the top ID (fixed-size records:
// the last record moves into the hole and the file is cut by one record), 4 delete of the top ID.
struct LargerTableKind {
    const char* what;
    bool variable;
    int kind;
};
void LargerTableOneObjectCommits(const LargerTableKind& c, Q::Mode mode,
                                 const std::function<void(int, uint64_t, uint64_t)>& counted) {
    constexpr int32_t OBJECTS = 600;
    constexpr int ROUNDS = 8;
    Items db(c.what, c.variable, false);
    ASSERT_EQ(db.Begin(db.q, mode), 0u);
    const std::string text(100, 't');
    for (int32_t n = 1; n <= OBJECTS; ++n) ASSERT_EQ(db.Put(n, n, text, true), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    // The process reads every object once: it holds the table file's bytes from then on.
    for (long long id = 1; id <= OBJECTS; ++id) {
        Items::Value v;
        ASSERT_EQ(db.Read(db.q, id, &v), 0u);
    }
    for (int round = 0; round < ROUNDS; ++round) {
        Q::Object o{};
        const int32_t n = OBJECTS + 10 + round;
        const long long id = 5 + 7 * round;
        platform_test::ResetCounters();
        if (c.kind <= 2) {
            static const std::string texts[] = {std::string(100, 'r'), std::string(96, 's'), std::string(400, 'm')};
            ASSERT_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
            ASSERT_EQ(db.Put(n, n, texts[c.kind], false, &o), 0u) << U8(LastError(db.q));
        } else {
            ASSERT_EQ(db.q.DeleteObject(db.tableId, c.kind == 3 ? id : OBJECTS - round, &o), 0u);
        }
        const uint64_t changeReads = platform_test::ReadCalls();
        platform_test::ResetCounters();
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        if (round >= 3) counted(round, changeReads, platform_test::ReadCalls());
    }
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    std::map<long long, Items::Value> model;
    for (long long id = 1; id <= 4; ++id)
        model[id] = {static_cast<int32_t>(id), static_cast<int32_t>(id), c.variable ? text : std::string()};
    db.ExpectModel(model);
}

// The reads of durable one-object rewrites and deletes in a table of some size, counted through
// the platform layer: a commit reads the control file's logging form, the kept block's head and
// the log header, and nothing of the table's files, whose bytes the process read or wrote
// before (the size tags and object-ID entries its plan reads in blocks of several kept pages,
// the records end's page through the file's cuts, the journal entries it wrote and reads back
// before it arms them); the change before it reads nothing.
TEST(Commit, AOneObjectCommitInALargerTableReadsNoBytesItHolds) {
    const LargerTableKind kinds[] = {
        {"c_lreads_same", true, 0},     {"c_lreads_len", true, 1},       {"c_lreads_move", true, 2},
        {"c_lreads_below", true, 3},    {"c_lreads_top", true, 4},       {"c_lreads_fixed_below", false, 3},
        {"c_lreads_fixed_top", false, 4},
    };
    for (const Q::Mode mode : {Q::SHARED, Q::EXCLUSIVE}) {
        for (const LargerTableKind& c : kinds) {
            SCOPED_TRACE(std::string(c.what) + (mode == Q::SHARED ? " shared" : " exclusive"));
            LargerTableOneObjectCommits(c, mode, [&](int round, uint64_t changeReads, uint64_t reads) {
                EXPECT_LE(reads, 3u) << "commit " << round;
                EXPECT_EQ(changeReads, 0u) << "change " << round;
            });
        }
    }
}

// Begins a shared transaction, adds {1, 10, "one"}, {2, 20, "two"} (and {3, 30, "three"}),
// commits them and rewrites object 1 as {1, 11, "one again"}: the next commit is the
// transaction's second.
void AddThenRewriteOne(Items& db, int32_t count) {
    static const char* const texts[] = {"one", "two", "three"};
    ASSERT_EQ(db.Begin(db.q), 0u);
    for (int32_t n = 1; n <= count; ++n)
        ASSERT_EQ(db.Put(n, 10 * n, texts[n - 1], true), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
    Q::Object o{};
    ASSERT_EQ(db.q.ReadObject(db.tableId, 1LL, &o), 0u);
    ASSERT_EQ(db.Put(1, 11, "one again", false, &o), 0u) << U8(LastError(db.q));
}

// A commit's stamps of rewritten and deleted objects are flushed with the table mutex given up:
// at that point another thread takes the table's mutex at once (it waited out the flush before),
// and the commit goes on to log the records under the mutex again; both objects read back.
TEST(Commit, TheStampsAreFlushedWithoutTheTableMutex) {
    Items db("c_stamp_mutex", true, false);
    ASSERT_NO_FATAL_FAILURE(AddThenRewriteOne(db, 2));
    ASSERT_EQ(db.Put(3, 30, "three", true), 0u) << U8(LastError(db.q));
    static std::u16string name;
    static std::vector<DWORD> waits;
    name = GlobalMutexName(db.folder.Path("items.qst").c_str());
    waits.clear();
    commit_test::hook = [](commit_test::Point point) {
        if (point != commit_test::Point::StampsWritten) return;
        std::thread other([] {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            const DWORD wait = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
            waits.push_back(wait);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
            if (mutex) CloseHandle(mutex);
        });
        other.join();
    };
    const uint64_t committed = db.q.CommitTransaction(true);
    commit_test::hook = nullptr;
    ASSERT_EQ(committed, 0u) << U8(LastError(db.q));
    EXPECT_EQ(waits, std::vector<DWORD>{WAIT_OBJECT_0});
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    db.ExpectModel({{1, {1, 11, "one again"}}, {2, {2, 20, "two"}}, {3, {3, 30, "three"}}});
}

// Another engine object's update of the table while a commit's stamps are flushed (with the
// table mutex given up): at that point of the next commit it begins a shared transaction, makes
// one object current (a new one when id is 0, else object id read), gives it text and the fields
// n and m, stores it and commits; the results of its calls and the table file's header after
// its commit are kept.
struct UpdateAtStamps {
    static void Arm(Items& db, Q& other, long long id, const std::string& text, int32_t n, int32_t m) {
        items = &db;
        second = &other;
        id_ = id;
        text_ = text;
        n_ = n;
        m_ = m;
        results.clear();
        commit_test::hook = Hook;
    }
    static void Hook(commit_test::Point point) {
        if (point != commit_test::Point::StampsWritten) return;
        commit_test::hook = nullptr;
        std::thread update([] {
            Q& q = *second;
            results.push_back(items->Begin(q));
            Q::Object object{};
            results.push_back(id_ ? q.ReadObject(items->tableId, id_, &object) : q.NewObject(items->tableId, &object, 0));
            results.push_back(fixtures::PutText(q, items->tableId, &object, text_));
            std::memcpy(object.data + items->nOffset, &n_, 4);
            std::memcpy(object.data + items->mOffset, &m_, 4);
            results.push_back(id_ ? q.RewriteObject(items->tableId, &object) : q.AddObject(items->tableId, &object, 0));
            results.push_back(q.CommitTransaction(true));
            results.push_back(q.EndTransaction());
            header = items->Header();
        });
        update.join();
    }
    static inline Items* items = nullptr;
    static inline Q* second = nullptr;
    static inline long long id_ = 0;
    static inline std::string text_;
    static inline int32_t n_ = 0, m_ = 0;
    static inline std::vector<uint64_t> results;
    static inline TableHeader_tag header{};
};

// A commit plans its table-file update with its stamps and writes the update's journal entries
// for the stamps' flush to carry; when another engine object updates the same table while the
// stamps are flushed (a rewrite in place, whose journal lies where this commit's did, or an add
// that moves the records end), the apply finds its entries or its header gone and plans the
// update again: every object reads back as committed and the table checks.
TEST(Commit, AnUpdateOfTheTableWhileTheStampsAreFlushedIsPlannedAgain) {
    for (const bool add : {false, true}) {
        SCOPED_TRACE(add ? "other adds" : "other rewrites in place");
        Items db(add ? "c_prepared_add" : "c_prepared_rw", true, false);
        ASSERT_NO_FATAL_FAILURE(AddThenRewriteOne(db, 3));
        Q other;
        ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
        if (add) UpdateAtStamps::Arm(db, other, 0, "four, added meanwhile", 4, 40);
        else UpdateAtStamps::Arm(db, other, 2, "TWO", 2, 21);
        const uint64_t committed = db.q.CommitTransaction(true);
        commit_test::hook = nullptr;
        ASSERT_EQ(committed, 0u) << U8(LastError(db.q));
        EXPECT_EQ(UpdateAtStamps::results, std::vector<uint64_t>(6, 0u));
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        std::map<long long, Items::Value> model = {{1, {1, 11, "one again"}}, {3, {3, 30, "three"}}};
        model[2] = add ? Items::Value{2, 20, "two"} : Items::Value{2, 21, "TWO"};
        if (add) model[4] = {4, 40, "four, added meanwhile"};
        db.ExpectModel(model);
        ASSERT_EQ(other.CloseDatabase(), 0u);
    }
}

// A commit whose update grows the records end writes its journal entries (with the stamps) past
// that end, where another engine object's update that leaves the header as it is (a rewrite into
// the tail of the free block that this commit's rewrite takes too, whose journal lies at the
// records end, short of these entries) does not write over them, nor cut them off (it keeps the
// records end).  That update moves the table file's change counter, so that the apply plans
// again from the free chain as it now is: a plan armed over the other rewrite's block would
// store object 1 over object 3 ("bad record block").
TEST(Commit, AnUpdateKeepingTheHeaderWhileTheStampsAreFlushedIsSeenByAGrowingCommit) {
    Items db("c_prepared_grow", true, false);
    ASSERT_EQ(db.Begin(db.q), 0u);
    const std::string small(8, 's'), freed(300, 'f'), last(600, 'l'), moved(100, 'm'), grown(400, 'g');
    const std::string other3(100, 'M');
    ASSERT_EQ(db.Put(1, 10, small, true), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.Put(2, 20, freed, true), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.Put(3, 30, small, true), 0u) << U8(LastError(db.q));
    // Object 4 is the last block, too long to move into any free space: no update compacts.
    ASSERT_EQ(db.Put(4, 40, last, true), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
    Q::Object o{};
    ASSERT_EQ(db.q.DeleteObject(db.tableId, 2LL, &o), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
    const TableHeader_tag before = db.Header();
    ASSERT_NE(before.firstFreeBlock, 0u);
    // This commit: object 1 moves into the free block's tail; an added object (ID 2 again, from
    // the deleted-ID list) goes past the records end.
    ASSERT_EQ(db.q.ReadObject(db.tableId, 1LL, &o), 0u);
    ASSERT_EQ(db.Put(1, 11, moved, false, &o), 0u) << U8(LastError(db.q));
    ASSERT_EQ(db.Put(5, 50, grown, true), 0u) << U8(LastError(db.q));
    Q other;
    ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
    UpdateAtStamps::Arm(db, other, 3, other3, 3, 31);
    const uint64_t committed = db.q.CommitTransaction(true);
    commit_test::hook = nullptr;
    ASSERT_EQ(committed, 0u) << U8(LastError(db.q));
    EXPECT_EQ(UpdateAtStamps::results, std::vector<uint64_t>(6, 0u));
    // The other update left the header as it found it: only the counter tells this commit.
    EXPECT_EQ(std::memcmp(&UpdateAtStamps::header, &before, sizeof before), 0);
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    db.ExpectModel({{1, {1, 11, moved}}, {2, {5, 50, grown}}, {3, {3, 31, other3}}, {4, {4, 40, last}}});
    ASSERT_EQ(other.CloseDatabase(), 0u);
}

// A commit keeps its buffers for the next one (the block body, the record and piece lists, the
// plan's entries and journal): the commits of one transaction, of many objects and of one in
// turn, each log exactly their own records (the kept block taken again, its old body written
// over) followed by zeros, and every object reads back as committed.
TEST(Commit, CommitsOfChangingSizesEachLogOnlyTheirOwnRecords) {
    Items db("c_sizes", true, false);
    ASSERT_EQ(db.Begin(db.q), 0u);
    const MetaData* md = CQuarnixAccess::Record(db.q);
    std::map<long long, Items::Value> model;
    int32_t next = 1;
    for (const int32_t count : {40, 1, 12, 1, 1, 30, 1}) {
        SCOPED_TRACE(count);
        std::set<uint32_t> ids; // of this commit
        for (int32_t i = 0; i < count; ++i, ++next) {
            const std::string text(count == 1 ? 3 : 20 + i % 7, static_cast<char>('a' + next % 26));
            ASSERT_EQ(db.Put(next, count, text, true), 0u) << U8(LastError(db.q));
            model[next] = {next, count, text};
            ids.insert(static_cast<uint32_t>(next));
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
        ASSERT_NE(md->keptBlock, 0u);
        std::vector<uint8_t> body(md->keptBlockLength - LOG_BLOCK_HEAD);
        ASSERT_EQ(ReadFileAt(md->logFile, md->keptBlock + LOG_BLOCK_HEAD, body.data(),
                             static_cast<uint32_t>(body.size())),
                  0u);
        LogEntryHead head{};
        std::memcpy(&head, body.data(), sizeof head);
        EXPECT_EQ(std::memcmp(head.magic, "QRND", 4), 0);
        EXPECT_EQ(head.tableId, db.tableId);
        EXPECT_EQ(head.word, 0u); // no deleted IDs
        const size_t end = sizeof head + head.length;
        ASSERT_LE(end, body.size());
        std::set<uint32_t> logged;
        for (size_t at = sizeof head; at < end;) {
            uint32_t length = 0, id = 0;
            std::memcpy(&length, body.data() + at, 4);
            ASSERT_GE(length, 6u);
            ASSERT_LE(at + 4 + length, end);
            std::memcpy(&id, body.data() + at + 4 + 2, 4); // after the object's signature
            EXPECT_TRUE(logged.insert(id).second) << id;
            for (size_t pad = at + 4 + length; pad < at + ((length + 7) & ~size_t{3}); ++pad)
                EXPECT_EQ(body[pad], 0) << pad;
            at += (length + 7) & ~size_t{3};
        }
        EXPECT_EQ(logged, ids);
        for (size_t at = end; at < body.size(); ++at) ASSERT_EQ(body[at], 0) << at << " of " << body.size();
    }
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    db.ExpectModel(model);
}
} // namespace
