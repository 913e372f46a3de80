// The table file: a new file byte for byte, the header checks, and the repair of interrupted
// updates from journal fixtures.
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "core/schema.h"
#include "core/tablefile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace table_test;
using ctl_test::Bytes;
using ctl_test::Get16;
using ctl_test::Get32;

// Copies through memcpy because a field's position in the byte vector need not be aligned for a
// u64. There is no range check, so the caller must know that at + 8 lies inside b.
uint64_t Get64(const Bytes& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Grows the vector when the field would end past it, so a wrong position lengthens the file image
// instead of failing here. The size comparisons in the tests are what would show it.
void Put64(Bytes& b, size_t at, uint64_t v) {
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

// A table named "parts" whose file lies in a folder of its own, written by the real writer.
struct TableFile {
    // A constructor cannot use the ASSERT macros, so the outcome of WriteTableSchema is kept in
    // result and the tests check it before they rely on the file.
    explicit TableFile(const char* what, const std::vector<FieldDesc>& fields, uint32_t flags = 0)
        : folder(what), spec(u"parts", fields, {}, flags), table(new Table(0)) {
        path = folder.File("parts.qst");
        static const char16_t name[] = u"parts";
        // sizeof name counts the terminating zero too: six char16_t, 12 bytes.
        table->name = static_cast<char16_t*>(std::malloc(sizeof name));
        std::memcpy(table->name, name, sizeof name);
        EXPECT_EQ(OpenDataFile(ctl_test::U16(path).c_str(), CREATE_NEW, &table->tableFile), 0u);
        result = md.WriteTableSchema(table.get(), &spec.schema, &written);
    }
    Bytes Read() const { return ctl_test::ReadAll(path); }
    void Write(const Bytes& bytes) const { ctl_test::WriteAll(path, bytes); }
    // Reads the header through the engine from a handle of its own.
    uint64_t ReadHeader(TableHeader_tag* header) {
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(ctl_test::U16(path).c_str(), OPEN_EXISTING, &h), 0u);
        const uint64_t r = md.ReadTableFileHeader(u"parts", h, header);
        CloseHandle(h);
        return r;
    }
    // Turns a null errorText into an empty string, since building a u16string from a null pointer
    // is undefined.
    std::u16string Error() const { return md.errorText ? md.errorText : u""; }

    // Declared first and therefore destroyed last, after table, whose tableFile was opened inside
    // this folder.
    ctl_test::Folder folder;
    std::string path;
    SchemaSpec spec;
    MetaData md;
    std::unique_ptr<Table> table;
    TableHeader_tag written{};
    uint64_t result = 0;
};

TEST(TableFile, NewFileByteForByte) {
    // One field named "abcde": a schema block of 56 + 34 + 10 = 100 bytes.
    TableFile f("tf_new", {{Q::UINT32, 0, u"abcde"}});
    ASSERT_EQ(f.result, 0u);
    const Bytes file = f.Read();
    // 176 bytes of header, 100 of schema and an object-ID table of 50 entries of 12 bytes: 176 +
    // 100 + 600 = 876.
    ASSERT_EQ(file.size(), 876u);
    Bytes expected(876, 0);
    std::memcpy(expected.data(), "QRNT", 4);
    ctl_test::Put16(expected, 4, 1);
    ctl_test::Put16(expected, 6, 5);
    // The base lies one entry before the table, which starts at 176 + 100 = 276. The entry of an
    // ID is then at base + 12 * ID, so ID 1 is at 276 and ID 0 has no entry.
    ctl_test::Put32(expected, 8, 264);
    ctl_test::Put32(expected, 12, 100);
    // The object header is a u16 signature and a u32 ID, 6 bytes. The UINT32 field adds 4, which
    // gives the 10 in the size fields that follow.
    ctl_test::Put32(expected, 16, 6);
    ctl_test::Put32(expected, 20, 10);
    ctl_test::Put32(expected, 24, 10);
    ctl_test::Put32(expected, 28, 10);
    // Field 56 is where the records start and field 72 where they end. They are equal because a
    // new table holds no records.
    Put64(expected, 56, 876);
    Put64(expected, 72, 876);
    // The schema block: header, one field record, the name.
    const size_t s = 176;
    ctl_test::Put16(expected, s + 12, 1);
    ctl_test::Put16(expected, s + 14, 1);
    // Positions in the schema block count from the start of the block, not of the file. The field
    // record is at 56 and takes 32 bytes, so the name follows at 88.
    Put64(expected, s + 40, 56);
    Put64(expected, s + 48, 88); // no index: the first index record would follow the field
    ctl_test::Put32(expected, s + 56, Q::UINT32);
    ctl_test::Put32(expected, s + 56 + 8, 4);
    Put64(expected, s + 56 + 16, 88);
    const std::u16string name = u"abcde";
    // The name fills bytes 88 to 97 of the block. The last two bytes stay zero from the initial
    // fill and terminate it.
    for (size_t i = 0; i < name.size(); ++i) ctl_test::Put16(expected, s + 88 + 2 * i, name[i]);
    EXPECT_EQ(file, expected);

    // The table took the layout and a live block linked to its own name.
    EXPECT_EQ(f.table->objectIdBase, 264u);
    EXPECT_EQ(f.table->variableOffset, 10u);
    EXPECT_EQ(f.table->minimumLength, 10u);
    EXPECT_EQ(f.table->firstVariableField, -1);
    EXPECT_EQ(f.table->schemaSize, 100u);
    ASSERT_NE(f.table->schema, nullptr);
    // Compares the two pointers, not the text: the live schema has to share the table's name
    // rather than hold a copy.
    EXPECT_EQ(f.table->schema->tableName, f.table->name);
    EXPECT_EQ(std::u16string(f.table->schema->fields[0].name), u"abcde");
    EXPECT_EQ(f.written.recordsEnd, 876u);

    TableHeader_tag header{};
    EXPECT_EQ(f.ReadHeader(&header), 0u);
    EXPECT_EQ(std::memcmp(&header, file.data(), 176), 0);
}

// A variable-length ASTR field ahead of a fixed INT32 is refused. The file exists, since the
// fixture created it, but it must still be empty, and the table must not be left with a schema.
TEST(TableFile, RefusedSchemaWritesNothing) {
    TableFile f("tf_refused", {{Q::ASTR, 0, u"a"}, {Q::INT32, 0, u"b"}});
    EXPECT_EQ(f.result, EngineResult(ENGINE_FIELD_ORDER));
    EXPECT_TRUE(f.Read().empty());
    EXPECT_EQ(f.table->schema, nullptr);
}

TEST(TableFile, HeaderChecks) {
    TableFile f("tf_checks", {{Q::UINT32, 0, u"abcde"}});
    ASSERT_EQ(f.result, 0u);
    const Bytes good = f.Read();
    TableHeader_tag header{};
    // One field of a good header is overwritten: value is stored at position at with width bytes.
    // A null message means that only the result code is compared.
    struct Case {
        const char* what;
        size_t at;
        uint64_t value;
        int width;
        uint64_t result;
        const char16_t* message;
    };
    const std::vector<Case> cases = {
        {"minor version 4", 6, 4, 2, EngineResult(ENGINE_TABLE_VERSION),
         u"Table file version 1.4 is invalid. Use CQuarnix::SetTableSchema() to upgrade.\r\nExpecting version 1.5 "
         u"for this release."},
        {"major version 2", 4, 2, 2, EngineResult(ENGINE_TABLE_VERSION), nullptr},
        {"another magic", 0, 0x54534E51, 4, EngineResult(ENGINE_CORRUPT_TABLE), u"Table parts has become corrupted."},
        // 50 entries fit: 51 issued IDs do not.
        {"issued IDs past the ID table", 32, 51, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"ID table start below the schema", 56, 200, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        // One flipped bit: the deleted-ID list would begin far past the issued IDs.
        {"first deleted ID past the issued IDs", 40, 1ull << 40, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"more deleted IDs than issued", 48, 1, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"object-ID table base apart from the schema", 8, Get32(good, 8) + 4, 4,
         EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"object header of 7 bytes", 16, 7, 4, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"records end past the file", 72, good.size() + 1, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"records end before their start", 72, good.size() - 12, 8, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"fixed size below the object header", 20, 4, 4, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"minimum size below the fixed size", 24, 8, 4, EngineResult(ENGINE_CORRUPT_TABLE), nullptr},
        {"free chain in a table of fixed records", 64, good.size() - 16, 8, EngineResult(ENGINE_CORRUPT_TABLE),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the good bytes, so exactly one field is wrong and an earlier case
        // cannot cause the refusal.
        Bytes bad = good;
        if (c.width == 2) ctl_test::Put16(bad, c.at, uint16_t(c.value));
        if (c.width == 4) ctl_test::Put32(bad, c.at, uint32_t(c.value));
        if (c.width == 8) Put64(bad, c.at, c.value);
        f.Write(bad);
        EXPECT_EQ(f.ReadHeader(&header), c.result);
        if (c.message) {
            EXPECT_EQ(f.Error(), std::u16string(c.message));
        }
        EXPECT_EQ(f.Read(), bad) << "the reader changed the file";
    }
    // The counterpart of the case with 51 IDs: the entry of ID 50 covers 264 + 600 = 864 up to
    // 876, ending exactly where the records start, so 50 is accepted.
    Bytes full = good;
    Put64(full, 32, 50);
    f.Write(full);
    EXPECT_EQ(f.ReadHeader(&header), 0u);
    // 100 bytes are less than the 176 of a header, so the read itself fails and the Windows error
    // comes back instead of the corruption result.
    f.Write(Bytes(good.begin(), good.begin() + 100));
    EXPECT_EQ(f.ReadHeader(&header), WindowsResult(ERROR_HANDLE_EOF));
}

// ----- journal fixtures ------------------------------------------------------------------------

// A fixed-record table (records of 10 bytes: signature, u32 ID, u32 value) with objects 1 to 3
// at 876, 886 and 896, and a journal built on top of it.
struct Fixture {
    // The image is built in base and not written to disk. A test has to pass base, or a file
    // derived from it, to f.Write before it reads the header.
    explicit Fixture(const char* what) : f(what, {{Q::UINT32, 0, u"abcde"}}) {
        EXPECT_EQ(f.result, 0u);
        base = f.Read();
        for (uint32_t id = 1; id <= 3; ++id) {
            const size_t at = base.size();
            base.resize(at + 10);
            ctl_test::Put16(base, at, uint16_t(0x1000 + id));
            ctl_test::Put32(base, at + 2, id);
            ctl_test::Put32(base, at + 6, 100 * id);
            // An ID table entry is the u64 position of the record followed by a u32. That u32 is 5
            // for the objects here, while an object stored by a journal gets the 7 from header
            // field 108, so the two can be told apart.
            Put64(base, 264 + 12 * id, at);
            ctl_test::Put32(base, 264 + 12 * id + 8, 5);
        }
        Put64(base, 32, 3);
        Put64(base, 72, base.size());
    }
    // An object entry.
    static Bytes Entry(uint32_t kind, uint64_t id, uint64_t link, uint64_t target, uint64_t extra) {
        // Bytes 4 to 7 stay zero here. A move in a table with variable records needs its block
        // size there, and the test for that sets it afterwards.
        Bytes e(40, 0);
        ctl_test::Put32(e, 0, kind);
        Put64(e, 8, id);
        Put64(e, 16, link);
        Put64(e, 24, target);
        Put64(e, 32, extra);
        return e;
    }
    // The file with the journal of an update: entries appended at max(old end, new end), the
    // header's journal fields set and summed.
    Bytes Armed(const std::vector<Bytes>& entries, uint64_t newEnd, uint64_t issued, uint64_t firstDeleted,
                uint64_t deletedCount, uint64_t idLimit) const {
        Bytes file = base;
        const uint64_t oldEnd = Get64(file, 72);
        // Entries start past both ends, so they overlap neither the old records nor the space the
        // update will fill. With old end 906 and new end 916 they begin at 916, and the gap is
        // zeros.
        const uint64_t start = std::max(oldEnd, newEnd);
        file.resize(start, 0);
        Bytes all;
        for (const Bytes& e : entries) all.insert(all.end(), e.begin(), e.end());
        file.insert(file.end(), all.begin(), all.end());
        // Field 80 keeps the old end of the records and marks the moves as still to be done. Field
        // 88 is the end of the journal, from which the entries are located backwards.
        Put64(file, 80, oldEnd);
        Put64(file, 88, file.size());
        Put64(file, 96, newEnd);
        ctl_test::Put32(file, 108, 7);
        // Field 112 counts free-block entries and field 120 object entries. A table of fixed
        // records has no free blocks, so the first is zero, and so is the free chain head in field
        // 136.
        Put64(file, 112, 0);
        Put64(file, 120, entries.size());
        Put64(file, 128, Get64(file, 56));
        Put64(file, 136, 0);
        // One past the highest ID issued after the update, for example 7 when 6 IDs are issued.
        Put64(file, 144, idLimit);
        Put64(file, 152, issued);
        Put64(file, 160, firstDeleted);
        Put64(file, 168, deletedCount);
        // Must come last, because the sum covers header bytes 112 to 175 and the entries.
        Sum(file);
        return file;
    }
    // Sums the 64 header bytes from 112 and then the entries into one running value, stored at
    // 104. Fields 80, 88, 96 and 108 are outside it, so changing them does not by itself break the
    // checksum. Tests that alter an entry call this again when the damage has to get past the
    // checksum.
    static void Sum(Bytes& file) {
        uint32_t sum = 0;
        XorChecksum32(sum, file.data() + 112, 64);
        const uint64_t count = Get64(file, 112) + Get64(file, 120);
        const uint64_t end = Get64(file, 88);
        XorChecksum32(sum, file.data() + end - 40 * count, uint32_t(40 * count));
        ctl_test::Put32(file, 104, sum);
    }
    // The update used by most cases: the record of 3 moves down over the deleted 2, and 6 is
    // stored after skipped IDs 4 and 5, which join the deleted list after 2.
    Bytes Update() const {
        // The new end equals the old one, 906: object 3 leaves 896 for 886, and object 6 takes
        // 896. The move has to come before the store, or object 3 would be overwritten before it
        // was copied.
        return Armed({Entry(JOURNAL_MOVE, 3, 0, 886, 896), Entry(JOURNAL_DELETE, 2, 0, 0, 0),
                      Entry(JOURNAL_STORE_SKIPPED, 6, 4, 896, 2)},
                     906, 6, 2, 3, 7);
    }
    // The file the update leaves behind.
    Bytes Updated() const {
        Bytes file = base;
        std::copy(base.begin() + 896, base.begin() + 906, file.begin() + 886);
        Put64(file, 264 + 12 * 3, 886);
        // The top bit marks a deleted ID and the low bits name the next one. The chain runs 2, 4,
        // 5 and ends with a zero link, which matches first deleted 2 and count 3 in the header.
        Put64(file, 264 + 12 * 2, (1ull << 63) | 4);
        ctl_test::Put32(file, 264 + 12 * 2 + 8, 0);
        Put64(file, 264 + 12 * 4, (1ull << 63) | 5);
        Put64(file, 264 + 12 * 5, 1ull << 63);
        Put64(file, 264 + 12 * 6, 896);
        ctl_test::Put32(file, 264 + 12 * 6 + 8, 7);
        // The repair restores only the object header, with signature 0 and the ID. The four value
        // bytes at 902 therefore keep the 300 of the old record 3.
        ctl_test::Put16(file, 896, 0);
        ctl_test::Put32(file, 898, 6);
        Put64(file, 32, 6);
        Put64(file, 40, 2);
        Put64(file, 48, 3);
        return file;
    }

    TableFile f;
    Bytes base;
};

TEST(TableFileRepair, RedoFromTheMovesAndAgainChangesNothing) {
    Fixture x("tf_redo");
    x.f.Write(x.Update());
    TableHeader_tag header{};
    ASSERT_EQ(x.f.ReadHeader(&header), 0u) << std::string(x.f.Error().begin(), x.f.Error().end());
    const Bytes repaired = x.f.Read();
    EXPECT_EQ(repaired, x.Updated());
    EXPECT_EQ(std::memcmp(&header, repaired.data(), 176), 0);
    EXPECT_EQ(header.objectIdsIssued, 6u);
    EXPECT_EQ(header.journalNewEnd, 0u);
    // The first read cleared the journal fields, so this one finds nothing to redo and has to
    // leave the file as it is.
    ASSERT_EQ(x.f.ReadHeader(&header), 0u);
    EXPECT_EQ(x.f.Read(), repaired);
}

TEST(TableFileRepair, RedoAfterTheMoves) {
    Fixture x("tf_storing");
    Bytes file = x.Update();
    // The moves were done and field 80 cleared before the process stopped.
    std::copy(x.base.begin() + 896, x.base.begin() + 906, file.begin() + 886);
    Put64(file, 264 + 12 * 3, 886);
    // Field 80 is outside the checksum, so clearing it leaves the journal valid and no new sum is
    // needed.
    Put64(file, 80, 0);
    x.f.Write(file);
    TableHeader_tag header{};
    ASSERT_EQ(x.f.ReadHeader(&header), 0u);
    EXPECT_EQ(x.f.Read(), x.Updated());
}

TEST(TableFileRepair, RollBacks) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    };
    // Field 80 still holds 906 in these cases, so a journal that is incomplete or does not match
    // its sum can be dropped by cutting the file there. Byte 150 belongs to field 144, inside the
    // summed header range.
    const std::vector<Case> cases = {
        {"wrong checksum", [](Bytes& b) { b[b.size() - 1] ^= 1; }},
        {"entries not all written", [](Bytes& b) { b.resize(b.size() - 1); }},
        {"header values not all written", [](Bytes& b) { b[150] ^= 0x10; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture x("tf_undo");
        Bytes file = x.Update();
        c.damage(file);
        x.f.Write(file);
        TableHeader_tag header{};
        ASSERT_EQ(x.f.ReadHeader(&header), 0u);
        EXPECT_EQ(x.f.Read(), x.base);
        EXPECT_EQ(header.objectIdsIssued, 3u);
    }
    // A torn journal whose moves had not begun: field 80 is 0 only after the moves, so with
    // 80 zero the file is cut at field 72.
    Fixture x("tf_undo72");
    Bytes file = x.Update();
    Put64(file, 80, 0);
    // Drops the last entry, so the file ends before the position in field 88. That is what sets it
    // apart from a journal of full length that fails its checksum with field 80 zero, which is
    // refused.
    file.resize(file.size() - 40);
    x.f.Write(file);
    TableHeader_tag header{};
    ASSERT_EQ(x.f.ReadHeader(&header), 0u);
    EXPECT_EQ(x.f.Read(), x.base);
}

TEST(TableFileRepair, DamagedJournalsAreRefusedWithoutWriting) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
        uint64_t result;
    };
    const std::vector<Case> cases = {
        // The entries must begin past the records before the update.
        {"entries below the old end", [](Bytes& b) { Put64(b, 120, Get64(b, 120) + 1); }, EngineResult(ENGINE_CORRUPT_TABLE)},
        {"new end past the entries", [](Bytes& b) { Put64(b, 96, Get64(b, 88)); }, EngineResult(ENGINE_CORRUPT_TABLE)},
        // Moves done, and a journal that no longer matches: it cannot be undone.
        {"mismatch after the moves",
         [](Bytes& b) {
             Put64(b, 80, 0);
             b[b.size() - 1] ^= 1;
         },
         EngineResult(ENGINE_CORRUPT_TABLE)},
        {"an entry naming ID 0",
         [](Bytes& b) {
             // size - 40 is the start of the last entry and + 8 its ID. The new sum lets the
             // journal pass the checksum, so the refusal has to come from the check of the entry.
             Put64(b, b.size() - 40 + 8, 0);
             Fixture::Sum(b);
         },
         EngineResult(ENGINE_CORRUPT_TABLE)},
        {"a skipped run past the ID table",
         [](Bytes& b) {
             // The skipped run goes from ID 4 up to the one before the stored ID, here 4999, while
             // the table has room for 50.
             Put64(b, b.size() - 40 + 8, 5000);
             Fixture::Sum(b);
         },
         EngineResult(ENGINE_CORRUPT_TABLE)},
        // Outside the checksum: one flipped bit of the old layout would let the skipped run
        // reach far past the file.
        {"old records start past the file",
         [](Bytes& b) { Put64(b, 56, Get64(b, 56) | (1ull << 36)); },
         EngineResult(ENGINE_CORRUPT_TABLE)},
        {"object-ID table base apart from the schema",
         [](Bytes& b) { ctl_test::Put32(b, 8, Get32(b, 8) + 12); },
         EngineResult(ENGINE_CORRUPT_TABLE)},
        {"an unknown kind",
         [](Bytes& b) {
             // The unknown kind is in the last entry, behind a valid move and a valid delete. As
             // the file must stay unchanged, all entries have to be checked before the first one
             // is carried out.
             ctl_test::Put32(b, b.size() - 40, 14);
             Fixture::Sum(b);
         },
         EngineResult(ENGINE_UNCLASSIFIED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture x("tf_refuse");
        Bytes file = x.Update();
        c.damage(file);
        x.f.Write(file);
        TableHeader_tag header{};
        EXPECT_EQ(x.f.ReadHeader(&header), c.result);
        // The journal stays for the next reader.
        EXPECT_EQ(x.f.Read(), file);
        if (c.result == EngineResult(ENGINE_UNCLASSIFIED)) {
            EXPECT_EQ(x.f.Error(), u"An unclassified error has occurred while executing operation.\r\nString1 = "
                                   u"parts.\r\nString2 = .qst.\r\nInteger1 = 14, Integer2 = 0, Integer3 = 0");
        }
    }
}

TEST(TableFileRepair, KindSkippedWithoutSkippedIdsChainsNothing) {
    Fixture x("tf_noskip");
    // Object 4 is appended at 906, where the old records end, and the new end is 916. The link of
    // 0 says that no IDs were skipped.
    x.f.Write(x.Armed({Fixture::Entry(JOURNAL_STORE_SKIPPED, 4, 0, 906, 0)}, 916, 4, 0, 0, 5));
    TableHeader_tag header{};
    ASSERT_EQ(x.f.ReadHeader(&header), 0u);
    const Bytes after = x.f.Read();
    EXPECT_EQ(after.size(), 916u);
    EXPECT_EQ(Get64(after, 264 + 12 * 4), 906u);
    EXPECT_EQ(Get32(after, 264 + 12 * 4 + 8), 7u);
    EXPECT_EQ(Get32(after, 908), 4u); // header-only record: signature 0, ID 4
    EXPECT_EQ(Get16(after, 906), 0u);
    // ID 5 was not issued, so its entry must stay empty and not be marked as deleted.
    EXPECT_EQ(Get64(after, 264 + 12 * 5), 0u);
    EXPECT_EQ(header.deletedIdCount, 0u);
}

// A table with variable fields: blocks with size tags, a free block, a move into the free
// block, a rewrite in place, a deletion whose block joins the free chain.
TEST(TableFileRepair, VariableRecordsMovesAndFreeBlocks) {
    TableFile f("tf_variable", {{Q::UINT32, 0, u"v"}, {Q::ASTR, 0, u"s"}});
    ASSERT_EQ(f.result, 0u);
    // The schema takes 56 + 2 * 34 + 2 * 2 = 128 bytes, so the ID table starts at 304 and its base
    // is 292. With 600 bytes of entries the records start at 904.
    ASSERT_EQ(f.written.recordsStart, 904u);
    EXPECT_EQ(f.written.expectedSize, 23u);
    Bytes base = f.Read();
    // Builds a block of 32 bytes with its size at both ends. The record length of 13 is signature
    // 2, ID 4, value 4 and the text with its zero byte 3. Calls must go in ascending position,
    // because the resize would cut off blocks further on.
    const auto block = [&](uint32_t at, uint32_t id) {
        base.resize(at + 32, 0);
        ctl_test::Put32(base, at, 32);
        ctl_test::Put32(base, at + 4, 13);
        ctl_test::Put16(base, at + 8, uint16_t(0x2000 + id));
        ctl_test::Put32(base, at + 10, id);
        ctl_test::Put32(base, at + 14, 1000 * id);
        base[at + 18] = 'a';
        base[at + 19] = char('0' + id);
        ctl_test::Put32(base, at + 28, 32);
        Put64(base, 292 + 12 * id, at);
        ctl_test::Put32(base, 292 + 12 * id + 8, 5);
    };
    block(904, 1);
    block(936, 2);
    base.resize(1000, 0);
    // A free block also carries its size at both ends, but has 0xFFFFFFFF in place of the record
    // length. The zero at 976 is its link to the next free block, so the chain ends here.
    ctl_test::Put32(base, 968, 32);
    ctl_test::Put32(base, 972, 0xFFFFFFFF);
    ctl_test::Put32(base, 996, 32);
    block(1000, 3);
    Put64(base, 32, 3);
    Put64(base, 64, 968);
    Put64(base, 72, 1032);

    Bytes file = base;
    Bytes move = Fixture::Entry(JOURNAL_MOVE, 3, 0, 968, 1000);
    ctl_test::Put32(move, 4, 32);
    // A free-block entry is laid out differently from an object entry: the position of the block
    // is at 0 and its size at 16.
    Bytes free(40, 0);
    Put64(free, 0, 904);
    Put64(free, 16, 32);
    free[36] = 1;
    // The object entries come first and the free-block entry last. The three and the one are
    // counted apart in fields 120 and 112.
    const std::vector<Bytes> entries = {move, Fixture::Entry(JOURNAL_STORE, 2, 0, 936, 0),
                                        Fixture::Entry(JOURNAL_DELETE, 1, 0, 0, 0), free};
    for (const Bytes& e : entries) file.insert(file.end(), e.begin(), e.end());
    Put64(file, 80, 1032);
    Put64(file, 88, file.size());
    // Moving object 3 from 1000 to 968 empties the last block, so the records shrink from 1032 to
    // 1000. The entries still begin at the old end.
    Put64(file, 96, 1000);
    ctl_test::Put32(file, 108, 7);
    Put64(file, 112, 1);
    Put64(file, 120, 3);
    Put64(file, 128, 904);
    Put64(file, 136, 904);
    Put64(file, 144, 4);
    Put64(file, 152, 3);
    Put64(file, 160, 1);
    Put64(file, 168, 1);
    Fixture::Sum(file);
    f.Write(file);

    Bytes expected = base;
    expected.resize(1000);
    std::copy(base.begin() + 1000, base.begin() + 1032, expected.begin() + 968);
    Put64(expected, 292 + 12 * 3, 968);
    Put64(expected, 292 + 12 * 2, 936);
    ctl_test::Put32(expected, 292 + 12 * 2 + 8, 7);
    // The rewrite in place resets the record length at 936 + 4 and the signature at 936 + 8. The
    // ID and the old value and text behind them stay.
    ctl_test::Put32(expected, 940, 0);
    ctl_test::Put16(expected, 944, 0);
    Put64(expected, 292 + 12 * 1, 1ull << 63);
    ctl_test::Put32(expected, 292 + 12 * 1 + 8, 0);
    // The block of deleted object 1 becomes the only free one, since the move used up the block at
    // 968. Its zero link at 912 overwrites the old signature and ID.
    ctl_test::Put32(expected, 904, 32);
    ctl_test::Put32(expected, 908, 0xFFFFFFFF);
    Put64(expected, 912, 0);
    ctl_test::Put32(expected, 932, 32);
    Put64(expected, 40, 1);
    Put64(expected, 48, 1);
    Put64(expected, 64, 904);
    Put64(expected, 72, 1000);
    TableHeader_tag header{};
    ASSERT_EQ(f.ReadHeader(&header), 0u) << std::string(f.Error().begin(), f.Error().end());
    EXPECT_EQ(f.Read(), expected);
    ASSERT_EQ(f.ReadHeader(&header), 0u);
    EXPECT_EQ(f.Read(), expected);
}

} // namespace
