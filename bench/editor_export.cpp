// The editor's table export and import of N objects (100 000, or QUARN_BENCH_OBJECTS) against
// the peers on the same rows: the sqlite3 shell (".mode csv" output of a SELECT, ".import" of
// the CSV into a new table) and python3's csv module (writer and reader, timed inside python).
// Each editor side is one run of ExportTable / ImportText / XmlImportDocument + ImportXml over a
// table {INT32 n, INT64 big, FLOAT64 x, DATE day, ASTR name, USTR wide}; the import includes
// the table's creation and the commit.  BM_ReadObjects is the engine's share of an export (the
// object reads alone).  Counters: ns_per_object, and ratio_sqlite /
// ratio_python = editor time / peer time (below 1: the editor is faster).
#include "editor/core/settings.h"
#include "editor/core/tableexport.h"
#include "editor/core/tableimport.h"
#include "object_count.h"
#include "quarnix.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using bench::Clock;
using bench::Seconds;

// The variable's mere presence, even with an empty value, hands the choice to
// bench::ObjectCount(); without it the count is 100000, so this benchmark has its own default.
uint32_t Count() {
    return std::getenv("QUARN_BENCH_OBJECTS") ? bench::ObjectCount() : 100000u;
}

// The constructor returns at the first engine call that reports non-zero and leaves ok false. Such
// a half-built fixture still counts as constructed, so its destructor runs and clears the folder.
// BM_Export and BM_Import test ok before they use the table.
struct Fixture {
    std::filesystem::path folder;
    CQuarnix engine;
    unsigned tableId = 0;
    std::vector<uint8_t> schemaBlock;
    uint32_t count = 0;
    // BM_Export fills these after its timed run and BM_Import reads them, so an import has no
    // input until the export of the same format has run in this process.
    std::string text, xml; // the editor's exports
    bool ok = false;

    // Reads schemaBlock in place, so it has a meaning only once the second GetTableSchema call in
    // the constructor has succeeded. The reference points into the vector and would dangle if the
    // block were resized.
    const CQuarnix::Schema& Schema() const { return *reinterpret_cast<const CQuarnix::Schema*>(schemaBlock.data()); }
    std::u16string Path(const char* name) const { return (folder / name).u16string(); }

