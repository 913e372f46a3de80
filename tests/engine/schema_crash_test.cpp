// A schema change (also one renaming the table in letter case, and a rebuild) whose process is
// ended right after each of its file changes (writes, flushes, cuts, renames, deletions), as a
// process that dies and as a machine that loses its unflushed writes: another process reading
// with lock-free transactions, after the stop and also all the while the change runs, finds the
// table with the old or the new schema and every object (never the old after the new), and the
// next exclusive transaction finishes or discards the change, leaving the files sound and no
// temporary file behind.
#include "core/controlfile.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/fixtures.h"
#include "engine/ixf_test_util.h"
#include "engine/table_test_util.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ctl_test;
using ixf_test::RunChild;
using table_test::SchemaSpec;
using Q = CQuarnix;

constexpr int OBJECTS = 24;

// The changes stopped: a schema change, the same change renaming the table in letter case
// only, the same change moving the table to another name and ID, and a rebuild.
enum class Kind { Change, Rename, Move, Rebuild };
constexpr Kind KINDS[] = {Kind::Change, Kind::Rename, Kind::Move, Kind::Rebuild};
constexpr unsigned MOVED_ID = 40; // the table's ID after the move

std::string KindName(Kind kind) {
    static const char* const names[] = {"change", "rename", "move", "rebuild"};
    return names[static_cast<int>(kind)];
}

// The new schema of a kind (null: the rebuild).
const Q::Schema* NewSchema(Kind kind) {
    static SchemaSpec change(u"Orders",
                             {{Q::INT64, 0, u"n"}, {Q::INT16, 0, u"m"}, {Q::ASTR, 0, u"text"}, {Q::USTR, 0, u"note"}},
                             {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}, {0, 0}}}});
    static SchemaSpec rename(u"ORDERS",
                             {{Q::INT64, 0, u"n"}, {Q::INT16, 0, u"m"}, {Q::ASTR, 0, u"text"}, {Q::USTR, 0, u"note"}},
                             {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}, {0, 0}}}});
    static SchemaSpec move(u"Archive",
                           {{Q::INT64, 0, u"n"}, {Q::INT16, 0, u"m"}, {Q::ASTR, 0, u"text"}, {Q::USTR, 0, u"note"}},
                           {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}, {0, 0}}}});
    move.schema.tableId = MOVED_ID;
    const Q::Schema* const schemas[] = {&change.schema, &rename.schema, &move.schema, nullptr};
    return schemas[static_cast<int>(kind)];
}

// Builds the database: table "Orders" {INT32 n, INT32 m, ASTR text}, a unique B+Tree on n,
// objects 1 to OBJECTS with n = ID, and a deleted one in the middle.
unsigned MakeDatabase(const std::u16string& path) {
    Q q;
    EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
    EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    SchemaSpec spec(u"Orders", {{Q::INT32, 0, u"n"}, {Q::INT32, 0, u"m"}, {Q::ASTR, 0, u"text"}},
                    {{Q::B_TREE, {{0, 0}}}});
    unsigned id = 0;
    EXPECT_EQ(q.CreateTable(&spec.schema, &id), 0u);
    for (int32_t n = 1; n <= OBJECTS + 1; ++n) {
        Q::Object o{};
        EXPECT_EQ(q.NewObject(id, &o, 0), 0u);
        EXPECT_EQ(fixtures::PutIntAndText(q, id, &o, 0, n, "t" + std::to_string(n)), 0u);
        const int32_t m = n % 5;
        std::memcpy(o.data + 4, &m, 4);
        EXPECT_EQ(q.AddObject(id, &o, 0), 0u);
    }
    Q::Object o{};
    EXPECT_EQ(q.DeleteObject(id, 7, &o), 0u);
    EXPECT_EQ(q.CommitTransaction(true), 0u);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
    return id;
}

