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
// also in a process that read them before the death.  (Cyclical logging: its own test file.)
// While a table waits, tables are
// created, attached, removed and changed, the waiting member's slot going along (also when the
// change is ended anywhere), and removing the waiting table itself frees the member.  A shared
// member and the exclusive member wait together for different tables, each applied once when its
// table is mended, and a transaction of mode 98 goes on beside the waiting exclusive member.
// While the exclusive member waits, the table list changes too: its mark comes back at the end
// of each change (also one ended anywhere), a lock-free reader finds it waiting beside a change
// left pending, and t's rebuild or removal ends its wait.  The rebuild of a waiting table may
// rename it and move its index folder, as for any table, also when ended at any of its writes.
#include "core/controlfile.h"
#include "core/frame.h"
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/damage_fixture.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "table/commithooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace damage_replay {

using namespace ctl_test;
using namespace damage_fixture;
using Q = CQuarnix;

constexpr int32_t REWRITTEN = -1;
constexpr long long DELETED = 2; // t's object the commit deletes when t is indexed
constexpr long long LISTED = 3; // t's object deleted before the commit by TwoTables(_, true)
constexpr size_t SCHEMA_SIZE_AT = 12; // the table file header's schema block size

// The tables "t" and "u" {INT32 n, ASTR text}, each with objects 1 to 5, closed; the files kept
// as bytes.  cyclical: under cyclical logging.  listed: t's object 3 deleted (its deleted-ID
// list holds 3, which the commit's add of t then takes).  indexed: t has a unique B+Tree on n
// (index 1) and a word index on the text (index 2), and the commit also deletes t's object 2.
struct TwoTables : TableFolder {
    explicit TwoTables(bool cyclical = false, bool listed = false, bool withIndexes = false)
        : TableFolder("damage_replay", {"t.qst", "u.qst", "f.qst", "t2.qst", "T.qst"}), indexed(withIndexes) {
        Q q;
        std::vector<table_test::IndexDesc> indexes;
        if (indexed) indexes = {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}};
        CreateAndAddObjects(q, cyclical, indexes);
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

    // The files as the database was made.
    using TableFolder::Restore;
    void Restore() { Restore(files); }

    // In a child: adds {100} to both tables (and t's objects 7 to tLast), rewrites object 1 of t
    // as {-1} (and when indexed deletes t's object 2) and commits, ended right after the commit's k-th flush.  STOPPED when it was ended there.  u's entry holds
    // the added object alone: a replay of it meets nothing that shows it applied before.
    // mode: the committer's transaction mode.
    int Commit(uint64_t k, Q::Mode mode = Q::SHARED) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000) || q.OpenTable(tId) ||
                q.OpenTable(uId))
                return 3;
            for (unsigned table : {tId, uId})
                if (fixtures::AddIntAndText(q, table, nOffset, ADDED, "added") ||
                    (table == tId && fixtures::RewriteIntAndText(q, table, 1, nOffset, REWRITTEN, "rewritten")) ||
                    (table == tId && indexed && q.DeleteObject(table, DELETED, nullptr)))
                    return 4;
            for (long long id = 7; id <= tLast; ++id)
                if (fixtures::AddIntAndText(q, tId, nOffset, static_cast<int32_t>(ADDED + id), "added")) return 4;
            if (alsoCommit && alsoCommit(q)) return 4;
            return CommitEndedAfterFlush(q, k);
        }));
    }

    // What a process with an open shared transaction finds: 0 when u holds the commit (object 6
    // only with uAdded) and t answers its corruption code (damaged) or holds the commit once.
    int Judge(Q& q, bool uAdded, bool damaged) {
        if (int code = JudgeU(q, uAdded)) return code;
        int32_t n = 0;
        const uint64_t open = q.OpenTable(tId);
        if (damaged) return open == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 24;
        if (open) return 25;
        if (N(q, tId, 1, &n) || n != REWRITTEN) return 26;
        if (N(q, tId, tAdded, &n) || n != ADDED) return 27;
        if (N(q, tId, tLast < 7 ? 7 : tLast + 1, &n) || n != 0) return 28;
        return 0;
    }

    // In a child: opens the database, begins a shared transaction (or one of mode) and judges.
    int Check(bool uAdded, bool damaged, const std::function<uint64_t(Q&)>& then = {}, Q::Mode mode = Q::SHARED) {
        return CheckInChild(mode, [&](Q& q) { return Judge(q, uAdded, damaged); }, then);
    }

    bool indexed;
    long long tAdded = 6; // the ID the commit's add of t takes
    long long tLast = 0;  // the commit adds t's objects 7 to tLast too, {ADDED + ID}
    std::function<uint64_t(Q&)> alsoCommit; // more changes of the commit (in its process)
};

// A process that opens the database first, judges as `first` in a transaction, keeps the
// database open without one until the word of the test, then judges as `second` in a new
// transaction and ends with the result.  First answers the first judgement (-1 when the holder
// did not give one).
class Holder : public PausedChild {
public:
    Holder(TwoTables& db, std::function<int(Q&)> first, std::function<int(Q&)> second) {
        Start([&] {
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
    }
};

// The commit's first stop after which the next opener finds it: the block's head is durable
// and nothing of it is applied yet (0 when no stop did so; the failure is recorded).  The
// files are as TwoTables made them afterwards.  mode: the committer's transaction mode.
uint64_t CommittedStop(TwoTables& db, Q::Mode mode = Q::SHARED) {
    return FirstCompleteStop(db, [&](uint64_t k) { return db.Commit(k, mode); });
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
// as they were (none when no stop left a complete block).  mode: the committer's transaction
// mode.
Bytes StopCommitAndDamageT(TwoTables& db, Q::Mode mode = Q::SHARED) {
    const uint64_t k = CommittedStop(db, mode);
    if (k == 0) return {};
    EXPECT_EQ(db.Commit(k, mode), STOPPED);
    return DamageT(db);
}

// Mends the byte of t's file that StopCommitAndDamageT changed.
void MendT(TwoTables& db, const Bytes& good) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes mended = ReadAll(tFile);
    mended[SCHEMA_SIZE_AT] = good[SCHEMA_SIZE_AT];
    WriteAll(tFile, mended);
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

// Each crash of CrashPlans(kinds) in turn: restore() the files, run(plan) the work under the
// plan in a child (whose exit code says the fault point was reached), then judge().  Stops at
// the first failure.
void EndAfterEachCall(const Bytes& kinds, const std::function<void()>& restore,
                      const std::function<int(const platform_test::FaultPlan&)>& run,
                      const std::function<void()>& judge) {
    for (const CrashPlan& crash : CrashPlans(kinds)) {
        SCOPED_TRACE(crash.trace);
        restore();
        const int code = run(crash.plan);
        ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
        judge();
        if (::testing::Test::HasFailure()) return;
    }
}

// The first opener's recovery ended (killed, or its power lost keeping a subset of its unflushed
// writes) after each of its calls that change a file, u's entry applied or not and the block
// rewritten or not: the next opener finds u with the commit once and t damaged, and after a
// commit that deletes u's added object and t's file mended while closed, t with the commit
// once and the deleted object still deleted.  mode: the committer's transaction mode.
void EndTheOpenerAtEachCall(Q::Mode mode) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db, mode);
    ASSERT_FALSE(good.empty());
    const std::map<std::string, Bytes> stopped = db.Take();
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    // The opener's calls, counted once without a fault.
    ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
        platform_test::TrackChanges(true);
        Q q;
        if (q.OpenDatabase(db.path.c_str())) return 3;
        WriteCallKinds(callsFile);
        return 0;
    })), 0);
    const Bytes kinds = ReadAll(callsFile);
    ASSERT_GT(kinds.size(), 2u);
    for (const CrashPlan& crash : CrashPlans(kinds)) {
        SCOPED_TRACE(crash.trace);
        db.Restore(stopped);
        const int code = process_test::WaitChild(process_test::Spawn([&] {
            platform_test::TrackChanges(true);
            platform_test::SetFaultPlan(crash.plan);
            Q q;
            q.OpenDatabase(db.path.c_str());
            return 3; // the fault point was not reached
        }));
        ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
        EXPECT_EQ(db.Check(true, true), 0);
        DeleteAddedThenMendWhileClosed(db, good);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(TableDamage, AnOpenerEndedWhileItLeavesADamagedTablesEntryLosesNothingAndRepeatsNothing) {
    EndTheOpenerAtEachCall(Q::SHARED);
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

// ----- damage past the table file's header --------------------------------------------------

// Where t's file is damaged past its header, at what the commit's entry of t reads there.
enum class PastHeader {
    RewrittenRecord, // the block size of object 1's record (the entry rewrites it), past the area
    RewrittenEntry,  // object 1's ID entry: its record offset past the file
    ListedEntry,     // the deleted-ID list's entry of 3 (the entry's add takes it): no longer deleted
    DeletedRecord,   // the block size of object 2's record (the indexed entry deletes it), past the area
};

Changed DamagePastHeader(TwoTables& db, PastHeader kind) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes bytes = ReadAll(tFile);
    uint32_t base = 0; // the object-ID table base: the entry of ID n at base + 12 n
    std::memcpy(&base, bytes.data() + 8, 4);
    uint64_t record = 0;
    std::memcpy(&record, bytes.data() + base + 12 * (kind == PastHeader::DeletedRecord ? DELETED : 1), 8);
    size_t at = 0;
    Bytes bad;
    switch (kind) {
        case PastHeader::RewrittenRecord:
        case PastHeader::DeletedRecord:
            at = record;
            bad = {0xF0, 0xFF, 0xFF, 0x7F};
            break;
        case PastHeader::RewrittenEntry:
            at = base + 12;
            bad = {0, 0, 0, 0, 0, 0, 0x10, 0};
            break;
        case PastHeader::ListedEntry:
            at = base + 12 * LISTED;
            bad = {1, 0, 0, 0, 0, 0, 0, 0};
            break;
    }
    return Overwrite(tFile, bytes, at, bad);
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

// An n and the ID of t's object that holds it in the B+Tree (0: none), a word and the number
// of t's objects the word index finds for it.
struct KeyOwned {
    int32_t n;
    long long id;
};
struct WordFound {
    const char* word;
    long long count;
};

// t's indexes answer the keys and words as given and the database passes the checker with
// t's objects `ids` (0 when so, else code + 0 to 3).
int TIndexesAgree(TwoTables& db, Q& q, const std::vector<KeyOwned>& keys, const std::vector<WordFound>& words,
                  const std::vector<uint64_t>& expected, int code) {
    for (const KeyOwned& key : keys) {
        long long id = -1;
        if (KeyOwner(db, q, key.n, &id) || id != key.id) return code;
    }
    for (const WordFound& word : words)
        if (Words(db, q, word.word) != word.count) return code + 1;
    std::map<uint32_t, db_check::TableContents> contents;
    const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", {db.tId, db.uId}, &contents);
    if (!found.empty()) {
        std::fprintf(stderr, "checker: %s\n", found.c_str());
        return code + 2;
    }
    std::vector<uint64_t> ids;
    for (const auto& [id, object] : contents[db.tId].objects) ids.push_back(id);
    return ids == expected ? 0 : code + 3;
}

// Once t holds the commit (Judge found it so): t's indexes agree with its objects - the added
// and rewritten keys and words are found, the deleted and old ones are not, an untouched one
// is - and the database passes the checker with t's objects 1, 3, 4, 5 and 6 (0 when so).
int TIndexesHoldTheCommit(TwoTables& db, Q& q) {
    return TIndexesAgree(db, q, {{ADDED, 6}, {REWRITTEN, 1}, {3, 3}, {1, 0}, {2, 0}},
                         {{"added", 1}, {"rewritten", 1}, {"t3", 1}, {"t1", 0}, {"t2", 0}}, {1, 3, 4, 5, 6}, 60);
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

// While t waits for its entry (t's header damaged, or a record the entry rewrites), t's index
// file is cut inside its header: every opener of the database used to be refused with the
// short read.  A short index file is the index's damage: the database opens with t waiting,
// and once t's file is mended its entry is applied, the index built again from the table file.
TEST(TableDamage, AWaitingTablesShortIndexFileCostsOnlyThatIndex) {
    for (const bool header : {true, false}) {
        SCOPED_TRACE(header ? "the header" : "a record the entry rewrites");
        TwoTables db(false, false, true);
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k), STOPPED);
        Bytes good;
        Changed changed;
        if (header) good = DamageT(db);
        else changed = DamagePastHeader(db, PastHeader::RewrittenRecord);
        EXPECT_EQ(db.Check(true, true), 0);
        for (const size_t length : {8, 79}) {
            Bytes cut = TIndexFile(db);
            cut.resize(length);
            WriteAll(db.folder.File("t.qsi"), cut);
            EXPECT_EQ(db.Check(true, true), 0);
        }
        if (header) MendT(db, good);
        else Mend(db, changed);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TIndexesHoldTheCommit(db, q); }), 0);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TIndexesHoldTheCommit(db, q); }), 0);
    }
}

// ----- damage in a record the update moves ----------------------------------------------------

// The object whose record the commit's entry moves out of the way of the table's grown
// object-ID table (the entry leaves the object alone), and the largest ID the entry adds: the
// table needs the entries up to it, where the first records lie.
constexpr long long MOVED = 2;
constexpr long long MOVING_LAST = 65;

