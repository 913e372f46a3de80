// Source loading and the top level of a source text.
#include "script/compiler/source.h"

#include "platform/beneath.h"
#include "platform/crt.h"
#include "platform/winpath.h"
#include "script/compiler/declarations.h"
#include "script/compiler/header_decl.h"
#include "script/compiler/methods.h"
#include "script/compiler/report.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "shared/fileutil.h"
#include "shared/utf.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr DWORD FILE_NOT_FOUND = 2, PATH_NOT_FOUND = 3;
constexpr uint32_t LANGUAGE_MAJOR = 1, LANGUAGE_MINOR_MAX = 11;
constexpr uint64_t LOW_48 = (uint64_t{1} << 48) - 1;

size_t Length(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

char16_t* CopyText(const char16_t* s, size_t n) {
    char16_t* copy = new (std::nothrow) char16_t[n + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, s, n * sizeof(char16_t));
    copy[n] = 0;
    return copy;
}

bool IsWord(const char16_t* s, const char16_t* a, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(a - s) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != static_cast<char16_t>(word[i])) return false;
    return true;
}

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// A name an #include may use: relative, without a drive and without a ".." component.
bool IsContainedName(const char16_t* name) {
    if (!name[0] || IsSeparator(name[0])) return false;
    for (const char16_t* p = name; *p; ++p)
        if (*p == u':') return false;
    for (const char16_t* p = name; *p;) {
        const char16_t* q = p;
        while (*q && !IsSeparator(*q)) ++q;
        if (q - p == 2 && p[0] == u'.' && p[1] == u'.') return false;
        p = *q ? q + 1 : q;
    }
    return true;
}

EngineParameter* FindQueued(const ScriptEngine* engine, const char16_t* name) {
    for (EngineParameter* e = engine->parameters; e; e = e->next)
        if (e->id == PARAMETER_SOURCE_FILE && e->text && crt::_wcsicmp(e->text, name) == 0) return e;
    return nullptr;
}

// Appends a queue entry at the tail; folder is the includer's folder for a directive's entry.
uint32_t AppendQueued(ScriptEngine* engine, const char16_t* name, size_t n, const char16_t* folder,
                      EngineParameter** out) {
    EngineParameter* entry = new (std::nothrow) EngineParameter{};
    if (!entry) return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    entry->id = PARAMETER_SOURCE_FILE;
    entry->text = CopyText(name, n);
    if (folder) entry->folder = CopyText(folder, Length(folder));
    if (!entry->text || (folder && !entry->folder)) {
        delete[] entry->text;
        delete entry;
        return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    EngineParameter** tail = &engine->parameters;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    *out = entry;
    return 0;
}

bool EndsWithNoCase(const char16_t* name, size_t n, const char16_t* suffix) {
    const size_t k = Length(suffix);
    return n > k && crt::_wcsicmp(name + n - k, suffix) == 0;
}

// The two decoding buffers of one compile call, reused from file to file.
struct Buffers {
    char16_t* raw = nullptr;
    size_t rawUnits = 0;
    char16_t* converted = nullptr;
    size_t convertedUnits = 0;
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers() {
        delete[] raw;
        delete[] converted;
    }
    static bool Grow(char16_t** buffer, size_t* units, size_t need) {
        if (*units >= need) return true;
        delete[] *buffer;
        *buffer = new (std::nothrow) char16_t[need];
        *units = *buffer ? need : 0;
        return *buffer != nullptr;
    }
};

struct OpenFile {
    HANDLE handle = nullptr;
    std::u16string path;
    bool quotable = true; // compile errors may quote the file's text
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (handle) HandleClose(handle);
    }
};

DWORD TryOpen(const std::u16string& path, OpenFile* file) {
    HANDLE h = nullptr;
    const DWORD status = FileOpen(path.c_str(), OPEN_EXISTING, 0, &h);
    if (status == 0) {
        file->handle = h;
        file->path = path;
    }
    return status;
}

