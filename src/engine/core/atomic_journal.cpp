// Checking and replaying the journal of an interrupted atomic commit.  Nothing is written in
// place before a whole journal is on disk, so a journal that is cut short, damaged or out of
// shape is discarded, and one that is whole is written again as often as recovery runs.
#include "core/atomic.h"
#include "core/check.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/metadata.h"

namespace {

// The journal holds free entries as raw structs, so this size is part of the file layout;
// PlanCommit counts the same entries as 40 bytes each.
constexpr uint64_t FREE_ENTRY_BYTES = sizeof(FreeSpaceEntry);

uint8_t* Buffer(MetaData* record, uint64_t need) {
    return record->GrowScratch(2, need < 4096 ? 4096 : need, 1024);
}

// Called only inside ENGINE_ASSERT, which drops its argument under NDEBUG; the attribute silences
// the unused warning there.
[[maybe_unused]] uint64_t CountFreeTableEntries(const FreeTablePage* pages) {
    uint64_t n = 0;
    for (; pages; pages = pages->next) n += pages->used;
    return n;
}

// Testing offset against newEnd first keeps the subtraction from wrapping. With floor 100 and
// newEnd 1000, offset 990 admits a length of up to 10.
bool Inside(const CommitJournal& j, uint64_t offset, uint64_t length) {
    return offset >= j.floor && offset <= j.newEnd && length <= j.newEnd - offset;
}

DWORD ChecksumOf(MetaData* record, const CommitJournal& j, const uint8_t* words64to79, const uint64_t* roots,
                 uint32_t rootCount, uint64_t* sum) {
    *sum = 0;
    XorChecksum64(*sum, words64to79, 16, 0);
    XorChecksum64(*sum, roots, 8ull * rootCount, 0);
    uint8_t* buffer = Buffer(record, 4096);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    // Whole words per chunk keep the phase at 0 until the last piece. Buffer asks for at least
    // 4096 bytes, so a chunk is never empty and the loop advances.
    const uint64_t chunk = record->ScratchCapacity(2) & ~uint64_t{7};
    if (DWORD error = SeekFile(j.file, j.start)) return error;
    uint32_t phase = 0;
    for (uint64_t at = j.start; at < j.end;) {
        const uint64_t n = j.end - at < chunk ? j.end - at : chunk;
        if (DWORD error = ReadFileFully(j.file, buffer, static_cast<int64_t>(n))) return error;
        phase = XorChecksum64(*sum, buffer, n, phase);
        at += n;
    }
    return 0;
}

// Walks the records by their own lengths: an 8-byte target, then an image whose first word is its
// length. The last record must end exactly at freeStart, so a wrong page count fails too.
DWORD RecordsFillThePagePart(const CommitJournal& j, uint64_t freeStart, bool* sound) {
    *sound = false;
    uint64_t at = j.start;
    for (uint32_t i = 0; i < j.pageCount; ++i) {
        if (freeStart - at < 12) return 0;
        uint8_t head[12];
        if (DWORD error = ReadFileAt(j.file, at, head, sizeof head)) return error;
        const uint64_t target = le::Get<uint64_t>(head);
        const uint32_t length = le::Get<uint32_t>(head + 8);
        // With 100 bytes left, 8 go to the target, so an image may take 92. This bound keeps the
        // position from passing freeStart, on which the unsigned subtractions rely.
        if (length < PAGE_HEADER_SIZE || length > freeStart - at - 8 || !Inside(j, target, length)) return 0;
        at += 8 + uint64_t{length};
    }
    *sound = at == freeStart;
    return 0;
}

} // namespace

// A malformed journal returns 0 with *sound false; an error code means a failed read or
// allocation. Entries found before a bad one stay in the list, so it counts only when *sound is
// true.
DWORD CheckCommitJournal(MetaData* record, const CommitJournal& j, const uint8_t* words64to79,
                         const uint64_t* roots, uint32_t rootCount, uint64_t expected,
                         FreeTablePage** entries, bool* sound) {
    ENGINE_ASSERT(record && words64to79 && entries && sound && (rootCount == 0 || roots));
    ENGINE_ASSERT(j.file != INVALID_HANDLE_VALUE);
    *sound = false;
    // Keeps freeStart from falling before start: 100 bytes hold two 40-byte entries, so a
    // freeCount of 3 is refused.
    if (j.end < j.start || (j.end - j.start) / FREE_ENTRY_BYTES < j.freeCount) return 0;
    for (uint32_t i = 0; i < rootCount; ++i)
        if (roots[i] != 0 && (roots[i] < j.floor || roots[i] >= j.newEnd)) return 0;
    uint64_t sum = 0;
    if (DWORD error = ChecksumOf(record, j, words64to79, roots, rootCount, &sum)) return error;
    if (sum != expected) return 0;
    const uint64_t freeStart = j.end - FREE_ENTRY_BYTES * j.freeCount;
    bool filled = false;
    if (DWORD error = RecordsFillThePagePart(j, freeStart, &filled)) return error;
    if (!filled) return 0;
    if (DWORD error = SeekFile(j.file, freeStart)) return error;
    for (uint32_t i = 0; i < j.freeCount; ++i) {
        FreeSpaceEntry e;
        if (DWORD error = ReadFileFully(j.file, &e, sizeof e)) return error;
        if (e.size < FREE_HEADER_SIZE || e.size > 0xFFFFFFFFull || !Inside(j, e.offset, e.size)) return 0;
        if (!AppendFreeTableEntry(entries, e)) return ERROR_NOT_ENOUGH_MEMORY;
    }
    *sound = true;
    return 0;
}

DWORD ReplayCommitJournal(MetaData* record, const CommitJournal& j, FreeTablePage* entries) {
    // Only a journal that CheckCommitJournal found sound is replayed: its entries are the ones
    // that check read, one per free entry of the journal.
    ENGINE_ASSERT(record && j.file != INVALID_HANDLE_VALUE && j.start <= j.end);
    ENGINE_ASSERT(CountFreeTableEntries(entries) == j.freeCount);
    uint64_t at = j.start;
    for (uint32_t i = 0; i < j.pageCount; ++i) {
        uint8_t head[12];
        if (DWORD error = ReadFileAt(j.file, at, head, sizeof head)) return error;
        const uint64_t target = le::Get<uint64_t>(head);
        const uint32_t length = le::Get<uint32_t>(head + 8);
        uint8_t* page = Buffer(record, length);
        if (!page) return ERROR_NOT_ENOUGH_MEMORY;
        // The length word was already consumed with the head, so it is put back and the read goes
        // on from byte 12 of the record.
        le::Put<uint32_t>(page, length);
        if (DWORD error = ReadFileFully(j.file, page + 4, length - 4)) return error;
        if (DWORD error = WriteFileAt(j.file, target, page, length)) return error;
        at += 8 + uint64_t{length};
    }
    // Free headers are rebuilt from the entries the check collected, not read again.
    for (FreeTablePage* p = entries; p; p = p->next)
        for (uint32_t i = 0; i < p->used; ++i)
            if (DWORD error = WriteFreeHeader(j.file, p->entries[i], false)) return error;
    return 0;
}
