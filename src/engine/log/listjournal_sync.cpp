// The synchronisation with the control file that every call runs before it uses
// database-level state: the header is read, a version 1.1 file is upgraded and a pending change
// of the table list is finished.
#include "log/listjournal.h"

#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/frame.h"

#include <cstring>
#include <new>

namespace {

// Counts the live members among the member slots of header.  Dead members (an owner word
// without a live lock) are passed over: their locks, which the scan takes, are given back.
uint64_t CountLiveMembers(MetaData* md, const ControlFileHeader& header, uint32_t* live) {
    *live = 0;
    ControlFileHeader from = header;
    for (;;) {
        uint64_t dead = 0;
        uint32_t count = 0, owner = 0, commit = 0;
        if (uint64_t result = md->ScanMemberSlots(&from, &dead, &count, &owner, &commit, false))
            return result;
        *live += count;
        if (dead == 0 || *live != 0) {
            if (dead != 0) UnlockRange(md->controlFile, dead + MEMBER_SLOT_LOCK, 4);
            return 0;
        }
        UnlockRange(md->controlFile, dead + MEMBER_SLOT_LOCK, 4);
        from.memberSlotOffset = static_cast<uint32_t>(dead + MEMBER_SLOT_SIZE);
    }
}

// Whether the table list, which ends where the member slots begin, lies inside the control
// file: its length sizes the buffers of its readers.
bool ListInsideFile(MetaData* md, uint32_t memberSlotOffset) {
    uint64_t size = 0;
    return FileSize(md->controlFile, &size) == 0 && memberSlotOffset <= size;
}

} // namespace

uint64_t UpgradeControlFile(MetaData* md, ControlFileHeader* header) {
    if (md->memberSlotOffset == 0 || md->transactionNumber != 1)
        return FormatEngineError(md, ENGINE_EXCLUSIVE_NEEDED);
    HANDLE file = md->controlFile;
    uint8_t old[CONTROL_V11_HEADER_SIZE];
    if (DWORD error = ReadFileAt(file, 0, old, sizeof(old))) return md->ControlFileError(error);

    NewControlFileHeader(header);
    header->tableCount = LoadU32(old + 8);
    header->recordLength = LoadU32(old + 12);
    header->memberSlotOffset = LoadU32(old + 16);
    header->exclusiveOwner = LoadU32(old + 20);
    header->exclusiveCommit = LoadU32(old + 24);

    uint32_t live = 0;
    if (uint64_t result = CountLiveMembers(md, *header, &live)) return result;
    if (live != 0) return FormatEngineError(md, ENGINE_CONTROL_VERSION, nullptr, nullptr, 1, 1);

    const uint32_t oldSlots = header->memberSlotOffset;
    if (oldSlots < CONTROL_V11_HEADER_SIZE || oldSlots - CONTROL_V11_HEADER_SIZE > (UINT32_MAX - 76) / 2 ||
        !ListInsideFile(md, oldSlots))
        return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    const uint32_t n = oldSlots - CONTROL_V11_HEADER_SIZE;
    uint8_t* area = md->GrowScratch(7, n ? n : 1);
    if (!area) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD error = ReadFileAt(file, CONTROL_V11_HEADER_SIZE, area, n)) return md->ControlFileError(error);

    // Journal: the area is staged behind its new place; a crash from here on is finished by
    // the next synchronisation.
    header->journalKind = CHANGE_UPGRADE;
    header->journalOldEnd = oldSlots;
    header->journalStagedStart = n + CONTROL_HEADER_SIZE;
    header->journalSlotOffset = n + CONTROL_HEADER_SIZE;
    header->journalStagedEnd = 2 * n + CONTROL_HEADER_SIZE;
    header->journalChecksum = JournalChecksum(*header, area, n);

    const auto failed = [&](DWORD error) { return md->ControlFileError(error); };
    if (DWORD error = WriteFileAt(file, n + CONTROL_HEADER_SIZE, area, n)) return failed(error);
    if (DWORD error = FlushFile(file)) return failed(error);
    if (DWORD error = WriteFileAt(file, 0, header, CONTROL_HEADER_SIZE)) return failed(error);
    if (DWORD error = FlushFile(file)) return failed(error);
    if (DWORD error = WriteFileAt(file, CONTROL_HEADER_SIZE, area, n)) return failed(error);
    if (DWORD error = FlushFile(file)) return failed(error);

    // The staged copy past the new member-slot offset goes with the cut that closes the change.
    header->memberSlotOffset = n + CONTROL_HEADER_SIZE;
    if (uint64_t result = CloseTableListChange(md, *header, n + CONTROL_HEADER_SIZE, nullptr, nullptr))
        return result;
    std::memset(reinterpret_cast<uint8_t*>(header) + CONTROL_JOURNAL, 0,
                CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
    return 0;
}

uint64_t SyncControlFile(MetaData* md, ControlFileHeader* header) {
    if (uint64_t result = ReadControlFileHeader(md, header)) return result;
    if (header->versionMinor == 1) {
        if (uint64_t result = UpgradeControlFile(md, header)) return result;
    } else if (!ListInsideFile(md, header->memberSlotOffset)) {
        return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    } else if (header->journalStagedStart != 0 && md->memberSlotOffset != 0) {
        uint64_t result;
        try {
            result = FinishPendingChange(md, header);
        } catch (const std::bad_alloc&) { // the journal stays for the next synchronisation
            result = FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        }
        if (result) return result;
    }
    std::memset(reinterpret_cast<uint8_t*>(header) + CONTROL_JOURNAL, 0,
                CONTROL_HEADER_SIZE - CONTROL_JOURNAL);
    return 0;
}
