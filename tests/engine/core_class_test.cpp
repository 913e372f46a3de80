// The engine class: layout, record sharing, version and the last error text.
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/quarnix_export.h"
#include "engine/core_test_util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

using Q = CQuarnix;

// Layouts that callers, stored files and the scripting engine's binding rely on.
static_assert(sizeof(Q) == 16);
static_assert(std::is_standard_layout_v<Q::Object> && sizeof(Q::Object) == 32);
static_assert(offsetof(Q::Object, dataLength) == 4 && offsetof(Q::Object, objectId) == 8 &&
              offsetof(Q::Object, data) == 16 && offsetof(Q::Object, variableData) == 24);
static_assert(sizeof(Q::SchemaSegment) == 8 && offsetof(Q::SchemaSegment, mode) == 4);
static_assert(sizeof(Q::SchemaField) == 32 && offsetof(Q::SchemaField, length) == 8 &&
              offsetof(Q::SchemaField, subFieldTotal) == 12 &&
              offsetof(Q::SchemaField, nestedFieldTotal) == 14 && offsetof(Q::SchemaField, name) == 16 &&
              offsetof(Q::SchemaField, subFields) == 24);
static_assert(sizeof(Q::SchemaIndex) == 16 && offsetof(Q::SchemaIndex, type) == 1 &&
              offsetof(Q::SchemaIndex, segmentTotal) == 2 && offsetof(Q::SchemaIndex, length) == 4 &&
              offsetof(Q::SchemaIndex, binaryLength) == 4 && offsetof(Q::SchemaIndex, maxObjects) == 6 &&
              offsetof(Q::SchemaIndex, segments) == 8);
static_assert(sizeof(Q::Schema) == 56 && offsetof(Q::Schema, tableId) == 4 &&
              offsetof(Q::Schema, tableLockOrder) == 8 && offsetof(Q::Schema, fieldTotal) == 12 &&
              offsetof(Q::Schema, nestedFieldTotal) == 14 && offsetof(Q::Schema, flags) == 16 &&
              offsetof(Q::Schema, tableName) == 24 && offsetof(Q::Schema, indexPath) == 32 &&
              offsetof(Q::Schema, fields) == 40 && offsetof(Q::Schema, indexes) == 48);
static_assert(sizeof(Q::DatabaseMember) == 16 && offsetof(Q::DatabaseMember, tableName) == 8);
static_assert(!std::is_copy_constructible_v<Q> && std::is_copy_assignable_v<Q>);
static_assert(Q::SHARED == 33 && Q::EXCLUSIVE == 34 && Q::LOCK_FREE == 35 && Q::EQUALTO == 40 &&
              Q::PREVIOUS == 48 && (Q::FIRST | Q::NO_LOCK) == 109 && (Q::NEXT | Q::NO_LOCK) == 111 &&
              Q::SHORT_WAIT == 256);
static_assert(Q::OBJECT_TOTAL == 7 && Q::SKIP_ERRORING_OBJECTS == 1024);
static_assert(Q::BOOL % 2 == 1 && Q::OBJECTID64 == 43 && Q::SUB_TABLE == 10 && Q::PATTERN3D == 14);
static_assert(Q::NATURALIZED_64BIT == 0x300 && Q::PACK_MASK == 0xF0 && Q::PATTERN == 5);

std::u16string LastError(Q& q) {
    const char16_t* text = nullptr;
    EXPECT_EQ(q.GetErrorMessage(&text), 0u);
    return text ? std::u16string(text) : std::u16string();
}

// A database control file in the tests' folder (engine/temp_root.h) for this process; the file
// and its named mutexes are removed at the end.
struct TempDatabase {
    explicit TempDatabase(const char* what) : path(core_test::TempPath(what)) {}
    ~TempDatabase() {
        DeleteFileW(path.c_str());
        std::u16string name = GlobalMutexName(path.c_str());
        for (char16_t last : {u'c', u'2', u'l'}) {
            name.back() = last;
            platform_test::RemoveNamedMutex(name.c_str());
        }
    }
    std::u16string path;
};

// Opens the database on an object (creating it when it is missing) and leaves an error text
// in the record.
void OpenOnRecord(Q& q, const TempDatabase& db) {
    const bool exists = GetFileAttributesW(db.path.c_str()) != INVALID_FILE_ATTRIBUTES;
    ASSERT_EQ(exists ? q.OpenDatabase(db.path.c_str()) : q.CreateDatabase(db.path.c_str()), 0u);
    FormatEngineError(CQuarnixAccess::Record(q), ENGINE_CORRUPT_TABLE, u"Kept");
}

TEST(CoreClass, VersionIsFourPointEight) {
    EXPECT_EQ(Q::Version(), 0x0004000800000000ull);
}

TEST(CoreClass, NewObjectHasARecordAndNoError) {
    Q q;
    ASSERT_NE(CQuarnixAccess::Record(q), nullptr);
    EXPECT_FALSE(CQuarnixAccess::Record(q)->DatabaseOpen());
    EXPECT_EQ(CQuarnixAccess::Record(q)->logFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastError(q), u"No error message");
}

