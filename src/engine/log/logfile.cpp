// Reading log files: the header with the recovery of an interrupted structure update, the
// transaction index, block heads and entry heads, and the search for a transaction's newest
// block over the single log or the numbered files.
#include "log/logfile.h"

#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/freespace.h"
#include "core/result.h"

#include <algorithm>
#include <cstring>

namespace log_test {

void (*deadWriterLock)() = nullptr;

} // namespace log_test

namespace {

constexpr uint32_t PIECE = 4096;

uint64_t Corrupt(MetaData* md) {
    return FormatEngineError(md, ENGINE_CORRUPT_LOG);
}

// Number of keys <= transaction (the child to descend to, or one past the last key <= it).
uint32_t KeysAtOrBelow(const LogIndexPage& page, uint32_t transaction) {
    return static_cast<uint32_t>(std::upper_bound(page.keys, page.keys + page.count, transaction) - page.keys);
}

// XOR-64 of header bytes 64..111 and the file bytes [from, to).
uint64_t JournalChecksum(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint64_t from, uint64_t to,
                         uint64_t* checksum) {
    uint64_t sum = 0;
    uint32_t phase = XorChecksum64(sum, reinterpret_cast<const uint8_t*>(&log) + LOG_SUMMED_FIELDS,
                                   LOG_HEADER_SIZE - LOG_SUMMED_FIELDS, 0);
    uint8_t buffer[PIECE];
    for (uint64_t at = from; at < to;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(PIECE, to - at));
        if (DWORD error = ReadFileAt(file, at, buffer, n)) return LogFileError(md, error);
        phase = XorChecksum64(sum, buffer, n, phase);
        at += n;
    }
    *checksum = sum;
    return 0;
}

// Whether room bytes at offset lie between the header and end (offset 0 stands for none when
// none may be).
bool InsideData(uint64_t offset, uint64_t room, uint64_t end, bool none) {
    if (offset == 0) return none;
    return offset >= LOG_HEADER_SIZE && offset <= end && end - offset >= room;
}

// The structure words of a clean header against the file: the end of data lies between the
// header and the file's size (blocks and pages are appended there, so a larger end would send
// them far past the file), and the index root and the first free block lie below it.
bool CleanLogHeaderIsSound(const LogFileHeader_tag& log, uint64_t size) {
    return log.endOfData >= LOG_HEADER_SIZE && log.endOfData <= size &&
           InsideData(log.indexRoot, LOG_PAGE_SIZE, log.endOfData, true) &&
           InsideData(log.firstFree, LOG_FREE_HEADER_SIZE, log.endOfData, true);
}

// Rolls a whole, matching journal forward: the page images, the free-block headers and the
// head of the reserved block, each inside the data as the update leaves it.
uint64_t RollForward(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint64_t start) {
    const uint64_t end = log.journalNewEnd;
    if (log.journalBlock != 0 && (!InsideData(log.journalBlock, LOG_BLOCK_HEAD, end, false) ||
                                  log.journalBlockLength > end - log.journalBlock))
        return Corrupt(md);
    uint64_t at = start;
    for (uint32_t i = 0; i < log.journalPageCount; ++i, at += LOG_PAGE_RECORD) {
        uint8_t record[LOG_PAGE_RECORD];
        if (DWORD error = ReadFileAt(file, at, record, LOG_PAGE_RECORD)) return LogFileError(md, error);
        const uint64_t target = le::Get<uint64_t>(record);
        if (!InsideData(target, LOG_PAGE_SIZE, end, false)) return Corrupt(md);
        if (DWORD error = WriteFileAt(file, target, record + 8, LOG_PAGE_SIZE)) return LogFileError(md, error);
    }
    for (uint32_t i = 0; i < log.journalFreeCount; ++i, at += LOG_FREE_RECORD) {
        FreeSpaceEntry entry;
        if (DWORD error = ReadFileAt(file, at, &entry, LOG_FREE_RECORD)) return LogFileError(md, error);
        if (entry.size == 0) continue;
        if (!InsideData(entry.offset, LOG_FREE_HEADER_SIZE, end, false)) return Corrupt(md);
        uint8_t header[LOG_FREE_HEADER_SIZE];
        le::Put<uint64_t>(header, entry.size);
        le::Put<uint64_t>(header + 8, entry.next);
        le::Put<uint32_t>(header + 16, FREE_BLOCK_MARKER);
        if (DWORD error = WriteFileAt(file, entry.offset, header, sizeof header)) return LogFileError(md, error);
    }
    if (log.journalBlock != 0) {
        LogBlockHeader_tag head{};
        head.length = log.journalBlockLength;
        std::memcpy(head.magic, "QRNL", 4);
        head.transaction = log.journalTransaction;
        // The writer that died filling the block may hold its lock on offset 24 a moment longer.
        if (DWORD error = WhileDeadWriterLocks([&] { return WriteFileAt(file, log.journalBlock, &head, sizeof head); }))
            return LogFileError(md, error);
    }
    return 0;
}

