// The record tree of the memory file: pending object images of running transactions, a B+tree
// keyed by object ID (root 0 of the memory file), every change committed at once.
#include "core/check.h"
#include "core/dbfiles.h"
#include "core/keptreads.h"
#include "core/listcounter.h"
#include "core/memfile.h"
#include "core/memfile_check.h"
#include "core/memfile_deferred.h"
#include "core/metadata.h"
#include "core/radixsort.h"
#include "core/result.h"
#include "core/table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MAX_DEPTH = 32; // far beyond any real tree; a deeper walk is a cycle

thread_local uint64_t sizeReads = 0; // RecordSizeReads

// Leaf occupancy rules of deletion and purging.
bool LeafIsSparse(uint32_t n) {
    return (n + 1) * 100 < 3360;
}
bool LeavesJoin(uint32_t a, uint32_t b) {
    return (a + b) * 100 < 6720;
}
bool InternalIsSparse(uint32_t k) {
    return (k + 1) * 100 < 5040;
}
bool InternalsJoinOnDelete(uint32_t k, uint32_t m) {
    return (k + m + 1) * 100 < 10080;
}
bool InternalsJoinOnPurge(uint32_t a, uint32_t b) {
    return (a + b) * 100 < 10080;
}
bool InternalNeedsEntries(uint32_t k) {
    return k == 0 || k * 100 < 1260;
}

uint64_t RecordValue(uint32_t objectLength) {
    return (uint64_t{objectLength} + 7) & ~uint64_t{3};
}

// Position of the first leaf entry whose key is not less than key.
uint32_t LowerBound(const RecordPage& p, int64_t key) {
    return p.FirstNotBelow(key);
}

// Inserts a separator and the child to its right at position at of an internal page.
void InsertSeparator(const RecordPage& p, uint32_t at, int64_t key, uint64_t child) {
    const uint32_t k = p.Count();
    p.MoveSeparators(at, at + 1, k - at);
    p.MoveChildren(at + 1, at + 2, k - at);
    p.SetSeparator(at, key);
    p.SetChild(at + 1, child);
    p.SetCount(k + 1);
}

// Removes separator `key` and child `child` (child is key or key + 1) from an internal page.
void RemoveSeparator(const RecordPage& p, uint32_t key, uint32_t child) {
    const uint32_t k = p.Count();
    p.MoveSeparators(key + 1, key, k - key - 1);
    p.ZeroSeparators(k - 1, 1);
    p.MoveChildren(child + 1, child, k - child);
    p.ZeroChildren(k, 1);
    p.SetCount(k - 1);
}

} // namespace

// The tree operations of one call, on the manager's memory-file space.
class RecordTree {
public:
    explicit RecordTree(AtomicManager* manager)
        : m_(manager), md_(manager->record), name_(manager->table ? manager->table->name : nullptr) {}

    uint64_t Write(Table* table, uint8_t* record, uint32_t objectLength, uint64_t* pendingBytes,
                   uint64_t* recordOffset);
    uint64_t Delete(uint64_t objectId, uint64_t* pendingBytes);
    uint64_t Purge(uint32_t transaction, uint64_t offset, UInt64AVLTree** ids, uint32_t depth, bool* empty,
                   int64_t* firstKey);
    uint64_t CollapseRoot(bool empty);
    // Frees the records of the entries that Purge removed (before the purge's batch of releases
    // ends).
    uint64_t FreeLeavingRecords();
    uint64_t Load(uint64_t offset, RecordPage* page);

private:
    struct Level {
        uint64_t offset;
        uint32_t child;       // the child taken (internal pages)
        uint64_t left, right; // this page's neighbours under its parent, 0 when none
    };

    uint64_t Corrupt() { return FormatEngineError(md_, ENGINE_CORRUPT_MEMORY_FILE, name_, u".qsm"); }
    uint64_t Hold(uint64_t offset, RecordPage* page);
    uint64_t NewPage(uint16_t tag, uint64_t* offset, RecordPage* page);
    uint64_t FreeTreePage(uint64_t offset);
    uint64_t RecordSize(uint64_t offset, uint32_t* size);
    uint64_t NewRecordBlock(uint32_t objectLength, uint64_t* offset, uint32_t* size);
    uint64_t FreeRecord(uint64_t offset);
    uint64_t RecordSizes(const uint64_t* offsets, uint32_t count, uint32_t* sizes);
    uint64_t Descend(int64_t key, Level* path, uint32_t* depth);
    uint64_t Locate(int64_t key, Level* path, uint32_t* depth, RecordPage* leaf, uint32_t* at, bool hold);
    uint64_t InsertIntoFullLeaf(Level* path, uint32_t depth, int64_t key, uint32_t transaction,
                                uint32_t length, uint64_t* recordOffset, uint32_t* recordSize);
    uint64_t SetLeafLink(uint64_t offset, bool previous, uint64_t value);
    uint64_t MergeSiblings(uint64_t leftOffset, uint64_t rightOffset, uint64_t parentOffset,
                           uint32_t separator);
    template <class Joins>
    uint64_t JoinSibling(const Level& me, const Level& parent, Joins joins, bool* joined);
    uint64_t ReplaceSeparator(int64_t key);
    // Steps of Purge.
    uint64_t PurgeLeaf(uint32_t transaction, uint64_t offset, RecordPage& page, UInt64AVLTree** ids, bool* empty,
                       int64_t* firstKey);
    uint64_t DropEmptyChild(uint64_t offset, const RecordPage& child);
    uint64_t JoinOrBalance(uint64_t keptOffset, uint64_t childOffset, const RecordPage& child, int64_t childFirst,
                           bool* joined, uint64_t* separator, bool* changed);
    uint64_t RebuildInternal(uint64_t offset, const uint64_t* kept, const int64_t* separators, uint32_t keptCount,
                             uint32_t count, bool changed);

