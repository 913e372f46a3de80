// Pieces shared by the tests of a committed block met by openers while a table file is
// damaged: a database folder of the tables t and u whose n field lies at the same offset (its
// files taken as bytes and put back, their first objects added, an object's n read, what a
// judging child finds of u, a child's transaction, the named mutexes of its table files removed at the end); a commit
// ended after a given flush, and the first such stop whose block the next opener finds
// complete; u's added object deleted again; bytes of a file overwritten and mended; a child
// paused at the test's word; the crashes after each call of a change (the kinds of the calls
// tracked, killed after every one, the power lost before each run of flushes).
#pragma once

#include "core/frame.h"
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace damage_fixture {

using ctl_test::Bytes;
using Q = CQuarnix;
using Files = std::map<std::string, Bytes>; // a folder's files by path

// The n u's object 6 holds once the commit's add is applied.
constexpr int32_t ADDED = 100;

// A database folder whose tables t and u keep n at nOffset.  Subclasses create the database and
// set the IDs, the offset and the files kept.
struct TableFolder {
    TableFolder(const char* what, std::vector<std::string> tableFiles)
        : folder(what), path(folder.Database()), tableFiles_(std::move(tableFiles)) {}
    ~TableFolder() {
        for (const std::string& name : tableFiles_)
            platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path(name).c_str()).c_str());
    }

    // The database's files as bytes, and back.
    Files Take() {
        Files taken;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.is_regular_file()) taken[entry.path().string()] = ctl_test::ReadAll(entry.path().string());
        return taken;
    }
    void Restore(const Files& taken) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.is_regular_file() && !taken.contains(entry.path().string())) std::filesystem::remove(entry.path());
        for (const auto& [name, bytes] : taken) ctl_test::WriteAll(name, bytes);
    }

    // Creates the database with the tables "t" (with tIndexes) and "u" {INT32 n, ASTR text}
    // (cyclical: under cyclical logging), and then BeginAndAddObjects.
    void CreateAndAddObjects(Q& q, bool cyclical, const std::vector<table_test::IndexDesc>& tIndexes = {}) {
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec t(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, tIndexes);
        EXPECT_EQ(q.CreateTable(&t.schema, &tId), 0u);
        nOffset = t.Field(0).offset;
        table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
        EXPECT_EQ(q.CreateTable(&u.schema, &uId), 0u);
        if (cyclical) {
            EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u);
        }
        EXPECT_EQ(q.EndTransaction(), 0u);
        BeginAndAddObjects(q);
    }

    // Begins a shared transaction in q, opens t and u and adds their objects 1 to 5 ({n, "t<n>"}
    // and {n, "u<n>"}), uncommitted.
    void BeginAndAddObjects(Q& q) {
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tId), 0u);
        EXPECT_EQ(q.OpenTable(uId), 0u);
        for (int32_t n = 1; n <= 5; ++n) {
            EXPECT_EQ(fixtures::AddIntAndText(q, tId, nOffset, n, "t" + std::to_string(n)), 0u);
            EXPECT_EQ(fixtures::AddIntAndText(q, uId, nOffset, n, "u" + std::to_string(n)), 0u);
        }
    }

    // The n of the table's object (0 when it is not there: deleted, or its ID not issued), or
    // the failure of the read.
    uint64_t N(Q& q, unsigned table, long long id, int32_t* n) {
        Q::Object o{};
        *n = 0;
        const uint64_t r = q.ReadObject(table, id, &o);
        if (r == EngineResult(ENGINE_NO_OBJECT) || r == EngineResult(ENGINE_NO_KEY)) return 0;
        if (r == 0) std::memcpy(n, o.data + nOffset, 4);
        return r;
    }

    // 0 when u opens and holds its objects 1 to 5 and the commit's object 6 only with uAdded,
    // nothing past it; else 20 to 23.
    int JudgeU(Q& q, bool uAdded) {
        int32_t n = 0;
        if (q.OpenTable(uId)) return 20;
        if (N(q, uId, 1, &n) || n != 1) return 21;
        if (N(q, uId, 6, &n) || n != (uAdded ? ADDED : 0)) return 22;
        if (N(q, uId, 7, &n) || n != 0) return 23;
        return 0;
    }

    // In a child: opens the database and begins a transaction of mode (3 when either fails),
    // then answers body(q).
    int InTransaction(Q::Mode mode, const std::function<int(Q&)>& body) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(mode, 5000)) return 3;
            return body(q);
        }));
    }

    // In a child: opens the database, begins a transaction of mode, judges (10 and 11 when the
    // open or the begin failed), then runs `then` (12 when it fails).
    int CheckInChild(Q::Mode mode, const std::function<int(Q&)>& judge, const std::function<uint64_t(Q&)>& then) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 10;
            if (q.BeginTransaction(mode, 5000)) return 11;
            int code = judge(q);
            if (code == 0 && then && then(q)) code = 12;
            q.EndTransaction();
            q.CloseDatabase();
            return code;
        }));
    }

    ctl_test::Folder folder;
    std::u16string path;
    unsigned tId = 0, uId = 0;
    uint32_t nOffset = 0;
    Files files; // as the database was made

