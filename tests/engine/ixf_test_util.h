// Helpers of the index-file tests: a per-process folder with a table file written the way the
// table code lays it out, open-table records over it, sessions that open the memory and index
// files as an engine call does, readers of the B+Tree indexes and of the free chain as they
// stand in the index file, and forked children for the crash tests.
#pragma once

#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"
#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "btree_checkers.h"
#include "temp_root.h"
#include "key_test_support.h"
#include "table_test_util.h"
#include "platform/testhooks.h"
#include "process_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ixf_test {

using Q = CQuarnix;
using key_test::FieldSpec;
using key_test::IndexSpec;
using key_test::Value;

inline std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A folder of its own for this process and test, removed with the object.
struct Folder {
    explicit Folder(const std::string& what, const std::string& root = engine_test::TempRoot()) {
        path = root + "quarn_ixf_" + std::to_string(getpid()) + "_" + what + "/";
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string File(const std::string& name) const { return path + name; }
    std::string path;
};

// A database record whose folder is the given one (with its trailing separator).
inline std::unique_ptr<MetaData> MakeRecord(const std::string& folder) {
    auto record = std::make_unique<MetaData>();
    const std::u16string wide = Wide(folder);
    record->folder = static_cast<char16_t*>(std::calloc(wide.size() + 2, sizeof(char16_t)));
    std::memcpy(record->folder, wide.data(), wide.size() * sizeof(char16_t));
    record->baseName = record->folder + wide.size() + 1;
    record->transactionNumber = 7;
    return record;
}

// ----- table files ---------------------------------------------------------------------------

// One object-ID entry of a table file to write: a stored object, a deleted ID or an unused one.
struct StoredEntry {
    enum Kind { STORED, DELETED, UNUSED } kind = STORED;
    std::vector<uint8_t> object; // the object buffer (STORED)
};

constexpr uint32_t SCHEMA_BYTES = 100; // the schema block the table files carry (zeros)

// Writes a table file as the table code lays it out: header, schema block, object-ID table
// (entry i for ID i + 1), the records area (fixed-size records back to back, or blocks of u32
// size, u32 length, the object, padding and the size tag).  Returns the header written.
inline TableHeader_tag WriteTableFile(const std::string& path, const Table& table,
                                      const std::vector<StoredEntry>& entries) {
    const bool wide = table.schema->flags & Q::USE_64BIT_OBJECT_IDS;
    const bool fixed = table.minimumLength == table.variableOffset;
    const uint32_t r = (176 + SCHEMA_BYTES + 3) & ~3u;
    const uint64_t slots = std::max<uint64_t>(entries.size(), 50);
    TableHeader_tag header{};
    std::memcpy(header.magic, "QRNT", 4);
    header.versionMajor = 1;
    header.versionMinor = 5;
    header.objectIdBase = r - 12;
    header.schemaSize = SCHEMA_BYTES;
    header.objectHeader = wide ? 10 : 6;
    header.fixedSize = table.variableOffset;
    header.minimumSize = table.minimumLength;
    header.expectedSize = table.variableOffset;
    header.objectIdsIssued = entries.size();
    header.recordsStart = r + 12 * slots;
    std::vector<uint8_t> file(header.recordsStart, 0);
    uint64_t nextDeleted = 0;
    for (size_t i = entries.size(); i-- > 0;) {
        const StoredEntry& e = entries[i];
        uint64_t entry = 0;
        if (e.kind == StoredEntry::DELETED) {
            entry = (uint64_t{1} << 63) | nextDeleted;
            nextDeleted = i + 1;
            ++header.deletedIdCount;
        } else if (e.kind == StoredEntry::STORED) {
            entry = 1; // fixed below
        }
        std::memcpy(file.data() + r + 12 * i, &entry, 8);
    }
    header.firstDeletedId = nextDeleted;
    for (size_t i = 0; i < entries.size(); ++i) {
        const StoredEntry& e = entries[i];
        if (e.kind != StoredEntry::STORED) continue;
        const uint64_t at = file.size();
        std::memcpy(file.data() + r + 12 * i, &at, 8);
        if (fixed) {
            std::vector<uint8_t> record = e.object;
            record.resize(header.fixedSize, 0);
            file.insert(file.end(), record.begin(), record.end());
        } else {
            const std::vector<uint8_t> record = table_test::StoredRecord(e.object, 32);
            file.insert(file.end(), record.begin(), record.end());
        }
    }
    header.recordsEnd = file.size();
    std::memcpy(file.data(), &header, sizeof header);
    std::filesystem::remove(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OpenDataFile(Wide(path).c_str(), CREATE_NEW, &h), 0u);
    EXPECT_EQ(WriteFileAt(h, 0, file.data(), static_cast<uint32_t>(file.size())), 0u);
    CloseHandle(h);
    return header;
}

// The schema of a table (fields, indexes, flags) and the objects of its table file.
struct TableLayout {
    std::vector<FieldSpec> fields;
    std::vector<IndexSpec> indexes;
    uint32_t flags = 0;
};

// An open-table record named "keys" with the fields and indexes of layout, its table file open.
inline std::unique_ptr<Table> OpenTable(const TableLayout& layout, const Folder& folder) {
    std::unique_ptr<Table> table = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
    const std::u16string path = Wide(folder.File("keys.qst"));
    EXPECT_EQ(OpenDataFile(path.c_str(), OPEN_EXISTING, &table->tableFile), 0u);
    return table;
}

// Sets the flags of an index descriptor after the schema check's values (kinds the key tests
// cannot describe, the commit-time flag).
inline void SetIndexFlags(Table& table, uint32_t index, uint8_t flags) {
    table.schema->indexes[index].flags = flags;
}

// ----- sessions ------------------------------------------------------------------------------

// The files of one engine call: the memory file, the index file and an attached manager.
struct Session {
    Session(MetaData* record, Table* table) : record(record), table(table), manager(record, table) {}

