// Beginning and ending transactions against SQLite and LMDB: 10 000 empty transactions on each
// side, in a database of one table (engine), a WAL database file (SQLite) and an environment
// folder (LMDB).
//
// Shared: BeginTransaction(SHARED) + EndTransaction (a member slot claimed and given back, the
// control file synchronised) against BEGIN IMMEDIATE + COMMIT (SQLite's write lock) and an LMDB
// write transaction begun and committed.  Exclusive: BeginTransaction(EXCLUSIVE) +
// EndTransaction against BEGIN EXCLUSIVE + COMMIT and the same LMDB write transaction.
// Lock-free: BeginTransaction(LOCK_FREE) + EndTransaction against BEGIN DEFERRED + a read +
// COMMIT and an LMDB read-only transaction.  The counters give the seconds of each side and the
// ratios (engine time / peer time, below 1 where the engine is faster).
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Q = CQuarnix;

constexpr uint32_t kTransactions = 10000;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Fail(const char* what) {
    std::fprintf(stderr, "transactions benchmark: %s\n", what);
    std::abort();
}

struct Peers {
    std::string folder;
    CQuarnix q;
    sqlite3* lite = nullptr;
    MDB_env* env = nullptr;

    Peers() {
        folder = "/tmp/quarn_bench_transactions_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder + "lmdb");
        const std::string control = folder + "db.qsc";
        const std::u16string path(control.begin(), control.end());
        Q::SchemaField field{};
        field.type = Q::UINT32;
        field.name = u"v";
        Q::Schema schema{};
        schema.tableName = u"items";
        schema.fieldTotal = 1;
        schema.fields = &field;
        unsigned tableId = 0;
        if (q.CreateDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 1000) || q.CreateTable(&schema, &tableId) ||
            q.EndTransaction())
            Fail("cannot create the database");
        sqlite3_open((folder + "lite.db").c_str(), &lite);
        sqlite3_exec(lite, "PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1);", nullptr,
                     nullptr, nullptr);
        if (mdb_env_create(&env) || mdb_env_open(env, (folder + "lmdb").c_str(), 0, 0644)) Fail("cannot open LMDB");
    }
    ~Peers() {
        q.CloseDatabase();
        sqlite3_close(lite);
        mdb_env_close(env);
        std::filesystem::remove_all(folder);
    }

    double Engine(Q::Mode mode) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTransactions; ++i)
            if (q.BeginTransaction(mode, 5000) || q.EndTransaction()) Fail("a transaction failed");
        return Seconds(start);
    }
    double Sqlite(const char* begin, bool read) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(lite, "SELECT v FROM t", -1, &select, nullptr);
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTransactions; ++i) {
            if (sqlite3_exec(lite, begin, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("an SQLite begin failed");
            if (read) {
                sqlite3_step(select);
                sqlite3_reset(select);
            }
            if (sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("an SQLite commit failed");
        }
        const double seconds = Seconds(start);
        sqlite3_finalize(select);
        return seconds;
    }
    double Lmdb(bool read) {
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kTransactions; ++i) {
            MDB_txn* txn = nullptr;
            if (mdb_txn_begin(env, nullptr, read ? MDB_RDONLY : 0, &txn)) Fail("an LMDB begin failed");
            if (read)
                mdb_txn_abort(txn);
            else if (mdb_txn_commit(txn))
                Fail("an LMDB commit failed");
        }
        return Seconds(start);
    }
};

Peers& Shared() {
    static Peers peers;
    return peers;
}

void Report(benchmark::State& state, double engine, double sqlite, double lmdb) {
    state.counters["engine_s"] = engine;
    state.counters["sqlite_s"] = sqlite;
    state.counters["lmdb_s"] = lmdb;
    state.counters["ratio_sqlite"] = engine / sqlite;
    state.counters["ratio_lmdb"] = engine / lmdb;
}

void BM_SharedBeginEndVsPeers(benchmark::State& state) {
    Peers& p = Shared();
    for (auto _ : state) Report(state, p.Engine(Q::SHARED), p.Sqlite("BEGIN IMMEDIATE", false), p.Lmdb(false));
}

void BM_ExclusiveBeginEndVsPeers(benchmark::State& state) {
    Peers& p = Shared();
    for (auto _ : state) Report(state, p.Engine(Q::EXCLUSIVE), p.Sqlite("BEGIN EXCLUSIVE", false), p.Lmdb(false));
}

void BM_LockFreeBeginEndVsPeers(benchmark::State& state) {
    Peers& p = Shared();
    for (auto _ : state) Report(state, p.Engine(Q::LOCK_FREE), p.Sqlite("BEGIN DEFERRED", true), p.Lmdb(true));
}

BENCHMARK(BM_SharedBeginEndVsPeers)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExclusiveBeginEndVsPeers)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LockFreeBeginEndVsPeers)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
