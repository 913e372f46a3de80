// The check of a log block's entries before a replay: sound blocks read back entry by entry,
// and every count or length that would reach past its part of the block, every ID out of
// range or out of order, a record shorter than an object header and an unusable table name
// refuse the block whole.
#include "core/result.h"
#include "log/logentries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `width` bytes of the value, lowest byte first, and drops higher bytes silently.
// The width must not exceed 8, since a shift by 64 bits or more is undefined.
void Put(Bytes& b, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A record: u32 n, the object {signature, ID, payload}, zeros up to a multiple of 4.
Bytes Record(uint64_t id, unsigned width, unsigned payload = 5) {
    Bytes r;
    // n counts the signature, ID and payload, but neither itself nor the padding. With 4-byte IDs
    // and 5 payload bytes n is 11, so 15 bytes are written and one zero brings the record to 16.
    const uint32_t n = 2 + width + payload;
    Put(r, n, 4);
    Put(r, 0x1234, 2);
    Put(r, id, width);
    for (unsigned i = 0; i < payload; ++i) r.push_back(static_cast<uint8_t>(i + 1));
    while (r.size() % 4) r.push_back(0);
    return r;
}

// Builds a 24-byte head (magic, table at 4, deleted count at 8, records length at 16), then the
// deleted IDs, then the records. The deleted part is given as a number of IDs, the records part in
// bytes with padding included. IDs are taken in the order given, unchecked, so a caller can also
// build a bad entry.
Bytes DataEntry(uint32_t table, const std::vector<uint64_t>& deleted, const std::vector<uint64_t>& records,
                unsigned width) {
    Bytes ids, recs;
    for (uint64_t id : deleted) Put(ids, id, width);
    for (uint64_t id : records) {
        const Bytes r = Record(id, width);
        recs.insert(recs.end(), r.begin(), r.end());
    }
    Bytes e = {'Q', 'R', 'N', 'D'};
    Put(e, table, 4);
    Put(e, deleted.size(), 8);
    Put(e, recs.size(), 8);
    e.insert(e.end(), ids.begin(), ids.end());
    e.insert(e.end(), recs.begin(), recs.end());
    return e;
}

// Same 24-byte head size, with the kind at 8, the schema size at 12 and the body length at 16.
// Without pathTerminated only the path's NUL is left out; characters of a path that is not empty
// are still written.
Bytes ChangeEntry(uint32_t kind, const std::u16string& name, const std::u16string& path, size_t schemaBytes,
                  bool pathTerminated = true) {
    Bytes body;
    Put(body, 9, 4); // table ID
    Put(body, 3, 4); // lock order
    for (char16_t c : name) Put(body, c, 2);
    Put(body, 0, 2);
    for (char16_t c : path) Put(body, c, 2);
    if (pathTerminated) Put(body, 0, 2);
    body.insert(body.end(), schemaBytes, 0x5A);
    Bytes e = {'Q', 'R', 'N', 'S'};
    Put(e, 9, 4);
    Put(e, kind, 4);
    Put(e, static_cast<uint32_t>(schemaBytes), 4);
    Put(e, body.size(), 8);
    e.insert(e.end(), body.begin(), body.end());
    return e;
}

// Tables 1 (32-bit IDs) and 2 (64-bit IDs) exist; every other one does not.
uint32_t Widths(void*, uint32_t table) {
    // Width 0 stands for a table that does not exist, which leaves the reader to settle the ID
    // width from the entry itself.
    return table == 1 ? 4 : table == 2 ? 8 : 0;
}

uint32_t Read(const Bytes& body, uint32_t count, std::vector<LogEntryView>* entries = nullptr) {
    std::vector<LogEntryView> local;
    return ReadLogEntries(body.data(), body.size(), count, Widths, nullptr, entries ? entries : &local);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LogEntries, SoundBlocksReadEntryByEntry) {
    const Bytes a = DataEntry(1, {3, 7}, {2, 9, 40}, 4);
    const Bytes b = DataEntry(2, {5}, {0x1'0000'0000ull}, 8);
    // Only 8-byte IDs fit here: with 4-byte ones the records would begin in the zero upper half of
    // ID 6, giving a record of length 0.
    const Bytes c = DataEntry(7, {6}, {4, 5}, 8); // a removed table whose IDs were 64-bit
    Bytes body = Join({a, b, c});
    // The 40 zeros have room for another entry head, so it is the count of 3 that ends the
    // reading.
    body.resize(body.size() + 40, 0); // zero fill up to the block length
    std::vector<LogEntryView> entries;
    ASSERT_EQ(Read(body, 3, &entries), 0u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].deletedCount, 2u);
    EXPECT_EQ(entries[0].idWidth, 4u);
    EXPECT_EQ(entries[0].recordsOffset, 24u + 8);
    EXPECT_EQ(entries[1].offset, a.size());
    EXPECT_EQ(entries[1].idWidth, 8u);
    // Offsets count from the start of the block body, not from the entry they belong to.
    EXPECT_EQ(entries[2].offset, a.size() + b.size());
    EXPECT_EQ(entries[2].idWidth, 8u);
    EXPECT_EQ(entries[2].recordsOffset + entries[2].recordsLength, a.size() + b.size() + c.size());

    const Bytes create = ChangeEntry(34, u"things", u"", 20);
    // The vector still holds three entries from the block before, so the checks of entries[0] rely
    // on each read starting the list afresh.
    ASSERT_EQ(Read(create, 1, &entries), 0u);
    EXPECT_EQ(entries[0].kind, 34u);
    EXPECT_EQ(entries[0].nameChars, 6u);
    EXPECT_TRUE(entries[0].pathPresent);
    EXPECT_EQ(entries[0].pathChars, 0u);
    // Head 24, table ID and lock order 8, six characters and a NUL 14, and the NUL of the empty
    // path 2: the schema starts at 48.
    EXPECT_EQ(entries[0].schemaOffset, 24u + 8 + 14 + 2);
    ASSERT_EQ(Read(ChangeEntry(37, u"t", u"", 0, false), 1, &entries), 0u); // add-table: the path may be cut
    EXPECT_FALSE(entries[0].pathPresent);
    // Kind 35 passes with no schema bytes, whereas kind 34 without them is refused in the test
    // below.
    ASSERT_EQ(Read(ChangeEntry(35, u"t", u"", 0), 1), 0u);
}

