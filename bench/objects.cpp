// Object calls against SQLite and LMDB, every side durable and every phase timed up to its
// durable end.
//
// Each side gets N objects with 64 data bytes (two INT64 keys and a 48-byte array) in a table
// with a unique index on each key: the engine's B+Tree indexes committed by CommitTransaction;
// SQLite's table (rowid = ID) with an index on each key in WAL mode with synchronous=FULL; LMDB's
// records under their ID and both keys in databases of their own, with its default (synchronous)
// commits.  Phases, in this order, each on the committed objects of the phases before it:
//   add          N adds
//   id_lock      N reads by ID with the engine's default locking (each object locked)
//   id_nolock    N reads by ID with NO_LOCK
//   key_lock     N reads through the first index (EQUALTO) with default locking
//   key_nolock   the same with NO_LOCK
//   rewrite      N reads by ID and rewrites of the 48-byte array
//   delete       N deletes by ID
//   commit_one   min(N, 1 000) adds into the emptied table, each followed by a durable commit
//                of its own whatever the batch: the one-object commit of every side (the
//                engine's single log, SQLite's WAL with synchronous=FULL, LMDB's synchronous
//                commit)
// The peers have no object locks; they run their read phases once per engine variant.  Every
// phase runs in one transaction (`one`) and again with a commit after every 1 000 objects
// (`1000`), each on a fresh database.  The sides run interleaved (their order rotating from
// run to run), 3 runs; the table gives the medians in microseconds per call and the ratios
// engine time / peer time (below 1 where the engine is faster).  Every read must find its
// object.  The engine's phases run in SHARED transactions (other processes could join them), or
// with --mode exclusive in EXCLUSIVE ones, the form that matches the peers' single writer.
//
// With --locks the program instead times the engine's reads by ID with locking while the
// transaction already holds 100 and then 10 000 object locks (1 000 reads each, after N adds;
// N at least 11 000), and prints the ratio of the two costs.
//
//   bench_objects [N] [--runs R] [--only engine|sqlite|lmdb] [--batch one|1000|K] [--mode shared|exclusive] [--locks]
// N defaults to 10 000.  `--batch K` runs only a commit every K objects (1: every call is a
// durable one-object commit, whose system calls the awk script then gives per commit).  Before
// each phase the program asks access() about the path
// "/quarn-bench-phase/<phase>/<calls>" so that an strace of a run can be cut into phases, e.g.
//   strace -f -o trace.txt bench_objects 1000 --runs 1 --only engine --batch one
//   awk -f bench/objects_syscalls.awk trace.txt
#include "median.h"
#include "quarnix.h"

#include <lmdb.h>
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
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::Median;
using Q = CQuarnix;
using Clock = std::chrono::steady_clock;

enum Phase { ADD, ID_LOCK, ID_NOLOCK, KEY_LOCK, KEY_NOLOCK, REWRITE, DELETE, COMMIT_ONE, PHASES };
const char* const kPhaseNames[PHASES] = {"add",        "id_lock", "id_nolock", "key_lock",
                                         "key_nolock", "rewrite", "delete",    "commit_one"};
constexpr uint32_t kOneObjectCommits = 1000;

// The calls of a phase over n objects.
uint32_t PhaseCalls(Phase phase, uint32_t n) {
    return phase == COMMIT_ONE ? std::min(n, kOneObjectCommits) : n;
}
enum Side { ENGINE, SQLITE, LMDB, SIDES };
const char* const kSideNames[SIDES] = {"engine", "sqlite", "lmdb"};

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

[[noreturn]] void Fail(const char* side, const char* what) {
    std::fprintf(stderr, "objects benchmark: %s: %s\n", side, what);
    std::exit(1);
}

// One side of the comparison.  Begin/Commit/End bracket a phase; Commit is also called after
// every `batch` objects inside it.  Each call returns false when the side fails.
class Store {
public:
    virtual ~Store() = default;
    virtual bool Begin() = 0;
    virtual bool Commit() = 0;
    virtual bool End() = 0;
    virtual bool Add(const Row& row, int64_t* id) = 0;
    virtual bool ReadById(int64_t id, const Row& row, bool lock) = 0;
    virtual bool ReadByKey(const Row& row, bool lock) = 0;
    virtual bool Rewrite(int64_t id, const Row& row) = 0;
    virtual bool Delete(int64_t id) = 0;
};

