// Schema change and table rebuild (see table/schemachange.h for the phases and the journal).
#include "table/schemachange.h"

#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/listcounter.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/check.h"
#include "core/table.h"
#include "platform/beneath.h"
#include "platform/crt.h"
#include "table/listchange.h"
#include "table/logreplay.h"
#include "table/objectlocks.h"
#include "core/schema.h"
#include "core/tablefile.h"
#include "table/calls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace listchange;

namespace {

constexpr DWORD SCHEMA_WAIT = 30000;
constexpr uint32_t LAST_COUNTER = 0xFFFF;

// "<name>" followed by the counter as four lower-case hexadecimal digits.
std::u16string CounterName(const std::u16string& name, uint32_t counter) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string out = name;
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(counter >> shift) & 0xF];
    return out;
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deletes a file of the old table: 0 when it is gone (or was not there), else the Windows code
// (another process can hold it open for a moment).
DWORD DeleteOldFile(const std::u16string& path) {
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
}

// The table a change replaces and what it becomes.
struct Replacement {
    Replacement(MetaData* record, Table** tree, Table* oldTable) : md(record), root(tree), old(oldTable) {}

    MetaData* md;
    Table** root;
    Table* old;                  // the old table: its file, name and a schema for reading its objects
    TableHeader_tag oldHeader{}; // the old file's header
    uint32_t oldId = 0, oldOrder = 0;
    std::u16string oldName, oldFolder; // folder empty: the database folder
    uint32_t newId = 0, newOrder = 0;
    std::u16string newName, newFolder;
    CQuarnix::Schema* schema = nullptr; // the new schema, checked
    const uint32_t* fieldMap = nullptr;
    uint32_t parameter = 0;
    bool rebuild = false;  // the new files are built from the old file's objects, keeping its ID
    bool writeLog = false; // a rebuild too logs its change (a waiting table's new schema)
    const std::vector<SalvagedObject>* salvaged = nullptr; // a waiting table's objects (else its records area)

    std::u16string DatabaseFolder() const { return md->Folder(); }
    std::u16string OldIndexFolder() const { return oldFolder.empty() ? DatabaseFolder() : oldFolder; }
    std::u16string NewIndexFolder() const { return newFolder.empty() ? DatabaseFolder() : newFolder; }
    // The schema change builds its temporary index file in the database folder, the rebuild in
    // the table's index folder.
    std::u16string TemporaryIndexFolder() const { return rebuild ? OldIndexFolder() : DatabaseFolder(); }
};

// The temporary files of one change and their clean-up on failure.
struct TemporaryFiles {
    std::u16string table, index;
    std::unique_ptr<Table> fresh;
    bool keep = false;

