// Several processes adding in shared transactions at once get the object IDs that the walk of
// the deleted-ID list gives when it starts afresh at every add: the first listed ID without a
// pending record of any transaction, else one past the larger of the issued IDs and the largest
// pending ID.  The processes are real and take their turns as the parent says, with commits,
// aborts, deletions of their own added objects and of committed ones in between (each of which
// can make a listed ID free again or change the list); before every add the parent works out
// the expected ID from the table file as it lies on disk and from the pending IDs it knows of.
// Afterwards the database checks sound and holds exactly the objects the turns left.  The
// same in one process for each way an added ID is given back, in shared and exclusive
// transactions.
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "core/tablefile.h"
#include "format/tablefile_format.h"
#include "platform/testhooks.h"
#include "table/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace add_ids_test {

using Q = CQuarnix;

enum class Turn : uint32_t { Add, DeleteOwn, DeleteCommitted, Rewrite, Commit, Abort, Quit };

struct TurnOrder {
    Turn turn;
    uint64_t id;
};

struct TurnReply {
    uint64_t result;
    uint64_t id;
    uint64_t reads = 0; // the table-file reads of the turn's walks of the deleted-ID list
    uint64_t steps = 0; // the listed IDs those walks looked at
};

// One adder: a child process in a shared transaction that carries out the parent's turns.
struct Adder {
    pid_t pid = -1;
    int orders = -1;  // parent -> child
    int replies = -1; // child -> parent
    std::set<uint64_t> added;   // its pending added IDs
    std::set<uint64_t> deleted; // committed IDs it deleted, pending
};

bool WriteWhole(int fd, const void* data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool ReadWhole(int fd, void* data, size_t size) {
    return read(fd, data, size) == static_cast<ssize_t>(size);
}

uint64_t CarryOut(Q& q, unsigned tableId, uint32_t nOffset, const TurnOrder& order, uint64_t* id) {
    Q::Object o{};
    switch (order.turn) {
        case Turn::Add: {
            if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
            const int32_t n = static_cast<int32_t>(order.id);
            std::memcpy(o.data + nOffset, &n, 4);
            if (uint64_t r = q.AddObject(tableId, &o, 0)) return r;
            *id = static_cast<uint64_t>(o.objectId);
            return 0;
        }
        case Turn::DeleteOwn:
        case Turn::DeleteCommitted: return q.DeleteObject(tableId, static_cast<long long>(order.id), &o);
        case Turn::Rewrite: {
            if (uint64_t r = q.ReadObject(tableId, static_cast<long long>(order.id), &o)) return r;
            int32_t n = 0;
            std::memcpy(&n, o.data + nOffset, 4);
            n += 1000;
            std::memcpy(o.data + nOffset, &n, 4);
            return q.RewriteObject(tableId, &o);
        }
        case Turn::Commit: return q.CommitTransaction(true);
        case Turn::Abort: return q.AbortTransaction(true);
        case Turn::Quit: return q.EndTransaction() | q.CloseDatabase();
    }
    return 1;
}

int RunAdder(const std::u16string& path, unsigned tableId, uint32_t nOffset, int orders, int replies) {
    Q q;
    if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 60000) || q.OpenTable(tableId)) return 3;
    for (;;) {
        TurnOrder order{};
        if (!ReadWhole(orders, &order, sizeof order)) return 4;
        TurnReply reply{};
        const uint64_t reads = engine_test::DeletedListReads(), steps = engine_test::DeletedListSteps();
        reply.result = CarryOut(q, tableId, nOffset, order, &reply.id);
        reply.reads = engine_test::DeletedListReads() - reads;
        reply.steps = engine_test::DeletedListSteps() - steps;
        if (!WriteWhole(replies, &reply, sizeof reply)) return 5;
        if (order.turn == Turn::Quit) return 0;
    }
}

