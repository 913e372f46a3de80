// Free-space chains: random allocate/release (one by one and in runs)/merge sessions against an
// interval-set model, with the chain written back, re-read from disk and compared; the edge
// cases as one table; corruption of the on-disk chain.
#include "core/checksum.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/result.h"
#include "page_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using page_test::Block;
using page_test::FreeModel;
using page_test::LiveBlocks;
using page_test::ReadChain;
using page_test::TempFile;

namespace {

// The model starts with its end here instead of at 0, because offset 0 stands for an empty chain
// or for an allocation that found no place.
constexpr uint64_t HEADER_AREA = 64;

// Recomputes what MergeFreeExtents should report as its checksum: the whole in-memory entry of a
// changed node is folded into one running sum, and unchanged nodes are skipped. Call it after the
// merge and before FreeChain, since it walks the nodes.
uint64_t ChecksumOf(const FreeChainNode* chain) {
    uint64_t sum = 0;
    for (; chain; chain = chain->next)
        if (chain->entry.changed) XorChecksum64(sum, &chain->entry, sizeof chain->entry, 0);
    return sum;
}

// The parameter says whether WriteFreeList also stores the size at the tail of a block.
class FreeChainModel : public testing::TestWithParam<bool> {};

TEST_P(FreeChainModel, RandomSessionsMatchTheIntervalModelOnDisk) {
    const bool sizeTags = GetParam();
    TempFile file(sizeTags ? "model_tags" : "model");
    MetaData md;
    // Fixed seeds and plain modulo draws give the same operations on every run, so the session and
    // op numbers in a failure message are enough to reproduce it.
    std::mt19937_64 random(sizeTags ? 7 : 11);
    FreeModel model;
    model.end = HEADER_AREA;
    LiveBlocks live;
    // The head offset, the file and the model live across sessions, while the chain in memory does
    // not. A wrong write-back in one session therefore also shows up in the later ones that load
    // it.
    uint64_t head = 0;
    constexpr uint32_t MINIMUM = 32;

    for (int session = 0; session < 150; ++session) {
        // A null chain makes the session start from what the previous one left on disk.
        FreeChainNode* chain = nullptr;
        FreeExtentNode* freed = nullptr;
        std::vector<Block> deferred;
        const int ops = 1 + static_cast<int>(random() % 30);
        for (int op = 0; op < ops; ++op) {
            // Of ten draws, 0 to 4 allocate, 5 and 6 release one block, 7 releases a run, and 8
            // and 9 defer the release to the merge. With nothing live any draw allocates, so the
            // release branches can count on at least one live block.
            const unsigned kind = random() % 10;
            if (kind < 5 || live.blocks.empty()) {
                const uint32_t want = 1 + static_cast<uint32_t>(random() % 300);
                // One allocation in four gets a random floor below which no block may be handed
                // out. The modulo needs a nonzero model.end, which the starting value provides.
                const uint64_t lowest = random() % 4 == 0 ? random() % model.end : 0;
                SCOPED_TRACE(testing::Message() << "session " << session << " op " << op);
                page_test::ModelAllocation(
                    model, live, file, want, MINIMUM, lowest,
                    [&](uint64_t bytes, uint64_t above, uint64_t* offset, uint64_t* allocated) {
                        // AllocateSpace reports a 32-bit size while the callback shared with the
                        // log file test uses 64 bits, hence the local variable that is widened
                        // afterwards.
                        uint32_t got = 0;
                        const uint64_t r = AllocateSpace(&md, file.handle, &chain, &head, uint32_t(bytes), offset,
                                                         &got, MINIMUM, above, model.end);
                        *allocated = got;
                        return r;
                    });
                // A fatal assertion inside a helper leaves just that helper, so the test has to
                // stop itself here before it goes on with a model that no longer matches.
                if (HasFatalFailure()) return;
            } else if (kind < 7) {
                const Block b = live.TakeRandom(random);
                ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, b.offset,
                                       static_cast<uint32_t>(b.size), model.end),
                          0u);
                model.Give(b);
            } else if (kind < 8) {
                // Several at once, in offset order, in one walk of the chain.
                std::vector<FreeBlock> run;
                // Takes one to eight blocks, or fewer when the live ones run out. The model gets
                // them one by one, which must give the same free set as the single call below.
                for (size_t n = 1 + random() % 8; n > 0 && !live.blocks.empty(); --n) {
                    const Block b = live.TakeRandom(random);
                    run.push_back({b.offset, static_cast<uint32_t>(b.size)});
                    model.Give(b);
                }
                std::sort(run.begin(), run.end(), [](FreeBlock a, FreeBlock b) { return a.offset < b.offset; });
                ASSERT_EQ(ReleaseSpaceRun(&md, file.handle, &chain, &head, run.data(), run.size(), model.end), 0u);
            } else {
                // Freed during the "commit": merged in one pass at the end of the session.
                page_test::DeferRelease(live, random, &freed, &deferred);
            }
        }
        // Deferred blocks reach the model after the last operation. Until the merge the engine
        // holds them in the tree alone, so an allocation of the same session must not reuse them,
        // and giving them earlier would make the model expect that.
        for (const Block& b : deferred) model.Give(b);
        uint64_t newEnd = 0, checksum = 0;
        uint32_t changed = 0;
        // The merge works on the chain in memory and updates the head. It has to run before
        // WriteFreeList, which puts the result on disk.
        ASSERT_EQ(MergeFreeExtents(&md, file.handle, &head, model.end, freed,
                                   static_cast<uint32_t>(deferred.size()), &chain, &newEnd, &changed,
                                   &checksum),
                  0u);
        // The merge does not take over the tree, so the caller deletes it, just as it frees the
        // chain after the write.
        FreeExtentNode::DeleteTree(freed);
        model.TrimEnd();
        // This is fatal because the next session passes model.end to the engine, and a wrong end
        // would bury the first failure under later ones.
        ASSERT_EQ(newEnd, model.end) << "session " << session;
        EXPECT_EQ(changed, CountChangedNodes(chain));
        EXPECT_EQ(checksum, ChecksumOf(chain));
        ASSERT_EQ(WriteFreeList(&md, file.handle, chain, sizeTags), 0u);
        FreeChain(chain);

