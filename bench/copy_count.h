// Counts the copies and fills that a benchmark program makes through the C library: the program
// defines memcpy, memmove and memset itself, so that every call of them through the dynamic
// linker (its own code, the engine linked into it, and the peers' shared libraries: SQLite's
// copies count as the engine's do) passes a counter before the C library's own routine does the
// work.  Copies that the compiler writes out inline (small ones of a known size) and those inside
// the C library itself are not counted.
//
// For a benchmark program only: include this header in one file of the program, never in a test
// or a library.  The counters are plain (one thread copies at a time in the benchmarks using it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

struct CopyCounts {
    uint64_t copies = 0;     // memcpy and memmove calls
    uint64_t copyBytes = 0;  // bytes they moved
    uint64_t fills = 0;      // memset calls
    uint64_t fillBytes = 0;  // bytes they set
};

inline CopyCounts copyCounts;

// The counts since `before`.
inline CopyCounts CopiesSince(const CopyCounts& before) {
    return CopyCounts{copyCounts.copies - before.copies, copyCounts.copyBytes - before.copyBytes,
                      copyCounts.fills - before.fills, copyCounts.fillBytes - before.fillBytes};
}

} // namespace bench

// The C library's checked entry points do the work: they are exported, and reach its own
// routines directly, not through these definitions.
extern "C" void* __memcpy_chk(void* to, const void* from, size_t count, size_t room) noexcept;
extern "C" void* __memmove_chk(void* to, const void* from, size_t count, size_t room) noexcept;
extern "C" void* __memset_chk(void* to, int value, size_t count, size_t room) noexcept;

extern "C" void* memcpy(void* to, const void* from, size_t count) noexcept {
    ++bench::copyCounts.copies;
    bench::copyCounts.copyBytes += count;
    return __memcpy_chk(to, from, count, count);
}

extern "C" void* memmove(void* to, const void* from, size_t count) noexcept {
    ++bench::copyCounts.copies;
    bench::copyCounts.copyBytes += count;
    return __memmove_chk(to, from, count, count);
}

extern "C" void* memset(void* to, int value, size_t count) noexcept {
    ++bench::copyCounts.fills;
    bench::copyCounts.fillBytes += count;
    return __memset_chk(to, value, count, count);
}
