// Listing the tables of a database.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;

// A database whose control file lists the given tables, opened by q.
struct Listed {
    Listed(const char* what, const std::vector<TableSpec>& tables) : f(what), db(f.Database()) {
        WriteAll(f.File("db.qsc"), ControlFile(MakeList(tables)));
        EXPECT_EQ(q.OpenDatabase(db.c_str()), 0u);
    }
    void Relist(const std::vector<TableSpec>& tables) {
        MetaData* md = CQuarnixAccess::Record(q);
        const Bytes file = ControlFile(MakeList(tables));
        ASSERT_EQ(WriteFileAt(md->controlFile, 0, file.data(), static_cast<uint32_t>(file.size())), 0u);
    }
    Folder f;
    std::u16string db;
    CQuarnix q;
};

// Two tables A and BB without index folders: 8 x 2 + 2 x (4 + 2 + 1 + 4 + 3 + 1) = 46 bytes,
// filled with two 16-byte members followed by the two names.
TEST(DatabaseMembers, SizeThenMembersWithTheirNames) {
    Listed d("members", {{7, 3, "BB", ""}, {2, 5, "A", ""}});
    SetLockFree(d.q);
    std::vector<uint8_t> buffer;
    unsigned size = 0, count = 0;
    ASSERT_EQ(FetchMembers(d.q, &buffer, &size, &count), 0u) << U8(LastError(d.q));
    EXPECT_EQ(size, 46u);
    ASSERT_EQ(count, 2u);
    const CQuarnix::DatabaseMember* members = Members(buffer);
    EXPECT_EQ(members[0].tableId, 2u);
    EXPECT_EQ(members[0].tableLockOrder, 5u);
    EXPECT_EQ(std::u16string(members[0].tableName), u"A");
    EXPECT_EQ(members[1].tableId, 7u);
    EXPECT_EQ(members[1].tableLockOrder, 3u);
    EXPECT_EQ(std::u16string(members[1].tableName), u"BB");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(members[0].tableName), buffer.data() + 32);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(members[1].tableName), buffer.data() + 36);
    EXPECT_EQ(buffer[42], 0xCC) << "nothing is written past the names";
}

// Index folders are counted by the size but not returned.
TEST(DatabaseMembers, IndexFoldersAreNotReturned) {
    Listed d("folders", {{1, 1, "Orders", "/data/idx/"}});
    SetLockFree(d.q);
    std::vector<uint8_t> buffer;
    unsigned size = 0, count = 0;
    ASSERT_EQ(FetchMembers(d.q, &buffer, &size, &count), 0u);
    EXPECT_EQ(size, 8 + 2 * (4 + 7 + 11));
    EXPECT_EQ(std::u16string(Members(buffer)[0].tableName), u"Orders");
}

// The filling call is told the buffer's size: a table added by another process after the
// sizing call gives code 7 and the size needed now, and the retry succeeds.
TEST(DatabaseMembers, BufferSizeContract) {
    Listed d("contract", {{1, 1, "A", ""}});
    SetExclusive(d.q);
    unsigned size = 0;
    ASSERT_EQ(d.q.GetDatabaseMembers(nullptr, &size), 0u);
    EXPECT_EQ(size, 8 + 2 * (4 + 2 + 1));
    std::vector<uint8_t> buffer(size);
    d.Relist({{1, 1, "A", ""}, {2, 2, "Longer name", ""}});
    unsigned count = size;
    EXPECT_EQ(d.q.GetDatabaseMembers(reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data()), &count),
              EngineResult(ENGINE_INVALID_RANGE));
    const unsigned need = 16 + 2 * (4 + 2 + 1) + 2 * (4 + 12 + 1);
    EXPECT_EQ(count, need);
    buffer.assign(count, 0);
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    ASSERT_EQ(d.q.GetDatabaseMembers(members, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(members[1].tableName), u"Longer name");
    // A buffer larger than needed is fine.
    std::vector<uint8_t> large(need + 100);
    count = static_cast<unsigned>(large.size());
    EXPECT_EQ(d.q.GetDatabaseMembers(reinterpret_cast<CQuarnix::DatabaseMember*>(large.data()), &count), 0u);
    EXPECT_EQ(count, 2u);
}

TEST(DatabaseMembers, ChecksAndEmptyDatabase) {
    Listed d("checks", {});
    unsigned size = 99;
    EXPECT_EQ(d.q.GetDatabaseMembers(nullptr, &size), EngineResult(ENGINE_NO_TRANSACTION))
        << "no transaction";
    SetLockFree(d.q);
    EXPECT_EQ(d.q.GetDatabaseMembers(nullptr, nullptr), EngineResult(ENGINE_INVALID_RANGE));
    ASSERT_EQ(d.q.GetDatabaseMembers(nullptr, &size), 0u);
    EXPECT_EQ(size, 0u);
    CQuarnix::DatabaseMember none;
    EXPECT_EQ(d.q.GetDatabaseMembers(&none, &size), 0u);
    EXPECT_EQ(size, 0u);
}

// Records that run past the list area are reported, not read past.
TEST(DatabaseMembers, MalformedListGives54) {
    Listed d("malformed", {{1, 1, "A", ""}});
    MetaData* md = CQuarnixAccess::Record(d.q);
    const uint32_t two = 2; // two tables in a list that holds one record
    ASSERT_EQ(WriteFileAt(md->controlFile, 8, &two, 4), 0u);
    SetLockFree(d.q);
    std::vector<uint8_t> buffer;
    unsigned size = 0, count = 0;
    EXPECT_EQ(FetchMembers(d.q, &buffer, &size, &count), EngineResult(ENGINE_CORRUPT_CONTROL));
}

// A member-slot offset far past the file: the table list that ends there is not read (its
// length, 2.4 GB here, used to size a buffer before the read came up short); every call that
// reads the list answers 54.
TEST(DatabaseMembers, AListEndPastTheFileGives54) {
    Listed d("list_end", {{1, 1, "A", ""}});
    MetaData* md = CQuarnixAccess::Record(d.q);
    const uint32_t slots = 0x90000000u;
    ASSERT_EQ(WriteFileAt(md->controlFile, 16, &slots, 4), 0u);
    SetLockFree(d.q);
    EXPECT_EQ(d.q.OpenTable(1), EngineResult(ENGINE_CORRUPT_CONTROL));
    unsigned size = 0;
    EXPECT_EQ(d.q.GetDatabaseMembers(nullptr, &size), EngineResult(ENGINE_CORRUPT_CONTROL));
}

} // namespace
