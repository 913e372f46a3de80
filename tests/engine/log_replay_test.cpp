// The replay of log blocks: a committer that died with its block complete is replayed by the
// next opener and a second replay of the same block changes no byte of any file; crafted
// blocks are refused with code 69 and change nothing; an entry of a table removed meanwhile is
// skipped while the others are replayed; a committer that died before its block was complete
// leaves the objects as they were, its records purged and no block in the single log; one that
// died with a complete head over a damaged body is rolled back; the entries of a block are
// durable before its head is written; and a unique key moves to another object only from an
// owner the block changes.
#include "core/metadata.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/ixf_test_util.h"
#include "engine/table_test_util.h"
#include "format/logfile_format.h"
#include "platform/testhooks.h"
#include "table/commithooks.h"
#include "table/logreplay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

using ixf_test::RunChild;

void DieWhenComplete(commit_test::Point point) {
    if (point == commit_test::Point::BlockComplete) _exit(0);
}
void DieInBlock(commit_test::Point point) {
    if (point == commit_test::Point::EntriesWritten) _exit(0);
}
// Ends the process with its entries written but the head not: 0 when nothing the commit wrote
// is still at risk of a power loss, so that a head written next can never stand for entries a
// power loss takes back (a torn body can leave a checksum that still matches).
void DieInBlockUnlessDurable(commit_test::Point point) {
    if (point == commit_test::Point::EntriesWritten) _exit(platform_test::UnflushedChanges() == 0 ? 0 : 7);
}
// The numbered log file whose last block DamageTheBlock damages.
std::string damagedLog;
// Once the block is complete, changes its last byte (a byte of the body, outside the head) and
// ends the process.
void DamageTheBlock(commit_test::Point point) {
    if (point != commit_test::Point::BlockComplete) return;
    Bytes log = ReadAll(damagedLog);
    std::vector<db_check::LogBlock> blocks;
    if (!db_check::CheckLogImage(log, true, &blocks).empty() || blocks.empty()) _exit(8);
    log[blocks.back().offset + blocks.back().length - 1] ^= 0x5A;
    WriteAll(damagedLog, log);
    _exit(0);
}

// Every regular file of a folder with its bytes.
std::map<std::string, Bytes> Files(const std::string& folder) {
    std::map<std::string, Bytes> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) out[e.path().filename().string()] = ReadAll(e.path().string());
    return out;
}

