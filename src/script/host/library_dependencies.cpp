// The needed libraries of a library, found before its load (see library_dependencies.h).
//
// The loader's search for a needed name N of library L (no '/' in N):
//   1. when L has no DT_RUNPATH: the DT_RPATH of L, of the library that needed L, and so on up
//      the chain, then of the libraries above the first one (LoaderSearch::callerRunPath);
//   2. LD_LIBRARY_PATH;  3. L's DT_RUNPATH;
//   4. unless L forbids it (DF_1_NODEFLIB): the loader's cache, then the default folders.
// A library with DT_RUNPATH has its DT_RPATH ignored.  $ORIGIN is the folder of the library
// as the loader named it; $LIB and $PLATFORM stand for every value they may take.
#include "script/host/library_dependencies.h"

#include "platform/loader.h"
#include "shared/fileutil.h"
#include "shared/utf.h"

#include <algorithm>
#include <new>
#include <set>
#include <utility>

namespace {

// These values and record sizes are those of the 64-bit ELF format. The byte offsets used in
// ReadSegments, ReadDynamic and ReadElfLibrary are written for records of exactly these sizes, so
// the two belong together.
constexpr uint16_t ELF_TYPE_SHARED = 3;
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t PROGRAM_HEADER_SIZE = 56;
constexpr size_t DYNAMIC_ENTRY_SIZE = 16;
constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PT_DYNAMIC_TYPE = 2;
constexpr int64_t DT_NULL_TAG = 0, DT_NEEDED_TAG = 1, DT_STRTAB_TAG = 5, DT_STRSZ_TAG = 10, DT_SONAME_TAG = 14,
                  DT_RPATH_TAG = 15, DT_RUNPATH_TAG = 29, DT_FLAGS_1_TAG = 0x6ffffffb;
constexpr uint64_t DF_1_NODEFLIB_FLAG = 0x800;
// Bounds of what is read from one file and of the walk.
constexpr size_t MAX_DYNAMIC_ENTRIES = 1u << 16;
// TextAt tests this limit once per chunk. It is a multiple of TEXT_CHUNK, so after 256 full chunks
// without a terminator exactly 65536 characters are held and the text is given up.
constexpr size_t MAX_TEXT = 1u << 16;
constexpr size_t TEXT_CHUNK = 256;
constexpr size_t MAX_LIBRARIES = 256;

// Numbers are put together byte by byte because the buffers are plain byte arrays with no promised
// alignment. The bytes 3e 00 give 62, the machine number checked in ReadElfLibrary.
uint16_t Word16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a promoted int, a half of 0x8000 or more would be
// shifted into the sign bit.
uint32_t Word32(const unsigned char* p) { return Word16(p) | static_cast<uint32_t>(Word16(p + 2)) << 16; }
uint64_t Word64(const unsigned char* p) { return Word32(p) | static_cast<uint64_t>(Word32(p + 4)) << 32; }

struct Segment {
    uint64_t offset, address, fileSize;
};

// Reads within the file only.
struct Bounded {
    // A reference, so a Bounded must not outlive the reader it was made from.
    const ElfBytes& read;
    uint64_t size;
    // The count is compared with what is left after the offset, not added to it, so a huge offset
    // from the file cannot wrap round. With a size of 100, offset 90 and count 20 fail because 20
    // > 10.
    bool At(uint64_t offset, void* out, size_t count) const {
        return offset <= size && count <= size - offset && read(offset, out, count);
    }
};

// The NUL-terminated text at the offset of the string table, within the table.
bool TextAt(const Bounded& file, uint64_t table, uint64_t tableSize, uint64_t offset, std::string* out) {
    out->clear();
    if (offset >= tableSize) return false;
    for (uint64_t at = offset; at < tableSize && out->size() < MAX_TEXT;) {
        // The last chunk shrinks to the end of the table: with a table of 300 bytes and offset
        // 100, one read of 200 bytes is made. Reading a full chunk there could fail at the end of
        // the file although the text itself is complete.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(TEXT_CHUNK, tableSize - at));
        char chunk[TEXT_CHUNK];
        if (!file.At(table + at, chunk, count)) return false;
        for (size_t i = 0; i < count; ++i) {
            if (chunk[i] == '\0') return true;
            out->push_back(chunk[i]);
        }
        at += count;
    }
    // Reached when the table ends or the length limit is met before a terminator; out then holds a
    // partial text that callers must not use.
    return false;
}

// The file offset of an address that a loadable segment holds in the file.
bool FileOffsetOf(const std::vector<Segment>& loads, uint64_t address, uint64_t* offset) {
    // A segment at address 0x2000 with file offset 0x1000 and 0x500 bytes maps address 0x2100 to
    // offset 0x1100. Comparing with the size in the file leaves out addresses that exist only in
    // memory, such as zero-filled data.
    for (const Segment& s : loads)
        if (address >= s.address && address - s.address < s.fileSize) {
            *offset = s.offset + (address - s.address);
            return true;
        }
    return false;
}

bool ReadSegments(const Bounded& file, const unsigned char* header, std::vector<Segment>* loads, Segment* dynamic,
                  bool* hasDynamic) {
    // Offset 32 of the header holds the place of the program header table and offset 56 its entry
    // count. The stride is the fixed entry size, which ReadElfLibrary has checked against the
    // header before calling.
    const uint64_t table = Word64(header + 32);
    const uint16_t count = Word16(header + 56);
    for (uint16_t i = 0; i < count; ++i) {
        unsigned char p[PROGRAM_HEADER_SIZE];
        if (!file.At(table + uint64_t{i} * PROGRAM_HEADER_SIZE, p, sizeof p)) return false;
        const Segment s{Word64(p + 8), Word64(p + 16), Word64(p + 32)};
        if (Word32(p) == PT_LOAD_TYPE) loads->push_back(s);
        // The first dynamic segment wins; later ones are ignored.
        if (Word32(p) == PT_DYNAMIC_TYPE && !*hasDynamic) {
            *dynamic = s;
            *hasDynamic = true;
        }
    }
    return true;
}

bool ReadDynamic(const Bounded& file, const Segment& dynamic, std::vector<std::pair<int64_t, uint64_t>>* entries) {
    // A trailing piece shorter than one entry is dropped by the division, and the cap keeps a huge
    // claimed size from driving the loop.
    const uint64_t count = std::min<uint64_t>(dynamic.fileSize / DYNAMIC_ENTRY_SIZE, MAX_DYNAMIC_ENTRIES);
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char e[DYNAMIC_ENTRY_SIZE];
        if (!file.At(dynamic.offset + i * DYNAMIC_ENTRY_SIZE, e, sizeof e)) return false;
        const int64_t tag = static_cast<int64_t>(Word64(e));
        // The terminating entry is not stored, so the callers see real tags only.
        if (tag == DT_NULL_TAG) return true;
        entries->push_back({tag, Word64(e + 8)});
    }
    return count < MAX_DYNAMIC_ENTRIES; // an unterminated section ends with the segment
}

