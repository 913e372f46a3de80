// Damaged table files met by a process that opens them: header fields that disagree with each
// other, the schema block or the file answer the table's corruption code, and a deleted-ID list
// whose count is wrong stops the apply of a commit; nothing is written to the file, within a
// file-size limit (a run driven by a damaged field would write far past it) and an
// address-space limit (a damaged record size would allocate gigabytes).  The address sanitizer
// reserves more address space than any such limit: under it, an allocation past the limit ends
// the process instead.  A memory file cut by its path, or its lock segment damaged, under a
// process that uses it costs that process a failure, never a crash or an endless wait.
#include "core/result.h"
#include "core/table.h"
#include "engine/ctl_test_util.h"
#include "engine/damage_fixture.h"
#include "engine/fixtures.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"
#include "platform/locksegment_path.h"
#include "core/schema.h"
#include "core/tablefile.h"
#include "table/commithooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, size_t),
                                                         void (*freed)(const volatile void*));
#endif

namespace {

using namespace ctl_test;
using Q = CQuarnix;

constexpr rlim_t FILE_LIMIT = 8u << 20;
constexpr rlim_t SPACE_LIMIT = 3ull << 30;

// Keeps this process's allocations within SPACE_LIMIT: false when that cannot be set up.
bool LimitSpace() {
#if defined(__SANITIZE_ADDRESS__)
    const auto allocated = [](const volatile void*, size_t size) {
        if (size >= SPACE_LIMIT) _exit(6);
    };
    const auto freed = [](const volatile void*) {};
    return __sanitizer_install_malloc_and_free_hooks(allocated, freed) != 0;
#else
    const rlimit space{SPACE_LIMIT, SPACE_LIMIT};
    return setrlimit(RLIMIT_AS, &space) == 0;
#endif
}

void Put(std::vector<uint8_t>& file, size_t at, uint64_t value, int width) {
    std::memcpy(file.data() + at, &value, width);
}

// A database with the table "items" {INT32 n, ASTR text} holding objects 1 to 5, object 3
// deleted, closed again.
struct DamageItems {
    explicit DamageItems(const char* what) : folder(what) {
        path = folder.Database();
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec spec(u"items", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}}, {});
        EXPECT_EQ(q.CreateTable(&spec.schema, &tableId), 0u);
        nOffset = spec.Field(0).offset;
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        for (int n = 1; n <= 5; ++n) EXPECT_EQ(Add(q, n), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tableId), 0u);
        Q::Object o{};
        EXPECT_EQ(q.DeleteObject(tableId, 3, &o), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        good = ReadAll(folder.File("items.qst"));
    }
    ~DamageItems() { platform_test::RemoveNamedMutex(GlobalMutexName(folder.Path("items.qst").c_str()).c_str()); }
    uint64_t Add(Q& q, int32_t n) {
        return fixtures::AddIntAndText(q, tableId, nOffset, n, "text");
    }
    // Adds object 6 and commits.
    uint64_t AddAndCommit(Q& q) {
        if (uint64_t r = Add(q, 6)) return r;
        return q.CommitTransaction(true);
    }
    // In a child with the limits set: opens the database and the table and does `work` (by
    // default: adds an object and commits); the first result that is not 0 (or 0) is compared
    // with `expected`.
    int Run(uint64_t expected, bool limitSpace, std::function<uint64_t(Q&)> work = {}) {
        if (!work) work = [this](Q& q) { return AddAndCommit(q); };
        return process_test::WaitChild(process_test::Spawn([&] {
            const rlimit files{FILE_LIMIT, FILE_LIMIT};
            if (setrlimit(RLIMIT_FSIZE, &files) != 0) return 4;
            if (limitSpace && !LimitSpace()) return 4;
            Q q;
            uint64_t r = q.OpenDatabase(path.c_str());
            if (!r) r = q.BeginTransaction(Q::SHARED, 5000);
            if (!r) r = q.OpenTable(tableId);
            if (!r) r = work(q);
            const uint64_t ended = q.EndTransaction();
            if (!r) r = ended;
            q.CloseDatabase();
            return r == expected ? 0 : 5;
        }));
    }

    Folder folder;
    std::u16string path;
    unsigned tableId = 0;
    uint32_t nOffset = 0;
    std::vector<uint8_t> good;
};

TEST(TableDamage, DamagedFieldsAreRefusedWithoutWriting) {
    DamageItems db("damage_fields");
    const TableHeader_tag header = [&] {
        TableHeader_tag h{};
        std::memcpy(&h, db.good.data(), sizeof h);
        return h;
    }();
    ASSERT_EQ(header.firstDeletedId, 3u);
    const size_t firstField = TABLE_HEADER_SIZE + SCHEMA_HEADER_SIZE; // the field "n"
    struct Case {
        const char* what;
        size_t at;
        uint64_t value;
        int width;
        bool limitSpace;
    };
    const Case cases[] = {
        // One flipped bit: the list would start far past the issued IDs.
        {"first deleted ID", 40, 3 | (1ull << 36), 8, false},
        {"fixed and minimum record sizes", 20, 0xFFFFFFF0FFFFFF00ull, 8, true},
        {"expected record size", 28, 0xFFFFFF00u, 4, true},
        {"a field offset outside the object", firstField + 4, 0x04000000, 4, false},
        {"a field length outside the object", firstField + 8, 0x7FFFFFF0, 4, true},
        {"schema block size", 12, header.schemaSize + 8, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = db.good;
        Put(bad, c.at, c.value, c.width);
        WriteAll(db.folder.File("items.qst"), bad);
        EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_TABLE), c.limitSpace), 0);
        EXPECT_EQ(ReadAll(db.folder.File("items.qst")), bad) << "the damaged file was written";
    }
    WriteAll(db.folder.File("items.qst"), db.good);
    EXPECT_EQ(db.Run(0, true), 0);
}

// A deleted-ID count that the list does not have: builds with assertions check the list before
// a commit's apply relies on it and answer the corruption code (never the engine's own
// assertion, which would end the process), so the apply writes nothing to the table file; the
// transaction stays in the log, and the commit answers the corruption code.
TEST(TableDamage, AWrongDeletedCountIsCorruption) {
    DamageItems db("damage_deleted");
    std::vector<uint8_t> bad = db.good;
    Put(bad, 48, 2, 8);
    WriteAll(db.folder.File("items.qst"), bad);
#ifdef NDEBUG
    EXPECT_EQ(db.Run(0, false), 0);
#else
    EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_TABLE), false), 0);
    EXPECT_EQ(ReadAll(db.folder.File("items.qst")), bad) << "the apply wrote to the damaged file";
#endif
}

// A pending journal whose entries the file lacks goes back to the end before the update; an
// end 16 MiB past the file is refused (the cut used to lengthen the file to it) and the file
// is left as it is.
TEST(TableDamage, AnUndoPastTheFileIsRefused) {
    DamageItems db("damage_undo");
    std::vector<uint8_t> bad = db.good;
    const uint64_t far = bad.size() + (uint64_t{16} << 20);
    Put(bad, 80, far, 8);      // the end before the update
    Put(bad, 88, far + 40, 8); // the journal's end, past the file: not all written
    Put(bad, 96, bad.size(), 8);
    WriteAll(db.folder.File("items.qst"), bad);
    EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_TABLE), false), 0);
    EXPECT_EQ(ReadAll(db.folder.File("items.qst")), bad) << "the damaged file was written";
}

