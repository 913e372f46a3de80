// The table file: writing a new file, and reading its header with the repair of an
// interrupted update.
#include "core/tablefile.h"

#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/freespace.h"
#include "core/frame.h"
#include "core/keptreads.h"
#include "core/listcounter.h"
#include "core/table.h"
#include "core/schema.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned STORE_RETRIES = 250;   // an object-ID entry of a stored object
constexpr unsigned STORE_YIELDS = 150;    // ... retried without sleeping first, then 5 ms
constexpr unsigned LINK_RETRIES = 50;     // an object-ID entry of a deleted ID
constexpr unsigned LINK_YIELDS = 25;      // ... then 10 ms
constexpr uint32_t ZERO_CHUNK = 4096;
constexpr uint64_t SKIPPED_PIECE = 65536; // bytes of skipped-ID entries per write

// Writes at an object-ID entry, retrying while another process holds the entry's lock word.
DWORD WriteEntry(HANDLE file, uint64_t offset, const void* bytes, uint32_t count, unsigned retries,
                 unsigned yields, DWORD sleep) {
    for (unsigned attempt = 0;; ++attempt) {
        const DWORD error = WriteFileAt(file, offset, bytes, count);
        if (error != ERROR_LOCK_VIOLATION || attempt == retries) return error;
        Sleep(attempt < yields ? 0 : sleep);
    }
}

// One repair of a table file whose header records a pending update.
class Repair {
public:
    Repair(MetaData* md, const char16_t* name, HANDLE file, TableHeader_tag* header)
        : md_(md), name_(name), file_(file), h_(*header) {}

    uint64_t Run();

private:
    uint64_t FileError(DWORD error) const { return FormatWindowsError(md_, error, name_, u".qst"); }
    uint64_t Corrupt() const { return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, name_); }
    bool Variable() const { return h_.fixedSize != h_.minimumSize; }
    // The offset of an object ID's entry, or 0 when the entry lies outside the object-ID table
    // as it is before or after the update.
    uint64_t EntryOffset(uint64_t id) const;
    uint64_t Move(const uint8_t* entry);
    uint64_t Store(const uint8_t* entry, uint64_t target);
    uint64_t ChainSkipped(const uint8_t* entry);
    uint64_t Redo(const uint8_t* entry);
    // Checks every entry before anything is written: kinds, the object-ID entries they name,
    // skipped runs and free blocks inside the file as it will be.
    uint64_t Validate(const uint8_t* entries, const uint8_t* objectsEnd, const uint8_t* end) const;
    uint64_t ZeroRange(uint64_t from, uint64_t to);
    // Clears the journal, sets field 72 to the cut and cuts the file there.
    uint64_t Finish(uint64_t cut);
    uint64_t Undo(uint64_t cut, uint64_t size);

    MetaData* md_;
    const char16_t* name_;
    HANDLE file_;
    TableHeader_tag& h_;
    std::vector<uint8_t> piece_; // skipped-ID entries
};

uint64_t Repair::EntryOffset(uint64_t id) const {
    const uint64_t limit = std::max(h_.recordsStart, h_.newRecordsStart);
    if (id == 0 || id > limit / OBJECT_ID_ENTRY_SIZE) return 0;
    const uint64_t offset = h_.objectIdBase + OBJECT_ID_ENTRY_SIZE * id;
    return offset + OBJECT_ID_ENTRY_SIZE <= limit ? offset : 0;
}

uint64_t Repair::Move(const uint8_t* entry) {
    const uint32_t blockSize = le::Get<uint32_t>(entry + 4);
    const uint64_t entryAt = EntryOffset(le::Get<uint64_t>(entry + 8));
    const uint64_t target = le::Get<uint64_t>(entry + 24);
    const uint64_t source = le::Get<uint64_t>(entry + 32);
    if (entryAt == 0 || target < TABLE_HEADER_SIZE || source < TABLE_HEADER_SIZE) return Corrupt();
    uint32_t length = h_.fixedSize;
    uint32_t at = 0;
    if (Variable()) {
        if (DWORD error = ReadFileAt(file_, source + 4, &length, 4)) return FileError(error);
        if (blockSize < 16 || length > blockSize - 12) return Corrupt();
        at = 8;
    }
    if (target + std::max<uint64_t>(at + length, blockSize) > h_.journalNewEnd) return Corrupt();
    std::unique_ptr<uint8_t[]> record(new uint8_t[at + length + 1]);
    if (DWORD error = ReadFileAt(file_, source + at, record.get() + at, length)) return FileError(error);
    if (Variable()) {
        le::Put<uint32_t>(record.get(), blockSize);
        le::Put<uint32_t>(record.get() + 4, length);
        if (DWORD error = WriteFileAt(file_, target + blockSize - 4, &blockSize, 4)) return FileError(error);
    }
    if (DWORD error = WriteFileAt(file_, target, record.get(), at + length)) return FileError(error);
    if (DWORD error = WriteFileAt(file_, entryAt, &target, 8)) return FileError(error);
    return 0;
}

