// Table lifecycle through the exported calls: control-file bytes after create, attach and
// remove, the checks and refusals, schema copy-out, and children killed at every write.
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ctl_test;
using table_test::FieldDesc;
using table_test::IndexDesc;
using table_test::SchemaSpec;
using Q = CQuarnix;

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Removes the named mutexes of the tables these tests create in a folder (they outlive their
// handles).
struct TableMutexes {
    explicit TableMutexes(const Folder& folder) : folder(folder) {}
    ~TableMutexes() {
        for (const char* name : {"parts", "Parts", "b", "a", "Orders", "t", "seven", "eight", "plain", "first",
                                 "second", "every"}) {
            const std::u16string mutex = GlobalMutexName(folder.Path(std::string(name) + ".qst").c_str());
            platform_test::RemoveNamedMutex(mutex.c_str());
        }
    }
    const Folder& folder;
};

// A new database in a folder of its own, with an exclusive transaction.
struct Database {
    explicit Database(const char* what) : folder(what), mutexes(folder) {
        path = folder.Database();
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        SetExclusive(q);
    }
    uint64_t Create(const std::u16string& name, uint32_t id = 0, uint32_t lockOrder = 0, unsigned* out = nullptr,
                    const char16_t* indexPath = nullptr) {
        SchemaSpec spec(name, {{Q::UINT32, 0, u"value"}});
        spec.schema.tableId = id;
        spec.schema.tableLockOrder = lockOrder;
        spec.schema.indexPath = indexPath;
        return q.CreateTable(&spec.schema, out);
    }
    Bytes Control() const { return ReadAll(Narrow(path)); }
    Table* Open(uint32_t id) { return Table::Find(CQuarnixAccess::Record(q)->openTables, id); }

    Folder folder;
    TableMutexes mutexes;
    std::u16string path;
    CQuarnix q;
};

// The control file of a list with the commit mark (offset 36) set as a creation leaves it.
Bytes Expected(const List& list, uint32_t state) {
    Bytes bytes = ControlFile(list);
    Put32(bytes, 36, state);
    return bytes;
}

TEST(TableLife, ControlFileAfterCreateAttachAndRemove) {
    Database db("life_bytes");
    unsigned id = 0;
    ASSERT_EQ(db.Create(u"parts", 0, 0, &id), 0u) << Narrow(LastError(db.q));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(db.Control(), Expected(MakeList({{1, 1, "parts", ""}}), 1));
    ASSERT_NE(db.Open(1), nullptr);
    EXPECT_EQ(std::filesystem::file_size(db.folder.File("parts.qst")), 176u + 100 + 600);

    // b, then a: the records are in name order, the ID index in ID order.
    ASSERT_EQ(db.Create(u"b"), 0u);
    ASSERT_EQ(db.Create(u"a", 9, 0, &id), 0u);
    EXPECT_EQ(id, 9u);
    const List three = MakeList({{1, 1, "parts", ""}, {2, 2, "b", ""}, {9, 9, "a", ""}});
    EXPECT_EQ(db.Control(), Expected(three, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(three.area.data()) + 8, 1), "a");

    // Attaching a copy of the table file of parts under another name and a folder path.
    std::filesystem::copy_file(db.folder.File("parts.qst"), db.folder.File("Orders.qst"));
    ASSERT_EQ(db.q.AddTable(u"C:\\data\\Orders.QST", 0, nullptr, 0), 0u) << Narrow(LastError(db.q));
    const List four = MakeList({{1, 1, "parts", ""}, {2, 2, "b", ""}, {9, 9, "a", ""}, {10, 10, "Orders", ""}});
    EXPECT_EQ(db.Control(), Expected(four, 0));
    ASSERT_NE(db.Open(10), nullptr);
    EXPECT_EQ(std::u16string(db.Open(10)->schema->fields[0].name), u"value");

    ASSERT_EQ(db.q.RemoveTable(2, false), 0u);
    EXPECT_EQ(db.Control(), Expected(MakeList({{1, 1, "parts", ""}, {9, 9, "a", ""}, {10, 10, "Orders", ""}}), 0));
    EXPECT_TRUE(Exists(db.folder.File("b.qst")));
    EXPECT_EQ(db.Open(2), nullptr);
    ASSERT_EQ(db.q.RemoveTable(10, true), 0u);
    EXPECT_FALSE(Exists(db.folder.File("Orders.qst")));
    EXPECT_EQ(db.Open(10), nullptr);
    EXPECT_EQ(db.q.RemoveTable(10, true), EngineResult(ENGINE_TABLE_ID));
}

TEST(TableLife, IdsLockOrdersAndNames) {
    Database db("life_ids");
    ASSERT_EQ(db.Create(u"Parts"), 0u);
    std::filesystem::copy_file(db.folder.File("Parts.qst"), db.folder.File("parts.qst.copy"));
    EXPECT_EQ(db.q.AddTable(u"parts.qst", 0, nullptr, 0), EngineResult(ENGINE_TABLE_NAME));
    EXPECT_EQ(LastError(db.q), u"Unable to use table name - \"parts\".\r\nIt is either already in use or otherwise "
                               u"incorrect.");
    unsigned id = 0;
    ASSERT_EQ(db.Create(u"seven", 7, 0, &id), 0u);
    EXPECT_EQ(db.Open(7)->lockOrder, 7u);
    EXPECT_EQ(db.Create(u"again", 7), EngineResult(ENGINE_TABLE_ID));
    EXPECT_EQ(db.Create(u"other", 0, 7), EngineResult(ENGINE_TABLE_LOCK_ORDER));
    EXPECT_EQ(LastError(db.q), u"Unable to use table lock order 7.\nLock order is either in use or incorrect.");
    // A requested ID that is another table's lock order with no lock order given.
    ASSERT_EQ(db.Create(u"eight", 8, 5), 0u);
    EXPECT_EQ(db.Create(u"five", 5), EngineResult(ENGINE_TABLE_LOCK_ORDER));
    EXPECT_EQ(LastError(db.q), u"Unable to use table lock order 0.\nLock order is either in use or incorrect.");
    for (const char16_t* name : {u"", u"a/b", u"a\\b", u"..", u".", u"c:d", u"x\ty"})
        EXPECT_EQ(db.Create(name), EngineResult(ENGINE_TABLE_NAME)) << Narrow(name);
    EXPECT_EQ(db.q.AddTable(u"/elsewhere/..", 0, nullptr, 0), EngineResult(ENGINE_TABLE_NAME));
    EXPECT_EQ(db.q.AddTable(u"", 0, nullptr, 0), EngineResult(ENGINE_TABLE_NAME));
    EXPECT_EQ(db.q.AddTable(u"missing", 0, nullptr, 0), WindowsResult(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(db.Create(u"rel", 0, 0, nullptr, u"relative/folder"), EngineResult(ENGINE_INVALID_RANGE));
    // Nothing was listed by the refusals.
    EXPECT_EQ(Get32(db.Control(), 8), 3u);
}

TEST(TableLife, CallsCheckTheTransaction) {
    Database db("life_states");
    ASSERT_EQ(db.Create(u"t"), 0u);
    CQuarnix none;
    SchemaSpec spec(u"x", {{Q::INT32}});
    EXPECT_EQ(none.CreateTable(&spec.schema, nullptr), EngineResult(ENGINE_NO_TRANSACTION));
    EXPECT_EQ(none.OpenTable(1), EngineResult(ENGINE_NO_TRANSACTION));
    EXPECT_EQ(none.GetTableSchema(1, nullptr, nullptr), EngineResult(ENGINE_NO_TRANSACTION));
    EXPECT_EQ(none.AddTable(u"t", 0, nullptr, 0), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    EXPECT_EQ(none.RemoveTable(1, false), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    MetaData* md = CQuarnixAccess::Record(db.q);
    const uint64_t range = md->memberSlotOffset;
    md->memberSlotOffset = 0; // exclusive without its range
    EXPECT_EQ(db.q.CreateTable(&spec.schema, nullptr), EngineResult(ENGINE_TRANSACTION_NEEDED));
    EXPECT_EQ(db.q.RemoveTable(1, false), EngineResult(ENGINE_TRANSACTION_NEEDED));
    md->memberSlotOffset = range;
    md->transactionNumber = 9; // a shared member
    EXPECT_EQ(db.q.CreateTable(&spec.schema, nullptr), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    md->transactionNumber = 1;
    md->ownerThread += 1;
    EXPECT_EQ(db.q.OpenTable(1), EngineResult(ENGINE_OTHER_THREAD));
    EXPECT_EQ(db.q.CloseTable(1), EngineResult(ENGINE_OTHER_THREAD));
    md->ownerThread -= 1;
    EXPECT_EQ(db.q.OpenTable(30), EngineResult(ENGINE_NO_TABLE));
    EXPECT_EQ(db.q.GetTableSchema(1, nullptr, nullptr), EngineResult(ENGINE_INVALID_RANGE));
}

// The table, search and object members that change or read through the transaction, called
// from a thread other than the one that began it, answer OTHER_THREAD and change nothing: the
// table stays open with its one object.
TEST(TableLife, EveryMemberRefusesAnotherThread) {
    Database db("life_thread");
    ASSERT_EQ(db.Create(u"t", 1), 0u);
    Q::Object o{};
    ASSERT_EQ(db.q.NewObject(1, &o, 0), 0u);
    ASSERT_EQ(db.q.AddObject(1, &o, 0), 0u) << Narrow(LastError(db.q));
    const int64_t stored = o.objectId;
    const int32_t key = 0;
    const uint32_t data = 0;
    const struct {
        const char* member;
        std::function<uint64_t(Q&, Q::Object*)> call;
    } cases[] = {
        {"OpenTable", [](Q& q, Q::Object*) { return q.OpenTable(1); }},
        {"CloseTable", [](Q& q, Q::Object*) { return q.CloseTable(1); }},
        {"SearchIndex (two values)",
         [&](Q& q, Q::Object*) { return q.SearchIndex(1, 1, &key, &key, Q::EQUALTO, nullptr); }},
        {"SearchIndex (value, number)",
         [&](Q& q, Q::Object*) { return q.SearchIndex(1, 1, &key, 0u, Q::EQUALTO, nullptr); }},
        {"NewObject", [](Q& q, Q::Object* x) { return q.NewObject(1, x, 0); }},
        {"PutVariableValues", [](Q& q, Q::Object* x) { return q.PutVariableValues(1, x, 0); }},
        {"PutVariableValues (values)",
         [&](Q& q, Q::Object* x) { return q.PutVariableValues(1, &data, 4, 0, 1, x); }},
        {"ReadObject (index)",
         [&](Q& q, Q::Object* x) { return q.ReadObject(1, Q::FIRST, x, 0, nullptr, nullptr); }},
        {"ReadObject (ID)", [&](Q& q, Q::Object* x) { return q.ReadObject(1, stored, x); }},
        {"ReadObject (ID, flags)",
         [&](Q& q, Q::Object* x) { return q.ReadObject(1, stored, Q::NO_LOCK, x); }},
        {"DeleteObject (index)",
         [&](Q& q, Q::Object* x) { return q.DeleteObject(1, Q::FIRST, x, 0, nullptr, nullptr); }},
        {"DeleteObject (ID)", [&](Q& q, Q::Object* x) { return q.DeleteObject(1, stored, x); }},
        {"AddObject", [](Q& q, Q::Object* x) { return q.AddObject(1, x, 0); }},
        {"RewriteObject", [](Q& q, Q::Object* x) { return q.RewriteObject(1, x); }},
        {"RestoreObject", [&](Q& q, Q::Object*) { return q.RestoreObject(1, stored, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Q::Object x = o;
        uint64_t result = 0;
        std::thread([&] { result = c.call(db.q, &x); }).join();
        EXPECT_EQ(result, EngineResult(ENGINE_OTHER_THREAD));
    }
    // The owner still finds the table open with its one object.
    Q::Object read{};
    EXPECT_EQ(db.q.ReadObject(1, stored, Q::NO_LOCK, &read), 0u) << Narrow(LastError(db.q));
    EXPECT_EQ(read.objectId, stored);
}

TEST(TableLife, CloseOpenAndUncommittedChanges) {
    Database db("life_close");
    ASSERT_EQ(db.Create(u"t"), 0u);
    EXPECT_EQ(db.q.OpenTable(1), 0u); // already open
    EXPECT_EQ(db.q.CloseTable(1), 0u);
    EXPECT_EQ(db.Open(1), nullptr);
    EXPECT_EQ(db.q.CloseTable(1), EngineResult(ENGINE_TABLE_NOT_OPEN));
    EXPECT_EQ(LastError(db.q), u"Table (ID = 1) is not currently open.");
    unsigned size = 0;
    EXPECT_EQ(db.q.GetTableSchema(1, nullptr, &size), EngineResult(ENGINE_TABLE_NOT_OPEN));
    ASSERT_EQ(db.q.OpenTable(1), 0u);
    Table* table = db.Open(1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->objectIdBase, 264u);
    EXPECT_EQ(table->variableOffset, 10u);
    UInt64AVLTree::InsertWithKey(new UInt64AVLTree, &table->addedObjects, 1);
    EXPECT_EQ(db.q.CloseTable(1), EngineResult(ENGINE_PENDING_CHANGES));
    EXPECT_NE(db.Open(1), nullptr);
    UInt64AVLTree::DeleteTree(table->addedObjects);
    table->addedObjects = nullptr;
    EXPECT_EQ(db.q.CloseTable(1), 0u);
}

TEST(TableLife, OpeningAnOldVersionLeavesTheTableClosed) {
    Database db("life_version");
    ASSERT_EQ(db.Create(u"t"), 0u);
    ASSERT_EQ(db.q.CloseTable(1), 0u);
    Bytes file = ReadAll(db.folder.File("t.qst"));
    Put16(file, 6, 4);
    WriteAll(db.folder.File("t.qst"), file);
    EXPECT_EQ(db.q.OpenTable(1), EngineResult(ENGINE_TABLE_VERSION));
    EXPECT_EQ(db.Open(1), nullptr);
    EXPECT_EQ(ReadAll(db.folder.File("t.qst")), file);
}

TEST(TableLife, SchemaCopyOut) {
    Database db("life_schema");
    std::filesystem::create_directories(db.folder.File("idx"));
    const std::u16string idx = db.folder.Path("idx");
    SchemaSpec spec(u"parts", {{Q::UINT32, 0, u"id"}, {Q::USTR, 10, u"name"}}, {{Q::B_TREE, {{1, 0}}}});
    spec.schema.indexPath = idx.c_str();
    ASSERT_EQ(db.q.CreateTable(&spec.schema, nullptr), 0u) << Narrow(LastError(db.q));
    EXPECT_EQ(spec.Field(1).offset, 4u); // the caller's records were completed
    EXPECT_EQ(spec.Index(0).flags, Q::VARIABLE_KEY);
    unsigned size = 0;
    ASSERT_EQ(db.q.GetTableSchema(1, nullptr, &size), 0u);
    const uint32_t block = db.Open(1)->schemaSize;
    EXPECT_EQ(size, block + 2 * (5 + 1) + 2 * (idx.size() + 1 + 1));
    std::vector<uint64_t> buffer(size / 8 + 2, ~0ull);
    auto* copy = reinterpret_cast<Q::Schema*>(buffer.data());
    unsigned used = size - 1;
    EXPECT_EQ(db.q.GetTableSchema(1, copy, &used), WindowsResult(ERROR_INSUFFICIENT_BUFFER));
    used = size + 6;
    ASSERT_EQ(db.q.GetTableSchema(1, copy, &used), 0u);
    EXPECT_EQ(used, size);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(buffer.data())[size + 5], 0); // the tail is zeroed
    // Every pointer points into the copy.
    const auto* bytes = reinterpret_cast<const uint8_t*>(copy);
    const auto inside = [&](const void* p) {
        return static_cast<const uint8_t*>(p) >= bytes && static_cast<const uint8_t*>(p) < bytes + size;
    };
    EXPECT_TRUE(inside(copy->tableName) && inside(copy->indexPath) && inside(copy->fields) && inside(copy->indexes));
    EXPECT_TRUE(inside(copy->fields[1].name) && inside(copy->indexes[0].segments));
    EXPECT_EQ(std::u16string(copy->tableName), u"parts");
    EXPECT_EQ(std::u16string(copy->indexPath), idx + u"/");
    EXPECT_EQ(copy->tableId, 1u);
    table_test::ExpectSameSchema(*copy, spec.schema);

    // A table of the database folder has no index path in its copy.
    ASSERT_EQ(db.Create(u"plain"), 0u);
    ASSERT_EQ(db.q.GetTableSchema(2, nullptr, &size), 0u);
    EXPECT_EQ(size, db.Open(2)->schemaSize + 2 * 6);
    std::vector<uint64_t> plain(size / 8 + 1);
    ASSERT_EQ(db.q.GetTableSchema(2, reinterpret_cast<Q::Schema*>(plain.data()), nullptr), 0u);
    EXPECT_EQ(reinterpret_cast<Q::Schema*>(plain.data())->indexPath, nullptr);

    // Removing with its files deletes the index and memory files in the index folder.
    WriteAll(db.folder.File("idx/parts.qsi"), Bytes(10, 1));
    WriteAll(db.folder.File("idx/parts.qsm"), Bytes(10, 1));
    ASSERT_EQ(db.q.RemoveTable(1, true), 0u);
    for (const char* file : {"idx/parts.qsi", "idx/parts.qsm", "parts.qst"}) EXPECT_FALSE(Exists(db.folder.File(file)));
}

// A database created here, a table with one index of each kind, the database closed and opened
// again in another process, which reads the same schema back.
TEST(TableLife, SchemaSurvivesAnotherProcess) {
    Folder folder("life_reopen");
    TableMutexes mutexes(folder);
    const std::u16string path = folder.Database();
    SchemaSpec spec(u"every",
                    {{Q::UINT32, 0, u"id"},
                     {Q::RECT, 0, u"box"},
                     {Q::DATE, 0, u"from"},
                     {Q::DATE, 0, u"to"},
                     {Q::ASTR, 12, u"text"},
                     {Q::USTR, 12, u"wide"},
                     {Q::PATTERN2D, 20, u"shape"}},
                    {{Q::B_TREE, {{0, 0}, {-1, 0}}},
                     {Q::S_TREE, {{1, 0}}},
                     {Q::A_LIST, {{4, Q::TOKEN_FIELD}}, 10},
                     {Q::W_LIST, {{5, Q::TOKEN_FIELD}}},
                     {Q::T_TREE, {{2, 0}, {3, 0}}},
                     {Q::PATTERN, {{6, 0}}}});
    spec.schema.indexLockOrder = 1;
    {
        CQuarnix q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        SetExclusive(q);
        ASSERT_EQ(q.CreateTable(&spec.schema, nullptr), 0u) << Narrow(LastError(q));
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    const int code = core_test::Child([&](int) {
                         CQuarnix q;
                         if (q.OpenDatabase(path.c_str()) != 0) return 3;
                         SetLockFree(q);
                         if (q.OpenTable(1) != 0) return 4;
                         unsigned size = 0;
                         if (q.GetTableSchema(1, nullptr, &size) != 0) return 5;
                         std::vector<uint64_t> buffer(size / 8 + 1);
                         auto* copy = reinterpret_cast<Q::Schema*>(buffer.data());
                         if (q.GetTableSchema(1, copy, &size) != 0) return 6;
                         table_test::ExpectSameSchema(*copy, spec.schema);
                         return ::testing::Test::HasFailure() ? 7 : 0;
                     }).Join();
    EXPECT_EQ(code, 0);
}

// ----- children stopped at every write --------------------------------------------------------

// What a later opener finds after a change stopped at its k-th write or flush: the list
// holds the table and its file, or neither.
struct Stopped {
    bool listed;
    bool file;
};

Stopped ReopenAfter(const std::u16string& path, const Folder& folder, const std::string& name, uint32_t id) {
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u);
    SetExclusive(q);
    std::vector<uint8_t> members;
    unsigned size = 0, count = 0;
    EXPECT_EQ(FetchMembers(q, &members, &size, &count), 0u) << Narrow(LastError(q));
    Stopped s{false, Exists(folder.File(name + ".qst"))};
    for (unsigned i = 0; i < count; ++i)
        if (Members(members)[i].tableId == id) s.listed = true;
    if (s.listed) {
        EXPECT_EQ(q.OpenTable(id), 0u) << Narrow(LastError(q));
    }
    const Bytes control = ReadAll(folder.File("db.qsc"));
    EXPECT_EQ(Get32(control, 40), 0u) << "journal left";
    EXPECT_EQ(control.size(), Get32(control, 16)) << "member slots left";
    return s;
}

// A lock-free reader in another process that lists the tables until the stop file appears:
// exit 0 when every listing it got named only the two tables of the crash test (a listing may
// also be refused while the list is rewritten), else the number of the failure.
int ListWhileChanging(const std::u16string& path, const std::string& ready, const std::string& stop) {
    CQuarnix q;
    if (q.OpenDatabase(path.c_str()) != 0) return 3;
    SetLockFree(q);
    WriteAll(ready, Bytes(1, 1));
    int listings = 0;
    while (!Exists(stop) || listings == 0) {
        std::vector<uint8_t> members;
        unsigned size = 0, count = 0;
        const uint64_t r = FetchMembers(q, &members, &size, &count);
        // The test also rewrites the control file under the reader between the runs.
        if (r != 0) continue;
        if (count > 2) return 5;
        for (unsigned i = 0; i < count; ++i) {
            const std::u16string name = Members(members)[i].tableName;
            if (name != u"first" && name != u"second") return 6;
        }
        ++listings;
    }
    return 0;
}

// Each change is stopped after every write and flush, once as a process that dies (its writes
// stay) and once as a machine that loses its power (what no flush made durable is lost).  The
// next opener finds the list whole and the file ending at the member slots, also while the
// reader keeps the database open (so that the opener runs no first-opener recovery).
TEST(TableLifeCrash, CreateAndRemoveStoppedAtEveryWrite) {
    for (const auto crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLoss})
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "remove" : "create");
        SCOPED_TRACE(crash == platform_test::Crash::PowerLoss ? "power loss" : "process end");
        Folder folder(remove ? "life_crash_remove" : "life_crash_create");
        TableMutexes mutexes(folder);
        const std::u16string path = folder.Database();
        {
            CQuarnix q;
            ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
            SetExclusive(q);
            SchemaSpec spec(u"first", {{Q::UINT32}});
            ASSERT_EQ(q.CreateTable(&spec.schema, nullptr), 0u);
            if (remove) {
                SchemaSpec second(u"second", {{Q::UINT32}, {Q::ASTR, 4, u"s"}}, {{Q::B_TREE, {{1, 0}}}});
                ASSERT_EQ(q.CreateTable(&second.schema, nullptr), 0u);
            }
        }
        const Bytes control = ReadAll(folder.File("db.qsc"));
        const Bytes first = ReadAll(folder.File("first.qst"));
        // The reader opens before the runs begin: they rewrite the control file under it.
        core_test::Child reader(
            [&](int) { return ListWhileChanging(path, folder.File("ready"), folder.File("stop")); });
        for (int wait = 0; !Exists(folder.File("ready")); ++wait) {
            ASSERT_LT(wait, 60000) << "the reader did not open the database";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const Bytes second = remove ? ReadAll(folder.File("second.qst")) : Bytes();
        bool done = false;
        int sawBefore = 0, sawAfter = 0;
        for (uint64_t k = 1; !done && k < 60; ++k) {
            SCOPED_TRACE("k " + std::to_string(k));
            WriteAll(folder.File("db.qsc"), control);
            WriteAll(folder.File("first.qst"), first);
            std::filesystem::remove(folder.File("second.qst"));
            if (remove) WriteAll(folder.File("second.qst"), second);
            const int code = core_test::Child([&](int) {
                                 CQuarnix q;
                                 if (q.OpenDatabase(path.c_str()) != 0) return 3;
                                 SetExclusive(q);
                                 platform_test::ResetCounters();
                                 platform_test::FaultPlan plan;
                                 plan.at = k;
                                 plan.crash = crash;
                                 platform_test::SetFaultPlan(plan);
                                 uint64_t r;
                                 if (remove) {
                                     r = q.RemoveTable(2, true);
                                 } else {
                                     SchemaSpec spec(u"second", {{Q::UINT32}, {Q::ASTR, 4, u"s"}},
                                                     {{Q::B_TREE, {{1, 0}}}});
                                     r = q.CreateTable(&spec.schema, nullptr);
                                 }
                                 platform_test::SetFaultPlan(platform_test::FaultPlan{});
                                 return r == 0 ? 0 : 5;
                             }).Join();
            // 88: a power loss at a flush, where nothing unflushed was left to lose.
            ASSERT_TRUE(code == 86 || code == 88 || code == 0) << "k " << k << " code " << code;
            done = code == 0;
            const Stopped s = ReopenAfter(path, folder, "second", 2);
            // A listed table has its file; a table not listed has none after a creation.
            if (s.listed) {
                EXPECT_TRUE(s.file) << "k " << k;
            } else if (!remove) {
                EXPECT_FALSE(s.file) << "k " << k;
            }
            (s.listed == remove ? sawBefore : sawAfter) += 1;
        }
        WriteAll(folder.File("stop"), Bytes(1, 1));
        EXPECT_EQ(reader.Join(), 0);
        EXPECT_TRUE(done);
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 0);
    }
}

} // namespace
