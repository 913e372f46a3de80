// The memory file's atomic commit: a journal that holds every new image, guarded by a 64-bit
// XOR checksum, then the images in place, then the header.  The journal lies at J = max(old
// end, new end), past everything live before and after the commit, where recovery
// (memfile_recover.cpp) reads it.  The journal header's new end word (+48) alone says whether a
// commit is armed: RecoverMemoryFile runs when it is not 0, and nothing reads the other journal
// words while it is 0.
//
// Order of the writes (the numbers of CommitPages), and what a stop after each leaves for the
// next open.  A stop is a process that dies: every write it made so far stands, in the order
// made, and a write under way may be torn (most of them are copies into the platform's mapping
// of the file, MapFileWrites, core/memfile.cpp), except a write of one aligned 8-byte word, which
// lands whole or not at all.
//   1-5. nothing is written: the free chain is coalesced in memory and the journal's place,
//        end and checksum are computed
//          stop: the file is as before the commit
//   6. the journal words and the journal roots at bytes 32 to 80 + 8(n + 1), with the new end
//      word left 0 (as the file holds it: no commit is armed)
//          stop (torn or not): nothing is armed, the file is as before
//   7. the journal records at J: the object record, the pages, the changed free-chain entries.
//      An object record that lies past the old end and whose block ends at J (an appended
//      record) goes in the same write, ahead of the journal: it overwrites nothing live
//          stop: nothing is armed; past the end word only dead bytes changed (state before)
//   8. the new end word alone, one aligned 8-byte write: the commit is armed
//          stop: the whole journal stands, its checksum holds, recovery replays it (after)
//   9. in place: the object record (unless it went with the journal), the pages, the
//      free-chain headers
//          stop: the journal's replay writes every place again (after)
//  10-12. DisarmMemoryJournal: first free, end and the committed roots with the journal still
//      armed (its words written again as they stand); the new end word 0 alone; the other
//      journal words and the journal roots 0
//          stop in 10: the replay writes them again (after); from 11 on: committed, the journal
//          past the end is dead bytes and the journal words are no longer read
//  13. the held pages and the loaded chain are dropped (memory only)
// The commit issues no flush of its own: the order above is what the file shows after the
// process stops.  A crash of the machine leaves any subset of the writes, which no order could
// make sound; it also ends every transaction, and the next open of the database by a first
// member empties every memory file (table/first_open_recovery.cpp) before anything reads one.
//
// Before 6, a journal that would reach past the file's end first extends the file in steps of
// MEMORY_GROWTH with a write of zeros (the bytes from the file's end on are dead): the
// journal and the images then lie inside the file, where the platform copies them into its
// mapping of the file instead of writing them, and the file keeps its size from call to call.
// A stop after the extension leaves a longer file with no journal armed, which the next open
// takes as it is.
#include "core/atomic.h"
#include "core/check.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "core/writegather.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint64_t MEMORY_GROWTH = uint64_t{64} << 10; // below DEAD_TAIL_BYTES: no trim undoes it
constexpr uint64_t MEMORY_FILL = uint64_t{256} << 10;  // the largest fill ahead of a journal

// The held pages in ascending offset order, listed once for the commit's four passes (plan,
// checksum, journal, places): a step from one page of the map to the next searches from the
// root, which over the tens of thousands of pages of a large flush costs more than the passes.
// A few pages (every single call's commit) live in the list itself, no allocation.
class PageList {
public:
    explicit PageList(AtomicManager::Page* map) { Collect(map); }
    bool Complete() const { return complete_; }
    AtomicManager::Page* const* begin() const { return more_.empty() ? inline_ : more_.data(); }
    AtomicManager::Page* const* end() const { return begin() + count_; }
    size_t Size() const { return count_; }

private:
    void Collect(UInt64AVLTree* node) {
        for (; node && complete_; node = node->right) {
            Collect(node->left);
            Append(static_cast<AtomicManager::Page*>(node));
        }
    }
    void Append(AtomicManager::Page* page) {
        if (count_ < INLINE && more_.empty()) {
            inline_[count_++] = page;
            return;
        }
        try {
            if (more_.empty()) more_.assign(inline_, inline_ + count_);
            more_.push_back(page);
            ++count_;
        } catch (const std::bad_alloc&) {
            complete_ = false;
        }
    }
    static constexpr size_t INLINE = 16;
    AtomicManager::Page* inline_[INLINE];
    std::vector<AtomicManager::Page*> more_;
    size_t count_ = 0;
    bool complete_ = true;
};

