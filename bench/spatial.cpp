// One million random 2D boxes inserted into a Spatial Tree index (into the index file, as an
// index rebuild does, in one engine call) and into SQLite's R*Tree module (an rtree_i32 table in
// a file, one transaction, no journal), then 10 000 random window queries on each, every query
// an engine call of its own.  The same with one million DATE intervals in a Temporal Tree index
// beside a one-dimensional R*Tree.  The counters give the seconds of each side, their ratios
// (engine time / R*Tree time, below 1 where the engine is faster) and the index-file pages that
// one window query reads (the search reads each page whose covering key meets the window once);
// both sides must find the same number of objects.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/metadata.h"
#include "core/table.h"
#include "index/indexfile.h"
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
constexpr int32_t kSpan = 100;      // window of the intervals: about 200 intervals a window

// Boxes: min x, min y, max x, max y; intervals: start, finish (DATE day numbers).
struct Data {
    bool intervals = false;
    std::vector<int32_t> boxes;
    std::vector<int32_t> windows; // the same layout
    uint32_t Words() const { return intervals ? 2 : 4; }
};

const Data& IntervalData() {
    static const Data data = [] {
        Data d;
        d.intervals = true;
        std::mt19937_64 rng(20261214);
        d.boxes.resize(2 * kBoxes);
        for (size_t i = 0; i < kBoxes; ++i) {
            const int32_t start = static_cast<int32_t>(rng() % kWorld);
            d.boxes[2 * i] = start;
            d.boxes[2 * i + 1] = start + static_cast<int32_t>(rng() % 100);
        }
        d.windows.resize(2 * kQueries);
        for (size_t i = 0; i < kQueries; ++i) {
            const int32_t start = static_cast<int32_t>(rng() % kWorld);
            d.windows[2 * i] = start;
            d.windows[2 * i + 1] = start + kSpan;
        }
        return d;
    }();
    return data;
}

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
    uint64_t pagesRead = 0; // over all queries
    bool ok = false;
};

std::string TempPath(const char* what) {
    return "/tmp/quarn_bench_spatial_" + std::to_string(getpid()) + "_" + what;
}

// ----- Spatial Tree ----------------------------------------------------------------------------

// A table with one RECT field and one Spatial Tree index on it, or two DATE fields and one
// Temporal Tree index on them (32-bit object IDs).
std::unique_ptr<Table> MakeTable(const std::u16string& name, bool intervals) {
    const size_t size = sizeof(CQuarnix::Schema) + 2 * sizeof(CQuarnix::SchemaField) +
                        sizeof(CQuarnix::SchemaIndex) + 2 * sizeof(CQuarnix::SchemaSegment);
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    auto* schema = reinterpret_cast<CQuarnix::Schema*>(block);
    schema->fields = reinterpret_cast<CQuarnix::SchemaField*>(block + sizeof(CQuarnix::Schema));
    schema->indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(schema->fields + 2);
    auto* segments = reinterpret_cast<CQuarnix::SchemaSegment*>(schema->indexes + 1);
    schema->indexTotal = 1;
    schema->indexes[0].segments = segments;
    if (intervals) {
        schema->fieldTotal = schema->nestedFieldTotal = 2;
        schema->fields[0] = {CQuarnix::DATE, 0, 4, 0, 0, u"start", nullptr};
        schema->fields[1] = {CQuarnix::DATE, 4, 4, 0, 0, u"finish", nullptr};
        schema->indexes[0].type = CQuarnix::T_TREE;
        schema->indexes[0].segmentTotal = 2;
        schema->indexes[0].length = 2;
        segments[1].field = 1;
    } else {
        schema->fieldTotal = schema->nestedFieldTotal = 1;
        schema->fields[0] = {CQuarnix::RECT, 0, 16, 0, 0, u"box", nullptr};
        schema->indexes[0].type = CQuarnix::S_TREE;
        schema->indexes[0].segmentTotal = 1;
        schema->indexes[0].length = 4;
    }
    auto table = std::make_unique<Table>(1);
    table->schema = schema;
    auto* buffer = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
    std::memcpy(buffer, name.data(), name.size() * 2);
    table->name = buffer;
    return table;
}

// The pages that a window query reads: the root, and the child of every entry of a page read
// whose covering key meets the window (bounds inclusive).
uint64_t PagesRead(HANDLE file, uint64_t offset, const int32_t* window, uint32_t words) {
    uint32_t length = 0;
    if (ReadFileAt(file, offset, &length, 4) != 0 || length < 8) return 0;
    std::vector<uint8_t> page(length);
    if (ReadFileAt(file, offset, page.data(), length) != 0) return 0;
    uint64_t pages = 1;
    uint16_t tag = 0, count = 0;
    std::memcpy(&tag, page.data() + 4, 2);
    std::memcpy(&count, page.data() + 6, 2);
    if (tag != PAGE_TAG_INTERNAL) return pages;
    const uint32_t half = words / 2;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t key[4];
        std::memcpy(key, page.data() + 8 + 4 * words * i, 4 * words);
        bool meets = true;
        for (uint32_t a = 0; a < half; ++a) meets &= key[a] <= window[half + a] && window[a] <= key[half + a];
        if (!meets) continue;
        uint64_t child = 0;
        std::memcpy(&child, page.data() + length - 8 * (i + 1), 8);
        pages += PagesRead(file, child, window, words);
    }
    return pages;
}

