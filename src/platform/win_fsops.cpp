// Operations on paths: copy, move, delete, folders, attributes and drive types.
//
// Deleting or moving a regular file first opens it with DELETE access and full sharing, so a
// file that another handle holds without FILE_SHARE_DELETE gives ERROR_SHARING_VIOLATION, as
// on Windows; the marking handle stays open until the name is gone.
#include "platform/testhooks.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace winimpl;

// Withholds nothing from other handles, so opens made with it clash only with share modes that
// others have set.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle without disturbing the last error.
void CloseQuietly(HANDLE handle) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
}

// Opens a regular file (not following a final symbolic link) with DELETE access, which fails
// with ERROR_SHARING_VIOLATION while another handle withholds FILE_SHARE_DELETE.  Files that
// cannot be opened for other reasons are not checked (nullptr, no error).
bool MarkForDelete(const std::string& path, HANDLE* marker) {
    *marker = nullptr;
    HANDLE handle = OpenFileAt(AT_FDCWD, path, DELETE, shareAll, OPEN_EXISTING, 0, O_NOFOLLOW, true);
    if (handle != INVALID_HANDLE_VALUE) {
        *marker = handle;
        return true;
    }
    // Only a sharing violation stops the caller. After ERROR_ACCESS_DENIED, for example, the
    // marker stays null and unlink or rename decides, since those depend on the folder's
    // permissions and not on the file's.
    return GetLastError() != ERROR_SHARING_VIOLATION;
}