class EngineStore : public Store {
public:
    EngineStore(const std::string& folder, Q::Mode mode) : mode_(mode) {
        const std::string control = folder + "objects.qsc";
        const std::u16string path(control.begin(), control.end());
        if (q_.CreateDatabase(path.c_str()) || q_.BeginTransaction(Q::EXCLUSIVE, 10000)) Fail("engine", "create");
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
        if (q_.CreateTable(&schema, &table_) || q_.CommitTransaction(true) || q_.EndTransaction())
            Fail("engine", "create table");
        for (int i = 0; i < 3; ++i) offsets_[i] = fields[i].offset;
    }
    ~EngineStore() override { q_.CloseDatabase(); }

    bool Begin() override { return !q_.BeginTransaction(mode_, 10000) && !q_.OpenTable(table_); }
    bool Commit() override { return !q_.CommitTransaction(true); }
    bool End() override { return !q_.CommitTransaction(true) && !q_.EndTransaction(); }
    bool Add(const Row& row, int64_t* id) override {
        Q::Object o{};
        if (q_.NewObject(table_, &o, 0)) return false;
        std::memcpy(o.data + offsets_[0], &row.k1, 8);
        std::memcpy(o.data + offsets_[1], &row.k2, 8);
        std::memcpy(o.data + offsets_[2], row.payload, 48);
        if (q_.AddObject(table_, &o, 0)) return false;
        *id = o.objectId;
        return true;
    }
    bool ReadById(int64_t id, const Row& row, bool lock) override {
        Q::Object o{};
        const unsigned long long r = lock ? q_.ReadObject(table_, id, &o) : q_.ReadObject(table_, id, Q::NO_LOCK, &o);
        return !r && std::memcmp(o.data + offsets_[1], &row.k2, 8) == 0;
    }
    bool ReadByKey(const Row& row, bool lock) override {
        Q::Object o{};
        const Q::Mode mode = lock ? Q::EQUALTO : static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK);
        return !q_.ReadObject(table_, mode, &o, 1, &row.k1, nullptr) && std::memcmp(o.data + offsets_[1], &row.k2, 8) == 0;
    }
    bool Rewrite(int64_t id, const Row& row) override {
        Q::Object o{};
        if (q_.ReadObject(table_, id, &o) || std::memcmp(o.data + offsets_[1], &row.k2, 8) != 0) return false;
        o.data[offsets_[2]] ^= 0xFF;
        return !q_.RewriteObject(table_, &o);
    }
    bool Delete(int64_t id) override {
        Q::Object o{};
        return !q_.DeleteObject(table_, id, &o);
    }

private:
    CQuarnix q_;
    const Q::Mode mode_;
    unsigned table_ = 0;
    uint32_t offsets_[3] = {};
};

