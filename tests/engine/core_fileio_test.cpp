// The engine's file reads and writes: short transfers, pieces and locked ranges.
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/shortlock.h"
#include "core/writegather.h"
#include "engine/core_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using core_test::Child;

HANDLE Open(const std::u16string& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Rewind(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
}

class CoreFileIo : public testing::Test {
protected:
    void SetUp() override {
        path = core_test::TempPath(testing::UnitTest::GetInstance()->current_test_info()->name());
        file = Open(path, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        engine_test::SetFilePieceSize(0);
        CloseHandle(file);
        DeleteFileW(path.c_str());
    }
    std::u16string path;
    HANDLE file = INVALID_HANDLE_VALUE;
};

TEST_F(CoreFileIo, WholeTransfersSucceedAndShortReadsGive38) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(WriteFileFully(file, data.data(), 10), 0u);
    Rewind(file);
    std::vector<uint8_t> back(16, 0);
    DWORD count = 0;
    EXPECT_EQ(ReadFileBlock(file, back.data(), 4, &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ReadFileBlock(file, back.data() + 4, 10, &count), 38u); // 6 bytes left
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 10), data);
    Rewind(file);
    uint64_t total = 0;
    EXPECT_EQ(ReadFileFully(file, back.data(), 11, &total), 38u);
    EXPECT_EQ(total, 10u);
    Rewind(file);
    EXPECT_EQ(ReadFileFully(file, back.data(), 10, &total), 0u);
    EXPECT_EQ(total, 10u);
}