private:
    std::vector<std::string> tableFiles_;
};

// A child process that pauses at the test's word: Start runs body in it, which pauses with
// pipes_.Pause(step); First answers that step (-1 when the child gave none), Finish lets it go
// on and answers its exit code.
class PausedChild {
public:
    int First() { return pid_ > 0 ? pipes_.Paused() : -1; }
    int Finish() {
        pipes_.Release();
        return process_test::WaitChild(pid_);
    }

protected:
    template <typename Body> void Start(Body body) {
        if (!pipes_.Ok()) return;
        pid_ = process_test::Spawn(body);
        pipes_.ForkedChild();
    }

    process_test::PausePipes pipes_;

private:
    pid_t pid_ = -1;
};

// In a child's transaction: its commit, the process ended right after the commit's k-th flush
// (STOPPED); 0 when the commit returned success, 5 when it failed.
inline int CommitEndedAfterFlush(Q& q, uint64_t k) {
    platform_test::FaultPlan plan;
    plan.at = k;
    plan.calls = platform_test::FAULT_FLUSH;
    platform_test::SetFaultPlan(plan);
    const uint64_t r = q.CommitTransaction(true);
    platform_test::SetFaultPlan({});
    return r == 0 ? 0 : 5;
}

// The first k at which commit(k) (STOPPED when it ended the process after its k-th flush)
// leaves a block the next opener finds complete: u's object 6 holds ADDED (0 when no stop did
// so; the failure is recorded).  The files are as the folder kept them afterwards.
inline uint64_t FirstCompleteStop(TableFolder& db, const std::function<int(uint64_t)>& commit) {
    for (uint64_t k = 1; k < 60; ++k) {
        db.Restore(db.files);
        EXPECT_EQ(commit(k), ctl_test::STOPPED);
        int32_t n = 0;
        const int found = db.InTransaction(Q::SHARED, [&](Q& q) {
            if (q.OpenTable(db.uId)) return 3;
            return db.N(q, db.uId, 6, &n) ? 4 : n == ADDED ? 1 : 0;
        });
        EXPECT_TRUE(found == 0 || found == 1) << found;
        db.Restore(db.files);
        if (found) return k;
    }
    ADD_FAILURE() << "no stop left a complete block";
    return 0;
}

// In a process's transaction: deletes u's object that the dead member's block added, and
// commits.
inline uint64_t DeleteAdded(TableFolder& db, Q& q) {
    Q::Object o{};
    if (uint64_t r = q.DeleteObject(db.uId, 6, &o)) return r;
    return q.CommitTransaction(true);
}

