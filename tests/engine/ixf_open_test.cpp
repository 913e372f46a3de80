// Opening the index file: the page-size rule, the cases that leave no file open, the header
// checks, and the failures of the open that must be reported.
#include "core/result.h"
#include "core_test_util.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace ixf_test;
using key_test::Fixed;

// ----- the page-size rule ------------------------------------------------------------------------

struct DescriptorSpec {
    uint8_t type;
    uint32_t length;           // key words (trees)
    uint16_t binaryLength = 0; // list kinds
    uint16_t maxObjects = 0;   // list kinds
};

// One row of the page-size table: the indexes, the schema flags, and the page size in bytes that
// IndexFilePageSize must return, with 0 for a schema that has no index.
struct PageSizeCase {
    const char* name;
    std::vector<DescriptorSpec> indexes;
    uint32_t flags;
    uint32_t expected;
};

// Turns a row into schema records and asks IndexFilePageSize for the size. The schema only points
// into the records vector, so the vector has to stay alive and unresized until the call returns.
uint32_t PageSizeOf(const PageSizeCase& c) {
    std::vector<Q::SchemaIndex> records(c.indexes.size());
    for (size_t i = 0; i < c.indexes.size(); ++i) {
        records[i].type = c.indexes[i].type;
        // List kinds are described by the prefix length and the object limit, tree kinds by their
        // key words. Each kind gets only its own fields, so the others keep their defaults and
        // cannot add to the result unnoticed.
        if (c.indexes[i].type == Q::A_LIST || c.indexes[i].type == Q::W_LIST) {
            records[i].binaryLength = c.indexes[i].binaryLength;
            records[i].maxObjects = c.indexes[i].maxObjects;
        } else {
            records[i].length = c.indexes[i].length;
        }
    }
    Q::Schema schema{};
    schema.flags = c.flags;
    schema.indexTotal = static_cast<uint16_t>(records.size());
    schema.indexes = records.data();
    return IndexFilePageSize(static_cast<uint32_t>(records.size()), &schema);
}

TEST(IndexFilePageSize, FollowsTheRuleForEveryRow) {
    const uint32_t W = Q::USE_64BIT_OBJECT_IDS;
    // In these rows T = ((sum of key words or list prefixes + 2) x 200, or x 400 with 64-bit IDs,
    // + 20) / index count. The page is the first power of two that holds both T and 16 x count +
    // 80, at most 2^30. The wide list has prefix 0, so T = 2 x 200 + 20 = 420 and the page is 512.
    // In 32 bits the huge key length plus 2 would wrap to 1, and T = 420 would also give 512
    // instead of the cap.
    const PageSizeCase cases[] = {
        // T = (4 x 200 + 20) / 1 = 820.
        {"OneTwoWordBTree32BitIds", {{Q::B_TREE, 2}}, 0, 1024},
        // 16 x 3 + 80 = 128; T = (11 x 400 + 20) / 3 = 1473.
        {"ThreeIndexesOf2And3And4Words64BitIds", {{Q::B_TREE, 2}, {Q::B_TREE, 3}, {Q::B_TREE, 4}}, W, 2048},
        // Only the prefix counts: T = (10 x 400 + 20) / 1 = 4020, not the object limit's 2^28.
        {"ListIndexWithMaxObjects10", {{Q::A_LIST, 0, 8, 10}}, W, 4096},
        {"WideListOnlyObjectLimit", {{Q::W_LIST, 0, 0, 63}}, 0, 512},
        // 16 x 40 + 80 = 720 rules over T = (42 x 200 + 20) / 40 = 210.
        {"FortyOneWordIndexes", std::vector<DescriptorSpec>(40, DescriptorSpec{Q::B_TREE, 1}), 0, 1024},
        // A key-length word near 2^32 needs 64-bit arithmetic and stops at 2^30.
        {"HugeKeyLengthStopsAt2To30", {{Q::S_TREE, 0xFFFFFFFFu}}, W, 1u << 30},
        // T = (12 x 200 + 20) / 2 = 1210.
        {"SpatialAndTemporal", {{Q::S_TREE, 6}, {Q::T_TREE, 4}}, 0, 2048},
        {"NoIndexes", {}, 0, 0},
    };
    for (const PageSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t size = PageSizeOf(c);
        EXPECT_EQ(size, c.expected);
        // Size 0 means that there is no index file, and ValidIndexPageSize rejects 0, so the row
        // without indexes stops here.
        if (size) {
            // The header area is always exactly one page.
            EXPECT_EQ(IndexHeaderArea(static_cast<uint32_t>(c.indexes.size()), size), size);
            EXPECT_TRUE(ValidIndexPageSize(size));
        }
    }
}

