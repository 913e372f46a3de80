// The tree engine shared by the Spatial Tree, Temporal Tree and Spatial Pattern indexes:
// setting a tree up, page checks, covering keys and costs, insertion, exact finding, removal
// with the condensing of the path, purging, condensing, and the search of a tree straight from
// its file.
#include "index/spatial.h"
#include "core/check.h"

#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace spatial_tree {

namespace {

// A tree deeper than this is taken for a damaged one (a page that leads back to itself).
constexpr uint32_t MAX_DEPTH = 64;
constexpr uint32_t PATH_BLOCK = 20;
constexpr uint32_t MAX_PAGE = uint32_t{1} << 30;
constexpr uint32_t KEY_BYTES = 24;

constexpr uint32_t PATTERN2D_TYPE = 12;
constexpr uint32_t PATTERN3D_TYPE = 14;

// ----- Pages -----------------------------------------------------------------------------------

uint32_t Length(const uint8_t* page) {
    return le::Get<uint32_t>(page);
}
uint16_t Tag(const uint8_t* page) {
    return le::Get<uint16_t>(page + 4);
}
bool IsLeaf(const uint8_t* page) {
    return Tag(page) == PAGE_TAG_LEAF;
}
uint32_t Count(const uint8_t* page) {
    return le::Get<uint16_t>(page + 6);
}
void SetCount(uint8_t* page, uint32_t count) {
    le::Put<uint16_t>(page + 6, static_cast<uint16_t>(count));
}
uint8_t* KeyAt(uint8_t* page, uint32_t i, uint32_t keySize) {
    return page + PAGE_HEADER_SIZE + i * keySize;
}
uint64_t GetPointer(const uint8_t* page, uint32_t i, uint32_t width) {
    const uint8_t* at = page + Length(page) - (i + 1) * width;
    return width == 4 ? le::Get<uint32_t>(at) : le::Get<uint64_t>(at);
}
void SetPointer(uint8_t* page, uint32_t i, uint32_t width, uint64_t value) {
    uint8_t* at = page + Length(page) - (i + 1) * width;
    if (width == 4)
        le::Put<uint32_t>(at, static_cast<uint32_t>(value));
    else
        le::Put<uint64_t>(at, value);
}

// A fresh page: tag and no entries (the page layer hands it out zeroed).
void InitPage(uint8_t* page, uint16_t tag) {
    le::Put<uint16_t>(page + 4, tag);
    SetCount(page, 0);
}

bool Full(const uint8_t* page, uint32_t keySize, uint32_t width) {
    return Length(page) < (uint64_t{Count(page)} + 1) * (keySize + width) + PAGE_HEADER_SIZE;
}

void Append(uint8_t* page, const uint8_t* key, uint32_t keySize, uint32_t width, uint64_t pointer) {
    const uint32_t i = Count(page);
    std::memcpy(KeyAt(page, i, keySize), key, keySize);
    SetCount(page, i + 1);
    SetPointer(page, i, width, pointer);
}

// Zeroes the bytes between the last key and the last pointer.
void ZeroGap(uint8_t* page, uint32_t keySize, uint32_t width) {
    const uint32_t count = Count(page);
    uint8_t* from = KeyAt(page, count, keySize);
    uint8_t* to = page + Length(page) - count * width;
    if (to > from) std::memset(from, 0, static_cast<size_t>(to - from));
}

// Makes a read buffer hold at least size bytes (a multiple of 1024), keeping its first `keep`
// bytes.
bool GrowBuffer(PageBuffer* buffer, uint32_t size, uint32_t keep) {
    if (buffer->data && buffer->capacity >= size) return true;
    const uint32_t rounded = (size + 1023) & ~1023u;
    uint8_t* grown = nullptr;
    if (keep) {
        grown = static_cast<uint8_t*>(std::realloc(buffer->data, rounded));
    } else {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->capacity = 0;
        grown = static_cast<uint8_t*>(std::malloc(rounded));
    }
    if (!grown) return false;
    buffer->data = grown;
    buffer->capacity = rounded;
    return true;
}

// ----- Keys ------------------------------------------------------------------------------------

void LoadBox(const uint8_t* key, uint32_t dims, int32_t* minimum, int32_t* maximum) {
    for (uint32_t k = 0; k < dims; ++k) {
        minimum[k] = le::Get<int32_t>(key + 4 * k);
        maximum[k] = le::Get<int32_t>(key + 4 * (dims + k));
    }
}

struct Interval {
    uint64_t start;
    uint64_t finish;
};

Interval LoadInterval(const uint8_t* key, uint32_t keySize) {
    if (keySize == 16) return {le::Get<uint64_t>(key), le::Get<uint64_t>(key + 8)};
    return {le::Get<uint32_t>(key), le::Get<uint32_t>(key + 4)};
}

// The length of the join of two intervals, DATE values compared as signed 32-bit numbers.
uint64_t JoinedLength(const uint8_t* a, const uint8_t* b, uint32_t keySize) {
    if (keySize == 16) {
        const Interval x = LoadInterval(a, 16), y = LoadInterval(b, 16);
        return std::max(x.finish, y.finish) - std::min(x.start, y.start);
    }
    const int32_t start = std::min(le::Get<int32_t>(a), le::Get<int32_t>(b));
    const int32_t finish = std::max(le::Get<int32_t>(a + 4), le::Get<int32_t>(b + 4));
    return static_cast<uint64_t>(int64_t{finish} - int64_t{start});
}

// Whether the internal key (box or interval) contains the wanted key (box, interval or the
// point at the front of a pattern leaf key).
bool Contains(const Tree& tree, const uint8_t* entry, const uint8_t* wanted) {
    if (tree.geometry == Geometry::INTERVAL) {
        const Interval e = LoadInterval(entry, tree.keySize), w = LoadInterval(wanted, tree.keySize);
        return e.start <= w.start && w.finish <= e.finish;
    }
    const uint32_t dims = tree.dimensions;
    int32_t eMin[3], eMax[3];
    LoadBox(entry, dims, eMin, eMax);
    for (uint32_t k = 0; k < dims; ++k) {
        const int32_t low = le::Get<int32_t>(wanted + 4 * k);
        const int32_t high =
            tree.geometry == Geometry::POINT ? low : le::Get<int32_t>(wanted + 4 * (dims + k));
        if (low < eMin[k] || eMax[k] < high) return false;
    }
    return true;
}

// Whether a key overlaps the search key, bounds included; a point (leaf key of a pattern
// index) must lie inside the search box.
bool Overlaps(const Tree& tree, const uint8_t* key, bool leaf, const uint8_t* search) {
    if (tree.geometry == Geometry::INTERVAL) {
        const Interval e = LoadInterval(key, tree.keySize), s = LoadInterval(search, tree.keySize);
        return e.start <= s.finish && s.start <= e.finish;
    }
    const uint32_t dims = tree.dimensions;
    int32_t sMin[3], sMax[3];
    LoadBox(search, dims, sMin, sMax);
    const bool point = leaf && tree.geometry == Geometry::POINT;
    for (uint32_t k = 0; k < dims; ++k) {
        const int32_t low = le::Get<int32_t>(key + 4 * k);
        const int32_t high = point ? low : le::Get<int32_t>(key + 4 * (dims + k));
        if (low > sMax[k] || sMin[k] > high) return false;
    }
    return true;
}

// The covering key (keySize bytes) of a page's entries.
void Cover(const Tree& tree, const uint8_t* page, uint8_t* out) {
    if (tree.geometry == Geometry::INTERVAL)
        ComputePageInterval(page, out, tree.keySize);
    else if (tree.geometry == Geometry::POINT && IsLeaf(page))
        ComputePatternBoundingBox(tree.patternType, tree.indexFlags, page, out);
    else
        ComputePageBoundingBox(page, out, tree.keySize);
}

// The cost of sending a new key down an internal entry; smaller is better, compared unsigned.
uint64_t InsertRank(const Tree& tree, const uint8_t* entry, const uint8_t* key) {
    switch (tree.geometry) {
        case Geometry::BOX:
            // The waste is a signed value: flipping the sign bit orders it as an unsigned one.
            return static_cast<uint64_t>(BoxCombinationWaste(entry, key, tree.keySize)) ^ (uint64_t{1} << 63);
        case Geometry::INTERVAL:
            return JoinedLength(entry, key, tree.keySize);
        case Geometry::POINT: {
            // min + max / 2 - point summed over the axes (halves truncated toward zero), ranked as
            // an unsigned number.
            const uint32_t dims = tree.dimensions;
            int32_t eMin[3], eMax[3];
            LoadBox(entry, dims, eMin, eMax);
            int64_t value = 0;
            for (uint32_t k = 0; k < dims; ++k)
                value += int64_t{eMin[k]} + int64_t{eMax[k]} / 2 - int64_t{le::Get<int32_t>(key + 4 * k)};
            return static_cast<uint64_t>(value);
        }
    }
    return 0;
}

// The cost of joining an internal entry with a page's covering key (siblings and partners).
uint64_t JoinRank(const Tree& tree, const uint8_t* entry, const uint8_t* key) {
    if (tree.geometry == Geometry::INTERVAL) return JoinedLength(entry, key, tree.keySize);
    return static_cast<uint64_t>(BoxCombinationWaste(entry, key, tree.keySize));
}

// ----- Page access -----------------------------------------------------------------------------

uint64_t CheckPage(const Tree& tree, const uint8_t* page) {
    const uint32_t length = Length(page);
    const uint16_t tag = Tag(page);
    if (length < PAGE_HEADER_SIZE || (tag != PAGE_TAG_LEAF && tag != PAGE_TAG_INTERNAL))
        return CorruptError(tree);
    if (uint64_t{Count(page)} * (tree.KeySizeOf(page) + tree.PointerSizeOf(page)) + PAGE_HEADER_SIZE > length)
        return CorruptError(tree);
    return 0;
}

uint64_t ReadTreePage(const Tree& tree, uint64_t offset, uint8_t** page, PageBuffer* buffer) {
    *page = nullptr;
    // A buffer of a whole page lets the page layer read the page in one transfer.
    if (!buffer->data && tree.pageBytes && !GrowBuffer(buffer, tree.pageBytes, 0))
        return FormatWindowsError(tree.record, ERROR_NOT_ENOUGH_MEMORY);
    if (uint64_t r = tree.manager->ReadPage(tree.memory, offset, page, &buffer->data, &buffer->capacity))
        return r;
    if (!*page) return tree.manager->FileError(ERROR_INVALID_HANDLE, tree.memory); // file not attached
    return CheckPage(tree, *page);
}

uint64_t WriteTreePage(const Tree& tree, uint64_t offset, uint8_t* page) {
    return tree.manager->WritePage(tree.memory, offset, page);
}

uint64_t FreeTreePage(const Tree& tree, uint64_t offset, const uint8_t* page) {
    return tree.manager->FreePage(tree.memory, offset, Length(page));
}

uint64_t AllocateTreePage(const Tree& tree, uint16_t tag, uint8_t** page, uint64_t* offset,
                          PageBuffer* buffer) {
    if (tree.pageBytes == 0)
        return FormatEngineError(tree.record,
                                 tree.memory ? ENGINE_CORRUPT_MEMORY_FILE : ENGINE_CORRUPT_INDEX_FILE,
                                 tree.memory ? tree.table->name : nullptr, tree.memory ? u".qsm" : nullptr);
    if (uint64_t r = tree.manager->AllocatePage(tree.memory, tree.pageBytes, page, offset, &buffer->data,
                                                &buffer->capacity))
        return r;
    InitPage(*page, tag);
    return 0;
}

// Splits two pages of one level with the split of the tree's kind.
uint64_t SplitTreePages(const Tree& tree, uint8_t* first, uint8_t* second, bool rebalance) {
    switch (tree.geometry) {
        case Geometry::BOX:
            return SplitSpatialPage(tree.record, first, second, tree.idWidth, tree.keySize);
        case Geometry::POINT:
            if (IsLeaf(first))
                return SplitPatternLeafPage(tree.record, tree.patternType, tree.indexFlags, first, second,
                                            tree.idWidth);
            return SplitSpatialPage(tree.record, first, second, tree.idWidth, tree.keySize);
        case Geometry::INTERVAL:
            if (SplitTemporalPage(tree.record, first, second, tree.idWidth, tree.keySize) == NO_SPLIT) {
                if (rebalance) return CorruptError(tree);
                return FormatEngineError(tree.record, ENGINE_UNCLASSIFIED, tree.table->name, nullptr,
                                         tree.index);
            }
            return 0;
    }
    return 0;
}

bool SameKey(const uint8_t* a, const uint8_t* b, uint32_t keySize) {
    return std::memcmp(a, b, keySize) == 0;
}

bool SameId(const Tree& tree, uint64_t stored, uint64_t wanted) {
    return tree.idWidth == 2 ? static_cast<uint32_t>(stored) == static_cast<uint32_t>(wanted)
                             : stored == wanted;
}

// ----- Exact finding ---------------------------------------------------------------------------

// One level of a path from the root: the page (in its buffer or the manager's held image), the
// entry that leads down (the matching entry at the leaf) and the next entry to try.
struct PathLevel {
    uint64_t offset;
    uint8_t* page;
    uint32_t entry;
    uint32_t next;
};

using Path = FrameStack<PathLevel, PATH_BLOCK>;

// Buffers per depth that keep the pages of a path.
class LevelBuffers {
public:
    PageBuffer* At(uint32_t depth) {
        if (depth < PATH_BLOCK) return &inline_[depth];
        while (more_.size() <= depth - PATH_BLOCK) more_.emplace_back();
        return &more_[depth - PATH_BLOCK];
    }

private:
    PageBuffer inline_[PATH_BLOCK];
    std::vector<PageBuffer> more_;
};

// Depth-first search for the leaf entry with the key bytes (leaf key size) and object ID,
// descending into internal entries whose key contains it.  *found tells whether the path ends at
// the entry.
uint64_t FindPath(const Tree& tree, const uint8_t* key, uint64_t objectId, Path* path, LevelBuffers* buffers,
                  bool* found) {
    *found = false;
    if (*tree.root == 0) return 0;
    uint8_t* page = nullptr;
    if (uint64_t r = ReadTreePage(tree, *tree.root, &page, buffers->At(0))) return r;
    path->Push({*tree.root, page, 0, 0});
    while (!path->Empty()) {
        PathLevel& top = path->Back();
        page = top.page;
        const uint32_t count = Count(page);
        if (IsLeaf(page)) {
            const uint32_t width = tree.PointerSizeOf(page);
            for (uint32_t i = 0; i < count; ++i)
                if (SameKey(KeyAt(page, i, tree.leafKeySize), key, tree.leafKeySize) &&
                    SameId(tree, GetPointer(page, i, width), objectId)) {
                    top.entry = i;
                    *found = true;
                    return 0;
                }
            path->Pop();
            continue;
        }
        uint32_t i = top.next;
        while (i < count && !Contains(tree, KeyAt(page, i, tree.keySize), key)) ++i;
        if (i >= count) {
            path->Pop();
            continue;
        }
        top.entry = i;
        top.next = i + 1;
        const uint64_t child = GetPointer(page, i, 8);
        const uint32_t depth = path->Size();
        if (depth >= MAX_DEPTH) return CorruptError(tree);
        uint8_t* childPage = nullptr;
        if (uint64_t r = ReadTreePage(tree, child, &childPage, buffers->At(depth))) return r;
        path->Push({child, childPage, 0, 0});
    }
    return 0;
}

// ----- Purging and condensing ------------------------------------------------------------------

bool InEither(UInt64AVLTree* a, UInt64AVLTree* b, uint64_t id) {
    return UInt64AVLTree::Find(a, id) || UInt64AVLTree::Find(b, id);
}

uint64_t PurgePage(const Tree& tree, const Tree* target, UInt64AVLTree* a, UInt64AVLTree* b, uint8_t* page,
                   uint32_t depth) {
    if (uint64_t r = CheckPage(tree, page)) return r;
    const uint32_t keySize = tree.KeySizeOf(page), width = tree.PointerSizeOf(page);
    const uint32_t count = Count(page);
    if (IsLeaf(page)) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t id = GetPointer(page, i, width);
            if (InEither(a, b, id)) {
                if (target)
                    if (uint64_t r = Insert(*target, KeyAt(page, i, keySize), id)) return r;
                continue;
            }
            if (kept != i) {
                std::memcpy(KeyAt(page, kept, keySize), KeyAt(page, i, keySize), keySize);
                SetPointer(page, kept, width, id);
            }
            ++kept;
        }
        SetCount(page, kept);
        ZeroGap(page, keySize, width);
        return 0;
    }
    if (depth >= MAX_DEPTH) return CorruptError(tree);
    // Temporal pages drop an emptied child's entry by moving the last entry into its place and
    // look at the moved entry next; the others close the gap in order.
    const bool moveLast = tree.geometry == Geometry::INTERVAL;
    PageBuffer buffer;
    uint32_t kept = 0, i = 0, remaining = count;
    while (i < remaining) {
        const uint64_t childOffset = GetPointer(page, i, 8);
        uint8_t* child = nullptr;
        if (uint64_t r = ReadTreePage(tree, childOffset, &child, &buffer)) return r;
        if (uint64_t r = PurgePage(tree, target, a, b, child, depth + 1)) return r;
        if (Count(child) == 0) {
            if (uint64_t r = FreeTreePage(tree, childOffset, child)) return r;
            if (moveLast) {
                RemovePageEntry(page, tree.idWidth, i, keySize);
                --remaining;
            } else {
                ++i;
            }
            continue;
        }
        uint8_t* slot = KeyAt(page, moveLast ? i : kept, keySize);
        Cover(tree, child, slot);
        if (!moveLast && kept != i) SetPointer(page, kept, 8, childOffset);
        if (uint64_t r = WriteTreePage(tree, childOffset, child)) return r;
        ++i;
        ++kept;
    }
    SetCount(page, kept);
    ZeroGap(page, keySize, width);
    if (kept > 1) return Condense(tree, page);
    return 0;
}

