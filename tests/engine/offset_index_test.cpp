// The offset index of kept pages and blocks: random inserts, removals (one by one and by a
// predicate) and look-ups against a plain map, over key ranges dense enough that probe runs wrap
// around the slot array and removals move entries back across the wrap.  The commit's small
// arrays (core/smallvector.h): elements inside the object up to their inline count, on the heap
// beyond it; growth keeps every element, a move takes the elements (from either storage) and
// leaves the source empty, a copy is independent, resize zero-fills, clear keeps the storage.
#include "core/offsetindex.h"
#include "core/smallvector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

TEST(OffsetIndex, AgreesWithAMapUnderRandomInsertsAndRemovals) {
    struct Item {
        uint64_t offset;
    };
    // Key spaces: a few slots' worth (long runs, constant wrap-around), page-aligned offsets
    // (the hash must spread multiples of a power of two) and sparse 64-bit offsets.
    const struct {
        uint64_t count, stride, base;
    } spaces[] = {{40, 8, 96}, {5000, 4096, 4096}, {3000, uint64_t{1} << 36, 16}};
    for (const auto& space : spaces) {
        OffsetIndex<Item> index;
        std::map<uint64_t, Item*> model;
        std::vector<Item> items(space.count);
        for (uint64_t i = 0; i < space.count; ++i) items[i].offset = space.base + i * space.stride;
        std::mt19937_64 random(space.count);
        for (int step = 0; step < 60000; ++step) {
            Item& item = items[random() % space.count];
            const uint64_t action = random() % 8;
            if (action < 4) {
                if (!model.count(item.offset)) {
                    ASSERT_TRUE(index.Insert(item.offset, &item));
                    model[item.offset] = &item;
                }
            } else if (action < 7) {
                index.Erase(item.offset);
                model.erase(item.offset);
            } else if (step % 9973 == 0) {
                index.Clear();
                model.clear();
            } else if (step % 997 == 0) {
                // Drops every entry of a residue class, the predicate freeing nothing twice.
                const uint64_t residue = random() % 3;
                std::map<uint64_t, int> asked;
                index.EraseWhere([&](uint64_t offset, Item* object) {
                    EXPECT_EQ(object->offset, offset);
                    const bool drop = (offset / space.stride) % 3 == residue;
                    EXPECT_TRUE(!drop || ++asked[offset] == 1) << "dropped twice: " << offset;
                    return drop;
                });
                for (auto it = model.begin(); it != model.end();)
                    it = (it->first / space.stride) % 3 == residue ? model.erase(it) : std::next(it);
            }
            const auto found = model.find(item.offset);
            ASSERT_EQ(index.Find(item.offset), found == model.end() ? nullptr : found->second);
            ASSERT_EQ(index.Size(), model.size());
        }
        // Every key, present or not, answers as the model does at the end.
        for (Item& item : items) {
            const auto found = model.find(item.offset);
            EXPECT_EQ(index.Find(item.offset), found == model.end() ? nullptr : found->second) << item.offset;
        }
        std::map<uint64_t, Item*> visited;
        index.ForEach([&](uint64_t offset, Item* object) { EXPECT_TRUE(visited.emplace(offset, object).second); });
        EXPECT_EQ(visited, model);
        EXPECT_EQ(index.Find(0), nullptr);
        index.Erase(0);
        EXPECT_EQ(index.Size(), model.size());
    }
}

struct SvPiece {
    uint64_t offset;
    uint32_t count;
};

using SmallPieces = SmallVector<SvPiece, 4>;

SmallPieces FilledPieces(uint32_t n) {
    SmallPieces v;
    for (uint32_t i = 0; i < n; ++i) v.push_back({uint64_t{i} * 1000, i});
    return v;
}

void ExpectFilledPieces(const SmallPieces& v, uint32_t n) {
    ASSERT_EQ(v.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(v[i].offset, uint64_t{i} * 1000) << i;
        EXPECT_EQ(v[i].count, i) << i;
    }
}

TEST(SmallVectorTest, GrowMoveCopyAndClearAroundTheInlineCount) {
    for (const uint32_t n : {0u, 1u, 4u, 5u, 9u, 100u}) {
        SCOPED_TRACE(n);
        SmallPieces v = FilledPieces(n);
        ExpectFilledPieces(v, n);
        EXPECT_EQ(v.Spilled(), n > 4);
        // An element of the array pushed onto it while it grows.
        if (n == 4) {
            v.push_back(v[3]);
            EXPECT_EQ(v.back().count, 3u);
            v.resize(4);
        }
        SmallPieces copy = v;
        ExpectFilledPieces(copy, n);
        if (n) copy[0].count = 77;
        EXPECT_EQ(n ? v[0].count : 0u, 0u); // the copy has storage of its own
        SmallPieces moved = std::move(v);
        ExpectFilledPieces(moved, n);
        EXPECT_TRUE(v.empty());
        EXPECT_FALSE(v.Spilled());
        v.push_back({7, 7}); // a moved-from array is usable
        EXPECT_EQ(v.size(), 1u);
        SmallPieces assigned;
        assigned.push_back({1, 1});
        assigned = std::move(moved);
        ExpectFilledPieces(assigned, n);
        const size_t capacity = assigned.capacity();
        assigned.clear();
        EXPECT_TRUE(assigned.empty());
        EXPECT_EQ(assigned.capacity(), capacity);
        assigned.resize(n + 2); // zero-filled over what the cleared elements held
        for (const SvPiece& p : assigned) {
            EXPECT_EQ(p.offset, 0u);
            EXPECT_EQ(p.count, 0u);
        }
    }
}

TEST(SmallVectorTest, AppendAndShrinkOfBytes) {
    SmallVector<uint8_t, 8> bytes;
    const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    bytes.Append(source.data(), 3);
    bytes.Append(source.data() + 3, source.size() - 3);
    ASSERT_EQ(bytes.size(), source.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin()));
    bytes.resize(2);
    bytes.resize(4);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0);
}

} // namespace