    AtomicManager* m_;
    MetaData* md_;
    const char16_t* name_;
    std::vector<uint64_t> leavingRecords_; // of the purge: records of the removed entries, not yet freed
};

namespace {

// Whether every link, record offset and child of a page whose tag and count are sound lies in
// [floor, end).
bool LinksInside(const RecordPage& p, uint64_t floor, uint64_t end) {
    auto inside = [&](uint64_t at) { return at >= floor && at < end; };
    if (p.IsLeaf()) {
        if ((p.Previous() && !inside(p.Previous())) || (p.Next() && !inside(p.Next()))) return false;
        for (uint32_t i = 0; i < p.Count(); ++i)
            if (!inside(p.RecordOffset(i))) return false;
        return true;
    }
    for (uint32_t i = 0; i <= p.Count(); ++i)
        if (!inside(p.Child(i))) return false;
    return true;
}

} // namespace

// Reads a page of the tree and checks it: its tag, a length that holds the entry arrays, a
// count within bounds, and links and children inside the file.  A page this process holds
// (held by the call or kept by the table's set) is looked at in place, not copied; its links
// were checked when it came from the file or were made here, so only its shape is checked
// again.  The image is for reading: changes go through Hold.
uint64_t RecordTree::Load(uint64_t offset, RecordPage* page) {
    const uint64_t floor = MemoryHeaderArea(m_->indexCount);
    if (offset < floor || offset >= m_->memoryEnd) return Corrupt();
    uint8_t* image = nullptr;
    bool inProcess = false;
    if (uint64_t r = m_->ViewMemoryPage(offset, &image, &inProcess, &md_->scratch[2], &md_->scratchCapacity[2]))
        return r;
    if (!image) return Corrupt();
    const RecordPage p{image};
    if (p.Length() < RECORD_PAGE_SIZE) return Corrupt();
    if (p.Tag() == PAGE_TAG_LEAF) {
        if (p.Count() > RECORD_LEAF_MAX) return Corrupt();
    } else if (p.Tag() == PAGE_TAG_INTERNAL) {
        if (p.Count() > RECORD_INTERNAL_MAX) return Corrupt();
    } else {
        return Corrupt();
    }
    if (!inProcess && !LinksInside(p, floor, m_->memoryEnd)) return Corrupt();
    *page = p;
    return 0;
}

// Reads a page and holds it for change: the image stays valid until the commit.
uint64_t RecordTree::Hold(uint64_t offset, RecordPage* page) {
    if (uint64_t r = m_->HoldKeptPage(offset)) return r;
    if (uint64_t r = Load(offset, page)) return r;
    return m_->WritePage(true, offset, page->image, &page->image);
}

uint64_t RecordTree::NewPage(uint16_t tag, uint64_t* offset, RecordPage* page) {
    uint8_t* image = nullptr;
    if (uint64_t r = m_->AllocatePage(true, RECORD_PAGE_SIZE, &image, offset, nullptr, nullptr)) return r;
    le::Put<uint16_t>(image + 4, tag);
    *page = RecordPage{image};
    return 0;
}

uint64_t RecordTree::FreeTreePage(uint64_t offset) {
    RecordPage p{};
    if (uint64_t r = Load(offset, &p)) return r;
    return m_->FreePage(true, offset, p.Length());
}

// The allocated size that a record's first word holds.
uint64_t RecordTree::RecordSize(uint64_t offset, uint32_t* size) {
    ++sizeReads;
    if (DWORD error = ReadBlockThroughSet(*m_, m_->memoryFile, offset, 0, size, 4)) return m_->FileError(error, true);
    if (*size < 16 || *size % 8 != 0 || *size > m_->memoryEnd - offset) return Corrupt();
    return 0;
}

// A block for a record: 16 bytes for an object under 12 bytes, else the length plus the size
// word rounded up to 4 (the allocator raises it to its minimum and to a multiple of 8).
uint64_t RecordTree::NewRecordBlock(uint32_t objectLength, uint64_t* offset, uint32_t* size) {
    const uint64_t ask = objectLength < 12 ? 16 : RecordValue(objectLength);
    if (ask > 0xFFFFFFF0u) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    return m_->AllocateBlock(true, static_cast<uint32_t>(ask), offset, size);
}

