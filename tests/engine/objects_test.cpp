// ReadObject, DeleteObject and AddObject through the exported calls: the cases of one
// transaction, objects committed straight into the table file (stamps, locks, deleted IDs,
// taken-over keys), two processes adding at once, and a randomised run against a model.
#include "core/keypool.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "table/objectlocks.h"
#include "table/tablefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace ctl_test;
using table_test::SchemaSpec;
using Q = CQuarnix;

constexpr uint32_t BY_N = 1, BY_TEXT = 2, BY_BOX = 3;

uint32_t Code(uint64_t result) {
    return static_cast<uint32_t>(result);
}

// A database with the table "things" {INT32 n, RECT box, ASTR text}: a unique B+Tree on n, a
// B+Tree on text (variable keys) and a spatial tree on box.
class Things {
public:
    explicit Things(const char* what, bool wideIds = false) : folder(what) {
        path = folder.Database();
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        SchemaSpec spec(u"things", {{Q::INT32, 0, u"n"}, {Q::RECT, 0, u"box"}, {Q::ASTR, 0, u"text"}},
                        {{Q::B_TREE, {{0, 0}}}, {Q::B_TREE, {{2, 0}}}, {Q::S_TREE, {{1, 0}}}},
                        wideIds ? Q::USE_64BIT_OBJECT_IDS : 0);
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        nOffset = spec.Field(0).offset;
        boxOffset = spec.Field(1).offset;
        EXPECT_EQ(q.EndTransaction(), 0u);
    }
    ~Things() {
        q.EndTransaction();
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("things.qst").c_str()).c_str());
    }

    uint64_t Begin(Q::Mode mode = Q::SHARED) {
        if (uint64_t r = q.BeginTransaction(mode, 1000)) return r;
        return q.OpenTable(tableId);
    }
    Table* table() { return Table::Find(CQuarnixAccess::Record(q)->openTables, tableId); }

    // Makes the current object {n, box n..n+1, text} and adds it.
    uint64_t Add(int32_t n, const std::string& text, long long requested = 0, Q::Object* out = nullptr) {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tableId, &o, 0)) return r;
        std::memcpy(o.data + nOffset, &n, 4);
        const int32_t box[4] = {n, n, n + 1, n + 1};
        std::memcpy(o.data + boxOffset, box, 16);
        if (uint64_t r = q.PutVariableValues(tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
            return r;
        const uint64_t r = q.AddObject(tableId, &o, requested);
        if (out) *out = o;
        return r;
    }
    // Changes the current object (read before) to {n, box, text} and rewrites it.
    uint64_t Rewrite(int32_t n, const std::string& text, Q::Object* out = nullptr) {
        Q::Object o{};
        std::string stored = text;
        if (uint64_t r = q.PutVariableValues(tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o))
            return r;
        std::memcpy(o.data + nOffset, &n, 4);
        const int32_t box[4] = {n, n, n + 1, n + 1};
        std::memcpy(o.data + boxOffset, box, 16);
        const uint64_t r = q.RewriteObject(tableId, &o);
        if (out) *out = o;
        return r;
    }
    int32_t N(const Q::Object& o) const {
        int32_t n;
        std::memcpy(&n, o.data + nOffset, 4);
        return n;
    }
    static std::string TextOf(const Q::Object& o) { return reinterpret_cast<const char*>(o.variableData); }

    // The text key of the B+Tree on text: the zero-terminated text itself.
    uint64_t ReadByText(Q::Mode mode, const std::string& text, Q::Object* o) {
        return q.ReadObject(tableId, mode, o, BY_TEXT, text.c_str(), nullptr);
    }
    uint64_t ReadByN(Q::Mode mode, int32_t n, Q::Object* o) { return q.ReadObject(tableId, mode, o, BY_N, &n, nullptr); }

    // Writes committed objects with IDs 1.. into the table file (which must have no objects)
    // and removes the index and memory files, which the next open builds afresh.
    void WriteCommitted(const std::vector<std::pair<int32_t, std::string>>& objects) {
        const std::string file = folder.File("things.qst");
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(U16(file).c_str(), OPEN_EXISTING, &h), 0u);
        TableHeader_tag header{};
        ASSERT_EQ(ReadFileAt(h, 0, &header, sizeof header), 0u);
        // Room for the IDs: the object-ID table ends where the records begin.
        ASSERT_LE(objects.size(), (header.recordsStart - header.objectIdBase) / 12 - 1);
        uint64_t end = header.recordsEnd;
        for (size_t i = 0; i < objects.size(); ++i) {
            const uint64_t id = i + 1;
            std::vector<uint8_t> object(header.fixedSize, 0);
            const uint32_t id32 = static_cast<uint32_t>(id);
            std::memcpy(object.data() + 2, &id32, 4);
            const int32_t n = objects[i].first;
            std::memcpy(object.data() + 6 + nOffset, &n, 4);
            const int32_t box[4] = {n, n, n + 1, n + 1};
            std::memcpy(object.data() + 6 + boxOffset, box, 16);
            object.insert(object.end(), objects[i].second.begin(), objects[i].second.end());
            object.push_back(0);
            object[0] = 1; // any nonzero signature
            const std::vector<uint8_t> record =
                table_test::StoredRecord(object, std::max<uint32_t>(header.expectedSize + 12, 32));
            const uint32_t block = static_cast<uint32_t>(record.size());
            ASSERT_EQ(WriteFileAt(h, end, record.data(), block), 0u);
            ASSERT_EQ(WriteFileAt(h, header.objectIdBase + 12 * id, &end, 8), 0u);
            end += block;
        }
        header.objectIdsIssued = objects.size();
        header.recordsEnd = end;
        ASSERT_EQ(WriteFileAt(h, 0, &header, sizeof header), 0u);
        CloseHandle(h);
        std::filesystem::remove(folder.File("things.qsi"));
        std::filesystem::remove(folder.File("things.qsm"));
    }
    // Reads / writes one word of the table file (with the table open: through its handle).
    template <class T> T FileWord(uint64_t offset) {
        T value{};
        EXPECT_EQ(ReadFileAt(table()->tableFile, offset, &value, sizeof value), 0u);
        return value;
    }
    template <class T> void SetFileWord(uint64_t offset, T value) {
        ASSERT_EQ(WriteFileAt(table()->tableFile, offset, &value, sizeof value), 0u);
    }
    TableHeader_tag Header() { return FileWord<TableHeader_tag>(0); }

    Folder folder;
    std::u16string path;
    CQuarnix q;
    unsigned tableId = 0;
    uint32_t nOffset = 0, boxOffset = 0;
};

