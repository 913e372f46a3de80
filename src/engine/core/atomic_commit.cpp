// The memory file's atomic commit: a journal that holds every new image, guarded by a 64-bit
// XOR checksum, then the images in place, then the header, whose journal words are cleared
// last.  The journal lies at J = max(old end, new end), past everything live before and after
// the commit, where recovery (memfile_recover.cpp) reads it.
//
// Order of the writes (the numbers of CommitPages), and what a stop after each leaves for the
// next open (RecoverMemoryFile runs when the journal header's new end is not 0):
//   1-5. nothing is written: the free chain is coalesced in memory and the journal's place,
//        end and checksum are computed
//          stop: the file is as before the commit
//   6. the journal header and the journal roots at bytes 32 to 80 + 8(n + 1)
//          stop: the file is shorter than the journal's end, so recovery undoes: the file is
//          cut back to the old end (state before)
//   7. the journal records at J: the object record, the pages, the changed free-chain entries
//          stop part way: the file is still shorter than the journal's end, or the checksum
//          fails (state before); once the journal is whole and sound recovery replays it
//   8. in place: the object record, the pages, the free-chain headers
//          stop: the whole journal stands and its replay writes every place again (after)
//   9. the header in one write: first free, end, the journal header and roots zero, the roots
//          stop: committed; the journal past the end is dead bytes
//  10. the held pages and the loaded chain are dropped (memory only)
// The commit issues no flush of its own: the order above is what the file shows after the
// process stops; which of the writes reach the disk after a crash of the machine is up to it.
#include "core/atomic.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t STAGE_SIZE = 64 * 1024;

// Appends chunks to a journal in writes of at most STAGE_SIZE bytes.
class JournalWriter {
public:
    JournalWriter(HANDLE file, uint8_t* stage) : file_(file), stage_(stage) {}

    DWORD Add(const void* data, uint64_t length) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        while (length > 0) {
            if (used_ == STAGE_SIZE)
                if (DWORD error = Flush()) return error;
            const uint64_t n = length < STAGE_SIZE - used_ ? length : STAGE_SIZE - used_;
            std::memcpy(stage_ + used_, bytes, n);
            used_ += static_cast<uint32_t>(n);
            bytes += n;
            length -= n;
        }
        return 0;
    }
    DWORD AddZeros(uint64_t length) {
        static const uint8_t zeros[64] = {};
        while (length > 0) {
            const uint64_t n = length < sizeof zeros ? length : sizeof zeros;
            if (DWORD error = Add(zeros, n)) return error;
            length -= n;
        }
        return 0;
    }
    DWORD Flush() {
        const uint32_t n = used_;
        used_ = 0;
        return WriteFileFully(file_, stage_, n);
    }

private:
    HANDLE file_;
    uint8_t* stage_;
    uint32_t used_ = 0;
};

// Writes chunks at their offsets, gathering chunks that follow one another in the file into
// one write of at most STAGE_SIZE bytes.
class PlaceWriter {
public:
    PlaceWriter(HANDLE file, uint8_t* stage) : file_(file), stage_(stage) {}

    DWORD Add(uint64_t offset, const uint8_t* data, uint32_t length) {
        if (used_ != 0 && (offset != start_ + used_ || length > STAGE_SIZE - used_))
            if (DWORD error = Flush()) return error;
        if (length > STAGE_SIZE) return WriteFileAt(file_, offset, data, length);
        if (used_ == 0) start_ = offset;
        std::memcpy(stage_ + used_, data, length);
        used_ += length;
        return 0;
    }
    DWORD Flush() {
        const uint32_t n = used_;
        used_ = 0;
        return n ? WriteFileAt(file_, start_, stage_, n) : 0;
    }

private:
    HANDLE file_;
    uint8_t* stage_;
    uint64_t start_ = 0;
    uint32_t used_ = 0;
};

} // namespace

