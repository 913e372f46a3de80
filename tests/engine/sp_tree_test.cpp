// Spatial, temporal and pattern trees in real index and memory files: insertion, exact finding,
// removal, purging and searching against brute force, with a checker of every page and of the
// files' space.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/keytree.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;
using Bytes = std::vector<uint8_t>;

// ----- Tables ----------------------------------------------------------------------------------

enum class Config { RECT, CUBE, DATE, FILETIME, PATTERN2D, PATTERN3D, PATTERN2D_ROWS, PATTERN3D_ROWS };

// Works only because the enum lists the four pattern configurations last. A new configuration that
// isn't a pattern must go before PATTERN2D. The enum's order is also the index into the name table
// of CaseName, so the two must change together.
bool IsPattern(Config c) {
    return c >= Config::PATTERN2D;
}
bool HasRows(Config c) {
    return c == Config::PATTERN2D_ROWS || c == Config::PATTERN3D_ROWS;
}
// Gives 0 for the two interval configurations. The functions below that use the count for key
// layout therefore deal with DATE and FILETIME first and return, so no box loop ever runs over
// zero dimensions.
uint32_t Dims(Config c) {
    switch (c) {
        case Config::RECT:
        case Config::PATTERN2D:
        case Config::PATTERN2D_ROWS:
            return 2;
        case Config::CUBE:
        case Config::PATTERN3D:
        case Config::PATTERN3D_ROWS:
            return 3;
        default:
            return 0;
    }
}
// Bytes of a leaf key and of an internal key.
uint32_t LeafKeySize(Config c) {
    // Boxes take two corners of 32-bit coordinates (2 * 2 * 4 = 16 bytes for RECT), and intervals
    // take two bounds. A pattern leaf key is a single point, followed by a 4-byte row number when
    // the pattern sits in a sub-table: PATTERN2D gives 8 bytes, PATTERN3D_ROWS gives 4 * 3 + 4 =
    // 16.
    switch (c) {
        case Config::RECT:
            return 16;
        case Config::CUBE:
            return 24;
        case Config::DATE:
            return 8;
        case Config::FILETIME:
            return 16;
        default:
            return 4 * Dims(c) + (HasRows(c) ? 4 : 0);
    }
}
uint32_t KeySize(Config c) {
    // In a pattern tree the two page kinds have different keys: leaves hold points, internal pages
    // hold boxes around them. PATTERN2D_ROWS thus has 12-byte leaf keys (x, y, row) and 16-byte
    // internal keys, as the row number takes no part in the covering box. In the other trees both
    // sizes are equal.
    return IsPattern(c) ? 8 * Dims(c) : LeafKeySize(c);
}

// The schema block of a table with one index of the configuration (one allocation, as the table
// frees it).  Pattern tables: a top-level pattern field, or a SUB_TABLE of (INT32, pattern).
Q::Schema* MakeSchema(Config c, bool wide) {
    // The block is laid out as schema, four fields, one index, two segments. The pointers set
    // below step over exactly these counts, so a fifth field or a second index needs a change both
    // here and in the pointer arithmetic. Zeroed memory leaves each member that isn't assigned at
    // 0 or null.
    const size_t size = sizeof(Q::Schema) + 4 * sizeof(Q::SchemaField) + sizeof(Q::SchemaIndex) +
                        2 * sizeof(Q::SchemaSegment);
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    auto* schema = reinterpret_cast<Q::Schema*>(block);
    schema->fields = reinterpret_cast<Q::SchemaField*>(block + sizeof(Q::Schema));
    schema->indexes = reinterpret_cast<Q::SchemaIndex*>(schema->fields + 4);
    auto* segments = reinterpret_cast<Q::SchemaSegment*>(schema->indexes + 1);
    schema->flags = wide ? Q::USE_64BIT_OBJECT_IDS : 0;
    schema->indexTotal = 1;
    Q::SchemaIndex& index = schema->indexes[0];
    index.segments = segments;
    index.segmentTotal = 1;
    Q::SchemaField* f = schema->fields;
    const uint32_t patternType = Dims(c) == 2 ? Q::PATTERN2D : Q::PATTERN3D;
    switch (c) {
        case Config::RECT:
        case Config::CUBE:
            schema->fieldTotal = schema->nestedFieldTotal = 1;
            f[0] = {c == Config::RECT ? uint32_t(Q::RECT) : uint32_t(Q::CUBE),
                    0,
                    KeySize(c),
                    0,
                    0,
                    u"box",
                    nullptr};
            index.type = Q::S_TREE;
            // The index length is counted in 32-bit words, not bytes: 16 / 4 = 4 for RECT and 24 /
            // 4 = 6 for CUBE.
            index.length = KeySize(c) / 4;
            segments[0] = {0, 0};
            break;
        case Config::DATE:
        case Config::FILETIME: {
            const uint32_t type = c == Config::DATE ? Q::DATE : Q::FILETIME,
                           bytes = c == Config::DATE ? 4 : 8;
            // Start and finish are separate fields lying next to each other, and the index joins
            // them through two segments. Its length in words is 2 * bytes / 4, hence bytes / 2: 2
            // for DATE and 4 for FILETIME.
            schema->fieldTotal = schema->nestedFieldTotal = 2;
            f[0] = {type, 0, bytes, 0, 0, u"start", nullptr};
            f[1] = {type, bytes, bytes, 0, 0, u"finish", nullptr};
            index.type = Q::T_TREE;
            index.length = bytes / 2;
            index.segmentTotal = 2;
            segments[0] = {0, 0};
            segments[1] = {1, 0};
            break;
        }
        case Config::PATTERN2D:
        case Config::PATTERN3D:
            schema->fieldTotal = schema->nestedFieldTotal = 1;
            f[0] = {patternType, 0, 4, 0, 0, u"points", nullptr};
            index.type = Q::PATTERN;
            index.flags = Q::COMMIT_MAINTAINED;
            index.length = LeafKeySize(c) / 4;
            segments[0] = {0, 0};
            break;
        default:
            // One field is at the top level, but three are counted with the nested ones. The two
            // children follow their parent in the same array, which is why the parent points to f
            // + 1 and the segment names field 2. The pattern's offset of 4 is relative to a row
            // and skips the INT32 tag; PatternObject writes its rows in this layout.
            schema->fieldTotal = 1;
            schema->nestedFieldTotal = 3;
            f[0] = {Q::SUB_TABLE, 0, 4, 2, 2, u"rows", f + 1};
            f[1] = {Q::INT32, 0, 4, 0, 0, u"tag", nullptr};
            f[2] = {patternType, 4, 4, 0, 0, u"points", nullptr};
            index.type = Q::PATTERN;
            index.flags = Q::COMMIT_MAINTAINED | Q::MULTI_ENTRY;
            index.length = LeafKeySize(c) / 4;
            segments[0] = {2, 0};
            break;
    }
    return schema;
}

std::u16string U16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Together with the process ID this gives each table its own file names, so benches alive at the
// same time, or test processes running side by side, don't share files in /tmp.
int g_tableNumber = 0;