// ----- One transaction -------------------------------------------------------------------------

TEST(ObjectCalls, AddReadAndDeleteInOneTransaction) {
    Things t("one_tx");
    ASSERT_EQ(t.Begin(), 0u);
    Q::Object o{};
    ASSERT_EQ(t.Add(5, "five", 0, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 1);
    EXPECT_NE(o.signature, 0);
    ASSERT_EQ(t.Add(7, "seven"), 0u);
    ASSERT_EQ(t.Add(6, "six"), 0u);
    EXPECT_EQ(t.table()->addedCount, 3u);
    EXPECT_EQ(t.table()->currentObjectId, 3u);

    struct Case {
        const char* what;
        uint32_t index;
        Q::Mode mode;
        int32_t n;          // key of BY_N
        const char* text;   // key of BY_TEXT
        long long expected; // object ID, or -code
    };
    const Case cases[] = {
        {"by n equal", BY_N, Q::EQUALTO, 7, nullptr, 2},
        {"by n greater", BY_N, Q::GREATER_THAN, 5, nullptr, 3},
        {"by n less-equal", BY_N, Q::LESS_EQUALTO, 100, nullptr, 2},
        {"by n missing", BY_N, Q::EQUALTO, 8, nullptr, -32},
        {"by n first", BY_N, Q::FIRST, 0, nullptr, 1},
        {"by n last", BY_N, Q::LAST, 0, nullptr, 2},
        {"by text equal", BY_TEXT, Q::EQUALTO, 0, "six", 3},
        {"by text first", BY_TEXT, Q::FIRST, 0, nullptr, 1},  // "five"
        {"by text last", BY_TEXT, Q::LAST, 0, nullptr, 3},    // "six"
        {"by text less", BY_TEXT, Q::LESS_THAN, 0, "seven", 1},
    };
    for (const Case& c : cases) {
        Q::Object r{};
        const void* key = c.index == BY_N ? static_cast<const void*>(&c.n) : c.text;
        const uint64_t result = t.q.ReadObject(t.tableId, c.mode, &r, c.index, key, nullptr);
        if (c.expected < 0) {
            EXPECT_EQ(Code(result), static_cast<uint32_t>(-c.expected)) << c.what;
            continue;
        }
        ASSERT_EQ(result, 0u) << c.what << ": " << U8(LastError(t.q));
        EXPECT_EQ(r.objectId, c.expected) << c.what;
    }
    // NEXT and PREVIOUS from the position of the last read, by n and by ID.
    Q::Object r{};
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 5, &r), 0u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, Q::NEXT, &r, BY_N, nullptr, nullptr), 0u);
    EXPECT_EQ(t.N(r), 6);
    ASSERT_EQ(t.q.ReadObject(t.tableId, Q::NEXT, &r, BY_N, nullptr, nullptr), 0u);
    EXPECT_EQ(t.N(r), 7);
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, Q::NEXT, &r, BY_N, nullptr, nullptr)), 32u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &r), 0u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, Q::NEXT, &r, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(r.objectId, 2);
    EXPECT_EQ(t.TextOf(r), "seven");
    const long long zero = 0;
    ASSERT_EQ(t.q.ReadObject(t.tableId, Q::EQUALTO, &r, 0, &zero, nullptr), 0u); // the current object again
    EXPECT_EQ(r.objectId, 2);

    // Deleting an added object: gone from every set, descriptor 0/0, not found any more.
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 2, &r), 0u) << U8(LastError(t.q));
    EXPECT_EQ(r.objectId, 0);
    EXPECT_EQ(r.signature, 0);
    EXPECT_EQ(t.table()->addedCount, 2u);
    EXPECT_EQ(t.table()->deletedCount, 0u);
    EXPECT_EQ(t.table()->currentObjectId, 0u);
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 2, &r)), 32u);
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 7, &r)), 32u);
    EXPECT_EQ(Code(t.ReadByText(Q::EQUALTO, "seven", &r)), 32u);
    // Its keys are free again.
    ASSERT_EQ(t.Add(7, "seven", 0, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 4);
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 7, &r), 0u);
    EXPECT_EQ(r.objectId, 4);
}

