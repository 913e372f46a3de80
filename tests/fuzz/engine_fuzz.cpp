// libFuzzer target of the engine's readers of stored bytes.  The first byte chooses the file
// that the rest of the input becomes, beside real files of a table with a B+Tree of fixed keys,
// a spatial tree, a temporal tree, an ASCII list and a B+Tree of variable keys:
//   0  the index file: opened (header checks and journal recovery), then every tree searched,
//      a key looked up and removed, the free chain walked by an allocation, and the change
//      with the pending objects' words added to the list index committed through the
//      index-file journal;
//   1  the memory file: opened (journal recovery), the pending trees searched, the record tree
//      walked by a deletion, a purge and the commit-time walk of the flush;
//   2  the control file: a database opened on it, its tables listed, and tables opened by ID
//      in a lock-free transaction (the list read, and a pending schema replacement's staged
//      list when a listed file is missing or an ID is not listed);
//   3  a table file: a database listing a table with a B+Tree opened, the table opened (header
//      checks, journal recovery, the schema block checked and linked), its schema copied out,
//      its objects read by ID and walked by the B+Tree (record sizes and lengths), an object
//      added and one deleted in a commit, then the table rebuilt (version 1.4 and 1.5 files:
//      schema block, object-ID table, records).  With a selector byte of 128 or more the file
//      is then also the table file of that database with a second table, met by the start-up
//      replay of a dead member's committed block that names both tables (opened twice; its
//      entry of this table adds, rewrites and deletes an object, so that the replay reads
//      records, object-ID entries and the deleted-ID list): the other table holds the block's
//      entry whenever the database opens.
//   4  a log block handed to AppendTransaction on a replica (cyclical logging, the table of
//      selector 3 with objects): once as it is, once with its head made whole around the input
//      as the entries (length, magic, version, checksum; the entry count from the first byte).
//   5  a log file: the next byte chooses the single log of the database of selector 3 (even)
//      or the current numbered file of the replica (odd); the database is opened, an object
//      added and committed (the header read and recovered, a block reserved in the index and
//      the free space, written and, in the single log, removed again), and under cyclical
//      logging the newest block is looked for and copied out as replication does.
//   6  the index file of the table of selector 3: the database opened, an object added, one
//      rewritten and one deleted in a commit (whose apply meets the damage), and the database
//      opened again, whose replay of a failed commit's block keeps the damage to the index.
// Any crash, leak, sanitizer report or failed check (abort) is a finding, and so is a write
// past the file-size limit (file_limit.h) or, with the test's allocation limits, an
// allocation far larger than the files.
//
// Seeds: with QUARN_FUZZ_SEEDS naming a folder, the initialisation writes real files there
// (each behind its selector byte): a built index file, a memory file with pending records and
// index entries, both files stopped in the middle of a commit with their journals whole, a
// new database's control file and a new table's file, and both logs (the numbered one holding
// a commit's block), each also with its end of data far past the file.
#include "core/controlfile.h"
#include "index/searchexpr.h"
#include "index/spatial.h"
#include "index/wordlist.h"
#include "file_limit.h"
#include "ixf_test_util.h"
#include "table_test_util.h"
#include "quarnix.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sanitizer/asan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ixf_test;
using key_test::Astr;
using key_test::Fixed;

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t LIST_INDEX = 3;

TableLayout Layout() {
    return {{{Q::UINT32}, {Q::RECT}, {Q::DATE}, {Q::DATE}, {Q::ASTR}},
            {{Q::B_TREE, {{0, 0}, {-1, 0}}},
             {Q::S_TREE, {{1, 0}}},
             {Q::T_TREE, {{2, 0}, {3, 0}}},
             {Q::A_LIST, {{4, Q::TOKEN_FIELD}}},
             {Q::B_TREE, {{4, 0}, {-1, 0}}}}};
}

// The descriptors as the schema check leaves them: the list index is kept at commit.
void Describe(Table& t) {
    t.schema->indexes[LIST_INDEX].flags = Q::COMMIT_MAINTAINED;
    t.schema->indexes[LIST_INDEX].binaryLength = 0;
    t.schema->indexes[LIST_INDEX].maxObjects = 0;
}

std::vector<uint8_t> ObjectOf(Table& t, uint64_t id) {
    const int32_t v = int32_t(id % 37) * 10;
    return key_test::MakeObject(t,
                                {Fixed<uint32_t>(uint32_t(id * 7919 % 1000)),
                                 Fixed(std::array<int32_t, 4>{v, v, v + 5, v + 7}),
                                 Fixed<uint32_t>(uint32_t(1000 + id % 50)), Fixed<uint32_t>(uint32_t(1010 + id % 50)),
                                 Astr("text" + std::to_string(id % 13) + " word" + std::to_string(id))},
                                id);
}

