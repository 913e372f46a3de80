// Page routines and splits of the spatial, temporal and pattern trees: covering keys, waste,
// entry removal, and the three forms of the split's merge phase against each other.
#include "core/atomic.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/result.h"
#include "index/spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace {

// One index entry as the tests see it: the raw 32-bit key words and the pointer stored beside
// them. Equality needs both, so a key that ends up with another entry's pointer fails a
// comparison.
struct Entry {
    std::vector<int32_t> key; // words
    uint64_t pointer;
    // Orders by the words as signed numbers, then by pointer. This is not the order of any tree;
    // it serves to sort two lists so that they compare as multisets.
    bool operator<(const Entry& o) const { return std::tie(key, pointer) < std::tie(o.key, o.pointer); }
    bool operator==(const Entry& o) const { return key == o.key && pointer == o.pointer; }
};

// Bytes per pointer on a page. Only a leaf with ID width 2 packs pointers into 4 bytes; an
// internal page takes 8 whatever the ID width is.
uint32_t Width(uint16_t tag, uint32_t idWidth) {
    return tag == PAGE_TAG_LEAF && idWidth == 2 ? 4 : 8;
}

// A page of `length` bytes holding the entries.
std::vector<uint8_t> MakePage(uint32_t length, uint16_t tag, uint32_t idWidth,
                              const std::vector<Entry>& entries) {
    // The page starts zeroed, so the space between keys and pointers is zero before the tested
    // routine runs. The caller must pick a length that holds the entries, for nothing here checks
    // it.
    std::vector<uint8_t> page(length, 0);
    le::Put<uint32_t>(page.data(), length);
    le::Put<uint16_t>(page.data() + 4, tag);
    le::Put<uint16_t>(page.data() + 6, static_cast<uint16_t>(entries.size()));
    const uint32_t w = Width(tag, idWidth);
    // Keys grow upward from byte 8 and pointers grow downward from the end, in the same entry
    // order. With length 128 and 4-byte pointers, entry 0 has its pointer at 124 and entry 1 at
    // 120. The entries must all have keys of one size, since each key's place is computed from its
    // own size.
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t keySize = static_cast<uint32_t>(entries[i].key.size() * 4);
        std::memcpy(page.data() + 8 + i * keySize, entries[i].key.data(), keySize);
        uint8_t* at = page.data() + length - (i + 1) * w;
        if (w == 4)
            le::Put<uint32_t>(at, static_cast<uint32_t>(entries[i].pointer));
        else
            le::Put<uint64_t>(at, entries[i].pointer);
    }
    return page;
}

// Reverses MakePage, taking length, tag and count from the header. The key size is not stored on
// the page, so the caller must pass the one the page was built with. Entries come back in page
// order, which the tie test relies on.
std::vector<Entry> ReadEntries(const std::vector<uint8_t>& page, uint32_t keySize, uint32_t idWidth) {
    const uint32_t length = le::Get<uint32_t>(page.data());
    const uint32_t count = le::Get<uint16_t>(page.data() + 6);
    const uint32_t w = Width(le::Get<uint16_t>(page.data() + 4), idWidth);
    std::vector<Entry> out;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        e.key.resize(keySize / 4);
        std::memcpy(e.key.data(), page.data() + 8 + i * keySize, keySize);
        const uint8_t* at = page.data() + length - (i + 1) * w;
        e.pointer = w == 4 ? le::Get<uint32_t>(at) : le::Get<uint64_t>(at);
        out.push_back(e);
    }
    return out;
}

// The free bytes between the keys and the pointers are zero.
bool GapIsZero(const std::vector<uint8_t>& page, uint32_t keySize, uint32_t idWidth) {
    const uint32_t length = le::Get<uint32_t>(page.data());
    const uint32_t count = le::Get<uint16_t>(page.data() + 6);
    const uint32_t w = Width(le::Get<uint16_t>(page.data() + 4), idWidth);
    // The gap runs from the end of the last key to the start of the last pointer. On a page of 128
    // bytes with one 16-byte key and a 4-byte pointer that is bytes 24 to 123, so a removed or
    // moved entry that leaves old bytes behind is found.
    for (uint32_t b = 8 + count * keySize; b < length - count * w; ++b)
        if (page[b] != 0) return false;
    return true;
}