        ASSERT_EQ(ReadChain(file, head), model.Blocks()) << "session " << session;
        live.Check(file);
        if (sizeTags) {
            // The tag is the block's size in its last four bytes: a block of 32 bytes at 100 has
            // it at 128. Blocks untouched in this session are checked too, since an earlier
            // session must have tagged them.
            for (const Block& b : model.Blocks())
                ASSERT_EQ(file.Get<uint32_t>(b.offset + b.size - 4), b.size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, FreeChainModel, testing::Bool(), [](const auto& info) {
    return info.param ? std::string("WithSizeTags") : std::string("WithoutSizeTags");
});

// --- the edge rows ----------------------------------------------------------------------------

struct Session {
    // A session carries the state of one row from its work function to the merge and write-back.
    // The two pointers are borrowed from the test body, and the chain must be freed by it.
    MetaData* md;
    const TempFile* file;
    FreeChainNode* chain = nullptr;
    uint64_t head = 0;
    uint64_t end = 0;
    uint64_t offset = 0; // the last allocation
    uint32_t allocated = 0;

    // Uses a fixed minimum block size of 32, on which the split and rounding rows depend. The
    // result code is returned, while the place and size stay in the session for the test to
    // compare.
    uint64_t Allocate(uint32_t want, uint64_t lowest = 0) {
        return AllocateSpace(md, file->handle, &chain, &head, want, &offset, &allocated, 32, lowest, end);
    }
    uint64_t Release(uint64_t at, uint32_t size) {
        return ReleaseSpace(md, file->handle, &chain, &head, at, size, end);
    }
};

struct EdgeRow {
    const char* name;
    std::vector<Block> before;
    uint64_t end;
    std::function<uint64_t(Session&)> work;
    // A nonzero result ends the row after the work, so after and afterEnd are not looked at then.
    uint64_t result;
    std::vector<Block> after; // the chain on disk after merge and write-back
    uint64_t afterEnd;
    // Size 0 means there is no allocation to compare. An offset of 0 with a size, as in the row
    // where nothing fits, is compared.
    Block allocation; // expected last allocation, when work allocates
};

// The numbers sit on the limits. Releasing 132..164 closes the gap between 100..132 and 164..204,
// giving 104 bytes. A request for 40 from 72 leaves 32, the minimum, so the block is split and its
// tail at 132 handed out; from 64 it would leave 24, so all 64 go. A request for 20 becomes 32,
// taken from the tail at 268. When nothing fits, the call still succeeds, with offset 0 and the
// size 48. A release of 980..1012 passes the end at 1000 and is refused.
const EdgeRow EDGE_ROWS[] = {
    {"ReleaseFillingTheGapLeavesOneBlock",
     {{100, 32}, {164, 40}},
     1000,
     [](Session& s) { return s.Release(132, 32); },
     0,
     {{100, 104}},
     1000,
     {}},
    {"ReleaseBeforeTheFirstBlockMovesItsStart",
     {{200, 48}},
     1000,
     [](Session& s) { return s.Release(160, 40); },
     0,
     {{160, 88}},
     1000,
     {}},
    {"ReleaseApartMakesANewBlock",
     {{200, 48}, {600, 32}},
     1000,
     [](Session& s) { return s.Release(400, 40); },
     0,
     {{200, 48}, {400, 40}, {600, 32}},
     1000,
     {}},
    {"AllocateSplitsASeventyTwoByteBlockForForty",
     {{100, 72}},
     1000,
     [](Session& s) { return s.Allocate(40); },
     0,
     {{100, 32}},
     1000,
     {132, 40}},
    {"AllocateHandsOutASixtyFourByteBlockWhole",
     {{100, 64}, {300, 200}},
     1000,
     [](Session& s) { return s.Allocate(40); },
     0,
     {{300, 200}},
     1000,
     {100, 64}},
    {"AllocateRoundsTwentyToThirtyTwo",
     {{100, 200}},
     1000,
     [](Session& s) { return s.Allocate(20); },
     0,
     {{100, 168}},
     1000,
     {268, 32}},
    {"AllocateNeverGoesBelowTheLowestOffset",
     {{100, 200}, {400, 48}},
     1000,
     [](Session& s) { return s.Allocate(40, 350); },
     0,
     {{100, 200}},
     1000,
     {400, 48}},
    {"NothingFitsGivesOffsetZero",
     {{100, 40}},
     1000,
     [](Session& s) { return s.Allocate(48); },
     0,
     {{100, 40}},
     1000,
     {0, 48}},
    {"ABlockReachingTheEndIsCutOff",
     {{100, 32}, {900, 100}},
     1000,
     [](Session& s) { return s.Release(500, 32); },
     0,
     {{100, 32}, {500, 32}},
     900,
     {}},
    {"ReleaseAtTheEndJoinsAndIsCutOff",
     {{100, 32}, {900, 60}},
     1000,
     [](Session& s) { return s.Release(960, 40); },
     0,
     {{100, 32}},
     900,
     {}},
    {"DoubleReleaseGives48",
     {{100, 32}, {300, 64}},
     1000,
     [](Session& s) { return s.Release(300, 64); },
     EngineResult(ENGINE_CORRUPT_FREE_SPACE),
     {},
     0,
     {}},
    {"OverlappingReleaseGives48",
     {{100, 32}, {300, 64}},
     1000,
     [](Session& s) { return s.Release(320, 64); },
     EngineResult(ENGINE_CORRUPT_FREE_SPACE),
     {},
     0,
     {}},
    {"ReleaseOverlappingThePreviousBlockGives48",
     {{100, 64}},
     1000,
     [](Session& s) { return s.Release(140, 32); },
     EngineResult(ENGINE_CORRUPT_FREE_SPACE),
     {},
     0,
     {}},
    {"ReleasePastTheEndGives48",
     {},
     1000,
     [](Session& s) { return s.Release(980, 32); },
     EngineResult(ENGINE_CORRUPT_FREE_SPACE),
     {},
     0,
     {}},
};

class FreeChainEdges : public testing::TestWithParam<EdgeRow> {};

TEST_P(FreeChainEdges, Row) {
    const EdgeRow& row = GetParam();
    TempFile file(std::string("edge_") + row.name);
    MetaData md;
    Session s{&md, &file};
    s.end = row.end;
    // Writing the last byte makes the file as long as the end the row passes to the engine.
    file.Put<uint8_t>(row.end - 1, 0);
    s.head = page_test::PutChain(file, row.before);
    const uint64_t result = row.work(s);
    ASSERT_EQ(result, row.result);
    // A refused operation is not merged or written, but the nodes loaded up to the refusal still
    // have to be freed.
    if (result != 0) {
        FreeChain(s.chain);
        return;
    }
    if (row.allocation.size != 0) {
        EXPECT_EQ(s.offset, row.allocation.offset);
        EXPECT_EQ(s.allocated, row.allocation.size);
    }
    uint64_t newEnd = 0;
    // The merge is needed even without freed extents, because it is the step that cuts a block
    // reaching the end: with 900..1000 free, the end moves from 1000 to 900. The count and
    // checksum outputs may be null.
    ASSERT_EQ(
        MergeFreeExtents(&md, file.handle, &s.head, s.end, nullptr, 0, &s.chain, &newEnd, nullptr, nullptr),
        0u);
    ASSERT_EQ(WriteFreeList(&md, file.handle, s.chain, false), 0u);
    FreeChain(s.chain);
    EXPECT_EQ(ReadChain(file, s.head), row.after);
    EXPECT_EQ(newEnd, row.afterEnd);
}

// The row names become test names, so they must be unique and free of spaces; they also name the
// temporary files.
INSTANTIATE_TEST_SUITE_P(Rows, FreeChainEdges, testing::ValuesIn(EDGE_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// --- corrupt chains --------------------------------------------------------------------------

TEST(FreeChainCorruption, BrokenChainsGive48WithoutLooping) {
    struct Case {
        const char* name;
        std::function<uint64_t(const TempFile&)> build; // returns the head
    };
    // A valid chain rises: a link must point past the end of its own block, and a block must stay
    // within the end of 1000. Links back to 100 break this by order, a link to 140 lies inside
    // 100..164, and a block of 64 at 980 would reach 1044.
    const Case cases[] = {
        {"marker 0",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 32, 0, 0);
             return uint64_t{100};
         }},
        {"cycle",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 32, 200);
             page_test::PutFreeHeader(f, 200, 32, 100);
             return uint64_t{100};
         }},
        {"self link",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 32, 100);
             return uint64_t{100};
         }},
        {"link into the block before",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 64, 140);
             return uint64_t{100};
         }},
        {"block past the end",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 32, 980);
             page_test::PutFreeHeader(f, 980, 64, 0);
             return uint64_t{100};
         }},
        {"size below a header",
         [](const TempFile& f) {
             page_test::PutFreeHeader(f, 100, 8, 0);
             return uint64_t{100};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file("corrupt");
        file.Put<uint8_t>(999, 0);
        MetaData md;
        FreeChainNode* chain = nullptr;
        uint64_t head = c.build(file);
        uint64_t offset = 0;
        uint32_t allocated = 0;
        // Asking for more than any block holds walks the whole chain.
        EXPECT_EQ(AllocateSpace(&md, file.handle, &chain, &head, 500, &offset, &allocated, 32, 0, 1000),
                  EngineResult(ENGINE_CORRUPT_FREE_SPACE));
        // Checked fatally, since building a string from a null pointer is undefined.
        ASSERT_NE(md.errorText, nullptr);
        EXPECT_EQ(std::u16string(md.errorText),
                  u"File has become corrupted - free space list is no longer valid.");
        // A failed call can leave loaded nodes behind, so they are freed, and the null chain makes
        // the release below read the broken headers from disk again.
        FreeChain(chain);
        chain = nullptr;
        // The range 900..932 is within the end and overlaps no block, so a refusal can come from
        // the chain alone. Lying behind the blocks at 100 and 200, it makes the walk pass them
        // first.
        EXPECT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, 900, 32, 1000),
                  EngineResult(ENGINE_CORRUPT_FREE_SPACE));
        FreeChain(chain);
    }
}

