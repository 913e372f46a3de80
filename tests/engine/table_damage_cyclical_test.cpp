// Under cyclical logging, a committed transaction that touched two tables, whose committer was
// killed once its block was complete, met by the next openers while one table file is damaged
// (its header, or a record the entry rewrites): the database opens and a begin beside an open
// database goes on, the other table takes the entry, the damaged table answers its corruption
// code, and the member's commit mark names the block's entries that wait.  The numbered log files keep
// the block as written (a replica reading them gets it whole).  Once mended, the table takes
// its entry, once, and nothing else of the block comes back (an object of the other table
// that a later commit deleted stays deleted).  The opener ended (killed, power lost) at each
// of its writes, before the mark or after it, and the mended recovery ended at each of its
// writes, lose and repeat nothing.  A schema change of the waiting table rebuilds it from its
// file and the entry read from the numbered file, also under a new name and in a new index
// folder, which a replica fed every block takes too, also when the renaming rebuild was ended
// at any of its writes.  Rolls of the numbered files keep the file
// that holds the waiting block, however old (a wrap of the file numbers onto it starts no new
// file), and the switch back to the single log waits for
// the member.  A replica appends nothing past a table of its own that waits so.  Two damaged
// tables wait together, and each takes its entry once mended.  An exclusive transaction killed
// while applying its commit leaves its damaged table's entry waiting in the side log (the
// single log file) with the commit word 2, the numbered files as written, later exclusive
// work going on; mended, rebuilt or removed, the table ends the wait with the entry once and
// no side log left, also when the opening or the mended recovery was ended at any write.  A
// commit into 33 tables whose damaged tables lie past the mark's 31 bits waits with their
// entries' positions in the mark (the other entries applied at once and never again), also
// when the recovery or the mended recovery is killed at its writes.
#include "core/controlfile.h"
#include "core/frame.h"
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/damage_fixture.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace damage_cyclical {

using namespace ctl_test;
using namespace damage_fixture;
using Q = CQuarnix;

constexpr int32_t REWRITTEN = -1;
constexpr size_t SCHEMA_SIZE_AT = 12;  // the table file header's schema block size
constexpr size_t RECORDS_END_AT = 72;  // the table file header's end of the records area
constexpr uint32_t WAITING = 0x80000000u; // the commit mark's bit of a member whose entries wait
// The bits below it of the block's entries that wait: the commit writes its tables' entries in
// the order of their IDs, t's (created first) before u's.
constexpr uint32_t T_ENTRY = 1u << 0;
constexpr uint32_t U_ENTRY = 1u << 1;

// Creates the database with the tables "t" and "u" {INT32 n, ASTR text} and switches on
// cyclical logging with 1 MB files, the database left open in q.
uint64_t Create(Q& q, const std::u16string& path, unsigned* tId, unsigned* uId, uint32_t* nOffset) {
    if (uint64_t r = q.CreateDatabase(path.c_str())) return r;
    if (uint64_t r = q.BeginTransaction(Q::EXCLUSIVE, 1000)) return r;
    table_test::SchemaSpec t(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
    if (uint64_t r = q.CreateTable(&t.schema, tId)) return r;
    *nOffset = t.Field(0).offset;
    table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
    if (uint64_t r = q.CreateTable(&u.schema, uId)) return r;
    if (uint64_t r = q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1)) return r;
    if (uint64_t r = q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1)) return r;
    return q.EndTransaction();
}

// The commit marks of the member slots that carry a number.
std::vector<uint32_t> SlotMarks(TableFolder& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint32_t slots = 0;
    std::memcpy(&slots, control.data() + 16, 4);
    std::vector<uint32_t> marks;
    for (size_t at = slots; at + 8 <= control.size(); at += 8) {
        uint32_t words[2];
        std::memcpy(words, control.data() + at, 8);
        if (words[0] != 0) marks.push_back(words[1]);
    }
    return marks;
}

// Whether the first slot carries the waiting member's mark and any other slot the mark 0 of a
// member without a block: an opening ended right after its begin claimed its slot leaves
// itself dead there, and while the waiting table cannot be read it may hold that member's
// stamps, so the member waits for it without a block (its slot kept) until it is mended.
bool WaitingMarks(TableFolder& db, uint32_t mark) {
    const std::vector<uint32_t> marks = SlotMarks(db);
    return !marks.empty() && marks.size() <= 2 && marks[0] == mark && (marks.size() == 1 || marks[1] == 0);
}

// The tables "t" and "u" {INT32 n, ASTR text}, each with objects 1 to 5, under cyclical logging
// with 1 MB files, closed; the files kept as bytes.
struct TwoTables : TableFolder {
    TwoTables() : TableFolder("damage_cyclical", {"t.qst", "u.qst", "t2.qst"}) {
        Q q;
        EXPECT_EQ(Create(q, path, &tId, &uId, &nOffset), 0u);
        BeginAndAddObjects(q);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        files = Take();
    }

    // In a child's transaction of mode: adds {100} to both tables, rewrites t's object 1 as {-1}
    // and commits, ended right after the commit's k-th flush (STOPPED when it was ended there).
    int Commit(uint64_t k, Q::Mode mode = Q::SHARED) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000) || q.OpenTable(tId) ||
                q.OpenTable(uId))
                return 3;
            if (fixtures::AddIntAndText(q, tId, nOffset, ADDED, "added") ||
                fixtures::RewriteIntAndText(q, tId, 1, nOffset, REWRITTEN, "rewritten") ||
                fixtures::AddIntAndText(q, uId, nOffset, ADDED, "added"))
                return 4;
            return CommitEndedAfterFlush(q, k);
        }));
    }

    // 0 when u holds the commit (object 6 only with uAdded) and t answers its corruption code
    // to its open or to a read of an object the entry does not touch (damaged), or holds the
    // commit once.
    int Judge(Q& q, bool uAdded, bool damaged) {
        if (int code = JudgeU(q, uAdded)) return code;
        int32_t n = 0;
        const uint64_t open = q.OpenTable(tId);
        const uint64_t damage = EngineResult(ENGINE_CORRUPT_TABLE);
        if (damaged) return open == damage || (open == 0 && N(q, tId, 2, &n) == damage) ? 0 : 24;
        if (open) return 25;
        if (N(q, tId, 1, &n) || n != REWRITTEN) return 26;
        if (N(q, tId, 6, &n) || n != ADDED) return 27;
        if (N(q, tId, 7, &n) || n != 0) return 28;
        if (N(q, tId, 2, &n) || n != 2) return 29;
        return 0;
    }

    // In a child: opens the database, begins a shared transaction, judges, then runs `then`.
    int Check(bool uAdded, bool damaged, const std::function<uint64_t(Q&)>& then = {}) {
        return CheckInChild(Q::SHARED, [&](Q& q) { return Judge(q, uAdded, damaged); }, then);
    }

    std::vector<uint32_t> Marks() { return SlotMarks(*this); }

    // The numbered log files, by name.
    std::map<std::string, Bytes> Logs() {
        std::map<std::string, Bytes> logs;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 11 && name.starts_with("db.") && name.ends_with(".qsl"))
                logs[name] = ReadAll(entry.path().string());
        }
        return logs;
    }
};

// A process that opens the database first and keeps it open until told to end.
class Holder : public PausedChild {
public:
    explicit Holder(TwoTables& db) {
        Start([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str())) return 30;
            pipes_.Pause(0);
            q.CloseDatabase();
            return 0;
        });
    }
};

// The commit's first stop after which the next opener finds its block complete (0 when none
// did); the files are as TwoTables made them afterwards.
uint64_t CommittedStop(TwoTables& db, Q::Mode mode = Q::SHARED) {
    return FirstCompleteStop(db, [&](uint64_t k) { return db.Commit(k, mode); });
}

// Where t's file is damaged.
enum class Damage {
    SchemaSize,      // the header's schema block size: t does not open
    RecordsEnd,      // the header's end of the records area past the file (the schema readable)
    RewrittenRecord, // the block size of the record of object 1, which the entry rewrites
};

Changed DamageFile(const std::string& file, Damage kind) {
    const Bytes bytes = ReadAll(file);
    size_t at = 0;
    Bytes bad;
    switch (kind) {
        case Damage::SchemaSize:
            at = SCHEMA_SIZE_AT;
            bad = {static_cast<uint8_t>(bytes[SCHEMA_SIZE_AT] ^ 8)};
            break;
        case Damage::RecordsEnd:
            at = RECORDS_END_AT + 5;
            bad = {static_cast<uint8_t>(bytes[RECORDS_END_AT + 5] ^ 0x40)};
            break;
        case Damage::RewrittenRecord: {
            uint32_t base = 0;
            std::memcpy(&base, bytes.data() + 8, 4);
            uint64_t record = 0;
            std::memcpy(&record, bytes.data() + base + 12, 8);
            at = record;
            bad = {0xF0, 0xFF, 0xFF, 0x7F};
            break;
        }
    }
    return Overwrite(file, bytes, at, bad);
}

Changed DamageT(TwoTables& db, Damage kind, const char* name = "t.qst") { return DamageFile(db.folder.File(name), kind); }

// A block as a replica reads it: where it lies, its number and its bytes.
struct Block {
    uint32_t file = 0;
    long long offset = 0;
    uint32_t transaction = 0;
    Bytes bytes;
};

