// The plan of one table's object edits and its journaled write (see applyedits.h).
//
// Planning order: header fields for the update; object-ID table growth for the largest added
// ID; for deletions of the top IDs the issued count is trimmed and the object-ID table may
// shrink; one ascending walk over the deleted and added IDs together with the existing
// deleted-ID list plans relinks, deletions, reused IDs and skipped runs; record blocks in the
// way of a grown object-ID table are collected (variable records); freed space joins the free
// chain (variable) or becomes slots to refill (fixed); stores of added and changed objects are
// placed; fixed-size slots in the way are moved and holes at the end filled from the last slots.
#include "table/applyedits.h"

#include "core/check.h"
#include "core/checksum.h"
#include "core/dbfiles.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/keptreads.h"
#include "core/listcounter.h"
#include "core/frame.h"
#include "core/result.h"
#include "core/smallvector.h"
#include "core/table.h"
#include "core/tablefile.h"
#include "core/writegather.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

constexpr unsigned ENTRY_RETRIES = 250;
constexpr unsigned ENTRY_YIELDS = 149;
constexpr uint32_t SPARE_GROWTH = 420;   // 35 entries
constexpr uint32_t SHRINK_SLACK = 852;   // more than 71 spare entries
constexpr uint32_t SHRINK_KEEP = 432;    // 36 spare entries
constexpr uint32_t EMPTY_ID_TABLE = 612; // room for IDs 1 to 50
constexpr uint32_t ZERO_PIECE = 1024;
constexpr uint32_t JOURNAL_PIECE_BYTES = 1600 * TABLE_JOURNAL_ENTRY_SIZE; // journal entries per write
constexpr uint32_t ID_BLOCK = 4096;      // the aligned block of the object-ID table that planning reads
constexpr uint32_t RECORD_BLOCK = 16384; // the aligned block of records whose size tags planning reads

// An aligned block of the table file as planning read it: [start, start + length) (length 0:
// none), and the start of a block whose read failed (a foreign lock over a lock word in it),
// which is then not tried again.  Nothing writes the table file while the commit plans (the
// change of the table file that the plan belongs to is under way under the table mutex, and the
// plan's own writes follow it), so every piece of the block is what a read of its own would
// give.  Planning reads entries and size tags in file order, one system call per block instead
// of one per entry or record.
template <uint32_t SIZE> struct PlannedBlock {
    uint64_t start = 0;
    uint32_t length = 0;
    uint64_t failed = UINT64_MAX;
    uint8_t bytes[SIZE];

    // The count bytes at offset from the block around it (read first when it is not the one
    // held); false when that block cannot be read whole up to `end` or does not hold them all:
    // the caller then reads them alone.
    bool Read(HANDLE file, uint64_t end, uint64_t offset, void* out, uint32_t count) {
        if (offset < start || offset + count > start + length) {
            const uint64_t from = offset & ~uint64_t{SIZE - 1};
            const uint64_t to = std::min(from + SIZE, end);
            if (from == failed || offset + count > to) return false;
            length = 0;
            if (ReadFileAt(file, from, bytes, static_cast<uint32_t>(to - from)) != 0) {
                failed = from;
                return false;
            }
            start = from;
            length = static_cast<uint32_t>(to - from);
        }
        std::memcpy(out, bytes + (offset - start), count);
        return true;
    }
};

// One planned change (the 40-byte journal entry of an object, and what the write needs).
struct Entry {
    uint32_t kind = 0;
    uint32_t blockSize = 0;
    uint64_t id = 0;
    uint64_t link = 0;   // deleted-list link, or the first skipped ID (kind 13)
    uint64_t target = 0;
    uint64_t source = 0; // move source, present offset (kind 10), linking ID (kind 13)
    uint64_t recordOffset = 0; // the record's word in the data source (stores)
    uint32_t dataLength = 0;
    uint32_t placeBlock = 0;   // a variable store in place: the size of its block (0: not read)

    void Image(uint8_t* out) const {
        le::Put<uint32_t>(out, kind);
        le::Put<uint32_t>(out + 4, blockSize);
        le::Put<uint64_t>(out + 8, id);
        le::Put<uint64_t>(out + 16, link);
        le::Put<uint64_t>(out + 24, target);
        le::Put<uint64_t>(out + 32, source);
    }
};

// Planned entries by object ID.  The stores come in ascending ID order, so the entries are
// appended in order to one array (no tree node per object); one out of order makes the next
// look-up sort the array first.
class EntriesById {
public:
    void Add(uint64_t id, Entry* entry) {
        if (!items_.empty() && items_.back().id >= id) sorted_ = false;
        items_.push_back({id, entry});
    }
    Entry* Find(uint64_t id) {
        auto before = [](const Item& a, const Item& b) { return a.id < b.id || (a.id == b.id && a.entry < b.entry); };
        if (!sorted_) {
            std::sort(items_.begin(), items_.end(), before);
            sorted_ = true;
        }
        auto it = std::lower_bound(items_.begin(), items_.end(), Item{id, nullptr}, before);
        return it != items_.end() && it->id == id ? it->entry : nullptr;
    }

private:
    struct Item {
        uint64_t id;
        Entry* entry;
    };
    SmallVector<Item, 4> items_;
    bool sorted_ = true;
};

// The planned entries in list order.  Some join at the front (moves, stores of changed objects)
// and the others at the back, and each keeps its place as others join (the plan holds pointers
// to entries): each end is a stack of fixed chunks, the first few entries inside the object, so
// that a plan of a few entries makes no allocator call.
class EntryList {
public:
    Entry& PushFront(const Entry& e) { return front_.Push(e); }
    Entry& PushBack(const Entry& e) { return back_.Push(e); }
    size_t size() const { return front_.size + back_.size; }
    // The entries that joined at the back, in the order they joined.
    size_t BackSize() const { return back_.size; }
    Entry& Back(size_t i) { return back_.At(i); }