constexpr uint64_t STORED = 70;     // objects of the table file
constexpr uint64_t PENDING = 20;    // objects after them with pending records and index entries
constexpr uint32_t TRANSACTION = 7; // the running transaction of the harness

struct Work {
    // In memory: the harness flushes and rewrites its files for every input.
    Folder folder{"fuzz", std::filesystem::exists("/dev/shm") ? "/dev/shm/" : "/tmp/"};
    TableHeader_tag tableHeader{};
    std::vector<uint8_t> indexFile, memoryFile; // the real files the other one is put beside
    std::u16string control;
    std::u16string tableControl;                                    // the database of selector 3
    std::vector<std::pair<std::string, std::vector<uint8_t>>> tableFiles; // its files as created
    std::u16string replicaControl;                                  // the database of selector 4
    std::vector<std::pair<std::string, std::vector<uint8_t>>> replicaFiles;
    std::u16string replayControl; // selector 3's with a second table and a dead member's block
    std::vector<std::pair<std::string, std::vector<uint8_t>>> replayFiles;

    std::unique_ptr<Table> Open() {
        std::unique_ptr<Table> table = OpenTable(Layout(), folder);
        Describe(*table);
        return table;
    }
};

Work* work = nullptr;

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    if (size) Check(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteAll(path, bytes.data(), bytes.size());
}

// The pending work of the harness's transaction: records and memory-tree entries of the
// objects after the stored ones.
void AddPending(Session& s, Table& table) {
    for (uint64_t id = STORED + 1; id <= STORED + PENDING; ++id) {
        const std::vector<uint8_t> object = ObjectOf(table, id);
        std::vector<uint8_t> buffer(4);
        buffer.insert(buffer.end(), object.begin(), object.end());
        uint64_t pending = 0;
        Check(s.manager.WriteObjectRecord(&table, &s.memory, buffer.data(), uint32_t(object.size()), &pending) == 0);
        for (uint32_t i = 0; i < table.indexCount; ++i) {
            if (i == LIST_INDEX) continue;
            std::vector<std::vector<uint32_t>> keys;
            Check(key_test::ObjectKeys(table, i, object, &keys, id));
            for (const auto& key : keys) {
                uint64_t r = 0;
                if (table.schema->indexes[i].type == Q::B_TREE)
                    r = BTreeInsertKey(table, nullptr, &s.memory, &s.manager, i, key.data(), int64_t(id));
                else if (table.schema->indexes[i].type == Q::S_TREE)
                    r = SpatialTreeInsertKey(table, nullptr, &s.memory, &s.manager, i, key.data(), id);
                else
                    r = TemporalTreeInsertKey(table, nullptr, &s.memory, &s.manager, i, key.data(), id);
                Check(r == 0);
            }
        }
        Check(s.CommitMemory() == 0);
    }
}

void MarkAdded(Table& table) {
    for (uint64_t id = STORED + 1; id <= STORED + PENDING; ++id) new UInt64AVLTree(&table.addedObjects, id);
}

// Every search of the table's indexes, over the committed and the pending trees.
void SearchAll(Session& s, Table& table, const TableHeader_tag* tableHeader) {
    MetaData* record = s.record;
    std::vector<std::vector<uint32_t>> keys;
    const std::vector<uint8_t> object = ObjectOf(table, 3);
    Check(key_test::ObjectKeys(table, 0, object, &keys, 3));
    int64_t owner = 0;
    BTreeFindKey(table, &s.manager, 0, keys.at(0).data(), &owner);

    const uint32_t box[4] = {0, 0, 200, 200};
    const uint32_t interval[2] = {1000, 1030};
    UInt64AVLTree* result = nullptr;
    uint64_t count = 0;
    SpatialTreeSearch(table, tableHeader, &s.index, &s.memory, &s.manager, 1, box, &result, &count);
    UInt64AVLTree::DeleteTree(result);
    result = nullptr;
    TemporalTreeSearch(table, tableHeader, &s.index, &s.memory, &s.manager, 2, interval, &result, &count);
    UInt64AVLTree::DeleteTree(result);

    for (uint32_t index : {LIST_INDEX, 4u}) {
        SearchNode *root = nullptr, *terms = nullptr;
        Check(ParseSearchExpression(record, "text3 or (word1* and not text5)", &root, &terms) == 0);
        result = nullptr;
        if (index == LIST_INDEX)
            AsciiListSearch(table, tableHeader, &s.index, &s.memory, &s.manager, index, nullptr, root, terms, &result,
                                  &count);
        else
            BTreeAsciiWordSearch(table, tableHeader, &s.index, &s.memory, &s.manager, index, nullptr, root, terms,
                                       &result, &count);
        UInt64AVLTree::DeleteTree(result);
        SearchNode::DeleteTree(root);
    }
}

