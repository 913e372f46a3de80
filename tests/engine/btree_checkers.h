// Checkers of B+Tree indexes, shared by the B+Tree and index-file tests.
//
// CheckBTree walks one tree through a page manager (so that held memory-file pages and
// index-file shadows are seen as the call sees them) and verifies, independently of the
// engine's own page code: known tags and lengths that hold their counts, variable free-word
// counts and key walks, zero bytes wherever no entry lies, keys ascending within every page,
// the keys of child j within its separators, one depth for all leaves, a leaf chain that
// follows the tree's order with symmetric previous/next links, and no page reached twice.  It
// collects the entries and the pages it visited.
//
// CheckSpace verifies that a file's header area, the pages of its trees and its free chain
// (the manager's loaded part, then the rest on disk) tile the file up to its end with no gap
// and no overlap.
//
// BTreeHarness builds what the operations need: a database record, an open-table record with
// a schema of B+Tree indexes, a memory file and an index file (per-process temporary files)
// and a page manager attached to both.
#pragma once

#include "core/atomic.h"
#include "core/fileio.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/memfile.h"
#include "core/result.h"
#include "core/metadata.h"
#include "core/table.h"
#include "index/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace btree_test {

using Key = std::vector<uint32_t>;

struct TreeShape {
    bool variable = false;
    uint32_t keyWords = 2; // the descriptor's length
    uint32_t idShift = 2;  // 2: 32-bit object IDs, 3: 64-bit
};

struct Entry {
    Key key;
    uint64_t id;
    bool operator==(const Entry&) const = default;
};

struct PageExtent {
    uint64_t offset;
    uint64_t length;
};

struct TreeReport {
    std::string error; // empty when the tree is sound
    std::vector<Entry> entries;
    std::vector<PageExtent> pages;
    uint32_t height = 0; // levels, 0 for an empty tree
    uint32_t leaves = 0;
    std::vector<uint64_t> leafOffsets; // in key order
    std::vector<uint32_t> leafCounts;
    std::vector<uint32_t> leafLengths;
    uint32_t rootCount = 0;
};