Result RunTree(const Data& data) {
    Result result;
    const std::string path = TempPath("tree.qsi");
    const std::u16string wide(path.begin(), path.end());
    MetaData record;
    std::unique_ptr<Table> table = MakeTable(u"bench", data.intervals);
    table->indexFile = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (table->indexFile == INVALID_HANDLE_VALUE) return result;
    // The index file's page size for this table by the page-size rule, also the header area.
    const uint32_t unit = IndexFilePageSize(1, table->schema);
    IndexFileHeader_tag header{};
    std::memcpy(header.magic, "QRNI", 4);
    header.versionMajor = 1;
    header.indexCount = 1;
    header.pageSize = unit;
    header.fileEnd = unit;
    std::vector<uint8_t> area(unit, 0);
    std::memcpy(area.data(), &header, sizeof header);
    WriteFileAt(table->indexFile, 0, area.data(), unit);
    const uint32_t words = data.Words();
    {
        AtomicManager manager(&record, table.get());
        manager.Attach(table->indexFile, &header, INVALID_HANDLE_VALUE, nullptr);
        manager.writeBackInPlace = true;

        auto start = Clock::now();
        for (size_t i = 0; i < kBoxes; ++i) {
            const auto* key = reinterpret_cast<const uint32_t*>(&data.boxes[words * i]);
            const uint64_t r = data.intervals
                                   ? TemporalTreeInsertKey(*table, &header, nullptr, &manager, 0, key, i + 1)
                                   : SpatialTreeInsertKey(*table, &header, nullptr, &manager, 0, key, i + 1);
            if (r != 0) return result;
        }
        if (manager.FlushIndexPages() != 0) return result; // the call ends with its pages in the file
        result.insert = Seconds(start);
        header.fileEnd = manager.indexEnd; // the inserts free nothing: the file changed by its end

        start = Clock::now();
        for (size_t q = 0; q < kQueries; ++q) {
            manager.Attach(table->indexFile, &header, INVALID_HANDLE_VALUE, nullptr); // a call of its own
            UInt64AVLTree* set = nullptr;
            uint64_t count = 0;
            const auto* window = reinterpret_cast<const uint32_t*>(&data.windows[words * q]);
            const uint64_t r =
                data.intervals
                    ? TemporalTreeSearch(*table, nullptr, &header, nullptr, &manager, 0, window, &set, &count)
                    : SpatialTreeSearch(*table, nullptr, &header, nullptr, &manager, 0, window, &set, &count);
            if (r != 0) return result;
            result.found += count;
            UInt64AVLTree::DeleteTree(set);
        }
        result.query = Seconds(start);
        for (size_t q = 0; q < kQueries; ++q)
            result.pagesRead +=
                PagesRead(table->indexFile, manager.indexRoots[0], &data.windows[words * q], words);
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
    const char* create = data.intervals
                             ? "CREATE VIRTUAL TABLE boxes USING rtree_i32(id, minX, maxX);"
                             : "CREATE VIRTUAL TABLE boxes USING rtree_i32(id, minX, maxX, minY, maxY);";
    if (sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return result;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       data.intervals ? "INSERT INTO boxes VALUES (?, ?, ?);"
                                      : "INSERT INTO boxes VALUES (?, ?, ?, ?, ?);",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(
        db,
        data.intervals
            ? "SELECT id FROM boxes WHERE minX <= ?2 AND maxX >= ?1;"
            : "SELECT id FROM boxes WHERE minX <= ?2 AND maxX >= ?1 AND minY <= ?4 AND maxY >= ?3;",
        -1, &select, nullptr);

    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    const uint32_t words = data.Words(), half = words / 2;
    for (size_t i = 0; i < kBoxes; ++i) {
        const int32_t* b = &data.boxes[words * i];
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
        for (uint32_t a = 0; a < half; ++a) {
            sqlite3_bind_int(insert, 2 + 2 * a, b[a]);
            sqlite3_bind_int(insert, 3 + 2 * a, b[half + a]);
        }
        if (sqlite3_step(insert) != SQLITE_DONE) break;
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    result.insert = Seconds(start);

    start = Clock::now();
    std::vector<sqlite3_int64> ids;
    for (size_t q = 0; q < kQueries; ++q) {
        const int32_t* w = &data.windows[words * q];
        for (uint32_t a = 0; a < half; ++a) {
            sqlite3_bind_int(select, 1 + 2 * a, w[a]);
            sqlite3_bind_int(select, 2 + 2 * a, w[half + a]);
        }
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

void Compare(benchmark::State& state, const Data& data) {
    Result tree, rtree;
    for (auto _ : state) {
        tree = RunTree(data);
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
    state.counters["pages_per_query"] = double(tree.pagesRead) / kQueries;
    state.counters["ratio_insert"] = tree.insert / rtree.insert;
    state.counters["ratio_query"] = tree.query / rtree.query;
}

void BM_SpatialTreeVersusSQLiteRTree(benchmark::State& state) {
    Compare(state, RandomData());
}
void BM_TemporalTreeVersusSQLiteRTree(benchmark::State& state) {
    Compare(state, IntervalData());
}

BENCHMARK(BM_SpatialTreeVersusSQLiteRTree)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_TemporalTreeVersusSQLiteRTree)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