void FuzzIndexFile(const uint8_t* data, size_t size) {
    WriteAll(work->folder.File("keys.qsi"), data, size);
    WriteAll(work->folder.File("keys.qsm"), work->memoryFile);
    auto record = MakeRecord(work->folder.path);
    record->transactionNumber = TRANSACTION;
    std::unique_ptr<Table> table = work->Open();
    Session s(record.get(), table.get());
    if (s.Open(false) != 0 || table->indexFile == INVALID_HANDLE_VALUE) return;
    SearchAll(s, *table, &work->tableHeader);
    // A removal through the pending-deletion tree, an allocation from the free chain and the
    // journaled commit of both.
    std::vector<std::vector<uint32_t>> keys;
    Check(key_test::ObjectKeys(*table, 0, ObjectOf(*table, 5), &keys, 5));
    AddKeyNode(*table, 0, &table->indexStates[0].pendingDeletedTree, keys.at(0), 5);
    uint8_t* page = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    uint64_t offset = 0;
    if (s.manager.AllocatePage(false, 64, &page, &offset, &buffer, &capacity) == 0) {
        le::Put<uint16_t>(page + 4, PAGE_TAG_LEAF);
        if (s.manager.WritePage(false, offset, page) == 0) s.manager.FreePage(false, offset, le::Get<uint32_t>(page));
    }
    std::free(buffer);
    // The pending objects are added at the flush: their words go into the list index.
    MarkAdded(*table);
    FlushIndexChanges(*table, &work->tableHeader, &s.index, &s.memory, &s.manager, table->addedObjects, nullptr);
}

void FuzzMemoryFile(const uint8_t* data, size_t size) {
    WriteAll(work->folder.File("keys.qsi"), work->indexFile);
    std::vector<uint8_t> bytes(data, data + size);
    // The table's own index count: the header's count is not read.
    if (bytes.size() >= 12) le::Put<uint32_t>(bytes.data() + 8, uint32_t(Layout().indexes.size()));
    WriteAll(work->folder.File("keys.qsm"), bytes);
    auto record = MakeRecord(work->folder.path);
    record->transactionNumber = TRANSACTION;
    std::unique_ptr<Table> table = work->Open();
    MarkAdded(*table);
    {
        Session s(record.get(), table.get());
        if (s.Open(false) != 0) return;
        SearchAll(s, *table, &work->tableHeader);
    }
    {
        Session s(record.get(), table.get());
        if (s.Open(false) != 0) return;
        uint64_t pending = 0;
        s.manager.DeleteObjectRecord(&s.memory, STORED + 3, &pending);
    }
    {
        Session s(record.get(), table.get());
        if (s.Open(false) != 0) return;
        FlushIndexChanges(*table, &work->tableHeader, &s.index, &s.memory, &s.manager, table->addedObjects, nullptr);
    }
    Session s(record.get(), table.get());
    if (s.Open(false) != 0) return;
    s.manager.PurgeTransaction(&s.memory, TRANSACTION);
}

void FuzzControlFile(const uint8_t* data, size_t size) {
    WriteAll(work->folder.File("db.qsc"), data, size);
    CQuarnix database;
    if (database.OpenDatabase(work->control.c_str()) != 0) return;
    unsigned int count = 0;
    database.GetDatabaseMembers(nullptr, &count);
    if (count > 0 && count < 4096) {
        std::vector<CQuarnix::DatabaseMember> members(count);
        database.GetDatabaseMembers(members.data(), &count);
    }
    long long value = 0;
    database.GetDatabaseParameter(CQuarnix::Parameter(0), &value, 0);
    if (database.BeginTransaction(CQuarnix::LOCK_FREE, 0) == 0) {
        for (unsigned int id : {1u, 2u, 40u}) database.OpenTable(id);
        database.EndTransaction();
    }
    database.CloseDatabase();
}

constexpr const char* TABLE_FILE = "tables/parts.qst";

// The next opener of the database of selector 3 recovers what a commit that failed after its
// block was complete left, and reads the table's objects.
void ReadAfterReopen() {
    CQuarnix database;
    if (database.OpenDatabase(work->tableControl.c_str()) != 0) return;
    if (database.BeginTransaction(CQuarnix::SHARED, 1000) == 0) {
        CQuarnix::Object read{};
        if (database.OpenTable(1) == 0)
            for (long long id = 1; id <= 8; ++id) database.ReadObject(1, id, CQuarnix::NO_LOCK, &read);
        database.EndTransaction();
    }
    database.CloseDatabase();
}

using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Puts a database's files back into its folder.
void PutBack(const std::string& folder, const Files& files) {
    // Files a rebuild left (kept temporary files of a switch that failed) go first.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        bool known = false;
        for (const auto& file : files) known = known || file.first == entry.path().string();
        if (!known) std::filesystem::remove(entry.path());
    }
    for (const auto& [path, bytes] : files) WriteAll(path, bytes);
}