// The allocated sizes of count records (as RecordSize checks them), their offsets ascending, in
// few reads: a run of records each of which lies close behind the one before it comes in one
// read of the span that holds their size words; scattered records are read one by one rather
// than with the bytes between them.  A span that cannot be read whole is read record by record,
// so that every record gets the answer that its own read gives.
uint64_t RecordTree::RecordSizes(const uint64_t* offsets, uint32_t count, uint32_t* sizes) {
    constexpr uint64_t SPAN = 32 * 1024;
    constexpr uint64_t GAP = 1024; // the farthest next record that joins a run
    ENGINE_ASSERT(std::is_sorted(offsets, offsets + count));
    std::vector<uint8_t> span;
    for (uint32_t first = 0; first < count;) {
        const uint64_t from = offsets[first];
        uint32_t last = first;
        while (last + 1 < count && offsets[last + 1] - from + 4 <= SPAN && offsets[last + 1] - offsets[last] <= GAP)
            ++last;
        const uint64_t length = offsets[last] - from + 4;
        span.resize(length);
        if (last > first) ++sizeReads;
        const bool whole = last > first && from <= m_->memoryEnd && length <= m_->memoryEnd - from &&
                           ReadFileAt(m_->memoryFile, from, span.data(), static_cast<uint32_t>(length)) == 0;
        for (uint32_t i = first; i <= last; ++i) {
            if (!whole) {
                if (uint64_t r = RecordSize(offsets[i], &sizes[i])) return r;
                continue;
            }
            sizes[i] = le::Get<uint32_t>(span.data() + (offsets[i] - from));
            if (sizes[i] < 16 || sizes[i] % 8 != 0 || sizes[i] > m_->memoryEnd - offsets[i]) return Corrupt();
        }
        first = last + 1;
    }
    return 0;
}

uint64_t RecordTree::FreeRecord(uint64_t offset) {
    uint32_t size = 0;
    if (uint64_t r = RecordSize(offset, &size)) return r;
    return m_->FreePage(true, offset, size);
}

uint64_t RecordTree::Descend(int64_t key, Level* path, uint32_t* depth) {
    uint64_t offset = m_->roots[0];
    Level level{offset, 0, 0, 0};
    for (uint32_t d = 0;; ++d) {
        if (d >= MAX_DEPTH) return Corrupt();
        RecordPage p;
        if (uint64_t r = Load(offset, &p)) return r;
        path[d] = level;
        if (p.IsLeaf()) {
            *depth = d;
            return 0;
        }
        const uint32_t i = p.ChildFor(key);
        path[d].child = i;
        level = {p.Child(i), 0, i > 0 ? p.Child(i - 1) : 0, i < p.Count() ? p.Child(i + 1) : 0};
        offset = level.offset;
    }
}

// Descends to the leaf for key: the path, the leaf (held for change when hold is set) and the
// position of its first entry not below key.
uint64_t RecordTree::Locate(int64_t key, Level* path, uint32_t* depth, RecordPage* leaf, uint32_t* at,
                            bool hold) {
    if (uint64_t r = Descend(key, path, depth)) return r;
    if (uint64_t r = hold ? Hold(path[*depth].offset, leaf) : Load(path[*depth].offset, leaf)) return r;
    *at = LowerBound(*leaf, key);
    return 0;
}

uint64_t RecordTree::SetLeafLink(uint64_t offset, bool previous, uint64_t value) {
    if (offset == 0) return 0;
    RecordPage p{};
    if (uint64_t r = Hold(offset, &p)) return r;
    if (!p.IsLeaf()) return Corrupt();
    if (previous)
        p.SetPrevious(value);
    else
        p.SetNext(value);
    return 0;
}

// A full leaf splits: the new leaf takes entries 63 to 83; the new entry goes to the side
// where it belongs; the separators climb the recorded path, splitting full parents at key 84.
uint64_t RecordTree::InsertIntoFullLeaf(Level* path, uint32_t depth, int64_t key, uint32_t transaction,
                                        uint32_t length, uint64_t* recordOffset, uint32_t* recordSize) {
    RecordPage old, fresh;
    uint64_t freshOffset = 0;
    if (uint64_t r = Hold(path[depth].offset, &old)) return r;
    if (uint64_t r = NewPage(PAGE_TAG_LEAF, &freshOffset, &fresh)) return r;
    constexpr uint32_t KEEP = 63, MOVE = RECORD_LEAF_MAX - KEEP;
    for (uint32_t i = 0; i < MOVE; ++i)
        fresh.SetEntry(i, old.Key(KEEP + i), old.Transaction(KEEP + i), old.ObjectLength(KEEP + i),
                       old.RecordOffset(KEEP + i));
    old.ZeroEntries(KEEP, MOVE);
    old.SetCount(KEEP);
    fresh.SetCount(MOVE);
    fresh.SetPrevious(path[depth].offset);
    fresh.SetNext(old.Next());
    old.SetNext(freshOffset);
    if (uint64_t r = SetLeafLink(fresh.Next(), true, freshOffset)) return r;

    const RecordPage& target = fresh.Key(0) < key ? fresh : old;
    const uint32_t at = LowerBound(target, key);
    target.MoveEntries(at, at + 1, target.Count() - at);
    if (uint64_t r = NewRecordBlock(length, recordOffset, recordSize)) return r;
    target.SetEntry(at, key, transaction, length, *recordOffset);
    target.SetCount(target.Count() + 1);

    int64_t separator = fresh.Key(0);
    uint64_t right = freshOffset;
    for (uint32_t l = depth; l-- > 0;) {
        RecordPage parent;
        if (uint64_t r = Hold(path[l].offset, &parent)) return r;
        if (parent.Count() < RECORD_INTERNAL_MAX) {
            InsertSeparator(parent, path[l].child, separator, right);
            return 0;
        }
        RecordPage split;
        uint64_t splitOffset = 0;
        if (uint64_t r = NewPage(PAGE_TAG_INTERNAL, &splitOffset, &split)) return r;
        constexpr uint32_t UP = 84, MOVED = RECORD_INTERNAL_MAX - UP - 1; // 41 keys, 42 children
        for (uint32_t i = 0; i < MOVED; ++i) split.SetSeparator(i, parent.Separator(UP + 1 + i));
        for (uint32_t i = 0; i <= MOVED; ++i) split.SetChild(i, parent.Child(UP + 1 + i));
        split.SetCount(MOVED);
        const int64_t up = parent.Separator(UP);
        parent.ZeroSeparators(UP, RECORD_INTERNAL_MAX - UP);
        parent.ZeroChildren(UP + 1, RECORD_INTERNAL_MAX - UP);
        parent.SetCount(UP);
        const RecordPage& side = up < separator ? split : parent;
        InsertSeparator(side, side.ChildFor(separator), separator, right);
        separator = up;
        right = splitOffset;
    }
    // The root split: a new root with one separator.
    RecordPage root;
    uint64_t rootOffset = 0;
    if (uint64_t r = NewPage(PAGE_TAG_INTERNAL, &rootOffset, &root)) return r;
    root.SetSeparator(0, separator);
    root.SetChild(0, m_->roots[0]);
    root.SetChild(1, right);
    root.SetCount(1);
    m_->roots[0] = rootOffset;
    return 0;
}

