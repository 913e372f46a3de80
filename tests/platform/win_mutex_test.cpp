// Named mutexes: sharing by name across processes, per-thread recursive ownership, time-outs,
// foreign releases, abandonment by ended threads and killed processes, the end of a mutex with
// its last handle, initial ownership and mappings released with their handles.
#include "platform/mutexowner.h"
#include "platform/testhooks.h"
#include "private_shm.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace wintest;

namespace {

// A mutex name unique to this process and test; its shared object is removed afterwards.
class MutexName {
public:
    explicit MutexName(const std::string& tag)
        : name_(U16("Global\\quarn-test/" + std::to_string(getpid()) + "/" + tag)) {
        platform_test::RemoveNamedMutex(name_.c_str());
    }
    ~MutexName() { platform_test::RemoveNamedMutex(name_.c_str()); }
    const char16_t* c_str() const { return name_.c_str(); }

private:
    std::u16string name_;
};

// The result of a wait with the given time-out made by a new thread, which then ends
// (releasing first when it acquired, so that nothing is abandoned).
DWORD WaitFromOtherThread(HANDLE mutex, DWORD milliseconds) {
    DWORD result = 0;
    std::thread([&] {
        result = WaitForSingleObject(mutex, milliseconds);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
    }).join();
    return result;
}

TEST(WinMutex, OneNameIsOneMutexInEveryProcess) {
    MutexName name("shared");
    HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE again = CreateMutexW(nullptr, TRUE, name.c_str()); // existed: no initial ownership
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitFromOtherThread(first, 0), WAIT_OBJECT_0);

    Child child([&](Child& self) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        if (mutex == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
        if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 2;
        self.Signal();
        self.Await();
        if (!ReleaseMutex(mutex)) return 3;
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(child.Await());
    // Held by the child: a 0 ms wait times out at once, a finite wait after its time.
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    const DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(first, 60), WAIT_TIMEOUT);
    const DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 59u);
    EXPECT_LT(waited, 5000u); // a finite wait ends
    // Releasing what the child owns is refused.
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    child.Signal();
    ASSERT_TRUE(child.Await());
    EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(again)); // any handle of the owner thread releases
    child.Signal();
    EXPECT_EQ(child.Join(), 0);
    CloseHandle(first);
    CloseHandle(again);
}

TEST(WinMutex, OwnershipIsPerThreadAndRecursive) {
    MutexName name("recursive");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str()); // created: owned once
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 10), WAIT_OBJECT_0);
    BOOL foreignRelease = TRUE;
    DWORD foreignError = 0;
    std::thread([&] {
        foreignRelease = ReleaseMutex(mutex);
        foreignError = GetLastError();
    }).join();
    EXPECT_FALSE(foreignRelease);
    EXPECT_EQ(foreignError, ERROR_NOT_OWNER);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_TIMEOUT); // still held once more
    }
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