// A loader text as UTF-16 (room for the terminator the conversion writes).
bool Utf8ToWide(const std::string& text, std::u16string* out) {
    // UTF-16 never needs more units than UTF-8 needs bytes, so one unit per byte is enough before
    // the result is cut to its true length.
    out->assign(text.size() + 1, u'\0');
    const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
    char16_t* cursor = out->data();
    if (Utf8ToUtf16(&in, in + text.size(), &cursor, out->data() + out->size()) != 0) return false;
    out->resize(static_cast<size_t>(cursor - out->data()));
    return true;
}

// "/opt/x/a.so" gives "/opt/x", "/a.so" gives "/" and a bare "a.so" gives ".". The result serves
// as $ORIGIN for a library found by the walk.
std::u16string FolderOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return u".";
    return slash == 0 ? u"/" : path.substr(0, slash);
}

// Every spelling a text with dynamic string tokens may take.
std::vector<std::u16string> Expanded(const std::u16string& text, const std::u16string& origin, const LoaderSearch& s) {
    // Starts with the text as it stands; each token in turn replaces the list by one spelling per
    // value. With two values for $LIB, "$ORIGIN/$LIB" under origin "/opt/x" ends as two folders.
    std::vector<std::u16string> out{text};
    const std::pair<const char16_t*, std::vector<std::u16string>> tokens[] = {
        {u"${ORIGIN}", {origin}}, {u"$ORIGIN", {origin}}, {u"${PLATFORM}", {s.platform}},
        {u"$PLATFORM", {s.platform}}, {u"${LIB}", s.libValues}, {u"$LIB", s.libValues}};
    for (const auto& [token, values] : tokens) {
        const std::u16string name(token);
        std::vector<std::u16string> next;
        for (const std::u16string& spelling : out) {
            const size_t at = spelling.find(name);
            if (at == std::u16string::npos) {
                next.push_back(spelling);
                continue;
            }
            for (const std::u16string& value : values) {
                std::u16string replaced = spelling;
                // The search goes on behind the inserted value, so a value that itself contains
                // the token cannot loop for ever. All occurrences in one spelling take the same
                // value: "$LIB/$LIB" with two values gives two spellings, not four.
                for (size_t p = at; p != std::u16string::npos; p = replaced.find(name, p + value.size()))
                    replaced.replace(p, name.size(), value);
                next.push_back(std::move(replaced));
            }
        }
        out = std::move(next);
    }
    return out;
}

