// Database files and named mutexes.
#include "core/dbfiles.h"
#include "core/check.h"
#include "core/fileio.h"
#include "core/keptreads.h"
#include "core/radixsort.h"
#include "platform/lockcheck.h"
#include "platform/sharedfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD OPEN_ATTEMPTS = 10;

// A table's files (".qst", ".qsi", ".qsm"): every write of theirs moves the file's change
// counter (core/keptreads.h), whatever opened them, so that what other processes keep of them
// follows also the changes made outside the counted change sections (object stamps, pending
// records).
bool CountsItsWrites(const char16_t* path) {
    const std::u16string_view name(path);
    return name.ends_with(u".qst") || name.ends_with(u".qsi") || name.ends_with(u".qsm");
}
constexpr DWORD TRUNCATE_ATTEMPTS = 11;
// The aligned blocks that a small read of an armed handle brings and keeps (core/keptreads.h).
constexpr uint32_t KEPT_BLOCK = 4096;

DWORD LastErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? fallback : error;
}

// Creates (or opens) the mutex of one logical name, not initially owned.
DWORD CreateNamedMutex(const std::u16string& name, HANDLE* mutex) {
    // Processes of every user meet on these mutexes; the platform refuses an object under
    // the name that a user other than the database's owner could have planted.
    *mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    return *mutex ? ERROR_SUCCESS : LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
}

} // namespace

DWORD OpenDataFile(const char16_t* path, DWORD disposition, HANDLE* handle, HANDLE reference) {
    if (reference == INVALID_HANDLE_VALUE) reference = nullptr;
    for (DWORD attempt = 1;; ++attempt) {
        *handle = CreateSharedFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, reference);
        if (*handle != INVALID_HANDLE_VALUE) {
            // Locks in the file's shared table where it can serve, kernel locks otherwise.
            UseFileLockTable(*handle);
            if (CountsItsWrites(path)) CountWritesOf(*handle);
            return ERROR_SUCCESS;
        }
        const DWORD error = LastErrorOr(ERROR_INVALID_HANDLE);
        if (error != ERROR_SHARING_VIOLATION || attempt == OPEN_ATTEMPTS) return error;
        Sleep(0);
    }
}

DWORD OpenDataFile(const char16_t* path, DWORD disposition, HANDLE* handle) {
    return OpenDataFile(path, disposition, handle, nullptr);
}

std::u16string GlobalMutexName(const char16_t* path) {
    // The path itself, unchanged: replacing its separators would give two paths one name.
    return u"Global\\" + std::u16string(path);
}

