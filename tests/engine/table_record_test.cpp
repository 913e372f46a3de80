// The open-table record: construction, lookup, and what its destruction releases.  The teardown
// tests compare the heap's live bytes before and after; ASan's double-free checks see every
// buffer the record owns.
#include "core/table.h"
#include "platform/testhooks.h"
#include "table/indexpositions.h"
#include "engine/temp_root.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void); // from the ASan runtime
#else
#include <malloc.h>
#endif
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::u16string TempPath(const char* what) {
    const std::string text = engine_test::TempRoot() + "quarn_table_" + std::to_string(getpid()) + "_" + what;
    return std::u16string(text.begin(), text.end());
}

HANDLE OpenFile(const std::u16string& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

uint64_t LockOffset(uint32_t base, uint64_t id) {
    return base + id * 12 + 8;
}

BOOL LockWord(HANDLE file, uint64_t offset) {
    return LockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), 4, 0);
}

// Bytes the process holds on the heap now: a record's teardown must give back exactly what
// filling it took.
size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

void AddIds(UInt64AVLTree** set, std::initializer_list<uint64_t> ids) {
    for (uint64_t id : ids) UInt64AVLTree::InsertWithKey(new UInt64AVLTree, set, id);
}

// A live schema block with indexes whose flags are given (fields are not needed here).
CQuarnix::Schema* SchemaWithIndexes(std::initializer_list<uint8_t> flags) {
    const size_t size = sizeof(CQuarnix::Schema) + flags.size() * sizeof(CQuarnix::SchemaIndex);
    auto* schema = static_cast<CQuarnix::Schema*>(std::calloc(1, size));
    auto* indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(schema + 1);
    schema->indexTotal = static_cast<uint16_t>(flags.size());
    schema->indexes = indexes;
    size_t i = 0;
    for (uint8_t f : flags) {
        indexes[i].flags = f;
        indexes[i].length = 2;
        ++i;
    }
    return schema;
}

// Key words of one state slot: variable-length keys follow a capacity word.
uint32_t* SlotKey(bool prefixed, uint32_t word) {
    uint32_t* block = AllocateKeyWords(4);
    block[0] = 3;
    block[1] = block[2] = block[3] = word;
    return prefixed ? block + 1 : block;
}

IndexKeyNode* SlotTree(bool prefixed, uint32_t count) {
    IndexKeyNode* root = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* key = SlotKey(prefixed, i);
        if (prefixed)
            IndexKeyNode::ConstructVariableKey(new IndexKeyNode, &root, i + 1, key);
        else
            IndexKeyNode::ConstructFixedKey(new IndexKeyNode, &root, i + 1, key, 2);
    }
    return root;
}

// Fills every owning slot of an index state the way the table code uses them.
void FillState(IndexState& state, bool prefixed) {
    state.keyBuffer = SlotKey(prefixed, 1);
    state.currentKey = state.keyBuffer; // the position owns nothing
    state.firstPositionTree = SlotTree(prefixed, 3);
    state.firstPositionKey = state.firstPositionTree->key; // stands aside for the tree
    state.secondPositionKey = SlotKey(prefixed, 2);
    state.pendingDeletedTree = SlotTree(prefixed, 5);
    state.pendingIdChangeTree = SlotTree(prefixed, 2);
    // The pool holds allocations themselves.
    for (int i = 0; i < 16; i += 3) state.keyPool[i] = AllocateKeyWords(prefixed ? 11 : 2);
}

