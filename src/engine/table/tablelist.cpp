// Creating, attaching, opening and removing tables (see table/tablelist.h for the journal).
#include "table/tablelist.h"
#include "table/listchange.h"

#include "core/check.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/table.h"
#include "platform/crt.h"
#include "platform/folder.h"
#include "table/logreplay.h"
#include "table/objectlocks.h"
#include "table/transaction.h"
#include "core/schema.h"
#include "core/tablefile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace listchange {

std::u16string FilePath(const char16_t* folder, const char16_t* name, const char16_t* extension) {
    std::u16string path = folder;
    path += name;
    path += extension;
    return path;
}

void FlushFolder(const char16_t* folder) {
    FlushFolderW(folder);
}

Area BuildArea(const std::vector<Listed>& records, size_t changed) {
    Area area;
    std::vector<std::pair<uint32_t, uint32_t>> index;
    for (size_t i = 0; i < records.size(); ++i) {
        const Listed& r = records[i];
        if (i == changed) area.position = area.recordUnits;
        index.emplace_back(r.id, area.recordUnits);
        const size_t at = area.bytes.size();
        area.bytes.resize(at + 8 + 2 * (r.name.size() + 1 + r.folder.size() + 1), 0);
        StoreU32(area.bytes.data() + at, r.id);
        StoreU32(area.bytes.data() + at + 4, r.lockOrder);
        std::memcpy(area.bytes.data() + at + 8, r.name.data(), 2 * r.name.size());
        std::memcpy(area.bytes.data() + at + 8 + 2 * (r.name.size() + 1), r.folder.data(), 2 * r.folder.size());
        area.recordUnits = static_cast<uint32_t>(area.bytes.size() / 2);
    }
    std::sort(index.begin(), index.end());
    for (const auto& [id, offset] : index) {
        const size_t at = area.bytes.size();
        area.bytes.resize(at + TABLE_ID_ENTRY_SIZE);
        StoreU32(area.bytes.data() + at, id);
        StoreU32(area.bytes.data() + at + 4, offset);
    }
    area.count = static_cast<uint32_t>(records.size());
    return area;
}

uint64_t ListChange::Read(uint32_t replaced) {
    if (uint64_t result = SyncControlFile(md_, &header_)) return result;
    if (uint64_t result = RefuseWhileWaiting(replaced)) return result;
    if (header_.memberSlotOffset < CONTROL_HEADER_SIZE) return Corrupt();
    oldArea_.resize(header_.memberSlotOffset - CONTROL_HEADER_SIZE);
    if (!oldArea_.empty())
        if (DWORD error = ReadFileAt(md_->controlFile, CONTROL_HEADER_SIZE, oldArea_.data(),
                                     static_cast<uint32_t>(oldArea_.size())))
            return Error(error);
    list_ = TableList(oldArea_.data(), oldArea_.size(), header_.recordLength, header_.tableCount);
    if (!list_.Fits()) return Corrupt();
    uint32_t offset = 0;
    for (uint32_t i = 0; i < header_.tableCount; ++i) {
        TableRecord record;
        if (!list_.RecordAt(offset, &record)) return Corrupt();
        records_.push_back({record.tableId, record.lockOrder, record.name, record.indexFolder});
        offset += record.length;
    }
    return ReadSlots();
}

// A waiting table's file is not replaced (its entry reads the file it waits for) but by its
// rebuild.  A member whose slot cannot be looked at is taken to wait.  The exclusive member's
// wait goes on through any other change: its mark at 36, which the journal uses as its state
// meanwhile, comes back when the journal ends (CloseTableListChange).
uint64_t ListChange::RefuseWhileWaiting(uint32_t replaced) {
    for (MetaData::DeferredMember& member : md_->deferredMembers) {
        const bool replacing =
            replaced != 0 && std::find(member.tables.begin(), member.tables.end(), replaced) != member.tables.end();
        if (!replacing) continue;
        if (LocateWaitingMember(md_, member) == 0) continue;
        return FormatEngineError(md_, static_cast<EngineCode>(ResultCode(member.damage)));
    }
    return 0;
}