// A stored record's block size and object length that run past the records area: a read of
// the object answers the table's corruption code before either sizes the object's storage (a
// length of 4 GiB used to be allocated, then read short).  Case by case: both words past the
// file, a length of 1 GiB inside a block as long, and a block that the file holds whose end
// passes the records area.
TEST(TableDamage, RecordLengthsPastTheRecordsAreCorruption) {
    DamageItems db("damage_record");
    TableHeader_tag header{};
    std::memcpy(&header, db.good.data(), sizeof header);
    uint64_t record = 0; // object 1's record
    std::memcpy(&record, db.good.data() + header.objectIdBase + 12, 8);
    ASSERT_GE(record, header.recordsStart);
    ASSERT_LT(record + 8, header.recordsEnd);
    const uint32_t past = static_cast<uint32_t>(header.recordsEnd - record + 8);
    struct Case {
        const char* what;
        uint32_t block, length;
    } const cases[] = {{"4 GiB", 0xFFFFFFF0u, 0xFFFFFF00u},
                       {"1 GiB", 0x40000010u, 0x40000000u},
                       {"a block past the records", past, past - 12}};
    auto read = [&](Q& q) {
        Q::Object o{};
        return q.ReadObject(db.tableId, 1, &o);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = db.good;
        Put(bad, record, c.block, 4);
        Put(bad, record + 4, c.length, 4);
        WriteAll(db.folder.File("items.qst"), bad);
        EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_TABLE), true, read), 0);
        EXPECT_EQ(ReadAll(db.folder.File("items.qst")), bad) << "the damaged file was written";
    }
    WriteAll(db.folder.File("items.qst"), db.good);
    EXPECT_EQ(db.Run(0, true, read), 0);
}

} // namespace

namespace {

// An armed journal whose entries are torn (its checksum does not match) goes back to the end
// before the update; one of no entries whose checksum of 0 holds is redone.  Each of its three
// end words damaged in turn: a cut below the records end would drop live objects (the redo of
// the empty journal left a file of 8 bytes), so the opener either reads every object or
// answers the table's corruption code with the file left as it is.
TEST(TableDamage, ADamagedJournalWordNeverCutsTheRecords) {
    DamageItems db("damage_journal_words");
    TableHeader_tag good{};
    std::memcpy(&good, db.good.data(), sizeof good);
    const uint64_t size = db.good.size();
    ASSERT_LE(good.recordsEnd, size);
    const uint64_t values[] = {0, 8, 112, 176, size / 2, size - 512, size, size + 512, uint64_t{1} << 40};
    const size_t words[] = {80, 88, 96}; // the end before the update, the journal's end, the new end
    auto read = [&](Q& q) -> uint64_t {
        Q::Object o{};
        for (long long id : {1, 2, 4, 5})
            if (uint64_t r = q.ReadObject(db.tableId, id, &o)) return r;
        return 0;
    };
    int refused = 0;
    const std::vector<uint64_t> few = {8, 176, size}; // the whole journal's ends below and at the file's end
    for (const uint32_t checksum : {0x5A5A5A5Au, 0u}) { // torn, or whole with no entries
        for (const size_t word : words)
            for (const uint64_t value : checksum ? std::vector<uint64_t>(std::begin(values), std::end(values)) : few) {
                SCOPED_TRACE("checksum " + std::to_string(checksum) + ", word " + std::to_string(word) + " = " +
                             std::to_string(value));
                std::vector<uint8_t> bad = db.good;
                // The journal: no entries, ending at the file's end.
                Put(bad, 80, good.recordsEnd, 8);
                Put(bad, 88, size, 8);
                Put(bad, 96, good.recordsEnd, 8);
                Put(bad, 104, checksum, 4);
                Put(bad, word, value, 8);
                WriteAll(db.folder.File("items.qst"), bad);
                if (db.Run(0, false, read) == 0) continue;
                ++refused;
                EXPECT_EQ(db.Run(EngineResult(ENGINE_CORRUPT_TABLE), false, read), 0);
                EXPECT_TRUE(ReadAll(db.folder.File("items.qst")) == bad) << "the damaged file was written";
            }
    }
    EXPECT_GT(refused, 0);
}

} // namespace

// A commit whose apply meets a damaged index file: the commit answers the corruption code (its
// block stays in the log), and the next opener's replay keeps the damage to the index - the
// table file takes the commit, the index file is built again from it - instead of refusing the
// database to every process.  One 512-byte block of the index file is zeroed at a time.
namespace {


constexpr int32_t INDEXED_OBJECTS = 300;
constexpr long long REWRITTEN = 7, DELETED = 11, ADDED = INDEXED_OBJECTS + 1;

// A database with the table "t" {INT32 n, ASTR text} (a B+Tree on n, a word list on text, 20
// objects per word page) holding objects 1 to 300, and the table "u" of the same fields without
// indexes holding object 1; closed, its files kept as bytes.
struct DamagedIndex : damage_fixture::TableFolder {
    DamagedIndex() : TableFolder("apply_damage", {"t.qst", "u.qst"}) {
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        table_test::SchemaSpec t(u"t", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                 {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}, 20}});
        EXPECT_EQ(q.CreateTable(&t.schema, &tId), 0u);
        nOffset = t.Field(0).offset;
        table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
        EXPECT_EQ(q.CreateTable(&u.schema, &uId), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tId), 0u);
        EXPECT_EQ(q.OpenTable(uId), 0u);
        for (int32_t n = 1; n <= INDEXED_OBJECTS; ++n)
            EXPECT_EQ(fixtures::AddIntAndText(q, tId, nOffset, n, Text(n)), 0u);
        EXPECT_EQ(fixtures::AddIntAndText(q, uId, nOffset, 1, "one"), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        files = Take();
    }
    static std::string Text(int32_t n) { return "word" + std::to_string(n % 37) + " common w" + std::to_string(n); }

    // Puts every file back as it was made.
    using TableFolder::Restore;
    void Restore() { Restore(files); }

    // In a child: adds an object, rewrites one, deletes one and commits (hook: the commit's test
    // hook).  0: all answered 0; 1: the commit answered damage; 3: an earlier call did (nothing
    // committed).
    int Commit(void (*hook)(commit_test::Point) = nullptr) {
        return process_test::WaitChild(process_test::Spawn([&] {
            commit_test::hook = hook;
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tId)) return 5;
            uint64_t r = fixtures::AddIntAndText(q, tId, nOffset, ADDED, "added");
            if (!r) r = fixtures::RewriteIntAndText(q, tId, REWRITTEN, nOffset, -REWRITTEN, "rewritten");
            Q::Object o{};
            if (!r) r = q.DeleteObject(tId, DELETED, &o);
            if (r) return IsDamageResult(r) ? 3 : 6;
            r = q.CommitTransaction(true);
            q.EndTransaction();
            q.CloseDatabase();
            return r == 0 ? 0 : IsDamageResult(r) ? 1 : 7;
        }));
    }

    // In a child: opens the database and reads both tables; the changes are in place when
    // committed is set, else the objects are as they were made.  0 when all holds.
    int Check(bool committed) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 10;
            if (q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tId) || q.OpenTable(uId)) return 11;
            Q::Object o{};
            if (q.ReadObject(uId, 1, &o)) return 12;
            auto n = [&](long long id, int32_t* value) -> uint64_t {
                if (uint64_t r = q.ReadObject(tId, id, &o)) return r;
                std::memcpy(value, o.data + nOffset, 4);
                return 0;
            };
            int32_t value = 0;
            if (n(REWRITTEN, &value) || value != (committed ? -REWRITTEN : REWRITTEN)) return 13;
            if ((n(DELETED, &value) == 0) == committed) return 14;
            const uint64_t added = n(ADDED, &value);
            if (committed ? added || value != ADDED : added == 0) return 15;
            if (n(1, &value) || value != 1) return 16;
            // Along the B+Tree: the damage still in the index file answers its code (a short
            // file the short read); otherwise the tree holds every object as the table file
            // does, never a stale key.
            std::set<int32_t> seen;
            uint64_t r = q.ReadObject(tId, Q::Mode(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr);
            while (r == 0 && seen.size() <= size_t{INDEXED_OBJECTS}) {
                std::memcpy(&value, o.data + nOffset, 4);
                seen.insert(value);
                r = q.ReadObject(tId, Q::Mode(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr);
            }
            if (IsDamageResult(r)) return 0;
            const auto gone = static_cast<int32_t>(committed ? DELETED : -REWRITTEN);
            const auto there = static_cast<int32_t>(committed ? ADDED : REWRITTEN);
            if (seen.size() != size_t{INDEXED_OBJECTS} || seen.contains(gone) || !seen.contains(there))
                return 17;
            q.EndTransaction();
            q.CloseDatabase();
            return 0;
        }));
    }
};

