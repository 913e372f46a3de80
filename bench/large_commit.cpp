// Large transactions against SQLite: N objects {INT32 key with a unique index, ASTR text of 24
// characters}, each phase one transaction that ends in a durable commit, timed up to that end:
//   add       N adds and their commit
//   read      N reads through the key (the engine's default locking)
//   rewrite   N reads by ID, each followed by a rewrite of the text (same length), and the commit,
//             in ascending ID order
//   shuffled  the same in one random order of the IDs
//   front     deletes of the first half of the objects by ID (IDs 1 to N/2, ascending) and the
//             commit: the engine moves the table's last object into each slot freed in the middle
// Beside the time, each phase gives per object the copies (memcpy and memmove calls and bytes,
// counted by a hook of the program, copy_count.h) and the bytes cleared (memset), the peak
// resident size of the process during the phase (its high-water mark, reset before the phase),
// and the heap that stays allocated after the phase's commit (mallinfo2) against before its begin.
// Sides: the engine in an EXCLUSIVE transaction, the engine in a SHARED one, and SQLite (table
// with rowid = ID and a unique index on the key, WAL mode with synchronous=FULL, one BEGIN ...
// COMMIT per phase).  Each side runs every phase on a fresh database, in a process of its own;
// the sides run interleaved (their order rotating from run to run), R runs; the table gives the
// medians in microseconds per object and the ratios engine time / SQLite time, and the seconds
// of the commit alone.  Every read must find its object's text.
//
// Then, engine only, the ends of a transaction that rewrote every object (in ID order and
// shuffled), each timed alone, medians of R runs:
//   abort     AbortTransaction(true) of a SHARED / EXCLUSIVE transaction
//   recovery  a SHARED writer killed before its commit while this process holds the table
//             open: the next BeginTransaction(SHARED) + OpenTable, which purges its records
//
//   bench_large_commit [N] [--runs R] [--only exclusive|shared|sqlite] [--without read|rewrite|shuffled|front]...
//                      [--no-ends]
// N defaults to 100 000 and R to 3.  --without leaves a phase out (its row shows 0): a profile
// of the program (perf stat, perf record) without one of the two rewrite phases, set against
// one without the other, shows what the order of the IDs costs.  The folder lies under
// QUARN_BENCH_FOLDER when set, else under /tmp.
#include "copy_count.h"
#include "median.h"
#include "quarnix.h"

#include <malloc.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

using bench::Median;
using Q = CQuarnix;
using Clock = std::chrono::steady_clock;

enum Phase { ADD, READ, REWRITE, SHUFFLED, FRONT, PHASES };
const char* const kPhaseNames[PHASES] = {"add", "read", "rewrite", "shuffled", "front"};
enum Side { EXCLUSIVE, SHARED, SQLITE, SIDES };
const char* const kSideNames[SIDES] = {"exclusive", "shared", "sqlite"};
constexpr size_t kTextBytes = 24; // characters, without the terminator

struct Row {
    int32_t key;
    char text[kTextBytes + 1];
};