// The object record that a commit writes with the pages, and the journal's place.
struct CommitPlan {
    const uint8_t* record;  // null without one; its first u32 is its allocated size
    uint32_t recordBytes;   // written of it
    uint32_t recordSize;    // its allocated size (journaled whole, padded with zeros)
    uint64_t recordOffset;  // where it lies
    uint64_t start = 0;     // J: where the journal begins
    uint64_t rootBytes = 0; // the roots 0 to N
    uint32_t freeCount = 0; // changed free-chain entries
    const PageList* pages = nullptr; // the held pages in file order
};

// 1-4. Coalesces the loaded chain and cuts free space off the end, which fixes the new end and
// head, and computes the journal's place and end into the header's journal words.
uint64_t PlanCommit(AtomicManager& m, MemoryFileHeader_tag* header, CommitPlan* plan) {
    header->journalOldEnd = header->fileEnd;
    uint64_t newEnd = 0;
    if (uint64_t r = MergeFreeExtents(m.record, m.memoryFile, &m.memoryFirstFree, m.memoryEnd, nullptr, 0,
                                      &m.memoryFreeChain, &newEnd, &plan->freeCount, nullptr))
        return r;
    m.memoryEnd = newEnd;
    header->journalNewEnd = m.memoryEnd;
    header->journalFirstFree = m.memoryFirstFree;
    header->journalPageCount = m.memoryPageCount + (plan->record ? 1 : 0);
    header->journalFreeCount = plan->freeCount;

    plan->start = header->journalOldEnd > m.memoryEnd ? header->journalOldEnd : m.memoryEnd;
    uint64_t end = plan->start + 40ull * plan->freeCount;
    if (plan->record) end += 8 + uint64_t{plan->recordSize};
    for (AtomicManager::Page* p : *plan->pages) {
        ENGINE_ASSERT(p->image && p->length > 4);
        end += 8 + uint64_t{p->length};
    }
    ENGINE_ASSERT(plan->pages->Size() == m.memoryPageCount);
    header->journalEnd = end;
    plan->rootBytes = 8ull * (m.indexCount + 1);
    return 0;
}

// 5. The checksum: bytes 64 to 79 and the roots, and every byte of the journal in file order
// (the record, the pages, the free entries) as one running pass, the way recovery reads it.
// The padding zeros of the record change nothing but the phase.
void ChecksumJournal(AtomicManager& m, MemoryFileHeader_tag* header, const CommitPlan& plan) {
    uint64_t sum = 0;
    uint32_t phase = 0;
    if (plan.record) {
        phase = XorChecksum64(sum, &plan.recordOffset, 8, phase);
        phase = XorChecksum64(sum, plan.record, plan.recordBytes, phase);
        phase = static_cast<uint32_t>((phase + plan.recordSize - plan.recordBytes) % 8);
    }
    for (AtomicManager::Page* p : *plan.pages) {
        const uint64_t target = p->key;
        phase = XorChecksum64(sum, &target, 8, phase);
        phase = XorChecksum64(sum, p->image, p->length, phase);
    }
    for (FreeChainNode* c = m.memoryFreeChain; c; c = c->next)
        if (c->entry.changed) phase = XorChecksum64(sum, &c->entry, sizeof c->entry, phase);
    XorChecksum64(sum, reinterpret_cast<const uint8_t*>(header) + 64, 16, 0);
    XorChecksum64(sum, m.roots, plan.rootBytes, 0);
    header->journalChecksum = sum;
}

// Whether the object record travels in front of the journal, in its writes: its block lies
// past the old end and ends where the journal begins.
bool RecordLeadsJournal(const MemoryFileHeader_tag& header, const CommitPlan& plan) {
    return plan.record && plan.recordOffset >= header.journalOldEnd &&
           plan.recordOffset + plan.recordSize == plan.start;
}

// 6-8. The journal words and roots with the new end word 0 (staged in `head`), then the journal
// records at J (with a leading record, its whole block first) in gathered writes, then the new
// end word, which arms the commit once the journal is whole.
void AddJournal(AtomicManager& m, const MemoryFileHeader_tag* header, const CommitPlan& plan, uint8_t* head,
                WriteBatch& batch) {
    std::memcpy(head, reinterpret_cast<const uint8_t*>(header) + 32, 48);
    le::Put<uint64_t>(head + 16, 0);
    std::memcpy(head + 48, m.roots, plan.rootBytes);
    batch.Add(32, head, 48 + plan.rootBytes);

    const bool lead = RecordLeadsJournal(*header, plan);
    batch.Begin(lead ? plan.recordOffset : plan.start);
    if (lead) {
        batch.Append(plan.record, plan.recordBytes);
        batch.AppendZeros(plan.recordSize - plan.recordBytes);
    }
    if (plan.record) {
        batch.Append(&plan.recordOffset, 8);
        batch.Append(plan.record, plan.recordBytes);
        batch.AppendZeros(plan.recordSize - plan.recordBytes);
    }
    for (AtomicManager::Page* p : *plan.pages) {
        batch.Append(&p->key, 8);
        batch.Append(p->image, p->length);
    }
    for (FreeChainNode* c = m.memoryFreeChain; c; c = c->next)
        if (c->entry.changed) batch.Append(&c->entry, sizeof c->entry);
    // The records fill the journal exactly as far as its end word says.
    ENGINE_ASSERT(batch.End() == header->journalEnd);
    ENGINE_ASSERT(header->journalNewEnd != 0);
    batch.Add(48, &header->journalNewEnd, 8);
}