// Copies from offset 0 in pieces of up to 1 MiB until a read returns no bytes. TransferAt requires
// the source's guard to be held, so it is kept for the whole copy. On false the last error is set
// and the target may hold part of the data.
bool CopyData(FileObject& source, FileObject& target) {
    std::vector<char> buffer;
    try {
        buffer.resize(1 << 20);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    int64_t offset = 0;
    std::lock_guard<std::mutex> guard(source.guard);
    for (;;) {
        DWORD n = 0;
        if (!TransferAt(source, buffer.data(), static_cast<DWORD>(buffer.size()), offset, true, &n)) return false;
        if (n == 0) return true;
        // pwrite may take fewer bytes than asked: with n = 1000 and a first write of 600, the next
        // pass writes the remaining 400 at offset + 600.
        for (size_t done = 0; done < n;) {
            ssize_t w = pwrite(target.fd, buffer.data() + done, n - done, offset + done);
            if (w < 0 && errno == EINTR) continue;
            // A return of 0 sets no errno, so it gets a fixed code instead of the translation of a
            // stale value.
            if (w <= 0) {
                SetLastError(w == 0 ? ERROR_DISK_FULL : ErrorFromErrno(errno));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        offset += n;
    }
}

// Copies a file's data, permission bits and access/modification times.
bool CopyFileUtf8(const std::string& from, const std::string& to, bool failIfExists) {
    HANDLE source = OpenFileAt(AT_FDCWD, from, GENERIC_READ, shareAll, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, 0, false);
    if (source == INVALID_HANDLE_VALUE) return false;
    // The source is opened first, so a missing source leaves the target untouched. Share mode 0
    // keeps other handles off the target while it is being filled, and CREATE_NEW makes the
    // existence test part of the open itself.
    HANDLE target = OpenFileAt(AT_FDCWD, to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                               FILE_FLAG_SEQUENTIAL_SCAN, 0, false);
    if (target == INVALID_HANDLE_VALUE) {
        CloseQuietly(source);
        return false;
    }
    std::shared_ptr<FileObject> in = LookupFile(source), out = LookupFile(target);
    bool ok = CopyData(*in, *out);
    struct stat st;
    // Mode and times follow the data, because writing can clear set-user-ID bits and moves the
    // modification time. Their results are ignored: a copy whose metadata cannot be set still
    // succeeds.
    if (ok && fstat(in->fd, &st) == 0) {
        fchmod(out->fd, st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out->fd, times);
    }
    // These references go first, so that closing the handles below can release the file objects at
    // once.
    in.reset();
    out.reset();
    CloseQuietly(source);
    CloseQuietly(target);
    if (!ok) {
        DWORD error = GetLastError();
        unlink(to.c_str()); // no partial copy is left behind
        SetLastError(error);
    }
    return ok;
}

// Names of FUSE file systems that reach their data over a network.
bool IsNetworkFuse(const struct stat& st) {
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr) return false;
    static const char* const remote[] = {"sshfs",     "rclone",    "s3fs",         "gcsfuse", "curlftpfs",
                                         "smbnetfs",  "glusterfs", "ceph-fuse",    "ceph",    "juicefs",
                                         "goofys",    "blobfuse",  "blobfuse2",    "davfs",   "httpfs",
                                         "httpdirfs", "afpfs",     "mountpoint-s3"};
    bool network = false;
    char line[4096];
    while (!network && fgets(line, sizeof line, mounts) != nullptr) {
        unsigned major = 0, minor = 0;
        if (sscanf(line, "%*u %*u %u:%u", &major, &minor) != 2) continue;
        if (makedev(major, minor) != st.st_dev) continue;
        // The number of optional fields before the separator varies, so it is searched for. A line
        // "36 35 0:52 / /mnt rw - fuse.sshfs host rw" gives major 0, minor 52 and type
        // "fuse.sshfs", which matches the list as "sshfs".
        const char* separator = strstr(line, " - ");
        if (separator == nullptr) continue;
        char type[256] = {};
        if (sscanf(separator + 3, "%255s", type) != 1) continue;
        const char* subtype = strncmp(type, "fuse.", 5) == 0 ? type + 5 : type;
        for (const char* name : remote)
            if (strcmp(subtype, name) == 0) network = true;
    }
    fclose(mounts);
    return network;
}

} // namespace

BOOL CopyFileW(LPCWSTR existing, LPCWSTR newPath, BOOL failIfExists) {
    std::string from, to;
    if (!PathToUtf8(existing, &from) || !PathToUtf8(newPath, &to)) return FALSE;
    return CopyFileUtf8(from, to, failIfExists != FALSE) ? TRUE : FALSE;
}

// Tries a rename that refuses to replace an existing name, then falls back: on EINVAL to link and
// unlink (or the folder case below), on EXDEV to copy and unlink. The errno of the last attempt
// selects the next branch, so no call that could change it may come between them.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR newPath) {
    std::string from, to;
    if (!PathToUtf8(existing, &from) || !PathToUtf8(newPath, &to)) return FALSE;
    struct stat st;
    // lstat makes a symbolic link move as itself, even when its target is missing.
    if (lstat(from.c_str(), &st) != 0) {
        SetLastError(ErrorForPath(errno, AT_FDCWD, from));
        return FALSE;
    }
    HANDLE marker = nullptr;
    if (S_ISREG(st.st_mode) && !MarkForDelete(from, &marker)) return FALSE;
    int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !S_ISDIR(st.st_mode)) {
        // The file system cannot rename without replacing: link under the new name, then drop the old.
        rc = link(from.c_str(), to.c_str());
        if (rc == 0) unlink(from.c_str());
    } else if (rc != 0 && errno == EINVAL) {
        // Folders cannot be hard-linked, and a plain rename would replace an empty folder at the
        // new name, so an existing target is looked for first and reported as EEXIST.
        struct stat existingTarget;
        if (lstat(to.c_str(), &existingTarget) == 0)
            errno = EEXIST;
        else
            rc = rename(from.c_str(), to.c_str());
    }
    BOOL result = TRUE;
    // A folder or symbolic link does not cross file systems: it takes the next branch and fails
    // with the translation of EXDEV.
    if (rc != 0 && errno == EXDEV && S_ISREG(st.st_mode)) {
        // Another file system: copy, then delete the original.
        if (!CopyFileUtf8(from, to, true) || unlink(from.c_str()) != 0) result = FALSE;
        if (!result && GetLastError() == ERROR_SUCCESS) SetLastErrorFromErrno(errno);
    } else if (rc != 0) {
        // The source was found above, so the error is judged against the new path: ENOENT usually
        // means that its parent folder is missing. Directory use turns EEXIST into
        // ERROR_ALREADY_EXISTS.
        SetLastError(ErrorForPath(errno, AT_FDCWD, to, ErrnoUse::Directory));
        result = FALSE;
    }
    if (marker != nullptr) CloseQuietly(marker);
    // Counts successful and failed attempts alike, but not calls that returned early above.
    CountCall(platform_test::FAULT_RENAME);
    return result;
}

