// Recovery of an interrupted index-file commit: journals that are whole, cut short, damaged in
// their data, checksum or records, an old end of 0, the creation marker, and a recovery that is
// itself stopped at every write.
#include "core/checksum.h"
#include "core/result.h"
#include "ixf_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace ixf_test;
using key_test::Fixed;

// Raw access to an index file.
class RawFile {
public:
    explicit RawFile(const std::string& path) {
        EXPECT_EQ(OpenDataFile(Wide(path).c_str(), OPEN_EXISTING, &h_), 0u);
        EXPECT_EQ(ReadFileAt(h_, 0, &header, 80), 0u);
    }
    ~RawFile() { CloseHandle(h_); }
    void WriteHeader() { EXPECT_EQ(WriteFileAt(h_, 0, &header, 80), 0u); }
    template <class T> T Get(uint64_t at) {
        T v{};
        EXPECT_EQ(ReadFileAt(h_, at, &v, sizeof v), 0u);
        return v;
    }
    template <class T> void Put(uint64_t at, T v) { EXPECT_EQ(WriteFileAt(h_, at, &v, sizeof v), 0u); }
    uint64_t JournalStart() const { return std::max(header.journalNewEnd, header.journalOldEnd); }
    uint64_t FreeImages() const { return header.journalEnd - 40ull * header.journalFreeCount; }
    void Truncate(uint64_t size) { EXPECT_EQ(TruncateFile(h_, size), 0u); }
    // Computes the journal checksum again over the file as it stands and stores it.
    void Rechecksum(uint32_t n) {
        uint64_t sum = 0;
        XorChecksum64(sum, reinterpret_cast<const uint8_t*>(&header) + 64, 16, 0);
        std::vector<uint8_t> roots(8 * n);
        EXPECT_EQ(ReadFileAt(h_, 80, roots.data(), 8 * n), 0u);
        XorChecksum64(sum, roots.data(), roots.size(), 0);
        std::vector<uint8_t> data(header.journalEnd - JournalStart());
        EXPECT_EQ(ReadFileAt(h_, JournalStart(), data.data(), uint32_t(data.size())), 0u);
        XorChecksum64(sum, data.data(), data.size(), 0);
        header.journalChecksum = sum;
        WriteHeader();
    }

    IndexFileHeader_tag header{};

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

bool JournalPresent(const std::string& path) {
    RawFile raw(path);
    return raw.header.journalNewEnd != 0 && raw.header.journalEnd != 0 && raw.header.journalOldEnd != 0;
}

class IndexRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<Table> shape = key_test::MakeTable(TwoIndexes().fields, TwoIndexes().indexes);
        std::vector<StoredEntry> stored;
        for (uint64_t id = 1; id <= 300; ++id) stored.push_back({StoredEntry::STORED, ObjectOf(*shape, id)});
        base.Build(stored);
        // An earlier commit leaves free blocks between the pages.
        Change earlier;
        for (uint64_t id = 1; id <= 300; ++id)
            if (id % 4 != 0) earlier.removed.push_back(id);
        ASSERT_EQ(RunFlush(folder, base, earlier, 0), 0);
        *base.model = earlier.After(*shape, base);
        // This commit frees more pages and takes new ones: it journals pages and free-chain
        // entries.
        for (uint64_t id = 4; id <= 200; id += 4) change.removed.push_back(id);
        for (uint64_t id = 301; id <= 340; ++id) change.added.push_back({id, ObjectOf(*shape, id)});
        after = std::make_unique<Model>(change.After(*shape, base));
        for (const std::string& dir : {pristine, whole, inPlace}) std::filesystem::create_directories(dir);
        CopyFiles(folder.path, pristine);
    }
    // Finds the first stop after which the journal header is on disk (its files go to whole) and,
    // when asked, the last one before the header is cleared, every page already written in
    // place (to inPlace).
    void FindJournalStates(bool lastToo) {
        ASSERT_EQ(RunFlush(folder, base, change, 0), 0);
        const uint64_t total = FlushWrites(folder);
        bool seen = false;
        for (uint64_t k = 1; k <= total; ++k) {
            CopyFiles(pristine, folder.path);
            ASSERT_EQ(RunFlush(folder, base, change, k), 86);
            const bool present = JournalPresent(folder.File("keys.qsi"));
            if (present && !seen) CopyFiles(folder.path, whole);
            if (present) CopyFiles(folder.path, inPlace);
            if ((seen && !present) || (present && !lastToo)) break;
            seen = seen || present;
        }
        ASSERT_TRUE(JournalPresent(whole + "keys.qsi"));
        RawFile raw(whole + "keys.qsi");
        ASSERT_GT(raw.header.journalPageCount, 0u);
        ASSERT_GT(raw.header.journalFreeCount, 0u);
    }
    void TearDown() override {
        for (const std::string& dir : {pristine, whole, inPlace}) std::filesystem::remove_all(dir);
    }

    Folder folder{"recover"};
    std::string pristine = folder.path + "pristine/", whole = folder.path + "whole/",
                inPlace = folder.path + "inplace/";
    Base base{folder, TwoIndexes()};
    Change change;
    std::unique_ptr<Model> after;
};

