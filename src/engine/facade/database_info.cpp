// Listing a database's tables and reading and writing the database parameters.
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "core/table.h"
#include "core/metadata.h"
#include "format/logfile_format.h"
#include "format/tablefile_format.h"
#include "log/listjournal.h"
#include "table/logreplay.h"

#include <cstring>
#include <string>

namespace {

constexpr DWORD DATABASE_WAIT = 600000;

// Deletes the numbered log files from the oldest to the newest number (16-bit numbers that
// wrap from 0xFFFF to 0); failures are ignored.
void DeleteNumberedLogs(const MetaData* md, uint16_t oldest, uint16_t newest) {
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string base = md->Folder();
    base += md->baseName;
    base += u'.';
    for (uint16_t number = oldest;; ++number) {
        std::u16string path = base;
        for (int shift = 12; shift >= 0; shift -= 4) path += digits[(number >> shift) & 0xF];
        path += u".qsl";
        DeleteFileW(path.c_str());
        if (number == newest) break;
    }
}

} // namespace

unsigned long long CQuarnix::GetDatabaseMembers(DatabaseMember* members, unsigned int* count) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckTransaction(md)) return result;
        if (!count) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        MutexGuard guard;
        if (md->memberSlotOffset != 0) {
            if (uint64_t result = guard.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
        }
        ControlFileHeader header;
        if (uint64_t result = SyncControlFile(md, &header)) return result;

        // The records hold each table's ID and lock order (8 bytes) and its name, so the array
        // of members and the names fit in this size.
        const uint64_t need = uint64_t{TABLE_ID_ENTRY_SIZE} * header.tableCount + 2ull * header.recordLength;
        if (need > UINT32_MAX || CONTROL_HEADER_SIZE + 2ull * header.recordLength > header.memberSlotOffset)
            return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
        if (!members) {
            *count = static_cast<uint32_t>(need);
            return 0;
        }
        // The caller passes the size of its buffer; another process may have added a table
        // since the buffer was sized.
        if (*count < need) {
            *count = static_cast<uint32_t>(need);
            return FormatEngineError(md, ENGINE_INVALID_RANGE);
        }

        const uint32_t length = 2 * header.recordLength;
        uint8_t* area = md->GrowScratch(1, length ? length : 1);
        if (!area) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        if (DWORD error = ReadFileAt(md->controlFile, CONTROL_HEADER_SIZE, area, length))
            return md->ControlFileError(error);
        // Every record is read before anything is written: only records that all lie inside
        // the list guarantee that the members and names fit in the size above.
        const TableList list(area, length, header.recordLength, 0);
        uint32_t offset = 0;
        TableRecord record;
        for (uint32_t i = 0; i < header.tableCount; ++i) {
            if (!list.RecordAt(offset, &record)) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
            offset += record.length;
        }
        auto* names = reinterpret_cast<char16_t*>(members + header.tableCount);
        offset = 0;
        for (uint32_t i = 0; i < header.tableCount; ++i) {
            list.RecordAt(offset, &record);
            offset += record.length;
            members[i].tableId = record.tableId;
            members[i].tableLockOrder = record.lockOrder;
            members[i].tableName = names;
            const size_t units = static_cast<size_t>(record.indexFolder - record.name);
            std::memcpy(names, record.name, units * sizeof(char16_t));
            names += units;
        }
        *count = header.tableCount;
        return 0;
    });
}