// Finishes or undoes an interrupted update and returns the file to the clean state.
uint64_t RecoverLogFile(MetaData* md, HANDLE file, LogFileHeader_tag* log) {
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return LogFileError(md, error);
    const uint64_t start = std::max(log->journalOldEnd, log->journalNewEnd);
    const uint64_t records =
        uint64_t{log->journalPageCount} * LOG_PAGE_RECORD + uint64_t{log->journalFreeCount} * LOG_FREE_RECORD;
    // The update took its old end from the end of data, which stays in the header until the
    // update finishes: rolled back to an end below it, the file would lose blocks.
    uint64_t end = log->journalOldEnd ? log->journalOldEnd : log->endOfData;
    const uint64_t dataEnd = log->endOfData;
    if (size >= log->journalEnd && log->journalOldEnd != 0 && log->journalEnd >= start &&
        log->journalEnd - start == records) {
        uint64_t checksum = 0;
        if (uint64_t r = JournalChecksum(md, file, *log, start, log->journalEnd, &checksum)) return r;
        if (checksum == log->journalChecksum) {
            if (uint64_t r = RollForward(md, file, *log, start)) return r;
            end = log->journalNewEnd;
            log->indexRoot = log->journalRoot;
            log->firstFree = log->journalFirstFree;
        }
    }
    // Rolled back, the end is the one before the update, which the file reached then; an end
    // past the file is damage, and cutting the file to it would lengthen it.
    if (end > size || (end == log->journalOldEnd && end < dataEnd)) return Corrupt(md);
    if (DWORD error = FlushFile(file)) return LogFileError(md, error);
    auto* bytes = reinterpret_cast<uint8_t*>(log);
    std::memset(bytes + LOG_JOURNAL_FIELDS, 0, LOG_HEADER_SIZE - LOG_JOURNAL_FIELDS);
    log->endOfData = end;
    if (DWORD error = WriteFileAt(file, 8, bytes + 8, LOG_HEADER_SIZE - 8)) return LogFileError(md, error);
    if (DWORD error = FlushFile(file)) return LogFileError(md, error);
    if (DWORD error = TruncateFile(file, end)) return LogFileError(md, error);
    return 0;
}

} // namespace

bool IsSingleLogMagic(const char* magic) {
    return std::memcmp(magic, "QRNL", 4) == 0;
}

bool IsNumberedLogMagic(const char* magic) {
    return std::memcmp(magic, "QRNO", 4) == 0;
}

std::u16string SingleLogPath(const MetaData* md) {
    std::u16string path = md->folder;
    path += md->baseName;
    path += u".qsl";
    return path;
}

std::u16string NumberedLogPath(const MetaData* md, uint16_t number) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string path = md->folder;
    path += md->baseName;
    path += u'.';
    for (int shift = 12; shift >= 0; shift -= 4) path += digits[(number >> shift) & 0xF];
    path += u".qsl";
    return path;
}

uint64_t LogFileError(MetaData* md, DWORD code) {
    return FormatWindowsError(md, code, md->baseName, u".qsl");
}

uint32_t LogMinimumBlock(const LogFileHeader_tag& log) {
    return IsNumberedLogMagic(log.magic) ? LOG_NUMBERED_MINIMUM : LOG_SINGLE_MINIMUM;
}

LogFileHeader_tag NewLogFileHeader(const char* magic, uint16_t number) {
    LogFileHeader_tag log{};
    std::memcpy(log.magic, magic, 4);
    log.versionMajor = 1;
    log.fileNumber = number;
    log.endOfData = LOG_HEADER_SIZE;
    return log;
}