// A fixed-size table "f" {INT32 n, INT32 m} beside t and u, with objects 1 to 5 (n = ID): the
// commit changes it as it changes t (object 1 rewritten as {-1}, objects 6 to the database's
// tLast added, {ADDED} and then {ADDED + ID}).
struct FixedTable {
    explicit FixedTable(TwoTables& db) {
        Q q;
        EXPECT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec f(u"f", {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}});
        EXPECT_EQ(q.CreateTable(&f.schema, &id), 0u);
        EXPECT_EQ(f.Field(0).offset, db.nOffset); // TwoTables::N reads it
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(id), 0u);
        for (int32_t n = 1; n <= 5; ++n) EXPECT_EQ(Add(q, db.nOffset, n), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        db.files = db.Take();
        db.alsoCommit = [this, &db](Q& c) -> uint64_t {
            if (uint64_t r = c.OpenTable(id)) return r;
            for (long long added = 6; added <= db.tLast; ++added)
                if (uint64_t r = Add(c, db.nOffset, static_cast<int32_t>(added == 6 ? ADDED : ADDED + added))) return r;
            Q::Object o{};
            if (uint64_t r = c.ReadObject(id, 1, &o)) return r;
            std::memcpy(o.data + db.nOffset, &REWRITTEN, 4);
            return c.RewriteObject(id, &o);
        };
    }
    uint64_t Add(Q& q, uint32_t nOffset, int32_t n) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(id, &o, 0)) return r;
        std::memcpy(o.data + nOffset, &n, 4);
        return q.AddObject(id, &o, 0);
    }
    unsigned id = 0;
};

// Writes `id` into the ID field (at idAt in its record) of MOVED's record in the table file.
Changed DamageMovedRecord(TwoTables& db, const char* file, uint32_t idAt, uint32_t id) {
    const std::string path = db.folder.File(file);
    Bytes bytes = ReadAll(path);
    Changed changed;
    uint32_t base = 0; // the object-ID table base: the entry of ID n at base + 12 n
    EXPECT_GE(bytes.size(), 12u);
    if (bytes.size() < 12) return changed;
    std::memcpy(&base, bytes.data() + 8, 4);
    const uint64_t entry = base + 12ull * MOVED;
    EXPECT_GE(bytes.size(), entry + 12);
    if (bytes.size() < entry + 12) return changed;
    uint64_t record = 0;
    std::memcpy(&record, bytes.data() + entry, 8);
    EXPECT_LT(record + idAt + 4, base + 12ull * (MOVING_LAST + 1));
    EXPECT_LE(record + idAt + 4, bytes.size());
    if (record + idAt + 4 > bytes.size()) return changed;
    changed.at = record + idAt;
    changed.good.assign(bytes.begin() + changed.at, bytes.begin() + changed.at + 4);
    EXPECT_EQ(std::memcmp(changed.good.data(), &MOVED, 4), 0);
    std::memcpy(bytes.data() + changed.at, &id, 4);
    WriteAll(path, bytes);
    return changed;
}

// Whether the table holds the commit's entry as tLast says, once: object 1 rewritten, 2 to 5
// as they were (MOVED among them), 6 to tLast added, none past (0 when so).
int HoldsTheMovingCommit(TwoTables& db, Q& q, unsigned table) {
    int32_t n = 0;
    for (long long id = 1; id <= db.tLast + 1; ++id) {
        const long long want = id == 1 ? REWRITTEN : id <= 5 ? id : id == 6 ? ADDED : id <= db.tLast ? ADDED + id : 0;
        if (db.N(q, table, id, &n) || n != want) return 60;
    }
    return 0;
}

// The tables pass the checker, each with tLast objects (0 when so).
int CheckedWithTheMovingCommit(TwoTables& db, Q& q, std::vector<uint32_t> tables) {
    std::map<uint32_t, db_check::TableContents> contents;
    const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", tables, &contents);
    if (!found.empty()) {
        std::fprintf(stderr, "checker: %s\n", found.c_str());
        return 61;
    }
    for (uint32_t table : tables)
        if (table != db.uId && contents[table].objects.size() != static_cast<size_t>(db.tLast)) return 62;
    return 0;
}

// The damaged ID that MOVED's record holds, in variable records (t) and fixed-size ones (f).
const struct MovedCase {
    const char* name;
    bool fixed;
    uint32_t id;
} MOVED_CASES[] = {
    {"variable records, another object's ID", false, 4},
    {"variable records, the ID of the object the entry rewrites", false, 1},
    {"variable records, an ID never issued", false, 1000},
    {"fixed-size records, another object's ID", true, 4},
    {"fixed-size records, the ID of the object the entry rewrites", true, 1},
    {"fixed-size records, an ID never issued", true, 1000},
};

// With the moving commit's block left and MOVED's record damaged in t's file (or in f's, when
// f is given): the first opener and a process beside it find the damaged table answering its
// corruption code and the others holding the commit; once the record is mended the entry is
// applied, once, and the tables pass the checker.
void ExpectMovingEntryWaitsThenApplies(TwoTables& db, const std::optional<FixedTable>& f, const Changed& changed) {
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    auto waits = [&](Q& q) -> uint64_t {
        if (!f) return TWaits(db, q);
        int32_t n = 0;
        if (q.OpenTable(f->id) != damaged || db.N(q, f->id, 3, &n) != damaged) return 1;
        return HoldsTheMovingCommit(db, q, db.tId);
    };
    auto holds = [&](Q& q) -> uint64_t {
        if (int code = HoldsTheMovingCommit(db, q, db.tId)) return code;
        if (!f) return CheckedWithTheMovingCommit(db, q, {db.tId, db.uId});
        if (q.OpenTable(f->id)) return 2;
        if (int code = HoldsTheMovingCommit(db, q, f->id)) return code;
        return CheckedWithTheMovingCommit(db, q, {db.tId, db.uId, f->id});
    };
    EXPECT_EQ(db.Check(true, !f, waits), 0); // at start-up
    EXPECT_EQ(db.Check(true, !f, waits), 0);
    Mend(db, changed, f ? "f.qst" : "t.qst");
    EXPECT_EQ(db.Check(true, false, holds), 0);
    EXPECT_EQ(db.Check(true, false, holds), 0);
}

// The commit's entry of a table adds objects up to MOVING_LAST, so that its update moves the
// table's first records out of the way of the grown object-ID table, and MOVED's record holds a
// damaged ID (another object's, the rewritten object's, one never issued), with which its
// move would rewrite the wrong ID entry or leave the record under the grown table: found
// before anything of the entry is applied, the database opens, the other tables hold the
// commit (t's own records moved), the damaged table answers its corruption code to every
// call, and once the record is mended the entry is applied, once.  Variable records (t) and
// fixed-size records (f).
TEST(TableDamage, ARecordTheUpdateMovesKeepsTheEntryWaitingAndCostsOnlyThatTable) {
    uint64_t stops[2] = {}; // the same commit stops at the same flush every time
    for (const auto& c : MOVED_CASES) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        db.tLast = MOVING_LAST;
        std::optional<FixedTable> f;
        if (c.fixed) f.emplace(db);
        uint64_t& k = stops[c.fixed];
        if (k == 0) k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k), STOPPED);
        // The ID field: after a variable record's block size and length, after the signature.
        const Changed changed = c.fixed ? DamageMovedRecord(db, "f.qst", 2, c.id) : DamageMovedRecord(db, "t.qst", 10, c.id);
        ASSERT_FALSE(changed.good.empty());
        ExpectMovingEntryWaitsThenApplies(db, f, changed);
        if (HasFailure()) return;
    }
}

// The same damage met by a live commit: MOVED's record already holds the damaged ID when the
// commit of the moving entry runs.  Its update finds the record before anything of it is
// written (but the commit's stamps) and the commit answers the table's corruption code, where
// the move used to rewrite the wrong ID entry and the commit answered 0.  The block stays, so
// the next opener's replay keeps t's entry waiting, u holds the commit, and once the record is
// mended t takes the entry, once.
TEST(TableDamage, ALiveCommitWhoseUpdateWouldMoveADamagedRecordAnswersTheCorruptionCode) {
    constexpr uint64_t NO_STOP = 1000; // past the commit's flushes: it runs to its end
    for (const auto& c : MOVED_CASES) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        db.tLast = MOVING_LAST;
        std::optional<FixedTable> f;
        if (c.fixed) f.emplace(db);
        const Changed changed = c.fixed ? DamageMovedRecord(db, "f.qst", 2, c.id) : DamageMovedRecord(db, "t.qst", 10, c.id);
        ASSERT_FALSE(changed.good.empty());
        EXPECT_EQ(db.Commit(NO_STOP), 5); // the commit failed
        ExpectMovingEntryWaitsThenApplies(db, f, changed);
        if (HasFailure()) return;
    }
}

// ----- the schema change of a waiting table -------------------------------------------------

constexpr size_t RECORDS_END_AT = 72; // the table file header's end of the records area
constexpr long long UNRELATED = 4;    // t's object that the commit's entry does not touch

// Damages a table file's header where its schema stays readable: the end of its records area
// lies past the file.
Changed DamageHeaderArea(TwoTables& db, const char* name = "t.qst") {
    const std::string tFile = db.folder.File(name);
    Bytes bytes = ReadAll(tFile);
    Changed changed;
    changed.at = RECORDS_END_AT;
    changed.good.assign(bytes.begin() + RECORDS_END_AT, bytes.begin() + RECORDS_END_AT + 8);
    bytes[RECORDS_END_AT + 5] ^= 0x40;
    WriteAll(tFile, bytes);
    return changed;
}

// Changes a byte of the data of t's object id in its record: the object no longer matches its
// signature.
void DamageTObjectData(TwoTables& db, long long id) {
    const std::string tFile = db.folder.File("t.qst");
    Bytes bytes = ReadAll(tFile);
    uint32_t base = 0;
    std::memcpy(&base, bytes.data() + 8, 4);
    uint64_t record = 0;
    std::memcpy(&record, bytes.data() + base + 12 * id, 8);
    bytes[record + 8 + 6] ^= 0x55; // past the block head {size, length} and the object header
    WriteAll(tFile, bytes);
}

// Empty when no member slot of the control file carries a number and the single log holds no
// block (the findings otherwise).
std::string NoMemberLeft(TwoTables& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint32_t slots = 0;
    std::memcpy(&slots, control.data() + 16, 4);
    for (size_t at = slots; at + 8 <= control.size(); at += 8) {
        uint32_t owner = 0;
        std::memcpy(&owner, control.data() + at, 4);
        if (owner != 0) return "the slot at " + std::to_string(at) + " carries " + std::to_string(owner);
    }
    std::vector<db_check::LogBlock> blocks;
    const std::string found = db_check::CheckLogImage(ReadAll(db.folder.File("db.qsl")), false, &blocks);
    if (!found.empty()) return found;
    return blocks.empty() ? "" : std::to_string(blocks.size()) + " blocks in the log";
}

// In a child: SetTableSchema on t in an exclusive transaction (the result, or a failure code
// of the child's own below 100).
uint64_t SetTSchema(TwoTables& db, const Q::Schema* schema, const uint32_t* map, Q::Parameter parameter = {}) {
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string resultFile = db.folder.File("meta/result");
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        const uint64_t r = q.SetTableSchema(db.tId, schema, map, parameter);
        if (r) std::fprintf(stderr, "SetTableSchema: %s\n", U8(LastError(q)).c_str());
        if (q.EndTransaction() || q.CloseDatabase()) return 4;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
        WriteAll(resultFile, Bytes(bytes, bytes + sizeof r));
        return 0;
    }));
    if (code) return static_cast<uint64_t>(code);
    uint64_t r = 0;
    const Bytes bytes = ReadAll(resultFile);
    if (bytes.size() == sizeof r) std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// Once t was rebuilt from its file and the entry: t's indexes agree with its objects (the
// added and rewritten keys and words found, the deleted, old and lost ones not, the untouched
// ones found) and the database passes the checker with t's objects 1, 3, 5 and 6 (0 when so).
int TRebuiltWithTheCommit(TwoTables& db, Q& q) {
    int32_t n = 0;
    if (db.N(q, db.tId, UNRELATED, &n) || n != 0) return 69;
    return TIndexesAgree(db, q, {{ADDED, 6}, {REWRITTEN, 1}, {3, 3}, {5, 5}, {1, 0}, {2, 0}, {4, 0}},
                         {{"added", 1}, {"rewritten", 1}, {"t3", 1}, {"t5", 1}, {"t1", 0}, {"t2", 0}, {"t4", 0}},
                         {1, 3, 5, 6}, 70);
}

// The commit stopped at its first stop after which an opener finds its block complete, t's file
// damaged in its header (its schema readable) or in the record of the object the entry
// rewrites, and the record of an object the entry does not touch damaged too; the first opener
// leaves t waiting (0 when so, else what the stop or the judgement answered).
int StopCommitWithTWaiting(TwoTables& db, bool header) {
    const uint64_t k = CommittedStop(db);
    if (k == 0) return 1;
    if (const int stopped = db.Commit(k); stopped != STOPPED) return stopped;
    if (header)
        DamageHeaderArea(db);
    else
        DamagePastHeader(db, PastHeader::RewrittenRecord);
    DamageTObjectData(db, UNRELATED);
    return db.Check(true, true);
}

// t's schema as the fixture made it, or with a field added before the text (fed by none).
struct TSchema {
    explicit TSchema(bool added = false)
        : spec(u"t",
               added ? std::vector<table_test::FieldDesc>{{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}, {Q::ASTR, 0, u"text"}}
                     : std::vector<table_test::FieldDesc>{{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
               {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{added ? 2 : 1, Q::TOKEN_FIELD}}}}),
          map(added ? std::vector<uint32_t>{0, 99, 1} : std::vector<uint32_t>{0, 1}) {}
    table_test::SchemaSpec spec;
    std::vector<uint32_t> map;
};

