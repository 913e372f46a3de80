// Helpers of the tests that run the engine in several real processes: a forked child that runs
// a body and ends with its result as exit code, and the wait for it.
#pragma once

#include <gtest/gtest.h>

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

} // namespace process_test
