// CQuarnix::SearchIndex: finds the objects that match a box, an interval, a word expression or
// a pattern in one index and keeps their IDs as the table's search result, which the index
// cursor then walks.
//
// One call: the frame's checks, the preparation of the kind (search key, expression tree or
// pattern boxes; failures return at once), then attempts under the table's mutex until one
// ends with anything but a lock conflict:
//
//   wait for the table mutex (30 s; a time-out is a conflict) -> read the table-file header,
//   open the index and memory files -> drop the old result unless merging (0x10) -> search ->
//   keep (or merge) the result -> release the mutex.
//
// A conflict (low word CONFLICT_CODE, 33) is retried after a pause: the first overload up to
// 500 times, the first 249 pauses Sleep(0) and then Sleep(10); the second overload up to 501
// times with Sleep(0).  Each attempt may wait 30 s for the mutex, so the worst case keeps the
// caller inside this call for hours (500 x 30 s).  When the repeats are used up: OBJECT_LOCKED.
//
// Merging keeps the previous result's index number (the kind searches set searchedIndex
// themselves, so it is saved and restored) and adds the new objects by union, also when they
// were locked (an object found again stays in the result).
//
// Locking (mode bit 0x20 in a transaction that locks objects, a non-empty set): after the
// search, still under the table mutex, the objects found (or, for a complement result, the
// objects outside the set) are locked in ascending ID order (table/searchlocks.h).  A conflict
// unlocks what this attempt locked and is retried like a busy table; a member found dead on
// the way is recovered between attempts, outside the mutex.  Once the result is kept, the lock
// position moves on and the locked objects join the table's lockedObjects, which the end of
// the transaction releases.
#include "core/atomic.h"
#include "core/frame.h"
#include "core/keypool.h"
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/indexfile.h"
#include "index/keybuild.h"
#include "index/searchexpr.h"
#include "table/searchlocks.h"
#include "index/spatial.h"
#include "index/wordlist.h"
#include "table/objectlocks.h"
#include "table/objects.h"
#include "table/calls.h"

#include <cstring>
#include <vector>

namespace {

using Q = CQuarnix;

constexpr uint32_t MERGE_RESULT = 0x10;
constexpr uint32_t LOCK_FOUND = 0x20;
constexpr DWORD TABLE_MUTEX_WAIT = 30000;
constexpr uint32_t CONFLICT_CODE = 33;
// An attempt that met a busy table or a held object (no message: it is retried).
constexpr uint64_t BUSY = SEARCH_LOCK_BUSY;

// What one search needs after its preparation, and what it owns until the call ends.
struct Search {
    Table* table = nullptr;
    uint32_t index = 0; // from 0
    uint32_t kind = 0;
    bool secondOverload = false;
    // Spatial and temporal kinds: the search key from the index's key pool.
    uint32_t* key = nullptr;
    // List kinds and the B+Tree word search.
    SearchNode* root = nullptr;
    SearchNode* terms = nullptr;
    bool wideWords = false;
    const uint8_t* binaryKey = nullptr;
    // Pattern kind.
    std::vector<int32_t> boxes;
    uint32_t boxCount = 0;
    uint32_t patternType = 0, patternField = 0, patternSubField = 0;

    ~Search() {
        if (key) {
            if (table->schema->indexes[index].flags & Q::VARIABLE_KEY)
                TableReturnVariableKeyBuffer(table, index, key);
            else
                TableReturnKeyBuffer(table, index, key);
        }
        SearchNode::DeleteTree(root);
    }
};

uint64_t InvalidKind(MetaData* md, Table* table, uint32_t index) {
    return FormatEngineError(md, ENGINE_INVALID_INDEX, table->name, nullptr,
                             table->schema->indexes[index].type, index);
}

uint64_t InvalidValue(MetaData* md, Table* table, uint32_t number) {
    return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name, nullptr, number);
}

// The pattern boxes of the second overload: a box of the error margin around every point,
// the bounds clamped to the i32 range without its lowest value.
uint64_t PatternBoxes(MetaData* md, Search* s, const void* value, uint32_t margin) {
    bool multi = false;
    const uint32_t number = s->index + 1;
    if (spatial_tree::ResolvePatternField(s->table, md, s->index, &s->patternField, &s->patternSubField,
                                          &s->patternType, &multi) != 0)
        return InvalidValue(md, s->table, number);
    if (!value) return InvalidValue(md, s->table, number);
    uint32_t length;
    std::memcpy(&length, value, 4);
    if (length <= 4) return InvalidValue(md, s->table, number);
    const uint32_t axes = s->patternType == Q::PATTERN3D ? 3 : 2;
    const uint32_t count = (length - 4) / (4 * axes);
    s->boxCount = count;
    s->boxes.resize(2ull * axes * count);
    const auto* points = static_cast<const uint8_t*>(value) + 4;
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(v < -2147483647 ? -2147483647 : v > 2147483647 ? 2147483647 : v);
    };
    for (uint32_t p = 0; p < count; ++p)
        for (uint32_t a = 0; a < axes; ++a) {
            int32_t c;
            std::memcpy(&c, points + 4ull * (axes * p + a), 4);
            s->boxes[2ull * axes * p + a] = clamp(int64_t{c} - margin);
            s->boxes[2ull * axes * p + axes + a] = clamp(int64_t{c} + margin);
        }
    return 0;
}