struct RecoveryCase {
    const char* name;
    bool fromInPlace; // the state after the in-place writes, else the state after the journal header
    std::function<void(RawFile&, uint32_t n)> spoil;
    int expected; // 0 the index before the commit, 1 the one after
};

TEST_F(IndexRecoveryTest, JournalStates) {
    FindJournalStates(true);
    const uint32_t n = 2;
    const RecoveryCase cases[] = {
        {"WholeJournal", false, [](RawFile&, uint32_t) {}, 1},
        {"InPlaceWritesDone", true, [](RawFile&, uint32_t) {}, 1},
        {"JournalEndPastEndOfFile", false, [](RawFile& f, uint32_t) { f.Truncate(f.header.journalEnd - 1); },
         0},
        {"FlippedJournalByte", false,
         [](RawFile& f, uint32_t) {
             f.Put<uint8_t>(f.JournalStart() + 21, f.Get<uint8_t>(f.JournalStart() + 21) ^ 4);
         },
         0},
        {"FlippedFreeImageByte", false,
         [](RawFile& f, uint32_t) {
             f.Put<uint8_t>(f.FreeImages() + 17, f.Get<uint8_t>(f.FreeImages() + 17) ^ 1);
         },
         0},
        {"FlippedChecksumByte", false,
         [](RawFile& f, uint32_t) {
             f.header.journalChecksum ^= uint64_t{1} << 40;
             f.WriteHeader();
         },
         0},
        {"FlippedJournalRoot", false,
         [](RawFile& f, uint32_t) { f.Put<uint8_t>(80, f.Get<uint8_t>(80) ^ 8); }, 0},
        // The header was being cleared: every page is in place, the new end holds.
        {"OldEndZero", true,
         [](RawFile& f, uint32_t) {
             f.header.journalOldEnd = 0;
             f.WriteHeader();
         },
         1},
        // Journals whose checksum holds but whose records could not come from a commit.
        {"RecordTargetInHeaderArea", false,
         [](RawFile& f, uint32_t n) {
             f.Put<uint64_t>(f.JournalStart(), 64);
             f.Rechecksum(n);
         },
         0},
        {"RecordPastNewEnd", false,
         [](RawFile& f, uint32_t n) {
             f.Put<uint64_t>(f.JournalStart(), f.header.journalNewEnd - 8);
             f.Rechecksum(n);
         },
         0},
        {"RecordShorterThanAPageHeader", false,
         [](RawFile& f, uint32_t n) {
             f.Put<uint32_t>(f.JournalStart() + 8, 4);
             f.Rechecksum(n);
         },
         0},
        {"MoreRecordsThanTheJournalHolds", false,
         [](RawFile& f, uint32_t n) {
             f.header.journalPageCount += 1;
             f.WriteHeader();
             f.Rechecksum(n);
         },
         0},
        {"FreeImageOutsideTheFile", false,
         [](RawFile& f, uint32_t n) {
             f.Put<uint64_t>(f.FreeImages(), f.header.journalNewEnd + 4096);
             f.Rechecksum(n);
         },
         0},
        {"JournalRootPastNewEnd", false,
         [](RawFile& f, uint32_t n) {
             f.Put<uint64_t>(80, f.header.journalNewEnd + 1024);
             f.Rechecksum(n);
         },
         0},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        CopyFiles(c.fromInPlace ? inPlace : whole, folder.path);
        uint64_t oldEnd = 0, newEnd = 0;
        {
            RawFile raw(folder.File("keys.qsi"));
            oldEnd = raw.header.journalOldEnd;
            newEnd = raw.header.journalNewEnd;
            c.spoil(raw, n);
        }
        EXPECT_EQ(ReopenState(folder, base, *after), c.expected);
        // The file is cut at the end it keeps.
        RawFile raw(folder.File("keys.qsi"));
        EXPECT_EQ(std::filesystem::file_size(folder.File("keys.qsi")), raw.header.fileEnd);
        EXPECT_EQ(raw.header.fileEnd, c.expected ? newEnd : oldEnd);
    }
}

