// Shared libraries, environment variables and file ownership on Linux (see library.h).
#include "platform/library.h"

#include "platform/win_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

} // namespace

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