    template <class List, class Item> class Iterator {
    public:
        Iterator(List* list, size_t at) : list_(list), at_(at) {}
        Item& operator*() const { return list_->At(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        List* list_;
        size_t at_;
    };
    Iterator<EntryList, Entry> begin() { return {this, 0}; }
    Iterator<EntryList, Entry> end() { return {this, size()}; }
    Iterator<const EntryList, const Entry> begin() const { return {this, 0}; }
    Iterator<const EntryList, const Entry> end() const { return {this, size()}; }

    // Entry i in list order: the front stack from its top, then the back stack from its bottom.
    Entry& At(size_t i) { return i < front_.size ? front_.At(front_.size - 1 - i) : back_.At(i - front_.size); }
    const Entry& At(size_t i) const { return const_cast<EntryList*>(this)->At(i); }

private:
    struct Stack {
        static constexpr size_t INLINE = 4;
        static constexpr size_t CHUNK = 64;
        Entry first[INLINE];
        std::vector<std::unique_ptr<Entry[]>> chunks;
        size_t size = 0;
        Entry& At(size_t i) { return i < INLINE ? first[i] : chunks[(i - INLINE) / CHUNK][(i - INLINE) % CHUNK]; }
        Entry& Push(const Entry& e) {
            if (size >= INLINE && (size - INLINE) % CHUNK == 0) chunks.push_back(std::make_unique<Entry[]>(CHUNK));
            Entry& slot = At(size++);
            slot = e;
            return slot;
        }
    };
    Stack front_, back_;
};

// The bytes of one record on its way to the table file (a small one stays on the stack).
using StoreBuffer = SmallVector<uint8_t, 512>;

class Plan {
public:
    Plan(MetaData* md, Table* table, TableHeader_tag& h, const ObjectEditInput& in)
        : md_(md), table_(table), file_(table->tableFile), h_(h), in_(in), fixed_(h.fixedSize == h.minimumSize),
          idBytes_(h.objectHeader == 10 ? 8 : 4) {}
    ~Plan() { FreeChain(chain_); }

    uint64_t Build();
    // After Build, before anything is written: the records the update moves or takes over as
    // it writes (see CheckRecordsInTheWay below).
    uint64_t CheckRecordsInTheWay();
    // The journal entries past the old records end (and the skipped-ID entries there), not
    // flushed; then, once they are durable, the armed header and the update in place.
    uint64_t WriteJournal();
    uint64_t WriteArmed();
    uint64_t Write() {
        std::optional<WriteGroup> group;
        if (!Moves()) group.emplace(file_);
        if (uint64_t r = WriteJournal()) return r;
        if (DWORD error = FlushOwnWrites(file_)) {
            TruncateFile(file_, oldFileEnd_);
            return FileError(error);
        }
        return WriteArmed();
    }
    // Whether the update moves records: it then reads the table file between its writes, which
    // a group of them (core/fileio.h) would keep from what the handle keeps.  Without moves its
    // writes go as one group: the file's change counter moves once for all of them.
    bool Moves() const {
        for (const Entry& e : entries_)
            if (e.kind == JOURNAL_MOVE) return true;
        return false;
    }
    // Whether the plan writes skipped-ID entries past the old records end before its journal.
    bool SkipsPastEnd() const {
        for (const Entry& e : entries_)
            if (e.kind == JOURNAL_STORE_SKIPPED && e.link != 0) return true;
        return false;
    }
    // The entries in write order: the moves lead (records in the way were planned before the
    // stores), then the others, each part in its planned order.
    template <class Visit> uint64_t InWriteOrder(Visit&& visit) const {
        for (const Entry& e : entries_)
            if (e.kind == JOURNAL_MOVE)
                if (uint64_t r = visit(e)) return r;
        for (const Entry& e : entries_)
            if (e.kind != JOURNAL_MOVE)
                if (uint64_t r = visit(e)) return r;
        return 0;
    }
    // The journal entries (those of the objects in write order, kind 0 having none, then the
    // changed free-chain entries), handed to put a piece of at most JOURNAL_PIECE_BYTES at a
    // time: the journal is never held whole.
    template <class Put> uint64_t JournalPieces(Put&& put) const {
        SmallVector<uint8_t, 4 * TABLE_JOURNAL_ENTRY_SIZE> piece; // each entry's image fills its bytes
        auto add = [&](const auto& image) -> uint64_t {
            piece.ResizeUnfilled(piece.size() + TABLE_JOURNAL_ENTRY_SIZE);
            image(piece.data() + piece.size() - TABLE_JOURNAL_ENTRY_SIZE);
            if (piece.size() < JOURNAL_PIECE_BYTES) return 0;
            const uint64_t r = put(piece.data(), static_cast<uint32_t>(piece.size()));
            piece.clear();
            return r;
        };
        if (uint64_t r = InWriteOrder([&](const Entry& e) -> uint64_t {
                return e.kind == 0 ? 0 : add([&](uint8_t* out) { e.Image(out); });
            }))
            return r;
        for (const FreeChainNode* n = chain_; n; n = n->next)
            if (n->entry.changed)
                if (uint64_t r = add([&](uint8_t* out) { std::memcpy(out, &n->entry, TABLE_JOURNAL_ENTRY_SIZE); }))
                    return r;
        return piece.empty() ? 0 : put(piece.data(), static_cast<uint32_t>(piece.size()));
    }
    bool JournalEmpty() const { return journalBytes_ == 0; }
    // Whether the file still holds the journal entries as WriteJournal wrote them.
    bool JournalInPlace() const try {
        uint64_t at = journalStart_;
        SmallVector<uint8_t, 4 * TABLE_JOURNAL_ENTRY_SIZE> read; // filled by the read, not cleared first
        const uint64_t r = JournalPieces([&](const uint8_t* bytes, uint32_t count) -> uint64_t {
            read.ResizeUnfilled(count);
            if (ReadFileAt(file_, at, read.data(), count) != 0 || std::memcmp(read.data(), bytes, count) != 0) return 1;
            at += count;
            return 0;
        });
        return r == 0 && at == journalStart_ + journalBytes_;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Whether the built plan changes the deleted-ID list against the header it started from: a
    // new head or length, or an entry that relinks, deletes or chains skipped IDs (a store past
    // the issued IDs with none skipped changes nothing of it).
    bool ChangesDeletedList(const TableHeader_tag& before) const {
        if (h_.firstDeletedId != before.firstDeletedId || h_.deletedIdCount != before.deletedIdCount) return true;
        for (const Entry& e : entries_)
            if (e.kind == JOURNAL_RELINK || e.kind == JOURNAL_DELETE || (e.kind == JOURNAL_STORE_SKIPPED && e.link != 0))
                return true;
        return false;
    }

private:
    uint64_t FileError(DWORD error) const { return FormatWindowsError(md_, error, table_->name, u".qst"); }
    uint64_t Corrupt() const { return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, table_->name); }
    uint64_t NotDeleted(uint64_t id) const {
        return FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name, u".qst", static_cast<int64_t>(id));
    }
    uint64_t EntryAt(uint64_t id) const { return uint64_t{h_.objectIdBase} + OBJECT_ID_ENTRY_SIZE * id; }
    uint64_t ReadIdEntry(uint64_t id, uint64_t* word);
    uint64_t ReadAt(uint64_t offset, void* bytes, uint32_t count) const {
        if (DWORD error = ReadFileAt(file_, offset, bytes, count)) return FileError(error);
        return 0;
    }
    uint64_t RecordSize(uint64_t offset, uint64_t* size);
    uint64_t ObjectIdAt(uint64_t recordStart, uint64_t* id);
    // The bytes a move copies of its record, into buffer from byte 4 on.
    uint64_t ReadMoved(const Entry& e, StoreBuffer& buffer) const;
    // A record of a changed object found in the way at offset: its store takes it over.
    void ChangedInTheWay(uint64_t offset, uint64_t id) { changedAt_.push_back({offset, id}); }

    Entry& Front(uint32_t kind, uint64_t id) { return entries_.PushFront(Entry{kind, 0, id}); }
    Entry& Back(uint32_t kind, uint64_t id) { return entries_.PushBack(Entry{kind, 0, id}); }
    void Link(Entry* previous, uint64_t to) {
        if (!previous) {
            h_.firstDeletedId = to;
            return;
        }
        previous->link = to;
        if (previous->kind == 0) previous->kind = JOURNAL_RELINK;
    }

    uint64_t Trim(uint64_t largestAdded);
    void Shrink();
    uint64_t WalkList(uint64_t below);
    uint64_t Links();
    uint64_t Delete(uint64_t id);
    uint64_t Add(const ObjectStore& store);
    uint64_t InTheWayVariable();
    uint64_t FreedSpace();
    uint64_t Place(const ObjectStore& store);
    Entry* NextAdded(uint64_t id);
    uint64_t NewBlock(uint32_t dataLength, Entry& e);
    uint64_t NextSlot();
    uint64_t InTheWayFixed();
    uint64_t CompactFixed();
    uint64_t CompactVariable();
    bool FreeBlockEndingAt(uint64_t end) const {
        for (const FreeChainNode* n = chain_; n && n->entry.offset < end; n = n->next)
            if (n->entry.offset + n->entry.size >= end) return true;
        return false;
    }

    class StoreRecords;
    uint64_t WriteStore(const Entry& e, StoreBuffer& buffer, WriteGather& gather, StoreRecords& source);
    uint64_t FirstEntryFrom(uint64_t offset) const {
        return (offset - h_.objectIdBase + OBJECT_ID_ENTRY_SIZE - 1) / OBJECT_ID_ENTRY_SIZE;
    }
    // The skipped-ID entries from..to-1 of the run that ends before the object ID end.
    uint64_t WriteChain(uint64_t from, uint64_t to, uint64_t end);
    uint64_t WriteSkippedPastEnd();
    uint64_t WriteSkipped(const Entry& e);
    uint64_t ZeroEntries(uint64_t from, uint64_t to);

    MetaData* md_;
    Table* table_;
    HANDLE file_;
    TableHeader_tag& h_;
    const ObjectEditInput& in_;
    const bool fixed_;
    const uint32_t idBytes_;
    uint64_t oldIdEnd_ = 0;
    uint64_t oldFileEnd_ = 0; // the records end before the update: nothing past it is in use
    uint64_t oldDeleted_ = 0;
    uint64_t oldIssued_ = 0;
    std::vector<uint8_t> skipPiece_;

    EntryList entries_;
    // The journal entries as written, at journalStart_.
    uint64_t journalStart_ = 0;
    uint64_t journalBytes_ = 0;
    EntriesById edits_;         // stores of changed objects (EditOperation tree)
    size_t addedCursor_ = 0;    // NextAdded's place among the entries at the back
    std::set<uint64_t> changedInTheWay_;
    // The records met in the way or at the end that a changed object's store takes over.
    struct RecordAt {
        uint64_t offset;
        uint64_t id;
    };
    SmallVector<RecordAt, 4> changedAt_;
    // Deleted-list walk.
    uint64_t cursor_ = 0;
    Entry* previous_ = nullptr;
    uint64_t walked_ = 0;
    // Freed space: record extents given up (offset -> size), the slots to refill (fixed).
    std::map<uint64_t, uint64_t> freed_;
    std::vector<uint64_t> slots_;
    size_t nextSlot_ = 0;
    size_t lastSlot_ = 0;
    FreeChainNode* chain_ = nullptr;
    uint64_t highestEnd_ = 0;
    // The object-ID table's and the records' bytes as planning read them.
    PlannedBlock<ID_BLOCK> idBlock_;
    PlannedBlock<RECORD_BLOCK> recordBlock_;
};

uint64_t Plan::ReadIdEntry(uint64_t id, uint64_t* word) {
    if (id == 0 || EntryAt(id) + OBJECT_ID_ENTRY_SIZE > std::max(oldIdEnd_, h_.recordsStart)) return Corrupt();
    if (idBlock_.Read(file_, oldFileEnd_, EntryAt(id), word, 8)) return 0;
    for (unsigned attempt = 0;; ++attempt) {
        const DWORD error = ReadFileAt(file_, EntryAt(id), word, 8);
        if (error == 0) return 0;
        if (error != ERROR_LOCK_VIOLATION || attempt == ENTRY_RETRIES) return FileError(error);
        Sleep(attempt < ENTRY_YIELDS ? 0 : 5);
    }
}

uint64_t Plan::RecordSize(uint64_t offset, uint64_t* size) {
    if (fixed_) {
        *size = h_.fixedSize;
        return 0;
    }
    uint32_t block = 0;
    if (!recordBlock_.Read(file_, oldFileEnd_, offset, &block, 4))
        if (uint64_t r = ReadAt(offset, &block, 4)) return r;
    if (block < FREE_HEADER_SIZE || offset + block > h_.journalOldEnd) return Corrupt();
    *size = block;
    return 0;
}

uint64_t Plan::ObjectIdAt(uint64_t recordStart, uint64_t* id) {
    *id = 0;
    return ReadAt(recordStart + (fixed_ ? 2 : 10), id, idBytes_);
}

uint64_t Plan::ReadMoved(const Entry& e, StoreBuffer& buffer) const {
    const uint32_t length = fixed_ ? h_.fixedSize : e.dataLength + 4;
    buffer.ResizeUnfilled(4 + uint64_t{length}); // the size word (set by the caller), the record
    return ReadAt(e.source + (fixed_ ? 0 : 4), buffer.data() + 4, length);
}

// Deleting the top IDs lowers the issued count past IDs already deleted, down to the
// largest ID the same commit adds at most: an added ID taken again from the deleted-ID list stays
// issued and is unlinked from the list by its store (which counts it off field 48).
uint64_t Plan::Trim(uint64_t largestAdded) {
    const auto& d = in_.deleted;
    size_t top = d.size();
    while (h_.objectIdsIssued != 0 && largestAdded < h_.objectIdsIssued) {
        if (top > 0 && d[top - 1] == h_.objectIdsIssued) {
            --top;
            --h_.objectIdsIssued;
            continue;
        }
        uint64_t word = 0;
        if (uint64_t r = ReadIdEntry(h_.objectIdsIssued, &word)) return r;
        if ((word & DELETED_ID_BIT) == 0) break;
        --h_.objectIdsIssued;
        --h_.deletedIdCount;
    }
    if (h_.firstDeletedId > h_.objectIdsIssued) h_.firstDeletedId = 0;
    return 0;
}

// An object-ID table with many spare entries gives them back.
void Plan::Shrink() {
    const uint64_t end = h_.objectIdsIssued ? EntryAt(h_.objectIdsIssued) + OBJECT_ID_ENTRY_SIZE : 0;
    uint64_t keep;
    if (h_.objectIdsIssued != 0) {
        if (end + SHRINK_SLACK - OBJECT_ID_ENTRY_SIZE >= h_.recordsStart) return;
        keep = end - OBJECT_ID_ENTRY_SIZE + SHRINK_KEEP;
    } else {
        keep = uint64_t{h_.objectIdBase} + EMPTY_ID_TABLE;
        if (keep >= h_.recordsStart) return;
    }
    if (fixed_) {
        while (keep + h_.fixedSize <= h_.recordsStart) {
            h_.recordsStart -= h_.fixedSize;
            freed_[h_.recordsStart] = h_.fixedSize;
        }
    } else if (h_.recordsStart - keep >= std::max<uint64_t>(h_.expectedSize, FREE_HEADER_SIZE)) {
        // The region the table gives up is free space at the start of the records area.
        freed_[keep] = h_.recordsStart - keep;
        h_.recordsStart = keep;
    }
}

// The walk over the deleted and added IDs: passes the elements of the existing deleted-ID list below an ID.
uint64_t Plan::WalkList(uint64_t below) {
    while (cursor_ != 0 && cursor_ <= h_.objectIdsIssued && cursor_ < below) {
        if (++walked_ > oldDeleted_ + 1) return FormatEngineError(md_, ENGINE_CORRUPT_DELETE_LIST, table_->name);
        uint64_t word = 0;
        if (uint64_t r = ReadIdEntry(cursor_, &word)) return r;
        if ((word & DELETED_ID_BIT) == 0) return NotDeleted(cursor_);
        const uint64_t next = word & ~DELETED_ID_BIT;
        if (next != 0 && next <= cursor_) return FormatEngineError(md_, ENGINE_CORRUPT_DELETE_LIST, table_->name);
        Entry& e = Back(0, cursor_);
        e.link = next <= h_.objectIdsIssued ? next : 0;
        previous_ = &e;
        cursor_ = next;
    }
    return 0;
}

uint64_t Plan::Delete(uint64_t id) {
    if (uint64_t r = WalkList(id)) return r;
    uint64_t word = 0;
    if (uint64_t r = ReadIdEntry(id, &word)) return r;
    if (word & DELETED_ID_BIT || word < TABLE_HEADER_SIZE) return NotDeleted(id);
    uint64_t size = 0;
    if (uint64_t r = RecordSize(word, &size)) return r;
    freed_[word] = size;
    if (id > h_.objectIdsIssued) { // trimmed away: the list ends before it
        if (previous_) {
            previous_->link = 0;
            if (previous_->kind == 0) previous_->kind = JOURNAL_RELINK;
        } else {
            h_.firstDeletedId = 0;
        }
        return 0;
    }
    Entry& e = Back(JOURNAL_DELETE, id);
    e.link = previous_ ? previous_->link : h_.firstDeletedId;
    Link(previous_, id);
    ++h_.deletedIdCount;
    previous_ = &e;
    return 0;
}

uint64_t Plan::Add(const ObjectStore& store) {
    const uint64_t x = store.id;
    if (uint64_t r = WalkList(x)) return r;
    if (cursor_ == x && x <= h_.objectIdsIssued) { // reused from the deleted-ID list
        uint64_t word = 0;
        if (uint64_t r = ReadIdEntry(x, &word)) return r;
        if ((word & DELETED_ID_BIT) == 0) return NotDeleted(x);
        const uint64_t next = word & ~DELETED_ID_BIT;
        Link(previous_, next <= h_.objectIdsIssued ? next : 0);
        --h_.deletedIdCount;
        cursor_ = next;
        Back(JOURNAL_STORE_SKIPPED, x);
    } else {
        Entry& e = Back(JOURNAL_STORE_SKIPPED, x);
        const uint64_t first = h_.journalIdLimit;
        if (first < x) { // IDs never issued join the deleted-ID list
            e.link = first;
            if (previous_ && previous_->kind == JOURNAL_STORE_SKIPPED) e.source = previous_->id - 1;
            else Link(previous_, first);
            h_.deletedIdCount += x - first;
            h_.journalIdLimit = x + 1;
            previous_ = &e;
        } else if (first == x) {
            h_.journalIdLimit = x + 1;
        }
    }
    h_.objectIdsIssued = std::max(h_.objectIdsIssued, x);
    return 0;
}

uint64_t Plan::Links() {
    cursor_ = h_.firstDeletedId;
    const auto& d = in_.deleted;
    size_t di = 0, si = 0;
    auto nextAdded = [&] {
        while (si < in_.stores.size() && !in_.stores[si].added) ++si;
    };
    nextAdded();
    while (di < d.size() || si < in_.stores.size()) {
        if (si == in_.stores.size() || (di < d.size() && d[di] < in_.stores[si].id)) {
            if (uint64_t r = Delete(d[di++])) return r;
        } else {
            if (uint64_t r = Add(in_.stores[si++])) return r;
            nextAdded();
        }
    }
    return 0;
}

// Records in the way, for variable records, before the freed space joins the chain: the blocks between the
// old and the new end of a grown object-ID table.  Free blocks there leave the chain (they are
// its first blocks), freed extents are dropped, record blocks are moved later.
uint64_t Plan::InTheWayVariable() {
    uint64_t at = oldIdEnd_;
    while (at < h_.recordsStart && at < h_.journalOldEnd) {
        uint32_t head[2];
        if (uint64_t r = ReadAt(at, head, 8)) return r;
        if (head[0] < FREE_HEADER_SIZE || at + head[0] > h_.journalOldEnd) return Corrupt();
        if (head[1] == FREE_BLOCK_MARKER) {
            uint64_t next = 0;
            if (uint64_t r = ReadAt(at + 8, &next, 8)) return r;
            if (h_.firstFreeBlock != at) return FormatEngineError(md_, ENGINE_CORRUPT_FREE_SPACE);
            h_.firstFreeBlock = next;
        } else if (!freed_.erase(at)) {
            uint64_t id = 0;
            if (uint64_t r = ObjectIdAt(at, &id)) return r;
            auto store = std::lower_bound(in_.stores.begin(), in_.stores.end(), id,
                                          [](const ObjectStore& s, uint64_t v) { return s.id < v; });
            if (store != in_.stores.end() && store->id == id && !store->added) {
                changedInTheWay_.insert(id);
                ChangedInTheWay(at, id);
            } else {
                if (head[1] > head[0] - 12) return Corrupt();
                Entry& e = Front(JOURNAL_MOVE, id);
                e.source = at;
                e.dataLength = head[1];
            }
        }
        at += head[0];
    }
    if (at > h_.recordsStart) h_.recordsStart = at;
    if (h_.recordsEnd < h_.recordsStart) h_.recordsEnd = h_.recordsStart;
    return 0;
}

// Freed extents join the free chain (variable) or become slots (fixed).
uint64_t Plan::FreedSpace() {
    if (fixed_) {
        for (const auto& [offset, size] : freed_)
            if (offset >= h_.recordsStart) slots_.push_back(offset);
        lastSlot_ = slots_.size();
        return 0;
    }
    if (freed_.empty()) return 0;
    std::vector<FreeExtentNode> nodes(freed_.size());
    FreeExtentNode* tree = nullptr;
    size_t i = 0;
    for (const auto& [offset, size] : freed_) FreeExtentNode::Insert(&nodes[i++], &tree, offset, size);
    uint64_t end = h_.recordsEnd;
    if (uint64_t r = MergeFreeExtents(md_, file_, &h_.firstFreeBlock, h_.recordsEnd, tree,
                                      static_cast<uint32_t>(nodes.size()), &chain_, &end, nullptr, nullptr))
        return r;
    h_.recordsEnd = end;
    return 0;
}

uint64_t Plan::NextSlot() {
    if (nextSlot_ < lastSlot_) return slots_[nextSlot_++];
    const uint64_t at = h_.recordsEnd;
    h_.recordsEnd += h_.fixedSize;
    return at;
}

// A new block for a variable record.
uint64_t Plan::NewBlock(uint32_t dataLength, Entry& e) {
    uint64_t want = std::max<uint64_t>(uint64_t{dataLength} + 12, h_.expectedSize);
    want = (want + 7) & ~uint64_t{7};
    if (want > UINT32_MAX) return Corrupt();
    uint64_t offset = 0;
    uint32_t allocated = 0;
    if (uint64_t r = AllocateSpace(md_, file_, &chain_, &h_.firstFreeBlock, static_cast<uint32_t>(want), &offset,
                                   &allocated, std::max<uint32_t>(h_.expectedSize, FREE_HEADER_SIZE),
                                   h_.recordsStart, h_.recordsEnd))
        return r;
    if (offset == 0) {
        offset = h_.recordsEnd;
        allocated = static_cast<uint32_t>(want);
        h_.recordsEnd += want;
    }
    e.target = offset;
    e.blockSize = allocated;
    highestEnd_ = std::max(highestEnd_, offset + allocated);
    return 0;
}

// The entry Links planned for an added object.  Place takes the added stores in the order Links
// took them (ascending ID), and their entries joined the back of the list in that order, so one
// cursor over the back finds each without a table of them by ID.
Entry* Plan::NextAdded(uint64_t id) {
    while (addedCursor_ < entries_.BackSize()) {
        Entry& e = entries_.Back(addedCursor_++);
        if (e.kind == JOURNAL_STORE_SKIPPED && e.id == id) return &e;
    }
    return nullptr;
}

// The place of a store.
uint64_t Plan::Place(const ObjectStore& store) {
    Entry* e;
    if (store.added) {
        e = NextAdded(store.id);
        if (!e) return Corrupt(); // every added store was linked
        if (fixed_) e->target = NextSlot();
        else if (uint64_t r = NewBlock(store.length, *e)) return r;
    } else {
        e = &Front(JOURNAL_STORE, store.id);
        edits_.Add(store.id, e);
        uint64_t word = 0;
        if (uint64_t r = ReadIdEntry(store.id, &word)) return r;
        if (word & DELETED_ID_BIT || word < TABLE_HEADER_SIZE) return NotDeleted(store.id);
        e->source = word;
        if (!fixed_) {
            const bool inTheWay = changedInTheWay_.count(store.id) != 0;
            uint64_t block = 0;
            if (!inTheWay)
                if (uint64_t r = RecordSize(word, &block)) return r;
            const uint64_t n = store.length;
            if (inTheWay || block < n + 12 || block > 2 * n + 24) {
                if (!inTheWay)
                    if (uint64_t r = ReleaseSpace(md_, file_, &chain_, &h_.firstFreeBlock, word,
                                                  static_cast<uint32_t>(block), h_.recordsEnd))
                        return r;
                if (uint64_t r = NewBlock(store.length, *e)) return r;
            } else {
                e->placeBlock = static_cast<uint32_t>(block);
            }
        }
    }
    e->dataLength = store.length;
    e->recordOffset = store.source;
    return 0;
}

// Records in the way, for fixed-size records: slots between the old and the new end of the object-ID table.
uint64_t Plan::InTheWayFixed() {
    for (uint64_t slot = oldIdEnd_; slot < h_.recordsStart && slot < h_.journalOldEnd; slot += h_.fixedSize) {
        if (freed_.count(slot)) continue;
        uint64_t id = 0;
        if (uint64_t r = ObjectIdAt(slot, &id)) return r;
        if (Entry* edit = edits_.Find(id)) {
            edit->target = NextSlot();
            ChangedInTheWay(slot, id);
            continue;
        }
        Entry& e = Front(JOURNAL_MOVE, id);
        e.source = slot;
        e.target = NextSlot();
    }
    return 0;
}

// Holes at the end, for fixed-size records: the last records fill them.
uint64_t Plan::CompactFixed() {
    while (nextSlot_ < lastSlot_) {
        h_.recordsEnd -= h_.fixedSize;
        if (slots_[lastSlot_ - 1] == h_.recordsEnd) {
            --lastSlot_;
            continue;
        }
        uint64_t id = 0;
        if (uint64_t r = ObjectIdAt(h_.recordsEnd, &id)) return r;
        const uint64_t hole = slots_[nextSlot_++];
        if (Entry* edit = edits_.Find(id)) {
            edit->target = hole;
            ChangedInTheWay(h_.recordsEnd, id);
            continue;
        }
        Entry& e = Front(JOURNAL_MOVE, id);
        e.source = h_.recordsEnd;
        e.target = hole;
    }
    return 0;
}

// Holes at the end, for variable records: while the records end lies past every block the plan placed,
// the block that ends there is looked at as the plan leaves it, not as the file still shows it:
// space the plan freed (deleted records, released old blocks) is on the loaded free chain while
// the file still holds the old record there.  A free block at the end leaves the chain and the
// end drops to its start; a record moves into free space further down (its new block counts as
// placed); a record with no lower place ends the compaction.
uint64_t Plan::CompactVariable() {
    while (highestEnd_ < h_.recordsEnd && h_.recordsEnd > h_.recordsStart) {
        const uint64_t end = h_.recordsEnd;
        uint64_t cut = end;
        if (FreeBlockEndingAt(end)) {
            if (uint64_t r = CutFreeBlockAtEnd(md_, file_, &chain_, &h_.firstFreeBlock, end, &cut)) return r;
            if (cut == end || cut < h_.recordsStart) return Corrupt();
            h_.recordsEnd = cut;
            continue;
        }
        uint32_t tag = 0;
        if (uint64_t r = ReadAt(end - 4, &tag, 4)) return r;
        if (tag < FREE_HEADER_SIZE || tag > end - h_.recordsStart) return Corrupt();
        const uint64_t start = end - tag;
        uint32_t head[2];
        if (uint64_t r = ReadAt(start, head, 8)) return r;
        if (head[0] != tag) return Corrupt();
        if (head[1] == FREE_BLOCK_MARKER) {
            // A free block of the chain's unloaded rest.
            if (uint64_t r = CutFreeBlockAtEnd(md_, file_, &chain_, &h_.firstFreeBlock, end, &cut)) return r;
            if (cut != start) return Corrupt();
            h_.recordsEnd = cut;
            continue;
        }
        if (head[1] > tag - 12) return Corrupt();
        uint64_t id = 0;
        if (uint64_t r = ObjectIdAt(start, &id)) return r;
        Entry* e = edits_.Find(id);
        if (e && e->target != 0) return 0; // already placed elsewhere
        const uint32_t length = e ? e->dataLength : head[1];
        uint64_t n = uint64_t{length} + 12;
        n = n < h_.expectedSize ? h_.expectedSize : (n + 15) & ~uint64_t{15};
        uint64_t offset = 0;
        uint32_t allocated = 0;
        if (uint64_t r = AllocateSpace(md_, file_, &chain_, &h_.firstFreeBlock, static_cast<uint32_t>(n), &offset,
                                       &allocated, std::max<uint32_t>(h_.expectedSize, FREE_HEADER_SIZE),
                                       h_.recordsStart, start))
            return r;
        if (offset == 0 || offset + allocated > start) {
            if (offset != 0) // a place above the record is no gain: give it back
                if (uint64_t r = ReleaseSpace(md_, file_, &chain_, &h_.firstFreeBlock, offset, allocated, start))
                    return r;
            return 0;
        }
        if (!e) {
            e = &Front(JOURNAL_MOVE, id);
            e->source = start;
            e->dataLength = head[1];
        } else {
            ChangedInTheWay(start, id);
        }
        e->target = offset;
        e->blockSize = allocated;
        highestEnd_ = std::max(highestEnd_, offset + allocated);
        h_.recordsEnd = start;
    }
    return 0;
}

uint64_t Plan::Build() {
    h_.journalOldEnd = h_.recordsEnd;
    h_.journalIdLimit = h_.objectIdsIssued + 1;
    h_.journalTransaction = in_.transaction;
    oldIdEnd_ = h_.recordsStart;
    oldFileEnd_ = h_.recordsEnd;
    oldDeleted_ = h_.deletedIdCount;
    oldIssued_ = h_.objectIdsIssued;
    uint64_t largestAdded = 0;
    for (const ObjectStore& s : in_.stores)
        if (s.added) largestAdded = s.id;
    if (largestAdded > LargestObjectId(h_.objectIdBase, h_.objectHeader == 10))
        return FormatEngineError(md_, ENGINE_INVALID_RANGE, table_->name, nullptr, static_cast<int64_t>(largestAdded));
    if (largestAdded != 0) {
        const uint64_t need = EntryAt(largestAdded) + OBJECT_ID_ENTRY_SIZE;
        if (h_.recordsStart < need) {
            h_.recordsStart = need + SPARE_GROWTH;
            // Fixed-size records lie in whole slots from the old start: a table grown into the
            // middle of a slot moves that record whole and starts at the slot's end, so that
            // the records area stays dense.
            if (fixed_ && h_.recordsStart < h_.recordsEnd) {
                const uint64_t over = (h_.recordsStart - oldIdEnd_) % h_.fixedSize;
                if (over != 0) h_.recordsStart += h_.fixedSize - over;
            }
            if (h_.recordsEnd < h_.recordsStart) h_.recordsEnd = h_.recordsStart;
        }
    }
    if (!in_.deleted.empty() && largestAdded <= h_.objectIdsIssued && in_.deleted.back() == h_.objectIdsIssued) {
        if (uint64_t r = Trim(largestAdded)) return r;
        Shrink();
    }
    if (uint64_t r = Links()) return r;
    if (!fixed_ && h_.recordsStart > oldIdEnd_)
        if (uint64_t r = InTheWayVariable()) return r;
    if (uint64_t r = FreedSpace()) return r;
    for (const ObjectStore& s : in_.stores)
        if (uint64_t r = Place(s)) return r;
    // Records moved out of the way of the object-ID table (variable) get their new blocks.
    for (Entry& e : entries_)
        if (e.kind == JOURNAL_MOVE && e.target == 0)
            if (uint64_t r = NewBlock(e.dataLength, e)) return r;
    if (fixed_ && h_.recordsStart > oldIdEnd_)
        if (uint64_t r = InTheWayFixed()) return r;
    h_.journalEnd = std::max(h_.journalOldEnd, h_.recordsEnd);
    if (h_.recordsEnd == h_.journalOldEnd)
        if (uint64_t r = fixed_ ? CompactFixed() : CompactVariable()) return r;
    h_.journalNewEnd = h_.recordsEnd;
    return 0;
}

// The records the update moves (out of the way of a grown object-ID table, or into holes at the
// end) are read whole only while it writes, after its header is armed, and each move rewrites
// the ID entry of the ID its record holds; a changed object's record met in the way is left to
// that object's store.  Planning read only their heads and IDs.  Here, before anything is
// written, each moved record is read as its move reads it, and the ID a record in the way holds
// must be one issued before the update whose entry leads back to that record: a damaged ID field
// would otherwise have the move rewrite another object's entry (or bytes outside the object-ID
// table), or leave the record under the grown object-ID table as a changed object's.  Every
// update runs it (a commit, a replay and its probe): it reads only when the update moves
// records, which few updates do.
uint64_t Plan::CheckRecordsInTheWay() {
    StoreBuffer buffer;
    for (const Entry& e : entries_) {
        if (e.kind != JOURNAL_MOVE) continue;
        if (e.id == 0 || e.id > oldIssued_) return Corrupt();
        uint64_t word = 0;
        if (uint64_t r = ReadIdEntry(e.id, &word)) return r;
        if (word != e.source) return Corrupt();
        if (uint64_t r = ReadMoved(e, buffer)) return r;
    }
    for (const RecordAt& at : changedAt_) {
        const Entry* e = edits_.Find(at.id);
        if (!e || e->source != at.offset) return Corrupt();
    }
    return 0;
}

// The records of the stores, in the order of their entries, from the data source: read in file
// order (a transaction that changed its objects in no order of ID has put them so) a batch of
// OrderedPieces at a time, the pieces of the next stores up to PIECE_BATCH_BYTES listed for
// each batch, so that neither the list nor the bytes read grow with the stores of the update.
class Plan::StoreRecords {
public:
    explicit StoreRecords(const Plan& plan) : plan_(plan) {}
    // The next store's record, valid until the next call.
    DWORD Next(const uint8_t** record) {
        if (piece_ == pieces_.size())
            if (DWORD error = Fill()) return error;
        return source_->Get(piece_++, record);
    }

private:
    DWORD Fill() {
        pieces_.clear();
        piece_ = 0;
        uint64_t total = 0;
        const EntryList& entries = plan_.entries_;
        for (; scan_ < entries.size(); ++scan_) {
            const Entry& e = entries.At(scan_);
            if (e.kind != JOURNAL_STORE && e.kind != JOURNAL_STORE_SKIPPED) continue;
            const uint32_t count = plan_.fixed_ ? plan_.h_.fixedSize : e.dataLength;
            if (!pieces_.empty() && total + count > PIECE_BATCH_BYTES) break;
            pieces_.push_back({e.recordOffset + 4, count});
            total += count;
        }
        if (pieces_.empty()) return ERROR_INVALID_DATA; // more records asked for than stores planned
        source_.emplace(plan_.in_.source, pieces_.data(), pieces_.size());
        return ERROR_SUCCESS;
    }

