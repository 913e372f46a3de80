// Counts the work the archive library asks of zlib in this test program: the bytes that raw
// inflate produces and the bytes that crc32 reads.  The definitions below take the place of
// zlib's for every caller in the program and hand each call on to zlib.
#include "zlib_work.h"

#include <zlib.h>

#include <atomic>
#include <dlfcn.h>

namespace {

std::atomic<uint64_t> inflated{0};
std::atomic<uint64_t> checksummed{0};

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int inflate(z_streamp stream, int flush) {
    static const auto next = Next<int (*)(z_streamp, int)>("inflate");
    const uLong before = stream->total_out;
    const int status = next(stream, flush);
    inflated += stream->total_out - before;
    return status;
}

extern "C" uLong crc32(uLong crc, const Bytef* bytes, uInt length) {
    static const auto next = Next<uLong (*)(uLong, const Bytef*, uInt)>("crc32");
    if (bytes != nullptr) checksummed += length;
    return next(crc, bytes, length);
}

namespace archive_test {

uint64_t ZlibWork() {
    return inflated + checksummed;
}

void ResetZlibWork() {
    inflated = 0;
    checksummed = 0;
}

} // namespace archive_test