// Tables "a" and "b" {INT32 n, ASTR text}: a unique B+Tree on n and a word index on the text;
// five committed notes each.
class Replay : public ::testing::Test {
protected:
    // notes: commit five notes into each table.
    void Build(bool cyclical, bool notes = true) {
        path = folder.Database();
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        if (cyclical) {
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        for (unsigned* id : {&a, &b}) {
            table_test::SchemaSpec spec(id == &a ? u"a" : u"b", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                        {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}});
            ASSERT_EQ(q.CreateTable(&spec.schema, id), 0u);
            nOffset = spec.Field(0).offset;
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        if (notes) {
            ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
            for (unsigned table : {a, b}) {
                ASSERT_EQ(q.OpenTable(table), 0u);
                for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(Add(q, table, n, "old words " + std::to_string(n)), 0u);
            }
            ASSERT_EQ(q.CommitTransaction(true), 0u);
            ASSERT_EQ(q.EndTransaction(), 0u);
        }
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }

    uint64_t Add(Q& q, unsigned table, int32_t n, const std::string& text) {
        return fixtures::AddIntAndText(q, table, nOffset, n, text);
    }

    // A child that changes both tables (rewrites ID 2, deletes ID 4, adds one note) and commits
    // with the hook set (the commit's file changes tracked when track is set); 0 when the hook
    // ended it.
    int DyingCommit(void (*hook)(commit_test::Point), bool track = false) {
        return RunChild([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
            for (unsigned table : {a, b}) {
                Q::Object o{};
                if (q.OpenTable(table) || q.ReadObject(table, 2, &o)) return 4;
                if (fixtures::PutText(q, table, &o, "new words two") ||
                    q.RewriteObject(table, &o) || q.DeleteObject(table, 4, nullptr) || Add(q, table, 60, "added words"))
                    return 5;
            }
            commit_test::hook = hook;
            if (track) platform_test::TrackChanges(true);
            q.CommitTransaction(true);
            return 6;
        });
    }

    std::string Text(Q& q, unsigned table, uint64_t id) {
        Q::Object o{};
        if (q.ReadObject(table, static_cast<long long>(id), Q::NO_LOCK, &o)) return "(none)";
        void* text = nullptr;
        q.GetVariableField(table, 0, &text, &o);
        return text ? static_cast<const char*>(text) : "";
    }
    // Opens both tables: each shows its five committed notes, as before the dead commit, and
    // the files pass the checker (the dead member's stamps stay until a locking read meets them).
    void ExpectTheDeadCommitAbsent(Q& q) {
        for (unsigned table : {a, b}) {
            ASSERT_EQ(q.OpenTable(table), 0u);
            EXPECT_EQ(Text(q, table, 2), "old words 2");
            EXPECT_EQ(Text(q, table, 4), "old words 4");
            EXPECT_EQ(Text(q, table, 6), "(none)");
            EXPECT_EQ(Count(q, table, "old"), 5);
        }
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr, true), "");
    }
    struct Record {
        uint32_t id;
        int32_t n;
        const char* text;
    };
    // Replays (as at start-up) a block of the number with one entry of table a: the deleted IDs
    // and records {id, n, text} given.
    uint64_t ReplayCrafted(Q& q, uint32_t transaction, const std::vector<uint32_t>& deleted,
                           const std::vector<Record>& list) {
        auto put = [](Bytes& out, uint64_t v, int width) {
            for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        Bytes records;
        for (const Record& r : list) {
            Bytes object = {0x21, 0x43};
            put(object, r.id, 4);
            put(object, static_cast<uint32_t>(r.n), 4);
            object.insert(object.end(), r.text, r.text + std::strlen(r.text) + 1);
            put(records, object.size(), 4);
            records.insert(records.end(), object.begin(), object.end());
            records.resize((records.size() + 3) & ~size_t{3}, 0);
        }
        Bytes block(32, 0);
        block.insert(block.end(), {'Q', 'R', 'N', 'D'});
        put(block, a, 4);
        put(block, deleted.size(), 8);
        put(block, records.size(), 8);
        for (uint32_t id : deleted) put(block, id, 4);
        block.insert(block.end(), records.begin(), records.end());
        block.resize((block.size() + 7) & ~size_t{7}, 0);
        LogBlockHeader_tag head{};
        head.length = block.size();
        std::memcpy(head.magic, "QRNL", 4);
        head.transaction = transaction;
        head.entryCount = 1;
        std::memcpy(block.data(), &head, 32);
        const std::string blockFile = folder.File("block/block.bin");
        std::filesystem::create_directories(folder.File("block"));
        WriteAll(blockFile, block);
        HANDLE file = INVALID_HANDLE_VALUE;
        if (OpenDataFile(U16(blockFile).c_str(), OPEN_EXISTING, &file)) return ~0ull;
        MetaData* md = CQuarnixAccess::Record(q);
        const uint64_t r = ReplayLogBlock(md, &md->openTables, file, head, 0, true);
        CloseHandle(file);
        return r;
    }
    // The n field of an object, -1 when it cannot be read.
    int32_t N(Q& q, unsigned table, uint64_t id) {
        Q::Object o{};
        if (q.ReadObject(table, static_cast<long long>(id), Q::NO_LOCK, &o)) return -1;
        int32_t n = 0;
        std::memcpy(&n, o.data + nOffset, 4);
        return n;
    }
    long long Count(Q& q, unsigned table, const char* word) {
        long long count = -1;
        q.SearchIndex(table, 2, nullptr, word, static_cast<Q::Mode>(0), &count);
        return count;
    }

    Folder folder{"replay"};
    std::u16string path;
    unsigned a = 0, b = 0;
    uint32_t nOffset = 0;
};

