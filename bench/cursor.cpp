// Reads through a B+Tree index against SQLite: 200 000 objects with a unique INT32 key in a
// table file whose index file the engine builds, and the same rows in an SQLite table with an
// index on the key (a file, no journal).  Lookup: 10 000 random EQUALTO reads, each a cursor
// call of its own with its own page manager (as a read does), against SELECT id WHERE k = ?.
// Range: 1 000 scans of 100 entries (GREATER_EQUALTO, then NEXT from the found key) against
// SELECT id WHERE k >= ? ORDER BY k LIMIT 100.  The counters give the seconds of each side and
// the ratio (engine time / SQLite time, below 1 where the engine is faster); both sides must
// find the same objects.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/cursor.h"
#include "index/indexfile.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

using Q = CQuarnix;

// Both sides hold this many rows. Keys step by 7 from -500000, so the largest is 199999 * 7 -
// 500000 = 899993, well inside INT32.
constexpr uint32_t kObjects = 200000;
constexpr uint32_t kLookups = 10000;
constexpr uint32_t kScans = 1000;
// The range query in BM_CursorRangeScanVsSqlite spells this number out as LIMIT 100; change both
// together or the two sums will differ.
constexpr uint32_t kScanLength = 100;

// Widens char by char, which is right only for ASCII text such as the folder and file names used
// here.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The key of an INT32 value as the key builder makes it: big-endian with the sign flipped.
uint32_t KeyOf(int32_t v) {
    // Flipping the sign bit makes unsigned order agree with signed order: -500000 becomes
    // 0x7FF85EE0 and 0 becomes 0x80000000, so the negative value still sorts first.
    return static_cast<uint32_t>(v) ^ 0x80000000u;
}

// Holds the same rows twice, as an engine table file with its index and as an SQLite file. The
// build steps depend on their order: MakeTable creates the table that WriteTableFile opens a file
// into, WriteTableFile fills the header that BuildIndex reads, and values must be set before
// either file is written.
struct Fixture {
    std::string folder;
    std::vector<int32_t> values; // value of object ID i + 1
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
    TableHeader_tag header{};
    sqlite3* db = nullptr;

    Fixture() {
        // The process ID keeps runs at the same time apart; whatever an earlier process with the
        // same ID left there is removed first.
        folder = "/tmp/quarn_bench_cursor_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::mt19937 rng(20261214);
        std::vector<int32_t> pool(kObjects);
        // The step of 7 makes the values distinct, which the UNIQUE index on the SQLite side
        // requires.
        for (uint32_t i = 0; i < kObjects; ++i) pool[i] = static_cast<int32_t>(i * 7) - 500000;
        // After the shuffle, key order says nothing about object ID order, so neighbouring keys
        // belong to records scattered over the file.
        std::shuffle(pool.begin(), pool.end(), rng);
        values = pool;
        MakeTable();
        WriteTableFile();
        BuildIndex();
        BuildSqlite();
    }
    ~Fixture() {
        sqlite3_close(db);
        // The connection is closed and the table destroyed before the folder with their files is
        // removed.
        table.reset();
        std::filesystem::remove_all(folder);
    }

    // One INT32 field with a B+Tree index on it.
    void MakeTable() {
        // One zeroed block holds the schema, its field, its index and the index's segment, back to
        // back in that order. The pointers set below lead into this block, so the parts cannot be
        // freed singly, and whatever is not assigned stays zero.
        const size_t size = sizeof(Q::Schema) + sizeof(Q::SchemaField) + sizeof(Q::SchemaIndex) + sizeof(Q::SchemaSegment);
        auto* block = static_cast<uint8_t*>(std::calloc(1, size));
        auto* schema = reinterpret_cast<Q::Schema*>(block);
        schema->fieldTotal = schema->nestedFieldTotal = 1;
        schema->indexTotal = 1;
        schema->fields = reinterpret_cast<Q::SchemaField*>(block + sizeof(Q::Schema));
        schema->fields[0].type = Q::INT32;
        schema->fields[0].length = 4;
        schema->fields[0].name = u"k";
        schema->indexes = reinterpret_cast<Q::SchemaIndex*>(schema->fields + 1);
        schema->indexes[0].type = Q::B_TREE;
        schema->indexes[0].segmentTotal = 1;
        schema->indexes[0].length = 1;
        schema->indexes[0].segments = reinterpret_cast<Q::SchemaSegment*>(schema->indexes + 1);
        table = std::make_unique<Table>(1);
        table->schema = schema;
        // 10 is the 6-byte object header plus the 4-byte value, and must match objectHeader and
        // fixedSize in WriteTableFile.
        table->variableOffset = table->minimumLength = 10;
        // Five units for four letters: the copy below moves 8 bytes and leaves the zeroed fifth
        // unit as the terminator.
        table->name = static_cast<char16_t*>(std::calloc(5, sizeof(char16_t)));
        std::memcpy(table->name, u"keys", 8);
        record = std::make_unique<MetaData>();
        const std::u16string wide = Wide(folder);
        // Two units more than the path: one ends the folder string, the other is where baseName
        // points, just behind that terminator.
        record->folder = static_cast<char16_t*>(std::calloc(wide.size() + 2, sizeof(char16_t)));
        std::memcpy(record->folder, wide.data(), wide.size() * sizeof(char16_t));
        record->baseName = record->folder + wide.size() + 1;
        record->transactionNumber = 7;
    }

