// Crash matrix of the memory file's commit with real processes: a child runs one record-tree
// operation (or a raw commit) and is ended by the platform's fault point right after its k-th
// write, for every k of the operation, as a dying process, as a machine that loses its power
// with a prefix of the unflushed writes on disk, and with the k-th write torn at a sector or a
// word boundary.  The next open must show exactly the state before or after the operation, and
// a second open must change nothing.  A recovery that is itself cut off is recovered again.
#include "core/atomic.h"
#include "core/memfile.h"
#include "core/memfile_check.h"
#include "core/result.h"
#include "page_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using page_test::FileBytes;
using page_test::MemoryCall;
using page_test::TableFixture;
using page_test::WriteFileBytes;

namespace {

constexpr int FAULT_EXIT = 86;

// What a memory file holds, read from its bytes: the header words, the free chain, every page
// of the record tree with its records, and the pages a scenario names.
struct State {
    uint64_t firstFree = 0, end = 0;
    std::vector<uint64_t> roots;
    std::vector<std::pair<uint64_t, uint64_t>> freeBlocks;
    std::map<uint64_t, std::vector<uint8_t>> pages;   // tree pages and named pages
    std::map<uint64_t, std::vector<uint8_t>> records; // size word and object image
    bool operator==(const State&) const = default;
};

State ReadState(const std::vector<uint8_t>& f, uint32_t n, const std::vector<uint64_t>& named) {
    State s;
    auto get64 = [&](uint64_t at) { return at + 8 <= f.size() ? le::Get<uint64_t>(f.data() + at) : 0; };
    auto bytes = [&](uint64_t at, uint64_t length) {
        if (at + length > f.size()) return std::vector<uint8_t>{};
        return std::vector<uint8_t>(f.begin() + at, f.begin() + at + length);
    };
    s.firstFree = get64(16);
    s.end = get64(24);
    for (uint32_t i = 0; i <= n; ++i) s.roots.push_back(get64(MemoryRootsOffset(n) + 8 * i));
    for (uint64_t at = s.firstFree; at != 0 && s.freeBlocks.size() < 100000; at = get64(at + 8))
        s.freeBlocks.push_back({at, at + 4 <= f.size() ? le::Get<uint32_t>(f.data() + at) : 0});
    std::vector<uint64_t> stack;
    if (s.roots[0]) stack.push_back(s.roots[0]);
    while (!stack.empty() && s.pages.size() < 100000) {
        const uint64_t at = stack.back();
        stack.pop_back();
        if (at + RECORD_PAGE_SIZE > f.size()) {
            s.pages[at] = {};
            continue;
        }
        const RecordPage p{const_cast<uint8_t*>(f.data() + at)};
        s.pages[at] = bytes(at, p.Length());
        if (p.IsLeaf()) {
            for (uint32_t i = 0; i < p.Count() && i < RECORD_LEAF_MAX; ++i)
                s.records[p.RecordOffset(i)] = bytes(p.RecordOffset(i), 4 + uint64_t{p.ObjectLength(i)});
        } else if (p.Tag() == PAGE_TAG_INTERNAL) {
            for (uint32_t i = 0; i <= p.Count() && i <= RECORD_INTERNAL_MAX; ++i) stack.push_back(p.Child(i));
        }
    }
    // A named page counts only while it lies below the end (past it lie old journals).
    for (uint64_t at : named) s.pages[at] = at + 64 <= s.end ? bytes(at, 64) : std::vector<uint8_t>{};
    return s;
}

std::vector<uint8_t> ObjectImage(int64_t id, uint32_t length) {
    std::vector<uint8_t> image(4 + length);
    for (uint32_t i = 0; i < length; ++i) image[4 + i] = static_cast<uint8_t>(id * 13 + i);
    le::Put<uint16_t>(image.data() + 4, 0xBEEF);
    le::Put<uint32_t>(image.data() + 6, static_cast<uint32_t>(id));
    return image;
}

uint64_t Add(MemoryCall& c, uint32_t transaction, int64_t id, uint32_t length, uint64_t* total) {
    c.fixture.md.transactionNumber = transaction;
    std::vector<uint8_t> record = ObjectImage(id, length);
    return c.manager.WriteObjectRecord(c.fixture.table, &c.header, record.data(), length, total);
}

// A fault plan that ends the process right after its k-th write or flush.
platform_test::FaultPlan Plan(int k) {
    platform_test::FaultPlan plan;
    plan.at = static_cast<uint64_t>(k);
    plan.exitCode = FAULT_EXIT;
    return plan;
}

// Runs work in a child process on the fixture's files and returns its exit code.
int InChild(TableFixture& f, const std::function<int(TableFixture&)>& work) {
    f.CloseMemoryFile();
    const pid_t pid = fork();
    if (pid == 0) _exit(work(f));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Scenario {
    const char* name;
    std::function<void(MemoryCall&)> base;       // builds the state before
    std::function<uint64_t(MemoryCall&)> change; // the operation under test
    std::vector<uint64_t> named;                 // pages outside the record tree to compare
};

// Scenario D's pages: a page at 96 (N = 0) that the change rewrites; the change appends two
// pages and frees the second, so that one commit both appends and trims.
constexpr uint64_t KEPT_PAGE = 96;

const Scenario SCENARIOS[] = {
    {"InsertSplittingAFullLeaf",
     [](MemoryCall& c) {
         uint64_t total = 0;
         for (int64_t id = 1; id <= 84; ++id) ASSERT_EQ(Add(c, 7, id, 20 + id % 7, &total), 0u);
     },
     [](MemoryCall& c) {
         uint64_t total = 0;
         return Add(c, 7, 85, 40, &total);
     },
     {}},
    {"DeleteMergingLeaves",
     [](MemoryCall& c) {
         uint64_t total = 0;
         for (int64_t id = 1; id <= 98; ++id) ASSERT_EQ(Add(c, 7, id, 16, &total), 0u);
         for (uint64_t id = 1; id <= 30; ++id)
             ASSERT_EQ(c.manager.DeleteObjectRecord(&c.header, id, &total), 0u);
     },
     [](MemoryCall& c) {
         uint64_t total = 1000;
         return c.manager.DeleteObjectRecord(&c.header, 31, &total);
     },
     {}},
    {"PurgeOfRunsOfRecords",
     [](MemoryCall& c) {
         uint64_t total = 0;
         // Runs of 20 records of each transaction over three leaves.
         for (int64_t id = 1; id <= 180; ++id) ASSERT_EQ(Add(c, (id / 20) % 2 ? 9 : 7, id, 12, &total), 0u);
     },
     [](MemoryCall& c) { return c.manager.PurgeTransaction(&c.header, 9); },
     {}},
    {"RewriteMovingARecord",
     [](MemoryCall& c) {
         uint64_t total = 0;
         for (int64_t id = 1; id <= 20; ++id) ASSERT_EQ(Add(c, 7, id, 30, &total), 0u);
     },
     [](MemoryCall& c) {
         uint64_t total = 0;
         return Add(c, 7, 10, 200, &total); // to a larger block; the old one is freed
     },
     {}},
    {"DeleteOfTheLastRecordTrimsTheEnd",
     [](MemoryCall& c) {
         uint64_t total = 0;
         for (int64_t id = 1; id <= 20; ++id) ASSERT_EQ(Add(c, 7, id, 30, &total), 0u);
     },
     [](MemoryCall& c) {
         uint64_t total = 1000;
         return c.manager.DeleteObjectRecord(&c.header, 20, &total);
     },
     {}},
    {"CommitThatAppendsAndTrims",
     [](MemoryCall& c) {
         uint8_t* image = nullptr;
         uint64_t offset = 0;
         ASSERT_EQ(c.manager.AllocatePage(true, 64, &image, &offset, nullptr, nullptr), 0u);
         ASSERT_EQ(offset, KEPT_PAGE);
         std::memset(image + 8, 0x11, 56);
         ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
     },
     [](MemoryCall& c) {
         uint8_t* image = nullptr;
         uint8_t* held = nullptr;
         uint64_t a = 0, b = 0;
         if (uint64_t r = c.manager.ReadPage(true, KEPT_PAGE, &image, &c.fixture.md.scratch[0],
                                             &c.fixture.md.scratchCapacity[0]))
             return r;
         if (uint64_t r = c.manager.WritePage(true, KEPT_PAGE, image, &held)) return r;
         std::memset(held + 8, 0x22, 56);
         if (uint64_t r = c.manager.AllocatePage(true, 64, &image, &a, nullptr, nullptr)) return r;
         std::memset(image + 8, 0x33, 56);
         if (uint64_t r = c.manager.AllocatePage(true, 512, &image, &b, nullptr, nullptr)) return r;
         if (uint64_t r = c.manager.FreePage(true, b, 512)) return r;
         c.manager.roots[0] = 0;
         return c.manager.CommitPages(&c.header);
     },
     {KEPT_PAGE, KEPT_PAGE + 64}},
};

class MemoryCrashMatrix : public testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        const Scenario& scenario = GetParam();
        {
            MemoryCall c(f);
            ASSERT_EQ(c.result, 0u);
            scenario.base(c);
            if (HasFatalFailure()) return;
        }
        f.CloseMemoryFile();
        base = FileBytes(f.MemoryPath());
        before = ReadState(base, 0, scenario.named);

        // The whole change, counting its writes.
        writes = InChild(f, [&](TableFixture& t) {
            MemoryCall c(t);
            platform_test::ResetCounters();
            if (c.result || scenario.change(c)) return 255;
            return static_cast<int>(platform_test::WriteCalls());
        });
        ASSERT_GT(writes, 2);
        ASSERT_LT(writes, 250);
        after = ReadState(FileBytes(f.MemoryPath()), 0, scenario.named);
        ASSERT_NE(before, after);
    }

