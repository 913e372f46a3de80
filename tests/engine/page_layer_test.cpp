// The page layer: held memory-file pages, shadow slots of index-file pages, writes in place
// without a memory file, allocation sizes, page lengths read from disk, and resizing of
// variable-size pages.
#include "core/atomic.h"
#include "core/memfile.h"
#include "core/result.h"
#include "page_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

using page_test::MemoryCall;
using page_test::TableFixture;
using page_test::TempFile;

namespace {

// A caller's read buffer, freed at the end of the test.
struct ReadBuffer {
    ~ReadBuffer() { std::free(data); }
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
};

std::vector<uint8_t> PageImage(uint32_t length, uint8_t fill) {
    std::vector<uint8_t> page(length, fill);
    le::Put<uint32_t>(page.data(), length);
    le::Put<uint16_t>(page.data() + 4, PAGE_TAG_LEAF);
    return page;
}

TEST(PageLayerMemory, AHeldPageIsReadBackAsTheSameImageAndReachesTheFileAtCommit) {
    TableFixture f("held");
    uint64_t offset = 0;
    {
        MemoryCall c(f);
        ASSERT_EQ(c.result, 0u);
        uint8_t* image = nullptr;
        ReadBuffer buffer;
        ASSERT_EQ(c.manager.AllocatePage(true, 100, &image, &offset, &buffer.data, &buffer.capacity), 0u);
        EXPECT_EQ(le::Get<uint32_t>(image), 104u);
        EXPECT_EQ(offset, MemoryHeaderArea(0));
        std::memset(image + 8, 0x5A, 96);
        uint8_t* held = nullptr;
        ASSERT_EQ(c.manager.WritePage(true, offset, image, &held), 0u);
        EXPECT_EQ(held, image);
        uint8_t* again = nullptr;
        ASSERT_EQ(c.manager.ReadPage(true, offset, &again, &buffer.data, &buffer.capacity), 0u);
        EXPECT_EQ(again, image);
        again[50] = 0x77; // a change through the held image is seen by later reads
        uint8_t* third = nullptr;
        ASSERT_EQ(c.manager.ReadPage(true, offset, &third, &buffer.data, &buffer.capacity), 0u);
        EXPECT_EQ(third[50], 0x77);
        EXPECT_EQ(page_test::FileBytes(f.MemoryPath()).size(), MemoryHeaderArea(0)); // nothing written yet
        ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
        EXPECT_EQ(c.manager.memoryPageCount, 0u);
    }
    const std::vector<uint8_t> bytes = page_test::FileBytes(f.MemoryPath());
    ASSERT_GE(bytes.size(), offset + 104);
    EXPECT_EQ(le::Get<uint32_t>(bytes.data() + offset), 104u);
    EXPECT_EQ(bytes[offset + 50], 0x77);
    EXPECT_EQ(bytes[offset + 51], 0x5A);

    // A page that is only read comes from the file once per call: a read again within the
    // call gets the call's copy, and the work of the next call (Attach) reads the file again.
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    EXPECT_EQ(c.header.fileEnd, offset + 104);
    ReadBuffer buffer;
    uint8_t* page = nullptr;
    ASSERT_EQ(c.manager.ReadPage(true, offset, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page, buffer.data);
    EXPECT_EQ(buffer.capacity, 104u);
    EXPECT_EQ(page[50], 0x77);
    const uint8_t changed = 0x11;
    ASSERT_EQ(WriteFileAt(f.table->memoryFile, offset + 50, &changed, 1), 0u);
    ASSERT_EQ(c.manager.ReadPage(true, offset, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page[50], 0x77);
    c.manager.Attach(INVALID_HANDLE_VALUE, nullptr, f.table->memoryFile, &c.header);
    ASSERT_EQ(c.manager.ReadPage(true, offset, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page[50], 0x11);
    // A page the call holds, frees or commits is never answered from the copy.
    uint8_t* held = nullptr;
    page[50] = 0x22;
    ASSERT_EQ(c.manager.WritePage(true, offset, page, &held), 0u);
    ASSERT_EQ(c.manager.ReadPage(true, offset, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page, held);
    ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
    ASSERT_EQ(c.manager.ReadPage(true, offset, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page[50], 0x22);
    EXPECT_EQ(c.manager.memoryPageCount, 0u);
}

// An index file of 1000 bytes whose header says so, for index-space tests.
struct IndexFile {
    explicit IndexFile(const std::string& what) : file(what) {
        header.pageSize = 64;
        header.fileEnd = 1000;
        file.Put<uint8_t>(999, 0);
    }
    TempFile file;
    IndexFileHeader_tag header{};
};

TEST(PageLayerIndex, AnIndexPageWrittenTwiceUsesOneShadowSlot) {
    TableFixture f("shadow");
    IndexFile index("shadow.qsi");
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    c.manager.Attach(index.file.handle, &index.header, f.table->memoryFile, &c.header);
    c.manager.OpenShadowArea();
    const uint64_t frontier = c.manager.shadowFrontier;
    EXPECT_EQ(frontier, c.header.fileEnd);

    std::vector<uint8_t> page = PageImage(64, 0x21);
    ASSERT_EQ(c.manager.WritePage(false, 512, page.data()), 0u);
    EXPECT_EQ(c.manager.shadowFrontier, frontier + 64);
    page[20] = 0x42;
    ASSERT_EQ(c.manager.WritePage(false, 512, page.data()), 0u);
    EXPECT_EQ(c.manager.shadowFrontier, frontier + 64);
    EXPECT_EQ(c.manager.indexPageCount, 1);
    EXPECT_EQ(index.file.Read(512, 64), std::vector<uint8_t>(64, 0)); // the index file is untouched
    // Written back: the page waits in the cache until a flush writes it to its slot once.
    EXPECT_EQ(c.manager.indexCache.DirtyPages(), 1u);
    EXPECT_LE(page_test::FileBytes(f.MemoryPath()).size(), frontier);
    ASSERT_EQ(c.manager.FlushIndexPages(), 0u);
    EXPECT_EQ(c.manager.indexCache.DirtyPages(), 0u);
    EXPECT_EQ(page_test::FileBytes(f.MemoryPath())[frontier + 20], 0x42);

    ReadBuffer buffer;
    uint8_t* read = nullptr;
    ASSERT_EQ(c.manager.ReadPage(false, 512, &read, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 64), page);

    // A longer rewrite takes a new slot instead of running into the next one.
    std::vector<uint8_t> other = PageImage(64, 0x33);
    ASSERT_EQ(c.manager.WritePage(false, 768, other.data()), 0u);
    std::vector<uint8_t> longer = PageImage(128, 0x44);
    ASSERT_EQ(c.manager.WritePage(false, 512, longer.data()), 0u);
    EXPECT_EQ(c.manager.shadowFrontier, frontier + 256);
    ASSERT_EQ(c.manager.ReadPage(false, 768, &read, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 64), other);
    ASSERT_EQ(c.manager.ReadPage(false, 512, &read, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 128), longer);
}

TEST(PageLayerIndex, WithoutAMemoryFileWritesGoInPlaceAtOnce) {
    MetaData md;
    Table table(1);
    AtomicManager manager(&md, &table);
    IndexFile index("inplace.qsi");
    EXPECT_EQ(manager.Attach(index.file.handle, &index.header, INVALID_HANDLE_VALUE, nullptr), 64u);
    std::vector<uint8_t> page = PageImage(64, 0x66);
    ASSERT_EQ(manager.WritePage(false, 256, page.data()), 0u);
    EXPECT_EQ(index.file.Read(256, 64), page);
    EXPECT_EQ(manager.indexPageCount, 0);
    // An allocation appends at the index file's end.
    ReadBuffer buffer;
    uint8_t* fresh = nullptr;
    uint64_t offset = 0;
    ASSERT_EQ(manager.AllocatePage(false, 60, &fresh, &offset, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(offset, 1000u);
    EXPECT_EQ(manager.indexEnd, 1064u);
    EXPECT_EQ(fresh, buffer.data);
    EXPECT_EQ(le::Get<uint32_t>(fresh), 64u);
}

// A page that ends the index file is read whole with a buffer longer than the rest of the
// file, while the end word already counts a page that so far lies only in its shadow slot.
TEST(PageLayerIndex, APageThatEndsTheFileIsReadWithALongerBuffer) {
    TableFixture f("file_end");
    IndexFile index("file_end.qsi");
    const std::vector<uint8_t> last = PageImage(64, 0x55);
    index.file.Write(936, last.data(), 64);
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    c.manager.Attach(index.file.handle, &index.header, f.table->memoryFile, &c.header);
    ReadBuffer fresh;
    uint8_t* page = nullptr;
    uint64_t at = 0;
    ASSERT_EQ(c.manager.AllocatePage(false, 64, &page, &at, &fresh.data, &fresh.capacity), 0u);
    EXPECT_EQ(at, 1000u);
    ReadBuffer buffer;
    buffer.data = static_cast<uint8_t*>(std::malloc(4096));
    buffer.capacity = 4096;
    uint8_t* read = nullptr;
    ASSERT_EQ(c.manager.ReadPage(false, 936, &read, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 64), last);
}

TEST(PageLayerIndex, PageLengthsFromDiskAreChecked) {
    MetaData md;
    AtomicManager manager(&md, nullptr);
    IndexFile index("lengths.qsi");
    manager.Attach(index.file.handle, &index.header, INVALID_HANDLE_VALUE, nullptr);
    struct Row {
        uint32_t length;
        uint64_t result;
    };
    for (Row row :
         {Row{0, EngineResult(ENGINE_CORRUPT_INDEX_FILE)}, Row{4, EngineResult(ENGINE_CORRUPT_INDEX_FILE)},
          Row{5, 0}, Row{800, 0}, Row{801, EngineResult(ENGINE_CORRUPT_INDEX_FILE)},
          Row{0xFFFFFFF0u, EngineResult(ENGINE_CORRUPT_INDEX_FILE)}}) {
        SCOPED_TRACE(row.length);
        index.file.Put<uint32_t>(200, row.length);
        index.file.Put<uint8_t>(204, 0xAB);
        manager.Attach(index.file.handle, &index.header, INVALID_HANDLE_VALUE, nullptr); // a new call
        ReadBuffer buffer;
        uint8_t* page = nullptr;
        EXPECT_EQ(manager.ReadPage(false, 200, &page, &buffer.data, &buffer.capacity), row.result);
        if (row.result == 0) {
            EXPECT_EQ(le::Get<uint32_t>(page), row.length);
            EXPECT_EQ(page[4], 0xAB);
            EXPECT_EQ(buffer.capacity, row.length);
        }
    }
    // A damaged end word past the file's true end: a page length that only the end word allows
    // is answered as damage before it sizes a buffer (it would ask for gigabytes), with a
    // buffer at hand or without.
    IndexFileHeader_tag beyond = index.header;
    beyond.fileEnd = uint64_t{1} << 40;
    index.file.Put<uint32_t>(200, 0x70000000u);
    for (bool withBuffer : {false, true}) {
        SCOPED_TRACE(withBuffer);
        manager.Attach(index.file.handle, &beyond, INVALID_HANDLE_VALUE, nullptr);
        ReadBuffer buffer;
        if (withBuffer) {
            buffer.data = static_cast<uint8_t*>(std::malloc(64));
            buffer.capacity = 64;
        }
        uint8_t* page = nullptr;
        EXPECT_EQ(manager.ReadPage(false, 200, &page, &buffer.data, &buffer.capacity),
                  EngineResult(ENGINE_CORRUPT_INDEX_FILE));
        EXPECT_LE(buffer.capacity, 64u);
    }
    // A space whose file is not attached reads nothing and leaves the pointer.
    uint8_t marker = 0;
    uint8_t* page = &marker;
    ReadBuffer buffer;
    EXPECT_EQ(manager.ReadPage(true, 200, &page, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(page, &marker);
}

TEST(PageLayerAllocation, SizesRoundToEightWithAMinimumOfThirtyTwoAndSmallRestsGoWithTheBlock) {
    TableFixture f("alloc");
    uint64_t free64 = 0;
    {
        MemoryCall c(f);
        ASSERT_EQ(c.result, 0u);
        for (auto [want, got] : {std::pair{20u, 32u}, std::pair{33u, 40u}, std::pair{2040u, 2040u}}) {
            uint8_t* image = nullptr;
            uint64_t offset = 0;
            ASSERT_EQ(c.manager.AllocatePage(true, want, &image, &offset, nullptr, nullptr), 0u);
            EXPECT_EQ(le::Get<uint32_t>(image), got) << want;
        }
        // A 64-byte page between two others, freed: a 64-byte free block inside the file.
        uint8_t* image = nullptr;
        uint64_t last = 0;
        ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &free64, nullptr, nullptr), 0u);
        ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &last, nullptr, nullptr), 0u);
        ASSERT_EQ(c.manager.FreePage(true, free64, 64), 0u);
        ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
        EXPECT_EQ(c.header.firstFree, free64);
    }
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    uint8_t* image = nullptr;
    uint64_t offset = 0;
    ASSERT_EQ(c.manager.AllocatePage(true, 40, &image, &offset, nullptr, nullptr), 0u);
    EXPECT_EQ(offset, free64);
    EXPECT_EQ(le::Get<uint32_t>(image), 64u); // the rest (24) would be under 32
    EXPECT_EQ(c.manager.memoryFirstFree, 0u);
}

TEST(PageLayerAllocation, FreeingAPageDropsItsHeldImageAndTrimsTheEndAtCommit) {
    TableFixture f("free");
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    const uint64_t start = c.header.fileEnd;
    uint8_t* image = nullptr;
    uint64_t a = 0, b = 0;
    ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &a, nullptr, nullptr), 0u);
    ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &b, nullptr, nullptr), 0u);
    ASSERT_EQ(c.manager.FreePage(true, b, 64), 0u);
    EXPECT_EQ(c.manager.memoryPageCount, 1u);
    ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
    EXPECT_EQ(c.header.fileEnd, start + 64);
    EXPECT_EQ(c.header.firstFree, 0u);
    // A double free is refused.
    EXPECT_EQ(c.manager.FreePage(true, a, 64), 0u);
    EXPECT_EQ(c.manager.FreePage(true, a, 64), EngineResult(ENGINE_CORRUPT_FREE_SPACE));
}

// --- resizing --------------------------------------------------------------------------------

// A variable-key B+Tree leaf with 4-byte IDs: count 3, free-word counter at 24, front bytes
// 28.., three IDs at the end.
std::vector<uint8_t> TreeLeaf(uint32_t length, uint32_t frontBytes) {
    std::vector<uint8_t> page(length, 0);
    le::Put<uint32_t>(page.data(), length);
    le::Put<uint16_t>(page.data() + 4, PAGE_TAG_LEAF);
    le::Put<uint16_t>(page.data() + 6, 3);
    le::Put<uint64_t>(page.data() + 8, 0x1111);
    le::Put<uint64_t>(page.data() + 16, 0x2222);
    for (uint32_t i = 0; i < frontBytes; ++i) page[28 + i] = static_cast<uint8_t>(0x80 + i);
    le::Put<uint32_t>(page.data() + 24, (length - 28 - frontBytes - 12) / 4);
    for (uint32_t i = 0; i < 3; ++i) le::Put<uint32_t>(page.data() + length - 4 * (i + 1), 100 + i);
    return page;
}

void ExpectSameLeaf(const uint8_t* image, uint32_t length, uint32_t frontBytes) {
    const std::vector<uint8_t> expected = TreeLeaf(length, frontBytes);
    EXPECT_EQ(std::vector<uint8_t>(image, image + length), expected);
}

TEST(PageLayerResize, GrowingATreePageMovesItAndShrinkingKeepsItsOffsetAndFreesTheTail) {
    TableFixture f("resize_tree");
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    uint8_t* image = nullptr;
    uint64_t offset = 0, guard = 0;
    ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &offset, nullptr, nullptr), 0u);
    const std::vector<uint8_t> leaf = TreeLeaf(64, 12);
    std::memcpy(image, leaf.data(), 64);
    uint8_t* other = nullptr;
    ASSERT_EQ(c.manager.AllocatePage(true, 32, &other, &guard, nullptr, nullptr), 0u); // keeps it off the end

