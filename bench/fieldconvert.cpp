// The field conversion of a schema change against SQLite's CAST: N stored objects of four
// fields (a INT32, b FLOAT64, d INT64, c ASTR holding a decimal number) are converted into a
// schema that retypes each (a INT64, b INT32, c INT32, d ASTR) through a field map: every
// object is sized and converted into one reused buffer.  SQLite gets the same values in a table of an in-memory database and casts
// the four columns in one UPDATE (INTEGER, INTEGER, INTEGER, TEXT).  N is 1 000 000, or
// QUARN_BENCH_OBJECTS.  The counters give each side's seconds and the ratio engine time / peer
// time (below 1 where the engine is faster).
#include "object_count.h"
#include "quarnix.h"
#include "table/fieldconvert.h"
#include "core/schema.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;
using bench::Clock;
using bench::ObjectCount;
using bench::Seconds;

struct Values {
    int32_t a;
    double b;
    std::string c;
    int64_t d;
};

std::vector<Values> MakeValues(uint32_t n) {
    std::mt19937_64 rng(26);
    std::vector<Values> values(n);
    for (Values& v : values) {
        v.a = static_cast<int32_t>(rng());
        v.b = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 8.0;
        v.c = std::to_string(static_cast<int64_t>(rng() % 100000000) - 50000000);
        v.d = static_cast<int64_t>(rng() >> 4);
    }
    return values;
}

// A checked schema of the four field types.
struct Fields {
    Q::SchemaField records[4] = {};
    Q::Schema schema = {};
    Fields(uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3) {
        const uint32_t types[4] = {t0, t1, t2, t3};
        static const char16_t* const NAMES[4] = {u"f0", u"f1", u"f2", u"f3"};
        for (int i = 0; i < 4; ++i) {
            records[i].type = types[i];
            records[i].name = NAMES[i];
        }
        schema.fieldTotal = 4;
        schema.fields = records;
        schema.tableName = u"T";
        SchemaLayout layout;
        if (CheckSchema(nullptr, u"T", schema, &layout)) std::abort();
        schema.nestedFieldTotal = 4;
    }
};

// The stored data (after the object header) of each object in the old layout, back to back.
std::vector<uint8_t> StoreObjects(const Fields& old, const std::vector<Values>& values, std::vector<size_t>* ends) {
    std::vector<uint8_t> bytes;
    for (const Values& v : values) {
        const size_t start = bytes.size();
        bytes.resize(start + old.records[3].offset, 0);
        uint8_t* p = bytes.data() + start;
        std::memcpy(p + old.records[0].offset, &v.a, 4);
        std::memcpy(p + old.records[1].offset, &v.b, 8);
        std::memcpy(p + old.records[2].offset, &v.d, 8);
        bytes.insert(bytes.end(), v.c.begin(), v.c.end());
        bytes.push_back(0);
        ends->push_back(bytes.size());
    }
    return bytes;
}

// Converts every object; the bytes written, or 0 on a failure.
uint64_t ConvertAll(const Fields& from, const Fields& to, const std::vector<uint8_t>& bytes,
                    const std::vector<size_t>& ends) {
    static const uint32_t MAP[4] = {0, 1, 3, 2};
    FieldMapEntry entries[4];
    BuildFieldMapping(to.records, 4, MAP, from.records, 4, entries, 0, 0);
    std::vector<uint8_t> buffer(64);
    uint64_t written = 0;
    size_t start = 0;
    for (size_t end : ends) {
        const uint8_t* data = bytes.data() + start;
        const uint8_t* dataEnd = bytes.data() + end;
        uint64_t bound = 0;
        if (EstimateConvertedSize(nullptr, to.records, 4, entries, from.records, 4, 4, data, dataEnd, &bound, 0,
                                  nullptr))
            return 0;
        if (buffer.size() < bound) buffer.resize(bound);
        std::memset(buffer.data(), 0, bound);
        uint8_t* cursor = buffer.data();
        if (ConvertObjectFields(nullptr, u"T", 1, to.records, 4, entries, from.records, 4, 4, &cursor,
                                buffer.data() + bound, data, dataEnd, 0))
            return 0;
        written += static_cast<uint64_t>(cursor - buffer.data());
        start = end;
    }
    return written;
}

bool SqliteCast(const std::vector<Values>& values, double* seconds) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db, "CREATE TABLE t(a, b, c, d); BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < values.size(); ++i) {
        sqlite3_bind_int(insert, 1, values[i].a);
        sqlite3_bind_double(insert, 2, values[i].b);
        sqlite3_bind_text(insert, 3, values[i].c.c_str(), static_cast<int>(values[i].c.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, values[i].d);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    const auto begin = Clock::now();
    ok = ok && sqlite3_exec(db,
                            "UPDATE t SET a = CAST(a AS INTEGER), b = CAST(b AS INTEGER), c = CAST(c AS INTEGER), "
                            "d = CAST(d AS TEXT)",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    *seconds = Seconds(begin);
    sqlite3_close(db);
    return ok;
}

void BM_ConvertObjectsVsSqliteCast(benchmark::State& state) {
    const uint32_t n = ObjectCount();
    const std::vector<Values> values = MakeValues(n);
    const Fields from(Q::INT32, Q::FLOAT64, Q::INT64, Q::ASTR);
    const Fields to(Q::INT64, Q::INT32, Q::INT32, Q::ASTR);
    std::vector<size_t> ends;
    const std::vector<uint8_t> bytes = StoreObjects(from, values, &ends);
    for (auto _ : state) {
        const auto begin = Clock::now();
        const uint64_t written = ConvertAll(from, to, bytes, ends);
        const double engine = Seconds(begin);
        double sqlite = 0;
        if (!written || !SqliteCast(values, &sqlite)) {
            state.SkipWithError("a conversion failed");
            return;
        }
        state.counters["objects"] = n;
        state.counters["engine_s"] = engine;
        state.counters["sqlite_s"] = sqlite;
        state.counters["ratio_sqlite"] = engine / sqlite;
    }
}

BENCHMARK(BM_ConvertObjectsVsSqliteCast)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
