// Building the index file from the table file: fixed and variable records, deleted and unused
// IDs, multi-entry indexes, the failures that leave the file empty and closed, and a build that
// is cut off by a process stop at every write.
#include "core/result.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace {

using namespace ixf_test;
using key_test::Astr;
using key_test::Fixed;
using key_test::Rows;

// Builds index files with OpenIndexFile from table files written for each test and compares the
// result with a model computed from the same objects. Write stores the table file, opens the table
// and fills the model; Open runs the build; ExpectModel or ExpectEmptyAndClosed then judges the
// file on disk. Write therefore has to come before Open, and it needs its model whenever
// ExpectModel follows. The failure tests spoil entries, the schema or bytes of the file first, and
// the last test runs the build in child processes that end at a chosen write.
TableLayout FixedTable(uint32_t flags = 0) {
    return {{{Q::UINT32}, {Q::UINT16}},
            {{Q::B_TREE, {{0, 0}, {-1, 0}}}, {Q::B_TREE, {{1, Q::DESCENDING}, {-1, 0}}}},
            flags};
}

// A variable-key index on a text and a multi-entry index on the rows of a sub-table.
TableLayout VariableTable(uint32_t flags = 0) {
    // Field numbers run on into the sub-table: 0 to 2 are the table's own fields and 3 is the
    // column of its rows, so the second index gets one key per row. Segment -1 is the object ID,
    // which keeps the keys of two objects with the same text apart.
    return {{{Q::UINT32}, {Q::ASTR}, {Q::SUB_TABLE, {{Q::UINT32}}}},
            {{Q::B_TREE, {{1, 0}, {-1, 0}}}, {Q::B_TREE, {{3, 0}, {-1, 0}, {-2, 0}}}},
            flags};
}

// The second field is three times the value, cut to 16 bits: value 16 gives 48. Both indexes thus
// get different but predictable keys from one number.
std::vector<uint8_t> FixedObject(Table& table, uint64_t id, uint32_t value) {
    return key_test::MakeObject(table, {Fixed<uint32_t>(value), Fixed<uint16_t>(uint16_t(value * 3))}, id);
}

// The first field repeats the object ID; each number in rows becomes one row of the sub-table with
// a single column. An empty list gives an object without rows.
std::vector<uint8_t> VariableObject(Table& table, uint64_t id, const std::string& text,
                                    std::vector<uint32_t> rows) {
    std::vector<std::vector<Value>> r;
    for (uint32_t v : rows) r.push_back({Fixed<uint32_t>(v)});
    return key_test::MakeObject(table, {Fixed<uint32_t>(uint32_t(id)), Astr(text), Rows(r)}, id);
}

// Holds one table with its expected index content. A test may call Write several times; each call
// replaces the layout, entries, header, table and model together, so they keep describing the same
// table file.
class IndexBuildTest : public ::testing::Test {
protected:
    // Writes the table file, opens the table and builds the model of what the indexes must hold.
    void Write(const TableLayout& tableLayout, const std::vector<StoredEntry>& stored,
               bool withModel = true) {
        layout = tableLayout;
        entries = stored;
        // The file is written through a table of its own; the table under test is opened from the
        // finished file afterwards.
        std::unique_ptr<Table> writer = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        tableHeader = WriteTableFile(folder.File("keys.qst"), *writer, entries);
        table = OpenTable(layout, folder);
        model = std::make_unique<Model>(*table);
        // An object's ID is its position plus one, so deleted and unused entries add nothing to
        // the model but still use up an ID. Spoiled entries are written with withModel false, as
        // no valid keys need to be computed from them.
        for (size_t i = 0; i < entries.size() && withModel; ++i)
            if (entries[i].kind == StoredEntry::STORED)
                model->Add(ObjectEntries(*table, entries[i].object, i + 1));
    }
    // Returns the result of OpenIndexFile; the index file's handle ends up in the table. A result
    // of 0 alone does not mean that a file is open: without create, an empty file also gives 0 and
    // leaves the handle invalid. The table header is passed as a copy, so the call cannot change
    // the one kept for later opens.
    uint64_t Open(bool create, bool passHeader = false) {
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        TableHeader_tag copy = tableHeader;
        return OpenIndexFile(*table, passHeader ? &copy : nullptr, &header, &manager, create);
    }
    // Reads the index file by its path instead of through the open handle. Besides the entries of
    // each index it requires both journal ends to be zero and the file to stop exactly at the end
    // its header names, so leftovers of the build are noticed too.
    void ExpectModel() {
        const FileState state = ReadIndexFile(folder.File("keys.qsi"), record.get(), table.get());
        EXPECT_EQ(state.header.pageSize, IndexFilePageSize(table->indexCount, table->schema));
        EXPECT_EQ(state.header.journalNewEnd, 0u);
        EXPECT_EQ(state.header.journalEnd, 0u);
        EXPECT_EQ(state.size, state.header.fileEnd);
        for (uint32_t i = 0; i < table->indexCount; ++i)
            EXPECT_EQ(state.indexes[i], model->indexes[i]) << "index " << i;
    }
    // file_size throws when the file is missing, so this also requires that the failed build left
    // a file of length zero rather than none.
    void ExpectEmptyAndClosed() {
        EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
        EXPECT_EQ(std::filesystem::file_size(folder.File("keys.qsi")), 0u);
    }