TEST(ObjectCalls, IdChoiceAndKeyClashes) {
    Things t("ids");
    ASSERT_EQ(t.Begin(), 0u);
    Q::Object o{};
    ASSERT_EQ(t.Add(1, "a", 10, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 10); // a gap is left
    ASSERT_EQ(t.Add(2, "b", 0, &o), 0u);
    EXPECT_EQ(o.objectId, 11); // past the largest pending ID

    struct Case {
        const char* what;
        int32_t n;
        const char* text;
        long long requested;
        uint32_t code;
    };
    const Case cases[] = {
        {"pending requested ID", 3, "c", 10, 36},
        {"clash on n", 1, "c", 0, 37},
        {"clash on text", 3, "b", 0, 37},
        {"negative ID", 3, "c", -1, 7},
        {"ID beyond 32 bits", 3, "c", 0x100000000ll, 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Code(t.Add(c.n, c.text, c.requested)), c.code) << c.what;
        EXPECT_EQ(t.table()->currentObjectId, 0u) << c.what;
        EXPECT_EQ(t.table()->addedCount, 2u) << c.what;
    }
    EXPECT_EQ(Code(t.Add(1, "c")), 37u);
    EXPECT_EQ(U8(LastError(t.q)),
              "Unable to add/edit/restore object in things.\r\nIndex key value already exists in index 1 with object "
              "10 and 12.");
    // A read by an ID above 32 bits does not wrap onto another object.
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 0x10000000All, &o)), 32u);
    EXPECT_EQ(Code(t.q.DeleteObject(t.tableId, 0x10000000All, &o)), 32u);
}

TEST(ObjectCalls, ArgumentAndStateChecks) {
    Things t("args");
    Q::Object o{};
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 1, &o)), 3u);
    ASSERT_EQ(t.Begin(), 0u);
    ASSERT_EQ(t.Add(1, "a"), 0u);
    const int32_t n = 1;
    struct Case {
        const char* what;
        std::function<uint64_t()> call;
        uint32_t code;
    };
    const Case cases[] = {
        {"keyed read without key", [&] { return t.q.ReadObject(t.tableId, Q::Mode(Q::GREATER_THAN | Q::NO_WAIT), &o, BY_N, nullptr, nullptr); }, 7},
        {"delete with NO_LOCK", [&] { return t.q.DeleteObject(t.tableId, Q::Mode(Q::EQUALTO | Q::NO_LOCK), &o, BY_N, &n, nullptr); }, 7},
        {"index too large", [&] { return t.q.ReadObject(t.tableId, Q::FIRST, &o, 4, nullptr, nullptr); }, 7},
        {"unknown search mode", [&] { return t.q.ReadObject(t.tableId, 1, Q::PREVIOUS, &o); }, 18},
        {"table not open", [&] { return t.q.ReadObject(t.tableId + 1, 1, &o); }, 6},
        {"spatial index before search", [&] { return t.q.ReadObject(t.tableId, Q::FIRST, &o, BY_BOX, nullptr, nullptr); }, 40},
        {"missing object", [&] { return t.q.ReadObject(t.tableId, 9, &o); }, 32},
    };
    for (const Case& c : cases) EXPECT_EQ(Code(c.call()), c.code) << c.what;
    // A failed read leaves the descriptor zeroed.
    EXPECT_EQ(o.objectId, 0);
    EXPECT_EQ(o.data, nullptr);
    // Without current object a read of ID 0 has nothing to read.
    t.table()->currentObjectId = 0;
    const long long zero = 0;
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, Q::EQUALTO, &o, 0, &zero, nullptr)), 39u);
    ASSERT_EQ(t.q.EndTransaction(), 0u);

    // A lock-free transaction reads without locks and changes nothing.
    ASSERT_EQ(t.Begin(Q::LOCK_FREE), 0u);
    EXPECT_EQ(Code(t.q.DeleteObject(t.tableId, 1, &o)), 5u);
    EXPECT_EQ(Code(t.Add(2, "b")), 5u);
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 1, &o)), 32u); // the add ended with its transaction
}

// ----- Committed objects -----------------------------------------------------------------------

