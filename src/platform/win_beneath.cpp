// Confined opens: every component is opened with openat(O_NOFOLLOW) relative to the previous
// one, so neither a symbolic link nor ".." can lead outside the base directory, whatever
// another process does to the tree meanwhile.
#include "platform/beneath.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace winimpl;

// Splits a relative path into its components; "." and empty components are dropped.
bool SplitRelative(const std::string& path, std::vector<std::string>* parts) {
    // An absolute path is refused outright, because openat ignores its folder descriptor for a
    // path that starts with a slash.
    if (!path.empty() && path[0] == '/') {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string::size_type begin = 0;
    // The bound includes the end of the string, so an empty path or a trailing slash gives one
    // last empty part, which is dropped. For "a//b/" the parts are "a", "", "b" and "", and a and
    // b remain.
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(begin, end - begin);
        // Refused even where the path would stay inside the base, as in "a/../b": O_NOFOLLOW stops
        // links but does not stop a step upward.
        if (part == "..") {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (!part.empty() && part != ".") parts->push_back(std::move(part));
        begin = end + 1;
    }
    // Paths such as "" and "./." end here. Past this point callers may use parts.back() without a
    // check.
    if (parts->empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

// Opens the folder that holds the last component; returns its descriptor (owned by the
// caller) or -1 with the last error set.
int OpenParentBeneath(int baseFd, const std::vector<std::string>& parts) {
    // Working on a duplicate leaves the base handle's own descriptor open: the loop can close each
    // folder it leaves, and the caller can close the result, even when no folder was walked.
    int current = fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    // Stops before the last component. For "a/b/c" it opens a, then b, and returns b's descriptor;
    // for "c" it does not run and the duplicate of the base is returned.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next;
        do next = openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        // Kept now, since the fstatat and close below may overwrite errno.
        int error = errno;
        struct stat st;
        // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a symbolic link as ENOTDIR, the
        // same as a plain file. A look at the name itself tells them apart, so that a link gives
        // ERROR_ACCESS_DENIED and a file in a folder's place gives ERROR_PATH_NOT_FOUND.
        if (next < 0 && error == ENOTDIR &&
            fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
        close(current);
        if (next < 0) {
            if (error == ELOOP)
                SetLastError(ERROR_ACCESS_DENIED); // a symbolic link on the way
            else if (error == ENOENT || error == ENOTDIR)
                SetLastError(ERROR_PATH_NOT_FOUND);
            else
                SetLastErrorFromErrno(error);
            return -1;
        }
        current = next;
    }
    return current;
}

// The cast relies on the lookup having asked for the Directory kind. A null result passes through,
// and callers return on it without setting an error of their own.
std::shared_ptr<DirectoryObject> LookupDirectory(HANDLE handle) {
    return std::static_pointer_cast<DirectoryObject>(LookupHandle(handle, ObjectKind::Directory));
}

} // namespace

// Opens the base that the Beneath calls start from. Links in this path are followed, as there is
// no O_NOFOLLOW here; the confinement begins only below the folder opened.
HANDLE OpenDirectoryW(LPCWSTR path) {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return INVALID_HANDLE_VALUE;
    int fd;
    do fd = open(utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int error = errno;
        SetLastError(error == ENOTDIR  ? ERROR_DIRECTORY
                     : error == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : ErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<DirectoryObject> directory;
    try {
        directory = std::make_shared<DirectoryObject>(fd);
    } catch (const std::bad_alloc&) {
        // No object has taken over the descriptor yet, so it must be closed here.
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::move(directory));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

// Reuses the parent walk to open the named folder itself, so the last component is held to the
// same rule against links as the ones before it.
HANDLE OpenDirectoryBeneathW(HANDLE directory, LPCWSTR relativePath) try {
    std::shared_ptr<DirectoryObject> base = LookupDirectory(directory);
    if (!base) return INVALID_HANDLE_VALUE;
    std::string utf8;
    std::vector<std::string> parts;
    if (!PathToUtf8(relativePath, &utf8) || !SplitRelative(utf8, &parts)) return INVALID_HANDLE_VALUE;
    // For "a/b" the list becomes a, b and an empty name. The walk leaves out only the empty name
    // and returns the descriptor of b.
    parts.emplace_back(); // every given component is then a folder on the way
    const int fd = OpenParentBeneath(base->fd, parts);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    std::shared_ptr<DirectoryObject> opened;
    try {
        opened = std::make_shared<DirectoryObject>(fd);
    } catch (const std::bad_alloc&) {
        close(fd);
        // Goes on to the handler of the function, which sets the last error.
        throw;
    }
    HANDLE handle = InsertHandle(std::move(opened));
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

// The folders are walked first, then the last component is opened relative to the parent's
// descriptor, so renaming a folder meanwhile cannot redirect the open.
HANDLE CreateFileBeneathW(HANDLE directory, LPCWSTR relativePath, DWORD access, DWORD shareMode,
                          DWORD disposition, DWORD flagsAndAttributes) try {
    std::shared_ptr<DirectoryObject> base = LookupDirectory(directory);
    if (!base) return INVALID_HANDLE_VALUE;
    std::string utf8;
    std::vector<std::string> parts;
    if (!PathToUtf8(relativePath, &utf8)) return INVALID_HANDLE_VALUE;
    if (!SplitRelative(utf8, &parts)) return INVALID_HANDLE_VALUE;
    int parent = OpenParentBeneath(base->fd, parts);
    if (parent < 0) return INVALID_HANDLE_VALUE;
    HANDLE handle = OpenFileAt(parent, parts.back(), access, shareMode, disposition, flagsAndAttributes,
                               O_NOFOLLOW, true);
    // Saved around close, so that the caller sees the last error left by the open.
    DWORD error = GetLastError();
    close(parent);
    SetLastError(error);
    return handle;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

// The folders on the way must exist already; only the last component is created. A link under that
// name is not followed: mkdirat fails because the name is taken.
BOOL CreateDirectoryBeneathW(HANDLE directory, LPCWSTR relativePath) try {
    std::shared_ptr<DirectoryObject> base = LookupDirectory(directory);
    if (!base) return FALSE;
    std::string utf8;
    std::vector<std::string> parts;
    if (!PathToUtf8(relativePath, &utf8)) return FALSE;
    if (!SplitRelative(utf8, &parts)) return FALSE;
    int parent = OpenParentBeneath(base->fd, parts);
    if (parent < 0) return FALSE;
    int rc = mkdirat(parent, parts.back().c_str(), 0777);
    int error = errno;
    close(parent);
    if (rc != 0) {
        // ENOENT concerns the folder that should hold the new one, hence the path error and not
        // the file error.
        SetLastError(error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(error, ErrnoUse::Directory));
        return FALSE;
    }
    return TRUE;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

namespace {

// A file name beneath a directory handle: the descriptor of the folder that holds it (owned)
// and the last component.
struct NameBeneath {
    // Closed by the destructor, which is why copying is deleted: two copies would close the same
    // descriptor twice.
    int parent = -1;
    std::string name;
    NameBeneath() = default;
    NameBeneath(const NameBeneath&) = delete;
    NameBeneath& operator=(const NameBeneath&) = delete;
    ~NameBeneath() {
        if (parent >= 0) close(parent);
    }
    // Call it once per object, as a second call would overwrite the descriptor held. Stat and the
    // uses of parent need a true result first.
    bool Resolve(const DirectoryObject& base, LPCWSTR relativePath) {
        std::string utf8;
        std::vector<std::string> parts;
        if (!PathToUtf8(relativePath, &utf8) || !SplitRelative(utf8, &parts)) return false;
        parent = OpenParentBeneath(base.fd, parts);
        name = parts.back();
        return parent >= 0;
    }
    // The kind of what the name stands for, without following a link; false with the last
    // error set when it cannot be read (ERROR_FILE_NOT_FOUND when nothing has that name).
    bool Stat(struct stat* st) const {
        if (fstatat(parent, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        SetLastErrorFromErrno(errno);
        return false;
    }
};

// A regular file that another handle holds without FILE_SHARE_DELETE cannot lose its name:
// the marking handle (closed with CloseHandle) asks for DELETE access with full sharing.
bool MarkNameForDelete(const NameBeneath& file, HANDLE* marker) {
    *marker = nullptr;
    HANDLE handle = OpenFileAt(file.parent, file.name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               OPEN_EXISTING, 0, O_NOFOLLOW, true);
    if (handle != INVALID_HANDLE_VALUE) {
        *marker = handle;
        return true;
    }
    // Only a sharing violation stops the caller. After any other failure the result is true with a
    // null marker, and the rename or unlink that follows decides by its own result.
    return GetLastError() != ERROR_SHARING_VIOLATION;
}

void CloseMarker(HANDLE marker) {
    if (marker == nullptr) return;
    // Closing must not disturb the error that the caller is about to return, such as the sharing
    // violation of the second marker in a move.
    const DWORD error = GetLastError();
    CloseHandle(marker);
    SetLastError(error);
}

} // namespace

// Both names are resolved and examined before anything changes, then regular files are marked, and
// the markers stay open until the rename is done. Folders are refused on either side. A symbolic
// link is moved as a link and gets no marker.
BOOL MoveFileExBeneathW(HANDLE directory, LPCWSTR existingPath, LPCWSTR newPath, DWORD flags) try {
    std::shared_ptr<DirectoryObject> base = LookupDirectory(directory);
    if (!base) return FALSE;
    NameBeneath from, to;
    if (!from.Resolve(*base, existingPath) || !to.Resolve(*base, newPath)) return FALSE;
    struct stat source, target;
    if (!from.Stat(&source)) return FALSE;
    const bool targetExists = to.Stat(&target);
    // A missing target is the usual case; any other failure to read it ends the move.
    if (!targetExists && GetLastError() != ERROR_FILE_NOT_FOUND) return FALSE;
    if (S_ISDIR(source.st_mode) || (targetExists && S_ISDIR(target.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (targetExists && !replace) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    HANDLE sourceMarker = nullptr, targetMarker = nullptr;
    if (S_ISREG(source.st_mode) && !MarkNameForDelete(from, &sourceMarker)) return FALSE;
    if (targetExists && S_ISREG(target.st_mode) && !MarkNameForDelete(to, &targetMarker)) {
        CloseMarker(sourceMarker);
        return FALSE;
    }
    // Without replacement the kernel checks the target again as part of the rename, so a file that
    // appeared after the look above makes the call fail instead of being overwritten.
    int rc = replace ? renameat(from.parent, from.name.c_str(), to.parent, to.name.c_str())
                     : renameat2(from.parent, from.name.c_str(), to.parent, to.name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !replace) {
        // The file system cannot rename without replacing: link under the new name, then drop the old.
        rc = linkat(from.parent, from.name.c_str(), to.parent, to.name.c_str(), 0);
        if (rc == 0) unlinkat(from.parent, from.name.c_str(), 0);
    }
    // Taken before the markers are closed, which may change errno.
    const int error = errno;
    CloseMarker(targetMarker);
    CloseMarker(sourceMarker);
    if (rc != 0) {
        SetLastErrorFromErrno(error, ErrnoUse::Directory);
        return FALSE;
    }
    return TRUE;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

// Removes the name itself: for a symbolic link the link goes and its target stays, without a
// marker.
BOOL DeleteFileBeneathW(HANDLE directory, LPCWSTR relativePath) try {
    std::shared_ptr<DirectoryObject> base = LookupDirectory(directory);
    if (!base) return FALSE;
    NameBeneath file;
    if (!file.Resolve(*base, relativePath)) return FALSE;
    struct stat st;
    if (!file.Stat(&st)) return FALSE;
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    HANDLE marker = nullptr;
    if (S_ISREG(st.st_mode) && !MarkNameForDelete(file, &marker)) return FALSE;
    // Without AT_REMOVEDIR this call refuses a folder, even one that took the name after the check
    // above.
    const int rc = unlinkat(file.parent, file.name.c_str(), 0);
    const int error = errno;
    CloseMarker(marker);
    if (rc != 0) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}
