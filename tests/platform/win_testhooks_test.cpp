// The test hooks' fault plans: a child makes a fixed sequence of writes, a flush, a truncation,
// a rename and an unlink of two files and is ended at its fault point as a dying process or as
// a machine losing its power (with a prefix or any subset of its unflushed changes kept, pieces
// of a write kept apart, or a write torn at a sector or page boundary).  The files must hold
// exactly what that crash leaves.  Subsets drawn from seeds are reproducible and reach beyond
// prefixes; tracking started with the process puts writes made before the plan at risk.
#include "platform/testhooks.h"
#include "platform/winapi.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace wintest;
using platform_test::Crash;
using platform_test::FaultPlan;

const std::string A0(100, 'a'); // file a before the child

std::string Put(std::string s, size_t at, const std::string& bytes) {
    if (s.size() < at + bytes.size()) s.resize(at + bytes.size(), '\0');
    s.replace(at, bytes.size(), bytes);
    return s;
}

// What file a holds after each of the child's writes to it.
const std::string A1 = Put(A0, 0, "1111");
const std::string A4 = Put(A1, 4088, std::string(16, '2'));
const std::string A6 = Put(A4, 8, "33");
const std::string A4_TORN = Put(A1, 4088, std::string(8, '2')); // landed up to 4096
const std::string A4_TAIL = Put(A1, 4096, std::string(8, '2')); // landed from 4096 only