    uint64_t Open(bool create = true, TableHeader_tag* tableHeader = nullptr) {
        if (uint64_t r = OpenMemoryFile(table, &manager, &memory)) return r;
        if (uint64_t r = OpenIndexFile(*table, tableHeader, &index, &manager, create)) return r;
        manager.Attach(table->indexFile, &index, table->memoryFile, &memory);
        return 0;
    }
    // Commits the memory file's held pages (the end of a call that changed memory trees).
    uint64_t CommitMemory() {
        const uint64_t r = manager.CommitPages(&memory);
        std::memset(reinterpret_cast<uint8_t*>(&memory) + 32, 0, 48);
        return r;
    }

    MetaData* record;
    Table* table;
    AtomicManager manager;
    IndexFileHeader_tag index{};
    MemoryFileHeader_tag memory{};
};

// ----- reading indexes back ----------------------------------------------------------------

using Entry = btree_test::Entry;
using Index = std::vector<Entry>; // in key order

inline btree_test::TreeShape ShapeOf(const Table& table, uint32_t index) {
    const Q::SchemaIndex& d = table.schema->indexes[index];
    return {(d.flags & Q::VARIABLE_KEY) != 0, d.length,
            (table.schema->flags & Q::USE_64BIT_OBJECT_IDS) ? 3u : 2u};
}

// What an index file holds, read through a page manager of its own on the file alone.
struct FileState {
    IndexFileHeader_tag header{};
    std::vector<uint64_t> journalRoots, roots;
    std::vector<Index> indexes;
    std::vector<uint32_t> heights; // levels of each B+Tree, 0 when empty
    uint64_t size = 0;
};

// Reads the header, the roots and every B+Tree index of the table's index file at path,
// checking each tree and the space: the header area, the tree pages and the free blocks tile
// the file up to its end word.
inline FileState ReadIndexFile(const std::string& path, MetaData* record, Table* table) {
    FileState state;
    HANDLE file = INVALID_HANDLE_VALUE;
    EXPECT_EQ(OpenDataFile(Wide(path).c_str(), OPEN_EXISTING, &file), 0u);
    if (file == INVALID_HANDLE_VALUE) return state;
    EXPECT_EQ(FileSize(file, &state.size), 0u);
    const uint32_t n = table->indexCount;
    EXPECT_EQ(ReadFileAt(file, 0, &state.header, 80), 0u);
    state.journalRoots.resize(n);
    state.roots.resize(n);
    EXPECT_EQ(ReadFileAt(file, 80, state.journalRoots.data(), 8 * n), 0u);
    EXPECT_EQ(ReadFileAt(file, 80 + 8ull * n, state.roots.data(), 8 * n), 0u);
    AtomicManager manager(record, table);
    manager.Attach(file, &state.header, INVALID_HANDLE_VALUE, nullptr);
    std::vector<btree_test::PageExtent> pages;
    for (uint32_t i = 0; i < n; ++i) {
        state.indexes.emplace_back();
        state.heights.push_back(0);
        if (table->schema->indexes[i].type != Q::B_TREE) continue;
        btree_test::TreeReport report =
            btree_test::CheckBTree(&manager, false, state.roots[i], ShapeOf(*table, i));
        EXPECT_EQ(report.error, "") << "index " << i;
        state.indexes.back() = report.entries;
        state.heights.back() = report.height;
        pages.insert(pages.end(), report.pages.begin(), report.pages.end());
    }
    EXPECT_EQ(btree_test::CheckSpace(&manager, false, IndexHeaderArea(n, state.header.pageSize), pages), "");
    CloseHandle(file);
    return state;
}

// The keys of an object for every index, as entries of the model (B+Tree indexes only).
inline std::vector<Index> ObjectEntries(Table& table, const std::vector<uint8_t>& object, uint64_t id) {
    std::vector<Index> out(table.indexCount);
    for (uint32_t i = 0; i < table.indexCount; ++i) {
        if (table.schema->indexes[i].type != Q::B_TREE) continue;
        std::vector<std::vector<uint32_t>> keys;
        EXPECT_TRUE(key_test::ObjectKeys(table, i, object, &keys, id));
        for (auto& k : keys) out[i].push_back({k, id});
    }
    return out;
}

// A model of a table's B+Tree indexes: entries per index, kept sorted.
struct Model {
    explicit Model(const Table& table) : indexes(table.indexCount) {
        for (uint32_t i = 0; i < table.indexCount; ++i) shapes.push_back(ShapeOf(table, i));
    }

