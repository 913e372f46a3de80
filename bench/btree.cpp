// One million 8-byte keys (a B+Tree index of 2-word fixed keys, 64-bit object IDs, the page unit
// that the page-size rule gives such a table: 2048) inserted in ascending and in random order and
// then looked up in ascending and in random order, in the memory tree (held pages) and in the
// index-file tree (pages written in place, written back at the end of the call), beside SQLite doing the same with the same keys in an
// indexed table (a file with journal and syncs off, prepared statements).
//
// What one engine call is: the inserts of one run are one call, as the index flush of a commit
// moves all of a transaction's keys into the index file in one call (SQLite inserts them in one
// transaction); each lookup is a call of its own (a read by index), whose page cache ends with
// it, while SQLite's lookups run inside one read transaction (in autocommit each lookup would
// take and release file locks).  The counters give nanoseconds per operation.
//
// SQLite is loaded at run time from the system's shared library (libsqlite3.so.0), so that the
// program needs no link to it; without the library its figures are left out (the run says so)
// and the engine's are still measured.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"
#include "index/btree.h"
#include "index/indexfile.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kKeys = 1000000;

using Clock = std::chrono::steady_clock;

double NsPerOp(Clock::time_point from, size_t ops) {
    return std::chrono::duration<double, std::nano>(Clock::now() - from).count() / double(ops);
}

// Distinct 64-bit values: ascending, and the same shuffled; lookups in another shuffle.
struct Keys {
    std::vector<uint64_t> ascending, random, lookups;
};

const Keys& TheKeys() {
    static const Keys keys = [] {
        Keys k;
        std::mt19937_64 rng(20240607);
        k.ascending.resize(kKeys);
        for (auto& v : k.ascending) v = rng() >> 1;
        std::sort(k.ascending.begin(), k.ascending.end());
        k.ascending.erase(std::unique(k.ascending.begin(), k.ascending.end()), k.ascending.end());
        k.random = k.ascending;
        std::shuffle(k.random.begin(), k.random.end(), rng);
        k.lookups = k.ascending;
        std::shuffle(k.lookups.begin(), k.lookups.end(), rng);
        return k;
    }();
    return keys;
}

// The key words of a value: most significant word first, so that word order is value order.
void KeyOf(uint64_t v, uint32_t key[2]) {
    key[0] = static_cast<uint32_t>(v >> 32);
    key[1] = static_cast<uint32_t>(v);
}

std::u16string TempPath(const std::string& what) {
    const std::string text = "/tmp/quarn_bench_btree_" + std::to_string(getpid()) + what;
    return std::u16string(text.begin(), text.end());
}

// A table with one B+Tree index of 2-word keys, a memory file and an index file.
class Index {
public:
    explicit Index(bool withMemoryFile) : indexPath(TempPath(".qsi")), memoryPath(TempPath(".qsm")) {
        table = new Table(1);
        const size_t bytes = sizeof(CQuarnix::Schema) + sizeof(CQuarnix::SchemaIndex);
        auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
        auto* schema = reinterpret_cast<CQuarnix::Schema*>(block);
        schema->indexTotal = 1;
        schema->flags = CQuarnix::USE_64BIT_OBJECT_IDS;
        schema->indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(block + sizeof(CQuarnix::Schema));
        schema->indexes[0].type = CQuarnix::B_TREE;
        schema->indexes[0].length = 2;
        table->schema = schema;
        const uint32_t unit = IndexFilePageSize(1, schema); // page unit of both files
        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
        OpenDataFile(indexPath.c_str(), OPEN_ALWAYS, &table->indexFile);
        if (withMemoryFile) OpenDataFile(memoryPath.c_str(), OPEN_ALWAYS, &table->memoryFile);
        std::memset(&indexHeader, 0, sizeof indexHeader);
        std::memcpy(indexHeader.magic, "QRNI", 4);
        indexHeader.versionMajor = 1;
        indexHeader.indexCount = 1;
        indexHeader.pageSize = unit;
        indexHeader.fileEnd = unit;
        std::vector<uint8_t> area(unit);
        std::memcpy(area.data(), &indexHeader, sizeof indexHeader);
        WriteFileAt(table->indexFile, 0, area.data(), unit);
        std::memset(&memoryHeader, 0, sizeof memoryHeader);
        std::memcpy(memoryHeader.magic, "QRNM", 4);
        memoryHeader.versionMajor = memoryHeader.versionMinor = 1;
        memoryHeader.indexCount = 1;
        memoryHeader.pageSize = unit;
        memoryHeader.fileEnd = MemoryHeaderArea(1);
        if (withMemoryFile) {
            std::vector<uint8_t> memoryArea(MemoryHeaderArea(1));
            std::memcpy(memoryArea.data(), &memoryHeader, sizeof memoryHeader);
            WriteFileAt(table->memoryFile, 0, memoryArea.data(), static_cast<uint32_t>(memoryArea.size()));
        }
        manager = std::make_unique<AtomicManager>(&record, table);
        manager->writeBackInPlace = true;
        Attach();
    }
    void Attach() {
        manager->Attach(table->indexFile, &indexHeader, table->memoryFile,
                        table->memoryFile != INVALID_HANDLE_VALUE ? &memoryHeader : nullptr);
    }
    // Ends the call that the manager served and begins the next one.  The inserts free no page,
    // so the index file's header changes by its end only.
    void NewCall() {
        if (manager->FlushIndexPages() != 0) std::abort();
        indexHeader.fileEnd = manager->indexEnd;
        Attach();
    }
    ~Index() {
        manager.reset();
        delete table;
        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
    }

