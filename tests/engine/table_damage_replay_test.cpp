// A committed transaction that touched two tables, whose committer was killed once its block was
// complete, met by the next openers while one table file is damaged: the database opens, the
// other table takes the entry (in the first opener, in a process beside it, and after later
// changes and openings never a second time), the damaged table answers its corruption code in
// every process, and once its file is mended it holds the entry, once: mended with the database
// open or closed, after the first opener ended at any point of its recovery, and with the
// member recovered at start-up or beside an open database.  While the member waits, it is no
// dead member to recover for a read that meets other damage, and the switch to cyclical
// logging (which drops the single log) is refused.  A damaged table's indexes answer its code
// too, hold nothing of the entry while it waits, and take it with the table file once mended,
// also in a process that read them before the death.  Under cyclical logging the block is never
// rewritten: the damage stops the opening until it is mended.  While a table waits, tables are
// created, attached, removed and changed, the waiting member's slot going along (also when the
// change is ended anywhere), and removing the waiting table itself frees the member.
#include "core/controlfile.h"
#include "core/frame.h"
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace damage_replay {

using namespace ctl_test;
using Q = CQuarnix;

constexpr int32_t ADDED = 100, REWRITTEN = -1;
constexpr long long DELETED = 2; // t's object the commit deletes when t is indexed
constexpr long long LISTED = 3; // t's object deleted before the commit by TwoTables(_, true)
constexpr size_t SCHEMA_SIZE_AT = 12; // the table file header's schema block size

// The tables "t" and "u" {INT32 n, ASTR text}, each with objects 1 to 5, closed; the files kept
// as bytes.  cyclical: under cyclical logging.  listed: t's object 3 deleted (its deleted-ID
// list holds 3, which the commit's add of t then takes).  indexed: t has a unique B+Tree on n
// (index 1) and a word index on the text (index 2), and the commit also deletes t's object 2.
struct TwoTables {
    explicit TwoTables(bool cyclical = false, bool listed = false, bool withIndexes = false)
        : folder("damage_replay"), indexed(withIndexes) {
        path = folder.Database();
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        std::vector<table_test::IndexDesc> indexes;
        if (indexed) indexes = {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}};
        table_test::SchemaSpec t(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, indexes);
        EXPECT_EQ(q.CreateTable(&t.schema, &tId), 0u);
        nOffset = t.Field(0).offset;
        table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
        EXPECT_EQ(q.CreateTable(&u.schema, &uId), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tId), 0u);
        EXPECT_EQ(q.OpenTable(uId), 0u);
        for (int32_t n = 1; n <= 5; ++n) {
            EXPECT_EQ(fixtures::AddIntAndText(q, tId, nOffset, n, "t" + std::to_string(n)), 0u);
            EXPECT_EQ(fixtures::AddIntAndText(q, uId, nOffset, n, "u" + std::to_string(n)), 0u);
        }
        if (listed) {
            Q::Object o{};
            EXPECT_EQ(q.DeleteObject(tId, LISTED, &o), 0u);
            tAdded = LISTED;
        }
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        files = Take();
    }
    ~TwoTables() {
        for (const char* name : {"t.qst", "u.qst"})
            platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path(name).c_str()).c_str());
    }

    // The database's files as bytes, and back.
    std::map<std::string, Bytes> Take() {
        std::map<std::string, Bytes> taken;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.is_regular_file()) taken[entry.path().string()] = ReadAll(entry.path().string());
        return taken;
    }
    void Restore(const std::map<std::string, Bytes>& taken) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.is_regular_file() && !taken.contains(entry.path().string())) std::filesystem::remove(entry.path());
        for (const auto& [name, bytes] : taken) WriteAll(name, bytes);
    }
    void Restore() { Restore(files); }

    // In a child: adds {100} to both tables, rewrites object 1 of t as {-1} (and when indexed
    // deletes t's object 2) and commits, ended right after the commit's k-th flush.  STOPPED when it was ended there.  u's entry holds
    // the added object alone: a replay of it meets nothing that shows it applied before.
    int Commit(uint64_t k) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tId) ||
                q.OpenTable(uId))
                return 3;
            for (unsigned table : {tId, uId})
                if (fixtures::AddIntAndText(q, table, nOffset, ADDED, "added") ||
                    (table == tId && fixtures::RewriteIntAndText(q, table, 1, nOffset, REWRITTEN, "rewritten")) ||
                    (table == tId && indexed && q.DeleteObject(table, DELETED, nullptr)))
                    return 4;
            platform_test::FaultPlan plan;
            plan.at = k;
            plan.calls = platform_test::FAULT_FLUSH;
            platform_test::SetFaultPlan(plan);
            const uint64_t r = q.CommitTransaction(true);
            platform_test::SetFaultPlan({});
            return r == 0 ? 0 : 5;
        }));
    }

    // The n of the table's object (0 when it is not there), or the failure of the read.
    uint64_t N(Q& q, unsigned table, long long id, int32_t* n) {
        Q::Object o{};
        *n = 0;
        const uint64_t r = q.ReadObject(table, id, &o);
        if (r == EngineResult(ENGINE_NO_OBJECT) || r == EngineResult(ENGINE_NO_KEY)) return 0; // deleted, not issued
        if (r == 0) std::memcpy(n, o.data + nOffset, 4);
        return r;
    }

    // What a process with an open shared transaction finds: 0 when u holds the commit (object 6
    // only with uAdded) and t answers its corruption code (damaged) or holds the commit once.
    int Judge(Q& q, bool uAdded, bool damaged) {
        int32_t n = 0;
        if (q.OpenTable(uId)) return 20;
        if (N(q, uId, 1, &n) || n != 1) return 21;
        if (N(q, uId, 6, &n) || n != (uAdded ? ADDED : 0)) return 22;
        if (N(q, uId, 7, &n) || n != 0) return 23;
        const uint64_t open = q.OpenTable(tId);
        if (damaged) return open == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 24;
        if (open) return 25;
        if (N(q, tId, 1, &n) || n != REWRITTEN) return 26;
        if (N(q, tId, tAdded, &n) || n != ADDED) return 27;
        if (N(q, tId, 7, &n) || n != 0) return 28;
        return 0;
    }

    // In a child: opens the database, begins a shared transaction and judges.
    int Check(bool uAdded, bool damaged, const std::function<uint64_t(Q&)>& then = {}) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 10;
            if (q.BeginTransaction(Q::SHARED, 5000)) return 11;
            int code = Judge(q, uAdded, damaged);
            if (code == 0 && then && then(q)) code = 12;
            q.EndTransaction();
            q.CloseDatabase();
            return code;
        }));
    }

    Folder folder;
    bool indexed;
    std::u16string path;
    unsigned tId = 0, uId = 0;
    uint32_t nOffset = 0;
    long long tAdded = 6; // the ID the commit's add of t takes
    std::map<std::string, Bytes> files;
};