TEST_F(Replay, ADeadCommittersBlockIsReplayedAndASecondReplayChangesNothing) {
    Build(true);
    ASSERT_EQ(DyingCommit(DieWhenComplete), 0);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u); // the only process: it replays the block
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    for (unsigned table : {a, b}) {
        ASSERT_EQ(q.OpenTable(table), 0u);
        EXPECT_EQ(Text(q, table, 2), "new words two");
        EXPECT_EQ(Text(q, table, 4), "(none)");
        EXPECT_EQ(Text(q, table, 6), "added words");
        EXPECT_EQ(Count(q, table, "new"), 1);
        EXPECT_EQ(Count(q, table, "added"), 1);
        EXPECT_EQ(Count(q, table, "old"), 3);
    }
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
    // The block stays in the numbered log file: replay it again.
    std::vector<db_check::LogBlock> blocks;
    const std::string log = folder.File("db.0000.qsl");
    ASSERT_EQ(db_check::CheckLogImage(ReadAll(log), true, &blocks), "");
    ASSERT_FALSE(blocks.empty());
    const db_check::LogBlock last = blocks.back();
    const std::map<std::string, Bytes> before = Files(folder.path());
    MetaData* md = CQuarnixAccess::Record(q);
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(U16(log).c_str(), OPEN_EXISTING, &file), 0u);
    LogBlockHeader_tag head{};
    ASSERT_EQ(ReadFileAt(file, last.offset, &head, sizeof head), 0u);
    EXPECT_EQ(ReplayLogBlock(md, &md->openTables, file, head, last.offset, false), 71u); // nothing to do
    CloseHandle(file);
    EXPECT_EQ(Files(folder.path()), before);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// Two dead members found at open (here the same committed block twice): the tables the first
// replay opened are where the second looks for them, and nothing it opens stays open past the
// close (every file handle the open made is closed again).
TEST_F(Replay, DeadMembersReplayedAtOpenShareTheOpenTables) {
    Build(true);
    ASSERT_EQ(DyingCommit(DieWhenComplete), 0);
    Bytes control = ReadAll(folder.File("db.qsc"));
    const uint32_t slots = Get32(control, 16);
    ASSERT_EQ(control.size(), slots + 8u) << "one dead member slot";
    control.insert(control.end(), control.begin() + slots, control.begin() + slots + 8);
    WriteAll(folder.File("db.qsc"), control);
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    {
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u) << U8(LastError(q));
        EXPECT_EQ(ReadAll(folder.File("db.qsc")).size(), slots) << "both slots cleared";
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
        for (unsigned table : {a, b}) {
            ASSERT_EQ(q.OpenTable(table), 0u);
            EXPECT_EQ(Text(q, table, 2), "new words two");
            EXPECT_EQ(Text(q, table, 6), "added words");
        }
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
    }
    EXPECT_EQ(descriptors(), before);
}

