// The memory file: its page-size rule, fresh and corrupt headers, the commit's journal, and
// recovery from journals that are whole, torn or damaged.
#include "core/atomic.h"
#include "core/checksum.h"
#include "core/memfile.h"
#include "core/result.h"
#include "page_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using page_test::FileBytes;
using page_test::MemoryCall;
using page_test::TableFixture;
using page_test::WriteFileBytes;
using Index = TableFixture::Index;

namespace {

// Runs work in a child process; returns its exit code (86 when a fault point ended it).
int RunInChild(const std::function<void()>& work) {
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PageSizeRow {
    const char* name;
    std::vector<Index> indexes;
    uint64_t area;
    uint32_t pageSize;
};

class MemoryPageSize : public testing::TestWithParam<PageSizeRow> {};

TEST_P(MemoryPageSize, NewFilesGetTheRuleSizeAndHeaderArea) {
    const PageSizeRow& row = GetParam();
    TableFixture f(std::string("pagesize_") + row.name, row.indexes);
    EXPECT_EQ(::MemoryPageSize(static_cast<uint32_t>(row.indexes.size()), f.table->schema), row.pageSize);
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    EXPECT_EQ(std::string(c.header.magic, 4), "QRNM");
    EXPECT_EQ(c.header.versionMajor, 1);
    EXPECT_EQ(c.header.versionMinor, 1);
    EXPECT_EQ(c.header.indexCount, row.indexes.size());
    EXPECT_EQ(c.header.pageSize, row.pageSize);
    EXPECT_EQ(c.header.fileEnd, row.area);
    EXPECT_EQ(c.header.firstFree, 0u);
    EXPECT_EQ(c.manager.pageSize, row.pageSize);
    EXPECT_EQ(FileBytes(f.MemoryPath()).size(), row.area);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MemoryPageSize,
    testing::Values(PageSizeRow{"NoIndexes", {}, 96, 256},
                    PageSizeRow{"OneTwoWordIndex", {Index{CQuarnix::B_TREE, 2}}, 112, 256},
                    PageSizeRow{
                        "ThreeIndexes",
                        {Index{CQuarnix::B_TREE, 2}, Index{CQuarnix::S_TREE, 4}, Index{CQuarnix::T_TREE, 4}},
                        144,
                        512},
                    // Only the binary prefix of a list index counts, not its object limit.
                    PageSizeRow{"ListWithObjectLimit", {Index{CQuarnix::A_LIST, 0, 8, 10}}, 112, 512},
                    PageSizeRow{"LongKeys", {Index{CQuarnix::B_TREE, 60}}, 112, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryFileOpen, ACutOffFileGetsAFreshHeader) {
    TableFixture f("tenbytes", {Index{}});
    WriteFileBytes(f.MemoryPath(), std::vector<uint8_t>(10, 0x3C));
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QRNM");
    EXPECT_EQ(le::Get<uint64_t>(bytes.data() + 24), 112u);
    EXPECT_EQ(c.manager.roots[0], 0u);
    EXPECT_EQ(c.manager.roots[1], 0u);
}

TEST(MemoryFileOpen, AWrongMagicVersionEndIndexCountOrPageSizeIs58AndChangesNothing) {
    struct Row {
        const char* name;
        uint32_t at;
        std::vector<uint8_t> bytes;
    };
    const Row rows[] = {{"minor 2", 6, {2, 0}},
                        {"major 2", 4, {2, 0}},
                        {"magic", 0, {'Q', 'R', 'N', 'X'}},
                        // An end word inside the header area would put the next page over it.
                        {"end 48", 24, {48, 0, 0, 0, 0, 0, 0, 0}},
                        {"end 0", 24, {0, 0, 0, 0, 0, 0, 0, 0}},
                        // A file made for another number of indexes than the table has.
                        {"index count 3", 8, {3, 0, 0, 0}},
                        // A page size other than the table's (256) would size every page of the
                        // pending index trees: a damaged word asked for hundreds of megabytes.
                        {"page size 0x3616F401", 12, {0x01, 0xF4, 0x16, 0x36}},
                        {"page size 2^30", 12, {0, 0, 0, 0x40}},
                        {"page size 128", 12, {128, 0, 0, 0}},
                        {"page size 0", 12, {0, 0, 0, 0}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TableFixture f("badheader");
        { MemoryCall c(f); }
        f.CloseMemoryFile();
        std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
        std::copy(row.bytes.begin(), row.bytes.end(), bytes.begin() + row.at);
        WriteFileBytes(f.MemoryPath(), bytes);
        MemoryCall c(f);
        EXPECT_EQ(c.result, EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        ASSERT_NE(f.md.errorText, nullptr);
        EXPECT_EQ(std::u16string(f.md.errorText), u"Memory file has become corrupt.");
        EXPECT_EQ(FileBytes(f.MemoryPath()), bytes);
    }
}

TEST(MemoryFileCommit, AnEmptyCommitWritesAJournalHeaderWithNoRecordsAndClearsIt) {
    TableFixture f("emptycommit", {Index{}, Index{}});
    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    const uint64_t end = c.header.fileEnd;
    platform_test::ResetCounters();
    ASSERT_EQ(c.manager.CommitPages(&c.header), 0u);
    // The journal words, the new end word that arms the journal, the header with the roots, the
    // new end word 0, the other journal words 0.
    EXPECT_EQ(platform_test::WriteCalls(), 5u);
    EXPECT_EQ(c.header.journalPageCount, 0u);
    EXPECT_EQ(c.header.journalFreeCount, 0u);
    EXPECT_EQ(c.header.journalOldEnd, end);
    EXPECT_EQ(c.header.journalNewEnd, end);
    EXPECT_EQ(c.header.journalEnd, end);
    const std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 104), std::vector<uint8_t>(72, 0));
}

// The record here is appended at the old end, so it travels whole (zeros after the object) in
// the journal's write; a record in a reused block is written in place without its padding
// (mem_records_test).
TEST(MemoryFileCommit, AnAppendedObjectRecordIsJournaledAndWrittenWithItsPadding) {
    TableFixture f("recordjournal");
    { MemoryCall c(f); }
    f.CloseMemoryFile();
    std::vector<uint8_t> bytes = FileBytes(f.MemoryPath());
    bytes.resize(400, 0xEE); // stale bytes past the end word
    WriteFileBytes(f.MemoryPath(), bytes);

    MemoryCall c(f);
    ASSERT_EQ(c.result, 0u);
    const uint64_t target = c.manager.memoryEnd;
    c.manager.memoryEnd += 32; // a block of 32 for a 13-byte record
    uint8_t record[13];
    le::Put<uint32_t>(record, 32);
    for (int i = 4; i < 13; ++i) record[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(c.manager.CommitPages(&c.header, record, 13, target), 0u);
    EXPECT_EQ(c.header.journalPageCount, 1u);
    const uint64_t journal = c.header.journalNewEnd;
    EXPECT_EQ(journal, target + 32);
    EXPECT_EQ(c.header.journalEnd, journal + 8 + 32);

    const std::vector<uint8_t> after = FileBytes(f.MemoryPath());
    EXPECT_EQ(le::Get<uint64_t>(after.data() + journal), target);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + journal + 8, after.begin() + journal + 21),
              std::vector<uint8_t>(record, record + 13));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + journal + 21, after.begin() + journal + 40),
              std::vector<uint8_t>(19, 0));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + target, after.begin() + target + 13),
              std::vector<uint8_t>(record, record + 13));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + target + 13, after.begin() + target + 32),
              std::vector<uint8_t>(19, 0));
    // The checksum covers bytes 64 to 79, the roots and the journal as one running pass.
    uint64_t sum = 0;
    XorChecksum64(sum, reinterpret_cast<const uint8_t*>(&c.header) + 64, 16, 0);
    XorChecksum64(sum, c.manager.roots, 8, 0);
    XorChecksum64(sum, after.data() + journal, 40, 0);
    EXPECT_EQ(sum, c.header.journalChecksum);
}

