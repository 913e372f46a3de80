// The index-file page cache of one call: its table against a model under a small bound, and the
// index files that a build and a commit write with the cache and without it, compared byte for
// byte.
#include "core/pagecache.h"
#include "core/result.h"
#include "index/wordlist.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <random>

namespace {

using namespace ixf_test;
using key_test::Astr;
using key_test::Fixed;

std::vector<uint8_t> Image(uint64_t offset, uint32_t length, uint32_t version) {
    std::vector<uint8_t> image(length);
    for (uint32_t i = 0; i < length; ++i) image[i] = uint8_t(offset * 31 + version * 7 + i);
    return image;
}

// Random stores, replacements (shorter and longer), drops and clears against a model of the
// latest images: whatever the cache still holds is the latest image, and it never holds more
// bytes than its bound.
// Clean pages may be evicted, dirty ones never: a dirty page stays until it is marked clean,
// dropped or cleared, and a Store that cannot keep its page says so.
TEST(PageCache, HoldsOnlyLatestImagesWithinItsBound) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{4096}, uint64_t{64} << 10, uint64_t{1} << 30}) {
        PageCache cache(limit);
        std::map<uint64_t, std::vector<uint8_t>> latest;
        std::set<uint64_t> dirty;
        std::mt19937 random(17);
        for (int step = 0; step < 20000; ++step) {
            const uint64_t offset = 8 * (1 + random() % 3000);
            const uint32_t op = random() % 100;
            if (op < 70) {
                const uint32_t length = 8 + random() % 600;
                const std::vector<uint8_t> image = Image(offset, length, step);
                const bool asDirty = random() % 5 == 0;
                if (cache.Store(offset, image.data(), length, asDirty)) {
                    latest[offset] = image;
                    if (asDirty) dirty.insert(offset);
                    else dirty.erase(offset);
                } else {
                    latest.erase(offset);
                    dirty.erase(offset);
                }
            } else if (op < 96) {
                cache.Drop(offset);
                latest.erase(offset);
                dirty.erase(offset);
            } else if (op < 98) {
                cache.MarkClean(offset);
                dirty.erase(offset);
            } else if (op == 98) {
                cache.Clear();
                latest.clear();
                dirty.clear();
            } else if (random() % 2) {
                cache.MarkAllClean();
                dirty.clear();
            }
            ASSERT_LE(cache.Bytes(), limit);
            ASSERT_EQ(cache.DirtyPages(), dirty.size());
            ASSERT_LE(cache.DirtyBytes(), cache.Bytes());
            for (uint64_t o : dirty) {
                uint32_t length = 0;
                const uint8_t* image = cache.Find(o, &length);
                ASSERT_NE(image, nullptr) << "a dirty page was evicted: " << o;
                ASSERT_TRUE(cache.IsDirty(o));
                ASSERT_EQ(std::vector<uint8_t>(image, image + length), latest[o]) << o;
            }
            if (step % 997 == 0) {
                std::vector<PageCache::DirtyPage> collected(cache.DirtyPages());
                cache.CollectDirty(collected.data());
                std::set<uint64_t> offsets;
                for (const PageCache::DirtyPage& page : collected) {
                    offsets.insert(page.offset);
                    ASSERT_EQ(std::vector<uint8_t>(page.image, page.image + page.length), latest[page.offset]);
                }
                ASSERT_EQ(offsets, dirty);
            }
            if (step % 997 == 0 || step == 19999) {
                uint32_t held = 0;
                for (uint64_t o = 8; o <= 8 * 3000; o += 8) {
                    uint32_t length = 0;
                    const uint8_t* image = cache.Find(o, &length);
                    if (!image) continue;
                    ++held;
                    auto it = latest.find(o);
                    ASSERT_NE(it, latest.end()) << o;
                    ASSERT_EQ(std::vector<uint8_t>(image, image + length), it->second) << o;
                }
                ASSERT_EQ(held, cache.Pages());
                if (limit >= (uint64_t{1} << 30)) {
                    ASSERT_EQ(held, latest.size());
                }
            }
        }
    }
}

