// File handles with Windows semantics on POSIX.
//
// Every handle owns its own descriptor and so its own open file description (OFD).  Locks are
// OFD locks (F_OFD_SETLK): they belong to the handle, not to the process, vanish when the handle
// closes or the process dies, and conflict between two handles of the same process as they do
// between processes.
//
// Byte-range locks are made mandatory for the handles of this layer: before a ReadFile or
// WriteFile moves data, F_OFD_GETLK looks for a lock of another handle over the range; a lock
// found makes the transfer fail with ERROR_LOCK_VIOLATION and move nothing.  Locks of the
// handle itself never conflict.  LockFile ranges are exclusive.
//
// The lock check costs a system call, as much as a small read itself.  It is skipped when no
// handle anywhere holds a lock on the file: a machine-wide table in shared memory counts, per
// hash of the file's identity (device and inode), the handles that hold byte-range locks.  A
// handle raises its count before its first lock and lowers it after its last one is gone;
// a count left raised by a process that died, or shared by two files, only costs the check.
//
// Share modes are emulated with shared OFD locks on reserved bytes far past any real data
// (from shareBase on): a handle marks each access it holds on a "has" byte and each share it
// withholds on a "denies" byte, then looks for foreign marks that conflict.  Marking before
// looking means two conflicting opens can never both succeed.  A crash drops the marks.
#include "platform/testhooks.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winimpl {
namespace {

// First reserved byte: user lock ranges end before it, share-mode marks live from it on.
constexpr int64_t shareBase = std::numeric_limits<int64_t>::max() - 255;
enum ShareByte : int64_t {
    HasRead = 0,
    HasWrite = 1,
    HasDelete = 2,
    DeniesRead = 3,
    DeniesWrite = 4,
    DeniesDelete = 5
};

constexpr size_t lockTableSlots = 65536;
constexpr const char* lockTablePath = "/dev/shm/quarnstore-lock-table-v1";

// Maps the machine-wide lock table once per process; null when it cannot be had, in which
// case every transfer is checked.  The table starts as zeros, so whichever process creates
// or extends it first needs no further set-up; it stays mapped while the process lives.
std::atomic<uint32_t>* LockTable() {
    static std::atomic<uint32_t>* table = []() -> std::atomic<uint32_t>* {
        const off_t size = static_cast<off_t>(lockTableSlots * sizeof(std::atomic<uint32_t>));
        int fd = open(lockTablePath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return nullptr;
        fchmod(fd, 0666); // every user's processes count their locks here
        struct stat st;
        void* memory = MAP_FAILED;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_size >= size || ftruncate(fd, size) == 0))
            memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return memory == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t>*>(memory);
    }();
    return table;
}

std::atomic<uint32_t>* LockersOf(const struct stat& st) {
    std::atomic<uint32_t>* table = LockTable();
    if (table == nullptr) return nullptr;
    uint64_t key =
        static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(st.st_ino);
    key ^= key >> 29;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 32;
    return &table[key % lockTableSlots];
}

// Counts a handle in or out of its file's lockers (rangesGuard held).
void CountLocker(const FileObject& file, bool in) {
    if (file.lockers == nullptr) return;
    if (in)
        file.lockers->fetch_add(1, std::memory_order_seq_cst);
    else
        file.lockers->fetch_sub(1, std::memory_order_seq_cst);
}

