// Recovery of commits that stop part-way, on a table {INT32 n, ASTR text} with a B+Tree on n
// and a word index on the text, so that a change which keeps n shows only in the word index:
// - a process that rewrites one object's text (keeping n) is killed after each file change of
//   its commit: every later open and begin succeeds, the objects are those before or after the
//   commit, and the B+Tree and the word index agree with them (shared and exclusive, single and
//   cyclical log; and with a second word index ahead of the text's that the change keeps);
// - a replica killed after each file change of the append of such a commit opens again, and
//   the append then leaves it equal to the primary;
// - a shared commit of two adds with the single log loses power after each of its file changes
//   (and those of its begin), everything unflushed lost: recovery gives exactly the state
//   before or after the commit, indexes included;
// - on a table {INT32 k, RECT box, DATE from, DATE to, rows {INT32 code}} with a B+Tree on k, a
//   spatial tree on the box, a temporal tree on the dates and a B+Tree on the row codes, a
//   process killed after each file change of a commit that moves an interval and keeps its box,
//   that deletes the table's only object (every tree left empty), or that gives an object a row
//   beside an add (a changed object that only gains keys): the replay of a commit whose index
//   changes are in place finds them so in every kind of tree.
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ctl_test;
using platform_test::Crash;
using platform_test::FaultPlan;
using Q = CQuarnix;

using ReplayModel = std::map<uint64_t, std::string>; // object ID -> text; n is the ID

int RunChild(const std::function<int()>& body) {
    return process_test::WaitChild(process_test::Spawn(body));
}

// The table and its objects, seen from any engine object.  Tagged: a second text field "tag"
// before the text, with a word index of its own before the text's, which the changes keep.
struct Notes {
    bool tagged = false;
    unsigned tableId = 0;
    uint32_t nOffset = 0;

    unsigned TextIndex() const { return tagged ? 3 : 2; }
    uint64_t Create(Q& q) {
        std::vector<table_test::FieldDesc> fields = {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}};
        std::vector<table_test::IndexDesc> indexes = {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}};
        if (tagged) {
            fields.insert(fields.begin() + 1, {Q::ASTR, 0, u"tag"});
            indexes = {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}, {Q::A_LIST, {{2, Q::TOKEN_FIELD}}}};
        }
        table_test::SchemaSpec spec(u"notes", fields, indexes);
        if (uint64_t r = q.CreateTable(&spec.schema, &tableId)) return r;
        nOffset = spec.Field(0).offset;
        return 0;
    }
    uint64_t Put(Q& q, Q::Object& o, int32_t n, const std::string& text) const {
        std::memcpy(o.data + nOffset, &n, 4);
        const std::string values = tagged ? std::string("kept tag") + '\0' + text : text;
        return q.PutVariableValues(tableId, values.c_str(), static_cast<unsigned>(values.size() + 1), 0,
                                   tagged ? 2 : 1, &o);
    }
    uint64_t Add(Q& q, int32_t n, const std::string& text) const {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        if (uint64_t r = Put(q, o, n, text)) return r;
        return q.AddObject(tableId, &o, 0);
    }
    uint64_t Rewrite(Q& q, uint64_t id, const std::string& text) const {
        Q::Object o{};
        if (uint64_t r = q.ReadObject(tableId, static_cast<long long>(id), &o)) return r;
        if (uint64_t r = Put(q, o, static_cast<int32_t>(id), text)) return r;
        return q.RewriteObject(tableId, &o);
    }
    // The objects 1..last as q reads them (locking them).
    ReplayModel Read(Q& q, uint64_t last) const {
        ReplayModel found;
        for (uint64_t id = 1; id <= last; ++id) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(id), &o)) continue;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            void* text = nullptr;
            q.GetVariableField(tableId, tagged ? 1 : 0, &text, &o);
            found[id] = (n == static_cast<int32_t>(id) ? "" : "(n " + std::to_string(n) + ") ") +
                        (text ? static_cast<const char*>(text) : "");
        }
        return found;
    }
    // Every word of the model searched in the word index: the mismatches as text.
    std::string WordsAgree(Q& q, const ReplayModel& model, const std::vector<std::string>& words) const {
        std::string found;
        for (const std::string& word : words) {
            long long expected = 0;
            for (const auto& [id, text] : model)
                if ((" " + text + " ").find(" " + word + " ") != std::string::npos) ++expected;
            long long count = -1;
            const uint64_t r =
                q.SearchIndex(tableId, TextIndex(), nullptr, word.c_str(), static_cast<Q::Mode>(0), &count);
            if (r != 0 && !(expected == 0 && IsEngineResult(r, ENGINE_NO_KEY))) count = -1;
            if (count != expected)
                found += word + ": " + std::to_string(count) + " found, " + std::to_string(expected) + " expected; ";
        }
        return found;
    }
};

