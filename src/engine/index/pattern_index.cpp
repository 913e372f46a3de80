// The Spatial Pattern index: every point of every indexed pattern is a leaf entry of a tree of
// boxes in the index file, kept up to date at commit by comparing an object's old and new
// point lists, and searched per box (the boxes' results intersected) and over the running
// transaction's pending objects.
#include "index/spatial.h"

#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using spatial_tree::FrameStack;
using spatial_tree::Geometry;
using spatial_tree::PageBuffer;

namespace {

constexpr uint32_t PATTERN2D_TYPE = 12;
constexpr uint32_t PATTERN3D_TYPE = 14;
constexpr uint32_t POINT_BLOCK = 50;

// Where an index's points come from.
struct PatternSource {
    Table* table;
    uint32_t field;    // top-level field, or the SUB_TABLE field
    uint32_t subField; // within the SUB_TABLE's rows
    bool multi;
    uint32_t dims;
};

// The points of one pattern value (its u32 length counting itself, at least 4; then the points).
template <class Visit>
void ForEachPointOfValue(const PatternSource& source, const uint8_t* value, int32_t row, Visit&& visit) {
    uint32_t length = le::Get<uint32_t>(value);
    if (length < 4) length = 4;
    const uint32_t pointSize = 4 * source.dims;
    const uint32_t points = (length - 4) / pointSize;
    for (uint32_t i = 0; i < points; ++i)
        if (!visit(value + 4 + i * pointSize, row)) return;
}

// Calls visit(point, row) for every point of the object (row 0 for a top-level pattern; a visit
// that returns false ends the row).  False when a top-level pattern field is missing.
template <class Visit>
bool ForEachPoint(const PatternSource& source, const uint8_t* object, uint32_t length, Visit&& visit) {
    uint8_t* buffer = const_cast<uint8_t*>(object);
    if (!source.multi) {
        const uint8_t* value = source.table->LocateField(source.field, buffer, buffer + length);
        if (!value) return false;
        ForEachPointOfValue(source, value, 0, visit);
        return true;
    }
    uint8_t* start = nullptr;
    uint8_t* element =
        source.table->FirstSubTableElement(source.field, source.subField, buffer, buffer + length, &start);
    for (int32_t row = 0; element; ++row) {
        ForEachPointOfValue(source, element, row, visit);
        source.table->NextSubTableElement(source.field, source.subField, start, &element);
    }
    return true;
}

bool PointInBox(const uint8_t* point, const int32_t* box, uint32_t dims) {
    for (uint32_t k = 0; k < dims; ++k) {
        const int32_t c = le::Get<int32_t>(point + 4 * k);
        if (c < box[k] || c > box[dims + k]) return false;
    }
    return true;
}

// ----- Update ----------------------------------------------------------------------------------

struct PointRecord {
    int32_t coordinates[3];
    int32_t row;
    int32_t newRow;
    bool old;        // in the old pattern and not matched
    bool added;      // only in the new pattern
    bool rowChanged; // matched by a point of another row
};

// The leaf key of a point: coordinates, then the row for a multi-entry index.
uint32_t LeafKey(const PatternSource& source, const PointRecord& point, int32_t row, uint8_t* key) {
    std::memcpy(key, point.coordinates, 4 * source.dims);
    if (!source.multi) return 4 * source.dims;
    le::Put<int32_t>(key + 4 * source.dims, row);
    return 4 * source.dims + 4;
}

// ----- Search ----------------------------------------------------------------------------------

struct IndexPhase {
    Table* table;
    uint32_t dims;
    bool multi;
    bool first;              // the first box adds, later boxes keep
    UInt64AVLTree** current; // objects (and rows) found so far
    UInt64AVLTree** kept;    // those that the present box found again
};

uint64_t VisitPoint(void* context, const uint8_t* key, uint64_t objectId) {
    IndexPhase& p = *static_cast<IndexPhase*>(context);
    // Objects that the transaction deleted are gone; objects it rewrote are matched by their
    // pending version only, in the pending phase.
    if (UInt64AVLTree::Find(p.table->deletedObjects, objectId) ||
        p.table->IsPending(objectId))
        return 0;
    const int32_t row = p.multi ? le::Get<int32_t>(key + 4 * p.dims) : 0;
    if (p.first) {
        if (p.multi) {
            if (!FindPatternObject(*p.current, objectId, row)) new PatternObject(p.current, objectId, row);
        } else if (!UInt64AVLTree::Find(*p.current, objectId)) {
            new UInt64AVLTree(p.current, objectId);
        }
        return 0;
    }
    UInt64AVLTree* node =
        p.multi ? FindPatternObject(*p.current, objectId, row) : UInt64AVLTree::Find(*p.current, objectId);
    if (node) {
        UInt64AVLTree::Remove(node, p.current);
        UInt64AVLTree::InsertWithKey(node, p.kept, objectId);
    }
    return 0;
}

// Owns a set while the search builds it.
struct SetHolder {
    UInt64AVLTree* root = nullptr;
    ~SetHolder() { UInt64AVLTree::DeleteTree(root); }
};

void AddObject(UInt64AVLTree** result, uint64_t objectId, uint64_t* count) {
    if (UInt64AVLTree::Find(*result, objectId)) return;
    new UInt64AVLTree(result, objectId);
    ++*count;
}

// Whether every box holds a point of the object's pattern (of one row for a multi-entry
// pattern).  False in *present when a top-level pattern field is missing.
bool PatternMatches(const PatternSource& source, const uint8_t* object, uint32_t length, const int32_t* boxes,
                    uint32_t boxCount, bool* present) {
    const uint32_t perBox = 2 * source.dims;
    std::vector<bool> hit(boxCount);
    bool matched = false;
    int32_t currentRow = -1;
    uint32_t hits = 0;
    auto finishRow = [&]() {
        if (hits == boxCount) matched = true;
        std::fill(hit.begin(), hit.end(), false);
        hits = 0;
    };
    *present = ForEachPoint(source, object, length, [&](const uint8_t* point, int32_t row) {
        if (row != currentRow) {
            finishRow();
            currentRow = row;
        }
        for (uint32_t b = 0; b < boxCount; ++b)
            if (!hit[b] && PointInBox(point, boxes + b * perBox, source.dims)) {
                hit[b] = true;
                ++hits;
            }
        return !matched;
    });
    finishRow();
    return matched;
}

} // namespace