// The key shapes under test. The _ROW kinds are points with one more word after the coordinates.
enum class SplitKind { BOX2, BOX3, POINT2, POINT3, POINT2_ROW, POINT3_ROW, DATE, FILETIME };

// What the split routines must be told about a key shape, because the page header does not hold
// it.
struct KindInfo {
    uint32_t keySize;
    uint32_t patternType; // 0: not a pattern
    uint8_t flags;
};

// Boxes and intervals store two bounds, so a BOX2 key is 2 x 2 words or 16 bytes, a DATE key two
// 32-bit values and a FILETIME key two 64-bit ones. A point stores each coordinate once, and
// MULTI_ENTRY adds 4 bytes for the row: 8 becomes 12, and 12 becomes 16.
KindInfo Info(SplitKind kind) {
    switch (kind) {
        case SplitKind::BOX2:
            return {16, 0, 0};
        case SplitKind::BOX3:
            return {24, 0, 0};
        case SplitKind::POINT2:
            return {8, CQuarnix::PATTERN2D, 0};
        case SplitKind::POINT3:
            return {12, CQuarnix::PATTERN3D, 0};
        case SplitKind::POINT2_ROW:
            return {12, CQuarnix::PATTERN2D, CQuarnix::MULTI_ENTRY};
        case SplitKind::POINT3_ROW:
            return {16, CQuarnix::PATTERN3D, CQuarnix::MULTI_ENTRY};
        case SplitKind::DATE:
            return {8, 0, 0};
        case SplitKind::FILETIME:
            return {16, 0, 0};
    }
    return {};
}

// Sends both pages to the split routine for the kind; the pages are changed in place. A result of
// 0 means that the split was done.
uint64_t Split(MetaData* record, SplitKind kind, std::vector<uint8_t>& a, std::vector<uint8_t>& b,
               uint32_t idWidth) {
    const KindInfo info = Info(kind);
    switch (kind) {
        case SplitKind::BOX2:
        case SplitKind::BOX3:
            return SplitSpatialPage(record, a.data(), b.data(), idWidth, info.keySize);
        case SplitKind::DATE:
        case SplitKind::FILETIME: {
            const uint32_t code = SplitTemporalPage(record, a.data(), b.data(), idWidth, info.keySize);
            // The temporal routine has its own code for declining a split. It is turned into an
            // engine result here, so callers can compare one kind of result for every key shape.
            return code == NO_SPLIT ? EngineResult(ENGINE_UNCLASSIFIED) : code;
        }
        default:
            // The four point kinds come here. No tag is passed on, and the random test gives these
            // kinds leaf pages only.
            return SplitPatternLeafPage(record, info.patternType, info.flags, a.data(), b.data(), idWidth);
    }
}

// Coordinates drawn from a few ranges: a narrow one (many equal values and ties), a wide one,
// and the edges of the i32 range.
int32_t Coordinate(std::mt19937_64& random, int style) {
    // Style 0 gives 0 to 7, style 1 gives -1000 to 999, style 2 picks an edge value, and any other
    // style takes the low 32 bits of the random number.
    switch (style) {
        case 0:
            return static_cast<int32_t>(random() % 8);
        case 1:
            return static_cast<int32_t>(random() % 2000) - 1000;
        case 2: {
            static const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
            return edges[random() % 7];
        }
        default:
            return static_cast<int32_t>(random());
    }
}