// t (indexed) waiting for the commit's entry because of damage in its header (its schema
// readable) or in the record of an object the entry rewrites, and with the record of another
// object damaged as well: SetTableSchema on t, with t's own schema and with a field added,
// answers 0 and rebuilds t from its file and the entry: the entry's add, rewrite and delete
// applied once, the damaged object left out, the indexes holding exactly t's objects, u as it
// was, the member's slot and block gone, the checker clean, in the process after and in the
// next one.
TEST(TableDamage, AWaitingTablesSchemaChangeRebuildsItFromItsFileAndTheEntry) {
    struct Case {
        const char* name;
        bool header;
        bool added;
        bool none = false; // no schema: the file's own
    };
    const Case cases[] = {
        {"header, same schema", true, false},
        {"header, a field added", true, true},
        {"header, no schema", true, false, true},
        {"a record the entry rewrites, same schema", false, false},
        {"a record the entry rewrites, a field added", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db(false, false, true);
        ASSERT_EQ(StopCommitWithTWaiting(db, c.header), 0);
        const Bytes u = ReadAll(db.folder.File("u.qst"));
        const TSchema schema(c.added);
        if (c.none)
            EXPECT_EQ(SetTSchema(db, nullptr, nullptr), 0u);
        else
            EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), 0u);
        EXPECT_EQ(NoMemberLeft(db), "");
        EXPECT_EQ(ReadAll(db.folder.File("u.qst")), u);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
        if (HasFailure()) return;
    }
}

// t waiting for the commit's entry with its schema block unreadable: SetTableSchema answers
// t's corruption code and changes nothing: t still waits, and once mended takes the entry.
TEST(TableDamage, AWaitingTableIsNotRebuiltWithoutItsSchema) {
    TwoTables db(false, false, true);
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    ASSERT_EQ(db.Commit(k), STOPPED);
    const Bytes good = DamageT(db);
    EXPECT_EQ(db.Check(true, true), 0);
    const std::map<std::string, Bytes> before = db.Take();
    TSchema schema;
    EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), EngineResult(ENGINE_CORRUPT_TABLE));
    for (const char* name : {"t.qst", "t.qsi", "u.qst", "db.qsl"})
        EXPECT_EQ(ReadAll(db.folder.File(name)), before.at(db.folder.File(name))) << name;
    EXPECT_EQ(db.Check(true, true), 0);
    MendT(db, good);
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TIndexesHoldTheCommit(db, q); }), 0);
}

// The files of t, u and the log as before (taken by Take), and no file more: empty when so.
std::string ChangedSince(TwoTables& db, const std::map<std::string, Bytes>& before) {
    const std::map<std::string, Bytes> after = db.Take();
    for (const char* name : {"t.qst", "t.qsi", "u.qst", "db.qsl"})
        if (!after.contains(db.folder.File(name)) || after.at(db.folder.File(name)) != before.at(db.folder.File(name)))
            return std::string(name) + " changed";
    for (const auto& [name, bytes] : after)
        if (!before.contains(name)) return name + " is new";
    return "";
}

// Where a rebuild of t puts it: its name (null: t's own) and index folder (a subfolder of the
// database folder; null: the database folder, t's own), and the ID asked for (0: t's own).
struct NewPlace {
    const char16_t* name = nullptr;
    const char* folder = nullptr;
    uint32_t id = 0;
};

// The index folder of a place as the schema names it ("" for the database folder).
std::string FolderOf(TwoTables& db, const NewPlace& place) {
    return place.folder ? db.folder.File(place.folder) + "/" : "";
}

// Makes t's schema ask for the place (the folder created; *folder holds its path).
void AskFor(TwoTables& db, const NewPlace& place, TSchema* schema, std::u16string* folder) {
    if (place.folder) std::filesystem::create_directories(db.folder.File(place.folder));
    *folder = ctl_test::U16(FolderOf(db, place));
    schema->spec.schema.tableName = place.name;
    schema->spec.schema.indexPath = place.folder ? folder->c_str() : nullptr;
    schema->spec.schema.tableId = place.id;
}

// The files of a table named `name` with its index file in `folder` ("" the database folder):
// its table file and index file there, its old name's and old folder's files gone (the memory
// file too), no temporary file left in either folder (empty when so).
std::string FilesAt(TwoTables& db, const std::string& name, const std::string& folder) {
    const std::string database = db.folder.File("");
    const std::string index = folder.empty() ? database : folder;
    for (const std::string& path : {database + name + ".qst", index + name + ".qsi"})
        if (!std::filesystem::exists(path)) return path + " is missing";
    const std::string now[] = {database + name + ".qst", index + name + ".qsi", index + name + ".qsm"};
    for (const std::string& old : {database + "t.qst", database + "t.qsi", database + "t.qsm"})
        if (std::find(std::begin(now), std::end(now), old) == std::end(now) && std::filesystem::exists(old))
            return old + " is left";
    for (const std::string& at : {database, index})
        for (const char* stem : {"t0000", "t0001"})
            for (const char* extension : {".qst", ".qsi"})
                if (std::filesystem::exists(at + stem + extension)) return at + stem + extension + " is left";
    return "";
}

// In a child, t opened by its ID: its name and index folder as TableIdentity gives them.
std::string TIdentityInChild(TwoTables& db) {
    const std::string out = db.folder.File("meta/identity");
    std::filesystem::create_directories(db.folder.File("meta"));
    std::filesystem::remove(out);
    process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        std::string identity = "the database or its transaction does not open";
        if (q.OpenDatabase(db.path.c_str()) == 0 && q.BeginTransaction(Q::SHARED, 5000) == 0) {
            const uint64_t r = q.OpenTable(db.tId);
            identity = r ? "t's open answered " + std::to_string(r) : TableIdentity(q, db.tId, db.folder.File(""));
        }
        WriteAll(out, Bytes(identity.begin(), identity.end()));
        return 0;
    }));
    const Bytes bytes = ReadAll(out);
    return std::string(bytes.begin(), bytes.end());
}

// After t was rebuilt at the place: t listed and opened by its ID under the new name and
// folder, its files there alone, holding the commit once (TRebuiltWithTheCommit), the member
// gone, in this process and the next.
void ExpectRebuiltAt(TwoTables& db, const std::string& name, const std::string& folder) {
    EXPECT_EQ(FilesAt(db, name, folder), "");
    EXPECT_EQ(TIdentityInChild(db), name + "|" + folder);
    EXPECT_EQ(NoMemberLeft(db), "");
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
}

// t waiting for the commit's entry (damaged in its header, its schema readable, or in the
// record the entry rewrites; another object's record damaged too): SetTableSchema on t with
// its schema and a new name, a new index folder or both rebuilds it there from its file and
// the entry, as a table that does not wait is renamed and moved: 0, t's files under the new
// name and in the new folder alone, t listed and opened by its ID there, the entry applied
// once, the member gone, also for a process that found t waiting before and kept the database
// open.  A name another table has (in other letter case too), a name or a
// folder that is not usable answer the code a table that does not wait answers, a file already
// under the new name or a new index folder not there the file's code, and a new ID t's
// corruption code; each changes nothing
// (t still waits), and the rename then goes through.
TEST(TableDamage, AWaitingTablesRebuildRenamesItAndMovesItsIndexFolder) {
    struct Case {
        const char* name;
        NewPlace place;
        uint64_t result = 0;
        bool header = true;
        const char* inTheWay = nullptr; // a file of the database folder there before
    };
    const Case cases[] = {
        {"renamed", {u"t2"}},
        {"renamed, the record the entry rewrites damaged", {u"t2"}, 0, false},
        {"renamed in letter case", {u"T"}},
        {"index folder moved", {nullptr, "idx"}},
        {"renamed and moved", {u"t2", "idx"}},
        {"a name u has", {u"U"}, EngineResult(ENGINE_TABLE_NAME)},
        {"a name not usable", {u"t/2"}, EngineResult(ENGINE_TABLE_NAME)},
        {"a folder not usable", {u"t2", "idx"}, EngineResult(ENGINE_INVALID_RANGE)},
        {"a new ID", {u"t2", nullptr, 40}, EngineResult(ENGINE_CORRUPT_TABLE)},
        {"a file in the new name's way", {u"t2"}, WindowsResult(ERROR_FILE_EXISTS), true, "t2.qst"},
        {"a new index folder not there", {u"t2", "none"}, WindowsResult(ERROR_PATH_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db(false, false, true);
        ASSERT_EQ(StopCommitWithTWaiting(db, c.header), 0);
        std::u16string folder;
        TSchema schema;
        AskFor(db, c.place, &schema, &folder);
        if (c.result == EngineResult(ENGINE_INVALID_RANGE)) schema.spec.schema.indexPath = u"idx/"; // relative
        if (c.inTheWay) WriteAll(db.folder.File(c.inTheWay), Bytes(100, 0x5A));
        if (c.result == WindowsResult(ERROR_PATH_NOT_FOUND)) std::filesystem::remove(db.folder.File(c.place.folder));
        const std::map<std::string, Bytes> before = db.Take();
        const std::string name = U8(c.place.name ? c.place.name : u"t");
        const std::string identity = name + "|" + FolderOf(db, c.place);
        // A process that found t waiting before the rebuild, its database open meanwhile: in
        // its next transaction t opens by its ID at the new place, holding the commit once.
        Holder holder(
            db, [&](Q& q) { return db.Judge(q, true, true); },
            [&](Q& q) {
                if (c.result) return 0;
                if (int code = db.Judge(q, true, false)) return code;
                if (TableIdentity(q, db.tId, db.folder.File("")) != identity) return 40;
                return TRebuiltWithTheCommit(db, q);
            });
        ASSERT_EQ(holder.First(), 0);
        EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), c.result);
        EXPECT_EQ(holder.Finish(), 0);
        if (c.result == 0) {
            ExpectRebuiltAt(db, name, FolderOf(db, c.place));
        } else {
            EXPECT_EQ(ChangedSince(db, before), "");
            EXPECT_NE(NoMemberLeft(db), "");
            EXPECT_EQ(db.Check(true, true), 0);
            if (c.inTheWay) std::filesystem::remove(db.folder.File(c.inTheWay));
            TSchema rename;
            AskFor(db, NewPlace{u"t2"}, &rename, &folder);
            EXPECT_EQ(SetTSchema(db, &rename.spec.schema, rename.map.data()), 0u);
            ExpectRebuiltAt(db, "t2", "");
        }
        if (HasFailure()) return;
    }
}

// ----- an exclusive member's entry ------------------------------------------------------------

// The exclusive commit mark (control-file word 36).
uint32_t ExclusiveMark(TwoTables& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint32_t mark = 0xFFFFFFFF;
    if (control.size() >= 40) std::memcpy(&mark, control.data() + 36, 4);
    return mark;
}

// The blocks of the single log.
std::vector<db_check::LogBlock> LogBlocks(TwoTables& db) {
    std::vector<db_check::LogBlock> blocks;
    EXPECT_EQ(db_check::CheckLogImage(ReadAll(db.folder.File("db.qsl")), false, &blocks), "");
    return blocks;
}

// Whether the single log holds the waiting exclusive block alone: number 1, t's entry only.
bool HoldsTheWaitingBlockAlone(TwoTables& db) {
    const std::vector<db_check::LogBlock> blocks = LogBlocks(db);
    return blocks.size() == 1 && blocks[0].transaction == 1 && blocks[0].entries == 1;
}

// In an exclusive transaction while the exclusive member waits: the switch to cyclical
// logging, which drops its block, is refused, and the setting stays (0 when so).
uint64_t RefusesTheSwitchToCyclicalLogging(Q& q) {
    if (q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1) == 0) return 2;
    long long cyclical = -1;
    if (q.GetDatabaseParameter(Q::CYCLICAL_LOGGING, &cyclical, 0) || cyclical != 0) return 3;
    return 0;
}

void EndOnceComplete(commit_test::Point point) {
    if (point == commit_test::Point::BlockComplete) _exit(STOPPED);
}

// In a child: an exclusive transaction adds {ADDED} to u (taking ID 6 again once DeleteAdded
// freed it) and ends the process once its commit's block is complete: STOPPED.
int DyingExclusiveAdd(TwoTables& db) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId)) return 3;
        if (fixtures::AddIntAndText(q, db.uId, db.nOffset, ADDED, "added")) return 4;
        commit_test::hook = EndOnceComplete;
        q.CommitTransaction(true);
        return 5;
    }));
}

