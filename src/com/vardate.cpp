// Automation dates (see vardate.h).
#include "com/oleauto.h"
#include "com/vardate.h"

#include "platform/civil.h"

#include <cmath>

namespace vardate {

// The month is checked before it indexes kDays. The leap rule adds a day to February alone: 1900
// gives 28 days, 2000 gives 29.
bool ValidCivil(int64_t y, unsigned m, unsigned d) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    unsigned limit = kDays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
    return d <= limit;
}

bool MakeDate(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms, double* out) {
    if (!ValidCivil(y, mo, d) || h > 23 || mi > 59 || s > 59 || ms > 999)
        return false;
    // Below day 0 the time moves the value away from zero, so the whole part stays the civil day:
    // 29 December 1899, 06:00 is day -1 with fraction 0.25 and becomes -1.25, not -0.75.
    double day = static_cast<double>(DaysFromCivil(y, mo, d) - kDateEpochDays);
    double fraction = (h * 3600.0 + mi * 60.0 + s + ms / 1000.0) / 86400.0;
    *out = day < 0 ? day - fraction : day + fraction;
    return true;
}

bool SplitDate(double date, int64_t* y, unsigned* mo, unsigned* d, unsigned* h, unsigned* mi, unsigned* s) {
    // Written as a negated test so that a NaN is refused too. The lower bound is a day below
    // kMinDate because times on the first day lie beneath it: 18:00 is -657434.75.
    if (!(date > kMinDate - 1 && date < kMaxDate))
        return false;
    double day = std::trunc(date);
    double fraction = std::fabs(date - day);
    int64_t seconds = std::llround(fraction * 86400.0);
    int64_t dayNumber = static_cast<int64_t>(day);
    if (seconds >= 86400) { // rounding reached the next day, away from the day 0 line
        seconds -= 86400;
        dayNumber += date < 0 ? -1 : 1;
    }
    CivilFromDays(dayNumber + kDateEpochDays, y, mo, d);
    *h = static_cast<unsigned>(seconds / 3600);
    *mi = static_cast<unsigned>(seconds / 60 % 60);
    *s = static_cast<unsigned>(seconds % 60);
    // Rounding can carry the last day into the year 10000, which is refused here, after the
    // outputs were written.
    return ValidCivil(*y, *mo, *d);
}

} // namespace vardate

int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* date) {
    if (!time || !date)
        return 0;
    const bool made =
        vardate::MakeDate(time->wYear, time->wMonth, time->wDay, time->wHour, time->wMinute, time->wSecond, 0, date);
    return made ? 1 : 0;
}

int32_t VariantTimeToSystemTime(double date, SYSTEMTIME* time) {
    int64_t y;
    unsigned mo, d, h, mi, s;
    // A refused date leaves *time untouched.
    if (!time || !vardate::SplitDate(date, &y, &mo, &d, &h, &mi, &s))
        return 0;
    int64_t days = DaysFromCivil(y, mo, d);
    time->wYear = static_cast<uint16_t>(y);
    time->wMonth = static_cast<uint16_t>(mo);
    time->wDay = static_cast<uint16_t>(d);
    // The remainder is between -6 and 6, so adding 11 keeps the sum positive: day -1 gives 10 % 7
    // = 3, a Wednesday.
    time->wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    time->wHour = static_cast<uint16_t>(h);
    time->wMinute = static_cast<uint16_t>(mi);
    time->wSecond = static_cast<uint16_t>(s);
    time->wMilliseconds = 0;
    return 1;
}
