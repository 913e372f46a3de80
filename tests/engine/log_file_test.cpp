// Log files: the byte layout of new files, reservations and the transaction index (first block,
// splits, repeated numbers, removal back to an empty file), the recovery of an interrupted
// structure update, rolling numbered files by size and age with an injected clock, and damaged
// ends met by the next commit.
#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/quarnix_export.h"
#include "engine/ctl_test_util.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"
#include "log/logfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>
#include <sys/resource.h>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

uint64_t Get64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// An open database in an exclusive transaction, with the record's log routines at hand.
struct LogDatabase {
    explicit LogDatabase(const char* what, bool cyclical = false) : folder(what), path(folder.Database()) {
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 0), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        md = CQuarnixAccess::Record(q);
    }
    ~LogDatabase() { q.CloseDatabase(); }
    ControlFileHeader Control() const {
        ControlFileHeader h{};
        EXPECT_EQ(ReadFileAt(md->controlFile, 0, &h, sizeof h), 0u);
        return h;
    }
    // Rolls under the database mutex, as a commit does.
    void Roll(LogFileHeader_tag* log) {
        ControlFileHeader h = Control();
        ASSERT_EQ(WaitForSingleObject(md->databaseMutex, INFINITE), WAIT_OBJECT_0);
        const uint64_t rolled = RollLogFile(md, &h, log);
        ReleaseMutex(md->databaseMutex);
        ASSERT_EQ(rolled, 0u) << U8(LastError(q));
    }
    // Reserves a block and returns its offset.
    uint64_t Reserve(uint32_t transaction, uint64_t length = 56, uint64_t requested = 0) {
        LogFileHeader_tag log;
        Roll(&log);
        LogBlockHeader_tag head;
        uint64_t position = 0;
        EXPECT_EQ(ReserveLogBlock(md, md->logFile, &log, transaction, &length, &position, &head, requested), 0u)
            << U8(LastError(q));
        return position;
    }
    uint64_t Find(uint32_t transaction) {
        ControlFileHeader h{};
        LogFileHeader_tag log;
        HANDLE file = INVALID_HANDLE_VALUE;
        uint64_t position = 0;
        EXPECT_EQ(FindTransactionInLog(md, &h, transaction, &log, &file, &position), 0u) << U8(LastError(q));
        CloseFoundLog(md, file);
        return position;
    }
    Bytes Single() const { return ReadAll(folder.File("db.qsl")); }
    Folder folder;
    std::u16string path;
    CQuarnix q;
    MetaData* md = nullptr;
};

TEST(LogFormat, NewFilesAndFirstBlocksAreByteExact) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "numbered" : "single");
        LogDatabase db(cyclical ? "fmt_numbered" : "fmt_single", cyclical);
        LogFileHeader_tag log;
        db.Roll(&log);
        const std::string file = db.folder.File(cyclical ? "db.0000.qsl" : "db.qsl");
        Bytes header(112, 0);
        std::memcpy(header.data(), cyclical ? "QRNO" : "QRNL", 4);
        header[4] = 1;
        header[24] = 112;
        EXPECT_EQ(ReadAll(file), header);

        EXPECT_EQ(db.Reserve(7, 56), LOG_FIRST_BLOCK);
        const uint64_t length = cyclical ? 56 : 320;
        Bytes expected = header;
        expected.resize(432 + length, 0);
        expected[8] = 112;                                   // root
        const uint64_t end = 432 + length;
        std::memcpy(&expected[24], &end, 8); // end of data
        expected[112] = 0x40, expected[113] = 1;             // allocated 320
        expected[120] = 'i', expected[121] = 'l';            // leaf
        expected[122] = 1;                                   // one key
        expected[124] = 7;                                   // key 7
        Put32(expected, 112 + 112, 432);                     // value 0 = 432
        std::memcpy(&expected[432], &length, 8);
        std::memcpy(&expected[440], "QRNL", 4);
        expected[444] = 7;
        expected[452] = 4, expected[454] = 8; // version 4.8, entry count 0, checksum 0
        // Past the end of data lies the update's journal, dead now and left in place: the page
        // record of the root leaf (its offset, then its image).
        const Bytes leafImage(expected.begin() + 112, expected.begin() + 432);
        expected.resize(end + 8, 0);
        expected[end] = 112;
        expected.insert(expected.end(), leafImage.begin(), leafImage.end());
        EXPECT_EQ(ReadAll(file), expected);
        EXPECT_EQ(db.Find(7), 432u);
        EXPECT_EQ(db.Find(6), 0u);
    }
}

