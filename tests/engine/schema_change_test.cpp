// Schema change and table rebuild: the call's state checks, fields carried through a field map
// and by position, the table list kept or rewritten with the new identity, the temporary names,
// unique-key clashes with and without SKIP_ERRORING_OBJECTS, the rebuilt object-ID table and
// deleted-ID list, the log block under cyclical logging, a failed conversion that leaves
// everything as it was, a rename or a move that would stop in its switch refused before any
// write, and the upgrade of a version 1.4 table file built byte by byte.
#include "core/controlfile.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/table_test_util.h"
#include "engine/table_v14_file.h"
#include "format/tablefile_format.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "format/logfile_format.h"
#include "log/logfile.h"
#include "table/logreplay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ctl_test;
using table_test::FieldDesc;
using table_test::SchemaSpec;
using Q = CQuarnix;

constexpr uint32_t NO_SOURCE = 0xFFFFFFFF;

// A database with table "Orders": {INT32 n, INT32 m, ASTR text} and a unique B+Tree on n.
class Orders {
public:
    Orders(const char* what, int count, bool cyclical = false) : folder(what) {
        path = folder.Database();
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        SchemaSpec spec(u"Orders", {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}, {Q::ASTR, 0, u"text"}},
                        {{Q::B_TREE, {{0, 0}}}});
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        for (int i = 1; i <= count; ++i) {
            EXPECT_EQ(Add(i, i % 7, "text " + std::to_string(i)), 0u) << U8(LastError(q));
        }
        EXPECT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
    }
    ~Orders() {
        q.EndTransaction();
        q.CloseDatabase();
    }
    uint64_t Add(int32_t n, int32_t m, const std::string& text) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        if (uint64_t r = fixtures::PutIntAndText(q, tableId, &o, 0, n, text)) return r;
        std::memcpy(o.data + 4, &m, 4);
        return q.AddObject(tableId, &o, 0);
    }
    std::string Check(const std::vector<uint32_t>& tables) {
        return db_check::CheckDatabase(q, folder.path(), "db", tables, nullptr);
    }

    Folder folder;
    std::u16string path;
    Q q;
    unsigned tableId = 0;
};

// The schema of table "Orders" after the change used by most tests: {INT64 n, INT16 m, ASTR
// text, USTR note} with a unique B+Tree on n.
struct Changed {
    SchemaSpec spec{u"Orders",
                    {{Q::INT64, 0, u"n"}, {Q::INT16, 0, u"m"}, {Q::ASTR, 0, u"text"}, {Q::USTR, 0, u"note"}},
                    {{Q::B_TREE, {{0, 0}}}}};
    Changed() { spec.schema.tableName = nullptr; }
};

int64_t Int(const Q::Object& o, uint32_t offset, uint32_t bytes) {
    int64_t v = 0;
    std::memcpy(&v, o.data + offset, bytes);
    if (bytes < 8 && (v >> (8 * bytes - 1)) & 1) v -= int64_t{1} << (8 * bytes);
    return v;
}

TEST(SchemaChange, StateChecksComeFirst) {
    Orders db("sc_state", 3);
    Changed changed;
    // Shared transaction: 4.  Exclusive without a held range: 5.
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    ASSERT_EQ(db.q.BeginTransaction(Q::SHARED, 1000), 0u);
    ASSERT_EQ(db.q.OpenTable(db.tableId), 0u);
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    ASSERT_EQ(db.q.BeginTransaction(static_cast<Q::Mode>(Q::EXCLUSIVE | Q::NO_LOCK), 1000), 0u);
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}),
              EngineResult(ENGINE_TRANSACTION_NEEDED));
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    // Uncommitted addition: 41; a table that is not open: 6.
    ASSERT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}),
              EngineResult(ENGINE_TABLE_NOT_OPEN));
    ASSERT_EQ(db.q.OpenTable(db.tableId), 0u);
    ASSERT_EQ(db.Add(100, 1, "x"), 0u);
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}),
              EngineResult(ENGINE_PENDING_CHANGES));
    ASSERT_EQ(db.q.AbortTransaction(true), 0u);
    EXPECT_EQ(db.Check({db.tableId}), "");
}