class SqliteStore : public Store {
public:
    explicit SqliteStore(const std::string& folder) {
        if (sqlite3_open((folder + "rows.sqlite").c_str(), &db_) != SQLITE_OK) Fail("sqlite", "open");
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                  "CREATE TABLE rows(id INTEGER PRIMARY KEY, k1 INTEGER NOT NULL, k2 INTEGER NOT NULL, payload BLOB);"
                  "CREATE UNIQUE INDEX rows_k1 ON rows(k1); CREATE UNIQUE INDEX rows_k2 ON rows(k2);"))
            Fail("sqlite", "create");
        const char* const texts[] = {"INSERT INTO rows(k1, k2, payload) VALUES(?, ?, ?)", "SELECT k2, payload FROM rows WHERE id = ?",
                                     "SELECT k2, payload FROM rows WHERE k1 = ?", "UPDATE rows SET payload = ? WHERE id = ?",
                                     "DELETE FROM rows WHERE id = ?"};
        for (int i = 0; i < 5; ++i)
            if (sqlite3_prepare_v2(db_, texts[i], -1, &statements_[i], nullptr) != SQLITE_OK) Fail("sqlite", "prepare");
    }
    ~SqliteStore() override {
        for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    bool Begin() override { return Exec("BEGIN"); }
    bool Commit() override { return Exec("COMMIT") && Exec("BEGIN"); }
    bool End() override { return Exec("COMMIT"); }
    bool Add(const Row& row, int64_t* id) override {
        sqlite3_stmt* s = statements_[0];
        sqlite3_bind_int64(s, 1, row.k1);
        sqlite3_bind_int64(s, 2, row.k2);
        sqlite3_bind_blob(s, 3, row.payload, 48, SQLITE_STATIC);
        const bool ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
        *id = sqlite3_last_insert_rowid(db_);
        return ok;
    }
    bool ReadById(int64_t id, const Row& row, bool) override { return Select(statements_[1], id, row.k2, nullptr); }
    bool ReadByKey(const Row& row, bool) override { return Select(statements_[2], row.k1, row.k2, nullptr); }
    bool Rewrite(int64_t id, const Row& row) override {
        uint8_t payload[48];
        if (!Select(statements_[1], id, row.k2, payload)) return false;
        payload[0] ^= 0xFF;
        sqlite3_stmt* s = statements_[3];
        sqlite3_bind_blob(s, 1, payload, 48, SQLITE_STATIC);
        sqlite3_bind_int64(s, 2, id);
        const bool ok = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
        sqlite3_reset(s);
        return ok;
    }
    bool Delete(int64_t id) override {
        sqlite3_stmt* s = statements_[4];
        sqlite3_bind_int64(s, 1, id);
        const bool ok = sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
        sqlite3_reset(s);
        return ok;
    }

private:
    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Runs a one-parameter SELECT of (k2, payload); copies the payload when asked.
    bool Select(sqlite3_stmt* s, int64_t value, int64_t k2, uint8_t* payload) {
        sqlite3_bind_int64(s, 1, value);
        bool ok = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == k2 && sqlite3_column_bytes(s, 1) == 48;
        if (ok && payload) std::memcpy(payload, sqlite3_column_blob(s, 1), 48);
        sqlite3_reset(s);
        return ok;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statements_[5] = {};
};

// LMDB keys in the byte order that sorts like the engine's keys (big-endian, sign flipped).
void KeyBytes(int64_t v, uint8_t out[8]) {
    const uint64_t u = static_cast<uint64_t>(v) ^ (1ull << 63);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}

class LmdbStore : public Store {
public:
    LmdbStore(const std::string& folder, uint32_t n) {
        const std::string dir = folder + "lmdb";
        std::filesystem::create_directories(dir);
        MDB_txn* txn = nullptr;
        if (mdb_env_create(&env_) || mdb_env_set_maxdbs(env_, 3) || mdb_env_set_mapsize(env_, size_t{n} * 1024 + (64u << 20)) ||
            mdb_env_open(env_, dir.c_str(), 0, 0644) || mdb_txn_begin(env_, nullptr, 0, &txn) ||
            mdb_dbi_open(txn, "rows", MDB_CREATE | MDB_INTEGERKEY, &main_) || mdb_dbi_open(txn, "k1", MDB_CREATE, &byK1_) ||
            mdb_dbi_open(txn, "k2", MDB_CREATE, &byK2_) || mdb_txn_commit(txn))
            Fail("lmdb", "create");
    }
    ~LmdbStore() override {
        if (txn_) mdb_txn_abort(txn_);
        mdb_env_close(env_);
    }

    bool Begin() override { return mdb_txn_begin(env_, nullptr, 0, &txn_) == 0; }
    bool Commit() override { return End() && Begin(); }
    bool End() override {
        const int r = mdb_txn_commit(txn_);
        txn_ = nullptr;
        return r == 0;
    }
    bool Add(const Row& row, int64_t* id) override {
        *id = ++lastId_;
        uint8_t k1[8], k2[8];
        KeyBytes(row.k1, k1);
        KeyBytes(row.k2, k2);
        MDB_val idVal{8, id}, record{sizeof row, const_cast<Row*>(&row)}, key1{8, k1}, key2{8, k2};
        return mdb_put(txn_, main_, &idVal, &record, MDB_APPEND) == 0 && mdb_put(txn_, byK1_, &key1, &idVal, MDB_NOOVERWRITE) == 0 &&
               mdb_put(txn_, byK2_, &key2, &idVal, MDB_NOOVERWRITE) == 0;
    }
    bool ReadById(int64_t id, const Row& row, bool) override {
        MDB_val record{};
        return Get(id, &record) && static_cast<const Row*>(record.mv_data)->k2 == row.k2;
    }
    bool ReadByKey(const Row& row, bool) override {
        uint8_t k1[8];
        KeyBytes(row.k1, k1);
        MDB_val key1{8, k1}, idVal{}, record{};
        return mdb_get(txn_, byK1_, &key1, &idVal) == 0 && mdb_get(txn_, main_, &idVal, &record) == 0 &&
               static_cast<const Row*>(record.mv_data)->k2 == row.k2;
    }
    bool Rewrite(int64_t id, const Row& row) override {
        MDB_val record{};
        if (!Get(id, &record) || static_cast<const Row*>(record.mv_data)->k2 != row.k2) return false;
        Row changed;
        std::memcpy(&changed, record.mv_data, sizeof changed);
        changed.payload[0] ^= 0xFF;
        MDB_val idVal{8, &id}, value{sizeof changed, &changed};
        return mdb_put(txn_, main_, &idVal, &value, 0) == 0;
    }
    bool Delete(int64_t id) override {
        MDB_val record{};
        if (!Get(id, &record)) return false;
        Row row;
        std::memcpy(&row, record.mv_data, sizeof row);
        uint8_t k1[8], k2[8];
        KeyBytes(row.k1, k1);
        KeyBytes(row.k2, k2);
        MDB_val idVal{8, &id}, key1{8, k1}, key2{8, k2};
        return mdb_del(txn_, main_, &idVal, nullptr) == 0 && mdb_del(txn_, byK1_, &key1, nullptr) == 0 &&
               mdb_del(txn_, byK2_, &key2, nullptr) == 0;
    }

private:
    bool Get(int64_t id, MDB_val* record) {
        MDB_val idVal{8, &id};
        return mdb_get(txn_, main_, &idVal, record) == 0;
    }

    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi main_ = 0, byK1_ = 0, byK2_ = 0;
    int64_t lastId_ = 0;
};

std::unique_ptr<Store> Open(Side side, const std::string& folder, uint32_t n, Q::Mode mode) {
    if (side == ENGINE) return std::make_unique<EngineStore>(folder, mode);
    if (side == SQLITE) return std::make_unique<SqliteStore>(folder);
    return std::make_unique<LmdbStore>(folder, n);
}

// One call of a phase on object i.
bool Call(Store& store, Phase phase, const Row& row, int64_t* id) {
    switch (phase) {
    case ADD: return store.Add(row, id);
    case ID_LOCK: return store.ReadById(*id, row, true);
    case ID_NOLOCK: return store.ReadById(*id, row, false);
    case KEY_LOCK: return store.ReadByKey(row, true);
    case KEY_NOLOCK: return store.ReadByKey(row, false);
    case REWRITE: return store.Rewrite(*id, row);
    case COMMIT_ONE: return store.Add(row, id);
    default: return store.Delete(*id);
    }
}

// Runs every phase on a fresh database of one side; seconds[phase] receives each phase's time
// from its first call to its durable end.
void RunSide(Side side, const std::vector<Row>& rows, uint32_t batch, Q::Mode mode, std::array<double, PHASES>* seconds) {
    const std::string folder = "/tmp/quarn_bench_objects_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        std::unique_ptr<Store> store = Open(side, folder, static_cast<uint32_t>(rows.size()), mode);
        std::vector<int64_t> ids(rows.size());
        for (int p = 0; p < PHASES; ++p) {
            const Phase phase = static_cast<Phase>(p);
            const uint32_t calls = PhaseCalls(phase, static_cast<uint32_t>(rows.size()));
            const uint32_t every = phase == COMMIT_ONE ? 1 : batch;
            const std::string marker =
                std::string("/quarn-bench-phase/") + kPhaseNames[p] + "/" + std::to_string(calls);
            (void)access(marker.c_str(), F_OK);
            const Clock::time_point start = Clock::now();
            if (!store->Begin()) Fail(kSideNames[side], "begin");
            for (size_t i = 0; i < calls; ++i) {
                if (!Call(*store, phase, rows[i], &ids[i])) Fail(kSideNames[side], kPhaseNames[p]);
                if (every && (i + 1) % every == 0 && i + 1 < calls && !store->Commit()) Fail(kSideNames[side], "commit");
            }
            if (!store->End()) Fail(kSideNames[side], "commit");
            (*seconds)[p] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        (void)access("/quarn-bench-phase/end", F_OK);
    }
    std::filesystem::remove_all(folder);
}

// Reads by ID with locking while 100 and while 10 000 object locks are held (see --locks).
void LockScaling(const std::vector<Row>& rows, Q::Mode mode, uint32_t runs) {
    constexpr size_t kHeld[2] = {100, 10000};
    constexpr size_t kReads = 1000;
    if (rows.size() < kHeld[1] + kReads) Fail("engine", "--locks needs at least 11 000 objects");
    const std::string folder = "/tmp/quarn_bench_objects_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<double> samples[2];
    {
        std::unique_ptr<Store> store = Open(ENGINE, folder, static_cast<uint32_t>(rows.size()), mode);
        std::vector<int64_t> ids(rows.size());
        if (!store->Begin()) Fail("engine", "begin");
        for (size_t i = 0; i < rows.size(); ++i)
            if (!store->Add(rows[i], &ids[i])) Fail("engine", "add");
        if (!store->End()) Fail("engine", "commit");
        for (uint32_t r = 0; r < runs; ++r) {
            for (int k = 0; k < 2; ++k) {
                const int h = (k + r) % 2;
                if (!store->Begin()) Fail("engine", "begin");
                for (size_t i = 0; i < kHeld[h]; ++i)
                    if (!store->ReadById(ids[i], rows[i], true)) Fail("engine", "id_lock");
                const Clock::time_point start = Clock::now();
                for (size_t i = kHeld[1]; i < kHeld[1] + kReads; ++i)
                    if (!store->ReadById(ids[i], rows[i], true)) Fail("engine", "id_lock");
                samples[h].push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e6 / kReads);
                if (!store->End()) Fail("engine", "commit");
            }
        }
    }
    std::filesystem::remove_all(folder);
    const double few = Median(samples[0]), many = Median(samples[1]);
    std::printf("read by ID with locking, engine %s, median of %u runs: %.2f us with 100 locks held, %.2f us with "
                "10 000 held, ratio %.2f\n",
                mode == Q::SHARED ? "shared" : "exclusive", runs, few, many, many / few);
}

} // namespace

