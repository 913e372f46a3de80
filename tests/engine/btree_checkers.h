// The B+Tree test harness; the checkers it runs (CheckBTree, CheckSpace) are the engine's own
// integrity checkers (index/btree_check.h).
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
#include "index/btree_check.h"
#include "schema_test_util.h"
#include "temp_root.h"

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

using namespace integrity;

// --- harness -----------------------------------------------------------------------------

inline std::u16string TempPath(const std::string& what) {
    const std::string text = engine_test::TempRoot() + "quarn_btree_" + std::to_string(getpid()) + "_" + what;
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
        std::vector<CQuarnix::SchemaIndex> descriptors(n);
        for (uint16_t i = 0; i < n; ++i) {
            descriptors[i].type = CQuarnix::B_TREE;
            descriptors[i].flags = shapesUsed[i].variable ? CQuarnix::VARIABLE_KEY : 0;
            descriptors[i].length = shapesUsed[i].keyWords;
        }
        table->schema = schema_test::IndexOnlySchema(
            descriptors, shapesUsed[0].idShift == 3 ? CQuarnix::USE_64BIT_OBJECT_IDS : 0);
        const std::u16string name = u"btree";
        table->name = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
        std::memcpy(table->name, name.data(), name.size() * 2);

        DeleteFileW(indexPath.c_str());
        DeleteFileW(memoryPath.c_str());
        EXPECT_EQ(OpenDataFile(indexPath.c_str(), OPEN_ALWAYS, &table->indexFile), 0u);
        if (withMemoryFile) {
            EXPECT_EQ(OpenDataFile(memoryPath.c_str(), OPEN_ALWAYS, &table->memoryFile), 0u);
        }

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

    uint64_t Insert(bool memory, const integrity::Key& key, int64_t id, uint32_t index = 0) {
        return BTreeInsertKey(*table, Header(memory), &memoryHeader, manager.get(), index, key.data(), id);
    }
    uint64_t Delete(bool memory, const integrity::Key& key, int64_t id, uint32_t index = 0) {
        return BTreeDeleteKey(*table, Header(memory), &memoryHeader, manager.get(), index, key.data(), id);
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