TEST_F(CoreFileIo, CountsOfZeroOrLessTransferNothing) {
    platform_test::ResetCounters();
    uint64_t total = 99;
    EXPECT_EQ(ReadFileFully(file, nullptr, 0, &total), 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(ReadFileFully(file, nullptr, -5), 0u);
    EXPECT_EQ(WriteFileFully(file, nullptr, 0), 0u);
    EXPECT_EQ(WriteFileFully(file, nullptr, -1), 0u);
    EXPECT_EQ(platform_test::WriteCalls(), 0u);
}

// With the piece size lowered to 4 bytes, 13 bytes go in four calls (4, 4, 4, 1), just as
// 3 GiB + 1 byte goes in three calls of 1 GiB and one of 1 byte.
TEST_F(CoreFileIo, LargeTransfersGoInPieces) {
    engine_test::SetFilePieceSize(4);
    std::vector<uint8_t> data(13);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
    platform_test::ResetCounters();
    ASSERT_EQ(WriteFileFully(file, data.data(), 13), 0u);
    EXPECT_EQ(platform_test::WriteCalls(), 4u);
    Rewind(file);
    std::vector<uint8_t> back(13);
    uint64_t total = 0;
    ASSERT_EQ(ReadFileFully(file, back.data(), 13, &total), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(total, 13u);
    // A short piece in the middle ends the read with 38.
    Rewind(file);
    EXPECT_EQ(ReadFileFully(file, back.data(), 20, &total), 38u);
    EXPECT_EQ(total, 13u);
}

TEST_F(CoreFileIo, InvalidHandleGivesTheSystemError) {
    uint8_t byte = 0;
    EXPECT_EQ(ReadFileBlock(INVALID_HANDLE_VALUE, &byte, 1), 6u);
    EXPECT_EQ(ReadFileFully(INVALID_HANDLE_VALUE, &byte, 1), 6u);
    EXPECT_EQ(WriteFileFully(INVALID_HANDLE_VALUE, &byte, 1), 6u);
}

TEST_F(CoreFileIo, ReadOverARangeLockedByAnotherProcessGives33) {
    const std::vector<uint8_t> data(64, 0x42);
    ASSERT_EQ(WriteFileFully(file, data.data(), 64), 0u);
    FlushFileBuffers(file);
    Child locker([&](int ready) {
        HANDLE own = Open(path, OPEN_EXISTING);
        if (own == INVALID_HANDLE_VALUE || !LockFile(own, 16, 0, 4, 0)) return 1;
        Child::Signal(ready);
        Child::Park();
        return 0;
    });
    ASSERT_TRUE(locker.WaitReady());
    std::vector<uint8_t> back(64);
    Rewind(file);
    EXPECT_EQ(ReadFileBlock(file, back.data(), 16), 0u); // before the range
    EXPECT_EQ(ReadFileBlock(file, back.data(), 8), 33u);
    Rewind(file);
    EXPECT_EQ(ReadFileFully(file, back.data(), 64), 33u);
    locker.Kill(); // the system drops the lock with the process
    Rewind(file);
    EXPECT_EQ(ReadFileFully(file, back.data(), 64), 0u);
}

// The whole content of a file.
std::vector<uint8_t> WholeFile(HANDLE file) {
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    if (!bytes.empty()) {
        EXPECT_EQ(ReadFileAt(file, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    }
    return bytes;
}

// Pieces in several interleaved ascending streams, pieces over earlier ones, pieces that reach
// into a run from before or behind, and pieces too large for a run: the gathered writes leave
// exactly the file that the same single writes leave.
TEST_F(CoreFileIo, GatheredWritesLeaveTheBytesOfSingleWrites) {
    const std::u16string singlePath = path + u".single";
    HANDLE single = Open(singlePath, CREATE_ALWAYS);
    ASSERT_NE(single, INVALID_HANDLE_VALUE);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> piece;
        uint64_t streams[6] = {0, 80000, 90000, 220000, 230000, 310000};
        WriteGather gather(file);
        for (int i = 0; i < 600; ++i) {
            const uint32_t kind = random() % 64;
            uint32_t count = 1 + random() % 300;
            uint64_t offset;
            if (kind < 48) { // the next piece of a stream, upward from even streams, downward from odd ones
                const size_t which = random() % (seed % 6 + 1);
                uint64_t& stream = streams[which];
                const uint64_t gap = random() % 5 == 0 ? random() % 20 : 0; // sometimes a gap
                if (which % 2 == 0 || stream < count + gap + 40000 * which) {
                    offset = stream;
                    stream += count + gap;
                } else {
                    stream -= count + gap;
                    offset = stream;
                }
            } else if (kind < 63) { // anywhere, maybe over what was written
                offset = random() % 320000;
            } else { // larger than a run
                count = GATHER_RUN_BYTES + random() % 5000;
                offset = 400000 + random() % 1000;
            }
            piece.resize(count);
            for (uint8_t& byte : piece) byte = static_cast<uint8_t>(random());
            ASSERT_EQ(gather.Put(offset, piece.data(), count), 0u);
            ASSERT_EQ(WriteFileAt(single, offset, piece.data(), count), 0u);
        }
        ASSERT_EQ(gather.Drain(), 0u);
        EXPECT_TRUE(gather.Empty());
        ASSERT_EQ(WholeFile(file), WholeFile(single)) << "seed " << seed;
    }
    CloseHandle(single);
    DeleteFileW(singlePath.c_str());
}

// Adjacent pieces of up to GATHER_RUNS streams go to the file as one write per stream when the
// gather drains, and not before; a further stream sends the run joined longest ago first.
TEST_F(CoreFileIo, AdjacentPiecesGoInOneWritePerRun) {
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    platform_test::ResetCounters();
    {
        WriteGather gather(file);
        for (uint64_t i = 0; i < 100; ++i)
            for (uint64_t stream = 0; stream < GATHER_RUNS; ++stream)
                ASSERT_EQ(gather.Put(stream * 10000 + i * 12, bytes, 12), 0u);
        EXPECT_EQ(platform_test::WriteCalls(), 0u);
        EXPECT_FALSE(gather.Empty());
        ASSERT_EQ(gather.Put(50000, bytes, 12), 0u); // a fifth run: the first stream's goes
        EXPECT_EQ(platform_test::WriteCalls(), 1u);
        ASSERT_EQ(gather.Put(10000 + 1200, bytes, 12), 0u); // joins the second stream's run
        ASSERT_EQ(gather.Put(20000 - 12, bytes, 12), 0u);   // and one ending where the third's begins
        EXPECT_EQ(platform_test::WriteCalls(), 1u);
        ASSERT_EQ(gather.Drain(), 0u);
        EXPECT_EQ(platform_test::WriteCalls(), uint64_t{GATHER_RUNS} + 1);
        ASSERT_EQ(gather.Put(0, bytes, 12), 0u);
    } // the destructor sends what is left
    EXPECT_EQ(platform_test::WriteCalls(), uint64_t{GATHER_RUNS} + 2);
    const std::vector<uint8_t> content = WholeFile(file);
    ASSERT_EQ(content.size(), 50012u);
    for (uint64_t stream = 0; stream < GATHER_RUNS; ++stream)
        for (uint64_t i = 0; i < (stream == 1 ? 101u : 100u); ++i)
            ASSERT_EQ(std::vector<uint8_t>(content.begin() + stream * 10000 + i * 12,
                                           content.begin() + stream * 10000 + i * 12 + 12),
                      std::vector<uint8_t>(bytes, bytes + 12));
    EXPECT_EQ(std::vector<uint8_t>(content.begin() + 20000 - 12, content.begin() + 20000),
              std::vector<uint8_t>(bytes, bytes + 12));
}

// A run whose write fails gives the write's error, and the gather holds nothing after it.
TEST_F(CoreFileIo, AFailedRunGivesItsErrorAndEmptiesTheGather) {
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const uint8_t bytes[8] = {};
    WriteGather gather(reader);
    ASSERT_EQ(gather.Put(0, bytes, 8), 0u);
    ASSERT_EQ(gather.Put(100, bytes, 8), 0u);
    EXPECT_EQ(gather.Drain(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(gather.Empty());
    EXPECT_EQ(gather.Drain(), 0u);
    CloseHandle(reader);
}

// The lock that every transfer takes around the registries of kept reads and unflushed writes:
// threads that take it in turn, each adding many times to a plain word under it, lose none of
// their additions.  They begin together, so that they meet at the lock on a machine of several
// processors (where a lock that let two in would lose some).
TEST_F(CoreFileIo, TheTransfersLockLosesNoUpdateOfThreadsTakingItInTurn) {
    ShortLock lock;
    uint64_t sum = 0; // a plain word: only the lock orders the threads' additions
    constexpr uint64_t THREADS = 4, ROUNDS = 50000;
    std::atomic<uint64_t> ready{0};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            for (uint64_t i = 0; i < ROUNDS; ++i) {
                const std::lock_guard<ShortLock> hold(lock);
                const uint64_t seen = sum;
                sum = seen + 1;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(sum, THREADS * ROUNDS);
}

// Pieces asked for in the walk's order get their own bytes whatever order they lie in in the
// file, in batches of one piece, of a few and of many more than a few.
TEST_F(CoreFileIo, OrderedPiecesGiveEachPieceItsBytes) {
    std::vector<uint8_t> data(64 << 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + i / 251);
    ASSERT_EQ(WriteFileFully(file, data.data(), static_cast<int64_t>(data.size())), 0u);
    std::mt19937 random(5);
    for (const uint32_t count : {1u, 3u, 16u, 17u, 200u}) {
        std::vector<OrderedPieces::Piece> pieces;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t length = 1 + random() % 200;
            pieces.push_back({random() % (data.size() - length), length});
        }
        OrderedPieces source(file, pieces.data(), pieces.size());
        ASSERT_EQ(source.Count(), count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* bytes = nullptr;
            ASSERT_EQ(source.Get(i, &bytes), 0u) << count << " " << i;
            const auto at = data.begin() + static_cast<ptrdiff_t>(pieces[i].offset);
            ASSERT_EQ(std::vector<uint8_t>(bytes, bytes + pieces[i].count), std::vector<uint8_t>(at, at + pieces[i].count))
                << count << " " << i;
        }
    }
}

} // namespace
