// The file and named-mutex helpers: error contract, retries, transfer pieces and mutex names,
// with real processes where other processes are involved.
#include "platform/testhooks.h"
#include "shared/fileutil.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the file, lock and named-mutex helpers against real files, threads and forked processes.
// Most helpers return an error code, 0 for success, and hand results back through out parameters.
// The fixture gives each test its own directory and restores the piece size of large transfers,
// while the platform hooks count system calls or end a process at a chosen one. For a second
// process, the usual order is to wait until it is ready, check what it blocks, then let it go or
// kill it and join it. U16 widens byte by byte, so names have to be ASCII.
std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class FileUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep simultaneous runs apart; the directory is still cleared
        // first, since an earlier run that was cut short may have left files under the same id.
        dir_ = std::filesystem::temp_directory_path() /
               ("quarn-fileutil-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The piece size outlives a single test, so it goes back to 1 GiB here, which also happens
        // when the test stopped at a failed assertion.
        fileutil_test::SetPieceSize(0x40000000);
        std::error_code ignored;
        // The overload with an error code keeps a failed cleanup from throwing.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::u16string WPath(const std::string& name) const { return U16(Path(name)); }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next helper opens it.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Flags of 1 give a handle that can write, 0 one that can only read. A failure is recorded
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    HANDLE OpenExisting(const std::string& name, DWORD flags = 1) const {
        HANDLE handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(FileOpen(WPath(name).c_str(), OPEN_EXISTING, flags, &handle), 0u);
        return handle;
    }

    std::filesystem::path dir_;
};

// Runs `body` in a forked process; it returns its exit code.  `ready` is written by the child
// once (a byte) when it has set up; the parent blocks until then.
class Process {
public:
    explicit Process(const std::function<int(int readyFd, int goFd)>& body) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) return;
        pid_ = fork();
        // The child leaves through _exit, so it runs none of the exit handlers and destructors
        // inherited from the test program and does not go on with the remaining tests.
        if (pid_ == 0) _exit(body(ready_[1], go_[0]));
    }
    ~Process() {
        // A test that stops early must not leave its child behind. The check for a positive id
        // matters, because kill with -1 would signal every process the user may signal; joined_
        // avoids signalling an id that was already reaped and may belong to another process.
        if (pid_ > 0 && !joined_) {
            kill(pid_, SIGKILL);
            Join();
        }
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
    }
    static void Tell(int fd) { (void)!write(fd, "x", 1); }
    // Blocks until a byte arrives; end of file or an error gives false.
    static bool Hear(int fd) {
        char c;
        return read(fd, &c, 1) == 1;
    }
    bool AwaitReady() { return Hear(ready_[0]); }
    void Go() { Tell(go_[1]); }
    void Kill() { kill(pid_, SIGKILL); }
    int Join() {
        int status = 0;
        waitpid(pid_, &status, 0);
        joined_ = true;
        // A normal end gives the exit code, a signal gives 128 plus its number, so a child ended
        // by SIGKILL (9) yields 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool joined_ = false;
};

TEST_F(FileUtilTest, OpenRetriesTenTimesOnASharingViolation) {
    Write("held", "held");
    const std::u16string path = WPath("held");
    Process holder([&](int ready, int go) {
        // Share mode 0 refuses every other open while this handle lives, and the child keeps it
        // until it hears from the parent.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        Process::Tell(ready);
        Process::Hear(go);
        return 0;
    });
    ASSERT_TRUE(holder.AwaitReady());
    for (DWORD flags : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(flags);
        platform_test::ResetCounters();
        // A recognisable value that is not a real result shows that a failed open overwrites the
        // output with INVALID_HANDLE_VALUE.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(1234));
        EXPECT_EQ(FileOpen(path.c_str(), OPEN_EXISTING, flags, &handle), ERROR_SHARING_VIOLATION);
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(platform_test::CreateFileAttempts(), 10u);
    }
    holder.Go();
    EXPECT_EQ(holder.Join(), 0);
    // The holder has ended and its handle went with it, so the same open now succeeds.
    HANDLE handle = OpenExisting("held");
    EXPECT_EQ(HandleClose(handle), 0u);
}

