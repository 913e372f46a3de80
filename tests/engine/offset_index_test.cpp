// The offset index of kept pages and blocks: random inserts, removals (one by one and by a
// predicate) and look-ups against a plain map, over key ranges dense enough that probe runs wrap
// around the slot array and removals move entries back across the wrap.
#include "core/offsetindex.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>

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

} // namespace
