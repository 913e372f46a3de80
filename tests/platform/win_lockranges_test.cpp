// A handle's own lock ranges (LockRanges): against an ordered map of the same ranges through
// random inserts, erases, overlap checks and walks, in ascending, descending and shuffled
// orders; the runs they lie in stay few, so that a lookup scans a bounded part of them however
// many ranges are held and in whatever order they came.  And through the file handles: many
// locks taken and given back in a shuffled order keep the rules of one lock.
#include "platform/lockcheck.h"
#include "platform/win_lockranges.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <vector>

using namespace wintest;
using winimpl::LockRanges;

namespace {

// The reference: whether a range of the map overlaps [offset, offset + length).
bool MapOverlaps(const std::map<uint64_t, uint64_t>& map, uint64_t offset, uint64_t length) {
    for (const auto& [from, size] : map)
        if (from < offset + length && offset < from + size) return true;
    return false;
}

std::vector<std::pair<uint64_t, uint64_t>> Walk(const LockRanges& ranges, uint64_t from, uint64_t end) {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    ranges.ForEachFrom(from, end, [&](uint64_t offset, uint64_t length) { seen.emplace_back(offset, length); });
    return seen;
}

std::vector<std::pair<uint64_t, uint64_t>> MapWalk(const std::map<uint64_t, uint64_t>& map, uint64_t from,
                                                  uint64_t end) {
    auto it = map.upper_bound(from);
    if (it != map.begin()) --it;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (; it != map.end() && it->first < end; ++it) seen.emplace_back(*it);
    return seen;
}

enum class Order { Ascending, Descending, Shuffled };

TEST(LockRanges, MatchAnOrderedMapInEveryOrderOfLocks) {
    for (Order order : {Order::Ascending, Order::Descending, Order::Shuffled}) {
        SCOPED_TRACE(static_cast<int>(order));
        std::mt19937 random(95 + static_cast<int>(order));
        // Slots of 16 bytes; a range takes 1 to 16 bytes from its slot's start, so some touch.
        constexpr uint64_t slots = 3000;
        std::vector<uint64_t> slot(slots);
        std::iota(slot.begin(), slot.end(), uint64_t{0});
        if (order == Order::Descending) std::reverse(slot.begin(), slot.end());
        if (order == Order::Shuffled) std::shuffle(slot.begin(), slot.end(), random);
        LockRanges ranges;
        std::map<uint64_t, uint64_t> map;
        for (uint64_t s : slot) {
            const uint64_t offset = 16 * s, length = 1 + random() % 16;
            ASSERT_EQ(ranges.Overlaps(offset, length), MapOverlaps(map, offset, length));
            ranges.Insert(offset, length);
            map.emplace(offset, length);
            // A range across this one and its neighbours is refused.
            ASSERT_TRUE(ranges.Overlaps(offset >= 8 ? offset - 8 : 0, 24));
        }
        ASSERT_TRUE(ranges.Consistent());
        ASSERT_EQ(ranges.size(), map.size());
        // Each lookup scans one run: the runs stay at most half empty on average.
        EXPECT_LE(ranges.RunCount(), 2 * slots / LockRanges::runCapacity + 1);
        for (int probe = 0; probe < 2000; ++probe) {
            const uint64_t offset = random() % (16 * slots + 32), length = 1 + random() % 40;
            ASSERT_EQ(ranges.Overlaps(offset, length), MapOverlaps(map, offset, length)) << offset << "+" << length;
            ASSERT_EQ(ranges.LengthAt(offset), map.count(offset) ? map[offset] : 0) << offset;
            ASSERT_EQ(Walk(ranges, offset, offset + length), MapWalk(map, offset, offset + length)) << offset;
        }
        // Erase three quarters in another shuffled order, then the rest, checking as we go.
        std::shuffle(slot.begin(), slot.end(), random);
        for (size_t i = 0; i < slot.size(); ++i) {
            const uint64_t offset = 16 * slot[i];
            ASSERT_FALSE(ranges.Erase(offset + 1)); // no range begins there
            ASSERT_TRUE(ranges.Erase(offset));
            ASSERT_FALSE(ranges.Erase(offset));
            map.erase(offset);
            if (i % 97 == 0) {
                ASSERT_TRUE(ranges.Consistent());
                ASSERT_EQ(Walk(ranges, 0, ~uint64_t{0}), MapWalk(map, 0, ~uint64_t{0}));
            }
            if (i + 1 == 3 * slots / 4) { // thin runs were joined: a quarter full on average
                EXPECT_LE(ranges.RunCount(), 4 * map.size() / LockRanges::runCapacity + 2);
            }
        }
        EXPECT_TRUE(ranges.empty());
        EXPECT_EQ(ranges.RunCount(), 0u);
    }
}

// Locks at shuffled offsets of one handle: each refuses an overlapping lock of the same handle
// and another handle's access, is found by its exact range when given back (singly or in a
// batch), and leaves its neighbours held.
TEST(LockRanges, ManyLocksOfAHandleInAShuffledOrderKeepTheRulesOfOne) {
    TempDir dir;
    WriteText(dir.Path("r"), std::string(64, 'a'));
    HANDLE holder = OpenFile(dir.WPath("r"), RW, SHARE_RW);
    HANDLE other = OpenFile(dir.WPath("r"), RW, SHARE_RW);
    constexpr uint32_t locks = 2000;
    std::vector<uint64_t> offsets(locks);
    for (uint32_t i = 0; i < locks; ++i) offsets[i] = 1000 + 12 * uint64_t{i}; // 4 bytes each, 8 apart
    std::vector<uint64_t> order = offsets;
    std::shuffle(order.begin(), order.end(), std::mt19937(96));
    for (uint64_t offset : order) ASSERT_TRUE(LockFile(holder, static_cast<DWORD>(offset), 0, 4, 0)) << offset;
    for (uint64_t offset : order) {
        EXPECT_FALSE(LockFile(holder, static_cast<DWORD>(offset + 3), 0, 2, 0)) << offset;
        EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
        EXPECT_TRUE(LockFile(holder, static_cast<DWORD>(offset + 4), 0, 8, 0)) << offset; // the gap after it
        EXPECT_FALSE(UnlockFile(holder, static_cast<DWORD>(offset), 0, 3, 0)); // not its exact range
        EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    }
    EXPECT_FALSE(LockFile(other, 1000, 0, 1, 0));
    // Every other lock given back one by one, the rest in one batch (ascending).
    std::vector<uint64_t> rest;
    for (uint64_t offset : order) {
        ASSERT_TRUE(UnlockFile(holder, static_cast<DWORD>(offset + 4), 0, 8, 0));
        if (offset % 24 == 1000 % 24) ASSERT_TRUE(UnlockFile(holder, static_cast<DWORD>(offset), 0, 4, 0));
        else rest.push_back(offset);
    }
    for (uint64_t offset : offsets) {
        const bool held = offset % 24 != 1000 % 24;
        EXPECT_EQ(LockFile(other, static_cast<DWORD>(offset), 0, 1, 0), held ? FALSE : TRUE) << offset;
        if (!held) {
            EXPECT_TRUE(UnlockFile(other, static_cast<DWORD>(offset), 0, 1, 0));
        }
    }
    std::sort(rest.begin(), rest.end());
    EXPECT_TRUE(UnlockFileRanges(holder, rest.data(), rest.size(), 4));
    EXPECT_FALSE(UnlockFileRanges(holder, rest.data(), 1, 4)); // gone already
    EXPECT_TRUE(LockFile(other, 1000, 0, 12 * locks, 0));
    CloseHandle(holder);
    CloseHandle(other);
}

} // namespace
