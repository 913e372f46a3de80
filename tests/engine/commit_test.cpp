// Commit through the log: random adds, rewrites and deletes committed in rounds and read back
// by the committer and by a second engine object of the same process (fixed-size and variable
// records, single and cyclical logging), locks after a commit with and without release, the
// table file's deleted-ID list against its count, and a commit whose apply fails: success, the
// block kept for recovery, the range given up.
#include "core/controlfile.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "table/applyedits.h"
#include "table/logfile.h"
#include "table/tablefile.h"
#include "table/objectlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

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
            if (uint64_t r = q.PutVariableValues(tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
                return r;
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
            const Bytes log = ReadAll(db.folder.File("db.qsl"));
            EXPECT_EQ(log.size(), 112u); // every block removed after its changes were applied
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

TEST(Commit, AnApplyFailureSucceedsKeepsTheBlockAndGivesUpTheRange) {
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
        EXPECT_EQ(db.q.CommitTransaction(true), 0u);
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
        ASSERT_EQ(md->FindTransactionInLog(&header, number, &log, &found, &position), 0u);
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

} // namespace