// A damaged end word that the recovery would keep, past the file's end: the open answers the
// damage and leaves the file as it is (a cut to that end would lengthen it by gigabytes).
TEST_F(IndexRecoveryTest, AnEndPastTheFileIsDamage) {
    FindJournalStates(true);
    const struct {
        const char* name;
        bool fromInPlace;
        std::function<void(RawFile&)> spoil;
    } cases[] = {
        {"OldEndOfAShortJournal", false,
         [](RawFile& f) {
             f.Truncate(f.header.journalEnd - 1);
             f.header.journalOldEnd = uint64_t{1} << 40;
             f.WriteHeader();
         }},
        {"NewEndWithTheOldEndCleared", true,
         [](RawFile& f) {
             f.header.journalOldEnd = 0;
             f.header.journalNewEnd = uint64_t{1} << 40;
             f.WriteHeader();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopyFiles(c.fromInPlace ? inPlace : whole, folder.path);
        {
            RawFile raw(folder.File("keys.qsi"));
            c.spoil(raw);
        }
        const uint64_t size = std::filesystem::file_size(folder.File("keys.qsi"));
        auto record = MakeRecord(folder.path);
        std::unique_ptr<Table> table = OpenTable(base.layout, folder);
        Session s(record.get(), table.get());
        EXPECT_EQ(s.Open(false), EngineResult(ENGINE_CORRUPT_INDEX_FILE));
        EXPECT_EQ(std::filesystem::file_size(folder.File("keys.qsi")), size);
    }
}

// A torn journal (its checksum fails) goes back to the end the commit started from, which the
// header keeps in its end word until the commit finishes.  Each of the three journal end words
// damaged in turn: a cut below that end would drop pages in use, so the open either keeps them
// or answers the corruption code with the file left as it is.
TEST_F(IndexRecoveryTest, ADamagedJournalWordNeverCutsThePages) {
    FindJournalStates(false);
    uint64_t size = 0, fileEnd = 0;
    {
        RawFile raw(whole + "keys.qsi");
        size = std::filesystem::file_size(whole + "keys.qsi");
        fileEnd = raw.header.fileEnd;
    }
    const uint64_t values[] = {0, 8, 112, 176, size / 2, size - 512, size, size + 512, uint64_t{1} << 40};
    auto ReadAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    int refused = 0;
    for (const int word : {0, 1, 2}) // the old end, the journal's end, the new end
        for (const uint64_t value : values) {
            SCOPED_TRACE("word " + std::to_string(word) + " = " + std::to_string(value));
            CopyFiles(whole, folder.path);
            {
                RawFile raw(folder.File("keys.qsi"));
                raw.header.journalChecksum ^= 0x5A5A;
                (word == 0 ? raw.header.journalOldEnd : word == 1 ? raw.header.journalEnd : raw.header.journalNewEnd) =
                    value;
                raw.WriteHeader();
            }
            const std::vector<uint8_t> bad = ReadAll(folder.File("keys.qsi"));
            auto record = MakeRecord(folder.path);
            std::unique_ptr<Table> table = OpenTable(base.layout, folder);
            const uint64_t r = [&] {
                Session s(record.get(), table.get());
                return s.Open(false);
            }();
            if (r != 0) {
                ++refused;
                EXPECT_EQ(r, EngineResult(ENGINE_CORRUPT_INDEX_FILE));
                EXPECT_EQ(ReadAll(folder.File("keys.qsi")), bad) << "the damaged file was written";
            } else {
                EXPECT_GE(std::filesystem::file_size(folder.File("keys.qsi")), fileEnd)
                    << "the file was cut below the end its pages reach";
            }
        }
    EXPECT_GT(refused, 0);
}

TEST_F(IndexRecoveryTest, CreationMarker) {
    CopyFiles(pristine, folder.path);
    {
        RawFile raw(folder.File("keys.qsi"));
        raw.header.journalNewEnd = IndexHeaderArea(2, raw.header.pageSize);
        raw.header.journalEnd = 0;
        raw.WriteHeader();
    }
    auto record = MakeRecord(folder.path);
    std::unique_ptr<Table> table = OpenTable(base.layout, folder);
    Session s(record.get(), table.get());
    ASSERT_EQ(s.Open(false), 0u);
    EXPECT_EQ(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::filesystem::file_size(folder.File("keys.qsi")), 0u);
    EXPECT_EQ(s.index.pageSize, 0u);
    table.reset();
    // With create the next open builds the whole index from the table file, which still holds
    // every object.
    Model rebuilt(*OpenTable(base.layout, folder));
    {
        std::unique_ptr<Table> t = OpenTable(base.layout, folder);
        for (uint64_t id = 1; id <= base.stored.size(); ++id) rebuilt.Add(base.EntriesOf(*t, id));
    }
    EXPECT_EQ(ReopenState(folder, base, rebuilt, true), 1);

    // An open with create that meets the marker builds at once.
    CopyFiles(pristine, folder.path);
    {
        RawFile raw(folder.File("keys.qsi"));
        raw.header.journalNewEnd = IndexHeaderArea(2, raw.header.pageSize);
        raw.header.journalEnd = 0;
        raw.WriteHeader();
    }
    table = OpenTable(base.layout, folder);
    Session again(record.get(), table.get());
    ASSERT_EQ(again.Open(true), 0u);
    EXPECT_NE(table->indexFile, INVALID_HANDLE_VALUE);
    EXPECT_NE(again.index.fileEnd, 0u);
    table.reset();
    EXPECT_EQ(ReopenState(folder, base, rebuilt), 1);
}

// A recovery stopped at each of its writes and flushes is finished by the next open.
TEST_F(IndexRecoveryTest, RecoveryStoppedAtEveryWrite) {
    FindJournalStates(false);
    for (int damaged = 0; damaged < 2; ++damaged) {
        SCOPED_TRACE(damaged ? "discarding a damaged journal" : "replaying a whole journal");
        auto prepare = [&] {
            CopyFiles(whole, folder.path);
            if (damaged) {
                RawFile raw(folder.File("keys.qsi"));
                raw.Put<uint8_t>(raw.JournalStart() + 30, raw.Get<uint8_t>(raw.JournalStart() + 30) ^ 2);
            }
        };
        auto recover = [&](uint64_t k) { return RunOpen(folder, base.layout, false, k); };
        prepare();
        ASSERT_EQ(recover(0), 0);
        const uint64_t total = FlushWrites(folder);
        ASSERT_GT(total, 2u);
        for (uint64_t k = 1; k <= total; ++k) {
            SCOPED_TRACE(k);
            prepare();
            ASSERT_EQ(recover(k), 86);
            EXPECT_EQ(ReopenState(folder, base, *after), damaged ? 0 : 1);
        }
    }
}

} // namespace