// A process that opens the database first, judges as `first` in a transaction, keeps the
// database open without one until the word of the test, then judges as `second` in a new
// transaction and ends with the result.
class Holder {
public:
    Holder(TwoTables& db, std::function<int(Q&)> first, std::function<int(Q&)> second) {
        if (!pipes_.Ok()) return;
        pid_ = process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 30;
            const char step = static_cast<char>(first(q));
            q.EndTransaction(); // its object locks go
            pipes_.Pause(step);
            if (step) return 31;
            if (q.BeginTransaction(Q::SHARED, 5000)) return 32;
            const int code = second(q);
            q.EndTransaction();
            q.CloseDatabase();
            return code;
        });
        pipes_.ForkedChild();
    }
    // The first judgement (-1 when the holder did not give one).
    int First() { return pid_ > 0 ? pipes_.Paused() : -1; }
    int Finish() {
        pipes_.Release();
        return process_test::WaitChild(pid_);
    }

private:
    process_test::PausePipes pipes_;
    pid_t pid_ = -1;
};

// The commit's first stop after which the next opener finds it: the block's head is durable
// and nothing of it is applied yet (0 when no stop did so; the failure is recorded).  The
// files are as TwoTables made them afterwards.
uint64_t CommittedStop(TwoTables& db) {
    for (uint64_t k = 1; k < 60; ++k) {
        db.Restore();
        EXPECT_EQ(db.Commit(k), STOPPED);
        int32_t n = 0;
        const int found = process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.uId)) return 3;
            return db.N(q, db.uId, 6, &n) ? 4 : n == ADDED ? 1 : 0;
        }));
        EXPECT_TRUE(found == 0 || found == 1) << found;
        db.Restore();
        if (found) return k;
    }
    ADD_FAILURE() << "no stop left a complete block";
    return 0;
}

// Damages t's file (its header's schema size): the bytes of the file as they were.
Bytes DamageT(TwoTables& db) {
    const std::string tFile = db.folder.File("t.qst");
    const Bytes good = ReadAll(tFile);
    Bytes bad = good;
    bad[SCHEMA_SIZE_AT] ^= 8;
    WriteAll(tFile, bad);
    return good;
}

// The commit stopped at its first such stop again, and t's file damaged: the bytes of t's file
// as they were (none when no stop left a complete block).
Bytes StopCommitAndDamageT(TwoTables& db) {
    const uint64_t k = CommittedStop(db);
    if (k == 0) return {};
    EXPECT_EQ(db.Commit(k), STOPPED);
    return DamageT(db);
}

// Mends the byte of t's file that StopCommitAndDamageT changed.
void MendT(TwoTables& db, const Bytes& good) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes mended = ReadAll(tFile);
    mended[SCHEMA_SIZE_AT] = good[SCHEMA_SIZE_AT];
    WriteAll(tFile, mended);
}

// In a process's transaction: deletes u's object that the dead member's block added, and
// commits.
uint64_t DeleteAdded(TwoTables& db, Q& q) {
    Q::Object o{};
    if (uint64_t r = q.DeleteObject(db.uId, 6, &o)) return r;
    return q.CommitTransaction(true);
}

// After DeleteAdded: the object stays deleted; t's file is mended while no process has the
// database open, and the next openers find t's entry applied, once.
void MendWhileClosed(TwoTables& db, const Bytes& good) {
    EXPECT_EQ(db.Check(false, true), 0);
    MendT(db, good);
    EXPECT_EQ(db.Check(false, false), 0);
    EXPECT_EQ(db.Check(false, false), 0);
}

// DeleteAdded in a new process, then MendWhileClosed.
void DeleteAddedThenMendWhileClosed(TwoTables& db, const Bytes& good) {
    EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
    MendWhileClosed(db, good);
}

