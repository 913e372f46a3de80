// Page routines of the spatial, temporal and pattern trees: covering boxes and intervals, the
// waste of joining two boxes, and the removal of one entry.
#include "index/spatial.h"

#include "core/atomic.h"
#include "core/freespace.h"

#include <algorithm>
#include <cstring>

namespace {

// Works out the key that covers all entries of a page, prices the joining of two boxes, and
// deletes an entry in place. The routines keep no state between calls and read the page directly:
// length at byte 0, tag at 4, entry count at 6, keys upward from the header, pointers downward
// from the page end. The count is used as stored, so the page must already have been checked
// against its length, as CheckPage does for pages that ReadTreePage returns.
constexpr uint32_t PATTERN2D_TYPE = 12;
constexpr uint32_t MULTI_ENTRY_FLAG = 2;

uint32_t Count(const uint8_t* page) {
    return le::Get<uint16_t>(page + 6);
}

// Product of the inclusive extents of a box (minima then maxima), each max - min + 1 modulo
// 2^32, the product modulo 2^64.
uint64_t BoxVolume(const int32_t* minimum, const int32_t* maximum, uint32_t dims) {
    uint64_t volume = 1;
    // An axis from -2 to 3 contributes 6. An axis spanning the whole int32 range contributes 2^32,
    // which wraps to 0 and makes the product 0.
    for (uint32_t k = 0; k < dims; ++k)
        volume *=
            static_cast<uint32_t>(static_cast<uint32_t>(maximum[k]) - static_cast<uint32_t>(minimum[k]) + 1u);
    return volume;
}

// With dims 2 the minima lie at bytes 0 and 4 and the maxima at 8 and 12.
void LoadBox(const uint8_t* key, uint32_t dims, int32_t* minimum, int32_t* maximum) {
    for (uint32_t k = 0; k < dims; ++k) {
        minimum[k] = le::Get<int32_t>(key + 4 * k);
        maximum[k] = le::Get<int32_t>(key + 4 * (dims + k));
    }
}

void StoreBox(uint8_t* key, uint32_t dims, const int32_t* minimum, const int32_t* maximum) {
    for (uint32_t k = 0; k < dims; ++k) {
        le::Put<int32_t>(key + 4 * k, minimum[k]);
        le::Put<int32_t>(key + 4 * (dims + k), maximum[k]);
    }
}

} // namespace

// The local arrays hold three axes, so keySize must not exceed 24.
void ComputePageBoundingBox(const uint8_t* page, uint8_t* box, uint32_t keySize) {
    const uint32_t dims = keySize / 8, count = Count(page);
    // An empty page gives the same zero box as a single cell at the origin, so callers must tell
    // the two apart by the count.
    if (count == 0) {
        std::memset(box, 0, keySize);
        return;
    }
    int32_t minimum[3], maximum[3], a[3], b[3];
    // Seeding from entry 0 keeps the origin out of the result when no entry reaches it.
    LoadBox(page + PAGE_HEADER_SIZE, dims, minimum, maximum);
    for (uint32_t i = 1; i < count; ++i) {
        LoadBox(page + PAGE_HEADER_SIZE + i * keySize, dims, a, b);
        for (uint32_t k = 0; k < dims; ++k) {
            minimum[k] = std::min(minimum[k], a[k]);
            maximum[k] = std::max(maximum[k], b[k]);
        }
    }
    StoreBox(box, dims, minimum, maximum);
}

namespace {

// The covering interval of intervals of two T values each.
template <class T> void CoverIntervals(const uint8_t* keys, uint32_t count, uint8_t* interval) {
    T start = le::Get<T>(keys), finish = le::Get<T>(keys + sizeof(T));
    for (uint32_t i = 1; i < count; ++i) {
        start = std::min(start, le::Get<T>(keys + 2 * sizeof(T) * i));
        finish = std::max(finish, le::Get<T>(keys + 2 * sizeof(T) * i + sizeof(T)));
    }
    le::Put<T>(interval, start);
    le::Put<T>(interval + sizeof(T), finish);
}

} // namespace