// A stored size must be a power of two from 64 to 2^30, both ends included. 96 and 1000 lie in the
// range but are no powers of two; 32 and 2^31 are powers of two outside it.
TEST(IndexFilePageSize, StoredSizeCheck) {
    for (uint32_t size : {64u, 128u, 4096u, 1u << 30}) EXPECT_TRUE(ValidIndexPageSize(size)) << size;
    for (uint32_t size : {0u, 32u, 63u, 96u, 1000u, 1u << 31, 0xFFFFFFFFu})
        EXPECT_FALSE(ValidIndexPageSize(size)) << size;
}

// ----- opening ---------------------------------------------------------------------------------

TableLayout TwoFixedIndexes() {
    return {{{Q::UINT32}, {Q::UINT32}},
            {{Q::B_TREE, {{0, 0}, {-1, 0}}}, {Q::B_TREE, {{1, Q::DESCENDING}, {-1, 0}}}}};
}

// Makes objects with the IDs 1 to count. The first field is i * 7 % 13, which gives 7, 1, 8, 2, 9
// for five objects: the values are distinct for counts below 13 but not in ID order, so an index
// on that field has to sort. The second field equals the ID.
std::vector<StoredEntry> SomeObjects(Table& table, int count) {
    std::vector<StoredEntry> entries;
    for (int i = 1; i <= count; ++i)
        entries.push_back(
            {StoredEntry::STORED,
             key_test::MakeObject(table, {Fixed<uint32_t>(i * 7 % 13), Fixed<uint32_t>(i)}, i)});
    return entries;
}

// Each test starts with a table file of five objects and no index file, so the first Open with
// create has to build one. The folder is declared first and is therefore destroyed last, after the
// table that uses its files.
class IndexFileOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        record = MakeRecord(folder.path);
        // The table file first (written through a record of its own), then the table over it.
        std::unique_ptr<Table> writer = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        tableHeader = WriteTableFile(folder.File("keys.qst"), *writer, SomeObjects(*writer, 5));
        table = OpenTable(layout, folder);
    }

    std::string IndexPath() const { return folder.File("keys.qsi"); }
    bool IndexExists() const { return std::filesystem::exists(IndexPath()); }
    uint64_t Open(bool create, IndexFileHeader_tag* header, AtomicManager* manager) {
        return OpenIndexFile(*table, nullptr, header, manager, create);
    }
    // Writes bytes over the index file at offset (the file must exist).
    void Patch(uint64_t offset, const void* bytes, uint32_t count) {
        // The patch goes through a handle of its own, which is closed before the next open. A
        // failed ASSERT leaves only this helper, not the test that called it.
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(Wide(IndexPath()).c_str(), OPEN_EXISTING, &h), 0u);
        ASSERT_EQ(WriteFileAt(h, offset, bytes, count), 0u);
        CloseHandle(h);
    }
    // Resetting the handle matters as much as closing it: with a handle in the table,
    // OpenIndexFile goes straight to the header instead of opening the path again. Calling this
    // with nothing open does nothing.
    void CloseIndex() {
        if (table->indexFile != INVALID_HANDLE_VALUE) CloseDataFile(table->indexFile);
        table->indexFile = INVALID_HANDLE_VALUE;
    }

    Folder folder{"open"};
    TableLayout layout = TwoFixedIndexes();
    std::unique_ptr<MetaData> record;
    std::unique_ptr<Table> table;
    TableHeader_tag tableHeader{};
};

bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

TEST_F(IndexFileOpenTest, TableWithoutIndexesCreatesNothing) {
    Table bare(0);
    // The name comes from malloc to match the std::free that MissingIndexFolder uses on a table's
    // name. sizeof counts bytes and includes the terminator, so four letters take 10 bytes.
    bare.name = static_cast<char16_t*>(std::malloc(sizeof(u"keys")));
    std::memcpy(bare.name, u"keys", sizeof(u"keys"));
    AtomicManager manager(record.get(), &bare);
    IndexFileHeader_tag header;
    // The fill pattern makes the later zero check meaningful: it passes only if OpenIndexFile
    // itself cleared the header, even though it had no file to read.
    std::memset(&header, 0xAB, sizeof header);
    EXPECT_EQ(OpenIndexFile(bare, nullptr, &header, &manager, true), 0u);
    EXPECT_TRUE(AllZero(&header, sizeof header));
    EXPECT_EQ(bare.indexFile, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IndexExists());
}