uint64_t RecordTree::Write(Table* table, uint8_t* record, uint32_t objectLength, uint64_t* pendingBytes,
                           uint64_t* recordOffsetOut) {
    const bool wide = table && table->schema && (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS);
    const uint8_t* image = record + 4;
    if (objectLength < (wide ? 10u : 6u))
        return FormatEngineError(md_, ENGINE_UNCLASSIFIED, name_, u".qsm", objectLength);
    const int64_t key = wide ? le::Get<int64_t>(image + 2) : int64_t{le::Get<uint32_t>(image + 2)};
    const uint32_t transaction = md_->transactionNumber;
    uint64_t recordOffset = 0;
    uint32_t recordSize = 0;

    if (m_->roots[0] == 0) {
        RecordPage leaf;
        uint64_t leafOffset = 0;
        if (uint64_t r = NewPage(PAGE_TAG_LEAF, &leafOffset, &leaf)) return r;
        if (uint64_t r = NewRecordBlock(objectLength, &recordOffset, &recordSize)) return r;
        leaf.SetEntry(0, key, transaction, objectLength, recordOffset);
        leaf.SetCount(1);
        m_->roots[0] = leafOffset;
        *pendingBytes += RecordValue(objectLength);
    } else {
        Level path[MAX_DEPTH];
        uint32_t depth = 0, at = 0;
        RecordPage leaf;
        if (uint64_t r = Locate(key, path, &depth, &leaf, &at, false)) return r;
        // A leaf that the table's set keeps changes at the commit, on the set's image.
        const uint64_t leafOffset = path[depth].offset;
        const bool patch = m_->MayPatchKeptLeaf(leafOffset);
        // The leaf's change for recordOffset: made on the set's image at the commit, or now on
        // the held copy.
        const auto changeLeaf = [&](bool insert) {
            const AtomicManager::LeafPatch change{leafOffset,  insert,       at,          key,
                                                  transaction, objectLength, recordOffset};
            if (patch)
                m_->PatchKeptLeaf(change);
            else
                ApplyLeafPatch(change, leaf.image);
        };
        if (at < leaf.Count() && leaf.Key(at) == key) {
            // A rewrite: only of this transaction's own record.
            if (leaf.Transaction(at) != transaction)
                return FormatEngineError(md_, ENGINE_UNCLASSIFIED, name_, u".qsm", 0, key, 0);
            const uint64_t oldOffset = leaf.RecordOffset(at);
            const uint32_t oldLength = leaf.ObjectLength(at);
            uint32_t size = 0;
            if (uint64_t r = RecordSize(oldOffset, &size)) return r;
            if (!patch)
                if (uint64_t r = Hold(leafOffset, &leaf)) return r;
            const uint64_t ask = objectLength < 12 ? 16 : RecordValue(objectLength);
            recordOffset = oldOffset;
            recordSize = size;
            if (size < ask || size > 2 * ask) {
                if (uint64_t r = m_->FreePage(true, oldOffset, size)) return r;
                if (uint64_t r = NewRecordBlock(objectLength, &recordOffset, &recordSize)) return r;
            }
            changeLeaf(false);
            *pendingBytes += RecordValue(objectLength);
            *pendingBytes -= RecordValue(oldLength);
        } else if (leaf.Count() < RECORD_LEAF_MAX) {
            if (!patch)
                if (uint64_t r = Hold(leafOffset, &leaf)) return r;
            if (uint64_t r = NewRecordBlock(objectLength, &recordOffset, &recordSize)) return r;
            changeLeaf(true);
            *pendingBytes += RecordValue(objectLength);
        } else {
            if (uint64_t r = InsertIntoFullLeaf(path, depth, key, transaction, objectLength, &recordOffset,
                                                &recordSize))
                return r;
            *pendingBytes += RecordValue(objectLength);
        }
    }
    le::Put<uint32_t>(record, recordSize);
    *recordOffsetOut = recordOffset;
    return 0;
}