// Reads the table of an open database in a transaction of the given mode, ended after: "old"
// or "new" by its field count when every object is there with n = its ID, else what went wrong.
std::string ReadOpenTable(Q& q, unsigned tableId, Q::Mode mode) {
    if (q.BeginTransaction(mode, 5000)) return "begin: " + U8(LastError(q));
    uint64_t r = q.OpenTable(tableId);
    // A moved table is read under its new ID once the old one is gone.
    if (r == EngineResult(ENGINE_NO_TABLE)) r = q.OpenTable(tableId = MOVED_ID);
    // Code 32, here or at a read: the changing process holds a file of the table for a moment
    // (moving or deleting it).
    if (r) return r == WindowsResult(ERROR_SHARING_VIOLATION) ? "busy" : "open table: " + U8(LastError(q));
    uint32_t size = 0;
    if (q.GetTableSchema(tableId, nullptr, &size)) return "schema size";
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* schema = reinterpret_cast<Q::Schema*>(buffer.data());
    if (q.GetTableSchema(tableId, schema, &size)) return "schema";
    const bool wide = schema->fieldTotal == 4;
    for (long long id = 1; id <= OBJECTS + 1; ++id) {
        Q::Object o{};
        const uint64_t r = q.ReadObject(tableId, id, Q::NO_LOCK, &o);
        if (id == 7) {
            if (r == 0) return "deleted object 7 is back";
            continue;
        }
        if (r == WindowsResult(ERROR_SHARING_VIOLATION)) return "busy";
        if (r) return "object " + std::to_string(id) + ": " + U8(LastError(q));
        int64_t n = 0;
        std::memcpy(&n, o.data + schema->fields[0].offset, wide ? 8 : 4);
        if (n != id) return "object " + std::to_string(id) + " holds " + std::to_string(n);
    }
    return wide ? "new" : "old";
}

std::string ReadTable(const std::u16string& path, unsigned tableId, Q::Mode mode) {
    Q q;
    if (q.OpenDatabase(path.c_str())) return "open database: " + U8(LastError(q));
    const std::string seen = ReadOpenTable(q, tableId, mode);
    q.EndTransaction();
    q.CloseDatabase();
    return seen;
}

// The child: the change, ended right after its k-th file change (k 0: not ended; it then
// stores the number of its file changes in `count`), as a process that dies or as a machine
// that loses every write not yet flushed.
int RunChange(const std::u16string& path, unsigned tableId, const Q::Schema* schema, uint64_t k,
              const std::string& count, platform_test::Crash crash = platform_test::Crash::ProcessEnd) {
    return RunChild([&] {
        Q q;
        if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 5000) || q.OpenTable(tableId)) return 3;
        platform_test::ResetCounters();
        platform_test::FaultPlan plan;
        plan.at = k;
        plan.calls = platform_test::FAULT_ANY_CHANGE;
        plan.exitCode = STOPPED;
        plan.crash = crash;
        platform_test::SetFaultPlan(plan);
        const uint64_t r = q.SetTableSchema(tableId, schema, nullptr, Q::Parameter{});
        platform_test::SetFaultPlan({});
        if (r) return 4;
        std::ofstream(count) << platform_test::Calls(platform_test::FAULT_ANY_CHANGE);
        return 0;
    });
}

int RunChange(const std::u16string& path, unsigned tableId, Kind kind, uint64_t k, const std::string& count,
              platform_test::Crash crash = platform_test::Crash::ProcessEnd) {
    return RunChange(path, tableId, NewSchema(kind), k, count, crash);
}

void CopyFolder(const std::string& from, const std::string& to) {
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string());
}

// After a stopped change: the next exclusive transaction finishes or discards it, the table
// then holds the old or the new schema with every object, and the checker finds nothing.
void ExpectRecovered(const Folder& folder, const std::u16string& path, unsigned tableId, int* sawOld, int* sawNew) {
    const std::string after = ReadTable(path, tableId, Q::EXCLUSIVE);
    EXPECT_TRUE(after == "old" || after == "new") << after;
    *sawOld += after == "old";
    *sawNew += after == "new";
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    if (q.OpenTable(tableId)) tableId = MOVED_ID;
    ASSERT_EQ(q.OpenTable(tableId), 0u);
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, nullptr), "");
    q.EndTransaction();
    q.CloseDatabase();
}

