// File handles with Windows semantics on POSIX.
//
// Every handle owns its own descriptor and so its own open file description (OFD).  Kernel
// locks here are OFD locks (F_OFD_SETLK): they belong to the handle, not to the process,
// vanish when the handle closes or the process dies, and conflict between two handles of the
// same process as they do between processes.
//
// Byte-range locks are mandatory for the handles of this layer: a ReadFile or WriteFile over a
// range that another handle has locked fails at once with ERROR_LOCK_VIOLATION and moves
// nothing, a lock that meets another handle's lock fails, and the check of a transfer and the
// transfer are one step (no reader sees half of a locked writer's update, no writer reaches
// into a range that becomes locked meanwhile).  A handle keeps its locks in one of two places,
// the same for every handle of a file at any time (the regimes of win_locktable.h):
//
// The file's shared lock table (UseFileLockTable, platform/lockcheck.h; win_locktable.cpp).
// The records live in a segment that every attached handle maps; a lock or an unlock is a
// change of the table under its robust mutex, with no system call; the check of a read is a
// lock-free look at the table before and after the transfer; a write announces its range for
// the time of the transfer, and a lock of that range waits for it.  So neither a transfer nor
// a lock costs a system call, and none of them costs more with the number of locks held (the
// records are ordered for binary search, and a file that holds only this handle's locks needs
// no search at all).  The handle's records are also its only note of the ranges it locked
// before the reserved bytes: its own overlapping lock and an unlock of a range it does not hold
// are refused from the table (TableKeepsAlone), so a lock at a random place costs one search
// of the table and nothing besides.  What the kernel still gives: each attached handle holds
// one kernel lock on a reserved byte naming its slot, so a dead handle's records are known as
// dead and reaped;
// and the regime marks below.  The segment is trusted only as far as the data file is: it must
// have the file's owner, group and mode (whoever can change it can change the file), it is
// checked at every attach and every value read from it is checked before use, so a segment
// that someone else made, or that is damaged, is left alone and the kernel regime serves.
//
// The kernel regime (the default of a handle, and the fallback).  LockFile takes an exclusive
// OFD lock.  ReadFile and WriteFile take, for the duration of their system calls, a shared OFD
// lock over the part of their range that the handle does not lock itself: it fails at once
// when another handle holds a lock there, and while it is held no other handle can lock the
// range.  Transfers never stop each other: their locks are shared.  A LockFile that meets a
// shared lock waits a moment for the transfer to end (see lockWaitLimit) before it reports a
// conflict.  Each transfer costs two extra system calls, and the kernel walks the file's whole
// lock list on every lock call.
//
// Regime marks: shared OFD locks on reserved bytes.  A handle settles its regime at its first
// lock or checked transfer: kernel (marked) unless attached handles are marked, in which case
// it attaches too, or is refused (ERROR_LOCK_VIOLATION) while it cannot.  An attach waits a
// moment for kernel-marked handles to go and gives up otherwise.  Marking before looking means
// two handles can never settle on different regimes.
//
// A caller that knows that no other handle can lock the file meanwhile switches the check off
// for its handle (SetFileLockCheck, platform/lockcheck.h): its transfers are then plain
// preads and pwrites, while its own locks still stop everyone else.
//
// A handle whose descriptor cannot write (a file the user may only read) takes shared kernel
// locks for LockFile and cannot attach: other handles' LockFile calls still fail over its
// locks, but the transfers of other handles are stopped only by exclusive locks.
//
// Share modes are emulated with shared OFD locks on reserved bytes far past any real data
// (from shareBase on), in both regimes: a handle marks each access it holds on a "has" byte and
// each share it withholds on a "denies" byte, then looks for foreign marks that conflict.
// Marking before looking means two conflicting opens can never both succeed.  A crash drops
// the marks.
#include "platform/lockcheck.h"
#include "platform/overlapped.h"
#include "platform/sharedfile.h"
#include "platform/testhooks.h"
#include "platform/win_internal.h"
#include "platform/win_locktable.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace winimpl {
namespace {

enum ShareByte : int64_t {
    HasRead = 0,
    HasWrite = 1,
    HasDelete = 2,
    DeniesRead = 3,
    DeniesWrite = 4,
    DeniesDelete = 5
};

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
            base = file.position;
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

// Whether the name still leads to the file whose status is `opened` (a final link followed
// as the open followed it).
bool NameLeadsTo(int dirFd, const std::string& path, int openFlags, const struct stat& opened) {
    struct stat now;
    const int flags = (openFlags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
    return fstatat(dirFd, path.c_str(), &now, flags) == 0 && now.st_dev == opened.st_dev &&
           now.st_ino == opened.st_ino;
}

int OpenRetrying(int dirFd, const char* path, int flags, mode_t mode) {
    int fd;
    do fd = openat(dirFd, path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the folder that holds `path` (relative to dirFd) gives its group `group` to every
// file made in it by anyone: it has the set-group-ID bit and others may write it.  A folder
// that cannot be looked at counts as one that does.
bool FolderHandsOutGroup(int dirFd, const std::string& path, gid_t group) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (fstatat(dirFd, folder.c_str(), &st, 0) != 0) return true;
    return (st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IWOTH) != 0 && st.st_gid == group;
}

// Whether an existing file (status `file`, at `path`) may serve beside the reference file of
// its store: nobody can write it who cannot write the reference already (the rules of
// platform/sharedfile.h).
bool VouchedFor(const struct stat& file, const struct stat& reference, int dirFd, const std::string& path) {
    // Another name leads to it.  None (deleted since the open) is no reason to refuse: the
    // open looks at the name again once its share marks are taken, and opens what it finds.
    if (file.st_nlink > 1) return false;
    if (reference.st_mode & S_IWOTH) return true;
    if (file.st_mode & S_IWOTH) return false;
    const bool groupWrites = (reference.st_mode & S_IWGRP) != 0 && file.st_gid == reference.st_gid;
    if ((file.st_mode & S_IWGRP) && !groupWrites) return false;
    if (file.st_uid == reference.st_uid || file.st_uid == geteuid() || file.st_uid == 0) return true;
    // Another member of the group that writes the reference: only a member can give a file
    // that group, unless the folder gives it to anyone's files.
    return groupWrites && !FolderHandsOutGroup(dirFd, path, file.st_gid);
}

// Gives a file just made (status `file`) the reference's group and read and write permission
// bits; without the group, the group's write bit is dropped.
DWORD TakeReferenceMode(int fd, const struct stat& file, const struct stat& reference) {
    mode_t mode = reference.st_mode & 0666;
    if (file.st_gid != reference.st_gid && fchown(fd, static_cast<uid_t>(-1), reference.st_gid) != 0)
        mode &= ~static_cast<mode_t>(S_IWGRP);
    return fchmod(fd, mode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

// Whether the lock table alone keeps a nonzero range of the handle (guard held): the handle is
// attached and the range lies wholly before the reserved bytes (kept and clipped as ClipRange
// gives them), so its record there is the whole of it, looked up by the table's search and not
// kept twice.  Other ranges the handle keeps in its own ranges too.
bool TableKeepsAlone(const FileObject& file, bool kept, int64_t clipped, uint64_t length) {
    return kept && file.regime == LockRegime::Table && static_cast<uint64_t>(clipped) == length;
}

} // namespace

bool ClipRange(uint64_t offset, uint64_t length, int64_t* start, int64_t* clippedLength) {
    if (length == 0 || offset >= static_cast<uint64_t>(reservedBase)) return false;
    uint64_t end = offset + length;
    if (end < offset || end > static_cast<uint64_t>(reservedBase)) end = static_cast<uint64_t>(reservedBase);
    *start = static_cast<int64_t>(offset);
    *clippedLength = static_cast<int64_t>(end - offset);
    return true;
}

FileObject::~FileObject() {
    ReleaseMapping(*this);
    DetachLockTable(*this);
    close(fd); // drops the handle's kernel locks and marks
}

namespace {

// How long LockFile keeps trying while the range holds only shared locks of other handles,
// which are transfers that end within moments (or, rarely, locks of read-only descriptors).
constexpr int64_t lockWaitLimitNs = 100'000'000;

// Collects in file.parts the pieces of [start, start + length) that the handle's own locks do
// not cover, in ascending order (guard held).  The own locks are ordered and disjoint: the walk
// starts at the last one beginning at or before start.
void UnlockedParts(FileObject& file, int64_t start, int64_t length) {
    file.parts.clear();
    const int64_t end = start + length;
    int64_t at = start;
    const auto piece = [&](uint64_t offset, uint64_t size) {
        const int64_t from = static_cast<int64_t>(offset);
        const int64_t to = static_cast<int64_t>(std::min<uint64_t>(offset + size, reservedBase));
        if (to <= at) return; // the lock before start ends before it
        if (from > at) file.parts.push_back({at, from - at});
        at = to;
    };
    file.ranges.ForEachFrom(static_cast<uint64_t>(start), static_cast<uint64_t>(end), piece);
    if (at < end) file.parts.push_back({at, end - at});
}

void ReleaseParts(FileObject& file, size_t count) {
    for (size_t i = 0; i < count; ++i) OfdLock(file.fd, F_UNLCK, file.parts[i].start, file.parts[i].length);
}

// Takes shared locks over the pieces of the range that the handle does not lock itself;
// returns 0, or the errno of the lock that failed (EAGAIN: another handle locked a piece),
// after releasing the pieces already taken.
int GuardRange(FileObject& file, int64_t start, int64_t length) {
    UnlockedParts(file, start, length);
    for (size_t i = 0; i < file.parts.size(); ++i) {
        if (OfdLock(file.fd, F_RDLCK, file.parts[i].start, file.parts[i].length) != 0) {
            const int error = errno;
            ReleaseParts(file, i);
            file.parts.clear();
            return error;
        }
    }
    return 0;
}

int64_t MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Takes a handle's lock: exclusive on a writable descriptor; shared on a read-only one, then
// checked for foreign locks.  An exclusive foreign lock is a conflict at once; a shared one is
// waited out for up to lockWaitLimitNs.
DWORD AcquireLock(const FileObject& file, int64_t start, int64_t length) {
    const short type = file.exclusiveLocks ? F_WRLCK : F_RDLCK;
    int64_t deadline = 0;
    for (int attempt = 0;; ++attempt) {
        if (OfdLock(file.fd, type, start, length) == 0) {
            if (file.exclusiveLocks || !ForeignLockPresent(file.fd, start, length)) return ERROR_SUCCESS;
            OfdLock(file.fd, F_UNLCK, start, length);
        } else if (errno != EAGAIN) {
            return ErrorFromErrno(errno);
        }
        if (ForeignLockType(file.fd, F_RDLCK, start, length) == F_WRLCK) return ERROR_LOCK_VIOLATION;
        const int64_t now = MonotonicNs();
        if (deadline == 0) deadline = now + lockWaitLimitNs;
        if (now >= deadline) return ERROR_LOCK_VIOLATION;
        if (attempt < 64) {
            sched_yield();
        } else {
            struct timespec pause = {0, 50'000};
            nanosleep(&pause, nullptr);
        }
    }
}

} // namespace

bool Admitted(FileObject& file) {
    if (file.regime == LockRegime::Kernel || file.regime == LockRegime::Table) return true;
    if (file.regime == LockRegime::Refused && AttachLockTable(file) == ERROR_SUCCESS) return true;
    // Marking before looking: of a kernel handle and an attaching one, one sees the other.
    if (OfdLock(file.fd, F_RDLCK, kernelMark, 1) != 0) return false;
    if (!ForeignLockPresent(file.fd, tableMark, 1)) {
        file.regime = LockRegime::Kernel;
        return true;
    }
    if (file.regime == LockRegime::Unsettled) {
        file.regime = LockRegime::Kernel; // attaching from the kernel regime drops the mark
        if (AttachLockTable(file) == ERROR_SUCCESS) return true;
    }
    OfdLock(file.fd, F_UNLCK, kernelMark, 1);
    file.regime = LockRegime::Refused;
    return false;
}

bool TransferAt(FileObject& file, char* buffer, DWORD count, int64_t offset, bool isRead, DWORD* done,
                const GatherSource* gather) {
    *done = 0;
    int64_t start, length;
    if (!file.regular || !file.checkLocks || !ClipRange(static_cast<uint64_t>(offset), count, &start, &length))
        return RawTransfer(file, buffer, count, offset, isRead, done, gather);
    if (!Admitted(file)) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return false;
    }
    if (file.regime == LockRegime::Table)
        return TableTransfer(file, buffer, count, offset, start, length, isRead, done, gather);
    DWORD limit = count;
    int error = GuardRange(file, start, length);
    if (error == EAGAIN && isRead) {
        // A lock beyond the end of the file does not stop a read, which cannot reach it.
        struct stat st;
        if (fstat(file.fd, &st) != 0) {
            error = errno;
        } else if (st.st_size <= start) {
            limit = 0;
            error = 0;
        } else if (st.st_size - start < length) {
            limit = static_cast<DWORD>(st.st_size - start);
            error = GuardRange(file, start, limit);
        }
    }
    if (error != 0) {
        SetLastError(error == EAGAIN ? ERROR_LOCK_VIOLATION : ErrorFromErrno(error));
        return false;
    }
    const bool guarded = !file.parts.empty() && limit != 0;
    if (limit == 0) file.parts.clear();
    const bool ok = RawTransfer(file, buffer, limit, offset, isRead, done, gather);
    if (guarded) {
        const DWORD lastError = GetLastError();
        ReleaseParts(file, file.parts.size());
        SetLastError(lastError);
    }
    return ok;
}

namespace {

// Sets the file's end at size (guard held).
DWORD SetEnd(FileObject& file, int64_t size) {
    // Attached handles of the file may write through mappings: a cut waits for their copies
    // (ShrinkFile), which only an attached handle can; one that cannot attach fails as a cut
    // under a mapped view does.
    if (file.regular && file.regime != LockRegime::Table && ForeignLockPresent(file.fd, tableMark, 1) &&
        AttachLockTable(file) != ERROR_SUCCESS)
        return ERROR_USER_MAPPED_FILE;
    return ShrinkFile(file, size);
}

} // namespace

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    return std::static_pointer_cast<FileObject>(LookupHandle(handle, ObjectKind::File));
}

HANDLE OpenFileAt(int dirFd, const std::string& path, DWORD access, DWORD shareMode, DWORD disposition,
                  DWORD flagsAndAttributes, int extraOpenFlags, bool regularOnly, const SharedFileRules* shared) {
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
    // A store's new file is never more open, not even for a moment, than its reference.
    const mode_t createMode = shared && shared->referenced ? (shared->reference.st_mode & 0666) : 0666;
    auto openOnce = [&](int createFlags) {
        int fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_RDWR | createFlags, createMode);
        if (fd >= 0 || write) return fd;
        if (errno != EACCES && errno != EROFS && errno != ETXTBSY && errno != EPERM) return fd;
        writableFd = false;
        fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_RDONLY | createFlags, createMode);
        if (fd < 0 && !read && errno == EACCES && createFlags == 0)
            fd = OpenRetrying(dirFd, path.c_str(), baseFlags | O_PATH, 0);
        return fd;
    };

    int fd = -1;
    bool existed = false;
    bool regular = false;
    // A name that a move or a delete took away between the open and the share marks is opened
    // again: on Windows the open and the delete are one step each, and the open that loses
    // finds the name gone (or naming the moved-in file), never a file with no name.
    for (int reopen = 0;; ++reopen) {
        DWORD createError = ERROR_FILE_EXISTS;
        fd = -1;
        writableFd = true;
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
            // A socket under the name does not open (ENXIO): it is no regular file either, and
            // is refused as one.
            if ((error == ELOOP && (extraOpenFlags & O_NOFOLLOW)) || (error == ENXIO && regularOnly))
                SetLastError(ERROR_ACCESS_DENIED);
            else if (error == EEXIST)
                SetLastError(createError);
            else
                SetLastError(ErrorForPath(error, dirFd, path));
            return INVALID_HANDLE_VALUE;
        }

        AfterOpenBeforeShareMarks(path);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            SetLastErrorFromErrno(errno);
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
        regular = S_ISREG(st.st_mode);
        if (S_ISDIR(st.st_mode) || (regularOnly && !regular)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (shared && shared->referenced) {
            const DWORD error = existed ? (VouchedFor(st, shared->reference, dirFd, path) ? ERROR_SUCCESS
                                                                                          : ERROR_ACCESS_DENIED)
                                        : TakeReferenceMode(fd, st, shared->reference);
            if (error != ERROR_SUCCESS) {
                // A file this call made goes again, while its name still leads to it.
                if (!existed && NameLeadsTo(dirFd, path, O_NOFOLLOW, st)) unlinkat(dirFd, path.c_str(), 0);
                close(fd);
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
        }
        int statusFlags = fcntl(fd, F_GETFL);
        const bool pathOnly = statusFlags >= 0 && (statusFlags & O_PATH) != 0;
        if (!pathOnly) fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
        if (!regular || pathOnly || !(read || write || del)) break;

        DWORD shareError = AcquireShareMarks(fd, read, write, del, shareMode);
        if (shareError != ERROR_SUCCESS) {
            close(fd);
            SetLastError(shareError);
            return INVALID_HANDLE_VALUE;
        }
        // With the marks taken, a delete or a move of the name fails from now on; one that got
        // past before them shows as a name that no longer leads to this file.
        if ((shareMode & FILE_SHARE_DELETE) || NameLeadsTo(dirFd, path, extraOpenFlags, st)) break;
        close(fd);
        if (reopen == 16) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    const bool truncate = existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (truncate && !writableFd) {
        SetLastErrorFromErrno(EACCES);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (regular && (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS)) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (regular && (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN))
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::shared_ptr<FileObject> file;
    try {
        file = std::make_shared<FileObject>(fd, read, write, writableFd, regular);
    } catch (const std::bad_alloc&) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (truncate) { // the object closes the descriptor on failure
        BeforeTruncate(fd, 0);
        std::lock_guard<std::mutex> guard(file->guard);
        if (DWORD error = SetEnd(*file, 0)) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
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

HANDLE CreateSharedFileW(LPCWSTR path, DWORD access, DWORD shareMode, DWORD disposition, DWORD flagsAndAttributes,
                         HANDLE reference) {
    CountCreateFileAttempt();
    SharedFileRules rules;
    if (reference != nullptr) {
        std::shared_ptr<FileObject> file = LookupFile(reference);
        if (!file) return INVALID_HANDLE_VALUE;
        if (fstat(file->fd, &rules.reference) != 0) {
            SetLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        rules.referenced = true;
    }
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return INVALID_HANDLE_VALUE;
    return OpenFileAt(AT_FDCWD, utf8, access, shareMode, disposition, flagsAndAttributes, O_NOFOLLOW, true, &rules);
}

namespace {

// One ReadFile or WriteFile at the handle's pointer, which stays fixed meanwhile, or at the
// offset of an OVERLAPPED (platform/overlapped.h), which the pointer is moved behind.
BOOL Transfer(HANDLE handle, char* buffer, DWORD count, DWORD* countDone, void* overlapped, bool isRead) {
    if (countDone != nullptr) *countDone = 0;
    const auto* at = static_cast<const OVERLAPPED*>(overlapped);
    const uint64_t offset = at ? (uint64_t{at->OffsetHigh} << 32 | at->Offset) : 0;
    if ((buffer == nullptr && count != 0) || (at && (at->hEvent != nullptr || offset > uint64_t{INT64_MAX}))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    if (!(isRead ? file->canRead : file->canWrite)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(file->guard);
    if (at) file->position = static_cast<int64_t>(offset);
    if (count == 0) return TRUE;
    if (!isRead) count = BeforeWrite(file->fd, file->position, buffer, count); // test hooks: tracking, torn writes
    DWORD done = 0;
    const bool ok = TransferAt(*file, buffer, count, file->position, isRead, &done);
    file->position += done;
    if (countDone != nullptr) *countDone = done;
    return ok ? TRUE : FALSE;
}

} // namespace

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* countRead, void* overlapped) {
    CountRead();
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

BOOL WriteFileGathered(HANDLE handle, const FILE_WRITE_SEGMENT* segments, DWORD count, DWORD* countWritten) {
    if (countWritten != nullptr) *countWritten = 0;
    uint64_t total = 0;
    bool valid = count == 0 || segments != nullptr;
    for (DWORD i = 0; valid && i < count; ++i) {
        valid = segments[i].buffer != nullptr || segments[i].length == 0;
        total += segments[i].length;
    }
    if (!valid || total > UINT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (count == 1) return WriteFile(handle, segments[0].buffer, segments[0].length, countWritten, nullptr);
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!file->regular || WritesWatched()) { // the joined bytes, as one WriteFile
        std::vector<uint8_t> joined;
        try {
            joined.reserve(total);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        for (DWORD i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(segments[i].buffer);
            joined.insert(joined.end(), p, p + segments[i].length);
        }
        return WriteFile(handle, joined.data(), static_cast<DWORD>(total), countWritten, nullptr);
    }
    BOOL result = TRUE;
    if (total != 0) {
        std::lock_guard<std::mutex> guard(file->guard);
        const GatherSource gather{segments, count};
        DWORD done = 0;
        result = TransferAt(*file, nullptr, static_cast<DWORD>(total), file->position, false, &done, &gather) ? TRUE
                                                                                                           : FALSE;
        file->position += done;
        if (countWritten != nullptr) *countWritten = done;
    }
    DWORD error = GetLastError();
    CountCall(platform_test::FAULT_WRITE);
    SetLastError(error);
    return result;
}

namespace {

// A live file handle that may write, or null with the last error set (ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED).
std::shared_ptr<FileObject> LookupWritable(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (file && !file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return file;
}

// The segments of one transfer of WriteFilePieces that joins pieces following one another.
constexpr DWORD RUN_SEGMENTS = 64;

// One piece of WriteFilePieces as its own write (guard held), as WriteFile with an OVERLAPPED
// writes it: the test hooks see it whole (its segments' bytes joined), it is counted and passes
// the fault point.  False with the last error set when it failed or fell short
// (ERROR_HANDLE_EOF when it reported no error).
bool WriteOnePiece(FileObject& file, const FILE_WRITE_PIECE& piece, DWORD bytes) {
    const auto offset = static_cast<int64_t>(piece.offset);
    file.position = offset;
    if (bytes == 0) return true;
    const char* data = static_cast<const char*>(piece.segments[0].buffer);
    std::vector<char> joined;
    if (piece.count > 1) {
        try {
            joined.reserve(bytes);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        for (DWORD i = 0; i < piece.count; ++i) {
            const auto* p = static_cast<const char*>(piece.segments[i].buffer);
            joined.insert(joined.end(), p, p + piece.segments[i].length);
        }
        data = joined.data();
    }
    const DWORD landing = BeforeWrite(file.fd, offset, data, bytes); // test hooks: tracking, torn writes
    DWORD done = 0;
    const bool ok = TransferAt(file, const_cast<char*>(data), landing, offset, false, &done);
    file.position = offset + done;
    const DWORD error = ok ? ERROR_HANDLE_EOF : GetLastError();
    CountCall(platform_test::FAULT_WRITE);
    if (ok && done == bytes) return true;
    SetLastError(error);
    return false;
}

// One piece of WriteFilePieces as its own transfer while no write is watched (guard held),
// counted by the caller.  False with the last error set as WriteOnePiece.
bool MovePiece(FileObject& file, const FILE_WRITE_PIECE& piece, DWORD bytes) {
    const auto offset = static_cast<int64_t>(piece.offset);
    file.position = offset;
    if (bytes == 0) return true;
    const GatherSource gather{piece.segments, piece.count};
    DWORD done = 0;
    const bool ok = TransferAt(file, const_cast<char*>(static_cast<const char*>(piece.segments[0].buffer)), bytes,
                               offset, false, &done, piece.count > 1 ? &gather : nullptr);
    file.position = offset + done;
    if (ok && done == bytes) return true;
    if (ok) SetLastError(ERROR_HANDLE_EOF);
    return false;
}

} // namespace

BOOL WriteFilePieces(HANDLE handle, const FILE_WRITE_PIECE* pieces, DWORD count, DWORD* piecesWritten) {
    if (piecesWritten != nullptr) *piecesWritten = 0;
    // The bytes of every piece, learnt once: on the stack for a few pieces.
    DWORD few[32];
    std::vector<DWORD> many;
    try {
        if (count > std::size(few)) many.resize(count);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD* const sizes = many.empty() ? few : many.data();
    bool valid = count == 0 || pieces != nullptr;
    for (DWORD i = 0; valid && i < count; ++i) {
        const FILE_WRITE_PIECE& piece = pieces[i];
        uint64_t total = 0;
        valid = piece.offset <= uint64_t{INT64_MAX} && (piece.count == 0 || piece.segments != nullptr);
        for (DWORD k = 0; valid && k < piece.count; ++k) {
            valid = piece.segments[k].buffer != nullptr || piece.segments[k].length == 0;
            total += piece.segments[k].length;
        }
        valid = valid && total <= UINT32_MAX;
        sizes[i] = static_cast<DWORD>(total);
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (count == 0) return TRUE;
    std::shared_ptr<FileObject> file = LookupWritable(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    // Watched writes (and those of a file that is no regular file) go one by one with their
    // bytes joined, as lone WriteFile calls: the hooks then act on each piece as on such a call.
    if (!file->regular || WritesWatched()) {
        DWORD written = 0;
        while (written < count && WriteOnePiece(*file, pieces[written], sizes[written])) ++written;
        if (piecesWritten != nullptr) *piecesWritten = written;
        return written == count ? TRUE : FALSE;
    }
    DWORD written = 0;
    uint64_t tried = 0; // writes made: pieces that hold bytes (counted together at the end)
    bool ok = true;
    while (ok && written < count) {
        // The run of pieces from `written` on that follow one another in the file, up to
        // RUN_SEGMENTS segments in all, goes as one transfer; a lone piece as its own.
        const FILE_WRITE_PIECE& first = pieces[written];
        uint64_t total = sizes[written];
        DWORD end = written + 1, used = first.count;
        while (end < count && total != 0 && sizes[end] != 0 && pieces[end].offset == first.offset + total &&
               total + sizes[end] <= UINT32_MAX && used + pieces[end].count <= RUN_SEGMENTS) {
            total += sizes[end];
            used += pieces[end].count;
            ++end;
        }
        if (end - written == 1) {
            tried += sizes[written] != 0 ? 1 : 0;
            ok = MovePiece(*file, first, sizes[written]);
            if (ok) ++written;
            continue;
        }
        FILE_WRITE_SEGMENT segments[RUN_SEGMENTS];
        used = 0;
        for (DWORD i = written; i < end; used += pieces[i].count, ++i)
            std::copy(pieces[i].segments, pieces[i].segments + pieces[i].count, segments + used);
        const GatherSource gather{segments, used, end - written};
        DWORD done = 0;
        const bool moved = TransferAt(*file, nullptr, static_cast<DWORD>(total), static_cast<int64_t>(first.offset),
                                      false, &done, &gather);
        file->position = static_cast<int64_t>(first.offset) + done;
        if (moved && done == total) {
            tried += end - written;
            written = end;
            continue;
        }
        // The pieces that the transfer wrote whole stand; the rest go one by one, so that the
        // call stops where lone writes would have stopped.
        for (uint64_t landed = 0; written < end && (landed += sizes[written]) <= done; ++written) ++tried;
        while (ok && written < end) {
            ++tried;
            ok = MovePiece(*file, pieces[written], sizes[written]);
            if (ok) ++written;
        }
    }
    const DWORD error = GetLastError();
    CountCalls(platform_test::FAULT_WRITE, tried);
    if (piecesWritten != nullptr) *piecesWritten = written;
    if (ok) return TRUE;
    SetLastError(error);
    return FALSE;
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
    std::lock_guard<std::mutex> guard(file->guard);
    if (!MovePointer(*file, distance, moveMethod, &target)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh == nullptr && target > static_cast<int64_t>(UINT32_MAX) - 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    file->position = target;
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    int64_t target;
    std::lock_guard<std::mutex> guard(file->guard);
    if (!MovePointer(*file, distance.QuadPart, moveMethod, &target)) return FALSE;
    file->position = target;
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
    {
        // A file cut by its path, not through a handle: its writes no longer copy into the
        // mapping past its end.
        std::lock_guard<std::mutex> guard(file->guard);
        file->mapKnown = std::min(file->mapKnown, static_cast<uint64_t>(value));
    }
    size->QuadPart = value;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupWritable(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    struct CountOnExit { // counted (and the fault point passed) once the size is set
        ~CountOnExit() { CountCall(platform_test::FAULT_TRUNCATE); }
    } counter;
    BeforeTruncate(file->fd, file->position);
    if (DWORD error = SetEnd(*file, file->position)) {
        SetLastError(error);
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
    std::lock_guard<std::mutex> guard(file->guard);
    int64_t start = 0, clipped = 0;
    const bool kept = file->regular && ClipRange(offset, length, &start, &clipped);
    if ((length != 0 && file->ranges.Overlaps(offset, length)) || (kept && !Admitted(*file))) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    if (TableKeepsAlone(*file, kept, clipped, length)) {
        // The handle's record in the table is the whole of it: the table refuses it over a
        // record of the handle's own as over another's.
        if (const DWORD error = TableLock(*file, start, clipped)) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    // Recorded before the kernel lock is taken, so that a failed allocation leaves nothing to
    // undo there; taken back when the kernel refuses the lock.
    try {
        if (length != 0)
            file->ranges.Insert(offset, length);
        else
            ++file->emptyRanges[offset];
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (kept) {
        const DWORD error = file->regime == LockRegime::Table ? TableLock(*file, start, clipped)
                                                              : AcquireLock(*file, start, clipped);
        if (error != ERROR_SUCCESS) {
            file->ranges.Erase(offset); // ClipRange holds only for a nonzero length
            SetLastError(error);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    const uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
    std::lock_guard<std::mutex> guard(file->guard);
    if (length == 0) {
        const auto empty = file->emptyRanges.find(offset);
        if (empty == file->emptyRanges.end()) {
            SetLastError(ERROR_NOT_LOCKED);
            return FALSE;
        }
        if (--empty->second == 0) file->emptyRanges.erase(empty);
        return TRUE;
    }
    const uint64_t held = file->ranges.LengthAt(offset);
    int64_t start = 0, clipped = 0;
    const bool kept = file->regular && ClipRange(offset, length, &start, &clipped);
    if (held == 0 && TableKeepsAlone(*file, kept, clipped, length)) {
        size_t missing = 0;
        const DWORD error = TableUnlock(*file, start, clipped, &missing);
        if (error != ERROR_SUCCESS || missing != 0) {
            SetLastError(error != ERROR_SUCCESS ? error : ERROR_NOT_LOCKED);
            return FALSE;
        }
        return TRUE;
    }
    if (held != length) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (kept) {
        if (file->regime == LockRegime::Table) {
            if (DWORD error = TableUnlock(*file, start, clipped)) {
                SetLastError(error);
                return FALSE;
            }
        } else if (OfdLock(file->fd, F_UNLCK, start, clipped) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    file->ranges.Erase(offset);
    return TRUE;
}

BOOL UnlockFileRanges(HANDLE handle, const uint64_t* offsets, size_t count, DWORD length) {
    if (length == 0) { // the empty ranges keep no record: one by one
        BOOL all = TRUE;
        for (size_t i = 0; i < count; ++i)
            if (!UnlockFile(handle, static_cast<DWORD>(offsets[i]), static_cast<DWORD>(offsets[i] >> 32), 0, 0))
                all = FALSE;
        return all;
    }
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    BOOL all = TRUE;
    // Ranges of the lock table leave the handle's ranges at once (a repeated offset then
    // finds none, as a second UnlockFile would) and their records go in batches; a batch the
    // table refuses gives its ranges back to the handle, as a refused UnlockFile keeps its own.
    // Ranges that the table keeps alone go in batches of their own: one that the table finds no
    // record of was not locked.
    constexpr size_t batchSize = 256;
    int64_t starts[batchSize];
    uint64_t batched[batchSize];
    size_t pending = 0;
    int64_t batchLength = 0;
    bool batchAlone = false; // the batch's ranges are kept by the table alone
    const auto flush = [&] {
        if (pending == 0) return;
        size_t missing = 0;
        if (DWORD error = TableUnlockMany(*file, starts, pending, batchLength, &missing)) {
            SetLastError(error);
            all = FALSE;
            try {
                for (size_t i = 0; i < pending && !batchAlone; ++i) file->ranges.Insert(batched[i], length);
            } catch (const std::bad_alloc&) { // the records stay; the handle's close drops them
            }
        } else if (batchAlone && missing != 0) {
            SetLastError(ERROR_NOT_LOCKED);
            all = FALSE;
        }
        pending = 0;
    };
    for (size_t i = 0; i < count; ++i) {
        const uint64_t held = file->ranges.LengthAt(offsets[i]);
        int64_t start = 0, clipped = 0;
        const bool kept = file->regular && ClipRange(offsets[i], length, &start, &clipped);
        const bool alone = held == 0 && TableKeepsAlone(*file, kept, clipped, length);
        if (!alone && held != length) {
            SetLastError(ERROR_NOT_LOCKED);
            all = FALSE;
            continue;
        }
        if (kept) {
            if (file->regime == LockRegime::Table) {
                if (pending != 0 && (clipped != batchLength || alone != batchAlone)) flush();
                starts[pending] = start;
                batched[pending++] = offsets[i];
                batchLength = clipped;
                batchAlone = alone;
                if (!alone) file->ranges.Erase(offsets[i]);
                if (pending == batchSize) flush();
                continue;
            }
            if (OfdLock(file->fd, F_UNLCK, start, clipped) != 0) {
                SetLastErrorFromErrno(errno);
                all = FALSE;
                continue;
            }
        }
        file->ranges.Erase(offsets[i]);
    }
    flush();
    return all;
}

BOOL UseFileLockTable(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    if (DWORD error = AttachLockTable(*file)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL MapFileWrites(HANDLE handle, uint64_t from) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    const int flags = fcntl(file->fd, F_GETFL);
    if (!file->regular || !file->canWrite || !file->exclusiveLocks || flags < 0 ||
        (flags & (O_APPEND | O_DSYNC | O_SYNC)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    file->mapWrites = true;
    file->mapFrom = from;
    return TRUE;
}

BOOL FileLockTableRefused(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    return file->regime == LockRegime::Refused || (file->regime == LockRegime::Table && TableFoundCut(*file)) ? TRUE
                                                                                                            : FALSE;
}

BOOL SetFileLockCheck(HANDLE handle, BOOL check) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    file->checkLocks = check != FALSE;
    return TRUE;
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

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    if (information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!GetFileTime(handle, &information->ftCreationTime, &information->ftLastAccessTime,
                     &information->ftLastWriteTime)) {
        return FALSE;
    }
    information->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
    const auto device = static_cast<uint64_t>(st.st_dev);
    const auto size = static_cast<uint64_t>(st.st_size);
    const auto index = static_cast<uint64_t>(st.st_ino);
    information->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index);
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
