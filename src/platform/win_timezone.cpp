// Time-zone information from the system's tz database.
//
// A zone's annual rule is the POSIX TZ string in the footer of its TZif file (version 2 and
// later); it is turned into the Windows record: Bias = the standard offset in minutes west of
// UTC, StandardBias 0, DaylightBias = the daylight offset minus the standard one, DaylightDate
// = the rule that starts daylight time, StandardDate = the rule that ends it (month, day of week,
// occurrence 1-5 in wDay, hour and minute of the local time).  Rule times outside 0:00-23:59
// (a few zones switch at -1:00 or 25:00) are clamped into the day.  Julian-day rules (Jn, n) do
// not exist in today's database and read as no daylight time.
//
// The process's zone follows TZ (":file", a zone name or a POSIX string), else /etc/localtime.
// Named zones are looked up as Windows names through the generated table, then as IANA names
// of the characters A-Z a-z 0-9 _ + - / without "..", under the zoneinfo root only.  Results
// are cached per name (and per TZ value for the process's zone).
#include "platform/crt.h"
#include "platform/win_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kZoneRoot = "/usr/share/zoneinfo";
constexpr size_t kMaxZoneFile = 1 << 20;

struct WindowsZone {
    const char16_t* windowsName;
    const char* ianaName;
};
const WindowsZone kWindowsZones[] = {
#include "platform/windows_zones.inc"
};

// ---- POSIX TZ strings --------------------------------------------------------------------