// Every block of the numbered files as a replica reads them, from the oldest (read in a child
// and handed over in meta/blocks; none when the reads failed).
std::vector<Block> ReplicatedBlocks(TwoTables& db) {
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string out = db.folder.File("meta/blocks");
    std::filesystem::remove(out);
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str())) return 3;
        Bytes all;
        auto put = [&](const void* at, size_t n) {
            all.insert(all.end(), static_cast<const uint8_t*>(at), static_cast<const uint8_t*>(at) + n);
        };
        unsigned file = 0xFFFFFFFF, tx = 0;
        long long offset = 0;
        std::vector<uint8_t> buffer(4 << 20);
        // Without a position the first block of the oldest file; then, block by block, the
        // position of the next one and its bytes.
        for (bool first = true;; first = false) {
            long long length = static_cast<long long>(buffer.size());
            if (!first) {
                const uint64_t r = q.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 0);
                if (r == WindowsResult(WAIT_TIMEOUT)) break;
                if (r) return 4;
                if (length > static_cast<long long>(buffer.size())) return 5;
            }
            if (q.WaitNextCommit(&file, &offset, &tx, &length, buffer.data(), 0)) return 6;
            const uint32_t n = static_cast<uint32_t>(length);
            put(&n, 4);
            put(&file, 4);
            put(&offset, 8);
            put(&tx, 4);
            put(buffer.data(), n);
            if (all.size() > (64u << 20)) return 7;
        }
        WriteAll(out, all);
        q.CloseDatabase();
        return 0;
    }));
    EXPECT_EQ(code, 0);
    std::vector<Block> blocks;
    const Bytes all = code == 0 ? ReadAll(out) : Bytes{};
    for (size_t at = 0; at + 20 <= all.size();) {
        uint32_t n = 0;
        Block b;
        std::memcpy(&n, all.data() + at, 4);
        std::memcpy(&b.file, all.data() + at + 4, 4);
        std::memcpy(&b.offset, all.data() + at + 8, 8);
        std::memcpy(&b.transaction, all.data() + at + 16, 4);
        b.bytes.assign(all.begin() + at + 20, all.begin() + at + 20 + n);
        blocks.push_back(std::move(b));
        at += 20 + n;
    }
    return blocks;
}

uint64_t Append(Q& r, const Block& b) {
    return r.AppendTransaction(b.file, b.offset, b.transaction, static_cast<long long>(b.bytes.size()), b.bytes.data());
}

// Their bytes alone.
std::vector<Bytes> BytesOf(const std::vector<Block>& blocks) {
    std::vector<Bytes> bytes;
    for (const Block& b : blocks) bytes.push_back(b.bytes);
    return bytes;
}

// The blocks of the numbered files' images, their bytes as written.
std::vector<Bytes> FileBlocks(const std::map<std::string, Bytes>& logs) {
    std::vector<Bytes> blocks;
    for (const auto& [name, image] : logs) {
        std::vector<db_check::LogBlock> found;
        EXPECT_EQ(db_check::CheckLogImage(image, true, &found), "") << name;
        std::sort(found.begin(), found.end(),
                  [](const db_check::LogBlock& a, const db_check::LogBlock& b) { return a.offset < b.offset; });
        for (const db_check::LogBlock& b : found)
            if (b.entries) blocks.emplace_back(image.begin() + b.offset, image.begin() + b.offset + b.length);
    }
    return blocks;
}

// The dead member (of a transaction of mode) stopped with its block complete, t's file damaged
// (the bytes changed).
Changed StopCommitAndDamage(TwoTables& db, Damage kind, Q::Mode mode = Q::SHARED) {
    const uint64_t k = CommittedStop(db, mode);
    if (k == 0) return {};
    EXPECT_EQ(db.Commit(k, mode), STOPPED);
    return DamageT(db, kind);
}

// ----- the waiting table ----------------------------------------------------------------------

// t damaged in its header or in the record the entry rewrites, the member recovered at start-up
// or by a begin beside an open database: the database opens, u holds the commit, t answers its
// code (in the recovering process and the next ones), the member's mark names t, and the
// numbered files still hold the block as written.  A commit deletes u's added object; t is
// mended: the next process applies t's entry, once, and u's object stays deleted.
TEST(CyclicalTableDamage, ADamagedTableWaitsInTheCommitMarkAndCostsOnlyItself) {
    struct Case {
        const char* name;
        Damage kind;
        bool beside;
    };
    const Case cases[] = {
        {"header, at start-up", Damage::SchemaSize, false},
        {"header, beside an open database", Damage::SchemaSize, true},
        {"a record the entry rewrites, at start-up", Damage::RewrittenRecord, false},
        {"a record the entry rewrites, beside an open database", Damage::RewrittenRecord, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        std::optional<Holder> holder;
        if (c.beside) {
            holder.emplace(db);
            ASSERT_EQ(holder->First(), 0);
        }
        ASSERT_EQ(db.Commit(k), STOPPED);
        const std::map<std::string, Bytes> written = db.Logs();
        const Changed changed = DamageT(db, c.kind);
        EXPECT_EQ(db.Check(true, true), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | T_ENTRY});
        EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
        EXPECT_EQ(db.Check(false, true), 0);
        // The numbered files hold the block as the commit wrote it, and a replica reads it so.
        const std::vector<Bytes> before = FileBlocks(written);
        ASSERT_FALSE(before.empty());
        const std::vector<Bytes> now = FileBlocks(db.Logs());
        ASSERT_GE(now.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()));
        EXPECT_EQ(BytesOf(ReplicatedBlocks(db)), now);
        Mend(db, changed);
        EXPECT_EQ(db.Check(false, false), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_EQ(db.Check(false, false), 0);
        if (holder) {
            EXPECT_EQ(holder->Finish(), 0);
        }
        EXPECT_EQ(db.Check(false, false), 0);
        if (HasFailure()) return;
    }
}

// ----- crashes ------------------------------------------------------------------------------

// An opening with a shared begin in a child, its calls tracked: under the fault plan when
// given (3 when its fault point was not reached), else counted into callsFile.
int Opening(TableFolder& db, const platform_test::FaultPlan* plan, const std::string& callsFile) {
    return process_test::WaitChild(process_test::Spawn([&] {
        platform_test::TrackChanges(true);
        if (plan) platform_test::SetFaultPlan(*plan);
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
        if (plan) return 3; // the fault point was not reached
        WriteCallKinds(callsFile);
        return 0;
    }));
}

// Each crash after the calls of an opening and its begin (killed after every call; at start-up
// also the power lost, a subset of the unflushed writes kept, before each run of flushes that
// follows a change and after the last call): files restored, the opening ended there in a
// child, then judge().  beside: another process opens the database after the restore and
// holds it open meanwhile, and then prepare() runs (the member dies there), so that the begin
// recovers the member (a power loss would end that process too: none).
void EndTheOpeningAtEachCall(TwoTables& db, const std::map<std::string, Bytes>& files, bool beside,
                             const std::function<void()>& judge, const std::function<void()>& prepare = {}) {
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    // The files restored, the holder opened beside (false when it did not), then prepare().
    const auto stage = [&](std::optional<Holder>& holder) {
        db.Restore(files);
        if (beside) holder.emplace(db);
        if (holder && holder->First() != 0) return false;
        if (prepare) prepare();
        return true;
    };
    Bytes kinds;
    {
        std::optional<Holder> holder;
        ASSERT_TRUE(stage(holder));
        ASSERT_EQ(Opening(db, nullptr, callsFile), 0);
        ASSERT_EQ(holder ? holder->Finish() : 0, 0);
        kinds = ReadAll(callsFile);
    }
    ASSERT_GT(kinds.size(), 2u);
    // Beside an open database the begin's last write claims its own slot: ended after it, the
    // child is one more dead member, with no commit, whose purge is not what this judges.
    const uint64_t last = beside ? kinds.size() - 1 : kinds.size();
    for (const CrashPlan& crash : CrashPlans(kinds, last, !beside)) {
        SCOPED_TRACE(crash.trace);
        std::optional<Holder> holder;
        ASSERT_TRUE(stage(holder));
        const int code = Opening(db, &crash.plan, callsFile);
        ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
        judge();
        EXPECT_EQ(holder ? holder->Finish() : 0, 0);
        if (::testing::Test::HasFailure()) return;
    }
}

// The first opener, or a begin beside an open database, ended at each of its writes (u's
// entry applied or not, the mark written or not): the next opener or begin finds u with the
// commit and t waiting (and the opener, when ended after its begin claimed its slot, waiting
// for t without a block: WaitingMarks); a commit deletes u's added object, t is mended, and t
// takes its entry once with u's object still deleted and no slot taken.
TEST(CyclicalTableDamage, AnOpenerEndedAnywhereBeforeOrAfterTheMarkLosesNothingAndRepeatsNothing) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside an open database" : "at start-up");
        TwoTables db;
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        Changed changed;
        // The member dies and t is damaged before the opening, or beside the holder.
        const auto die = [&] {
            ASSERT_EQ(db.Commit(k), STOPPED);
            changed = DamageT(db, Damage::SchemaSize);
        };
        if (!beside) die();
        const std::map<std::string, Bytes> files = db.Take();
        EndTheOpeningAtEachCall(db, files, beside, [&] {
            EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
            EXPECT_TRUE(WaitingMarks(db, WAITING | T_ENTRY));
            Mend(db, changed);
            EXPECT_EQ(db.Check(false, false), 0);
            EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
            EXPECT_EQ(db.Check(false, false), 0);
        }, beside ? std::function<void()>(die) : std::function<void()>());
        if (HasFailure()) return;
    }
}

// t waiting, u's added object deleted, t mended: the opening that applies t's entry ended at
// each of its writes leaves t with its entry once (applied again or found in place) and u's
// object deleted.
TEST(CyclicalTableDamage, TheMendedRecoveryEndedAnywhereAppliesTheEntryOnce) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::RewrittenRecord);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
    Mend(db, changed);
    const std::map<std::string, Bytes> mended = db.Take();
    EndTheOpeningAtEachCall(db, mended, false, [&] {
        EXPECT_EQ(db.Check(false, false), 0);
        EXPECT_EQ(db.Check(false, false), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
    });
}

