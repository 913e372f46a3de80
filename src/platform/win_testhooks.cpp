// Counters, the fault point and change tracking of the test hooks.  The counters and the fault
// countdown are relaxed atomics, so the production cost is one increment per call; the tracked
// changes live behind a mutex and are only touched while tracking is on.
#include "platform/testhooks.h"
#include "platform/win_internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using platform_test::Crash;
using platform_test::FaultPlan;

constexpr unsigned KINDS = 5;

std::atomic<uint64_t> createAttempts{0};
std::atomic<uint64_t> reads{0};
std::atomic<uint64_t> mappedWrites{0};
std::atomic<void (*)(const std::string&)> beforeShareMarks{nullptr};
std::atomic<uint64_t> calls[KINDS] = {};
std::atomic<uint64_t> faultCountdown{0}; // 0: disarmed
std::atomic<uint32_t> faultCalls{0};
std::atomic<bool> tracking{false};

std::mutex planGuard; // the plan and the tracked changes
FaultPlan plan;

// A file that has unflushed changes, held open by a descriptor of our own so that it can be
// taken back whatever became of its handles and names.  The file is opened again through
// /proc, so that holding it changes nothing of its handles' share modes and locks.
struct TrackedFile {
    dev_t device;
    ino_t inode;
    int fd;
};

// One write (or truncation: a write of no bytes that sets the size) and what it replaced.
struct Change {
    size_t file;
    bool truncate;
    int64_t offset;              // writes: where; truncations: the new size
    std::vector<uint8_t> bytes;  // writes: the bytes written
    int64_t oldSize;             // the file's size before the change
    std::vector<uint8_t> before; // the bytes the change replaced or cut off
};

std::vector<TrackedFile> files;
std::vector<Change> changes; // unflushed, in the order they were made
std::vector<platform_test::TrackedCall> trackedCalls;

// The lowest kind bit of kind, the last index for none below it.
unsigned KindIndex(uint32_t kind) {
    const auto i = static_cast<unsigned>(std::countr_zero(kind));
    return i < KINDS - 1 ? i : KINDS - 1;
}

// The tracked file behind fd, registered on first use; SIZE_MAX when it is not a regular file.
size_t FileOf(int fd, bool add) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SIZE_MAX;
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].device == st.st_dev && files[i].inode == st.st_ino) return i;
    if (!add) return SIZE_MAX;
    // A new open file description (not dup), so that the handle's share marks and locks,
    // which live in its own description, go when the handle is closed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return SIZE_MAX;
    files.push_back({st.st_dev, st.st_ino, own});
    return files.size() - 1;
}

int64_t SizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Reads what lies in [offset, offset + length) below the file's size.
std::vector<uint8_t> ReadRange(int fd, int64_t offset, int64_t length, int64_t size) {
    std::vector<uint8_t> out;
    if (offset >= size) return out;
    out.resize(static_cast<size_t>(length < size - offset ? length : size - offset));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

void WriteRange(int fd, int64_t offset, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(125); // the test's files cannot be put back: no state to judge
        done += static_cast<size_t>(n);
    }
}

void SetSize(int fd, int64_t size) {
    while (ftruncate(fd, size) != 0)
        if (errno != EINTR) _exit(125);
}

void Record(int fd, bool truncate, int64_t offset, const void* data, int64_t length) {
    const size_t file = FileOf(fd, true);
    if (file == SIZE_MAX) return;
    Change c{file, truncate, offset, {}, SizeOf(fd), {}};
    if (truncate) {
        if (offset < c.oldSize) c.before = ReadRange(fd, offset, c.oldSize - offset, c.oldSize);
    } else {
        c.before = ReadRange(fd, offset, length, c.oldSize);
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        c.bytes.assign(bytes, bytes + length);
    }
    changes.push_back(std::move(c));
}

// Takes every file back to its last flush (or to the start of tracking).
void Revert() {
    for (size_t i = changes.size(); i-- > 0;) {
        const Change& c = changes[i];
        const int fd = files[c.file].fd;
        if (c.truncate) {
            SetSize(fd, c.oldSize);
            WriteRange(fd, c.offset, c.before);
        } else {
            WriteRange(fd, c.offset, c.before);
            SetSize(fd, c.oldSize);
        }
    }
}