uint64_t LogCreationUnfinished(MetaData* md, HANDLE file, bool cyclical, uint16_t number, bool* unfinished) {
    *unfinished = false;
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return LogFileError(md, error);
    if (size > LOG_HEADER_SIZE) return 0;
    const LogFileHeader_tag fresh = NewLogFileHeader(cyclical ? "QRNO" : "QRNL", number);
    const auto* want = reinterpret_cast<const uint8_t*>(&fresh);
    uint8_t found[LOG_HEADER_SIZE] = {};
    if (size != 0)
        if (DWORD error = ReadFileAt(file, 0, found, static_cast<uint32_t>(size))) return LogFileError(md, error);
    bool whole = size == LOG_HEADER_SIZE;
    for (uint64_t i = 0; i < size; ++i) {
        if (found[i] != 0 && found[i] != want[i]) return 0; // bytes no creation writes: damage
        whole = whole && found[i] == want[i];
    }
    *unfinished = !whole;
    return 0;
}

uint64_t ReadExistingLogHeader(MetaData* md, HANDLE file, bool cyclical, uint16_t number, LogFileHeader_tag* log,
                               bool mayRecover, bool* unfinished) {
    *unfinished = false;
    const uint64_t r = ReadLogFileHeader(md, file, log, mayRecover);
    if (r == 0) return 0;
    bool never = false;
    if (uint64_t e = LogCreationUnfinished(md, file, cyclical, number, &never)) return e;
    if (!never) return r; // its text stands
    md->FreeErrorText();
    *unfinished = true;
    return 0;
}

uint64_t ReadLogFileHeader(MetaData* md, HANDLE file, LogFileHeader_tag* log, bool mayRecover) {
    if (DWORD error = ReadFileAt(file, 0, log, LOG_HEADER_SIZE)) return LogFileError(md, error);
    if (!IsSingleLogMagic(log->magic) && !IsNumberedLogMagic(log->magic)) return Corrupt(md);
    if (log->versionMajor != 1 || log->versionMinor != 0)
        return FormatEngineError(md, ENGINE_LOG_VERSION, nullptr, nullptr, log->versionMajor, log->versionMinor);
    if (log->journalNewEnd != 0) {
        if (!mayRecover) return FormatEngineError(md, ENGINE_TRANSACTION_NEEDED);
        if (uint64_t r = RecoverLogFile(md, file, log)) return r;
    }
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return LogFileError(md, error);
    return CleanLogHeaderIsSound(*log, size) ? 0 : Corrupt(md);
}

uint64_t ReadLogIndexPage(MetaData* md, HANDLE file, uint64_t offset, uint64_t endOfData, LogIndexPage* page) {
    if (offset < LOG_HEADER_SIZE || offset > endOfData || endOfData - offset < LOG_PAGE_SIZE) return Corrupt(md);
    if (DWORD error = ReadFileAt(file, offset, page, LOG_PAGE_SIZE)) return LogFileError(md, error);
    if ((page->tag != LOG_TAG_INTERNAL && page->tag != LOG_TAG_LEAF) || page->count > LOG_PAGE_KEYS ||
        page->allocated < LOG_PAGE_SIZE || (page->allocated & 7) != 0 || page->allocated > endOfData - offset)
        return Corrupt(md);
    return 0;
}

uint64_t SearchLogIndex(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint32_t transaction,
                        uint64_t* position) {
    *position = 0;
    uint64_t at = log.indexRoot;
    if (at == 0) return 0;
    LogIndexPage page;
    for (uint32_t depth = 0;; ++depth) {
        if (depth == LOG_MAX_DEPTH) return Corrupt(md);
        if (uint64_t r = ReadLogIndexPage(md, file, at, log.endOfData, &page)) return r;
        const uint32_t j = KeysAtOrBelow(page, transaction);
        if (page.tag == LOG_TAG_LEAF) {
            if (j > 0 && page.keys[j - 1] == transaction) *position = page.values[j - 1];
            return 0;
        }
        at = page.values[j];
    }
}

