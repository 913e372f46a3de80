// Objects added with a requested ID far past the issued IDs: the IDs skipped over join the
// deleted-ID list, written in pieces (runs over several pieces, two runs in one commit, reuse in
// ascending order afterwards, fixed-size and variable records); IDs whose entries would lie past
// any file offset are refused; a file size limit met while the run is written fails the apply
// before the table file's header is armed, leaving the file as it was; and the commit stopped
// at every call, by the end of its process and by a loss of power, leaves a table that the next
// opener finds before or after the commit and that passes the checker.
#include "core/dbfiles.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/ixf_test_util.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "platform/testhooks.h"
#include "table/applyedits.h"
#include "table/commithooks.h"
#include "core/tablefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>

namespace {

using namespace ctl_test;
using Q = CQuarnix;
using ixf_test::RunChild;
using platform_test::Crash;
using platform_test::FaultPlan;

constexpr uint64_t PIECE = 65536 / 12; // skipped-ID entries per write

using IdModel = std::map<uint64_t, std::pair<int32_t, std::string>>;

// A database with the table "items" {INT32 n[, ASTR text]} and a unique B+Tree on n.
class Items {
public:
    Items(const char* what, bool variable, bool wideIds = false) : folder(what), variable_(variable) {
        path = folder.Database();
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        std::vector<table_test::FieldDesc> fields = {{Q::INT32, 0, u"n"}};
        if (variable) fields.push_back({Q::ASTR, 0, u"text"});
        table_test::SchemaSpec spec(u"items", fields, {{Q::B_TREE, {{0, 0}}}}, wideIds ? Q::USE_64BIT_OBJECT_IDS : 0);
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        nOffset = spec.Field(0).offset;
        EXPECT_EQ(q.EndTransaction(), 0u);
    }
    ~Items() {
        q.EndTransaction();
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str());
    }
    uint64_t Begin() {
        if (uint64_t r = q.BeginTransaction(Q::SHARED, 5000)) return r;
        return q.OpenTable(tableId);
    }
    // Adds {n, text} with the requested ID (0: none); *id receives the ID taken.
    uint64_t Add(int32_t n, const std::string& text, long long requested, uint64_t* id = nullptr) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        if (variable_)
            if (uint64_t r = fixtures::PutText(q, tableId, &o, text)) return r;
        std::memcpy(o.data + nOffset, &n, 4);
        if (uint64_t r = q.AddObject(tableId, &o, requested)) return r;
        if (id) *id = o.objectId;
        return 0;
    }
    // Every stored object as the checker reads it, and the checker's findings (empty: sound).
    std::string Contents(IdModel* model, db_check::TableContents* table = nullptr, bool allowStamps = false) {
        std::map<uint32_t, db_check::TableContents> contents;
        std::string findings = db_check::CheckDatabase(q, folder.path(), "db", {tableId}, &contents, allowStamps);
        model->clear();
        for (const auto& object : contents[tableId].objects) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(object.first), Q::NO_LOCK, &o)) continue;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            (*model)[object.first] = {n, variable_ ? reinterpret_cast<const char*>(o.variableData) : ""};
        }
        if (table) *table = contents[tableId];
        return findings;
    }
    std::vector<uint8_t> TableFile() const { return ReadAll(folder.File("items.qst")); }

    Folder folder;
    std::u16string path;
    Q q;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    bool variable_;
};

TableHeader_tag HeaderOf(const std::vector<uint8_t>& file) {
    TableHeader_tag h{};
    if (file.size() >= sizeof h) std::memcpy(&h, file.data(), sizeof h);
    return h;
}