// Caches made one after another reuse what the ended ones left (slot tables, images): a new
// cache finds none of an old one's pages, and what it keeps stays its own and within its bound,
// even when an image it is given is larger than its page.
TEST(PageCache, NewCacheSeesNothingOfEndedOnes) {
    for (uint32_t round = 0; round < 6; ++round) {
        const uint64_t limit = round % 2 ? 5000 : uint64_t{1} << 20;
        PageCache cache(limit);
        for (uint64_t o = 8; o <= 8 * 40; o += 8) {
            uint32_t length = 0;
            ASSERT_EQ(cache.Find(o, &length), nullptr) << round << " " << o;
        }
        std::map<uint64_t, std::vector<uint8_t>> kept;
        for (uint64_t o = 8; o <= 8 * 40; o += 8) {
            const uint32_t length = round % 2 ? 300 + uint32_t(o % 7) * 100 : 4096;
            const std::vector<uint8_t> image = Image(o, length, round);
            if (cache.Store(o, image.data(), length)) kept[o] = image;
            ASSERT_LE(cache.Bytes(), limit);
        }
        for (const auto& [o, image] : kept) {
            uint32_t length = 0;
            const uint8_t* found = cache.Find(o, &length);
            if (found) {
                ASSERT_EQ(std::vector<uint8_t>(found, found + length), image) << round << " " << o;
            }
        }
        if (round == 2) cache.Clear();
    }
}

// A table with an index of every kind that a commit or a build writes into the index file: a
// B+Tree of fixed keys, one of text keys, a spatial tree, a temporal tree and an ASCII List.
const TableLayout& KindsLayout() {
    static const TableLayout layout{{{Q::UINT32}, {Q::RECT}, {Q::DATE}, {Q::DATE}, {Q::ASTR}},
                                    {{Q::B_TREE, {{0, 0}, {-1, 0}}},
                                     {Q::B_TREE, {{4, 0}, {-1, 0}}},
                                     {Q::S_TREE, {{1, 0}}},
                                     {Q::T_TREE, {{2, 0}, {3, 0}}},
                                     {Q::A_LIST, {{4, Q::TOKEN_FIELD}}}}};
    return layout;
}
constexpr uint32_t LIST_INDEX = 4;

void DescribeListOf(Table& t, uint32_t index) {
    t.schema->indexes[index].flags = Q::COMMIT_MAINTAINED;
    t.schema->indexes[index].binaryLength = 0;
    t.schema->indexes[index].maxObjects = 0;
}
void DescribeList(Table& t) {
    DescribeListOf(t, LIST_INDEX);
}

// Texts of a few words from a small vocabulary, so that words share object lists.
std::string TextOf(uint64_t id, uint32_t version) {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta",  "epsilon", "zeta", "eta",
                                        "theta", "iota", "kappa", "lambda", "mu",      "nu",   "xi"};
    std::mt19937 random(uint32_t(id * 7919 + version));
    std::string text;
    for (uint32_t n = 2 + random() % 6; n > 0; --n) {
        text += words[random() % 14];
        if (random() % 3 == 0) text += std::to_string(random() % 400);
        text += ' ';
    }
    return text;
}

