// Named mutexes: a robust, recursive, process-shared pthread mutex in a POSIX shared-memory
// object (in /dev/shm) whose name is a 128-bit hash of the mutex's logical name, so that names
// of any length and with any characters meet in every process.
//
// Creation is race-free and crash-safe: the object is built and initialised as an unnamed
// file (O_TMPFILE) and only then linked under its name; a loser of the race to link opens the
// winner's object.  New objects get mode 0666 minus the umask, like the database files.
//
// Ownership belongs to the thread that acquired the mutex and counts recursions.  When the
// owner thread ends or its process dies, the kernel walks the thread's robust list and marks
// the mutex; the next acquirer is told EOWNERDEAD, makes it consistent and reports
// WAIT_ABANDONED while owning it.
//
// A mapping is never removed while the process lives: the robust list of a thread may still
// point into it after the handle is closed.  The shared-memory object itself outlives the last
// handle (unlike a Windows mutex).
#include "platform/testhooks.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace winimpl {
namespace {

constexpr uint32_t segmentMagic = 0x5158544Du; // "MTXQ"
constexpr const char* shmFolder = "/dev/shm/";

struct MutexSegment {
    uint32_t magic;
    uint32_t layout; // sizeof(MutexSegment) of the creator, to refuse foreign layouts
    pthread_mutex_t mutex;
};

struct MutexObject : KernelObject {
    explicit MutexObject(MutexSegment* s) : KernelObject(ObjectKind::Mutex), segment(s) {}
    MutexSegment* const segment;
};

// The process's mappings by object name; entries are never removed or unmapped.
struct CachedSegment {
    MutexSegment* segment;
    dev_t device;
    ino_t inode;
};

struct SegmentCache {
    std::mutex guard;
    std::unordered_map<std::string, CachedSegment> segments;
};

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

// The shared-memory object name of a logical mutex name: two independent 64-bit hashes.
std::string ObjectName(const std::string& logicalName) {
    uint64_t a = 0xCBF29CE484222325ull, b = 0x6A09E667F3BCC909ull;
    for (unsigned char c : logicalName) {
        a = (a ^ c) * 0x100000001B3ull;
        b = Mix(b ^ c) + 0x9E3779B97F4A7C15ull;
    }
    a = Mix(a ^ logicalName.size());
    b = Mix(b + logicalName.size());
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

// Opens an existing object; false with errno ENOENT when there is none.
bool OpenExisting(const std::string& path, MutexSegment** segment, struct stat* identity) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat& st = *identity;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_size < static_cast<off_t>(sizeof(MutexSegment))) {
        ok = false;
        errno = EINVAL;
    }
    if (ok) {
        *segment = MapSegment(fd);
        ok = *segment != nullptr;
    }
    int error = errno;
    close(fd);
    errno = error;
    if (ok && (__atomic_load_n(&(*segment)->magic, __ATOMIC_ACQUIRE) != segmentMagic ||
               (*segment)->layout != sizeof(MutexSegment))) {
        munmap(*segment, sizeof(MutexSegment)); // never used by this process
        errno = EINVAL;
        ok = false;
    }
    return ok;
}

// Builds a new object and links it under `path`; false with errno EEXIST when another
// process linked one first.
bool CreateNew(const std::string& path, MutexSegment** segment, struct stat* identity) {
    int fd = open(shmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, sizeof(MutexSegment)) == 0 && fstat(fd, identity) == 0;
    MutexSegment* mapped = ok ? MapSegment(fd) : nullptr;
    ok = mapped != nullptr && InitializeSegment(mapped);
    if (ok && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
        char procPath[64];
        snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
        if (errno == EEXIST || linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            ok = false;
    }
    int error = errno;
    if (!ok && mapped != nullptr) munmap(mapped, sizeof(MutexSegment)); // nobody else can see it
    close(fd);
    errno = error;
    if (ok) *segment = mapped;
    return ok;
}

// Finds or makes the segment of a logical name; *existed tells whether it was there already.
MutexSegment* NamedSegment(const std::string& logicalName, bool* existed) try {
    const std::string objectName = ObjectName(logicalName);
    SegmentCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.guard);
    auto found = cache.segments.find(objectName);
    const std::string path = shmFolder + objectName;
    struct stat st;
    if (found != cache.segments.end() && stat(path.c_str(), &st) == 0 && st.st_dev == found->second.device &&
        st.st_ino == found->second.inode) {
        *existed = true; // the object this process mapped is still the one under the name
        return found->second.segment;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        MutexSegment* segment = nullptr;
        bool opened = OpenExisting(path, &segment, &st);
        if (!opened && errno != ENOENT) break;
        if (!opened && !CreateNew(path, &segment, &st)) {
            if (errno != EEXIST) break;
            continue;
        }
        *existed = opened;
        cache.segments[objectName] = CachedSegment{segment, st.st_dev, st.st_ino};
        return segment;
    }
    SetLastError(errno == EINVAL ? ERROR_INVALID_DATA : ErrorFromErrno(errno));
    return nullptr;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

MutexSegment* AnonymousSegment() {
    void* memory =
        mmap(nullptr, sizeof(MutexSegment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED || !InitializeSegment(static_cast<MutexSegment*>(memory))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return static_cast<MutexSegment*>(memory);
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
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        default:
            SetLastErrorFromErrno(rc);
            return WAIT_FAILED;
    }
}

} // namespace
} // namespace winimpl

using namespace winimpl;

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* /*security*/, BOOL initialOwner, LPCWSTR name) {
    bool existed = false;
    MutexSegment* segment;
    if (name == nullptr || name[0] == 0) {
        segment = AnonymousSegment();
    } else {
        std::string utf8;
        if (!Utf16ToUtf8(name, &utf8)) return nullptr;
        segment = NamedSegment(utf8, &existed);
    }
    if (segment == nullptr) return nullptr;
    std::shared_ptr<MutexObject> object;
    try {
        object = std::make_shared<MutexObject>(segment);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE handle = InsertHandle(std::move(object));
    if (handle == nullptr) return nullptr;
    if (initialOwner && !existed) WaitResult(pthread_mutex_lock(&segment->mutex), &segment->mutex);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle, ObjectKind::Mutex);
    if (!object) return WAIT_FAILED;
    pthread_mutex_t* mutex = &static_cast<MutexObject&>(*object).segment->mutex;
    if (milliseconds == 0) return WaitResult(pthread_mutex_trylock(mutex), mutex);
    if (milliseconds == INFINITE) return WaitResult(pthread_mutex_lock(mutex), mutex);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    return WaitResult(pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline), mutex);
}

BOOL ReleaseMutex(HANDLE handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle, ObjectKind::Mutex);
    if (!object) return FALSE;
    int rc = pthread_mutex_unlock(&static_cast<MutexObject&>(*object).segment->mutex);
    if (rc != 0) {
        SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(rc));
        return FALSE;
    }
    return TRUE;
}

namespace platform_test {

bool RemoveNamedMutex(const char16_t* name) {
    std::string utf8;
    if (!Utf16ToUtf8(name, &utf8)) return false;
    return unlink((shmFolder + ObjectName(utf8)).c_str()) == 0;
}

} // namespace platform_test
