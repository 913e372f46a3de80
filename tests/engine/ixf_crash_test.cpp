// The index flush stopped at every write and every flush: by the end of its process (every write
// stays), by a loss of power (the writes that no flush made durable are lost, all of them or
// all but a prefix), and with a write torn at a sector boundary.  The next open brings the
// index file to exactly the state before or after the commit, equal to a model, with a valid
// tree and free space, and a second open finds no journal.  The memory trees hold the pending
// entries before or after the move; when the index file holds the moved entries and the memory
// trees still hold them too (the memory file's commit lost), both read together as the state
// after the commit.
#include "core/result.h"
#include "engine/ctl_test_util.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace {

using namespace ixf_test;
using key_test::Fixed;
using platform_test::Crash;
using platform_test::FaultPlan;

std::vector<StoredEntry> Objects(Table& table, uint64_t count) {
    std::vector<StoredEntry> out;
    for (uint64_t id = 1; id <= count; ++id) out.push_back({StoredEntry::STORED, ObjectOf(table, id)});
    return out;
}

struct Scenario {
    const char* name;
    uint64_t baseObjects;
    std::function<Change(Table&)> change;
};

FaultPlan Plan(uint64_t k) {
    FaultPlan plan;
    plan.at = k;
    return plan;
}

class CommitCrashTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        base.Build(Objects(*shape, GetParam().baseObjects));
        change = GetParam().change(*shape);
        FillMemoryTrees(folder, base, change);
        after = std::make_unique<Model>(change.After(*shape, base));
        memoryBefore = std::make_unique<Model>(MemoryModel(*shape, change, false));
        memoryAfter = std::make_unique<Model>(MemoryModel(*shape, change, true));
        std::filesystem::create_directories(snapshot);
        CopyFiles(folder.path, snapshot);
        ASSERT_EQ(RunFlush(folder, base, change, 0), 0);
        ASSERT_EQ(Judge(), 1);
        total = FlushWrites(folder);
        calls = TrackedFlushCalls(folder);
        ASSERT_GT(total, 4u);
    }
    void TearDown() override { std::filesystem::remove_all(snapshot); }

    // Runs the flush from the snapshot in a child ended by the plan; returns its exit code.
    int Stop(const FaultPlan& plan) {
        CopyFiles(snapshot, folder.path);
        return RunFlush(folder, base, change, plan);
    }

    // Opens the files as the next call would: 0 when the index file shows the state before the
    // commit, 1 after it, -1 neither (a failure is recorded).  The memory trees must hold their
    // entries before or after the move, and read with the index file as one state.
    int Judge() {
        ExpectReadableJournal(folder.File("keys.qsi"), *OpenTable(base.layout, folder));
        const int index = ReopenState(folder, base, *after);
        const std::vector<Index> memory = ReadMemoryTrees(folder, base);
        const int trees = memory == memoryBefore->indexes ? 0 : memory == memoryAfter->indexes ? 1 : -1;
        EXPECT_NE(trees, -1) << "the memory trees hold neither the entries before nor after the move";
        EXPECT_FALSE(index == 0 && trees == 1) << "entries left the memory trees without reaching the index file";
        if (index == 1) {
            // Read together, the index file and the memory trees show the state after the commit.
            const std::vector<Index>& committed = after->indexes;
            auto merged = [](const Index& a, const Index& b) {
                std::set<std::pair<std::vector<uint32_t>, uint64_t>> out;
                for (const Index* side : {&a, &b})
                    for (const Entry& e : *side) out.insert({e.key, e.id});
                return out;
            };
            for (size_t i = 0; i < memory.size(); ++i)
                EXPECT_TRUE(merged(committed[i], memory[i]) == merged(committed[i], memoryAfter->indexes[i]))
                    << "index " << i;
        }
        return index;
    }

    Folder folder{"crash"};
    std::string snapshot = folder.path + "snapshot/";
    Base base{folder, TwoIndexes()};
    Change change;
    std::unique_ptr<Model> after, memoryBefore, memoryAfter;
    uint64_t total = 0;
    std::vector<platform_test::TrackedCall> calls; // of the whole flush, truncations included
};

TEST_P(CommitCrashTest, EveryWriteAndFlush) {
    ctl_test::StopAfterEveryCall(total, [&](uint64_t k) { return Stop(Plan(k)); }, [&] { return Judge(); });
}