// Any keySize other than 16 is read as two 4-byte values, so a non-empty page needs 8 or 16 here.
void ComputePageInterval(const uint8_t* page, uint8_t* interval, uint32_t keySize) {
    const uint32_t count = Count(page);
    if (count == 0)
        std::memset(interval, 0, keySize);
    else if (keySize == 16)
        CoverIntervals<uint64_t>(page + PAGE_HEADER_SIZE, count, interval);
    else
        CoverIntervals<uint32_t>(page + PAGE_HEADER_SIZE, count, interval);
}

void ComputePatternBoundingBox(uint32_t patternType, uint8_t indexFlags, const uint8_t* page, uint8_t* box) {
    const uint32_t dims = patternType == PATTERN2D_TYPE ? 2 : 3;
    // The extra 4 bytes of a multi-entry key follow the coordinates: a 3D key steps by 16 instead
    // of 12, and the tail never enters the box.
    const uint32_t stride = 4 * dims + ((indexFlags & MULTI_ENTRY_FLAG) ? 4 : 0);
    const uint32_t count = Count(page);
    if (count == 0) {
        std::memset(box, 0, 8 * dims);
        return;
    }
    int32_t minimum[3], maximum[3];
    for (uint32_t k = 0; k < dims; ++k)
        minimum[k] = maximum[k] = le::Get<int32_t>(page + PAGE_HEADER_SIZE + 4 * k);
    for (uint32_t i = 1; i < count; ++i)
        for (uint32_t k = 0; k < dims; ++k) {
            const int32_t c = le::Get<int32_t>(page + PAGE_HEADER_SIZE + i * stride + 4 * k);
            minimum[k] = std::min(minimum[k], c);
            maximum[k] = std::max(maximum[k], c);
        }
    StoreBox(box, dims, minimum, maximum);
}

int64_t BoxCombinationWaste(const uint8_t* a, const uint8_t* b, uint32_t keySize) {
    const uint32_t dims = keySize / 8;
    int32_t aMin[3], aMax[3], bMin[3], bMax[3], cMin[3], cMax[3];
    LoadBox(a, dims, aMin, aMax);
    LoadBox(b, dims, bMin, bMax);
    for (uint32_t k = 0; k < dims; ++k) {
        cMin[k] = std::min(aMin[k], bMin[k]);
        cMax[k] = std::max(aMax[k], bMax[k]);
    }
    // Joining x 0..1, y 0..1 (volume 4) with the cell 3,0 (volume 1) covers x 0..3, y 0..1 (volume
    // 8), so the waste is 16 - 4 - 1 = 11. Identical boxes give 0.
    const uint64_t waste =
        2 * BoxVolume(cMin, cMax, dims) - BoxVolume(aMin, aMax, dims) - BoxVolume(bMin, bMax, dims);
    return static_cast<int64_t>(waste);
}

// Fills the hole with the last entry, so entry order is not kept: with five entries, removing
// entry 1 puts entry 4 there. A caller looping over the page must look at the same index again, as
// PurgePage does for intervals.
void RemovePageEntry(uint8_t* page, uint32_t idWidth, uint32_t entry, uint32_t keySize) {
    const uint32_t length = le::Get<uint32_t>(page), count = Count(page);
    if (entry >= count) return;
    // Only leaf pointers can be 4 bytes wide; internal pages hold 8-byte child offsets whatever
    // the ID width.
    const uint32_t width = le::Get<uint16_t>(page + 4) == PAGE_TAG_LEAF && idWidth == 2 ? 4 : 8;
    const uint32_t last = count - 1;
    uint8_t* keys = page + PAGE_HEADER_SIZE;
    auto pointer = [&](uint32_t i) { return page + length - (i + 1) * width; };
    // Key and pointer must move together, since an entry is matched only by its index in both
    // arrays.
    if (entry != last) {
        std::memcpy(keys + entry * keySize, keys + last * keySize, keySize);
        std::memcpy(pointer(entry), pointer(last), width);
    }
    std::memset(keys + last * keySize, 0, keySize);
    std::memset(pointer(last), 0, width);
    le::Put<uint16_t>(page + 6, static_cast<uint16_t>(last));
}
