// Canonical path names: every spelling of one file gives one name.
#include "engine/ctl_test_util.h"
#include "platform/winpath.h"

#include <unistd.h>

namespace {

using namespace ctl_test;

// Gives an empty string both when the call fails with 0 and when the name does not fit, since a
// return of 1024 or more is then a needed size, not a length.
std::u16string Full(const std::u16string& path, DWORD* result = nullptr) {
    char16_t buffer[1024];
    char16_t* file = nullptr;
    const DWORD length = GetFullPathNameW(path.c_str(), 1024, buffer, &file);
    if (result) *result = length;
    return length && length < 1024 ? std::u16string(buffer, length) : std::u16string();
}

TEST(ControlPaths, SpellingsOfOneFileGiveOneName) {
    Folder f("paths");
    std::filesystem::create_directories(f.File("a/b"));
    // With link pointing to a, link/b/db.qsc must resolve to a/b/db.qsc, so folding dots and
    // slashes alone would not pass.
    std::filesystem::create_directory_symlink(f.File("a"), f.File("link"));
    WriteAll(f.File("a/b/db.qsc"), Bytes{1});
    const std::u16string expected = f.Path("a/b/db.qsc");
    for (const char* spelling : {"a/b/db.qsc", "a/./b//db.qsc", "a/b/../b/db.qsc", "link/b/db.qsc"})
        EXPECT_EQ(Full(f.Path(spelling)), expected) << spelling;
    // Parts that do not exist yet are folded as written.
    EXPECT_EQ(Full(f.Path("link/new/../new2/./x.qsc")), f.Path("a/new2/x.qsc"));
    // The trailing slash is kept.
    EXPECT_EQ(Full(f.Path("a/")), f.Path("a/"));
    // A relative path is taken from the current folder.
    char* current = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(f.File("a").c_str()), 0);
    EXPECT_EQ(Full(u"./b/db.qsc"), expected);
    EXPECT_EQ(Full(u"b/db.qsc"), expected);
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(chdir(current), 0);
    free(current);
}

TEST(ControlPaths, BufferSizesAndFailures) {
    Folder f("path_sizes");
    const std::u16string path = f.Path("file");
    char16_t* file = nullptr;
    const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, &file);
    EXPECT_EQ(need, path.size() + 1);
    // The fill character shows below whether the too-small call wrote anything.
    std::u16string buffer(need, u'?');
    EXPECT_EQ(GetFullPathNameW(path.c_str(), need - 1, buffer.data(), &file), need)
        << "too small: nothing written";
    EXPECT_EQ(buffer[0], u'?');
    // Success returns the length without the terminator, while a size query counts it: a
    // 20-character path gives 21, then 20.
    EXPECT_EQ(GetFullPathNameW(path.c_str(), need, buffer.data(), &file), need - 1);
    EXPECT_EQ(std::u16string(file), u"file");
    EXPECT_EQ(GetFullPathNameW(u"", 10, buffer.data(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteAll(f.File("plain"), Bytes{1});
    // A 0 here, not a needed size, marks a failure rather than a short buffer.
    EXPECT_EQ(GetFullPathNameW(f.Path("plain/x").c_str(), 10, buffer.data(), nullptr), 0u)
        << "a file as a folder";
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

} // namespace