    // Header, a 100-byte schema block, the object-ID table and fixed records of 10 bytes.
    void WriteTableFile() {
        // Start of the object-ID table, rounded up to a multiple of 4: 279 becomes 276. With
        // 12-byte entries the records then start at 276 + 2400000 = 2400276 and end at 4400276.
        const uint32_t r = (176 + 100 + 3) & ~3u;
        std::memcpy(header.magic, "QRNT", 4);
        header.versionMajor = 1;
        header.versionMinor = 5;
        // IDs start at 1, so the base lies one entry before the table: base 264 + 12 * 1 = 276,
        // the entry of object 1.
        header.objectIdBase = r - 12;
        header.schemaSize = 100;
        header.objectHeader = 6;
        header.fixedSize = header.minimumSize = header.expectedSize = 10;
        header.objectIdsIssued = kObjects;
        header.recordsStart = r + 12ull * kObjects;
        header.recordsEnd = header.recordsStart + 10ull * kObjects;
        std::vector<uint8_t> file(header.recordsEnd, 0);
        for (uint32_t i = 0; i < kObjects; ++i) {
            const uint64_t at = header.recordsStart + 10ull * i;
            // The first 8 bytes of an entry hold the record's file offset, the other 4 stay zero.
            // Object 2 has its entry at 288, which holds 2400286.
            std::memcpy(file.data() + r + 12ull * i, &at, 8);
            uint8_t* object = file.data() + at;
            object[0] = 0x5A;
            const uint32_t id = i + 1;
            // The ID takes bytes 2 to 5 of the record and the key bytes 6 to 9, directly after the
            // 6-byte object header.
            std::memcpy(object + 2, &id, 4);
            std::memcpy(object + 6, &values[i], 4);
        }
        std::memcpy(file.data(), &header, sizeof header);
        const std::u16string path = Wide(folder + "keys.qst");
        if (OpenDataFile(path.c_str(), CREATE_NEW, &table->tableFile) ||
            WriteFileAt(table->tableFile, 0, file.data(), static_cast<uint32_t>(file.size()))) {
            std::fprintf(stderr, "cannot write the table file\n");
            std::abort();
        }
        // The table in memory must carry the same base as the header just written, since it was
        // made before the layout was known.
        table->objectIdBase = header.objectIdBase;
    }

    void BuildIndex() {
        AtomicManager manager(record.get(), table.get());
        MemoryFileHeader_tag memory{};
        IndexFileHeader_tag index{};
        // The memory file is opened first, and a nonzero result there skips the index step; either
        // failure ends the program, as there would be nothing to measure.
        if (OpenMemoryFile(table.get(), &manager, &memory) || OpenIndexFile(*table, &header, &index, &manager, true)) {
            std::fprintf(stderr, "cannot build the index file\n");
            std::abort();
        }
    }

    void BuildSqlite() {
        const std::string path = folder + "keys.sqlite";
        sqlite3_open(path.c_str(), &db);
        // Only reads are timed, so giving up durability while loading does not favour SQLite in
        // the results.
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER); BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
        for (uint32_t i = 0; i < kObjects; ++i) {
            // The same IDs as in the table file, so that sums of found IDs can be compared.
            sqlite3_bind_int64(insert, 1, i + 1);
            sqlite3_bind_int(insert, 2, values[i]);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // id is the rowid, which an SQLite index stores beside its key, so both queries can be
        // answered from tk without visiting the table.
        sqlite3_exec(db, "COMMIT; CREATE UNIQUE INDEX tk ON t(k);", nullptr, nullptr, nullptr);
    }

