// Every source of the archive library includes the public header through this wrapper, so that
// the exported class keeps default visibility while the library is built with hidden visibility.
#pragma once

#pragma GCC visibility push(default)
#include "packwell.h"
#pragma GCC visibility pop