// Power lost after every write and flush with nothing unflushed on disk, and at the end of each
// stretch between two flushes with prefixes of the unflushed writes on disk.
TEST_P(CommitCrashTest, PowerLossAtEveryWriteAndFlush) {
    // The fault-point number of each write or flush, and the stretch ends: the calls right
    // before a flush, and the last.
    std::vector<uint64_t> unflushed; // after fault point k (index k - 1)
    std::vector<uint64_t> stretchEnds;
    for (const platform_test::TrackedCall& c : calls) {
        if (!(c.kind & (platform_test::FAULT_WRITE | platform_test::FAULT_FLUSH))) continue;
        if (c.kind == platform_test::FAULT_FLUSH && !unflushed.empty()) stretchEnds.push_back(unflushed.size());
        unflushed.push_back(c.unflushed);
    }
    ASSERT_EQ(unflushed.size(), total);
    stretchEnds.push_back(total);
    int committed = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        FaultPlan plan = Plan(k);
        plan.crash = Crash::PowerLoss;
        std::vector<uint64_t> keeps = {0};
        if (std::find(stretchEnds.begin(), stretchEnds.end(), k) != stretchEnds.end()) {
            const uint64_t u = unflushed[k - 1];
            for (uint64_t keep = 1; keep < u; keep += std::max<uint64_t>(1, u / 6)) keeps.push_back(keep);
            if (u > 1) keeps.push_back(u - 1);
        }
        for (uint64_t keep : keeps) {
            SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(total) + " with " +
                         std::to_string(keep) + " unflushed writes kept");
            plan.keep = keep;
            const int code = Stop(plan);
            if (code == platform_test::NothingLostExit(plan)) continue; // all was flushed
            ASSERT_EQ(code, 86);
            const int state = Judge();
            ASSERT_NE(state, -1);
            ASSERT_FALSE(HasFailure());
            committed += state;
        }
    }
    EXPECT_GT(committed, 0);
}

// The k-th write lands only up to one of the 512-byte boundaries inside it (every 4 KiB
// boundary among them), for every write and every boundary.
TEST_P(CommitCrashTest, TornWrites) {
    int torn = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        for (uint32_t boundary = 1;; ++boundary) {
            SCOPED_TRACE("call " + std::to_string(k) + " torn at its boundary " + std::to_string(boundary));
            FaultPlan plan = Plan(k);
            plan.tornUnit = 512;
            plan.tornBoundary = boundary;
            const int code = Stop(plan);
            if (code == platform_test::NoTearExit(plan)) break;
            ASSERT_EQ(code, 86);
            ASSERT_NE(Judge(), -1);
            ASSERT_FALSE(HasFailure());
            ++torn;
        }
    }
    EXPECT_GT(torn, 0);
}

