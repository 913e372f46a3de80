// A program that knows the archive library through its public header alone: every type its
// calls take is complete there.
#include "packwell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Copies byte by byte, which is right for ASCII only. The shared helper is not used because its
// header brings in platform/winapi.h, and this test must compile without it.
std::u16string Widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

} // namespace

TEST(PackwellHeader, FileTimesNeedNothingButThePublicHeader) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("packwell-header-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::u16string path = Widen((dir / "times.zip").string());
    // 2 January 2020, 03:04:06 UTC.
    FILETIME given{};
    // Units of 100 nanoseconds since 1601. The second is even, which the two-second DOS times of
    // ZIP files can hold.
    const unsigned long long ticks = 132224078460000000ull;
    given.dwLowDateTime = static_cast<unsigned int>(ticks);
    given.dwHighDateTime = static_cast<unsigned int>(ticks >> 32);
    {
        // The block destroys the writing object before the file is opened again for reading.
        CPackwell archive;
        ASSERT_EQ(archive.CreateArchive(path.c_str()), 0u);
        const unsigned char data[] = "data";
        ASSERT_EQ(archive.AddFile(reinterpret_cast<const unsigned char*>("entry"), data, 4, &given), 0u);
    }
    CPackwell archive(path.c_str());
    FILETIME listed{};
    FILETIME extracted{};
    unsigned char buffer[4];
    // No MoveFirst is needed: the first entry is current right after opening.
    ASSERT_EQ(archive.GetFileDetails(nullptr, nullptr, nullptr, nullptr, &listed), 0u);
    ASSERT_EQ(archive.Extract(buffer, sizeof buffer, &extracted), 0u);
    EXPECT_EQ(listed.dwLowDateTime, given.dwLowDateTime);
    EXPECT_EQ(listed.dwHighDateTime, given.dwHighDateTime);
    EXPECT_EQ(extracted.dwLowDateTime, given.dwLowDateTime);
    EXPECT_EQ(extracted.dwHighDateTime, given.dwHighDateTime);
    // Closes the archive before its folder is removed.
    archive.CloseArchive();
    std::filesystem::remove_all(dir);
}