// In a child: an exclusive transaction that commits a rewrite of u's object 2 (its block kept)
// and holds a rewrite of u's object 3 pending while t's file is mended (the pipes' pause);
// then t opens, takes the waiting entry inside the transaction, and the transaction's own
// committed and pending changes stay (0 when all is so).
int MendInsideAnExclusiveTransaction(TwoTables& db, const std::function<void()>& mend) {
    constexpr int32_t OWN = 300;
    process_test::PausePipes pipes;
    if (!pipes.Ok()) return 1;
    const pid_t pid = process_test::Spawn([&] {
        Q q;
        int32_t n = 0;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId)) return 30;
        if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, OWN, "own") || q.CommitTransaction(true) ||
            fixtures::RewriteIntAndText(q, db.uId, 3, db.nOffset, OWN + 1, "pending"))
            return 31;
        const char step = q.OpenTable(db.tId) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 32;
        pipes.Pause(step);
        if (step) return static_cast<int>(step);
        if (q.OpenTable(db.tId)) return 33;
        if (db.N(q, db.tId, 1, &n) || n != REWRITTEN) return 34;
        if (db.N(q, db.tId, 6, &n) || n != ADDED) return 35;
        if (db.N(q, db.uId, 3, &n) || n != OWN + 1) return 36;
        if (q.CommitTransaction(true)) return 37;
        if (db.N(q, db.uId, 2, &n) || n != OWN) return 38;
        if (db.N(q, db.uId, 3, &n) || n != OWN + 1) return 39;
        if (q.EndTransaction() || q.CloseDatabase()) return 40;
        return 0;
    });
    pipes.ForkedChild();
    if (pipes.Paused() != 0) {
        pipes.Release();
        return 2 + process_test::WaitChild(pid);
    }
    mend();
    pipes.Release();
    return process_test::WaitChild(pid);
}

// An exclusive committer ended once its block was complete, with t's file damaged in its
// header or past it where the entry reads: the database opens and every begin (shared and
// exclusive, at start-up and beside an open database) goes on, u holds the commit, t answers
// its corruption code, and the commit mark stays 1 with the block holding t's entry alone.
// The switch to cyclical logging is refused meanwhile.  Later
// exclusive transactions commit to u (their blocks go, the waiting block stays), and one
// that dies once its block is complete is applied by the next begin or opener while t still
// waits.  Once t is mended (with the database closed, or inside an exclusive transaction of
// its own pending changes) t holds the entry once, the mark is 0 and the log holds no block.
TEST(TableDamage, AnExclusiveMembersEntryWaitsForADamagedTableAndCostsOnlyThatTable) {
    struct Case {
        const char* name;
        bool header;
        bool mendInside; // mended inside an exclusive transaction
    };
    const Case cases[] = {
        {"the header, mended while closed", true, false},
        {"a record the entry rewrites, mended inside an exclusive transaction", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
        Bytes good;
        Changed changed;
        if (c.header)
            good = DamageT(db);
        else
            changed = DamagePastHeader(db, PastHeader::RewrittenRecord);
        const auto waits = [&](Q& q) -> uint64_t { return c.header ? 0 : TWaits(db, q); };
        const auto deleteAdded = [&](Q& q) -> uint64_t {
            return waits(q) ? 1 : RefusesTheSwitchToCyclicalLogging(q) ? 2 : DeleteAdded(db, q);
        };
        // The start-up recovery applies u's entry and keeps t's.
        EXPECT_EQ(db.Check(true, true, waits), 0);
        EXPECT_EQ(ExclusiveMark(db), 1u);
        EXPECT_TRUE(HoldsTheWaitingBlockAlone(db));
        EXPECT_EQ(db.Check(true, true, deleteAdded, Q::EXCLUSIVE), 0);
        EXPECT_EQ(ExclusiveMark(db), 1u);
        EXPECT_TRUE(HoldsTheWaitingBlockAlone(db));
        {
            // Beside an open database: the next begins recover the newer block, then the
            // waiting one, which waits again.
            Holder holder(db, [&](Q& q) { return db.Judge(q, false, true); }, [&](Q& q) { return db.Judge(q, true, true); });
            ASSERT_EQ(holder.First(), 0);
            ASSERT_EQ(DyingExclusiveAdd(db), STOPPED);
            EXPECT_EQ(db.Check(true, true, waits, Q::EXCLUSIVE), 0);
            EXPECT_EQ(db.Check(true, true, waits), 0);
            EXPECT_EQ(holder.Finish(), 0);
        }
        EXPECT_TRUE(HoldsTheWaitingBlockAlone(db));
        // With no process open: the start-up recovery does so.
        EXPECT_EQ(db.Check(true, true, deleteAdded, Q::EXCLUSIVE), 0);
        ASSERT_EQ(DyingExclusiveAdd(db), STOPPED);
        EXPECT_EQ(db.Check(true, true, waits), 0);
        EXPECT_EQ(ExclusiveMark(db), 1u);
        EXPECT_TRUE(HoldsTheWaitingBlockAlone(db));
        const std::function<void()> mend = [&] {
            if (c.header)
                MendT(db, good);
            else
                Mend(db, changed);
        };
        if (c.mendInside)
            EXPECT_EQ(MendInsideAnExclusiveTransaction(db, mend), 0);
        else
            mend();
        EXPECT_EQ(db.Check(true, false), 0);
        EXPECT_EQ(db.Check(true, false, {}, Q::EXCLUSIVE), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        EXPECT_TRUE(LogBlocks(db).empty());
        if (HasFailure()) return;
    }
}

// The rebuild of a waiting t ended (killed, or its power lost keeping a subset of its unflushed
// writes) after each of its calls that change a file, under t's own name and folder or
// renamed and moved to another index folder: the next opener finds either t waiting as before
// under its old name and folder, whose rebuild then goes through, or t rebuilt with the entry,
// once, under the new name and folder; either way the member and its block go and t ends as a
// whole rebuild leaves it, its files at the new place alone.
TEST(TableDamage, AWaitingTablesRebuildEndedAnywhereAppliesTheEntryOnce) {
    for (const NewPlace& place : {NewPlace{}, NewPlace{u"t2", "idx"}}) {
        const std::string name = U8(place.name ? place.name : u"t");
        SCOPED_TRACE(name);
        TwoTables db(false, false, true);
        ASSERT_EQ(StopCommitWithTWaiting(db, false), 0);
        TSchema schema(true);
        std::u16string folder;
        AskFor(db, place, &schema, &folder);
        const std::map<std::string, Bytes> waiting = db.Take();
        std::filesystem::create_directories(db.folder.File("meta"));
        const std::string callsFile = db.folder.File("meta/calls");
        // The rebuild's calls, counted once without a fault.
        ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
            platform_test::TrackChanges(true);
            if (q.SetTableSchema(db.tId, &schema.spec.schema, schema.map.data(), Q::Parameter{})) return 4;
            WriteCallKinds(callsFile);
            return 0;
        })), 0);
        const Bytes kinds = ReadAll(callsFile);
        ASSERT_GT(kinds.size(), 2u);
        int waited = 0, rebuilt = 0;
        for (const CrashPlan& crash : CrashPlans(kinds)) {
            SCOPED_TRACE(crash.trace);
            db.Restore(waiting);
            if (place.folder) std::filesystem::remove_all(db.folder.File(place.folder));
            if (place.folder) std::filesystem::create_directories(db.folder.File(place.folder));
            const int code = process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 4;
                platform_test::TrackChanges(true);
                platform_test::SetFaultPlan(crash.plan);
                q.SetTableSchema(db.tId, &schema.spec.schema, schema.map.data(), Q::Parameter{});
                return 3; // the fault point was not reached
            }));
            ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
            if (db.Check(true, true) == 0) { // t still waits, under its old name: its rebuild goes through now
                ++waited;
                EXPECT_TRUE(std::filesystem::exists(db.folder.File("t.qst")));
                EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), 0u);
            } else {
                ++rebuilt;
            }
            EXPECT_EQ(FilesAt(db, name, FolderOf(db, place)), "");
            EXPECT_EQ(TIdentityInChild(db), name + "|" + FolderOf(db, place));
            EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
            EXPECT_EQ(NoMemberLeft(db), "");
            if (HasFailure()) return;
        }
        // Both sides of the switch were met.
        EXPECT_GT(waited, 0);
        EXPECT_GT(rebuilt, 0);
    }
}

// The member waits for t and u, both damaged in their headers: t's rebuild applies t's entry,
// while u still waits with its entry (the member's slot and block stay, u answers its code);
// once u is mended it takes its entry, once, and the member goes.
TEST(TableDamage, AWaitingTablesRebuildLeavesTheMembersOtherTableWaiting) {
    TwoTables db(false, false, true);
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    ASSERT_EQ(db.Commit(k), STOPPED);
    DamageHeaderArea(db);
    const Changed u = DamageHeaderArea(db, "u.qst");
    DamageTObjectData(db, UNRELATED);
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    const auto both = [&](Q& q) -> uint64_t { return q.OpenTable(db.tId) == damaged ? 0 : 1; };
    EXPECT_EQ(db.Check(false, true, both), 20); // u answers its code too
    const TSchema schema;
    EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), 0u);
    EXPECT_NE(NoMemberLeft(db), "");
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 1;
        if (q.OpenTable(db.uId) != damaged) return 2;
        if (q.OpenTable(db.tId)) return 3;
        int32_t n = 0;
        if (db.N(q, db.tId, 1, &n) || n != REWRITTEN || db.N(q, db.tId, 6, &n) || n != ADDED) return 4;
        if (db.N(q, db.tId, UNRELATED, &n) || n != 0 || db.N(q, db.tId, DELETED, &n) || n != 0) return 5;
        long long id = 0;
        if (KeyOwner(db, q, ADDED, &id) || id != 6 || Words(db, q, "rewritten") != 1) return 6;
        return 0;
    }));
    EXPECT_EQ(code, 0);
    Mend(db, u, "u.qst");
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
    EXPECT_EQ(NoMemberLeft(db), "");
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
}

// A rebuild that fails - the entry's objects (1 and 6) clash in a new unique index on a field
// added with 0 in every object, and no parameter leaves an entry's object out - leaves t
// waiting as before: its files, u's and the log unchanged, no temporary file, the member's
// slot kept; a rebuild that fits then goes through.
TEST(TableDamage, AWaitingTablesFailedRebuildLeavesItWaiting) {
    TwoTables db(false, false, true);
    ASSERT_EQ(StopCommitWithTWaiting(db, false), 0);
    const std::map<std::string, Bytes> before = db.Take();
    table_test::SchemaSpec clashing(u"t", {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{2, Q::TOKEN_FIELD}}}, {Q::B_TREE, {{1, 0}}}});
    const uint32_t map[] = {0, 99, 1};
    EXPECT_EQ(SetTSchema(db, &clashing.schema, map, Q::SKIP_ERRORING_OBJECTS), EngineResult(ENGINE_DUPLICATE_KEY));
    EXPECT_EQ(ChangedSince(db, before), "");
    EXPECT_NE(NoMemberLeft(db), "");
    EXPECT_EQ(db.Check(true, true), 0);
    const TSchema schema(true);
    EXPECT_EQ(SetTSchema(db, &schema.spec.schema, schema.map.data()), 0u);
    EXPECT_EQ(NoMemberLeft(db), "");
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return TRebuiltWithTheCommit(db, q); }), 0);
}

// The first opener's recovery of an exclusive member ended at each of its calls (killed, or its
// power lost), as for a shared member above: the block's rewrite and the commit mark left as
// they are lose nothing and repeat nothing.
TEST(TableDamage, AnOpenerEndedWhileItLeavesAnExclusiveMembersEntryLosesNothingAndRepeatsNothing) {
    EndTheOpenerAtEachCall(Q::EXCLUSIVE);
}

// A process that listed the waiting exclusive member, while another process applies it once t
// is mended and a later exclusive member dies once its block is complete (commit mark 1
// again): its next begin takes that for the dead member it is, not for the one it listed, and
// recovers it.
TEST(TableDamage, AProcessThatListedAWaitingExclusiveMemberRecoversALaterOneThatDied) {
    TwoTables db;
    const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
    ASSERT_NE(k, 0u);
    ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
    const Bytes good = DamageT(db);
    Holder holder(db, [&](Q& q) { return db.Judge(q, true, true); }, [&](Q& q) { return db.Judge(q, true, false); });
    ASSERT_EQ(holder.First(), 0);
    MendT(db, good);
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return DeleteAdded(db, q); }, Q::EXCLUSIVE), 0);
    EXPECT_EQ(ExclusiveMark(db), 0u);
    ASSERT_EQ(DyingExclusiveAdd(db), STOPPED);
    EXPECT_EQ(ExclusiveMark(db), 1u);
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(ExclusiveMark(db), 0u);
    EXPECT_TRUE(LogBlocks(db).empty());
}

// As for a shared member above: a read that meets damage of its own in u, while the exclusive
// member waits, answers u's code in a shared and in a lock-free transaction, instead of taking
// the waiting member for a dead one to recover first, again and again without end.
TEST(TableDamage, AWaitingExclusiveMemberIsNoDeadMemberForAReadThatMeetsDamage) {
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db, Q::EXCLUSIVE);
    ASSERT_FALSE(good.empty());
    CutURecord(db, 2);
    for (const Q::Mode mode : {Q::SHARED, Q::LOCK_FREE}) {
        const int code = process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(mode, 5000) || q.OpenTable(db.uId)) return 3;
            int32_t n = 0;
            if (db.N(q, db.uId, 6, &n) || n != ADDED) return 4; // the waiting member's other entry
            return db.N(q, db.uId, 2, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 5;
        }));
        EXPECT_EQ(code, 0) << mode;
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

// While t waits for a record its entry rewrites (its file opens), a creation beside it goes on;
// t, mended, takes its entry once.
TEST(TableDamage, ACreationGoesOnBesideAWaitingTable) {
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
        table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
        if (q.CreateTable(&v.schema, nullptr)) return 6;
        return q.EndTransaction() || q.CloseDatabase() ? 9 : 0;
    }));
    EXPECT_EQ(code, 0);
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
}

} // namespace waiting_list

// ----- a shared member and the exclusive member waiting together ------------------------------