// A table's name and index folder as its schema gives them: "<name>|<folder>", the folder
// empty for the database folder (`database`, with its separator); else what the read answered.
inline std::string TableIdentity(Q& q, unsigned table, const std::string& database) {
    std::vector<uint64_t> buffer;
    Q::Schema* schema = nullptr;
    if (uint64_t r = table_test::ReadSchema(q, table, &buffer, &schema)) return "the schema answered " + std::to_string(r);
    std::string folder = schema->indexPath ? ctl_test::U8(schema->indexPath) : "";
    if (folder == database) folder.clear();
    return ctl_test::U8(schema->tableName) + "|" + folder;
}

// Bytes of a file that a damage changed, and what they held.
struct Changed {
    size_t at = 0;
    Bytes good;
};

// Writes bad over the file's bytes (as read) at `at`: what they held.
inline Changed Overwrite(const std::string& file, Bytes bytes, size_t at, const Bytes& bad) {
    Changed changed;
    changed.at = at;
    changed.good.assign(bytes.begin() + at, bytes.begin() + at + bad.size());
    std::copy(bad.begin(), bad.end(), bytes.begin() + at);
    ctl_test::WriteAll(file, bytes);
    return changed;
}

// Puts back what a damage changed in the file.
inline void MendFile(const std::string& file, const Changed& changed) {
    Bytes bytes = ctl_test::ReadAll(file);
    std::copy(changed.good.begin(), changed.good.end(), bytes.begin() + changed.at);
    ctl_test::WriteAll(file, bytes);
}

inline void Mend(TableFolder& db, const Changed& changed, const char* name = "t.qst") {
    MendFile(db.folder.File(name), changed);
}

// The calls tracked so far: 'f' a flush, 'c' another change of a file.
inline Bytes CallKinds() {
    Bytes kinds;
    for (const platform_test::TrackedCall& call : platform_test::TrackedCalls())
        kinds.push_back(call.kind == platform_test::FAULT_FLUSH ? 'f' : 'c');
    return kinds;
}

// Writes the kinds of the calls tracked so far into the file.
inline void WriteCallKinds(const std::string& file) { ctl_test::WriteAll(file, CallKinds()); }

// A fault plan of a crash test and its trace.
struct CrashPlan {
    platform_test::FaultPlan plan;
    std::string trace;
};

// The crashes after the calls of a change (kinds: 'f' a flush, 'c' another change of a file),
// up to the last-th call: killed after every call; with powerLoss also the power lost, a
// subset of the unflushed writes kept, before each run of flushes that follows a change and
// after the last call.  Each ends the process with STOPPED.
inline std::vector<CrashPlan> CrashPlans(const Bytes& kinds, uint64_t last, bool powerLoss) {
    const uint32_t units[] = {0, 512, 4096};
    std::vector<CrashPlan> plans;
    for (uint64_t at = 1; at <= last; ++at)
        for (const platform_test::Crash crash : {platform_test::Crash::ProcessEnd, platform_test::Crash::PowerLossSubset}) {
            const bool power = crash == platform_test::Crash::PowerLossSubset;
            if (power && (!powerLoss || (at < kinds.size() && !(kinds[at] == 'f' && kinds[at - 1] != 'f')))) continue;
            CrashPlan c;
            c.plan.at = at;
            c.plan.calls = platform_test::FAULT_ANY_CHANGE;
            c.plan.exitCode = ctl_test::STOPPED;
            c.plan.crash = crash;
            c.plan.seed = at * 1000003 + 1;
            c.plan.pieceUnit = units[at % 3];
            c.trace = (power ? "power lost after call " : "killed after call ") + std::to_string(at) + " of " +
                      std::to_string(kinds.size());
            plans.push_back(c);
        }
    return plans;
}
inline std::vector<CrashPlan> CrashPlans(const Bytes& kinds) { return CrashPlans(kinds, kinds.size(), true); }

} // namespace damage_fixture