// Puts the files of the database of selector 3 back.
void RestoreTableDatabase() {
    PutBack(work->folder.File("tables"), work->tableFiles);
}

// The table file "parts" met by the start-up replay of a dead member's block that added an
// object to it and one to "bins" (ID 7): whenever the database opens, bins holds it.
void FuzzReplayBesideTableFile(const uint8_t* data, size_t size) {
    PutBack(work->folder.File("replay"), work->replayFiles);
    WriteAll(work->folder.File("replay/parts.qst"), data, size);
    for (int pass = 0; pass < 2; ++pass) {
        CQuarnix database;
        if (database.OpenDatabase(work->replayControl.c_str()) != 0) return;
        if (database.BeginTransaction(CQuarnix::SHARED, 1000) == 0) {
            CQuarnix::Object read{};
            if (database.OpenTable(2) == 0) Check(database.ReadObject(2, 7, CQuarnix::NO_LOCK, &read) == 0);
            if (database.OpenTable(1) == 0)
                for (long long id = 1; id <= 8; ++id) database.ReadObject(1, id, CQuarnix::NO_LOCK, &read);
            database.EndTransaction();
        }
        database.CloseDatabase();
    }
}

void FuzzTableIndexFile(const uint8_t* data, size_t size) {
    RestoreTableDatabase();
    WriteAll(work->folder.File("tables/parts.qsi"), data, size);
    {
        CQuarnix database;
        if (database.OpenDatabase(work->tableControl.c_str()) != 0) return;
        if (database.BeginTransaction(CQuarnix::SHARED, 1000) == 0) {
            CQuarnix::Object o{}, gone{};
            if (database.OpenTable(1) == 0 && database.NewObject(1, &o, 0) == 0 && database.AddObject(1, &o, 0) == 0 &&
                database.ReadObject(1, 4, &o) == 0 && database.RewriteObject(1, &o) == 0 &&
                database.DeleteObject(1, 5, &gone) == 0)
                database.CommitTransaction(true);
            database.EndTransaction();
        }
        database.CloseDatabase();
    }
    ReadAfterReopen();
}

void FuzzTableFile(const uint8_t* data, size_t size, bool replay) {
    RestoreTableDatabase();
    WriteAll(work->folder.File(TABLE_FILE), data, size);
    CQuarnix database;
    if (database.OpenDatabase(work->tableControl.c_str()) != 0) return;
    if (database.BeginTransaction(CQuarnix::SHARED, 1000) == 0) {
        unsigned int need = 0;
        if (database.OpenTable(1) == 0 && database.GetTableSchema(1, nullptr, &need) == 0 && need < (1u << 24)) {
            std::vector<uint64_t> copy(need / 8 + 1);
            Check(database.GetTableSchema(1, reinterpret_cast<CQuarnix::Schema*>(copy.data()), &need) == 0);
            // The stored objects by ID, then along the B+Tree.
            CQuarnix::Object read{};
            for (long long id = 1; id <= 7; ++id) database.ReadObject(1, id, CQuarnix::NO_LOCK, &read);
            if (database.ReadObject(1, CQuarnix::Mode(CQuarnix::FIRST | CQuarnix::NO_LOCK), &read, 1, nullptr,
                                    nullptr) == 0)
                for (int step = 0; step < 8; ++step)
                    if (database.ReadObject(1, CQuarnix::Mode(CQuarnix::NEXT | CQuarnix::NO_LOCK), &read, 1,
                                            nullptr, nullptr) != 0)
                        break;
            // A commit that adds an object (reusing a deleted ID) and deletes one: the deleted-ID
            // list, the object-ID table, the free chain and the records are read and rewritten.
            CQuarnix::Object o{};
            if (database.NewObject(1, &o, 0) == 0 && database.AddObject(1, &o, 0) == 0) {
                CQuarnix::Object gone{};
                database.DeleteObject(1, 2, &gone);
                database.CommitTransaction(true);
            }
        }
        database.EndTransaction();
    }
    // The rebuild reads the whole file: the schema block of its version, the object-ID table
    // and every record.
    if (database.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0) {
        database.SetTableSchema(1, nullptr, nullptr, CQuarnix::SKIP_ERRORING_OBJECTS);
        database.EndTransaction();
    }
    database.CloseDatabase();
    ReadAfterReopen();
    if (replay) FuzzReplayBesideTableFile(data, size);
}

void AppendBlock(CQuarnix& replica, const uint8_t* block, size_t size) {
    replica.AppendTransaction(0, 432, 5, static_cast<long long>(size), size ? block : nullptr);
}

