// The loader's search for needed libraries, as seen from outside it (see loader.h).
#include "platform/loader.h"

#include "platform/win_internal.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* LOADER_CACHE_FILE = "/etc/ld.so.cache";
constexpr const char LOADER_CACHE_MAGIC[] = "glibc-ld.so.cache1.1";
constexpr size_t LOADER_CACHE_HEADER = 48;   // magic and version, counts, flags, extension offset
constexpr size_t LOADER_CACHE_ENTRY = 24;    // flags, key, value, os version, hardware capabilities
// 64 MiB, or 67,108,864 bytes. ReadWhole refuses a larger file before it allocates memory for it.
constexpr size_t LOADER_CACHE_LIMIT = size_t{64} << 20;

// The dynamic section of a loaded object and the address its string table has in memory: the
// loader relocates the table's address in place for most objects, not for those whose dynamic
// section is read-only (the vDSO), so the value is taken as whichever form lies in a segment.
struct LoadedDynamic {
    // Both pointers point into the loaded object's own memory, so they hold only while that object
    // stays loaded. Either may be null, and DynamicText then finds nothing.
    const ElfW(Dyn)* entries = nullptr;
    const char* strings = nullptr;
};

// The offset is relative to the object's load address, as p_vaddr is. Subtracting p_vaddr, once
// the offset is known to be no smaller, avoids a sum that could wrap: with p_vaddr 0x1000 and
// p_memsz 0x200, offsets 0x1000 to 0x11ff pass.
bool InLoadSegment(const dl_phdr_info* info, ElfW(Addr) offset) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_LOAD && offset >= p.p_vaddr && offset - p.p_vaddr < p.p_memsz) return true;
    }
    return false;
}

LoadedDynamic DynamicOf(const dl_phdr_info* info) {
    LoadedDynamic d;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            d.entries = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (!d.entries) return d;
    for (const ElfW(Dyn)* e = d.entries; e->d_tag != DT_NULL; ++e) {
        if (e->d_tag != DT_STRTAB) continue;
        const ElfW(Addr) value = e->d_un.d_ptr;
        // The relocated form is tried first. With a load address of 0x7f0000000000, a value of
        // 0x7f0000000400 becomes offset 0x400, while a bare 0x400 lies below the load address and
        // goes to the second test. The first comparison keeps the subtraction from wrapping. If
        // neither form fits a segment, strings stays null.
        if (value >= info->dlpi_addr && InLoadSegment(info, value - info->dlpi_addr))
            d.strings = reinterpret_cast<const char*>(value);
        else if (InLoadSegment(info, value))
            d.strings = reinterpret_cast<const char*>(info->dlpi_addr + value);
    }
    return d;
}

// The text of a tag of a loaded object (the first one), or null.
const char* DynamicText(const LoadedDynamic& d, ElfW(Sxword) tag) {
    if (!d.entries || !d.strings) return nullptr;
    // The entries carry no count; DT_NULL ends them. The tag's value is an offset into the string
    // table, so this suits only tags that name a text, such as DT_SONAME or DT_RPATH.
    for (const ElfW(Dyn)* e = d.entries; e->d_tag != DT_NULL; ++e)
        if (e->d_tag == tag) return d.strings + e->d_un.d_val;
    return nullptr;
}

struct NameQuery {
    const std::string* name;
    bool loaded;
};

// Called by dl_iterate_phdr for each loaded object; returning 1 ends the walk at the first match.
// The whole name must be equal, so "libz.so.1" does not match a loaded path ending in it, but does
// match that object's DT_SONAME.
int MatchLoadedName(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<NameQuery*>(data);
    const char* soname = DynamicText(DynamicOf(info), DT_SONAME);
    if ((info->dlpi_name && *query->name == info->dlpi_name) || (soname && *query->name == soname)) {
        query->loaded = true;
        return 1;
    }
    return 0;
}

// Text that cannot be converted is left out of the list and clears the flag, which is never set
// back to true here, so one flag can serve several lists.
void AddText(const std::string& text, std::vector<std::u16string>* list, bool* complete) {
    std::u16string wide;
    if (winimpl::Utf8ToUtf16(text, &wide)) list->push_back(std::move(wide));
    else *complete = false;
}

// A colon-separated list of folders; empty steps are the current folder, as the loader reads them.
void AddFolders(const std::string& list, std::vector<std::u16string>* out, bool* complete) {
    size_t begin = 0;
    for (;;) {
        // A semicolon separates as well as a colon. "/a::/b" gives "/a", "." and "/b", and a
        // trailing separator adds a final ".".
        const size_t end = list.find_first_of(":;", begin);
        const std::string folder = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        AddText(folder.empty() ? std::string(".") : folder, out, complete);
        if (end == std::string::npos) return;
        begin = end + 1;
    }
}

std::string ProgramFolder() {
    char link[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the text is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    if (length <= 0) return "/";
    std::string path(link, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// $ORIGIN (and ${ORIGIN}) replaced by the object's folder; the other tokens are left for the
// caller, who knows all they may stand for.
std::string WithOrigin(std::string text, const std::string& origin) {
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        const size_t length = std::strlen(token);
        // The search resumes after the inserted folder, so a token inside the folder's own name is
        // not replaced again in the same pass. With origin "/opt/app", "$ORIGIN/../lib" becomes
        // "/opt/app/../lib".
        for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + origin.size()))
            text.replace(at, length, origin);
    }
    return text;
}

struct RunPathQuery {
    LoaderSearch* search;
};