    ~TemporaryFiles() {
        if (fresh) {
            CloseFileHandle(&fresh->tableFile);
            CloseFileHandle(&fresh->indexFile);
        }
        if (keep) return;
        if (!table.empty()) DeleteFileW(table.c_str());
        if (!index.empty()) DeleteFileW(index.c_str());
    }
    static void CloseFileHandle(HANDLE* handle) {
        if (*handle != INVALID_HANDLE_VALUE) CloseDataFile(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
};

// The names the change takes at its new place before its journal goes forward (a renamed
// table's file, a moved index file: log/listjournal.h), deleted again when the change goes
// back.  Made here exclusively, so only what this change made is deleted.
struct ClaimedNames {
    std::vector<std::u16string> paths;
    bool keep = false;

    ~ClaimedNames() {
        if (keep) return;
        for (const std::u16string& path : paths) DeleteFileW(path.c_str());
    }
};

// The first counter whose temporary table file is not there.
uint64_t ChooseCounter(const Replacement& change, uint16_t* counter) {
    std::u16string path;
    for (uint32_t n = 0; n < LAST_COUNTER; ++n) {
        path = FilePath(change.md->Folder(), CounterName(change.oldName, n).c_str(), u".qst");
        if (!Exists(path)) {
            *counter = static_cast<uint16_t>(n);
            return 0;
        }
    }
    return FormatWindowsError(change.md, ERROR_FILE_EXISTS, path.c_str());
}

// What must hold of the new place before the change writes anything, since its switch cannot
// go back once begun (a failure there would stop every later finish of it too): a renamed
// table's file is not there yet (the switch puts the new file under the new name without
// replacing anything), and a new index folder is there (the new index file moves into it).
// ERROR_FILE_EXISTS or ERROR_PATH_NOT_FOUND otherwise.
uint64_t NewPlaceReady(const Replacement& change) {
    MetaData* md = change.md;
    const std::u16string newTable = FilePath(md->Folder(), change.newName.c_str(), u".qst");
    if (change.newName != change.oldName && Exists(newTable))
        return FormatWindowsError(md, ERROR_FILE_EXISTS, newTable.c_str());
    const std::u16string folder = change.NewIndexFolder();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (folder != change.OldIndexFolder() &&
        (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)))
        return FormatWindowsError(md, ERROR_PATH_NOT_FOUND, folder.c_str());
    // A table with indexes moved to another index name: whatever stands at that name already
    // (a file, a link, a folder, maybe another user's in a shared folder) would stop the switch
    // after the change has gone forward, and every later opener would repeat the failed
    // switch.  It is refused here, before anything is written.
    if (change.schema->indexTotal == 0) return 0;
    const std::u16string newIndex = FilePath(folder.c_str(), change.newName.c_str(), u".qsi");
    if (newIndex == FilePath(change.OldIndexFolder().c_str(), change.oldName.c_str(), u".qsi")) return 0;
    HANDLE standing = INVALID_HANDLE_VALUE;
    const DWORD error = OpenDataFile(newIndex.c_str(), OPEN_EXISTING, &standing, md->controlFile);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    if (error == 0) CloseDataFile(standing);
    return FormatWindowsError(md, error ? error : ERROR_FILE_EXISTS, newIndex.c_str());
}

// The new names of a renamed table file and of a moved index file, where the change puts its
// files (empty when it replaces the file of the same name).
std::vector<std::u16string> NewNames(const Replacement& change) {
    std::vector<std::u16string> names;
    const std::u16string newTable = FilePath(change.md->Folder(), change.newName.c_str(), u".qst");
    if (change.newName != change.oldName) names.push_back(newTable);
    if (change.schema->indexTotal == 0) return names;
    const std::u16string newIndex = FilePath(change.NewIndexFolder().c_str(), change.newName.c_str(), u".qsi");
    if (newIndex != FilePath(change.OldIndexFolder().c_str(), change.oldName.c_str(), u".qsi")) names.push_back(newIndex);
    return names;
}

// Takes the new names (NewNames) as empty files made exclusively, once the journal stands
// (it rolls them back with the change, log/listjournal.h): from then on nobody can put a name
// there that would stop the switch.  The check above answered what stood there before; a
// name put there since is refused the same way, naming it.
uint64_t ClaimNewNames(const Replacement& change, ClaimedNames* claimed) {
    for (const std::u16string& path : NewNames(change)) {
        HANDLE made = INVALID_HANDLE_VALUE;
        if (DWORD error = OpenDataFile(path.c_str(), CREATE_NEW, &made, change.md->controlFile))
            return FormatWindowsError(change.md, error, path.c_str());
        CloseDataFile(made);
        claimed->paths.push_back(path);
    }
    return 0;
}

// The staged data: the new list area, the serialised schema and the field map.
uint64_t StagedData(const Replacement& change, const Area& area, std::vector<uint8_t>* staged, uint32_t* schemaBytes) {
    uint32_t records = 0;
    *schemaBytes = SchemaBlockSize(*change.schema, &records);
    const uint64_t mapBytes = change.fieldMap ? 4ull * records : 0;
    const uint64_t total = area.bytes.size() + uint64_t{*schemaBytes} + mapBytes;
    if (total > UINT32_MAX / 2) return FormatEngineError(change.md, ENGINE_INVALID_RANGE, change.oldName.c_str());
    staged->assign(area.bytes.begin(), area.bytes.end());
    staged->resize(total);
    uint8_t* schemaAt = staged->data() + area.bytes.size();
    if (uint32_t error = SerialiseSchema(change.schema, schemaAt, schemaAt + *schemaBytes,
                                         static_cast<uint16_t>(records), nullptr))
        return FormatWindowsError(change.md, error);
    if (mapBytes) std::memcpy(schemaAt + *schemaBytes, change.fieldMap, mapBytes);
    return 0;
}

// Builds the new table file and index file under their temporary names.
uint64_t BuildTemporaryFiles(Replacement& change, uint16_t counter, TemporaryFiles* files) {
    MetaData* md = change.md;
    const std::u16string temporaryName = CounterName(change.oldName, counter);
    files->fresh = NewTable(md, change.newId, change.newOrder, temporaryName,
                            change.rebuild ? change.oldFolder : std::u16string());
    Table* fresh = files->fresh.get();
    files->table = FilePath(md->Folder(), temporaryName.c_str(), u".qst");
    if (DWORD error = OpenDataFile(files->table.c_str(), CREATE_NEW, &fresh->tableFile, md->controlFile)) {
        files->table.clear(); // not ours
        return FormatWindowsError(md, error, temporaryName.c_str(), u".qst");
    }
    TableHeader_tag newHeader{};
    if (uint64_t r = md->WriteTableSchema(fresh, change.schema, &newHeader)) return r;
    if (change.schema->indexTotal) {
        // Made only where no name stands yet, and deleted on a failure only when made here: a
        // name someone else put there (another user's in a shared folder) is refused, naming
        // it, and left alone.
        const std::u16string index = FilePath(change.TemporaryIndexFolder().c_str(), temporaryName.c_str(), u".qsi");
        if (DWORD error = OpenDataFile(index.c_str(), CREATE_NEW, &fresh->indexFile, md->controlFile))
            return FormatWindowsError(md, error, index.c_str());
        files->index = index;
    }
    if (change.salvaged)
        return CopySalvagedObjects(md, change.old, &change.oldHeader, fresh, &newHeader, change.fieldMap,
                                   change.parameter, *change.salvaged);
    return CopyTableObjects(md, change.old, &change.oldHeader, fresh, &newHeader, change.fieldMap, change.parameter);
}

// Replaces the old files by the temporary ones (the journal says kind 39).
uint64_t SwitchFiles(Replacement& change, TemporaryFiles* files) {
    MetaData* md = change.md;
    TemporaryFiles::CloseFileHandle(&files->fresh->tableFile);
    TemporaryFiles::CloseFileHandle(&files->fresh->indexFile);
    const std::u16string database = change.DatabaseFolder();
    const std::u16string oldTable = FilePath(database.c_str(), change.oldName.c_str(), u".qst");
    const std::u16string newTable = FilePath(database.c_str(), change.newName.c_str(), u".qst");
    if (oldTable == newTable) {
        if (DWORD error = ReplaceFile(files->table, newTable))
            return FormatWindowsError(md, error, files->table.c_str(), newTable.c_str());
    } else {
        if (DWORD error = ReplaceFile(files->table, newTable)) // the change's own placeholder
            return FormatWindowsError(md, error, files->table.c_str(), newTable.c_str());
        if (DWORD error = DeleteOldFile(oldTable)) return FormatWindowsError(md, error, oldTable.c_str());
    }
    // An old file that cannot be deleted fails the switch: the journal stays, and the next
    // synchronisation finishes the change, deleting what is left of the old table.
    const std::u16string oldIndexFolder = change.OldIndexFolder();
    const std::u16string oldMemory = FilePath(oldIndexFolder.c_str(), change.oldName.c_str(), u".qsm");
    if (DWORD error = DeleteOldFile(oldMemory)) return FormatWindowsError(md, error, oldMemory.c_str());
    const std::u16string oldIndex = FilePath(oldIndexFolder.c_str(), change.oldName.c_str(), u".qsi");
    const std::u16string newIndexFolder = change.NewIndexFolder();
    const std::u16string newIndex = FilePath(newIndexFolder.c_str(), change.newName.c_str(), u".qsi");
    if (!files->index.empty()) {
        if (DWORD error = ReplaceFile(files->index, newIndex))
            return FormatWindowsError(md, error, files->index.c_str(), newIndex.c_str());
    }
    if (files->index.empty() || oldIndex != newIndex)
        if (DWORD error = DeleteOldFile(oldIndex)) return FormatWindowsError(md, error, oldIndex.c_str());
    FlushFolder(database.c_str());
    if (oldIndexFolder != database) FlushFolder(oldIndexFolder.c_str());
    if (newIndexFolder != database && newIndexFolder != oldIndexFolder) FlushFolder(newIndexFolder.c_str());
    return 0;
}

// Opens the replaced table into the tree under its new ID.
uint64_t OpenReplacedTable(Replacement& change) {
    MetaData* md = change.md;
    std::unique_ptr<Table> table = NewTable(md, change.newId, change.newOrder, change.newName, change.newFolder);
    const std::u16string path = FilePath(md->Folder(), change.newName.c_str(), u".qst");
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &table->tableFile, md->controlFile))
        return FormatWindowsError(md, error, table->name, u".qst");
    if (uint64_t r = TableMutex(md, table.get(), path)) return r;
    if (uint64_t r = LoadTable(md, table.get())) return r;
    Link(change.root, table);
    return 0;
}

