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

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
        ASSERT_EQ(Build(path), 0u);
    }
    // Makes the database at control (tables a and b and their notes); the first failing call's
    // result, or 0.
    uint64_t Build(const std::u16string& control) {
        Q q;
        if (uint64_t r = q.CreateDatabase(control.c_str())) return r;
        if (uint64_t r = q.BeginTransaction(Q::EXCLUSIVE, 1000)) return r;
        for (unsigned* id : {&a, &b}) {
            table_test::SchemaSpec spec(id == &a ? u"a" : u"b", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                        {{Q::B_TREE, {{0, 0}}}});
            if (uint64_t r = q.CreateTable(&spec.schema, id)) return r;
            nOffset = spec.Field(0).offset;
        }
        if (uint64_t r = q.EndTransaction()) return r;
        if (uint64_t r = q.BeginTransaction(Q::SHARED, 1000)) return r;
        for (unsigned table : {a, b}) {
            if (uint64_t r = q.OpenTable(table)) return r;
            for (int32_t n = 1; n <= 4; ++n)
                if (uint64_t r = Add(q, table, n, (table == a ? "a" : "b") + std::to_string(n))) return r;
        }
        if (uint64_t r = q.CommitTransaction(true)) return r;
        if (uint64_t r = q.EndTransaction()) return r;
        return q.CloseDatabase();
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
    uint64_t Begin(Q& q, Q::Mode mode = Q::SHARED) { return BeginAt(q, path, mode); }
    uint64_t BeginAt(Q& q, const std::u16string& control, Q::Mode mode = Q::SHARED) {
        if (uint64_t r = q.OpenDatabase(control.c_str())) return r;
        if (uint64_t r = q.BeginTransaction(mode, 10000)) return r;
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

// A commit whose block is complete but whose apply fails (the process's file-size limit, a full
// file system, another process's lock on the table file held past the retries) has happened:
// it answers 0 with the apply's failure as the last error text, and the transaction reads on
// with its tables open while its writes and commits answer 5.  Once the cause is gone another
// process's begin replays the block, and the transaction's next reads show the commit whole.
namespace apply_failure {

enum class Cause { FileSizeLimit, FullFileSystem, HeldLock };

// Set for the hook of the commit, which cannot capture: what to do once the block is complete.
Cause cause;
std::string tableFile; // the first table's file
std::string filler;    // the file that fills the small file system
int toHolder = -1, fromHolder = -1;

void Fill() {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<char> chunk(65536, 'f');
    for (size_t size = chunk.size(); size > 0; size /= 2)
        while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    close(fd);
}

void BringCause(commit_test::Point point) {
    if (point != commit_test::Point::BlockComplete) return;
    switch (cause) {
        case Cause::FileSizeLimit: {
            struct stat st {};
            rlimit limit{};
            if (stat(tableFile.c_str(), &st) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0) {
                limit.rlim_cur = static_cast<rlim_t>(st.st_size);
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            break;
        }
        case Cause::FullFileSystem: Fill(); break;
        case Cause::HeldLock: {
            char byte = 'l';
            if (write(toHolder, &byte, 1) == 1) (void)!read(fromHolder, &byte, 1);
            break;
        }
    }
}

// Lifts the file-size limit again (the hard limit was never lowered).
void LiftLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
}

// A small tmpfs of this process's own (a mount namespace of its own) at folder.
bool MountSmall(const std::string& folder) {
    return process_test::MountSmallFileSystem(folder, "2m");
}

constexpr int NO_NAMESPACE = 120;
uint32_t CodeOf(uint64_t result) { return static_cast<uint32_t>(result); }
constexpr int ADDED = 12; // notes added to each table by the commit
const std::string longText(1500, 'x');

} // namespace apply_failure

TEST_F(Processes, ACommitWhoseApplyFailsAnswersZeroAndTheTransactionReadsOn) {
    using namespace apply_failure;
    struct Case {
        const char* name;
        Cause cause;
        bool exclusive;
    };
    const Case cases[] = {
        {"file-size limit, shared", Cause::FileSizeLimit, false},
        {"file-size limit, exclusive", Cause::FileSizeLimit, true},
        {"full file system, shared", Cause::FullFileSystem, false},
        {"full file system, exclusive", Cause::FullFileSystem, true},
        {"held lock, shared", Cause::HeldLock, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder.File("case" + std::to_string(++number));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        const std::u16string control = U16(dir + "/db.qsc");
        const Q::Mode mode = c.exclusive ? Q::EXCLUSIVE : Q::SHARED;
        const pid_t child = Spawn([&] {
            if (c.cause == Cause::FullFileSystem && !MountSmall(dir)) return NO_NAMESPACE;
            if (Build(control)) return 3;
            cause = c.cause;
            tableFile = dir + "/a.qst";
            filler = dir + "/filler";
            // The holder: a process that locks, when told and until told again, the object-ID
            // entries of the first table that the commit's adds take (as another member's lock
            // of an ID not yet stored holds one).
            int there[2], back[2];
            if (pipe(there) || pipe(back)) return 4;
            toHolder = there[1];
            fromHolder = back[0];
            const pid_t holder = c.cause != Cause::HeldLock ? -1 : Spawn([&] {
                HANDLE file = INVALID_HANDLE_VALUE;
                char byte;
                uint32_t base = 0;
                if (read(there[0], &byte, 1) != 1 || OpenDataFile(U16(tableFile).c_str(), OPEN_EXISTING, &file) ||
                    ReadFileAt(file, 8, &base, 4))
                    return 1;
                const uint64_t first = base + uint64_t{12} * 5, length = uint64_t{12} * ADDED;
                if (LockRange(file, first, static_cast<uint32_t>(length))) return 1;
                if (write(back[1], &byte, 1) != 1 || read(there[0], &byte, 1) != 1) return 2;
                UnlockRange(file, first, static_cast<uint32_t>(length));
                CloseHandle(file);
                return 0;
            });
            signal(SIGXFSZ, SIG_IGN);
            Q q;
            if (BeginAt(q, control, mode)) return 5;
            for (unsigned table : {a, b})
                for (int32_t n = 100; n < 100 + ADDED; ++n)
                    if (Add(q, table, n, longText)) return 6;
            commit_test::hook = BringCause;
            const uint64_t committed = q.CommitTransaction(true);
            commit_test::hook = nullptr;
            if (committed != 0) return 7;
            const std::u16string failure = LastError(q);
            if (failure.empty()) return 8;
            // The transaction reads on: with and without the lock flag.  (The first table's file
            // may hold the update that the apply began: every reader finishes it first, and
            // waits while another process's lock is in its way.)
            if (c.cause != Cause::HeldLock && Text(q, a, 1) != "a1") return 9;
            if (Text(q, b, 4, static_cast<Q::Mode>(0)) != "b4") return 9;
            if (CodeOf(Add(q, a, 999, "late")) != 5 || CodeOf(q.CommitTransaction(true)) != 5) return 10;
            if (CodeOf(q.DeleteObject(b, 1, nullptr)) != 5) return 11;
            // The cause goes; another process's begin replays the block.
            LiftLimit();
            unlink(filler.c_str());
            if (holder > 0) {
                char byte = 'u';
                if (write(toHolder, &byte, 1) != 1 || WaitChild(holder) != 0) return 12;
            }
            const pid_t other = Spawn([&] {
                Q r;
                if (BeginAt(r, control)) return 1;
                for (unsigned table : {a, b})
                    for (int64_t id = 5; id < 5 + ADDED; ++id)
                        if (Text(r, table, static_cast<uint64_t>(id)) != longText) return 2;
                return db_check::CheckDatabase(r, dir, "db", {a, b}, nullptr).empty() ? 0 : 3;
            });
            if (WaitChild(other) != 0) return 13;
            // The transaction's next reads show the commit.
            for (unsigned table : {a, b})
                if (Text(q, table, 4 + ADDED) != longText) return 14;
            if (q.EndTransaction() || q.CloseDatabase()) return 15;
            return 0;
        });
        const int code = WaitChild(child);
        if (code == NO_NAMESPACE) {
            ADD_FAILURE() << "cannot mount a small file system (unshare and mount need root or CAP_SYS_ADMIN)";
            continue;
        }
        EXPECT_EQ(code, 0) << "failed at step " << code;
    }
}

// A process whose file handles are used up: opening a table answers the Windows code of too many
// open files with the engine's text naming the file, and once handles are free again the table
// opens.
TEST_F(Processes, TooFewFileHandlesAnswerATextNamingTheFile) {
    const pid_t child = Spawn([&] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files)) return 2;
        files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 256);
        if (setrlimit(RLIMIT_NOFILE, &files)) return 2;
        Q q;
        if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 10000)) return 3;
        std::vector<int> taken;
        for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
        const uint64_t r = q.OpenTable(a);
        const std::string text = U8(LastError(q));
        for (int fd : taken) close(fd);
        if (r != 0x200000004ull) return 4;
        if (text != "Unable to open file \"a.qst\",\r\ntoo many files are open.") return 5;
        if (q.OpenTable(a) || Text(q, a, 1) != "a1") return 6;
        return q.EndTransaction() || q.CloseDatabase() ? 7 : 0;
    });
    EXPECT_EQ(WaitChild(child), 0);
}

