// Replication: CQuarnix::WaitNextCommit reads the numbered log files of a database that runs
// with cyclical logging (the primary) block by block, waiting for new commits;
// CQuarnix::AppendTransaction writes such a block into another database's log (the replica) at
// the same file number and offset and replays it there.  The replica's numbered files thereby
// become a copy of the primary's, block for block; the offset check of every append keeps them so.
//
// WaitNextCommit runs without a transaction and holds the primary's log mutex only while it reads
// the file header (and, with a buffer, the block head); it scans blocks without it and meets a
// commit in progress as the lock violation of its block lock (ERROR_LOCK_VIOLATION (33)), which
// it waits out by retrying the whole attempt until the deadline (WAIT_TIMEOUT (258)).  A head
// found with entry count 0 without the mutex is read again under it before it counts as empty:
// a table-level writer fills its block under the mutex after reserving it.  Scans step from
// item to item by the first 8 bytes of each (block, index page, free block); a length of 0 or
// below 20 stops them with CORRUPT_LOG.
//
// AppendTransaction runs in the replica's exclusive transaction.  The block is outside input:
// its length field must equal the length argument and its transaction number the number
// argument (CORRUPT_LOG_ENTRY), its version must be the engine's (WRONG_VERSION), its checksum
// must match (CORRUPT_LOG_ENTRY), and its entries are checked as the replay checks them before
// anything is written.
// Replication mark (the first 8 bytes of the replica's member-slot table): {number, 0} from the
// start, {number, 1} from just before the block's bytes are written until its replay succeeded,
// then {0, 0}.  Nobody locks it, so a replica that dies meanwhile looks like a dead member in
// the middle of a commit: the next begin or sole open replays the block (or, when the block is
// incomplete, purges the number) and clears the mark.
// Order of an append: mark {number, 0}; the numbered file (the next one started when needed);
// the block reserved at the given offset (BAD_LOG_POSITION and LOG_ID_IN_USE change nothing);
// the control file flushed (the mark durable before any stamp, so that a dropped append's
// stamps are found by the recovery of its mark, which clears them); the block's objects stamped
// with the number in their table files (the replay's mark of a change not yet applied); mark
// {number, 1}; the block's bytes; flush control file and log; replay; mark {0, 0}.
#include "core/checksum.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/deadline.h"
#include "core/frame.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "log/logentries.h"
#include "log/listjournal.h"
#include "log/logfile.h"
#include "table/calls.h"
#include "table/logreplay.h"
#include "table/tablelist.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD LOG_WRITER_WAIT = 30000;
constexpr DWORD TABLE_WAIT = 600000;
constexpr uint32_t NO_POSITION = 0xFFFFFFFF;
constexpr uint64_t SCAN_SHORTEST = 20; // a free block's header; every item of a log file is longer
constexpr uint32_t LARGEST_PIECE = 0x40000000;
// An attempt that meets a commit in progress or a busy log mutex.
constexpr uint64_t RETRY = WindowsResult(ERROR_LOCK_VIOLATION);

bool IsRetry(uint64_t result) {
    return result != 0 && ResultCode(result) == ERROR_LOCK_VIOLATION;
}

// Sleep before the n-th retry (from 1).
DWORD RetrySleep(uint64_t n) {
    return n <= 50 ? 0 : n <= 250 ? 10 : n <= 2500 ? 25 : 50;
}

uint64_t Corrupt(MetaData* md) {
    return FormatEngineError(md, ENGINE_CORRUPT_LOG);
}

// The scan position after the item at `at` whose first 8 bytes are `length`.
uint64_t Step(MetaData* md, uint64_t at, uint64_t length, uint64_t end, uint64_t* next) {
    if (length < SCAN_SHORTEST) return Corrupt(md);
    *next = length > end - at ? end : at + length;
    return 0;
}

// Reads `length` bytes of a file in pieces that one read can take.
DWORD ReadLong(HANDLE file, uint64_t offset, uint8_t* to, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(LARGEST_PIECE, length - done));
        if (DWORD error = ReadFileAt(file, offset + done, to + done, n)) return error;
        done += n;
    }
    return 0;
}

DWORD WriteLong(HANDLE file, uint64_t offset, const uint8_t* from, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(LARGEST_PIECE, length - done));
        if (DWORD error = WriteFileAt(file, offset + done, from + done, n)) return error;
        done += n;
    }
    return 0;
}

