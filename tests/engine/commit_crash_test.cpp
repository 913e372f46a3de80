// A commit stopped at every write, flush, truncation, rename and deletion it makes: by the end
// of its process (every write stays) and by a loss of power (what no flush made durable is
// lost).  The next process that opens the database finds the transaction wholly present or
// wholly absent, equal to a model of the objects before or after it; a commit that returned
// success is present; once a stop leaves the commit present every later stop does; and the
// files pass the database checker.  A recovery stopped in its turn is recovered by the next
// opener.  Shared and exclusive transactions, single and cyclical log.  A commit whose table
// file's journal goes out in several writes loses power before each of its flushes.
#include "core/frame.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/ixf_test_util.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"
#include "table/commithooks.h"
#include "table/objectlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

using namespace ctl_test;
using Q = CQuarnix;
using platform_test::Crash;
using platform_test::FaultPlan;
using ixf_test::RunChild;

struct Note {
    int32_t n;
    std::string text;
    bool operator==(const Note&) const = default;
};
using Model = std::map<uint64_t, Note>;

struct Scenario {
    const char* name;
    bool cyclical;
    bool exclusive;
};

// A new database at path with the table of spec (cyclical: with cyclical logging), its
// exclusive transaction ended.
void CreateWithTable(const std::u16string& path, bool cyclical, table_test::SchemaSpec& spec, unsigned* tableId) {
    Q q;
    ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    if (cyclical) {
        ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
    }
    ASSERT_EQ(q.CreateTable(&spec.schema, tableId), 0u) << U8(LastError(q));
    ASSERT_EQ(q.EndTransaction(), 0u);
}

// The database's files kept in the snapshot folder, then the change once in full (change
// with an empty plan), whose commit leaves the count of its flushes in meta/calls.txt.
template <class Change> void SnapshotAndCountFlushes(const Folder& folder, const std::string& snapshot, Change change,
                                                     uint64_t* flushes) {
    TakeSnapshot(folder, snapshot);
    ASSERT_EQ(change(FaultPlan{}), 0);
    std::ifstream(folder.File("meta/calls.txt")) >> *flushes;
    ASSERT_GT(*flushes, 4u);
}

// A database with the table "notes" {INT32 n, ASTR text}, a unique B+Tree on n and a B+Tree on
// the text, and eight committed notes.
class CommitCrash : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        path = folder.Database();
        table_test::SchemaSpec spec(u"notes", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}}}});
        CreateWithTable(path, GetParam().cyclical, spec, &tableId);
        if (HasFatalFailure()) return;
        nOffset = spec.Field(0).offset;
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 1; n <= 8; ++n) {
            ASSERT_EQ(Add(q, n, "note " + std::to_string(n)), 0u);
            before[static_cast<uint64_t>(n)] = {n, "note " + std::to_string(n)};
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        after = before;
        after[2] = {102, "changed two"};
        after[5] = {105, "changed five, longer than it was before the change"};
        after.erase(3);
        after.erase(8);
        for (uint64_t id = 9; id <= 11; ++id) after[id] = {static_cast<int32_t>(id * 10), "added " + std::to_string(id)};
        TakeSnapshot(folder, snapshot);
        // The change once in full, counting its calls.
        ASSERT_EQ(Change(FaultPlan{}), 0);
        std::ifstream(folder.File("meta/calls.txt")) >> total;
        ASSERT_GT(total, 8u);
        ASSERT_EQ(Judge(), 1);
    }

    uint64_t Add(Q& q, int32_t n, const std::string& text) {
        return fixtures::AddIntAndText(q, tableId, nOffset, n, text);
    }
    uint64_t Rewrite(Q& q, uint64_t id, int32_t n, const std::string& text) {
        return fixtures::RewriteIntAndText(q, tableId, id, nOffset, n, text);
    }

    // A child that makes the change and commits it under the fault plan (counted from the
    // commit on).  86: stopped; 0: the commit returned success (the number of its calls is left
    // in meta/calls.txt); 5: it failed; 3: the change could not be made.
    // tracked: the child's writes are at risk from its start (its member slot and the counter
    // of its begin too), not from the commit on.
    int Change(const FaultPlan& plan, bool tracked = false) {
        return RunChild([&] {
            if (tracked) platform_test::TrackChanges(true);
            Q q;
            const Q::Mode mode = GetParam().exclusive ? Q::EXCLUSIVE : Q::SHARED;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000) || q.OpenTable(tableId)) return 3;
            if (Rewrite(q, 2, 102, "changed two") ||
                Rewrite(q, 5, 105, "changed five, longer than it was before the change") ||
                q.DeleteObject(tableId, 3, nullptr) || q.DeleteObject(tableId, 8, nullptr))
                return 3;
            for (uint64_t id = 9; id <= 11; ++id)
                if (Add(q, static_cast<int32_t>(id * 10), "added " + std::to_string(id))) return 3;
            // The process ends with its transaction open: the next opener finishes it.
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    }

    // Opens the database as the next process would and reads every note: 0 when the model
    // before the change shows, 1 after it, -1 neither (a failure is recorded).
    int Judge() {
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        // A committer that died before its block was complete leaves its stamps behind; the
        // locking reads below find them stale, read the objects and clear them.
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr, true), "");
        Model found;
        for (uint64_t id = 1; id <= 12; ++id) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(id), &o)) continue;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            void* text = nullptr;
            q.GetVariableField(tableId, 0, &text, &o);
            found[id] = {n, text ? static_cast<const char*>(text) : ""};
        }
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        const int state = found == before ? 0 : found == after ? 1 : -1;
        EXPECT_NE(state, -1) << "the notes show neither the state before nor after the commit";
        return state;
    }

    // Stops the change at the plan's call, from the snapshot; returns its exit code.
    int Stop(const FaultPlan& plan, bool tracked = false) {
        ReplaceFiles(snapshot, folder.path());
        return Change(plan, tracked);
    }

    // Two shared members of the next processes: the first begins and holds its transaction,
    // the second reads every note with a lock, without waiting.  A stamp the commit left must
    // not look like the first member's: nobody holds those objects.  Afterwards no stamp is
    // left.
    void ReadBesideFirstMember() {
        Q first, second;
        ASSERT_EQ(first.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(first.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(second.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(second.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(second.OpenTable(tableId), 0u);
        for (long long id = 1; id <= 12; ++id) {
            Q::Object o{};
            const uint64_t r =
                second.ReadObject(tableId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &o, 0, &id, nullptr);
            EXPECT_TRUE(r == 0 || (r & 0xFFFFFFFFu) == 32) << "note " << id << ": " << U8(LastError(second));
        }
        std::map<uint32_t, db_check::TableContents> contents;
        EXPECT_EQ(db_check::CheckDatabase(second, folder.path(), "db", {tableId}, &contents), "");
        EXPECT_EQ(second.EndTransaction(), 0u);
        EXPECT_EQ(first.EndTransaction(), 0u);
        EXPECT_EQ(second.CloseDatabase(), 0u);
        EXPECT_EQ(first.CloseDatabase(), 0u);
    }

    Folder folder{"commitcrash"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    Model before, after;
    uint64_t total = 0;
};

TEST_P(CommitCrash, EveryCallProcessEnd) {
    StopAfterEveryCall(total, [&](uint64_t k) { return Stop(AtChange(k)); }, [&] { return Judge(); });
}

TEST_P(CommitCrash, EveryCallPowerLoss) {
    int present = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(total));
        const FaultPlan plan = AtChange(k, Crash::PowerLoss);
        const int code = Stop(plan);
        if (code == platform_test::NothingLostExit(plan)) continue; // as the process-end case
        ASSERT_EQ(code, 86);
        const int state = Judge();
        ASSERT_NE(state, -1);
        ASSERT_FALSE(HasFailure());
        present += state;
    }
    EXPECT_GT(present, 0);
}

// The transaction numbers of shared members after a crash, in a suite of its own (the
// scenarios of shared transactions: the exclusive number 1 is stale in every stamp).
class CommitCrashNumbers : public CommitCrash {};

// A power loss at each call of the commit, the member's own begin at risk too: the counter of
// its begin is never lost while a stamp of its number survives, so the next shared member gets
// another number, and the stamps are stale for every reader.
TEST_P(CommitCrashNumbers, PowerLossGivesNoNumberAgain) {
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(total));
        const FaultPlan plan = AtChange(k, Crash::PowerLoss);
        const int code = Stop(plan, true);
        if (code == platform_test::NothingLostExit(plan)) continue;
        ASSERT_EQ(code, 86);
        ReadBesideFirstMember();
        ASSERT_FALSE(HasFailure());
        ASSERT_NE(Judge(), -1);
    }
}