void ApplyLeafPatch(const AtomicManager::LeafPatch& patch, uint8_t* leaf) {
    const RecordPage p{leaf};
    ENGINE_ASSERT(p.IsLeaf() && patch.at <= p.Count());
    if (!patch.insert) {
        p.SetObjectLength(patch.at, patch.length);
        p.SetRecordOffset(patch.at, patch.recordOffset);
        return;
    }
    ENGINE_ASSERT(p.Count() < RECORD_LEAF_MAX);
    p.MoveEntries(patch.at, patch.at + 1, p.Count() - patch.at);
    p.SetEntry(patch.at, patch.key, patch.transaction, patch.length, patch.recordOffset);
    p.SetCount(p.Count() + 1);
}

// Joins two sibling pages under the parent at parentOffset whose separator between them is at
// position `separator`: the page at the lower file offset survives with all entries, the other
// is freed and leaves the parent with the separator.
uint64_t RecordTree::MergeSiblings(uint64_t leftOffset, uint64_t rightOffset, uint64_t parentOffset,
                                   uint32_t separator) {
    RecordPage left, right, parent;
    if (uint64_t r = Hold(leftOffset, &left)) return r;
    if (uint64_t r = Hold(rightOffset, &right)) return r;
    if (uint64_t r = Hold(parentOffset, &parent)) return r;
    if (left.Tag() != right.Tag()) return Corrupt();
    const bool intoLeft = leftOffset < rightOffset;
    const uint64_t gone = intoLeft ? rightOffset : leftOffset;
    MergeRecordPages(left.image, right.image, static_cast<uint64_t>(parent.Separator(separator)), intoLeft);
    if (left.IsLeaf()) {
        if (intoLeft) {
            if (uint64_t r = SetLeafLink(left.Next(), true, leftOffset)) return r;
        } else {
            if (uint64_t r = SetLeafLink(right.Previous(), false, rightOffset)) return r;
        }
    }
    RemoveSeparator(parent, separator, intoLeft ? separator + 1 : separator);
    return FreeTreePage(gone);
}

// Joins the page with its right sibling, else its left one, under the same parent, when
// joins(the sibling's count) allows it; *joined tells whether it did.
template <class Joins>
uint64_t RecordTree::JoinSibling(const Level& me, const Level& parent, Joins joins, bool* joined) {
    *joined = false;
    for (const bool right : {true, false}) {
        const uint64_t sibling = right ? me.right : me.left;
        if (sibling == 0) continue;
        RecordPage s;
        if (uint64_t r = Load(sibling, &s)) return r;
        if (!joins(s.Count())) continue;
        *joined = true;
        return right ? MergeSiblings(me.offset, sibling, parent.offset, parent.child)
                     : MergeSiblings(sibling, me.offset, parent.offset, parent.child - 1);
    }
    return 0;
}

// After the first entry of a leaf went, a separator equal to its key may remain above it; it
// becomes the first key of the subtree to its right.
uint64_t RecordTree::ReplaceSeparator(int64_t key) {
    uint64_t offset = m_->roots[0];
    for (uint32_t d = 0; offset != 0; ++d) {
        if (d >= MAX_DEPTH) return Corrupt();
        RecordPage p;
        if (uint64_t r = Load(offset, &p)) return r;
        if (p.IsLeaf()) return 0;
        const uint32_t i = p.ChildFor(key);
        if (i > 0 && p.Separator(i - 1) == key) {
            uint64_t below = p.Child(i);
            for (uint32_t e = d;; ++e) {
                if (e >= MAX_DEPTH) return Corrupt();
                RecordPage q;
                if (uint64_t r = Load(below, &q)) return r;
                if (q.IsLeaf()) {
                    if (q.Count() == 0) return Corrupt();
                    const int64_t first = q.Key(0);
                    if (uint64_t r = Hold(offset, &p)) return r;
                    p.SetSeparator(i - 1, first);
                    return 0;
                }
                below = q.Child(0);
            }
        }
        offset = p.Child(i);
    }
    return 0;
}

