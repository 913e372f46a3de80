// The files and named mutexes of a database.
//
// Every database file is opened for reading and writing and shared for reading and writing
// with every process on the machine; processes meet on global named mutexes whose names are
// derived from file paths: "Global\" followed by the full path as it is (so that distinct paths
// never share a name; "/d/a_b.qsc" and "/d/a/b.qsc" are two databases).  The database mutex and the second (first-opener) mutex are named from the control
// file's path, the second with its last character replaced by '2'; the log mutex is named from
// the control file's path with its last character replaced by 'l' (".qsc" becomes ".qsl").
//
// All routines return a Windows error code, 0 for success, and format no message.
#pragma once

#include "core/fileio.h"
#include "core/smallvector.h"
#include "platform/winapi.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Opens or creates a database file (CREATE_NEW, OPEN_EXISTING or OPEN_ALWAYS) for reading and
// writing, shared for reading and writing, for random access; a sharing violation is retried
// (10 attempts in all, yielding between them).  *handle is INVALID_HANDLE_VALUE on failure.
// Every write through a handle of a table, index or memory file (".qst", ".qsi", ".qsm") moves
// the file's change counter (core/keptreads.h, CountWritesOf); such handles are closed with
// CloseDataFile.
//
// A database's folder may be one that other users write too, so its file names are opened as
// platform/sharedfile.h says: a link at the name is not followed and anything else but a regular
// file (a FIFO) is not opened, neither waiting, both answering ERROR_ACCESS_DENIED (5); a file
// is made only where no name exists.  `reference` is the database's control file:
// the files of the database get its mode and group, and an existing one is used only when no
// one can write it who cannot write the control file (else ERROR_ACCESS_DENIED, the file left
// as it is).  Without a reference (the control file itself; INVALID_HANDLE_VALUE) a file is
// made with 0666 minus the umask and taken whoever owns it.
DWORD OpenDataFile(const char16_t* path, DWORD disposition, HANDLE* handle, HANDLE reference);
DWORD OpenDataFile(const char16_t* path, DWORD disposition, HANDLE* handle);

// The database mutex and the second mutex of a control file's path.  When the second cannot be
// created the first stays in *databaseMutex for the caller to close.
DWORD CreateGlobalMutexPair(const char16_t* path, HANDLE* databaseMutex, HANDLE* secondMutex);

// The named mutex of one file path (the log mutex, a table mutex).
DWORD CreateGlobalMutex(const char16_t* path, HANDLE* mutex);

// The logical name of a path's mutex: "Global\" + the path.
std::u16string GlobalMutexName(const char16_t* path);

// Closes a table's file: forgets the reads kept for the handle and its mark of counted writes
// (core/keptreads.h) first.
void CloseDataFile(HANDLE file);

// Sets the end of the file at size; retried while a mapped section prevents it (11 attempts).
DWORD TruncateFile(HANDLE file, uint64_t size);

// The bytes past a file's live end that an update leaves in place instead of cutting them off.
constexpr uint64_t DEAD_TAIL_BYTES = uint64_t{1} << 20;

// After an update of a file whose format lets dead bytes lie past its live end (the index file,
// the memory file and the log files): cuts the file at `end` only when more than DEAD_TAIL_BYTES lie past it.  An unchanged file size keeps the flushes of the next updates free of metadata
// commits, and the dead bytes stay bounded whoever left them.
DWORD TrimDeadTail(HANDLE file, uint64_t end);

// Positioned transfers and byte-range locks of the engine's files.  The transfers move exactly
// count bytes or fail (ERROR_HANDLE_EOF (38) for a short transfer, ERROR_LOCK_VIOLATION (33)
// over a range another handle has locked).
DWORD SeekFile(HANDLE file, uint64_t offset);
DWORD ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count);
// One read of up to count bytes (SeekFile and ReadFileBlock): *done bytes came; ERROR_HANDLE_EOF
// (38) when the file ended before count.
DWORD ReadFileAtMost(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* done);
DWORD WriteFileAt(HANDLE file, uint64_t offset, const void* buffer, uint32_t count);
// The segments' bytes one after another from offset (WriteFileGatherFully).
DWORD WriteFileGatherAt(HANDLE file, uint64_t offset, const FILE_WRITE_SEGMENT* segments, uint32_t count);
DWORD FileSize(HANDLE file, uint64_t* size);
// Keeps count bytes (at most KEPT_WRITTEN_BYTES) that a write through the armed handle just put
// at offset, for the reads that follow (core/keptreads.h): joined to the kept bytes before them
// in their aligned block, whose entry grows (nothing is kept when those are not kept), so that
// no short entry beside the block's hides it.
constexpr uint32_t KEPT_WRITTEN_BYTES = 16 * 1024;
void KeepWritten(HANDLE file, uint64_t offset, const void* bytes, uint32_t count);

