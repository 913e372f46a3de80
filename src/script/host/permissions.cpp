// The permission checks of a script's file opens, library loads and prompts (see permissions.h).
//
// CreateFile's walk over the location entries (newest first): an entry that does not cover the
// request is skipped; an open that fails with "not found" (2, 3, 123) goes on to the next entry;
// the first other failure is remembered and reported only when no later entry opens the file.
#include "script/host/permissions.h"

#include "platform/beneath.h"
#include "script/host/library_dependencies.h"
#include "platform/winpath.h"
#include "platform/winsystem.h"
#include "script/compiler/report.h"
#include "script/compiler/resources.h"
#include "script/value/engine_values.h"
#include "shared/fileutil.h"
#include "script/value/wendal_export.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD NO_MATCH = 0xFFFFFFFFu; // the entry does not cover the request
constexpr DWORD KERNEL_FILE = 0xFFFFFFFEu; // the request leads into a kernel file system
constexpr uint16_t FLAG_ALL_FILES_READ_WRITE = 1u << 2;
constexpr uint16_t FLAG_ALL_FILES_READ_ONLY = 1u << 3;
constexpr int SHARING_ATTEMPTS = 10;

// The canonical form of a path (absolute, links and dot steps resolved); false when the path
// cannot be resolved.
bool Canonical(std::u16string_view path, std::u16string* out) {
    const std::u16string text(path);
    DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; attempt < 3 && size; ++attempt) {
        out->assign(size, u'\0');
        const DWORD length = GetFullPathNameW(text.c_str(), size, out->data(), nullptr);
        if (length && length < size) {
            out->resize(length);
            return true;
        }
        size = length; // the path changed between the calls
    }
    return false;
}

bool CanonicalFolder(std::u16string_view path, std::u16string* out) {
    if (!Canonical(path, out)) return false;
    if (out->empty() || out->back() != u'/') *out += u'/';
    return true;
}

// True when `path` lies below `folder` (which ends with '/'), by whole components.
bool Inside(const std::u16string& folder, const std::u16string& path) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// The components of a relative path ("." and empty steps dropped); false for ".." or none.
bool Components(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find(u'/', begin);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view part = path.substr(begin, end - begin);
        if (part == u"..") return false;
        if (!part.empty() && part != u".") parts->push_back(part);
        begin = end + 1;
    }
    return !parts->empty();
}