std::vector<Row> MakeRows(uint32_t n) {
    std::mt19937 rng(82);
    std::vector<Row> rows(n);
    for (uint32_t i = 0; i < n; ++i) {
        rows[i].key = static_cast<int32_t>(i) * 7 - 350000;
        std::snprintf(rows[i].text, sizeof rows[i].text, "text %019u", static_cast<unsigned>(rng()));
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

// Positions 0 to n-1 in one random order (the same every run).
std::vector<uint32_t> ShuffledOrder(uint32_t n) {
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(96));
    return order;
}

// The text a rewrite leaves: the same length, its first character changed.
void Rewritten(const char* text, char* out) {
    std::memcpy(out, text, kTextBytes + 1);
    out[0] = out[0] == 't' ? 'T' : 't';
}

[[noreturn]] void Fail(const char* side, const char* what) {
    std::fprintf(stderr, "large commit benchmark: %s: %s\n", side, what);
    std::exit(1);
}

class Store {
public:
    virtual ~Store() = default;
    virtual bool Begin() = 0;
    virtual bool End() = 0;
    // Seconds of the durable commit that End makes.
    double commitSeconds = 0;
    virtual bool Add(const Row& row, int64_t* id) = 0;
    virtual bool Read(const Row& row) = 0;
    virtual bool Rewrite(int64_t id, const Row& row) = 0;
    virtual bool Delete(int64_t id) = 0;
};

class EngineStore : public Store {
public:
    // A new database with the table, or (existingTable not 0) the one the folder holds.
    EngineStore(const std::string& folder, Q::Mode mode, unsigned existingTable = 0) : mode_(mode) {
        const std::string control = folder + "large.qsc";
        const std::u16string path(control.begin(), control.end());
        if (existingTable) {
            if (q_.OpenDatabase(path.c_str())) Fail("engine", "open");
            table_ = existingTable;
            return;
        }
        if (q_.CreateDatabase(path.c_str()) || q_.BeginTransaction(Q::EXCLUSIVE, 10000)) Fail("engine", "create");
        Q::SchemaField fields[2] = {};
        fields[0].type = Q::INT32, fields[0].name = u"key";
        fields[1].type = Q::ASTR, fields[1].name = u"text";
        Q::SchemaSegment segment{0, 0};
        Q::SchemaIndex index{};
        index.type = Q::B_TREE, index.segmentTotal = 1, index.segments = &segment;
        Q::Schema schema{};
        schema.tableName = u"rows";
        schema.fieldTotal = 2;
        schema.fields = fields;
        schema.indexTotal = 1;
        schema.indexes = &index;
        if (q_.CreateTable(&schema, &table_) || q_.CommitTransaction(true) || q_.EndTransaction())
            Fail("engine", "create table");
        keyOffset_ = fields[0].offset;
    }
    ~EngineStore() override { q_.CloseDatabase(); }

    bool Begin() override { return !q_.BeginTransaction(mode_, 10000) && !q_.OpenTable(table_); }
    bool End() override {
        const Clock::time_point start = Clock::now();
        const bool ok = !q_.CommitTransaction(true);
        commitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ok && !q_.EndTransaction();
    }
    bool Abort(double* seconds) {
        const Clock::time_point start = Clock::now();
        const bool ok = !q_.AbortTransaction(true);
        *seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ok && !q_.EndTransaction();
    }
    CQuarnix& Engine() { return q_; }
    unsigned TableId() const { return table_; }
    bool Add(const Row& row, int64_t* id) override {
        Q::Object o{};
        if (q_.NewObject(table_, &o, 0)) return false;
        std::memcpy(o.data + keyOffset_, &row.key, 4);
        if (q_.PutVariableValues(table_, row.text, kTextBytes + 1, 0, 1, &o) || q_.AddObject(table_, &o, 0)) return false;
        *id = o.objectId;
        return true;
    }
    bool Read(const Row& row) override {
        Q::Object o{};
        return !q_.ReadObject(table_, Q::EQUALTO, &o, 1, &row.key, nullptr) && HasText(o, row.text);
    }
    bool Rewrite(int64_t id, const Row& row) override {
        Q::Object o{};
        if (q_.ReadObject(table_, id, &o) || !HasText(o, row.text)) return false;
        char text[kTextBytes + 1];
        Rewritten(row.text, text);
        return !q_.PutVariableValues(table_, text, kTextBytes + 1, 0, 1, &o) && !q_.RewriteObject(table_, &o);
    }
    bool Delete(int64_t id) override {
        Q::Object o{};
        return !q_.DeleteObject(table_, id, &o);
    }

private:
    bool HasText(Q::Object& o, const char* text) {
        void* value = nullptr;
        return !q_.GetVariableField(table_, 0, &value, &o) && std::memcmp(value, text, kTextBytes + 1) == 0;
    }

    CQuarnix q_;
    const Q::Mode mode_;
    unsigned table_ = 0;
    uint32_t keyOffset_ = 0;
};

class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::string& folder) {
        if (sqlite3_open((folder + "rows.sqlite").c_str(), &db_) != SQLITE_OK) Fail("sqlite", "open");
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                  "CREATE TABLE rows(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, t TEXT NOT NULL);"
                  "CREATE UNIQUE INDEX rows_k ON rows(k);"))
            Fail("sqlite", "create");
        const char* const texts[] = {"INSERT INTO rows(k, t) VALUES(?, ?)", "SELECT t FROM rows WHERE k = ?",
                                     "SELECT t FROM rows WHERE id = ?", "UPDATE rows SET t = ? WHERE id = ?",
                                     "DELETE FROM rows WHERE id = ?"};
        for (int i = 0; i < 5; ++i)
            if (sqlite3_prepare_v2(db_, texts[i], -1, &statements_[i], nullptr) != SQLITE_OK) Fail("sqlite", "prepare");
    }
    ~SqliteStore() override {
        for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    bool Begin() override { return Exec("BEGIN"); }
    bool End() override {
        const Clock::time_point start = Clock::now();
        const bool ok = Exec("COMMIT");
        commitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        return ok;
    }
    bool Add(const Row& row, int64_t* id) override {
        sqlite3_stmt* s = statements_[0];
        sqlite3_bind_int(s, 1, row.key);
        sqlite3_bind_text(s, 2, row.text, kTextBytes, SQLITE_STATIC);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        *id = sqlite3_last_insert_rowid(db_);
        return ok;
    }
    bool Read(const Row& row) override { return Select(statements_[1], row.key, row.text); }
    bool Rewrite(int64_t id, const Row& row) override {
        if (!Select(statements_[2], id, row.text)) return false;
        char text[kTextBytes + 1];
        Rewritten(row.text, text);
        sqlite3_stmt* s = statements_[3];
        sqlite3_bind_text(s, 1, text, kTextBytes, SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, id);
        return ChangesOneRow(s);
    }
    bool Delete(int64_t id) override {
        sqlite3_stmt* s = statements_[4];
        sqlite3_bind_int64(s, 1, id);
        return ChangesOneRow(s);
    }

private:
    // Runs a bound statement that must change exactly one row.
    bool ChangesOneRow(sqlite3_stmt* s) {
        const bool ok = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
        sqlite3_reset(s);
        return ok;
    }
    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool Select(sqlite3_stmt* s, int64_t value, const char* text) {
        sqlite3_bind_int64(s, 1, value);
        const bool ok = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) == static_cast<int>(kTextBytes) &&
                        std::memcmp(sqlite3_column_text(s, 0), text, kTextBytes) == 0;
        sqlite3_reset(s);
        return ok;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statements_[5] = {};
};