namespace waiting_both {

constexpr unsigned V_ID = 9;  // a third table "v" {INT32 n, ASTR text}, objects 1 to 5
constexpr int32_t OWN = 200;  // u's object 2 as the exclusive commit rewrites it

// In a child: creates v with objects 1 to 5 (n = ID); the files as TwoTables keeps them then
// hold v too.
void AddV(TwoTables& db) {
    ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
        v.schema.tableId = V_ID;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        if (q.CreateTable(&v.schema, nullptr) || v.Field(0).offset != db.nOffset || q.OpenTable(V_ID)) return 4;
        for (int32_t n = 1; n <= 5; ++n)
            if (fixtures::AddIntAndText(q, V_ID, db.nOffset, n, "v" + std::to_string(n))) return 5;
        return q.CommitTransaction(true) || q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
    })), 0);
    db.files = db.Take();
}

// Damages a table file's header (its schema size): the byte as it was, for Mend.
Changed DamageHeaderOf(TwoTables& db, const char* name) {
    const std::string file = db.folder.File(name);
    Bytes bytes = ReadAll(file);
    Changed changed;
    changed.at = SCHEMA_SIZE_AT;
    changed.good.assign(bytes.begin() + SCHEMA_SIZE_AT, bytes.begin() + SCHEMA_SIZE_AT + 1);
    bytes[SCHEMA_SIZE_AT] ^= 8;
    WriteAll(file, bytes);
    return changed;
}

// In a child: an exclusive transaction rewrites u's object 2 as {OWN}, adds {ADDED} to v (ID 6)
// and rewrites v's object 1 as {REWRITTEN}, and ends the process once its commit's block is
// complete: STOPPED.
int DyingExclusiveCommitToUAndV(TwoTables& db) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId) ||
            q.OpenTable(V_ID))
            return 3;
        if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, OWN, "own") ||
            fixtures::AddIntAndText(q, V_ID, db.nOffset, ADDED, "added") ||
            fixtures::RewriteIntAndText(q, V_ID, 1, db.nOffset, REWRITTEN, "rewritten"))
            return 4;
        commit_test::hook = EndOnceComplete;
        q.CommitTransaction(true);
        return 5;
    }));
}

// v as a process finds it: answering its corruption code while it waits, else holding the
// exclusive commit once (0 when so).
int JudgeV(TwoTables& db, Q& q, bool waits) {
    int32_t n = 0;
    const uint64_t open = q.OpenTable(V_ID);
    if (waits) return open == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 50;
    if (open) return 51;
    if (db.N(q, V_ID, 1, &n) || n != REWRITTEN) return 52;
    if (db.N(q, V_ID, 2, &n) || n != 2) return 53;
    if (db.N(q, V_ID, 6, &n) || n != ADDED) return 54;
    if (db.N(q, V_ID, 7, &n) || n != 0) return 55;
    return 0;
}

// In a child: opens the database and begins a transaction of mode (both answer 0); u holds the
// shared commit's add and the exclusive commit's rewrite, t and v answer their code while they
// wait and hold their entries once when not; with clean, the checker finds the database clean.
int Look(TwoTables& db, Q::Mode mode, bool tWaits, bool vWaits, bool clean = false) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        int32_t n = 0;
        if (q.OpenDatabase(db.path.c_str())) return 10;
        if (q.BeginTransaction(mode, 5000)) return 11;
        int code = db.Judge(q, true, tWaits);
        if (code == 0 && (db.N(q, db.uId, 2, &n) || n != OWN)) code = 12;
        if (code == 0) code = JudgeV(db, q, vWaits);
        if (code == 0 && clean) {
            const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", {db.tId, db.uId, V_ID}, nullptr);
            if (!found.empty()) {
                std::fprintf(stderr, "%s\n", found.c_str());
                code = 13;
            }
        }
        if (q.EndTransaction() || q.CloseDatabase()) code = code ? code : 14;
        return code;
    }));
}

// The numbers of the single log's blocks, in the log's order.
std::vector<uint32_t> BlockNumbers(TwoTables& db) {
    std::vector<uint32_t> numbers;
    for (const db_check::LogBlock& block : LogBlocks(db)) numbers.push_back(block.transaction);
    return numbers;
}

// A shared committer ended once its block was complete, with t's header damaged (t waits);
// then an exclusive committer to u and v ended so, with v's header damaged (v waits for the
// exclusive member, whose mark stays 1).  Every opening and begin, shared and exclusive, at
// start-up and beside an open database, goes on; u holds both commits, t and v answer their
// code.  v mended takes the exclusive entry once and the mark goes to 0 while t still waits;
// t mended takes its entry once, no member is left and the database is clean.
TEST(TableDamage, ASharedAndTheExclusiveMemberWaitTogetherForDifferentTables) {
    TwoTables db;
    struct VMutex { // v's named mutex goes with the test, as TwoTables does for its tables'
        TwoTables& db;
        ~VMutex() { platform_test::RemoveNamedMutex(GlobalMutexName(db.folder.Path("v.qst").c_str()).c_str()); }
    } vMutex{db};
    AddV(db);
    const Bytes tGood = StopCommitAndDamageT(db);
    ASSERT_FALSE(tGood.empty());
    EXPECT_EQ(db.Check(true, true), 0);
    ASSERT_EQ(DyingExclusiveCommitToUAndV(db), STOPPED);
    const Changed vDamage = DamageHeaderOf(db, "v.qst");
    // Recovered at start-up: u's entry applied, v's waits, and both blocks stay.
    EXPECT_EQ(Look(db, Q::SHARED, true, true), 0);
    EXPECT_EQ(ExclusiveMark(db), 1u);
    const std::vector<uint32_t> waiting = BlockNumbers(db);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), 1u), 1);
    for (const db_check::LogBlock& block : LogBlocks(db)) EXPECT_EQ(block.entries, 1u);
    EXPECT_EQ(Look(db, Q::EXCLUSIVE, true, true), 0);
    {
        // Beside an open database.
        Holder holder(db, [&](Q& q) { return db.Judge(q, true, true) ? 60 : JudgeV(db, q, true); },
                      [&](Q& q) { return db.Judge(q, true, false) ? 61 : JudgeV(db, q, false); });
        ASSERT_EQ(holder.First(), 0);
        EXPECT_EQ(Look(db, Q::EXCLUSIVE, true, true), 0);
        EXPECT_EQ(Look(db, Q::SHARED, true, true), 0);
        EXPECT_EQ(BlockNumbers(db), waiting);
        // v mended: the next call on it applies the exclusive entry; t still waits.
        Mend(db, vDamage, "v.qst");
        EXPECT_EQ(Look(db, Q::SHARED, true, false), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        const std::vector<uint32_t> left = BlockNumbers(db);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_NE(left[0], 1u);
        EXPECT_EQ(Look(db, Q::EXCLUSIVE, true, false), 0);
        // t mended: its entry applied in the holder's next transaction.
        MendT(db, tGood);
        EXPECT_EQ(holder.Finish(), 0);
    }
    EXPECT_EQ(NoMemberLeft(db), "");
    EXPECT_EQ(ExclusiveMark(db), 0u);
    for (const Q::Mode mode : {Q::SHARED, Q::EXCLUSIVE}) EXPECT_EQ(Look(db, mode, false, false, true), 0);
    EXPECT_EQ(NoMemberLeft(db), "");
}

// A transaction of mode EXCLUSIVE | NO_LOCK begun while the exclusive member waits for t (as
// the first opener, and beside a process that recovered the member): it begins, t answers its
// code, u reads as the commit left it, its writes and commit answer the code of a transaction
// that holds no range (the mode reads only) and it ends; an exclusive transaction of the same
// process then commits to u.  The mark and the waiting block stay, and once t is mended t
// holds the entry once.
TEST(TableDamage, AnExclusiveTransactionWithoutLockGoesOnWhileTheExclusiveMemberWaits) {
    const Q::Mode exclusiveNoLock = static_cast<Q::Mode>(Q::EXCLUSIVE | Q::NO_LOCK);
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    const uint64_t noRange = EngineResult(ENGINE_TRANSACTION_NEEDED);
    for (const bool firstOpener : {true, false}) {
        SCOPED_TRACE(firstOpener ? "the first opener" : "beside an open database");
        TwoTables db;
        const Bytes good = StopCommitAndDamageT(db, Q::EXCLUSIVE);
        ASSERT_FALSE(good.empty());
        const auto commitToU = [&] {
            return process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                int32_t n = 0;
                if (q.OpenDatabase(db.path.c_str())) return 10;
                if (q.BeginTransaction(exclusiveNoLock, 5000)) return 11;
                if (q.OpenTable(db.tId) != damaged) return 12;
                if (q.OpenTable(db.uId) || db.N(q, db.uId, 6, &n) || n != ADDED) return 13;
                if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, OWN, "own") != noRange) return 14;
                if (q.CommitTransaction(true) != noRange) return 15;
                if (q.OpenTable(db.tId) != damaged || db.N(q, db.uId, 2, &n) || n != 2) return 16;
                if (q.EndTransaction()) return 17;
                if (q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId)) return 18;
                if (q.OpenTable(db.tId) != damaged) return 19;
                if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, OWN, "own") || q.CommitTransaction(true))
                    return 20;
                if (q.EndTransaction()) return 21;
                return q.CloseDatabase() ? 22 : 0;
            }));
        };
        if (firstOpener) {
            EXPECT_EQ(commitToU(), 0);
        } else {
            Holder holder(db, [&](Q& q) { return db.Judge(q, true, true); }, [&](Q& q) { return db.Judge(q, true, true); });
            ASSERT_EQ(holder.First(), 0);
            EXPECT_EQ(commitToU(), 0);
            EXPECT_EQ(holder.Finish(), 0);
        }
        EXPECT_EQ(ExclusiveMark(db), 1u);
        EXPECT_TRUE(HoldsTheWaitingBlockAlone(db));
        const auto ownKept = [&](Q& q) -> uint64_t {
            int32_t n = 0;
            return db.N(q, db.uId, 2, &n) || n != OWN;
        };
        EXPECT_EQ(db.Check(true, true, ownKept), 0);
        MendT(db, good);
        EXPECT_EQ(db.Check(true, false, ownKept), 0);
        EXPECT_EQ(db.Check(true, false, ownKept, Q::EXCLUSIVE), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        EXPECT_TRUE(LogBlocks(db).empty());
        if (HasFailure()) return;
    }
}

// t mended while a transaction of mode EXCLUSIVE | NO_LOCK that found it waiting is open (the
// transaction owns the database mutex): t's next open there recovers the exclusive member and
// finds the entry applied, and every later process finds it once, the mark 0 and no block.
TEST(TableDamage, ATableMendedInsideANoLockTransactionTakesTheExclusiveEntryThere) {
    const Q::Mode exclusiveNoLock = static_cast<Q::Mode>(Q::EXCLUSIVE | Q::NO_LOCK);
    TwoTables db;
    const Bytes good = StopCommitAndDamageT(db, Q::EXCLUSIVE);
    ASSERT_FALSE(good.empty());
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const pid_t pid = process_test::Spawn([&] {
        Q q;
        int32_t n = 0;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(exclusiveNoLock, 5000)) return 30;
        const char step = q.OpenTable(db.tId) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 31;
        pipes.Pause(step);
        if (step) return static_cast<int>(step);
        if (q.OpenTable(db.tId)) return 32;
        if (db.N(q, db.tId, 1, &n) || n != REWRITTEN) return 33;
        if (db.N(q, db.tId, 6, &n) || n != ADDED) return 34;
        if (db.N(q, db.tId, 7, &n) || n != 0) return 35;
        return q.EndTransaction() || q.CloseDatabase() ? 36 : 0;
    });
    pipes.ForkedChild();
    ASSERT_EQ(pipes.Paused(), 0);
    MendT(db, good);
    pipes.Release();
    EXPECT_EQ(process_test::WaitChild(pid), 0);
    EXPECT_EQ(ExclusiveMark(db), 0u);
    EXPECT_TRUE(LogBlocks(db).empty());
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false, {}, Q::EXCLUSIVE), 0);
}

} // namespace waiting_both

// ----- changes of the table list while the exclusive member waits -----------------------------