Entry RandomEntry(std::mt19937_64& random, SplitKind kind, int style, uint64_t pointer) {
    Entry e;
    e.pointer = pointer;
    const KindInfo info = Info(kind);
    if (kind == SplitKind::BOX2 || kind == SplitKind::BOX3) {
        // A box key holds the lower bounds of every dimension first and then the upper bounds, so
        // dimension k has its bounds in words k and dims + k. For BOX2 that is x low, y low, x
        // high, y high.
        const uint32_t dims = info.keySize / 8;
        e.key.resize(2 * dims);
        for (uint32_t k = 0; k < dims; ++k) {
            int32_t x = Coordinate(random, style), y = Coordinate(random, style);
            // Keeps the lower bound at or below the upper one, as a box needs; equal bounds are
            // allowed and give a box one unit wide.
            if (x > y) std::swap(x, y);
            e.key[k] = x;
            e.key[dims + k] = y;
        }
    } else if (kind == SplitKind::DATE || kind == SplitKind::FILETIME) {
        uint64_t x, y;
        // Intervals are unsigned, so the edges lie around 2^63 and the top of the range instead of
        // around zero. Styles 1 and 3 both draw from the full 64 bits.
        if (style == 0) {
            x = random() % 8;
            y = random() % 8;
        } else if (style == 2) {
            static const uint64_t edges[] = {0, 1, (1ull << 63) - 1, 1ull << 63, ~0ull - 1, ~0ull};
            x = edges[random() % 6];
            y = edges[random() % 6];
        } else {
            x = random();
            y = random();
        }
        // The cut to 32 bits must come before the swap below, as it can reverse the order. The
        // edges 2^63 - 1 and 2^63 ascend, but their low halves are 0xFFFFFFFF and 0; swapping
        // afterwards makes the interval 0 to 0xFFFFFFFF.
        if (kind == SplitKind::DATE) {
            x = static_cast<uint32_t>(x);
            y = static_cast<uint32_t>(y);
        }
        if (x > y) std::swap(x, y);
        e.key.resize(info.keySize / 4);
        if (kind == SplitKind::DATE) {
            e.key[0] = static_cast<int32_t>(x);
            e.key[1] = static_cast<int32_t>(y);
        } else {
            // Each 64-bit bound fills two key words: the start takes words 0 and 1, the end words
            // 2 and 3.
            std::memcpy(&e.key[0], &x, 8);
            std::memcpy(&e.key[2], &y, 8);
        }
    } else {
        e.key.resize(info.keySize / 4);
        const uint32_t dims = info.patternType == CQuarnix::PATTERN2D ? 2 : 3;
        for (uint32_t k = 0; k < dims; ++k) e.key[k] = Coordinate(random, style);
        // The row word takes just five values, so many points share a row and it cannot identify
        // an entry by itself.
        if (info.flags) e.key[dims] = static_cast<int32_t>(random() % 5);
    }
    return e;
}

// Forces one form of the merge for the life of the object. The setting lives outside the object,
// so it must be undone even when an ASSERT leaves the test early; the destructor does that. It
// goes back to AUTOMATIC and not to the earlier setting, so scopes should not be nested.
class SplitMethodScope {
public:
    explicit SplitMethodScope(SplitMethod method, uint64_t budget = 0) {
        engine_test::SetSplitMethod(method, budget);
    }
    ~SplitMethodScope() { engine_test::SetSplitMethod(SplitMethod::AUTOMATIC); }
};

