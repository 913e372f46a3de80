// Durable commits: a transaction that adds one object and commits it, against SQLite with
// synchronous=FULL (WAL and rollback journal: BEGIN + INSERT + COMMIT) and against the raw rate
// of the same disk (a 64-byte write + fdatasync of one file in the same folder); then 1, 2, 4 and
// 8 processes committing small transactions (one added object each) on one table at once, or
// each on a table of its own.
//
// BM_DurableCommitVsPeers/indexed:<0, 1>: kCommits commits on each side, the table without an
// index or with a B+Tree index on v (SQLite: an index on the same column); counters give each
// side's commits per second and the ratios engine time / peer time (below 1 where the engine is
// faster).
// BM_DurableCommitKinds/kind:<0 add, 1 rewrite, 2 delete>/cyclical:<0, 1>: one-object commits of
// each kind with the single log and numbered log files, against SQLite WAL with the same change.
// BM_ConcurrentCommits/<processes>/own:<0, 1>: every process commits kCommitsPerProcess
// transactions into one shared table (own 0) or into a table of its own (own 1); the counter is
// the commits per second of all processes together, and their ratio to one process's rate.
// BM_ConcurrentRewriteCommits/<processes>: the same with transactions that each read one object
// of the process's own with a lock, rewrite it and commit (the commit stamps the object).
#include "items_database.h"
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;
using bench::Check;
using bench::Fail;
using bench::Seconds;
using Database = bench::ItemsDatabase;

constexpr uint32_t kCommits = 300;
constexpr uint32_t kCommitsPerProcess = 150;

// Commits count one-object transactions through q (a shared transaction with the table open):
// into table, or db's first table when table is 0.
void EngineCommits(Q& q, const Database& db, uint32_t count, uint32_t first, unsigned table = 0) {
    if (table == 0) table = db.tableId;
    for (uint32_t i = 0; i < count; ++i) {
        Q::Object o{};
        Check(q.NewObject(table, &o, 0), "new object");
        const uint32_t v = first + i;
        std::memcpy(o.data + db.valueOffset, &v, 4);
        Check(q.PutVariableValues(table, "a small text", 13, 0, 1, &o), "text");
        Check(q.AddObject(table, &o, 0), "add");
        Check(q.CommitTransaction(true), "commit");
    }
}

double Engine(const Database& db, uint32_t count) {
    Q q;
    Check(q.OpenDatabase(db.path.c_str()), "open");
    Check(q.BeginTransaction(Q::SHARED, 10000), "begin");
    Check(q.OpenTable(db.tableId), "open the table");
    const auto start = bench::Clock::now();
    EngineCommits(q, db, count, 1);
    const double seconds = Seconds(start);
    Check(q.EndTransaction(), "end");
    Check(q.CloseDatabase(), "close");
    return seconds;
}

// kCommits transactions of one statement each, bound to first, first + 1, ...: their seconds.
// Closes the connection.
double SqliteCommits(sqlite3* lite, const char* sql, uint32_t first) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(lite, sql, -1, &statement, nullptr);
    const auto start = bench::Clock::now();
    for (uint32_t i = 0; i < kCommits; ++i) {
        sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int(statement, 1, static_cast<int>(first + i));
        if (sqlite3_step(statement) != SQLITE_DONE) Fail("sqlite change");
        sqlite3_reset(statement);
        if (sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("sqlite commit");
    }
    const double seconds = Seconds(start);
    sqlite3_finalize(statement);
    sqlite3_close(lite);
    return seconds;
}