namespace exclusive_list {

constexpr unsigned X_ID = 9; // a listed table "x"
const char16_t* const Y = u"y"; // an unlisted table file "y" (listed once, removed, its files kept)

// The exclusive committer ended once its block was complete and t's file damaged in its header
// (its schema readable) or past it, in the record the entry rewrites (the bytes in *changed):
// the first opener leaves t waiting with the mark 1 and the waiting block alone (0 when so).
int ExclusiveWaitsForT(TwoTables& db, bool header, Changed* changed) {
    const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
    if (k == 0) return 1;
    if (db.Commit(k, Q::EXCLUSIVE) != STOPPED) return 2;
    *changed = header ? DamageHeaderArea(db) : DamagePastHeader(db, PastHeader::RewrittenRecord);
    if (db.Check(true, true)) return 3;
    return ExclusiveMark(db) == 1 && HoldsTheWaitingBlockAlone(db) ? 0 : 4;
}

// t as a process finds it while it waits: its open answers its code, and where its file opens
// (damage past its header) its other calls as well (0 when so).
uint64_t TWaitsAsDamaged(TwoTables& db, Q& q, bool header) {
    if (db.Judge(q, true, true)) return 40;
    return header ? 0 : TWaits(db, q);
}

// The waiting member left as it was: the mark 1 and the waiting block alone (empty when so).
std::string StillWaiting(TwoTables& db) {
    if (ExclusiveMark(db) != 1) return "mark " + std::to_string(ExclusiveMark(db));
    return HoldsTheWaitingBlockAlone(db) ? "" : std::to_string(LogBlocks(db).size()) + " blocks in the log";
}

// No member left: the mark 0, no slot carrying a number and the log empty (empty when so).
std::string NothingWaits(TwoTables& db) {
    if (ExclusiveMark(db) != 0) return "mark " + std::to_string(ExclusiveMark(db));
    return NoMemberLeft(db);
}

// With the exclusive member waiting for t (its header damaged, or a record its entry rewrites),
// one exclusive transaction, t answering its code before and after, creates tables, removes
// one (its files kept), attaches it again and changes u's schema: each goes through, the mark
// and the waiting block stay, a process that learnt of the member before the changes and the
// next processes (shared and exclusive begins) still find t waiting, and once t is mended t
// holds the entry once and nothing waits.
TEST(TableDamage, TheTableListChangesWhileTheExclusiveMemberWaitsAndItStillWaits) {
    for (const bool header : {true, false}) {
        SCOPED_TRACE(header ? "header damaged" : "a rewritten record damaged");
        TwoTables db;
        Changed changed;
        ASSERT_EQ(ExclusiveWaitsForT(db, header, &changed), 0);
        const auto waits = [&](Q& q) -> uint64_t { return TWaitsAsDamaged(db, q, header); };
        {
            Holder before(db, [&](Q& q) { return static_cast<int>(waits(q)); },
                          [&](Q& q) { return static_cast<int>(waits(q)); });
            ASSERT_EQ(before.First(), 0);
            EXPECT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                          Q q;
                          if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
                          if (waits(q)) return 4;
                          if (const int step = waiting_list::ChangeTheList(db, q)) return 10 + step;
                          if (waits(q)) return 5;
                          return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
                      })),
                      0);
            EXPECT_EQ(StillWaiting(db), "");
            EXPECT_EQ(db.Check(true, true, waits), 0);
            EXPECT_EQ(db.Check(true, true, waits, Q::EXCLUSIVE), 0);
            EXPECT_EQ(before.Finish(), 0);
        }
        EXPECT_EQ(StillWaiting(db), "");
        Mend(db, changed);
        EXPECT_EQ(db.Check(true, false), 0);
        EXPECT_EQ(db.Check(true, false, {}, Q::EXCLUSIVE), 0);
        EXPECT_EQ(NothingWaits(db), "");
        if (HasFailure()) return;
    }
}

// What a change does to t's wait.
enum class Ends {
    Nothing, // a change of other tables: t waits on
    Rebuild, // t's rebuild: t takes its entry
    Removal, // t's removal: the member goes with t's entry
};

// A change of the table list in an exclusive transaction while the exclusive member waits.
struct ExclusiveListCase {
    const char* name;
    bool header; // t's header damaged, else a record the entry rewrites
    Ends ends;
    std::function<uint64_t(TwoTables&, Q&)> change;
};

std::vector<ExclusiveListCase> ExclusiveListCases() {
    return {
        {"creation", true, Ends::Nothing,
         [](TwoTables&, Q& q) {
             table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
             return q.CreateTable(&v.schema, nullptr);
         }},
        {"attachment", false, Ends::Nothing, [](TwoTables&, Q& q) { return q.AddTable(Y, 0, nullptr, 0); }},
        {"removal of another table", false, Ends::Nothing, [](TwoTables&, Q& q) { return q.RemoveTable(X_ID, true); }},
        {"schema change of u", true, Ends::Nothing,
         [](TwoTables& db, Q& q) -> uint64_t {
             table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
             if (uint64_t r = q.OpenTable(db.uId)) return r;
             return q.SetTableSchema(db.uId, &u.schema, nullptr, Q::Parameter{});
         }},
        {"rebuild of t, its header damaged", true, Ends::Rebuild,
         [](TwoTables& db, Q& q) { return q.SetTableSchema(db.tId, nullptr, nullptr, Q::Parameter{}); }},
        {"rebuild of t, a record damaged", false, Ends::Rebuild,
         [](TwoTables& db, Q& q) { return q.SetTableSchema(db.tId, nullptr, nullptr, Q::Parameter{}); }},
        {"rebuild of t renamed t2 in another index folder, a record damaged", false, Ends::Rebuild,
         [](TwoTables& db, Q& q) {
             const std::u16string folder = ctl_test::U16(db.folder.File("idx") + "/");
             table_test::SchemaSpec t(u"t2", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
             t.schema.indexPath = folder.c_str();
             return q.SetTableSchema(db.tId, &t.schema, nullptr, Q::Parameter{});
         }},
        {"removal of t", true, Ends::Removal, [](TwoTables& db, Q& q) { return q.RemoveTable(db.tId, false); }},
    };
}

// The files restored, and the index folder "idx" there and empty.
void RestoreWithIndexFolder(TwoTables& db, const std::map<std::string, Bytes>& files) {
    db.Restore(files);
    std::filesystem::remove_all(db.folder.File("idx"));
    std::filesystem::create_directories(db.folder.File("idx"));
}

// In a child: the case's change in an exclusive transaction, done once more when t still waits
// (its open answers its code: 0), else found done (t opens, or after a removal answers
// NO_TABLE: 1).
int ChangeAgainIfTWaits(TwoTables& db, const ExclusiveListCase& c) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        const uint64_t open = q.OpenTable(db.tId);
        int code = 1;
        if (open == EngineResult(ENGINE_CORRUPT_TABLE)) {
            if (c.change(db, q)) return 4;
            code = 0;
        } else if (open != (c.ends == Ends::Removal ? EngineResult(ENGINE_NO_TABLE) : 0)) {
            return 5;
        }
        return q.EndTransaction() || q.CloseDatabase() ? 6 : code;
    }));
}

// In a child, after a removal of t: u holds the commit once and t is listed no more (0 when so).
int TGone(TwoTables& db) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        int32_t n = 0;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
        if (q.OpenTable(db.uId) || db.N(q, db.uId, 6, &n) || n != ADDED || db.N(q, db.uId, 7, &n) || n != 0) return 4;
        if (q.OpenTable(db.tId) != EngineResult(ENGINE_NO_TABLE)) return 5;
        return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
    }));
}

// With the exclusive member waiting for t, a change of the table list (a creation, an
// attachment, a removal of another table, a schema change of u, t's rebuild, also renaming t
// and moving its index folder, t's removal)
// ended after each of its calls that change a file (killed; and with its power lost, keeping a
// subset of its unflushed writes, before each run of flushes and after the last call): the
// next opener finishes or rolls back the change and finds the member as the change left it.
// A change of other tables leaves t waiting (the mark 1, the waiting block alone) until it is
// mended; t's rebuild, found not done, goes through on the next try, and t then holds the
// entry once; t's removal, found not done, likewise, and u then holds the commit; either way
// the mark ends 0 and no block is left.
TEST(TableDamage, AListChangeEndedAnywhereWhileTheExclusiveMemberWaitsKeepsTheWaitSound) {
    TwoTables db;
    struct Mutexes { // the named mutexes of the tables made here go with the test
        TwoTables& db;
        ~Mutexes() {
            for (const char* name : {"v.qst", "x.qst", "y.qst"})
                platform_test::RemoveNamedMutex(GlobalMutexName(db.folder.Path(name).c_str()).c_str());
        }
    } mutexes{db};
    // Per damage (header first): the files with the member waiting, x listed and y's file
    // unlisted; and the bytes the damage changed.
    std::map<std::string, Bytes> waiting[2];
    Changed changed[2];
    for (const bool header : {true, false}) {
        db.Restore();
        ASSERT_EQ(ExclusiveWaitsForT(db, header, &changed[header ? 0 : 1]), 0);
        ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                      Q q;
                      table_test::SchemaSpec x(u"x", {{Q::INT32, 0, u"n"}});
                      x.schema.tableId = X_ID;
                      table_test::SchemaSpec y(u"y", {{Q::INT32, 0, u"n"}});
                      unsigned yId = 0;
                      if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
                      if (q.CreateTable(&x.schema, nullptr) || q.CreateTable(&y.schema, &yId)) return 4;
                      if (q.RemoveTable(yId, false)) return 5;
                      return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
                  })),
                  0);
        ASSERT_EQ(StillWaiting(db), "");
        waiting[header ? 0 : 1] = db.Take();
    }
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    for (const ExclusiveListCase& c : ExclusiveListCases()) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, Bytes>& before = waiting[c.header ? 0 : 1];
        const Changed& damage = changed[c.header ? 0 : 1];
        // plan null: the change's calls are counted into callsFile.
        const auto run = [&](const platform_test::FaultPlan* plan) {
            return process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
                platform_test::TrackChanges(true);
                if (plan) platform_test::SetFaultPlan(*plan);
                if (c.change(db, q)) return 5;
                if (plan) return 6; // the fault point was not reached
                WriteAll(callsFile, CallKinds());
                return q.EndTransaction() || q.CloseDatabase() ? 7 : 0;
            }));
        };
        RestoreWithIndexFolder(db, before);
        ASSERT_EQ(run(nullptr), 0);
        const Bytes kinds = ReadAll(callsFile);
        ASSERT_GT(kinds.size(), 4u);
        int found[2] = {}; // t's rebuild or removal found not done, and done
        EndAfterEachCall(
            kinds, [&] { RestoreWithIndexFolder(db, before); }, [&](const platform_test::FaultPlan& plan) { return run(&plan); },
            [&] {
                if (c.ends == Ends::Nothing) {
                    EXPECT_EQ(db.Check(true, true), 0);
                    EXPECT_EQ(StillWaiting(db), "");
                    Mend(db, damage);
                    EXPECT_EQ(db.Check(true, false), 0);
                } else {
                    const int again = ChangeAgainIfTWaits(db, c);
                    ASSERT_TRUE(again == 0 || again == 1) << again;
                    ++found[again];
                    EXPECT_EQ(c.ends == Ends::Rebuild ? db.Check(true, false) : TGone(db), 0);
                }
                EXPECT_EQ(NothingWaits(db), "");
            });
        if (HasFailure()) return;
        if (c.ends != Ends::Nothing) { // both sides of the change's commit point were met
            EXPECT_GT(found[0], 0);
            EXPECT_GT(found[1], 0);
        }
    }
}

// A process that learnt of the waiting member (t damaged past its header) reads in lock-free
// transactions: t answers its code before a creation, and after the creation's process ended
// with the creation's journal durable (the word 36 then holds the journal's state 3, which no
// lock-free reader finishes): the member is neither taken for gone nor recovered beside the
// pending change.  The next begin finishes the change, the mark is 1 again, t still waits, and
// once mended it holds the entry once.
TEST(TableDamage, ALockFreeReaderFindsTheExclusiveMemberWaitingBesideAChangeLeftPending) {
    TwoTables db;
    Changed changed;
    ASSERT_EQ(ExclusiveWaitsForT(db, false, &changed), 0);
    const auto waits = [&](Q& q) -> uint64_t { return TWaitsAsDamaged(db, q, false); };
    // A lock-free transaction only reads: t's open and a read of an object the entry does not
    // touch answer the code.
    const auto readsWait = [&](Q& q) {
        int32_t n = 0;
        if (const int code = db.Judge(q, true, true)) return code;
        return db.N(q, db.tId, 2, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 41;
    };
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const pid_t reader = process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::LOCK_FREE, 5000)) return 30;
        const char step = static_cast<char>(readsWait(q));
        q.EndTransaction();
        pipes.Pause(step);
        if (step) return static_cast<int>(step);
        if (q.BeginTransaction(Q::LOCK_FREE, 5000)) return 32;
        const int code = readsWait(q);
        return q.EndTransaction() || q.CloseDatabase() ? 34 : code;
    });
    pipes.ForkedChild();
    const int first = pipes.Paused();
    if (first != 0) pipes.Release();
    ASSERT_EQ(first, 0);
    const int created = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        table_test::SchemaSpec v(u"v", {{Q::INT32, 0, u"n"}});
        platform_test::FaultPlan plan;
        plan.at = 2; // the journal's write and its flush
        plan.calls = platform_test::FAULT_ANY_CHANGE;
        plan.exitCode = STOPPED;
        plan.crash = platform_test::Crash::ProcessEnd;
        platform_test::TrackChanges(true);
        platform_test::SetFaultPlan(plan);
        q.CreateTable(&v.schema, nullptr);
        return 4;
    }));
    EXPECT_EQ(created, STOPPED);
    EXPECT_EQ(ExclusiveMark(db), 3u);
    pipes.Release();
    EXPECT_EQ(process_test::WaitChild(reader), 0);
    EXPECT_EQ(ExclusiveMark(db), 3u);
    EXPECT_EQ(db.Check(true, true, waits), 0);
    EXPECT_EQ(StillWaiting(db), "");
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(NothingWaits(db), "");
}

// With the exclusive member waiting for t (a record its entry rewrites damaged), an exclusive
// transaction commits to u (its block kept in the log between its commits) and then rebuilds
// t: the rebuild takes the waiting entry, not the kept block, t holds the entry once, the
// transaction's commit stays, and nothing waits afterwards.
TEST(TableDamage, AWaitingTablesRebuildAfterItsOwnTransactionCommittedTakesTheEntry) {
    constexpr int32_t OWN = 300;
    TwoTables db;
    Changed changed;
    ASSERT_EQ(ExclusiveWaitsForT(db, false, &changed), 0);
    EXPECT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                  Q q;
                  int32_t n = 0;
                  if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId))
                      return 3;
                  if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, OWN, "own") || q.CommitTransaction(true))
                      return 4;
                  if (q.SetTableSchema(db.tId, nullptr, nullptr, Q::Parameter{})) return 5;
                  if (q.OpenTable(db.tId) || db.N(q, db.tId, 1, &n) || n != REWRITTEN) return 6;
                  if (db.N(q, db.tId, 6, &n) || n != ADDED || db.N(q, db.uId, 2, &n) || n != OWN) return 7;
                  return q.EndTransaction() || q.CloseDatabase() ? 8 : 0;
              })),
              0);
    EXPECT_EQ(db.Check(true, false, [&](Q& q) -> uint64_t {
                  int32_t n = 0;
                  return db.N(q, db.uId, 2, &n) || n != OWN;
              }),
              0);
    EXPECT_EQ(NothingWaits(db), "");
}

