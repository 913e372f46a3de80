// File reads and writes of the engine.
#include "core/fileio.h"
#include "core/keptreads.h"
#include "core/shortlock.h"
#include "platform/overlapped.h"

#include <mutex>
#include <unordered_map>

namespace {

// Handles that wrote, each with the number of its writes since its last flush (0: it flushed
// everything it wrote).  An entry stays when its count falls to 0, so that the handle's next
// write allocates nothing; the entries are as many as the handle values ever written through.
ShortLock unflushedMutex;
std::unordered_map<HANDLE, uint64_t>& Unflushed() {
    static auto* handles = new std::unordered_map<HANDLE, uint64_t>; // never destroyed: used until exit
    return *handles;
}

// The entry that the last look-up found (under unflushedMutex): entries are never removed and
// keep their place, and a handle's writes and flushes come in runs.
struct UnflushedMemo {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t* count = nullptr;
} lastUnflushed;

// The count of the handle, made 0 when it is new (unflushedMutex held).
uint64_t& UnflushedOf(HANDLE file) {
    if (lastUnflushed.file != file) lastUnflushed = {file, &Unflushed()[file]};
    return *lastUnflushed.count;
}

constexpr uint64_t FILE_PIECE = 0x40000000; // 1 GiB
uint64_t piece = FILE_PIECE;

// The result of a failed transfer: the last error, with 0 and 87 reported as 38.
DWORD FailedTransfer() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS || error == ERROR_INVALID_PARAMETER ? ERROR_HANDLE_EOF : error;
}

} // namespace

void NoteUnflushedWrite(HANDLE file) {
    const std::lock_guard<ShortLock> lock(unflushedMutex);
    ++UnflushedOf(file);
}

uint64_t UnflushedWrites(HANDLE file) {
    const std::lock_guard<ShortLock> lock(unflushedMutex);
    if (lastUnflushed.file == file) return *lastUnflushed.count;
    const auto it = Unflushed().find(file);
    return it == Unflushed().end() ? 0 : it->second;
}

void NoteFlushed(HANDLE file, uint64_t seen) {
    const std::lock_guard<ShortLock> lock(unflushedMutex);
    uint64_t* count = lastUnflushed.file == file ? lastUnflushed.count : nullptr;
    if (!count) {
        const auto it = Unflushed().find(file);
        if (it == Unflushed().end()) return;
        count = &it->second;
    }
    *count = *count <= seen ? 0 : *count - seen;
}

namespace engine_test {
void SetFilePieceSize(uint64_t bytes) {
    piece = bytes == 0 ? FILE_PIECE : bytes;
}
} // namespace engine_test

DWORD ReadFileBlock(HANDLE file, void* buffer, uint32_t count, DWORD* bytesRead) {
    SettleKeptPosition(file);
    DWORD done = 0;
    const BOOL ok = ReadFile(file, buffer, count, &done, nullptr);
    if (bytesRead) *bytesRead = done;
    if (!ok) return FailedTransfer();
    return done == count ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

namespace {

// A positioned transfer's OVERLAPPED (platform/overlapped.h).
OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Before a positioned transfer: the offset as a seek would take it, and no position owed.
bool Positioned(HANDLE file, uint64_t offset) {
    if (offset > uint64_t{INT64_MAX}) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    ForgetKeptPosition(file);
    return true;
}

// A transfer of 0 bytes at an offset: the seek alone.
DWORD SeekOnly(HANDLE file, uint64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? ERROR_NEGATIVE_SEEK : error;
}

// The pieces of ReadFileFully, at the file position (offset < 0) or from offset on.
// A short piece that the system reported as successful is a short transfer (ERROR_HANDLE_EOF),
// whatever the thread's last error still holds.
DWORD ReadAllPieces(HANDLE file, void* buffer, int64_t count, int64_t offset, uint64_t* bytesRead) {
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    DWORD result = ERROR_SUCCESS;
    while (count > 0) {
        const DWORD want = static_cast<DWORD>(static_cast<uint64_t>(count) > piece ? piece : count);
        DWORD done = 0;
        OVERLAPPED at = At(static_cast<uint64_t>(offset) + total);
        const BOOL ok = ReadFile(file, cursor, want, &done, offset < 0 ? nullptr : &at);
        total += done;
        if (!ok) {
            result = FailedTransfer();
            break;
        }
        if (done != want) {
            result = ERROR_HANDLE_EOF;
            break;
        }
        cursor += done;
        count -= done;
    }
    if (bytesRead) *bytesRead = total;
    return result;
}

} // namespace

DWORD ReadFileFully(HANDLE file, void* buffer, int64_t count, uint64_t* bytesRead) {
    SettleKeptPosition(file);
    return ReadAllPieces(file, buffer, count, -1, bytesRead);
}

DWORD ReadFileFullyAt(HANDLE file, uint64_t offset, void* buffer, int64_t count) {
    if (!Positioned(file, offset)) return ERROR_NEGATIVE_SEEK;
    if (count <= 0) return SeekOnly(file, offset);
    return ReadAllPieces(file, buffer, count, static_cast<int64_t>(offset), nullptr);
}

DWORD ReadFileBlockAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!Positioned(file, offset)) return ERROR_NEGATIVE_SEEK;
    if (count == 0) return SeekOnly(file, offset);
    DWORD done = 0;
    OVERLAPPED at = At(offset);
    const BOOL ok = ReadFile(file, buffer, count, &done, &at);
    if (bytesRead) *bytesRead = done;
    if (!ok) return FailedTransfer();
    return done == count ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