TEST(FreeChainCorruption, ExtentsOverlappingFreeSpaceGive48) {
    TempFile file("extent_overlap");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    uint64_t head = page_test::PutChain(file, {{100, 64}, {400, 64}});
    // The free blocks are 100..164 and 400..464. In order, the extents lie inside the first, run
    // into the second from below (380..412), start exactly on it, start inside it and run out
    // behind it (440..504), and pass the end (980..1020).
    for (Block x : {Block{120, 32}, Block{380, 32}, Block{400, 32}, Block{440, 64}, Block{980, 40}}) {
        SCOPED_TRACE(testing::PrintToString(x));
        FreeExtentNode* tree = nullptr;
        FreeExtentNode::Insert(new FreeExtentNode{}, &tree, x.offset, x.size);
        FreeChainNode* chain = nullptr;
        // The merge may change the head, so each extent works on a copy. Nothing is written back,
        // and all five meet the same chain on disk.
        uint64_t h = head, newEnd = 0;
        EXPECT_EQ(MergeFreeExtents(&md, file.handle, &h, 1000, tree, 1, &chain, &newEnd, nullptr, nullptr),
                  EngineResult(ENGINE_CORRUPT_FREE_SPACE));
        FreeExtentNode::DeleteTree(tree);
        FreeChain(chain);
    }
}