TEST(SpatialSplit, ThreeFormsOfTheMergeGiveIdenticalPages) {
    // A fixed seed makes each run draw the same inputs, so the input number in a failure message
    // is enough to find the case again.
    std::mt19937_64 random(12);
    MetaData record;
    const SplitKind kinds[] = {SplitKind::BOX2,       SplitKind::BOX3,       SplitKind::POINT2, SplitKind::POINT3,
                          SplitKind::POINT2_ROW, SplitKind::POINT3_ROW, SplitKind::DATE,   SplitKind::FILETIME};
    for (int input = 0; input < 5000; ++input) {
        const SplitKind kind = kinds[random() % 8];
        const KindInfo info = Info(kind);
        const uint32_t idWidth = random() % 2 ? 2 : 3;
        // Point kinds must have a leaf tag because Split hands them to the leaf routine. The other
        // kinds get either tag, which also varies the pointer width: an internal page has 8-byte
        // pointers even with ID width 2.
        const uint16_t tag = (info.patternType || random() % 2) ? PAGE_TAG_LEAF : PAGE_TAG_INTERNAL;
        const int style = static_cast<int>(random() % 4);
        // Mostly small pools; every 500th input pools more than 100 entries, where the automatic
        // choice takes the queue.
        const uint32_t total = input % 500 == 0 ? 101 + static_cast<uint32_t>(random() % 30)
                                                : 2 + static_cast<uint32_t>(random() % 24);
        // Lies between 1 and total - 1, so both pages start with at least one entry. Starting with
        // an empty page is left to the tests with fixed entries below.
        const uint32_t firstCount = 1 + static_cast<uint32_t>(random() % (total - 1));
        std::vector<Entry> first, second;
        // Pointers stay within 1 to 100000, so they fit in 4 bytes. They may repeat, which is why
        // the check below compares sorted lists and does not look entries up by pointer.
        for (uint32_t i = 0; i < total; ++i)
            (i < firstCount ? first : second)
                .push_back(RandomEntry(random, kind, style, 1 + random() % 100000));
        const uint32_t w = Width(tag, idWidth);
        // Each page has room for the whole pool and one entry more, rounded up to a multiple of 8,
        // so no split here can fail for lack of space. Two entries with 16-byte keys and 4-byte
        // pointers give 3 x 20 + 8 = 68, rounded to 72.
        const uint32_t length = ((total + 1) * (info.keySize + w) + 8 + 7) & ~7u;

        // The automatic choice runs with a budget that the neighbour form exhausts part way, so
        // that the queue form finishes from the groups it left.
        struct Form {
            SplitMethod method;
            // Zero for the first four forms. The last one gets from half of total squared to just
            // under one and a half times it: 50 to 149 for a total of 10.
            uint64_t budget;
        } const forms[] = {
            {SplitMethod::DIRECT, 0},
            {SplitMethod::NEIGHBOUR, 0},
            {SplitMethod::QUEUE, 0},
            {SplitMethod::AUTOMATIC, 0},
            {SplitMethod::AUTOMATIC, uint64_t{total} * total / 2 + random() % (total * total)}};
        std::vector<std::vector<uint8_t>> results;
        for (const Form& form : forms) {
            // Declared inside the loop, so the method is reset before the next form sets its own.
            SplitMethodScope scope(form.method, form.budget);
            // The split overwrites its pages, so every form needs fresh copies of the same input.
            std::vector<uint8_t> a = MakePage(length, tag, idWidth, first),
                                 b = MakePage(length, tag, idWidth, second);
            ASSERT_EQ(Split(&record, kind, a, b, idWidth), 0u) << "input " << input;
            // Joining the two pages lets one comparison cover headers, entry order, pointers and
            // gap bytes, and also which page each group went to.
            a.insert(a.end(), b.begin(), b.end());
            results.push_back(a);
        }
        // Result 0 is the direct form, the reference. Since the others have been found equal to it
        // byte for byte, the checks that follow need to look at result 0 alone.
        for (size_t m = 1; m < results.size(); ++m)
            ASSERT_EQ(results[m], results[0])
                << "input " << input << " form " << m << " differs from the direct one";

        // The entries with their pointers are kept, the groups are balanced, the gaps are zero.
        std::vector<uint8_t> a(results[0].begin(), results[0].begin() + length);
        // The joined result is cut at length, where the second page begins.
        std::vector<uint8_t> b(results[0].begin() + length, results[0].end());
        std::vector<Entry> before = first, after = ReadEntries(a, info.keySize, idWidth);
        before.insert(before.end(), second.begin(), second.end());
        const std::vector<Entry> fromB = ReadEntries(b, info.keySize, idWidth);
        const int32_t countA = static_cast<int32_t>(after.size()),
                      countB = static_cast<int32_t>(fromB.size());
        after.insert(after.end(), fromB.begin(), fromB.end());
        // A split may reorder entries and move them between pages, so both lists are sorted before
        // they are compared. Duplicates still count: an entry lost or doubled makes the lists
        // differ.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        ASSERT_EQ(after, before) << "input " << input;
        ASSERT_LE(std::abs(countA - countB), 1) << "input " << input;
        // Below four entries a page may hold a single one: three split as 2 and 1. From four on, a
        // difference of at most 1 leaves two or more on each page.
        if (total >= 4) {
            ASSERT_TRUE(countA > 1 && countB > 1) << "input " << input;
        }
        ASSERT_TRUE(GapIsZero(a, info.keySize, idWidth) && GapIsZero(b, info.keySize, idWidth));
        ASSERT_EQ(le::Get<uint16_t>(a.data() + 4), tag);
        ASSERT_EQ(le::Get<uint32_t>(b.data()), length);
    }
}