// Parses a search text of the index kind's width into the search's expression tree.
uint64_t ParseText(MetaData* md, Search* s, const void* text, bool wide) {
    if (!text) return InvalidValue(md, s->table, s->index + 1);
    s->wideWords = wide;
    return wide ? ParseSearchExpressionWide(md, static_cast<const char16_t*>(text), &s->root, &s->terms)
                : ParseSearchExpression(md, static_cast<const char*>(text), &s->root, &s->terms);
}

// The preparation of the first overload (by two values): what the kind needs before any file is touched.
uint64_t PrepareByValues(MetaData* md, Search* s, const void* first, const void* second) {
    Table* table = s->table;
    switch (s->kind) {
    case Q::B_TREE: {
        const uint32_t searched = table->searchedIndex;
        if (searched == 0 || searched > table->indexCount) return InvalidKind(md, table, s->index);
        const uint32_t listKind = table->schema->indexes[searched - 1].type;
        if (listKind != Q::A_LIST && listKind != Q::W_LIST) return InvalidKind(md, table, s->index);
        return ParseText(md, s, second, listKind == Q::W_LIST);
    }
    case Q::A_LIST:
    case Q::W_LIST:
        s->binaryKey = static_cast<const uint8_t*>(first);
        return ParseText(md, s, second, s->kind == Q::W_LIST);
    case Q::S_TREE:
    case Q::T_TREE:
        if (!first) return InvalidValue(md, table, s->index + 1);
        return BuildSearchKey(md, table, first, s->index, &s->key);
    default:
        return InvalidKind(md, table, s->index);
    }
}

// The preparation of the second overload (by a value and a number).
uint64_t PrepareByNumber(MetaData* md, Search* s, const void* value, uint32_t number) {
    switch (s->kind) {
    case Q::S_TREE:
    case Q::T_TREE:
        if (!value) return InvalidValue(md, s->table, s->index + 1);
        return BuildSearchKey(md, s->table, value, s->index, &s->key);
    case Q::PATTERN:
        return PatternBoxes(md, s, value, number);
    default:
        return InvalidKind(md, s->table, s->index);
    }
}

// The search of the kind over the opened files.
uint64_t RunKindSearch(Search* s, const TableHeader_tag* th, const IndexFileHeader_tag* ih,
                       const MemoryFileHeader_tag* mh, AtomicManager* manager, UInt64AVLTree** set,
                       uint64_t* count) {
    Table& table = *s->table;
    switch (s->kind) {
    case Q::S_TREE: return SpatialTreeSearch(table, th, ih, mh, manager, s->index, s->key, set, count);
    case Q::T_TREE: return TemporalTreeSearch(table, th, ih, mh, manager, s->index, s->key, set, count);
    case Q::A_LIST:
        return AsciiListSearch(table, th, ih, mh, manager, s->index, s->binaryKey, s->root, s->terms, set, count);
    case Q::W_LIST:
        return WideListSearch(table, th, ih, mh, manager, s->index, s->binaryKey, s->root, s->terms, set, count);
    case Q::B_TREE:
        return s->wideWords
                   ? BTreeWideWordSearch(table, th, ih, mh, manager, s->index, nullptr, s->root, s->terms, set, count)
                   : BTreeAsciiWordSearch(table, th, ih, mh, manager, s->index, nullptr, s->root, s->terms, set,
                                          count);
    default:
        return searchPatternIndex(&table, th, ih, mh, manager, s->index, s->patternType, s->patternField,
                                  s->patternSubField, s->boxes.data(), s->boxCount, set, count);
    }
}

