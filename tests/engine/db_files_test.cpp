// Database files and named mutexes.
#include "engine/ctl_test_util.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Names planted at a database's file names, in a folder that others may write (mode 1777, as
// /tmp), before the database or its table is made: the engine never adopts a file that another
// user made, never writes through a link, never waits on a FIFO, and says which file it
// refused.  A database whose files were made by another member of its group keeps working.
// Another user's files are made by a forked child that takes the user nobody (65534), which
// needs root.
namespace planted_names_test {
namespace {

using namespace ctl_test;
using Q = CQuarnix;

constexpr uid_t NOBODY = 65534;
constexpr uint64_t ACCESS_DENIED = QUARNIX_WINDOWS_ERROR + Q::WIN_ACCESS_DENIED;

// Runs body in a child process as the user `uid` with the primary group `gid` and no other
// group, under the umask `mask`: the body's result (0 when it did its part).
int RunAs(uid_t uid, gid_t gid, mode_t mask, const std::function<int()>& body) {
    const pid_t pid = process_test::Spawn([&] {
        umask(mask);
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) return 90;
        return body();
    });
    return process_test::WaitChild(pid);
}

// A folder that every user may write, with the sticky bit.
void Share(const Folder& folder) {
    ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// What the victim's first failing call answered (step empty: every call answered 0).
struct Outcome {
    std::string step;
    uint64_t result = 0;
    std::u16string message;
};

// A client's work: creates (or opens) the database, makes a table "items" {INT32 n, ASTR text}
// with a B+Tree on n, adds an object in a shared transaction, commits, and reads it back.
Outcome Work(const std::u16string& db, bool create = true) {
    Q q;
    Outcome out;
    auto step = [&](const char* name, uint64_t result) {
        if (!out.step.empty() || result == 0) return out.step.empty();
        out.step = name;
        out.result = result;
        const char16_t* text = nullptr;
        q.GetErrorMessage(&text);
        out.message = text ? text : u"";
        return false;
    };
    table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
    unsigned table = 0;
    CQuarnix::Object added{};
    if (step("create database", create ? q.CreateDatabase(db.c_str()) : q.OpenDatabase(db.c_str())) &&
        step("begin exclusive", q.BeginTransaction(Q::EXCLUSIVE, 10000)) &&
        step("create table", q.CreateTable(&spec.schema, &table)) && step("commit table", q.CommitTransaction(true)) &&
        step("end exclusive", q.EndTransaction()) && step("begin shared", q.BeginTransaction(Q::SHARED, 10000)) &&
        step("open table", q.OpenTable(table)) &&
        step("add", fixtures::AddIntAndText(q, table, spec.Field(0).offset, 7, "seven", 0, &added)) &&
        step("commit", q.CommitTransaction(true))) {
        CQuarnix::Object read{};
        if (step("read", q.ReadObject(table, added.objectId, &read)) &&
            std::string(reinterpret_cast<const char*>(read.variableData)) != "seven")
            step("read", QUARNIX_ENGINE_ERROR + Q::NOT_FOUND);
    }
    return out;
}

// What is planted under a database file's name.
enum class Plant { LinkToPrivate, Fifo, EmptyOpenFile, Socket };

void PlantAs(uid_t uid, Plant kind, const std::string& name, const std::string& target) {
    const int made = RunAs(uid, uid, 0, [&] {
        switch (kind) {
            case Plant::LinkToPrivate:
                return symlink(target.c_str(), name.c_str()) == 0 ? 0 : 1;
            case Plant::Fifo:
                return mkfifo(name.c_str(), 0666) == 0 ? 0 : 1;
            case Plant::Socket: {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                if (name.size() >= sizeof address.sun_path) return 2;
                std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1;
            }
            case Plant::EmptyOpenFile: {
                const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0 ? 0 : 1;
            }
        }
        return 1;
    });
    ASSERT_EQ(made, 0) << "planting " << name;
}

// Each case: the victim's work stops at the planted name with the access-denied error naming
// that file, and nothing behind the name (the planted file, the link's target) changes.  A
// victim that plants a link, a FIFO or a socket in its own folder meets the same refusal
// (a socket used to answer ERROR_NOT_READY without a file name).
TEST(PlantedNames, AreRefusedAndLeftAsTheyAre) {
    ASSERT_EQ(geteuid(), 0u) << "planting files as another user needs root";
    struct Case {
        const char* tag;
        const char* name;
        Plant kind;
        uid_t planter;
        uint64_t targetBytes; // of the victim's private file behind a link
    };
    const Case cases[] = {
        {"memory file made empty and open to all by another user", "items.qsm", Plant::EmptyOpenFile, NOBODY, 0},
        {"memory file linked to a private file by another user", "items.qsm", Plant::LinkToPrivate, NOBODY, 200000},
        {"memory file linked to a private file", "items.qsm", Plant::LinkToPrivate, 0, 200000},
        {"index file linked to an empty private file by another user", "items.qsi", Plant::LinkToPrivate, NOBODY, 0},
        {"index file linked to an empty private file", "items.qsi", Plant::LinkToPrivate, 0, 0},
        {"index file made empty and open to all by another user", "items.qsi", Plant::EmptyOpenFile, NOBODY, 0},
        {"log linked to a private file by another user", "db.qsl", Plant::LinkToPrivate, NOBODY, 1000},
        {"log linked to a private file", "db.qsl", Plant::LinkToPrivate, 0, 1000},
        {"log made empty and open to all by another user", "db.qsl", Plant::EmptyOpenFile, NOBODY, 0},
        {"fifo at the log by another user", "db.qsl", Plant::Fifo, NOBODY, 0},
        {"fifo at the log", "db.qsl", Plant::Fifo, 0, 0},
        {"fifo at the index file by another user", "items.qsi", Plant::Fifo, NOBODY, 0},
        {"fifo at the index file", "items.qsi", Plant::Fifo, 0, 0},
        {"socket at the index file by another user", "items.qsi", Plant::Socket, NOBODY, 0},
        {"socket at the log", "db.qsl", Plant::Socket, 0, 0},
    };
    const mode_t previousMask = umask(022);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string id = std::to_string(++n);
        Folder shared(("planted" + id).c_str()), own(("private" + id).c_str());
        Share(shared);
        ASSERT_EQ(chmod(own.path().c_str(), 0700), 0);
        const std::string target = own.File("private");
        WriteAll(target, Bytes(c.targetBytes, 0x5A));
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        const std::string name = shared.File(c.name);
        PlantAs(c.planter, c.kind, name, target);
        const struct stat planted = StatOf(name);

        const Outcome out = Work(shared.Database());
        EXPECT_EQ(out.result, ACCESS_DENIED) << out.step;
        EXPECT_NE(out.message.find(U16(name)), std::u16string::npos) << U8(out.message);

        const struct stat now = StatOf(name);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(now.st_uid, planted.st_uid);
        EXPECT_EQ(now.st_size, planted.st_size);
        EXPECT_EQ(ReadAll(target), Bytes(c.targetBytes, 0x5A));
    }
    umask(previousMask);
}

// The temporary control file that a new database is written into has a name nobody can tell
// ahead of time: a link planted at the name that the process and thread IDs would give does
// not lead the creation to a private file.
TEST(PlantedNames, TheTemporaryControlFileNameCannotBeForeseen) {
    Folder shared("planted_temp"), own("private_temp");
    const std::string target = own.File("private");
    WriteAll(target, Bytes(500, 0x5A));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::string temp = shared.File("db.qsc.~");
    for (DWORD id : {GetCurrentProcessId(), GetCurrentThreadId()}) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x~", static_cast<unsigned>(id));
        temp += hex;
    }
    ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
    const Outcome out = Work(shared.Database());
    EXPECT_EQ(out.result, 0u) << out.step << ": " << U8(out.message);
    EXPECT_EQ(ReadAll(target), Bytes(500, 0x5A));
    // Nothing is left beside the database's own files but the planted link.
    for (const auto& entry : std::filesystem::directory_iterator(shared.path())) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file == "db.qsc" || file == "db.qsl" || file.starts_with("items.qs") ||
                    entry.path().string() == temp)
            << file;
    }
}

