// The work that the archive library asked of zlib in this test program since the last reset:
// bytes produced by inflate plus bytes read by crc32.
#pragma once

#include <cstdint>

namespace archive_test {

uint64_t ZlibWork();
void ResetZlibWork();

} // namespace archive_test
