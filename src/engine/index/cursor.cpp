// The index cursor: finds the object that a read or delete addresses, by object ID, through a
// B+Tree index, or over the last SearchIndex result of another index kind.
//
// Four sources are merged: the committed data (the table file's object-ID entries, the index
// file's trees), the pending data of every running transaction in the memory file (pending
// index entries, pending object records), the running transaction's sets in the Table (added,
// rewritten, deleted objects; per index the pending key deletions and object-ID changes) and
// the table's search result.  The cursor changes none of them; it reads pages into scratch
// buffer 1 (one page at a time), keeps the committed candidate's key in scratch buffer 2 and
// the key offsets of a variable-key page in scratch buffer 3.
//
// An object is "own" when this transaction added it (no committed record yet) or rewrote it
// (its committed entry is read for the record offset).  Another transaction shows through a
// pending index entry or pending record of an object it does not share with us, and through
// the lock word of an object's entry; a locking read reports it as LOCK_CONFLICT.
#include "core/atomic.h"
#include "core/dbfiles.h"
#include "core/keptreads.h"
#include "core/memfile.h"
#include "core/memfile_deferred.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "index/btree.h"
#include "index/cursor.h"
#include "index/indexfile.h"
#include "core/tablefile.h"

#include <cstring>

namespace {

using Q = CQuarnix;

constexpr uint32_t SEARCH_MODE_BITS = 0x3F;
constexpr uint32_t RECORD_TREE_MAX_DEPTH = 64;

enum class Direction { NONE, UP, DOWN };

bool Has(UInt64AVLTree* set, uint64_t id) {
    return UInt64AVLTree::Find(set, id) != nullptr;
}

// One descent and walk over a B+Tree of one index: the committed tree in the index file or
// the pending tree in the memory file.
struct TreeWalk {
    AtomicManager* manager;
    MetaData* record;
    Table* table;
    uint32_t index; // from 1
    bool memory;
    bool variable;
    uint32_t w;     // key words of a fixed key
    uint32_t s;     // object-ID shift
    uint32_t mode;  // the search mode
    const uint32_t* key;

    uint8_t* page = nullptr;
    uint32_t count = 0;
    uint32_t position = 0; // the entry the walk stands on
    uint64_t leavesLeft = 0;

    int32_t Compare(const uint32_t* a, const uint32_t* b) const {
        return variable ? CompareVariableKeys(a, b) : CompareKeyWords(a, b, w);
    }

    uint64_t Corrupt() const {
        return FormatEngineError(record, ENGINE_CORRUPT_BTREE, table->name, nullptr, index - 1);
    }

    const uint32_t* KeyAt(uint32_t i) const {
        if (!variable)
            return reinterpret_cast<const uint32_t*>(page + (btree_impl::IsLeaf(page) ? 24 : 8) + 4ull * w * i);
        return reinterpret_cast<const uint32_t*>(page + reinterpret_cast<const uint32_t*>(record->Scratch(3))[i]);
    }
    uint64_t IdAt(uint32_t i) const { return btree_impl::LeafId(page, s, i); }

    // Reads and checks a page: its tag, a count that fits its length, keys that lie within it
    // (their offsets noted for a variable page) and children that are not 0.
    uint64_t Load(uint64_t offset) {
        if (uint64_t r = manager->ReadPage(memory, offset, &page, &record->scratch[0], &record->scratchCapacity[0]))
            return r;
        if (!page) return Corrupt();
        const uint32_t length = btree_impl::PageLength(page);
        const uint16_t tag = btree_impl::PageTag(page);
        if (tag != PAGE_TAG_LEAF && tag != PAGE_TAG_INTERNAL) return Corrupt();
        const bool leaf = tag == PAGE_TAG_LEAF;
        count = btree_impl::PageCount(page);
        const uint64_t slots = leaf ? uint64_t{count} << s : 8ull * (count + 1);
        const uint64_t start = leaf ? (variable ? 28 : 24) : (variable ? 12 : 8);
        if (length < start || slots > length - start) return Corrupt();
        if (!variable) {
            if (uint64_t{count} * 4 * w > length - start - slots) return Corrupt();
        } else {
            if (!record->GrowScratch(3, 4ull * count + 4)) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            auto* offsets = reinterpret_cast<uint32_t*>(record->Scratch(3));
            const uint8_t* end = page + length - slots;
            uint64_t at = start;
            for (uint32_t i = 0; i < count; ++i) {
                const auto* k = reinterpret_cast<const uint32_t*>(page + at);
                if (!VariableKeyFits(k, end)) return Corrupt();
                offsets[i] = static_cast<uint32_t>(at);
                at += 4ull * (k[0] ? k[0] : 1);
            }
        }
        if (!leaf)
            for (uint32_t j = 0; j <= count; ++j)
                if (btree_impl::ChildAt(page, j) == 0) return Corrupt();
        return 0;
    }

