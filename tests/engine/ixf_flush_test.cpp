// The index flush: pending deletions and object-ID changes, the move of memory-tree entries
// into the index file (and their removal when changes are discarded), the commit-time walks
// over deleted objects and pending records, what a failure leaves, and that nothing pending
// writes nothing.
#include "core/result.h"
#include "index/spatial.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace ixf_test;
using key_test::Astr;
using key_test::Fixed;

std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool JournalWordsZero(const void* header) {
    const uint8_t* p = static_cast<const uint8_t*>(header);
    return std::all_of(p + 32, p + 80, [](uint8_t b) { return b == 0; });
}

class IndexFlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        std::vector<StoredEntry> stored;
        for (uint64_t id = 1; id <= 120; ++id) stored.push_back({StoredEntry::STORED, ObjectOf(*shape, id)});
        base.Build(stored);
        record = MakeRecord(folder.path);
        table = OpenTable(base.layout, folder);
    }
    std::vector<Index> Entries(uint64_t id, const std::vector<uint8_t>* object = nullptr) {
        return object ? ObjectEntries(*table, *object, id) : base.EntriesOf(*table, id);
    }
    // Puts the entries of new objects into the memory trees (one call, committed).
    void AddToMemoryTrees(const std::vector<uint64_t>& ids) {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        for (uint64_t id : ids) {
            const std::vector<Index> entries =
                Entries(id, &objects.emplace(id, ObjectOf(*table, id)).first->second);
            for (uint32_t i = 0; i < entries.size(); ++i)
                for (const Entry& e : entries[i])
                    ASSERT_EQ(BTreeInsertKey(*table.get(), nullptr, &s.memory, &s.manager, i, e.key.data(),
                                             int64_t(id)),
                              0u);
        }
        ASSERT_EQ(s.CommitMemory(), 0u);
    }
    // The memory trees as the memory file holds them.
    std::vector<Index> MemoryTrees() {
        Session s(record.get(), table.get());
        EXPECT_EQ(s.Open(), 0u);
        std::vector<Index> out;
        for (uint32_t i = 0; i < table->indexCount; ++i) {
            btree_test::TreeReport report =
                btree_test::CheckBTree(&s.manager, true, s.manager.MemoryRoots()[i + 1], ShapeOf(*table, i));
            EXPECT_EQ(report.error, "");
            out.push_back(report.entries);
        }
        return out;
    }
    FileState IndexFile() { return ReadIndexFile(folder.File("keys.qsi"), record.get(), table.get()); }

    Folder folder{"flush"};
    Base base{folder, TwoIndexes()};
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
    std::map<uint64_t, std::vector<uint8_t>> objects; // objects of the memory trees
};

TEST_F(IndexFlushTest, NothingPendingWritesNothing) {
    UInt64AVLTree* empty = nullptr;
    for (int sets = 0; sets < 2; ++sets) {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        platform_test::ResetCounters();
        EXPECT_EQ(FlushIndexChanges(*table, &base.tableHeader, &s.index, nullptr, &s.manager,
                                    sets ? empty : nullptr, nullptr),
                  0u);
        EXPECT_EQ(platform_test::WriteCalls(), 0u);
        EXPECT_EQ(platform_test::FlushCalls(), 0u);
        EXPECT_TRUE(JournalWordsZero(&s.index));
    }
    // With the memory file committed as well, the index file still stays as it was.
    const std::vector<char> before = Bytes(folder.File("keys.qsi"));
    Session s(record.get(), table.get());
    ASSERT_EQ(s.Open(), 0u);
    EXPECT_EQ(FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, nullptr, nullptr),
              0u);
    EXPECT_TRUE(JournalWordsZero(&s.memory));
    EXPECT_TRUE(Bytes(folder.File("keys.qsi")) == before);
}