// The slots that carry a number, with their lock bytes taken, and the slot table as it stands.
// A slot whose lock another process holds is being recovered there, and that recovery frees
// the slot under the database mutex, which this change holds: the change fails with the
// lock's code rather than move the slot under it.
uint64_t ListChange::ReadSlots() {
    HANDLE file = md_->controlFile;
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return Error(error);
    const uint32_t from = header_.memberSlotOffset;
    if (size > UINT32_MAX / 2) return Corrupt();
    for (uint64_t slot = from; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t owner = 0; // bytes 0..3 of a slot are never locked
        if (DWORD error = ReadFileAt(file, slot, &owner, 4)) return Error(error);
        if (owner == 0) continue;
        if (DWORD error = LockRange(file, slot + MEMBER_SLOT_LOCK, 4)) return Error(error);
        carriedFrom_.push_back(slot);
        uint8_t words[MEMBER_SLOT_SIZE];
        if (DWORD error = ReadFileAt(file, slot, words, MEMBER_SLOT_SIZE)) return Error(error);
        carried_.insert(carried_.end(), words, words + MEMBER_SLOT_SIZE);
    }
    if (carriedFrom_.empty()) return 0;
    oldEnd_ = static_cast<uint32_t>(size);
    oldSlots_.resize(size - from);
    if (DWORD error = ReadFileAt(file, from, oldSlots_.data(), static_cast<uint32_t>(oldSlots_.size())))
        return Error(error);
    return 0;
}

void ListChange::UnlockCarried() {
    for (uint64_t slot : carriedFrom_) UnlockRange(md_->controlFile, slot + MEMBER_SLOT_LOCK, 4);
    carriedFrom_.clear();
}

// Carried slots: the staged data (whose start `at` and `stagedStart` name) is followed by the
// carried slots and their count, and is written past both the old slots (a roll-back keeps
// them) and the new ones (a roll-forward writes them before the staged data, which it reads).
// The journal's staged start is then where the data is written, which is past the new
// member-slot offset: so the next synchronisation knows the form (log/listjournal.h).
uint64_t ListChange::Stage(uint16_t kind, uint32_t tableId, const Area& area, const uint8_t* staged,
                           uint32_t length, uint32_t at, uint32_t stagedStart, uint32_t newTableId, uint16_t version) {
    staged_.assign(staged, staged + length);
    journal_ = header_;
    journal_.journalOldEnd = header_.memberSlotOffset;
    journal_.journalSlotOffset = static_cast<uint32_t>(CONTROL_HEADER_SIZE + area.bytes.size());
    if (!carriedFrom_.empty()) {
        const auto count = static_cast<uint32_t>(carriedFrom_.size());
        const uint64_t start = std::max<uint64_t>(oldEnd_, uint64_t{journal_.journalSlotOffset} + carried_.size());
        if (start + staged_.size() + carried_.size() + CARRIED_SLOTS_TRAILER > UINT32_MAX / 2) return Corrupt();
        staged_.insert(staged_.end(), carried_.begin(), carried_.end());
        staged_.resize(staged_.size() + CARRIED_SLOTS_TRAILER, 0);
        StoreU32(staged_.data() + staged_.size() - CARRIED_SLOTS_TRAILER, count);
        at = stagedStart = static_cast<uint32_t>(start);
        journal_.journalOldEnd = oldEnd_;
    }
    length = static_cast<uint32_t>(staged_.size());
    journal_.exclusiveCommit = STATE_CHANGING;
    journal_.journalStagedEnd = at + length;
    journal_.journalStagedStart = stagedStart;
    journal_.journalKind = kind;
    journal_.journalFileVersion = version;
    journal_.journalTableId = tableId;
    journal_.journalTableCount = newTableId ? newTableId : area.count;
    journal_.journalRecordLength = area.recordUnits;
    journal_.journalChecksum = JournalChecksum(journal_, staged_.data(), length);
    staging_ = true;
    // The journal is durable before the staged data is written past the member slots: a stop
    // in between leaves a journal whose data is short or torn, which the next synchronisation
    // rolls back by cutting the file, never bytes past the slots that nothing accounts for.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&journal_);
    if (DWORD error = WriteFileAt(md_->controlFile, CONTROL_COMMIT_WORD, bytes + CONTROL_COMMIT_WORD,
                                  CONTROL_HEADER_SIZE - CONTROL_COMMIT_WORD))
        return Error(error);
    if (DWORD error = FlushFile(md_->controlFile)) return Error(error);
    if (length)
        if (DWORD error = WriteFileAt(md_->controlFile, at, staged_.data(), length)) return Error(error);
    if (DWORD error = FlushFile(md_->controlFile)) return Error(error);
    return 0;
}

