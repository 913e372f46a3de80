// The smallest forms of the transaction, member-slot and log routines that the control file
// and the database operations call.  The member-slot routines are complete; the log routines
// answer ENGINE_NOT_BUILT wherever a log would have to be read or written.  The transaction
// and log code replaces this file.
#pragma once

#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"

#include <cstdint>
