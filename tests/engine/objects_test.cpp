// The object calls through the exported interface: the cases of one transaction, objects
// committed straight into the table file (stamps, locks, deleted IDs, taken-over keys, damaged
// records, a busy index file), two processes adding at once, dead members left by killed
// processes, and randomised runs against a model (single-entry B+Tree and spatial indexes;
// multi-entry B+Tree and temporal indexes).
#include "core/keypool.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/fixtures.h"
#include "engine/table_test_util.h"
#include "format/tablefile_format.h"
#include "table/objectlocks.h"
#include "core/tablefile.h"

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

// Writes committed objects (whole object images; their IDs 1.. and a signature are filled in)
// into the table file "<name>.qst", which must have no objects, and removes the index and
// memory files, which the next open builds afresh.
void WriteCommittedObjects(Folder& folder, const std::string& name, std::vector<std::vector<uint8_t>> objects) {
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(U16(folder.File(name + ".qst")).c_str(), OPEN_EXISTING, &h), 0u);
    TableHeader_tag header{};
    ASSERT_EQ(ReadFileAt(h, 0, &header, sizeof header), 0u);
    // Room for the IDs: the object-ID table ends where the records begin.
    ASSERT_LE(objects.size(), (header.recordsStart - header.objectIdBase) / 12 - 1);
    uint64_t end = header.recordsEnd;
    for (size_t i = 0; i < objects.size(); ++i) {
        std::vector<uint8_t>& object = objects[i];
        const uint64_t id = i + 1;
        std::memcpy(object.data() + 2, &id, header.objectHeader == 10 ? 8 : 4);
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
    std::filesystem::remove(folder.File(name + ".qsi"));
    std::filesystem::remove(folder.File(name + ".qsm"));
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
        if (uint64_t r = fixtures::PutIntAndText(q, tableId, &o, nOffset, n, text)) return r;
        const int32_t box[4] = {n, n, n + 1, n + 1};
        std::memcpy(o.data + boxOffset, box, 16);
        const uint64_t r = q.AddObject(tableId, &o, requested);
        if (out) *out = o;
        return r;
    }
    // Changes the current object (read before) to {n, box, text} and rewrites it.
    uint64_t Rewrite(int32_t n, const std::string& text, Q::Object* out = nullptr) {
        Q::Object o{};
        std::string stored = text;
        if (uint64_t r = fixtures::PutIntAndText(q, tableId, &o, nOffset, n, text)) return r;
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

    // Writes committed objects {n, box n..n+1, text} with IDs 1.. into the table file.
    void WriteCommitted(const std::vector<std::pair<int32_t, std::string>>& objects) {
        std::vector<std::vector<uint8_t>> images;
        const uint32_t fixed = FileHeader().fixedSize;
        for (const auto& [n, text] : objects) {
            std::vector<uint8_t> object(fixed, 0);
            std::memcpy(object.data() + 6 + nOffset, &n, 4);
            const int32_t box[4] = {n, n, n + 1, n + 1};
            std::memcpy(object.data() + 6 + boxOffset, box, 16);
            object.insert(object.end(), text.begin(), text.end());
            object.push_back(0);
            images.push_back(std::move(object));
        }
        WriteCommittedObjects(folder, "things", images);
    }
    TableHeader_tag FileHeader() {
        TableHeader_tag header{};
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(folder.Path("things.qst").c_str(), OPEN_EXISTING, &h), 0u);
        EXPECT_EQ(ReadFileAt(h, 0, &header, sizeof header), 0u);
        CloseHandle(h);
        return header;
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

// Stored objects of any length come back whole: those that fit in the read of their length
// words and what follows (about 1 KiB) and those just past it, a long one, the last one where
// the file ends right behind it, and one whose following bytes another handle has locked.
TEST(ObjectCalls, StoredObjectsOfAnyLengthComeBackWhole) {
    Things t("stored_lengths");
    const uint32_t fixed = t.FileHeader().fixedSize;
    const size_t fits = 1016 - fixed - 1; // a text that fills the first read exactly
    const std::vector<std::string> texts = {"one",
                                            std::string(fits - 1, 'a'),
                                            std::string(fits, 'b'),
                                            std::string(fits + 1, 'c'),
                                            std::string(6000, 'd'),
                                            "last"};
    std::vector<std::pair<int32_t, std::string>> objects;
    for (size_t i = 0; i < texts.size(); ++i) objects.push_back({static_cast<int32_t>(i + 1), texts[i]});
    t.WriteCommitted(objects);
    ASSERT_EQ(t.Begin(), 0u);
    auto readAll = [&] {
        for (size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i + 1);
            Q::Object o{};
            ASSERT_EQ(t.q.ReadObject(t.tableId, static_cast<long long>(i + 1), Q::NO_LOCK, &o), 0u)
                << U8(LastError(t.q));
            EXPECT_EQ(t.N(o), static_cast<int32_t>(i + 1));
            EXPECT_EQ(Things::TextOf(o), texts[i]);
            EXPECT_EQ(o.dataLength + 6, fixed + texts[i].size() + 1); // past the object header
        }
    };
    readAll();
    // Another handle locks the words of object 2's record: object 1, read with the bytes behind
    // it, is still read; object 2 itself is locked.
    const uint64_t second = t.FileWord<uint64_t>(t.table()->objectIdBase + 24);
    HANDLE other = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(t.folder.Path("things.qst").c_str(), OPEN_EXISTING, &other), 0u);
    ASSERT_EQ(LockRange(other, second, 8), 0u);
    Q::Object o{};
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, Q::NO_LOCK, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(Things::TextOf(o), texts[0]);
    EXPECT_NE(t.q.ReadObject(t.tableId, 2, Q::NO_LOCK, &o), 0u);
    ASSERT_EQ(UnlockRange(other, second, 8), 0u);
    CloseHandle(other);
    readAll();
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