// A shared member stopped at each call of its commit (after stamping, before its block was
// complete, it leaves stamps); an exclusive transaction recovers it and sets the counter back,
// so that the second shared member after it has the dead member's number: no stamp passes for
// its own, its locking reads find every object, and no stamp is left.
TEST_P(CommitCrashNumbers, StampOfNumberGivenAgainIsStale) {
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("stopped after call " + std::to_string(k) + " of " + std::to_string(total));
        ASSERT_EQ(Stop(AtChange(k)), 86);
        Q q, before;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        // The counter is 1: the member before takes 2, this one the dead member's 3.
        ASSERT_EQ(before.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(before.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (long long id = 1; id <= 12; ++id) {
            Q::Object o{};
            const uint64_t r = q.ReadObject(tableId, id, &o);
            EXPECT_TRUE(r == 0 || (r & 0xFFFFFFFFu) == 32) << "note " << id << ": " << U8(LastError(q));
        }
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        EXPECT_EQ(before.CloseDatabase(), 0u);
        ASSERT_FALSE(HasFailure());
    }
}

// A member's second commit of note 2 stopped at each of its calls, after another member
// changed the note between its two commits.  The member's first block stays complete in a
// numbered log file, and a dead member's recovery replays the newest block of its number: a
// mark and stamps written before the second block was reserved made that replay write the first
// commit's note over the other member's (n 201 instead of 202 or 203).
TEST_P(CommitCrashNumbers, ASecondCommitStoppedNeverBringsBackTheFirst) {
    auto child = [&](const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        return RunChild([&] {
            Q q, other;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            if (Rewrite(q, 2, 201, "first") || q.CommitTransaction(true)) return 3;
            if (other.OpenDatabase(path.c_str()) || other.BeginTransaction(Q::SHARED, 5000) ||
                other.OpenTable(tableId) || Rewrite(other, 2, 202, "second") || other.CommitTransaction(true) ||
                other.EndTransaction() || other.CloseDatabase())
                return 3;
            if (Rewrite(q, 2, 203, "third")) return 3;
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    };
    ASSERT_EQ(child(FaultPlan{}), 0);
    uint64_t calls = 0;
    std::ifstream(folder.File("meta/calls.txt")) >> calls;
    ASSERT_GT(calls, 4u);
    for (uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("stopped after call " + std::to_string(k) + " of " + std::to_string(calls));
        ASSERT_EQ(child(AtChange(k)), 86);
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        Q::Object o{};
        ASSERT_EQ(q.ReadObject(tableId, 2, &o), 0u) << U8(LastError(q));
        int32_t n = 0;
        std::memcpy(&n, o.data + nOffset, 4);
        EXPECT_TRUE(n == 202 || n == 203) << "note 2 has n " << n;
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        ASSERT_FALSE(HasFailure());
    }
}

// The commit stopped once its block is complete, then the recovery of the next opener stopped
// at each of its own calls: the opener after that finishes the work.
TEST_P(CommitCrash, RecoveryStoppedInItsTurn) {
    // The first stop that leaves the commit present.
    uint64_t k = 1;
    for (; k <= total; ++k) {
        ASSERT_EQ(Stop(AtChange(k)), 86);
        std::filesystem::create_directories(folder.path() + "/stopped");
        ReplaceFiles(folder.path(), folder.path() + "/stopped");
        if (Judge() == 1) break;
    }
    ASSERT_LE(k, total);
    // The opening's failure as its code and text, handed over in a file of the notes' folder.
    const std::string failure = folder.File("meta/recovery_failure.txt");
    for (uint64_t m = 1;; ++m) {
        SCOPED_TRACE("recovery stopped after call " + std::to_string(m));
        ReplaceFiles(folder.path() + "/stopped", folder.path());
        std::filesystem::remove(failure);
        const int code = RunChild([&] {
            platform_test::SetFaultPlan(AtChange(m));
            Q q;
            const uint64_t r = q.OpenDatabase(path.c_str());
            platform_test::SetFaultPlan({});
            if (r) std::ofstream(failure) << "0x" << std::hex << r << ": " << U8(LastError(q));
            return r ? 5 : 0;
        });
        if (code == 5) {
            const Bytes text = ReadAll(failure);
            FAIL() << "the opening failed with " << std::string(text.begin(), text.end());
        }
        ASSERT_EQ(Judge(), 1);
        ASSERT_FALSE(HasFailure());
        if (code == 0) break; // the recovery ran to its end before call m
        ASSERT_EQ(code, 86);
        ASSERT_LT(m, 2000u);
    }
}

// A member that holds the database open with its transaction begun while another member's
// commit is stopped at each of its calls: its locked word search never answers 44 (the word
// lists ahead of the table file, the object's ID reused from the deleted-ID list still marked
// deleted), and every object it finds reads.
class WordSearchMidCommit : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.Database();
        table_test::SchemaSpec spec(u"notes", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
        CreateWithTable(path, false, spec, &tableId);
        if (HasFatalFailure()) return;
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int n = 1; n <= 5; ++n) ASSERT_EQ(Add(q, "alpha note " + std::to_string(n)), 0u);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.DeleteObject(tableId, 3, nullptr), 0u); // 3 goes onto the deleted-ID list
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        TakeSnapshot(folder, snapshot);
        ASSERT_EQ(Change(FaultPlan{}), 0);
        std::ifstream(folder.File("meta/calls.txt")) >> total;
        ASSERT_GT(total, 4u);
    }

    uint64_t Add(Q& q, const std::string& text) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        if (uint64_t r = fixtures::PutText(q, tableId, &o, text)) return r;
        return q.AddObject(tableId, &o, 0);
    }

    // The change: an added note with "gold" (it takes ID 3 again; an added object carries no
    // stamp that would show the dead member).
    int Change(const FaultPlan& plan) {
        return ixf_test::RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            if (Add(q, "gold note")) return 3;
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    }

    Folder folder{"wordmidcommit"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint64_t total = 0;
};

