// Reads kept across calls against fresh reads.
//
// Writer processes add, rewrite and delete objects of one table in shared transactions and
// commit or abort them; a reader process meanwhile runs exclusive and shared transactions in
// which it reads the table by ID and by key, and writes some objects of its own.  In shared
// transactions its own pending objects lie in the memory file beside the writers' pending
// records, whose adds move them between pages: the reader reads them back again and again.  Every read
// is made three times: fresh (kept reads off), from what the reader keeps, fresh again.  When
// the two fresh reads agree, nothing changed the object between them, and the kept read must
// give exactly their answer and bytes.  In an exclusive transaction no other process can change
// anything, so there every read must be conclusive.
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/keptreads.h"
#include "core/quarnix_export.h"
#include "engine/ctl_test_util.h"
#include "engine/process_test_util.h"
#include "engine/table_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

using Q = CQuarnix;
using ctl_test::Folder;
using process_test::Spawn;
using process_test::WaitChild;

constexpr int64_t KEYS = 300;       // keys 0 .. KEYS-1, unique
constexpr int WRITER_ROUNDS = 60;   // transactions per writer
constexpr int READER_ROUNDS = 40;   // transactions of the reader
constexpr int READS_PER_ROUND = 60;

struct Answer {
    uint64_t result = 0;
    int64_t id = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Answer&) const = default;
};

class Client {
public:
    explicit Client(const std::u16string& path) { ok_ = q_.OpenDatabase(path.c_str()) == 0; }
    ~Client() { q_.CloseDatabase(); }
    bool ok() const { return ok_; }
    Q& q() { return q_; }
    uint32_t table = 1;

    Answer Read(uint32_t mode, uint32_t index, int64_t value) {
        Q::Object o{};
        Answer a;
        a.result = index == 0 ? q_.ReadObject(table, value, static_cast<Q::Mode>(mode), &o)
                              : q_.ReadObject(table, static_cast<Q::Mode>(mode | Q::EQUALTO), &o, index, &value, nullptr);
        if (a.result == 0) {
            a.id = o.objectId;
            a.bytes.assign(o.data, o.data + o.dataLength);
        }
        return a;
    }

    // An object with key k and a text whose length varies, so that records move.
    bool Put(std::mt19937_64& rnd, int64_t key, int64_t id) {
        Q::Object o{};
        if (id != 0 ? q_.ReadObject(table, id, &o) != 0 : q_.NewObject(table, &o, 0) != 0) return false;
        std::memcpy(o.data, &key, 8);
        std::string text(rnd() % 200, static_cast<char>('a' + rnd() % 26));
        if (q_.PutVariableValues(table, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o)) return false;
        std::memcpy(o.data, &key, 8);
        return (id != 0 ? q_.RewriteObject(table, &o) : q_.AddObject(table, &o, 0)) == 0;
    }

private:
    Q q_;
    bool ok_ = false;
};

// One writer: random adds, rewrites and deletes by key, committed or aborted.
int Writer(const std::u16string& path, uint64_t seed) {
    Client c(path);
    if (!c.ok()) return 10;
    std::mt19937_64 rnd(seed);
    for (int round = 0; round < WRITER_ROUNDS; ++round) {
        if (c.q().BeginTransaction(Q::SHARED, 60000) || c.q().OpenTable(c.table)) return 11;
        for (int step = 0; step < 8; ++step) {
            const int64_t key = static_cast<int64_t>(rnd() % KEYS);
            Q::Object o{};
            const uint64_t found = c.q().ReadObject(c.table, static_cast<Q::Mode>(Q::EQUALTO), &o, 1, &key, nullptr);
            if (found != 0) {
                if (!c.Put(rnd, key, 0)) break; // a clash with another writer: give up the rest
            } else if (rnd() % 3 == 0) {
                if (c.q().DeleteObject(c.table, o.objectId, &o)) break;
            } else if (!c.Put(rnd, key, o.objectId)) {
                break;
            }
        }
        const bool commit = rnd() % 4 != 0;
        if (commit) c.q().CommitTransaction(true);
        if (c.q().EndTransaction()) return 12;
    }
    return 0;
}

