// The registry functions over the hive files (see registry.h).
#include "platform/registry.h"

#include "platform/beneath.h"
#include "platform/crt.h"
#include "platform/folder.h"
#include "platform/library.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

// Keeps registry keys and values in one file per hive and offers them through the Reg functions. A
// handle holds just a hive number and a path, so each operation resolves it again and looks the
// key up in the current image; a key deleted meanwhile shows up as a failed lookup. Reads go
// through Load, which shares unchanging parsed images from a cache. Changes go through Modify,
// which holds a named mutex while it loads, edits a copy and has Store replace the file.
struct RegistryKey {
    int hive;            // kUser or kMachine
    std::u16string path; // as given when opened
};

namespace {

// These two values also index gCache, so they must stay 0 and 1.
constexpr int kUser = 0;
constexpr int kMachine = 1;
constexpr char16_t kClasses[] = u"Software\\Classes";

// Guards gFolderOverride, which RegSetHiveFolderW may change while other threads are in
// HiveFolder; readers take a copy under the lock.
std::mutex gFolderGuard;
std::u16string gFolderOverride; // guarded

std::u16string Environment(const char16_t* name) {
    char16_t buffer[4096];
    // A value that does not fit makes the call return the size it needs, which is at least 4096,
    // so an overlong variable counts as unset, just like a missing or empty one.
    DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    return length > 0 && length < 4096 ? std::u16string(buffer, length) : std::u16string();
}

// The folder of a hive, without a trailing separator.
std::u16string HiveFolder(int hive) {
    {
        std::lock_guard<std::mutex> lock(gFolderGuard);
        if (!gFolderOverride.empty())
            return gFolderOverride;
    }
    // Like the override above, this folder serves both hives at once, which works because HiveFile
    // gives each its own file name.
    std::u16string folder = Environment(u"QUARN_REGISTRY_DIR");
    if (!folder.empty())
        return folder;
    if (hive == kMachine)
        return u"/var/lib/quarnstore/registry";
    folder = Environment(u"XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over in favour of HOME. With HOME empty too, the empty
    // result makes Load and Modify return ERROR_PATH_NOT_FOUND.
    if (folder.empty() || folder[0] != u'/') {
        folder = Environment(u"HOME");
        if (folder.empty())
            return std::u16string();
        folder += u"/.local/share";
    }
    return folder + u"/quarnstore/registry";
}

const char16_t* HiveFile(int hive) {
    return hive == kUser ? u"user.hive" : u"machine.hive";
}

// Joins and tidies a key path: '\' separated, no empty components.
std::u16string Join(const std::u16string& base, const char16_t* sub) {
    // The base is taken as it stands and only sub is tidied. Base "A" with sub "\B\\C\" gives
    // "A\B\C"; a null sub or one of separators alone gives the base.
    std::u16string out = base;
    if (!sub)
        return out;
    std::u16string component;
    for (const char16_t* p = sub;; ++p) {
        // The terminator is handled like a separator, so the last component is added before the
        // loop ends.
        if (*p == u'\\' || *p == 0) {
            if (!component.empty()) {
                if (!out.empty())
                    out += u'\\';
                out += component;
                component.clear();
            }
            if (*p == 0)
                break;
        } else {
            component += *p;
        }
    }
    return out;
}

// ERROR_ACCESS_DENIED when a folder could be changed by another user, or replaced through a
// folder above it.
LONG CheckFolder(const std::u16string& folder) {
    BOOL writable = FALSE;
    // When the check itself cannot be made, its error is returned, so callers go on only after a
    // definite answer.
    if (!IsFolderChainWritableByOthersW(folder.c_str(), &writable))
        return static_cast<LONG>(GetLastError());
    return writable ? static_cast<LONG>(ERROR_ACCESS_DENIED) : static_cast<LONG>(ERROR_SUCCESS);
}

// ERROR_ACCESS_DENIED when the open hive file or its folder could be changed by another user.
LONG CheckOwnership(HANDLE file, const std::u16string& folder) {
    BOOL writable = FALSE;
    // Asks about the open handle and not the name, so the answer holds for the very file Load goes
    // on to read, even if the name is given to another file meanwhile.
    if (!IsHandleWritableByOthers(file, &writable))
        return static_cast<LONG>(GetLastError());
    return writable ? static_cast<LONG>(ERROR_ACCESS_DENIED) : CheckFolder(folder);
}

// The last image read of each hive, with the identity of its file: a hive file is only ever
// replaced by renaming a new one over it, so the same file index, size and write time mean
// the same bytes.
struct CachedHive {
    std::u16string path;
    BY_HANDLE_FILE_INFORMATION file{};
    std::shared_ptr<const hive::Image> image;
};
std::mutex gCacheGuard;
// Indexed by hive number. Images are shared as const, so a reader keeps its snapshot after a newer
// one takes the slot.
CachedHive gCache[2]; // guarded

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    // A file index is unique only within its volume, so the volume serial number has to match as
    // well.
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

std::shared_ptr<const hive::Image> EmptyImage() {
    auto image = std::make_shared<hive::Image>();
    // The root key, under the empty path, must exist even with no file; otherwise Find would fail
    // for the predefined keys on a new installation.
    image->keys.emplace(std::u16string(), hive::Key{});
    return image;
}

// Reads a hive; a missing file (or folder) is an empty hive.
LONG Load(int hive, std::shared_ptr<const hive::Image>* image) {
    *image = EmptyImage();
    std::u16string folder = HiveFolder(hive);
    if (folder.empty())
        return ERROR_PATH_NOT_FOUND;
    std::u16string path = folder + u"/" + HiveFile(hive);
    // Sharing all access, delete included, lets a writer rename a new file over this one while it
    // is being read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    BY_HANDLE_FILE_INFORMATION identity{};
    // Ownership is checked on every load, before the cache is consulted, so a cached image is not
    // handed out once the file or its folder has become writable by others.
    LONG result = CheckOwnership(file, folder);
    if (result == ERROR_SUCCESS && !GetFileInformationByHandle(file, &identity))
        result = static_cast<LONG>(GetLastError());
    if (result == ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(gCacheGuard);
        const CachedHive& cached = gCache[hive];
        // The path is compared too, because the hive folder can change while the process runs.
        if (cached.image && cached.path == path && SameFile(cached.file, identity)) {
            *image = cached.image;
            CloseHandle(file);
            return ERROR_SUCCESS;
        }
    }
    // After an earlier failure identity may still be zero; result then keeps the steps below from
    // using the size.
    uint64_t size = (static_cast<uint64_t>(identity.nFileSizeHigh) << 32) | identity.nFileSizeLow;
    if (result == ERROR_SUCCESS && size > 0x7FFFFFFF)
        result = ERROR_BADDB;
    // Parsing runs without the cache lock. Two threads may both parse the same file, and the later
    // one simply fills the slot again.
    if (result == ERROR_SUCCESS) {
        std::string bytes(static_cast<size_t>(size), '\0');
        auto parsed = std::make_shared<hive::Image>();
        DWORD read = 0;
        if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr))
            result = static_cast<LONG>(GetLastError());
        else if (read != bytes.size() || !hive::Parse(bytes.data(), bytes.size(), parsed.get()))
            result = ERROR_BADDB;
        if (result == ERROR_SUCCESS) {
            *image = parsed;
            std::lock_guard<std::mutex> lock(gCacheGuard);
            gCache[hive] = CachedHive{path, identity, parsed};
        }
    }
    CloseHandle(file);
    return result;
}