TEST(TableDamage, AZeroedIndexBlockCostsAtMostTheIndex) {
    DamagedIndex db;
    const std::string index = db.folder.File("t.qsi");
    const Bytes good = db.files.at(index);
    ASSERT_GT(good.size(), 40960u + 512);
    int failedCommits = 0;
    // Blocks whose zeroing refuses the first change (the header), fails the commit's apply (the
    // roots and pages it changes) or is met by nobody.
    for (const size_t at : {0, 1024, 2048, 4608, 6144, 10752, 20480, 28160, 40960}) {
        SCOPED_TRACE("index block at " + std::to_string(at));
        db.Restore();
        Bytes bad = good;
        std::memset(bad.data() + at, 0, std::min<size_t>(512, bad.size() - at));
        WriteAll(index, bad);
        const int commit = db.Commit();
        ASSERT_TRUE(commit == 0 || commit == 1 || commit == 3) << commit;
        failedCommits += commit == 1;
        // Every process opens the database; the other table is untouched; a commit that
        // reached its block is in the table file.
        EXPECT_EQ(db.Check(commit != 3), 0);
        // Again: the first opener's replay left nothing for the second.
        EXPECT_EQ(db.Check(commit != 3), 0);
    }
    EXPECT_GT(failedCommits, 0) << "no block made the apply fail";
}

// Index-file words and lengths that no writer leaves: journal words whose old end lies inside
// the header (a journal of no pages passes its checksum of 0, and its roots of 0 emptied every
// index: each key read answered "no such key" and nothing rebuilt it), or a file cut inside its
// header (the replay refused every opener of the database with the short read).  Both are the
// index's damage: a read by key finds its object or answers the damage (the short read naming
// the file), a commit answers it, and every process opens the database, the index built again
// from the table file.
// The index file's path and the bytes that DamageIndexWhenComplete writes there.
std::pair<std::string, Bytes> damagedIndex;
void DamageIndexWhenComplete(commit_test::Point point) {
    if (point == commit_test::Point::BlockComplete) WriteAll(damagedIndex.first, damagedIndex.second);
}

TEST(TableDamage, IndexFileWordsThatDoNotFitAreIndexDamage) {
    DamagedIndex db;
    const std::string index = db.folder.File("t.qsi");
    const Bytes good = db.files.at(index);
    const std::vector<std::pair<std::string, std::function<Bytes()>>> cases = {
        {"journal of no pages from the header",
         [&] {
             Bytes bad = good;
             Put(bad, 32, 8, 8);
             Put(bad, 40, bad.size(), 8);
             Put(bad, 48, bad.size(), 8);
             return bad;
         }},
        {"cut to 8 bytes", [&] { return Bytes(good.begin(), good.begin() + 8); }},
        {"cut to 79 bytes", [&] { return Bytes(good.begin(), good.begin() + 79); }},
        {"cut inside the roots", [&] { return Bytes(good.begin(), good.begin() + 90); }},
    };
    for (const auto& [what, damaged] : cases) {
        SCOPED_TRACE(what);
        // Met by a commit's apply: the bytes written once its block is complete (words that the
        // process read before may go unseen: files changed behind its back while it has them
        // open).
        db.Restore();
        damagedIndex = {index, damaged()};
        const int applied = db.Commit(DamageIndexWhenComplete);
        EXPECT_TRUE(applied == 1 || (applied == 0 && what.starts_with("journal"))) << applied;
        EXPECT_EQ(db.Check(true), 0);
        EXPECT_EQ(db.Check(true), 0);
        // Met by the calls before a commit.
        db.Restore();
        WriteAll(index, damaged());
        const int read = process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tId))
                return 2;
            for (int32_t n = 1; n <= INDEXED_OBJECTS; n += 7) {
                Q::Object o{};
                const uint64_t r = q.ReadObject(db.tId, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &n,
                                                nullptr);
                if (IsDamageResult(r)) continue;
                int32_t value = 0;
                if (r == 0) std::memcpy(&value, o.data + db.nOffset, 4);
                if (r || value != n) return 3;
            }
            return 0;
        }));
        EXPECT_EQ(read, 0);
        const int commit = db.Commit();
        EXPECT_TRUE(commit == 1 || commit == 3) << commit;
        EXPECT_EQ(db.Check(commit != 3), 0);
        EXPECT_EQ(db.Check(commit != 3), 0);
    }
}

// The same for every index kind beside a B+Tree, and for a table record: a commit whose apply
// fails in a spatial, temporal, word-list or pattern index answers the damage, the next
// opener's replay empties that index (the table file takes the commit, the index is built
// again from it at its next use) and every process opens the database; one whose apply fails
// on a damaged record answers it, and the table waits (answers its code) while the database
// opens and the other table takes commits.
struct KindedIndex : damage_fixture::TableFolder {
    // kind: the second index of t (the first is a B+Tree on k).
    explicit KindedIndex(uint8_t kind) : TableFolder("kind_damage", {"t.qst", "u.qst"}) {
        Q q;
        EXPECT_EQ(q.CreateDatabase(path.c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 1000), 0u);
        const std::vector<Q::SchemaSegment> segments =
            kind == Q::S_TREE   ? std::vector<Q::SchemaSegment>{{1, 0}}
            : kind == Q::T_TREE ? std::vector<Q::SchemaSegment>{{2, 0}, {3, 0}}
            : kind == Q::A_LIST ? std::vector<Q::SchemaSegment>{{4, Q::TOKEN_FIELD}}
            : kind == Q::W_LIST ? std::vector<Q::SchemaSegment>{{5, Q::TOKEN_FIELD}}
                                : std::vector<Q::SchemaSegment>{{6, 0}};
        table_test::SchemaSpec t(u"t",
                                 {{Q::INT64, 0, u"k"}, {Q::RECT, 0, u"box"}, {Q::DATE, 0, u"t0"}, {Q::DATE, 0, u"t1"},
                                  {Q::ASTR, 0, u"text"}, {Q::USTR, 0, u"wide"}, {Q::PATTERN2D, 0, u"shape"}},
                                 {{Q::B_TREE, {{0, 0}}}, {kind, segments, 8}});
        EXPECT_EQ(q.CreateTable(&t.schema, &tId), 0u);
        for (int f = 0; f < 4; ++f) offsets[f] = t.Field(f).offset;
        table_test::SchemaSpec u(u"u", {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}});
        EXPECT_EQ(q.CreateTable(&u.schema, &uId), 0u);
        nOffset = u.Field(0).offset;
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::SHARED, 1000), 0u);
        EXPECT_EQ(q.OpenTable(tId), 0u);
        EXPECT_EQ(q.OpenTable(uId), 0u);
        for (int64_t k = 1; k <= OBJECTS; ++k) EXPECT_EQ(Add(q, k), 0u);
        EXPECT_EQ(fixtures::AddIntAndText(q, uId, nOffset, 1, "one"), 0u);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        files = Take();
    }
    static constexpr int64_t OBJECTS = 60, REWRITTEN = 7, DELETED = 11, ADDED = OBJECTS + 1;

    // Fills o with the fields that k gives: the box, the interval, words and points move with it.
    uint64_t Fill(Q& q, Q::Object* o, int64_t k) const {
        const std::string text = "word" + std::to_string(k % 7) + " w" + std::to_string(k < 0 ? -k : k);
        std::vector<uint8_t> values(text.begin(), text.end());
        values.push_back(0);
        for (char c : text) values.insert(values.end(), {static_cast<uint8_t>(c), 0});
        values.insert(values.end(), {0, 0});
        const int32_t x = static_cast<int32_t>(k % 50) * 10, points[4] = {x, x + 1, x + 3, x};
        const uint32_t shape = 4 + sizeof points;
        values.insert(values.end(), reinterpret_cast<const uint8_t*>(&shape), reinterpret_cast<const uint8_t*>(&shape) + 4);
        values.insert(values.end(), reinterpret_cast<const uint8_t*>(points),
                      reinterpret_cast<const uint8_t*>(points) + sizeof points);
        if (uint64_t r = q.PutVariableValues(tId, values.data(), static_cast<unsigned>(values.size()), 0, 3, o))
            return r;
        const int32_t box[4] = {x, x, x + 5, x + 5};
        const uint32_t t0 = 40000 + static_cast<uint32_t>(k % 50), t1 = t0 + 3;
        std::memcpy(o->data + offsets[0], &k, 8);
        std::memcpy(o->data + offsets[1], box, 16);
        std::memcpy(o->data + offsets[2], &t0, 4);
        std::memcpy(o->data + offsets[3], &t1, 4);
        return 0;
    }
    uint64_t Add(Q& q, int64_t k) const {
        Q::Object o{};
        if (uint64_t r = q.NewObject(tId, &o, 0)) return r;
        if (uint64_t r = Fill(q, &o, k)) return r;
        return q.AddObject(tId, &o, 0);
    }
    static int64_t K(const Q::Object& o, uint32_t at) {
        int64_t k = 0;
        std::memcpy(&k, o.data + at, 8);
        return k;
    }

    // In a child: adds an object, rewrites one, deletes one and commits.  0: the commit answered
    // 0 and the transaction goes on (8 when its next call fails); 1: it answered damage; 3: an
    // earlier call failed (nothing committed: a read of a damaged record may answer damage, or
    // its rewrite refuse the object it gave).
    int Commit() {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tId)) return 5;
            uint64_t r = Add(q, ADDED);
            Q::Object o{};
            if (!r) r = q.ReadObject(tId, static_cast<long long>(REWRITTEN), &o);
            if (!r) r = Fill(q, &o, -REWRITTEN);
            if (!r) r = q.RewriteObject(tId, &o);
            if (!r) r = q.DeleteObject(tId, static_cast<long long>(DELETED), &o);
            if (r) return 3;
            r = q.CommitTransaction(true);
            // A commit that answers 0 applied its changes: the transaction goes on.
            if (r == 0 && q.ReadObject(tId, 1LL, &o)) return 8;
            q.EndTransaction();
            q.CloseDatabase();
            return r == 0 ? 0 : IsDamageResult(r) ? 1 : 7;
        }));
    }

    // In a child: opens the database, reads u and commits to it, and reads t: the changes are
    // in place when committed is set, else the objects are as they were made, and the B+Tree
    // walk finds every object once.  t may answer damage instead (its damaged record, or
    // waiting) only when waits is set.  0 when all holds, 1 when t answered damage.
    int Check(bool committed, bool waits) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 10;
            if (q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(uId)) return 11;
            Q::Object o{};
            if (q.ReadObject(uId, 1, &o)) return 12;
            if (fixtures::AddIntAndText(q, uId, nOffset, 2, "two") || q.CommitTransaction(true)) return 13;
            uint64_t r = q.OpenTable(tId);
            auto k = [&](long long id, int64_t* value) -> uint64_t {
                if (r == 0) r = q.ReadObject(tId, id, &o);
                if (r == 0) *value = K(o, offsets[0]);
                return r;
            };
            int64_t value = 0;
            const uint64_t rewritten = k(REWRITTEN, &value);
            if (rewritten == 0 && value != (committed ? -REWRITTEN : REWRITTEN)) return 14;
            if (rewritten == 0) {
                const uint64_t deleted = k(DELETED, &value);
                if (!IsDamageResult(deleted) && (deleted == 0) == committed) return 15;
                r = 0;
                const uint64_t added = k(ADDED, &value);
                if (committed ? added || value != ADDED : added == 0) return 16;
                r = 0;
                // Along the B+Tree: every object as the table file holds it, or the damage's code.
                std::set<int64_t> seen;
                r = q.ReadObject(tId, Q::Mode(Q::FIRST | Q::NO_LOCK), &o, 1, nullptr, nullptr);
                while (r == 0 && seen.size() <= size_t{OBJECTS}) {
                    seen.insert(K(o, offsets[0]));
                    r = q.ReadObject(tId, Q::Mode(Q::NEXT | Q::NO_LOCK), &o, 1, nullptr, nullptr);
                }
                if (IsDamageResult(r)) return 1;
                const int64_t gone = committed ? DELETED : -REWRITTEN, there = committed ? ADDED : REWRITTEN;
                if (seen.size() != size_t{OBJECTS} || seen.contains(gone) || !seen.contains(there)) return 17;
                r = 0;
            }
            if (r && !(waits && IsDamageResult(r))) return 18;
            q.EndTransaction();
            q.CloseDatabase();
            return r ? 1 : 0;
        }));
    }

    uint32_t offsets[4] = {};
};