// Applies bytes [from, to) of a recorded change again (a truncation: all of it).
void Apply(const Change& c, size_t from, size_t to) {
    const int fd = files[c.file].fd;
    if (c.truncate) {
        SetSize(fd, c.offset);
        return;
    }
    const std::vector<uint8_t> piece(c.bytes.begin() + static_cast<ptrdiff_t>(from),
                                     c.bytes.begin() + static_cast<ptrdiff_t>(to));
    WriteRange(fd, c.offset + static_cast<int64_t>(from), piece);
}

// A power loss that keeps the first `keep` changes.  False when it keeps them all.
bool LosePrefix(uint64_t keep) {
    if (keep >= changes.size()) return false;
    Revert();
    for (size_t i = 0; i < keep; ++i) Apply(changes[i], 0, changes[i].bytes.size());
    return true;
}

// The generator of the subsets (splitmix64).
uint64_t Draw(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A power loss that keeps a subset of the pieces of the changes, chosen by the plan's seed or
// mask.  False when it keeps every piece.
bool LoseSubset(const FaultPlan& p) {
    struct Piece {
        size_t change, from, to;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        const size_t length = c.bytes.size();
        if (c.truncate || p.pieceUnit == 0 || length == 0) {
            pieces.push_back({i, 0, length});
            continue;
        }
        for (size_t from = 0; from < length;) {
            const int64_t at = c.offset + static_cast<int64_t>(from);
            const size_t to = std::min(length, from + static_cast<size_t>(p.pieceUnit - at % p.pieceUnit));
            pieces.push_back({i, from, to});
            from = to;
        }
    }
    uint64_t state = p.seed;
    const uint64_t odds = p.seed ? 1 + Draw(&state) % 3 : 0; // quarters that survive
    std::vector<bool> kept(pieces.size());
    bool lost = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        kept[i] = p.seed ? Draw(&state) % 4 < odds : i < 64 && (p.keep >> i & 1);
        lost |= !kept[i];
    }
    if (!lost) return false;
    Revert();
    for (size_t i = 0; i < pieces.size(); ++i)
        if (kept[i]) Apply(changes[pieces[i].change], pieces[i].from, pieces[i].to);
    return true;
}

[[maybe_unused]] void ForgetTracked() { // used by the hooks alone
    for (const TrackedFile& f : files) close(f.fd);
    files.clear();
    changes.clear();
    trackedCalls.clear();
}

// Ends the process as the plan's crash does; the plan's guard is held.
[[noreturn]] void EndProcess(const FaultPlan& p) {
    if (p.crash == Crash::PowerLoss && !LosePrefix(p.keep)) _exit(platform_test::NothingLostExit(p));
    if (p.crash == Crash::PowerLossSubset && !LoseSubset(p)) _exit(platform_test::NothingLostExit(p));
    _exit(p.exitCode);
}

// The fault point was reached by a call of the given kind.
[[noreturn]] void Fault(uint32_t kind) {
    std::lock_guard<std::mutex> lock(planGuard);
    if (plan.tornUnit != 0 && kind != platform_test::FAULT_WRITE) _exit(platform_test::NoTearExit(plan));
    EndProcess(plan);
}

} // namespace