// Creates the hive folder and its missing parents; the folders made here are the owner's only.
LONG MakeFolder(const std::u16string& folder) {
    // Walks from the top down: "/a/b" makes "/a", then "/a/b". The search starts at 1 to step over
    // the leading '/', and the pass in which no further '/' is found handles the whole path and
    // returns.
    for (size_t cut = folder.find(u'/', 1);; cut = folder.find(u'/', cut + 1)) {
        std::u16string part = folder.substr(0, cut);
        if (CreateDirectoryW(part.c_str(), nullptr)) {
            HANDLE directory = OpenDirectoryW(part.c_str());
            if (directory != INVALID_HANDLE_VALUE) {
                RestrictToOwner(directory);
                CloseHandle(directory);
            }
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return static_cast<LONG>(GetLastError());
        }
        if (cut == std::u16string::npos)
            return ERROR_SUCCESS;
    }
}

// Writes the image as the hive's new file: a fresh file, flushed, renamed over the old one.
LONG Store(int hive, const hive::Image& image) {
    std::u16string folder = HiveFolder(hive);
    std::u16string fresh = std::u16string(HiveFile(hive)) + u".new";
    std::string bytes = hive::Serialize(image);
    HANDLE directory = OpenDirectoryW(folder.c_str());
    if (directory == INVALID_HANDLE_VALUE)
        return static_cast<LONG>(GetLastError());
    LONG result = ERROR_SUCCESS;
    // CREATE_ALWAYS overwrites a ".new" file left by an interrupted run. Opening it through the
    // directory handle keeps the creation and the rename in the same folder.
    HANDLE file = CreateFileBeneathW(directory, fresh.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        result = static_cast<LONG>(GetLastError());
    } else {
        DWORD written = 0;
        // Access is narrowed before the first byte is written, and the data is flushed before the
        // rename, so the hive's name does not come to stand for contents still waiting to be
        // written.
        if (!RestrictToOwner(file) || !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            !FlushFileBuffers(file))
            result = static_cast<LONG>(GetLastError());
        CloseHandle(file);
        // The rename is the moment the change takes effect. Until then readers find the old file
        // whole, and a failure only costs the fresh file, which is removed.
        if (result == ERROR_SUCCESS &&
            !MoveFileExBeneathW(directory, fresh.c_str(), HiveFile(hive), MOVEFILE_REPLACE_EXISTING))
            result = static_cast<LONG>(GetLastError());
        if (result != ERROR_SUCCESS)
            DeleteFileBeneathW(directory, fresh.c_str());
    }
    CloseHandle(directory);
    // Flushing the folder makes the rename itself durable. An error here is reported although the
    // new file is already in place.
    if (result == ERROR_SUCCESS && !FlushFolderW(folder.c_str()))
        result = static_cast<LONG>(GetLastError());
    return result;
}