std::unique_ptr<Store> Open(Side side, const std::string& folder) {
    if (side == SQLITE) return std::make_unique<SqliteStore>(folder);
    return std::make_unique<EngineStore>(folder, side == EXCLUSIVE ? Q::EXCLUSIVE : Q::SHARED);
}

std::string BenchFolder(const char* name) {
    const char* root = std::getenv("QUARN_BENCH_FOLDER");
    return std::string(root && *root ? root : "/tmp") + "/quarn_bench_large_commit_" + name + "_" +
           std::to_string(getpid()) + "/";
}

// Rewrites the object at position i of rows (whose texts *current tracks) through store.
bool RewriteAt(Store& store, const std::vector<int64_t>& ids, std::vector<Row>* current, size_t i) {
    if (!store.Rewrite(ids[i], (*current)[i])) return false;
    Rewritten((*current)[i].text, (*current)[i].text);
    return true;
}

// What one phase of one side measured.
struct PhaseFigures {
    double seconds = 0;        // from its first call to its durable end
    double commit = 0;         // the commit alone
    bench::CopyCounts copies;  // made during the phase
    double peakMiB = 0;        // the process's peak resident size during the phase
    double keptBytes = 0;      // heap in use after the commit less before the begin
};

// The process's high-water mark of resident memory starts again from what it holds now.
void ResetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The high-water mark of resident memory, MiB (0 when unknown).
double PeakResidentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