// Key order of the engine, written independently: fixed keys word by word; variable keys by
// their content words, a proper prefix first.
inline int CompareKeys(const TreeShape& shape, const uint32_t* a, const uint32_t* b) {
    if (!shape.variable) {
        for (uint32_t i = 0; i < shape.keyWords; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        return 0;
    }
    const uint32_t la = a[0] == 0 ? 1 : a[0], lb = b[0] == 0 ? 1 : b[0];
    for (uint32_t i = 1; i < la && i < lb; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return la == lb ? 0 : la < lb ? -1 : 1;
}

struct KeyLess {
    TreeShape shape;
    bool operator()(const Key& a, const Key& b) const { return CompareKeys(shape, a.data(), b.data()) < 0; }
};

namespace detail {

template <class T> T Get(const std::vector<uint8_t>& p, uint64_t at) {
    T v{};
    std::memcpy(&v, p.data() + at, sizeof v);
    return v;
}

inline bool AllZero(const std::vector<uint8_t>& p, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

struct Walker {
    AtomicManager* manager;
    bool memory;
    TreeShape shape;
    TreeReport* report;
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;
    std::set<uint64_t> seen;
    std::vector<uint64_t> leafOrder;
    std::vector<std::pair<uint64_t, uint64_t>> leafLinks; // previous, next
    int leafDepth = -1;

    ~Walker() { std::free(buffer); }

    bool Fail(const std::string& text) {
        if (report->error.empty()) report->error = text;
        return false;
    }

    bool Load(uint64_t offset, std::vector<uint8_t>* out) {
        uint8_t* page = nullptr;
        if (manager->ReadPage(memory, offset, &page, &buffer, &capacity) != 0 || !page)
            return Fail("page at " + std::to_string(offset) + " cannot be read");
        const uint32_t length = Get<uint32_t>(std::vector<uint8_t>(page, page + 4), 0);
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
        const uint64_t free = Get<uint32_t>(p, leaf ? 24 : 8);
        if (start + 4 * free + trailing > length) return Fail(where + ": free words do not fit the length");
        const uint64_t end = length - 4 * free - trailing;
        uint64_t at = start;
        for (uint64_t i = 0; i < count; ++i) {
            if (at + 4 > end) return Fail(where + ": key walk runs past the key area");
            const uint32_t words = Get<uint32_t>(p, at);
            if (words == 0 || at + 4ull * words > end)
                return Fail(where + ": key walk runs past the key area");
            keys->push_back(reinterpret_cast<const uint32_t*>(p.data() + at));
            at += 4ull * words;
        }
        if (at != end) return Fail(where + ": key walk ends before the free area");
        *keyEnd = end;
        return true;
    }

    bool Walk(uint64_t offset, int depth, const Key* low, const Key* high) {
        const std::string where = "page " + std::to_string(offset);
        if (offset == 0) return Fail(where + ": null child");
        if (depth > 64) return Fail(where + ": tree deeper than 64");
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
        if (!AllZero(p, keyEnd, p.size() - trailing)) {
            if (getenv("BTREE_DUMP")) {
                fprintf(stderr, "page %llu len %zu count %u keyEnd %llu trailing %llu\n",
                        (unsigned long long)offset, p.size(), count, (unsigned long long)keyEnd,
                        (unsigned long long)trailing);
                for (size_t i = 0; i < p.size(); ++i)
                    fprintf(stderr, "%02x%s", p[i], i % 32 == 31 ? "\n" : " ");
            }
            return Fail(where + ": unused bytes are not zero");
        }
        for (size_t i = 1; i < keys.size(); ++i)
            if (CompareKeys(shape, keys[i - 1], keys[i]) >= 0) return Fail(where + ": keys not ascending");
        for (const uint32_t* k : keys) {
            if (low && CompareKeys(shape, k, low->data()) < 0)
                return Fail(where + ": key below its separator");
            if (high && CompareKeys(shape, k, high->data()) >= 0)
                return Fail(where + ": key not below its separator");
        }
        auto toKey = [&](const uint32_t* k) {
            const uint32_t n = shape.variable ? k[0] : shape.keyWords;
            return Key(k, k + n);
        };
        if (leaf) {
            if (count == 0) return Fail(where + ": empty leaf");
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth) return Fail(where + ": leaves at different depths");
            ++report->leaves;
            report->leafOffsets.push_back(offset);
            report->leafCounts.push_back(count);
            report->leafLengths.push_back(static_cast<uint32_t>(p.size()));
            leafOrder.push_back(offset);
            leafLinks.push_back({Get<uint64_t>(p, 8), Get<uint64_t>(p, 16)});
            for (uint32_t i = 0; i < count; ++i) {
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
inline TreeReport CheckBTree(AtomicManager* manager, bool memory, uint64_t root, const TreeShape& shape) {
    TreeReport report;
    if (root == 0) return report;
    detail::Walker walker{manager, memory, shape, &report};
    if (!walker.Walk(root, 0, nullptr, nullptr)) return report;
    report.height = static_cast<uint32_t>(walker.leafDepth) + 1;
    const auto& order = walker.leafOrder;
    for (size_t i = 0; i < order.size(); ++i) {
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
inline std::vector<PageExtent> FreeBlocks(AtomicManager* manager, bool memory, std::string* error) {
    std::vector<PageExtent> blocks;
    FreeChainNode* node = memory ? manager->memoryFreeChain : manager->indexFreeChain;
    uint64_t next = memory ? manager->memoryFirstFree : manager->indexFirstFree;
    for (; node; node = node->next) {
        blocks.push_back({node->entry.offset, node->entry.size});
        next = node->entry.next;
    }
    HANDLE file = memory ? manager->memoryFile : manager->indexFile;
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
inline std::string CheckSpace(AtomicManager* manager, bool memory, uint64_t headerArea,
                              const std::vector<PageExtent>& pages) {
    std::string error;
    std::vector<PageExtent> all = FreeBlocks(manager, memory, &error);
    if (!error.empty()) return error;
    const uint64_t end = memory ? manager->memoryEnd : manager->indexEnd;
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
    if (at != end) return "extents end at " + std::to_string(at) + ", the space at " + std::to_string(end);
    return "";
}

// --- harness -----------------------------------------------------------------------------

inline std::u16string TempPath(const std::string& what) {
    const std::string text = "/tmp/quarn_btree_" + std::to_string(getpid()) + "_" + what;
    return std::u16string(text.begin(), text.end());
}

struct IndexSpec {
    TreeShape shape;
};

class BTreeHarness {
public:
    // One table whose indexes are B+Trees of the given shapes (all with the first shape's ID
    // width); P for both files.  withMemoryFile false attaches the index file alone (its pages
    // are then written in place).
    BTreeHarness(const std::string& what, std::vector<TreeShape> shapes, uint32_t unit,
                 bool withMemoryFile = true)
        : indexPath(TempPath(what + ".qsi")), memoryPath(TempPath(what + ".qsm")),
          shapesUsed(std::move(shapes)), pageUnit(unit) {
        const uint16_t n = static_cast<uint16_t>(shapesUsed.size());
        table = new Table(n);
        const size_t bytes = sizeof(CQuarnix::Schema) + n * sizeof(CQuarnix::SchemaIndex);
        auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
        auto* schema = reinterpret_cast<CQuarnix::Schema*>(block);
        schema->indexTotal = n;
        schema->flags = shapesUsed[0].idShift == 3 ? CQuarnix::USE_64BIT_OBJECT_IDS : 0;
        schema->indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(block + sizeof(CQuarnix::Schema));
        for (uint16_t i = 0; i < n; ++i) {
            schema->indexes[i].type = CQuarnix::B_TREE;
            schema->indexes[i].flags = shapesUsed[i].variable ? CQuarnix::VARIABLE_KEY : 0;
            schema->indexes[i].length = shapesUsed[i].keyWords;
        }
        table->schema = schema;
        const std::u16string name = u"btree";
        table->name = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
        std::memcpy(table->name, name.data(), name.size() * 2);

        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
        EXPECT_EQ(OpenDataFile(indexPath.c_str(), OPEN_ALWAYS, &table->indexFile), 0u);
        if (withMemoryFile) EXPECT_EQ(OpenDataFile(memoryPath.c_str(), OPEN_ALWAYS, &table->memoryFile), 0u);

        std::memset(&indexHeader, 0, sizeof indexHeader);
        std::memcpy(indexHeader.magic, "QRNI", 4);
        indexHeader.versionMajor = 1;
        indexHeader.indexCount = n;
        indexHeader.pageSize = unit;
        indexArea = unit;
        while (indexArea < 16ull * n + 80) indexArea += unit;
        indexHeader.fileEnd = indexArea;
        std::vector<uint8_t> zeros(indexArea);
        std::memcpy(zeros.data(), &indexHeader, sizeof indexHeader);
        EXPECT_EQ(WriteFileAt(table->indexFile, 0, zeros.data(), static_cast<uint32_t>(indexArea)), 0u);

        std::memset(&memoryHeader, 0, sizeof memoryHeader);
        std::memcpy(memoryHeader.magic, "QRNM", 4);
        memoryHeader.versionMajor = 1;
        memoryHeader.versionMinor = 1;
        memoryHeader.indexCount = n;
        memoryHeader.pageSize = unit;
        memoryArea = MemoryHeaderArea(n);
        memoryHeader.fileEnd = memoryArea;
        if (withMemoryFile) {
            std::vector<uint8_t> area(memoryArea);
            std::memcpy(area.data(), &memoryHeader, sizeof memoryHeader);
            EXPECT_EQ(WriteFileAt(table->memoryFile, 0, area.data(), static_cast<uint32_t>(memoryArea)), 0u);
        }
        manager = std::make_unique<AtomicManager>(&record, table);
        manager->Attach(table->indexFile, &indexHeader, table->memoryFile,
                        withMemoryFile ? &memoryHeader : nullptr);
    }

    // Ends the manager's call and begins another on the same files, as the next engine call
    // would find them: without a memory file the index pages are in place already; the free
    // chain's headers are written and the header copy takes the manager's first free and end.
    void NewCall() {
        EXPECT_EQ(WriteFreeList(&record, table->indexFile, manager->indexFreeChain, false), 0u);
        indexHeader.firstFree = manager->indexFirstFree;
        indexHeader.fileEnd = manager->indexEnd;
        manager->Attach(table->indexFile, &indexHeader, table->memoryFile,
                        table->memoryFile != INVALID_HANDLE_VALUE ? &memoryHeader : nullptr);
    }

    ~BTreeHarness() {
        manager.reset();
        delete table;
        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
    }

    // The record's last error text (ASCII part), for failure messages.
    std::string Error() const {
        std::string text;
        for (const char16_t* c = record.errorText; c && *c; ++c)
            text += *c < 128 ? static_cast<char>(*c) : '?';
        return text;
    }

    const TreeShape& Shape(uint32_t index = 0) const { return shapesUsed[index]; }
    uint64_t& MemoryRoot(uint32_t index = 0) { return manager->roots[index + 1]; }
    uint64_t& IndexRoot(uint32_t index = 0) { return manager->indexRoots[index]; }
    uint64_t Root(bool memory, uint32_t index = 0) { return memory ? MemoryRoot(index) : IndexRoot(index); }
    const IndexFileHeader_tag* Header(bool memory) const { return memory ? nullptr : &indexHeader; }

    uint64_t Insert(bool memory, const Key& key, int64_t id, uint32_t index = 0) {
        return BTreeInsertKey(table, Header(memory), &memoryHeader, manager.get(), index, key.data(), id);
    }
    uint64_t Delete(bool memory, const Key& key, int64_t id, uint32_t index = 0) {
        return BTreeDeleteKey(table, Header(memory), &memoryHeader, manager.get(), index, key.data(), id);
    }

    TreeReport Check(bool memory, uint32_t index = 0) {
        return CheckBTree(manager.get(), memory, Root(memory, index), Shape(index));
    }
    // Every tree of the space, then the tiling of the space.
    std::string CheckAll(bool memory) {
        std::vector<PageExtent> pages;
        for (uint32_t i = 0; i < shapesUsed.size(); ++i) {
            TreeReport report = Check(memory, i);
            if (!report.error.empty()) return "index " + std::to_string(i) + ": " + report.error;
            pages.insert(pages.end(), report.pages.begin(), report.pages.end());
        }
        return CheckSpace(manager.get(), memory, memory ? memoryArea : indexArea, pages);
    }

    MetaData record;
    Table* table = nullptr;
    std::unique_ptr<AtomicManager> manager;
    IndexFileHeader_tag indexHeader;
    MemoryFileHeader_tag memoryHeader;
    uint64_t indexArea = 0, memoryArea = 0;
    std::u16string indexPath, memoryPath;
    std::vector<TreeShape> shapesUsed;
    uint32_t pageUnit;
};

} // namespace btree_test