// One table with one index, its index file made by hand (header, page size G) and its memory
// file opened by the engine, and one page manager.
class Bench {
public:
    // The order of the steps matters: the manager is built on the record and the table, opening
    // the memory file needs the manager, and the headers can be attached only once both files
    // exist and both page sizes are set.
    Bench(Config c, bool wide, uint32_t indexPageSize, uint32_t memoryPageSize) : config(c), wide(wide) {
        record.transactionNumber = 7;
        table = std::make_unique<Table>(1);
        table->schema = MakeSchema(c, wide);
        // Every object starts with two bytes and its ID, so the header takes 2 + 8 = 10 bytes with
        // 64-bit IDs and 2 + 4 = 6 with 32-bit ones. PatternObject builds its objects to the same
        // rule.
        const uint32_t header = wide ? 10 : 6;
        if (IsPattern(c)) {
            // A pattern is of variable length, so the smallest object is the header plus the
            // 4-byte length word of an empty value. Box and interval tables have no variable part,
            // and there the offset and the minimum length coincide at the end of the key.
            table->variableOffset = header;
            table->minimumLength = header + 4;
            table->firstVariableField = 0;
        } else {
            table->variableOffset = table->minimumLength = header + KeySize(c);
        }
        const std::u16string name =
            U16("quarn_sp_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++g_tableNumber));
        const std::u16string folder = u"/tmp/";
        // Name and folder share one zeroed block. The two extra characters are their terminators:
        // the name ends at name.size() and the folder starts one character later. The folder
        // pointer therefore points into the name's block and must not be freed by itself.
        auto* buffer = static_cast<char16_t*>(std::calloc(name.size() + folder.size() + 2, sizeof(char16_t)));
        std::memcpy(buffer, name.data(), name.size() * 2);
        std::memcpy(buffer + name.size() + 1, folder.data(), folder.size() * 2);
        table->name = buffer;
        table->indexFolder = buffer + name.size() + 1;
        indexPath = folder + name + u".qsi";
        memoryPath = folder + name + u".qsm";

        // The index file: header, zero roots, header area of one page.
        table->indexFile =
            CreateFileW(indexPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_ALWAYS, 0, nullptr);
        std::memcpy(ih.magic, "QRNI", 4);
        ih.versionMajor = 1;
        ih.indexCount = 1;
        ih.pageSize = indexPageSize;
        // The header area is a whole number of index pages and at least 96 bytes long. With pages
        // of 64 bytes the loop takes one step to 128; with pages of 104 bytes it takes none.
        // CheckAll counts this area as the region at offset 0, so tree pages and free blocks must
        // begin right behind it.
        uint64_t area = indexPageSize;
        while (area < 96) area += indexPageSize;
        ih.fileEnd = indexArea = area;
        // The header is copied over the front of a zeroed area, so all that follows it, including
        // the root of the index, starts as 0. A root of 0 stands for an empty tree throughout
        // these tests.
        Bytes zeros(area, 0);
        std::memcpy(zeros.data(), &ih, sizeof ih);
        EXPECT_EQ(WriteFileAt(table->indexFile, 0, zeros.data(), static_cast<uint32_t>(area)), 0u);

        manager = std::make_unique<AtomicManager>(&record, table.get());
        EXPECT_EQ(OpenMemoryFile(table.get(), manager.get(), &mh), 0u);
        // The page size is set after opening, since the open call is handed the same header copy,
        // and before AttachBoth passes that copy to the manager. The order keeps the test's small
        // page size in force for the trees.
        mh.pageSize = memoryPageSize;
        memoryArea = MemoryHeaderArea(1);
        AttachBoth();
    }
    ~Bench() {
        // The manager was built with a pointer to the table, so it goes first. The files are
        // deleted last, after the table that carries their handles is gone.
        manager.reset();
        table.reset();
        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
    }

    void AttachIndexOnly() {
        // Without a memory file the manager works on the index file alone. The flag is remembered
        // because SettleIndex attaches again and must restore the same mode. Tests that count
        // changed index pages through indexPageCount keep both files attached instead.
        manager->Attach(table->indexFile, &ih, INVALID_HANDLE_VALUE, nullptr);
        indexOnly = true;
    }
    void AttachBoth() {
        manager->Attach(table->indexFile, &ih, table->memoryFile, &mh);
        indexOnly = false;
    }

    // Makes the manager's index-file work the file's state: changed pages (shadows) in place,
    // the free chain's headers, first free and end into the header copy.
    void SettleIndex() {
        ASSERT_EQ(manager->FlushIndexPages(), 0u); // written-back pages reach their shadows
        // In this list a page's key is its offset in the index file, and its shadow is the offset
        // of the changed copy in the memory file. Copying the shadow over the original makes the
        // index file current, so the manager can start afresh from it.
        for (auto* page = AtomicManager::Page::First(manager->indexPages); page;
             page = AtomicManager::Page::Next(manager->indexPages, page)) {
            Bytes image(page->length);
            ASSERT_EQ(ReadFileAt(table->memoryFile, page->shadow, image.data(), page->length), 0u);
            ASSERT_EQ(WriteFileAt(table->indexFile, page->key, image.data(), page->length), 0u);
        }
        ASSERT_EQ(WriteFreeList(&record, table->indexFile, manager->indexFreeChain, false), 0u);
        // First free block and file end must be in the header copy before the attach below,
        // because that copy is what the manager is given. With the old values, blocks freed or
        // appended since the last attach would be lost to the space accounting.
        ih.firstFree = manager->indexFirstFree;
        ih.fileEnd = manager->indexEnd;
        if (indexOnly)
            AttachIndexOnly();
        else
            AttachBoth();
    }
    // Commits the memory file's held pages and free chain.
    void CommitMemory() {
        // After the commit, part of the header copy is cleared and the same copy is attached
        // again, so the checks that follow a commit run on what the manager takes up anew and not
        // on the pages it held before.
        ASSERT_EQ(manager->CommitPages(&mh), 0u);
        std::memset(reinterpret_cast<uint8_t*>(&mh) + 32, 0, 48);
        AttachBoth();
    }

    // Both functions give references into the manager, so a caller that reads the root after a
    // change sees the new value. The index tree uses slot 0 and the memory tree slot 1. Copy the
    // value, as the tests do, to compare a root before and after a change.
    uint64_t& IndexRoot() { return manager->indexRoots[0]; }
    uint64_t& MemoryRoot() { return manager->roots[1]; }

    Config config;
    bool wide;
    bool indexOnly = false;
    // Declared ahead of the table and the manager, so that it outlives both: members are destroyed
    // in reverse order, and the manager keeps working with this record. Tests also read the
    // engine's error text from it.
    MetaData record;
    std::unique_ptr<Table> table;
    std::unique_ptr<AtomicManager> manager;
    IndexFileHeader_tag ih{};
    MemoryFileHeader_tag mh{};
    uint64_t indexArea = 0, memoryArea = 0;
    std::u16string indexPath, memoryPath;
};

// ----- Keys and brute force --------------------------------------------------------------------

struct TreeItem {
    // The comparison orders keys by their raw bytes, which isn't the numeric order of
    // little-endian coordinates. That is enough for its one use: sorting two lists in the same way
    // so that they can be compared as multisets, with repeated entries kept.
    Bytes key; // leaf key
    uint64_t id;
    bool operator<(const TreeItem& o) const { return std::tie(key, id) < std::tie(o.key, o.id); }
    bool operator==(const TreeItem& o) const { return key == o.key && id == o.id; }
};

int32_t I32(const uint8_t* p) {
    return le::Get<int32_t>(p);
}

// Whether a leaf key overlaps a search key (a point: lies inside the search box).
bool KeyOverlaps(Config c, const Bytes& key, const Bytes& search) {
    // Bounds are closed, so touching counts as overlap: [100, 105] meets the search [105, 110] but
    // not [106, 109]. Dates and times are read as unsigned, so values from the upper half of the
    // range sort after the others and not before them.
    if (c == Config::DATE || c == Config::FILETIME) {
        const bool w = c == Config::FILETIME;
        auto get = [&](const Bytes& b, int i) -> uint64_t {
            return w ? le::Get<uint64_t>(b.data() + 8 * i) : le::Get<uint32_t>(b.data() + 4 * i);
        };
        return get(key, 0) <= get(search, 1) && get(search, 0) <= get(key, 1);
    }
    const uint32_t d = Dims(c);
    // Two boxes overlap when their ranges overlap on every axis, so the first axis that fails
    // decides. The box {10, 10, 20, 20} misses the search {25, 30, 30, 40} on x already, as 25 >
    // 20. A pattern key is a point and serves as its own high corner; a row number behind it is
    // never read.
    for (uint32_t k = 0; k < d; ++k) {
        const int32_t low = I32(key.data() + 4 * k);
        const int32_t high = IsPattern(c) ? low : I32(key.data() + 4 * (d + k));
        if (low > I32(search.data() + 4 * (d + k)) || I32(search.data() + 4 * k) > high) return false;
    }
    return true;
}

// The covering key of leaf keys or of internal keys, computed independently of the engine.
Bytes CoverOf(Config c, const std::vector<Bytes>& keys, bool leaf) {
    if (c == Config::DATE || c == Config::FILETIME) {
        const bool w = c == Config::FILETIME;
        // The limits start inverted, so the first key sets both of them. An empty list would leave
        // them inverted, which is why CheckTree asks for a cover only when the page has entries.
        // Example: [100, 105] and [110, 115] give [100, 115].
        uint64_t lo = ~0ull, hi = 0;
        for (const Bytes& k : keys) {
            lo = std::min<uint64_t>(lo, w ? le::Get<uint64_t>(k.data()) : le::Get<uint32_t>(k.data()));
            hi =
                std::max<uint64_t>(hi, w ? le::Get<uint64_t>(k.data() + 8) : le::Get<uint32_t>(k.data() + 4));
        }
        Bytes out(KeySize(c));
        if (w) {
            le::Put<uint64_t>(out.data(), lo);
            le::Put<uint64_t>(out.data() + 8, hi);
        } else {
            le::Put<uint32_t>(out.data(), static_cast<uint32_t>(lo));
            le::Put<uint32_t>(out.data() + 4, static_cast<uint32_t>(hi));
        }
        return out;
    }
    const uint32_t d = Dims(c);
    // Leaf points have no second corner, so the maximum is taken over the same coordinates as the
    // minimum. The points (1, 5) and (3, 2) give the box {1, 2, 3, 5}. On internal pages the keys
    // are boxes already, and the high corner is read from behind the low one.
    const bool point = leaf && IsPattern(c);
    std::vector<int32_t> lo(d, INT32_MAX), hi(d, INT32_MIN);
    for (const Bytes& k : keys)
        for (uint32_t a = 0; a < d; ++a) {
            lo[a] = std::min(lo[a], I32(k.data() + 4 * a));
            hi[a] = std::max(hi[a], I32(k.data() + 4 * (point ? a : d + a)));
        }
    Bytes out(8 * d);
    for (uint32_t a = 0; a < d; ++a) {
        le::Put<int32_t>(out.data() + 4 * a, lo[a]);
        le::Put<int32_t>(out.data() + 4 * (d + a), hi[a]);
    }
    return out;
}

class KeyMaker {
public:
    // The generator is public because the random test draws its own choices from it as well. One
    // seed then fixes both the keys and the order of the operations, and a failing round can be
    // repeated.
    KeyMaker(Config c, uint64_t seed) : config(c), random(seed) {}

    // One value in ten lies at an edge of the 32-bit range, where sums and areas are prone to
    // overflow, and one in ten is arbitrary. The rest fall into -2000 to 1999, close enough
    // together for boxes to overlap and for searches to hit something.
    int32_t Coordinate() {
        switch (random() % 10) {
            case 0: {
                static const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX};
                return edges[random() % 4];
            }
            case 1:
                return static_cast<int32_t>(random());
            default:
                return static_cast<int32_t>(random() % 4000) - 2000;
        }
    }
    // Three of five instants fall within a million ticks of one base, so that intervals meet. One
    // in five is at or above 2^63, where a signed comparison would put it before all the others,
    // and one in five is any 64-bit value.
    uint64_t Instant() {
        switch (random() % 5) {
            case 0:
                return (1ull << 63) + random() % 1000000; // at or above 2^63
            case 1:
                return random();
            default:
                return 130000000000000000ull + random() % 1000000;
        }
    }
    // The same mixture as Instant for 32-bit days: one in six has the top bit set, one in six is
    // arbitrary, and four in six fall into a range of 3000 days.
    uint32_t Day() {
        switch (random() % 6) {
            case 0:
                return 0x80000000u + static_cast<uint32_t>(random() % 1000);
            case 1:
                return static_cast<uint32_t>(random());
            default:
                return 150000 + static_cast<uint32_t>(random() % 3000);
        }
    }

    // A leaf key; `search` makes a wider search key for the configuration.
    Bytes Make(bool search = false) {
        Bytes out;
        if (config == Config::DATE) {
            // Adding the length can wrap around at 32 bits, and the swap then restores start <=
            // finish. For a = 0xFFFFFFFE and a length of 5, b becomes 3 and the key is [3,
            // 0xFFFFFFFE], a very long interval that is still valid. FILETIME keys below follow
            // the same scheme at 64 bits.
            uint32_t a = Day(), b = search ? a + static_cast<uint32_t>(random() % 400) : a + random() % 30;
            if (b < a) std::swap(a, b);
            out.resize(8);
            le::Put<uint32_t>(out.data(), a);
            le::Put<uint32_t>(out.data() + 4, b);
            return out;
        }
        if (config == Config::FILETIME) {
            uint64_t a = Instant(), b = a + random() % (search ? 300000 : 20000);
            if (b < a) std::swap(a, b);
            out.resize(16);
            le::Put<uint64_t>(out.data(), a);
            le::Put<uint64_t>(out.data() + 8, b);
            return out;
        }
        const uint32_t d = Dims(config);
        // A pattern entry is a bare point, with a row number from 0 to 3 if the table has rows.
        // Only a search key for a pattern goes on to the box code, since patterns are searched
        // with boxes.
        if (IsPattern(config) && !search) {
            out.resize(LeafKeySize(config));
            for (uint32_t k = 0; k < d; ++k) le::Put<int32_t>(out.data() + 4 * k, Coordinate());
            if (HasRows(config)) le::Put<int32_t>(out.data() + 4 * d, static_cast<int32_t>(random() % 4));
            return out;
        }
        out.resize(8 * d);
        for (uint32_t k = 0; k < d; ++k) {
            int32_t a = Coordinate();
            // The remainder makes the side 0 to span - 1 long. Most entries are small, but one
            // side in eight may reach 2999, so some boxes stretch over many others and the covers
            // of neighbouring pages overlap. Searches then have to go down several branches.
            const int64_t span = search ? 600 : (random() % 8 == 0 ? 3000 : 40);
            // The sum is formed in 64 bits and clamped, since a coordinate near the upper edge
            // would overflow: INT32_MAX - 1 plus 30 becomes INT32_MAX.
            int32_t b = static_cast<int32_t>(
                std::clamp<int64_t>(int64_t{a} + int64_t(random() % span), INT32_MIN, INT32_MAX));
            if (random() % 50 == 0) b = INT32_MAX;
            if (b < a) std::swap(a, b);
            le::Put<int32_t>(out.data() + 4 * k, a);
            le::Put<int32_t>(out.data() + 4 * (d + k), b);
        }
        return out;
    }

    Config config;
    std::mt19937_64 random;
};

// ----- Checkers --------------------------------------------------------------------------------

struct Region {
    // A range of bytes in one of the files. Tree pages, free blocks and the header area are all
    // gathered in this form so that CheckSpace can lay them side by side; the text only labels a
    // region in a failure message.
    uint64_t offset;
    uint64_t size;
    const char* what;
};