TEST(SchemaChange, FieldsFollowTheMapIntoNewTypesAndPlaces) {
    Orders db("sc_map", 40);
    Changed changed;
    // n <- n, m <- m (INT32 to INT16), text <- text, note <- text (ASTR to USTR).
    const uint32_t map[] = {0, 1, 2, 2};
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, map, Q::Parameter{}), 0u) << U8(LastError(db.q));
    const Q::SchemaField* f = changed.spec.schema.fields;
    for (int i = 1; i <= 40; ++i) {
        Q::Object o{};
        const int64_t key = i;
        ASSERT_EQ(db.q.ReadObject(db.tableId, Q::EQUALTO, &o, 1, &key, nullptr), 0u) << i << U8(LastError(db.q));
        EXPECT_EQ(o.objectId, i);
        EXPECT_EQ(Int(o, f[0].offset, 8), i);
        EXPECT_EQ(Int(o, f[1].offset, 2), i % 7);
        const char* text = reinterpret_cast<const char*>(o.variableData);
        EXPECT_EQ(std::string(text), "text " + std::to_string(i));
        std::u16string note;
        for (const char* p = text + std::strlen(text) + 1; p[0] || p[1]; p += 2)
            note += static_cast<char16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
        EXPECT_EQ(U8(note), "text " + std::to_string(i));
    }
    // Without a map the fields follow by position: the fixed ones, then the variable ones.
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    Q::Object o{};
    ASSERT_EQ(db.q.ReadObject(db.tableId, 5, &o), 0u);
    EXPECT_EQ(Int(o, f[0].offset, 8), 5);
    EXPECT_EQ(db.Check({db.tableId}), "");
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    EXPECT_FALSE(Exists(db.folder.File("Orders0000.qst")));
    EXPECT_FALSE(Exists(db.folder.File("Orders0000.qsi")));
}

TEST(SchemaChange, SameIdentityKeepsTheTableListByteForByte) {
    Orders db("sc_same", 5);
    SchemaSpec other(u"Other", {{Q::INT32, 0, u"x"}});
    unsigned otherId = 0;
    ASSERT_EQ(db.q.CreateTable(&other.schema, &otherId), 0u);
    const Bytes before = ReadAll(db.folder.File("db.qsc"));
    Changed changed;
    // The database folder written in other letter case counts as the database folder.
    std::string upper = db.folder.path() + "/";
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::u16string folder = U16(upper);
    changed.spec.schema.indexPath = folder.c_str();
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    const Bytes after = ReadAll(db.folder.File("db.qsc"));
    const uint32_t slots = Get32(before, 16);
    ASSERT_EQ(Get32(after, 16), slots);
    EXPECT_TRUE(std::equal(before.begin() + 76, before.begin() + slots, after.begin() + 76));
    EXPECT_EQ(db.Check({db.tableId, otherId}), "");
}

TEST(SchemaChange, NewIdentityIsCheckedAndListedInOrder) {
    Orders db("sc_ident", 4);
    unsigned idA = 0, idC = 0;
    SchemaSpec a(u"A", {{Q::INT32, 0, u"x"}}), c(u"C", {{Q::INT32, 0, u"x"}});
    ASSERT_EQ(db.q.CreateTable(&a.schema, &idA), 0u);
    ASSERT_EQ(db.q.CreateTable(&c.schema, &idC), 0u);
    struct Clash {
        const char16_t* name;
        uint32_t id, order;
        EngineCode code;
    };
    for (const Clash& clash : {Clash{u"c", 0, 0, ENGINE_TABLE_NAME}, Clash{nullptr, idA, 0, ENGINE_TABLE_ID},
                               Clash{nullptr, 0, idC, ENGINE_TABLE_LOCK_ORDER}}) {
        Changed changed;
        changed.spec.schema.tableName = clash.name;
        changed.spec.schema.tableId = clash.id;
        changed.spec.schema.tableLockOrder = clash.order;
        EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), EngineResult(clash.code));
    }
    // "Orders" renamed to "B" with ID 40: listed between "A" and "C", ID index ascending.
    Changed changed;
    changed.spec.schema.tableName = u"B";
    changed.spec.schema.tableId = 40;
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    EXPECT_EQ(db.q.OpenTable(db.tableId), EngineResult(ENGINE_NO_TABLE));
    Q::Object o{};
    EXPECT_EQ(db.q.ReadObject(40, 3, &o), 0u);
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    const uint32_t count = Get32(control, 8), units = Get32(control, 12);
    ASSERT_EQ(count, 3u);
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
    for (uint32_t at = 76, i = 0; i < count; ++i) {
        std::string name;
        uint32_t p = at + 8;
        for (; Get16(control, p); p += 2) name += static_cast<char>(Get16(control, p));
        p += 2;
        while (Get16(control, p)) p += 2;
        names.push_back(name);
        at = p + 2;
    }
    for (uint32_t i = 0; i < count; ++i) ids.push_back(Get32(control, 76 + 2 * units + 8 * i));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{idA, idC, 40}));
    EXPECT_TRUE(Exists(db.folder.File("B.qst")));
    EXPECT_FALSE(Exists(db.folder.File("Orders.qst")));
    EXPECT_FALSE(Exists(db.folder.File("Orders.qsi")));
    EXPECT_EQ(db.Check({idA, idC, 40}), "");
}