    // First entry whose key is not less (strict: greater) than key.
    uint32_t Bound(const uint32_t* k, bool strict) const {
        uint32_t lo = 0, hi = count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            const int32_t c = Compare(KeyAt(mid), k);
            if (c < 0 || (strict && c == 0))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    Direction Way() const {
        switch (mode) {
        case Q::LESS_THAN:
        case Q::LESS_EQUALTO:
        case Q::LAST:
        case Q::PREVIOUS:
            return Direction::DOWN;
        default:
            return Direction::UP;
        }
    }

    // Descends from root to the leaf of the search and sets the walk on its first entry in
    // the mode's direction (position may lie outside the leaf: Step moves on).
    uint64_t Start(uint64_t root, uint64_t end) {
        leavesLeft = end / MINIMUM_PAGE_BLOCK + 1;
        uint64_t offset = root;
        for (uint32_t depth = 0;; ++depth) {
            if (depth > BTREE_MAX_DEPTH) return Corrupt();
            if (uint64_t r = Load(offset)) return r;
            if (btree_impl::IsLeaf(page)) break;
            uint32_t child;
            if (mode == Q::FIRST)
                child = 0;
            else if (mode == Q::LAST)
                child = count;
            else
                child = Bound(key, true); // the separators not above the key
            offset = btree_impl::ChildAt(page, child);
        }
        switch (mode) {
        case Q::FIRST: position = 0; break;
        case Q::LAST: position = count - 1; break;
        case Q::EQUALTO:
        case Q::GREATER_EQUALTO: position = Bound(key, false); break;
        case Q::GREATER_THAN:
        case Q::NEXT: position = Bound(key, true); break;
        case Q::LESS_THAN:
        case Q::PREVIOUS: position = Bound(key, false) - 1; break;
        default: position = Bound(key, true) - 1; break; // LESS_EQUALTO
        }
        return 0;
    }

    // Makes position name an entry of the current leaf, following the leaf chain in the walk's
    // direction; *done when the tree has no further entry.  The chain is walked at most as far
    // as the file has pages.
    uint64_t Settle(bool* done) {
        *done = false;
        const Direction way = Way();
        while (position >= count) { // also a position of -1
            const uint64_t next = way == Direction::UP ? btree_impl::NextLeaf(page) : btree_impl::PreviousLeaf(page);
            if (next == 0) {
                *done = true;
                return 0;
            }
            if (leavesLeft-- == 0) return Corrupt();
            if (uint64_t r = Load(next)) return r;
            if (!btree_impl::IsLeaf(page)) return Corrupt();
            position = way == Direction::UP ? 0 : count - 1;
        }
        return 0;
    }

    void Step() { position += Way() == Direction::UP ? 1 : static_cast<uint32_t>(-1); }
};

class Cursor {
public:
    Cursor(Table* table, const TableHeader_tag* tableHeader, MemoryFileHeader_tag* memoryHeader,
           AtomicManager* manager, uint32_t mode, uint32_t index, const void* key, IndexCursorFound* found)
        : t_(table), th_(tableHeader), mh_(memoryHeader), m_(manager), md_(manager->record),
          mode_(mode & SEARCH_MODE_BITS), locking_((mode & Q::NO_LOCK) == 0), index_(index), key_(key),
          out_(found), wide_(table->schema && (table->schema->flags & Q::USE_64BIT_OBJECT_IDS)) {}

