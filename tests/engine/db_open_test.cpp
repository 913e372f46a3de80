// Creating, opening and closing a database.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;

TEST(DatabaseOpen, NewControlFileIsTheBare76ByteHeader) {
    Folder f("create");
    const std::u16string db = f.Database();
    CQuarnix q;
    ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u) << U8(LastError(q));
    EXPECT_EQ(U8(LastError(q)), "No error message");
    Bytes expected(76, 0);
    std::memcpy(expected.data(), "QRNC", 4);
    Put16(expected, 4, 1);
    Put16(expected, 6, 2);
    Put32(expected, 16, 76);
    Put32(expected, 32, 1);
    EXPECT_EQ(ReadAll(f.File("db.qsc")), expected);
    MetaData* md = CQuarnixAccess::Record(q);
    EXPECT_EQ(std::u16string(md->folder), U16(f.path() + "/"));
    EXPECT_EQ(std::u16string(md->baseName), u"db");
    EXPECT_EQ(md->pathLength, f.File("db").size());
    EXPECT_NE(md->logMutex, nullptr);
    // The creator is the first opener: it holds the second mutex.
    EXPECT_EQ(WaitForSingleObject(md->secondMutex, 0), WAIT_OBJECT_0) << "owned by this thread already";
    ReleaseMutex(md->secondMutex);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_FALSE(md->DatabaseOpen());
    EXPECT_EQ(md->folder, nullptr);
    EXPECT_EQ(md->databaseMutex, nullptr);
}

// The name is used as given when it ends in ".qsc" in any letter case, otherwise ".qsc" is
// appended.
TEST(DatabaseOpen, ControlFileExtensionRule) {
    const struct {
        const char* given;
        const char* file;
    } names[] = {
        {"db", "db.qsc"},
        {"DB.QSC", "DB.QSC"},
        {"db.Qsc", "db.Qsc"},
        {"db.qs", "db.qs.qsc"},
        {"db.qsc.old", "db.qsc.old.qsc"},
        {"x.qst", "x.qst.qsc"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.given);
        Folder f("extension");
        f.Database(name.file);
        CQuarnix q;
        ASSERT_EQ(q.CreateDatabase(f.Path(name.given).c_str()), 0u) << U8(LastError(q));
        EXPECT_TRUE(Exists(f.File(name.file)));
        EXPECT_EQ(std::filesystem::file_size(f.File(name.file)), 76u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        CQuarnix other;
        EXPECT_EQ(other.OpenDatabase(f.Path(name.given).c_str()), 0u) << U8(LastError(other));
    }
}

TEST(DatabaseOpen, MissingFoldersAreCreated) {
    Folder f("folders");
    const std::u16string db = f.Database("new/sub/db.qsc");
    CQuarnix q;
    ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u) << U8(LastError(q));
    EXPECT_TRUE(std::filesystem::is_directory(f.File("new/sub")));
    EXPECT_EQ(std::filesystem::file_size(f.File("new/sub/db.qsc")), 76u);
}

TEST(DatabaseOpen, ExistingFileGives80AndIsLeftUntouched) {
    Folder f("exists");
    const std::u16string db = f.Database();
    const Bytes content = {'k', 'e', 'e', 'p'};
    WriteAll(f.File("db.qsc"), content);
    CQuarnix q;
    EXPECT_EQ(q.CreateDatabase(db.c_str()), 0x200000050ull);
    EXPECT_EQ(LastError(q), u"Unable to create \"" + db + u"\",\r\nFile already exists.");
    EXPECT_EQ(ReadAll(f.File("db.qsc")), content);
    EXPECT_FALSE(CQuarnixAccess::Record(q)->DatabaseOpen());
}

// A name without any folder cannot be placed on a drive: engine code 2 with the path.
TEST(DatabaseOpen, NameWithoutFolderGives2) {
    CQuarnix q;
    EXPECT_EQ(q.CreateDatabase(u"nowhere"), EngineResult(ENGINE_NOT_LOCAL));
    EXPECT_EQ(U8(LastError(q)), "Unable to open nowhere.qsc.\nFile is not located on local machine.");
    EXPECT_EQ(q.OpenDatabase(u"nowhere.qsc"), 0x200000002ull) << "the file is looked for first";
}