    // Must stay in front of record, whose initializer reads folder.path: members are initialized
    // in the order of their declaration.
    Folder folder{"build"};
    std::unique_ptr<MetaData> record = MakeRecord(folder.path);
    TableLayout layout;
    std::vector<StoredEntry> entries;
    std::unique_ptr<Table> table;
    TableHeader_tag tableHeader{};
    std::unique_ptr<Model> model;
};

TEST_F(IndexBuildTest, FixedRecordsSkipDeletedAndUnusedIds) {
    std::unique_ptr<Table> shape = key_test::MakeTable(FixedTable().fields, FixedTable().indexes);
    // Of the IDs 1 to 40, 7, 14, 21, 28 and 35 are deleted and 11, 22 and 33 unused. The values id
    // * 37 % 17 repeat, for example 3 for both ID 1 and ID 18, so only the object-ID segment tells
    // such keys apart.
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= 40; ++id) {
        if (id % 7 == 0)
            stored.push_back({StoredEntry::DELETED, {}});
        else if (id % 11 == 0)
            stored.push_back({StoredEntry::UNUSED, {}});
        else
            stored.push_back({StoredEntry::STORED, FixedObject(*shape, id, uint32_t(id * 37 % 17))});
    }
    for (bool passHeader : {false, true}) {
        SCOPED_TRACE(passHeader ? "header passed" : "header read");
        Write(FixedTable(), stored);
        // Without this the second pass would find the index file built by the first and would not
        // test a build.
        std::filesystem::remove(folder.File("keys.qsi"));
        ASSERT_EQ(Open(true, passHeader), 0u);
        ASSERT_NE(table->indexFile, INVALID_HANDLE_VALUE);
        ExpectModel();
        // 40 IDs less 5 deleted and 3 unused leave 32 entries; no ID up to 40 is a multiple of
        // both 7 and 11, so none is subtracted twice.
        EXPECT_EQ(model->indexes[0].size(), 40u - 5 - 3);
    }
}

TEST_F(IndexBuildTest, VariableRecordsAndMultiEntryIndexes) {
    for (uint32_t flags : {0u, uint32_t{Q::USE_64BIT_OBJECT_IDS}}) {
        SCOPED_TRACE(flags ? "64-bit IDs" : "32-bit IDs");
        std::unique_ptr<Table> shape =
            key_test::MakeTable(VariableTable(flags).fields, VariableTable(flags).indexes, flags);
        std::vector<StoredEntry> stored;
        for (uint64_t id = 1; id <= 30; ++id) {
            if (id % 9 == 0) {
                stored.push_back({StoredEntry::DELETED, {}});
                continue;
            }
            // The number of rows is id % 4: ID 7 gets the rows 70, 71 and 72 and the text
            // "word0xx", while ID 8 gets no rows. The texts share prefixes and differ in length,
            // yet no two of the 30 IDs get the same one.
            std::vector<uint32_t> rows;
            for (uint64_t r = 0; r < id % 4; ++r) rows.push_back(uint32_t(id * 10 + r));
            stored.push_back(
                {StoredEntry::STORED,
                 VariableObject(*shape, id, "word" + std::to_string(id * 13 % 7) + std::string(id % 5, 'x'),
                                rows)});
        }
        Write(VariableTable(flags), stored);
        std::filesystem::remove(folder.File("keys.qsi"));
        ASSERT_EQ(Open(true), 0u);
        ExpectModel();
        // Objects without rows have no multi-entry key; the others one per row.
        size_t rows = 0;
        // The remainders of 1 to 30 add up to 45; the deleted IDs 9, 18 and 27 would have given 1,
        // 2 and 3, so 39 keys are expected.
        for (uint64_t id = 1; id <= 30; ++id) rows += id % 9 ? id % 4 : 0;
        EXPECT_EQ(model->indexes[1].size(), rows);
        // The handle is closed and its field reset together, so that the table holds no closed
        // handle when the next pass replaces it.
        CloseDataFile(table->indexFile);
        table->indexFile = INVALID_HANDLE_VALUE;
    }
}

