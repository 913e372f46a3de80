// Time services: FILETIME/SYSTEMTIME conversions with the Windows limits, local and DOS times,
// the tick count and its wrap, thread and process ids.
#include "platform/testhooks.h"
#include "win_test_support.h"

#include <cstdlib>
#include <pthread.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace wintest;

namespace {

// Splits a 64-bit count into the two DWORDs: the first cast keeps the low 32 bits, the shift moves
// the high ones down. U64 is the inverse.
FILETIME Ft(uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}
// The high half is widened before the shift, since shifting a 32-bit value by 32 would be
// undefined.
uint64_t U64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Takes ints and checks nothing, so tests can build impossible dates such as month 13. wDayOfWeek
// stays 0, whatever the date.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

TEST(WinTime, KnownDatesConvertBothWays) {
    struct Case {
        SYSTEMTIME st;
        int dayOfWeek;
        uint64_t fileTime;
    };
    // File times count 100 ns units from 1601-01-01. 1970 lies 134774 days later: 134774 * 86400 s
    // * 10000000 = 116444736000000000. Since St leaves the weekday 0, the dayOfWeek column can
    // only be met by a conversion that works it out from the date.
    const Case cases[] = {
        {St(1601, 1, 1), 1, 0},
        {St(1970, 1, 1), 4, 116444736000000000ull},
        {St(2000, 2, 29, 12, 34, 56, 789), 2, 125963012967890000ull},
        {St(2024, 12, 31, 23, 59, 59, 999), 2, 133801631999990000ull},
        {St(30827, 12, 31, 23, 59, 59, 999), 5, 9223149887999990000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(U64(ft), c.fileTime);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
    }
    // The last valid FILETIME lies in 30828; from 2^63 on FILETIMEs are invalid.
    SYSTEMTIME st;
    FILETIME last = Ft(0x7FFFFFFFFFFFFFFFull), first = Ft(0x8000000000000000ull);
    EXPECT_TRUE(FileTimeToSystemTime(&last, &st));
    EXPECT_EQ(st.wYear, 30828);
    EXPECT_FALSE(FileTimeToSystemTime(&first, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinTime, InvalidFieldsAreRefused) {
    // Each entry breaks one limit. 30828 is refused in this direction even though
    // FileTimeToSystemTime can return that year.
    const SYSTEMTIME invalid[] = {
        St(1600, 12, 31),   St(30828, 1, 1),       St(2001, 0, 1),           St(2001, 13, 1),
        St(2001, 1, 0),     St(2001, 4, 31),       St(2001, 2, 29),          St(1900, 2, 29),
        St(2001, 1, 1, 24), St(2001, 1, 1, 0, 60), St(2001, 1, 1, 0, 0, 60), St(2001, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : invalid) {
        SCOPED_TRACE(testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour
                                        << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds);
        FILETIME ft = Ft(42);
        // Cleared for each entry, because the entry before left the same error code and would hide
        // a call that sets none.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // 2000 is divisible by 400 and so is a leap year, unlike 1900 in the table above.
    SYSTEMTIME leap = St(2000, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(WinTime, RandomFileTimesRoundTrip) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        // The mask keeps the value below 2^63, where file times are valid. Rounding down to a
        // multiple of 10000 units (1 ms) is needed because SYSTEMTIME holds nothing finer, and the
        // remainder would be lost on the way back.
        const uint64_t value = (random() & 0x7FFFFFFFFFFFFFFFull) / 10000 * 10000;
        FILETIME ft = Ft(value), back;
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        // Values from the last, partial year convert to a SYSTEMTIME but not back.
        if (st.wYear > 30827) continue;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        ASSERT_EQ(U64(back), value);
    }
}

TEST(WinTime, LocalTimeUsesTheProcessTimeZone) {
    const char* old = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `old` only
    // tells an unset variable from an empty one.
    const std::string saved = old != nullptr ? old : "";
    // POSIX offsets are what is added to local time to get UTC, so a zone east of Greenwich has a
    // negative one.
    setenv("TZ", "<+0330>-3:30", 1); // a fixed zone 3.5 hours east of UTC
    tzset();
    FILETIME utc = Ft(133801631999990000ull), local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(U64(local) - U64(utc), 210ull * 60 * 10000000); // 3.5 hours
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(U64(back), U64(utc));
    FILETIME early = Ft(1000), out;
    EXPECT_FALSE(LocalFileTimeToFileTime(&early, &out)); // would fall before 1601
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SYSTEMTIME utcNow, localNow;
    GetSystemTime(&utcNow);
    GetLocalTime(&localNow);
    // Adding a day before the modulo handles a date change between the zones: 22:00 UTC is 01:30
    // local, and 90 - 1320 + 1440 = 210. 211 is accepted too, as the minute may turn between the
    // two clock reads.
    const int minutesApart =
        (localNow.wHour * 60 + localNow.wMinute - utcNow.wHour * 60 - utcNow.wMinute + 1440) % 1440;
    EXPECT_TRUE(minutesApart == 210 || minutesApart == 211) << minutesApart;
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(WinTime, DosDatesCoverTheFatRange) {
    struct Case {
        SYSTEMTIME st;
        bool valid;
        WORD date, time;
    };
    // A DOS date packs year - 1980, month and day from bits 9, 5 and 0; a time packs hour, minute
    // and halved seconds from bits 11, 5 and 0. Thus 31 s is stored as 15 and 59 s as 29.
    const Case cases[] = {
        {St(1980, 1, 1), true, 0x0021, 0x0000},
        {St(2107, 12, 31, 23, 59, 59), true, static_cast<WORD>((127 << 9) | (12 << 5) | 31),
         static_cast<WORD>((23 << 11) | (59 << 5) | 29)},
        {St(2024, 6, 15, 13, 45, 31, 999), true, static_cast<WORD>((44 << 9) | (6 << 5) | 15),
         static_cast<WORD>((13 << 11) | (45 << 5) | 15)},
        {St(1979, 12, 31, 23, 59, 58), false, 0, 0},
        {St(2108, 1, 1), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        WORD date = 0, time = 0;
        EXPECT_EQ(FileTimeToDosDateTime(&ft, &date, &time), c.valid ? TRUE : FALSE);
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            continue;
        }
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
        FILETIME back;
        ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
        SYSTEMTIME st;
        FileTimeToSystemTime(&back, &st);
        // Odd seconds are cut, not rounded up: 31.999 s comes back as 30.
        EXPECT_EQ(st.wSecond, c.st.wSecond / 2 * 2); // two-second resolution
        EXPECT_EQ(st.wMinute, c.st.wMinute);
        EXPECT_EQ(st.wMilliseconds, 0);
    }
    // With year bits 0 these fall in 1980, a leap year, yet February 30 is still out of range.
    const WORD badDates[] = {0x0000 /* month 0 */, 0x01A1 /* month 13 */, 0x0020 /* day 0 */,
                             0x005E /* Feb 30 */};
    for (WORD date : badDates) {
        FILETIME ft;
        EXPECT_FALSE(DosDateTimeToFileTime(date, 0, &ft)) << date;
    }
    FILETIME ft;
    // The seconds field holds 30, which doubled is 60. The hour below is 24, which its five bits
    // can also hold.
    EXPECT_FALSE(DosDateTimeToFileTime(0x0021, 0x001E, &ft)); // 60 seconds
    EXPECT_FALSE(DosDateTimeToFileTime(0x0021, 24 << 11, &ft));
}

TEST(WinTime, TickCountWrapsAtThirtyTwoBits) {
    DWORD before = 0;
    do { // again when this thread was held up past the wrap before its first reading
        const DWORD now = GetTickCount();
        // With no offset yet in force and now = 1000, the count moves to 0xFFFFFFFA.
        platform_test::SetTickOffset(0xFFFFFFFFu - now - 5); // 5 ms before the wrap
        before = GetTickCount();
    } while (before < 0x80000000u);
    // Longer than the few milliseconds left, so the second reading falls past the wrap.
    Sleep(20);
    const DWORD after = GetTickCount();
    // The offset would otherwise still shift tick counts read later in this process.
    platform_test::SetTickOffset(0);
    EXPECT_GE(before, 0xFFFFFF00u);
    EXPECT_LT(after, before); // wrapped
    // Unsigned subtraction gives the elapsed time across the wrap: 0x0000000F - 0xFFFFFFFA = 21.
    EXPECT_GE(static_cast<DWORD>(after - before), 20u);
}

TEST(WinTime, ThreadAndProcessIdentities) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = mine;
    // The join makes `other` readable without a race. This thread is still alive, so its id cannot
    // have been reused.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    Sleep(0); // yields and returns
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&now, &st));
    EXPECT_GE(st.wYear, 2024);
}

} // namespace

TEST(WinTime, ThreadStackLimitsHoldTheThreadsLocals) {
    // The main thread and a thread of a chosen size: the bounds enclose a local of the thread,
    // and the second thread's span is the size it was given (rounded to pages at most).
    for (size_t size : {size_t{0}, size_t{1} << 20}) {
        ULONG_PTR low = 0, high = 0;
        uintptr_t local = 0;
        // Runs on the thread under test and leaves its results in the captured variables. The
        // address of `here` is kept as an integer for comparison and is not dereferenced.
        auto probe = [&] {
            int here = 0;
            local = reinterpret_cast<uintptr_t>(&here);
            GetCurrentThreadStackLimits(&low, &high);
        };
        if (size == 0) {
            probe();
        } else {
            pthread_attr_t attr;
            ASSERT_EQ(pthread_attr_init(&attr), 0);
            ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
            pthread_t thread;
            // pthread_create needs a plain function pointer, which a lambda with captures cannot
            // become. This one captures nothing and gets `probe` through the void pointer.
            ASSERT_EQ(pthread_create(&thread, &attr, [](void* p) -> void* {
                          (*static_cast<decltype(probe)*>(p))();
                          return nullptr;
                      }, &probe), 0);
            // `probe` and the variables it fills live in this frame, so the thread must end before
            // they are read or go out of scope.
            pthread_join(thread, nullptr);
            pthread_attr_destroy(&attr);
        }
        ASSERT_NE(low, 0u);
        EXPECT_LT(low, local);
        EXPECT_LT(local, high);
        if (size) {
            EXPECT_GE(high - low, size);
            // Allows less than 64 KiB above the request: for 1048576 bytes, a span of at most
            // 1114111.
            EXPECT_LT(high - low, size + (size_t{64} << 10));
        }
    }
}
