// The folder below which the engine's tests make their files: /dev/shm, a memory file system,
// where the machine has one that this user may write with at least a gibibyte free (a
// container's /dev/shm of 64 MiB would fill under parallel suites), else /tmp.  The crash
// tests stop their children by killing them or through the power-loss model of the platform's
// test hooks, neither of which needs a disk; on one, the copies, creations, flushes and
// removals of the small files of their thousands of stops cost a few per cent more processor
// time.  Names below it carry the process id, so parallel tests never meet.
#pragma once

#include <string>
#include <sys/statfs.h>
#include <unistd.h>

namespace engine_test {

inline const std::string& TempRoot() {
    static const std::string root = [] {
        constexpr unsigned long tmpfsMagic = 0x01021994ul;
        constexpr unsigned long long minimumFree = 1ull << 30;
        struct statfs fs;
        const bool memory = statfs("/dev/shm", &fs) == 0 &&
                            (static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul) == tmpfsMagic &&
                            static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize >= minimumFree &&
                            access("/dev/shm", W_OK | X_OK) == 0;
        return std::string(memory ? "/dev/shm/" : "/tmp/");
    }();
    return root;
}

} // namespace engine_test