uint64_t Repair::Store(const uint8_t* entry, uint64_t target) {
    const uint32_t blockSize = le::Get<uint32_t>(entry + 4);
    const uint64_t id = le::Get<uint64_t>(entry + 8);
    const uint64_t entryAt = EntryOffset(id);
    const uint32_t headerSize = h_.objectHeader == 10 ? 10 : 6;
    if (entryAt == 0 || target < TABLE_HEADER_SIZE) return Corrupt();
    uint8_t idEntry[OBJECT_ID_ENTRY_SIZE];
    le::Put<uint64_t>(idEntry, target);
    le::Put<uint32_t>(idEntry + 8, h_.journalTransaction);
    if (DWORD error = WriteEntry(file_, entryAt, idEntry, sizeof idEntry, STORE_RETRIES, STORE_YIELDS, 5))
        return FileError(error);
    // A record that holds only the object header, signature 0: the data is not in the journal.
    uint8_t record[8 + 10] = {};
    if (!Variable()) {
        if (target + headerSize > h_.journalNewEnd) return Corrupt();
        le::Put<uint64_t>(record + 2, id);
        if (DWORD error = WriteFileAt(file_, target, record, headerSize)) return FileError(error);
        return 0;
    }
    if (blockSize == 0) { // a rewrite in place: the block's size and tag stay
        if (target + 10 > h_.journalNewEnd) return Corrupt();
        if (DWORD error = WriteFileAt(file_, target + 4, record, 6)) return FileError(error);
        return 0;
    }
    if (blockSize < 8 + headerSize + 4 || target + blockSize > h_.journalNewEnd) return Corrupt();
    le::Put<uint32_t>(record, blockSize);
    le::Put<uint64_t>(record + 10, id);
    if (DWORD error = WriteFileAt(file_, target, record, 8 + headerSize)) return FileError(error);
    if (DWORD error = WriteFileAt(file_, target + blockSize - 4, &blockSize, 4)) return FileError(error);
    return 0;
}

uint64_t Repair::ChainSkipped(const uint8_t* entry) {
    const uint64_t id = le::Get<uint64_t>(entry + 8);
    const uint64_t first = le::Get<uint64_t>(entry + 16);
    const uint64_t linking = le::Get<uint64_t>(entry + 32);
    if (first == 0) return 0; // nothing skipped
    if (first >= id || EntryOffset(id) == 0) return Corrupt();
    if (DWORD error = WriteSkippedEntries(file_, h_.objectIdBase, first, id, id, &piece_)) return FileError(error);
    if (linking != 0) {
        const uint64_t at = EntryOffset(linking);
        if (at == 0) return Corrupt();
        const uint64_t link = first | DELETED_ID_BIT;
        if (DWORD error = WriteFileAt(file_, at, &link, 8)) return FileError(error);
    }
    return 0;
}

uint64_t Repair::Redo(const uint8_t* entry) {
    const uint32_t kind = le::Get<uint32_t>(entry);
    switch (kind) {
        case JOURNAL_STORE: {
            const uint64_t target = le::Get<uint64_t>(entry + 24);
            return Store(entry, target ? target : le::Get<uint64_t>(entry + 32));
        }
        case JOURNAL_STORE_SKIPPED:
            if (uint64_t result = ChainSkipped(entry)) return result;
            return Store(entry, le::Get<uint64_t>(entry + 24));
        case JOURNAL_RELINK:
        case JOURNAL_DELETE: {
            const uint64_t at = EntryOffset(le::Get<uint64_t>(entry + 8));
            if (at == 0) return Corrupt();
            uint8_t bytes[OBJECT_ID_ENTRY_SIZE] = {};
            le::Put<uint64_t>(bytes, le::Get<uint64_t>(entry + 16) | DELETED_ID_BIT);
            const uint32_t count = kind == JOURNAL_RELINK ? 8 : OBJECT_ID_ENTRY_SIZE;
            if (DWORD error = WriteEntry(file_, at, bytes, count, LINK_RETRIES, LINK_YIELDS, 10))
                return FileError(error);
            return 0;
        }
        default:
            return FormatEngineError(md_, ENGINE_UNCLASSIFIED, name_, u".qst", kind);
    }
}