uint64_t ReadLogBlockHead(MetaData* md, HANDLE file, uint64_t offset, uint64_t endOfData, LogBlockHeader_tag* head) {
    if (offset < LOG_HEADER_SIZE || offset > endOfData || endOfData - offset < LOG_BLOCK_HEAD) return Corrupt(md);
    if (DWORD error = ReadFileAt(file, offset, head, LOG_BLOCK_HEAD)) return LogFileError(md, error);
    if (!IsSingleLogMagic(head->magic) || head->length < LOG_BLOCK_HEAD || (head->length & 7) != 0 ||
        head->length > endOfData - offset)
        return Corrupt(md);
    return 0;
}

uint64_t LogBlockChecksum(MetaData* md, HANDLE file, uint64_t offset, uint64_t length, uint64_t* checksum) {
    uint64_t sum = 0;
    uint8_t buffer[PIECE];
    for (uint64_t at = LOG_BLOCK_HEAD; at < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(PIECE, length - at));
        if (DWORD error = ReadFileAt(file, offset + at, buffer, n)) return LogFileError(md, error);
        XorChecksum64(sum, buffer, n, 0); // pieces are multiples of 8
        at += n;
    }
    *checksum = sum;
    return 0;
}

uint64_t LogBlockComplete(MetaData* md, HANDLE file, uint64_t offset, const LogBlockHeader_tag& head,
                          bool* complete) {
    *complete = false;
    if (head.entryCount == 0 || head.versionMajor != ENGINE_VERSION_MAJOR || head.versionMinor != ENGINE_VERSION_MINOR)
        return 0;
    uint64_t checksum = 0;
    if (uint64_t r = LogBlockChecksum(md, file, offset, head.length, &checksum)) return r;
    *complete = checksum == head.checksum;
    return 0;
}

uint64_t ReadLogEntryHead(MetaData* md, HANDLE file, uint64_t offset, uint64_t blockEnd, uint32_t idBytes,
                          LogEntryHead* head, uint64_t* next) {
    *next = 0;
    if (offset > blockEnd || blockEnd - offset < LOG_ENTRY_HEAD) return FormatEngineError(md, ENGINE_CORRUPT_LOG_ENTRY);
    if (DWORD error = ReadFileAt(file, offset, head, LOG_ENTRY_HEAD)) return LogFileError(md, error);
    const uint64_t room = blockEnd - offset - LOG_ENTRY_HEAD;
    if (head->length > room) return FormatEngineError(md, ENGINE_CORRUPT_LOG_ENTRY);
    if (std::memcmp(head->magic, "QRND", 4) == 0) {
        if (idBytes == 0) return 0;
        if (head->word > (room - head->length) / idBytes) return FormatEngineError(md, ENGINE_CORRUPT_LOG_ENTRY);
        *next = offset + LOG_ENTRY_HEAD + head->word * idBytes + head->length;
        return 0;
    }
    *next = offset + LOG_ENTRY_HEAD + head->length;
    return 0;
}

void CloseFoundLog(MetaData* md, HANDLE file) {
    if (file != INVALID_HANDLE_VALUE && file != md->logFile) CloseHandle(file);
}

uint64_t RecoverCurrentLogFile(MetaData* md, const ControlFileHeader& header) {
    // Only the current file takes reservations and removals, so only it can hold an armed
    // journal; a file that does not exist has nothing to recover.
    const bool cyclical = (header.flags & CONTROL_CYCLICAL_LOGGING) != 0;
    const std::u16string path = cyclical ? NumberedLogPath(md, header.cyclicalCurrMax) : SingleLogPath(md);
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    HANDLE file = INVALID_HANDLE_VALUE;
    const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file, md->controlFile);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    if (error) return FormatWindowsError(md, error, path.c_str());
    LogFileHeader_tag log{};
    bool unfinished = false; // then written anew by the first commit
    const uint64_t r = ReadExistingLogHeader(md, file, cyclical, header.cyclicalCurrMax, &log, true, &unfinished);
    CloseHandle(file);
    return r;
}