uint64_t RecordTree::Delete(uint64_t objectId, uint64_t* pendingBytes) {
    const int64_t key = static_cast<int64_t>(objectId);
    if (m_->roots[0] == 0) return FormatEngineError(md_, ENGINE_NO_OBJECT, name_, u".qsm", key);
    Level path[MAX_DEPTH];
    uint32_t depth = 0, at = 0;
    RecordPage leaf;
    if (uint64_t r = Locate(key, path, &depth, &leaf, &at, true)) return r;
    if (at >= leaf.Count() || leaf.Key(at) != key)
        return FormatEngineError(md_, ENGINE_NO_OBJECT, name_, u".qsm", key);
    *pendingBytes -= RecordValue(leaf.ObjectLength(at));
    if (uint64_t r = FreeRecord(leaf.RecordOffset(at))) return r;
    const uint32_t n = leaf.Count() - 1;
    leaf.MoveEntries(at + 1, at, n - at);
    leaf.ZeroEntries(n, 1);
    leaf.SetCount(n);

    if (depth == 0) {
        // The root leaf: an empty tree when its last entry went.
        if (n == 0) {
            if (uint64_t r = FreeTreePage(path[0].offset)) return r;
            m_->roots[0] = 0;
        }
        return 0;
    }

    // A leaf under the sparse limit (or empty) joins a sibling under the same parent when the
    // two fit; an empty leaf without one goes alone.  Leaves are never rebalanced.
    const Level& here = path[depth];
    const Level& up = path[depth - 1];
    bool parentLost = false;
    if (n == 0 || LeafIsSparse(n)) {
        if (uint64_t r = JoinSibling(
                here, up, [n](uint32_t m) { return n == 0 || LeavesJoin(n, m); }, &parentLost))
            return r;
        if (n == 0 && !parentLost) {
            // No sibling at all: unlink the leaf and take it out of its parent.
            if (uint64_t r = SetLeafLink(leaf.Previous(), false, leaf.Next())) return r;
            if (uint64_t r = SetLeafLink(leaf.Next(), true, leaf.Previous())) return r;
            RecordPage parent;
            if (uint64_t r = Hold(up.offset, &parent)) return r;
            if (parent.Count() == 0) return Corrupt();
            RemoveSeparator(parent, up.child > 0 ? up.child - 1 : 0, up.child);
            if (uint64_t r = FreeTreePage(here.offset)) return r;
            parentLost = true;
        }
    }

    // Up the path: each internal page that lost a separator and a child.
    for (uint32_t l = depth - 1; parentLost; --l) {
        parentLost = false;
        RecordPage page;
        if (uint64_t r = Load(path[l].offset, &page)) return r;
        const uint32_t k = page.Count();
        if (l == 0) {
            if (k == 0) {
                m_->roots[0] = page.Child(0);
                if (uint64_t r = FreeTreePage(path[0].offset)) return r;
            }
            break;
        }
        if (!InternalIsSparse(k)) break;
        const Level& me = path[l];
        const Level& parent = path[l - 1];
        if (uint64_t r = JoinSibling(
                me, parent, [k](uint32_t m) { return InternalsJoinOnDelete(k, m); }, &parentLost))
            return r;
        if (!parentLost && InternalNeedsEntries(k) && (me.right || me.left)) {
            const bool right = me.right != 0;
            const uint64_t leftOffset = right ? me.offset : me.left;
            const uint64_t rightOffset = right ? me.right : me.offset;
            const uint32_t at = right ? parent.child : parent.child - 1;
            RecordPage a, b, p;
            if (uint64_t r = Hold(leftOffset, &a)) return r;
            if (uint64_t r = Hold(rightOffset, &b)) return r;
            if (uint64_t r = Hold(parent.offset, &p)) return r;
            if (a.IsLeaf() || b.IsLeaf()) return Corrupt();
            uint64_t separator = static_cast<uint64_t>(p.Separator(at));
            BalanceRecordPages(a.image, b.image, &separator);
            p.SetSeparator(at, static_cast<int64_t>(separator));
        }
        if (l == 0) break;
    }
    if (at == 0 && m_->roots[0] != 0) return ReplaceSeparator(key);
    return 0;
}

// Removes the entries of a transaction below the page, depth first, and rebuilds each internal
// page from the children that remain: empty children are freed, neighbours that fit together
// are joined into the left one, others are balanced.  *empty tells whether anything remains;
// *firstKey is the first key that does.
// The leaf's entries of the transaction leave it (their records are freed, their object IDs
// collected); the rest move down in order.
uint64_t RecordTree::PurgeLeaf(uint32_t transaction, uint64_t offset, RecordPage& page, UInt64AVLTree** ids,
                               bool* empty, int64_t* firstKey) {
    const uint32_t n = page.Count();
    uint32_t owned = 0;
    for (uint32_t i = 0; i < n; ++i) owned += page.Transaction(i) == transaction ? 1 : 0;
    if (owned) {
        if (uint64_t r = Hold(offset, &page)) return r;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (page.Transaction(i) != transaction) {
                if (kept != i) page.MoveEntries(i, kept, 1);
                ++kept;
                continue;
            }
            if (ids) new UInt64AVLTree(ids, static_cast<uint64_t>(page.Key(i)));
            leavingRecords_.push_back(page.RecordOffset(i));
        }
        page.ZeroEntries(kept, n - kept);
        page.SetCount(kept);
    }
    *empty = page.Count() == 0;
    *firstKey = *empty ? 0 : page.Key(0);
    return 0;
}

// The records that the purge took out of the leaves are freed together, their size words read in
// file order: records written in no particular order lie anywhere in the file, and a read per
// leaf would jump across it for each of them.
uint64_t RecordTree::FreeLeavingRecords() {
    std::vector<uint64_t>& records = leavingRecords_;
    if (records.empty()) return 0;
    // File order, for RecordSizes and the releases.
    SortByKey(records.data(), records.size(), [](uint64_t offset) { return offset; });
    std::vector<uint32_t> sizes(records.size());
    if (uint64_t r = RecordSizes(records.data(), static_cast<uint32_t>(records.size()), sizes.data())) return r;
    for (size_t i = 0; i < records.size(); ++i)
        if (uint64_t r = m_->FreePage(true, records[i], sizes[i])) return r;
    records.clear();
    return 0;
}

// A child that the purge emptied leaves the tree (and the leaf chain).
uint64_t RecordTree::DropEmptyChild(uint64_t offset, const RecordPage& child) {
    if (child.IsLeaf()) {
        if (uint64_t r = SetLeafLink(child.Previous(), false, child.Next())) return r;
        if (uint64_t r = SetLeafLink(child.Next(), true, child.Previous())) return r;
    }
    return FreeTreePage(offset);
}

