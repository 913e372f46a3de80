// Automation dates and their civil parts, for the COM runtime's coercions and for the
// automation server's value conversion (with SystemTimeToVariantTime and
// VariantTimeToSystemTime, declared in oleauto.h).  An automation date counts days since
// 30 December 1899, the time of day as the fraction (for negative dates the fraction counts
// forward from the day as well), from 1 January 100 to 31 December 9999.
//
// Stateless: the file is compiled into the runtime library and into the server framework
// alike, hidden in both, so that neither library exports it.
#pragma once

#include <cstdint>

namespace vardate {

// Day number of 30 December 1899 counted from 1 January 1970.
constexpr int64_t kDateEpochDays = -25569;
// The first and one past the last day of the automation dates.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;

// Whether the civil date lies within the automation dates and exists.
bool ValidCivil(int64_t y, unsigned m, unsigned d);
// Builds a date from its parts; false when a part is out of range.
bool MakeDate(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms, double* out);
// Splits a date into civil parts, rounded to the second; false outside the automation dates.
bool SplitDate(double date, int64_t* y, unsigned* mo, unsigned* d, unsigned* h, unsigned* mi, unsigned* s);

} // namespace vardate
