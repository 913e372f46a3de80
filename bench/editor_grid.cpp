// The object grid's row reading against SQLite on the same table: 100 000 objects of
// {INT32, FLOAT64, ASTR of 24 characters} read in object-ID order into row texts
// (ReadGridRows: ID, signature and every field's text) against SQLite reading the same rows
// with SELECT in rowid order and taking every column as UTF-16 text.  One counter:
// ratio_grid_read_sqlite = editor time / SQLite time (below 1: the editor is faster).
#include "editor/core/objectgrid.h"
#include "shared/avl.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both sides load this many rows, and BM_GridRead rejects a run in which either reads back a
// different number.
constexpr int kCount = 100000;
using Clock = std::chrono::steady_clock;
using Q = CQuarnix;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Nine characters of "row text " and 15 padded digits give the 24 characters; i = 1 gives "row
// text 000000000007919". The largest product, 99999 * 7919 = 791892081, fits in an int.
std::string TextOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "row text %015d", i * 7919);
    return text;
}

// Loads and commits the table first, then times ReadGridRows alone. The folder must end in a slash
// because the file name is simply appended. On an early failure the two outputs are left as they
// were.
bool RunEditor(const std::string& folder, double* seconds, size_t* rowsRead) {
    const std::filesystem::path path = folder + "grid.qsc";
    const std::u16string wide = path.u16string();
    CQuarnix engine;
    Q::SchemaField fields[3] = {{Q::INT32, 0, 0, 0, 0, u"n", nullptr},
                                {Q::FLOAT64, 0, 0, 0, 0, u"x", nullptr},
                                {Q::ASTR, 0, 0, 0, 0, u"s", nullptr}};
    Q::Schema schema{};
    schema.tableName = u"grid";
    schema.fieldTotal = 3;
    schema.fields = fields;
    unsigned table = 0;
    if (engine.CreateDatabase(wide.c_str()) || engine.BeginTransaction(Q::EXCLUSIVE, 10000) ||
        engine.CreateTable(&schema, &table))
        return false;
    for (int i = 0; i < kCount; ++i) {
        Q::Object object{};
        if (engine.NewObject(table, &object, 0)) return false;
        const int32_t n = i;
        const double x = i / 8.0;
        // The offsets in fields were initialised to 0 and no stored schema has been fetched yet,
        // so these copies depend on CreateTable having filled them in through the schema it was
        // given.
        std::memcpy(object.data + fields[0].offset, &n, 4);
        std::memcpy(object.data + fields[1].offset, &x, 8);
        const std::string text = TextOf(i);
        // The length includes the terminator: 25 bytes for the 24 characters.
        if (engine.PutVariableValues(table, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &object) ||
            engine.AddObject(table, &object, 0))
            return false;
    }
    if (engine.CommitTransaction(true)) return false;
    unsigned size = 0;
    engine.GetTableSchema(table, nullptr, &size);
    // Words of 8 bytes give the Schema laid over the block a suitable alignment. Dividing rounds
    // down, and the two extra words make up for it: a size of 100 gives 14 words, or 112 bytes.
    std::vector<uint64_t> block(size / 8 + 2);
    if (engine.GetTableSchema(table, reinterpret_cast<Q::Schema*>(block.data()), &size)) return false;
    // The edit holds plain pointers to engine and block, so both must stay alive and the block
    // must not be resized until the read is done.
    TableEdit edit;
    edit.engine = &engine;
    edit.tableId = table;
    edit.schema = reinterpret_cast<const Q::Schema*>(block.data());
    edit.firstVariableField = FindFirstVariableField(*edit.schema);
    std::vector<GridRow> rows;
    const Clock::time_point start = Clock::now();
    const EditStatus status = ReadGridRows(edit, 0, &rows);
    *seconds = Seconds(start);
    *rowsRead = rows.size();
    // Unchanged is the outcome taken as success here, as a read modifies nothing.
    return status.outcome == EditOutcome::Unchanged;
}

// The same rows as in RunEditor, built from the same formulas, with the load again outside the
// timed part.
bool RunSqlite(const std::string& folder, double* seconds, size_t* rowsRead) {
    sqlite3* db = nullptr;
    if (sqlite3_open((folder + "grid.sqlite").c_str(), &db) != SQLITE_OK) return false;
    // Without journal and syncs, and with one transaction around the inserts, the load is quick;
    // none of it enters the measured time.
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE grid(n INTEGER, x REAL, s TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO grid(n, x, s) VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kCount; ++i) {
        const std::string text = TextOf(i);
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_double(insert, 2, i / 8.0);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as text is destroyed at the end of the
        // pass while the binding remains until the next one.
        sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) return false;
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // The same work as the grid: every row, every column as a UTF-16 text kept per row.
    sqlite3_stmt* select = nullptr;
    // The rowid is selected too, to stand against the object ID in the grid's rows, which makes
    // four columns for a table of three.
    sqlite3_prepare_v2(db, "SELECT rowid, n, x, s FROM grid ORDER BY rowid", -1, &select, nullptr);
    std::vector<std::vector<std::u16string>> rows;
    const Clock::time_point start = Clock::now();
    while (sqlite3_step(select) == SQLITE_ROW) {
        auto& row = rows.emplace_back(4);
        for (int c = 0; c < 4; ++c) {
            const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(select, c));
            // The byte count is asked for after the text was converted to UTF-16, so it describes
            // that form and leaves the pointer valid. Halving it gives the units: 48 bytes for the
            // 24 characters of s.
            row[c].assign(text, sqlite3_column_bytes16(select, c) / 2);
        }
    }
    *seconds = Seconds(start);
    *rowsRead = rows.size();
    sqlite3_finalize(select);
    sqlite3_close(db);
    return true;
}

void BM_GridRead(benchmark::State& state) {
    for (auto _ : state) {
        const std::string folder = "/tmp/quarn_bench_editor_grid_" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        double editor = 0, sqlite = 0;
        size_t editorRows = 0, sqliteRows = 0;
        // SQLite is not run if the editor side fails. The folder is removed before the result is
        // examined, so a failed run leaves no files either.
        const bool ok = RunEditor(folder, &editor, &editorRows) && RunSqlite(folder, &sqlite, &sqliteRows);
        std::filesystem::remove_all(folder);
        if (!ok || editorRows != kCount || sqliteRows != kCount) {
            state.SkipWithError("a run failed");
            return;
        }
        state.counters["editor_grid_read_s"] = editor;
        state.counters["sqlite_read_s"] = sqlite;
        // The counters hold the read times. The time the benchmark library reports for the
        // iteration also includes both loads.
        state.counters["ratio_grid_read_sqlite"] = editor / sqlite;
    }
}
BENCHMARK(BM_GridRead)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