// Reads of many small pieces of one file in a walk that mostly goes onward (the records of a
// commit, one after another): a piece that begins at most SPAN_READ_GAP bytes past the end of
// the piece before comes from a span read past the reads kept across calls (core/keptreads.h),
// whose blocks are not filled with bytes that only this walk reads; the span grows from
// SPAN_READ_FIRST to SPAN_READ_BYTES while the walk goes on.  Any other piece, and one that a
// span read does not reach (it failed over another handle's lock, or the file ended), is read
// alone (ReadFileAt).  The caller holds what keeps other writers of the file away and does not
// write it between its reads, so a span holds the bytes that single reads would give.
constexpr uint32_t SPAN_READ_FIRST = 8 * 1024;
constexpr uint32_t SPAN_READ_BYTES = 256 * 1024;
constexpr uint32_t SPAN_READ_GAP = 4 * 1024;
class SpanReader {
public:
    explicit SpanReader(HANDLE file) : file_(file) {}
    DWORD Read(uint64_t offset, void* buffer, uint32_t count);

private:
    bool Holds(uint64_t offset, uint32_t count) const {
        return offset >= start_ && offset - start_ <= span_.size() && span_.size() - (offset - start_) >= count;
    }

    HANDLE file_;
    uint64_t next_ = 0;  // the end of the piece read last
    uint32_t size_ = 0;  // of the last span read, 0 after a piece out of order
    uint64_t start_ = 0; // the span holds [start_, start_ + span_.size())
    SmallVector<uint8_t, 1> span_; // filled by its reads, never cleared first
};

// Pieces of one file that a walk takes in an order of its own (the records of a commit by object
// ID) while they lie in the file in another (records written in any order of ID): the pieces are
// loaded a batch at a time, a batch being the next pieces of the walk up to PIECE_BATCH_BYTES
// (at least one), read in file order through a SpanReader into memory, and handed out in the
// walk's order.  A batch of one piece is read alone (the reads kept across calls serve it).  The
// same conditions hold as for SpanReader.
constexpr uint64_t PIECE_BATCH_BYTES = uint64_t{16} << 20;
class OrderedPieces {
public:
    struct Piece {
        uint64_t offset;
        uint32_t count;
    };
    // pieces: count pieces in the walk's order, which the caller keeps unchanged while the
    // object lives.
    OrderedPieces(HANDLE file, const Piece* pieces, size_t count)
        : file_(file), reader_(file), pieces_(pieces), count_(count) {}
    // The bytes of piece i, valid until the next call: pieces are asked for in ascending i.
    DWORD Get(size_t i, const uint8_t** bytes);
    size_t Count() const { return count_; }

private:
    DWORD Load(size_t first);

    HANDLE file_;
    SpanReader reader_;
    const Piece* pieces_;
    size_t count_;
    size_t first_ = 0, end_ = 0;     // the loaded batch: pieces [first_, end_)
    SmallVector<uint64_t, 16> at_;   // where piece first_ + k lies in bytes_
    SmallVector<uint8_t, 512> bytes_; // a small batch (a commit of one object) stays inline
};

// Flushes the file, whoever wrote what it holds (recovery finishes what a dead process wrote).
DWORD FlushFile(HANDLE file);
// Flushes what this handle wrote: a handle without unflushed writes (core/fileio.h) is not
// flushed again and answers success.  The commit path flushes its own writes with it, in the
// order its journals need, and so issues no flush where nothing was written since the last.
DWORD FlushOwnWrites(HANDLE file);
DWORD LockRange(HANDLE file, uint64_t offset, uint32_t length);
DWORD UnlockRange(HANDLE file, uint64_t offset, uint32_t length);
