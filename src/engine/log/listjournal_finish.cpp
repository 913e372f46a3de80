// Finishing a pending change of the table list: a change whose staged data reached the disk
// whole is finished by its kind, any other is rolled back.  Every step can be run again after
// a crash: file steps look at the files first, and the lists are written from the staged copy.
#include "core/checksum.h"
#include "core/controlfile.h"
#include "log/listjournal.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "log/logfile.h"
#include "core/schema.h"
#include "platform/beneath.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Names of a table's files.
std::u16string FilePath(const char16_t* folder, const char16_t* name, const char16_t* extension) {
    std::u16string path = folder;
    path += name;
    path += extension;
    return path;
}

// The temporary files of a schema replacement: the name followed by four hexadecimal digits.
std::u16string TemporaryPath(const char16_t* folder, const char16_t* name, uint16_t version,
                             const char16_t* extension) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string path = folder;
    path += name;
    for (int shift = 12; shift >= 0; shift -= 4) path += digits[(version >> shift) & 0xF];
    path += extension;
    return path;
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deletes a file of a replaced table: 0 when it is gone (or was not there), else the Windows
// code (another process can hold it open for a moment; the change stays pending).
DWORD DeleteOldFile(const std::u16string& path) {
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
}

} // namespace

bool PlaceholderAt(MetaData* md, const std::u16string& path, bool orNothing) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file, md->controlFile))
        return orNothing && error == ERROR_FILE_NOT_FOUND;
    uint64_t size = 0;
    const bool empty = FileSize(file, &size) == 0 && size == 0;
    CloseDataFile(file);
    return empty;
}

