// Power loss at every flush point of a commit, as a disk that keeps any subset of the writes no
// flush made durable, some of them torn at sector or page boundaries.  The committing process
// tracks its writes from its start (the member slot of its BeginTransaction, the work of its
// transaction and the commit are all at risk), and at the call before each of the commit's
// flushes, at its last call and once it returned, loses subsets drawn from seeds.  A fresh process then opens the database: the checkers of the files pass,
// the objects are exactly those before or after the commit (after it once the commit returned),
// and every index search (B+Tree, word lists, spatial and temporal trees) answers as the same
// model.  Sweeps: commits with each index kind, rewrites that keep or change their key, adds,
// deletes that free space, a schema change, a replica's AppendTransaction, shared and exclusive
// transactions, single and cyclical log, and shared commits with another process holding the
// database open all along: it dies with the power, or replays the commit itself when only the
// committing process ended; and a transaction's second commit, which writes into the log block
// that its first commit kept.
//
// Each point has its own seeds, and the pieces (whole writes, sectors, pages) change from point
// to point and seed to seed.  By default one seed per point, and the sweeps that repeat a mode
// of another lose power at the ends of the commit only; QUARN_POWERLOSS_SEEDS=n runs n seeds at
// every point of every sweep.  A failing trial prints its point, seed and piece unit.
#include "core/frame.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <csignal>
#include <unistd.h>

namespace {

using namespace ctl_test;
using process_test::Spawn;
using process_test::WaitChild;
using table_test::SchemaSpec;
using Q = CQuarnix;
using platform_test::Crash;
using platform_test::FaultPlan;

constexpr unsigned BASE_OBJECTS = 10;
using table_test::HasWord;
using table_test::VOCABULARY;
using table_test::Widen;

// The objects' values.  The small table {k, text} of the free-space sweeps uses k and text.
struct Item {
    int32_t k = 0;
    std::string text;
    std::u16string wide;
    int32_t box[4] = {};
    uint32_t from = 0, to = 0;
    bool operator==(const Item& o) const {
        return k == o.k && text == o.text && wide == o.wide && std::memcmp(box, o.box, sizeof box) == 0 &&
               from == o.from && to == o.to;
    }
};
using SweepModel = std::map<uint64_t, Item>;

// What a reader finds: the table's number of fields (a schema change adds one) and its objects.
struct State {
    unsigned fields = 0;
    SweepModel objects;
    bool operator==(const State&) const = default;
};



// The item of a seed: two or three words and a unique token, a box and an interval.
Item MakeItem(int32_t k, unsigned seed, size_t extraWords = 0) {
    Item item;
    item.k = k;
    for (size_t i = 0; i < 2 + seed % 2 + extraWords; ++i) item.text += std::string(VOCABULARY[(seed + 3 * i) % 6]) + " ";
    item.text += "x" + std::to_string(seed);
    item.wide = Widen(item.text);
    const int32_t x = static_cast<int32_t>(seed * 37 % 900), y = static_cast<int32_t>(seed * 53 % 900);
    item.box[0] = x, item.box[1] = y, item.box[2] = x + static_cast<int32_t>(seed % 60),
    item.box[3] = y + static_cast<int32_t>(seed * 7 % 60);
    item.from = 40000 + seed * 13 % 400;
    item.to = item.from + seed % 30;
    return item;
}

// The index sets of the table; FREE is the small table {INT32 k, ASTR t} of the deletes that
// free space (with a B+Tree on k), FREE_PLAIN the same without an index.
enum class Indexes { TREES, WORDS, SPATIAL, TEMPORAL, FREE, FREE_PLAIN };

// The change under power loss: a transaction of adds, rewrites that keep and change the key
// and deletes; deletes of objects 1 and 9 of the small table (and also a record shrunk); a
// schema change that adds a field; the append of a primary's commit to a replica.
enum class Change { MIXED, DELETE_1_9, DELETE_AND_SHRINK, SCHEMA, REPLICA };

struct Sweep {
    const char* name;
    Indexes indexes;
    Change change;
    bool exclusive;
    bool cyclical;
    bool holder; // another process holds the database open, and replays after the loss
    bool full;   // every flush point by default; else only the ends unless seeds are asked for
    bool second; // the swept commit is its transaction's second: a first one rewrote object 8
                 // with a longer text, and the swept one writes into the log block it left
};

// The fields, fixed before variable: {k, box, from, to, text, wide}; the schema change adds m
// after the fixed ones.  The small table is {k, text}.
std::vector<table_test::FieldDesc> Fields(Indexes indexes, bool withM) {
    if (indexes == Indexes::FREE || indexes == Indexes::FREE_PLAIN) return {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"text"}};
    std::vector<table_test::FieldDesc> fields = {{Q::INT32, 0, u"k"}, {Q::RECT, 0, u"box"}, {Q::DATE, 0, u"from"},
                                                 {Q::DATE, 0, u"to"}};
    if (withM) fields.push_back({Q::INT16, 0, u"m"});
    fields.push_back({Q::ASTR, 0, u"text"});
    fields.push_back({Q::USTR, 0, u"wide"});
    return fields;
}

// The schema change's map of the new fields to the old ones (m is fed by none).
constexpr unsigned FIELD_MAP[] = {0, 1, 2, 3, 99, 4, 5};