TEST(TableDamage, ADamagedTableFileKeepsItsEntryAndCostsOnlyItself) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    {
        // The first opener replays the block but t's entry; a process beside it finds the same,
        // and a commit there deletes u's added object.
        Holder holder(db, [&](Q& q) { return db.Judge(q, true, true); }, [&](Q& q) { return db.Judge(q, false, true); });
        ASSERT_EQ(holder.First(), 0);
        EXPECT_EQ(db.Check(true, true), 0);
        EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
        EXPECT_EQ(holder.Finish(), 0);
    }
    // Opened first again, still damaged: u's deleted object stays deleted.
    EXPECT_EQ(db.Check(false, true), 0);
    {
        // Mended while the database is open: the next process applies t's entry.
        Holder holder(db, [&](Q& q) { return db.Judge(q, false, true); }, [&](Q& q) { return db.Judge(q, false, false); });
        ASSERT_EQ(holder.First(), 0);
        MendT(db, good);
        EXPECT_EQ(db.Check(false, false), 0);
        EXPECT_EQ(holder.Finish(), 0);
    }
    // Once, in every later process.
    EXPECT_EQ(db.Check(false, false), 0);
    EXPECT_EQ(db.Check(false, false), 0);
}

// Mended while no process has the database open: the block the first opener left holds t's
// entry alone, so the next opener applies that and nothing else again.
TEST(TableDamage, ATableFileMendedWhileClosedTakesItsEntryOnceAndNothingElseAgain) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(db.Check(true, true), 0);
    DeleteAddedThenMendWhileClosed(db, good);
}

// The calls tracked so far: 'f' a flush, 'c' another change of a file.
Bytes CallKinds() {
    Bytes kinds;
    for (const platform_test::TrackedCall& call : platform_test::TrackedCalls())
        kinds.push_back(call.kind == platform_test::FAULT_FLUSH ? 'f' : 'c');
    return kinds;
}

// Each counted call of a run (kinds: 'f' a flush, 'c' another change) as a fault point in turn:
// killed after every call; power lost, keeping a subset of the unflushed writes, before each run
// of flushes that follows a change and after the last call.  For each: restore() the files,
// run(plan) the work under the plan in a child (whose exit code says the fault point was
// reached), then judge().  Stops at the first failure.
void EndAfterEachCall(const Bytes& kinds, const std::function<void()>& restore,
                      const std::function<int(const platform_test::FaultPlan&)>& run,
                      const std::function<void()>& judge) {
    const uint32_t units[] = {0, 512, 4096};
    for (uint64_t at = 1; at <= kinds.size(); ++at)
        for (const platform_test::Crash crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLossSubset}) {
            const bool power = crash == platform_test::Crash::PowerLossSubset;
            if (power && at < kinds.size() && !(kinds[at] == 'f' && kinds[at - 1] != 'f')) continue;
            SCOPED_TRACE((power ? "power lost after call " : "killed after call ") + std::to_string(at) + " of " +
                         std::to_string(kinds.size()));
            restore();
            platform_test::FaultPlan plan;
            plan.at = at;
            plan.calls = platform_test::FAULT_ANY_CHANGE;
            plan.exitCode = STOPPED;
            plan.crash = crash;
            plan.seed = at * 1000003 + 1;
            plan.pieceUnit = units[at % 3];
            const int code = run(plan);
            ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
            judge();
            if (::testing::Test::HasFailure()) return;
        }
}

// The first opener's recovery ended (killed, or its power lost keeping a subset of its unflushed
// writes) after each of its calls that change a file, u's entry applied or not and the block
// rewritten or not: the next opener finds u with the commit once and t damaged, and after a
// commit that deletes u's added object and t's file mended while closed, t with the commit
// once and the deleted object still deleted.
TEST(TableDamage, AnOpenerEndedWhileItLeavesADamagedTablesEntryLosesNothingAndRepeatsNothing) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    const std::map<std::string, Bytes> stopped = db.Take();
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    // The opener's calls, counted once without a fault.
    ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
        platform_test::TrackChanges(true);
        Q q;
        if (q.OpenDatabase(db.path.c_str())) return 3;
        WriteAll(callsFile, CallKinds());
        return 0;
    })), 0);
    const Bytes kinds = ReadAll(callsFile);
    ASSERT_GT(kinds.size(), 2u);
    EndAfterEachCall(
        kinds, [&] { db.Restore(stopped); },
        [&](const platform_test::FaultPlan& plan) {
            return process_test::WaitChild(process_test::Spawn([&] {
                platform_test::TrackChanges(true);
                platform_test::SetFaultPlan(plan);
                Q q;
                q.OpenDatabase(db.path.c_str());
                return 3; // the fault point was not reached
            }));
        },
        [&] {
            EXPECT_EQ(db.Check(true, true), 0);
            DeleteAddedThenMendWhileClosed(db, good);
        });
}

// The dead member recovered by a process beside another that holds the database open (not the
// start-up recovery): the block is rewritten there as well, and once t's file is mended while
// the database is closed, t's entry alone is applied.
TEST(TableDamage, ARecoveryBesideAnOpenDatabaseRewritesTheBlockToo) {
    TwoTables db;
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    Bytes good;
    {
        Holder holder(db, [](Q&) { return 0; }, [](Q&) { return 0; });
        ASSERT_EQ(holder.First(), 0);
        ASSERT_EQ(db.Commit(k), STOPPED);
        good = DamageT(db);
        EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
        EXPECT_EQ(holder.Finish(), 0);
    }
    MendWhileClosed(db, good);
}

