// Reading and writing the database parameters.
#include "engine/ctl_test_util.h"

namespace {

using namespace ctl_test;
using Q = CQuarnix;

// Creates a fresh database in its own folder and leaves it open with no transaction, so each test
// begins the one it needs. The member order matters: db is built from f, and q is destroyed before
// f, while the folder object still exists. The constructor can only use EXPECT, because ASSERT
// returns from the function and a constructor does not allow that.
struct Opened {
    explicit Opened(const char* what) : f(what), db(f.Database()) {
        EXPECT_EQ(q.CreateDatabase(db.c_str()), 0u);
    }
    // Passes table ID 0, so it suits only the header values. The start value -1 cannot be mistaken
    // for a stored 16-bit value: hours set to -1 read back as 0xFFFF.
    long long Get(Q::Parameter parameter) {
        long long value = -1;
        EXPECT_EQ(q.GetDatabaseParameter(parameter, &value, 0), 0u) << U8(LastError(q));
        return value;
    }
    // Reads the bytes on disk, so offset checks do not depend on what the engine reports.
    Bytes File() const { return ReadAll(f.File("db.qsc")); }
    Folder f;
    std::u16string db;
    Q q;
};

// The header values are read without a transaction; the table values need an open table.
TEST(DatabaseParameters, ReadingChecks) {
    Opened d("get");
    for (Q::Parameter p : {Q::CYCLICAL_LOGGING, Q::CYCLICAL_LOG_SIZE, Q::CYCLICAL_LOG_HOURS,
                           Q::CYCLICAL_CURR_MIN, Q::CYCLICAL_CURR_MAX})
        EXPECT_EQ(d.Get(p), 0);
    EXPECT_EQ(d.q.GetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, nullptr, 0), EngineResult(ENGINE_INVALID_RANGE));
    long long value = 0;
    EXPECT_EQ(d.q.GetDatabaseParameter(static_cast<Q::Parameter>(8), &value, 0),
              EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(d.q.GetDatabaseParameter(Q::SKIP_ERRORING_OBJECTS, &value, 0),
              EngineResult(ENGINE_INVALID_RANGE));
    // Table 4 is not open here either, so this result shows that the transaction is checked before
    // the table.
    EXPECT_EQ(d.q.GetDatabaseParameter(Q::OBJECT_ID_TOTAL, &value, 4), EngineResult(ENGINE_NO_TRANSACTION));
    SetLockFree(d.q);
    EXPECT_EQ(d.q.GetDatabaseParameter(Q::OBJECT_TOTAL, &value, 4), EngineResult(ENGINE_TABLE_NOT_OPEN));
    EXPECT_EQ(U8(LastError(d.q)), "Table (ID = 4) is not currently open.");
    EXPECT_EQ(d.q.CloseDatabase(), 0u);
    EXPECT_EQ(d.q.GetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, &value, 0), EngineResult(ENGINE_NO_TRANSACTION))
        << "no database";
}

TEST(DatabaseParameters, WritingNeedsTheExclusiveTransactionWithItsRange) {
    Opened d("set_checks");
    EXPECT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 5), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    MetaData* md = CQuarnixAccess::Record(d.q);
    // The record is set by hand, so no range gets locked. The nonzero slot offset makes the
    // transaction number the only reason for the refusal.
    md->transactionNumber = 9; // a shared member
    md->memberSlotOffset = 76;
    EXPECT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 5), EngineResult(ENGINE_EXCLUSIVE_NEEDED));
    // Number 1 passes the check that refused 9, and offset 0 then fails the next one, hence the
    // different code.
    md->transactionNumber = 1; // exclusive without its range
    md->memberSlotOffset = 0;
    EXPECT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 5), EngineResult(ENGINE_TRANSACTION_NEEDED));
    // Back to no transaction before a real exclusive one is begun.
    md->transactionNumber = 0;
    SetExclusive(d.q);
    // The transaction is now sufficient, so these refusals come from the parameter itself: both
    // can be read but not set.
    EXPECT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_CURR_MIN, 5), EngineResult(ENGINE_INVALID_RANGE));
    EXPECT_EQ(d.q.SetDatabaseParameter(Q::OBJECT_TOTAL, 5), EngineResult(ENGINE_INVALID_RANGE));
}

