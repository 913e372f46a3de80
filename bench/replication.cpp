// Shared-mode insert throughput of several processes, and the replication rate.
//
// BM_SharedInserts/<processes>: 1, 2 or 4 processes insert different objects into one table in
// shared mode, kInsertsPerCommit objects per commit, kCommitsPerProcess commits each; counters:
// the objects inserted per second by all processes together and the ratio to one process's rate
// (medians of kScalingRounds interleaved rounds of each side).
// BM_SharedAdds/<processes>: the same with kScalingAdds objects per process and one commit at
// the end, so that the adds themselves (what they hold the table mutex for) set the rate rather
// than the commits' flushes.  Counters as above, over the adds and the commit, and adds_per_s and
// adds_ratio_vs_one_process over the adds alone: from the first process's first add to the last
// process's last add (steady-clock stamps that the processes leave in a shared mapping).
// BM_AddsAfterAnotherCommit: two members in shared transactions: the first adds kAddsPerProcess
// objects, the second as many and commits (the first one's pending IDs become skipped IDs on
// the deleted-ID list), then the first adds as many again, timed: each of these adds passes
// the listed IDs that still have pending records.  Counter: objects per second of that phase.
// One process with two members, so that the run is the same every time (callgrind-able).
// BM_ReplicationVsSqlite: a primary with cyclical logging holds kReplicated committed
// transactions of kRowsPerTransaction objects; a client copies them to a replica (WaitNextCommit
// for the position, WaitNextCommit for the block, AppendTransaction), timed.  The nearest peer
// is SQLite inserting the same rows into a second database, one transaction per block
// (synchronous=FULL, WAL).  Counters: transactions appended per second on each side and the ratio
// engine time / SQLite time.
#include "items_database.h"
#include "median.h"
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;
using bench::Check;
using bench::Fail;
using bench::Median;
using bench::Seconds;
using Database = bench::ItemsDatabase;

constexpr uint32_t kInsertsPerCommit = 20;
constexpr uint32_t kCommitsPerProcess = 40;
constexpr uint32_t kAddsPerProcess = 3000;
constexpr uint32_t kScalingAdds = 10000; // per process in BM_SharedAdds: rounds long enough to time
constexpr uint32_t kReplicated = 200;
constexpr uint32_t kRowsPerTransaction = 5;
constexpr int kScalingRounds = 3;
constexpr unsigned kNoPosition = 0xFFFFFFFF;

void Insert(Q& q, const Database& db, uint32_t v) {
    Q::Object o{};
    Check(q.NewObject(db.tableId, &o, 0), "new object");
    std::memcpy(o.data + db.valueOffset, &v, 4);
    Check(q.PutVariableValues(db.tableId, "a small text of a row", 22, 0, 1, &o), "text");
    Check(q.AddObject(db.tableId, &o, 0), "add");
}

// Processes that insert at once: commits of perCommit objects each, commits of them per process.
// *addSeconds: from the first insert of any process to the last insert before the last commit.
double SharedInserts(const Database& db, int processes, uint32_t commits, uint32_t perCommit, double* addSeconds) {
    // Two steady-clock stamps per process (its first insert's start, its last insert's end).
    const size_t bytes = 2 * sizeof(int64_t) * static_cast<size_t>(processes);
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) Fail("mmap");
    int64_t* stamps = static_cast<int64_t*>(mapping);
    const double seconds = bench::RunSharedProcesses(db, processes, [&](Q& q, int p) {
        uint32_t v = 1 + 1000000 * static_cast<uint32_t>(p);
        stamps[2 * p] = bench::Clock::now().time_since_epoch().count();
        for (uint32_t c = 0; c < commits; ++c) {
            for (uint32_t i = 0; i < perCommit; ++i) Insert(q, db, v++);
            stamps[2 * p + 1] = bench::Clock::now().time_since_epoch().count();
            Check(q.CommitTransaction(true), "commit");
        }
    });
    int64_t first = stamps[0], last = stamps[1];
    for (int p = 1; p < processes; ++p) {
        first = std::min(first, stamps[2 * p]);
        last = std::max(last, stamps[2 * p + 1]);
    }
    *addSeconds = std::chrono::duration<double>(bench::Clock::duration(last - first)).count();
    munmap(mapping, bytes);
    return seconds;
}

// The objects per second of state.range(0) processes and their ratio to one process's rate:
// kScalingRounds rounds, one process and then the processes on fresh databases in each, and the
// medians of each side (one round of a few thousand adds swings by half from run to run).
void InsertScaling(benchmark::State& state, uint32_t commits, uint32_t perCommit) {
    const int processes = static_cast<int>(state.range(0));
    double seconds = 0, single = 0, adds = 0, singleAdds = 0;
    for (auto _ : state) {
        std::vector<double> many, one, manyAdds, oneAdds;
        for (int round = 0; round < kScalingRounds; ++round) {
            double a = 0;
            Database first("replication", "one", false);
            one.push_back(SharedInserts(first, 1, commits, perCommit, &a));
            oneAdds.push_back(a);
            Database db("replication", "many", false);
            many.push_back(SharedInserts(db, processes, commits, perCommit, &a));
            manyAdds.push_back(a);
        }
        seconds = Median(many), single = Median(one), adds = Median(manyAdds), singleAdds = Median(oneAdds);
    }
    const double perProcess = static_cast<double>(commits) * perCommit;
    const double rate = processes * perProcess / seconds;
    state.counters["objects_per_s"] = rate;
    state.counters["ratio_vs_one_process"] = rate / (perProcess / single);
    if (commits == 1) {
        const double addRate = processes * perProcess / adds;
        state.counters["adds_per_s"] = addRate;
        state.counters["adds_ratio_vs_one_process"] = addRate / (perProcess / singleAdds);
    }
}