    const Plan& plan_;
    size_t scan_ = 0; // the next entry to list
    SmallVector<OrderedPieces::Piece, 8> pieces_;
    size_t piece_ = 0;
    std::optional<OrderedPieces> source_;
};

// A variable record whose block size is known goes as its whole block (size tag, length, data,
// zeros up to the tail tag, size tag), so that the stores of blocks that follow one another in the
// file join one run of the gather instead of leaving the padding and the tags between them as
// gaps.  The tags are the block's own (a block in place keeps its size); the padding is no part of
// the record and nothing reads it.
uint64_t Plan::WriteStore(const Entry& e, StoreBuffer& buffer, WriteGather& gather, StoreRecords& source) {
    ENGINE_ASSERT(in_.source != file_); // the gathered pieces are not in the file yet
    const uint32_t length = fixed_ ? h_.fixedSize : e.dataLength;
    const uint32_t block = fixed_ ? 0 : e.target ? e.blockSize : e.placeBlock;
    ENGINE_ASSERT(block == 0 || block >= length + 12);
    buffer.ResizeUnfilled(std::max<uint64_t>(8 + uint64_t{length}, block)); // every byte written goes in below
    uint8_t* data = buffer.data() + 8;
    const uint8_t* record = nullptr;
    if (DWORD error = source.Next(&record)) return FormatWindowsError(md_, error, table_->name, u".qst");
    std::memcpy(data, record, length);
    const uint64_t at = e.target ? e.target : e.source;
    uint8_t idEntry[OBJECT_ID_ENTRY_SIZE] = {};
    le::Put<uint64_t>(idEntry, at);
    if (DWORD error = gather.Put(EntryAt(e.id), idEntry, sizeof idEntry)) return FileError(error);
    if (fixed_) {
        if (DWORD error = gather.Put(at, data, length)) return FileError(error);
        return 0;
    }
    le::Put<uint32_t>(buffer.data() + 4, length);
    if (block == 0) {
        if (DWORD error = gather.Put(at + 4, buffer.data() + 4, length + 4)) return FileError(error);
        return 0;
    }
    le::Put<uint32_t>(buffer.data(), block);
    std::memset(data + length, 0, block - 12 - length);
    le::Put<uint32_t>(buffer.data() + block - 4, block);
    if (DWORD error = gather.Put(at, buffer.data(), block)) return FileError(error);
    return 0;
}

uint64_t Plan::WriteChain(uint64_t from, uint64_t to, uint64_t end) {
    ENGINE_ASSERT(from <= to && to <= end);
    if (DWORD error = WriteSkippedEntries(file_, h_.objectIdBase, from, to, end, &skipPiece_)) return FileError(error);
    return 0;
}

// Before the journal: the parts of skipped runs past the old records end.  Nothing refers to
// that space until the armed header does, so a full disk or a file size limit met here fails
// the update with the file as it was; the journal's redo rewrites these entries the same way.
uint64_t Plan::WriteSkippedPastEnd() {
    const uint64_t past = FirstEntryFrom(oldFileEnd_);
    for (const Entry& e : entries_) {
        if (e.kind != JOURNAL_STORE_SKIPPED || e.link == 0 || e.id <= past) continue;
        if (uint64_t r = WriteChain(std::max(e.link, past), e.id, e.id)) return r;
    }
    return 0;
}

// A skipped run first..X-1 joins the deleted-ID list, linked from the run before; its part past
// the old records end was written before the journal.
uint64_t Plan::WriteSkipped(const Entry& e) {
    if (e.link == 0) return 0;
    if (e.source != 0) {
        const uint64_t link = e.link | DELETED_ID_BIT;
        if (DWORD error = WriteFileAt(file_, EntryAt(e.source), &link, 8)) return FileError(error);
    }
    return WriteChain(e.link, std::min(e.id, std::max(e.link, FirstEntryFrom(oldFileEnd_))), e.id);
}

uint64_t Plan::ZeroEntries(uint64_t from, uint64_t to) {
    static const uint8_t zeros[ZERO_PIECE] = {};
    for (uint64_t at = from; at < to;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ZERO_PIECE, to - at));
        if (DWORD error = WriteFileAt(file_, at, zeros, n)) return FileError(error);
        at += n;
    }
    return 0;
}

