// What the commit, replication and schema-change benchmarks share: the clock, failure
// reporting (a failed engine call aborts the benchmark with its result code), the "items"
// database {UINT32 v, ASTR text} in a fresh folder (optionally with a B+Tree index on v, and
// with further tables of the same schema), and a run of several processes that work on it in
// shared mode at once.
//
// The folder lies under QUARN_BENCH_FOLDER when set (e.g. /dev/shm, to see the engine without the
// disk's flushes), else under /tmp.
//
// RunSharedProcesses: every child opens the database, begins a shared transaction, opens the
// table and then waits on a pipe; the parent starts the clock, closes the pipe and waits for
// every child; a child that fails exits non-zero and the benchmark aborts. The time returned
// covers only the work after the start.
#pragma once

#include "object_count.h"
#include "quarnix.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

[[noreturn]] inline void Fail(const char* what, unsigned long long result = 0) {
    std::fprintf(stderr, "benchmark: %s (0x%llx)\n", what, result);
    std::abort();
}

inline void Check(unsigned long long result, const char* what) {
    if (result) Fail(what, result);
}

struct ItemsDatabase {
    std::string folder;
    std::u16string path;
    unsigned tableId = 0;
    uint32_t valueOffset = 0;
    std::vector<unsigned> tableIds; // tableId first, then the further tables

    // bench and what name the folder; cyclical keeps the log in numbered files; indexed gives
    // every table a B+Tree index on v; tables is the number of tables ("items", "items1", ...).
    ItemsDatabase(const char* bench, const char* what, bool cyclical = false, bool indexed = false,
                  int tables = 1) {
        const char* root = std::getenv("QUARN_BENCH_FOLDER");
        folder = std::string(root && *root ? root : "/tmp") + "/quarn_bench_" + bench + "_" + std::to_string(getpid()) + "_" + what + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string control = folder + "db.qsc";
        path.assign(control.begin(), control.end());
        CQuarnix::SchemaField fields[2] = {};
        fields[0].type = CQuarnix::UINT32;
        fields[0].name = u"v";
        fields[1].type = CQuarnix::ASTR;
        fields[1].name = u"text";
        CQuarnix::SchemaSegment segment{0, 0};
        CQuarnix::SchemaIndex index{};
        index.type = CQuarnix::B_TREE, index.segmentTotal = 1, index.segments = &segment;
        CQuarnix::Schema schema{};
        schema.fieldTotal = 2;
        schema.fields = fields;
        schema.indexTotal = indexed ? 1 : 0;
        schema.indexes = indexed ? &index : nullptr;
        CQuarnix q;
        Check(q.CreateDatabase(path.c_str()), "create the database");
        Check(q.BeginTransaction(CQuarnix::EXCLUSIVE, 1000), "begin");
        for (int t = 0; t < tables; ++t) {
            const std::string name = t ? "items" + std::to_string(t) : "items";
            const std::u16string name16(name.begin(), name.end());
            schema.tableName = name16.c_str();
            unsigned id = 0;
            Check(q.CreateTable(&schema, &id), "create the table");
            tableIds.push_back(id);
        }
        tableId = tableIds[0];
        valueOffset = fields[0].offset;
        if (cyclical) Check(q.SetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, 1), "cyclical logging");
        Check(q.EndTransaction(), "end");
        Check(q.CloseDatabase(), "close");
    }
    ~ItemsDatabase() { std::filesystem::remove_all(folder); }
    ItemsDatabase(const ItemsDatabase&) = delete;
    ItemsDatabase& operator=(const ItemsDatabase&) = delete;
};

// work(q, process) runs in each child with the table open in a shared transaction (with
// ownTables, process p's own table, tableIds[p]).
template <class Work>
double RunSharedProcesses(const ItemsDatabase& db, int processes, Work work, bool ownTables = false) {
    int start[2];
    if (pipe(start) != 0) Fail("pipe");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            CQuarnix q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(CQuarnix::SHARED, 60000) ||
                q.OpenTable(ownTables ? db.tableIds[p] : db.tableId))
                _exit(2);
            char go;
            if (read(start[0], &go, 1) != 0) _exit(3); // the parent closes the pipe to start
            work(q, p);
            _exit(q.EndTransaction() || q.CloseDatabase() ? 4 : 0);
        }
        children.push_back(pid);
    }
    close(start[0]);
    usleep(200000); // every process opened the database
    const auto begin = Clock::now();
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a working process failed");
    }
    return Seconds(begin);
}

} // namespace bench
