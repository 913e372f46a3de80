// Confined opens and folder creation beneath a directory handle.
#include "platform/beneath.h"
#include "win_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace wintest;

namespace {

// Drives the calls that open, create, move and delete names relative to a directory handle, and
// checks that a name leading out of that directory is refused with a definite GetLastError code.
// For each test SetUp builds a fresh tree: base, opened as the handle, and its sibling outside,
// which links in base point at. Case tables run top to bottom on that one tree, so a row sees what
// earlier rows made or removed. Tests that try to escape finish by looking at outside, because a
// refusal alone would not show that nothing was touched.
class BeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.Path("base/sub"));
        std::filesystem::create_directories(root.Path("outside"));
        std::ofstream(root.Path("outside/secret")) << "secret";
        std::ofstream(root.Path("base/plain")) << "plain";
        std::filesystem::create_directory_symlink(root.Path("outside"), root.Path("base/dirlink"));
        std::filesystem::create_symlink(root.Path("outside/secret"), root.Path("base/filelink"));
        // The target outside/new does not exist, so a create that followed this link would make a
        // file outside base. Tests look for outside/new to catch that.
        std::filesystem::create_symlink(root.Path("outside/new"), root.Path("base/dangling"));
        mkfifo(root.Path("base/fifo").c_str(), 0666);
        base = OpenDirectoryW(root.WPath("base").c_str());
        // A fatal failure here skips the test body, but TearDown still runs; base then holds
        // INVALID_HANDLE_VALUE and the result of CloseHandle is not looked at.
        ASSERT_NE(base, INVALID_HANDLE_VALUE);
    }
    // Runs before the fixture's members are destroyed, so the directory handle is closed while
    // root still exists.
    void TearDown() override { CloseHandle(base); }

    TempDir root;
    HANDLE base = INVALID_HANDLE_VALUE;
};