uint64_t Plan::WriteJournal() {
    // The counts and the new values first: the checksum folds them in before the entries.
    uint64_t objects = 0, frees = 0;
    for (const Entry& e : entries_)
        if (e.kind != 0) ++objects;
    for (const FreeChainNode* n = chain_; n; n = n->next)
        if (n->entry.changed) ++frees;
    h_.journalObjectCount = objects;
    h_.journalFreeCount = frees;
    h_.newRecordsStart = h_.recordsStart;
    h_.newFirstFreeBlock = h_.firstFreeBlock;
    h_.newObjectIdsIssued = h_.objectIdsIssued;
    h_.newFirstDeletedId = h_.firstDeletedId;
    h_.newDeletedIdCount = h_.deletedIdCount;
    const uint64_t start = h_.journalEnd; // field 88 holds where the entries begin until armed
    journalStart_ = start;
    journalBytes_ = TABLE_JOURNAL_ENTRY_SIZE * (objects + frees);
    h_.journalEnd = start + journalBytes_;
    // Until the header is armed the file past the old records end is not in use: a failure
    // gives that space back.
    auto unarmed = [&](uint64_t result) {
        TruncateFile(file_, oldFileEnd_);
        return result;
    };
    if (uint64_t r = WriteSkippedPastEnd()) return unarmed(r);
    // The entries go out a piece at a time, folded into the checksum as they go (the header's
    // bytes first, as TableJournalChecksum folds them).
    uint32_t checksum = TableJournalChecksum(h_, nullptr, 0);
    uint64_t at = start;
    const uint64_t r = JournalPieces([&](const uint8_t* bytes, uint32_t count) -> uint64_t {
        XorChecksum32(checksum, bytes, count);
        // The apply reads them back (JournalInPlace): a journal of one short piece is kept, and
        // given from memory while the file's counter shows no other change since this write.
        if (DWORD error = WriteFileAt(file_, at, bytes, count)) return FileError(error);
        if (journalBytes_ <= KEPT_WRITTEN_BYTES) KeepWritten(file_, at, bytes, count);
        at += count;
        return 0;
    });
    if (r) return unarmed(r);
    h_.journalChecksum = checksum;
    return 0;
}

