// Measuring raw deflate data (RFC 1951) without expanding it: where the stream ends and how
// many bytes it stands for.  Recovery delimits entries of unknown size with it, at a cost that
// follows the compressed bytes rather than the expanded ones.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

namespace packwell {

enum class DeflateScan {
    ENDED,     // the final block ended: *consumed and *produced are set
    DAMAGED,   // no stream that zlib would expand, or one cut short by the end
    TOO_LARGE, // it expands to more than the limit; the scan stopped there
    FAILED,    // reading the file failed: *error holds its result
};

// Scans the raw deflate stream at offset of the file, reading no further than end, in pieces
// of 8 KiB.  *consumed counts the bytes up to the one that holds the stream's last bit,
// *produced the bytes the stream expands to.  The checks are those of zlib's raw inflate:
// block types, stored lengths, complete code sets (a single one-bit code excepted), code
// length repeats, an end-of-block code, symbol ranges, and distances that reach no further
// back than the output so far.
DeflateScan ScanDeflate(HANDLE file, uint64_t offset, uint64_t end, uint64_t limit, uint64_t* consumed,
                        uint64_t* produced, uint32_t* error);

} // namespace packwell