uint64_t BodyChecksum(const uint8_t* block, uint64_t length) {
    uint64_t sum = 0;
    XorChecksum64(sum, block + LOG_BLOCK_HEAD, length - LOG_BLOCK_HEAD, 0);
    return sum;
}

// ----- WaitNextCommit -------------------------------------------------------------------------

class CommitWait {
public:
    CommitWait(MetaData* md, unsigned* number, long long* offset, unsigned* transaction, long long* length,
               uint8_t* buffer)
        : md_(md), number_(number), offset_(offset), transaction_(transaction), length_(length), buffer_(buffer) {}
    CommitWait(const CommitWait&) = delete;
    CommitWait& operator=(const CommitWait&) = delete;
    ~CommitWait() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }

    uint64_t Run(uint32_t timeout);

private:
    uint64_t Attempt();
    uint64_t Open(uint32_t number);
    uint64_t NextBlock();
    uint64_t ReadBlock(MutexGuard& guard);
    uint64_t NewestBlock();
    uint64_t FirstBlock();
    uint64_t Settle(uint64_t at, LogBlockHeader_tag* head, uint32_t bytes);
    uint64_t Intact(uint64_t at, bool* intact, LogBlockHeader_tag* head);
    // Zeroes what the caller's buffer holds of a block head.
    void ZeroHead(long long given) {
        if (given > 0) std::memset(buffer_, 0, static_cast<size_t>(std::min<long long>(given, LOG_BLOCK_HEAD)));
    }
    uint64_t TooSmall(long long given, uint64_t needed) {
        ZeroHead(given);
        *length_ = static_cast<long long>(needed);
        return FormatWindowsError(md_, ERROR_INSUFFICIENT_BUFFER, nullptr, nullptr, given,
                                  static_cast<int64_t>(needed));
    }

    MetaData* md_;
    unsigned* number_;
    long long* offset_;
    unsigned* transaction_;
    long long* length_;
    uint8_t* buffer_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint32_t opened_ = NO_POSITION; // the number of file_
    ControlFileHeader control_{};
    LogFileHeader_tag log_{};
};

uint64_t CommitWait::Run(uint32_t timeout) {
    const Deadline deadline(timeout);
    for (uint64_t n = 1;; ++n) {
        const uint64_t r = Attempt();
        if (!IsRetry(r)) return r;
        if (deadline.Passed()) return FormatWindowsError(md_, WAIT_TIMEOUT);
        md_->FreeErrorText();
        Sleep(RetrySleep(n));
    }
}

uint64_t CommitWait::Open(uint32_t number) {
    if (file_ != INVALID_HANDLE_VALUE && opened_ == number) return 0;
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    opened_ = NO_POSITION;
    if (number > 0xFFFF) return FormatWindowsError(md_, ERROR_FILE_NOT_FOUND);
    const std::u16string path = NumberedLogPath(md_, static_cast<uint16_t>(number));
    if (DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file_, md_->controlFile)) {
        file_ = INVALID_HANDLE_VALUE;
        return FormatWindowsError(md_, error, path.c_str());
    }
    opened_ = number;
    return 0;
}

uint64_t CommitWait::Attempt() {
    if (DWORD error = ReadFileAt(md_->controlFile, 0, &control_, 32)) return md_->ControlFileError(error);
    const uint32_t number =
        *number_ != NO_POSITION ? *number_ : buffer_ ? control_.cyclicalCurrMin : control_.cyclicalCurrMax;
    if (uint64_t r = Open(number)) return r;
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md_, md_->logMutex, LOG_WRITER_WAIT))
        return IsWindowsResult(r, WAIT_TIMEOUT) ? RETRY : r;
    if (uint64_t r = ReadLogFileHeader(md_, file_, &log_, true)) {
        // The first writer creates the first file and then writes its header, outside the log
        // mutex: a file shorter than its header is not there yet, as a missing one.
        if (!IsWindowsResult(r, ERROR_HANDLE_EOF)) return r;
        md_->FreeErrorText();
        return FormatWindowsError(md_, ERROR_FILE_NOT_FOUND, NumberedLogPath(md_, static_cast<uint16_t>(number)).c_str());
    }
    if (*number_ != NO_POSITION && buffer_) return ReadBlock(guard);
    guard.Release();
    if (*number_ != NO_POSITION) return NextBlock();
    return buffer_ ? FirstBlock() : NewestBlock();
}

