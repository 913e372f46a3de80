// The control file: its header, the table list view and the first step of the synchronisation
// that every call runs before it uses database-level state (the rest: log/listjournal.h).
#include "core/controlfile.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/metadata.h"
#include "core/result.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr unsigned READ_RETRIES = 250;     // repetitions of a header read after a lock violation
constexpr unsigned YIELDING_RETRIES = 150; // the first ones only yield, later ones sleep 10 ms
constexpr uint32_t HEADER_PREFIX = 32;     // bytes that every reader may read

bool CurrentVersion(const ControlFileHeader& header) {
    return std::memcmp(header.magic, "QRNC", 4) == 0 && header.versionMajor == 1 && header.versionMinor == 2;
}

// One attempt to read the header.  Without a locked range only bytes 0-31 are read; the
// exclusive transaction reads all 76; a shared member skips bytes 32-39, which the exclusive
// owner may hold locked.  Only a version 1.2 header is read past its first 32 bytes.
DWORD ReadHeader(const MetaData* record, ControlFileHeader* header) {
    std::memset(header, 0, sizeof(*header));
    uint8_t* bytes = reinterpret_cast<uint8_t*>(header);
    if (DWORD error = ReadFileAt(record->controlFile, 0, bytes, HEADER_PREFIX)) return error;
    if (record->memberSlotOffset == 0 || !CurrentVersion(*header)) return ERROR_SUCCESS;
    if (record->transactionNumber == 1)
        return ReadFileAt(record->controlFile, HEADER_PREFIX, bytes + HEADER_PREFIX,
                          CONTROL_HEADER_SIZE - HEADER_PREFIX);
    return ReadFileAt(record->controlFile, CONTROL_JOURNAL, bytes + CONTROL_JOURNAL,
                      CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
}

bool ControlCharacter(char16_t c) {
    return c < 0x20 || c == 0x7F;
}

} // namespace

void NewControlFileHeader(ControlFileHeader* header) {
    std::memset(header, 0, sizeof(*header));
    std::memcpy(header->magic, "QRNC", 4);
    header->versionMajor = 1;
    header->versionMinor = 2;
    header->memberSlotOffset = CONTROL_HEADER_SIZE;
    header->exclusiveOwner = 1;
}

uint32_t JournalChecksum(const ControlFileHeader& header, const void* staged, uint32_t length) {
    uint32_t checksum = 0;
    XorChecksum32(checksum, &header.journalKind,
                  CONTROL_HEADER_SIZE - offsetof(ControlFileHeader, journalKind));
    XorChecksum32(checksum, staged, length);
    return checksum;
}

bool TableList::Fits() const {
    return UsedBytes() <= areaBytes_;
}

bool TableList::RecordAt(uint32_t offset, TableRecord* record) const {
    const uint64_t limit = recordUnits_ < areaBytes_ / 2 ? recordUnits_ : areaBytes_ / 2;
    if (uint64_t{offset} + 4 >= limit) return false;
    const uint8_t* start = area_ + 2ull * offset;
    const char16_t* units = reinterpret_cast<const char16_t*>(start);
    uint64_t at = 4; // the two words before the name
    const uint64_t available = limit - offset;
    while (at < available && units[at] != 0) ++at;
    if (at >= available) return false;
    const uint64_t folder = ++at;
    while (at < available && units[at] != 0) ++at;
    if (at >= available) return false;
    record->tableId = LoadU32(start);
    record->lockOrder = LoadU32(start + 4);
    record->name = units + 4;
    record->indexFolder = units + folder;
    record->offset = offset;
    record->length = static_cast<uint32_t>(at + 1);
    return true;
}

int TableList::FindByWalk(uint32_t tableId, uint32_t limit, TableRecord* record) const {
    uint32_t offset = 0;
    for (uint32_t i = 0; i < limit && offset < recordUnits_; ++i) {
        if (!RecordAt(offset, record)) return -1;
        if (record->tableId == tableId) return 1;
        offset += record->length;
    }
    return 0;
}

uint32_t TableList::EntryId(uint32_t i) const {
    return LoadU32(area_ + RecordBytes() + uint64_t{TABLE_ID_ENTRY_SIZE} * i);
}

uint32_t TableList::EntryOffset(uint32_t i) const {
    return LoadU32(area_ + RecordBytes() + uint64_t{TABLE_ID_ENTRY_SIZE} * i + 4);
}

int TableList::FindByIndex(uint32_t tableId, TableRecord* record, uint32_t* entry) const {
    if (!Fits()) return -1;
    for (uint32_t i = 0; i < count_; ++i) {
        if (EntryId(i) != tableId) continue;
        if (!RecordAt(EntryOffset(i), record)) return -1;
        if (entry) *entry = i;
        return 1;
    }
    return 0;
}

bool UsableTableRecord(const TableRecord& record) {
    const char16_t* name = record.name;
    if (name[0] == 0) return false;
    for (const char16_t* c = name; *c; ++c) {
        if (*c == u'/' || *c == u'\\' || ControlCharacter(*c)) return false;
        if (c[0] == u'.' && c[1] == u'.') return false;
    }
    const char16_t* folder = record.indexFolder;
    if (folder[0] == 0) return true;
    if (folder[0] != u'/') return false;
    const char16_t* c = folder;
    for (; *c; ++c)
        if (ControlCharacter(*c)) return false;
    return c[-1] == u'/';
}

uint64_t MetaData::ControlFileError(DWORD code) {
    return FormatWindowsError(this, code, baseName, u".qsc");
}

uint64_t ReadControlFileHeader(MetaData* record, ControlFileHeader* header) {
    DWORD error = ERROR_SUCCESS;
    for (unsigned retry = 0;; ++retry) {
        error = ReadHeader(record, header);
        if (error != ERROR_LOCK_VIOLATION || retry == READ_RETRIES) break;
        Sleep(retry < YIELDING_RETRIES ? 0 : 10);
    }
    if (error) return record->ControlFileError(error);
    if (std::memcmp(header->magic, "QRNC", 4) != 0) return FormatEngineError(record, ENGINE_CORRUPT_CONTROL);
    if (header->versionMajor != 1 || (header->versionMinor != 1 && header->versionMinor != 2))
        return FormatEngineError(record, ENGINE_CONTROL_VERSION, nullptr, nullptr, header->versionMajor,
                                 header->versionMinor);
    // Every reader of the exclusive commit word tells its values apart; one it knows nothing
    // of would send a begin after a dead exclusive member that no recovery ever finds, until
    // the caller's time-out.
    if (header->versionMinor == 2 && header->exclusiveCommit > EXCLUSIVE_COMMIT_HIGHEST)
        return FormatEngineError(record, ENGINE_CORRUPT_CONTROL);
    return 0;
}