uint64_t Repair::Validate(const uint8_t* entries, const uint8_t* objectsEnd, const uint8_t* end) const {
    bool moves = true;
    for (const uint8_t* entry = entries; entry < objectsEnd; entry += TABLE_JOURNAL_ENTRY_SIZE) {
        const uint32_t kind = le::Get<uint32_t>(entry);
        const uint64_t id = le::Get<uint64_t>(entry + 8);
        if (kind < JOURNAL_MOVE || kind > JOURNAL_STORE_SKIPPED || (kind == JOURNAL_MOVE && !moves))
            return FormatEngineError(md_, ENGINE_UNCLASSIFIED, name_, u".qst", kind);
        moves = kind == JOURNAL_MOVE;
        if (EntryOffset(id) == 0) return Corrupt();
        if (kind != JOURNAL_STORE_SKIPPED) continue;
        const uint64_t first = le::Get<uint64_t>(entry + 16);
        const uint64_t linking = le::Get<uint64_t>(entry + 32);
        if (first != 0 && (first >= id || (linking != 0 && EntryOffset(linking) == 0))) return Corrupt();
    }
    for (const uint8_t* free = objectsEnd; free < end; free += TABLE_JOURNAL_ENTRY_SIZE) {
        const uint64_t offset = le::Get<uint64_t>(free);
        const uint64_t size = le::Get<uint64_t>(free + 16);
        if (size < FREE_HEADER_SIZE || size > UINT32_MAX || offset < h_.newRecordsStart ||
            offset > h_.journalNewEnd || size > h_.journalNewEnd - offset)
            return Corrupt();
    }
    if (h_.newRecordsStart > h_.journalNewEnd) return Corrupt();
    return 0;
}

uint64_t Repair::ZeroRange(uint64_t from, uint64_t to) {
    static const uint8_t zeros[ZERO_CHUNK] = {};
    for (uint64_t at = from; at < to;) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(to - at, ZERO_CHUNK));
        if (DWORD error = WriteFileAt(file_, at, zeros, count)) return FileError(error);
        at += count;
    }
    return 0;
}

uint64_t Repair::Finish(uint64_t cut) {
    std::memset(reinterpret_cast<uint8_t*>(&h_) + 80, 0, TABLE_HEADER_SIZE - 80);
    h_.recordsEnd = cut;
    if (DWORD error = FlushFile(file_)) return FileError(error);
    if (DWORD error = WriteFileAt(file_, 32, reinterpret_cast<uint8_t*>(&h_) + 32, TABLE_HEADER_SIZE - 32))
        return FileError(error);
    if (DWORD error = FlushFile(file_)) return FileError(error);
    if (DWORD error = TruncateFile(file_, cut)) return FileError(error);
    return 0;
}

// Goes back to the end before the update.  The update took that end from the records end, which
// stays in the header until the update finishes: an end below it would cut live records, and
// one past the file would lengthen it.  Either is damage, and the file is left as it is.
uint64_t Repair::Undo(uint64_t cut, uint64_t size) {
    if (cut < h_.recordsEnd || cut > size) return Corrupt();
    return Finish(cut);
}