TEST_F(Replay, CraftedBlocksAreRefusedWithNothingApplied) {
    Build(false, false);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    MetaData* md = CQuarnixAccess::Record(q);
    // A sound first entry (deleting ID 1 of table a) before the damaged second one.
    auto entry = [](uint32_t table, uint64_t deleted, uint64_t recordsLength, const Bytes& rest) {
        Bytes e = {'Q', 'R', 'N', 'D'};
        for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(table >> (8 * i)));
        for (int i = 0; i < 8; ++i) e.push_back(static_cast<uint8_t>(deleted >> (8 * i)));
        for (int i = 0; i < 8; ++i) e.push_back(static_cast<uint8_t>(recordsLength >> (8 * i)));
        e.insert(e.end(), rest.begin(), rest.end());
        return e;
    };
    const Bytes sound = entry(a, 1, 0, {1, 0, 0, 0});
    struct Case {
        const char* name;
        Bytes second;
    } cases[] = {
        {"deleted count past the block", entry(b, 100, 0, {2, 0, 0, 0})},
        {"record shorter than the object header", entry(b, 0, 8, {4, 0, 0, 0, 1, 0, 2, 0})},
        {"object ID 0", entry(b, 0, 12, {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        // What a repaired table update leaves in a table file, never what a commit logs.
        {"record with signature 0",
         entry(b, 0, 16, {12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 'x', 0})},
        {"records length past the block", entry(b, 0, 4000, {})},
    };
    const std::string blockFile = folder.File("block/block.bin");
    std::filesystem::create_directories(folder.File("block"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = sound;
        body.insert(body.end(), c.second.begin(), c.second.end());
        body.resize((body.size() + 7) & ~size_t{7}, 0);
        LogBlockHeader_tag head{};
        head.length = 32 + body.size();
        std::memcpy(head.magic, "QRNL", 4);
        head.transaction = 77;
        head.entryCount = 2;
        Bytes block(32, 0);
        std::memcpy(block.data(), &head, 32);
        block.insert(block.end(), body.begin(), body.end());
        WriteAll(blockFile, block);
        const std::map<std::string, Bytes> before = Files(folder.path());
        HANDLE file = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(U16(blockFile).c_str(), OPEN_EXISTING, &file), 0u);
        EXPECT_EQ(ReplayLogBlock(md, &md->openTables, file, head, 0, false), 0x100000045ull);
        CloseHandle(file);
        EXPECT_EQ(Files(folder.path()), before);
    }
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

TEST_F(Replay, AnEntryOfARemovedTableIsSkipped) {
    Build(true);
    ASSERT_EQ(DyingCommit(DieWhenComplete), 0);
    Q keeper;
    ASSERT_EQ(keeper.OpenDatabase(path.c_str()), 0u); // recovers: the block is replayed here
    ASSERT_EQ(keeper.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    ASSERT_EQ(keeper.OpenTable(a), 0u);
    EXPECT_EQ(Text(keeper, a, 2), "new words two");
    ASSERT_EQ(keeper.RemoveTable(b, true), 0u);
    // A second replay of the block now meets an entry for a table that no longer exists.
    std::vector<db_check::LogBlock> blocks;
    const std::string log = folder.File("db.0000.qsl");
    ASSERT_EQ(db_check::CheckLogImage(ReadAll(log), true, &blocks), "");
    ASSERT_FALSE(blocks.empty());
    MetaData* md = CQuarnixAccess::Record(keeper);
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(U16(log).c_str(), OPEN_EXISTING, &file), 0u);
    LogBlockHeader_tag head{};
    ASSERT_EQ(ReadFileAt(file, blocks.back().offset, &head, sizeof head), 0u);
    EXPECT_EQ(ReplayLogBlock(md, &md->openTables, file, head, blocks.back().offset, false), 71u);
    CloseHandle(file);
    EXPECT_EQ(Text(keeper, a, 6), "added words");
    EXPECT_EQ(keeper.EndTransaction(), 0u);
    EXPECT_EQ(keeper.CloseDatabase(), 0u);
}

TEST_F(Replay, ACommitterThatDiedBeforeItsBlockWasCompleteLeavesNothing) {
    Build(false);
    Q keeper; // holds the database open, so that the begin below recovers the member
    ASSERT_EQ(keeper.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(DyingCommit(DieInBlock), 0);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ExpectTheDeadCommitAbsent(q);
    std::vector<db_check::LogBlock> blocks;
    EXPECT_EQ(db_check::CheckLogImage(ReadAll(folder.File("db.qsl")), false, &blocks), "");
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(keeper.CloseDatabase(), 0u);
}

// An exclusive transaction that died with its commit mark set while a log exists: the next
// opener finds no complete block of it, opens the database and clears the mark.
TEST_F(Replay, AnExclusiveCommitMarkWithALogPresentOpens) {
    Build(false, false);
    Bytes log(112, 0);
    std::memcpy(log.data(), "QRNL", 4);
    log[4] = 1;
    log[24] = 112; // end of data
    WriteAll(folder.File("db.qsl"), log);
    Bytes control = ReadAll(folder.File("db.qsc"));
    Put32(control, 36, 1);
    WriteAll(folder.File("db.qsc"), control);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    EXPECT_EQ(Get32(ReadAll(folder.File("db.qsc")), 36), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ASSERT_EQ(q.OpenTable(a), 0u);
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// A block whose head is complete but whose body no longer matches its checksum was never
// wholly written: the next opener rolls it back, whatever the body holds.
TEST_F(Replay, ACompleteHeadOverADamagedBodyIsRolledBack) {
    Build(true);
    damagedLog = folder.File("db.0000.qsl");
    ASSERT_EQ(DyingCommit(DamageTheBlock), 0);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    ExpectTheDeadCommitAbsent(q);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// The entries of a block are durable before its head is written, with either log.
TEST_F(Replay, TheEntriesAreFlushedBeforeTheHead) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "cyclical log" : "single log");
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(folder.path());
        Build(cyclical);
        EXPECT_EQ(DyingCommit(DieInBlockUnlessDurable, true), 0);
    }
}

// A unique key moves to another object only when the block takes it from its owner too.  A
// commit that hands key 3 from ID 3 to ID 2 (the receiver's record replayed first) is replayed
// whole after its committer died; a crafted block that gives a key to an added object while its
// owner keeps it (untouched by the block, or with a record that still holds the key) is refused
// with code 69, changing no file, and the owner keeps its entry.
TEST_F(Replay, AUniqueKeyIsHandedOverOnlyFromAnOwnerTheBlockChanges) {
    Build(true);
    ASSERT_EQ(RunChild([&] {
                  Q q;
                  if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(a)) return 3;
                  if (fixtures::RewriteIntAndText(q, a, 3, nOffset, 30, "gave words") ||
                      fixtures::RewriteIntAndText(q, a, 2, nOffset, 3, "took words"))
                      return 4;
                  commit_test::hook = DieWhenComplete;
                  q.CommitTransaction(true);
                  return 6;
              }),
              0);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u) << U8(LastError(q)); // replays the hand-over
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    ASSERT_EQ(q.OpenTable(a), 0u);
    EXPECT_EQ(N(q, a, 2), 3);
    EXPECT_EQ(N(q, a, 3), 30);
    EXPECT_EQ(Text(q, a, 2), "took words");
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
    struct Case {
        const char* name;
        uint32_t transaction; // 0: every live object of the table counts as stamped by the block
        std::vector<Record> records;
    } cases[] = {
        {"owner untouched by the block", 77, {{9, 5, "forged"}}},
        {"owner's record keeps the key", 0, {{5, 5, "kept"}, {9, 5, "forged"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, Bytes> before = Files(folder.path());
        EXPECT_EQ(ReplayCrafted(q, c.transaction, {}, c.records), 0x100000045ull);
        EXPECT_EQ(Files(folder.path()), before);
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
        EXPECT_EQ(N(q, a, 5), 5);
        EXPECT_EQ(N(q, a, 9), -1);
    }
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// A deleted ID of an entry already deleted shows that the table file's update ran: a record of
// the entry stamped with the block's number whose data is still to write, or an added object
// still to add, contradicts it.  Such a block is refused with code 59 and changes no file
// (number 0: every live object counts as stamped by it).
TEST_F(Replay, ARecordStillToWriteBesideADeletionInPlaceIsRefused) {
    Build(false);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    ASSERT_EQ(q.OpenTable(a), 0u);
    struct Case {
        const char* name;
        std::vector<uint32_t> deleted;
        std::vector<Record> records;
    } cases[] = {
        {"changed object, deleted ID past the issued ones", {90}, {{3, 33, "changed"}}},
        {"added object, deleted ID past the issued ones", {90}, {{9, 9, "added"}}},
    };
    // A block the table file shows applied (ID 3 not stamped with 77), which brings the
    // replay's own opening of the files first.
    ASSERT_EQ(ReplayCrafted(q, 77, {}, {{3, 3, "in place"}}), 71u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, Bytes> before = Files(folder.path());
        EXPECT_EQ(ReplayCrafted(q, 0, c.deleted, c.records), 0x10000003Bull);
        EXPECT_EQ(Files(folder.path()), before);
        EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr), "");
        EXPECT_EQ(N(q, a, 3), 3);
    }
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

} // namespace
