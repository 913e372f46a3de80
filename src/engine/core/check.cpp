// The failure path of ENGINE_ASSERT.
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

// Flushes before aborting, since abort need not flush open streams and could lose the message.
void EngineAssertFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "assertion failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}
