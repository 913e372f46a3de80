// Counters and the fault point of the test hooks: plain relaxed atomics, so the production
// cost is one increment per call.
#include "platform/testhooks.h"
#include "platform/win_internal.h"

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<uint64_t> createAttempts{0};
std::atomic<uint64_t> writeCalls{0};
std::atomic<uint64_t> flushCalls{0};
std::atomic<uint64_t> faultCountdown{0}; // 0: disabled
std::atomic<int> faultExitCode{86};

} // namespace

namespace winimpl {
extern std::atomic<uint32_t> tickOffset;

void CountCreateFileAttempt() {
    createAttempts.fetch_add(1, std::memory_order_relaxed);
}

void CountWriteOrFlush(bool isWrite) {
    (isWrite ? writeCalls : flushCalls).fetch_add(1, std::memory_order_relaxed);
    if (faultCountdown.load(std::memory_order_relaxed) != 0 &&
        faultCountdown.fetch_sub(1, std::memory_order_relaxed) == 1)
        _exit(faultExitCode.load(std::memory_order_relaxed));
}

} // namespace winimpl

namespace platform_test {

void SetTickOffset(uint32_t offset) {
    winimpl::tickOffset.store(offset, std::memory_order_relaxed);
}

uint64_t CreateFileAttempts() {
    return createAttempts.load(std::memory_order_relaxed);
}
uint64_t WriteCalls() {
    return writeCalls.load(std::memory_order_relaxed);
}
uint64_t FlushCalls() {
    return flushCalls.load(std::memory_order_relaxed);
}

void ResetCounters() {
    createAttempts.store(0, std::memory_order_relaxed);
    writeCalls.store(0, std::memory_order_relaxed);
    flushCalls.store(0, std::memory_order_relaxed);
}

void SetFaultAfter(uint64_t k, int exitCode) {
    faultExitCode.store(exitCode, std::memory_order_relaxed);
    faultCountdown.store(k, std::memory_order_relaxed);
}

} // namespace platform_test
