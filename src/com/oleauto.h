// The automation dates of the COM layer's runtime, in the platform's SYSTEMTIME (the rest of
// the runtime is declared in quarncom.h).
#pragma once

#include "platform/winapi.h"

#include <quarncom.h>

extern "C" {
// Automation dates: days since 30 December 1899, the time as the fraction (for negative
// dates the fraction counts forward from the day as well).
QUARN_COM_API int32_t SystemTimeToVariantTime(const SYSTEMTIME* time, double* date);
QUARN_COM_API int32_t VariantTimeToSystemTime(double date, SYSTEMTIME* time);

}
