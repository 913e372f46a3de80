// Transaction log files: the single log "<base>.qsl" ("QRNL") and the numbered files
// "<base>.<nnnn>.qsl" ("QRNO") of cyclical logging; layouts in format/logfile_format.h.
//
// Contract of the log code (the functions below):
// - Every change of a log file's structure (transaction index pages, free blocks, end of data)
//   is one journaled update under the log mutex: the journal records are appended past the data
//   and flushed, then header bytes 32..111 arm the update and are flushed, then the pages, the
//   block head and the free-block headers are written in place and flushed, then the header is
//   disarmed (bytes 32..111 zero, new root / first free / end of data) and flushed, and the file
//   is cut at the new end.  ReadLogFileHeader with recovery finishes (checksum matches, journal
//   whole) or undoes (anything else) an update that was cut short.
// - Flush orders: journal records before the arming header; a block's entries before its head
//   bytes 8..31 (commit and the table-level writers alike); the head before the lock on block
//   offset 24 is given up.  A commit that reserves its block fills it inside the reservation's
//   update (LogBlockFill): the entries go out with the pages in place, the head with the
//   disarmed header (the order and its argument: table/commit.cpp).  A torn or lost sector
//   therefore never leaves an armed header with a short journal, nor a complete-looking head
//   over missing entries.
// - Index descents follow at most LOG_MAX_DEPTH pages; deeper, a page of another tag, a count
//   above 25 or a child outside the data is CORRUPT_LOG.  Free chains are loaded strictly
//   ascending (core/freespace.h), so a cycle is CORRUPT_FREE_SPACE.
// - Readers of a block head that another process is writing get ERROR_LOCK_VIOLATION (33) from
//   the lock at block offset 24 and retry; a block with entry count 0 is reserved and not
//   written.
// - A commit holds the lock on block offset 24 inside its reservation's update, so the writer
//   that died in an update may still hold it when the next holder of the log mutex rolls the
//   update forward: a process's robust mutex is given up as it starts to end, its file locks
//   only when its files close a moment later.  The roll-forward's write of the block head, and
//   a commit's lock of a block it was just given, wait for such a lock (WhileDeadWriterLocks).
// - Handles: MetaData::logFile is the current log (the single log or the numbered file
//   CYCLICAL_CURR_MAX); FindTransactionInLog opens numbered files of its own for a search,
//   which its caller closes (CloseFoundLog).
#pragma once

#include "core/metadata.h"
#include "format/logfile_format.h"

#include <cstdint>
#include <string>
#include <vector>

class Table;
struct LogEntryView;

// What a commit writes into the block it reserves, inside the reservation's update and under
// the log mutex: Body once the pages and the block head (entry count 0) are written in place and
// before the flush that makes them durable (the entries and the zero fill); Head after that
// flush and before the disarmed file header is written, whose flush then carries the complete
// head as well.  A failure of either ends the update where it stands, armed: the next update
// or open rolls it forward, which leaves the block reserved with entry count 0.  A fill takes
// no mutex: whatever needs a table mutex (the entries, the stamps) is done before the log mutex
// is taken, as a member that holds a table mutex may wait for the log mutex (the order of the
// database's mutexes: table/commit.cpp).
struct LogBlockFill {
    virtual uint64_t Body(uint64_t position, uint64_t length) = 0;
    virtual uint64_t Head() = 0;

protected:
    ~LogBlockFill() = default;
};

constexpr uint32_t LOG_MAX_DEPTH = 32;
constexpr DWORD LOG_WAIT = 600000;

// Test hook: called each time WhileDeadWriterLocks meets the lock, before it waits.  Production
// code never sets it.
namespace log_test {
extern void (*deadWriterLock)();
}

// Repeats step (a write or a lock over a block head whose lock can only be held by a writer
// that died, see above) while it fails with Windows code 33: at once 150 times, then every
// 10 ms, about 5 s in all; its last answer otherwise.
template <typename Step> DWORD WhileDeadWriterLocks(Step step) {
    for (int attempt = 1;; ++attempt) {
        const DWORD error = step();
        if (error != ERROR_LOCK_VIOLATION || attempt == 650) return error;
        if (log_test::deadWriterLock) log_test::deadWriterLock();
        Sleep(attempt <= 150 ? 0 : 10);
    }
}

// "QRNL" / "QRNO".
bool IsSingleLogMagic(const char* magic);
bool IsNumberedLogMagic(const char* magic);

// The single log's path ("%s%s%s": folder, base name, ".qsl") and a numbered file's
// ("%s%s.%04x%s").
std::u16string SingleLogPath(const MetaData* md);
std::u16string NumberedLogPath(const MetaData* md, uint16_t number);

// A Windows failure on a log file, named by the base name and ".qsl".
uint64_t LogFileError(MetaData* md, DWORD code);

// The minimum block size of the log a header belongs to (320 single, 32 numbered).
uint32_t LogMinimumBlock(const LogFileHeader_tag& log);

// Reads one index page (320 bytes at offset) and checks its tag and count: CORRUPT_LOG
// otherwise.
uint64_t ReadLogIndexPage(MetaData* md, HANDLE file, uint64_t offset, uint64_t endOfData, LogIndexPage* page);