// The switch back to the single log deletes the numbered files, which hold the waiting block:
// refused with t's code while t waits; once mended, t takes its entry.
TEST(CyclicalTableDamage, TheSwitchToTheSingleLogWaitsForAWaitingMember) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::SchemaSize);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true), 0);
    const int code = db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
        if (q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 0) != EngineResult(ENGINE_CORRUPT_TABLE)) return 4;
        long long cyclical = -1;
        if (q.GetDatabaseParameter(Q::CYCLICAL_LOGGING, &cyclical, 0) || cyclical != 1) return 5;
        return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | T_ENTRY});
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
}

// ----- the rebuild, the roll, two damaged tables ----------------------------------------------

// A replica's folder: a database made as TwoTables makes the primary (no objects yet).
struct Replica : TableFolder {
    Replica() : TableFolder("damage_cyclical_replica", {"t.qst", "u.qst", "t2.qst"}) {
        Q r;
        EXPECT_EQ(Create(r, path, &tId, &uId, &nOffset), 0u);
        EXPECT_EQ(r.CloseDatabase(), 0u);
    }
};

// The number of t's fields (-1 when its schema does not read).
int FieldTotal(Q& q, unsigned tableId) {
    std::vector<uint64_t> buffer;
    Q::Schema* schema = nullptr;
    return table_test::ReadSchema(q, tableId, &buffer, &schema) ? -1 : schema->fieldTotal;
}

// 1 when t's name and folder (as TableIdentity gives them) are not `identity` (what they are
// then printed), else 0.
uint64_t IdentityDiffers(TwoTables& db, Q& q, const std::string& identity) {
    const std::string found = TableIdentity(q, db.tId, db.folder.File(""));
    if (found != identity) std::fprintf(stderr, "t's identity: %s\n", found.c_str());
    return found != identity;
}

// A replica fed every block of the primary: t opens there by its ID with the identity and the
// number of fields, its table file under the name alone, and holds the commit once.
void ExpectReplicaHoldsTheCommit(TwoTables& db, const std::string& name, const std::string& identity, int fields) {
    const std::vector<Block> blocks = ReplicatedBlocks(db);
    Replica replica;
    Q r;
    ASSERT_EQ(r.OpenDatabase(replica.path.c_str()), 0u);
    ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    for (const Block& b : blocks) EXPECT_EQ(Append(r, b), 0u);
    ASSERT_EQ(r.OpenTable(db.tId), 0u);
    EXPECT_EQ(FieldTotal(r, db.tId), fields);
    EXPECT_EQ(TableIdentity(r, db.tId, replica.folder.File("")), identity);
    EXPECT_TRUE(std::filesystem::exists(replica.folder.File(name + ".qst")));
    EXPECT_EQ(std::filesystem::exists(replica.folder.File("t.qst")), name == "t");
    int32_t n = 0;
    EXPECT_EQ(db.N(r, db.tId, 1, &n), 0u);
    EXPECT_EQ(n, REWRITTEN);
    EXPECT_EQ(db.N(r, db.tId, 6, &n), 0u);
    EXPECT_EQ(n, ADDED);
    EXPECT_EQ(db.N(r, db.tId, 7, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(r.EndTransaction(), 0u);
    EXPECT_EQ(r.CloseDatabase(), 0u);
}

// A schema change of the waiting t: no schema (the file's own) or t's with a field added,
// under a new name (null: t's own) and in a new index folder (a subfolder of the database
// folder; null: t's own); result: what SetTableSchema answers.
struct WaitingChange {
    const char* name;
    bool added;
    const char16_t* newName = nullptr;
    const char* folder = nullptr;
    uint64_t result = 0;
};

// t waiting with its schema readable: SetTableSchema on t, with no schema (the file's own) or
// with a field added, under t's own name and folder or renamed and moved as a table that does
// not wait is, rebuilds it from its file and the entry, read from the numbered file; the
// member is gone, t opens by its ID at its new place and holds the commit once, and the
// numbered files still hold the block as written.  A replica fed with the primary's blocks
// ends with t holding the commit under the same schema, name and folder.  A name u has
// answers the code it answers for any table, and changes nothing: t still waits in the mark,
// the numbered files as they were.
TEST(CyclicalTableDamage, AWaitingTablesSchemaChangeTakesTheEntryFromTheNumberedFile) {
    const WaitingChange cases[] = {
        {"no schema", false},
        {"a field added", true},
        {"renamed", false, u"t2"},
        {"index folder moved", false, nullptr, "idx"},
        {"a field added, renamed and moved", true, u"t2", "idx"},
        {"a name u has", false, u"U", nullptr, EngineResult(ENGINE_TABLE_NAME)},
    };
    for (const WaitingChange& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        const uint64_t k = CommittedStop(db);
        ASSERT_NE(k, 0u);
        ASSERT_EQ(db.Commit(k), STOPPED);
        const std::vector<Bytes> written = FileBlocks(db.Logs());
        DamageT(db, Damage::RecordsEnd);
        ASSERT_EQ(db.Check(true, true), 0);
        const bool given = c.added || c.newName || c.folder;
        table_test::SchemaSpec spec(u"t", c.added ? std::vector<table_test::FieldDesc>{{Q::INT32, 0, u"n"},
                                                                                       {Q::INT32, 0, u"m"},
                                                                                       {Q::ASTR, 0, u"text"}}
                                                  : std::vector<table_test::FieldDesc>{{Q::INT32, 0, u"n"},
                                                                                       {Q::ASTR, 0, u"text"}});
        const std::vector<uint32_t> map = c.added ? std::vector<uint32_t>{0, 99, 1} : std::vector<uint32_t>{0, 1};
        const std::string folder = c.folder ? db.folder.File(c.folder) + "/" : "";
        const std::u16string folder16 = ctl_test::U16(folder);
        if (c.folder) std::filesystem::create_directories(folder);
        spec.schema.tableName = c.newName;
        spec.schema.indexPath = c.folder ? folder16.c_str() : nullptr;
        const std::map<std::string, Bytes> logs = db.Logs();
        const int code = db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
            if (q.SetTableSchema(db.tId, given ? &spec.schema : nullptr, given ? map.data() : nullptr, {}) != c.result)
                return 4;
            if (q.EndTransaction() || q.CloseDatabase()) return 5;
            return 0;
        });
        EXPECT_EQ(code, 0);
        if (c.result) {
            EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | T_ENTRY});
            EXPECT_EQ(db.Logs(), logs);
            EXPECT_EQ(db.Check(true, true), 0);
            continue;
        }
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        const std::string name = U8(c.newName ? c.newName : u"t");
        const std::string identity = name + "|" + folder;
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return IdentityDiffers(db, q, identity); }), 0);
        EXPECT_EQ(db.Check(true, false), 0);
        EXPECT_EQ(std::filesystem::exists(db.folder.File("t.qst")), name == "t");
        const std::vector<Bytes> now = FileBlocks(db.Logs());
        ASSERT_GE(now.size(), written.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), now.begin()));

        ExpectReplicaHoldsTheCommit(db, name, identity, c.added ? 3 : 2);
        if (HasFailure()) return;
    }
}

// In a child's exclusive transaction: SetTableSchema on t with the schema and map, its calls
// tracked; with a plan ended there (STOPPED, 3 when the fault point was not reached), without
// one the calls' kinds written to callsFile (0, else 4).
int TrackedSchemaChange(TwoTables& db, const Q::Schema& schema, const uint32_t* map,
                        const platform_test::FaultPlan* plan, const std::string& callsFile) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 4;
        platform_test::TrackChanges(true);
        if (plan) platform_test::SetFaultPlan(*plan);
        const uint64_t r = q.SetTableSchema(db.tId, &schema, map, Q::Parameter{});
        if (plan) return 3;
        if (r) return 4;
        WriteCallKinds(callsFile);
        return 0;
    }));
}

// The rebuild of the waiting t that renames it "t2" and moves its index folder, ended (killed,
// or its power lost keeping a subset of its unflushed writes) after each of its calls that
// change a file: the next opener finds either t waiting under its old name in the mark, whose
// rebuild then goes through, or t2 in the new folder holding the commit once; either way the
// mark goes, t opens by its ID as t2 there with the commit once, and a replica fed every block
// ends with t2 holding the commit, its old name's files gone.
TEST(CyclicalTableDamage, AWaitingTablesRenamingRebuildEndedAnywhereAppliesTheEntryOnce) {
    TwoTables db;
    const uint64_t k = CommittedStop(db);
    ASSERT_NE(k, 0u);
    ASSERT_EQ(db.Commit(k), STOPPED);
    DamageT(db, Damage::RewrittenRecord);
    ASSERT_EQ(db.Check(true, true), 0);
    const std::map<std::string, Bytes> waiting = db.Take();
    const std::string folder = db.folder.File("idx") + "/";
    const std::u16string folder16 = ctl_test::U16(folder);
    table_test::SchemaSpec renamed(u"t2", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
    renamed.schema.indexPath = folder16.c_str();
    const uint32_t map[] = {0, 1};
    const std::string callsFile = db.folder.File("meta/calls");
    std::filesystem::create_directories(db.folder.File("meta"));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(TrackedSchemaChange(db, renamed.schema, map, nullptr, callsFile), 0);
    const Bytes kinds = ReadAll(callsFile);
    ASSERT_GT(kinds.size(), 2u);
    const std::string identity = "t2|" + folder;
    int waited = 0, rebuilt = 0;
    for (const CrashPlan& crash : CrashPlans(kinds)) {
        SCOPED_TRACE(crash.trace);
        db.Restore(waiting);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const int code = TrackedSchemaChange(db, renamed.schema, map, &crash.plan, callsFile);
        ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
        if (db.Check(true, true) == 0) { // t still waits under its old name: its rebuild goes through now
            ++waited;
            EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | T_ENTRY});
            EXPECT_TRUE(std::filesystem::exists(db.folder.File("t.qst")));
            EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE,
                                       [&](Q& q) { return q.SetTableSchema(db.tId, &renamed.schema, map, {}) ? 4 : 0; }),
                      0);
        } else {
            ++rebuilt;
        }
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_EQ(db.Check(true, false, [&](Q& q) { return IdentityDiffers(db, q, identity); }), 0);
        EXPECT_TRUE(std::filesystem::exists(db.folder.File("t2.qst")));
        EXPECT_FALSE(std::filesystem::exists(db.folder.File("t.qst")));
        EXPECT_FALSE(std::filesystem::exists(db.folder.File("t.qsm"))); // the old name's memory file
        ExpectReplicaHoldsTheCommit(db, "t2", identity, 2);
        if (HasFailure()) return;
    }
    // Both sides of the switch were met.
    EXPECT_GT(waited, 0);
    EXPECT_GT(rebuilt, 0);
}