// The name of the named mutex that guards one hive's changes.
std::u16string MutexName(int hive) {
    // The full path goes into the name, so processes using the same folder meet on one mutex,
    // while other folders and the other hive do not block each other.
    std::u16string path = HiveFolder(hive) + u"/" + HiveFile(hive);
    uint64_t hash = 14695981039346656037ull;
    for (char16_t c : path)
        hash = (hash ^ c) * 1099511628211ull;
    char16_t name[64];
    // A prefix of 16 characters, 16 hex digits and the terminator take 33 of the 64 places.
    crt::swprintf(name, 64, u"QuarnixRegistry-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// Loads, changes (change returns whether anything changed, or an error through *error) and
// stores a hive under its mutex.
LONG Modify(int hive, const std::function<bool(hive::Image&, LONG*)>& change) {
    std::u16string folder = HiveFolder(hive);
    if (folder.empty())
        return ERROR_PATH_NOT_FOUND;
    LONG result = MakeFolder(folder);
    // Checked after MakeFolder, because the folder must exist first and may have been there
    // already with wider access.
    if (result == ERROR_SUCCESS)
        result = CheckFolder(folder);
    if (result != ERROR_SUCCESS)
        return result;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, MutexName(hive).c_str());
    if (!mutex)
        return static_cast<LONG>(GetLastError());
    DWORD wait = WaitForSingleObject(mutex, INFINITE);
    // An abandoned mutex is still owned by this thread now. Carrying on is possible because a
    // writer that died midway left either the old file or the complete new one.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return static_cast<LONG>(GetLastError());
    }
    std::shared_ptr<const hive::Image> current;
    // Must happen under the mutex. An image loaded earlier could miss another process's change,
    // and storing it would undo that change.
    result = Load(hive, &current);
    // The loaded image may be the one in the cache, shared with readers, so the change is made on
    // a copy.
    hive::Image image;
    if (result == ERROR_SUCCESS)
        image = *current;
    // When change returns false nothing is written. That is success if it left result alone, as
    // when RegCreateKeyExW finds the key already there, and a failure if it set an error.
    if (result == ERROR_SUCCESS && change(image, &result) && result == ERROR_SUCCESS)
        result = Store(hive, image);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return result;
}

bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// Resolves a key handle and a subkey into a hive and a path.  Under HKEY_CLASSES_ROOT the
// user's classes win when they hold the key.
LONG Resolve(HKEY key, LPCWSTR subKey, RegistryKey* out) {
    // The predefined handles are compared first because they are fixed values, not pointers to a
    // RegistryKey, and must not be dereferenced.
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        out->hive = key == HKEY_CURRENT_USER ? kUser : kMachine;
        out->path = Join(std::u16string(), subKey);
        return ERROR_SUCCESS;
    }
    if (key == HKEY_CLASSES_ROOT) {
        out->path = Join(kClasses, subKey);
        std::shared_ptr<const hive::Image> user;
        LONG result = Load(kUser, &user);
        // A user hive that is refused or damaged does not block class lookups, which fall back to
        // the machine hive. Other errors are passed on.
        if (result != ERROR_SUCCESS && result != ERROR_ACCESS_DENIED && result != ERROR_BADDB)
            return result;
        out->hive = result == ERROR_SUCCESS && user->keys.count(hive::Fold(out->path)) ? kUser : kMachine;
        return ERROR_SUCCESS;
    }
    if (!key)
        return ERROR_INVALID_HANDLE;
    // No check here that the opened key still exists; callers find that out when they look the
    // path up in the image.
    out->hive = key->hive;
    out->path = Join(key->path, subKey);
    return ERROR_SUCCESS;
}