// --- recovery --------------------------------------------------------------------------------

// A file whose commit stopped right after its journal was complete: nothing was written in
// place.  The commit changes one held page, appends one and moves root 0.
struct StoppedCommit {
    explicit StoppedCommit(const std::string& what) : f(what, {Index{}}) {
        {
            MemoryCall c(f);
            uint8_t* image = nullptr;
            EXPECT_EQ(c.manager.AllocatePage(true, 64, &image, &existing, nullptr, nullptr), 0u);
            std::memset(image + 8, 0x11, 56);
            c.manager.roots[0] = existing;
            EXPECT_EQ(c.manager.CommitPages(&c.header), 0u);
        }
        f.CloseMemoryFile();
        before = FileBytes(f.MemoryPath());
        const int code = RunInChild([&] {
            MemoryCall c(f);
            uint8_t* image = nullptr;
            uint8_t* held = nullptr;
            c.manager.ReadPage(true, existing, &image, &f.md.scratch[0], &f.md.scratchCapacity[0]);
            c.manager.WritePage(true, existing, image, &held);
            std::memset(held + 8, 0x22, 56);
            c.manager.AllocatePage(true, 64, &image, &appended, nullptr, nullptr);
            std::memset(image + 8, 0x33, 56);
            c.manager.roots[0] = appended;
            c.manager.roots[1] = existing;
            platform_test::SetFaultAfter(3); // the journal words, the journal, the new end that arms it
            c.manager.CommitPages(&c.header);
            _exit(1);
        });
        EXPECT_EQ(code, 86);
        stopped = FileBytes(f.MemoryPath());
        appended = le::Get<uint64_t>(before.data() + 24); // appended at the old end
        journalStart = le::Get<uint64_t>(stopped.data() + 48);
    }