#ifndef NDEBUG
// The log's routines check the mutexes their callers must hold: a roll without the database
// mutex, and a reservation without the log mutex outside the exclusive transaction, are faults
// of the engine.
TEST(LogFormatDeathTest, RollAndReservationWithoutTheirMutexAreFaults) {
    LogDatabase db("unguarded");
    LogFileHeader_tag log;
    db.Roll(&log);
    ControlFileHeader h = db.Control();
    EXPECT_DEATH(RollLogFile(db.md, &h, &log), "MutexOwnedByThisThread.md->databaseMutex");
    uint64_t length = 56, position = 0;
    LogBlockHeader_tag head;
    EXPECT_DEATH(
        {
            db.md->transactionNumber = 7; // as a shared member
            ReserveLogBlock(db.md, db.md->logFile, &log, 7, &length, &position, &head, 0);
        },
        "MutexOwnedByThisThread.md->logMutex");
    // The exclusive transaction reserves without the log mutex, as a replica's append does.
    EXPECT_EQ(ReserveLogBlock(db.md, db.md->logFile, &log, 7, &length, &position, &head, 0), 0u)
        << U8(LastError(db.q));
}
#endif

TEST(LogFormat, RequestedOffsetsAndRepeatedReservations) {
    LogDatabase db("requested");
    LogFileHeader_tag log;
    db.Roll(&log);
    uint64_t length = 56, position = 0;
    LogBlockHeader_tag head;
    EXPECT_EQ(ReserveLogBlock(db.md, db.md->logFile, &log, 3, &length, &position, &head, 440), EngineResult(ENGINE_LOG_POSITION));
    EXPECT_EQ(U8(LastError(db.q)), "Log position 1b8 in file 0 is invalid.\r\nYou need to re-synchronize your database.");
    EXPECT_EQ(db.Reserve(3, 56, 432), 432u);
    // The same block again while it is reserved: handed back unchanged.
    length = 320;
    EXPECT_EQ(ReserveLogBlock(db.md, db.md->logFile, &log, 3, &length, &position, &head, 432), 0u);
    EXPECT_EQ(position, 432u);
    EXPECT_EQ(log.endOfData, 752u);
    // Complete and intact: 38.
    Bytes file = db.Single();
    Put32(file, 432 + 16, 1);
    WriteAll(db.folder.File("db.qsl"), file);
    EXPECT_EQ(ReserveLogBlock(db.md, db.md->logFile, &log, 3, &length, &position, &head, 432),
              EngineResult(ENGINE_LOG_ID_IN_USE));
    EXPECT_EQ(U8(LastError(db.q)), "Unable to add log entry, transactionID (3) already in use.");
    // A damaged block (checksum off) is returned for rewriting.
    file[432 + 24] = 1;
    WriteAll(db.folder.File("db.qsl"), file);
    EXPECT_EQ(ReserveLogBlock(db.md, db.md->logFile, &log, 3, &length, &position, &head, 432), 0u);
    EXPECT_EQ(position, 432u);
}

// Reads the root page of the single log.
LogIndexPage Page(const Bytes& file, uint64_t at) {
    LogIndexPage p;
    std::memcpy(&p, file.data() + at, sizeof p);
    return p;
}

TEST(LogFormat, FullLeafSplitsTwentyToFive) {
    struct Case {
        uint32_t inserted;
        uint32_t separator;
        uint32_t rightIndex;
    };
    for (const Case c : {Case{260, 210, 5}, Case{205, 205, 0}}) {
        SCOPED_TRACE(c.inserted);
        LogDatabase db(c.inserted == 260 ? "split_a" : "split_b");
        std::map<uint32_t, uint64_t> blocks;
        for (uint32_t k = 10; k <= 250; k += 10) blocks[k] = db.Reserve(k);
        blocks[c.inserted] = db.Reserve(c.inserted);
        const Bytes file = db.Single();
        const LogIndexPage root = Page(file, Get64(file, 8));
        ASSERT_EQ(root.tag, LOG_TAG_INTERNAL);
        ASSERT_EQ(root.count, 1);
        EXPECT_EQ(root.keys[0], c.separator);
        const LogIndexPage left = Page(file, root.values[0]);
        const LogIndexPage right = Page(file, root.values[1]);
        EXPECT_EQ(left.count, 20);
        EXPECT_EQ(left.keys[19], 200u);
        EXPECT_EQ(right.count, 6);
        EXPECT_EQ(right.keys[c.rightIndex], c.inserted);
        for (const auto& [k, at] : blocks) EXPECT_EQ(db.Find(k), at) << k;
    }
}