// In a process's transaction: two commits, ten big objects added to u, then deleted again
// (about 1.2 MB of log).
uint64_t CommitBigObjects(TwoTables& db, Q& q) {
    const std::string big(60000, 'x');
    std::vector<long long> ids;
    for (int i = 0; i < 10; ++i) {
        Q::Object o{};
        if (uint64_t r = fixtures::AddIntAndText(q, db.uId, db.nOffset, 1000 + i, big, 0, &o)) return r;
        ids.push_back(o.objectId);
    }
    if (uint64_t r = q.CommitTransaction(true)) return r;
    for (long long id : ids)
        if (uint64_t r = q.DeleteObject(db.uId, id, nullptr)) return r;
    return q.CommitTransaction(true);
}

// In a process's transaction: commits of big objects until the numbered files rolled to a new
// file.
uint64_t Roll(TwoTables& db, Q& q) {
    long long first = -1, now = -1;
    if (uint64_t r = q.GetDatabaseParameter(Q::CYCLICAL_CURR_MAX, &first, 0)) return r;
    for (int round = 0; round < 10 && now <= first; ++round) {
        if (uint64_t r = CommitBigObjects(db, q)) return r;
        if (uint64_t r = q.GetDatabaseParameter(Q::CYCLICAL_CURR_MAX, &now, 0)) return r;
    }
    return now > first ? 0 : 1;
}

// t waiting: the commits that follow roll the numbered files, and with the file that holds the
// waiting block aged past its hours, the next roll deletes the aged files up to that one,
// which stays; once mended, t takes its entry.
TEST(CyclicalTableDamage, ARollKeepsTheFileOfAWaitingBlock) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::SchemaSize);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true), 0);
    const std::map<std::string, Bytes> logs = db.Logs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string held = db.folder.File(logs.begin()->first);
    EXPECT_EQ(db.Check(true, true, [&](Q& q) { return Roll(db, q); }), 0);
    ASSERT_EQ(db.Logs().size(), 2u);
    std::filesystem::last_write_time(held, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    EXPECT_EQ(db.Check(true, true, [&](Q& q) { return Roll(db, q); }), 0);
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_EQ(db.Logs().size(), 3u);
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
}

// In a process's transaction: commits of big objects, about three of the 1 MB files' worth.
uint64_t WriteThreeFiles(TwoTables& db, Q& q) {
    for (int round = 0; round < 3; ++round)
        if (uint64_t r = CommitBigObjects(db, q)) return r;
    return 0;
}

// The control file's CYCLICAL_CURR_MIN and CYCLICAL_CURR_MAX.
std::pair<uint16_t, uint16_t> FileNumbers(TwoTables& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint16_t numbers[2] = {};
    std::memcpy(numbers, control.data() + 28, 4);
    return {numbers[0], numbers[1]};
}

// t waiting, its block in the oldest numbered file, and the file numbers wrapped all the way
// round (the current file numbered just below it): the commits that follow do not start the
// next number, which would delete that file, but go on into the current file past its size;
// once mended, t takes its entry, and the numbers then roll on over the file.
TEST(CyclicalTableDamage, AWrapOfTheFileNumbersKeepsTheFileOfAWaitingBlock) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::SchemaSize);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true), 0);
    ASSERT_EQ(db.Logs().size(), 1u);
    const std::string heldName = db.Logs().begin()->first;
    const std::string held = db.folder.File(heldName);
    const uint16_t heldNumber = static_cast<uint16_t>(std::stoul(heldName.substr(3, 4), nullptr, 16));
    EXPECT_EQ(db.Check(true, true, [&](Q& q) { return Roll(db, q); }), 0);
    ASSERT_EQ(db.Logs().size(), 2u);
    // The current file becomes the number below the held one, as 65 535 rolls leave it.
    const uint16_t last = static_cast<uint16_t>(heldNumber - 1);
    char lastName[16];
    std::snprintf(lastName, sizeof lastName, "db.%04x.qsl", static_cast<unsigned>(last));
    for (const auto& [name, bytes] : db.Logs()) {
        if (name == heldName) continue;
        Bytes moved = bytes;
        std::memcpy(moved.data() + 6, &last, 2);
        std::filesystem::remove(db.folder.File(name));
        WriteAll(db.folder.File(lastName), moved);
    }
    Bytes control = ReadAll(db.folder.File("db.qsc"));
    const uint16_t numbers[2] = {heldNumber, last};
    std::memcpy(control.data() + 28, numbers, 4);
    WriteAll(db.folder.File("db.qsc"), control);

    EXPECT_EQ(db.Check(true, true, [&](Q& q) { return WriteThreeFiles(db, q); }), 0);
    EXPECT_EQ(FileNumbers(db), std::make_pair(heldNumber, last));
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_GT(std::filesystem::file_size(db.folder.File(lastName)), 1u << 20); // past its size limit
    Mend(db, changed);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
    // Nothing holds the file any more: the numbers roll on over it.
    EXPECT_EQ(db.Check(true, false, [&](Q& q) { return WriteThreeFiles(db, q); }), 0);
    EXPECT_NE(FileNumbers(db).second, last);
    EXPECT_EQ(db.Check(true, false), 0);
}

// Both tables damaged: both entries wait in the mark, the opening and a begin beside it go on
// with both tables answering their code; t mended first takes its entry and the mark keeps
// u's alone; u mended then takes its own, and the slot goes.
TEST(CyclicalTableDamage, TwoDamagedTablesWaitTogetherAndEachTakesItsEntryWhenMended) {
    TwoTables db;
    const Changed t = StopCommitAndDamage(db, Damage::SchemaSize);
    ASSERT_FALSE(t.good.empty());
    const Changed u = DamageT(db, Damage::SchemaSize, "u.qst");
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    // A shared transaction's look at both tables: t holds the entry (or answers its code when
    // tWaits), u answers its code (0 when so).
    const auto look = [&](bool tWaits) {
        return db.InTransaction(Q::SHARED, [&](Q& q) {
            if (q.OpenTable(db.uId) != damaged) return 4;
            if (tWaits) return q.OpenTable(db.tId) == damaged ? 0 : 5;
            int32_t n = 0;
            if (q.OpenTable(db.tId) || db.N(q, db.tId, 6, &n) || n != ADDED || db.N(q, db.tId, 1, &n) ||
                n != REWRITTEN)
                return 6;
            return 0;
        });
    };
    EXPECT_EQ(look(true), 0); // at start-up
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | T_ENTRY | U_ENTRY});
    EXPECT_EQ(look(true), 0);
    Mend(db, t);
    EXPECT_EQ(look(false), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{WAITING | U_ENTRY});
    EXPECT_EQ(look(false), 0);
    Mend(db, u, "u.qst");
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Check(true, false), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
}

// ----- the exclusive member -------------------------------------------------------------------

// The exclusive commit word (control-file bytes 36 to 39): 2 while the exclusive member's
// entries wait in the side log.
constexpr uint32_t SIDE_WAITING = 2;

uint32_t ExclusiveMark(TableFolder& db) {
    const Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint32_t mark = 0;
    std::memcpy(&mark, control.data() + 36, 4);
    return mark;
}

// The side log: the single log file, which under cyclical logging holds only the entries that
// wait there (the exclusive member's, and shared members' that fit no mark).
bool SideLog(TableFolder& db) { return std::filesystem::exists(db.folder.File("db.qsl")); }

// t holds its entry once, u's added object deleted (judged twice), the word 0, no side log.
void ExpectTheExclusiveWaitEnded(TwoTables& db) {
    EXPECT_EQ(db.Check(false, false), 0);
    EXPECT_EQ(db.Check(false, false), 0);
    EXPECT_EQ(ExclusiveMark(db), 0u);
    EXPECT_FALSE(SideLog(db));
}

// In a child: the checker finds the database sound (t left out when removed); 0, else 4.
int Checked(TwoTables& db, bool tListed) {
    return db.InTransaction(Q::SHARED, [&](Q& q) {
        std::vector<uint32_t> tables{db.uId};
        if (tListed) tables.push_back(db.tId);
        const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", tables, nullptr);
        if (!found.empty()) std::fprintf(stderr, "checker: %s\n", found.c_str());
        return found.empty() ? 0 : 4;
    });
}

// In a child's exclusive transaction: u's added object deleted (a commit), then changes of the
// table list (the table "t2" created, then removed with its files); 0, else 4 or 5.
int LaterExclusiveWork(TwoTables& db) {
    return db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
        if (q.OpenTable(db.uId) || DeleteAdded(db, q)) return 4;
        table_test::SchemaSpec t2(u"t2", {{Q::INT32, 0, u"n"}});
        unsigned id = 0;
        if (q.CreateTable(&t2.schema, &id) || q.RemoveTable(id, true)) return 5;
        return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
    });
}

// How the wait of t ends.
enum class Ending {
    Mended,  // t's file put back as it was
    Rebuilt, // SetTableSchema on t with no schema: rebuilt from its file and its waiting entry
    Removed, // t removed from the database
};