uint64_t CondensePage(const Tree& tree, uint8_t* page, uint32_t depth) {
    if (IsLeaf(page) || Count(page) < 2) return 0;
    if (depth >= MAX_DEPTH) return CorruptError(tree);
    const uint32_t keySize = tree.keySize;
    PageBuffer bufferA, bufferB;
    uint32_t c = 0, i = 1;
    uint64_t offsetA = GetPointer(page, c, 8);
    uint8_t* childA = nullptr;
    if (uint64_t r = ReadTreePage(tree, offsetA, &childA, &bufferA)) return r;
    while (i < Count(page)) {
        const uint32_t count = Count(page);
        uint32_t j = i;
        uint64_t best = JoinRank(tree, KeyAt(page, i, keySize), KeyAt(page, c, keySize));
        for (uint32_t k = i + 1; k < count; ++k) {
            const uint64_t r = JoinRank(tree, KeyAt(page, k, keySize), KeyAt(page, c, keySize));
            if (r < best) {
                best = r;
                j = k;
            }
        }
        const uint64_t offsetB = GetPointer(page, j, 8);
        uint8_t* childB = nullptr;
        if (offsetB == offsetA) return CorruptError(tree);
        if (uint64_t r = ReadTreePage(tree, offsetB, &childB, &bufferB)) return r;
        if (Tag(childA) != Tag(childB)) return CorruptError(tree);
        const uint32_t countA = Count(childA), countB = Count(childB);
        const uint32_t childKey = tree.KeySizeOf(childA), width = tree.PointerSizeOf(childA);
        if ((uint64_t{countA} + countB) * (keySize + 8) < Length(childA) - PAGE_HEADER_SIZE) {
            // B joins A: its keys after A's keys, its pointers below A's pointers.
            for (uint32_t e = 0; e < countB; ++e)
                Append(childA, KeyAt(childB, e, childKey), childKey, width, GetPointer(childB, e, width));
            if (countA == 1 || countB == 1)
                if (uint64_t r = CondensePage(tree, childA, depth + 1)) return r;
            Cover(tree, childA, KeyAt(page, c, keySize));
            if (uint64_t r = WriteTreePage(tree, offsetA, childA)) return r;
            if (uint64_t r = FreeTreePage(tree, offsetB, childB)) return r;
            RemovePageEntry(page, tree.idWidth, j, keySize);
            continue;
        }
        if (!IsLeaf(childA) && (countA == 1 || countB == 1)) {
            if (uint64_t r = SplitTreePages(tree, childA, childB, true)) return r;
            if (uint64_t r = CondensePage(tree, childA, depth + 1)) return r;
            if (uint64_t r = CondensePage(tree, childB, depth + 1)) return r;
            Cover(tree, childA, KeyAt(page, c, keySize));
            Cover(tree, childB, KeyAt(page, j, keySize));
            if (uint64_t r = WriteTreePage(tree, offsetA, childA)) return r;
            if (uint64_t r = WriteTreePage(tree, offsetB, childB)) return r;
            // Two pages that still cannot leave a single entry (too few entries between them)
            // are left as they are.
            if (Count(childA) > 1 && Count(childB) > 1) continue;
        }
        c = i;
        ++i;
        offsetA = GetPointer(page, c, 8);
        if (uint64_t r = ReadTreePage(tree, offsetA, &childA, &bufferA)) return r;
    }
    ZeroGap(page, keySize, 8);
    return 0;
}

