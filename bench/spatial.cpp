// One million random 2D boxes inserted into a Spatial Tree index (into the index file, as an
// index rebuild does) and into SQLite's R*Tree module (an rtree_i32 table in a file, one
// transaction, no journal), then 10 000 random window queries on each.  The counters give the
// seconds of each side and their ratios (Spatial Tree time / R*Tree time, below 1 where the
// Spatial Tree is faster); both sides must find the same number of objects.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/metadata.h"
#include "core/table.h"
#include "index/spatial.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kBoxes = 1000000;
constexpr size_t kQueries = 10000;
constexpr int32_t kWorld = 1000000; // coordinates in [0, kWorld)
constexpr int32_t kWindow = 5000;   // window side: about 25 boxes a window

struct Data {
    std::vector<int32_t> boxes;   // min x, min y, max x, max y
    std::vector<int32_t> windows; // the same layout
};

const Data& RandomData() {
    static const Data data = [] {
        Data d;
        std::mt19937_64 rng(20261213);
        d.boxes.resize(4 * kBoxes);
        for (size_t i = 0; i < kBoxes; ++i) {
            const int32_t x = static_cast<int32_t>(rng() % kWorld), y = static_cast<int32_t>(rng() % kWorld);
            d.boxes[4 * i + 0] = x;
            d.boxes[4 * i + 1] = y;
            d.boxes[4 * i + 2] = x + static_cast<int32_t>(rng() % 100);
            d.boxes[4 * i + 3] = y + static_cast<int32_t>(rng() % 100);
        }
        d.windows.resize(4 * kQueries);
        for (size_t i = 0; i < kQueries; ++i) {
            const int32_t x = static_cast<int32_t>(rng() % kWorld), y = static_cast<int32_t>(rng() % kWorld);
            d.windows[4 * i + 0] = x;
            d.windows[4 * i + 1] = y;
            d.windows[4 * i + 2] = x + kWindow;
            d.windows[4 * i + 3] = y + kWindow;
        }
        return d;
    }();
    return data;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Result {
    double insert = 0, query = 0;
    uint64_t found = 0;
    bool ok = false;
};

std::string TempPath(const char* what) {
    return "/tmp/quarn_bench_spatial_" + std::to_string(getpid()) + "_" + what;
}

// ----- Spatial Tree ----------------------------------------------------------------------------

// A table with one RECT field and one Spatial Tree index on it (32-bit object IDs).
std::unique_ptr<Table> MakeTable(const std::u16string& name) {
    const size_t size = sizeof(CQuarnix::Schema) + sizeof(CQuarnix::SchemaField) +
                        sizeof(CQuarnix::SchemaIndex) + sizeof(CQuarnix::SchemaSegment);
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    auto* schema = reinterpret_cast<CQuarnix::Schema*>(block);
    schema->fields = reinterpret_cast<CQuarnix::SchemaField*>(block + sizeof(CQuarnix::Schema));
    schema->indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(schema->fields + 1);
    auto* segment = reinterpret_cast<CQuarnix::SchemaSegment*>(schema->indexes + 1);
    schema->fieldTotal = schema->nestedFieldTotal = 1;
    schema->indexTotal = 1;
    schema->fields[0] = {CQuarnix::RECT, 0, 16, 0, 0, u"box", nullptr};
    schema->indexes[0].type = CQuarnix::S_TREE;
    schema->indexes[0].segmentTotal = 1;
    schema->indexes[0].length = 4;
    schema->indexes[0].segments = segment;
    auto table = std::make_unique<Table>(1);
    table->schema = schema;
    auto* buffer = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
    std::memcpy(buffer, name.data(), name.size() * 2);
    table->name = buffer;
    return table;
}

Result RunSpatialTree(const Data& data) {
    Result result;
    const std::string path = TempPath("tree.qsi");
    const std::u16string wide(path.begin(), path.end());
    MetaData record;
    std::unique_ptr<Table> table = MakeTable(u"bench");
    table->indexFile = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (table->indexFile == INVALID_HANDLE_VALUE) return result;
    // The index file's page size for this table: 64 doubled past n x 16 + 80 and past
    // ((S + 2) x 200 + 20) / n with S = 4 key words and n = 1 index: 2048, also the header area.
    IndexFileHeader_tag header{};
    std::memcpy(header.magic, "QRNI", 4);
    header.versionMajor = 1;
    header.indexCount = 1;
    header.pageSize = 2048;
    header.fileEnd = 2048;
    std::vector<uint8_t> area(2048, 0);
    std::memcpy(area.data(), &header, sizeof header);
    WriteFileAt(table->indexFile, 0, area.data(), 2048);
    {
        AtomicManager manager(&record, table.get());
        manager.Attach(table->indexFile, &header, INVALID_HANDLE_VALUE, nullptr);

        auto start = Clock::now();
        for (size_t i = 0; i < kBoxes; ++i)
            if (SpatialTreeInsertKey(*table, &header, nullptr, &manager, 0,
                                     reinterpret_cast<const uint32_t*>(&data.boxes[4 * i]), i + 1) != 0)
                return result;
        result.insert = Seconds(start);

        start = Clock::now();
        for (size_t q = 0; q < kQueries; ++q) {
            UInt64AVLTree* set = nullptr;
            uint64_t count = 0;
            if (SpatialTreeSearch(*table, nullptr, &header, nullptr, &manager, 0,
                                  reinterpret_cast<const uint32_t*>(&data.windows[4 * q]), &set, &count) != 0)
                return result;
            result.found += count;
            UInt64AVLTree::DeleteTree(set);
        }
        result.query = Seconds(start);
    }
    table.reset();
    std::remove(path.c_str());
    result.ok = true;
    return result;
}

// ----- SQLite R*Tree ---------------------------------------------------------------------------

Result RunRTree(const Data& data) {
    Result result;
    if (!sqlite3_compileoption_used("ENABLE_RTREE")) {
        std::fprintf(stderr, "SQLite was built without its R*Tree module\n");
        return result;
    }
    const std::string path = TempPath("rtree.db");
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return result;
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE boxes USING rtree_i32(id, minX, maxX, minY, maxY);", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO boxes VALUES (?, ?, ?, ?, ?);", -1, &insert, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT id FROM boxes WHERE minX <= ?2 AND maxX >= ?1 AND minY <= ?4 AND maxY >= ?3;",
                       -1, &select, nullptr);

    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < kBoxes; ++i) {
        const int32_t* b = &data.boxes[4 * i];
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_int(insert, 2, b[0]);
        sqlite3_bind_int(insert, 3, b[2]);
        sqlite3_bind_int(insert, 4, b[1]);
        sqlite3_bind_int(insert, 5, b[3]);
        if (sqlite3_step(insert) != SQLITE_DONE) break;
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    result.insert = Seconds(start);

    start = Clock::now();
    std::vector<sqlite3_int64> ids;
    for (size_t q = 0; q < kQueries; ++q) {
        const int32_t* w = &data.windows[4 * q];
        sqlite3_bind_int(select, 1, w[0]);
        sqlite3_bind_int(select, 2, w[2]);
        sqlite3_bind_int(select, 3, w[1]);
        sqlite3_bind_int(select, 4, w[3]);
        ids.clear();
        while (sqlite3_step(select) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(select, 0));
        sqlite3_reset(select);
        result.found += ids.size();
    }
    result.query = Seconds(start);
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    std::remove(path.c_str());
    result.ok = true;
    return result;
}

void BM_SpatialTreeVersusSQLiteRTree(benchmark::State& state) {
    const Data& data = RandomData();
    Result tree, rtree;
    for (auto _ : state) {
        tree = RunSpatialTree(data);
        rtree = RunRTree(data);
    }
    if (!tree.ok || !rtree.ok) {
        state.SkipWithError("a side failed");
        return;
    }
    if (tree.found != rtree.found) {
        state.SkipWithError("the two sides found different numbers of objects");
        return;
    }
    state.counters["tree_insert_s"] = tree.insert;
    state.counters["rtree_insert_s"] = rtree.insert;
    state.counters["tree_query_s"] = tree.query;
    state.counters["rtree_query_s"] = rtree.query;
    state.counters["found_per_query"] = double(tree.found) / kQueries;
    state.counters["ratio_insert"] = tree.insert / rtree.insert;
    state.counters["ratio_query"] = tree.query / rtree.query;
}

BENCHMARK(BM_SpatialTreeVersusSQLiteRTree)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