// Identical boxes tie at every step: the earliest pair wins, so the first group takes every
// entry but the last, and the balance then moves the first members of the large group in
// list order.
TEST(SpatialSplit, IdenticalBoxesTieInListOrder) {
    MetaData record;
    std::vector<Entry> first, second;
    // Pointers 10 to 13 go on the first page and 14 and 15 on the second. The keys are all equal,
    // so the pointers alone show the order in which the entries were taken.
    for (uint64_t i = 0; i < 4; ++i) first.push_back({{5, 5, 9, 9}, 10 + i});
    for (uint64_t i = 4; i < 6; ++i) second.push_back({{5, 5, 9, 9}, 10 + i});
    std::vector<uint8_t> a = MakePage(256, PAGE_TAG_LEAF, 3, first),
                         b = MakePage(256, PAGE_TAG_LEAF, 3, second);
    ASSERT_EQ(SplitSpatialPage(&record, a.data(), b.data(), 3, 16), 0u);
    auto pointers = [](const std::vector<Entry>& entries) {
        std::vector<uint64_t> out;
        for (const Entry& e : entries) out.push_back(e.pointer);
        return out;
    };
    // The large group is 10 to 14 and the small one 15. Moving 10 and 11 makes them three each,
    // and the moved entries follow 15 on the second page. Any change in how ties are broken alters
    // these lists.
    EXPECT_EQ(pointers(ReadEntries(a, 16, 3)), (std::vector<uint64_t>{12, 13, 14}));
    EXPECT_EQ(pointers(ReadEntries(b, 16, 3)), (std::vector<uint64_t>{15, 10, 11}));
}

// Two clusters far apart end up on one page each.
TEST(SpatialSplit, SeparatesClusters) {
    MetaData record;
    std::vector<Entry> first, second;
    // The first page alternates between the clusters, so entries have to change pages. Pointers
    // 100 to 105 mark the low cluster and 200 to 205 the high one. Each has six members, so
    // balanced pages can hold one whole cluster each; with seven and five, the balance would have
    // to mix them.
    for (int32_t i = 0; i < 5; ++i) {
        first.push_back({{i, i, i + 1, i + 1}, static_cast<uint64_t>(100 + i)});
        first.push_back({{1000 + i, 1000, 1001 + i, 1001}, static_cast<uint64_t>(200 + i)});
    }
    second.push_back({{3, 3, 4, 4}, 105});
    second.push_back({{1003, 1000, 1004, 1001}, 205});
    std::vector<uint8_t> a = MakePage(512, PAGE_TAG_LEAF, 2, first),
                         b = MakePage(512, PAGE_TAG_LEAF, 2, second);
    ASSERT_EQ(SplitSpatialPage(&record, a.data(), b.data(), 2, 16), 0u);
    for (const auto* page : {&a, &b}) {
        const std::vector<Entry> entries = ReadEntries(*page, 16, 2);
        ASSERT_EQ(entries.size(), 6u);
        // Which page receives which cluster is not fixed, so the first entry decides and the
        // others must agree with it.
        const bool low = entries[0].pointer < 200;
        for (const Entry& e : entries) EXPECT_EQ(e.pointer < 200, low);
    }
}