// What would stop the switch of a rename or a move, found before anything is written: a file
// already under the new name (no listed table's) or the new index name answers
// ERROR_FILE_EXISTS (a link or a folder there, which are never opened, the access-denied
// error), a new index folder that is not there ERROR_PATH_NOT_FOUND; the control file is as it
// was and the table stays open and readable.  Once the way is clear the change goes through.
TEST(SchemaChange, WhatWouldStopTheSwitchIsFoundBeforeAnyWrite) {
    // A name standing at the new index file's place in the new index folder (someone else's
    // in a shared folder) used to fail the switch after the change had gone forward, and every
    // later opener of the database failed to finish it.
    enum Planted { NOTHING, PLANTED_FILE, PLANTED_LINK, PLANTED_FOLDER };
    struct Case {
        const char* name;
        const char16_t* newName;
        const char* folder; // the new index folder, a subfolder of the database folder
        uint64_t result;
        Planted planted = NOTHING; // at idx/Orders.qsi, idx made first
    };
    const Case cases[] = {
        {"a file under the new name", u"B", nullptr, WindowsResult(ERROR_FILE_EXISTS)},
        {"no new index folder", nullptr, "idx", WindowsResult(ERROR_PATH_NOT_FOUND)},
        {"an empty file under the new index name", nullptr, "idx", WindowsResult(ERROR_FILE_EXISTS), PLANTED_FILE},
        {"a link under the new index name", nullptr, "idx", WindowsResult(ERROR_ACCESS_DENIED), PLANTED_LINK},
        {"a folder under the new index name", nullptr, "idx", WindowsResult(ERROR_ACCESS_DENIED), PLANTED_FOLDER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orders db("sc_in_the_way", 4);
        const std::string stray = db.folder.File("B.qst");
        if (c.newName) WriteAll(stray, Bytes(100, 0x5A));
        const std::string planted = db.folder.File("idx/Orders.qsi");
        if (c.planted != NOTHING) std::filesystem::create_directories(db.folder.File("idx"));
        if (c.planted == PLANTED_FILE) WriteAll(planted, Bytes());
        if (c.planted == PLANTED_LINK) std::filesystem::create_symlink(db.folder.File("elsewhere"), planted);
        if (c.planted == PLANTED_FOLDER) std::filesystem::create_directories(planted);
        const std::u16string folder = c.folder ? U16(db.folder.File(c.folder) + "/") : u"";
        const Bytes control = ReadAll(db.folder.File("db.qsc"));
        Changed changed;
        changed.spec.schema.tableName = c.newName;
        changed.spec.schema.indexPath = c.folder ? folder.c_str() : nullptr;
        EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), c.result);
        EXPECT_EQ(ReadAll(db.folder.File("db.qsc")), control);
        Q::Object o{};
        EXPECT_EQ(db.q.ReadObject(db.tableId, 3, &o), 0u) << "the old table stays open and readable";
        if (c.newName) std::filesystem::remove(stray);
        if (c.planted != NOTHING) std::filesystem::remove(planted);
        if (c.folder) std::filesystem::create_directories(db.folder.File(c.folder));
        ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u)
            << U8(LastError(db.q));
        EXPECT_EQ(Exists(db.folder.File("B.qst")), c.newName != nullptr);
        EXPECT_EQ(Exists(db.folder.File("Orders.qst")), c.newName == nullptr);
        EXPECT_EQ(Exists(db.folder.File("idx/Orders.qsi")), c.folder != nullptr);
        EXPECT_EQ(db.Check({db.tableId}), "");
        if (HasFailure()) return;
    }
}