DWORD CreateGlobalMutexPair(const char16_t* path, HANDLE* databaseMutex, HANDLE* secondMutex) {
    *databaseMutex = *secondMutex = nullptr;
    std::u16string name;
    try {
        name = GlobalMutexName(path);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (DWORD error = CreateNamedMutex(name, databaseMutex)) return error;
    name.back() = u'2';
    return CreateNamedMutex(name, secondMutex);
}

DWORD CreateGlobalMutex(const char16_t* path, HANDLE* mutex) {
    *mutex = nullptr;
    try {
        return CreateNamedMutex(GlobalMutexName(path), mutex);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD SeekFile(HANDLE file, uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    ForgetKeptPosition(file);
    return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) ? ERROR_SUCCESS
                                                                 : LastErrorOr(ERROR_NEGATIVE_SEEK);
}

void CloseDataFile(HANDLE file) {
    ForgetKeptReads(file);
    CloseHandle(file);
}

DWORD TruncateFile(HANDLE file, uint64_t size) {
    if (DWORD error = SeekFile(file, size)) return error;
    for (DWORD attempt = 1;; ++attempt) {
        // Inside the thread's write group of the handle, a step of the group's counted write.
        const CountedWrite counted = BeginGroupedWrite(file);
        const BOOL ok = SetEndOfFile(file);
        NoteUnflushedWrite(file);
        // The bytes below the new end stay as they are: what is kept of them stays, with the
        // size, while nothing else changes the file (the tables' own cuts, every commit that
        // shrinks the records end).
        if (ok)
            NoteKeptCut(file, size);
        else
            NoteKeptWrite(file, size, ~0ull - size);
        EndCountedWrite(file, counted);
        if (ok) return ERROR_SUCCESS;
        const DWORD error = LastErrorOr(ERROR_INVALID_HANDLE);
        if (error != ERROR_USER_MAPPED_FILE || attempt == TRUNCATE_ATTEMPTS) return error;
        Sleep(0);
    }
}

DWORD TrimDeadTail(HANDLE file, uint64_t end) {
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return error;
    return size > end + DEAD_TAIL_BYTES ? TruncateFile(file, end) : ERROR_SUCCESS;
}

namespace {

// A small read of an armed handle comes with the aligned block around it, which is kept: the
// neighbouring object-ID entries, records and pages are then read from memory.  False when
// the block did not hold the bytes or is not to be read (core/keptreads.h, KeepsBlocksOf):
// the caller then reads them on their own.
bool ReadKeptBlock(HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
    if (count >= KEPT_BLOCK / 2) return false;
    const uint64_t start = offset & ~uint64_t{KEPT_BLOCK - 1};
    const uint32_t span = offset + count - start > KEPT_BLOCK ? 2 * KEPT_BLOCK : KEPT_BLOCK;
    if (!KeepsBlocksOf(file, offset, count, start, span)) return false;
    uint8_t block[2 * KEPT_BLOCK];
    DWORD done = 0;
    const DWORD error = ReadFileBlockAt(file, start, block, span, &done);
    if (error != 0 && error != ERROR_HANDLE_EOF) return false;
    if (done == 0) return false;
    KeepRead(file, start, block, done);
    if (error) KeepSize(file, start + done);
    if (start + done < offset + count) return false;
    std::memcpy(buffer, block + (offset - start), count);
    // The position the read would leave: owed (moved there before the next transfer at it).
    return OweKeptPosition(file, offset + count) || SeekFile(file, offset + count) == 0;
}

} // namespace

void KeepWritten(HANDLE file, uint64_t offset, const void* bytes, uint32_t count) {
    if (count <= KEPT_WRITTEN_BYTES) KeepOwnWrite(file, offset, bytes, count);
}

DWORD ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
    if (FindKeptRead(file, offset, buffer, count)) return ERROR_SUCCESS; // the position is owed
    if (ReadKeptBlock(file, offset, buffer, count)) return 0;
    const DWORD error = ReadFileFullyAt(file, offset, buffer, count);
    if (!error) KeepRead(file, offset, buffer, count);
    return error;
}

DWORD ReadFileAtMost(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* done) {
    *done = 0;
    if (FindKeptRead(file, offset, buffer, count, done)) return *done == count ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
    if (ReadKeptBlock(file, offset, buffer, count)) {
        *done = count;
        return ERROR_SUCCESS;
    }
    const DWORD error = ReadFileBlockAt(file, offset, buffer, count, done);
    if (error == ERROR_SUCCESS || (error == ERROR_HANDLE_EOF && *done != 0)) {
        KeepRead(file, offset, buffer, *done);
        if (error) KeepSize(file, offset + *done); // a short read ends at the end of the file
    }
    return error;
}

DWORD SpanReader::Read(uint64_t offset, void* buffer, uint32_t count) {
    const bool onward = offset >= next_ && offset - next_ < SPAN_READ_GAP;
    next_ = offset + count;
    if (!Holds(offset, count)) {
        if (!onward || count >= SPAN_READ_BYTES) { // out of order: the reads kept across calls serve
            size_ = 0;
            return ReadFileAt(file_, offset, buffer, count);
        }
        size_ = size_ == 0 ? SPAN_READ_FIRST : std::min(2 * size_, SPAN_READ_BYTES);
        span_.ResizeUnfilled(size_);
        DWORD done = 0;
        const DWORD error = ReadFileBlockAt(file_, offset, span_.data(), size_, &done);
        span_.ResizeUnfilled(error == ERROR_SUCCESS || error == ERROR_HANDLE_EOF ? done : 0);
        start_ = offset;
        if (!Holds(offset, count)) return ReadFileAt(file_, offset, buffer, count);
    }
    std::memcpy(buffer, span_.data() + (offset - start_), count);
    return ERROR_SUCCESS;
}

DWORD OrderedPieces::Get(size_t i, const uint8_t** bytes) {
    ENGINE_ASSERT(i < count_ && i >= first_);
    if (i >= end_)
        if (DWORD error = Load(i)) return error;
    *bytes = bytes_.data() + at_[i - first_];
    return ERROR_SUCCESS;
}

DWORD OrderedPieces::Load(size_t first) {
    uint64_t total = 0;
    size_t end = first;
    while (end < count_ && (end == first || total + pieces_[end].count <= PIECE_BATCH_BYTES))
        total += pieces_[end++].count;
    const size_t n = end - first;
    // The file order sorts copies of the pieces with their place in the batch, not indices into
    // pieces_: a walk in no order of the file would otherwise compare through random look-ups.
    struct Placed {
        uint64_t offset;
        uint32_t count;
        uint32_t k; // the piece's place in the batch
    };
    // Every list below is filled whole before it is read: none is cleared first.
    SmallVector<Placed, 16> order; // a small batch (most are of one piece) makes no allocation
    try {
        order.ResizeUnfilled(n);
        at_.ResizeUnfilled(n);
        bytes_.ResizeUnfilled(total);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    uint64_t at = 0;
    for (size_t k = 0; k < n; ++k) {
        const Piece& piece = pieces_[first + k];
        order[k] = {piece.offset, piece.count, static_cast<uint32_t>(k)};
        at_[k] = at;
        at += piece.count;
    }
    SortByKey(order.data(), n, [](const Placed& p) { return p.offset; });
    first_ = end_ = first; // nothing loaded until every read is done
    for (size_t i = 0; i < n; ++i) {
        const Placed& piece = order[i];
        uint8_t* to = bytes_.data() + at_[piece.k];
        if (DWORD error = n == 1 ? ReadFileAt(file_, piece.offset, to, piece.count)
                                 : reader_.Read(piece.offset, to, piece.count))
            return error;
    }
    end_ = end;
    return ERROR_SUCCESS;
}

DWORD WriteFileAt(HANDLE file, uint64_t offset, const void* buffer, uint32_t count) {
    return WriteFileFullyAt(file, offset, buffer, count);
}

DWORD WriteFileGatherAt(HANDLE file, uint64_t offset, const FILE_WRITE_SEGMENT* segments, uint32_t count) {
    if (DWORD error = SeekFile(file, offset)) return error;
    return WriteFileGatherFully(file, segments, count, static_cast<int64_t>(offset));
}

DWORD FileSize(HANDLE file, uint64_t* size) {
    if (FindKeptSize(file, size)) return ERROR_SUCCESS;
    LARGE_INTEGER value;
    if (!GetFileSizeEx(file, &value)) return LastErrorOr(ERROR_INVALID_HANDLE);
    *size = static_cast<uint64_t>(value.QuadPart);
    KeepSize(file, *size);
    return ERROR_SUCCESS;
}

DWORD FlushFile(HANDLE file) {
    const uint64_t unflushed = UnflushedWrites(file);
    if (!FlushFileBuffers(file)) return LastErrorOr(ERROR_INVALID_HANDLE);
    NoteFlushed(file, unflushed);
    return ERROR_SUCCESS;
}

DWORD FlushOwnWrites(HANDLE file) {
    const uint64_t unflushed = UnflushedWrites(file);
    if (unflushed == 0) return ERROR_SUCCESS; // this handle wrote nothing since its last flush
    if (!FlushFileBuffers(file)) return LastErrorOr(ERROR_INVALID_HANDLE);
    NoteFlushed(file, unflushed);
    return ERROR_SUCCESS;
}

DWORD LockRange(HANDLE file, uint64_t offset, uint32_t length) {
    return LockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), length, 0)
               ? ERROR_SUCCESS
               : LastErrorOr(ERROR_LOCK_VIOLATION);
}

DWORD UnlockRange(HANDLE file, uint64_t offset, uint32_t length) {
    return UnlockFile(file, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), length, 0)
               ? ERROR_SUCCESS
               : LastErrorOr(ERROR_NOT_LOCKED);
}