// An entry of the walk's queue. The link upwards is an index because the vector of libraries may
// move its elements as it grows.
struct Library {
    ElfLibrary elf;
    std::u16string origin;
    int loader; // index of the library that needed it; -1 for the first
};

// One walk over one library. The queue and the set of met names build up during Run, so an object
// serves a single run; the judge and both output strings belong to the caller and must outlive it.
class Walk {
public:
    Walk(const DependencyJudge& judge, std::vector<std::u16string>* willLoad, std::u16string* place)
        : judge_(judge), willLoad_(willLoad), place_(place) {}

    DependencyVerdict Run(HANDLE first) {
        if (!GetLoaderSearch(&search_)) return Unreadable(u"");
        // An incomplete search list would let places go unjudged, so the walk stops before it
        // looks at anything.
        if (!search_.complete) return Unreadable(u"LD_LIBRARY_PATH");
        // The first library has no path here, hence the empty place name if it cannot be read. If
        // it is another kind of file, nothing is queued and the loops below end at once with a
        // clear verdict.
        const DependencyVerdict read = Add(first, search_.fileOrigin, -1, u"");
        if (read != DEPENDENCIES_CLEAR) return read;
        // Search may append to libraries_, so both loops use indexes and read the sizes afresh;
        // iterators or references would dangle. Appending at the end while reading from the front
        // gives the breadth-first order.
        for (size_t next = 0; next < libraries_.size(); ++next)
            for (size_t n = 0; n < libraries_[next].elf.needed.size(); ++n) {
                std::u16string name;
                if (!Utf8ToWide(libraries_[next].elf.needed[n], &name)) return Unreadable(u"");
                // The name is recorded before its search, so libraries that need each other do not
                // keep the walk going, and a name found nowhere is not searched twice.
                if (name.empty() || !met_.insert(name).second || IsLibraryNameLoaded(name)) continue;
                if (const DependencyVerdict v = Search(static_cast<int>(next), name); v != DEPENDENCIES_CLEAR) return v;
            }
        return DEPENDENCIES_CLEAR;
    }

private:
    DependencyVerdict Unreadable(const std::u16string& what) {
        *place_ = what;
        return DEPENDENCY_UNREADABLE;
    }

    // Reads the open library and queues it; its SONAME counts as met.
    DependencyVerdict Add(HANDLE file, const std::u16string& origin, int loader, const std::u16string& path) {
        uint64_t size = 0;
        if (FileGetSize(file, &size) != 0) return Unreadable(path);
        // Seeks to an absolute offset for each read, so the file's current position does not
        // matter, and treats a short read as a failure.
        const ElfBytes read = [file](uint64_t offset, void* out, size_t count) {
            DWORD done = 0;
            return count <= UINT32_MAX && FileSeek(file, static_cast<int64_t>(offset), FILE_BEGIN, nullptr) == 0 &&
                   FileRead(file, out, static_cast<DWORD>(count), &done) == 0 && done == count;
        };
        Library library{{}, origin, loader};
        const ElfRead result = ReadElfLibrary(read, size, &library.elf);
        // Another kind of file: the loader passes it over (a needed library) or refuses to load it.
        if (result == ELF_OTHER) return DEPENDENCIES_CLEAR;
        if (result != ELF_LIBRARY) return Unreadable(path);
        // The first library counts too: 256 are accepted and the next one makes the result
        // unreadable.
        if (libraries_.size() >= MAX_LIBRARIES) return Unreadable(path);
        std::u16string soname;
        if (!Utf8ToWide(library.elf.soname, &soname)) return Unreadable(path);
        // A library found under one name may be needed later by its SONAME; counting that as met
        // avoids a second search for it.
        if (!soname.empty()) met_.insert(soname);
        libraries_.push_back(std::move(library));
        return DEPENDENCIES_CLEAR;
    }