TEST(FreeChainCorruption, AnExtentFreedTwiceGives48) {
    TempFile file("extent_twice");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    FreeExtentNode* tree = nullptr;
    FreeExtentNode::Insert(new FreeExtentNode{}, &tree, 500, 32);
    FreeExtentNode::Insert(new FreeExtentNode{}, &tree, 500, 32);
    FreeChainNode* chain = nullptr;
    uint64_t head = 0, newEnd = 0;
    // The chain is empty, so the conflict can come from the two equal extents alone. The count of
    // 2 includes the duplicate.
    EXPECT_EQ(MergeFreeExtents(&md, file.handle, &head, 1000, tree, 2, &chain, &newEnd, nullptr, nullptr),
              EngineResult(ENGINE_CORRUPT_FREE_SPACE));
    FreeExtentNode::DeleteTree(tree);
    FreeChain(chain);
    // The same block twice in one run of releases.
    const FreeBlock run[] = {{300, 32}, {500, 32}, {500, 32}};
    chain = nullptr;
    head = 0;
    EXPECT_EQ(ReleaseSpaceRun(&md, file.handle, &chain, &head, run, 3, 1000), EngineResult(ENGINE_CORRUPT_FREE_SPACE));
    FreeChain(chain);
}

// --- coalescing stops below 4 GiB ------------------------------------------------------------