// An exclusive transaction that changed t and u, killed while applying its commit (its block
// complete), t damaged: new processes open the database (at start-up or beside an open one),
// u holds the commit and t answers its code, the entry waiting in the side log (the commit
// word 2) while the numbered files keep every block as written; a later exclusive commit and
// a change of the table list go on meanwhile and the wait stays, the switch to the single log
// is refused; a replica fed every numbered block gets the commit whole.  Once t is mended,
// rebuilt or removed, t holds the commit once (or is gone), u's object deleted meanwhile stays
// deleted, the word is 0, no side log is left and the checker finds the database sound.
TEST(CyclicalTableDamage, AnExclusiveMembersEntryWaitsInTheSideLogAndCostsOnlyItsTable) {
    struct Case {
        const char* name;
        Damage kind;
        bool beside;
        Ending ending;
    };
    const Case cases[] = {
        {"header, at start-up, mended", Damage::SchemaSize, false, Ending::Mended},
        {"header, beside an open database, mended", Damage::SchemaSize, true, Ending::Mended},
        {"a record the entry rewrites, at start-up, mended", Damage::RewrittenRecord, false, Ending::Mended},
        {"records end, at start-up, rebuilt", Damage::RecordsEnd, false, Ending::Rebuilt},
        {"a record the entry rewrites, beside an open database, rebuilt", Damage::RewrittenRecord, true,
         Ending::Rebuilt},
        {"header, at start-up, removed", Damage::SchemaSize, false, Ending::Removed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoTables db;
        const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
        ASSERT_NE(k, 0u);
        std::optional<Holder> holder;
        if (c.beside) {
            holder.emplace(db);
            ASSERT_EQ(holder->First(), 0);
        }
        ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
        const std::vector<Bytes> written = FileBlocks(db.Logs());
        ASSERT_FALSE(written.empty());
        const Changed changed = DamageT(db, c.kind);
        ASSERT_EQ(db.Check(true, true), 0);
        EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
        EXPECT_TRUE(SideLog(db));
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_EQ(db.Check(true, true), 0);
        EXPECT_EQ(LaterExclusiveWork(db), 0);
        EXPECT_EQ(db.Check(false, true), 0);
        // The switch to the single log would take the side log for its own: refused.
        EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
            long long cyclical = -1;
            if (q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 0) == 0) return 4;
            if (q.GetDatabaseParameter(Q::CYCLICAL_LOGGING, &cyclical, 0) || cyclical != 1) return 5;
            return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
        }), 0);
        EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
        EXPECT_TRUE(SideLog(db));
        const std::vector<Bytes> now = FileBlocks(db.Logs());
        ASSERT_GT(now.size(), written.size());
        EXPECT_TRUE(std::equal(written.begin(), written.end(), now.begin()));
        EXPECT_EQ(BytesOf(ReplicatedBlocks(db)), now);
        ExpectReplicaHoldsTheCommit(db, "t", "t|", 2);
        switch (c.ending) {
            case Ending::Mended:
                Mend(db, changed);
                break;
            case Ending::Rebuilt:
                EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
                    if (q.SetTableSchema(db.tId, nullptr, nullptr, {})) return 4;
                    return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
                }), 0);
                break;
            case Ending::Removed:
                EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
                    if (q.RemoveTable(db.tId, true)) return 4;
                    return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
                }), 0);
                break;
        }
        if (c.ending == Ending::Removed) {
            EXPECT_EQ(db.InTransaction(Q::SHARED, [&](Q& q) {
                if (int code = db.JudgeU(q, false)) return code;
                return q.OpenTable(db.tId) == EngineResult(ENGINE_NO_TABLE) ? 0 : 4;
            }), 0);
            EXPECT_EQ(ExclusiveMark(db), 0u);
            EXPECT_FALSE(SideLog(db));
        } else {
            ExpectTheExclusiveWaitEnded(db);
        }
        EXPECT_EQ(Checked(db, c.ending != Ending::Removed), 0);
        if (holder) {
            EXPECT_EQ(holder->Finish(), 0);
        }
        if (HasFailure()) return;
    }
}

// The first opener, or a begin beside an open database, ended at each of its writes (u's entry
// applied or not, the side block written or not, the word 2 written or not): the next opener
// or begin finds u with the commit and t waiting in the side log; u's added object is deleted,
// t mended, and t takes its entry once with u's object still deleted, no side log left.
TEST(CyclicalTableDamage, AnOpenerEndedAnywhereLeavesTheExclusiveEntryWaitingOnce) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside an open database" : "at start-up");
        TwoTables db;
        const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
        ASSERT_NE(k, 0u);
        Changed changed;
        // The member dies and t is damaged before the opening, or beside the holder.
        const auto die = [&] {
            ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
            changed = DamageT(db, Damage::SchemaSize);
        };
        if (!beside) die();
        const std::map<std::string, Bytes> files = db.Take();
        EndTheOpeningAtEachCall(db, files, beside, [&] {
            EXPECT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
            EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
            Mend(db, changed);
            ExpectTheExclusiveWaitEnded(db);
        }, beside ? std::function<void()>(die) : std::function<void()>());
        if (HasFailure()) return;
    }
}

// t waiting in the side log, u's added object deleted, t mended: the opening that applies t's
// entry ended at each of its writes leaves t with its entry once (applied again or found in
// place), u's object deleted, and at the end no side log and the word 0.
TEST(CyclicalTableDamage, TheMendedExclusiveRecoveryEndedAnywhereAppliesTheEntryOnce) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::RewrittenRecord, Q::EXCLUSIVE);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true, [&](Q& q) { return DeleteAdded(db, q); }), 0);
    ASSERT_EQ(ExclusiveMark(db), SIDE_WAITING);
    Mend(db, changed);
    const std::map<std::string, Bytes> mended = db.Take();
    EndTheOpeningAtEachCall(db, mended, false, [&] { ExpectTheExclusiveWaitEnded(db); });
}

// In a child's exclusive transaction: u's added object deleted and committed, ended right
// after the commit's k-th flush (STOPPED when it was ended there; 0 when it returned).
int DeleteAddedEndedAfterFlush(TwoTables& db, uint64_t k) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(db.uId)) return 3;
        Q::Object o{};
        if (q.DeleteObject(db.uId, 6, &o)) return 4;
        return CommitEndedAfterFlush(q, k);
    }));
}

// t waiting in the side log: a later exclusive commit (u's added object deleted) ended after
// each of its flushes, its numbered block complete (the word 1 beside the side block) or not:
// the next opener finds u's object deleted or still there, t still waiting and the word 2; t
// mended then takes its entry once, the word 0 and no side log left.  Both kinds of stop occur.
TEST(CyclicalTableDamage, AnExclusiveCommitEndedBesideTheSideLogKeepsTheWait) {
    TwoTables db;
    const Changed changed = StopCommitAndDamage(db, Damage::SchemaSize, Q::EXCLUSIVE);
    ASSERT_FALSE(changed.good.empty());
    ASSERT_EQ(db.Check(true, true), 0);
    ASSERT_EQ(ExclusiveMark(db), SIDE_WAITING);
    const Files waiting = db.Take();
    std::vector<bool> kept; // per stop: whether u's object was still there
    for (uint64_t k = 1; k < 60; ++k) {
        SCOPED_TRACE("ended after flush " + std::to_string(k));
        db.Restore(waiting);
        const int code = DeleteAddedEndedAfterFlush(db, k);
        if (code == 0) break; // every flush of the commit passed
        ASSERT_EQ(code, STOPPED);
        const int found = db.InTransaction(Q::SHARED, [&](Q& q) {
            int32_t n = 0;
            if (q.OpenTable(db.uId) || db.N(q, db.uId, 6, &n)) return 3;
            return n == ADDED ? 1 : n == 0 ? 0 : 4;
        });
        ASSERT_TRUE(found == 0 || found == 1) << found;
        kept.push_back(found == 1);
        EXPECT_EQ(db.Check(found == 1, true), 0);
        EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
        Mend(db, changed);
        EXPECT_EQ(db.Check(found == 1, false), 0);
        EXPECT_EQ(db.Check(found == 1, false), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        EXPECT_FALSE(SideLog(db));
        if (HasFailure()) return;
    }
    EXPECT_NE(std::count(kept.begin(), kept.end(), true), 0);
    EXPECT_NE(std::count(kept.begin(), kept.end(), false), 0);
}

// The first k below 60 at which stop(k), from the files `from`, ends its process (STOPPED)
// leaving a block the next opener replays (replayed()); 60 when there is none.
uint64_t FirstReplayedStop(TableFolder& db, const Files& from, const std::function<int(uint64_t)>& stop,
                           const std::function<bool()>& replayed) {
    uint64_t k = 1;
    for (; k < 60; ++k) {
        db.Restore(from);
        EXPECT_EQ(stop(k), STOPPED);
        if (replayed()) break;
    }
    return k;
}

// t waiting in the side log; a later exclusive commit (u's added object deleted) killed once
// its numbered block is complete, and u damaged then: its entry goes to a second, newer side
// block, both tables answer their code, the side log holds both blocks.  Both mended: each
// table takes its entry once (u's object deleted), the word 0 and no side log left.
TEST(CyclicalTableDamage, ALaterExclusiveCommitsDamagedEntryWaitsInANewerSideBlock) {
    TwoTables db;
    const Changed t = StopCommitAndDamage(db, Damage::SchemaSize, Q::EXCLUSIVE);
    ASSERT_FALSE(t.good.empty());
    ASSERT_EQ(db.Check(true, true), 0);
    const Files waiting = db.Take();
    const uint64_t k = FirstReplayedStop(db, waiting, [&](uint64_t at) { return DeleteAddedEndedAfterFlush(db, at); },
                                         [&] { return db.Check(false, true) == 0; });
    ASSERT_LT(k, 60u);
    db.Restore(waiting);
    ASSERT_EQ(DeleteAddedEndedAfterFlush(db, k), STOPPED);
    const Changed u = DamageT(db, Damage::SchemaSize, "u.qst");
    const uint64_t damaged = EngineResult(ENGINE_CORRUPT_TABLE);
    EXPECT_EQ(db.InTransaction(Q::SHARED, [&](Q& q) {
        return q.OpenTable(db.uId) == damaged && q.OpenTable(db.tId) == damaged ? 0 : 4;
    }), 0);
    EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
    std::vector<db_check::LogBlock> blocks;
    EXPECT_EQ(db_check::CheckLogImage(ReadAll(db.folder.File("db.qsl")), false, &blocks), "");
    EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](const db_check::LogBlock& b) { return b.entries != 0; }), 2);
    Mend(db, t);
    Mend(db, u, "u.qst");
    ExpectTheExclusiveWaitEnded(db);
}

