// Object locks on the lock words of the object-ID entries, the lock position in the global
// locking order, and the wait rules of the locking reads and deletes.
#include "table/objectlocks.h"

#include "core/check.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/keypool.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/keybuild.h"

#include <utility>

namespace {

constexpr uint32_t NO_WAIT = CQuarnix::NO_WAIT;
constexpr uint32_t SHORT_WAIT = CQuarnix::SHORT_WAIT;
constexpr uint32_t LONGEST_RETRIES = 10; // wait periods before a lock is given up
constexpr uint32_t RECORD_GRANULARITY = 1024;
constexpr unsigned RECORD_SCRATCH = 5; // the stored-record buffer of the record

bool Inverted(const Table* table) {
    return table->schema && (table->schema->flags & CQuarnix::INVERT_INDEX_ORDER) != 0;
}

bool VariableKeyIndex(const Table* table, int32_t index) {
    return (table->schema->indexes[index].flags & CQuarnix::VARIABLE_KEY) != 0;
}

// Order of two keys of the index: negative, 0 or positive.
int32_t CompareIndexKeys(const Table* table, int32_t index, const uint32_t* a, const uint32_t* b) {
    if (VariableKeyIndex(table, index)) return CompareVariableKeys(a, b);
    return CompareKeyWords(a, b, table->schema->indexes[index].length);
}

void ReturnIndexKey(Table* table, int32_t index, uint32_t* key) {
    if (!key) return;
    if (VariableKeyIndex(table, index))
        TableReturnVariableKeyBuffer(table, static_cast<uint32_t>(index), key);
    else
        TableReturnKeyBuffer(table, static_cast<uint32_t>(index), key);
}

// The key of the object image [buffer, end) (null: the current object) for the lock-order
// index; *key null when the object gives none.
uint64_t BuildLockOrderKey(MetaData* record, Table* table, int32_t index, const uint8_t* buffer,
                           const uint8_t* end, uint64_t objectId, uint32_t** key) {
    *key = nullptr;
    ObjectFieldCursor cursor;
    if (uint64_t r = cursor.Begin(record, table, static_cast<uint32_t>(index), buffer, end)) return r;
    return BuildIndexKeys(record, table, static_cast<uint32_t>(index), &cursor, objectId, key);
}

uint64_t HeaderObjectId(const Table* table, const uint8_t* object) {
    return table->ObjectHeaderSize() == 10 ? le::Get<uint64_t>(object + 2) : le::Get<uint32_t>(object + 2);
}

Table* FindByLockOrder(Table* node, uint32_t lockOrder) {
    while (node) {
        if (node->lockOrder == lockOrder) return node;
        if (Table* found = FindByLockOrder(static_cast<Table*>(node->left), lockOrder)) return found;
        node = static_cast<Table*>(node->right);
    }
    return nullptr;
}

void LockInOrder(HANDLE file, uint32_t base, UInt64AVLTree* node, DWORD* error) {
    for (; node && *error == 0; node = node->right) {
        ENGINE_ASSERT(node->key != 0); // object IDs start at 1
        LockInOrder(file, base, node->left, error);
        if (*error == 0) *error = LockFileWord(file, ObjectLockOffset(base, node->key));
    }
}

void UnlockPreOrder(HANDLE file, uint64_t base, UInt64AVLTree* node) {
    while (node) {
        UnlockFileWord(file, base + 12 * node->key);
        UnlockPreOrder(file, base, node->left);
        UInt64AVLTree* right = node->right;
        node->left = node->right = nullptr;
        delete node;
        node = right;
    }
}

void ReleaseEach(Table* table) {
    for (; table; table = static_cast<Table*>(table->right)) {
        ReleaseEach(static_cast<Table*>(table->left));
        ReleaseObjectLocks(table->tableFile, table->objectIdBase, table->lockedObjects);
        table->lockedObjects = nullptr;
        table->currentObjectId = 0;
    }
}

} // namespace

DWORD LockFileWord(HANDLE file, uint64_t offset) {
    return LockRange(file, offset, 4);
}

DWORD UnlockFileWord(HANDLE file, uint64_t offset) {
    return UnlockRange(file, offset, 4);
}

