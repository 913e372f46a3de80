// Helpers of the archive tests: per-process scratch folders, files, external tools and the
// UTF-16 paths the library takes.
#pragma once

#include "packwell.h"
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace archive_test {

namespace fs = std::filesystem;

// Reads UTF-8. The lead byte gives the sequence length and its own bits, and each following byte
// adds six more. The bytes E2 82 AC give 2, then 0x82, then 0x20AC, one unit. A lone byte from
// 0x80 to 0xBF is not refused but becomes a unit of the same value.
inline std::u16string U16(const std::string& text) {
    // Test paths and names are ASCII unless a test says otherwise; UTF-8 is widened properly.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) {
            cp = c & 0x07u;
            n = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0Fu;
            n = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1Fu;
            n = 2;
        }
        // The bound on i + k stops a sequence cut off by the end of the text from reading past it.
        for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3Fu);
        i += n;
        if (cp >= 0x10000) {
            // A surrogate pair carries 20 bits: U+1F600 leaves 0xF600, which splits into 0x3D and
            // 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The result is a temporary, so a pointer from U16(path).c_str() lasts only to the end of the full
// expression. That is why the tests build it inside the library call.
inline std::u16string U16(const fs::path& path) {
    return U16(path.string());
}

inline const unsigned char* Bytes(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}
// The pointer belongs to the string and ends with it. Callers pass the length separately because
// the data may hold zero bytes.
inline const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.c_str());
}

// A scratch folder unique to this process and test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        // The counter separates several folders of one test, the process id separates test
        // programs running side by side.
        static int counter = 0;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "packwell-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        if (info != nullptr) name += std::string("-") + info->name();
        // Names of parameterised tests contain slashes, which would make nested folders of which
        // the destructor removes only the innermost.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = fs::temp_directory_path() / name;
        // A process id can come round again, so leftovers of an earlier run are cleared first.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload with an error code does not throw; an exception leaving a destructor would
        // end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Text that compresses well, and bytes that do not.
inline std::string TextData(size_t size) {
    static const std::string words =
        "the quick brown fox jumps over the lazy dog; packwell keeps archives whole. ";
    std::string out;
    out.reserve(size);
    // Appends prefixes of 1, 8, 15 and so on characters, so the text repeats itself at changing
    // distances. The last prefix may overshoot the size, hence the resize afterwards.
    for (size_t i = 0; out.size() < size; ++i) out += words.substr(0, (i * 7) % words.size() + 1);
    out.resize(size);
    return out;
}

inline std::string RandomData(size_t size, uint32_t seed) {
    // The standard fixes the output of this generator, so one seed gives the same bytes on every
    // run.
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

inline bool ToolExists(const std::string& tool) {
    return access(tool.c_str(), X_OK) == 0;
}

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* ZIP = "/usr/bin/zip";
constexpr const char* UNZIP = "/usr/bin/unzip";
constexpr const char* GZIP = "/usr/bin/gzip";

// Runs a shell command; returns its exit status and, when wanted, its standard output.
inline int Shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char piece[4096];
    size_t n = 0;
    while ((n = fread(piece, 1, sizeof piece, pipe)) > 0) text.append(piece, n);
    // The output is read to its end first; a child blocked on a full pipe would never exit and
    // this wait would hang.
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs a Python script given as text with the arguments that follow.
inline int RunPython(const std::string& script, const std::vector<std::string>& args,
                     std::string* output = nullptr) {
    // The script travels in an environment variable, so its quotes and line breaks need no
    // escaping. Python sees the arguments from sys.argv[1] on.
    std::string command = std::string(PYTHON) + " -c \"$PACKWELL_PY\"";
    for (const std::string& a : args) command += " '" + a + "'";
    // Must come before Shell, whose child inherits the environment; the 1 replaces the script of
    // an earlier call.
    setenv("PACKWELL_PY", script.c_str(), 1);
    return Shell(command + " 2>&1", output);
}

// A missing tool fails the test instead of skipping it. The failure returns from the enclosing
// function, which must therefore return void.
#define REQUIRE_TOOL(tool)                                                                                   \
    do {                                                                                                     \
        if (!::archive_test::ToolExists(tool)) GTEST_FAIL() << tool << " is not installed";                  \
    } while (0)

// One entry as the library lists it.
struct Listed {
    std::string name;
    long long size = 0;
    long long compressed = 0;
    uint64_t time = 0;
};

// Walks the archive from its first entry and so moves its current entry. A failing call ends the
// walk, leaving the entries read up to then.
inline std::vector<Listed> List(CPackwell& archive) {
    std::vector<Listed> out;
    if (archive.MoveFirst() != 0) return out;
    do {
        const unsigned char* name = nullptr;
        Listed entry;
        FILETIME ft{};
        if (archive.GetFileDetails(&name, nullptr, &entry.size, &entry.compressed, &ft) != 0) break;
        entry.name = reinterpret_cast<const char*>(name);
        entry.time = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
        out.push_back(entry);
    } while (archive.MoveNext() == 0);
    return out;
}

// The current entry expanded into a string, with the library's result.
inline uint32_t ExtractCurrent(CPackwell& archive, std::string* content) {
    long long size = 0;
    uint32_t result = archive.GetFileDetails(nullptr, nullptr, &size, nullptr, nullptr);
    if (result != 0) return result;
    // The extra byte keeps the buffer from being empty, so an entry of size 0 still gets a usable
    // pointer.
    std::vector<unsigned char> buffer(static_cast<size_t>(size) + 1);
    result = archive.Extract(buffer.data(), size, nullptr);
    // Filled even when Extract fails; only a failure of GetFileDetails leaves the caller's string
    // untouched.
    content->assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(size));
    return result;
}

// FILETIME of a calendar time in universal time.
inline FILETIME MakeFileTime(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

inline uint64_t Ticks(const FILETIME& ft) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// A file's last-write time in whole seconds since 1 January 1601.
inline uint64_t LastWriteSeconds(const fs::path& path) {
    const auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch());
    return static_cast<uint64_t>(since1970.count()) + 11644473600ull;
}

// The library returns zlib's negative codes as unsigned numbers, so -5 is compared as 0xFFFFFFFB.
constexpr uint32_t ZLIB(int code) {
    return static_cast<uint32_t>(code);
}

} // namespace archive_test
