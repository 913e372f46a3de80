// Searches through CQuarnix::SearchIndex against SQLite: 100 000 objects, each a box and an
// 8-bit text of 20 words, in a table with a Spatial Tree index on the box and an ASCII List
// index on the text (the objects written into the table file, the index file built by the
// first search), and the same rows in SQLite: an rtree_i32 table for the boxes and an FTS5
// table for the texts (a file, WAL journal).
//
// Window: 10 000 random windows of about 20 boxes, each a SearchIndex call of its own (table
// mutex, headers, files, the search and the kept result set), against SELECT id from the
// R*Tree.  Locked window: the same windows with mode bit 0x20 in a shared transaction, each
// followed by AbortTransaction(true) that gives the locks back, against BEGIN IMMEDIATE, the
// R*Tree SELECT and COMMIT.  Words: 1 000 queries for two exact words against FTS5 MATCH.
// The counters give the seconds of each side and the ratio (engine time / SQLite time, below
// 1 where the engine is faster); both sides must find the same number of objects.
#include "quarnix.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;

constexpr uint32_t kObjects = 100000;
constexpr uint32_t kWindows = 10000;
constexpr uint32_t kLockedWindows = 2000;
constexpr uint32_t kWordQueries = 1000;
constexpr uint32_t kWordsPerText = 20;
constexpr uint32_t kVocabulary = 20000;
constexpr int32_t kWorld = 1000000;
constexpr int32_t kExtent = 1000; // box sides in [0, kExtent)
constexpr int32_t kWindow = 14000; // about 20 boxes a window

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string VocabularyWord(uint32_t k) {
    std::string w;
    for (uint32_t n = k + 1; n; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    return w + "x";
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Data {
    std::vector<int32_t> boxes;   // x1, y1, x2, y2 of object ID i + 1
    std::vector<std::string> texts;
    std::vector<int32_t> windows; // x1, y1, x2, y2
    std::vector<std::pair<std::string, std::string>> words;

    Data() {
        std::mt19937 random(20261214);
        auto coordinate = [&] { return static_cast<int32_t>(random() % kWorld); };
        auto draw = [&] { // skewed: low ranks are common, as in running text
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            return static_cast<uint32_t>(std::pow(u, 3.0) * kVocabulary);
        };
        for (uint32_t i = 0; i < kObjects; ++i) {
            const int32_t x = coordinate(), y = coordinate();
            boxes.insert(boxes.end(), {x, y, x + static_cast<int32_t>(random() % kExtent),
                                       y + static_cast<int32_t>(random() % kExtent)});
            std::string text;
            for (uint32_t k = 0; k < kWordsPerText; ++k) {
                if (k) text += ' ';
                text += VocabularyWord(draw());
            }
            texts.push_back(std::move(text));
        }
        for (uint32_t i = 0; i < kWindows; ++i) {
            const int32_t x = coordinate(), y = coordinate();
            windows.insert(windows.end(), {x, y, x + kWindow, y + kWindow});
        }
        for (uint32_t i = 0; i < kWordQueries; ++i) words.emplace_back(VocabularyWord(draw()), VocabularyWord(draw()));
    }
};

const Data& TheData() {
    static const Data data;
    return data;
}

void Fail(const char* what) {
    std::fprintf(stderr, "searchindex benchmark: %s\n", what);
    std::abort();
}

// The database: table 1 "items" with a RECT field and an ASTR field, a Spatial Tree index (1)
// and an ASCII List index (2).
struct Engine {
    std::string folder;
    unsigned tableId = 0;
    CQuarnix q;

    Engine() {
        folder = "/tmp/quarn_bench_searchindex_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::u16string path = Wide(folder + "db.qsc");
        CreateTable(path);
        WriteObjects();
        if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId))
            Fail("cannot open the table");
        long long count = 0;
        const int32_t everything[4] = {-1, -1, kWorld + kExtent, kWorld + kExtent};
        if (q.SearchIndex(tableId, 1, everything, nullptr, static_cast<Q::Mode>(0), &count) || count != kObjects)
            Fail("the spatial index was not built");
        if (q.SearchIndex(tableId, 2, nullptr, "\" ax \"", static_cast<Q::Mode>(0), &count))
            Fail("the list index was not built");
    }
    ~Engine() {
        q.CloseDatabase();
        std::filesystem::remove_all(folder);
    }

    void CreateTable(const std::u16string& path) {
        Q::SchemaField fields[2] = {};
        fields[0].type = Q::RECT;
        fields[0].name = u"box";
        fields[1].type = Q::ASTR;
        fields[1].name = u"text";
        Q::SchemaSegment boxSegment{0, 0}, textSegment{1, Q::TOKEN_FIELD};
        Q::SchemaIndex indexes[2] = {};
        indexes[0].type = Q::S_TREE;
        indexes[0].segmentTotal = 1;
        indexes[0].segments = &boxSegment;
        indexes[1].type = Q::A_LIST;
        indexes[1].segmentTotal = 1;
        indexes[1].segments = &textSegment;
        Q::Schema schema{};
        schema.tableName = u"items";
        schema.fieldTotal = 2;
        schema.fields = fields;
        schema.indexTotal = 2;
        schema.indexes = indexes;
        CQuarnix maker;
        if (maker.CreateDatabase(path.c_str()) || maker.BeginTransaction(Q::EXCLUSIVE, 1000) ||
            maker.CreateTable(&schema, &tableId) || maker.CloseDatabase())
            Fail("cannot create the table");
        std::filesystem::remove(folder + "items.qsi");
        std::filesystem::remove(folder + "items.qsm");
    }

    // Rewrites the table file: its header and schema block, the object-ID table of every
    // object, and a record block {size, length, object, padding, size} per object.
    void WriteObjects() {
        const Data& data = TheData();
        const std::string file = folder + "items.qst";
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        uint32_t idBase, expected;
        std::memcpy(&idBase, bytes.data() + 8, 4);
        std::memcpy(&expected, bytes.data() + 28, 4);
        bytes.resize(idBase + 12ull * (kObjects + 1));
        const uint64_t recordsStart = (bytes.size() + 7) & ~7ull;
        bytes.resize(recordsStart);
        for (uint32_t i = 0; i < kObjects; ++i) {
            const uint32_t id = i + 1;
            std::vector<uint8_t> object(6 + 16);
            object[0] = 0x5A;
            std::memcpy(object.data() + 2, &id, 4);
            std::memcpy(object.data() + 6, &data.boxes[4 * i], 16);
            object.insert(object.end(), data.texts[i].begin(), data.texts[i].end());
            object.push_back(0);
            const uint32_t length = static_cast<uint32_t>(object.size());
            uint32_t block = std::max(length + 12, std::max(expected + 12, 32u));
            block = (block + 7) & ~7u;
            const uint64_t at = bytes.size();
            std::memcpy(bytes.data() + idBase + 12ull * id, &at, 8);
            bytes.resize(at + block, 0);
            std::memcpy(bytes.data() + at, &block, 4);
            std::memcpy(bytes.data() + at + 4, &length, 4);
            std::memcpy(bytes.data() + at + 8, object.data(), length);
            std::memcpy(bytes.data() + at + block - 4, &block, 4);
        }
        const uint64_t issued = kObjects, end = bytes.size();
        std::memcpy(bytes.data() + 32, &issued, 8);
        std::memcpy(bytes.data() + 56, &recordsStart, 8);
        std::memset(bytes.data() + 64, 0, 8); // no free block
        std::memcpy(bytes.data() + 72, &end, 8);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) Fail("cannot write the table file");
    }

    long long Window(const int32_t* window, Q::Mode mode) {
        long long count = 0;
        if (q.SearchIndex(tableId, 1, window, nullptr, mode, &count)) Fail("a window query failed");
        return count;
    }
    long long Words(const std::string& query) {
        long long count = 0;
        if (q.SearchIndex(tableId, 2, nullptr, query.c_str(), static_cast<Q::Mode>(0), &count)) Fail("a word query failed");
        return count;
    }
};