    // Runs the change from the state before in a child ended by the plan; returns its exit code.
    int Stop(const platform_test::FaultPlan& plan) {
        WriteFileBytes(f.MemoryPath(), base);
        return InChild(f, [&](TableFixture& t) {
            MemoryCall c(t);
            platform_test::SetFaultPlan(plan);
            GetParam().change(c);
            return 0;
        });
    }

    // The next open must bring the file to the state before (0) or after (1) and leave no
    // journal; a second open must change nothing.
    int Judge() {
        {
            MemoryCall c(f);
            EXPECT_EQ(c.result, 0u);
        }
        f.CloseMemoryFile();
        const std::vector<uint8_t> recovered = FileBytes(f.MemoryPath());
        for (int i = 32; i < 88; ++i) EXPECT_EQ(recovered[i], 0) << "journal word byte " << i;
        EXPECT_EQ(integrity::CheckRecordTree(recovered, 0).error, "");
        const State state = ReadState(recovered, 0, GetParam().named);
        const int outcome = state == before ? 0 : state == after ? 1 : -1;
        EXPECT_NE(outcome, -1) << "neither the state before nor the state after";
        {
            MemoryCall c(f);
            EXPECT_EQ(c.result, 0u);
        }
        f.CloseMemoryFile();
        EXPECT_EQ(FileBytes(f.MemoryPath()), recovered) << "the second open changed the file";
        return outcome;
    }

