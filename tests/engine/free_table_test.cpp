// Free tables of log files (20-byte block headers): random allocate/merge sessions against the
// interval-set model, written back and re-read; extents freed below blocks that an earlier
// allocation loaded keep the chain in offset order.
#include "core/checksum.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/result.h"
#include "page_test_util.h"

#include <gtest/gtest.h>

using page_test::Block;
using page_test::FreeModel;
using page_test::LiveBlocks;
using page_test::TempFile;

namespace {

// The header holds the size at 0, the next offset at 8 and the marker at 16, all little-endian.
// Passing another marker makes a damaged block.
void PutLogHeader(const TempFile& file, uint64_t offset, uint64_t size, uint64_t next,
                  uint32_t marker = FREE_BLOCK_MARKER) {
    uint8_t header[20];
    le::Put<uint64_t>(header, size);
    le::Put<uint64_t>(header + 8, next);
    le::Put<uint32_t>(header + 16, marker);
    file.Write(offset, header, sizeof header);
}

// Links the blocks in the order given without sorting or checking them, so the caller decides
// whether the chain is valid. The last link is 0, and so is the head of an empty list.
uint64_t PutLogChain(const TempFile& file, const std::vector<Block>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i)
        PutLogHeader(file, blocks[i].offset, blocks[i].size,
                     i + 1 < blocks.size() ? blocks[i + 1].offset : 0);
    return blocks.empty() ? 0 : blocks[0].offset;
}

std::vector<Block> ReadLogChain(const TempFile& file, uint64_t head) {
    std::vector<Block> blocks;
    // The limit ends the walk if a faulty write-back has made a cycle. The result then differs
    // from the model and the test fails instead of hanging.
    while (head != 0 && blocks.size() < 100000) {
        // A wrong marker is reported without stopping, as a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_EQ(file.Get<uint32_t>(head + 16), FREE_BLOCK_MARKER) << "at " << head;
        blocks.push_back({head, file.Get<uint64_t>(head)});
        head = file.Get<uint64_t>(head + 8);
    }
    return blocks;
}

// The counterpart of the merge's checksum for tables, which keep their entries in linked pages.
// Entries of size 0 are skipped even when marked changed, because they describe no block.
uint64_t PageChecksum(const FreeTablePage* page) {
    uint64_t sum = 0;
    for (; page; page = page->next)
        for (uint32_t i = 0; i < page->used; ++i)
            if (page->entries[i].changed && page->entries[i].size != 0)
                XorChecksum64(sum, &page->entries[i], sizeof(FreeSpaceEntry), 0);
    return sum;
}

TEST(FreeTableModel, RandomSessionsMatchTheIntervalModelOnDisk) {
    TempFile file("log_model");
    MetaData md;
    std::mt19937_64 random(5);
    FreeModel model;
    model.end = 64;
    LiveBlocks live;
    uint64_t head = 0;
    constexpr uint32_t MINIMUM = 24;

    for (int session = 0; session < 200; ++session) {
        FreeTablePage* table = nullptr;
        FreeExtentNode* freed = nullptr;
        std::vector<Block> deferred;
        const int ops = 1 + static_cast<int>(random() % 30);
        for (int op = 0; op < ops; ++op) {
            // Half of the draws allocate and the others defer a release. Log files have no
            // immediate release here, so space freed in a session comes back at its merge.
            if (random() % 2 == 0 || live.blocks.empty()) {
                const uint64_t want = 1 + random() % 400;
                SCOPED_TRACE(testing::Message() << "session " << session << " op " << op);
                // The floor is 0 and the callback ignores it, since AllocateFromFreeTable has no
                // such parameter.
                page_test::ModelAllocation(model, live, file, want, MINIMUM, 0,
                                           [&](uint64_t bytes, uint64_t, uint64_t* offset, uint64_t* allocated) {
                                               // The head is passed by value: even when the first
                                               // block is taken whole, the head stays as it was
                                               // until MergeFreeTable updates it.
                                               return AllocateFromFreeTable(&md, file.handle, &table, head, bytes,
                                                                            offset, allocated, MINIMUM);
                                           });
                if (HasFatalFailure()) return;
            } else {
                page_test::DeferRelease(live, random, &freed, &deferred);
            }
        }
        // The model learns of the freed blocks just before the merge, as the allocations above
        // must not have been given any of them.
        for (const Block& b : deferred) model.Give(b);
        uint64_t newEnd = 0, checksum = 0;
        uint32_t changed = 0;
        ASSERT_EQ(
            MergeFreeTable(&md, file.handle, &head, model.end, freed, &table, &newEnd, &changed, &checksum),
            0u);
        FreeExtentNode::DeleteTree(freed);
        model.TrimEnd();
        ASSERT_EQ(newEnd, model.end) << "session " << session;
        EXPECT_EQ(checksum, PageChecksum(table));
        ASSERT_EQ(WriteLogFreeTable(&md, file.handle, table), 0u);
        FreeTable(table);
        // Read back from the head the merge has set, after the table is gone, so the comparison
        // rests on the bytes in the file.
        ASSERT_EQ(ReadLogChain(file, head), model.Blocks()) << "session " << session;
        live.Check(file);
    }
}