#ifndef NDEBUG
// The owner query of the debug assertions: true for the owning thread only, through every
// recursion, and after an abandonment for the thread that took the mutex over.
TEST(WinMutex, OwnedByThisThreadFollowsTheOwner) {
    MutexName name("owned");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(MutexOwnedByThisThread(mutex)); // the initial ownership
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    BOOL other = TRUE;
    std::thread([&] { other = MutexOwnedByThisThread(mutex); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(MutexOwnedByThisThread(mutex)); // held once more
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(MutexOwnedByThisThread(mutex));
    std::thread([&] {
        WaitForSingleObject(mutex, INFINITE);
        other = MutexOwnedByThisThread(mutex);
    }).join(); // ends owning it
    EXPECT_TRUE(other);
    EXPECT_FALSE(MutexOwnedByThisThread(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_TRUE(MutexOwnedByThisThread(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(MutexOwnedByThisThread(mutex));
    EXPECT_FALSE(MutexOwnedByThisThread(nullptr));
    CloseHandle(mutex);
}
#endif

TEST(WinMutex, AbandonedByAKilledProcess) {
    MutexName name("killed");
    Child child([&](Child& self) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        WaitForSingleObject(mutex, INFINITE);
        WaitForSingleObject(mutex, INFINITE); // owned twice
        self.Signal();
        self.Await();
        return 0;
    });
    ASSERT_TRUE(child.Await());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    child.Kill();
    EXPECT_EQ(child.Join(), 128 + SIGKILL);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    // The caller now owns it, once.
    EXPECT_EQ(WaitFromOtherThread(mutex, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A release wakes one sleeping waiter; when that waiter's process is killed before it takes the
// mutex, the mutex is free and nobody wakes the others.  A waiter must still take it, whether
// its wait has a time-out or none.
TEST(WinMutex, AWaiterTakesAFreeMutexWhoseWakeWasLost) {
    for (const DWORD timeout : {DWORD(30000), INFINITE}) {
        SCOPED_TRACE(timeout);
        MutexName name("lostwake");
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        // As if a thread of another process held it.
        ASSERT_TRUE(platform_test::StoreMutexWordWithoutWake(mutex, 0x1234));
        std::atomic<DWORD> result{WAIT_FAILED};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            result = WaitForSingleObject(mutex, timeout);
            if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the waiter sleeps
        EXPECT_FALSE(done);
        ASSERT_TRUE(platform_test::StoreMutexWordWithoutWake(mutex, 0)); // the wake went to the dead
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(done) << "the waiter still sleeps on a free mutex";
        if (!done && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
            // Taken with no waiter on record: mark one (FUTEX_WAITERS) so that the release wakes it.
            platform_test::StoreMutexWordWithoutWake(mutex, static_cast<uint32_t>(gettid()) | 0x80000000u);
            ReleaseMutex(mutex);
        }
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0);
        CloseHandle(mutex);
    }
}

TEST(WinMutex, AbandonedByAnEndedThreadEvenAfterItsHandleWasClosed) {
    MutexName name("thread");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    DWORD whileAlive = 0;
    std::thread owner([&] {
        HANDLE own = CreateMutexW(nullptr, FALSE, name.c_str());
        WaitForSingleObject(own, INFINITE);
        CloseHandle(own); // closing does not release
        whileAlive = WaitFromOtherThread(mutex, 0);
    });
    owner.join();
    EXPECT_EQ(whileAlive, WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // A finite wait from another thread sees the abandoned state too.
    std::thread([&] { WaitForSingleObject(mutex, INFINITE); }).join();
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(WinMutex, NamesOfAnyLengthAndUnnamedMutexes) {
    MutexName longName(std::string(2000, 'n') + "/with/slashes\\and\\backslashes");
    MutexName otherName(std::string(2000, 'n') + "/with/slashes\\and\\backslashes.");
    HANDLE a = CreateMutexW(nullptr, TRUE, longName.c_str());
    HANDLE b = CreateMutexW(nullptr, FALSE, otherName.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitFromOtherThread(b, 0), WAIT_OBJECT_0); // a different mutex
    EXPECT_EQ(WaitFromOtherThread(a, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(a));
    CloseHandle(a);
    CloseHandle(b);

    HANDLE unnamed = CreateMutexW(nullptr, TRUE, nullptr);
    HANDLE second = CreateMutexW(nullptr, FALSE, u"");
    ASSERT_NE(unnamed, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WaitFromOtherThread(unnamed, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitFromOtherThread(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(unnamed));
    CloseHandle(unnamed);
    CloseHandle(second);

    const char16_t lone[] = {u'm', 0xDC00, 0};
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, lone), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinMutex, ARemovedObjectIsCreatedAfresh) {
    MutexName name("removed");
    HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(platform_test::RemoveNamedMutex(name.c_str()));
    HANDLE second = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitFromOtherThread(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(first));
    CloseHandle(first);
    CloseHandle(second);
}

// Another process that holds a handle cuts the mutex's object under this one's mapping, while
// this process owns the mutex or not: its waits and releases fail with ERROR_INVALID_HANDLE
// instead of a bus error, and its handle closes.
TEST(WinMutex, AnObjectCutUnderItsMappingFailsTheWaitsAndReleases) {
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned" : "not owned");
        MutexName name("cut");
        HANDLE mutex = CreateMutexW(nullptr, owned, name.c_str());
        ASSERT_NE(mutex, nullptr);
        const std::string object = platform_test::NamedMutexObjectPath(name.c_str());
        Child cutter([&](Child& self) {
            HANDLE own = CreateMutexW(nullptr, FALSE, name.c_str());
            if (own == nullptr) return 1;
            if (truncate(object.c_str(), 0) != 0) return 2;
            self.Signal();
            self.Await();
            CloseHandle(own);
            return 0;
        });
        ASSERT_TRUE(cutter.Await());
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitFromOtherThread(mutex, 50), WAIT_FAILED);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(CloseHandle(mutex));
        cutter.Signal();
        EXPECT_EQ(cutter.Join(), 0);
    }
}

// Threads parked in waits for a mutex that another process owns when its object is cut, whose
// waits the system then makes again on the page that is gone (their process is stopped and
// continued, as job control or a debugger does): each wait fails with ERROR_INVALID_HANDLE,
// and the process lives.  Whatever moment each wait ends at, that is the answer.
TEST(WinMutex, WaitsOnAnObjectCutUnderThemFailWithoutACrash) {
    constexpr int threads = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        MutexName name("cut-waits");
        Child owner([&](Child& self) {
            if (CreateMutexW(nullptr, TRUE, name.c_str()) == nullptr) return 1;
            self.Signal();
            self.Await();
            return 0; // ends owning it, its object gone by then
        });
        ASSERT_TRUE(owner.Await());
        Child waiting([&](Child& self) {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            if (mutex == nullptr) return 1;
            const int answer = ParkedAcrossAStep(self, threads, [&](int) { // the step: cut, stop, continue
                if (WaitForSingleObject(mutex, INFINITE) != WAIT_FAILED) return 2;
                return GetLastError() == ERROR_INVALID_HANDLE ? 0 : 3;
            });
            CloseHandle(mutex);
            return answer != 0 ? 10 + answer : 0;
        });
        ASSERT_TRUE(waiting.Await());
        ASSERT_EQ(truncate(platform_test::NamedMutexObjectPath(name.c_str()).c_str(), 0), 0);
        EXPECT_TRUE(waiting.StopAndContinue());
        waiting.Signal();
        EXPECT_EQ(waiting.Join(), 0);
        owner.Signal();
        EXPECT_EQ(owner.Join(), 0);
    }
}

// A mutex lives while some process holds a handle to it, as on Windows: a process that took it
// and closed its handle while its thread lives leaves nothing owned for later openers once no
// handle is left, but stays the owner while another process keeps a handle open.
TEST(WinMutex, AMutexEndsWithItsLastHandleEvenWhileOwned) {
    MutexName name("last-handle");
    for (bool keepOpen : {false, true}) {
        HANDLE kept = keepOpen ? CreateMutexW(nullptr, FALSE, name.c_str()) : nullptr;
        Child owner([&](Child& self) {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
            CloseHandle(mutex); // without releasing
            self.Signal();
            self.Await(); // the owner thread lives on
            return 0;
        });
        ASSERT_TRUE(owner.Await());
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        if (keepOpen) {
            EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_SUCCESS); // a new mutex
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(mutex));
        }
        owner.Signal();
        EXPECT_EQ(owner.Join(), 0);
        if (keepOpen) {
            EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
            EXPECT_TRUE(ReleaseMutex(mutex));
            CloseHandle(kept);
        }
        CloseHandle(mutex);
    }
}

bool ShmEmpty() {
    DIR* dir = opendir("/dev/shm");
    bool empty = true;
    while (dirent* entry = readdir(dir)) empty = empty && entry->d_name[0] == '.';
    closedir(dir);
    return empty;
}

// A mutex created with initial ownership is owned before any other process can open it: in a
// private /dev/shm another process opens each new mutex as soon as its object appears and
// tries to take it.
TEST(WinMutex, InitialOwnershipPrecedesVisibility) {
    ExpectPassesWithPrivateShm("initial ownership", "1m", []() -> int {
        constexpr int rounds = 200;
        struct Shared {
            std::atomic<int> round;
            std::atomic<int> pollerDone;
            bool acquired[rounds];
        };
        auto* shared = static_cast<Shared*>(
            mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        new (shared) Shared{};
        auto nameOf = [](int r) { return U16("Global\\quarn-test/initial/" + std::to_string(r)); };
        Child poller([&](Child&) {
            for (int r = 0; r < rounds; ++r) {
                while (shared->round.load() < r || ShmEmpty()) std::this_thread::yield();
                HANDLE mutex = CreateMutexW(nullptr, FALSE, nameOf(r).c_str());
                if (mutex == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
                if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
                    shared->acquired[r] = true;
                    ReleaseMutex(mutex);
                }
                CloseHandle(mutex);
                shared->pollerDone.store(r + 1);
            }
            return 0;
        });
        int violations = 0;
        for (int r = 0; r < rounds; ++r) {
            shared->round.store(r);
            HANDLE mutex = CreateMutexW(nullptr, TRUE, nameOf(r).c_str());
            if (mutex == nullptr || GetLastError() != ERROR_SUCCESS) return 2;
            while (shared->pollerDone.load() <= r) std::this_thread::yield();
            violations += shared->acquired[r];
            if (!ReleaseMutex(mutex)) return 3;
            CloseHandle(mutex);
            platform_test::RemoveNamedMutex(nameOf(r).c_str());
        }
        if (poller.Join() != 0) return 4;
        return violations == 0 ? 0 : 5;
    });
}

int MappingCount() {
    std::istringstream maps(ReadText("/proc/self/maps"));
    int lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

// Closing the last handle of a mutex unmaps it (a process has a limited number of mappings,
// about 65 500); the names go with their last handles.
TEST(WinMutex, MappingsAreReleasedWithTheirLastHandle) {
    ExpectPassesWithPrivateShm("many names", "8m", []() -> int {
        const int before = MappingCount();
        // Two handles in three are closed while still owned, as the engine leaves its first-opener
        // mutex at every close of a database; the same names come round again.
        for (int i = 0; i < 600; ++i) {
            const std::u16string name = U16("Global\\quarn-test/many/" + std::to_string(i % 300));
            HANDLE mutex = CreateMutexW(nullptr, i % 3 != 2, name.c_str());
            if (mutex == nullptr) return 1;
            if (i % 3 == 0 && !ReleaseMutex(mutex)) return 2;
            if (i % 3 == 2 && WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 6;
            if (!CloseHandle(mutex)) return 3;
        }
        if (MappingCount() > before + 20) return 4;
        DIR* dir = opendir("/dev/shm");
        int entries = 0;
        while (dirent* entry = readdir(dir)) entries += entry->d_name[0] != '.';
        closedir(dir);
        return entries == 0 ? 0 : 5;
    });
}


// Plants a regular file under the object path of a mutex name, with the given mode, owned by
// `uid` (made by a child that takes that user when it differs from this process's).
bool PlantObject(const std::string& path, mode_t mode, uid_t uid) {
    Child child([&](Child&) {
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) return 2;
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
        if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, 4096) != 0) return 3;
        close(fd);
        return 0;
    });
    return child.Join() == 0;
}

// An object that another user made, or that others may write, is never used: whoever could
// write it could truncate it under the processes that map it or break its exclusion.  Taking
// another user needs root.
TEST(WinMutex, AnObjectOthersCanWriteOrOfAnotherOwnerIsRefused) {
    ASSERT_EQ(geteuid(), 0u) << "planting an object of another owner needs root";
    struct Case {
        const char* tag;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {{"world-writable", 0666, geteuid()},
                          {"other-owner", 0600, 65534},
                          {"other-owner-readonly", 0644, 65534}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        MutexName name(c.tag);
        const std::string object = platform_test::NamedMutexObjectPath(name.c_str());
        ASSERT_TRUE(PlantObject(object, c.mode, c.owner));
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        struct stat st;
        EXPECT_EQ(stat(object.c_str(), &st), 0) << "the planted object is left alone";
    }
}

// New objects are never writable by others, whatever the umask.
TEST(WinMutex, NewObjectsAreNotWritableByOthers) {
    MutexName name("umask");
    const mode_t previous = umask(0);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    umask(previous);
    ASSERT_NE(mutex, nullptr);
    struct stat st;
    ASSERT_EQ(stat(platform_test::NamedMutexObjectPath(name.c_str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    CloseHandle(mutex);
}

// The mutex of a file is named from the identity of the file's folder, so a folder made anew
// under the same path gives new names, and one who cannot enter the folder cannot tell them.
TEST(WinMutex, NamesOfFileMutexesAreKeyedWithTheirFolder) {
    std::string before, after;
    std::u16string name;
    {
        TempDir dir;
        name = U16("Global\\") + dir.WPath("db.qsc");
        before = platform_test::NamedMutexObjectPath(name.c_str());
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(mutex, nullptr);
        HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        CloseHandle(again);
        CloseHandle(mutex);
        std::filesystem::remove_all(dir.Path());
        std::filesystem::create_directories(dir.Path());
        after = platform_test::NamedMutexObjectPath(name.c_str());
    }
    EXPECT_NE(before, after);
    const std::string unkeyed = platform_test::NamedMutexObjectPath(name.c_str()); // folder gone
    EXPECT_NE(before, unkeyed);
}

} // namespace