// Walks one tree through the page manager and checks every page: tag, length within
// [A, A + 32), entries within the page, zero gap, no empty page but an empty root, all leaves
// at one depth, every internal key the exact cover of its child.  Collects the leaf entries and
// the pages.
::testing::AssertionResult CheckTree(Bench& b, bool memory, std::vector<TreeItem>* items,
                                     std::vector<Region>* pages, int* height = nullptr) {
    // Each page is laid out as a 4-byte length, a 2-byte tag, a 2-byte count, the keys from byte 8
    // upwards and the pointers from the end downwards, with the gap in between. The walk is depth
    // first and records a page before its children, so pages[0] is the root. Results are appended,
    // so a caller that checks twice must clear its vectors.
    const Config c = b.config;
    const uint64_t root = memory ? b.MemoryRoot() : b.IndexRoot();
    // An empty tree passes with nothing collected, and the height isn't written; callers set it to
    // 0 beforehand.
    if (root == 0) return ::testing::AssertionSuccess();
    const uint32_t pageBytes =
        spatial_tree::PageBytes(memory ? b.mh.pageSize : b.ih.pageSize, LeafKeySize(c));
    const uint32_t w = b.wide ? 8 : 4;
    int leafDepth = -1;
    std::function<::testing::AssertionResult(uint64_t, int, Bytes*)> walk =
        [&](uint64_t offset, int depth, Bytes* cover) -> ::testing::AssertionResult {
        // No tree in these tests comes near this depth. The limit ends the recursion with a
        // failure if a child pointer leads back to a page above it.
        if (depth > 40) return ::testing::AssertionFailure() << "too deep";
        // The buffer belongs to this level of the recursion, and the image is copied into a vector
        // below. Reading the children can therefore not disturb the keys and pointers that the
        // loop still needs.
        spatial_tree::PageBuffer buffer;
        uint8_t* image = nullptr;
        if (uint64_t r = b.manager->ReadPage(memory, offset, &image, &buffer.data, &buffer.capacity))
            return ::testing::AssertionFailure() << "read " << std::hex << r;
        const uint32_t length = le::Get<uint32_t>(image);
        const Bytes page(image, image + length);
        const uint16_t tag = le::Get<uint16_t>(page.data() + 4);
        const uint32_t count = le::Get<uint16_t>(page.data() + 6);
        const bool leaf = tag == PAGE_TAG_LEAF;
        if (!leaf && tag != PAGE_TAG_INTERNAL) return ::testing::AssertionFailure() << "tag at " << offset;
        if (length < pageBytes || length >= pageBytes + 32)
            return ::testing::AssertionFailure() << "page length " << length << " for A " << pageBytes;
        // Leaf pointers are object IDs of 4 or 8 bytes, depending on the table. Pointers on
        // internal pages are file offsets and take 8 bytes in either case.
        const uint32_t ks = leaf ? LeafKeySize(c) : KeySize(c), pw = leaf ? w : 8;
        // This must hold before the loops below index into the page by count, or they would run
        // past its end. A page of 208 bytes with 20-byte entries takes 10 of them, as 10 * 20 + 8
        // = 208; an eleventh is reported as overfull.
        if (uint64_t{count} * (ks + pw) + 8 > length) return ::testing::AssertionFailure() << "overfull";
        if (count == 0 && depth > 0) return ::testing::AssertionFailure() << "empty non-root page";
        if (count == 0 && !leaf) return ::testing::AssertionFailure() << "empty internal root";
        for (uint32_t i = 8 + count * ks; i < length - count * pw; ++i)
            if (page[i] != 0) return ::testing::AssertionFailure() << "gap not zero at " << offset;
        pages->push_back({offset, length, "page"});
        std::vector<Bytes> keys;
        for (uint32_t i = 0; i < count; ++i) {
            Bytes key(page.begin() + 8 + i * ks, page.begin() + 8 + (i + 1) * ks);
            // Pointers are stored back to front: entry 0 owns the last pw bytes of the page, entry
            // 1 the ones before. Keys and pointers grow towards each other.
            const uint8_t* at = page.data() + length - (i + 1) * pw;
            const uint64_t pointer = pw == 4 ? le::Get<uint32_t>(at) : le::Get<uint64_t>(at);
            keys.push_back(key);
            if (leaf) {
                items->push_back({key, pointer});
            } else {
                // The child computes its cover from its own entries, and it must equal the
                // parent's key byte for byte. A key that is too small would hide entries from
                // searches. One that is too large would still find them but send searches into
                // pages for nothing, so plain searching wouldn't reveal it.
                Bytes childCover;
                if (auto r = walk(pointer, depth + 1, &childCover); !r) return r;
                if (childCover != key)
                    return ::testing::AssertionFailure() << "inexact parent key at " << offset;
            }
        }
        if (leaf) {
            // The first leaf reached sets the depth that all later ones must match.
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth)
                return ::testing::AssertionFailure() << "leaves at depths " << leafDepth << ", " << depth;
        }
        if (count > 0) *cover = CoverOf(c, keys, leaf);
        return ::testing::AssertionSuccess();
    };
    Bytes cover;
    auto result = walk(root, 0, &cover);
    if (height) *height = leafDepth + 1;
    return result;
}

// The free blocks of a file: the manager's loaded chain, then the chain on disk.
std::vector<Region> FreeBlocks(HANDLE file, FreeChainNode* chain, uint64_t head) {
    // The loaded nodes are the front part of the chain, so the walk on disk goes on from the next
    // pointer of the last one, or from the head if none is loaded. On disk a free block starts
    // with its size in 4 bytes and has the offset of the next block at byte 8.
    std::vector<Region> out;
    uint64_t next = head;
    for (FreeChainNode* node = chain; node; node = node->next) {
        out.push_back({node->entry.offset, node->entry.size, "free"});
        next = node->entry.next;
    }
    // The guard ends the walk after 100000 blocks should the chain run in a circle. The blocks
    // collected twice then show up as an overlap in CheckSpace.
    for (int guard = 0; next != 0 && guard < 100000; ++guard) {
        uint8_t header[16];
        EXPECT_EQ(ReadFileAt(file, next, header, 16), 0u);
        out.push_back({next, le::Get<uint32_t>(header), "free"});
        next = le::Get<uint64_t>(header + 8);
    }
    return out;
}

// The regions must tile [0, end) exactly: nothing lost, nothing used twice.
::testing::AssertionResult CheckSpace(std::vector<Region> regions, uint64_t end) {
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.offset < b.offset; });
    // Holds the end of the space covered so far; after sorting, each region must start exactly
    // there. With regions {0, 128} and {128, 208} it stands at 336: a next region at 300 is an
    // overlap, one at 400 a gap.
    uint64_t at = 0;
    for (const Region& r : regions) {
        if (r.offset != at)
            return ::testing::AssertionFailure() << (r.offset < at ? "overlap" : "gap") << " at " << at
                                                 << " (" << r.what << " at " << r.offset << ")";
        at += r.size;
    }
    // Catches space lost at the tail, which no following region would show.
    if (at != end) return ::testing::AssertionFailure() << "regions end at " << at << ", file at " << end;
    return ::testing::AssertionSuccess();
}

// Checks one tree and its file's space; the tree's entries must be `expected`.
::testing::AssertionResult CheckAll(Bench& b, bool memory, std::vector<TreeItem> expected) {
    // The expected list is taken by value, because it is sorted here while callers go on using
    // their own order. Comparing sorted vectors instead of sets makes an entry that is stored
    // twice count twice.
    std::vector<TreeItem> items;
    std::vector<Region> regions;
    if (auto r = CheckTree(b, memory, &items, &regions); !r) return r;
    // The other tree of the file is checked for its space only (the memory file holds one).
    if (!memory) {
        std::sort(items.begin(), items.end());
        std::sort(expected.begin(), expected.end());
        if (items != expected)
            return ::testing::AssertionFailure()
                   << "index tree holds " << items.size() << " entries, expected " << expected.size();
        // Header area, tree pages and free blocks together must account for every byte up to the
        // manager's end of file. A page that was dropped without being freed, or freed while still
        // in use, fails here even if all entries are right.
        regions.push_back({0, b.indexArea, "header"});
        for (const Region& f :
             FreeBlocks(b.table->indexFile, b.manager->indexFreeChain, b.manager->indexFirstFree))
            regions.push_back(f);
        return CheckSpace(regions, b.manager->indexEnd);
    }
    std::sort(items.begin(), items.end());
    std::sort(expected.begin(), expected.end());
    if (items != expected)
        return ::testing::AssertionFailure()
               << "memory tree holds " << items.size() << " entries, expected " << expected.size();
    regions.push_back({0, b.memoryArea, "header"});
    for (const Region& f :
         FreeBlocks(b.table->memoryFile, b.manager->memoryFreeChain, b.manager->memoryFirstFree))
        regions.push_back(f);
    return CheckSpace(regions, b.manager->memoryEnd);
}

// ----- Engine calls ----------------------------------------------------------------------------

const uint32_t* Words(const Bytes& key) {
    // The result points into the key's own bytes, so the key must outlive the call that uses it. A
    // temporary as argument is fine within one full expression.
    return reinterpret_cast<const uint32_t*>(key.data());
}

// Inserts (insert) or deletes an entry of the index-file tree or the memory-file tree.
uint64_t ChangeEntry(Bench& b, bool memory, const TreeItem& item, bool insert) {
    // The header pointer selects the tree: null addresses the tree in the memory file, and a
    // header addresses the one in the index file.
    const IndexFileHeader_tag* ih = memory ? nullptr : &b.ih;
    if (b.config == Config::DATE || b.config == Config::FILETIME)
        return insert
                   ? TemporalTreeInsertKey(*b.table, ih, &b.mh, b.manager.get(), 0, Words(item.key), item.id)
                   : TemporalTreeDeleteKey(*b.table, ih, &b.mh, b.manager.get(), 0, Words(item.key), item.id);
    if (!IsPattern(b.config))
        return insert
                   ? SpatialTreeInsertKey(*b.table, ih, &b.mh, b.manager.get(), 0, Words(item.key), item.id)
                   : SpatialTreeDeleteKey(*b.table, ih, &b.mh, b.manager.get(), 0, Words(item.key), item.id);
    // Pattern entries have no insertion call for a single entry like the other kinds, so the tree
    // is opened directly with point geometry and the index file's page size. The memory argument
    // isn't looked at on this path, and accordingly RandomCases lists patterns for the index file
    // alone.
    spatial_tree::Tree tree;
    if (uint64_t r = spatial_tree::Open(&tree, b.table.get(), b.manager.get(), 0,
                                        spatial_tree::Geometry::POINT, false, b.ih.pageSize))
        return r;
    return insert ? spatial_tree::Insert(tree, item.key.data(), item.id)
                  : spatial_tree::Delete(tree, item.key.data(), item.id);
}

uint64_t InsertInto(Bench& b, bool memory, const TreeItem& item) {
    return ChangeEntry(b, memory, item, true);
}

uint64_t DeleteFrom(Bench& b, bool memory, const TreeItem& item) {
    return ChangeEntry(b, memory, item, false);
}

uint64_t FindIn(Bench& b, const TreeItem& item) {
    // Looks in the index-file tree only. Patterns have no branch of their own here, so callers
    // leave them out.
    if (b.config == Config::DATE || b.config == Config::FILETIME)
        return TemporalTreeFindEntry(*b.table, b.manager.get(), 0, Words(item.key), item.id);
    return SpatialTreeFindEntry(*b.table, b.manager.get(), 0, Words(item.key), item.id);
}

// Turns the engine's tree of object IDs into a std::set and frees the tree, also when the search
// fails. The caller's set is cleared first, so results of an earlier search never mix in. The
// engine's own count is passed on separately, so tests can compare it with the size of the set.
uint64_t Search(Bench& b, const Bytes& key, std::set<uint64_t>* found, uint64_t* count = nullptr) {
    UInt64AVLTree* set = nullptr;
    uint64_t counted = 0;
    const uint64_t r = (b.config == Config::DATE || b.config == Config::FILETIME)
                           ? TemporalTreeSearch(*b.table, nullptr, &b.ih, &b.mh, b.manager.get(), 0,
                                                Words(key), &set, &counted)
                           : SpatialTreeSearch(*b.table, nullptr, &b.ih, &b.mh, b.manager.get(), 0,
                                               Words(key), &set, &counted);
    found->clear();
    for (UInt64AVLTree* n = UInt64AVLTree::First(set); n; n = UInt64AVLTree::Next(set, n))
        found->insert(n->key);
    UInt64AVLTree::DeleteTree(set);
    if (count) *count = counted;
    return r;
}

// With an index header the purged entries move into the index-file tree; with null they are
// dropped. The two sets are given side by side, and an entry goes if its object is in either of
// them.
uint64_t PurgeMemory(Bench& b, bool intoIndex, UInt64AVLTree* a, UInt64AVLTree* c) {
    if (b.config == Config::DATE || b.config == Config::FILETIME)
        return TemporalTreePurgeObjectIds(*b.table, intoIndex ? &b.ih : nullptr, b.manager.get(), 0, a, c);
    return SpatialTreePurgeObjectIds(*b.table, intoIndex ? &b.ih : nullptr, b.manager.get(), 0, a, c);
}

void AddToSet(UInt64AVLTree** set, uint64_t id) {
    // The constructor links the new node into the set, so the pointer needn't be kept, and
    // DeleteTree frees it with the rest. Looking first keeps an ID from being added twice.
    if (!UInt64AVLTree::Find(*set, id)) new UInt64AVLTree(set, id);
}

// The slow and obvious answer: every entry is tested. Collecting IDs in a set merges several
// matching entries of one object, just as a search must report the object once.
std::set<uint64_t> BruteForce(Config c, const std::vector<TreeItem>& items, const Bytes& search) {
    std::set<uint64_t> out;
    for (const TreeItem& i : items)
        if (KeyOverlaps(c, i.key, search)) out.insert(i.id);
    return out;
}

// ----- Random work against brute force ---------------------------------------------------------

struct RandomCase {
    Config config;
    bool wide;
    bool memory;
};