// Finds a key in an image (null when absent).
template <class Image> auto Find(Image& image, const std::u16string& path) -> decltype(&image.keys.begin()->second) {
    // Image is deduced as const or not, so readers of a shared image get a pointer to const, and
    // only Modify's copy can be changed through the result.
    auto it = image.keys.find(hive::Fold(path));
    return it == image.keys.end() ? nullptr : &it->second;
}

template <class Key> auto FindValue(Key& key, LPCWSTR name) -> decltype(&key.values.front()) {
    // A null name means the same as an empty one, the key's unnamed value. Names are compared
    // folded on both sides, so the spelling used when storing does not matter.
    std::u16string folded = hive::Fold(name ? name : u"");
    for (auto& value : key.values)
        if (hive::Fold(value.name) == folded)
            return &value;
    return nullptr;
}

bool IsBelow(const std::u16string& foldedKey, const std::u16string& foldedParent) {
    if (foldedParent.empty())
        return !foldedKey.empty();
    // The separator test keeps out names that merely start alike: "A\B" is below "A" but "AB" is
    // not. The size test comes first, so the index is valid.
    return foldedKey.size() > foldedParent.size() && foldedKey.compare(0, foldedParent.size(), foldedParent) == 0 &&
           foldedKey[foldedParent.size()] == u'\\';
}

// Resolves a key and loads its hive.
LONG LoadKey(HKEY key, LPCWSTR subKey, RegistryKey* target, std::shared_ptr<const hive::Image>* image) {
    // Readers do not take the named mutex. Since Store replaces the file by a rename, they see the
    // hive from before or after a change, not a mixture.
    LONG status = Resolve(key, subKey, target);
    return status == ERROR_SUCCESS ? Load(target->hive, image) : status;
}

// Makes a key and its missing parents; true when one was made.
bool EnsureKey(hive::Image& image, const std::u16string& path) {
    bool created = false;
    for (size_t cut = 0; cut != std::u16string::npos;) {
        // For "A\B" the first pass looks at "A" and the second, with cut at npos, at "A\B".
        // Starting one past cut is right because Join gives no leading separator; an empty path
        // tests the root alone.
        cut = path.find(u'\\', cut + 1);
        std::u16string part = path.substr(0, cut);
        if (!Find(image, part)) {
            image.keys.emplace(hive::Fold(part), hive::Key{part, {}});
            created = true;
        }
    }
    return created;
}

void SetValue(hive::Key& key, LPCWSTR name, DWORD type, const char* data, size_t size) {
    hive::Value* value = FindValue(key, name);
    if (!value) {
        // A new value keeps the caller's spelling. An existing one keeps its first spelling and
        // gets only a new type and new data.
        key.values.push_back(hive::Value{name ? name : u"", REG_NONE, {}});
        value = &key.values.back();
    }
    value->type = type;
    value->data.assign(data, size);
}

// The keys strictly below a key, as a range of the image (contiguous in path order).
using KeyMap = decltype(hive::Image::keys);

std::pair<KeyMap::iterator, KeyMap::iterator> Below(hive::Image& image, const std::u16string& folded) {
    // upper_bound steps past the key itself. The walk ends at the first key that is not below it,
    // so it relies on the map's order placing descendants directly after their parent.
    auto first = image.keys.upper_bound(folded);
    auto last = first;
    while (last != image.keys.end() && IsBelow(last->first, folded))
        ++last;
    return {first, last};
}