// Pattern points keep their row and object ID beside them; intervals above 2^63 order after
// the smaller ones.
TEST(SpatialSplit, PointRowsAndWideIntervalsTravelWithTheirEntries) {
    MetaData record;
    std::vector<Entry> points;
    // The whole key can be worked out again from the pointer: 7004 belongs to {400, -4, 1}. The
    // loop after the split uses this to find a key, row or pointer that was moved without the
    // others.
    for (int32_t i = 0; i < 8; ++i) points.push_back({{i * 100, -i, i % 3}, static_cast<uint64_t>(7000 + i)});
    // All eight points are on the first page and the second is empty, so the split has to fill the
    // second page itself.
    std::vector<uint8_t> a = MakePage(200, PAGE_TAG_LEAF, 2, points), b = MakePage(200, PAGE_TAG_LEAF, 2, {});
    ASSERT_EQ(
        SplitPatternLeafPage(&record, CQuarnix::PATTERN2D, CQuarnix::MULTI_ENTRY, a.data(), b.data(), 2), 0u);
    std::vector<Entry> after = ReadEntries(a, 12, 2), fromB = ReadEntries(b, 12, 2);
    EXPECT_EQ(after.size(), 4u);
    EXPECT_EQ(fromB.size(), 4u);
    after.insert(after.end(), fromB.begin(), fromB.end());
    for (const Entry& e : after) {
        const int32_t i = static_cast<int32_t>(e.pointer - 7000);
        EXPECT_EQ(e.key, (std::vector<int32_t>{i * 100, -i, i % 3}));
    }

    std::vector<Entry> intervals;
    const uint64_t base = 1ull << 63;
    for (uint64_t i = 0; i < 4; ++i) {
        // Low intervals have pointers 1 to 4 and high ones 11 to 14, so the limit of 11 used below
        // tells them apart.
        Entry low{std::vector<int32_t>(4), i + 1}, high{std::vector<int32_t>(4), i + 11};
        // Read as signed numbers, the high values would be negative and sort before the low ones.
        const uint64_t lowValues[2] = {i, i + 1}, highValues[2] = {base + i, base + i + 1};
        std::memcpy(low.key.data(), lowValues, 16);
        std::memcpy(high.key.data(), highValues, 16);
        intervals.push_back(low);
        intervals.push_back(high);
    }
    a = MakePage(256, PAGE_TAG_LEAF, 3, intervals);
    b = MakePage(256, PAGE_TAG_LEAF, 3, {});
    ASSERT_EQ(SplitTemporalPage(&record, a.data(), b.data(), 3, 16), 0u);
    for (const auto* page : {&a, &b}) {
        const std::vector<Entry> entries = ReadEntries(*page, 16, 3);
        ASSERT_EQ(entries.size(), 4u);
        const bool low = entries[0].pointer < 11;
        for (const Entry& e : entries) EXPECT_EQ(e.pointer < 11, low);
    }
}

// The failures leave both pages as they were; two entries end one on each page.
TEST(SpatialSplit, RefusesWhatItCannotSplit) {
    MetaData record;
    const std::vector<Entry> one = {{{1, 1, 2, 2}, 1}};
    struct Case {
        const char* what;
        std::vector<uint8_t> a, b;
    } cases[] = {
        {"one entry in all", MakePage(128, PAGE_TAG_LEAF, 2, one), MakePage(128, PAGE_TAG_LEAF, 2, {})},
        {"tags differ", MakePage(128, PAGE_TAG_LEAF, 2, one), MakePage(128, PAGE_TAG_INTERNAL, 2, one)},
        {"entries overrun the page", MakePage(128, PAGE_TAG_LEAF, 2, one),
         MakePage(40, PAGE_TAG_LEAF, 2, one)},
    };
    // Byte 6 is the low byte of the entry count. Three entries of 16 + 4 bytes would need 8 + 60 =
    // 68 bytes. The temporal call below reads the same page with 8-byte keys, and 8 + 3 x 12 = 44
    // still exceeds 40.
    cases[2].b[6] = 3; // three entries claimed on a page of 40 bytes
    for (Case& c : cases) {
        // Copies taken before the call, to show that a refused split has written nothing to either
        // page.
        const std::vector<uint8_t> a = c.a, b = c.b;
        EXPECT_EQ(SplitSpatialPage(&record, c.a.data(), c.b.data(), 2, 16), EngineResult(ENGINE_UNCLASSIFIED))
            << c.what;
        EXPECT_EQ(c.a, a) << c.what;
        EXPECT_EQ(c.b, b) << c.what;
        // The temporal routine reports the same three cases with a code of its own and not with
        // the engine result of the spatial one.
        EXPECT_EQ(SplitTemporalPage(&record, c.a.data(), c.b.data(), 2, 8), 59u) << c.what;
    }
    // The groups would not fit: eight entries onto a page that holds two.
    std::vector<Entry> eight;
    for (int32_t i = 0; i < 8; ++i) eight.push_back({{i, i, i, i}, static_cast<uint64_t>(i + 1)});
    // The big page is exactly full, and the small one has 8 + 2 x 20 = 48 bytes. A balanced split
    // would put four entries on it, which takes 88.
    std::vector<uint8_t> big = MakePage(8 + 8 * 20, PAGE_TAG_LEAF, 2, eight),
                         small = MakePage(48, PAGE_TAG_LEAF, 2, {});
    const std::vector<uint8_t> bigBefore = big;
    EXPECT_EQ(SplitSpatialPage(&record, big.data(), small.data(), 2, 16), EngineResult(ENGINE_UNCLASSIFIED));
    EXPECT_EQ(big, bigBefore);

    // The smallest pool that can be split: with two entries, each page must end up with one.
    std::vector<uint8_t> a = MakePage(128, PAGE_TAG_LEAF, 2, {{{1, 1, 2, 2}, 1}, {{5, 5, 6, 6}, 2}});
    std::vector<uint8_t> b = MakePage(128, PAGE_TAG_LEAF, 2, {});
    ASSERT_EQ(SplitSpatialPage(&record, a.data(), b.data(), 2, 16), 0u);
    EXPECT_EQ(le::Get<uint16_t>(a.data() + 6), 1);
    EXPECT_EQ(le::Get<uint16_t>(b.data() + 6), 1);
}