class Committed : public ::testing::Test {
protected:
    Committed() : t(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
    void SetUp() override {
        t.WriteCommitted({{10, "ten"}, {20, "twenty"}, {30, "thirty"}, {40, "forty"}});
        ASSERT_EQ(t.Begin(), 0u);
    }
    uint64_t StampAt(uint64_t id) { return ObjectLockOffset(t.table()->objectIdBase, id); }
    Things t;
};

TEST_F(Committed, LockingReadTakesTheLockAndNoLockReadDoesNot) {
    Q::Object o{};
    ASSERT_EQ(t.q.ReadObject(t.tableId, 2, Q::NO_LOCK, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.N(o), 20);
    EXPECT_EQ(t.table()->lockedObjects, nullptr);
    ASSERT_EQ(t.ReadByText(Q::EQUALTO, "thirty", &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 3);
    EXPECT_NE(UInt64AVLTree::Find(t.table()->lockedObjects, 3), nullptr);
    // The lock word is held through the table's handle: a second handle cannot take it.
    HANDLE other = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(t.folder.Path("things.qst").c_str(), OPEN_EXISTING, &other), 0u);
    EXPECT_EQ(LockFileWord(other, StampAt(3)), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(LockFileWord(other, StampAt(2)), 0u);
    // A delete of an object held elsewhere with NO_WAIT gives up with 27.
    const int32_t twenty = 20;
    EXPECT_EQ(Code(t.q.DeleteObject(t.tableId, Q::Mode(Q::EQUALTO | Q::NO_WAIT), &o, BY_N, &twenty, nullptr)), 27u);
    EXPECT_EQ(U8(LastError(t.q)).rfind("Unable to gain lock on object 2 in table things", 0), 0u);
    CloseHandle(other);
}

TEST_F(Committed, LockFreeReadTakesNoLock) {
    ASSERT_EQ(t.q.EndTransaction(), 0u);
    ASSERT_EQ(t.Begin(Q::LOCK_FREE), 0u);
    Q::Object o{};
    ASSERT_EQ(t.q.ReadObject(t.tableId, 4, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.TextOf(o), "forty");
    EXPECT_EQ(t.table()->lockedObjects, nullptr);
    HANDLE other = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(t.folder.Path("things.qst").c_str(), OPEN_EXISTING, &other), 0u);
    EXPECT_EQ(LockFileWord(other, StampAt(4)), 0u);
    CloseHandle(other);
}

TEST_F(Committed, StaleStampIsZeroedOnDisk) {
    for (uint32_t stamp : {1u, 77u}) {
        t.SetFileWord<uint32_t>(StampAt(2), stamp);
        Q::Object o{};
        ASSERT_EQ(t.q.ReadObject(t.tableId, 2, Q::NO_LOCK, &o), 0u);
        EXPECT_EQ(t.FileWord<uint32_t>(StampAt(2)), stamp) << "a NO_LOCK read judges no stamp";
        ASSERT_EQ(t.q.ReadObject(t.tableId, 2, &o), 0u) << U8(LastError(t.q));
        EXPECT_EQ(t.N(o), 20);
        EXPECT_EQ(t.FileWord<uint32_t>(StampAt(2)), 0u) << stamp;
        UnlockFileWord(t.table()->tableFile, StampAt(2));
        UInt64AVLTree::DeleteTree(t.table()->lockedObjects);
        t.table()->lockedObjects = nullptr;
    }
}

TEST_F(Committed, DeleteMarksStoredKeysAndAnAddTakesTheEntryOver) {
    Q::Object o{};
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 2, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 2);
    EXPECT_EQ(t.table()->deletedCount, 1u);
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 2, &o)), 32u);
    EXPECT_EQ(Code(t.q.DeleteObject(t.tableId, 2, &o)), 32u);
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 20, &o)), 32u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, Q::NEXT, &o, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(o.objectId, 3);
    // The deleted object's keys are pending deletions of every index.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_NE(t.table()->indexStates[i].pendingDeletedTree, nullptr) << i;

    // A committed key that another object holds is a clash; the deleted one's is taken over.
    EXPECT_EQ(Code(t.Add(30, "new")), 37u);
    EXPECT_EQ(U8(LastError(t.q)),
              "Unable to add/edit/restore object in things.\r\nIndex key value already exists in index 1 with object "
              "3 and 5.");
    ASSERT_EQ(t.Add(20, "twenty", 0, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 5);
    EXPECT_EQ(t.table()->indexStates[0].pendingDeletedTree, nullptr);
    ASSERT_NE(t.table()->indexStates[0].pendingIdChangeTree, nullptr);
    EXPECT_EQ(t.table()->indexStates[0].pendingIdChangeTree->secondId, 5u);
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 20, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 5);
    ASSERT_EQ(t.ReadByText(Q::EQUALTO, "twenty", &o), 0u);
    EXPECT_EQ(o.objectId, 5);
    // Deleting the new object hands the entries back to the pending deletions.
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 5, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.table()->indexStates[0].pendingIdChangeTree, nullptr);
    EXPECT_NE(t.table()->indexStates[0].pendingDeletedTree, nullptr);
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 20, &o)), 32u);
}

TEST_F(Committed, RequestedIdsAndTheDeletedIdList) {
    // IDs 2 and 4 deleted: 2 -> 4 -> end.
    TableHeader_tag h = t.Header();
    t.SetFileWord<uint64_t>(h.objectIdBase + 12 * 2, DELETED_ID_BIT | 4);
    t.SetFileWord<uint64_t>(h.objectIdBase + 12 * 4, DELETED_ID_BIT);
    h.firstDeletedId = 2;
    h.deletedIdCount = 2;
    t.SetFileWord(0, h);
    Q::Object o{};
    EXPECT_EQ(Code(t.Add(50, "fifty", 3)), 36u); // committed
    ASSERT_EQ(t.Add(50, "fifty", 4, &o), 0u) << U8(LastError(t.q)); // deleted: reused
    EXPECT_EQ(o.objectId, 4);
    ASSERT_EQ(t.Add(60, "sixty", 0, &o), 0u); // the list's first ID
    EXPECT_EQ(o.objectId, 2);
    ASSERT_EQ(t.Add(70, "seventy", 0, &o), 0u); // 2 and 4 are pending: past the issued IDs
    EXPECT_EQ(o.objectId, 5);
}