    void Add(const std::vector<Index>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const btree_test::KeyLess less{shapes[i]};
            for (const Entry& e : entries[i]) {
                auto at =
                    std::upper_bound(indexes[i].begin(), indexes[i].end(), e,
                                     [&less](const Entry& a, const Entry& b) { return less(a.key, b.key); });
                indexes[i].insert(at, e);
            }
        }
    }
    void Remove(const std::vector<Index>& entries) {
        for (size_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i]) std::erase(indexes[i], e);
    }

    std::vector<btree_test::TreeShape> shapes;
    std::vector<Index> indexes;
};

// The table of the crash and recovery tests: two fixed-key indexes, and its objects.
inline TableLayout TwoIndexes() {
    return {{{Q::UINT32}, {Q::UINT16}},
            {{Q::B_TREE, {{0, 0}, {-1, 0}}}, {Q::B_TREE, {{1, Q::DESCENDING}, {-1, 0}}}}};
}

inline std::vector<uint8_t> ObjectOf(Table& table, uint64_t id) {
    const uint32_t value = uint32_t(id * 2654435761u % 100000);
    return key_test::MakeObject(
        table, {key_test::Fixed<uint32_t>(value), key_test::Fixed<uint16_t>(uint16_t(value))}, id);
}

// ----- changes of an index file ---------------------------------------------------------------

// A table file of objects with its index file built from it, and the model of its indexes.
struct Base {
    Base(const Folder& folder, const TableLayout& layout) : folder(folder), layout(layout) {}

    // Writes the table file and builds the index file (in this process, whose handles are
    // closed again before it returns).
    void Build(const std::vector<StoredEntry>& entries) {
        stored = entries;
        std::unique_ptr<Table> writer = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        tableHeader = WriteTableFile(folder.File("keys.qst"), *writer, stored);
        std::filesystem::remove(folder.File("keys.qsi"));
        std::filesystem::remove(folder.File("keys.qsm"));
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(layout, folder);
        Session session(record.get(), table.get());
        ASSERT_EQ(session.Open(true), 0u);
        model = std::make_unique<Model>(*table);
        for (size_t i = 0; i < stored.size(); ++i)
            if (stored[i].kind == StoredEntry::STORED)
                model->Add(ObjectEntries(*table, stored[i].object, i + 1));
    }
    // The entries of a stored object (ID from 1) or of another object.
    std::vector<Index> EntriesOf(Table& table, uint64_t id) const {
        return ObjectEntries(table, stored[id - 1].object, id);
    }

    const Folder& folder;
    TableLayout layout;
    std::vector<StoredEntry> stored;
    TableHeader_tag tableHeader{};
    std::unique_ptr<Model> model;
};

