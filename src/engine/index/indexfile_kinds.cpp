// Dispatch of the index kinds for the index build and the flush.
#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/keypool.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "index/spatial.h"
#include "index/wordlist.h"
#include "index/keybuild.h"

namespace indexkinds {

// Tests the flag alone and not the index type, so a true result does not tell which kind of index
// the descriptor describes.
bool CommitMaintained(const CQuarnix::SchemaIndex& descriptor) {
    return (descriptor.flags & CQuarnix::COMMIT_MAINTAINED) != 0;
}

// Reads the type from the schema to put it in the error next to the index number, so index must
// already be a valid position in schema->indexes.
uint64_t UnsupportedKind(MetaData* record, Table* table, uint32_t index) {
    return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, nullptr,
                             table->schema->indexes[index].type, index);
}

namespace {

// Inserts one built key into the index-file tree of its kind.
uint64_t InsertKey(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                   uint32_t kind, const uint32_t* key, uint64_t objectId) {
    // The default case stands for T_TREE: InsertObject lets only the three tree types through to
    // here. A tree type added there without its own case here would be handled as a temporal tree.
    switch (kind) {
        case CQuarnix::B_TREE:
            // The B-tree call takes the object ID as a signed 64-bit value, while the other two
            // trees get it unsigned.
            return BTreeInsertKey(*table, header, nullptr, manager, index, key,
                                  static_cast<int64_t>(objectId));
        case CQuarnix::S_TREE:
            return SpatialTreeInsertKey(*table, header, nullptr, manager, index, key, objectId);
        default:
            return TemporalTreeInsertKey(*table, header, nullptr, manager, index, key, objectId);
    }
}

// Removes one built key from the index-file tree of its kind.
uint64_t DeleteKey(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                   uint32_t kind, const uint32_t* key, uint64_t objectId) {
    // The cases must match those of InsertKey, so that a key is looked for in the same kind of
    // tree that received it.
    switch (kind) {
        case CQuarnix::B_TREE:
            return BTreeDeleteKey(*table, header, nullptr, manager, index, key,
                                  static_cast<int64_t>(objectId));
        case CQuarnix::S_TREE:
            return SpatialTreeDeleteKey(*table, header, nullptr, manager, index, key, objectId);
        default:
            return TemporalTreeDeleteKey(*table, header, nullptr, manager, index, key, objectId);
    }
}

// Gives a key from BuildIndexKeys back to the index's pool.
void ReturnKey(Table* table, uint32_t index, const CQuarnix::SchemaIndex& descriptor, uint32_t* key) {
    // Both conditions count: VARIABLE_KEY on an index that is not a B-tree is ignored, and its key
    // goes back through the fixed-size call.
    if (descriptor.type == CQuarnix::B_TREE && (descriptor.flags & CQuarnix::VARIABLE_KEY))
        TableReturnVariableKeyBuffer(table, index, key);
    else
        TableReturnKeyBuffer(table, index, key);
}

} // namespace

namespace {

using KeyStep = uint64_t (*)(Table*, IndexFileHeader_tag*, AtomicManager*, uint32_t, uint32_t, const uint32_t*,
                             uint64_t);

// Every key of one object for one tree index through step (insert or delete).
uint64_t ForEachObjectKey(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                          const uint8_t* object, uint32_t length, uint64_t objectId, KeyStep step) {
    // Errors are reported on the manager's own record, so callers pass no separate one.
    MetaData* record = manager->record;
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    const bool multiEntry = (descriptor.flags & CQuarnix::MULTI_ENTRY) != 0;
    ObjectFieldCursor cursor;
    if (uint64_t r = cursor.Begin(record, table, index, object, object + length)) return r;
    // An index without MULTI_ENTRY makes one pass. With it, an object holding three entries makes
    // four passes: three run step, and the fourth gets a null key and ends the loop with 0.
    for (;;) {
        uint32_t* key = nullptr;
        if (uint64_t r = BuildIndexKeys(record, table, index, &cursor, objectId, &key)) return r;
        // For a multi-entry index a null key means that the entries are used up, so an object with
        // no entries at all succeeds without calling step. Any other index must yield a key, and
        // its absence is an error.
        if (!key) return multiEntry ? 0 : FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
        const uint64_t r = step(table, header, manager, index, descriptor.type, key, objectId);
        // The key goes back before r is examined, so a failed step does not keep the buffer out of
        // the pool.
        ReturnKey(table, index, descriptor, key);
        // A failure in a later entry leaves the keys of earlier passes in the tree; RemoveObject
        // therefore has to cope with an object that is only partly indexed.
        if (r || !multiEntry) return r;
        cursor.Next();
    }
}

} // namespace