// A head read without the log mutex that shows a reserved, unwritten block is read again under
// the mutex: a table-level writer fills its block while it holds the mutex.
uint64_t CommitWait::Settle(uint64_t at, LogBlockHeader_tag* head, uint32_t bytes) {
    if (!IsSingleLogMagic(head->magic) || head->entryCount != 0) return 0;
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md_, md_->logMutex, LOG_WRITER_WAIT))
        return IsWindowsResult(r, WAIT_TIMEOUT) ? RETRY : r;
    if (DWORD error = ReadFileAt(file_, at, head, bytes)) return LogFileError(md_, error);
    return 0;
}

// Waits for the next block after the given position: the first block head past it in this file,
// else the next file from its start.
uint64_t CommitWait::NextBlock() {
    const uint64_t given = static_cast<uint64_t>(*offset_);
    uint64_t at = given ? given : LOG_HEADER_SIZE;
    while (at < log_.endOfData) {
        LogBlockHeader_tag head;
        if (DWORD error = ReadFileAt(file_, at, &head, LOG_BLOCK_HEAD)) return LogFileError(md_, error);
        if (at != given && IsSingleLogMagic(head.magic)) {
            if (head.length < LOG_BLOCK_HEAD) return RETRY;
            *offset_ = static_cast<long long>(at);
            *transaction_ = head.transaction;
            *length_ = static_cast<long long>(head.length);
            return 0;
        }
        if (uint64_t r = Step(md_, at, head.length, log_.endOfData, &at)) return r;
    }
    if (opened_ != control_.cyclicalCurrMax) {
        *number_ = (opened_ + 1) & 0xFFFF;
        *offset_ = 0;
    }
    return RETRY;
}

// Copies the block at the given position (read under the mutex, which the guard holds).
uint64_t CommitWait::ReadBlock(MutexGuard& guard) {
    const uint64_t at = static_cast<uint64_t>(*offset_);
    LogBlockHeader_tag head;
    if (DWORD error = ReadFileAt(file_, at, &head, LOG_BLOCK_HEAD)) return LogFileError(md_, error);
    guard.Release();
    const long long given = *length_;
    if (!IsSingleLogMagic(head.magic) || head.entryCount == 0) {
        // Reserved and never written, or no block at all: handed out as an empty block.
        *length_ = static_cast<long long>(head.length);
        ZeroHead(given);
        return 0;
    }
    if (given < 0 || static_cast<uint64_t>(given) < head.length) return TooSmall(given, head.length);
    *length_ = static_cast<long long>(head.length);
    if (head.length < LOG_BLOCK_HEAD) return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
    std::memcpy(buffer_, &head, LOG_BLOCK_HEAD);
    if (DWORD error = ReadLong(file_, at + LOG_BLOCK_HEAD, buffer_ + LOG_BLOCK_HEAD, head.length - LOG_BLOCK_HEAD))
        return LogFileError(md_, error);
    if (BodyChecksum(buffer_, head.length) != head.checksum) ZeroHead(given);
    return 0;
}

// Whether the block at `at` is whole: its head and the checksum of its body.
uint64_t CommitWait::Intact(uint64_t at, bool* intact, LogBlockHeader_tag* head) {
    *intact = false;
    if (DWORD error = ReadFileAt(file_, at, head, LOG_BLOCK_HEAD)) return LogFileError(md_, error);
    if (!IsSingleLogMagic(head->magic) || head->entryCount == 0 || head->length < LOG_BLOCK_HEAD ||
        head->length > log_.endOfData - at)
        return 0;
    uint64_t checksum = 0;
    if (uint64_t r = LogBlockChecksum(md_, file_, at, head->length, &checksum)) return r;
    *intact = checksum == head->checksum;
    return 0;
}

// The newest complete block of the current file (of the last two written, the newer intact one).
uint64_t CommitWait::NewestBlock() {
    *offset_ = 0;
    uint64_t last[2] = {0, 0}; // the newest and the one before
    for (uint64_t at = LOG_HEADER_SIZE; at < log_.endOfData;) {
        LogBlockHeader_tag head;
        if (DWORD error = ReadFileAt(file_, at, &head, 20)) return LogFileError(md_, error);
        if (uint64_t r = Settle(at, &head, 20)) return r;
        if (IsSingleLogMagic(head.magic) && head.entryCount != 0) {
            last[1] = last[0];
            last[0] = at;
        }
        if (uint64_t r = Step(md_, at, head.length, log_.endOfData, &at)) return r;
    }
    for (uint64_t at : last) {
        if (at == 0) break;
        LogBlockHeader_tag head;
        bool intact = false;
        if (uint64_t r = Intact(at, &intact, &head)) return r;
        if (!intact) continue;
        *number_ = opened_;
        *offset_ = static_cast<long long>(at);
        *transaction_ = head.transaction;
        *length_ = static_cast<long long>(head.length);
        return 0;
    }
    return 0;
}