TEST(DatabaseOpen, ArgumentAndStateChecks) {
    Folder f("checks");
    const std::u16string db = f.Database();
    CQuarnix q;
    EXPECT_EQ(q.CreateDatabase(nullptr), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(q.OpenDatabase(nullptr), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0x200000002ull);
    EXPECT_EQ(LastError(q), u"The system cannot find file \"" + db + u"\".");
    ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
    EXPECT_EQ(q.OpenDatabase(db.c_str()), EngineResult(ENGINE_IN_USE));
    EXPECT_EQ(U8(LastError(q)), "CQuarnix is already in use.");
    EXPECT_EQ(q.CreateDatabase(f.Path("other.qsc").c_str()), EngineResult(ENGINE_IN_USE));
    EXPECT_FALSE(Exists(f.File("other.qsc")));
    // Closed, the same object opens the database again; closing twice is harmless.
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0u);
    // Two objects of one process open the same database.
    CQuarnix second;
    EXPECT_EQ(second.OpenDatabase(db.c_str()), 0u);
}

// A file that is not a control file opens only as far as its first synchronisation.
TEST(DatabaseOpen, ForeignFileFailsAtTheFirstSynchronisation) {
    Folder f("foreign");
    const std::u16string db = f.Database("text.qsc");
    WriteAll(f.File("text.qsc"), Bytes(100, 'x'));
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(db.c_str()), EngineResult(ENGINE_CORRUPT_CONTROL));
    EXPECT_FALSE(CQuarnixAccess::Record(q)->DatabaseOpen());
    WriteAll(f.File("text.qsc"), Bytes(10, 'x'));
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0x200000026ull) << "shorter than a header";
    EXPECT_EQ(U8(LastError(q)), "Unexpected end of file in \"text.qsc\".\r\nPossible file corruption.");
}

// Closing ends the transaction: the exclusive range is given up and its commit word cleared.
TEST(DatabaseOpen, CloseEndsTheTransaction) {
    Folder f("close");
    const std::u16string db = f.Database();
    CQuarnix q;
    ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
    SetExclusive(q);
    MetaData* md = CQuarnixAccess::Record(q);
    const uint32_t mark = 1;
    ASSERT_EQ(WriteFileAt(md->controlFile, CONTROL_COMMIT_WORD, &mark, 4), 0u);
    md->GrowScratch(7, 100000);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(md->transactionNumber, 0u);
    EXPECT_EQ(md->memberSlotOffset, 0u);
    EXPECT_EQ(md->ScratchCapacity(7), 0u);
    EXPECT_EQ(Get32(ReadAll(f.File("db.qsc")), 36), 0u);
    // Nobody holds the exclusive range any more.
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(db.c_str(), OPEN_EXISTING, &file), 0u);
    EXPECT_EQ(LockRange(file, CONTROL_EXCLUSIVE_RANGE, 4), 0u);
    CloseHandle(file);
}

// A control file is never visible without its header: a creator that waits for the database
// mutex (held here) has placed the whole header already, and once it is killed there the
// database opens and cannot be created again.
TEST(DatabaseOpen, AControlFileIsNeverVisibleWithoutItsHeader) {
    Folder f("placed");
    const std::u16string db = f.Database();
    HANDLE database = nullptr, second = nullptr;
    ASSERT_EQ(CreateGlobalMutexPair(db.c_str(), &database, &second), 0u);
    ASSERT_EQ(WaitForSingleObject(database, INFINITE), WAIT_OBJECT_0);
    core_test::Child creator([&](int) {
        CQuarnix q;
        q.CreateDatabase(db.c_str());
        return 0;
    });
    for (int i = 0; i < 120000 && !Exists(f.File("db.qsc")); ++i) usleep(5000); // up to ten minutes
    ASSERT_TRUE(Exists(f.File("db.qsc")));
    EXPECT_EQ(ReadAll(f.File("db.qsc")).size(), 76u);
    creator.Kill();
    ReleaseMutex(database);
    CloseHandle(database);
    CloseHandle(second);
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    EXPECT_EQ(q.CloseDatabase(), 0u);
    EXPECT_EQ(q.CreateDatabase(db.c_str()), 0x200000050ull);
    for (const auto& entry : std::filesystem::directory_iterator(f.path()))
        EXPECT_EQ(entry.path().filename(), "db.qsc") << "nothing else is left in the folder";
}

// A process that opened and closed the database while its thread lives on keeps nothing that
// makes the next opener skip the first opener's recovery: that opener holds the second mutex.
TEST(DatabaseOpen, AClosedInstanceLeavesTheNextOpenerFirst) {
    Folder f("reopen");
    const std::u16string db = f.Database();
    {
        CQuarnix q;
        ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
    }
    core_test::Child earlier([&](int ready) {
        CQuarnix q;
        if (q.OpenDatabase(db.c_str()) != 0 || q.CloseDatabase() != 0) return 1;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(earlier.WaitReady());
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    MetaData* md = CQuarnixAccess::Record(q);
    EXPECT_EQ(WaitForSingleObject(md->secondMutex, 0), WAIT_OBJECT_0) << "held by this thread already";
    ReleaseMutex(md->secondMutex);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

} // namespace
