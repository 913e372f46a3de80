// Stand-in for MetaData::SyncWithTransactionLog (core/txstubs.cpp) until the replay exists; the
// includes below are what its users take from here.
#pragma once

#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"

#include <cstdint>