// ----- Field and result nodes ------------------------------------------------------------------

uint64_t spatial_tree::ResolvePatternField(Table* table, MetaData* record, uint32_t index, uint32_t* field,
                                           uint32_t* subField, uint32_t* type, bool* multi) {
    const CQuarnix::Schema* schema = table->schema;
    auto invalid = [&]() {
        return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, nullptr, CQuarnix::PATTERN,
                                 index);
    };
    if (!schema || index >= schema->indexTotal) return invalid();
    const CQuarnix::SchemaIndex& descriptor = schema->indexes[index];
    if (descriptor.type != CQuarnix::PATTERN || descriptor.segmentTotal < 1 ||
        descriptor.segments[0].field < 0)
        return invalid();
    const uint32_t number = static_cast<uint32_t>(descriptor.segments[0].field);
    const CQuarnix::SchemaField* found = nullptr;
    if (number < schema->fieldTotal) {
        found = &schema->fields[number];
        *field = number;
        *subField = 0;
        *multi = false;
    } else {
        // Past the top-level fields: the nested block of each SUB_TABLE in field order, its own
        // sub-fields first.
        uint32_t base = schema->fieldTotal;
        for (uint32_t f = 0; f < schema->fieldTotal && !found; ++f) {
            const CQuarnix::SchemaField& top = schema->fields[f];
            if (top.type != CQuarnix::SUB_TABLE) continue;
            if (number < base + top.subFieldTotal) {
                found = &top.subFields[number - base];
                *field = f;
                *subField = number - base;
                *multi = true;
            }
            base += top.nestedFieldTotal;
        }
    }
    if (!found || (found->type != PATTERN2D_TYPE && found->type != PATTERN3D_TYPE)) return invalid();
    *type = found->type;
    return 0;
}

