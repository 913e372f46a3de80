// The format codes of the value conversions: the public ones of TVariable::Format (the script
// language knows them as constants of the same names), named here inside namespace value.  A
// code that a conversion does not use selects its plain result.
#pragma once

#include "script/value/wendal_export.h" // first: the exported classes keep default visibility

namespace value {

using enum TVariable::Format;

} // namespace value