TEST(FreeChainLimits, BlocksNeverGrowPastTheirU32Size) {
    TempFile file("big"); // sparse
    MetaData md;
    // Here b comes to 0x100000000, so the released block also has an offset beyond 32 bits. The
    // joined size would be 0x100010000, which cut to 32 bits would be just 0x10000.
    const uint64_t a = 0x10000, sizeA = 0xFFFF0000ull; // a block just below 4 GiB
    const uint64_t b = a + sizeA;
    // Leaves space behind the released block, which ends at b + 0x20000, so that the merge does
    // not cut it off.
    const uint64_t end = b + 0x100000;
    file.Put<uint8_t>(end - 1, 0);
    uint64_t head = page_test::PutChain(file, {{a, sizeA}});
    FreeChainNode* chain = nullptr;
    // 0x20000 bytes right after it: joined it would exceed 0xFFFFFFFF, so a block of its own.
    ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, b, 0x20000, end), 0u);
    uint64_t newEnd = 0;
    ASSERT_EQ(MergeFreeExtents(&md, file.handle, &head, end, nullptr, 0, &chain, &newEnd, nullptr, nullptr),
              0u);
    ASSERT_EQ(WriteFreeList(&md, file.handle, chain, false), 0u);
    FreeChain(chain);
    EXPECT_EQ(ReadChain(file, head), (std::vector<Block>{{a, sizeA}, {b, 0x20000}}));
    EXPECT_EQ(newEnd, end);
}

// --- size tags and journal images ------------------------------------------------------------

