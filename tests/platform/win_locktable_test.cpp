// Byte-range locks kept in a file's shared lock table, between real processes: locks stay
// mandatory and die with their holder, handles opened later join the table, a table that is
// not the file owner's (or is damaged) is left alone and the kernel's locks serve instead, a
// handle that keeps kernel locks keeps the whole file on them, and the per-file counter is
// shared.
#include "platform/commitcounter.h"
#include "platform/lockcheck.h"
#include "platform/testhooks.h"
#include "platform/win_locktable.h"
#include "locksegment_path.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <pthread.h>
#include <random>
#include <thread>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

using namespace wintest;

namespace {

// Opens the file with its locks in the table.
HANDLE OpenInTable(const std::u16string& path) {
    HANDLE file = OpenShared(path);
    return file != INVALID_HANDLE_VALUE && UseFileLockTable(file) ? file : INVALID_HANDLE_VALUE;
}

bool InTable(HANDLE file) {
    uint64_t value = 0;
    return GetFileChangeCounter(file, &value) != FALSE;
}

bool Lock(HANDLE file, uint64_t offset, uint64_t length) {
    return LockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), static_cast<DWORD>(length),
                    static_cast<DWORD>(length >> 32)) != FALSE;
}

bool Unlock(HANDLE file, uint64_t offset, uint64_t length) {
    return UnlockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), static_cast<DWORD>(length),
                      static_cast<DWORD>(length >> 32)) != FALSE;
}

// Opens a lock segment and marks it in use as a handle marks its segment, so that no process's
// sweep of unused segments takes it away while the descriptor stays open: the descriptor, or -1.
int HoldSegment(const std::string& segment, int flags) {
    const int fd = open(segment.c_str(), flags);
    if (fd < 0) return -1;
    struct flock mark = {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &mark) == 0) return fd;
    close(fd);
    return -1;
}

// What another handle sees while a process holds locks on [8, 24) and far past the end of
// the file: reads, writes and locks over them fail with 33 at once, the rest works; reads
// that stop at the end of the file are not stopped by the lock beyond it.  0 or a failed step.
int ExpectHeldLocks(HANDLE file) {
    char buffer[64];
    DWORD got = 99;
    if (ReadAt(file, 0, buffer, 64, &got) || GetLastError() != ERROR_LOCK_VIOLATION || got != 0) return 1;
    if (WriteAt(file, 20, "intruder", 8) || GetLastError() != ERROR_LOCK_VIOLATION) return 2;
    if (Lock(file, 23, 1) || GetLastError() != ERROR_LOCK_VIOLATION) return 3;
    if (!ReadAt(file, 24, buffer, 40, &got) || got != 40) return 4;
    if (!WriteAt(file, 0, "free", 4) || !Lock(file, 0, 8) || !Unlock(file, 0, 8)) return 5;
    if (!ReadAt(file, 60, buffer, 64, &got) || got != 4) return 6; // the far lock lies past the end
    if (Lock(file, (uint64_t{1} << 40) + 2, 1) || GetLastError() != ERROR_LOCK_VIOLATION) return 7;
    return 0;
}

TEST(LockTable, LocksAreMandatoryAcrossProcessesAndDieWithTheirHolder) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder unlocks");
        TempDir dir;
        WriteText(dir.Path("x"), std::string(64, 'a'));
        const std::u16string path = dir.WPath("x");
        Child holder([&](Child& self) {
            HANDLE file = OpenInTable(path);
            if (file == INVALID_HANDLE_VALUE) return 1;
            if (!Lock(file, 8, 16) || !Lock(file, uint64_t{1} << 40, 100)) return 2;
            if (!WriteAt(file, 8, "HOLDER", 6)) return 3; // its own range stays open to it
            self.Signal();
            self.Await();
            if (!Unlock(file, 8, 16) || !Unlock(file, uint64_t{1} << 40, 100)) return 4;
            if (Unlock(file, 8, 16) || GetLastError() != ERROR_NOT_LOCKED) return 5;
            self.Signal();
            self.Await();
            return 0;
        });
        ASSERT_TRUE(holder.Await());
        HANDLE file = OpenShared(path); // joins the table by itself
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(InTable(file));
        EXPECT_EQ(ExpectHeldLocks(file), 0);
        if (killed) {
            holder.Kill();
            EXPECT_EQ(holder.Join(), 128 + SIGKILL);
        } else {
            holder.Signal();
            ASSERT_TRUE(holder.Await());
        }
        // Gone: a lock of a live holder would be refused at once.
        char buffer[64];
        DWORD got = 0;
        EXPECT_TRUE(ReadAt(file, 0, buffer, 64, &got));
        EXPECT_EQ(std::string(buffer + 8, 6), "HOLDER");
        EXPECT_TRUE(Lock(file, 8, 16));
        EXPECT_TRUE(Lock(file, uint64_t{1} << 40, 1));
        if (!killed) {
            holder.Signal();
            EXPECT_EQ(holder.Join(), 0);
        }
        CloseHandle(file);
        EXPECT_NE(access(LockSegmentPath(dir.Path("x")).c_str(), F_OK), 0) << "the last handle removes the segment";
    }
}

