// The control file between real processes: locked header bytes, the first, second and third
// opener of a database, and two spellings of one path.
#include "engine/ctl_test_util.h"

#include <thread>
#include <unistd.h>

namespace {

using namespace ctl_test;

// Another process holds a lock on header bytes 0 to 31: every read of the header fails and,
// after its retries, the synchronisation answers Windows code 33 naming the control file.
TEST(ControlProcesses, LockedHeaderBytesEndTheSynchronisationWithCode33) {
    Folder f("locked_header");
    const std::u16string db = f.Database("locked.qsc");
    WriteAll(f.File("locked.qsc"), ControlFile(MakeList({})));
    core_test::Child holder([&](int ready) {
        HANDLE file = INVALID_HANDLE_VALUE;
        if (OpenDataFile(db.c_str(), OPEN_EXISTING, &file) || LockRange(file, 0, 32)) return 1;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0x200000021ull);
    EXPECT_EQ(U8(LastError(q)),
              "Unable to access file - \"locked.qsc\".\r\nFile is locked by another process.");
    EXPECT_FALSE(CQuarnixAccess::Record(q)->DatabaseOpen());
    holder.Kill();
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
}

// A control file with one table whose memory file holds pending records.
struct Database {
    explicit Database(Folder& f) : folder(f), path(f.Database()) {
        WriteAll(f.File("db.qsc"), ControlFile(MakeList({{1, 1, "T", ""}})));
        FillMemoryFile();
    }
    void FillMemoryFile() { WriteAll(folder.File("T.qsm"), Bytes(100, 7)); }
    uint64_t MemoryFileSize() const { return std::filesystem::file_size(folder.File("T.qsm")); }
    Folder& folder;
    std::u16string path;
};

// A child that opens the database, reports and stays until it is killed.
int OpenAndStay(const std::u16string& path, int ready) {
    CQuarnix q;
    if (q.OpenDatabase(path.c_str())) return 1;
    core_test::Child::Signal(ready);
    core_test::Child::Park();
    return 0;
}

// A: the first opener, which also holds a member slot as a shared transaction would.  B: a
// second opener while A lives: no recovery, the memory files stay.  C: after A was killed
// (B still alive, without a slot), the next opener recovers: memory files emptied, the dead
// slot removed.
TEST(ControlProcesses, FirstSecondAndThirdOpener) {
    Folder f("openers");
    Database d(f);
    const uint32_t slotArea = Get32(ReadAll(f.File("db.qsc")), 16);
    core_test::Child a([&](int ready) {
        CQuarnix q;
        if (q.OpenDatabase(d.path.c_str())) return 1;
        MetaData* md = CQuarnixAccess::Record(q);
        const uint32_t slot[2] = {7, 0};
        if (WriteFileAt(md->controlFile, slotArea, slot, 8) || LockRange(md->controlFile, slotArea + 4, 4))
            return 2;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(a.WaitReady());
    EXPECT_EQ(d.MemoryFileSize(), 0u) << "A recovered";
    d.FillMemoryFile();

    core_test::Child b([&](int ready) { return OpenAndStay(d.path, ready); });
    ASSERT_TRUE(b.WaitReady());
    EXPECT_EQ(d.MemoryFileSize(), 100u) << "B found A and ran no recovery";
    EXPECT_EQ(ReadAll(f.File("db.qsc")).size(), slotArea + 8u);

    a.Kill();
    core_test::Child c([&](int ready) { return OpenAndStay(d.path, ready); });
    ASSERT_TRUE(c.WaitReady());
    EXPECT_EQ(d.MemoryFileSize(), 0u) << "C recovered";
    EXPECT_EQ(ReadAll(f.File("db.qsc")).size(), slotArea) << "the dead member's slot is gone";

    // C holds the second mutex now: another opener runs no recovery.
    d.FillMemoryFile();
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(d.path.c_str()), 0u);
    EXPECT_EQ(d.MemoryFileSize(), 100u);
}

// A live member (a locked slot) stops the first opener's recovery.
TEST(ControlProcesses, LiveMemberSlotStopsTheRecovery) {
    Folder f("live_slot");
    Database d(f);
    Bytes file = ReadAll(f.File("db.qsc"));
    const uint32_t slotArea = Get32(file, 16);
    Put32(file, slotArea, 9);
    Put32(file, slotArea + 8, 0);
    WriteAll(f.File("db.qsc"), file);
    core_test::Child member([&](int ready) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (OpenDataFile(d.path.c_str(), OPEN_EXISTING, &handle) || LockRange(handle, slotArea + 4, 4))
            return 1;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(member.WaitReady());
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(d.path.c_str()), 0u) << U8(LastError(q));
    EXPECT_EQ(d.MemoryFileSize(), 100u);
    EXPECT_EQ(ReadAll(f.File("db.qsc")), file);
}

// One database opened through a symbolic link to its folder and, from its folder, as
// "./db.qsc": both records name the same folder and wait on the same mutexes.
TEST(ControlProcesses, TwoSpellingsOfOnePathShareTheMutexes) {
    Folder f("spellings");
    std::filesystem::create_directories(f.File("real"));
    std::filesystem::create_directory_symlink(f.File("real"), f.File("link"));
    const std::u16string db = f.Database("real/db.qsc");
    WriteAll(f.File("real/db.qsc"), ControlFile(MakeList({})));
    Gate go;
    core_test::Child other([&](int ready) {
        go.Pass();
        if (chdir(f.File("real").c_str()) != 0) return 1;
        CQuarnix q;
        if (q.OpenDatabase(u"./db")) return 2;
        MetaData* md = CQuarnixAccess::Record(q);
        if (std::u16string(md->folder) != U16(f.File("real/")) || std::u16string(md->baseName) != u"db")
            return 3;
        if (WaitForSingleObject(md->databaseMutex, INFINITE) != WAIT_OBJECT_0) return 4;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(U16(f.File("link/db.qsc")).c_str()), 0u) << U8(LastError(q));
    MetaData* md = CQuarnixAccess::Record(q);
    EXPECT_EQ(std::u16string(md->folder), U16(f.File("real/")));
    EXPECT_EQ(md->pathLength, f.File("real/db").size());
    go.Open();
    ASSERT_TRUE(other.WaitReady());
    EXPECT_EQ(WaitForSingleObject(md->databaseMutex, 0), WAIT_TIMEOUT) << "the other spelling holds it";
    // The first opener holds the second mutex; another thread's handles of the three mutexes
    // reach the same objects.
    int probe = -1;
    std::thread([&] {
        HANDLE second = nullptr, log = nullptr, database = nullptr;
        std::u16string name = U16(f.File("real/db.qsc"));
        probe = CreateGlobalMutexPair(name.c_str(), &database, &second) ? 1
                : WaitForSingleObject(second, 0) != WAIT_TIMEOUT        ? 2
                : WaitForSingleObject(database, 0) != WAIT_TIMEOUT      ? 3
                                                                        : 0;
        name.back() = u'l';
        if (probe == 0 &&
            (CreateGlobalMutex(name.c_str(), &log) || WaitForSingleObject(md->logMutex, 0) != WAIT_OBJECT_0 ||
             WaitForSingleObject(log, 0) != WAIT_OBJECT_0))
            probe = 4;
        for (HANDLE h : {second, log, database})
            if (h) CloseHandle(h);
    }).join();
    EXPECT_EQ(probe, 0);
    other.Kill();
    EXPECT_EQ(WaitForSingleObject(md->databaseMutex, 0), WAIT_ABANDONED);
    ReleaseMutex(md->databaseMutex);
}

} // namespace