TEST_F(FileUtilTest, OpenFailsAtOnceOnOtherErrorsAndHonoursTheFlags) {
    Write("exists", "x");
    platform_test::ResetCounters();
    HANDLE handle = nullptr;
    EXPECT_EQ(FileOpen(WPath("exists").c_str(), CREATE_NEW, 3, &handle), ERROR_FILE_EXISTS);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileOpen(WPath("missing").c_str(), OPEN_EXISTING, 1, &handle), ERROR_FILE_NOT_FOUND);
    // OPEN_ALWAYS would create a missing file but not a missing directory, hence the different
    // error code.
    EXPECT_EQ(FileOpen(WPath("no/missing").c_str(), OPEN_ALWAYS, 1, &handle), ERROR_PATH_NOT_FOUND);
    // Three failed opens with one attempt each: these errors are not retried, unlike a sharing
    // violation.
    EXPECT_EQ(platform_test::CreateFileAttempts(), 3u);

    // Bit 1 (world access) creates with 0666 minus the umask; without bit 0 the handle only reads.
    mode_t old = umask(022);
    EXPECT_EQ(FileOpen(WPath("world").c_str(), CREATE_NEW, 2, &handle), 0u);
    // The umask belongs to the whole process, so it is put back right after the file is created.
    // With 022 the mode 0666 becomes 0644.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(Path("world").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(FileWrite(handle, "x", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(HandleClose(handle), 0u);
    EXPECT_EQ(HandleClose(handle), ERROR_INVALID_HANDLE);
    // Both handles share reading and writing.
    HANDLE a = OpenExisting("exists"), b = OpenExisting("exists", 0);
    EXPECT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    HandleClose(a);
    HandleClose(b);
}