// The child after the last kept one joins it when both fit one page (*joined); otherwise the two
// are balanced unless they are already, and *separator is the key between them.
uint64_t RecordTree::JoinOrBalance(uint64_t keptOffset, uint64_t childOffset, const RecordPage& child,
                                   int64_t childFirst, bool* joined, uint64_t* separator, bool* changed) {
    // The child's words are taken first: a page read from the file lies in the scratch buffer
    // that the load of its left neighbour reuses.
    const uint16_t childTag = child.Tag();
    const uint32_t b = child.Count();
    const bool leaves = child.IsLeaf();
    RecordPage current{};
    if (uint64_t r = Load(keptOffset, &current)) return r;
    if (current.Tag() != childTag) return Corrupt();
    const uint32_t a = current.Count();
    *separator = static_cast<uint64_t>(childFirst);
    *joined = leaves ? LeavesJoin(a, b) : InternalsJoinOnPurge(a, b);
    if (!*joined && b == (a + b) / 2) return 0;
    RecordPage left, right;
    if (uint64_t r = Hold(keptOffset, &left)) return r;
    if (uint64_t r = Hold(childOffset, &right)) return r;
    *changed = true;
    if (!*joined) {
        BalanceRecordPages(left.image, right.image, separator);
        return 0;
    }
    MergeRecordPages(left.image, right.image, static_cast<uint64_t>(childFirst), true);
    if (leaves)
        if (uint64_t r = SetLeafLink(left.Next(), true, keptOffset)) return r;
    return FreeTreePage(childOffset);
}

// Rebuilds an internal page in place from the children that remain, when anything changed.
uint64_t RecordTree::RebuildInternal(uint64_t offset, const uint64_t* kept, const int64_t* separators,
                                     uint32_t keptCount, uint32_t count, bool changed) {
    RecordPage page;
    if (uint64_t r = Load(offset, &page)) return r;
    if (!changed && keptCount == count) {
        for (uint32_t i = 0; i + 1 < keptCount; ++i) changed |= page.Separator(i) != separators[i];
    } else {
        changed = true;
    }
    if (!changed) return 0;
    if (uint64_t r = Hold(offset, &page)) return r;
    page.ZeroSeparators(0, RECORD_INTERNAL_MAX);
    page.ZeroChildren(0, RECORD_INTERNAL_MAX + 1);
    for (uint32_t i = 0; i < keptCount; ++i) page.SetChild(i, kept[i]);
    for (uint32_t i = 0; i + 1 < keptCount; ++i) page.SetSeparator(i, separators[i]);
    page.SetCount(keptCount - 1);
    return 0;
}

uint64_t RecordTree::Purge(uint32_t transaction, uint64_t offset, UInt64AVLTree** ids, uint32_t depth,
                           bool* empty, int64_t* firstKey) {
    if (depth >= MAX_DEPTH) return Corrupt();
    RecordPage page;
    if (uint64_t r = Load(offset, &page)) return r;
    if (page.IsLeaf()) return PurgeLeaf(transaction, offset, page, ids, empty, firstKey);

    // The children as they stand before the walk changes the page.
    const uint32_t count = page.Count() + 1;
    uint64_t children[RECORD_INTERNAL_MAX + 1];
    for (uint32_t i = 0; i < count; ++i) children[i] = page.Child(i);
    uint64_t kept[RECORD_INTERNAL_MAX + 1];
    int64_t separators[RECORD_INTERNAL_MAX + 1];
    uint32_t keptCount = 0;
    bool changed = false;
    int64_t first = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool childEmpty = false;
        int64_t childFirst = 0;
        if (uint64_t r = Purge(transaction, children[i], ids, depth + 1, &childEmpty, &childFirst)) return r;
        RecordPage child;
        if (uint64_t r = Load(children[i], &child)) return r;
        if (childEmpty) {
            if (uint64_t r = DropEmptyChild(children[i], child)) return r;
            changed = true;
            continue;
        }
        if (keptCount == 0) {
            first = childFirst;
            kept[keptCount++] = children[i];
            continue;
        }
        bool joined = false;
        uint64_t separator = 0;
        if (uint64_t r = JoinOrBalance(kept[keptCount - 1], children[i], child, childFirst, &joined, &separator,
                                       &changed))
            return r;
        if (joined) continue;
        separators[keptCount - 1] = static_cast<int64_t>(separator);
        kept[keptCount++] = children[i];
    }

    // A page left with nothing is freed by its parent (or by the caller, for the root) as it
    // stands.
    *firstKey = first;
    *empty = keptCount == 0;
    if (keptCount == 0) return 0;
    return RebuildInternal(offset, kept, separators, keptCount, count, changed);
}

// After a purge: a root left with nothing is freed and the tree is empty; an internal root
// without keys gives way to its only child.
uint64_t RecordTree::CollapseRoot(bool empty) {
    if (empty) {
        if (uint64_t r = FreeTreePage(m_->roots[0])) return r;
        m_->roots[0] = 0;
        return 0;
    }
    for (uint32_t d = 0; m_->roots[0] != 0; ++d) {
        if (d >= MAX_DEPTH) return Corrupt();
        RecordPage root{};
        if (uint64_t r = Load(m_->roots[0], &root)) return r;
        if (root.Count() != 0 || root.IsLeaf()) return 0;
        const uint64_t old = m_->roots[0];
        m_->roots[0] = root.Child(0);
        if (uint64_t r = FreeTreePage(old)) return r;
    }
    return 0;
}