// Opens the database as the next process does, twice (the second begin must not meet anything
// left to recover), reads the objects and checks the files and the word index.  0: the model
// before shows, 1: after, -1: neither or a failure (recorded).
int Judge(const std::string& folder, const std::u16string& path, const Notes& notes, const ReplayModel& before,
          const ReplayModel& after, const std::vector<std::string>& words, uint64_t last, Q::Mode mode = Q::SHARED) {
    int state = -1;
    for (int round = 0; round < 2; ++round) {
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u) << "round " << round;
        EXPECT_EQ(q.BeginTransaction(mode, 5000), 0u) << "round " << round;
        EXPECT_EQ(q.OpenTable(notes.tableId), 0u) << "round " << round;
        // A committer that died before its block was complete leaves its stamps behind; the
        // locking reads find them stale and clear them.
        EXPECT_EQ(db_check::CheckDatabase(q, folder, "db", {notes.tableId}, nullptr, true), "");
        const ReplayModel found = notes.Read(q, last);
        EXPECT_EQ(db_check::CheckDatabase(q, folder, "db", {notes.tableId}, nullptr), "");
        const int now = found == before ? 0 : found == after ? 1 : -1;
        EXPECT_NE(now, -1) << "the objects show neither the state before nor after the commit";
        if (now >= 0) {
            EXPECT_EQ(notes.WordsAgree(q, now ? after : before, words), "");
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        state = round == 1 && now != state ? -1 : now;
    }
    return state;
}

// Makes the database with the notes table (cyclical logging when asked), commits the objects
// of model in a shared transaction and copies the files into snapshot.
void MakeNotes(const std::string& folder, const std::u16string& path, bool cyclical, const ReplayModel& model,
               Notes* notes, const std::string& snapshot) {
    Q q;
    ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    if (cyclical) {
        ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
    }
    ASSERT_EQ(notes->Create(q), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
    ASSERT_EQ(q.OpenTable(notes->tableId), 0u);
    for (const auto& [id, text] : model) ASSERT_EQ(notes->Add(q, static_cast<int32_t>(id), text), 0u);
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.CloseDatabase(), 0u);
    std::filesystem::create_directories(snapshot);
    std::filesystem::create_directories(folder + "/meta");
    ReplaceFiles(folder, snapshot);
}

// ----- a key-keeping rewrite killed at every file change of its commit -------------------------

struct Scenario {
    const char* name;
    bool cyclical;
    bool exclusive;
    bool tagged;
};

class KeyKeepingRewriteKilled : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        path = folder.Database();
        notes.tagged = GetParam().tagged;
        MakeNotes(folder.path(), path, GetParam().cyclical, before, &notes, snapshot);
        ASSERT_FALSE(HasFatalFailure());
        after = before;
        after[2] = "delta common newword";
        ASSERT_EQ(Change({}), 0);
        std::ifstream(folder.File("meta/calls.txt")) >> total;
        ASSERT_GT(total, 8u);
        ASSERT_EQ(Judge(folder.path(), path, notes, before, after, words, 3), 1);
    }

    // A child that rewrites object 2 keeping n and commits under the plan (counted from the
    // commit on).  86: stopped; 0: committed (its number of calls in meta/calls.txt).
    int Change(const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) ||
                q.BeginTransaction(GetParam().exclusive ? Q::EXCLUSIVE : Q::SHARED, 5000) ||
                q.OpenTable(notes.tableId) || notes.Rewrite(q, 2, after[2]))
                return 3;
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    }

    Folder folder{"keykeep"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    Notes notes;
    ReplayModel before = {{1, "alpha common"}, {2, "bravo common oldword"}, {3, "charlie common"}};
    ReplayModel after;
    std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "common", "oldword", "newword"};
    uint64_t total = 0;
};