TEST_F(WordSearchMidCommit, ALockedSearchWaitsForTheCommittedState) {
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("stopped after call " + std::to_string(k) + " of " + std::to_string(total));
        ReplaceFiles(snapshot, folder.path());
        Q reader;
        ASSERT_EQ(reader.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(reader.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(reader.OpenTable(tableId), 0u);
        ASSERT_EQ(Change(AtChange(k)), 86);
        long long count = 0;
        ASSERT_EQ(reader.SearchIndex(tableId, 1, nullptr, "gold", static_cast<Q::Mode>(0x20), &count), 0u)
            << U8(LastError(reader));
        EXPECT_TRUE(count == 0 || count == 1) << count << " notes found";
        Q::Object o{};
        const uint64_t r = reader.ReadObject(tableId, 3, &o);
        EXPECT_TRUE(count == 1 ? r == 0 : (r & 0xFFFFFFFFu) == 32) << U8(LastError(reader));
        ASSERT_EQ(reader.EndTransaction(), 0u);
        ASSERT_EQ(reader.CloseDatabase(), 0u);
        ASSERT_FALSE(HasFailure());
    }
}

// The same for reads that go from a B+Tree to the table file: a member holds its transaction
// begun while another member's commit is stopped at each of its calls, and reads (or deletes)
// by the changed key.  The index may then be ahead of the table file: the key names an ID the
// table file still shows deleted (an added object under a reused ID) or an object whose stored
// version still has the old key (a rewrite).  The reader never answers 44: it finds the object
// with the new key, or nothing (32).
class BTreeReadMidCommit : public ::testing::Test {
protected:
    enum class Kind { Add, Rewrite };
    static constexpr int32_t GOLD = 777;

    void SetUp() override { path = folder.Database(); }

    // The table "notes" {INT32 n, ASTR text} (fixedRecords: {INT32 n, INT32 m}, records of one
    // size) with a B+Tree on n; notes 1..5 (n = ID), 3 deleted again (onto the deleted-ID list);
    // then the change once in full, counting its calls.
    void Prepare(Kind kind, bool fixedRecords = false) {
        table_test::SchemaSpec spec(
            u"notes", {{Q::INT32, 0, u"n"}, fixedRecords ? table_test::FieldDesc{Q::INT32, 0, u"m"} : table_test::FieldDesc{Q::ASTR, 0, u"text"}},
            {{Q::B_TREE, {{0, 0}}}});
        CreateWithTable(path, false, spec, &tableId);
        if (HasFatalFailure()) return;
        nOffset = spec.Field(0).offset;
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(Add(q, n), 0u);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.DeleteObject(tableId, 3, nullptr), 0u);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        TakeSnapshot(folder, snapshot);
        ASSERT_EQ(Change(kind, FaultPlan{}), 0);
        std::ifstream(folder.File("meta/calls.txt")) >> total;
        ASSERT_GT(total, 4u);
    }

    uint64_t Add(Q& q, int32_t n) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        std::memcpy(o.data + nOffset, &n, 4);
        return q.AddObject(tableId, &o, 0);
    }

    // The change: a note with n = GOLD added (it takes ID 3 again), or note 2 rewritten to it.
    int Change(Kind kind, const FaultPlan& plan) {
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            if (kind == Kind::Add) {
                if (Add(q, GOLD)) return 3;
            } else {
                Q::Object o{};
                if (q.ReadObject(tableId, 2, &o)) return 3;
                std::memcpy(o.data + nOffset, &GOLD, 4);
                if (q.RewriteObject(tableId, &o)) return 3;
            }
            return CommitCounted(q, plan, folder.File("meta/calls.txt"));
        });
    }

    Folder folder{"btreemidcommit"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    uint64_t total = 0;
};