namespace {

// The thread's open write group: its handle and whether its counted write has begun.
struct OpenGroup {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool open = false;
    bool begun = false;
    CountedWrite counted;
};
// Default thread-local model: an initial-exec variable would put the library's whole
// thread-local block (some 3.5 KB) in the static block that a library loaded with dlopen (the
// automation server, a script's native library) must find room in, and there is none.
thread_local OpenGroup group;

// The thread's group: one look at the thread-local word per transfer, whose steps take the
// reference (out of line, so that the compiler keeps the address instead of asking the dynamic
// linker for it again at every use).
[[gnu::noinline]] OpenGroup& Group() {
    return group;
}

} // namespace

WriteGroup::WriteGroup(HANDLE file) {
    OpenGroup& g = Group();
    if (g.open) return;
    g = OpenGroup{};
    g.file = file;
    g.open = true;
    owner_ = true;
}

WriteGroup::~WriteGroup() {
    if (!owner_) return;
    OpenGroup& g = Group();
    const OpenGroup ended = g;
    g = OpenGroup{};
    if (ended.begun) EndCountedWrite(ended.file, ended.counted);
}

namespace {

// Whether the thread's group g holds the writes of the handle.
bool InGroup(const OpenGroup& g, HANDLE file) {
    return g.open && g.file == file;
}

// The counted write of a write through the handle: its own, or the group's (begun with its
// first write, ended with the group).  forgetPosition: a positioned write, which forgets the
// position the handle owes.  g: the thread's group.
CountedWrite BeginWrite(OpenGroup& g, HANDLE file, bool forgetPosition = false) {
    if (!InGroup(g, file)) return BeginKeptWrite(file, forgetPosition, true);
    if (!g.begun) {
        g.counted = BeginKeptWrite(file, forgetPosition, true);
        g.begun = true;
    } else if (forgetPosition) {
        BeginKeptWrite(file, true, false);
    }
    return CountedWrite{};
}

} // namespace

CountedWrite BeginGroupedWrite(HANDLE file) {
    return BeginWrite(Group(), file);
}

namespace {

// At the file position (offset < 0) or from offset on.
DWORD WriteAllPieces(HANDLE file, const void* buffer, int64_t count, int64_t offset = -1) {
    const uint8_t* cursor = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const DWORD want = static_cast<DWORD>(static_cast<uint64_t>(count) > piece ? piece : count);
        DWORD done = 0;
        OVERLAPPED at = At(static_cast<uint64_t>(offset) + (cursor - static_cast<const uint8_t*>(buffer)));
        const BOOL ok = WriteFile(file, cursor, want, &done, offset < 0 ? nullptr : &at);
        NoteUnflushedWrite(file); // also a failed or short write may have changed the file
        if (!ok) {
            const DWORD error = GetLastError();
            return error == ERROR_SUCCESS ? ERROR_HANDLE_EOF : error;
        }
        if (done != want) return ERROR_HANDLE_EOF;
        cursor += done;
        count -= done;
    }
    return ERROR_SUCCESS;
}

} // namespace

namespace {

// The write of WriteFileFully (positioned false: at the file position, which is `at` when the
// caller knows it, else -1) and of WriteFileFullyAt (positioned: at `at`).
DWORD WriteKeptInStep(HANDLE file, const void* buffer, int64_t count, int64_t at, bool positioned) {
    // Reads kept across calls (core/keptreads.h) follow the write: in step when it succeeds.
    LARGE_INTEGER position{};
    position.QuadPart = at;
    const bool kept = count > 0 && KeptReadsArmed();
    if (kept && at < 0 && !SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT)) position.QuadPart = -1;
    // A memory file's counter tells every process's kept reads of it that it changes.
    OpenGroup& g = Group();
    const CountedWrite counted = count > 0 ? BeginWrite(g, file, positioned) : CountedWrite{};
    const DWORD error = WriteAllPieces(file, buffer, count, positioned ? at : -1);
    EndKeptWrite(file, position.QuadPart, buffer, kept ? static_cast<uint64_t>(count) : 0, error == ERROR_SUCCESS,
                 counted);
    return error;
}

} // namespace