// Runs of several pieces, the second linked from the first, then reused in ascending order and
// taken by request from the middle of a run.
TEST(SkippedIds, RunsOverSeveralPiecesJoinTheDeletedListAndAreReusedInOrder) {
    for (const bool variable : {true, false}) {
        SCOPED_TRACE(variable ? "variable records" : "fixed-size records");
        Items db(variable ? "skip_runs_v" : "skip_runs_f", variable);
        IdModel model;
        ASSERT_EQ(db.Begin(), 0u);
        for (int32_t n = 1; n <= 5; ++n) {
            ASSERT_EQ(db.Add(n, "object " + std::to_string(n), 0), 0u);
            model[static_cast<uint64_t>(n)] = {n, variable ? "object " + std::to_string(n) : ""};
        }
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        ASSERT_EQ(db.q.EndTransaction(), 0u);

        // IDs 6..first-1 and first+1..second-1 are skipped: the second run spans four pieces.
        const uint64_t first = 2 * PIECE + 7, second = 6 * PIECE + 100;
        ASSERT_EQ(db.Begin(), 0u);
        ASSERT_EQ(db.Add(100, "far", static_cast<long long>(second)), 0u);
        ASSERT_EQ(db.Add(101, "near", static_cast<long long>(first)), 0u);
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        model[first] = {101, variable ? "near" : ""};
        model[second] = {100, variable ? "far" : ""};
        IdModel found;
        db_check::TableContents table;
        EXPECT_EQ(db.Contents(&found, &table), "");
        EXPECT_EQ(found, model);
        EXPECT_EQ(table.issued, second);
        std::vector<uint64_t> expected;
        for (uint64_t id = 6; id < second; ++id)
            if (id != first) expected.push_back(id);
        EXPECT_EQ(table.deleted, expected);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
        // The file reaches its records end; the journal past it stays as dead bytes (at most
        // DEAD_TAIL_BYTES of them) while the records end only grows.
        const std::vector<uint8_t> file = db.TableFile();
        EXPECT_GE(file.size(), HeaderOf(file).recordsEnd);
        EXPECT_LE(file.size(), HeaderOf(file).recordsEnd + DEAD_TAIL_BYTES);

        // Adds without request reuse the lowest deleted IDs; one request takes an ID at a piece
        // boundary in the middle of the second run.
        ASSERT_EQ(db.Begin(), 0u);
        for (int32_t n = 200; n < 203; ++n) {
            uint64_t id = 0;
            ASSERT_EQ(db.Add(n, "reused", 0, &id), 0u);
            EXPECT_EQ(id, static_cast<uint64_t>(n - 200 + 6));
            model[id] = {n, variable ? "reused" : ""};
        }
        const uint64_t middle = 4 * PIECE;
        ASSERT_EQ(db.Add(300, "middle", static_cast<long long>(middle)), 0u);
        model[middle] = {300, variable ? "middle" : ""};
        ASSERT_EQ(db.q.CommitTransaction(true), 0u);
        EXPECT_EQ(db.Contents(&found, &table), "");
        EXPECT_EQ(found, model);
        ASSERT_GE(table.deleted.size(), 2u);
        EXPECT_EQ(table.deleted.front(), 9u);
        EXPECT_EQ(table.deleted.size(), expected.size() - 4);
        EXPECT_EQ(std::count(table.deleted.begin(), table.deleted.end(), middle), 0);
        ASSERT_EQ(db.q.EndTransaction(), 0u);
    }
}

// The largest ID a table takes by request: the width of 32-bit IDs, and for 64-bit IDs the last
// whose entry lies within a file offset; beyond it code 7, and nothing is added.
TEST(SkippedIds, RequestsPastTheLargestIdAreRefused) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit IDs" : "32-bit IDs");
        Items db(wide ? "skip_limit_w" : "skip_limit_n", false, wide);
        ASSERT_EQ(db.Begin(), 0u);
        const Table* table = Table::Find(CQuarnixAccess::Record(db.q)->openTables, db.tableId);
        ASSERT_NE(table, nullptr);
        const uint64_t largest = LargestObjectId(table->objectIdBase, wide);
        EXPECT_EQ(largest, wide ? (uint64_t{INT64_MAX} - table->objectIdBase - 12 - 420) / 12 : 0xFFFFFFFFull);
        for (const long long requested : {static_cast<long long>(largest + 1), -1LL, static_cast<long long>(INT64_MAX)}) {
            SCOPED_TRACE(requested);
            EXPECT_EQ(db.Add(1, "", requested), EngineResult(ENGINE_INVALID_RANGE));
        }
        ASSERT_EQ(db.q.EndTransaction(), 0u);
    }
}

