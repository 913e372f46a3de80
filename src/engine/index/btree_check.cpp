// The integrity checkers of B+Trees and of a file's space.
#include "index/btree_check.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/memfile.h"
#include "index/btree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace integrity {

// Key order of the engine, written independently: fixed keys word by word; variable keys by
// their content words, a proper prefix first.
int CompareKeys(const TreeShape& shape, const uint32_t* a, const uint32_t* b) {
    if (!shape.variable) {
        for (uint32_t i = 0; i < shape.keyWords; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        return 0;
    }
    // A count word of 0 is taken as one word, a key without content. Word 0 itself is left out of
    // the loop, so content decides before length: {3,5,9} sorts below {2,7} because 5 < 7, while
    // {2,5} sorts below {3,5,9} as its proper prefix.
    const uint32_t la = a[0] == 0 ? 1 : a[0], lb = b[0] == 0 ? 1 : b[0];
    for (uint32_t i = 1; i < la && i < lb; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return la == lb ? 0 : la < lb ? -1 : 1;
}

namespace detail {

// Copies byte by byte, so at needs no alignment. Nothing is bounds-checked here: the caller must
// already know that at + sizeof(T) lies within p.
template <class T> T Get(const std::vector<uint8_t>& p, uint64_t at) {
    T v{};
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}

bool AllZero(const std::vector<uint8_t>& p, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

// State of one tree walk, shared by all recursion levels. CheckBTree fills it by position, so
// adding or reordering fields means changing that initializer too.
struct Walker {
    AtomicManager* manager;
    bool memory;
    TreeShape shape;
    TreeReport* report;
    // Handed to ReadPage on each load and released with std::free, so memory placed here must come
    // from the malloc family.
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    std::set<uint64_t> seen;
    // leafOrder and leafLinks grow together: element i of both describes the same leaf, in key
    // order.
    std::vector<uint64_t> leafOrder;
    std::vector<std::pair<uint64_t, uint64_t>> leafLinks; // previous, next
    int leafDepth = -1;

    ~Walker() { std::free(buffer); }

    // Keeps only the first message and returns false, so a check can fail and unwind the recursion
    // in one statement.
    bool Fail(const std::string& text) {
        if (report->error.empty()) report->error = text;
        return false;
    }

    // The page is copied out because loading a child may reuse buffer while the parent's keys and
    // child offsets are still needed.
    bool Load(uint64_t offset, std::vector<uint8_t>* out) {
        uint8_t* page = nullptr;
        if (manager->ReadPage(memory, offset, &page, &buffer, &capacity) != 0 || !page)
            return Fail("page at " + std::to_string(offset) + " cannot be read");
        const uint32_t length = Get<uint32_t>(std::vector<uint8_t>(page, page + 4), 0);
        // Walk reads the tag at 4 and the count at 6 without further checks, so shorter pages must
        // stop here.
        if (length < 8)
            return Fail("page at " + std::to_string(offset) + " has length " + std::to_string(length));
        out->assign(page, page + length);
        return true;
    }

    // Keys of a page (pointers into p) and where the entry area ends; false when unsound.
    bool Keys(const std::vector<uint8_t>& p, bool leaf, std::vector<const uint32_t*>* keys, uint64_t* keyEnd,
              const std::string& where) {
        const uint64_t length = p.size(), count = Get<uint16_t>(p, 6);
        const uint64_t ib = 1ull << shape.idShift;
        // An internal page has one child more than it has keys: with count 3 the children take 32
        // bytes, while a leaf's 4-byte IDs take 12.
        const uint64_t trailing = leaf ? count * ib : 8 * (count + 1);
        if (!shape.variable) {
            const uint64_t start = leaf ? 24 : 8, kb = 4ull * shape.keyWords;
            if (start + count * kb + trailing > length)
                return Fail(where + ": count does not fit the length");
            for (uint64_t i = 0; i < count; ++i)
                keys->push_back(reinterpret_cast<const uint32_t*>(p.data() + start + i * kb));
            *keyEnd = start + count * kb;
            return true;
        }
        const uint64_t start = leaf ? 28 : 12;
        // Must precede the read of the free-word count, which occupies the last four bytes before
        // start.
        if (length < start) return Fail(where + ": shorter than its header");
        const uint64_t free = Get<uint32_t>(p, leaf ? 24 : 8);
        // Also guarantees end >= start below, where the unsigned subtraction would otherwise wrap.
        if (start + 4 * free + trailing > length) return Fail(where + ": free words do not fit the length");
        // A leaf of 100 bytes with 5 free words and three 4-byte IDs gives 100 - 20 - 12 = 68, so
        // its keys must fill bytes 28 to 67 exactly.
        const uint64_t end = length - 4 * free - trailing;
        uint64_t at = start;
        for (uint64_t i = 0; i < count; ++i) {
            if (at + 4 > end) return Fail(where + ": key walk runs past the key area");
            const uint32_t words = Get<uint32_t>(p, at);
            // Stricter than CompareKeys, which accepts a count word of 0. Every variable key
            // passed on therefore has at least its count word to copy.
            if (words == 0 || at + 4ull * words > end)
                return Fail(where + ": key walk runs past the key area");
            keys->push_back(reinterpret_cast<const uint32_t*>(p.data() + at));
            at += 4ull * words;
        }
        if (at != end) return Fail(where + ": key walk ends before the free area");
        *keyEnd = end;
        return true;
    }

    // Checks the subtree at offset, whose keys must lie in [low, high); a null bound is open.
    // Children are visited left to right, which makes leafOrder the key order the chain check
    // relies on. The first failure ends the walk and leaves the report partly filled.
    bool Walk(uint64_t offset, int depth, const Key* low, const Key* high) {
        const std::string where = "page " + std::to_string(offset);
        if (offset == 0) return Fail(where + ": null child");
        if (depth > 64) return Fail(where + ": tree deeper than 64");
        // Catches cycles as well as a page shared by two parents, which would otherwise be
        // reported twice in pages.
        if (!seen.insert(offset).second) return Fail(where + ": reached twice");
        std::vector<uint8_t> p;
        if (!Load(offset, &p)) return false;
        report->pages.push_back({offset, p.size()});
        if (depth == 0) report->rootCount = Get<uint16_t>(p, 6);
        const uint16_t tag = Get<uint16_t>(p, 4);
        if (tag != PAGE_TAG_LEAF && tag != PAGE_TAG_INTERNAL) return Fail(where + ": unknown tag");
        const bool leaf = tag == PAGE_TAG_LEAF;
        const uint32_t count = Get<uint16_t>(p, 6);
        std::vector<const uint32_t*> keys;
        uint64_t keyEnd = 0;
        if (!Keys(p, leaf, &keys, &keyEnd, where)) return false;
        const uint64_t ib = 1ull << shape.idShift;
        const uint64_t trailing = leaf ? count * ib : 8ull * (count + 1);
        if (!AllZero(p, keyEnd, p.size() - trailing)) return Fail(where + ": unused bytes are not zero");
        // Equal neighbours fail too, since a tree holds no duplicate keys.
        for (size_t i = 1; i < keys.size(); ++i)
            if (CompareKeys(shape, keys[i - 1], keys[i]) >= 0) return Fail(where + ": keys not ascending");
        for (const uint32_t* k : keys) {
            // A key equal to the lower separator belongs here, one equal to the upper separator
            // belongs to the next child. Internal pages' own separators are held to the same
            // bounds.
            if (low && CompareKeys(shape, k, low->data()) < 0)
                return Fail(where + ": key below its separator");
            if (high && CompareKeys(shape, k, high->data()) >= 0)
                return Fail(where + ": key not below its separator");
        }
        // The report's entries outlive p, so keys are copied; a variable key keeps its count word.
        auto toKey = [&](const uint32_t* k) {
            const uint32_t n = shape.variable ? k[0] : shape.keyWords;
            return Key(k, k + n);
        };
        if (leaf) {
            if (count == 0) return Fail(where + ": empty leaf");
            // The first leaf reached sets the depth that every later leaf must match.
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth) return Fail(where + ": leaves at different depths");
            ++report->leaves;
            report->leafOffsets.push_back(offset);
            report->leafCounts.push_back(count);
            report->leafLengths.push_back(static_cast<uint32_t>(p.size()));
            leafOrder.push_back(offset);
            leafLinks.push_back({Get<uint64_t>(p, 8), Get<uint64_t>(p, 16)});
            for (uint32_t i = 0; i < count; ++i) {
                // IDs run backwards from the page end: in a 100-byte leaf with 4-byte IDs, ID 0 is
                // at 96 and ID 1 at 92.
                const uint64_t at = p.size() - (i + 1) * ib;
                const uint64_t id = shape.idShift == 3 ? Get<uint64_t>(p, at) : Get<uint32_t>(p, at);
                report->entries.push_back({toKey(keys[i]), id});
            }
            return true;
        }
        for (uint32_t j = 0; j <= count; ++j) {
            const uint64_t child = Get<uint64_t>(p, p.size() - 8ull * (j + 1));
            Key lowKey, highKey;
            const Key* childLow = low;
            const Key* childHigh = high;
            // The outer children inherit this page's bounds. With bounds [5, 50) and separators 10
            // and 20, the children get [5, 10), [10, 20) and [20, 50).
            if (j > 0) {
                lowKey = toKey(keys[j - 1]);
                childLow = &lowKey;
            }
            if (j < count) {
                highKey = toKey(keys[j]);
                childHigh = &highKey;
            }
            if (!Walk(child, depth + 1, childLow, childHigh)) return false;
        }
        return true;
    }
};

} // namespace detail

// Walks the tree at root in the manager's memory-file space (memory) or index-file space.
TreeReport CheckBTree(AtomicManager* manager, bool memory, uint64_t root, const TreeShape& shape) {
    TreeReport report;
    if (root == 0) return report;
    detail::Walker walker{manager, memory, shape, &report, nullptr, 0, {}, {}, {}, -1};
    if (!walker.Walk(root, 0, nullptr, nullptr)) return report;
    // A successful walk has reached a leaf, so leafDepth is no longer -1; a root that is itself a
    // leaf gives height 1.
    report.height = static_cast<uint32_t>(walker.leafDepth) + 1;
    const auto& order = walker.leafOrder;
    for (size_t i = 0; i < order.size(); ++i) {
        // The chain must follow key order, whatever the file offsets, with 0 at both ends.
        const uint64_t prev = i > 0 ? order[i - 1] : 0, next = i + 1 < order.size() ? order[i + 1] : 0;
        if (walker.leafLinks[i].first != prev || walker.leafLinks[i].second != next) {
            report.error = "leaf " + std::to_string(order[i]) + ": chain links do not follow the tree";
            break;
        }
    }
    return report;
}

// The free blocks of a space as the manager sees them: its loaded chain, then the rest of the
// chain on disk.
std::vector<PageExtent> FreeBlocks(AtomicManager* manager, bool memory, std::string* error) {
    std::vector<PageExtent> blocks;
    FreeChainNode* node = memory ? manager->memoryFreeChain : manager->indexFreeChain;
    // Used as it stands when no node is loaded; otherwise the last loaded node's link replaces it,
    // and reading continues on disk from there.
    uint64_t next = memory ? manager->memoryFirstFree : manager->indexFirstFree;
    for (; node; node = node->next) {
        blocks.push_back({node->entry.offset, node->entry.size});
        next = node->entry.next;
    }
    HANDLE file = memory ? manager->memoryFile : manager->indexFile;
    // The bound ends a chain that loops back on itself.
    for (int guard = 0; next != 0; ++guard) {
        if (guard > 10000000) {
            *error = "free chain does not end";
            break;
        }
        uint8_t header[16];
        if (ReadFileAt(file, next, header, 16) != 0) {
            *error = "free block at " + std::to_string(next) + " cannot be read";
            break;
        }
        uint32_t size, marker;
        std::memcpy(&size, header, 4);
        std::memcpy(&marker, header + 4, 4);
        if (marker != FREE_BLOCK_MARKER) {
            *error = "free block at " + std::to_string(next) + " has no marker";
            break;
        }
        blocks.push_back({next, size});
        std::memcpy(&next, header + 8, 8);
    }
    return blocks;
}

// Header area, tree pages and free blocks tile [0, end) exactly.  Empty when they do.
std::string CheckSpace(AtomicManager* manager, bool memory, uint64_t headerArea,
                       const std::vector<PageExtent>& pages) {
    std::string error;
    std::vector<PageExtent> all = FreeBlocks(manager, memory, &error);
    // An incomplete block list would show up below as false gaps.
    if (!error.empty()) return error;
    const uint64_t end = memory ? manager->memoryEnd : manager->indexEnd;
    // pages must cover every tree page in the space, since whatever is not listed counts as a gap.
    all.push_back({0, headerArea});
    all.insert(all.end(), pages.begin(), pages.end());
    std::sort(all.begin(), all.end(),
              [](const PageExtent& a, const PageExtent& b) { return a.offset < b.offset; });
    uint64_t at = 0;
    for (const PageExtent& e : all) {
        if (e.offset < at) return "extent at " + std::to_string(e.offset) + " overlaps the one before";
        if (e.offset > at) return "gap from " + std::to_string(at) + " to " + std::to_string(e.offset);
        at = e.offset + e.length;
    }
    // The loop sees gaps only between extents; this finds one after the last extent, or an extent
    // reaching past the end.
    if (at != end) return "extents end at " + std::to_string(at) + ", the space at " + std::to_string(end);
    return "";
}

} // namespace integrity