// A process whose transaction began before the committer died, and that opens t only once its
// file is mended (another process having recovered the member meanwhile, t's entry held back):
// the waiting entry is applied before the process's own add, which takes the next ID, and the
// commit's objects of t stay as the dead member committed them.
TEST(TableDamage, ATransactionBegunBeforeTheDeathTakesTheWaitingEntryBeforeItsOwnAdd) {
    TwoTables db;
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    constexpr int32_t OWN = 200;
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const pid_t pid = process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 30;
        pipes.Pause(0);
        if (q.OpenTable(db.tId)) return 31;
        if (fixtures::AddIntAndText(q, db.tId, db.nOffset, OWN, "own") || q.CommitTransaction(true)) return 32;
        q.EndTransaction();
        q.CloseDatabase();
        return 0;
    });
    pipes.ForkedChild();
    ASSERT_EQ(pipes.Paused(), 0);
    ASSERT_EQ(db.Commit(k), STOPPED);
    const Bytes good = DamageT(db);
    EXPECT_EQ(db.Check(true, true), 0);
    MendT(db, good);
    pipes.Release();
    EXPECT_EQ(process_test::WaitChild(pid), 0);
    const int found = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId)) return 40;
        int32_t n = 0;
        if (db.N(q, db.tId, 1, &n) || n != REWRITTEN) return 41;
        if (db.N(q, db.tId, 6, &n) || n != ADDED) return 42;
        if (db.N(q, db.tId, 7, &n) || n != OWN) return 43;
        return 0;
    }));
    EXPECT_EQ(found, 0);
}

// Makes the stored record of u's object id unreadable (its object length past its block): a
// read of the object answers u's corruption code.
void CutURecord(TwoTables& db, uint32_t id) {
    const std::string uFile = db.folder.File("u.qst");
    Bytes bytes = ReadAll(uFile);
    uint32_t base = 0;
    ASSERT_GE(bytes.size(), 12u);
    std::memcpy(&base, bytes.data() + 8, 4);
    uint64_t record = 0;
    ASSERT_GE(bytes.size(), base + 12ull * id + 8);
    std::memcpy(&record, bytes.data() + base + 12ull * id, 8);
    ASSERT_GE(bytes.size(), record + 8);
    const uint32_t past = 0xFFFFFFFF;
    std::memcpy(bytes.data() + record + 4, &past, 4);
    WriteAll(uFile, bytes);
}

// A process whose dead member waits for a damaged table, and that meets damage of its own in
// another table with no other process open: the read answers that table's corruption code, as
// without the waiting member, instead of taking the waiting member for a dead one to recover
// first, again and again (each recovery leaves it waiting) without end.
TEST(TableDamage, AWaitingMemberIsNoDeadMemberForAReadThatMeetsDamage) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    CutURecord(db, 2);
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.uId)) return 3;
        int32_t n = 0;
        if (db.N(q, db.uId, 6, &n) || n != ADDED) return 4; // the waiting member's other entry
        return db.N(q, db.uId, 2, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 5;
    }));
    EXPECT_EQ(code, 0);
}

// The switch to cyclical logging deletes the single log, which holds the block of a member that
// waits for a damaged table (and a cyclical start-up would pass over the member, whose slot has
// no commit mark): it is refused with the damage's code while the member waits, the setting
// stays, and the mended table takes its entry.
TEST(TableDamage, TheSwitchToCyclicalLoggingWaitsForAWaitingMember) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        const uint64_t r = q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1);
        long long cyclical = -1;
        if (q.GetDatabaseParameter(Q::CYCLICAL_LOGGING, &cyclical, 0)) return 4;
        if (q.EndTransaction() || q.CloseDatabase()) return 5;
        if (r != EngineResult(ENGINE_CORRUPT_TABLE)) return 6;
        return cyclical == 0 ? 0 : 7;
    }));
    EXPECT_EQ(code, 0);
    MendT(db, good);
    EXPECT_EQ(db.Check(true, false), 0);
}

// Under cyclical logging the block stays in its numbered file as written (replication reads
// it so): a damaged table file stops the opening until it is mended, and then the whole block
// is applied, once.
TEST(TableDamage, UnderCyclicalLoggingADamagedTableFileStopsTheOpeningUntilMended) {
    TwoTables db(true);
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(db.Check(true, true), 10);
    MendT(db, good);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
}

// ----- damage past the table file's header --------------------------------------------------

// Where t's file is damaged past its header, at what the commit's entry of t reads there.
enum class PastHeader {
    RewrittenRecord, // the block size of object 1's record (the entry rewrites it), past the area
    RewrittenEntry,  // object 1's ID entry: its record offset past the file
    ListedEntry,     // the deleted-ID list's entry of 3 (the entry's add takes it): no longer deleted
    DeletedRecord,   // the block size of object 2's record (the indexed entry deletes it), past the area
};

// Bytes of t's file that a damage changed, and what they held.
struct Changed {
    size_t at = 0;
    Bytes good;
};

