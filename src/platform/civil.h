// The proleptic Gregorian calendar as day numbers (Linux extension of the Windows-API
// subset, shared by the time services and the automation dates).
#pragma once

#include <cstdint>

// Days since 1970-01-01 of a civil date (month 1-12, day 1-31), and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);
