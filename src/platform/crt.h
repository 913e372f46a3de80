// The C-runtime subset the system relies on, independent of the process locale:
// character classes and case folding from our own tables, saturating integer parsing,
// locale-independent double parsing and printing, and printf-style formatting into 8-bit and
// UTF-16 buffers.  Nothing here calls setlocale-dependent C library functions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace crt {

// 8-bit character classes: only ASCII has a class (white space is 0x09-0x0D and 0x20).
// The argument is a byte value 0..255 (or any int; values outside 0..255 have no class).
bool isalpha(int c);
bool isdigit(int c);
bool isalnum(int c);
bool isspace(int c);
bool isupper(int c);
bool islower(int c);
bool isxdigit(int c);
bool ispunct(int c);
bool iscntrl(int c);
bool isprint(int c);
bool isgraph(int c);
int toupper(int c); // A-Z/a-z only
int tolower(int c);

// UTF-16 character classes: letters (general categories L*), decimal digits (Nd) and white
// space (White_Space) follow Unicode; upper/lower follow Lu/Ll; surrogates have no class.
// Case folding stays ASCII-only.
bool iswalpha(char16_t c);
bool iswdigit(char16_t c);
bool iswalnum(char16_t c);
bool iswspace(char16_t c);
bool iswupper(char16_t c);
bool iswlower(char16_t c);
bool iswpunct(char16_t c);
char16_t towupper(char16_t c);
char16_t towlower(char16_t c);

// Saturating decimal parsers with the Windows runtime's results: leading white space, an
// optional sign, digits; atoi saturates at the 32-bit limits, atoll/_atoi64 at the 64-bit ones.
int32_t atoi(const char* s);
int64_t atoll(const char* s);
int64_t _atoi64(const char* s);
int32_t _wtoi(const char16_t* s);
int64_t _wtoi64(const char16_t* s);
// strtol-style: base 0, 8, 10 or 16; end receives the first unparsed character.
int64_t strtoll(const char* s, const char** end, int base);
uint64_t strtoull(const char* s, const char** end, int base);
int64_t wcstoll(const char16_t* s, const char16_t** end, int base);
uint64_t wcstoull(const char16_t* s, const char16_t** end, int base);

// Correctly rounded double parsing ('.' is the decimal point, "inf", "infinity", "nan"
// accepted, hexadecimal floats accepted).  end receives the first unparsed character.
double strtod(const char* s, const char** end);
double wcstod(const char16_t* s, const char16_t** end);
double atof(const char* s);
double _wtof(const char16_t* s);

// printf-style formatting into a bounded buffer, always NUL-terminated when capacity > 0.
// Returns the number of characters written without the NUL, or -1 when the output did not
// fit (the buffer then holds the truncated text).
// Conversions: %s (8-bit string for the narrow form, UTF-16 for the wide form), %S (the other
// width), %c, %C, %d, %i, %u, %x, %X, %o, %p, %f, %F, %e, %E, %g, %G, %%; size prefixes
// h, l (32-bit, as on Windows), ll, I64, I32, I (pointer-sized), z; flags - 0 + space #;
// width and precision, also as *.  A null string argument prints "(null)".  Floating point
// prints as glibc does in the C locale (exact decimal expansion, round-half-even), NaN and
// infinity as "nan", "-nan", "inf", "-inf" ("NAN", "INF" for the upper-case conversions).
int snprintf(char* buffer, size_t capacity, const char* format, ...);
int vsnprintf(char* buffer, size_t capacity, const char* format, va_list args);
int swprintf(char16_t* buffer, size_t capacity, const char16_t* format, ...);
int vswprintf(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);

// UTF-16 string helpers.
size_t wcslen(const char16_t* s);
size_t wcsnlen(const char16_t* s, size_t max);
char16_t* wcscpy(char16_t* dest, const char16_t* src);
char16_t* wcsncpy(char16_t* dest, const char16_t* src, size_t count);
char16_t* wcscat(char16_t* dest, const char16_t* src);
int wcscmp(const char16_t* a, const char16_t* b);
int wcsncmp(const char16_t* a, const char16_t* b, size_t count);
int _wcsicmp(const char16_t* a, const char16_t* b);   // ASCII case-insensitive
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);
const char16_t* wcschr(const char16_t* s, char16_t c);
const char16_t* wcsrchr(const char16_t* s, char16_t c);
const char16_t* wcsstr(const char16_t* s, const char16_t* sub);

// 8-bit string helpers with ASCII-only case folding.
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);

} // namespace crt