// Debug builds check the record tree and the memory file's space after every commit of the
// record tree (core/memfile_check.h), so that a fault of the tree code shows at the commit
// that made it.  A file found unsound answers the memory file's corruption code.  Only files
// of up to 64 KiB are checked (the trees of the crash matrices and of most tests): the check
// reads the whole file, so over larger files every commit would cost a pass over them.
// Release builds do nothing here.
uint64_t CheckCommittedRecordTree([[maybe_unused]] AtomicManager* m, uint64_t result) {
#ifdef NDEBUG
    return result;
#else
    constexpr uint64_t LARGEST_CHECKED = uint64_t{64} << 10;
    uint64_t size = 0;
    if (result != 0 || FileSize(m->memoryFile, &size) != 0 || size > LARGEST_CHECKED) return result;
    // The image is read into the thread's own buffer, kept from check to check: a fresh one per
    // commit was a 64 KiB allocation, zero-filled and then overwritten, whose pages the
    // sanitizers' allocator hands out fresh (a first-touch fault each) after its quarantine.
    thread_local std::vector<uint8_t> image;
    image.resize(size);
    if (size && ReadFileAt(m->memoryFile, 0, image.data(), static_cast<uint32_t>(size)) != 0) return result;
    const std::string error = integrity::CheckRecordTree(image, m->indexCount).error;
    if (error.empty()) return 0;
    return FormatEngineError(m->record, ENGINE_CORRUPT_MEMORY_FILE, m->table ? m->table->name : nullptr,
                             u".qsm");
#endif
}

namespace {

// Clears the journal words of the caller's header copy on every way out.
struct ClearJournalWords {
    MemoryFileHeader_tag* header;
    ~ClearJournalWords() { std::memset(reinterpret_cast<uint8_t*>(header) + 32, 0, 48); }
};

} // namespace

// Before records leave the tree: an ID that had a pending record may be free again (not for
// the purge of a commit's own records, core/listcounter.h).
void AtomicManager::NoteRemoval() const {
    if (table && !removingStoredRecords) NotePendingRecordRemoval(table->tableFile);
}

uint64_t AtomicManager::WriteObjectRecord(Table* t, MemoryFileHeader_tag* header, uint8_t* recordBuffer,
                                          uint32_t objectLength, uint64_t* pendingBytes) {
    ClearJournalWords clear{header};
    Table* owner = t ? t : table;
    if (DWORD error = MarkMemoryFileUse(owner, record->transactionNumber))
        return FormatWindowsError(record, error, owner->name, u".qsm");
    RecordTree tree(this);
    const uint64_t before = *pendingBytes;
    uint64_t recordOffset = 0;
    uint64_t r = tree.Write(t ? t : table, recordBuffer, objectLength, pendingBytes, &recordOffset);
    if (!r) r = CheckCommittedRecordTree(this, CommitPages(header, recordBuffer, objectLength + 4, recordOffset));
    if (r) *pendingBytes = before;
    return r;
}

uint64_t AtomicManager::DeleteObjectRecord(MemoryFileHeader_tag* header, uint64_t objectId,
                                           uint64_t* pendingBytes) {
    ClearJournalWords clear{header};
    NoteRemoval();
    RecordTree tree(this);
    const uint64_t before = *pendingBytes;
    uint64_t r = tree.Delete(objectId, pendingBytes);
    if (!r) r = CheckCommittedRecordTree(this, CommitPages(header));
    if (r) *pendingBytes = before;
    return r;
}

uint64_t AtomicManager::PurgeTransactionRecords(uint32_t transaction, uint64_t pageOffset,
                                                UInt64AVLTree** objectIds, uint8_t** page,
                                                uint64_t* firstKey) {
    NoteRemoval();
    RecordTree tree(this);
    bool empty = false;
    int64_t first = 0;
    // The records and pages the purge frees lie anywhere in the file, in no order: they wait
    // and go back to the chain together, sorted, in one walk (the purge allocates nothing).
    const bool batch = !ReleasesWait();
    if (batch) BeginReleaseBatch();
    uint64_t r = tree.Purge(transaction, pageOffset, objectIds, 0, &empty, &first);
    if (r == 0) r = tree.FreeLeavingRecords();
    if (r == 0 && pageOffset == roots[0]) r = tree.CollapseRoot(empty);
    if (batch) {
        const uint64_t released = EndReleaseBatch();
        if (r == 0) r = released;
    }
    if (r) return r;
    if (page && !empty && pageOffset != 0) {
        RecordPage p;
        if (Page* held = Page::Find(memoryPages, pageOffset))
            *page = held->image;
        else if (uint64_t r = tree.Load(pageOffset, &p))
            return r;
        else
            *page = p.image;
    }
    if (firstKey) *firstKey = static_cast<uint64_t>(first);
    return 0;
}

uint64_t AtomicManager::PurgeTransaction(MemoryFileHeader_tag* header, uint32_t transaction) {
    ClearJournalWords clear{header};
    if (roots[0] == 0) return 0;
    uint64_t r = PurgeTransactionRecords(transaction, roots[0], nullptr, nullptr, nullptr);
    if (!r) r = CheckCommittedRecordTree(this, CommitPages(header));
    return r;
}

uint64_t RecordSizeReads() {
    return sizeReads;
}
