// The run timings of the script window's status text: "%dms" up to 2000 ms, "%.1fs" up to
// 180000 ms, "%.1fm" above that.
#pragma once

#include <cstdint>
#include <string>

std::u16string FormatDuration(uint32_t milliseconds);
// "Compile: %s; Execute: %s; Display: %s;" after a successful run (display given), or
// "Compile: %s; Execute: %s;" after a failed one (display negative); at most 127 characters.
std::u16string FormatRunTimings(uint32_t compile, uint32_t execute, int64_t display);
