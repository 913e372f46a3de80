// libFuzzer target of the date readers and formatters and of the time-zone readers: the date
// parsers under a format from the input, the free-form date reader, the formatters with that format into outputs that end
// before a guard page, zone names from the input, the POSIX TZ string reader (through TZ) and
// the TZif reader (through a file named by TZ).  The first byte chooses the parts.  A crash,
// sanitizer report or failed check (output past its end or unterminated) is a finding.
#include "guarded_text.h"
#include "script/value/date_text.h"
#include "script/value/datetime.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

template <class O> void CheckOutput(const O* out, size_t room) {
    if (room == 0) return;
    size_t n = 0;
    while (n < room && out[n] != 0) ++n;
    Check(n < room);
}

void Formats(const char16_t* format, const char* narrowFormat, const char16_t* zone, uint64_t ticks, size_t room) {
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    GuardedText<char16_t> wide(std::vector<char16_t>(room, u'#').data(), room);
    GuardedText<char> narrow(std::vector<char>(room, '#').data(), room);
    FormatDateTimeW(&time, wide.begin(), room, format, zone);
    CheckOutput(wide.begin(), room);
    FormatDateTimeWideFormat(&time, narrow.begin(), room, format, zone);
    CheckOutput(narrow.begin(), room);
    FormatDateTime(&time, narrow.begin(), room, narrowFormat, zone);
    CheckOutput(narrow.begin(), room);
    FormatDateW(static_cast<uint32_t>(ticks), wide.begin(), room, format);
    CheckOutput(wide.begin(), room);
    FormatDate(static_cast<uint32_t>(ticks), narrow.begin(), room, narrowFormat);
    CheckOutput(narrow.begin(), room);
}

void Zones(const std::string& bytes, int round) {
    // The POSIX TZ reader, then the TZif reader through a file of our own.
    setenv("TZ", bytes.c_str(), 1);
    TIME_ZONE_INFORMATION info;
    GetTimeZoneInformation(&info);
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/quarn_tzif_fuzz_%d_%d", static_cast<int>(getpid()), round % 2);
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        const std::string tz = std::string(":") + path;
        setenv("TZ", tz.c_str(), 1);
        GetTimeZoneInformation(&info);
        std::remove(path);
    }
    unsetenv("TZ");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int round = 0;
    if (size < 9) return 0;
    const uint8_t control = data[0];
    uint64_t ticks = 0;
    std::memcpy(&ticks, data + 1, 8);
    data += 9;
    size -= 9;
    // The rest: a format (UTF-16) and a text, split in the middle.
    const size_t half = size / 2;
    GuardedText<char16_t> format(data, half / 2);
    GuardedText<char> text(data + half, size - half);
    GuardedText<char16_t> wideText(data + half, (size - half) / 2);
    const std::string narrowFormat(reinterpret_cast<const char*>(data), half);
    const size_t room = control % 80;

    uint32_t day = 0;
    SYSTEMTIME fields;
    const char* end;
    const char16_t* wideEnd;
    FILETIME time;
    const char16_t* fmt = control & 0x80 ? nullptr : format.begin();
    ParseDate(text.begin(), fmt, &day);
    ParseDateW(wideText.begin(), fmt, &day);
    ParseDateFields(text.begin(), fmt, &fields, &end);
    Check(end >= text.begin() && end <= text.end());
    ParseDateFieldsW(wideText.begin(), fmt, &fields, &wideEnd);
    Check(wideEnd >= wideText.begin() && wideEnd <= wideText.end());
    ParseDateTime(text.begin(), fmt, &time);
    ParseDateTimeW(wideText.begin(), fmt, &time);
    uint32_t month;
    MatchMonthName(text.begin(), &month);
    // The free-form reader, with and without the NUL as its end.
    ReadDateText(text.begin(), text.end(), control & 1, &day);
    ReadDateTextW(wideText.begin(), wideText.end() + (control & 2 ? 1 : 0), control & 1, &day);

    const char16_t* zone = control & 0x40 ? wideText.begin() : nullptr;
    Formats(fmt, control & 0x80 ? nullptr : narrowFormat.c_str(), zone, ticks % (uint64_t{1} << 63), room);
    SYSTEMTIME rule{};
    std::memcpy(&rule, data, size < sizeof rule ? size : sizeof rule);
    GetZoneTransitionTime(static_cast<uint32_t>(ticks % 40000), &rule, &time);
    if (control & 0x20) Zones(std::string(text.begin(), text.end()), ++round);
    return 0;
}
