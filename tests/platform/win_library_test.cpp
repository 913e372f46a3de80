// Libraries on Linux: a symbol found through a library's handle belongs to that library only
// when the library itself defines it; the handle also reaches its dependencies' symbols.
#include "platform/library.h"

#include <gtest/gtest.h>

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