// The number of file changes of the whole change, counted by a child run to its end; the
// database as it was before is kept in `pristine`.
uint64_t CountChanges(const Folder& folder, const Folder& pristine, const std::u16string& path, unsigned tableId,
                      Kind kind) {
    CopyFolder(folder.path(), pristine.path());
    EXPECT_EQ(RunChange(path, tableId, kind, 0, pristine.File("count")), 0);
    uint64_t calls = 0;
    std::ifstream(pristine.File("count")) >> calls;
    std::filesystem::remove(pristine.File("count"));
    return calls;
}

// The database for a run of stops (table "Orders" as MakeDatabase leaves it), its copy as it
// was before the change, and the number of file changes of the whole change.
struct Stops {
    Stops(const std::string& what, Kind kind) : folder(what.c_str()), pristine((what + "_0").c_str()) {
        path = folder.Database();
        tableId = MakeDatabase(path);
        calls = CountChanges(folder, pristine, path, tableId, kind);
    }

    Folder folder, pristine;
    std::u16string path;
    unsigned tableId = 0;
    uint64_t calls = 0;
};

// A process that opens the database and reads every object of the table with lock-free
// transactions, one after the other, until the file `stop` exists (it reads once more after
// seeing it).  It creates `ready` after its first whole read and leaves in `seen` "whole" or
// the first fault it met: a read that is not the old or the new table whole, or the old table
// after the new one.  A read that finds the file held by the change for a moment (as the
// change can find it held by the reader, and then fails) is tried again.
pid_t StartReader(const std::u16string& path, unsigned tableId, const Folder& signals) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The database stays open: only the transactions come and go.
    Q q;
    std::string fault = q.OpenDatabase(path.c_str()) ? "open database: " + U8(LastError(q)) : "", last;
    for (bool stop = false; !stop && fault.empty();) {
        const bool stopping = std::filesystem::exists(signals.File("stop"));
        const std::string seen = ReadOpenTable(q, tableId, Q::LOCK_FREE);
        q.EndTransaction();
        if (seen == "busy") continue;
        stop = stopping;
        if (seen != "old" && seen != "new")
            fault = seen;
        else if (seen == "old" && last == "new")
            fault = "the old table after the new one";
        if (last.empty()) std::ofstream(signals.File("ready")) << "";
        last = seen;
    }
    q.CloseDatabase();
    std::ofstream(signals.File("seen")) << (fault.empty() ? "whole" : fault);
    _exit(0);
}

// Runs the change stopped after its k-th file change while a reader keeps reading; what the
// reader met ("whole" when nothing wrong).
std::string ReadDuringChange(const Folder& folder, const std::u16string& path, const Folder& signals, unsigned tableId,
                             Kind kind, uint64_t k) {
    for (const char* name : {"stop", "ready", "seen"}) std::filesystem::remove(signals.File(name));
    const pid_t reader = StartReader(path, tableId, signals);
    int status = 0;
    // The change starts once the reader has read the table at least once.
    bool ended = false;
    while (!ended && !std::filesystem::exists(signals.File("ready"))) {
        ended = waitpid(reader, &status, WNOHANG) == reader;
        usleep(1000);
    }
    const int code = ended ? 0 : RunChange(path, tableId, kind, k, folder.File("count"));
    std::filesystem::remove(folder.File("count"));
    std::ofstream(signals.File("stop")) << "";
    if (!ended) waitpid(reader, &status, 0);
    // The reader can keep the old table file open across the switch, which then fails (4): the
    // journal stays and the next exclusive transaction finishes the change.
    if (code != STOPPED && code != 0 && code != 4) return "change ended with " + std::to_string(code);
    std::string seen;
    std::getline(std::ifstream(signals.File("seen")), seen);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : "reader died";
}