TEST(CoreClass, WithoutRecordEveryMethodAnswers59) {
    Q q;
    delete CQuarnixAccess::Record(q);
    CQuarnixAccess::SetRecord(q, nullptr);
    EXPECT_EQ(q.CloseDatabase(), 0x10000003Bull);
    EXPECT_EQ(q.CreateDatabase(u"/tmp/never-created/x.qsc"), 0x10000003Bull);
    EXPECT_EQ(q.OpenDatabase(u"/tmp/never-created/x.qsc"), 0x10000003Bull);
    unsigned int count = 0;
    EXPECT_EQ(q.GetDatabaseMembers(nullptr, &count), 0x10000003Bull);
    long long value = 0;
    EXPECT_EQ(q.GetDatabaseParameter(Q::CYCLICAL_LOGGING, &value, 0), 0x10000003Bull);
    EXPECT_EQ(q.SetDatabaseParameter(Q::CYCLICAL_LOGGING, 1), 0x10000003Bull);
    EXPECT_EQ(RunFrame(q, Trim::Force, [](MetaData*) -> uint64_t { return 0; }), 0x10000003Bull);
    EXPECT_EQ(LastError(q), u"Database is not initialised");
    EXPECT_EQ(q.GetErrorMessage(nullptr), 7u);
    // Assigning a record-less object leaves the target record-less too.
    Q other;
    other = q;
    EXPECT_EQ(CQuarnixAccess::Record(other), nullptr);
    EXPECT_EQ(LastError(other), u"Database is not initialised");
}

TEST(CoreClass, NullOutPointerGives7AndKeepsTheText) {
    Q q;
    RunFrame(q, Trim::None, [](MetaData* md) { return FormatEngineError(md, ENGINE_IN_USE); });
    EXPECT_EQ(q.GetErrorMessage(nullptr), 7u);
    EXPECT_EQ(LastError(q), u"CQuarnix is already in use.");
    // The text stays until the next call of another method; fetching it again changes nothing.
    EXPECT_EQ(LastError(q), u"CQuarnix is already in use.");
    RunFrame(q, Trim::None, [](MetaData*) -> uint64_t { return 0; });
    EXPECT_EQ(LastError(q), u"No error message");
}

// Assignment shares the record; the database stays open until the last sharer goes, in either
// order of destruction, and nothing is freed twice.
TEST(CoreClass, AssignedObjectsShareOneRecordAndDieInEitherOrder) {
    for (int order = 0; order < 2; ++order) {
        const TempDatabase db(order ? "share1.qsc" : "share0.qsc");
        Q* a = new Q;
        Q* b = new Q;
        OpenOnRecord(*a, db);
        *b = *a;
        MetaData* md = CQuarnixAccess::Record(*a);
        ASSERT_EQ(CQuarnixAccess::Record(*b), md);
        EXPECT_EQ(md->shareCount, 2u);
        EXPECT_EQ(LastError(*b), u"Table Kept has become corrupted.");
        delete (order ? b : a);
        Q* survivor = order ? a : b;
        EXPECT_TRUE(md->DatabaseOpen());
        EXPECT_EQ(md->shareCount, 1u);
        EXPECT_EQ(LastError(*survivor), u"Table Kept has become corrupted.");
        // The open control file cannot be deleted until the last sharer has closed it.
        EXPECT_FALSE(DeleteFileW(db.path.c_str()));
        delete survivor;
        EXPECT_TRUE(DeleteFileW(db.path.c_str()));
    }
}

TEST(CoreClass, AssigningOverAnOpenRecordClosesItWhenItWasTheLast) {
    const TempDatabase db("over.qsc");
    Q a, b;
    OpenOnRecord(a, db);
    MetaData* shared = CQuarnixAccess::Record(b);
    a = b; // a's own record was the only one: it is closed and destroyed
    EXPECT_EQ(CQuarnixAccess::Record(a), shared);
    EXPECT_EQ(shared->shareCount, 2u);
    a = a;
    a = b;
    EXPECT_EQ(shared->shareCount, 2u);
    Q c;
    c = a;
    b = c;
    EXPECT_EQ(shared->shareCount, 3u);
}

TEST(CoreClass, EachObjectMirrorsTheSharedTableTreeAfterItsCalls) {
    Q a, b;
    b = a;
    int fakeTable = 0;
    RunFrame(a, Trim::None, [&](MetaData* md) -> uint64_t {
        md->openTables = reinterpret_cast<Table*>(&fakeTable);
        return 0;
    });
    EXPECT_EQ(CQuarnixAccess::MirroredTables(a), &fakeTable);
    RunFrame(b, Trim::None, [](MetaData*) -> uint64_t { return 0; });
    EXPECT_EQ(CQuarnixAccess::MirroredTables(b), &fakeTable);
    RunFrame(a, Trim::None, [](MetaData* md) -> uint64_t {
        md->openTables = nullptr;
        return 0;
    });
}

} // namespace
