// Shared-mode insert throughput of several processes, and the replication rate.
//
// BM_SharedInserts/<processes>: 1, 2 or 4 processes insert different objects into one table in
// shared mode, kInsertsPerCommit objects per commit, kCommitsPerProcess commits each; counters:
// the objects inserted per second by all processes together and the ratio to one process's rate.
// BM_ReplicationVsSqlite: a primary with cyclical logging holds kReplicated committed
// transactions of kRowsPerTransaction objects; a client copies them to a replica (WaitNextCommit
// for the position, WaitNextCommit for the block, AppendTransaction), timed.  The nearest peer
// is SQLite inserting the same rows into a second database, one transaction per block
// (synchronous=FULL, WAL).  Counters: transactions appended per second on each side and the ratio
// engine time / SQLite time.
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;

constexpr uint32_t kInsertsPerCommit = 20;
constexpr uint32_t kCommitsPerProcess = 40;
constexpr uint32_t kReplicated = 200;
constexpr uint32_t kRowsPerTransaction = 5;
constexpr unsigned kNoPosition = 0xFFFFFFFF;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void Fail(const char* what, unsigned long long result = 0) {
    std::fprintf(stderr, "replication benchmark: %s (0x%llx)\n", what, result);
    std::abort();
}

void Check(unsigned long long result, const char* what) {
    if (result) Fail(what, result);
}

// A database with the table "items" {UINT32 v, ASTR text} in a fresh folder; cyclical: the log
// is kept in numbered files (a primary or a replica).
struct Database {
    std::string folder;
    std::u16string path;
    unsigned tableId = 0;
    uint32_t valueOffset = 0;

    Database(const char* what, bool cyclical) {
        folder = "/tmp/quarn_bench_replication_" + std::to_string(getpid()) + "_" + what + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string control = folder + "db.qsc";
        path.assign(control.begin(), control.end());
        Q::SchemaField fields[2] = {};
        fields[0].type = Q::UINT32;
        fields[0].name = u"v";
        fields[1].type = Q::ASTR;
        fields[1].name = u"text";
        Q::Schema schema{};
        schema.tableName = u"items";
        schema.fieldTotal = 2;
        schema.fields = fields;
        Q q;
        Check(q.CreateDatabase(path.c_str()), "create the database");
        Check(q.BeginTransaction(Q::EXCLUSIVE, 1000), "begin");
        Check(q.CreateTable(&schema, &tableId), "create the table");
        valueOffset = fields[0].offset;
        if (cyclical) Check(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), "cyclical logging");
        Check(q.EndTransaction(), "end");
        Check(q.CloseDatabase(), "close");
    }
    ~Database() { std::filesystem::remove_all(folder); }
};

void Insert(Q& q, const Database& db, uint32_t v) {
    Q::Object o{};
    Check(q.NewObject(db.tableId, &o, 0), "new object");
    std::memcpy(o.data + db.valueOffset, &v, 4);
    Check(q.PutVariableValues(db.tableId, "a small text of a row", 22, 0, 1, &o), "text");
    Check(q.AddObject(db.tableId, &o, 0), "add");
}

// Processes that insert at once: each waits on a pipe for the start and exits 0 on success.
double SharedInserts(const Database& db, int processes) {
    int start[2];
    if (pipe(start) != 0) Fail("pipe");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 60000) || q.OpenTable(db.tableId))
                _exit(2);
            char go;
            if (read(start[0], &go, 1) != 0) _exit(3); // the parent closes the pipe to start
            uint32_t v = 1 + 1000000 * static_cast<uint32_t>(p);
            for (uint32_t c = 0; c < kCommitsPerProcess; ++c) {
                for (uint32_t i = 0; i < kInsertsPerCommit; ++i) Insert(q, db, v++);
                Check(q.CommitTransaction(true), "commit");
            }
            _exit(q.EndTransaction() || q.CloseDatabase() ? 4 : 0);
        }
        children.push_back(pid);
    }
    close(start[0]);
    usleep(200000); // every process opened the database
    const auto begin = std::chrono::steady_clock::now();
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("an inserting process failed");
    }
    return Seconds(begin);
}

void BM_SharedInserts(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    double seconds = 0, single = 0;
    for (auto _ : state) {
        Database one("one", false);
        single = SharedInserts(one, 1);
        Database db("many", false);
        seconds = SharedInserts(db, processes);
    }
    const double perProcess = kCommitsPerProcess * kInsertsPerCommit;
    const double rate = processes * perProcess / seconds;
    state.counters["objects_per_s"] = rate;
    state.counters["ratio_vs_one_process"] = rate / (perProcess / single);
}
BENCHMARK(BM_SharedInserts)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    const auto start = std::chrono::steady_clock::now();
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
    const auto start = std::chrono::steady_clock::now();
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
        Database primary("primary", true), replica("replica", true);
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
