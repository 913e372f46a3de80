// A seeded random workload of the public object calls checked against a plain model
// (model_workload.h): adds with engine-chosen and requested IDs, locking and unlocked reads by ID
// and by key, rewrites that grow and shrink variable values and sub-table rows, deletes,
// restores, aborts and commits with and without releasing locks, ends of transactions, closing
// and reopening, on tables of fixed fields, variable fields and sub-table rows with every index
// kind.  Every call's answer is predicted by the model where a single process decides it (IDs in
// use 36, key clashes 37, missing objects 32, untouched restores 31).  After every commit the
// file checker passes, every object and every index answer equal the model, and every few
// commits a fresh process opens the database and finds the same.
//
// Each database draws its log: the single log, or cyclical logging (40%), half of it with 1 MB
// numbered files instead of the default size and the first file filled, so that the workload
// writes into the second.
//
// Variants: the same workload in 2-4 processes on one database in shared mode (own and common
// objects, locking reads by ID and through the unique B+Tree without waits, lock conflicts
// answered as the engine answers them), checked at the end against the
// commits of all processes in their order, also with one of them killed with SIGKILL while the
// others go on; a process killed with SIGKILL at a random moment; a loss of power at a random flush, after which the next opener must find exactly the last
// committed state (or the state of the commit that was under way); and the single process and
// the shared workers on a small file system kept nearly full, where calls, commits and applies
// meet a full disk at random (every commit that answered 0 is kept, none that failed).
//
// Each variant runs QUARN_MODEL_SEEDS seeds (a small default) from QUARN_MODEL_FIRST_SEED with
// QUARN_MODEL_TRANSACTIONS transactions per process; a failing seed prints the command that runs
// it alone, and QUARN_MODEL_TRACE names a file that receives every step.
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/model_workload.h"
#include "engine/process_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace model_workload;
using ctl_test::Folder;
using process_test::Spawn;
using process_test::WaitChild;

constexpr uint64_t ENGINE = 1ull << 32;
constexpr uint64_t E(uint32_t code) { return ENGINE | code; }

uint64_t Setting(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

std::string Answer(uint64_t r) {
    if (r == 0) return "0";
    if ((r >> 32) == 1) return "engine code " + std::to_string(r & 0xFFFFFFFFu);
    if ((r >> 32) == 2) return "Windows code " + std::to_string(r & 0xFFFFFFFFu);
    return "result " + std::to_string(r);
}

std::string ErrorText(Q& q) {
    const char16_t* text = nullptr;
    q.GetErrorMessage(&text);
    std::string out;
    for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

const char* const TABLE_NAMES[TABLE_KINDS] = {"fixed", "variable", "rows"};

// In the exclusive transaction of a database with cyclical logging: 1 MB log files, and a
// commit of an object of 1.1 MB in the variable table, deleted by the next commit.
std::string FillFirstLogFile(Q& q, const TableShape& s) {
    if (uint64_t r = q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1)) return "cyclical log size: " + Answer(r);
    Obj o;
    o.blob.assign(1100000, 0x5A);
    const Bytes fixed = FixedPart(VARIABLE, s, o);
    Bytes all;
    for (const Bytes& v : VariableValues(VARIABLE, o)) all.insert(all.end(), v.begin(), v.end());
    Q::Object d{};
    if (uint64_t r = q.NewObject(s.id, &d, 0)) return "NewObject: " + Answer(r);
    std::memcpy(d.data, fixed.data(), fixed.size());
    if (uint64_t r = q.PutVariableValues(s.id, all.data(), static_cast<unsigned>(all.size()), 0, 3, &d))
        return "PutVariableValues: " + Answer(r);
    if (uint64_t r = q.AddObject(s.id, &d, 0)) return "AddObject: " + Answer(r);
    if (uint64_t r = q.CommitTransaction(true)) return "CommitTransaction: " + Answer(r);
    if (uint64_t r = q.DeleteObject(s.id, d.objectId, nullptr)) return "DeleteObject: " + Answer(r);
    if (uint64_t r = q.CommitTransaction(true)) return "CommitTransaction: " + Answer(r);
    return "";
}

// Creates the database and its three tables; the layout comes from the completed schemas.
std::string CreateTables(const std::u16string& path, Random& rnd, Layout* layout) {
    Q q;
    if (uint64_t r = q.CreateDatabase(path.c_str())) return "CreateDatabase: " + Answer(r);
    if (uint64_t r = q.BeginTransaction(Q::EXCLUSIVE, 10000)) return "BeginTransaction: " + Answer(r);
    layout->cyclical = rnd.Chance(40);
    if (layout->cyclical && q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1)) return "cyclical logging";
    using table_test::SchemaSpec;
    const uint32_t arrayLength = std::vector<uint32_t>{8, 600, 5000, 13000}[rnd.Below(4)];
    const bool wideIds = rnd.Chance(50);
    SchemaSpec fixed(u"fixed",
                     {{Q::INT32, 0, u"k"}, {Q::INT32, 0, u"g"}, {Q::RECT, 0, u"box"}, {Q::DATE, 0, u"from"},
                      {Q::DATE, 0, u"to"}, {Q::ARRAY, arrayLength, u"blob"}},
                     {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, Q::DESCENDING}, {-1, 0}}}, {Q::S_TREE, {{2, 0}}},
                      {Q::T_TREE, {{3, 0}, {4, 0}}}});
    SchemaSpec variable(u"variable",
                        {{Q::INT32, 0, u"k"}, {Q::INT32, 0, u"g"}, {Q::ASTR, 64, u"text"}, {Q::USTR, 0, u"wide"},
                         {Q::BSTR, 0, u"bin"}},
                        {{Q::B_TREE, {{0, 0}}},
                         {Q::B_TREE, {{2, 0}, {-1, 0}}},
                         {Q::A_LIST, {{2, Q::TOKEN_FIELD | Q::TO_LOWER_CASE}}, 20},
                         {Q::W_LIST, {{3, Q::TOKEN_FIELD}}, 20}});
    SchemaSpec rows(u"rows",
                    {{Q::INT32, 0, u"k"},
                     {Q::ASTR, 0, u"name"},
                     {Q::SUB_TABLE, 0, u"rows", {{Q::INT32, 0, u"code"}, {Q::INT32, 0, u"qty"}}}},
                    {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{3, 0}}}, {Q::B_TREE, {{4, 0}, {-1, 0}, {-2, 0}}}},
                    wideIds ? Q::USE_64BIT_OBJECT_IDS : 0);
    SchemaSpec* specs[TABLE_KINDS] = {&fixed, &variable, &rows};
    for (int t = 0; t < TABLE_KINDS; ++t) {
        TableShape& s = layout->tables[t];
        if (uint64_t r = q.CreateTable(&specs[t]->schema, &s.id))
            return std::string("CreateTable ") + TABLE_NAMES[t] + ": " + Answer(r) + " " + ErrorText(q);
        for (unsigned f = 0; f < specs[t]->schema.fieldTotal; ++f) s.offsets[f] = specs[t]->Field(f).offset;
        s.wideIds = t == ROWS && wideIds;
        s.header = s.wideIds ? 10 : 6;
        s.arrayLength = t == FIXED ? arrayLength : 0;
        Q::Object o{};
        if (uint64_t r = q.NewObject(s.id, &o, 0)) return "NewObject: " + Answer(r);
        s.fixedPart = o.variableData ? static_cast<uint32_t>(o.variableData - o.data) : o.dataLength;
    }
    // Half the cyclical logs take 1 MB files, and their first file is filled past that (an
    // object of 1.1 MB added and deleted again): the workload's first commit starts the next
    // numbered file, and the blocks of one transaction number lie in two files.
    if (layout->cyclical && rnd.Chance(50))
        if (std::string e = FillFirstLogFile(q, layout->tables[VARIABLE]); !e.empty()) return e;
    if (uint64_t r = q.EndTransaction()) return "EndTransaction: " + Answer(r);
    if (uint64_t r = q.CloseDatabase()) return "CloseDatabase: " + Answer(r);
    return "";
}

// ---- the model as a file (the state a killed process had committed) -------------------------

void Write(std::ostream& out, const void* p, size_t n) { out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
template <typename T> void WriteValue(std::ostream& out, T v) { Write(out, &v, sizeof v); }
template <typename T> T ReadValue(std::istream& in) {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

void SaveModel(const Model& m, const std::string& path) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const Objects& objects : m.tables) {
            WriteValue<uint64_t>(out, objects.size());
            for (const auto& [id, o] : objects) {
                WriteValue(out, id);
                WriteValue(out, o.k);
                WriteValue(out, o.g);
                Write(out, o.box, sizeof o.box);
                WriteValue(out, o.from);
                WriteValue(out, o.to);
                WriteValue<uint64_t>(out, o.blob.size());
                Write(out, o.blob.data(), o.blob.size());
                WriteValue<uint64_t>(out, o.text.size());
                Write(out, o.text.data(), o.text.size());
                WriteValue<uint64_t>(out, o.wide.size());
                Write(out, o.wide.data(), o.wide.size() * 2);
                WriteValue<uint64_t>(out, o.rows.size());
                Write(out, o.rows.data(), o.rows.size() * sizeof(Row));
            }
        }
    }
    std::filesystem::rename(temporary, path);
}

bool LoadModel(const std::string& path, Model* m) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    for (Objects& objects : m->tables) {
        objects.clear();
        const uint64_t n = ReadValue<uint64_t>(in);
        for (uint64_t i = 0; i < n && in; ++i) {
            const uint64_t id = ReadValue<uint64_t>(in);
            Obj& o = objects[id];
            o.k = ReadValue<int32_t>(in);
            o.g = ReadValue<int32_t>(in);
            in.read(reinterpret_cast<char*>(o.box), sizeof o.box);
            o.from = ReadValue<uint32_t>(in);
            o.to = ReadValue<uint32_t>(in);
            o.blob.resize(ReadValue<uint64_t>(in));
            in.read(reinterpret_cast<char*>(o.blob.data()), static_cast<std::streamsize>(o.blob.size()));
            o.text.resize(ReadValue<uint64_t>(in));
            in.read(o.text.data(), static_cast<std::streamsize>(o.text.size()));
            o.wide.resize(ReadValue<uint64_t>(in));
            in.read(reinterpret_cast<char*>(o.wide.data()), static_cast<std::streamsize>(o.wide.size() * 2));
            o.rows.resize(ReadValue<uint64_t>(in));
            in.read(reinterpret_cast<char*>(o.rows.data()), static_cast<std::streamsize>(o.rows.size() * sizeof(Row)));
        }
    }
    return static_cast<bool>(in);
}

// ---- the checker ---------------------------------------------------------------------------