// Searches the transaction index of a log file for the newest block of a transaction:
// *position is its offset, 0 when the number is not in the index.
uint64_t SearchLogIndex(MetaData* md, HANDLE file, const LogFileHeader_tag& log, uint32_t transaction,
                        uint64_t* position);

// Reads the 32-byte head of the block at offset.  ERROR_LOCK_VIOLATION (33, with ".qsl") while
// the block's writer holds its lock; CORRUPT_LOG when it is no block head (magic, length not a
// multiple of 8 or below 32, or past the end of data).
uint64_t ReadLogBlockHead(MetaData* md, HANDLE file, uint64_t offset, uint64_t endOfData, LogBlockHeader_tag* head);

// The XOR-64 of block bytes 32 .. length - 1, read in pieces of 4096 bytes.
uint64_t LogBlockChecksum(MetaData* md, HANDLE file, uint64_t offset, uint64_t length, uint64_t* checksum);

// Whether the block is complete: entry count above 0, the engine's version and the checksum
// matching.  A failed read is returned.
uint64_t LogBlockComplete(MetaData* md, HANDLE file, uint64_t offset, const LogBlockHeader_tag& head,
                          bool* complete);

// Reads the entry head at offset inside a block ending at blockEnd; CORRUPT_LOG_ENTRY when the
// head or the entry's body (for "QRND": deleted IDs of idBytes each and then the records part)
// does not end inside the block.  *next is where the next entry begins.  For a "QRND" entry
// whose table's ID width is not known yet, idBytes 0 checks only the records part and leaves
// *next 0 (call again with the width).
uint64_t ReadLogEntryHead(MetaData* md, HANDLE file, uint64_t offset, uint64_t blockEnd, uint32_t idBytes,
                          LogEntryHead* head, uint64_t* next);

// Finishes or undoes a structure update of the current log file (the single log or the
// numbered file CYCLICAL_CURR_MAX) that a dead writer left armed; the caller recovers the
// database alone (a missing file is nothing to do).
uint64_t RecoverCurrentLogFile(MetaData* md, const ControlFileHeader& header);
// Reads and checks a log file's header; with mayRecover an interrupted structure update is
// finished or undone (without: TRANSACTION_NEEDED).  CORRUPT_LOG for a bad magic, an end of
// data past the file, or an index root or first free block past the end of data;
// LOG_FILE_VERSION for another version.
uint64_t ReadLogFileHeader(MetaData* md, HANDLE file, LogFileHeader_tag* log, bool mayRecover);
// A new file's header: zeros, the magic, version 1.0, the file number, end of data 112.
LogFileHeader_tag NewLogFileHeader(const char* magic, uint16_t number);
// Whether a log file is one whose creation never finished: a process that created it ended (or
// the power went) before its new header was flushed, so it holds at most a header's size, and
// each byte either zero or the byte of the new header of its form and number, without being that
// whole header.  Such a file holds no block (a log's first page lies past its header) and nothing
// was ever entered in it, so nothing committed depends on it: readers take it as absent and
// OpenLogFile writes its header anew.  Any other byte is damage.  Creation and that rewrite hold
// the log mutex, so a reader that holds it meets such a file only after its creator's end.
uint64_t LogCreationUnfinished(MetaData* md, HANDLE file, bool cyclical, uint16_t number, bool* unfinished);
// ReadLogFileHeader, where a file whose creation never finished answers 0 with *unfinished set
// (and no error text); its header is then not read.
uint64_t ReadExistingLogHeader(MetaData* md, HANDLE file, bool cyclical, uint16_t number, LogFileHeader_tag* log,
                               bool mayRecover, bool* unfinished);
// Finds the newest block of a transaction (numbered files newest first, or the single
// log), under the log mutex; *position 0 when none.  *logFile is the record's own handle
// or a numbered file's handle for the caller to close (CloseFoundLog); none is left open
// when nothing was found.  Reads the control header's first 32 bytes into *header when
// its magic is empty.
uint64_t FindTransactionInLog(MetaData* md, ControlFileHeader* header, uint32_t transaction, LogFileHeader_tag* log,
                              HANDLE* logFile, uint64_t* position);
// Under cyclical logging, the side log: the single log file, which then holds only the blocks
// whose entries wait for damaged tables: the exclusive member's (number 1) and those of shared
// members whose waiting entries fit no commit mark (their own numbers; table/logreplay.h).
// Finds its newest block of the number under the log mutex: *position 0 when none (or no such
// file; *exists says whether the file is there), else *file is a handle of its own for the
// caller to close (CloseFoundLog).
uint64_t FindSideLogBlock(MetaData* md, LogFileHeader_tag* log, HANDLE* file, uint64_t* position,
                          bool* exists = nullptr, uint32_t transaction = 1);