// The object-ID entry's record offset of t's object in the table file's bytes.
uint64_t RecordOffset(const Bytes& table, uint64_t id) {
    uint32_t base = 0;
    std::memcpy(&base, table.data() + 8, 4);
    uint64_t offset = 0;
    std::memcpy(&offset, table.data() + base + 12 * id, 8);
    return offset;
}

TEST(TableDamage, AnApplyFailureInAnyIndexKindOrRecordCostsAtMostTheTable) {
    // The damages: a zeroed block of the index file where each kind's pages lie, the root words
    // (the B+Tree's high bytes, the other index's low bytes), and u64 words of the rewritten and
    // the deleted object's records set to 2^40 (the key, a variable field's place, the record
    // head) for two kinds.  Each one made a commit answer 0 with its member left dead and every
    // later opener refused (59), or left stale keys behind.
    struct Damage {
        const char* file; // "t.qsi" or "t.qst"
        uint64_t id;      // the record's object (0: the offset is in the file)
        size_t at;
        bool zeroBlock;
    };
    const std::vector<Damage> indexDamage = {{"t.qsi", 0, 1536, true}, {"t.qsi", 0, 2560, true}, {"t.qsi", 0, 99, false}};
    const std::vector<Damage> recordDamage = {{"t.qst", KindedIndex::REWRITTEN, 16, false},
                                              {"t.qst", KindedIndex::REWRITTEN, 48, false},
                                              {"t.qst", KindedIndex::DELETED, 0, false},
                                              {"t.qst", KindedIndex::DELETED, 16, false}};
    for (const uint8_t kind : {Q::S_TREE, Q::T_TREE, Q::A_LIST, Q::W_LIST, Q::PATTERN}) {
        KindedIndex db(kind);
        std::vector<Damage> damages = indexDamage;
        if (kind == Q::S_TREE || kind == Q::A_LIST) damages.insert(damages.end(), recordDamage.begin(), recordDamage.end());
        for (const Damage& d : damages) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", " + d.file + " of object " + std::to_string(d.id) + " at " +
                         std::to_string(d.at));
            db.Restore(db.files);
            const std::string path = db.folder.File(d.file);
            Bytes bad = db.files.at(path);
            const size_t at = d.id ? RecordOffset(bad, d.id) + d.at : d.at;
            ASSERT_LT(at + 8, bad.size());
            if (d.zeroBlock) std::memset(bad.data() + at, 0, std::min<size_t>(512, bad.size() - at));
            else Put(bad, at, d.file[2] == 'i' ? 0 : uint64_t{1} << 40, 8);
            WriteAll(path, bad);
            const int commit = db.Commit();
            ASSERT_TRUE(commit == 0 || commit == 1 || commit == 3) << commit;
            // Every process opens the database and commits to u; t holds the commit (or, with
            // a damaged record, waits: answers its code) and its B+Tree agrees; again, as the
            // first opener's replay left nothing for the second.
            const bool record = d.id != 0;
            for (int again = 0; again < 2; ++again) {
                const int check = db.Check(commit != 3, record);
                // A damaged index that nothing met yet still answers its code.
                if (record || commit == 3) EXPECT_LE(check, 1);
                else EXPECT_EQ(check, 0);
            }
        }
    }
}

} // namespace

namespace {

// The child's exit code, or -1 when it had not ended after a minute (then it is killed).
int WaitChildBounded(pid_t pid) {
    for (int look = 0; look < 6000; ++look) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// A process that holds a shared transaction on the table with object 1 read and `before` done,
// waits for the word of the test, then ends with what `after` answers.
// In a process of its own: opens the database, begins a shared transaction and reads the
// objects by ID; the first failure, else 0.
uint64_t ReadInNewMember(DamageItems& db, std::initializer_list<int> ids) {
    Q q;
    uint64_t r = q.OpenDatabase(db.path.c_str());
    if (!r) r = q.BeginTransaction(Q::SHARED, 5000);
    if (!r) r = q.OpenTable(db.tableId);
    Q::Object o{};
    for (int id : ids)
        if (!r) r = q.ReadObject(db.tableId, id, &o);
    q.EndTransaction();
    q.CloseDatabase();
    return r;
}

class PausedHolder {
public:
    PausedHolder(DamageItems& db, const std::function<bool(Q&)>& before, const std::function<int(Q&)>& after) {
        if (!pipes_.Ok()) return;
        pid_ = process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tableId))
                return 3;
            Q::Object o{};
            if (q.ReadObject(db.tableId, 1, &o) || !before(q)) return 4;
            pipes_.Pause(1);
            const int code = after(q);
            q.EndTransaction();
            q.CloseDatabase();
            return code;
        });
        pipes_.ForkedChild();
    }
    // Whether the holder stands paused.
    bool Paused() { return pid_ > 0 && pipes_.Paused() >= 0; }
    // Lets it go on; its exit code, -1 when it ended otherwise or did not end within a minute.
    int Finish() {
        pipes_.Release();
        return WaitChildBounded(pid_);
    }