TEST_F(IndexFileOpenTest, MissingFileWithoutCreateLeavesNothingOpen) {
    AtomicManager manager(record.get(), table.get());
    // A leftover root from earlier use. The open must reset it to 0 even when it finds no file, or
    // the manager would go on pointing at a page that does not exist.
    manager.indexRoots[0] = 99;
    IndexFileHeader_tag header;
    std::memset(&header, 0xAB, sizeof header);
    EXPECT_EQ(Open(false, &header, &manager), 0u);
    EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(AllZero(&header, sizeof header));
    EXPECT_EQ(manager.indexRoots[0], 0u);
    EXPECT_FALSE(IndexExists());
}

TEST_F(IndexFileOpenTest, MissingIndexFolder) {
    // A table whose index folder does not exist: nothing without create, code 3 with it.
    const std::u16string missing = Wide(folder.path + "nowhere/");
    // Name and folder share one block: "keys", a terminator, then the folder path. The folder
    // therefore starts at character 5, four letters plus the terminator.
    std::u16string buffer = u"keys";
    buffer.push_back(0);
    buffer += missing;
    std::free(table->name);
    // The extra zeroed character ends the folder path, because the copy below brings only the
    // terminator that follows the name.
    table->name = static_cast<char16_t*>(std::calloc(buffer.size() + 1, sizeof(char16_t)));
    std::memcpy(table->name, buffer.data(), buffer.size() * sizeof(char16_t));
    table->indexFolder = table->name + 5;
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag header{};
    // Without create a missing folder counts as a missing file: success with nothing open. With
    // create the file cannot be made, so the same condition becomes an error.
    EXPECT_EQ(Open(false, &header, &manager), 0u);
    EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(true, &header, &manager), WindowsResult(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
}

TEST_F(IndexFileOpenTest, OtherOpenFailuresAreReported) {
    // A folder where the file should be: the open fails with something other than "missing".
    std::filesystem::create_directory(IndexPath());
    for (bool create : {false, true}) {
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        const uint64_t r = Open(create, &header, &manager);
        EXPECT_EQ(r, WindowsResult(ERROR_ACCESS_DENIED)) << "create " << create;
        EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
        ASSERT_NE(record->errorText, nullptr);
        EXPECT_NE(std::u16string(record->errorText).find(u"keys.qsi"), std::u16string::npos);
    }
}

TEST_F(IndexFileOpenTest, EmptyFileIsMissingWithoutCreateAndBuiltWithIt) {
    { std::ofstream(IndexPath()).flush(); }
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag header{};
    // Without create an empty file gives the same answer as a missing one, but it stays on disk
    // with its size of 0.
    EXPECT_EQ(Open(false, &header, &manager), 0u);
    EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::filesystem::file_size(IndexPath()), 0u);

    EXPECT_EQ(Open(true, &header, &manager), 0u);
    ASSERT_NE(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::memcmp(header.magic, "QRNI", 4), 0);
    EXPECT_EQ(header.pageSize, IndexFilePageSize(2, table->schema));
    // Bytes 32 to 79 of the 80-byte header are the journal words, the same range that the flush
    // tests check. They are zero once the build has been committed.
    EXPECT_TRUE(AllZero(reinterpret_cast<uint8_t*>(&header) + 32, 48));
    EXPECT_NE(manager.indexRoots[0], 0u);
    EXPECT_NE(manager.indexRoots[1], 0u);
    // The recorded end equals the real size, so a finished build leaves no extra bytes behind the
    // last page.
    EXPECT_EQ(std::filesystem::file_size(IndexPath()), header.fileEnd);
}