TEST_F(IndexFlushTest, PendingDeletionsAndIdChangesWithoutObjectSets) {
    Change change;
    change.pendingRemoved = {4, 9, 77};
    change.idChanges = {{10, 500}, {11, 501}};
    const Model after = change.After(*table, base);
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        ASSERT_EQ(Prepare(s, base, change), 0u);
        ASSERT_EQ(
            FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, nullptr, nullptr),
            0u);
        EXPECT_TRUE(JournalWordsZero(&s.index));
        EXPECT_EQ(s.manager.indexPages, nullptr);
        EXPECT_EQ(s.manager.indexFreeChain, nullptr);
    }
    EXPECT_EQ(IndexFile().indexes, after.indexes);
    // The pending trees belong to the table code, which clears them after the flush.
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(IndexKeyNode::CountNodes(table->indexStates[i].pendingDeletedTree), 3u);
        EXPECT_EQ(IndexKeyNode::CountNodes(table->indexStates[i].pendingIdChangeTree), 2u);
    }
}

TEST_F(IndexFlushTest, MemoryEntriesOfTheSetsMoveIntoTheIndexFile) {
    AddToMemoryTrees({200, 201, 202, 203, 204, 205});
    UInt64AVLTree* first = nullptr;
    UInt64AVLTree* second = nullptr;
    new UInt64AVLTree(&first, 201);
    new UInt64AVLTree(&first, 204);
    new UInt64AVLTree(&second, 203);
    Model after = *base.model;
    Model staying(*table);
    for (uint64_t id : {201, 203, 204}) after.Add(Entries(id, &objects[id]));
    for (uint64_t id : {200, 202, 205}) staying.Add(Entries(id, &objects[id]));
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        ASSERT_EQ(
            FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, first, second), 0u);
    }
    EXPECT_EQ(IndexFile().indexes, after.indexes);
    EXPECT_EQ(MemoryTrees(), staying.indexes);
    UInt64AVLTree::DeleteTree(first);
    UInt64AVLTree::DeleteTree(second);
}

// Pages written before the flush keep their shadow slots: the pages that the flush writes get
// slots of their own, so every page reaches its own place in the index file.  Each row writes
// pages of one part of the key range first and has the flush change pages of another part.
TEST_F(IndexFlushTest, PagesWrittenBeforeAndInsideTheFlushKeepTheirOwnShadows) {
    struct Row {
        std::vector<uint64_t> added, pendingRemoved;
        std::vector<std::pair<uint64_t, uint64_t>> idChanges;
    };
    const Row rows[] = {
        {{121}, {4, 9, 77, 100}, {}},
        {{121, 122, 123}, {}, {{10, 500}, {60, 501}}},
        {{130}, {1, 2, 3, 50, 51, 52, 110, 111, 112}, {{40, 700}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "row adding " << row.added.front());
        base.Build(base.stored);
        table = OpenTable(base.layout, folder);
        Change change;
        for (uint64_t id : row.added) change.added.push_back({id, ObjectOf(*table, id)});
        change.pendingRemoved = row.pendingRemoved;
        change.idChanges = row.idChanges;
        const Model after = change.After(*table, base);
        {
            Session s(record.get(), table.get());
            ASSERT_EQ(s.Open(), 0u);
            ASSERT_EQ(Prepare(s, base, change), 0u);
            ASSERT_NE(s.manager.indexPages, nullptr);
            ASSERT_EQ(
                FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, nullptr, nullptr),
                0u);
        }
        EXPECT_EQ(IndexFile().indexes, after.indexes);
        table.reset();
        EXPECT_EQ(ReopenState(folder, base, after), 1);
    }
}

TEST_F(IndexFlushTest, DiscardingDropsMemoryEntriesOnly) {
    AddToMemoryTrees({300, 301, 302});
    Change change;
    change.pendingRemoved = {5};
    UInt64AVLTree* set = nullptr;
    new UInt64AVLTree(&set, 301);
    Model staying(*table);
    for (uint64_t id : {300, 302}) staying.Add(Entries(id, &objects[id]));
    const std::vector<char> before = Bytes(folder.File("keys.qsi"));
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        ASSERT_EQ(Prepare(s, base, change), 0u);
        ASSERT_EQ(FlushIndexChanges(*table, nullptr, nullptr, &s.memory, &s.manager, set, nullptr), 0u);
    }
    EXPECT_TRUE(Bytes(folder.File("keys.qsi")) == before);
    EXPECT_EQ(MemoryTrees(), staying.indexes);
    EXPECT_EQ(IndexKeyNode::CountNodes(table->indexStates[0].pendingDeletedTree), 1u);
    UInt64AVLTree::DeleteTree(set);
}

