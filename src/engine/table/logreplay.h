// Log synchronisation and replay at the table layer: a transaction's committed, unapplied
// blocks are found in the log and their entries applied to the tables (table changes through
// the table list, table data through the table files and indexes), or its incomplete work is
// rolled back.
//
// Contract: replay is idempotent, every effect already in place is left alone, so a block may
// be replayed again after a crash; the entries of a block are all checked before any is
// applied.
#pragma once

#include "core/metadata.h"

#include <cstdint>

class Table;
struct ControlFileHeader;
struct LogBlockHeader_tag;

// Brings the tables up to date with the committed, unapplied blocks of a transaction (range:
// 32 or its member slot).
uint64_t SyncWithTransactionLog(MetaData* md, Table* root, uint32_t transaction, uint64_t range,
                                const ControlFileHeader* header);
// Replays the entries of a complete block: every entry is checked first (69 with nothing
// applied), each effect already in place is left alone.  startup: the caller excludes every
// other process (no database mutex waits, no memory-file check).  The bare 71 when the block
// has no entry or nothing was applied.
uint64_t ReplayLogBlock(MetaData* md, Table** root, HANDLE logFile, const LogBlockHeader_tag& head,
                        uint64_t blockOffset, bool startup);