TEST_F(Committed, DamagedDeletedIdListGives47) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> links; // deleted ID -> next
        std::vector<long long> taken;                     // IDs added first with a request
    };
    const Case cases[] = {
        {"cycle 2 -> 3 -> 2", {{2, 3}, {3, 2}}, {2, 3}},
        {"link to itself", {{2, 2}}, {2}},
        {"listed ID not deleted", {{2, 3}}, {2}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(t.q.AbortTransaction(true), 0u);
        TableHeader_tag h = t.Header();
        for (uint64_t id = 1; id <= 4; ++id)
            if (t.FileWord<uint64_t>(h.objectIdBase + 12 * id) & DELETED_ID_BIT)
                t.SetFileWord<uint64_t>(h.objectIdBase + 12 * id, h.recordsStart); // any live offset
        for (auto [id, next] : c.links) t.SetFileWord<uint64_t>(h.objectIdBase + 12 * id, DELETED_ID_BIT | next);
        h.firstDeletedId = 2;
        h.deletedIdCount = c.links.size();
        t.SetFileWord(0, h);
        int32_t n = 100;
        for (long long id : c.taken) {
            ++n;
            ASSERT_EQ(t.Add(n, "x" + std::to_string(n), id), 0u) << c.what << U8(LastError(t.q));
        }
        EXPECT_EQ(Code(t.Add(++n, "last")), 47u) << c.what;
        EXPECT_EQ(U8(LastError(t.q)).rfind("Table things has become corrupted.\r\nDelete ID list is no longer valid.", 0), 0u);
    }
}

// ----- Rewrites and restores ------------------------------------------------------------------

TEST_F(Committed, RewriteChecksAndKeyPlans) {
    Q::Object o{};
    EXPECT_EQ(Code(t.Rewrite(1, "x")), 39u) << "no current object";
    ASSERT_EQ(t.q.ReadObject(t.tableId, 2, Q::NO_LOCK, &o), 0u);
    EXPECT_EQ(Code(t.Rewrite(21, "x")), 74u) << "read without lock";
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 4, &o), 0u);
    EXPECT_EQ(Code(t.Rewrite(41, "x")), 74u) << "deleted";

    // A locked read, then rewrites of the single-entry keys.
    ASSERT_EQ(t.q.ReadObject(t.tableId, 2, &o), 0u);
    IndexState& byN = t.table()->indexStates[0];
    struct Step {
        int32_t n;
        const char* text;
        uint32_t code;
        bool pendingKey;     // the n index holds a pending key afterwards
        bool storedDeleted;  // the stored n key is a pending deletion afterwards (beside object 4's)
    };
    const Step steps[] = {
        {25, "twenty", 0, true, true},    // n changed: stored key marked
        {26, "twenty", 0, true, true},    // changed again: the pending key is replaced
        {30, "twenty", 37, true, true},   // another object's committed key
        {20, "twenty", 0, false, false},  // back to the stored key: nothing pending
        {20, "ten", 37, false, false},    // text of object 1
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Code(t.Rewrite(step.n, step.text)), step.code) << step.n << " " << U8(LastError(t.q));
        EXPECT_EQ(byN.firstPositionKey != nullptr, step.pendingKey) << step.n;
        EXPECT_EQ(IndexKeyNode::CountNodes(byN.pendingDeletedTree), step.storedDeleted ? 2u : 1u) << step.n;
        if (step.code == 0) {
            EXPECT_NE(UInt64AVLTree::Find(t.table()->pendingObjects, 2), nullptr);
        }
    }
    EXPECT_EQ(U8(LastError(t.q)),
              "Unable to add/edit/restore object in things.\r\nIndex key value already exists in index 2 with object "
              "2 and 1.");
    ASSERT_EQ(t.Rewrite(27, "twenty-seven"), 0u);
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 27, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 2);
    EXPECT_EQ(t.TextOf(o), "twenty-seven");
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 20, &o)), 32u);
    EXPECT_EQ(Code(t.ReadByText(Q::EQUALTO, "twenty", &o)), 32u);
    // The old key is free for another object, which takes the entry over.
    ASSERT_EQ(t.Add(20, "new twenty", 0, &o), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 20, &o), 0u);
    EXPECT_EQ(o.objectId, 5);
    // Object 2's restore now meets its stored key in another object's hands.
    EXPECT_EQ(Code(t.q.RestoreObject(t.tableId, 2, true)), 37u);

    // An added object rewritten: its pending key moves.
    ASSERT_EQ(t.q.ReadObject(t.tableId, 5, &o), 0u);
    ASSERT_EQ(t.Rewrite(55, "fifty-five"), 0u) << U8(LastError(t.q));
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 20, &o)), 32u);
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 55, &o), 0u);
    EXPECT_EQ(o.objectId, 5);
    EXPECT_NE(UInt64AVLTree::Find(t.table()->addedObjects, 5), nullptr);
    EXPECT_EQ(t.table()->pendingObjects->key, 2u);
}