    // One cursor call as a read makes it: its own page manager and memory-file header.
    uint64_t Move(uint32_t mode, const uint32_t* key, IndexCursorFound* found) {
        // Setting up the manager is part of each call and therefore of the engine's measured time.
        // Zero means an entry was found; callers treat any other result as none.
        AtomicManager manager(record.get(), table.get());
        MemoryFileHeader_tag memory{};
        return MoveIndexCursor(table.get(), &header, &memory, &manager, mode | Q::NO_LOCK, 1, key, found);
    }
};

// Built at the first call and shared by both benchmarks. Each calls this before its timed loop, so
// the building is not measured.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

std::vector<int32_t> Probes(uint32_t count, uint32_t seed) {
    const Fixture& f = Shared();
    std::mt19937 rng(seed);
    std::vector<int32_t> probes(count);
    // Probes are drawn from the stored values, so each one has a match; the same value may come up
    // more than once.
    for (int32_t& p : probes) p = f.values[rng() % kObjects];
    return probes;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sums of object IDs stand in for comparing results one by one: a miss on one side alone makes
// them differ and marks the run as failed. Counters are assigned, not added up, so they show the
// last iteration.
void Report(benchmark::State& state, double engine, double sqlite, uint64_t engineSum, uint64_t sqliteSum) {
    state.counters["engine_s"] = engine;
    state.counters["sqlite_s"] = sqlite;
    state.counters["ratio"] = engine / sqlite;
    if (engineSum != sqliteSum) state.SkipWithError("the two sides found different objects");
}

// The time the framework itself reports covers both sides together; only the counters separate
// them.
void BM_CursorLookupVsSqlite(benchmark::State& state) {
    Fixture& f = Shared();
    const std::vector<int32_t> probes = Probes(kLookups, 1);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(f.db, "SELECT id FROM t WHERE k = ?", -1, &select, nullptr);
    for (auto _ : state) {
        uint64_t engineSum = 0, sqliteSum = 0;
        auto start = std::chrono::steady_clock::now();
        for (int32_t p : probes) {
            const uint32_t key = KeyOf(p);
            IndexCursorFound found{};
            if (f.Move(Q::EQUALTO, &key, &found) == 0) engineSum += found.objectId;
        }
        const double engine = Seconds(start);
        start = std::chrono::steady_clock::now();
        for (int32_t p : probes) {
            sqlite3_bind_int(select, 1, p);
            // Keys are unique, so one step fetches the only possible row.
            if (sqlite3_step(select) == SQLITE_ROW) sqliteSum += static_cast<uint64_t>(sqlite3_column_int64(select, 0));
            // SQLite refuses to bind new values to a statement that has been stepped and not
            // reset.
            sqlite3_reset(select);
        }
        Report(state, engine, Seconds(start), engineSum, sqliteSum);
    }
    sqlite3_finalize(select);
}

void BM_CursorRangeScanVsSqlite(benchmark::State& state) {
    Fixture& f = Shared();
    const std::vector<int32_t> probes = Probes(kScans, 2);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(f.db, "SELECT id FROM t WHERE k >= ? ORDER BY k LIMIT 100", -1, &select, nullptr);
    // The scan keeps the index's position here itself, because it calls the cursor directly.
    IndexState& state0 = f.table->indexStates[0];
    for (auto _ : state) {
        uint64_t engineSum = 0, sqliteSum = 0;
        auto start = std::chrono::steady_clock::now();
        for (int32_t p : probes) {
            uint32_t key = KeyOf(p);
            IndexCursorFound found{};
            uint32_t mode = Q::GREATER_EQUALTO;
            for (uint32_t n = 0; n < kScanLength; ++n) {
                // Near the top of the key range fewer than 100 entries remain, so a scan may end
                // early; LIMIT likewise returns fewer rows. From 899993 there is just one.
                if (f.Move(mode, &key, &found) != 0) break;
                engineSum += found.objectId;
                // The read records the found key as the index's position.
                std::memcpy(&key, f.record->Scratch(2), 4);
                state0.currentKey = &key;
                mode = Q::NEXT;
            }
        }
        // The position pointed to a variable local to the loop above, while the index state lives
        // on in the shared table.
        state0.currentKey = nullptr;
        const double engine = Seconds(start);
        start = std::chrono::steady_clock::now();
        for (int32_t p : probes) {
            sqlite3_bind_int(select, 1, p);
            while (sqlite3_step(select) == SQLITE_ROW) sqliteSum += static_cast<uint64_t>(sqlite3_column_int64(select, 0));
            sqlite3_reset(select);
        }
        Report(state, engine, Seconds(start), engineSum, sqliteSum);
    }
    sqlite3_finalize(select);
}

BENCHMARK(BM_CursorLookupVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CursorRangeScanVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