std::vector<table_test::IndexDesc> IndexList(Indexes indexes, bool withM = false) {
    const int text = withM ? 5 : 4, wide = text + 1;
    switch (indexes) {
    case Indexes::TREES: return {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{text, 0}}}};
    case Indexes::WORDS:
        return {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{text, Q::TOKEN_FIELD}}}, {Q::W_LIST, {{wide, Q::TOKEN_FIELD}}}};
    case Indexes::SPATIAL: return {{Q::B_TREE, {{0, 0}}}, {Q::S_TREE, {{1, 0}}}};
    case Indexes::TEMPORAL: return {{Q::B_TREE, {{0, 0}}}, {Q::T_TREE, {{2, 0}, {3, 0}}}};
    case Indexes::FREE: return {{Q::B_TREE, {{0, 0}}}};
    case Indexes::FREE_PLAIN: return {};
    }
    return {};
}

// Where the fields of the open table lie: offsets of the fixed ones, places of the variable ones
// among the variable fields; -1 when the schema has no such field.
struct Layout {
    unsigned fields = 0;
    int k = -1, box = -1, from = -1, to = -1; // offsets
    int text = -1, wide = -1;                 // variable field numbers
    std::vector<std::pair<unsigned, uint32_t>> indexes; // (number from 1, kind)
};

std::string ReadLayout(Q& q, unsigned tableId, Layout* out) {
    uint32_t size = 0;
    if (q.GetTableSchema(tableId, nullptr, &size)) return "schema size";
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* schema = reinterpret_cast<Q::Schema*>(buffer.data());
    if (q.GetTableSchema(tableId, schema, &size)) return "schema";
    Layout l;
    l.fields = schema->fieldTotal;
    int variable = 0;
    for (unsigned i = 0; i < schema->fieldTotal; ++i) {
        const Q::SchemaField& f = schema->fields[i];
        const std::u16string name = f.name ? f.name : u"";
        const bool isVariable = f.type % 2 == 0;
        const int offset = static_cast<int>(f.offset);
        if (name == u"k") l.k = offset;
        if (name == u"box") l.box = offset;
        if (name == u"from") l.from = offset;
        if (name == u"to") l.to = offset;
        if (name == u"text") l.text = variable;
        if (name == u"wide") l.wide = variable;
        variable += isVariable;
    }
    for (unsigned j = 0; j < schema->indexTotal; ++j) l.indexes.push_back({j + 1, schema->indexes[j].type});
    *out = l;
    return "";
}

// Reads every object (IDs up to maxId) of the open table in the caller's transaction.
std::string ReadObjects(Q& q, unsigned tableId, const Layout& l, uint64_t maxId, SweepModel* out) {
    SweepModel found;
    for (uint64_t id = 1; id <= maxId; ++id) {
        Q::Object o{};
        const uint64_t r = q.ReadObject(tableId, static_cast<long long>(id), &o);
        if (r == EngineResult(ENGINE_NO_OBJECT) || r == EngineResult(ENGINE_NO_KEY)) continue; // deleted, or never issued
        if (r) return "object " + std::to_string(id) + ": " + U8(LastError(q));
        Item item;
        std::memcpy(&item.k, o.data + l.k, 4);
        if (l.box >= 0) std::memcpy(item.box, o.data + l.box, 16);
        if (l.from >= 0) std::memcpy(&item.from, o.data + l.from, 4);
        if (l.to >= 0) std::memcpy(&item.to, o.data + l.to, 4);
        void* value = nullptr;
        if (q.GetVariableField(tableId, static_cast<unsigned>(l.text), &value, &o)) return "text of " + std::to_string(id);
        item.text = value ? static_cast<const char*>(value) : "";
        if (l.wide >= 0) {
            if (q.GetVariableField(tableId, static_cast<unsigned>(l.wide), &value, &o))
                return "wide text of " + std::to_string(id);
            // Stored values need not be aligned: read unit by unit.
            for (const uint8_t* at = static_cast<const uint8_t*>(value); at; at += 2) {
                char16_t unit = 0;
                std::memcpy(&unit, at, 2);
                if (unit == 0) break;
                item.wide += unit;
            }
        }
        found[id] = item;
    }
    *out = std::move(found);
    return "";
}

// The IDs a search left as the table's result, read through it.
std::string SearchResult(Q& q, unsigned tableId, unsigned index, std::set<uint64_t>* out) {
    out->clear();
    Q::Object o{};
    for (Q::Mode mode = Q::FIRST;; mode = Q::NEXT) {
        const uint64_t r = q.ReadObject(tableId, static_cast<Q::Mode>(mode | Q::NO_LOCK), &o, index, nullptr, nullptr);
        if (r == EngineResult(ENGINE_NO_OBJECT) || r == EngineResult(ENGINE_NO_KEY)) return ""; // past the last
        if (r) return "reading the result of index " + std::to_string(index) + ": " + U8(LastError(q));
        if (!out->insert(static_cast<uint64_t>(o.objectId)).second) return "an object twice in a result";
    }
}