// The side log's first 512 bytes (its header, its index and the head of its first block)
// zeroed or overwritten at random: the side log as it now is.
Bytes DamageSideLog(TableFolder& db, bool random) {
    Bytes side = ReadAll(db.folder.File("db.qsl"));
    if (side.size() <= 512) return side;
    uint32_t seed = 115;
    for (size_t i = 0; i < 512; ++i) side[i] = random ? static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24) : 0;
    WriteAll(db.folder.File("db.qsl"), side);
    return side;
}

// ----- a block of many tables -----------------------------------------------------------------

constexpr uint32_t WAITING_LIST = 0x40000000u; // a mark listing the waiting entries' positions + 1
constexpr size_t MANY = 33;                    // tables a commit changes: past the mark's 31 bits

std::vector<std::string> ManyFiles() {
    std::vector<std::string> files;
    for (size_t i = 0; i < MANY; ++i) files.push_back("a" + std::to_string(i) + ".qst");
    return files;
}

// The tables a0 to a32 {INT32 n, ASTR text}, each with objects 1 to 5, under cyclical logging
// with 1 MB files, closed; the files kept as bytes.  A commit that changes all of them writes
// their entries in the order of their IDs: a<i>'s is the block's entry i.
struct ManyTables : TableFolder {
    ManyTables() : TableFolder("damage_cyclical_many", ManyFiles()) {
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        for (size_t i = 0; i < MANY; ++i) {
            table_test::SchemaSpec spec(ctl_test::U16("a" + std::to_string(i)), {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
            unsigned id = 0;
            EXPECT_EQ(q.CreateTable(&spec.schema, &id), 0u);
            ids.push_back(id);
            nOffset = spec.Field(0).offset;
        }
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        for (unsigned id : ids) {
            EXPECT_EQ(q.OpenTable(id), 0u);
            for (int32_t n = 1; n <= 5; ++n) EXPECT_EQ(fixtures::AddIntAndText(q, id, nOffset, n, "x"), 0u);
        }
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        uId = ids[0];
        files = Take();
    }

    std::string File(size_t i) { return folder.File("a" + std::to_string(i) + ".qst"); }

    // In a child: adds {100} to every table and rewrites its object 1 as {-1}, and commits,
    // ended right after the commit's k-th flush (STOPPED when it was ended there).
    int Commit(uint64_t k) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
            for (unsigned id : ids)
                if (q.OpenTable(id) || fixtures::AddIntAndText(q, id, nOffset, ADDED, "added") ||
                    fixtures::RewriteIntAndText(q, id, 1, nOffset, REWRITTEN, "rewritten"))
                    return 4;
            return CommitEndedAfterFlush(q, k);
        }));
    }

    // 0 when every table but those damaged holds the commit once (the objects it rewrote and
    // added, 1 and 6, gone from the table `deleted`), and each damaged one answers its corruption code to its open or to a read of
    // an object the entry does not touch; else 20 and up (20 + 6 * the table's position).
    int Judge(Q& q, const std::vector<size_t>& damaged, size_t deleted) {
        const uint64_t damage = EngineResult(ENGINE_CORRUPT_TABLE);
        for (size_t i = 0; i < MANY; ++i) {
            const int code = 20 + 6 * static_cast<int>(i);
            int32_t n = 0;
            const uint64_t open = q.OpenTable(ids[i]);
            if (std::find(damaged.begin(), damaged.end(), i) != damaged.end()) {
                if (!(open == damage || (open == 0 && N(q, ids[i], 2, &n) == damage))) return code;
                continue;
            }
            if (open) return code + 1;
            if (N(q, ids[i], 1, &n) || n != (i == deleted ? 0 : REWRITTEN)) return code + 2;
            if (N(q, ids[i], 6, &n) || n != (i == deleted ? 0 : ADDED)) return code + 3;
            if (N(q, ids[i], 7, &n) || n != 0) return code + 4;
            if (N(q, ids[i], 2, &n) || n != 2) return code + 5;
        }
        return 0;
    }
    int Check(const std::vector<size_t>& damaged, size_t deleted, const std::function<uint64_t(Q&)>& then = {}) {
        return CheckInChild(Q::SHARED, [&](Q& q) { return Judge(q, damaged, deleted); }, then);
    }

    std::vector<uint32_t> Marks() { return SlotMarks(*this); }

    std::vector<unsigned> ids;
};

// The dead member's block complete, the tables at the given positions damaged (the bytes
// changed, in that order).
std::vector<Changed> StopManyAndDamage(ManyTables& db, const std::vector<size_t>& damaged, Damage kind) {
    const uint64_t k = FirstCompleteStop(db, [&](uint64_t at) { return db.Commit(at); });
    if (k == 0) return {};
    EXPECT_EQ(db.Commit(k), STOPPED);
    std::vector<Changed> changed;
    for (size_t i : damaged) changed.push_back(DamageFile(db.File(i), kind));
    return changed;
}

// The damaged tables of a commit into the 33 tables, the mark that names them, and whether they
// are rebuilt by a schema change instead of mended.  Each is a test of its own: each builds the
// 33 tables and stops the commit at each of its calls up to the first that leaves its block
// complete, a minute of processor time under the sanitizers.
struct ListMarkCase {
    const char* name;
    std::vector<size_t> damaged;
    uint32_t mark;
    bool rebuild;
};

class CyclicalListMark : public ::testing::TestWithParam<ListMarkCase> {};

// A commit into all 33 tables whose committer died with its block complete, met at start-up
// while tables are damaged, among them tables past the block's 31st entry: the database opens,
// every other table holds the commit, the damaged ones answer their code, and the member's
// mark names just the damaged tables' entries (bits while they lie among the first 31, else
// their positions).  Another member deletes the objects the commit rewrote and added in a
// table past the 31st that took its entry at once.  The damaged tables mended, or rebuilt by a
// schema change, each holds the commit once, the mark goes, and the deleted objects stay
// deleted (a replay of that table's entry would take them for adds still to make).
TEST_P(CyclicalListMark, ADamagedTablePastTheMarksBitsWaitsAloneInAListMark) {
    const ListMarkCase& c = GetParam();
    ManyTables db;
    // A table past the 31st whose entry was applied at once.
    size_t deleted = 30;
    while (std::find(c.damaged.begin(), c.damaged.end(), deleted) != c.damaged.end()) ++deleted;
    ASSERT_LT(deleted, MANY);
    const std::vector<Changed> changed =
        StopManyAndDamage(db, c.damaged, c.rebuild ? Damage::RecordsEnd : Damage::SchemaSize);
    ASSERT_EQ(changed.size(), c.damaged.size());
    EXPECT_EQ(db.Check(c.damaged, MANY), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{c.mark});
    const auto deleteCommitted = [&](Q& q) -> uint64_t {
        Q::Object o{};
        for (long long id : {1, 6})
            if (uint64_t r = q.DeleteObject(db.ids[deleted], id, &o)) return r;
        return q.CommitTransaction(true);
    };
    EXPECT_EQ(db.Check(c.damaged, MANY, deleteCommitted), 0);
    EXPECT_EQ(db.Check(c.damaged, deleted), 0);
    if (c.rebuild) {
        const int code = db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
            for (size_t i : c.damaged)
                if (q.SetTableSchema(db.ids[i], nullptr, nullptr, {})) return 4;
            return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
        });
        EXPECT_EQ(code, 0);
    } else {
        for (size_t j = 0; j < c.damaged.size(); ++j) MendFile(db.File(c.damaged[j]), changed[j]);
    }
    EXPECT_EQ(db.Check({}, deleted), 0);
    EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
    EXPECT_EQ(db.Check({}, deleted), 0);
}

INSTANTIATE_TEST_SUITE_P(
    CyclicalTableDamage, CyclicalListMark,
    ::testing::Values(ListMarkCase{"The33rd", {32}, WAITING_LIST | 33, false},
                      ListMarkCase{"The33rdRebuilt", {32}, WAITING_LIST | 33, true},
                      ListMarkCase{"The4thAndThe33rd", {3, 32}, WAITING_LIST | 4 | 33u << 10, false},
                      ListMarkCase{"The4thAndThe33rdRebuilt", {3, 32}, WAITING_LIST | 4 | 33u << 10, true},
                      ListMarkCase{"The30thThe32ndAndThe33rd", {29, 31, 32},
                                   WAITING_LIST | 30 | 32u << 10 | 33u << 20, false},
                      ListMarkCase{"The4thAlone", {3}, WAITING | 1u << 3, false}),
    [](const ::testing::TestParamInfo<ListMarkCase>& info) { return std::string(info.param.name); });

// The crashes of an opening of 33 tables' entries: after every call with
// QUARN_DAMAGE_EVERY_WRITE set, else after every eighth call and each of the last twelve (the
// last entries' applies and the mark).
std::vector<CrashPlan> ManyTablesCrashes(const Bytes& kinds) {
    std::vector<CrashPlan> plans = CrashPlans(kinds, kinds.size(), false);
    if (std::getenv("QUARN_DAMAGE_EVERY_WRITE")) return plans;
    std::erase_if(plans, [&](const CrashPlan& c) { return c.plan.at % 8 != 1 && c.plan.at + 12 <= kinds.size(); });
    return plans;
}

// A shared member's commit mark while its waiting entries lie in the side log (they fit no
// mark form).
constexpr uint32_t SIDE_MARK = 0x80000000u;