// Takes the old Table out of the tree (when it is there) and destroys it.
void DropOldTable(Replacement& change, std::unique_ptr<Table>* owned) {
    if (owned && *owned) {
        // A table read for a rebuild: its files close; the record itself lives on with the
        // schema it was read by.
        TemporaryFiles::CloseFileHandle(&(*owned)->tableFile);
        TemporaryFiles::CloseFileHandle(&(*owned)->indexFile);
        TemporaryFiles::CloseFileHandle(&(*owned)->memoryFile);
    } else if (change.old && Table::Find(*change.root, change.oldId) == change.old) {
        UInt32AVLTree::Remove(change.old, reinterpret_cast<UInt32AVLTree**>(change.root));
        FreeLockPositionKey(change.md, change.old);
        delete change.old;
    }
    change.old = nullptr;
}

// From the staged journal to the table open under its new identity.  list: the change with
// its list read; area: the new list area (area.position: the table's record in it).
uint64_t Replace(Replacement& change, ListChange& list, const Area& area, std::unique_ptr<Table>* ownedOld) {
    MetaData* md = change.md;
    std::vector<uint8_t> staged;
    uint32_t schemaBytes = 0;
    if (uint64_t r = StagedData(change, area, &staged, &schemaBytes)) return r;
    uint16_t counter = 0;
    if (uint64_t r = ChooseCounter(change, &counter)) return r;
    if (uint64_t r = NewPlaceReady(change)) return r;

    const uint32_t current = list.header().memberSlotOffset;
    const uint32_t newSlots = static_cast<uint32_t>(CONTROL_HEADER_SIZE + area.bytes.size());
    if (uint64_t r = list.Stage(CHANGE_SCHEMA_BUILDING, change.oldId, area, staged.data(),
                                static_cast<uint32_t>(staged.size()), std::max(current, newSlots), newSlots,
                                change.newId, counter)) {
        list.RollBack();
        return r;
    }
    TemporaryFiles files;
    ClaimedNames claimed;
    uint64_t r = ClaimNewNames(change, &claimed);
    if (!r) r = BuildTemporaryFiles(change, counter, &files);
    if (!r) r = list.Rekind(CHANGE_SCHEMA_SWITCH);
    if (r) {
        list.RollBack();
        return r;
    }
    // From here the change goes forward: its journal, its temporary files and its new names
    // are kept, and the next synchronisation finishes what a failure leaves.
    files.keep = true;
    claimed.keep = true;
    list.Keep();
    if (!change.rebuild || change.writeLog) {
        uint32_t recordLength = 0;
        const uint8_t* record = RecordBytes(area, &recordLength);
        if ((r = list.Log(change.writeLog, CHANGE_SCHEMA_SWITCH, record, recordLength,
                          staged.data() + area.bytes.size(), static_cast<uint32_t>(staged.size() - area.bytes.size()))))
            return r;
    } else if (DWORD error = FlushFile(md->controlFile)) {
        return md->ControlFileError(error);
    }
    DropOldTable(change, ownedOld);
    if ((r = SwitchFiles(change, &files))) return r;
    if ((r = list.Install(area, STATE_COMMITTED))) return r;
    return OpenReplacedTable(change);
}

// Whether two folders name the same place ("" standing for the database folder).
bool SameFolder(const MetaData* md, const std::u16string& a, const std::u16string& b) {
    const std::u16string left = a.empty() ? md->Folder() : a, right = b.empty() ? md->Folder() : b;
    return crt::_wcsicmp(left.c_str(), right.c_str()) == 0;
}

// The new list area of a change of identity, after the clash checks in list order.
uint64_t NewIdentityArea(Replacement& change, const std::vector<Listed>& listed, Area* area) {
    MetaData* md = change.md;
    std::vector<Listed> records;
    for (const Listed& r : listed) {
        if (r.id == change.oldId) continue;
        if (r.id == change.newId) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, change.newId);
        if (r.lockOrder == change.newOrder)
            return FormatEngineError(md, ENGINE_TABLE_LOCK_ORDER, nullptr, nullptr, change.newOrder);
        if (crt::_wcsicmp(r.name.c_str(), change.newName.c_str()) == 0)
            return FormatEngineError(md, ENGINE_TABLE_NAME, change.newName.c_str());
        records.push_back(r);
    }
    const size_t at = InsertionPoint(records, change.newName);
    records.insert(records.begin() + static_cast<ptrdiff_t>(at),
                   Listed{change.newId, change.newOrder, change.newName, change.newFolder});
    *area = BuildArea(records, at);
    return 0;
}

// The current list area unchanged, with the table's record as the changed one.
Area CurrentArea(const ListChange& list, uint32_t tableId) {
    Area area;
    area.bytes = list.oldArea();
    area.recordUnits = list.header().recordLength;
    area.count = list.header().tableCount;
    TableRecord record;
    if (list.list().FindByIndex(tableId, &record) == 1) area.position = record.offset;
    return area;
}