std::string Ids(const std::vector<uint64_t>& ids) {
    std::string s;
    for (uint64_t id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return "[" + s + "]";
}
std::string Ids(const std::set<uint64_t>& ids) { return Ids(std::vector<uint64_t>(ids.begin(), ids.end())); }

Bytes ObjectBytes(const Q::Object& o) { return Bytes(o.data, o.data + o.dataLength); }

// Reads an index from FIRST to its end without locks; the IDs in order (a failure as text).
std::string Walk(Q& q, uint32_t table, unsigned index, size_t limit, std::vector<uint64_t>* ids) {
    Q::Object o{};
    uint64_t r = q.ReadObject(table, static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK), &o, index, nullptr, nullptr);
    while (r == 0) {
        ids->push_back(static_cast<uint64_t>(o.objectId));
        if (ids->size() > limit) return "the walk does not end";
        r = q.ReadObject(table, static_cast<Q::Mode>(Q::NEXT | Q::NO_LOCK), &o, index, nullptr, nullptr);
    }
    return r == E(32) ? "" : "the walk ended with " + Answer(r) + " " + ErrorText(q);
}

// Objects (table kind, ID) that may carry a stale stamp: those of a commit killed after it
// stamped them and before its log block was complete.  Recovery discards such a commit and
// leaves its stamps to the readers, which find them stale and clear them.
using StaleStamps = std::set<std::pair<int, uint64_t>>;

// Compares the database open in q (a transaction held) with the model; findings as text.
std::string CheckAgainstModel(Q& q, const Layout& layout, const Model& model, const std::string& folder,
                              Random& rnd, bool allowStamps, const StaleStamps& stale = {}) {
    std::ostringstream f;
    std::vector<uint32_t> ids;
    for (const TableShape& s : layout.tables) ids.push_back(s.id);
    std::map<uint32_t, db_check::TableContents> contents;
    const std::string files = db_check::CheckDatabase(q, folder, "db", ids, &contents, allowStamps || !stale.empty());
    if (!files.empty()) f << "file checker: " << files;
    if (!allowStamps)
        for (int t = 0; t < TABLE_KINDS; ++t)
            for (const auto& [id, stamp] : contents[layout.tables[t].id].stamps)
                if (!stale.count({t, id}))
                    f << TABLE_NAMES[t] << ": object " << id << " carries stamp " << stamp << "\n";
    for (int t = 0; t < TABLE_KINDS; ++t) {
        const TableKind kind = static_cast<TableKind>(t);
        const TableShape& s = layout.tables[t];
        const Objects& objects = model.tables[t];
        const std::string name = TABLE_NAMES[t];
        // The table file holds exactly the model's objects.
        const auto& stored = contents[s.id].objects;
        for (const auto& [id, o] : objects) {
            auto it = stored.find(id);
            if (it == stored.end()) {
                f << name << ": object " << id << " is missing from the table file\n";
                continue;
            }
            if (Bytes(it->second.begin() + s.header, it->second.end()) != Stored(kind, s, o))
                f << name << ": object " << id << " differs in the table file\n";
        }
        for (const auto& [id, bytes] : stored)
            if (!objects.count(id)) f << name << ": the table file holds object " << id << " that the model lacks\n";
        // Reads by ID.
        uint64_t top = objects.empty() ? 1 : objects.rbegin()->first + 1;
        for (const auto& [id, o] : objects) {
            Q::Object got{};
            const uint64_t r = q.ReadObject(s.id, static_cast<long long>(id), Q::NO_LOCK, &got);
            if (r) f << name << ": reading object " << id << " answers " << Answer(r) << " " << ErrorText(q) << "\n";
            else if (ObjectBytes(got) != Stored(kind, s, o) || got.signature == 0)
                f << name << ": object " << id << " reads back otherwise than the model has it\n";
        }
        for (int i = 0; i < 3; ++i) {
            const uint64_t id = 1 + rnd.Below(static_cast<uint32_t>(top + 3));
            if (objects.count(id)) continue;
            Q::Object got{};
            const uint64_t r = q.ReadObject(s.id, static_cast<long long>(id), Q::NO_LOCK, &got);
            if (r != E(32)) f << name << ": reading absent object " << id << " answers " << Answer(r) << "\n";
        }
        // Every B+Tree walked from FIRST, and the unique keys read by value.
        for (int index : BTREES[t]) {
            if (!index) continue;
            std::vector<uint64_t> walked;
            const std::vector<uint64_t> want = BTreeWalk(kind, s, static_cast<unsigned>(index), objects);
            const std::string w = Walk(q, s.id, static_cast<unsigned>(index), 2 * want.size() + 64, &walked);
            if (!w.empty() || walked != want)
                f << name << ": index " << index << " walks " << Ids(walked) << " " << w << ", the model "
                  << Ids(want) << "\n";
        }
        std::set<int32_t> keys;
        for (const auto& [id, o] : objects) {
            keys.insert(o.k);
            Q::Object got{};
            const uint64_t r = q.ReadObject(s.id, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &got, UNIQUE_INDEX,
                                            &o.k, nullptr);
            if (r || static_cast<uint64_t>(got.objectId) != id)
                f << name << ": reading key " << o.k << " answers " << Answer(r) << " object " << got.objectId
                  << ", the model has object " << id << "\n";
            if (kind == ROWS)
                for (size_t i = 0; i < o.rows.size(); i += 1 + o.rows.size() / 3) { // a few rows each
                    const Row& row = o.rows[i];
                    unsigned matching = 99;
                    const uint64_t rr = q.ReadObject(s.id, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &got,
                                                     ROW_CODE_INDEX, &row.code, &matching);
                    if (rr || static_cast<uint64_t>(got.objectId) != id)
                        f << name << ": reading row code " << row.code << " answers " << Answer(rr) << " object "
                          << got.objectId << ", the model has object " << id << "\n";
                }
        }
        for (int i = 0; i < 2; ++i) {
            const int32_t k = rnd.Range(-50, 400);
            if (keys.count(k)) continue;
            Q::Object got{};
            const uint64_t r =
                q.ReadObject(s.id, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &got, UNIQUE_INDEX, &k, nullptr);
            if (r != E(32)) f << name << ": reading absent key " << k << " answers " << Answer(r) << "\n";
        }
        // Searches of the other index kinds, read back through the index.
        auto search = [&](unsigned index, const std::set<uint64_t>& want, const std::string& what, auto run) {
            long long count = -1;
            const uint64_t r = run(&count);
            std::vector<uint64_t> walked;
            const std::string w = r ? "" : Walk(q, s.id, index, 4 * objects.size() + 64, &walked);
            const std::set<uint64_t> found(walked.begin(), walked.end());
            if (r || !w.empty() || found != want || walked.size() != want.size() ||
                count != static_cast<long long>(want.size()))
                f << name << ": search " << what << " in index " << index << " answers " << Answer(r) << " count "
                  << count << " " << Ids(walked) << " " << w << ", the model " << Ids(want) << "\n";
        };
        const Q::Mode plain = Q::NO_LOCK; // neither merging nor locking
        if (kind == FIXED) {
            for (int i = 0; i < 3; ++i) {
                int32_t box[4];
                for (int32_t& v : box) v = rnd.Range(0, 1000);
                search(SPATIAL_INDEX, SpatialAnswer(objects, box), "box", [&](long long* count) {
                    return q.SearchIndex(s.id, SPATIAL_INDEX, box, nullptr, plain, count);
                });
                uint32_t span[2] = {static_cast<uint32_t>(rnd.Range(1000, 2000)), static_cast<uint32_t>(rnd.Range(1000, 2000))};
                search(TEMPORAL_INDEX, TemporalAnswer(objects, span[0], span[1]), "interval", [&](long long* count) {
                    return q.SearchIndex(s.id, TEMPORAL_INDEX, span, nullptr, plain, count);
                });
            }
        } else if (kind == VARIABLE) {
            for (int i = 0; i < 3; ++i) {
                std::string word = Vocabulary()[rnd.Below(static_cast<uint32_t>(Vocabulary().size()))];
                for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t from = rnd.Below(static_cast<uint32_t>(word.size() - 1));
                const std::string term = word.substr(from, 2 + rnd.Below(3));
                search(ASCII_INDEX, AsciiAnswer(objects, term), "\"" + term + "\"", [&](long long* count) {
                    return q.SearchIndex(s.id, ASCII_INDEX, nullptr, term.c_str(), plain, count);
                });
                const std::u16string& wword = WideVocabulary()[rnd.Below(static_cast<uint32_t>(WideVocabulary().size()))];
                const std::u16string wterm = wword.substr(rnd.Below(static_cast<uint32_t>(wword.size() - 1)), 2 + rnd.Below(2));
                search(WIDE_INDEX, WideAnswer(objects, wterm), "wide term", [&](long long* count) {
                    return q.SearchIndex(s.id, WIDE_INDEX, nullptr, wterm.c_str(), plain, count);
                });
            }
        }
    }
    return f.str();
}

// Runs body in a fresh process; its findings come back through a file in the folder: "" when
// it found nothing, otherwise the findings headed by what and the process's exit code.
std::string InFreshProcess(const std::string& folder, const char* what, const std::function<std::string()>& body) {
    const std::string report = folder + "/meta/fresh.txt";
    std::filesystem::remove(report);
    const int code = WaitChild(Spawn([&] {
        const std::string findings = body();
        std::ofstream(report) << findings;
        return findings.empty() ? 0 : 1;
    }));
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(report);
    if (code == 0) return "";
    return std::string(what) + " (exit " + std::to_string(code) + "): " + text.str();
}

// Opens the database in a fresh process and checks it against the model there.  After a crash
// (allowStamps) the process begins a shared transaction, which recovers a dead member; otherwise
// a lock-free one, which needs nothing of the processes that may hold the database.
std::string CheckInFreshProcess(const std::u16string& path, const Layout& layout, const Model& model,
                                const std::string& folder, uint64_t seed, bool allowStamps,
                                const StaleStamps& stale = {}) {
    return InFreshProcess(folder, "fresh process", [&] {
        Q q;
        Random rnd(seed);
        std::string findings;
        if (uint64_t r = q.OpenDatabase(path.c_str())) findings = "OpenDatabase answers " + Answer(r) + " " + ErrorText(q);
        else if (uint64_t r = q.BeginTransaction(allowStamps ? Q::SHARED : Q::LOCK_FREE, 10000))
            findings = "BeginTransaction answers " + Answer(r) + " " + ErrorText(q);
        else {
            for (const TableShape& s : layout.tables)
                if (uint64_t r = q.OpenTable(s.id)) findings += "OpenTable answers " + Answer(r) + " " + ErrorText(q) + "\n";
            if (findings.empty()) findings = CheckAgainstModel(q, layout, model, folder, rnd, allowStamps, stale);
        }
        return findings;
    });
}

// ---- the single-process workload -----------------------------------------------------------

enum class Touch { Locked, Added, Edited, Deleted };

// Files through which a process that may be killed tells what it committed: the model after
// its last successful commit, and the model its running commit would give.
struct Journal {
    std::string committed, next;
};

// What every workload process shares: the engine object, the random source, the view of the
// objects, the record of the last steps, and the making and filling of objects.
class Driver {
public:
    Driver(const std::u16string& path, const std::string& folder, const Layout& layout, uint64_t seed)
        : path_(path), folder_(folder), layout_(layout), rnd_(seed) {}
    virtual ~Driver() = default;

