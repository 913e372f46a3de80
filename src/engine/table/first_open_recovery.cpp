// The recovery that the first process to open a database runs.
#include "core/controlfile.h"
#include "core/dbfiles.h"
#include "core/frame.h"
#include "log/listjournal.h"
#include "log/logfile.h"
#include "table/first_open_recovery.h"
#include "table/logreplay.h"
#include "table/transaction.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Whether another process holds the lock of a member slot.
uint64_t AnyLiveSlot(MetaData* md, uint32_t slotArea, bool* live) {
    *live = false;
    uint64_t size = 0;
    if (DWORD error = FileSize(md->controlFile, &size)) return md->ControlFileError(error);
    for (uint64_t slot = slotArea; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        const DWORD error = LockRange(md->controlFile, slot + MEMBER_SLOT_LOCK, 4);
        if (error == ERROR_LOCK_VIOLATION) {
            *live = true;
            return 0;
        }
        if (error) return md->ControlFileError(error);
        UnlockRange(md->controlFile, slot + MEMBER_SLOT_LOCK, 4);
    }
    return 0;
}

// Empties the memory file of every listed table: no other process has the database open, so
// nothing pending in them belongs to a live transaction.  A memory file lies beside the
// table's index file.
uint64_t EmptyMemoryFiles(MetaData* md, const ControlFileHeader& header) {
    if (header.memberSlotOffset < CONTROL_HEADER_SIZE) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    // The table list ends where the member slots begin, inside the file: a larger offset is a
    // damaged header, never a size to allocate.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(md->controlFile, &size)) return md->ControlFileError(GetLastError());
    if (header.memberSlotOffset > static_cast<uint64_t>(size.QuadPart))
        return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    const uint32_t length = header.memberSlotOffset - CONTROL_HEADER_SIZE;
    uint8_t* area = md->GrowScratch(2, length ? length : 1);
    if (!area) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    if (DWORD error = ReadFileAt(md->controlFile, CONTROL_HEADER_SIZE, area, length))
        return md->ControlFileError(error);
    const TableList list(area, length, header.recordLength, header.tableCount);
    if (!list.Fits()) return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
    for (uint32_t i = 0; i < list.Count(); ++i) {
        TableRecord record;
        if (!list.RecordAt(list.EntryOffset(i), &record) || !UsableTableRecord(record))
            return FormatEngineError(md, ENGINE_CORRUPT_CONTROL);
        std::u16string path = record.indexFolder[0] ? record.indexFolder : md->Folder();
        path += record.name;
        path += u".qsm";
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD error = OpenDataFile(path.c_str(), OPEN_EXISTING, &file, md->controlFile);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
        // A name the data-file rules refuse (another user's file, a link, a folder) is no
        // memory file of this database and holds nothing of it: it costs its table alone,
        // whose use answers the refusal naming it.
        if (error == ERROR_ACCESS_DENIED) continue;
        if (error == 0) {
            error = TruncateFile(file, 0);
            CloseDataFile(file);
        }
        if (error) return FormatWindowsError(md, error, path.c_str());
    }
    return 0;
}

// A dead shared member's number and slot.
struct DeadMember {
    uint32_t number;
    uint64_t slot;
};

// The end of the recovery.  The dead numbers' stamps go from every table; the damaged tables
// that members wait for with their entries keep the waiting members' own stamps (the waiting
// entries' replay reads them there) and lose the other dead numbers'.  A table whose files
// answer damage when its stamps are to go keeps them: each dead member that does not wait yet
// then waits for it without a block (DeferBlocklessMember), its slot and number kept, so that
// no later member given the number takes the stamps for its own; its recovery once the table
// is mended, rebuilt or removed clears them and frees the slot.  The control file keeps the
// waiting members' slots and frees the others.  The memory files were emptied before the
// replays.
uint64_t SettleDeadMembers(MetaData* md, const ControlFileHeader& header, const std::vector<DeadMember>& dead,
                           std::vector<uint64_t> waiting) {
    std::vector<uint32_t> kept;
    for (const MetaData::DeferredMember& member : md->deferredMembers)
        for (uint32_t id : member.tables)
            if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
    // The numbers of the members that do not wait first: those go from the kept tables too.
    auto waits = [&](const DeadMember& member) {
        return std::find(waiting.begin(), waiting.end(), member.slot) != waiting.end();
    };
    std::vector<uint32_t> numbers;
    for (const DeadMember& member : dead)
        if (!waits(member)) numbers.push_back(member.number);
    const size_t notWaiting = numbers.size();
    for (const DeadMember& member : dead)
        if (waits(member)) numbers.push_back(member.number);
    PurgeDamage damaged;
    if (uint64_t result = ClearDeadStamps(md, &md->openTables, &header, false, numbers.data(), numbers.size(),
                                          kept.empty() ? nullptr : &kept, &damaged, notWaiting))
        return result;
    if (!damaged.tables.empty())
        for (const DeadMember& member : dead) {
            if (waits(member)) continue;
            const uint64_t result = DeferBlocklessMember(md, member.number, member.slot, damaged);
            if (result != MEMBER_DEFERRED) return result;
            waiting.push_back(member.slot);
        }
    HANDLE file = md->controlFile;
    if (waiting.empty()) {
        if (DWORD error = TruncateFile(file, header.memberSlotOffset)) return md->ControlFileError(error);
        return 0;
    }
    const uint64_t last = *std::max_element(waiting.begin(), waiting.end());
    for (uint64_t slot = header.memberSlotOffset; slot < last; slot += MEMBER_SLOT_SIZE) {
        if (std::find(waiting.begin(), waiting.end(), slot) != waiting.end()) continue;
        const uint32_t zero[2] = {};
        if (DWORD error = WriteFileAt(file, slot, zero, MEMBER_SLOT_SIZE)) return md->ControlFileError(error);
    }
    if (DWORD error = TruncateFile(file, last + MEMBER_SLOT_SIZE)) return md->ControlFileError(error);
    if (DWORD error = FlushFile(file)) return md->ControlFileError(error);
    return 0;
}