// The name and index folder a schema asks for (a null name: the table's own; a null folder:
// the database folder), checked as every replacement checks them before anything is read or
// written.
uint64_t TakeNewPlace(Replacement& change, const CQuarnix::Schema& schema) {
    MetaData* md = change.md;
    change.newName = schema.tableName ? schema.tableName : change.oldName;
    if (!UsableTableName(change.newName.c_str())) return FormatEngineError(md, ENGINE_TABLE_NAME, change.newName.c_str());
    if (!IndexFolderOf(md, schema.indexPath, &change.newFolder))
        return FormatEngineError(md, ENGINE_INVALID_RANGE, change.newName.c_str());
    return 0;
}

// The list area of a change read in list: the current one when the table keeps its identity
// (a name in other letter case is a rename: the files and the list take the new spelling; a
// folder naming the same place is no change, and the listed record keeps its folder's
// spelling), else the new identity's after the clash checks.
uint64_t ChangeArea(Replacement& change, const ListChange& list, Area* area) {
    const bool sameIdentity = change.newId == change.oldId && change.newOrder == change.oldOrder &&
                              change.newName == change.oldName &&
                              SameFolder(change.md, change.newFolder, change.oldFolder);
    if (!sameIdentity) return NewIdentityArea(change, list.records(), area);
    *area = CurrentArea(list, change.oldId);
    change.newFolder = change.oldFolder;
    return 0;
}

} // namespace

uint64_t setTableSchema(MetaData* md, Table** root, uint32_t tableId, const CQuarnix::Schema* schema,
                        const uint32_t* fieldMap, uint32_t parameter, bool writeLogEntry, bool takeDatabaseMutex) {
    Table* old = Table::Find(*root, tableId);
    if (!old || !old->schema) return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
    Replacement change(md, root, old);
    change.oldId = tableId;
    change.oldOrder = old->lockOrder;
    change.oldName = old->name;
    change.oldFolder = old->indexFolder && crt::_wcsicmp(old->indexFolder, md->Folder()) != 0 ? old->indexFolder : u"";

    // The working header: zero and null values keep the table's own.
    CQuarnix::Schema work = *schema;
    change.newId = work.tableId ? work.tableId : tableId;
    change.newOrder = work.tableLockOrder ? work.tableLockOrder : old->lockOrder;
    if (uint64_t r = TakeNewPlace(change, work)) return r;
    work.tableId = change.newId;
    work.tableLockOrder = change.newOrder;
    work.tableName = change.newName.c_str();
    work.indexPath = change.newFolder.empty() ? nullptr : change.newFolder.c_str();
    // The whole schema is checked before anything is written.
    SchemaLayout layout;
    if (uint64_t r = CheckSchema(md, change.newName.c_str(), work, &layout)) return r;
    change.schema = &work;
    change.fieldMap = fieldMap;
    change.parameter = parameter;
    change.writeLog = writeLogEntry;

    MutexGuard database;
    if (takeDatabaseMutex)
        if (uint64_t r = database.Wait(md, md->databaseMutex, SCHEMA_WAIT)) return r;
    ListChange list(md);
    if (uint64_t r = list.Read(tableId)) return r;
    Area area;
    if (uint64_t r = ChangeArea(change, list, &area)) return r;
    work.indexPath = change.newFolder.empty() ? nullptr : change.newFolder.c_str();
    const FileChangeSection counted(old->tableFile);
    NoteDeletedListChange(old->tableFile); // the table's files are replaced
    if (uint64_t r = md->ReadTableFileHeader(old->name, old->tableFile, &change.oldHeader)) return r;
    return Replace(change, list, area, nullptr);
}

// ----- Rebuild -----------------------------------------------------------------------------

namespace {

constexpr uint32_t V14_HEADER_SIZE = 168;
constexpr uint32_t V14_SCHEMA_HEADER = 36;
constexpr uint32_t V14_FIELD_SIZE = 24;
constexpr uint32_t V14_INDEX_SIZE = 12;

// A schema held in arrays of its own: the form a version 1.4 block is read into.
struct OwnedSchema {
    CQuarnix::Schema header{};
    std::vector<CQuarnix::SchemaField> fields; // every record in block order
    std::vector<CQuarnix::SchemaIndex> indexes;
    std::vector<CQuarnix::SchemaSegment> segments;
    std::vector<std::u16string> names;

