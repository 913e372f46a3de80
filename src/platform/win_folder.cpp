// Flushing a folder's entries to disk.
#include "platform/folder.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace winimpl;

// Opens the folder read-only and calls fsync on it, repeating either call when a signal interrupts
// it.
BOOL FlushFolderW(LPCWSTR folder) {
    std::string utf8;
    if (!PathToUtf8(folder, &utf8)) return FALSE;
    int fd;
    do fd = open(utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return FALSE;
    }
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    const int error = errno;
    close(fd);
    // EINVAL (the descriptor cannot be synced) and EROFS (nothing can be written) count as
    // success; EIO, for example, fails.
    if (rc != 0 && error != EINVAL && error != EROFS) {
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}
