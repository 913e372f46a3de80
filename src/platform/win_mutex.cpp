// Named mutexes: a robust, recursive, process-shared pthread mutex in a POSIX shared-memory
// object (in /dev/shm) whose name is a 128-bit hash of the mutex's logical name, so that names
// of any length and with any characters meet in every process.
//
// Lifetime, as on Windows: the mutex lives while some process holds a handle to it.  Each
// process that holds handles keeps a descriptor of the object with a shared OFD lock on its
// first byte (the handle mark).  An object found under the name with no mark on it has no
// handle anywhere, so it is dead: it is removed and a new one takes its name (a thread that
// closed its last handle while owning the old one keeps that one, as it would on Windows).
// A process that closes the last handle anywhere removes the name.  The kernel drops the marks
// of a process that dies, so nothing stays alive for a crashed holder either, and an object
// left behind in any state (zeroed, garbage, truncated) is replaced by the next opener.
//
// Creation is race-free and crash-safe: the object is built, initialised, owned (when the
// creator asks for initial ownership) and marked as an unnamed file (O_TMPFILE), its pages
// reserved first so that a full /dev/shm is an error (ERROR_DISK_FULL) and never a SIGBUS,
// and only then linked under its name; a loser of the race to link opens the winner's object.
// New objects get mode 0666 minus the umask and never writable by others.
//
// Objects of other users: anyone can make a file in /dev/shm, and a process that can write an
// object can truncate it under the processes that map it (their mappings are guarded: their
// waits and releases fail with ERROR_INVALID_HANDLE from then on, never a bus error, even in a
// wait asleep when the cut came: win_mapguard.h) or break
// its mutual exclusion.  An existing object is used only when it is a regular file owned by this process's user, by
// root or by the owner of the file or folder that the name stands for (below), and neither
// writable by others nor by a group other than this process's; otherwise the call fails with
// ERROR_ACCESS_DENIED and the object is left alone.
//
// Names that stand for files: a logical name "Global\" or "Local\" followed by an absolute
// path names the mutex of that file.  Its object name is keyed with the identity of the file's
// folder as seen through the folder itself (device, inode and birth time of "folder/."), which
// only a process that may search the folder can learn, so that users who cannot enter the
// database folder cannot guess the names, and so cannot plant objects under them ahead of
// time.  When the folder cannot be looked at the name is hashed without the key.
//
// Ownership belongs to the thread that acquired the mutex and counts recursions.  When the
// owner thread ends or its process dies, the kernel walks the thread's robust list and marks
// the mutex; the next acquirer is told EOWNERDEAD, makes it consistent and reports
// WAIT_ABANDONED while owning it.  A waiter sleeps at most 100 ms before it tries the mutex
// again: a release wakes one sleeper, and a sleeper killed between its wake and taking the
// mutex takes that wake with it, so the others would sleep on a free mutex.
//
// Mappings: a process unmaps an object when it closes its last handle to it.  When one of its
// threads still owns the mutex and another process holds a handle, the mapping stays until the
// process ends (the thread's robust list points into it, and its end abandons the mutex for
// the others); with no handle left anywhere the closing thread's ownership is given up first,
// since nobody can observe it.
#include "platform/mutexowner.h"
#include "platform/testhooks.h"
#include "platform/win_mapguard.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <unordered_map>
#include <vector>