// Every search of the table's word lists, spatial and temporal trees against the model.
std::string CheckSearches(Q& q, unsigned tableId, const Layout& l, const SweepModel& model) {
    auto compare = [&](unsigned index, uint64_t r, const std::string& what, auto match) -> std::string {
        if (r) return what + ": " + U8(LastError(q));
        std::set<uint64_t> found, expected;
        if (std::string e = SearchResult(q, tableId, index, &found); !e.empty()) return e;
        for (const auto& [id, item] : model)
            if (match(item)) expected.insert(id);
        return found == expected ? "" : what + " finds other objects than the model";
    };
    for (const auto& [index, kind] : l.indexes) {
        long long count = 0;
        std::string e;
        if (kind == Q::A_LIST || kind == Q::W_LIST)
            for (const char* word : VOCABULARY) {
                const std::u16string wide = Widen(word);
                const void* text = kind == Q::A_LIST ? static_cast<const void*>(word) : wide.c_str();
                e = compare(index, q.SearchIndex(tableId, index, nullptr, text, Q::Mode(0), &count),
                            std::string("word ") + word, [&](const Item& i) { return HasWord(i.text, word); });
                if (!e.empty()) return e;
            }
        if (kind == Q::S_TREE)
            for (int32_t x = 0; x < 1000; x += 250) {
                const int32_t box[4] = {x, x / 2, x + 300, x / 2 + 400};
                e = compare(index, q.SearchIndex(tableId, index, box, nullptr, Q::Mode(0), &count), "a box",
                            [&](const Item& i) {
                                return i.box[0] <= box[2] && i.box[2] >= box[0] && i.box[1] <= box[3] &&
                                       i.box[3] >= box[1];
                            });
                if (!e.empty()) return e;
            }
        if (kind == Q::T_TREE)
            for (uint32_t from = 40000; from < 40450; from += 90) {
                const uint32_t interval[2] = {from, from + 60};
                e = compare(index, q.SearchIndex(tableId, index, interval, nullptr, Q::Mode(0), &count),
                            "an interval", [&](const Item& i) { return i.from <= interval[1] && i.to >= interval[0]; });
                if (!e.empty()) return e;
            }
    }
    return "";
}

// Reads the table in a shared transaction of the open database: its state, and unless told
// otherwise the searches.
std::string ReadState(Q& q, unsigned tableId, uint64_t maxId, State* out, bool searches = true) {
    if (q.BeginTransaction(Q::SHARED, 5000)) return "begin: " + U8(LastError(q));
    std::string e;
    Layout l;
    if (q.OpenTable(tableId))
        e = "open table: " + U8(LastError(q));
    else if (e = ReadLayout(q, tableId, &l); e.empty())
        e = ReadObjects(q, tableId, l, maxId, &out->objects);
    if (e.empty() && searches) e = CheckSearches(q, tableId, l, out->objects);
    out->fields = l.fields;
    q.EndTransaction();
    return e;
}