    // The file system fills up (RunFullFileSystem): redraw leaves a new amount of free space
    // before each transaction.  A call answered with a full disk ends the transaction's work:
    // it is aborted and ended, and its view goes back to what was committed.  A commit answered
    // so is absent; one answered 0 is present, also when its apply met the full disk (its error
    // text then tells so, the transaction reads on lock-free and is ended: the next begin
    // replays its block).  The single process's checks after each commit are left to the end,
    // when space is back (an applied block may wait for its replay until then).
    void FillsUp(std::function<void()> redraw) {
        fillsUp_ = true;
        redraw_ = std::move(redraw);
    }
    // Calls answered with a full disk, commits among them, and commits whose apply met it.
    std::string FullDiskCounts() const {
        return std::to_string(fullAnswers_) + " calls answered a full disk, " + std::to_string(failedCommits_) +
               " of them commits; " + std::to_string(failedApplies_) + " applies met it; " +
               std::to_string(commits_) + " commits";
    }
    // Whether any call or apply met the full disk.
    bool MetFullDisk() const { return fullAnswers_ + failedApplies_ > 0; }

protected:
    // Key and row-code values of new and changed objects; the shared workers keep to their own.
    virtual int32_t NewKey() { return rnd_.Range(0, 300); }
    virtual int32_t NewCode() { return rnd_.Range(0, 1000000); }
    virtual bool ClashingRow() { return rnd_.Chance(8); }

    // ---- bookkeeping ----
    void Note(const std::string& step) {
        static const char* trace = std::getenv("QUARN_MODEL_TRACE"); // every step into this file
        if (trace) std::ofstream(trace, std::ios::app) << getpid() << " " << step << "\n";
        steps_.push_back(step);
        if (steps_.size() > 40) steps_.pop_front();
    }
    void Fail(const std::string& what) {
        if (!failure_.empty()) return;
        std::ostringstream s;
        s << what << "\n  after " << commits_ << " commits; the last steps:\n";
        for (const std::string& step : steps_) s << "    " << step << "\n";
        failure_ = s.str();
    }
    bool Call(uint64_t got, uint64_t want, const std::string& what) {
        if (got == want) return true;
        if (fillsUp_ && FullDisk(got)) {
            // The transaction's work ends here (the workloads' OutOfSpace).
            spaceOut_ = true;
            ++fullAnswers_;
            Note("  " + what + " answers a full disk: " + ErrorText(q_));
            return false;
        }
        Fail(what + " answers " + Answer(got) + " (" + ErrorText(q_) + "), the model expects " + Answer(want));
        return false;
    }
    uint32_t Id(int t) const { return layout_.tables[t].id; }
    bool OpenTables() {
        for (int t = 0; t < TABLE_KINDS; ++t)
            if (!Call(q_.OpenTable(Id(t)), 0, "OpenTable")) return false;
        return true;
    }

    // ---- random objects ----
    Obj NewValues(int t) {
        Obj o;
        o.k = NewKey();
        if (t == FIXED) {
            o.g = rnd_.Range(-20, 20);
            for (int32_t& v : o.box) v = rnd_.Range(0, 1000);
            o.from = static_cast<uint32_t>(rnd_.Range(1000, 2000));
            o.to = static_cast<uint32_t>(rnd_.Range(1000, 2000));
            o.blob.resize(layout_.tables[t].arrayLength);
            for (uint8_t& b : o.blob) b = static_cast<uint8_t>(rnd_.Below(256));
        } else if (t == VARIABLE) {
            o.g = rnd_.Range(-20, 20);
            o.text = rnd_.Text(4);
            o.wide = rnd_.Wide(4);
            o.blob.resize(rnd_.Size());
            for (uint8_t& b : o.blob) b = static_cast<uint8_t>(rnd_.Below(256));
        } else {
            o.text = rnd_.Text(2);
            o.rows = NewRows(t, rnd_.Below(rnd_.Chance(10) ? 400 : 6));
        }
        return o;
    }
    // Rows with distinct codes, now and then one that repeats a code of the view (a clash).
    std::vector<Row> NewRows(int t, uint32_t n) {
        std::vector<Row> rows;
        std::set<int32_t> codes;
        while (rows.size() < n) {
            const int32_t code = NewCode();
            if (codes.insert(code).second) rows.push_back({code, rnd_.Range(-5, 5)});
        }
        if (!rows.empty() && ClashingRow()) {
            for (const auto& [id, o] : view_.tables[t])
                if (!o.rows.empty()) rows[0].code = o.rows[rnd_.Below(static_cast<uint32_t>(o.rows.size()))].code;
        }
        return rows;
    }

    // Changes some fields of o; which variable fields changed is returned.
    std::vector<unsigned> Change(int t, Obj& o) {
        std::vector<unsigned> changed;
        if (rnd_.Chance(40)) o.k = NewKey();
        if (t == FIXED) {
            if (rnd_.Chance(50)) o.g = rnd_.Range(-20, 20);
            if (rnd_.Chance(50)) for (int32_t& v : o.box) v = rnd_.Range(0, 1000);
            if (rnd_.Chance(50)) o.from = static_cast<uint32_t>(rnd_.Range(1000, 2000));
            if (rnd_.Chance(50)) o.to = static_cast<uint32_t>(rnd_.Range(1000, 2000));
            if (rnd_.Chance(30) && !o.blob.empty()) o.blob[rnd_.Below(static_cast<uint32_t>(o.blob.size()))] ^= 0x5A;
        } else if (t == VARIABLE) {
            if (rnd_.Chance(30)) o.g = rnd_.Range(-20, 20);
            if (rnd_.Chance(50)) o.text = rnd_.Text(4), changed.push_back(0);
            if (rnd_.Chance(40)) o.wide = rnd_.Wide(4), changed.push_back(1);
            if (rnd_.Chance(50)) {
                o.blob.resize(rnd_.Chance(50) ? rnd_.Size() : o.blob.size() / 2);
                for (uint8_t& b : o.blob) b = static_cast<uint8_t>(b + 1);
                changed.push_back(2);
            }
        } else {
            if (rnd_.Chance(30)) o.text = rnd_.Text(2), changed.push_back(0);
            if (rnd_.Chance(70)) {
                const uint32_t how = rnd_.Below(4);
                if (how == 0) o.rows.push_back(NewRows(t, 1)[0]);
                else if (how == 1 && !o.rows.empty()) o.rows.erase(o.rows.begin() + rnd_.Below(static_cast<uint32_t>(o.rows.size())));
                else if (how == 2 && !o.rows.empty()) o.rows[rnd_.Below(static_cast<uint32_t>(o.rows.size()))].qty = rnd_.Range(-5, 5);
                else o.rows = NewRows(t, rnd_.Below(rnd_.Chance(10) ? 300 : 6));
                changed.push_back(1);
            }
        }
        return changed;
    }

    // Fills the current object's fields: fixed ones in place, the given variable fields (all
    // when null) through PutVariableValues.
    bool Fill(int t, const Obj& o, Q::Object* d, const std::vector<unsigned>* only) {
        const TableShape& s = layout_.tables[t];
        const Bytes fixed = FixedPart(static_cast<TableKind>(t), s, o);
        std::memcpy(d->data, fixed.data(), fixed.size());
        const std::vector<Bytes> values = VariableValues(static_cast<TableKind>(t), o);
        if (values.empty()) return true;
        if (!only) {
            Bytes all;
            for (const Bytes& v : values) all.insert(all.end(), v.begin(), v.end());
            return Call(q_.PutVariableValues(Id(t), all.data(), static_cast<unsigned>(all.size()), 0,
                                             static_cast<unsigned>(values.size()), d),
                        0, "PutVariableValues");
        }
        for (unsigned f : *only) {
            const unsigned bound = rnd_.Chance(50) ? static_cast<unsigned>(values[f].size()) : 0;
            if (!Call(q_.PutVariableValues(Id(t), values[f].data(), bound, f, 1, d), 0, "PutVariableValues")) return false;
        }
        return true;
    }

    // The answers of a full disk: Windows codes 112 and 39.
    static bool FullDisk(uint64_t r) { return r == WindowsResult(112) || r == WindowsResult(39); }
    // Aborts and ends the transaction after a call answered a full disk: each answers 0, the full
    // disk again, or 3 when the failed call ended the transaction already.
    void EndAfterFullDisk() {
        Note("AbortTransaction release, EndTransaction (after a full disk)");
        const uint64_t aborted = q_.AbortTransaction(true), ended = q_.EndTransaction();
        for (const uint64_t r : {aborted, ended})
            if (r != 0 && r != E(3) && !FullDisk(r))
                return Fail("after a full disk, AbortTransaction answers " + Answer(aborted) + " and EndTransaction " +
                            Answer(ended) + " (" + ErrorText(q_) + ")");
    }
    // After a commit that answered 0: whether its apply met the full disk (its error text).
    bool ApplyCutShort() {
        if (!fillsUp_ || ErrorText(q_) == "No error message") return false;
        Note("  its apply met a full disk: " + ErrorText(q_));
        ++failedApplies_;
        return true;
    }

    std::u16string path_;
    std::string folder_;
    Layout layout_;
    Random rnd_;
    Q q_;
    Model view_;
    std::function<void()> redraw_;
    bool fillsUp_ = false, spaceOut_ = false;
    int fullAnswers_ = 0, failedCommits_ = 0, failedApplies_ = 0;
    int commits_ = 0;
    std::deque<std::string> steps_;
    std::string failure_;
};

// The single-process workload: every answer predicted by the model.
class Workload : public Driver {
public:
    Workload(const std::u16string& path, const std::string& folder, const Layout& layout, uint64_t seed,
             const Model& start)
        : Driver(path, folder, layout, seed), committed_(start) {
        view_ = start;
    }

    // Runs the given number of transactions; the first finding as text ("" when none).  With
    // checks off only the calls' answers are checked (a process that is to be killed).
    std::string Run(int transactions, int freshEvery, const Journal* journal, bool checks = true) {
        journal_ = journal;
        freshEvery_ = freshEvery;
        checks_ = checks;
        if (!Call(q_.OpenDatabase(path_.c_str()), 0, "OpenDatabase")) return failure_;
        for (int t = 0; t < transactions && failure_.empty(); ++t) Transaction();
        if (failure_.empty() && inTransaction_) End();
        if (failure_.empty()) Call(q_.CloseDatabase(), 0, "CloseDatabase");
        return failure_;
    }

    const Model& committed() const { return committed_; }
    // Every transaction exclusive (the draw that picks the mode is still made).
    void AllExclusive() { allExclusive_ = true; }
    // After a crash, stamps of the dead committer stay on objects no locking read has met.
    void AllowStamps() { allowStamps_ = true; }

private:
    void Begin() {
        const bool exclusive = rnd_.Chance(25) || allExclusive_;
        Note(exclusive ? "BeginTransaction EXCLUSIVE" : "BeginTransaction SHARED");
        if (!Call(q_.BeginTransaction(exclusive ? Q::EXCLUSIVE : Q::SHARED, 10000), 0, "BeginTransaction")) return;
        inTransaction_ = true;
        OpenTables();
    }
    void End() {
        Note("EndTransaction");
        Call(q_.EndTransaction(), 0, "EndTransaction");
        view_ = committed_;
        for (auto& touched : touched_) touched.clear();
        inTransaction_ = false;
    }