// Removes the name itself: a symbolic link is not followed, so its target stays. Only regular
// files go through the sharing check.
BOOL DeleteFileW(LPCWSTR path) {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return FALSE;
    struct stat st;
    if (lstat(utf8.c_str(), &st) != 0) {
        SetLastError(ErrorForPath(errno, AT_FDCWD, utf8));
        return FALSE;
    }
    // Tested here so that a folder gives ERROR_ACCESS_DENIED whatever errno unlink would choose
    // for it.
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    HANDLE marker = nullptr;
    if (S_ISREG(st.st_mode) && !MarkForDelete(utf8, &marker)) return FALSE;
    BOOL result = TRUE;
    if (unlink(utf8.c_str()) != 0) {
        SetLastError(ErrorForPath(errno, AT_FDCWD, utf8));
        result = FALSE;
    }
    if (marker != nullptr) CloseQuietly(marker);
    CountCall(platform_test::FAULT_UNLINK);
    return result;
}

// The security attributes are ignored; the new folder's mode is 0777 less the process's umask.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* /*security*/) {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return FALSE;
    if (mkdir(utf8.c_str(), 0777) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno, ErrnoUse::Directory));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return FALSE;
    if (rmdir(utf8.c_str()) != 0) {
        int error = errno;
        // POSIX allows either ENOTEMPTY or EEXIST for a folder that still has entries, so both
        // give the same code.
        SetLastError(error == ENOTEMPTY || error == EEXIST ? ERROR_DIR_NOT_EMPTY
                     : error == ENOTDIR                    ? ERROR_DIRECTORY
                                                           : ErrorForPath(error, AT_FDCWD, utf8));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    // Unlike deleting and moving, this follows symbolic links: a link to a folder reports a
    // folder, and a dangling link fails as not found.
    if (stat(utf8.c_str(), &st) != 0) {
        SetLastError(ErrorForPath(errno, AT_FDCWD, utf8));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that nobody has a write bit: mode 0444 sets the flag, 0464 does not because
    // the group may write. The caller's own access is not considered.
    if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// A null or empty root stands for the current folder. A conversion or status failure gives
// DRIVE_NO_ROOT_DIR; everything else is reported as remote or fixed, with no other drive type told
// apart.
UINT GetDriveTypeW(LPCWSTR rootPath) {
    std::string utf8 = ".";
    if (rootPath != nullptr && rootPath[0] != 0 && !Utf16ToUtf8(rootPath, &utf8)) return DRIVE_NO_ROOT_DIR;
    struct statfs fs;
    struct stat st;
    if (statfs(utf8.c_str(), &fs) != 0 || stat(utf8.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
    // File systems whose data lives on another machine.
    static const unsigned long networkMagics[] = {
        NFS_SUPER_MAGIC,
        SMB_SUPER_MAGIC,
        0xFF534D42ul /* CIFS */,
        0xFE534D42ul /* SMB2 */,
        V9FS_MAGIC,
        AFS_SUPER_MAGIC,
        0x6B414653ul /* kAFS */,
        CODA_SUPER_MAGIC,
        NCP_SUPER_MAGIC,
        CEPH_SUPER_MAGIC,
        0x0BD00BD0ul /* Lustre */,
        0x47504653ul /* GPFS */,
        0x20030528ul /* OrangeFS */,
        0x19830326ul /* FhGFS/BeeGFS */,
    };
    // f_type is signed on common platforms, so a magic with its top bit set may arrive
    // sign-extended: 0xFFFFFFFFFF534D42 is cut to 0xFF534D42 and then matches.
    const unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (unsigned long network : networkMagics)
        if (magic == network) return DRIVE_REMOTE;
    // FUSE file systems share one magic whether their data is local or remote, so the mount's type
    // name has to decide.
    if (magic == FUSE_SUPER_MAGIC && IsNetworkFuse(st)) return DRIVE_REMOTE;
    return DRIVE_FIXED;
}