void FuzzLogBlock(const uint8_t* data, size_t size) {
    for (const auto& [path, bytes] : work->replicaFiles) WriteAll(path, bytes);
    for (const auto& entry : std::filesystem::directory_iterator(work->folder.File("replica")))
        if (entry.path().extension() == ".qsl") std::filesystem::remove(entry.path());
    CQuarnix replica;
    if (replica.OpenDatabase(work->replicaControl.c_str()) != 0) return;
    if (replica.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0) {
        AppendBlock(replica, data, size);
        // The same bytes as the entries of a block whose head is whole.
        const size_t body = size > 1 ? size - 1 : 0;
        std::vector<uint64_t> words((32 + body + 7) / 8 + 1, 0);
        uint8_t* block = reinterpret_cast<uint8_t*>(words.data());
        const uint64_t length = 32 + ((body + 7) & ~size_t{7});
        if (body) std::memcpy(block + 32, data + 1, body);
        uint64_t sum = 0;
        for (uint64_t at = 32; at < length; at += 8) {
            uint64_t word = 0;
            std::memcpy(&word, block + at, 8);
            sum ^= word;
        }
        const uint32_t head[4] = {0x4C4E5251 /* "QRNL" */, 5, size ? 1u + data[0] % 4 : 1u, 4 | (8u << 16)};
        std::memcpy(block, &length, 8);
        std::memcpy(block + 8, head, 16);
        std::memcpy(block + 24, &sum, 8);
        replica.EndTransaction();
        if (replica.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0) AppendBlock(replica, block, length);
        replica.EndTransaction();
    }
    replica.CloseDatabase();
}

// The log files of selector 5: the single log of the database of selector 3 and the first
// numbered file of the replica.
std::string SingleLog() {
    return work->folder.File("tables/tdb.qsl");
}
std::string NumberedLog() {
    return work->folder.File("replica/rdb.0000.qsl");
}

// Adds an object to table 1 in a shared transaction and commits.
void CommitOne(CQuarnix& database) {
    if (database.BeginTransaction(CQuarnix::SHARED, 1000) != 0) return;
    CQuarnix::Object o{};
    if (database.OpenTable(1) == 0 && database.NewObject(1, &o, 0) == 0 && database.AddObject(1, &o, 0) == 0)
        database.CommitTransaction(true);
    database.EndTransaction();
}

void FuzzLogFile(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const bool numbered = data[0] & 1;
    const auto& files = numbered ? work->replicaFiles : work->tableFiles;
    const std::string folder = work->folder.File(numbered ? "replica" : "tables");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".qsl") std::filesystem::remove(entry.path());
    for (const auto& [path, bytes] : files) WriteAll(path, bytes);
    WriteAll(numbered ? NumberedLog() : SingleLog(), data + 1, size - 1);
    CQuarnix database;
    if (database.OpenDatabase((numbered ? work->replicaControl : work->tableControl).c_str()) != 0) return;
    CommitOne(database);
    if (numbered) {
        unsigned int file = 0xFFFFFFFF, transaction = 0;
        long long offset = 0, length = 0;
        if (database.WaitNextCommit(&file, &offset, &transaction, &length, nullptr, 0) == 0 && offset != 0 &&
            length > 0 && length < (1 << 20)) {
            std::vector<uint8_t> block(static_cast<size_t>(length));
            database.WaitNextCommit(&file, &offset, &transaction, &length, block.data(), 0);
        }
    }
    database.CloseDatabase();
}

// Adds six objects {v, "name"} to the table "parts" of selectors 3 and 4.
void AddParts(CQuarnix& database, unsigned table, table_test::SchemaSpec& spec) {
    for (uint32_t v = 1; v <= 6; ++v) {
        CQuarnix::Object o{};
        Check(database.NewObject(table, &o, 0) == 0);
        std::memcpy(o.data + spec.Field(0).offset, &v, 4);
        Check(database.PutVariableValues(table, "name", 5, 0, 1, &o) == 0);
        Check(database.AddObject(table, &o, 0) == 0);
    }
}

// The replica of selector 4: the table of selector 3 with a few committed objects, then cyclical
// logging; its files are put back before every input.
void MakeReplica() {
    std::filesystem::create_directories(work->folder.File("replica"));
    work->replicaControl = Wide(work->folder.File("replica/rdb.qsc"));
    {
        CQuarnix database;
        Check(database.CreateDatabase(work->replicaControl.c_str()) == 0);
        Check(database.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0);
        table_test::SchemaSpec spec(u"parts", {{Q::UINT32}, {Q::ASTR, 8, u"name"}},
                                    {{Q::B_TREE, {{0, 0}, {1, 0}}}});
        unsigned table = 0;
        Check(database.CreateTable(&spec.schema, &table) == 0);
        AddParts(database, table, spec);
        Check(database.CommitTransaction(true) == 0);
        Check(database.SetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, 1) == 0);
        database.EndTransaction();
        database.CloseDatabase();
    }
    for (const auto& entry : std::filesystem::directory_iterator(work->folder.File("replica")))
        if (entry.is_regular_file()) work->replicaFiles.push_back({entry.path().string(), ReadAll(entry.path().string())});
}