// The first block of the oldest file, copied.
uint64_t CommitWait::FirstBlock() {
    const long long given = *length_;
    for (uint64_t at = LOG_HEADER_SIZE; at < log_.endOfData;) {
        LogBlockHeader_tag head;
        if (DWORD error = ReadFileAt(file_, at, &head, LOG_BLOCK_HEAD)) return LogFileError(md_, error);
        if (!IsSingleLogMagic(head.magic)) {
            if (uint64_t r = Step(md_, at, head.length, log_.endOfData, &at)) return r;
            continue;
        }
        if (uint64_t r = Settle(at, &head, LOG_BLOCK_HEAD)) return r;
        *number_ = opened_;
        *offset_ = static_cast<long long>(at);
        *transaction_ = head.transaction;
        if (head.entryCount != 0 && (given < 0 || static_cast<uint64_t>(given) < head.length))
            return TooSmall(given, head.length);
        *length_ = static_cast<long long>(head.length);
        if (head.entryCount == 0) {
            // Reserved and never written: only the head, with length 0, as far as it fits.
            head.length = 0;
            if (given > 0) std::memcpy(buffer_, &head, static_cast<size_t>(std::min<long long>(given, LOG_BLOCK_HEAD)));
            return 0;
        }
        if (head.length < LOG_BLOCK_HEAD) return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
        std::memcpy(buffer_, &head, LOG_BLOCK_HEAD);
        if (DWORD error = ReadLong(file_, at + LOG_BLOCK_HEAD, buffer_ + LOG_BLOCK_HEAD, head.length - LOG_BLOCK_HEAD))
            return LogFileError(md_, error);
        if (BodyChecksum(buffer_, head.length) != head.checksum) std::memset(buffer_, 0, 8);
        return 0;
    }
    *offset_ = 0;
    return 0;
}

// ----- AppendTransaction ----------------------------------------------------------------------

class Append {
public:
    Append(MetaData* md, uint32_t number, uint64_t offset, uint32_t transaction, uint64_t length, const uint8_t* buffer)
        : md_(md), number_(number), offset_(offset), transaction_(transaction), length_(length), buffer_(buffer) {}
    Append(const Append&) = delete;
    Append& operator=(const Append&) = delete;
    ~Append() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }

    uint64_t Run();

private:
    uint64_t CheckBlock();
    uint64_t OpenFile();
    uint64_t Stamp(const LogEntryView& entry);
    // The replication mark {number, commit}.
    uint64_t WriteMark(uint32_t number, uint32_t commit);
    uint64_t PositionError() {
        return FormatEngineError(md_, ENGINE_LOG_POSITION, md_->baseName, u".qsl", static_cast<int64_t>(offset_),
                                 number_);
    }

    MetaData* md_;
    uint32_t number_;
    uint64_t offset_;
    uint32_t transaction_;
    uint64_t length_;
    const uint8_t* buffer_; // null, or the block (length_ bytes)
    bool content_ = false;  // a buffer whose length field is not 0
    LogBlockHeader_tag head_{};
    std::vector<LogEntryView> entries_;
    ControlFileHeader control_{};
    HANDLE file_ = INVALID_HANDLE_VALUE;
    LogFileHeader_tag log_{};
};

// The buffer is outside input: it must be a whole block of this engine, with the length and
// number the caller names, whose entries the replay can read.
uint64_t Append::CheckBlock() {
    if (!buffer_) return 0;
    std::memcpy(&head_, buffer_, LOG_BLOCK_HEAD);
    content_ = head_.length != 0;
    if (!content_) return 0;
    if (head_.versionMajor != ENGINE_VERSION_MAJOR || head_.versionMinor != ENGINE_VERSION_MINOR)
        return FormatEngineError(md_, ENGINE_WRONG_VERSION, nullptr, nullptr, head_.versionMajor, head_.versionMinor);
    if (head_.length != length_ || !IsSingleLogMagic(head_.magic) || head_.transaction != transaction_ ||
        BodyChecksum(buffer_, length_) != head_.checksum)
        return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
    const uint64_t r = CheckLogBlockEntries(md_, &md_->openTables, buffer_ + LOG_BLOCK_HEAD, length_ - LOG_BLOCK_HEAD,
                                            head_.entryCount, false, &entries_);
    return IsEngineResult(r, ENGINE_UNCLASSIFIED) ? Corrupt(md_) : r;
}

