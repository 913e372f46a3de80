// Helpers of the platform tests: per-process temporary folders, UTF-16 literals from 8-bit
// text, forked child processes that step in lock-step with the test through pipes, and
// positioned reads and writes.
#pragma once

#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wintest {

constexpr DWORD RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SHARE_RW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens (by default) an existing file with the given access and sharing.
inline HANDLE OpenFile(const std::u16string& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens (by default) an existing file for reading and writing, shared for both.
inline HANDLE OpenShared(const std::u16string& path, DWORD disposition = OPEN_EXISTING) {
    return OpenFile(path, RW, SHARE_RW, disposition);
}

inline std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A fresh folder named after the process and a counter, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quarn-plat-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Path(const std::string& name = "") const {
        return name.empty() ? path_.string() : (path_ / name).string();
    }
    std::u16string WPath(const std::string& name = "") const { return U16(Path(name)); }

private:
    std::filesystem::path path_;
};

// A flag shared with forked children (a page mapped shared and anonymous), 0 at first.
class SharedFlag {
public:
    SharedFlag()
        : flag_(static_cast<std::atomic<int>*>(
              mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (flag_ == MAP_FAILED) flag_ = nullptr;
        if (flag_) new (flag_) std::atomic<int>(0);
    }
    ~SharedFlag() {
        if (flag_) munmap(flag_, sizeof(std::atomic<int>));
    }
    SharedFlag(const SharedFlag&) = delete;
    SharedFlag& operator=(const SharedFlag&) = delete;
    bool Mapped() const { return flag_ != nullptr; }
    std::atomic<int>* operator->() const { return flag_; }

private:
    std::atomic<int>* flag_;
};

// A forked process running `body`; the body's result is its exit code.  Parent and child
// exchange single-byte steps through two pipes.  The child must be forked before the test
// opens files whose locks it examines, since an inherited descriptor shares its locks.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        if (pipe(toChild_) != 0 || pipe(toParent_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            inChild_ = true;
            close(toChild_[1]);
            close(toParent_[0]);
            int code = body(*this);
            _exit(code);
        }
        close(toChild_[0]);
        close(toParent_[1]);
    }
    ~Child() {
        if (pid_ > 0 && !joined_) {
            kill(pid_, SIGKILL);
            Join();
        }
        close(toChild_[1]);
        close(toParent_[0]);
    }
    // Tells the other side to go on.
    void Signal() {
        char step = 1;
        (void)!write(inChild_ ? toParent_[1] : toChild_[1], &step, 1);
    }
    // Waits for the other side's signal; false when the other side is gone.
    bool Await() {
        char step;
        return read(inChild_ ? toChild_[0] : toParent_[0], &step, 1) == 1;
    }
    void Kill() { kill(pid_, SIGKILL); }
    // Stops the child and lets it go on, as job control or a debugger does: the system makes
    // the system calls its threads were blocked in again.  False when it ended instead.
    bool StopAndContinue() {
        if (kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(status)) {
            ended_ = true;
            status_ = status;
            return false;
        }
        return kill(pid_, SIGCONT) == 0;
    }
    // The child's exit code, or 128 + the signal that ended it.
    int Join() {
        int status = status_;
        while (!ended_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        joined_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool inChild_ = false;
    bool joined_ = false;
    bool ended_ = false; // reaped by StopAndContinue, with status_
    int status_ = 0;
};

// Whether the thread tid of this process is blocked in a futex wait (its current system call,
// as the system shows it): where a thread that waits for a busy mutex sleeps.
inline bool BlockedInFutexWait(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (call >> number) && number == SYS_futex;
}

// In a child: runs wait(t) for t < n on threads of their own; once each is blocked in a futex
// wait or has answered (a thread that stored its ID goes straight into its wait), signals the
// parent and waits for its step, then for the threads.  The first answer of wait that is not
// 0, -1 when the parent was gone, or 0.
inline int ParkedAcrossAStep(Child& self, int n, const std::function<int(int)>& wait) {
    std::vector<std::atomic<pid_t>> tids(n);
    std::vector<std::atomic<bool>> done(n);
    std::vector<int> outcome(n);
    std::vector<std::thread> waiters;
    for (int t = 0; t < n; ++t)
        waiters.emplace_back([&, t] {
            tids[t] = gettid();
            outcome[t] = wait(t);
            done[t] = true;
        });
    for (int t = 0; t < n; ++t)
        while (!done[t].load() && (tids[t].load() == 0 || !BlockedInFutexWait(tids[t].load()))) sched_yield();
    self.Signal();
    const bool stepped = self.Await();
    for (std::thread& waiter : waiters) waiter.join();
    if (!stepped) return -1;
    for (int answer : outcome)
        if (answer != 0) return answer;
    return 0;
}

// A read or write of count bytes at offset through the handle's file pointer.
inline bool ReadAt(HANDLE file, uint64_t offset, void* buffer, DWORD count, DWORD* got) {
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(file, static_cast<LONG>(offset), &high, FILE_BEGIN);
    return ReadFile(file, buffer, count, got, nullptr);
}

inline bool WriteAt(HANDLE file, uint64_t offset, const void* buffer, DWORD count) {
    LONG high = static_cast<LONG>(offset >> 32);
    SetFilePointer(file, static_cast<LONG>(offset), &high, FILE_BEGIN);
    DWORD done = 0;
    return WriteFile(file, buffer, count, &done, nullptr) && done == count;
}

// Reads the first `block` bytes of the file again and again for `period` while another process
// rewrites them, each time with one byte value throughout: a read refused as a lock violation
// is passed over, a read whose bytes differ is torn.  Expects no torn read.
inline void ExpectNoTornReads(HANDLE file, DWORD block, std::chrono::milliseconds period) {
    std::vector<char> data(block);
    int torn = 0, whole = 0;
    for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
        DWORD got = 0;
        if (!ReadAt(file, 0, data.data(), block, &got)) {
            EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
            continue;
        }
        ++whole;
        if (std::count(data.begin(), data.end(), data[0]) != static_cast<std::ptrdiff_t>(block)) ++torn;
    }
    EXPECT_EQ(torn, 0) << "of " << whole << " reads";
}

// Locks the first `block` bytes, reads them twice and unlocks, again and again for `period`
// while another process writes over them without a lock: expects the two reads of every locked
// round to agree.
inline void ExpectLockedReadsAgree(HANDLE file, DWORD block, std::chrono::milliseconds period) {
    std::vector<char> first(block), second(block);
    int changed = 0, rounds = 0;
    for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
        if (!LockFile(file, 0, 0, block, 0)) continue;
        DWORD got = 0;
        ASSERT_TRUE(ReadAt(file, 0, first.data(), block, &got));
        std::this_thread::yield();
        ASSERT_TRUE(ReadAt(file, 0, second.data(), block, &got));
        ASSERT_TRUE(UnlockFile(file, 0, 0, block, 0));
        ++rounds;
        if (first != second) ++changed;
    }
    EXPECT_EQ(changed, 0) << "of " << rounds << " locked rounds";
}

} // namespace wintest
