// Making the entries of a folder durable (Linux extension of the Windows-API subset): after a
// file is created, renamed or deleted, its folder is flushed so that the change survives a
// crash of the machine (Windows journals such changes itself).
#pragma once

#include "platform/winapi.h"

// Flushes the folder's own data (its list of entries).  FALSE with the last error set when the
// folder cannot be opened or flushed.
BOOL FlushFolderW(LPCWSTR folder);
