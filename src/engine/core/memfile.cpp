// Opening the memory file: path, header area, page-size rule, a fresh header for a new or
// cut-off file; recovery of an interrupted commit is in memfile_recover.cpp.
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/dbfiles.h"
#include "core/keptreads.h"
#include "core/listcounter.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "platform/lockcheck.h"

#include <cstring>

// Recovers an interrupted commit from the header area (memfile_recover.cpp).  The bare
// ERROR_HANDLE_EOF (38) means the journal was cut short: the caller starts the file afresh.
uint64_t RecoverMemoryFile(Table* table, AtomicManager* manager, uint8_t* area);

uint32_t MemoryPageSize(uint32_t indexCount, const CQuarnix::Schema* schema) {
    constexpr uint64_t LIMIT = uint64_t{1} << 30;
    uint64_t keyWords = 0;
    if (schema)
        for (unsigned i = 0; i < schema->indexTotal && i < indexCount; ++i) {
            const CQuarnix::SchemaIndex& index = schema->indexes[i];
            const bool list = index.type == CQuarnix::A_LIST || index.type == CQuarnix::W_LIST;
            keyWords += list ? index.binaryLength : index.length;
        }
    uint64_t size = 32;
    while (size < 16ull * indexCount + 96) size *= 2;
    const uint64_t target = ((keyWords + 2) * 100 + 20) / (uint64_t{indexCount} + 1);
    while (size < target && size < LIMIT) size *= 2;
    return static_cast<uint32_t>(size);
}

namespace {

uint64_t TableFileError(MetaData* record, Table* table, DWORD code) {
    return FormatWindowsError(record, code, table->name, u".qsm");
}

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

// Opens the file "folder name .qsm", creating it when it does not exist.
uint64_t OpenFile(MetaData* record, Table* table) {
    const char16_t* folder = table->indexFolder ? table->indexFolder : record->folder;
    const size_t folderLength = Length(folder), nameLength = Length(table->name);
    const uint64_t need = 2 * (folderLength + nameLength) + 10;
    char16_t* path = reinterpret_cast<char16_t*>(record->GrowScratch(1, need, 256));
    if (!path) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(path, folder, folderLength * 2);
    std::memcpy(path + folderLength, table->name, nameLength * 2);
    std::memcpy(path + folderLength + nameLength, u".qsm", 5 * 2);
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = OpenDataFile(path, OPEN_EXISTING, &file, record->controlFile);
    if (error == ERROR_FILE_NOT_FOUND) error = OpenDataFile(path, OPEN_ALWAYS, &file, record->controlFile);
    if (error) return FormatWindowsError(record, error, path);
    // From byte 16 on every write of the file is copied into a mapping of the file, a copy
    // instead of a system call: past the header area a journal's, an image that a whole journal
    // holds, or a shadow slot used within its call, whose torn forms are undone or replayed; in
    // the header area the writes of a commit and of recovery, ordered so that a stop between or
    // inside them leaves a journal that is not armed or one that is armed and whole; the one
    // write that arms and the one that disarms are single aligned words, which never tear
    // (core/atomic_commit.cpp).  The fresh header, written from byte 0, stays a write.
    MapFileWrites(file, 16);
    table->memoryFile = file;
    return 0;
}

// A commit that stopped before it armed its journal (core/atomic_commit.cpp) may have left
// journal words and journal roots behind a new end word of 0: nothing reads them, and they are
// cleared, so that the journal header reads 0 whenever no commit is armed.
DWORD ClearUnarmedJournal(HANDLE file, uint8_t* area, uint32_t indexCount) {
    uint8_t* words = area + 32;
    const size_t bytes = 48 + 8 * (size_t{indexCount} + 1);
    if (words[0] == 0 && std::memcmp(words, words + 1, bytes - 1) == 0) return 0;
    std::memset(words, 0, bytes);
    return WriteFileAt(file, 32, words, static_cast<uint32_t>(bytes));
}

// Whether a transaction other than `own` holds its mark of use on the file (MarkMemoryFileUse).
DWORD UsedElsewhere(HANDLE file, uint32_t own, bool* used) {
    *used = false;
    // Numbers 0 to 0xFFFFFFFE but own: the lock lengths are 32-bit words.
    const uint64_t below = own < 0xFFFFFFFFu ? own : 0xFFFFFFFFu;
    const uint64_t above = own < 0xFFFFFFFEu ? 0xFFFFFFFEu - own : 0;
    const uint64_t ranges[2][2] = {{MEMORY_USE_MARKS, below}, {MEMORY_USE_MARKS + own + 1, above}};
    for (const auto& range : ranges) {
        if (range[1] == 0) continue;
        const auto length = static_cast<uint32_t>(range[1]);
        const DWORD error = LockRange(file, range[0], length);
        if (error == ERROR_LOCK_VIOLATION) {
            *used = true;
            return 0;
        }
        if (error) return error;
        UnlockRange(file, range[0], length);
    }
    return 0;
}

} // namespace

