// Shared libraries, environment variables and file ownership on Linux (see library.h).
#include "platform/library.h"

#include "platform/win_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// UTF-8 text from the system as UTF-16; a malformed text gives an empty string.
std::u16string Widen(const char* text) {
    std::u16string out;
    if (!winimpl::Utf8ToUtf16(text, &out))
        out.clear();
    return out;
}

bool WritableByOthers(const struct stat& info) {
    if (info.st_uid != geteuid() && info.st_uid != 0)
        return true;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int DescriptorOf(HANDLE handle) {
    if (auto file = winimpl::LookupFile(handle))
        return file->fd;
    SetLastError(ERROR_SUCCESS);
    auto object = winimpl::LookupHandle(handle, winimpl::ObjectKind::Directory);
    if (!object)
        return -1;
    return static_cast<winimpl::DirectoryObject*>(object.get())->fd;
}

bool IdentityOf(HANDLE handle, int* fd, struct stat* info) {
    *fd = DescriptorOf(handle);
    if (*fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (fstat(*fd, info) != 0) {
        winimpl::SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether the file lies on the folder's file system: the same device, or (where files and
// folders report different devices, as overlays may) the same file-system type and id.  What
// cannot be told counts as the same.
bool OnFolderFileSystem(int fd, const struct stat& file, const std::string& folder, const struct stat& folderInfo) {
    if (file.st_dev == folderInfo.st_dev)
        return true;
    struct statfs a, b;
    if (fstatfs(fd, &a) != 0 || statfs(folder.c_str(), &b) != 0)
        return true;
    return a.f_type == b.f_type && std::memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) == 0;
}

// The descriptors that loaded libraries were mapped through, one per file (device and inode),
// kept open for the rest of the process: the loader knows a library by the name it was loaded
// under, so that name must go on meaning that file.
struct KeptFile {
    dev_t device;
    ino_t inode;
    int fd;
};
std::mutex keptLock;
std::vector<KeptFile>& KeptFiles() {
    static auto* files = new std::vector<KeptFile>; // never freed: the descriptors outlive it
    return *files;
}

// The kept descriptor of the open file, made on its first load; -1 with the last error set.
int KeptDescriptor(int fd, const struct stat& info) {
    std::lock_guard<std::mutex> guard(keptLock);
    for (const KeptFile& kept : KeptFiles())
        if (kept.device == info.st_dev && kept.inode == info.st_ino)
            return kept.fd;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        winimpl::SetLastErrorFromErrno(errno);
        return -1;
    }
    try {
        KeptFiles().push_back({info.st_dev, info.st_ino, copy});
    } catch (const std::bad_alloc&) {
        close(copy);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return copy;
}

} // namespace

HMODULE LoadLibraryFromFile(HANDLE file) {
    int fd = -1;
    struct stat info;
    if (!IdentityOf(file, &fd, &info))
        return nullptr;
    if (!S_ISREG(info.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const int kept = KeptDescriptor(fd, info);
    if (kept < 0)
        return nullptr;
    void* handle = dlopen(DescriptorPath(kept).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

HMODULE ReferenceLibrary(HMODULE module) {
    struct link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !map->l_name[0]) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD: the library of that name if it is loaded, never a new load.
    void* handle = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (handle && handle != module) {
        dlclose(handle);
        handle = nullptr;
    }
    if (!handle)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

namespace {

// The open file and the named path (links followed), both examined: 1; 0 when the path names
// nothing; -1 with the last error set when either cannot be examined.
int ExaminePair(HANDLE file, LPCWSTR path, int* fd, struct stat* own, std::string* name, struct stat* other) {
    if (!IdentityOf(file, fd, own) || !winimpl::PathToUtf8(path, name))
        return -1;
    if (stat(name->c_str(), other) == 0)
        return 1;
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    SetLastError(winimpl::ErrorForPath(errno, AT_FDCWD, *name));
    return -1;
}

} // namespace

BOOL IsSameFileW(HANDLE file, LPCWSTR path, BOOL* same) {
    int fd = -1;
    struct stat own, other;
    std::string name;
    const int examined = ExaminePair(file, path, &fd, &own, &name, &other);
    if (examined < 0)
        return FALSE;
    *same = examined && SameFile(own, other) ? TRUE : FALSE;
    return TRUE;
}

BOOL IsFileReachableBeneathW(HANDLE file, LPCWSTR folder, BOOL* reachable) try {
    int fd = -1;
    struct stat own, top;
    std::string name;
    const int examined = ExaminePair(file, folder, &fd, &own, &name, &top);
    if (examined < 0)
        return FALSE;
    *reachable = FALSE;
    if (!examined)
        return TRUE; // a folder that does not exist holds nothing
    if (own.st_nlink == 0)
        return TRUE; // no name at all
    if (S_ISDIR(own.st_mode) && SameFile(own, top)) {
        *reachable = TRUE; // the folder itself
        return TRUE;
    }
    // A folder has one name (its link count counts its subfolders' "..").
    if (own.st_nlink > 1 && !S_ISDIR(own.st_mode)) {
        // Its other names may be anywhere on its file system: only a walk of the folder's
        // whole tree could clear it.
        *reachable = OnFolderFileSystem(fd, own, name, top) ? TRUE : FALSE;
        return TRUE;
    }
    // Its one name, as the kernel knows it; the folders above it, compared by identity.
    char buffer[PATH_MAX + 1];
    const ssize_t length = readlink(DescriptorPath(fd).c_str(), buffer, sizeof buffer);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer) || buffer[0] != '/') {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string path(buffer, static_cast<size_t>(length));
    for (size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
        struct stat above;
        const std::string step = slash == 0 ? std::string("/") : path.substr(0, slash);
        if (stat(step.c_str(), &above) == 0 && SameFile(above, top)) {
            *reachable = TRUE;
            return TRUE;
        }
        if (slash == 0)
            return TRUE;
    }
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

BOOL IsHandleWritableByCaller(HANDLE file, BOOL* writable) {
    int fd = -1;
    struct stat info;
    if (!IdentityOf(file, &fd, &info))
        return FALSE;
    if (faccessat(AT_FDCWD, DescriptorPath(fd).c_str(), W_OK, 0) == 0) {
        *writable = TRUE;
        return TRUE;
    }
    const int error = errno;
    if (error == EACCES || error == EROFS || error == ETXTBSY) {
        *writable = FALSE;
        return TRUE;
    }
    winimpl::SetLastErrorFromErrno(error);
    return FALSE;
}

HMODULE LoadLibraryW(LPCWSTR path) {
    std::string name;
    if (!winimpl::PathToUtf8(path, &name))
        return nullptr;
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMODULE GetModuleHandleFromAddress(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOLOAD finds the loaded library and takes a reference, which is given back at once.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(handle);
    return handle;
}

BOOL ModuleContainsAddress(HMODULE module, const void* address) {
    struct link_map* own = nullptr;
    struct link_map* holder = nullptr;
    Dl_info info{};
    if (!module || !address || dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 || !own)
        return FALSE;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) || !holder)
        return FALSE;
    return holder == own;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    std::string path;
    struct link_map* map = nullptr;
    if (module && dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0]) {
        path = map->l_name;
    } else if (!module) {
        char link[4096];
        ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
        if (length <= 0) {
            winimpl::SetLastErrorFromErrno(errno);
            return 0;
        }
        path.assign(link, static_cast<size_t>(length));
    } else {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::u16string wide = Widen(path.c_str());
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (wide.size() >= size) {
        std::memcpy(buffer, wide.data(), (size - 1) * sizeof(char16_t));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(wide.size());
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::string narrow;
    if (!name || !winimpl::Utf16ToUtf8(name, &narrow))
        return 0;
    const char* value = std::getenv(narrow.c_str());
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string wide = Widen(value);
    if (!buffer || wide.size() >= size)
        return static_cast<DWORD>(wide.size() + 1);
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(wide.size());
}

BOOL IsHandleWritableByOthers(HANDLE file, BOOL* writable) {
    int fd = DescriptorOf(file);
    struct stat info;
    if (fd < 0)
        return FALSE;
    if (fstat(fd, &info) != 0) {
        winimpl::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    *writable = WritableByOthers(info) ? TRUE : FALSE;
    return TRUE;
}

BOOL IsPathWritableByOthersW(LPCWSTR path, BOOL* writable) {
    std::string name;
    struct stat info;
    if (!winimpl::PathToUtf8(path, &name))
        return FALSE;
    if (stat(name.c_str(), &info) != 0) {
        SetLastError(winimpl::ErrorForPath(errno, AT_FDCWD, name));
        return FALSE;
    }
    *writable = WritableByOthers(info) ? TRUE : FALSE;
    return TRUE;
}

BOOL IsFolderChainWritableByOthersW(LPCWSTR folder, BOOL* writable) {
    std::string name;
    if (!winimpl::PathToUtf8(folder, &name))
        return FALSE;
    char* resolved = realpath(name.c_str(), nullptr);
    if (!resolved) {
        SetLastError(winimpl::ErrorForPath(errno, AT_FDCWD, name));
        return FALSE;
    }
    std::string path = resolved;
    std::free(resolved);
    *writable = FALSE;
    for (bool itself = true;; itself = false) {
        struct stat info;
        if (stat(path.empty() ? "/" : path.c_str(), &info) != 0) {
            SetLastError(winimpl::ErrorForPath(errno, AT_FDCWD, path));
            return FALSE;
        }
        const bool foreign = info.st_uid != geteuid() && info.st_uid != 0;
        const bool open = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (foreign || (open && (itself || !(info.st_mode & S_ISVTX)))) {
            *writable = TRUE;
            return TRUE;
        }
        if (path.empty() || path == "/")
            return TRUE;
        path.erase(path.rfind('/'));
    }
}

BOOL RestrictToOwner(HANDLE file) {
    int fd = DescriptorOf(file);
    struct stat info;
    if (fd < 0)
        return FALSE;
    if (fstat(fd, &info) != 0 || fchmod(fd, info.st_mode & 0700) != 0) {
        winimpl::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
