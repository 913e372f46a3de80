// The name of a file's lock-table segment in /dev/shm, for tests that damage or cut it.
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace wintest {

// "" when the file cannot be looked at.
inline std::string LockSegmentPath(const std::string& file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return "";
    char name[96];
    std::snprintf(name, sizeof name, "/dev/shm/quarn-locks-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return name;
}

} // namespace wintest