// A database whose control file its group may write: a member of the group (nobody, with the
// group of root) makes the table's files and the log, which take the control file's mode and
// group whatever that member's umask; the database's owner then works with them as with its own.
TEST(PlantedNames, FilesOfAnotherMemberOfTheGroupServe) {
    ASSERT_EQ(geteuid(), 0u) << "working as another user needs root";
    Folder shared("group");
    Share(shared);
    const std::u16string db = shared.Database();
    const mode_t previousMask = umask(007);
    {
        Q q;
        ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
    }
    umask(previousMask);
    ASSERT_EQ(StatOf(shared.File("db.qsc")).st_mode & 07777, 0660u);
    const gid_t group = StatOf(shared.File("db.qsc")).st_gid;

    const int member = RunAs(NOBODY, group, 077, [&] {
        const Outcome out = Work(db, false);
        if (!out.step.empty()) std::fprintf(stderr, "%s: %s\n", out.step.c_str(), U8(out.message).c_str());
        return out.step.empty() ? 0 : 1;
    });
    ASSERT_EQ(member, 0);
    for (const char* file : {"items.qst", "items.qsi", "items.qsm", "db.qsl"}) {
        SCOPED_TRACE(file);
        const struct stat st = StatOf(shared.File(file));
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }

    Q q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    CQuarnix::Object read{};
    ASSERT_EQ(q.ReadObject(1, 1, &read), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(read.variableData), "seven");
    uint32_t size = 0;
    ASSERT_EQ(q.GetTableSchema(1, nullptr, &size), 0u);
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* schema = reinterpret_cast<Q::Schema*>(buffer.data());
    ASSERT_EQ(q.GetTableSchema(1, schema, &size), 0u);
    EXPECT_EQ(fixtures::AddIntAndText(q, 1, schema->fields[0].offset, 8, "eight"), 0u);
    EXPECT_EQ(q.CommitTransaction(true), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u);
}

