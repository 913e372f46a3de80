// The index-file commit stopped by the end of its process after every write and every flush of
// the flush that runs it: the next open brings the index file to exactly the state before or
// after the commit, equal to a model, with a valid tree and free space, and a second open finds
// no journal.
#include "core/result.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace ixf_test;
using key_test::Fixed;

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

class CommitCrashTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        base.Build(Objects(*shape, GetParam().baseObjects));
        change = GetParam().change(*shape);
        after = std::make_unique<Model>(change.After(*shape, base));
        std::filesystem::create_directories(snapshot);
        CopyFiles(folder.path, snapshot);
    }
    void TearDown() override { std::filesystem::remove_all(snapshot); }

    Folder folder{"crash"};
    std::string snapshot = folder.path + "snapshot/";
    Base base{folder, TwoIndexes()};
    Change change;
    std::unique_ptr<Model> after;
};

TEST_P(CommitCrashTest, EveryWriteAndFlush) {
    ASSERT_EQ(RunFlush(folder, base, change, 0), 0);
    EXPECT_EQ(ReopenState(folder, base, *after), 1);
    const uint64_t total = FlushWrites(folder);
    ASSERT_GT(total, 4u);
    int last = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("stopped after write or flush " + std::to_string(k) + " of " + std::to_string(total));
        CopyFiles(snapshot, folder.path);
        ASSERT_EQ(RunFlush(folder, base, change, k), 86);
        ExpectReadableJournal(folder.File("keys.qsi"), *OpenTable(base.layout, folder));
        const int state = ReopenState(folder, base, *after);
        ASSERT_NE(state, -1);
        // Once a stop leaves the commit done, every later stop does.
        EXPECT_GE(state, last);
        last = state;
    }
    EXPECT_EQ(last, 1);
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
};

INSTANTIATE_TEST_SUITE_P(Scenarios, CommitCrashTest, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