// The log size and hours keep the low 16 bits of the value, unchecked.
TEST(DatabaseParameters, LogSizeAndHours) {
    Opened d("size_hours");
    SetExclusive(d.q);
    // 0x12345 loses its top digit and is stored as 0x2345; -1 becomes 0xFFFF. The two fields are
    // neighbours in the header, hours at 24 and size at 26, so a write wider than 16 bits could
    // damage the other.
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 0x12345), 0u);
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_HOURS, -1), 0u);
    const Bytes file = d.File();
    EXPECT_EQ(Get16(file, 26), 0x2345);
    EXPECT_EQ(Get16(file, 24), 0xFFFF);
    EXPECT_EQ(d.Get(Q::CYCLICAL_LOG_SIZE), 0x2345);
    EXPECT_EQ(d.Get(Q::CYCLICAL_LOG_HOURS), 0xFFFF);
    EXPECT_EQ(d.Get(Q::CYCLICAL_LOGGING), 0);
}

// Switching cyclical logging on deletes the single log; switching it off deletes the numbered
// files from the oldest to the newest number (across the wrap of the numbers); both reset
// the numbers.  Setting the value it already has keeps the files and the numbers.
TEST(DatabaseParameters, CyclicalLoggingSwitchesTheLogLayout) {
    Opened d("cyclical");
    SetExclusive(d.q);
    const Bytes none;
    WriteAll(d.f.File("db.qsl"), none);
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 3), 0u);
    EXPECT_EQ(d.Get(Q::CYCLICAL_LOGGING), 1);
    EXPECT_EQ(Get32(d.File(), 20), 1u) << "only bit 0 is taken";
    EXPECT_FALSE(Exists(d.f.File("db.qsl")));

    MetaData* md = CQuarnixAccess::Record(d.q);
    // Oldest number at offset 28, newest at 30, written straight to the file. The range wraps:
    // fffe, ffff, 0000, 0001.
    const uint16_t numbers[2] = {0xFFFE, 0x0001};
    ASSERT_EQ(WriteFileAt(md->controlFile, 28, numbers, 4), 0u);
    // fffd and 0002 lie just outside the range and must survive the deletion.
    const char* files[] = {"db.fffd.qsl", "db.fffe.qsl", "db.ffff.qsl",
                           "db.0000.qsl", "db.0001.qsl", "db.0002.qsl"};
    for (const char* name : files) WriteAll(d.f.File(name), none);
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0u) << "already on";
    EXPECT_EQ(d.Get(Q::CYCLICAL_CURR_MIN), 0xFFFE);
    EXPECT_EQ(d.Get(Q::CYCLICAL_CURR_MAX), 1);
    for (const char* name : files) EXPECT_TRUE(Exists(d.f.File(name))) << name;

    // The single log is put back to show that switching off removes numbered files only.
    WriteAll(d.f.File("db.qsl"), none);
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 0), 0u);
    EXPECT_EQ(d.Get(Q::CYCLICAL_LOGGING), 0);
    EXPECT_EQ(d.Get(Q::CYCLICAL_CURR_MIN), 0);
    EXPECT_EQ(d.Get(Q::CYCLICAL_CURR_MAX), 0);
    EXPECT_TRUE(Exists(d.f.File("db.fffd.qsl")));
    for (const char* name : {"db.fffe.qsl", "db.ffff.qsl", "db.0000.qsl", "db.0001.qsl"})
        EXPECT_FALSE(Exists(d.f.File(name))) << name;
    EXPECT_TRUE(Exists(d.f.File("db.0002.qsl")));
    EXPECT_TRUE(Exists(d.f.File("db.qsl")));
}

// Another process reads the values through its own synchronisation.
TEST(DatabaseParameters, ValuesReachAnotherObject) {
    Opened d("shared");
    SetExclusive(d.q);
    ASSERT_EQ(d.q.SetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, 64), 0u);
    Q other;
    ASSERT_EQ(other.OpenDatabase(d.db.c_str()), 0u);
    long long value = 0;
    // This object has no transaction and the writer's is still open, so the value must be readable
    // before that transaction ends.
    ASSERT_EQ(other.GetDatabaseParameter(Q::CYCLICAL_LOG_SIZE, &value, 0), 0u);
    EXPECT_EQ(value, 64);
}

} // namespace
