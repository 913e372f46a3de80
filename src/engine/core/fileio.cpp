// File reads and writes of the engine.
#include "core/fileio.h"
#include "core/keptreads.h"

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

// A short piece that the system reported as successful is a short transfer (ERROR_HANDLE_EOF),
// whatever the thread's last error still holds.
DWORD ReadFileFully(HANDLE file, void* buffer, int64_t count, uint64_t* bytesRead) {
    SettleKeptPosition(file);
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    uint64_t total = 0;
    DWORD result = ERROR_SUCCESS;
    while (count > 0) {
        const DWORD want = static_cast<DWORD>(static_cast<uint64_t>(count) > piece ? piece : count);
        DWORD done = 0;
        const BOOL ok = ReadFile(file, cursor, want, &done, nullptr);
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
// first write, ended with the group).
CountedWrite BeginWrite(HANDLE file) {
    if (!InGroup(file)) return BeginCountedWrite(file);
    if (!group.begun) {
        group.counted = BeginCountedWrite(file);
        group.begun = true;
    }
    return CountedWrite{};
}

void NoteWritten(HANDLE file) {
    if (InGroup(file))
        group.wrote = true;
    else
        NoteUnflushedWrite(file);
}

DWORD WriteAllPieces(HANDLE file, const void* buffer, int64_t count) {
    const uint8_t* cursor = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const DWORD want = static_cast<DWORD>(static_cast<uint64_t>(count) > piece ? piece : count);
        DWORD done = 0;
        const BOOL ok = WriteFile(file, cursor, want, &done, nullptr);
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

DWORD WriteFileFully(HANDLE file, const void* buffer, int64_t count, int64_t at) {
    // Reads kept across calls (core/keptreads.h) follow the write: in step when it succeeds.
    SettleKeptPosition(file);
    LARGE_INTEGER position{};
    position.QuadPart = at;
    const bool kept = count > 0 && KeptReadsArmed();
    if (kept && at < 0 && !SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT)) position.QuadPart = -1;
    // A memory file's counter tells every process's kept reads of it that it changes.
    const CountedWrite counted = count > 0 ? BeginWrite(file) : CountedWrite{};
    const DWORD error = WriteAllPieces(file, buffer, count);
    if (kept) {
        if (position.QuadPart < 0) NoteKeptWrite(file, 0, ~0ull); // where it wrote is unknown
        else if (error) NoteKeptWrite(file, static_cast<uint64_t>(position.QuadPart), static_cast<uint64_t>(count));
        else PatchKeptWrite(file, static_cast<uint64_t>(position.QuadPart), buffer, static_cast<uint64_t>(count));
    }
    EndCountedWrite(file, counted);
    return error;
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