// Deletes the side log when it holds no block of any number (under the log mutex).
uint64_t DeleteEmptySideLog(MetaData* md);
// Writes a complete block of the number holding count entries (length bytes) into the side
// log, created when missing: reserved (one journaled update, entry count 0), then the entries
// and the zero fill (flush), then the head with its count and checksum (flush).  A stop leaves
// the block reserved with count 0, which the next writer (or the recovery) removes.  The
// newest block of the number, when it holds these entries already, is kept instead of a new
// one (a recovery repeated after a stop).  *position and *head: the block as it stands.
uint64_t WriteSideLogBlock(MetaData* md, uint32_t transaction, const uint8_t* entries, uint64_t length,
                           uint32_t count, uint64_t* position, LogBlockHeader_tag* head);

// Makes logFile the current log (creating it, or rolling over to the next numbered file
// by size and age) and returns its header; updates CYCLICAL_CURR_MIN/MAX in *header and in
// the control file.  The caller holds the database mutex.
uint64_t RollLogFile(MetaData* md, ControlFileHeader* header, LogFileHeader_tag* log);
// Reserves a block of *length bytes (rounded up and returned) for a transaction, enters it
// in the index and writes its head with entry count 0.  requested: 0 to let the log place
// it, else the offset where it must land (68 otherwise).  With a fill (above) the block is
// written inside the update.  The caller holds the log mutex.
uint64_t ReserveLogBlock(MetaData* md, HANDLE logFile, LogFileHeader_tag* log, uint32_t transaction, uint64_t* length,
                         uint64_t* position, LogBlockHeader_tag* head, uint64_t requested,
                         LogBlockFill* fill = nullptr);
// Removes the newest block of the transaction from the current log file (log mutex taken
// here); 33 when there is none.
uint64_t RemoveLogTransaction(MetaData* md, uint32_t transaction);
// The same in the given single log file (the side log of cyclical logging: table/logreplay.h).
uint64_t RemoveLogTransactionIn(MetaData* md, HANDLE file, uint32_t transaction);

// Rewrites the newest block of a transaction in the single log, at position, as one
// journaled update (log mutex taken here): the block keeps its place, length and number and
// holds count entries (length bytes, a part of its own entries) and zeros up to its length,
// with its checksum.  The update's page records cover the block exactly (single-log blocks
// are at least a page record long), so a crash leaves the old block or the new one, never a
// mix (table/logreplay.cpp: the replay that applied the other entries).  NO_LOG_ENTRY when
// the newest block of the number is not at position.
uint64_t RewriteLogBlock(MetaData* md, uint32_t transaction, uint64_t position, const uint8_t* entries,
                         uint64_t length, uint32_t count);
uint64_t RewriteLogBlockIn(MetaData* md, HANDLE file, uint32_t transaction, uint64_t position,
                           const uint8_t* entries, uint64_t length, uint32_t count);

// Opens the single log (cyclical false) or a numbered file, creating it with a new header when
// it is missing or its creation never finished (rewrite: creates or reuses it and writes a new
// header over its start), under the log mutex: the header is flushed before the mutex is given
// up, so the file is never seen half made by a holder of the mutex while its creator lives.  A
// numbered file that cannot be created is ERROR_FILE_NOT_FOUND (2) with its path; another magic
// is CORRUPT_LOG.
uint64_t OpenLogFile(MetaData* md, bool cyclical, uint16_t number, bool rewrite, HANDLE* file, LogFileHeader_tag* log);

// Starts the numbered file CYCLICAL_CURR_MAX + 1 as a roll does: deletes the files last written
// before the age limit from CYCLICAL_CURR_MIN on (a young file stops the deleting; a missing
// file is skipped, and so is a missing folder unless strictOpen), deletes the next number's
// file when the numbers wrapped onto CYCLICAL_CURR_MIN, writes a new "QRNO" header at the start
// of the file (created when missing), and writes CYCLICAL_CURR_MIN and CYCLICAL_CURR_MAX to
// *header and to control-file offset 28.  *file is the new file's handle.  With mayStay: when
// the numbers wrapped onto a file that holds a block a dead member's recovery still needs (one
// waiting for a damaged table may wait for long), no file is started: *file is the current
// file CYCLICAL_CURR_MAX, which takes the blocks past its size limit.
uint64_t StartNumberedLogFile(MetaData* md, ControlFileHeader* header, bool strictOpen, HANDLE* file,
                              LogFileHeader_tag* log, bool mayStay = false);

// Checks the entries of a block body (length bytes, count entries) before anything of it is
// applied, as log/logentries.h describes, opening the tables of table-data entries to learn
// their ID widths (wait: an open takes the database mutex).  0; the failure of an open;
// CORRUPT_LOG_ENTRY, or UNCLASSIFIED for an unknown magic, with its message.  With damage, a
// table whose open answers its own corruption code is noted there instead of failing the check
// (table/logreplay.h).
struct ReplayDamage;
uint64_t CheckLogBlockEntries(MetaData* md, Table** root, const uint8_t* body, uint64_t length, uint32_t count,
                              bool wait, std::vector<LogEntryView>* entries, ReplayDamage* damage = nullptr);

// Closes a handle FindTransactionInLog returned when it is not the record's own log handle.
void CloseFoundLog(MetaData* md, HANDLE file);
