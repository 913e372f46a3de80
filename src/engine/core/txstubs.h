// Stand-ins for the log routines that the control file, the begin and the commit call; they
// answer ENGINE_NOT_BUILT wherever a log would have to be read or written.  The log code
// replaces this file.
#pragma once

#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"

#include <cstdint>