DWORD ReplaceFile(const std::u16string& from, const std::u16string& to) {
    const size_t fromSlash = from.find_last_of(u'/'), toSlash = to.find_last_of(u'/');
    if (fromSlash != std::u16string::npos && toSlash != std::u16string::npos &&
        from.compare(0, fromSlash + 1, to, 0, toSlash + 1) == 0) {
        const std::u16string folderPath = from.substr(0, fromSlash + 1);
        HANDLE folder = OpenDirectoryW(folderPath.c_str());
        if (folder == INVALID_HANDLE_VALUE) return GetLastError();
        const BOOL moved = MoveFileExBeneathW(folder, from.c_str() + fromSlash + 1, to.c_str() + toSlash + 1,
                                              MOVEFILE_REPLACE_EXISTING);
        const DWORD error = moved ? 0 : GetLastError();
        CloseHandle(folder);
        return error;
    }
    if (!DeleteFileW(to.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return GetLastError();
    return MoveFileW(from.c_str(), to.c_str()) ? 0 : GetLastError();
}

namespace {

// A pending change being finished.
struct Change {
    MetaData* md;
    ControlFileHeader* header; // as read; its counts are set where the kind installs a list
    const uint8_t* staged;     // the staged data
    uint32_t stagedStart;
    uint32_t stagedLength;
    uint32_t cut; // where the file is cut when the change is closed
    const uint8_t* carried = nullptr; // the slots the change carries (log/listjournal.h)
    uint32_t carriedCount = 0;

    const char16_t* DatabaseFolder() const { return md->Folder(); }
    const char16_t* IndexFolder(const TableRecord& record) const {
        return record.indexFolder[0] ? record.indexFolder : md->Folder();
    }
    uint64_t Corrupt() const { return FormatEngineError(md, ENGINE_CORRUPT_CONTROL); }
    uint64_t NotFound(uint32_t tableId) const {
        return FormatEngineError(md, ENGINE_NO_TABLE, nullptr, nullptr, tableId);
    }
    uint64_t LookupResult(int found, uint32_t tableId) const {
        return found < 0 ? Corrupt() : NotFound(tableId);
    }
    uint32_t NewAreaLength() const { return header->journalSlotOffset - CONTROL_HEADER_SIZE; }

    // A list written at 76 must end before the staged data it comes from, or writing it would
    // overwrite what a repeated run needs.
    bool SafeToInstall(uint64_t length) const {
        return header->journalSlotOffset >= CONTROL_HEADER_SIZE &&
               stagedStart >= CONTROL_HEADER_SIZE + length;
    }
    // The staged list of a creation, attachment or schema replacement: the new area (records
    // and index exactly) at the start of the staged data.
    bool StagedList(uint32_t count, TableList* list) const {
        const uint32_t length = NewAreaLength();
        if (!SafeToInstall(length) || length > stagedLength) return false;
        *list = TableList(staged, length, header->journalRecordLength, count);
        return list->UsedBytes() == length;
    }
    // Writes the new list area at 76 and the carried slots behind it, and takes over the new
    // counts; the file is cut behind the slots.
    uint64_t Install(const uint8_t* area, uint32_t length, bool newCount) {
        const uint64_t slotBytes = uint64_t{MEMBER_SLOT_SIZE} * carriedCount;
        if (header->journalSlotOffset + slotBytes > stagedStart) return Corrupt();
        if (DWORD error = WriteFileAt(md->controlFile, CONTROL_HEADER_SIZE, area, length))
            return md->ControlFileError(error);
        if (slotBytes)
            if (DWORD error = WriteFileAt(md->controlFile, header->journalSlotOffset, carried,
                                          static_cast<uint32_t>(slotBytes)))
                return md->ControlFileError(error);
        if (newCount) header->tableCount = header->journalTableCount;
        header->recordLength = header->journalRecordLength;
        header->memberSlotOffset = header->journalSlotOffset;
        cut = static_cast<uint32_t>(header->journalSlotOffset + slotBytes);
        return 0;
    }
    // Reads length bytes of the list area at 76 into scratch buffer 2.
    uint64_t ReadArea(uint32_t length, const uint8_t** area) const {
        uint8_t* buffer = md->GrowScratch(2, length ? length : 1);
        if (!buffer) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD error = ReadFileAt(md->controlFile, CONTROL_HEADER_SIZE, buffer, length))
            return md->ControlFileError(error);
        *area = buffer;
        return 0;
    }
    uint64_t ReadCurrentList(TableList* list) const {
        if (header->memberSlotOffset < CONTROL_HEADER_SIZE) return Corrupt();
        const uint32_t length = header->memberSlotOffset - CONTROL_HEADER_SIZE;
        const uint8_t* area = nullptr;
        if (uint64_t result = ReadArea(length, &area)) return result;
        *list = TableList(area, length, header->recordLength, header->tableCount);
        return list->Fits() ? 0 : Corrupt();
    }

    uint64_t LogChange(uint16_t kind, uint32_t tableId, const uint8_t* body1, uint32_t length1,
                       const uint8_t* body2, uint32_t length2);
    uint64_t RollBackCreate();
    uint64_t CreateOrAttach(uint16_t kind);
    uint64_t Remove(bool deleteFiles);
    uint64_t RollBackSchema();
    uint64_t SwitchSchema();
    uint64_t Upgrade();
};

// The length of the serialised schema at the start of a schema replacement's second body
// piece (the field map may follow it): its names' end rounded up to 4, 0 when it does not read.
uint32_t SerialisedSchemaLength(const uint8_t* body, uint32_t length) {
    std::vector<uint64_t> copy(length / 8 + 1, 0);
    auto* start = reinterpret_cast<uint8_t*>(copy.data());
    std::memcpy(start, body, length);
    CQuarnix::Schema* schema = nullptr;
    uint32_t size = 0;
    uint8_t* dataEnd = nullptr;
    if (RelocateSchemaBlock(start, start + length, 0, 0, u"", nullptr, &schema, &size, &dataEnd)) return 0;
    return static_cast<uint32_t>(((dataEnd - start) + 3) & ~3);
}

// Writes a block with one table-change entry at position (its head already placed): the
// entry and zero fill from block offset 32, flushed, then head bytes 16..31 (entry count 1,
// version, checksum), flushed.
uint64_t WriteTableChangeBlock(MetaData* md, HANDLE file, uint64_t position, uint64_t blockLength, uint16_t kind,
                               uint32_t tableId, const uint8_t* body1, uint32_t length1, const uint8_t* body2,
                               uint32_t length2) {
    if (blockLength > UINT32_MAX) return FormatEngineError(md, ENGINE_CORRUPT_LOG);
    uint8_t* block = md->GrowScratch(1, blockLength, 64);
    if (!block) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t one = 1;
    std::memcpy(block + 16, &one, 4);
    std::memcpy(block + 20, &ENGINE_VERSION_MAJOR, 2);
    std::memcpy(block + 22, &ENGINE_VERSION_MINOR, 2);
    std::memset(block + 32, 0, blockLength - 32);
    std::memcpy(block + 32, "QRNS", 4);
    std::memcpy(block + 36, &tableId, 4);
    const uint32_t kindWord = kind;
    std::memcpy(block + 40, &kindWord, 4);
    const uint64_t bodyLength = uint64_t{length1} + length2;
    // The extra word of a creation entry: the bytes from block offset 16 to the body's end; of
    // a schema replacement: the size of its serialised schema.
    uint32_t extra = 0;
    if (kind == CHANGE_CREATE) extra = static_cast<uint32_t>(40 + bodyLength);
    if (kind == CHANGE_SCHEMA_SWITCH) extra = SerialisedSchemaLength(body2, length2);
    std::memcpy(block + 44, &extra, 4);
    std::memcpy(block + 48, &bodyLength, 8);
    if (length1) std::memcpy(block + 56, body1, length1);
    if (length2) std::memcpy(block + 56 + length1, body2, length2);
    uint64_t checksum = 0;
    XorChecksum64(checksum, block + 32, blockLength - 32, 0);
    std::memcpy(block + 24, &checksum, 8);
    if (DWORD error = WriteFileAt(file, position + 32, block + 32, static_cast<uint32_t>(blockLength - 32)))
        return FormatWindowsError(md, error, md->baseName, u".qsl");
    if (DWORD error = FlushFile(file)) return FormatWindowsError(md, error, md->baseName, u".qsl");
    if (DWORD error = WriteFileAt(file, position + 16, block + 16, 16))
        return FormatWindowsError(md, error, md->baseName, u".qsl");
    if (DWORD error = FlushFile(file)) return FormatWindowsError(md, error, md->baseName, u".qsl");
    return 0;
}

// With cyclical logging, makes sure the log holds the entry of the change: the last block of
// transaction 1 either records it already, was reserved for it and is filled now, or a new
// block is written.
uint64_t Change::LogChange(uint16_t kind, uint32_t tableId, const uint8_t* body1, uint32_t length1,
                           const uint8_t* body2, uint32_t length2) {
    if ((header->flags & CONTROL_CYCLICAL_LOGGING) == 0) return 0;
    const uint64_t need = uint64_t{length1} + length2 + 56;
    LogFileHeader_tag log;
    HANDLE logFile = INVALID_HANDLE_VALUE;
    uint64_t position = 0;
    if (uint64_t result = FindTransactionInLog(md, header, 1, &log, &logFile, &position)) return result;
    struct Close {
        MetaData* md;
        HANDLE file;
        ~Close() { CloseFoundLog(md, file); }
    } close{md, logFile};
    if (position != 0) {
        LogBlockHeader_tag head;
        if (uint64_t result = ReadLogBlockHead(md, logFile, position, log.endOfData, &head)) return result;
        if (head.length <= UINT32_MAX) {
            bool complete = false;
            if (uint64_t result = LogBlockComplete(md, logFile, position, head, &complete)) return result;
            if (!complete && head.length >= need)
                return WriteTableChangeBlock(md, logFile, position, head.length, kind, tableId, body1, length1, body2,
                                             length2);
            LogEntryHead entry{};
            if (complete && head.length >= need)
                if (DWORD error = ReadFileAt(logFile, position + LOG_BLOCK_HEAD, &entry, sizeof entry))
                    return FormatWindowsError(md, error, md->baseName, u".qsl");
            if (complete && head.length >= need && std::memcmp(entry.magic, "QRNS", 4) == 0 &&
                static_cast<uint32_t>(entry.word) == kind && entry.tableId == tableId)
                return 0;
        }
    }
    return AppendTableChangeEntry(md, header, INFINITE, kind, tableId, body1, length1, body2, length2);
}

// '!': the new table's files were not complete; they are deleted and the file cut back.
uint64_t Change::RollBackCreate() {
    const TableList list(staged, stagedLength, header->journalRecordLength, header->journalTableCount);
    TableRecord record;
    const int found = list.FindByWalk(header->journalTableId, header->journalTableCount, &record);
    if (found != 1) return LookupResult(found, header->journalTableId);
    if (!UsableTableRecord(record)) return Corrupt();
    DeleteFileW(FilePath(DatabaseFolder(), record.name, u".qst").c_str());
    DeleteFileW(FilePath(IndexFolder(record), record.name, u".qsi").c_str());
    cut = header->journalOldEnd;
    return 0;
}

// Kind 34 (creation) and '%' (attachment): the staged list is installed; a creation's log
// entry also carries the serialised schema that follows the list.
uint64_t Change::CreateOrAttach(uint16_t kind) {
    TableList list(nullptr, 0, 0, 0);
    if (!StagedList(header->journalTableCount, &list)) return Corrupt();
    TableRecord record;
    const int found = list.FindByWalk(header->journalTableId, header->journalTableCount, &record);
    if (found != 1) return LookupResult(found, header->journalTableId);
    const uint8_t* recordBytes = staged + 2ull * record.offset;
    const uint32_t after = kind == CHANGE_CREATE ? stagedLength - NewAreaLength() : 0;
    if (uint64_t result = LogChange(kind, header->journalTableId, recordBytes, 2 * record.length,
                                    staged + NewAreaLength(), after))
        return result;
    return Install(staged, NewAreaLength(), true);
}

// '#' and '$': the staged data is the list before the removal.  The new list leaves out the
// table's record and index entry; the records after it move down by its length.
uint64_t Change::Remove(bool deleteFiles) {
    const uint16_t kind = deleteFiles ? CHANGE_REMOVE_FILES : CHANGE_REMOVE;
    if (uint64_t result = LogChange(kind, header->journalTableId, nullptr, 0, nullptr, 0)) return result;
    if (stagedLength == 0) return FormatEngineError(md, ENGINE_UNCLASSIFIED);
    // The list before the removal had one table more than the journal's count; its record
    // length follows from the staged length.  (The header's own counts may already be the new
    // ones when an earlier run was cut off while closing the change.)
    const uint64_t oldCount = uint64_t{header->journalTableCount} + 1;
    if (oldCount * TABLE_ID_ENTRY_SIZE > stagedLength || (stagedLength - oldCount * TABLE_ID_ENTRY_SIZE) % 2)
        return Corrupt();
    const uint32_t oldRecordUnits =
        static_cast<uint32_t>((stagedLength - oldCount * TABLE_ID_ENTRY_SIZE) / 2);
    const TableList list(staged, stagedLength, oldRecordUnits, static_cast<uint32_t>(oldCount));
    TableRecord record;
    uint32_t entry = 0;
    const int found = list.FindByIndex(header->journalTableId, &record, &entry);
    if (found != 1) return LookupResult(found, header->journalTableId);
    const uint64_t newLength = list.UsedBytes() - TABLE_ID_ENTRY_SIZE - 2ull * record.length;
    if (newLength != NewAreaLength() || !SafeToInstall(newLength)) return Corrupt();
    if (deleteFiles) {
        if (!UsableTableRecord(record)) return Corrupt();
        DeleteFileW(FilePath(DatabaseFolder(), record.name, u".qst").c_str());
        // The memory file lies beside the index file.
        DeleteFileW(FilePath(IndexFolder(record), record.name, u".qsm").c_str());
        DeleteFileW(FilePath(IndexFolder(record), record.name, u".qsi").c_str());
    }
    uint8_t* area = md->GrowScratch(1, newLength ? newLength : 1);
    if (!area) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    const uint64_t recordStart = 2ull * record.offset;
    const uint64_t recordBytes = 2ull * record.length;
    uint8_t* out = area;
    std::memcpy(out, staged, recordStart);
    out += recordStart;
    std::memcpy(out, staged + recordStart + recordBytes, list.RecordBytes() - recordStart - recordBytes);
    out += list.RecordBytes() - recordStart - recordBytes;
    for (uint32_t i = 0; i < list.Count(); ++i) {
        if (i == entry) continue;
        uint32_t offset = list.EntryOffset(i);
        if (offset > record.offset) offset -= record.length;
        StoreU32(out, list.EntryId(i));
        StoreU32(out + 4, offset);
        out += TABLE_ID_ENTRY_SIZE;
    }
    return Install(area, static_cast<uint32_t>(newLength), true);
}

// '&': the temporary files of a schema replacement were not complete; they are deleted.  A
// schema change builds its temporary index file in the database folder, a rebuild in the
// table's index folder: both are looked for.
uint64_t Change::RollBackSchema() {
    TableList list(nullptr, 0, 0, 0);
    if (uint64_t result = ReadCurrentList(&list)) return result;
    TableRecord record;
    const int found = list.FindByWalk(header->journalTableId, header->tableCount, &record);
    if (found != 1) return LookupResult(found, header->journalTableId);
    if (!UsableTableRecord(record)) return Corrupt();
    const uint16_t version = header->journalFileVersion;
    DeleteFileW(TemporaryPath(DatabaseFolder(), record.name, version, u".qst").c_str());
    DeleteFileW(TemporaryPath(IndexFolder(record), record.name, version, u".qsi").c_str());
    if (record.indexFolder[0])
        DeleteFileW(TemporaryPath(DatabaseFolder(), record.name, version, u".qsi").c_str());
    // The names the change took at its new place, still empty (log/listjournal.h).
    TableList staging(nullptr, 0, 0, 0);
    TableRecord newRecord;
    if (StagedList(header->tableCount, &staging) &&
        staging.FindByWalk(header->journalTableCount, header->tableCount, &newRecord) == 1 &&
        UsableTableRecord(newRecord)) {
        const std::u16string places[][2] = {
            {FilePath(DatabaseFolder(), record.name, u".qst"), FilePath(DatabaseFolder(), newRecord.name, u".qst")},
            {FilePath(IndexFolder(record), record.name, u".qsi"),
             FilePath(IndexFolder(newRecord), newRecord.name, u".qsi")}};
        for (const auto& place : places)
            if (place[0] != place[1] && PlaceholderAt(md, place[1])) DeleteFileW(place[1].c_str());
    }
    cut = header->journalOldEnd;
    return 0;
}

// Kind 39: the complete temporary files replace the table's files, then the staged list is
// installed.  When the list already stands at 76 (a run cut off after writing it) and the old
// table ID is gone from it, the file steps were done: only the change is closed.
uint64_t Change::SwitchSchema() {
    TableList staging(nullptr, 0, 0, 0);
    if (!StagedList(header->tableCount, &staging)) return Corrupt();
    const uint32_t newId = header->journalTableCount;
    TableRecord newRecord;
    const int foundNew = staging.FindByWalk(newId, header->tableCount, &newRecord);
    if (foundNew != 1) return LookupResult(foundNew, newId);

    TableList current(nullptr, 0, 0, 0);
    uint64_t lookup = ReadCurrentList(&current);
    TableRecord oldRecord;
    if (lookup == 0) {
        const int foundOld = current.FindByWalk(header->journalTableId, header->tableCount, &oldRecord);
        if (foundOld != 1) lookup = LookupResult(foundOld, header->journalTableId);
    }
    if (lookup != 0) {
        if (lookup >= WINDOWS_ERROR) return lookup; // reading the list failed
        const uint8_t* installed = nullptr;
        if (uint64_t result = ReadArea(NewAreaLength(), &installed)) return result;
        if (std::memcmp(installed, staged, NewAreaLength()) != 0)
            return lookup == EngineResult(ENGINE_NO_TABLE) ? NotFound(header->journalTableId) : Corrupt();
        md->FreeErrorText();
        return Install(staged, NewAreaLength(), false);
    }
    if (!UsableTableRecord(oldRecord) || !UsableTableRecord(newRecord)) return Corrupt();

    const uint16_t version = header->journalFileVersion;
    const std::u16string temporaryTable = TemporaryPath(DatabaseFolder(), oldRecord.name, version, u".qst");
    const std::u16string oldTable = FilePath(DatabaseFolder(), oldRecord.name, u".qst");
    const std::u16string newTable = FilePath(DatabaseFolder(), newRecord.name, u".qst");
    if (Exists(temporaryTable)) {
        // A renamed table's new name holds the change's placeholder, or nothing: a name that
        // is not the change's own is left alone.
        if (oldTable != newTable && !PlaceholderAt(md, newTable, true))
            return FormatWindowsError(md, ERROR_ALREADY_EXISTS, newTable.c_str());
        DeleteFileW(oldTable.c_str());
        DeleteFileW(FilePath(IndexFolder(oldRecord), oldRecord.name, u".qsm").c_str());
        if (DWORD error = ReplaceFile(temporaryTable, newTable))
            return FormatWindowsError(md, error, temporaryTable.c_str());
    } else if (oldTable != newTable && Exists(newTable)) {
        // A renamed table whose new file is in place: what the run left of the old name goes.
        const std::u16string oldMemory = FilePath(IndexFolder(oldRecord), oldRecord.name, u".qsm");
        for (const std::u16string* old : {&oldTable, &oldMemory})
            if (DWORD error = DeleteOldFile(*old)) return FormatWindowsError(md, error, old->c_str());
    }
    std::u16string temporaryIndex = TemporaryPath(DatabaseFolder(), oldRecord.name, version, u".qsi");
    if (!Exists(temporaryIndex))
        temporaryIndex = TemporaryPath(IndexFolder(oldRecord), oldRecord.name, version, u".qsi");
    const std::u16string oldIndex = FilePath(IndexFolder(oldRecord), oldRecord.name, u".qsi");
    const std::u16string newIndex = FilePath(IndexFolder(newRecord), newRecord.name, u".qsi");
    if (Exists(temporaryIndex)) {
        // The new index name holds the change's placeholder, or nothing.  A name someone else
        // put there (before a change made its placeholder first) is left alone, and so is the
        // old index: the temporary one goes, the change is finished, and the table answers
        // that name's refusal until it is free (then its index is built anew).  The index
        // alone depends on it; every other table and the database open.
        const bool ours = oldIndex == newIndex || PlaceholderAt(md, newIndex, true);
        if (ours && ReplaceFile(temporaryIndex, newIndex) == 0) {
            if (oldIndex != newIndex) DeleteFileW(oldIndex.c_str());
        } else {
            DeleteFileW(temporaryIndex.c_str());
        }
    } else if (oldIndex != newIndex && Exists(newIndex)) {
        if (DWORD error = DeleteOldFile(oldIndex)) return FormatWindowsError(md, error, oldIndex.c_str());
    }
    if (uint64_t result =
            LogChange(CHANGE_SCHEMA_SWITCH, header->journalTableId, staged + 2ull * newRecord.offset,
                      2 * newRecord.length, staged + NewAreaLength(), stagedLength - NewAreaLength()))
        return result;
    return Install(staged, NewAreaLength(), false);
}

// '+': the upgraded list area is installed and the member slots move behind it.
uint64_t Change::Upgrade() {
    if (!SafeToInstall(stagedLength) || header->journalSlotOffset != CONTROL_HEADER_SIZE + stagedLength)
        return Corrupt();
    if (stagedLength != 0) {
        if (DWORD error = WriteFileAt(md->controlFile, CONTROL_HEADER_SIZE, staged, stagedLength))
            return md->ControlFileError(error);
    }
    header->memberSlotOffset = header->journalSlotOffset;
    cut = header->journalStagedStart;
    return 0;
}

// Reads the staged data into scratch buffer 7 and compares its checksum: false for a torn
// change (also when the data lies past the end of the file).
uint64_t StagedDataWhole(Change& change, uint64_t fileSize, bool* whole) {
    *whole = false;
    const ControlFileHeader& header = *change.header;
    const uint32_t start = change.stagedStart;
    if (start < CONTROL_HEADER_SIZE || start > header.journalStagedEnd || fileSize < header.journalStagedEnd)
        return 0;
    change.stagedLength = header.journalStagedEnd - start;
    uint8_t* buffer = change.md->GrowScratch(7, change.stagedLength ? change.stagedLength : 1);
    if (!buffer) return FormatWindowsError(change.md, ERROR_NOT_ENOUGH_MEMORY);
    const DWORD error = ReadFileAt(change.md->controlFile, start, buffer, change.stagedLength);
    if (error == ERROR_HANDLE_EOF || error == ERROR_NOACCESS) return 0;
    if (error) return change.md->ControlFileError(error);
    change.staged = buffer;
    *whole = JournalChecksum(header, buffer, change.stagedLength) == header.journalChecksum;
    return 0;
}

} // namespace

uint32_t CarriedSlots(const ControlFileHeader& header, const uint8_t* staged, uint32_t length, const uint8_t** slots) {
    *slots = nullptr;
    if (header.journalKind == CHANGE_UPGRADE || header.journalStagedStart == header.journalSlotOffset ||
        header.journalStagedStart < header.journalOldEnd || length < CARRIED_SLOTS_TRAILER)
        return 0;
    const uint32_t n = LoadU32(staged + length - CARRIED_SLOTS_TRAILER);
    if (LoadU32(staged + length - 4) != 0 || n == 0 || n > (length - CARRIED_SLOTS_TRAILER) / MEMBER_SLOT_SIZE)
        return 0;
    const uint64_t bytes = uint64_t{MEMBER_SLOT_SIZE} * n;
    if (header.journalStagedStart < header.journalSlotOffset + bytes) return 0;
    const uint8_t* first = staged + length - CARRIED_SLOTS_TRAILER - bytes;
    for (uint32_t i = 0; i < n; ++i)
        if (LoadU32(first + MEMBER_SLOT_SIZE * i) == 0) return 0;
    *slots = first;
    return n;
}

uint64_t AppendTableChangeEntry(MetaData* md, ControlFileHeader* header, DWORD wait, uint16_t kind, uint32_t tableId,
                                const uint8_t* body1, uint32_t length1, const uint8_t* body2, uint32_t length2) {
    uint64_t length = uint64_t{length1} + length2 + 56;
    LogFileHeader_tag log;
    if (uint64_t result = RollLogFile(md, header, &log)) return result;
    if (DWORD error = FlushFile(md->controlFile)) return md->ControlFileError(error);
    MutexGuard guard;
    if (uint64_t result = guard.Wait(md, md->logMutex, wait)) return result;
    LogBlockHeader_tag head;
    uint64_t position = 0;
    if (uint64_t result = ReserveLogBlock(md, md->logFile, &log, 1, &length, &position, &head, 0)) return result;
    return WriteTableChangeBlock(md, md->logFile, position, length, kind, tableId, body1, length1, body2, length2);
}

namespace {

// The exclusive commit mark a change of the table list leaves at 36, which its journal used as
// its state meanwhile: whether the word is written, and *mark what.  1 while the single log
// holds a block of the number 1 (an exclusive member's that waits for a damaged table or died
// in its commit, or the block this process's exclusive transaction kept between its commits:
// each needs the mark, or the next begin and the start-up recovery would pass the block over),
// else the state the change asks for (none: not written).  Numbered files keep their blocks
// after the commit, so the mark is left to the change there, but for the state 0 while the side
// log holds a block of the number 1 (EXCLUSIVE_SIDE_WAITING: table/logreplay.h).  A log that cannot be searched
// leaves the journal's state (not written): a begin takes a state other than 0 for a dead
// exclusive member and recovers it, searching the log again.
bool MarkAfterChange(MetaData* md, const ControlFileHeader& header, const uint32_t* state, uint32_t* mark) {
    *mark = state ? *state : 0;
    if (header.flags & CONTROL_CYCLICAL_LOGGING) {
        // The exclusive member's entries that wait in the side log keep their mark.
        if (!state || *state != 0) return state != nullptr;
        LogFileHeader_tag side;
        HANDLE found = INVALID_HANDLE_VALUE;
        uint64_t position = 0;
        if (FindSideLogBlock(md, &side, &found, &position) != 0) {
            md->FreeErrorText();
            return false;
        }
        CloseFoundLog(md, found);
        if (position != 0) *mark = EXCLUSIVE_SIDE_WAITING;
        return true;
    }
    ControlFileHeader control = header;
    LogFileHeader_tag log;
    HANDLE found = INVALID_HANDLE_VALUE;
    uint64_t position = 0;
    if (FindTransactionInLog(md, &control, 1, &log, &found, &position) != 0) {
        md->FreeErrorText();
        return false;
    }
    CloseFoundLog(md, found);
    if (position == 0) return state != nullptr;
    *mark = 1;
    return true;
}

} // namespace

uint64_t CloseTableListChange(MetaData* md, const ControlFileHeader& header, uint32_t cut, const uint32_t* state,
                              bool* committed) {
    if (committed) *committed = false;
    ControlFileHeader closing = header;
    // Looked up before anything is written: a stop leaves the change's own journal, whose next
    // close looks again.
    const bool marked = MarkAfterChange(md, header, state, &closing.exclusiveCommit);
    auto* bytes = reinterpret_cast<uint8_t*>(&closing);
    std::memset(bytes + CONTROL_JOURNAL, 0, CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
    closing.journalStagedStart = cut; // no old end: the next synchronisation only cuts
    HANDLE file = md->controlFile;
    const uint64_t from = marked ? CONTROL_COMMIT_WORD : CONTROL_JOURNAL;
    // The counts are durable before the journal that only cuts: that journal beside the old
    // counts would cut the file inside or behind the new list, whose bytes would then read as
    // the old list and as member slots.  The change's own journal beside the new counts is
    // finished again by the next synchronisation.
    if (DWORD error = WriteFileAt(file, 8, bytes + 8, 24)) return md->ControlFileError(error);
    if (DWORD error = FlushFile(file)) return md->ControlFileError(error);
    if (DWORD error = WriteFileAt(file, from, bytes + from, static_cast<uint32_t>(CONTROL_HEADER_SIZE - from)))
        return md->ControlFileError(error);
    if (DWORD error = FlushFile(file)) return md->ControlFileError(error);
    if (committed) *committed = true;
    if (DWORD error = TruncateFile(file, cut)) return md->ControlFileError(error);
    closing.journalStagedStart = 0;
    if (DWORD error = WriteFileAt(file, CONTROL_JOURNAL, bytes + CONTROL_JOURNAL,
                                  CONTROL_HEADER_SIZE - CONTROL_JOURNAL))
        return md->ControlFileError(error);
    if (DWORD error = FlushFile(file)) return md->ControlFileError(error);
    return 0;
}

uint64_t FinishPendingChange(MetaData* md, ControlFileHeader* header) {
    Change change{md, header, nullptr, 0, 0, header->journalStagedStart};
    uint64_t size = 0;
    if (DWORD error = FileSize(md->controlFile, &size)) return md->ControlFileError(error);
    if (header->journalOldEnd != 0) {
        change.stagedStart = header->journalOldEnd > header->journalStagedStart ? header->journalOldEnd
                                                                                : header->journalStagedStart;
        bool whole = false;
        if (uint64_t result = StagedDataWhole(change, size, &whole)) return result;
        change.cut = header->journalOldEnd;
        if (whole) {
            // The carried slots come off the end of the staged copy; the kinds read the rest.
            change.carriedCount = CarriedSlots(*header, change.staged, change.stagedLength, &change.carried);
            if (change.carriedCount)
                change.stagedLength -= MEMBER_SLOT_SIZE * change.carriedCount + CARRIED_SLOTS_TRAILER;
            uint64_t result = 0;
            switch (header->journalKind) {
                case CHANGE_CREATE_STARTED:
                    result = change.RollBackCreate();
                    break;
                case CHANGE_CREATE:
                case CHANGE_ATTACH:
                    result = change.CreateOrAttach(header->journalKind);
                    break;
                case CHANGE_REMOVE:
                case CHANGE_REMOVE_FILES:
                    result = change.Remove(header->journalKind == CHANGE_REMOVE_FILES);
                    break;
                case CHANGE_SCHEMA_BUILDING:
                    result = change.RollBackSchema();
                    break;
                case CHANGE_SCHEMA_SWITCH:
                    result = change.SwitchSchema();
                    break;
                case CHANGE_UPGRADE:
                    result = change.Upgrade();
                    break;
                default:
                    result = FormatEngineError(md, ENGINE_WRONG_CONTEXT);
            }
            if (result) return result;
        }
    }
    // The cut never reaches into the header, nor past the file's end (a cut there would grow
    // the file).
    if (change.cut < CONTROL_HEADER_SIZE || change.cut > size) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);

    // Close the change: what the kind wrote is made durable, then the new counts go in with a
    // journal that only cuts, then the cut.
    if (DWORD error = FlushFile(md->controlFile)) return md->ControlFileError(error);
    if (uint64_t result = CloseTableListChange(md, *header, change.cut, nullptr, nullptr)) return result;
    std::memset(reinterpret_cast<uint8_t*>(header) + CONTROL_JOURNAL, 0, CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
    return 0;
}