TEST_F(IndexFlushTest, FailureCommitsNothing) {
    AddToMemoryTrees({400});
    UInt64AVLTree* set = nullptr;
    new UInt64AVLTree(&set, 400);
    // A pending deletion of a key that the index file does not hold stops the flush.
    Change change;
    change.pendingRemoved = {6};
    const std::vector<char> index = Bytes(folder.File("keys.qsi"));
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        ASSERT_EQ(Prepare(s, base, change), 0u);
        IndexKeyNode* node = table->indexStates[1].pendingDeletedTree;
        node->objectId = 999;
        EXPECT_EQ(FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, set, nullptr),
                  EngineResult(ENGINE_NO_KEY));
        EXPECT_TRUE(JournalWordsZero(&s.index));
        EXPECT_TRUE(JournalWordsZero(&s.memory));
    }
    EXPECT_TRUE(Bytes(folder.File("keys.qsi")) == index);
    // The memory file keeps its committed state; shadows past its end do not count.
    Model staying(*table);
    staying.Add(Entries(400, &objects[400]));
    EXPECT_EQ(MemoryTrees(), staying.indexes);
    EXPECT_EQ(IndexFile().indexes, base.model->indexes);
    UInt64AVLTree::DeleteTree(set);
}

// ----- commit-time indexes -----------------------------------------------------------------------

// A table with a B+Tree and an index maintained at commit whose kind is given.
TableLayout CommitTimeTable() {
    return {{{Q::UINT32}, {Q::ASTR}}, {{Q::B_TREE, {{0, 0}, {-1, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}}};
}

class CommitTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<Table> shape =
            key_test::MakeTable(CommitTimeTable().fields, CommitTimeTable().indexes);
        Prepare(*shape);
        for (uint64_t id = 1; id <= 10; ++id)
            stored.push_back({id == 4   ? StoredEntry::DELETED
                              : id == 5 ? StoredEntry::UNUSED
                                        : StoredEntry::STORED,
                              ObjectOf(*shape, id)});
        tableHeader = WriteTableFile(folder.File("keys.qst"), *shape, stored);
        record = MakeRecord(folder.path);
        table = OpenTable(CommitTimeTable(), folder);
        Prepare(*table);
    }
    // The descriptors as the schema check leaves them: the list index commit-maintained.
    static void Prepare(Table& t) {
        t.schema->indexes[1].flags = Q::COMMIT_MAINTAINED;
        t.schema->indexes[1].binaryLength = 0;
        t.schema->indexes[1].maxObjects = 0;
    }
    static std::vector<uint8_t> ObjectOf(Table& t, uint64_t id) {
        return key_test::MakeObject(
            t, {Fixed<uint32_t>(uint32_t(id)), Astr("word" + std::to_string(id) + " common")}, id);
    }
    // Stores a pending record of the object under a transaction number.
    void PendingRecord(uint64_t id, uint32_t transaction) {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        std::vector<uint8_t> buffer(4);
        const std::vector<uint8_t> object = ObjectOf(*table, id);
        buffer.insert(buffer.end(), object.begin(), object.end());
        const uint32_t saved = record->transactionNumber;
        record->transactionNumber = transaction;
        uint64_t pending = 0;
        EXPECT_EQ(s.manager.WriteObjectRecord(table.get(), &s.memory, buffer.data(), uint32_t(object.size()),
                                              &pending),
                  0u);
        record->transactionNumber = saved;
    }
    uint64_t Flush() {
        Session s(record.get(), table.get());
        if (uint64_t r = s.Open()) return r;
        return FlushIndexChanges(*table, &tableHeader, &s.index, &s.memory, &s.manager, nullptr, nullptr);
    }
    void Add(UInt64AVLTree** set, uint64_t id) { new UInt64AVLTree(set, id); }
    void ClearDeleted() {
        ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->deletedObjects);
        table->deletedObjects = nullptr;
    }
    // Starts the memory file afresh: no pending records.
    void ResetMemoryFile() {
        CloseDataFile(table->memoryFile);
        table->memoryFile = INVALID_HANDLE_VALUE;
        std::filesystem::remove(folder.File("keys.qsm"));
    }

    Folder folder{"committime"};
    std::vector<StoredEntry> stored;
    TableHeader_tag tableHeader{};
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
};