int main(int argc, char** argv) {
    uint32_t n = 10000, runs = 3;
    bool sides[SIDES] = {true, true, true};
    std::vector<uint32_t> batches = {0, 1000}; // one transaction per phase, a commit every 1 000
    Q::Mode mode = Q::SHARED;
    bool locks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = static_cast<uint32_t>(std::max(1l, std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--only" && i + 1 < argc) {
            const std::string s = argv[++i];
            for (int k = 0; k < SIDES; ++k) sides[k] = s == kSideNames[k];
        } else if (a == "--batch" && i + 1 < argc) {
            const std::string s = argv[++i];
            batches = {s == "one" ? 0 : static_cast<uint32_t>(std::max(1l, std::strtol(s.c_str(), nullptr, 10)))};
        } else if (a == "--locks") {
            locks = true;
        } else if (a == "--mode" && i + 1 < argc) {
            mode = std::string(argv[++i]) == "exclusive" ? Q::EXCLUSIVE : Q::SHARED;
        } else if (std::strtol(a.c_str(), nullptr, 10) > 0) {
            n = static_cast<uint32_t>(std::strtol(a.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: %s [N] [--runs R] [--only engine|sqlite|lmdb] [--batch one|1000|K] [--mode shared|exclusive] [--locks]\n",
                         argv[0]);
            return 2;
        }
    }
    const std::vector<Row> rows = MakeRows(n);
    if (locks) {
        LockScaling(rows, mode, runs);
        return 0;
    }
    for (const uint32_t batch : batches) {
        std::vector<double> samples[SIDES][PHASES];
        for (uint32_t r = 0; r < runs; ++r) {
            for (int k = 0; k < SIDES; ++k) {
                const Side side = static_cast<Side>((k + r) % SIDES);
                if (!sides[side]) continue;
                std::array<double, PHASES> seconds{};
                RunSide(side, rows, batch, mode, &seconds);
                for (int p = 0; p < PHASES; ++p) samples[side][p].push_back(seconds[p]);
            }
        }
        const std::string how = batch ? "a commit every " + std::to_string(batch) : std::string("one transaction per phase");
        std::printf("%u objects, %s, engine %s, median of %u runs (us per call; ratio = engine / peer)\n", n, how.c_str(),
                    mode == Q::SHARED ? "shared" : "exclusive", runs);
        std::printf("%-11s %10s %10s %10s %10s %10s\n", "phase", "engine", "sqlite", "lmdb", "x sqlite", "x lmdb");
        for (int p = 0; p < PHASES; ++p) {
            double us[SIDES] = {};
            for (int k = 0; k < SIDES; ++k)
                us[k] = samples[k][p].empty() ? 0 : Median(samples[k][p]) * 1e6 / PhaseCalls(static_cast<Phase>(p), n);
            std::printf("%-11s %10.2f %10.2f %10.2f %10.2f %10.2f\n", kPhaseNames[p], us[ENGINE], us[SQLITE], us[LMDB],
                        us[SQLITE] > 0 ? us[ENGINE] / us[SQLITE] : 0, us[LMDB] > 0 ? us[ENGINE] / us[LMDB] : 0);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