uint64_t Plan::WriteArmed() {
    auto* bytes = reinterpret_cast<uint8_t*>(&h_);
    if (DWORD error = WriteFileAt(file_, 80, bytes + 80, TABLE_HEADER_SIZE - 80)) return FileError(error);
    if (DWORD error = FlushOwnWrites(file_)) return FileError(error);

    // The moves: their writes, all between the same two flushes, go to the file in runs of
    // adjacent pieces (a front of deleted IDs moves the last records into slots one after
    // another, and their entries lie one after another too).  A move reads its record from the
    // file, so a run that holds any of its bytes goes first.
    StoreBuffer buffer;
    bool moved = false;
    {
        WriteGather moves(file_);
        for (const Entry& e : entries_) {
            if (e.kind != JOURNAL_MOVE) continue;
            moved = true;
            const uint32_t length = fixed_ ? h_.fixedSize : e.dataLength + 4;
            if (moves.Covers(e.source, length + 4))
                if (DWORD error = moves.Drain()) return FileError(error);
            if (uint64_t r = ReadMoved(e, buffer)) return r;
            if (DWORD error = moves.Put(EntryAt(e.id), &e.target, 8)) return FileError(error);
            if (fixed_) {
                if (DWORD error = moves.Put(e.target, buffer.data() + 4, length)) return FileError(error);
                continue;
            }
            // The whole block, as a store writes it (WriteStore): the padding between the record
            // and the tail tag joins the blocks that follow one another into one run.
            if (e.blockSize < length + 8) return Corrupt(); // a replayed entry too small for its record
            buffer.ResizeUnfilled(e.blockSize);
            le::Put<uint32_t>(buffer.data(), e.blockSize);
            std::memset(buffer.data() + 4 + length, 0, e.blockSize - 8 - length);
            le::Put<uint32_t>(buffer.data() + e.blockSize - 4, e.blockSize);
            if (DWORD error = moves.Put(e.target, buffer.data(), e.blockSize)) return FileError(error);
        }
        if (DWORD error = moves.Drain()) return FileError(error);
    }
    if (moved)
        if (DWORD error = FlushOwnWrites(file_)) return FileError(error);
    // The moves are done; the new header values stand.
    h_.journalOldEnd = 0;
    if (DWORD error = WriteFileAt(file_, 32, bytes + 32, 88 - 32)) return FileError(error);
    if (moved)
        if (DWORD error = FlushOwnWrites(file_)) return FileError(error);

    // Stores, relinks, deletions, skipped runs: their small writes, all between the same two
    // flushes, go to the file in runs of adjacent pieces.
    WriteGather gather(file_);
    StoreRecords source(*this);
    for (const Entry& e : entries_) {
        switch (e.kind) {
            case 0:
            case JOURNAL_MOVE:
                break;
            case JOURNAL_STORE:
                if (uint64_t r = WriteStore(e, buffer, gather, source)) return r;
                break;
            case JOURNAL_STORE_SKIPPED:
                if (e.link != 0) // a skipped run, written directly
                    if (DWORD error = gather.Drain()) return FileError(error);
                if (uint64_t r = WriteSkipped(e)) return r;
                if (uint64_t r = WriteStore(e, buffer, gather, source)) return r;
                break;
            case JOURNAL_RELINK:
            case JOURNAL_DELETE: {
                uint8_t word[OBJECT_ID_ENTRY_SIZE] = {};
                le::Put<uint64_t>(word, e.link | DELETED_ID_BIT);
                if (DWORD error = gather.Put(EntryAt(e.id), word, e.kind == JOURNAL_RELINK ? 8 : 12))
                    return FileError(error);
                break;
            }
            default:
                return FormatEngineError(md_, ENGINE_UNCLASSIFIED, table_->name, u".qst", e.kind);
        }
    }
    if (DWORD error = gather.Drain()) return FileError(error);
    // Entries no longer in use are cleared.
    const uint64_t from = EntryAt(h_.objectIdsIssued + 1);
    const uint64_t to = h_.recordsStart != oldIdEnd_ ? h_.recordsStart : EntryAt(h_.journalIdLimit);
    if (from < to)
        if (uint64_t r = ZeroEntries(from, std::min(to, h_.recordsStart))) return r;
    // The free chain.
    if (uint64_t r = WriteFreeList(md_, file_, chain_, true)) return r;
    if (DWORD error = FlushOwnWrites(file_)) return FileError(error);
    // The journal is cleared and the file cut to its new end, unless the update kept or raised
    // the records end: then the journal's bytes past it stay as dead bytes (at most
    // DEAD_TAIL_BYTES of them: the file reached at most that far past the old end before), so
    // that the update changes the file's size only by its writes (the next update's records
    // and journal go over the dead bytes).  An update that lowers the records end cuts.
    // Journal entries that a commit wrote ahead past the records end (PreparedObjectEdits,
    // table/applyedits.h) may then stay in place under a header left as the commit planned
    // from; that commit sees the update by the table file's change counter, which every update
    // moves.  A handle without the counter cuts as well where the update kept the records end,
    // as every update did before: a run of updates all made through such handles that brings the
    // header back to where a commit planned from ends with one that did not raise the records
    // end, and that one cut the file at or below it, which the commit sees by its entries.
    const uint64_t cut = h_.journalNewEnd;
    uint64_t counter = 0;
    const bool kept = cut == oldFileEnd_ && ReadChangeCounter(file_, &counter);
    const bool shorter = cut != h_.journalEnd && ((cut <= oldFileEnd_ && !kept) || h_.journalEnd - cut > DEAD_TAIL_BYTES);
    std::memset(bytes + 88, 0, TABLE_HEADER_SIZE - 88);
    if (DWORD error = WriteFileAt(file_, 88, bytes + 88, TABLE_HEADER_SIZE - 88)) return FileError(error);
    if (DWORD error = FlushOwnWrites(file_)) return FileError(error);
    if (shorter)
        if (DWORD error = TruncateFile(file_, cut)) return FileError(error);
    return 0;
}

} // namespace