// Two tables, "items" and "other" {INT32 n, ASTR text}, each with one object, in a database in
// a shared folder; the memory file of items is gone (as after a rebuild, or before a new
// table's first add) and another user has put an empty file, a link or a folder at its name.
// The purges that empty or clear the memory files (the first opener's, and the recovery of a
// member killed in its transaction beside an open database) used to refuse the whole database
// with the access-denied error.  The name costs items alone: it answers the refusal naming the
// name, which is left as it is; other takes new work, and the killed member's add is gone.
TEST(PlantedNames, AMemoryFileNameCostsItsTableAlone) {
    ASSERT_EQ(geteuid(), 0u) << "planting files as another user needs root";
    enum class Kind { File, Link, Folder };
    for (const Kind kind : {Kind::File, Kind::Link, Kind::Folder})
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (beside ? ", beside an open database" : ", first opener"));
            Folder shared("planted_memory");
            Share(shared);
            const std::u16string db = shared.Database();
            table_test::SchemaSpec items(u"items", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            table_test::SchemaSpec other(u"other", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
            const uint32_t offset = items.Field(0).offset;
            unsigned itemsId = 0, otherId = 0;
            {
                Q q;
                ASSERT_EQ(q.CreateDatabase(db.c_str()), 0u);
                ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
                ASSERT_EQ(q.CreateTable(&items.schema, &itemsId), 0u);
                ASSERT_EQ(q.CreateTable(&other.schema, &otherId), 0u);
                ASSERT_EQ(fixtures::AddIntAndText(q, itemsId, offset, 1, "one"), 0u);
                ASSERT_EQ(fixtures::AddIntAndText(q, otherId, offset, 1, "one"), 0u);
                ASSERT_EQ(q.CommitTransaction(true), 0u);
                ASSERT_EQ(q.EndTransaction(), 0u);
            }
            const std::string name = shared.File("items.qsm");
            std::filesystem::remove(name);
            ASSERT_EQ(RunAs(NOBODY, NOBODY, 0, [&] {
                if (kind == Kind::Link) return symlink("/nowhere", name.c_str()) == 0 ? 0 : 1;
                if (kind == Kind::Folder) return mkdir(name.c_str(), 0777) == 0 ? 0 : 1;
                const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0 ? 0 : 1;
            }), 0);
            const struct stat planted = StatOf(name);

            Q holder;
            if (beside) {
                ASSERT_EQ(holder.OpenDatabase(db.c_str()), 0u);
                ASSERT_EQ(holder.BeginTransaction(Q::SHARED, 10000), 0u);
                // A member killed in its transaction, its add to other pending: its records go
                // from every table's memory file when the next begin recovers it.
                const pid_t member = process_test::Spawn([&] {
                    Q q;
                    if (q.OpenDatabase(db.c_str()) || q.BeginTransaction(Q::SHARED, 10000) || q.OpenTable(otherId) ||
                        fixtures::AddIntAndText(q, otherId, offset, 2, "two"))
                        return 3;
                    kill(getpid(), SIGKILL);
                    return 4;
                });
                int status = 0;
                ASSERT_EQ(waitpid(member, &status, 0), member);
                ASSERT_TRUE(WIFSIGNALED(status)) << status;
            }
            Q q;
            ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
            ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u) << U8(LastError(q));
            ASSERT_EQ(q.OpenTable(otherId), 0u) << U8(LastError(q));
            Q::Object read{};
            EXPECT_EQ(q.ReadObject(otherId, 1, &read), 0u);
            EXPECT_NE(q.ReadObject(otherId, 2, &read), 0u) << "the killed member's add is gone";
            EXPECT_EQ(fixtures::AddIntAndText(q, otherId, offset, 3, "three"), 0u);
            EXPECT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
            uint64_t r = q.OpenTable(itemsId);
            if (r == 0) r = fixtures::AddIntAndText(q, itemsId, offset, 3, "three");
            EXPECT_EQ(r, ACCESS_DENIED);
            EXPECT_NE(LastError(q).find(U16(name)), std::u16string::npos) << U8(LastError(q));
            q.EndTransaction();
            q.CloseDatabase();
            holder.CloseDatabase();
            const struct stat now = StatOf(name);
            EXPECT_EQ(now.st_ino, planted.st_ino);
            EXPECT_EQ(now.st_uid, NOBODY);
        }
}

} // namespace
} // namespace planted_names_test