TEST_F(BTreeReadMidCommit, AReadByTheNewKeyWaitsForTheCommittedState) {
    enum class Access { Read, ReadNoLock, Delete };
    struct Case {
        const char* name;
        Kind kind;
        Access access;
    };
    const Case cases[] = {
        {"added, locking read", Kind::Add, Access::Read},
        {"added, read without lock", Kind::Add, Access::ReadNoLock},
        {"added, delete", Kind::Add, Access::Delete},
        {"rewritten, locking read", Kind::Rewrite, Access::Read},
        {"rewritten, read without lock", Kind::Rewrite, Access::ReadNoLock},
        {"rewritten, delete", Kind::Rewrite, Access::Delete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
        ASSERT_NO_FATAL_FAILURE(Prepare(c.kind));
        const uint64_t id = c.kind == Kind::Add ? 3 : 2;
        for (uint64_t k = 1; k <= total; ++k) {
            SCOPED_TRACE("stopped after call " + std::to_string(k) + " of " + std::to_string(total));
            ReplaceFiles(snapshot, folder.path());
            Q reader;
            ASSERT_EQ(reader.OpenDatabase(path.c_str()), 0u);
            ASSERT_EQ(reader.BeginTransaction(Q::SHARED, 5000), 0u);
            ASSERT_EQ(reader.OpenTable(tableId), 0u);
            ASSERT_EQ(Change(c.kind, AtChange(k)), 86);
            Q::Object o{};
            int32_t key = GOLD;
            const uint64_t r =
                c.access == Access::Delete
                    ? reader.DeleteObject(tableId, Q::EQUALTO, &o, 1, &key, nullptr)
                    : reader.ReadObject(tableId, c.access == Access::Read ? Q::EQUALTO : Q::Mode(Q::EQUALTO | Q::NO_LOCK),
                                        &o, 1, &key, nullptr);
            const bool answered = r == 0 || (r & 0xFFFFFFFFu) == 32;
            EXPECT_TRUE(answered) << U8(LastError(reader));
            int32_t n = GOLD;
            if (r == 0) std::memcpy(&n, o.data + nOffset, 4);
            EXPECT_EQ(n, GOLD);
            EXPECT_TRUE(r != 0 || o.objectId == static_cast<long long>(id)) << o.objectId;
            ASSERT_EQ(reader.EndTransaction(), 0u);
            ASSERT_EQ(reader.CloseDatabase(), 0u);
            if (!answered || n != GOLD) break; // the next case
        }
    }
}

// A member killed inside the table-file update of its commit leaves, once the next reader's
// repair finished that update, the changed objects' records cut to their header (signature 0);
// the replay of its log block restores them.  A read by ID without lock must not answer such a
// record as the object: with records of one size the record keeps its full length and the bytes
// of the old version behind the header.  The reader, shared or lock-free, finds the dead member
// and recovers it first, and reads the note before or after the rewrite: the table is sound.
TEST_F(BTreeReadMidCommit, AReadByIdWithoutLockNeverAnswersARecordCutToItsHeader) {
    for (const bool fixedRecords : {false, true}) {
        SCOPED_TRACE(fixedRecords ? "records of one size" : "variable records");
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
        ASSERT_NO_FATAL_FAILURE(Prepare(Kind::Rewrite, fixedRecords));
        for (const Q::Mode mode : {Q::SHARED, Q::LOCK_FREE})
            for (uint64_t k = 1; k <= total; ++k) {
                SCOPED_TRACE(std::string(mode == Q::SHARED ? "shared" : "lock-free") + " reader, stopped after call " +
                             std::to_string(k) + " of " + std::to_string(total));
                ReplaceFiles(snapshot, folder.path());
                Q reader;
                ASSERT_EQ(reader.OpenDatabase(path.c_str()), 0u);
                ASSERT_EQ(reader.BeginTransaction(mode, 5000), 0u);
                ASSERT_EQ(reader.OpenTable(tableId), 0u);
                ASSERT_EQ(Change(Kind::Rewrite, AtChange(k)), 86);
                Q::Object o{};
                const uint64_t r = reader.ReadObject(tableId, 2, Q::NO_LOCK, &o);
                int32_t n = 0;
                if (r == 0) std::memcpy(&n, o.data + nOffset, 4);
                EXPECT_EQ(r, 0u) << U8(LastError(reader));
                EXPECT_NE(o.signature, 0);
                EXPECT_TRUE(n == 2 || n == GOLD) << n;
                ASSERT_EQ(reader.EndTransaction(), 0u);
                ASSERT_EQ(reader.CloseDatabase(), 0u);
                ASSERT_FALSE(HasFailure());
            }
    }
}

const Scenario scenarios[] = {
    {"SharedSingleLog", false, false},
    {"ExclusiveSingleLog", false, true},
    {"SharedCyclicalLog", true, false},
    {"ExclusiveCyclicalLog", true, true},
};

INSTANTIATE_TEST_SUITE_P(Commits, CommitCrash, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

const Scenario sharedScenarios[] = {scenarios[0], scenarios[2]};

INSTANTIATE_TEST_SUITE_P(Commits, CommitCrashNumbers, ::testing::ValuesIn(sharedScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// What the other members see while the commit of a member that was killed waits for its
// recovery.  A committer changes two tables in one commit (a rewrite, a deletion and an add in
// each) and is killed right after each flush of its commit in turn; a reader then looks at both
// tables: a shared member and a lock-free one begun before the kill (their tables open), and a
// lock-free and a shared one begun after it.  Every read answers the state before the commit or
// the state after it, the same for both tables: an object read by ID is found by its key and a
// key of an object missing by ID is not, a word search counts what the walk by ID finds, and no
// read of a sound table answers its corruption code.  A locked word search takes no lock that a
// later begin waits for, and meets no lock of object 0 that a dead exclusive committer's stamps
// would leave.
namespace dead_commit_view {


using View = std::map<uint64_t, int32_t>; // object ID -> n

enum class Reader { SharedBefore, LockFreeBefore, LockFreeAfter, SharedAfter };

struct Committer {
    const char* name;
    bool exclusive;
    bool cyclical;
    Crash crash;
    Reader readers[2]; // each looks after every kill point in turn
    // Another shared member lives through the kill beside the reader (it holds its slot and
    // does nothing), so that a reader's look for the dead member meets a live member's slot.
    bool bystander;
};

const char* ReaderName(Reader reader) {
    switch (reader) {
    case Reader::SharedBefore: return "shared member begun before the kill";
    case Reader::LockFreeBefore: return "lock-free transaction begun before the kill";
    case Reader::LockFreeAfter: return "lock-free transaction begun after the kill";
    default: return "shared member begun after the kill";
    }
}

constexpr unsigned BY_KEY = 1;   // the B+Tree on n
constexpr unsigned BY_WORDS = 2; // the ASCII list on the text
constexpr uint64_t LAST_ID = 12;

class DeadCommitView : public ::testing::TestWithParam<Committer> {
protected:
    // Two tables {INT32 n, ASTR text} with a B+Tree on n and an ASCII list on the text, eight
    // notes each (n = ID, every text holding "alpha"); then the change once in full, counting
    // the flushes of its commit.
    void SetUp() override {
        path = folder.Database();
        table_test::SchemaSpec notes(u"notes", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                     {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
        table_test::SchemaSpec other(u"other", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                     {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
        nOffset = notes.Field(0).offset;
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        if (GetParam().cyclical) {
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        ASSERT_EQ(q.CreateTable(&notes.schema, &tables[0]), 0u) << U8(LastError(q));
        ASSERT_EQ(q.CreateTable(&other.schema, &tables[1]), 0u) << U8(LastError(q));
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        for (unsigned table : tables) {
            ASSERT_EQ(q.OpenTable(table), 0u);
            for (int32_t n = 1; n <= 8; ++n)
                ASSERT_EQ(fixtures::AddIntAndText(q, table, nOffset, n, "alpha note " + std::to_string(n)), 0u);
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        for (uint64_t id = 1; id <= 8; ++id) before[id] = static_cast<int32_t>(id);
        after = before;
        after[2] = 102;
        after.erase(4);
        after[9] = 109;
        SnapshotAndCountFlushes(folder, snapshot, [&](const FaultPlan& plan) { return Change(plan); }, &flushes);
    }

    // A child that makes the change in both tables and commits it under the plan, which counts
    // the commit's flushes (and, losing power, tracks the child's writes from its start).  86:
    // killed; 0: committed (its flushes counted in meta/calls.txt); 3: the change failed.
    int Change(const FaultPlan& plan) {
        return ixf_test::RunChild([&] {
            if (plan.crash != Crash::ProcessEnd) platform_test::TrackChanges(true);
            Q q;
            const Q::Mode mode = GetParam().exclusive ? Q::EXCLUSIVE : Q::SHARED;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000)) return 3;
            for (unsigned table : tables) {
                if (q.OpenTable(table) ||
                    fixtures::RewriteIntAndText(q, table, 2, nOffset, 102, "alpha note changed") ||
                    q.DeleteObject(table, 4, nullptr) || fixtures::AddIntAndText(q, table, nOffset, 109, "alpha added"))
                    return 3;
            }
            return CommitUnderPlan(q, plan, folder.File("meta/calls.txt"));
        });
    }

    // What reader q sees of the table: the notes read by ID, each checked against a read by its
    // key; the keys of notes not read by ID are not found either; a word search (locked: with
    // the lock flag) counts the notes read.
    View Look(Q& q, unsigned table, bool locked) {
        View view;
        for (uint64_t id = 1; id <= LAST_ID; ++id) {
            Q::Object o{};
            const uint64_t r = q.ReadObject(table, static_cast<long long>(id), Q::NO_LOCK, &o);
            if ((r & 0xFFFFFFFFu) == 32) continue;
            if (r != 0) {
                ADD_FAILURE() << "object " << id << ": " << U8(LastError(q));
                continue;
            }
            std::memcpy(&view[id], o.data + nOffset, 4);
        }
        for (int32_t n : {1, 2, 3, 4, 5, 6, 7, 8, 102, 109}) {
            uint64_t id = 0;
            for (const auto& [objectId, value] : view)
                if (value == n) id = objectId;
            Q::Object o{};
            const uint64_t r =
                q.ReadObject(table, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, BY_KEY, &n, nullptr);
            if (id == 0) {
                EXPECT_EQ(r & 0xFFFFFFFFu, 32u) << "key " << n << " of no object read by ID: " << U8(LastError(q));
            } else {
                EXPECT_EQ(r, 0u) << "key " << n << " of object " << id << ": " << U8(LastError(q));
                EXPECT_EQ(o.objectId, static_cast<long long>(id)) << "key " << n;
            }
        }
        long long count = -1;
        const uint64_t r =
            q.SearchIndex(table, BY_WORDS, nullptr, "alpha", static_cast<Q::Mode>(locked ? 0x20 : 0), &count);
        EXPECT_EQ(r, 0u) << U8(LastError(q));
        EXPECT_EQ(count, static_cast<long long>(view.size())) << "the word search against the walk by ID";
        return view;
    }

    // Both tables, the second one first, through reader q: each before or after the commit, the
    // two alike.
    void LookAtBoth(Q& q, bool locked) {
        const View second = Look(q, tables[1], locked);
        const View first = Look(q, tables[0], locked);
        EXPECT_TRUE(first == before || first == after) << "the first table shows neither state";
        EXPECT_TRUE(second == before || second == after) << "the second table shows neither state";
        EXPECT_EQ(first == after, second == after) << "one table's changes without the other's";
    }

    // A begin of another process within five seconds while reader holds what it took.
    int BeginElsewhere() {
        return ixf_test::RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 3;
            const uint64_t r = q.BeginTransaction(Q::SHARED, 5000);
            return r == 0 ? 0 : static_cast<int>(r & 0x7F);
        });
    }

    void Open(Q& q, Q::Mode mode) {
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(mode, 5000), 0u) << U8(LastError(q));
        for (unsigned table : tables) ASSERT_EQ(q.OpenTable(table), 0u) << U8(LastError(q));
    }

    // The commit killed after its k-th flush, then the reader's look at both tables.
    void KillAndLook(uint64_t k, Reader reader) {
        ReplaceFiles(snapshot, folder.path());
        FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_FLUSH;
        plan.crash = GetParam().crash;
        const bool shared = reader == Reader::SharedBefore || reader == Reader::SharedAfter;
        const bool early = reader == Reader::SharedBefore || reader == Reader::LockFreeBefore;
        Q q, other;
        if (GetParam().bystander) {
            ASSERT_NO_FATAL_FAILURE(Open(other, Q::SHARED));
        }
        if (early) {
            ASSERT_NO_FATAL_FAILURE(Open(q, shared ? Q::SHARED : Q::LOCK_FREE));
            // A look before the change: what the reader keeps of it between calls must not hide
            // the committer that begins and dies afterwards.
            EXPECT_EQ(Look(q, tables[0], false), before);
        }
        const int code = Change(plan);
        ASSERT_TRUE(code == 86 || (plan.crash != Crash::ProcessEnd && code == platform_test::NothingLostExit(plan)))
            << code;
        if (!early) {
            ASSERT_NO_FATAL_FAILURE(Open(q, shared ? Q::SHARED : Q::LOCK_FREE));
        }
        LookAtBoth(q, shared);
        if (shared) {
            EXPECT_EQ(BeginElsewhere(), 0) << "a begin waited for the reader's locks";
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        if (GetParam().bystander) {
            EXPECT_EQ(other.EndTransaction(), 0u);
            EXPECT_EQ(other.CloseDatabase(), 0u);
        }
    }

    Folder folder{"deadcommitview"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tables[2] = {};
    uint32_t nOffset = 0;
    View before, after;
    uint64_t flushes = 0;
};

TEST_P(DeadCommitView, EveryReaderSeesOneStateOfBothTables) {
    for (Reader reader : GetParam().readers) {
        for (uint64_t k = 1; k <= flushes; ++k) {
            SCOPED_TRACE(std::string(ReaderName(reader)) + ", committer killed after flush " + std::to_string(k) +
                         " of " + std::to_string(flushes));
            KillAndLook(k, reader);
            if (HasFailure()) return;
        }
    }
}

// An exclusive committer has no shared member beside it, and a power loss ends every process:
// their readers begin after the kill, or (the exclusive one's) are lock-free.
const Committer committers[] = {
    {"SharedSingleLog", false, false, Crash::ProcessEnd, {Reader::SharedBefore, Reader::LockFreeAfter}, true},
    {"SharedCyclicalLog", false, true, Crash::ProcessEnd, {Reader::SharedBefore, Reader::LockFreeBefore}, false},
    {"ExclusiveSingleLog", true, false, Crash::ProcessEnd, {Reader::LockFreeBefore, Reader::SharedAfter}, false},
    {"ExclusiveCyclicalLogPowerLoss", true, true, Crash::PowerLoss, {Reader::LockFreeAfter, Reader::SharedAfter},
     false},
};

INSTANTIATE_TEST_SUITE_P(Commits, DeadCommitView, ::testing::ValuesIn(committers),
                         [](const ::testing::TestParamInfo<Committer>& info) { return std::string(info.param.name); });

// A live shared member holds object locks that the dead commit's replay has to read through
// (every object word of both tables, taken through its table handles as its locked reads take
// them): another process's begin without a time limit gives up with the time-out code, leaving
// the dead member as it was, instead of waiting as long as the member runs; once the locks are
// gone a begin recovers it and the commit is there in full.
class DeadCommitLockedReplay : public DeadCommitView {
protected:
    void LockEveryObject(Q& q, bool take) {
        for (unsigned table : tables) {
            const Table* t = Table::Find(CQuarnixAccess::Record(q)->openTables, table);
            ASSERT_NE(t, nullptr);
            for (uint64_t id = 1; id <= LAST_ID; ++id) {
                const uint64_t at = ObjectLockOffset(t->objectIdBase, id);
                if (take) {
                    ASSERT_EQ(LockFileWord(t->tableFile, at), 0u) << "object " << id;
                } else {
                    EXPECT_EQ(UnlockFileWord(t->tableFile, at), 0u) << "object " << id;
                }
            }
        }
    }

    // Another process's shared begin with the time-out: 0, or the engine code it answered.
    int BeginWith(DWORD timeout) {
        return ixf_test::RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 3;
            const uint64_t r = q.BeginTransaction(Q::SHARED, timeout);
            return r == 0 ? 0 : static_cast<int>(r & 0x7F);
        });
    }
};

TEST_P(DeadCommitLockedReplay, ABeginWithoutTimeLimitGivesUpOnALiveLockAndRecoversOnceItIsGone) {
    // The last kill point that leaves a commit to replay: a begin that may not wait meets the
    // locks there (at the later ones the recovery reads no object entry and completes).
    Q q;
    uint64_t k = flushes;
    for (;; --k) {
        ASSERT_GT(k, 0u) << "no kill point leaves a commit whose replay reads an object entry";
        SCOPED_TRACE("committer killed after flush " + std::to_string(k) + " of " + std::to_string(flushes));
        ReplaceFiles(snapshot, folder.path());
        ASSERT_NO_FATAL_FAILURE(Open(q, Q::SHARED));
        FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_FLUSH;
        plan.crash = GetParam().crash;
        ASSERT_EQ(Change(plan), 86);
        ASSERT_NO_FATAL_FAILURE(LockEveryObject(q, true));
        const int probe = BeginWith(0);
        if (probe == 25) break;
        ASSERT_EQ(probe, 0);
        LockEveryObject(q, false);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    SCOPED_TRACE("committer killed after flush " + std::to_string(k) + " of " + std::to_string(flushes));
    EXPECT_EQ(BeginWith(INFINITE), 25) << "a begin without a time limit while a live member holds the locks";
    LockEveryObject(q, false);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    Q reader;
    ASSERT_NO_FATAL_FAILURE(Open(reader, Q::SHARED));
    EXPECT_EQ(Look(reader, tables[0], true), after);
    EXPECT_EQ(Look(reader, tables[1], true), after);
    EXPECT_EQ(reader.EndTransaction(), 0u);
    EXPECT_EQ(reader.CloseDatabase(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commits, DeadCommitLockedReplay, ::testing::Values(committers[0]),
                         [](const ::testing::TestParamInfo<Committer>& info) { return std::string(info.param.name); });

} // namespace dead_commit_view

// Locked reads while another process recovers a member that was killed inside its commit.
// The committer adds an object under the ID of a deleted one (and a new one) and is killed right
// after each flush of its commit in turn; a third process has taken the dead member's slot for
// its recovery (as a begin does before it replays the member's block) and has not brought the
// tables up to date yet.  A shared member begun before the kill then reads with locks: the key
// of the added object through the B+Tree and the words of its text.  Neither read may answer
// the index's inconsistency (44) or the table's corruption (55) for a table that the recovery
// under way will leave sound: it answers the state before the commit, or the conflict of an
// object that another process holds (27).  Once the recovering process has let the slot go,
// the reader recovers the member itself and sees one state: the object read by its key is the
// object read by its ID.
namespace recovery_elsewhere {

using dead_commit_view::BY_KEY;
using dead_commit_view::BY_WORDS;

uint32_t Code(uint64_t r) { return static_cast<uint32_t>(r & 0xFFFFFFFFu); }

constexpr long long REUSED_ID = 3;
constexpr int32_t REUSED_KEY = 103;
constexpr uint32_t LOCK_FOUND = 0x20;

class RecoveryElsewhere : public ::testing::TestWithParam<bool> {
protected:
    // A table {INT32 n, ASTR text} with a B+Tree on n and an ASCII list on the text: eight
    // notes, then note 3 deleted; then the change once in full, counting its commit's flushes.
    void SetUp() override {
        path = folder.Database();
        table_test::SchemaSpec notes(u"notes", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                     {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
        CreateWithTable(path, GetParam(), notes, &tableId);
        if (HasFatalFailure()) return;
        nOffset = notes.Field(0).offset;
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 1; n <= 8; ++n)
            ASSERT_EQ(fixtures::AddIntAndText(q, tableId, nOffset, n, "alpha note " + std::to_string(n)), 0u);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.DeleteObject(tableId, REUSED_ID, nullptr), 0u);
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        SnapshotAndCountFlushes(folder, snapshot, [&](const FaultPlan& plan) { return Change(plan); }, &flushes);
    }

    // A child that adds note 103 under the deleted ID 3 and note 109 under a new ID and
    // commits under the plan, which counts the commit's flushes.  86: killed; 0: committed;
    // 3: the change failed; 5: the commit failed.
    int Change(const FaultPlan& plan) {
        return ixf_test::RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId) ||
                fixtures::AddIntAndText(q, tableId, nOffset, REUSED_KEY, "alpha again", REUSED_ID) ||
                fixtures::AddIntAndText(q, tableId, nOffset, 109, "alpha added"))
                return 3;
            return CommitUnderPlan(q, plan, folder.File("meta/calls.txt"));
        });
    }

    // A child that takes the lock of the dead member's slot through a handle of its own, as a
    // begin that found the member dead holds it while it recovers the member, and keeps it
    // until the pipe closes.  *found: a slot carried a number and its lock was free.
    pid_t HoldDeadSlot(int* pipeOut, bool* found) { return HoldDeadMember(path, false, false, pipeOut, found); }

    // What reader q sees of note 103: by ID (no lock), and its key read with the lock.  Both
    // answers must agree: the object and its key, or neither.
    void LookAfterRecovery(Q& q) {
        Q::Object byId{};
        const uint64_t r = q.ReadObject(tableId, REUSED_ID, Q::NO_LOCK, &byId);
        ASSERT_TRUE(r == 0 || Code(r) == 32) << U8(LastError(q));
        Q::Object byKey{};
        int32_t key = REUSED_KEY;
        const uint64_t k = q.ReadObject(tableId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &byKey, BY_KEY, &key,
                                        nullptr);
        if (r == 0) {
            EXPECT_EQ(k, 0u) << U8(LastError(q));
            EXPECT_EQ(byKey.objectId, REUSED_ID);
        } else {
            EXPECT_EQ(Code(k), 32u) << U8(LastError(q));
        }
    }

    // The commit killed after its k-th flush, the dead member's slot held elsewhere, then the
    // reader's locked reads; then the slot let go, and the reader's look.
    void KillAndRead(uint64_t k) {
        ReplaceFiles(snapshot, folder.path());
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u) << U8(LastError(q));
        ASSERT_EQ(q.OpenTable(tableId), 0u) << U8(LastError(q));
        FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_FLUSH;
        plan.crash = platform_test::Crash::ProcessEnd;
        ASSERT_EQ(Change(plan), 86);
        int release = -1;
        bool found = false;
        const pid_t holder = HoldDeadSlot(&release, &found);
        ASSERT_GT(holder, 0);
        EXPECT_TRUE(found) << "the killed member's slot";

        Q::Object o{};
        int32_t key = REUSED_KEY;
        const uint64_t r =
            q.ReadObject(tableId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_WAIT), &o, BY_KEY, &key, nullptr);
        EXPECT_TRUE(Code(r) == 32 || Code(r) == 27 || (r == 0 && o.objectId == REUSED_ID))
            << "locked read of key " << REUSED_KEY << ": " << U8(LastError(q));
        // The locked word search where the index first holds the added objects (an unlocked
        // search finds them; the table file may not): at later points their stamps make it
        // retry until it gives up, which takes seconds.
        long long count = -1;
        ASSERT_EQ(q.SearchIndex(tableId, BY_WORDS, nullptr, "alpha", Q::Mode(0), &count), 0u) << U8(LastError(q));
        if (count == 9 && !searchedAhead) {
            searchedAhead = true;
            const uint64_t s =
                q.SearchIndex(tableId, BY_WORDS, nullptr, "alpha", static_cast<Q::Mode>(LOCK_FOUND), &count);
            EXPECT_TRUE(s == 0 || Code(s) == 27) << "locked word search: " << U8(LastError(q));
        }

        close(release);
        EXPECT_EQ(process_test::WaitChild(holder), 0);
        LookAfterRecovery(q);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
    }

    Folder folder{"recoveryelsewhere"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    uint64_t flushes = 0;
    bool searchedAhead = false; // the locked word search ran with the added objects indexed
};

TEST_P(RecoveryElsewhere, LockedReadsWaitForTheRecoveryOfADeadCommit) {
    for (uint64_t k = 1; k <= flushes; ++k) {
        SCOPED_TRACE("committer killed after flush " + std::to_string(k) + " of " + std::to_string(flushes));
        KillAndRead(k);
        if (HasFailure()) return;
    }
    EXPECT_TRUE(searchedAhead) << "no kill point left the added objects in the index";
}

INSTANTIATE_TEST_SUITE_P(Commits, RecoveryElsewhere, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CyclicalLog" : "SingleLog");
                         });

} // namespace recovery_elsewhere


// A commit whose table-file update journals more entries than one write of the journal holds
// (its journal goes out in several writes before one flush): rewrites of many objects into
// larger records and adds, and adds alone.  Stopped by a loss of power right before each flush
// from its stamps on, with half of the unflushed changes kept (a journal of which only its
// first write reached the disk among them), the next opener finds every object
// before or after the commit, after it once the log block was complete, and a table that
// passes the checker.
namespace large_update {

using ixf_test::RunChild;
using platform_test::Crash;
using platform_test::FaultPlan;

// Either change journals more object entries than one write of a table file's journal takes
// (1600 entries).
struct Update {
    int32_t stored;  // objects before the commit, IDs 1 to stored
    bool rewrite;    // the commit rewrites each of them into a larger record
    int32_t added;   // and adds this many
    const char* name;
};

void PrintTo(const Update& update, std::ostream* out) { *out << update.name; }

using Model = std::map<uint64_t, std::pair<int32_t, std::string>>;

std::string OldText(int32_t n) { return std::string(12 + n % 7, static_cast<char>('a' + n % 26)); }
std::string NewText(int32_t n) { return "rewritten " + std::string(40 + n % 9, static_cast<char>('A' + n % 26)); }

FaultPlan stopPlan;
std::string completeMark; // written once the log block is complete
bool counting = false;

// Counting starts with the first table's stamps (the journal of a rewrite goes out with them)
// or, for a commit without stamps, with the complete log block.
void Count(commit_test::Point point) {
    if (point == commit_test::Point::BlockComplete) std::ofstream(completeMark) << "";
    if (point != commit_test::Point::StampsWritten && point != commit_test::Point::BlockComplete) return;
    if (counting) return;
    counting = true;
    platform_test::ResetCounters();
    platform_test::TrackChanges(true);
    if (stopPlan.at) platform_test::SetFaultPlan(stopPlan);
}

class LargeUpdateCrash : public ::testing::TestWithParam<Update> {
protected:
    const int32_t STORED = GetParam().stored;
    const int32_t ADDED = GetParam().added;

    void SetUp() override {
        path = folder.Database();
        completeMark = folder.File("meta/complete");
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        nOffset = spec.Field(0).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 1; n <= STORED; ++n) {
            Q::Object o{};
            ASSERT_EQ(q.NewObject(tableId, &o, 0), 0u);
            ASSERT_EQ(fixtures::PutIntAndText(q, tableId, &o, nOffset, n, OldText(n)), 0u);
            ASSERT_EQ(q.AddObject(tableId, &o, 0), 0u);
            before[o.objectId] = {n, OldText(n)};
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
        std::filesystem::create_directories(snapshot);
        std::filesystem::create_directories(folder.File("meta"));
        ReplaceFiles(folder.path(), snapshot);
        after = before;
        if (GetParam().rewrite) {
            for (auto& [id, object] : after) object.second = NewText(object.first);
        }
        for (int32_t k = 1; k <= ADDED; ++k) after[static_cast<uint64_t>(STORED + k)] = {STORED + k, NewText(STORED + k)};
        ASSERT_EQ(Change(FaultPlan{}), 0);
        tracked = ReadTrackedCalls(folder.File("meta/calls.txt"));
        ASSERT_GT(tracked.size(), 5u);
        ASSERT_EQ(Judge(), 1);
    }
    void TearDown() override {
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str());
    }

    // From the snapshot: 86 stopped (or the codes of platform_test for a plan that cannot
    // apply); 0 committed (the full run leaves its tracked calls in meta/calls.txt); 3 not made.
    int Change(const FaultPlan& plan) {
        ReplaceFiles(snapshot, folder.path());
        std::filesystem::remove(completeMark);
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tableId)) return 3;
            for (int32_t n = 1; GetParam().rewrite && n <= STORED; ++n) {
                Q::Object o{};
                if (q.ReadObject(tableId, n, &o) || fixtures::PutIntAndText(q, tableId, &o, nOffset, n, NewText(n)) ||
                    q.RewriteObject(tableId, &o))
                    return 3;
            }
            for (int32_t n = STORED + 1; n <= STORED + ADDED; ++n) {
                Q::Object o{};
                if (q.NewObject(tableId, &o, 0) || fixtures::PutIntAndText(q, tableId, &o, nOffset, n, NewText(n)) ||
                    q.AddObject(tableId, &o, 0))
                    return 3;
            }
            stopPlan = plan;
            counting = false;
            return CommitTracked(q, Count, folder.File("meta/calls.txt"));
        });
    }

    // The next opener: 0 before the commit, 1 after it, -1 neither (a failure is recorded).
    int Judge() {
        Q q;
        EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        Model found;
        for (uint64_t id = 1; id <= static_cast<uint64_t>(STORED + ADDED); ++id) {
            Q::Object o{};
            if (q.ReadObject(tableId, static_cast<long long>(id), &o)) continue;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            found[id] = {n, o.variableData ? reinterpret_cast<const char*>(o.variableData) : ""};
        }
        std::map<uint32_t, db_check::TableContents> contents;
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, &contents), "");
        EXPECT_EQ(contents[tableId].objects.size(), found.size());
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        const int state = found == before ? 0 : found == after ? 1 : -1;
        EXPECT_NE(state, -1) << "the objects show neither the state before nor after the commit";
        return state;
    }

    ctl_test::Folder folder{"large_update"};
    std::string snapshot = folder.path() + "/snapshot";
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    Model before, after;
    std::vector<platform_test::TrackedCall> tracked;
};