HKEY NewHandle(const RegistryKey& key) {
    return new (std::nothrow) RegistryKey(key);
}

} // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, HKEY* result,
                     DWORD* disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryKey target;
    LONG status = Resolve(key, subKey, &target);
    if (status != ERROR_SUCCESS)
        return status;
    bool created = false;
    status = Modify(target.hive, [&](hive::Image& image, LONG* error) {
        // Resolve has already turned away a null handle, so key can be dereferenced once the
        // predefined ones are excluded. Checking under the mutex keeps a deleted parent from being
        // brought back by EnsureKey.
        if (!IsPredefined(key) && !Find(image, key->path)) {
            *error = ERROR_BADKEY; // the parent was deleted after it was opened
            return false;
        }
        created = EnsureKey(image, target.path);
        return created;
    });
    if (status != ERROR_SUCCESS)
        return status;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(target);
    return *result ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, DWORD, HKEY* result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    RegistryKey target;
    std::shared_ptr<const hive::Image> loaded;
    LONG status = LoadKey(key, subKey, &target, &loaded);
    if (status != ERROR_SUCCESS)
        return status;
    if (!Find(*loaded, target.path))
        return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(target);
    return *result ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

LONG RegCloseKey(HKEY key) {
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    if (!key)
        return ERROR_INVALID_HANDLE;
    // A handle owns only its own record, so closing it touches neither the hive nor other handles
    // to the same key. The predefined ones were never allocated and must not get here.
    delete key;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    RegistryKey target;
    LONG status = Resolve(key, nullptr, &target);
    if (status != ERROR_SUCCESS)
        return status;
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    return Modify(target.hive, [&](hive::Image& image, LONG* error) {
        // Looked up again under the mutex, since the key may have been deleted since the handle
        // was opened. Unlike RegCreateKeyExW, this does not make it again.
        hive::Key* found = Find(image, target.path);
        if (!found) {
            *error = ERROR_BADKEY;
            return false;
        }
        SetValue(*found, name, type, reinterpret_cast<const char*>(data), size);
        return true;
    });
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    RegistryKey target;
    std::shared_ptr<const hive::Image> loaded;
    LONG status = LoadKey(key, nullptr, &target, &loaded);
    if (status != ERROR_SUCCESS)
        return status;
    const hive::Key* found = Find(*loaded, target.path);
    if (!found)
        return ERROR_BADKEY;
    const hive::Value* value = FindValue(*found, name);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    // Type and size are filled in before the capacity test, so a caller that gets ERROR_MORE_DATA,
    // or passes no buffer, learns how much room to provide.
    if (type)
        *type = value->type;
    if (!size)
        return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD capacity = *size;
    *size = static_cast<DWORD>(value->data.size());
    if (!data)
        return ERROR_SUCCESS;
    if (capacity < value->data.size())
        return ERROR_MORE_DATA;
    std::memcpy(data, value->data.data(), value->data.size());
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    RegistryKey target;
    LONG status = Resolve(key, nullptr, &target);
    if (status != ERROR_SUCCESS)
        return status;
    return Modify(target.hive, [&](hive::Image& image, LONG* error) {
        hive::Key* found = Find(image, target.path);
        // Separates the two failures: no key gives ERROR_BADKEY, a key without the value
        // ERROR_FILE_NOT_FOUND.
        hive::Value* value = found ? FindValue(*found, name) : nullptr;
        if (!value) {
            *error = found ? ERROR_FILE_NOT_FOUND : ERROR_BADKEY;
            return false;
        }
        // FindValue returns a pointer, so its distance from the start of the array gives the
        // position to erase.
        found->values.erase(found->values.begin() + (value - found->values.data()));
        return true;
    });
}