uint64_t LargestObjectId(uint32_t objectIdBase, bool wideIds) {
    if (!wideIds) return 0xFFFFFFFFull;
    // The entry of the ID and the spare entries after it stay within a signed file offset.
    return (uint64_t{INT64_MAX} - objectIdBase - OBJECT_ID_ENTRY_SIZE - SPARE_GROWTH) / OBJECT_ID_ENTRY_SIZE;
}

uint64_t CountDeletedList(HANDLE file, const TableHeader_tag& header, uint64_t limit) {
    uint64_t count = 0;
    for (uint64_t id = header.firstDeletedId, last = 0; id != 0; ++count) {
        if (count == limit || id <= last || id > header.objectIdsIssued) return ~0ull;
        uint64_t word = 0;
        if (ReadFileAt(file, uint64_t{header.objectIdBase} + OBJECT_ID_ENTRY_SIZE * id, &word, 8)) return ~0ull;
        if ((word & DELETED_ID_BIT) == 0) return ~0ull;
        last = id;
        id = word & ~DELETED_ID_BIT;
    }
    return count;
}

namespace {

// The stored deleted-ID list counted whole against its header: damage is the table's
// corruption.  Builds with assertions verify it before every update, so that the check after
// the update is about this code only.
uint64_t CheckDeletedList(MetaData* md, Table* table, const TableHeader_tag& header) {
    if (CountDeletedList(table->tableFile, header, header.deletedIdCount + 1) != header.deletedIdCount)
        return FormatEngineError(md, ENGINE_CORRUPT_TABLE, table->name);
    return 0;
}

// After the update: *header becomes the file's header.
void Written(Table* table, TableHeader_tag* header, const TableHeader_tag& planned) {
    *header = planned;
    // The header just written lies in a file that reaches at least its records end (the update
    // cut it there or wrote its journal past it): the next reader of this header through this
    // handle need not ask for the file's size to check it again.
    if (CleanHeaderIsSound(*header, header->recordsEnd)) {
        std::memcpy(table->soundHeader, header, sizeof(*header));
        table->soundHeaderFile = table->tableFile;
    }
    ENGINE_ASSERT(CountDeletedList(table->tableFile, *header, header->deletedIdCount + 1) == header->deletedIdCount);
}

} // namespace

