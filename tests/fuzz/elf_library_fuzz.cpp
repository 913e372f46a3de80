// libFuzzer target of the reader of a library's dynamic section (the needed libraries, RPATH,
// RUNPATH and SONAME that a library load is checked against).  With the first byte odd, the
// input is laid into a well-formed 64-bit x86-64 shared object: a loadable segment over the
// whole file and a dynamic segment whose entries the input chooses (a tag from the byte, the
// next byte the value, an offset into the string table or a flag word), followed by the rest of
// the input as the string table; so the entries and texts themselves are explored.  Otherwise
// the input is the file as it stands.  The reader must stay within the file and give texts
// without NULs; a crash or a sanitizer report is a finding.
#include "script/host/library_dependencies.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void Put(std::string* file, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) (*file)[at + i] = static_cast<char>(value >> (8 * i));
}

// The shared object around the input (see above).
std::string Shaped(const uint8_t* data, size_t size) {
    static const int64_t tags[] = {1, 14, 15, 29, 5, 10, 0x6ffffffb, 0, 1, 1};
    const size_t entries = size > 1 ? (data[1] % 24) + 1 : 1;
    const size_t dynamicAt = 64 + 2 * 56, tableAt = dynamicAt + entries * 16;
    const size_t used = 2 + 2 * entries < size ? 2 + 2 * entries : size;
    std::string file(tableAt, '\0');
    file.append(reinterpret_cast<const char*>(data + used), size - used);
    std::memcpy(file.data(), "\x7f" "ELF\x02\x01\x01", 7);
    Put(&file, 16, 3, 2);         // a shared object
    Put(&file, 18, 62, 2);        // x86-64
    Put(&file, 20, 1, 4);
    Put(&file, 32, 64, 8);        // program headers
    Put(&file, 54, 56, 2);
    Put(&file, 56, 2, 2);
    Put(&file, 64, 1, 4);         // PT_LOAD over the file
    Put(&file, 64 + 32, file.size(), 8);
    Put(&file, 64 + 40, file.size(), 8);
    Put(&file, 120, 2, 4);        // PT_DYNAMIC
    Put(&file, 120 + 8, dynamicAt, 8);
    Put(&file, 120 + 16, dynamicAt, 8);
    Put(&file, 120 + 32, entries * 16, 8);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = 2 + 2 * i;
        const uint8_t choice = at < size ? data[at] : 4;
        const uint8_t value = at + 1 < size ? data[at + 1] : 0;
        const int64_t tag = tags[choice % (sizeof tags / sizeof tags[0])];
        uint64_t word = value;
        if (tag == 5) word = tableAt + (choice & 0x80 ? value : 0); // DT_STRTAB
        if (tag == 10) word = choice & 0x80 ? value : file.size() - tableAt; // DT_STRSZ
        if (tag == 0x6ffffffb) word = choice & 0x80 ? 0x800 : value;
        Put(&file, dynamicAt + i * 16, static_cast<uint64_t>(tag), 8);
        Put(&file, dynamicAt + i * 16 + 8, word, 8);
    }
    return file;
}

bool Clean(const std::string& text) {
    return text.find('\0') == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string file = data[0] & 1 ? Shaped(data, size) : std::string(reinterpret_cast<const char*>(data), size);
    const ElfBytes read = [&file](uint64_t offset, void* out, size_t count) {
        if (offset > file.size() || count > file.size() - offset) __builtin_trap(); // read past the end
        std::memcpy(out, file.data() + offset, count);
        return true;
    };
    ElfLibrary library;
    if (ReadElfLibrary(read, file.size(), &library) != ELF_LIBRARY) return 0;
    for (const std::string& name : library.needed)
        if (!Clean(name)) __builtin_trap();
    if (!Clean(library.rpath) || !Clean(library.runpath) || !Clean(library.soname)) __builtin_trap();
    return 0;
}