std::vector<uint8_t> ObjectOf(Table& t, uint64_t id, uint32_t version) {
    const int32_t v = int32_t(id * 37 % 5000) - 2500;
    return key_test::MakeObject(t,
                                {Fixed<uint32_t>(uint32_t(id * 2654435761u)),
                                 Fixed(std::array<int32_t, 4>{v, -v, v + int32_t(id % 50), -v + 9}),
                                 Fixed<uint32_t>(uint32_t(140000 + id % 900)),
                                 Fixed<uint32_t>(uint32_t(140000 + id % 900 + id % 40)),
                                 Astr(TextOf(id, version))},
                                id);
}

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the index file of 3000 stored objects, then runs one commit that inserts 1500 objects
// into every index and rewrites the text of 1000 stored ones, and leaves the table's files.
void BuildAndCommit(const ixf_test::Folder& folder) {
    std::unique_ptr<Table> shape = key_test::MakeTable(KindsLayout().fields, KindsLayout().indexes);
    DescribeList(*shape);
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= 3000; ++id) stored.push_back({StoredEntry::STORED, ObjectOf(*shape, id, 0)});
    const TableHeader_tag tableHeader = WriteTableFile(folder.File("keys.qst"), *shape, stored);
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(KindsLayout(), folder);
    DescribeList(*table);
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(true), 0u);
    }
    Session s(record.get(), table.get());
    ASSERT_EQ(s.Open(), 0u);
    for (uint64_t id = 3001; id <= 4500; ++id) {
        const std::vector<uint8_t> object = ObjectOf(*table, id, 0);
        const uint32_t length = uint32_t(object.size());
        for (uint32_t i = 0; i < LIST_INDEX; ++i)
            ASSERT_EQ(
                indexkinds::InsertObject(table.get(), &s.index, &s.manager, i, object.data(), length, id),
                0u);
        ASSERT_EQ(indexkinds::UpdateCommitTimeIndex(table.get(), &s.index, &s.manager, LIST_INDEX,
                                                    object.data(), length, nullptr, 0, id),
                  0u);
    }
    for (uint64_t id = 1; id <= 3000; id += 3) {
        const std::vector<uint8_t> changed = ObjectOf(*table, id, 1);
        ASSERT_EQ(indexkinds::UpdateCommitTimeIndex(
                      table.get(), &s.index, &s.manager, LIST_INDEX, changed.data(), uint32_t(changed.size()),
                      stored[id - 1].object.data(), uint32_t(stored[id - 1].object.size()), id),
                  0u);
    }
    ASSERT_EQ(FlushIndexChanges(*table, &tableHeader, &s.index, &s.memory, &s.manager, nullptr, nullptr), 0u);
}

// A word from a skewed draw over 300 words, so that a few words are in most texts.
std::string SkewedWord(std::mt19937& random) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    return "w" + std::to_string(static_cast<uint32_t>(u * u * u * 300));
}

std::string SkewedText(uint64_t id, uint32_t version) {
    std::mt19937 random(uint32_t(id * 104729 + version));
    std::string text;
    for (int k = 0; k < 10; ++k) text += SkewedWord(random) + ' ';
    return text;
}