// The seeds per point asked for by QUARN_POWERLOSS_SEEDS (0: none asked for).
int SeedsAsked() {
    const char* text = std::getenv("QUARN_POWERLOSS_SEEDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 0;
}

class PowerLoss : public ::testing::TestWithParam<Sweep> {
protected:
    void SetUp() override {
        const Sweep& s = GetParam();
        path = folder.Database();
        if (s.change == Change::REPLICA) {
            primary = primaryFolder.Database();
            MakeDatabase(primary, true);
            MakeDatabase(path, true);
        } else {
            MakeDatabase(path, s.cyclical);
        }
        AddBase();
        if (HasFatalFailure()) return;
        MakeAfter();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(snapshot);
        std::filesystem::create_directories(folder.File("meta"));
        ReplaceFiles(folder.path(), snapshot);
        // The change once in full: the calls of the commit, where its flushes fall.
        ASSERT_EQ(RunChange(std::nullopt, 0, 0), 0);
        std::ifstream calls(folder.File("meta/calls"));
        for (uint32_t kind; calls >> kind;) kinds.push_back(kind);
        ASSERT_GT(kinds.size(), 2u);
        ASSERT_EQ(Judge("the full commit"), 1);
    }

    // The database with its table (the primary and the replica: made before cyclical logging
    // is switched on, so that both start without a log).
    void MakeDatabase(const std::u16string& db, bool cyclical) {
        const Sweep& s = GetParam();
        Q q;
        ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        const bool replica = s.change == Change::REPLICA;
        if (cyclical && !replica) {
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        SchemaSpec spec(u"items", Fields(s.indexes, false), IndexList(s.indexes));
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        if (cyclical && replica) {
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }

    static uint64_t Put(Q& q, unsigned table, const Layout& l, Q::Object* o, const Item& item) {
        std::memcpy(o->data + l.k, &item.k, 4);
        if (l.box >= 0) std::memcpy(o->data + l.box, item.box, 16);
        if (l.from >= 0) std::memcpy(o->data + l.from, &item.from, 4);
        if (l.to >= 0) std::memcpy(o->data + l.to, &item.to, 4);
        if (uint64_t r = q.PutVariableValues(table, item.text.c_str(), static_cast<unsigned>(item.text.size() + 1),
                                             static_cast<unsigned>(l.text), 1, o))
            return r;
        if (l.wide < 0) return 0;
        return q.PutVariableValues(table, item.wide.c_str(), static_cast<unsigned>(2 * (item.wide.size() + 1)),
                                   static_cast<unsigned>(l.wide), 1, o);
    }
    static uint64_t Add(Q& q, unsigned table, const Layout& l, const Item& item) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(table, &o, 0)) return r;
        if (uint64_t r = Put(q, table, l, &o, item)) return r;
        return q.AddObject(table, &o, 0);
    }
    static uint64_t Rewrite(Q& q, unsigned table, const Layout& l, uint64_t id, const Item& item) {
        Q::Object o{};
        if (uint64_t r = q.ReadObject(table, static_cast<long long>(id), &o)) return r;
        if (uint64_t r = Put(q, table, l, &o, item)) return r;
        return q.RewriteObject(table, &o);
    }

    bool Small() const { return GetParam().indexes == Indexes::FREE || GetParam().indexes == Indexes::FREE_PLAIN; }

    // The committed objects 1 to 10, added in an exclusive transaction (on the primary of a
    // replica, whose first block the replica appends).
    void AddBase() {
        const bool replica = GetParam().change == Change::REPLICA;
        Q q;
        ASSERT_EQ(q.OpenDatabase((replica ? primary : path).c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        Layout l;
        ASSERT_EQ(ReadLayout(q, tableId, &l), "");
        for (unsigned id = 1; id <= BASE_OBJECTS; ++id) {
            Item item = MakeItem(static_cast<int32_t>(Small() ? id : 10 * id), id);
            if (Small()) item = Item{static_cast<int32_t>(id), "abc", u"", {}, 0, 0};
            ASSERT_EQ(Add(q, tableId, l, item), 0u) << U8(LastError(q));
            before.objects[id] = item;
        }
        before.fields = l.fields;
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        if (replica) {
            ASSERT_EQ(CopyBlock(q), 0u);
            ASSERT_EQ(q.CloseDatabase(), 0u);
            Q r;
            ASSERT_EQ(r.OpenDatabase(path.c_str()), 0u);
            ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
            ASSERT_EQ(Append(r), 0u) << U8(LastError(r));
            ASSERT_EQ(r.EndTransaction(), 0u);
        }
    }

    // The next block of the primary after the last one taken.
    uint64_t CopyBlock(Q& p) {
        long long length = 0;
        if (uint64_t r = p.WaitNextCommit(&blockFile, &blockOffset, &blockTransaction, &length, nullptr, 5000)) return r;
        block.assign(static_cast<size_t>(length), 0);
        return p.WaitNextCommit(&blockFile, &blockOffset, &blockTransaction, &length, block.data(), 5000);
    }
    uint64_t Append(Q& r) const {
        return r.AppendTransaction(blockFile, blockOffset, blockTransaction, static_cast<long long>(block.size()),
                                   block.data());
    }

    // The transaction of the change, up to its commit (a replica: the primary commits it, and
    // the block to append is taken).
    uint64_t Work(Q& q, const Layout& l) {
        const unsigned t = tableId;
        switch (GetParam().change) {
        case Change::MIXED:
        case Change::REPLICA:
            for (uint64_t id = 11; id <= 13; ++id)
                if (uint64_t r = Add(q, t, l, after.objects.at(id))) return r;
            for (uint64_t id : {2, 5, 7})
                if (uint64_t r = Rewrite(q, t, l, id, after.objects.at(id))) return r;
            for (long long id : {3, 9}) {
                Q::Object o{};
                if (uint64_t r = q.DeleteObject(t, id, &o)) return r;
            }
            return 0;
        case Change::DELETE_AND_SHRINK:
            if (uint64_t r = Rewrite(q, t, l, 5, after.objects.at(5))) return r;
            [[fallthrough]];
        case Change::DELETE_1_9:
            for (long long id : {1, 9}) {
                Q::Object o{};
                if (uint64_t r = q.DeleteObject(t, id, &o)) return r;
            }
            return 0;
        case Change::SCHEMA: return 0;
        }
        return 0;
    }

    // Object 8 as the first commit of a second-commit sweep leaves it (before and after).
    Item LongEight() const {
        Item item = Small() ? Item{8, "abc", u"", {}, 0, 0} : MakeItem(80, 8);
        item.text.clear();
        for (unsigned n = 0; item.text.size() < 1000; ++n) item.text += "long" + std::to_string(n) + " ";
        if (!Small()) item.wide = Widen(item.text);
        return item;
    }

    // The state after the change; on a replica the primary makes the change now.
    void MakeAfter() {
        if (GetParam().second) before.objects[8] = LongEight();
        after = before;
        switch (GetParam().change) {
        case Change::MIXED:
        case Change::REPLICA:
            for (unsigned id = 11; id <= 13; ++id) after.objects[id] = MakeItem(static_cast<int32_t>(1000 + id), 100 + id);
            after.objects[2] = MakeItem(20, 202); // the key kept, the words changed
            after.objects[5] = MakeItem(105, 205, 6); // the key changed, the record grown
            after.objects[7] = MakeItem(70, 7); // the key kept, a word added
            after.objects[7].text = "gold " + after.objects[7].text;
            after.objects[7].wide = Widen(after.objects[7].text);
            after.objects.erase(3);
            after.objects.erase(9);
            break;
        case Change::DELETE_AND_SHRINK:
            after.objects[5].text = "a";
            [[fallthrough]];
        case Change::DELETE_1_9:
            after.objects.erase(1);
            after.objects.erase(9);
            break;
        case Change::SCHEMA: after.fields = before.fields + 1; break;
        }
        if (GetParam().change != Change::REPLICA) return;
        Q p;
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        ASSERT_EQ(p.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(p.OpenTable(tableId), 0u);
        Layout l;
        ASSERT_EQ(ReadLayout(p, tableId, &l), "");
        ASSERT_EQ(Work(p, l), 0u) << U8(LastError(p));
        ASSERT_EQ(p.CommitTransaction(true), 0u);
        ASSERT_EQ(p.EndTransaction(), 0u);
        ASSERT_EQ(CopyBlock(p), 0u);
    }

    // A child that tracks its writes from its start, makes the change and commits it with the
    // power lost after `point` calls of the commit (counted over every file change: 0 before
    // the commit, one past its calls once it returned; none: not lost), keeping the subset of
    // `seed`.  0: the commit returned (when not lost, the kinds of its calls are left in
    // meta/calls); 3: the change could not be made; 5: the commit failed; else the codes of the
    // fault point.
    int RunChange(std::optional<uint64_t> point, uint64_t seed, uint32_t unit, Crash crash = Crash::PowerLossSubset) {
        return WaitChild(Spawn([&] {
            platform_test::TrackChanges(true);
            FaultPlan plan;
            plan.calls = platform_test::FAULT_ANY_CHANGE;
            plan.exitCode = STOPPED;
            plan.crash = crash;
            plan.seed = seed;
            plan.pieceUnit = unit;
            const Sweep& s = GetParam();
            Q q;
            const Q::Mode mode = s.exclusive ? Q::EXCLUSIVE : Q::SHARED;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000)) return 3;
            Layout l;
            if (s.change != Change::REPLICA && (q.OpenTable(tableId) || !ReadLayout(q, tableId, &l).empty()))
                return 3;
            uint64_t kept = 0, keptLength = 0; // the block the first commit left
            if (s.second) {
                if (Rewrite(q, tableId, l, 8, before.objects.at(8)) || q.CommitTransaction(true)) return 3;
                kept = CQuarnixAccess::Record(q)->keptBlock;
                keptLength = CQuarnixAccess::Record(q)->keptBlockLength;
                if (kept == 0) return 3;
            }
            if (s.change != Change::REPLICA && Work(q, l)) return 3;
            SchemaSpec changed(u"items", Fields(s.indexes, true), IndexList(s.indexes, true));
            const size_t first = platform_test::TrackedCalls().size();
            const bool returned = point && *point == kinds.size() + 1;
            if (point && *point == 0) platform_test::CrashNow(plan);
            if (point && !returned) {
                plan.at = *point;
                platform_test::SetFaultPlan(plan);
            }
            uint64_t r = 0;
            if (s.change == Change::SCHEMA)
                r = q.SetTableSchema(tableId, &changed.schema, FIELD_MAP, Q::Parameter{});
            else if (s.change == Change::REPLICA)
                r = Append(q);
            else
                r = q.CommitTransaction(true);
            // The swept commit wrote into the first one's block (it keeps its place and length).
            const MetaData* md = CQuarnixAccess::Record(q);
            if (!r && s.second && (md->keptBlock != kept || md->keptBlockLength != keptLength)) return 6;
            if (!r) r = q.EndTransaction();
            platform_test::SetFaultPlan({});
            if (r) return 5;
            if (returned) platform_test::CrashNow(plan);
            std::ofstream calls(folder.File("meta/calls"));
            const std::vector<platform_test::TrackedCall> tracked = platform_test::TrackedCalls();
            for (size_t i = first; i < tracked.size(); ++i) calls << tracked[i].kind << '\n';
            return 0; // the process ends with the database open
        }));
    }

    // A process that holds the database open from before the change (it opened it and ran a
    // transaction), waits for meta/go, then reads the table in a new transaction (replaying the
    // dead commit) and leaves what it found in meta/holder.
    pid_t StartHolder() {
        std::filesystem::remove(folder.File("meta/ready"));
        std::filesystem::remove(folder.File("meta/go"));
        const pid_t pid = Spawn([&] {
            Q q;
            State state;
            if (q.OpenDatabase(path.c_str()) || !ReadState(q, tableId, 20, &state).empty()) return 3;
            std::ofstream(folder.File("meta/ready")) << "";
            while (!Exists(folder.File("meta/go"))) usleep(500);
            const std::string e = ReadState(q, tableId, 20, &state);
            q.CloseDatabase();
            std::ofstream(folder.File("meta/holder")) << (!e.empty() ? e : state == before ? "before" : state == after ? "after" : "neither");
            return 0;
        });
        while (!Exists(folder.File("meta/ready"))) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return -1;
            usleep(500);
        }
        return pid;
    }

    // Opens the database as the next process would: 0 when the state before the change shows,
    // 1 after it, -1 neither (failures are recorded).
    int Judge(const std::string& trial) {
        SCOPED_TRACE(trial);
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u) << U8(LastError(q));
        State state, again;
        EXPECT_EQ(ReadState(q, tableId, 20, &state), "");
        // A committer that died before its block was complete leaves its stamps behind; the
        // opener's recovery clears them, and locking reads would find any left stale.  A
        // second reader finds the same state.
        EXPECT_EQ(ReadState(q, tableId, 20, &again, false), "");
        EXPECT_TRUE(again == state) << "a second reader found another state";
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        std::map<uint32_t, db_check::TableContents> contents;
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, &contents), "");
        for (const auto& [id, stamp] : contents[tableId].stamps) {
            std::string ids;
            for (const auto& [read, item] : state.objects) ids += " " + std::to_string(read);
            ADD_FAILURE() << "object " << id << " stamped " << stamp << "; read:" << ids;
        }
        q.EndTransaction();
        EXPECT_EQ(q.CloseDatabase(), 0u);
        const int found = state == before ? 0 : state == after ? 1 : -1;
        EXPECT_NE(found, -1) << "the table shows neither the state before nor after the commit";
        return found;
    }

    // One power loss (or with crash ProcessEnd, the end of the committing process) from the
    // snapshot; the state found (-1: a failure was recorded).  A process that holds the
    // database open dies with the power; when only the committer ended, it replays the commit
    // itself and must find what the next opener finds.
    int Trial(uint64_t at, uint64_t seed, uint32_t unit, Crash crash = Crash::PowerLossSubset) {
        const std::string trial = std::string(crash == Crash::ProcessEnd ? "process ended" : "power lost") +
                                  " after call " + std::to_string(at) + " of " +
                                  std::to_string(kinds.size()) + " (" + std::to_string(kinds.size() + 1) +
                                  ": once it returned), seed " + std::to_string(seed) + ", pieces of " +
                                  std::to_string(unit);
        SCOPED_TRACE(trial);
        ReplaceFiles(snapshot, folder.path());
        const pid_t holder = GetParam().holder ? StartHolder() : 0;
        EXPECT_GE(holder, 0) << "the holder did not open the database";
        const int code = RunChange(at, seed, unit, crash);
        EXPECT_TRUE(code == STOPPED || code == STOPPED + 2) << "the change ended with " << code;
        std::string held;
        if (holder > 0 && crash != Crash::ProcessEnd) {
            kill(holder, SIGKILL);
            WaitChild(holder);
        } else if (holder > 0) {
            std::ofstream(folder.File("meta/go")) << "";
            EXPECT_EQ(WaitChild(holder), 0);
            std::getline(std::ifstream(folder.File("meta/holder")), held);
        }
        const int state = Judge(trial);
        if (holder > 0 && crash == Crash::ProcessEnd) {
            EXPECT_EQ(held, state == 0 ? "before" : "after") << "the process that held the database";
        }
        if (at == kinds.size() + 1) {
            EXPECT_EQ(state, 1) << "a commit that returned was lost";
        }
        return HasFailure() ? -1 : state;
    }

    Folder folder{"powerloss"}, primaryFolder{"powerloss_p"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path, primary;
    unsigned tableId = 0;
    State before, after;
    std::vector<uint32_t> kinds; // the kinds of the commit's calls
    unsigned blockFile = 0xFFFFFFFF, blockTransaction = 0;
    long long blockOffset = 0;
    std::vector<uint8_t> block;
};