// The entries a file name is searched under, in two groups: the permitted files and folders
// first, then the include folders.
bool SearchedIn(const EngineParameter* e, int group) {
    if (!e->text) return false;
    return group == 0 ? e->id == PARAMETER_PERMITTED_FILE || e->id == PARAMETER_PERMITTED_FOLDER
                      : e->id == PARAMETER_INCLUDE_FOLDER;
}

// Opens the host's name as given, then under the permitted entries and the include folders
// (their texts used as prefixes): the host vouches for the names it gives.
uint32_t OpenHostNamed(ScriptEngine* engine, const EngineParameter* entry, OpenFile* file) {
    const std::u16string name(entry->text);
    const DWORD firstStatus = TryOpen(name, file);
    if (firstStatus == 0) return 0;
    if (firstStatus != FILE_NOT_FOUND && firstStatus != PATH_NOT_FOUND)
        return ReportWindowsError(engine, firstStatus, name.c_str(), nullptr, 0, 0);
    for (int group = 0; group < 2; ++group)
        for (const EngineParameter* e = engine->parameters; e; e = e->next) {
            if (!SearchedIn(e, group)) continue;
            const std::u16string path = std::u16string(e->text) + name;
            const DWORD status = TryOpen(path, file);
            if (status == 0) return 0;
            if (status != FILE_NOT_FOUND && status != PATH_NOT_FOUND)
                return ReportWindowsError(engine, status, path.c_str(), nullptr, 0, 0);
        }
    return ReportWindowsError(engine, firstStatus, entry->text, nullptr, 0, 0);
}

// ---- Includes: opened only beneath the folders a script may read ----------------------------

bool IsFolderText(const char16_t* text) {
    const size_t n = Length(text);
    return n && IsSeparator(text[n - 1]);
}

// The canonical form of a path (absolute, links and dot steps resolved).
bool Canonical(const std::u16string& path, std::u16string* out) {
    char16_t buffer[4096];
    const DWORD n = GetFullPathNameW(path.c_str(), 4096, buffer, nullptr);
    if (!n || n >= 4096) return false;
    out->assign(buffer, n);
    return true;
}

// A path that leads into a kernel file system (through its folders, links or itself): an
// include never opens there, whatever folder or grant names it.
bool LeadsIntoKernel(const std::u16string& path) {
    return PathLeadsIntoKernelFileSystemW(path.c_str()) != FALSE;
}

// Keeps an opened file unless it turns out to lie on a kernel file system (the file that was
// opened is examined, whatever the path said); a refused file is closed again.
bool KeptOutsideKernel(OpenFile* file) {
    if (!IsKernelFileSystemFile(file->handle)) return true;
    HandleClose(file->handle);
    file->handle = nullptr;
    file->path.clear();
    return false;
}