uint64_t ListChange::Rekind(uint16_t kind) {
    journal_.journalKind = kind;
    journal_.journalChecksum = JournalChecksum(journal_, staged_.data(), static_cast<uint32_t>(staged_.size()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&journal_);
    if (DWORD error = WriteFileAt(md_->controlFile, 52, bytes + 52, 8)) return Error(error);
    if (DWORD error = FlushFile(md_->controlFile)) return Error(error);
    return 0;
}

uint64_t ListChange::Log(bool log, uint16_t kind, const uint8_t* body1, uint32_t length1, const uint8_t* body2,
                         uint32_t length2) {
    if (log && (header_.flags & CONTROL_CYCLICAL_LOGGING))
        return AppendTableChangeEntry(md_, &header_, LOG_WAIT, kind, journal_.journalTableId, body1, length1, body2,
                                      length2);
    if (DWORD error = FlushFile(md_->controlFile)) return Error(error);
    return 0;
}

// Order: the new area and the carried slots behind it, flushed; then the header's counts with
// the journal that only cuts (CloseTableListChange), flushed; then the cut behind the carried
// slots.  A stop before the counts leaves the change's own journal, whose next run writes the
// area and the slots again from the staged copy.
uint64_t ListChange::Install(const Area& area, uint32_t state) {
    HANDLE file = md_->controlFile;
    const uint32_t newSlots = journal_.journalSlotOffset;
    if (!area.bytes.empty())
        if (DWORD error = WriteFileAt(file, CONTROL_HEADER_SIZE, area.bytes.data(),
                                      static_cast<uint32_t>(area.bytes.size())))
            return Error(error);
    if (!carried_.empty())
        if (DWORD error = WriteFileAt(file, newSlots, carried_.data(), static_cast<uint32_t>(carried_.size())))
            return Error(error);
    if (DWORD error = FlushFile(file)) return Error(error);
    ControlFileHeader done = header_;
    done.tableCount = area.count;
    done.recordLength = area.recordUnits;
    done.memberSlotOffset = newSlots;
    done.exclusiveCommit = state;
    std::memset(reinterpret_cast<uint8_t*>(&done) + CONTROL_JOURNAL, 0, CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
    // Bytes 32-35 are the exclusive range this transaction holds locked: they are left alone.
    bool committed = false;
    const auto cut = static_cast<uint32_t>(newSlots + carried_.size());
    const uint64_t result = CloseTableListChange(md_, done, cut, &state, &committed);
    if (!committed) return result;
    // From here the change stands: a cut or clear that failed is left to the next
    // synchronisation, which finds the journal that only cuts.
    staging_ = false;
    const uint32_t oldSlots = header_.memberSlotOffset;
    header_ = done;
    FollowCarriedSlots(oldSlots, newSlots);
    md_->FreeErrorText();
    return 0;
}

// This process's own view follows the change: its deferred members' slots, and the slot table
// its transaction looks at (the release of a slot cuts the free ones behind it down to there).
void ListChange::FollowCarriedSlots(uint32_t oldSlots, uint32_t newSlots) {
    for (size_t i = 0; i < carriedFrom_.size(); ++i) {
        const uint32_t owner = LoadU32(carried_.data() + MEMBER_SLOT_SIZE * i);
        for (MetaData::DeferredMember& member : md_->deferredMembers)
            if (member.slot == carriedFrom_[i] && member.owner == owner) member.slot = newSlots + MEMBER_SLOT_SIZE * i;
    }
    if (md_->slotAreaOffset == oldSlots) md_->slotAreaOffset = newSlots;
}

void ListChange::RollBack() {
    if (!staging_) return;
    HANDLE file = md_->controlFile;
    char16_t* kept = md_->errorText; // the failure's text outlives the roll-back
    md_->errorText = nullptr;
    if (!oldArea_.empty())
        WriteFileAt(file, CONTROL_HEADER_SIZE, oldArea_.data(), static_cast<uint32_t>(oldArea_.size()));
    if (!oldSlots_.empty())
        WriteFileAt(file, header_.memberSlotOffset, oldSlots_.data(), static_cast<uint32_t>(oldSlots_.size()));
    FlushFile(file);
    const uint32_t state = 0;
    CloseTableListChange(md_, header_, OldEnd(), &state, nullptr);
    md_->SetErrorText(kept);
    staging_ = false;
}

// The index folder of a caller's path with its separator, or empty for none (null, empty, or
// the database folder).  False when the path cannot be a folder of the table's files.
bool IndexFolderOf(const MetaData* md, const char16_t* path, std::u16string* folder) {
    folder->clear();
    if (!path || path[0] == 0) return true;
    *folder = path;
    if (folder->back() != u'/' && folder->back() != u'\\') *folder += u'/';
    for (char16_t& c : *folder)
        if (c == u'\\') c = u'/';
    if (crt::_wcsicmp(folder->c_str(), md->Folder()) == 0) {
        folder->clear();
        return true;
    }
    TableRecord probe{0, 0, u"x", folder->c_str(), 0, 0};
    return UsableTableRecord(probe);
}

// The open-table record of a listed table: name and index folder (the database folder when it
// has none) in one allocation, ID and lock order.
std::unique_ptr<Table> NewTable(const MetaData* md, uint32_t id, uint32_t lockOrder, const std::u16string& name,
                                const std::u16string& folder) {
    std::unique_ptr<Table> table(new Table(0));
    const std::u16string& indexFolder = folder.empty() ? std::u16string(md->Folder()) : folder;
    const size_t units = name.size() + 1 + indexFolder.size() + 1;
    table->name = static_cast<char16_t*>(std::calloc(units, sizeof(char16_t)));
    if (!table->name) throw std::bad_alloc();
    std::memcpy(table->name, name.data(), 2 * name.size());
    table->indexFolder = table->name + name.size() + 1;
    std::memcpy(table->indexFolder, indexFolder.data(), 2 * indexFolder.size());
    table->key = id;
    table->lockOrder = lockOrder;
    return table;
}

// Creates (or opens) the table's named mutex from its file path.
uint64_t TableMutex(MetaData* md, Table* table, const std::u16string& path) {
    const DWORD error = CreateGlobalMutex(path.c_str(), &table->mutex);
    if (error || !table->mutex) return FormatWindowsError(md, error ? error : ERROR_INVALID_HANDLE, table->name, u".qst");
    return 0;
}

// Reads the header (with its repair) and the schema block of the table's open file and makes
// the block the table's live schema.
uint64_t LoadTable(MetaData* md, Table* table) {
    TableHeader_tag header;
    if (uint64_t result = md->ReadTableFileHeader(table->name, table->tableFile, &header)) return result;
    const uint32_t size = header.schemaSize;
    if (size < SCHEMA_HEADER_SIZE || uint64_t{TABLE_HEADER_SIZE} + size > header.recordsStart)
        return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD error = ReadFileAt(table->tableFile, TABLE_HEADER_SIZE, block, size)) {
        std::free(block);
        return FormatWindowsError(md, error, table->name, u".qst");
    }
    SchemaLayout layout;
    if (!LinkSchemaBlock(block, size, table->key, table->lockOrder, table->name, table->indexFolder) ||
        !StoredSchemaIsSound(md, *reinterpret_cast<CQuarnix::Schema*>(block), size, &layout) ||
        layout.headerSize != header.objectHeader || layout.fixedSize != header.fixedSize ||
        layout.minimumSize != header.minimumSize || layout.expectedSize != header.expectedSize) {
        std::free(block);
        return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    }
    InstallSchema(table, reinterpret_cast<CQuarnix::Schema*>(block), size, header);
    return 0;
}

void Link(Table** root, std::unique_ptr<Table>& table) {
    Table* node = table.release();
    UInt32AVLTree::InsertWithKey(node, reinterpret_cast<UInt32AVLTree**>(root), node->key);
}

// Where a new record goes: before the first record whose name sorts after it.
size_t InsertionPoint(const std::vector<Listed>& records, const std::u16string& name) {
    size_t at = 0;
    while (at < records.size() && crt::_wcsicmp(records[at].name.c_str(), name.c_str()) <= 0) ++at;
    return at;
}

uint32_t HighestId(const std::vector<Listed>& records) {
    uint32_t highest = 0;
    for (const Listed& r : records) highest = std::max(highest, r.id);
    return highest;
}
uint32_t HighestLockOrder(const std::vector<Listed>& records) {
    uint32_t highest = 0;
    for (const Listed& r : records) highest = std::max(highest, r.lockOrder);
    return highest;
}

// The record bytes of the changed table inside a new area.
const uint8_t* RecordBytes(const Area& area, uint32_t* length) {
    TableList list(area.bytes.data(), area.bytes.size(), area.recordUnits, area.count);
    TableRecord record;
    list.RecordAt(area.position, &record);
    *length = 2 * record.length;
    return area.bytes.data() + 2ull * area.position;
}

} // namespace listchange