// 9. In place: the record (unless it led the journal), the pages (those that follow one
// another in the file in one gathered write), the free-chain headers (staged in `headers`).
void AddInPlace(AtomicManager& m, const MemoryFileHeader_tag& header, const CommitPlan& plan, uint8_t* headers,
                WriteBatch& batch) {
    if (plan.record && !RecordLeadsJournal(header, plan)) batch.Add(plan.recordOffset, plan.record, plan.recordBytes);
    bool first = true;
    for (AtomicManager::Page* p : *plan.pages) {
        if (first || batch.End() != p->key) batch.Begin(p->key);
        batch.Append(p->image, p->length);
        first = false;
    }
    for (FreeChainNode* c = m.memoryFreeChain; c; c = c->next) {
        if (!c->entry.changed) continue;
        FreeHeaderImage(c->entry, headers);
        batch.Add(c->entry.offset, headers, FREE_HEADER_SIZE);
        headers += FREE_HEADER_SIZE;
    }
}

// The writes of DisarmMemoryJournal, with `tail` as it describes it, which they leave as it is.
void AddDisarm(WriteBatch& batch, const uint8_t* tail, uint32_t indexCount) {
    const uint64_t rootBytes = 8ull * (uint64_t{indexCount} + 1);
    ENGINE_ASSERT(le::Get<uint64_t>(tail + 32) != 0);
    static const uint64_t disarmed = 0;
    batch.Add(16, tail, 16 + 48 + 2 * rootBytes);
    batch.Add(48, &disarmed, 8);
    batch.Begin(32);
    batch.AppendZeros(48 + rootBytes);
}

// 10-12. The header: first free, end and the committed roots, then the journal disarmed
// (DisarmMemoryJournal), staged in `tail`.  Until the new end word is 0 the journal stands.
void AddCommittedHeader(AtomicManager& m, MemoryFileHeader_tag* header, const CommitPlan& plan, uint8_t* tail,
                        WriteBatch& batch) {
    header->firstFree = m.memoryFirstFree;
    header->fileEnd = m.memoryEnd;
    le::Put<uint64_t>(tail, m.memoryFirstFree);
    le::Put<uint64_t>(tail + 8, m.memoryEnd);
    std::memcpy(tail + 16, reinterpret_cast<const uint8_t*>(header) + 32, 48);
    std::memcpy(tail + 16 + 48, m.roots, plan.rootBytes);
    std::memcpy(tail + 16 + 48 + plan.rootBytes, m.roots, plan.rootBytes);
    AddDisarm(batch, tail, m.indexCount);
}

// The bytes that the commit's writes stage: the journal header with its roots, the header's
// tail with both root arrays, the changed free-chain headers.
uint64_t StageBytes(const CommitPlan& plan) {
    return (48 + plan.rootBytes) + (16 + 48 + 2 * plan.rootBytes) + uint64_t{FREE_HEADER_SIZE} * plan.freeCount;
}

// Makes the file reach past the journal's end, when the table's hint does not show it already:
// the file's size is looked up, and a file that falls short is filled with zeros from its end
// to the next multiple of MEMORY_GROWTH past the journal's end.  Every byte from the file's end
// on is dead, so the fill changes nothing live and never cuts the file; it leaves no hole (the
// system allocates the blocks, or fails the write on a full disk, where a copy into a hole of
// the mapping could not fail).  As an ordinary write it keeps the reads kept of the file in
// step.  A fill of more than MEMORY_FILL bytes (a large journal) is left to the journal's own
// writes, which then extend the file; a failure too.
void ReachJournalEnd(AtomicManager& m, uint64_t end) {
    Table* table = m.table;
    if (!table || m.memoryFile != table->memoryFile || end <= table->memoryExtent) return;
    uint64_t size = 0;
    if (FileSize(m.memoryFile, &size)) return;
    const uint64_t grown = (end / MEMORY_GROWTH + 1) * MEMORY_GROWTH;
    if (size < end) {
        if (grown - size > MEMORY_FILL) return;
        WriteBatch fill(m.memoryFile);
        fill.Begin(size);
        fill.AppendZeros(grown - size);
        if (fill.Send()) return;
        size = grown;
    }
    table->memoryExtent = size;
}

