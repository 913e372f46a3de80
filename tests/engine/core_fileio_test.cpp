// The engine's file reads and writes: short transfers, pieces and locked ranges.
#include "core/fileio.h"
#include "engine/core_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <string>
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

} // namespace