std::string CaseName(const ::testing::TestParamInfo<RandomCase>& info) {
    // The names stand in the order of the Config enum, which indexes them. Each case gives a
    // distinct name, such as RectId64Memory, as the test framework requires.
    static const char* names[] = {"Rect",      "Cube",      "Date",          "Filetime",
                                  "Pattern2D", "Pattern3D", "Pattern2DRows", "Pattern3DRows"};
    return std::string(names[int(info.param.config)]) + (info.param.wide ? "Id64" : "Id32") +
           (info.param.memory ? "Memory" : "Index");
}

class SpatialRandom : public ::testing::TestWithParam<RandomCase> {};

// Inserts, deletes (present and absent entries), finds and searches at random; the tree, the
// file's space and every search are checked against a plain list of the entries.
TEST_P(SpatialRandom, AgreesWithBruteForce) {
    const RandomCase param = GetParam();
    const Config c = param.config;
    // Small pages give deep trees: a few entries per leaf.
    Bench b(c, param.wide, 64, 64);
    if (!param.memory) b.AttachIndexOnly();
    // Every case gets its own seed: the configuration counts tens, ID width and file the units.
    // RECT with wide IDs in the memory file has 1000 + 0 + 2 + 1 = 1003.
    KeyMaker keys(c, 1000 + int(c) * 10 + param.wide * 2 + param.memory);
    std::mt19937_64& random = keys.random;
    std::vector<TreeItem> model;
    // Wide IDs start at 2^40, so an engine that kept only the lower 32 bits would return different
    // IDs and fail.
    uint64_t nextId = param.wide ? (1ull << 40) : 1;
    const int rounds = 1000;
    for (int round = 1; round <= rounds; ++round) {
        // The pick divides each round: with a share of 70, values 0 to 69 insert, 70 to 94 delete
        // a present entry and 95 to 99 delete an absent one. In the second half the shares are 35,
        // 60 and 5, so the tree shrinks and pages merge.
        const unsigned pick = random() % 100;
        // More insertions early, more deletions late, so that the tree grows and then thins.
        const unsigned insertShare = round < rounds / 2 ? 70 : 35;
        if (pick < insertShare || model.empty()) {
            TreeItem item{keys.Make(), nextId++};
            // A repeated pair of key and ID is a second entry, not an update, so the model keeps
            // both. The next line gives a key the ID of an existing object instead, which makes
            // objects with several entries.
            if (!model.empty() && random() % 10 == 0) item = model[random() % model.size()]; // a duplicate
            if (random() % 10 == 0) item.id = model.empty() ? item.id : model[random() % model.size()].id;
            ASSERT_EQ(InsertInto(b, param.memory, item), 0u) << "round " << round;
            model.push_back(item);
            // A search takes an entry of the memory file only if its object was added or rewritten
            // in the transaction. Without this mark the entries would be in the tree, but no
            // search would report them.
            if (param.memory) AddToSet(&b.table->addedObjects, item.id);
        } else if (pick < 95) {
            const size_t at = random() % model.size();
            ASSERT_EQ(DeleteFrom(b, param.memory, model[at]), 0u) << "round " << round;
            model.erase(model.begin() + at);
        } else {
            // The ID lies a million beyond the last one given out, more than 1000 rounds can ever
            // reach, so the pair is absent even if the key happens to exist.
            TreeItem absent{keys.Make(), nextId + 1000000};
            ASSERT_EQ(DeleteFrom(b, param.memory, absent), EngineResult(ENGINE_NO_KEY)) << "round " << round;
        }
        if (round == rounds / 2) {
            // By now the tree has grown several levels.
            std::vector<TreeItem> items;
            std::vector<Region> pages;
            int height = 0;
            ASSERT_TRUE(CheckTree(b, param.memory, &items, &pages, &height));
            // Guards the test itself: if the pages held more entries than thought, the tree would
            // stay flat, and splits and merges of internal pages would go untested.
            ASSERT_GE(height, 3);
        }
        if (round % 125 == 0) {
            // Checked on both sides of the commit: first the state the manager holds while
            // working, then the same tree after the changes have gone to the file and the headers
            // were attached again. A difference between the two points to the commit and not to
            // the tree.
            ASSERT_TRUE(CheckAll(b, param.memory, model)) << "round " << round;
            if (param.memory)
                b.CommitMemory();
            else
                b.SettleIndex();
            ASSERT_TRUE(CheckAll(b, param.memory, model)) << "round " << round << " after commit";
            // Patterns are searched by whole objects and not by single entries; PatternRandom
            // covers that.
            if (!IsPattern(c)) {
                for (int s = 0; s < 8; ++s) {
                    const Bytes window = keys.Make(true);
                    std::set<uint64_t> found;
                    uint64_t count = 0;
                    ASSERT_EQ(Search(b, window, &found, &count), 0u);
                    ASSERT_EQ(found, BruteForce(c, model, window)) << "round " << round;
                    ASSERT_EQ(count, found.size());
                }
                if (!param.memory && !model.empty()) {
                    const TreeItem& some = model[random() % model.size()];
                    ASSERT_EQ(FindIn(b, some), 0u);
                    // The key exists but not with this ID, so finding must compare both parts.
                    ASSERT_EQ(FindIn(b, {some.key, some.id + 7777777}), EngineResult(ENGINE_NO_KEY));
                }
            }
        }
    }
    // Everything out again: the tree is empty and its pages are free.
    while (!model.empty()) {
        ASSERT_EQ(DeleteFrom(b, param.memory, model.back()), 0u);
        model.pop_back();
    }
    // CheckAll with an empty model then shows that the header and the free blocks alone fill the
    // file up to its end.
    EXPECT_EQ(param.memory ? b.MemoryRoot() : b.IndexRoot(), 0u);
    EXPECT_TRUE(CheckAll(b, param.memory, model));
}