private:
    process_test::PausePipes pipes_;
    pid_t pid_ = -1;
};

} // namespace

// The lock segment of the table's memory file damaged while a holder has it attached (a header
// field changed, or the segment cut into its header): a new process's first read answers the
// lock violation (33) at once instead of waiting on locks that no wait can free.
TEST(TableDamage, ADamagedMemoryFileSegmentAnswersTheLockViolation) {
    struct Damage {
        const char* what;
        off_t at;  // a field overwritten with all ones
        off_t cut; // or the segment cut to this size (at < 0)
    };
    for (const Damage& damage : {Damage{"magic", 0, 0}, Damage{"capacity", 16, 0}, Damage{"inode", 32, 0},
                                 Damage{"cut into the header", -1, 100}}) {
        SCOPED_TRACE(damage.what);
        DamageItems db("segment-header");
        PausedHolder holder(db, [](Q&) { return true; }, [](Q&) { return 0; });
        ASSERT_TRUE(holder.Paused());
        const std::string segment = wintest::LockSegmentPath(db.folder.File("items.qsm"));
        const int fd = open(segment.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t ones = 0xFFFFFFFF;
        if (damage.at >= 0)
            ASSERT_EQ(pwrite(fd, &ones, 4, damage.at), 4);
        else
            ASSERT_EQ(ftruncate(fd, damage.cut), 0);
        close(fd);
        const pid_t reader = process_test::Spawn([&] {
            return ResultCode(ReadInNewMember(db, {1})) == ERROR_LOCK_VIOLATION ? 0 : 5;
        });
        EXPECT_EQ(WaitChildBounded(reader), 0);
        EXPECT_EQ(holder.Finish(), 0);
        unlink(segment.c_str());
    }
}

// The memory file cut by its path (below its header, inside its header, inside its data) while
// a transaction adds objects, before its commit or before one more add: the add and the commit
// answer the memory file's corruption code instead of dying of a copy into the mapped file past
// its end (the add's copies meet pages that the cut took), and the table file is not written.
TEST(TableDamage, AMemoryFileCutUnderATransactionIsCorruption) {
    for (const bool addAfter : {false, true}) {
        for (const off_t cut : {off_t{0}, off_t{16}, off_t{200}}) {
            SCOPED_TRACE(std::string(addAfter ? "an add, " : "") + "cut to " + std::to_string(cut));
            DamageItems db("memory-cut");
            const pid_t child = process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tableId))
                    return 3;
                for (int n = 10; n < 20; ++n)
                    if (db.Add(q, n)) return 4;
                if (truncate(db.folder.File("items.qsm").c_str(), cut) != 0) return 6;
                if (addAfter && !IsEngineResult(db.Add(q, 30), ENGINE_CORRUPT_MEMORY_FILE)) return 7;
                const uint64_t r = q.CommitTransaction(true);
                // The end drops the transaction's records: a file cut below its header area (96
                // bytes without indexes) starts afresh.
                const uint64_t ended = q.EndTransaction();
                q.CloseDatabase();
                if (cut < 96 && ended != 0) return 8;
                return IsEngineResult(r, ENGINE_CORRUPT_MEMORY_FILE) ? 0 : 5;
            });
            EXPECT_EQ(WaitChildBounded(child), 0);
            EXPECT_EQ(ReadAll(db.folder.File("items.qst")), db.good);
        }
    }
}

// The same cut memory file made anew by another process that opens the table meanwhile (a
// begin, a read): the transaction's records are gone from it, and its commit used to answer 0
// without them.  The commit answers the memory file's corruption code, and the table file is
// not written.
TEST(TableDamage, AMemoryFileRenewedUnderATransactionFailsItsCommit) {
    for (const off_t cut : {off_t{0}, off_t{64}}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        DamageItems db("memory-renewed");
        process_test::PausePipes pipes;
        ASSERT_TRUE(pipes.Ok());
        const pid_t holder = process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(db.tableId))
                return 3;
            for (int n = 10; n < 13; ++n)
                if (db.Add(q, n)) return 4;
            pipes.Pause(0);
            const uint64_t r = q.CommitTransaction(true);
            q.EndTransaction();
            q.CloseDatabase();
            return IsEngineResult(r, ENGINE_CORRUPT_MEMORY_FILE) ? 0 : 5;
        });
        pipes.ForkedChild();
        ASSERT_EQ(pipes.Paused(), 0);
        ASSERT_EQ(truncate(db.folder.File("items.qsm").c_str(), cut), 0);
        // The file is not made anew while the transaction keeps records there.
        EXPECT_EQ(ReadInNewMember(db, {1, 2}), EngineResult(ENGINE_CORRUPT_MEMORY_FILE));
        pipes.Release();
        EXPECT_EQ(WaitChildBounded(holder), 0);
        EXPECT_TRUE(ReadAll(db.folder.File("items.qst")) == db.good) << "the table file was written";
    }
}