    Fixture() {
        editorSettings.timeFlags = 13; // yyyy-MM-d
        count = Count();
        // The process ID keeps two runs at the same time in separate folders; the remove_all that
        // follows clears what an earlier process with the same ID may have left.
        folder = std::filesystem::temp_directory_path() / ("bench_editor_export_" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::u16string control = Path("bench.qsc");
        // The exclusive transaction begun here stays open across the benchmarks: the load and
        // BM_Import commit within it, and the destructor ends it.
        if (engine.CreateDatabase(control.c_str()) || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000))
            return;
        CQuarnix::SchemaField fields[6] = {};
        const CQuarnix::DataType types[6] = {CQuarnix::INT32, CQuarnix::INT64, CQuarnix::FLOAT64,
                                             CQuarnix::DATE,  CQuarnix::ASTR,  CQuarnix::USTR};
        const char16_t* names[6] = {u"n", u"big", u"x", u"day", u"name", u"wide"};
        for (int i = 0; i < 6; ++i) {
            fields[i].type = types[i];
            fields[i].name = names[i];
        }
        CQuarnix::Schema schema{};
        schema.tableName = u"rows";
        schema.fieldTotal = 6;
        schema.nestedFieldTotal = 6;
        schema.fields = fields;
        if (engine.CreateTable(&schema, &tableId))
            return;
        // The first call passes no buffer and is there to learn the size; the second one fills the
        // block allocated from it.
        unsigned size = 0;
        engine.GetTableSchema(tableId, nullptr, &size);
        schemaBlock.assign(size + 16, 0);
        if (engine.GetTableSchema(tableId, reinterpret_cast<CQuarnix::Schema*>(schemaBlock.data()), &size))
            return;
        // The field offsets used for the copies below come from the engine's stored schema, since
        // the local fields array was given just a type and a name here.
        const CQuarnix::SchemaField* stored = Schema().fields;
        for (uint32_t i = 0; i < count; ++i) {
            CQuarnix::Object o{};
            char name[32];
            // The 32-bit product wraps, which the SQL for the peer reproduces with % 4294967296.
            // For i = 2 the product 5308871522 becomes 1013904226 on both sides, so the names
            // match.
            std::snprintf(name, sizeof name, "name %u", i * 2654435761u);
            // Both variable values travel in one buffer in field order, each with its terminator.
            // For i = 0 that is "name 0" with its zero (7 bytes), then nine UTF-16 units and a
            // two-byte zero (20 bytes), 27 in total. The wide units are built low byte first.
            std::string values(name, std::strlen(name) + 1);
            for (const char* p = "wide text"; *p; ++p)
                values.append({*p, 0});
            values.append(2, '\0');
            if (engine.NewObject(tableId, &o, 0) ||
                engine.PutVariableValues(tableId, values.data(), static_cast<unsigned>(values.size()), 0, 2, &o))
                return;
            const int32_t n = static_cast<int32_t>(i);
            // Widened before the multiplication, because from i = 2148 on the product (2148006444)
            // no longer fits in an INT32.
            const int64_t big = static_cast<int64_t>(i) * 1000003;
            const double x = i / 7.0;
            const uint32_t day = 150000 + i % 5000;
            std::memcpy(o.data + stored[0].offset, &n, 4);
            std::memcpy(o.data + stored[1].offset, &big, 8);
            std::memcpy(o.data + stored[2].offset, &x, 8);
            std::memcpy(o.data + stored[3].offset, &day, 4);
            if (engine.AddObject(tableId, &o, 0))
                return;
        }
        if (engine.CommitTransaction(true))
            return;
        // Set after the commit, so ok means that the full count of objects is stored.
        ok = true;
    }
    ~Fixture() {
        // The order matters: the transaction ends before the database closes, and the folder goes
        // last, once the engine is done with its files. The error code overload keeps a failed
        // removal from throwing out of a destructor.
        engine.EndTransaction();
        engine.CloseDatabase();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Made on first use and destroyed by main before the engine's own statics go.
Fixture* shared = nullptr;
Fixture& Shared() {
    if (shared == nullptr)
        shared = new Fixture;
    return *shared;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The sqlite3 shell's time for a command (process start included, a few milliseconds).
double ShellSeconds(const std::string& command) {
    // A failed command gives 0, which Report takes as "no peer time" and leaves that ratio out
    // instead of dividing by it.
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0)
        return 0;
    return Seconds(start);
}

// The same rows in an SQLite database and as CSV, made once.
struct Peer {
    std::string db, csv;
    double sqliteExport = 0, sqliteImport = 0, pythonWrite = 0, pythonRead = 0;
    // Loading peer.db is not timed. A failure at any step leaves the remaining times at 0, so the
    // editor's own figures are still reported without the matching ratios.
    explicit Peer(Fixture& f) {
        db = (f.folder / "peer.db").string();
        csv = (f.folder / "peer.csv").string();
        const std::string sql = (f.folder / "peer.sql").string();
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before the shell reads it. The recursion stops at count - 1: with a
        // count of 3 it yields 0, 1 and 2, the same i values as the fixture's loop.
        std::ofstream(sql) << "create table rows(n integer, big integer, x real, day text, name text, wide text);\n"
                              "with recursive c(i) as (select 0 union all select i + 1 from c where i < "
                           << f.count - 1
                           << ") insert into rows select i, i * 1000003, i / 7.0, date('2011-01-01', '+' || (i % 5000) "
                              "|| ' days'), 'name ' || ((i * 2654435761) % 4294967296), 'wide text' from c;\n";
        if (std::system(("sqlite3 " + db + " < " + sql).c_str()) != 0)
            return;
        // This must come before the import and the python run, as both read the CSV it writes. The
        // -header row gives .import the column names for the table it creates in the empty
        // fresh.db.
        sqliteExport = ShellSeconds("sqlite3 -csv -header " + db + " 'select * from rows' > " + csv);
        const std::string fresh = (f.folder / "fresh.db").string();
        sqliteImport = ShellSeconds("sqlite3 " + fresh + " '.import --csv " + csv + " rows'");
        const std::string out = (f.folder / "python.out").string();
        // Python reads the CSV first, since the rows it parsed are what it then writes. It prints
        // the read time before the write time, and the sscanf below takes them in that order.
        const std::string script =
            "import csv,sys,time\n"
            "a=time.perf_counter();rows=list(csv.reader(open(sys.argv[1],newline='')));b=time.perf_counter()\n"
            "w=csv.writer(open(sys.argv[2],'w',newline=''));w.writerows(rows);c=time.perf_counter()\n"
            "print(b-a,c-b)\n";
        std::ofstream((f.folder / "peer.py").string()) << script;
        if (std::system(("python3 " + (f.folder / "peer.py").string() + " " + csv + " " + (f.folder / "copy.csv").string() +
                         " > " + out).c_str()) == 0)
            std::sscanf(ReadAll(out).c_str(), "%lf %lf", &pythonRead, &pythonWrite);
    }
};

// Built on first use, after the fixture whose folder and count it needs. It keeps strings and
// numbers but no reference to the fixture, so it can outlive main's delete of it.
Peer& SharedPeer() {
    static Peer peer(Shared());
    return peer;
}

// Passes on the caller's own measurement as the iteration time. For example, 0.05 s for 100000
// objects is 500 ns per object, and against a peer time of 0.1 s the ratio is 0.5.
void Report(benchmark::State& state, double seconds, double sqlite, double python, uint32_t count) {
    state.SetIterationTime(seconds);
    state.counters["ns_per_object"] = seconds * 1e9 / count;
    if (sqlite > 0)
        state.counters["ratio_sqlite"] = seconds / sqlite;
    if (python > 0)
        state.counters["ratio_python"] = seconds / python;
}

void BM_Export(benchmark::State& state) {
    Fixture& f = Shared();
    Peer& peer = SharedPeer();
    if (!f.ok) {
        state.SkipWithError("fixture");
        return;
    }
    ExportOptions options;
    // Argument 0 selects text and 1 selects XML, in line with the "xml" label given at
    // registration; BM_Import reads its argument the same way.
    options.textFormat = state.range(0) == 0;
    const std::u16string path = f.Path(options.textFormat ? "rows.txt" : "rows.xml");
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const ExportResult result = ExportTable(f.engine, f.tableId, f.Schema(), path, options, nullptr);
        const double seconds = Seconds(start);
        // The object count is checked as well as the status, so an export that stops early cannot
        // pass as a fast one.
        if (result.status != EXPORT_OK || result.objects != f.count)
            state.SkipWithError("export");
        Report(state, seconds, peer.sqliteExport, peer.pythonWrite, f.count);
    }
    (options.textFormat ? f.text : f.xml) = ReadAll(std::filesystem::path(path));
}

// The engine's part of an export: the lock-free read of every object in object-ID order.
void BM_ReadObjects(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        CQuarnix::Object o{};
        auto mode = static_cast<CQuarnix::Mode>(CQuarnix::FIRST | CQuarnix::NO_LOCK);
        uint32_t n = 0;
        // The loop ends on any non-zero result, whether the end of the table or an error. The
        // comparison of n with the count afterwards tells the two apart.
        while (f.engine.ReadObject(f.tableId, mode, &o, 0, nullptr, nullptr) == 0) {
            mode = static_cast<CQuarnix::Mode>(CQuarnix::NEXT | CQuarnix::NO_LOCK);
            ++n;
        }
        const double seconds = Seconds(start);
        if (n != f.count)
            state.SkipWithError("read");
        state.SetIterationTime(seconds);
        state.counters["ns_per_object"] = seconds * 1e9 / f.count;
    }
}