TEST(LogFormat, RepeatedNumbersAndRemovalToAnEmptyFile) {
    LogDatabase db("dups");
    const uint64_t first = db.Reserve(5);
    const uint64_t second = db.Reserve(5);
    EXPECT_NE(first, second);
    EXPECT_EQ(db.Find(5), second);
    ASSERT_EQ(RemoveLogTransaction(db.md, 5), 0u);
    EXPECT_EQ(db.Find(5), first);
    ASSERT_EQ(RemoveLogTransaction(db.md, 5), 0u);
    EXPECT_EQ(db.Find(5), 0u);
    EXPECT_EQ(RemoveLogTransaction(db.md, 5), EngineResult(ENGINE_NO_LOG_ENTRY));
    EXPECT_EQ(U8(LastError(db.q)), "Unable to find log entry for transaction 5.");
    const Bytes file = db.Single();
    ASSERT_GE(file.size(), 112u);
    EXPECT_LE(file.size(), 112u + DEAD_TAIL_BYTES); // the dead bytes of the updates stay bounded
    EXPECT_EQ(Get64(file, 8), 0u);
    EXPECT_EQ(Get64(file, 16), 0u);
    EXPECT_EQ(Get64(file, 24), 112u);
    // Freed space is reused: a block removed from the middle takes the next reservation.
    const uint64_t a = db.Reserve(1), b = db.Reserve(2);
    db.Reserve(3);
    ASSERT_EQ(RemoveLogTransaction(db.md, 2), 0u);
    EXPECT_NE(Get64(db.Single(), 16), 0u);
    EXPECT_EQ(db.Reserve(4), b);
    EXPECT_EQ(db.Find(1), a);
}

// Random reservations and removals over many index levels, checked against a model of the
// newest block of every number; removing everything returns the file to its header.
TEST(LogFormat, RandomReservationsAndRemovalsMatchTheModel) {
    for (const bool cyclical : {false, true}) {
        LogDatabase db(cyclical ? "model_n" : "model_s", cyclical);
        std::mt19937 random(cyclical ? 11 : 7);
        std::map<uint32_t, std::vector<uint64_t>> model;
        auto check = [&] {
            for (const auto& [k, stack] : model) ASSERT_EQ(db.Find(k), stack.empty() ? 0 : stack.back()) << k;
        };
        for (int step = 0; step < 400; ++step) {
            const uint32_t k = 1 + random() % 120;
            if (random() % 3 != 0 || model[k].empty()) {
                model[k].push_back(db.Reserve(k, 24 + random() % 400));
            } else {
                ASSERT_EQ(RemoveLogTransaction(db.md, k), 0u) << U8(LastError(db.q));
                model[k].pop_back();
            }
            if (step % 50 == 0) check();
        }
        check();
        for (auto& [k, stack] : model)
            while (!stack.empty()) {
                ASSERT_EQ(RemoveLogTransaction(db.md, k), 0u) << k << U8(LastError(db.q));
                stack.pop_back();
                ASSERT_EQ(db.Find(k), stack.empty() ? 0 : stack.back()) << k;
            }
        LogFileHeader_tag log;
        db.Roll(&log);
        EXPECT_EQ(log.indexRoot, 0u);
        EXPECT_EQ(log.firstFree, 0u);
        EXPECT_EQ(log.endOfData, 112u);
    }
}