double Sqlite(const std::string& file, const char* journal, bool indexed = false) {
    sqlite3* lite = nullptr;
    if (sqlite3_open(file.c_str(), &lite) != SQLITE_OK) Fail("sqlite open");
    const std::string setup = std::string("PRAGMA journal_mode=") + journal +
                              "; PRAGMA synchronous=FULL; CREATE TABLE t(v INTEGER, text TEXT);" +
                              (indexed ? "CREATE INDEX t_v ON t(v);" : "");
    if (sqlite3_exec(lite, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail("sqlite setup");
    return SqliteCommits(lite, "INSERT INTO t VALUES(?, 'a small text')", 0);
}

// The disk's own rate: a 64-byte record appended and made durable.
double RawSync(const std::string& file) {
    const int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) Fail("raw file");
    char record[64] = {};
    const auto start = bench::Clock::now();
    for (uint32_t i = 0; i < kCommits; ++i) {
        std::memcpy(record, &i, 4);
        if (write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record) || fdatasync(fd) != 0)
            Fail("raw write");
    }
    const double seconds = Seconds(start);
    close(fd);
    return seconds;
}

void BM_DurableCommitVsPeers(benchmark::State& state) {
    double engine = 0, wal = 0, rollback = 0, raw = 0;
    const bool indexed = state.range(0) != 0;
    for (auto _ : state) {
        Database db("commit", "single", false, indexed);
        engine = Engine(db, kCommits);
        wal = Sqlite(db.folder + "wal.db", "WAL", indexed);
        rollback = Sqlite(db.folder + "rollback.db", "DELETE", indexed);
        raw = RawSync(db.folder + "raw.bin");
    }
    state.counters["engine_commits_per_s"] = kCommits / engine;
    state.counters["sqlite_wal_commits_per_s"] = kCommits / wal;
    state.counters["sqlite_rollback_commits_per_s"] = kCommits / rollback;
    state.counters["fdatasync_per_s"] = kCommits / raw;
    state.counters["ratio_vs_sqlite_wal"] = engine / wal;
    state.counters["ratio_vs_sqlite_rollback"] = engine / rollback;
    state.counters["ratio_vs_fdatasync"] = engine / raw;
}
BENCHMARK(BM_DurableCommitVsPeers)->ArgName("indexed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One-object durable commits of each kind (Arg 0: add, 1: rewrite, 2: delete) with the single log
// or numbered log files (second Arg 1): kCommits transactions' commits, each after one change of
// an object (a rewrite reads its object with a lock first), against SQLite WAL, synchronous=FULL
// with the same statement (INSERT, UPDATE by rowid, DELETE by rowid).  The rewritten and deleted
// objects are added and committed before the timed part.
double EngineKind(const Database& db, int kind) {
    Q q;
    Check(q.OpenDatabase(db.path.c_str()), "open");
    Check(q.BeginTransaction(Q::SHARED, 10000), "begin");
    Check(q.OpenTable(db.tableId), "open the table");
    if (kind != 0) EngineCommits(q, db, kCommits, 1);
    const auto start = bench::Clock::now();
    if (kind == 0) EngineCommits(q, db, kCommits, 1);
    for (uint32_t i = 0; kind != 0 && i < kCommits; ++i) {
        Q::Object o{};
        if (kind == 1) {
            Check(q.ReadObject(db.tableId, i + 1, &o), "read");
            Check(q.PutVariableValues(db.tableId, "a rewritten text", 17, 0, 1, &o), "text");
            Check(q.RewriteObject(db.tableId, &o), "rewrite");
        } else {
            Check(q.DeleteObject(db.tableId, i + 1, &o), "delete");
        }
        Check(q.CommitTransaction(true), "commit");
    }
    const double seconds = Seconds(start);
    Check(q.EndTransaction(), "end");
    Check(q.CloseDatabase(), "close");
    return seconds;
}

double SqliteKind(const std::string& file, int kind) {
    sqlite3* lite = nullptr;
    if (sqlite3_open(file.c_str(), &lite) != SQLITE_OK) Fail("sqlite open");
    if (sqlite3_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(v INTEGER, text TEXT);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("sqlite setup");
    static const char* const statements[] = {"INSERT INTO t VALUES(?, 'a small text')",
                                             "UPDATE t SET text = 'a rewritten text' WHERE rowid = ?",
                                             "DELETE FROM t WHERE rowid = ?"};
    if (kind != 0)
        for (uint32_t i = 0; i < kCommits; ++i)
            if (sqlite3_exec(lite, "INSERT INTO t VALUES(0, 'a small text')", nullptr, nullptr, nullptr) != SQLITE_OK)
                Fail("sqlite fill");
    return SqliteCommits(lite, statements[kind], 1);
}

void BM_DurableCommitKinds(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    double engine = 0, wal = 0;
    for (auto _ : state) {
        Database db("kinds", "single", state.range(1) != 0);
        engine = EngineKind(db, kind);
        wal = SqliteKind(db.folder + "wal.db", kind);
    }
    state.counters["engine_commits_per_s"] = kCommits / engine;
    state.counters["sqlite_wal_commits_per_s"] = kCommits / wal;
    state.counters["ratio_vs_sqlite_wal"] = engine / wal;
}
BENCHMARK(BM_DurableCommitKinds)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"kind", "cyclical"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Processes that commit at once, each its share of one-object transactions, into the first
// table or (ownTables) each into its own.
double Concurrent(const Database& db, int processes, bool ownTables) {
    return bench::RunSharedProcesses(
        db, processes,
        [&](Q& q, int p) {
            EngineCommits(q, db, kCommitsPerProcess, 1 + 100000 * static_cast<uint32_t>(p),
                          ownTables ? db.tableIds[p] : 0);
        },
        ownTables);
}

// Runs `run` in one process and in state.range(0) processes, each time on a fresh database
// (with one table per process when state.range(1) is set), and reports the commit rate of the
// many and its ratio to the rate of the one.
template <class Run>
void ReportConcurrent(benchmark::State& state, const char* one, const char* many, Run run) {
    const int processes = static_cast<int>(state.range(0));
    const bool own = state.range(1) != 0;
    double seconds = 0, single = 0;
    for (auto _ : state) {
        Database alone("commit", one);
        single = run(alone, 1, false);
        Database db("commit", many, false, false, own ? processes : 1);
        seconds = run(db, processes, own);
    }
    const double rate = processes * kCommitsPerProcess / seconds;
    state.counters["commits_per_s"] = rate;
    state.counters["ratio_vs_one_process"] = rate / (kCommitsPerProcess / single);
}

void BM_ConcurrentCommits(benchmark::State& state) { ReportConcurrent(state, "one", "many", Concurrent); }
BENCHMARK(BM_ConcurrentCommits)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"", "own"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Processes that commit at once, each rewriting its own object (ID p + 1, added beforehand).
double ConcurrentRewrites(const Database& db, int processes, bool /*ownTables*/) {
    {
        Q q;
        Check(q.OpenDatabase(db.path.c_str()), "open");
        Check(q.BeginTransaction(Q::SHARED, 10000), "begin");
        Check(q.OpenTable(db.tableId), "open the table");
        EngineCommits(q, db, static_cast<uint32_t>(processes), 1);
        Check(q.EndTransaction(), "end");
        Check(q.CloseDatabase(), "close");
    }
    return bench::RunSharedProcesses(db, processes, [&](Q& q, int p) {
        for (uint32_t i = 0; i < kCommitsPerProcess; ++i) {
            Q::Object o{};
            Check(q.ReadObject(db.tableId, static_cast<long long>(p + 1), &o), "read");
            const uint32_t v = 1000000 * static_cast<uint32_t>(p + 1) + i;
            std::memcpy(o.data + db.valueOffset, &v, 4);
            Check(q.RewriteObject(db.tableId, &o), "rewrite");
            Check(q.CommitTransaction(true), "commit");
        }
    });
}

void BM_ConcurrentRewriteCommits(benchmark::State& state) {
    ReportConcurrent(state, "rewrite_one", "rewrite_many", ConcurrentRewrites);
}
BENCHMARK(BM_ConcurrentRewriteCommits)
    ->ArgsProduct({{1, 2, 4, 8}, {0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