// Heap in use: the allocator's blocks in use and its mapped large blocks.
double HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Every phase that `wanted` names on a fresh database of one side, in order.
void RunSide(Side side, const std::vector<Row>& rows, const std::vector<uint32_t>& shuffled,
             const std::array<bool, PHASES>& wanted, std::array<PhaseFigures, PHASES>* figures) {
    const std::string folder = BenchFolder("phases");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        std::unique_ptr<Store> store = Open(side, folder);
        std::vector<int64_t> ids(rows.size());
        std::vector<Row> current = rows;
        for (int p = 0; p < PHASES; ++p) {
            if (!wanted[p]) continue;
            // The front deletes take the first half of the IDs, the other phases every object.
            const size_t count = p == FRONT ? rows.size() / 2 : rows.size();
            std::vector<int64_t> front;
            if (p == FRONT) front.assign(ids.begin(), ids.end()), std::sort(front.begin(), front.end());
            PhaseFigures& f = (*figures)[p];
            ResetPeakResident();
            const double heapBefore = HeapInUse();
            const bench::CopyCounts copiesBefore = bench::copyCounts;
            const Clock::time_point start = Clock::now();
            if (!store->Begin()) Fail(kSideNames[side], "begin");
            for (size_t k = 0; k < count; ++k) {
                const bool ok = p == ADD       ? store->Add(rows[k], &ids[k])
                                : p == READ    ? store->Read(rows[k])
                                : p == REWRITE ? RewriteAt(*store, ids, &current, k)
                                : p == FRONT   ? store->Delete(front[k])
                                               : RewriteAt(*store, ids, &current, shuffled[k]);
                if (!ok) Fail(kSideNames[side], kPhaseNames[p]);
            }
            if (!store->End()) Fail(kSideNames[side], "commit");
            f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            f.copies = bench::CopiesSince(copiesBefore);
            f.commit = store->commitSeconds;
            f.peakMiB = PeakResidentMiB();
            f.keptBytes = HeapInUse() - heapBefore;
        }
    }
    std::filesystem::remove_all(folder);
}

// RunSide in a child process of its own, so that the resident sizes of one side hold nothing
// that another side left allocated.
void RunSideAlone(Side side, const std::vector<Row>& rows, const std::vector<uint32_t>& shuffled,
                  const std::array<bool, PHASES>& wanted, std::array<PhaseFigures, PHASES>* figures) {
    static_assert(std::is_trivially_copyable_v<std::array<PhaseFigures, PHASES>>, "sent through a pipe");
    int channel[2];
    if (pipe(channel) != 0) Fail(kSideNames[side], "pipe");
    const pid_t child = fork();
    if (child < 0) Fail(kSideNames[side], "fork");
    if (child == 0) {
        close(channel[0]);
        RunSide(side, rows, shuffled, wanted, figures);
        const ssize_t sent = write(channel[1], figures, sizeof *figures);
        _exit(sent == static_cast<ssize_t>(sizeof *figures) ? 0 : 1);
    }
    close(channel[1]);
    size_t got = 0;
    auto* into = reinterpret_cast<char*>(figures);
    for (ssize_t n; got < sizeof *figures && (n = read(channel[0], into + got, sizeof *figures - got)) > 0;)
        got += static_cast<size_t>(n);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof *figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(kSideNames[side], "the side's process failed");
}

// --- the ends of a transaction that rewrote every object ---------------------------------------

enum End { ABORT_SHARED, ABORT_EXCLUSIVE, RECOVERY, ENDS };
const char* const kEndNames[ENDS] = {"abort shared", "abort exclusive", "recovery"};

// A fresh engine database with the rows added and committed (ids in row order).
unsigned Populated(const std::string& folder, const std::vector<Row>& rows, std::vector<int64_t>* ids) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto store = std::make_unique<EngineStore>(folder, Q::SHARED);
    ids->assign(rows.size(), 0);
    if (!store->Begin()) Fail("engine", "begin");
    for (size_t i = 0; i < rows.size(); ++i)
        if (!store->Add(rows[i], &(*ids)[i])) Fail("engine", "add");
    if (!store->End()) Fail("engine", "commit");
    return store->TableId();
}