    // Every write of the change in turn lands only up to its boundary-th multiple of unit, for
    // each boundary up to last that lies inside it; the state must be the one before or after.
    void TearEachWrite(uint32_t unit, uint32_t last) {
        for (int k = 1; k <= writes; ++k) {
            for (uint32_t boundary = 1; boundary <= last; ++boundary) {
                SCOPED_TRACE(testing::Message() << "write " << k << " torn at its boundary " << boundary
                                                << " of " << unit << " bytes");
                platform_test::FaultPlan plan = Plan(k);
                plan.tornUnit = unit;
                plan.tornBoundary = boundary;
                const int code = Stop(plan);
                if (code == platform_test::NoTearExit(plan)) break;
                ASSERT_EQ(code, FAULT_EXIT);
                Judge();
                ASSERT_FALSE(HasFailure());
            }
        }
    }

    TableFixture f{std::string("crash_") + GetParam().name};
    std::vector<uint8_t> base;
    State before, after;
    int writes = 0;
};

// The process ends right after its k-th write: everything written stays.
TEST_P(MemoryCrashMatrix, EveryStopShowsTheStateBeforeOrAfter) {
    int undone = 0, replayed = 0;
    for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE(testing::Message() << "stopped after write " << k << " of " << writes);
        ASSERT_EQ(Stop(Plan(k)), FAULT_EXIT);
        const int outcome = Judge();
        ASSERT_FALSE(HasFailure());
        (outcome == 0 ? undone : replayed) += 1;
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(replayed, 0);
}