// A handle whose locks are the only live records takes more without a look at others; one
// that holds locks of its own still meets every other handle's: a live process's, another
// handle's of its own process, and a killed process's until it is reaped by that lock.
TEST(LockTable, AHandleHoldingItsOwnLocksStillMeetsOthers) {
    TempDir dir;
    WriteText(dir.Path("o"), std::string(512, 'o'));
    const std::u16string path = dir.WPath("o");
    HANDLE file = OpenInTable(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Lock(file, 0, 4));
    ASSERT_TRUE(Lock(file, 100, 4));
    ASSERT_TRUE(Lock(file, 8, 4));
    Child holder([&](Child& self) {
        HANDLE own = OpenInTable(path);
        if (own == INVALID_HANDLE_VALUE) return 1;
        if (Lock(own, 0, 1) || GetLastError() != ERROR_LOCK_VIOLATION) return 2;
        if (!Lock(own, 16, 8)) return 3;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(holder.Await());
    EXPECT_FALSE(Lock(file, 20, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(Lock(file, 12, 8));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(Lock(file, 40, 1));
    HANDLE second = OpenShared(path);
    ASSERT_TRUE(InTable(second));
    EXPECT_FALSE(Lock(second, 0, 4));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(Lock(second, 300, 4));
    EXPECT_FALSE(Lock(second, 100, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(Lock(file, 302, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    CloseHandle(second);
    // The killed holder's record stands until a lock over it meets and reaps it.
    holder.Kill();
    EXPECT_EQ(holder.Join(), 128 + SIGKILL);
    EXPECT_TRUE(Lock(file, 16, 8));
    EXPECT_TRUE(Lock(file, 302, 1));
    EXPECT_TRUE(Unlock(file, 16, 8));
    // Alone again: a new holder's lock is met at once.
    Child next([&](Child& self) {
        HANDLE own = OpenInTable(path);
        if (own == INVALID_HANDLE_VALUE || !Lock(own, 200, 4)) return 1;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(next.Await());
    EXPECT_FALSE(Lock(file, 203, 1));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    next.Signal();
    EXPECT_EQ(next.Join(), 0);
    EXPECT_TRUE(Lock(file, 203, 1));
    CloseHandle(file);
}

// Thousands of locks grow the table; a process that mapped it small sees all of them, and a
// locking reader and writer race against unlocked ones without a torn read or write.
TEST(LockTable, ManyLocksAndRacingTransfers) {
    TempDir dir;
    constexpr uint32_t words = 20000;
    WriteText(dir.Path("w"), std::string(words * 4, '\0'));
    const std::u16string path = dir.WPath("w");
    HANDLE watcher = OpenInTable(path); // maps the table before it grows
    ASSERT_NE(watcher, INVALID_HANDLE_VALUE);
    Child holder([&](Child& self) {
        HANDLE file = OpenShared(path);
        if (!InTable(file)) return 1;
        for (uint32_t i = 0; i < words; i += 2)
            if (!Lock(file, i * 4, 4)) return 2;
        self.Signal();
        self.Await();
        for (uint32_t i = 0; i < words; i += 2)
            if (!Unlock(file, i * 4, 4)) return 3;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(holder.Await());
    uint32_t word = 0;
    DWORD got = 0;
    for (uint32_t i : {0u, 2u, 9998u, 19998u}) {
        EXPECT_FALSE(ReadAt(watcher, i * 4, &word, 4, &got)) << i;
        EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
        EXPECT_TRUE(ReadAt(watcher, i * 4 + 4, &word, 4, &got)) << i;
        EXPECT_FALSE(Lock(watcher, i * 4 + 2, 4)) << i;
    }
    holder.Signal();
    ASSERT_TRUE(holder.Await());
    for (uint32_t i : {0u, 2u, 9998u, 19998u}) EXPECT_TRUE(ReadAt(watcher, i * 4, &word, 4, &got)) << i;
    holder.Signal();
    EXPECT_EQ(holder.Join(), 0);

    // A locked writer rewrites a block in two halves; an unlocked reader sees either a lock
    // violation or a whole block.
    constexpr DWORD block = 64 * 1024;
    SharedFlag stop;
    ASSERT_TRUE(stop.Mapped());
    Child writer([&](Child&) {
        HANDLE file = OpenShared(path);
        if (!InTable(file)) return 1;
        std::vector<char> data(block);
        for (int round = 0; stop->load() == 0; ++round) {
            if (!Lock(file, 0, block)) continue;
            memset(data.data(), 'a' + round % 26, block);
            if (!WriteAt(file, 0, data.data(), block / 2) || !WriteAt(file, block / 2, data.data() + block / 2, block / 2))
                return 2;
            if (!Unlock(file, 0, block)) return 3;
        }
        return 0;
    });
    ExpectNoTornReads(watcher, block, std::chrono::milliseconds(500));
    stop->store(1);
    EXPECT_EQ(writer.Join(), 0);

    // An unlocked writer against a locked reader: the reader's two reads agree.
    stop->store(0);
    Child intruder([&](Child&) {
        HANDLE file = OpenShared(path);
        if (!InTable(file)) return 1;
        std::vector<char> bytes(block);
        for (int round = 0; stop->load() == 0; ++round) {
            memset(bytes.data(), 'A' + round % 26, block);
            WriteAt(file, 0, bytes.data(), block);
        }
        return 0;
    });
    ExpectLockedReadsAgree(watcher, block, std::chrono::milliseconds(500));
    stop->store(1);
    EXPECT_EQ(intruder.Join(), 0);
    CloseHandle(watcher);
}

// A segment that is not the file owner's, has another group or mode, or is damaged, is not
// used and not changed; the kernel's locks serve instead, across processes.
TEST(LockTable, ASegmentNotOursOrDamagedIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(int fd)> spoil; // applied to a segment made by an attached handle
    };
    const std::vector<Case> cases = {
        {"another owner", [](int fd) { ASSERT_EQ(fchown(fd, 65534, static_cast<gid_t>(-1)), 0); }},
        {"another group", [](int fd) { ASSERT_EQ(fchown(fd, static_cast<uid_t>(-1), 65534), 0); }},
        {"another mode", [](int fd) { ASSERT_EQ(fchmod(fd, 0666), 0); }},
        {"too short", [](int fd) { ASSERT_EQ(ftruncate(fd, 100), 0); }},
        {"garbage", [](int fd) {
             std::vector<char> bytes(8192, '\xA5');
             ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         }},
        {"sizes beyond the file", [](int fd) {
             const uint32_t capacity = 0x7FFFFFFF; // the header's record room, after the magic and two sizes
             ASSERT_EQ(pwrite(fd, &capacity, 4, 16), 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteText(dir.Path("f"), std::string(64, 'f'));
        ASSERT_EQ(chmod(dir.Path("f").c_str(), 0640), 0);
        const std::u16string path = dir.WPath("f");
        const std::string segment = LockSegmentPath(dir.Path("f"));
        struct Remove { // also when a step fails: a later file of this inode would meet it
            std::string path;
            ~Remove() { unlink(path.c_str()); }
        } remove{segment};
        // A segment of an earlier file with this inode number (a process killed by another test
        // leaves its segments) is not the one this case spoils.
        unlink(segment.c_str());
        // Held as a handle holds its segment, from while the first handle still has it, so that
        // no process's sweep of unused segments takes it away before the case is over.
        int held = -1;
        {
            // A segment left behind: made by an attached handle, then kept open while it closes.
            HANDLE first = OpenInTable(path);
            ASSERT_NE(first, INVALID_HANDLE_VALUE);
            const int fd = open(segment.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            held = HoldSegment(segment, O_RDONLY);
            ASSERT_GE(held, 0);
            CloseHandle(first);
            if (access(segment.c_str(), F_OK) != 0) { // removed by the last handle: put it back
                const int again = open(segment.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
                ASSERT_GE(again, 0);
                struct stat st;
                ASSERT_EQ(fstat(fd, &st), 0);
                std::vector<char> bytes(static_cast<size_t>(st.st_size));
                ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
                ASSERT_EQ(pwrite(again, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
                close(held);
                held = HoldSegment(segment, O_RDONLY);
                close(again);
                ASSERT_GE(held, 0);
            }
            close(fd);
            const int spoiled = open(segment.c_str(), O_RDWR);
            ASSERT_GE(spoiled, 0);
            c.spoil(spoiled);
            close(spoiled);
        }
        const std::string before = ReadText(segment);
        Child holder([&](Child& self) {
            HANDLE file = OpenShared(path);
            if (UseFileLockTable(file) || InTable(file)) return 1;
            if (!Lock(file, 8, 16) || !Lock(file, uint64_t{1} << 40, 100)) return 2;
            self.Signal();
            self.Await();
            return 0;
        });
        ASSERT_TRUE(holder.Await());
        HANDLE file = OpenShared(path);
        EXPECT_FALSE(UseFileLockTable(file));
        EXPECT_EQ(ExpectHeldLocks(file), 0);
        holder.Kill();
        EXPECT_EQ(holder.Join(), 128 + SIGKILL);
        EXPECT_TRUE(Lock(file, 8, 16));
        CloseHandle(file);
        EXPECT_EQ(ReadText(segment), before);
        close(held);
    }
}

// Bytes written over a segment in use (a bounded fuzz run: QUARN_LOCKTABLE_SEEDS seeds, 16 by
// default): no call crashes or hangs, each gives an answer, and once the damaging process's
// handle is gone the file works again for the others.
TEST(LockTable, DamageToASegmentInUseNeverCrashesOrHangs) {
    const char* given = std::getenv("QUARN_LOCKTABLE_SEEDS");
    const int seeds = given != nullptr ? std::atoi(given) : 16;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir dir;
        WriteText(dir.Path("d"), std::string(4096, 'd'));
        const std::u16string path = dir.WPath("d");
        HANDLE holder = OpenInTable(path);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        for (uint64_t at = 0; at < 4096; at += 64) ASSERT_TRUE(Lock(holder, at, 4));
        HANDLE other = OpenInTable(path);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        const int fd = open(LockSegmentPath(dir.Path("d")).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        for (int spots = 0; spots < 4; ++spots) {
            std::vector<unsigned char> bytes(1 + rng() % 64);
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
            const off_t at = static_cast<off_t>(rng() % static_cast<uint32_t>(st.st_size));
            ASSERT_GE(pwrite(fd, bytes.data(), bytes.size(), at), 0);
        }
        close(fd);
        char buffer[64];
        DWORD got = 0;
        for (int call = 0; call < 40; ++call) {
            const uint64_t at = rng() % 4096;
            switch (rng() % 4) {
                case 0: ReadAt(other, at, buffer, 8, &got); break;
                case 1: WriteAt(other, at, "damage", 6); break;
                case 2: Lock(other, at, 1 + rng() % 8) && Unlock(other, at, 1); break;
                default: Unlock(holder, at / 64 * 64, 4); break;
            }
        }
        CloseHandle(holder);
        CloseHandle(other);
        HANDLE again = OpenInTable(path); // alone now: a sound table or the kernel's locks
        if (again != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(Lock(again, 0, 4096));
            EXPECT_TRUE(ReadAt(again, 0, buffer, 64, &got));
            CloseHandle(again);
        }
        unlink(LockSegmentPath(dir.Path("d")).c_str());
    }
}

// A handle that keeps kernel locks keeps every handle of the file on them: a later attach
// gives up after a moment (the locks between the two stay mandatory); once that handle is
// closed, handles attach again.
TEST(LockTable, AHandleOnKernelLocksKeepsTheFileOnThem) {
    TempDir dir;
    WriteText(dir.Path("k"), std::string(64, 'k'));
    const std::u16string path = dir.WPath("k");
    HANDLE kernel = OpenShared(path);
    ASSERT_TRUE(Lock(kernel, 0, 4));
    HANDLE other = OpenShared(path);
    EXPECT_FALSE(UseFileLockTable(other));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(ReadAt(other, 0, buffer, 8, &got));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(Lock(other, 4, 4));
    EXPECT_FALSE(ReadAt(kernel, 0, buffer, 8, &got));
    CloseHandle(other);
    CloseHandle(kernel);

    HANDLE attached = OpenInTable(path);
    ASSERT_NE(attached, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Lock(attached, 0, 4));
    HANDLE joined = OpenShared(path);
    EXPECT_TRUE(InTable(joined));
    EXPECT_FALSE(ReadAt(joined, 0, buffer, 8, &got));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    CloseHandle(joined);
    CloseHandle(attached);
}

// The state counter beside it: shared by the file's processes, moved by its own additions
// only (not by writes nor by the change counter's additions); a file without a table has none.
TEST(LockTable, TheStateCounterMovesOnlyByItsAdditions) {
    TempDir dir;
    WriteText(dir.Path("s"), "s");
    const std::u16string path = dir.WPath("s");
    HANDLE file = OpenInTable(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t value = 99;
    ASSERT_TRUE(GetFileStateCounter(file, &value));
    EXPECT_EQ(value, 0u);
    Child other([&](Child&) {
        HANDLE own = OpenShared(path);
        uint64_t seen = 0;
        if (!WriteAt(own, 0, "written", 7) || !AddFileChangeCounter(own, 2, nullptr)) return 1;
        if (!GetFileStateCounter(own, &seen) || seen != 0) return 2;
        if (!AddFileStateCounter(own, 1, &seen) || seen != 1) return 3;
        return 0;
    });
    EXPECT_EQ(other.Join(), 0);
    ASSERT_TRUE(GetFileStateCounter(file, &value));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(AddFileStateCounter(file, 2, &value));
    EXPECT_EQ(value, 3u);
    EXPECT_FALSE(GetFileStateCounter(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(file);
    WriteText(dir.Path("plain"), "p");
    HANDLE plain = OpenShared(dir.WPath("plain"));
    EXPECT_FALSE(GetFileStateCounter(plain, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(AddFileStateCounter(plain, 1, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(plain);
}

// The per-file counter: two processes see each other's additions, also through a view of a
// handle, which follows what its handle names; a file without a table has none.
TEST(LockTable, TheChangeCounterIsSharedByTheFilesProcesses) {
    TempDir dir;
    WriteText(dir.Path("c"), "c");
    const std::u16string path = dir.WPath("c");
    HANDLE file = OpenInTable(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    uint64_t value = 99;
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, 0u);
    Child other([&](Child& self) {
        HANDLE own = OpenShared(path);
        uint64_t seen = 0;
        if (!AddFileChangeCounter(own, 1, &seen) || seen != 1) return 1;
        self.Signal();
        self.Await();
        if (!GetFileChangeCounter(own, &seen) || seen != 3) return 2;
        return AddFileChangeCounter(own, 1, nullptr) ? 0 : 3;
    });
    // A view of the handle, opened before the other process's additions, sees each of them.
    FileChangeView* view = OpenFileChangeView(file);
    ASSERT_NE(view, nullptr);
    uint64_t viewed = 99;
    ASSERT_TRUE(other.Await());
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(GetViewChangeCounter(view, &viewed));
    EXPECT_EQ(viewed, 1u);
    ASSERT_TRUE(AddViewChangeCounter(view, 2, &viewed)); // an addition through the view
    EXPECT_EQ(viewed, 3u);
    other.Signal();
    EXPECT_EQ(other.Join(), 0);
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, 4u);
    ASSERT_TRUE(GetViewChangeCounter(view, &viewed));
    EXPECT_EQ(viewed, 4u);
    ASSERT_TRUE(AddViewChangeCounter(view, 2, nullptr));
    ASSERT_TRUE(AddFileChangeCounter(file, uint64_t{0} - 2, &value));
    EXPECT_EQ(value, 4u);
    EXPECT_FALSE(GetViewChangeCounter(view, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The view follows its handle: closed, it names nothing; its slot filled again by a file
    // without a table, it answers for that file.
    CloseHandle(file);
    EXPECT_FALSE(GetViewChangeCounter(view, &viewed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(AddViewChangeCounter(view, 1, &viewed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ViewRangeMayBeLocked(view, 0, 1));
    BOOL locked = FALSE;
    EXPECT_FALSE(ViewLockAndCounter(view, 0, 1, &locked, &viewed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(locked);

    WriteText(dir.Path("plain"), "p");
    HANDLE plain = OpenShared(dir.WPath("plain"));
    EXPECT_EQ(plain, file); // the lowest free slot
    EXPECT_FALSE(GetFileChangeCounter(plain, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(AddFileChangeCounter(plain, 1, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(GetViewChangeCounter(view, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(AddViewChangeCounter(view, 1, &value));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(AddViewChangeCounter(nullptr, 1, &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseFileChangeView(view);
    CloseHandle(plain);
    EXPECT_FALSE(GetFileChangeCounter(reinterpret_cast<HANDLE>(uintptr_t{4000}), &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    FileChangeView* none = OpenFileChangeView(reinterpret_cast<HANDLE>(uintptr_t{4000}));
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(GetViewChangeCounter(none, &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseFileChangeView(none);
    EXPECT_FALSE(GetViewChangeCounter(nullptr, &value));
    CloseFileChangeView(nullptr);
}

// The look at other handles' locks that kept bytes are checked with answers without a system
// call, and never FALSE where a read would meet a lock: a live or killed process's exclusive
// lock, another handle's of this process, none for the handle's own locks, bytes beside a lock
// or a handle whose transfers check nothing; TRUE where the table cannot tell.
TEST(LockTable, TheLookAtForeignLocksAgreesWithReads) {
    TempDir dir;
    WriteText(dir.Path("f"), std::string(64, 'f'));
    const std::u16string path = dir.WPath("f");
    Child holder([&](Child& self) {
        HANDLE file = OpenInTable(path);
        if (file == INVALID_HANDLE_VALUE || !Lock(file, 8, 16)) return 1;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(holder.Await());
    HANDLE file = OpenShared(path);
    HANDLE second = OpenShared(path);
    ASSERT_TRUE(InTable(file));
    // A view of the handle gives the handle's answers throughout.
    FileChangeView* view = OpenFileChangeView(file);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(Lock(file, 32, 4));
    ASSERT_TRUE(Lock(second, 48, 4));
    const struct {
        const char* what;
        uint64_t offset, count;
        bool locked, lockedOnceKilled;
    } cases[] = {
        {"over every lock", 0, 64, true, true},
        {"inside the other process's lock", 10, 2, true, false},
        {"its last byte", 23, 1, true, false},
        {"right behind it", 24, 8, false, false},
        {"over the handle's own lock", 30, 8, false, false},
        {"over another handle's lock of this process", 44, 8, true, true},
        {"nothing to read", 8, 0, false, false},
    };
    auto check = [&](bool killed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const bool locked = killed ? c.lockedOnceKilled : c.locked;
            char buffer[64];
            DWORD got = 0;
            EXPECT_EQ(FileRangeMayBeLocked(file, c.offset, c.count) != FALSE, locked);
            EXPECT_EQ(ViewRangeMayBeLocked(view, c.offset, c.count) != FALSE, locked);
            BOOL both = !locked;
            uint64_t counter = 99, direct = 98;
            EXPECT_TRUE(ViewLockAndCounter(view, c.offset, c.count, &both, &counter));
            EXPECT_EQ(both != FALSE, locked);
            ASSERT_TRUE(GetFileChangeCounter(file, &direct));
            EXPECT_EQ(counter, direct);
            EXPECT_EQ(ReadAt(file, c.offset, buffer, static_cast<DWORD>(c.count), &got), !locked);
        }
    };
    check(false);
    // A killed holder's record stays in the table until someone meets it: the look answers
    // TRUE, the read that follows meets and reaps it, and from then on the look answers FALSE.
    holder.Kill();
    EXPECT_EQ(holder.Join(), 128 + SIGKILL);
    EXPECT_TRUE(ViewRangeMayBeLocked(view, 10, 2));
    char buffer[16];
    DWORD got = 0;
    EXPECT_TRUE(ReadAt(file, 8, buffer, 16, &got));
    check(true);
    // A handle whose transfers check nothing meets no lock.
    ASSERT_TRUE(SetFileLockCheck(file, FALSE));
    EXPECT_FALSE(FileRangeMayBeLocked(file, 44, 8));
    EXPECT_FALSE(ViewRangeMayBeLocked(view, 44, 8));
    ASSERT_TRUE(SetFileLockCheck(file, TRUE));
    EXPECT_TRUE(ViewRangeMayBeLocked(view, 44, 8));
    CloseFileChangeView(view);
    CloseHandle(second);
    CloseHandle(file);

    // Without a table nothing can be told.
    WriteText(dir.Path("plain"), "p");
    HANDLE plain = OpenShared(dir.WPath("plain"));
    EXPECT_TRUE(FileRangeMayBeLocked(plain, 0, 1));
    FileChangeView* plainView = OpenFileChangeView(plain);
    ASSERT_NE(plainView, nullptr);
    EXPECT_TRUE(ViewRangeMayBeLocked(plainView, 0, 1));
    BOOL both = FALSE;
    uint64_t counter = 0;
    EXPECT_FALSE(ViewLockAndCounter(plainView, 0, 1, &both, &counter));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(both);
    CloseFileChangeView(plainView);
    CloseHandle(plain);
    EXPECT_TRUE(ViewRangeMayBeLocked(nullptr, 0, 1));
    EXPECT_TRUE(FileRangeMayBeLocked(reinterpret_cast<HANDLE>(uintptr_t{4000}), 0, 1));
}

} // namespace

// Unlocking many ranges in one call, in the table and on kernel locks: across batch bounds,
// with a repeated range and one never locked (both refused with ERROR_NOT_LOCKED while the
// rest goes), every released range free for another handle and for the holder again, and a
// range left out still held.
TEST(LockTable, UnlockingManyRangesAtOnceFreesExactlyThem) {
    for (const bool table : {true, false}) {
        SCOPED_TRACE(table ? "table" : "kernel");
        TempDir dir;
        WriteText(dir.Path("m"), std::string(64, 'm'));
        const std::u16string path = dir.WPath("m");
        HANDLE holder = table ? OpenInTable(path) : OpenShared(path);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        HANDLE other = OpenShared(path);
        ASSERT_EQ(InTable(other), table);
        constexpr uint64_t count = 600;
        std::vector<uint64_t> offsets;
        for (uint64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(Lock(holder, 12 * i + 8, 4)) << i;
            if (i != 300) offsets.push_back(12 * i + 8);
        }
        offsets.insert(offsets.begin() + 400, offsets[399]); // repeated
        offsets.insert(offsets.begin() + 100, 12 * count + 8); // never locked
        SetLastError(0);
        EXPECT_FALSE(UnlockFileRanges(holder, offsets.data(), offsets.size(), 4));
        EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = 12 * i + 8;
            if (i == 300) {
                EXPECT_FALSE(Lock(other, at, 4));
                EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
                EXPECT_TRUE(Unlock(holder, at, 4));
            }
            ASSERT_TRUE(Lock(other, at, 4)) << i;
            ASSERT_TRUE(Unlock(other, at, 4)) << i;
            ASSERT_TRUE(Lock(holder, at, 4)) << i;
        }
        offsets.assign(1, 8);
        for (uint64_t i = 1; i < count; ++i) offsets.push_back(12 * i + 8);
        EXPECT_TRUE(UnlockFileRanges(holder, offsets.data(), offsets.size(), 4));
        EXPECT_TRUE(Lock(other, 8 + 12 * 599, 4));
        CloseHandle(other);
        CloseHandle(holder);
    }
}

// Locks taken in a shuffled order, so that the table's ordered records and its tail interleave
// at every merge, and released in another shuffled order (one by one, then in batches as they
// come and in ascending order): another process meets exactly the held ones (reads and locks
// of each word, and of the free word beside it), and the holder's own handle refuses every
// range that overlaps one of its locks, before and after the releases.
TEST(LockTable, LocksInAnyOrderAreMetExactly) {
    TempDir dir;
    constexpr uint32_t words = 6000; // held: the even words, enough for many merges of the tail
    WriteText(dir.Path("s"), std::string(words * 4, '\0'));
    const std::u16string path = dir.WPath("s");
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < words; i += 2) order.push_back(i);
    std::mt19937 random(20261215);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<uint32_t> released(order.begin(), order.begin() + order.size() / 2);
    std::shuffle(released.begin(), released.end(), random);
    std::vector<bool> held(words, false);
    for (uint32_t i : order) held[i] = true;
    auto ownRefusals = [&](HANDLE file, const std::vector<bool>& locked) {
        for (uint32_t i = 0; i < words; i += 2) {
            if (!locked[i]) continue;
            if (Lock(file, i * 4, 4) || Lock(file, i * 4 + 3, 2)) return false;
            if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
            if (i > 0 && (Lock(file, i * 4 - 1, 2) || GetLastError() != ERROR_LOCK_VIOLATION)) return false;
        }
        return true;
    };
    Child holder([&](Child& self) {
        HANDLE file = OpenInTable(path);
        if (file == INVALID_HANDLE_VALUE) return 1;
        std::vector<bool> locked(words, false);
        for (uint32_t i : order) {
            if (!Lock(file, i * 4, 4)) return 2;
            locked[i] = true;
        }
        if (!ownRefusals(file, locked)) return 3;
        self.Signal();
        if (!self.Await()) return 4;
        // Half of them one by one, a quarter in one call as they come, a quarter in one call
        // in ascending order.
        const size_t half = released.size() / 2, threeQuarters = released.size() * 3 / 4;
        for (size_t k = 0; k < half; ++k)
            if (!Unlock(file, released[k] * 4, 4)) return 5;
        std::vector<uint64_t> offsets;
        for (size_t k = half; k < threeQuarters; ++k) offsets.push_back(released[k] * 4);
        if (!UnlockFileRanges(file, offsets.data(), offsets.size(), 4)) return 5;
        offsets.clear();
        for (size_t k = threeQuarters; k < released.size(); ++k) offsets.push_back(released[k] * 4);
        std::sort(offsets.begin(), offsets.end());
        if (!UnlockFileRanges(file, offsets.data(), offsets.size(), 4)) return 5;
        for (uint32_t i : released) locked[i] = false;
        if (!ownRefusals(file, locked)) return 6;
        for (uint32_t i : released)
            if (!Lock(file, i * 4 + 1, 2) || !Unlock(file, i * 4 + 1, 2)) return 7;
        self.Signal();
        if (!self.Await()) return 8;
        return 0;
    });
    ASSERT_TRUE(holder.Await());
    HANDLE watcher = OpenInTable(path);
    ASSERT_NE(watcher, INVALID_HANDLE_VALUE);
    auto expectExactly = [&](const std::vector<bool>& locked) {
        uint32_t word = 0;
        DWORD got = 0;
        for (uint32_t i = 0; i < words; ++i) {
            const bool readable = ReadAt(watcher, i * 4, &word, 4, &got) != FALSE;
            ASSERT_EQ(readable, !locked[i]) << i;
            if (!readable) {
                ASSERT_EQ(GetLastError(), ERROR_LOCK_VIOLATION) << i;
            }
            const bool lockable = Lock(watcher, i * 4 + 1, 1);
            ASSERT_EQ(lockable, !locked[i]) << i;
            if (lockable) {
                ASSERT_TRUE(Unlock(watcher, i * 4 + 1, 1)) << i;
            }
        }
    };
    expectExactly(held);
    holder.Signal();
    ASSERT_TRUE(holder.Await());
    for (uint32_t i : released) held[i] = false;
    expectExactly(held);
    holder.Signal();
    EXPECT_EQ(holder.Join(), 0);
    CloseHandle(watcher);
}

// Writes under way noted in a file's counter go with their handle: a writer killed inside its
// write is taken back at the next look at the counter by another handle (or when a new handle
// claims the dead one's place), while a live handle's stay until it takes them back itself or
// closes.  The counter's low bits stay where the writes moved them.
TEST(LockTable, AKilledWritersWritesUnderWayGoFromTheCounter) {
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "taken back by a read of the counter" : "taken back by the next attach");
        TempDir dir;
        WriteText(dir.Path("w"), "w");
        const std::u16string path = dir.WPath("w");
        HANDLE file = OpenInTable(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        HANDLE live = OpenInTable(path);
        ASSERT_NE(live, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(AddFileChangeCounter(live, FILE_COUNTER_WRITE + 2, nullptr));
        Child writer([&](Child& self) {
            HANDLE own = OpenInTable(path);
            if (own == INVALID_HANDLE_VALUE) return 1;
            if (!AddFileChangeCounter(own, FILE_COUNTER_WRITE + 2, nullptr)) return 2;
            self.Signal();
            self.Await();
            return 0;
        });
        ASSERT_TRUE(writer.Await());
        uint64_t value = 0;
        ASSERT_TRUE(GetFileChangeCounter(file, &value));
        EXPECT_EQ(value, 2 * FILE_COUNTER_WRITE + 4) << "both writers live";
        writer.Kill();
        EXPECT_EQ(writer.Join(), 128 + SIGKILL);
        if (!readFirst) {
            HANDLE next = OpenInTable(path); // claims the dead handle's place
            ASSERT_NE(next, INVALID_HANDLE_VALUE);
            CloseHandle(next);
        }
        ASSERT_TRUE(GetFileChangeCounter(file, &value));
        EXPECT_EQ(value, FILE_COUNTER_WRITE + 4) << "the killed writer's write is taken back, the live one's stays";
        ASSERT_TRUE(GetFileChangeCounter(file, &value));
        EXPECT_EQ(value, FILE_COUNTER_WRITE + 4);
        ASSERT_TRUE(AddFileChangeCounter(live, 2 - FILE_COUNTER_WRITE, &value));
        EXPECT_EQ(value, 6u);
        ASSERT_TRUE(AddFileChangeCounter(live, FILE_COUNTER_WRITE + 2, nullptr));
        CloseHandle(live); // closed inside a write: taken back as well
        ASSERT_TRUE(GetFileChangeCounter(file, &value));
        EXPECT_EQ(value, 8u);
        CloseHandle(file);
    }
}

// Additions through views of one handle from several threads at once (no guard taken): every
// write under way each thread notes is taken back by its own subtraction, so the counter ends
// where the writes' low bits moved it, and closing the handle takes nothing more from it.
TEST(LockTable, AViewsAdditionsFromManyThreadsKeepTheWritesUnderWayExact) {
    TempDir dir;
    WriteText(dir.Path("v"), "v");
    const std::u16string path = dir.WPath("v");
    HANDLE file = OpenInTable(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE writer = OpenInTable(path);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    constexpr int THREADS = 4, WRITES = 200000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            FileChangeView* view = OpenFileChangeView(writer);
            uint64_t value = 0;
            for (int i = 0; i < WRITES; ++i)
                if (!AddViewChangeCounter(view, FILE_COUNTER_WRITE + 2, &value) || value < FILE_COUNTER_WRITE ||
                    !AddViewChangeCounter(view, 2 - FILE_COUNTER_WRITE, nullptr) || !GetViewChangeCounter(view, &value))
                    ++failures;
            CloseFileChangeView(view);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    uint64_t value = 0;
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, uint64_t{4} * THREADS * WRITES);
    CloseHandle(writer); // takes back what its note still holds: nothing
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, uint64_t{4} * THREADS * WRITES);
    CloseHandle(file);
}

// The segment that a process's last handle removes stays with the process as a spare, and the
// next segment the process makes is that file under the new name: a new table of its file,
// with none of the old one's records or counter, with the new file's mode.  A forked child
// keeps no spare: it would stay behind its _exit.
TEST(LockTable, ASpareSegmentServesTheNextFileAsANewTable) {
    TempDir dir;
    // Sixteen files held in the table take every spare that earlier tests left to this process.
    std::vector<HANDLE> held;
    for (int i = 0; i < 16; ++i) {
        WriteText(dir.Path("held" + std::to_string(i)), "h");
        held.push_back(OpenInTable(dir.WPath("held" + std::to_string(i))));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    WriteText(dir.Path("old"), std::string(64, 'o'));
    WriteText(dir.Path("new"), std::string(64, 'n'));
    ASSERT_EQ(chmod(dir.Path("old").c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.Path("new").c_str(), 0640), 0);
    HANDLE old = OpenInTable(dir.WPath("old"));
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(AddFileChangeCounter(old, 6, nullptr));
    ASSERT_TRUE(Lock(old, 0, 8));
    struct stat was;
    ASSERT_EQ(stat(LockSegmentPath(dir.Path("old")).c_str(), &was), 0);
    CloseHandle(old);
    EXPECT_NE(access(LockSegmentPath(dir.Path("old")).c_str(), F_OK), 0) << "the last handle removes the segment's name";

    HANDLE file = OpenInTable(dir.WPath("new"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    struct stat made;
    ASSERT_EQ(stat(LockSegmentPath(dir.Path("new")).c_str(), &made), 0);
    EXPECT_EQ(made.st_ino, was.st_ino) << "the spare serves the next segment";
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    uint64_t value = 99;
    ASSERT_TRUE(GetFileChangeCounter(file, &value));
    EXPECT_EQ(value, 0u) << "the counter is the new file's";
    HANDLE other = OpenInTable(dir.WPath("new"));
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Lock(other, 0, 8)) << "a record of the old table is left";
    CloseHandle(other);
    CloseHandle(file);
    for (HANDLE h : held) CloseHandle(h);

    SharedFlag childPid;
    ASSERT_TRUE(childPid.Mapped());
    Child child([&](Child&) {
        childPid->store(static_cast<int>(getpid()));
        HANDLE own = OpenInTable(dir.WPath("new"));
        if (own == INVALID_HANDLE_VALUE) return 1;
        CloseHandle(own);
        return 0;
    });
    EXPECT_EQ(child.Join(), 0);
    const std::string spare = "quarn-locks-spare-" + std::to_string(childPid->load()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_NE(entry.path().filename().string().rfind(spare, 0), 0u) << "the child left " << entry.path();
}

// A segment that a killed process left for a file since deleted, whose inode number a new file
// reuses (made here by moving the old file's segment to the new file's name with the new file's
// identity in it, as the kernel's reuse of the number would leave it): the new file's first
// handle does not take it for its own but makes the table anew, with the new file's mode and
// a counter of its own, also when the old file's mode was another.
TEST(LockTable, AStaleSegmentOfAnEarlierFileWithTheInodeNumberIsReplaced) {
    HANDLE swept = INVALID_HANDLE_VALUE; // this process's sweep of unused segments is done first
    TempDir scratch;
    WriteText(scratch.Path("s"), "s");
    swept = OpenInTable(scratch.WPath("s"));
    ASSERT_NE(swept, INVALID_HANDLE_VALUE);
    CloseHandle(swept);
    for (const mode_t oldMode : {mode_t{0640}, mode_t{0600}}) {
        SCOPED_TRACE(oldMode == 0640 ? "same mode" : "another mode");
        TempDir dir;
        WriteText(dir.Path("old"), "old");
        WriteText(dir.Path("new"), "new");
        ASSERT_EQ(chmod(dir.Path("old").c_str(), oldMode), 0);
        ASSERT_EQ(chmod(dir.Path("new").c_str(), 0640), 0);
        const std::string oldSegment = LockSegmentPath(dir.Path("old")), newSegment = LockSegmentPath(dir.Path("new"));
        struct Remove {
            std::string path;
            ~Remove() { unlink(path.c_str()); }
        } removeOld{oldSegment}, removeNew{newSegment};
        unlink(newSegment.c_str());
        const std::u16string oldPath = dir.WPath("old");
        Child killed([&](Child& self) {
            HANDLE file = OpenInTable(oldPath);
            if (file == INVALID_HANDLE_VALUE) return 1;
            if (!AddFileChangeCounter(file, 1, nullptr) || !Lock(file, 0, 2)) return 2; // a change under way
            self.Signal();
            self.Await();
            return 0;
        });
        ASSERT_TRUE(killed.Await());
        // Marked in use as a handle marks it until it stands at the new name: once its holder is
        // dead, the first attach of any other process of this user (another test running beside
        // this one) would sweep it away.
        const int fd = HoldSegment(oldSegment, O_RDWR);
        ASSERT_GE(fd, 0);
        killed.Kill();
        EXPECT_EQ(killed.Join(), 128 + SIGKILL);
        ASSERT_EQ(unlink(dir.Path("old").c_str()), 0);
        ASSERT_EQ(rename(oldSegment.c_str(), newSegment.c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(dir.Path("new").c_str(), &st), 0);
        const uint64_t identity[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        ASSERT_EQ(pwrite(fd, identity, sizeof identity, 24), static_cast<ssize_t>(sizeof identity)); // after magic and sizes
        close(fd);

        HANDLE file = OpenInTable(dir.WPath("new"));
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the stale segment keeps the file off its table";
        uint64_t value = 99;
        ASSERT_TRUE(GetFileChangeCounter(file, &value));
        EXPECT_EQ(value, 0u) << "the counter is the new file's";
        struct stat segment;
        ASSERT_EQ(stat(newSegment.c_str(), &segment), 0);
        EXPECT_EQ(segment.st_mode & 07777, 0640u);
        EXPECT_TRUE(Lock(file, 0, 2));
        CloseHandle(file);
    }
}

// A lock looks only at the write announcements that the table lists as taken, not at every
// entry: an entry that names a live handle's write over the range but is not listed (made here
// from the entry a finished write leaves, its range still in place) does not stop the lock.
TEST(LockTable, ALockLooksOnlyAtTheAnnouncementsListedAsTaken) {
    TempDir dir;
    WriteText(dir.Path("a"), std::string(64, 'a'));
    const std::u16string path = dir.WPath("a");
    HANDLE writer = OpenInTable(path); // the file's first attached handle: slot 0
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HANDLE locker = OpenInTable(path);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    constexpr uint64_t at = 0x5A5A5A;
    ASSERT_TRUE(WriteAt(writer, at, "announce", 8));
    const std::string segment = ReadText(LockSegmentPath(dir.Path("a")));
    const uint64_t range[2] = {at, at + 8};
    size_t entry = std::string::npos;
    for (size_t i = 0; i + 24 <= segment.size() && entry == std::string::npos; i += 8)
        if (std::memcmp(segment.data() + i, range, sizeof range) == 0) entry = i;
    ASSERT_NE(entry, std::string::npos) << "the finished write's entry";
    const int fd = open(LockSegmentPath(dir.Path("a")).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint32_t owner = 1; // slot 0 + 1: the live writer
    ASSERT_EQ(pwrite(fd, &owner, sizeof owner, static_cast<off_t>(entry + 16)), static_cast<ssize_t>(sizeof owner));
    close(fd);
    EXPECT_TRUE(Lock(locker, at, 8)) << GetLastError();
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(ReadAt(writer, at, buffer, 8, &got));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    CloseHandle(locker);
    EXPECT_TRUE(ReadAt(writer, at, buffer, 8, &got));
    EXPECT_EQ(std::string(buffer, 8), "announce");
    CloseHandle(writer);
}

// A segment cut while its holder has it mapped (to nothing, into its header, to half): the
// holder's next lock, transfer, counter addition and close answer or fail with 33, never die
// of a touch past the segment's end.
TEST(LockTable, ASegmentCutUnderItsHolderFailsItsLocksWithoutACrash) {
    for (const int64_t cut : {int64_t{0}, int64_t{8}, int64_t{100}, int64_t{-1}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        TempDir dir;
        WriteText(dir.Path("c"), std::string(4096, 'c'));
        const std::u16string path = dir.WPath("c");
        Child holder([&](Child& self) {
            HANDLE own = OpenInTable(path);
            if (own == INVALID_HANDLE_VALUE || !Lock(own, 0, 4)) return 1;
            FileChangeView* view = OpenFileChangeView(own);
            uint64_t seen = 0;
            if (!GetViewChangeCounter(view, &seen) || !AddViewChangeCounter(view, 2, nullptr)) return 12;
            self.Signal();
            if (!self.Await()) return 2;
            if (Lock(own, 8, 4) || GetLastError() != ERROR_LOCK_VIOLATION) return 3;
            char buffer[8];
            DWORD got = 0;
            if (ReadAt(own, 16, buffer, 8, &got) || GetLastError() != ERROR_LOCK_VIOLATION) return 4;
            if (WriteAt(own, 16, "cut", 3) || GetLastError() != ERROR_LOCK_VIOLATION) return 5;
            uint64_t value = 0;
            if (AddFileChangeCounter(own, FILE_COUNTER_WRITE, &value) || GetLastError() != ERROR_LOCK_VIOLATION)
                return 6;
            if (GetFileChangeCounter(own, &value) || GetLastError() != ERROR_LOCK_VIOLATION) return 7;
            // A view that counted without the guard before the cut meets it the same way.
            if (AddViewChangeCounter(view, FILE_COUNTER_WRITE, &value) || GetLastError() != ERROR_LOCK_VIOLATION)
                return 10;
            if (GetViewChangeCounter(view, &value) || GetLastError() != ERROR_LOCK_VIOLATION) return 11;
            CloseFileChangeView(view);
            if (!FileRangeMayBeLocked(own, 16, 8)) return 8; // the checked read that follows refuses
            Unlock(own, 0, 4);
            CloseHandle(own);
            // The file serves a new handle with a new table afterwards.
            HANDLE again = OpenInTable(path);
            if (again == INVALID_HANDLE_VALUE || !Lock(again, 8, 4) || !ReadAt(again, 16, buffer, 8, &got) || got != 8)
                return 9;
            CloseHandle(again);
            return 0;
        });
        ASSERT_TRUE(holder.Await());
        const std::string segment = LockSegmentPath(dir.Path("c"));
        struct stat st;
        ASSERT_EQ(stat(segment.c_str(), &st), 0);
        ASSERT_EQ(truncate(segment.c_str(), cut >= 0 ? cut : st.st_size / 2), 0);
        holder.Signal();
        EXPECT_EQ(holder.Join(), 0);
        unlink(segment.c_str());
    }
}

// The same cut while two threads of the holder lock, read, write and unlock through handles of
// their own without pause: each meets the cut as a 33, none dies of it.
TEST(LockTable, ASegmentCutUnderBusyThreadsFailsTheirCallsWithoutACrash) {
    TempDir dir;
    WriteText(dir.Path("t"), std::string(4096, 't'));
    const std::u16string path = dir.WPath("t");
    Child holder([&](Child& self) {
        constexpr int threads = 2;
        HANDLE handles[threads];
        for (HANDLE& handle : handles)
            if ((handle = OpenInTable(path)) == INVALID_HANDLE_VALUE) return 1;
        std::atomic<int> running{0};
        std::atomic<bool> cut{false};
        int outcome[threads] = {};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                HANDLE own = handles[t];
                const uint64_t at = 64 * static_cast<uint64_t>(t);
                char buffer[16];
                DWORD got = 0;
                ++running;
                // Until a call answers 33; a bounded number of rounds once the cut was made.
                for (long round = 0, after = 0; after < 100000; ++round, after += cut.load() ? 1 : 0) {
                    bool ok = Lock(own, at, 16) && ReadAt(own, at, buffer, 16, &got) && WriteAt(own, at, "busy", 4) &&
                              Unlock(own, at, 16);
                    if (!ok) {
                        const DWORD error = GetLastError();
                        outcome[t] = error == ERROR_LOCK_VIOLATION ? 0 : 2;
                        if (error != ERROR_LOCK_VIOLATION)
                            std::fprintf(stderr, "thread %d: a call answered %u instead of 33\n", t,
                                         static_cast<unsigned>(error));
                        return;
                    }
                }
                outcome[t] = 3; // the cut was never met
            });
        while (running.load() < threads) sched_yield();
        self.Signal();
        if (!self.Await()) return 4;
        cut.store(true);
        for (std::thread& worker : workers) worker.join();
        for (HANDLE handle : handles) CloseHandle(handle);
        for (int t = 0; t < threads; ++t)
            if (outcome[t] != 0) return 10 + outcome[t];
        return 0;
    });
    ASSERT_TRUE(holder.Await());
    const std::string segment = LockSegmentPath(dir.Path("t"));
    ASSERT_EQ(truncate(segment.c_str(), 0), 0);
    holder.Signal();
    EXPECT_EQ(holder.Join(), 0);
    unlink(segment.c_str());
}

// Threads parked in the wait for the segment's mutex (another process holds it) when the
// segment is cut, whose waits the system then makes again on the page that is gone (their
// process is stopped and continued, as job control or a debugger does): each lock fails with
// 33, and the process lives.  Whatever moment each wait ends at, that is the answer.
TEST(LockTable, WaitsForTheMutexOfACutSegmentFailWithoutACrash) {
    constexpr int threads = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        WriteText(dir.Path("w"), std::string(4096, 'w'));
        const std::u16string path = dir.WPath("w");
        Child holder([&](Child& self) {
            HANDLE handles[threads];
            for (HANDLE& handle : handles)
                if ((handle = OpenInTable(path)) == INVALID_HANDLE_VALUE) return 1;
            self.Signal();
            if (!self.Await()) return 2; // the mutex is held
            const int answer = ParkedAcrossAStep(self, threads, [&](int t) { // the step: cut, stop, continue
                if (Lock(handles[t], 64 * static_cast<uint64_t>(t), 16)) return 3;
                return GetLastError() == ERROR_LOCK_VIOLATION ? 0 : 4;
            });
            for (HANDLE handle : handles) CloseHandle(handle);
            return answer != 0 ? 10 + answer : 0;
        });
        ASSERT_TRUE(holder.Await());
        const std::string segment = LockSegmentPath(dir.Path("w"));
        Child blocker([&](Child& self) {
            const int fd = open(segment.c_str(), O_RDWR);
            if (fd < 0) return 1;
            void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED) return 2;
            auto* mutex =
                reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(map) + platform_test::LockTableMutexOffset());
            const int rc = pthread_mutex_lock(mutex);
            if (rc != 0 && rc != EOWNERDEAD) return 3;
            self.Signal();
            self.Await();
            return 0; // ends holding it, its page gone by then
        });
        ASSERT_TRUE(blocker.Await());
        holder.Signal();
        ASSERT_TRUE(holder.Await());
        ASSERT_EQ(truncate(segment.c_str(), 0), 0);
        EXPECT_TRUE(holder.StopAndContinue());
        holder.Signal();
        EXPECT_EQ(holder.Join(), 0);
        blocker.Signal();
        EXPECT_EQ(blocker.Join(), 0);
        unlink(segment.c_str());
    }
}

namespace {

enum class Arrival { Ascending, Descending, Shuffled };

const char* ArrivalName(Arrival order) {
    return order == Arrival::Ascending ? "ascending" : order == Arrival::Descending ? "descending" : "shuffled";
}

// 0 to count - 1 in the order.
std::vector<uint32_t> Arrivals(Arrival order, uint32_t count, uint32_t seed) {
    std::vector<uint32_t> sequence(count);
    std::iota(sequence.begin(), sequence.end(), 0u);
    if (order == Arrival::Descending) std::reverse(sequence.begin(), sequence.end());
    if (order == Arrival::Shuffled) std::shuffle(sequence.begin(), sequence.end(), std::mt19937(seed));
    return sequence;
}

} // namespace

// Ranges of 1 to 5 bytes, every third byte a start, locked in ascending, descending and
// shuffled order of their starts by two handles of one process, against a plain model of each
// byte's holder: a range that overlaps a held byte (of the other handle or of the locker itself)
// is refused with 33, every other one is taken.  Half of the held ranges are given back in
// another order (a second unlock of one is refused with 158), and then one handle is closed:
// at each step another process meets exactly the bytes that the model holds (a lock of each
// byte), and the remaining handle can take every range that the closed one held.
TEST(LockTable, RangesInAnyOrderFromTwoHandlesFollowAPlainModel) {
    for (const Arrival order : {Arrival::Ascending, Arrival::Descending, Arrival::Shuffled}) {
        SCOPED_TRACE(ArrivalName(order));
        constexpr uint32_t starts = 3000, step = 3, bytes = starts * step + 8;
        TempDir dir;
        WriteText(dir.Path("o"), std::string(bytes, 'o'));
        const std::u16string path = dir.WPath("o");
        const std::string expected = dir.Path("expected"); // '1' for each held byte, empty at the end
        // The checker is forked before the file is opened here (see Child).
        Child checker([&](Child& self) {
            HANDLE file = OpenInTable(path);
            if (file == INVALID_HANDLE_VALUE) return 1;
            for (int round = 0; self.Await(); ++round) {
                const std::string held = ReadText(expected);
                if (held.empty()) return 0;
                if (held.size() != bytes) return 2;
                for (uint32_t b = 0; b < bytes; ++b) {
                    const bool locked = Lock(file, b, 1);
                    if (locked != (held[b] == '0')) return 10 + round;
                    if (locked ? !Unlock(file, b, 1) : GetLastError() != ERROR_LOCK_VIOLATION) return 20 + round;
                }
                self.Signal();
            }
            return 0;
        });
        HANDLE handles[2] = {OpenInTable(path), OpenInTable(path)};
        ASSERT_NE(handles[0], INVALID_HANDLE_VALUE);
        ASSERT_NE(handles[1], INVALID_HANDLE_VALUE);
        std::vector<int> holder(bytes, -1); // the model: which handle holds each byte
        struct Range {
            uint64_t offset, length;
            int by;
        };
        std::vector<Range> held;
        auto modelFree = [&](uint64_t offset, uint64_t length) {
            return std::all_of(holder.begin() + static_cast<std::ptrdiff_t>(offset),
                               holder.begin() + static_cast<std::ptrdiff_t>(offset + length),
                               [](int by) { return by < 0; });
        };
        auto mark = [&](const Range& range, int by) {
            std::fill_n(holder.begin() + static_cast<std::ptrdiff_t>(range.offset), range.length, by);
        };
        auto checked = [&]() {
            std::string text(bytes, '0');
            for (uint32_t b = 0; b < bytes; ++b)
                if (holder[b] >= 0) text[b] = '1';
            WriteText(expected, text);
            checker.Signal();
            return checker.Await();
        };
        std::mt19937 rng(20261217);
        for (const uint32_t i : Arrivals(order, starts, 96)) {
            const Range range{uint64_t{i} * step, 1 + rng() % 5, static_cast<int>(rng() % 2)};
            const bool free = modelFree(range.offset, range.length);
            ASSERT_EQ(Lock(handles[range.by], range.offset, range.length), free) << i;
            if (!free) {
                ASSERT_EQ(GetLastError(), ERROR_LOCK_VIOLATION) << i;
                continue;
            }
            mark(range, range.by);
            held.push_back(range);
        }
        ASSERT_GT(held.size(), starts / 2);
        ASSERT_TRUE(checked()) << checker.Join();
        std::shuffle(held.begin(), held.end(), rng);
        const size_t half = held.size() / 2;
        for (size_t k = 0; k < half; ++k) {
            ASSERT_TRUE(Unlock(handles[held[k].by], held[k].offset, held[k].length)) << k;
            mark(held[k], -1);
        }
        EXPECT_FALSE(Unlock(handles[held[0].by], held[0].offset, held[0].length));
        EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(half));
        ASSERT_TRUE(checked()) << checker.Join();
        CloseHandle(handles[0]);
        for (const Range& range : held)
            if (range.by == 0) mark(range, -1);
        ASSERT_TRUE(checked()) << checker.Join();
        for (const Range& range : held) {
            if (range.by != 0) continue;
            ASSERT_TRUE(Lock(handles[1], range.offset, range.length)) << range.offset;
            mark(range, 1);
        }
        ASSERT_TRUE(checked()) << checker.Join();
        CloseHandle(handles[1]);
        WriteText(expected, ""); // the end of the checks
        checker.Signal();
        EXPECT_EQ(checker.Join(), 0);
    }
}

// The records that a lock moves in the table, whatever the order of the locks: ascending ones
// are appended, and descending or shuffled ones move a few records around their place (and now
// and then spread a part of the array with room between its records), never a large part of
// the array at each lock or at every few of them.  And the records its search for that place
// reads: the handle's guide names the stride of the array where the place lies, so a search
// reads the two records around it and bisects it, never the whole array (whose bisection reads
// 14 to 15 records per lock here).  Counts, not times: the bounds hold on any machine.
TEST(LockTable, LocksInAnyOrderMoveAndReadFewRecordsEach) {
    constexpr uint32_t count = 50000;
    for (const Arrival order : {Arrival::Ascending, Arrival::Descending, Arrival::Shuffled}) {
        SCOPED_TRACE(ArrivalName(order));
        TempDir dir;
        WriteText(dir.Path("f"), std::string(64, 'f'));
        HANDLE file = OpenInTable(dir.WPath("f"));
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const uint64_t movedBefore = winimpl::TableRecordsMoved();
        const uint64_t searchedBefore = winimpl::TableRecordsSearched();
        for (const uint32_t i : Arrivals(order, count, 4)) ASSERT_TRUE(Lock(file, uint64_t{i} * 12 + 8, 4)) << i;
        const uint64_t moved = winimpl::TableRecordsMoved() - movedBefore;
        const uint64_t searched = winimpl::TableRecordsSearched() - searchedBefore;
        std::printf("%s: %.1f records moved and %.1f read by the search per lock\n", ArrivalName(order),
                    static_cast<double>(moved) / count, static_cast<double>(searched) / count);
        EXPECT_LE(moved, uint64_t{16} * count); // 186 shuffled and 224 descending when each merge moved the array
        EXPECT_LE(searched, uint64_t{8} * count); // at most 2 + 5 with the guide
        CloseHandle(file);
    }
}

// An attached handle's ranges that lie before the reserved bytes are kept by the table alone,
// ranges that reach into them by the handle as well.  Whichever keeps them, the handle's own
// ranges refuse an overlapping lock of the handle (33), an unlock must name a held range
// exactly (158 otherwise, and the range stays held: another handle still meets it), and a
// long range refuses a short lock far from its start.  Each case, by the handle and by a
// second handle of the process (another owner).
TEST(LockTable, AHandlesOwnRangesAreMetWhereverTheyAreKept) {
    TempDir dir;
    WriteText(dir.Path("f"), std::string(64, 'f'));
    HANDLE file = OpenInTable(dir.WPath("f"));
    HANDLE other = OpenInTable(dir.WPath("f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const uint64_t reserved = static_cast<uint64_t>(winimpl::reservedBase);
    auto refused = [](HANDLE h, uint64_t offset, uint64_t length) {
        return !Lock(h, offset, length) && GetLastError() == ERROR_LOCK_VIOLATION;
    };
    auto notLocked = [](HANDLE h, uint64_t offset, uint64_t length) {
        return !Unlock(h, offset, length) && GetLastError() == ERROR_NOT_LOCKED;
    };
    struct Case {
        const char* what;
        uint64_t offset, length;    // the held range
        uint64_t inside, insideLen; // a range over it
    };
    const Case cases[] = {
        {"short, before the reserved bytes", 1000, 4, 1002, 1},
        {"long, before the reserved bytes", 4096, uint64_t{1} << 30, 4096 + (uint64_t{1} << 29), 4},
        {"reaching into the reserved bytes", reserved - 8, 16, reserved - 12, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Lock(file, c.offset, c.length));
        EXPECT_TRUE(refused(file, c.offset, c.length));
        EXPECT_TRUE(refused(file, c.inside, c.insideLen));
        EXPECT_TRUE(refused(other, c.inside, c.insideLen));
        EXPECT_TRUE(notLocked(file, c.offset, c.length + 4));
        EXPECT_TRUE(notLocked(file, c.offset, c.length / 2));
        EXPECT_TRUE(notLocked(file, c.inside, c.insideLen));
        EXPECT_TRUE(notLocked(other, c.offset, c.length));
        EXPECT_TRUE(refused(other, c.inside, c.insideLen)); // still held after the refused unlocks
        const uint64_t past = c.offset + c.length;
        EXPECT_TRUE(Lock(file, past, 4)); // next to it: free
        EXPECT_TRUE(Unlock(file, past, 4));
        const uint64_t offsets[] = {c.offset, c.inside};
        EXPECT_FALSE(UnlockFileRanges(file, offsets, 2, static_cast<DWORD>(c.length)));
        EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
        EXPECT_TRUE(notLocked(file, c.offset, c.length)); // the first was given back
        ASSERT_TRUE(Lock(other, c.inside, c.insideLen));
        EXPECT_TRUE(Unlock(other, c.inside, c.insideLen));
    }
    // A range that reaches into the reserved bytes and one before them that it overlaps, in
    // both orders.
    ASSERT_TRUE(Lock(file, reserved - 8, 16));
    EXPECT_TRUE(refused(file, reserved - 10, 4));
    EXPECT_TRUE(Unlock(file, reserved - 8, 16));
    ASSERT_TRUE(Lock(file, reserved - 10, 4));
    EXPECT_TRUE(refused(file, reserved - 8, 16));
    EXPECT_TRUE(notLocked(file, reserved - 10, 2));
    EXPECT_TRUE(Unlock(file, reserved - 10, 4));
    CloseHandle(other);
    CloseHandle(file);
}