// A new name that differs from the old one only in letter case renames the table, keeping or
// changing its ID: the list, the schema and the files take the new spelling.
TEST(SchemaChange, RenameInLetterCaseOnly) {
    for (const uint32_t newId : {0u, 40u}) {
        SCOPED_TRACE(newId);
        Orders db(newId ? "sc_case_id" : "sc_case", 4);
        Changed changed;
        changed.spec.schema.tableName = u"ORDERS";
        changed.spec.schema.tableId = newId;
        ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u)
            << U8(LastError(db.q));
        const unsigned id = newId ? newId : db.tableId;
        EXPECT_TRUE(Exists(db.folder.File("ORDERS.qst")));
        EXPECT_TRUE(Exists(db.folder.File("ORDERS.qsi")));
        EXPECT_FALSE(Exists(db.folder.File("Orders.qst")));
        EXPECT_FALSE(Exists(db.folder.File("Orders.qsi")));
        // Read back by another session: the listed name and the objects.
        Q other;
        ASSERT_EQ(other.OpenDatabase(db.path.c_str()), 0u);
        ASSERT_EQ(other.BeginTransaction(Q::LOCK_FREE, 1000), 0u);
        ASSERT_EQ(other.OpenTable(id), 0u) << U8(LastError(other));
        uint32_t size = 0;
        ASSERT_EQ(other.GetTableSchema(id, nullptr, &size), 0u);
        std::vector<uint64_t> buffer(size / 8 + 1);
        auto* schema = reinterpret_cast<Q::Schema*>(buffer.data());
        ASSERT_EQ(other.GetTableSchema(id, schema, &size), 0u);
        EXPECT_EQ(U8(schema->tableName), "ORDERS");
        for (long long object = 1; object <= 4; ++object) {
            Q::Object o{};
            EXPECT_EQ(other.ReadObject(id, object, Q::NO_LOCK, &o), 0u) << object;
            EXPECT_EQ(Int(o, schema->fields[0].offset, 8), object);
        }
        other.EndTransaction();
        other.CloseDatabase();
        EXPECT_EQ(db.Check({id}), "");
    }
}

TEST(SchemaChange, TemporaryNameSkipsAnExistingFile) {
    Orders db("sc_temp", 3);
    const Bytes stranger = {1, 2, 3};
    WriteAll(db.folder.File("Orders0000.qst"), stranger);
    Changed changed;
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    EXPECT_EQ(ReadAll(db.folder.File("Orders0000.qst")), stranger);
    EXPECT_FALSE(Exists(db.folder.File("Orders0001.qst")));
    EXPECT_FALSE(Exists(db.folder.File("Orders0001.qsi")));
    std::filesystem::remove(db.folder.File("Orders0000.qst"));
    EXPECT_EQ(db.Check({db.tableId}), "");
}

// A file under the temporary index name (without its table file) is someone else's: the change
// is refused naming it, and it is left as it is (the change used to open it as its own and, on
// the failure, delete it).
TEST(SchemaChange, AStrangerUnderTheTemporaryIndexNameIsRefusedAndLeftAlone) {
    Orders db("sc_temp_index", 3);
    const Bytes stranger = {1, 2, 3};
    const std::string path = db.folder.File("Orders0000.qsi");
    WriteAll(path, stranger);
    Changed changed;
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}),
              WindowsResult(ERROR_FILE_EXISTS));
    EXPECT_NE(LastError(db.q).find(U16(path)), std::u16string::npos) << U8(LastError(db.q));
    EXPECT_EQ(ReadAll(path), stranger);
    EXPECT_FALSE(Exists(db.folder.File("Orders0000.qst")));
    Q::Object o{};
    EXPECT_EQ(db.q.ReadObject(db.tableId, 2, &o), 0u);
    std::filesystem::remove(path);
    EXPECT_EQ(db.Check({db.tableId}), "");
}

TEST(SchemaChange, UniqueClashFailsOrLeavesTheLaterObjectOut) {
    Orders db("sc_clash", 10);
    // A unique index on m: objects 1 and 8 both hold m = 1.
    SchemaSpec unique(u"Orders", {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}, {Q::ASTR, 0, u"text"}},
                      {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}}}});
    const Bytes table = ReadAll(db.folder.File("Orders.qst"));
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &unique.schema, nullptr, Q::Parameter{}), EngineResult(ENGINE_DUPLICATE_KEY));
    EXPECT_EQ(ReadAll(db.folder.File("Orders.qst")), table);
    EXPECT_FALSE(Exists(db.folder.File("Orders0000.qst")));
    EXPECT_FALSE(Exists(db.folder.File("Orders0000.qsi")));
    Q::Object o{};
    EXPECT_EQ(db.q.ReadObject(db.tableId, 8, &o), 0u) << "the old table stays open and readable";

    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &unique.schema, nullptr, Q::SKIP_ERRORING_OBJECTS), 0u)
        << U8(LastError(db.q));
    std::map<uint32_t, db_check::TableContents> contents;
    EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, &contents), "");
    const db_check::TableContents& t = contents[db.tableId];
    EXPECT_EQ(t.objects.size(), 7u); // m = 0..6 once each: objects 1 to 7 stay
    EXPECT_EQ(t.issued, 7u);
    EXPECT_NE(db.q.ReadObject(db.tableId, 8, &o), 0u);
    EXPECT_EQ(db.q.ReadObject(db.tableId, 7, &o), 0u);
}