    void Transaction() {
        if (redraw_) redraw_();
        if (closed_) {
            Note("OpenDatabase");
            if (!Call(q_.OpenDatabase(path_.c_str()), 0, "OpenDatabase")) return OutOfSpace();
            closed_ = false;
        }
        if (!inTransaction_) Begin();
        if (spaceOut_) return OutOfSpace();
        const int ops = 1 + static_cast<int>(rnd_.Below(10));
        for (int i = 0; i < ops && failure_.empty() && !spaceOut_; ++i) {
            const int t = static_cast<int>(rnd_.Below(TABLE_KINDS));
            const uint32_t pick = rnd_.Below(100);
            if (pick < 32) Add(t);
            else if (pick < 57) Rewrite(t);
            else if (pick < 72) Delete(t);
            else if (pick < 82) ReadBack(t);
            else if (pick < 90) Restore(t);
            else if (pick < 93) Abort();
            else ReadByKey(t);
        }
        if (!failure_.empty()) return;
        if (spaceOut_) return OutOfSpace();
        if (rnd_.Chance(8)) Abort();
        else Commit();
        if (!failure_.empty()) return;
        if (spaceOut_) return OutOfSpace();
        if (inTransaction_ && rnd_.Chance(40)) End();
        if (!failure_.empty()) return;
        if (!inTransaction_ && rnd_.Chance(25)) {
            Note("CloseDatabase, OpenDatabase");
            if (Call(q_.CloseDatabase(), 0, "CloseDatabase") && !Call(q_.OpenDatabase(path_.c_str()), 0, "OpenDatabase"))
                closed_ = spaceOut_; // opened again before the next transaction
        }
        if (spaceOut_) OutOfSpace();
    }

    // After a full disk: the transaction, if any, aborted and ended; the view is what was
    // committed.
    void OutOfSpace() {
        if (inTransaction_) EndAfterFullDisk();
        spaceOut_ = inTransaction_ = false;
        view_ = committed_;
        for (auto& touched : touched_) touched.clear();
    }

    bool Clashes(int t, const Objects& objects) {
        return UniqueClash(static_cast<TableKind>(t), layout_.tables[t], objects) != 0;
    }

    // ---- operations ----
    void Add(int t) {
        Obj o = NewValues(t);
        if (rnd_.Chance(60)) { // keys mostly fresh, some clash
            std::set<int32_t> used;
            for (const auto& [id, x] : view_.tables[t]) used.insert(x.k);
            while (used.count(o.k)) o.k = rnd_.Range(0, 300);
        }
        long long requested = 0;
        if (rnd_.Chance(30)) {
            const Objects& c = committed_.tables[t];
            const uint64_t top = std::max(c.empty() ? 0 : c.rbegin()->first,
                                          view_.tables[t].empty() ? 0 : view_.tables[t].rbegin()->first);
            const uint32_t how = rnd_.Below(3);
            if (how == 0 && !c.empty()) requested = static_cast<long long>(std::next(c.begin(), rnd_.Below(static_cast<uint32_t>(c.size())))->first);
            else if (how == 1) requested = static_cast<long long>(1 + rnd_.Below(static_cast<uint32_t>(top + 1)));
            else requested = static_cast<long long>(top + 1 + rnd_.Below(40));
        }
        const uint64_t r64 = static_cast<uint64_t>(requested);
        const bool inUse = requested && (committed_.tables[t].count(r64) || view_.tables[t].count(r64));
        Objects after = view_.tables[t];
        after[~0ull] = o; // stands for the new ID in the clash test
        const uint64_t want = inUse ? E(36) : Clashes(t, after) ? E(37) : 0;
        Note(std::string("AddObject ") + TABLE_NAMES[t] + " k " + std::to_string(o.k) + " requested " +
             std::to_string(requested) + " -> expect " + Answer(want));
        Q::Object d{};
        if (!Call(q_.NewObject(Id(t), &d, 0), 0, "NewObject") || !Fill(t, o, &d, nullptr)) return;
        if (!Call(q_.AddObject(Id(t), &d, requested), want, "AddObject") || want) return;
        const uint64_t id = static_cast<uint64_t>(d.objectId);
        Note("  added as " + std::to_string(id));
        if (requested && id != r64) return Fail("AddObject gave ID " + std::to_string(id) + " for the requested " + std::to_string(requested));
        if (id == 0 || view_.tables[t].count(id) || committed_.tables[t].count(id))
            return Fail("AddObject gave ID " + std::to_string(id) + ", which is in use");
        view_.tables[t][id] = o;
        touched_[t][id] = Touch::Added;
    }

    // An ID to work on: mostly one in the view, sometimes one committed but not in the view,
    // sometimes a missing one.
    uint64_t PickId(int t) {
        const Objects& v = view_.tables[t];
        const uint32_t p = rnd_.Below(100);
        if (p < 85 && !v.empty()) return std::next(v.begin(), rnd_.Below(static_cast<uint32_t>(v.size())))->first;
        const Objects& c = committed_.tables[t];
        if (p < 93 && !c.empty()) return std::next(c.begin(), rnd_.Below(static_cast<uint32_t>(c.size())))->first;
        return 1 + rnd_.Below(static_cast<uint32_t>((v.empty() ? 0 : v.rbegin()->first) + 5));
    }

    void Lock(int t, uint64_t id) {
        if (!touched_[t].count(id)) touched_[t][id] = Touch::Locked;
    }

    void Rewrite(int t) {
        const uint64_t id = PickId(t);
        const bool present = view_.tables[t].count(id) != 0;
        Note(std::string("ReadObject (lock) ") + TABLE_NAMES[t] + " " + std::to_string(id));
        Q::Object d{};
        if (!Call(q_.ReadObject(Id(t), static_cast<long long>(id), &d), present ? 0 : E(32), "ReadObject") || !present)
            return;
        Lock(t, id);
        Obj& current = view_.tables[t][id];
        if (ObjectBytes(d) != Stored(static_cast<TableKind>(t), layout_.tables[t], current))
            return Fail("ReadObject of " + std::to_string(id) + " gives other bytes than the model");
        Obj o = current;
        const std::vector<unsigned> changed = Change(t, o);
        Objects after = view_.tables[t];
        after[id] = o;
        const uint64_t want = Clashes(t, after) ? E(37) : 0;
        Note("  RewriteObject k " + std::to_string(o.k) + " -> expect " + Answer(want));
        if (!Fill(t, o, &d, &changed)) return;
        if (!Call(q_.RewriteObject(Id(t), &d), want, "RewriteObject") || want) return;
        current = o;
        if (touched_[t][id] == Touch::Locked) touched_[t][id] = Touch::Edited;
    }

    void Delete(int t) {
        const uint64_t id = PickId(t);
        const bool present = view_.tables[t].count(id) != 0;
        Q::Object d{};
        uint64_t r;
        if (present && rnd_.Chance(30)) {
            const int32_t k = view_.tables[t][id].k;
            Note(std::string("DeleteObject by key ") + TABLE_NAMES[t] + " k " + std::to_string(k) + " (object " + std::to_string(id) + ")");
            unsigned row = 0;
            r = q_.DeleteObject(Id(t), Q::EQUALTO, &d, UNIQUE_INDEX, &k, &row);
        } else {
            Note(std::string("DeleteObject ") + TABLE_NAMES[t] + " " + std::to_string(id));
            r = q_.DeleteObject(Id(t), static_cast<long long>(id), &d);
        }
        if (!Call(r, present ? 0 : E(32), "DeleteObject") || !present) return;
        view_.tables[t].erase(id);
        auto it = touched_[t].find(id);
        if (it != touched_[t].end() && it->second == Touch::Added) touched_[t].erase(it);
        else touched_[t][id] = Touch::Deleted;
    }

    void Restore(int t) {
        uint64_t id;
        if (!touched_[t].empty() && rnd_.Chance(85))
            id = std::next(touched_[t].begin(), rnd_.Below(static_cast<uint32_t>(touched_[t].size())))->first;
        else
            id = PickId(t);
        const bool release = rnd_.Chance(50);
        auto it = touched_[t].find(id);
        uint64_t want = 0;
        Objects after = view_.tables[t];
        if (it == touched_[t].end()) {
            want = E(31);
        } else if (it->second != Touch::Locked) {
            auto c = committed_.tables[t].find(id);
            if (c == committed_.tables[t].end()) after.erase(id);
            else after[id] = c->second;
            if (Clashes(t, after)) want = E(37);
        }
        Note(std::string("RestoreObject ") + TABLE_NAMES[t] + " " + std::to_string(id) + (release ? " release" : "") +
             " -> expect " + Answer(want));
        if (!Call(q_.RestoreObject(Id(t), static_cast<long long>(id), release), want, "RestoreObject") || want) return;
        if (it->second == Touch::Locked) {
            if (release) touched_[t].erase(it);
            return;
        }
        view_.tables[t] = after;
        if (release || it->second == Touch::Added) touched_[t].erase(it);
        else it->second = Touch::Locked;
    }

    // Unlocked reads of the transaction's view by ID.
    void ReadBack(int t) {
        for (int i = 0; i < 3 && failure_.empty(); ++i) {
            const uint64_t id = PickId(t);
            auto it = view_.tables[t].find(id);
            Note(std::string("ReadObject (no lock) ") + TABLE_NAMES[t] + " " + std::to_string(id));
            Q::Object d{};
            if (!Call(q_.ReadObject(Id(t), static_cast<long long>(id), Q::NO_LOCK, &d),
                      it == view_.tables[t].end() ? E(32) : 0, "ReadObject"))
                return;
            if (it != view_.tables[t].end() && ObjectBytes(d) != Stored(static_cast<TableKind>(t), layout_.tables[t], it->second))
                return Fail("ReadObject of " + std::to_string(id) + " gives other bytes than the model");
        }
    }

    // A locking read by the unique key (the transaction's view).
    void ReadByKey(int t) {
        const Objects& v = view_.tables[t];
        int32_t k = rnd_.Range(0, 300);
        uint64_t want = 0;
        if (!v.empty() && rnd_.Chance(80)) {
            auto it = std::next(v.begin(), rnd_.Below(static_cast<uint32_t>(v.size())));
            k = it->second.k;
        }
        for (const auto& [id, o] : v)
            if (o.k == k) want = id;
        Note(std::string("ReadObject by key ") + TABLE_NAMES[t] + " k " + std::to_string(k) + " -> expect object " +
             std::to_string(want));
        Q::Object d{};
        if (!Call(q_.ReadObject(Id(t), Q::EQUALTO, &d, UNIQUE_INDEX, &k, nullptr), want ? 0 : E(32), "ReadObject by key") ||
            !want)
            return;
        if (static_cast<uint64_t>(d.objectId) != want)
            return Fail("ReadObject by key " + std::to_string(k) + " finds object " + std::to_string(d.objectId));
        Lock(t, want);
    }