namespace winimpl {
extern std::atomic<uint32_t> tickOffset;
extern std::atomic<uint64_t> clockOverride;

void CountCreateFileAttempt() {
    createAttempts.fetch_add(1, std::memory_order_relaxed);
}

void CountRead() {
    reads.fetch_add(1, std::memory_order_relaxed);
}

void CountMappedWrite(uint64_t writes) {
    mappedWrites.fetch_add(writes, std::memory_order_relaxed);
}

void AfterOpenBeforeShareMarks(const std::string& path) {
    if (auto* hook = beforeShareMarks.load(std::memory_order_relaxed)) hook(path);
}

void CountCall(uint32_t kind) {
    calls[KindIndex(kind)].fetch_add(1, std::memory_order_relaxed);
    if (tracking.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(planGuard);
        trackedCalls.push_back({kind, changes.size()});
    }
    if (faultCountdown.load(std::memory_order_relaxed) == 0) return;
    if (!(faultCalls.load(std::memory_order_relaxed) & kind)) return;
    if (faultCountdown.fetch_sub(1, std::memory_order_relaxed) == 1) Fault(kind);
}

void CountCalls(uint32_t kind, uint64_t n) {
    if (tracking.load(std::memory_order_relaxed) ||
        (faultCountdown.load(std::memory_order_relaxed) != 0 && (faultCalls.load(std::memory_order_relaxed) & kind))) {
        while (n-- > 0) CountCall(kind);
        return;
    }
    calls[KindIndex(kind)].fetch_add(n, std::memory_order_relaxed);
}

bool WritesWatched() {
    return tracking.load(std::memory_order_relaxed) ||
           (faultCountdown.load(std::memory_order_relaxed) != 0 &&
            (faultCalls.load(std::memory_order_relaxed) & platform_test::FAULT_WRITE));
}

DWORD BeforeWrite(int fd, int64_t offset, const void* data, DWORD count) {
    const bool faultWrite = faultCountdown.load(std::memory_order_relaxed) == 1 &&
                            (faultCalls.load(std::memory_order_relaxed) & platform_test::FAULT_WRITE);
    if (!faultWrite && !tracking.load(std::memory_order_relaxed)) return count;
    std::lock_guard<std::mutex> lock(planGuard);
    DWORD landing = count;
    if (faultWrite && plan.tornUnit != 0) {
        // The tornBoundary-th multiple of the unit strictly inside [offset, offset + count).
        const int64_t unit = plan.tornUnit;
        const int64_t boundary = (offset / unit + plan.tornBoundary) * unit;
        if (plan.tornBoundary == 0 || boundary >= offset + int64_t{count})
            _exit(platform_test::NoTearExit(plan));
        landing = static_cast<DWORD>(boundary - offset);
    }
    if (tracking.load(std::memory_order_relaxed)) Record(fd, false, offset, data, landing);
    return landing;
}

void BeforeTruncate(int fd, int64_t size) {
    if (!tracking.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(planGuard);
    Record(fd, true, size, nullptr, 0);
}

void Flushed(int fd) {
    if (!tracking.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(planGuard);
    const size_t file = FileOf(fd, false);
    if (file == SIZE_MAX) return;
    std::erase_if(changes, [file](const Change& c) { return c.file == file; });
}

} // namespace winimpl

#if QUARN_TEST_HOOKS
// The hooks themselves: only in the test configuration's library.
namespace platform_test {

void SetTickOffset(uint32_t offset) {
    winimpl::tickOffset.store(offset, std::memory_order_relaxed);
}

void SetSystemTimeOverride(uint64_t fileTime) {
    winimpl::clockOverride.store(fileTime, std::memory_order_relaxed);
}

void SetFaultPlan(const FaultPlan& next) {
    if (next.crash != Crash::ProcessEnd && !tracking.load(std::memory_order_relaxed)) TrackChanges(true);
    std::lock_guard<std::mutex> lock(planGuard);
    plan = next;
    faultCalls.store(next.calls, std::memory_order_relaxed);
    faultCountdown.store(next.at, std::memory_order_relaxed);
}

void SetFaultAfter(uint64_t k, int exitCode) {
    FaultPlan p;
    p.at = k;
    p.exitCode = exitCode;
    SetFaultPlan(p);
}

void TrackChanges(bool on) {
    std::lock_guard<std::mutex> lock(planGuard);
    ForgetTracked();
    tracking.store(on, std::memory_order_relaxed);
}

void CrashNow(const FaultPlan& next) {
    std::lock_guard<std::mutex> lock(planGuard);
    EndProcess(next);
}

uint64_t UnflushedChanges() {
    std::lock_guard<std::mutex> lock(planGuard);
    return changes.size();
}

std::vector<TrackedCall> TrackedCalls() {
    std::lock_guard<std::mutex> lock(planGuard);
    return trackedCalls;
}

void SetBeforeShareMarksHook(void (*hook)(const std::string& path)) {
    beforeShareMarks.store(hook, std::memory_order_relaxed);
}

uint64_t CreateFileAttempts() {
    return createAttempts.load(std::memory_order_relaxed);
}

uint64_t Calls(uint32_t kinds) {
    uint64_t total = 0;
    for (unsigned i = 0; i < KINDS; ++i)
        if (kinds & (1u << i)) total += calls[i].load(std::memory_order_relaxed);
    return total;
}
uint64_t WriteCalls() {
    return Calls(FAULT_WRITE);
}
uint64_t FlushCalls() {
    return Calls(FAULT_FLUSH);
}
uint64_t ReadCalls() {
    return reads.load(std::memory_order_relaxed);
}
uint64_t MappedWrites() {
    return mappedWrites.load(std::memory_order_relaxed);
}

void ResetCounters() {
    createAttempts.store(0, std::memory_order_relaxed);
    reads.store(0, std::memory_order_relaxed);
    mappedWrites.store(0, std::memory_order_relaxed);
    for (auto& c : calls) c.store(0, std::memory_order_relaxed);
}

} // namespace platform_test
#endif
