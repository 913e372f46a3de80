// Word index against SQLite FTS5: indexing texts of 50 words and answering two-word queries.
//
// The engine side keeps an ASCII List index in an index file of its own (pages written in place,
// as without a memory file, written back at the end of each call) and adds every text with UpdateAsciiListIndex; the queries are
// parsed and run with Table::AsciiListSearch.  SQLite keeps the same texts in an FTS5 table in a
// file.  Both see the same texts (words drawn from a skewed vocabulary) and the same queries.
//
// Sizes: 20000 and 100000 texts, 1000 queries each.  The counters report engine time / SQLite
// time for indexing and for the queries.  Indexing runs as one engine call, as the commit of a
// transaction that added every text updates the index in one call (SQLite loads the texts in one
// transaction); each query is a call of its own.  The queries ask for two exact words, which the
// engine finds by descending the word tree; its adds walk a word's whole object list, as the
// index format prescribes.
#include "core/atomic.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/table.h"
#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "index/searchexpr.h"
#include "index/wordlist.h"
#include "platform/winapi.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Q = CQuarnix;
constexpr uint32_t WORDS_PER_TEXT = 50;
constexpr uint32_t QUERIES = 1000;
constexpr uint32_t VOCABULARY = 20000;
constexpr uint32_t PAGE_SIZE = 512; // the page size rule's value for one list index without prefix

// Word k of the vocabulary: letters only, so that both sides cut the same words.
std::string VocabularyWord(uint32_t k) {
    std::string w;
    for (uint32_t n = k + 1; n; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    return w + "x";
}

struct Data {
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> queries;
};

Data MakeData(uint32_t n) {
    Data d;
    std::mt19937 random(42);
    // A skewed draw: low ranks are common, as in running text.
    auto draw = [&] {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        return static_cast<uint32_t>(std::pow(u, 3.0) * VOCABULARY);
    };
    d.texts.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        std::string t;
        for (uint32_t k = 0; k < WORDS_PER_TEXT; ++k) {
            if (k) t += ' ';
            t += VocabularyWord(draw());
        }
        d.texts.push_back(std::move(t));
    }
    for (uint32_t q = 0; q < QUERIES; ++q)
        d.queries.emplace_back(VocabularyWord(draw()), VocabularyWord(draw()));
    return d;
}

std::string TempPath(const char* what) {
    return "/tmp/quarn_bench_wordindex_" + std::to_string(getpid()) + what;
}

// ----- the engine ------------------------------------------------------------------------------

// A table with one 8-bit text field under an ASCII List index, its index file and a manager.
struct Engine {
    Engine() : table(1) {
        const size_t bytes =
            sizeof(Q::Schema) + sizeof(Q::SchemaField) + sizeof(Q::SchemaIndex) + sizeof(Q::SchemaSegment);
        auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
        auto* schema = reinterpret_cast<Q::Schema*>(block);
        schema->fieldTotal = 1;
        schema->nestedFieldTotal = 1;
        schema->indexTotal = 1;
        schema->fields = reinterpret_cast<Q::SchemaField*>(block + sizeof(Q::Schema));
        schema->indexes = reinterpret_cast<Q::SchemaIndex*>(schema->fields + 1);
        auto* segment = reinterpret_cast<Q::SchemaSegment*>(schema->indexes + 1);
        schema->fields[0] = {Q::ASTR, 0, 1, 0, 0, u"text", nullptr};
        segment->field = 0;
        segment->mode = Q::TOKEN_FIELD;
        schema->indexes[0].type = Q::A_LIST;
        schema->indexes[0].flags = Q::COMMIT_MAINTAINED;
        schema->indexes[0].segmentTotal = 1;
        schema->indexes[0].segments = segment;
        table.schema = schema;
        table.variableOffset = 6;
        table.minimumLength = 7;
        table.firstVariableField = 0;
        static const char16_t name[] = u"bench";
        table.name = static_cast<char16_t*>(std::malloc(sizeof(name)));
        std::memcpy(table.name, name, sizeof(name));

        path = TempPath(".qsi");
        const std::u16string wide(path.begin(), path.end());
        DeleteFileW(wide.c_str());
        table.indexFile = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        header.pageSize = PAGE_SIZE;
        header.fileEnd = PAGE_SIZE; // the header area
        manager = new AtomicManager(&record, &table);
        manager->writeBackInPlace = true;
        manager->Attach(table.indexFile, &header, INVALID_HANDLE_VALUE, nullptr);
    }
    // Ends the call that the manager served and begins the next one, on the index file as that
    // call left it (pages in place already; the free chain's headers, first free and end).
    void NewCall() {
        if (manager->FlushIndexPages() != 0) std::abort();
        WriteFreeList(&record, table.indexFile, manager->indexFreeChain, false);
        header.firstFree = manager->indexFirstFree;
        header.fileEnd = manager->indexEnd;
        manager->Attach(table.indexFile, &header, INVALID_HANDLE_VALUE, nullptr);
    }
    ~Engine() {
        delete manager;
        const std::u16string wide(path.begin(), path.end());
        CloseHandle(table.indexFile);
        table.indexFile = INVALID_HANDLE_VALUE;
        DeleteFileW(wide.c_str());
    }