    void Abort() {
        const bool release = rnd_.Chance(50);
        Note(std::string("AbortTransaction") + (release ? " release" : ""));
        if (!Call(q_.AbortTransaction(release), 0, "AbortTransaction")) return;
        view_ = committed_;
        for (auto& touched : touched_) {
            for (auto it = touched.begin(); it != touched.end();) {
                if (release || it->second == Touch::Added) it = touched.erase(it);
                else (it++)->second = Touch::Locked;
            }
        }
    }

    void Commit() {
        const bool release = rnd_.Chance(60);
        Note(std::string("CommitTransaction") + (release ? " release" : ""));
        if (journal_) SaveModel(view_, journal_->next);
        const uint64_t r = q_.CommitTransaction(release);
        if (fillsUp_ && FullDisk(r)) ++failedCommits_;
        if (!Call(r, 0, "CommitTransaction")) return;
        committed_ = view_;
        if (ApplyCutShort()) {
            // Committed: the transaction reads on without locks until it ends, and the next
            // begin replays the block.
            ++commits_;
            End();
            return;
        }
        if (journal_) SaveModel(committed_, journal_->committed);
        for (auto& touched : touched_) {
            for (auto it = touched.begin(); it != touched.end();) {
                if (release || it->second == Touch::Deleted) it = touched.erase(it);
                else (it++)->second = Touch::Locked;
            }
        }
        ++commits_;
        if (!checks_) return;
        const std::string found = CheckAgainstModel(q_, layout_, committed_, folder_, rnd_, allowStamps_);
        if (!found.empty()) return Fail("after the commit: " + found);
        if (freshEvery_ && commits_ % freshEvery_ == 0) {
            const std::string fresh = CheckInFreshProcess(path_, layout_, committed_, folder_, rnd_.Next(), false);
            if (!fresh.empty()) return Fail("after the commit: " + fresh);
        }
    }

    Model committed_;
    bool closed_ = false; // an open after a close met a full disk: opened before the next transaction
    bool allExclusive_ = false;
    std::map<uint64_t, Touch> touched_[TABLE_KINDS];
    bool inTransaction_ = false, checks_ = true, allowStamps_ = false;
    int freshEvery_ = 0;
    const Journal* journal_ = nullptr;
};

// ---- the shared workers ---------------------------------------------------------------------

// One committed transaction of a shared worker: when its commit began (a clock all processes
// share) and the new state of every object it changed (absent: deleted).
struct CommitRecord {
    int64_t began = 0;
    std::vector<std::tuple<int, uint64_t, std::optional<Obj>>> changes;
};

void AppendCommitted(const std::string& path, const CommitRecord& c) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    WriteValue(out, c.began);
    WriteValue<uint64_t>(out, c.changes.size());
    for (const auto& [t, id, o] : c.changes) {
        Model one;
        if (o) one.tables[t][id] = *o;
        WriteValue(out, t);
        WriteValue(out, id);
        WriteValue<uint8_t>(out, o ? 1 : 0);
        std::ostringstream image;
        const std::string temporary = path + ".one";
        SaveModel(one, temporary);
        std::ifstream in(temporary, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        WriteValue<uint64_t>(out, bytes.str().size());
        out << bytes.str();
        std::filesystem::remove(temporary);
    }
}