using namespace listchange;

uint64_t createTable(MetaData* md, Table** root, const CQuarnix::Schema* schema, unsigned* tableIdOut,
                     bool waitAndLog) {
    const char16_t* name = schema->tableName;
    if (!UsableTableName(name)) return FormatEngineError(md, ENGINE_TABLE_NAME, name);
    std::u16string folder;
    if (!IndexFolderOf(md, schema->indexPath, &folder)) return FormatEngineError(md, ENGINE_INVALID_RANGE, name);
    // The whole schema is checked before anything is written.
    SchemaLayout layout;
    if (uint64_t result = CheckSchema(md, name, *schema, &layout)) return result;

    MutexGuard database;
    if (waitAndLog)
        if (uint64_t result = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
    ListChange change(md);
    if (uint64_t result = change.Read()) return result;
    std::vector<Listed> records = change.records();
    const uint32_t wantedId = schema->tableId, wantedOrder = schema->tableLockOrder;
    for (const Listed& r : records) {
        if (wantedId && r.id == wantedId) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, wantedId);
        if (wantedOrder && r.lockOrder == wantedOrder) return FormatEngineError(md, ENGINE_TABLE_LOCK_ORDER, nullptr, nullptr, wantedOrder);
        if (!wantedOrder && wantedId && r.lockOrder == wantedId) return FormatEngineError(md, ENGINE_TABLE_LOCK_ORDER);
        if (crt::_wcsicmp(r.name.c_str(), name) == 0) return FormatEngineError(md, ENGINE_TABLE_NAME, name);
    }
    const uint32_t id = wantedId ? wantedId : HighestId(records) + 1;
    const uint32_t lockOrder = wantedOrder ? wantedOrder : wantedId ? wantedId : HighestLockOrder(records) + 1;
    if (id == 0 || lockOrder == 0) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, id);
    const size_t at = InsertionPoint(records, name);
    records.insert(records.begin() + static_cast<ptrdiff_t>(at), Listed{id, lockOrder, name, folder});
    const Area area = BuildArea(records, at);

    // Staged: the new area followed by the serialised schema.
    uint32_t recordCount = 0;
    const uint32_t schemaBytes = SchemaBlockSize(*schema, &recordCount);
    std::vector<uint8_t> staged(area.bytes.size() + schemaBytes);
    std::copy(area.bytes.begin(), area.bytes.end(), staged.begin());
    if (uint32_t error = SerialiseSchema(schema, staged.data() + area.bytes.size(), staged.data() + staged.size(),
                                         static_cast<uint16_t>(recordCount), nullptr))
        return FormatWindowsError(md, error);
    if (staged.size() > UINT32_MAX - CONTROL_HEADER_SIZE) return FormatEngineError(md, ENGINE_INVALID_RANGE, name);
    const uint32_t newSlots = static_cast<uint32_t>(CONTROL_HEADER_SIZE + area.bytes.size());
    if (uint64_t result = change.Stage(CHANGE_CREATE_STARTED, id, area, staged.data(),
                                       static_cast<uint32_t>(staged.size()), newSlots, newSlots)) {
        change.RollBack();
        return result;
    }

    std::unique_ptr<Table> table;
    const std::u16string path = FilePath(md->Folder(), name, u".qst");
    bool created = false;
    MutexGuard tableMutex;
    uint64_t result = 0;
    try {
        table = NewTable(md, id, lockOrder, name, folder);
        if (DWORD error = OpenDataFile(path.c_str(), CREATE_NEW, &table->tableFile, md->controlFile)) {
            result = FormatWindowsError(md, error, name, u".qst");
        } else {
            created = true;
            FlushFolder(md->Folder());
            result = TableMutex(md, table.get(), path);
        }
        if (!result && waitAndLog) result = tableMutex.Wait(md, table->mutex, TABLE_WAIT, name, u".qst");
        if (!result) result = md->WriteTableSchema(table.get(), const_cast<CQuarnix::Schema*>(schema), nullptr);
        if (!result) result = change.Rekind(CHANGE_CREATE);
        if (!result) {
            uint32_t recordLength = 0;
            const uint8_t* record = RecordBytes(area, &recordLength);
            result = change.Log(waitAndLog, CHANGE_CREATE, record, recordLength, staged.data() + area.bytes.size(),
                                schemaBytes);
        }
        if (!result) result = change.Install(area, STATE_COMMITTED);
    } catch (const std::bad_alloc&) {
        result = FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (result) {
        change.RollBack();
        tableMutex.Release();
        table.reset();
        if (created) {
            DeleteFileW(path.c_str());
            FlushFolder(md->Folder());
        }
        return result;
    }
    tableMutex.Release();
    Link(root, table);
    if (tableIdOut) *tableIdOut = id;
    return 0;
}