uint64_t AtomicManager::CommitPages(MemoryFileHeader_tag* header, const uint8_t* objectRecord,
                                    uint32_t recordBytes, uint64_t recordOffset) {
    const uint32_t n = indexCount;
    const uint32_t recordSize = objectRecord ? le::Get<uint32_t>(objectRecord) : 0;
    if (objectRecord && (recordBytes < 4 || recordBytes > recordSize))
        return FormatEngineError(record, ENGINE_UNCLASSIFIED);
    if (memoryFile == INVALID_HANDLE_VALUE) return FileError(ERROR_INVALID_HANDLE, true);

    // 1-3. Coalesce the loaded chain and cut free space off the end; fix the new end and head.
    header->journalOldEnd = header->fileEnd;
    uint32_t freeCount = 0;
    uint64_t newEnd = 0;
    if (uint64_t r = MergeFreeExtents(record, memoryFile, &memoryFirstFree, memoryEnd, nullptr, 0,
                                      &memoryFreeChain, &newEnd, &freeCount, nullptr))
        return r;
    memoryEnd = newEnd;
    header->journalNewEnd = memoryEnd;
    header->journalFirstFree = memoryFirstFree;
    header->journalPageCount = memoryPageCount + (objectRecord ? 1 : 0);
    header->journalFreeCount = freeCount;

    // 4. The journal's place and end.
    const uint64_t start = header->journalOldEnd > memoryEnd ? header->journalOldEnd : memoryEnd;
    uint64_t end = start + 40ull * freeCount;
    if (objectRecord) end += 8 + uint64_t{recordSize};
    for (Page* p = Page::First(memoryPages); p; p = Page::Next(memoryPages, p))
        end += 8 + uint64_t{p->length};
    header->journalEnd = end;

    uint8_t* stage = static_cast<uint8_t*>(std::malloc(STAGE_SIZE));
    if (!stage) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    struct Release {
        uint8_t* p;
        ~Release() { std::free(p); }
    } releaseStage{stage};

    // 5. The checksum: bytes 64 to 79 and the roots, and every byte of the journal in file order
    // (the record, the pages, the free entries) as one running pass, the way recovery reads it.
    // The padding zeros of the record change nothing but the phase.
    const uint64_t rootBytes = 8ull * (n + 1);
    uint64_t sum = 0;
    {
        uint32_t phase = 0;
        if (objectRecord) {
            phase = XorChecksum64(sum, &recordOffset, 8, phase);
            phase = XorChecksum64(sum, objectRecord, recordBytes, phase);
            phase = static_cast<uint32_t>((phase + recordSize - recordBytes) % 8);
        }
        for (Page* p = Page::First(memoryPages); p; p = Page::Next(memoryPages, p)) {
            const uint64_t target = p->key;
            phase = XorChecksum64(sum, &target, 8, phase);
            phase = XorChecksum64(sum, p->image, p->length, phase);
        }
        for (FreeChainNode* c = memoryFreeChain; c; c = c->next)
            if (c->entry.changed) phase = XorChecksum64(sum, &c->entry, sizeof c->entry, phase);
    }
    XorChecksum64(sum, reinterpret_cast<const uint8_t*>(header) + 64, 16, 0);
    XorChecksum64(sum, roots, rootBytes, 0);
    header->journalChecksum = sum;

    // 6. The journal header with the journal roots.
    uint8_t* journalHeader = stage;
    std::memcpy(journalHeader, reinterpret_cast<const uint8_t*>(header) + 32, 48);
    std::memcpy(journalHeader + 48, roots, rootBytes);
    if (DWORD error = WriteFileAt(memoryFile, 32, journalHeader, static_cast<uint32_t>(48 + rootBytes)))
        return FileError(error, true);

    // 7. The journal records.
    if (DWORD error = SeekFile(memoryFile, start)) return FileError(error, true);
    JournalWriter journal(memoryFile, stage);
    DWORD error = 0;
    if (objectRecord) {
        error = journal.Add(&recordOffset, 8);
        if (!error) error = journal.Add(objectRecord, recordBytes);
        if (!error) error = journal.AddZeros(recordSize - recordBytes);
    }
    for (Page* p = Page::First(memoryPages); p && !error; p = Page::Next(memoryPages, p)) {
        const uint64_t target = p->key;
        error = journal.Add(&target, 8);
        if (!error) error = journal.Add(p->image, p->length);
    }
    for (FreeChainNode* c = memoryFreeChain; c && !error; c = c->next)
        if (c->entry.changed) error = journal.Add(&c->entry, sizeof c->entry);
    if (!error) error = journal.Flush();
    if (error) return FileError(error, true);

    // 8. In place: the record, the pages, the free-chain headers.
    if (objectRecord)
        if (DWORD e = WriteFileAt(memoryFile, recordOffset, objectRecord, recordBytes))
            return FileError(e, true);
    {
        // Pages that follow one another in the file go out in one write.
        PlaceWriter place(memoryFile, stage);
        for (Page* p = Page::First(memoryPages); p; p = Page::Next(memoryPages, p))
            if (DWORD e = place.Add(p->key, p->image, p->length)) return FileError(e, true);
        if (DWORD e = place.Flush()) return FileError(e, true);
    }
    if (uint64_t r = WriteFreeList(record, memoryFile, memoryFreeChain, false)) return r;

    // 9. The header: first free and end, the journal header and journal roots cleared, and the
    // committed roots, which follow them, in one write.  Until it is done the journal stands.
    header->firstFree = memoryFirstFree;
    header->fileEnd = memoryEnd;
    const uint32_t tail = static_cast<uint32_t>(16 + 48 + 2 * rootBytes);
    std::memset(stage, 0, tail);
    le::Put<uint64_t>(stage, memoryFirstFree);
    le::Put<uint64_t>(stage + 8, memoryEnd);
    std::memcpy(stage + 16 + 48 + rootBytes, roots, rootBytes);
    if (DWORD e = WriteFileAt(memoryFile, 16, stage, tail)) return FileError(e, true);

    // 10. The held pages and the loaded chain are committed.
    FreeChain(memoryFreeChain);
    memoryFreeChain = nullptr;
    UInt64AVLTree::DeleteTree(memoryPages);
    memoryPages = nullptr;
    memoryPageCount = 0;
    return 0;
}