PatternObject::PatternObject(UInt64AVLTree** root, uint64_t objectId, int32_t r)
    : UInt64AVLTree(root, objectId), row(r) {}

PatternObject* FindPatternObject(UInt64AVLTree* root, uint64_t objectId, int32_t row) {
    for (UInt64AVLTree* node = UInt64AVLTree::Find(root, objectId); node && node->key == objectId;
         node = UInt64AVLTree::Next(root, node)) {
        PatternObject* candidate = static_cast<PatternObject*>(node);
        if (candidate->row == row) return candidate;
    }
    return nullptr;
}

// ----- Update ----------------------------------------------------------------------------------

uint64_t UpdateSpatialPatternIndex(Table& table, const IndexFileHeader_tag* indexHeader,
                                   AtomicManager* manager, uint32_t index, const uint8_t* newObject,
                                   uint32_t newLength, const uint8_t* oldObject, uint32_t oldLength,
                                   uint64_t objectId, uint32_t* counter, bool* inPlace) {
    if (counter) *counter = 0;
    if (inPlace) *inPlace = false;
    if (!indexHeader) return FormatEngineError(manager->record, ENGINE_UNCLASSIFIED);
    spatial_tree::Tree tree;
    if (uint64_t r =
            spatial_tree::Open(&tree, &table, manager, index, Geometry::POINT, false, indexHeader->pageSize))
        return r;
    uint32_t field = 0, subField = 0, type = 0;
    bool multi = false;
    if (uint64_t r =
            spatial_tree::ResolvePatternField(&table, tree.record, index, &field, &subField, &type, &multi))
        return r;
    const PatternSource source{&table, field, subField, multi, tree.dimensions};

    // Old points, then the new ones matched against them.
    FrameStack<PointRecord, POINT_BLOCK> records;
    auto record = [&](const uint8_t* point, int32_t row, bool added) {
        PointRecord p{};
        std::memcpy(p.coordinates, point, 4 * source.dims);
        p.row = row;
        p.old = !added;
        p.added = added;
        records.Push(p);
    };
    if (oldObject && !ForEachPoint(source, oldObject, oldLength, [&](const uint8_t* point, int32_t row) {
            record(point, row, false);
            return true;
        }))
        return FormatEngineError(tree.record, ENGINE_NO_CURRENT_OBJECT);
    const uint32_t oldCount = records.Size();
    // The old records ordered by coordinates (then position): equal points are matched in the
    // order of the old pattern.
    std::vector<uint32_t> order(oldCount);
    for (uint32_t i = 0; i < oldCount; ++i) order[i] = i;
    auto coordinatesLess = [&](uint32_t a, uint32_t b) {
        const int cmp =
            std::memcmp(records[a].coordinates, records[b].coordinates, sizeof records[a].coordinates);
        return cmp != 0 ? cmp < 0 : a < b;
    };
    std::sort(order.begin(), order.end(), coordinatesLess);
    std::vector<uint32_t> taken(oldCount, 0); // per first position of a run of equal points
    if (newObject && !ForEachPoint(source, newObject, newLength, [&](const uint8_t* point, int32_t row) {
            int32_t c[3] = {};
            std::memcpy(c, point, 4 * source.dims);
            auto compare = [&](uint32_t i) { return std::memcmp(records[i].coordinates, c, sizeof c); };
            const auto it =
                std::partition_point(order.begin(), order.end(), [&](uint32_t i) { return compare(i) < 0; });
            if (it != order.end() && compare(*it) == 0) {
                const size_t run = static_cast<size_t>(it - order.begin());
                const size_t at = run + taken[run];
                if (at < oldCount && compare(order[at]) == 0) {
                    ++taken[run];
                    PointRecord& old = records[order[at]];
                    old.old = false;
                    if (old.row != row) {
                        old.rowChanged = true;
                        old.newRow = row;
                    }
                    return true;
                }
            }
            record(point, row, true);
            return true;
        }))
        return FormatEngineError(tree.record, ENGINE_NO_CURRENT_OBJECT);

    uint32_t changed = 0;
    uint64_t result = 0;
    uint8_t key[16];
    for (uint32_t i = 0; i < records.Size() && result == 0; ++i) {
        const PointRecord& p = records[i];
        if (!p.old && !p.rowChanged && !p.added) continue;
        LeafKey(source, p, p.row, key);
        // A redo's first change tells whether the index shows the change already: a point to
        // remove or re-row that is missing, or a point to insert that is present.
        if (inPlace && changed == 0) {
            const uint64_t found =
                *tree.root == 0 ? FormatEngineError(tree.record, ENGINE_NO_KEY) : spatial_tree::FindEntry(tree, key, objectId);
            if (found != 0 && !IsEngineResult(found, ENGINE_NO_KEY)) return found;
            if ((found == 0) == p.added) {
                tree.record->FreeErrorText();
                *inPlace = true;
                return 0;
            }
            tree.record->FreeErrorText();
        }
        if (p.old) result = spatial_tree::Delete(tree, key, objectId);
        else if (p.rowChanged) result = spatial_tree::ChangeRow(tree, key, objectId, p.newRow);
        else result = spatial_tree::Insert(tree, key, objectId);
        if (result == 0) ++changed;
    }
    if (counter) *counter = changed;
    return result;
}