TEST(LogRecovery, ShortJournalRollsBackAndWholeJournalRollsForward) {
    LogDatabase db("recover");
    const uint64_t block = db.Reserve(9);
    // Root leaf at 112, block at 432, end 752, without the dead journal of the reservation.
    Bytes clean = db.Single();
    clean.resize(Get64(clean, 24));
    WriteAll(db.folder.File("db.qsl"), clean);
    LogFileHeader_tag log;
    std::memcpy(&log, clean.data(), sizeof log);
    // The update: key 9 becomes 9 and 10, a new block of 10 at 752.
    LogIndexPage leaf = Page(clean, 112);
    leaf.keys[1] = 10;
    leaf.values[1] = 752;
    leaf.count = 2;
    log.journalOldEnd = 752;
    log.journalNewEnd = 752 + 320;
    log.journalRoot = 112;
    log.journalBlock = 752;
    log.journalBlockLength = 320;
    log.journalPageCount = 1;
    log.journalTransaction = 10;
    log.journalEnd = log.journalNewEnd + LOG_PAGE_RECORD;
    Bytes record(LOG_PAGE_RECORD, 0);
    record[0] = 112;
    std::memcpy(record.data() + 8, &leaf, sizeof leaf);
    uint64_t sum = 0;
    XorChecksum64(sum, reinterpret_cast<uint8_t*>(&log) + 64, 48, 0);
    XorChecksum64(sum, record.data(), record.size(), 0);
    log.journalChecksum = sum;
    Bytes armed = clean;
    std::memcpy(armed.data(), &log, sizeof log);
    armed.resize(log.journalNewEnd, 0);
    armed.insert(armed.end(), record.begin(), record.end());

    // Cut short: the file ends inside the journal.
    Bytes torn(armed.begin(), armed.end() - 8);
    WriteAll(db.folder.File("db.qsl"), torn);
    LogFileHeader_tag read;
    EXPECT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, false), EngineResult(ENGINE_TRANSACTION_NEEDED));
    ASSERT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, true), 0u);
    EXPECT_EQ(db.Single(), clean);

    // A checksum that does not match: rolled back as well.
    Bytes wrong = armed;
    wrong[wrong.size() - 1] ^= 1;
    WriteAll(db.folder.File("db.qsl"), wrong);
    ASSERT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, true), 0u);
    EXPECT_EQ(db.Single(), clean);

    // Whole: the page is written, the reserved block gets its empty head.
    WriteAll(db.folder.File("db.qsl"), armed);
    ASSERT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, true), 0u);
    const Bytes done = db.Single();
    ASSERT_EQ(done.size(), 752u + 320u);
    EXPECT_EQ(Get64(done, 24), 1072u);
    EXPECT_EQ(Get64(done, 32), 0u);
    EXPECT_EQ(Get64(done, 48), 0u);
    EXPECT_EQ(Get64(done, 752), 320u);
    EXPECT_EQ(std::memcmp(done.data() + 760, "QRNL", 4), 0);
    EXPECT_EQ(Get32(done, 764), 10u);
    EXPECT_EQ(Get32(done, 768), 0u);
    EXPECT_EQ(db.Find(10), 752u);
    EXPECT_EQ(db.Find(9), block);

    // Bad magic and version.
    Bytes bad = done;
    bad[0] = 'X';
    WriteAll(db.folder.File("db.qsl"), bad);
    EXPECT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, true), EngineResult(ENGINE_CORRUPT_LOG));
    bad = done;
    bad[4] = 2;
    bad[5] = 3;
    WriteAll(db.folder.File("db.qsl"), bad);
    EXPECT_EQ(ReadLogFileHeader(db.md, db.md->logFile, &read, true), EngineResult(ENGINE_LOG_VERSION));
    EXPECT_EQ(U8(LastError(db.q)), "Log file version 2.3 is invalid.\r\nExpecting version 1.0 for this release.");
}

TEST(LogRecovery, IndexCyclesAndBadPagesAreCorruption) {
    LogDatabase db("cycle");
    for (uint32_t k = 1; k <= 26; ++k) db.Reserve(k); // a root with two leaves
    Bytes file = db.Single();
    const uint64_t root = Get64(file, 8);
    // The root's right child points back to the root: the descent stops at the depth bound.
    std::memcpy(&file[root + 112 + 8], &root, 8);
    WriteAll(db.folder.File("db.qsl"), file);
    ControlFileHeader h{};
    LogFileHeader_tag log;
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint64_t position = 0;
    EXPECT_EQ(FindTransactionInLog(db.md, &h, 26, &log, &handle, &position), EngineResult(ENGINE_CORRUPT_LOG));
    EXPECT_EQ(RemoveLogTransaction(db.md, 26), EngineResult(ENGINE_CORRUPT_LOG));
    // A page with another tag.
    file = db.Single();
    file[root + 8] = 'x';
    WriteAll(db.folder.File("db.qsl"), file);
    EXPECT_EQ(FindTransactionInLog(db.md, &h, 1, &log, &handle, &position), EngineResult(ENGINE_CORRUPT_LOG));
}

