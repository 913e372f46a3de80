// Test-only hooks of the platform layer: counters and fault points that let tests observe
// system calls and cut a process off in the middle of a sequence of writes.  Production code
// never sets them.
#pragma once

#include <cstdint>

namespace platform_test {

// Added to the monotonic millisecond clock before it is truncated to 32 bits, so that tests
// can cross the wrap of GetTickCount.
void SetTickOffset(uint32_t offset);

// Number of CreateFileW attempts, WriteFile calls and FlushFileBuffers calls made by this
// process since the last reset.
uint64_t CreateFileAttempts();
uint64_t WriteCalls();
uint64_t FlushCalls();
void ResetCounters();

// When k >= 1, the process ends with _exit(exitCode) right after its k-th WriteFile or
// FlushFileBuffers call (counted together from this call on).  k = 0 disables the fault point.
void SetFaultAfter(uint64_t k, int exitCode = 86);

// Removes the shared-memory object behind a named mutex (they outlive their handles), so that
// tests leave nothing behind.  True when there was one.
bool RemoveNamedMutex(const char16_t* name);

} // namespace platform_test