TEST(SchemaChange, RebuildCompactsAndListsTheUnusedIdsBelowTheHighest) {
    Orders db("sc_rebuild", 12);
    for (long long id : {12, 11, 3, 7, 5}) {
        Q::Object o{};
        ASSERT_EQ(db.q.DeleteObject(db.tableId, id, &o), 0u);
    }
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, nullptr, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    std::map<uint32_t, db_check::TableContents> contents;
    EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId}, &contents), "");
    const db_check::TableContents& t = contents[db.tableId];
    EXPECT_EQ(t.issued, 10u);
    EXPECT_EQ(t.deleted, (std::vector<uint64_t>{3, 5, 7}));
    EXPECT_EQ(t.objects.size(), 7u);
    Q::Object o{};
    const int32_t key = 9;
    ASSERT_EQ(db.q.ReadObject(db.tableId, Q::EQUALTO, &o, 1, &key, nullptr), 0u);
    EXPECT_EQ(o.objectId, 9);
    // The rebuilt table takes new objects.
    ASSERT_EQ(db.Add(50, 1, "new"), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    EXPECT_EQ(db.Check({db.tableId}), "");
}

// The blocks of the log files of a folder.
size_t LogBlocks(const Folder& folder, std::vector<db_check::LogBlock>* blocks) {
    blocks->clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.substr(name.size() - 4) != ".qsl") continue;
        std::vector<db_check::LogBlock> more;
        db_check::CheckLogImage(ReadAll(entry.path().string()), name != "db.qsl", &more);
        blocks->insert(blocks->end(), more.begin(), more.end());
    }
    return blocks->size();
}

TEST(SchemaChange, CyclicalLoggingWritesOneBlockOfKind39) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical);
        Orders db(cyclical ? "sc_log_on" : "sc_log_off", 4, cyclical);
        std::vector<db_check::LogBlock> before, after;
        LogBlocks(db.folder, &before);
        Changed changed;
        ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{}), 0u)
            << U8(LastError(db.q));
        LogBlocks(db.folder, &after);
        ASSERT_EQ(after.size(), before.size() + (cyclical ? 1 : 0));
        if (!cyclical) continue;
        const db_check::LogBlock& block = after.back();
        EXPECT_EQ(block.entries, 1u);
        EXPECT_EQ(block.transaction, 1u);
        Bytes log;
        for (const auto& entry : std::filesystem::directory_iterator(db.folder.path()))
            if (entry.path().extension() == ".qsl") {
                Bytes file = ReadAll(entry.path().string());
                if (file.size() >= block.offset + 48) log = file;
            }
        ASSERT_GE(log.size(), block.offset + 48);
        EXPECT_EQ(std::string(log.begin() + block.offset + 32, log.begin() + block.offset + 36), "QRNS");
        EXPECT_EQ(Get32(log, block.offset + 36), db.tableId);
        EXPECT_EQ(Get32(log, block.offset + 40), 39u);
        EXPECT_GT(Get32(log, block.offset + 44), 56u); // the serialised schema's size
    }
}