TEST_F(Committed, RestoreCases) {
    Q::Object o{};
    HANDLE other = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(t.folder.Path("things.qst").c_str(), OPEN_EXISTING, &other), 0u);
    auto lockedElsewhere = [&](uint64_t id) {
        const DWORD e = LockFileWord(other, StampAt(id));
        if (e == 0) UnlockFileWord(other, StampAt(id));
        return e != 0;
    };
    // Only read with a lock.
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u);
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 0, false), 0u);
    EXPECT_TRUE(lockedElsewhere(1));
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 0, true), 0u);
    EXPECT_FALSE(lockedElsewhere(1));
    EXPECT_EQ(t.table()->currentObjectId, 0u);
    EXPECT_EQ(t.table()->lockedObjects, nullptr);
    // Never touched.
    EXPECT_EQ(Code(t.q.RestoreObject(t.tableId, 3, true)), 31u);
    EXPECT_EQ(U8(LastError(t.q)), "Unable to find object 3 in table things.qsm.");

    // Deleted, restored without release: back, stored keys given back, still locked.
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 2, &o), 0u);
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 2, false), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.table()->deletedCount, 0u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.table()->indexStates[i].pendingDeletedTree, nullptr) << i;
    EXPECT_NE(UInt64AVLTree::Find(t.table()->lockedObjects, 2), nullptr);
    EXPECT_TRUE(lockedElsewhere(2));
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 20, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 2);

    // Edited, restored with release: the committed version again, no lock.
    ASSERT_EQ(t.Rewrite(22, "twenty-two"), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 2, true), 0u) << U8(LastError(t.q));
    EXPECT_FALSE(lockedElsewhere(2));
    EXPECT_EQ(t.table()->pendingObjects, nullptr);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 2, &o), 0u);
    EXPECT_EQ(t.N(o), 20);
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 22, &o)), 32u);

    // Added, restored with release: record and keys gone, positions dropped.
    ASSERT_EQ(t.Add(60, "sixty", 0, &o), 0u);
    const uint64_t pendingBefore = t.table()->pendingBytes;
    EXPECT_GT(pendingBefore, 0u);
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 0, true), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.table()->addedCount, 0u);
    EXPECT_EQ(t.table()->currentObjectId, 0u);
    EXPECT_EQ(t.table()->pendingBytes, 0u);
    EXPECT_EQ(t.table()->indexStates[0].currentKey, nullptr);
    EXPECT_EQ(Code(t.ReadByN(Q::EQUALTO, 60, &o)), 32u);
    EXPECT_EQ(Code(t.ReadByText(Q::EQUALTO, "sixty", &o)), 32u);

    // Another object than the current one: versions read from the files.
    ASSERT_EQ(t.q.ReadObject(t.tableId, 3, &o), 0u);
    ASSERT_EQ(t.Rewrite(33, "thirty-three"), 0u);
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 4, &o), 0u);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u);
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 3, true), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 4, true), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.table()->currentObjectId, 1u);
    EXPECT_FALSE(lockedElsewhere(3));
    EXPECT_FALSE(lockedElsewhere(4));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(t.table()->indexStates[i].pendingDeletedTree, nullptr) << i;
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 30, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.TextOf(o), "thirty");
    ASSERT_EQ(t.ReadByText(Q::EQUALTO, "forty", &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 4);
    CloseHandle(other);
}

// ----- Processes -------------------------------------------------------------------------------

// Children that begin a shared transaction each and add at the same moment (the parent's go
// byte); each reports its results on the pipe and parks until killed.
struct Adders {
    Adders(Things& t, int children, std::function<void(Things&, CQuarnix&, int fd)> body) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        for (int c = 0; c < children; ++c)
            kids.push_back(std::make_unique<core_test::Child>([&, c](int fd) {
                CQuarnix q;
                if (q.OpenDatabase(t.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(t.tableId))
                    return 3;
                char byte;
                core_test::Child::Signal(fd);
                if (read(go[0], &byte, 1) != 1) return 4;
                (void)c;
                body(t, q, fd);
                core_test::Child::Park();
                return 0;
            }));
        for (auto& kid : kids) EXPECT_TRUE(kid->WaitReady());
        const char bytes[8] = {};
        EXPECT_EQ(write(go[1], bytes, children), children);
        close(go[0]);
        close(go[1]);
    }
    std::vector<std::unique_ptr<core_test::Child>> kids;
};

// Adds through another CQuarnix object of the child, sharing the parent's layout values.
uint64_t AddIn(Things& t, CQuarnix& q, int32_t n, const std::string& text, Q::Object* o) {
    if (uint64_t r = q.NewObject(t.tableId, o, 0)) return r;
    std::memcpy(o->data + t.nOffset, &n, 4);
    const int32_t box[4] = {n, n, n + 1, n + 1};
    std::memcpy(o->data + t.boxOffset, box, 16);
    if (uint64_t r = q.PutVariableValues(t.tableId, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, o))
        return r;
    return q.AddObject(t.tableId, o, 0);
}

