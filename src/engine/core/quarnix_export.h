// Every engine source includes the public header through this wrapper, so that the exported
// class keeps default visibility while the library is built with hidden visibility.
#pragma once

#pragma GCC visibility push(default)
#include "quarnix.h"
#pragma GCC visibility pop