    // The folders of a loader text (':'-separated), every spelling of each.
    bool AddFolders(const std::string& list, const std::u16string& origin, std::vector<std::u16string>* folders) {
        std::u16string wide;
        if (!Utf8ToWide(list, &wide)) return false;
        size_t begin = 0;
        for (;;) {
            const size_t end = wide.find(u':', begin);
            std::u16string folder = wide.substr(begin, end == std::u16string::npos ? std::u16string::npos : end - begin);
            // An empty part means the current folder: "a::b" yields "a", "." and "b", and an empty
            // list yields ".".
            for (std::u16string& spelling : Expanded(folder.empty() ? u"." : folder, origin, search_))
                folders->push_back(std::move(spelling));
            if (end == std::u16string::npos) return true;
            begin = end + 1;
        }
    }

    // Every place the loader may take the name from, in its order.
    bool Places(int needing, const std::u16string& name, std::vector<std::u16string>* places) {
        // The reference holds because nothing in this method adds to libraries_.
        const Library& l = libraries_[static_cast<size_t>(needing)];
        if (name.find(u'/') != std::u16string::npos) {
            *places = Expanded(name, l.origin, search_);
            return true;
        }
        std::vector<std::u16string> folders;
        if (!l.elf.hasRunpath) {
            // Follows the loader links up to the first library, whose link is -1. If library 5 was
            // needed by 2 and 2 by 0, the order is 5, 2, 0. A library on the way with a DT_RUNPATH
            // adds no folder, but the climb goes on past it.
            for (int k = needing; k >= 0; k = libraries_[static_cast<size_t>(k)].loader) {
                const Library& above = libraries_[static_cast<size_t>(k)];
                if (above.elf.hasRpath && !above.elf.hasRunpath && !AddFolders(above.elf.rpath, above.origin, &folders))
                    return false;
            }
            folders.insert(folders.end(), search_.callerRunPath.begin(), search_.callerRunPath.end());
        }
        folders.insert(folders.end(), search_.environmentPath.begin(), search_.environmentPath.end());
        if (l.elf.hasRunpath && !AddFolders(l.elf.runpath, l.origin, &folders)) return false;
        std::vector<std::u16string> cached;
        if (!l.elf.noDefaultFolders) {
            cached = LoaderCachedFiles(name);
            folders.insert(folders.end(), search_.defaultFolders.begin(), search_.defaultFolders.end());
        }
        // The index of the first default folder, before which the cached files belong. With four
        // folders from the texts and the environment and two default ones, 6 - 2 = 4.
        size_t cacheAt = folders.size() - (l.elf.noDefaultFolders ? 0 : search_.defaultFolders.size());
        for (size_t i = 0; i < folders.size(); ++i) {
            if (i == cacheAt) places->insert(places->end(), cached.begin(), cached.end());
            std::u16string folder = folders[i];
            if (folder.back() != u'/') folder += u'/';
            // The subfolder is joined without a separator, so its text must end with '/':
            // "/opt/x", "hw/" and "liba.so" give "/opt/x/hw/liba.so". Subfolders come before the
            // folder itself.
            for (const std::u16string& sub : search_.subfolders) places->push_back(folder + sub + name);
            places->push_back(folder + name);
        }
        // Covers an empty list of default folders, where the loop never reaches cacheAt. The test
        // inside the loop and this one cannot both hold, so the cached files are added once.
        if (cacheAt == folders.size()) places->insert(places->end(), cached.begin(), cached.end());
        return true;
    }

    DependencyVerdict Search(int needing, const std::u16string& name) {
        std::vector<std::u16string> places;
        if (!Places(needing, name, &places)) return Unreadable(name);
        bool found = false;
        for (const std::u16string& path : places) {
            HANDLE file = nullptr;
            // A failed open is no error: the judge still gets the path, with null, since a place
            // without a file may be one where a file can be put.
            if (FileOpen(path.c_str(), OPEN_EXISTING, 0, &file) != 0) file = nullptr;
            DependencyVerdict verdict = DEPENDENCIES_CLEAR;
            if (judge_(path, file)) {
                *place_ = path;
                verdict = DEPENDENCY_REACHED;
            } else if (file) {
                const size_t before = libraries_.size();
                verdict = Add(file, FolderOf(path), needing, path);
                // Add also answers clear for a file of another kind without queueing it, so growth
                // of the queue is what shows a real library. Later finds under the same name are
                // queued and walked but not listed in willLoad_.
                if (verdict == DEPENDENCIES_CLEAR && libraries_.size() > before && !found) {
                    found = true;
                    willLoad_->push_back(path);
                }
            }
            // Add keeps no handle, so the file can be closed here, before the verdict is looked
            // at; reached, unreadable and clear results all pass this point.
            if (file) HandleClose(file);
            if (verdict != DEPENDENCIES_CLEAR) return verdict;
        }
        return DEPENDENCIES_CLEAR;
    }