Changed DamagePastHeader(TwoTables& db, PastHeader kind) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes bytes = ReadAll(tFile);
    uint32_t base = 0; // the object-ID table base: the entry of ID n at base + 12 n
    std::memcpy(&base, bytes.data() + 8, 4);
    uint64_t record = 0;
    std::memcpy(&record, bytes.data() + base + 12 * (kind == PastHeader::DeletedRecord ? DELETED : 1), 8);
    Changed changed;
    Bytes bad;
    switch (kind) {
        case PastHeader::RewrittenRecord:
        case PastHeader::DeletedRecord:
            changed.at = record;
            bad = {0xF0, 0xFF, 0xFF, 0x7F};
            break;
        case PastHeader::RewrittenEntry:
            changed.at = base + 12;
            bad = {0, 0, 0, 0, 0, 0, 0x10, 0};
            break;
        case PastHeader::ListedEntry:
            changed.at = base + 12 * LISTED;
            bad = {1, 0, 0, 0, 0, 0, 0, 0};
            break;
    }
    changed.good.assign(bytes.begin() + changed.at, bytes.begin() + changed.at + bad.size());
    std::copy(bad.begin(), bad.end(), bytes.begin() + changed.at);
    WriteAll(tFile, bytes);
    return changed;
}

void Mend(TwoTables& db, const Changed& changed) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes bytes = ReadAll(tFile);
    std::copy(changed.good.begin(), changed.good.end(), bytes.begin() + changed.at);
    WriteAll(tFile, bytes);
}

// After Judge found t damaged (its open answered 55): t's calls answer the same, a read of an
// object the entry does not touch and an add alike (0 when they do).
uint64_t TWaits(TwoTables& db, Q& q) {
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    int32_t n = 0;
    if (db.N(q, db.tId, 2, &n) != damaged) return 1;
    if (fixtures::AddIntAndText(q, db.tId, db.nOffset, 7, "late") != damaged) return 2;
    return 0;
}

// The commit's entry of t meets damage past t's header (a record it rewrites, the ID entry of
// that record, the deleted-ID list it takes an ID from), found before anything of the entry
// is applied: the database opens, u holds the commit, t answers its corruption code to every
// call in the first opener and in a process beside it, and once the bytes are mended (the
// database open) the next recovery applies t's entry, once.
TEST(TableDamage, DamagePastATableFilesHeaderKeepsTheEntryWaitingAndCostsOnlyThatTable) {
    struct Case {
        const char* name;
        PastHeader kind;
        bool listed;
    };
    const Case cases[] = {
        {"a record the entry rewrites", PastHeader::RewrittenRecord, false},
        {"the ID entry of a record the entry rewrites", PastHeader::RewrittenEntry, false},
        {"the deleted-ID list the entry takes an ID from", PastHeader::ListedEntry, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db(false, c.listed);
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k), STOPPED);
        const Changed changed = DamagePastHeader(db, c.kind);
        {
            Holder holder(
                db, [&](Q& q) { return db.Judge(q, true, true) ? 40 : static_cast<int>(TWaits(db, q)); },
                [&](Q& q) { return db.Judge(q, true, false); });
            ASSERT_EQ(holder.First(), 0);
            EXPECT_EQ(db.Check(true, true, [&](Q& q) { return TWaits(db, q); }), 0);
            EXPECT_EQ(db.Check(true, true), 0);
            Mend(db, changed);
            EXPECT_EQ(db.Check(true, false), 0);
            EXPECT_EQ(holder.Finish(), 0);
        }
        EXPECT_EQ(db.Check(true, false), 0);
        if (HasFailure()) return;
    }
}

// A process whose transaction began (t open and read) before the committer died, while
// another process recovers the member and leaves t's entry waiting for a damaged record: its
// next read of t answers t's corruption code, a commit of an add to t is refused with it too
// (and aborted), u holds the commit; once mended, t's entry is applied, once.
TEST(TableDamage, ATransactionBegunBeforeTheDeathFindsATableWaitingForItsEntry) {
    TwoTables db;
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const pid_t pid = process_test::Spawn([&] {
        Q q;
        int32_t n = 0;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId) ||
            q.OpenTable(db.uId) || db.N(q, db.tId, 2, &n) || n != 2)
            return 30;
        pipes.Pause(0);
        // An add before the process learns of the entry goes ahead; its commit learns of it.
        const uint64_t added = fixtures::AddIntAndText(q, db.tId, db.nOffset, 7, "late");
        if (added != 0 && added != damaged) return 31;
        if (added == 0 && q.CommitTransaction(true) != damaged) return 32;
        if (db.N(q, db.tId, 2, &n) != damaged) return 33;
        if (db.N(q, db.uId, 6, &n) || n != ADDED) return 34;
        q.EndTransaction();
        q.CloseDatabase();
        return 0;
    });
    pipes.ForkedChild();
    ASSERT_EQ(pipes.Paused(), 0);
    ASSERT_EQ(db.Commit(k), STOPPED);
    const Changed changed = DamagePastHeader(db, PastHeader::RewrittenRecord);
    EXPECT_EQ(db.Check(true, true), 0);
    pipes.Release();
    EXPECT_EQ(process_test::WaitChild(pid), 0);
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
}

// ----- a waiting table with indexes -------------------------------------------------------

// t's index file.
Bytes TIndexFile(TwoTables& db) { return ReadAll(db.folder.File("t.qsi")); }

// The objects t's word index finds for a word (-1 when the search fails).
long long Words(TwoTables& db, Q& q, const char* word) {
    long long count = -1;
    if (q.SearchIndex(db.tId, 2, nullptr, word, static_cast<Q::Mode>(0), &count)) return -1;
    return count;
}

// The ID of t's object with key n in its B+Tree (0 when no object has it), or the failure.
uint64_t KeyOwner(TwoTables& db, Q& q, int32_t n, long long* id) {
    Q::Object o{};
    *id = 0;
    const uint64_t r = q.ReadObject(db.tId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &n, nullptr);
    if (r == EngineResult(ENGINE_NO_KEY)) return 0;
    if (r == 0) *id = o.objectId;
    return r;
}

