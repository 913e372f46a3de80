// A private /dev/shm for tests that put the shared-memory state of the platform layer into
// hostile or exhausted states: the body runs in a forked process with its own mount namespace
// and its own small tmpfs on /dev/shm, so nothing it does reaches the machine's /dev/shm.  The
// body's result is the process's exit code (0: passed).  A test that cannot have its own
// namespace (it needs root or CAP_SYS_ADMIN) fails with a message saying so.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wintest {

constexpr int kNoPrivateShm = 125;

// Runs body in a child process whose /dev/shm is a fresh tmpfs of `size` (a mount option
// such as "1m"); returns the child's exit code, or 128 + the signal that ended it.
inline int RunWithPrivateShm(const std::string& size, const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string options = "size=" + size + ",mode=1777";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            _exit(kNoPrivateShm);
        const int code = body();
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Expects body to pass in a private /dev/shm; names the signal when the body's process died.
inline void ExpectPassesWithPrivateShm(const std::string& label, const std::string& size,
                                       const std::function<int()>& body) {
    const int code = RunWithPrivateShm(size, body);
    if (code == kNoPrivateShm)
        FAIL() << label << ": cannot make a private /dev/shm (unshare and mount need root or CAP_SYS_ADMIN)";
    if (code > 128)
        ADD_FAILURE() << label << ": the process died with signal " << code - 128 << " ("
                      << strsignal(code - 128) << ")";
    else
        EXPECT_EQ(code, 0) << label << ": failed at step " << code;
}

} // namespace wintest