DWORD AcquireObjectLocks(HANDLE tableFile, uint32_t objectIdBase, UInt64AVLTree* set) {
    DWORD error = 0;
    LockInOrder(tableFile, objectIdBase, set, &error);
    return error;
}

void UnlockResultSet(HANDLE tableFile, uint64_t base, UInt64AVLTree* set) {
    UnlockPreOrder(tableFile, base, set);
}

void ReleaseAllObjectLocks(Table* root) {
    ReleaseEach(root);
}

int32_t LockOrderIndex(const Table* table) {
    const CQuarnix::Schema* schema = table->schema;
    if (!schema || schema->indexLockOrder == 0 || schema->indexLockOrder > schema->indexTotal ||
        schema->indexLockOrder > table->indexCount || !schema->indexes)
        return -1;
    return schema->indexLockOrder - 1;
}

void FreeLockPositionKey(MetaData* md, Table* table) {
    if (!table || table->lockOrder != md->lockTableOrder || !md->lockPositionKey) return;
    // Keys of an index with variable-length keys begin one word after their allocation.
    const CQuarnix::Schema* schema = table->schema;
    bool prefixed = false;
    if (schema && schema->indexLockOrder != 0 && schema->indexLockOrder <= schema->indexTotal &&
        schema->indexes)
        prefixed = (schema->indexes[schema->indexLockOrder - 1].flags & CQuarnix::VARIABLE_KEY) != 0;
    FreeKeyWords(prefixed ? md->lockPositionKey - 1 : md->lockPositionKey);
    md->lockPositionKey = nullptr;
}

void ReturnLockPositionKey(MetaData* md, Table* root) {
    if (!md->lockPositionKey) return;
    Table* table = FindByLockOrder(root, md->lockTableOrder);
    const int32_t index = table ? LockOrderIndex(table) : -1;
    if (index >= 0)
        ReturnIndexKey(table, index, md->lockPositionKey);
    else
        FreeLockPositionKey(md, table); // no index to take it: freed as its table would
    md->lockPositionKey = nullptr;
}

void ClearLockPosition(MetaData* md, Table* root) {
    ReturnLockPositionKey(md, root);
    md->lockTableOrder = 0;
    md->lockPositionId = 0;
}

uint64_t IsPastLockPosition(MetaData* md, Table* table, uint64_t objectId, uint64_t recordOffset, int32_t* past) {
    // Key and ID are set only while a lock position is held, the key only for an index order.
    ENGINE_ASSERT(md->lockTableOrder != 0 || (!md->lockPositionKey && md->lockPositionId == 0));
    ENGINE_ASSERT(!(md->lockPositionKey && md->lockPositionId));
    *past = 0;
    if (md->lockTableOrder != table->lockOrder) {
        *past = md->lockTableOrder < table->lockOrder ? 1 : 0;
        return 0;
    }
    const bool inverted = Inverted(table);
    const int32_t index = LockOrderIndex(table);
    if (index < 0) {
        *past = (inverted ? md->lockPositionId > objectId : md->lockPositionId < objectId) ? 1 : 0;
        return 0;
    }
    if (!md->lockPositionKey) {
        *past = 1;
        return 0;
    }
    // The stored record: fixed-size records are the object itself; otherwise a block of a u32
    // size and a u32 data length before the object, the length bounded by the block.
    const uint32_t header = table->ObjectHeaderSize();
    uint32_t length = table->variableOffset;
    uint64_t at = recordOffset;
    if (table->HasVariableFields()) {
        uint32_t words[2] = {};
        if (DWORD error = ReadFileAt(table->tableFile, recordOffset, words, sizeof words))
            return FormatWindowsError(md, error, table->name, u".qst");
        if (words[0] < 8 || words[1] > words[0] - 8)
            return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name, u".qst");
        length = words[1];
        at += 8;
    }
    if (length < header) return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name, u".qst");
    uint8_t* buffer = md->GrowScratch(RECORD_SCRATCH, length, RECORD_GRANULARITY);
    if (!buffer) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD error = ReadFileAt(table->tableFile, at, buffer, length))
        return FormatWindowsError(md, error, table->name, u".qst");
    uint32_t* key = nullptr;
    if (uint64_t r = BuildLockOrderKey(md, table, index, buffer, buffer + length, objectId, &key)) return r;
    if (!key) return 0; // an object without a key is never waited for
    const int32_t order = CompareIndexKeys(table, index, md->lockPositionKey, key);
    ReturnIndexKey(table, index, key);
    *past = (inverted ? order > 0 : order < 0) ? 1 : 0;
    return 0;
}