// A file whose header never reached the disk (a power loss kept the size that a build's first
// writes gave it, shorter or longer than the header, but none of its bytes): an unfinished
// build, left empty and closed without create and built afresh with it; a zero byte more or
// less is no matter, but one byte that is not zero is damage.
TEST_F(IndexFileOpenTest, AFileOfZerosIsAnUnfinishedBuild) {
    // 40 is shorter than the 80-byte header, 80 is exactly the header, and 112 adds 16 bytes for
    // each of the two indexes. The larger sizes reach well past that.
    for (const size_t size : {40, 80, 112, 512, 4096}) {
        SCOPED_TRACE(size);
        // The file is written anew in each round, because the round without create truncates it to
        // 0 and the round with create builds a real index in it.
        for (const bool create : {false, true}) {
            { std::ofstream(IndexPath(), std::ios::binary) << std::string(size, '\0'); }
            AtomicManager manager(record.get(), table.get());
            IndexFileHeader_tag header{};
            EXPECT_EQ(Open(create, &header, &manager), 0u);
            if (!create) {
                EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
                EXPECT_EQ(std::filesystem::file_size(IndexPath()), 0u);
                continue;
            }
            ASSERT_NE(table->indexFile, INVALID_HANDLE_VALUE);
            EXPECT_EQ(std::memcmp(header.magic, "QRNI", 4), 0);
            EXPECT_NE(manager.indexRoots[0], 0u);
            EXPECT_EQ(std::filesystem::file_size(IndexPath()), header.fileEnd);
            // The table is shared by all rounds, so a handle kept here would make the next open
            // skip the path and its check for zeros.
            CloseIndex();
        }
    }
    std::string damaged(512, '\0');
    // Byte 100 lies behind the 80-byte header, so the test for zeros has to look further than the
    // header. One such byte turns the file into damage, which is reported even with create, and
    // the file keeps its 512 bytes.
    damaged[100] = 1;
    { std::ofstream(IndexPath(), std::ios::binary) << damaged; }
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag header{};
    EXPECT_EQ(Open(true, &header, &manager), EngineResult(ENGINE_CORRUPT_INDEX_FILE));
    EXPECT_EQ(std::filesystem::file_size(IndexPath()), 512u);
}

TEST_F(IndexFileOpenTest, OpenHandleGoesStraightToTheHeader) {
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag first{}, second{};
    ASSERT_EQ(Open(true, &first, &manager), 0u);
    HANDLE handle = table->indexFile;
    const uint64_t roots[2] = {manager.indexRoots[0], manager.indexRoots[1]};
    // A fresh manager and a second header show that the roots and header fields are read again and
    // not carried over from the first call. Create is false, so nothing can be rebuilt on the way.
    AtomicManager again(record.get(), table.get());
    ASSERT_EQ(Open(false, &second, &again), 0u);
    EXPECT_EQ(table->indexFile, handle);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(again.indexRoots[0], roots[0]);
    EXPECT_EQ(again.indexRoots[1], roots[1]);
}

TEST_F(IndexFileOpenTest, FileEmptiedWhileItsHandleIsHeld) {
    // Another process empties the file (it found an unfinished creation) while this table keeps
    // its handle from an earlier call; like every change of the table's files, it moves the
    // table file's change counter, and its truncation moves the index file's own counter.
    for (bool create : {false, true}) {
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        // In the second round this builds the file again, since the round without create left it
        // empty and closed.
        ASSERT_EQ(Open(true, &header, &manager), 0u);
        ASSERT_NE(table->indexFile, INVALID_HANDLE_VALUE);
        // The two MarkChangeElsewhere calls bracket the change as another process would, so the
        // truncation and the counter step have to stay between them.
        core_test::MarkChangeElsewhere(table->tableFile, true);
        std::filesystem::resize_file(IndexPath(), 0);
        // resize_file knows nothing of the change counter, so the test moves it by hand. That is
        // how the held handle's owner can notice that the file is no longer the one it read.
        ASSERT_TRUE(AddFileChangeCounter(table->indexFile, 2, nullptr));
        core_test::MarkChangeElsewhere(table->tableFile, false);
        EXPECT_EQ(Open(create, &header, &manager), 0u);
        // With create the emptied file is built again in the same call. Without it the held handle
        // is given up and the header cleared, just as for a file that was never there.
        if (create) {
            EXPECT_NE(table->indexFile, INVALID_HANDLE_VALUE);
            EXPECT_EQ(std::filesystem::file_size(IndexPath()), header.fileEnd);
            EXPECT_NE(manager.indexRoots[0], 0u);
        } else {
            EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(AllZero(&header, sizeof header));
        }
    }
}

// One way to damage a good header: the bytes replace those at the offset from the start of the
// file, and both kinds of open must then answer with the expected result.
struct HeaderFault {
    const char* name;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint64_t expected;
    const char16_t* text; // part of the message, or null
};

