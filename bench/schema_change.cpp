// Schema change of a table of N objects against SQLite's table copy of the same rows.
//
// Engine: table "items" {INT32 v, INT32 w, ASTR text} with a unique B+Tree on v, N objects
// committed; SetTableSchema to {INT64 v, INT16 w, USTR text} with a field map (every object
// converted, the index built again), and a rebuild under the same schema (null schema).
// SQLite (synchronous=FULL, rollback journal): the same rows in t(v INTEGER UNIQUE, w INTEGER,
// text TEXT); one transaction with CREATE TABLE t2(v INTEGER UNIQUE, w INTEGER, text TEXT),
// INSERT INTO t2 SELECT, DROP TABLE t, ALTER TABLE t2 RENAME TO t.
//
// BM_SchemaChangeVsSqliteCopy/<N>: counters give each side's seconds and the ratios engine
// time / SQLite time (below 1 where the engine is faster).
#include "items_database.h"
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Q = CQuarnix;
using bench::Check;
using bench::Fail;
using bench::Seconds;

// The schema {v, w, text} of the given types with a B+Tree on v; the parts live in this object.
struct ItemsSchema {
    Q::SchemaField fields[3] = {};
    Q::SchemaSegment segment{0, 0};
    Q::SchemaIndex index{};
    Q::Schema schema{};

    ItemsSchema(unsigned v, unsigned w, unsigned text) {
        fields[0].type = v;
        fields[0].name = u"v";
        fields[1].type = w;
        fields[1].name = u"w";
        fields[2].type = text;
        fields[2].name = u"text";
        index.type = Q::B_TREE;
        index.segmentTotal = 1;
        index.segments = &segment;
        schema.fieldTotal = 3;
        schema.fields = fields;
        schema.indexTotal = 1;
        schema.indexes = &index;
    }
};

std::string Text(int i) {
    return "row text " + std::to_string(i * 7919 % 100003);
}

struct Folder {
    std::string path;
    explicit Folder(const char* what) {
        path = "/tmp/quarn_bench_schema_" + std::to_string(getpid()) + "_" + what + "/";
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// Creates the table with n objects; returns the open engine object in an exclusive transaction.
unsigned Fill(Q& q, const Folder& folder, int n) {
    const std::string control = folder.path + "db.qsc";
    const std::u16string path(control.begin(), control.end());
    ItemsSchema items(Q::INT32, Q::INT32, Q::ASTR);
    items.schema.tableName = u"items";
    const Q::SchemaField* fields = items.fields;
    unsigned tableId = 0;
    Check(q.CreateDatabase(path.c_str()), "create the database");
    Check(q.BeginTransaction(Q::EXCLUSIVE, 1000), "begin");
    Check(q.CreateTable(&items.schema, &tableId), "create the table");
    for (int i = 0; i < n; ++i) {
        Q::Object o{};
        Check(q.NewObject(tableId, &o, 0), "new object");
        const std::string text = Text(i);
        Check(q.PutVariableValues(tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o), "text");
        const int32_t w = i % 1000;
        std::memcpy(o.data + fields[0].offset, &i, 4);
        std::memcpy(o.data + fields[1].offset, &w, 4);
        Check(q.AddObject(tableId, &o, 0), "add");
        if (i % 5000 == 4999) Check(q.CommitTransaction(true), "commit");
    }
    Check(q.CommitTransaction(true), "commit");
    return tableId;
}

double EngineChange(int n, bool rebuild) {
    Folder folder(rebuild ? "rebuild" : "change");
    Q q;
    const unsigned tableId = Fill(q, folder, n);
    ItemsSchema items(Q::INT64, Q::INT16, Q::USTR);
    const unsigned map[3] = {0, 1, 2};
    const auto start = bench::Clock::now();
    Check(q.SetTableSchema(tableId, rebuild ? nullptr : &items.schema, rebuild ? nullptr : map, Q::Parameter{}),
          "set the table schema");
    const double seconds = Seconds(start);
    Check(q.EndTransaction(), "end");
    Check(q.CloseDatabase(), "close");
    return seconds;
}

void Exec(sqlite3* lite, const char* sql) {
    if (sqlite3_exec(lite, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(lite));
}

double SqliteCopy(int n) {
    Folder folder("sqlite");
    sqlite3* lite = nullptr;
    if (sqlite3_open((folder.path + "t.db").c_str(), &lite) != SQLITE_OK) Fail("sqlite open");
    Exec(lite, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
               "CREATE TABLE t(v INTEGER UNIQUE, w INTEGER, text TEXT); BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < n; ++i) {
        const std::string text = Text(i);
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_int(insert, 2, i % 1000);
        sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(lite, "COMMIT");
    const auto start = bench::Clock::now();
    Exec(lite, "BEGIN; CREATE TABLE t2(v INTEGER UNIQUE, w INTEGER, text TEXT);"
               "INSERT INTO t2 SELECT v, w, text FROM t; DROP TABLE t; ALTER TABLE t2 RENAME TO t; COMMIT");
    const double seconds = Seconds(start);
    sqlite3_close(lite);
    return seconds;
}

void BM_SchemaChangeVsSqliteCopy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    double change = 0, rebuild = 0, sqlite = 0;
    for (auto _ : state) {
        change = EngineChange(n, false);
        rebuild = EngineChange(n, true);
        sqlite = SqliteCopy(n);
    }
    state.counters["engine_change_s"] = change;
    state.counters["engine_rebuild_s"] = rebuild;
    state.counters["sqlite_copy_s"] = sqlite;
    state.counters["ratio_change_vs_sqlite"] = change / sqlite;
    state.counters["ratio_rebuild_vs_sqlite"] = rebuild / sqlite;
}
BENCHMARK(BM_SchemaChangeVsSqliteCopy)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
