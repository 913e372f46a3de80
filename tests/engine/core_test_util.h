// Helpers of the engine core tests: per-process names and child processes.
#pragma once

#include "platform/commitcounter.h"
#include "platform/testhooks.h"
#include "engine/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace core_test {

// A name unique to this process and test.
inline std::u16string Unique(const char* what) {
    const std::string text = "quarn_core_" + std::to_string(getpid()) + "_" + what;
    return std::u16string(text.begin(), text.end());
}

inline std::u16string TempPath(const char* what) {
    const std::string& root = engine_test::TempRoot();
    return std::u16string(root.begin(), root.end()) + Unique(what);
}

// A global mutex name unique to this process; the mutex's system object is removed with it.
struct MutexName {
    explicit MutexName(const char* what) : name(u"Global\\" + Unique(what)) {}
    ~MutexName() { platform_test::RemoveNamedMutex(name.c_str()); }
    const char16_t* c_str() const { return name.c_str(); }
    std::u16string name;
};

// Moves a table file's change counter as another process's change of the table's files does
// (core/keptreads.h): odd while the change runs, even once it is done.  For tests that make
// such a change themselves, behind the back of the handles under test.
inline void MarkChangeElsewhere(HANDLE tableFile, bool running) {
    uint64_t value = 0;
    ASSERT_TRUE(GetFileChangeCounter(tableFile, &value));
    if ((value & 1) != (running ? 1u : 0u)) {
        ASSERT_TRUE(AddFileChangeCounter(tableFile, 1, nullptr));
    }
}

// A child process that runs a body, reports one byte through a pipe when it has done its
// part, and then waits to be killed (or exits with the body's result when it returns).
class Child {
public:
    template <typename Body> explicit Child(Body body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int code = body(fds[1]);
            _exit(code);
        }
        close(fds[1]);
        readFd = fds[0];
    }
    ~Child() {
        Kill();
        if (readFd >= 0) close(readFd);
    }
    // Waits for the child's signal byte; false when the child ended first.
    bool WaitReady() {
        char byte = 0;
        return read(readFd, &byte, 1) == 1;
    }
    void Kill() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // The child's exit code, or -1 when it did not exit normally.
    int Join() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static void Signal(int fd) {
        const char byte = 1;
        (void)!write(fd, &byte, 1);
    }
    static void Park() {
        for (;;) pause();
    }

    pid_t pid = -1;
    int readFd = -1;
};

} // namespace core_test
