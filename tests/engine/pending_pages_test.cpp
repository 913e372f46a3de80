// Memory-file pages of adds kept in process memory while a transaction holds the database alone.
//
// The adds, rewrites and deletes of an exclusive transaction leave the memory file as it was
// until something needs it: the transaction's own reads by ID and by key still find every pending object, an abort
// leaves no record behind, a transaction past the bound writes its pages part way (and still
// reads and commits everything), and a process that dies in the middle leaves a database that
// the next process opens, recovers and works on, without any of the dead transaction's objects.
#include "core/memfile.h"
#include "core/memfile_check.h"
#include "core/memfile_deferred.h"
#include "core/quarnix_export.h"
#include "engine/ctl_test_util.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>

namespace {

using Q = CQuarnix;
using ctl_test::Folder;
using ctl_test::ReadAll;
using process_test::Spawn;
using process_test::WaitChild;

constexpr uint64_t ENGINE_RESULT_NO_KEY = (uint64_t{1} << 32) | 32; // no object with the key

// A table with two unique B+Tree keys (k and k * 7) and a text whose length is given per object.
class PendingPages : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = folder_.Database();
        ASSERT_EQ(q_.CreateDatabase(path_.c_str()), 0u);
        ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        table_test::SchemaSpec spec(u"pend", {{Q::INT64, 0, u"k"}, {Q::INT64, 0, u"k7"}, {Q::ASTR, 0, u"text"}},
                                    {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{1, 0}}}});
        ASSERT_EQ(q_.CreateTable(&spec.schema, &table_), 0u);
        ASSERT_EQ(q_.CommitTransaction(true), 0u);
        ASSERT_EQ(q_.EndTransaction(), 0u);
    }
    void TearDown() override { q_.CloseDatabase(); }

    std::string MemoryFile() const { return folder_.File("pend.qsm"); }

    static std::string Text(int64_t k, uint32_t length) { return std::string(length, static_cast<char>('a' + k % 26)); }

    // The current object made object k: its keys and a text of textLength.
    static uint64_t Fill(Q& q, uint32_t table, int64_t k, uint32_t textLength, Q::Object* o) {
        const std::string text = Text(k, textLength);
        if (uint64_t r = q.PutVariableValues(table, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, o))
            return r;
        const int64_t k7 = k * 7;
        std::memcpy(o->data, &k, 8);
        std::memcpy(o->data + 8, &k7, 8);
        return 0;
    }

    // Adds object k; its ID in *id.
    static uint64_t Add(Q& q, uint32_t table, int64_t k, uint32_t textLength, int64_t* id) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(table, &o, 0)) return r;
        if (uint64_t r = Fill(q, table, k, textLength, &o)) return r;
        if (uint64_t r = q.AddObject(table, &o, 0)) return r;
        *id = o.objectId;
        return 0;
    }

    // Rewrites object id (read with its lock first) as object k with a text of textLength.
    static uint64_t Rewrite(Q& q, uint32_t table, int64_t id, int64_t k, uint32_t textLength) {
        Q::Object o{};
        if (uint64_t r = q.ReadObject(table, id, &o)) return r;
        if (uint64_t r = Fill(q, table, k, textLength, &o)) return r;
        return q.RewriteObject(table, &o);
    }

    // What a transaction should leave: by object ID, its key k and text length (gone: deleted),
    // and the keys that no object holds any more.
    struct Expected {
        struct Object {
            int64_t k = 0;
            uint32_t text = 0;
            bool gone = false;
        };
        std::map<int64_t, Object> objects;
        std::vector<int64_t> freeKeys;
    };

    // Every object of e by ID and by both keys; deleted ones and free keys are not found.
    static std::string CheckAll(Q& q, uint32_t table, const Expected& e) {
        for (const auto& [id, o] : e.objects) {
            if (!o.gone) {
                if (std::string f = Check(q, table, o.k, id, o.text); !f.empty()) return f;
                continue;
            }
            Q::Object got{};
            if (q.ReadObject(table, id, static_cast<Q::Mode>(Q::NO_LOCK), &got) == 0)
                return "deleted object found by ID " + std::to_string(id);
        }
        for (const int64_t k : e.freeKeys) {
            Q::Object got{};
            const int64_t k7 = k * 7;
            if (q.ReadObject(table, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &got, 1, &k, nullptr) == 0 ||
                q.ReadObject(table, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &got, 2, &k7, nullptr) == 0)
                return "free key found: " + std::to_string(k);
        }
        return "";
    }

    // Objects 0..59 committed (text 20), in *committed by ID.
    static std::string CommitSixty(Q& q, uint32_t table, Expected* committed) {
        if (q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(table)) return "begin";
        for (int64_t k = 0; k < 60; ++k) {
            int64_t id = 0;
            if (uint64_t r = Add(q, table, k, 20, &id)) return "add " + std::to_string(r);
            committed->objects[id] = {k, 20};
        }
        if (q.CommitTransaction(true) || q.EndTransaction()) return "commit";
        return "";
    }

    // In an open exclusive transaction over CommitSixty's objects: objects 100..159 added, then
    // rewrites (same keys, new keys, longer and shorter texts, twice) and deletes of committed
    // and of own pending objects, and adds that take keys the deletes and rewrites gave up.
    // *e (from the committed objects) becomes what the transaction holds; "" when every call
    // answered 0.
    static std::string EditBothKinds(Q& q, uint32_t table, Expected* e) {
        std::vector<int64_t> committed;
        for (const auto& [id, o] : e->objects) committed.push_back(id);
        std::vector<int64_t> pending;
        for (int64_t k = 100; k < 160; ++k) {
            int64_t id = 0;
            if (Add(q, table, k, 30, &id)) return "add " + std::to_string(k);
            e->objects[id] = {k, 30};
            pending.push_back(id);
        }
        auto rewrite = [&](int64_t id, int64_t k, uint32_t text) {
            if (Rewrite(q, table, id, k, text)) return false;
            Expected::Object& o = e->objects[id];
            if (o.k != k) e->freeKeys.push_back(o.k);
            o = {k, text};
            return true;
        };
        auto remove = [&](int64_t id) {
            Q::Object o{};
            if (q.DeleteObject(table, id, &o)) return false;
            e->objects[id].gone = true;
            e->freeKeys.push_back(e->objects[id].k);
            return true;
        };
        // Per object, by its place mod 6: the same keys with a longer text; new keys; a delete;
        // a rewrite then a delete; two rewrites (new keys, then a text past the record's block);
        // nothing.
        for (const std::vector<int64_t>* ids : {&committed, &pending})
            for (size_t n = 0; n < ids->size(); ++n) {
                const int64_t id = (*ids)[n];
                const int64_t k = e->objects[id].k;
                bool ok = true;
                switch (n % 6) {
                case 0: ok = rewrite(id, k, 45); break;
                case 1: ok = rewrite(id, k + 1000, 10); break;
                case 2: ok = remove(id); break;
                case 3: ok = rewrite(id, k, 5) && remove(id); break;
                case 4: ok = rewrite(id, k + 2000, 12) && rewrite(id, k + 2000, 300); break;
                default: break;
                }
                if (!ok) return "edit " + std::to_string(n % 6) + " of " + std::to_string(k);
            }
        // Keys given up by deletes and rewrites of committed and pending objects, taken again.
        std::vector<int64_t> taken;
        for (size_t n = 0; n < e->freeKeys.size(); n += 3) taken.push_back(e->freeKeys[n]);
        for (const int64_t k : taken) {
            int64_t id = 0;
            if (Add(q, table, k, 25, &id)) return "add of freed key " + std::to_string(k);
            e->objects[id] = {k, 25};
            std::erase(e->freeKeys, k);
        }
        return "";
    }

    // Reads object k by ID and by each key and checks its bytes; "" when all agree.
    static std::string Check(Q& q, uint32_t table, int64_t k, int64_t id, uint32_t textLength) {
        const std::string text = Text(k, textLength);
        auto same = [&](const Q::Object& o) {
            int64_t a = 0, b = 0;
            std::memcpy(&a, o.data, 8);
            std::memcpy(&b, o.data + 8, 8);
            return o.objectId == id && a == k && b == k * 7 && o.dataLength >= 16 + text.size() + 1 &&
                   std::memcmp(o.data + o.dataLength - text.size() - 1, text.c_str(), text.size() + 1) == 0;
        };
        Q::Object o{};
        if (q.ReadObject(table, id, &o) != 0 || !same(o)) return "by ID " + std::to_string(k);
        const int64_t keys[2] = {k, k * 7};
        for (unsigned index = 1; index <= 2; ++index) {
            Q::Object byKey{};
            if (q.ReadObject(table, static_cast<Q::Mode>(Q::EQUALTO), &byKey, index, &keys[index - 1], nullptr) != 0 ||
                !same(byKey))
                return "by key " + std::to_string(index) + " " + std::to_string(k);
        }
        return "";
    }

    // The record tree and space of the memory file as it stands are sound; *records counts
    // its records.
    std::string SoundMemoryFile(uint64_t* rootOfRecords) const {
        const std::vector<uint8_t> bytes = ReadAll(MemoryFile());
        if (bytes.size() < MemoryHeaderArea(2)) return "memory file too short";
        *rootOfRecords = le::Get<uint64_t>(bytes.data() + MemoryRootsOffset(2));
        return integrity::CheckRecordTree(bytes, 2).error;
    }

    // The database as e describes it, read in a shared transaction; the memory file sound and
    // without records.
    void ExpectStored(const Expected& e) const {
        Q q;
        ASSERT_EQ(q.OpenDatabase(path_.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u);
        ASSERT_EQ(q.OpenTable(table_), 0u);
        ASSERT_EQ(CheckAll(q, table_, e), "");
        ASSERT_EQ(q.EndTransaction(), 0u);
        uint64_t root = 1;
        EXPECT_EQ(SoundMemoryFile(&root), "");
        EXPECT_EQ(root, 0u) << "records left behind";
    }

    // Objects from..to - 1 added again in an exclusive transaction (their keys are free) and
    // committed, every step-th read back whole in a shared one; then q is closed and the memory
    // file is sound.
    void ExpectKeysAddedAgain(Q& q, int64_t from, int64_t to, int64_t step) const {
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        std::vector<int64_t> ids(static_cast<size_t>(to));
        for (int64_t k = from; k < to; ++k) ASSERT_EQ(Add(q, 1, k, 20, &ids[k]), 0u) << k;
        ASSERT_EQ(q.CommitTransaction(true), 0u);
        ASSERT_EQ(q.EndTransaction(), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::SHARED, 10000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        for (int64_t k = from; k < to; k += step) ASSERT_EQ(Check(q, 1, k, ids[k], 20), "");
        ASSERT_EQ(q.EndTransaction(), 0u);
        q.CloseDatabase();
        uint64_t root = 1;
        EXPECT_EQ(SoundMemoryFile(&root), "");
    }

    Folder folder_{"pending_pages"};
    std::u16string path_;
    Q q_;
    uint32_t table_ = 0;
};

TEST_F(PendingPages, OwnAddsReadableBeforeAndAfterCommit) {
    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    std::vector<int64_t> ids(400);
    // The first add makes the memory file; the adds after it keep their pages in memory.
    ASSERT_EQ(Add(q_, table_, 0, 10, &ids[0]), 0u);
    const std::vector<uint8_t> before = ReadAll(MemoryFile());
    for (int64_t k = 1; k < 200; ++k) ASSERT_EQ(Add(q_, table_, k, 10 + k % 90, &ids[k]), 0u) << k;
    EXPECT_EQ(ReadAll(MemoryFile()), before) << "the adds wrote the memory file";
    // Every pending object by ID and by both keys, in and out of add order.
    for (int64_t k = 0; k < 200; k += 3) ASSERT_EQ(Check(q_, table_, k, ids[k], k ? 10 + k % 90 : 10), "");
    for (int64_t k = 199; k > 0; k -= 7) ASSERT_EQ(Check(q_, table_, k, ids[k], 10 + k % 90), "");
    // Adds after the reads; a duplicate key among the kept pages is refused as a duplicate.
    for (int64_t k = 200; k < 400; ++k) ASSERT_EQ(Add(q_, table_, k, 10 + k % 90, &ids[k]), 0u) << k;
    int64_t dummy = 0;
    EXPECT_NE(Add(q_, table_, 250, 5, &dummy), 0u);
    ASSERT_EQ(q_.CommitTransaction(true), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);

    ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (int64_t k = 0; k < 400; ++k) ASSERT_EQ(Check(q_, table_, k, ids[k], k ? 10 + k % 90 : 10), "");
    ASSERT_EQ(q_.EndTransaction(), 0u);
    uint64_t root = 1;
    EXPECT_EQ(SoundMemoryFile(&root), "");
    EXPECT_EQ(root, 0u) << "records left behind by the commit";
}

TEST_F(PendingPages, AbortLeavesNoRecord) {
    for (const bool readBetween : {false, true}) {
        SCOPED_TRACE(readBetween ? "with a read between the adds" : "adds only");
        ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        std::vector<int64_t> ids(150);
        for (int64_t k = 0; k < 150; ++k) {
            ASSERT_EQ(Add(q_, table_, k, 40, &ids[k]), 0u) << k;
            if (readBetween && k == 70) {
                ASSERT_EQ(Check(q_, table_, 3, ids[3], 40), "");
            }
        }
        ASSERT_EQ(q_.EndTransaction(), 0u); // ends without a commit
        uint64_t root = 1;
        EXPECT_EQ(SoundMemoryFile(&root), "");
        EXPECT_EQ(root, 0u) << "records of the aborted transaction";

        ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        for (int64_t k = 0; k < 150; k += 10) {
            Q::Object o{};
            const int64_t key = k;
            EXPECT_NE(q_.ReadObject(table_, static_cast<Q::Mode>(Q::EQUALTO), &o, 1, &key, nullptr), 0u) << k;
        }
        ASSERT_EQ(q_.EndTransaction(), 0u);
    }
}

// Kept changes that take back changes already written: a restore writes the kept pages first,
// and the delete of an object added before it is kept again.  However the transaction goes on
// (a commit with other changes of the table, with changes of another table only, with nothing
// to log, an abort, its end), the memory file then holds no record, and a later object that
// takes the deleted one's ID brings none of its keys into the index.
TEST_F(PendingPages, KeptDeleteOfAnObjectWrittenBeforeReachesTheFile) {
    uint32_t other = 0;
    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    table_test::SchemaSpec spec(u"other", {{Q::INT64, 0, u"k"}});
    ASSERT_EQ(q_.CreateTable(&spec.schema, &other), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);
    enum class Next { COMMIT_WITH_CHANGES, COMMIT_WITH_CHANGES_ELSEWHERE, COMMIT_WITH_NOTHING, ABORT, END };
    Expected e;
    int64_t base = 0;
    for (const Next next : {Next::COMMIT_WITH_CHANGES, Next::COMMIT_WITH_CHANGES_ELSEWHERE, Next::COMMIT_WITH_NOTHING,
                            Next::ABORT, Next::END}) {
        SCOPED_TRACE(static_cast<int>(next));
        base += 100;
        ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        int64_t restored = 0, deleted = 0;
        ASSERT_EQ(Add(q_, table_, base + 1, 20, &restored), 0u);
        ASSERT_EQ(Add(q_, table_, base + 2, 20, &deleted), 0u);
        ASSERT_EQ(q_.RestoreObject(table_, restored, true), 0u); // writes the kept pages
        Q::Object o{};
        ASSERT_EQ(q_.DeleteObject(table_, deleted, &o), 0u); // kept again
        e.freeKeys.push_back(base + 1);
        e.freeKeys.push_back(base + 2);
        switch (next) {
        case Next::COMMIT_WITH_CHANGES: {
            int64_t id = 0;
            ASSERT_EQ(Add(q_, table_, base + 3, 20, &id), 0u);
            e.objects[id] = {base + 3, 20};
            ASSERT_EQ(q_.CommitTransaction(false), 0u);
            break;
        }
        case Next::COMMIT_WITH_CHANGES_ELSEWHERE:
            ASSERT_EQ(q_.OpenTable(other), 0u);
            ASSERT_EQ(q_.NewObject(other, &o, 0), 0u);
            ASSERT_EQ(q_.AddObject(other, &o, 0), 0u);
            ASSERT_EQ(q_.CommitTransaction(false), 0u);
            break;
        case Next::COMMIT_WITH_NOTHING: ASSERT_EQ(q_.CommitTransaction(false), 0u); break;
        case Next::ABORT: ASSERT_EQ(q_.AbortTransaction(false), 0u); break;
        case Next::END: break;
        }
        if (next != Next::END) { // the transaction goes on
            uint64_t root = 1;
            EXPECT_EQ(SoundMemoryFile(&root), "");
            EXPECT_EQ(root, 0u) << "records left behind";
        }
        ASSERT_EQ(q_.EndTransaction(), 0u);
        // The deleted object's ID taken again, by an object of other keys.
        ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        Q::Object again{};
        ASSERT_EQ(q_.NewObject(table_, &again, 0), 0u);
        ASSERT_EQ(Fill(q_, table_, base + 4, 20, &again), 0u);
        ASSERT_EQ(q_.AddObject(table_, &again, deleted), 0u);
        e.objects[deleted] = {base + 4, 20};
        ASSERT_EQ(q_.CommitTransaction(true), 0u);
        ASSERT_EQ(q_.EndTransaction(), 0u);
        ExpectStored(e);
        // No index entry is left of the deleted object's keys (one would answer 44).
        ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        for (const int64_t k : {base + 1, base + 2}) {
            const int64_t k7 = k * 7;
            EXPECT_EQ(q_.ReadObject(table_, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &k, nullptr),
                      ENGINE_RESULT_NO_KEY) << k;
            EXPECT_EQ(q_.ReadObject(table_, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 2, &k7, nullptr),
                      ENGINE_RESULT_NO_KEY) << k;
        }
        ASSERT_EQ(q_.EndTransaction(), 0u);
    }
}

// Record and tree pages kept in memory are rewritten again and again, with records of changing
// sizes (whose old buffers serve later copies) across many leaves, with refused calls between
// the rounds: every object reads back exactly as last written, before and after the commit, and
// a refused rewrite changes nothing.
TEST_F(PendingPages, RepeatedRewritesOfKeptPagesReadBackExactly) {
    constexpr int64_t N = 300;
    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    std::vector<int64_t> ids(N);
    std::vector<uint32_t> lengths(N);
    for (int64_t k = 0; k < N; ++k) {
        lengths[k] = 10 + static_cast<uint32_t>(k % 50);
        ASSERT_EQ(Add(q_, table_, k, lengths[k], &ids[k]), 0u) << k;
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (int64_t step = 0; step < N; ++step) {
            const int64_t k = round % 2 ? N - 1 - step : (step * 7) % N;
            lengths[k] = 5 + static_cast<uint32_t>((k * 7 + round * 13) % 120);
            ASSERT_EQ(Rewrite(q_, table_, ids[k], k, lengths[k]), 0u) << k;
        }
        int64_t dummy = 0;
        EXPECT_NE(Add(q_, table_, 5, 9, &dummy), 0u) << "a duplicate key was added";
        EXPECT_NE(Rewrite(q_, table_, ids[1], 2, 9), 0u) << "a rewrite took another object's key";
        ASSERT_EQ(Check(q_, table_, 1, ids[1], lengths[1]), "");
        for (int64_t k = round; k < N; k += 7) ASSERT_EQ(Check(q_, table_, k, ids[k], lengths[k]), "") << k;
    }
    for (int64_t k = 0; k < N; ++k) ASSERT_EQ(Check(q_, table_, k, ids[k], lengths[k]), "") << k;
    ASSERT_EQ(q_.CommitTransaction(true), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);

    ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (int64_t k = 0; k < N; ++k) ASSERT_EQ(Check(q_, table_, k, ids[k], lengths[k]), "") << k;
    ASSERT_EQ(q_.EndTransaction(), 0u);
    uint64_t root = 1;
    EXPECT_EQ(SoundMemoryFile(&root), "");
    EXPECT_EQ(root, 0u) << "records left behind by the commit";
}

// Rewrites and deletes of committed and of the transaction's own pending objects keep their
// pages in memory as adds do: the transaction reads every version back by ID and by key while
// the memory file stays as it was; a commit stores them, an abort leaves the committed objects.
TEST_F(PendingPages, RewritesAndDeletesKeptInMemory) {
    Expected committed;
    ASSERT_EQ(CommitSixty(q_, table_, &committed), "");
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "aborted");
        Expected e = committed;
        ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        int64_t first = 0;
        ASSERT_EQ(Add(q_, table_, 500, 8, &first), 0u); // the memory file as the transaction leaves it
        e.objects[first] = {500, 8};
        const std::vector<uint8_t> before = ReadAll(MemoryFile());
        ASSERT_EQ(EditBothKinds(q_, table_, &e), "");
        ASSERT_EQ(CheckAll(q_, table_, e), "");
        EXPECT_EQ(ReadAll(MemoryFile()), before) << "the rewrites and deletes wrote the memory file";
        if (commit) {
            ASSERT_EQ(q_.CommitTransaction(true), 0u);
        }
        ASSERT_EQ(q_.EndTransaction(), 0u);
        if (!commit) {
            e = committed;
            for (const int64_t k : {100, 120, 159, 500, 1001, 2004}) e.freeKeys.push_back(k);
        }
        ExpectStored(e);
    }
}