TEST_F(IndexBuildTest, ManyObjectsMakeDeepTrees) {
    std::unique_ptr<Table> shape = key_test::MakeTable(VariableTable().fields, VariableTable().indexes);
    // A fixed seed gives the same texts and rows on every run, so a failure can be repeated. Texts
    // have 1 to 30 letters, and two rows per object make 1200 entries in the second index.
    std::mt19937 random(5);
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= 600; ++id) {
        std::string text(1 + random() % 30, 'a');
        for (char& c : text) c = char('a' + random() % 26);
        stored.push_back({StoredEntry::STORED,
                          VariableObject(*shape, id, text, {uint32_t(random()), uint32_t(random())})});
    }
    Write(VariableTable(), stored);
    ASSERT_EQ(Open(true), 0u);
    ExpectModel();
}

struct BuildFault {
    const char* name;
    bool variable;
    // Changes the entries (or the table) so that the build fails.
    std::function<void(std::vector<StoredEntry>&, Table&)> spoil;
    // The result of the build; 0 marks a change that the build accepts.
    uint64_t expected;
};

TEST_F(IndexBuildTest, FailuresLeaveTheFileEmptyAndClosed) {
    // Indexes into the entries are one less than the object ID, so this clears the two signature
    // bytes of object 4.
    auto zeroSignature = [](std::vector<StoredEntry>& e, Table&) { e[3].object[0] = e[3].object[1] = 0; };
    auto zeroLength = [](std::vector<StoredEntry>& e, Table&) { e[3].object.clear(); };
    // Byte 2 comes right after the signature and belongs to the stored ID, so the record of object
    // 6 no longer names the ID it is filed under.
    auto wrongId = [](std::vector<StoredEntry>& e, Table&) { e[5].object[2] ^= 0x40; };
    auto duplicate = [](std::vector<StoredEntry>& e, Table&) { e[6].object = e[2].object; };
    // A zero signature stops the build only for fixed records; with the variable layout the same
    // change is expected to succeed.
    const BuildFault faults[] = {
        {"ZeroSignatureFixed", false, zeroSignature, WindowsResult(ERROR_BUSY)},
        {"ZeroSignatureVariable", true, zeroSignature, 0},
        {"ZeroLengthVariable", true, zeroLength, WindowsResult(ERROR_BUSY)},
        {"WrongStoredIdFixed", false, wrongId, EngineResult(ENGINE_CORRUPT_TABLE)},
        {"WrongStoredIdVariable", true, wrongId, EngineResult(ENGINE_CORRUPT_TABLE)},
        // The same record under two IDs: the ID check stops it first.
        {"RecordOfAnotherId", false, duplicate, EngineResult(ENGINE_CORRUPT_TABLE)},
    };
    for (const BuildFault& f : faults) {
        SCOPED_TRACE(f.name);
        const TableLayout tableLayout = f.variable ? VariableTable() : FixedTable();
        std::unique_ptr<Table> shape = key_test::MakeTable(tableLayout.fields, tableLayout.indexes);
        std::vector<StoredEntry> stored;
        for (uint64_t id = 1; id <= 8; ++id)
            stored.push_back({StoredEntry::STORED,
                              f.variable ? VariableObject(*shape, id, "t" + std::to_string(id), {1, 2})
                                         : FixedObject(*shape, id, uint32_t(id))});
        // Copied before spoil runs, because the sound entries are needed again for the rebuild.
        const std::vector<StoredEntry> good = stored;
        f.spoil(stored, *shape);
        std::filesystem::remove(folder.File("keys.qsi"));
        Write(tableLayout, stored, false);
        EXPECT_EQ(Open(true), f.expected);
        if (f.expected == 0) continue;
        ExpectEmptyAndClosed();
        // For this result the caller also gets a text in the record, which has to name the table.
        if (f.expected == WindowsResult(ERROR_BUSY)) {
            ASSERT_NE(record->errorText, nullptr);
            EXPECT_NE(std::u16string(record->errorText).find(u"keys"), std::u16string::npos);
        }
        // Without create the empty file is left alone; once the table file is sound the next
        // open with create builds it.
        EXPECT_EQ(Open(false), 0u);
        ExpectEmptyAndClosed();
        // The index file is not removed here: the rebuild has to start from the empty file that
        // the failure left.
        Write(tableLayout, good);
        EXPECT_EQ(Open(true), 0u);
        ExpectModel();
        CloseDataFile(table->indexFile);
        table->indexFile = INVALID_HANDLE_VALUE;
    }
}