// The child's calls, in order (counted by default: writes and flushes only):
//   1 write a@0 "1111"   2 write b@0 "BBBB"   3 flush a   4 write a@4088 16 bytes (crosses 4096)
//   - SetEndOfFile b@2   5 write a@8 "33"     - rename a to c   - unlink b
int Work(const TempDir& dir, const FaultPlan& plan) {
    HANDLE a = CreateFileW(dir.WPath("a").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE b = CreateFileW(dir.WPath("b").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE) return 1;
    platform_test::SetFaultPlan(plan);
    auto writeAt = [](HANDLE h, LONG at, const std::string& bytes) {
        DWORD done = 0;
        SetFilePointer(h, at, nullptr, FILE_BEGIN);
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    };
    writeAt(a, 0, "1111");
    writeAt(b, 0, "BBBB");
    FlushFileBuffers(a);
    writeAt(a, 4088, std::string(16, '2'));
    SetFilePointer(b, 2, nullptr, FILE_BEGIN);
    SetEndOfFile(b);
    writeAt(a, 8, "33");
    CloseHandle(a);
    MoveFileW(dir.WPath("a").c_str(), dir.WPath("c").c_str());
    CloseHandle(b);
    DeleteFileW(dir.WPath("b").c_str());
    return 0;
}

struct Row {
    const char* name;
    FaultPlan plan;
    int exit;
    std::string a;     // file a (or c once renamed)
    std::optional<std::string> b; // file b; none when it is gone
    bool renamed = false;
};

FaultPlan Plan(uint64_t at, Crash crash = Crash::ProcessEnd, uint64_t keep = 0, uint32_t unit = 0,
               uint32_t boundary = 0, uint32_t calls = platform_test::FAULT_WRITE | platform_test::FAULT_FLUSH) {
    FaultPlan p;
    p.pieceUnit = crash == Crash::PowerLossSubset ? unit : 0;
    if (crash == Crash::PowerLossSubset) unit = 0;
    p.at = at;
    p.calls = calls;
    p.crash = crash;
    p.keep = keep;
    p.tornUnit = unit;
    p.tornBoundary = boundary;
    return p;
}

const Row ROWS[] = {
    {"ProcessEndKeepsEveryWrite", Plan(5), 86, A6, "BB"},
    {"PowerLossKeepsOnlyFlushedWrites", Plan(5, Crash::PowerLoss), 86, A1, ""},
    {"PowerLossKeepsAPrefixAcrossFiles", Plan(5, Crash::PowerLoss, 1), 86, A1, "BBBB"},
    {"PowerLossPrefixOfTwo", Plan(5, Crash::PowerLoss, 2), 86, A4, "BBBB"},
    {"PowerLossPrefixWithTheTruncation", Plan(5, Crash::PowerLoss, 3), 86, A4, "BB"},
    {"PowerLossThatLosesNothing", Plan(5, Crash::PowerLoss, 4), 88, A6, "BB"},
    {"TornAtAPage", Plan(4, Crash::ProcessEnd, 0, 4096, 1), 86, A4_TORN, "BBBB"},
    {"TornAtASector", Plan(4, Crash::ProcessEnd, 0, 512, 1), 86, A4_TORN, "BBBB"},
    {"NoSecondSectorBoundary", Plan(4, Crash::ProcessEnd, 0, 512, 2), 87, A1, "BBBB"},
    {"AFlushCannotTear", Plan(3, Crash::ProcessEnd, 0, 512, 1), 87, A1, "BBBB"},
    {"TornAndLost", Plan(4, Crash::PowerLoss, 0, 4096, 1), 86, A1, ""},
    {"TornAndKept", Plan(4, Crash::PowerLoss, 2, 4096, 1), 88, A4_TORN, "BBBB"},
    // Unflushed at call 5, in order: b "BBBB", a@4088, b cut to 2, a@8 (bits 0 to 3).
    {"SubsetWithoutTheEarlierChanges", Plan(5, Crash::PowerLossSubset, 0b1010), 86, A6, ""},
    {"SubsetWithoutTheLaterChanges", Plan(5, Crash::PowerLossSubset, 0b0101), 86, A1, "BB"},
    {"SubsetWithTheCutAlone", Plan(5, Crash::PowerLossSubset, 0b0100), 86, A1, std::string(2, '\0')},
    {"SubsetKeepingEverything", Plan(5, Crash::PowerLossSubset, 0b1111), 88, A6, "BB"},
    // With pages as pieces a@4088 is two pieces (bits 1 and 2): either lands without the other.
    {"SubsetWithTheFirstPieceOfAWrite", Plan(5, Crash::PowerLossSubset, 0b00010, 4096), 86, A4_TORN, ""},
    {"SubsetWithTheLastPieceOfAWrite", Plan(5, Crash::PowerLossSubset, 0b11100, 4096), 86, Put(A4_TAIL, 8, "33"),
     std::string(2, '\0')},
    {"SubsetOfPiecesKeepingEverything", Plan(5, Crash::PowerLossSubset, 0b11111, 4096), 88, A6, "BB"},
    {"StopAtTheRename",
     Plan(2, Crash::ProcessEnd, 0, 0, 0, platform_test::FAULT_TRUNCATE | platform_test::FAULT_RENAME), 86, A6,
     "BB", true},
    {"PowerLossAtTheUnlinkKeepsDirectoryChanges", Plan(8, Crash::PowerLoss, 0, 0, 0, platform_test::FAULT_ANY_CHANGE),
     86, A1, std::nullopt, true},
};

class FaultPlans : public testing::TestWithParam<Row> {};

TEST_P(FaultPlans, LeaveWhatTheCrashLeaves) {
    const Row& row = GetParam();
    TempDir dir;
    WriteText(dir.Path("a"), A0);
    WriteText(dir.Path("b"), "");
    Child child([&](Child&) { return Work(dir, row.plan); });
    EXPECT_EQ(child.Join(), row.exit);
    EXPECT_EQ(std::filesystem::exists(dir.Path("c")), row.renamed);
    EXPECT_TRUE(ReadText(dir.Path(row.renamed ? "c" : "a")) == row.a);
    EXPECT_EQ(std::filesystem::exists(dir.Path("b")), row.b.has_value());
    if (row.b) {
        EXPECT_EQ(ReadText(dir.Path("b")), *row.b);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultPlans, testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultPlans, CountersAndUnflushedChanges) {
    TempDir dir;
    WriteText(dir.Path("a"), A0);
    WriteText(dir.Path("b"), "");
    Child child([&](Child&) {
        platform_test::ResetCounters();
        platform_test::TrackChanges(true);
        if (Work(dir, FaultPlan{}) != 0) return 1;
        const bool counted = platform_test::Calls(platform_test::FAULT_WRITE) == 4 &&
                             platform_test::FlushCalls() == 1 &&
                             platform_test::Calls(platform_test::FAULT_TRUNCATE) == 1 &&
                             platform_test::Calls(platform_test::FAULT_RENAME | platform_test::FAULT_UNLINK) == 2;
        // b's write and truncation and a's two writes after its flush.
        const bool tracked = platform_test::UnflushedChanges() == 4;
        // The calls with the unflushed changes after each: w1 wB F w4 T w6 rename unlink.
        const std::vector<platform_test::TrackedCall> calls = platform_test::TrackedCalls();
        const uint32_t kinds[] = {platform_test::FAULT_WRITE, platform_test::FAULT_WRITE, platform_test::FAULT_FLUSH,
                                  platform_test::FAULT_WRITE, platform_test::FAULT_TRUNCATE, platform_test::FAULT_WRITE,
                                  platform_test::FAULT_RENAME, platform_test::FAULT_UNLINK};
        const uint64_t unflushed[] = {1, 2, 1, 2, 3, 4, 4, 4};
        if (calls.size() != 8) return 5;
        for (size_t i = 0; i < 8; ++i)
            if (calls[i].kind != kinds[i] || calls[i].unflushed != unflushed[i]) return 6;
        platform_test::TrackChanges(false);
        if (!counted) return 2;
        if (!tracked) return 3;
        return platform_test::UnflushedChanges() == 0 ? 0 : 4;
    });
    EXPECT_EQ(child.Join(), 0);
}

} // namespace

namespace {

// Power losses at call 5 with subsets drawn from seeds, writes cut at sectors: each leaves one
// of the states some subset of the pieces gives, the same seed the same state, and the seeds
// together reach states that no prefix gives and writes that landed in part.
TEST(FaultPlans, SeedsDrawReproducibleSubsetsOfPieces) {
    // a@4088 crosses the sector boundary at 4096; a@8 is one piece.
    std::set<std::string> possibleA;
    for (const std::string& first : {A1, A4_TORN})
        for (const std::string& second : {first, Put(first, 4096, std::string(8, '2'))})
            for (const std::string& third : {second, Put(second, 8, "33")}) possibleA.insert(third);
    const std::set<std::string> possibleB = {"", "BBBB", "BB", std::string(2, '\0')};
    std::set<std::pair<std::string, std::string>> seen;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FaultPlan plan = Plan(5, Crash::PowerLossSubset, 0, 512);
        plan.seed = seed;
        std::pair<std::string, std::string> state[2];
        for (auto& [a, b] : state) {
            TempDir dir;
            WriteText(dir.Path("a"), A0);
            WriteText(dir.Path("b"), "");
            Child child([&](Child&) { return Work(dir, plan); });
            const int code = child.Join();
            EXPECT_TRUE(code == 86 || code == 88) << code;
            a = ReadText(dir.Path("a"));
            b = ReadText(dir.Path("b"));
        }
        EXPECT_TRUE(state[0] == state[1]) << "the same seed gave two states";
        EXPECT_TRUE(possibleA.count(state[0].first)) << "file a is no subset of its pieces";
        EXPECT_TRUE(possibleB.count(state[0].second)) << "file b is no subset of its changes";
        seen.insert(state[0]);
    }
    EXPECT_GE(seen.size(), 6u);
    // Beyond prefixes: a@8 kept while b's write was lost, and a write that landed in part.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) {
        return s.first.compare(8, 2, "33") == 0 && s.second != "BBBB" && s.second != "BB";
    }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) {
        return s.first.size() >= 4104 && (s.first.compare(4088, 8, std::string(8, '2')) == 0) !=
                                             (s.first.compare(4096, 8, std::string(8, '2')) == 0);
    }));
}