// ----- Search ----------------------------------------------------------------------------------

uint64_t ReadFilePage(const Tree& tree, HANDLE file, uint64_t offset, uint8_t** page, PageBuffer* buffer) {
    const char16_t* extension = tree.memory ? u".qsm" : u".qsi";
    const uint32_t first = tree.pageBytes;
    if (!GrowBuffer(buffer, first, 0)) return FormatWindowsError(tree.record, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD error = ReadFileAt(file, offset, buffer->data, first))
        return FormatWindowsError(tree.record, error, tree.table->name, extension);
    const uint32_t length = Length(buffer->data);
    if (length < PAGE_HEADER_SIZE || length > MAX_PAGE) return CorruptError(tree);
    if (length > first) {
        // A damaged length must not drive an allocation past what the file holds.
        uint64_t size = 0;
        if (DWORD error = FileSize(file, &size))
            return FormatWindowsError(tree.record, error, tree.table->name, extension);
        if (offset > size || length > size - offset) return CorruptError(tree);
        if (!GrowBuffer(buffer, length, first))
            return FormatWindowsError(tree.record, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD error = ReadFileAt(file, offset + first, buffer->data + first, length - first))
            return FormatWindowsError(tree.record, error, tree.table->name, extension);
    }
    *page = buffer->data;
    return CheckPage(tree, *page);
}

} // namespace

