// The day number (days since 1 January 1601) of a calendar date, for the date tests.
#pragma once

#include "platform/winapi.h"
#include "script/value/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>

inline uint32_t DayOf(int year, int month, int day) {
    SYSTEMTIME st{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day), 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return static_cast<uint32_t>(((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / TICKS_PER_DAY);
}