struct Lite {
    std::string path;
    sqlite3* db = nullptr;
    sqlite3_stmt* window = nullptr;
    sqlite3_stmt* words = nullptr;

    explicit Lite(const std::string& folder) {
        const Data& data = TheData();
        path = folder + "lite.db";
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE boxes USING rtree_i32(id, x1, x2, y1, y2);"
                     "CREATE VIRTUAL TABLE texts USING fts5(body); BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* box = nullptr;
        sqlite3_stmt* text = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO boxes VALUES(?, ?, ?, ?, ?)", -1, &box, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO texts(rowid, body) VALUES(?, ?)", -1, &text, nullptr);
        for (uint32_t i = 0; i < kObjects; ++i) {
            const int32_t* b = &data.boxes[4 * i];
            sqlite3_bind_int64(box, 1, i + 1);
            sqlite3_bind_int(box, 2, b[0]);
            sqlite3_bind_int(box, 3, b[2]);
            sqlite3_bind_int(box, 4, b[1]);
            sqlite3_bind_int(box, 5, b[3]);
            sqlite3_step(box);
            sqlite3_reset(box);
            sqlite3_bind_int64(text, 1, i + 1);
            sqlite3_bind_text(text, 2, data.texts[i].c_str(), static_cast<int>(data.texts[i].size()), SQLITE_STATIC);
            sqlite3_step(text);
            sqlite3_reset(text);
        }
        sqlite3_finalize(box);
        sqlite3_finalize(text);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "SELECT id FROM boxes WHERE x2 >= ?1 AND x1 <= ?2 AND y2 >= ?3 AND y1 <= ?4", -1,
                           &window, nullptr);
        sqlite3_prepare_v2(db, "SELECT rowid FROM texts WHERE texts MATCH ?", -1, &words, nullptr);
    }
    ~Lite() {
        sqlite3_finalize(window);
        sqlite3_finalize(words);
        sqlite3_close(db);
    }
    static long long Rows(sqlite3_stmt* statement) {
        long long rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
        sqlite3_reset(statement);
        return rows;
    }
    long long Window(const int32_t* w) {
        sqlite3_bind_int(window, 1, w[0]);
        sqlite3_bind_int(window, 2, w[2]);
        sqlite3_bind_int(window, 3, w[1]);
        sqlite3_bind_int(window, 4, w[3]);
        return Rows(window);
    }
    long long Words(const std::string& match) {
        sqlite3_bind_text(words, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        return Rows(words);
    }
};

