// The entry points of the Spatial Tree index and the work they share with the Temporal Tree:
// choosing the tree, the two-pass search and the purge of the memory-file tree.
#include "index/spatial.h"

#include "core/atomic.h"
#include "core/keytree.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <cstring>

namespace spatial_tree {

namespace {

// The tree of the header given: the index-file tree with indexHeader, else the memory-file tree.
uint64_t OpenChosen(Tree* tree, Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                    const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index) {
    // With both headers given the index-file tree wins. The test for two nulls also protects the
    // next statement, which dereferences memoryHeader whenever indexHeader is null.
    if (!indexHeader && !memoryHeader) return FormatEngineError(manager->record, ENGINE_UNCLASSIFIED);
    const bool memory = indexHeader == nullptr;
    return Open(tree, table, manager, index, geometry, memory,
                memory ? memoryHeader->pageSize : indexHeader->pageSize);
}

// State handed to VisitEntry through the untyped context pointer of SearchFile. SearchTrees builds
// a new one for each pass, but result and count point to the same places in both, so the second
// pass sees what the first one added.
struct SearchContext {
    Table* table;
    uint32_t index;
    // Key length in 32-bit words: 4 or 6 for a box, 2 or 4 for an interval.
    uint32_t keyWords;
    bool committed; // the index-file pass
    UInt64AVLTree** result;
    uint64_t* count;
};

// Filters one overlapping leaf entry and adds its object to the result set. Every path returns 0,
// because a nonzero value would end the tree walk; a skipped entry must therefore look like
// success.
uint64_t VisitEntry(void* context, const uint8_t* key, uint64_t objectId) {
    SearchContext& c = *static_cast<SearchContext*>(context);
    Table* table = c.table;
    if (c.committed) {
        // An entry that the transaction takes out of the index is hidden; the entry is the
        // pair of key and object ID, so another object's equal key stays visible.
        if (IndexKeyNode* pending = table->indexStates[c.index].pendingDeletedTree) {
            // Six words hold the largest key, a 24-byte box; shorter keys fill only the first
            // keyWords words, and the lookup is given that length.
            uint32_t words[6];
            std::memcpy(words, key, 4 * c.keyWords);
            if (IndexKeyNode::FindFixedKey(pending, words, c.keyWords, objectId)) return 0;
        }
    } else if (!UInt64AVLTree::Find(table->addedObjects, objectId) &&
               !table->IsPending(objectId)) {
        // In the memory-file pass an entry counts only while its object is among the added ones or
        // is pending; other entries still in that tree are passed over.
        return 0;
    }
    // An object can be reached more than once, through several entries or in both passes. Only its
    // first arrival is added and counted, and an object that the caller's set already held is not
    // counted either.
    if (!UInt64AVLTree::Find(*c.result, objectId)) {
        // The pointer is not kept: the node is given the root's address and is found again through
        // that root.
        new UInt64AVLTree(c.result, objectId);
        ++*c.count;
    }
    return 0;
}

} // namespace

namespace {

// Shared body of insertion and deletion, which differ only in the last call. When the tree cannot
// be opened, the error is returned before any entry is touched.
uint64_t ChangeKey(bool insert, Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                   const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                   const uint32_t* key, uint64_t objectId) {
    Tree tree;
    if (uint64_t r = OpenChosen(&tree, table, geometry, indexHeader, memoryHeader, manager, index)) return r;
    // The key words are passed on as raw bytes without conversion, so they must already have the
    // layout of a leaf key.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(key);
    return insert ? Insert(tree, bytes, objectId) : Delete(tree, bytes, objectId);
}

} // namespace

uint64_t InsertKey(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                   const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                   const uint32_t* key, uint64_t objectId) {
    return ChangeKey(true, table, geometry, indexHeader, memoryHeader, manager, index, key, objectId);
}

uint64_t DeleteKey(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                   const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                   const uint32_t* key, uint64_t objectId) {
    return ChangeKey(false, table, geometry, indexHeader, memoryHeader, manager, index, key, objectId);
}

// Looks only in the index-file tree (memory is false); additions of the running transaction are
// not found here.
uint64_t FindKey(Table* table, Geometry geometry, AtomicManager* manager, uint32_t index, const uint32_t* key,
                 uint64_t objectId) {
    Tree tree;
    if (uint64_t r = Open(&tree, table, manager, index, geometry, false, 0)) return r;
    // A root word of 0 means an empty tree, so the answer is known without reading a page.
    if (*tree.root == 0) return MissingKeyError(tree, objectId);
    return FindEntry(tree, reinterpret_cast<const uint8_t*>(key), objectId);
}

// Runs up to two passes over the same result set, the committed tree first and then the
// transaction's additions. An error ends the search at once, and objects added before it stay in
// *result.
uint64_t SearchTrees(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                     const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                     const uint32_t* key, UInt64AVLTree** result, uint64_t* count) {
    uint64_t counted = 0;
    if (count) *count = 0;
    // VisitEntry increments through this pointer without a null test, so a local counter stands in
    // when the caller wants no count.
    uint64_t* counter = count ? count : &counted;
    const struct {
        const void* header;
        bool memory;
        HANDLE file;
    } passes[2] = {{indexHeader, false, table->indexFile}, {memoryHeader, true, table->memoryFile}};
    for (const auto& pass : passes) {
        // A null header leaves its tree out of the search; with both null the function returns 0
        // and adds nothing.
        if (!pass.header) continue;
        const uint32_t pageSize = pass.memory
                                      ? static_cast<const MemoryFileHeader_tag*>(pass.header)->pageSize
                                      : static_cast<const IndexFileHeader_tag*>(pass.header)->pageSize;
        Tree tree;
        if (uint64_t r = Open(&tree, table, manager, index, geometry, pass.memory, pageSize)) return r;
        // An empty tree is skipped before searchedIndex is set, so if both trees are empty the
        // table's value stays as it was.
        if (*tree.root == 0) continue;
        // The division turns bytes into words: a 24-byte box gives 6, an 8-byte interval 2. The
        // committed flag is the inverse of pass.memory and selects the filter in VisitEntry.
        SearchContext context{table, index, tree.keySize / 4, !pass.memory, result, counter};
        if (uint64_t r =
                SearchFile(tree, pass.file, reinterpret_cast<const uint8_t*>(key), VisitEntry, &context))
            return r;
        table->searchedIndex = static_cast<uint16_t>(index + 1);
    }
    return 0;
}

// The source is always the memory-file tree; indexHeader decides only whether purged entries move
// to the index-file tree or are dropped.
uint64_t PurgeObjectIds(Table* table, Geometry geometry, const IndexFileHeader_tag* indexHeader,
                        AtomicManager* manager, uint32_t index, UInt64AVLTree* a, UInt64AVLTree* b,
                        uint8_t* page) {
    Tree tree, target;
    if (uint64_t r = Open(&tree, table, manager, index, geometry, true, 0)) return r;
    if (indexHeader)
        if (uint64_t r = Open(&target, table, manager, index, geometry, false, indexHeader->pageSize))
            return r;
    // Without indexHeader, target was never opened and its root is still null, so a null pointer
    // is passed instead of its address.
    return Purge(tree, indexHeader ? &target : nullptr, a, b, page);
}

// Fills in the tree description by hand from the arguments instead of calling Open. The root
// pointer stays null and pageBytes 0, so code reached from Condense must not depend on either for
// such a tree.
uint64_t CondenseMemoryPage(AtomicManager* manager, Geometry geometry, uint32_t idWidth, uint32_t keySize,
                            uint8_t* page, uint32_t index) {
    Tree tree;
    tree.table = manager->table;
    tree.record = manager->record;
    tree.manager = manager;
    tree.index = index;
    tree.geometry = geometry;
    // Boxes and intervals use one key size on leaf and internal pages; only pattern trees have a
    // different leaf key.
    tree.keySize = tree.leafKeySize = keySize;
    // Each axis takes 8 bytes, an i32 minimum and an i32 maximum: 16 / 8 = 2 axes, 24 / 8 = 3.
    // Intervals have no axes and get 0.
    tree.dimensions = geometry == Geometry::BOX ? keySize / 8 : 0;
    tree.idWidth = idWidth;
    tree.memory = true;
    tree.corruptCode = geometry == Geometry::BOX ? SPATIAL_CORRUPT_CODE : TEMPORAL_CORRUPT_CODE;
    return Condense(tree, page);
}

} // namespace spatial_tree

