// The database checker of the crash tests finds what it is there to find: a sound new table
// passes, pending records in a memory file, a pending journal, a wrong deleted count, a broken
// deleted-ID list, a stray temporary file, and log files whose index or space is damaged.
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/db_check.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace ctl_test;
using Q = CQuarnix;

void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(DbCheck, TableFilesAndMemoryFiles) {
    Folder folder("dbcheck");
    Q q;
    ASSERT_EQ(q.CreateDatabase(folder.Database().c_str()), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
    table_test::SchemaSpec spec(u"things", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
    unsigned id = 0;
    ASSERT_EQ(q.CreateTable(&spec.schema, &id), 0u);
    const uint32_t nOffset = spec.Field(0).offset;
    ASSERT_EQ(q.EndTransaction(), 0u);
    ASSERT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
    ASSERT_EQ(q.OpenTable(id), 0u);
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {id}, nullptr), "");
    for (int32_t n = 1; n <= 3; ++n) {
        Q::Object o{};
        ASSERT_EQ(q.NewObject(id, &o, 0), 0u);
        std::memcpy(o.data + nOffset, &n, 4);
        ASSERT_EQ(q.PutVariableValues(id, "x", 2, 0, 1, &o), 0u);
        ASSERT_EQ(q.AddObject(id, &o, 0), 0u);
    }
    // Pending records are not a state a crash may leave behind.
    EXPECT_NE(db_check::CheckDatabase(q, folder.path(), "db", {id}, nullptr).find("holds 3 records"), std::string::npos);
    ASSERT_EQ(q.AbortTransaction(true), 0u);
    std::map<uint32_t, db_check::TableContents> contents;
    EXPECT_EQ(db_check::CheckDatabase(q, folder.path(), "db", {id}, &contents), "");
    EXPECT_TRUE(contents[id].objects.empty());
    WriteAll(folder.File("things0001.qst"), Bytes(10, 0));
    EXPECT_NE(db_check::CheckDatabase(q, folder.path(), "db", {id}, nullptr).find("stray file things0001.qst"),
              std::string::npos);
    std::filesystem::remove(folder.File("things0001.qst"));
    ASSERT_EQ(q.EndTransaction(), 0u);
    q.CloseDatabase();

    // Damaged images of the table file.
    const Bytes good = ReadAll(folder.File("things.qst"));
    ASSERT_EQ(db_check::CheckTableImage(good, false, nullptr), "");
    TableHeader_tag h;
    std::memcpy(&h, good.data(), sizeof h);
    Bytes journal = good;
    journal[100] = 1;
    EXPECT_NE(db_check::CheckTableImage(journal, false, nullptr).find("pending table journal"), std::string::npos);
    Bytes count = good;
    Put64(count, 48, 2);
    EXPECT_NE(db_check::CheckTableImage(count, false, nullptr).find("field 48"), std::string::npos);
    // IDs 1 and 2 issued and deleted, but only 1 on the list.
    Bytes list = good;
    Put64(list, 32, 2);
    Put64(list, 40, 1);
    Put64(list, 48, 1);
    Put64(list, h.objectIdBase + 12, uint64_t{1} << 63);
    Put64(list, h.objectIdBase + 24, uint64_t{1} << 63);
    EXPECT_NE(db_check::CheckTableImage(list, false, nullptr).find("deleted list holds 1 of 2"), std::string::npos);
    Put64(list, h.objectIdBase + 12, (uint64_t{1} << 63) | 1); // a cycle: 1 -> 1
    EXPECT_NE(db_check::CheckTableImage(list, false, nullptr).find("not ascending"), std::string::npos);
    // Unused bytes past the records are allowed (an update stopped before its cut); a file that
    // ends before its records is not.
    Bytes longer = good;
    longer.resize(good.size() + 8);
    EXPECT_EQ(db_check::CheckTableImage(longer, false, nullptr), "");
    Bytes shorter = good;
    shorter.resize(good.size() - 8);
    EXPECT_NE(db_check::CheckTableImage(shorter, false, nullptr).find("file size"), std::string::npos);
}

// A log file: header, a root leaf at 112, blocks after it and a free block.
Bytes Log(bool numbered) {
    Bytes f(112 + 320 + 320 + 64 + 320, 0);
    std::memcpy(f.data(), numbered ? "QRNO" : "QRNL", 4);
    f[4] = 1;
    Put64(f, 8, 112);
    Put64(f, 16, 112 + 320 + 320 + 64);
    Put64(f, 24, f.size());
    Put64(f, 112, 320);
    f[120] = 0x69, f[121] = 0x6C; // "il"
    f[122] = 2;
    f[124] = 5, f[128] = 7; // keys 5 and 7
    Put64(f, 112 + 112, 432);
    Put64(f, 112 + 120, 752);
    for (uint64_t at : {432ull, 752ull}) {
        Put64(f, at, at == 432 ? 320 : 64);
        std::memcpy(f.data() + at + 8, "QRNL", 4);
        f[at + 12] = at == 432 ? 5 : 7;
        f[at + 16] = 1;
    }
    Put64(f, 816, 320);
    f[832] = f[833] = f[834] = f[835] = 0xFF;
    return f;
}

TEST(DbCheck, LogFiles) {
    std::vector<db_check::LogBlock> blocks;
    EXPECT_EQ(db_check::CheckLogImage(Log(true), true, &blocks), "");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].transaction, 7u);
    EXPECT_EQ(blocks[1].length, 64u);
    // The single log's smallest block is 320 bytes.
    Bytes single = Log(false);
    EXPECT_NE(db_check::CheckLogImage(single, false, nullptr).find("bad block at 752"), std::string::npos);
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        const char* finding;
    } cases[] = {
        {"page tag", 120, 0x11, "tag"},
        {"keys out of order", 124, 9, "out of order"},
        {"block of another number", 432 + 12, 6, "bad block at 432"},
        {"free block marker", 832, 0, "bad free block"},
        {"pending journal", 48, 1, "pending log journal"},
        {"block overlapping the free block", 752, 72, "overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = Log(true);
        f[c.at] = c.value;
        EXPECT_NE(db_check::CheckLogImage(f, true, nullptr).find(c.finding), std::string::npos)
            << db_check::CheckLogImage(f, true, nullptr);
    }
}

} // namespace