// The walk over the table file on disk and the pending IDs of every adder; *listed receives the
// number of listed IDs it passed.
uint64_t ExpectedId(const std::string& tableFile, const std::set<uint64_t>& pending, uint64_t* listed = nullptr) {
    std::ifstream in(tableFile, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    TableHeader_tag h{};
    if (file.size() < sizeof h) return 0;
    std::memcpy(&h, file.data(), sizeof h);
    const uint64_t issued = h.objectIdsIssued;
    uint64_t v = h.firstDeletedId ? h.firstDeletedId : issued + 1;
    for (uint64_t steps = 0; v <= issued && pending.count(v); ++steps) {
        const uint64_t at = uint64_t{h.objectIdBase} + OBJECT_ID_ENTRY_SIZE * v;
        if (steps >= h.deletedIdCount || at + 8 > file.size()) return 0;
        uint64_t word = 0;
        std::memcpy(&word, file.data() + at, 8);
        if (!(word & DELETED_ID_BIT)) return 0;
        const uint64_t link = word & ~DELETED_ID_BIT;
        v = link == 0 || link >= issued ? issued + 1 : link;
        if (listed) *listed = steps + 1;
    }
    if (v > issued && !pending.empty() && *pending.rbegin() > issued) v = std::max(v, *pending.rbegin() + 1);
    return v;
}

// The table's named mutex, removed at the end of a test.
struct RemoveTableMutex {
    std::u16string table;
    ~RemoveTableMutex() { platform_test::RemoveNamedMutex(GlobalMutexName(table.c_str()).c_str()); }
};

// In q's transaction: the database checks sound and the table holds the committed IDs; then
// the transaction ends and the database closes.
void ExpectSoundWith(Q& q, const ctl_test::Folder& folder, unsigned tableId, const std::set<uint64_t>& committed) {
    std::map<uint32_t, db_check::TableContents> contents;
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {tableId}, &contents), "");
    std::set<uint64_t> stored;
    for (const auto& object : contents[tableId].objects) stored.insert(object.first);
    EXPECT_EQ(stored, committed);
    EXPECT_EQ(q.EndTransaction(), 0u);
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

bool Give(Adder& a, Turn turn, uint64_t id, TurnReply* reply) {
    const TurnOrder order{turn, id};
    return WriteWhole(a.orders, &order, sizeof order) && ReadWhole(a.replies, reply, sizeof *reply);
}

// A database with the table "items" {INT32 n} and the adders that work on it.
struct AdderDatabase {
    explicit AdderDatabase(const std::string& name)
        : folder(name.c_str()), path(folder.Database()), removeTableMutex{folder.Path("items.qst")} {}

    // Creates the table and starts count adders.
    void Start(size_t count) {
        {
            Q q;
            ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
            ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
            table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}});
            ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
            nOffset = spec.Field(0).offset;
            ASSERT_EQ(q.EndTransaction(), 0u);
            ASSERT_EQ(q.CloseDatabase(), 0u);
        }
        adders.resize(count);
        for (Adder& a : adders) {
            int down[2], up[2];
            ASSERT_EQ(pipe(down), 0);
            ASSERT_EQ(pipe(up), 0);
            a.pid = process_test::Spawn([&] {
                close(down[1]);
                close(up[0]);
                return RunAdder(path, tableId, nOffset, down[0], up[1]);
            });
            close(down[0]);
            close(up[1]);
            a.orders = down[1];
            a.replies = up[0];
        }
    }

    // Every adder commits (its pending IDs join *committed) and ends.
    void Finish(std::set<uint64_t>* committed) {
        for (Adder& a : adders) {
            TurnReply reply{};
            EXPECT_TRUE(Give(a, Turn::Commit, 0, &reply) && reply.result == 0);
            committed->insert(a.added.begin(), a.added.end());
            EXPECT_TRUE(Give(a, Turn::Quit, 0, &reply) && reply.result == 0);
            close(a.orders);
            close(a.replies);
            EXPECT_EQ(process_test::WaitChild(a.pid), 0);
        }
    }

    ctl_test::Folder folder;
    std::u16string path;
    RemoveTableMutex removeTableMutex;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    std::vector<Adder> adders;
};

