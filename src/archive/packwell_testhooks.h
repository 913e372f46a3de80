// Test-only hook of the archive library: the piece size in which the buffer operations offer
// memory to zlib (2^31 bytes), lowered by tests so that they need no buffers of gigabytes.
// Production code never sets it.
#pragma once

#include <cstdint>

namespace packwell_test {

// 0 restores the default.
void SetPieceSize(uint64_t bytes);

} // namespace packwell_test