// ----- Tree ------------------------------------------------------------------------------------

PageBuffer::~PageBuffer() {
    std::free(data);
}

uint32_t Tree::KeySizeOf(const uint8_t* page) const {
    return IsLeaf(page) ? leafKeySize : keySize;
}

uint32_t Tree::PointerSizeOf(const uint8_t* page) const {
    return IsLeaf(page) && idWidth == 2 ? 4 : 8;
}

uint32_t PageBytes(uint32_t pageSize, uint32_t keySize) {
    if (pageSize == 0) return 0;
    const uint64_t g = 5ull * keySize + 48;
    const uint64_t f = g + g / 8;
    const uint64_t bytes = (f / pageSize + 1) * pageSize;
    return bytes > MAX_PAGE ? 0 : static_cast<uint32_t>(bytes);
}

uint64_t CorruptError(const Tree& tree) {
    return FormatEngineError(tree.record, tree.corruptCode, tree.table ? tree.table->name : nullptr, nullptr,
                             tree.index);
}

uint64_t MissingKeyError(const Tree& tree, uint64_t objectId) {
    return FormatEngineError(tree.record, ENGINE_NO_KEY, tree.table ? tree.table->name : nullptr, nullptr,
                             static_cast<int64_t>(objectId), tree.index);
}

uint64_t Open(Tree* tree, Table* table, AtomicManager* manager, uint32_t index, Geometry geometry,
              bool memory, uint32_t pageSize) {
    tree->table = table;
    tree->record = manager->record;
    tree->manager = manager;
    tree->index = index;
    tree->geometry = geometry;
    tree->memory = memory;
    tree->corruptCode = geometry == Geometry::BOX        ? SPATIAL_CORRUPT_CODE
                        : geometry == Geometry::INTERVAL ? TEMPORAL_CORRUPT_CODE
                                                         : PATTERN_CORRUPT_CODE;
    const CQuarnix::Schema* schema = table->schema;
    const uint32_t kind = geometry == Geometry::BOX        ? CQuarnix::S_TREE
                          : geometry == Geometry::INTERVAL ? CQuarnix::T_TREE
                                                           : CQuarnix::PATTERN;
    auto invalid = [&]() {
        return FormatEngineError(tree->record, ENGINE_INVALID_INDEX, table->name, nullptr, kind, index);
    };
    if (!schema || index >= schema->indexTotal || index >= manager->indexCount || index >= table->indexCount)
        return invalid();
    const CQuarnix::SchemaIndex& descriptor = schema->indexes[index];
    if (descriptor.type != kind) return invalid();
    tree->idWidth = (schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 3 : 2;
    tree->indexFlags = descriptor.flags;
    switch (geometry) {
        case Geometry::BOX:
            if (descriptor.length != 4 && descriptor.length != 6) return invalid();
            tree->dimensions = descriptor.length / 2;
            tree->keySize = tree->leafKeySize = 4 * descriptor.length;
            break;
        case Geometry::INTERVAL:
            if (descriptor.length != 2 && descriptor.length != 4) return invalid();
            tree->dimensions = 0;
            tree->keySize = tree->leafKeySize = 4 * descriptor.length;
            break;
        case Geometry::POINT: {
            uint32_t field = 0, subField = 0, type = 0;
            bool multi = false;
            if (uint64_t r =
                    ResolvePatternField(table, tree->record, index, &field, &subField, &type, &multi))
                return r;
            tree->patternType = type;
            tree->dimensions = type == PATTERN2D_TYPE ? 2 : 3;
            tree->indexFlags = static_cast<uint8_t>((descriptor.flags & ~CQuarnix::MULTI_ENTRY) |
                                                    (multi ? CQuarnix::MULTI_ENTRY : 0));
            tree->keySize = 8 * tree->dimensions;
            tree->leafKeySize = 4 * tree->dimensions + (multi ? 4 : 0);
            break;
        }
    }
    tree->root = memory ? &manager->roots[1 + index] : &manager->indexRoots[index];
    tree->pageBytes = PageBytes(pageSize, tree->leafKeySize);
    return 0;
}

// ----- Insertion -------------------------------------------------------------------------------

namespace {

// The record's scratch buffers that an insert borrows for its two pages, so that they keep
// their size from one insert to the next: those of the list searches, during which no tree
// changes.
constexpr unsigned INSERT_SCRATCH_ONE = 4;
constexpr unsigned INSERT_SCRATCH_TWO = 5;

// A scratch buffer of the record lent to a page buffer for one operation and handed back at its
// end (freed instead when a nested user has put a buffer of its own in the slot meanwhile).
class ScratchLoan {
public:
    ScratchLoan(MetaData* record, unsigned n) : record_(record), slot_(n - 1) {
        buffer.data = record->scratch[slot_];
        buffer.capacity = record->scratchCapacity[slot_];
        record->scratch[slot_] = nullptr;
        record->scratchCapacity[slot_] = 0;
    }
    ~ScratchLoan() {
        if (record_->scratch[slot_]) return; // the PageBuffer frees its own
        record_->scratch[slot_] = buffer.data;
        record_->scratchCapacity[slot_] = buffer.capacity;
        buffer.data = nullptr;
        buffer.capacity = 0;
    }
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;

    PageBuffer buffer;

private:
    MetaData* record_;
    unsigned slot_;
};

struct InsertLevel {
    uint64_t offset;
    uint32_t length;
    uint32_t count;
    uint32_t entry;
};

// Splits the entries of page and other between the two (redistribute: as a removal does), writes
// both and takes their covering keys.
uint64_t SplitPair(const Tree& tree, uint8_t* page, uint64_t offset, uint8_t* other, uint64_t otherOffset,
                   bool redistribute, uint8_t* pageKey, uint8_t* otherKey) {
    if (uint64_t r = SplitTreePages(tree, page, other, redistribute)) return r;
    if (uint64_t r = WriteTreePage(tree, offset, page)) return r;
    if (uint64_t r = WriteTreePage(tree, otherOffset, other)) return r;
    Cover(tree, page, pageKey);
    Cover(tree, other, otherKey);
    return 0;
}

// One insertion: the path of internal pages it descended, the two page buffers, and the
// covering keys that it carries up (the page's covering key before and after the change, and
// the covering key of a new sibling).
class Insertion {
public:
    Insertion(const Tree& tree, PageBuffer& one, PageBuffer& two)
        : tree_(tree), keySize_(tree.keySize), one_(one), two_(two) {}

    // Descends from the root to a leaf, entering the subtree that the insertion rule ranks
    // first at each level.
    uint64_t Descend(const uint8_t* key, uint8_t** page, uint64_t* offset) {
        *offset = *tree_.root;
        for (;;) {
            if (uint64_t r = ReadTreePage(tree_, *offset, page, &one_)) return r;
            if (IsLeaf(*page)) return 0;
            if (path_.Size() >= MAX_DEPTH) return CorruptError(tree_);
            const uint32_t count = Count(*page);
            if (count == 0) return CorruptError(tree_);
            uint32_t best = 0;
            uint64_t bestRank = InsertRank(tree_, KeyAt(*page, 0, keySize_), key);
            for (uint32_t i = 1; i < count; ++i) {
                const uint64_t r = InsertRank(tree_, KeyAt(*page, i, keySize_), key);
                if (r < bestRank) {
                    bestRank = r;
                    best = i;
                }
            }
            path_.Push({*offset, Length(*page), count, best});
            *offset = GetPointer(*page, best, 8);
        }
    }

    // The leaf takes the entry.
    uint64_t AddToLeaf(uint8_t* page, uint64_t offset, const uint8_t* key, uint64_t objectId) {
        const uint32_t leafKey = tree_.leafKeySize, leafWidth = tree_.idWidth == 2 ? 4 : 8;
        if (!Full(page, leafKey, leafWidth)) {
            Cover(tree_, page, oldKey_);
            Append(page, key, leafKey, leafWidth, objectId);
            if (uint64_t r = WriteTreePage(tree_, offset, page)) return r;
            Cover(tree_, page, newKey_);
            return 0;
        }
        uint8_t* fresh = nullptr;
        uint64_t freshOffset = 0;
        if (uint64_t r = AllocateTreePage(tree_, PAGE_TAG_LEAF, &fresh, &freshOffset, &two_)) return r;
        Append(fresh, key, leafKey, leafWidth, objectId);
        if (uint64_t r = SplitPair(tree_, page, offset, fresh, freshOffset, false, newKey_, siblingKey_)) return r;
        siblingOffset_ = freshOffset;
        return SplitUpward();
    }

    // The covering keys above change while the covering key below changes.
    uint64_t UpdateCovers() {
        uint8_t* page = nullptr;
        while (!path_.Empty() && !SameKey(newKey_, oldKey_, keySize_)) {
            const InsertLevel level = path_.Back();
            if (uint64_t r = ReadTreePage(tree_, level.offset, &page, &one_)) return r;
            if (IsLeaf(page) || level.entry >= Count(page)) return CorruptError(tree_);
            Cover(tree_, page, oldKey_);
            std::memcpy(KeyAt(page, level.entry, keySize_), newKey_, keySize_);
            Cover(tree_, page, newKey_);
            if (uint64_t r = WriteTreePage(tree_, level.offset, page)) return r;
            path_.Pop();
        }
        return 0;
    }

private:
    // After a split below: full ancestors split in turn; then a new root above the two halves,
    // or the first ancestor with room takes the new sibling.
    uint64_t SplitUpward() {
        uint8_t* page = nullptr;
        uint8_t* fresh = nullptr;
        uint64_t freshOffset = 0;
        while (!path_.Empty()) {
            const InsertLevel level = path_.Back();
            if (uint64_t{level.length} >= (uint64_t{level.count} + 1) * (keySize_ + 8) + PAGE_HEADER_SIZE) break;
            if (uint64_t r = ReadTreePage(tree_, level.offset, &page, &one_)) return r;
            if (IsLeaf(page) || level.entry >= Count(page)) return CorruptError(tree_);
            std::memcpy(KeyAt(page, level.entry, keySize_), newKey_, keySize_);
            if (uint64_t r = AllocateTreePage(tree_, PAGE_TAG_INTERNAL, &fresh, &freshOffset, &two_)) return r;
            Append(fresh, siblingKey_, keySize_, 8, siblingOffset_);
            if (uint64_t r = SplitPair(tree_, page, level.offset, fresh, freshOffset, false, newKey_, siblingKey_))
                return r;
            siblingOffset_ = freshOffset;
            path_.Pop();
        }
        if (path_.Empty()) {
            uint64_t rootOffset = 0;
            if (uint64_t r = AllocateTreePage(tree_, PAGE_TAG_INTERNAL, &fresh, &rootOffset, &two_)) return r;
            Append(fresh, newKey_, keySize_, 8, *tree_.root);
            Append(fresh, siblingKey_, keySize_, 8, siblingOffset_);
            if (uint64_t r = WriteTreePage(tree_, rootOffset, fresh)) return r;
            *tree_.root = rootOffset;
            return 0;
        }
        const InsertLevel level = path_.Back();
        if (uint64_t r = ReadTreePage(tree_, level.offset, &page, &one_)) return r;
        if (IsLeaf(page) || level.entry >= Count(page) || Full(page, keySize_, 8)) return CorruptError(tree_);
        Cover(tree_, page, oldKey_);
        std::memcpy(KeyAt(page, level.entry, keySize_), newKey_, keySize_);
        Append(page, siblingKey_, keySize_, 8, siblingOffset_);
        if (uint64_t r = WriteTreePage(tree_, level.offset, page)) return r;
        Cover(tree_, page, newKey_);
        path_.Pop();
        return 0;
    }

    const Tree& tree_;
    const uint32_t keySize_;
    PageBuffer& one_;
    PageBuffer& two_;
    FrameStack<InsertLevel, PATH_BLOCK> path_;
    uint8_t oldKey_[KEY_BYTES] = {}, newKey_[KEY_BYTES] = {}, siblingKey_[KEY_BYTES] = {};
    uint64_t siblingOffset_ = 0;
};

} // namespace

uint64_t Insert(const Tree& tree, const uint8_t* key, uint64_t objectId) {
    ENGINE_ASSERT(tree.manager && tree.root && key);
    ScratchLoan loanOne(tree.record, INSERT_SCRATCH_ONE), loanTwo(tree.record, INSERT_SCRATCH_TWO);
    uint8_t* page = nullptr;
    uint64_t offset = 0;
    if (*tree.root == 0) {
        const uint32_t leafWidth = tree.idWidth == 2 ? 4 : 8;
        if (uint64_t r = AllocateTreePage(tree, PAGE_TAG_LEAF, &page, &offset, &loanOne.buffer)) return r;
        Append(page, key, tree.leafKeySize, leafWidth, objectId);
        if (uint64_t r = WriteTreePage(tree, offset, page)) return r;
        *tree.root = offset;
        return 0;
    }
    Insertion insertion(tree, loanOne.buffer, loanTwo.buffer);
    if (uint64_t r = insertion.Descend(key, &page, &offset)) return r;
    if (uint64_t r = insertion.AddToLeaf(page, offset, key, objectId)) return r;
    return insertion.UpdateCovers();
}

uint64_t FindEntry(const Tree& tree, const uint8_t* key, uint64_t objectId) {
    ENGINE_ASSERT(tree.manager && tree.root && key);
    Path path;
    LevelBuffers buffers;
    bool found = false;
    if (uint64_t r = FindPath(tree, key, objectId, &path, &buffers, &found)) return r;
    return found ? 0 : MissingKeyError(tree, objectId);
}

uint64_t ChangeRow(const Tree& tree, const uint8_t* key, uint64_t objectId, int32_t newRow) {
    Path path;
    LevelBuffers buffers;
    bool found = false;
    if (uint64_t r = FindPath(tree, key, objectId, &path, &buffers, &found)) return r;
    if (!found) return MissingKeyError(tree, objectId);
    PathLevel& leaf = path.Back();
    le::Put<int32_t>(KeyAt(leaf.page, leaf.entry, tree.leafKeySize) + 4 * tree.dimensions, newRow);
    return WriteTreePage(tree, leaf.offset, leaf.page);
}

// ----- Removal ---------------------------------------------------------------------------------

namespace {

// One removal, walked up from the leaf that held the entry.  removeEntry asks a level to remove
// the entry that leads down, else its key becomes pathKey (the covering key of the page below);
// a sibling key or offset set below is stored into the level's sibling entry.
class Deletion {
public:
    Deletion(const Tree& tree, Path& path) : tree_(tree), path_(path) {}

    uint64_t Run() {
        for (uint32_t depth = path_.Size() - 1;; --depth) {
            if (!ApplyToLevel(path_[depth])) return 0;
            bool done = false;
            if (uint64_t r = Settle(depth, &done)) return r;
            if (done) return 0;
        }
    }

private:
    // Stores what the level below left for this one and removes or rewrites the entry that
    // leads down; false when the page did not change (nothing above changes either).
    bool ApplyToLevel(PathLevel& level) {
        uint8_t* page = level.page;
        const uint32_t keySize = tree_.KeySizeOf(page);
        bool changed = false;
        if (siblingKeySet_ && !SameKey(KeyAt(page, siblingEntry_, keySize), siblingKey_, keySize)) {
            std::memcpy(KeyAt(page, siblingEntry_, keySize), siblingKey_, keySize);
            changed = true;
        }
        if (siblingOffsetSet_) {
            SetPointer(page, siblingEntry_, 8, siblingOffset_);
            changed = true;
        }
        siblingKeySet_ = siblingOffsetSet_ = false;
        if (removeEntry_) {
            RemovePageEntry(page, tree_.idWidth, level.entry, keySize);
            changed = true;
        } else if (!SameKey(KeyAt(page, level.entry, keySize), pathKey_, keySize)) {
            std::memcpy(KeyAt(page, level.entry, keySize), pathKey_, keySize);
            changed = true;
        }
        return changed;
    }

    // The changed page at depth: a root with a single child gives way to it; an empty page goes
    // (its parent removes its entry); a root or a page at least 40 % full is written; a sparse
    // page is mended with a sibling.  *done when no level above changes.
    uint64_t Settle(uint32_t depth, bool* done) {
        PathLevel& level = path_[depth];
        uint8_t* page = level.page;
        const bool root = depth == 0;
        const uint32_t count = Count(page);
        *done = root;
        if (root && !IsLeaf(page) && count == 1) {
            *tree_.root = GetPointer(page, 0, 8);
            return FreeTreePage(tree_, level.offset, page);
        }
        if (count == 0) {
            if (uint64_t r = FreeTreePage(tree_, level.offset, page)) return r;
            if (root) *tree_.root = 0;
            return 0;
        }
        Cover(tree_, page, pathKey_);
        removeEntry_ = false;
        // Thresholds as integer ratios of the entry bytes to the page's entry area.
        const uint64_t fill = uint64_t{count} * (tree_.KeySizeOf(page) + tree_.PointerSizeOf(page));
        const uint64_t capacity = uint64_t{Length(page)} - PAGE_HEADER_SIZE;
        if (root || 5 * fill >= 2 * capacity) // at least 40 %
            return WriteTreePage(tree_, level.offset, page);
        return MendSparse(depth, fill, capacity);
    }

    // A sparse page and the sibling that wastes least with it: merged into the page with the
    // smaller offset when together they stay under 80 % and fit it, redistributed when the page
    // holds one entry or is under 10 % full, else the page is written as it is.
    uint64_t MendSparse(uint32_t depth, uint64_t fill, uint64_t capacity) {
        PathLevel& level = path_[depth];
        PathLevel& parent = path_[depth - 1];
        uint8_t* page = level.page;
        const uint64_t offset = level.offset;
        const uint32_t parentCount = Count(parent.page);
        uint32_t sibling = parentCount;
        uint64_t best = 0;
        for (uint32_t j = 0; j < parentCount; ++j) {
            if (j == parent.entry) continue;
            const uint64_t r = JoinRank(tree_, KeyAt(parent.page, j, tree_.keySize), pathKey_);
            if (sibling == parentCount || r < best) {
                best = r;
                sibling = j;
            }
        }
        if (sibling == parentCount) return WriteTreePage(tree_, offset, page);
        const uint64_t otherOffset = GetPointer(parent.page, sibling, 8);
        if (otherOffset == offset) return CorruptError(tree_);
        uint8_t* other = nullptr;
        if (uint64_t r = ReadTreePage(tree_, otherOffset, &other, &siblingBuffer_)) return r;
        if (Tag(other) != Tag(page)) return CorruptError(tree_);
        const uint32_t keySize = tree_.KeySizeOf(page), width = tree_.PointerSizeOf(page);
        const uint32_t count = Count(page), otherCount = Count(other);
        siblingEntry_ = sibling;
        const uint64_t joined = (uint64_t{count} + otherCount) * (keySize + width);
        const bool survivorFits =
            joined + PAGE_HEADER_SIZE <= (offset < otherOffset ? Length(page) : Length(other));
        if (5 * joined < 4 * capacity && survivorFits) // under 80 %
            return Merge(page, offset, other, otherOffset, keySize, width);
        if (count == 1 || 10 * fill < capacity) { // under 10 %
            siblingKeySet_ = true;
            return SplitPair(tree_, page, offset, other, otherOffset, true, pathKey_, siblingKey_);
        }
        return WriteTreePage(tree_, offset, page);
    }

    // The page with the smaller offset keeps the entries of both; the parent removes the entry
    // of the other one and takes the survivor's covering key (and offset).
    uint64_t Merge(uint8_t* page, uint64_t offset, uint8_t* other, uint64_t otherOffset, uint32_t keySize,
                   uint32_t width) {
        const bool pathSurvives = offset < otherOffset;
        uint8_t* survivor = pathSurvives ? page : other;
        uint8_t* gone = pathSurvives ? other : page;
        const uint32_t goneCount = Count(gone);
        for (uint32_t e = 0; e < goneCount; ++e)
            Append(survivor, KeyAt(gone, e, keySize), keySize, width, GetPointer(gone, e, width));
        if (uint64_t r = WriteTreePage(tree_, pathSurvives ? offset : otherOffset, survivor)) return r;
        if (uint64_t r = FreeTreePage(tree_, pathSurvives ? otherOffset : offset, gone)) return r;
        Cover(tree_, survivor, siblingKey_);
        siblingKeySet_ = true;
        if (pathSurvives) {
            siblingOffset_ = offset;
            siblingOffsetSet_ = true;
        }
        removeEntry_ = true;
        return 0;
    }

    const Tree& tree_;
    Path& path_;
    bool removeEntry_ = true;
    uint8_t pathKey_[KEY_BYTES] = {}, siblingKey_[KEY_BYTES] = {};
    bool siblingKeySet_ = false, siblingOffsetSet_ = false;
    uint64_t siblingOffset_ = 0;
    uint32_t siblingEntry_ = 0;
    PageBuffer siblingBuffer_;
};

} // namespace

uint64_t Delete(const Tree& tree, const uint8_t* key, uint64_t objectId) {
    ENGINE_ASSERT(tree.manager && tree.root && key);
    if (*tree.root == 0) return MissingKeyError(tree, objectId);
    Path path;
    LevelBuffers buffers;
    bool found = false;
    if (uint64_t r = FindPath(tree, key, objectId, &path, &buffers, &found)) return r;
    if (!found) return MissingKeyError(tree, objectId);
    return Deletion(tree, path).Run();
}

uint64_t Purge(const Tree& tree, const Tree* target, UInt64AVLTree* a, UInt64AVLTree* b, uint8_t* page) {
    ENGINE_ASSERT(tree.manager && tree.root && (!target || target->root));
    if (page) return PurgePage(tree, target, a, b, page, 0);
    if (*tree.root == 0) return 0;
    PageBuffer buffer;
    uint64_t rootOffset = *tree.root;
    if (uint64_t r = ReadTreePage(tree, rootOffset, &page, &buffer)) return r;
    if (uint64_t r = PurgePage(tree, target, a, b, page, 0)) return r;
    if (Count(page) > 0 && (IsLeaf(page) || Count(page) >= 2)) return WriteTreePage(tree, rootOffset, page);
    // Lower the tree while its root holds no entry or a single child.
    for (uint32_t round = 0;; ++round) {
        const uint64_t next = !IsLeaf(page) && Count(page) == 1 ? GetPointer(page, 0, 8) : 0;
        *tree.root = next;
        if (uint64_t r = FreeTreePage(tree, rootOffset, page)) return r;
        if (next == 0) return 0;
        if (round >= MAX_DEPTH) return CorruptError(tree);
        rootOffset = next;
        if (uint64_t r = ReadTreePage(tree, rootOffset, &page, &buffer)) return r;
        if (Count(page) > 1 || (IsLeaf(page) && Count(page) >= 1)) return 0;
    }
}

uint64_t Condense(const Tree& tree, uint8_t* page) {
    return CondensePage(tree, page, 0);
}

// ----- Search ----------------------------------------------------------------------------------

uint64_t SearchFile(const Tree& tree, HANDLE file, const uint8_t* search, LeafVisitor visit, void* context) {
    if (*tree.root == 0) return 0;
    if (tree.pageBytes == 0) return CorruptError(tree);
    Path path;
    LevelBuffers buffers;
    uint8_t* page = nullptr;
    if (uint64_t r = ReadFilePage(tree, file, *tree.root, &page, buffers.At(0))) return r;
    path.Push({*tree.root, page, 0, 0});
    while (!path.Empty()) {
        PathLevel& top = path.Back();
        page = top.page;
        const uint32_t count = Count(page);
        if (IsLeaf(page)) {
            const uint32_t width = tree.PointerSizeOf(page);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* key = KeyAt(page, i, tree.leafKeySize);
                if (Overlaps(tree, key, true, search))
                    if (uint64_t r = visit(context, key, GetPointer(page, i, width))) return r;
            }
            path.Pop();
            continue;
        }
        uint32_t i = top.next;
        while (i < count && !Overlaps(tree, KeyAt(page, i, tree.keySize), false, search)) ++i;
        if (i >= count) {
            path.Pop();
            continue;
        }
        top.next = i + 1;
        const uint32_t depth = path.Size();
        if (depth >= MAX_DEPTH) return CorruptError(tree);
        const uint64_t child = GetPointer(page, i, 8);
        uint8_t* childPage = nullptr;
        if (uint64_t r = ReadFilePage(tree, file, child, &childPage, buffers.At(depth))) return r;
        path.Push({child, childPage, 0, 0});
    }
    return 0;
}

} // namespace spatial_tree