TEST_F(BeneathTest, CreatesWritesAndReopensFilesInsideTheDirectory) {
    ASSERT_TRUE(CreateDirectoryBeneathW(base, u"sub/deeper"));
    // The doubled slash and the "." component drop out: the file lands at sub/deeper/data.bin, the
    // plain path under which it is opened again below.
    HANDLE file = CreateFileBeneathW(base, u"sub/deeper//./data.bin", GENERIC_READ | GENERIC_WRITE, 0,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    // The handle keeps CreateFileW's share modes: a second open that wants to read conflicts.
    HANDLE other = CreateFileW(root.WPath("base/sub/deeper/data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(CloseHandle(file));

    // OPEN_ALWAYS succeeds whether or not the file was there; ERROR_ALREADY_EXISTS as the last
    // error after a valid handle is what tells the caller that it opened an old file.
    file = CreateFileBeneathW(base, u"sub/deeper/data.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    char buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "abc");
    CloseHandle(file);
    // The handle is closed before this, so the refusal comes from the name being taken and not
    // from a share mode.
    EXPECT_EQ(CreateFileBeneathW(base, u"sub/deeper/data.bin", GENERIC_WRITE, 0, CREATE_NEW, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(BeneathTest, RefusesEveryWayOut) {
    struct Case {
        const char16_t* path;
        DWORD disposition;
        DWORD error;
    };
    // A ".." is refused even where the path would stay at base, as in "sub/..". The dangling link
    // gives two codes: CREATE_NEW fails because the link's own name is taken, while OPEN_ALWAYS
    // would have to go through it and is denied. A missing or non-folder parent gives
    // ERROR_PATH_NOT_FOUND, a missing last name ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {u"/etc/passwd", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"../outside/secret", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"sub/../../outside/secret", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"sub/..", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"dirlink/secret", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"dirlink/created", CREATE_NEW, ERROR_ACCESS_DENIED},
        {u"filelink", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"filelink", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {u"dangling", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {u"dangling", CREATE_NEW, ERROR_FILE_EXISTS},
        {u"", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {u"./", OPEN_EXISTING, ERROR_INVALID_NAME},
        {u"sub", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"fifo", OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"missing/file", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"plain/file", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {u"nothing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        // Clears the code left by the previous row; many rows expect the same error, so a stale
        // one could pass for a fresh one.
        SetLastError(0);
        HANDLE file = CreateFileBeneathW(base, c.path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition, 0);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        // A handle opened against expectation has share mode 0 and, left open, would disturb later
        // rows on the same file.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    std::ifstream secret(root.Path("outside/secret"));
    std::string content;
    secret >> content;
    EXPECT_EQ(content, "secret"); // CREATE_ALWAYS through the link truncated nothing
    EXPECT_FALSE(std::filesystem::exists(root.Path("outside/created")));
    EXPECT_FALSE(std::filesystem::exists(root.Path("outside/new")));
}

TEST_F(BeneathTest, CreatesFoldersOnlyInside) {
    struct Case {
        const char16_t* path;
        BOOL result;
        DWORD error;
    };
    // The order of rows matters: "made" succeeds once and is then a duplicate, and "made/inner/"
    // needs it as parent. Only the last component is created, so "absent/inner" fails, and a
    // trailing slash is accepted.
    const Case cases[] = {
        {u"made", TRUE, 0},
        {u"made", FALSE, ERROR_ALREADY_EXISTS},
        {u"plain", FALSE, ERROR_ALREADY_EXISTS},
        {u"made/inner/", TRUE, 0},
        {u"absent/inner", FALSE, ERROR_PATH_NOT_FOUND},
        {u"dirlink/evil", FALSE, ERROR_ACCESS_DENIED},
        {u"../evil", FALSE, ERROR_ACCESS_DENIED},
        {u"/tmp/evil", FALSE, ERROR_ACCESS_DENIED},
        {u"", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryBeneathW(base, c.path), c.result);
        // The last error is compared for refused rows only; the 0 in successful rows is a filler.
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(root.Path("base/made/inner")));
    // This is where "dirlink/evil" would have landed had the link been followed.
    EXPECT_FALSE(std::filesystem::exists(root.Path("outside/evil")));
}

TEST_F(BeneathTest, DirectoryHandlesAreCheckedAndClosed) {
    // A missing folder gives ERROR_PATH_NOT_FOUND here, not the ERROR_FILE_NOT_FOUND that a
    // missing file gives; an existing name that is no folder gives ERROR_DIRECTORY.
    EXPECT_EQ(OpenDirectoryW(root.WPath("absent").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(OpenDirectoryW(root.WPath("base/plain").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    HANDLE file = CreateFileW(root.WPath("base/plain").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The handle is open and valid but belongs to a file, so it is refused as a base before the
    // name "x" matters.
    EXPECT_EQ(CreateFileBeneathW(file, u"x", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CreateDirectoryBeneathW(file, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(file);
    HANDLE extra = OpenDirectoryW(root.WPath("base").c_str());
    ASSERT_TRUE(CloseHandle(extra));
    // Nothing is opened between the two closes, so the value cannot have been given to another
    // object in this test.
    EXPECT_FALSE(CloseHandle(extra));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Reads a whole file, or "" when it cannot be opened.
std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields an empty range, so a missing file and an empty one look
    // alike; callers compare with non-empty text or test for existence separately.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(BeneathTest, RenamesAndReplacesNamesNotTheFilesBehindThem) {
    // A hard link beside its outside file, a link and a folder as new names.
    ASSERT_EQ(link(root.Path("outside/secret").c_str(), root.Path("base/hard").c_str()), 0);
    struct Case {
        const char* content;
        const char16_t* to;
        DWORD flags;
        BOOL result;
        DWORD error;
        const char* replaced; // the file whose content must now be `content`
    };
    const Case cases[] = {
        {"a", u"sub/new", 0, TRUE, 0, "base/sub/new"},
        {"b", u"plain", 0, FALSE, ERROR_ALREADY_EXISTS, nullptr},
        {"c", u"plain", MOVEFILE_REPLACE_EXISTING, TRUE, 0, "base/plain"},
        {"d", u"hard", MOVEFILE_REPLACE_EXISTING, TRUE, 0, "base/hard"},
        {"e", u"filelink", MOVEFILE_REPLACE_EXISTING, TRUE, 0, "base/filelink"},
        {"f", u"dangling", MOVEFILE_REPLACE_EXISTING, TRUE, 0, "base/dangling"},
        {"g", u"sub", MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED, nullptr},
        {"h", u"dirlink/secret", MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED, nullptr},
        {"i", u"../outside/secret", MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_ACCESS_DENIED, nullptr},
        {"j", u"absent/x", MOVEFILE_REPLACE_EXISTING, FALSE, ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Written anew for every row: a successful move took temp away, and a refused one left it
        // with the previous row's letter.
        std::ofstream(root.Path("base/temp")) << c.content;
        SetLastError(0);
        EXPECT_EQ(MoveFileExBeneathW(base, u"temp", c.to, c.flags), c.result);
        if (c.result) {
            EXPECT_FALSE(std::filesystem::exists(root.Path("base/temp")));
            // is_symlink looks at the name itself without following it, so this shows that the
            // link was replaced by the moved file and not written through.
            EXPECT_FALSE(std::filesystem::is_symlink(root.Path(c.replaced)));
            EXPECT_EQ(Content(root.Path(c.replaced)), c.content);
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(Content(root.Path("base/temp")), c.content);
        }
        EXPECT_EQ(Content(root.Path("outside/secret")), "secret");
        EXPECT_FALSE(std::filesystem::exists(root.Path("outside/new")));
    }
    // Row "b" was refused without MOVEFILE_REPLACE_EXISTING and row "c" replaced the file, so "c"
    // must remain after the later rows.
    EXPECT_EQ(Content(root.Path("base/plain")), "c");
    EXPECT_EQ(MoveFileExBeneathW(base, u"absent", u"x", 0), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A folder is refused as the source as well, just as row "g" refuses it as the target.
    EXPECT_EQ(MoveFileExBeneathW(base, u"sub", u"x", 0), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(BeneathTest, NamesHeldWithoutDeleteSharingStay) {
    std::ofstream(root.Path("base/temp")) << "new";
    // The share mode lacks FILE_SHARE_DELETE, which is what blocks replacing, renaming and
    // deleting the name below, though reading and writing are shared.
    HANDLE held = CreateFileW(root.WPath("base/plain").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExBeneathW(base, u"temp", u"plain", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExBeneathW(base, u"plain", u"other", 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileBeneathW(base, u"plain"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(Content(root.Path("base/plain")), "plain");
    // The same call that failed above now succeeds, so the open handle was the only obstacle.
    EXPECT_TRUE(MoveFileExBeneathW(base, u"temp", u"plain", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Content(root.Path("base/plain")), "new");
}

TEST_F(BeneathTest, DeletesNamesInsideOnly) {
    struct Case {
        const char16_t* path;
        BOOL result;
        DWORD error;
    };
    // "plain" is deleted once and then missing. Deleting "filelink" removes the link and leaves
    // its target, while a path through "dirlink" is denied, and so is a folder as the last name.
    const Case cases[] = {
        {u"plain", TRUE, 0},
        {u"plain", FALSE, ERROR_FILE_NOT_FOUND},
        {u"filelink", TRUE, 0},
        {u"dirlink/secret", FALSE, ERROR_ACCESS_DENIED},
        {u"../outside/secret", FALSE, ERROR_ACCESS_DENIED},
        {u"sub", FALSE, ERROR_ACCESS_DENIED},
        {u"absent/x", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        SetLastError(0);
        EXPECT_EQ(DeleteFileBeneathW(base, c.path), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root.Path("base/plain")));
    EXPECT_FALSE(std::filesystem::is_symlink(root.Path("base/filelink")));
    EXPECT_EQ(Content(root.Path("outside/secret")), "secret");
    EXPECT_TRUE(std::filesystem::is_directory(root.Path("base/sub")));
}

} // namespace