TEST(LogRolling, SizeAndAgeWithAnInjectedClock) {
    LogDatabase db("roll", true);
    ASSERT_EQ(db.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
    ASSERT_EQ(db.q.SetDatabaseParameter(Q::CYCLICAL_LOG_HOURS, 2), 0u);
    auto fill = [&](uint32_t transaction) { db.Reserve(transaction, 1100000); };
    fill(2); // file 0 passes 1 MiB
    EXPECT_TRUE(Exists(db.folder.File("db.0000.qsl")));
    // The next block goes to file 1; file 0 is younger than 2 hours and stays.
    fill(3);
    ControlFileHeader h = db.Control();
    EXPECT_EQ(h.cyclicalCurrMin, 0);
    EXPECT_EQ(h.cyclicalCurrMax, 1);
    EXPECT_TRUE(Exists(db.folder.File("db.0000.qsl")));
    EXPECT_NE(db.Find(2), 0u);
    EXPECT_NE(db.Find(3), 0u);
    // Three hours later the next roll deletes file 0 (aged; file 1 is the current one) and
    // starts file 2.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t later = ((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) + 3 * 36000000000ull;
    platform_test::SetSystemTimeOverride(later);
    db.Reserve(4, 56);
    platform_test::SetSystemTimeOverride(0);
    h = db.Control();
    EXPECT_EQ(h.cyclicalCurrMin, 1);
    EXPECT_EQ(h.cyclicalCurrMax, 2);
    EXPECT_FALSE(Exists(db.folder.File("db.0000.qsl")));
    EXPECT_TRUE(Exists(db.folder.File("db.0001.qsl")));
    EXPECT_EQ(db.Find(2), 0u);
    EXPECT_NE(db.Find(3), 0u);
    EXPECT_NE(db.Find(4), 0u);
    long long value = 0;
    EXPECT_EQ(db.q.GetDatabaseParameter(Q::CYCLICAL_CURR_MAX, &value, 0), 0u);
    EXPECT_EQ(value, 2);
}

TEST(LogRolling, WrappedNumbersDeleteTheOldestFileFirst) {
    LogDatabase db("wrap", true);
    ASSERT_EQ(db.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 1), 0u);
    // Numbers 0xFFFF (current, full) and 0 (oldest, young): the next number is the oldest's.
    ControlFileHeader h = db.Control();
    const uint16_t words[2] = {0, 0xFFFF};
    ASSERT_EQ(WriteFileAt(db.md->controlFile, 28, words, 4), 0u);
    db.Reserve(2, 56);
    ASSERT_TRUE(Exists(db.folder.File("db.ffff.qsl")));
    WriteAll(db.folder.File("db.0000.qsl"), Bytes(112, 0));
    db.Reserve(3, 1100000);
    db.Reserve(4, 56);
    h = db.Control();
    EXPECT_EQ(h.cyclicalCurrMin, 1);
    EXPECT_EQ(h.cyclicalCurrMax, 0);
    Bytes header = ReadAll(db.folder.File("db.0000.qsl"));
    ASSERT_GE(header.size(), 112u);
    EXPECT_EQ(std::memcmp(header.data(), "QRNO", 4), 0);
    EXPECT_NE(db.Find(4), 0u);
    EXPECT_NE(db.Find(3), 0u);
}

TEST(LogFormat, NumberedFileOfAnotherNumberIsNotAppendedTo) {
    LogDatabase db("othernumber", true);
    db.Reserve(2);
    // The control file now names file 1, which does not exist: it is created.
    const uint16_t words[2] = {0, 1};
    ASSERT_EQ(WriteFileAt(db.md->controlFile, 28, words, 4), 0u);
    db.Reserve(3);
    EXPECT_TRUE(Exists(db.folder.File("db.0001.qsl")));
    LogFileHeader_tag log;
    db.Roll(&log);
    EXPECT_EQ(log.fileNumber, 1);
    EXPECT_NE(db.Find(2), 0u); // found in the older file
}

} // namespace