// Opens the relative name beneath the folder without following any link (a link anywhere on
// the way, or a name that leaves the folder, does not open), and never on a kernel file system.
bool OpenBeneath(const std::u16string& folder, const std::u16string& name, OpenFile* file) {
    const bool separated = !folder.empty() && IsSeparator(folder.back());
    if (LeadsIntoKernel(folder) || LeadsIntoKernel(separated ? folder + name : folder + u'/' + name))
        return false;
    HANDLE directory = OpenDirectoryW(folder.c_str());
    if (directory == INVALID_HANDLE_VALUE) return false;
    HANDLE h = CreateFileBeneathW(directory, name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    CloseHandle(directory);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::u16string base;
    if (!Canonical(folder, &base)) base = folder;
    if (!IsSeparator(base.back())) base += u'/';
    file->handle = h;
    file->path = base + name;
    return KeptOutsideKernel(file);
}

// Opens a granted file's own path, never one on a kernel file system.
bool OpenGrantedFile(const char16_t* path, OpenFile* file) {
    return !LeadsIntoKernel(path) && TryOpen(path, file) == 0 && KeptOutsideKernel(file);
}

// The trailing components of a granted file's path equal the name.
bool FileEntryEndsWith(const char16_t* entry, const std::u16string& name) {
    const size_t n = Length(entry);
    if (name.size() > n || std::u16string_view(entry + n - name.size(), name.size()) != name) return false;
    return name.size() == n || IsSeparator(entry[n - name.size() - 1]);
}

// A read grant of the host (include folder, permitted folder or file) covers the path.
bool CoveredByGrant(const ScriptEngine* engine, const std::u16string& path) {
    std::u16string target;
    if (!Canonical(path, &target)) return false;
    for (const EngineParameter* e = engine->parameters; e; e = e->next) {
        if ((e->id != PARAMETER_INCLUDE_FOLDER && e->id != PARAMETER_PERMITTED_FILE &&
             e->id != PARAMETER_PERMITTED_FOLDER) || !e->text)
            continue;
        std::u16string granted;
        if (!Canonical(e->text, &granted)) continue;
        if (IsFolderText(e->text)) {
            if (!IsSeparator(granted.back())) granted += u'/';
            if (target.size() > granted.size() && target.compare(0, granted.size(), granted) == 0) return true;
        } else if (target == granted) {
            return true;
        }
    }
    return false;
}

// An #include's name, when it is relative and has no ".." component: beneath the including file's
// folder, then beneath the permitted folders or as a permitted file, then beneath the include
// folders; never from the process's current folder.  Whatever stops the name from opening
// (missing, unreadable, a link out) is the same "not found", so a script learns nothing of
// files it may not read; a file on a kernel file system (proc, sysfs) is never opened.  A file
// found only beside its includer, outside every read grant, is compiled but its errors quote
// none of its text.
uint32_t OpenIncluded(ScriptEngine* engine, const EngineParameter* entry, OpenFile* file) {
    const std::u16string name(entry->text);
    if (!IsContainedName(name.c_str())) return ReportWindowsError(engine, FILE_NOT_FOUND, entry->text, nullptr, 0, 0);
    if (*entry->folder && OpenBeneath(entry->folder, name, file)) {
        file->quotable = CoveredByGrant(engine, file->path);
        return 0;
    }
    for (int group = 0; group < 2; ++group)
        for (const EngineParameter* e = engine->parameters; e; e = e->next) {
            if (!SearchedIn(e, group)) continue;
            if (IsFolderText(e->text) ? OpenBeneath(e->text, name, file)
                                      : FileEntryEndsWith(e->text, name) && OpenGrantedFile(e->text, file))
                return 0;
        }
    return ReportWindowsError(engine, FILE_NOT_FOUND, entry->text, nullptr, 0, 0);
}

uint32_t OpenQueued(ScriptEngine* engine, const EngineParameter* entry, OpenFile* file) {
    return entry->folder ? OpenIncluded(engine, entry, file) : OpenHostNamed(engine, entry, file);
}

// A failed compile of a file whose text the script may not read: the message keeps the code
// and the file's name, nothing of the text.
uint32_t WithoutExcerpt(ScriptEngine* engine, uint32_t status) {
    return ReportErrorCode(engine, status, engine->sourceName, u"", 0, 0);
}

// Reads and decodes the open file into [*begin, *end) (a NUL unit at *end).
uint32_t ReadSourceText(ScriptEngine* engine, const EngineParameter* entry, const OpenFile& file, Buffers* buffers,
                        const char16_t** begin, const char16_t** end) {
    uint64_t size = 0;
    if (DWORD status = FileGetSize(file.handle, &size)) return ReportWindowsError(engine, status, entry->text, nullptr, 0, 0);
    if (size > (uint64_t{1} << 40)) return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    const size_t units = static_cast<size_t>(size / 2 + 2);
    if (!Buffers::Grow(&buffers->raw, &buffers->rawUnits, units))
        return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffers->raw);
    uint64_t read = 0;
    if (DWORD status = FileReadLarge(file.handle, bytes, static_cast<int64_t>(size), &read))
        return ReportWindowsError(engine, status, entry->text, nullptr, 0, 0);
    bytes[size] = 0;
    bytes[size + 1] = 0;
    char16_t* text = buffers->raw;
    const size_t whole = static_cast<size_t>(size / 2);
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (size_t i = 1; i < whole; ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        text[whole] = 0;
        *begin = text + 1;
        *end = text + whole;
        return 0;
    }
    if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        for (size_t i = 1; i < whole; ++i) text[i] = static_cast<char16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        text[whole] = 0;
        *begin = text + 1;
        *end = text + whole;
        return 0;
    }
    const uint8_t* in = bytes;
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) in += 3;
    const size_t outUnits = static_cast<size_t>(size + 2);
    if (!Buffers::Grow(&buffers->converted, &buffers->convertedUnits, outUnits))
        return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    char16_t* out = buffers->converted;
    if (uint32_t status = Utf8ToUtf16(&in, bytes + size, &out, buffers->converted + outUnits))
        return ReportWindowsError(engine, status, entry->text, nullptr, 0, 0);
    *begin = buffers->converted;
    *end = out;
    return 0;
}