TEST_F(CommitTimeTest, TheBuildAndTheFlushReachTheListIndex) {
    // The build hands every stored object to the list index; nothing pending changes nothing.
    EXPECT_EQ(Flush(), 0u);
    Session s(record.get(), table.get());
    ASSERT_EQ(s.Open(false), 0u);
    EXPECT_NE(s.manager.indexRoots[1], 0u);
}

TEST_F(CommitTimeTest, DeletedObjects) {
    struct Case {
        const char* name;
        uint64_t deleted;
        bool added;
        uint64_t expected;
    };
    const Case cases[] = {
        // An ID whose entry is on the deleted-ID list: the list no longer fits the sets.
        {"DeletedEntry", 4, false, EngineResult(ENGINE_CORRUPT_DELETE_LIST)},
        // An ID without a stored record, and an object added in this transaction, have no
        // committed words.
        {"UnusedEntry", 5, false, 0},
        {"AddedObject", 4, true, 0},
        {"StoredObject", 3, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Add(&table->deletedObjects, c.deleted);
        if (c.added) Add(&table->addedObjects, c.deleted);
        EXPECT_EQ(Flush(), c.expected);
        ClearDeleted();
        UInt64AVLTree::DeleteTree(table->addedObjects);
        table->addedObjects = nullptr;
    }
}

TEST_F(CommitTimeTest, OtherKindsAnswer19) {
    ASSERT_EQ(Flush(), 0u); // builds the index file
    table->schema->indexes[1].type = 9;
    // Nothing to bring up to date: the index is not asked.
    EXPECT_EQ(Flush(), 0u);
    // A deleted object asks it.
    Add(&table->deletedObjects, 3);
    EXPECT_EQ(Flush(), EngineResult(ENGINE_INVALID_INDEX));
    ClearDeleted();
    // Another transaction's record is not looked at; a record of this one is.
    PendingRecord(2, 9);
    EXPECT_EQ(Flush(), 0u);
    PendingRecord(6, record->transactionNumber);
    EXPECT_EQ(Flush(), EngineResult(ENGINE_INVALID_INDEX));
    // The record of an object that this transaction deleted is not looked at.
    ResetMemoryFile();
    Add(&table->deletedObjects, 5);
    PendingRecord(5, record->transactionNumber);
    EXPECT_EQ(Flush(), 0u);
}

TEST_F(CommitTimeTest, ListIndexWithoutTheCommitFlagGetsNoUpdate) {
    ASSERT_EQ(Flush(), 0u); // builds the index file
    table->schema->indexes[1].flags = 0;
    table->schema->indexes[1].type = 9; // would answer 19 if it were asked
    Add(&table->deletedObjects, 3);
    PendingRecord(6, record->transactionNumber);
    EXPECT_EQ(Flush(), 0u);
}

TEST_F(CommitTimeTest, DamagedRecordPage) {
    PendingRecord(6, record->transactionNumber);
    // The record tree's root page gets another tag.
    uint64_t root = 0;
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        root = s.manager.MemoryRoots()[0];
    }
    ASSERT_NE(root, 0u);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(Wide(folder.File("keys.qsm")).c_str(), OPEN_EXISTING, &h), 0u);
    const uint16_t tag = 0x7878;
    ASSERT_EQ(WriteFileAt(h, root + 4, &tag, 2), 0u);
    CloseHandle(h);
    EXPECT_EQ(Flush(), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
    ASSERT_NE(record->errorText, nullptr);
    EXPECT_NE(std::u16string(record->errorText).find(u"Memory file has become corrupt."),
              std::u16string::npos);
}

} // namespace

// ----- the other index kinds through their own code ----------------------------------------------

