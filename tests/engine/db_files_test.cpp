// Database files and named mutexes.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;

TEST(DatabaseFiles, OpenDataFileRetriesOnlySharingViolations) {
    Folder f("open");
    const std::u16string path = f.Path("file.qst");
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(path.c_str(), CREATE_NEW, &file), 0u);
    platform_test::ResetCounters();
    HANDLE again = nullptr;
    EXPECT_EQ(OpenDataFile(path.c_str(), CREATE_NEW, &again), ERROR_FILE_EXISTS);
    EXPECT_EQ(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform_test::CreateFileAttempts(), 1u);
    CloseHandle(file);

    // A handle that shares nothing: ten attempts, then the sharing violation.
    HANDLE exclusive =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    platform_test::ResetCounters();
    EXPECT_EQ(OpenDataFile(path.c_str(), OPEN_EXISTING, &again), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(platform_test::CreateFileAttempts(), 10u);
    CloseHandle(exclusive);

    EXPECT_EQ(OpenDataFile(f.Path("missing.qst").c_str(), OPEN_EXISTING, &again), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenDataFile(f.Path("no/missing.qst").c_str(), OPEN_EXISTING, &again), ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(OpenDataFile(path.c_str(), OPEN_ALWAYS, &file), 0u);
    // Two handles share the file for reading and writing.
    ASSERT_EQ(OpenDataFile(path.c_str(), OPEN_EXISTING, &again), 0u);
    CloseHandle(again);
    CloseHandle(file);
}

TEST(DatabaseFiles, TruncateFileSetsTheEnd) {
    Folder f("truncate");
    WriteAll(f.File("data"), Bytes(300, 1));
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(f.Path("data").c_str(), OPEN_EXISTING, &file), 0u);
    EXPECT_EQ(TruncateFile(file, 100), 0u);
    EXPECT_EQ(std::filesystem::file_size(f.File("data")), 100u);
    EXPECT_EQ(TruncateFile(file, 0), 0u);
    EXPECT_EQ(std::filesystem::file_size(f.File("data")), 0u);
    EXPECT_EQ(TruncateFile(file, 4096), 0u);
    EXPECT_EQ(std::filesystem::file_size(f.File("data")), 4096u);
    CloseHandle(file);
}

// The mutexes of a path: "Global\" and the path, the second one with its last character
// replaced by '2'; every process that names the path meets them, and no other path does.
TEST(DatabaseFiles, MutexNamesAndSharing) {
    EXPECT_EQ(GlobalMutexName(u"/data/db.qsc"), u"Global\\/data/db.qsc");
    EXPECT_NE(GlobalMutexName(u"/d/a_b.qsc"), GlobalMutexName(u"/d/a/b.qsc"));
    Folder f("mutexes");
    const std::u16string path = f.Database();
    HANDLE database = nullptr, second = nullptr;
    ASSERT_EQ(CreateGlobalMutexPair(path.c_str(), &database, &second), 0u);
    std::u16string secondName = GlobalMutexName(path.c_str());
    secondName.back() = u'2';
    HANDLE byName = CreateMutexW(nullptr, FALSE, secondName.c_str());
    ASSERT_NE(byName, nullptr);
    ASSERT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
    core_test::Child other([&](int ready) {
        HANDLE d = nullptr, s = nullptr;
        if (CreateGlobalMutexPair(path.c_str(), &d, &s)) return 1;
        if (WaitForSingleObject(s, 0) != WAIT_TIMEOUT) return 2;
        if (WaitForSingleObject(d, 0) != WAIT_OBJECT_0) return 3;
        core_test::Child::Signal(ready);
        return 0;
    });
    EXPECT_TRUE(other.WaitReady());
    EXPECT_EQ(other.Join(), 0);

    // A database whose path differs only where the other has a separator has mutexes of its own.
    std::filesystem::create_directories(f.File("sub"));
    const std::u16string underscore = f.Database("sub_db.qsc");
    const std::u16string nested = f.Database("sub/db.qsc");
    HANDLE nestedDatabase = nullptr, nestedSecond = nullptr;
    ASSERT_EQ(CreateGlobalMutexPair(nested.c_str(), &nestedDatabase, &nestedSecond), 0u);
    ASSERT_EQ(WaitForSingleObject(nestedSecond, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(nestedDatabase, INFINITE), WAIT_OBJECT_0);
    core_test::Child distinct([&](int ready) {
        HANDLE d = nullptr, s = nullptr;
        if (CreateGlobalMutexPair(underscore.c_str(), &d, &s)) return 1;
        if (WaitForSingleObject(s, 0) != WAIT_OBJECT_0 || WaitForSingleObject(d, 0) != WAIT_OBJECT_0) return 2;
        core_test::Child::Signal(ready);
        return 0;
    });
    EXPECT_TRUE(distinct.WaitReady());
    EXPECT_EQ(distinct.Join(), 0);
    ReleaseMutex(nestedDatabase);
    ReleaseMutex(nestedSecond);
    ReleaseMutex(second);
    for (HANDLE h : {database, second, byName, nestedDatabase, nestedSecond}) CloseHandle(h);
}

} // namespace