// One call of word maintenance on an index file written in place (no memory file), as a bulk
// load runs it: 1200 texts added, so that the common words' object lists run over dozens of
// pages that every add walks, then every third text removed and every third rewritten (list
// pages merged and freed, tree pages resized).  With write-back the call's pages stay in the
// cache until the call ends (or half the bound is dirty).  Returns the index file's bytes.
std::vector<uint8_t> WordsInPlace(const ixf_test::Folder& folder, uint64_t cacheBound, bool writeBack = false) {
    SetPageCacheLimit(cacheBound);
    std::unique_ptr<Table> table = key_test::MakeTable({{Q::ASTR}}, {{Q::A_LIST, {{0, Q::TOKEN_FIELD}}}});
    DescribeListOf(*table, 0);
    const std::string path = folder.File("words.qsi");
    const std::u16string wide = Wide(path);
    table->indexFile = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(table->indexFile, INVALID_HANDLE_VALUE);
    MetaData record;
    IndexFileHeader_tag header{};
    header.pageSize = 128; // object lists of 30 IDs a page
    header.fileEnd = header.pageSize;
    {
        AtomicManager manager(&record, table.get());
        manager.Attach(table->indexFile, &header, INVALID_HANDLE_VALUE, nullptr);
        manager.writeBackInPlace = writeBack;
        auto update = [&](uint64_t id, const std::string* now, const std::string* before) {
            std::vector<uint8_t> a, b;
            if (now) a = key_test::MakeObject(*table, {Astr(*now)}, id);
            if (before) b = key_test::MakeObject(*table, {Astr(*before)}, id);
            return UpdateAsciiListIndex(*table, &header, &manager, 0, now ? a.data() : nullptr,
                                        uint32_t(a.size()), before ? b.data() : nullptr, uint32_t(b.size()),
                                        id, nullptr);
        };
        for (uint64_t id = 1; id <= 1200; ++id) {
            const std::string text = SkewedText(id, 0);
            EXPECT_EQ(update(id, &text, nullptr), 0u) << id;
        }
        for (uint64_t id = 1; id <= 1200; ++id) {
            const std::string before = SkewedText(id, 0), now = SkewedText(id, 1);
            if (id % 3 == 0) {
                EXPECT_EQ(update(id, nullptr, &before), 0u) << id;
            } else if (id % 3 == 1) {
                EXPECT_EQ(update(id, &now, &before), 0u) << id;
            }
        }
        EXPECT_EQ(manager.FlushIndexPages(), 0u);
        EXPECT_EQ(manager.indexCache.DirtyPages(), 0u);
        EXPECT_EQ(WriteFreeList(&record, table->indexFile, manager.indexFreeChain, false), 0u);
        EXPECT_EQ(manager.indexCache.Bytes() <= cacheBound, true);
        // The file holds twice as much as the larger of the small bounds below.
        EXPECT_GT(manager.indexEnd, uint64_t{64} << 10);
    }
    CloseDataFile(table->indexFile);
    table->indexFile = INVALID_HANDLE_VALUE;
    SetPageCacheLimit(PAGE_CACHE_BYTES);
    return FileBytes(path);
}

// A bulk word load in one call writes the same index file with a cache that evicts all the time
// (a bound of a few pages, far below the object lists it walks), with the default bound and
// without a cache; and the same again when written pages wait in the cache (pages freed or
// resized while dirty reach the file first, as they would have).
TEST(PageCache, WordListsWrittenInPlaceAreTheSameWithAnEvictingCache) {
    ixf_test::Folder folder("cache_words");
    const std::vector<uint8_t> off = WordsInPlace(folder, 0);
    ASSERT_FALSE(HasFailure());
    for (bool writeBack : {false, true}) {
        for (uint64_t bound : {uint64_t{2} << 10, uint64_t{32} << 10, PAGE_CACHE_BYTES}) {
            const std::vector<uint8_t> on = WordsInPlace(folder, bound, writeBack);
            EXPECT_TRUE(on == off) << "bound " << bound << (writeBack ? " written back" : "") << ": " << on.size()
                                   << " and " << off.size() << " bytes";
        }
    }
}

// With the cache, with a cache small enough to evict pages all the time, and without one.
TEST(PageCache, IndexFilesAreTheSameWithAndWithoutIt) {
    ixf_test::Folder cached("cache_on"), evicting("cache_small"), uncached("cache_off");
    SetPageCacheLimit(PAGE_CACHE_BYTES);
    BuildAndCommit(cached);
    SetPageCacheLimit(64 << 10);
    BuildAndCommit(evicting);
    SetPageCacheLimit(0);
    BuildAndCommit(uncached);
    SetPageCacheLimit(PAGE_CACHE_BYTES);
    if (HasFatalFailure()) return;
    for (const char* name : {"keys.qsi", "keys.qsm"}) {
        const std::vector<uint8_t> off = FileBytes(uncached.File(name));
        ASSERT_GT(off.size(), 0u) << name;
        for (const ixf_test::Folder* with : {&cached, &evicting}) {
            const std::vector<uint8_t> on = FileBytes(with->File(name));
            EXPECT_TRUE(on == off) << with->path << name << ": " << on.size() << " and " << off.size()
                                   << " bytes";
        }
    }
}

} // namespace