uint64_t Append::WriteMark(uint32_t number, uint32_t commit) {
    const uint32_t mark[2] = {number, commit};
    if (DWORD error = WriteFileAt(md_->controlFile, control_.memberSlotOffset, mark, 8))
        return md_->ControlFileError(error);
    return 0;
}

// The numbered file of the block: an existing one as it stands; the next number is started as a
// roll starts it, and the current number is created when a new replica has no file yet.
uint64_t Append::OpenFile() {
    if (number_ > 0xFFFF) return FormatWindowsError(md_, ERROR_FILE_NOT_FOUND);
    const uint16_t number = static_cast<uint16_t>(number_);
    const std::u16string path = NumberedLogPath(md_, number);
    const DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file_, md_->controlFile);
    if (error == 0) {
        bool unfinished = false;
        if (uint64_t r = ReadExistingLogHeader(md_, file_, true, number, &log_, true, &unfinished)) return r;
        if (!unfinished) return 0;
        // A creation that never finished: its header is written anew.
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        if (uint64_t r = OpenLogFile(md_, true, number, false, &file_, &log_)) return r;
        return ReadLogFileHeader(md_, file_, &log_, true);
    }
    file_ = INVALID_HANDLE_VALUE;
    if (error != ERROR_FILE_NOT_FOUND) return FormatWindowsError(md_, error, path.c_str());
    if (number == static_cast<uint16_t>(control_.cyclicalCurrMax + 1)) {
        if (uint64_t r = StartNumberedLogFile(md_, &control_, true, &file_, &log_)) return r;
    } else if (number == control_.cyclicalCurrMax) {
        if (uint64_t r = OpenLogFile(md_, true, number, false, &file_, &log_)) return r;
    } else {
        return FormatWindowsError(md_, ERROR_FILE_NOT_FOUND, path.c_str());
    }
    return ReadLogFileHeader(md_, file_, &log_, true);
}

// Writes the block's number into the stamp word of every object the entry deletes or changes:
// the replay's mark of a change that is not in the table file yet.
uint64_t Append::Stamp(const LogEntryView& entry) {
    Table* table = Table::Find(md_->openTables, entry.tableId);
    if (!table) {
        if (uint64_t r = OpenTable(md_, &md_->openTables, entry.tableId, false)) return r;
        table = Table::Find(md_->openTables, entry.tableId);
        if (!table) return FormatEngineError(md_, ENGINE_NO_TABLE);
    }
    MutexGuard mutex;
    if (uint64_t r = mutex.Wait(md_, table->mutex, TABLE_WAIT, table->name, u".qst")) return r;
    TableHeader_tag header{};
    if (uint64_t r = md_->ReadTableFileHeader(table->name, table->tableFile, &header)) return r;
    auto stamp = [&](uint64_t id) -> uint64_t {
        // IDs past the issued ones have no entry yet (the replay adds them).
        if (id == 0 || id > header.objectIdsIssued) return 0;
        if (DWORD error = WriteFileAt(table->tableFile, header.objectIdBase + 12 * id + 8, &transaction_, 4))
            return FormatWindowsError(md_, error, table->name, u".qst");
        return 0;
    };
    const uint8_t* body = buffer_ + LOG_BLOCK_HEAD;
    for (uint64_t i = 0; i < entry.deletedCount; ++i) {
        uint64_t id = 0;
        std::memcpy(&id, body + entry.bodyOffset + i * entry.idWidth, entry.idWidth);
        if (uint64_t r = stamp(id)) return r;
    }
    for (uint64_t at = 0; at < entry.recordsLength;) {
        const uint8_t* record = body + entry.recordsOffset + at;
        uint32_t n = 0;
        uint64_t id = 0;
        std::memcpy(&n, record, 4);
        std::memcpy(&id, record + 6, entry.idWidth);
        if (uint64_t r = stamp(id)) return r;
        at += (uint64_t{n} + 7) & ~uint64_t{3};
    }
    if (DWORD error = FlushFile(table->tableFile)) return FormatWindowsError(md_, error, table->name, u".qst");
    return 0;
}