bool IsHeaderName(const char16_t* name) {
    const size_t n = Length(name);
    return EndsWithNoCase(name, n, u".h") || EndsWithNoCase(name, n, u".hpp");
}

// The end of the line that position stands on, or null when no line break follows.
const char16_t* LineEnd(const char16_t* p, const char16_t* end) {
    for (; p < end; ++p)
        if (*p == u'\r' || *p == u'\n') return p;
    return nullptr;
}

uint32_t ReportVersion(ScriptEngine* engine, uint64_t first, uint64_t second, const char16_t* position) {
    const auto part = [](uint64_t v, int i) { return static_cast<unsigned>((v >> (48 - 16 * i)) & 0xFFFF); };
    char narrow[96];
    std::snprintf(narrow, sizeof narrow, "v%u.%u.%u.%u, found v%u.%u.%u.%u", part(first, 0), part(first, 1),
                  part(first, 2), part(first, 3), part(second, 0), part(second, 1), part(second, 2), part(second, 3));
    char16_t text[96];
    size_t i = 0;
    for (; narrow[i]; ++i) text[i] = static_cast<char16_t>(narrow[i]);
    text[i] = 0;
    int32_t line = 0, column = 0;
    if (engine->sourceStart && position >= engine->sourceStart)
        line = GetLineAndColumnW(engine->sourceStart, position, &column);
    return ReportErrorCode(engine, SCRIPT_VERSION_NOT_MET, engine->sourceName, text, column, line);
}

// #include "name" [version]: p is after the directive name.
uint32_t CompileInclude(ScriptEngine* engine, const char16_t* p, const char16_t* end, EngineParameter* mainFile,
                        const char16_t** out) {
    const char16_t *start = nullptr, *after = nullptr;
    if (uint32_t status = ScanPrefixedQuotedW(p, end, &after, &start, false))
        return ReportAtPosition(engine, status, p, end);
    if (*start != u'"') ++start; // an L or u prefix
    const char16_t* nameBegin = start + 1;
    const size_t n = static_cast<size_t>(after - 1 - nameBegin);
    const std::u16string name(nameBegin, n);
    EngineParameter* entry = FindQueued(engine, name.c_str());
    if (!entry) {
        const char16_t* folder = engine->sourceFolder ? engine->sourceFolder : u"";
        if (uint32_t status = AppendQueued(engine, name.data(), n, folder, &entry)) return status;
    }
    const char16_t* lineEnd = LineEnd(after, end);
    if (!lineEnd) {
        *out = end;
        return 0;
    }
    *out = lineEnd;
    const char16_t *s = nullptr, *a = nullptr;
    if (ScanTokenW(after, end, &a, &s, nullptr) != 0 || s >= lineEnd) return 0;
    const uint64_t request = ReadVersion(s, lineEnd);
    const uint64_t found = mainFile ? mainFile->declaredVersion : 0;
    if (entry->declaredVersion) {
        if (!VersionsCompatible(entry->declaredVersion, request) || !VersionAtLeast(entry->declaredVersion, request))
            return ReportVersion(engine, request, found, s);
    } else if (entry->requestedVersion) {
        if (!VersionsCompatible(entry->requestedVersion, request)) return ReportVersion(engine, request, found, s);
        if (!VersionAtLeast(entry->requestedVersion, request)) entry->requestedVersion = request;
    } else {
        entry->requestedVersion = request;
    }
    return 0;
}