void BM_Import(benchmark::State& state) {
    Fixture& f = Shared();
    Peer& peer = SharedPeer();
    const bool text = state.range(0) == 0;
    // A reference to the fixture's string, and bytes points into it, so the text must stay
    // unchanged while the import runs.
    const std::string& data = text ? f.text : f.xml;
    if (!f.ok || data.empty()) {
        state.SkipWithError("run the exports first");
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (auto _ : state) {
        ImportTable table;
        table.tableName = text ? u"text copy" : u"xml copy";
        // The clock starts before the fields are proposed or the XML is parsed, so that work
        // counts as part of the import.
        const Clock::time_point start = Clock::now();
        ImportResult result;
        if (text) {
            TextImportOptions options;
            size_t dataStart = 0;
            std::vector<ImportField> fields = ProposeTextFields(bytes, data.size(), options, &dataStart);
            // The first proposed column is taken as the object ID and the second is dropped. That
            // leaves table field k at fields[k + 1], which the loop below relies on when it
            // replaces the proposed types with those of the source table.
            fields[0].objectId = true;
            fields.erase(fields.begin() + 1);
            for (uint32_t k = 0; k < 6; ++k)
                fields[k + 1].type = f.Schema().fields[k].type;
            result = ImportText(f.engine, table, fields, bytes, data.size(), dataStart, options, nullptr);
        } else {
            // Parsing has to precede ProposeFields, and ImportXml reads from the same document, so
            // it lives until the import returns.
            XmlImportDocument document;
            std::u16string message;
            document.Parse(bytes, data.size(), &message);
            std::vector<ImportField> fields = document.ProposeFields();
            result = ImportXml(f.engine, table, fields, document, nullptr);
        }
        const double seconds = Seconds(start);
        if (result.status != IMPORT_OK || result.objects != f.count)
            state.SkipWithError("import");
        Report(state, seconds, peer.sqliteImport, peer.pythonRead, f.count);
        state.PauseTiming();
        // The copy is removed after the time was taken, so the cleanup costs the result nothing
        // and the next import again starts with the source table alone.
        f.engine.RemoveTable(result.tableId, true);
        f.engine.CommitTransaction(true);
        state.ResumeTiming();
    }
}

} // namespace

// Manual time makes the reported figure the one set with SetIterationTime, which leaves building
// the fixture and checking results out of it.
BENCHMARK(BM_ReadObjects)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->ArgNames({"xml"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Registered after BM_Export because it needs the texts kept there. A filter that selects the
// imports alone ends in "run the exports first".
BENCHMARK(BM_Import)->Arg(0)->Arg(1)->ArgNames({"xml"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If no benchmark asked for the fixture, the pointer is still null and the delete does
    // nothing.
    delete shared;
    return 0;
}