TEST(ObjectProcesses, TwoWritersAddingTheSameUniqueKey) {
    Things t("same_key");
    Adders adders(t, 2, [](Things& t, CQuarnix& q, int fd) {
        Q::Object o{};
        const uint32_t added = Code(AddIn(t, q, 42, "answer", &o));
        // What this transaction sees of the key afterwards: its own object, or nothing.
        int32_t n = 42;
        Q::Object r{};
        const uint64_t read = q.ReadObject(t.tableId, Q::Mode(Q::EQUALTO | Q::NO_LOCK), &r, BY_N, &n, nullptr);
        const uint32_t report[2] = {added, read == 0 && r.objectId == o.objectId ? 1u : Code(read)};
        (void)!write(fd, report, sizeof report);
    });
    uint32_t reports[2][2] = {};
    ASSERT_EQ(read(adders.kids[0]->readFd, reports[0], 8), 8);
    ASSERT_EQ(read(adders.kids[1]->readFd, reports[1], 8), 8);
    std::multiset<uint32_t> codes{reports[0][0], reports[1][0]};
    EXPECT_EQ(codes, (std::multiset<uint32_t>{0, 37})) << reports[0][0] << " " << reports[1][0];
    for (auto& report : reports) EXPECT_EQ(report[1], report[0] == 0 ? 1u : 32u);
    // The key's one pending entry blocks a third writer too.
    ASSERT_EQ(t.Begin(), 0u);
    EXPECT_EQ(Code(t.Add(42, "again")), 37u);
    // Once the winner is gone its entry goes with it.
    for (auto& kid : adders.kids) kid->Kill();
    ASSERT_EQ(t.q.EndTransaction(), 0u);
    ASSERT_EQ(t.Begin(), 0u);
    EXPECT_EQ(t.Add(42, "again"), 0u) << U8(LastError(t.q));
}