// Recovery proper, with the record showing the exclusive transaction.  Each replay opens the
// tables it needs into the record's open-table tree, so each is given the tree as it is then
// (an earlier replay may have opened tables into it).
uint64_t Recover(MetaData* md) {
    // The numbered log files found missing, for the whole recovery (see MetaData).
    std::vector<uint64_t> missing(65536 / 64);
    struct Memo {
        MetaData* md;
        ~Memo() { md->missingLogFiles = nullptr; }
    } memo{md};
    md->missingLogFiles = &missing;
    ControlFileHeader header;
    if (uint64_t result = SyncControlFile(md, &header)) return result;
    bool live = false;
    if (uint64_t result = AnyLiveSlot(md, header.memberSlotOffset, &live)) return result;
    if (live) return 0;

    if (uint64_t result = EmptyMemoryFiles(md, header)) return result;
    // A writer that died inside a reservation or removal left the log's journal armed; no
    // member is live, so the update is settled now rather than by the next writer.
    if (uint64_t result = RecoverCurrentLogFile(md, header)) return result;

    // An exclusive transaction that died while its commit was applied.  One whose block names a
    // damaged table keeps its commit mark 1 and its block, rewritten to the damaged tables'
    // entries (durable before the recovery answers so); the mark was durable before (a crash
    // at any point replays what the block then holds).
    HANDLE file = md->controlFile;
    uint32_t commit = 0;
    if (DWORD error = ReadFileAt(file, CONTROL_COMMIT_WORD, &commit, 4)) return md->ControlFileError(error);
    // Under cyclical logging the waiting entries lie in the side log (the mark
    // EXCLUSIVE_SIDE_WAITING), durable there before the mark said so.
    uint64_t exclusive = 0;
    const bool marked = commit == 1 || (commit == EXCLUSIVE_SIDE_WAITING && (header.flags & CONTROL_CYCLICAL_LOGGING));
    if (marked) {
        exclusive = SyncWithTransactionLog(md, md->openTables, 1, CONTROL_EXCLUSIVE_RANGE, &header);
        if (exclusive != 0 && exclusive != MEMBER_DEFERRED) return exclusive;
    }
    if (marked && exclusive == 0) {
        const uint32_t zero = 0;
        if (DWORD error = WriteFileAt(file, CONTROL_COMMIT_WORD, &zero, 4))
            return md->ControlFileError(error);
        if (DWORD error = FlushFile(file)) return md->ControlFileError(error);
    }

    // Shared members that died: their committed blocks are applied.  Then none of their
    // numbers stamps an object any more: what a replay did not turn back to 0 belongs to a
    // commit that never counted.  A member whose block named a damaged table keeps its slot,
    // and the damaged tables keep its stamps (table/logreplay.h); so do the members whose
    // stamps a damaged table keeps (SettleDeadMembers).
    uint64_t size = 0;
    if (DWORD error = FileSize(file, &size)) return md->ControlFileError(error);
    const bool cyclical = (header.flags & CONTROL_CYCLICAL_LOGGING) != 0;
    std::vector<DeadMember> dead;
    std::vector<uint64_t> waiting; // the slots of such members
    for (uint64_t slot = header.memberSlotOffset; slot + MEMBER_SLOT_SIZE <= size; slot += MEMBER_SLOT_SIZE) {
        uint32_t words[2];
        if (DWORD error = ReadFileAt(file, slot, words, MEMBER_SLOT_SIZE)) return md->ControlFileError(error);
        if (words[0] > 1) dead.push_back({words[0], slot});
        if (words[0] == 0 || (cyclical && words[1] == 0)) continue;
        const uint64_t result = SyncWithTransactionLog(md, md->openTables, words[0], slot, &header);
        if (result == MEMBER_DEFERRED) waiting.push_back(slot);
        else if (result) return result;
    }
    return SettleDeadMembers(md, header, dead, waiting);
}

} // namespace

uint64_t RecoverIfSoleMember(MetaData* md) {
    const DWORD lock = LockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    if (lock == ERROR_LOCK_VIOLATION) return 0; // another process runs an exclusive transaction
    if (lock) return md->ControlFileError(lock);

    uint64_t result = 0;
    const DWORD wait = WaitForSingleObject(md->secondMutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        // No other instance holds the second mutex: recover as the exclusive transaction would.
        ReleaseMutex(md->secondMutex);
        md->transactionNumber = 1;
        md->memberSlotOffset = 1;
        try {
            result = Recover(md);
        } catch (const std::bad_alloc&) {
            result = FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        }
        md->transactionNumber = 0;
        md->memberSlotOffset = 0;
        if (result == 0) {
            // Held from now on until the database is closed (and beyond: closing does not
            // release it), so that later openers know they are not alone.
            const DWORD hold = WaitForSingleObject(md->secondMutex, INFINITE);
            if (hold != WAIT_OBJECT_0 && hold != WAIT_ABANDONED) {
                const DWORD error = GetLastError();
                result = FormatWindowsError(md, error ? error : WAIT_TIMEOUT);
            }
        }
    } else if (wait != WAIT_TIMEOUT) {
        if (const DWORD error = GetLastError()) result = FormatWindowsError(md, error);
    }
    UnlockRange(md->controlFile, CONTROL_EXCLUSIVE_RANGE, 4);
    return result;
}