    bool Insert(bool memory, uint64_t v, int64_t id) {
        uint32_t key[2];
        KeyOf(v, key);
        return BTreeInsertKey(*table, memory ? nullptr : &indexHeader, &memoryHeader, manager.get(), 0, key,
                              id) == 0;
    }
    // One lookup as one call.
    bool Find(uint64_t v, int64_t* id) {
        uint32_t key[2];
        KeyOf(v, key);
        NewCall();
        return BTreeFindKey(*table, manager.get(), 0, key, id) == 0;
    }

    std::u16string indexPath, memoryPath;
    MetaData record;
    Table* table = nullptr;
    std::unique_ptr<AtomicManager> manager;
    IndexFileHeader_tag indexHeader;
    MemoryFileHeader_tag memoryHeader;
};

// --- the engine ------------------------------------------------------------------------------

void EngineInserts(benchmark::State& state, bool memory, bool ascending) {
    const Keys& keys = TheKeys();
    const std::vector<uint64_t>& order = ascending ? keys.ascending : keys.random;
    double ns = 0;
    for (auto _ : state) {
        Index index(memory);
        const auto start = Clock::now();
        for (size_t i = 0; i < order.size(); ++i)
            if (!index.Insert(memory, order[i], static_cast<int64_t>(i + 1)))
                state.SkipWithError("insert failed");
        // The call ends with its pages in the file.
        if (!memory && index.manager->FlushIndexPages() != 0) state.SkipWithError("flush failed");
        ns += NsPerOp(start, order.size());
    }
    state.counters["insert_ns"] = ns / double(state.iterations());
}

void BM_EngineMemoryTreeInsertAscending(benchmark::State& state) {
    EngineInserts(state, true, true);
}
void BM_EngineMemoryTreeInsertRandom(benchmark::State& state) {
    EngineInserts(state, true, false);
}
void BM_EngineIndexFileInsertAscending(benchmark::State& state) {
    EngineInserts(state, false, true);
}
void BM_EngineIndexFileInsertRandom(benchmark::State& state) {
    EngineInserts(state, false, false);
}

// Lookups in the index-file tree built from the random order (pages read from the file).
void EngineLookups(benchmark::State& state, bool ascending) {
    const Keys& keys = TheKeys();
    Index index(false);
    for (size_t i = 0; i < keys.random.size(); ++i)
        index.Insert(false, keys.random[i], static_cast<int64_t>(i + 1));
    const std::vector<uint64_t>& order = ascending ? keys.ascending : keys.lookups;
    double ns = 0;
    for (auto _ : state) {
        size_t found = 0;
        const auto start = Clock::now();
        for (uint64_t v : order) {
            int64_t id = 0;
            found += index.Find(v, &id);
        }
        ns += NsPerOp(start, keys.lookups.size());
        if (found != keys.lookups.size()) state.SkipWithError("key not found");
    }
    state.counters["lookup_ns"] = ns / double(state.iterations());
}

void BM_EngineIndexFileLookupAscending(benchmark::State& state) {
    EngineLookups(state, true);
}
void BM_EngineIndexFileLookupRandom(benchmark::State& state) {
    EngineLookups(state, false);
}

// --- SQLite ----------------------------------------------------------------------------------

// The SQLite functions the comparison uses, from the shared library.
struct SqliteApi {
    decltype(&::sqlite3_open) open = nullptr;
    decltype(&::sqlite3_close) close = nullptr;
    decltype(&::sqlite3_exec) exec = nullptr;
    decltype(&::sqlite3_prepare_v2) prepare = nullptr;
    decltype(&::sqlite3_bind_int64) bindInt64 = nullptr;
    decltype(&::sqlite3_bind_blob) bindBlob = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    decltype(&::sqlite3_reset) reset = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_column_int64) columnInt64 = nullptr;
    bool loaded = false;
};