uint64_t ApplyObjectEdits(MetaData* md, Table* table, TableHeader_tag* header, const ObjectEditInput& input) {
    ENGINE_ASSERT(header->journalNewEnd == 0);
#ifndef NDEBUG
    if (uint64_t r = CheckDeletedList(md, table, *header)) return r;
#endif
    TableHeader_tag planned = *header;
    Plan plan(md, table, planned, input);
    if (uint64_t r = plan.Build()) return r;
    if (uint64_t r = plan.CheckRecordsInTheWay()) return r;
    if (plan.ChangesDeletedList(*header)) NoteDeletedListChange(table->tableFile);
    if (uint64_t r = plan.Write()) return r;
    Written(table, header, planned);
    return 0;
}

uint64_t PlanObjectEdits(MetaData* md, Table* table, const TableHeader_tag& header, const ObjectEditInput& input) {
    ENGINE_ASSERT(header.journalNewEnd == 0);
    if (uint64_t r = CheckDeletedList(md, table, header)) return r;
    TableHeader_tag planned = header;
    Plan plan(md, table, planned, input);
    if (uint64_t r = plan.Build()) return r;
    return plan.CheckRecordsInTheWay();
}

struct PreparedObjectEdits::State {
    MetaData* md;
    Table* table;
    TableHeader_tag before;
    TableHeader_tag planned;
    ObjectEditInput input;
    std::unique_ptr<Plan> plan;
    uint64_t counter = 0; // the table file's change counter as Prepare left it
    bool counted = false; // whether the file has one
};

