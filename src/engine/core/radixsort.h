// Sorting of the large arrays of a commit by an unsigned 64-bit key (file offsets, object IDs,
// node addresses).
//
// A commit of a transaction that went through its objects in no order of ID sorts arrays of a
// hundred thousand entries whose keys come in random order (its records by file offset, the
// blocks it frees, its pending IDs).  A comparison sort takes log2(n) passes with half of its
// branches mispredicted; SortByKey takes one pass to find the key bits that vary, then one
// counting pass and one scatter pass per 11-bit digit that varies (three digits for offsets
// below 8 GiB), least significant first, into a scratch array of n entries.  Ascending input is
// recognised in the first pass and left as it is, so callers that meet their keys in order (a
// transaction in ID order) pay one pass.
//
// Contract: items are trivially copyable; key(item) gives the key, and the items end in
// ascending order of it (equal keys in their original order).  Up to SMALL_SORT items sort by
// insertion (no allocation); fewer than RADIX_SORT_MIN, or no memory for the scratch array, with
// std::stable_sort (no allocation fails the call).  Not thread-safe for the same array; no
// shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

constexpr size_t RADIX_SORT_MIN = 256;
constexpr size_t SMALL_SORT = 16;

template <typename T, typename Key> void SortByKey(T* items, size_t n, Key key) {
    static_assert(std::is_trivially_copyable_v<T>, "radix sorting moves items as bytes");
    if (n < 2) return;
    const uint64_t first = key(items[0]);
    uint64_t varying = 0;
    bool ascending = true;
    uint64_t previous = first;
    for (size_t i = 1; i < n; ++i) {
        const uint64_t k = key(items[i]);
        varying |= k ^ first;
        ascending = ascending && previous <= k;
        previous = k;
    }
    if (ascending) return;
    if (n <= SMALL_SORT) { // insertion: a commit of a few objects sorts a few entries
        for (size_t i = 1; i < n; ++i) {
            const T item = items[i];
            const uint64_t k = key(item);
            size_t j = i;
            for (; j > 0 && key(items[j - 1]) > k; --j) items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    const auto byKey = [&](const T& a, const T& b) { return key(a) < key(b); };
    std::unique_ptr<T[]> scratch(n < RADIX_SORT_MIN ? nullptr : new (std::nothrow) T[n]);
    if (!scratch) {
        std::stable_sort(items, items + n, byKey);
        return;
    }
    constexpr unsigned DIGIT_BITS = 11;
    constexpr size_t DIGITS = size_t{1} << DIGIT_BITS;
    T* from = items;
    T* to = scratch.get();
    for (unsigned shift = 0; shift < 64; shift += DIGIT_BITS) {
        if (((varying >> shift) & (DIGITS - 1)) == 0) continue; // every item has the same digit
        size_t start[DIGITS] = {};
        for (size_t i = 0; i < n; ++i) ++start[(key(from[i]) >> shift) & (DIGITS - 1)];
        size_t sum = 0;
        for (size_t& s : start) {
            const size_t count = s;
            s = sum;
            sum += count;
        }
        for (size_t i = 0; i < n; ++i) to[start[(key(from[i]) >> shift) & (DIGITS - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != items) std::copy(from, from + n, items);
}