struct Cursor {
    const char* p;
    const char* end;
    bool AtEnd() const { return p >= end; }
    char Peek() const { return p < end ? *p : 0; }
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool ParseNumber(Cursor* c, int* value, int maxDigits) {
    if (!IsDigit(c->Peek())) return false;
    int v = 0;
    for (int n = 0; n < maxDigits && IsDigit(c->Peek()); ++n) v = v * 10 + (*c->p++ - '0');
    *value = v;
    return true;
}

// A zone abbreviation: three or more letters, or <...>.
bool ParseName(Cursor* c) {
    if (c->Peek() == '<') {
        while (!c->AtEnd() && *c->p != '>') ++c->p;
        if (c->AtEnd()) return false;
        ++c->p;
        return true;
    }
    const char* start = c->p;
    while (IsAlpha(c->Peek())) ++c->p;
    return c->p - start >= 3;
}

// [+-]hh[:mm[:ss]] in seconds.
bool ParseTime(Cursor* c, int* seconds) {
    int sign = 1;
    if (c->Peek() == '+' || c->Peek() == '-') sign = *c->p++ == '-' ? -1 : 1;
    int h, m = 0, s = 0;
    if (!ParseNumber(c, &h, 3)) return false;
    if (c->Peek() == ':') {
        ++c->p;
        if (!ParseNumber(c, &m, 2)) return false;
        if (c->Peek() == ':') {
            ++c->p;
            if (!ParseNumber(c, &s, 2)) return false;
        }
    }
    *seconds = sign * (h * 3600 + m * 60 + s);
    return true;
}

// Mm.w.d[/time] into a Windows transition rule; false for other forms.
bool ParseRule(Cursor* c, SYSTEMTIME* rule, bool* supported) {
    *rule = SYSTEMTIME{};
    int seconds = 2 * 3600;
    if (c->Peek() == 'M') {
        ++c->p;
        int month, week, day;
        if (!ParseNumber(c, &month, 2) || c->Peek() != '.') return false;
        ++c->p;
        if (!ParseNumber(c, &week, 1) || c->Peek() != '.') return false;
        ++c->p;
        if (!ParseNumber(c, &day, 1)) return false;
        if (month < 1 || month > 12 || week < 1 || week > 5 || day > 6) return false;
        rule->wMonth = static_cast<WORD>(month);
        rule->wDay = static_cast<WORD>(week);
        rule->wDayOfWeek = static_cast<WORD>(day);
    } else {
        int ignored;
        if (c->Peek() == 'J') ++c->p;
        if (!ParseNumber(c, &ignored, 3)) return false;
        *supported = false;
    }
    if (c->Peek() == '/' && (++c->p, !ParseTime(c, &seconds))) return false;
    if (seconds < 0) seconds = 0;
    if (seconds > 86399) seconds = 86399;
    rule->wHour = static_cast<WORD>(seconds / 3600);
    rule->wMinute = static_cast<WORD>(seconds / 60 % 60);
    return true;
}

bool ParsePosixZone(std::string_view text, REG_TZI_FORMAT* out) {
    Cursor c{text.data(), text.data() + text.size()};
    int stdOffset, dstOffset;
    if (!ParseName(&c) || !ParseTime(&c, &stdOffset)) return false;
    REG_TZI_FORMAT rule{};
    rule.Bias = stdOffset / 60;
    if (c.AtEnd()) {
        *out = rule;
        return true;
    }
    if (!ParseName(&c)) return false;
    dstOffset = stdOffset - 3600;
    if (!c.AtEnd() && c.Peek() != ',' && !ParseTime(&c, &dstOffset)) return false;
    rule.DaylightBias = (dstOffset - stdOffset) / 60;
    bool supported = true;
    if (c.AtEnd()) {
        // No rule: the United States' rule, as the C library assumes.
        rule.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
        rule.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
    } else {
        if (c.Peek() != ',') return false;
        ++c.p;
        if (!ParseRule(&c, &rule.DaylightDate, &supported) || c.Peek() != ',') return false;
        ++c.p;
        if (!ParseRule(&c, &rule.StandardDate, &supported) || !c.AtEnd()) return false;
    }
    if (!supported) {
        rule.DaylightBias = 0;
        rule.DaylightDate = rule.StandardDate = SYSTEMTIME{};
    }
    *out = rule;
    return true;
}

// ---- TZif files --------------------------------------------------------------------------

uint32_t BigEndian32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The footer TZ string of a TZif image; nothing for version 1 files or damaged images.
std::optional<std::string> TzifFooter(const std::string& image) {
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    const size_t size = image.size();
    const auto blockSize = [&](size_t at, size_t timeSize, size_t* total) {
        if (at + 44 > size || std::memcmp(data + at, "TZif", 4) != 0) return false;
        const uint64_t isut = BigEndian32(data + at + 20), isstd = BigEndian32(data + at + 24),
                       leap = BigEndian32(data + at + 28), time = BigEndian32(data + at + 32),
                       type = BigEndian32(data + at + 36), chars = BigEndian32(data + at + 40);
        *total = 44 + time * timeSize + time + type * 6 + chars + leap * (timeSize + 4) + isstd + isut;
        return true;
    };
    size_t first, second;
    if (!blockSize(0, 4, &first) || data[4] < '2') return std::nullopt;
    if (first > size || !blockSize(first, 8, &second) || first + second >= size) return std::nullopt;
    const size_t at = first + second;
    if (data[at] != '\n') return std::nullopt;
    const void* nl = std::memchr(data + at + 1, '\n', size - at - 1);
    if (nl == nullptr) return std::nullopt;
    return std::string(image, at + 1, static_cast<const unsigned char*>(nl) - (data + at + 1));
}

// Reads a whole file: 0, or the Windows error.
DWORD ReadSmallFile(const std::string& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : winimpl::ErrorFromErrno(errno);
    out->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const DWORD e = winimpl::ErrorFromErrno(errno);
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out->append(buffer, static_cast<size_t>(n));
        if (out->size() > kMaxZoneFile) break;
    }
    ::close(fd);
    return 0;
}

// The rule of a TZif file: 0, ERROR_FILE_NOT_FOUND, or ERROR_INVALID_DATA for a file that is
// no TZif file with a readable rule.
DWORD RuleFromFile(const std::string& path, REG_TZI_FORMAT* rule) {
    std::string image;
    if (const DWORD e = ReadSmallFile(path, &image)) return e;
    const std::optional<std::string> footer = TzifFooter(image);
    if (!footer) return ERROR_INVALID_DATA;
    return ParsePosixZone(*footer, rule) ? 0 : ERROR_INVALID_DATA;
}

