// The test hooks' fault plans: a child makes a fixed sequence of writes, a flush, a truncation,
// a rename and an unlink of two files and is ended at its fault point as a dying process or as
// a machine losing its power (with a prefix of its unflushed changes kept, or a write torn at a
// sector or page boundary).  The files must hold exactly what that crash leaves.
#include "platform/testhooks.h"
#include "platform/winapi.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    const char* b;     // file b; null when it is gone
    bool renamed = false;
};

FaultPlan Plan(uint64_t at, Crash crash = Crash::ProcessEnd, uint64_t keep = 0, uint32_t unit = 0,
               uint32_t boundary = 0, uint32_t calls = platform_test::FAULT_WRITE | platform_test::FAULT_FLUSH) {
    FaultPlan p;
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
    {"StopAtTheRename",
     Plan(2, Crash::ProcessEnd, 0, 0, 0, platform_test::FAULT_TRUNCATE | platform_test::FAULT_RENAME), 86, A6,
     "BB", true},
    {"PowerLossAtTheUnlinkKeepsDirectoryChanges", Plan(8, Crash::PowerLoss, 0, 0, 0, platform_test::FAULT_ANY_CHANGE),
     86, A1, nullptr, true},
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
    EXPECT_EQ(std::filesystem::exists(dir.Path("b")), row.b != nullptr);
    if (row.b) {
        EXPECT_EQ(ReadText(dir.Path("b")), row.b);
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
