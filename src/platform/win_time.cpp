// Sleeping, tick counts, thread and process ids, the thread's stack bounds, and the Windows time conversions.
//
// FILETIME counts 100 ns intervals since 1601-01-01 UTC; values from 2^63 on are invalid.
// SYSTEMTIME holds years 1601-30827.  Local times use the process's time zone (TZ) with the
// offset from UTC in force now, as FileTimeToLocalFileTime does on Windows.  DOS (FAT) dates
// hold years 1980-2107 with a 2-second resolution.
#include "platform/win_internal.h"
#include "platform/civil.h"

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

// The civil calendar (see civil.h): era-based conversion.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years run from March to February here, so a leap day is the last day of its year: 2000-02-29
    // counts in year 1999.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are moved down first: year -1 gives era
    // -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 counts the days before month m, with March as 0: April gives 31, May 61.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01, so 1970-01-01 returns 0.
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. On the era's last day, 146096, the sum is
    // 145999 and gives year 399; without the last term it would give 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil: day 31 gives month 1 (April), and the day then
    // comes out as 1.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

namespace winimpl {

std::atomic<uint32_t> tickOffset{0};
// A FILETIME value that replaces the real-time clock in GetSystemTimeAsFileTime; 0 means no
// override.
std::atomic<uint64_t> clockOverride{0};

namespace {

constexpr uint64_t ticksPerSecond = 10000000;         // FILETIME units per second
constexpr int64_t unixEpochSeconds = 11644473600;     // seconds from 1601-01-01 to 1970-01-01
constexpr int64_t unixEpochDays = 134774;             // days from 1601-01-01 to 1970-01-01
constexpr uint64_t fileTimeLimit = uint64_t{1} << 63; // first invalid FILETIME

uint64_t ToU64(const FILETIME& time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FromU64(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}


bool IsLeap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1-12, since it indexes the table; SystemTimeToFileTime tests it before
// calling.
unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// The offset of local time from UTC in force now, in seconds.
int64_t CurrentUtcOffset() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

bool ShiftFileTime(const FILETIME* in, FILETIME* out, int64_t seconds) {
    if (in == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t value = ToU64(*in);
    // The sum is signed so that a result before 1601 shows as negative: value 0 shifted by -3600
    // seconds gives -36000000000.
    const int64_t shifted = static_cast<int64_t>(value) + seconds * static_cast<int64_t>(ticksPerSecond);
    if (value >= fileTimeLimit || shifted < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *out = FromU64(static_cast<uint64_t>(shifted));
    return TRUE;
}

} // namespace

FILETIME FileTimeFromTimespec(const struct timespec& time) {
    const int64_t seconds = static_cast<int64_t>(time.tv_sec) + unixEpochSeconds;
    // Times before 1601 become 0; the test must precede the unsigned cast, which would turn them
    // into huge values.
    if (seconds < 0) return FromU64(0);
    return FromU64(static_cast<uint64_t>(seconds) * ticksPerSecond +
                   static_cast<uint64_t>(time.tv_nsec) / 100);
}

bool TimespecFromFileTime(const FILETIME& time, struct timespec* out) {
    const uint64_t value = ToU64(time);
    if (value >= fileTimeLimit) return false;
    // Subtracts as signed, so times before 1970 get a negative tv_sec while tv_nsec stays
    // non-negative: value 5 gives -11644473600 s and 500 ns.
    out->tv_sec = static_cast<time_t>(static_cast<int64_t>(value / ticksPerSecond) - unixEpochSeconds);
    out->tv_nsec = static_cast<long>(value % ticksPerSecond) * 100;
    return true;
}

} // namespace winimpl

using namespace winimpl;

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // pause returns after each handled signal, so only the loop makes the wait endless.
        for (;;) pause();
    }
    struct timespec rest = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000};
    // An interrupted nanosleep stores the time left in rest, so the next round sleeps only the
    // remainder; any other error ends the wait.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    // The count wraps to 0 after 2^32 ms, about 49.7 days, so intervals must be taken as unsigned
    // 32-bit differences.
    return static_cast<DWORD>(ms + tickOffset.load(std::memory_order_relaxed));
}

