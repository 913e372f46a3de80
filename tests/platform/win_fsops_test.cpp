// Path operations: copy, move, delete, folders, attributes and drive types.
#include "platform/sharedfile.h"
#include "platform/testhooks.h"
#include "platform/winpath.h"
#include "win_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wintest;

namespace {

TEST(WinPaths, CopyKeepsDataModeAndTimes) {
    TempDir dir;
    std::string big((1 << 20) + 4097, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    WriteText(dir.Path("src"), big);
    chmod(dir.Path("src").c_str(), 0750);
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    utimensat(AT_FDCWD, dir.Path("src").c_str(), times, 0);

    ASSERT_TRUE(CopyFileW(dir.WPath("src").c_str(), dir.WPath("dst").c_str(), TRUE));
    EXPECT_EQ(ReadText(dir.Path("dst")), big);
    struct stat st;
    ASSERT_EQ(stat(dir.Path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    WriteText(dir.Path("other"), "other");
    EXPECT_FALSE(CopyFileW(dir.WPath("other").c_str(), dir.WPath("dst").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(dir.Path("dst")), big);
    EXPECT_TRUE(CopyFileW(dir.WPath("other").c_str(), dir.WPath("dst").c_str(), FALSE));
    EXPECT_EQ(ReadText(dir.Path("dst")), "other");
}

TEST(WinPaths, CopyFailuresLeaveNoPartialFile) {
    TempDir dir;
    WriteText(dir.Path("src"), std::string(100, 's'));
    std::filesystem::create_directory(dir.Path("folder"));
    struct Case {
        std::string from, to;
        DWORD error;
    };
    const Case cases[] = {
        {"missing", "a", ERROR_FILE_NOT_FOUND},
        {"src", "nofolder/a", ERROR_PATH_NOT_FOUND},
        {"folder", "b", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_FALSE(CopyFileW(dir.WPath(c.from).c_str(), dir.WPath(c.to).c_str(), FALSE));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A range locked by another handle stops the copy, which then removes what it wrote.
    HANDLE locker = OpenFile(dir.WPath("src"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(LockFile(locker, 50, 0, 1, 0));
    EXPECT_FALSE(CopyFileW(dir.WPath("src").c_str(), dir.WPath("c").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("c")));
    CloseHandle(locker);
    // A target held without sharing cannot be overwritten.
    WriteText(dir.Path("held"), "held");
    HANDLE holder = OpenFile(dir.WPath("held"), GENERIC_READ, 0);
    EXPECT_FALSE(CopyFileW(dir.WPath("src").c_str(), dir.WPath("held").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    EXPECT_EQ(ReadText(dir.Path("held")), "held");
}

TEST(WinPaths, MoveRenamesWithoutReplacing) {
    TempDir dir;
    WriteText(dir.Path("a"), "a");
    WriteText(dir.Path("b"), "b");
    std::filesystem::create_directories(dir.Path("d1/inner"));
    // A handle that shares deletion does not stop the move and keeps working afterwards.
    HANDLE open = OpenFile(dir.WPath("a"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_TRUE(MoveFileW(dir.WPath("a").c_str(), dir.WPath("moved").c_str()));
    char c = 0;
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(open, &c, 1, &count, nullptr));
    EXPECT_EQ(c, 'a');
    CloseHandle(open);
    EXPECT_TRUE(MoveFileW(dir.WPath("d1").c_str(), dir.WPath("d2").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path("d2/inner")));
    struct Case {
        std::string from, to;
        DWORD error;
    };
    const Case cases[] = {
        {"moved", "b", ERROR_ALREADY_EXISTS},          {"d2", "b", ERROR_ALREADY_EXISTS},
        {"missing", "x", ERROR_FILE_NOT_FOUND},        {"nofolder/missing", "x", ERROR_PATH_NOT_FOUND},
        {"moved", "nofolder/x", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_FALSE(MoveFileW(dir.WPath(c.from).c_str(), dir.WPath(c.to).c_str()));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(ReadText(dir.Path("b")), "b");
    EXPECT_EQ(ReadText(dir.Path("moved")), "a");
}

// What another handle does to the name while an open stands between its open(2) and its share
// marks, once.
std::function<void()> raceStep;
void RunRaceStepOnce(const std::string&) {
    if (!raceStep) return;
    const std::function<void()> step = std::move(raceStep);
    raceStep = nullptr;
    step(); // its own opens pass here again, with nothing left to do
}

// An open that a delete or a move overtakes finds the name as the other handle left it, as on
// Windows where either the open or the other call comes first: never a handle to a file that
// no name leads to.  Only a handle that shares deletion keeps the file it opened.  The same
// holds for a store's file opened beside its root file: a file deleted under the open is no
// foreign file to refuse (ERROR_ACCESS_DENIED) but a name to look at again.
TEST(WinPaths, AnOpenOvertakenByADeleteOrAMoveFindsTheNameAsLeft) {
    TempDir dir;
    WriteText(dir.Path("db.qsc"), "root");
    const HANDLE root = CreateSharedFileW(dir.WPath("db.qsc").c_str(), RW, SHARE_RW, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    struct Case {
        const char* name;
        DWORD share, disposition;
        std::function<void(TempDir&)> step;
        DWORD error;          // of the open; ERROR_SUCCESS: it opens
        const char* contents; // read through the handle that opened
        DWORD deleteError;    // of a delete of "a" while the handle is open
    };
    auto remove = [](TempDir& d) { EXPECT_TRUE(DeleteFileW(d.WPath("a").c_str())); };
    auto moveAway = [](TempDir& d) { EXPECT_TRUE(MoveFileW(d.WPath("a").c_str(), d.WPath("moved").c_str())); };
    auto replace = [](TempDir& d) {
        EXPECT_TRUE(DeleteFileW(d.WPath("a").c_str()));
        EXPECT_TRUE(MoveFileW(d.WPath("b").c_str(), d.WPath("a").c_str()));
    };
    const Case cases[] = {
        {"deleted", SHARE_RW, OPEN_EXISTING, remove, ERROR_FILE_NOT_FOUND, "", 0},
        {"moved away", SHARE_RW, OPEN_EXISTING, moveAway, ERROR_FILE_NOT_FOUND, "", 0},
        {"replaced", SHARE_RW, OPEN_EXISTING, replace, ERROR_SUCCESS, "b", ERROR_SHARING_VIOLATION},
        {"deleted, open always", SHARE_RW, OPEN_ALWAYS, remove, ERROR_SUCCESS, "", ERROR_SHARING_VIOLATION},
        {"deleted, shared for deletion", SHARE_RW | FILE_SHARE_DELETE, OPEN_EXISTING, remove, ERROR_SUCCESS, "a",
         ERROR_FILE_NOT_FOUND},
    };
    platform_test::SetBeforeShareMarksHook(RunRaceStepOnce);
    // Every case through a plain open, then through an open of a store's file.
    for (size_t round = 0; round < 2 * std::size(cases); ++round) {
        const Case& c = cases[round % std::size(cases)];
        const bool store = round >= std::size(cases);
        SCOPED_TRACE(std::string(c.name) + (store ? ", a store's file" : ""));
        for (const char* name : {"a", "b", "moved"}) std::filesystem::remove(dir.Path(name));
        WriteText(dir.Path("a"), "a");
        WriteText(dir.Path("b"), "b");
        raceStep = [&] { c.step(dir); };
        HANDLE handle = store ? CreateSharedFileW(dir.WPath("a").c_str(), GENERIC_READ, c.share, c.disposition, 0, root)
                              : OpenFile(dir.WPath("a"), GENERIC_READ, c.share, c.disposition);
        EXPECT_FALSE(raceStep) << "the step did not run";
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_FALSE(std::filesystem::exists(dir.Path("a")));
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        char buffer[8] = {};
        DWORD count = 0;
        EXPECT_TRUE(ReadFile(handle, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(std::string(buffer, count), c.contents);
        EXPECT_FALSE(DeleteFileW(dir.WPath("a").c_str()));
        EXPECT_EQ(GetLastError(), c.deleteError);
        CloseHandle(handle);
    }
    platform_test::SetBeforeShareMarksHook(nullptr);
    CloseHandle(root);
}

TEST(WinPaths, DeleteAndFolders) {
    TempDir dir;
    WriteText(dir.Path("f"), "f");
    WriteText(dir.Path("target"), "t");
    std::filesystem::create_symlink(dir.Path("target"), dir.Path("link"));
    ASSERT_TRUE(CreateDirectoryW(dir.WPath("sub").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(dir.WPath("sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(dir.WPath("no/sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteText(dir.Path("sub/inside"), "i");

    // A file shared for deletion can be deleted while open; the link goes, not its target.
    HANDLE open = OpenFile(dir.WPath("f"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(DeleteFileW(dir.WPath("f").c_str()));
    CloseHandle(open);
    EXPECT_TRUE(DeleteFileW(dir.WPath("link").c_str()));
    EXPECT_EQ(ReadText(dir.Path("target")), "t");
    struct Case {
        std::string path;
        bool folder;
        DWORD error;
    };
    const Case cases[] = {
        {"f", false, ERROR_FILE_NOT_FOUND},  {"no/f", false, ERROR_PATH_NOT_FOUND},
        {"sub", false, ERROR_ACCESS_DENIED}, {"sub", true, ERROR_DIR_NOT_EMPTY},
        {"target", true, ERROR_DIRECTORY},   {"absent", true, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(c.folder ? RemoveDirectoryW(dir.WPath(c.path).c_str())
                              : DeleteFileW(dir.WPath(c.path).c_str()));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(DeleteFileW(dir.WPath("sub/inside").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(dir.WPath("sub").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.Path("sub")));
}

TEST(WinPaths, AttributesAndDriveTypes) {
    TempDir dir;
    WriteText(dir.Path("rw"), "x");
    WriteText(dir.Path("ro"), "x");
    chmod(dir.Path("ro").c_str(), 0444);
    EXPECT_EQ(GetFileAttributesW(dir.WPath().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(dir.WPath("rw").c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(dir.WPath("ro").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(GetFileAttributesW(dir.WPath("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(dir.WPath("none/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(GetDriveTypeW(dir.WPath().c_str()), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(dir.WPath("rw").c_str()), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(nullptr), DRIVE_FIXED);
    EXPECT_EQ(GetDriveTypeW(dir.WPath("none").c_str()), DRIVE_NO_ROOT_DIR);
}

// The kernel's file systems are found wherever a path leads: directly, through links (relative,
// absolute, chained, in a folder on the way), /dev/fd and /dev/stdin, and ".." out of a link;
// ordinary files and folders, and paths that do not exist outside them, are not.
TEST(WinPaths, PathsIntoKernelFileSystems) {
    TempDir dir;
    WriteText(dir.Path("data"), "data");
    std::filesystem::create_directory(dir.Path("deep"));
    std::filesystem::create_directory_symlink("/proc", dir.Path("proc"));
    std::filesystem::create_symlink("/proc/self/environ", dir.Path("environ"));
    std::filesystem::create_symlink("environ", dir.Path("chained"));
    std::filesystem::create_directory_symlink("../proc/self", dir.Path("deep/self"));
    std::filesystem::create_symlink("data", dir.Path("plain"));
    const int fd = open(dir.Path("data").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string path;
        bool kernel;
    } cases[] = {
        {"/proc", true},
        {"/proc/self/mem", true},
        {"/proc/self/environ", true},
        {"/proc/self/fd/" + std::to_string(fd), true},
        {"/proc/self/root" + dir.Path("data"), true},
        {"/proc/no-such-process/environ", true},
        {"/sys", true},
        {"/sys/kernel/mm", true},
        {"/dev/fd/" + std::to_string(fd), true},
        {"/dev/stdin", true},
        {dir.Path("proc/self/maps"), true},
        {dir.Path("environ"), true},
        {dir.Path("chained"), true},
        {dir.Path("deep/self/environ"), true},
        {dir.Path("deep/../environ"), true},
        {dir.Path("data"), false},
        {dir.Path("plain"), false},
        {dir.Path("deep"), false},
        {dir.Path("missing/file"), false},
        {"/dev/null", false},
        {"/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathLeadsIntoKernelFileSystemW(U16(c.path).c_str()) != FALSE, c.kernel) << c.path;
    close(fd);
    // The open file is examined too.
    HANDLE proc = CreateFileW(u"/proc/self/environ", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(proc, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsKernelFileSystemFile(proc));
    CloseHandle(proc);
    HANDLE data = CreateFileW(dir.WPath("data").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(data, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsKernelFileSystemFile(data));
    CloseHandle(data);
}

} // namespace