// No table waits: an exclusive transaction commits to u (its commit mark kept 1 to its end),
// removes or attaches a table, and dies once a second commit's block is complete.  The
// change's end left the mark 1 (the first commit's block is in the log), so the next opener
// replays the second commit: u holds both.
TEST(TableDamage, ACommitAfterAListChangeInTheSameExclusiveTransactionOutlivesItsProcess) {
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "removal" : "attachment");
        TwoTables db;
        struct Mutexes {
            TwoTables& db;
            ~Mutexes() { platform_test::RemoveNamedMutex(GlobalMutexName(db.folder.Path("y.qst").c_str()).c_str()); }
        } mutexes{db};
        const unsigned yId = X_ID;
        ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                      Q q;
                      table_test::SchemaSpec y(u"y", {{Q::INT32, 0, u"n"}});
                      y.schema.tableId = yId;
                      if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
                      if (q.CreateTable(&y.schema, nullptr) || (!removal && q.RemoveTable(yId, false))) return 4;
                      return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
                  })),
                  0);
        const int died = process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId)) return 3;
            if (fixtures::RewriteIntAndText(q, db.uId, 2, db.nOffset, REWRITTEN, "first") || q.CommitTransaction(true))
                return 4;
            if (removal ? q.RemoveTable(yId, false) : q.AddTable(Y, 0, nullptr, 0)) return 5;
            if (ExclusiveMark(db) != 1) return 6;
            if (fixtures::RewriteIntAndText(q, db.uId, 3, db.nOffset, REWRITTEN, "second")) return 7;
            commit_test::hook = EndOnceComplete;
            q.CommitTransaction(true);
            return 8;
        }));
        EXPECT_EQ(died, STOPPED);
        EXPECT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                      Q q;
                      int32_t n = 0;
                      if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.uId))
                          return 3;
                      if (db.N(q, db.uId, 2, &n) || n != REWRITTEN) return 4;
                      if (db.N(q, db.uId, 3, &n) || n != REWRITTEN) return 5;
                      return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
                  })),
                  0);
        EXPECT_EQ(NothingWaits(db), "");
        if (HasFailure()) return;
    }
}

} // namespace exclusive_list

// ----- a waiting member whose lock another process holds --------------------------------------

namespace held_range {

using exclusive_list::ExclusiveWaitsForT;

// A process that learnt of the waiting exclusive member (t damaged past its header) reads in
// lock-free transactions while another process holds the exclusive range in an exclusive
// transaction of its own (which leaves t alone): t answers its code on every call, not only on
// the first one that met the held range, and still after that transaction ended.  Once t is
// mended it holds the entry once.
TEST(TableDamage, AReaderBesideALiveExclusiveTransactionKeepsRefusingTheWaitingTable) {
    TwoTables db;
    Changed changed;
    ASSERT_EQ(ExclusiveWaitsForT(db, false, &changed), 0);
    const auto readsWait = [&](Q& q) {
        int32_t n = 0;
        if (const int code = db.Judge(q, true, true)) return code;
        return db.N(q, db.tId, 2, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 41;
    };
    // Each look in a lock-free transaction of its own, twice.
    const auto looks = [&](Q& q) {
        for (int i = 0; i < 2; ++i) {
            if (q.BeginTransaction(Q::LOCK_FREE, 5000)) return 32;
            const int code = readsWait(q);
            if (q.EndTransaction()) return 33;
            if (code) return code;
        }
        return 0;
    };
    process_test::PausePipes readerPipes;
    ASSERT_TRUE(readerPipes.Ok());
    const pid_t reader = process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str())) return 30;
        readerPipes.Pause(static_cast<char>(looks(q))); // learns of the member
        readerPipes.Pause(static_cast<char>(looks(q))); // beside the exclusive transaction
        const int code = looks(q);                      // after it
        return q.CloseDatabase() ? 34 : code;
    });
    readerPipes.ForkedChild();
    int step = readerPipes.Paused();
    EXPECT_EQ(step, 0);
    process_test::PausePipes holderPipes;
    ASSERT_TRUE(holderPipes.Ok());
    const pid_t holder = process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        holderPipes.Pause(0);
        return q.EndTransaction() || q.CloseDatabase() ? 4 : 0;
    });
    holderPipes.ForkedChild();
    EXPECT_EQ(holderPipes.Paused(), 0);
    readerPipes.Release();
    step = readerPipes.Paused();
    EXPECT_EQ(step, 0);
    holderPipes.Release();
    EXPECT_EQ(process_test::WaitChild(holder), 0);
    readerPipes.Release();
    EXPECT_EQ(process_test::WaitChild(reader), 0);
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(exclusive_list::NothingWaits(db), "");
}

} // namespace held_range

// A member that dies without committing (no block: none in the single log, or its commit mark
// 0 under cyclical logging) after it added to t and u, while t's header is damaged: its purge
// cannot open t, so it waits for t without a block, its slot and number kept, while every
// begin goes on and u loses its records.  Once t is mended or rebuilt, its next recovery purges
// t and frees the slot.  The exclusive number's leftovers in a damaged t wait the same way for
// the exclusive transaction that can open t.
namespace blockless {

constexpr int32_t DYING = 400; // the n the member that dies without committing adds
constexpr int32_t FRESH = 500; // the n a later transaction commits

// How many of the table's objects 1 to 12 hold n (-1 when a read fails otherwise than by a
// missing object).
int Holding(TwoTables& db, Q& q, unsigned table, int32_t n) {
    int count = 0;
    for (long long id = 1; id <= 12; ++id) {
        int32_t held = 0;
        if (db.N(q, table, id, &held)) return -1;
        count += held == n ? 1 : 0;
    }
    return count;
}

// The numbers the member slots of the control file carry.
std::vector<uint32_t> SlotNumbers(TwoTables& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    std::vector<uint32_t> numbers;
    uint32_t slots = 0;
    std::memcpy(&slots, control.data() + 16, 4);
    for (size_t at = slots; at + 8 <= control.size(); at += 8) {
        uint32_t owner = 0;
        std::memcpy(&owner, control.data() + at, 4);
        if (owner != 0) numbers.push_back(owner);
    }
    return numbers;
}

bool Carries(TwoTables& db, uint32_t number) {
    const std::vector<uint32_t> numbers = SlotNumbers(db);
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Sets the transaction counter (control word 32), so that the next shared member gets number + 1.
void SetCounter(TwoTables& db, uint32_t number) {
    std::fstream control(db.folder.File("db.qsc"), std::ios::in | std::ios::out | std::ios::binary);
    control.seekp(32);
    control.write(reinterpret_cast<const char*>(&number), 4);
}

// A member in a child (shared or exclusive) that adds {DYING} to t and to u and pauses;
// released, its process ends at once, the transaction neither committed nor ended.  When t is
// indexed, a search of its words first writes an exclusive transaction's adds of t to its
// memory file (they are kept in the process otherwise).
class DyingMember : public PausedChild {
public:
    DyingMember(TwoTables& db, Q::Mode mode) {
        Start([&db, mode, this] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(mode, 5000) || q.OpenTable(db.tId) ||
                q.OpenTable(db.uId))
                return 30;
            for (unsigned table : {db.tId, db.uId})
                if (fixtures::AddIntAndText(q, table, db.nOffset, DYING, "dying")) return 31;
            long long count = 0;
            if (db.indexed && q.SearchIndex(db.tId, 2, nullptr, "dying", Q::Mode(0), &count)) return 32;
            pipes_.Pause(0);
            _exit(0);
        });
    }
};

// In a child: a shared member adds {ADDED} to t and to u and ends its process once its
// commit's block is complete (STOPPED).
int DyingCommitter(TwoTables& db) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId) ||
            q.OpenTable(db.uId))
            return 3;
        for (unsigned table : {db.tId, db.uId})
            if (fixtures::AddIntAndText(q, table, db.nOffset, ADDED, "added")) return 4;
        commit_test::hook = EndOnceComplete;
        q.CommitTransaction(true);
        return 5;
    }));
}

// The database t and u as TwoTables makes them (cyclical: under cyclical logging; indexed: t
// with its indexes), held open by a first process throughout (so that no opener's start-up
// empties the memory files), with a member of mode that added {DYING} to t and u and then
// died; with committed, a shared member that died once its block of {ADDED} in t and u was
// complete, after the dying member added and before it died; and t's header damaged in
// between (its schema readable).
struct DeadBesideDamage {
    DeadBesideDamage(bool cyclical, Q::Mode mode, bool committed, bool indexed = false)
        : db(cyclical, false, indexed) {
        holder.emplace(db, [](Q&) { return 0; }, [](Q&) { return 0; });
        EXPECT_EQ(holder->First(), 0);
        DyingMember dying(db, mode);
        EXPECT_EQ(dying.First(), 0);
        const std::vector<uint32_t> numbers = SlotNumbers(db);
        if (mode == Q::SHARED && numbers.size() == 1) number = numbers[0];
        if (committed) {
            EXPECT_EQ(DyingCommitter(db), STOPPED);
        }
        changed = DamageHeaderArea(db);
        EXPECT_EQ(dying.Finish(), 0);
    }
    ~DeadBesideDamage() { EXPECT_EQ(holder->Finish(), 0); }

    TwoTables db;
    std::optional<Holder> holder;
    uint32_t number = 0; // the dying shared member's
    Changed changed;     // t's damaged bytes
};

// While t is damaged: t answers its corruption code, u holds {ADDED} added times and nothing
// of the dying member (0 when so).
int TWaitsUHasNothingOfIt(TwoTables& db, Q& q, int added) {
    if (q.OpenTable(db.tId) != EngineResult(ENGINE_CORRUPT_TABLE)) return 40;
    if (q.OpenTable(db.uId)) return 41;
    if (Holding(db, q, db.uId, DYING) != 0) return 42;
    if (Holding(db, q, db.uId, ADDED) != added) return 43;
    return 0;
}

// Once t is mended or rebuilt (or removed: the tables left): the tables hold {ADDED} added
// times and {FRESH} fresh times, and nothing of the dying member (0 when so).
int NothingOfItLeft(TwoTables& db, Q& q, int added, int fresh, std::vector<unsigned> tables = {}) {
    if (tables.empty()) tables = {db.tId, db.uId};
    for (unsigned table : tables) {
        if (q.OpenTable(table)) return 50;
        if (Holding(db, q, table, DYING) != 0) return 51;
        if (Holding(db, q, table, ADDED) != added) return 52;
        if (Holding(db, q, table, FRESH) != fresh) return 53;
    }
    return 0;
}

// In a child: a shared member that gets the number (a slot carries it) adds {FRESH} to the
// tables and commits (0 when so).
int CommitUnderNumber(TwoTables& db, uint32_t number, const std::vector<unsigned>& tables) {
    return db.InTransaction(Q::SHARED, [&](Q& q) {
        if (!Carries(db, number)) return 60;
        for (unsigned table : tables)
            if (q.OpenTable(table) || fixtures::AddIntAndText(q, table, db.nOffset, FRESH, "fresh")) return 62;
        return q.CommitTransaction(true) || q.EndTransaction() ? 63 : 0;
    });
}

// A shared member that added to t and u dies without committing while t's header is damaged
// and t waits for the entry of another member that died once its block was complete (single
// log and cyclical logging): shared, lock-free and exclusive begins go on (each process
// recovering the member anew), u holds the commit and nothing of the dying member, t answers
// its code, and the member's slot stays.  Once t is rebuilt by its schema change, or its file
// mended, t holds the commit and nothing of the dying member; or t is removed; then the slot is
// free, and a member given the dying one's number commits its own objects alone.
TEST(TableDamage, AMemberThatDiesWithoutABlockWhileATableIsDamagedCostsOnlyThatTable) {
    enum class End { Rebuilt, Mended, Removed };
    struct Case {
        const char* name;
        bool cyclical;
        End end;
    };
    const Case cases[] = {
        {"single log, t rebuilt", false, End::Rebuilt},
        {"single log, t's file mended", false, End::Mended},
        {"single log, t removed", false, End::Removed},
        {"cyclical logging, t rebuilt", true, End::Rebuilt},
        {"cyclical logging, t's file mended", true, End::Mended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeadBesideDamage dead(c.cyclical, Q::SHARED, true);
        TwoTables& db = dead.db;
        ASSERT_NE(dead.number, 0u);
        const auto waiting = [&](Q& q) { return TWaitsUHasNothingOfIt(db, q, 1); };
        EXPECT_EQ(db.CheckInChild(Q::SHARED, waiting, {}), 0);
        EXPECT_EQ(db.CheckInChild(Q::LOCK_FREE, waiting, {}), 0);
        EXPECT_EQ(db.CheckInChild(Q::EXCLUSIVE, waiting, {}), 0);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, waiting, {}), 0);
        EXPECT_TRUE(Carries(db, dead.number));
        if (c.end == End::Rebuilt) {
            EXPECT_EQ(SetTSchema(db, nullptr, nullptr), 0u);
        } else if (c.end == End::Mended) {
            Mend(db, dead.changed);
        } else {
            EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) { return q.RemoveTable(db.tId, false) ? 4 : 0; }), 0);
        }
        const std::vector<unsigned> tables =
            c.end == End::Removed ? std::vector<unsigned>{db.uId} : std::vector<unsigned>{db.tId, db.uId};
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return NothingOfItLeft(db, q, 1, 0, tables); }, {}), 0);
        EXPECT_EQ(SlotNumbers(db), std::vector<uint32_t>{});
        SetCounter(db, dead.number - 1);
        EXPECT_EQ(CommitUnderNumber(db, dead.number, tables), 0);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return NothingOfItLeft(db, q, 1, 1, tables); }, {}), 0);
        if (HasFailure()) return;
    }
}