// Does the steps of Write by hand, because the schema has to change after the table is opened and
// before the index is built. No model is needed, as each case must fail.
TEST_F(IndexBuildTest, IndexFailuresLeaveTheFileEmptyAndClosed) {
    struct Case {
        const char* name;
        TableLayout layout;
        std::vector<std::vector<Value>> objects;
        std::function<void(Q::Schema&)> change; // applied to the open table's schema
        uint64_t expected;
    };
    auto same = [](Q::Schema&) {};
    const Case cases[] = {
        // Two objects with the same key in an index without an object-ID segment.
        {"DuplicateKey",
         {{{Q::UINT32}}, {{Q::B_TREE, {{0, 0}}}}},
         {{Fixed<uint32_t>(4)}, {Fixed<uint32_t>(4)}},
         same,
         EngineResult(ENGINE_DUPLICATE_KEY)},
        // A single-entry index on a sub-table field of an object without rows gives no key.
        {"NoKeyInSingleEntryIndex",
         VariableTable(),
         {{Fixed<uint32_t>(1), Astr("a"), Rows({})}},
         [](Q::Schema& s) { s.indexes[1].flags &= ~Q::MULTI_ENTRY; },
         EngineResult(ENGINE_NO_CURRENT_OBJECT)},
        {"UnknownKind",
         {{{Q::UINT32}}, {{Q::B_TREE, {{0, 0}, {-1, 0}}}}},
         {{Fixed<uint32_t>(1)}},
         [](Q::Schema& s) { s.indexes[0].type = 9; },
         EngineResult(ENGINE_INVALID_INDEX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Table> shape = key_test::MakeTable(c.layout.fields, c.layout.indexes);
        std::vector<StoredEntry> stored;
        for (size_t i = 0; i < c.objects.size(); ++i)
            stored.push_back({StoredEntry::STORED, key_test::MakeObject(*shape, c.objects[i], i + 1)});
        std::filesystem::remove(folder.File("keys.qsi"));
        layout = c.layout;
        std::unique_ptr<Table> writer = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        tableHeader = WriteTableFile(folder.File("keys.qst"), *writer, stored);
        table = OpenTable(layout, folder);
        // The table file was written with the unchanged layout, so the failure can come only from
        // the index definition or from the keys.
        c.change(*table->schema);
        EXPECT_EQ(Open(true), c.expected);
        ExpectEmptyAndClosed();
    }
}

TEST_F(IndexBuildTest, RecordsOutsideTheRecordsAreaAreCorrupt) {
    std::unique_ptr<Table> shape = key_test::MakeTable(FixedTable().fields, FixedTable().indexes);
    std::vector<StoredEntry> stored;
    for (uint64_t id = 1; id <= 4; ++id)
        stored.push_back({StoredEntry::STORED, FixedObject(*shape, id, uint32_t(id))});
    Write(FixedTable(), stored);
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(Wide(folder.File("keys.qst")).c_str(), OPEN_EXISTING, &h), 0u);
    // Entries of the object-ID table are 12 bytes apart and begin with the 8-byte offset of the
    // record. The entry at index 2 is saved here, since the last case needs a sound table again.
    uint64_t original = 0;
    ASSERT_EQ(ReadFileAt(h, tableHeader.objectIdBase + 12 * 2, &original, 8), 0u);
    // The offsets lie in front of the records, exactly at their end, two bytes before the end
    // where no whole record fits, and far beyond the file.
    for (uint64_t offset :
         {uint64_t{8}, tableHeader.recordsEnd, tableHeader.recordsEnd - 2, uint64_t{1} << 40}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(WriteFileAt(h, tableHeader.objectIdBase + 12 * 2, &offset, 8), 0u);
        std::filesystem::remove(folder.File("keys.qsi"));
        EXPECT_EQ(Open(true), EngineResult(ENGINE_CORRUPT_TABLE));
        ExpectEmptyAndClosed();
    }
    // More issued IDs than the object-ID table holds.
    ASSERT_EQ(WriteFileAt(h, tableHeader.objectIdBase + 12 * 2, &original, 8), 0u);
    // A byte offset serves as a count that is surely too large: at 12 bytes an entry, that many
    // IDs would take twelve times the space in front of the records.
    const uint64_t issued = tableHeader.recordsStart;
    ASSERT_EQ(WriteFileAt(h, 32, &issued, 8), 0u);
    // The passed header must carry the same count as the file, because the open below uses the
    // passed one.
    tableHeader.objectIdsIssued = issued;
    std::filesystem::remove(folder.File("keys.qsi"));
    EXPECT_EQ(Open(true, true), EngineResult(ENGINE_CORRUPT_TABLE));
    CloseHandle(h);
}

// A build stopped by the end of its process at every write and flush: the next open without
// create finds no index file (or the whole one), and with create builds the whole index.
TEST_F(IndexBuildTest, BuildStoppedAtEveryWrite) {
    std::unique_ptr<Table> shape = key_test::MakeTable(FixedTable().fields, FixedTable().indexes);
    std::vector<StoredEntry> stored;
    // More objects than one leaf holds, so that the build splits pages.
    for (uint64_t id = 1; id <= 90; ++id)
        stored.push_back({StoredEntry::STORED, FixedObject(*shape, id, uint32_t(id * 7919 % 1000))});
    Write(FixedTable(), stored);
    // Each child opens the table for itself, and the loop opens it anew after each child. The
    // model made by Write stays and serves all later comparisons.
    table.reset();
    // With 0 the child runs to the end and exits with 0; with k from 1 on it is ended at its k-th
    // write and exits with 86.
    auto childBuild = [&](uint64_t k) { return RunOpen(folder, layout, true, k); };
    std::filesystem::remove(folder.File("keys.qsi"));
    ASSERT_EQ(childBuild(0), 0);
    // Must follow the complete run, which leaves its number of writes in the folder; that number
    // bounds the loop.
    const uint64_t total = FlushWrites(folder);
    ASSERT_GT(total, 3u);
    bool sawComplete = false;
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        std::filesystem::remove(folder.File("keys.qsi"));
        ASSERT_EQ(childBuild(k), 86);
        table = OpenTable(layout, folder);
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        ASSERT_EQ(OpenIndexFile(*table, nullptr, &header, &manager, false), 0u);
        // The open returns 0 either way, so the handle alone tells whether a finished index file
        // was found.
        const bool complete = table->indexFile != INVALID_HANDLE_VALUE;
        if (complete) {
            ExpectModel();
        } else {
            EXPECT_EQ(std::filesystem::file_size(folder.File("keys.qsi")), 0u);
        }
        // Once the header that marks the build complete was written, every later stop leaves it.
        EXPECT_TRUE(complete || !sawComplete);
        sawComplete = sawComplete || complete;
        if (!complete) {
            // Builds over the remains of the stopped build, with the same table and manager that
            // have just found no index.
            ASSERT_EQ(OpenIndexFile(*table, nullptr, &header, &manager, true), 0u);
            ExpectModel();
        }
        table.reset();
    }
    // Without this, a build that never marks its file complete before the last stop would pass the
    // loop.
    EXPECT_TRUE(sawComplete);
}

} // namespace