// The token after a #version or #wendal name and the rest of its line; a line without a break
// after it is the scanner's unexpected end.
uint32_t DirectiveArgument(ScriptEngine* engine, const char16_t* p, const char16_t* end, const char16_t** begin,
                           const char16_t** lineEnd) {
    const char16_t *s = nullptr, *a = nullptr;
    if (uint32_t status = ScanTokenW(p, end, &a, &s, nullptr)) return ReportAtPosition(engine, status, p, end);
    const char16_t* e = LineEnd(s, end);
    if (!e) return ReportAtPosition(engine, SCAN_END_OF_TEXT, s, end);
    *begin = s;
    *lineEnd = e;
    return 0;
}

uint32_t CompileVersion(ScriptEngine* engine, const char16_t* p, const char16_t* end, EngineParameter* mainFile,
                        uint32_t* flags, const char16_t** out) {
    const char16_t *s = nullptr, *lineEnd = nullptr;
    if (uint32_t status = DirectiveArgument(engine, p, end, &s, &lineEnd)) return status;
    *out = lineEnd;
    if (!(*flags & DIRECTIVE_VERSION_PENDING)) return 0;
    *flags = 0;
    const uint64_t version = ReadVersion(s, lineEnd);
    uint32_t status = 0;
    if (mainFile) {
        const uint64_t requested = mainFile->requestedVersion;
        if (requested && (!VersionsCompatible(version, requested) || !VersionAtLeast(version, requested)))
            status = ReportVersion(engine, requested, version, s);
        mainFile->declaredVersion = version;
    }
    if (status) return status;
    if (!FindEngineParameter(engine, PARAMETER_SCRIPT_VERSION))
        return AddEngineParameter(engine, PARAMETER_SCRIPT_VERSION, nullptr, static_cast<int64_t>(version));
    return 0;
}

uint32_t CompileLanguageVersion(ScriptEngine* engine, const char16_t* name, const char16_t* p, const char16_t* end,
                                const char16_t** out) {
    const char16_t *s = nullptr, *lineEnd = nullptr;
    if (uint32_t status = DirectiveArgument(engine, p, end, &s, &lineEnd)) return status;
    const uint64_t version = ReadVersion(s, lineEnd);
    if ((version >> 48) != LANGUAGE_MAJOR || ((version >> 32) & 0xFFFF) > LANGUAGE_MINOR_MAX)
        return ReportAtPosition(engine, SCRIPT_VERSION_NOT_MET, name, end);
    *out = lineEnd;
    return 0;
}

// One directive: p is after the "#".
uint32_t CompileDirective(ScriptEngine* engine, const char16_t* p, const char16_t* end, EngineParameter* mainFile,
                          uint32_t* flags, const char16_t** out) {
    const char16_t *s = nullptr, *a = nullptr;
    if (uint32_t status = ScanTokenW(p, end, &a, &s, nullptr)) return ReportAtPosition(engine, status, p, end);
    if (IsWord(s, a, "include")) return CompileInclude(engine, a, end, mainFile, out);
    if (IsWord(s, a, "version")) return CompileVersion(engine, a, end, mainFile, flags, out);
    if (IsWord(s, a, "wendal")) return CompileLanguageVersion(engine, s, a, end, out);
    return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
}

// One declaration: s..a is its first token, comment the comment skipped before it.
uint32_t CompileDeclaration(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                            const char16_t* comment, const char16_t** out) {
    bool isPublic = false;
    engine->declarationStart = s;
    if (IsWord(s, a, "public")) {
        isPublic = true;
        if (uint32_t status = ScanTokenW(a, end, &a, &s, nullptr)) return ReportAtPosition(engine, status, a, end);
    }
    engine->lineCounter = 0;
    engine->lineCountPosition = engine->declarationStart;
    if (IsWord(s, a, "variable"))
        return CompileVariableTypeDeclaration(engine, isPublic, a, end, out, comment, nullptr);
    return CompileMethod(engine, nullptr, isPublic, true, false, false, false, s, end, out, comment);
}

} // namespace

