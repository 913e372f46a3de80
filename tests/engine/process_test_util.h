// Helpers of the tests that run the engine in several real processes: a forked child that runs
// a body and ends with its result as exit code, and the wait for it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process_test {

// The exit code of a child, -1 when it ended otherwise (a signal).
inline int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks a child that runs body and ends with its result (2 when it throws).
template <typename Body> pid_t Spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    return pid;
}

// The pipes between a test and a child it forks after making them: the child stands paused
// (Pause, with a step byte for the test) until the test's word (Release).
class PausePipes {
public:
    PausePipes() { ok_ = pipe(toChild_) == 0 && pipe(toParent_) == 0; }
    ~PausePipes() {
        for (int end : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]})
            if (end >= 0) close(end);
    }
    bool Ok() const { return ok_; }
    // In the test, once the child is forked: closes the child's ends, so that a child that
    // ended without pausing reads as -1 instead of a wait without end.
    void ForkedChild() {
        for (int* end : {&toParent_[1], &toChild_[0]}) {
            if (*end >= 0) close(*end);
            *end = -1;
        }
    }
    // In the child: tells the test step and waits for its word.
    void Pause(char step) {
        (void)!write(toParent_[1], &step, 1);
        (void)!read(toChild_[0], &step, 1);
    }
    // In the test: the step the child paused with, -1 when it ended first.
    int Paused() {
        char step = 0;
        return read(toParent_[0], &step, 1) == 1 ? step : -1;
    }
    // A child that has ended already (a failing test's) makes the write fail with EPIPE: its
    // SIGPIPE is kept from ending the test process, which then sees the child's exit code.
    void Release() {
        const char step = 1;
        sigset_t pipeSignal, before;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
        if (write(toChild_[1], &step, 1) < 0 && errno == EPIPE) {
            const timespec now{};
            (void)sigtimedwait(&pipeSignal, nullptr, &now); // the pending signal goes
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

private:
    bool ok_ = false;
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
};

// Mounts a small tmpfs of the given size ("2m") at folder, in a mount namespace of this
// process's own (its children share it): a file system that fills up.  Needs root or
// CAP_SYS_ADMIN; false when it cannot be had.
inline bool MountSmallFileSystem(const std::string& folder, const char* size) {
    const std::string options = std::string("size=") + size + ",mode=0700";
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

} // namespace process_test
