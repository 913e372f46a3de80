// "Not built yet" answers of the value members and services that later parts of the
// scripting engine provide (see value_pending.h).  Each is replaced here when its part lands.
#include "script/value/value_pending.h"

#include "script/value/engine_values.h"

TVariable& TVariable::SetStructure(const unsigned char*, unsigned int, TVariable&, const unsigned char**) {
    value::ClearValue(this, true);
    type = NONE;
    return *this;
}

TVariable& TVariable::SetStructure(const char16_t*, unsigned int) {
    value::ClearValue(this, true);
    type = NONE;
    return *this;
}

void ClosePendingResource(ResourceHandle*) {}