TEST(FreeTableMerge, AnExtentBelowLoadedBlocksKeepsTheChainInOrder) {
    TempFile file("log_order");
    file.Put<uint8_t>(1999, 0);
    MetaData md;
    uint64_t head = PutLogChain(file, {{100, 40}, {500, 40}, {900, 200}});
    FreeTablePage* table = nullptr;
    uint64_t offset = 0, allocated = 0;
    // Loads all three blocks and takes the tail of the third.
    ASSERT_EQ(AllocateFromFreeTable(&md, file.handle, &table, head, 100, &offset, &allocated, 24), 0u);
    // The two blocks of 40 are too small for 100 bytes. The third ends at 1100 and gives up its
    // last 104, the rounded request, so the allocation starts at 996 and 900 keeps 96.
    ASSERT_EQ(offset, 996u);
    // A block between the first two is freed, and one that joins the second.
    FreeExtentNode* tree = nullptr;
    // The extent 300..364 touches neither neighbour and needs an entry between two that are
    // already loaded. Adding it behind them would break the rising order of the chain.
    FreeExtentNode::Insert(new FreeExtentNode{}, &tree, 300, 64);
    // Starts where the block at 500 ends, so that block grows from 40 to 100 and no entry is
    // added.
    FreeExtentNode::Insert(new FreeExtentNode{}, &tree, 540, 60);
    uint64_t newEnd = 0;
    uint32_t changed = 0;
    ASSERT_EQ(MergeFreeTable(&md, file.handle, &head, 2000, tree, &table, &newEnd, &changed, nullptr), 0u);
    FreeExtentNode::DeleteTree(tree);
    EXPECT_EQ(newEnd, 2000u);
    EXPECT_EQ(changed, 4u); // 100 (link), 300 (new), 500 (size), 900 (size)
    ASSERT_EQ(WriteLogFreeTable(&md, file.handle, table), 0u);
    FreeTable(table);
    EXPECT_EQ(ReadLogChain(file, head), (std::vector<Block>{{100, 40}, {300, 64}, {500, 100}, {900, 96}}));
}