// The reader: every read fresh, kept, fresh.  Counts the conclusive reads (the fresh ones
// agreed) in *conclusive; returns a finding or "".
std::string Reader(const std::u16string& path, uint64_t seed, int* conclusive) {
    Client c(path);
    if (!c.ok()) return "open";
    std::mt19937_64 rnd(seed);
    // Every read fresh, kept, fresh; the kept one must agree when the fresh ones do.
    auto check = [&](uint32_t mode, uint32_t index, int64_t value, bool exclusive) -> std::string {
        engine_test::SetKeptReadsEnabled(false);
        const Answer before = c.Read(mode, index, value);
        engine_test::SetKeptReadsEnabled(true);
        const Answer kept = c.Read(mode, index, value);
        engine_test::SetKeptReadsEnabled(false);
        const Answer after = c.Read(mode, index, value);
        engine_test::SetKeptReadsEnabled(true);
        if (before != after) return exclusive ? "two fresh reads differ in an exclusive transaction" : "";
        if (kept != before)
            return "a kept read of " + std::to_string(value) + " through index " + std::to_string(index) + " answers " +
                   std::to_string(kept.result) + " (" + std::to_string(kept.bytes.size()) + " bytes), a fresh one " +
                   std::to_string(before.result) + " (" + std::to_string(before.bytes.size()) + " bytes)";
        ++*conclusive;
        return "";
    };
    for (int round = 0; round < READER_ROUNDS; ++round) {
        const bool exclusive = round % 2 == 0;
        if (c.q().BeginTransaction(exclusive ? Q::EXCLUSIVE : Q::SHARED, 60000)) return "begin";
        if (c.q().OpenTable(c.table)) return "open table";
        std::vector<int64_t> own; // IDs this transaction wrote: no other one can change them
        for (int i = 0; i < READS_PER_ROUND; ++i) {
            const uint32_t index = static_cast<uint32_t>(rnd() % 2);
            int64_t value = index == 0 ? static_cast<int64_t>(1 + rnd() % (KEYS * 2)) : static_cast<int64_t>(rnd() % KEYS);
            // Locking reads only where no writer can hold the object: in an exclusive
            // transaction, or of an object this one holds.
            uint32_t mode = !exclusive || rnd() % 2 ? Q::NO_LOCK : 0;
            if (index == 0 && !own.empty() && rnd() % 2 == 0) {
                value = own[rnd() % own.size()];
                if (rnd() % 2 == 0) mode = 0;
            }
            std::string finding = check(mode, index, value, exclusive);
            if (!finding.empty()) return "round " + std::to_string(round) + ": " + finding;
            // Own writes: the kept bytes they touch must go, so the object is read again at once.
            // In a shared transaction a writer may hold the object: the write then fails.
            if (rnd() % 3 == 0) {
                const int64_t key = static_cast<int64_t>(rnd() % KEYS);
                Q::Object o{};
                if (c.q().ReadObject(c.table, static_cast<Q::Mode>(Q::EQUALTO), &o, 1, &key, nullptr) == 0) {
                    const int64_t id = o.objectId;
                    const bool done = rnd() % 4 == 0 ? c.q().DeleteObject(c.table, id, &o) == 0 : c.Put(rnd, key, id);
                    if (!done && exclusive) return "round " + std::to_string(round) + ": an own write failed";
                    if (done) {
                        own.push_back(id);
                        finding = check(Q::NO_LOCK, 0, id, exclusive);
                    }
                } else if (c.Put(rnd, key, 0) && c.q().ReadObject(c.table, static_cast<Q::Mode>(Q::EQUALTO | Q::NO_LOCK), &o, 1, &key, nullptr) == 0) {
                    own.push_back(o.objectId);
                }
                if (finding.empty()) finding = check(Q::NO_LOCK, 1, key, exclusive);
                if (!finding.empty()) return "round " + std::to_string(round) + " after an own write: " + finding;
            }
            if (exclusive && rnd() % 20 == 0 && c.q().CommitTransaction(true)) return "commit";
        }
        if (round % 3 == 0) c.q().CommitTransaction(true);
        if (c.q().EndTransaction()) return "end";
    }
    return "";
}

// The rules of one counted table-file handle, without files: what is kept and found.
uint64_t localCounter = 0;
BOOL GetLocalCounter(HANDLE, uint64_t* value) {
    *value = localCounter;
    return TRUE;
}
BOOL AddLocalCounter(HANDLE, uint64_t delta, uint64_t* value) {
    localCounter += delta;
    if (value) *value = localCounter;
    return TRUE;
}

BOOL NoForeignLock(HANDLE, uint64_t, uint64_t) {
    return FALSE;
}