TEST(SpatialPage, CoveringKeys) {
    const std::vector<uint8_t> boxes =
        MakePage(128, PAGE_TAG_LEAF, 2, {{{-5, 3, 0, 7}, 1}, {{-2, -9, 4, 1}, 2}, {{0, 0, 0, 0}, 3}});
    int32_t box[6] = {1, 1, 1, 1, 1, 1};
    ComputePageBoundingBox(boxes.data(), reinterpret_cast<uint8_t*>(box), 16);
    // The bounds come from different boxes: -5 from the first, -9 and 4 from the second, 7 from
    // the first again. Copying any single key would not pass.
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{-5, -9, 4, 7}));
    // The array still holds the previous result, so the zeros must have been written by this call:
    // an empty page gives a box of zeros.
    ComputePageBoundingBox(MakePage(128, PAGE_TAG_LEAF, 2, {}).data(), reinterpret_cast<uint8_t*>(box), 16);
    EXPECT_EQ(std::vector<int32_t>(box, box + 4), (std::vector<int32_t>{0, 0, 0, 0}));

    std::vector<Entry> intervals(2, Entry{std::vector<int32_t>(4), 0});
    // The first interval starts at 2^63 and the second at 5. Compared as signed numbers, 2^63
    // would be the smaller start and 6 the larger end; the expected 5 and 2^63 + 9 need an
    // unsigned comparison.
    const uint64_t values[4] = {1ull << 63, (1ull << 63) + 9, 5, 6};
    std::memcpy(intervals[0].key.data(), values, 16);
    std::memcpy(intervals[1].key.data(), values + 2, 16);
    uint64_t interval[2];
    ComputePageInterval(MakePage(128, PAGE_TAG_LEAF, 3, intervals).data(),
                        reinterpret_cast<uint8_t*>(interval), 16);
    EXPECT_EQ(interval[0], 5u);
    EXPECT_EQ(interval[1], (1ull << 63) + 9);
    uint32_t dates[2];
    ComputePageInterval(
        MakePage(128, PAGE_TAG_LEAF, 2, {{{7, 9}, 1}, {{int32_t(0x80000000u), int32_t(0x90000000u)}, 2}})
            .data(),
        reinterpret_cast<uint8_t*>(dates), 8);
    EXPECT_EQ(dates[0], 7u);
    // The same check for 32-bit bounds: 0x90000000 is negative as a signed word, yet it must win
    // over 9 as the end.
    EXPECT_EQ(dates[1], 0x90000000u);

    const std::vector<uint8_t> points =
        MakePage(128, PAGE_TAG_LEAF, 2, {{{4, -1, 2, 99}, 1}, {{-3, 8, 2, -99}, 2}, {{0, 0, 5, 7}, 3}});
    ComputePatternBoundingBox(CQuarnix::PATTERN3D, CQuarnix::MULTI_ENTRY, points.data(),
                              reinterpret_cast<uint8_t*>(box));
    // Each point has a fourth word, its row (99, -99 and 7). None of them may reach the result,
    // which holds three lower and three upper bounds.
    EXPECT_EQ(std::vector<int32_t>(box, box + 6), (std::vector<int32_t>{-3, -1, 2, 4, 8, 5}));
}