using spatial_tree::Geometry;

// Like the other Spatial Tree entry points below, this fixes the geometry to BOX and turns the
// table reference into a pointer; the result word comes back unchanged.
uint64_t SpatialTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                              const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, uint64_t objectId) {
    return spatial_tree::InsertKey(&table, Geometry::BOX, indexHeader, memoryHeader, manager, index, key,
                                   objectId);
}

uint64_t SpatialTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                              const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                              uint32_t index, const uint32_t* key, uint64_t objectId) {
    return spatial_tree::DeleteKey(&table, Geometry::BOX, indexHeader, memoryHeader, manager, index, key,
                                   objectId);
}

uint64_t SpatialTreeFindEntry(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                              uint64_t objectId) {
    return spatial_tree::FindKey(&table, Geometry::BOX, manager, index, key, objectId);
}

// The table header is accepted but left unnamed, since the search takes its page sizes from the
// other two headers.
uint64_t SpatialTreeSearch(Table& table, const TableHeader_tag*, const IndexFileHeader_tag* indexHeader,
                           const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                           const uint32_t* key, UInt64AVLTree** result, uint64_t* count) {
    return spatial_tree::SearchTrees(&table, Geometry::BOX, indexHeader, memoryHeader, manager, index, key,
                                     result, count);
}

uint64_t SpatialTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader,
                                   AtomicManager* manager, uint32_t index, UInt64AVLTree* a, UInt64AVLTree* b,
                                   uint8_t* page) {
    return spatial_tree::PurgeObjectIds(&table, Geometry::BOX, indexHeader, manager, index, a, b, page);
}

uint64_t CondenseSpatialPage(AtomicManager* manager, uint32_t idWidth, uint32_t keySize, uint8_t* page,
                             uint32_t index) {
    return spatial_tree::CondenseMemoryPage(manager, Geometry::BOX, idWidth, keySize, page, index);
}
