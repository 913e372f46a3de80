// Stand-in for the log synchronisation of a dead member: it rolls back a member without a
// block to replay and answers ENGINE_NOT_BUILT when a block may have to be replayed.
#include "core/txstubs.h"
#include "table/logfile.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/table.h"

#include <cstring>
#include <string>

uint64_t MetaData::SyncWithTransactionLog(Table* root, uint32_t transaction, uint64_t range,
                                          const ControlFileHeader* header) {
    // A block that may still have to be replayed: the dead member's newest block in the log
    // while its commit mark is set (cyclical logging) or while the block is in the single log.
    ControlFileHeader current{};
    if (DWORD error = ReadFileAt(controlFile, 0, &current, sizeof current)) return ControlFileError(error);
    uint32_t mark = 0;
    if (DWORD error = ReadFileAt(controlFile, range + 4, &mark, 4)) return ControlFileError(error);
    if ((current.flags & CONTROL_CYCLICAL_LOGGING) == 0 || mark != 0) {
        LogFileHeader_tag log;
        HANDLE file = INVALID_HANDLE_VALUE;
        uint64_t position = 0;
        if (uint64_t r = FindTransactionInLog(&current, transaction, &log, &file, &position)) return r;
        CloseFoundLog(this, file);
        if (position != 0) return FormatEngineError(this, ENGINE_NOT_BUILT);
    }
    // Nothing to replay: what a dead member leaves is its memory-file records.  Start-up
    // recovery (with a header) empties the memory files itself.
    if (header || root != openTables) return 0;
    return PurgeTransactionFromAllTables(&openTables, &current, true, transaction);
}