std::vector<CommitRecord> ReadCommitted(const std::string& path) {
    std::vector<CommitRecord> all;
    std::ifstream in(path, std::ios::binary);
    while (in.peek() != EOF) {
        CommitRecord c;
        c.began = ReadValue<int64_t>(in);
        const uint64_t n = ReadValue<uint64_t>(in);
        for (uint64_t i = 0; i < n && in; ++i) {
            const int t = ReadValue<int>(in);
            const uint64_t id = ReadValue<uint64_t>(in);
            const bool present = ReadValue<uint8_t>(in) != 0;
            std::string bytes(ReadValue<uint64_t>(in), '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            const std::string temporary = path + ".one";
            std::ofstream(temporary, std::ios::binary) << bytes;
            Model one;
            LoadModel(temporary, &one);
            std::filesystem::remove(temporary);
            std::optional<Obj> o;
            if (present) o = one.tables[t][id];
            c.changes.emplace_back(t, id, o);
        }
        if (in) all.push_back(std::move(c));
    }
    return all;
}

constexpr int32_t COMMON_KEYS = 1000000;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A worker of the shared variant.  It owns the objects it adds (no other worker touches them, so
// it knows them exactly and every answer about them is predicted) and works on the common objects
// too, where another worker may hold the lock (27: the transaction is given up) or may have
// deleted the object (32).  Its keys and row codes come from a range of its own, so no clash is
// possible.  Each successful commit is appended to its journal with the time the commit began:
// two commits that touch one object are ordered by those times, since the later one could lock
// the object only after the earlier one had begun to commit.
class SharedWorker : public Driver {
public:
    SharedWorker(const std::u16string& path, const std::string& folder, const Layout& layout, uint64_t seed,
                 int worker, const Model& common, const std::string& journal)
        : Driver(path, folder, layout, seed), worker_(worker), journal_(journal), underWay_(journal + ".next") {
        for (int t = 0; t < TABLE_KINDS; ++t)
            for (const auto& [id, o] : common.tables[t]) common_[t].insert(id);
    }

    std::string Run(int transactions) {
        if (!Call(q_.OpenDatabase(path_.c_str()), 0, "OpenDatabase")) return failure_;
        for (int n = 0; n < transactions && failure_.empty(); ++n) Transaction();
        if (failure_.empty() && inTransaction_) End();
        if (failure_.empty()) Call(q_.CloseDatabase(), 0, "CloseDatabase");
        return failure_;
    }

private:
    // The view holds this worker's own objects and the common objects its transaction holds
    // locked.  base_ keeps, per object changed since the last commit, its state before (none:
    // added).  Common objects have keys below COMMON_KEYS, a worker's own keys lie above.
    int32_t NewKey() override { return 1000000 * (worker_ + 1) + next_++; }
    int32_t NewCode() override { return 1000000 * (worker_ + 1) + next_++; }
    bool ClashingRow() override { return false; }

    bool Own(int t, uint64_t id) const { return own_[t].count(id) != 0; }

    void Begin() {
        const bool exclusive = rnd_.Chance(5);
        Note(exclusive ? "BeginTransaction EXCLUSIVE" : "BeginTransaction SHARED");
        uint64_t r = exclusive ? q_.BeginTransaction(Q::EXCLUSIVE, 500) : E(25);
        // Out of time: 25 while other members stay, the wait's own 258 when the time ran out
        // waiting for the database mutex.
        if (r == E(25) || r == WindowsResult(WAIT_TIMEOUT)) r = q_.BeginTransaction(Q::SHARED, 60000);
        if (!Call(r, 0, "BeginTransaction")) return;
        inTransaction_ = true;
        OpenTables();
    }
    void End() {
        Note("EndTransaction");
        Call(q_.EndTransaction(), 0, "EndTransaction");
        Forget();
        inTransaction_ = false;
    }
    // After a full disk: the transaction, if any, aborted and ended; the own objects as before.
    void OutOfSpace() {
        if (inTransaction_) EndAfterFullDisk();
        spaceOut_ = inTransaction_ = false;
        Forget();
    }
    // After an abort that released the locks: the own objects as before, no common object.
    void Forget() {
        for (int t = 0; t < TABLE_KINDS; ++t) {
            for (const auto& [id, before] : base_[t]) {
                if (!Own(t, id)) continue;
                if (before) view_.tables[t][id] = *before;
                else view_.tables[t].erase(id);
            }
            base_[t].clear();
            for (auto it = view_.tables[t].begin(); it != view_.tables[t].end();)
                it = Own(t, it->first) ? std::next(it) : view_.tables[t].erase(it);
        }
    }
    void GiveUp(const char* why) {
        Note(std::string("AbortTransaction release") + why);
        if (Call(q_.AbortTransaction(true), 0, "AbortTransaction")) Forget();
    }

    void Transaction() {
        if (redraw_) redraw_();
        if (!inTransaction_) Begin();
        if (spaceOut_) return OutOfSpace();
        const int ops = 1 + static_cast<int>(rnd_.Below(8));
        for (int i = 0; i < ops && failure_.empty() && inTransaction_ && !spaceOut_; ++i) {
            const int t = static_cast<int>(rnd_.Below(TABLE_KINDS));
            const uint32_t pick = rnd_.Below(100);
            bool conflict = false;
            if (pick < 35) Add(t);
            else if (pick < 70) conflict = Rewrite(t);
            else if (pick < 85) conflict = Delete(t);
            else if (pick < 89) ReadOwn(t);
            else if (pick < 93) conflict = ReadByKey(t);
            else Restore(t);
            if (conflict) GiveUp(" (a lock held elsewhere)");
        }
        if (spaceOut_) return OutOfSpace();
        if (!failure_.empty() || !inTransaction_) return;
        if (rnd_.Chance(8)) GiveUp("");
        else Commit();
        if (spaceOut_) return OutOfSpace();
        if (failure_.empty() && inTransaction_ && rnd_.Chance(40)) End();
    }

    uint64_t Pick(int t, bool own) {
        std::vector<uint64_t> ids;
        if (own) {
            for (const auto& [id, o] : view_.tables[t])
                if (Own(t, id)) ids.push_back(id);
        } else {
            ids.assign(common_[t].begin(), common_[t].end());
        }
        return ids.empty() ? 0 : ids[rnd_.Below(static_cast<uint32_t>(ids.size()))];
    }
    void Before(int t, uint64_t id, const std::optional<Obj>& before) {
        if (!base_[t].count(id)) base_[t][id] = before;
    }

    void Add(int t) {
        Obj o = NewValues(t);
        long long requested = 0;
        if (rnd_.Chance(20)) requested = 300 + 40 * worker_ + rnd_.Below(40);
        Note(std::string("AddObject ") + TABLE_NAMES[t] + " requested " + std::to_string(requested));
        Q::Object d{};
        if (!Call(q_.NewObject(Id(t), &d, 0), 0, "NewObject") || !Fill(t, o, &d, nullptr)) return;
        const uint64_t r = q_.AddObject(Id(t), &d, requested);
        if (requested && r == E(36)) return; // in use: taken by another worker or by this one
        if (!Call(r, 0, "AddObject")) return;
        const uint64_t id = static_cast<uint64_t>(d.objectId);
        Note("  added as " + std::to_string(id));
        if (view_.tables[t].count(id)) return Fail("AddObject gave ID " + std::to_string(id) + ", which is in use");
        Before(t, id, std::nullopt);
        view_.tables[t][id] = o;
        own_[t].insert(id);
    }

    // A locking read without waits of an own or common object; true when another transaction
    // holds the lock.  *found: the object was read and is this worker's to change (an ID of a
    // deleted common object that another worker's add took again is left alone).
    bool Lock(int t, uint64_t id, Q::Object* d, bool* found) {
        const bool held = view_.tables[t].count(id) != 0;
        Note(std::string("ReadObject (lock) ") + TABLE_NAMES[t] + " " + std::to_string(id) + (Own(t, id) ? " (own)" : ""));
        const uint64_t r = q_.ReadObject(Id(t), static_cast<long long>(id), Q::NO_WAIT, d);
        *found = r == 0;
        if (r == E(27)) return true;
        if (!held && r == E(32)) {
            common_[t].erase(id); // deleted (by another worker, or by this transaction)
            return false;
        }
        if (!Call(r, 0, "ReadObject")) return false;
        if (held) {
            if (ObjectBytes(*d) != Stored(static_cast<TableKind>(t), layout_.tables[t], view_.tables[t][id])) {
                Fail("ReadObject of " + std::to_string(id) + " gives other bytes than the view of this worker");
                *found = false;
            }
            return false;
        }
        const Obj read = Decode(t, *d);
        if (read.k >= COMMON_KEYS) {
            common_[t].erase(id);
            *found = false;
            Note("  another worker's object: RestoreObject release");
            Call(q_.RestoreObject(Id(t), static_cast<long long>(id), true), 0, "RestoreObject");
            return false;
        }
        view_.tables[t][id] = read;
        return false;
    }

    bool Rewrite(int t) {
        const uint64_t id = Pick(t, rnd_.Chance(55));
        if (!id) return false;
        Q::Object d{};
        bool found = false;
        if (Lock(t, id, &d, &found)) return true;
        if (!found) return false;
        Obj o = view_.tables[t][id];
        Change(t, o);
        if (!Own(t, id)) o.k = view_.tables[t][id].k; // common objects keep their keys
        Note("  RewriteObject");
        // All variable values at once: Change's list may miss one when k was put back.
        if (!Fill(t, o, &d, nullptr) || !Call(q_.RewriteObject(Id(t), &d), 0, "RewriteObject")) return false;
        Before(t, id, view_.tables[t][id]);
        view_.tables[t][id] = o;
        return false;
    }

    bool Delete(int t) {
        const uint64_t id = Pick(t, rnd_.Chance(50));
        if (!id) return false;
        if (!view_.tables[t].count(id)) {
            Q::Object d{};
            bool found = false;
            if (Lock(t, id, &d, &found)) return true;
            if (!found) return false;
        }
        Note(std::string("DeleteObject ") + TABLE_NAMES[t] + " " + std::to_string(id) + (Own(t, id) ? " (own)" : ""));
        Q::Object d{};
        const long long key = static_cast<long long>(id);
        const uint64_t r = q_.DeleteObject(Id(t), static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &d, 0, &key, nullptr);
        if (r == E(27) && Own(t, id)) return true; // another worker looked at a reused ID
        if (!Call(r, 0, "DeleteObject")) return false;
        const auto added = base_[t].find(id);
        if (added != base_[t].end() && !added->second)
            base_[t].erase(added); // added by this transaction: gone as if never added (a restore answers 31)
        else
            Before(t, id, view_.tables[t][id]);
        view_.tables[t].erase(id);
        return false;
    }

    void ReadOwn(int t) {
        const uint64_t id = Pick(t, true);
        if (!id) return;
        Note(std::string("ReadObject (no lock) ") + TABLE_NAMES[t] + " " + std::to_string(id));
        Q::Object d{};
        if (!Call(q_.ReadObject(Id(t), static_cast<long long>(id), Q::NO_LOCK, &d), 0, "ReadObject")) return;
        if (ObjectBytes(d) != Stored(static_cast<TableKind>(t), layout_.tables[t], view_.tables[t][id]))
            Fail("ReadObject of " + std::to_string(id) + " gives other bytes than this worker stored");
    }

    // A locking read without waits through the unique B+Tree: the key of a common object, or a
    // key in another worker's range (whose objects come and go under other processes' commits,
    // and under the recovery of a worker killed inside its commit).  It answers a conflict (27,
    // true), no object (32), or the object with that key, which this transaction then holds;
    // another worker's object is let go at once.  No other answer is right.
    bool ReadByKey(int t) {
        const int others = 3; // workers are 2 to 4
        int32_t k = rnd_.Range(0, 9);
        if (rnd_.Chance(50)) {
            const int w = (worker_ + 1 + static_cast<int>(rnd_.Below(others))) % (others + 1);
            k = 1000000 * (w + 1) + rnd_.Range(0, 150);
        }
        Note(std::string("ReadObject by key (lock) ") + TABLE_NAMES[t] + " k " + std::to_string(k));
        Q::Object d{};
        const uint64_t r = q_.ReadObject(Id(t), static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &d, UNIQUE_INDEX, &k,
                                         nullptr);
        if (r == E(27)) return true;
        if (r == E(32)) return false;
        if (!Call(r, 0, "ReadObject by key")) return false;
        const uint64_t id = static_cast<uint64_t>(d.objectId);
        Note("  found object " + std::to_string(id));
        const Obj read = Decode(t, d);
        if (read.k != k) {
            Fail("ReadObject by key " + std::to_string(k) + " finds object " + std::to_string(id) + " of key " +
                 std::to_string(read.k));
            return false;
        }
        if (view_.tables[t].count(id)) {
            if (ObjectBytes(d) != Stored(static_cast<TableKind>(t), layout_.tables[t], view_.tables[t][id]))
                Fail("ReadObject by key of " + std::to_string(id) + " gives other bytes than the view of this worker");
            return false;
        }
        if (k >= COMMON_KEYS) {
            Note("  another worker's object: RestoreObject release");
            Call(q_.RestoreObject(Id(t), static_cast<long long>(id), true), 0, "RestoreObject");
            return false;
        }
        view_.tables[t][id] = read;
        return false;
    }

    void Restore(int t) {
        if (base_[t].empty()) return;
        const auto it = std::next(base_[t].begin(), rnd_.Below(static_cast<uint32_t>(base_[t].size())));
        const uint64_t id = it->first;
        const bool release = rnd_.Chance(50);
        Note(std::string("RestoreObject ") + TABLE_NAMES[t] + " " + std::to_string(id) + (release ? " release" : ""));
        if (!Call(q_.RestoreObject(Id(t), static_cast<long long>(id), release), 0, "RestoreObject")) return;
        if (it->second && !(release && !Own(t, id))) view_.tables[t][id] = *it->second;
        else view_.tables[t].erase(id);
        base_[t].erase(it);
    }

    void Commit() {
        const bool release = rnd_.Chance(60);
        Note(std::string("CommitTransaction") + (release ? " release" : ""));
        CommitRecord c;
        c.began = Now();
        for (int t = 0; t < TABLE_KINDS; ++t)
            for (const auto& [id, before] : base_[t]) {
                auto it = view_.tables[t].find(id);
                c.changes.emplace_back(t, id, it == view_.tables[t].end() ? std::nullopt : std::optional<Obj>(it->second));
            }
        // The commit under way is told first, for a worker that is killed inside it.
        std::filesystem::remove(underWay_);
        if (!c.changes.empty()) AppendCommitted(underWay_, c);
        const uint64_t r = q_.CommitTransaction(release);
        if (fillsUp_ && FullDisk(r)) ++failedCommits_;
        if (!Call(r, 0, "CommitTransaction")) return;
        ++commits_;
        if (!c.changes.empty()) AppendCommitted(journal_, c);
        std::filesystem::remove(underWay_);
        for (int t = 0; t < TABLE_KINDS; ++t) {
            base_[t].clear();
            if (release)
                for (auto it = view_.tables[t].begin(); it != view_.tables[t].end();)
                    it = Own(t, it->first) ? std::next(it) : view_.tables[t].erase(it);
        }
        if (ApplyCutShort()) End(); // committed; the transaction holds no lock any more
    }

    Obj Decode(int t, const Q::Object& d) {
        // The common objects are read back as they are; the view keeps their bytes by their
        // field values, which the stored form gives back exactly.
        const TableShape& s = layout_.tables[t];
        Obj o;
        auto get = [&](uint32_t at) {
            int32_t v;
            std::memcpy(&v, d.data + at, 4);
            return v;
        };
        o.k = get(s.offsets[0]);
        if (t == FIXED) {
            o.g = get(s.offsets[1]);
            std::memcpy(o.box, d.data + s.offsets[2], 16);
            o.from = static_cast<uint32_t>(get(s.offsets[3]));
            o.to = static_cast<uint32_t>(get(s.offsets[4]));
            o.blob.assign(d.data + s.offsets[5], d.data + s.offsets[5] + s.arrayLength);
            return o;
        }
        const uint8_t* v = d.data + s.fixedPart;
        if (t == VARIABLE) {
            o.g = get(s.offsets[1]);
            o.text = reinterpret_cast<const char*>(v);
            v += o.text.size() + 1;
            for (; v[0] || v[1]; v += 2) o.wide.push_back(static_cast<char16_t>(v[0] | v[1] << 8));
            v += 2;
            uint32_t n;
            std::memcpy(&n, v, 4);
            if (n > 4) o.blob.assign(v + 4, v + n);
        } else {
            o.text = reinterpret_cast<const char*>(v);
            v += o.text.size() + 1;
            uint32_t n;
            std::memcpy(&n, v, 4);
            for (uint32_t at = 4; at + 8 <= n; at += 8) {
                Row r;
                std::memcpy(&r.code, v + at, 4);
                std::memcpy(&r.qty, v + at + 4, 4);
                o.rows.push_back(r);
            }
        }
        return o;
    }

    int worker_;
    std::string journal_, underWay_; // the commits made; the commit under way
    int32_t next_ = 0;
    bool inTransaction_ = false;
    std::set<uint64_t> common_[TABLE_KINDS], own_[TABLE_KINDS];
    std::map<uint64_t, std::optional<Obj>> base_[TABLE_KINDS];
};

// A filler file on a small file system that leaves a new amount of free space at each redraw:
// none to 92 KB, or all of it (a sixth of the draws).  Several processes may redraw one filler.
class Filler {
public:
    Filler(const std::string& path, uint64_t seed) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0600)), space_(seed) {}
    ~Filler() {
        if (fd_ >= 0) close(fd_);
    }
    void Redraw() {
        struct statvfs fs {};
        struct stat st {};
        if (fstatvfs(fd_, &fs) != 0 || fstat(fd_, &st) != 0) return;
        const uint64_t available = uint64_t{fs.f_bavail} * fs.f_frsize + static_cast<uint64_t>(st.st_size);
        const uint64_t leave = space_.Chance(16) ? available : uint64_t{4096} * space_.Below(24);
        (void)!ftruncate(fd_, 0);
        if (available > leave) (void)!posix_fallocate(fd_, 0, static_cast<off_t>(available - leave));
    }
    // The space given back.
    void Empty() { (void)!ftruncate(fd_, 0); }

private:
    int fd_;
    Random space_;
};