const SqliteApi& Api() {
    static const SqliteApi api = [] {
        SqliteApi a;
        void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return a;
        auto load = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        a.loaded = load(a.open, "sqlite3_open") && load(a.close, "sqlite3_close") &&
                   load(a.exec, "sqlite3_exec") && load(a.prepare, "sqlite3_prepare_v2") &&
                   load(a.bindInt64, "sqlite3_bind_int64") && load(a.bindBlob, "sqlite3_bind_blob") &&
                   load(a.step, "sqlite3_step") && load(a.reset, "sqlite3_reset") &&
                   load(a.finalize, "sqlite3_finalize") && load(a.columnInt64, "sqlite3_column_int64");
        return a;
    }();
    return api;
}

bool HaveSqlite() {
    return Api().loaded;
}

struct Sqlite {
    Sqlite() : path("/tmp/quarn_bench_btree_" + std::to_string(getpid()) + ".sqlite") {
        std::remove(path.c_str());
        Api().open(path.c_str(), &db);
        Api().exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        Api().exec(db,
                   "CREATE TABLE t(k BLOB NOT NULL, id INTEGER NOT NULL); CREATE UNIQUE INDEX tk ON t(k);",
                   nullptr, nullptr, nullptr);
    }
    ~Sqlite() {
        Api().close(db);
        std::remove(path.c_str());
    }
    // Inserts the values in order inside one transaction.
    void Insert(const std::vector<uint64_t>& values) {
        Api().exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        Api().prepare(db, "INSERT INTO t(k, id) VALUES(?, ?)", -1, &insert, nullptr);
        for (size_t i = 0; i < values.size(); ++i) {
            uint8_t key[8];
            for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(values[i] >> (56 - 8 * b));
            Api().bindBlob(insert, 1, key, 8, SQLITE_STATIC);
            Api().bindInt64(insert, 2, static_cast<sqlite3_int64>(i + 1));
            Api().step(insert);
            Api().reset(insert);
        }
        Api().finalize(insert);
        Api().exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    std::string path;
    sqlite3* db = nullptr;
};

void SqliteInserts(benchmark::State& state, bool ascending) {
    if (!HaveSqlite()) {
        state.SkipWithError("libsqlite3.so.0 cannot be loaded");
        return;
    }
    const Keys& keys = TheKeys();
    double ns = 0;
    for (auto _ : state) {
        Sqlite db;
        const auto start = Clock::now();
        db.Insert(ascending ? keys.ascending : keys.random);
        ns += NsPerOp(start, keys.ascending.size());
    }
    state.counters["insert_ns"] = ns / double(state.iterations());
}

void BM_SqliteInsertAscending(benchmark::State& state) {
    SqliteInserts(state, true);
}
void BM_SqliteInsertRandom(benchmark::State& state) {
    SqliteInserts(state, false);
}

// Lookups inside one read transaction.
void SqliteLookups(benchmark::State& state, bool ascending) {
    if (!HaveSqlite()) {
        state.SkipWithError("libsqlite3.so.0 cannot be loaded");
        return;
    }
    const Keys& keys = TheKeys();
    Sqlite db;
    db.Insert(keys.random);
    const std::vector<uint64_t>& order = ascending ? keys.ascending : keys.lookups;
    sqlite3_stmt* select = nullptr;
    Api().prepare(db.db, "SELECT id FROM t WHERE k = ?", -1, &select, nullptr);
    double ns = 0;
    for (auto _ : state) {
        size_t found = 0;
        Api().exec(db.db, "BEGIN", nullptr, nullptr, nullptr);
        const auto start = Clock::now();
        for (uint64_t v : order) {
            uint8_t key[8];
            for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(v >> (56 - 8 * b));
            Api().bindBlob(select, 1, key, 8, SQLITE_STATIC);
            if (Api().step(select) == SQLITE_ROW) found += Api().columnInt64(select, 0) != 0;
            Api().reset(select);
        }
        ns += NsPerOp(start, order.size());
        Api().exec(db.db, "COMMIT", nullptr, nullptr, nullptr);
        if (found != order.size()) state.SkipWithError("key not found");
    }
    Api().finalize(select);
    state.counters["lookup_ns"] = ns / double(state.iterations());
}

void BM_SqliteLookupAscending(benchmark::State& state) {
    SqliteLookups(state, true);
}
void BM_SqliteLookupRandom(benchmark::State& state) {
    SqliteLookups(state, false);
}

BENCHMARK(BM_EngineMemoryTreeInsertAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineMemoryTreeInsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineIndexFileInsertAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineIndexFileInsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineIndexFileLookupAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EngineIndexFileLookupRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteInsertAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteInsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteLookupAscending)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteLookupRandom)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