    // Points the header, the sub-field arrays, the names and the segments at the arrays.
    void Link() {
        header.fields = fields.empty() ? nullptr : fields.data();
        header.indexes = indexes.empty() ? nullptr : indexes.data();
        uint32_t next = header.fieldTotal;
        for (uint32_t k = 0; k < fields.size(); ++k) {
            fields[k].name = names[k].c_str();
            fields[k].subFields = nullptr;
            if (k < header.fieldTotal && fields[k].type == CQuarnix::SUB_TABLE && fields[k].subFieldTotal) {
                fields[k].subFields = fields.data() + next;
                next += fields[k].subFieldTotal;
            }
        }
        size_t segment = 0;
        for (CQuarnix::SchemaIndex& index : indexes) {
            index.segments = index.segmentTotal ? segments.data() + segment : nullptr;
            segment += index.segmentTotal;
        }
    }
};

// Reads a version 1.4 schema block (one level of sub-fields).  False when a record or a name
// runs past the block's end or the sub-fields number more than 0xFFFF: the stored counts size
// the arrays only once the block is known to hold their records.
bool ReadVersion14Schema(const uint8_t* block, uint32_t size, OwnedSchema* out) {
    const auto u16 = [&](uint64_t at) -> uint16_t { return at + 2 <= size ? le::Get<uint16_t>(block + at) : 0; };
    const auto u32 = [&](uint64_t at) -> uint32_t { return at + 4 <= size ? le::Get<uint32_t>(block + at) : 0; };
    CQuarnix::Schema& h = out->header;
    h.indexLockOrder = u16(0);
    h.indexTotal = u16(2);
    h.tableId = u32(4);
    h.tableLockOrder = u32(8);
    h.fieldTotal = u16(12);
    h.flags = u32(16);
    uint64_t at = V14_SCHEMA_HEADER;
    const auto fits = [&](uint64_t records, uint32_t recordSize) {
        return records * recordSize <= size - std::min<uint64_t>(at, size);
    };
    const auto readField = [&](CQuarnix::SchemaField* field, bool topLevel) {
        if (at < size) {
            field->type = u32(at);
            field->offset = u32(at + 4);
            field->length = u32(at + 8);
            field->subFieldTotal = topLevel && field->type == CQuarnix::SUB_TABLE ? u16(at + 12) : 0;
        }
        field->nestedFieldTotal = field->subFieldTotal;
        at += V14_FIELD_SIZE;
    };
    if (!fits(h.fieldTotal, V14_FIELD_SIZE)) return false;
    out->fields.assign(h.fieldTotal, CQuarnix::SchemaField{});
    for (uint32_t k = 0; k < h.fieldTotal; ++k) readField(&out->fields[k], true);
    uint32_t nested = h.fieldTotal;
    for (uint32_t k = 0; k < h.fieldTotal; ++k) nested += out->fields[k].subFieldTotal;
    if (nested > 0xFFFF || !fits(nested - h.fieldTotal, V14_FIELD_SIZE)) return false;
    out->fields.reserve(nested);
    for (uint32_t k = 0; k < h.fieldTotal; ++k) {
        const uint16_t subFields = out->fields[k].subFieldTotal;
        for (uint32_t s = 0; s < subFields; ++s) {
            out->fields.emplace_back();
            readField(&out->fields.back(), false);
        }
    }
    h.nestedFieldTotal = static_cast<uint16_t>(nested);
    if (!fits(h.indexTotal, V14_INDEX_SIZE)) return false;
    out->indexes.assign(h.indexTotal, CQuarnix::SchemaIndex{});
    for (CQuarnix::SchemaIndex& index : out->indexes) {
        if (at < size) {
            index.flags = at < size ? block[at] : 0;
            index.type = at + 1 < size ? block[at + 1] : 0;
            index.segmentTotal = u16(at + 2);
            index.length = u32(at + 4);
        }
        at += V14_INDEX_SIZE;
    }
    uint64_t segments = 0;
    for (const CQuarnix::SchemaIndex& index : out->indexes) segments += index.segmentTotal;
    if (!fits(segments, 8)) return false;
    out->segments.reserve(segments);
    for (const CQuarnix::SchemaIndex& index : out->indexes)
        for (uint32_t t = 0; t < index.segmentTotal; ++t) {
            out->segments.push_back({static_cast<int32_t>(u32(at)), u32(at + 4)});
            at += 8;
        }
    for (uint32_t k = 0; k < out->fields.size(); ++k) {
        std::u16string name;
        for (;; at += 2) {
            if (at + 2 > size) return false;
            const char16_t c = le::Get<char16_t>(block + at);
            if (c == 0) break;
            name += c;
        }
        at += 2;
        out->names.push_back(std::move(name));
    }
    out->Link();
    return true;
}

// A table being rebuilt: the old Table (its file open) with a schema to read its objects by.
struct RebuildSource {
    std::unique_ptr<Table> table;
    OwnedSchema version14;              // the schema of a version 1.4 file (not owned by the Table)
    std::vector<uint64_t> schemaCopy;   // the new schema, a caller-form copy
    CQuarnix::Schema* newSchema = nullptr;

    ~RebuildSource() {
        if (table && table->schema == &version14.header) table->schema = nullptr;
    }
};

// Opens the old table file and reads its header and schema by its version.
uint64_t LoadRebuildSource(MetaData* md, RebuildSource* source, TableHeader_tag* header) {
    Table* table = source->table.get();
    uint8_t raw[TABLE_HEADER_SIZE] = {};
    if (DWORD error = ReadFileAt(table->tableFile, 0, raw, sizeof raw))
        return error == ERROR_HANDLE_EOF ? FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name)
                                         : FormatWindowsError(md, error, table->name, u".qst");
    if (std::memcmp(raw, "QRNT", 4) != 0) return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    const uint16_t major = le::Get<uint16_t>(raw + 4), minor = le::Get<uint16_t>(raw + 6);
    if (major != 1 || (minor != 4 && minor != 5))
        return FormatEngineError(md, ENGINE_TABLE_VERSION, nullptr, nullptr, major, minor);
    if (minor == 5) {
        if (uint64_t r = LoadTable(md, table)) return r;
        return md->ReadTableFileHeader(table->name, table->tableFile, header);
    }
    // Version 1.4: the header without the deleted-ID count, the schema block at 168.
    *header = TableHeader_tag{};
    std::memcpy(header, raw, 48);
    header->recordsStart = le::Get<uint64_t>(raw + 48);
    header->firstFreeBlock = le::Get<uint64_t>(raw + 56);
    header->recordsEnd = le::Get<uint64_t>(raw + 64);
    // The schema block and the records lie inside the file: a damaged header sizes no buffer
    // past its end (the block read here, the record windows of the copy).
    uint64_t fileSize = 0;
    if (DWORD error = FileSize(table->tableFile, &fileSize)) return FormatWindowsError(md, error, table->name, u".qst");
    const uint32_t size = header->schemaSize;
    if (uint64_t{V14_HEADER_SIZE} + size > header->recordsStart || header->recordsStart > fileSize ||
        header->recordsEnd > fileSize)
        return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    std::vector<uint8_t> block(size);
    if (size)
        if (DWORD error = ReadFileAt(table->tableFile, V14_HEADER_SIZE, block.data(), size))
            return FormatWindowsError(md, error, table->name, u".qst");
    if (!ReadVersion14Schema(block.data(), size, &source->version14))
        return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    table->schema = &source->version14.header;
    return 0;
}