TEST_P(LargeUpdateCrash, PowerLostBeforeEachFlush) {
    for (uint64_t k = 1; k < tracked.size(); ++k) {
        if (tracked[k].kind != platform_test::FAULT_FLUSH || tracked[k - 1].unflushed == 0) continue;
        const uint64_t unflushed = tracked[k - 1].unflushed;
        FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_ANY_CHANGE;
        plan.crash = Crash::PowerLoss;
        plan.keep = unflushed / 2; // a journal in two writes keeps its first
        SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(tracked.size()) +
                     ", keeping " + std::to_string(plan.keep) + " of " + std::to_string(unflushed));
        const int code = Change(plan);
        if (code == platform_test::NothingLostExit(plan)) continue;
        ASSERT_EQ(code, 86);
        const bool complete = std::filesystem::exists(completeMark);
        const int state = Judge();
        if (complete) {
            EXPECT_EQ(state, 1) << "the log block was complete";
        }
        ASSERT_FALSE(HasFailure());
    }
}

const Update UPDATES[] = {{1700, true, 20, "Rewrites"}, {20, false, 1700, "Adds"}};

INSTANTIATE_TEST_SUITE_P(Commits, LargeUpdateCrash, ::testing::ValuesIn(UPDATES),
                         [](const ::testing::TestParamInfo<Update>& info) { return std::string(info.param.name); });

} // namespace large_update

} // namespace
