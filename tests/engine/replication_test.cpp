// Replication: a primary with cyclical logging and a replica that receives its log blocks.
// A writer process commits adds, rewrites and deletes while a client process feeds the replica
// with WaitNextCommit and AppendTransaction across rolled log files; the replica ends equal to
// the primary, table by table, index by index and block by block.  A replica killed at every
// write of an append is reopened and catches up.  The in-process cases: no complete block yet,
// a writer that died leaving an empty block, a buffer one byte short (122), the time-out (258),
// the same block twice (38), another offset (68), blocks refused as outside input, and a first
// log file shorter than its header (not there yet).  A schema changed on the primary between
// commits is changed on the replica, also by a replica killed at every write of that append,
// and a table renamed on the primary (its schema unchanged) is renamed on the replica.
#include "core/checksum.h"
#include "core/metadata.h"
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"
#include "table/commithooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>

namespace {

using namespace ctl_test;
using process_test::Spawn;
using process_test::WaitChild;
using Q = CQuarnix;

constexpr unsigned NO_POSITION = 0xFFFFFFFF;

struct Block {
    unsigned file = 0;
    long long offset = 0;
    unsigned transaction = 0;
    std::vector<uint8_t> bytes;
};

// Reads the next block after *file / *offset from the primary.
uint64_t NextBlock(Q& p, unsigned* file, long long* offset, Block* block, unsigned timeout) {
    long long length = 0;
    if (uint64_t r = p.WaitNextCommit(file, offset, &block->transaction, &length, nullptr, timeout)) return r;
    block->bytes.assign(static_cast<size_t>(length), 0xEE);
    if (uint64_t r = p.WaitNextCommit(file, offset, &block->transaction, &length, block->bytes.data(), timeout)) return r;
    block->file = *file;
    block->offset = *offset;
    return 0;
}

uint64_t Append(Q& r, const Block& b) {
    return r.AppendTransaction(b.file, b.offset, b.transaction, static_cast<long long>(b.bytes.size()), b.bytes.data());
}

// Copies the next block from the primary to the replica (a block that changed nothing counts).
uint64_t CopyNext(Q& p, Q& r, unsigned* file, long long* offset, unsigned timeout) {
    Block block;
    if (uint64_t res = NextBlock(p, file, offset, &block, timeout)) return res;
    const uint64_t res = Append(r, block);
    return res == EngineResult(ENGINE_TRANSACTION_NOT_FOUND) || res == ENGINE_TRANSACTION_NOT_FOUND ? 0 : res;
}

// A primary and a replica, each {INT32 n, ASTR text} with a unique B+Tree on n, the table made
// before cyclical logging (1 MB files) is switched on, so that both start without a log.
class Replication : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::u16string* path : {&primary, &replica}) {
            Q q;
            ASSERT_EQ(q.CreateDatabase(path->c_str()), 0u);
            ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
            table_test::SchemaSpec spec(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            ASSERT_EQ(q.CreateTable(&spec.schema, &table), 0u);
            nOffset = spec.Field(0).offset;
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
            ASSERT_EQ(q.EndTransaction(), 0u);
            ASSERT_EQ(q.CloseDatabase(), 0u);
        }
    }

    uint64_t Add(Q& q, int32_t n, const std::string& text, uint64_t* id = nullptr) {
        Q::Object o{};
        if (uint64_t r = fixtures::AddIntAndText(q, table, nOffset, n, text, 0, &o)) return r;
        if (id) *id = static_cast<uint64_t>(o.objectId);
        return 0;
    }
    uint64_t Rewrite(Q& q, uint64_t id, int32_t n, const std::string& text) {
        return fixtures::RewriteIntAndText(q, table, id, nOffset, n, text);
    }
    uint64_t Delete(Q& q, uint64_t id) {
        Q::Object o{};
        return q.DeleteObject(table, static_cast<long long>(id), &o);
    }

    // One shared transaction of random adds, rewrites and deletes (texts of textLength bytes
    // on average), committed.  live: the objects, nextN: the next unused key.
    uint64_t RandomCommit(Q& q, std::mt19937& rng, std::vector<uint64_t>& live, int32_t& nextN, size_t textLength) {
        if (uint64_t r = q.BeginTransaction(Q::SHARED, 10000)) return r;
        if (uint64_t r = q.OpenTable(table)) return r;
        auto text = [&] { return std::string(textLength / 2 + rng() % textLength, static_cast<char>('a' + rng() % 26)); };
        for (int i = 0; i < 2; ++i) {
            uint64_t id = 0;
            if (uint64_t r = Add(q, nextN++, text(), &id)) return r;
            live.push_back(id);
        }
        if (live.size() > 4) {
            const size_t k = rng() % (live.size() - 2); // not the two just added
            if (uint64_t r = Rewrite(q, live[k], rng() % 2 ? nextN++ : -static_cast<int32_t>(live[k]), text())) return r;
            if (rng() % 3 == 0) {
                const size_t d = (k + 1) % (live.size() - 2);
                if (uint64_t r = Delete(q, live[d])) return r;
                live.erase(live.begin() + static_cast<long>(d));
            }
        }
        if (uint64_t r = q.CommitTransaction(true)) return r;
        return q.EndTransaction();
    }

    // The primary's writer: random commits from one seed, keys going on across calls.
    struct Writer {
        explicit Writer(unsigned seed) : rng(seed) {}
        std::mt19937 rng;
        std::vector<uint64_t> live;
        int32_t nextN = 1;
    };
    uint64_t RandomCommits(Q& q, Writer& w, int count, size_t textLength) {
        for (int i = 0; i < count; ++i)
            if (uint64_t r = RandomCommit(q, w.rng, w.live, w.nextN, textLength)) return r;
        return 0;
    }

    // In an exclusive transaction (left open) the table {n, text} becomes {n, m, text}: the
    // fixed field and the text follow by position, the B+Tree on n stays.
    uint64_t ChangeSchema(Q& p) {
        if (uint64_t r = p.BeginTransaction(Q::EXCLUSIVE, 10000)) return r;
        if (uint64_t r = p.OpenTable(table)) return r;
        table_test::SchemaSpec spec(u"t", {{Q::INT32, 0, u"n"}, {Q::INT16, 0, u"m"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::B_TREE, {{0, 0}}}});
        spec.schema.tableName = nullptr;
        if (uint64_t r = p.SetTableSchema(table, &spec.schema, nullptr, Q::Parameter{})) return r;
        nOffset = spec.Field(0).offset;
        return 0;
    }

    // The replica holds every block but the last; for every write/flush call n of the last
    // block's append, a child replica stops after call n; the replica is reopened (its recovery
    // sees the mark), the block is appended again, and the replica equals the primary.
    // The replica with every block but the last appended, copied to the snapshot.
    void AllButTheLast(const std::vector<Block>& blocks, const Folder& snapshot) {
        ASSERT_GE(blocks.size(), 2u);
        {
            Q r;
            ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
            ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
            for (size_t i = 0; i + 1 < blocks.size(); ++i) ASSERT_EQ(Append(r, blocks[i]), 0u) << i;
        }
        std::filesystem::copy(rf.path(), snapshot.path(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    }

    // From the snapshot, a child replica appends the block, ended after call `at` as the crash
    // says (a power loss takes every write of the child that no flush made durable); its exit
    // code (86 stopped, 86 + 2 nothing lost, 0 appended).
    int StopAppend(const Folder& snapshot, const Block& block, uint64_t at,
                   platform_test::Crash crash = platform_test::Crash::ProcessEnd) {
        std::filesystem::copy(snapshot.path(), rf.path(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
        for (const auto& e : std::filesystem::directory_iterator(rf.path()))
            if (!std::filesystem::exists(snapshot.path() + "/" + e.path().filename().string()))
                std::filesystem::remove(e.path());
        return WaitChild(Spawn([&] {
            if (crash != platform_test::Crash::ProcessEnd) platform_test::TrackChanges(true);
            Q r;
            if (r.OpenDatabase(replica.c_str()) || r.BeginTransaction(Q::EXCLUSIVE, 10000)) return 3;
            platform_test::FaultPlan plan;
            plan.at = at;
            plan.crash = crash;
            platform_test::SetFaultPlan(plan);
            return Append(r, block) ? 4 : 0;
        }));
    }

    void StopEveryWriteOfTheLastAppend(const std::vector<Block>& blocks) {
        Folder snapshot{"replsnapshot"};
        AllButTheLast(blocks, snapshot);
        if (HasFatalFailure()) return;
        const Block& last = blocks.back();
        int killed = 0;
        for (uint64_t at = 1;; ++at) {
            const int code = StopAppend(snapshot, last, at);
            if (code == 0) break;
            ASSERT_EQ(code, 86) << "stop after call " << at;
            ++killed;
            {
                Q r;
                ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u) << at;
                ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u) << at;
                const uint64_t again = Append(r, last);
                // Appended now, or found whole (the reopen replayed it).
                EXPECT_TRUE(again == 0 || again == EngineResult(ENGINE_LOG_ID_IN_USE)) << at << ": " << std::hex << again;
            }
            ASSERT_EQ(Compare(), "") << "stop after call " << at;
        }
        EXPECT_GT(killed, 10);
        EXPECT_EQ(Compare(), "");
    }

    // The primary's blocks after `commits` random commits from `seed`, then a schema change
    // when asked.
    std::vector<Block> PrimaryBlocks(unsigned seed, int commits, bool schemaChange) {
        Q p;
        EXPECT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        Writer w(seed);
        EXPECT_EQ(RandomCommits(p, w, commits, 200), 0u);
        if (schemaChange) {
            EXPECT_EQ(ChangeSchema(p), 0u) << U8(LastError(p));
            EXPECT_EQ(p.EndTransaction(), 0u);
        }
        std::vector<Block> blocks = AllBlocks(p);
        EXPECT_EQ(blocks.size(), static_cast<size_t>(commits + (schemaChange ? 1 : 0)));
        return blocks;
    }

    // Every block of the primary from the start of file 0, read until nothing new comes.
    std::vector<Block> AllBlocks(Q& p) {
        std::vector<Block> blocks;
        unsigned file = 0;
        long long offset = 0;
        for (;;) {
            Block b;
            const uint64_t r = NextBlock(p, &file, &offset, &b, 0);
            if (r == WindowsResult(WAIT_TIMEOUT)) return blocks;
            EXPECT_EQ(r, 0u);
            if (r) return blocks;
            blocks.push_back(std::move(b));
        }
    }

    // Both databases compared in a transaction each (the replica's recovery runs at its open).
    std::string Compare(const std::vector<uint32_t>& tables = {}) {
        Q p, r;
        if (p.OpenDatabase(primary.c_str()) || p.BeginTransaction(Q::SHARED, 10000)) return "primary does not open";
        if (r.OpenDatabase(replica.c_str()) || r.BeginTransaction(Q::EXCLUSIVE, 10000)) return "replica does not open";
        return db_check::CompareDatabases(p, pf.path(), r, rf.path(), "db", tables.empty() ? std::vector<uint32_t>{table} : tables,
                                          true);
    }

    Folder pf{"replprimary"}, rf{"replreplica"};
    std::u16string primary = pf.Database(), replica = rf.Database();
    unsigned table = 0;
    uint32_t nOffset = 0;
};

TEST_F(Replication, AReplicaFedByAnotherProcessEndsEqualToThePrimaryAcrossRolledFiles) {
    const std::string done = pf.File("writer.done");
    const pid_t writer = Spawn([&] {
        Q q;
        if (q.OpenDatabase(primary.c_str())) return 3;
        // A table created under cyclical logging travels as a table-change block.
        if (q.BeginTransaction(Q::EXCLUSIVE, 10000)) return 4;
        table_test::SchemaSpec spec(u"u", {{Q::INT32, 0, u"k"}});
        unsigned second = 0;
        if (q.CreateTable(&spec.schema, &second) || q.EndTransaction()) return 5;
        std::mt19937 rng(27);
        std::vector<uint64_t> live;
        int32_t nextN = 1;
        for (int i = 0; i < 110; ++i)
            if (RandomCommit(q, rng, live, nextN, 5000)) return 6;
        return q.CloseDatabase() ? 7 : 0;
    });
    const pid_t client = Spawn([&] {
        Q p, r;
        if (p.OpenDatabase(primary.c_str()) || r.OpenDatabase(replica.c_str())) return 3;
        if (r.BeginTransaction(Q::EXCLUSIVE, 10000)) return 4;
        unsigned file = 0;
        long long offset = 0;
        bool finishing = false;
        for (;;) {
            const uint64_t res = CopyNext(p, r, &file, &offset, 300);
            if (res == WindowsResult(ERROR_FILE_NOT_FOUND) && file == 0 && offset == 0) {
                usleep(10000); // the primary's first log file comes with its first block
                continue;
            }
            if (res == WindowsResult(WAIT_TIMEOUT)) {
                // A wait that began after the writer was done and found nothing: all is copied.
                if (finishing) break;
                finishing = std::filesystem::exists(done);
                continue;
            }
            if (res) {
                const char16_t* text = nullptr;
                r.GetErrorMessage(&text);
                std::fprintf(stderr, "copy at %u/%lld: %llx %s\n", file, offset, static_cast<unsigned long long>(res),
                             text ? U8(text).c_str() : "");
                return 5;
            }
        }
        return r.EndTransaction() || r.CloseDatabase() || p.CloseDatabase() ? 6 : 0;
    });
    ASSERT_EQ(WaitChild(writer), 0);
    { FILE* f = std::fopen(done.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_EQ(WaitChild(client), 0);
    std::filesystem::remove(done);

    Q p;
    ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
    ASSERT_EQ(p.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    long long newest = 0;
    ASSERT_EQ(p.GetDatabaseParameter(Q::CYCLICAL_CURR_MAX, &newest, 0), 0u);
    EXPECT_GE(newest, 1) << "the primary's log rolled over to a second file";
    ASSERT_EQ(p.CloseDatabase(), 0u);
    EXPECT_EQ(Compare({table, 2}), "");
    // The table made on the primary under cyclical logging exists on the replica.
    Q r;
    ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
    ASSERT_EQ(r.BeginTransaction(Q::SHARED, 10000), 0u);
    EXPECT_EQ(r.OpenTable(2), 0u);
}

TEST_F(Replication, AReplicaKilledAtAnyWriteOfAnAppendCatchesUpWhenReopened) {
    StopEveryWriteOfTheLastAppend(PrimaryBlocks(5, 8, false));
}

// A replica stopped at every write of the append of a schema-change block is reopened and
// catches up.
// An append stopped at any write or flush, by the end of its process or by a power loss: once
// the replica has begun its next transaction (which recovers the append's mark), no object
// carries the primary's transaction number as a stamp, whether the block was replayed or
// dropped.
TEST_F(Replication, ADroppedAppendLeavesNoStampBehind) {
    const std::vector<Block> blocks = PrimaryBlocks(5, 8, false);
    Folder snapshot{"replsnapshot"};
    AllButTheLast(blocks, snapshot);
    if (HasFatalFailure()) return;
    for (const platform_test::Crash crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLoss}) {
        int stopped = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE((crash == platform_test::Crash::ProcessEnd ? "process ended" : "power lost") +
                         std::string(" after call ") + std::to_string(at));
            const int code = StopAppend(snapshot, blocks.back(), at, crash);
            if (code == 0) break;
            if (code == 88) continue; // a power loss there loses nothing
            ASSERT_EQ(code, 86);
            ++stopped;
            Q r;
            ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
            ASSERT_EQ(r.BeginTransaction(Q::SHARED, 10000), 0u);
            ASSERT_EQ(r.OpenTable(table), 0u);
            ASSERT_EQ(db_check::CheckDatabase(r, rf.path(), "db", {table}, nullptr), "");
            ASSERT_EQ(r.CloseDatabase(), 0u);
        }
        EXPECT_GT(stopped, 3);
    }
}

TEST_F(Replication, AReplicaKilledAtAnyWriteOfASchemaChangeCatchesUpWhenReopened) {
    StopEveryWriteOfTheLastAppend(PrimaryBlocks(11, 4, true));
}

// A table made on the primary under cyclical logging travels as a table-change block; the
// commits after it apply on the replica.
TEST_F(Replication, ATableMadeOnThePrimaryIsMadeOnTheReplica) {
    std::vector<Block> blocks;
    {
        Q p;
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        ASSERT_EQ(p.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        table_test::SchemaSpec spec(u"u", {{Q::INT32, 0, u"k"}});
        unsigned second = 0;
        ASSERT_EQ(p.CreateTable(&spec.schema, &second), 0u);
        ASSERT_EQ(p.EndTransaction(), 0u);
        Writer w(9);
        ASSERT_EQ(RandomCommits(p, w, 40, 3000), 0u);
        blocks = AllBlocks(p);
    }
    ASSERT_EQ(blocks.size(), 41u);
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        for (const Block& b : blocks) {
            const uint64_t res = Append(r, b);
            const char16_t* text = nullptr;
            r.GetErrorMessage(&text);
            ASSERT_EQ(res, 0u) << b.offset << " " << (text ? U8(text) : "");
        }
    }
    EXPECT_EQ(Compare({table, 2}), "");
}

// The primary changes the table's schema between commits (a field added) and adds objects in
// the new layout in the same exclusive transaction; the replica, fed every block, ends equal to
// the primary and carries the new schema.
TEST_F(Replication, ASchemaChangedOnThePrimaryIsChangedOnTheReplica) {
    std::vector<Block> blocks;
    {
        Q p;
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        Writer w(27);
        ASSERT_EQ(RandomCommits(p, w, 8, 200), 0u);
        ASSERT_EQ(ChangeSchema(p), 0u) << U8(LastError(p));
        for (int i = 0; i < 2; ++i) ASSERT_EQ(Add(p, w.nextN++, std::string(300, 'x')), 0u) << U8(LastError(p));
        ASSERT_EQ(p.CommitTransaction(true), 0u) << U8(LastError(p));
        ASSERT_EQ(p.EndTransaction(), 0u);
        ASSERT_EQ(RandomCommits(p, w, 8, 200), 0u);
        blocks = AllBlocks(p);
    }
    ASSERT_EQ(blocks.size(), 18u); // 8 commits, the schema change, the adds, 8 commits
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        for (const Block& b : blocks) ASSERT_EQ(Append(r, b), 0u) << b.offset << " " << U8(LastError(r));
        // The schema-change block once more is refused as a number in use.
        EXPECT_EQ(Append(r, blocks[8]), EngineResult(ENGINE_LOG_ID_IN_USE)) << U8(LastError(r));
    }
    EXPECT_EQ(Compare(), "");
    Q p, r;
    ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
    ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
    ASSERT_EQ(p.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(r.BeginTransaction(Q::SHARED, 10000), 0u);
    // Both tables carry the changed schema: three fields, at the same places.
    std::vector<uint64_t> buffers[2];
    Q::Schema* schemas[2] = {};
    Q* both[2] = {&p, &r};
    for (int i = 0; i < 2; ++i) {
        unsigned size = 0;
        ASSERT_EQ(both[i]->OpenTable(table), 0u) << U8(LastError(*both[i]));
        ASSERT_EQ(both[i]->GetTableSchema(table, nullptr, &size), 0u) << U8(LastError(*both[i]));
        buffers[i].resize(size / 8 + 1);
        schemas[i] = reinterpret_cast<Q::Schema*>(buffers[i].data());
        ASSERT_EQ(both[i]->GetTableSchema(table, schemas[i], &size), 0u) << U8(LastError(*both[i]));
    }
    ASSERT_EQ(schemas[0]->fieldTotal, 3u);
    ASSERT_EQ(schemas[1]->fieldTotal, 3u);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(schemas[1]->fields[f].type, schemas[0]->fields[f].type) << f;
        EXPECT_EQ(schemas[1]->fields[f].offset, schemas[0]->fields[f].offset) << f;
    }
}

// The primary renames the table, its schema unchanged, between commits: the replica, fed
// every block, renames its table too (the schema alone does not show the change applied),
// and ends equal to the primary under the new name.
TEST_F(Replication, ATableRenamedOnThePrimaryIsRenamedOnTheReplica) {
    std::vector<Block> blocks;
    {
        Q p;
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        Writer w(31);
        ASSERT_EQ(RandomCommits(p, w, 4, 200), 0u);
        ASSERT_EQ(p.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(p.OpenTable(table), 0u);
        table_test::SchemaSpec renamed(u"t2", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
        ASSERT_EQ(p.SetTableSchema(table, &renamed.schema, nullptr, Q::Parameter{}), 0u) << U8(LastError(p));
        ASSERT_EQ(p.EndTransaction(), 0u);
        ASSERT_EQ(RandomCommits(p, w, 4, 200), 0u);
        blocks = AllBlocks(p);
    }
    ASSERT_EQ(blocks.size(), 9u); // 4 commits, the rename, 4 commits
    {
        Q r;
        ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        for (const Block& b : blocks) ASSERT_EQ(Append(r, b), 0u) << b.offset << " " << U8(LastError(r));
        ASSERT_EQ(r.OpenTable(table), 0u);
        std::vector<uint64_t> buffer;
        Q::Schema* schema = nullptr;
        ASSERT_EQ(table_test::ReadSchema(r, table, &buffer, &schema), 0u);
        EXPECT_EQ(U8(schema->tableName), "t2");
    }
    EXPECT_TRUE(std::filesystem::exists(rf.File("t2.qst")));
    EXPECT_FALSE(std::filesystem::exists(rf.File("t.qst")));
    EXPECT_EQ(Compare(), "");
}

// The first writer creates the first log file and then writes its header: a reader that opens
// the file in between finds it shorter than its header and answers as for a missing file, in
// every form of the call.
TEST_F(Replication, AFirstLogFileShorterThanItsHeaderIsNotThereYet) {
    Q p;
    ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
    std::vector<uint8_t> buffer(4096);
    for (const Bytes& file : {Bytes{}, Bytes(100, 0)}) { // no file, then a short one
        if (!file.empty()) WriteAll(pf.File("db.0000.qsl"), file);
        for (const auto& [number, from, into] : {std::tuple<unsigned, long long, uint8_t*>{NO_POSITION, 0, nullptr},
                                                 {NO_POSITION, 0, buffer.data()},
                                                 {0, 0, nullptr},
                                                 {0, 432, buffer.data()}}) {
            unsigned n = number, transaction = 0;
            long long offset = from, length = static_cast<long long>(buffer.size());
            EXPECT_EQ(p.WaitNextCommit(&n, &offset, &transaction, &length, into, 0), WindowsResult(ERROR_FILE_NOT_FOUND))
                << file.size() << " " << number << " " << from;
        }
    }
}

// The in-process cases on one committed block (the primary's only one).
class ReplicationCalls : public Replication {
protected:
    void SetUp() override {
        Replication::SetUp();
        ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
        ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
        std::mt19937 rng(1);
        int32_t nextN = 1;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(RandomCommit(p, rng, live, nextN, 100), 0u);
        blocks = AllBlocks(p);
        ASSERT_EQ(blocks.size(), 3u);
        ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(Append(r, blocks[0]), 0u);
        ASSERT_EQ(Append(r, blocks[1]), 0u);
    }
    Bytes Log() { return ReadAll(rf.File("db.0000.qsl")); }
    Bytes TableFile() { return ReadAll(rf.File("t.qst")); }

    Q p, r;
    std::vector<uint64_t> live;
    std::vector<Block> blocks;
};

TEST_F(ReplicationCalls, TheNewestBlockABufferTooSmallAndTheTimeOut) {
    unsigned file = NO_POSITION, tx = 0;
    long long offset = 0, length = 0;
    ASSERT_EQ(p.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 0), 0u);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(offset, blocks[2].offset);
    EXPECT_EQ(length, static_cast<long long>(blocks[2].bytes.size()));
    // One byte short: 122 with the size needed; then the block.
    std::vector<uint8_t> buffer(static_cast<size_t>(length), 0xEE);
    long long given = length - 1;
    EXPECT_EQ(p.WaitNextCommit(&file, &offset, &tx, &given, buffer.data(), 0), WindowsResult(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(given, length);
    EXPECT_EQ(p.WaitNextCommit(&file, &offset, &tx, &given, buffer.data(), 0), 0u);
    EXPECT_EQ(buffer, blocks[2].bytes);
    // Nothing after the newest block: 258 once the time-out has passed.
    EXPECT_EQ(p.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 50), WindowsResult(WAIT_TIMEOUT));
    // With a buffer and no position: the first block of the oldest file.
    file = NO_POSITION;
    length = static_cast<long long>(buffer.size());
    ASSERT_EQ(p.WaitNextCommit(&file, &offset, &tx, &length, buffer.data(), 0), 0u);
    EXPECT_EQ(offset, blocks[0].offset);
    buffer.resize(blocks[0].bytes.size());
    EXPECT_EQ(buffer, blocks[0].bytes);
    // Argument checks.
    EXPECT_EQ(p.WaitNextCommit(nullptr, &offset, &tx, &length, nullptr, 0), EngineResult(ENGINE_INVALID_RANGE));
    Q none;
    EXPECT_EQ(none.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 0), EngineResult(ENGINE_NO_TRANSACTION));
}

TEST_F(ReplicationCalls, TheSameBlockTwiceOrAtAnotherOffsetChangesNothing) {
    const Bytes log = Log(), tableFile = TableFile();
    EXPECT_EQ(Append(r, blocks[1]), EngineResult(ENGINE_LOG_ID_IN_USE));
    Block moved = blocks[2];
    moved.offset += 8;
    EXPECT_EQ(Append(r, moved), EngineResult(ENGINE_LOG_POSITION));
    moved.offset = 0;
    EXPECT_EQ(Append(r, moved), EngineResult(ENGINE_LOG_POSITION));
    EXPECT_EQ(Log(), log);
    EXPECT_EQ(TableFile(), tableFile);
    ASSERT_EQ(Append(r, blocks[2]), 0u);
    ASSERT_EQ(r.EndTransaction(), 0u);
    EXPECT_EQ(Compare(), "");
}

// A block is outside input: each damaged form is refused before anything is written.
TEST_F(ReplicationCalls, DamagedBlocksAreRefusedWithNothingWritten) {
    const Bytes log = Log(), tableFile = TableFile();
    const Block& good = blocks[2];
    auto resum = [](Block& b) {
        uint64_t sum = 0;
        XorChecksum64(sum, b.bytes.data() + 32, b.bytes.size() - 32, 0);
        std::memcpy(b.bytes.data() + 24, &sum, 8);
    };
    struct Case {
        const char* what;
        std::function<void(Block&)> damage;
        uint64_t result;
    };
    const std::vector<Case> cases = {
        {"another version", [](Block& b) { b.bytes[22] = 9; }, EngineResult(ENGINE_WRONG_VERSION)},
        {"a byte of an entry", [](Block& b) { b.bytes[40] ^= 1; }, EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
        {"its length field", [](Block& b) { b.bytes[0] += 8; }, EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
        {"its transaction number", [](Block& b) { b.bytes[12] ^= 1; }, EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
        {"an unknown entry magic", [&](Block& b) { b.bytes[32] = 'X'; resum(b); }, EngineResult(ENGINE_CORRUPT_LOG)},
        {"a records part past the block", [&](Block& b) { b.bytes[32 + 16 + 5] = 1; resum(b); },
         EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
        {"a shorter length argument", [](Block& b) { b.bytes.resize(b.bytes.size() - 8); },
         EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
        {"shorter than a head", [](Block& b) { b.bytes.resize(16); }, EngineResult(ENGINE_CORRUPT_LOG_ENTRY)},
    };
    for (const Case& c : cases) {
        Block b = good;
        c.damage(b);
        EXPECT_EQ(Append(r, b), c.result) << c.what;
    }
    EXPECT_EQ(Log(), log);
    EXPECT_EQ(TableFile(), tableFile);
    // Only an exclusive transaction holding its range appends.
    ASSERT_EQ(r.EndTransaction(), 0u);
    EXPECT_EQ(Append(r, good), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    ASSERT_EQ(r.BeginTransaction(Q::SHARED, 1000), 0u);
    EXPECT_EQ(Append(r, good), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    ASSERT_EQ(r.EndTransaction(), 0u);
    ASSERT_EQ(r.BeginTransaction(static_cast<Q::Mode>(Q::EXCLUSIVE | Q::NO_LOCK), 1000), 0u);
    EXPECT_EQ(Append(r, good), EngineResult(ENGINE_TRANSACTION_NEEDED));
}

// Blocks with random bytes changed and their checksum made whole again: every append answers
// (accepted or refused) without a crash or a sanitizer report.
TEST_F(ReplicationCalls, RandomlyChangedBlocksAreAnsweredWithoutACrash) {
    std::mt19937 rng(2727);
    const Block& good = blocks[2];
    for (int round = 0; round < 300; ++round) {
        Block b = good;
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k)
            b.bytes[32 + rng() % (b.bytes.size() - 32)] = static_cast<uint8_t>(rng());
        uint64_t sum = 0;
        XorChecksum64(sum, b.bytes.data() + 32, b.bytes.size() - 32, 0);
        std::memcpy(b.bytes.data() + 24, &sum, 8);
        Append(r, b);
    }
    // The replica still ends its transaction and opens again.
    EXPECT_EQ(r.EndTransaction(), 0u);
    EXPECT_EQ(r.CloseDatabase(), 0u);
    Q again;
    EXPECT_EQ(again.OpenDatabase(replica.c_str()), 0u);
    EXPECT_EQ(again.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
}

// A length of 0 or below 20 in the items of a log file stops a scan instead of looping.
TEST_F(ReplicationCalls, AScanStopsAtAnItemLengthBelowTwenty) {
    ASSERT_EQ(p.CloseDatabase(), 0u);
    for (uint64_t length : {0ull, 8ull}) {
        Bytes file = ReadAll(pf.File("db.0000.qsl"));
        std::memcpy(file.data() + 112, &length, 8); // the root page of the transaction index
        WriteAll(pf.File("db.0000.qsl"), file);
        Q q;
        ASSERT_EQ(q.OpenDatabase(primary.c_str()), 0u);
        unsigned number = 0, tx = 0;
        long long offset = 0, size = 64;
        std::vector<uint8_t> buffer(64);
        EXPECT_EQ(q.WaitNextCommit(&number, &offset, &tx, &size, nullptr, 0), EngineResult(ENGINE_CORRUPT_LOG)) << length;
        number = NO_POSITION;
        EXPECT_EQ(q.WaitNextCommit(&number, &offset, &tx, &size, nullptr, 0), EngineResult(ENGINE_CORRUPT_LOG)) << length;
        number = NO_POSITION;
        EXPECT_EQ(q.WaitNextCommit(&number, &offset, &tx, &size, buffer.data(), 0), EngineResult(ENGINE_CORRUPT_LOG))
            << length;
    }
}

// A writer that dies with its block reserved and unwritten: the block is handed on as an empty
// block, the replica reserves it empty at the same place, and the next block still lands where
// it lands on the primary.
TEST_F(Replication, AnEmptyBlockOfADeadWriterKeepsTheOffsetsInStep) {
    const pid_t dying = Spawn([&] {
        Q q;
        if (q.OpenDatabase(primary.c_str()) || q.BeginTransaction(Q::SHARED, 10000) || q.OpenTable(table)) return 3;
        if (Add(q, 1, "never committed")) return 4;
        commit_test::hook = [](commit_test::Point point) {
            if (point == commit_test::Point::EntriesWritten) _exit(0);
        };
        q.CommitTransaction(true);
        return 5;
    });
    ASSERT_EQ(WaitChild(dying), 0);
    Q p, r;
    ASSERT_EQ(p.OpenDatabase(primary.c_str()), 0u);
    // The current file holds no complete block.
    unsigned file = NO_POSITION, tx = 0;
    long long offset = 0, length = 0;
    ASSERT_EQ(p.WaitNextCommit(&file, &offset, &tx, &length, nullptr, 0), 0u);
    EXPECT_EQ(file, NO_POSITION);
    EXPECT_EQ(offset, 0);
    // From the start of file 0: the dead block, handed out empty.
    file = 0;
    Block dead;
    ASSERT_EQ(NextBlock(p, &file, &offset, &dead, 0), 0u);
    EXPECT_EQ(dead.offset, 432);
    ASSERT_GE(dead.bytes.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(dead.bytes.begin(), dead.bytes.begin() + 32), std::vector<uint8_t>(32, 0));
    // The next commit (after the dead member's recovery) lands behind it.
    std::mt19937 rng(3);
    std::vector<uint64_t> live;
    int32_t nextN = 10;
    ASSERT_EQ(RandomCommit(p, rng, live, nextN, 100), 0u);
    Block next;
    ASSERT_EQ(NextBlock(p, &file, &offset, &next, 0), 0u);
    ASSERT_EQ(r.OpenDatabase(replica.c_str()), 0u);
    ASSERT_EQ(r.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    EXPECT_EQ(Append(r, dead), 0u);
    EXPECT_EQ(Append(r, dead), 0u) << "a reserved, empty block is reserved again";
    EXPECT_EQ(Append(r, next), 0u);
    ASSERT_EQ(r.EndTransaction(), 0u);
    ASSERT_EQ(r.CloseDatabase(), 0u);
    ASSERT_EQ(p.CloseDatabase(), 0u);
    EXPECT_EQ(Compare(), "");
}

} // namespace