// A run that would grow the file by tens of gigabytes, under a file size limit: the apply fails
// while the entries past the old end are written (memory stays bounded), before the header is
// armed; the table file keeps its size and a clean header.  The transaction is committed all the
// same (its complete log block stays for the next begin, not opened here: it would write the
// whole run), so the commit answers 0: a failure that is not damage is no answer of the commit.
TEST(SkippedIds, AFileSizeLimitFailsTheApplyBeforeTheHeaderIsArmed) {
    Items db("skip_fsize", true);
    ASSERT_EQ(db.Begin(), 0u);
    ASSERT_EQ(db.Add(1, "one", 0), 0u);
    ASSERT_EQ(db.q.CommitTransaction(true), 0u);
    ASSERT_EQ(db.q.EndTransaction(), 0u);
    ASSERT_EQ(db.q.CloseDatabase(), 0u);
    const std::vector<uint8_t> before = db.TableFile();
    const int code = RunChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tableId)) return 3;
        Q::Object o{};
        if (q.NewObject(db.tableId, &o, 0) || q.PutVariableValues(db.tableId, "far", 4, 0, 1, &o)) return 3;
        const int32_t n = 2;
        std::memcpy(o.data + db.nOffset, &n, 4);
        if (q.AddObject(db.tableId, &o, 4000000000LL)) return 3;
        const rlimit limit{4u << 20, 4u << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        if (q.CommitTransaction(true) != 0) return 5;
        // The apply failed: the member gave up its range and its tables.
        return CQuarnixAccess::Record(q)->memberSlotOffset == 0 ? 0 : 6;
    });
    ASSERT_EQ(code, 0);
    // The failed apply gives back everything past the records end (the dead bytes the first
    // commit left there too); the header and every live byte stay.
    const std::vector<uint8_t> after = db.TableFile();
    std::vector<uint8_t> live = before;
    live.resize(HeaderOf(before).recordsEnd);
    EXPECT_EQ(after, live);
}

// The commit of an object past skipped IDs (the object-ID table grows over the records, which
// move), stopped after a call of its apply (counted from the complete log block on; stops
// before that are the commit crash tests'): by the end of its process at every call, and by a
// loss of power right before each flush, with none or half of the unflushed changes kept.  The
// far ID lies past many pieces of entries (the grown table reaches beyond the old records), or
// just past the first entries, so that the spare entries after it lie over the moved records
// and must be zero afterwards however the apply was stopped.
FaultPlan stopPlan;

void StopFromTheCompleteBlock(commit_test::Point point) {
    if (point != commit_test::Point::BlockComplete) return;
    platform_test::ResetCounters();
    platform_test::TrackChanges(true);
    if (stopPlan.at) platform_test::SetFaultPlan(stopPlan);
}

struct FarStop {
    Crash crash;
    uint64_t farId;
    const char* name;
};

void PrintTo(const FarStop& stop, std::ostream* out) { *out << stop.name; }

class SkippedIdsCrash : public ::testing::TestWithParam<FarStop> {
protected:
    const uint64_t FAR_ID = GetParam().farId;
    static constexpr int32_t OBJECTS = 4; // IDs 1 to 4

