// Memory and stack exhaustion in the scripting engine's tests: a test runs itself again in a
// child process of the test program (there the sanitizer lets allocations fail instead of ending
// the process), which sets a real address-space limit and does the work; or it runs its work on
// a thread with a stack of a given size.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace addresslimit {

// Sets an address-space limit of the process's current size and `extra` bytes more.
inline bool LimitAddressSpace(rlim_t extra) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return false;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    if (!read) return false;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
    const rlimit r{limit, limit};
    return setrlimit(RLIMIT_AS, &r) == 0;
}

// True in the child, which then does the work.  In the parent: runs the test named by `filter`
// in a child with the environment variable `marker` set, checks that it passed, and is false.
inline bool InChildProcess(const char* marker, const char* filter) {
    if (std::getenv(marker)) return true;
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid < 0) return false;
    if (pid == 0) {
        std::string options = "allocator_may_return_null=1";
        if (const char* o = std::getenv("ASAN_OPTIONS")) options = std::string(o) + ":" + options;
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        setenv(marker, "1", 1);
        const std::string argument = std::string("--gtest_filter=") + filter;
        execl("/proc/self/exe", "limit-child", argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
    return false;
}

// Runs f on a new thread with a stack of `bytes` (0: on the calling thread).
template <class F> void RunWithStack(size_t bytes, F f) {
    if (!bytes) {
        f();
        return;
    }
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace addresslimit
