// Control files of version 1.1 are upgraded to version 1.2 by the first opener (or an
// exclusive transaction); versions and magics that are not a control file's are refused.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;

// A version 1.1 file: the 64-byte header, the list, then member slots.
Bytes Version11(const List& list, uint32_t owner = 1, uint32_t commit = 0, const Bytes& slots = {}) {
    Bytes bytes(64, 0);
    std::memcpy(bytes.data(), "QRNC", 4);
    Put16(bytes, 4, 1);
    Put16(bytes, 6, 1);
    Put32(bytes, 8, list.count);
    Put32(bytes, 12, list.recordUnits);
    Put32(bytes, 16, static_cast<uint32_t>(64 + list.area.size()));
    Put32(bytes, 20, owner);
    Put32(bytes, 24, commit);
    bytes.insert(bytes.end(), list.area.begin(), list.area.end());
    bytes.insert(bytes.end(), slots.begin(), slots.end());
    return bytes;
}

// The upgraded file: the 1.2 header with the old counts and words, the list moved to 76, no
// member slots.
void ExpectUpgraded(const Bytes& file, const List& list, uint32_t owner, uint32_t commit) {
    const uint32_t end = static_cast<uint32_t>(76 + list.area.size());
    ASSERT_EQ(file.size(), end);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QRNC");
    EXPECT_EQ(Get16(file, 4), 1);
    EXPECT_EQ(Get16(file, 6), 2);
    EXPECT_EQ(Get32(file, 8), list.count);
    EXPECT_EQ(Get32(file, 12), list.recordUnits);
    EXPECT_EQ(Get32(file, 16), end);
    EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 32), Bytes(12, 0)) << "flags and parameters";
    EXPECT_EQ(Get32(file, 32), owner);
    EXPECT_EQ(Get32(file, 36), commit);
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 76), Bytes(36, 0));
    EXPECT_EQ(Bytes(file.begin() + 76, file.end()), list.area);
}

TEST(ControlUpgrade, FirstOpenerUpgradesVersion11WithTablesAndDeadSlots) {
    Folder f("upgrade");
    const std::u16string db = f.Database();
    const List list = MakeList({{4, 9, "Orders", ""}, {7, 2, "customers", f.path() + "/idx/"}});
    // A slot of a member that died: its owner word stays, nobody holds its lock.
    Bytes slots(16, 0);
    Put32(slots, 0, 12);
    WriteAll(f.File("db.qsc"), Version11(list, 1, 0, slots));
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    ExpectUpgraded(ReadAll(f.File("db.qsc")), list, 1, 0);

    SetLockFree(q);
    std::vector<uint8_t> buffer;
    unsigned size = 0, count = 0;
    ASSERT_EQ(FetchMembers(q, &buffer, &size, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(Members(buffer)[0].tableName), u"customers");
    EXPECT_EQ(Members(buffer)[1].tableId, 4u);
    EXPECT_EQ(std::u16string(Members(buffer)[1].tableName), u"Orders");
}

// A 1.1 file without tables is 64 bytes: shorter than a 1.2 header, and upgraded all the same.
TEST(ControlUpgrade, EmptyVersion11FileIsUpgraded) {
    Folder f("upgrade_empty");
    const std::u16string db = f.Database();
    const Bytes old = Version11(MakeList({}), 1, 0);
    ASSERT_EQ(old.size(), 64u);
    WriteAll(f.File("db.qsc"), old);
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    ExpectUpgraded(ReadAll(f.File("db.qsc")), MakeList({}), 1, 0);
}

// A process of the old version still runs a shared transaction: its slot's lock is held.
TEST(ControlUpgrade, LiveMemberRefusesTheUpgradeWithCode21) {
    Folder f("upgrade_live");
    const std::u16string db = f.Database();
    const List list = MakeList({{1, 1, "T", ""}});
    Bytes slots(16, 0);
    Put32(slots, 8, 5); // the second slot is live
    const Bytes old = Version11(list, 1, 0, slots);
    WriteAll(f.File("db.qsc"), old);
    const uint64_t liveSlot = 64 + list.area.size() + 8;
    core_test::Child member([&](int ready) {
        HANDLE file = INVALID_HANDLE_VALUE;
        if (OpenDataFile(db.c_str(), OPEN_EXISTING, &file) || LockRange(file, liveSlot + 4, 4)) return 1;
        core_test::Child::Signal(ready);
        core_test::Child::Park();
        return 0;
    });
    ASSERT_TRUE(member.WaitReady());
    CQuarnix q;
    EXPECT_EQ(q.OpenDatabase(db.c_str()), EngineResult(ENGINE_CONTROL_VERSION));
    EXPECT_EQ(U8(LastError(q)),
              "Control file version 1.1 is invalid.\r\nExpecting version 1.2 for this release.");
    EXPECT_EQ(ReadAll(f.File("db.qsc")), old);
    EXPECT_FALSE(CQuarnixAccess::Record(q)->DatabaseOpen());
    member.Kill();
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    ExpectUpgraded(ReadAll(f.File("db.qsc")), list, 1, 0);
}

// Without the exclusive transaction (an opener that is not the first) the upgrade is refused.
TEST(ControlUpgrade, UpgradeNeedsTheExclusiveTransaction) {
    Folder f("upgrade_shared");
    const std::u16string db = f.Database();
    WriteAll(f.File("db.qsc"), ControlFile(MakeList({})));
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u);
    const Bytes old = Version11(MakeList({{1, 1, "T", ""}}));
    WriteAll(f.File("db.qsc"), old);
    long long value = 0;
    EXPECT_EQ(q.GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_SIZE, &value, 0),
              EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    EXPECT_EQ(ReadAll(f.File("db.qsc")), old);
    SetExclusive(q);
    EXPECT_EQ(q.GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_SIZE, &value, 0), 0u);
    ExpectUpgraded(ReadAll(f.File("db.qsc")), MakeList({{1, 1, "T", ""}}), 1, 0);
}

TEST(ControlUpgrade, ForeignMagicsAndVersionsAreRefused) {
    struct Header {
        const char* magic;
        uint16_t major, minor;
        uint64_t result;
        const char* text;
    };
    const Header headers[] = {
        {"QRNC", 1, 3, EngineResult(ENGINE_CONTROL_VERSION),
         "Control file version 1.3 is invalid.\r\nExpecting version 1.2 for this release."},
        {"QRNC", 2, 2, EngineResult(ENGINE_CONTROL_VERSION),
         "Control file version 2.2 is invalid.\r\nExpecting version 1.2 for this release."},
        {"QRNC", 1, 0, EngineResult(ENGINE_CONTROL_VERSION),
         "Control file version 1.0 is invalid.\r\nExpecting version 1.2 for this release."},
        {"QRNT", 1, 2, EngineResult(ENGINE_CORRUPT_CONTROL), "Control file has become corrupted."},
    };
    for (const Header& h : headers) {
        SCOPED_TRACE(std::string(h.magic) + " " + std::to_string(h.major) + "." + std::to_string(h.minor));
        Folder f("versions");
        const std::u16string db = f.Database();
        Bytes file = ControlFile(MakeList({}));
        std::memcpy(file.data(), h.magic, 4);
        Put16(file, 4, h.major);
        Put16(file, 6, h.minor);
        WriteAll(f.File("db.qsc"), file);
        CQuarnix q;
        EXPECT_EQ(q.OpenDatabase(db.c_str()), h.result);
        EXPECT_EQ(U8(LastError(q)), h.text);
        EXPECT_EQ(ReadAll(f.File("db.qsc")), file);
    }
}

} // namespace