// ----- Search ----------------------------------------------------------------------------------

namespace {

// Index phase: the objects (and rows) found by the first box, kept while later boxes find them
// again; then each object once.
uint64_t SearchCommittedPatterns(const spatial_tree::Tree& tree, const PatternSource& source, const int32_t* boxes,
                                 uint32_t boxCount, UInt64AVLTree** result, uint64_t* counter) {
    const uint32_t perBox = 2 * source.dims;
    SetHolder current, kept;
    for (uint32_t n = 0; n < boxCount; ++n) {
        IndexPhase phase{source.table, source.dims, source.multi, n == 0, &current.root, &kept.root};
        if (uint64_t r = spatial_tree::SearchFile(tree, source.table->indexFile,
                                                  reinterpret_cast<const uint8_t*>(boxes + n * perBox),
                                                  VisitPoint, &phase))
            return r;
        if (n > 0) {
            UInt64AVLTree::DeleteTree(current.root);
            current.root = kept.root;
            kept.root = nullptr;
        }
        if (!current.root) break;
    }
    for (UInt64AVLTree* node = UInt64AVLTree::First(current.root); node;
         node = UInt64AVLTree::Next(current.root, node))
        AddObject(result, node->key, counter);
    return 0;
}

// Pending phase: the running transaction's records in the memory file, leaf by leaf from the
// leftmost leaf of the record tree.
class PendingPatterns {
public:
    PendingPatterns(const PatternSource& source, AtomicManager* manager, const int32_t* boxes, uint32_t boxCount)
        : source_(source), table_(source.table), manager_(manager), record_(manager->record), boxes_(boxes),
          boxCount_(boxCount), limit_(manager->memoryEnd / RECORD_PAGE_SIZE + 1) {}

    uint64_t Run(UInt64AVLTree** result, uint64_t* counter) {
        uint64_t offset = manager_->roots[0];
        for (;;) {
            if (++visited_ > limit_) return Corrupt();
            if (uint64_t r = ReadPage(offset)) return r;
            const RecordPage page{image_};
            if (page.IsLeaf()) break;
            offset = page.Child(0);
        }
        for (;;) {
            if (uint64_t r = MatchLeaf(RecordPage{image_}, result, counter)) return r;
            const uint64_t next = RecordPage{image_}.Next();
            if (next == 0) return 0;
            if (++visited_ > limit_) return Corrupt();
            if (uint64_t r = ReadPage(next)) return r;
            if (!RecordPage{image_}.IsLeaf()) return Corrupt();
        }
    }

private:
    uint64_t Corrupt() {
        return FormatEngineError(record_, ENGINE_CORRUPT_MEMORY_FILE, table_->name, u".qsm");
    }