namespace {

// Under cyclical logging a table creation writes a block of its own: transaction 1, one "QRNS"
// entry of kind 34 whose extra word counts the bytes from block offset 16 to the body's end.
TEST(LogTableChanges, CreationUnderCyclicalLoggingWritesACompleteBlock) {
    LogDatabase db("tablechange", true);
    ctl_test::Bytes before = ReadAll(db.folder.File("db.0000.qsl"));
    EXPECT_TRUE(before.empty());
    Q::SchemaField field{};
    field.type = Q::INT32;
    field.name = u"n";
    Q::Schema schema{};
    schema.tableName = u"t";
    schema.fieldTotal = 1;
    schema.fields = &field;
    unsigned id = 0;
    ASSERT_EQ(db.q.CreateTable(&schema, &id), 0u) << U8(LastError(db.q));
    const uint64_t at = db.Find(1);
    ASSERT_NE(at, 0u);
    ControlFileHeader h{};
    LogFileHeader_tag log;
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t position = 0;
    ASSERT_EQ(FindTransactionInLog(db.md, &h, 1, &log, &file, &position), 0u);
    LogBlockHeader_tag head;
    ASSERT_EQ(ReadLogBlockHead(db.md, file, position, log.endOfData, &head), 0u);
    bool complete = false;
    ASSERT_EQ(LogBlockComplete(db.md, file, position, head, &complete), 0u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(head.entryCount, 1u);
    EXPECT_EQ(head.transaction, 1u);
    LogEntryHead entry;
    uint64_t next = 0;
    ASSERT_EQ(ReadLogEntryHead(db.md, file, position + 32, position + head.length, 0, &entry, &next), 0u);
    EXPECT_EQ(std::memcmp(entry.magic, "QRNS", 4), 0);
    EXPECT_EQ(entry.tableId, id);
    EXPECT_EQ(static_cast<uint32_t>(entry.word), 34u);
    EXPECT_EQ(entry.word >> 32, 40 + entry.length);
    EXPECT_LE(next, position + head.length);
    CloseFoundLog(db.md, file);
    // A crafted entry whose body runs past the block is refused.
    EXPECT_EQ(ReadLogEntryHead(db.md, db.md->logFile, position + 32,
                               position + 40, 0, &entry, &next),
              EngineResult(ENGINE_CORRUPT_LOG_ENTRY));
}

// Damaged log headers met by the next commit: an end of data past the file, or an interrupted
// update whose rollback point lies past it, answer the log's corruption code, in the single log
// and in the numbered files alike, and the file keeps its size.  The commit runs in a child
// within a file-size limit: a block appended at a damaged end (or a cut that lengthens the
// file to it) would pass the limit and end the child.
constexpr rlim_t FILE_LIMIT = 8u << 20;
constexpr uint64_t FAR = 16u << 20; // past the limit

// A database with the table "items" {INT32 n} holding one committed object, closed again;
// with cyclical logging its block stays in the numbered file 0.
struct Logged {
    Logged(const char* what, bool cyclical) : folder(what) {
        path = folder.Database();
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}}, {});
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(Commit(q), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        log = folder.File(cyclical ? "db.0000.qsl" : "db.qsl");
        good = ReadAll(log);
    }
    // Adds an object in a shared transaction and commits it.
    uint64_t Commit(Q& q) {
        uint64_t r = q.BeginTransaction(Q::SHARED, 5000);
        if (!r) r = q.OpenTable(tableId);
        Q::Object o{};
        if (!r) r = q.NewObject(tableId, &o, 0);
        if (!r) r = q.AddObject(tableId, &o, 0);
        if (!r) r = q.CommitTransaction(true);
        const uint64_t ended = q.EndTransaction();
        return r ? r : ended;
    }
    // In a child within the file-size limit: opens the database and commits; 0 when the first
    // result that is not 0 (or 0) is `expected`.
    int Run(uint64_t expected) {
        return process_test::WaitChild(process_test::Spawn([&] {
            const rlimit files{FILE_LIMIT, FILE_LIMIT};
            if (setrlimit(RLIMIT_FSIZE, &files) != 0) return 4;
            Q q;
            uint64_t r = q.OpenDatabase(path.c_str());
            if (!r) r = Commit(q);
            q.CloseDatabase();
            return r == expected ? 0 : 5;
        }));
    }