uint64_t addTable(MetaData* md, Table** root, const char16_t* given, unsigned tableId, const char16_t* indexPath,
                  unsigned lockOrder, bool log, bool wait) {
    if (!given) return FormatEngineError(md, ENGINE_TABLE_NAME, given);
    // The last component of the name given, without a final ".qst".
    std::u16string name = given;
    const size_t slash = name.find_last_of(u"/\\");
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    if (name.size() >= 4 && crt::_wcsicmp(name.c_str() + name.size() - 4, u".qst") == 0) name.resize(name.size() - 4);
    if (!UsableTableName(name.c_str())) return FormatEngineError(md, ENGINE_TABLE_NAME, given);
    std::u16string folder;
    if (!IndexFolderOf(md, indexPath, &folder)) return FormatEngineError(md, ENGINE_INVALID_RANGE, name.c_str());
    if (indexPath && indexPath[0] && folder.empty()) folder = md->Folder(); // named as it was given

    MutexGuard database;
    if (wait)
        if (uint64_t result = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
    ListChange change(md);
    if (uint64_t result = change.Read()) return result;
    std::vector<Listed> records = change.records();
    for (const Listed& r : records) {
        if (tableId && r.id == tableId) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, tableId);
        if (lockOrder && r.lockOrder == lockOrder) return FormatEngineError(md, ENGINE_TABLE_LOCK_ORDER, nullptr, nullptr, lockOrder);
        if (crt::_wcsicmp(r.name.c_str(), name.c_str()) == 0) return FormatEngineError(md, ENGINE_TABLE_NAME, name.c_str());
    }
    const uint32_t id = tableId ? tableId : HighestId(records) + 1;
    const uint32_t order = lockOrder ? lockOrder : HighestLockOrder(records) + 1;
    if (id == 0 || order == 0) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, id);
    const size_t at = InsertionPoint(records, name);
    records.insert(records.begin() + static_cast<ptrdiff_t>(at), Listed{id, order, name, folder});
    const Area area = BuildArea(records, at);

    const std::u16string path = FilePath(md->Folder(), name.c_str(), u".qst");
    std::unique_ptr<Table> table = NewTable(md, id, order, name, folder);
    MutexGuard tableMutex;
    if (uint64_t result = TableMutex(md, table.get(), path)) return result;
    if (uint64_t result = tableMutex.Wait(md, table->mutex, TABLE_WAIT, table->name, u".qst")) return result;
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &table->tableFile, md->controlFile))
        return FormatWindowsError(md, error, table->name, u".qst");
    if (uint64_t result = LoadTable(md, table.get())) return result;

    const uint32_t newSlots = static_cast<uint32_t>(CONTROL_HEADER_SIZE + area.bytes.size());
    uint64_t result = change.Stage(CHANGE_ATTACH, id, area, area.bytes.data(),
                                   static_cast<uint32_t>(area.bytes.size()), newSlots, newSlots);
    if (!result) {
        uint32_t recordLength = 0;
        const uint8_t* record = RecordBytes(area, &recordLength);
        result = change.Log(log, CHANGE_ATTACH, record, recordLength, nullptr, 0);
    }
    if (!result) result = change.Install(area, 0);
    if (result) {
        change.RollBack();
        return result;
    }
    tableMutex.Release();
    Link(root, table);
    return 0;
}