// The transfers of an exclusive transaction skip the platform's lock check on the table file
// (no other member can lock it then); those of a shared one, and of the next transaction after
// an exclusive one ended, do not.  The index and memory files, which no member ever locks, are
// transferred without the check in every mode.  Handles of the test stand in for a foreign
// locker.
TEST_F(Committed, OnlyAnExclusiveTransactionReadsItsTableFileWithoutTheLockCheck) {
    HANDLE other = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(t.folder.Path("things.qst").c_str(), OPEN_EXISTING, &other), 0u);
    ASSERT_EQ(LockFileWord(other, StampAt(3)), 0u);
    // The index and memory files, locked over their first word only while the reads run (the
    // engine reads their headers there).
    auto readLockedWords = [&] {
        HANDLE index = INVALID_HANDLE_VALUE, memory = INVALID_HANDLE_VALUE;
        EXPECT_EQ(OpenDataFile(t.folder.Path("things.qsi").c_str(), OPEN_EXISTING, &index), 0u);
        EXPECT_EQ(OpenDataFile(t.folder.Path("things.qsm").c_str(), OPEN_EXISTING, &memory), 0u);
        EXPECT_EQ(LockFileWord(index, 0), 0u);
        EXPECT_EQ(LockFileWord(memory, 0), 0u);
        uint32_t word = 0;
        const Table* table = t.table();
        std::vector<DWORD> reads{ReadFileAt(table->tableFile, StampAt(3), &word, 4),
                                 ReadFileAt(table->indexFile, 0, &word, 4),
                                 ReadFileAt(table->memoryFile, 0, &word, 4)};
        CloseHandle(memory);
        CloseHandle(index);
        return reads;
    };
    const struct {
        const char* what;
        Q::Mode mode;
        DWORD read;
    } cases[] = {
        {"shared", Q::SHARED, ERROR_LOCK_VIOLATION},
        {"exclusive", Q::EXCLUSIVE, 0},
        {"shared after an exclusive one", Q::SHARED, ERROR_LOCK_VIOLATION},
    };
    Q::Object o{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<DWORD> expected{c.read, 0, 0};
        ASSERT_EQ(t.q.EndTransaction(), 0u);
        ASSERT_EQ(t.Begin(c.mode), 0u) << U8(LastError(t.q));
        ASSERT_EQ(t.ReadByText(Q::EQUALTO, "twenty", &o), 0u) << U8(LastError(t.q)); // uses every file
        EXPECT_EQ(readLockedWords(), expected);
        ASSERT_EQ(t.q.CommitTransaction(false), 0u) << U8(LastError(t.q)); // the transaction goes on
        ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u) << U8(LastError(t.q));
        EXPECT_EQ(readLockedWords(), expected);
    }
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
            EXPECT_NE(UInt64AVLTree::Find(t.table()->PendingObjects(), 2), nullptr);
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
    EXPECT_EQ(t.table()->PendingObjects()->key, 2u);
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
    EXPECT_FALSE(t.table()->HasPendingObjects());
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