int CollectRunPath(dl_phdr_info* info, size_t, void* data) {
    auto* query = static_cast<RunPathQuery*>(data);
    const LoadedDynamic d = DynamicOf(info);
    const char* rpath = DynamicText(d, DT_RPATH);
    // The loader ignores DT_RPATH in an object that also has DT_RUNPATH, so such an object adds
    // nothing. Returning 0 lets the walk go on to the remaining objects.
    if (!rpath || DynamicText(d, DT_RUNPATH)) return 0;
    std::string origin;
    // The main program is reported with an empty name, so its folder comes from /proc/self/exe
    // instead.
    if (!info->dlpi_name || !*info->dlpi_name) {
        origin = ProgramFolder();
    } else {
        const std::string name = info->dlpi_name;
        const size_t slash = name.rfind('/');
        // For a library directly under the root, such as "/libx.so", the slash is at 0 and one
        // character is kept, giving "/" rather than an empty text.
        origin = slash == std::string::npos ? std::string(".") : name.substr(0, slash ? slash : 1);
    }
    AddFolders(WithOrigin(rpath, origin), &query->search->callerRunPath, &query->search->complete);
    return 0;
}

uint32_t CacheWord(const std::string& bytes, size_t at) {
    // Copied because a word inside the byte string need not be aligned. There is no bounds check:
    // the caller must make sure that four bytes exist at this offset.
    uint32_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

bool ReadWhole(const char* path, std::string* out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<size_t>(info.st_size) <= LOADER_CACHE_LIMIT;
    if (ok) {
        out->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (ok && done < out->size()) {
            const ssize_t n = read(fd, out->data() + done, out->size() - done);
            // A read cut short by a signal is tried again. End of file before the expected size,
            // or another error, fails the whole read.
            if (n > 0) done += static_cast<size_t>(n);
            else ok = n < 0 && errno == EINTR;
        }
    }
    close(fd);
    return ok;
}

} // namespace

bool IsLibraryNameLoaded(const std::u16string& name) {
    std::string narrow;
    // An empty name is refused, since it would equal the empty name under which the main program
    // is listed.
    if (!winimpl::Utf16ToUtf8(name.c_str(), &narrow) || narrow.empty()) return false;
    NameQuery query{&narrow, false};
    dl_iterate_phdr(MatchLoadedName, &query);
    return query.loaded;
}

bool GetLoaderSearch(LoaderSearch* search) try {
    *search = LoaderSearch();
    RunPathQuery query{search};
    dl_iterate_phdr(CollectRunPath, &query);
    // An empty variable is skipped like an unset one; AddFolders would turn it into the current
    // folder.
    if (const char* path = std::getenv("LD_LIBRARY_PATH"); path && *path)
        AddFolders(path, &search->environmentPath, &search->complete);
    for (const char16_t* folder : {u"/lib/x86_64-linux-gnu/", u"/usr/lib/x86_64-linux-gnu/", u"/lib/", u"/usr/lib/",
                                   u"/lib64/", u"/usr/lib64/"})
        search->defaultFolders.push_back(folder);
    for (const char16_t* sub : {u"glibc-hwcaps/x86-64-v4/", u"glibc-hwcaps/x86-64-v3/", u"glibc-hwcaps/x86-64-v2/",
                                u"tls/haswell/x86_64/", u"tls/haswell/", u"tls/x86_64/", u"tls/", u"haswell/x86_64/",
                                u"haswell/", u"x86_64/", u"xeon_phi/"})
        search->subfolders.push_back(sub);
    search->fileOrigin = u"/proc/self/fd"; // LoadLibraryFromFile maps /proc/self/fd/<descriptor>
    search->platform = u"x86_64";
    search->libValues = {u"lib64", u"lib/x86_64-linux-gnu", u"lib"};
    return true;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

std::vector<std::u16string> LoaderCachedFiles(const std::u16string& name) {
    std::vector<std::u16string> files;
    std::string narrow, cache;
    if (!winimpl::Utf16ToUtf8(name.c_str(), &narrow) || !ReadWhole(LOADER_CACHE_FILE, &cache)) return files;
    // The size is checked first, so the count at offset 20, just after the 20 characters of magic
    // and version, can be read.
    if (cache.size() < LOADER_CACHE_HEADER || cache.compare(0, sizeof LOADER_CACHE_MAGIC - 1, LOADER_CACHE_MAGIC) != 0)
        return files;
    const size_t count = CacheWord(cache, 20);
    // Dividing the space left avoids an overflowing product and keeps each entry read below within
    // the file. A file of 100 bytes has room for (100 - 48) / 24 = 2 entries.
    if (count > (cache.size() - LOADER_CACHE_HEADER) / LOADER_CACHE_ENTRY) return files;
    // Texts are NUL-terminated at offsets from the start of the file.
    auto text = [&cache](uint32_t at, std::string* out) {
        // An offset beyond the file, or a text with no NUL before its end, makes the entry be
        // passed over.
        if (at >= cache.size()) return false;
        const size_t end = cache.find('\0', at);
        if (end == std::string::npos) return false;
        out->assign(cache, at, end - at);
        return true;
    };
    bool complete = true;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = LOADER_CACHE_HEADER + i * LOADER_CACHE_ENTRY;
        std::string key, value;
        // The key is at byte 4 of the entry and the value at byte 8; for the second entry, which
        // starts at 72, that is 76 and 80. The search does not stop at a match, because one name
        // may have several entries, and their files are returned in cache order.
        if (text(CacheWord(cache, entry + 4), &key) && key == narrow && text(CacheWord(cache, entry + 8), &value))
            AddText(value, &files, &complete);
    }
    return files;
}