PreparedObjectEdits::PreparedObjectEdits() = default;
PreparedObjectEdits::~PreparedObjectEdits() = default;

uint64_t PreparedObjectEdits::Prepare(MetaData* md, Table* table, const TableHeader_tag& header,
                                      ObjectEditInput input) {
    ENGINE_ASSERT(header.journalNewEnd == 0 && !state_);
#ifndef NDEBUG
    if (uint64_t r = CheckDeletedList(md, table, header)) return r;
#endif
    try {
        state_ = std::make_unique<State>(State{md, table, header, header, std::move(input), nullptr});
        state_->plan = std::make_unique<Plan>(md, table, state_->planned, state_->input);
    } catch (const std::bad_alloc&) {
        state_.reset();
        return 0; // nothing written: the apply plans as it does without
    }
    Plan& plan = *state_->plan;
    uint64_t r = plan.Build();
    if (r == 0) r = plan.CheckRecordsInTheWay();
    // Skipped runs past the end are written with the apply's journal: left to the apply.
    const bool ahead = r == 0 && !plan.SkipsPastEnd();
    if (ahead) r = plan.WriteJournal();
    // An update without journal entries has no flush of them to save: left to the apply too.
    if (!ahead || r != 0 || plan.JournalEmpty()) state_.reset();
    if (state_) state_->counted = ReadChangeCounter(table->tableFile, &state_->counter);
    return r;
}

bool PreparedObjectEdits::Ready() const { return state_ != nullptr; }

bool PreparedObjectEdits::StillInPlace(const TableHeader_tag& header) const {
    // The end of Prepare's change section and the start of the apply's move the counter by one
    // each; anything else that changed the file moved it further.
    uint64_t counter = 0;
    return state_ && state_->counted && ReadChangeCounter(state_->table->tableFile, &counter) &&
           counter == state_->counter + 2 && std::memcmp(&header, &state_->before, sizeof header) == 0 &&
           state_->plan->JournalInPlace();
}

uint64_t PreparedObjectEdits::Finish(TableHeader_tag* header) {
    ENGINE_ASSERT(state_ && std::memcmp(header, &state_->before, sizeof *header) == 0);
    State& s = *state_;
    if (s.plan->ChangesDeletedList(s.before)) NoteDeletedListChange(s.table->tableFile);
    std::optional<WriteGroup> group;
    if (!s.plan->Moves()) group.emplace(s.table->tableFile);
    if (uint64_t r = s.plan->WriteArmed()) return r;
    group.reset();
    Written(s.table, header, s.planned);
    state_.reset();
    return 0;
}