namespace winimpl {
namespace {

constexpr uint32_t segmentMagic = 0x5158544Du; // "MTXQ"
constexpr const char* shmFolder = "/dev/shm/";
// The longest sleep of a waiter between two tries of a busy mutex (see WaitInSlices).
constexpr uint64_t waitSliceMs = 100;

struct MutexSegment {
    uint32_t magic;
    uint32_t layout; // sizeof(MutexSegment) of the creator, to refuse foreign layouts
    pthread_mutex_t mutex;
};

// This process's record of one mapped object.
struct SegmentRef {
    MutexSegment* segment = nullptr;
    std::string objectName; // empty for an unnamed mutex
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;           // carries the handle mark while handles > 0 (named objects)
    uint32_t handles = 0;  // guarded by the cache's mutex
    std::atomic<int64_t> owned{0}; // acquisitions minus releases by this process's threads
    // A named object's mapping is guarded (win_mapguard.h): a process that may write the object
    // can cut it under the mapping, whose touch then raises `cut` instead of SIGBUS and finds
    // private zeros.  Every wait and release fails from then on (ERROR_INVALID_HANDLE).
    std::atomic<bool> cut{false};
    MapGuard* guard = nullptr;
};

struct MutexObject : KernelObject {
    explicit MutexObject(SegmentRef* r) : KernelObject(ObjectKind::Mutex), ref(r) {}
    ~MutexObject() override;
    SegmentRef* const ref;
};

// The process's named objects by object name: those it holds handles to, and those whose
// last handle it closed while one of its threads owned them.
struct SegmentCache {
    std::mutex guard;
    std::unordered_map<std::string, SegmentRef*> segments;
    std::vector<SegmentRef*> orphans; // unlisted records kept for their owner threads
};

// Keeps an unlisted record whose mutex a thread of this process still owns.
void KeepOrphan(SegmentCache& cache, SegmentRef* ref) {
    try {
        cache.orphans.push_back(ref);
    } catch (const std::bad_alloc&) {
        // Stays mapped and allocated all the same.
    }
}

SegmentCache& Cache() {
    static SegmentCache* cache = new SegmentCache;
    return *cache;
}

uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// The file path that a logical name stands for ("Global\/folder/file"), or empty.
std::string NamedFilePath(const std::string& logicalName) {
    for (const char* prefix : {"Global\\", "Local\\"}) {
        const size_t length = strlen(prefix);
        if (logicalName.compare(0, length, prefix) == 0 && logicalName.size() > length &&
            logicalName[length] == '/')
            return logicalName.substr(length);
    }
    return std::string();
}

// The folder of a file path ("/" for a file at the root).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The identity of a folder as seen from inside it; false when it cannot be looked at.
bool FolderKey(const std::string& folder, uint64_t key[4]) {
    struct statx sx;
    const std::string inside = folder == "/" ? folder + "." : folder + "/.";
    if (statx(AT_FDCWD, inside.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return false;
    key[0] = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    key[1] = sx.stx_ino;
    key[2] = (sx.stx_mask & STATX_BTIME) ? static_cast<uint64_t>(sx.stx_btime.tv_sec) : 0;
    key[3] = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_nsec : 0;
    return true;
}

// The shared-memory object name of a logical mutex name: two independent 64-bit hashes, keyed
// for names that stand for files.
std::string ObjectName(const std::string& logicalName) {
    uint64_t a = 0xCBF29CE484222325ull, b = 0x6A09E667F3BCC909ull;
    auto add = [&](unsigned char c) {
        a = (a ^ c) * 0x100000001B3ull;
        b = Mix(b ^ c) + 0x9E3779B97F4A7C15ull;
    };
    for (unsigned char c : logicalName) add(c);
    a = Mix(a ^ logicalName.size());
    b = Mix(b + logicalName.size());
    const std::string file = NamedFilePath(logicalName);
    uint64_t key[4];
    if (!file.empty() && FolderKey(FolderOf(file), key)) {
        for (uint64_t word : key) {
            a = Mix(a ^ word);
            b = Mix(b + word + 0x9E3779B97F4A7C15ull);
        }
    }
    char text[64];
    snprintf(text, sizeof text, "quarnstore-mutex-%016llx%016llx", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return text;
}

bool InitializeSegment(MutexSegment* segment) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&segment->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    segment->layout = sizeof(MutexSegment);
    __atomic_store_n(&segment->magic, segmentMagic, __ATOMIC_RELEASE);
    return ok;
}

MutexSegment* MapSegment(int fd) {
    void* memory = mmap(nullptr, sizeof(MutexSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<MutexSegment*>(memory);
}

int MarkLock(int fd, short type, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc;
    do rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether the descriptor's object is still the one under `path`.
bool StillNamed(int fd, const std::string& path, struct stat* identity) {
    struct stat named;
    return fstat(fd, identity) == 0 && stat(path.c_str(), &named) == 0 && named.st_dev == identity->st_dev &&
           named.st_ino == identity->st_ino;
}

// Closes a descriptor keeping errno.
void CloseKeepingErrno(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
}

enum class OpenOutcome { Opened, Missing, Retry, Failed };

// Whether an existing object may be used (see the contract above).
bool Trusted(const struct stat& object, const std::string& logicalName) {
    if (!S_ISREG(object.st_mode)) return false;
    if (object.st_mode & S_IWOTH) return false;
    if ((object.st_mode & S_IWGRP) && object.st_gid != getegid()) return false;
    if (object.st_uid == geteuid() || object.st_uid == 0) return true;
    const std::string file = NamedFilePath(logicalName);
    if (file.empty()) return false;
    struct stat owner;
    if (stat(file.c_str(), &owner) == 0 && owner.st_uid == object.st_uid) return true;
    return stat(FolderOf(file).c_str(), &owner) == 0 && owner.st_uid == object.st_uid;
}

// Opens the object under `path` and marks this process as a holder.  An object nobody holds is
// dead: it is removed (Retry, to create a new one).  Failed leaves errno set.
OpenOutcome OpenExisting(const std::string& path, const std::string& logicalName, SegmentRef* ref) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? OpenOutcome::Missing : OpenOutcome::Failed;
    struct stat st;
    if (fstat(fd, &st) != 0 || !Trusted(st, logicalName)) {
        close(fd);
        errno = EACCES;
        return OpenOutcome::Failed;
    }
    if (MarkLock(fd, F_WRLCK, false) == 0) { // no handle anywhere
        if (StillNamed(fd, path, &st)) unlink(path.c_str());
        close(fd);
        return OpenOutcome::Retry;
    }
    if (errno != EAGAIN || MarkLock(fd, F_RDLCK, true) != 0) {
        CloseKeepingErrno(fd);
        return OpenOutcome::Failed;
    }
    if (!StillNamed(fd, path, &st)) { // replaced or removed while this process waited
        close(fd);
        return OpenOutcome::Retry;
    }
    MutexSegment* segment = nullptr;
    if (st.st_size >= static_cast<off_t>(sizeof(MutexSegment))) segment = MapSegment(fd);
    if (segment != nullptr && (__atomic_load_n(&segment->magic, __ATOMIC_ACQUIRE) != segmentMagic ||
                               segment->layout != sizeof(MutexSegment))) {
        munmap(segment, sizeof(MutexSegment)); // never used by this process
        segment = nullptr;
    }
    if (segment == nullptr) {
        close(fd);
        errno = EINVAL;
        return OpenOutcome::Failed;
    }
    ref->segment = segment;
    ref->guard = GuardMapping(segment, sizeof(MutexSegment), &ref->cut);
    ref->device = st.st_dev;
    ref->inode = st.st_ino;
    ref->fd = fd;
    return OpenOutcome::Opened;
}

// Builds a new object (owned by the calling thread when `owned`), marks it and links it under
// `path`; false with errno EEXIST when another process linked one first.
bool CreateNew(const std::string& path, bool owned, SegmentRef* ref) {
    int fd = open(shmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && ((st.st_mode & S_IWOTH) == 0 || fchmod(fd, st.st_mode & 0664) == 0);
    ok = ok && ftruncate(fd, sizeof(MutexSegment)) == 0;
    if (ok) {
        const int error = posix_fallocate(fd, 0, sizeof(MutexSegment)); // no SIGBUS on a full tmpfs
        ok = error == 0;
        if (!ok) errno = error;
    }
    ok = ok && fstat(fd, &st) == 0 && MarkLock(fd, F_RDLCK, false) == 0;
    MutexSegment* mapped = ok ? MapSegment(fd) : nullptr;
    ok = mapped != nullptr && InitializeSegment(mapped);
    bool locked = false;
    if (ok && owned) locked = ok = pthread_mutex_lock(&mapped->mutex) == 0;
    if (ok && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
        char procPath[64];
        snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
        if (errno == EEXIST || linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            ok = false;
    }
    const int error = errno;
    if (!ok) {
        if (locked) pthread_mutex_unlock(&mapped->mutex); // off this thread's robust list first
        if (mapped != nullptr) munmap(mapped, sizeof(MutexSegment)); // nobody else can see it
        close(fd);
        errno = error;
        return false;
    }
    ref->segment = mapped;
    ref->guard = GuardMapping(mapped, sizeof(MutexSegment), &ref->cut);
    ref->device = st.st_dev;
    ref->inode = st.st_ino;
    ref->fd = fd;
    return true;
}

// Marks this process again as a holder of an object it still maps (its last handle was closed
// while one of its threads owned the mutex); false when that object is no longer under the name.
bool Remark(const std::string& path, SegmentRef* ref) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != ref->device || st.st_ino != ref->inode ||
        MarkLock(fd, F_RDLCK, true) != 0 || !StillNamed(fd, path, &st)) {
        close(fd);
        return false;
    }
    ref->fd = fd;
    return true;
}

// Finds or makes the object of a logical name and counts a new handle to it; *existed tells
// whether it was there already.  A new object is owned by the caller when `owned`.
SegmentRef* NamedSegment(const std::string& logicalName, bool owned, bool* existed) try {
    const std::string objectName = ObjectName(logicalName);
    const std::string path = shmFolder + objectName;
    SegmentCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.guard);
    auto found = cache.segments.find(objectName);
    if (found != cache.segments.end()) {
        SegmentRef* ref = found->second;
        struct stat st;
        const bool named = stat(path.c_str(), &st) == 0 && st.st_dev == ref->device && st.st_ino == ref->inode;
        if (named && (ref->handles > 0 || Remark(path, ref))) {
            ++ref->handles;
            *existed = true;
            return ref;
        }
    }
    auto ref = std::make_unique<SegmentRef>();
    ref->objectName = objectName;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const OpenOutcome outcome = OpenExisting(path, logicalName, ref.get());
        if (outcome == OpenOutcome::Failed) break;
        if (outcome == OpenOutcome::Retry) continue;
        const bool opened = outcome == OpenOutcome::Opened;
        if (!opened && !CreateNew(path, owned, ref.get())) {
            if (errno != EEXIST) break;
            continue;
        }
        *existed = opened;
        if (!opened && owned) ref->owned = 1;
        ref->handles = 1;
        SegmentRef*& slot = cache.segments[objectName];
        // A record left for an object that lost its name stays mapped, unlisted, for its owner.
        if (slot != nullptr && slot->handles == 0) KeepOrphan(cache, slot);
        slot = ref.release();
        return slot;
    }
    SetLastError(errno == EINVAL ? ERROR_INVALID_DATA : ErrorFromErrno(errno));
    return nullptr;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Gives up every acquisition that the calling thread holds of a mutex that nobody can reach
// any more (no handle in any process): no one can observe the release, and the record can go.
// Another thread's ownership stays (the unlock answers EPERM).
void DropUnreachableOwnership(SegmentRef* ref) {
    while (ref->owned.load() > 0 && pthread_mutex_unlock(&ref->segment->mutex) == 0) ref->owned.fetch_sub(1);
}

// Counts a handle out; the last one in this process drops the mark (and removes the object's
// name when no other process holds one) and unmaps it unless a thread here still owns it for
// the processes that still hold handles.
void ReleaseHandle(SegmentRef* ref) {
    SegmentCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.guard);
    if (--ref->handles > 0) return;
    bool reachable = false; // whether another process still holds a handle
    if (ref->fd >= 0) {
        struct stat st;
        const std::string path = shmFolder + ref->objectName;
        reachable = MarkLock(ref->fd, F_WRLCK, false) != 0;
        if (!reachable && StillNamed(ref->fd, path, &st)) unlink(path.c_str());
        close(ref->fd);
        ref->fd = -1;
    }
    // Without this, a thread that closes its last handle while owning the mutex (the engine
    // keeps its first-opener mutex owned past the close of a database) would leave a mapping
    // and a record behind for every open and close until it ends.
    if (!reachable) DropUnreachableOwnership(ref);
    if (ref->cut.load(std::memory_order_acquire)) ref->owned = 0; // zeros: nothing to keep for an owner
    auto found = ref->objectName.empty() ? cache.segments.end() : cache.segments.find(ref->objectName);
    const bool listed = found != cache.segments.end() && found->second == ref;
    if (ref->owned.load() > 0) { // kept for the owner thread
        if (!listed) KeepOrphan(cache, ref);
        return;
    }
    EndGuard(ref->guard);
    munmap(ref->segment, sizeof(MutexSegment));
    if (listed) cache.segments.erase(found);
    delete ref;
}

SegmentRef* AnonymousSegment(bool owned) try {
    auto ref = std::make_unique<SegmentRef>();
    void* memory =
        mmap(nullptr, sizeof(MutexSegment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ref->segment = static_cast<MutexSegment*>(memory);
    if (!InitializeSegment(ref->segment) || (owned && pthread_mutex_lock(&ref->segment->mutex) != 0)) {
        munmap(memory, sizeof(MutexSegment));
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ref->owned = owned ? 1 : 0;
    ref->handles = 1;
    return ref.release();
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

DWORD WaitResult(int rc, pthread_mutex_t* mutex) {
    switch (rc) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            pthread_mutex_consistent(mutex);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        case EAGAIN:
            SetLastError(ERROR_TOO_MANY_POSTS);
            return WAIT_FAILED;
        case ENOTRECOVERABLE:
        case EFAULT: // a wait that the system could not make on the object's word: cut away
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        default:
            SetLastErrorFromErrno(rc);
            return WAIT_FAILED;
    }
}

MutexObject::~MutexObject() {
    ReleaseHandle(ref);
}

// Gives up the initial ownership of a mutex whose handle could not be made.
void DropOwnership(SegmentRef* ref) {
    if (pthread_mutex_unlock(&ref->segment->mutex) == 0) ref->owned.fetch_sub(1);
}

// Whether the object was found cut under its mapping (a plain load; the touches of the wait or
// release raise it): the call fails with ERROR_INVALID_HANDLE.
bool FoundCut(SegmentRef* ref) {
    if (!ref->cut.load(std::memory_order_acquire)) return false;
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

// Counts a successful wait as an acquisition by this process; a wait that met a cut of the
// object took the zeros that replaced it, and fails.
DWORD Acquired(DWORD result, SegmentRef* ref) {
    if (FoundCut(ref)) return WAIT_FAILED;
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ref->owned.fetch_add(1);
    return result;
}

// Waits for a busy mutex (INFINITE: without end) in slices of at most waitSliceMs, trying the
// mutex again after each.  A release wakes one sleeping waiter and leaves the mutex free; when
// that waiter's process is killed before it takes the mutex, the wake is lost and the other
// waiters would sleep on a free mutex until their deadline (or for ever).  Each slice's end
// tries the mutex again, so such a waiter takes it within one slice.  A wait that meets the
// object cut away answers EFAULT (LockGuardedMutex), and the cut flag is up.
int WaitInSlices(SegmentRef* ref, DWORD milliseconds) {
    const int64_t waitNs = milliseconds == INFINITE ? -1 : static_cast<int64_t>(milliseconds) * 1000000;
    return LockGuardedMutex(&ref->segment->mutex, waitNs, static_cast<int64_t>(waitSliceMs) * 1000000, ref->cut);
}

} // namespace
} // namespace winimpl

using namespace winimpl;

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* /*security*/, BOOL initialOwner, LPCWSTR name) {
    bool existed = false;
    SegmentRef* ref;
    if (name == nullptr || name[0] == 0) {
        ref = AnonymousSegment(initialOwner != FALSE);
    } else {
        std::string utf8;
        if (!Utf16ToUtf8(name, &utf8)) return nullptr;
        ref = NamedSegment(utf8, initialOwner != FALSE, &existed);
    }
    if (ref == nullptr) return nullptr;
    std::shared_ptr<MutexObject> object;
    try {
        object = std::make_shared<MutexObject>(ref);
    } catch (const std::bad_alloc&) {
        if (initialOwner && !existed) DropOwnership(ref);
        ReleaseHandle(ref);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE handle = InsertHandle(object);
    if (handle == nullptr) {
        if (initialOwner && !existed) DropOwnership(ref);
        return nullptr; // the object's destructor counts the handle out
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle, ObjectKind::Mutex);
    if (!object) return WAIT_FAILED;
    SegmentRef* ref = static_cast<MutexObject&>(*object).ref;
    if (FoundCut(ref)) return WAIT_FAILED;
    pthread_mutex_t* mutex = &ref->segment->mutex;
    // A mutex that can be taken at once is taken without reading the clock for a deadline; only
    // a busy one is waited for.
    if (const int rc = pthread_mutex_trylock(mutex); rc != EBUSY || milliseconds == 0)
        return Acquired(WaitResult(rc, mutex), ref);
    return Acquired(WaitResult(WaitInSlices(ref, milliseconds), mutex), ref);
}

BOOL ReleaseMutex(HANDLE handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle, ObjectKind::Mutex);
    if (!object) return FALSE;
    SegmentRef* ref = static_cast<MutexObject&>(*object).ref;
    if (FoundCut(ref)) return FALSE;
    int rc = pthread_mutex_unlock(&ref->segment->mutex);
    if (FoundCut(ref)) return FALSE;
    if (rc != 0) {
        SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(rc));
        return FALSE;
    }
    ref->owned.fetch_sub(1);
    return TRUE;
}

#ifndef NDEBUG
BOOL MutexOwnedByThisThread(HANDLE handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle, ObjectKind::Mutex);
    if (!object) return FALSE;
    pthread_mutex_t* mutex = &static_cast<MutexObject&>(*object).ref->segment->mutex;
    // The C library keeps the owner thread's ID in the mutex while it is owned (0 otherwise),
    // for robust, recursive and process-shared mutexes alike.
    return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == gettid() ? TRUE : FALSE;
}
#endif

#if QUARN_TEST_HOOKS
namespace platform_test {

bool RemoveNamedMutex(const char16_t* name) {
    std::string utf8;
    if (!Utf16ToUtf8(name, &utf8)) return false;
    return unlink((shmFolder + ObjectName(utf8)).c_str()) == 0;
}

bool StoreMutexWordWithoutWake(HANDLE mutex, uint32_t value) {
    std::shared_ptr<KernelObject> object = LookupHandle(mutex, ObjectKind::Mutex);
    if (!object) return false;
    pthread_mutex_t* m = &static_cast<MutexObject&>(*object).ref->segment->mutex;
    __atomic_store_n(&m->__data.__lock, static_cast<int>(value), __ATOMIC_SEQ_CST);
    return true;
}

std::string NamedMutexObjectPath(const char16_t* name) {
    std::string utf8;
    if (!Utf16ToUtf8(name, &utf8)) return std::string();
    return shmFolder + ObjectName(utf8);
}

} // namespace platform_test
#endif