int OfdLock(int fd, short type, int64_t start, int64_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    int rc;
    do rc = fcntl(fd, F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether another open file description holds a lock (of any kind) overlapping the range;
// conflictStart receives the start of the lock found.
bool ForeignLockPresent(int fd, int64_t start, int64_t length, int64_t* conflictStart = nullptr) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    if (conflictStart != nullptr) *conflictStart = fl.l_start;
    return fl.l_type != F_UNLCK;
}

// Marks the handle's access and withheld shares, then looks for conflicting marks of others.
// Returns ERROR_SUCCESS, ERROR_SHARING_VIOLATION or the error of a failed mark.
DWORD AcquireShareMarks(int fd, bool read, bool write, bool del, DWORD shareMode) {
    const bool holds[3] = {read, write, del};
    const bool shares[3] = {(shareMode & FILE_SHARE_READ) != 0, (shareMode & FILE_SHARE_WRITE) != 0,
                            (shareMode & FILE_SHARE_DELETE) != 0};
    for (int i = 0; i < 3; ++i) {
        if (holds[i] && OfdLock(fd, F_RDLCK, shareBase + HasRead + i, 1) != 0) return ErrorFromErrno(errno);
        if (!shares[i] && OfdLock(fd, F_RDLCK, shareBase + DeniesRead + i, 1) != 0)
            return ErrorFromErrno(errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (holds[i] && ForeignLockPresent(fd, shareBase + DeniesRead + i, 1)) return ERROR_SHARING_VIOLATION;
        if (!shares[i] && ForeignLockPresent(fd, shareBase + HasRead + i, 1)) return ERROR_SHARING_VIOLATION;
    }
    return ERROR_SUCCESS;
}

// Clips a transfer or lock range to the bytes below the reserved area; false when nothing is left.
bool ClipRange(uint64_t offset, uint64_t length, int64_t* start, int64_t* clippedLength) {
    if (length == 0 || offset >= static_cast<uint64_t>(shareBase)) return false;
    uint64_t end = offset + length;
    if (end < offset || end > static_cast<uint64_t>(shareBase)) end = static_cast<uint64_t>(shareBase);
    *start = static_cast<int64_t>(offset);
    *clippedLength = static_cast<int64_t>(end - offset);
    return true;
}

bool FileSize(const FileObject& file, int64_t* size) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    *size = st.st_size;
    return true;
}

// Moves a handle's file pointer; the new position must not be negative.
bool MovePointer(FileObject& file, int64_t distance, DWORD moveMethod, int64_t* newPosition) {
    int64_t base;
    switch (moveMethod) {
        case FILE_BEGIN:
            base = 0;
            break;
        case FILE_CURRENT:
            base = file.position.load();
            break;
        case FILE_END:
            if (!FileSize(file, &base)) return false;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
    }
    int64_t target;
    if (__builtin_add_overflow(base, distance, &target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    *newPosition = target;
    return true;
}

int OpenRetrying(int dirFd, const char* path, int flags, mode_t mode) {
    int fd;
    do fd = openat(dirFd, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

FileObject::~FileObject() {
    close(fd); // drops the handle's locks first
    if (!ranges.empty()) CountLocker(*this, false);
}

// A transfer over [offset, offset + count) is refused when another handle locked part of it.
// A lock found beyond the end of the file does not stop a read, which cannot reach it.
bool TransferBlockedByLock(const FileObject& file, int64_t offset, DWORD count, bool isRead) {
    int64_t start, length, conflictStart = 0;
    if (!file.regular || !ClipRange(static_cast<uint64_t>(offset), count, &start, &length)) return false;
    if (file.lockers != nullptr && file.lockers->load(std::memory_order_seq_cst) == 0) return false;
    if (!ForeignLockPresent(file.fd, start, length, &conflictStart)) return false;
    if (!isRead) return true;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return true;
    if (conflictStart < st.st_size) return true;
    if (st.st_size <= start) return false;
    return ForeignLockPresent(file.fd, start, st.st_size - start);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    return std::static_pointer_cast<FileObject>(LookupHandle(handle, ObjectKind::File));
}

HANDLE OpenFileAt(int dirFd, const std::string& path, DWORD access, DWORD shareMode, DWORD disposition,
                  DWORD flagsAndAttributes, int extraOpenFlags, bool regularOnly) {
    const bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    const bool del = (access & (DELETE | GENERIC_ALL)) != 0;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !write)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int baseFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraOpenFlags;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) baseFlags |= O_DSYNC;

    // A readable handle still gets a writable descriptor when it can, so that its locks can be
    // kernel write locks; a handle with neither right gets a read-only or path descriptor.
    bool writableFd = true;
    auto openOnce = [&](int createFlags) {
        int fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_RDWR | createFlags, 0666);
        if (fd >= 0 || write) return fd;
        if (errno != EACCES && errno != EROFS && errno != ETXTBSY && errno != EPERM) return fd;
        writableFd = false;
        fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_RDONLY | createFlags, 0666);
        if (fd < 0 && !read && errno == EACCES && createFlags == 0)
            fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_PATH, 0);
        return fd;
    };

    int fd = -1;
    bool existed = false;
    DWORD createError = ERROR_FILE_EXISTS;
    switch (disposition) {
        case CREATE_NEW:
            fd = openOnce(O_CREAT | O_EXCL);
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            fd = openOnce(0);
            existed = true;
            break;
        default: // CREATE_ALWAYS, OPEN_ALWAYS: open what is there, else create it, racing with others
            for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
                fd = openOnce(0);
                existed = fd >= 0;
                if (fd < 0 && errno == ENOENT) fd = openOnce(O_CREAT | O_EXCL);
                if (fd < 0 && errno != EEXIST) break;
            }
            createError = ERROR_SHARING_VIOLATION;
            break;
    }
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP && (extraOpenFlags & O_NOFOLLOW))
            SetLastError(ERROR_ACCESS_DENIED);
        else if (error == EEXIST)
            SetLastError(createError);
        else
            SetLastError(ErrorForPath(error, dirFd, path));
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (S_ISDIR(st.st_mode) || (regularOnly && !regular)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int statusFlags = fcntl(fd, F_GETFL);
    const bool pathOnly = statusFlags >= 0 && (statusFlags & O_PATH) != 0;
    if (!pathOnly) fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);

    if (regular && !pathOnly && (read || write || del)) {
        DWORD shareError = AcquireShareMarks(fd, read, write, del, shareMode);
        if (shareError != ERROR_SUCCESS) {
            close(fd);
            SetLastError(shareError);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (writableFd) BeforeTruncate(fd, 0);
        int rc = writableFd ? ftruncate(fd, 0) : (errno = EACCES, -1);
        if (rc != 0) {
            SetLastErrorFromErrno(errno);
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (regular && (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (regular && (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN))
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::shared_ptr<FileObject> file;
    try {
        file = std::make_shared<FileObject>(fd, read, write, writableFd, regular,
                                            regular ? LockersOf(st) : nullptr);
    } catch (const std::bad_alloc&) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::move(file));
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

} // namespace winimpl

using namespace winimpl;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* /*security*/,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    CountCreateFileAttempt();
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return INVALID_HANDLE_VALUE;
    return OpenFileAt(AT_FDCWD, utf8, access, shareMode, disposition, flagsAndAttributes, 0, false);
}

namespace {

// One ReadFile or WriteFile at the handle's pointer: checks, the lock test, then as many
// system calls as the transfer needs (a read ends early only at the end of the file).
BOOL Transfer(HANDLE handle, char* buffer, DWORD count, DWORD* countDone, void* overlapped, bool isRead) {
    if (countDone != nullptr) *countDone = 0;
    if (overlapped != nullptr || (buffer == nullptr && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    if (!(isRead ? file->canRead : file->canWrite)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (count == 0) return TRUE;
    const int64_t start = file->position.load();
    if (TransferBlockedByLock(*file, start, count, isRead)) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    if (!isRead) count = BeforeWrite(file->fd, start, buffer, count); // test hooks: tracking, torn writes
    DWORD done = 0;
    BOOL ok = TRUE;
    while (done < count) {
        ssize_t n = isRead ? pread(file->fd, buffer + done, count - done, start + done)
                           : pwrite(file->fd, buffer + done, count - done, start + done);
        if (n < 0 && errno == ESPIPE) // pipes and devices have no positions
            n = isRead ? read(file->fd, buffer + done, count - done)
                       : write(file->fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && isRead) break;
        if (n <= 0) {
            SetLastError(n == 0 ? ERROR_DISK_FULL : ErrorFromErrno(errno));
            ok = FALSE;
            break;
        }
        done += static_cast<DWORD>(n);
    }
    file->position.store(start + done);
    if (countDone != nullptr) *countDone = done;
    return ok;
}

} // namespace

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* countRead, void* overlapped) {
    return Transfer(handle, static_cast<char*>(buffer), count, countRead, overlapped, true);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* countWritten, void* overlapped) {
    // pwrite only reads from the buffer.
    BOOL result = Transfer(handle, static_cast<char*>(const_cast<void*>(buffer)), count, countWritten,
                           overlapped, false);
    DWORD error = GetLastError();
    CountCall(platform_test::FAULT_WRITE);
    SetLastError(error);
    return result;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return INVALID_SET_FILE_POINTER;
    int64_t distance =
        distanceHigh != nullptr
            ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                   static_cast<uint32_t>(distanceLow))
            : static_cast<int64_t>(distanceLow);
    int64_t target;
    if (!MovePointer(*file, distance, moveMethod, &target)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh == nullptr && target > static_cast<int64_t>(UINT32_MAX) - 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    file->position.store(target);
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    int64_t target;
    if (!MovePointer(*file, distance.QuadPart, moveMethod, &target)) return FALSE;
    file->position.store(target);
    if (newPosition != nullptr) newPosition->QuadPart = target;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, DWORD* sizeHigh) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    int64_t size;
    if (!file || !FileSize(*file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    int64_t value;
    if (!file || !FileSize(*file, &value)) return FALSE;
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size->QuadPart = value;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct CountOnExit { // counted (and the fault point passed) once the size is set
        ~CountOnExit() { CountCall(platform_test::FAULT_TRUNCATE); }
    } counter;
    BeforeTruncate(file->fd, file->position.load());
    int rc;
    do rc = ftruncate(file->fd, file->position.load());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
    struct CountOnExit { // counted (and the fault point passed) after the flush
        ~CountOnExit() { CountCall(platform_test::FAULT_FLUSH); }
    } counter;
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int rc;
    do rc = fdatasync(file->fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != EROFS) { // EINVAL/EROFS: nothing to flush on this kind of file
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    Flushed(file->fd);
    return TRUE;
}

BOOL LockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
    if (offset + length < offset || (length != 0 && offset >= static_cast<uint64_t>(shareBase))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(file->rangesGuard);
    for (const LockedRange& held : file->ranges) {
        if (length != 0 && held.length != 0 && offset < held.offset + held.length &&
            held.offset < offset + length) {
            SetLastError(ERROR_LOCK_VIOLATION);
            return FALSE;
        }
    }
    try {
        file->ranges.reserve(file->ranges.size() + 1);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const bool firstLock = file->ranges.empty();
    if (firstLock) CountLocker(*file, true); // before the lock exists, so readers look for it
    int64_t start, clipped;
    if (file->regular && ClipRange(offset, length, &start, &clipped)) {
        DWORD error = ERROR_SUCCESS;
        if (OfdLock(file->fd, file->exclusiveLocks ? F_WRLCK : F_RDLCK, start, clipped) != 0) {
            error = errno == EAGAIN ? ERROR_LOCK_VIOLATION : ErrorFromErrno(errno);
        } else if (!file->exclusiveLocks && ForeignLockPresent(file->fd, start, clipped)) {
            OfdLock(file->fd, F_UNLCK, start, clipped);
            error = ERROR_LOCK_VIOLATION;
        }
        if (error != ERROR_SUCCESS) {
            if (firstLock) CountLocker(*file, false);
            SetLastError(error);
            return FALSE;
        }
    }
    file->ranges.push_back({offset, length});
    return TRUE;
}

BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
    std::lock_guard<std::mutex> guard(file->rangesGuard);
    for (size_t i = 0; i < file->ranges.size(); ++i) {
        if (file->ranges[i].offset != offset || file->ranges[i].length != length) continue;
        int64_t start, clipped;
        if (file->regular && ClipRange(offset, length, &start, &clipped) &&
            OfdLock(file->fd, F_UNLCK, start, clipped) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        file->ranges.erase(file->ranges.begin() + static_cast<std::ptrdiff_t>(i));
        if (file->ranges.empty()) CountLocker(*file, false); // after the last lock is gone
        return TRUE;
    }
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    struct statx sx;
    if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    auto convert = [](const struct statx_timestamp& t) {
        struct timespec ts = {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
        return FileTimeFromTimespec(ts);
    };
    if (creation != nullptr) *creation = convert((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    if (lastAccess != nullptr) *lastAccess = convert(sx.stx_atime);
    if (lastWrite != nullptr) *lastWrite = convert(sx.stx_mtime);
    return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* /*creation*/, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    struct timespec times[2];
    const FILETIME* given[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i) {
        // A missing or zero time leaves that time unchanged; the creation time cannot be set here.
        if (given[i] == nullptr || (given[i]->dwLowDateTime == 0 && given[i]->dwHighDateTime == 0)) {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        } else if (!TimespecFromFileTime(*given[i], &times[i])) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    if (futimens(file->fd, times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