    uint64_t Add(const std::string& text, uint64_t id) {
        object.assign(6, 0);
        std::memcpy(object.data() + 2, &id, 4);
        object.insert(object.end(), text.begin(), text.end());
        object.push_back(0);
        return UpdateAsciiListIndex(table, &header, manager, 0, object.data(),
                                    static_cast<uint32_t>(object.size()), nullptr, 0, id, nullptr);
    }

    // One query as one call.
    uint64_t Query(const std::string& text, uint64_t issued, uint64_t* count) {
        NewCall();
        SearchNode *root = nullptr, *terms = nullptr;
        if (uint64_t r = ParseSearchExpression(&record, text.c_str(), &root, &terms)) return r;
        UInt64AVLTree* result = nullptr;
        TableHeader_tag tableHeader{};
        tableHeader.objectIdsIssued = issued;
        const uint64_t r = AsciiListSearch(table, &tableHeader, &header, nullptr, manager, 0, nullptr, root,
                                                 terms, &result, count);
        UInt64AVLTree::DeleteTree(result);
        SearchNode::DeleteTree(root);
        return r;
    }

    MetaData record;
    Table table;
    IndexFileHeader_tag header{};
    AtomicManager* manager = nullptr;
    std::string path;
    std::vector<uint8_t> object;
};

// ----- SQLite FTS5 -----------------------------------------------------------------------------

struct Lite {
    Lite() {
        path = TempPath(".db");
        std::remove(path.c_str());
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE t USING fts5(body);", nullptr,
                     nullptr, nullptr);
    }
    ~Lite() {
        sqlite3_close(db);
        std::remove(path.c_str());
        std::remove((path + "-wal").c_str());
        std::remove((path + "-shm").c_str());
    }
    void Load(const std::vector<std::string>& texts) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
        for (size_t i = 0; i < texts.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(insert, 2, texts[i].c_str(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    int64_t Query(const std::string& match) {
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?", -1, &query, nullptr);
        sqlite3_bind_text(query, 1, match.c_str(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        int64_t rows = 0;
        while (sqlite3_step(query) == SQLITE_ROW) ++rows;
        sqlite3_finalize(query);
        return rows;
    }

    sqlite3* db = nullptr;
    std::string path;
};

double indexEngine = 0, indexLite = 0, queryEngine = 0, queryLite = 0;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides index the texts and answer the queries; the counts must agree.
void BM_WordIndex(benchmark::State& state) {
    const Data data = MakeData(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        Engine engine;
        Lite lite;
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < data.texts.size(); ++i) {
            if (uint64_t r = engine.Add(data.texts[i], i + 1)) {
                state.SkipWithError(("engine indexing failed: " + std::to_string(r)).c_str());
                return;
            }
        }
        engine.NewCall(); // the indexing call ends with its pages in the file
        indexEngine = Seconds(start);
        start = std::chrono::steady_clock::now();
        lite.Load(data.texts);
        indexLite = Seconds(start);

        std::vector<uint64_t> engineCounts, liteCounts;
        start = std::chrono::steady_clock::now();
        for (const auto& [a, b] : data.queries) {
            uint64_t count = 0;
            if (uint64_t r = engine.Query("\" " + a + " \" \" " + b + " \"", data.texts.size(), &count)) {
                state.SkipWithError(("engine query failed: " + std::to_string(r)).c_str());
                return;
            }
            engineCounts.push_back(count);
        }
        queryEngine = Seconds(start);
        start = std::chrono::steady_clock::now();
        for (const auto& [a, b] : data.queries)
            liteCounts.push_back(static_cast<uint64_t>(lite.Query(a + " " + b)));
        queryLite = Seconds(start);
        if (engineCounts != liteCounts) state.SkipWithError("the two sides found different objects");
    }
    state.counters["texts"] = static_cast<double>(data.texts.size());
    state.counters["index_engine_s"] = indexEngine;
    state.counters["index_sqlite_s"] = indexLite;
    state.counters["index_ratio"] = indexLite > 0 ? indexEngine / indexLite : 0;
    state.counters["query_engine_s"] = queryEngine;
    state.counters["query_sqlite_s"] = queryLite;
    state.counters["query_ratio"] = queryLite > 0 ? queryEngine / queryLite : 0;
}
BENCHMARK(BM_WordIndex)->Arg(20000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