    uint64_t Recover() {
        MemoryCall c(f);
        roots[0] = c.manager.roots[0];
        roots[1] = c.manager.roots[1];
        header = c.header;
        f.CloseMemoryFile();
        return c.result;
    }
    std::vector<uint8_t> Page(const std::vector<uint8_t>& bytes, uint64_t at) const {
        if (bytes.size() < at + 64) return {};
        return std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 64);
    }

    TableFixture f;
    uint64_t existing = 0, appended = 0, journalStart = 0;
    std::vector<uint8_t> before, stopped;
    uint64_t roots[2] = {};
    MemoryFileHeader_tag header{};
};

enum class JournalOutcome { Replayed, Undone, EndOnly, Refused };

struct RecoveryRow {
    const char* name;
    std::function<void(StoppedCommit&, std::vector<uint8_t>&)> damage;
    JournalOutcome outcome;
};

// Recomputes the journal checksum of a file image, so that a damaged record is seen by the
// structure checks rather than by the checksum.
void Reseal(std::vector<uint8_t>& bytes, uint32_t n) {
    const uint64_t oldEnd = le::Get<uint64_t>(bytes.data() + 32),
                   newEnd = le::Get<uint64_t>(bytes.data() + 48);
    const uint64_t start = std::max(oldEnd, newEnd), end = le::Get<uint64_t>(bytes.data() + 40);
    uint64_t sum = 0;
    XorChecksum64(sum, bytes.data() + 64, 16 + 8 * (n + 1), 0);
    XorChecksum64(sum, bytes.data() + start, end - start, 0);
    le::Put<uint64_t>(bytes.data() + 56, sum);
}

const RecoveryRow RECOVERY_ROWS[] = {
    {"WholeJournalIsReplayed", [](StoppedCommit&, std::vector<uint8_t>&) {}, JournalOutcome::Replayed},
    {"JournalPastTheEndOfFileIsUndone",
     [](StoppedCommit&, std::vector<uint8_t>& b) { b.resize(le::Get<uint64_t>(b.data() + 40) - 1); },
     JournalOutcome::Undone},
    {"FlippedJournalByteIsUndone",
     [](StoppedCommit& s, std::vector<uint8_t>& b) { b[s.journalStart + 20] ^= 0x40; },
     JournalOutcome::Undone},
    {"FlippedChecksumIsUndone", [](StoppedCommit&, std::vector<uint8_t>& b) { b[56] ^= 1; },
     JournalOutcome::Undone},
    {"FlippedJournalRootIsUndone", [](StoppedCommit&, std::vector<uint8_t>& b) { b[80] ^= 8; },
     JournalOutcome::Undone},
    {"JournalRootOutsideTheFileIsUndone",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 88, 1u << 20);
         Reseal(b, 1);
     },
     JournalOutcome::Undone},
    {"OldEndZeroTakesTheNewEndOnly",
     [](StoppedCommit&, std::vector<uint8_t>& b) { le::Put<uint64_t>(b.data() + 32, 0); },
     JournalOutcome::EndOnly},
    {"RecordLengthBelowAPageHeaderIsUndone",
     [](StoppedCommit& s, std::vector<uint8_t>& b) {
         le::Put<uint32_t>(b.data() + s.journalStart + 8, 4);
         Reseal(b, 1);
     },
     JournalOutcome::Undone},
    {"RecordRunningPastTheJournalIsUndone",
     [](StoppedCommit& s, std::vector<uint8_t>& b) {
         le::Put<uint32_t>(b.data() + s.journalStart + 8, 4000);
         Reseal(b, 1);
     },
     JournalOutcome::Undone},
    {"RecordTargetInTheHeaderIsUndone",
     [](StoppedCommit& s, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + s.journalStart, 16);
         Reseal(b, 1);
     },
     JournalOutcome::Undone},
    // Ends that a commit cannot have left: each would cut the file inside its header area.
    {"OldEndInsideTheHeaderIsRefused",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 32, 48);
         b.resize(le::Get<uint64_t>(b.data() + 40) - 1);
     },
     JournalOutcome::Refused},
    {"NewEndInsideTheHeaderIsRefused",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 32, 0);
         le::Put<uint64_t>(b.data() + 48, 40);
     },
     JournalOutcome::Refused},
    {"EndWordInsideTheHeaderIsRefused",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 32, 0);
         le::Put<uint64_t>(b.data() + 24, 64);
         b.resize(le::Get<uint64_t>(b.data() + 40) - 1);
     },
     JournalOutcome::Refused},
    // Ends past the file (one flipped bit): a cut to them would lengthen the file by gigabytes.
    {"OldEndPastTheFileIsRefused",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 32, le::Get<uint64_t>(b.data() + 32) | (uint64_t{1} << 40));
         b.resize(le::Get<uint64_t>(b.data() + 40) - 1);
     },
     JournalOutcome::Refused},
    {"NewEndPastTheFileIsRefused",
     [](StoppedCommit&, std::vector<uint8_t>& b) {
         le::Put<uint64_t>(b.data() + 32, 0);
         le::Put<uint64_t>(b.data() + 48, le::Get<uint64_t>(b.data() + 48) | (uint64_t{1} << 40));
     },
     JournalOutcome::Refused},
};

