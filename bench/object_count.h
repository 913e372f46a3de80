// The clock and the object count of the object benchmarks: N is 1 000 000, or the value of
// QUARN_BENCH_OBJECTS.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace bench {

using Clock = std::chrono::steady_clock;

inline uint32_t ObjectCount() {
    const char* text = std::getenv("QUARN_BENCH_OBJECTS");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 1000000u;
}

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

} // namespace bench