// Power lost at the end of the change: the commit issues no flush, so whatever prefix of its
// writes reached the disk, from none to all but the last, the file shows the state before or
// after.
TEST_P(MemoryCrashMatrix, PowerLossKeepsAPrefixOfTheWrites) {
    int undone = 0;
    for (uint64_t keep = 0;; ++keep) {
        SCOPED_TRACE(testing::Message() << "power lost with " << keep << " of " << writes << " writes on disk");
        platform_test::FaultPlan plan = Plan(writes);
        plan.crash = platform_test::Crash::PowerLoss;
        plan.keep = keep;
        const int code = Stop(plan);
        if (code == platform_test::NothingLostExit(plan)) break;
        ASSERT_EQ(code, FAULT_EXIT);
        const int outcome = Judge();
        ASSERT_FALSE(HasFailure());
        if (keep == 0) {
            EXPECT_EQ(FileBytes(f.MemoryPath()), base);
        }
        undone += outcome == 0;
    }
    EXPECT_GT(undone, 0);
}

// The k-th write lands only up to one of the 512-byte boundaries inside it (every 4 KiB
// boundary among them), for every write and every boundary.  Writes within one sector cannot
// tear.
TEST_P(MemoryCrashMatrix, TornWritesShowTheStateBeforeOrAfter) {
    TearEachWrite(512, UINT32_MAX);
}

// Most writes of the file are copies into its mapping, which a process killed inside one may
// leave part done.  The k-th write lands only up to one of its first 12 word boundaries (its
// first 96 bytes: the whole of every header-area write here), for every write: a stop inside
// the commit's or the recovery's header writes also shows the state before or after.  (A
// header written whole in one write, journal words cleared with the end and the roots, failed
// here: torn, it left the journal disarmed with the old roots and the new end.)
TEST_P(MemoryCrashMatrix, WritesTornAtAWordShowTheStateBeforeOrAfter) {
    TearEachWrite(8, 12);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MemoryCrashMatrix, testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryCrashRecovery, ARecoveryThatIsCutOffIsRecoveredAgain) {
    const Scenario& scenario = SCENARIOS[2]; // the purge: many pages to replay
    TableFixture f("crash_recovery");
    {
        MemoryCall c(f);
        scenario.base(c);
    }
    f.CloseMemoryFile();
    const std::vector<uint8_t> base = FileBytes(f.MemoryPath());
    InChild(f, [&](TableFixture& t) {
        MemoryCall c(t);
        return scenario.change(c) ? 1 : 0;
    });
    const State after = ReadState(FileBytes(f.MemoryPath()), 0, {});

    // Stopped after the journal, the word that arms it and one write in place: recovery
    // replays.
    WriteFileBytes(f.MemoryPath(), base);
    ASSERT_EQ(InChild(f,
                      [&](TableFixture& t) {
                          MemoryCall c(t);
                          platform_test::SetFaultAfter(4, FAULT_EXIT);
                          scenario.change(c);
                          return 0;
                      }),
              FAULT_EXIT);
    const std::vector<uint8_t> stopped = FileBytes(f.MemoryPath());
    const int recoveryWrites = InChild(f, [&](TableFixture& t) {
        platform_test::ResetCounters();
        MemoryCall c(t);
        return c.result ? 255 : static_cast<int>(platform_test::WriteCalls());
    });
    ASSERT_GT(recoveryWrites, 2);
    for (int k = 1; k <= recoveryWrites; ++k) {
        SCOPED_TRACE(testing::Message() << "recovery stopped after write " << k);
        WriteFileBytes(f.MemoryPath(), stopped);
        ASSERT_EQ(InChild(f,
                          [&](TableFixture& t) {
                              platform_test::SetFaultAfter(static_cast<uint64_t>(k), FAULT_EXIT);
                              MemoryCall c(t);
                              return 0;
                          }),
                  FAULT_EXIT);
        {
            MemoryCall c(f);
            ASSERT_EQ(c.result, 0u);
        }
        f.CloseMemoryFile();
        EXPECT_EQ(ReadState(FileBytes(f.MemoryPath()), 0, {}), after);
    }
}

} // namespace
