// WriteFilePieces: many positioned writes through one handle in one call.  Each piece lands as a
// WriteFile of its bytes at its offset would land it, in order, also where pieces that follow
// one another go to the system as one transfer; the call stops at the first piece that fails,
// the pieces before it written whole.  The test hooks act on every piece as on a write of its
// own: a fault point or a torn write at the n-th piece leaves exactly the pieces before it (and
// the torn part), and a power loss keeps the subsets of pieces that it keeps of lone writes.
#include "platform/overlapped.h"
#include "platform/testhooks.h"
#include "platform/winapi.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace write_pieces_test { // named: the unity batches join the tests' file-local names

using namespace wintest;
using platform_test::Crash;
using platform_test::FaultPlan;

std::string Put(std::string s, size_t at, const std::string& bytes) {
    if (s.size() < at + bytes.size()) s.resize(at + bytes.size(), '\0');
    s.replace(at, bytes.size(), bytes);
    return s;
}

// A piece given as its segments' texts.
struct Piece {
    uint64_t offset;
    std::vector<std::string> segments;
    std::string Bytes() const {
        std::string all;
        for (const std::string& s : segments) all += s;
        return all;
    }
};

// The call's arguments for pieces (the texts stay where the pieces are).
struct Call {
    std::vector<std::vector<FILE_WRITE_SEGMENT>> segments;
    std::vector<FILE_WRITE_PIECE> pieces;
    explicit Call(const std::vector<Piece>& given) {
        for (const Piece& p : given) {
            std::vector<FILE_WRITE_SEGMENT>& s = segments.emplace_back();
            for (const std::string& text : p.segments) s.push_back({text.data(), static_cast<DWORD>(text.size())});
        }
        for (size_t i = 0; i < given.size(); ++i)
            pieces.push_back({given[i].offset, segments[i].data(), static_cast<DWORD>(segments[i].size())});
    }
};

// What lone writes of the first n pieces leave.
std::string Apply(std::string file, const std::vector<Piece>& pieces, size_t n) {
    for (size_t i = 0; i < n; ++i) file = Put(file, pieces[i].offset, pieces[i].Bytes());
    return file;
}

int64_t Position(HANDLE file) {
    LARGE_INTEGER at{};
    return SetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT) ? at.QuadPart : -1;
}

const std::string BEFORE(8192, '.');

struct BytesRow {
    const char* name;
    std::vector<Piece> pieces;
    int64_t position; // of the file pointer afterwards
};

const BytesRow BYTES_ROWS[] = {
    {"OnePiece", {{10, {"abc"}}}, 13},
    {"FollowingPiecesJoin", {{0, {"AAAA"}}, {4, {"BBBB"}}, {8, {"CC", "DD"}}}, 12},
    {"ScatteredPieces", {{4000, {"xy"}}, {16, {"zz"}}, {4094, {"across"}}}, 4100},
    {"LaterPieceOverwritesEarlier", {{0, {"11111111"}}, {2, {"22"}}, {1, {"3"}}}, 2},
    {"PieceOfNoBytesMovesThePointer", {{0, {"ab"}}, {2, {"cd"}}, {50, {}}}, 50},
    {"EmptySegmentsInsideAPiece", {{5, {"", "q", "", "rs", ""}}, {8, {"t"}}}, 9},
    {"PastTheEnd", {{8190, {"1234"}}, {8194, {"56"}}, {9000, {"7"}}}, 9001},
};

class WritePiecesBytes : public testing::TestWithParam<BytesRow> {};

