// The thread's last error, the errno -> Windows error table and UTF-16 path conversion.
#include "platform/win_internal.h"

#include <cerrno>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Initial-exec: reached with one load, without a call into the dynamic linker (the library is
// loaded with the program, so its thread-local words are in the static block).
__attribute__((tls_model("initial-exec"))) thread_local DWORD lastError = ERROR_SUCCESS;

struct ErrnoEntry {
    int error;
    DWORD code;
};

// The one errno -> Windows error table of the platform layer.  ENOENT and EEXIST depend on
// the call (see ErrorForPath and ErrnoUse); their entries here are the defaults.
constexpr ErrnoEntry errnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOLCK, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EIO, ERROR_IO_DEVICE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {EDEADLK, ERROR_LOCK_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBUSY, ERROR_BUSY},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EFAULT, ERROR_NOACCESS},
    {ESTALE, ERROR_INVALID_HANDLE},
    {ENXIO, ERROR_NOT_READY},
    {ENODEV, ERROR_NOT_READY},
};

} // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

namespace winimpl {

// Looks the errno up from the top of the table and takes the first match. The directory case of
// EEXIST is answered before the search, because the table holds only the default for it. The
// thread's last error stays as it was; SetLastErrorFromErrno is the variant that stores the code.
DWORD ErrorFromErrno(int error, ErrnoUse use) {
    if (error == EEXIST && use == ErrnoUse::Directory) return ERROR_ALREADY_EXISTS;
    for (const ErrnoEntry& entry : errnoTable)
        if (entry.error == error) return entry.code;
    return ERROR_GEN_FAILURE; // anything else: the device did not do what was asked
}

void SetLastErrorFromErrno(int error, ErrnoUse use) {
    SetLastError(ErrorFromErrno(error, use));
}

// ENOENT does not tell whether the last name or a folder before it is missing, so the parent is
// looked up again to choose between the two codes. That second look can change errno, which is why
// the original error comes in as an argument.
DWORD ErrorForPath(int error, int dirFd, const std::string& path, ErrnoUse use) {
    if (error != ENOENT) return ErrorFromErrno(error, use);
    // Trailing slashes are skipped first: for "a/b//" this finds index 2, the next search finds
    // the slash at 1, and the parent is "a".
    std::string::size_type slash = path.find_last_not_of('/');
    // The path is empty or holds nothing but slashes, so there is no last name to split off.
    if (slash == std::string::npos) return ERROR_PATH_NOT_FOUND;
    slash = path.find_last_of('/', slash);
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND; // parent is dirFd itself
    // For "/x" the cut would leave an empty string, which names no folder, so the root is put in
    // by hand.
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st;
    if (fstatat(dirFd, parent.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// A null text succeeds with an empty result. On failure the last error is set and out may hold the
// part converted so far.
bool Utf16ToUtf8(LPCWSTR text, std::string* out) try {
    out->clear();
    if (text == nullptr) return true;
    for (const char16_t* p = text; *p != 0; ++p) {
        uint32_t c = *p;
        // Reading p[1] stays within the text: *p is not zero, so p[1] is at worst the terminator,
        // which fails the range test and leaves the high surrogate to the branch for unpaired
        // ones.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

// Null and empty paths are refused here, since Utf16ToUtf8 would report success for both; out is
// then left untouched.
bool PathToUtf8(LPCWSTR path, std::string* out) {
    if (path == nullptr || path[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return Utf16ToUtf8(path, out);
}

} // namespace winimpl