// Seconds of an abort of a transaction (mode) that rewrote every object in the given order.
double TimeAbort(Q::Mode mode, const std::vector<Row>& rows, const std::vector<uint32_t>& order) {
    const std::string folder = BenchFolder("abort");
    std::vector<int64_t> ids;
    const unsigned table = Populated(folder, rows, &ids);
    double seconds = 0;
    {
        EngineStore store(folder, mode, table);
        std::vector<Row> current = rows;
        if (!store.Begin()) Fail("engine", "begin");
        for (uint32_t i : order)
            if (!RewriteAt(store, ids, &current, i)) Fail("engine", "rewrite before the abort");
        if (!store.Abort(&seconds)) Fail("engine", "abort");
    }
    std::filesystem::remove_all(folder);
    return seconds;
}

// Seconds of the begin after a SHARED writer that rewrote every object in the given order was
// killed, while this process held the table open.
double TimeRecovery(const std::vector<Row>& rows, const std::vector<uint32_t>& order) {
    const std::string folder = BenchFolder("recovery");
    std::vector<int64_t> ids;
    const unsigned table = Populated(folder, rows, &ids);
    int ready[2];
    if (pipe(ready) != 0) Fail("engine", "pipe");
    const pid_t child = fork();
    if (child < 0) Fail("engine", "fork");
    if (child == 0) {
        close(ready[0]);
        EngineStore writer(folder, Q::SHARED, table);
        std::vector<Row> current = rows;
        if (!writer.Begin()) _exit(3);
        for (uint32_t i : order)
            if (!RewriteAt(writer, ids, &current, i)) _exit(4);
        const char done = 1;
        if (write(ready[1], &done, 1) != 1) _exit(5);
        for (;;) pause(); // killed here, before any commit
    }
    close(ready[1]);
    double seconds = 0;
    {
        EngineStore holder(folder, Q::SHARED, table);
        if (!holder.Begin()) Fail("engine", "begin of the holder");
        char done = 0;
        if (read(ready[0], &done, 1) != 1) Fail("engine", "the writer stopped before its rewrites were done");
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (holder.Engine().EndTransaction()) Fail("engine", "end of the holder");
        const Clock::time_point start = Clock::now();
        if (!holder.Begin()) Fail("engine", "begin after the kill");
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (holder.Engine().EndTransaction()) Fail("engine", "end");
    }
    std::filesystem::remove_all(folder);
    return seconds;
}

double TimeEnd(End end, const std::vector<Row>& rows, const std::vector<uint32_t>& order) {
    if (end == RECOVERY) return TimeRecovery(rows, order);
    return TimeAbort(end == ABORT_SHARED ? Q::SHARED : Q::EXCLUSIVE, rows, order);
}

} // namespace

