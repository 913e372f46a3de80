// Every engine source includes the public headers through this wrapper, so that the exported
// classes keep default visibility while the library is built with hidden visibility.
#pragma once

#pragma GCC visibility push(default)
#include "quarnix.h"
#include "quarnixrecord.h"
#pragma GCC visibility pop