uint64_t Repair::Run() {
    uint64_t size = 0;
    if (DWORD error = FileSize(file_, &size)) return FileError(error);
    // The entries were not all written: the update never started changing the file.  The end
    // it goes back to was the file's end then, and the entries were appended past it: an end
    // past the file is damage, and the cut would lengthen the file to it.
    if (size < h_.journalEnd) return Undo(h_.journalOldEnd ? h_.journalOldEnd : h_.recordsEnd, size);

    // The old layout must lie inside the file as well: entries are written up to it.
    if (h_.objectIdBase + uint64_t{OBJECT_ID_ENTRY_SIZE} != ObjectIdTableStart(h_.schemaSize) ||
        h_.recordsStart > size)
        return Corrupt();
    const uint64_t count = h_.journalObjectCount + h_.journalFreeCount;
    if (h_.journalObjectCount > UINT32_MAX || h_.journalFreeCount > UINT32_MAX ||
        count * TABLE_JOURNAL_ENTRY_SIZE > h_.journalEnd)
        return Corrupt();
    const uint64_t length = count * TABLE_JOURNAL_ENTRY_SIZE;
    const uint64_t start = h_.journalEnd - length;
    // The entries lie past the records before the update; anything else is not a journal this
    // file's writer made, and nothing is written.
    if (start < std::max(h_.journalOldEnd, h_.recordsEnd) || h_.journalNewEnd > start ||
        length > UINT32_MAX - 1)
        return Corrupt();
    uint8_t* entries = md_->GrowScratch(2, length ? length : 1);
    if (!entries) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    if (length)
        if (DWORD error = ReadFileAt(file_, start, entries, static_cast<uint32_t>(length))) return FileError(error);
    const bool whole = TableJournalChecksum(h_, entries, length) == h_.journalChecksum;

    const uint8_t* objects = entries;
    const uint8_t* objectsEnd = entries + TABLE_JOURNAL_ENTRY_SIZE * h_.journalObjectCount;
    const uint8_t* entry = objects;
    // An update takes its old end from the records end, which the header keeps until the moves
    // are done; the layout it leaves holds the object-ID table of its issued IDs before its
    // records.  Ends that say otherwise would cut live records (a journal of no entries passes
    // its checksum of 0): damage, and nothing is written.
    if (h_.journalOldEnd != 0 && h_.journalOldEnd != h_.recordsEnd) return Corrupt();
    if (h_.journalOldEnd != 0 && !whole) return Undo(h_.journalOldEnd, size);
    if (!whole) return Corrupt(); // moves done and the old end gone: it cannot be undone
    if (h_.newObjectIdsIssued > (UINT64_MAX - h_.objectIdBase) / OBJECT_ID_ENTRY_SIZE ||
        h_.newRecordsStart < h_.objectIdBase + OBJECT_ID_ENTRY_SIZE * (h_.newObjectIdsIssued + 1))
        return Corrupt();
    if (uint64_t result = Validate(entries, objectsEnd, entries + length)) return result;
    if (h_.journalOldEnd != 0) {
        for (; entry < objectsEnd && le::Get<uint32_t>(entry) == JOURNAL_MOVE; entry += TABLE_JOURNAL_ENTRY_SIZE)
            if (uint64_t result = Move(entry)) return result;
        h_.journalOldEnd = 0;
        if (DWORD error = FlushFile(file_)) return FileError(error);
        if (DWORD error = WriteFileAt(file_, 80, &h_.journalOldEnd, 8)) return FileError(error);
        if (DWORD error = FlushFile(file_)) return FileError(error);
    } else {
        while (entry < objectsEnd && le::Get<uint32_t>(entry) == JOURNAL_MOVE) entry += TABLE_JOURNAL_ENTRY_SIZE;
    }
    for (; entry < objectsEnd; entry += TABLE_JOURNAL_ENTRY_SIZE)
        if (uint64_t result = Redo(entry)) return result;

    // The entries past the new issued IDs are cleared whatever the header shows: once the moves
    // are done the writer has already put the new records start into field 56, so an object-ID
    // table that grew over records looks unchanged here, while its spare entries may still hold
    // the bytes of the records that moved away (the writer's clearing of them was lost).
    const uint64_t issued = h_.newObjectIdsIssued;
    if (issued < h_.newRecordsStart / OBJECT_ID_ENTRY_SIZE) {
        const uint64_t from = h_.objectIdBase + OBJECT_ID_ENTRY_SIZE * (issued + 1);
        if (from < h_.newRecordsStart)
            if (uint64_t result = ZeroRange(from, h_.newRecordsStart)) return result;
    }
    for (const uint8_t* free = objectsEnd; free < entries + length; free += TABLE_JOURNAL_ENTRY_SIZE) {
        FreeSpaceEntry block;
        std::memcpy(&block, free, sizeof block);
        if (DWORD error = WriteFreeHeader(file_, block, true)) return FileError(error);
    }
    h_.firstFreeBlock = h_.newFirstFreeBlock;
    h_.recordsStart = h_.newRecordsStart;
    h_.objectIdsIssued = h_.newObjectIdsIssued;
    h_.firstDeletedId = h_.newFirstDeletedId;
    h_.deletedIdCount = h_.newDeletedIdCount;
    return Finish(h_.journalNewEnd);
}

} // namespace