TEST(LogEntries, CraftedBlocksAreRefusedWhole) {
    const Bytes good = DataEntry(1, {3, 7}, {2, 9}, 4);
    // Overwrites bytes of a copy of the sound entry, so each case differs from it in one field.
    // The caller keeps at + width within the entry's 64 bytes.
    auto with = [&](size_t at, uint64_t value, unsigned width) {
        Bytes b = good;
        for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return b;
    };
    // The deleted IDs lie at 24 and 28, the records at 32 and 48. A record's ID sits 6 bytes in,
    // after n and the signature; thus writing 1 at secondRecord + 6 gives the order 2, 1.
    const size_t firstRecord = 24 + 8, secondRecord = firstRecord + Record(2, 4).size();
    struct Case {
        const char* name;
        Bytes body;
        uint32_t count;
        uint32_t expected;
    } cases[] = {
        {"entry count beyond the block", good, 2, ENGINE_CORRUPT_LOG_ENTRY},
        {"head cut short", Bytes(good.begin(), good.begin() + 20), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"deleted count past the block", with(8, 1000, 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"deleted count overflowing", with(8, ~0ull / 2, 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"records length past the block", with(16, good.size(), 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"records length huge", with(16, ~0ull, 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"deleted ID 0", with(24, 0, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"deleted IDs out of order", with(24, 9, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"record shorter than the object header", with(firstRecord, 5, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"record reaching past its part", with(secondRecord, 400, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"record ID 0", with(firstRecord + 6, 0, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"record IDs out of order", with(secondRecord + 6, 1, 4), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"records part longer than its records", with(16, 40, 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"unknown magic", with(0, 0x5A5A5A5A, 4), 1, ENGINE_UNCLASSIFIED},
        {"64-bit ID with bit 63", DataEntry(2, {1ull << 63}, {}, 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"table change body past the block", [] {
             Bytes b = ChangeEntry(34, u"t", u"", 8);
             // Changes just the low byte of the body length, from 22 to 200; the higher bytes are
             // already zero.
             b[16] = 200;
             return b;
         }(), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"name without its NUL", [] {
             Bytes b = ChangeEntry(37, u"t", u"", 0, false);
             b.resize(b.size() - 2); // drop the name's NUL
             // The body length is brought down to the 10 bytes left, so that the missing NUL is
             // the only fault and the length check cannot refuse the entry first.
             b[16] = static_cast<uint8_t>(b.size() - 24);
             return b;
         }(), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"unusable name", ChangeEntry(37, u"..", u"", 0), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"name with a separator", ChangeEntry(34, u"a/b", u"", 8), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"create without a schema", ChangeEntry(34, u"t", u"", 0), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"create with its path cut", ChangeEntry(34, u"t", u"p", 0, false), 1, ENGINE_CORRUPT_LOG_ENTRY},
        {"schema size past the body", [] {
             Bytes b = ChangeEntry(39, u"t", u"", 8);
             // Claims 9 schema bytes where the body holds 8, with the body length itself left
             // correct.
             b[12] = 9;
             return b;
         }(), 1, ENGINE_CORRUPT_LOG_ENTRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.body, c.count), c.expected);
        // The same entry behind a sound one: the block is refused all the same.
        EXPECT_EQ(Read(Join({good, c.body}), c.count + 1), c.expected);
    }
}

} // namespace