// A dropped append whose recovery met a damaged table leaves it waiting for the block's
// entries in the replication mark's slot (table/logreplay.h): the block goes first, and the
// mark's slot is the member's until then.  A mended table takes its entries here; while one
// still waits, appends answer its code.
uint64_t RecoverWaitingMark(MetaData* md) {
    std::vector<uint32_t> tables;
    for (const MetaData::DeferredMember& member : md->deferredMembers)
        tables.insert(tables.end(), member.tables.begin(), member.tables.end());
    for (uint32_t id : tables)
        if (uint64_t r = RecoverDeferredMembersOf(md, id)) return r;
    return RefuseWhileMembersWait(md);
}

uint64_t Append::Run() {
    if (uint64_t r = CheckExclusive(md_)) return r;
    if (uint64_t r = CheckLockedRange(md_)) return r;
    if (uint64_t r = RecoverWaitingMark(md_)) return r;
    if (length_ < LOG_BLOCK_HEAD || length_ > (uint64_t{1} << 62)) return FormatEngineError(md_, ENGINE_CORRUPT_LOG_ENTRY);
    if (offset_ < LOG_FIRST_BLOCK || offset_ > (uint64_t{1} << 62)) return PositionError();
    if (uint64_t r = CheckBlock()) return r;
    if (uint64_t r = SyncControlFile(md_, &control_)) return r;
    if (uint64_t r = WriteMark(transaction_, 0)) return r;
    if (uint64_t r = OpenFile()) return r;
    // The place first, so that an append refused here (BAD_LOG_POSITION, LOG_ID_IN_USE) leaves
    // the tables untouched.
    uint64_t length = length_, position = 0;
    LogBlockHeader_tag reserved;
    if (uint64_t r = ReserveLogBlock(md_, file_, &log_, transaction_, &length, &position, &reserved, offset_)) return r;
    if (position != offset_) return PositionError();
    if (!content_) return 0;
    // The mark is durable before the first stamp: a dropped append is found by it, and its
    // recovery clears the stamps of the number.
    if (DWORD error = FlushFile(md_->controlFile)) return md_->ControlFileError(error);
    for (const LogEntryView& entry : entries_)
        if (entry.tableData)
            if (uint64_t r = Stamp(entry)) return r;
    if (uint64_t r = WriteMark(transaction_, 1)) return r;
    if (DWORD error = WriteLong(file_, position + 12, buffer_ + 12, length_ - 12)) return LogFileError(md_, error);
    if (length > length_) {
        const std::vector<uint8_t> zeros(length - length_, 0);
        if (DWORD error = WriteLong(file_, position + length_, zeros.data(), zeros.size()))
            return LogFileError(md_, error);
    }
    if (DWORD error = FlushFile(md_->controlFile)) return md_->ControlFileError(error);
    if (DWORD error = FlushFile(file_)) return LogFileError(md_, error);
    LogBlockHeader_tag head = head_;
    head.length = length;
    if (uint64_t r = ReplayLogBlock(md_, &md_->openTables, file_, head, position, true)) return r;
    // A table change moves the member-slot table behind the grown or shrunk table list (and
    // writes the list over the old mark): the mark is cleared where the slots lie now.
    if (DWORD error = ReadFileAt(md_->controlFile, 16, &control_.memberSlotOffset, 4)) return md_->ControlFileError(error);
    return WriteMark(0, 0);
}

} // namespace

uint64_t calls::WaitNextCommit(MetaData* md, unsigned int* fileNumber, long long* offset,
                               unsigned int* transaction, long long* length, void* buffer,
                               unsigned int timeout) {
    if (!md->DatabaseOpen()) return FormatEngineError(md, ENGINE_NO_TRANSACTION);
    if (!fileNumber || !offset || !transaction || !length) return FormatEngineError(md, ENGINE_INVALID_RANGE);
    // Nothing in this call recovers on behalf of a transaction: the held range is set aside.
    struct HeldRange {
        MetaData* md;
        uint64_t held;
        ~HeldRange() { md->memberSlotOffset = held; }
    } range{md, md->memberSlotOffset};
    md->memberSlotOffset = 0;
    CommitWait wait(md, fileNumber, offset, transaction, length, static_cast<uint8_t*>(buffer));
    return wait.Run(timeout);
}

uint64_t calls::AppendTransaction(MetaData* md, unsigned int fileNumber, long long offset,
                                  unsigned int transaction, long long length, const void* buffer) {
    Append append(md, fileNumber, static_cast<uint64_t>(offset), transaction, static_cast<uint64_t>(length),
                  static_cast<const uint8_t*>(buffer));
    return append.Run();
}