DWORD WriteSkippedEntries(HANDLE file, uint32_t objectIdBase, uint64_t from, uint64_t to, uint64_t end,
                          std::vector<uint8_t>* piece) {
    constexpr uint64_t most = SKIPPED_PIECE / OBJECT_ID_ENTRY_SIZE;
    if (from >= to) return 0;
    const uint64_t first = std::min(to - from, most) * OBJECT_ID_ENTRY_SIZE;
    if (piece->size() < first) piece->assign(first, 0);
    for (uint64_t id = from; id < to;) {
        const uint64_t count = std::min(to - id, most);
        uint8_t* out = piece->data();
        for (uint64_t i = 0; i < count; ++i, out += OBJECT_ID_ENTRY_SIZE) {
            const uint64_t next = id + i + 1 < end ? id + i + 1 : 0;
            le::Put<uint64_t>(out, next | DELETED_ID_BIT);
            le::Put<uint32_t>(out + 8, 0);
        }
        if (DWORD error = WriteFileAt(file, objectIdBase + OBJECT_ID_ENTRY_SIZE * id, piece->data(),
                                      static_cast<uint32_t>(count * OBJECT_ID_ENTRY_SIZE)))
            return error;
        id += count;
    }
    return 0;
}

uint32_t TableJournalChecksum(const TableHeader_tag& header, const uint8_t* entries, uint64_t length) {
    uint32_t checksum = 0;
    XorChecksum32(checksum, reinterpret_cast<const uint8_t*>(&header) + TABLE_JOURNAL_SUMMED,
                  TABLE_HEADER_SIZE - TABLE_JOURNAL_SUMMED);
    XorChecksum32(checksum, entries, static_cast<uint32_t>(length));
    return checksum;
}

uint64_t MetaData::ReadTableFileHeader(const char16_t* tableName, HANDLE file, TableHeader_tag* header,
                                       Table* sound) {
    static_assert(sizeof(sound->soundHeader) == sizeof(TableHeader_tag));
    if (DWORD error = ReadFileAt(file, 0, header, sizeof(*header)))
        return FormatWindowsError(this, error, tableName, u".qst");
    if (std::memcmp(header->magic, "QRNT", 4) != 0) return FormatEngineError(this, ENGINE_CORRUPT_TABLE, tableName);
    if (header->versionMajor != 1 || header->versionMinor != 5)
        return FormatEngineError(this, ENGINE_TABLE_VERSION, nullptr, nullptr, header->versionMajor, header->versionMinor);
    if (header->journalNewEnd != 0) {
        uint64_t result;
        try {
            const FileChangeSection change(file);
            NoteDeletedListChange(file);
            result = Repair(this, tableName, file, header).Run();
        } catch (const std::bad_alloc&) { // the journal stays for the next reader
            result = FormatWindowsError(this, ERROR_NOT_ENOUGH_MEMORY);
        }
        if (result) return result;
    }
    if (sound != nullptr && sound->soundHeaderFile == file &&
        std::memcmp(sound->soundHeader, header, sizeof(*header)) == 0) {
        SetKeptLockArea(file, uint64_t{header->objectIdBase} + OBJECT_ID_ENTRY_SIZE, header->recordsStart);
        return 0;
    }
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return FormatWindowsError(this, error, tableName, u".qst");
    if (!CleanHeaderIsSound(*header, size)) return FormatEngineError(this, ENGINE_CORRUPT_TABLE, tableName);
    SetKeptLockArea(file, uint64_t{header->objectIdBase} + OBJECT_ID_ENTRY_SIZE, header->recordsStart);
    if (sound != nullptr) {
        std::memcpy(sound->soundHeader, header, sizeof(*header));
        sound->soundHeaderFile = file;
    }
    return 0;
}

