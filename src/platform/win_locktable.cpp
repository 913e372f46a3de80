// The shared lock table of a file (see win_locktable.h for the layout and the protocol).
#include "platform/win_locktable.h"

#include "platform/commitcounter.h"
#include "platform/testhooks.h"
#include "platform/win_mapguard.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace winimpl {

namespace {

struct flock Range(short type, int64_t start, int64_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

// Asks the kernel for a lock of another open file description over the range that conflicts
// with one of type probe; false when the question fails.
bool LookAtLocks(int fd, short probe, int64_t start, int64_t length, short* type) {
    struct flock fl = Range(probe, start, length);
    int rc;
    do rc = fcntl(fd, F_OFD_GETLK, &fl);
    while (rc != 0 && errno == EINTR);
    *type = fl.l_type;
    return rc == 0;
}

} // namespace

int OfdLock(int fd, short type, int64_t start, int64_t length) {
    struct flock fl = Range(type, start, length);
    int rc;
    do rc = fcntl(fd, F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

short ForeignLockType(int fd, short probe, int64_t start, int64_t length) {
    short type;
    return LookAtLocks(fd, probe, start, length, &type) ? type : F_UNLCK;
}

bool ForeignLockPresent(int fd, int64_t start, int64_t length, short probe) {
    return ForeignLockType(fd, probe, start, length) != F_UNLCK;
}

namespace {

// A gathered write of count bytes at offset from the segments (regular files only).
bool RawGatherWrite(FileObject& file, const GatherSource& gather, DWORD count, int64_t offset, DWORD* done) {
    constexpr int batch = 1024; // iovecs per call: Linux takes up to IOV_MAX (1024)
    DWORD segment = 0;        // the segment that holds byte *done, and how far into it
    DWORD into = 0;
    while (*done < count) {
        struct iovec iov[batch];
        int used = 0;
        DWORD s = segment, at = into;
        for (uint64_t bytes = *done; used < batch && s < gather.count && bytes < count; ++s, at = 0) {
            const DWORD left = gather.segments[s].length - at;
            if (left == 0) continue;
            iov[used].iov_base = const_cast<char*>(static_cast<const char*>(gather.segments[s].buffer)) + at;
            iov[used].iov_len = left;
            bytes += left;
            ++used;
        }
        if (used == 0) { // the segments hold fewer bytes than count
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const ssize_t n = pwritev(file.fd, iov, used, offset + *done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastError(n == 0 ? ERROR_DISK_FULL : ErrorFromErrno(errno));
            return false;
        }
        *done += static_cast<DWORD>(n);
        for (uint64_t moved = static_cast<uint64_t>(n); moved > 0;) { // past the bytes written
            const DWORD left = gather.segments[segment].length - into;
            if (moved < left) {
                into += static_cast<DWORD>(moved);
                break;
            }
            moved -= left;
            ++segment;
            into = 0;
        }
    }
    return true;
}

bool RawMoves(FileObject& file, char* buffer, DWORD count, int64_t offset, bool isRead, DWORD* done,
              const GatherSource* gather) {
    if (gather && !isRead) return RawGatherWrite(file, *gather, count, offset, done);
    while (*done < count) {
        ssize_t n = isRead ? pread(file.fd, buffer + *done, count - *done, offset + *done)
                           : pwrite(file.fd, buffer + *done, count - *done, offset + *done);
        if (n < 0 && errno == ESPIPE) // pipes and devices have no positions
            n = isRead ? read(file.fd, buffer + *done, count - *done) : write(file.fd, buffer + *done, count - *done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && isRead) break;
        if (n <= 0) {
            SetLastError(n == 0 ? ERROR_DISK_FULL : ErrorFromErrno(errno));
            return false;
        }
        *done += static_cast<DWORD>(n);
        // A regular file's read stops short only at its end: asking again would only read 0.
        if (isRead && file.regular && *done < count) break;
    }
    return true;
}

} // namespace

bool RawTransfer(FileObject& file, char* buffer, DWORD count, int64_t offset, bool isRead, DWORD* done,
                 const GatherSource* gather) {
    *done = 0;
    uint64_t shrinks = 1; // odd: the extent a write reaches teaches nothing
    if (!isRead && file.mapWrites) {
        DWORD error = ERROR_SUCCESS;
        if (WriteThroughMap(file, buffer, gather, count, offset, &shrinks, &error)) {
            if (error != ERROR_SUCCESS) {
                SetLastError(error);
                return false;
            }
            *done = count;
            return true;
        }
        const bool ok = RawMoves(file, buffer, count, offset, false, done, gather);
        if (*done > 0) NoteWriteExtent(file, static_cast<uint64_t>(offset) + *done, shrinks);
        return ok;
    }
    return RawMoves(file, buffer, count, offset, isRead, done, gather);
}

namespace {

constexpr const char* segmentPrefix = "quarn-locks-";
constexpr char kMagic[8] = {'Q', 'L', 'K', 'T', 'A', 'B', '0', '7'};
constexpr uint32_t ringSize = 16;
constexpr uint32_t announceSize = 64;
constexpr uint32_t initialCapacity = 64;
constexpr uint32_t maxCapacity = 1u << 20;
constexpr uint32_t blockSlots = 64; // the smallest part of the array that an insert spreads
constexpr uint32_t guideStride = 16; // slots per entry of a handle's guide to the array
constexpr uint32_t liveFlag = 1;
constexpr uint32_t exclusiveFlag = 2;
constexpr int64_t waitLimitNs = 100'000'000;     // a lock's wait for announced writes
constexpr int64_t attachWaitNs = 1'000'000'000; // an attach's waits for others' attaches and kernel marks
constexpr int64_t mutexWaitNs = 2'000'000'000;   // a holder that keeps the mutex longer is stuck
constexpr int64_t mutexSliceNs = 100'000'000;    // a waiter whose wake was lost tries again after it
constexpr int optimisticRounds = 4;              // lock-free read attempts before the mutex
std::atomic<uint64_t> recordsMoved{0};         // by this process (TableRecordsMoved)
std::atomic<uint64_t> recordsSearched{0};      // by this process's locks (TableRecordsSearched)

struct Change {
    uint64_t seq, offset, end;
};
struct Announce {
    uint64_t offset, end;
    uint32_t owner; // slot + 1; 0: free
    uint32_t unused;
};
struct Record {
    uint64_t offset, end;
    uint32_t owner, flags;
};

struct Header {
    char magic[8];
    uint32_t headerBytes, recordBytes;
    uint32_t capacity, slotCount;
    uint64_t dev, ino;
    alignas(64) pthread_mutex_t mutex;
    alignas(64) uint64_t seq; // even while no change is being made
    uint64_t counter;         // the file change counter of platform/commitcounter.h
    uint64_t stateCounter;    // the file state counter of platform/commitcounter.h
    uint32_t used, live;      // slots [0, used) of the array (holes included), live records
    uint64_t maxLength;       // no live record is longer
    Change ring[ringSize];    // the change that made seq v is ring[(v / 2) % ringSize]
    Announce writes[announceSize];
    uint32_t slotHigh;        // no slot at or above it was claimed (bounds the look at `writing`)
    uint32_t unused2;
    uint64_t announced;       // bit i: writes[i] is taken (set after it, cleared after it is freed)
    // The counter's writes under way (units of FILE_COUNTER_WRITE) that each slot's handle
    // added and has not taken back: a dead handle's go from the counter (RecoverWriters).
    int32_t writing[maxSlots];
    // Writes through mappings and shrinks of the file (ShrinkFile, WriteThroughMap): the shrink
    // sequence is odd while a shrink is under way and moves by 2 with each one; copying[slot]
    // is 1 while that slot's handle copies into its mapping.
    alignas(64) uint64_t shrinks;
    uint8_t copying[maxSlots];
};

static_assert(announceSize == 64, "one bit of Header::announced per announcement");

constexpr size_t recordsAt = (sizeof(Header) + 63) / 64 * 64;
constexpr size_t SegmentBytes(uint32_t capacity) {
    return recordsAt + static_cast<size_t>(capacity) * sizeof(Record);
}

template <class T> T Load(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T> T LoadAcquire(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <class T> void Store(T& v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
template <class T> void StoreRelease(T& v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

int64_t MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Pause(int attempt) {
    if (attempt < 64) {
        sched_yield();
    } else {
        struct timespec pause = {0, 50'000};
        nanosleep(&pause, nullptr);
    }
}

bool Overlaps(uint64_t aFrom, uint64_t aTo, uint64_t bFrom, uint64_t bTo) {
    return aFrom < bTo && bFrom < aTo;
}

} // namespace

struct LockSegment {
    int fd = -1;
    char* base = nullptr;   // a reservation of SegmentBytes(maxCapacity)
    uint32_t known = 0;     // records that this process saw lie inside the segment file
    uint32_t slot = 0;      // this handle's owner number
    uint32_t own = 0;       // live records of this handle
    uint64_t ownMaxLength = 0; // no live record of this handle is longer (raised by its locks)
    pid_t pid = 0;          // the process that attached
    int64_t stuckUntil = 0; // after a wait for the mutex ran out: no waiting before this time
    uint64_t writingSeen = 0; // a counter value with writes under way that this handle read
    uint32_t writingLooks = 0; // and how often in a row (its writers are looked at the 1st, 2nd, 4th... time)
    // Raised when another process cut the segment file under the mapping: the reservation
    // holds private zero pages since (win_mapguard.h), and every lock and checked transfer
    // fails with ERROR_LOCK_VIOLATION.
    std::atomic<bool> cut{false};
    MapGuard* guard = nullptr; // the mapping's guard against such a cut
    std::string path;
    // The handle's guide to the record array (see GuidedLowerBound): entry j is the offset that
    // slot j * guideStride held when this handle last looked, for the array's used slots.
    std::vector<uint64_t> guide;
    Header& h() { return *reinterpret_cast<Header*>(base); }
    Record* r() { return reinterpret_cast<Record*>(base + recordsAt); }
};

namespace {

// Whether the segment was found cut.  The touch of the last byte that the handle knows to lie
// in the segment file raises the flag when a cut took that page away; a cut that leaves it is
// met by the touches of the pages it took.  Two loads, no system call.
bool Cut(LockSegment& s) {
    TouchMapped(s.base + SegmentBytes(s.known) - 1);
    return s.cut.load(std::memory_order_acquire);
}

// Guards the segment's mapping (its reservation at s.base) against a cut.
void Guard(LockSegment& s) {
    s.guard = GuardMapping(s.base, SegmentBytes(maxCapacity), &s.cut);
}

// Ends the guard; the mapping is unmapped or handed on next.
void Unguard(LockSegment& s) {
    EndGuard(s.guard);
    s.guard = nullptr;
}

// Whether the handle of slot owner lives: its kernel lock on the slot byte is held.  A failed
// look counts as alive, so nothing is reaped on a doubt.
bool OwnerAlive(int dataFd, uint32_t owner) {
    if (owner >= maxSlots) return false;
    short type;
    return !LookAtLocks(dataFd, F_WRLCK, slotBase + owner, 1, &type) || type != F_UNLCK;
}

// ---- Changes under the mutex ------------------------------------------------------------

void BeginChange(Header& h) {
    Store(h.seq, Load(h.seq) | 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void EndChange(Header& h, uint64_t from, uint64_t to) {
    const uint64_t next = Load(h.seq) + 1; // odd -> even
    Change& c = h.ring[(next / 2) % ringSize];
    Store(c.offset, from);
    Store(c.end, to);
    Store(c.seq, next);
    StoreRelease(h.seq, next);
}

// Brings `known` up to the records the segment file really holds (mutex held); a capacity in
// the header beyond them is cut back.
void RefreshKnown(LockSegment& s) {
    Header& h = s.h();
    const uint32_t capacity = std::min(Load(h.capacity), maxCapacity);
    if (capacity > s.known) {
        struct stat st;
        if (fstat(s.fd, &st) == 0 && static_cast<size_t>(st.st_size) >= recordsAt) {
            const size_t fits = (static_cast<size_t>(st.st_size) - recordsAt) / sizeof(Record);
            s.known = static_cast<uint32_t>(std::min<size_t>(capacity, fits));
        }
    }
    if (Load(h.capacity) != s.known && Load(h.capacity) > s.known) Store(h.capacity, s.known);
}

bool Sane(LockSegment& s) {
    Header& h = s.h();
    const uint32_t used = Load(h.used), live = Load(h.live), capacity = Load(h.capacity);
    return (Load(h.seq) & 1) == 0 && capacity <= s.known && used <= capacity && live <= used;
}

// Rebuilds the record array from what it holds (mutex held, after a holder died or when the
// header's counts do not add up): records checked, sorted, duplicates dropped, counted again.
void Repair(LockSegment& s) {
    Header& h = s.h();
    RefreshKnown(s);
    BeginChange(h);
    Record* r = s.r();
    const uint32_t used = std::min({Load(h.used), Load(h.capacity), s.known});
    uint32_t kept = 0;
    for (uint32_t i = 0; i < used; ++i) {
        const Record rec = r[i];
        if ((rec.flags & liveFlag) && rec.owner < maxSlots && rec.end > rec.offset) r[kept++] = rec;
    }
    std::sort(r, r + kept, [](const Record& a, const Record& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.owner < b.owner;
    });
    uint32_t unique = 0;
    uint64_t maxLength = 0;
    for (uint32_t i = 0; i < kept; ++i) {
        if (unique > 0 && std::memcmp(&r[unique - 1], &r[i], sizeof(Record)) == 0) continue;
        r[unique++] = r[i];
        maxLength = std::max(maxLength, r[i].end - r[i].offset);
    }
    Store(h.used, unique);
    Store(h.live, unique);
    Store(h.maxLength, maxLength);
    uint64_t announced = 0;
    for (uint32_t i = 0; i < announceSize; ++i) {
        Announce& a = h.writes[i];
        if (Load(a.owner) > maxSlots) Store(a.owner, 0u);
        if (Load(a.owner) != 0) announced |= uint64_t{1} << i;
    }
    Store(h.announced, announced);
    EndChange(h, 0, UINT64_MAX);
}

// Takes the segment's mutex within mutexWaitNs: ERROR_SUCCESS, or ERROR_LOCK_VIOLATION when a
// holder keeps it (stopped, or the segment is broken beyond repair); after such a wait, calls
// for the next mutexWaitNs only try it, so a broken mutex costs one wait and not one per call.
DWORD LockMutex(LockSegment& s) {
    if (Cut(s)) return ERROR_LOCK_VIOLATION;
    // A free mutex is taken without reading the clock; a busy one is waited for by
    // LockGuardedMutex (a wait that meets the segment cut away fails instead of ending the
    // process), except for a while after a wait that ran out, when only a free one is taken.
    int rc = pthread_mutex_trylock(&s.h().mutex);
    if (rc == EBUSY && !(s.stuckUntil != 0 && MonotonicNs() < s.stuckUntil)) {
        rc = LockGuardedMutex(&s.h().mutex, mutexWaitNs, mutexSliceNs, s.cut);
        s.stuckUntil = rc == ETIMEDOUT ? MonotonicNs() + mutexWaitNs : 0;
    }
    if (rc == EOWNERDEAD) {
        Repair(s);
        pthread_mutex_consistent(&s.h().mutex);
    } else if (rc != 0) {
        return ERROR_LOCK_VIOLATION;
    } else {
        if (Load(s.h().capacity) > s.known) RefreshKnown(s); // grown by another process
        if (!Sane(s)) Repair(s);
    }
    if (s.cut.load(std::memory_order_acquire)) { // cut while it was taken: zeros from here on
        pthread_mutex_unlock(&s.h().mutex);
        return ERROR_LOCK_VIOLATION;
    }
    return ERROR_SUCCESS;
}

void UnlockMutex(LockSegment& s) {
    pthread_mutex_unlock(&s.h().mutex);
}

// First index in [0, used) whose record begins at or after offset (any contents: bounded);
// *reads, when given, counts the records it looked at.
uint32_t LowerBound(const Record* r, uint32_t used, uint64_t offset, uint64_t* reads = nullptr) {
    uint32_t lo = 0, hi = used;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (reads) ++*reads;
        if (Load(r[mid].offset) < offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A live record of another owner over [from, to) (exclusive ones only when exclusiveOnly):
// its index, or -1.  Safe to run without the mutex on any contents; its answer then counts only
// when the change counter did not move meanwhile.
int64_t FindForeign(LockSegment& s, uint64_t from, uint64_t to, bool exclusiveOnly) {
    Header& h = s.h();
    const Record* r = s.r();
    const uint32_t used = std::min(Load(h.used), s.known);
    const uint64_t maxLength = Load(h.maxLength);
    const uint64_t reach = maxLength >= from ? 0 : from - maxLength;
    auto foreign = [&](uint32_t i) {
        const uint32_t flags = Load(r[i].flags);
        return (flags & liveFlag) && Load(r[i].owner) != s.slot && Load(r[i].end) > from &&
               Load(r[i].offset) < to && (!exclusiveOnly || (flags & exclusiveFlag));
    };
    for (uint32_t i = LowerBound(r, used, reach); i < used && Load(r[i].offset) < to; ++i)
        if (foreign(i)) return i;
    return -1;
}

// ---- The handle's guide to the array ------------------------------------------------------
//
// A lock at a random offset bisects an array of up to a million records, most of which are not
// cached: each step below the first few misses the cache (and the address translation's).
// Each handle therefore keeps, in its own memory, the offset of every guideStride-th slot as it
// last saw it (a word per stride, a 48th of the array's bytes, dense enough to stay cached
// where the array does not): a lock's search looks there first and then only within the stride
// it names, whose lines it asks for at once.  The guide is a hint only: the two records around
// the stride are read from the array and must bound the offset, else the whole array is
// bisected (other handles change the array without telling this one's guide), so the answer
// is always the bisection's.  The handle brings the entries in step with the slots that its
// own changes rewrite (mutex held).

// Brings the guide in step with slots [from, to) of the array and its length with the array's
// used slots (entries it gains are read too).  Without memory for it the guide is dropped.
void FollowChange(LockSegment& s, uint32_t from, uint32_t to) {
    const Record* r = s.r();
    const uint32_t used = Load(s.h().used);
    std::vector<uint64_t>& guide = s.guide;
    const size_t entries = (size_t{used} + guideStride - 1) / guideStride;
    if (guide.size() != entries) {
        const size_t had = guide.size();
        try {
            guide.resize(entries);
        } catch (const std::bad_alloc&) {
            guide.clear();
            return;
        }
        if (entries > had) {
            from = static_cast<uint32_t>(std::min<uint64_t>(from, had * guideStride));
            to = used;
        }
    }
    to = std::min(to, used);
    for (size_t j = (size_t{from} + guideStride - 1) / guideStride; j * guideStride < to; ++j)
        guide[j] = Load(r[j * guideStride].offset);
}

// LowerBound (mutex held) through the guide: the stride where the guide puts offset when the
// array's records around it agree, else the whole array.  *reads counts the records read.
uint32_t GuidedSearch(const LockSegment& s, const Record* r, uint32_t used, uint64_t offset,
                      uint64_t* reads) {
    const std::vector<uint64_t>& guide = s.guide;
    if (guide.empty() || guide.size() != (size_t{used} + guideStride - 1) / guideStride)
        return LowerBound(r, used, offset, reads);
    const size_t below = std::lower_bound(guide.begin(), guide.end(), offset) - guide.begin();
    // Slot (below - 1) x stride lay below offset and slot below x stride did not.
    const auto lo = static_cast<uint32_t>(below == 0 ? 0 : (below - 1) * guideStride + 1);
    const auto hi = static_cast<uint32_t>(below == guide.size() ? used : below * guideStride);
    const uintptr_t first = reinterpret_cast<uintptr_t>(r + (lo == 0 ? 0 : lo - 1)) & ~uintptr_t{63};
    const uintptr_t last = reinterpret_cast<uintptr_t>(r + hi + 1);
    for (uintptr_t line = first; line < last; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    *reads += (lo > 0) + (hi < used);
    if ((lo > 0 && Load(r[lo - 1].offset) >= offset) || (hi < used && Load(r[hi].offset) < offset))
        return LowerBound(r, used, offset, reads);
    return lo + LowerBound(r + lo, hi - lo, offset, reads);
}

uint32_t GuidedLowerBound(const LockSegment& s, const Record* r, uint32_t used, uint64_t offset) {
    uint64_t reads = 0;
    const uint32_t at = GuidedSearch(s, r, used, offset, &reads);
    recordsSearched.fetch_add(reads, std::memory_order_relaxed);
    return at;
}

// Squeezes the holes out (change begun, mutex held).
void Compact(LockSegment& s) {
    Header& h = s.h();
    Record* r = s.r();
    const uint32_t used = Load(h.used);
    uint32_t kept = 0;
    uint64_t maxLength = 0;
    for (uint32_t i = 0; i < used; ++i) {
        if (!(r[i].flags & liveFlag)) continue;
        maxLength = std::max(maxLength, r[i].end - r[i].offset);
        if (kept != i) {
            r[kept] = r[i];
            recordsMoved.fetch_add(1, std::memory_order_relaxed);
        }
        ++kept;
    }
    Store(h.used, kept);
    Store(h.live, kept);
    Store(h.maxLength, maxLength);
    FollowChange(s, 0, kept);
}

// Doubles the record room (mutex held): the segment file grows with its blocks allocated, so
// that no page of it can fail to be there.
bool Grow(LockSegment& s) {
    Header& h = s.h();
    const uint32_t capacity = Load(h.capacity);
    if (capacity >= maxCapacity) return false;
    const uint32_t wanted = std::min(maxCapacity, std::max(capacity * 2, initialCapacity));
    if (posix_fallocate(s.fd, 0, static_cast<off_t>(SegmentBytes(wanted))) != 0) return false;
    // The new room is mapped in one step rather than by a page fault at each page that the
    // records reach (a kernel without the advice faults them in as before).
#ifdef MADV_POPULATE_WRITE
    const size_t from = SegmentBytes(capacity) / 4096 * 4096;
    (void)madvise(s.base + from, SegmentBytes(wanted) - from, MADV_POPULATE_WRITE);
#endif
    StoreRelease(h.capacity, wanted); // after the file grew: an attach reads them in the other order
    s.known = wanted;
    return true;
}

// Frees announcement i: its entry first, then its bit, so that a lock that sees the bit of a
// free entry passes it, and a write under the mutex takes the entry only once the bit is gone.
void Withdraw(Header& h, uint32_t i) {
    StoreRelease(h.writes[i].owner, 0u);
    __atomic_and_fetch(&h.announced, ~(uint64_t{1} << i), __ATOMIC_RELEASE);
}

// Takes the counter's writes under way of slot owner, whose handle is gone, back (mutex held).
// A handle adds its units to the counter before it notes them and takes its note back before
// it subtracts them, so a note never exceeds what the counter holds.
void TakeBackWrites(Header& h, uint32_t owner) {
    if (owner >= maxSlots) return;
    const int32_t units = __atomic_exchange_n(&h.writing[owner], 0, __ATOMIC_ACQ_REL);
    if (units != 0)
        __atomic_sub_fetch(&h.counter, static_cast<uint64_t>(static_cast<int64_t>(units)) * FILE_COUNTER_WRITE,
                           __ATOMIC_SEQ_CST);
}

// Takes the live records of owner (not this handle) and its announcements away (mutex held).
void Reap(LockSegment& s, uint32_t owner) {
    Header& h = s.h();
    BeginChange(h);
    Record* r = s.r();
    const uint32_t used = Load(h.used);
    uint32_t live = Load(h.live);
    for (uint32_t i = 0; i < used; ++i) {
        if ((r[i].flags & liveFlag) && r[i].owner == owner) {
            Store(r[i].flags, 0u);
            --live;
        }
    }
    Store(h.live, live);
    for (uint64_t taken = Load(h.announced); taken != 0; taken &= taken - 1) {
        const auto i = static_cast<uint32_t>(std::countr_zero(taken));
        if (Load(h.writes[i].owner) == owner + 1) Withdraw(h, i);
    }
    TakeBackWrites(h, owner);
    EndChange(h, 0, UINT64_MAX);
}

// Resets the table (mutex held): every record and announcement is gone.
void Clear(LockSegment& s) {
    Header& h = s.h();
    BeginChange(h);
    Store(h.used, 0u);
    Store(h.live, 0u);
    Store(h.maxLength, uint64_t{0});
    for (Announce& a : h.writes) StoreRelease(a.owner, 0u);
    StoreRelease(h.announced, uint64_t{0});
    for (uint32_t slot = 0, high = std::min(Load(h.slotHigh), maxSlots); slot < high; ++slot) TakeBackWrites(h, slot);
    EndChange(h, 0, UINT64_MAX);
}

// Finds a live foreign record over the range under the mutex, reaping dead owners on the
// way: its index or -1.
int64_t FindLiveForeign(FileObject& file, uint64_t from, uint64_t to, bool exclusiveOnly) {
    LockSegment& s = *file.segment;
    for (;;) {
        const int64_t hit = FindForeign(s, from, to, exclusiveOnly);
        if (hit < 0) return -1;
        const uint32_t owner = s.r()[hit].owner;
        if (OwnerAlive(file.fd, owner)) return hit;
        Reap(s, owner);
    }
}

// Whether every change that moved the counter from s1 to s2 lies off [from, to).
bool RingSpares(Header& h, uint64_t s1, uint64_t s2, uint64_t from, uint64_t to) {
    if (s2 < s1 || (s2 & 1) != 0 || (s2 - s1) / 2 > ringSize) return false;
    for (uint64_t v = s1 + 2; v <= s2; v += 2) {
        const Change& c = h.ring[(v / 2) % ringSize];
        if (Load(c.seq) != v || Overlaps(Load(c.offset), Load(c.end), from, to)) return false;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return Load(h.seq) == s2;
}

// ---- The ordered array with holes ----------------------------------------------------------
//
// Slots [0, used) hold live records and holes (flags 0), all ordered by offset: a hole keeps
// the offset of the record that left it, or of the live record before it when a spread made it,
// so one bisection finds the place of any offset.  A lock past every record is appended; one
// elsewhere takes the nearest hole within a block (blockSlots) of its place, the records between
// moving by one slot.  Without one, the smallest aligned window of 2^k blocks around the place
// whose live records, with the new one, fit under its bound (all its slots for one block, down
// to three quarters of them for the whole array) is spread: its records laid out at even
// distances with holes between them.  When the whole array is too full it is spread over twice
// its live records, the room grown as needed.  So a lock in any order moves O(log^2 N) records
// (amortised; a few in a random order), and ascending locks move none.  Holes go when they
// outnumber the live records three to one.

Record Hole(uint64_t offset) {
    return Record{offset, offset, 0, 0};
}

bool MostlyHoles(Header& h) {
    const uint32_t used = Load(h.used), live = Load(h.live);
    return used - live > uint64_t{3} * live + blockSlots;
}

uint32_t LiveIn(const Record* r, uint32_t from, uint32_t to) {
    uint32_t live = 0;
    for (uint32_t i = from; i < to; ++i) live += r[i].flags & liveFlag;
    return live;
}

// Puts record at slot `at` (its place: every record before it lies below its offset, none from
// there on) or just before, into the nearest hole within a block of it; the records between
// move by one slot, and [*from, *to) receives the slots that changed.  False when there is
// none (mutex held, change begun).
bool FillNearestHole(Record* r, uint32_t used, uint32_t at, const Record& record, uint32_t* from,
                     uint32_t* to) {
    for (uint32_t d = 0; d < blockSlots; ++d) {
        if (at + d < used && !(r[at + d].flags & liveFlag)) {
            std::memmove(static_cast<void*>(r + at + 1), r + at, d * sizeof(Record));
            r[at] = record;
            recordsMoved.fetch_add(d + 1, std::memory_order_relaxed);
            *from = at;
            *to = at + d + 1;
            return true;
        }
        if (d < at && !(r[at - 1 - d].flags & liveFlag)) {
            std::memmove(static_cast<void*>(r + at - 1 - d), r + at - d, d * sizeof(Record));
            r[at - 1] = record;
            recordsMoved.fetch_add(d + 1, std::memory_order_relaxed);
            *from = at - 1 - d;
            *to = at;
            return true;
        }
    }
    return false;
}

// Lays the live records of the window [from, to) (those below `filled`: the slots from there
// on are free) and record, at its place `at` (from <= at <= to), out over the window in order
// (mutex held, change begun; they fit).  At even distances, the holes after a record keeping
// its offset; but a record that comes before (after) all of the window's gets the window's room
// on its side, the records packed on the other, so that locks that keep coming that way (as
// descending ones do) find a hole next to their place: the holes before the records keep the
// offset of the slot before the window (0 at the array's start), those after them the offset of
// the slot after it (the highest offset at the array's end).  In place: the live records go to
// the window's front, then each to its slot from the last one down, which never lies below
// where it waits.
void Spread(Record* r, uint32_t from, uint32_t to, uint32_t filled, uint32_t at, const Record& record) {
    const uint32_t end = std::min(to, filled);
    uint32_t count = 0, rank = 0; // rank: the live records before at
    for (uint32_t i = from; i < end; ++i) {
        if (i == at) rank = count;
        if (!(r[i].flags & liveFlag)) continue;
        if (from + count != i) r[from + count] = r[i];
        ++count;
    }
    if (at >= end) rank = count;
    const uint64_t width = to - from, total = uint64_t{count} + 1;
    assert(total <= width);
    const bool roomBefore = count > 0 && rank == 0, roomAfter = count > 0 && rank == count;
    const uint64_t before = from > 0 ? r[from - 1].offset : 0;
    const uint64_t after = to < filled ? r[to].offset : UINT64_MAX;
    uint32_t next = to; // the slots from next on are laid out
    for (uint64_t j = total; j-- > 0;) {
        const auto place = static_cast<uint32_t>(roomBefore ? to - total + j
                                                 : roomAfter ? from + j
                                                             : from + j * width / total);
        const Record moved = j == rank ? record : r[from + (j > rank ? j - 1 : j)];
        r[place] = moved;
        const uint64_t holes = roomAfter && j + 1 == total ? after : moved.offset;
        for (uint32_t g = place + 1; g < next; ++g) r[g] = Hole(holes);
        next = place;
    }
    for (uint32_t g = from; g < next; ++g) r[g] = Hole(before);
    recordsMoved.fetch_add(width, std::memory_order_relaxed);
}

// Makes room for record at its place `at` by spreading the smallest window around it that
// takes it under its bound, or the whole array over grown room (mutex held, change begun);
// the handle's guide follows the window.
DWORD SpreadAround(LockSegment& s, uint32_t at, const Record& record) {
    Header& h = s.h();
    Record* r = s.r();
    const uint32_t used = Load(h.used);
    uint32_t levels = 0; // the window of level `levels` is the whole array
    while ((uint64_t{blockSlots} << levels) < used) ++levels;
    const uint32_t block = used == 0 ? 0 : std::min(at, used - 1) / blockSlots;
    uint32_t from = block * blockSlots, to = std::min(used, from + blockSlots);
    uint32_t live = LiveIn(r, from, to);
    for (uint32_t k = 0; k < levels; ++k) {
        if (uint64_t{live + 1} * 4 * levels <= uint64_t{4 * levels - k} * (to - from)) {
            Spread(r, from, to, used, at, record);
            FollowChange(s, from, to);
            return ERROR_SUCCESS;
        }
        const uint32_t size = blockSlots << (k + 1);
        const uint32_t wider = from / size * size, widerTo = std::min<uint64_t>(used, uint64_t{wider} + size);
        live += LiveIn(r, wider, from) + LiveIn(r, to, widerTo);
        from = wider;
        to = widerTo;
    }
    if (uint64_t{live + 1} * 4 <= uint64_t{used} * 3) {
        Spread(r, 0, used, used, at, record);
        FollowChange(s, 0, used);
        return ERROR_SUCCESS;
    }
    // The whole array over twice its records, or as much room as there is.
    const uint64_t wanted = std::min<uint64_t>(maxCapacity, std::max<uint64_t>(used + 1, uint64_t{live + 1} * 2));
    RefreshKnown(s);
    while (s.known < wanted && Grow(s)) {
    }
    const auto width = static_cast<uint32_t>(std::min<uint64_t>(wanted, s.known));
    if (width < live + 1) return ERROR_NOT_ENOUGH_MEMORY;
    Spread(r, 0, width, used, at, record);
    Store(h.used, width);
    FollowChange(s, 0, width);
    return ERROR_SUCCESS;
}

// Whether a live record of this handle overlaps [from, to) (mutex held), `at` the first slot
// at or after from: those that begin inside the range lie from `at` on, and one that begins
// before it lies within the longest of the handle's records below from.  Only the slots next to
// `at`, which the search has just read, are looked at while the handle's locks are short.
bool OwnRecordOver(const LockSegment& s, const Record* r, uint32_t used, uint32_t at, uint64_t from,
                   uint64_t to) {
    auto mine = [&](uint32_t i) {
        return (r[i].flags & liveFlag) && r[i].owner == s.slot && r[i].offset < to && r[i].end > from;
    };
    for (uint32_t i = at; i < used && r[i].offset < to; ++i)
        if (mine(i)) return true;
    const uint64_t reach = s.ownMaxLength >= from ? 0 : from - s.ownMaxLength;
    for (uint32_t i = at; i-- > 0 && r[i].offset >= reach;)
        if (mine(i)) return true;
    return false;
}

DWORD InsertRecord(LockSegment& s, uint64_t from, uint64_t to) {
    Header& h = s.h();
    Record* r = s.r();
    BeginChange(h);
    if (MostlyHoles(h)) Compact(s);
    const Record record{from, to, s.slot, liveFlag | exclusiveFlag};
    const uint32_t used = Load(h.used);
    const uint32_t at = GuidedLowerBound(s, r, used, from);
    if (s.own != 0 && OwnRecordOver(s, r, used, at, from, to)) {
        EndChange(h, from, to);
        return ERROR_LOCK_VIOLATION;
    }
    bool appended = false;
    if (at == used) { // past every record (ascending locks): appended, the room grown when full
        if (used == s.known) RefreshKnown(s);
        if (used < s.known || Grow(s)) {
            r[used] = record;
            Store(h.used, used + 1);
            FollowChange(s, used, used + 1);
            appended = true;
        }
    }
    bool filled = false;
    uint32_t changedFrom = 0, changedTo = 0;
    if (!appended && FillNearestHole(r, used, at, record, &changedFrom, &changedTo)) {
        // Only the guide's entries for the slots that changed: the others name the records they
        // named, and reading them would cost a line of the array each.
        FollowChange(s, changedFrom, changedTo);
        filled = true;
    }
    const DWORD error = appended || filled ? ERROR_SUCCESS : SpreadAround(s, at, record);
    if (error == ERROR_SUCCESS) {
        Store(h.live, Load(h.live) + 1);
        Store(h.maxLength, std::max(Load(h.maxLength), to - from));
        s.ownMaxLength = std::max(s.ownMaxLength, to - from);
    }
    EndChange(h, from, to);
    return error;
}

// LowerBound for an offset at or after that of record `near` - 1 (when near > 0): a search
// outwards from near, so that ranges given in ascending order cost O(log distance) each and
// touch records next to the ones just touched.  Any hint gives the same answer.
uint32_t LowerBoundNear(const Record* r, uint32_t used, uint64_t offset, uint32_t near) {
    if (near > used || (near > 0 && Load(r[near - 1].offset) >= offset))
        return LowerBound(r, used, offset);
    uint32_t low = near, step = 1; // every record before low lies below offset
    while (step <= used - low && Load(r[low + step - 1].offset) < offset) {
        low += step;
        step *= 2;
    }
    const uint32_t high = std::min(used, low + step);
    return low + LowerBound(r + low, high - low, offset);
}

// Takes this handle's record of [from, to) away, leaving a hole (mutex held); *near is a hint
// of where it lies and receives where it was (see LowerBoundNear).
bool RemoveRecord(LockSegment& s, uint64_t from, uint64_t to, uint32_t* near) {
    Header& h = s.h();
    Record* r = s.r();
    const uint32_t used = Load(h.used);
    auto mine = [&](uint32_t i) {
        return (r[i].flags & liveFlag) && r[i].owner == s.slot && r[i].offset == from && r[i].end == to;
    };
    uint32_t i = LowerBoundNear(r, used, from, *near);
    *near = i;
    while (i < used && r[i].offset == from && !mine(i)) ++i;
    if (i >= used || r[i].offset != from) {
        // Not where the order puts it (records left out of order by damage): looked for whole.
        for (i = 0; i < used && !mine(i); ++i) {
        }
        if (i >= used) return false;
    }
    BeginChange(h);
    Store(r[i].flags, 0u);
    Store(h.live, Load(h.live) - 1);
    if (MostlyHoles(h)) Compact(s);
    EndChange(h, from, to);
    return true;
}

// ---- Attaching ----------------------------------------------------------------------------

// Takes an exclusive kernel lock on one reserved byte, waiting up to waitLimitNs.
bool TakeExclusive(int fd, int64_t byte) {
    const int64_t deadline = MonotonicNs() + attachWaitNs;
    for (int attempt = 0;; ++attempt) {
        if (OfdLock(fd, F_WRLCK, byte, 1) == 0) return true;
        if (errno != EAGAIN || MonotonicNs() >= deadline) return false;
        Pause(attempt);
    }
}

// Whether the header is this file's, with the capacity read from it and the segment's size.
bool HeaderValid(const Header& h, uint32_t capacity, const struct stat& data, size_t size) {
    return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.headerBytes == sizeof(Header) &&
           h.recordBytes == sizeof(Record) && h.slotCount == maxSlots && capacity >= 1 &&
           capacity <= maxCapacity && SegmentBytes(capacity) <= size &&
           h.dev == static_cast<uint64_t>(data.st_dev) && h.ino == static_cast<uint64_t>(data.st_ino);
}

bool HeaderBlank(const Header& h) {
    static const char zero[8] = {};
    return std::memcmp(h.magic, zero, sizeof zero) == 0;
}

// Lays out a fresh segment in the open segment file (attach mark held, no other attached
// handle).  Only the magic, written last, makes it valid.  A spare (see below) already has the
// blocks of a fresh segment and is mapped: it is zeroed in place, since cutting the file would
// take its pages out of the mapping.
DWORD Initialise(int segFd, char* base, const struct stat& data, bool spare) {
    if (spare) {
        std::memset(base, 0, SegmentBytes(initialCapacity));
    } else {
        if (ftruncate(segFd, 0) != 0) return ErrorFromErrno(errno);
        if (int rc = posix_fallocate(segFd, 0, static_cast<off_t>(SegmentBytes(initialCapacity))))
            return ErrorFromErrno(rc);
    }
    Header& h = *reinterpret_cast<Header*>(base);
    h.headerBytes = sizeof(Header);
    h.recordBytes = sizeof(Record);
    h.capacity = initialCapacity;
    h.slotCount = maxSlots;
    h.dev = static_cast<uint64_t>(data.st_dev);
    h.ino = static_cast<uint64_t>(data.st_ino);
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                      pthread_mutex_init(&h.mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) return ERROR_NOT_ENOUGH_MEMORY;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    return ERROR_SUCCESS;
}

// Removes the segment that a sole attacher found, when no process holds it (its in-use mark
// taken exclusively) and it is this user's: it was left by a process that died with the file
// open, or by an earlier file that had this inode number and was deleted since, whose owner,
// mode and counter are not this file's.  Nothing of it can serve a file that no attached handle
// holds (every record is a dead handle's, and a counter starts again with the segment, as after
// the last handle's removal).  True when it is gone (the caller makes it anew).
bool ReplaceUnheld(int segFd, const std::string& path) {
    struct stat held, named;
    bool gone = false;
    if (OfdLock(segFd, F_WRLCK, 0, 1) == 0 && fstat(segFd, &held) == 0 && held.st_uid == geteuid() &&
        lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        gone = unlink(path.c_str()) == 0;
    if (!gone) OfdLock(segFd, F_RDLCK, 0, 1); // held on as it was
    return gone;
}

// ---- Spare segments ------------------------------------------------------------------------
//
// The segment that the last handle removes keeps its file and its mapping as a spare of the
// process, renamed to a name of its own ("quarn-locks-spare-<pid>-<n>"), and the next segment
// the process makes is a spare renamed to the segment's name, instead of a new file that is
// created, sized and mapped.  Unmapping a segment costs a page-table change for each page it
// touched and a new one a page fault for each; a process that opens and closes its files again
// and again (a checking parent of forked children, a server) paid both at every last close.
//
// Other processes see the same as before: the segment's name goes at the same moment (a rename
// instead of an unlink, under the same marks), a spare's name is one that no attach opens, its
// in-use mark stays held so that no sweep takes it, and it is laid out anew (zeroed in place)
// before it takes a segment's name.  Only spares of a fresh segment's size are kept, at most
// spareLimit.  A process that ends without its exit handlers leaves its spares unheld, and the
// next process's sweep removes them as it removes such a process's segments; a normal exit
// removes them.  A forked child forgets its parent's spares (they are the parent's to reuse)
// and keeps none of its own: a child that ends by _exit or is killed would leave them until
// another process's first attach, while the segments it leaves are replaced by the next
// attach of their file.  The pool's guard is only ever tried, so an attach or detach meeting
// it busy does without a spare.

constexpr size_t spareLimit = 16;

struct Spare {
    int fd;
    char* base;
    std::string name;
};

struct SparePool {
    pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Spare> spares; // room for spareLimit reserved
    unsigned named = 0;        // spare names given out by this process
    bool closed = false;       // the process is ending: nothing is kept any more
};

std::atomic<SparePool*> pool_{nullptr}; // set once by Pool(), never freed
bool forkedChild = false;                 // this process is a fork: it keeps no spares

void PoolBeforeFork() {
    if (SparePool* pool = pool_.load()) pthread_mutex_lock(&pool->guard);
}
void PoolAfterForkInParent() {
    if (SparePool* pool = pool_.load()) pthread_mutex_unlock(&pool->guard);
}
void PoolAfterForkInChild() {
    forkedChild = true;
    if (SparePool* pool = pool_.load()) {
        for (const Spare& spare : pool->spares) close(spare.fd); // the mark stays with the parent's
        pool->spares.clear();
        pthread_mutex_unlock(&pool->guard);
    }
}
[[maybe_unused]] const int forkHandlers = pthread_atfork(PoolBeforeFork, PoolAfterForkInParent, PoolAfterForkInChild);

void RemoveSpares() {
    SparePool& pool = *pool_.load();
    pthread_mutex_lock(&pool.guard);
    pool.closed = true;
    for (const Spare& spare : pool.spares) {
        unlink(spare.name.c_str());
        close(spare.fd);
    }
    pool.spares.clear();
    pthread_mutex_unlock(&pool.guard);
}

// The pool with its guard taken, or null (no pool, or busy).
SparePool* Pool() {
    if (forkedChild) return nullptr;
    static SparePool* const pool = []() -> SparePool* {
        try {
            auto made = std::make_unique<SparePool>();
            made->spares.reserve(spareLimit);
            pool_.store(made.get());
            std::atexit(RemoveSpares);
            return made.release();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }();
    if (pool == nullptr || pthread_mutex_trylock(&pool->guard) != 0) return nullptr;
    if (pool->closed) {
        pthread_mutex_unlock(&pool->guard);
        return nullptr;
    }
    return pool;
}

void Discard(const Spare& spare) {
    unlink(spare.name.c_str());
    munmap(spare.base, SegmentBytes(maxCapacity));
    close(spare.fd);
}

// Keeps the segment file that the last handle removes (attach mark held, named its path, of
// size `size`) as a spare instead of unlinking it: true when it is kept, its descriptor and
// mapping now the pool's.
bool Retire(LockSegment* s, off_t size) {
    if (s->base == nullptr || size != static_cast<off_t>(SegmentBytes(initialCapacity)) || Cut(*s)) return false;
    SparePool* pool = Pool();
    if (pool == nullptr) return false;
    bool kept = false;
    if (pool->spares.size() < spareLimit) {
        try {
            char name[96];
            std::snprintf(name, sizeof name, "/dev/shm/%sspare-%ld-%u", segmentPrefix, static_cast<long>(getpid()),
                          pool->named++);
            Spare spare{s->fd, s->base, name};
            if (renameat2(AT_FDCWD, s->path.c_str(), AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
                Unguard(*s); // a spare is guarded again when it is taken
                pool->spares.push_back(std::move(spare)); // within the reserved room
                kept = true;
            }
        } catch (const std::bad_alloc&) {
        }
    }
    pthread_mutex_unlock(&pool->guard);
    return kept;
}

// Renames a spare to the segment's path (attach mark held, no segment named so), given the
// data file's mode: true with its descriptor and mapping, which it keeps (its in-use mark is
// held already); false when there is none to take or the name is taken after all.
bool TakeSpare(const std::string& path, mode_t mode, int* fd, char** base) {
    SparePool* pool = Pool();
    if (pool == nullptr) return false;
    bool taken = false;
    while (!taken && !pool->spares.empty()) {
        Spare& spare = pool->spares.back();
        struct stat st;
        const bool sound = fstat(spare.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                           st.st_uid == geteuid() && st.st_size == static_cast<off_t>(SegmentBytes(initialCapacity)) &&
                           fchmod(spare.fd, mode) == 0;
        if (!sound) {
            Discard(spare);
            pool->spares.pop_back();
            continue;
        }
        // Its old layout goes before it takes the name: the magic first.
        std::memset(spare.base, 0, sizeof kMagic);
        if (renameat2(AT_FDCWD, spare.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) break;
        *fd = spare.fd;
        *base = spare.base;
        pool->spares.pop_back();
        taken = true;
    }
    pthread_mutex_unlock(&pool->guard);
    return taken;
}

// Opens, checks and maps the segment (attach mark held; sole: no other handle is attached).
DWORD MapSegment(FileObject& file, const struct stat& data, bool sole, LockSegment* s) {
    const mode_t mode = data.st_mode & 07777;
    bool created = false, spare = false;
    int segFd = -1;
    // Another process's sweep holds the mark only while it decides about an unheld segment,
    // but a loaded machine can preempt it there: the retries are bounded by time, as the
    // other attach waits, not by a count of yields that a preempted sweep outlasts.
    const int64_t deadline = MonotonicNs() + attachWaitNs;
    for (int attempt = 0; segFd < 0; ++attempt) {
        if (sole && TakeSpare(s->path, mode, &segFd, &s->base)) {
            created = spare = true;
            Guard(*s);
        } else if (sole) {
            segFd = open(s->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode & 0777);
            created = segFd >= 0;
            if (created && fchmod(segFd, mode) != 0) {
                const int error = errno;
                unlink(s->path.c_str());
                close(segFd);
                return ErrorFromErrno(error);
            }
        }
        if (segFd < 0) segFd = open(s->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (segFd < 0) {
            if (errno == ENOENT && MonotonicNs() < deadline) continue; // swept away meanwhile
            return ErrorFromErrno(errno);
        }
        // The in-use mark: a sweep removes only segments that nobody marks.  One removed
        // between the open and the mark has no name any more: open again.
        struct stat st;
        if (OfdLock(segFd, F_RDLCK, 0, 1) != 0 || fstat(segFd, &st) != 0 || st.st_nlink == 0) {
            if (spare) {
                Unguard(*s);
                munmap(s->base, SegmentBytes(maxCapacity));
                s->base = nullptr;
                spare = false;
            }
            close(segFd);
            segFd = -1;
            if (MonotonicNs() >= deadline) return ERROR_SHARING_VIOLATION;
            Pause(attempt);
        } else if (!created && sole && attempt < 8 && ReplaceUnheld(segFd, s->path)) {
            close(segFd);
            segFd = -1;
        }
    }
    s->fd = segFd;
    // Only a segment with the data file's owner, group and mode serves it: whoever could
    // change it can change the data file as well.
    struct stat st;
    if (fstat(segFd, &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != data.st_uid || st.st_gid != data.st_gid ||
        (st.st_mode & 07777) != mode || st.st_nlink != 1) {
        if (created) unlink(s->path.c_str()); // made by a user other than the file's owner
        return ERROR_ACCESS_DENIED;
    }
    if (s->base == nullptr) {
        void* base = mmap(nullptr, SegmentBytes(maxCapacity), PROT_READ | PROT_WRITE, MAP_SHARED, segFd, 0);
        if (base == MAP_FAILED) return ErrorFromErrno(errno);
        s->base = static_cast<char*>(base);
        Guard(*s);
    }
    size_t size = static_cast<size_t>(st.st_size);
    const Header& h = s->h();
    bool fresh = created || size == 0;
    if (!fresh && sole && size >= recordsAt && (HeaderBlank(h) || (std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 &&
                                              (h.dev != static_cast<uint64_t>(data.st_dev) ||
                                               h.ino != static_cast<uint64_t>(data.st_ino)))))
        fresh = true; // cut off while it was made, or left by an earlier file of this inode
    if (fresh) {
        if (!sole) return ERROR_INVALID_DATA;
        if (DWORD error = Initialise(segFd, s->base, data, spare)) return error;
        size = SegmentBytes(initialCapacity);
    }
    // Another process may grow the segment meanwhile (under the mutex, which an attach does not
    // take): it extends the file before it raises the capacity, so the size is looked at after
    // the capacity was read, and a grow between the two looks is not taken for damage.
    const uint32_t capacity = LoadAcquire(h.capacity);
    if (!fresh && fstat(segFd, &st) == 0) size = static_cast<size_t>(st.st_size);
    if (size < recordsAt || !HeaderValid(h, capacity, data, size)) return ERROR_INVALID_DATA;
    s->known = std::min<uint32_t>(capacity, static_cast<uint32_t>((size - recordsAt) / sizeof(Record)));
    (void)file;
    return ERROR_SUCCESS;
}

void FreeSegment(LockSegment* s) {
    Unguard(*s);
    if (s->base != nullptr) munmap(s->base, SegmentBytes(maxCapacity));
    if (s->fd >= 0) close(s->fd);
    delete s;
}

// Claims a free slot number: the first slot byte that no other handle locks.
bool ClaimSlot(int fd, uint32_t* slot) {
    for (uint32_t i = 0; i < maxSlots; ++i) {
        if (OfdLock(fd, F_WRLCK, slotBase + i, 1) == 0) {
            *slot = i;
            return true;
        }
        if (errno != EAGAIN) return false;
    }
    return false;
}

// The last attached handle removes the segment, unless an attach is under way (the handle's
// table mark held; it is taken exclusively, which only succeeds when no other handle holds it).
void RemoveIfLast(FileObject& file, LockSegment* s) {
    if (s->fd < 0 || OfdLock(file.fd, F_WRLCK, attachMark, 1) != 0) return;
    if (OfdLock(file.fd, F_WRLCK, tableMark, 1) == 0) {
        struct stat named, mapped;
        if (lstat(s->path.c_str(), &named) == 0 && fstat(s->fd, &mapped) == 0 && named.st_dev == mapped.st_dev &&
            named.st_ino == mapped.st_ino) {
            if (Retire(s, mapped.st_size)) {
                s->fd = -1; // the pool's now
                s->base = nullptr;
            } else {
                unlink(s->path.c_str());
            }
        }
        // Given up before the attach mark: an attach that follows must find itself alone.
        OfdLock(file.fd, F_UNLCK, tableMark, 1);
    }
    OfdLock(file.fd, F_UNLCK, attachMark, 1);
}

// Removes the segments of this user that no handle marks, left by processes that ended
// without closing their handles.  Once per process, before its first attach.
void SweepOnce() {
    static std::atomic<bool> swept{false};
    if (swept.exchange(true)) return;
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, segmentPrefix, std::strlen(segmentPrefix)) != 0) continue;
        const int fd = openat(dirfd(dir), entry->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st, named;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && OfdLock(fd, F_WRLCK, 0, 1) == 0 &&
            fstatat(dirfd(dir), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            unlinkat(dirfd(dir), entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

} // namespace

DWORD AttachLockTable(FileObject& file) {
    if (file.regime == LockRegime::Table) return ERROR_SUCCESS;
    if (!file.regular || !file.exclusiveLocks) return ERROR_NOT_SUPPORTED;
    if (!file.ranges.empty()) return ERROR_INVALID_PARAMETER;
    struct stat data;
    if (fstat(file.fd, &data) != 0) return ErrorFromErrno(errno);
    LockSegment* s = new (std::nothrow) LockSegment;
    if (s == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    try {
        char name[96];
        std::snprintf(name, sizeof name, "/dev/shm/%s%llx-%llx", segmentPrefix, static_cast<unsigned long long>(data.st_dev),
                      static_cast<unsigned long long>(data.st_ino));
        s->path = name;
    } catch (const std::bad_alloc&) {
        delete s;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    s->pid = getpid();
    SweepOnce();

    // Attaches and removals of the segment take turns on the attach mark.
    if (!TakeExclusive(file.fd, attachMark)) {
        delete s;
        return ERROR_SHARING_VIOLATION;
    }
    DWORD error = OfdLock(file.fd, F_RDLCK, tableMark, 1) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    const bool sole = error == ERROR_SUCCESS && !ForeignLockPresent(file.fd, tableMark, 1);
    if (error == ERROR_SUCCESS) error = MapSegment(file, data, sole, s);
    bool claimed = false;
    if (error == ERROR_SUCCESS) {
        claimed = ClaimSlot(file.fd, &s->slot);
        if (!claimed) error = ERROR_TOO_MANY_OPEN_FILES;
    }
    if (error == ERROR_SUCCESS) error = LockMutex(*s);
    if (error == ERROR_SUCCESS) {
        if (Load(s->h().slotHigh) <= s->slot) Store(s->h().slotHigh, s->slot + 1);
        Store(s->h().copying[s->slot], uint8_t{0}); // a dead claimer's copy is over
        if (sole)
            Clear(*s); // no other handle is attached: every record is a dead one's
        else
            Reap(*s, s->slot);
        UnlockMutex(*s);
    }
    OfdLock(file.fd, F_UNLCK, attachMark, 1);

    // Handles of the file that keep their locks in the kernel would not see the table's: wait
    // a moment for them to attach or go.
    if (error == ERROR_SUCCESS) {
        OfdLock(file.fd, F_UNLCK, kernelMark, 1);
        const int64_t deadline = MonotonicNs() + attachWaitNs;
        for (int attempt = 0; ForeignLockPresent(file.fd, kernelMark, 1); ++attempt) {
            if (MonotonicNs() >= deadline) {
                error = ERROR_SHARING_VIOLATION;
                break;
            }
            Pause(attempt);
        }
    }
    if (error != ERROR_SUCCESS) {
        if (claimed) OfdLock(file.fd, F_UNLCK, slotBase + s->slot, 1);
        if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_DATA) RemoveIfLast(file, s);
        OfdLock(file.fd, F_UNLCK, tableMark, 1);
        if (file.regime == LockRegime::Kernel) OfdLock(file.fd, F_RDLCK, kernelMark, 1);
        FreeSegment(s);
        return error;
    }
    file.segment = s;
    file.regime = LockRegime::Table;
    return ERROR_SUCCESS;
}

void DetachLockTable(FileObject& file) {
    LockSegment* s = file.segment;
    if (s == nullptr) return;
    file.segment = nullptr;
    if (s->pid != getpid()) return; // a forked child leaves its parent's table alone
    if ((s->own > 0 || Load(s->h().writing[s->slot]) != 0) && LockMutex(*s) == ERROR_SUCCESS) {
        Header& h = s->h();
        TakeBackWrites(h, s->slot);
        BeginChange(h);
        Record* r = s->r();
        uint32_t live = Load(h.live);
        for (uint32_t i = 0, used = Load(h.used); i < used; ++i) {
            if ((r[i].flags & liveFlag) && r[i].owner == s->slot) {
                Store(r[i].flags, 0u);
                --live;
            }
        }
        Store(h.live, live);
        EndChange(h, 0, UINT64_MAX);
        UnlockMutex(*s);
    }
    RemoveIfLast(file, s);
    FreeSegment(s);
}

void ForgetInChild(FileObject& file) {
    close(file.fd);
    if (file.segment != nullptr) close(file.segment->fd);
}

bool TableTransfer(FileObject& file, char* buffer, DWORD count, int64_t offset, int64_t start, int64_t length,
                   bool isRead, DWORD* done, const GatherSource* gather) {
    LockSegment& s = *file.segment;
    Header& h = s.h();
    const uint64_t from = static_cast<uint64_t>(start), to = from + static_cast<uint64_t>(length);
    *done = 0;
    auto cutOff = [&]() {
        *done = 0;
        SetLastError(ERROR_LOCK_VIOLATION);
        return false;
    };
    if (Cut(s)) return cutOff();
    auto conflict = [&]() {
        if (isRead) {
            // A lock beyond the end of the file does not stop a read, which cannot reach it.
            struct stat st;
            if (fstat(file.fd, &st) != 0) {
                SetLastErrorFromErrno(errno);
                return false;
            }
            if (st.st_size <= start) return true;
            if (st.st_size - start < length) {
                const auto clipped = static_cast<DWORD>(st.st_size - start);
                return TableTransfer(file, buffer, clipped, offset, start, clipped, true, done);
            }
        }
        SetLastError(ERROR_LOCK_VIOLATION);
        return false;
    };

    if (isRead) {
        for (int round = 0; round < optimisticRounds; ++round) {
            const uint64_t s1 = LoadAcquire(h.seq);
            if (s1 & 1) {
                sched_yield();
                continue;
            }
            if (Load(h.used) > s.known) break; // grown by another process: the mutex path looks
            const int64_t hit = Load(h.live) > s.own ? FindForeign(s, from, to, true) : -1;
            const uint32_t owner = hit >= 0 ? Load(s.r()[hit].owner) : 0;
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (Load(h.seq) != s1) continue;
            if (hit >= 0) {
                if (OwnerAlive(file.fd, owner)) return conflict();
                if (LockMutex(s) == ERROR_SUCCESS) {
                    Reap(s, owner);
                    UnlockMutex(s);
                }
                continue;
            }
            if (!RawTransfer(file, buffer, count, offset, true, done)) return false;
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            const uint64_t s2 = Load(h.seq);
            if (s.cut.load(std::memory_order_acquire)) return cutOff(); // the look saw zeros
            if (s2 == s1 || RingSpares(h, s1, s2, from, to)) return true;
            *done = 0;
        }
    }
    // Under the mutex: no lock can change while the bytes move.  A write announces its range
    // and moves its bytes after the mutex is given back; a lock of that range waits for it.
    if (DWORD error = LockMutex(s)) {
        SetLastError(error);
        return false;
    }
    if (FindLiveForeign(file, from, to, true) >= 0) {
        UnlockMutex(s);
        return conflict();
    }
    if (s.cut.load(std::memory_order_acquire)) { // the look saw zeros: no transfer rests on it
        UnlockMutex(s);
        return cutOff();
    }
    // A write takes the first announcement whose bit is clear (all taken: it moves its bytes
    // under the mutex).
    const uint64_t free = isRead ? 0 : ~Load(h.announced);
    const auto announced = free != 0 ? static_cast<uint32_t>(std::countr_zero(free)) : announceSize;
    if (announced < announceSize) {
        Announce& a = h.writes[announced];
        Store(a.offset, from);
        Store(a.end, to);
        StoreRelease(a.owner, s.slot + 1);
        __atomic_or_fetch(&h.announced, uint64_t{1} << announced, __ATOMIC_RELEASE);
        UnlockMutex(s);
    }
    const bool ok = RawTransfer(file, buffer, count, offset, isRead, done, gather);
    if (announced < announceSize)
        Withdraw(h, announced);
    else
        UnlockMutex(s);
    // A read's bytes count only while the write locks were kept (a write that was made is
    // answered as made).
    if (ok && isRead && s.cut.load(std::memory_order_acquire)) return cutOff();
    return ok;
}

bool TableForeignLockSeen(FileObject& file, int64_t start, int64_t length) {
    LockSegment& s = *file.segment;
    if (Cut(s)) return true; // the checked transfer that follows answers the violation
    Header& h = s.h();
    const uint64_t from = static_cast<uint64_t>(start), to = from + static_cast<uint64_t>(length);
    for (int round = 0; round < optimisticRounds; ++round) {
        const uint64_t s1 = LoadAcquire(h.seq);
        if (s1 & 1) continue;
        if (Load(h.used) > s.known) return true; // grown by another process: not told here
        const bool hit = Load(h.live) > s.own && FindForeign(s, from, to, true) >= 0;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (Load(h.seq) == s1) return hit || s.cut.load(std::memory_order_acquire);
    }
    return true;
}

DWORD TableLock(FileObject& file, int64_t start, int64_t length) {
    LockSegment& s = *file.segment;
    Header& h = s.h();
    const uint64_t from = static_cast<uint64_t>(start), to = from + static_cast<uint64_t>(length);
    int64_t deadline = 0;
    for (int attempt = 0;; ++attempt) {
        if (DWORD error = LockMutex(s)) return error;
        // Every live record the handle's own (the common case of one process's transaction):
        // no other handle's record to meet, and no dead one's to reap.
        const bool othersLive = Load(h.live) > s.own;
        if (othersLive && FindLiveForeign(file, from, to, false) >= 0) {
            UnlockMutex(s);
            return ERROR_LOCK_VIOLATION;
        }
        bool writing = false;
        // Only the taken announcements (their bits) are looked at: none in the common case.
        for (uint64_t taken = LoadAcquire(h.announced); taken != 0; taken &= taken - 1) {
            const auto i = static_cast<uint32_t>(std::countr_zero(taken));
            const Announce& a = h.writes[i];
            const uint32_t owner = LoadAcquire(a.owner);
            if (owner == 0 || owner == s.slot + 1 || !Overlaps(Load(a.offset), Load(a.end), from, to)) continue;
            if (OwnerAlive(file.fd, owner - 1))
                writing = true;
            else
                Withdraw(h, i);
        }
        if (!writing) {
            const DWORD error = InsertRecord(s, from, to);
            UnlockMutex(s);
            if (s.cut.load(std::memory_order_acquire)) return ERROR_LOCK_VIOLATION; // kept in zeros only
            if (error == ERROR_SUCCESS) ++s.own;
            return error;
        }
        UnlockMutex(s);
        const int64_t now = MonotonicNs();
        if (deadline == 0) deadline = now + waitLimitNs;
        if (now >= deadline) return ERROR_LOCK_VIOLATION;
        Pause(attempt);
    }
}

DWORD TableUnlock(FileObject& file, int64_t start, int64_t length, size_t* missing) {
    return TableUnlockMany(file, &start, 1, length, missing);
}

DWORD TableUnlockMany(FileObject& file, const int64_t* starts, size_t count, int64_t length,
                      size_t* missing) {
    LockSegment& s = *file.segment;
    if (DWORD error = LockMutex(s)) return error;
    uint32_t near = 0;
    size_t notFound = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t from = static_cast<uint64_t>(starts[i]);
        if (!RemoveRecord(s, from, from + static_cast<uint64_t>(length), &near))
            ++notFound;
        else if (s.own > 0)
            --s.own;
    }
    if (s.own == 0) s.ownMaxLength = 0;
    UnlockMutex(s);
    if (missing) *missing = notFound;
    return ERROR_SUCCESS;
}

namespace {

// The units of FILE_COUNTER_WRITE in an addition to the counter (nearest: the small change of
// an addition is its low bits).
int32_t WriteUnits(uint64_t delta) {
    const auto signedDelta = static_cast<int64_t>(delta);
    return static_cast<int32_t>((signedDelta + static_cast<int64_t>(FILE_COUNTER_WRITE / 2)) >>
                                std::countr_zero(FILE_COUNTER_WRITE));
}

// A counter read that shows writes under way: when it shows the same value again and again
// (the 1st, 2nd, 4th... time), the writers are looked at, and those whose handle is gone (their
// slot byte is free) are reaped with their writes.  Their counter then does not come back to a
// value seen before: its low bits only grow.
uint64_t LookAtWriters(FileObject& file, uint64_t value) {
    LockSegment& s = *file.segment;
    if (value != s.writingSeen) {
        s.writingSeen = value;
        s.writingLooks = 0;
    }
    ++s.writingLooks;
    if ((s.writingLooks & (s.writingLooks - 1)) != 0 || LockMutex(s) != ERROR_SUCCESS) return value;
    Header& h = s.h();
    for (uint32_t slot = 0, high = std::min(Load(h.slotHigh), maxSlots); slot < high; ++slot)
        if (slot != s.slot && Load(h.writing[slot]) != 0 && !OwnerAlive(file.fd, slot)) Reap(s, slot);
    UnlockMutex(s);
    return __atomic_load_n(&h.counter, __ATOMIC_SEQ_CST);
}

} // namespace

uint64_t TableRecordsMoved() {
    return recordsMoved.load(std::memory_order_relaxed);
}

uint64_t TableRecordsSearched() {
    return recordsSearched.load(std::memory_order_relaxed);
}

bool TableFoundCut(FileObject& file) {
    return Cut(*file.segment);
}

bool TableStateCounterAdd(FileObject& file, uint64_t delta, uint64_t* value) {
    *value = __atomic_add_fetch(&file.segment->h().stateCounter, delta, __ATOMIC_SEQ_CST);
    return !Cut(*file.segment);
}

namespace {

// The addition to the counter and the handle's note of its writes under way, which never
// exceeds what it added to the counter: it is raised after the addition and lowered before the
// subtraction (never below 0).  Atomic steps: the handle's threads may add at once.
uint64_t AddToCounter(LockSegment& s, uint64_t delta) {
    Header& h = s.h();
    int32_t& note = h.writing[s.slot];
    const int32_t units = WriteUnits(delta);
    if (units < 0) {
        int32_t now = Load(note);
        while (!__atomic_compare_exchange_n(&note, &now, std::max(0, now + units), true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
        }
    }
    const uint64_t value = __atomic_add_fetch(&h.counter, delta, __ATOMIC_SEQ_CST);
    if (units > 0) __atomic_add_fetch(&note, units, __ATOMIC_RELAXED);
    return value;
}

} // namespace

bool TableCounterAdd(FileObject& file, uint64_t delta, uint64_t* result) {
    LockSegment& s = *file.segment;
    const uint64_t value = AddToCounter(s, delta);
    *result = delta == 0 && value >= FILE_COUNTER_WRITE ? LookAtWriters(file, value) : value;
    return !Cut(s);
}

SegmentSight TableSegmentOf(FileObject& file) {
    if (file.regime != LockRegime::Table) return SegmentSight{};
    return SegmentSight{file.segment, file.segment->known};
}

UnguardedCount SegmentCounterAdd(const SegmentSight& sight, uint64_t delta, uint64_t* result) {
    LockSegment& s = *sight.segment;
    const uint64_t value = AddToCounter(s, delta);
    if (delta == 0 && value >= FILE_COUNTER_WRITE) return UnguardedCount::NEEDS_GUARD;
    if (result != nullptr) *result = value;
    // Cut's look, at the last byte known when the sight was taken (the known records only grow,
    // and the reservation stays mapped).
    TouchMapped(s.base + SegmentBytes(sight.known) - 1);
    return s.cut.load(std::memory_order_acquire) ? UnguardedCount::CUT : UnguardedCount::DONE;
}

// ---- Writes through a mapping, and shrinks --------------------------------------------

namespace {

constexpr uint64_t mapMinimum = uint64_t{1} << 20; // the first mapping, doubled as writes reach past it
constexpr uint64_t mapMaximum = uint64_t{1} << 32; // writes past it go by pwrite
constexpr int64_t shrinkWaitNs = 1'000'000'000;    // a shrink's wait for copies under way
constexpr DWORD copyLimit = 64u << 10;             // larger writes cost their system call little

// Learns the file's size while the shrink sequence stands even and still (guard held).
bool LearnExtent(FileObject& file, Header& h) {
    const uint64_t before = __atomic_load_n(&h.shrinks, __ATOMIC_SEQ_CST);
    if (before & 1) return false;
    struct stat st;
    if (fstat(file.fd, &st) != 0 || __atomic_load_n(&h.shrinks, __ATOMIC_SEQ_CST) != before) return false;
    file.mapKnown = static_cast<uint64_t>(st.st_size);
    file.mapSeen = before;
    return true;
}

// Makes the handle's mapping reach past end (guard held): it starts at mapMinimum and doubles.
bool MapReaching(FileObject& file, uint64_t end) {
    if (file.map != nullptr && end <= file.mapBytes) return true;
    uint64_t bytes = file.mapBytes != 0 ? file.mapBytes : mapMinimum;
    while (bytes < end) bytes *= 2;
    if (bytes > mapMaximum) return false;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (map == MAP_FAILED) return false;
    // A mapping that could not be guarded is not used: a cut of the file by its path would
    // end the process at the next copy.
    MapGuard* guard = GuardMapping(map, bytes, &file.mapCut);
    if (guard == nullptr) {
        munmap(map, bytes);
        return false;
    }
    ReleaseMapping(file);
    file.map = static_cast<char*>(map);
    file.mapBytes = bytes;
    file.mapGuard = guard;
    return true;
}

// The answer to a copy that met a cut (guard held): the mapping, zeros since, is let go and the
// extent is learnt again.  A file shorter than the copy's end was cut by its path
// (ERROR_FILE_INVALID); one that still reaches it had no blocks to give the copy's pages
// (ERROR_DISK_FULL).
DWORD CopyMetCut(FileObject& file, uint64_t end) {
    ReleaseMapping(file);
    file.mapSeen = 1;
    struct stat st;
    if (fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= end) return ERROR_DISK_FULL;
    return ERROR_FILE_INVALID;
}

void CopyInto(char* to, const char* buffer, const GatherSource* gather, DWORD count) {
    if (gather == nullptr && count == 8 && reinterpret_cast<uintptr_t>(to) % 8 == 0) {
        // One aligned word: one store, which a process killed around it leaves whole or not made.
        // The fences keep the compiler from moving the copies of the writes before and after it
        // across it (the processor keeps the order of stores itself).
        uint64_t word;
        std::memcpy(&word, buffer, 8);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(reinterpret_cast<uint64_t*>(to), word, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        return;
    }
    if (gather == nullptr) {
        std::memcpy(to, buffer, count);
        return;
    }
    for (DWORD i = 0; i < gather->count && count > 0; ++i) {
        const DWORD n = std::min(gather->segments[i].length, count);
        CopyInto(to, static_cast<const char*>(gather->segments[i].buffer), nullptr, n); // a lone word: one store
        to += n;
        count -= n;
    }
}

// Waits until no other live slot copies into its mapping (mutex held, shrink sequence odd).
// A dead slot's flag is cleared.  ERROR_USER_MAPPED_FILE when a copy outlasts the wait.
DWORD WaitForCopies(LockSegment& s, int dataFd) {
    Header& h = s.h();
    int64_t deadline = 0;
    for (uint32_t slot = 0, high = std::min(Load(h.slotHigh), maxSlots); slot < high; ++slot) {
        for (int attempt = 0; slot != s.slot && __atomic_load_n(&h.copying[slot], __ATOMIC_SEQ_CST) != 0; ++attempt) {
            if (!OwnerAlive(dataFd, slot)) {
                Store(h.copying[slot], uint8_t{0});
                break;
            }
            const int64_t now = MonotonicNs();
            if (deadline == 0) deadline = now + shrinkWaitNs;
            if (now >= deadline) return ERROR_USER_MAPPED_FILE;
            Pause(attempt);
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

void ReleaseMapping(FileObject& file) {
    EndGuard(file.mapGuard);
    file.mapGuard = nullptr;
    if (file.map != nullptr) munmap(file.map, file.mapBytes);
    file.map = nullptr;
    file.mapBytes = 0;
}

bool WriteThroughMap(FileObject& file, const char* buffer, const GatherSource* gather, DWORD count, int64_t offset,
                     uint64_t* shrinks, DWORD* error) {
    *shrinks = 1;
    *error = ERROR_SUCCESS;
    LockSegment* s = file.segment;
    // (A forked child never transfers through its parent's handles: no check of the process.)
    if (count == 0 || count > copyLimit || static_cast<uint64_t>(offset) < file.mapFrom || s == nullptr ||
        file.regime != LockRegime::Table || Cut(*s))
        return false;
    Header& h = s->h();
    if (__atomic_load_n(&h.shrinks, __ATOMIC_ACQUIRE) != file.mapSeen && !LearnExtent(file, h)) return false;
    *shrinks = file.mapSeen;
    const uint64_t end = static_cast<uint64_t>(offset) + count;
    if (end > file.mapKnown || !MapReaching(file, end)) return false;
    // Flag, then look: a shrink that began before the look is seen; one that begins after it
    // sees the flag and waits for the copy.
    uint8_t& copying = h.copying[s->slot];
    __atomic_store_n(&copying, uint8_t{1}, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&h.shrinks, __ATOMIC_SEQ_CST) != file.mapSeen) {
        __atomic_store_n(&copying, uint8_t{0}, __ATOMIC_RELEASE);
        *shrinks = 1;
        return false;
    }
    CopyInto(file.map + offset, buffer, gather, count);
    __atomic_store_n(&copying, uint8_t{0}, __ATOMIC_RELEASE);
    // A page that the copy met cut away raised the flag before the copy went on into zeros: the
    // write failed, whatever part of it reached the file before the fault.
    if (file.mapCut.load(std::memory_order_acquire)) *error = CopyMetCut(file, end);
    else CountMappedWrite(gather ? gather->writes : 1);
    return true;
}

void NoteWriteExtent(FileObject& file, uint64_t end, uint64_t shrinks) {
    if ((shrinks & 1) != 0 || file.segment == nullptr || file.segment->cut.load(std::memory_order_acquire) ||
        __atomic_load_n(&file.segment->h().shrinks, __ATOMIC_SEQ_CST) != shrinks)
        return;
    file.mapKnown = file.mapSeen == shrinks ? std::max(file.mapKnown, end) : end;
    file.mapSeen = shrinks;
}

DWORD ShrinkFile(FileObject& file, int64_t size) {
    LockSegment* s = file.regime == LockRegime::Table ? file.segment : nullptr;
    const bool table = s != nullptr && s->pid == getpid();
    if (table)
        if (DWORD error = LockMutex(*s)) return error;
    uint64_t odd = 0;
    DWORD error = ERROR_SUCCESS;
    if (table) {
        Header& h = s->h();
        odd = Load(h.shrinks) | 1;
        __atomic_store_n(&h.shrinks, odd, __ATOMIC_SEQ_CST);
        error = WaitForCopies(*s, file.fd);
    }
    if (error == ERROR_SUCCESS) {
        int rc;
        do rc = ftruncate(file.fd, size);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) error = ErrorFromErrno(errno);
    }
    if (table) {
        __atomic_store_n(&s->h().shrinks, odd + 1, __ATOMIC_SEQ_CST);
        UnlockMutex(*s);
    }
    file.mapSeen = 1; // the extent is learnt again
    return error;
}

} // namespace winimpl

#if QUARN_TEST_HOOKS
size_t platform_test::LockTableMutexOffset() {
    return offsetof(winimpl::Header, mutex);
}
#endif