// The logged schema change replayed into a copy of the database taken before it (as a replica
// receives it): the copy gets the new schema with the objects converted by the logged field
// map; a second replay finds the change in place and changes nothing.
TEST(SchemaChange, TheLoggedChangeReplaysIntoACopyOnce) {
    Orders db("sc_replay", 12, true);
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    ASSERT_EQ(db.q.CloseDatabase(), 0u);
    Folder copy("sc_replay_copy");
    const std::u16string copyPath = copy.Database();
    for (const auto& entry : std::filesystem::directory_iterator(db.folder.path()))
        std::filesystem::copy_file(entry.path(), copy.File(entry.path().filename().string()));
    ASSERT_EQ(db.q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    ASSERT_EQ(db.q.OpenTable(db.tableId), 0u);
    Changed changed;
    changed.spec.schema.tableId = 30;
    const uint32_t map[] = {0, 1, NO_SOURCE, 2}; // the text moves to the note
    ASSERT_EQ(db.q.SetTableSchema(db.tableId, &changed.spec.schema, map, Q::Parameter{}), 0u) << U8(LastError(db.q));
    std::vector<db_check::LogBlock> blocks;
    ASSERT_GT(LogBlocks(db.folder, &blocks), 0u);
    const db_check::LogBlock block = blocks.back();
    std::string logName;
    for (const auto& entry : std::filesystem::directory_iterator(db.folder.path()))
        if (entry.path().extension() == ".qsl" && ReadAll(entry.path().string()).size() >= block.offset + block.length)
            logName = entry.path().string();
    ASSERT_FALSE(logName.empty());

    Q replica;
    ASSERT_EQ(replica.OpenDatabase(copyPath.c_str()), 0u);
    ASSERT_EQ(replica.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    MetaData* md = CQuarnixAccess::Record(replica);
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(U16(logName).c_str(), OPEN_EXISTING, &file), 0u);
    LogBlockHeader_tag head{};
    ASSERT_EQ(ReadFileAt(file, block.offset, &head, sizeof head), 0u);
    ASSERT_EQ(ReplayLogBlock(md, &md->openTables, file, head, block.offset, false), 0u) << U8(LastError(replica));
    const Q::SchemaField* f = changed.spec.schema.fields;
    for (long long id = 1; id <= 12; ++id) {
        Q::Object o{};
        ASSERT_EQ(replica.ReadObject(30, id, &o), 0u) << U8(LastError(replica));
        EXPECT_EQ(Int(o, f[0].offset, 8), id);
        EXPECT_EQ(Int(o, f[1].offset, 2), id % 7);
        const auto* text = reinterpret_cast<const char*>(o.variableData);
        EXPECT_EQ(text[0], 0);
        EXPECT_EQ(text[1], 't'); // the first unit of the note "text 1..."
    }
    EXPECT_EQ(ReplayLogBlock(md, &md->openTables, file, head, block.offset, false), 71u);
    CloseHandle(file);
    EXPECT_EQ(db_check::CheckDatabase(replica, copy.path(), "db", {30}, nullptr), "");
    ASSERT_EQ(replica.EndTransaction(), 0u);
    ASSERT_EQ(replica.CloseDatabase(), 0u);
}

TEST(SchemaChange, FailedConversionLeavesEverythingAsItWas) {
    Orders db("sc_cast", 5);
    SchemaSpec rect(u"Orders", {{Q::RECT, 0, u"n"}, {Q::ASTR, 0, u"text"}});
    SchemaSpec back(u"Orders", {{Q::INT32, 0, u"n"}});
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    const Bytes table = ReadAll(db.folder.File("Orders.qst"));
    const uint32_t map[] = {0, 2};
    EXPECT_EQ(db.q.SetTableSchema(db.tableId, &rect.schema, map, Q::Parameter{}), EngineResult(ENGINE_CAST));
    EXPECT_EQ(ReadAll(db.folder.File("Orders.qst")), table);
    const Bytes after = ReadAll(db.folder.File("db.qsc"));
    EXPECT_TRUE(std::equal(control.begin() + 76, control.begin() + Get32(control, 16), after.begin() + 76));
    EXPECT_EQ(Get32(after, 16), Get32(control, 16));
    Q::Object o{};
    EXPECT_EQ(db.q.ReadObject(db.tableId, 4, &o), 0u);
    EXPECT_EQ(Int(o, 0, 4), 4);
    EXPECT_EQ(db.Check({db.tableId}), "");
}

// ----- Version 1.4 table files ---------------------------------------------------------------

TEST(SchemaChange, RebuildUpgradesAVersion14File) {
    Orders db("sc_v14", 1);
    // Attaching reads the table: version 1.4 is refused until the file is rebuilt.
    WriteAll(db.folder.File("Older.qst"), table_test::Version14File());
    EXPECT_EQ(db.q.AddTable(u"Older", 20, nullptr, 20), EngineResult(ENGINE_TABLE_VERSION));
    std::filesystem::remove(db.folder.File("Older.qst"));
    // Listed through a version 1.5 file of the same name, which the old file then replaces.
    const Bytes old = table_test::Version14File();
    SchemaSpec placeholder(u"Old", {{Q::INT32, 0, u"x"}});
    placeholder.schema.tableId = 20;
    unsigned id = 0;
    ASSERT_EQ(db.q.CreateTable(&placeholder.schema, &id), 0u);
    ASSERT_EQ(db.q.CloseTable(id), 0u);
    WriteAll(db.folder.File("Old.qst"), old);
    ASSERT_EQ(db.q.SetTableSchema(id, nullptr, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    const Bytes upgraded = ReadAll(db.folder.File("Old.qst"));
    EXPECT_EQ(Get16(upgraded, 6), 5u);
    std::map<uint32_t, db_check::TableContents> contents;
    EXPECT_EQ(db_check::CheckDatabase(db.q, db.folder.path(), "db", {db.tableId, id}, &contents), "");
    EXPECT_EQ(contents[id].objects.size(), 2u);
    EXPECT_EQ(contents[id].deleted, (std::vector<uint64_t>{2}));
    uint32_t size = 0;
    ASSERT_EQ(db.q.GetTableSchema(id, nullptr, &size), 0u);
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* schema = reinterpret_cast<Q::Schema*>(buffer.data());
    ASSERT_EQ(db.q.GetTableSchema(id, schema, &size), 0u);
    ASSERT_EQ(schema->fieldTotal, 3u);
    for (const auto& [objectId, a, b, text] : {std::tuple<long long, int, int, std::string>{1, -2, 70000, "one"},
                                                std::tuple<long long, int, int, std::string>{3, 9, -5, "three"}}) {
        Q::Object o{};
        ASSERT_EQ(db.q.ReadObject(id, objectId, &o), 0u) << U8(LastError(db.q));
        EXPECT_EQ(Int(o, schema->fields[0].offset, 2), a);
        EXPECT_EQ(Int(o, schema->fields[1].offset, 4), b);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.variableData)), text);
    }
    // Version 1.3 is refused naming it.
    ASSERT_EQ(db.q.CloseTable(id), 0u);
    Bytes v13 = table_test::Version14File();
    Put16(v13, 6, 3);
    WriteAll(db.folder.File("Old.qst"), v13);
    EXPECT_EQ(db.q.SetTableSchema(id, nullptr, nullptr, Q::Parameter{}), EngineResult(ENGINE_TABLE_VERSION));
    EXPECT_NE(U8(LastError(db.q)).find("1.3"), std::string::npos) << U8(LastError(db.q));
    WriteAll(db.folder.File("Old.qst"), upgraded);
}

