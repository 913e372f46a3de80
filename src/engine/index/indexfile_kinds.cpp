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

bool CommitMaintained(const CQuarnix::SchemaIndex& descriptor) {
    return (descriptor.flags & CQuarnix::COMMIT_MAINTAINED) != 0;
}

uint64_t UnsupportedKind(MetaData* record, Table* table, uint32_t index) {
    return FormatEngineError(record, ENGINE_INVALID_INDEX, table->name, nullptr,
                             table->schema->indexes[index].type, index);
}

namespace {

// Inserts one built key into the index-file tree of its kind.
uint64_t InsertKey(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                   uint32_t kind, const uint32_t* key, uint64_t objectId) {
    switch (kind) {
        case CQuarnix::B_TREE:
            return BTreeInsertKey(*table, header, nullptr, manager, index, key,
                                  static_cast<int64_t>(objectId));
        case CQuarnix::S_TREE:
            return SpatialTreeInsertKey(*table, header, nullptr, manager, index, key, objectId);
        default:
            return TemporalTreeInsertKey(*table, header, nullptr, manager, index, key, objectId);
    }
}

// Gives a key from BuildIndexKeys back to the index's pool.
void ReturnKey(Table* table, uint32_t index, const CQuarnix::SchemaIndex& descriptor, uint32_t* key) {
    if (descriptor.type == CQuarnix::B_TREE && (descriptor.flags & CQuarnix::VARIABLE_KEY))
        TableReturnVariableKeyBuffer(table, index, key);
    else
        TableReturnKeyBuffer(table, index, key);
}

} // namespace

uint64_t InsertObject(Table* table, IndexFileHeader_tag* header, AtomicManager* manager, uint32_t index,
                      const uint8_t* object, uint32_t length, uint64_t objectId) {
    MetaData* record = manager->record;
    const CQuarnix::SchemaIndex& descriptor = table->schema->indexes[index];
    switch (descriptor.type) {
        case CQuarnix::B_TREE:
        case CQuarnix::S_TREE:
        case CQuarnix::T_TREE:
            break;
        case CQuarnix::A_LIST:
        case CQuarnix::W_LIST:
        case CQuarnix::PATTERN:
            return UpdateCommitTimeIndex(table, header, manager, index, object, length, nullptr, 0, objectId);
        default:
            return UnsupportedKind(record, table, index);
    }
    const bool multiEntry = (descriptor.flags & CQuarnix::MULTI_ENTRY) != 0;
    ObjectFieldCursor cursor;
    if (uint64_t r = cursor.Begin(record, table, index, object, object + length)) return r;
    for (;;) {
        uint32_t* key = nullptr;
        if (uint64_t r = BuildIndexKeys(record, table, index, &cursor, objectId, &key)) return r;
        if (!key) return multiEntry ? 0 : FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
        const uint64_t r = InsertKey(table, header, manager, index, descriptor.type, key, objectId);
        ReturnKey(table, index, descriptor, key);
        if (r || !multiEntry) return r;
        cursor.Next();
    }
}

uint64_t UpdateCommitTimeIndex(Table* table, IndexFileHeader_tag* header, AtomicManager* manager,
                               uint32_t index, const uint8_t* newObject, uint32_t newLength,
                               const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId) {
    switch (table->schema->indexes[index].type) {
        case CQuarnix::A_LIST:
            return UpdateAsciiListIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                        oldLength, objectId, nullptr);
        case CQuarnix::W_LIST:
            return UpdateWideListIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                       oldLength, objectId, nullptr);
        case CQuarnix::PATTERN:
            return UpdateSpatialPatternIndex(*table, header, manager, index, newObject, newLength, oldObject,
                                             oldLength, objectId, nullptr);
        default:
            return UnsupportedKind(manager->record, table, index);
    }
}

} // namespace indexkinds