uint64_t AdvanceLockPosition(MetaData* md, Table* root, Table* table) {
    ENGINE_ASSERT(md->transactionNumber != 0);
    if (md->lockTableOrder > table->lockOrder) return 0;
    const bool inverted = Inverted(table);
    const int32_t index = LockOrderIndex(table);
    if (index < 0) {
        ReturnLockPositionKey(md, root);
        const uint64_t id = table->currentObjectId;
        if (md->lockTableOrder < table->lockOrder) {
            md->lockTableOrder = table->lockOrder;
            md->lockPositionId = id;
        } else if (inverted ? id < md->lockPositionId : id > md->lockPositionId) {
            md->lockPositionId = id;
        }
        return 0;
    }
    md->lockPositionId = 0;
    if (!table->object) return ~0ull;
    uint32_t* key = nullptr;
    if (uint64_t r = BuildLockOrderKey(md, table, index, nullptr, nullptr, HeaderObjectId(table, table->object),
                                       &key))
        return r;
    if (!key) return ~0ull;
    if (md->lockTableOrder < table->lockOrder) {
        ReturnLockPositionKey(md, root);
        md->lockTableOrder = table->lockOrder;
        md->lockPositionKey = key;
        return 0;
    }
    if (!md->lockPositionKey) {
        md->lockPositionKey = key;
        return 0;
    }
    const int32_t order = CompareIndexKeys(table, index, md->lockPositionKey, key);
    if (inverted ? order > 0 : order < 0) std::swap(md->lockPositionKey, key);
    ReturnIndexKey(table, index, key);
    return 0;
}

ObjectLockWait::ObjectLockWait(LockOperation operation, uint32_t mode)
    : operation_(operation), mode_(mode), periodStart_(GetTickCount()) {}

// The period has not ended while the tick count equals its end; an end in the top quarter of
// the tick range has passed once the tick count wrapped into the bottom quarter, an end that
// wrapped into the bottom quarter has not passed while the tick count is in the top quarter.
bool ObjectLockWait::PeriodEnded() const {
    const uint32_t end = periodStart_ + ((mode_ & SHORT_WAIT) ? 100 : 1000);
    const uint32_t now = GetTickCount();
    if (now == end) return false;
    const uint32_t nowQuarter = now >> 30, endQuarter = end >> 30;
    if (endQuarter == 3 && nowQuarter == 0) return true;
    if (endQuarter == 0 && nowQuarter == 3) return false;
    return now > end;
}

uint64_t ObjectLockWait::Refuse(MetaData* record, Table* table, uint64_t objectId) {
    return FormatEngineError(record, ENGINE_OBJECT_LOCK, table->name, u".qst", static_cast<int64_t>(objectId));
}

uint64_t ObjectLockWait::Decide(MetaData* record, Table* table, LockConflict conflict, uint64_t objectId,
                                uint64_t recordOffset) {
    const bool remove = operation_ == LockOperation::Delete;
    if (remove && conflict == LockConflict::Unstored) return Refuse(record, table, objectId);
    if (mode_ & NO_WAIT) {
        const uint32_t limit = remove && conflict == LockConflict::Plain ? 10 : 5;
        if (retries >= limit) return Refuse(record, table, objectId);
        ++retries;
        return 0;
    }
    if (!PeriodEnded()) return 0;
    if (retries >= LONGEST_RETRIES) return Refuse(record, table, objectId);
    if (conflict == LockConflict::Plain) {
        int32_t past = 0;
        if (uint64_t r = IsPastLockPosition(record, table, objectId, recordOffset, &past)) return r;
        if (!past) return Refuse(record, table, objectId);
    }
    uint32_t step = (mode_ & SHORT_WAIT) ? 100 : 1000;
    if (remove && conflict != LockConflict::Plain && !(mode_ & SHORT_WAIT)) step = 500;
    periodStart_ += step;
    ++retries;
    return 0;
}