TEST(SchemaCrash, EveryStopLeavesTheOldOrTheNewTableWhole) {
    for (const Kind kind : KINDS) {
        SCOPED_TRACE(KindName(kind));
        Stops stops("scc_" + KindName(kind), kind);
        Folder& folder = stops.folder;
        const Folder& pristine = stops.pristine;
        const std::u16string& path = stops.path;
        const unsigned tableId = stops.tableId;
        const uint64_t calls = stops.calls;
        ASSERT_GT(calls, 5u);
        int sawOld = 0, sawNew = 0;
        for (uint64_t k = 1; k <= calls; ++k)
            for (const platform_test::Crash crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLoss}) {
                SCOPED_TRACE("stopped after change " + std::to_string(k) +
                             (crash == platform_test::Crash::PowerLoss ? ", unflushed writes lost" : ""));
                CopyFolder(pristine.path(), folder.path());
                const int code = RunChange(path, tableId, kind, k, folder.File("count"), crash);
                // A power loss that would lose nothing ends the child with the code of that case.
                ASSERT_TRUE(code == STOPPED || (crash == platform_test::Crash::PowerLoss && code == STOPPED + 2)) << code;
                // A lock-free reader in another process, before anything is recovered.
                const std::string seen = [&] {
                    std::string result;
                    const int read = RunChild([&] {
                        std::ofstream(folder.File("seen")) << ReadTable(path, tableId, Q::LOCK_FREE);
                        return 0;
                    });
                    std::ifstream(folder.File("seen")) >> result;
                    std::filesystem::remove(folder.File("seen"));
                    return read == 0 ? result : std::string("reader died");
                }();
                EXPECT_TRUE(seen == "old" || seen == "new") << seen;
                ExpectRecovered(folder, path, tableId, &sawOld, &sawNew);
            }
        if (kind != Kind::Rebuild) {
            EXPECT_GT(sawOld, 0);
            EXPECT_GT(sawNew, 0);
        }
    }
}

// The same stops while another process keeps reading the table with lock-free transactions
// during the change: every read finds the old or the new table whole, never neither.
TEST(SchemaCrash, AReaderDuringTheChangeFindsTheOldOrTheNewTableWhole) {
    for (const Kind kind : KINDS) {
        SCOPED_TRACE(KindName(kind));
        Stops stops("scr_" + KindName(kind), kind);
        Folder signals(("scr_" + KindName(kind) + "_s").c_str());
        ASSERT_GT(stops.calls, 5u);
        int sawOld = 0, sawNew = 0;
        for (uint64_t k = 1; k <= stops.calls; ++k) {
            SCOPED_TRACE("stopped after change " + std::to_string(k));
            CopyFolder(stops.pristine.path(), stops.folder.path());
            EXPECT_EQ(ReadDuringChange(stops.folder, stops.path, signals, stops.tableId, kind, k), "whole");
            ExpectRecovered(stops.folder, stops.path, stops.tableId, &sawOld, &sawNew);
        }
        if (kind != Kind::Rebuild) {
            EXPECT_GT(sawOld, 0);
            EXPECT_GT(sawNew, 0);
        }
    }
}

// The size of a file, -1 when it is not there.
long long FileSizeOf(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

// What another user (nobody, in a forked child: the test needs root) puts at a name.
enum class Plant { File, Link, Folder };

// Puts an empty file, a link or a folder at path as the user nobody: whether it stands there.
bool PlantAsNobody(const std::string& path, Plant kind) {
    return RunChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 90;
        std::error_code error;
        if (kind == Plant::Link) std::filesystem::create_symlink("/nowhere", path, error);
        if (kind == Plant::Folder) std::filesystem::create_directory(path, error);
        if (kind == Plant::File) {
            const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0) return 1;
            close(fd);
        }
        return error ? 1 : 0;
    }) == 0;
}