TEST_P(KeyKeepingRewriteKilled, AtEveryFileChangeOfTheCommit) {
    StopAfterEveryCall(total, [&](uint64_t k) { return Change(AtChange(k)); }, [&] { return Judge(folder.path(), path, notes, before, after, words, 3); });
}

const Scenario scenarios[] = {
    {"SharedSingleLog", false, false, false},
    {"ExclusiveSingleLog", false, true, false},
    {"SharedCyclicalLog", true, false, false},
    {"SharedSingleLogKeptWordIndexFirst", false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Replay, KeyKeepingRewriteKilled, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// ----- a replica killed inside the append of such a commit -----------------------------------

TEST(ReplicaAppendKilled, AKeyKeepingRewriteAtEveryFileChangeOfTheAppend) {
    Folder pf{"keykeepprimary"}, rf{"keykeepreplica"};
    const std::u16string primary = pf.Database(), replica = rf.Database();
    Notes notes;
    for (const std::u16string* path : {&primary, &replica}) {
        Q q;
        ASSERT_EQ(q.CreateDatabase(path->c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(notes.Create(q), 0u);
        ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    const ReplayModel before = {{1, "alpha common"}, {2, "bravo common oldword"}, {3, "charlie common"}};
    ReplayModel after = before;
    after[2] = "delta common newword";
    const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "common", "oldword", "newword"};
    struct Block {
        unsigned file = 0;
        long long offset = 0;
        unsigned transaction = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Block> blocks;
    {
        Q p;
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        ASSERT_EQ(p.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(p.OpenTable(notes.tableId), 0u);
        for (uint64_t id = 1; id <= 3; ++id) ASSERT_EQ(notes.Add(p, static_cast<int32_t>(id), before.at(id)), 0u);
        ASSERT_EQ(p.CommitTransaction(true), 0u);
        ASSERT_EQ(notes.Rewrite(p, 2, after[2]), 0u);
        ASSERT_EQ(p.CommitTransaction(true), 0u);
        ASSERT_EQ(p.EndTransaction(), 0u);
        unsigned file = 0;
        long long offset = 0;
        for (;;) {
            Block b;
            long long length = 0;
            const uint64_t r = p.WaitNextCommit(&file, &offset, &b.transaction, &length, nullptr, 0);
            if (r == WindowsResult(WAIT_TIMEOUT)) break;
            ASSERT_EQ(r, 0u);
            b.bytes.assign(static_cast<size_t>(length), 0);
            ASSERT_EQ(p.WaitNextCommit(&file, &offset, &b.transaction, &length, b.bytes.data(), 0), 0u);
            b.file = file;
            b.offset = offset;
            blocks.push_back(std::move(b));
        }
    }
    ASSERT_EQ(blocks.size(), 2u);
    auto append = [&](Q& r, const Block& b) {
        return r.AppendTransaction(b.file, b.offset, b.transaction, static_cast<long long>(b.bytes.size()),
                                   b.bytes.data());
    };
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(append(r, blocks[0]), 0u);
    }
    ASSERT_EQ(Judge(rf.path(), replica, notes, before, after, words, 3, Q::EXCLUSIVE), 0);
    const std::string snapshot = rf.path() + "/snapshot";
    std::filesystem::create_directories(snapshot);
    ReplaceFiles(rf.path(), snapshot);
    int killed = 0;
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("replica killed after call " + std::to_string(at));
        ReplaceFiles(snapshot, rf.path());
        const int code = RunChild([&] {
            Q r;
            if (r.OpenDatabase(replica.c_str()) || r.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
            platform_test::SetFaultPlan(AtChange(at));
            const uint64_t result = append(r, blocks[1]);
            platform_test::SetFaultPlan({});
            return result ? 4 : 0;
        });
        if (code == 0) break;
        ASSERT_EQ(code, 86);
        ++killed;
        // The replica opens (its recovery replays or drops the block) and shows either state.
        // It is read in an exclusive transaction, as replicas are driven: the stamps a dropped
        // append left carry the primary's transaction number, which a shared member of the
        // replica may hold as its own.
        ASSERT_NE(Judge(rf.path(), replica, notes, before, after, words, 3, Q::EXCLUSIVE), -1);
        ASSERT_FALSE(HasFailure());
        {
            Q r;
            ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
            ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
            const uint64_t again = append(r, blocks[1]);
            EXPECT_TRUE(again == 0 || again == EngineResult(ENGINE_LOG_ID_IN_USE)) << std::hex << again;
        }
        ASSERT_EQ(Judge(rf.path(), replica, notes, before, after, words, 3, Q::EXCLUSIVE), 1);
        ASSERT_LT(at, 2000u);
    }
    EXPECT_GT(killed, 5);
    EXPECT_EQ(Judge(rf.path(), replica, notes, before, after, words, 3, Q::EXCLUSIVE), 1);
}

// ----- power lost in a shared two-add commit with the single log ----------------------------------

class SharedCommitPowerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.Database();
        MakeNotes(folder.path(), path, false, before, &notes, snapshot);
        after = before;
        after[3] = "echo common";
        after[4] = "foxtrot common";
    }

    // A child that opens the database, arms the plan, begins a shared transaction, adds two
    // objects and commits; 86 when the plan ended it, 0 when the commit returned success (the
    // calls it made from the plan on in meta/calls.txt), NothingLostExit when the power loss
    // would lose nothing.
    int Change(const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 3;
            platform_test::ResetCounters();
            platform_test::SetFaultPlan(plan);
            if (q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(notes.tableId) ||
                notes.Add(q, 3, after[3]) || notes.Add(q, 4, after[4]))
                return 4;
            const uint64_t r = q.CommitTransaction(true);
            const uint64_t calls = platform_test::Calls(platform_test::FAULT_ANY_CHANGE);
            platform_test::SetFaultPlan({});
            if (r) return 5;
            std::ofstream(folder.File("meta/calls.txt")) << calls;
            return 0; // the transaction stays open: the process ends as a member that died
        });
    }

    Folder folder{"sharedpower"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    Notes notes;
    ReplayModel before = {{1, "alpha common"}, {2, "bravo common"}};
    ReplayModel after;
    std::vector<std::string> words = {"alpha", "bravo", "echo", "foxtrot", "common"};
};

TEST_F(SharedCommitPowerLoss, AtEveryFileChangeFromTheBeginOnWithTheSlotUnflushed) {
    ASSERT_EQ(Change({}), 0);
    uint64_t total = 0;
    std::ifstream(folder.File("meta/calls.txt")) >> total;
    ASSERT_GT(total, 8u);
    ASSERT_EQ(Judge(folder.path(), path, notes, before, after, words, 4), 1);
    int present = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(total));
        const FaultPlan plan = AtChange(k, Crash::PowerLoss);
        const int code = Change(plan);
        // NothingLostExit: nothing unflushed to lose, the process died there.
        ASSERT_TRUE(code == 86 || code == platform_test::NothingLostExit(plan)) << code;
        const int state = Judge(folder.path(), path, notes, before, after, words, 4);
        ASSERT_NE(state, -1);
        ASSERT_FALSE(HasFailure());
        present += state;
    }
    EXPECT_GT(present, 0);
}