    Folder folder;
    std::u16string path;
    unsigned tableId = 0;
    std::string log;
    std::vector<uint8_t> good;
};

void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}

TEST(LogDamage, EndsPastTheFileAreRefused) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "numbered log" : "single log");
        Logged db(cyclical ? "log_damage_numbered" : "log_damage_single", cyclical);
        ASSERT_GE(db.good.size(), LOG_HEADER_SIZE);
        const uint64_t end = Get64(db.good, 24);
        ASSERT_LE(end, db.good.size());
        struct Case {
            const char* what;
            void (*damage)(std::vector<uint8_t>&, uint64_t end);
        } const cases[] = {
            // One flipped bit of byte 27.
            {"end of data", [](std::vector<uint8_t>& b, uint64_t) { b[27] ^= 1; }},
            // An update whose journal the file lacks is undone to its rollback point.
            {"rollback point of an interrupted update",
             [](std::vector<uint8_t>& b, uint64_t e) {
                 Put64(b, 32, e + FAR);
                 Put64(b, 40, e + FAR + 4096);
                 Put64(b, 48, e);
             }},
            {"end of data with an interrupted update that has none",
             [](std::vector<uint8_t>& b, uint64_t e) {
                 Put64(b, 24, e + FAR);
                 Put64(b, 40, e + FAR + 4096);
                 Put64(b, 48, e);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> bad = db.good;
            c.damage(bad, end);
            WriteAll(db.log, bad);
            EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_LOG)), 0);
            EXPECT_EQ(std::filesystem::file_size(db.log), bad.size()) << "the damaged log changed its size";
        }
        WriteAll(db.log, db.good);
        EXPECT_EQ(db.Run(0), 0);
    }
}

// An armed update whose journal records are torn (their checksum fails) goes back to the end of
// data it started from.  Each of its three end words damaged in turn: a rollback below the end
// of data would cut committed blocks off, so the opener either keeps the data or answers the
// log's corruption code with the file left as it is.
TEST(LogDamage, ADamagedJournalWordNeverCutsTheData) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "numbered log" : "single log");
        Logged db(cyclical ? "log_words_numbered" : "log_words_single", cyclical);
        const uint64_t size = db.good.size();
        const uint64_t end = Get64(db.good, 24);
        ASSERT_LE(end, size);
        const uint64_t values[] = {0, 8, 112, 176, size / 2, size - 512, size, size + 512, uint64_t{1} << 40};
        int refused = 0;
        for (const size_t word : {32, 40, 48}) // the rollback point, the journal's end, the new end
            for (const uint64_t value : values) {
                SCOPED_TRACE("word " + std::to_string(word) + " = " + std::to_string(value));
                std::vector<uint8_t> bad = db.good;
                Put64(bad, 32, end);
                Put64(bad, 40, size); // no records, ending at the file's end
                Put64(bad, 48, end);
                Put64(bad, 56, 0x5A5A5A5A5A5A5A5Aull);
                Put64(bad, word, value);
                WriteAll(db.log, bad);
                const int opened = process_test::WaitChild(process_test::Spawn([&] {
                    Q q;
                    const uint64_t r = q.OpenDatabase(db.path.c_str());
                    q.CloseDatabase();
                    return r == 0 ? 0 : r == EngineResult(ENGINE_CORRUPT_LOG) ? 1 : 5;
                }));
                ASSERT_TRUE(opened == 0 || opened == 1) << opened;
                const std::vector<uint8_t> after = ReadAll(db.log);
                if (opened == 1) {
                    ++refused;
                    EXPECT_EQ(after, bad) << "the damaged log was written";
                } else {
                    EXPECT_GE(after.size(), end) << "the log was cut below its end of data";
                    EXPECT_GE(Get64(after, 24), end);
                }
            }
        EXPECT_GT(refused, 0);
        WriteAll(db.log, db.good);
        EXPECT_EQ(db.Run(0), 0);
    }
}

} // namespace