TEST(ObjectProcesses, ConcurrentAddsGetDistinctIds) {
    Things t("distinct");
    constexpr int PER_CHILD = 40;
    Adders adders(t, 2, [](Things& t, CQuarnix& q, int fd) {
        const int base = getpid() * 1000;
        uint64_t ids[PER_CHILD] = {};
        for (int i = 0; i < PER_CHILD; ++i) {
            Q::Object o{};
            if (AddIn(t, q, base + i, std::to_string(base + i), &o) == 0) ids[i] = static_cast<uint64_t>(o.objectId);
        }
        (void)!write(fd, ids, sizeof ids);
    });
    std::set<uint64_t> all;
    for (auto& kid : adders.kids) {
        uint64_t ids[PER_CHILD] = {};
        size_t got = 0;
        while (got < sizeof ids) {
            const ssize_t n = read(kid->readFd, reinterpret_cast<char*>(ids) + got, sizeof ids - got);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        for (uint64_t id : ids) {
            EXPECT_NE(id, 0u);
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), 2u * PER_CHILD);
}

// ----- A randomised run against a model ---------------------------------------------------------

// Thousands of adds, rewrites, deletes, restores and reads by ID and through each index kind in
// one transaction over 40 committed objects, each step checked against a model of what the
// transaction must see.  (The committed objects are written into the table file before the run;
// every step goes through the exported calls.)
class ObjectModel : public ::testing::Test {
protected:
    using Version = std::pair<int32_t, std::string>;
    ObjectModel() : t("model") {}
    void SetUp() override {
        std::vector<Version> committed;
        for (int32_t i = 1; i <= 40; ++i) committed.push_back({i * 50, TextOf(i * 50)});
        t.WriteCommitted(committed);
        ASSERT_EQ(t.Begin(), 0u);
        for (size_t i = 0; i < committed.size(); ++i) stored[i + 1] = visible[i + 1] = committed[i];
    }
    static std::string TextOf(int32_t n) { return "t" + std::to_string(n * 7919 % 3000); }

    // Another visible object holding n or text (new version v of object id).
    bool Clashes(long long id, const Version& v) const {
        for (auto& [other, w] : visible)
            if (other != id && (w.first == v.first || w.second == v.second)) return true;
        return false;
    }
    long long RandomVisible() {
        if (visible.empty()) return 0;
        return std::next(visible.begin(), static_cast<long>(random() % visible.size()))->first;
    }
    void Check(const Q::Object& o, long long id, const char* what) {
        ASSERT_EQ(o.objectId, id) << what << " step " << step;
        ASSERT_EQ(t.N(o), visible.at(id).first) << what << " step " << step;
        ASSERT_EQ(t.TextOf(o), visible.at(id).second) << what << " step " << step;
    }

    void AddOne() {
        const int32_t n = static_cast<int32_t>(random() % 2500);
        const Version v{n, TextOf(n)};
        Q::Object o{};
        const uint64_t r = t.Add(v.first, v.second, 0, &o);
        if (Clashes(0, v)) {
            ASSERT_EQ(Code(r), 37u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        visible[o.objectId] = v;
        added.insert(o.objectId);
    }
    void RewriteOne() {
        const long long id = RandomVisible();
        if (!id) return;
        Q::Object o{};
        ASSERT_EQ(t.q.ReadObject(t.tableId, id, &o), 0u) << step << U8(LastError(t.q));
        const int32_t n = random() % 3 ? static_cast<int32_t>(random() % 2500) : visible[id].first;
        const Version v{n, random() % 2 ? TextOf(n) : visible[id].second};
        const uint64_t r = t.Rewrite(v.first, v.second);
        if (Clashes(id, v)) {
            ASSERT_EQ(Code(r), 37u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        visible[id] = v;
    }
    void DeleteOne() {
        const long long id = RandomVisible();
        if (!id) return;
        Q::Object o{};
        const int32_t n = visible[id].first;
        const uint64_t r = random() % 2 ? t.q.DeleteObject(t.tableId, id, &o)
                                        : t.q.DeleteObject(t.tableId, Q::EQUALTO, &o, BY_N, &n, nullptr);
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        visible.erase(id);
        added.erase(id);
        ASSERT_EQ(Code(t.q.ReadObject(t.tableId, id, &o)), 32u) << step;
    }
    void RestoreOne() {
        // A changed object: one added, or a committed one that is edited or deleted.
        std::vector<long long> changed(added.begin(), added.end());
        for (auto& [id, v] : stored)
            if (!visible.count(id) || visible[id] != v) changed.push_back(id);
        if (changed.empty()) return;
        const long long id = changed[random() % changed.size()];
        if (random() % 2 && !visible.empty()) { // make another object the current one
            Q::Object o{};
            ASSERT_EQ(t.q.ReadObject(t.tableId, RandomVisible(), Q::NO_LOCK, &o), 0u) << step;
        }
        const bool release = random() % 2;
        const uint64_t r = t.q.RestoreObject(t.tableId, id, release);
        if (added.count(id)) {
            ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
            visible.erase(id);
            added.erase(id);
            return;
        }
        if (Clashes(id, stored[id])) {
            ASSERT_EQ(Code(r), 37u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        visible[id] = stored[id];
    }
    void ReadById() {
        const long long id = static_cast<long long>(random() % (visible.empty() ? 5 : visible.rbegin()->first + 2)) + 1;
        const Q::Mode mode = random() % 2 ? Q::GREATER_EQUALTO : Q::LESS_THAN;
        Q::Object o{};
        const uint64_t r = t.q.ReadObject(t.tableId, Q::Mode(mode | Q::NO_LOCK), &o, 0, &id, nullptr);
        auto it = visible.lower_bound(id);
        if (mode == Q::LESS_THAN) it = it == visible.begin() ? visible.end() : std::prev(it);
        if (it == visible.end()) {
            ASSERT_EQ(Code(r), 32u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        Check(o, it->first, "by id");
    }
    void ReadByN() {
        std::map<int32_t, long long> byN;
        for (auto& [id, v] : visible) byN[v.first] = id;
        const int32_t n = static_cast<int32_t>(random() % 2500);
        Q::Object o{};
        const uint64_t r = t.ReadByN(Q::Mode(Q::GREATER_EQUALTO | Q::NO_LOCK), n, &o);
        auto it = byN.lower_bound(n);
        if (it == byN.end()) {
            ASSERT_EQ(Code(r), 32u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        Check(o, it->second, "by n");
        const uint64_t next = t.q.ReadObject(t.tableId, Q::Mode(Q::NEXT | Q::NO_LOCK), &o, BY_N, nullptr, nullptr);
        if (++it == byN.end()) {
            ASSERT_EQ(Code(next), 32u) << step;
            return;
        }
        ASSERT_EQ(next, 0u) << step << U8(LastError(t.q));
        Check(o, it->second, "next by n");
    }
    void ReadByText() {
        std::map<std::string, long long> byText;
        for (auto& [id, v] : visible) byText[v.second] = id;
        const std::string text = TextOf(static_cast<int32_t>(random() % 2500));
        Q::Object o{};
        const uint64_t r = t.ReadByText(Q::Mode(Q::LESS_EQUALTO | Q::NO_LOCK), text, &o);
        auto it = byText.upper_bound(text);
        if (it == byText.begin()) {
            ASSERT_EQ(Code(r), 32u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
        Check(o, std::prev(it)->second, "by text");
    }
    // The spatial index: a window search, then the result walked in ID order.
    void ReadByBox() {
        const int32_t x = static_cast<int32_t>(random() % 2500);
        const int32_t window[4] = {x, x, x + 60, x + 60};
        long long count = 0;
        ASSERT_EQ(t.q.SearchIndex(t.tableId, BY_BOX, window, nullptr, Q::Mode(0), &count), 0u)
            << step << U8(LastError(t.q));
        std::vector<long long> expected;
        for (auto& [id, v] : visible)
            if (v.first <= x + 60 && v.first + 1 >= x) expected.push_back(id);
        ASSERT_EQ(count, static_cast<long long>(expected.size())) << step;
        Q::Object o{};
        for (size_t i = 0; i <= expected.size(); ++i) {
            const uint64_t r = t.q.ReadObject(t.tableId, Q::Mode((i ? Q::NEXT : Q::FIRST) | Q::NO_LOCK), &o, BY_BOX,
                                              nullptr, nullptr);
            if (i == expected.size()) {
                ASSERT_EQ(Code(r), 32u) << step;
                break;
            }
            ASSERT_EQ(r, 0u) << step << U8(LastError(t.q));
            Check(o, expected[i], "by box");
        }
    }

    Things t;
    std::mt19937 random{24};
    std::map<long long, Version> stored, visible;
    std::set<long long> added;
    int step = 0;
};

TEST_F(ObjectModel, RandomOperationsInOneTransactionMatchTheModel) {
    for (step = 0; step < 2500; ++step) {
        switch (random() % 12) {
            case 0:
            case 1:
            case 2: AddOne(); break;
            case 3:
            case 4: RewriteOne(); break;
            case 5: DeleteOne(); break;
            case 6: RestoreOne(); break;
            case 7: ReadById(); break;
            case 8:
            case 9: ReadByN(); break;
            case 10: ReadByText(); break;
            default: ReadByBox(); break;
        }
        if (HasFatalFailure()) return;
        ASSERT_EQ(t.table()->addedCount, added.size()) << step;
    }
}

} // namespace