unsigned long long CQuarnix::GetDatabaseParameter(Parameter parameter, long long* value,
                                                  unsigned int tableId) {
    return RunFrame(*this, Trim::None, [&](MetaData* md) -> uint64_t {
        if (!value) return FormatEngineError(md, ENGINE_INVALID_RANGE);
        if (parameter == OBJECT_ID_TOTAL || parameter == OBJECT_TOTAL) {
            if (uint64_t result = CheckTransaction(md)) return result;
            Table* table = Table::Find(md->openTables, tableId);
            if (!table) return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
            MutexGuard guard;
            if (uint64_t result = guard.Wait(md, table->mutex, DATABASE_WAIT, table->name, u".qst"))
                return result;
            TableHeader_tag header;
            if (uint64_t result = md->ReadTableFileHeader(table->name, table->tableFile, &header))
                return result;
            *value = static_cast<long long>(parameter == OBJECT_ID_TOTAL
                                                ? header.objectIdsIssued
                                                : header.objectIdsIssued - header.deletedIdCount);
            return 0;
        }
        // The header values need no transaction, but an open database.
        if (!md->DatabaseOpen()) return FormatEngineError(md, ENGINE_NO_TRANSACTION);
        MutexGuard guard;
        if (md->memberSlotOffset != 0) {
            if (uint64_t result = guard.Wait(md, md->databaseMutex, DATABASE_WAIT)) return result;
        }
        ControlFileHeader header;
        if (uint64_t result = SyncControlFile(md, &header)) return result;
        switch (parameter) {
            case CYCLICAL_LOGGING:
                *value = header.flags & CONTROL_CYCLICAL_LOGGING;
                return 0;
            case CYCLICAL_LOG_SIZE:
                *value = header.cyclicalLogSize;
                return 0;
            case CYCLICAL_LOG_HOURS:
                *value = header.cyclicalLogHours;
                return 0;
            case CYCLICAL_CURR_MIN:
                *value = header.cyclicalCurrMin;
                return 0;
            case CYCLICAL_CURR_MAX:
                *value = header.cyclicalCurrMax;
                return 0;
            default:
                return FormatEngineError(md, ENGINE_INVALID_RANGE);
        }
    });
}

unsigned long long CQuarnix::SetDatabaseParameter(Parameter parameter, long long value) {
    return RunFrame(*this, Trim::None, [&](MetaData* md) -> uint64_t {
        if (uint64_t result = CheckExclusive(md)) return result;
        if (uint64_t result = CheckLockedRange(md)) return result;
        // The exclusive transaction keeps every other process out: no mutex is taken.
        ControlFileHeader header;
        if (uint64_t result = SyncControlFile(md, &header)) return result;
        HANDLE file = md->controlFile;
        switch (parameter) {
            case CYCLICAL_LOGGING: {
                const uint32_t flags = (header.flags & ~CONTROL_CYCLICAL_LOGGING) |
                                       (static_cast<uint32_t>(value) & CONTROL_CYCLICAL_LOGGING);
                // The log files of the old form go, and with them the block of a member that
                // waits for a damaged table (table/logreplay.h): the damage answers first.
                if (flags != header.flags)
                    if (uint64_t result = RefuseWhileMembersWait(md)) return result;
                if (DWORD error = WriteFileAt(file, 20, &flags, 4)) return md->ControlFileError(error);
                // The same setting again keeps the log files and their numbers.
                if (flags == header.flags) return 0;
                if (flags & CONTROL_CYCLICAL_LOGGING) {
                    std::u16string single = md->Folder();
                    single += md->baseName;
                    single += u".qsl";
                    DeleteFileW(single.c_str());
                } else {
                    DeleteNumberedLogs(md, header.cyclicalCurrMin, header.cyclicalCurrMax);
                }
                const uint32_t numbers = 0;
                if (DWORD error = WriteFileAt(file, 28, &numbers, 4)) return md->ControlFileError(error);
                return 0;
            }
            case CYCLICAL_LOG_SIZE:
            case CYCLICAL_LOG_HOURS: {
                const uint16_t word = static_cast<uint16_t>(value);
                const uint64_t offset = parameter == CYCLICAL_LOG_SIZE ? 26 : 24;
                if (DWORD error = WriteFileAt(file, offset, &word, 2)) return md->ControlFileError(error);
                return 0;
            }
            default:
                return FormatEngineError(md, ENGINE_INVALID_RANGE);
        }
    });
}