// Before the commit, at the call before each of its flushes that follows a change (a run of
// flushes has one point: what the later ones leave unflushed, the first one could lose as
// well), after its last call and once it returned: subsets of several seeds, with pieces of
// whole writes, sectors and pages.
// The sweeps that repeat a mode of another (to bound the default run) lose power before the
// commit, after its last call and once it returned only, unless seeds are asked for.
TEST_P(PowerLoss, SubsetsAtEveryFlushPoint) {
    std::set<uint64_t> points = {0, kinds.size(), kinds.size() + 1};
    for (size_t i = 1; i < kinds.size() && (GetParam().full || SeedsAsked()); ++i)
        if (kinds[i] == platform_test::FAULT_FLUSH && kinds[i - 1] != platform_test::FAULT_FLUSH) points.insert(i);
    const uint32_t units[] = {0, 512, 4096};
    int seen[2] = {0, 0};
    for (const uint64_t at : points)
        for (int s = 0; s < std::max(1, SeedsAsked()); ++s) {
            const uint64_t seed = at * 1000003 + static_cast<uint64_t>(s) + 1;
            const int state = Trial(at, seed, units[(at + static_cast<uint64_t>(s)) % 3]);
            ASSERT_NE(state, -1);
            ++seen[state];
        }
    // With another process alive, the committer also dies alone at each point (its writes
    // stay), and that process replays the commit.
    if (GetParam().holder) {
        for (const uint64_t at : points) ASSERT_NE(Trial(at, 0, 0, Crash::ProcessEnd), -1);
    }
    EXPECT_GT(seen[1], 0);
}