    const DependencyJudge& judge_;
    std::vector<std::u16string>* willLoad_;
    std::u16string* place_;
    LoaderSearch search_;
    // Serves as the work queue and as the DT_RPATH chain, so finished entries must stay in place.
    std::vector<Library> libraries_;
    std::set<std::u16string> met_;
};

} // namespace

// Works in two passes over the dynamic entries: the first finds the string table and the flags,
// the second reads the texts, because a name entry may come before the entry that locates the
// table.
ElfRead ReadElfLibrary(const ElfBytes& read, uint64_t fileSize, ElfLibrary* library) {
    *library = ElfLibrary();
    const Bounded file{read, fileSize};
    unsigned char header[ELF_HEADER_SIZE];
    if (!file.At(0, header, sizeof header)) return ELF_OTHER;
    // After the magic bytes, 2 means 64-bit, the first 1 little-endian and the second 1 the format
    // version.
    const bool elf64 = header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' &&
                       header[4] == 2 && header[5] == 1 && header[6] == 1;
    if (!elf64 || Word16(header + 16) != ELF_TYPE_SHARED || Word16(header + 18) != ELF_MACHINE_X86_64 ||
        Word32(header + 20) != 1 || Word16(header + 54) != PROGRAM_HEADER_SIZE)
        return ELF_OTHER;
    std::vector<Segment> loads;
    Segment dynamic{};
    bool hasDynamic = false;
    if (!ReadSegments(file, header, &loads, &dynamic, &hasDynamic)) return ELF_MALFORMED;
    if (!hasDynamic) return ELF_LIBRARY; // nothing needed
    std::vector<std::pair<int64_t, uint64_t>> entries;
    if (!ReadDynamic(file, dynamic, &entries)) return ELF_MALFORMED;
    uint64_t tableAddress = 0, tableSize = 0, table = 0;
    bool hasTable = false;
    for (const auto& [tag, value] : entries) {
        if (tag == DT_STRTAB_TAG) tableAddress = value, hasTable = true;
        if (tag == DT_STRSZ_TAG) tableSize = value;
        if (tag == DT_FLAGS_1_TAG && (value & DF_1_NODEFLIB_FLAG)) library->noDefaultFolders = true;
    }
    // A library without any text entries is accepted even if it has no usable string table.
    const bool needsTable = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.first == DT_NEEDED_TAG || e.first == DT_SONAME_TAG || e.first == DT_RPATH_TAG || e.first == DT_RUNPATH_TAG;
    });
    if (!needsTable) return ELF_LIBRARY;
    // The entry holds a memory address, not a file offset, so it must be translated through the
    // loadable segments.
    if (!hasTable || !FileOffsetOf(loads, tableAddress, &table)) return ELF_MALFORMED;
    for (const auto& [tag, value] : entries) {
        std::string text;
        const bool wanted = tag == DT_NEEDED_TAG || tag == DT_SONAME_TAG || tag == DT_RPATH_TAG || tag == DT_RUNPATH_TAG;
        if (!wanted) continue;
        // If the table size entry is absent, tableSize is still 0 and every text fails here.
        if (!TextAt(file, table, tableSize, value, &text)) return ELF_MALFORMED;
        if (tag == DT_NEEDED_TAG) {
            if (library->needed.size() >= MAX_DYNAMIC_ENTRIES) return ELF_MALFORMED;
            library->needed.push_back(std::move(text));
        } else if (tag == DT_SONAME_TAG) {
            library->soname = std::move(text);
        } else if (tag == DT_RPATH_TAG && !library->hasRpath) {
            library->rpath = std::move(text);
            // Kept apart from the text, since an empty DT_RPATH still counts as present and names
            // the current folder. The first DT_RPATH and the first DT_RUNPATH win, while a later
            // DT_SONAME replaces an earlier one.
            library->hasRpath = true;
        } else if (tag == DT_RUNPATH_TAG && !library->hasRunpath) {
            library->runpath = std::move(text);
            library->hasRunpath = true;
        }
    }
    return ELF_LIBRARY;
}

DependencyVerdict ResolveLibraryDependencies(HANDLE library, const DependencyJudge& judge,
                                             std::vector<std::u16string>* willLoad, std::u16string* place) {
    willLoad->clear();
    place->clear();
    try {
        // Running out of memory becomes an unreadable verdict, so the caller never takes an
        // unfinished walk for a clear one. With any verdict but clear, willLoad may hold a partial
        // list.
        return Walk(judge, willLoad, place).Run(library);
    } catch (const std::bad_alloc&) {
        *place = u"";
        return DEPENDENCY_UNREADABLE;
    }
}