DWORD GetCurrentThreadId() {
    thread_local DWORD id = static_cast<DWORD>(gettid());
    return id;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit) {
    // The bounds of a thread's stack do not change while it runs: asked once per thread.
    thread_local ULONG_PTR low = 0, high = 0;
    thread_local bool known = false;
    if (!known) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0 && base) {
                low = reinterpret_cast<ULONG_PTR>(base);
                high = low + size;
            }
            pthread_attr_destroy(&attr);
        }
        // Set after a failure too: the bounds then stay 0 for this thread and the query is not
        // repeated.
        known = true;
    }
    *lowLimit = low;
    *highLimit = high;
}

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
    if (const uint64_t fixed = winimpl::clockOverride.load(std::memory_order_relaxed)) {
        *fileTime = FromU64(fixed);
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *fileTime = FileTimeFromTimespec(now);
}

void GetSystemTime(SYSTEMTIME* systemTime) {
    FILETIME now;
    // Reading the time through this call makes clockOverride apply here as well.
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, systemTime);
}

void GetLocalTime(SYSTEMTIME* systemTime) {
    FILETIME now, local;
    GetSystemTimeAsFileTime(&now);
    struct timespec ts = {};
    // If the value is out of range, ts keeps its zeros and the offset is looked up for 1970-01-01.
    TimespecFromFileTime(now, &ts);
    struct tm tm;
    const time_t seconds = ts.tv_sec;
    // The offset belongs to the moment being reported, which may be an override, unlike
    // CurrentUtcOffset, which asks the real clock.
    int64_t offset = localtime_r(&seconds, &tm) != nullptr ? tm.tm_gmtoff : 0;
    // When the shifted time would fall before 1601, the unshifted UTC time is reported instead.
    if (!ShiftFileTime(&now, &local, offset)) local = now;
    FileTimeToSystemTime(&local, systemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr || ToU64(*fileTime) >= fileTimeLimit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t value = ToU64(*fileTime);
    const uint64_t seconds = value / ticksPerSecond;
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
    int64_t year;
    unsigned month, day;
    CivilFromDays(days - unixEpochDays, &year, &month, &day);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    // Sunday is 0. For 1970-01-01, days is 134774 and 134775 % 7 gives 4, a Thursday.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
    systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
    // Units below a millisecond are dropped, so converting back can give a slightly earlier
    // FILETIME.
    systemTime->wMilliseconds = static_cast<WORD>(value % ticksPerSecond / 10000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *systemTime;
    // wDayOfWeek is not checked or used. A leap second (wSecond 60) is refused.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + unixEpochDays;
    const uint64_t seconds =
        static_cast<uint64_t>(days) * 86400 + st.wHour * 3600u + st.wMinute * 60u + st.wSecond;
    *fileTime = FromU64(seconds * ticksPerSecond + st.wMilliseconds * 10000ull);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
    return ShiftFileTime(fileTime, localFileTime, CurrentUtcOffset());
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
    // Subtracts the same current offset that FileTimeToLocalFileTime adds, so a round trip
    // restores the value while that offset stays unchanged.
    return ShiftFileTime(localFileTime, fileTime, -CurrentUtcOffset());
}

BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* fatDate, WORD* fatTime) {
    SYSTEMTIME st;
    // The order matters: st.wYear may be read only after FileTimeToSystemTime has succeeded and
    // filled st. That call also rejects a null fileTime.
    if (fatDate == nullptr || fatTime == nullptr || !FileTimeToSystemTime(fileTime, &st) || st.wYear < 1980 ||
        st.wYear > 2107) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fatDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
    *fatTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
    // Example: 2000-02-29 13:45:31 packs to date 20 << 9 | 2 << 5 | 29 = 10333 and time 13 << 11 |
    // 45 << 5 | 15 = 28079; the odd second is lost.
    return TRUE;
}

BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, FILETIME* fileTime) {
    SYSTEMTIME st = {};
    // Seven bits hold 0-127, hence the years 1980-2107.
    st.wYear = static_cast<WORD>(1980 + (fatDate >> 9));
    st.wMonth = static_cast<WORD>((fatDate >> 5) & 0x0F);
    st.wDay = static_cast<WORD>(fatDate & 0x1F);
    st.wHour = static_cast<WORD>(fatTime >> 11);
    st.wMinute = static_cast<WORD>((fatTime >> 5) & 0x3F);
    // The five-bit field can hold 30 or 31, which become 60 or 62 seconds and are refused below.
    st.wSecond = static_cast<WORD>((fatTime & 0x1F) * 2);
    // Validation is left to this call: a fatDate of 0 has month 0 and fails with
    // ERROR_INVALID_PARAMETER.
    return SystemTimeToFileTime(&st, fileTime);
}