// Searches the numbered files from the newest to the oldest, or the single log.
uint64_t FindTransactionInLog(MetaData* md, ControlFileHeader* header, uint32_t transaction, LogFileHeader_tag* log,
                              HANDLE* file, uint64_t* position) {
    *position = 0;
    *file = INVALID_HANDLE_VALUE;
    if (header->magic[0] == 0)
        if (DWORD error = ReadFileAt(md->controlFile, 0, header, 32)) return md->ControlFileError(error);
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    const bool mayRecover = md->memberSlotOffset != 0;
    if ((header->flags & CONTROL_CYCLICAL_LOGGING) == 0) {
        if (md->logFile == INVALID_HANDLE_VALUE) {
            const std::u16string path = SingleLogPath(md);
            const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &md->logFile, md->controlFile);
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
            if (error) return FormatWindowsError(md, error, path.c_str());
        }
        bool unfinished = false;
        if (uint64_t r = ReadExistingLogHeader(md, md->logFile, false, 0, log, mayRecover, &unfinished)) return r;
        if (unfinished) return 0;
        if (uint64_t r = SearchLogIndex(md, md->logFile, *log, transaction, position)) return r;
        *file = md->logFile;
        return 0;
    }
    std::vector<uint64_t>* missing = md->missingLogFiles;
    for (uint16_t number = header->cyclicalCurrMax;; --number) {
        const uint64_t bit = uint64_t{1} << (number % 64);
        if (missing && ((*missing)[number / 64] & bit)) {
            if (number == header->cyclicalCurrMin) return 0;
            continue;
        }
        const std::u16string path = NumberedLogPath(md, number);
        HANDLE handle = INVALID_HANDLE_VALUE;
        const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &handle, md->controlFile);
        if (missing && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) (*missing)[number / 64] |= bit;
        if (error == 0) {
            bool unfinished = false;
            uint64_t r = ReadExistingLogHeader(md, handle, true, number, log, mayRecover, &unfinished);
            if (r == 0 && !unfinished) r = SearchLogIndex(md, handle, *log, transaction, position);
            if (r != 0 || *position != 0) {
                if (r == 0) *file = handle;
                else CloseHandle(handle);
                return r;
            }
            CloseHandle(handle);
        } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return FormatWindowsError(md, error, path.c_str());
        }
        if (number == header->cyclicalCurrMin) return 0;
    }
}

// Opens the side log at path and reads its header (the caller holds the log mutex): *handle
// INVALID_HANDLE_VALUE when there is no such file, else the caller's to close.
static uint64_t OpenSideLog(MetaData* md, const std::u16string& path, HANDLE* handle, LogFileHeader_tag* log) {
    *handle = INVALID_HANDLE_VALUE;
    HANDLE opened = INVALID_HANDLE_VALUE;
    const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &opened, md->controlFile);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    // A name the data-file rules refuse (another user's file, a link, a folder) is no side log
    // of this database: it holds none of its blocks.  (A block that must wait there is refused
    // when it is written.)
    if (error == ERROR_ACCESS_DENIED) return 0;
    if (error) return FormatWindowsError(md, error, path.c_str());
    bool unfinished = false;
    uint64_t r = ReadExistingLogHeader(md, opened, false, 0, log, md->memberSlotOffset != 0, &unfinished);
    if (r == 0 && !unfinished && !IsSingleLogMagic(log->magic)) r = Corrupt(md);
    if (r || unfinished) {
        CloseHandle(opened);
        return r;
    }
    *handle = opened;
    return 0;
}

uint64_t FindSideLogBlock(MetaData* md, LogFileHeader_tag* log, HANDLE* file, uint64_t* position, bool* exists,
                          uint32_t transaction) {
    *position = 0;
    *file = INVALID_HANDLE_VALUE;
    if (exists) *exists = false;
    const std::u16string path = SingleLogPath(md);
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const uint64_t opened = OpenSideLog(md, path, &handle, log);
    if (exists) *exists = handle != INVALID_HANDLE_VALUE || opened != 0;
    if (handle == INVALID_HANDLE_VALUE) return opened;
    const uint64_t r = SearchLogIndex(md, handle, *log, transaction, position);
    if (r == 0 && *position != 0) {
        *file = handle;
        return 0;
    }
    *position = 0;
    CloseHandle(handle);
    return r;
}

uint64_t DeleteEmptySideLog(MetaData* md) {
    const std::u16string path = SingleLogPath(md);
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, md->logMutex, LOG_WAIT)) return r;
    HANDLE handle = INVALID_HANDLE_VALUE;
    LogFileHeader_tag log{};
    if (uint64_t r = OpenSideLog(md, path, &handle, &log)) return r;
    if (handle == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(handle);
    if (log.indexRoot == 0) DeleteFileW(path.c_str());
    return 0;
}