// While t waits for its entry: t's index reads (a word search, a key search, the first key)
// answer t's corruption code, or where t's open answered it for a damaged header the code of
// a table not open (0 when they do).
int TIndexesWait(TwoTables& db, Q& q, bool opened = true) {
    const uint64_t damaged = EngineResult(opened ? ENGINE_CORRUPT_TABLE : ENGINE_TABLE_NOT_OPEN);
    long long count = 0;
    if (q.SearchIndex(db.tId, 2, nullptr, "t3", static_cast<Q::Mode>(0), &count) != damaged) return 50;
    long long id = 0;
    if (KeyOwner(db, q, 3, &id) != damaged) return 51;
    Q::Object o{};
    if (q.ReadObject(db.tId, static_cast<Q::Mode>(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr) != damaged) return 52;
    return 0;
}

// Once t holds the commit (Judge found it so): t's indexes agree with its objects - the added
// and rewritten keys and words are found, the deleted and old ones are not, an untouched one
// is - and the database passes the checker with t's objects 1, 3, 4, 5 and 6 (0 when so).
int TIndexesHoldTheCommit(TwoTables& db, Q& q) {
    const struct {
        int32_t n;
        long long id;
    } keys[] = {{ADDED, 6}, {REWRITTEN, 1}, {3, 3}, {1, 0}, {2, 0}};
    for (const auto& key : keys) {
        long long id = -1;
        if (KeyOwner(db, q, key.n, &id) || id != key.id) return 60;
    }
    const struct {
        const char* word;
        long long count;
    } words[] = {{"added", 1}, {"rewritten", 1}, {"t3", 1}, {"t1", 0}, {"t2", 0}};
    for (const auto& word : words)
        if (Words(db, q, word.word) != word.count) return 61;
    std::map<uint32_t, db_check::TableContents> contents;
    const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", {db.tId, db.uId}, &contents);
    if (!found.empty()) {
        std::fprintf(stderr, "checker: %s\n", found.c_str());
        return 62;
    }
    std::vector<uint64_t> ids;
    for (const auto& [id, object] : contents[db.tId].objects) ids.push_back(id);
    return ids == std::vector<uint64_t>{1, 3, 4, 5, 6} ? 0 : 63;
}

// t with a unique B+Tree and a word index, the commit's entry of t adding, rewriting (its key
// and words) and deleting objects, and t's file damaged in its header or past it where the
// entry reads: while the entry waits, t's index reads answer t's corruption code in a new
// process and in one whose transaction began (t's indexes read) before the committer died,
// and t's index file holds nothing of the entry; once t's file is mended, that process's next
// transaction applies the entry, once, in the index file as in the table file, and it and
// the next processes find the indexes agreeing with the objects.
TEST(TableDamage, AWaitingTablesIndexesAnswerItsCodeAndTakeTheEntryOnceWhenMended) {
    struct Case {
        const char* name;
        bool header;
        PastHeader kind;
    };
    const Case cases[] = {
        {"the header", true, PastHeader::RewrittenRecord},
        {"a record the entry rewrites", false, PastHeader::RewrittenRecord},
        {"the ID entry of a record the entry rewrites", false, PastHeader::RewrittenEntry},
        {"a record the entry deletes", false, PastHeader::DeletedRecord},
    };
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db(false, false, true);
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        const Bytes index = TIndexFile(db);
        process_test::PausePipes pipes;
        ASSERT_TRUE(pipes.Ok());
        const pid_t pid = process_test::Spawn([&] {
            Q q;
            long long id = 0;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId) ||
                q.OpenTable(db.uId) || Words(db, q, "t3") != 1 || KeyOwner(db, q, 3, &id) || id != 3)
                return 30;
            pipes.Pause(0);
            char step = static_cast<char>(TIndexesWait(db, q));
            int32_t n = 0;
            if (step == 0 && db.N(q, db.tId, 4, &n) != damaged) step = 31;
            if (step == 0 && (db.N(q, db.uId, 6, &n) || n != ADDED)) step = 32;
            q.EndTransaction();
            pipes.Pause(step);
            if (step) return static_cast<int>(step);
            // t mended: this process, which read t's indexes before the death, applies the
            // entry and reads them as they are now.
            if (q.BeginTransaction(Q::SHARED, 5000)) return 33;
            const int judged = db.Judge(q, true, false);
            const int code = judged ? 100 + judged : TIndexesHoldTheCommit(db, q);
            q.EndTransaction();
            q.CloseDatabase();
            return code;
        });
        pipes.ForkedChild();
        ASSERT_EQ(pipes.Paused(), 0);
        ASSERT_EQ(db.Commit(k), STOPPED);
        Bytes good;
        Changed changed;
        if (c.header)
            good = DamageT(db);
        else
            changed = DamagePastHeader(db, c.kind);
        EXPECT_EQ(db.Check(true, true, [&](Q& q) { return TIndexesWait(db, q, !c.header); }), 0);
        EXPECT_EQ(TIndexFile(db), index);
        pipes.Release();
        EXPECT_EQ(pipes.Paused(), 0);
        EXPECT_EQ(db.Check(true, true, [&](Q& q) { return TIndexesWait(db, q, !c.header); }), 0);
        EXPECT_EQ(TIndexFile(db), index);
        if (c.header)
            MendT(db, good);
        else
            Mend(db, changed);
        pipes.Release();
        EXPECT_EQ(process_test::WaitChild(pid), 0);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TIndexesHoldTheCommit(db, q); }), 0);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TIndexesHoldTheCommit(db, q); }), 0);
        if (HasFailure()) return;
    }
}

