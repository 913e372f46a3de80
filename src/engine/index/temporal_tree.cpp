// The entry points of the Temporal Tree index: the spatial tree engine with intervals of two
// DATE (u32) or two FILETIME (u64) values in place of boxes.
#include "index/spatial.h"

#include "core/table.h"

using spatial_tree::Geometry;

// Hands every call to the shared spatial tree engine with Geometry::INTERVAL, which makes the
// engine read the key as an interval. Nothing is stored or checked at this level, so the engine's
// result word reaches the caller unchanged. The table comes in by reference and goes on by
// address.
uint64_t TemporalTreeInsertKey(Table& table, const IndexFileHeader_tag* indexHeader,
                               const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                               uint32_t index, const uint32_t* key, uint64_t objectId) {
    return spatial_tree::InsertKey(&table, Geometry::INTERVAL, indexHeader, memoryHeader, manager, index, key,
                                   objectId);
}

uint64_t TemporalTreeDeleteKey(Table& table, const IndexFileHeader_tag* indexHeader,
                               const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager,
                               uint32_t index, const uint32_t* key, uint64_t objectId) {
    return spatial_tree::DeleteKey(&table, Geometry::INTERVAL, indexHeader, memoryHeader, manager, index, key,
                                   objectId);
}

// Takes neither file header, unlike insertion and deletion: the engine's lookup gets just the
// table, the manager, the index number, the key and the object ID.
uint64_t TemporalTreeFindEntry(Table& table, AtomicManager* manager, uint32_t index, const uint32_t* key,
                               uint64_t objectId) {
    return spatial_tree::FindKey(&table, Geometry::INTERVAL, manager, index, key, objectId);
}

// The table header parameter has no name because it is not used; the engine gets the other
// arguments in the same order.
uint64_t TemporalTreeSearch(Table& table, const TableHeader_tag*, const IndexFileHeader_tag* indexHeader,
                            const MemoryFileHeader_tag* memoryHeader, AtomicManager* manager, uint32_t index,
                            const uint32_t* key, UInt64AVLTree** result, uint64_t* count) {
    return spatial_tree::SearchTrees(&table, Geometry::INTERVAL, indexHeader, memoryHeader, manager, index,
                                     key, result, count);
}

uint64_t TemporalTreePurgeObjectIds(Table& table, const IndexFileHeader_tag* indexHeader,
                                    AtomicManager* manager, uint32_t index, UInt64AVLTree* a,
                                    UInt64AVLTree* b, uint8_t* page) {
    return spatial_tree::PurgeObjectIds(&table, Geometry::INTERVAL, indexHeader, manager, index, a, b, page);
}

// No table is passed here, so the caller must supply the ID width and key size that describe the
// entries of the page.
uint64_t CondenseTemporalPage(AtomicManager* manager, uint32_t idWidth, uint32_t keySize, uint8_t* page,
                              uint32_t index) {
    return spatial_tree::CondenseMemoryPage(manager, Geometry::INTERVAL, idWidth, keySize, page, index);
}