// A member A adds three objects to each of three tables; the first table's memory file is cut
// by its path (to nothing, or inside its header), and then another process B opens the database,
// begins, reads that table and ends; A reads its own add, commits and ends.  B used to make the
// memory file anew under A: A's read of its own add answered "no such key" and its commit
// answered 0 with the objects of two tables of three.  A memory file in which a live member
// keeps records is never made anew while it does: B's read answers its corruption code and the
// file stays as the cut left it.  A reads its object or meets the corruption code, never a
// missing key; its commit answers 0 or the corruption code, and the tables hold its objects all
// three or none (a commit that met the damage after its block counted is made whole by the
// recovery), all three when it answered 0.  Afterwards the next process makes the file anew
// and works with all three tables.  A is beside another member, or alone in the database (its
// records then stay in its own memory until it needs the file).
TEST(TableDamage, AMemoryFileInUseIsNeverRenewedByAnotherProcess) {
    const Q::Mode byKey = Q::Mode(Q::EQUALTO | Q::NO_LOCK);
    const uint64_t corrupt = EngineResult(ENGINE_CORRUPT_MEMORY_FILE);
    for (const bool beside : {true, false})
        for (const off_t cut : {off_t{0}, off_t{64}}) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + (beside ? ", beside another member" : ", alone"));
            Folder folder("memory-in-use");
            const std::u16string path = folder.Database();
            uint32_t offset = 0;
            std::vector<unsigned> tables;
            {
                Q q;
                ASSERT_EQ(q.CreateDatabase(path.c_str()), 0u);
                ASSERT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
                for (const char16_t* name : {u"a", u"b", u"c"}) {
                    table_test::SchemaSpec table(name, {{Q::INT32, 0, u"n"}, {Q::ASTR, 0, u"text"}},
                                                 {{Q::B_TREE, {{0, 0}}}});
                    offset = table.Field(0).offset;
                    unsigned id = 0;
                    ASSERT_EQ(q.CreateTable(&table.schema, &id), 0u);
                    ASSERT_EQ(fixtures::AddIntAndText(q, id, offset, 1, "one"), 0u);
                    tables.push_back(id);
                }
                ASSERT_EQ(q.CommitTransaction(true), 0u);
                ASSERT_EQ(q.EndTransaction(), 0u);
            }
            Q other;
            if (beside) {
                ASSERT_EQ(other.OpenDatabase(path.c_str()), 0u);
                ASSERT_EQ(other.BeginTransaction(Q::SHARED, 5000), 0u);
            }
            // A's answers: 10 x its read's + its commit's, each 0 for 0, 1 for the corruption
            // code, 2 for anything else.
            process_test::PausePipes pipes;
            ASSERT_TRUE(pipes.Ok());
            const pid_t member = process_test::Spawn([&] {
                Q q;
                if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
                for (const unsigned id : tables) {
                    if (q.OpenTable(id)) return 3;
                    for (int n = 10; n < 13; ++n)
                        if (fixtures::AddIntAndText(q, id, offset, n, "added")) return 4;
                }
                pipes.Pause(0);
                Q::Object o{};
                const int32_t key = 10;
                const uint64_t read = q.ReadObject(tables[0], byKey, &o, 1, &key, nullptr);
                const uint64_t committed = q.CommitTransaction(true);
                q.EndTransaction();
                q.CloseDatabase();
                const auto kind = [&](uint64_t r) { return r == 0 ? 0 : r == corrupt ? 1 : 2; };
                return 10 * kind(read) + kind(committed);
            });
            pipes.ForkedChild();
            ASSERT_EQ(pipes.Paused(), 0);
            ASSERT_EQ(truncate(folder.File("a.qsm").c_str(), cut), 0);
            const pid_t reader = process_test::Spawn([&] {
                Q q;
                uint64_t r = q.OpenDatabase(path.c_str());
                if (!r) r = q.BeginTransaction(Q::SHARED, 5000);
                if (!r) r = q.OpenTable(tables[0]);
                Q::Object o{};
                const int32_t key = 1;
                if (!r) r = q.ReadObject(tables[0], byKey, &o, 1, &key, nullptr);
                q.EndTransaction();
                q.CloseDatabase();
                return r == corrupt ? 0 : 5;
            });
            EXPECT_EQ(WaitChildBounded(reader), 0);
            EXPECT_EQ(std::filesystem::file_size(folder.File("a.qsm")), static_cast<uintmax_t>(cut)) << "made anew";
            pipes.Release();
            const int outcome = WaitChildBounded(member);
            EXPECT_TRUE(outcome / 10 == 0 || outcome / 10 == 1) << outcome;
            EXPECT_TRUE(outcome % 10 == 0 || outcome % 10 == 1) << outcome;
            if (beside) {
                EXPECT_EQ(other.EndTransaction(), 0u);
                other.CloseDatabase();
            }

            Q q;
            ASSERT_EQ(q.OpenDatabase(path.c_str()), 0u);
            ASSERT_EQ(q.BeginTransaction(Q::SHARED, 5000), 0u);
            int held = 0;
            for (const unsigned id : tables) {
                ASSERT_EQ(q.OpenTable(id), 0u) << U8(LastError(q));
                Q::Object o{};
                for (int32_t key = 10; key < 13; ++key) {
                    const uint64_t r = q.ReadObject(id, byKey, &o, 1, &key, nullptr);
                    EXPECT_TRUE(r == 0 || r == EngineResult(ENGINE_NO_KEY)) << r;
                    held += r == 0;
                }
                EXPECT_EQ(fixtures::AddIntAndText(q, id, offset, 20, "later"), 0u) << U8(LastError(q));
            }
            EXPECT_TRUE(held == 0 || held == 9) << held << " objects of A's commit";
            if (outcome % 10 == 0) {
                EXPECT_EQ(held, 9);
            }
            EXPECT_EQ(q.CommitTransaction(true), 0u) << U8(LastError(q));
            EXPECT_EQ(q.EndTransaction(), 0u);
            q.CloseDatabase();
        }
}

// The lock segment of the table file or of the memory file cut (to nothing, or to half) while a
// process holds a transaction on the table: its next read, add and commit answer failures
// instead of a bus error, and the next process opens and reads the database as before.  The
// commit's answer tells the truth: 0 exactly when the holder's adds are committed (its block
// complete; a cut table-file segment fails only the apply, which the next begin completes).
TEST(TableDamage, ALockSegmentCutUnderItsHolderCostsItsCallsNotTheProcess) {
    for (const char* file : {"items.qst", "items.qsm"}) {
        for (const bool half : {false, true}) {
            SCOPED_TRACE(std::string(file) + (half ? " cut to half" : " cut to nothing"));
            DamageItems db("segment-cut");
            // The first add takes the deleted ID 3, the second a new ID 6.
            const auto add = [&db](Q& q) { return db.Add(q, 10) == 0; };
            // Each call answers or fails by what it needs of the cut table.  The exit code says
            // what the commit answered: 1 a failure, 0 success with both adds, 5 success with
            // the first only.
            const auto work = [&db](Q& q) {
                Q::Object o{};
                (void)q.ReadObject(db.tableId, 2, &o);
                const bool added = db.Add(q, 11) == 0;
                return q.CommitTransaction(true) != 0 ? 1 : added ? 0 : 5;
            };
            PausedHolder holder(db, add, work);
            ASSERT_TRUE(holder.Paused());
            const std::string segment = wintest::LockSegmentPath(db.folder.File(file));
            struct stat st;
            ASSERT_EQ(stat(segment.c_str(), &st), 0);
            ASSERT_EQ(truncate(segment.c_str(), half ? st.st_size / 2 : 0), 0);
            const int committed = holder.Finish();
            // A cut table-file segment fails the apply, after the block is complete.
            if (std::string(file) == "items.qst") {
                EXPECT_NE(committed, 1);
            }
            const pid_t reader = process_test::Spawn([&] {
                if (ReadInNewMember(db, {1, 2, 4, 5})) return 6;
                const bool first = ReadInNewMember(db, {3}) == 0, second = ReadInNewMember(db, {6}) == 0;
                return first == (committed != 1) && second == (committed == 0) ? 0 : 7;
            });
            EXPECT_EQ(WaitChildBounded(reader), 0) << "the commit answered " << committed;
            unlink(segment.c_str());
        }
    }
}

// ----- stamps of dead members in a damaged table ----------------------------------------------

namespace {

using damage_fixture::Changed;
using damage_fixture::TableFolder;

constexpr size_t SCHEMA_SIZE_AT = 12;        // the table file header's schema block size
constexpr size_t RECORDS_END_AT = 72;        // the table file header's end of the records area
constexpr size_t COUNTER_AT = 32;            // the control file's word of the last number given

// The tables "t" and "u" {INT32 n, ASTR text} with objects 1 to 5 each ({n, "t<n>"}), in the
// single log or under cyclical logging, closed; the files kept as bytes.
struct StampTables : TableFolder {
    explicit StampTables(bool cyclical) : TableFolder("damage_stamps", {"t.qst", "u.qst"}) {
        Q q;
        CreateAndAddObjects(q, cyclical);
        EXPECT_EQ(q.CommitTransaction(true), 0u);
        EXPECT_EQ(q.EndTransaction(), 0u);
        EXPECT_EQ(q.CloseDatabase(), 0u);
        files = Take();
    }

    // The numbers the member slots carry.
    std::vector<uint32_t> Owners() {
        const Bytes control = ReadAll(folder.File("db.qsc"));
        uint32_t slots = 0;
        std::memcpy(&slots, control.data() + 16, 4);
        std::vector<uint32_t> owners;
        for (size_t at = slots; at + 8 <= control.size(); at += 8) {
            uint32_t owner = 0;
            std::memcpy(&owner, control.data() + at, 4);
            if (owner != 0) owners.push_back(owner);
        }
        return owners;
    }

    // The stamps of t's object-ID entries 1 to 5 that are not 0 (as the file holds them).
    std::vector<uint32_t> Stamps() {
        const Bytes bytes = ReadAll(folder.File("t.qst"));
        uint32_t base = 0;
        std::memcpy(&base, bytes.data() + 8, 4);
        std::vector<uint32_t> stamps;
        for (size_t id = 1; id <= 5; ++id) {
            uint32_t stamp = 0;
            std::memcpy(&stamp, bytes.data() + base + 12 * id + 8, 4);
            if (stamp != 0) stamps.push_back(stamp);
        }
        return stamps;
    }

    // The next shared member is given the number (the control file closed).
    void ForceNumber(uint32_t number) {
        Bytes control = ReadAll(folder.File("db.qsc"));
        const uint32_t before = number - 1;
        std::memcpy(control.data() + COUNTER_AT, &before, 4);
        WriteAll(folder.File("db.qsc"), control);
    }