DWORD MarkMemoryFileUse(Table* table, uint32_t transaction) {
    const uint64_t mark = MEMORY_USE_MARKS + transaction;
    if (table->memoryMark == mark && table->memoryMarkFile == table->memoryFile) return 0;
    DropMemoryFileUse(table);
    if (DWORD error = LockRange(table->memoryFile, mark, 1)) return error;
    table->memoryMark = mark;
    table->memoryMarkFile = table->memoryFile;
    return 0;
}

void DropMemoryFileUse(Table* table) {
    // A handle closed since took its locks with it.
    if (table->memoryMark != 0 && table->memoryMarkFile == table->memoryFile)
        UnlockRange(table->memoryFile, table->memoryMark, 1);
    table->memoryMark = 0;
    table->memoryMarkFile = INVALID_HANDLE_VALUE;
}

uint64_t OpenMemoryFile(Table* table, AtomicManager* manager, MemoryFileHeader_tag* header) {
    MetaData* record = manager->record;
    const uint32_t n = table->indexCount;
    if (table->memoryFile == INVALID_HANDLE_VALUE)
        if (uint64_t r = OpenFile(record, table)) return r;
    HANDLE file = table->memoryFile;
    manager->writtenSetTaken = false;
    // Changes kept in memory: a call that reads through them takes the header from them; any
    // other call finds them in the file.
    if (table->deferredMemory) {
        if (TakeDeferredHeader(table, manager, header)) return 0;
        if (uint64_t r = FlushDeferredMemory(record, table)) return r;
    }

    const uint64_t areaBytes = MemoryHeaderArea(n);
    uint8_t* area = record->GrowScratch(1, areaBytes, 1024);
    if (!area) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    bool fresh = false;
    if (DWORD error = ReadFileAt(file, 0, area, static_cast<uint32_t>(areaBytes))) {
        if (error != ERROR_HANDLE_EOF) return TableFileError(record, table, error);
        // A new, empty or cut-off file.  While this process's transaction keeps records of the
        // table in it, though, it was cut behind the table's back (by its path): a new file
        // would lose them from the commit without a word (the end of the transaction, which
        // drops them, starts it afresh).
        if ((table->addedObjects || table->HasPendingObjects()) && !manager->droppingRecords)
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        fresh = true;
    }
    if (!fresh) {
        std::memcpy(manager->roots, area + MemoryRootsOffset(n), 8ull * (n + 1));
        if (std::memcmp(area, "QRNM", 4) != 0 || le::Get<uint16_t>(area + 4) != 1 ||
            le::Get<uint16_t>(area + 6) != 1)
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        // The table's own N decides how much of the header area is read; a file that names
        // another count was not made for this table's layout.
        if (le::Get<uint32_t>(area + 8) != n)
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        // The page size sizes every page of the pending index trees that the calls read or
        // allocate; the file was made with the table's own, so any other word is damage.
        if (le::Get<uint32_t>(area + 12) != MemoryPageSize(n, table->schema))
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        // An end word inside the header area would hand out its bytes as pages.
        if (le::Get<uint64_t>(area + 48) == 0 && le::Get<uint64_t>(area + 24) < areaBytes)
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        // Every commit that moves the end past the file's size writes its journal behind the
        // new end first, so an end word past the file is damage; the end bounds every page and
        // record that the calls read, and the blocks that they append.
        if (le::Get<uint64_t>(area + 48) == 0) {
            uint64_t size = 0;
            if (!FindKeptSize(file, &size)) {
                LARGE_INTEGER system;
                if (!GetFileSizeEx(file, &system)) return TableFileError(record, table, GetLastError());
                size = static_cast<uint64_t>(system.QuadPart);
                KeepSize(file, size);
            }
            if (le::Get<uint64_t>(area + 24) > size)
                return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
            table->memoryExtent = size;
            if (DWORD error = ClearUnarmedJournal(file, area, n)) return TableFileError(record, table, error);
        } else {
            table->memoryExtent = 0; // recovery sets the file's end
        }
        if (le::Get<uint64_t>(area + 48) != 0) {
            const uint64_t r = RecoverMemoryFile(table, manager, area);
            if (r == ERROR_HANDLE_EOF)
                fresh = true;
            else if (r)
                return r;
            area = record->Scratch(1);
        }
    }
    if (fresh) {
        bool used = false;
        if (DWORD error = UsedElsewhere(file, record->transactionNumber, &used))
            return TableFileError(record, table, error);
        if (used) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE, table->name, u".qsm");
        table->memoryExtent = 0;
        // Whatever pending records the file held are gone with it.
        NotePendingRecordRemoval(table->tableFile);
        std::memset(area, 0, areaBytes);
        std::memcpy(area, "QRNM", 4);
        le::Put<uint16_t>(area + 4, 1);
        le::Put<uint16_t>(area + 6, 1);
        le::Put<uint32_t>(area + 8, n);
        le::Put<uint32_t>(area + 12, MemoryPageSize(n, table->schema));
        le::Put<uint64_t>(area + 24, areaBytes);
        std::memset(manager->roots, 0, 8ull * (n + 1));
        if (DWORD error = WriteFileAt(file, 0, area, static_cast<uint32_t>(areaBytes)))
            return TableFileError(record, table, error);
    }
    std::memcpy(header, area, sizeof *header);
    return 0;
}
