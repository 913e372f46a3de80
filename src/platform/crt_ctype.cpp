// Character classes, case folding and string helpers of the C-runtime layer.  The 8-bit
// classes are the ASCII ones of the C locale; the UTF-16 classes come from the generated
// Unicode tables.  No function here consults the process locale.
#include "platform/crt.h"

#include <type_traits>

namespace {

#include "platform/crt_unicode_tables.inc"

// WideClass returns these bits straight from the bytes of kWideClassBlocks, so a value changed
// here must change in the tables too.
enum : uint8_t {
    kAlpha = 0x01,
    kDigit = 0x02,
    kSpace = 0x04,
    kUpper = 0x08,
    kLower = 0x10,
    kPunct = 0x20,
};

// A two-step look-up: the high byte of the unit picks a block number, the low byte an entry in
// that block. U+0416 reads index entry 0x04, then entry 0x16 of the block it names.
uint8_t WideClass(char16_t c) {
    return kWideClassBlocks[kWideClassBlockIndex[c >> 8]][c & 0xFF];
}

bool InRange(int c, int low, int high) {
    return c >= low && c <= high;
}

// A unit as an unsigned value, A-Z folded to a-z when fold is set.
template <class Char> int UnitValue(Char c, bool fold) {
    // Going through the unsigned type keeps a char of 0xE9 at 233 where plain char is signed, so
    // it sorts after ASCII and not as -23.
    const int u = static_cast<int>(static_cast<std::make_unsigned_t<Char>>(c));
    return fold && InRange(u, 'A', 'Z') ? u + ('a' - 'A') : u;
}

// Compares at most count units of two NUL-terminated strings, optionally folding A-Z to a-z.
template <class Char> int CompareStrings(const Char* a, const Char* b, size_t count, bool fold) {
    for (size_t i = 0; i < count; ++i) {
        const int x = UnitValue(a[i], fold);
        const int y = UnitValue(b[i], fold);
        // This test also covers one string ending first: its NUL is 0, so the shorter string is
        // the smaller.
        if (x != y) return x < y ? -1 : 1;
        // Both units are equal here, so a zero means both strings ended together; reading on would
        // pass their ends.
        if (x == 0) return 0;
    }
    return 0;
}

} // namespace

namespace crt {

bool isupper(int c) {
    return InRange(c, 'A', 'Z');
}
bool islower(int c) {
    return InRange(c, 'a', 'z');
}
bool isalpha(int c) {
    return isupper(c) || islower(c);
}
bool isdigit(int c) {
    return InRange(c, '0', '9');
}
bool isalnum(int c) {
    return isalpha(c) || isdigit(c);
}
bool isspace(int c) {
    return c == ' ' || InRange(c, 0x09, 0x0D);
}
bool isxdigit(int c) {
    return isdigit(c) || InRange(c, 'A', 'F') || InRange(c, 'a', 'f');
}
bool isgraph(int c) {
    return InRange(c, 0x21, 0x7E);
}
bool isprint(int c) {
    return InRange(c, 0x20, 0x7E);
}
bool ispunct(int c) {
    return isgraph(c) && !isalnum(c);
}
bool iscntrl(int c) {
    return InRange(c, 0x00, 0x1F) || c == 0x7F;
}
int toupper(int c) {
    return islower(c) ? c - ('a' - 'A') : c;
}
int tolower(int c) {
    return isupper(c) ? c + ('a' - 'A') : c;
}

bool iswalpha(char16_t c) {
    return (WideClass(c) & kAlpha) != 0;
}
bool iswdigit(char16_t c) {
    return (WideClass(c) & kDigit) != 0;
}
bool iswalnum(char16_t c) {
    return (WideClass(c) & (kAlpha | kDigit)) != 0;
}
bool iswspace(char16_t c) {
    return (WideClass(c) & kSpace) != 0;
}
bool iswupper(char16_t c) {
    return (WideClass(c) & kUpper) != 0;
}
bool iswlower(char16_t c) {
    return (WideClass(c) & kLower) != 0;
}
bool iswpunct(char16_t c) {
    return (WideClass(c) & kPunct) != 0;
}
char16_t towupper(char16_t c) {
    return static_cast<char16_t>(toupper(c));
}
char16_t towlower(char16_t c) {
    return static_cast<char16_t>(tolower(c));
}

size_t wcslen(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The bound is tested before the unit is read, so s needs no NUL within max units and s[max] is
// not touched.
size_t wcsnlen(const char16_t* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

// The assignment inside the condition copies the NUL before ending the loop, so dest needs room
// for wcslen(src) + 1 units.
char16_t* wcscpy(char16_t* dest, const char16_t* src) {
    size_t i = 0;
    while ((dest[i] = src[i]) != 0) ++i;
    return dest;
}

char16_t* wcsncpy(char16_t* dest, const char16_t* src, size_t count) {
    size_t i = 0;
    for (; i < count && src[i] != 0; ++i) dest[i] = src[i];
    // Zeros fill the rest: "ab" with count 5 gives two letters and three zeros. With count 2
    // nothing is left to fill, and dest gets no NUL.
    for (; i < count; ++i) dest[i] = 0;
    return dest;
}

char16_t* wcscat(char16_t* dest, const char16_t* src) {
    wcscpy(dest + wcslen(dest), src);
    return dest;
}

int wcscmp(const char16_t* a, const char16_t* b) {
    return CompareStrings(a, b, SIZE_MAX, false);
}
int wcsncmp(const char16_t* a, const char16_t* b, size_t count) {
    return CompareStrings(a, b, count, false);
}
int _wcsicmp(const char16_t* a, const char16_t* b) {
    return CompareStrings(a, b, SIZE_MAX, true);
}
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count) {
    return CompareStrings(a, b, count, true);
}
int _stricmp(const char* a, const char* b) {
    return CompareStrings(a, b, SIZE_MAX, true);
}
int _strnicmp(const char* a, const char* b, size_t count) {
    return CompareStrings(a, b, count, true);
}

const char16_t* wcschr(const char16_t* s, char16_t c) {
    for (;; ++s) {
        // Matching before the end test lets a search for 0 return the terminator's position.
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
    const char16_t* found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (*s == 0) return found;
    }
}

const char16_t* wcsstr(const char16_t* s, const char16_t* sub) {
    const size_t n = wcslen(sub);
    // The n == 0 part lets an empty sub match at s even when s is empty too.
    for (; *s != 0 || n == 0; ++s) {
        // Near the end of s the comparison stops at its NUL, which differs from the unit of sub
        // there, so nothing beyond is read.
        if (wcsncmp(s, sub, n) == 0) return s;
    }
    return nullptr;
}

} // namespace crt