TEST(IndexFlushKinds, TreesAndListsThroughTheirOwnCode) {
    const TableLayout layout{{{Q::UINT32}, {Q::RECT}, {Q::DATE}, {Q::DATE}, {Q::ASTR}},
                             {{Q::B_TREE, {{0, 0}, {-1, 0}}},
                              {Q::S_TREE, {{1, 0}}},
                              {Q::T_TREE, {{2, 0}, {3, 0}}},
                              {Q::A_LIST, {{4, Q::TOKEN_FIELD}}}}};
    Folder folder("kinds");
    auto describe = [](Table& t) {
        t.schema->indexes[3].flags = Q::COMMIT_MAINTAINED;
        t.schema->indexes[3].binaryLength = 0;
        t.schema->indexes[3].maxObjects = 0;
    };
    auto objectOf = [](Table& t, uint64_t id) {
        const int32_t v = int32_t(id) * 10;
        return key_test::MakeObject(t,
                                    {Fixed<uint32_t>(uint32_t(id)),
                                     Fixed(std::array<int32_t, 4>{v, v, v + 5, v + 7}),
                                     Fixed<uint32_t>(uint32_t(1000 + id)),
                                     Fixed<uint32_t>(uint32_t(1010 + id)), Astr("text" + std::to_string(id))},
                                    id);
    };
    std::unique_ptr<Table> shape = key_test::MakeTable(layout.fields, layout.indexes);
    describe(*shape);
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= 10; ++id) stored.push_back({StoredEntry::STORED, objectOf(*shape, id)});
    const TableHeader_tag tableHeader = WriteTableFile(folder.File("keys.qst"), *shape, stored);
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(layout, folder);
    describe(*table);
    auto keyOf = [&](uint32_t index, uint64_t id) {
        std::vector<std::vector<uint32_t>> keys;
        const std::vector<uint8_t> object = id <= 10 ? stored[id - 1].object : objectOf(*table, id);
        EXPECT_TRUE(key_test::ObjectKeys(*table, index, object, &keys, id));
        return keys.at(0);
    };
    auto find = [&](uint32_t index, uint64_t id) {
        Session s(record.get(), table.get());
        EXPECT_EQ(s.Open(), 0u);
        const std::vector<uint32_t> key = keyOf(index, id);
        return index == 1 ? SpatialTreeFindEntry(*table, &s.manager, index, key.data(), id)
                          : TemporalTreeFindEntry(*table, &s.manager, index, key.data(), id);
    };

    // The build takes every index through its kind.
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(true), 0u);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_NE(s.manager.indexRoots[i], 0u) << i;
    }
    EXPECT_EQ(find(1, 3), 0u);
    EXPECT_EQ(find(2, 3), 0u);

    // A call puts a new object into the memory trees and marks object 3's entries for removal.
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        ASSERT_EQ(SpatialTreeInsertKey(*table, nullptr, &s.memory, &s.manager, 1, keyOf(1, 11).data(), 11),
                  0u);
        ASSERT_EQ(TemporalTreeInsertKey(*table, nullptr, &s.memory, &s.manager, 2, keyOf(2, 11).data(), 11),
                  0u);
        for (uint32_t i : {1u, 2u})
            AddKeyNode(*table, i, &table->indexStates[i].pendingDeletedTree, keyOf(i, 3), 3);
        ASSERT_EQ(s.CommitMemory(), 0u);
    }
    // The commit moves the memory entries of the committed object and removes the marked ones.
    UInt64AVLTree* added = nullptr;
    new UInt64AVLTree(&added, 11);
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        EXPECT_EQ(FlushIndexChanges(*table, &tableHeader, &s.index, &s.memory, &s.manager, added, nullptr),
                  0u);
    }
    {
        Session s(record.get(), table.get());
        ASSERT_EQ(s.Open(), 0u);
        EXPECT_EQ(s.manager.MemoryRoots()[2], 0u);
        EXPECT_EQ(s.manager.MemoryRoots()[3], 0u);
    }
    EXPECT_EQ(find(1, 11), 0u);
    EXPECT_EQ(find(2, 11), 0u);
    EXPECT_EQ(find(1, 3), EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(find(2, 3), EngineResult(ENGINE_NO_KEY));
    UInt64AVLTree::DeleteTree(added);
}
