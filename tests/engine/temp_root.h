// The folder below which the engine's tests make their files: /dev/shm, a memory file system,
// where the machine has one that this user may write, else /tmp.  The crash tests stop their
// children by killing them or through the power-loss model of the platform's test hooks,
// neither of which needs a disk; on one, the copies, creations, flushes and removals of the
// small files of their thousands of stops cost a few per cent more processor time.  Names
// below it carry the process id, so parallel tests never meet.
#pragma once

#include <string>
#include <sys/statfs.h>
#include <unistd.h>

namespace engine_test {

inline const std::string& TempRoot() {
    static const std::string root = [] {
        constexpr unsigned long tmpfsMagic = 0x01021994ul;
        struct statfs fs;
        const bool memory = statfs("/dev/shm", &fs) == 0 &&
                            (static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul) == tmpfsMagic &&
                            access("/dev/shm", W_OK | X_OK) == 0;
        return std::string(memory ? "/dev/shm/" : "/tmp/");
    }();
    return root;
}

} // namespace engine_test