void BM_SharedInserts(benchmark::State& state) {
    InsertScaling(state, kCommitsPerProcess, kInsertsPerCommit);
}
BENCHMARK(BM_SharedInserts)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SharedAdds(benchmark::State& state) {
    InsertScaling(state, 1, kScalingAdds);
}
BENCHMARK(BM_SharedAdds)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddsAfterAnotherCommit(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database db("replication", "after_commit", false);
        Q first, second;
        for (Q* q : {&first, &second}) {
            Check(q->OpenDatabase(db.path.c_str()), "open");
            Check(q->BeginTransaction(Q::SHARED, 10000), "begin");
            Check(q->OpenTable(db.tableId), "open the table");
        }
        for (uint32_t i = 0; i < kAddsPerProcess; ++i) Insert(first, db, i);
        for (uint32_t i = 0; i < kAddsPerProcess; ++i) Insert(second, db, 1000000 + i);
        Check(second.CommitTransaction(true), "commit");
        state.ResumeTiming();
        const auto start = bench::Clock::now();
        for (uint32_t i = 0; i < kAddsPerProcess; ++i) Insert(first, db, 2000000 + i);
        seconds = Seconds(start);
        state.PauseTiming();
        Check(first.CommitTransaction(true), "commit");
        for (Q* q : {&first, &second}) {
            Check(q->EndTransaction(), "end");
            Check(q->CloseDatabase(), "close");
        }
        state.ResumeTiming();
    }
    state.counters["objects_per_s"] = kAddsPerProcess / seconds;
}
BENCHMARK(BM_AddsAfterAnotherCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

// Copies every block of the primary to the replica; returns the seconds it took.
double Replicate(const Database& primary, const Database& replica, uint32_t* appended) {
    Q p, r;
    Check(p.OpenDatabase(primary.path.c_str()), "open the primary");
    Check(r.OpenDatabase(replica.path.c_str()), "open the replica");
    Check(r.BeginTransaction(Q::EXCLUSIVE, 10000), "begin on the replica");
    std::vector<uint8_t> buffer(4096);
    unsigned file = 0, tx = 0;
    long long offset = 0, length = 0;
    *appended = 0;
    const auto start = bench::Clock::now();
    for (;;) {
        const unsigned long long next = p.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 0);
        if (next == 0x200000102ull) break; // nothing new: Windows code 258
        Check(next, "wait for the next block");
        if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
        Check(p.WaitNextCommit(&file, &offset, &tx, &length, buffer.data(), 0), "read the block");
        const unsigned long long done = r.AppendTransaction(file, offset, tx, length, buffer.data());
        if (done != 0 && done != 71) Fail("append", done);
        ++*appended;
    }
    const double seconds = Seconds(start);
    Check(r.EndTransaction(), "end on the replica");
    return seconds;
}

double SqliteCopy(const std::string& file) {
    sqlite3* lite = nullptr;
    if (sqlite3_open(file.c_str(), &lite) != SQLITE_OK) Fail("sqlite open");
    if (sqlite3_exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(v INTEGER, text TEXT);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("sqlite setup");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(lite, "INSERT INTO t VALUES(?, 'a small text of a row')", -1, &insert, nullptr);
    const auto start = bench::Clock::now();
    for (uint32_t t = 0; t < kReplicated; ++t) {
        sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
        for (uint32_t i = 0; i < kRowsPerTransaction; ++i) {
            sqlite3_bind_int(insert, 1, static_cast<int>(t * kRowsPerTransaction + i));
            if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert");
            sqlite3_reset(insert);
        }
        if (sqlite3_exec(lite, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("sqlite commit");
    }
    const double seconds = Seconds(start);
    sqlite3_finalize(insert);
    sqlite3_close(lite);
    return seconds;
}

void BM_ReplicationVsSqlite(benchmark::State& state) {
    double engine = 0, lite = 0;
    uint32_t appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Database primary("replication", "primary", true), replica("replication", "replica", true);
        {
            Q q;
            Check(q.OpenDatabase(primary.path.c_str()), "open");
            Check(q.BeginTransaction(Q::SHARED, 10000), "begin");
            Check(q.OpenTable(primary.tableId), "open the table");
            for (uint32_t t = 0; t < kReplicated; ++t) {
                for (uint32_t i = 0; i < kRowsPerTransaction; ++i) Insert(q, primary, t * kRowsPerTransaction + i);
                Check(q.CommitTransaction(true), "commit");
            }
            Check(q.EndTransaction(), "end");
        }
        state.ResumeTiming();
        engine = Replicate(primary, replica, &appended);
        lite = SqliteCopy(replica.folder + "copy.db");
    }
    if (appended != kReplicated) Fail("not every block was appended", appended);
    state.counters["engine_appends_per_s"] = kReplicated / engine;
    state.counters["sqlite_transactions_per_s"] = kReplicated / lite;
    state.counters["ratio_vs_sqlite"] = engine / lite;
}
BENCHMARK(BM_ReplicationVsSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