    void SetUp() override {
        path = folder.Database();
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        nOffset = spec.Field(0).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 1; n <= OBJECTS; ++n) {
            const std::string text(20 + n, static_cast<char>('a' + n));
            Q::Object o{};
            ASSERT_EQ(q.NewObject(tableId, &o, 0), 0u);
            ASSERT_EQ(q.PutVariableValues(tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o), 0u);
            std::memcpy(o.data + nOffset, &n, 4);
            ASSERT_EQ(q.AddObject(tableId, &o, 0), 0u);
            before[static_cast<uint64_t>(n)] = {n, text};
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        std::filesystem::create_directories(snapshot);
        std::filesystem::create_directories(folder.File("meta"));
        ReplaceFiles(folder.path(), snapshot);
        const TableHeader_tag h = HeaderOf(ReadAll(folder.File("items.qst")));
        if (FAR_ID < 100) { // the records reach past the far ID's first spare entry
            ASSERT_GT(h.recordsEnd, h.objectIdBase + 12 * (FAR_ID + 2));
        }
        after = before;
        after[FAR_ID] = {99, "far away"};
        // The commit once in full, with the kinds of its apply's calls and the unflushed changes
        // after each.
        ASSERT_EQ(Change(FaultPlan{}), 0);
        tracked = ReadTrackedCalls(folder.File("meta/calls.txt"));
        ASSERT_GT(tracked.size(), 10u);
        ASSERT_EQ(Judge(), 1);
    }
    void TearDown() override {
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str());
    }

    // From the snapshot: 86 stopped (or the codes of platform_test for a plan that cannot
    // apply); 0 committed (the full run leaves its tracked calls in meta/calls.txt); 3 not made.
    int Change(const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            Q::Object o{};
            if (q.NewObject(tableId, &o, 0) || q.PutVariableValues(tableId, "far away", 9, 0, 1, &o)) return 3;
            const int32_t n = 99;
            std::memcpy(o.data + nOffset, &n, 4);
            if (q.AddObject(tableId, &o, static_cast<long long>(FAR_ID))) return 3;
            stopPlan = plan;
            return CommitTracked(q, StopFromTheCompleteBlock, folder.File("meta/calls.txt"));
        });
    }

    // The next opener: 0 before the commit, 1 after it, -1 neither (a failure is recorded).
    int Judge() {
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        // The locking reads find the stamps of a committer that died stale and clear them.
        IdModel found;
        for (const uint64_t id : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, FAR_ID}) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(id), &o)) continue;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            found[id] = {n, o.variableData ? reinterpret_cast<const char*>(o.variableData) : ""};
        }
        std::map<uint32_t, db_check::TableContents> contents;
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, &contents), "");
        const db_check::TableContents& table = contents[tableId];
        EXPECT_EQ(table.objects.size(), found.size());
        const int state = found == before ? 0 : found == after ? 1 : -1;
        if (state == 1) {
            EXPECT_EQ(table.issued, FAR_ID);
            EXPECT_EQ(table.deleted.size(), FAR_ID - OBJECTS - 1);
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        EXPECT_NE(state, -1) << "the objects show neither the state before nor after the commit";
        return state;
    }

    // Stops the commit with the plan and judges the next opener.
    void Stop(const FaultPlan& plan) {
        SCOPED_TRACE("stopped after call " + std::to_string(plan.at) + " of " + std::to_string(tracked.size()) +
                     ", keeping " + std::to_string(plan.keep));
        const int code = Change(plan);
        if (code == platform_test::NothingLostExit(plan)) return;
        ASSERT_EQ(code, 86);
        // The block was complete: the commit is present whatever was lost.
        EXPECT_EQ(Judge(), 1);
    }

    ctl_test::Folder folder{"skip_crash"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    IdModel before, after;
    std::vector<platform_test::TrackedCall> tracked;
};

TEST_P(SkippedIdsCrash, StoppedInTheApply) {
    for (uint64_t k = 1; k <= tracked.size(); ++k) {
        FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_ANY_CHANGE;
        plan.crash = GetParam().crash;
        if (plan.crash == Crash::ProcessEnd) {
            Stop(plan);
        } else {
            // Right before a flush the most changes are unflushed.
            if (k == tracked.size() || tracked[k].kind != platform_test::FAULT_FLUSH) continue;
            for (const uint64_t keep : {uint64_t{0}, tracked[k - 1].unflushed / 2}) {
                plan.keep = keep;
                Stop(plan);
            }
        }
        ASSERT_FALSE(HasFailure());
    }
}

// The first entries of a new table hold IDs 1 to 50; ID 55's spare entries lie over the records.
const FarStop FAR_STOPS[] = {{Crash::ProcessEnd, 3 * PIECE + 50, "ProcessEnd"},
                             {Crash::PowerLoss, 3 * PIECE + 50, "PowerLoss"},
                             {Crash::ProcessEnd, 55, "ProcessEndSpareEntriesOverRecords"},
                             {Crash::PowerLoss, 55, "PowerLossSpareEntriesOverRecords"}};

INSTANTIATE_TEST_SUITE_P(Stops, SkippedIdsCrash, ::testing::ValuesIn(FAR_STOPS),
                         [](const ::testing::TestParamInfo<FarStop>& info) { return std::string(info.param.name); });

} // namespace