// 6-12 as one batch of writes (WriteBatch), in the order above: the handle is looked up and
// the file's change counter moves once for all of them, so no other process uses kept reads of
// the file while any of them may be under way.
uint64_t WriteCommit(AtomicManager& m, MemoryFileHeader_tag* header, const CommitPlan& plan, uint8_t* stage) {
    WriteBatch batch(m.memoryFile);
    uint8_t* const tail = stage + 48 + plan.rootBytes;
    AddJournal(m, header, plan, stage, batch);
    AddInPlace(m, *header, plan, tail + 16 + 48 + 2 * plan.rootBytes, batch);
    AddCommittedHeader(m, header, plan, tail, batch);
    if (DWORD e = batch.Send()) return m.FileError(e, true);
    return 0;
}

} // namespace

DWORD DisarmMemoryJournal(HANDLE file, uint8_t* tail, uint32_t indexCount) {
    WriteBatch batch(file);
    AddDisarm(batch, tail, indexCount);
    const DWORD error = batch.Send();
    if (error == ERROR_SUCCESS) std::memset(tail + 16, 0, 48 + 8ull * (uint64_t{indexCount} + 1));
    return error;
}

uint64_t AtomicManager::CommitPages(MemoryFileHeader_tag* header, const uint8_t* objectRecord,
                                    uint32_t recordBytes, uint64_t recordOffset) {
    ENGINE_ASSERT(header);
    CommitPlan plan{objectRecord, recordBytes, objectRecord ? le::Get<uint32_t>(objectRecord) : 0,
                    recordOffset};
    if (objectRecord && (recordBytes < 4 || recordBytes > plan.recordSize))
        return FormatEngineError(record, ENGINE_UNCLASSIFIED);
    if (memoryFile == INVALID_HANDLE_VALUE) return FileError(ERROR_INVALID_HANDLE, true);
    if (DefersMemory(*this) && memoryFile == table->memoryFile)
        return DeferCommit(header, objectRecord, recordBytes, recordOffset);
    // A leaf patch is made only for a call that defers (MayPatchKeptLeaf).
    ENGINE_ASSERT(leafPatch.leaf == 0);
    if (leafPatch.leaf != 0) return FormatEngineError(record, ENGINE_UNCLASSIFIED);
    // A shared add or rewrite keeps what it wrote for its next call, while the file's change
    // counter shows that nobody wrote the file since (core/memfile_deferred.h); with it what it
    // read, when its set was in step from the start of the call.
    const bool through = WritesThrough(*this);
    if (through && writtenSetTaken) KeepReadPages();
    // From here the file holds the new images (or, after a failure, some of them).
    memoryCache.Clear();

    const PageList pages(memoryPages);
    if (!pages.Complete()) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    plan.pages = &pages;
    if (uint64_t r = PlanCommit(*this, header, &plan)) return r;
    // What the writes stage (StageBytes): on the stack for a few indexes and free-chain
    // headers, else in an allocation.
    const uint64_t stageBytes = StageBytes(plan);
    alignas(8) uint8_t local[1024];
    uint8_t* stage = stageBytes <= sizeof local ? local : static_cast<uint8_t*>(std::malloc(stageBytes));
    if (!stage) return FileError(ERROR_NOT_ENOUGH_MEMORY, true);
    struct Release {
        uint8_t* p;
        const uint8_t* local;
        ~Release() {
            if (p != local) std::free(p);
        }
    } releaseStage{stage, local};
    ChecksumJournal(*this, header, plan);
    ReachJournalEnd(*this, header->journalEnd);
    uint64_t before = 0, after = 0;
    bool counted = through && ReadMemoryCounter(*this, &before);
    const uint64_t r = WriteCommit(*this, header, plan, stage);
    if (through) {
        counted = counted && ReadMemoryCounter(*this, &after);
        KeepWrittenCommit(this, *header, r, counted, before, after);
    }
    if (r) return r;

    // 13. The held pages and the loaded chain are committed.
    FreeChain(memoryFreeChain);
    memoryFreeChain = nullptr;
    UInt64AVLTree::DeleteTree(memoryPages);
    memoryPages = nullptr;
    memoryPageCount = 0;
    return 0;
}
