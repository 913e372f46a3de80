// Full path names: the existing part of a path resolved by the file system (realpath), the
// rest folded lexically.
#include "platform/winpath.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace winimpl {

// Makes a path absolute with its links resolved, for names that need not exist yet.
// GetFullPathNameW converts the path to UTF-8, puts the working directory before a relative one
// and hands it to Resolve; the answer goes back to UTF-16 through Utf8ToUtf16 before it is copied
// out. SplitPath cuts up both the input and realpath's answer, so empty components vanish at both
// points. A failure sets the last error and gives 0.
bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
    out->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        uint32_t c = *p++;
        int more = 0;
        // The smallest code point that needs this many bytes. The check after decoding uses it to
        // reject overlong forms: C0 80 decodes to 0, which is below 0x80.
        uint32_t minimum = 0;
        if (c < 0x80) {
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, more = 1, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, more = 2, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, more = 3, minimum = 0x10000;
        } else {
            return false;
        }
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        p += more;
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        // Above the 16-bit range a surrogate pair is needed. U+1F600 becomes 0xF600 after the
        // subtraction, which gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
    }
    return true;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    // With no further '/', end becomes the size and begin one more than that, which ends the loop.
    // "/a//b/" gives "a" and "b".
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

} // namespace winimpl

namespace {

using namespace winimpl;

// Resolves an absolute path: the longest existing prefix through realpath, the missing rest
// appended with "." and ".." folded.  False with the last error set.
bool Resolve(const std::string& absolute, std::string* out) {
    const std::vector<std::string> parts = SplitPath(absolute);
    // parts[0, existing) is the prefix handed to realpath; it shrinks while the prefix is
    // missing.
    for (size_t existing = parts.size();; --existing) {
        std::string prefix = "/";
        for (size_t i = 0; i < existing; ++i) prefix += (i ? "/" : "") + parts[i];
        char* resolved = realpath(prefix.c_str(), nullptr);
        if (!resolved) {
            // Only a missing name shortens the prefix. With existing at 0 the prefix is "/"
            // itself, so the loop cannot count below zero.
            if (errno == ENOENT && existing > 0) continue;
            SetLastError(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
            return false;
        }
        std::vector<std::string> result = SplitPath(resolved);
        std::free(resolved);
        for (size_t i = existing; i < parts.size(); ++i) {
            if (parts[i] == ".") continue;
            if (parts[i] == "..") {
                // With only /a present, "/a/new/../x" pushes "new", drops it again and ends as
                // "/a/x". At the root, ".." has nothing to drop and is ignored.
                if (!result.empty()) result.pop_back();
                continue;
            }
            result.push_back(parts[i]);
        }
        out->clear();
        for (const std::string& part : result) *out += "/" + part;
        if (out->empty()) out->push_back('/');
        return true;
    }
}

} // namespace

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) try {
    if (filePart) *filePart = nullptr;
    std::string utf8;
    if (!PathToUtf8(path, &utf8)) return 0;
    if (utf8[0] != '/') {
        char* current = getcwd(nullptr, 0);
        if (!current) {
            SetLastErrorFromErrno(errno);
            return 0;
        }
        utf8 = std::string(current) + "/" + utf8;
        std::free(current);
    }
    // Noted before Resolve, which loses a final '/'. It is put back afterwards, and a path that
    // ends in one has no file part.
    const bool trailingSeparator = utf8.back() == '/';
    std::string resolved;
    if (!Resolve(utf8, &resolved)) return 0;
    if (trailingSeparator && resolved != "/") resolved += '/';
    std::u16string wide;
    if (!Utf8ToUtf16(resolved, &wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() + 1 > UINT32_MAX) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    const DWORD needed = static_cast<DWORD>(wide.size() + 1);
    // The size asked for counts the terminator, while the length returned on success does not:
    // "/tmp" gives 5 here and 4 at the end.
    if (!buffer || bufferLength < needed) return needed;
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    if (filePart && !trailingSeparator) {
        const std::u16string::size_type slash = wide.rfind(u'/');
        *filePart = buffer + (slash == std::u16string::npos ? 0 : slash + 1);
    }
    SetLastError(ERROR_SUCCESS);
    return needed - 1;
} catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}
