// Every source of the scripting engine includes the public header through this wrapper, so that
// the exported classes keep default visibility while the library is built with hidden visibility.
#pragma once

#pragma GCC visibility push(default)
#include "wendal.h"
#pragma GCC visibility pop
