// Writes copied into a shared mapping of their file (MapFileWrites), between real processes:
// only the writes past the handle's mark and inside the file's extent are copied, the others
// still go to the system; another process reads the copied bytes at once and its writes show
// through; and a cut of the file by another process (SetEndOfFile, a truncating open) never
// leaves the mapping over pages the file lost: a later write there neither faults nor drops its
// bytes, it lands as a write after the cut does.  A cut by the file's path, which nothing
// coordinates, fails the write that meets it instead of faulting.
#include "platform/lockcheck.h"
#include "platform/testhooks.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace wintest;

namespace {

HANDLE OpenMapped(const std::u16string& path, uint64_t from) {
    HANDLE file = OpenShared(path);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (!UseFileLockTable(file) || !MapFileWrites(file, from)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string ReadBack(HANDLE file, uint64_t offset, DWORD count) {
    std::string bytes(count, '\0');
    DWORD got = 0;
    if (!ReadAt(file, offset, bytes.data(), count, &got)) return "(read failed)";
    bytes.resize(got);
    return bytes;
}

// Writes through a mapping and the writes the system still makes, counted per case.
struct Counted {
    uint64_t writes, mapped;
};
Counted CountedWrite(HANDLE file, uint64_t offset, const std::string& bytes) {
    platform_test::ResetCounters();
    EXPECT_TRUE(WriteAt(file, offset, bytes.data(), static_cast<DWORD>(bytes.size())));
    return {platform_test::WriteCalls(), platform_test::MappedWrites()};
}

TEST(MappedWrites, OnlyWritesPastTheMarkInsideTheFileAreCopiesAndOthersSeeThemAtOnce) {
    TempDir dir;
    WriteText(dir.Path("m"), std::string(8192, 'a'));
    const std::u16string path = dir.WPath("m");
    Child reader([&](Child& self) {
        self.Await();
        HANDLE file = OpenShared(path);
        if (file == INVALID_HANDLE_VALUE) return 1;
        if (ReadBack(file, 4096, 6) != "mapped" || ReadBack(file, 100, 5) != "below") return 2;
        if (ReadBack(file, 8190, 12) != "straddles it" || ReadBack(file, 8300, 5) != "grown") return 3;
        if (!WriteAt(file, 4100, "READER", 6)) return 4;
        self.Signal();
        self.Await();
        if (ReadBack(file, 4096, 12) != "mappREADERis") return 5;
        CloseHandle(file);
        return 0;
    });
    HANDLE file = OpenMapped(path, 1024);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const struct {
        uint64_t offset;
        std::string bytes;
        uint64_t mapped;
    } cases[] = {
        {4096, "mapped", 1},       // past the mark, inside the file
        {100, "below", 0},         // below the mark
        {8190, "straddles it" + std::string(200, '.'), 0}, // past the end: the system extends the file
        {8300, "grown", 1},        // inside the extent the last write made
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const Counted n = CountedWrite(file, c.offset, c.bytes);
        EXPECT_EQ(n.writes, 1u);
        EXPECT_EQ(n.mapped, c.mapped);
    }
    EXPECT_EQ(SizeOf(dir.Path("m")), 8402);
    reader.Signal();
    ASSERT_TRUE(reader.Await());
    EXPECT_EQ(ReadBack(file, 4096, 10), "mappREADER"); // the other process's write shows through
    EXPECT_EQ(CountedWrite(file, 4106, "is").mapped, 1u);
    reader.Signal();
    EXPECT_EQ(reader.Join(), 0);
    CloseHandle(file);
}

// A process cuts the file while this one has it mapped (the mapping reaches far past the cut).
// The writes that follow reach into the page that holds the new end and into pages past it: each
// must extend the file as a write after the cut, with zeros between.
TEST(MappedWrites, ACutByAnotherProcessLeavesNoWriteFaultingOrDropped) {
    for (const bool byOpen : {false, true}) {
        SCOPED_TRACE(byOpen ? "truncating open" : "SetEndOfFile");
        TempDir dir;
        WriteText(dir.Path("m"), std::string(300000, 'a'));
        const std::u16string path = dir.WPath("m");
        Child cutter([&](Child& self) {
            self.Await();
            HANDLE file = byOpen ? OpenShared(path, TRUNCATE_EXISTING) : OpenShared(path);
            if (file == INVALID_HANDLE_VALUE) return 1;
            if (!byOpen) {
                if (SetFilePointer(file, 1000, nullptr, FILE_BEGIN) != 1000 || !SetEndOfFile(file)) return 2;
            }
            self.Signal();
            self.Await();
            CloseHandle(file);
            return 0;
        });
        HANDLE file = OpenMapped(path, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(CountedWrite(file, 250000, "before").mapped, 1u); // the mapping reaches past it
        cutter.Signal();
        ASSERT_TRUE(cutter.Await());
        const int64_t cut = byOpen ? 0 : 1000;
        ASSERT_EQ(SizeOf(dir.Path("m")), cut);
        EXPECT_EQ(CountedWrite(file, 2000, "in the end's page").mapped, 0u);
        EXPECT_EQ(SizeOf(dir.Path("m")), 2017);
        EXPECT_EQ(CountedWrite(file, 250000, "after").mapped, 0u);
        EXPECT_EQ(SizeOf(dir.Path("m")), 250005);
        EXPECT_EQ(CountedWrite(file, 200000, "then copied").mapped, 1u);
        const std::string all = ReadText(dir.Path("m"));
        ASSERT_EQ(all.size(), 250005u);
        EXPECT_EQ(all.substr(0, static_cast<size_t>(cut)), std::string(static_cast<size_t>(cut), 'a'));
        EXPECT_EQ(all.substr(static_cast<size_t>(cut), 2000 - static_cast<size_t>(cut)),
                  std::string(2000 - static_cast<size_t>(cut), '\0'));
        EXPECT_EQ(all.substr(2000, 17), "in the end's page");
        EXPECT_EQ(all.substr(200000, 11), "then copied");
        EXPECT_EQ(all.substr(250000), "after");
        cutter.Signal();
        EXPECT_EQ(cutter.Join(), 0);
        CloseHandle(file);
    }
}

// A cut of the file by its path (no handle, so not coordinated with the mapping) while this
// process has it mapped: the write whose copy meets a page that the cut took fails with
// ERROR_FILE_INVALID (torn: its bytes in the page that holds the new end may have been copied)
// instead of a bus error, and extends nothing.  The mapping is let go: the next write past the
// new end goes to the system, and later ones inside the extent it made are copied again.
TEST(MappedWrites, ACutByItsPathFailsTheCopyThatMeetsItInsteadOfFaulting) {
    TempDir dir;
    WriteText(dir.Path("m"), std::string(300000, 'a'));
    HANDLE file = OpenMapped(dir.WPath("m"), 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CountedWrite(file, 250000, "before").mapped, 1u);
    ASSERT_EQ(truncate(dir.Path("m").c_str(), 5000), 0);
    const std::string across(8192, 'b'); // from the page before the end's into two pages past it
    EXPECT_FALSE(WriteAt(file, 4000, across.data(), static_cast<DWORD>(across.size())));
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    EXPECT_EQ(SizeOf(dir.Path("m")), 5000);
    EXPECT_EQ(CountedWrite(file, 250000, "after").mapped, 0u);
    EXPECT_EQ(SizeOf(dir.Path("m")), 250005);
    EXPECT_EQ(CountedWrite(file, 200000, "then copied").mapped, 1u);
    const std::string all = ReadText(dir.Path("m"));
    ASSERT_EQ(all.size(), 250005u);
    EXPECT_EQ(all.substr(0, 4000), std::string(4000, 'a'));
    EXPECT_EQ(all.substr(5000, 195000), std::string(195000, '\0'));
    EXPECT_EQ(all.substr(200000, 11), "then copied");
    EXPECT_EQ(all.substr(250000), "after");
    CloseHandle(file);
}

// A cut through the mapping handle itself: the next write past the new end goes to the system.
TEST(MappedWrites, ACutThroughTheHandleItselfIsLearnt) {
    TempDir dir;
    WriteText(dir.Path("m"), std::string(20000, 'a'));
    HANDLE file = OpenMapped(dir.WPath("m"), 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CountedWrite(file, 10000, "x").mapped, 1u);
    ASSERT_EQ(SetFilePointer(file, 100, nullptr, FILE_BEGIN), 100u);
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(CountedWrite(file, 10000, "y").mapped, 0u);
    EXPECT_EQ(SizeOf(dir.Path("m")), 10001);
    EXPECT_EQ(ReadText(dir.Path("m")).substr(100), std::string(9900, '\0') + "y");
    CloseHandle(file);
}

} // namespace
