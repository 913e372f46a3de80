// Object calls against SQLite and LMDB: N adds of objects with 64 data bytes (two INT64 keys
// and a 48-byte array) into a table with a unique B+Tree index on each key, all in one
// transaction, then N reads through the first index (EQUALTO) in the same transaction.  SQLite
// gets the same rows in a table with an index on each key (a file, one transaction, no
// journal); LMDB gets the records under their ID and both keys in databases of their own (one
// write transaction, then one read transaction).  N is 1 000 000, or QUARN_BENCH_OBJECTS.  The
// counters give each side's seconds and the ratios engine time / peer time (below 1 where the
// engine is faster); every read must find its object.
#include "object_count.h"
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;
using bench::Clock;
using bench::ObjectCount;
using bench::Seconds;

struct Row {
    int64_t k1, k2;
    uint8_t payload[48];
};

std::vector<Row> MakeRows(uint32_t n) {
    std::mt19937_64 rng(24);
    std::vector<Row> rows(n);
    for (uint32_t i = 0; i < n; ++i) {
        rows[i].k1 = static_cast<int64_t>(i) * 3 - 1000000;
        rows[i].k2 = static_cast<int64_t>(rng() >> 1);
        for (uint8_t& b : rows[i].payload) b = static_cast<uint8_t>(rng());
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The engine: adds, then reads by k1.  Returns false when a call fails.
bool RunEngine(const std::string& folder, const std::vector<Row>& rows, double* addSeconds, double* readSeconds) {
    CQuarnix q;
    const std::u16string path = Wide(folder + "objects.qsc");
    if (q.CreateDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 10000)) return false;
    std::u16string names[3] = {u"k1", u"k2", u"payload"};
    Q::SchemaField fields[3] = {};
    fields[0].type = Q::INT64, fields[0].name = names[0].c_str();
    fields[1].type = Q::INT64, fields[1].name = names[1].c_str();
    fields[2].type = Q::ARRAY, fields[2].length = 48, fields[2].name = names[2].c_str();
    Q::SchemaSegment segments[2] = {{0, 0}, {1, 0}};
    Q::SchemaIndex indexes[2] = {};
    indexes[0].type = Q::B_TREE, indexes[0].segmentTotal = 1, indexes[0].segments = &segments[0];
    indexes[1].type = Q::B_TREE, indexes[1].segmentTotal = 1, indexes[1].segments = &segments[1];
    Q::Schema schema{};
    schema.tableName = u"rows";
    schema.fieldTotal = 3;
    schema.fields = fields;
    schema.indexTotal = 2;
    schema.indexes = indexes;
    unsigned tableId = 0;
    if (q.CreateTable(&schema, &tableId)) return false;
    const uint32_t offsets[3] = {fields[0].offset, fields[1].offset, fields[2].offset};

    Clock::time_point start = Clock::now();
    for (const Row& row : rows) {
        Q::Object o{};
        if (q.NewObject(tableId, &o, 0)) return false;
        std::memcpy(o.data + offsets[0], &row.k1, 8);
        std::memcpy(o.data + offsets[1], &row.k2, 8);
        std::memcpy(o.data + offsets[2], row.payload, 48);
        if (q.AddObject(tableId, &o, 0)) return false;
    }
    *addSeconds = Seconds(start);
    start = Clock::now();
    for (const Row& row : rows) {
        Q::Object o{};
        if (q.ReadObject(tableId, Q::EQUALTO, &o, 1, &row.k1, nullptr)) return false;
        if (std::memcmp(o.data + offsets[1], &row.k2, 8) != 0) return false;
    }
    *readSeconds = Seconds(start);
    q.EndTransaction();
    q.CloseDatabase();
    return true;
}

bool RunSqlite(const std::string& folder, const std::vector<Row>& rows, double* addSeconds, double* readSeconds) {
    sqlite3* db = nullptr;
    if (sqlite3_open((folder + "rows.sqlite").c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE rows(id INTEGER PRIMARY KEY, k1 INTEGER NOT NULL, k2 INTEGER NOT NULL, payload BLOB);"
                 "CREATE UNIQUE INDEX rows_k1 ON rows(k1); CREATE UNIQUE INDEX rows_k2 ON rows(k2);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows(k1, k2, payload) VALUES(?, ?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, k2, payload FROM rows WHERE k1 = ?", -1, &select, nullptr);
    bool ok = insert && select;
    Clock::time_point start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Row& row : rows) {
        if (!ok) break;
        sqlite3_bind_int64(insert, 1, row.k1);
        sqlite3_bind_int64(insert, 2, row.k2);
        sqlite3_bind_blob(insert, 3, row.payload, 48, SQLITE_STATIC);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    *addSeconds = Seconds(start);
    start = Clock::now();
    for (const Row& row : rows) {
        if (!ok) break;
        sqlite3_bind_int64(select, 1, row.k1);
        ok = sqlite3_step(select) == SQLITE_ROW && sqlite3_column_int64(select, 1) == row.k2;
        sqlite3_reset(select);
    }
    *readSeconds = Seconds(start);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    return ok;
}

// LMDB keys in the byte order that sorts like the engine's keys (big-endian, sign flipped).
void KeyBytes(int64_t v, uint8_t out[8]) {
    const uint64_t u = static_cast<uint64_t>(v) ^ (1ull << 63);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

bool RunLmdb(const std::string& folder, const std::vector<Row>& rows, double* addSeconds, double* readSeconds) {
    const std::string dir = folder + "lmdb";
    std::filesystem::create_directories(dir);
    MDB_env* env = nullptr;
    if (mdb_env_create(&env)) return false;
    mdb_env_set_maxdbs(env, 3);
    mdb_env_set_mapsize(env, size_t{rows.size()} * 512 + (64u << 20));
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644)) return false;
    MDB_txn* txn = nullptr;
    MDB_dbi main = 0, byK1 = 0, byK2 = 0;
    bool ok = mdb_txn_begin(env, nullptr, 0, &txn) == 0 && mdb_dbi_open(txn, "rows", MDB_CREATE | MDB_INTEGERKEY, &main) == 0 &&
              mdb_dbi_open(txn, "k1", MDB_CREATE, &byK1) == 0 && mdb_dbi_open(txn, "k2", MDB_CREATE, &byK2) == 0;
    Clock::time_point start = Clock::now();
    uint64_t id = 0;
    for (const Row& row : rows) {
        if (!ok) break;
        ++id;
        uint8_t k1[8], k2[8];
        KeyBytes(row.k1, k1);
        KeyBytes(row.k2, k2);
        MDB_val idVal{8, &id}, record{sizeof row, const_cast<Row*>(&row)}, key1{8, k1}, key2{8, k2};
        ok = mdb_put(txn, main, &idVal, &record, MDB_APPEND) == 0 &&
             mdb_put(txn, byK1, &key1, &idVal, MDB_NOOVERWRITE) == 0 &&
             mdb_put(txn, byK2, &key2, &idVal, MDB_NOOVERWRITE) == 0;
    }
    ok = ok && mdb_txn_commit(txn) == 0;
    *addSeconds = Seconds(start);
    start = Clock::now();
    ok = ok && mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0;
    for (const Row& row : rows) {
        if (!ok) break;
        uint8_t k1[8];
        KeyBytes(row.k1, k1);
        MDB_val key1{8, k1}, idVal{}, record{};
        ok = mdb_get(txn, byK1, &key1, &idVal) == 0 && mdb_get(txn, main, &idVal, &record) == 0 &&
             static_cast<const Row*>(record.mv_data)->k2 == row.k2;
    }
    if (txn) mdb_txn_abort(txn);
    *readSeconds = Seconds(start);
    mdb_env_close(env);
    return ok;
}

void BM_ObjectsAddAndReadVsSqliteAndLmdb(benchmark::State& state) {
    const uint32_t n = ObjectCount();
    const std::vector<Row> rows = MakeRows(n);
    for (auto _ : state) {
        const std::string folder = "/tmp/quarn_bench_objects_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        double engineAdd = 0, engineRead = 0, sqliteAdd = 0, sqliteRead = 0, lmdbAdd = 0, lmdbRead = 0;
        const bool ok = RunEngine(folder, rows, &engineAdd, &engineRead) && RunSqlite(folder, rows, &sqliteAdd, &sqliteRead) &&
                        RunLmdb(folder, rows, &lmdbAdd, &lmdbRead);
        std::filesystem::remove_all(folder);
        if (!ok) {
            state.SkipWithError("a call failed or a read found another object");
            return;
        }
        state.counters["objects"] = n;
        state.counters["engine_add_s"] = engineAdd;
        state.counters["engine_read_s"] = engineRead;
        state.counters["sqlite_add_s"] = sqliteAdd;
        state.counters["sqlite_read_s"] = sqliteRead;
        state.counters["lmdb_add_s"] = lmdbAdd;
        state.counters["lmdb_read_s"] = lmdbRead;
        state.counters["add_ratio_sqlite"] = engineAdd / sqliteAdd;
        state.counters["read_ratio_sqlite"] = engineRead / sqliteRead;
        state.counters["add_ratio_lmdb"] = engineAdd / lmdbAdd;
        state.counters["read_ratio_lmdb"] = engineRead / lmdbRead;
    }
}
BENCHMARK(BM_ObjectsAddAndReadVsSqliteAndLmdb)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
