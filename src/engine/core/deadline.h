// The end of a time-out on the 32-bit millisecond tick count, shared by the calls that wait in
// retries (a transaction begin, the wait for the next commit in the log).
//
// Contract: a time-out of 0xFFFFFFFF never passes; longer time-outs than 0x7FFFFFFF are clamped
// so that the remaining time never turns negative.  A deadline in the lowest quarter of the
// range has not passed while the tick count is in the highest quarter (it wrapped); one in the
// highest quarter has passed while the tick count is in the lowest (the tick count wrapped).
// A time-out of 0 has passed at once.
#pragma once

#include "platform/winapi.h"

#include <algorithm>
#include <cstdint>

class Deadline {
public:
    static constexpr uint32_t NO_LIMIT = 0xFFFFFFFF;
    static constexpr uint32_t LONGEST_TIMEOUT = 0x7FFFFFFF; // the largest time-out a signed difference holds

    explicit Deadline(uint32_t timeout)
        : unlimited_(timeout == NO_LIMIT), end_(GetTickCount() + std::min(timeout, LONGEST_TIMEOUT)) {}

    bool Passed() const {
        if (unlimited_) return false;
        const uint32_t now = GetTickCount();
        if (now == end_) return true;
        const uint32_t nowQuarter = now >> 30, endQuarter = end_ >> 30;
        if (nowQuarter == 3 && endQuarter == 0) return false;
        if (nowQuarter == 0 && endQuarter == 3) return true;
        return now >= end_;
    }
    DWORD Remaining() const {
        if (unlimited_) return INFINITE;
        const int32_t left = static_cast<int32_t>(end_ - GetTickCount());
        return left > 0 ? static_cast<DWORD>(left) : 0;
    }

private:
    bool unlimited_;
    uint32_t end_;
};