const Scenario scenarios[] = {
    // New entries that split leaves and grow the trees at the end of the file.
    {"InsertsSplitPages", 80,
     [](Table& t) {
         Change c;
         for (uint64_t id = 81; id <= 125; ++id) c.added.push_back({id, ObjectOf(t, id)});
         c.pendingRemoved = {3, 50};
         return c;
     }},
    // Most entries leave: pages merge and are freed, free space is cut off the end.
    {"DeletesFreePages", 200,
     [](Table&) {
         Change c;
         for (uint64_t id = 1; id <= 200; ++id)
             if (id % 5 != 0) (id % 40 == 1 ? c.pendingRemoved : c.removed).push_back(id);
         return c;
     }},
    // Pages appended by the commit and a page appended and freed again: the free block at the
    // end is cut off, so the new end lies between the old end and the end the pages reached.
    {"AppendAndFreeAgain", 100,
     [](Table& t) {
         Change c;
         for (uint64_t id = 101; id <= 170; ++id) c.added.push_back({id, ObjectOf(t, id)});
         c.appendAndFree = true;
         return c;
     }},
    // Removals, additions and new owners together.
    {"Mixed", 120,
     [](Table& t) {
         Change c;
         for (uint64_t id = 1; id <= 120; id += 4)
             (id % 24 == 1 ? c.pendingRemoved : c.removed).push_back(id);
         for (uint64_t id = 2; id <= 120; id += 30) c.idChanges.push_back({id, id + 1000});
         for (uint64_t id = 121; id <= 150; ++id) c.added.push_back({id, ObjectOf(t, id)});
         return c;
     }},
    // Entries of committing objects move out of the memory trees into the index file, beside
    // entries of other objects that stay, and a pending deletion: the memory file's own commit
    // at the end has pages to write and free.
    {"MemoryEntriesMove", 90,
     [](Table&) {
         Change c;
         for (uint64_t id = 200; id < 250; ++id) {
             c.inMemoryTrees.push_back(id);
             if (id % 3 != 0) c.moved.push_back(id);
         }
         c.pendingRemoved = {7};
         return c;
     }},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, CommitCrashTest, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// ----- the memory file's commit of pending records with B+Tree pages --------------------------

// The pending objects of the memory file as a model: records by object ID, and the entries of
// the memory trees.
struct Pending {
    std::map<uint64_t, std::vector<uint8_t>> records;
    std::vector<Index> trees;
    bool operator==(const Pending&) const = default;
};

// Reads the record tree with a walk of its own: down the first children, along the leaves.
std::map<uint64_t, std::vector<uint8_t>> ReadRecords(Session& s) {
    std::map<uint64_t, std::vector<uint8_t>> out;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint64_t at = s.manager.MemoryRoots()[0];
    for (int depth = 0; at != 0 && depth < 8; ++depth) {
        uint8_t* image = nullptr;
        if (s.manager.ReadPage(true, at, &image, &buffer, &capacity) != 0 || !image) break;
        const RecordPage page{image};
        if (page.IsLeaf()) break;
        at = page.Child(0);
    }
    for (int leaves = 0; at != 0 && leaves < 1000; ++leaves) {
        uint8_t* image = nullptr;
        EXPECT_EQ(s.manager.ReadPage(true, at, &image, &buffer, &capacity), 0u);
        if (!image) break;
        const RecordPage page{image};
        EXPECT_TRUE(page.IsLeaf());
        for (uint32_t i = 0; i < page.Count(); ++i) {
            std::vector<uint8_t> object(page.ObjectLength(i));
            EXPECT_EQ(ReadFileAt(s.manager.memoryFile, page.RecordOffset(i) + 4, object.data(),
                                 static_cast<uint32_t>(object.size())),
                      0u);
            out[static_cast<uint64_t>(page.Key(i))] = object;
        }
        at = page.Next();
    }
    std::free(buffer);
    return out;
}

// One call's work on the pending objects: new objects' entries go into the memory trees and
// their records are written; a record and its entries leave.  Each record write commits the
// call's held pages with it.
struct PendingChange {
    const char* name;
    std::vector<uint64_t> add, remove;
};

class MemoryCommitCrashTest : public ::testing::TestWithParam<PendingChange> {
protected:
    static constexpr uint64_t FIRST = 200, COUNT = 90; // the pending objects before the call

    void SetUp() override {
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        base.Build(Objects(*shape, 40));
        before.emplace(*shape);
        for (uint64_t id = FIRST; id < FIRST + COUNT; ++id) Add(*shape, &*before, id);
        {
            auto record = MakeRecord(folder.path);
            std::unique_ptr<Table> table = OpenTable(base.layout, folder);
            Session s(record.get(), table.get());
            ASSERT_EQ(s.Open(), 0u);
            for (uint64_t id = FIRST; id < FIRST + COUNT; ++id) ASSERT_EQ(AddObject(s, id), 0u);
        }
        afterChange = before;
        for (uint64_t id : GetParam().add) Add(*shape, &*afterChange, id);
        for (uint64_t id : GetParam().remove) Remove(*shape, &*afterChange, id);
        std::filesystem::create_directories(snapshot);
        CopyFiles(folder.path, snapshot);
        ASSERT_EQ(Run(Plan(0)), 0);
        ASSERT_TRUE(Read() == afterChange->pending);
        writes = FlushWrites(folder);
        ASSERT_GT(writes, 2u);
    }
    void TearDown() override { std::filesystem::remove_all(snapshot); }

    struct PendingModel {
        explicit PendingModel(Table& table) : entries(table) {}
        ixf_test::Model entries;
        Pending pending;
    };
    static void Add(Table& t, PendingModel* m, uint64_t id) {
        m->pending.records[id] = ObjectOf(t, id);
        m->entries.Add(ObjectEntries(t, ObjectOf(t, id), id));
        m->pending.trees = m->entries.indexes;
    }
    static void Remove(Table& t, PendingModel* m, uint64_t id) {
        m->pending.records.erase(id);
        m->entries.Remove(ObjectEntries(t, ObjectOf(t, id), id));
        m->pending.trees = m->entries.indexes;
    }

    // Adds an object the way the table code does: its entries into the memory trees (held
    // pages), then its record, whose commit takes the pages along.
    uint64_t AddObject(Session& s, uint64_t id) {
        const std::vector<uint8_t> object = ObjectOf(*s.table, id);
        const std::vector<Index> entries = ObjectEntries(*s.table, object, id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                if (uint64_t r = BTreeInsertKey(*s.table, nullptr, &s.memory, &s.manager, i, e.key.data(), int64_t(id)))
                    return r;
        std::vector<uint8_t> buffer(4);
        buffer.insert(buffer.end(), object.begin(), object.end());
        uint64_t pending = 0;
        return s.manager.WriteObjectRecord(s.table, &s.memory, buffer.data(), uint32_t(object.size()), &pending);
    }
    uint64_t RemoveObject(Session& s, uint64_t id) {
        const std::vector<Index> entries = ObjectEntries(*s.table, ObjectOf(*s.table, id), id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                if (uint64_t r = BTreeDeleteKey(*s.table, nullptr, &s.memory, &s.manager, i, e.key.data(), int64_t(id)))
                    return r;
        uint64_t pending = 1 << 20;
        return s.manager.DeleteObjectRecord(&s.memory, id, &pending);
    }

    // The call from the snapshot in a child ended by the plan (at 0: not ended; it then leaves
    // its number of writes for FlushWrites).
    int Run(const FaultPlan& plan) {
        CopyFiles(snapshot, folder.path);
        return RunChild([&] {
            auto record = MakeRecord(folder.path);
            std::unique_ptr<Table> table = OpenTable(base.layout, folder);
            Session s(record.get(), table.get());
            if (s.Open() != 0) return 3;
            platform_test::ResetCounters();
            platform_test::SetFaultPlan(plan);
            for (uint64_t id : GetParam().add)
                if (AddObject(s, id) != 0) return 5;
            for (uint64_t id : GetParam().remove)
                if (RemoveObject(s, id) != 0) return 5;
            platform_test::SetFaultPlan({});
            std::ofstream(folder.File("count")) << platform_test::WriteCalls();
            return 0;
        });
    }

    // What the next open shows, checked against both models; a second open changes nothing.
    Pending Read() {
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(base.layout, folder);
        Pending p;
        {
            Session s(record.get(), table.get());
            EXPECT_EQ(s.Open(false), 0u);
            p.records = ReadRecords(s);
        }
        p.trees = ReadMemoryTrees(folder, base);
        return p;
    }
    // 0 for the state before the call, 1 after it, 2 for a state between two of its commits.
    int Judge() {
        const Pending state = Read();
        const std::vector<uint8_t> recovered = MemoryBytes();
        EXPECT_TRUE(Read() == state);
        EXPECT_TRUE(MemoryBytes() == recovered) << "the second open changed the file";
        if (state == before->pending) return 0;
        if (state == afterChange->pending) return 1;
        // Each object of the call is added or removed by a commit of its own: the states between
        // them are those of the first j objects done.
        PendingModel partial = *before;
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        for (uint64_t id : GetParam().add) {
            Add(*shape, &partial, id);
            if (state == partial.pending) return 2;
        }
        for (uint64_t id : GetParam().remove) {
            Remove(*shape, &partial, id);
            if (state == partial.pending) return 2;
        }
        ADD_FAILURE() << "a state that no sequence of whole commits leaves";
        return -1;
    }
    std::vector<uint8_t> MemoryBytes() {
        std::ifstream in(folder.File("keys.qsm"), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    Folder folder{"memcrash"};
    std::string snapshot = folder.path + "snapshot/";
    Base base{folder, TwoIndexes()};
    std::optional<PendingModel> before, afterChange;
    uint64_t writes = 0;
};

TEST_P(MemoryCommitCrashTest, EveryWriteWholeTornOrLost) {
    for (uint64_t k = 1; k <= writes; ++k) {
        // Ended after the write; power lost with nothing unflushed kept; the write torn at each
        // 512-byte boundary inside it.
        std::vector<FaultPlan> plans = {Plan(k), Plan(k)};
        plans[1].crash = Crash::PowerLoss;
        for (uint32_t boundary = 1; boundary < 64; ++boundary) {
            FaultPlan torn = Plan(k);
            torn.tornUnit = 512;
            torn.tornBoundary = boundary;
            plans.push_back(torn);
        }
        for (const FaultPlan& plan : plans) {
            SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) + (plan.crash == Crash::PowerLoss ? ", power lost" : "") +
                         (plan.tornUnit ? ", torn at boundary " + std::to_string(plan.tornBoundary) : ""));
            const int code = Run(plan);
            if (code == platform_test::NoTearExit(plan)) break;
            ASSERT_EQ(code, 86);
            const int state = Judge();
            ASSERT_NE(state, -1);
            if (plan.crash == Crash::PowerLoss) {
                EXPECT_EQ(state, 0);
            }
        }
    }
}

const PendingChange pendingChanges[] = {
    {"AddsSplittingTreePages", {300, 301, 302, 303}, {}},
    {"RemovesMergingTreePages", {}, {200, 201, 202, 203, 204}},
    {"AddsAndRemoves", {310, 311}, {250, 251}},
};

INSTANTIATE_TEST_SUITE_P(Changes, MemoryCommitCrashTest, ::testing::ValuesIn(pendingChanges),
                         [](const ::testing::TestParamInfo<PendingChange>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