std::u16string_view LastComponent(std::u16string_view path) {
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::u16string_view FolderPart(std::u16string_view path) {
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? std::u16string_view(u"./") : path.substr(0, slash + 1);
}

bool IsFolderEntry(const EngineParameter* entry) {
    return (entry->integer & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A path that leads into a kernel file system (through its folders, links or itself) is never
// opened for a script.
bool LeadsIntoKernel(const std::u16string& path) {
    return PathLeadsIntoKernelFileSystemW(path.c_str()) != FALSE;
}

// The result of an open, with a file that turns out to lie on a kernel file system closed
// again (KERNEL_FILE): the file that was opened is examined, whatever the path said.
DWORD Examined(DWORD status, HANDLE* file) {
    if (status != 0 || !IsKernelFileSystemFile(*file)) return status;
    HandleClose(*file);
    *file = nullptr;
    return KERNEL_FILE;
}

struct Request {
    const char16_t* path;
    DWORD disposition;
    DWORD access;     // GENERIC_READ, plus GENERIC_WRITE for a writing open
    bool readOnly;    // READ_ONLY mode bit
    bool openExisting; // a read-only open of an existing file (what read-only grants serve)
};

// Opens `rest` beneath the folder without following links; retries a sharing violation as
// FileOpen does.
DWORD OpenBeneath(const std::u16string& folder, const std::u16string& rest, const Request& r, HANDLE* file) {
    HANDLE directory = OpenDirectoryW(folder.c_str());
    if (directory == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD status = 0;
    for (int attempt = 0; attempt < SHARING_ATTEMPTS; ++attempt) {
        *file = CreateFileBeneathW(directory, rest.c_str(), r.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   r.disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS);
        status = *file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (status != ERROR_SHARING_VIOLATION) break;
        Sleep(0);
    }
    CloseHandle(directory);
    return status;
}

// A folder entry covers a relative request (taken inside the folder) and an absolute one that
// lies inside it; both in canonical form.
DWORD OpenInFolder(const EngineParameter* entry, const Request& r, HANDLE* file, std::u16string* tried) {
    std::u16string folder, target;
    if (!CanonicalFolder(entry->text, &folder)) return NO_MATCH;
    const std::u16string_view path(r.path);
    if (path.empty()) return NO_MATCH;
    const bool resolved = path[0] == u'/' ? Canonical(path, &target) : Canonical(folder + std::u16string(path), &target);
    if (!resolved || !Inside(folder, target)) return NO_MATCH;
    *tried = target;
    if (LeadsIntoKernel(path[0] == u'/' ? std::u16string(path) : folder + std::u16string(path)) ||
        LeadsIntoKernel(target))
        return KERNEL_FILE;
    return Examined(OpenBeneath(folder, target.substr(folder.size()), r, file), file);
}

// A file entry covers the request for its own path (canonical forms equal) or for its last
// components (the bare file name, or trailing folders and the name).
bool FileEntryCovers(const EngineParameter* entry, const char16_t* request, const std::u16string& canonicalEntry) {
    const std::u16string_view path(request);
    if (path.empty()) return false;
    if (path[0] == u'/') {
        std::u16string target;
        return Canonical(path, &target) && target == canonicalEntry;
    }
    std::vector<std::u16string_view> asked, granted;
    if (!Components(path, &asked) || !Components(std::u16string_view(entry->text), &granted)) return false;
    if (asked.size() > granted.size()) return false;
    for (size_t i = 1; i <= asked.size(); ++i)
        if (asked[asked.size() - i] != granted[granted.size() - i]) return false;
    return true;
}

DWORD OpenGrantedFile(const EngineParameter* entry, const Request& r, HANDLE* file, std::u16string* tried) {
    std::u16string canonicalEntry;
    if (!Canonical(entry->text, &canonicalEntry) || !FileEntryCovers(entry, r.path, canonicalEntry)) return NO_MATCH;
    *tried = canonicalEntry;
    if (LeadsIntoKernel(entry->text) || LeadsIntoKernel(canonicalEntry)) return KERNEL_FILE;
    return Examined(FileOpen(canonicalEntry.c_str(), r.disposition, r.access & GENERIC_WRITE ? 1 : 0, file), file);
}

bool EntryServes(const EngineParameter* entry, const Request& r) {
    if (!entry->text) return false;
    if (entry->id == CWendal::READ_WRITE_LOCATION) return true;
    return (entry->id == CWendal::INCLUDE_FOLDER || entry->id == CWendal::READ_ONLY_LOCATION) && r.openExisting;
}

uint32_t Refused(HostEngine* e, const char16_t* path, int64_t mode) {
    return ReportErrorCode(e, SCRIPT_PERMISSION_REFUSED, path, nullptr, static_cast<int32_t>(mode), 0);
}

// Opens the path as the script gave it (a blanket grant or a Yes at the prompt).
uint32_t OpenDirect(HostEngine* e, const Request& r, int64_t mode, HANDLE* file) {
    if (LeadsIntoKernel(r.path)) return Refused(e, r.path, mode);
    const DWORD status = Examined(FileOpen(r.path, r.disposition, r.access & GENERIC_WRITE ? 1 : 0, file), file);
    if (status == KERNEL_FILE) return Refused(e, r.path, mode);
    return status ? ReportWindowsError(e, status, r.path, nullptr, static_cast<int32_t>(mode), 0) : 0;
}

bool IsNotFound(DWORD status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND || status == ERROR_INVALID_NAME;
}

// ---- Libraries ----------------------------------------------------------------------------

bool LibraryEntryMatches(const EngineParameter* entry, std::u16string_view name, const std::u16string& canonicalEntry) {
    if (name.find(u'/') != std::u16string_view::npos) {
        if (name[0] != u'/') return false;
        std::u16string target;
        return (Canonical(name, &target) && target == canonicalEntry) ||
               (Canonical(std::u16string(name) + u".so", &target) && target == canonicalEntry);
    }
    const std::u16string_view file = LastComponent(entry->text);
    const std::u16string plain = std::u16string(name) + u".so";
    return !name.empty() && (file == plain || file == u"lib" + plain);
}

bool WritableByCaller(const std::u16string& path) {
    BOOL writable = FALSE;
    return !IsPathWritableByCallerW(path.c_str(), &writable) || writable;
}

// Whether a write grant reaches the open library file, decided on the file itself (device and
// inode), not on how its path is spelt: a READ_WRITE_LOCATION file entry that is the file (by
// any name: the same path, a link, a hard link); a READ_WRITE_LOCATION folder (the engine's
// temporary folder among them) with a name of the file beneath it (the file's own name below
// the folder, or any other name when the file has several); ALL_FILES_READ_WRITE with a file
// the process may write, or a folder of its names the process may write.  A file or folder
// that cannot be examined counts as reached.
bool WriteGrantReaches(const HostEngine* e, const EngineParameter* entry, HANDLE file, const std::u16string& library) {
    if (entry->id == CWendal::READ_WRITE_LOCATION) return true;
    std::u16string entryFolder;
    if (!CanonicalFolder(FolderPart(entry->text), &entryFolder)) return true;
    for (const EngineParameter* p = e->parameters; p; p = p->next) {
        if (p->id != CWendal::READ_WRITE_LOCATION || !p->text) continue;
        BOOL reached = FALSE;
        if (!IsFolderEntry(p)) {
            if (!IsSameFileW(file, p->text, &reached) || reached) return true;
            continue;
        }
        if (!IsFileReachableBeneathW(file, p->text, &reached) || reached) return true;
        std::u16string folder;
        if (CanonicalFolder(p->text, &folder) && entryFolder.compare(0, folder.size(), folder) == 0) return true;
    }
    if (e->flagWord & FLAG_ALL_FILES_READ_WRITE) {
        BOOL writable = FALSE;
        return !IsHandleWritableByCaller(file, &writable) || writable ||
               WritableByCaller(std::u16string(FolderPart(library))) || WritableByCaller(entryFolder);
    }
    return false;
}

// Whether a write grant reaches a place a needed library may come from, whether or not a file is
// there now: the file there (by device and inode, as for the library itself: a
// READ_WRITE_LOCATION file entry that is the file, a READ_WRITE_LOCATION folder with a name of
// it beneath, ALL_FILES_READ_WRITE with a file the process may write), or the place itself: the
// path of a READ_WRITE_LOCATION file entry, a path beneath a READ_WRITE_LOCATION folder (by its
// canonical spelling and by the identity of the folder that would hold it), or a folder the
// process may write under ALL_FILES_READ_WRITE.  A place whose folder does not exist holds
// nothing.  What cannot be examined counts as reached.
bool DependencyPlaceReached(const HostEngine* e, const std::u16string& path, HANDLE file) {
    std::u16string canonical, folder;
    const bool resolved = Canonical(path, &canonical);
    HANDLE directory = INVALID_HANDLE_VALUE;
    if (resolved) {
        folder = std::u16string(FolderPart(canonical));
        directory = OpenDirectoryW(folder.c_str());
    }
    // No file and no folder to hold one: nothing the script could put there (no native makes
    // folders).
    if (!file && directory == INVALID_HANDLE_VALUE) return false;
    bool reached = false;
    for (const EngineParameter* p = e->parameters; p && !reached; p = p->next) {
        if (p->id != CWendal::READ_WRITE_LOCATION || !p->text) continue;
        BOOL hit = FALSE;
        std::u16string granted;
        if (!IsFolderEntry(p)) {
            reached = (file && (!IsSameFileW(file, p->text, &hit) || hit)) ||
                      (resolved && Canonical(p->text, &granted) && granted == canonical);
            continue;
        }
        reached = (file && (!IsFileReachableBeneathW(file, p->text, &hit) || hit)) ||
                  (directory != INVALID_HANDLE_VALUE && (!IsFileReachableBeneathW(directory, p->text, &hit) || hit)) ||
                  (resolved && CanonicalFolder(p->text, &granted) && Inside(granted, canonical));
    }
    if (!reached && (e->flagWord & FLAG_ALL_FILES_READ_WRITE)) {
        BOOL writable = FALSE;
        reached = (file && (!IsHandleWritableByCaller(file, &writable) || writable)) ||
                  (directory != INVALID_HANDLE_VALUE && WritableByCaller(folder));
    }
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
    return reached;
}

enum LibraryEntries { LIBRARY_ENTRIES, FILE_ENTRIES };

bool ServesLibraries(const EngineParameter* p, LibraryEntries which) {
    if (!p->text || IsFolderEntry(p)) return false;
    return which == LIBRARY_ENTRIES ? p->id == CWendal::LIBRARY_LOCATION
                                    : p->id == CWendal::READ_ONLY_LOCATION || p->id == CWendal::READ_WRITE_LOCATION;
}

// The text of the library prompt: the name asked for and, when it needs libraries that are not
// loaded yet, the files that will load with it.
std::u16string LibraryPrompt(std::u16string_view asked, const std::vector<std::u16string>& willLoad) {
    std::u16string text = u"Current executing Wendal wishes to load library:-\r\n" + std::u16string(asked) + u".so.\r\n";
    if (!willLoad.empty()) {
        text += u"With the libraries it needs:-\r\n";
        for (const std::u16string& path : willLoad) text += path + u"\r\n";
    }
    return text + u"Do you wish to allow this security exception?";
}

// One request for a library: the name asked for and whether the user still has to approve it
// at the prompt (once, before anything is reported about a file that an entry names).
struct LibraryRequest {
    std::u16string_view asked;
    bool askUser;
    bool prompted = false;
    // False when the prompt was needed and not answered Yes.
    bool Approve(HostEngine* e, const std::vector<std::u16string>& willLoad) {
        if (!askUser || prompted) return true;
        prompted = true;
        return ApproveByPrompt(e, LibraryPrompt(asked, willLoad).c_str());
    }
    uint32_t Refuse(HostEngine* e) const {
        return ReportErrorCode(e, SCRIPT_PERMISSION_REFUSED, std::u16string(asked).c_str(), nullptr, 0, 0);
    }
};

// Opens the library file, checks it and the libraries it will bring against the write grants,
// and loads that open file, so the check and the load see one file whatever its path names
// meanwhile.  0 with *module set, ERROR_MOD_NOT_FOUND when the file is missing or no library,
// or the error already reported.
uint32_t LoadCheckedFile(HostEngine* e, const EngineParameter* entry, const std::u16string& library,
                         LibraryRequest* request, HMODULE* module) {
    HANDLE file = nullptr;
    const DWORD opened = FileOpen(library.c_str(), OPEN_EXISTING, 0, &file);
    if (IsNotFound(opened)) return ERROR_MOD_NOT_FOUND;
    if (opened) {
        if (!request->Approve(e, {})) return request->Refuse(e);
        return ReportWindowsError(e, opened, library.c_str(), nullptr, 0, 0);
    }
    std::u16string refused;
    std::vector<std::u16string> willLoad;
    if (WriteGrantReaches(e, entry, file, library)) {
        refused = library;
    } else {
        const DependencyJudge judge = [e](const std::u16string& path, HANDLE found) {
            return DependencyPlaceReached(e, path, found);
        };
        if (ResolveLibraryDependencies(file, judge, &willLoad, &refused) == DEPENDENCIES_CLEAR) refused.clear();
        else if (refused.empty()) refused = library;
    }
    uint32_t status = 0;
    if (!request->Approve(e, willLoad)) {
        status = request->Refuse(e);
    } else if (!refused.empty()) {
        status = ReportErrorCode(e, SCRIPT_PERMISSION_REFUSED, refused.c_str(), nullptr, 0, 0);
    } else if (!(*module = LoadLibraryFromFile(file))) {
        status = GetLastError();
        if (status != ERROR_MOD_NOT_FOUND)
            status = ReportWindowsError(e, status ? status : 0xFFFFFFFFu, library.c_str(), nullptr, 0, 0);
    }
    HandleClose(file);
    return status;
}

// Loads the library from the first entry of the kind that names it (newest first).  0 with
// *module set; the error already reported; or 0 with *named false when no entry names it.
// An entry whose module is missing passes the request on to the next one (*named stays true,
// and the caller reports "not found").
uint32_t LoadFromEntries(HostEngine* e, LibraryEntries which, LibraryRequest* request, HMODULE* module, bool* named) {
    *named = false;
    for (const EngineParameter* p = e->parameters; p; p = p->next) {
        if (!ServesLibraries(p, which)) continue;
        // A library entry's file was fixed when it was given; a file entry names what its path
        // names now.
        std::u16string library;
        if (p->resolved) library = p->resolved;
        else if (!Canonical(p->text, &library)) continue;
        if (!LibraryEntryMatches(p, request->asked, library)) continue;
        *named = true;
        const uint32_t status = LoadCheckedFile(e, p, library, request, module);
        if (status != ERROR_MOD_NOT_FOUND) return status;
    }
    if (*named) {
        if (!request->Approve(e, {})) return request->Refuse(e);
        return ReportWindowsError(e, ERROR_FILE_NOT_FOUND, std::u16string(request->asked).c_str(), nullptr, 0, 0);
    }
    return 0;
}

} // namespace

bool CanonicalPath(const char16_t* path, std::u16string* out) {
    return path && *path && Canonical(path, out);
}

bool CanShowMessageBox(const HostEngine* engine) {
    return (engine->promptWord & 1) && (engine->messageBoxHandler || HasMessageBoxHandler());
}

int ShowMessageBox(HostEngine* engine, const char16_t* text, const char16_t* caption, uint32_t style) {
    if (engine->messageBoxHandler) return engine->messageBoxHandler(engine->owner, text, caption, style);
    return MessageBoxW(nullptr, text, caption, style);
}

bool ApproveByPrompt(HostEngine* engine, const char16_t* text) {
    if (!CanShowMessageBox(engine)) return false;
    return ShowMessageBox(engine, text, u"Wendal Security Warning", MB_SYSTEMMODAL | MB_ICONERROR | MB_YESNOCANCEL) ==
           IDYES;
}

uint32_t OpenPermittedFile(HostEngine* e, const char16_t* path, int64_t mode, HANDLE* file) {
    Request r;
    r.path = path ? path : u"";
    r.disposition = static_cast<DWORD>(mode & FILE_MODE_DISPOSITION);
    r.readOnly = (mode & FILE_MODE_READ_ONLY) != 0;
    r.access = r.readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    r.openExisting = r.readOnly && r.disposition == OPEN_EXISTING;
    const int32_t modeInteger = static_cast<int32_t>(mode);
    // Blanket grants: ALL_FILES_READ_ONLY serves only reads of existing files.
    if ((r.openExisting && (e->flagWord & FLAG_ALL_FILES_READ_ONLY)) ||
        (!r.readOnly && (e->flagWord & FLAG_ALL_FILES_READ_WRITE)))
        return OpenDirect(e, r, mode, file);
    DWORD recorded = 0;
    std::u16string recordedPath, tried;
    for (const EngineParameter* p = e->parameters; p; p = p->next) {
        if (!EntryServes(p, r)) continue;
        const DWORD status = IsFolderEntry(p) ? OpenInFolder(p, r, file, &tried) : OpenGrantedFile(p, r, file, &tried);
        if (status == 0) return 0;
        if (status == KERNEL_FILE) return Refused(e, r.path, mode);
        if (status == NO_MATCH || IsNotFound(status) || recorded) continue;
        recorded = status;
        recordedPath = tried;
    }
    if (recorded) return ReportWindowsError(e, recorded, recordedPath.c_str(), nullptr, modeInteger, 0);
    if (LeadsIntoKernel(r.path)) return Refused(e, r.path, mode); // not even asked
    const std::u16string prompt = u"Current Executing Wendal wishes to access file:-\r\n" + std::u16string(r.path) +
                                  u"\r\nTo you wish to allow this security exception?";
    if (!ApproveByPrompt(e, prompt.c_str())) return Refused(e, r.path, mode);
    return OpenDirect(e, r, mode, file);
}

uint32_t LoadPermittedLibrary(HostEngine* e, const char16_t* name, HMODULE* module) {
    // A library entry is the host's consent to that one library: it loads from there without
    // ALL_LIBRARIES or a prompt.
    LibraryRequest request{std::u16string_view(name ? name : u""), false};
    bool named = false;
    if (const uint32_t status = LoadFromEntries(e, LIBRARY_ENTRIES, &request, module, &named); status || named)
        return status;
    // Any other name needs ALL_LIBRARIES or a Yes first; then it loads only from a file entry
    // that names the library file (a file grant says where the library is, never that it may run).
    // The prompt comes before anything is said about the file, and names what will load.
    if (!(e->flagWord & FLAG_ALL_LIBRARIES)) {
        if (!CanShowMessageBox(e)) return request.Refuse(e);
        request.askUser = true;
    }
    if (const uint32_t status = LoadFromEntries(e, FILE_ENTRIES, &request, module, &named); status || named)
        return status;
    if (!request.Approve(e, {})) return request.Refuse(e);
    return ReportWindowsError(e, ERROR_FILE_NOT_FOUND, name, nullptr, 0, 0);
}

void* HandleOfKind(EngineContext* engine, const TVariable* value, int32_t kind) {
    if (!value || value->type != TVariable::OS_HANDLE) return nullptr;
    const ResourceHandle* node = FindHandle(engine, value);
    return node && node->kind == kind ? node->system : nullptr;
}
