// The exported table calls: create, attach, open, close, remove, the schema copy-out and the
// schema change.
#include "core/frame.h"
#include "core/table.h"
#include "platform/crt.h"
#include "core/schema.h"
#include "table/calls.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "table/tablelist.h"

#include <cstring>

namespace {

// Whether an open table holds uncommitted changes of the running transaction.
bool HasChanges(const Table* table) {
    // Any one of the three is enough: a table with nothing but deletions still counts as changed.
    return table->addedObjects || table->HasPendingObjects() || table->deletedObjects;
}

// Whether the live block's index folder is the table's own (not the database folder).
bool OwnIndexFolder(const MetaData* md, const CQuarnix::Schema* schema) {
    // The null test comes first because _wcsicmp needs two strings; a table without an index path
    // counts as using the database folder. Case is ignored, so "C:\Data\" and "c:\data\" are one
    // folder, but the comparison is of text only: any other difference in spelling makes the path
    // the table's own.
    return schema->indexPath && crt::_wcsicmp(schema->indexPath, md->Folder()) != 0;
}

} // namespace

unsigned long long CQuarnix::CreateTable(const Schema* schema, unsigned int* tableId) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckTransaction(md)) return result;
        if (uint64_t result = CheckExclusive(md)) return result;
        if (uint64_t result = CheckLockedRange(md)) return result;
        if (!schema) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        // The schema pointer has to be tested before this line reads its name. A missing name and
        // an empty one give the same error.
        if (!schema->tableName || schema->tableName[0] == 0) return FormatEngineError(md, ENGINE_TABLE_NAME, schema->tableName);
        // The address of the tree's root is passed, not the root, so that the table layer can
        // replace it when the tree changes.
        return createTable(md, &md->openTables, schema, tableId, true);
    });
}

unsigned long long CQuarnix::AddTable(const char16_t* tableName, unsigned int tableId, const char16_t* indexPath,
                                      unsigned int lockOrder) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        // Unlike CreateTable, this call does not run CheckTransaction itself; the exclusive check
        // comes first.
        if (uint64_t result = CheckExclusive(md)) return result;
        if (uint64_t result = CheckLockedRange(md)) return result;
        if (!tableName || tableName[0] == 0) return FormatEngineError(md, ENGINE_TABLE_NAME, tableName);
        return addTable(md, &md->openTables, tableName, tableId, indexPath, lockOrder, true, true);
    });
}

unsigned long long CQuarnix::RemoveTable(unsigned int tableId, bool deleteFiles) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckExclusive(md)) return result;
        if (uint64_t result = CheckLockedRange(md)) return result;
        // The :: picks the free function; the plain name would find this member, which takes other
        // arguments.
        return ::RemoveTable(md, &md->openTables, tableId, deleteFiles, true);
    });
}

unsigned long long CQuarnix::OpenTable(unsigned int tableId) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckTransaction(md)) return result;
        if (uint64_t result = CheckOwnerThread(md)) return result;
        // A table that is already open is no error: it skips the opening and goes straight to the
        // check at the end.
        Table* table = Table::Find(md->openTables, tableId);
        if (!table) {
            if (uint64_t result = ::OpenTable(md, &md->openTables, tableId, true)) return result;
            // The opening call returns only a result code, so the table is looked up a second time
            // to get its pointer.
            table = Table::Find(md->openTables, tableId);
        }
        // A table whose damage held back a dead member's entry opens again: the entry first,
        // and while it still waits (the file opens but the entry's part of it is damaged) the
        // table answers its corruption code.
        return table ? objects::RefuseWaitingTable(md, table) : 0;
    });
}

unsigned long long CQuarnix::CloseTable(unsigned int tableId) {
    return RunFrame(*this, Trim::None, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckTransaction(md)) return result;
        if (uint64_t result = CheckOwnerThread(md)) return result;
        Table* table = Table::Find(md->openTables, tableId);
        if (!table) return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
        // Closing would drop them without a word: they are committed or aborted first.
        if (HasChanges(table)) return FormatEngineError(md, ENGINE_PENDING_CHANGES);
        // The order matters: the table leaves the tree while its links are still valid, its lock
        // position key is freed while the table can still be read, and only then is it deleted.
        // The cast treats the root slot as a slot of the base type, which relies on the tree node
        // lying at the start of Table.
        UInt32AVLTree::Remove(table, reinterpret_cast<UInt32AVLTree**>(&md->openTables));
        FreeLockPositionKey(md, table);
        delete table;
        return 0;
    });
}

unsigned long long CQuarnix::GetTableSchema(unsigned int tableId, Schema* schema, unsigned int* size) {
    return RunFrame(*this, Trim::None, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckTransaction(md)) return result;
        // One of the two must be given: size alone asks for the space needed, and schema receives
        // the copy.
        if (!schema && !size) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        const Table* table = Table::Find(md->openTables, tableId);
        if (!table || !table->schema)
            return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
        const Schema* live = table->schema;
        // The same flag goes to the size calculation and to the copy, so that both agree on
        // whether the index path is included.
        const bool copyPath = OwnIndexFolder(md, live);
        const uint64_t need = SchemaCopySize(table->schemaSize, live->tableName, live->indexPath, copyPath);
        // The size is computed in 64 bits but handed back in 32, so a larger one is refused before
        // it could be cut short.
        if (need > UINT32_MAX) return FormatWindowsError(md, ERROR_INSUFFICIENT_BUFFER);
        if (!schema) {
            *size = static_cast<uint32_t>(need);
            return 0;
        }
        // A buffer that is too small is refused with *size left as it was; the caller learns the
        // needed size by calling with a null schema.
        if (size && *size < need) return FormatWindowsError(md, ERROR_INSUFFICIENT_BUFFER);
        auto* destination = reinterpret_cast<uint8_t*>(schema);
        CopySchemaOut(live, table->schemaSize, copyPath, destination);
        // The rest of the buffer is cleared and the used size reported: with need 600 and *size
        // 1000, bytes 600 to 999 become zero and *size becomes 600. The check above keeps the
        // subtraction from wrapping.
        if (size) {
            std::memset(destination + need, 0, *size - need);
            *size = static_cast<uint32_t>(need);
        }
        return 0;
    });
}

unsigned long long CQuarnix::SetTableSchema(unsigned int tableId, const Schema* schema,
                                            const unsigned int* fieldMap, Parameter parameter) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        // The checks made in the other calls are absent here: the schema, map and parameter go on
        // as given.
        return calls::SetTableSchema(md, tableId, schema, fieldMap, parameter);
    });
}