    uint32_t wanted = 128;
    uint64_t moved = 0;
    ReadBuffer buffer;
    ASSERT_EQ(c.manager.ResizeTreePage(true, 2, offset, 64, &wanted, &moved, &image, &buffer.data,
                                       &buffer.capacity),
              0u);
    EXPECT_NE(moved, offset);
    EXPECT_EQ(wanted, 128u);
    ExpectSameLeaf(image, 128, 12);
    uint8_t* held = nullptr;
    ASSERT_EQ(c.manager.ReadPage(true, moved, &held, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(held, image);
    EXPECT_EQ(AtomicManager::Page::Find(c.manager.memoryPages, offset), nullptr);
    EXPECT_EQ(c.manager.memoryFirstFree, offset); // the old block went back

    wanted = 64;
    uint64_t kept = 0;
    ASSERT_EQ(
        c.manager.ResizeTreePage(true, 2, moved, 128, &wanted, &kept, &image, &buffer.data, &buffer.capacity),
        0u);
    EXPECT_EQ(kept, moved);
    EXPECT_EQ(wanted, 64u);
    ExpectSameLeaf(image, 64, 12);
    // A shrink whose tail would be under 32 bytes leaves the page as it is.
    wanted = 48;
    ASSERT_EQ(
        c.manager.ResizeTreePage(true, 2, moved, 64, &wanted, &kept, &image, &buffer.data, &buffer.capacity),
        0u);
    EXPECT_EQ(wanted, 64u);
    ExpectSameLeaf(image, 64, 12);
    // Shrinking below what the entries use is refused.
    wanted = 32;
    EXPECT_EQ(
        c.manager.ResizeTreePage(true, 2, moved, 64, &wanted, &kept, &image, &buffer.data, &buffer.capacity),
        EngineResult(ENGINE_CORRUPT_INDEX_FILE));
    ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
}

TEST(PageLayerResize, GrowingAListPageMovesItsShadowAndReplacesTheCallersBuffer) {
    TableFixture f("resize_list");
    IndexFile index("resize_list.qsi");
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    c.manager.Attach(index.file.handle, &index.header, f.table->memoryFile, &c.header);
    c.manager.OpenShadowArea();
    // A word node page: count 2, free bytes at 8, separators from 12, three children at the end.
    ReadBuffer buffer;
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    ASSERT_EQ(c.manager.AllocatePage(false, 96, &page, &offset, &buffer.data, &buffer.capacity), 0u);
    EXPECT_EQ(offset, 1000u);
    le::Put<uint16_t>(page + 4, PAGE_TAG_INTERNAL);
    le::Put<uint16_t>(page + 6, 2);
    std::memcpy(page + 12, "ab\0cd\0", 6);
    le::Put<uint32_t>(page + 8, 96 - 12 - 6 - 24);
    for (uint32_t j = 0; j < 3; ++j) le::Put<uint64_t>(page + 96 - 8 * (j + 1), 5000 + j);
    ASSERT_EQ(c.manager.WritePage(false, offset, page), 0u);
    const std::vector<uint8_t> before(page, page + 96);

    uint64_t moved = 0;
    uint32_t capacity = 0;
    uint8_t* old = buffer.data;
    ASSERT_EQ(c.manager.ResizeListPage(offset, 96, 200, &moved, &page, &buffer.data, &capacity), 0u);
    EXPECT_NE(buffer.data, old);
    EXPECT_EQ(page, buffer.data);
    EXPECT_EQ(capacity, 200u);
    EXPECT_EQ(le::Get<uint32_t>(page), 200u);
    EXPECT_EQ(le::Get<uint32_t>(page + 8), 54u + 104);
    EXPECT_EQ(std::memcmp(page + 12, "ab\0cd\0", 6), 0);
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(le::Get<uint64_t>(page + 200 - 8 * (j + 1)), 5000 + j);
    EXPECT_EQ(AtomicManager::Page::Find(c.manager.indexPages, offset), nullptr);
    ASSERT_NE(AtomicManager::Page::Find(c.manager.indexPages, moved), nullptr);
    ASSERT_EQ(c.manager.WritePage(false, moved, page), 0u);
    uint8_t* read = nullptr;
    ReadBuffer second;
    ASSERT_EQ(c.manager.ReadPage(false, moved, &read, &second.data, &second.capacity), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 200), std::vector<uint8_t>(page, page + 200));

    // Back to 96 bytes: same offset, the same image as before the growth.
    uint64_t kept = 0;
    ASSERT_EQ(c.manager.ResizeListPage(moved, 200, 96, &kept, &page, &buffer.data, &capacity), 0u);
    EXPECT_EQ(kept, moved);
    EXPECT_EQ(std::vector<uint8_t>(page, page + 96), before);
}

} // namespace
