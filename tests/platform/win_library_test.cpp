// Libraries on Linux: a symbol found through a library's handle belongs to that library only
// when the library itself defines it; the handle also reaches its dependencies' symbols.  The
// reach of a folder by identity, and what the loader knows of loaded names and its cache.
#include "platform/beneath.h"
#include "platform/library.h"
#include "platform/loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

TEST(WinLibrary, ModuleContainsOnlyItsOwnDefinitions) {
    HMODULE lmdb = LoadLibraryW(u"liblmdb.so.0");
    ASSERT_NE(lmdb, nullptr) << "the test library must be installed (liblmdb)";
    const FARPROC own = GetProcAddress(lmdb, "mdb_env_create");
    const FARPROC dependency = GetProcAddress(lmdb, "malloc"); // the C library's, through the handle
    ASSERT_NE(own, nullptr);
    ASSERT_NE(dependency, nullptr);
    EXPECT_TRUE(ModuleContainsAddress(lmdb, reinterpret_cast<const void*>(own)));
    EXPECT_FALSE(ModuleContainsAddress(lmdb, reinterpret_cast<const void*>(dependency)));
    static int local = 0;
    EXPECT_FALSE(ModuleContainsAddress(lmdb, &local)); // the test program's data
    EXPECT_FALSE(ModuleContainsAddress(lmdb, nullptr));
    EXPECT_FALSE(ModuleContainsAddress(nullptr, reinterpret_cast<const void*>(own)));
    EXPECT_TRUE(FreeLibrary(lmdb));
}

// A folder is reached from itself and from the folders above it, compared by identity (its link
// count, which counts its subfolders, is no sign of other names), never from a sibling or a
// folder below it.
TEST(WinLibrary, FolderIsReachedFromItselfAndTheFoldersAbove) {
    char pattern[] = "/tmp/reach_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    for (const char* folder : {"/a", "/a/b", "/a/b/c", "/a/b/d", "/other"})
        ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0) << folder;
    auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    HANDLE folder = OpenDirectoryW(wide(root + "/a/b").c_str());
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    const struct {
        const char* from;
        BOOL reached;
    } cases[] = {{"/a/b", TRUE}, {"/a", TRUE}, {"", TRUE}, {"/other", FALSE}, {"/a/b/c", FALSE}, {"/missing", FALSE}};
    for (const auto& c : cases) {
        BOOL reached = !c.reached;
        EXPECT_TRUE(IsFileReachableBeneathW(folder, wide(root + c.from).c_str(), &reached)) << c.from;
        EXPECT_EQ(reached, c.reached) << c.from;
    }
    CloseHandle(folder);
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

// What the loader knows, seen from outside: a loaded library by its SONAME, no name that nothing
// carries, the cache's files of a name, and the place of a library loaded from a file.
TEST(WinLoader, LoadedNamesCacheAndSearch) {
    EXPECT_TRUE(IsLibraryNameLoaded(u"libc.so.6"));
    EXPECT_FALSE(IsLibraryNameLoaded(u"libquarn-no-such-library.so.9"));
    EXPECT_FALSE(IsLibraryNameLoaded(u""));
    const std::vector<std::u16string> cached = LoaderCachedFiles(u"libc.so.6");
    ASSERT_FALSE(cached.empty()) << "the loader's cache lists the C library";
    for (const std::u16string& file : cached)
        EXPECT_EQ(file.substr(file.size() - 10), u"/libc.so.6");
    EXPECT_TRUE(LoaderCachedFiles(u"libquarn-no-such-library.so.9").empty());
    LoaderSearch search;
    ASSERT_TRUE(GetLoaderSearch(&search));
    EXPECT_TRUE(search.complete);
    EXPECT_EQ(search.fileOrigin, u"/proc/self/fd");
    EXPECT_FALSE(search.defaultFolders.empty());
}