// A rewritten object deleted, restored and deleted again while it stays the current object: the
// second delete does not read it again and marks the stored keys that the key sets give, which
// must describe the stored version once the restore is done (the pending version went with the
// first delete).  After the commit no index holds the object and its keys are free.
TEST_F(Committed, DeleteAgainAfterRestoringADeletedRewrite) {
    Q::Object o{};
    ASSERT_EQ(t.q.ReadObject(t.tableId, 2, &o), 0u);
    ASSERT_EQ(t.Rewrite(22, "twenty-two"), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 2, &o), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.RestoreObject(t.tableId, 2, false), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.DeleteObject(t.tableId, 2, &o), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.q.CommitTransaction(true), 0u) << U8(LastError(t.q));
    const auto noLock = static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK);
    for (const int32_t n : {20, 22}) EXPECT_EQ(Code(t.ReadByN(noLock, n, &o)), 32u) << n;
    for (const char* text : {"twenty", "twenty-two"}) EXPECT_EQ(Code(t.ReadByText(noLock, text, &o)), 32u) << text;
    ASSERT_EQ(t.Add(20, "twenty", 0, &o), 0u) << U8(LastError(t.q));
    const long long id = o.objectId;
    ASSERT_EQ(t.q.CommitTransaction(true), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.ReadByN(noLock, 20, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, id);
    ASSERT_EQ(t.ReadByText(noLock, "twenty", &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, id);
}

// ----- Processes -------------------------------------------------------------------------------

// Children that begin a shared transaction each and add at the same moment (the parent's go
// byte); each reports its results on the pipe and parks until killed.
// Every committed object rewritten once in one shuffled order of IDs, with reads by ID and by key,
// deletes and restores of rewritten objects in between, in both transaction modes: the set of
// rewritten objects takes its IDs in no order and is asked about them between rewrites.  An abort
// gives back every committed version; a commit makes the model's versions the stored ones.
TEST(ObjectCalls, ShuffledRewritesWithReadsDeletesAndRestoresMatchTheModel) {
    constexpr int32_t COUNT = 300;
    for (Q::Mode mode : {Q::EXCLUSIVE, Q::SHARED}) {
        SCOPED_TRACE(mode == Q::EXCLUSIVE ? "exclusive" : "shared");
        Things t(mode == Q::EXCLUSIVE ? "shuffled_rewrites_x" : "shuffled_rewrites_s");
        struct Version {
            int32_t n;
            std::string text;
        };
        std::map<uint64_t, Version> committed;
        ASSERT_EQ(t.Begin(), 0u);
        for (int32_t i = 1; i <= COUNT; ++i) {
            Q::Object o{};
            ASSERT_EQ(t.Add(i * 1000, "t" + std::to_string(i), 0, &o), 0u) << U8(LastError(t.q));
            committed[static_cast<uint64_t>(o.objectId)] = {i * 1000, "t" + std::to_string(i)};
        }
        ASSERT_EQ(t.q.CommitTransaction(true), 0u);
        ASSERT_EQ(t.q.EndTransaction(), 0u);

        std::mt19937 random(96);
        for (bool commit : {false, true}) {
            SCOPED_TRACE(commit ? "commit" : "abort");
            ASSERT_EQ(t.Begin(mode), 0u);
            std::map<uint64_t, Version> model = committed; // absent: deleted
            std::set<uint64_t> rewritten;
            std::vector<uint64_t> order;
            for (const auto& entry : committed) order.push_back(entry.first);
            std::shuffle(order.begin(), order.end(), random);
            int32_t version = commit ? 500 : 0;
            auto check = [&](uint64_t id) {
                Q::Object o{};
                const uint64_t r = t.q.ReadObject(t.tableId, static_cast<long long>(id), &o);
                if (!model.count(id)) {
                    EXPECT_NE(r, 0u) << id;
                    return;
                }
                ASSERT_EQ(r, 0u) << id << " " << U8(LastError(t.q));
                EXPECT_EQ(t.N(o), model[id].n) << id;
                EXPECT_EQ(t.TextOf(o), model[id].text) << id;
            };
            auto any = [&](const auto& ids) {
                auto it = ids.begin();
                std::advance(it, random() % ids.size());
                return *it;
            };
            for (uint64_t id : order) {
                check(id);
                ++version;
                const Version next{static_cast<int32_t>(id) * 1000 + version, "r" + std::to_string(version)};
                ASSERT_EQ(t.Rewrite(next.n, next.text), 0u) << id << " " << U8(LastError(t.q));
                model[id] = next;
                rewritten.insert(id);
                switch (random() % 8) {
                    case 0: check(any(rewritten)); break;
                    case 1: check(any(committed).first); break;
                    case 2: { // a rewritten object deleted
                        const uint64_t victim = any(rewritten);
                        Q::Object o{};
                        ASSERT_EQ(t.q.DeleteObject(t.tableId, static_cast<long long>(victim), &o), 0u)
                            << victim << " " << U8(LastError(t.q));
                        model.erase(victim);
                        rewritten.erase(victim);
                        break;
                    }
                    case 3: { // a rewritten object given back its committed version
                        const uint64_t back = any(rewritten);
                        ASSERT_EQ(t.q.RestoreObject(t.tableId, static_cast<long long>(back), true), 0u)
                            << back << " " << U8(LastError(t.q));
                        model[back] = committed[back];
                        rewritten.erase(back);
                        break;
                    }
                    case 4: { // by key
                        const uint64_t wanted = any(model).first;
                        Q::Object o{};
                        ASSERT_EQ(t.ReadByN(Q::EQUALTO, model[wanted].n, &o), 0u) << wanted << " " << U8(LastError(t.q));
                        EXPECT_EQ(static_cast<uint64_t>(o.objectId), wanted);
                        break;
                    }
                    default: break;
                }
                if (::testing::Test::HasFatalFailure()) return;
            }
            for (const auto& entry : committed) check(entry.first);
            if (!commit) {
                ASSERT_EQ(t.q.AbortTransaction(true), 0u) << U8(LastError(t.q));
                model = committed;
            } else {
                ASSERT_EQ(t.q.CommitTransaction(true), 0u) << U8(LastError(t.q));
            }
            EXPECT_FALSE(t.table()->HasPendingObjects());
            ASSERT_EQ(t.q.EndTransaction(), 0u);
            ASSERT_EQ(t.Begin(mode), 0u);
            for (const auto& entry : committed) check(entry.first);
            for (const auto& [id, v] : model) {
                Q::Object o{};
                ASSERT_EQ(t.ReadByN(Q::EQUALTO, v.n, &o), 0u) << id << " " << U8(LastError(t.q));
                EXPECT_EQ(static_cast<uint64_t>(o.objectId), id);
            }
            ASSERT_EQ(t.q.EndTransaction(), 0u);
            committed = model;
        }
    }
}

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

// The same race where the winner commits: its object is the key's one entry for everybody,
// also once the winner's process is gone.
TEST(ObjectProcesses, TheCommittedWinnerHoldsTheUniqueKeyAlone) {
    Things t("same_key_commit");
    Adders adders(t, 2, [](Things& t, CQuarnix& q, int fd) {
        Q::Object o{};
        const uint32_t added = Code(AddIn(t, q, 42, "answer", &o));
        const uint32_t report[3] = {added, added == 0 ? Code(q.CommitTransaction(true)) : 0u,
                                    static_cast<uint32_t>(o.objectId)};
        (void)!write(fd, report, sizeof report);
    });
    uint32_t reports[2][3] = {};
    ASSERT_EQ(read(adders.kids[0]->readFd, reports[0], 12), 12);
    ASSERT_EQ(read(adders.kids[1]->readFd, reports[1], 12), 12);
    std::multiset<uint32_t> codes{reports[0][0], reports[1][0]};
    ASSERT_EQ(codes, (std::multiset<uint32_t>{0, 37})) << reports[0][0] << " " << reports[1][0];
    const uint32_t* winner = reports[0][0] == 0 ? reports[0] : reports[1];
    ASSERT_EQ(winner[1], 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "winner alive" : "winner killed");
        ASSERT_EQ(t.Begin(), 0u);
        Q::Object o{};
        ASSERT_EQ(t.ReadByN(Q::Mode(Q::EQUALTO | Q::NO_LOCK), 42, &o), 0u) << U8(LastError(t.q));
        EXPECT_EQ(static_cast<uint32_t>(o.objectId), winner[2]);
        EXPECT_EQ(Things::TextOf(o), "answer");
        EXPECT_NE(t.ReadByN(Q::Mode(Q::GREATER_THAN | Q::NO_LOCK), 42, &o), 0u); // no second entry
        EXPECT_EQ(Code(t.Add(42, "again")), 37u);
        ASSERT_EQ(t.q.EndTransaction(), 0u);
        for (auto& kid : adders.kids) kid->Kill();
    }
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

// ----- Dead members, damaged records and a busy index file --------------------------------------

// A member in a process of its own: a shared transaction on the table, the body run in it, its
// transaction number sent back.  Once killed it leaves a dead member behind: its slot still
// carries the number, and no process holds the slot's lock.
struct Member {
    explicit Member(Things& t, std::function<void(Things&, CQuarnix&)> body = {})
        : child([&t, body](int fd) {
              CQuarnix q;
              if (q.OpenDatabase(t.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(t.tableId))
                  return 3;
              if (body) body(t, q);
              const uint32_t number = CQuarnixAccess::Record(q)->transactionNumber;
              (void)!write(fd, &number, sizeof number);
              core_test::Child::Park();
              return 0;
          }) {
        EXPECT_EQ(read(child.readFd, &number, sizeof number), static_cast<ssize_t>(sizeof number));
        EXPECT_GT(number, 1u);
    }
    core_test::Child child;
    uint32_t number = 0;
};

class Damaged : public Committed {
protected:
    uint64_t RecordAt(uint64_t id) { return t.FileWord<uint64_t>(t.table()->objectIdBase + 12 * id); }
    // Whether a member slot still carries the number.
    bool SlotCarries(uint32_t number) {
        uint64_t slot = 0;
        EXPECT_EQ(CQuarnixAccess::Record(t.q)->FindMemberSlot(number, &slot, nullptr, false), 0u);
        return slot != 0;
    }
    // Object 4's record as a commit leaves it while writing it (length 0), and an index file
    // emptied meanwhile: building it again meets the half-written record, and the index file is
    // busy until the record is whole.  The commit's change of the files runs (the table file's
    // change counter odd) until the record is whole.
    void MakeIndexFileBusy(bool busy) {
        const uint64_t at = RecordAt(4) + 4;
        core_test::MarkChangeElsewhere(t.table()->tableFile, true);
        if (busy) length4 = t.FileWord<uint32_t>(at);
        t.SetFileWord<uint32_t>(at, busy ? 0 : length4);
        if (!busy) {
            core_test::MarkChangeElsewhere(t.table()->tableFile, false);
            return;
        }
        HANDLE h = INVALID_HANDLE_VALUE;
        if (OpenDataFile(t.folder.Path("things.qsi").c_str(), OPEN_EXISTING, &h) == 0) {
            EXPECT_EQ(TruncateFile(h, 0), 0u);
            CloseHandle(h);
        }
    }
    uint32_t length4 = 0;
};

TEST_F(Damaged, StoredRecordLengthIsCheckedAgainstItsBlock) {
    const uint64_t at = RecordAt(3);
    const uint32_t block = t.FileWord<uint32_t>(at), length = t.FileWord<uint32_t>(at + 4);
    const struct {
        const char* what;
        uint32_t length;
        uint32_t code;
    } cases[] = {
        {"below the minimum record size", t.table()->minimumLength - 1, 55},
        {"one byte past its block", block - 11, 55},
        {"far past its block", 0xFFFFFFF0u, 55},
        {"filling its block", block - 12, 0},
        {"as written", length, 0},
    };
    Q::Object o{};
    for (const auto& c : cases) {
        t.SetFileWord<uint32_t>(at + 4, c.length);
        EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 3, Q::NO_LOCK, &o)), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(U8(LastError(t.q)).rfind("Table things", 0), 0u) << c.what;
        }
    }
    // The stored version read beside a pending one is checked the same way.
    ASSERT_EQ(t.q.ReadObject(t.tableId, 3, &o), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.Rewrite(33, "thirty-three"), 0u) << U8(LastError(t.q));
    t.SetFileWord<uint32_t>(at + 4, block - 11);
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, 3, &o)), 55u);
    t.SetFileWord<uint32_t>(at + 4, length);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 3, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(t.N(o), 33);
}

