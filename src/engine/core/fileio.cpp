// File reads and writes of the engine.
#include "core/fileio.h"
#include "core/keptreads.h"
#include "platform/overlapped.h"

#include <mutex>
#include <unordered_map>

namespace {

// Handles with writes not yet flushed, each with the number of its writes since its last
// flush.  A handle that flushed everything it wrote has no entry.
std::mutex unflushedMutex;
std::unordered_map<HANDLE, uint64_t>& Unflushed() {
    static auto* handles = new std::unordered_map<HANDLE, uint64_t>; // never destroyed: used until exit
    return *handles;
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
    const std::lock_guard<std::mutex> lock(unflushedMutex);
    ++Unflushed()[file];
}

uint64_t UnflushedWrites(HANDLE file) {
    const std::lock_guard<std::mutex> lock(unflushedMutex);
    const auto it = Unflushed().find(file);
    return it == Unflushed().end() ? 0 : it->second;
}

void NoteFlushed(HANDLE file, uint64_t seen) {
    const std::lock_guard<std::mutex> lock(unflushedMutex);
    const auto it = Unflushed().find(file);
    if (it == Unflushed().end()) return;
    if (it->second <= seen) Unflushed().erase(it);
    else it->second -= seen;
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

// The thread's open write group: its handle, whether its counted write has begun, and whether
// it wrote anything.
struct OpenGroup {
    HANDLE file = INVALID_HANDLE_VALUE;
    bool open = false;
    bool begun = false;
    bool wrote = false;
    CountedWrite counted;
};
// Default thread-local model: an initial-exec variable would put the library's whole
// thread-local block (some 3.5 KB) in the static block that a library loaded with dlopen (the
// automation server, a script's native library) must find room in, and there is none.
thread_local OpenGroup group;

bool InGroup(HANDLE file) {
    return group.open && group.file == file;
}

} // namespace

WriteGroup::WriteGroup(HANDLE file) {
    if (group.open) return;
    group = OpenGroup{};
    group.file = file;
    group.open = true;
    owner_ = true;
}

WriteGroup::~WriteGroup() {
    if (!owner_) return;
    const OpenGroup ended = group;
    group = OpenGroup{};
    if (ended.wrote) NoteUnflushedWrite(ended.file);
    if (ended.begun) EndCountedWrite(ended.file, ended.counted);
}

namespace {

// The counted write of a write through the handle: its own, or the group's (begun with its
// first write, ended with the group).  forgetPosition: a positioned write, which forgets the
// position the handle owes.
CountedWrite BeginWrite(HANDLE file, bool forgetPosition = false) {
    if (!InGroup(file)) return BeginKeptWrite(file, forgetPosition, true);
    if (!group.begun) {
        group.counted = BeginKeptWrite(file, forgetPosition, true);
        group.begun = true;
    } else if (forgetPosition) {
        BeginKeptWrite(file, true, false);
    }
    return CountedWrite{};
}

void NoteWritten(HANDLE file) {
    if (InGroup(file))
        group.wrote = true;
    else
        NoteUnflushedWrite(file);
}

// At the file position (offset < 0) or from offset on.
DWORD WriteAllPieces(HANDLE file, const void* buffer, int64_t count, int64_t offset = -1) {
    const uint8_t* cursor = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const DWORD want = static_cast<DWORD>(static_cast<uint64_t>(count) > piece ? piece : count);
        DWORD done = 0;
        OVERLAPPED at = At(static_cast<uint64_t>(offset) + (cursor - static_cast<const uint8_t*>(buffer)));
        const BOOL ok = WriteFile(file, cursor, want, &done, offset < 0 ? nullptr : &at);
        NoteWritten(file); // also a failed or short write may have changed the file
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
    const CountedWrite counted = count > 0 ? BeginWrite(file, positioned) : CountedWrite{};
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
    const CountedWrite counted = BeginWrite(file);
    DWORD error = ERROR_SUCCESS;
    if (total <= piece) {
        DWORD done = 0;
        const BOOL ok = WriteFileGathered(file, segments, count, &done);
        NoteWritten(file); // also a failed or short write may have changed the file
        if (!ok) {
            error = GetLastError();
            if (error == ERROR_SUCCESS) error = ERROR_HANDLE_EOF;
        } else if (done != total) {
            error = ERROR_HANDLE_EOF;
        }
    } else {
        for (uint32_t i = 0; i < count && !error; ++i) error = WriteAllPieces(file, segments[i].buffer, segments[i].length);
    }
    if (kept) {
        if (position.QuadPart < 0) {
            NoteKeptWrite(file, 0, ~0ull); // where it wrote is unknown
        } else if (error) {
            NoteKeptWrite(file, static_cast<uint64_t>(position.QuadPart), total);
        } else {
            uint64_t offset = static_cast<uint64_t>(position.QuadPart);
            for (uint32_t i = 0; i < count; offset += segments[i].length, ++i)
                if (segments[i].length) PatchKeptWrite(file, offset, segments[i].buffer, segments[i].length);
        }
    }
    EndCountedWrite(file, counted);
    return error;
}