// ----- changes of the table list while a table waits ------------------------------------------

namespace waiting_list {

// The control file's member-slot offset (header word 16) and its size.
struct SlotTable {
    uint32_t offset = 0;
    uint64_t size = 0;
};
SlotTable SlotTableOf(TwoTables& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    SlotTable slots;
    if (control.size() >= 20) std::memcpy(&slots.offset, control.data() + 16, 4);
    slots.size = control.size();
    return slots;
}

// In an exclusive transaction of q: creates "v", creates "w" and removes it (its file stays),
// attaches w again and gives u a B+Tree on n.  0, or the number of the step that failed.
int ChangeTheList(TwoTables& db, Q& q) {
    table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
    table_test::SchemaSpec w(u"w", {{Q::INT32, 0, u"n"}});
    table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
    unsigned vId = 0, wId = 0;
    if (q.CreateTable(&v.schema, &vId)) return 1;
    if (q.CreateTable(&w.schema, &wId)) return 2;
    if (q.RemoveTable(wId, false)) return 3;
    if (q.AddTable(u"w", 0, nullptr, 0)) return 4;
    if (q.OpenTable(db.uId)) return 5;
    if (q.SetTableSchema(db.uId, &u.schema, nullptr, Q::Parameter{})) return 6;
    return 0;
}

// In a child: ChangeTheList in an exclusive transaction (its failing step + 10).
int ChangeTheListInAChild(TwoTables& db) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        if (const int step = ChangeTheList(db, q)) return 10 + step;
        return q.EndTransaction() || q.CloseDatabase() ? 4 : 0;
    }));
}

// With t waiting (its header damaged, or a record its entry rewrites), an exclusive transaction
// creates, removes and attaches tables and changes u's schema: each change carries the
// member's slot to the new slot table, so the next processes find the member and t still
// answers its code.  A process that learnt of the member before the changes (its slot
// elsewhere then) still refuses t after them, also where t's file opens and only the waiting
// entry refuses it; once t is mended every process finds t's entry applied, once, and the
// member is gone.
TEST(TableDamage, TheTableListChangesWhileATableWaitsAndTheWaitingEntryIsStillFound) {
    for (const bool header : {true, false}) {
        SCOPED_TRACE(header ? "header damaged" : "a rewritten record damaged");
        TwoTables db;
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k), STOPPED);
        Changed changed;
        Bytes good;
        if (header)
            good = DamageT(db);
        else
            changed = DamagePastHeader(db, PastHeader::RewrittenRecord);
        // Judged while t waits: where its file opens, its other calls answer the code too.
        const auto waits = [&](Q& q) { return db.Judge(q, true, true) ? 40 : header ? 0 : static_cast<int>(TWaits(db, q)); };
        const auto mend = [&] {
            if (header)
                MendT(db, good);
            else
                Mend(db, changed);
        };
        {
            // Both learn of the member before the changes; one judges again before the mend,
            // the other after it.
            Holder before(db, waits, waits);
            ASSERT_EQ(before.First(), 0);
            Holder after(db, waits, [&](Q& q) { return db.Judge(q, true, false); });
            ASSERT_EQ(after.First(), 0);
            const SlotTable old = SlotTableOf(db);
            EXPECT_EQ(old.size, old.offset + 8u);
            EXPECT_EQ(ChangeTheListInAChild(db), 0);
            const SlotTable moved = SlotTableOf(db);
            EXPECT_NE(moved.offset, old.offset);
            EXPECT_EQ(moved.size, moved.offset + 8u); // the waiting member's slot alone
            EXPECT_EQ(db.Check(true, true), 0);
            EXPECT_EQ(before.Finish(), 0);
            mend();
            EXPECT_EQ(after.Finish(), 0);
        }
        EXPECT_EQ(db.Check(true, false), 0);
        const SlotTable last = SlotTableOf(db);
        EXPECT_EQ(last.size, last.offset); // the member is gone
        if (HasFailure()) return;
    }
}

constexpr unsigned X_ID = 9; // a table "x" that the crash cases below find listed

// A change of the list in an exclusive transaction: prepare, then the change itself (the fault
// point counts the calls of the latter only).
struct ListChangeCase {
    const char* name;
    std::function<uint64_t(TwoTables&, Q&)> prepare;
    std::function<uint64_t(TwoTables&, Q&)> change;
};

uint64_t Nothing(TwoTables&, Q&) {
    return 0;
}

std::vector<ListChangeCase> ListChangeCases() {
    return {
        {"creation", Nothing,
         [](TwoTables&, Q& q) {
             table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
             return q.CreateTable(&v.schema, nullptr);
         }},
        {"removal", Nothing, [](TwoTables&, Q& q) { return q.RemoveTable(X_ID, true); }},
        {"schema change", [](TwoTables& db, Q& q) { return q.OpenTable(db.uId); },
         [](TwoTables& db, Q& q) {
             table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
             return q.SetTableSchema(db.uId, &u.schema, nullptr, Q::Parameter{});
         }},
    };
}