    uint64_t Run();

private:
    uint64_t ById(bool complement);
    uint64_t OverResultSet();
    uint64_t ThroughBTree();
    uint64_t CommittedCandidate(TreeWalk* walk, bool* found);
    uint64_t PendingCandidate(bool haveCandidate, bool* decided);

    // Settles an object ID that an index or result set gave: own objects directly, others
    // through their committed entry.
    uint64_t Resolve(uint64_t id);
    uint64_t Own(uint64_t id);
    uint64_t Rewritten(uint64_t id);
    // The committed-candidate checks; *deleted (by-ID reads) reports a deleted entry instead
    // of failing.
    uint64_t Committed(uint64_t id, bool* deleted);
    uint64_t PendingVersion();

    uint64_t ReadId(const void* key) const {
        if (wide_) {
            uint64_t id;
            std::memcpy(&id, key, 8);
            return id;
        }
        uint32_t id;
        std::memcpy(&id, key, 4);
        return id;
    }
    uint64_t Wrap(uint64_t id) const { return wide_ ? id : id & 0xFFFFFFFFu; }
    // The bytes a read of the stored record is likely to need: its two words and an object as
    // long as the current one, at most a kilobyte.
    uint32_t StoredReadGuess() const {
        const uint32_t object = t_->object ? t_->objectLength : 0;
        return 8 + (object < 1016 ? object : 1016);
    }

    uint64_t NotFound(uint64_t id) const {
        return FormatEngineError(md_, ENGINE_NO_KEY, t_->name, nullptr, static_cast<int64_t>(id),
                                 static_cast<int64_t>(index_) - 1);
    }
    uint64_t MissingKey() const {
        return FormatEngineError(md_, ENGINE_INVALID_RANGE, t_->name, nullptr, mode_);
    }
    uint64_t TableError(DWORD code) const { return FormatWindowsError(md_, code, t_->name, u".qst"); }
    uint64_t CorruptTable() const { return FormatEngineError(md_, ENGINE_CORRUPT_TABLE, t_->name); }