    // In a child: a shared member that rewrites t's object 1 and u's object 1 (with committed:
    // first a commit of u's object 2 rewritten, so that its block is in the log, applied) and
    // commits, ended after the commit's k-th change of a file (STOPPED when it was ended there).
    int MemberDies(bool committed, uint64_t k) {
        return process_test::WaitChild(process_test::Spawn([&] {
            Q q;
            if (q.OpenDatabase(path.c_str()) || q.BeginTransaction(Q::SHARED, 5000) || q.OpenTable(tId) ||
                q.OpenTable(uId))
                return 3;
            if (committed && (fixtures::RewriteIntAndText(q, uId, 2, nOffset, 20, "u20") || q.CommitTransaction(true)))
                return 4;
            if (fixtures::RewriteIntAndText(q, tId, 1, nOffset, -1, "dead") ||
                fixtures::RewriteIntAndText(q, uId, 1, nOffset, -1, "dead"))
                return 5;
            platform_test::FaultPlan plan;
            plan.at = k;
            plan.calls = platform_test::FAULT_ANY_CHANGE;
            plan.exitCode = ctl_test::STOPPED;
            platform_test::SetFaultPlan(plan);
            q.CommitTransaction(true);
            return 6;
        }));
    }

    // The first change of the member's commit after which t's object 1 is stamped with its
    // number (its block not yet written), 0 when none; the files as made afterwards.
    uint64_t StampingStop(bool committed) {
        for (uint64_t k = 1; k < 40; ++k) {
            Restore(files);
            EXPECT_EQ(MemberDies(committed, k), ctl_test::STOPPED);
            const std::vector<uint32_t> owners = Owners();
            const bool stamped = owners.size() == 1 && Stamps() == owners;
            Restore(files);
            if (stamped) return k;
        }
        ADD_FAILURE() << "no change of the commit left a stamp";
        return 0;
    }

    // 0 when t holds its objects 1 to 5 as added (refusing with damaged: its open or a read of
    // object 2 answers its corruption code; absent with removed) and u its objects, object 2 as
    // committed; else 20 and up.
    int Judge(Q& q, bool damaged, bool removed, bool committed) {
        int32_t n = 0;
        for (int32_t id = 1; id <= 5; ++id) {
            const int32_t expected = committed && id == 2 ? 20 : id;
            if (q.OpenTable(uId) || N(q, uId, id, &n) || n != expected) return 20 + id;
        }
        const uint64_t open = q.OpenTable(tId);
        if (removed) return open == EngineResult(ENGINE_NO_TABLE) ? 0 : 26;
        const uint64_t damage = EngineResult(ENGINE_CORRUPT_TABLE);
        if (damaged) return open == damage || (open == 0 && N(q, tId, 2, &n) == damage) ? 0 : 27;
        if (open) return 28;
        for (int32_t id = 1; id <= 5; ++id)
            if (N(q, tId, id, &n) || n != id) return 30 + id;
        return 0;
    }
};

// A process that opens the database and keeps it open until told to end.
class OpenHolder : public damage_fixture::PausedChild {
public:
    explicit OpenHolder(const std::u16string& path) {
        Start([&] {
            Q q;
            if (q.OpenDatabase(path.c_str())) return 30;
            pipes_.Pause(0);
            q.CloseDatabase();
            return 0;
        });
    }
};

// How the damaged t stops being damaged.
enum class Ending { Mend, Rebuild, Remove };

// Damages t's header for the ending: its end of records for a rebuild (its schema still reads),
// else its schema block size (t does not open).  With record, the record of object 1 instead
// (t opens and its stamps read).  The bytes changed.
Changed DamageT(StampTables& db, Ending ending, bool record = false) {
    const std::string tFile = db.folder.File("t.qst");
    const Bytes good = ReadAll(tFile);
    if (record) {
        uint32_t base = 0;
        std::memcpy(&base, good.data() + 8, 4);
        uint64_t at = 0;
        std::memcpy(&at, good.data() + base + 12, 8);
        return damage_fixture::Overwrite(tFile, good, at, {0xF0, 0xFF, 0xFF, 0x7F});
    }
    const size_t at = ending == Ending::Rebuild ? RECORDS_END_AT + 5 : SCHEMA_SIZE_AT;
    return damage_fixture::Overwrite(tFile, good, at,
                                     {static_cast<uint8_t>(good[at] ^ (at == SCHEMA_SIZE_AT ? 8 : 0x40))});
}

// Ends t's damage so: its bytes mended, or t rebuilt by a schema change or removed in an
// exclusive transaction of a child.
void EndDamage(StampTables& db, Ending ending, const Changed& changed) {
    switch (ending) {
        case Ending::Mend: damage_fixture::MendFile(db.folder.File("t.qst"), changed); break;
        case Ending::Rebuild:
            EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
                const bool failed = q.SetTableSchema(db.tId, nullptr, nullptr, {}) || q.EndTransaction();
                return failed || q.CloseDatabase() ? 4 : 0;
            }), 0);
            break;
        case Ending::Remove:
            EXPECT_EQ(db.InTransaction(Q::EXCLUSIVE, [&](Q& q) {
                return q.RemoveTable(db.tId, true) || q.EndTransaction() || q.CloseDatabase() ? 4 : 0;
            }), 0);
            break;
    }
}

// In a member given the number (4 when it was not), beside another member: the other member
// rewrites t's object 1 (the dead member's stamp was there) and commits; the member reads it so,
// rewrites it again, deletes object 2, adds an object and commits, all as any member does;
// then a new member finds them so (else 5 and up).
int UseDeadNumber(StampTables& db, uint32_t number) {
    const int code = process_test::WaitChild(process_test::Spawn([&] {
        Q q, other;
        if (q.OpenDatabase(db.path.c_str()) || q.BeginTransaction(Q::SHARED, 5000)) return 3;
        if (other.OpenDatabase(db.path.c_str()) || other.BeginTransaction(Q::SHARED, 5000)) return 3;
        if (db.Owners() != std::vector<uint32_t>{number, number + 1}) return 4;
        int32_t n = 0;
        if (other.OpenTable(db.tId) || fixtures::RewriteIntAndText(other, db.tId, 1, db.nOffset, 10, "t10")) return 5;
        if (other.CommitTransaction(true) || other.EndTransaction() || other.CloseDatabase()) return 6;
        if (q.OpenTable(db.tId) || db.N(q, db.tId, 1, &n) || n != 10) return 7;
        if (fixtures::RewriteIntAndText(q, db.tId, 1, db.nOffset, 11, "t11")) return 8;
        Q::Object o{};
        if (q.DeleteObject(db.tId, 2, &o)) return 9;
        if (fixtures::AddIntAndText(q, db.tId, db.nOffset, 7, "t7")) return 10;
        if (q.CommitTransaction(true)) return 11;
        return q.EndTransaction() || q.CloseDatabase() ? 12 : 0;
    }));
    if (code) return code;
    return db.InTransaction(Q::SHARED, [&](Q& q) {
        int32_t n = 0;
        if (q.OpenTable(db.tId) || db.N(q, db.tId, 1, &n) || n != 11) return 14;
        if (db.N(q, db.tId, 2, &n) || n != 0) return 15;
        if (db.N(q, db.tId, 3, &n) || n != 3) return 16;
        if (db.N(q, db.tId, 6, &n) || n != 7) return 17;
        return 0;
    });
}

} // namespace