int main(int argc, char** argv) {
    uint32_t n = 100000, runs = 3;
    bool sides[SIDES] = {true, true, true};
    bool ends = true;
    std::array<bool, PHASES> wanted;
    wanted.fill(true);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = static_cast<uint32_t>(std::max(1l, std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--only" && i + 1 < argc) {
            const std::string s = argv[++i];
            for (int k = 0; k < SIDES; ++k) sides[k] = s == kSideNames[k];
        } else if (a == "--without" && i + 1 < argc) {
            const std::string s = argv[++i];
            bool known = false;
            for (int p = READ; p < PHASES; ++p) // the adds give every other phase its objects
                if (s == kPhaseNames[p]) {
                    wanted[p] = false;
                    known = true;
                }
            if (!known) {
                std::fprintf(stderr, "%s: --without takes read, rewrite, shuffled or front\n", argv[0]);
                return 2;
            }
        } else if (a == "--no-ends") {
            ends = false;
        } else if (std::strtol(a.c_str(), nullptr, 10) > 0) {
            n = static_cast<uint32_t>(std::strtol(a.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: %s [N] [--runs R] [--only exclusive|shared|sqlite] "
                         "[--without read|rewrite|shuffled|front]... "
                         "[--no-ends]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::vector<Row> rows = MakeRows(n);
    const std::vector<uint32_t> shuffled = ShuffledOrder(n);
    std::vector<double> samples[SIDES][PHASES], commits[SIDES][PHASES];
    std::array<PhaseFigures, PHASES> last[SIDES] = {}; // the counts and sizes of the last run
    for (uint32_t r = 0; r < runs; ++r) {
        for (int k = 0; k < SIDES; ++k) {
            const Side side = static_cast<Side>((k + r) % SIDES);
            if (!sides[side]) continue;
            std::array<PhaseFigures, PHASES> figures{};
            RunSideAlone(side, rows, shuffled, wanted, &figures);
            for (int p = 0; p < PHASES; ++p) {
                if (!wanted[p]) continue;
                samples[side][p].push_back(figures[p].seconds);
                commits[side][p].push_back(figures[p].commit);
            }
            last[side] = figures;
        }
    }
    std::printf("%u objects {INT32 key, unique index; ASTR text}, one transaction and durable commit per phase "
                "(front: the first %u IDs), median of %u runs (us per object; ratio = engine / sqlite; commit "
                "alone in seconds)\n",
                n, n / 2, runs);
    std::printf("%-9s %10s %10s %10s %12s %12s %11s %11s %11s\n", "phase", "exclusive", "shared", "sqlite",
                "excl/sqlite", "shared/sqlite", "commit excl", "commit shr", "commit sql");
    for (int p = 0; p < PHASES; ++p) {
        const double objects = p == FRONT ? n / 2 : n;
        double us[SIDES] = {}, commit[SIDES] = {};
        for (int k = 0; k < SIDES; ++k) {
            us[k] = samples[k][p].empty() ? 0 : Median(samples[k][p]) * 1e6 / objects;
            commit[k] = commits[k][p].empty() ? 0 : Median(commits[k][p]);
        }
        std::printf("%-9s %10.2f %10.2f %10.2f %12.2f %12.2f %11.3f %11.3f %11.3f\n", kPhaseNames[p], us[EXCLUSIVE],
                    us[SHARED], us[SQLITE], us[SQLITE] > 0 ? us[EXCLUSIVE] / us[SQLITE] : 0,
                    us[SQLITE] > 0 ? us[SHARED] / us[SQLITE] : 0, commit[EXCLUSIVE], commit[SHARED], commit[SQLITE]);
    }
    std::printf("\nper object (last run): copies (memcpy/memmove calls), bytes copied, bytes cleared (memset); "
                "the phase's peak resident MiB; heap bytes still in use after its commit\n");
    std::printf("%-9s %-9s %8s %10s %10s %9s %10s\n", "phase", "side", "copies", "copied", "cleared", "peak MiB",
                "kept");
    for (int p = 0; p < PHASES; ++p)
        for (int k = 0; k < SIDES; ++k) {
            if (!wanted[p] || !sides[k]) continue;
            const PhaseFigures& f = last[k][p];
            const double objects = p == FRONT ? n / 2 : n;
            std::printf("%-9s %-9s %8.1f %10.0f %10.0f %9.1f %10.1f\n", kPhaseNames[p], kSideNames[k],
                        f.copies.copies / objects, f.copies.copyBytes / objects, f.copies.fillBytes / objects,
                        f.peakMiB, f.keptBytes / objects);
        }
    if (!ends || !sides[SHARED] || !sides[EXCLUSIVE]) return 0;
    std::vector<uint32_t> idOrder(n);
    for (uint32_t i = 0; i < n; ++i) idOrder[i] = i;
    std::vector<double> endSamples[ENDS][2];
    for (uint32_t r = 0; r < runs; ++r)
        for (int e = 0; e < ENDS; ++e)
            for (int o = 0; o < 2; ++o) {
                const int order = (o + r) % 2;
                endSamples[e][order].push_back(TimeEnd(static_cast<End>(e), rows, order ? shuffled : idOrder));
            }
    std::printf("\nthe end of a transaction that rewrote all %u objects, seconds (median of %u runs)\n", n, runs);
    std::printf("%-16s %10s %10s %8s\n", "end", "ID order", "shuffled", "ratio");
    for (int e = 0; e < ENDS; ++e) {
        const double ordered = Median(endSamples[e][0]), mixed = Median(endSamples[e][1]);
        std::printf("%-16s %10.4f %10.4f %8.2f\n", kEndNames[e], ordered, mixed, ordered > 0 ? mixed / ordered : 0);
    }
    return 0;
}