TEST(FreeChainWriteBack, SizeTagsOnlyWhereTheSizeChanged) {
    TempFile file("tags");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    uint64_t head = page_test::PutChain(file, {{100, 64}, {300, 64}, {600, 64}});
    // Fills the tag places with a value that is no block size, so a tag that was rewritten can be
    // told from one left alone.
    for (uint64_t at : {100, 300, 600}) file.Put<uint32_t>(at + 60, 0xAAAAAAAA);
    FreeChainNode* chain = nullptr;
    // 300 gets a new neighbour (its size changes), 100 only a new link, 600 is untouched.
    ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, 364, 40, 1000), 0u);
    ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, 200, 32, 1000), 0u);
    uint64_t newEnd = 0;
    ASSERT_EQ(MergeFreeExtents(&md, file.handle, &head, 1000, nullptr, 0, &chain, &newEnd, nullptr, nullptr),
              0u);
    // The grown block runs from 300 to 404, so its tag moves from 360 to 400. The block at 100
    // gets a new header for its link, but its tag at 160 must stay.
    ASSERT_EQ(WriteFreeList(&md, file.handle, chain, true), 0u);
    FreeChain(chain);
    EXPECT_EQ(file.Get<uint32_t>(160), 0xAAAAAAAAu);
    EXPECT_EQ(file.Get<uint32_t>(228), 32u);         // new block
    EXPECT_EQ(file.Get<uint32_t>(360), 0xAAAAAAAAu); // inside the grown block now
    EXPECT_EQ(file.Get<uint32_t>(400), 104u);        // grown block's new end
    EXPECT_EQ(file.Get<uint32_t>(660), 0xAAAAAAAAu);
}

TEST(FreeChainWriteBack, JournalHoldsTheChangedEntriesInChainOrder) {
    TempFile file("journal");
    file.Put<uint8_t>(999, 0);
    MetaData md;
    uint64_t head = page_test::PutChain(file, {{100, 64}, {300, 64}, {600, 64}});
    FreeChainNode* chain = nullptr;
    // The higher block is released first, so the order expected below cannot come from the order
    // of the calls.
    ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, 400, 32, 1000), 0u);
    ASSERT_EQ(ReleaseSpace(&md, file.handle, &chain, &head, 40, 32, 1000), 0u);
    uint64_t newEnd = 0, checksum = 0;
    uint32_t count = 0;
    ASSERT_EQ(MergeFreeExtents(&md, file.handle, &head, 1000, nullptr, 0, &chain, &newEnd, &count, &checksum),
              0u);
    ASSERT_EQ(count, 3u); // 40 (new), 300 (link), 400 (new)
    // JournalFreeList writes at the current file position, so the seek decides where the images
    // go. 2000 keeps them clear of the blocks, which end by 1000.
    ASSERT_EQ(SeekFile(file.handle, 2000), 0u);
    ASSERT_EQ(JournalFreeList(&md, file.handle, chain), 0u);
    const std::vector<uint8_t> images = file.Read(2000, 120);
    uint64_t folded = 0;
    // Folding all 120 bytes at once must equal the merge's checksum, which was built up from three
    // entries of 40 bytes.
    XorChecksum64(folded, images.data(), images.size(), 0);
    EXPECT_EQ(folded, checksum);
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 3; ++i) offsets.push_back(le::Get<uint64_t>(images.data() + 40 * i));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{40, 300, 400}));
    EXPECT_EQ(images[36], 1); // changed flag
    // The entries read back from a journal rewrite the same headers.
    FreeTablePage* table = nullptr;
    for (int i = 0; i < 3; ++i) {
        FreeSpaceEntry e;
        std::memcpy(&e, images.data() + 40 * i, 40);
        ASSERT_TRUE(AppendFreeTableEntry(&table, e));
    }
    ASSERT_EQ(WriteFreeList(&md, file.handle, chain, false), 0u);
    // The chain's write serves as the reference. The table's write then goes over the same headers
    // and must leave these 1000 bytes as they are; the images at 2000 are outside the comparison.
    const std::vector<uint8_t> written = file.Read(0, 1000);
    ASSERT_EQ(WriteFreeTable(&md, file.handle, table, false), 0u);
    EXPECT_EQ(file.Read(0, 1000), written);
    FreeTable(table);
    FreeChain(chain);
    EXPECT_EQ(ReadChain(file, head),
              (std::vector<Block>{{40, 32}, {100, 64}, {300, 64}, {400, 32}, {600, 64}}));
}

} // namespace