class AddIdsProcesses : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AddIdsProcesses, EveryAddGetsTheIdOfAFreshWalk) {
    constexpr int ADDERS = 3;
    uint32_t turns = 360;
    if (const char* env = std::getenv("QUARN_ADD_IDS_TURNS")) turns = static_cast<uint32_t>(std::atoi(env));
    AdderDatabase db("add_ids_" + std::to_string(GetParam()));
    ASSERT_NO_FATAL_FAILURE(db.Start(ADDERS));
    const ctl_test::Folder& folder = db.folder;
    std::vector<Adder>& adders = db.adders;
    auto give = [&](Adder& a, Turn turn, uint64_t id, TurnReply* reply) { return Give(a, turn, id, reply); };
    auto pendingOfAll = [&] {
        std::set<uint64_t> all;
        for (const Adder& a : adders) all.insert(a.added.begin(), a.added.end());
        return all;
    };
    std::set<uint64_t> committed; // live committed objects no adder has deleted
    std::mt19937 random(GetParam());
    uint32_t adds = 0, reused = 0;
    for (uint32_t t = 0; t < turns && !HasFailure(); ++t) {
        Adder& a = adders[random() % ADDERS];
        const uint32_t pick = random() % 100;
        TurnReply reply{};
        if (pick < 55) { // runs of adds, so that walks resume where the last one stopped
            for (uint32_t run = 1 + random() % 4; run > 0 && !HasFailure(); --run) {
                const uint64_t expected = ExpectedId(folder.File("items.qst"), pendingOfAll());
                ASSERT_TRUE(give(a, Turn::Add, t, &reply));
                ASSERT_EQ(reply.result, 0u) << "turn " << t;
                EXPECT_EQ(reply.id, expected) << "turn " << t;
                std::ifstream in(folder.File("items.qst"), std::ios::binary);
                TableHeader_tag h{};
                in.read(reinterpret_cast<char*>(&h), sizeof h);
                reused += reply.id <= h.objectIdsIssued;
                a.added.insert(reply.id);
                ++adds;
            }
        } else if (pick < 65 && !a.added.empty()) {
            auto it = a.added.begin();
            std::advance(it, random() % a.added.size());
            ASSERT_TRUE(give(a, Turn::DeleteOwn, *it, &reply));
            ASSERT_EQ(reply.result, 0u) << "turn " << t;
            a.added.erase(it);
        } else if (pick < 75 && !committed.empty()) {
            auto it = committed.begin();
            std::advance(it, random() % committed.size());
            ASSERT_TRUE(give(a, Turn::DeleteCommitted, *it, &reply));
            ASSERT_EQ(reply.result, 0u) << "turn " << t;
            a.deleted.insert(*it);
            committed.erase(it);
        } else if (pick < 90) {
            ASSERT_TRUE(give(a, Turn::Commit, 0, &reply));
            ASSERT_EQ(reply.result, 0u) << "turn " << t;
            committed.insert(a.added.begin(), a.added.end());
            a.added.clear();
            a.deleted.clear();
        } else {
            ASSERT_TRUE(give(a, Turn::Abort, 0, &reply));
            ASSERT_EQ(reply.result, 0u) << "turn " << t;
            committed.insert(a.deleted.begin(), a.deleted.end());
            a.added.clear();
            a.deleted.clear();
        }
    }
    db.Finish(&committed);
    // The turns must have reused listed IDs, else the walk was never tried.
    EXPECT_GT(reused, adds / 20) << adds << " adds";
    Q q;
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ExpectSoundWith(q, folder, db.tableId, committed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AddIdsProcesses, ::testing::Values(1u, 2u, 3u));

// Two processes add in turn; one commits every 25 adds, so that the other's interleaved pending
// IDs become skipped IDs and the deleted-ID list grows by about 25 of them with each commit.
// Every add walks that list again after a commit of the other process: each add gets the ID of
// a fresh walk, and reads the list's entries a block at a time, not one read per listed ID.
TEST(AddIdsProcesses, AWalkOverManyPendingListedIdsReadsTheListInBlocks) {
    constexpr uint32_t ROUNDS = 400, COMMIT_EVERY = 25;
    // A walk reads its first 8 entries one by one, then blocks: the list's entries span at most
    // 12 * 2 * ROUNDS bytes, a block of 4 KiB and one of 8 KiB.
    constexpr uint64_t READS_PER_ADD = 8 + 2;
    AdderDatabase db("add_ids_walk");
    ASSERT_NO_FATAL_FAILURE(db.Start(2));
    const ctl_test::Folder& folder = db.folder;
    std::vector<Adder>& adders = db.adders;
    auto give = [&](Adder& a, Turn turn, uint64_t id, TurnReply* reply) { return Give(a, turn, id, reply); };
    std::set<uint64_t> committed;
    uint64_t longestWalk = 0, mostReads = 0, walked = 0, reads = 0;
    for (uint32_t round = 0; round < ROUNDS && !HasFailure(); ++round) {
        for (Adder& a : adders) {
            std::set<uint64_t> pending = adders[0].added;
            pending.insert(adders[1].added.begin(), adders[1].added.end());
            uint64_t listed = 0;
            const uint64_t expected = ExpectedId(folder.File("items.qst"), pending, &listed);
            TurnReply reply{};
            ASSERT_TRUE(give(a, Turn::Add, round, &reply));
            ASSERT_EQ(reply.result, 0u) << "round " << round;
            EXPECT_EQ(reply.id, expected) << "round " << round;
            EXPECT_LE(reply.reads, READS_PER_ADD) << "round " << round << ", " << listed << " listed IDs passed";
            a.added.insert(reply.id);
            longestWalk = std::max(longestWalk, listed);
            mostReads = std::max(mostReads, reply.reads);
            walked += listed;
            reads += reply.reads;
        }
        if (round % COMMIT_EVERY == COMMIT_EVERY - 1) {
            TurnReply reply{};
            ASSERT_TRUE(give(adders[0], Turn::Commit, 0, &reply));
            ASSERT_EQ(reply.result, 0u) << "round " << round;
            committed.insert(adders[0].added.begin(), adders[0].added.end());
            adders[0].added.clear();
        }
    }
    db.Finish(&committed);
    // The other process's pending IDs piled up on the list, and the adds walked past them.
    EXPECT_GT(longestWalk, ROUNDS - 2 * COMMIT_EVERY);
    RecordProperty("longest_walk", static_cast<int>(longestWalk));
    RecordProperty("most_reads_per_add", static_cast<int>(mostReads));
    RecordProperty("listed_ids_passed", static_cast<int>(walked));
    RecordProperty("reads", static_cast<int>(reads));
    Q q;
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ExpectSoundWith(q, folder, db.tableId, committed);
}

// Three processes: B's pending IDs pile up on the deleted-ID list as skipped IDs of A's commits;
// A's next add walks past all of them, and the add after it resumes where that walk stopped.
// Then C commits, A adds again, and so on: after a commit that leaves the list alone (a
// rewrite) A's walk resumes (a step or two, not one per listed ID); after one that changes it
// (a deletion: its ID joins the list below B's), after B's abort (B's pending records go, so
// its listed IDs are free again) and after a commit of C's that takes a listed ID, A gets the
// ID of a fresh walk.
TEST(AddIdsProcesses, AWalkResumesAfterACommitThatLeavesTheListAlone) {
    constexpr uint32_t ROUNDS = 40;
    constexpr uint64_t RESUMED_STEPS = 2;
    AdderDatabase db("add_ids_resume");
    ASSERT_NO_FATAL_FAILURE(db.Start(3));
    const ctl_test::Folder& folder = db.folder;
    Adder &a = db.adders[0], &b = db.adders[1], &c = db.adders[2];
    std::set<uint64_t> committed;
    TurnReply reply{};
    auto pending = [&] {
        std::set<uint64_t> all = a.added;
        all.insert(b.added.begin(), b.added.end());
        all.insert(c.added.begin(), c.added.end());
        return all;
    };
    // An add of x that must get the ID of a fresh walk; its walk's steps go to *steps.
    auto add = [&](Adder& x, uint64_t* steps = nullptr) {
        uint64_t listed = 0;
        const uint64_t expected = ExpectedId(folder.File("items.qst"), pending(), &listed);
        ASSERT_TRUE(Give(x, Turn::Add, 0, &reply));
        ASSERT_EQ(reply.result, 0u);
        EXPECT_EQ(reply.id, expected) << listed << " listed IDs passed";
        x.added.insert(reply.id);
        if (steps) *steps = reply.steps;
    };
    auto commit = [&](Adder& x) {
        ASSERT_TRUE(Give(x, Turn::Commit, 0, &reply));
        ASSERT_EQ(reply.result, 0u);
        committed.insert(x.added.begin(), x.added.end());
        x.added.clear();
    };
    for (uint32_t round = 0; round < ROUNDS; ++round) {
        ASSERT_NO_FATAL_FAILURE(add(a));
        ASSERT_NO_FATAL_FAILURE(add(b));
    }
    ASSERT_NO_FATAL_FAILURE(commit(a)); // B's IDs between A's are listed now
    uint64_t steps = 0;
    ASSERT_NO_FATAL_FAILURE(add(a, &steps));
    EXPECT_GE(steps, ROUNDS - 1) << "the first walk passes B's listed IDs";
    ASSERT_NO_FATAL_FAILURE(add(a, &steps));
    EXPECT_LE(steps, RESUMED_STEPS);
    for (uint32_t turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        ASSERT_TRUE(Give(c, Turn::Rewrite, *std::next(committed.begin(), turn), &reply));
        ASSERT_EQ(reply.result, 0u);
        ASSERT_NO_FATAL_FAILURE(commit(c));
        ASSERT_NO_FATAL_FAILURE(add(a, &steps));
        EXPECT_LE(steps, RESUMED_STEPS) << "after a commit that leaves the list alone";
    }
    // A deletion commits an ID onto the list below B's: A's next add takes it.
    const uint64_t gone = *committed.begin();
    ASSERT_TRUE(Give(c, Turn::DeleteCommitted, gone, &reply));
    ASSERT_EQ(reply.result, 0u);
    committed.erase(gone);
    ASSERT_NO_FATAL_FAILURE(commit(c));
    ASSERT_NO_FATAL_FAILURE(add(a));
    EXPECT_EQ(reply.id, gone);
    ASSERT_NO_FATAL_FAILURE(add(a)); // resumed at the ID taken: past B's listed IDs once more
    ASSERT_NO_FATAL_FAILURE(add(a, &steps));
    EXPECT_LE(steps, RESUMED_STEPS);
    // C takes a listed ID (B's records leave none free, so it is B's abort that frees them):
    // B aborts, C adds and commits, A's adds take the freed IDs that remain.
    ASSERT_TRUE(Give(b, Turn::Abort, 0, &reply));
    ASSERT_EQ(reply.result, 0u);
    b.added.clear();
    ASSERT_NO_FATAL_FAILURE(add(a));
    ASSERT_NO_FATAL_FAILURE(add(c));
    ASSERT_NO_FATAL_FAILURE(commit(c));
    for (int n = 0; n < 3; ++n) ASSERT_NO_FATAL_FAILURE(add(a));
    db.Finish(&committed);
    Q q;
    ASSERT_EQ(q.OpenDatabase(db.path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
    ExpectSoundWith(q, folder, db.tableId, committed);
}

// One process: adds that take listed IDs, then the transaction gives one of them back (a
// deletion of its own added object, an abort, or a commit and deletions after it), in a shared
// and in an exclusive transaction (whose adds stay in process memory): the next adds get the
// IDs of a fresh walk.
TEST(AddIdsOneProcess, AnIdGivenBackIsTakenAgain) {
    enum class GiveBack { DeleteOwn, Abort, CommitAndDelete };
    struct Case {
        Q::Mode mode;
        GiveBack giveBack;
    };
    const Case cases[] = {{Q::SHARED, GiveBack::DeleteOwn},  {Q::SHARED, GiveBack::Abort},
                          {Q::SHARED, GiveBack::CommitAndDelete}, {Q::EXCLUSIVE, GiveBack::DeleteOwn},
                          {Q::EXCLUSIVE, GiveBack::Abort},   {Q::EXCLUSIVE, GiveBack::CommitAndDelete}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", give-back " << static_cast<int>(c.giveBack));
        ctl_test::Folder folder("add_ids_one");
        const std::u16string path = folder.Database();
        const RemoveTableMutex removeTableMutex{folder.Path("items.qst")};
        Q q;
        unsigned tableId = 0;
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        const uint32_t nOffset = spec.Field(0).offset;
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        std::set<uint64_t> pending, committed;
        auto add = [&](int32_t n) {
            const uint64_t expected = ExpectedId(folder.File("items.qst"), pending);
            uint64_t id = 0;
            ASSERT_EQ(CarryOut(q, tableId, nOffset, {Turn::Add, static_cast<uint64_t>(n)}, &id), 0u);
            EXPECT_EQ(id, expected) << "add " << n;
            pending.insert(id);
        };
        auto remove = [&](uint64_t id) {
            Q::Object o{};
            ASSERT_EQ(q.DeleteObject(tableId, static_cast<long long>(id), &o), 0u);
            pending.erase(id);
            committed.erase(id);
        };
        auto commit = [&] {
            ASSERT_EQ(q.CommitTransaction(true), 0u);
            committed.insert(pending.begin(), pending.end());
            pending.clear();
        };
        for (int32_t n = 0; n < 8; ++n) add(n);
        commit();
        for (uint64_t id : {2, 4, 6}) remove(id);
        commit();
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(c.mode, 1000), 0u);
        ASSERT_EQ(q.OpenTable(tableId), 0u);
        for (int32_t n = 10; n < 13; ++n) add(n); // the listed IDs
        add(13);                                   // past the issued IDs
        switch (c.giveBack) {
            case GiveBack::DeleteOwn: remove(*std::next(pending.begin())); break;
            case GiveBack::Abort:
                ASSERT_EQ(q.AbortTransaction(true), 0u);
                pending.clear();
                break;
            case GiveBack::CommitAndDelete:
                commit();
                remove(4);
                remove(9);
                commit();
                break;
        }
        for (int32_t n = 20; n < 25; ++n) add(n);
        commit();
        ExpectSoundWith(q, folder, tableId, committed);
    }
}

} // namespace add_ids_test