TEST(FreeTableMerge, ABlockReachingTheEndIsCutAndAWholeAllocationLeavesTheChain) {
    TempFile file("log_trim");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    // 40 bytes are too few for the request of 48, and the block at 300 fits it exactly, so that
    // one is used up with no remainder.
    uint64_t head = PutLogChain(file, {{100, 40}, {300, 48}, {800, 100}});
    FreeTablePage* table = nullptr;
    uint64_t offset = 0, allocated = 0;
    ASSERT_EQ(AllocateFromFreeTable(&md, file.handle, &table, head, 48, &offset, &allocated, 24), 0u);
    EXPECT_EQ(offset, 300u);
    EXPECT_EQ(allocated, 48u);
    FreeExtentNode* tree = nullptr;
    FreeExtentNode::Insert(new FreeExtentNode{}, &tree, 900, 100); // joins 800 and reaches the end
    uint64_t newEnd = 0;
    ASSERT_EQ(MergeFreeTable(&md, file.handle, &head, 1000, tree, &table, &newEnd, nullptr, nullptr), 0u);
    FreeExtentNode::DeleteTree(tree);
    // The extent makes 800..900 into 800..1000, which reaches the end and is cut off whole.
    EXPECT_EQ(newEnd, 800u);
    ASSERT_EQ(WriteLogFreeTable(&md, file.handle, table), 0u);
    FreeTable(table);
    // The block at 100 used to link to 300. With that one allocated and 800 cut off, its link has
    // to become 0.
    EXPECT_EQ(ReadLogChain(file, head), (std::vector<Block>{{100, 40}}));
}

TEST(FreeTableCorruption, BadMarkersLinksAndOverlapsGive48) {
    struct Case {
        const char* name;
        std::vector<Block> chain;
        uint64_t corruptAt; // a header rewritten with marker 0, or 0
        Block extent;       // merged after loading, or size 0
    };
    // The first case must fail while the chain is loaded. The other two load a valid chain and
    // must fail in the merge: 120..160 overlaps 100..140, and the last extent equals the free
    // block at 300.
    const Case cases[] = {
        {"marker", {{100, 40}, {300, 40}}, 300, {0, 0}},
        {"overlapping extent", {{100, 40}, {300, 40}}, 0, {120, 40}},
        {"extent on a block", {{100, 40}, {300, 40}}, 0, {300, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file("log_corrupt");
        file.Put<uint8_t>(999, 0);
        MetaData md;
        uint64_t head = PutLogChain(file, c.chain);
        // The size 40 and the link 0 repeat what the last block already had, so the marker is the
        // one thing that differs.
        if (c.corruptAt) PutLogHeader(file, c.corruptAt, 40, 0, 0);
        FreeTablePage* table = nullptr;
        uint64_t offset = 0, allocated = 0;
        // No block holds 500 bytes, so the search has to go through the whole chain. In a valid
        // chain that is no error, and the result is 0.
        const uint64_t r =
            AllocateFromFreeTable(&md, file.handle, &table, head, 500, &offset, &allocated, 24);
        if (c.extent.size == 0) {
            EXPECT_EQ(r, EngineResult(ENGINE_CORRUPT_FREE_SPACE));
        } else {
            ASSERT_EQ(r, 0u);
            FreeExtentNode* tree = nullptr;
            FreeExtentNode::Insert(new FreeExtentNode{}, &tree, c.extent.offset, c.extent.size);
            uint64_t newEnd = 0;
            EXPECT_EQ(MergeFreeTable(&md, file.handle, &head, 1000, tree, &table, &newEnd, nullptr, nullptr),
                      EngineResult(ENGINE_CORRUPT_FREE_SPACE));
            FreeExtentNode::DeleteTree(tree);
        }
        // Freed on both paths, also after a refusal, which can leave loaded entries behind.
        FreeTable(table);
    }
    // A cycle ends with 48 too.
    TempFile file("log_cycle");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    PutLogHeader(file, 100, 40, 300);
    PutLogHeader(file, 300, 40, 100);
    FreeTablePage* table = nullptr;
    uint64_t offset = 0, allocated = 0;
    // The link from 300 back to 100 breaks the rising order. A request that nothing satisfies
    // would otherwise go round the two blocks without end.
    EXPECT_EQ(AllocateFromFreeTable(&md, file.handle, &table, 100, 500, &offset, &allocated, 24),
              EngineResult(ENGINE_CORRUPT_FREE_SPACE));
    FreeTable(table);
}

} // namespace