// A change that moves the table's index file into a folder that every user may write (mode
// 1777, as /tmp), stopped while its switch is due (its journal says so, the temporary index
// file is there).  The change made the new index name its own before its journal went forward:
// another user can put nothing there, and the next exclusive transaction finishes the change
// into it.  Before, the name was free until the switch; a file, link or folder another user put
// there stopped the finish, and every later opener answered that the file exists, for good.
// Such a name (as a change stopped by an older engine leaves it) now costs the table's index
// alone: the finish leaves it and the old index file as they are, the database opens, the
// table's objects are all there, its index answers the refusal naming the name, and once the
// name is free the index is built anew.
TEST(SchemaCrash, ANameAtTheNewIndexPlaceNeverStopsTheFinish) {
    Folder folder("scc_moved_index"), pristine("scc_moved_index_0"), shared("scc_moved_index_shared");
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const std::u16string path = folder.Database();
    const unsigned tableId = MakeDatabase(path);
    const std::u16string indexFolder = U16(shared.path() + "/");
    Q::Schema schema = *NewSchema(Kind::Change);
    schema.indexPath = indexFolder.c_str();
    const std::string newIndex = shared.File("Orders.qsi");
    CopyFolder(folder.path(), pristine.path());
    ASSERT_EQ(RunChange(path, tableId, &schema, 0, pristine.File("count")), 0);
    uint64_t calls = 0;
    std::ifstream(pristine.File("count")) >> calls;
    std::filesystem::remove(pristine.File("count"));
    ASSERT_GT(calls, 5u);

    // The first stop at which the switch is due.
    uint64_t due = 0;
    for (uint64_t k = 1; k <= calls && due == 0; ++k) {
        CopyFolder(pristine.path(), folder.path());
        std::filesystem::remove(newIndex);
        ASSERT_EQ(RunChange(path, tableId, &schema, k, folder.File("count")), STOPPED);
        const Bytes control = ReadAll(folder.File("db.qsc"));
        if (Get32(control, 48) != 0 && (Get32(control, 56) & 0xFFFF) == CHANGE_SCHEMA_SWITCH &&
            std::filesystem::exists(folder.File("Orders0000.qsi")))
            due = k;
    }
    ASSERT_NE(due, 0u);
    for (const Plant plant : {Plant::File, Plant::Link, Plant::Folder}) {
        SCOPED_TRACE("planted " + std::to_string(static_cast<int>(plant)));
        EXPECT_FALSE(PlantAsNobody(newIndex, plant)) << "the name was free while the switch was due";
    }
    int sawOld = 0, sawNew = 0;
    ExpectRecovered(folder, path, tableId, &sawOld, &sawNew);
    EXPECT_EQ(sawNew, 1);
    EXPECT_GT(FileSizeOf(newIndex), 0) << "the index file is in its new place";

    for (const Plant plant : {Plant::File, Plant::Link, Plant::Folder}) {
        SCOPED_TRACE("put there before the change took it, " + std::to_string(static_cast<int>(plant)));
        CopyFolder(pristine.path(), folder.path());
        std::filesystem::remove_all(newIndex);
        ASSERT_EQ(RunChange(path, tableId, &schema, due, folder.File("count")), STOPPED);
        std::filesystem::remove(newIndex); // the change's own name, as an older engine left it free
        ASSERT_TRUE(PlantAsNobody(newIndex, plant));
        struct stat planted {};
        ASSERT_EQ(lstat(newIndex.c_str(), &planted), 0);
        EXPECT_EQ(ReadTable(path, tableId, Q::EXCLUSIVE), "new") << "every object, read by ID";
        Q q;
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u) << U8(LastError(q));
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u) << U8(LastError(q));
        Q::Object o{};
        const int64_t key = 3;
        EXPECT_EQ(q.ReadObject(tableId, Q::Mode(Q::EQUALTO | Q::NO_LOCK), &o, 1, &key, nullptr),
                  WindowsResult(ERROR_ACCESS_DENIED));
        EXPECT_NE(U8(LastError(q)).find(newIndex), std::string::npos) << U8(LastError(q));
        q.EndTransaction();
        q.CloseDatabase();
        struct stat after {};
        ASSERT_EQ(lstat(newIndex.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino) << "the other user's name is left as it is";
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_TRUE(std::filesystem::exists(folder.File("Orders.qsi"))) << "the old index file is kept";
        EXPECT_FALSE(std::filesystem::exists(folder.File("Orders0000.qsi")));
        std::filesystem::remove_all(newIndex);
        std::filesystem::remove(folder.File("Orders.qsi"));
        ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        EXPECT_EQ(q.ReadObject(tableId, Q::Mode(Q::EQUALTO | Q::NO_LOCK), &o, 1, &key, nullptr), 0u)
            << U8(LastError(q));
        EXPECT_EQ(o.objectId, 3);
        q.EndTransaction();
        q.CloseDatabase();
        EXPECT_GT(FileSizeOf(newIndex), 0) << "the index is built anew";
        ExpectRecovered(folder, path, tableId, &sawOld, &sawNew);
    }
}

} // namespace