namespace {

// A reader that holds no database mutex (lock-free) does not finish a pending change of the
// list.  A schema replacement that is switching files (kind 39, staged data whole) only goes
// forward: its staged list is the list the next synchronisation installs, and it can already
// have taken the listed file away.  Reads that staged list into `staged`; 1 and the table's
// record in it, -1 when the change gives the table another ID (it is not in the staged list),
// 0 when no such change is pending.
int SwitchingRecord(MetaData* md, uint32_t tableId, uint32_t tableCount, std::vector<uint8_t>* staged,
                    TableRecord* record) {
    ControlFileHeader header{};
    auto* bytes = reinterpret_cast<uint8_t*>(&header);
    uint64_t size = 0;
    if (ReadFileAt(md->controlFile, CONTROL_JOURNAL, bytes + CONTROL_JOURNAL, CONTROL_HEADER_SIZE - CONTROL_JOURNAL) ||
        FileSize(md->controlFile, &size))
        return 0;
    if (header.journalStagedStart == 0 || header.journalKind != CHANGE_SCHEMA_SWITCH) return 0;
    const uint32_t start = std::max(header.journalOldEnd, header.journalStagedStart);
    const uint32_t areaLength = header.journalSlotOffset - CONTROL_HEADER_SIZE;
    if (start < CONTROL_HEADER_SIZE || start > header.journalStagedEnd || header.journalStagedEnd > size ||
        header.journalSlotOffset < CONTROL_HEADER_SIZE || areaLength > header.journalStagedEnd - start)
        return 0;
    staged->resize(header.journalStagedEnd - start);
    if (ReadFileAt(md->controlFile, start, staged->data(), static_cast<uint32_t>(staged->size())) ||
        JournalChecksum(header, staged->data(), static_cast<uint32_t>(staged->size())) != header.journalChecksum)
        return 0;
    const TableList list(staged->data(), areaLength, header.journalRecordLength, tableCount);
    if (list.UsedBytes() != areaLength) return 0;
    const int found = list.FindByIndex(tableId, record);
    return found == 1 ? 1 : found == 0 && header.journalTableId == tableId ? -1 : 0;
}

// Reads the control file's header and its table list area: into the record's scratch, or into
// *copy when given.  *area points at the bytes.
uint64_t ReadList(MetaData* md, ControlFileHeader* header, std::vector<uint8_t>* copy, const uint8_t** area) {
    if (uint64_t result = SyncControlFile(md, header)) return result;
    if (header->memberSlotOffset < CONTROL_HEADER_SIZE) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    const uint32_t length = header->memberSlotOffset - CONTROL_HEADER_SIZE;
    uint8_t* into = nullptr;
    if (copy) {
        try {
            copy->resize(length ? length : 1);
        } catch (const std::bad_alloc&) {
            return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        }
        into = copy->data();
    } else {
        into = md->GrowScratch(4, length ? length : 1);
        if (!into) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (length)
        if (DWORD error = ReadFileAt(md->controlFile, CONTROL_HEADER_SIZE, into, length))
            return md->ControlFileError(error);
    *area = into;
    return 0;
}

// How many times a reader without the database mutex reads the list again because it moved
// while the reader looked at the journal.
constexpr int LIST_REREADS = 8;

// The table's record read from the list (under the database mutex when `wait`), as an
// open-table record.  A reader without the database mutex also looks at a schema replacement
// switching files when the listed file was missing (`switching`), or when the table is not
// listed (the change gives it this ID; taken once its new file is in place).
//
// Such a reader reads the list and the journal apart, and a switch can close in between: the
// list read before it and the journal read after it show the old record with its files gone
// and no change pending.  A change installs its list before it closes its journal, so when no
// switch is pending the list is read again after the journal; one that moved meanwhile is
// read once more, with the journal after it.
uint64_t ReadListedTable(MetaData* md, uint32_t tableId, bool wait, bool switching, std::unique_ptr<Table>* table) {
    MutexGuard database;
    const bool finishes = wait && md->memberSlotOffset != 0;
    if (finishes)
        if (uint64_t result = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
    ControlFileHeader header;
    const uint8_t* area = nullptr;
    if (uint64_t result = ReadList(md, &header, nullptr, &area)) return result;
    TableRecord record;
    int found;
    std::vector<uint8_t> staged; // holds the names of a record taken from the journal
    std::vector<uint8_t> kept, again; // lists read again (the first one is in the scratch)
    for (int reread = 0;; ++reread) {
        const uint32_t length = header.memberSlotOffset - CONTROL_HEADER_SIZE;
        const TableList list(area, length, header.recordLength, header.tableCount);
        found = list.FindByIndex(tableId, &record);
        if (finishes || !(switching || found == 0)) break;
        TableRecord next;
        const int switched = SwitchingRecord(md, tableId, header.tableCount, &staged, &next);
        if (switched < 0) return FormatEngineError(md, ENGINE_NO_TABLE, nullptr, nullptr, tableId);
        if (switched > 0) {
            if (UsableTableRecord(next) &&
                (switching ||
                 GetFileAttributesW(FilePath(md->Folder(), next.name, u".qst").c_str()) != INVALID_FILE_ATTRIBUTES)) {
                record = next;
                found = 1;
            }
            break;
        }
        ControlFileHeader now;
        const uint8_t* fresh = nullptr;
        if (uint64_t result = ReadList(md, &now, &again, &fresh)) return result;
        const bool moved = now.tableCount != header.tableCount || now.recordLength != header.recordLength ||
                           now.memberSlotOffset != header.memberSlotOffset || std::memcmp(fresh, area, length) != 0;
        if (!moved || reread == LIST_REREADS) break;
        header = now;
        kept.swap(again);
        area = kept.data();
    }
    if (found == 0) return FormatEngineError(md, ENGINE_NO_TABLE, nullptr, nullptr, tableId);
    if (found < 0 || !UsableTableRecord(record)) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    *table = NewTable(md, tableId, record.lockOrder, record.name, record.indexFolder);
    return 0;
}

// One try of OpenTable: the table's record read, then its file opened and read under
// the table mutex.  When the file is not there and is not `tried` (the file of the try before),
// `tried` names it, `again` is set and 0 is returned.
uint64_t TryOpenTable(MetaData* md, Table** root, uint32_t tableId, bool wait, std::u16string* tried, bool* again) {
    const bool switching = *again && !tried->empty();
    *again = false;
    std::unique_ptr<Table> table;
    if (uint64_t result = ReadListedTable(md, tableId, wait, switching, &table)) return result;
    const std::u16string path = FilePath(md->Folder(), table->name, u".qst");
    MutexGuard tableMutex;
    if (uint64_t result = TableMutex(md, table.get(), path)) return result;
    if (uint64_t result = tableMutex.Wait(md, table->mutex, TABLE_WAIT, table->name, u".qst")) return result;
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &table->tableFile, md->controlFile)) {
        if (error != ERROR_FILE_NOT_FOUND || path == *tried) return FormatWindowsError(md, error, table->name, u".qst");
        *tried = path;
        *again = true;
        return 0;
    }
    if (uint64_t result = LoadTable(md, table.get())) return result;
    tableMutex.Release();
    Link(root, table);
    return 0;
}

} // namespace