// A shared member that dies with t's object 1 stamped with its number (after a commit whose
// block was applied, or without one; single log or cyclical), t's header damaged afterwards
// (its schema block size, so that t does not open, or its end of records, so that its stamps
// do not read), the database opened anew: the opening and a begin go on, u is as committed, t
// answers its code, and the dead number stays taken (t keeps its stamp).  Beside an open
// database a begin's recovery of the member does the same.  Once t is mended, rebuilt by a
// schema change or removed, the next opening frees the number and leaves t no stamp; a member
// given that number lives while another member rewrites the object the dead member had
// stamped, and then reads, rewrites, deletes, adds and commits there as any member does.
TEST(TableDamage, ADamagedTableKeepsADeadMembersNumberUntilItsStampsGo) {
    struct Case {
        const char* name;
        bool cyclical;
        bool committed;
        bool beside;
        Ending ending;
    };
    const Case cases[] = {
        {"single log, mended", false, false, false, Ending::Mend},
        {"single log, after a commit, mended", false, true, false, Ending::Mend},
        {"single log, rebuilt", false, false, false, Ending::Rebuild},
        {"single log, removed", false, false, false, Ending::Remove},
        {"single log, beside an open database, mended", false, false, true, Ending::Mend},
        {"cyclical, mended", true, false, false, Ending::Mend},
        {"cyclical, after a commit, mended", true, true, false, Ending::Mend},
        {"cyclical, rebuilt", true, false, false, Ending::Rebuild},
        {"cyclical, removed", true, true, false, Ending::Remove},
        {"cyclical, beside an open database, mended", true, false, true, Ending::Mend},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StampTables db(c.cyclical);
        const uint64_t k = db.StampingStop(c.committed);
        ASSERT_NE(k, 0u);
        std::optional<OpenHolder> holder;
        if (c.beside) {
            holder.emplace(db.path);
            ASSERT_EQ(holder->First(), 0);
        }
        ASSERT_EQ(db.MemberDies(c.committed, k), STOPPED);
        const std::vector<uint32_t> dead = db.Owners();
        ASSERT_EQ(dead.size(), 1u);
        ASSERT_EQ(db.Stamps(), dead);
        const Changed changed = DamageT(db, c.ending);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return db.Judge(q, true, false, c.committed); }, {}), 0);
        EXPECT_EQ(db.Owners(), dead);
        EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return db.Judge(q, true, false, c.committed); }, {}), 0);
        EXPECT_EQ(db.Owners(), dead);
        if (holder) {
            EXPECT_EQ(holder->Finish(), 0);
        }
        EndDamage(db, c.ending, changed);
        if (c.ending == Ending::Remove) {
            EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return db.Judge(q, false, true, c.committed); }, {}), 0);
        } else {
            // The next opening frees the number; the member given it meets t as committed.
            db.ForceNumber(dead[0]);
            EXPECT_EQ(UseDeadNumber(db, dead[0]), 0);
            EXPECT_EQ(db.Stamps(), std::vector<uint32_t>{});
        }
        EXPECT_EQ(db.Owners(), std::vector<uint32_t>{});
        if (HasFailure()) return;
    }
}

namespace {

// The first change of a member's commit (MemberDies, not committed before) after which its
// block is complete: the next opening replays it into t (0 when none did).  The files are as
// made afterwards.
uint64_t BlockStop(StampTables& db) {
    for (uint64_t k = 1; k < 60; ++k) {
        db.Restore(db.files);
        EXPECT_EQ(db.MemberDies(false, k), STOPPED);
        int32_t n = 0;
        const int found = db.InTransaction(Q::SHARED, [&](Q& q) {
            return q.OpenTable(db.tId) || db.N(q, db.tId, 1, &n) ? 3 : n == -1 ? 1 : 0;
        });
        EXPECT_TRUE(found == 0 || found == 1) << found;
        db.Restore(db.files);
        if (found) return k;
    }
    ADD_FAILURE() << "no stop left a complete block";
    return 0;
}

// What a second member B leaves when it dies inside its commit after it stamped t's object 2,
// before its block: a slot behind the others carrying the next number, its commit word 0, and
// the stamp.  Its number.  (Each commit first recovers a member it finds dead, so processes
// that die in turn never leave this beside another member's unapplied block; a machine that
// stops under two commits in flight does.)
uint32_t AddStampingMember(StampTables& db) {
    Bytes control = ReadAll(db.folder.File("db.qsc"));
    uint32_t number = 0;
    std::memcpy(&number, control.data() + COUNTER_AT, 4);
    ++number;
    std::memcpy(control.data() + COUNTER_AT, &number, 4);
    const uint32_t slot[2] = {number, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(slot);
    control.insert(control.end(), bytes, bytes + 8);
    WriteAll(db.folder.File("db.qsc"), control);
    Bytes t = ReadAll(db.folder.File("t.qst"));
    uint32_t base = 0;
    std::memcpy(&base, t.data() + 8, 4);
    std::memcpy(t.data() + base + 12 * 2 + 8, &number, 4);
    WriteAll(db.folder.File("t.qst"), t);
    return number;
}

// 0 when u holds A's commit (object 1 as {-1}, the others as added) and t answers its
// corruption code to its open or to a read of object 3; else 20 and up.
int JudgeWaiting(StampTables& db, Q& q) {
    int32_t n = 0;
    for (int32_t id = 1; id <= 5; ++id)
        if (q.OpenTable(db.uId) || db.N(q, db.uId, id, &n) || n != (id == 1 ? -1 : id)) return 20 + id;
    const uint64_t open = q.OpenTable(db.tId);
    const uint64_t damage = EngineResult(ENGINE_CORRUPT_TABLE);
    return open == damage || (open == 0 && db.N(q, db.tId, 3, &n) == damage) ? 0 : 26;
}

} // namespace

// A member A whose block is complete when it dies, and a member B ended without a block after
// it stamped t's object 2 (AddStampingMember), t's header damaged afterwards (as in the test
// above), the database opened anew: A waits for t with its entry, u holds A's commit, and B's
// slot and number stay as well (t, which cannot be read, keeps B's stamp).  With the record
// that A's entry rewrites damaged instead, t's stamps read: B's stamp goes and its slot with
// it, A's stays for A's entry.  Once t is mended, rebuilt or removed, the next opening takes in
// A's entry, leaves t no stamp and frees both numbers; a member given B's number then works
// there as any member does.
TEST(TableDamage, AWaitingTableKeepsTheNumberOfADeadMemberWithoutABlock) {
    struct Case {
        Ending ending;
        bool record;
    };
    const Case cases[] = {
        {Ending::Mend, false}, {Ending::Rebuild, false}, {Ending::Remove, false}, {Ending::Mend, true}};
    for (const bool cyclical : {false, true}) {
        StampTables db(cyclical);
        const uint64_t k = BlockStop(db);
        ASSERT_NE(k, 0u);
        for (const Case& c : cases) {
            const Ending ending = c.ending;
            std::string trace = cyclical ? "cyclical, " : "single log, ";
            trace += c.record ? "a record, " : "";
            trace += ending == Ending::Mend ? "mended" : ending == Ending::Rebuild ? "rebuilt" : "removed";
            SCOPED_TRACE(trace);
            db.Restore(db.files);
            ASSERT_EQ(db.MemberDies(false, k), STOPPED);
            const uint32_t b = AddStampingMember(db);
            const std::vector<uint32_t> dead = db.Owners();
            ASSERT_EQ(dead.size(), 2u);
            ASSERT_EQ(db.Stamps(), dead); // A's stamp on t's object 1, B's on object 2
            const Changed changed = DamageT(db, ending, c.record);
            const std::vector<uint32_t> kept = c.record ? std::vector<uint32_t>{dead[0]} : dead;
            for (int look = 0; look < 2; ++look) {
                EXPECT_EQ(db.CheckInChild(Q::SHARED, [&](Q& q) { return JudgeWaiting(db, q); }, {}), 0);
                EXPECT_EQ(db.Owners(), kept);
                EXPECT_EQ(db.Stamps(), kept);
            }
            EndDamage(db, ending, changed);
            // A's entry is taken in once; B's change never counted.
            EXPECT_EQ(db.InTransaction(Q::SHARED, [&](Q& q) {
                int32_t n = 0;
                if (q.OpenTable(db.uId) || db.N(q, db.uId, 1, &n) || n != -1) return 5;
                const uint64_t open = q.OpenTable(db.tId);
                if (ending == Ending::Remove) return open == EngineResult(ENGINE_NO_TABLE) ? 0 : 6;
                if (open || db.N(q, db.tId, 1, &n) || n != -1) return 7;
                return db.N(q, db.tId, 2, &n) || n != 2 ? 8 : 0;
            }), 0);
            EXPECT_EQ(db.Owners(), std::vector<uint32_t>{});
            if (ending != Ending::Remove) {
                EXPECT_EQ(db.Stamps(), std::vector<uint32_t>{});
                db.ForceNumber(b);
                EXPECT_EQ(UseDeadNumber(db, b), 0);
                EXPECT_EQ(db.Stamps(), std::vector<uint32_t>{});
            }
            EXPECT_EQ(db.Owners(), std::vector<uint32_t>{});
            if (HasFailure()) return;
        }
    }
}
