// SortByKey against a stable comparison sort: every kind of key set a commit meets (random file
// offsets, IDs in order and against it, many equal keys, keys that differ only in their high
// bits, full 64-bit keys) in arrays of every size class (insertion, comparison, radix passes).
#include "core/radixsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct SortedItem {
    uint64_t key;
    uint32_t place; // where the item stood before the sort: equal keys keep their order
};

std::vector<SortedItem> MakeSortedItems(size_t n, uint64_t (*keyAt)(size_t i, std::mt19937_64& rng)) {
    std::mt19937_64 rng(96);
    std::vector<SortedItem> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = {keyAt(i, rng), static_cast<uint32_t>(i)};
    return items;
}

TEST(RadixSort, SortsLikeAStableSortForEveryKindOfKeys) {
    const struct {
        const char* name;
        uint64_t (*keyAt)(size_t i, std::mt19937_64& rng);
    } kinds[] = {
        {"file offsets", [](size_t, std::mt19937_64& rng) { return (rng() % (uint64_t{1} << 33)) & ~uint64_t{7}; }},
        {"full keys", [](size_t, std::mt19937_64& rng) { return static_cast<uint64_t>(rng()); }},
        {"ascending", [](size_t i, std::mt19937_64&) { return uint64_t{4096} + 12 * i; }},
        {"descending", [](size_t i, std::mt19937_64&) { return (uint64_t{1} << 40) - i; }},
        {"few values", [](size_t, std::mt19937_64& rng) { return static_cast<uint64_t>(rng() % 5) * 1000; }},
        {"all equal", [](size_t, std::mt19937_64&) { return uint64_t{77}; }},
        {"high bits", [](size_t, std::mt19937_64& rng) { return (rng() % 64) << 58 | 5; }},
        {"one out of order", [](size_t i, std::mt19937_64&) { return i == 3 ? uint64_t{1} : uint64_t{10} + i; }},
    };
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, SMALL_SORT, SMALL_SORT + 1, size_t{100},
                     RADIX_SORT_MIN - 1, RADIX_SORT_MIN, size_t{5000}, size_t{100000}}) {
        for (const auto& kind : kinds) {
            std::vector<SortedItem> items = MakeSortedItems(n, kind.keyAt);
            std::vector<SortedItem> expected = items;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const SortedItem& a, const SortedItem& b) { return a.key < b.key; });
            SortByKey(items.data(), items.size(), [](const SortedItem& item) { return item.key; });
            bool same = true;
            for (size_t i = 0; i < n && same; ++i)
                same = items[i].key == expected[i].key && items[i].place == expected[i].place;
            EXPECT_TRUE(same) << kind.name << ", " << n << " items";
        }
    }
}

} // namespace