// Four tables damaged, one past the 31st: more entries than a list mark names.
const std::vector<size_t> FOUR_DAMAGED = {3, 10, 20, 32};

// In a child: the checker finds every table of the many sound; 0, else 4.
int CheckedMany(ManyTables& db) {
    return db.InTransaction(Q::SHARED, [&](Q& q) {
        const std::vector<uint32_t> tables(db.ids.begin(), db.ids.end());
        const std::string found = db_check::CheckDatabase(q, db.folder.path(), "db", tables, nullptr);
        if (!found.empty()) std::fprintf(stderr, "checker: %s\n", found.c_str());
        return found.empty() ? 0 : 4;
    });
}

// A commit into all 33 tables whose committer died with its block complete, met at start-up
// while four tables are damaged, one past the 31st entry (their entries fit no mark): the
// database opens, the other tables hold the commit, the damaged ones refuse, the entries wait
// in the side log as a block of the member's number under the side mark.  Another member
// deletes the objects the commit rewrote and added in a table applied at once.  Mended one by
// one (each mend applies its table's entry, the others still waiting) or rebuilt by schema
// changes, each holds the commit once, the deleted objects stay deleted, and no mark nor side
// log is left; the checker finds the database sound.
TEST(CyclicalTableDamage, EntriesThatFitNoMarkWaitInTheSideLog) {
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuilt" : "mended one by one");
        ManyTables db;
        const size_t deleted = 31;
        const std::vector<Changed> changed =
            StopManyAndDamage(db, FOUR_DAMAGED, rebuild ? Damage::RecordsEnd : Damage::SchemaSize);
        ASSERT_EQ(changed.size(), FOUR_DAMAGED.size());
        EXPECT_EQ(db.Check(FOUR_DAMAGED, MANY), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{SIDE_MARK});
        EXPECT_TRUE(SideLog(db));
        if (!rebuild) {
            // The side log damaged meanwhile (zeros, then random bytes): the shared member
            // keeps waiting without its block, its mark and the side log as they are; the
            // four tables answer their code, every other table holds the commit once.
            const Files waiting = db.Take();
            for (const bool random : {false, true}) {
                SCOPED_TRACE(random ? "the side log overwritten at random" : "the side log zeroed");
                const Bytes side = DamageSideLog(db, random);
                ASSERT_GT(side.size(), 512u);
                EXPECT_EQ(db.Check(FOUR_DAMAGED, MANY), 0);
                EXPECT_EQ(db.Check(FOUR_DAMAGED, MANY), 0);
                EXPECT_EQ(db.Marks(), std::vector<uint32_t>{SIDE_MARK});
                EXPECT_EQ(ReadAll(db.folder.File("db.qsl")), side) << "the side log is left as it is";
                db.Restore(waiting);
            }
        }
        const auto deleteCommitted = [&](Q& q) -> uint64_t {
            Q::Object o{};
            for (long long id : {1, 6})
                if (uint64_t r = q.DeleteObject(db.ids[deleted], id, &o)) return r;
            return q.CommitTransaction(true);
        };
        EXPECT_EQ(db.Check(FOUR_DAMAGED, MANY, deleteCommitted), 0);
        EXPECT_EQ(db.Check(FOUR_DAMAGED, deleted), 0);
        if (rebuild) {
            const int code = db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
                for (size_t i : FOUR_DAMAGED)
                    if (q.SetTableSchema(db.ids[i], nullptr, nullptr, {})) return 4;
                return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
            });
            EXPECT_EQ(code, 0);
        } else {
            std::vector<size_t> waiting = FOUR_DAMAGED;
            for (size_t j = 0; j + 1 < FOUR_DAMAGED.size(); ++j) {
                MendFile(db.File(FOUR_DAMAGED[j]), changed[j]);
                waiting.erase(waiting.begin());
                EXPECT_EQ(db.Check(waiting, deleted), 0);
                EXPECT_EQ(db.Marks(), std::vector<uint32_t>{SIDE_MARK});
                EXPECT_TRUE(SideLog(db));
            }
            MendFile(db.File(FOUR_DAMAGED.back()), changed.back());
        }
        EXPECT_EQ(db.Check({}, deleted), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_FALSE(SideLog(db));
        EXPECT_EQ(db.Check({}, deleted), 0);
        EXPECT_EQ(CheckedMany(db), 0);
        if (HasFailure()) return;
    }
}

// In a child's exclusive transaction: the object 3 of the first table rewritten as {333} and
// committed, ended right after the commit's k-th flush (STOPPED when it was ended there).
int ExclusiveRewriteEndedAfterFlush(ManyTables& db, uint64_t k) {
    return process_test::WaitChild(process_test::Spawn([&] {
        Q q;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000)) return 3;
        if (q.OpenTable(db.ids[0]) || fixtures::RewriteIntAndText(q, db.ids[0], 3, db.nOffset, 333, "x")) return 4;
        return CommitEndedAfterFlush(q, k);
    }));
}

// The first table's object 3 holds 333 (0), else 4; judged in a child.
int HoldsTheExclusiveRewrite(ManyTables& db) {
    return db.InTransaction(Q::SHARED, [&](Q& q) {
        int32_t n = 0;
        return q.OpenTable(db.ids[0]) || db.N(q, db.ids[0], 3, &n) || n != 333 ? 4 : 0;
    });
}

// The side log holding both kinds of block: the shared member's four waiting entries, and an
// exclusive commit into the first table killed once its block is complete, that table damaged
// then, whose entry goes to the side log under the number 1.  The tables mended in either order:
// while one member still waits the side log stays (and the other's mark and slot are gone: the
// first table took the shared member's entry at once); once both are mended every table holds its commits once, neither mark nor
// the side log is left, and the checker finds the database sound.
TEST(CyclicalTableDamage, TheSideLogHoldsExclusiveAndSharedBlocksTogether) {
    for (const bool exclusiveFirst : {true, false}) {
        SCOPED_TRACE(exclusiveFirst ? "the exclusive member's table mended first" : "the shared member's first");
        ManyTables db;
        const std::vector<Changed> four = StopManyAndDamage(db, FOUR_DAMAGED, Damage::SchemaSize);
        ASSERT_EQ(four.size(), FOUR_DAMAGED.size());
        ASSERT_EQ(db.Check(FOUR_DAMAGED, MANY), 0);
        const Files waiting = db.Take();
        const uint64_t k = FirstReplayedStop(db, waiting, [&](uint64_t at) { return ExclusiveRewriteEndedAfterFlush(db, at); },
                                             [&] { return HoldsTheExclusiveRewrite(db) == 0; });
        ASSERT_LT(k, 60u);
        db.Restore(waiting);
        ASSERT_EQ(ExclusiveRewriteEndedAfterFlush(db, k), STOPPED);
        const Changed first = DamageFile(db.File(0), Damage::SchemaSize);
        std::vector<size_t> five = FOUR_DAMAGED;
        five.insert(five.begin(), 0);
        EXPECT_EQ(db.Check(five, MANY), 0);
        EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{SIDE_MARK});
        EXPECT_TRUE(SideLog(db));
        if (exclusiveFirst) {
            MendFile(db.File(0), first);
            EXPECT_EQ(db.Check(FOUR_DAMAGED, MANY), 0);
            EXPECT_EQ(ExclusiveMark(db), 0u);
            EXPECT_EQ(db.Marks(), std::vector<uint32_t>{SIDE_MARK});
        } else {
            for (size_t j = 0; j < FOUR_DAMAGED.size(); ++j) MendFile(db.File(FOUR_DAMAGED[j]), four[j]);
            EXPECT_EQ(db.Check({0}, MANY), 0);
            EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
            // The shared member's entries are all in, but table 0, which its commit changed,
            // cannot be read and may hold its stamps: the opening keeps its slot (no block left
            // behind the mark) until table 0 is mended.
            const std::vector<uint32_t> marks = db.Marks();
            EXPECT_TRUE(marks.empty() || marks == std::vector<uint32_t>{SIDE_MARK} ||
                        marks == std::vector<uint32_t>{0u})
                << marks.size();
        }
        EXPECT_TRUE(SideLog(db));
        if (exclusiveFirst) {
            for (size_t j = 0; j < FOUR_DAMAGED.size(); ++j) MendFile(db.File(FOUR_DAMAGED[j]), four[j]);
        } else {
            MendFile(db.File(0), first);
        }
        EXPECT_EQ(db.Check({}, MANY), 0);
        EXPECT_EQ(HoldsTheExclusiveRewrite(db), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_FALSE(SideLog(db));
        EXPECT_EQ(CheckedMany(db), 0);
        if (HasFailure()) return;
    }
}

// The tables at the given positions damaged: the opening that recovers the member, and once
// the tables are mended the opening that applies their entries, each killed after its writes
// (ManyTablesCrashes): the next opener finds every other table holding the commit once and the
// damaged ones waiting under the mark (WaitingMarks), or, mended, holding the commit once, with no mark nor
// side log left.  The two openings are tests of their own (each stops the commit afresh, as the
// mended one did already): each is minutes of processor time under the sanitizers.
enum class WhichOpening { First, Mended };

