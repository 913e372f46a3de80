// Kernel file systems (see winpath.h): the file-system type of every folder a path lookup
// passes through, and of an open file.
#include "platform/win_internal.h"
#include "platform/winpath.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace winimpl;

constexpr int MAX_LINKS = 40;

// The file-system magic numbers of the kernel's own file systems (linux/magic.h).
bool IsKernelType(unsigned long type) {
    switch (type) {
    case 0x9fa0ul:     // proc
    case 0x62656572ul: // sysfs
    case 0x27e0ebul:   // cgroup
    case 0x63677270ul: // cgroup2
    case 0x64626720ul: // debugfs
    case 0x74726163ul: // tracefs
    case 0x73636673ul: // securityfs
    case 0xcafe4a11ul: // bpf
    case 0x6165676cul: // pstore
    case 0xde5e81e4ul: // efivarfs
    case 0x62656570ul: // configfs
        return true;
    default: return false;
    }
}

bool OnKernelFileSystem(const std::string& path) {
    struct statfs info;
    return statfs(path.c_str(), &info) == 0 && IsKernelType(static_cast<unsigned long>(info.f_type));
}

void PushComponents(const std::string& path, std::deque<std::string>* pending) {
    const std::vector<std::string> parts = SplitPath(path);
    pending->insert(pending->begin(), parts.begin(), parts.end());
}

std::string Parent(const std::string& folder) {
    const std::string::size_type slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// `current` is always a folder without links on it, so ".." is its lexical parent.
bool LeadsIntoKernelFileSystem(const std::string& path) {
    std::deque<std::string> pending;
    PushComponents(path, &pending);
    std::string current = "/";
    if (path[0] != '/') {
        char* folder = getcwd(nullptr, 0);
        if (!folder) return false;
        current = folder;
        std::free(folder);
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            current = Parent(current);
            continue;
        }
        if (OnKernelFileSystem(current)) return true; // the folder that is searched
        const std::string next = Join(current, name);
        struct stat info;
        if (lstat(next.c_str(), &info) != 0) return false;
        if (!S_ISLNK(info.st_mode)) {
            current = next;
            continue;
        }
        if (++links > MAX_LINKS) return false;
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        const ssize_t n = readlink(next.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
        target.resize(static_cast<size_t>(n));
        if (target[0] == '/') current.assign(1, '/');
        PushComponents(target, &pending);
    }
    return OnKernelFileSystem(current);
}

} // namespace

BOOL PathLeadsIntoKernelFileSystemW(LPCWSTR path) try {
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return FALSE;
    return LeadsIntoKernelFileSystem(utf8) ? TRUE : FALSE;
} catch (const std::bad_alloc&) {
    return TRUE; // not examined: treated as leading there
}

BOOL IsKernelFileSystemFile(HANDLE file) {
    const std::shared_ptr<FileObject> object = LookupFile(file);
    if (!object) return FALSE;
    struct statfs info;
    return fstatfs(object->fd, &info) == 0 && IsKernelType(static_cast<unsigned long>(info.f_type)) ? TRUE : FALSE;
}