TEST_F(Damaged, BusyIndexFileGivesUpAfterItsAttempts) {
    Q::Object o{};
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u) << U8(LastError(t.q));
    MakeIndexFileBusy(true);
    // The rewrite retries 150 times, then gives up naming the object.
    EXPECT_EQ(Code(t.Rewrite(11, "eleven")), 27u);
    EXPECT_EQ(U8(LastError(t.q)).rfind("Unable to gain lock on object 1 in table things", 0), 0u) << U8(LastError(t.q));
    // A read through an index meets the same, and NO_WAIT gives up after its retries.
    const int32_t twenty = 20;
    EXPECT_EQ(Code(t.q.ReadObject(t.tableId, Q::Mode(Q::EQUALTO | Q::NO_WAIT), &o, BY_N, &twenty, nullptr)), 27u);
    // Once the record is whole the index file is built and both go through.
    MakeIndexFileBusy(false);
    ASSERT_EQ(t.q.ReadObject(t.tableId, 1, &o), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.Rewrite(11, "eleven"), 0u) << U8(LastError(t.q));
    ASSERT_EQ(t.ReadByN(Q::EQUALTO, 11, &o), 0u) << U8(LastError(t.q));
    EXPECT_EQ(o.objectId, 1);
}

// A dead member is brought up to date (and its slot freed) where a live one would be waited for:
// its pending entry in the way of a locking read, its stamp on an object, and a busy index file.
TEST_F(Damaged, DeadMembersAreRecoveredInsteadOfWaitedFor) {
    Q::Object o{};
    const struct {
        const char* what;
        std::function<void(Things&, CQuarnix&)> beforeDeath; // in the member's process
        std::function<void(uint32_t number)> meet;           // the call that meets the dead member
    } cases[] = {
        {"pending entry of a dead member in the way of a locking read",
         [](Things& t, CQuarnix& q) {
             Q::Object added{};
             EXPECT_EQ(AddIn(t, q, 77, "dead", &added), 0u);
         },
         [&](uint32_t) {
             EXPECT_EQ(Code(t.ReadByN(Q::Mode(Q::EQUALTO | Q::NO_WAIT), 77, &o)), 32u) << U8(LastError(t.q));
             EXPECT_EQ(t.Add(77, "alive"), 0u) << U8(LastError(t.q));
         }},
        {"pending record of a dead member in the way of a locking read by ID",
         [](Things& t, CQuarnix& q) {
             Q::Object read{}, rewritten{};
             EXPECT_EQ(q.ReadObject(t.tableId, 1, &read), 0u);
             EXPECT_EQ(q.PutVariableValues(t.tableId, "dead", 5, 0, 1, &rewritten), 0u);
             const int32_t n = 15;
             std::memcpy(rewritten.data + t.nOffset, &n, 4);
             EXPECT_EQ(q.RewriteObject(t.tableId, &rewritten), 0u);
         },
         [&](uint32_t) {
             ASSERT_EQ(t.q.ReadObject(t.tableId, 1, Q::NO_WAIT, &o), 0u) << U8(LastError(t.q));
             EXPECT_EQ(t.N(o), 10);
             EXPECT_EQ(t.TextOf(o), "ten");
         }},
        {"stamp of a dead member, read",
         {},
         [&](uint32_t number) {
             t.SetFileWord<uint32_t>(StampAt(2), number);
             ASSERT_EQ(t.q.ReadObject(t.tableId, 2, Q::NO_WAIT, &o), 0u) << U8(LastError(t.q));
             EXPECT_EQ(t.N(o), 20);
             EXPECT_EQ(t.FileWord<uint32_t>(StampAt(2)), 0u);
         }},
        {"stamp of a dead member, add with its ID requested",
         {},
         [&](uint32_t number) {
             t.SetFileWord<uint32_t>(StampAt(3), number);
             EXPECT_EQ(Code(t.Add(99, "ninety-nine", 3)), 36u) << U8(LastError(t.q));
             EXPECT_EQ(t.FileWord<uint32_t>(StampAt(3)), 0u);
         }},
        {"busy index file",
         {},
         [&](uint32_t) {
             MakeIndexFileBusy(true);
             const int32_t ten = 10;
             EXPECT_EQ(Code(t.q.ReadObject(t.tableId, Q::Mode(Q::EQUALTO | Q::NO_WAIT), &o, BY_N, &ten, nullptr)), 27u);
             MakeIndexFileBusy(false);
             ASSERT_EQ(t.ReadByN(Q::Mode(Q::EQUALTO | Q::NO_WAIT), 10, &o), 0u) << U8(LastError(t.q));
             EXPECT_EQ(o.objectId, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Member dead(t, c.beforeDeath);
        dead.child.Kill();
        ASSERT_TRUE(SlotCarries(dead.number));
        c.meet(dead.number);
        if (HasFatalFailure()) return;
        EXPECT_FALSE(SlotCarries(dead.number));
    }
}

// ----- A randomised run against a model ---------------------------------------------------------

// What a randomised run keeps besides its table: the committed (stored) and the visible
// version of every object by ID, the objects the transaction added, the step and the random
// source; and the steps that do not depend on the table's shape.
template <class Version> class ModelRun {
protected:
    explicit ModelRun(uint32_t seed) : random(seed) {}

    long long RandomVisible() {
        if (visible.empty()) return 0;
        return std::next(visible.begin(), static_cast<long>(random() % visible.size()))->first;
    }
    // A visible object read with its lock, to be rewritten; 0 when there is none (or the read
    // failed, which is reported).
    long long LockRandomVisible(CQuarnix& q, unsigned tableId) {
        const long long id = RandomVisible();
        Q::Object o{};
        if (!id) return 0;
        const uint64_t r = q.ReadObject(tableId, id, &o);
        EXPECT_EQ(r, 0u) << step << U8(LastError(q));
        return r == 0 ? id : 0;
    }
    // The answer to an add or a rewrite of version v of object id: 37 when another visible
    // object holds one of its unique keys, else 0, and the model takes the version.
    void ExpectStored(CQuarnix& q, uint64_t r, bool clash, long long id, const Version& v, bool add) {
        if (clash) {
            ASSERT_EQ(Code(r), 37u) << step << U8(LastError(q));
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(q));
        visible[id] = v;
        if (add) added.insert(id);
    }
    // Restores a changed object (one added, or a committed one edited or deleted), now and then
    // after making another object the current one: an added object goes; a committed one is
    // back unless another visible object now holds one of its unique keys (37).
    template <class Clashes> void RestoreOne(CQuarnix& q, unsigned tableId, Clashes clashes) {
        std::vector<long long> changed(added.begin(), added.end());
        for (auto& [id, v] : stored)
            if (!visible.count(id) || visible[id] != v) changed.push_back(id);
        if (changed.empty()) return;
        const long long id = changed[random() % changed.size()];
        if (random() % 2 && !visible.empty()) {
            Q::Object o{};
            ASSERT_EQ(q.ReadObject(tableId, RandomVisible(), Q::NO_LOCK, &o), 0u) << step;
        }
        const uint64_t r = q.RestoreObject(tableId, id, random() % 2);
        if (added.count(id)) {
            ASSERT_EQ(r, 0u) << step << U8(LastError(q));
            visible.erase(id);
            added.erase(id);
            return;
        }
        if (clashes(id, stored[id])) {
            ASSERT_EQ(Code(r), 37u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(q));
        visible[id] = stored[id];
    }
    // Walks the last search result of the index with FIRST and NEXT: the expected objects in ID
    // order, then 32.
    template <class Check>
    void WalkResult(CQuarnix& q, unsigned tableId, uint32_t index, const std::vector<long long>& expected, Check check) {
        Q::Object o{};
        for (size_t i = 0; i <= expected.size(); ++i) {
            const uint64_t r =
                q.ReadObject(tableId, Q::Mode((i ? Q::NEXT : Q::FIRST) | Q::NO_LOCK), &o, index, nullptr, nullptr);
            if (i == expected.size()) {
                ASSERT_EQ(Code(r), 32u) << step;
                break;
            }
            ASSERT_EQ(r, 0u) << step << U8(LastError(q));
            check(o, expected[i]);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    std::mt19937 random;
    std::map<long long, Version> stored, visible;
    std::set<long long> added;
    int step = 0;
};

// Thousands of adds, rewrites, deletes, restores and reads by ID and through each index kind in
// one transaction over 40 committed objects, each step checked against a model of what the
// transaction must see.  (The committed objects are written into the table file before the run;
// every step goes through the exported calls.)
using ThingVersion = std::pair<int32_t, std::string>;

class ObjectModel : public ::testing::Test, protected ModelRun<ThingVersion> {
protected:
    using Version = ThingVersion;
    ObjectModel() : ModelRun(24), t("model") {}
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
        ExpectStored(t.q, r, Clashes(0, v), o.objectId, v, true);
    }
    void RewriteOne() {
        const long long id = LockRandomVisible(t.q, t.tableId);
        if (!id) return;
        const int32_t n = random() % 3 ? static_cast<int32_t>(random() % 2500) : visible[id].first;
        const Version v{n, random() % 2 ? TextOf(n) : visible[id].second};
        ExpectStored(t.q, t.Rewrite(v.first, v.second), Clashes(id, v), id, v, false);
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
        ModelRun::RestoreOne(t.q, t.tableId, [this](long long id, const Version& v) { return Clashes(id, v); });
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
        WalkResult(t.q, t.tableId, BY_BOX, expected, [this](const Q::Object& o, long long id) { Check(o, id, "by box"); });
    }

    Things t;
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


// ----- A randomised run over multi-entry and temporal indexes -----------------------------------

namespace rows_model {

constexpr uint32_t BY_V = 1, BY_SPAN = 2, BY_ROW_SPAN = 3;
constexpr uint32_t V_RANGE = 240, DAYS = 1000;

struct Row {
    uint32_t v, a, b;
    bool operator==(const Row& o) const { return v == o.v && a == o.a && b == o.b; }
};
struct Version {
    uint32_t from, to;
    std::vector<Row> rows;
    bool operator==(const Version& o) const { return from == o.from && to == o.to && rows == o.rows; }
    bool operator!=(const Version& o) const { return !(*this == o); }
};

// The table "spans" {DATE from, DATE to, SUB_TABLE rows {UINT32 v, DATE a, DATE b}}: a unique
// multi-entry B+Tree on rows.v, a temporal index on from..to and a multi-entry temporal index
// on rows.a..rows.b.  Forty committed objects to start with; then thousands of adds, rewrites
// (which keep, drop and add rows), deletes, restores and reads through every index, in one
// transaction, each step checked against a model of what the transaction must see.
class RowsModel : public ::testing::Test, protected ModelRun<Version> {
protected:
    RowsModel() : ModelRun(48), folder("rows_model") {}
    void SetUp() override {
        path = folder.Database();
        ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
        ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        SchemaSpec spec(u"spans",
                        {{Q::DATE, 0, u"from"},
                         {Q::DATE, 0, u"to"},
                         {Q::SUB_TABLE, 0, u"rows", {{Q::UINT32, 0, u"v"}, {Q::DATE, 0, u"a"}, {Q::DATE, 0, u"b"}}}},
                        {{Q::B_TREE, {{3, 0}}}, {Q::T_TREE, {{0, 0}, {1, 0}}}, {Q::T_TREE, {{4, 0}, {5, 0}}}});
        ASSERT_EQ(q.CreateTable(&spec.schema, &tableId), 0u) << U8(LastError(q));
        fromOffset = spec.Field(0).offset;
        toOffset = spec.Field(1).offset;
        ASSERT_EQ(q.EndTransaction(), 0u);
        // The committed objects, their images made by the engine in a transaction of their own.
        ASSERT_EQ(Begin(), 0u);
        EXPECT_NE(table()->schema->indexes[0].flags & Q::MULTI_ENTRY, 0u);
        EXPECT_EQ(table()->schema->indexes[1].flags & Q::MULTI_ENTRY, 0u);
        EXPECT_NE(table()->schema->indexes[2].flags & Q::MULTI_ENTRY, 0u);
        std::vector<std::vector<uint8_t>> images;
        std::set<uint32_t> used;
        for (long long id = 1; id <= 40; ++id) {
            const Version v = RandomVersion(used);
            for (const Row& r : v.rows) used.insert(r.v);
            Q::Object o{};
            ASSERT_EQ(Make(v, &o), 0u) << U8(LastError(q));
            images.emplace_back(table()->object, table()->object + table()->objectLength);
            stored[id] = visible[id] = v;
        }
        ASSERT_EQ(q.EndTransaction(), 0u);
        WriteCommittedObjects(folder, "spans", images);
        ASSERT_EQ(Begin(), 0u);
    }
    ~RowsModel() override {
        q.EndTransaction();
        q.CloseDatabase();
        platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("spans.qst").c_str()).c_str());
    }
    uint64_t Begin() {
        if (uint64_t r = q.BeginTransaction(Q::SHARED, 1000)) return r;
        return q.OpenTable(tableId);
    }
    Table* table() { return Table::Find(CQuarnixAccess::Record(q)->openTables, tableId); }

    // A version whose row values are distinct and, mostly, not in `avoid`.
    Version RandomVersion(const std::set<uint32_t>& avoid) {
        Version v;
        v.from = random() % DAYS;
        v.to = v.from + random() % 40;
        const uint32_t rows = random() % 4;
        std::set<uint32_t> mine;
        for (uint32_t i = 0; i < rows; ++i) {
            uint32_t value = random() % V_RANGE;
            for (int tries = 0; tries < 8 && (avoid.count(value) || mine.count(value)); ++tries) value = random() % V_RANGE;
            if (mine.count(value)) continue;
            mine.insert(value);
            const uint32_t a = random() % DAYS;
            v.rows.push_back({value, a, a + static_cast<uint32_t>(random() % 30)});
        }
        return v;
    }
    // Puts the version into the current object (a new one unless `keep`).
    uint64_t Make(const Version& v, Q::Object* o, bool keep = false) {
        if (!keep)
            if (uint64_t r = q.NewObject(tableId, o, 0)) return r;
        std::vector<uint8_t> input(4);
        const uint32_t length = static_cast<uint32_t>(4 + 12 * v.rows.size());
        std::memcpy(input.data(), &length, 4);
        for (const Row& r : v.rows) {
            const uint32_t words[3] = {r.v, r.a, r.b};
            input.insert(input.end(), reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words) + 12);
        }
        if (uint64_t r = q.PutVariableValues(tableId, input.data(), static_cast<unsigned>(input.size()), 0, 1, o))
            return r;
        std::memcpy(o->data + fromOffset, &v.from, 4);
        std::memcpy(o->data + toOffset, &v.to, 4);
        return 0;
    }
    Version Of(const Q::Object& o) const {
        Version v;
        std::memcpy(&v.from, o.data + fromOffset, 4);
        std::memcpy(&v.to, o.data + toOffset, 4);
        uint32_t length = 0;
        std::memcpy(&length, o.variableData, 4);
        for (uint32_t at = 4; at + 12 <= length; at += 12) {
            uint32_t words[3];
            std::memcpy(words, o.variableData + at, 12);
            v.rows.push_back({words[0], words[1], words[2]});
        }
        return v;
    }

    // Another visible object holding one of the version's row values.
    bool Clashes(long long id, const Version& v) const {
        for (auto& [other, w] : visible) {
            if (other == id) continue;
            for (const Row& r : v.rows)
                for (const Row& s : w.rows)
                    if (r.v == s.v) return true;
        }
        return false;
    }
    std::set<uint32_t> UsedValues() const {
        std::set<uint32_t> used;
        for (auto& [id, w] : visible)
            for (const Row& r : w.rows) used.insert(r.v);
        return used;
    }
    void Check(const Q::Object& o, long long id, const char* what) {
        ASSERT_EQ(o.objectId, id) << what << " step " << step;
        ASSERT_TRUE(Of(o) == visible.at(id)) << what << " step " << step;
    }

    void AddOne() {
        // Mostly fresh values; now and then one that another object holds.
        Version v = RandomVersion(random() % 4 ? UsedValues() : std::set<uint32_t>{});
        Q::Object o{};
        ASSERT_EQ(Make(v, &o), 0u) << step << U8(LastError(q));
        const uint64_t r = q.AddObject(tableId, &o, 0);
        ExpectStored(q, r, Clashes(0, v), o.objectId, v, true);
    }
    // Keeps, drops and adds rows, and sometimes moves the span.
    void RewriteOne() {
        const long long id = LockRandomVisible(q, tableId);
        if (!id) return;
        Q::Object o{};
        Version v = visible[id];
        if (random() % 3 == 0) v.from = random() % DAYS, v.to = v.from + random() % 40;
        std::vector<Row> rows;
        for (const Row& r : v.rows)
            if (random() % 3) rows.push_back(random() % 4 ? r : Row{r.v, r.a + 1, r.b + 2});
        const Version extra = RandomVersion(random() % 3 ? UsedValues() : std::set<uint32_t>{});
        for (const Row& r : extra.rows)
            if (rows.size() < 4 && std::none_of(rows.begin(), rows.end(), [&](const Row& s) { return s.v == r.v; }))
                rows.push_back(r);
        // A row value the stored version had comes back now and then.
        if (stored.count(id) && !stored[id].rows.empty() && random() % 4 == 0 && rows.size() < 4) {
            const Row& back = stored[id].rows[random() % stored[id].rows.size()];
            if (std::none_of(rows.begin(), rows.end(), [&](const Row& s) { return s.v == back.v; })) rows.push_back(back);
        }
        v.rows = rows;
        ASSERT_EQ(Make(v, &o, true), 0u) << step << U8(LastError(q));
        ExpectStored(q, q.RewriteObject(tableId, &o), Clashes(id, v), id, v, false);
    }
    void DeleteOne() {
        const long long id = RandomVisible();
        if (!id) return;
        Q::Object o{};
        const std::vector<Row>& rows = visible[id].rows;
        uint64_t r;
        if (!rows.empty() && random() % 2) {
            const uint32_t value = rows[random() % rows.size()].v;
            r = q.DeleteObject(tableId, Q::EQUALTO, &o, BY_V, &value, nullptr);
        } else {
            r = q.DeleteObject(tableId, id, &o);
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(q));
        visible.erase(id);
        added.erase(id);
        ASSERT_EQ(Code(q.ReadObject(tableId, id, &o)), 32u) << step;
    }
    void RestoreOne() {
        ModelRun::RestoreOne(q, tableId, [this](long long id, const Version& v) { return Clashes(id, v); });
    }
    // The multi-entry B+Tree: GREATER_EQUALTO with the matched row, then NEXT.
    void ReadByValue() {
        std::map<uint32_t, std::pair<long long, uint32_t>> byValue;
        for (auto& [id, v] : visible)
            for (uint32_t row = 0; row < v.rows.size(); ++row) byValue[v.rows[row].v] = {id, row};
        const uint32_t value = random() % V_RANGE;
        Q::Object o{};
        uint32_t row = 99;
        const uint64_t r = q.ReadObject(tableId, Q::Mode(Q::GREATER_EQUALTO | Q::NO_LOCK), &o, BY_V, &value, &row);
        auto it = byValue.lower_bound(value);
        if (it == byValue.end()) {
            ASSERT_EQ(Code(r), 32u) << step;
            return;
        }
        ASSERT_EQ(r, 0u) << step << U8(LastError(q));
        Check(o, it->second.first, "by value");
        ASSERT_EQ(row, it->second.second) << "matched row, step " << step;
        const uint64_t next = q.ReadObject(tableId, Q::Mode(Q::NEXT | Q::NO_LOCK), &o, BY_V, nullptr, &row);
        if (++it == byValue.end()) {
            ASSERT_EQ(Code(next), 32u) << step;
            return;
        }
        ASSERT_EQ(next, 0u) << step << U8(LastError(q));
        Check(o, it->second.first, "next by value");
        ASSERT_EQ(row, it->second.second) << "matched row of next, step " << step;
    }
    // A temporal index: an interval search, then the result walked in ID order.
    void ReadBySpan(uint32_t index) {
        const uint32_t from = random() % DAYS, to = from + random() % 50;
        const uint32_t interval[2] = {to, from};
        long long count = -1;
        ASSERT_EQ(q.SearchIndex(tableId, index, interval, nullptr, Q::Mode(0), &count), 0u) << step << U8(LastError(q));
        std::vector<long long> expected;
        for (auto& [id, v] : visible) {
            bool hit = index == BY_SPAN && v.from <= to && v.to >= from;
            if (index == BY_ROW_SPAN)
                for (const Row& r : v.rows) hit = hit || (r.a <= to && r.b >= from);
            if (hit) expected.push_back(id);
        }
        ASSERT_EQ(count, static_cast<long long>(expected.size())) << "index " << index << " step " << step;
        WalkResult(q, tableId, index, expected,
                   [&](const Q::Object& o, long long id) { Check(o, id, index == BY_SPAN ? "by span" : "by row span"); });
    }

    Folder folder;
    std::u16string path;
    CQuarnix q;
    unsigned tableId = 0;
    uint32_t fromOffset = 0, toOffset = 0;
};

TEST_F(RowsModel, RandomOperationsOverMultiEntryAndTemporalIndexesMatchTheModel) {
    for (step = 0; step < 1500; ++step) {
        switch (random() % 12) {
            case 0:
            case 1: AddOne(); break;
            case 2:
            case 3:
            case 4: RewriteOne(); break;
            case 5: DeleteOne(); break;
            case 6:
            case 7: RestoreOne(); break;
            case 8:
            case 9: ReadByValue(); break;
            case 10: ReadBySpan(BY_SPAN); break;
            default: ReadBySpan(BY_ROW_SPAN); break;
        }
        if (HasFatalFailure()) return;
        ASSERT_EQ(table()->addedCount, added.size()) << step;
    }
}

} // namespace rows_model

} // namespace