// Tree kinds get one insertion per key built from the object, while list and pattern kinds take
// the whole object in a single update.
uint64_t InsertObject(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                      const uint8_t* object, uint32_t length, uint64_t objectId) {
    switch (table->schema->indexes[index].type) {
        case CQuarnix::B_TREE:
        case CQuarnix::S_TREE:
        case CQuarnix::T_TREE:
            return ForEachObjectKey(table, header, manager, index, object, length, objectId, InsertKey);
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
        case CQuarnix::PATTERN:
            // An insertion is an update with a new object and no old one.
            return UpdateCommitTimeIndex(table, header, manager, index, object, length, nullptr, 0, objectId);
        default:
            return UnsupportedKind(manager->record, table, index);
    }
}

// The keys to delete are built again from the object passed in, so it must hold the same bytes
// that were indexed; changed fields would give other keys and leave the old ones behind.
uint64_t RemoveObject(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                      const uint8_t* object, uint32_t length, uint64_t objectId) {
    uint64_t r = 0;
    switch (table->schema->indexes[index].type) {
        case CQuarnix::B_TREE:
        case CQuarnix::S_TREE:
        case CQuarnix::T_TREE: {
            // A key the object never received (its insertion stopped early) is not an error.
            const KeyStep step = [](Table* t, IndexFileHeader_tag* h, AtomicManager* m, uint32_t i, uint32_t kind,
                                    const uint32_t* key, uint64_t id) -> uint64_t {
                const uint64_t deleted = DeleteKey(t, h, m, i, kind, key, id);
                // The missing key is forgiven inside the step so that the loop goes on: if the
                // second of three entries was never inserted, the first and third are still
                // deleted.
                if (IsEngineResult(deleted, ENGINE_NO_KEY)) {
                    m->record->FreeErrorText();
                    return 0;
                }
                return deleted;
            };
            r = ForEachObjectKey(table, header, manager, index, object, length, objectId, step);
            break;
        }
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
        case CQuarnix::PATTERN:
            // The mirror of InsertObject's call: the object is passed as the old one, with no new
            // one.
            r = UpdateCommitTimeIndex(table, header, manager, index, nullptr, 0, object, length, objectId);
            break;
        default:
            return UnsupportedKind(manager->record, table, index);
    }
    // Covers the list and pattern updates, which do not go through the step above. The error text
    // is freed along with the dropped result, since the caller sees success.
    if (IsEngineResult(r, ENGINE_NO_KEY)) {
        manager->record->FreeErrorText();
        r = 0;
    }
    return r;
}

// The presence of the two objects selects the operation: InsertObject passes only the new one,
// RemoveObject only the old one. Tree types are refused with the unsupported-kind error.
uint64_t UpdateCommitTimeIndex(Table* table, IndexFileHeader_tag* header, AtomicManager* manager,
                               uint32_t index, const uint8_t* newObject, uint32_t newLength,
                               const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                               bool* inPlace, uint32_t* counter) {
    switch (table->schema->indexes[index].type) {
        case CQuarnix::A_LIST:
            // The three update functions take counter before inPlace, the reverse of this
            // function's own parameter order.
            return UpdateAsciiListIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                        oldLength, objectId, counter, inPlace);
        case CQuarnix::W_LIST:
            return UpdateWideListIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                       oldLength, objectId, counter, inPlace);
        case CQuarnix::PATTERN:
            return UpdateSpatialPatternIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                             oldLength, objectId, counter, inPlace);
        default:
            return UnsupportedKind(manager->record, table, index);
    }
}

} // namespace indexkinds