// Readers beside the recovery of a member killed inside its commit, after each flush of its
// apply (none, one table, part of one): while another process holds the member for its
// recovery (its recovery mark, then its slot's lock or the exclusive range, as a begin or a
// read that recovers it takes them), a shared reader that began before the kill and a new
// lock-free reader wait for that recovery instead of reading the tables in between; once it
// lets go they recover the member themselves, and every pair of reads shows both tables before
// the commit or both after it.  The hold is a process of the test's (a recovery under way
// without end); the reader tells when it waits, so the test lets the hold go in either order.
namespace recovery_under_way {

int waiting = -1; // the reader's pipe to the test

void TellWaiting(commit_test::Point point) {
    if (point != commit_test::Point::RecoveryAwaited || waiting < 0) return;
    const char byte = 'w';
    (void)!write(waiting, &byte, 1);
    close(waiting);
    waiting = -1;
}

// The flushes of the commit's apply to let through before the committer ends.
uint64_t flushesLeft = 0;

void EndAfterFlushes(commit_test::Point point) {
    if (point != commit_test::Point::BlockComplete) return;
    if (flushesLeft == 0) _exit(ctl_test::STOPPED);
    platform_test::FaultPlan plan;
    plan.at = flushesLeft;
    plan.calls = platform_test::FAULT_FLUSH;
    plan.exitCode = ctl_test::STOPPED;
    platform_test::SetFaultPlan(plan);
}

} // namespace recovery_under_way