// A log file whose creation never finished (the process killed, or the power lost, between the
// file's creation and its header's flush): empty, a part of the new header, or its size with
// some or none of its bytes.  Such a file holds no block, and the database opens, commits and
// reopens with what it committed, for the single log (made by the first commit) and a numbered
// file (made by the first table creation under cyclical logging).  A log file of the header's
// size with bytes that no creation writes is damage and still answers the log's corruption code.
TEST(LogRecovery, ALogFileWhoseCreationNeverFinishedIsTakenAsNew) {
    struct State {
        const char* name;
        size_t size;      // bytes in the file
        size_t from, to;  // the new header's bytes that landed, the others zero
        bool damage = false;
    };
    const State states[] = {
        {"empty", 0, 0, 0},
        {"the first 8 bytes", 8, 0, 8},
        {"the first 60 bytes", 60, 0, 60},
        {"the size, no bytes", 112, 0, 0},
        {"the size, the first 16 bytes", 112, 0, 16},
        {"the size, all but the first 8 bytes", 112, 8, 112},
        {"another magic", 112, 0, 112, true},
    };
    for (const bool cyclical : {false, true}) {
        for (const State& s : states) {
            SCOPED_TRACE(std::string(cyclical ? "numbered log, " : "single log, ") + s.name);
            Folder folder("log_unfinished");
            const std::u16string path = folder.Database();
            const std::string log = folder.File(cyclical ? "db.0000.qsl" : "db.qsl");
            table_test::SchemaSpec spec(u"t", {{Q::INT32, 0, u"k"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            unsigned id = 0;
            {
                Q q;
                ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
                ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
                if (cyclical) {
                    ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
                    ASSERT_EQ(q.EndTransaction(), 0u);
                    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
                } else {
                    ASSERT_EQ(q.CreateTable(&spec.schema, &id), 0u);
                }
                ASSERT_EQ(q.CloseDatabase(), 0u);
            }
            ASSERT_FALSE(std::filesystem::exists(log));
            Bytes bytes(s.size, 0);
            Bytes header(112, 0);
            std::memcpy(header.data(), s.damage ? "QRNX" : cyclical ? "QRNO" : "QRNL", 4);
            header[4] = 1;
            header[24] = 112;
            std::copy(header.begin() + static_cast<ptrdiff_t>(s.from), header.begin() + static_cast<ptrdiff_t>(s.to),
                      bytes.begin() + static_cast<ptrdiff_t>(s.from));
            WriteAll(log, bytes);
            Q q;
            const uint64_t opened = q.OpenDatabase(path.c_str());
            if (s.damage) {
                EXPECT_EQ(opened, EngineResult(ENGINE_CORRUPT_LOG)) << U8(LastError(q));
                EXPECT_EQ(ReadAll(log), bytes) << "the damaged log was written";
                continue;
            }
            EXPECT_EQ(opened, 0u) << U8(LastError(q));
            if (opened) continue;
            if (cyclical) {
                ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u) << U8(LastError(q));
                ASSERT_EQ(q.CreateTable(&spec.schema, &id), 0u) << U8(LastError(q));
                ASSERT_EQ(q.EndTransaction(), 0u);
            }
            ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u) << U8(LastError(q));
            ASSERT_EQ(q.OpenTable(id), 0u) << U8(LastError(q));
            Q::Object o{};
            ASSERT_EQ(q.NewObject(id, &o, 0), 0u);
            ASSERT_EQ(q.PutVariableValues(id, "kept", 5, 0, 1, &o), 0u);
            ASSERT_EQ(q.AddObject(id, &o, 0), 0u) << U8(LastError(q));
            EXPECT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
            EXPECT_EQ(q.EndTransaction(), 0u);
            EXPECT_EQ(q.CloseDatabase(), 0u);
            EXPECT_EQ(q.OpenDatabase(path.c_str()), 0u) << U8(LastError(q));
            EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u) << U8(LastError(q));
            EXPECT_EQ(q.OpenTable(id), 0u) << U8(LastError(q));
            EXPECT_EQ(q.ReadObject(id, 1, Q::NO_LOCK, &o), 0u) << U8(LastError(q));
            EXPECT_EQ(q.CloseDatabase(), 0u);
            EXPECT_EQ(Get64(ReadAll(log), 0) & 0xFFFFFFFFu, Get64(header, 0) & 0xFFFFFFFFu) << "the magic";
        }
    }
}