TEST(SpatialPage, CombinationWaste) {
    // The key size is taken from the first vector, so both must have the same length: four words
    // for a flat box, six for a solid one.
    auto waste = [](std::vector<int32_t> a, std::vector<int32_t> b) {
        return BoxCombinationWaste(reinterpret_cast<const uint8_t*>(a.data()),
                                   reinterpret_cast<const uint8_t*>(b.data()),
                                   static_cast<uint32_t>(a.size() * 4));
    };
    // The waste is twice the common volume less both volumes, with bounds counted inclusively.
    // Here each side is 3 long, so 2 x 9 - 9 - 9 = 0.
    EXPECT_EQ(waste({1, 2, 3, 4}, {1, 2, 3, 4}), 0);
    // Common box 0..3 x 0..0 (4), boxes of 1 each: 2 x 4 - 1 - 1.
    EXPECT_EQ(waste({0, 0, 0, 0}, {3, 0, 3, 0}), 6);
    EXPECT_EQ(waste({0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}), 0);
    // Extents of the full i32 range wrap to 0 (32-bit arithmetic), without overflow faults.
    EXPECT_EQ(waste({INT32_MIN, 0, INT32_MAX, 0}, {0, 0, 0, 0}), -1);
    const uint64_t ea = (1ull << 31) + 1, eb = 1ull << 31; // the common box spans all: volume 0
    // Twice the common volume is 0, so only the two cubes remain, and they wrap at 64 bits. The
    // cube of 2^31 leaves 0 and that of 2^31 + 1 leaves 3 x 2^62 + 3 x 2^31 + 1. The negated sum
    // is the positive number 2^62 - 3 x 2^31 - 1, so the expected value is computed in unsigned
    // arithmetic and converted at the end.
    EXPECT_EQ(waste({INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, 0}, {0, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX}),
              static_cast<int64_t>(0 - ea * ea * ea - eb * eb * eb));
}

TEST(SpatialPage, RemoveEntryMovesTheLast) {
    const std::vector<Entry> entries = {{{1, 1, 1, 1}, 11}, {{2, 2, 2, 2}, 12}, {{3, 3, 3, 3}, 13}};
    // On a leaf these widths give 4-byte and 8-byte pointers, so both pointer layouts are covered.
    for (uint32_t idWidth : {2u, 3u}) {
        std::vector<uint8_t> page = MakePage(128, PAGE_TAG_LEAF, idWidth, entries);
        RemovePageEntry(page.data(), idWidth, 0, 16);
        // The last entry fills the hole at index 0 and the middle one stays, so removal does not
        // keep the order. Code that removes while walking a page must look at the same index
        // again.
        EXPECT_EQ(ReadEntries(page, 16, idWidth), (std::vector<Entry>{entries[2], entries[1]}));
        // Index 1 is now the last entry, so nothing has to move into its place; the count drops,
        // and the freed bytes must be zeroed as the gap check below shows.
        RemovePageEntry(page.data(), idWidth, 1, 16);
        EXPECT_EQ(ReadEntries(page, 16, idWidth), (std::vector<Entry>{entries[2]}));
        EXPECT_TRUE(GapIsZero(page, 16, idWidth));
        RemovePageEntry(page.data(), idWidth, 5, 16); // no such entry: nothing happens
        EXPECT_EQ(le::Get<uint16_t>(page.data() + 6), 1);
    }
}

} // namespace