// A copy of a schema in *storage whose layout the schema check computes afresh (null when it
// does not relocate).
CQuarnix::Schema* CopySchema(const CQuarnix::Schema* old, std::vector<uint64_t>* storage) {
    uint32_t records = 0;
    const uint32_t blockSize = SchemaBlockSize(*old, &records);
    storage->assign(blockSize / 8 + 1, 0);
    auto* destination = reinterpret_cast<uint8_t*>(storage->data());
    // The block written in its serialised form and relocated: records back to back, names in it.
    SerialiseSchema(old, destination, destination + blockSize, static_cast<uint16_t>(records), nullptr);
    CQuarnix::Schema* copy = nullptr;
    uint32_t length = 0;
    RelocateSchemaBlock(destination, destination + blockSize, 0, 0, nullptr, nullptr, &copy, &length);
    return copy;
}

// The new schema of a rebuild: a copy of the old one.
void CopyRebuildSchema(RebuildSource* source) {
    source->newSchema = CopySchema(source->table->schema, &source->schemaCopy);
}

// The table's record in the list read: CORRUPT_CONTROL when it does not read, NO_TABLE when the
// list does not hold it.
uint64_t ListedRecord(MetaData* md, const ListChange& list, uint32_t tableId, TableRecord* record) {
    const int found = list.list().FindByIndex(tableId, record);
    if (found < 0 || (found == 1 && !UsableTableRecord(*record))) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    if (found == 0) return FormatEngineError(md, ENGINE_NO_TABLE, nullptr, nullptr, tableId);
    return 0;
}

// Takes the table out of the open-table tree when it is open there.
void ForgetOpenTable(MetaData* md, Table** root, uint32_t tableId) {
    if (Table* open = Table::Find(*root, tableId)) {
        UInt32AVLTree::Remove(open, reinterpret_cast<UInt32AVLTree**>(root));
        FreeLockPositionKey(md, open);
        delete open;
    }
}

} // namespace

uint64_t RebuildTable(MetaData* md, Table** root, uint32_t tableId, uint32_t parameter) {
    ForgetOpenTable(md, root, tableId);
    MutexGuard database;
    if (uint64_t r = database.Wait(md, md->databaseMutex, SCHEMA_WAIT)) return r;
    ListChange list(md);
    if (uint64_t r = list.Read(tableId)) return r;
    TableRecord record;
    if (uint64_t r = ListedRecord(md, list, tableId, &record)) return r;

    Replacement change(md, root, nullptr);
    change.rebuild = true;
    change.parameter = parameter;
    change.oldId = change.newId = tableId;
    change.newOrder = record.lockOrder;
    change.oldName = change.newName = record.name;
    change.oldFolder = change.newFolder = record.indexFolder;

    RebuildSource source;
    source.table = NewTable(md, tableId, record.lockOrder, change.oldName, change.oldFolder);
    const std::u16string path = FilePath(md->Folder(), change.oldName.c_str(), u".qst");
    if (uint64_t r = TableMutex(md, source.table.get(), path)) return r;
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &source.table->tableFile, md->controlFile))
        return FormatWindowsError(md, error, source.table->name, u".qst");
    if (uint64_t r = LoadRebuildSource(md, &source, &change.oldHeader)) return r;
    CopyRebuildSchema(&source);
    if (!source.newSchema) return FormatEngineError(md, ENGINE_CORRUPT_TABLE, source.table->name);
    CQuarnix::Schema& work = *source.newSchema;
    work.tableId = tableId;
    work.tableLockOrder = record.lockOrder;
    work.tableName = change.newName.c_str();
    work.indexPath = change.newFolder.empty() ? nullptr : change.newFolder.c_str();
    SchemaLayout layout;
    if (uint64_t r = CheckSchema(md, change.newName.c_str(), work, &layout)) return r;
    change.schema = &work;
    change.old = source.table.get();
    return Replace(change, list, CurrentArea(list, tableId), &source.table);
}

// ----- Rebuild of a table that waits for log entries --------------------------------------
//
// A table whose file answered damage while a dead member's block was replayed waits for the
// member's entry (table/logreplay.h).  Its schema change is a rebuild from what the file still
// holds and the waiting entries: the schema block (unreadable: the table's corruption code,
// nothing changes), the live object-ID entries bounded by the file (the header's damaged values
// are not trusted: the layout comes from the schema block, the areas from the file's size), and
// of those only the records that read back whole (inside the file, their own ID, their
// signature); the entries' deleted IDs are left out, their added and rewritten objects are
// taken from the log, never left out.  A schema given may rename the table and move its index
// folder, as any replacement may (the same checks and codes); its ID and lock order stay, since
// the entries and the members' table lists name the table by its ID.  The new files replace the
// old ones under the usual journal (its list record holding the new name and folder), which
// carries the member slots that hold a number to the new slot table (ListChange::Read,
// table/listchange.h).  Then the member is recovered again: its replay
// finds the table's entry in place (every object of the new file stamped 0, its deleted IDs
// deleted), so the block keeps only the entries of tables that still wait, or is removed with
// the slot when none does.
// A stop anywhere: before the journal's kind 39 the next synchronisation discards the new
// files (the old table under its old name, its entry still waiting); from kind 39 on it
// finishes the switch, the new name and folder listed, and the member's next recovery finds
// the entry in place and ends its wait for the table.  So the entry is applied once either way.

namespace {

// The old table read for a rebuild of a waiting table, and the objects of the new one.
struct WaitingSource {
    std::unique_ptr<Table> table;
    TableHeader_tag header{};          // the layout from the schema block, the areas bounded
    uint64_t idsIssued = 0;            // the IDs the object-ID table can hold, of those issued
    std::vector<WaitingEntries> logs;  // per waiting member, oldest number first
    std::vector<SalvagedObject> objects;
    std::vector<uint64_t> schemaCopy;  // the new schema of a rebuild without one
};

uint64_t Damaged(MetaData* md, const Table* table) { return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name); }