    Table* t_;
    const TableHeader_tag* th_;
    MemoryFileHeader_tag* mh_;
    AtomicManager* m_;
    MetaData* md_;
    uint32_t mode_;
    bool locking_;
    uint32_t index_;
    const void* key_;
    IndexCursorFound* out_;
    bool wide_;
};

uint64_t Cursor::Run() {
    *out_ = IndexCursorFound{};
    if (mode_ < Q::EQUALTO || mode_ > Q::PREVIOUS)
        return FormatEngineError(md_, ENGINE_SEARCH_MODE, nullptr, nullptr, mode_);
    if (!t_->schema || index_ > t_->indexCount)
        return FormatEngineError(md_, ENGINE_INVALID_RANGE, t_->name, nullptr, index_);
    const bool btree = index_ != 0 && t_->schema->indexes[index_ - 1].type == Q::B_TREE;
    if (index_ != 0 && !btree && t_->searchedIndex != index_)
        return FormatEngineError(md_, ENGINE_NOT_SEARCHED, nullptr, nullptr, static_cast<int64_t>(index_) - 1);
    // Held alone, the memory-file pages kept in memory are read where they are, not flushed.
    m_->deferMemory = MayDeferMemory(t_);
    if (uint64_t r = OpenMemoryFile(t_, m_, mh_)) return r;
    uint64_t r;
    if (btree) {
        r = ThroughBTree();
    } else {
        m_->Attach(INVALID_HANDLE_VALUE, nullptr, t_->memoryFile, mh_);
        r = index_ == 0 ? ById(false) : t_->resultIsComplement ? ById(true) : OverResultSet();
    }
    if (r != 0) return r;
    // The stored record, read once the look at the record tree is done, is asked for now: its
    // lines arrive while the descent waits for its own (a read in no order of ID finds both
    // cold).
    if (out_->recordOffset != 0) PrefetchKeptRead(t_->tableFile, out_->recordOffset, StoredReadGuess());
    return PendingVersion();
}

// Reads by object ID, and over a complement result (the IDs not in the set).
uint64_t Cursor::ById(bool complement) {
    const uint64_t issued = th_->objectIdsIssued;
    uint64_t id = 0;
    Direction way = Direction::NONE;
    const bool given = mode_ <= Q::GREATER_EQUALTO;
    const uint64_t value = given ? (key_ ? ReadId(key_) : 0) : 0;
    if (given && !key_) return MissingKey();
    // Nothing lies below ID 0 or above the largest ID (the arithmetic does not wrap around).
    if ((mode_ == Q::LESS_THAN && value == 0) || (mode_ == Q::GREATER_THAN && value == Wrap(~uint64_t{0})))
        return NotFound(value);
    switch (mode_) {
    case Q::EQUALTO: id = value; break;
    case Q::LESS_THAN: id = Wrap(value - 1), way = Direction::DOWN; break;
    case Q::GREATER_THAN: id = Wrap(value + 1), way = Direction::UP; break;
    case Q::LESS_EQUALTO: id = value, way = Direction::DOWN; break;
    case Q::GREATER_EQUALTO: id = value, way = Direction::UP; break;
    case Q::FIRST: id = 1, way = Direction::UP; break;
    case Q::LAST: {
        id = issued, way = Direction::DOWN;
        if (UInt64AVLTree* last = UInt64AVLTree::Last(t_->addedObjects)) id = last->key > id ? last->key : id;
        break;
    }
    default: { // NEXT, PREVIOUS
        const uint64_t current = t_->currentObjectId;
        if (current == 0 && !complement) return FormatEngineError(md_, ENGINE_NO_CURRENT_OBJECT);
        way = mode_ == Q::NEXT ? Direction::UP : Direction::DOWN;
        if (current == 0 && way == Direction::DOWN) return NotFound(0);
        id = Wrap(way == Direction::UP ? current + 1 : current - 1);
    }
    }
    const bool exact = way == Direction::NONE;
    auto step = [&] { id = Wrap(way == Direction::UP ? id + 1 : id - 1); };
    for (;;) {
        if (id == 0) {
            if (way == Direction::UP && !complement) {
                id = 1;
                continue;
            }
            return NotFound(0);
        }
        if (complement && Has(t_->resultSet, id)) {
            if (exact) return NotFound(id);
            step();
            continue;
        }
        if (id > issued) {
            if (Has(t_->addedObjects, id)) return Own(id);
            if (way == Direction::UP) {
                if (UInt64AVLTree* next = UInt64AVLTree::FindGreater(t_->addedObjects, id)) {
                    id = next->key;
                    continue;
                }
            } else if (way == Direction::DOWN) {
                // Above every issued ID: the nearest own addition below, else the last issued ID.
                uint64_t below = issued;
                if (UInt64AVLTree* p = UInt64AVLTree::FindLess(t_->addedObjects, id)) below = p->key > below ? p->key : below;
                id = below;
                continue;
            }
            return NotFound(id);
        }
        if (t_->IsPending(id)) return Rewritten(id);
        if (Has(t_->addedObjects, id)) return Own(id);
        if (!Has(t_->deletedObjects, id)) {
            bool deleted = false;
            if (uint64_t r = Committed(id, &deleted)) return r;
            if (!deleted) return 0;
        }
        if (exact) return NotFound(id);
        step();
    }
}

// Reads over a plain search result: the members of the set in object-ID order.
uint64_t Cursor::OverResultSet() {
    UInt64AVLTree* set = t_->resultSet;
    const bool current = mode_ == Q::NEXT || mode_ == Q::PREVIOUS || !key_;
    const uint64_t reference = current ? t_->currentObjectId : ReadId(key_);
    UInt64AVLTree* member = nullptr;
    Direction way = Direction::UP;
    switch (mode_) {
    case Q::FIRST: member = UInt64AVLTree::First(set); break;
    case Q::LAST: member = UInt64AVLTree::Last(set), way = Direction::DOWN; break;
    case Q::GREATER_THAN:
    case Q::NEXT: member = UInt64AVLTree::FindGreater(set, reference); break;
    case Q::GREATER_EQUALTO:
        member = UInt64AVLTree::Find(set, reference);
        if (!member) member = UInt64AVLTree::FindGreater(set, reference);
        break;
    case Q::LESS_THAN:
    case Q::PREVIOUS: member = UInt64AVLTree::FindLess(set, reference), way = Direction::DOWN; break;
    case Q::LESS_EQUALTO:
        way = Direction::DOWN;
        member = UInt64AVLTree::Find(set, reference);
        if (!member) member = UInt64AVLTree::FindLess(set, reference);
        break;
    default: member = UInt64AVLTree::Find(set, reference), way = Direction::NONE; break; // EQUALTO
    }
    while (member && Has(t_->deletedObjects, member->key)) {
        if (way == Direction::NONE) return NotFound(member->key);
        member = way == Direction::UP ? UInt64AVLTree::Next(set, member) : UInt64AVLTree::Previous(set, member);
    }
    if (!member) return NotFound(way == Direction::NONE ? reference : 0);
    return Resolve(member->key);
}

uint64_t Cursor::Resolve(uint64_t id) {
    if (Has(t_->addedObjects, id)) return Own(id);
    if (t_->IsPending(id)) return Rewritten(id);
    if (id > th_->objectIdsIssued) return NotFound(id);
    return Committed(id, nullptr);
}

uint64_t Cursor::Own(uint64_t id) {
    out_->objectId = id;
    return 0;
}

// An object this transaction rewrote: its entry holds its committed record (and our lock).
uint64_t Cursor::Rewritten(uint64_t id) {
    uint8_t entry[OBJECT_ID_ENTRY_SIZE];
    if (DWORD e = ReadFileAt(t_->tableFile, th_->objectIdBase + OBJECT_ID_ENTRY_SIZE * id, entry, 12))
        return TableError(e);
    uint64_t offset;
    std::memcpy(&offset, entry, 8);
    if (offset & DELETED_ID_BIT)
        return FormatEngineError(md_, ENGINE_INDEX_INCONSISTENT, t_->name, nullptr,
                                 static_cast<int64_t>(index_) - 1, static_cast<int64_t>(id));
    if (offset < th_->recordsStart) return CorruptTable();
    out_->objectId = id;
    out_->recordOffset = offset;
    return 0;
}

uint64_t Cursor::Committed(uint64_t id, bool* deleted) {
    if (id > th_->objectIdsIssued) return NotFound(id);
    const uint64_t at = th_->objectIdBase + uint64_t{OBJECT_ID_ENTRY_SIZE} * id;
    uint8_t entry[OBJECT_ID_ENTRY_SIZE] = {};
    DWORD e = ReadFileAt(t_->tableFile, at, entry, locking_ ? 12 : 8);
    uint64_t offset;
    if (e == ERROR_LOCK_VIOLATION && locking_) {
        // Another process holds the object's lock: its record offset alone tells the rest.
        if ((e = ReadFileAt(t_->tableFile, at, entry, 8)) != 0) return TableError(e);
        std::memcpy(&offset, entry, 8);
        out_->objectId = id;
        if (offset & DELETED_ID_BIT) return LOCK_CONFLICT;
        if (offset < th_->recordsStart) return CorruptTable();
        out_->recordOffset = offset;
        return LOCK_CONFLICT;
    }
    if (e) return TableError(e);
    std::memcpy(&offset, entry, 8);
    if (offset & DELETED_ID_BIT) {
        if (deleted) {
            *deleted = true;
            return 0;
        }
        return FormatEngineError(md_, ENGINE_INDEX_INCONSISTENT, t_->name, nullptr,
                                 static_cast<int64_t>(index_) - 1, static_cast<int64_t>(id));
    }
    if (offset < th_->recordsStart) return CorruptTable();
    out_->objectId = id;
    out_->recordOffset = offset;
    if (locking_) {
        uint32_t holder;
        std::memcpy(&holder, entry + 8, 4);
        if (holder != 0) out_->holder = holder;
    }
    return 0;
}

// The record tree of the memory file: this transaction's pending version of the object, or
// another transaction's record that a locking read must not pass.
uint64_t Cursor::PendingVersion() {
    if (out_->objectId == 0 || out_->holder != 0 || m_->roots[0] == 0) return 0;
    const int64_t key = static_cast<int64_t>(out_->objectId);
    auto corrupt = [&] { return FormatEngineError(md_, ENGINE_CORRUPT_MEMORY_FILE, t_->name, u".qsm"); };
    uint64_t offset = m_->roots[0];
    for (uint32_t depth = 0;; ++depth) {
        if (depth > RECORD_TREE_MAX_DEPTH) return corrupt();
        // Looked at in place when this process holds the image: a descent for an object the
        // transaction has not rewritten touches only the entries it compares, not a copy of each
        // page (a transaction that reads objects in no order of ID meets each leaf cold).
        uint8_t* image = nullptr;
        bool inProcess = false;
        if (uint64_t r = m_->ViewMemoryPage(offset, &image, &inProcess, &md_->scratch[0], &md_->scratchCapacity[0]))
            return r;
        if (!image) return corrupt();
        const RecordPage p{image};
        p.PrefetchKeys();
        if (p.Length() < RECORD_PAGE_SIZE) return corrupt();
        if (p.Tag() == PAGE_TAG_INTERNAL) {
            if (p.Count() > RECORD_INTERNAL_MAX) return corrupt();
            offset = p.Child(p.ChildFor(key));
            continue;
        }
        if (p.Tag() != PAGE_TAG_LEAF || p.Count() > RECORD_LEAF_MAX) return corrupt();
        const uint32_t i = p.FirstNotBelow(key);
        if (i == p.Count() || p.Key(i) != key) {
            // A locking read of an object that has no pending version is most often followed by
            // its rewrite, whose insert copies this leaf.
            if (locking_ && inProcess) p.PrefetchEntries();
            return 0;
        }
        if (p.Transaction(i) == md_->transactionNumber) {
            if (!p.RecordInside(i, m_->memoryEnd)) return corrupt();
            out_->pendingOffset = p.RecordOffset(i);
            out_->pendingLength = p.ObjectLength(i);
            return 0;
        }
        return locking_ ? LOCK_CONFLICT : 0;
    }
}

// Reads through a B+Tree index: the nearest committed entry that the transaction has not
// removed, unless a pending entry lies nearer.
uint64_t Cursor::ThroughBTree() {
    const Q::SchemaIndex& d = t_->schema->indexes[index_ - 1];
    const IndexState& state = t_->indexStates[index_ - 1];
    const uint32_t* key = static_cast<const uint32_t*>(key_);
    if (mode_ == Q::NEXT || mode_ == Q::PREVIOUS) {
        key = state.currentKey;
        if (!key) return FormatEngineError(md_, ENGINE_NO_CURRENT_OBJECT);
    } else if (!key && mode_ != Q::FIRST && mode_ != Q::LAST) {
        return MissingKey();
    }
    IndexFileHeader_tag indexHeader{};
    if (uint64_t r = OpenIndexFile(*t_, th_, &indexHeader, m_, true)) return r;
    m_->Attach(t_->indexFile, &indexHeader, t_->memoryFile, mh_);

    TreeWalk walk{m_, md_, t_, index_, false, (d.flags & Q::VARIABLE_KEY) != 0, d.length, wide_ ? 3u : 2u,
                  mode_, key};
    bool candidate = false;
    if (m_->indexRoots[index_ - 1] != 0) {
        if (uint64_t r = CommittedCandidate(&walk, &candidate)) return r;
    }
    uint64_t candidateId = 0;
    if (candidate) candidateId = out_->objectId;
    out_->objectId = 0;
    bool decided = false;
    if (uint64_t r = PendingCandidate(candidate, &decided)) return r;
    if (decided) return 0;
    if (!candidate) return NotFound(0);
    return Resolve(candidateId);
}

// The committed tree: the first entry in the mode's direction whose key the transaction has
// not deleted.  Its key goes to scratch buffer 2, its owner (after ID changes) to out_.
uint64_t Cursor::CommittedCandidate(TreeWalk* walk, bool* found) {
    IndexState& state = t_->indexStates[index_ - 1];
    if (uint64_t r = walk->Start(m_->indexRoots[index_ - 1], m_->indexEnd)) return r;
    for (;;) {
        bool done = false;
        if (uint64_t r = walk->Settle(&done)) return r;
        if (done) return 0;
        const uint32_t* k = walk->KeyAt(walk->position);
        if (mode_ == Q::EQUALTO && walk->Compare(k, walk->key) != 0) return 0;
        const IndexKeyNode* removed =
            walk->variable ? IndexKeyNode::FindVariableKey(state.pendingDeletedTree, k)
                           : IndexKeyNode::FindFixedKey(state.pendingDeletedTree, k, walk->w, 0);
        if (removed) {
            // A key the transaction removed; for EQUALTO the pending tree may hold it anew.
            if (mode_ == Q::EQUALTO) return 0;
            walk->Step();
            continue;
        }
        const IndexKeyNode* moved =
            walk->variable ? IndexKeyNode::FindVariableKey(state.pendingIdChangeTree, k)
                           : IndexKeyNode::FindFixedKey(state.pendingIdChangeTree, k, walk->w, 0);
        out_->objectId = moved ? moved->secondId : walk->IdAt(walk->position);
        const uint32_t words = walk->variable ? (k[0] ? k[0] : 1) : walk->w;
        if (!md_->GrowScratch(2, 4ull * words)) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(md_->Scratch(2), k, 4ull * words);
        *found = true;
        return 0;
    }
}

// The pending tree: entries nearer than the committed candidate.  The transaction's own entry
// is the answer (*decided); another transaction's entry stops a locking read.
uint64_t Cursor::PendingCandidate(bool haveCandidate, bool* decided) {
    const uint64_t root = m_->MemoryRoots()[index_];
    if (root == 0) return 0;
    const Q::SchemaIndex& d = t_->schema->indexes[index_ - 1];
    TreeWalk walk{m_, md_, t_, index_, true, (d.flags & Q::VARIABLE_KEY) != 0, d.length, wide_ ? 3u : 2u,
                  mode_, static_cast<const uint32_t*>(mode_ == Q::NEXT || mode_ == Q::PREVIOUS
                                                          ? t_->indexStates[index_ - 1].currentKey
                                                          : key_)};
    const auto* candidate = reinterpret_cast<const uint32_t*>(md_->Scratch(2));
    const bool up = walk.Way() == Direction::UP;
    if (uint64_t r = walk.Start(root, m_->memoryEnd)) return r;
    for (;;) {
        bool done = false;
        if (uint64_t r = walk.Settle(&done)) return r;
        if (done) return 0;
        const uint32_t* k = walk.KeyAt(walk.position);
        if (mode_ == Q::EQUALTO && walk.Compare(k, walk.key) != 0) return 0;
        if (haveCandidate) {
            const int32_t c = walk.Compare(k, candidate);
            if (up ? c >= 0 : c <= 0) return 0;
        }
        const uint64_t id = walk.IdAt(walk.position);
        if (Has(t_->addedObjects, id) || t_->IsPending(id)) {
            *decided = true;
            return Has(t_->addedObjects, id) ? Own(id) : Rewritten(id);
        }
        if (!Has(t_->deletedObjects, id) && locking_) {
            out_->objectId = id;
            if (mode_ == Q::EQUALTO)
                return FormatWindowsError(md_, ERROR_LOCK_VIOLATION, t_->name, u".qst", static_cast<int64_t>(id),
                                          index_);
            return LOCK_CONFLICT;
        }
        // A read without lock sees the committed state: another transaction's entry is passed.
        if (mode_ == Q::EQUALTO) return 0;
        walk.Step();
    }
}

} // namespace

uint64_t MoveIndexCursor(Table* table, const TableHeader_tag* tableHeader, MemoryFileHeader_tag* memoryHeader,
                         AtomicManager* manager, uint32_t mode, uint32_t index, const void* key,
                         IndexCursorFound* found) {
    Cursor cursor(table, tableHeader, memoryHeader, manager, mode, index, key, found);
    return cursor.Run();
}