class MemoryRecovery : public testing::TestWithParam<RecoveryRow> {};

TEST_P(MemoryRecovery, Row) {
    const RecoveryRow& row = GetParam();
    StoppedCommit s(std::string("recover_") + row.name);
    ASSERT_NE(le::Get<uint64_t>(s.stopped.data() + 48), 0u);
    // Nothing was written in place before the journal was whole.
    EXPECT_EQ(s.Page(s.stopped, s.existing), std::vector<uint8_t>(56, 0x11));
    std::vector<uint8_t> damaged = s.stopped;
    row.damage(s, damaged);
    WriteFileBytes(s.f.MemoryPath(), damaged);

    if (row.outcome == JournalOutcome::Refused) {
        EXPECT_EQ(s.Recover(), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        EXPECT_EQ(FileBytes(s.f.MemoryPath()), damaged);
        return;
    }
    ASSERT_EQ(s.Recover(), 0u);
    const std::vector<uint8_t> recovered = FileBytes(s.f.MemoryPath());
    const uint64_t oldEnd = le::Get<uint64_t>(s.before.data() + 24);
    switch (row.outcome) {
        case JournalOutcome::Replayed:
            EXPECT_EQ(s.Page(recovered, s.existing), std::vector<uint8_t>(56, 0x22));
            EXPECT_EQ(s.Page(recovered, s.appended), std::vector<uint8_t>(56, 0x33));
            EXPECT_EQ(s.roots[0], s.appended);
            EXPECT_EQ(s.roots[1], s.existing);
            EXPECT_EQ(s.header.fileEnd, oldEnd + 64);
            EXPECT_EQ(recovered.size(), oldEnd + 64);
            break;
        case JournalOutcome::Undone:
            // The file as it was, cut at its end (past it lay the journal of the earlier commit).
            EXPECT_EQ(recovered, std::vector<uint8_t>(s.before.begin(), s.before.begin() + oldEnd));
            EXPECT_EQ(s.roots[0], s.existing);
            EXPECT_EQ(s.roots[1], 0u);
            break;
        case JournalOutcome::EndOnly:
            EXPECT_EQ(s.Page(recovered, s.existing), std::vector<uint8_t>(56, 0x11));
            EXPECT_EQ(s.roots[0], s.existing);
            EXPECT_EQ(s.header.fileEnd, oldEnd + 64);
            break;
        case JournalOutcome::Refused:
            break;
    }
    for (int i = 32; i < 96; ++i) ASSERT_EQ(recovered[i], 0) << i;
    // A second open finds nothing to do.
    ASSERT_EQ(s.Recover(), 0u);
    EXPECT_EQ(FileBytes(s.f.MemoryPath()), recovered);
}

INSTANTIATE_TEST_SUITE_P(Rows, MemoryRecovery, testing::ValuesIn(RECOVERY_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
