// Commits between real processes: a reader that keeps its transaction
// sees another process's commit on its next read; a reader that meets the stamp of a committer
// that died with its block complete replays the block and reads the new data; a commit paused
// while it writes its block makes the log synchronisation of another process wait on the
// block's lock and then succeed; two processes that rewrite and add objects in one table or in
// two commit together and a third process sees both.
#include "core/metadata.h"
#include "core/table.h"
#include "core/tablefile.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "log/logfile.h"
#include "table/commithooks.h"
#include "table/logreplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ctl_test;
using process_test::Spawn;
using process_test::WaitChild;
using Q = CQuarnix;

// A pipe that one side closes or writes a byte to, to let the other go on.
struct Gate {
    int fds[2] = {-1, -1};
    Gate() { EXPECT_EQ(pipe(fds), 0); }
    ~Gate() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void Open() const { EXPECT_EQ(write(fds[1], "g", 1), 1); }
    void CloseWriteEnd() {
        close(fds[1]);
        fds[1] = -1;
    }
    bool Wait() const {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

// Tables "a" and "b" {INT32 n, ASTR text} with a unique B+Tree on n, four committed notes each
// (n = 1..4, text "a1".., "b1"..).
class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.Database();
        Q q;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        for (unsigned* id : {&a, &b}) {
            table_test::SchemaSpec spec(id == &a ? u"a" : u"b", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                        {{Q::B_TREE, {{0, 0}}}});
            ASSERT_EQ(q.CreateTable(&spec.schema, id), 0u);
            nOffset = spec.Field(0).offset;
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        for (unsigned table : {a, b}) {
            ASSERT_EQ(q.OpenTable(table), 0u);
            for (int32_t n = 1; n <= 4; ++n)
                ASSERT_EQ(Add(q, table, n, (table == a ? "a" : "b") + std::to_string(n)), 0u);
        }
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }

    uint64_t Add(Q& q, unsigned table, int32_t n, const std::string& text) {
        return fixtures::AddIntAndText(q, table, nOffset, n, text);
    }
    // Reads the object with its lock and gives it n and text.
    uint64_t Rewrite(Q& q, unsigned table, uint64_t id, int32_t n, const std::string& text) {
        return fixtures::RewriteIntAndText(q, table, id, nOffset, n, text);
    }
    // The text of an object read without a lock ("" when it cannot be read).
    std::string Text(Q& q, unsigned table, uint64_t id, Q::Mode flags = Q::NO_LOCK) {
        Q::Object o{};
        if (q.ReadObject(table, static_cast<long long>(id), flags, &o)) return "";
        void* text = nullptr;
        q.GetVariableField(table, 0, &text, &o);
        return text ? static_cast<const char*>(text) : "";
    }
    // A process that opens the database and begins a shared transaction with both tables open.
    uint64_t Begin(Q& q) {
        if (uint64_t r = q.OpenDatabase(path.c_str())) return r;
        if (uint64_t r = q.BeginTransaction(Q::SHARED, 10000)) return r;
        if (uint64_t r = q.OpenTable(a)) return r;
        return q.OpenTable(b);
    }

    void TwoWritersCommitTogether(bool twoTables);

    Folder folder{"commitproc"};
    std::u16string path;
    unsigned a = 0, b = 0;
    uint32_t nOffset = 0;
};

TEST_F(Processes, AReaderSeesAnotherProcessesCommitOnItsNextRead) {
    Gate read, committed;
    const pid_t reader = Spawn([&] {
        Q q;
        if (Begin(q) || Text(q, a, 3) != "a3") return 3;
        read.Open();
        if (!committed.Wait()) return 4;
        // The same transaction, still open: the next read shows the commit.
        if (Text(q, a, 3) != "changed" || Text(q, a, 5) != "new") return 5;
        return 0;
    });
    ASSERT_TRUE(read.Wait());
    Q q;
    ASSERT_EQ(Begin(q), 0u);
    ASSERT_EQ(Rewrite(q, a, 3, 33, "changed"), 0u);
    ASSERT_EQ(Add(q, a, 55, "new"), 0u);
    ASSERT_EQ(q.CommitTransaction(true), 0u);
    committed.Open();
    EXPECT_EQ(WaitChild(reader), 0);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// The committer ends its process as soon as its block is complete: its objects carry its stamp
// and nothing of the block is applied.
void DieWhenComplete(commit_test::Point point) {
    if (point == commit_test::Point::BlockComplete) _exit(0);
}

TEST_F(Processes, AReaderMeetingADeadCommittersStampReplaysItsBlock) {
    for (const bool cyclical : {false, true}) {
        SCOPED_TRACE(cyclical ? "cyclical log" : "single log");
        if (cyclical) {
            Q q;
            ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
            ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
            ASSERT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
            ASSERT_EQ(q.EndTransaction(), 0u);
            ASSERT_EQ(q.CloseDatabase(), 0u);
        }
        // The reader's transaction is live before the committer dies, so its begin recovers
        // nothing: the read meets the stamp.
        Q reader;
        ASSERT_EQ(Begin(reader), 0u);
        const std::string text = cyclical ? "replayed cyclical" : "replayed single";
        const pid_t committer = Spawn([&] {
            Q q;
            if (Begin(q) || Rewrite(q, b, 4, 44, text) || Add(q, b, cyclical ? 78 : 77, text + "+")) return 3;
            commit_test::hook = DieWhenComplete;
            q.CommitTransaction(true);
            return 4; // the hook ends the process first
        });
        ASSERT_EQ(WaitChild(committer), 0);
        EXPECT_EQ(Text(reader, b, 4, static_cast<Q::Mode>(0)), text);
        EXPECT_EQ(Text(reader, b, cyclical ? 6 : 5), text + "+"); // the second round adds ID 6
        EXPECT_EQ(db_check::CheckDatabase(reader, folder.path(), "db", {a, b}, nullptr), "");
        EXPECT_EQ(reader.EndTransaction(), 0u);
        EXPECT_EQ(reader.CloseDatabase(), 0u);
    }
}

// Objects with consecutive IDs get their stamps in one write, the offset words between them
// written back as they were: a committer that dies with its block complete leaves the table file
// as it was up to its records end but for the stamps of exactly the objects it rewrote, and past
// that end the unarmed journal entries of its update (written with the stamps over the dead
// bytes earlier updates left there; the header, unchanged, arms none).
TEST_F(Processes, StampsOfConsecutiveObjectsLeaveEveryOtherByte) {
    const std::string file = folder.File("a.qst");
    auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<uint8_t> before = bytes();
    uint32_t base = 0;
    {
        Q q;
        ASSERT_EQ(Begin(q), 0u);
        base = Table::Find(CQuarnixAccess::Record(q)->openTables, a)->objectIdBase;
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.CloseDatabase(), 0u);
    }
    Gate number;
    const pid_t committer = Spawn([&] {
        Q q;
        if (Begin(q)) return 3;
        for (uint64_t id : {1, 2, 4})
            if (Rewrite(q, a, id, 10 + static_cast<int32_t>(id), "stamped")) return 4;
        const uint32_t tx = CQuarnixAccess::Record(q)->transactionNumber;
        if (write(number.fds[1], &tx, 4) != 4) return 5;
        commit_test::hook = DieWhenComplete;
        q.CommitTransaction(true);
        return 6; // the hook ends the process first
    });
    ASSERT_EQ(WaitChild(committer), 0);
    uint32_t tx = 0;
    ASSERT_EQ(read(number.fds[0], &tx, 4), 4);
    ASSERT_NE(tx, 0u);
    TableHeader_tag header{};
    ASSERT_GE(before.size(), sizeof header);
    std::memcpy(&header, before.data(), sizeof header);
    ASSERT_LE(header.recordsEnd, before.size());
    std::vector<uint8_t> expected(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(header.recordsEnd));
    for (uint64_t id : {1, 2, 4}) std::memcpy(&expected[base + 12 * id + 8], &tx, 4);
    std::vector<uint8_t> after = bytes();
    ASSERT_GE(after.size(), expected.size() + TABLE_JOURNAL_ENTRY_SIZE);
    after.resize(expected.size());
    EXPECT_EQ(after, expected);
}

// The committer pauses with its entries written and its block locked until the gate opens,
// then completes the block and ends its process.
int pauseReady = -1, pauseGo = -1;
void PauseInBlock(commit_test::Point point) {
    if (point == commit_test::Point::EntriesWritten) {
        char c = 'p';
        if (write(pauseReady, &c, 1) != 1 || read(pauseGo, &c, 1) != 1) _exit(7);
    } else if (point == commit_test::Point::BlockComplete) {
        _exit(0);
    }
}

TEST_F(Processes, ALockedBlockMakesTheLogSynchronisationWaitAndSucceed) {
    Gate paused, resume, numbers;
    const pid_t committer = Spawn([&] {
        Q q;
        if (Begin(q) || Rewrite(q, a, 2, 22, "after the pause")) return 3;
        MetaData* md = CQuarnixAccess::Record(q);
        const uint64_t words[2] = {md->transactionNumber, md->memberSlotOffset};
        if (write(numbers.fds[1], words, sizeof words) != sizeof words) return 4;
        pauseReady = paused.fds[1];
        pauseGo = resume.fds[0];
        commit_test::hook = PauseInBlock;
        q.CommitTransaction(true);
        return 5;
    });
    uint64_t words[2] = {}; // the committer's transaction number and slot
    ASSERT_EQ(read(numbers.fds[0], words, sizeof words), static_cast<ssize_t>(sizeof words));
    ASSERT_TRUE(paused.Wait());
    Q q;
    ASSERT_EQ(Begin(q), 0u);
    MetaData* md = CQuarnixAccess::Record(q);
    // The synchronisation meets the locked block and retries; the committer goes on meanwhile.
    std::thread release([&] {
        usleep(30000);
        resume.Open();
    });
    // The range passed is the exclusive one: the committer's slot stays its own (this process
    // does not hold the slot's lock, which a recovering process would).
    const uint64_t r = SyncWithTransactionLog(md, md->openTables, static_cast<uint32_t>(words[0]), 32, nullptr);
    release.join();
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(WaitChild(committer), 0);
    EXPECT_EQ(Text(q, a, 2), "after the pause");
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// The committer's thread ends inside the log update that reserves and fills its block: its log
// mutex is given up (abandoned) while its process still holds the lock on the block's offset
// 24, as when a killed process's mutex goes before its files close.  The next committer rolls
// the update forward and waits for that lock instead of failing with 33; the lock goes once the
// committer's process ends, which the hook lets it do.
int deadWriterReady = -1, deadWriterGo = -1, deadWriterWaits = 0;
void EndThreadInBlock(commit_test::Point point) {
    if (point != commit_test::Point::EntriesWritten) return;
    char c = 'd';
    if (write(deadWriterReady, &c, 1) != 1) _exit(7);
    syscall(SYS_exit, 0); // this thread only: its robust mutexes are abandoned
}

TEST_F(Processes, AWriterThatDiedInsideTheLogUpdateLeavesNoLockViolation) {
    Gate ended, go;
    const pid_t committer = Spawn([&] {
        Q q;
        if (Begin(q) || Rewrite(q, a, 2, 22, "lost with its writer")) return 3;
        deadWriterReady = ended.fds[1];
        commit_test::hook = EndThreadInBlock;
        std::thread commit([&] { q.CommitTransaction(true); });
        go.Wait();
        _exit(0); // the thread is gone without a join
    });
    ASSERT_TRUE(ended.Wait());
    Q q;
    ASSERT_EQ(Begin(q), 0u);
    ASSERT_EQ(Add(q, b, 9, "after the dead writer"), 0u);
    deadWriterGo = go.fds[1];
    log_test::deadWriterLock = [] {
        if (deadWriterWaits++ == 0) {
            EXPECT_EQ(write(deadWriterGo, "g", 1), 1);
        }
    };
    const uint64_t r = q.CommitTransaction(true);
    log_test::deadWriterLock = nullptr;
    if (deadWriterWaits == 0) go.Open();
    EXPECT_EQ(r, 0u);
    EXPECT_GT(deadWriterWaits, 0);
    EXPECT_EQ(WaitChild(committer), 0);
    EXPECT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q.OpenTable(a), 0u);
    ASSERT_EQ(q.OpenTable(b), 0u);
    EXPECT_EQ(Text(q, a, 2), "a2");
    EXPECT_EQ(Text(q, b, 5), "after the dead writer");
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// Whether a thread of this process sleeps in a futex wait (a mutex held elsewhere).
bool InFutexWait(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// A member holds table a's mutex and then waits for the log mutex, while another member's first
// commit of a change in table a waits for that table mutex.  The commit waits for table
// mutexes only when it holds no log mutex, so the holder gets the log mutex, lets the table go,
// and the commit ends.  A commit that waited for the table inside its log update left the
// holder waiting for the log mutex while it waited for the holder's table: a cycle that only
// the holder's time limit (here 20 s, code 258 in the engine's 30 s waits) broke.
TEST_F(Processes, ACommitWaitingForATableMutexHoldsNoLogMutex) {
    Gate begun, take, holding, go;
    const pid_t holder = Spawn([&] {
        Q q;
        if (Begin(q)) return 3;
        begun.Open();
        if (!take.Wait()) return 5;
        MetaData* md = CQuarnixAccess::Record(q);
        Table* table = Table::Find(md->openTables, a);
        if (!table || WaitForSingleObject(table->mutex, INFINITE) != WAIT_OBJECT_0) return 4;
        holding.Open();
        if (!go.Wait()) return 5;
        const DWORD log = WaitForSingleObject(md->logMutex, 20000);
        if (log == WAIT_OBJECT_0) ReleaseMutex(md->logMutex);
        ReleaseMutex(table->mutex);
        return log == WAIT_OBJECT_0 ? 0 : 6;
    });
    ASSERT_TRUE(begun.Wait());
    Q q;
    ASSERT_EQ(Begin(q), 0u);
    ASSERT_EQ(Add(q, a, 9, "past a held table"), 0u);
    take.Open();
    ASSERT_TRUE(holding.Wait());
    std::atomic<pid_t> thread{0};
    uint64_t r = 1;
    std::thread commit([&] {
        thread = static_cast<pid_t>(syscall(SYS_gettid));
        r = q.CommitTransaction(true);
    });
    // The commit has reached the wait for table a's mutex (the only mutex held elsewhere).
    while (thread == 0 || !InFutexWait(thread)) usleep(1000);
    go.Open();
    commit.join();
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(WaitChild(holder), 0);
    EXPECT_EQ(Text(q, a, 5), "past a held table");
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

// Two processes each rewrite one object and add one (in table a, or the second in table b),
// say they are ready, and commit together once both are; a third process then sees both
// commits and the files are sound. Every writer answers on the ready gate, also when it fails,
// and only the writers keep the gate's write end, so a writer that fails or dies cannot leave
// the test waiting for a word that never comes; only the test keeps the go gate's write end,
// so a writer whose test gave up is not left waiting either. The keys of the unique index differ between the
// writers: the same key in one table is refused with 37 to the second writer.
void Processes::TwoWritersCommitTogether(bool twoTables) {
    const unsigned second = twoTables ? b : a;
    Gate ready, go;
    auto writer = [&](unsigned table, uint64_t id, const std::string& text) {
        return Spawn([&, table, id, text] {
            go.CloseWriteEnd();
            Q q;
            const int32_t n = static_cast<int32_t>(id);
            const bool failed = Begin(q) || Rewrite(q, table, id, 100 + n, text) || Add(q, table, 50 + n, text + "+");
            ready.Open();
            ready.CloseWriteEnd();
            if (failed) return 3;
            if (!go.Wait()) return 4;
            if (q.CommitTransaction(true)) return 5;
            return q.EndTransaction() || q.CloseDatabase() ? 6 : 0;
        });
    };
    const std::string first = "first", other = "second";
    const pid_t one = writer(a, 1, first), two = writer(second, 2, other);
    ready.CloseWriteEnd(); // a writer that ends without a word ends the wait
    ASSERT_TRUE(ready.Wait());
    ASSERT_TRUE(ready.Wait());
    go.Open();
    go.Open();
    EXPECT_EQ(WaitChild(one), 0);
    EXPECT_EQ(WaitChild(two), 0);
    const pid_t third = Spawn([&] {
        Q q;
        if (Begin(q)) return 3;
        if (Text(q, a, 1) != first || Text(q, second, 2) != other) return 4;
        // The added objects: IDs 5 and 6 in one table (in either order), 5 in each of two.
        const bool added = twoTables ? Text(q, a, 5) == first + "+" && Text(q, b, 5) == other + "+"
                                     : (Text(q, a, 5) + Text(q, a, 6)).size() == first.size() + other.size() + 2;
        if (!added) return 5;
        const std::string fault = db_check::CheckDatabase(q, folder.path(), "db", {a, b}, nullptr);
        if (!fault.empty()) fprintf(stderr, "%s\n", fault.c_str()); // the child's finding, for the log
        return fault.empty() ? 0 : 6;
    });
    EXPECT_EQ(WaitChild(third), 0);
}

TEST_F(Processes, TwoWritersInOneTableCommitTogetherAndAThirdSeesBoth) { TwoWritersCommitTogether(false); }

TEST_F(Processes, TwoWritersInTwoTablesCommitTogetherAndAThirdSeesBoth) { TwoWritersCommitTogether(true); }

} // namespace