// One attempt under the table mutex.  *held receives the transaction number of a member found
// dead while the index file was busy or while locking an object it stamped, *heldSlot its
// range, whose lock is kept for the recovery.
uint64_t Attempt(MetaData* md, Search* s, uint32_t mode, long long* countOut, uint32_t* held,
                 uint64_t* heldSlot) {
    Table* table = s->table;
    MutexGuard guard;
    if (uint64_t r = guard.Wait(md, table->mutex, TABLE_MUTEX_WAIT, table->name, u".qst"))
        return IsWindowsResult(r, WAIT_TIMEOUT) ? BUSY : r;
    TableHeader_tag th{};
    if (uint64_t r = md->ReadTableFileHeader(table->name, table->tableFile, &th, table)) return r;
    AtomicManager manager(md, table);
    IndexFileHeader_tag ih{};
    if (uint64_t r = OpenIndexFile(*table, &th, &ih, &manager, true)) {
        if (!IsWindowsResult(r, ERROR_BUSY)) return r;
        // The index file is busy: a member that died may hold it.
        uint32_t owner = 0;
        if (uint64_t f = md->FindMemberSlot(0, heldSlot, &owner, true)) return f;
        *held = owner;
        return BUSY;
    }
    MemoryFileHeader_tag mh{};
    if (uint64_t r = OpenMemoryFile(table, &manager, &mh)) return r;
    manager.Attach(table->indexFile, &ih, table->memoryFile, &mh);

    const bool merge = mode & MERGE_RESULT;
    const uint16_t searchedBefore = table->searchedIndex;
    if (!merge) {
        UInt64AVLTree::DeleteTree(table->resultSet);
        table->resultSet = nullptr;
        table->resultIsComplement = 0;
        table->searchedIndex = 0;
    }
    UInt64AVLTree* set = nullptr;
    uint64_t found = 0;
    UInt64AVLTree* locked = nullptr;
    uint64_t r = RunKindSearch(s, &th, &ih, &mh, &manager, &set, &found);
    if (r == 0 && set && (mode & LOCK_FOUND) && md->memberSlotOffset != 0) {
        r = table->resultIsComplement && !s->secondOverload
                ? LockObjectsOutsideSet(md, table, &th, s->index, held, heldSlot, set, &locked)
                : LockFoundObjects(md, table, &th, s->index, held, heldSlot, set, &locked);
        if (r != 0) UnlockResultSet(table->tableFile, uint64_t{th.objectIdBase} + 8, locked);
    }
    if (r != 0) {
        UInt64AVLTree::DeleteTree(set);
        table->searchedIndex = merge ? searchedBefore : 0;
        return r;
    }
    if (!merge) {
        table->resultSet = set;
        table->searchedIndex = s->kind == Q::B_TREE ? 0 : static_cast<uint16_t>(s->index + 1);
    } else {
        UInt64AVLTree::Union(&table->resultSet, set);
        table->searchedIndex = searchedBefore;
        if (!s->secondOverload) found = UInt64AVLTree::CountNodes(table->resultSet);
    }
    KeepSearchLocks(md, table, locked);
    if (countOut) *countOut = static_cast<long long>(found);
    return 0;
}

// The frame's checks and the whole search of either overload (Prepare: its preparation).
template <class Prepare>
uint64_t SearchTable(MetaData* md, uint32_t tableId, uint32_t index, uint32_t mode, long long* count,
                     bool secondOverload, Prepare prepare) {
    if (uint64_t r = CheckTransaction(md)) return r;
    if (uint64_t r = CheckOwnerThread(md)) return r;
    Table* table = Table::Find(md->openTables, tableId);
    if (!table || !table->schema)
        return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
    if (index == 0) return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name);
    if (index > table->indexCount)
        return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name, nullptr, secondOverload ? index : index - 1);
    Search s;
    s.table = table;
    s.index = index - 1;
    s.kind = table->schema->indexes[s.index].type;
    s.secondOverload = secondOverload;
    if (uint64_t r = prepare(&s)) return r;

    // A member that died inside its commit may have left the index ahead of the table file:
    // it is recovered before the search answers from the index or locks what it found.
    if (uint64_t r = objects::RecoverDeadBeforeReading(md)) return r;
    if (uint64_t r = objects::RefuseWaitingTable(md, table)) return r;
    const uint32_t repeats = secondOverload ? 501 : 500;
    for (uint32_t attempt = 0;; ++attempt) {
        uint32_t held = 0;
        uint64_t heldSlot = 0;
        uint64_t r = Attempt(md, &s, mode, count, &held, &heldSlot);
        if (held != 0) {
            // A member found dead (holding the index file or an object's stamp): the tables
            // are brought up to date with its transaction and its slot is freed.
            const uint64_t recovered = RecoverDeadHolder(md, held, heldSlot);
            if (ResultCode(r) == CONFLICT_CODE && recovered != 0 && ResultCode(recovered) != CONFLICT_CODE)
                return recovered;
            if (uint64_t waiting = objects::RefuseWaitingTable(md, s.table)) return waiting;
        }
        if (ResultCode(r) != CONFLICT_CODE) return r;
        SearchNode::ClearResults(s.root);
        if (attempt == repeats) break;
        Sleep(!secondOverload && attempt >= 249 ? 10 : 0);
    }
    return FormatEngineError(md, ENGINE_OBJECT_LOCK, table->name, u".qst", 0);
}

} // namespace

uint64_t calls::SearchIndex(MetaData* md, unsigned int tableId, unsigned int index, const void* firstValue,
                            const void* secondValue, CQuarnix::Mode mode, long long* count) {
    return SearchTable(md, tableId, index, mode, count, false, [&](Search* s) {
        return PrepareByValues(md, s, firstValue, secondValue);
    });
}

uint64_t calls::SearchIndex(MetaData* md, unsigned int tableId, unsigned int index, const void* value,
                            unsigned int number, CQuarnix::Mode mode, long long* count) {
    return SearchTable(md, tableId, index, mode, count, true, [&](Search* s) {
        return PrepareByNumber(md, s, value, number);
    });
}