TEST_P(WritePiecesBytes, LandAsLoneWrites) {
    const BytesRow& row = GetParam();
    TempDir dir;
    WriteText(dir.Path("f"), BEFORE);
    HANDLE file = OpenShared(dir.WPath("f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const Call call(row.pieces);
    platform_test::ResetCounters();
    DWORD written = 99;
    EXPECT_TRUE(WriteFilePieces(file, call.pieces.data(), static_cast<DWORD>(call.pieces.size()), &written));
    EXPECT_EQ(written, call.pieces.size());
    EXPECT_EQ(Position(file), row.position);
    size_t writes = 0;
    for (const Piece& p : row.pieces) writes += p.Bytes().empty() ? 0 : 1;
    EXPECT_EQ(platform_test::WriteCalls(), writes);
    CloseHandle(file);
    EXPECT_TRUE(ReadText(dir.Path("f")) == Apply(BEFORE, row.pieces, row.pieces.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, WritePiecesBytes, testing::ValuesIn(BYTES_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// A piece over a range that another handle locked stops the call there: the pieces before it
// are written, also those that would have gone with it in one transfer, and none after it.
TEST(WritePieces, StopAtALockedPiece) {
    const std::vector<Piece> pieces = {{0, {"AAAA"}}, {4, {"BBBB"}}, {8, {"CCCC"}}, {12, {"DDDD"}}, {40, {"EE"}}};
    for (size_t locked = 0; locked < pieces.size(); ++locked) {
        SCOPED_TRACE("locked piece " + std::to_string(locked));
        TempDir dir;
        WriteText(dir.Path("f"), BEFORE);
        HANDLE file = OpenShared(dir.WPath("f"));
        HANDLE other = OpenShared(dir.WPath("f"));
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(LockFile(other, static_cast<DWORD>(pieces[locked].offset) + 1, 0, 1, 0));
        const Call call(pieces);
        DWORD written = 99;
        EXPECT_FALSE(WriteFilePieces(file, call.pieces.data(), static_cast<DWORD>(call.pieces.size()), &written));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        EXPECT_EQ(written, locked);
        CloseHandle(other);
        CloseHandle(file);
        EXPECT_TRUE(ReadText(dir.Path("f")) == Apply(BEFORE, pieces, locked));
    }
}

TEST(WritePieces, RefuseBadArgumentsWritingNothing) {
    TempDir dir;
    WriteText(dir.Path("f"), BEFORE);
    HANDLE file = OpenShared(dir.WPath("f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const char bytes[] = "xyz";
    const FILE_WRITE_SEGMENT good{bytes, 3}, null{nullptr, 3};
    const FILE_WRITE_PIECE cases[][2] = {
        {{0, &good, 1}, {10, &null, 1}},
        {{0, &good, 1}, {uint64_t{1} << 63, &good, 1}},
        {{0, &good, 1}, {10, nullptr, 1}},
    };
    for (const auto& pieces : cases) {
        DWORD written = 99;
        EXPECT_FALSE(WriteFilePieces(file, pieces, 2, &written));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(written, 0u);
    }
    EXPECT_FALSE(WriteFilePieces(nullptr, cases[0], 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(WriteFilePieces(file, nullptr, 0, nullptr));
    CloseHandle(file);
    EXPECT_TRUE(ReadText(dir.Path("f")) == BEFORE);
}

// The pieces of the child's one call; pieces 1 and 2 follow one another, piece 3 has two
// segments, piece 4 crosses the page boundary at 4096.
const std::vector<Piece> CHILD_PIECES = {
    {0, {"AAAA"}}, {4, {"BBBB"}}, {100, {"CC", "DD"}}, {4090, {"EEEEEEEEEEEE"}}};

int WriteInChild(const TempDir& dir, const FaultPlan& plan) {
    HANDLE file = OpenShared(dir.WPath("f"));
    if (file == INVALID_HANDLE_VALUE) return 1;
    platform_test::SetFaultPlan(plan);
    const Call call(CHILD_PIECES);
    DWORD written = 0;
    if (!WriteFilePieces(file, call.pieces.data(), static_cast<DWORD>(call.pieces.size()), &written)) return 2;
    return written == CHILD_PIECES.size() ? 0 : 3;
}

FaultPlan Plan(uint64_t at, Crash crash = Crash::ProcessEnd, uint64_t keep = 0, uint32_t unit = 0,
               uint32_t boundary = 0) {
    FaultPlan p;
    p.at = at;
    p.calls = platform_test::FAULT_WRITE;
    p.crash = crash;
    p.keep = keep;
    p.tornUnit = unit;
    p.tornBoundary = boundary;
    return p;
}

struct FaultRow {
    const char* name;
    FaultPlan plan;
    int exit;
    std::string file;
};

const FaultRow FAULT_ROWS[] = {
    {"EndAfterTheFirstPiece", Plan(1), 86, Apply(BEFORE, CHILD_PIECES, 1)},
    {"EndAfterTheSecondPiece", Plan(2), 86, Apply(BEFORE, CHILD_PIECES, 2)},
    {"EndAfterTheGatheredPiece", Plan(3), 86, Apply(BEFORE, CHILD_PIECES, 3)},
    {"EndAfterTheLastPiece", Plan(4), 86, Apply(BEFORE, CHILD_PIECES, 4)},
    {"NoFaultPoint", Plan(0), 0, Apply(BEFORE, CHILD_PIECES, 4)},
    {"FirstPieceTornAtTwoBytes", Plan(1, Crash::ProcessEnd, 0, 2, 1), 86, Put(BEFORE, 0, "AA")},
    {"SecondPieceTornAfterTheFirstWhole", Plan(2, Crash::ProcessEnd, 0, 2, 1), 86,
     Put(Apply(BEFORE, CHILD_PIECES, 1), 4, "BB")},
    {"GatheredPieceTornBetweenItsSegments", Plan(3, Crash::ProcessEnd, 0, 2, 1), 86,
     Put(Apply(BEFORE, CHILD_PIECES, 2), 100, "CC")},
    {"LastPieceTornAtThePage", Plan(4, Crash::ProcessEnd, 0, 4096, 1), 86,
     Put(Apply(BEFORE, CHILD_PIECES, 3), 4090, "EEEEEE")},
    {"SecondPieceCannotTearAtEight", Plan(2, Crash::ProcessEnd, 0, 8, 1), 87, Apply(BEFORE, CHILD_PIECES, 1)},
    {"PowerLossKeepsAPrefixOfPieces", Plan(4, Crash::PowerLoss, 2), 86, Apply(BEFORE, CHILD_PIECES, 2)},
    {"PowerLossKeepsNothing", Plan(3, Crash::PowerLoss, 0), 86, BEFORE},
    {"PowerLossKeepsEveryPiece", Plan(4, Crash::PowerLoss, 4), 88, Apply(BEFORE, CHILD_PIECES, 4)},
    {"PowerLossKeepsASubsetOfPieces", Plan(4, Crash::PowerLossSubset, 0b1010), 86,
     Put(Put(BEFORE, 4, "BBBB"), 4090, "EEEEEEEEEEEE")},
    {"PowerLossKeepsTheGatheredPieceAlone", Plan(4, Crash::PowerLossSubset, 0b0100), 86, Put(BEFORE, 100, "CCDD")},
};

class WritePiecesFaults : public testing::TestWithParam<FaultRow> {};

TEST_P(WritePiecesFaults, LeaveThePiecesBeforeTheFault) {
    const FaultRow& row = GetParam();
    TempDir dir;
    WriteText(dir.Path("f"), BEFORE);
    Child child([&](Child&) { return WriteInChild(dir, row.plan); });
    EXPECT_EQ(child.Join(), row.exit);
    EXPECT_TRUE(ReadText(dir.Path("f")) == row.file);
}

INSTANTIATE_TEST_SUITE_P(Rows, WritePiecesFaults, testing::ValuesIn(FAULT_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// While changes are tracked each piece is one tracked write, with the unflushed changes after it.
TEST(WritePieces, EachPieceIsOneTrackedWrite) {
    TempDir dir;
    WriteText(dir.Path("f"), BEFORE);
    Child child([&](Child&) {
        platform_test::ResetCounters();
        platform_test::TrackChanges(true);
        if (WriteInChild(dir, FaultPlan{}) != 0) return 1;
        const std::vector<platform_test::TrackedCall> calls = platform_test::TrackedCalls();
        if (calls.size() != CHILD_PIECES.size()) return 2;
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].kind != platform_test::FAULT_WRITE || calls[i].unflushed != i + 1) return 3;
        const bool counted = platform_test::WriteCalls() == CHILD_PIECES.size();
        platform_test::TrackChanges(false);
        return counted ? 0 : 4;
    });
    EXPECT_EQ(child.Join(), 0);
}

} // namespace write_pieces_test