// An exclusive transaction's first open of a table whose files answered damage when its begin
// purged the exclusive number's leftovers (MetaData::exclusiveLeftovers): the number's records
// there are a dead exclusive transaction's (this one had no way to the table yet), so they go
// before the table is used; a purge that fails leaves the table closed.
static uint64_t PurgeLeftoversAtFirstOpen(MetaData* md, Table** root, uint32_t tableId) {
    std::vector<uint32_t>& left = md->exclusiveLeftovers;
    if (md->transactionNumber != 1 || root != &md->openTables ||
        std::find(left.begin(), left.end(), tableId) == left.end())
        return 0;
    Table* table = Table::Find(*root, tableId);
    ENGINE_ASSERT(table);
    if (uint64_t result = PurgeExclusiveLeftovers(md, table)) {
        UInt32AVLTree::Remove(table, reinterpret_cast<UInt32AVLTree**>(root));
        FreeLockPositionKey(md, table);
        delete table;
        return result;
    }
    std::erase(left, tableId);
    return 0;
}

// The list is read, then the file opened without the database mutex: a change of the list in
// between (a rename, a schema change under a new name, a removal) can have taken the listed
// file away.  The list is then read again (a reader without the database mutex also looks at
// a schema replacement switching files), and the file it names now tried; a file that is
// missing again under the same name is an error.
uint64_t OpenTable(MetaData* md, Table** root, uint32_t tableId, bool wait) {
    std::u16string tried;
    for (bool again = true; again;)
        if (uint64_t result = TryOpenTable(md, root, tableId, wait, &tried, &again)) return result;
    return PurgeLeftoversAtFirstOpen(md, root, tableId);
}