TEST_F(Processes, ReadersWaitForARecoveryUnderWayElsewhereAndSeeBothTablesInOneState) {
    using namespace recovery_under_way;
    struct Case {
        const char* name;
        bool exclusiveCommitter, lockFreeReader;
    };
    const Case cases[] = {
        {"shared committer, shared reader begun before", false, false},
        {"shared committer, new lock-free reader", false, true},
        {"exclusive committer, new lock-free reader", true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        bool completed = false;
        for (uint64_t k = 0; !completed && !HasFailure(); ++k) {
            SCOPED_TRACE(std::string(c.name) + ", committer ended after flush " + std::to_string(k) + " of its apply");
            const std::string name = "round" + std::to_string(++round);
            ASSERT_TRUE(std::filesystem::create_directory(folder.File(name)));
            const std::u16string control = folder.Database(name + "/db.qsc");
            ASSERT_EQ(Build(control), 0u);
            Gate began, go;
            int waits[2];
            ASSERT_EQ(pipe(waits), 0);
            const pid_t reader = Spawn([&] {
                close(waits[0]);
                Q q;
                if (!c.lockFreeReader && (BeginAt(q, control) || Text(q, a, 1) != "a1")) return 3;
                began.Open();
                if (!go.Wait()) return 4;
                if (c.lockFreeReader && BeginAt(q, control, Q::LOCK_FREE)) return 5;
                waiting = waits[1];
                commit_test::hook = TellWaiting;
                bool after = false;
                for (int n = 0; n < 20; ++n) {
                    const std::string ta = Text(q, a, 1), tb = Text(q, b, 1);
                    after = ta == "a1 after";
                    if (!(ta == "a1" && tb == "b1") && !(after && tb == "b1 after")) return 10;
                }
                return after ? 0 : 11;
            });
            close(waits[1]);
            ASSERT_TRUE(began.Wait());
            const pid_t committer = Spawn([&] {
                Q q;
                if (BeginAt(q, control, c.exclusiveCommitter ? Q::EXCLUSIVE : Q::SHARED) ||
                    Rewrite(q, a, 1, 1, "a1 after") || Rewrite(q, b, 1, 1, "b1 after"))
                    return 3;
                flushesLeft = k;
                commit_test::hook = EndAfterFlushes;
                return q.CommitTransaction(true) == 0 ? 0 : 4;
            });
            const int ended = WaitChild(committer);
            ASSERT_TRUE(ended == 0 || ended == ctl_test::STOPPED) << ended;
            completed = ended == 0;
            int release = -1;
            bool found = false;
            const pid_t holder = completed ? -1 : HoldDeadMember(control, c.exclusiveCommitter, true, &release, &found);
            EXPECT_TRUE(completed || found) << "the killed member to hold";
            go.Open();
            // The reader waits for the recovery (it says so), or has read already: either way
            // the hold goes now.
            char byte = 0;
            (void)!read(waits[0], &byte, 1);
            close(waits[0]);
            if (holder > 0) {
                close(release);
                EXPECT_EQ(WaitChild(holder), 0);
            }
            EXPECT_EQ(WaitChild(reader), 0) << "the reader's step (10: the tables in two states)";
            if (!completed) {
                EXPECT_EQ(byte, 'w') << "the reader did not wait for the recovery";
            }
        }
    }
}

} // namespace