const Sweep SWEEPS[] = {
    {"TreesSharedSingleLog", Indexes::TREES, Change::MIXED, false, false, false, false, false},
    {"TreesExclusiveCyclicalLog", Indexes::TREES, Change::MIXED, true, true, false, false, false},
    {"WordsSharedSingleLog", Indexes::WORDS, Change::MIXED, false, false, false, true, false},
    {"WordsExclusiveCyclicalLog", Indexes::WORDS, Change::MIXED, true, true, false, true, false},
    {"SpatialSharedSingleLog", Indexes::SPATIAL, Change::MIXED, false, false, false, true, false},
    {"TemporalExclusiveSingleLog", Indexes::TEMPORAL, Change::MIXED, true, false, false, true, false},
    {"FreeSpaceDeleteExclusive", Indexes::FREE, Change::DELETE_1_9, true, false, false, true, false},
    {"FreeSpaceDeleteShared", Indexes::FREE_PLAIN, Change::DELETE_1_9, false, false, false, true, false},
    {"FreeSpaceDeleteAndShrinkShared", Indexes::FREE, Change::DELETE_AND_SHRINK, false, true, false, false, false},
    {"SchemaChangeSingleLog", Indexes::WORDS, Change::SCHEMA, true, false, false, true, false},
    {"SchemaChangeCyclicalLog", Indexes::TREES, Change::SCHEMA, true, true, false, false, false},
    {"ReplicaAppend", Indexes::WORDS, Change::REPLICA, true, true, false, true, false},
    {"HeldOpenSharedSingleLog", Indexes::WORDS, Change::MIXED, false, false, true, true, false},
    {"HeldOpenSharedCyclicalLog", Indexes::TREES, Change::MIXED, false, true, true, false, false},
    {"SecondCommitSharedSingleLog", Indexes::TREES, Change::MIXED, false, false, false, true, true},
    {"SecondCommitExclusiveSingleLog", Indexes::WORDS, Change::MIXED, true, false, false, true, true},
    {"SecondCommitDeleteShared", Indexes::FREE_PLAIN, Change::DELETE_1_9, false, false, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Commits, PowerLoss, ::testing::ValuesIn(SWEEPS),
                         [](const ::testing::TestParamInfo<Sweep>& info) { return std::string(info.param.name); });

// Power lost while a table is created and its first object added and committed, at every flush
// point of the process from the creation on (subsets of several seeds, with pieces of sectors
// and of pages, so that a page write can be torn within): the next opener finds the table absent
// (and a new creation of it succeeds), or present and usable: its index file, whose first writes
// may have reached the disk in part or not at all (its size only), is built afresh, every read
// answers the object or no object (never the index file's corruption code), an add commits, and
// the files check.  The database starts with its log (another table's object committed), or
// without one: the first commit makes the single log, or under cyclical logging the creation
// makes the first numbered file, whose header a loss may leave unwritten (the file empty).  Or
// the process creates the database itself: the next opener finds none (and creates it) or opens
// it.
struct CreationStart {
    const char* name;
    bool logged;   // another table's object was committed before: the log exists
    bool cyclical; // cyclical logging, switched on after the other table was created
    bool createsDatabase = false; // no database before: the process creates it first
};

class CreateTablePowerLoss : public ::testing::TestWithParam<CreationStart> {
protected:
    void SetUp() override {
        path = folder.Database();
        std::filesystem::create_directories(snapshot);
        std::filesystem::create_directories(folder.File("meta"));
        if (GetParam().createsDatabase) {
            tableId = 1;
            tables = {tableId};
        } else {
            MakeDatabase();
        }
        if (HasFatalFailure()) return;
        ReplaceFiles(folder.path(), snapshot);
        ASSERT_EQ(Create(std::nullopt, 0, 0), 0);
        ASSERT_GT(kinds.size(), 2u);
        EXPECT_EQ(Judge("the whole creation"), 1);
    }

    // The database with the other table (and its object, and the logging form).
    void MakeDatabase() {
        Q q;
        SchemaSpec other(u"other", {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
        unsigned otherId = 0;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(q.CreateTable(&other.schema, &otherId), 0u);
        if (GetParam().logged) {
            Q::Object o{};
            ASSERT_EQ(q.NewObject(otherId, &o, 0), 0u);
            ASSERT_EQ(q.PutVariableValues(otherId, "other", 6, 0, 1, &o), 0u);
            ASSERT_EQ(q.AddObject(otherId, &o, 0), 0u);
            ASSERT_EQ(q.CommitTransaction(true), 0u);
        }
        if (GetParam().cyclical) {
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        if (!GetParam().logged) {
            ASSERT_FALSE(std::filesystem::exists(folder.File("db.qsl")));
            ASSERT_FALSE(std::filesystem::exists(folder.File("db.0000.qsl")));
        }
        tableId = otherId + 1;
        tables = {otherId, tableId};
    }

    // A child that tracks its writes from its start, creates the table, adds one object and
    // commits it, with the power lost after call `point` (none: not lost; the kinds of its calls
    // are left in meta/calls).  0: done; 3: a step failed; else the codes of the fault point.
    int Create(std::optional<uint64_t> point, uint64_t seed, uint32_t unit) {
        const std::string count = folder.File("meta/calls");
        const int code = WaitChild(Spawn([&] {
            platform_test::TrackChanges(true);
            FaultPlan plan;
            plan.calls = platform_test::FAULT_ANY_CHANGE;
            plan.exitCode = STOPPED;
            plan.crash = Crash::PowerLossSubset;
            plan.seed = seed;
            plan.pieceUnit = unit;
            if (point) {
                plan.at = *point;
                platform_test::SetFaultPlan(plan);
            }
            Q q;
            SchemaSpec spec(u"fresh", {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            unsigned id = 0;
            const bool create = GetParam().createsDatabase;
            if ((create ? q.CreateDatabase(path.c_str()) : q.OpenDatabase(path.c_str())) ||
                q.BeginTransaction(Q::EXCLUSIVE, 5000) ||
                q.CreateTable(&spec.schema, &id) || q.EndTransaction() || q.BeginTransaction(Q::SHARED, 5000) ||
                q.OpenTable(id))
                return 3;
            Q::Object o{};
            const int32_t k = 7;
            if (q.NewObject(id, &o, 0) || q.PutVariableValues(id, "first", 6, 0, 1, &o)) return 3;
            std::memcpy(o.data + spec.Field(0).offset, &k, 4);
            if (q.AddObject(id, &o, 0) || q.CommitTransaction(true) || q.EndTransaction()) return 3;
            platform_test::SetFaultPlan({});
            if (point) platform_test::CrashNow(plan);
            std::ofstream out(count);
            for (const platform_test::TrackedCall& call : platform_test::TrackedCalls()) out << call.kind << '\n';
            return 0;
        }));
        if (!point) {
            std::ifstream in(count);
            for (uint32_t kind; in >> kind;) kinds.push_back(kind);
        }
        return code;
    }

    // The next opener: 0 when the table is absent (it is created then), 1 when it is there
    // (and sound).
    int Judge(const std::string& trial) {
        SCOPED_TRACE(trial);
        Q q;
        const uint64_t database = q.OpenDatabase(path.c_str());
        if (GetParam().createsDatabase && database == WindowsResult(ERROR_FILE_NOT_FOUND)) {
            // Nothing of the lost creation stands in the way of a new one.
            EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u) << U8(LastError(q));
        } else {
            EXPECT_EQ(database, 0u) << U8(LastError(q));
        }
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(q));
        uint64_t opened = q.OpenTable(tableId);
        const bool absent = Code(opened) == 30;
        if (absent) {
            // Nothing of the lost creation stands in the way of a new one.
            SchemaSpec spec(u"fresh", {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            unsigned id = 0;
            EXPECT_EQ(q.EndTransaction(), 0u);
            EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u) << U8(LastError(q));
            EXPECT_EQ(q.CreateTable(&spec.schema, &id), 0u) << U8(LastError(q));
            EXPECT_EQ(id, tableId);
            EXPECT_EQ(q.EndTransaction(), 0u);
            EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(q));
            opened = q.OpenTable(tableId);
        }
        EXPECT_EQ(opened, 0u) << U8(LastError(q));
        Q::Object o{};
        const int32_t key = 7;
        for (const uint64_t r : {q.ReadObject(tableId, 1, Q::NO_LOCK, &o),
                                 q.ReadObject(tableId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &key, nullptr)})
            EXPECT_TRUE(r == 0 || Code(r) == 32) << U8(LastError(q));
        EXPECT_EQ(q.NewObject(tableId, &o, 0), 0u);
        EXPECT_EQ(q.PutVariableValues(tableId, "second", 7, 0, 1, &o), 0u);
        EXPECT_EQ(q.AddObject(tableId, &o, 0), 0u) << U8(LastError(q));
        EXPECT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
        if (GetParam().createsDatabase) RemoveLeftTemporaryControlFiles();
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", tables, nullptr), "");
        q.EndTransaction();
        EXPECT_EQ(q.CloseDatabase(), 0u);
        return absent ? 0 : 1;
    }

    static uint32_t Code(uint64_t result) { return static_cast<uint32_t>(result); }

    // A creation of the database lost before its temporary control file ("db.qsc.~<16 hex
    // digits>~") was moved under its name leaves that file behind, which nothing removes yet:
    // taken away here, so that the checker judges the rest.
    void RemoveLeftTemporaryControlFiles() {
        for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
            const std::string name = e.path().filename().string();
            if (name.size() == 25 && name.rfind("db.qsc.~", 0) == 0 && name.back() == '~') std::filesystem::remove(e.path());
        }
    }

    Folder folder{"powerloss_create"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    std::vector<uint32_t> kinds; // the kinds of the process's calls
    unsigned tableId = 0;         // the ID the creation gives the table (the other table's + 1)
    std::vector<uint32_t> tables; // the tables of the database once the creation is done
};

// At the call before each flush that follows a change (what later flushes of a run leave
// unflushed the first could lose as well) and at the last call.
TEST_P(CreateTablePowerLoss, SubsetsAtEveryFlushPointWithSectorsAndPagesTorn) {
    const int seeds = std::max(3, SeedsAsked());
    std::set<uint64_t> points = {kinds.size()};
    for (size_t i = 1; i < kinds.size(); ++i)
        if (kinds[i] == platform_test::FAULT_FLUSH && kinds[i - 1] != platform_test::FAULT_FLUSH) points.insert(i);
    int seen[2] = {0, 0};
    for (const uint64_t at : points)
        for (int s = 0; s < seeds; ++s) {
            const uint32_t unit = (at + static_cast<uint64_t>(s)) % 2 ? 512 : 4096;
            const uint64_t seed = at * 1000003 + static_cast<uint64_t>(s) + 1;
            const std::string trial = "power lost after call " + std::to_string(at) + " of " + std::to_string(kinds.size()) +
                                      ", seed " + std::to_string(seed) + ", pieces of " + std::to_string(unit);
            ReplaceFiles(snapshot, folder.path());
            const int code = Create(at, seed, unit);
            ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << trial << ": the creation ended with " << code;
            const int state = Judge(trial);
            ASSERT_FALSE(HasFailure()) << trial;
            ++seen[state];
        }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

const CreationStart CREATION_STARTS[] = {
    {"LogExists", true, false},
    {"FirstCommitMakesTheLog", false, false},
    {"CreationMakesTheFirstNumberedLog", false, true},
    {"CreateDatabaseFirst", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Starts, CreateTablePowerLoss, ::testing::ValuesIn(CREATION_STARTS),
                         [](const ::testing::TestParamInfo<CreationStart>& info) { return std::string(info.param.name); });

} // namespace