bool CleanHeaderIsSound(const TableHeader_tag& h, uint64_t fileSize) {
    // The areas lie in order inside the file (which may run past field 72 when a writer died
    // after clearing its journal and before cutting the file).
    const uint64_t tableStart = ObjectIdTableStart(h.schemaSize);
    if (h.objectIdBase + uint64_t{OBJECT_ID_ENTRY_SIZE} != tableStart || h.recordsStart < tableStart ||
        h.recordsStart > h.recordsEnd || h.recordsEnd > fileSize)
        return false;
    // The object-ID table holds an entry for every issued ID, and the deleted-ID list lies
    // among them.
    const uint64_t entries = (h.recordsStart - tableStart) / OBJECT_ID_ENTRY_SIZE;
    if (h.objectIdsIssued > entries || h.firstDeletedId > h.objectIdsIssued || h.deletedIdCount > h.objectIdsIssued)
        return false;
    if (h.objectHeader != 6 && h.objectHeader != 10) return false;
    // Record sizes: the object header first, the fixed part before the variable part.
    if (h.fixedSize < h.objectHeader || h.minimumSize < h.fixedSize) return false;
    const bool variable = h.fixedSize != h.minimumSize;
    if (h.firstFreeBlock != 0 &&
        (!variable || h.firstFreeBlock < h.recordsStart || h.firstFreeBlock > h.recordsEnd - FREE_HEADER_SIZE ||
         h.recordsEnd - h.recordsStart < FREE_HEADER_SIZE))
        return false;
    return true;
}

uint64_t MetaData::WriteTableSchema(Table* table, CQuarnix::Schema* schema, TableHeader_tag* written) {
    SchemaLayout layout;
    if (uint64_t result = CheckSchema(this, table->name, *schema, &layout)) return result;
    const uint32_t blockSize = layout.blockSize;
    const uint64_t idTable = ObjectIdTableStart(blockSize);
    const uint64_t fileSize = idTable + uint64_t{OBJECT_ID_ENTRY_SIZE} * NEW_TABLE_ID_ENTRIES;
    if (fileSize > UINT32_MAX) return FormatEngineError(this, ENGINE_INVALID_RANGE);

    std::unique_ptr<uint8_t[]> image(new uint8_t[fileSize]());
    TableHeader_tag header{};
    std::memcpy(header.magic, "QRNT", 4);
    header.versionMajor = 1;
    header.versionMinor = 5;
    header.objectIdBase = static_cast<uint32_t>(idTable - OBJECT_ID_ENTRY_SIZE);
    header.schemaSize = blockSize;
    header.objectHeader = layout.headerSize;
    header.fixedSize = layout.fixedSize;
    header.minimumSize = layout.minimumSize;
    header.expectedSize = layout.expectedSize;
    header.recordsStart = header.recordsEnd = fileSize;
    std::memcpy(image.get(), &header, sizeof header);
    WriteSchemaFileForm(*schema, layout, image.get() + TABLE_HEADER_SIZE);

    // The live block: the file form linked to the table's name and folder.
    auto* live = static_cast<uint8_t*>(std::malloc(blockSize));
    if (!live) return FormatWindowsError(this, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(live, image.get() + TABLE_HEADER_SIZE, blockSize);
    if (!LinkSchemaBlock(live, blockSize, table->key, table->lockOrder, table->name, table->indexFolder)) {
        std::free(live); // the block just written always links
        return FormatEngineError(this, ENGINE_CORRUPT_TABLE, table->name);
    }

    DWORD error = SeekFile(table->tableFile, 0);
    if (!error) error = WriteFileFully(table->tableFile, image.get(), static_cast<int64_t>(fileSize));
    if (!error) error = FlushFile(table->tableFile);
    if (error) {
        std::free(live);
        return FormatWindowsError(this, error, table->name, u".qst");
    }
    InstallSchema(table, reinterpret_cast<CQuarnix::Schema*>(live), blockSize, header);
    if (written) *written = header;
    return 0;
}

void InstallSchema(Table* table, CQuarnix::Schema* live, uint32_t blockSize, const TableHeader_tag& header) {
    // The states are freed by the old schema's key forms before the new schema replaces it.
    table->ResetIndexStates(live->indexTotal);
    std::free(table->schema);
    table->schema = live;
    table->schemaSize = blockSize;
    table->objectIdBase = header.objectIdBase;
    table->variableOffset = header.fixedSize;
    table->minimumLength = header.minimumSize;
    table->firstVariableField = FirstVariableField(*live);
}