// An IANA name that stays under the zoneinfo root.
bool IsSafeZoneName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
    for (const char c : name)
        if (!(IsAlpha(c) || IsDigit(c) || c == '_' || c == '+' || c == '-' || c == '/')) return false;
    return true;
}

std::string ZoneRoot() {
    return kZoneRoot;
}

// The rule of a named zone (Windows or IANA name): 0 or the Windows error (2 when unknown).
DWORD LookUpNamedRule(const char16_t* name, REG_TZI_FORMAT* rule) {
    std::string iana;
    for (const WindowsZone& z : kWindowsZones) {
        if (crt::_wcsicmp(z.windowsName, name) == 0) {
            iana = z.ianaName;
            break;
        }
    }
    if (iana.empty()) {
        for (const char16_t* p = name; *p; ++p) {
            if (*p > 0x7F) return ERROR_FILE_NOT_FOUND;
            iana += static_cast<char>(*p);
        }
        if (!IsSafeZoneName(iana)) return ERROR_FILE_NOT_FOUND;
    }
    const DWORD e = RuleFromFile(ZoneRoot() + "/" + iana, rule);
    return e == ERROR_INVALID_DATA || e == ERROR_ACCESS_DENIED ? ERROR_FILE_NOT_FOUND : e;
}

// The process's own rule from TZ or /etc/localtime; UTC when neither gives one, as the C
// library does.
REG_TZI_FORMAT OwnRule(const char* tz) {
    REG_TZI_FORMAT rule{};
    if (tz == nullptr) {
        if (RuleFromFile("/etc/localtime", &rule) != 0) rule = REG_TZI_FORMAT{};
        return rule;
    }
    std::string_view value(tz);
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty()) return rule;
    if (value.front() == '/') {
        if (RuleFromFile(std::string(value), &rule) == 0) return rule;
    } else if (IsSafeZoneName(value) && RuleFromFile(ZoneRoot() + "/" + std::string(value), &rule) == 0) {
        return rule;
    }
    if (!ParsePosixZone(value, &rule)) rule = REG_TZI_FORMAT{};
    return rule;
}

std::mutex cacheLock;
std::map<std::u16string, std::pair<DWORD, REG_TZI_FORMAT>> namedCache;
std::optional<std::string> ownKey; // the TZ value the own rule was read for ("\1" = unset)
REG_TZI_FORMAT ownRule;

} // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    const char* tz = std::getenv("TZ");
    const std::string key = tz ? tz : "\1";
    REG_TZI_FORMAT rule;
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        if (!ownKey || *ownKey != key) {
            ownRule = OwnRule(tz);
            ownKey = key;
        }
        rule = ownRule;
    }
    *info = TIME_ZONE_INFORMATION{};
    info->Bias = rule.Bias;
    info->StandardBias = rule.StandardBias;
    info->DaylightBias = rule.DaylightBias;
    info->StandardDate = rule.StandardDate;
    info->DaylightDate = rule.DaylightDate;
    return rule.StandardDate.wMonth == 0 ? TIME_ZONE_ID_UNKNOWN : TIME_ZONE_ID_STANDARD;
}

DWORD QueryTimeZoneRule(LPCWSTR name, REG_TZI_FORMAT* rule) {
    if (name == nullptr || rule == nullptr) return ERROR_INVALID_PARAMETER;
    const std::u16string key(name);
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        const auto it = namedCache.find(key);
        if (it != namedCache.end()) {
            if (it->second.first == 0) *rule = it->second.second;
            return it->second.first;
        }
    }
    REG_TZI_FORMAT found{};
    const DWORD e = LookUpNamedRule(name, &found);
    if (e == 0 || e == ERROR_FILE_NOT_FOUND) {
        std::lock_guard<std::mutex> guard(cacheLock);
        if (namedCache.size() > 1024) namedCache.clear();
        namedCache.emplace(key, std::make_pair(e, found));
    }
    if (e == 0) *rule = found;
    return e;
}
