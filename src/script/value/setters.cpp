// Setters and handle access of the script value: a date, a UTC time or an operating-system
// handle in one call, and the raw handle / reference target.  A setter ends the previous kind as
// a change of kind does (a structure's elements destroyed, the heap buffer kept); an
// operating-system handle or a script-class instance counted in an engine's registries is not
// released here (the engine releases first).
#include "script/value/datetime.h"
#include "script/value/references.h"
#include "script/value/value_ops.h"

#include "platform/winapi.h"

using namespace value;

namespace {
uint64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
} // namespace

TVariable& TVariable::SetDate(unsigned int day) {
    BecomeKind(this, DATE);
    value.bits = day;
    return *this;
}

TVariable& TVariable::SetDate(const char16_t* text, const char16_t* format) {
    BecomeKind(this, DATE);
    uint32_t day = value.day;
    if (text) ParseDateW(text, format, &day);
    value.bits = day;
    return *this;
}

TVariable& TVariable::SetDate() {
    const uint64_t now = Now();
    FILETIME utc{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
    FILETIME local;
    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
    const uint64_t ticks = (static_cast<uint64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
    return SetDate(static_cast<unsigned int>(ticks / TICKS_PER_DAY));
}

TVariable& TVariable::SetUTCTime(FILETIME time) {
    BecomeKind(this, UTC_TIME);
    value.bits = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return *this;
}

TVariable& TVariable::SetUTCTime() {
    BecomeKind(this, UTC_TIME);
    value.bits = Now();
    return *this;
}

TVariable& TVariable::SetOSHandle(void* handle) {
    BecomeKind(this, OS_HANDLE);
    value.pointer = handle;
    return *this;
}

void* TVariable::Handle() const {
    return type == OS_HANDLE ? value.pointer : nullptr;
}

TVariable* TVariable::Reference() const {
    return type == REFERENCE ? LiveReferent(this) : nullptr;
}