// Reads the old file's header and schema block; the values the schema fixes replace the
// header's, and the areas are bounded by the file.
uint64_t LoadWaitingSource(MetaData* md, WaitingSource* source) {
    Table* table = source->table.get();
    TableHeader_tag& h = source->header;
    uint64_t fileSize = 0;
    if (DWORD error = FileSize(table->tableFile, &fileSize)) return FormatWindowsError(md, error, table->name, u".qst");
    if (DWORD error = ReadFileAt(table->tableFile, 0, &h, sizeof h))
        return error == ERROR_HANDLE_EOF ? Damaged(md, table) : FormatWindowsError(md, error, table->name, u".qst");
    const uint32_t size = h.schemaSize;
    const uint64_t idTable = ObjectIdTableStart(size);
    if (std::memcmp(h.magic, "QRNT", 4) != 0 || h.versionMajor != 1 || h.versionMinor != 5 ||
        size < SCHEMA_HEADER_SIZE || idTable > fileSize)
        return Damaged(md, table);
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    SchemaLayout layout;
    if (DWORD error = ReadFileAt(table->tableFile, TABLE_HEADER_SIZE, block, size)) {
        std::free(block);
        return FormatWindowsError(md, error, table->name, u".qst");
    }
    if (!LinkSchemaBlock(block, size, table->key, table->lockOrder, table->name, table->indexFolder) ||
        !StoredSchemaIsSound(md, *reinterpret_cast<CQuarnix::Schema*>(block), size, &layout)) {
        std::free(block);
        return Damaged(md, table);
    }
    md->FreeErrorText();
    h.objectIdBase = static_cast<uint32_t>(idTable - OBJECT_ID_ENTRY_SIZE);
    h.objectHeader = layout.headerSize;
    h.fixedSize = layout.fixedSize;
    h.minimumSize = layout.minimumSize;
    h.expectedSize = layout.expectedSize;
    // The object-ID table ends where the records begin, else at the file's end; a record may lie
    // anywhere behind the object-ID table (each one read must name its ID and match its signature).
    const uint64_t idEnd = h.recordsStart >= idTable && h.recordsStart <= fileSize ? h.recordsStart : fileSize;
    source->idsIssued = std::min<uint64_t>(h.objectIdsIssued, (idEnd - idTable) / OBJECT_ID_ENTRY_SIZE);
    h.recordsStart = idTable;
    h.recordsEnd = fileSize;
    std::memset(reinterpret_cast<uint8_t*>(&h) + 80, 0, TABLE_HEADER_SIZE - 80);
    InstallSchema(table, reinterpret_cast<CQuarnix::Schema*>(block), size, h);
    return 0;
}

// The objects of the old file: every live object-ID entry's record offset, keyed by ID.
uint64_t ReadLiveEntries(MetaData* md, WaitingSource* source, std::map<uint64_t, SalvagedObject>* objects) {
    constexpr uint64_t PIECE = 65536; // entries per read
    Table* table = source->table.get();
    std::vector<uint8_t> entries;
    for (uint64_t first = 1; first <= source->idsIssued; first += PIECE) {
        const uint64_t count = std::min(PIECE, source->idsIssued - first + 1);
        entries.resize(count * OBJECT_ID_ENTRY_SIZE);
        const uint64_t at = source->header.objectIdBase + OBJECT_ID_ENTRY_SIZE * first;
        if (DWORD error = ReadFileAt(table->tableFile, at, entries.data(), static_cast<uint32_t>(entries.size())))
            return FormatWindowsError(md, error, table->name, u".qst");
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t word = le::Get<uint64_t>(entries.data() + OBJECT_ID_ENTRY_SIZE * i);
            if (word != 0 && !(word & DELETED_ID_BIT)) (*objects)[first + i] = SalvagedObject{first + i, word, nullptr, 0};
        }
    }
    return 0;
}

// The waiting entries over the old file's objects: their deleted IDs leave, their records
// come (or replace the old ones), in the members' order.
uint64_t ApplyWaitingEntries(MetaData* md, WaitingSource* source, std::map<uint64_t, SalvagedObject>* objects) {
    const uint32_t width = source->header.objectHeader == 10 ? 8 : 4;
    for (const WaitingEntries& log : source->logs)
        for (const LogEntryView& entry : log.entries) {
            if (entry.idWidth != width) return FormatEngineError(md, ENGINE_CORRUPT_LOG_ENTRY);
            const uint8_t* deleted = log.body.data() + entry.bodyOffset;
            for (uint64_t i = 0; i < entry.deletedCount; ++i) {
                uint64_t id = 0;
                std::memcpy(&id, deleted + i * width, width);
                objects->erase(id);
            }
            const uint8_t* records = log.body.data() + entry.recordsOffset;
            for (uint64_t at = 0; at < entry.recordsLength;) {
                const uint32_t n = le::Get<uint32_t>(records + at);
                uint64_t id = 0;
                std::memcpy(&id, records + at + 6, width);
                (*objects)[id] = SalvagedObject{id, 0, records + at + 4, n};
                at += (uint64_t{n} + 7) & ~uint64_t{3};
            }
        }
    return 0;
}

// The objects of the new table: the entries' ones first (in ID order), then the old file's.
uint64_t PlanWaitingObjects(MetaData* md, WaitingSource* source) {
    std::map<uint64_t, SalvagedObject> objects;
    if (uint64_t r = ReadLiveEntries(md, source, &objects)) return r;
    if (uint64_t r = ApplyWaitingEntries(md, source, &objects)) return r;
    for (bool logged : {true, false})
        for (const auto& [id, object] : objects)
            if ((object.logged != nullptr) == logged) source->objects.push_back(object);
    source->header.objectIdsIssued = objects.empty() ? 0 : objects.rbegin()->first;
    return 0;
}

// The members whose entries wait for the table, oldest number first.
std::vector<MetaData::DeferredMember> WaitingMembers(MetaData* md, uint32_t tableId) {
    std::vector<MetaData::DeferredMember> members;
    for (MetaData::DeferredMember& member : md->deferredMembers)
        if (std::find(member.tables.begin(), member.tables.end(), tableId) != member.tables.end() &&
            DeferredMemberWaits(md, member))
            members.push_back(member);
    std::sort(members.begin(), members.end(),
              [](const MetaData::DeferredMember& a, const MetaData::DeferredMember& b) { return a.owner < b.owner; });
    return members;
}

