// "Not built yet" answers of the value members and services that later parts of the
// scripting engine provide (see value_pending.h).  Each is replaced here when its part lands.
#include "script/value/value_pending.h"

#include "script/value/engine_values.h"

void ClosePendingResource(ResourceHandle*) {}