namespace {

// RemoveTable's change of the list, under the database mutex when waitAndLog.
uint64_t RemoveListed(MetaData* md, Table** root, uint32_t tableId, bool deleteFiles, bool waitAndLog) {
    MutexGuard database;
    if (waitAndLog)
        if (uint64_t result = database.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
    ListChange change(md);
    if (uint64_t result = change.Read()) return result;
    std::vector<Listed> records = change.records();
    if (records.empty()) return FormatEngineError(md, ENGINE_NO_TABLE, nullptr, nullptr, tableId);
    TableRecord listed;
    const int found = change.list().FindByIndex(tableId, &listed);
    if (found < 0) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    if (found == 0) return FormatEngineError(md, ENGINE_TABLE_ID, nullptr, nullptr, tableId);
    if (!UsableTableRecord(listed)) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    const std::u16string name = listed.name;
    const std::u16string folder = listed.indexFolder[0] ? listed.indexFolder : md->Folder();
    records.erase(std::find_if(records.begin(), records.end(), [&](const Listed& r) { return r.id == tableId; }));
    const Area area = BuildArea(records, records.size());

    const uint16_t kind = deleteFiles ? CHANGE_REMOVE_FILES : CHANGE_REMOVE;
    const std::vector<uint8_t>& old = change.oldArea();
    const uint32_t oldSlots = change.header().memberSlotOffset;
    uint64_t result = change.Stage(kind, tableId, area, old.data(), static_cast<uint32_t>(old.size()), oldSlots,
                                   static_cast<uint32_t>(CONTROL_HEADER_SIZE + area.bytes.size()));
    if (!result) result = change.Log(waitAndLog, kind, nullptr, 0, nullptr, 0);
    if (result) {
        change.RollBack();
        return result;
    }
    if (Table* open = Table::Find(*root, tableId)) {
        UInt32AVLTree::Remove(open, reinterpret_cast<UInt32AVLTree**>(root));
        FreeLockPositionKey(md, open);
        delete open;
    }
    if (deleteFiles) {
        // The memory file lies beside the index file; failures are ignored.
        DeleteFileW(FilePath(md->Folder(), name.c_str(), u".qst").c_str());
        DeleteFileW(FilePath(folder.c_str(), name.c_str(), u".qsm").c_str());
        DeleteFileW(FilePath(folder.c_str(), name.c_str(), u".qsi").c_str());
        FlushFolder(md->Folder());
        if (folder != md->Folder()) FlushFolder(folder.c_str());
    }
    if ((result = change.Install(area, 0))) return result;
    return 0;
}

} // namespace

// Removing a table that a dead member's entry waits for mends the wait: the entry's table is
// gone, so the member's replay passes the entry over.  The member is recovered once the
// change is closed and the database mutex and the carried slots' locks are given back (its
// recovery takes them); a recovery that fails leaves the member to the next look for a dead
// member, which this process no longer passes over: the removal stands either way.
uint64_t RemoveTable(MetaData* md, Table** root, uint32_t tableId, bool deleteFiles, bool waitAndLog) {
    if (uint64_t result = RemoveListed(md, root, tableId, deleteFiles, waitAndLog)) return result;
    if (!waitAndLog || !md->WaitsForDeferredEntry(tableId)) return 0;
    RecoverDeferredMembersOf(md, tableId);
    md->FreeErrorText();
    return 0;
}