// Damaged words of a version 1.4 header or schema block: the rebuild refuses the file as corrupt
// before a stored size or count sizes a buffer past what the file holds.
TEST(SchemaChange, RebuildRefusesDamagedVersion14Sizes) {
    Orders db("sc_v14_damaged", 1);
    SchemaSpec placeholder(u"Old", {{Q::INT32, 0, u"x"}});
    placeholder.schema.tableId = 20;
    unsigned id = 0;
    ASSERT_EQ(db.q.CreateTable(&placeholder.schema, &id), 0u);
    ASSERT_EQ(db.q.CloseTable(id), 0u);
    constexpr uint32_t HUGE_SIZE = 0x04000000; // 64 MB, far past the file
    constexpr size_t SCHEMA = 168;            // the schema block's offset
    const struct {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"schema size and records start past the file",
         [](Bytes& f) {
             Put32(f, 12, HUGE_SIZE);
             Put32(f, 48, HUGE_SIZE + 168);
         }},
        {"records start past the file", [](Bytes& f) { Put32(f, 48, static_cast<uint32_t>(f.size()) + 8); }},
        {"records end past the file with a huge record",
         [](Bytes& f) {
             const uint32_t first = Get32(f, 48);
             f.resize(first + 512 * 1024, 0); // more than the copy reads ahead at a time
             Put32(f, first, HUGE_SIZE);
             Put32(f, first + 4, HUGE_SIZE - 16);
             Put32(f, 64, 2 * HUGE_SIZE);
         }},
        {"field records past the block", [](Bytes& f) { Put16(f, SCHEMA + 12, 0xFFFF); }},
        {"sub-field records past the block",
         [](Bytes& f) {
             Put32(f, SCHEMA + 36, Q::SUB_TABLE);
             Put16(f, SCHEMA + 36 + 12, 0x1000);
         }},
        {"index and segment records past the block",
         [](Bytes& f) {
             Put16(f, SCHEMA + 2, 1);
             Put16(f, SCHEMA + 12, 0);
             Put16(f, SCHEMA + 36 + 2, 0xFFFF);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = table_test::Version14File();
        c.damage(damaged);
        WriteAll(db.folder.File("Old.qst"), damaged);
        EXPECT_EQ(db.q.SetTableSchema(id, nullptr, nullptr, Q::Parameter{}), EngineResult(ENGINE_CORRUPT_TABLE))
            << U8(LastError(db.q));
    }
    // The sound file still upgrades after the refusals.
    WriteAll(db.folder.File("Old.qst"), table_test::Version14File());
    ASSERT_EQ(db.q.SetTableSchema(id, nullptr, nullptr, Q::Parameter{}), 0u) << U8(LastError(db.q));
    EXPECT_EQ(Get16(ReadAll(db.folder.File("Old.qst")), 6), 5u);
}

// Session 2: opens the database of `db`, reads object 1 of "Orders" in a lock-free transaction
// when `reads`, and closes; answers what failed ("" when nothing did).
std::string SecondSession(Orders& db, bool reads) {
    Q second;
    if (second.OpenDatabase(db.path.c_str()) != 0) return "open: " + U8(LastError(second));
    if (reads) {
        Q::Object o{};
        if (second.BeginTransaction(Q::LOCK_FREE, 1000) != 0 || second.OpenTable(db.tableId) != 0 ||
            second.ReadObject(db.tableId, 1, Q::NO_LOCK, &o) != 0 || second.EndTransaction() != 0)
            return "read: " + U8(LastError(second));
    }
    return second.CloseDatabase() == 0 ? "" : "close: " + U8(LastError(second));
}

template <typename F> std::string RunOnThread(F f) {
    std::string answer;
    std::thread([&] { answer = f(); }).join();
    return answer;
}

// A second engine object of this process that opens and closes the same database changes
// nothing that the first one holds: its open tables, its transaction, its locks and mutexes.
// Session 1 holds "Orders" open in an exclusive transaction ("Other" is listed but not open)
// while session 2 opens and closes; each call session 1 makes next works as without session 2.
TEST(SchemaChange, ASecondSessionClosingLeavesTheFirstAsItWas) {
    struct Case {
        const char* what;
        uint64_t (*call)(Orders& db, unsigned other);
    };
    const Case cases[] = {
        {"schema change", [](Orders& db, unsigned) -> uint64_t {
             Changed changed;
             return db.q.SetTableSchema(db.tableId, &changed.spec.schema, nullptr, Q::Parameter{});
         }},
        {"read", [](Orders& db, unsigned) -> uint64_t {
             Q::Object o{};
             return db.q.ReadObject(db.tableId, 2, &o);
         }},
        {"add and commit", [](Orders& db, unsigned) -> uint64_t {
             if (uint64_t r = db.Add(100, 1, "added")) return r;
             return db.q.CommitTransaction(true);
         }},
        {"open another table", [](Orders& db, unsigned other) -> uint64_t { return db.q.OpenTable(other); }},
        {"shared transaction", [](Orders& db, unsigned) -> uint64_t {
             if (uint64_t r = db.q.EndTransaction()) return r;
             if (uint64_t r = db.q.BeginTransaction(Q::SHARED, 1000)) return r;
             if (uint64_t r = db.q.OpenTable(db.tableId)) return r;
             Q::Object o{};
             if (uint64_t r = db.q.ReadObject(db.tableId, 2, &o)) return r;
             if (uint64_t r = db.Add(101, 1, "shared")) return r;
             return db.q.CommitTransaction(true);
         }},
    };
    // How session 1 came to hold "Orders": reopened and opened it, or created it in the
    // transaction it still holds (committed or not), under a single log or cyclical logging.
    enum class Scene { REOPENED, CREATED, UNCOMMITTED };
    for (const bool cyclical : {false, true})
        for (const Scene scene : {Scene::REOPENED, Scene::CREATED, Scene::UNCOMMITTED})
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (cyclical ? ", cyclical" : "") + ", scene " +
                             std::to_string(static_cast<int>(scene)));
                Orders db("sc_two_sessions", 3, cyclical);
                SchemaSpec spec(u"Other", {{Q::INT32, 0, u"k"}}, {{Q::B_TREE, {{0, 0}}}});
                unsigned other = 0;
                ASSERT_EQ(db.q.CreateTable(&spec.schema, &other), 0u) << U8(LastError(db.q));
                if (scene != Scene::UNCOMMITTED) {
                    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
                }
                if (scene == Scene::REOPENED) {
                    ASSERT_EQ(db.q.EndTransaction(), 0u);
                    ASSERT_EQ(db.q.CloseDatabase(), 0u);
                    ASSERT_EQ(db.q.OpenDatabase(db.path.c_str()), 0u) << U8(LastError(db.q));
                    ASSERT_EQ(db.q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
                    ASSERT_EQ(db.q.OpenTable(db.tableId), 0u) << U8(LastError(db.q));
                }
                // Session 2 opens and closes, or reads "Orders" in a lock-free transaction
                // between (its table and memory file handles close with it), on this thread
                // and on another one.
                for (const bool reads : {false, true})
                    for (const bool elsewhere : {false, true}) {
                        const std::string failed = elsewhere ? RunOnThread([&] { return SecondSession(db, reads); })
                                                             : SecondSession(db, reads);
                        ASSERT_EQ(failed, "") << "reads " << reads << ", other thread " << elsewhere;
                    }
                EXPECT_EQ(c.call(db, other), 0u) << U8(LastError(db.q));
                EXPECT_EQ(db.q.CommitTransaction(true), 0u) << U8(LastError(db.q));
                EXPECT_EQ(db.Check({db.tableId, other}), "");
            }
}

} // namespace