struct Both {
    Engine engine;
    Lite lite{engine.folder};
};

Both& Shared() {
    static Both both;
    return both;
}

void Report(benchmark::State& state, double engine, double sqlite, long long engineRows, long long sqliteRows) {
    state.counters["engine_s"] = engine;
    state.counters["sqlite_s"] = sqlite;
    state.counters["ratio"] = engine / sqlite;
    state.counters["rows"] = static_cast<double>(engineRows);
    if (engineRows != sqliteRows) state.SkipWithError("the two sides found different objects");
}

// Times n queries of each side (query i of the engine, then query i of SQLite, each returning
// its row count) and reports the seconds, the ratio and the rows.
template <class EngineQuery, class LiteQuery>
void Compare(benchmark::State& state, uint32_t n, EngineQuery engineQuery, LiteQuery liteQuery) {
    for (auto _ : state) {
        long long engineRows = 0, sqliteRows = 0;
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < n; ++i) engineRows += engineQuery(i);
        const double engine = Seconds(start);
        start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < n; ++i) sqliteRows += liteQuery(i);
        Report(state, engine, Seconds(start), engineRows, sqliteRows);
    }
}

void BM_SearchIndexWindowVsRTree(benchmark::State& state) {
    Both& b = Shared();
    const int32_t* windows = TheData().windows.data();
    Compare(
        state, kWindows, [&](uint32_t i) { return b.engine.Window(windows + 4 * i, static_cast<Q::Mode>(0)); },
        [&](uint32_t i) { return b.lite.Window(windows + 4 * i); });
}

void BM_SearchIndexLockedWindowVsRTreeTransaction(benchmark::State& state) {
    Both& b = Shared();
    const int32_t* windows = TheData().windows.data();
    Compare(
        state, kLockedWindows,
        [&](uint32_t i) {
            const long long rows = b.engine.Window(windows + 4 * i, static_cast<Q::Mode>(0x20));
            if (b.engine.q.AbortTransaction(true)) Fail("the abort failed");
            return rows;
        },
        [&](uint32_t i) {
            sqlite3_exec(b.lite.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            const long long rows = b.lite.Window(windows + 4 * i);
            sqlite3_exec(b.lite.db, "COMMIT", nullptr, nullptr, nullptr);
            return rows;
        });
}

void BM_SearchIndexWordsVsFts5(benchmark::State& state) {
    Both& b = Shared();
    const auto& words = TheData().words;
    Compare(
        state, kWordQueries,
        [&](uint32_t i) { return b.engine.Words("\" " + words[i].first + " \" \" " + words[i].second + " \""); },
        [&](uint32_t i) { return b.lite.Words(words[i].first + " " + words[i].second); });
}

BENCHMARK(BM_SearchIndexWindowVsRTree)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SearchIndexLockedWindowVsRTreeTransaction)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SearchIndexWordsVsFts5)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