// A write made before the fault plan is armed: durable when the plan starts tracking, at risk
// when tracking began with the process.  CrashNow ends the process the same way after its
// last call.
TEST(FaultPlans, TrackingFromTheStartPutsEarlierWritesAtRisk) {
    for (const bool fromStart : {false, true})
        for (const bool now : {false, true}) {
            SCOPED_TRACE(std::string(fromStart ? "tracked from the start" : "tracked from the plan") +
                         (now ? ", CrashNow" : ", fault point"));
            TempDir dir;
            WriteText(dir.Path("a"), A0);
            Child child([&](Child&) {
                if (fromStart) platform_test::TrackChanges(true);
                HANDLE a = CreateFileW(dir.WPath("a").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                DWORD done = 0;
                WriteFile(a, "zz", 2, &done, nullptr);
                FaultPlan plan = Plan(1, Crash::PowerLossSubset);
                if (now) {
                    if (!fromStart) platform_test::TrackChanges(true);
                    WriteFile(a, "yy", 2, &done, nullptr);
                    platform_test::CrashNow(plan);
                }
                platform_test::SetFaultPlan(plan);
                WriteFile(a, "yy", 2, &done, nullptr);
                return 0;
            });
            EXPECT_EQ(child.Join(), 86);
            EXPECT_EQ(ReadText(dir.Path("a")), fromStart ? A0 : Put(A0, 0, "zz"));
        }
}

} // namespace