void RemoveMutexes() {
    if (!work) return;
    for (const std::u16string& control : {work->control, work->tableControl, work->replicaControl, work->replayControl}) {
        if (control.empty()) continue;
        std::u16string name = GlobalMutexName(control.c_str());
        for (char16_t last : {name.back(), u'2', u'l'}) {
            name.back() = last;
            platform_test::RemoveNamedMutex(name.c_str());
        }
    }
    std::filesystem::remove_all(work->folder.path); // the work record itself lives to the end
}

// Handles to the named mutexes of the three databases (the database, second and log mutexes),
// held for the whole run as another part of the process would hold them.  Every input opens
// and closes a database; with these handles its mutexes are the same objects each time instead
// of new shared-memory objects, and the first opener's hold on the second mutex (which closing
// does not end) stays a recursive hold of the one object rather than a record the process keeps
// for each closed object.  Inputs still open the database as its only member: the hold is this
// thread's own.
void HoldMutexes() {
    for (const std::u16string& control : {work->control, work->tableControl, work->replicaControl, work->replayControl}) {
        std::u16string name = GlobalMutexName(control.c_str());
        for (char16_t last : {name.back(), u'2', u'l'}) {
            name.back() = last;
            Check(CreateMutexW(nullptr, FALSE, name.c_str()) != nullptr);
        }
    }
}

// A database with one table (a fixed field, a text and a B+Tree over both); its files are kept
// to be put back before every input of selector 3.
void MakeTableDatabase() {
    std::filesystem::create_directories(work->folder.File("tables"));
    work->tableControl = Wide(work->folder.File("tables/tdb.qsc"));
    {
        CQuarnix database;
        Check(database.CreateDatabase(work->tableControl.c_str()) == 0);
        Check(database.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0);
        table_test::SchemaSpec spec(u"parts", {{Q::UINT32}, {Q::ASTR, 8, u"name"}},
                                    {{Q::B_TREE, {{0, 0}, {1, 0}}}});
        unsigned table = 0;
        Check(database.CreateTable(&spec.schema, &table) == 0);
        AddParts(database, table, spec);
        Check(database.CommitTransaction(true) == 0);
        CQuarnix::Object o{};
        Check(database.DeleteObject(table, 3, &o) == 0);
        Check(database.CommitTransaction(true) == 0);
        database.EndTransaction();
        database.CloseDatabase();
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work->folder.File("tables")))
        if (entry.is_regular_file()) work->tableFiles.push_back({entry.path().string(), ReadAll(entry.path().string())});
}