TEST_F(IndexFileOpenTest, HeaderChecks) {
    auto u32 = [](uint32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto u64 = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    // The version is two 16-bit words, low byte first: {1, 0, 1, 0} reads as 1.1 and {2, 0, 0, 0}
    // as 2.0. The index count of 3 contradicts the table's two indexes, and an end of 64 falls
    // inside the 80-byte header.
    const HeaderFault faults[] = {
        {"Magic",
         0,
         {'Q', 'R', 'N', 'T'},
         EngineResult(ENGINE_CORRUPT_INDEX_FILE),
         u"Index file has become corrupt."},
        {"Version11",
         4,
         {1, 0, 1, 0},
         EngineResult(ENGINE_INDEX_VERSION),
         u"Index file version 1.1 is invalid."},
        {"Version20", 4, {2, 0, 0, 0}, EngineResult(ENGINE_INDEX_VERSION), u"2.0"},
        {"IndexCount", 8, u32(3), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        {"PageSizeZero", 12, u32(0), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        {"PageSizeNotPowerOfTwo", 12, u32(1000), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        {"PageSizeBelow64", 12, u32(32), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        {"PageSizeAbove2To30", 12, u32(1u << 31), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        {"EndInsideHeaderArea", 24, u64(64), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
        // One flipped bit of the end: every read and walk of the pages would be bounded by it.
        {"EndPastTheFile", 24, u64(uint64_t{1} << 40), EngineResult(ENGINE_CORRUPT_INDEX_FILE), nullptr},
    };
    {
        AtomicManager manager(record.get(), table.get());
        IndexFileHeader_tag header{};
        ASSERT_EQ(Open(true, &header, &manager), 0u);
        CloseIndex();
    }
    // Keeps the 80 header bytes of a sound file for restoring between faults. The lambda returns a
    // value, so it can use only EXPECT: a failed ASSERT returns without one.
    const std::vector<uint8_t> good = [&] {
        std::vector<uint8_t> bytes(80);
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(Wide(IndexPath()).c_str(), OPEN_EXISTING, &h), 0u);
        EXPECT_EQ(ReadFileAt(h, 0, bytes.data(), 80), 0u);
        CloseHandle(h);
        return bytes;
    }();
    for (const HeaderFault& f : faults) {
        SCOPED_TRACE(f.name);
        // Restoring the whole header first keeps the faults apart; otherwise an earlier one could
        // be reported in place of the one under test.
        Patch(0, good.data(), 80);
        Patch(f.offset, f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
        // Create must not hide damage: a header that fails its check is reported in both modes and
        // never built over.
        for (bool create : {false, true}) {
            AtomicManager manager(record.get(), table.get());
            IndexFileHeader_tag header{};
            EXPECT_EQ(Open(create, &header, &manager), f.expected);
            // The journal words handed back must be zero even when the open fails, whatever the
            // other header fields hold.
            EXPECT_TRUE(AllZero(reinterpret_cast<uint8_t*>(&header) + 32, 48));
            if (f.text) {
                ASSERT_NE(record->errorText, nullptr);
                EXPECT_NE(std::u16string(record->errorText).find(f.text), std::u16string::npos);
            }
            // A failed check may leave the handle in the table, and the next round has to start
            // from the path again.
            CloseIndex();
        }
    }
    // The file itself is left alone by a failed check.
    Patch(0, good.data(), 80);
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag header{};
    EXPECT_EQ(Open(false, &header, &manager), 0u);
}

TEST_F(IndexFileOpenTest, ShortHeaderIsReportedWithTheFileName) {
    { std::ofstream(IndexPath()) << "QRNI"; }
    AtomicManager manager(record.get(), table.get());
    IndexFileHeader_tag header{};
    // Four bytes are too few for a header, but they are not zeros, so this is no unfinished build
    // like the 40 zero bytes above. Even with create the open fails at the end of the file and
    // leaves the 4 bytes as they are.
    EXPECT_EQ(Open(true, &header, &manager), WindowsResult(ERROR_HANDLE_EOF));
    ASSERT_NE(record->errorText, nullptr);
    EXPECT_NE(std::u16string(record->errorText).find(u"keys.qsi"), std::u16string::npos);
    EXPECT_EQ(std::filesystem::file_size(IndexPath()), 4u);
}

} // namespace