DWORD WriteFileFully(HANDLE file, const void* buffer, int64_t count, int64_t at) {
    SettleKeptPosition(file);
    return WriteKeptInStep(file, buffer, count, at, false);
}

DWORD WriteFileFullyAt(HANDLE file, uint64_t offset, const void* buffer, int64_t count) {
    if (offset > uint64_t{INT64_MAX}) return ERROR_NEGATIVE_SEEK;
    if (count <= 0) return Positioned(file, offset) ? SeekOnly(file, offset) : ERROR_NEGATIVE_SEEK;
    return WriteKeptInStep(file, buffer, count, static_cast<int64_t>(offset), true); // forgets the owed position
}

DWORD WriteFileGatherFully(HANDLE file, const FILE_WRITE_SEGMENT* segments, uint32_t count, int64_t at) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += segments[i].length;
    if (total == 0) return ERROR_SUCCESS;
    if (count == 1) return WriteFileFully(file, segments[0].buffer, segments[0].length, at);
    SettleKeptPosition(file);
    LARGE_INTEGER position{};
    position.QuadPart = at;
    const bool kept = KeptReadsArmed();
    if (kept && at < 0 && !SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT)) position.QuadPart = -1;
    OpenGroup& g = Group();
    const CountedWrite counted = BeginWrite(g, file);
    DWORD error = ERROR_SUCCESS;
    if (total <= piece) {
        DWORD done = 0;
        const BOOL ok = WriteFileGathered(file, segments, count, &done);
        NoteUnflushedWrite(file); // also a failed or short write may have changed the file
        if (!ok) {
            error = GetLastError();
            if (error == ERROR_SUCCESS) error = ERROR_HANDLE_EOF;
        } else if (done != total) {
            error = ERROR_HANDLE_EOF;
        }
    } else {
        for (uint32_t i = 0; i < count && !error; ++i) error = WriteAllPieces(file, segments[i].buffer, segments[i].length);
    }
    // Reads kept across calls follow the write: in step when it succeeded.
    if (kept)
        EndKeptGatherWrite(file, position.QuadPart, segments, count, error == ERROR_SUCCESS, counted);
    else
        EndCountedWrite(file, counted);
    return error;
}

namespace {

uint64_t PieceBytes(const FILE_WRITE_PIECE& p) {
    uint64_t total = 0;
    for (DWORD i = 0; i < p.count; ++i) total += p.segments[i].length;
    return total;
}

// A piece alone, as WriteFileGatherAt makes it.
DWORD WritePieceAlone(HANDLE file, const FILE_WRITE_PIECE& p) {
    if (p.count == 1) return WriteFileFullyAt(file, p.offset, p.segments[0].buffer, p.segments[0].length);
    if (!Positioned(file, p.offset)) return ERROR_NEGATIVE_SEEK;
    if (DWORD error = SeekOnly(file, p.offset)) return error;
    return WriteFileGatherFully(file, p.segments, p.count, static_cast<int64_t>(p.offset));
}

} // namespace

DWORD WriteFilePiecesAt(HANDLE file, const FILE_WRITE_PIECE* pieces, uint32_t count) {
    uint64_t total = 0;
    bool alone = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t bytes = PieceBytes(pieces[i]);
        alone = alone || bytes > piece || pieces[i].offset > uint64_t{INT64_MAX};
        total += bytes;
    }
    if (alone) {
        for (uint32_t i = 0; i < count; ++i)
            if (DWORD error = WritePieceAlone(file, pieces[i])) return error;
        return ERROR_SUCCESS;
    }
    // Reads kept across calls (core/keptreads.h) follow the writes made; a memory file's counter
    // tells every process's kept reads of it that it changes.
    OpenGroup& g = Group();
    const CountedWrite counted = total > 0 ? BeginWrite(g, file, true) : CountedWrite{};
    if (total == 0) ForgetKeptPosition(file);
    DWORD written = 0;
    DWORD error = ERROR_SUCCESS;
    if (!WriteFilePieces(file, pieces, count, &written)) {
        error = GetLastError();
        if (error == ERROR_SUCCESS) error = ERROR_HANDLE_EOF;
    }
    if (total > 0) NoteUnflushedWrite(file); // also a failed or short write may have changed the file
    EndKeptPiecesWrite(file, pieces, KeptReadsArmed() ? count : 0, written, counted);
    return error;
}