// Runs body in a child process stopped by its fault plan; returns the child's exit code.
template <typename Body> int Stopped(const platform_test::FaultPlan& plan, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body(plan);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Files FilesOf(const std::string& folder) {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back({entry.path().string(), ReadAll(entry.path().string())});
    return files;
}

// The database of selector 3 with a second table "bins" (six objects, no index) in a folder of
// its own, and a member that added an object to each table (and rewrote parts' object 4 and
// deleted its object 5) stopped at the first flush of its commit after which the block is
// complete and nothing of it applied (the next opener finds bins' object 7 only by the replay).
void MakeReplayDatabase() {
    const std::string folder = work->folder.File("replay");
    std::filesystem::create_directories(folder);
    for (const auto& [path, bytes] : work->tableFiles)
        WriteAll(folder + "/" + std::filesystem::path(path).filename().string(), bytes);
    work->replayControl = Wide(folder + "/tdb.qsc");
    {
        CQuarnix database;
        Check(database.OpenDatabase(work->replayControl.c_str()) == 0);
        Check(database.BeginTransaction(CQuarnix::EXCLUSIVE, 1000) == 0);
        table_test::SchemaSpec spec(u"bins", {{Q::UINT32}, {Q::ASTR, 8, u"name"}});
        unsigned table = 0;
        Check(database.CreateTable(&spec.schema, &table) == 0 && table == 2);
        AddParts(database, table, spec);
        Check(database.CommitTransaction(true) == 0);
        database.EndTransaction();
        database.CloseDatabase();
    }
    const Files made = FilesOf(folder);
    auto stop = [&](uint64_t k) {
        PutBack(folder, made);
        platform_test::FaultPlan plan;
        plan.calls = platform_test::FAULT_FLUSH;
        plan.at = k;
        Check(Stopped(plan, [&](const platform_test::FaultPlan& p) {
                  CQuarnix database;
                  CQuarnix::Object o{}, b{}, gone{};
                  Check(database.OpenDatabase(work->replayControl.c_str()) == 0 &&
                        database.BeginTransaction(CQuarnix::SHARED, 1000) == 0 && database.OpenTable(1) == 0 &&
                        database.OpenTable(2) == 0 && database.NewObject(1, &o, 0) == 0 &&
                        database.AddObject(1, &o, 0) == 0 && database.ReadObject(1, 4, &o) == 0 &&
                        database.RewriteObject(1, &o) == 0 && database.DeleteObject(1, 5, &gone) == 0 &&
                        database.NewObject(2, &b, 0) == 0 && database.AddObject(2, &b, 0) == 0);
                  platform_test::SetFaultPlan(p);
                  database.CommitTransaction(true);
              }) == plan.exitCode);
    };
    for (uint64_t k = 1;; ++k) {
        Check(k < 60);
        stop(k);
        bool found = false;
        {
            CQuarnix database;
            CQuarnix::Object read{};
            Check(database.OpenDatabase(work->replayControl.c_str()) == 0 &&
                  database.BeginTransaction(CQuarnix::SHARED, 1000) == 0 && database.OpenTable(2) == 0);
            found = database.ReadObject(2, 7, CQuarnix::NO_LOCK, &read) == 0;
            database.EndTransaction();
            database.CloseDatabase();
        }
        if (!found) continue;
        stop(k);
        break;
    }
    work->replayFiles = FilesOf(folder);
}

void WriteSeed(const std::string& folder, const char* name, uint8_t selector, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> seed(1, selector);
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    WriteAll(folder + "/" + name, seed);
}

// The seeds of selector 5: both logs as the harness's databases leave them (the numbered one
// after a commit of its own), and each with its end of data 16 MiB past the file.
void WriteLogSeeds(const std::string& seeds) {
    for (const auto& [path, bytes] : work->replicaFiles) WriteAll(path, bytes);
    {
        CQuarnix database;
        Check(database.OpenDatabase(work->replicaControl.c_str()) == 0);
        CommitOne(database);
        database.CloseDatabase();
    }
    const std::vector<uint8_t> logs[] = {ReadAll(SingleLog()), ReadAll(NumberedLog())};
    for (uint8_t form = 0; form < 2; ++form) {
        std::vector<uint8_t> log(1, form);
        log.insert(log.end(), logs[form].begin(), logs[form].end());
        const std::string name = form ? "log-numbered" : "log-single";
        WriteSeed(seeds, name.c_str(), 5, log);
        if (log.size() >= 1 + 32) log[1 + 27] ^= 1;
        WriteSeed(seeds, (name + "-far-end").c_str(), 5, log);
    }
}

// The real files: the table file and the index file built from it, the memory file with the
// pending work, and (for seeds) both files stopped with whole journals and a control file.
void MakeFiles(const char* seeds) {
    std::unique_ptr<Table> shape = key_test::MakeTable(Layout().fields, Layout().indexes);
    Describe(*shape);
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= STORED; ++id)
        stored.push_back({id % 11 == 0 ? StoredEntry::DELETED : StoredEntry::STORED, ObjectOf(*shape, id)});
    work->tableHeader = WriteTableFile(work->folder.File("keys.qst"), *shape, stored);
    auto record = MakeRecord(work->folder.path);
    record->transactionNumber = TRANSACTION;
    {
        std::unique_ptr<Table> table = work->Open();
        Session s(record.get(), table.get());
        Check(s.Open(true) == 0);
        AddPending(s, *table);
    }
    work->indexFile = ReadAll(work->folder.File("keys.qsi"));
    work->memoryFile = ReadAll(work->folder.File("keys.qsm"));
    if (!seeds) return;
    std::filesystem::create_directories(seeds);
    WriteSeed(seeds, "index", 0, work->indexFile);
    WriteSeed(seeds, "memory", 1, work->memoryFile);

    // The flush of the pending work stopped after the index file's second flush (its journal
    // header stands on a whole journal), and the memory file stopped after its journal.
    platform_test::FaultPlan plan;
    plan.calls = platform_test::FAULT_FLUSH;
    plan.at = 2;
    Check(Stopped(plan, [&](const platform_test::FaultPlan& p) {
              std::unique_ptr<Table> table = work->Open();
              MarkAdded(*table);
              Session s(record.get(), table.get());
              Check(s.Open(false) == 0);
              platform_test::SetFaultPlan(p);
              FlushIndexChanges(*table, &work->tableHeader, &s.index, &s.memory, &s.manager, table->addedObjects,
                                       nullptr);
          }) == plan.exitCode);
    const std::vector<uint8_t> journaled = ReadAll(work->folder.File("keys.qsi"));
    WriteSeed(seeds, "index-journal", 0, journaled);
    // The same with one end word damaged: the old end of a journal cut short, which the
    // recovery would keep (a cut to it lengthened the file), and the end of the whole file.
    const struct {
        const char* name;
        const std::vector<uint8_t>* file;
        size_t at;
    } ends[] = {{"index-old-end", &journaled, 32}, {"index-end", &work->indexFile, 24}};
    for (const auto& e : ends) {
        std::vector<uint8_t> bytes = *e.file;
        if (e.file == &journaled) bytes.pop_back();
        const uint64_t far = 0x6F7741B9ull;
        if (bytes.size() >= e.at + 8) std::memcpy(bytes.data() + e.at, &far, 8);
        WriteSeed(seeds, e.name, 0, bytes);
    }
    WriteAll(work->folder.File("keys.qsi"), work->indexFile);
    WriteAll(work->folder.File("keys.qsm"), work->memoryFile);
    plan.calls = platform_test::FAULT_WRITE;
    Check(Stopped(plan, [&](const platform_test::FaultPlan& p) {
              std::unique_ptr<Table> table = work->Open();
              Session s(record.get(), table.get());
              Check(s.Open(false) == 0);
              platform_test::SetFaultPlan(p);
              uint64_t pending = 0;
              s.manager.DeleteObjectRecord(&s.memory, STORED + 7, &pending);
          }) == plan.exitCode);
    WriteSeed(seeds, "memory-journal", 1, ReadAll(work->folder.File("keys.qsm")));
    WriteAll(work->folder.File("keys.qsm"), work->memoryFile);

    {
        CQuarnix database;
        Check(database.CreateDatabase(work->control.c_str()) == 0);
        database.CloseDatabase();
    }
    WriteSeed(seeds, "control", 2, ReadAll(work->folder.File("db.qsc")));
    const std::vector<uint8_t> table = ReadAll(work->folder.File(TABLE_FILE));
    WriteSeed(seeds, "table", 3, table);
    // The table file with one field damaged each: a flipped bit of the first deleted ID, record
    // sizes of 4 GiB, a field offset outside the object and a deleted count the list lacks.
    const struct {
        const char* name;
        size_t at;
        uint64_t value;
        size_t width;
    } damaged[] = {{"table-first-deleted", 40, 3 | (1ull << 36), 8},
                   {"table-record-sizes", 20, 0xFFFFFFF0FFFFFF00ull, 8},
                   {"table-field-offset", 176 + 56 + 4, 0x04000000, 4},
                   {"table-deleted-count", 48, 2, 8}};
    for (const auto& d : damaged) {
        std::vector<uint8_t> bytes = table;
        if (bytes.size() >= d.at + d.width) std::memcpy(bytes.data() + d.at, &d.value, d.width);
        WriteSeed(seeds, d.name, 3, bytes);
    }
    // The same table beside a dead member's block (selector 129 = 3 + 7 * 18), as it is and with
    // its header's schema size changed (the table cannot be opened: its entry waits).
    WriteSeed(seeds, "table-replay", 129, table);
    std::vector<uint8_t> unopened = table;
    if (unopened.size() > 12) unopened[12] ^= 8;
    WriteSeed(seeds, "table-replay-schema", 129, unopened);
    WriteLogSeeds(seeds);
    // The index file of the table of selector 3, as built.
    for (const auto& [path, bytes] : work->tableFiles)
        if (path == work->folder.File("tables/parts.qsi")) WriteSeed(seeds, "table-index", 6, bytes);
}

} // namespace

// Freed memory waits in the address sanitizer's quarantine before it is reused.  16 MiB of it
// (instead of 256) still keeps what an input frees poisoned for dozens of inputs after it, and
// reused memory spares each input the page faults of fresh memory, which were half its time.
// ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    work = new Work;
    work->control = Wide(work->folder.File("db.qsc"));
    std::atexit(RemoveMutexes);
    MakeTableDatabase();
    MakeReplayDatabase();
    MakeReplica();
    MakeFiles(std::getenv("QUARN_FUZZ_SEEDS"));
    HoldMutexes();
    LimitFileSize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 7) {
        case 0:
            FuzzIndexFile(data + 1, size - 1);
            break;
        case 1:
            FuzzMemoryFile(data + 1, size - 1);
            break;
        case 2:
            FuzzControlFile(data + 1, size - 1);
            break;
        case 3:
            FuzzTableFile(data + 1, size - 1, data[0] >= 128);
            break;
        case 4:
            FuzzLogBlock(data + 1, size - 1);
            break;
        case 5:
            FuzzLogFile(data + 1, size - 1);
            break;
        default:
            FuzzTableIndexFile(data + 1, size - 1);
            break;
    }
    return 0;
}