// A process killed in the middle of such a transaction leaves the committed objects as they
// were and none of its changes; their keys are free.
TEST_F(PendingPages, DeadProcessWithRewritesAndDeletes) {
    q_.CloseDatabase();
    const std::u16string path = path_;
    const std::string state = folder_.File("committed.txt");
    const pid_t child = Spawn([&] {
        Q q;
        Expected e;
        if (q.OpenDatabase(path.c_str()) || !CommitSixty(q, 1, &e).empty()) return 10;
        {
            std::ofstream out(state);
            for (const auto& [id, o] : e.objects) out << id << ' ' << o.k << '\n';
        }
        if (q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(1)) return 11;
        if (!EditBothKinds(q, 1, &e).empty()) return 12;
        if (!CheckAll(q, 1, e).empty()) return 13;
        raise(SIGKILL);
        return 14;
    });
    ASSERT_EQ(WaitChild(child), -1);

    Expected committed;
    std::ifstream in(state);
    for (int64_t id = 0, k = 0; in >> id >> k;) committed.objects[id] = {k, 20};
    ASSERT_EQ(committed.objects.size(), 60u);
    for (const int64_t k : {100, 130, 159, 1001, 2004}) committed.freeKeys.push_back(k);
    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    for (const Q::Mode mode : {Q::SHARED, Q::EXCLUSIVE}) {
        ASSERT_EQ(q.BeginTransaction(mode, 10000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        ASSERT_EQ(CheckAll(q, 1, committed), "");
        ASSERT_EQ(q.EndTransaction(), 0u);
    }
    ExpectKeysAddedAgain(q, 100, 160, 7);
}

// Rewrites whose kept pages pass the bound: written part way, everything still read back and
// committed.
TEST_F(PendingPages, BigRewritesWritePartWay) {
    constexpr uint32_t TEXT = 60000;
    const int64_t count = static_cast<int64_t>(DEFERRED_MEMORY_BYTES / TEXT) + 20;
    Expected e;
    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (int64_t k = 0; k < 20; ++k) {
        int64_t id = 0;
        ASSERT_EQ(Add(q_, table_, k, 100, &id), 0u);
        e.objects[id] = {k, 100};
    }
    ASSERT_EQ(q_.CommitTransaction(true), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);

    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (int64_t k = 20; k < count; ++k) {
        int64_t id = 0;
        ASSERT_EQ(Add(q_, table_, k, 50, &id), 0u);
        e.objects[id] = {k, 50};
    }
    const uint64_t size = std::filesystem::file_size(MemoryFile());
    // Every object, committed and pending, rewritten with a long text, then every other one
    // again with new keys.
    for (auto& [id, o] : e.objects) {
        ASSERT_EQ(Rewrite(q_, table_, id, o.k, TEXT), 0u) << o.k;
        o.text = TEXT;
    }
    for (auto& [id, o] : e.objects)
        if (o.k % 4 == 1) {
            ASSERT_EQ(Rewrite(q_, table_, id, o.k + 5000, TEXT / 2), 0u) << o.k;
            e.freeKeys.push_back(o.k);
            o = {o.k + 5000, TEXT / 2};
        }
    EXPECT_GT(std::filesystem::file_size(MemoryFile()), size + DEFERRED_MEMORY_BYTES / 2)
        << "the kept pages never reached the file";
    ASSERT_EQ(CheckAll(q_, table_, e), "");
    ASSERT_EQ(q_.CommitTransaction(true), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);
    ExpectStored(e);
}

TEST_F(PendingPages, BigTransactionWritesPartWay) {
    // Objects of 60 000 bytes: the kept pages pass the bound after some 280 adds.
    constexpr uint32_t TEXT = 60000;
    const uint32_t count = static_cast<uint32_t>(DEFERRED_MEMORY_BYTES / TEXT) + 40;
    ASSERT_EQ(q_.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    std::vector<int64_t> ids(count);
    ASSERT_EQ(Add(q_, table_, 0, TEXT, &ids[0]), 0u);
    const uint64_t first = std::filesystem::file_size(MemoryFile());
    for (uint32_t k = 1; k < count; ++k) ASSERT_EQ(Add(q_, table_, k, TEXT, &ids[k]), 0u) << k;
    EXPECT_GT(std::filesystem::file_size(MemoryFile()), first + DEFERRED_MEMORY_BYTES / 2)
        << "the kept pages never reached the file";
    for (uint32_t k = 0; k < count; k += 17) ASSERT_EQ(Check(q_, table_, k, ids[k], TEXT), "");
    ASSERT_EQ(q_.CommitTransaction(true), 0u);
    ASSERT_EQ(q_.EndTransaction(), 0u);
    ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (uint32_t k = 0; k < count; ++k) ASSERT_EQ(Check(q_, table_, k, ids[k], TEXT), "");
    ASSERT_EQ(q_.EndTransaction(), 0u);
}

TEST_F(PendingPages, DeadProcessLeavesUsableDatabase) {
    // The dead process: committed objects 0..49, then an exclusive transaction that adds
    // 50..249 (a read in between goes through the kept pages, a restore writes them part way)
    // and is killed.
    q_.CloseDatabase();
    const std::u16string path = path_;
    const pid_t child = Spawn([&] {
        Q q;
        int64_t id = 0;
        if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(1)) return 10;
        for (int64_t k = 0; k < 50; ++k)
            if (Add(q, 1, k, 30, &id)) return 11;
        if (q.CommitTransaction(true) || q.EndTransaction()) return 12;
        if (q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(1)) return 13;
        int64_t restored = 0;
        for (int64_t k = 50; k < 250; ++k) {
            if (Add(q, 1, k, 30, &id)) return 14;
            Q::Object o{};
            if (k == 60) restored = id;
            if (k == 120 && (q.ReadObject(1, id, &o) || q.RestoreObject(1, restored, true))) return 15;
        }
        raise(SIGKILL);
        return 16;
    });
    ASSERT_EQ(WaitChild(child), -1);

    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    for (const Q::Mode mode : {Q::SHARED, Q::EXCLUSIVE}) {
        ASSERT_EQ(q.BeginTransaction(mode, 10000), 0u);
        ASSERT_EQ(q.OpenTable(1), 0u);
        for (int64_t k = 0; k < 250; k += 5) {
            Q::Object o{};
            const uint64_t r = q.ReadObject(1, static_cast<Q::Mode>(Q::EQUALTO), &o, 1, &k, nullptr);
            if (k < 50) {
                EXPECT_EQ(r, 0u) << k;
            } else {
                EXPECT_NE(r, 0u) << "object of the dead transaction: " << k;
            }
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
    }
    // The keys of the dead transaction are free again.
    ExpectKeysAddedAgain(q, 50, 250, 9);
}

// Every exclusive transaction has the number 1.  One killed after its kept pages reached the
// memory file, while another process keeps the database open (so no open recovers the file),
// leaves records numbered 1 that no member slot names; the next exclusive transaction, of
// either exclusive mode, must not take them for its own: it does not read them, its commit
// succeeds, and the dead transaction's keys are free.
TEST_F(PendingPages, DeadExclusiveTransactionWhileTheDatabaseStaysOpen) {
    const std::u16string path = path_;
    std::map<int64_t, int64_t> ids; // by key: what this process committed
    // The child adds objects from..from + 199 in an exclusive transaction and is killed.
    auto killedAdding = [&](int64_t from) {
        const pid_t child = Spawn([&] {
            Q q;
            int64_t id = 0, restored = 0;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(1)) return 10;
            for (int64_t k = from; k < from + 200; ++k) {
                if (Add(q, 1, k, 30, &id)) return 11;
                if (k == from + 10) restored = id;
            }
            Q::Object o{};
            // A restore writes the kept pages to the memory file.
            if (q.ReadObject(1, restored, &o) || q.RestoreObject(1, restored, true)) return 12;
            raise(SIGKILL);
            return 13;
        });
        return WaitChild(child);
    };
    int64_t from = 0;
    for (const uint32_t mode : {uint32_t{Q::EXCLUSIVE}, uint32_t{Q::EXCLUSIVE | Q::NO_LOCK}}) {
        from = static_cast<int64_t>(ids.size());
        ASSERT_EQ(killedAdding(from), -1);
        uint64_t root = 0;
        ASSERT_EQ(SoundMemoryFile(&root), "");
        ASSERT_NE(root, 0u) << "the dead transaction left no record: the test shows nothing";

        ASSERT_EQ(q_.BeginTransaction(static_cast<Q::Mode>(mode), 10000), 0u) << mode;
        ASSERT_EQ(q_.OpenTable(table_), 0u);
        for (int64_t k = 0; k < from + 200; k += 5) {
            Q::Object o{};
            const uint64_t r =
                q_.ReadObject(table_, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &k, nullptr);
            if (k < from) {
                EXPECT_EQ(r, 0u) << mode << " " << k;
            } else {
                EXPECT_NE(r, 0u) << "object of the dead transaction: " << k;
            }
        }
        // The dead transaction's keys are taken by this one's adds (a transaction of mode 98
        // only reads).
        for (int64_t k = from; mode == Q::EXCLUSIVE && k < from + 50; ++k)
            ASSERT_EQ(Add(q_, table_, k, 20, &ids[k]), 0u) << k;
        if (mode == Q::EXCLUSIVE) {
            ASSERT_EQ(q_.CommitTransaction(true), 0u);
        }
        ASSERT_EQ(q_.EndTransaction(), 0u);
        ASSERT_EQ(SoundMemoryFile(&root), "");
        EXPECT_EQ(root, 0u) << "records left behind after mode " << mode;
    }
    ASSERT_EQ(q_.BeginTransaction(Q::SHARED, 10000), 0u);
    ASSERT_EQ(q_.OpenTable(table_), 0u);
    for (const auto& [k, id] : ids) ASSERT_EQ(Check(q_, table_, k, id, 20), "") << k;
    ASSERT_EQ(q_.EndTransaction(), 0u);
    // The keys of the second dead transaction are free too.
    ExpectKeysAddedAgain(q_, from, from + 100, 7);
}

// Kept pages whose write fails (here past the file size limit) are lost with their adds: the
// call that needed them written fails, and so does every later call that would work without
// them, a retried commit above all, until the transaction ends.
TEST_F(PendingPages, AFailedWriteOfKeptPagesFailsTheTransactionUntilItEnds) {
    q_.CloseDatabase();
    const std::u16string path = path_;
    const std::string memoryFile = MemoryFile();
    const pid_t child = Spawn([&] {
        signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails (EFBIG) instead of ending the process
        Q q;
        int64_t id = 0;
        if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 10000) || q.OpenTable(1)) return 10;
        int64_t firstId = 0;
        for (int64_t k = 0; k < 300; ++k)
            if (Add(q, 1, k, 60, k ? &id : &firstId)) return 11;
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit)) return 12;
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(memoryFile));
        if (setrlimit(RLIMIT_FSIZE, &limit)) return 12;
        Q::Object o{};
        if (q.ReadObject(1, id, &o) != 0) return 18; // reads go through the kept pages: nothing written
        if (q.RestoreObject(1, firstId, true) == 0) return 13; // a restore writes the kept pages first
        limit.rlim_cur = before;
        if (setrlimit(RLIMIT_FSIZE, &limit)) return 12;
        if (q.ReadObject(1, id, &o) == 0) return 14;
        if (q.CommitTransaction(true) == 0) return 15; // would commit without the lost adds
        Q::Object added{};
        if (q.NewObject(1, &added, 0) == 0 && q.AddObject(1, &added, 0) == 0) return 16;
        if (q.AbortTransaction(true) || q.EndTransaction()) return 17;
        return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);

    Q q;
    ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
    ASSERT_EQ(q.OpenTable(1), 0u);
    for (int64_t k = 0; k < 300; k += 7) {
        Q::Object o{};
        EXPECT_NE(q.ReadObject(1, static_cast<Q::Mode>(Q::EQUALTO), &o, 1, &k, nullptr), 0u) << k;
    }
    ASSERT_EQ(q.EndTransaction(), 0u);
    ExpectKeysAddedAgain(q, 0, 300, 11);
}

} // namespace