// A change of the list with t waiting (the creation of a table, the removal of another, a
// schema change of u), ended after each of its calls that change a file (killed; and with its
// power lost, keeping a subset of its unflushed writes, before each run of flushes and after
// the last call): the next opener, with t mended meanwhile, finishes or rolls back the change,
// finds the member in its slot and applies t's entry, once.
TEST(TableDamage, AListChangeEndedAnywhereWhileATableWaitsKeepsTheWaitingMembersSlot) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db);
    ASSERT_FALSE(good.empty());
    // The member waits, no process is open, and x is listed.
    EXPECT_EQ(db.Check(true, true), 0);
    ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        table_test::SchemaSpec x(u"x", {{Q::INT32, 0, u"n"}});
        x.schema.tableId = X_ID;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        if (q.CreateTable(&x.schema, nullptr)) return 4;
        return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
    })), 0);
    const std::map<std::string, Bytes> waiting = db.Take();
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    for (const ListChangeCase& c : ListChangeCases()) {
        SCOPED_TRACE(c.name);
        // plan null: the change's calls are counted into callsFile.
        const auto run = [&](const platform_test::FaultPlan* plan) {
            return process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
                if (c.prepare(db, q)) return 4;
                platform_test::TrackChanges(true);
                if (plan) platform_test::SetFaultPlan(*plan);
                if (c.change(db, q)) return 5;
                if (plan) return 6; // the fault point was not reached
                WriteAll(callsFile, CallKinds());
                return 0;
            }));
        };
        db.Restore(waiting);
        ASSERT_EQ(run(nullptr), 0);
        const Bytes kinds = ReadAll(callsFile);
        ASSERT_GT(kinds.size(), 4u);
        EndAfterEachCall(
            kinds, [&] { db.Restore(waiting); }, [&](const platform_test::FaultPlan& plan) { return run(&plan); },
            [&] {
                // The next opener finishes or rolls back the change, finds the member in its slot
                // and applies t's entry; the slot goes.
                MendT(db, good);
                EXPECT_EQ(db.Check(true, false), 0);
                const SlotTable slots = SlotTableOf(db);
                EXPECT_EQ(slots.size, slots.offset);
            });
        if (HasFailure()) return;
    }
}

// Removing the waiting table (its header damaged), with or without its files, mends the wait:
// the member's entry names a table that is gone, so the member is recovered and its slot
// freed, u keeps the commit and the database is clean.
TEST(TableDamage, RemovingTheWaitingTableFreesItsMemberAndLeavesTheDatabaseClean) {
    for (const bool deleteFiles : {false, true}) {
        SCOPED_TRACE(deleteFiles ? "files deleted" : "files kept");
        TwoTables db;
        const Bytes good = StopCommitAndDamageT(db);
        ASSERT_FALSE(good.empty());
        EXPECT_EQ(db.Check(true, true), 0);
        const int removed = process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
            if (q.RemoveTable(db.tId, deleteFiles)) return 4;
            return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
        }));
        EXPECT_EQ(removed, 0);
        const SlotTable slots = SlotTableOf(db);
        EXPECT_EQ(slots.size, slots.offset);
        EXPECT_EQ(std::filesystem::exists(db.folder.File("t.qst")), !deleteFiles);
        for (const char* file : {"t.qst", "t.qsi", "t.qsm"}) {
            if (deleteFiles) {
                EXPECT_FALSE(std::filesystem::exists(db.folder.File(file))) << file;
            }
            std::filesystem::remove(db.folder.File(file)); // unlisted files fail the check
        }
        Q q;
        ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        EXPECT_EQ(q.OpenTable(db.tId), EngineResult(ENGINE_NO_TABLE));
        int32_t n = 0;
        EXPECT_EQ(q.OpenTable(db.uId), 0u);
        EXPECT_EQ(db.N(q, db.uId, 6, &n), 0u);
        EXPECT_EQ(n, ADDED);
        EXPECT_EQ(db_check::CheckDatabase(q, db.folder.path(), "db", {db.uId}, nullptr), "");
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
    }
}

// While t waits for a record its entry rewrites (its file opens), t's own schema change, which
// would replace its file, is refused with t's code, and a creation beside it goes on; t, mended,
// takes its entry once.  While the exclusive member waits (its mark at 36 is the journal's state
// word as well), no change of the list is staged.
TEST(TableDamage, AWaitingTablesSchemaChangeAndEveryChangeWhileTheExclusiveMemberWaitsStayRefused) {
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    TwoTables db;
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    ASSERT_EQ(db.Commit(k), STOPPED);
    const Changed changed = DamagePastHeader(db, PastHeader::RewrittenRecord);
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        if (q.OpenTable(db.tId) != damaged) return 4;
        table_test::SchemaSpec t(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
        if (q.SetTableSchema(db.tId, &t.schema, nullptr, Q::Parameter{}) != damaged) return 5;
        table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
        if (q.CreateTable(&v.schema, nullptr)) return 6;
        // The exclusive member waiting as well.
        MetaData* md = CQuarnixAccess::Record(q);
        md->deferredMembers.push_back({CONTROL_EXCLUSIVE_RANGE, 1, damaged, {db.uId}});
        table_test::SchemaSpec w(u"w", {{Q::INT32, 0, u"n"}});
        if (q.CreateTable(&w.schema, nullptr) != damaged) return 7;
        if (q.RemoveTable(db.uId, false) != damaged) return 8;
        md->deferredMembers.pop_back();
        return q.EndTransaction() || q.CloseDatabase() ? 9 : 0;
    }));
    EXPECT_EQ(code, 0);
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
}

} // namespace waiting_list

} // namespace damage_replay