uint32_t AddEngineParameter(ScriptEngine* engine, uint32_t id, const char16_t* text, int64_t integer) {
    EngineParameter* entry = new (std::nothrow) EngineParameter{};
    if (!entry) return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    entry->id = id;
    entry->integer = integer;
    if (text && !(entry->text = CopyText(text, Length(text)))) {
        delete entry;
        return ReportErrorCode(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    entry->next = engine->parameters;
    engine->parameters = entry;
    return 0;
}

EngineParameter* FindEngineParameter(const ScriptEngine* engine, uint32_t id) {
    for (EngineParameter* e = engine->parameters; e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

uint64_t ReadVersion(const char16_t* p, const char16_t* end) {
    uint64_t version = 0;
    int filled = 0;
    while (p < end && filled < 4) {
        if (*p < u'0' || *p > u'9') {
            ++p;
            continue;
        }
        uint64_t number = 0;
        for (; p < end && *p >= u'0' && *p <= u'9'; ++p) number = (number * 10 + (*p - u'0')) & 0xFFFFFFFFull;
        version |= (number & 0xFFFF) << (48 - 16 * filled);
        ++filled;
    }
    return version;
}

bool VersionsCompatible(uint64_t a, uint64_t b) {
    return (a >> 48) == (b >> 48);
}

bool VersionAtLeast(uint64_t version, uint64_t other) {
    return (version & LOW_48) >= (other & LOW_48);
}

uint32_t CompileSource(ScriptEngine* engine, const char16_t* begin, const char16_t* end, EngineParameter* mainFile,
                       uint32_t* flags) {
    engine->sourceStart = begin;
    const char16_t* p = begin;
    for (;;) {
        const char16_t *s = nullptr, *a = nullptr, *comment = nullptr;
        const uint32_t scan = ScanTokenW(p, end, &a, &s, &comment);
        if (scan == SCAN_END_OF_TEXT) break;
        if (scan) return ReportAtPosition(engine, scan, p, end);
        const uint32_t status = *s == u'#' && a == s + 1
                                    ? CompileDirective(engine, a, end, mainFile, flags, &p)
                                    : CompileDeclaration(engine, s, a, end, comment, &p);
        if (status) return status;
    }
    if (mainFile && mainFile->declaredVersion == 0) mainFile->declaredVersion = 1;
    return 0;
}

uint32_t CompileSourceFile(ScriptEngine* engine, const char16_t* name, EngineParameter* from, uint32_t* flags) {
    if (name) {
        if (FindQueued(engine, name)) return 0;
        if (uint32_t status = AppendQueued(engine, name, Length(name), nullptr, &from)) return status;
    }
    Buffers buffers;
    EngineParameter* mainFile = from;
    uint32_t status = 0;
    for (EngineParameter* entry = from; entry && !status; entry = entry->next) {
        if (entry->id != PARAMETER_SOURCE_FILE) continue;
        OpenFile file;
        if ((status = OpenQueued(engine, entry, &file))) break;
        const char16_t *begin = nullptr, *end = nullptr;
        if ((status = ReadSourceText(engine, entry, file, &buffers, &begin, &end))) break;
        engine->sourceName = entry->text;
        size_t folderEnd = file.path.size();
        while (folderEnd && !IsSeparator(file.path[folderEnd - 1])) --folderEnd;
        const std::u16string folder = file.path.substr(0, folderEnd);
        engine->sourceFolder = folder.c_str();
        if (IsHeaderName(entry->text))
            status = CompileHeader(engine, begin, end);
        else
            status = CompileSource(engine, begin, end, mainFile, flags);
        if (status && !file.quotable) status = WithoutExcerpt(engine, status);
        engine->sourceFolder = nullptr;
    }
    return status;
}