TEST(TableRecord, ConstructionStartsEmpty) {
    Table table(3);
    EXPECT_EQ(table.TableId(), 0u);
    EXPECT_EQ(table.balance, 0);
    EXPECT_EQ(table.left, nullptr);
    EXPECT_EQ(table.right, nullptr);
    EXPECT_EQ(table.indexCount, 3);
    ASSERT_NE(table.indexStates, nullptr);
    const IndexState zero{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&table.indexStates[i], &zero, sizeof(zero)), 0);
    EXPECT_EQ(table.tableFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(table.indexFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(table.memoryFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(table.mutex, nullptr);
    EXPECT_EQ(table.schema, nullptr);
    EXPECT_EQ(table.firstVariableField, -1);
    EXPECT_EQ(table.searchedIndex, 0);
    EXPECT_EQ(table.resultIsComplement, 0);
    EXPECT_EQ(table.name, nullptr);
    EXPECT_EQ(table.indexFolder, nullptr);
    EXPECT_EQ(table.object, nullptr);
    EXPECT_EQ(table.currentObjectId, 0u);
    for (IndexKeyNode* node : table.keyNodePool) EXPECT_EQ(node, nullptr);
    for (UInt64AVLTree* set : {table.lockedObjects, table.addedObjects, table.PendingObjects(),
                               table.deletedObjects, table.resultSet})
        EXPECT_EQ(set, nullptr);
    EXPECT_EQ(table.ObjectHeaderSize(), 6u);
}

TEST(TableRecord, WithoutIndexesThereIsNoStateArray) {
    Table table(0);
    EXPECT_EQ(table.indexStates, nullptr);
    EXPECT_EQ(table.indexCount, 0);
}

TEST(TableRecord, FindInTheOpenTableTreeAndDeleteThroughTheNode) {
    Table* root = nullptr;
    for (uint32_t id : {5u, 2u, 9u, 7u}) {
        Table* table = new Table(1);
        UInt32AVLTree::InsertWithKey(table, reinterpret_cast<UInt32AVLTree**>(&root), id);
        table->name = static_cast<char16_t*>(std::malloc(16)); // freed by the destructor
    }
    ASSERT_NE(Table::Find(root, 9), nullptr);
    EXPECT_EQ(Table::Find(root, 9)->TableId(), 9u);
    EXPECT_EQ(Table::Find(root, 2)->TableId(), 2u);
    EXPECT_EQ(Table::Find(root, 4), nullptr);
    EXPECT_EQ(Table::Find(nullptr, 4), nullptr);
    // The tree deletes each record through the node's virtual destructor.
    UInt32AVLTree::DeleteTree(root);
}

TEST(TableRecord, DestructionFreesStateOfBothKeyForms) {
    const size_t before = LiveHeapBytes();
    Table* table = new Table(3);
    table->schema = SchemaWithIndexes({0, CQuarnix::VARIABLE_KEY, CQuarnix::MULTI_ENTRY});
    FillState(table->indexStates[0], false);
    FillState(table->indexStates[1], true);
    // Index 2 (fixed keys) uses the single position buffers instead of trees.
    table->indexStates[2].firstPositionKey = SlotKey(false, 7);
    table->indexStates[2].secondPositionTree = SlotTree(false, 4);
    for (int i = 0; i < 100; i += 7) table->keyNodePool[i] = new IndexKeyNode{};
    AddIds(&table->addedObjects, {3, 8, 1});
    AddIds(&table->resultSet, {10, 11, 12, 13});
    table->name = static_cast<char16_t*>(std::calloc(20, sizeof(char16_t)));
    table->indexFolder = table->name + 5;
    table->objectStorage = static_cast<uint8_t*>(std::malloc(64));
    table->object = table->objectStorage + 10;
    delete table;
    EXPECT_EQ(LiveHeapBytes(), before);
}

TEST(TableRecord, WithoutSchemaOnlyThePendingTreesAndPoolsGo) {
    const size_t before = LiveHeapBytes();
    Table* table = new Table(2);
    table->indexStates[1].pendingDeletedTree = SlotTree(false, 3);
    table->indexStates[1].pendingIdChangeTree = SlotTree(false, 1);
    table->indexStates[0].keyPool[15] = AllocateKeyWords(3);
    delete table;
    EXPECT_EQ(LiveHeapBytes(), before);
}

TEST(TableRecord, AStateArrayLongerThanTheSchemaTakesFixedKeys) {
    const size_t before = LiveHeapBytes();
    Table* table = new Table(2);
    table->schema = SchemaWithIndexes({CQuarnix::VARIABLE_KEY});
    FillState(table->indexStates[0], true);
    FillState(table->indexStates[1], false);
    delete table;
    EXPECT_EQ(LiveHeapBytes(), before);
}

TEST(TableRecord, ResetIndexStatesFreesByTheSchemaAndMakesFreshRecords) {
    Table table(2);
    table.schema = SchemaWithIndexes({0, CQuarnix::VARIABLE_KEY});
    FillState(table.indexStates[0], false);
    FillState(table.indexStates[1], true);
    table.ResetIndexStates(3);
    ASSERT_NE(table.indexStates, nullptr);
    EXPECT_EQ(table.indexCount, 3);
    const IndexState zero{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&table.indexStates[i], &zero, sizeof(zero)), 0);
    table.ResetIndexStates(0);
    EXPECT_EQ(table.indexStates, nullptr);
    EXPECT_EQ(table.indexCount, 0);
}

TEST(TableRecord, ReleasePendingStatePoolsTheTreesAndDropsTheLockedSet) {
    Table* root = nullptr;
    for (uint32_t id : {4u, 1u}) {
        Table* table = new Table(2);
        UInt32AVLTree::InsertWithKey(table, reinterpret_cast<UInt32AVLTree**>(&root), id);
        table->schema = SchemaWithIndexes({0, CQuarnix::VARIABLE_KEY});
        table->indexStates[0].pendingDeletedTree = SlotTree(false, 3);
        table->indexStates[1].pendingIdChangeTree = SlotTree(true, 2);
        AddIds(&table->lockedObjects, {5, 6});
    }
    ReleaseTablePendingState(root);
    for (uint32_t id : {4u, 1u}) {
        Table* table = Table::Find(root, id);
        EXPECT_EQ(table->indexStates[0].pendingDeletedTree, nullptr);
        EXPECT_EQ(table->indexStates[1].pendingIdChangeTree, nullptr);
        EXPECT_EQ(table->lockedObjects, nullptr);
        // The five nodes went to the node pool, their keys to the buffer pools.
        int nodes = 0;
        for (IndexKeyNode* node : table->keyNodePool) nodes += node != nullptr;
        EXPECT_EQ(nodes, 5);
        EXPECT_NE(table->indexStates[0].keyPool[2], nullptr);
        EXPECT_NE(table->indexStates[1].keyPool[1], nullptr);
    }
    UInt32AVLTree::DeleteTree(root);
}

// The summary of the pending set that reads by ID consult: an ID never put there is told
// apart without a search; every ID the set holds answers "may be", also past the summary's
// words and after the set emptied and filled again.
TEST(TableRecord, ThePendingSummaryNeverHidesAnIdOfTheSet) {
    Table table(0);
    for (uint64_t id : {1ull, 2ull, 640ull, 5000ull}) EXPECT_FALSE(table.MaybePending(id)) << id; // no set
    for (uint64_t id : {640ull, 3ull, 0x123456789ull}) table.PutPending(id);
    for (uint64_t id : {640ull, 3ull, 0x123456789ull}) {
        EXPECT_TRUE(table.MaybePending(id)) << id;
        EXPECT_NE(UInt64AVLTree::Find(table.PendingObjects(), id), nullptr) << id;
    }
    for (uint64_t id : {1ull, 4ull, 639ull, 641ull}) EXPECT_FALSE(table.MaybePending(id)) << id;
    EXPECT_TRUE(table.MaybePending(0x123456780ull)); // beyond the summary's words: may be
    // The set emptied (a commit moved it on) and filled again: the old bits are gone.
    UInt64AVLTree::DeleteTree(table.PendingObjects());
    table.PendingObjects() = nullptr;
    EXPECT_FALSE(table.MaybePending(640));
    table.PutPending(7);
    EXPECT_TRUE(table.MaybePending(7));
    for (uint64_t id : {3ull, 640ull, 0x123456789ull}) EXPECT_FALSE(table.MaybePending(id)) << id;
    // An ID taken out of the set may still answer "may be"; the set itself then decides.
    for (uint64_t id = 1; id <= 3000; ++id)
        if (id % 7 == 3) table.PutPending(id);
    for (uint64_t id = 1; id <= 3000; ++id) {
        if (UInt64AVLTree::Find(table.PendingObjects(), id)) {
            EXPECT_TRUE(table.MaybePending(id)) << id;
        }
    }
}

// IDs put into the set of rewritten objects in no order, asked about, taken out and put again in
// between: the set holds exactly the model's IDs, walked in ascending order, and the summary
// never hides one of them.  The nodes still queued at the end go with the table.
TEST(TableRecord, TheRewrittenSetHoldsIdsPutInAnyOrder) {
    Table table(0);
    std::mt19937 random(7);
    std::vector<uint64_t> ids(2000);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + 3 * i + (i % 5 == 0 ? 0x100000000ull : 0);
    std::shuffle(ids.begin(), ids.end(), random);
    std::set<uint64_t> model;
    auto matches = [&] {
        std::vector<uint64_t> walked;
        UInt64AVLTree* set = table.PendingObjects();
        for (UInt64AVLTree* node = UInt64AVLTree::First(set); node; node = UInt64AVLTree::Next(set, node))
            walked.push_back(node->key);
        return walked == std::vector<uint64_t>(model.begin(), model.end());
    };
    for (size_t i = 0; i < ids.size(); ++i) {
        table.PutPending(ids[i]);
        model.insert(ids[i]);
        EXPECT_TRUE(table.HasPendingObjects());
        switch (random() % 16) {
            case 0: { // one taken out, as a delete or restore of a rewritten object does
                const uint64_t id = ids[random() % (i + 1)];
                UInt64AVLTree* node = UInt64AVLTree::Find(table.PendingObjects(), id);
                EXPECT_EQ(node != nullptr, model.count(id) == 1) << id;
                if (node) {
                    UInt64AVLTree::Remove(node, &table.PendingObjects());
                    delete node;
                    model.erase(id);
                }
                break;
            }
            case 1: ASSERT_TRUE(matches()) << i; break;
            default: break;
        }
        const uint64_t asked = ids[random() % ids.size()];
        EXPECT_EQ(table.IsPending(asked), model.count(asked) == 1) << asked;
        EXPECT_EQ(table.IsPending(asked + 1), false) << asked; // never put
    }
    for (uint64_t id : ids) EXPECT_EQ(table.IsPending(id), model.count(id) == 1) << id;
    EXPECT_TRUE(matches());
    for (uint64_t id : {5ull, 0x100000004ull, 2ull}) table.PutPending(id); // queued when the table goes
}

TEST(TableRecord, DestructionClosesTheFilesAndTheMutex) {
    const std::u16string paths[] = {TempPath("t.qst"), TempPath("t.qsi"), TempPath("t.qsm")};
    Table* table = new Table(0);
    table->tableFile = OpenFile(paths[0], CREATE_ALWAYS);
    table->indexFile = OpenFile(paths[1], CREATE_ALWAYS);
    table->memoryFile = OpenFile(paths[2], CREATE_ALWAYS);
    const std::string mutexName = "quarn_table_mutex_" + std::to_string(getpid());
    const std::u16string wideMutex(mutexName.begin(), mutexName.end());
    table->mutex = CreateMutexW(nullptr, FALSE, wideMutex.c_str());
    ASSERT_NE(table->tableFile, INVALID_HANDLE_VALUE);
    ASSERT_NE(table->indexFile, INVALID_HANDLE_VALUE);
    ASSERT_NE(table->memoryFile, INVALID_HANDLE_VALUE);
    ASSERT_NE(table->mutex, nullptr);
    const HANDLE handles[] = {table->tableFile, table->indexFile, table->memoryFile, table->mutex};
    delete table;
    for (HANDLE handle : handles) EXPECT_FALSE(CloseHandle(handle)) << "still open";
    platform_test::RemoveNamedMutex(wideMutex.c_str());
    for (const std::u16string& path : paths) DeleteFileW(path.c_str());
}

// A process that probes lock words of a file on request: for each request it opens the file
// (once), tries to lock each word, unlocks what it got, and answers with a bit per word that
// could be locked.  It is forked before the parent opens the file, so that it shares no open
// file with it.
class LockProber {
public:
    LockProber(const std::u16string& path, std::vector<uint64_t> offsets) {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(toChild[1]);
            close(toParent[0]);
            HANDLE file = INVALID_HANDLE_VALUE;
            char command;
            while (read(toChild[0], &command, 1) == 1 && command == 'p') {
                if (file == INVALID_HANDLE_VALUE) file = OpenFile(path, OPEN_EXISTING);
                uint8_t answer = 0;
                for (size_t i = 0; i < offsets.size(); ++i) {
                    if (!LockWord(file, offsets[i])) continue;
                    answer |= static_cast<uint8_t>(1u << i);
                    UnlockFile(file, static_cast<DWORD>(offsets[i]), static_cast<DWORD>(offsets[i] >> 32), 4,
                               0);
                }
                if (file == INVALID_HANDLE_VALUE) answer = 0xFF;
                (void)!write(toParent[1], &answer, 1);
            }
            _exit(0);
        }
        close(toChild[0]);
        close(toParent[1]);
        requests = toChild[1];
        answers = toParent[0];
    }
    ~LockProber() {
        if (requests >= 0) close(requests); // ends the child's loop
        if (answers >= 0) close(answers);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    // Bit i set: the child could lock word i.  -1 when the child is gone.
    int Probe() {
        const char command = 'p';
        uint8_t answer = 0;
        if (write(requests, &command, 1) != 1 || read(answers, &answer, 1) != 1) return -1;
        return answer;
    }

    pid_t pid = -1;
    int requests = -1, answers = -1;
};

TEST(TableLocks, DestroyingATableReleasesItsObjectLocksToOtherProcesses) {
    const std::u16string path = TempPath("locks.qst");
    constexpr uint32_t base = 176;
    // Word i belongs to ids[i]: locked 1 and a 64-bit ID, rewritten 2, deleted 7, added 3.
    const uint64_t ids[] = {1, 0x100000001ull, 2, 7, 3};
    std::vector<uint64_t> offsets;
    for (uint64_t id : ids) offsets.push_back(LockOffset(base, id));
    LockProber prober(path, offsets);

    Table* table = new Table(1);
    table->tableFile = OpenFile(path, CREATE_ALWAYS);
    ASSERT_NE(table->tableFile, INVALID_HANDLE_VALUE);
    table->objectIdBase = base;
    AddIds(&table->lockedObjects, {1, 0x100000001ull});
    table->PutPending(2);
    AddIds(&table->deletedObjects, {7});
    AddIds(&table->addedObjects, {3}); // added objects hold no lock until commit
    for (uint64_t id : {1ull, 0x100000001ull, 2ull, 7ull})
        ASSERT_TRUE(LockWord(table->tableFile, LockOffset(base, id)));

    EXPECT_EQ(prober.Probe(), 0x10); // only the added object's word is free
    delete table;
    EXPECT_EQ(prober.Probe(), 0x1F);
    DeleteFileW(path.c_str());
}

TEST(TableLocks, ReleaseObjectLocksUnlocksWhileTheFileStaysOpen) {
    const std::u16string path = TempPath("release.qst");
    constexpr uint32_t base = 1000;
    const uint64_t ids[] = {4, 5, 6};
    std::vector<uint64_t> offsets;
    for (uint64_t id : ids) offsets.push_back(LockOffset(base, id));
    LockProber prober(path, offsets);

    HANDLE file = OpenFile(path, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    UInt64AVLTree* set = nullptr;
    AddIds(&set, {4, 6});
    for (uint64_t id : {4, 5, 6}) ASSERT_TRUE(LockWord(file, LockOffset(base, id)));
    EXPECT_EQ(prober.Probe(), 0);
    ReleaseObjectLocks(file, base, set); // consumes the set
    EXPECT_EQ(prober.Probe(), 0x5);      // 5 was not in the set and stays locked
    CloseHandle(file);
    EXPECT_EQ(prober.Probe(), 0x7);
    DeleteFileW(path.c_str());
}

} // namespace