// ----- the tree kinds: a kept box, emptied trees ------------------------------------------------

struct Shape {
    int32_t box[4];
    uint32_t from, to;
    std::vector<int32_t> codes = {}; // the rows
    bool operator==(const Shape&) const = default;
};
using Shapes = std::map<uint64_t, Shape>; // object ID -> shape; k is the ID

struct ShapeCase {
    const char* name;
    Shapes before, after;
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
    *out << c.name;
}

class TreeReplayKilled : public ::testing::TestWithParam<ShapeCase> {
protected:
    void SetUp() override {
        path = folder.Database();
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(
            u"shapes",
            {{Q::INT32, 0, u"k"},
             {Q::RECT, 0, u"box"},
             {Q::DATE, 0, u"from"},
             {Q::DATE, 0, u"to"},
             {Q::SUB_TABLE, 0, u"rows", {{Q::INT32, 0, u"code"}}}},
            {{Q::B_TREE, {{0, 0}}}, {Q::S_TREE, {{1, 0}}}, {Q::T_TREE, {{2, 0}, {3, 0}}}, {Q::B_TREE, {{5, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        for (unsigned f = 0; f < 4; ++f) offsets[f] = spec.Field(f).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (const auto& [id, shape] : GetParam().before) {
            Q::Object o{};
            ASSERT_EQ(q.NewObject(tableId, &o, 0), 0u);
            ASSERT_EQ(Put(q, o, id, shape), 0u);
            ASSERT_EQ(q.AddObject(tableId, &o, 0), 0u);
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        std::filesystem::create_directories(snapshot);
        std::filesystem::create_directories(folder.File("meta"));
        ReplaceFiles(folder.path(), snapshot);
        ASSERT_EQ(Change({}), 0);
        std::ifstream(folder.File("meta/calls.txt")) >> total;
        ASSERT_GT(total, 8u);
        ASSERT_EQ(Judge(), 1);
    }

    uint64_t Put(Q& q, Q::Object& o, uint64_t id, const Shape& shape) const {
        std::vector<uint8_t> rows(4 + 4 * shape.codes.size());
        const uint32_t length = static_cast<uint32_t>(rows.size());
        std::memcpy(rows.data(), &length, 4);
        if (!shape.codes.empty()) std::memcpy(rows.data() + 4, shape.codes.data(), 4 * shape.codes.size());
        if (uint64_t r = q.PutVariableValues(tableId, rows.data(), length, 0, 1, &o)) return r;
        const int32_t k = static_cast<int32_t>(id);
        std::memcpy(o.data + offsets[0], &k, 4);
        std::memcpy(o.data + offsets[1], shape.box, 16);
        std::memcpy(o.data + offsets[2], &shape.from, 4);
        std::memcpy(o.data + offsets[3], &shape.to, 4);
        return 0;
    }

    // A child that changes the objects of before into those of after (rewrites, deletes, then
    // adds, which take the next IDs) and commits under the plan.  86: stopped; 0: committed (its number of calls in meta/calls.txt).
    int Change(const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            for (const auto& [id, shape] : GetParam().before) {
                const auto kept = GetParam().after.find(id);
                if (kept == GetParam().after.end()) {
                    if (q.DeleteObject(tableId, static_cast<long long>(id), nullptr)) return 4;
                } else if (!(kept->second == shape)) {
                    Q::Object o{};
                    if (q.ReadObject(tableId, static_cast<long long>(id), &o)) return 4;
                    if (Put(q, o, id, kept->second) || q.RewriteObject(tableId, &o)) return 4;
                }
            }
            for (const auto& [id, shape] : GetParam().after) {
                if (GetParam().before.count(id)) continue;
                Q::Object o{};
                if (q.NewObject(tableId, &o, 0) || Put(q, o, id, shape) || q.AddObject(tableId, &o, 0) ||
                    static_cast<uint64_t>(o.objectId) != id)
                    return 4;
            }
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    }

    // The objects as q reads them and as the three trees find them: the box and interval searches
    // that cover every shape count every object.
    Shapes Read(Q& q, std::string* trees) const {
        Shapes found;
        for (uint64_t id = 1; id <= 4; ++id) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(id), &o)) continue;
            Shape shape{};
            std::memcpy(shape.box, o.data + offsets[1], 16);
            std::memcpy(&shape.from, o.data + offsets[2], 4);
            std::memcpy(&shape.to, o.data + offsets[3], 4);
            void* rows = nullptr;
            q.GetVariableField(tableId, 0, &rows, &o);
            shape.codes.clear();
            uint32_t length = 0;
            if (rows) std::memcpy(&length, rows, 4);
            for (uint32_t at = 4; at + 4 <= length; at += 4) {
                int32_t code = 0;
                std::memcpy(&code, static_cast<const uint8_t*>(rows) + at, 4);
                shape.codes.push_back(code);
            }
            found[id] = shape;
        }
        int32_t everywhere[4] = {0, 0, 1000, 1000};
        uint32_t always[2] = {1, 5000};
        long long boxes = -1, spans = -1;
        const uint64_t b = q.SearchIndex(tableId, 2, everywhere, nullptr, Q::NO_LOCK, &boxes);
        const uint64_t t = q.SearchIndex(tableId, 3, always, nullptr, Q::NO_LOCK, &spans);
        const long long want = static_cast<long long>(found.size());
        if (!(b == 0 || (want == 0 && IsEngineResult(b, ENGINE_NO_KEY))) || (b == 0 && boxes != want))
            *trees += "the spatial tree answers " + std::to_string(b) + " with " + std::to_string(boxes) + "; ";
        if (!(t == 0 || (want == 0 && IsEngineResult(t, ENGINE_NO_KEY))) || (t == 0 && spans != want))
            *trees += "the temporal tree answers " + std::to_string(t) + " with " + std::to_string(spans) + "; ";
        return found;
    }

    // Opens the database as the next process does, twice: 0 the objects before the commit, 1
    // after, -1 neither or a failure (recorded).
    int Judge() {
        int state = -1;
        for (int round = 0; round < 2; ++round) {
            Q q;
            EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u) << "round " << round;
            EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << "round " << round;
            EXPECT_EQ(q.OpenTable(tableId), 0u) << "round " << round;
            std::string trees;
            const Shapes found = Read(q, &trees);
            EXPECT_EQ(trees, "") << "round " << round;
            EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
            const int now = found == GetParam().before ? 0 : found == GetParam().after ? 1 : -1;
            EXPECT_NE(now, -1) << "the objects show neither the state before nor after the commit";
            EXPECT_EQ(q.EndTransaction(), 0u);
            EXPECT_EQ(q.CloseDatabase(), 0u);
            state = round == 1 && now != state ? -1 : now;
        }
        return state;
    }

    Folder folder{"treereplay"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t offsets[4] = {};
    uint64_t total = 0;
};

TEST_P(TreeReplayKilled, AtEveryFileChangeOfTheCommit) {
    StopAfterEveryCall(total, [&](uint64_t k) { return Change(AtChange(k)); }, [&] { return Judge(); });
}

const ShapeCase shapeCases[] = {
    // The box of object 2 stays: its spatial entry is the same before and after the commit.
    {"IntervalMovedBoxKept",
     {{1, {{10, 10, 20, 20}, 100, 200}}, {2, {{30, 30, 40, 40}, 300, 400}}},
     {{1, {{10, 10, 20, 20}, 100, 200}}, {2, {{30, 30, 40, 40}, 700, 900}}}},
    // Every tree loses its only entry.
    {"OnlyObjectDeleted", {{1, {{10, 10, 20, 20}, 100, 200}}}, {}},
    // Both objects: the trees end empty after two removals each.
    {"EveryObjectDeleted", {{1, {{10, 10, 20, 20}, 100, 200}}, {2, {{30, 30, 40, 40}, 300, 400}}}, {}},
    // Object 1 gains a row: its only change in the code tree is a key to add.
    {"RowAddedBesideAnAdd",
     {{1, {{10, 10, 20, 20}, 100, 200, {1}}}},
     {{1, {{10, 10, 20, 20}, 100, 200, {1, 2}}}, {2, {{30, 30, 40, 40}, 300, 400, {3}}}}},
};

INSTANTIATE_TEST_SUITE_P(Replay, TreeReplayKilled, ::testing::ValuesIn(shapeCases),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

} // namespace
