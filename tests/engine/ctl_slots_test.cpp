// Member slots: the scans that find live and dead members, the look-up of a slot and its
// release.  Live members are other processes that hold the lock of their slot.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;

// A database whose member slots carry the given owner words; the slots listed in `live` are
// locked by a child process, which also holds the exclusive range so that opening the
// database runs no recovery.
struct Slots {
    Slots(const char* what, const std::vector<uint32_t>& owners, const std::vector<size_t>& live)
        : f(what), db(f.Database()) {
        Bytes file = ControlFile(MakeList({}));
        for (uint32_t owner : owners) {
            Put32(file, file.size(), owner);
            Put32(file, file.size(), 0);
        }
        WriteAll(f.File("db.qsc"), file);
        holder = std::make_unique<core_test::Child>([&](int ready) {
            HANDLE handle = INVALID_HANDLE_VALUE;
            if (OpenDataFile(db.c_str(), OPEN_EXISTING, &handle) || LockRange(handle, 32, 4)) return 1;
            for (size_t i : live)
                if (LockRange(handle, Slot(i) + 4, 4)) return 2;
            core_test::Child::Signal(ready);
            core_test::Child::Park();
            return 0;
        });
        EXPECT_TRUE(holder->WaitReady());
        EXPECT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
        md = CQuarnixAccess::Record(q);
        md->slotAreaOffset = 76;
        NewControlFileHeader(&header);
    }
    static uint64_t Slot(size_t i) { return 76 + 8 * i; }
    // Whether another handle can lock a slot's lock bytes now.
    bool Lockable(size_t i) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(db.c_str(), OPEN_EXISTING, &handle), 0u);
        const bool free = LockRange(handle, Slot(i) + 4, 4) == 0;
        CloseHandle(handle);
        return free;
    }
    Folder f;
    std::u16string db;
    std::unique_ptr<core_test::Child> holder;
    CQuarnix q;
    MetaData* md = nullptr;
    ControlFileHeader header;
};

TEST(ControlSlots, ScanWithoutClaimCountsLiveMembersAndStopsAtTheFirstDead) {
    Slots s("scan", {0, 4, 5, 6}, {1});
    uint64_t slot = 0;
    uint32_t live = 0, owner = 0, commit = 0;
    ASSERT_EQ(s.md->ScanMemberSlots(&s.header, &slot, &live, &owner, &commit, false), 0u);
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(slot, Slots::Slot(2));
    EXPECT_EQ(owner, 5u);
    EXPECT_FALSE(s.Lockable(2)) << "the dead member's lock stays taken";
    EXPECT_TRUE(s.Lockable(3));
}

TEST(ControlSlots, ScanWithClaimTakesTheFirstFreeSlotOrANewOne) {
    {
        Slots s("claim_free", {3, 0, 0}, {0});
        uint64_t slot = 0;
        uint32_t live = 0, owner = 0, commit = 0;
        ASSERT_EQ(s.md->ScanMemberSlots(&s.header, &slot, &live, &owner, &commit, true), 0u);
        EXPECT_EQ(slot, Slots::Slot(1));
        EXPECT_EQ(live, 1u);
        EXPECT_EQ(owner, 0u);
        EXPECT_FALSE(s.Lockable(1));
        EXPECT_TRUE(s.Lockable(2)) << "later free slots are let go";
    }
    {
        Slots s("claim_new", {8}, {0});
        uint64_t slot = 0;
        uint32_t live = 0, owner = 0, commit = 0;
        ASSERT_EQ(s.md->ScanMemberSlots(&s.header, &slot, &live, &owner, &commit, true), 0u);
        EXPECT_EQ(slot, Slots::Slot(1)) << "a new slot at the end of the file";
    }
    {
        Slots s("claim_dead", {0, 9}, {});
        uint64_t slot = 0;
        uint32_t live = 0, owner = 0, commit = 0;
        ASSERT_EQ(s.md->ScanMemberSlots(&s.header, &slot, &live, &owner, &commit, true), 0u);
        EXPECT_EQ(slot, Slots::Slot(1));
        EXPECT_EQ(owner, 9u);
        EXPECT_TRUE(s.Lockable(0)) << "the free candidate is let go for the dead member";
    }
}

TEST(ControlSlots, FindMemberSlot) {
    Slots s("find", {0, 4, 5}, {1});
    uint64_t slot = 0;
    uint32_t owner = 0;
    ASSERT_EQ(s.md->FindMemberSlot(5, &slot, &owner, false), 0u);
    EXPECT_EQ(slot, Slots::Slot(2));
    EXPECT_EQ(s.md->FindMemberSlot(4, &slot, &owner, true), MEMBER_LIVE) << "the member is alive";
    ASSERT_EQ(s.md->FindMemberSlot(0, &slot, &owner, false), 0u);
    EXPECT_EQ(slot, Slots::Slot(2)) << "the first dead member";
    EXPECT_EQ(owner, 5u);
    EXPECT_TRUE(s.Lockable(2));
    ASSERT_EQ(s.md->FindMemberSlot(77, &slot, &owner, true), 0u);
    EXPECT_EQ(slot, 0u);
    ASSERT_EQ(s.md->FindMemberSlot(1, &slot, &owner, false), 0u);
    EXPECT_EQ(slot, CONTROL_EXCLUSIVE_RANGE);
}

// Releasing the last slot cuts off every free slot before it.
TEST(ControlSlots, ReleaseShrinksTheFileOverTrailingFreeSlots) {
    Slots s("release", {3, 0, 0, 6}, {0});
    ASSERT_EQ(LockRange(s.md->controlFile, Slots::Slot(3) + 4, 4), 0u);
    ASSERT_EQ(s.md->ReleaseMemberSlot(Slots::Slot(3)), 0u);
    EXPECT_EQ(ReadAll(s.f.File("db.qsc")).size(), Slots::Slot(1));
    EXPECT_TRUE(s.Lockable(3));
}

// The first opener's recovery looks for every dead member's block in the numbered log files,
// newest first.  A damaged header whose oldest and newest file numbers span all 65 536 numbers,
// with many dead members listed, must not try every number again for each member: each number
// that has no file is tried once.
TEST(ControlSlots, RecoveryTriesEachMissingLogFileOncePerOpen) {
    Folder f("missing_logs");
    const std::u16string db = f.Database();
    Bytes file = ControlFile(MakeList({}), 1); // cyclical logging
    Put16(file, 28, 1);                        // oldest file 1, newest 0: every number
    Put16(file, 30, 0);
    const size_t slots = file.size();
    constexpr uint32_t dead = 24;
    for (uint32_t i = 0; i < dead; ++i) {
        Put32(file, file.size(), 100 + i); // the member's transaction
        Put32(file, file.size(), 1);       // and its commit mark
    }
    WriteAll(f.File("db.qsc"), file);
    platform_test::ResetCounters();
    CQuarnix q;
    ASSERT_EQ(q.OpenDatabase(db.c_str()), 0u) << U8(LastError(q));
    const uint64_t attempts = platform_test::CreateFileAttempts();
    EXPECT_GE(attempts, 65536u);
    EXPECT_LT(attempts, 65536u + 1000u) << "numbers tried again for each dead member";
    EXPECT_EQ(ReadAll(f.File("db.qsc")).size(), slots) << "the dead members' slots are cleared";
    EXPECT_EQ(q.CloseDatabase(), 0u);
}

} // namespace
