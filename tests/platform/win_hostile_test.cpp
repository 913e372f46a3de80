// The platform layer under hostile or exhausted shared state, forks, threads and races: locks
// stay mandatory and no process dies whatever another local user does to /dev/shm; a full
// /dev/shm gives error codes; handles inherited by a forked child are invalid there; the check
// of a transfer and the transfer are one step; one handle's pointer serves several threads.
#include "platform/testhooks.h"
#include "private_shm.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <thread>
#include <vector>

using namespace wintest;

namespace {

// Names in /dev/shm other than . and ..
std::vector<std::string> ShmEntries() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// What another local user can do to a world-writable object in /dev/shm: the name that a
// machine-wide lock-count table would have.
const char* const kTablePath = "/dev/shm/quarnstore-lock-table-v1";

void FillTable(int byte) {
    int fd = open(kTablePath, O_RDWR | O_CREAT, 0666);
    std::vector<unsigned char> data(256 * 1024, static_cast<unsigned char>(byte));
    (void)!pwrite(fd, data.data(), data.size(), 0);
    close(fd);
}

struct HostileState {
    const char* name;
    std::function<void()> beforeLock; // applied before another process takes its lock
    std::function<void()> afterLock;  // applied while it holds the lock
};

// A process holds a lock while the shared state is made hostile: this process's reads and
// writes over the range keep failing with 33, nobody dies, and the lock ends with its holder.
TEST(WinHostile, LocksStayMandatoryWhateverHappensToSharedMemory) {
    const std::vector<HostileState> states = {
        {"untouched", [] {}, [] {}},
        {"zeroed while held", [] {}, [] { FillTable(0); }},
        {"all 0xFF before the lock", [] { FillTable(0xFF); }, [] {}},
        {"removed while held", [] {}, [] { unlink(kTablePath); }},
        {"truncated to 0 while held", [] {}, [] { close(open(kTablePath, O_RDWR | O_CREAT | O_TRUNC, 0666)); }},
    };
    for (const HostileState& state : states) {
        ExpectPassesWithPrivateShm(state.name, "4m", [&]() -> int {
            TempDir dir;
            WriteText(dir.Path("f"), std::string(256, 'f'));
            const std::u16string path = dir.WPath("f");
            HANDLE checker = OpenShared(path);
            char buffer[64];
            DWORD got = 0;
            if (!ReadAt(checker, 0, buffer, 64, &got)) return 1; // the layer is set up in this process
            state.beforeLock();
            Child holder([&](Child& self) {
                HANDLE file = OpenShared(path);
                if (!LockFile(file, 0, 0, 64, 0)) return 1;
                self.Signal();
                self.Await();
                return 0; // ends normally while holding the lock
            });
            if (!holder.Await()) return 2;
            state.afterLock();
            if (ReadAt(checker, 0, buffer, 64, &got) || GetLastError() != ERROR_LOCK_VIOLATION) return 3;
            if (WriteAt(checker, 8, "intruder", 8) || GetLastError() != ERROR_LOCK_VIOLATION) return 4;
            HANDLE late = OpenShared(path); // a handle opened after the damage is refused too
            if (ReadAt(late, 60, buffer, 8, &got) || GetLastError() != ERROR_LOCK_VIOLATION) return 5;
            if (!ReadAt(late, 64, buffer, 64, &got) || got != 64) return 6;
            holder.Signal();
            if (holder.Join() != 0) return 7;
            if (!ReadAt(checker, 0, buffer, 64, &got) || got != 64 || !WriteAt(late, 8, "released", 8)) return 8;
            CloseHandle(late);
            CloseHandle(checker);
            // Nothing of the locks is left behind in shared memory by a holder that ended.
            if (std::string(state.name) == "untouched" && !ShmEntries().empty()) return 9;
            return 0;
        });
    }
}

// A full /dev/shm: creating a named mutex reports 112, locks still work, nobody dies.
TEST(WinHostile, AFullSharedMemoryGivesErrorCodes) {
    ExpectPassesWithPrivateShm("full /dev/shm", "64k", []() -> int {
        int fill = open("/dev/shm/filler", O_RDWR | O_CREAT, 0600);
        std::vector<char> block(4096, 'x');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
        if (CreateMutexW(nullptr, FALSE, u"Global\\quarn-test/full") != nullptr) return 1;
        if (GetLastError() != ERROR_DISK_FULL) return 2;
        if (CreateMutexW(nullptr, TRUE, u"Global\\quarn-test/full-owned") != nullptr) return 3;
        TempDir dir;
        WriteText(dir.Path("f"), std::string(64, 'f'));
        HANDLE a = OpenShared(dir.WPath("f"));
        HANDLE b = OpenShared(dir.WPath("f"));
        if (!LockFile(a, 0, 0, 10, 0)) return 4;
        char buffer[10];
        DWORD got = 0;
        if (ReadAt(b, 0, buffer, 10, &got) || GetLastError() != ERROR_LOCK_VIOLATION) return 5;
        CloseHandle(a);
        CloseHandle(b);
        // Once there is room again, the mutex can be created.
        unlink("/dev/shm/filler");
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\quarn-test/full");
        if (mutex == nullptr || WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return 6;
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return 0;
    });
}

// Handles inherited by a forked child are invalid there: it can neither release the parent's
// locks nor use or close its handles; the parent's locks and mutexes are as before.
TEST(WinHostile, AForkedChildCannotUseInheritedHandles) {
    TempDir dir;
    WriteText(dir.Path("f"), std::string(64, 'f'));
    const std::u16string path = dir.WPath("f");
    HANDLE file = OpenShared(path);
    ASSERT_TRUE(LockFile(file, 0, 0, 16, 0));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    Child child([&](Child&) {
        char buffer[16];
        DWORD got = 0;
        if (UnlockFile(file, 0, 0, 16, 0) || GetLastError() != ERROR_INVALID_HANDLE) return 1;
        if (ReadAt(file, 0, buffer, 16, &got) || GetLastError() != ERROR_INVALID_HANDLE) return 2;
        if (LockFile(file, 32, 0, 4, 0) || GetLastError() != ERROR_INVALID_HANDLE) return 3;
        if (WaitForSingleObject(mutex, 0) != WAIT_FAILED || GetLastError() != ERROR_INVALID_HANDLE) return 4;
        if (CloseHandle(file) || GetLastError() != ERROR_INVALID_HANDLE) return 5;
        // The child's own handles work, with handle values of their own.
        HANDLE own = OpenShared(path);
        if (own == INVALID_HANDLE_VALUE || own == file || own == mutex) return 6;
        if (ReadAt(own, 0, buffer, 16, &got) || GetLastError() != ERROR_LOCK_VIOLATION) return 7;
        if (!ReadAt(own, 16, buffer, 16, &got) || got != 16) return 8;
        return CloseHandle(own) ? 0 : 9;
    });
    EXPECT_EQ(child.Join(), 0);
    HANDLE other = OpenShared(path);
    char buffer[16];
    DWORD got = 0;
    EXPECT_FALSE(ReadAt(other, 0, buffer, 16, &got));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(UnlockFile(file, 0, 0, 16, 0));
    EXPECT_TRUE(ReadAt(other, 0, buffer, 16, &got));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(other);
    CloseHandle(file);
    CloseHandle(mutex);
}

// Two threads reading records through one handle's pointer get every record exactly once.
TEST(WinHostile, ThreadsSharingAPointerReadEachRecordOnce) {
    TempDir dir;
    constexpr uint32_t records = 20000;
    std::vector<uint32_t> data(records);
    for (uint32_t i = 0; i < records; ++i) data[i] = i;
    WriteText(dir.Path("r"), std::string(reinterpret_cast<const char*>(data.data()), records * 4));
    HANDLE file = OpenShared(dir.WPath("r"));
    std::vector<uint32_t> seen[2];
    auto reader = [&](int which) {
        uint32_t record;
        DWORD got = 0;
        while (ReadFile(file, &record, 4, &got, nullptr) && got == 4) seen[which].push_back(record);
    };
    std::thread first(reader, 0), second(reader, 1);
    first.join();
    second.join();
    std::vector<uint32_t> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, data);
    CloseHandle(file);
}

// The lock check and the transfer are one step.  A locking writer rewrites a block in two
// halves while an unlocked reader reads it: the reader sees either a lock violation or a
// whole block.  A locking reader reads its block twice while an unlocked writer writes over
// it: the two reads agree.  Each race runs for a bounded time between two processes.
TEST(WinHostile, LockCheckAndTransferAreAtomic) {
    constexpr DWORD block = 128 * 1024;
    const auto runFor = std::chrono::milliseconds(700);
    TempDir dir;
    WriteText(dir.Path("h"), std::string(block, 'a'));
    const std::u16string path = dir.WPath("h");
    SharedFlag stop;
    ASSERT_TRUE(stop.Mapped());

    // A locked writer against an unlocked reader.
    Child writer([&](Child&) {
        HANDLE file = OpenShared(path);
        std::vector<char> data(block);
        for (int round = 0; stop->load() == 0; ++round) {
            if (!LockFile(file, 0, 0, block, 0)) continue;
            memset(data.data(), 'a' + round % 26, block);
            if (!WriteAt(file, 0, data.data(), block / 2) ||
                !WriteAt(file, block / 2, data.data() + block / 2, block / 2))
                return 1;
            if (!UnlockFile(file, 0, 0, block, 0)) return 2;
        }
        return 0;
    });
    {
        HANDLE file = OpenShared(path);
        ExpectNoTornReads(file, block, runFor);
        stop->store(1);
        CloseHandle(file);
    }
    EXPECT_EQ(writer.Join(), 0);

    // An unlocked writer against a locked reader.
    stop->store(0);
    Child intruder([&](Child&) {
        HANDLE file = OpenShared(path);
        std::vector<char> data(block);
        for (int round = 0; stop->load() == 0; ++round) {
            memset(data.data(), 'A' + round % 26, block);
            WriteAt(file, 0, data.data(), block);
        }
        return 0;
    });
    {
        HANDLE file = OpenShared(path);
        ExpectLockedReadsAgree(file, block, runFor);
        stop->store(1);
        CloseHandle(file);
    }
    EXPECT_EQ(intruder.Join(), 0);
}

} // namespace