TEST(KeptReads, CountedTableFileKeepsNoLockWordAndNothingOverAChange) {
    engine_test::SetChangeCounter(&GetLocalCounter, &AddLocalCounter);
    engine_test::SetForeignLockProbe(&NoForeignLock);
    localCounter = 10;
    HANDLE file = reinterpret_cast<HANDLE>(uintptr_t{0x5150});
    ArmKeptReads(file, KeptMode::COUNTED, file);
    const uint8_t bytes[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[64] = {};
    auto keptAfterRead = [&](uint64_t offset, uint32_t count) {
        FindKeptRead(file, offset, out, count); // validates, as a read's first step does
        KeepRead(file, offset, bytes, count);
        return FindKeptRead(file, offset, out, count);
    };
    // Before the header names the object-ID table only the header's fixed part is kept.
    EXPECT_TRUE(keptAfterRead(0, 64));
    EXPECT_FALSE(keptAfterRead(400, 8));
    SetKeptLockArea(file, 1000, 2200); // entries of 12 bytes from 1000; lock words at +8
    struct Case {
        uint64_t offset;
        uint32_t count;
        bool kept;
    } const cases[] = {
        {1000, 8, true},   // a record offset
        {1012, 8, true},   // the next one
        {1000, 12, false}, // with its lock word
        {1008, 4, false},  // the lock word alone
        {1004, 8, false},  // across a lock word
        {990, 16, false},  // from before the table into it
        {2200, 64, true},  // records, past the table
        {500, 32, true},   // the schema block
    };
    for (const Case& c : cases) EXPECT_EQ(keptAfterRead(c.offset, c.count), c.kept) << c.offset << "+" << c.count;
    // A whole block is kept with the lock words it holds, which are never given from it.
    const std::vector<uint8_t> block(4096, 7);
    KeepRead(file, 0, block.data(), 4096);
    EXPECT_TRUE(FindKeptRead(file, 1024, out, 8));
    EXPECT_EQ(out[0], 7);
    EXPECT_FALSE(FindKeptRead(file, 1032, out, 4));
    EXPECT_FALSE(FindKeptRead(file, 1028, out, 8));
    EXPECT_TRUE(FindKeptRead(file, 3000, out, 16));
    // A change by anyone: odd while it runs (nothing found or kept), then even and new.
    BeginFileChange(file);
    EXPECT_FALSE(FindKeptRead(file, 0, out, 16));
    EXPECT_FALSE(keptAfterRead(0, 16));
    EndFileChange(file);
    EXPECT_FALSE(FindKeptRead(file, 2200, out, 16));
    EXPECT_TRUE(keptAfterRead(2200, 16));
    // A change whose writer died left the counter odd: the next change still ends even, on a
    // value not seen before.
    localCounter += 1;
    EXPECT_FALSE(keptAfterRead(2200, 16));
    const uint64_t stuck = localCounter;
    BeginFileChange(file);
    EXPECT_EQ(localCounter % 2, 1u);
    EndFileChange(file);
    EXPECT_EQ(localCounter % 2, 0u);
    EXPECT_GT(localCounter, stuck);
    EXPECT_TRUE(keptAfterRead(2200, 16));
    // A change of the table's own handles through this one (a commit): what it keeps stays,
    // and what it reads while the change runs is kept (the odd value is its own), until
    // anyone else moves the counter; another handle's such change is anyone else's.
    BeginFileChange(file, FileChangeReach::OWN_HANDLES);
    EXPECT_EQ(localCounter % 2, 1u);
    EXPECT_TRUE(FindKeptRead(file, 2200, out, 16));
    EXPECT_TRUE(keptAfterRead(2400, 16));
    EndFileChange(file, FileChangeReach::OWN_HANDLES);
    EXPECT_EQ(localCounter % 2, 0u);
    EXPECT_TRUE(FindKeptRead(file, 2200, out, 16));
    EXPECT_TRUE(FindKeptRead(file, 2400, out, 16));
    BeginFileChange(file, FileChangeReach::OWN_HANDLES);
    localCounter += 4; // another's write during it
    EXPECT_FALSE(FindKeptRead(file, 2200, out, 16));
    EXPECT_FALSE(keptAfterRead(2200, 16));
    EndFileChange(file, FileChangeReach::OWN_HANDLES);
    EXPECT_TRUE(keptAfterRead(2200, 16));
    HANDLE other = reinterpret_cast<HANDLE>(uintptr_t{0x5158});
    ArmKeptReads(other, KeptMode::COUNTED, other);
    BeginFileChange(other, FileChangeReach::OWN_HANDLES);
    EXPECT_FALSE(FindKeptRead(file, 2200, out, 16));
    EndFileChange(other, FileChangeReach::OWN_HANDLES);
    ForgetKeptReads(other);
    EXPECT_TRUE(keptAfterRead(2200, 16));
    // A read kept after the counter moved under it is not kept.
    FindKeptRead(file, 3000, out, 8);
    localCounter += 2;
    KeepRead(file, 3000, bytes, 8);
    EXPECT_FALSE(FindKeptRead(file, 3000, out, 8));
    // Own writes bring kept bytes in step; a failed one or a new end drops them.
    ASSERT_TRUE(keptAfterRead(2200, 16));
    const uint8_t written[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    PatchKeptWrite(file, 2204, written, 4);
    ASSERT_TRUE(FindKeptRead(file, 2200, out, 16));
    EXPECT_EQ(std::memcmp(out + 4, written, 4), 0);
    EXPECT_EQ(out[8], bytes[8]);
    NoteKeptWrite(file, 2210, 1);
    EXPECT_FALSE(FindKeptRead(file, 2200, out, 16));
    ASSERT_TRUE(keptAfterRead(2200, 16));
    NoteKeptWrite(file, 0, ~0ull);
    EXPECT_FALSE(FindKeptRead(file, 2200, out, 16));
    ForgetKeptReads(file);
    EXPECT_EQ(KeptReadMode(file), KeptMode::OFF);
    engine_test::SetChangeCounter(nullptr, nullptr);
    engine_test::SetForeignLockProbe(nullptr);
}


// A handle whose writes are counted (as every handle of a table's files): its own writes keep
// what it keeps valid; a write of anyone else, under way or done, does not; a writer that died
// inside its write leaves nothing kept.
TEST(KeptReads, CountedWritesKeepOwnBytesAndDropOthers) {
    engine_test::SetChangeCounter(&GetLocalCounter, &AddLocalCounter);
    engine_test::SetForeignLockProbe(&NoForeignLock);
    localCounter = 20;
    HANDLE file = reinterpret_cast<HANDLE>(uintptr_t{0x5154});
    CountWritesOf(file);
    ArmKeptReads(file, KeptMode::COUNTED, file);
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t written[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    uint8_t out[16] = {};
    auto keep = [&] {
        FindKeptRead(file, 100, out, 16);
        KeepRead(file, 100, bytes, 16);
        return FindKeptRead(file, 100, out, 16);
    };
    // An own write, patched in: kept bytes stay and follow it (also lock words: the file's
    // writes are counted).
    ASSERT_TRUE(keep());
    CountedWrite own = BeginCountedWrite(file);
    EXPECT_TRUE(own.counted);
    PatchKeptWrite(file, 104, written, 4);
    EndCountedWrite(file, own);
    ASSERT_TRUE(FindKeptRead(file, 100, out, 16));
    EXPECT_EQ(std::memcmp(out + 4, written, 4), 0);
    EXPECT_EQ(localCounter % 2, 0u);
    EXPECT_LT(localCounter, KEPT_WRITING);

    // What moves the counter between the handle's look and the end of an own write.
    enum class Other { NONE, BEFORE, DURING, BEGUN_BEFORE_ENDED_DURING, STILL_RUNNING, TABLE_CHANGE };
    struct Case {
        Other other;
        bool keptAfter;
    } const cases[] = {
        {Other::NONE, true},
        {Other::BEFORE, false},                    // another write, done before the own one began
        {Other::DURING, false},                    // another write inside the own one
        {Other::BEGUN_BEFORE_ENDED_DURING, false}, // under way when the own one began
        {Other::STILL_RUNNING, false},             // under way after the own one ended
        {Other::TABLE_CHANGE, false},              // a counted change section of the table file
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(keep()) << static_cast<int>(c.other);
        const uint64_t start = KEPT_WRITING + 2, end = 2 - KEPT_WRITING;
        if (c.other == Other::BEFORE) localCounter += start + end;
        if (c.other == Other::BEGUN_BEFORE_ENDED_DURING || c.other == Other::STILL_RUNNING) localCounter += start;
        own = BeginCountedWrite(file);
        if (c.other == Other::DURING) localCounter += start + end;
        if (c.other == Other::BEGUN_BEFORE_ENDED_DURING) localCounter += end;
        if (c.other == Other::TABLE_CHANGE) localCounter += 1;
        PatchKeptWrite(file, 104, written, 4);
        EndCountedWrite(file, own);
        EXPECT_EQ(FindKeptRead(file, 100, out, 16), c.keptAfter) << static_cast<int>(c.other);
        if (c.other == Other::STILL_RUNNING) {
            EXPECT_FALSE(keep()) << "kept while another write is under way";
            localCounter += end;
        }
        if (c.other == Other::TABLE_CHANGE) localCounter += 1;
    }
    // A writer that died inside its write: nothing is kept any more.
    ASSERT_TRUE(keep());
    localCounter += KEPT_WRITING + 2;
    EXPECT_FALSE(keep());
    own = BeginCountedWrite(file);
    EndCountedWrite(file, own);
    EXPECT_FALSE(keep());
    ForgetKeptReads(file);
    EXPECT_FALSE(BeginCountedWrite(file).counted) << "a forgotten handle still counts its writes";
    engine_test::SetChangeCounter(nullptr, nullptr);
    engine_test::SetForeignLockProbe(nullptr);
}

// The writes of one group (the steps of one table-file update) are one counted write: the
// counter shows a write under way from the group's first write to its end, then has moved as
// after one write; the handle's own kept bytes follow the writes and stay valid.  Every write
// counts as unflushed when it is made, so that a flush of the handle's own writes inside the
// group (the update's flushes between its steps) reaches it.  An inner group changes nothing,
// and after the group every write counts alone again.
TEST(KeptReads, WriteGroupIsOneCountedWrite) {
    engine_test::SetChangeCounter(&GetLocalCounter, &AddLocalCounter);
    engine_test::SetForeignLockProbe(&NoForeignLock);
    localCounter = 40;
    Folder folder("kept_reads_group");
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(folder.Path("f.bin").c_str(), CREATE_NEW, &file), 0u);
    CountWritesOf(file);
    std::vector<uint8_t> bytes(256, 0x11);
    ASSERT_EQ(WriteFileAt(file, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    ASSERT_EQ(FlushFile(file), 0u);
    ASSERT_EQ(UnflushedWrites(file), 0u);
    ArmKeptReads(file, KeptMode::COUNTED, file);
    uint8_t out[16] = {};
    ASSERT_EQ(ReadFileAt(file, 96, out, 16), 0u);
    ASSERT_TRUE(FindKeptRead(file, 96, out, 16));
    const uint64_t before = localCounter;
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    {
        const WriteGroup group(file);
        {
            const WriteGroup inner(file);
        }
        EXPECT_EQ(localCounter, before) << "the group moved the counter before its first write";
        ASSERT_EQ(WriteFileAt(file, 100, a, 4), 0u);
        EXPECT_EQ(localCounter, before + KEPT_WRITING + 2);
        EXPECT_EQ(UnflushedWrites(file), 1u) << "a write of the group is not counted until the group ends";
        ASSERT_EQ(FlushOwnWrites(file), 0u);
        EXPECT_EQ(UnflushedWrites(file), 0u) << "a flush inside the group left its write unflushed";
        ASSERT_EQ(WriteFileAt(file, 104, b, 4), 0u);
        ASSERT_EQ(WriteFileAt(file, 200, b, 4), 0u);
        EXPECT_EQ(localCounter, before + KEPT_WRITING + 2) << "the group is not one write under way";
        EXPECT_EQ(UnflushedWrites(file), 2u);
    }
    EXPECT_EQ(localCounter, before + 4);
    EXPECT_EQ(UnflushedWrites(file), 2u);
    std::memcpy(bytes.data() + 100, a, 4);
    std::memcpy(bytes.data() + 104, b, 4);
    std::memcpy(bytes.data() + 200, b, 4);
    ASSERT_TRUE(FindKeptRead(file, 96, out, 16)) << "own kept bytes were dropped";
    EXPECT_EQ(std::memcmp(out, bytes.data() + 96, 16), 0);
    ASSERT_EQ(WriteFileAt(file, 0, a, 4), 0u);
    EXPECT_EQ(localCounter, before + 8);
    EXPECT_EQ(UnflushedWrites(file), 3u);
    ForgetKeptReads(file);
    std::vector<uint8_t> back(256);
    std::memcpy(bytes.data(), a, 4);
    ASSERT_EQ(ReadFileAt(file, 0, back.data(), 256), 0u);
    EXPECT_EQ(back, bytes);
    CloseDataFile(file);
    engine_test::SetChangeCounter(nullptr, nullptr);
    engine_test::SetForeignLockProbe(nullptr);
}

// A table-file update's group may cut the file and keep the journal it writes past the cut
// (KeepWritten): the cut is a step of the group's one counted write, what is kept below the new
// end stays (a block cut in two keeps its head), the written bytes are kept joined to it and the
// size is known, all valid after the group as after one own write, and what a read gives is
// the file's.  A write of another handle inside the group leaves nothing of it kept.
TEST(KeptReads, CutAndKeptWritesInsideAGroupStayValid) {
    engine_test::SetChangeCounter(&GetLocalCounter, &AddLocalCounter);
    engine_test::SetForeignLockProbe(&NoForeignLock);
    localCounter = 80;
    Folder folder("kept_reads_group_cut");
    for (const bool other : {false, true}) {
        SCOPED_TRACE(other ? "another write inside the group" : "own writes only");
        const std::u16string path = folder.Path(other ? "other.bin" : "own.bin");
        HANDLE file = INVALID_HANDLE_VALUE;
        ASSERT_EQ(OpenDataFile(path.c_str(), CREATE_NEW, &file), 0u);
        CountWritesOf(file);
        std::vector<uint8_t> bytes(3 * 4096);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        ASSERT_EQ(WriteFileAt(file, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
        ArmKeptReads(file, KeptMode::COUNTED, file);
        uint8_t out[300] = {};
        // The blocks around both reads are kept.
        ASSERT_EQ(ReadFileAt(file, 100, out, 16), 0u);
        ASSERT_EQ(ReadFileAt(file, 4200, out, 16), 0u);
        ASSERT_TRUE(FindKeptRead(file, 4096, out, 64));
        const uint64_t before = localCounter;
        const uint8_t a[4] = {1, 2, 3, 4};
        std::vector<uint8_t> journal(300, 0x5A);
        {
            const WriteGroup group(file);
            ASSERT_EQ(WriteFileAt(file, 4300, a, 4), 0u);
            ASSERT_EQ(TruncateFile(file, 6000), 0u);
            if (other) localCounter += 4;
            ASSERT_EQ(WriteFileAt(file, 6000, journal.data(), 300), 0u);
            KeepWritten(file, 6000, journal.data(), 300);
        }
        std::memcpy(bytes.data() + 4300, a, 4);
        bytes.resize(6000);
        bytes.insert(bytes.end(), journal.begin(), journal.end());
        EXPECT_EQ(localCounter, before + (other ? 8 : 4)) << "the cut is not a step of the group";
        uint64_t size = 0;
        EXPECT_EQ(FindKeptSize(file, &size), !other);
        if (!other) {
            EXPECT_EQ(size, 6300u);
        }
        // Below the cut in the block it cut, across the cut into the written bytes, the block
        // before, and the written bytes alone.
        const struct {
            uint64_t offset;
            uint32_t count;
        } reads[] = {{4200, 200}, {5900, 200}, {0, 300}, {6000, 300}};
        for (const auto& r : reads) {
            std::memset(out, 0, sizeof out);
            EXPECT_EQ(FindKeptRead(file, r.offset, out, r.count), !other) << r.offset;
            if (!other) {
                EXPECT_EQ(std::memcmp(out, bytes.data() + r.offset, r.count), 0) << r.offset;
            }
        }
        // What the file holds, read fresh.
        ForgetKeptReads(file);
        ASSERT_EQ(FileSize(file, &size), 0u);
        EXPECT_EQ(size, 6300u);
        std::vector<uint8_t> back(bytes.size());
        ASSERT_EQ(ReadFileAt(file, 0, back.data(), static_cast<uint32_t>(back.size())), 0u);
        EXPECT_EQ(back, bytes);
        CloseDataFile(file);
    }
    engine_test::SetChangeCounter(nullptr, nullptr);
    engine_test::SetForeignLockProbe(nullptr);
}

// Every write through the handle brings in step what is kept when it is made: a block dropped
// and kept again, or kept after a write found none there, is patched by the next write; a read
// is patched by a write over it and left by one beside every read; after everything was
// dropped, a read kept elsewhere is patched.
TEST(KeptReads, WritesFollowWhatIsKeptSinceTheLastWrite) {
    engine_test::SetChangeCounter(&GetLocalCounter, &AddLocalCounter);
    engine_test::SetForeignLockProbe(&NoForeignLock);
    localCounter = 60;
    Folder folder("kept_reads_follow");
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(folder.Path("f.bin").c_str(), CREATE_NEW, &file), 0u);
    CountWritesOf(file); // no lock words: every read may be kept
    ArmKeptReads(file, KeptMode::COUNTED, file);
    std::vector<uint8_t> block(4096, 0x11);
    const uint8_t read[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t w1[4] = {0xA1, 0xA2, 0xA3, 0xA4}, w2[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    const auto found = [&](uint64_t offset, uint32_t count) {
        std::vector<uint8_t> out(count);
        if (!FindKeptRead(file, offset, out.data(), count)) out.clear();
        return out;
    };
    const auto bytes = [](const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); };
    // As a reader keeps what it read after FindKeptRead found nothing.
    const auto keep = [&](uint64_t offset, const uint8_t* p, uint32_t count) {
        EXPECT_TRUE(found(offset, count).empty());
        KeepRead(file, offset, p, count);
    };
    keep(4096, block.data(), 4096);
    keep(20000, read, 8);
    PatchKeptWrite(file, 4100, w1, 4);
    EXPECT_EQ(found(4100, 4), bytes(w1, 4));
    NoteKeptWrite(file, 4096, 4096); // a failed write over the block
    EXPECT_TRUE(found(4100, 4).empty());
    PatchKeptWrite(file, 4100, w2, 4); // finds no block
    block.assign(4096, 0x22);
    keep(4096, block.data(), 4096);
    PatchKeptWrite(file, 4104, w1, 4);
    std::vector<uint8_t> expected(4, 0x22);
    expected.insert(expected.end(), w1, w1 + 4);
    EXPECT_EQ(found(4100, 8), expected) << "a block kept again missed the write";
    PatchKeptWrite(file, 30000, w2, 4);
    EXPECT_EQ(found(20000, 8), bytes(read, 8));
    PatchKeptWrite(file, 20002, w2, 4);
    const uint8_t patched[8] = {1, 2, 0xB1, 0xB2, 0xB3, 0xB4, 7, 8};
    EXPECT_EQ(found(20000, 8), bytes(patched, 8));
    NoteKeptWrite(file, 0, ~0ull); // a change of the end
    EXPECT_TRUE(found(20000, 8).empty());
    keep(100, read, 8);
    PatchKeptWrite(file, 98, w1, 4);
    const uint8_t front[8] = {0xA3, 0xA4, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(found(100, 8), bytes(front, 8)) << "a read kept after a drop missed the write";
    ForgetKeptReads(file);
    CloseDataFile(file);
    engine_test::SetChangeCounter(nullptr, nullptr);
    engine_test::SetForeignLockProbe(nullptr);
}

// A read given from kept bytes leaves the file position where the read would have left it:
// the transfer at the current position that follows continues behind it, unless a seek came
// between; forgetting or re-arming the handle keeps the position too.
TEST(KeptReads, ReadFromKeptBytesLeavesThePositionAReadWould) {
    Folder folder("kept_reads_position");
    HANDLE file = INVALID_HANDLE_VALUE;
    ASSERT_EQ(OpenDataFile(folder.Path("f.bin").c_str(), CREATE_NEW, &file), 0u);
    std::vector<uint8_t> bytes(3 * 4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_EQ(WriteFileAt(file, 0, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    enum Between { NOTHING, SEEK, FORGET, REARM, AT_MOST };
    struct Case {
        uint64_t offset;
        uint32_t count;
        Between between;
        uint64_t next; // where the following transfer at the current position begins
    } const cases[] = {
        {100, 16, NOTHING, 116},     {4000, 200, NOTHING, 4200}, {8000, 8, SEEK, 50},
        {300, 16, FORGET, 316},      {500, 4, REARM, 504},       {12200, 100, AT_MOST, 12288},
    };
    for (const Case& c : cases) {
        ArmKeptReads(file, KeptMode::ALONE, file);
        std::vector<uint8_t> out(c.count + 8);
        DWORD done = 0;
        for (int read = 0; read < 2; ++read) { // the second one from the kept bytes, from elsewhere
            ASSERT_EQ(SeekFile(file, 1), 0u);
            const DWORD e = c.between == AT_MOST ? ReadFileAtMost(file, c.offset, out.data(), c.count + 8, &done)
                                                 : ReadFileAt(file, c.offset, out.data(), c.count);
            ASSERT_EQ(e, c.between == AT_MOST ? DWORD{ERROR_HANDLE_EOF} : 0u) << c.offset;
        }
        if (c.between == AT_MOST) {
            ASSERT_EQ(done, c.count - 12);
        }
        ASSERT_EQ(std::memcmp(out.data(), bytes.data() + c.offset, c.between == AT_MOST ? done : c.count), 0);
        if (c.between == SEEK) {
            ASSERT_EQ(SeekFile(file, 50), 0u);
        }
        if (c.between == FORGET) ForgetKeptReads(file);
        if (c.between == REARM) ArmKeptReads(file, KeptMode::COUNTED, file);
        uint8_t following[8] = {};
        uint64_t got = 0;
        const DWORD e = ReadFileFully(file, following, 8, &got);
        EXPECT_EQ(got, std::min<uint64_t>(8, bytes.size() - c.next)) << c.offset;
        EXPECT_EQ(e, got == 8 ? 0u : DWORD{ERROR_HANDLE_EOF}) << c.offset;
        EXPECT_EQ(std::memcmp(following, bytes.data() + c.next, got), 0) << c.offset;
        // A write at the current position lands there too.
        ASSERT_EQ(ReadFileAt(file, 64, out.data(), 4), 0u);
        const uint8_t mark[2] = {0xEE, 0xEF};
        ASSERT_EQ(WriteFileFully(file, mark, 2), 0u);
        bytes[68] = mark[0], bytes[69] = mark[1];
        ForgetKeptReads(file);
        ASSERT_EQ(ReadFileAt(file, 64, out.data(), 8), 0u);
        EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 64, 8), 0) << c.offset;
    }
    CloseDataFile(file);
}

// Arming a handle again is answered without a look-up while nothing was armed or forgotten
// since; a handle forgotten meanwhile, by this thread or another, is armed anew.
TEST(KeptReads, ArmingAgainFollowsEveryForget) {
    HANDLE a = reinterpret_cast<HANDLE>(uintptr_t{0x5160}), b = reinterpret_cast<HANDLE>(uintptr_t{0x5170});
    struct Case {
        bool otherThread; // the forget runs on another thread
        KeptMode again;   // the mode of the second arming
    } const cases[] = {{false, KeptMode::ALONE}, {true, KeptMode::ALONE}, {true, KeptMode::COUNTED}};
    for (const Case& c : cases) {
        ArmKeptReads(a, KeptMode::ALONE, a);
        ArmKeptReads(b, KeptMode::ALONE, b);
        ArmKeptReads(a, KeptMode::ALONE, a); // from the memo
        if (c.otherThread)
            std::thread([&] { ForgetKeptReads(a); }).join();
        else
            ForgetKeptReads(a);
        EXPECT_EQ(KeptReadMode(a), KeptMode::OFF);
        ArmKeptReads(a, c.again, a);
        EXPECT_EQ(KeptReadMode(a), c.again) << c.otherThread;
        EXPECT_EQ(KeptReadMode(b), KeptMode::ALONE);
        ForgetKeptReads(a);
        ForgetKeptReads(b);
    }
}

// A change counter that the test's processes share (a shared anonymous mapping made before the
// fork), in place of the platform's, for every file.
std::atomic<uint64_t>* sharedCounter = nullptr;

BOOL GetSharedCounter(HANDLE, uint64_t* value) {
    *value = sharedCounter->load();
    return TRUE;
}

BOOL AddSharedCounter(HANDLE, uint64_t delta, uint64_t* value) {
    const uint64_t now = sharedCounter->fetch_add(delta) + delta;
    if (value) *value = now;
    return TRUE;
}

void RunWritersAndReader(bool counted) {
    Folder folder(counted ? "kept_reads_counted" : "kept_reads");
    const std::u16string path = folder.Database();
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"kept"), "");
    void* page = nullptr;
    if (counted) {
        page = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        sharedCounter = new (page) std::atomic<uint64_t>(0);
        engine_test::SetChangeCounter(&GetSharedCounter, &AddSharedCounter);
    }
    std::vector<pid_t> writers;
    for (uint64_t w = 0; w < 2; ++w) writers.push_back(Spawn([&] { return Writer(path, 100 + w); }));
    const pid_t reader = Spawn([&] {
        int conclusive = 0;
        const std::string finding = Reader(path, 7, &conclusive);
        if (!finding.empty()) {
            std::fprintf(stderr, "reader: %s\n", finding.c_str());
            return 20;
        }
        return conclusive >= READER_ROUNDS / 2 * READS_PER_ROUND ? 0 : 21;
    });
    EXPECT_EQ(WaitChild(reader), 0);
    for (pid_t w : writers) EXPECT_EQ(WaitChild(w), 0);
    if (counted) {
        engine_test::SetChangeCounter(nullptr, nullptr);
        EXPECT_EQ(sharedCounter->load() % 2, 0u) << "a change left the counter odd";
        EXPECT_GT(sharedCounter->load(), 0u) << "no commit raised the counter";
        munmap(page, sizeof(std::atomic<uint64_t>));
        sharedCounter = nullptr;
    }
}

// With the platform's counter (shared transactions keep what it allows) and with one that the
// processes share, so that shared transactions keep reads between calls too.
TEST(KeptReads, WritersAndKeptReaderAgreeWithFreshReads) { RunWritersAndReader(false); }

TEST(KeptReads, WritersAndCountedKeptReaderAgreeWithFreshReads) { RunWritersAndReader(true); }

// Another process's commit between two calls of a process whose shared transaction keeps the
// table's headers and index pages (its own commits keep them): the next calls see its object
// by key and by ID, and the next own add takes another ID.  The other process waits for the
// test's word, so its commit falls between the calls in every order of the two.
TEST(KeptReads, AnotherProcessCommitBetweenTwoCallsIsSeen) {
    Folder folder("kept_reads_between");
    const std::u16string path = folder.Database();
    ASSERT_EQ(table_test::CreateKeyTextTable(path, u"kept"), "");
    process_test::PausePipes pipes;
    ASSERT_TRUE(pipes.Ok());
    auto put = [](Q& q, int64_t key, const std::string& text, int64_t* id) -> uint64_t {
        Q::Object o{};
        if (uint64_t r = q.NewObject(1, &o, 0)) return r;
        if (uint64_t r = q.PutVariableValues(1, text.c_str(), static_cast<unsigned>(text.size() + 1), 0, 1, &o)) return r;
        std::memcpy(o.data, &key, 8);
        const uint64_t r = q.AddObject(1, &o, 0);
        if (id) *id = o.objectId;
        return r;
    };
    const pid_t other = Spawn([&] {
        pipes.Pause('w');
        Client c(path);
        if (!c.ok()) return 10;
        int64_t id = 0;
        if (c.q().BeginTransaction(Q::SHARED, 60000) || c.q().OpenTable(1)) return 11;
        if (put(c.q(), 100, "the other process's object", &id) || c.q().CommitTransaction(true)) return 12;
        return c.q().EndTransaction() ? 13 : 0;
    });
    pipes.ForkedChild();
    ASSERT_EQ(pipes.Paused(), 'w');
    Client c(path);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.q().BeginTransaction(Q::SHARED, 60000), 0u);
    ASSERT_EQ(c.q().OpenTable(1), 0u);
    std::vector<int64_t> ids;
    for (int64_t key = 0; key < 4; ++key) {
        int64_t id = 0;
        ASSERT_EQ(put(c.q(), key, "own " + std::to_string(key), &id), 0u);
        ASSERT_EQ(c.q().CommitTransaction(true), 0u);
        ids.push_back(id);
        ASSERT_EQ(c.Read(Q::NO_LOCK, 1, key).result, 0u) << key;
    }
    ASSERT_EQ(c.Read(Q::NO_LOCK, 1, 100).result, QUARNIX_ENGINE_ERROR + Q::NOT_FOUND);
    pipes.Release();
    ASSERT_EQ(WaitChild(other), 0);
    const Answer byKey = c.Read(Q::NO_LOCK, 1, 100);
    ASSERT_EQ(byKey.result, 0u) << "the other process's object is not seen by key";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), byKey.id), 0);
    const Answer byId = c.Read(Q::NO_LOCK, 0, byKey.id);
    EXPECT_EQ(byId, byKey);
    int64_t id = 0;
    ASSERT_EQ(put(c.q(), 4, "own 4", &id), 0u);
    EXPECT_NE(id, byKey.id) << "an own add took the other process's ID";
    ASSERT_EQ(c.q().CommitTransaction(true), 0u);
    ASSERT_EQ(c.q().EndTransaction(), 0u);
    ASSERT_EQ(c.q().BeginTransaction(Q::SHARED, 60000), 0u);
    ASSERT_EQ(c.q().OpenTable(1), 0u);
    engine_test::SetKeptReadsEnabled(false);
    for (int64_t key : {0, 1, 2, 3, 4, 100}) EXPECT_EQ(c.Read(Q::NO_LOCK, 1, key).result, 0u) << key;
    EXPECT_EQ(c.Read(Q::NO_LOCK, 0, byKey.id), byKey);
    engine_test::SetKeptReadsEnabled(true);
    ASSERT_EQ(c.q().EndTransaction(), 0u);
}

} // namespace
