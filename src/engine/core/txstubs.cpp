// Stand-ins for the log routines that the control file, the begin and the commit call: they
// answer ENGINE_NOT_BUILT wherever a log would have to be read or written.
#include "core/txstubs.h"
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/table.h"

#include <cstring>
#include <string>

namespace {

uint64_t NotAvailable(MetaData* record) {
    return FormatEngineError(record, ENGINE_NOT_BUILT);
}

// Whether a log file of the database exists: the single log, or with cyclical logging one of
// the numbered files of the header.
bool AnyLogFile(const MetaData* record, const ControlFileHeader* header) {
    if (!record->folder || !record->baseName) return false;
    std::u16string single = record->folder;
    single += record->baseName;
    if (GetFileAttributesW((single + u".qsl").c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!header || (header->flags & CONTROL_CYCLICAL_LOGGING) == 0) return false;
    for (uint16_t number = header->cyclicalCurrMin;; ++number) {
        static const char16_t digits[] = u"0123456789abcdef";
        std::u16string path = single + u".";
        for (int shift = 12; shift >= 0; shift -= 4) path += digits[(number >> shift) & 0xF];
        if (GetFileAttributesW((path + u".qsl").c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        if (number == header->cyclicalCurrMax) return false;
    }
}

} // namespace

uint64_t MetaData::SyncWithTransactionLog(Table* root, uint32_t transaction, uint64_t, const ControlFileHeader* header) {
    if (AnyLogFile(this, header)) return NotAvailable(this);
    // Without a log there is no block to replay: what a dead member leaves is its memory-file
    // records.  Start-up recovery (with a header) empties the memory files itself.
    if (header || root != openTables) return 0;
    ControlFileHeader current{};
    if (DWORD error = ReadFileAt(controlFile, 0, &current, sizeof current)) return ControlFileError(error);
    return PurgeTransactionFromAllTables(&openTables, &current, true, transaction);
}

uint64_t MetaData::FindTransactionInLog(const ControlFileHeader*, uint32_t, LogFileHeader_tag*, HANDLE*,
                                        uint64_t* position) {
    *position = 0;
    return NotAvailable(this);
}

uint64_t MetaData::RollLogFile(const ControlFileHeader*, LogFileHeader_tag*) {
    return NotAvailable(this);
}

uint64_t MetaData::ReserveLogBlock(HANDLE, LogFileHeader_tag*, uint32_t, uint64_t, uint64_t* position,
                                   uint8_t** block, uint64_t) {
    *position = 0;
    *block = nullptr;
    return NotAvailable(this);
}