// What one transaction changes in the indexes of a base table.
struct Change {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> added; // straight into the index-file trees
    std::vector<uint64_t> removed;                                // straight out of them
    std::vector<uint64_t> pendingRemoved;                         // through the pending-deletion trees
    std::vector<std::pair<uint64_t, uint64_t>> idChanges;         // through the pending ID-change trees
    bool appendAndFree = false; // a page appended at the end and freed again
    // Objects (after the stored ones) whose entries wait in the memory trees before the flush,
    // and those of them that commit: the flush moves their entries into the index-file trees.
    std::vector<uint64_t> inMemoryTrees;
    std::vector<uint64_t> moved;

    // The model after the change.
    Model After(Table& table, const Base& base) const {
        Model after = *base.model;
        for (uint64_t id : moved) after.Add(ObjectEntries(table, ObjectOf(table, id), id));
        for (uint64_t id : removed) after.Remove(base.EntriesOf(table, id));
        for (uint64_t id : pendingRemoved) after.Remove(base.EntriesOf(table, id));
        for (const auto& [id, object] : added) after.Add(ObjectEntries(table, object, id));
        for (const auto& [from, to] : idChanges) {
            std::vector<Index> moved = base.EntriesOf(table, from);
            after.Remove(moved);
            for (Index& index : moved)
                for (Entry& e : index) e.id = to;
            after.Add(moved);
        }
        return after;
    }
};

// Links a copy of key into a key tree of the index (the table frees it with its state).
inline IndexKeyNode* AddKeyNode(Table& table, uint32_t index, IndexKeyNode** root,
                                const std::vector<uint32_t>& key, uint64_t id) {
    const Q::SchemaIndex& d = table.schema->indexes[index];
    if (d.flags & Q::VARIABLE_KEY) {
        uint32_t* copy = TableTakeVariableKeyBuffer(&table, index, static_cast<uint32_t>(key.size()));
        std::copy(key.begin(), key.end(), copy);
        return IndexKeyNode::ConstructVariableKey(new IndexKeyNode, root, id, copy);
    }
    uint32_t* copy = TableTakeKeyBuffer(&table, index);
    std::copy(key.begin(), key.end(), copy);
    return IndexKeyNode::ConstructFixedKey(new IndexKeyNode, root, id, copy, d.length);
}