TEST_F(FileUtilTest, ReadReportsShortTransfersAs38) {
    Write("f", "0123456789");
    HANDLE h = OpenExisting("f");
    char buffer[32];
    DWORD count = 77;
    // The ten bytes are used up as 4, 4, 2 and 0. With an out count the caller can see a short
    // read, so two bytes are a success and only the empty read reports the end of the file.
    EXPECT_EQ(FileRead(h, buffer, 4, &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(FileRead(h, buffer, 4, nullptr), 0u);
    EXPECT_EQ(FileRead(h, buffer, 4, &count), 0u); // two bytes arrived: enough with an out count
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(FileRead(h, buffer, 4, &count), ERROR_HANDLE_EOF);
    EXPECT_EQ(count, 0u);
    // Two bytes are left from here. Without an out count the caller could not notice the short
    // read, so the same transfer that succeeded above is now an error.
    FileSeek(h, 8, FILE_BEGIN, nullptr);
    SetLastError(ERROR_ALREADY_EXISTS); // a stale error does not leak into the result
    EXPECT_EQ(FileRead(h, buffer, 4, nullptr), ERROR_HANDLE_EOF);
    EXPECT_EQ(FileRead(nullptr, buffer, 4, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileRead(nullptr, buffer, 4, nullptr), ERROR_INVALID_HANDLE);
    // A range locked by another handle gives 33 with and without an out count.
    HANDLE locker = OpenExisting("f");
    EXPECT_EQ(FileLock(locker, 0, 1), 0u);
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    // The read covers bytes 0 to 3 and meets the other handle's lock on byte 0.
    EXPECT_EQ(FileRead(h, buffer, 4, &count), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(FileRead(h, buffer, 4, nullptr), ERROR_LOCK_VIOLATION);
    HandleClose(locker);
    HandleClose(h);
}

TEST_F(FileUtilTest, LargeReadsAndWritesGoInPieces) {
    fileutil_test::SetPieceSize(16);
    Write("data", "");
    HANDLE h = OpenExisting("data");
    const std::string text = "abcdefghijklmnopQ"; // one piece plus one byte
    platform_test::ResetCounters();
    // Pieces of 16 split the 17 bytes into 16 + 1, hence two write calls.
    EXPECT_EQ(FileWrite(h, text.data(), 17), 0u);
    EXPECT_EQ(platform_test::WriteCalls(), 2u);
    EXPECT_EQ(FileWrite(h, text.data(), 0), 0u);
    EXPECT_EQ(FileWrite(h, text.data(), -5), 0u);
    EXPECT_EQ(platform_test::WriteCalls(), 2u); // nothing to write, no call
    EXPECT_EQ(Read("data"), text);

    // A lock on byte 16 shows that the first piece was exactly 16 bytes.
    HANDLE locker = OpenExisting("data");
    EXPECT_EQ(FileLock(locker, 16, 1), 0u);
    char buffer[64] = {};
    uint64_t total = 99;
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    // The first piece covers bytes 0 to 15 and succeeds, the second meets the lock at byte 16. The
    // total keeps what was finished before the error, so the caller can tell how much of the
    // buffer is valid.
    EXPECT_EQ(FileReadLarge(h, buffer, 17, &total), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(total, 16u);
    EXPECT_EQ(std::string(buffer, 16), text.substr(0, 16));
    EXPECT_EQ(FileUnlock(locker, 16, 1), 0u);
    HandleClose(locker);

    FileSeek(h, 0, FILE_BEGIN, nullptr);
    EXPECT_EQ(FileReadLarge(h, buffer, 17, &total), 0u);
    EXPECT_EQ(total, 17u);
    EXPECT_EQ(std::string(buffer, 17), text);
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    EXPECT_EQ(FileReadLarge(h, buffer, 17, nullptr), 0u);
    // A short piece is not counted: 17 bytes, asked 40 -> 16 + a short second piece.
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    // The request is split into 16 + 16 + 8; the second full piece gets one byte, and the total
    // stays at 16 although that byte was read.
    EXPECT_EQ(FileReadLarge(h, buffer, 40, &total), ERROR_HANDLE_EOF);
    EXPECT_EQ(total, 16u);
    // A short rest is counted.
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    // Here the split is 16 + 4, so the single byte arrives in the final rest and is included: 16 +
    // 1 = 17.
    EXPECT_EQ(FileReadLarge(h, buffer, 20, &total), ERROR_HANDLE_EOF);
    EXPECT_EQ(total, 17u);
    FileSeek(h, 0, FILE_BEGIN, nullptr);
    EXPECT_EQ(FileReadLarge(h, buffer, 20, nullptr), ERROR_HANDLE_EOF);
    // Exactly 0 bytes: success without a total, 38 with one; a negative count reads nothing.
    EXPECT_EQ(FileReadLarge(h, buffer, 0, nullptr), 0u);
    EXPECT_EQ(FileReadLarge(h, buffer, 0, &total), ERROR_HANDLE_EOF);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(FileReadLarge(h, buffer, -1, nullptr), 0u);
    EXPECT_EQ(FileReadLarge(h, buffer, -1, &total), ERROR_INVALID_PARAMETER);
    uint64_t position = 1;
    // The calls with 0 and -1 did not move the file position, so it is still at the end of the 17
    // bytes.
    EXPECT_EQ(FileSeek(h, 0, FILE_CURRENT, &position), 0u);
    EXPECT_EQ(position, 17u); // where the last full read ended
    HandleClose(h);
}

TEST_F(FileUtilTest, TheFirstPieceIsWrittenAloneBeforeTheRest) {
    fileutil_test::SetPieceSize(16);
    Write("cut", "");
    const std::u16string path = WPath("cut");
    // The fault ends the whole process, so the write runs in a child; the piece size set before
    // the fork is inherited by it.
    Process writer([&](int, int) {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (FileOpen(path.c_str(), OPEN_EXISTING, 1, &h) != 0) return 1;
        platform_test::SetFaultAfter(1, 7); // ends right after the first WriteFile
        FileWrite(h, "abcdefghijklmnopQ", 17);
        return 0;
    });
    // Exit code 7 proves that the fault fired; 0 would mean the write ran to its end.
    EXPECT_EQ(writer.Join(), 7);
    EXPECT_EQ(Read("cut"), "abcdefghijklmnop");
}

TEST_F(FileUtilTest, SeekSizeTruncateAndFlush) {
    Write("s", "0123456789");
    HANDLE h = OpenExisting("s");
    uint64_t position = 0, size = 0;
    // 5 GiB does not fit in 32 bits, so both halves of the offset must get through. Seeking past
    // the end does not grow the file, whose size is still 10 further down.
    EXPECT_EQ(FileSeek(h, 5ll << 30, FILE_BEGIN, &position), 0u);
    EXPECT_EQ(position, 5ull << 30);
    EXPECT_EQ(FileSeek(h, 0, FILE_CURRENT, &position), 0u);
    EXPECT_EQ(position, 5ull << 30);
    EXPECT_EQ(FileSeek(h, -3, FILE_END, &position), 0u);
    EXPECT_EQ(position, 7u);
    EXPECT_EQ(FileSeek(h, 0xFFFFFFFFll, FILE_BEGIN, &position), 0u); // low word 0xFFFFFFFF is a real position
    EXPECT_EQ(position, 0xFFFFFFFFull);
    // From 0xFFFFFFFF, going back 2^40 bytes would end before the start of the file, which is
    // refused.
    EXPECT_EQ(FileSeek(h, -(1ll << 40), FILE_CURRENT, &position), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(FileGetSize(h, &size), 0u);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(FileTruncate(h, 0xFFFFFFFFull), 0u); // a sparse file whose size has low word 0xFFFFFFFF
    EXPECT_EQ(FileGetSize(h, &size), 0u);
    EXPECT_EQ(size, 0xFFFFFFFFull);
    EXPECT_EQ(FileTruncate(h, 5ull << 30), 0u);
    EXPECT_EQ(FileGetSize(h, &size), 0u);
    EXPECT_EQ(size, 5ull << 30);
    EXPECT_EQ(FileTruncate(h, 4), 0u);
    EXPECT_EQ(FileFlush(h), 0u);
    EXPECT_EQ(Read("s"), "0123");
    EXPECT_EQ(FileSeek(h, 2, FILE_BEGIN, nullptr), 0u);
    // Cuts the file at the current position, here 2, whereas FileTruncate is given the size.
    EXPECT_EQ(FileSetEnd(h), 0u);
    EXPECT_EQ(FileTruncate(h, 0), 0u);
    EXPECT_EQ(Read("s"), "");
    HandleClose(h);
    HANDLE reader = OpenExisting("s", 0);
    EXPECT_EQ(FileSetEnd(reader), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FileFlush(reader), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FileGetSize(nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileSeek(nullptr, 0, FILE_BEGIN, nullptr), ERROR_INVALID_HANDLE);
    HandleClose(reader);
}

TEST_F(FileUtilTest, LocksSplitTheirSixtyFourBitRanges) {
    Write("l", "l");
    HANDLE a = OpenExisting("l"), b = OpenExisting("l");
    // High word 7 and low word 100; the length below has high word 3 and low word 1. The locked
    // range therefore runs from far up to and including far + (3 << 32).
    const uint64_t far = (7ull << 32) + 100;
    EXPECT_EQ(FileLock(a, far, (3ull << 32) + 1), 0u);
    EXPECT_EQ(FileLock(b, far + (3ull << 32), 1), ERROR_LOCK_VIOLATION); // inside a's range
    EXPECT_EQ(FileLock(b, far + (3ull << 32) + 1, 1), 0u);               // just past it
    EXPECT_EQ(FileLock(b, 100, 1), 0u); // the low words alone would overlap a's range
    // Unlocking needs both the handle that took the lock and the exact range: b fails with the
    // right range, a fails with one byte of it.
    EXPECT_EQ(FileUnlock(b, far, (3ull << 32) + 1), ERROR_NOT_LOCKED);
    EXPECT_EQ(FileUnlock(a, far, 1), ERROR_NOT_LOCKED);
    EXPECT_EQ(FileUnlock(a, far, (3ull << 32) + 1), 0u);
    EXPECT_EQ(FileLock(b, far, 1), 0u);
    HandleClose(a);
    HandleClose(b);
}

TEST_F(FileUtilTest, CopyMoveDeleteAndAttributes) {
    Write("a", "alpha");
    Write("b", "beta");
    EXPECT_EQ(FileCopy(WPath("a").c_str(), WPath("b").c_str(), 1), ERROR_FILE_EXISTS);
    // 0x100 has a low byte of 0, so it counts as false and the existing target is replaced,
    // whereas 1 above refused it.
    EXPECT_EQ(FileCopy(WPath("a").c_str(), WPath("b").c_str(), 0x100), 0u); // only the low byte counts
    EXPECT_EQ(Read("b"), "alpha");
    EXPECT_EQ(FileCopy(WPath("none").c_str(), WPath("c").c_str(), 0), ERROR_FILE_NOT_FOUND);
    // A move does not replace an existing target, and the source stays in place, so the next move
    // can still use it.
    EXPECT_EQ(FileMove(WPath("a").c_str(), WPath("b").c_str()), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(FileMove(WPath("a").c_str(), WPath("c").c_str()), 0u);
    EXPECT_EQ(FileGetAttributes(WPath("a").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(FileGetAttributes(WPath("c").c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(FileGetAttributes(U16(dir_.string()).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    HANDLE open = OpenExisting("c");
    EXPECT_EQ(FileDelete(WPath("c").c_str()), ERROR_SHARING_VIOLATION); // opened without delete sharing
    EXPECT_EQ(FileMove(WPath("c").c_str(), WPath("d").c_str()), ERROR_SHARING_VIOLATION);
    HandleClose(open);
    EXPECT_EQ(FileDelete(WPath("c").c_str()), 0u);
    EXPECT_EQ(FileDelete(WPath("c").c_str()), ERROR_FILE_NOT_FOUND);
}

// Mutex names of this process; their shared objects are removed when the test ends.
class MutexNames {
public:
    ~MutexNames() {
        for (const std::u16string& name : names_) platform_test::RemoveNamedMutex(name.c_str());
    }
    // The reference points into the vector and a later Add can invalidate it, so callers that need
    // the name longer keep a copy.
    const std::u16string& Add(const std::u16string& fullName) { return names_.emplace_back(fullName); }

private:
    std::vector<std::u16string> names_;
};

// Whether a new thread finds the mutex free (it takes and releases it).
bool FreeForOtherThread(HANDLE mutex) {
    DWORD result = 1;
    // Ownership belongs to a thread and the owner may take the mutex again, so a wait on the
    // calling thread would succeed even while it is held. Joining at once keeps the captured
    // variables alive and makes the result readable.
    std::thread([&] {
        result = HandleWait(mutex, 0);
        if (result == 0) MutexRelease(mutex);
    }).join();
    return result == 0;
}

TEST(FileUtilMutex, PairNamesReplaceBackslashesAndSlashes) {
    MutexNames cleanup;
    const std::string pid = std::to_string(getpid());
    const std::u16string name = U16("quarn-fu-" + pid + "\\a\\b/c");
    // Backslashes and the slash after the prefix each become an underscore, so \a\b/c turns into
    // _a_b_c, and the digit tells the two mutexes apart.
    const std::u16string first = cleanup.Add(U16("Global\\quarn-fu-" + pid + "_a_b_c1"));
    const std::u16string second = cleanup.Add(U16("Global\\quarn-fu-" + pid + "_a_b_c2"));
    HANDLE m1 = nullptr, m2 = nullptr;
    ASSERT_EQ(MutexCreatePair(name.c_str(), &m1, &m2), 0u);
    // The names are exactly those: opening them finds the existing mutexes.
    HANDLE byName1 = CreateMutexW(nullptr, FALSE, first.c_str());
    // The last error has to be read directly after the create call, before another call can
    // replace it.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE byName2 = CreateMutexW(nullptr, FALSE, second.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(HandleWait(m1, 0), 0u);
    // Holding m1 blocks the first name and leaves the second free, which shows both that the names
    // match and that the pair consists of two separate mutexes.
    EXPECT_FALSE(FreeForOtherThread(byName1));
    EXPECT_TRUE(FreeForOtherThread(byName2));
    EXPECT_EQ(MutexRelease(m1), 0u);
    EXPECT_EQ(MutexRelease(m1), ERROR_NOT_OWNER);

    HANDLE single = nullptr;
    // The leading slash is replaced too, and a single mutex gets no digit at the end.
    const std::u16string singleName = cleanup.Add(U16("Global\\_tmp_quarn-fu-" + pid + "_db.qsc"));
    ASSERT_EQ(MutexCreate(U16("/tmp/quarn-fu-" + pid + "/db.qsc").c_str(), &single), 0u);
    HANDLE again = CreateMutexW(nullptr, FALSE, singleName.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    for (HANDLE h : {m1, m2, byName1, byName2, single, again}) EXPECT_EQ(HandleClose(h), 0u);
}

TEST(FileUtilMutex, PairIsSharedByTwoProcesses) {
    MutexNames cleanup;
    const std::string pid = std::to_string(getpid());
    const std::u16string name = U16("quarn-fu-" + pid + "\\shared.qsc");
    cleanup.Add(U16("Global\\quarn-fu-" + pid + "_shared.qsc1"));
    cleanup.Add(U16("Global\\quarn-fu-" + pid + "_shared.qsc2"));
    // The child takes only the second mutex and keeps it until told to go; its exit codes 1 to 3
    // name the step that failed.
    Process other([&](int ready, int go) {
        HANDLE m1 = nullptr, m2 = nullptr;
        if (MutexCreatePair(name.c_str(), &m1, &m2) != 0) return 1;
        if (HandleWait(m2, INFINITE) != 0) return 2;
        Process::Tell(ready);
        Process::Hear(go);
        return MutexRelease(m2) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(other.AwaitReady());
    HANDLE m1 = nullptr, m2 = nullptr;
    ASSERT_EQ(MutexCreatePair(name.c_str(), &m1, &m2), 0u);
    EXPECT_EQ(HandleWait(m1, 0), 0u);
    // A timeout of 0 polls and 30 really waits; both have to report the timeout while the child
    // owns the mutex.
    EXPECT_EQ(HandleWait(m2, 0), WAIT_TIMEOUT);
    EXPECT_EQ(HandleWait(m2, 30), WAIT_TIMEOUT);
    // A valid handle is not enough: releasing a mutex that another process owns is refused.
    EXPECT_EQ(MutexRelease(m2), ERROR_NOT_OWNER);
    other.Go();
    EXPECT_EQ(other.Join(), 0);
    EXPECT_EQ(HandleWait(m2, INFINITE), 0u);
    EXPECT_EQ(MutexRelease(m2), 0u);
    EXPECT_EQ(MutexRelease(m1), 0u);
    HandleClose(m1);
    HandleClose(m2);
    EXPECT_EQ(HandleWait(m1, 0), ERROR_INVALID_HANDLE);
}

TEST(FileUtilMutex, AbandonedMutexesAreAcquiredByHandleWait) {
    MutexNames cleanup;
    const std::string pid = std::to_string(getpid());
    const std::u16string name = U16("quarn-fu-" + pid + "/abandoned");
    cleanup.Add(U16("Global\\quarn-fu-" + pid + "_abandoned"));
    HANDLE mutex = nullptr;
    ASSERT_EQ(MutexCreate(name.c_str(), &mutex), 0u);
    // By a thread that ended while owning it.
    std::thread([&] {
        HANDLE own = nullptr;
        MutexCreate(name.c_str(), &own);
        // The thread ends without a release, which leaves the mutex abandoned.
        HandleWait(own, INFINITE);
    }).join();
    // The wait reports plain success for an abandoned mutex, so callers need no separate case for
    // an owner that died.
    EXPECT_EQ(HandleWait(mutex, 1000), 0u);
    EXPECT_FALSE(FreeForOtherThread(mutex)); // the caller owns it now
    EXPECT_EQ(MutexRelease(mutex), 0u);
    // By a process that was killed while owning it.
    Process owner([&](int ready, int go) {
        HANDLE own = nullptr;
        if (MutexCreate(name.c_str(), &own) != 0 || HandleWait(own, INFINITE) != 0) return 1;
        Process::Tell(ready);
        Process::Hear(go);
        return 0;
    });
    ASSERT_TRUE(owner.AwaitReady());
    // Confirms that the child really owns the mutex; otherwise the wait after the kill would prove
    // nothing.
    EXPECT_EQ(HandleWait(mutex, 0), WAIT_TIMEOUT);
    owner.Kill();
    // Waiting for the child makes sure it is gone, so the next wait meets a mutex whose owner has
    // ended.
    owner.Join();
    EXPECT_EQ(HandleWait(mutex, INFINITE), 0u);
    EXPECT_FALSE(FreeForOtherThread(mutex));
    EXPECT_EQ(MutexRelease(mutex), 0u);
    EXPECT_EQ(HandleClose(mutex), 0u);
}

} // namespace