// The identity a caller's schema asks for: a new name and index folder are taken as any
// replacement takes them; the table keeps its ID and lock order (null and zero, or the table's
// own): the waiting entries, the members' table lists and the members' replays find the table
// by its ID, so another one is refused with the table's damage code.
uint64_t WaitingIdentity(Replacement& change, const CQuarnix::Schema& schema) {
    if ((schema.tableId && schema.tableId != change.oldId) ||
        (schema.tableLockOrder && schema.tableLockOrder != change.oldOrder))
        return FormatEngineError(change.md, ENGINE_CORRUPT_TABLE, change.oldName.c_str());
    return TakeNewPlace(change, schema);
}

// The schema to rebuild with, under the change's identity: the caller's or a copy of the old
// one.
uint64_t WaitingSchema(MetaData* md, Replacement& change, WaitingSource* source, const CQuarnix::Schema* schema,
                       CQuarnix::Schema* work) {
    if (!schema) {
        CQuarnix::Schema* copy = CopySchema(source->table->schema, &source->schemaCopy);
        if (!copy) return Damaged(md, source->table.get());
        *work = *copy;
    } else {
        *work = *schema;
    }
    work->tableId = change.newId;
    work->tableLockOrder = change.newOrder;
    work->tableName = change.newName.c_str();
    work->indexPath = change.newFolder.empty() ? nullptr : change.newFolder.c_str();
    SchemaLayout layout;
    return CheckSchema(md, change.newName.c_str(), *work, &layout);
}

// The rebuild proper, under the database mutex: the table open afterwards in the tree, under
// the name and in the index folder the schema asks for.
uint64_t ReplaceWaitingTable(MetaData* md, Table** root, uint32_t tableId, const CQuarnix::Schema* schema,
                             const uint32_t* fieldMap, uint32_t parameter, WaitingSource* source) {
    MutexGuard database;
    if (uint64_t r = database.Wait(md, md->databaseMutex, SCHEMA_WAIT)) return r;
    ListChange list(md);
    // Not refused for the table's own waiting entries (they are what the rebuild takes in).
    if (uint64_t r = list.Read()) return r;
    TableRecord record;
    if (uint64_t r = ListedRecord(md, list, tableId, &record)) return r;

    Replacement change(md, root, nullptr);
    // Built from the old file: the temporary index file lies in the old index folder.
    change.rebuild = true;
    // A schema given is logged as a schema change under cyclical logging: a replica's copy of
    // the table, which takes the waiting entries from the numbered files as they stand, takes
    // the new schema, name and folder from there too.  The file's own schema changes nothing
    // there.
    change.writeLog = schema != nullptr;
    change.parameter = parameter;
    change.fieldMap = schema ? fieldMap : nullptr;
    change.oldId = change.newId = tableId;
    change.oldOrder = change.newOrder = record.lockOrder;
    change.oldName = change.newName = record.name;
    change.oldFolder = change.newFolder = record.indexFolder;
    if (schema)
        if (uint64_t r = WaitingIdentity(change, *schema)) return r;
    Area area;
    if (uint64_t r = ChangeArea(change, list, &area)) return r;

    source->table = NewTable(md, tableId, record.lockOrder, change.oldName, change.oldFolder);
    const std::u16string path = FilePath(md->Folder(), change.oldName.c_str(), u".qst");
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &source->table->tableFile, md->controlFile))
        return FormatWindowsError(md, error, source->table->name, u".qst");
    if (uint64_t r = LoadWaitingSource(md, source)) return r;
    CQuarnix::Schema work{};
    if (uint64_t r = WaitingSchema(md, change, source, schema, &work)) return r;
    if (uint64_t r = PlanWaitingObjects(md, source)) return r;
    change.schema = &work;
    change.old = source->table.get();
    change.oldHeader = source->header;
    change.salvaged = &source->objects;
    return Replace(change, list, area, &source->table);
}

} // namespace

uint64_t RebuildWaitingTable(MetaData* md, Table** root, uint32_t tableId, const CQuarnix::Schema* schema,
                             const uint32_t* fieldMap, uint32_t parameter) {
    const std::vector<MetaData::DeferredMember> members = WaitingMembers(md, tableId);
    WaitingSource source;
    for (const MetaData::DeferredMember& member : members) {
        if (member.Blockless()) continue; // no entries: its records went with the old memory file
        source.logs.emplace_back();
        if (uint64_t r = ReadWaitingEntries(md, member.owner, member.slot, tableId, &source.logs.back())) return r;
    }
    ForgetOpenTable(md, root, tableId);
    if (uint64_t r = ReplaceWaitingTable(md, root, tableId, schema, fieldMap, parameter, &source)) return r;
    // The new memory file holds no record: nothing of a dead exclusive transaction is left.
    std::erase(md->exclusiveLeftovers, tableId);
    // The entries are in the new file: the members' next recovery finds them in place.
    return RecoverDeferredMembersOf(md, tableId);
}

bool TableWaitsForEntries(MetaData* md, uint32_t tableId) {
    return !WaitingMembers(md, tableId).empty();
}

uint64_t calls::SetTableSchema(MetaData* md, unsigned int tableId, const CQuarnix::Schema* schema,
                               const unsigned int* fieldMap, CQuarnix::Parameter parameter) {
    if (uint64_t r = CheckTransaction(md)) return r;
    if (uint64_t r = CheckExclusive(md)) return r;
    if (uint64_t r = CheckLockedRange(md)) return r;
    if (TableTreeHasPendingChanges(md->openTables)) return FormatEngineError(md, ENGINE_PENDING_CHANGES);
    ReleaseAllObjectLocks(md->openTables);
    if (TableWaitsForEntries(md, tableId))
        return RebuildWaitingTable(md, &md->openTables, tableId, schema, fieldMap, parameter);
    if (schema)
        return setTableSchema(md, &md->openTables, tableId, schema, fieldMap, parameter, true, true);
    return RebuildTable(md, &md->openTables, tableId, parameter);
}