std::vector<RandomCase> RandomCases() {
    std::vector<RandomCase> out;
    // Box and interval trees run in both files: 4 * 2 * 2 = 16 cases. Patterns add 4 * 2 = 8 for
    // the index file.
    for (Config c : {Config::RECT, Config::CUBE, Config::DATE, Config::FILETIME})
        for (bool wide : {false, true})
            for (bool memory : {false, true}) out.push_back({c, wide, memory});
    for (Config c : {Config::PATTERN2D, Config::PATTERN3D, Config::PATTERN2D_ROWS, Config::PATTERN3D_ROWS})
        for (bool wide : {false, true}) out.push_back({c, wide, false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(SpatialTrees, SpatialRandom, ::testing::ValuesIn(RandomCases()), CaseName);

// The words are the low corner followed by the high one, so Box({0, 0, 1, 1}) reaches from (0, 0)
// to (1, 1), and a point repeats its coordinates.
Bytes Box(std::vector<int32_t> words) {
    Bytes out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

Bytes Span(Config c, uint64_t start, uint64_t finish) {
    Bytes out(c == Config::DATE ? 8 : 16);
    if (c == Config::DATE) {
        le::Put<uint32_t>(out.data(), static_cast<uint32_t>(start));
        le::Put<uint32_t>(out.data() + 4, static_cast<uint32_t>(finish));
    } else {
        le::Put<uint64_t>(out.data(), start);
        le::Put<uint64_t>(out.data() + 8, finish);
    }
    return out;
}

// Inserts keys (IDs from 1) into the index-file tree, which must come out as two leaves under a
// root (64-bit object IDs), and gives the root's two keys and children.
struct TwoLeaves {
    Bytes keys[2];
    uint64_t children[2];
};
::testing::AssertionResult BuildTwoLeaves(Bench& t, const std::vector<Bytes>& keys, TwoLeaves* out) {
    // Works with the index file alone and expects the given keys to overflow a single leaf exactly
    // once. Anything but a root with two entries is reported as a failure here, so a test can't go
    // on with a layout other than the one it describes.
    t.AttachIndexOnly();
    for (size_t i = 0; i < keys.size(); ++i)
        if (uint64_t r = InsertInto(t, false, {keys[i], static_cast<uint64_t>(i + 1)}))
            return ::testing::AssertionFailure() << "insert " << r;
    std::vector<TreeItem> items;
    std::vector<Region> pages;
    int height = 0;
    if (auto r = CheckTree(t, false, &items, &pages, &height); !r) return r;
    spatial_tree::PageBuffer buffer;
    uint8_t* root = nullptr;
    if (t.manager->ReadPage(false, t.IndexRoot(), &root, &buffer.data, &buffer.capacity) != 0)
        return ::testing::AssertionFailure() << "root unreadable";
    if (height != 2 || le::Get<uint16_t>(root + 6) != 2)
        return ::testing::AssertionFailure() << "not two leaves under a root";
    const uint32_t ks = KeySize(t.config), length = le::Get<uint32_t>(root);
    // The order of the root's entries matters to the callers, because ties go to the first entry.
    // Key e and child e are therefore read from the same position: the key from the front, the
    // child offset from the back of the page.
    for (uint32_t e = 0; e < 2; ++e) {
        out->keys[e] = Bytes(root + 8 + ks * e, root + 8 + ks * (e + 1));
        out->children[e] = le::Get<uint64_t>(root + length - 8 * (e + 1));
    }
    return ::testing::AssertionSuccess();
}

// Whether the leaf at offset holds the entry (key, id), 64-bit object IDs.
bool LeafHolds(Bench& t, uint64_t offset, const Bytes& key, uint64_t id) {
    // Reads the ID as 8 bytes, so it is only fit for tables with 64-bit IDs. The benches passed to
    // BuildTwoLeaves are all made that way.
    spatial_tree::PageBuffer buffer;
    uint8_t* leaf = nullptr;
    if (t.manager->ReadPage(false, offset, &leaf, &buffer.data, &buffer.capacity) != 0) return false;
    const uint32_t lk = LeafKeySize(t.config), length = le::Get<uint32_t>(leaf);
    for (uint32_t i = 0; i < le::Get<uint16_t>(leaf + 6); ++i)
        if (Bytes(leaf + 8 + lk * i, leaf + 8 + lk * (i + 1)) == key &&
            le::Get<uint64_t>(leaf + length - 8 * (i + 1)) == id)
            return true;
    return false;
}

// ----- Insertion, finding and searching --------------------------------------------------------

TEST(SpatialTree, FirstInsertionsMakeAndFillALeafRoot) {
    Bench b(Config::RECT, false, 64, 64);
    b.AttachIndexOnly();
    ASSERT_EQ(InsertInto(b, false, {Box({0, 0, 1, 1}), 5}), 0u);
    // The first insertion has to create a page for the root. The second one fits into the same
    // leaf, so the root must keep its offset.
    const uint64_t root = b.IndexRoot();
    ASSERT_NE(root, 0u);
    ASSERT_EQ(InsertInto(b, false, {Box({4, 4, 5, 5}), 6}), 0u);
    EXPECT_EQ(b.IndexRoot(), root);
    EXPECT_TRUE(CheckAll(b, false, {{Box({0, 0, 1, 1}), 5}, {Box({4, 4, 5, 5}), 6}}));
    EXPECT_EQ(FindIn(b, {Box({4, 4, 5, 5}), 6}), 0u);
    // Both near misses must fail: the right key with the ID of the other entry, and the right ID
    // with a key that is off by one in a single coordinate.
    EXPECT_EQ(FindIn(b, {Box({4, 4, 5, 5}), 5}), EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(FindIn(b, {Box({4, 4, 5, 6}), 6}), EngineResult(ENGINE_NO_KEY));
    // Failed finding leaves a message in the record. The text counts indexes from 1, so index 0 of
    // the call appears as index 1.
    const char16_t* text = b.record.errorText;
    ASSERT_NE(text, nullptr);
    const std::u16string message(text);
    EXPECT_NE(message.find(u"Unable to find index key for object 6, within index 1 of table"),
              std::u16string::npos);
}

// An entry whose box lies inside its leaf's box rewrites the leaf alone; ties of the waste go
// to the first entry.
TEST(SpatialTree, InsertionTouchesOnlyWhatChanges) {
    Bench b(Config::RECT, false, 64, 64);
    std::vector<TreeItem> model;
    for (int32_t i = 0; i < 40; ++i) {
        model.push_back({Box({i * 10, 0, i * 10 + 5, 5}), static_cast<uint64_t>(i + 1)});
        ASSERT_EQ(InsertInto(b, false, model.back()), 0u);
    }
    b.SettleIndex();
    // The count of changed pages starts from zero after settling, so from here on it shows the
    // next insertion alone.
    ASSERT_EQ(b.manager->indexPageCount, 0);
    // Inside the box of the leaf that holds [200, 205]: only that leaf is written.
    model.push_back({Box({201, 1, 202, 2}), 99});
    ASSERT_EQ(InsertInto(b, false, model.back()), 0u);
    EXPECT_EQ(b.manager->indexPageCount, 1);
    EXPECT_TRUE(CheckAll(b, false, model));

    // Two leaves under a root whose boxes waste the same for a box between them.
    Bench t(Config::RECT, true, 64, 64);
    std::vector<Bytes> keys;
    // Four points at x = 0 and four at x = 100, with y from 0 to 3 each, give two covers that
    // mirror each other around x = 50. The probe at (50, 1) is equally far from both, which the
    // assertion on the waste confirms before the tie is tested.
    for (int32_t i = 0; i < 8; ++i) keys.push_back(Box({i < 4 ? 0 : 100, i % 4, i < 4 ? 0 : 100, i % 4}));
    TwoLeaves two;
    ASSERT_TRUE(BuildTwoLeaves(t, keys, &two));
    const Bytes probe = Box({50, 1, 50, 1});
    ASSERT_EQ(BoxCombinationWaste(two.keys[0].data(), probe.data(), 16),
              BoxCombinationWaste(two.keys[1].data(), probe.data(), 16));
    ASSERT_EQ(InsertInto(t, false, {probe, 50}), 0u);
    EXPECT_TRUE(LeafHolds(t, two.children[0], probe, 50));
}

// Where the prescribed subtree choice and the least enlargement of the entry's own box or
// interval disagree, an insertion follows the prescribed rule: the least combination waste of
// the two boxes, or the shortest joined interval.  Each case lays out two leaves under a root:
// one that already covers the new key (no enlargement) and a small one beside it.
TEST(SpatialTree, SubtreeChoiceFollowsTheRuleNotTheLeastEnlargement) {
    struct Case {
        Config config;
        std::vector<Bytes> keys; // the first four make one leaf, the last four the other
        Bytes probe;
    };
    // In the DATE case the leaves cover [0, 100] and [120, 125], and the probe is day 50. Joined
    // with the probe, the first stays 100 long and the second becomes [50, 125], which is 75. The
    // shortest join picks the second, although the first needs no enlargement at all and the
    // second needs 75 - 5 = 70.
    const Case cases[] = {
        {Config::RECT,
         {Box({0, 0, 0, 0}), Box({9, 9, 9, 9}), Box({0, 9, 0, 9}), Box({9, 0, 9, 0}), Box({30, 5, 30, 5}),
          Box({30, 5, 30, 5}), Box({30, 5, 30, 5}), Box({30, 5, 30, 5})},
         Box({5, 5, 5, 5})},
        {Config::DATE,
         {Span(Config::DATE, 0, 0), Span(Config::DATE, 0, 100), Span(Config::DATE, 100, 100),
          Span(Config::DATE, 50, 50), Span(Config::DATE, 120, 125), Span(Config::DATE, 120, 125),
          Span(Config::DATE, 120, 125), Span(Config::DATE, 120, 125)},
         Span(Config::DATE, 50, 50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config == Config::RECT ? "boxes" : "intervals");
        Bench t(c.config, true, 64, 64);
        TwoLeaves two;
        ASSERT_TRUE(BuildTwoLeaves(t, c.keys, &two));
        // The prescribed measure and the enlargement of each entry.
        int64_t rule[2], enlargement[2];
        for (int e = 0; e < 2; ++e) {
            const uint8_t* k = two.keys[e].data();
            const uint8_t* p = c.probe.data();
            if (c.config == Config::RECT) {
                // Areas count whole cells, so each side is high - low + 1, and a point has an area
                // of 1. For the RECT case the first leaf covers 10 * 10 = 100 cells with or
                // without the probe, an enlargement of 0. The single point at (30, 5) grows from 1
                // to 26 cells, an enlargement of 25.
                int64_t own = 1, joined = 1;
                for (int a = 0; a < 2; ++a) {
                    own *= int64_t{I32(k + 4 * (a + 2))} - I32(k + 4 * a) + 1;
                    joined *= int64_t{std::max(I32(k + 4 * (a + 2)), I32(p + 4 * (a + 2)))} -
                              std::min(I32(k + 4 * a), I32(p + 4 * a)) + 1;
                }
                rule[e] = BoxCombinationWaste(k, p, 16);
                enlargement[e] = joined - own;
            } else {
                const int64_t joined = int64_t{std::max(I32(k + 4), I32(p + 4))} - std::min(I32(k), I32(p));
                rule[e] = joined;
                enlargement[e] = joined - (int64_t{I32(k + 4)} - I32(k));
            }
        }
        // The strict comparison lets ties fall to entry 0, the same rule that
        // InsertionTouchesOnlyWhatChanges expects of the engine. The assertion below then makes
        // sure that the layout can tell the two rules apart; if both chose the same leaf, the test
        // would prove nothing.
        const int byRule = rule[1] < rule[0] ? 1 : 0, byEnlargement = enlargement[1] < enlargement[0] ? 1 : 0;
        ASSERT_NE(byRule, byEnlargement) << "the layout must set the two rules apart";
        ASSERT_EQ(InsertInto(t, false, {c.probe, 99}), 0u);
        EXPECT_TRUE(LeafHolds(t, two.children[byRule], c.probe, 99));
    }
}

TEST(SpatialTree, SearchOfBothTrees) {
    Bench b(Config::RECT, false, 64, 64);
    // Committed: two objects with one box, a point, and many others.
    std::vector<TreeItem> committed = {
        {Box({10, 10, 20, 20}), 1}, {Box({10, 10, 20, 20}), 2}, {Box({30, 30, 30, 30}), 3}};
    for (int32_t i = 0; i < 30; ++i)
        committed.push_back({Box({100 + i, 100, 101 + i, 101}), uint64_t(10 + i)});
    // The committed entries are written with the index file alone and settled before both files
    // are attached, so the pending entries that follow go on top of a finished index.
    b.AttachIndexOnly();
    for (const TreeItem& item : committed) ASSERT_EQ(InsertInto(b, false, item), 0u);
    b.SettleIndex();
    b.AttachBoth();
    // Pending: an added object, a rewritten one, and an entry of an object that is neither.
    ASSERT_EQ(InsertInto(b, true, {Box({12, 12, 13, 13}), 50}), 0u);
    ASSERT_EQ(InsertInto(b, true, {Box({14, 14, 15, 15}), 51}), 0u);
    // Object 52 gets an entry but is never marked as added or pending, so the search must leave it
    // out although its box matches. Object 50 has two matching entries and must count once.
    ASSERT_EQ(InsertInto(b, true, {Box({16, 16, 17, 17}), 52}), 0u);
    ASSERT_EQ(InsertInto(b, true, {Box({16, 16, 17, 17}), 50}), 0u); // a second entry of 50
    AddToSet(&b.table->addedObjects, 50);
    b.table->PutPending(51);
    b.CommitMemory();

    std::set<uint64_t> found;
    uint64_t count = 0;
    ASSERT_EQ(Search(b, Box({0, 0, 25, 25}), &found, &count), 0u);
    EXPECT_EQ(found, (std::set<uint64_t>{1, 2, 50, 51}));
    // Four objects from five accepted entries: 1 and 2 from the index file, 51 once and 50 twice
    // from the memory file.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(b.table->searchedIndex, 1);
    // A box that touches the point on its edge, and the point itself.
    ASSERT_EQ(Search(b, Box({25, 30, 30, 40}), &found), 0u);
    EXPECT_EQ(found, (std::set<uint64_t>{3}));
    ASSERT_EQ(Search(b, Box({30, 30, 30, 30}), &found), 0u);
    EXPECT_EQ(found, (std::set<uint64_t>{3}));
    ASSERT_EQ(Search(b, Box({31, 31, 40, 40}), &found), 0u);
    EXPECT_TRUE(found.empty());

    // Object 1 deleted in the transaction: its entry (key and object ID) waits in the pending-
    // deletion tree; object 2 with the same box stays visible.
    uint32_t* key = AllocateKeyWords(4);
    std::memcpy(key, Box({10, 10, 20, 20}).data(), 16);
    IndexKeyNode::ConstructFixedKey(new IndexKeyNode{}, &b.table->indexStates[0].pendingDeletedTree, 1, key,
                                    4);
    ASSERT_EQ(Search(b, Box({0, 0, 25, 25}), &found), 0u);
    EXPECT_EQ(found, (std::set<uint64_t>{2, 50, 51}));

    // Objects already in the result are not counted again.
    UInt64AVLTree* set = nullptr;
    AddToSet(&set, 2);
    // The count is overwritten and not added to: it starts at 9 and ends at 2, for objects 50 and
    // 51. Object 2 was in the set before, so the set has three members while only two are new.
    count = 9;
    ASSERT_EQ(SpatialTreeSearch(*b.table, nullptr, &b.ih, &b.mh, b.manager.get(), 0,
                                Words(Box({0, 0, 25, 25})), &set, &count),
              0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(UInt64AVLTree::CountNodes(set), 3u);
    UInt64AVLTree::DeleteTree(set);
}

TEST(SpatialTree, SearchOfEmptyTreesLeavesTheSearchedIndex) {
    for (Config c : {Config::RECT, Config::DATE}) {
        Bench b(c, false, 64, 64);
        // The mark is set to 0 by hand and must stay so, as neither tree has a root to search.
        // SearchOfBothTrees shows the other side, where the same field becomes 1.
        b.table->searchedIndex = 0;
        std::set<uint64_t> found = {1};
        uint64_t count = 5;
        ASSERT_EQ(Search(b, c == Config::RECT ? Box({0, 0, 9, 9}) : Span(c, 0, 9), &found, &count), 0u);
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(b.table->searchedIndex, 0);
    }
}

// Intervals: bounds touch, DATE and FILETIME values above the signed range order as unsigned,
// a later finish widens the parent.
TEST(TemporalTree, IntervalsOverlapAndOrderUnsigned) {
    for (Config c : {Config::DATE, Config::FILETIME}) {
        Bench b(c, c == Config::FILETIME, 64, 64);
        b.AttachIndexOnly();
        const uint64_t high = c == Config::DATE ? 0x80000000ull : 1ull << 63;
        std::vector<TreeItem> model;
        // The intervals are [100, 105], [110, 115] and so on up to [390, 395], with a gap of four
        // units between neighbours. IDs start at 1.
        for (uint64_t i = 0; i < 30; ++i) model.push_back({Span(c, 100 + 10 * i, 105 + 10 * i), i + 1});
        model.push_back({Span(c, high + 5, high + 5), 100});
        // Read as signed numbers, this interval would end before it starts. It spans the whole gap
        // between the early intervals and the high ones, so it must be found at the middle of the
        // range, where nothing else lies.
        model.push_back({Span(c, 400, high + 1), 101});
        for (const TreeItem& item : model) ASSERT_EQ(InsertInto(b, false, item), 0u);
        ASSERT_TRUE(CheckAll(b, false, model));
        std::set<uint64_t> found;
        ASSERT_EQ(Search(b, Span(c, 105, 110), &found), 0u); // touches 1 at its end and 2 at its start
        EXPECT_EQ(found, (std::set<uint64_t>{1, 2}));
        ASSERT_EQ(Search(b, Span(c, 106, 109), &found), 0u); // between them
        EXPECT_TRUE(found.empty());
        // Object 101 ends at high + 1 and object 100 lies at high + 5, so this search may give the
        // latter only.
        ASSERT_EQ(Search(b, Span(c, high + 5, high + 9), &found), 0u);
        EXPECT_EQ(found, (std::set<uint64_t>{100}));
        ASSERT_EQ(Search(b, Span(c, high, high), &found), 0u);
        EXPECT_EQ(found, (std::set<uint64_t>{101}));
        // A later finish for an early interval: found at that late instant.
        model.push_back({Span(c, 100, high + 1000), 102});
        ASSERT_EQ(InsertInto(b, false, model.back()), 0u);
        ASSERT_TRUE(CheckAll(b, false, model));
        ASSERT_EQ(Search(b, Span(c, high + 999, high + 999), &found), 0u);
        EXPECT_EQ(found, (std::set<uint64_t>{102}));
    }
}

// ----- Removal ---------------------------------------------------------------------------------

TEST(SpatialTree, RemovalEdges) {
    Bench b(Config::CUBE, true, 64, 64);
    b.AttachIndexOnly();
    const TreeItem only{Box({1, 2, 3, 4, 5, 6}), 1ull << 40};
    ASSERT_EQ(InsertInto(b, false, only), 0u);
    // Same key, other ID: nothing may be removed, and the one entry must still be there
    // afterwards.
    ASSERT_EQ(DeleteFrom(b, false, {only.key, only.id + 1}), EngineResult(ENGINE_NO_KEY));
    ASSERT_TRUE(CheckAll(b, false, {only}));
    // Removing the last entry frees the root page and sets the root to 0; no empty leaf stays
    // behind. A deletion from the empty tree then reports a missing key, like any other miss.
    ASSERT_EQ(DeleteFrom(b, false, only), 0u);
    EXPECT_EQ(b.IndexRoot(), 0u);
    EXPECT_TRUE(CheckAll(b, false, {}));
    EXPECT_EQ(DeleteFrom(b, false, only), EngineResult(ENGINE_NO_KEY));

    // An entry inside the leaf's remaining box: only the leaf is written.
    Bench m(Config::RECT, false, 64, 64);
    std::vector<TreeItem> model;
    for (int32_t i = 0; i < 40; ++i) {
        model.push_back({Box({i * 10, 0, i * 10 + 5, 5}), static_cast<uint64_t>(i + 1)});
        ASSERT_EQ(InsertInto(m, false, model.back()), 0u);
    }
    model.push_back({Box({201, 1, 202, 2}), 99});
    ASSERT_EQ(InsertInto(m, false, model.back()), 0u);
    m.SettleIndex();
    ASSERT_EQ(DeleteFrom(m, false, model.back()), 0u);
    model.pop_back();
    EXPECT_EQ(m.manager->indexPageCount, 1);
    EXPECT_TRUE(CheckAll(m, false, model));
    // A missing pair changes nothing.
    m.SettleIndex();
    // The box belongs to object 21 and ID 5 to another box. Each part exists, but not the pair, so
    // the deletion must fail without leaving a changed page.
    EXPECT_EQ(DeleteFrom(m, false, {Box({200, 0, 205, 5}), 5}), EngineResult(ENGINE_NO_KEY));
    EXPECT_EQ(m.manager->indexPageCount, 0);
    // Down to one entry: the root becomes a leaf again.
    while (model.size() > 1) {
        ASSERT_EQ(DeleteFrom(m, false, model.front()), 0u);
        model.erase(model.begin());
        ASSERT_TRUE(CheckAll(m, false, model));
    }
    std::vector<TreeItem> items;
    std::vector<Region> pages;
    ASSERT_TRUE(CheckTree(m, false, &items, &pages));
    EXPECT_EQ(pages.size(), 1u);
}

// A sparse leaf merges into its sibling; the page with the smaller offset survives, and the root
// left with one child gives way to it.
TEST(SpatialTree, MergeKeepsThePageWithTheSmallerOffset) {
    for (bool emptyTheFirst : {false, true}) {
        Bench b(Config::RECT, false, 64, 64);
        b.AttachIndexOnly();
        std::vector<TreeItem> model;
        // Five points near x = 0 and five from x = 1005 on split into two leaves far apart. Which
        // of them lies at the smaller offset depends on the split, so both sides are thinned in
        // turn.
        for (int32_t i = 0; i < 10; ++i) {
            model.push_back(
                {Box({i < 5 ? i : 1000 + i, 0, i < 5 ? i : 1000 + i, 0}), static_cast<uint64_t>(i + 1)});
            ASSERT_EQ(InsertInto(b, false, model.back()), 0u);
        }
        spatial_tree::PageBuffer buffer;
        uint8_t* root = nullptr;
        ASSERT_EQ(b.manager->ReadPage(false, b.IndexRoot(), &root, &buffer.data, &buffer.capacity), 0u);
        ASSERT_EQ(le::Get<uint16_t>(root + 6), 2);
        const uint32_t length = le::Get<uint32_t>(root);
        // Both offsets are read before the deletions, as the root page that holds them is gone
        // after the merge. Entry 0 has the last 8 bytes of the page, entry 1 the 8 before.
        const uint64_t left = le::Get<uint64_t>(root + length - 8),
                       right = le::Get<uint64_t>(root + length - 16);
        // Thin the leaf of the low boxes (entries 0 to 4) or of the high ones until it merges.
        for (int k = 0; k < 3; ++k) {
            const size_t at = emptyTheFirst ? 0 : model.size() - 1;
            ASSERT_EQ(DeleteFrom(b, false, model[at]), 0u);
            model.erase(model.begin() + static_cast<long>(at));
        }
        // With a single child left, the old root is freed and the surviving leaf takes its place,
        // so the root must equal the smaller of the two offsets, whichever leaf was thinned.
        EXPECT_EQ(b.IndexRoot(), std::min(left, right));
        std::vector<TreeItem> items;
        std::vector<Region> pages;
        ASSERT_TRUE(CheckTree(b, false, &items, &pages));
        EXPECT_EQ(pages.size(), 1u);
        EXPECT_TRUE(CheckAll(b, false, model));
    }
}

// The sparse and join rules at their exact boundaries.  Index pages of 104 bytes give tree
// pages of 208: 200 bytes for 20-byte entries (a box of 16 bytes and a 32-bit ID).  A leaf is
// sparse under 40 % (4 entries are not, 3 are); two leaves join under 80 % (3 + 4 entries join,
// 3 + 5 stay apart).  Each case thins the leaf of the high boxes first, then the leaf of the
// low boxes, and counts the leaves after the last deletion.
TEST(SpatialTree, SparseAndJoinRulesAtTheirBoundaries) {
    // The cases traced: {5, 3} leaves 3 + 5 = 8 entries or 160 bytes, exactly 80 % and so too many
    // to join. {4, 3} makes 7 entries or 140 bytes, and the leaves join. {3, 4} would make 7 as
    // well, but the last deletion leaves 4 entries or 80 bytes, exactly 40 %, so that leaf isn't
    // sparse and no join is tried.
    struct Case {
        uint32_t high; // entries left in the leaf of the high boxes
        uint32_t low;  // entries left in the leaf of the low boxes after its last deletion
        size_t pages;  // tree pages after it: 1 when the leaves joined (the root gave way)
    } const cases[] = {{5, 3, 3}, {4, 3, 1}, {3, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "high " << c.high << ", low " << c.low);
        Bench b(Config::RECT, false, 104, 104);
        b.AttachIndexOnly();
        std::vector<TreeItem> lows, highs;
        // A page takes 200 / 20 = 10 entries, so the eleventh forces the split. The five low boxes
        // and the six high ones are far apart, and the checks below confirm a root with two leaves
        // of 208 bytes.
        for (int32_t i = 0; i < 11; ++i) {
            const TreeItem item{Box({i < 5 ? i : 1000 + i, 0, i < 5 ? i : 1000 + i, 0}), static_cast<uint64_t>(i + 1)};
            (i < 5 ? lows : highs).push_back(item);
            ASSERT_EQ(InsertInto(b, false, item), 0u);
        }
        std::vector<TreeItem> items;
        std::vector<Region> pages;
        ASSERT_TRUE(CheckTree(b, false, &items, &pages));
        ASSERT_EQ(pages.size(), 3u);
        ASSERT_EQ(pages[0].size, 208u);
        // While the high leaf is thinned, the low one still has all its 5 entries. Even with 3
        // high entries left the two make 8 and stay apart, so the outcome hangs on the last
        // deletion from the low leaf alone.
        while (highs.size() > c.high) {
            ASSERT_EQ(DeleteFrom(b, false, highs.back()), 0u);
            highs.pop_back();
        }
        while (lows.size() > c.low) {
            ASSERT_EQ(DeleteFrom(b, false, lows.back()), 0u);
            lows.pop_back();
        }
        items.clear();
        pages.clear();
        ASSERT_TRUE(CheckTree(b, false, &items, &pages));
        EXPECT_EQ(pages.size(), c.pages);
        std::vector<TreeItem> model = lows;
        model.insert(model.end(), highs.begin(), highs.end());
        EXPECT_TRUE(CheckAll(b, false, model));
    }
}

// ----- Purge of the memory-file tree -----------------------------------------------------------

class SpatialPurge : public ::testing::TestWithParam<Config> {};

TEST_P(SpatialPurge, MovesOrDropsTheEntriesOfTheSets) {
    const Config c = GetParam();
    // Scenario 0 moves every entry into the index, scenario 1 moves about two thirds of them with
    // 64-bit IDs, and scenario 2 drops the same share without an index to move to.
    for (int scenario = 0; scenario < 3; ++scenario) {
        Bench b(c, scenario == 1, 64, 64);
        KeyMaker keys(c, 77 + scenario);
        std::vector<TreeItem> pending, committed;
        // Pending objects have IDs 1 to 300 and committed ones 1001 to 1040. The ranges don't
        // meet, so a purge by ID can't touch a committed entry by accident.
        for (uint64_t i = 1; i <= 300; ++i) pending.push_back({keys.Make(), i});
        for (uint64_t i = 1; i <= 40; ++i) committed.push_back({keys.Make(), 1000 + i});
        b.AttachIndexOnly();
        for (const TreeItem& item : committed) ASSERT_EQ(InsertInto(b, false, item), 0u);
        b.SettleIndex();
        b.AttachBoth();
        for (const TreeItem& item : pending) ASSERT_EQ(InsertInto(b, true, item), 0u);
        b.CommitMemory();
        ASSERT_TRUE(CheckAll(b, true, pending));

        UInt64AVLTree *a = nullptr, *second = nullptr;
        std::vector<TreeItem> kept, moved;
        for (const TreeItem& item : pending) {
            // Scenario 0: every object in the sets; 1 and 2: about two thirds, in either set.
            const bool purge = scenario == 0 || item.id % 3 != 0;
            // Odd IDs go to the first set and even ones to the second, so the purge must look in
            // both. In scenarios 1 and 2 the IDs divisible by 3 stay: 100 of the 300.
            if (purge) AddToSet(item.id % 2 ? &a : &second, item.id);
            (purge ? moved : kept).push_back(item);
        }
        const bool intoIndex = scenario != 2;
        ASSERT_EQ(PurgeMemory(b, intoIndex, a, second), 0u);
        UInt64AVLTree::DeleteTree(a);
        UInt64AVLTree::DeleteTree(second);
        ASSERT_TRUE(CheckAll(b, true, kept)) << "scenario " << scenario;
        if (kept.empty()) {
            EXPECT_EQ(b.MemoryRoot(), 0u);
        }
        // The index must hold its old entries plus those moved, and exactly the old ones when the
        // purge only drops. CheckAll also confirms that the pages taken for the moved entries come
        // from the index file's space.
        std::vector<TreeItem> index = committed;
        if (intoIndex) index.insert(index.end(), moved.begin(), moved.end());
        ASSERT_TRUE(CheckAll(b, false, index)) << "scenario " << scenario;
        for (const TreeItem& item : moved)
            ASSERT_EQ(FindIn(b, item), intoIndex ? 0u : EngineResult(ENGINE_NO_KEY))
                << "scenario " << scenario;
        // The memory tree is checked a second time after the commit, to show that the thinned tree
        // was written out and not merely right in the manager's pages.
        b.CommitMemory();
        ASSERT_TRUE(CheckAll(b, true, kept)) << "scenario " << scenario;
    }
}

// Pages that a purge leaves sparse are merged with their neighbours.
TEST(SpatialPurgeCondense, SparsePagesAreMerged) {
    for (Config c : {Config::RECT, Config::DATE}) {
        Bench b(c, false, 64, 64);
        std::vector<TreeItem> kept;
        // Nine of ten neighbouring entries go, so nearly every leaf is left with one entry or
        // none. The 40 kept ones are spread evenly, the worst case for a purge that would only
        // clear out pages without joining them.
        UInt64AVLTree* gone = nullptr;
        for (uint64_t i = 1; i <= 400; ++i) {
            const int32_t x = static_cast<int32_t>(i);
            const TreeItem item{c == Config::RECT ? Box({x, x, x + 2, x + 2}) : Span(c, 1000 + i, 1002 + i), i};
            ASSERT_EQ(InsertInto(b, true, item), 0u);
            if (i % 10 == 0)
                kept.push_back(item);
            else
                AddToSet(&gone, i);
        }
        std::vector<TreeItem> items;
        std::vector<Region> before, after;
        ASSERT_TRUE(CheckTree(b, true, &items, &before));
        ASSERT_EQ(PurgeMemory(b, false, gone, nullptr), 0u);
        UInt64AVLTree::DeleteTree(gone);
        ASSERT_TRUE(CheckAll(b, true, kept));
        // CheckTree appends to its lists, so the entries of the first walk must go. The page lists
        // are separate, as their sizes are compared.
        items.clear();
        ASSERT_TRUE(CheckTree(b, true, &items, &after));
        // 400 entries took about 100 pages; the 40 left fit in 5 full leaves.  Without merging,
        // most leaves would keep a single entry each.
        EXPECT_GE(before.size(), 90u);
        EXPECT_LE(after.size(), 20u);
    }
}

INSTANTIATE_TEST_SUITE_P(SpatialTrees, SpatialPurge,
                         ::testing::Values(Config::RECT, Config::CUBE, Config::DATE, Config::FILETIME));

// ----- Damaged pages ---------------------------------------------------------------------------

TEST(SpatialTree, DamagedPagesAreReported) {
    struct Case {
        Config config;
        EngineCode code;
        const char16_t* text;
    } const cases[] = {
        {Config::RECT, ENGINE_CORRUPT_SPATIAL, u"Spatial Tree is no longer valid."},
        {Config::DATE, ENGINE_CORRUPT_TEMPORAL, u"Temporal Tree is no longer valid."},
        {Config::PATTERN2D, ENGINE_CORRUPT_PATTERN, u"Spatial Pattern Index is no longer valid."}};
    for (const Case& k : cases) {
        Bench b(k.config, false, 64, 64);
        b.AttachIndexOnly();
        KeyMaker keys(k.config, 5);
        std::vector<TreeItem> model;
        for (uint64_t i = 1; i <= 30; ++i) {
            model.push_back({keys.Make(), i});
            ASSERT_EQ(InsertInto(b, false, model.back()), 0u);
        }
        // A bad tag in the root.
        const uint64_t root = b.IndexRoot();
        // Neither the leaf tag nor the internal one. It is written straight into the index file at
        // byte 4 of the root page, behind the manager's back; attaching again through SettleIndex
        // makes the next call meet the damaged page.
        const uint16_t bad = 0x7878;
        ASSERT_EQ(WriteFileAt(b.table->indexFile, root + 4, &bad, 2), 0u);
        b.SettleIndex(); // a new call
        EXPECT_EQ(InsertInto(b, false, {keys.Make(), 99}), EngineResult(k.code));
        EXPECT_NE(std::u16string(b.record.errorText).find(k.text), std::u16string::npos);
        // Each operation is tried, as each enters the tree on its own path and must notice the
        // root by itself. The code differs with the kind of tree, so the error tells which index
        // is affected.
        EXPECT_EQ(DeleteFrom(b, false, model[0]), EngineResult(k.code));
        if (!IsPattern(k.config)) {
            EXPECT_EQ(FindIn(b, model[0]), EngineResult(k.code));
            std::set<uint64_t> found;
            EXPECT_EQ(Search(b, keys.Make(true), &found), EngineResult(k.code));
        }
        // A count that runs past the page.
        const uint16_t tag = PAGE_TAG_INTERNAL, count = 4000;
        ASSERT_EQ(WriteFileAt(b.table->indexFile, root + 4, &tag, 2), 0u);
        ASSERT_EQ(WriteFileAt(b.table->indexFile, root + 6, &count, 2), 0u);
        b.SettleIndex();
        EXPECT_EQ(DeleteFrom(b, false, model[0]), EngineResult(k.code));
    }
}

// ----- Spatial pattern index -------------------------------------------------------------------

using Point = std::array<int32_t, 3>;
using Rows = std::vector<std::vector<Point>>; // a top-level pattern has one row

// An object of a pattern table: header, then the pattern value, or the SUB_TABLE value whose
// rows hold an INT32 and a pattern.
Bytes PatternObject(const Bench& b, uint64_t id, const Rows& rows) {
    // Two leading bytes, the ID at byte 2, then the value. Each value starts with a 4-byte length
    // that includes itself: a 2D pattern of two points has the length 4 + 2 * 8 = 20. The offsets
    // must agree with the ones Bench and MakeSchema set for the table.
    const uint32_t d = Dims(b.config);
    Bytes out(b.wide ? 10 : 6, 0);
    out[0] = 1;
    std::memcpy(out.data() + 2, &id, b.wide ? 8 : 4);
    auto pattern = [&](const std::vector<Point>& points) {
        // Kept as an offset and not as a pointer, since the resize below may move the buffer. Only
        // the first d coordinates of a point are copied, so the third one is ignored in 2D tables.
        const size_t at = out.size();
        out.resize(at + 4 + points.size() * 4 * d);
        le::Put<uint32_t>(out.data() + at, static_cast<uint32_t>(4 + points.size() * 4 * d));
        for (size_t i = 0; i < points.size(); ++i)
            std::memcpy(out.data() + at + 4 + i * 4 * d, points[i].data(), 4 * d);
    };
    if (!HasRows(b.config)) {
        pattern(rows.empty() ? std::vector<Point>{} : rows[0]);
        return out;
    }
    // The length of the sub-table is known only after all rows are appended, so its place is
    // reserved here and filled at the end. One row with one 2D point gives 4 for the length, 4 for
    // the tag and 4 + 8 for the pattern, 20 in all.
    const size_t lengthAt = out.size();
    out.resize(lengthAt + 4);
    for (size_t r = 0; r < rows.size(); ++r) {
        const size_t at = out.size();
        out.resize(at + 4);
        le::Put<int32_t>(out.data() + at, static_cast<int32_t>(r));
        pattern(rows[r]);
    }
    le::Put<uint32_t>(out.data() + lengthAt, static_cast<uint32_t>(out.size() - lengthAt));
    return out;
}

// The leaf entries of an object's points.
void PatternItems(const Bench& b, uint64_t id, const Rows& rows, std::vector<TreeItem>* items) {
    // One entry is made per point, with equal points giving equal entries. In row tables the key
    // ends in the position of the row, so the same point in another row is a different entry.
    const uint32_t d = Dims(b.config);
    for (size_t r = 0; r < rows.size(); ++r)
        for (const Point& p : rows[r]) {
            Bytes key(LeafKeySize(b.config));
            std::memcpy(key.data(), p.data(), 4 * d);
            if (HasRows(b.config)) le::Put<int32_t>(key.data() + 4 * d, static_cast<int32_t>(r));
            items->push_back({key, id});
        }
}

uint64_t UpdatePattern(Bench& b, uint64_t id, const Rows* newRows, const Rows* oldRows, uint32_t* counter) {
    // A null list stands for a version that doesn't exist: no old rows for an added object, no new
    // rows for a deleted one. The engine gets null and a length of 0 in that case.
    const Bytes n = newRows ? PatternObject(b, id, *newRows) : Bytes{},
                o = oldRows ? PatternObject(b, id, *oldRows) : Bytes{};
    // Exact-size heap copies, so that a read past an object shows.
    std::unique_ptr<uint8_t[]> nc(new uint8_t[std::max<size_t>(n.size(), 1)]),
        oc(new uint8_t[std::max<size_t>(o.size(), 1)]);
    if (!n.empty()) std::memcpy(nc.get(), n.data(), n.size());
    if (!o.empty()) std::memcpy(oc.get(), o.data(), o.size());
    return UpdateSpatialPatternIndex(*b.table, &b.ih, b.manager.get(), 0, newRows ? nc.get() : nullptr,
                                     static_cast<uint32_t>(n.size()), oldRows ? oc.get() : nullptr,
                                     static_cast<uint32_t>(o.size()), id, counter);
}

uint64_t PatternSearch(Bench& b, const std::vector<std::vector<int32_t>>& boxes, std::set<uint64_t>* found,
                       uint64_t* count = nullptr, UInt64AVLTree** into = nullptr) {
    // The boxes are passed as one run of numbers, 2 * d for each, together with how many there
    // are. A set given by the caller is filled further and stays the caller's to free; otherwise a
    // local one is used and freed here.
    std::vector<int32_t> flat;
    for (const auto& box : boxes) flat.insert(flat.end(), box.begin(), box.end());
    UInt64AVLTree* own = nullptr;
    UInt64AVLTree** set = into ? into : &own;
    uint64_t counted = 0;
    const uint32_t type = Dims(b.config) == 2 ? Q::PATTERN2D : Q::PATTERN3D;
    const uint64_t r = searchPatternIndex(b.table.get(), nullptr, &b.ih, &b.mh, b.manager.get(), 0, type, 0,
                                          HasRows(b.config) ? 1u : 0u, flat.data(),
                                          static_cast<uint32_t>(boxes.size()), set, &counted);
    found->clear();
    uint32_t nodes = 0;
    // The nodes are counted apart from the std::set, which would silently merge an ID that occurs
    // twice. The two numbers differ exactly when an object was reported more than once.
    for (UInt64AVLTree* n = UInt64AVLTree::First(*set); n; n = UInt64AVLTree::Next(*set, n), ++nodes)
        found->insert(n->key);
    EXPECT_EQ(nodes, found->size()) << "an object reported twice";
    if (!into) UInt64AVLTree::DeleteTree(own);
    if (count) *count = counted;
    return r;
}

// Both bounds belong to the box, in line with KeyOverlaps.
bool InBox(const Point& p, const std::vector<int32_t>& box, uint32_t d) {
    for (uint32_t k = 0; k < d; ++k)
        if (p[k] < box[k] || p[k] > box[d + k]) return false;
    return true;
}

// Whether every box holds a point of the object (of one row).
bool PatternMatches(const Rows& rows, const std::vector<std::vector<int32_t>>& boxes, uint32_t d) {
    // Different points may meet different boxes, and one point may meet several, but all of them
    // must come from the same row. An empty list of boxes would match any row here, while the
    // engine finds nothing for it, so the random test always asks with at least one box.
    for (const auto& row : rows) {
        bool all = true;
        for (const auto& box : boxes) {
            bool any = false;
            for (const Point& p : row) any |= InBox(p, box, d);
            all &= any;
        }
        if (all) return true;
    }
    return false;
}

class PatternRandom : public ::testing::TestWithParam<RandomCase> {};

// Objects added, rewritten (points moved, reordered, moved between rows, rows dropped) and
// deleted at random; the index holds exactly their points, and searches with one to three
// boxes find exactly the objects that have a point (of one row) in each.
TEST_P(PatternRandom, AgreesWithBruteForce) {
    const RandomCase param = GetParam();
    const Config c = param.config;
    const uint32_t d = Dims(c);
    Bench b(c, param.wide, 64, 64);
    std::mt19937_64 random(400 + int(c) * 3 + param.wide);
    std::map<uint64_t, Rows> objects;
    // The narrow range of -100 to 99 makes points share coordinates and lets searches with several
    // boxes still find objects.
    auto coordinate = [&]() { return static_cast<int32_t>(random() % 200) - 100; };
    auto randomRows = [&]() {
        // Up to three rows with up to seven points each, and none of either is allowed, so empty
        // sub-tables and empty patterns come up too. A top-level pattern has exactly one row.
        Rows rows(HasRows(c) ? random() % 4 : 1);
        for (auto& row : rows) {
            row.resize(random() % 8);
            for (Point& p : row) p = {coordinate(), coordinate(), d == 3 ? coordinate() : 0};
        }
        return rows;
    };
    uint64_t nextId = param.wide ? (1ull << 33) : 1;
    for (int round = 1; round <= 300; ++round) {
        const unsigned pick = random() % 10;
        // Starts at a value no addition can produce, as 3 rows of 7 points make at most 21
        // entries. A counter the engine never wrote is therefore noticed.
        uint32_t counter = 99;
        // Picks 0 to 3 add an object, 4 to 7 rewrite one and 8 or 9 delete one. With fewer than
        // three objects the round always adds, so there is something to pick from.
        if (pick < 4 || objects.size() < 3) {
            const Rows rows = randomRows();
            ASSERT_EQ(UpdatePattern(b, nextId, &rows, nullptr, &counter), 0u) << "round " << round;
            std::vector<TreeItem> items;
            PatternItems(b, nextId, rows, &items);
            ASSERT_EQ(counter, items.size());
            objects[nextId++] = rows;
        } else {
            auto it = objects.begin();
            std::advance(it, random() % objects.size());
            if (pick < 8) {
                Rows rows = it->second;
                for (auto& row : rows) {
                    // The new order alone must change nothing in the index. The next lines move
                    // one point by a single unit or append one, so most entries stay and the
                    // update has to find the few that differ.
                    std::shuffle(row.begin(), row.end(), random);
                    if (!row.empty() && random() % 2) row[random() % row.size()][0] += 1;
                    if (random() % 3 == 0) row.push_back({coordinate(), coordinate(), 0});
                }
                // Swapping rows changes the row number in the keys of their points while the
                // coordinates stay. The update must treat these as changed entries, or a later
                // search would combine points of different rows.
                if (HasRows(c) && rows.size() > 1 && random() % 2) {
                    std::swap(rows[0], rows[rows.size() - 1]); // points change rows
                    if (random() % 2) rows.pop_back();
                }
                // The old rows must be exactly what the index holds for the object, because the
                // update derives from them which entries to remove. The model is therefore
                // replaced only after the call.
                ASSERT_EQ(UpdatePattern(b, it->first, &rows, &it->second, &counter), 0u) << "round " << round;
                it->second = rows;
            } else {
                ASSERT_EQ(UpdatePattern(b, it->first, nullptr, &it->second, &counter), 0u)
                    << "round " << round;
                objects.erase(it);
            }
        }
        if (round % 50 == 0) {
            std::vector<TreeItem> expected;
            for (const auto& [id, rows] : objects) PatternItems(b, id, rows, &expected);
            ASSERT_TRUE(CheckAll(b, false, expected)) << "round " << round;
            b.SettleIndex();
            for (int s = 0; s < 10; ++s) {
                std::vector<std::vector<int32_t>> boxes(1 + random() % 3);
                for (auto& box : boxes) {
                    box.assign(2 * d, 0);
                    for (uint32_t k = 0; k < d; ++k) {
                        // Low corners run from -120 to 79 and sides from 0 to 119, so boxes range
                        // from a single coordinate per axis to more than half of the points'
                        // range.
                        box[k] = coordinate() - 20;
                        box[d + k] = box[k] + static_cast<int32_t>(random() % 120);
                    }
                }
                std::set<uint64_t> found, expect;
                uint64_t count = 0;
                ASSERT_EQ(PatternSearch(b, boxes, &found, &count), 0u);
                for (const auto& [id, rows] : objects)
                    if (PatternMatches(rows, boxes, d)) expect.insert(id);
                ASSERT_EQ(found, expect) << "round " << round << " boxes " << boxes.size();
                ASSERT_EQ(count, found.size());
                ASSERT_EQ(b.table->searchedIndex, 1);
            }
        }
    }
}

std::vector<RandomCase> PatternCases() {
    std::vector<RandomCase> out;
    for (Config c : {Config::PATTERN2D, Config::PATTERN3D, Config::PATTERN2D_ROWS, Config::PATTERN3D_ROWS})
        for (bool wide : {false, true}) out.push_back({c, wide, false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(SpatialPatterns, PatternRandom, ::testing::ValuesIn(PatternCases()), CaseName);

// The counter and the pages touched by an update.
TEST(PatternIndex, UpdateChangesOnlyWhatDiffers) {
    Bench b(Config::PATTERN2D_ROWS, false, 64, 64);
    const Rows first = {{{1, 1, 0}, {2, 2, 0}, {2, 2, 0}}, {{5, 5, 0}, {6, 6, 0}}};
    uint32_t counter = 0;
    ASSERT_EQ(UpdatePattern(b, 3, &first, nullptr, &counter), 0u);
    // One entry per point over both rows, with the repeated (2, 2) counted twice: 3 + 2 = 5.
    EXPECT_EQ(counter, 5u);
    b.SettleIndex();
    // The same points in another order: no change, no page written.
    const Rows shuffled = {{{2, 2, 0}, {1, 1, 0}, {2, 2, 0}}, {{6, 6, 0}, {5, 5, 0}}};
    ASSERT_EQ(UpdatePattern(b, 3, &shuffled, &first, &counter), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(b.manager->indexPageCount, 0);
    // One of two equal points goes: exactly one entry leaves.
    const Rows fewer = {{{2, 2, 0}, {1, 1, 0}}, {{6, 6, 0}, {5, 5, 0}}};
    ASSERT_EQ(UpdatePattern(b, 3, &fewer, &shuffled, &counter), 0u);
    EXPECT_EQ(counter, 1u);
    // A point that moves to another row: its entry gets the new row.
    const Rows moved = {{{2, 2, 0}}, {{6, 6, 0}, {5, 5, 0}, {1, 1, 0}}};
    ASSERT_EQ(UpdatePattern(b, 3, &moved, &fewer, &counter), 0u);
    // A move counts as one change, not as a removal and an insertion.
    EXPECT_EQ(counter, 1u);
    std::vector<TreeItem> expected;
    PatternItems(b, 3, moved, &expected);
    EXPECT_TRUE(CheckAll(b, false, expected));
    // The last row goes: exactly its points leave.
    const Rows dropped = {{{2, 2, 0}}};
    ASSERT_EQ(UpdatePattern(b, 3, &dropped, &moved, &counter), 0u);
    EXPECT_EQ(counter, 3u);
    expected.clear();
    PatternItems(b, 3, dropped, &expected);
    EXPECT_TRUE(CheckAll(b, false, expected));
    // An empty pattern adds nothing.
    const Rows empty = {{}};
    ASSERT_EQ(UpdatePattern(b, 4, &empty, nullptr, &counter), 0u);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(CheckAll(b, false, expected));
}

TEST(PatternIndex, UpdateFailures) {
    Bench b(Config::PATTERN3D, true, 64, 64);
    const Rows rows = {{{1, 2, 3}}};
    uint32_t counter = 7;
    // A top-level pattern missing from the object: 39, nothing applied.
    const Bytes header(10, 1);
    std::unique_ptr<uint8_t[]> cut(new uint8_t[10]);
    std::memcpy(cut.get(), header.data(), 10);
    EXPECT_EQ(UpdateSpatialPatternIndex(*b.table, &b.ih, b.manager.get(), 0, cut.get(), 10, nullptr, 0, 5,
                                        &counter),
              EngineResult(ENGINE_NO_CURRENT_OBJECT));
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(b.IndexRoot(), 0u);
    // A point to remove that the index does not hold: 32.
    EXPECT_EQ(UpdatePattern(b, 5, nullptr, &rows, &counter), EngineResult(ENGINE_NO_KEY));
    ASSERT_EQ(UpdatePattern(b, 5, &rows, nullptr, &counter), 0u);
    // Object 5 holds this very point. Removing it for object 6 must fail and leave the entry of
    // object 5 alone, so the ID counts as much as the key.
    EXPECT_EQ(UpdatePattern(b, 6, nullptr, &rows, &counter), EngineResult(ENGINE_NO_KEY));
    EXPECT_NE(std::u16string(b.record.errorText).find(u"Unable to find index key for object 6"),
              std::u16string::npos);
}

// The pending phase: objects that the running transaction added or rewrote are tested by their
// pending version; rewritten and deleted objects are not found by their committed points.
TEST(PatternIndex, SearchOfCommittedAndPendingObjects) {
    for (Config c : {Config::PATTERN2D, Config::PATTERN2D_ROWS}) {
        Bench b(c, false, 64, 64);
        // The near object has one point for each of the two boxes searched below; the far one has
        // none near them. Objects 20 to 59 are all far and serve to give the tree some depth.
        const Rows near = {{{10, 10, 0}, {50, 50, 0}}}, far = {{{-90, -90, 0}}};
        uint32_t counter = 0;
        for (uint64_t id : {1, 2, 3, 5})
            ASSERT_EQ(UpdatePattern(b, id, id == 3 ? &far : &near, nullptr, &counter), 0u);
        for (uint64_t id = 20; id < 60; ++id) ASSERT_EQ(UpdatePattern(b, id, &far, nullptr, &counter), 0u);
        b.SettleIndex();
        // Pending records: 2 rewritten away, 3 rewritten near, 4 added near, 6 of another
        // transaction; 5 deleted.
        uint64_t pendingBytes = 0;
        auto pending = [&](uint64_t id, const Rows& rows, uint32_t transaction) {
            Bytes object = PatternObject(b, id, rows);
            // The record buffer has 4 bytes ahead of the object, and the size passed covers the
            // object alone. The transaction number is switched just for the write, so that the
            // record belongs to the given transaction, and then goes back to 7, the one that
            // searches.
            Bytes recordBuffer(4 + object.size());
            std::memcpy(recordBuffer.data() + 4, object.data(), object.size());
            b.record.transactionNumber = transaction;
            ASSERT_EQ(b.manager->WriteObjectRecord(b.table.get(), &b.mh, recordBuffer.data(),
                                                   static_cast<uint32_t>(object.size()), &pendingBytes),
                      0u);
            b.record.transactionNumber = 7;
            b.AttachBoth();
        };
        pending(2, far, 7);
        pending(3, near, 7);
        pending(4, near, 7);
        pending(6, near, 9);
        // The records alone don't tell how an object changed; the table's sets do. Objects 2 and 3
        // count as rewritten, 4 as added and 5 as deleted.
        b.table->PutPending(2);
        b.table->PutPending(3);
        AddToSet(&b.table->addedObjects, 4);
        AddToSet(&b.table->deletedObjects, 5);

        std::set<uint64_t> found;
        uint64_t count = 0;
        ASSERT_EQ(PatternSearch(b, {{0, 0, 20, 20}, {40, 40, 60, 60}}, &found, &count), 0u);
        // Object 1 matches by its committed points, 3 and 4 by their pending versions. Object 2
        // moved away in its pending version, 5 is deleted, and 6 belongs to transaction 9 and
        // stays invisible to transaction 7.
        EXPECT_EQ(found, (std::set<uint64_t>{1, 3, 4}));
        EXPECT_EQ(count, 3u);
        // One box of the two misses: nothing.
        ASSERT_EQ(PatternSearch(b, {{0, 0, 20, 20}, {70, 70, 80, 80}}, &found), 0u);
        EXPECT_TRUE(found.empty());
        // A point on the box's edge matches; objects already in the set are not counted.
        UInt64AVLTree* set = nullptr;
        AddToSet(&set, 4);
        ASSERT_EQ(PatternSearch(b, {{10, 10, 10, 10}}, &found, &count, &set), 0u);
        EXPECT_EQ(found, (std::set<uint64_t>{1, 3, 4}));
        // Object 4 was in the set before the search, so only 1 and 3 are counted, while the set
        // holds all three.
        EXPECT_EQ(count, 2u);
        UInt64AVLTree::DeleteTree(set);
        // No box: nothing.
        ASSERT_EQ(PatternSearch(b, {}, &found, &count), 0u);
        EXPECT_TRUE(found.empty());
    }
}

// Several rows of one object match: the object is reported once and counted once.
TEST(PatternIndex, MultiEntryObjectsAreReportedOnce) {
    Bench b(Config::PATTERN3D_ROWS, true, 64, 64);
    // Each of the three rows has a point in the box from 0 to 3, and the first two also have one
    // in the box from 7 to 9. Both searches therefore reach the object through several rows and
    // must still report it once.
    const Rows rows = {{{1, 1, 1}, {9, 9, 9}}, {{2, 2, 2}, {8, 8, 8}}, {{1, 1, 1}}};
    uint32_t counter = 0;
    ASSERT_EQ(UpdatePattern(b, 1ull << 35, &rows, nullptr, &counter), 0u);
    b.SettleIndex();
    std::set<uint64_t> found;
    uint64_t count = 0;
    ASSERT_EQ(PatternSearch(b, {{0, 0, 0, 3, 3, 3}}, &found, &count), 0u);
    EXPECT_EQ(found, (std::set<uint64_t>{1ull << 35}));
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(PatternSearch(b, {{0, 0, 0, 3, 3, 3}, {7, 7, 7, 9, 9, 9}}, &found, &count), 0u);
    EXPECT_EQ(count, 1u);
    // The points of the two boxes lie in different rows only: no match.
    ASSERT_EQ(PatternSearch(b, {{0, 0, 0, 1, 1, 1}, {8, 8, 8, 8, 8, 8}}, &found, &count), 0u);
    EXPECT_TRUE(found.empty());
}

} // namespace