// Makes the changes that precede the flush: the direct insertions and removals (their pages go
// to shadow slots) and the pending trees.  Returns the first failure.
inline uint64_t Prepare(Session& s, const Base& base, const Change& change) {
    Table& table = *s.table;
    for (const auto& [id, object] : change.added) {
        const std::vector<Index> entries = ObjectEntries(table, object, id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                if (uint64_t r =
                        BTreeInsertKey(table, &s.index, nullptr, &s.manager, i, e.key.data(), int64_t(id)))
                    return r;
    }
    for (uint64_t id : change.removed) {
        const std::vector<Index> entries = base.EntriesOf(table, id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                if (uint64_t r =
                        BTreeDeleteKey(table, &s.index, nullptr, &s.manager, i, e.key.data(), int64_t(id)))
                    return r;
    }
    for (uint64_t id : change.pendingRemoved) {
        const std::vector<Index> entries = base.EntriesOf(table, id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                AddKeyNode(table, i, &table.indexStates[i].pendingDeletedTree, e.key, id);
    }
    for (const auto& [from, to] : change.idChanges) {
        const std::vector<Index> entries = base.EntriesOf(table, from);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                AddKeyNode(table, i, &table.indexStates[i].pendingIdChangeTree, e.key, from)->secondId = to;
    }
    if (change.appendAndFree) {
        uint8_t* buffer = nullptr;
        uint32_t capacity = 0;
        uint8_t* page = nullptr;
        uint64_t offset = 0;
        uint64_t r = s.manager.AllocatePage(false, 3000, &page, &offset, &buffer, &capacity);
        const uint32_t length = page ? le::Get<uint32_t>(page) : 0;
        if (!r) {
            le::Put<uint16_t>(page + 4, PAGE_TAG_LEAF);
            r = s.manager.WritePage(false, offset, page);
        }
        if (!r) r = s.manager.FreePage(false, offset, length);
        std::free(buffer);
        if (r) return r;
    }
    return 0;
}

// The memory trees' entries before the flush (moved false) or after it.
inline Model MemoryModel(Table& table, const Change& change, bool moved) {
    Model model(table);
    for (uint64_t id : change.inMemoryTrees)
        if (!moved || std::find(change.moved.begin(), change.moved.end(), id) == change.moved.end())
            model.Add(ObjectEntries(table, ObjectOf(table, id), id));
    return model;
}

// Puts the entries of the change's memory-tree objects into the memory trees (one call,
// committed), as the transaction's object operations leave them.
inline void FillMemoryTrees(const Folder& folder, const Base& base, const Change& change) {
    if (change.inMemoryTrees.empty()) return;
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(base.layout, folder);
    Session s(record.get(), table.get());
    ASSERT_EQ(s.Open(), 0u);
    for (uint64_t id : change.inMemoryTrees) {
        const std::vector<Index> entries = ObjectEntries(*table, ObjectOf(*table, id), id);
        for (uint32_t i = 0; i < entries.size(); ++i)
            for (const Entry& e : entries[i])
                ASSERT_EQ(BTreeInsertKey(*table, nullptr, &s.memory, &s.manager, i, e.key.data(), int64_t(id)),
                          0u);
    }
    ASSERT_EQ(s.CommitMemory(), 0u);
}

// The memory trees as the memory file holds them, each checked.
inline std::vector<Index> ReadMemoryTrees(const Folder& folder, const Base& base) {
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(base.layout, folder);
    Session s(record.get(), table.get());
    EXPECT_EQ(s.Open(false), 0u);
    std::vector<Index> out;
    for (uint32_t i = 0; i < table->indexCount; ++i) {
        btree_test::TreeReport report =
            btree_test::CheckBTree(&s.manager, true, s.manager.MemoryRoots()[i + 1], ShapeOf(*table, i));
        EXPECT_EQ(report.error, "") << "memory tree " << i;
        out.push_back(report.entries);
    }
    return out;
}

// The journal of a file stopped between its journal header and the cleared header must be the
// one that the open reads: records from max(new end, old end) that fill the journal exactly.
inline void ExpectReadableJournal(const std::string& path, const Table& table) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(Wide(path).c_str(), OPEN_EXISTING, &h), 0u);
    IndexFileHeader_tag header{};
    ASSERT_EQ(ReadFileAt(h, 0, &header, 80), 0u);
    if (header.journalNewEnd != 0 && header.journalEnd != 0 && header.journalOldEnd != 0) {
        uint64_t at = std::max(header.journalNewEnd, header.journalOldEnd);
        const uint64_t area = IndexHeaderArea(table.indexCount, header.pageSize);
        for (uint32_t i = 0; i < header.journalPageCount; ++i) {
            uint64_t target = 0;
            uint32_t length = 0;
            ASSERT_EQ(ReadFileAt(h, at, &target, 8), 0u);
            ASSERT_EQ(ReadFileAt(h, at + 8, &length, 4), 0u);
            EXPECT_GE(target, area);
            EXPECT_LE(target + length, header.journalNewEnd);
            at += 8 + uint64_t{length};
        }
        EXPECT_EQ(at + 40ull * header.journalFreeCount, header.journalEnd);
    }
    CloseHandle(h);
}

// Opens the files as the next call would and tells which state the index file holds: 0 the
// base model, 1 the model after, -1 neither (a failure is recorded).  The open must leave no
// journal behind: its header words and journal roots are zero and a second open changes
// nothing.
inline int ReopenState(const Folder& folder, const Base& base, const Model& after, bool create = false) {
    auto open = [&] {
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(base.layout, folder);
        Session s(record.get(), table.get());
        return s.Open(create);
    };
    auto bytes = [&] {
        std::ifstream in(folder.File("keys.qsi"), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const uint64_t r = open();
    EXPECT_EQ(r, 0u);
    if (r) return -1;
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(base.layout, folder);
    const FileState file = ReadIndexFile(folder.File("keys.qsi"), record.get(), table.get());
    EXPECT_TRUE(std::all_of(reinterpret_cast<const uint8_t*>(&file.header) + 32,
                            reinterpret_cast<const uint8_t*>(&file.header) + 80,
                            [](uint8_t b) { return b == 0; }))
        << "journal words left";
    EXPECT_TRUE(
        std::all_of(file.journalRoots.begin(), file.journalRoots.end(), [](uint64_t r) { return !r; }));
    // What a stopped commit appended past the end is ignored, and overwritten later.
    EXPECT_GE(file.size, file.header.fileEnd);
    const std::vector<char> first = bytes();
    EXPECT_EQ(open(), 0u);
    EXPECT_TRUE(bytes() == first) << "the second open changed the file";
    const int state = file.indexes == base.model->indexes ? 0 : file.indexes == after.indexes ? 1 : -1;
    EXPECT_NE(state, -1) << "neither the index before nor the one after the commit";
    return state;
}

// ----- children --------------------------------------------------------------------------------

// Runs body in a forked child and returns its exit code (-1 when it did not exit normally).
// The body's return value is the exit code; a fault point may end it earlier.
template <typename Body> int RunChild(Body body) {
    return process_test::WaitChild(process_test::Spawn(body));
}

// A child that makes the change and flushes it (the moved objects as its first object set),
// with its file changes tracked from its start, ended by the fault plan, whose count starts at
// the flush (at 0: not ended; it then leaves the number of the flush's writes and flushes for
// FlushWrites, and the calls it tracked for FlushCalls).  Exit code 86 when stopped (or the
// codes of platform_test for plans that cannot apply), 0 when done, else a failure before the
// flush (3, 4) or of the flush (5).
inline int RunFlush(const Folder& folder, const Base& base, const Change& change, const platform_test::FaultPlan& plan) {
    return RunChild([&] {
        platform_test::TrackChanges(true);
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(base.layout, folder);
        Session s(record.get(), table.get());
        if (s.Open(true) != 0 || Prepare(s, base, change) != 0) return 3;
        // The page appended and freed again must lie past the end.
        if (change.appendAndFree && s.manager.indexEnd <= s.index.fileEnd) return 4;
        UInt64AVLTree* moved = nullptr;
        for (uint64_t id : change.moved) new UInt64AVLTree(&moved, id);
        platform_test::ResetCounters();
        const size_t before = platform_test::TrackedCalls().size();
        platform_test::SetFaultPlan(plan);
        const uint64_t r =
            FlushIndexChanges(*table, &base.tableHeader, &s.index, &s.memory, &s.manager, moved, nullptr);
        platform_test::SetFaultPlan({});
        UInt64AVLTree::DeleteTree(moved);
        if (r) return 5;
        std::ofstream(folder.File("count")) << platform_test::WriteCalls() + platform_test::FlushCalls();
        std::ofstream calls(folder.File("calls"));
        const std::vector<platform_test::TrackedCall> tracked = platform_test::TrackedCalls();
        for (size_t i = before; i < tracked.size(); ++i) calls << tracked[i].kind << ' ' << tracked[i].unflushed << '\n';
        return 0;
    });
}

// Stopped by the end of its process right after the k-th write or flush of the flush (k 0: not
// stopped).
inline int RunFlush(const Folder& folder, const Base& base, const Change& change, uint64_t k) {
    platform_test::FaultPlan plan;
    plan.at = k;
    return RunFlush(folder, base, change, plan);
}

// A child that opens the index file (building it with create), stopped right after its k-th
// write or flush (k 0: not stopped; it then leaves the count for FlushWrites).  Exit code 86
// when stopped, 0 when done, 3 when the open failed.
inline int RunOpen(const Folder& folder, const TableLayout& layout, bool create, uint64_t k) {
    return RunChild([&] {
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(layout, folder);
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        platform_test::ResetCounters();
        platform_test::SetFaultAfter(k);
        const uint64_t r = OpenIndexFile(*table, nullptr, &header, &manager, create);
        platform_test::SetFaultAfter(0);
        if (r) return 3;
        std::ofstream(folder.File("count")) << platform_test::WriteCalls() + platform_test::FlushCalls();
        return 0;
    });
}

inline uint64_t FlushWrites(const Folder& folder) {
    uint64_t total = 0;
    std::ifstream(folder.File("count")) >> total;
    return total;
}

// The calls of the last complete RunFlush, from the start of the flush, with the unflushed
// changes after each.
inline std::vector<platform_test::TrackedCall> TrackedFlushCalls(const Folder& folder) {
    std::vector<platform_test::TrackedCall> calls;
    std::ifstream in(folder.File("calls"));
    for (platform_test::TrackedCall c{}; in >> c.kind >> c.unflushed;) calls.push_back(c);
    return calls;
}

// Copies the files of a folder's table (".qst", ".qsi", ".qsm") to or from a snapshot.
inline void CopyFiles(const std::string& from, const std::string& to) {
    for (const char* ext : {".qst", ".qsi", ".qsm"}) {
        std::filesystem::remove(to + "keys" + ext);
        if (std::filesystem::exists(from + "keys" + ext))
            std::filesystem::copy_file(from + "keys" + ext, to + "keys" + ext);
    }
}

} // namespace ixf_test
