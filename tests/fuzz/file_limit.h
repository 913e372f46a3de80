// The file-size limit of the fuzz targets that read and write stored files: every file that
// their inputs make or change stays far below it, so a write that damaged stored bytes drive
// past the end of their file (a sparse block far out, a cut that lengthens a file) passes it,
// and the signal that the system sends ends the run as a finding (libFuzzer reports "file
// size exceeded").  Set when a target starts.
#pragma once

#include <cstdlib>
#include <sys/resource.h>

constexpr rlim_t FUZZ_FILE_LIMIT = rlim_t{4} << 20;

inline void LimitFileSize() {
    const rlimit limit{FUZZ_FILE_LIMIT, FUZZ_FILE_LIMIT};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
}