void EndEachOpeningOfMany(const std::vector<size_t>& damaged, uint32_t mark, WhichOpening which) {
    ManyTables db;
    std::filesystem::create_directories(db.folder.File("meta"));
    const std::string callsFile = db.folder.File("meta/calls");
    const auto opening = [&](const platform_test::FaultPlan* plan) { return Opening(db, plan, callsFile); };
    const auto mendAll = [&](const std::vector<Changed>& bytes) {
        for (size_t j = 0; j < damaged.size(); ++j) MendFile(db.File(damaged[j]), bytes[j]);
    };
    const auto expectMended = [&] {
        EXPECT_EQ(db.Check({}, MANY), 0);
        EXPECT_EQ(db.Marks(), std::vector<uint32_t>{});
        EXPECT_FALSE(SideLog(db));
    };
    // Each crash of the opening of these files, then judge().
    const auto endEach = [&](const Files& files, const std::function<void()>& judge) {
        db.Restore(files);
        ASSERT_EQ(opening(nullptr), 0);
        const Bytes kinds = ReadAll(callsFile);
        ASSERT_GT(kinds.size(), 2u);
        for (const CrashPlan& crash : ManyTablesCrashes(kinds)) {
            SCOPED_TRACE(crash.trace);
            db.Restore(files);
            const int code = opening(&crash.plan);
            ASSERT_TRUE(code == STOPPED || code == STOPPED + 2) << code;
            judge();
            if (::testing::Test::HasFailure()) return;
        }
    };
    if (which == WhichOpening::First) {
        SCOPED_TRACE("the first opening");
        const std::vector<Changed> changed = StopManyAndDamage(db, damaged, Damage::SchemaSize);
        ASSERT_EQ(changed.size(), damaged.size());
        endEach(db.Take(), [&] {
            EXPECT_EQ(db.Check(damaged, MANY), 0);
            EXPECT_TRUE(WaitingMarks(db, mark));
            mendAll(changed);
            expectMended();
        });
        return;
    }
    SCOPED_TRACE("the mended opening");
    ASSERT_EQ(db.Commit(FirstCompleteStop(db, [&](uint64_t at) { return db.Commit(at); })), STOPPED);
    std::vector<Changed> again;
    for (size_t i : damaged) again.push_back(DamageFile(db.File(i), Damage::SchemaSize));
    ASSERT_EQ(db.Check(damaged, MANY), 0);
    mendAll(again);
    endEach(db.Take(), expectMended);
}

class CyclicalOpeningEnded : public ::testing::TestWithParam<WhichOpening> {};

TEST_P(CyclicalOpeningEnded, TheRecoveryOfAListMarkEndedAnywhereAppliesEachEntryOnce) {
    EndEachOpeningOfMany({32}, WAITING_LIST | 33, GetParam());
}

// Four damaged tables' entries, which fit no mark, wait in the side log: killed anywhere, the
// openings apply each entry once.
TEST_P(CyclicalOpeningEnded, TheRecoveryOfASideBlockEndedAnywhereAppliesEachEntryOnce) {
    EndEachOpeningOfMany(FOUR_DAMAGED, SIDE_MARK, GetParam());
}

INSTANTIATE_TEST_SUITE_P(CyclicalTableDamage, CyclicalOpeningEnded,
                         ::testing::Values(WhichOpening::First, WhichOpening::Mended),
                         [](const ::testing::TestParamInfo<WhichOpening>& info) {
                             return std::string(info.param == WhichOpening::First ? "FirstOpening" : "MendedOpening");
                         });

// ----- a replica ------------------------------------------------------------------------------

// A replica whose copy of t is damaged past its header when the block for t and u arrives: the
// append answers t's code, and the replica's next opening leaves t waiting in the append's
// mark (u holds the block).  The next block's append answers t's code while t waits (it would
// take the mark's slot); once t is mended, it applies t's entry first and then goes on.
TEST(CyclicalTableDamage, AReplicaAppendsNothingPastAWaitingTable) {
    TwoTables db;
    ASSERT_EQ(db.Commit(1000), 0); // whole
    const int added = db.InTransaction(Q::SHARED, [&](Q& q) {
        if (q.OpenTable(db.uId)) return 3;
        if (fixtures::AddIntAndText(q, db.uId, db.nOffset, 7, "u7") || q.CommitTransaction(true)) return 4;
        return q.EndTransaction() || q.CloseDatabase() ? 5 : 0;
    });
    ASSERT_EQ(added, 0);
    const std::vector<Block> blocks = ReplicatedBlocks(db);
    ASSERT_EQ(blocks.size(), 3u);

    Replica replica;
    const std::u16string& path = replica.path;
    const unsigned tId = replica.tId, uId = replica.uId;
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        ASSERT_EQ(Append(r, blocks[0]), 0u);
        ASSERT_EQ(r.EndTransaction(), 0u);
        ASSERT_EQ(r.CloseDatabase(), 0u);
    }
    ASSERT_EQ(tId, db.tId);
    ASSERT_EQ(uId, db.uId);
    const std::string tFile = replica.folder.File("t.qst");
    const Changed changed = DamageFile(tFile, Damage::RewrittenRecord);
    const uint64_t damage = EngineResult(ENGINE_CORRUPT_TABLE);
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        EXPECT_EQ(Append(r, blocks[1]), damage);
        r.EndTransaction();
        ASSERT_EQ(r.CloseDatabase(), 0u);
    }
    auto n = [&](Q& r, unsigned table, long long id) {
        Q::Object o{};
        int32_t value = 0;
        const uint64_t read = r.ReadObject(table, id, &o);
        if (read == 0) std::memcpy(&value, o.data + db.nOffset, 4);
        return read == 0 ? static_cast<int64_t>(value) : -static_cast<int64_t>(read & 0xFFFF);
    };
    Q r;
    ASSERT_EQ(r.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    ASSERT_EQ(r.OpenTable(uId), 0u);
    EXPECT_EQ(n(r, uId, 6), ADDED);
    EXPECT_EQ(Append(r, blocks[2]), damage);
    const int64_t none = n(r, uId, 7); // not there: no object, or its ID not issued yet
    EXPECT_TRUE(none == -static_cast<int64_t>(ENGINE_NO_OBJECT) || none == -static_cast<int64_t>(ENGINE_NO_KEY))
        << none;
    MendFile(tFile, changed);
    EXPECT_EQ(Append(r, blocks[2]), 0u);
    EXPECT_EQ(n(r, uId, 7), 7);
    ASSERT_EQ(r.OpenTable(tId), 0u);
    EXPECT_EQ(n(r, tId, 1), REWRITTEN);
    EXPECT_EQ(n(r, tId, 6), ADDED);
    EXPECT_EQ(n(r, tId, 2), 2);
    EXPECT_EQ(r.EndTransaction(), 0u);
    EXPECT_EQ(r.CloseDatabase(), 0u);
}


// Another user's name at the side log's place (an empty file, a link, a folder: the folder is
// one every user may write), where under cyclical logging no side log lies: the recovery of an
// exclusive commit killed while applying its block looks there for blocks of its number, and
// used to refuse every opener with the access-denied error.  The name holds no block of the
// database: the recovery applies the commit to both tables, and the name is left as it is.
TEST(CyclicalTableDamage, ANamePlantedAtTheSideLogHoldsNothingOfTheDatabase) {
    ASSERT_EQ(geteuid(), 0u) << "planting files as another user needs root";
    enum class Kind { File, Link, Folder };
    TwoTables db;
    ASSERT_EQ(chmod(db.folder.path().c_str(), 01777), 0);
    const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
    ASSERT_NE(k, 0u);
    for (const Kind kind : {Kind::File, Kind::Link, Kind::Folder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        db.Restore(db.files);
        const std::string name = db.folder.File("db.qsl");
        ASSERT_FALSE(std::filesystem::exists(name));
        ASSERT_EQ(process_test::WaitChild(process_test::Spawn([&] {
                      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 90;
                      if (kind == Kind::Link) return symlink("/nowhere", name.c_str()) == 0 ? 0 : 1;
                      if (kind == Kind::Folder) return mkdir(name.c_str(), 0777) == 0 ? 0 : 1;
                      const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
                      return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0 ? 0 : 1;
                  })),
                  0);
        struct stat planted {};
        ASSERT_EQ(lstat(name.c_str(), &planted), 0);
        ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
        EXPECT_EQ(db.Check(true, false), 0);
        EXPECT_EQ(db.Check(true, false), 0);
        EXPECT_EQ(ExclusiveMark(db), 0u);
        struct stat now {};
        ASSERT_EQ(lstat(name.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_uid, 65534u);
        std::filesystem::remove(name);
        if (HasFailure()) return;
    }
}

// An exclusive member's entry for the damaged t waits in the side log (the commit word 2); then
// the side log's first 512 bytes (its header, its index and the waiting block's head) are
// zeroed or overwritten at random.  Every opener used to answer the log's corruption code, at
// start-up and beside an open database.  The unreadable side log costs only the table whose
// entry it holds: the database opens, u holds the commit, t answers its code, the member keeps
// waiting (the word stays 2, the side log as it is), and exclusive work goes on meanwhile.
TEST(CyclicalTableDamage, ADamagedSideLogCostsOnlyTheTablesItsBlocksName) {
    TwoTables db;
    const uint64_t k = CommittedStop(db, Q::EXCLUSIVE);
    ASSERT_NE(k, 0u);
    for (const bool random : {false, true})
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(std::string(random ? "random" : "zeros") + (beside ? ", beside an open database" : ", at start-up"));
            db.Restore(db.files);
            ASSERT_EQ(db.Commit(k, Q::EXCLUSIVE), STOPPED);
            DamageT(db, Damage::SchemaSize);
            ASSERT_EQ(db.Check(true, true), 0);
            ASSERT_EQ(ExclusiveMark(db), SIDE_WAITING);
            ASSERT_TRUE(SideLog(db));
            std::optional<Holder> holder;
            if (beside) {
                holder.emplace(db);
                ASSERT_EQ(holder->First(), 0);
            }
            const Bytes side = DamageSideLog(db, random);
            ASSERT_GT(side.size(), 512u);
            EXPECT_EQ(db.Check(true, true), 0);
            EXPECT_EQ(db.Check(true, true), 0);
            EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
            EXPECT_EQ(LaterExclusiveWork(db), 0);
            EXPECT_EQ(db.Check(false, true), 0);
            EXPECT_EQ(ExclusiveMark(db), SIDE_WAITING);
            EXPECT_EQ(ReadAll(db.folder.File("db.qsl")), side) << "the side log is left as it is";
            if (holder) {
                EXPECT_EQ(holder->Finish(), 0);
            }
            if (HasFailure()) return;
        }
}

} // namespace damage_cyclical