// ---- seeds ---------------------------------------------------------------------------------

struct SeedRange {
    uint64_t first, count;
};
SeedRange Seeds(uint64_t defaultCount) {
    return {Setting("QUARN_MODEL_FIRST_SEED", 1), Setting("QUARN_MODEL_SEEDS", defaultCount)};
}

std::string Rerun(const char* test, uint64_t seed) {
    return "\n  rerun: QUARN_MODEL_FIRST_SEED=" + std::to_string(seed) +
           " QUARN_MODEL_SEEDS=1 build/test/tests/test_engine --gtest_filter=ModelWorkload." + test;
}

// A database with its tables, in a folder of its own (dir: the folder, or with a small file
// system the folder "db" on a tmpfs mounted at "fs" in this process's own mount namespace,
// unmounted again at the end).
struct Database {
    explicit Database(uint64_t seed, const char* smallFileSystem = nullptr)
        : folder(("model" + std::to_string(seed)).c_str()), dir(folder.path()) {
        if (smallFileSystem) {
            mounted = folder.File("fs");
            std::filesystem::create_directory(mounted);
            if (!process_test::MountSmallFileSystem(mounted, smallFileSystem)) {
                mounted.clear();
                error = "cannot mount a small file system (unshare and mount need root or CAP_SYS_ADMIN)";
                return;
            }
            dir = mounted + "/db";
        }
        path = folder.Database(mounted.empty() ? "db.qsc" : "fs/db/db.qsc");
        std::filesystem::create_directories(dir + "/meta"); // the test's own files
        std::filesystem::create_directories(folder.File("meta"));
        Random rnd(seed ^ 0x5eed);
        error = CreateTables(path, rnd, &layout);
    }
    ~Database() {
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    }
    Folder folder;
    std::string dir, mounted;
    std::u16string path;
    Layout layout;
    std::string error;
};

void RunSingle(const char* test, bool allExclusive) {
    const SeedRange seeds = Seeds(2);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        Database db(seed);
        ASSERT_EQ(db.error, "") << Rerun(test, seed);
        Workload w(db.path, db.folder.path(), db.layout, seed, Model{});
        if (allExclusive) w.AllExclusive();
        const std::string found = w.Run(static_cast<int>(Setting("QUARN_MODEL_TRANSACTIONS", 14)), 5, nullptr);
        if (!found.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << found << Rerun(test, seed);
            return;
        }
        const std::string fresh = CheckInFreshProcess(db.path, db.layout, w.committed(), db.folder.path(), seed, false);
        ASSERT_EQ(fresh, "") << "seed " << seed << Rerun(test, seed);
    }
}

TEST(ModelWorkload, SingleProcess) { RunSingle("SingleProcess", false); }
// Exclusive transactions keep their memory-file pages in memory between calls.
TEST(ModelWorkload, SingleProcessExclusive) { RunSingle("SingleProcessExclusive", true); }

// Adds the common objects of the shared variant (keys below COMMON_KEYS) in one commit.
std::string AddCommon(const std::u16string& path, const Layout& layout, Random& rnd, Model* model) {
    Q q;
    if (uint64_t r = q.OpenDatabase(path.c_str())) return "OpenDatabase " + Answer(r);
    if (uint64_t r = q.BeginTransaction(Q::SHARED, 10000)) return "BeginTransaction " + Answer(r);
    for (int t = 0; t < TABLE_KINDS; ++t) {
        if (uint64_t r = q.OpenTable(layout.tables[t].id)) return "OpenTable " + Answer(r);
        for (int32_t k = 0; k < 10; ++k) {
            Obj o;
            o.k = k;
            o.text = rnd.Text(3);
            if (t == VARIABLE) o.wide = rnd.Wide(2);
            if (t == FIXED) {
                o.blob.assign(layout.tables[t].arrayLength, static_cast<uint8_t>(k));
                o.box[2] = o.box[3] = 10 * k;
                o.from = 1000 + k;
                o.to = 1100 + k;
                o.text.clear();
            }
            if (t == ROWS) o.rows = {{k, 1}, {100 + k, 2}};
            Q::Object d{};
            if (uint64_t r = q.NewObject(layout.tables[t].id, &d, 0)) return "NewObject " + Answer(r);
            const Bytes fixed = FixedPart(static_cast<TableKind>(t), layout.tables[t], o);
            std::memcpy(d.data, fixed.data(), fixed.size());
            Bytes all;
            for (const Bytes& v : VariableValues(static_cast<TableKind>(t), o)) all.insert(all.end(), v.begin(), v.end());
            if (!all.empty())
                if (uint64_t r = q.PutVariableValues(layout.tables[t].id, all.data(), static_cast<unsigned>(all.size()), 0,
                                                     t == VARIABLE ? 3 : 2, &d))
                    return "PutVariableValues " + Answer(r);
            if (uint64_t r = q.AddObject(layout.tables[t].id, &d, 0)) return "AddObject " + Answer(r) + " " + ErrorText(q);
            model->tables[t][static_cast<uint64_t>(d.objectId)] = o;
        }
    }
    if (uint64_t r = q.CommitTransaction(true)) return "CommitTransaction " + Answer(r);
    if (uint64_t r = q.EndTransaction()) return "EndTransaction " + Answer(r);
    if (uint64_t r = q.CloseDatabase()) return "CloseDatabase " + Answer(r);
    return "";
}

// Reads the listed objects that the model holds with locking reads in a shared transaction of a
// fresh process; findings as text.
std::string ReadLockingInFreshProcess(const std::u16string& path, const Layout& layout, const Model& model,
                                      const StaleStamps& objects, const std::string& folder) {
    return InFreshProcess(folder, "locking reads", [&] {
        Q q;
        std::ostringstream f;
        if (uint64_t r = q.OpenDatabase(path.c_str())) f << "OpenDatabase answers " << Answer(r) << " " << ErrorText(q);
        else if (uint64_t r = q.BeginTransaction(Q::SHARED, 10000))
            f << "BeginTransaction answers " << Answer(r) << " " << ErrorText(q);
        else
            for (const TableShape& s : layout.tables)
                if (uint64_t r = q.OpenTable(s.id)) f << "OpenTable answers " << Answer(r) << " " << ErrorText(q) << "\n";
        if (f.str().empty())
            for (const auto& [t, id] : objects) {
                const TableShape& s = layout.tables[t];
                auto it = model.tables[t].find(id);
                if (it == model.tables[t].end()) continue;
                Q::Object got{};
                if (uint64_t r = q.ReadObject(s.id, static_cast<long long>(id), &got))
                    f << TABLE_NAMES[t] << ": locking read of object " << id << " answers " << Answer(r) << " "
                      << ErrorText(q) << "\n";
                else if (ObjectBytes(got) != Stored(static_cast<TableKind>(t), s, it->second))
                    f << TABLE_NAMES[t] << ": object " << id << " reads back otherwise than the model has it\n";
            }
        if (uint64_t r = q.CloseDatabase()) f << "CloseDatabase answers " << Answer(r) << "\n";
        return f.str();
    });
}

// A reader beside the workers (and beside the recovery of a killed one): transactions in
// turn shared (a member, begun before the commits it reads beside) and lock-free walk every
// table by ID and through its unique B+Tree without locks, until the file stop exists.  Every
// read answers an object or the walk's end: never a table's or an index's corruption code, nor
// a lost position, which a read between a dead member's partial apply and the end of its
// recovery by another process could give.  The failure as text.
std::string ReadBeside(const std::u16string& path, const Layout& layout, const std::string& stop) {
    Q q;
    if (q.OpenDatabase(path.c_str())) return "open: " + ErrorText(q);
    for (int round = 0;; ++round) {
        const bool last = std::filesystem::exists(stop);
        const uint64_t begun = q.BeginTransaction(round % 2 ? Q::LOCK_FREE : Q::SHARED, 10000);
        if (begun == E(25)) continue; // a recovery waited for a worker's lock: again
        if (begun) return "begin: " + Answer(begun) + " " + ErrorText(q);
        for (const TableShape& s : layout.tables) {
            if (uint64_t r = q.OpenTable(s.id)) return "open table " + std::to_string(s.id) + ": " + Answer(r);
            for (const unsigned index : {0u, UNIQUE_INDEX}) {
                std::vector<uint64_t> ids;
                const std::string e = Walk(q, s.id, index, 100000, &ids);
                if (!e.empty()) return "table " + std::to_string(s.id) + ", index " + std::to_string(index) + ": " + e;
            }
        }
        if (uint64_t r = q.EndTransaction()) return "end: " + Answer(r);
        if (last) break;
    }
    return q.CloseDatabase() ? "close: " + ErrorText(q) : "";
}