namespace {

// Deletes the key (when withKey) and everything below it.
LONG DeleteKey(HKEY key, LPCWSTR subKey, bool withKey, bool requireLeaf) {
    RegistryKey target;
    LONG status = Resolve(key, subKey, &target);
    if (status != ERROR_SUCCESS)
        return status;
    if (withKey && target.path.empty())
        return ERROR_ACCESS_DENIED; // a hive's root stays
    return Modify(target.hive, [&](hive::Image& image, LONG* error) {
        hive::Key* found = Find(image, target.path);
        if (!found) {
            *error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        std::u16string folded = hive::Fold(target.path);
        auto [first, last] = Below(image, folded);
        // Tested before anything is erased, so a refused deletion leaves the image as it was and
        // Modify stores nothing.
        if (requireLeaf && first != last) {
            *error = ERROR_ACCESS_DENIED;
            return false;
        }
        // The range begins after the key itself, which is why the key is then either erased
        // separately or kept and stripped of its values.
        image.keys.erase(first, last);
        if (withKey)
            image.keys.erase(folded);
        else
            found->values.clear();
        return true;
    });
}

} // namespace

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // An empty subkey would name the open key itself, so it is refused here; RegDeleteTreeW
    // accepts it.
    if (!subKey || !*subKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(key, subKey, true, true);
}

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    // Without a subkey the open key stays and loses its values and everything below it. This form
    // also works on a hive's root.
    return DeleteKey(key, subKey, subKey && *subKey, false);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*, LPWSTR, DWORD*, FILETIME*) {
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    RegistryKey target;
    std::shared_ptr<const hive::Image> loaded;
    LONG status = LoadKey(key, nullptr, &target, &loaded);
    if (status != ERROR_SUCCESS)
        return status;
    const hive::Image& image = *loaded;
    if (!Find(image, target.path))
        return ERROR_BADKEY;
    std::u16string folded = hive::Fold(target.path);
    // Where a child's own name starts: 2 under "A", 0 under the root, which has no separator after
    // it. The same offset is used on the unfolded path, so folding must keep the length.
    size_t skip = folded.empty() ? 0 : folded.size() + 1;
    DWORD seen = 0;
    for (auto it = image.keys.upper_bound(folded); it != image.keys.end() && IsBelow(it->first, folded); ++it) {
        if (it->first.find(u'\\', skip) != std::u16string::npos)
            continue; // a grandchild
        // Each call counts from the start, so index is a position among the direct children at
        // that moment, and a change between two calls can shift it.
        if (seen++ != index)
            continue;
        std::u16string child = it->second.path.substr(skip);
        // The length given must also leave room for the terminator: "abc" needs 4. The length
        // written back is 3.
        if (child.size() >= *nameLength)
            return ERROR_MORE_DATA;
        std::memcpy(name, child.c_str(), (child.size() + 1) * sizeof(char16_t));
        *nameLength = static_cast<DWORD>(child.size());
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_ITEMS;
}

LONG RegApplyChanges(HKEY key, const std::vector<hive::Change>& changes) {
    if (key != HKEY_CURRENT_USER && key != HKEY_LOCAL_MACHINE)
        return ERROR_INVALID_HANDLE;
    // The whole list runs inside one Modify, so it reaches the file as a single replacement: if
    // storing fails before the rename, none of the changes appear.
    return Modify(key == HKEY_CURRENT_USER ? kUser : kMachine, [&](hive::Image& image, LONG*) {
        for (const hive::Change& change : changes) {
            const std::u16string path = Join(std::u16string(), change.path.c_str());
            if (change.kind == hive::Change::DeleteTree) {
                // Deleting the root or a missing key is skipped and is not an error, so the rest
                // of the list still runs.
                if (path.empty() || !Find(image, path))
                    continue;
                std::u16string folded = hive::Fold(path);
                auto [first, last] = Below(image, folded);
                image.keys.erase(first, last);
                image.keys.erase(folded);
                continue;
            }
            // Done for each kind other than DeleteTree, so the Find below cannot return null.
            EnsureKey(image, path);
            if (change.kind == hive::Change::SetText)
                SetValue(*Find(image, path), change.name.c_str(), REG_SZ,
                         reinterpret_cast<const char*>(change.text.c_str()), (change.text.size() + 1) * sizeof(char16_t));
        }
        return true;
    });
}

LONG CheckLibrary(const std::u16string& path) {
    // A relative path is refused, as its meaning would depend on the working directory.
    if (path.empty() || path[0] != u'/')
        return ERROR_ACCESS_DENIED;
    BOOL writable = TRUE;
    if (!IsPathWritableByOthersW(path.c_str(), &writable))
        return static_cast<LONG>(GetLastError());
    if (writable)
        return ERROR_ACCESS_DENIED;
    const size_t cut = path.rfind(u'/');
    // The folders matter as well as the file, since someone who can write to one could put another
    // file under the same name. For "/x.so" the cut is 0 and the folder is "/".
    return CheckFolder(cut == 0 ? std::u16string(u"/") : path.substr(0, cut));
}

std::u16string hive::MutexName(bool user) {
    // The leading :: picks the function above; a plain MutexName would find this one again. The
    // name is the one Modify locks, so a caller can wait for the same mutex.
    return ::MutexName(user ? kUser : kMachine);
}

void RegSetHiveFolderW(LPCWSTR folder) {
    std::lock_guard<std::mutex> lock(gFolderGuard);
    // Null or an empty string removes the override. Open handles store no folder, so their next
    // operation uses the new one.
    gFolderOverride = folder ? folder : u"";
}