    uint64_t ReadPage(uint64_t at) {
        image_ = nullptr;
        if (uint64_t r = manager_->ReadPage(true, at, &image_, &pageBuffer_.data, &pageBuffer_.capacity))
            return r;
        if (!image_) return manager_->FileError(ERROR_INVALID_HANDLE, true);
        const RecordPage page{image_};
        if (page.Length() < RECORD_PAGE_SIZE) return Corrupt();
        if (page.Tag() == PAGE_TAG_LEAF) return page.Count() <= RECORD_LEAF_MAX ? 0 : Corrupt();
        if (page.Tag() == PAGE_TAG_INTERNAL) return page.Count() <= RECORD_INTERNAL_MAX ? 0 : Corrupt();
        return Corrupt();
    }

    // The transaction's objects of one leaf that are not deleted and not found yet, read and
    // matched against the boxes.
    uint64_t MatchLeaf(const RecordPage& page, UInt64AVLTree** result, uint64_t* counter) {
        for (uint32_t i = 0; i < page.Count(); ++i) {
            if (page.Transaction(i) != record_->transactionNumber) continue;
            const uint64_t objectId = static_cast<uint64_t>(page.Key(i));
            if (UInt64AVLTree::Find(table_->deletedObjects, objectId) || UInt64AVLTree::Find(*result, objectId))
                continue;
            if (!page.RecordInside(i, manager_->memoryEnd))
                return FormatEngineError(record_, ENGINE_CORRUPT_MEMORY_FILE, table_->name, u".qsm");
            const uint32_t length = page.ObjectLength(i);
            if (objectBuffer_.capacity < length || !objectBuffer_.data) {
                std::free(objectBuffer_.data);
                objectBuffer_.data = static_cast<uint8_t*>(std::malloc(length ? length : 1));
                objectBuffer_.capacity = objectBuffer_.data ? length : 0;
                if (!objectBuffer_.data) return FormatWindowsError(record_, ERROR_NOT_ENOUGH_MEMORY);
            }
            if (DWORD error = ReadFileAt(table_->memoryFile, page.RecordOffset(i) + 4, objectBuffer_.data, length))
                return FormatWindowsError(record_, error, table_->name, u".qsm");
            bool present = true;
            const bool matches = PatternMatches(source_, objectBuffer_.data, length, boxes_, boxCount_, &present);
            if (!present) return FormatEngineError(record_, ENGINE_UNCLASSIFIED);
            if (matches) AddObject(result, objectId, counter);
        }
        return 0;
    }

    const PatternSource& source_;
    Table* table_;
    AtomicManager* manager_;
    MetaData* record_;
    const int32_t* boxes_;
    uint32_t boxCount_;
    uint64_t limit_;
    uint64_t visited_ = 0;
    PageBuffer pageBuffer_, objectBuffer_;
    uint8_t* image_ = nullptr;
};

} // namespace

uint64_t searchPatternIndex(Table* table, const TableHeader_tag*, const IndexFileHeader_tag* indexHeader,
                            const MemoryFileHeader_tag*, AtomicManager* manager, uint32_t index, uint32_t,
                            uint32_t, uint32_t, const int32_t* boxes, uint32_t boxCount,
                            UInt64AVLTree** result, uint64_t* count) {
    uint64_t counted = 0;
    if (count) *count = 0;
    uint64_t* counter = count ? count : &counted;
    MetaData* record = manager->record;
    spatial_tree::Tree tree;
    if (uint64_t r = spatial_tree::Open(&tree, table, manager, index, Geometry::POINT, false,
                                        indexHeader ? indexHeader->pageSize : 0))
        return r;
    uint32_t field = 0, subField = 0, type = 0;
    bool multi = false;
    if (uint64_t r =
            spatial_tree::ResolvePatternField(table, record, index, &field, &subField, &type, &multi))
        return r;
    const PatternSource source{table, field, subField, multi, tree.dimensions};

    // With no box nothing can hold a point in each of them.
    if (boxCount != 0) {
        if (indexHeader && *tree.root != 0)
            if (uint64_t r = SearchCommittedPatterns(tree, source, boxes, boxCount, result, counter)) return r;
        if (manager->roots[0] != 0)
            if (uint64_t r = PendingPatterns(source, manager, boxes, boxCount).Run(result, counter)) return r;
    }
    table->searchedIndex = static_cast<uint16_t>(index + 1);
    return 0;
}