// The shared variant: 2-4 workers on the common objects and their own.  With kill, one worker
// is killed with SIGKILL at a random point; the others go on (meeting its locks and its commit
// under way), and the database then holds every finished commit and the killed worker's commit
// under way either whole or not at all; a reader walks the tables without locks beside them all
// along (ReadBeside).
void RunShared(const char* test, bool kill, bool full = false) {
    const SeedRange seeds = Seeds(1);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        Database db(seed, full ? "24m" : nullptr);
        ASSERT_EQ(db.error, "") << Rerun(test, seed);
        Random rnd(seed);
        Model model;
        ASSERT_EQ(AddCommon(db.path, db.layout, rnd, &model), "") << Rerun(test, seed);
        const int workers = 2 + static_cast<int>(rnd.Below(3));
        const int transactions = static_cast<int>(Setting("QUARN_MODEL_TRANSACTIONS", 14));
        std::vector<pid_t> pids;
        // The test's own files lie beside the small file system, not on it.
        auto journal = [&](int w) { return db.folder.File("meta/journal" + std::to_string(w)); };
        auto report = [&](int w) { return db.folder.File("meta/report" + std::to_string(w)); };
        for (int w = 0; w < workers; ++w)
            pids.push_back(Spawn([&, w] {
                SharedWorker worker(db.path, db.dir, db.layout, seed * 16 + static_cast<uint64_t>(w), w, model,
                                    journal(w));
                std::optional<Filler> filler;
                if (full) {
                    filler.emplace(db.mounted + "/filler", seed * 16 + static_cast<uint64_t>(w) + 5);
                    worker.FillsUp([&] { filler->Redraw(); });
                }
                std::string found = worker.Run(transactions);
                if (full) {
                    std::printf("%s seed %llu, worker %d: %s\n", test, static_cast<unsigned long long>(seed), w,
                                worker.FullDiskCounts().c_str());
                    std::fflush(stdout);
                }
                std::ofstream(report(w)) << found;
                return found.empty() ? 0 : 1;
            }));
        const std::string stop = db.folder.File("meta/stop"), readerReport = db.folder.File("meta/reader");
        const pid_t reader = !kill ? -1 : Spawn([&] {
            const std::string found = ReadBeside(db.path, db.layout, stop);
            std::ofstream(readerReport) << found;
            return found.empty() ? 0 : 1;
        });
        const int victim = kill ? static_cast<int>(rnd.Below(static_cast<uint32_t>(workers))) : -1;
        if (kill) {
            usleep(20000 + rnd.Below(1500000));
            ::kill(pids[victim], SIGKILL);
        }
        bool failed = false;
        for (int w = 0; w < workers; ++w) {
            const int code = WaitChild(pids[w]);
            if (code != 0 && !(w == victim && code == -1)) {
                std::ifstream in(report(w));
                std::stringstream text;
                text << in.rdbuf();
                ADD_FAILURE() << "seed " << seed << ", worker " << w << " of " << workers << " (exit " << code
                              << "): " << text.str() << Rerun(test, seed);
                failed = true;
            }
        }
        if (reader > 0) {
            std::ofstream(stop) << "";
            if (WaitChild(reader) != 0) {
                std::ifstream in(readerReport);
                std::stringstream text;
                text << in.rdbuf();
                ADD_FAILURE() << "seed " << seed << ", the reader beside the workers: " << text.str() << Rerun(test, seed);
                failed = true;
            }
            std::filesystem::remove(stop);
            std::filesystem::remove(readerReport);
        }
        if (failed) return;
        // The commits of all workers in the order in which they began; the killed worker's
        // commit under way, if any, is a second candidate.
        std::vector<CommitRecord> all;
        for (int w = 0; w < workers; ++w)
            for (CommitRecord& c : ReadCommitted(journal(w))) all.push_back(std::move(c));
        std::vector<CommitRecord> underWay = victim >= 0 ? ReadCommitted(journal(victim) + ".next") : std::vector<CommitRecord>{};
        auto replay = [&](std::vector<CommitRecord> commits) {
            Model m = model;
            std::stable_sort(commits.begin(), commits.end(),
                             [](const CommitRecord& a, const CommitRecord& b) { return a.began < b.began; });
            for (const CommitRecord& c : commits)
                for (const auto& [t, id, o] : c.changes) {
                    if (o) m.tables[t][id] = *o;
                    else m.tables[t].erase(id);
                }
            return m;
        };
        if (kill)
            std::printf("%s seed %llu: worker %d of %d killed, %zu commits, %s\n", test,
                        static_cast<unsigned long long>(seed), victim, workers, all.size(),
                        underWay.empty() ? "no commit under way" : "a commit under way");
        const Model finished = replay(all);
        // A commit under way that did not land may have left stamps on its objects; a locking
        // read in a shared transaction finds them stale and clears them.
        StaleStamps stale;
        if (!underWay.empty())
            for (const auto& [t, id, o] : underWay.front().changes) stale.insert({t, id});
        // With a full disk, the space is given back first; a shared begin replays the blocks
        // whose applies met the full disk, and commits that it cut short may have left stamps.
        if (full) std::filesystem::remove(db.mounted + "/filler");
        std::string fresh = CheckInFreshProcess(db.path, db.layout, finished, db.dir, seed, full, stale);
        if (fresh.empty() && !stale.empty()) {
            fresh = ReadLockingInFreshProcess(db.path, db.layout, finished, stale, db.dir);
            if (fresh.empty()) fresh = CheckInFreshProcess(db.path, db.layout, finished, db.dir, seed, false);
        }
        if (!fresh.empty() && !underWay.empty()) {
            all.push_back(underWay.front());
            const std::string other = CheckInFreshProcess(db.path, db.layout, replay(all), db.dir, seed, false);
            if (other.empty()) fresh.clear();
            else fresh += "\n  nor with the killed worker's commit under way: " + other;
        }
        for (int w = 0; w < workers; ++w) {
            std::filesystem::remove(journal(w));
            std::filesystem::remove(journal(w) + ".next");
            std::filesystem::remove(report(w));
        }
        ASSERT_EQ(fresh, "") << "seed " << seed << ", " << workers << " workers" << (kill ? ", one killed, " : ", ")
                             << all.size() << " commits" << Rerun(test, seed);
    }
}

TEST(ModelWorkload, SharedProcesses) { RunShared("SharedProcesses", false); }

TEST(ModelWorkload, SharedProcessesOneKilled) { RunShared("SharedProcessesOneKilled", true); }

// The shared workers on a small file system that a filler leaves nearly full (Filler, as in
// FullFileSystem): the database holds every commit that answered 0, in the order the commits
// began, and none that answered a full disk.
TEST(ModelWorkload, SharedProcessesFullFileSystem) { RunShared("SharedProcessesFullFileSystem", false, true); }

// The killed and the powerless variants: a child runs the workload (its commits told through
// the journal files) until it is killed or loses power; the next opener must find the state of
// its last successful commit, or of the commit under way; then a workload goes on from there.
enum class Stop { Kill, PowerLoss };

void RunInterrupted(const char* test, Stop stop, uint64_t defaultSeeds) {
    const SeedRange seeds = Seeds(defaultSeeds);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        Database db(seed);
        ASSERT_EQ(db.error, "") << Rerun(test, seed);
        Random rnd(seed * 31 + 7);
        const Journal journal{db.folder.File("meta/committed.model"), db.folder.File("meta/next.model")};
        const std::string report = db.folder.File("meta/report");
        Model state;
        for (int round = 0; round < 3; ++round) {
            SaveModel(state, journal.committed);
            std::filesystem::remove(journal.next);
            std::filesystem::remove(report);
            const platform_test::FaultPlan plan = [&] {
                platform_test::FaultPlan p;
                p.at = 1 + rnd.Below(120);
                p.calls = platform_test::FAULT_FLUSH;
                // Any subset of the writes since the process started may survive, torn at
                // sector or page boundaries.
                p.crash = platform_test::Crash::PowerLossSubset;
                p.seed = 1 + rnd.Below(1u << 30);
                p.pieceUnit = rnd.Below(2) ? 512 : 4096;
                return p;
            }();
            const pid_t pid = Spawn([&] {
                if (stop == Stop::PowerLoss) {
                    platform_test::TrackChanges(true);
                    platform_test::SetFaultPlan(plan);
                }
                Workload w(db.path, db.folder.path(), db.layout, seed * 100 + static_cast<uint64_t>(round), state);
                const std::string found = w.Run(60, 0, &journal, false);
                std::ofstream(report) << found;
                return found.empty() ? 0 : 1;
            });
            if (stop == Stop::Kill) {
                usleep(20000 + rnd.Below(stop == Stop::Kill ? 1500000 : 1));
                kill(pid, SIGKILL);
            }
            const int code = WaitChild(pid);
            if (code == 1) {
                std::ifstream in(report);
                std::stringstream text;
                text << in.rdbuf();
                ADD_FAILURE() << "seed " << seed << ", round " << round << ": " << text.str() << Rerun(test, seed);
                return;
            }
            Model committed, next;
            ASSERT_TRUE(LoadModel(journal.committed, &committed));
            const bool underWay = LoadModel(journal.next, &next) && !(next == committed);
            const std::string found =
                CheckInFreshProcess(db.path, db.layout, committed, db.folder.path(), rnd.Next(), true);
            std::printf("%s seed %llu round %d: the child ended with %d; ", test, static_cast<unsigned long long>(seed),
                        round, code);
            if (found.empty()) {
                std::printf("the last committed state\n");
                state = committed;
            } else {
                std::printf("the state of the commit under way\n");
                const std::string other =
                    underWay ? CheckInFreshProcess(db.path, db.layout, next, db.folder.path(), rnd.Next(), true) : "none";
                if (!other.empty()) {
                    ADD_FAILURE() << "seed " << seed << ", round " << round << " (child exit " << code
                                  << "): the database shows neither the last committed state: " << found
                                  << "\n  nor the state of the commit under way: " << other << Rerun(test, seed);
                    return;
                }
                state = next;
            }
        }
        // The database goes on working from the recovered state.
        Workload w(db.path, db.folder.path(), db.layout, seed * 100 + 99, state);
        w.AllowStamps();
        const std::string found = w.Run(6, 0, nullptr);
        ASSERT_EQ(found, "") << "seed " << seed << ", after the recoveries" << Rerun(test, seed);
    }
}

// The full-file-system variant: the single-process workload on a small tmpfs of its own (a
// mount namespace of the test's child), where a filler file leaves a new amount of free space
// (often a few hundred KB or less, sometimes all) before every transaction, so that calls,
// commits and applies meet a full disk at random.  Every call answers as the model says or a
// full disk; every commit that answered 0 is in the database and no commit that answered a full
// disk is; once the space is given back a fresh process opens the database and finds exactly the
// committed state, and the workload goes on from there.
void RunFullFileSystem(const char* test) {
    constexpr int NO_NAMESPACE = 120;
    const SeedRange seeds = Seeds(1);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; ++seed) {
        Folder folder(("modelfull" + std::to_string(seed)).c_str());
        const std::string mounted = folder.File("fs"), dir = mounted + "/db", report = folder.File("report");
        ASSERT_TRUE(std::filesystem::create_directory(mounted));
        const std::u16string path = folder.Database("fs/db/db.qsc");
        const int code = WaitChild(Spawn([&] {
            if (!process_test::MountSmallFileSystem(mounted, "24m")) return NO_NAMESPACE;
            std::filesystem::create_directories(dir + "/meta");
            std::string found;
            Layout layout;
            Random rnd(seed ^ 0x5eed);
            found = CreateTables(path, rnd, &layout);
            Filler filler(mounted + "/filler", seed * 7 + 3);
            Model committed;
            if (found.empty()) {
                Workload w(path, dir, layout, seed, Model{});
                w.FillsUp([&] { filler.Redraw(); });
                found = w.Run(static_cast<int>(Setting("QUARN_MODEL_TRANSACTIONS", 40)), 0, nullptr, false);
                committed = w.committed();
                std::printf("%s seed %llu: %s\n", test, static_cast<unsigned long long>(seed), w.FullDiskCounts().c_str());
                std::fflush(stdout);
                if (found.empty() && !w.MetFullDisk()) found = "no call met a full disk";
            }
            // The space given back: the committed state, and work goes on.
            filler.Empty();
            if (found.empty()) found = CheckInFreshProcess(path, layout, committed, dir, seed, true);
            if (found.empty()) {
                Workload w(path, dir, layout, seed * 100 + 99, committed);
                w.AllowStamps();
                found = w.Run(4, 0, nullptr);
            }
            std::ofstream(report) << found;
            return found.empty() ? 0 : 1;
        }));
        ASSERT_NE(code, NO_NAMESPACE) << "cannot mount a small file system (unshare and mount need root or CAP_SYS_ADMIN)";
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_EQ(code, 0) << "seed " << seed << ": " << text.str() << Rerun(test, seed);
    }
}

TEST(ModelWorkload, FullFileSystem) { RunFullFileSystem("FullFileSystem"); }

TEST(ModelWorkload, KilledProcess) { RunInterrupted("KilledProcess", Stop::Kill, 1); }

TEST(ModelWorkload, PowerLoss) { RunInterrupted("PowerLoss", Stop::PowerLoss, 1); }

} // namespace