// An exclusive transaction begun after the dead one, with t mended before its begin (inside:
// while it is open, after it found t damaged): see the test below.
void ExclusiveAfterTheDeadOne(bool inside) {
    DeadBesideDamage dead(false, Q::EXCLUSIVE, false, true);
    TwoTables& db = dead.db;
    if (!inside) Mend(db, dead.changed);
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const pid_t pid = process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 30;
        const char step = static_cast<char>(inside ? TWaitsUHasNothingOfIt(db, q, 0) : 0);
        pipes.Pause(step);
        if (step) return static_cast<int>(step);
        if (q.OpenTable(db.tId)) return 31;
        if (Holding(db, q, db.tId, DYING) != 0) return 32;
        if (fixtures::AddIntAndText(q, db.tId, db.nOffset, FRESH, "fresh") || q.CommitTransaction(true)) return 33;
        return q.EndTransaction() || q.CloseDatabase() ? 34 : 0;
    });
    pipes.ForkedChild();
    const int step = pipes.Paused();
    EXPECT_EQ(step, 0);
    if (inside) Mend(db, dead.changed);
    if (step != -1) pipes.Release();
    EXPECT_EQ(process_test::WaitChild(pid), 0);
    const auto judge = [&](Q& q) {
        if (q.OpenTable(db.tId) || q.OpenTable(db.uId)) return 50;
        if (Holding(db, q, db.tId, DYING) != 0 || Holding(db, q, db.uId, DYING) != 0) return 51;
        return Holding(db, q, db.tId, FRESH) == 1 && Holding(db, q, db.uId, FRESH) == 0 ? 0 : 52;
    };
    EXPECT_EQ(db.CheckInChild(Q::SHARED, judge, {}), 0);
    EXPECT_EQ(db.CheckInChild(Q::EXCLUSIVE, judge, {}), 0);
}

// An exclusive transaction that added to t (indexed by words: its adds reach the memory file at
// once) and u dies without committing while t's header is damaged: the next exclusive begin
// goes on, leaving t's records of the number to the transaction that can open t.  t mended
// inside an exclusive transaction begun while it was damaged: its first open there purges the
// dead transaction's records; mended before the begin: the begin purges them.  Either way the
// commit holds the transaction's own object alone, and u keeps nothing of the dead one.
TEST(TableDamage, AnExclusiveTransactionThatDiesWithoutABlockLeavesADamagedTableItsRecordsUntilItOpens) {
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside ? "mended inside the transaction" : "mended before its begin");
        ExclusiveAfterTheDeadOne(inside);
        if (HasFailure()) return;
    }
}

// The recovery of a shared member that died without a block while t's header is damaged, ended
// after each of its calls that change a file (single log and cyclical logging): the next begin
// goes on with u holding nothing of the member and t answering its code, and once t's file is
// mended the next begin leaves nothing of the member in either table and frees its slot.
TEST(TableDamage, TheRecoveryOfAMemberWithoutABlockEndedAnywhereEndsConsistent) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "cyclical logging" : "single log");
        Bytes kinds;
        {
            DeadBesideDamage dead(cyclical, Q::SHARED, false);
            std::filesystem::create_directories(dead.db.folder.File("meta"));
            const std::string callsFile = dead.db.folder.File("meta/calls");
            ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(dead.db.path.c_str())) return 3;
                platform_test::TrackChanges(true);
                if (q.BeginTransaction(Q::SHARED, 5000)) return 4;
                WriteCallKinds(callsFile);
                return 0;
            })), 0);
            kinds = ReadAll(callsFile);
        }
        ASSERT_GT(kinds.size(), 0u);
        for (const CrashPlan& crash : CrashPlans(kinds, kinds.size(), false)) {
            SCOPED_TRACE(crash.trace);
            DeadBesideDamage dead(cyclical, Q::SHARED, false);
            TwoTables& db = dead.db;
            const int code = process_test::WaitChild(process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(db.path.c_str())) return 3;
                platform_test::TrackChanges(true);
                platform_test::SetFaultPlan(crash.plan);
                q.BeginTransaction(Q::SHARED, 5000);
                return 4; // the fault point was not reached
            }));
            ASSERT_EQ(code, STOPPED);
            EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return TWaitsUHasNothingOfIt(db, q, 0); }, {}), 0);
            EXPECT_TRUE(Carries(db, dead.number));
            Mend(db, dead.changed);
            EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return NothingOfItLeft(db, q, 0, 0); }, {}), 0);
            EXPECT_EQ(SlotNumbers(db), std::vector<uint32_t>{});
            if (HasFailure()) return;
        }
    }
}

// ----- a recovery that meets a damaged memory file -------------------------------------------

// Damages u's memory file (its magic): the dying member's records and the committed member's
// stay in it, and every open of it answers the memory file's corruption code.
Changed DamageUMemory(TwoTables& db) {
    const std::string file = db.folder.File("u.qsm");
    return Overwrite(file, ReadAll(file), 0, {'X'});
}

// u answers a corruption code, 55 (the member waits for it) or its memory file's, to its open
// or to a read (0 when so).
int URefuses(TwoTables& db, Q& q) {
    const auto refused = [](uint64_t r) {
        return r == EngineResult(ENGINE_CORRUPT_TABLE) || r == EngineResult(ENGINE_CORRUPT_MEMORY_FILE);
    };
    if (const uint64_t open = q.OpenTable(db.uId)) return refused(open) ? 0 : 41;
    int32_t n = 0;
    return refused(db.N(q, db.uId, 6, &n)) ? 0 : 42;
}

// While t's header and u's memory file are damaged: both answer a corruption code, the begin
// that found them went on (0 when so).
int BothRefuse(TwoTables& db, Q& q) {
    if (q.OpenTable(db.tId) != EngineResult(ENGINE_CORRUPT_TABLE)) return 40;
    return URefuses(db, q);
}

// Once t is mended while u's memory file is still damaged: t holds the commit and nothing of
// the dying member, u answers a corruption code (0 when so).
int TMendedURefuses(TwoTables& db, Q& q) {
    if (q.OpenTable(db.tId)) return 44;
    if (Holding(db, q, db.tId, DYING) != 0 || Holding(db, q, db.tId, ADDED) != 1) return 45;
    return URefuses(db, q);
}

// A shared member that committed to t and u dies once its block is complete, beside a dying
// member with records in both, while t's header and u's memory file are damaged: the block's
// replay leaves t's entry waiting, and u's too (its memory file answers damage before
// anything of the entry is applied); the dying member's purge passes u over and it waits for
// u as well.  Begins go on (each process recovering the members anew), t and u answer their
// codes; once both are mended, in either order, the tables hold the commit once and nothing of
// the dying member, and no slot is left.
TEST(TableDamage, ARecoveryThatMeetsADamagedMemoryFileLeavesTheMembersWaitingForIt) {
    struct Case {
        const char* name;
        bool cyclical;
        bool uFirst; // u's memory file mended before t's header
    };
    const Case cases[] = {
        {"single log, u mended first", false, true},
        {"single log, t mended first", false, false},
        {"cyclical logging, u mended first", true, true},
        {"cyclical logging, t mended first", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeadBesideDamage dead(c.cyclical, Q::SHARED, true);
        TwoTables& db = dead.db;
        const Changed memory = DamageUMemory(db);
        const auto refusing = [&](Q& q) { return BothRefuse(db, q); };
        EXPECT_EQ(db.CheckInChild(Q::SHARED, refusing, {}), 0);
        EXPECT_EQ(db.CheckInChild(Q::LOCK_FREE, refusing, {}), 0);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, refusing, {}), 0);
        EXPECT_FALSE(SlotNumbers(db).empty());
        if (c.uFirst) {
            Mend(db, memory, "u.qsm");
            EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return TWaitsUHasNothingOfIt(db, q, 1); }, {}), 0);
            Mend(db, dead.changed);
        } else {
            Mend(db, dead.changed);
            EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return TMendedURefuses(db, q); }, {}), 0);
            Mend(db, memory, "u.qsm");
        }
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return NothingOfItLeft(db, q, 1, 0); }, {}), 0);
        EXPECT_EQ(SlotNumbers(db), std::vector<uint32_t>{});
        if (HasFailure()) return;
    }
}

// ----- a recovery inside a transaction whose open table's memory file is damaged -----------

// Both tables refuse a read as waiting tables do (55), t first: the read of t is the call
// whose recovery of the dead member meets u's memory file (0 when so).
int BothWait(TwoTables& db, Q& q) {
    int32_t n = 0;
    if (db.N(q, db.tId, 6, &n) != EngineResult(ENGINE_CORRUPT_TABLE)) return 40;
    return db.N(q, db.uId, 6, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 41;
}

// Once t is mended: t serves the commit once, u still refuses as a waiting table (0 when so).
int TServesUWaits(TwoTables& db, Q& q) {
    if (Holding(db, q, db.tId, ADDED) != 1) return 43;
    int32_t n = 0;
    return db.N(q, db.uId, 6, &n) == EngineResult(ENGINE_CORRUPT_TABLE) ? 0 : 44;
}

// A shared member begun with t and u open (in a child) while another member commits {ADDED} to
// both and dies once its block is complete; t's header is damaged, a begin elsewhere applies
// u's entry and leaves t's waiting, and then u's memory file is damaged.  The open member's
// read of t recovers the dead one: t's entry waits again, and the purge of the open tables
// meets u's memory file, which it passes over (the member now waits for u too), so the read
// answers t's own waiting code, not u's damage.  Once t is mended, a read of t recovers the
// member again: t's entry is applied, and the last purge, meeting u, leaves it waiting for u
// alone without a block, so t serves the commit while u refuses.  Begins elsewhere go on
// throughout; once u is mended, nothing of the member is left and its slot is free.
TEST(TableDamage, ARecoveryInsideATransactionPassesOverAnOpenTableWhoseMemoryFileIsDamaged) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "cyclical logging" : "single log");
        TwoTables db(cyclical);
        process_test::PausePipes pipes;
        ASSERT_TRUE(pipes.Ok());
        Holder holder(db, [](Q&) { return 0; }, [](Q&) { return 0; });
        EXPECT_EQ(holder.First(), 0);
        const std::function<int(Q&)> checks[] = {[&](Q& q) { return BothWait(db, q); },
                                                 [&](Q& q) { return TServesUWaits(db, q); }};
        const pid_t pid = process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId) ||
                q.OpenTable(db.uId))
                return 30;
            pipes.Pause(0);
            for (const auto& check : checks) {
                const char step = static_cast<char>(check(q));
                pipes.Pause(step);
                if (step) return 31;
            }
            // The end of the transaction meets u's memory file as it drops u's records (left as
            // they are): the transaction is over all the same, its member left as one that died
            // there, and the next begin goes on beside it (the member then waits for u).
            const uint64_t end = q.EndTransaction();
            if (end != 0 && end != EngineResult(ENGINE_CORRUPT_MEMORY_FILE)) return 32;
            if (q.BeginTransaction(Q::SHARED, 5000)) return 34;
            // (Its end meets u as well: the begin's recovery of that member opened u.)
            const uint64_t again = q.EndTransaction();
            if (again != 0 && again != EngineResult(ENGINE_CORRUPT_MEMORY_FILE)) return 35;
            return q.CloseDatabase() ? 33 : 0;
        });
        pipes.ForkedChild();
        // Lets the paused child make its next check: what it paused with (-1 once it ended).
        int step = pipes.Paused();
        const auto next = [&] {
            if (step != -1) {
                pipes.Release();
                step = pipes.Paused();
            }
            return step;
        };
        EXPECT_EQ(step, 0);
        EXPECT_EQ(DyingCommitter(db), STOPPED);
        const Changed header = DamageHeaderArea(db);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return TWaitsUHasNothingOfIt(db, q, 1); }, {}), 0);
        const Changed memory = DamageUMemory(db);
        EXPECT_EQ(next(), 0);
        EXPECT_EQ(db.CheckInChild(Q::LOCK_FREE, [&](Q& q) { return BothRefuse(db, q); }, {}), 0);
        Mend(db, header);
        EXPECT_EQ(next(), 0);
        if (step != -1) pipes.Release();
        EXPECT_EQ(process_test::WaitChild(pid), 0);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return TMendedURefuses(db, q); }, {}), 0);
        Mend(db, memory, "u.qsm");
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return NothingOfItLeft(db, q, 1, 0); }, {}), 0);
        EXPECT_EQ(SlotNumbers(db), std::vector<uint32_t>{});
        EXPECT_EQ(holder.Finish(), 0);
        if (HasFailure()) return;
    }
}

} // namespace blockless

} // namespace damage_replay
