// Maintenance of the list indexes: the words an object gains and loses in one index are worked
// out from its old and new versions, the lost (word, object) pairs are removed and the gained
// ones added, in the word tree and in the words' object lists.
#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"
#include "index/wordlist.h"
#include "index/wordsplit.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace wordlist {

// Works out which words an object gains and loses in one list index and applies that difference.
// UpdateListIndex collects the words into sorted sets, then turns each word into a key for
// Maintenance, which descends the word tree and edits either the leaf slot or the chain of object
// list pages behind it. Removals run before additions. Each edit relies on the descent just before
// it, because the leaf and its path stay in the tree object until the next one.
bool AddObjectId(UInt64AVLTree** set, uint64_t id) {
    // An ID that is present already counts as success, so false can be returned just for a failed
    // allocation.
    if (UInt64AVLTree::Find(*set, id)) return true;
    // The node is not stored here: its constructor receives the address of the root and does the
    // linking, so the result is merely tested for null.
    return new (std::nothrow) UInt64AVLTree(set, id) != nullptr;
}

namespace {

// The segments of an index before its first word segment form the binary prefix.
uint32_t FirstWordSegment(const CQuarnix::SchemaIndex& d) {
    // Without a word segment the result is segmentTotal. ForEachWordText then visits nothing, and
    // ObjectPrefix may draw on all segments.
    uint32_t s = 0;
    while (s < d.segmentTotal && !(d.segments[s].mode & CQuarnix::TOKEN_FIELD)) ++s;
    return s;
}

uint64_t NoObject(MetaData* record) {
    return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
}

// Calls text(flags, WordText) for the value of every word segment (every row of a sub-table
// segment).  A nonzero result of text ends the walk: ERROR_NOT_ENOUGH_MEMORY (8) as that Windows
// code, others as they are.
template <class Visit>
uint64_t ForEachWordText(MetaData* record, Table* table, uint32_t index, const uint8_t* object,
                         uint32_t length, bool wide, Visit text) {
    const CQuarnix::Schema* schema = table->schema;
    const CQuarnix::SchemaIndex& d = schema->indexes[index];
    // The table's field locators take non-const pointers, hence the cast; this function itself
    // writes nothing through it.
    uint8_t* buffer = const_cast<uint8_t*>(object);
    uint8_t* end = buffer + length;
    auto run = [&](uint8_t flags, const CQuarnix::SchemaField& field, const uint8_t* start,
                   const uint8_t* limit) -> uint64_t {
        WordText words;
        // A field that yields no text is skipped with 0, so the walk goes on to the next segment
        // or row.
        if (!FieldWordText(field.type, field.length, wide, start, limit, &words)) return 0;
        const uint32_t r = text(flags, words);
        if (r == ERROR_NOT_ENOUGH_MEMORY) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
        return r;
    };
    for (uint32_t s = FirstWordSegment(d); s < d.segmentTotal; ++s) {
        const int32_t number = d.segments[s].field;
        const uint8_t flags = static_cast<uint8_t>(d.segments[s].mode);
        if (number < 0) continue; // the object ID or a row number holds no words
        const uint32_t field = static_cast<uint32_t>(number);
        // Numbers below fieldTotal name top-level fields. Higher ones continue through the nested
        // blocks of the SUB_TABLE fields, in field order.
        if (field < schema->fieldTotal) {
            const uint8_t* start = table->LocateField(field, buffer, end);
            if (!start) return NoObject(record);
            if (uint64_t r = run(flags, schema->fields[field], start, end)) return r;
            continue;
        }
        // A sub-field: the SUB_TABLE field whose nested block holds the number.
        uint32_t k = field - schema->fieldTotal;
        int32_t owner = -1;
        // Takes each block's size off k until k falls inside one. With fieldTotal 10 and two
        // sub-tables of 3 and 4 nested fields, number 14 starts as k = 4, skips the first block
        // and ends as k = 1 in the second.
        for (uint32_t t = 0; t < schema->fieldTotal; ++t) {
            if (schema->fields[t].type != CQuarnix::SUB_TABLE) continue;
            if (k < schema->fields[t].nestedFieldTotal) {
                owner = static_cast<int32_t>(t);
                break;
            }
            k -= schema->fields[t].nestedFieldTotal;
        }
        // The search above compares k with nestedFieldTotal, but subFields is indexed by k, so
        // subFieldTotal has to be checked as well before the access.
        if (owner < 0 || k >= schema->fields[owner].subFieldTotal)
            return FormatEngineError(record, ENGINE_UNCLASSIFIED, table->name);
        const CQuarnix::SchemaField& sub = schema->fields[owner].subFields[k];
        uint8_t* fieldStart = nullptr;
        uint8_t* row = table->FirstSubTableElement(static_cast<uint32_t>(owner), k, buffer, end, &fieldStart);
        const uint8_t* limit = end;
        // Rows end with their sub-table field. Its stored length narrows the limit when it fits in
        // what is left of the object; otherwise the object's end remains the limit.
        if (fieldStart && static_cast<uint64_t>(end - fieldStart) >= objbuf::StoredLength32(fieldStart))
            limit = fieldStart + objbuf::StoredLength32(fieldStart);
        // The guard allows at most length + 1 rows, so a row chain that fails to advance in a
        // damaged object cannot keep the loop running forever.
        for (uint64_t guard = 0; row && guard <= length; ++guard) {
            if (uint64_t r = run(flags, sub, row, limit)) return r;
            table->NextSubTableElement(static_cast<uint32_t>(owner), k, fieldStart, &row);
        }
    }
    return 0;
}

} // namespace

uint64_t ObjectPrefix(MetaData* record, Table* table, uint32_t index, const uint8_t* object, uint32_t length,
                      uint8_t* out) {
    const CQuarnix::Schema* schema = table->schema;
    const CQuarnix::SchemaIndex& d = schema->indexes[index];
    const uint32_t total = d.binaryLength;
    uint8_t* buffer = const_cast<uint8_t*>(object);
    uint32_t at = 0;
    // Stops as soon as the prefix is full, even if more non-word segments follow.
    for (uint32_t s = 0; s < FirstWordSegment(d) && at < total; ++s) {
        const int32_t number = d.segments[s].field;
        // The prefix is built from top-level fields. An object ID, a row number or a sub-field has
        // no single place that LocateField could return, so it ends in an error.
        if (number < 0 || static_cast<uint32_t>(number) >= schema->fieldTotal) return NoObject(record);
        const CQuarnix::SchemaField& field = schema->fields[number];
        const uint8_t* start = table->LocateField(static_cast<uint32_t>(number), buffer, buffer + length);
        if (!start) return NoObject(record);
        uint32_t bytes = field.length & 0xFFFF;
        // The last field is cut to the space left: with binaryLength 6 and two fields of 4 bytes,
        // the first gives 4 bytes and the second 2.
        if (bytes > total - at) bytes = total - at;
        if (bytes > static_cast<uint64_t>(buffer + length - start)) return NoObject(record);
        std::memcpy(out + at, start, bytes);
        at += bytes;
    }
    // Fields that do not fill the prefix leave a zero tail. Every byte is thus defined, which both
    // the memcmp of old and new prefixes and the key order depend on.
    if (at < total) std::memset(out + at, 0, total - at);
    return 0;
}

uint64_t CollectObjectWords(MetaData* record, Table* table, uint32_t index, const uint8_t* object,
                            uint32_t length, bool wide, void* set, void* other, void* both) {
    // The void pointers are addresses of tree roots. The caller must pass trees of the kind that
    // wide selects, since the casts below cannot check it; WordSet::Root does so for the
    // maintenance. When other is given, both must be given too.
    return ForEachWordText(
        record, table, index, object, length, wide, [&](uint8_t flags, const WordText& text) {
            if (wide)
                return other ? WideListDiffText(flags, text, static_cast<WStrAVLTree**>(set),
                                                static_cast<WStrAVLTree**>(other),
                                                static_cast<WStrAVLTree**>(both))
                             : WideListCollectText(flags, text, static_cast<WStrAVLTree**>(set));
            return other ? AsciiListDiffText(flags, text, static_cast<AStrAVLTree**>(set),
                                             static_cast<AStrAVLTree**>(other),
                                             static_cast<AStrAVLTree**>(both))
                         : AsciiListCollectText(flags, text, static_cast<AStrAVLTree**>(set));
        });
}

uint64_t VisitObjectWords(MetaData* record, Table* table, uint32_t index, const uint8_t* object,
                          uint32_t length, bool wide, unsigned scratch,
                          uint32_t (*visit)(void*, const void*, size_t), void* context) {
    // Builds no set, so a word that occurs twice in the object may reach the visitor twice unless
    // VisitFoldedWords itself drops repeats.
    return ForEachWordText(record, table, index, object, length, wide,
                           [&](uint8_t flags, const WordText& text) {
                               return VisitFoldedWords(record, scratch, flags, text, wide, visit, context);
                           });
}

namespace {

// Ends a word walk whose change was found in place (never a result word of its own: the class
// bits are clear and the code is above every engine code).
constexpr uint64_t STOP_IN_PLACE = 0xFFFFFFFFull;

// The words of one object version in the list's width.
struct WordSet {
    explicit WordSet(bool w) : wide(w) {}
    // A set fills just the tree that its width selects; the other root stays null.
    ~WordSet() {
        AStrAVLTree::DeleteTree(narrow);
        WStrAVLTree::DeleteTree(wideSet);
    }
    // The set owns its nodes. A copy would hold the same roots and delete them a second time.
    WordSet(const WordSet&) = delete;
    WordSet& operator=(const WordSet&) = delete;

    // Gives the address of the root pointer instead of its value, because inserting and
    // rebalancing can put another node at the root.
    void* Root() { return wide ? static_cast<void*>(&wideSet) : static_cast<void*>(&narrow); }
    uint32_t Size() const {
        return wide ? WStrAVLTree::CountNodes(wideSet) : AStrAVLTree::CountNodes(narrow);
    }
    bool Empty() const { return wide ? !wideSet : !narrow; }
    // Calls f(word bytes, byte count without terminator) in the set's order; stops at a result.
    template <class F> uint64_t Each(F f) const {
        // Starts at the leftmost node and follows Next, which gives the words in ascending order
        // without recursion.
        if (wide) {
            WStrAVLTree* node = wideSet;
            while (node && node->left) node = node->left;
            for (; node; node = WStrAVLTree::Next(wideSet, node)) {
                // The callback expects bytes, not units: a word of 3 UTF-16 units is passed with a
                // count of 6.
                size_t n = 0;
                while (node->key[n]) ++n;
                if (uint64_t r = f(reinterpret_cast<const uint8_t*>(node->key), 2 * n)) return r;
            }
            return 0;
        }
        AStrAVLTree* node = narrow;
        while (node && node->left) node = node->left;
        for (; node; node = AStrAVLTree::Next(narrow, node))
            if (uint64_t r = f(reinterpret_cast<const uint8_t*>(node->key), std::strlen(node->key))) return r;
        return 0;
    }

    bool wide;
    AStrAVLTree* narrow = nullptr;
    WStrAVLTree* wideSet = nullptr;
};

// One maintenance call on one index.
class Maintenance {
public:
    // The initialisers depend on the order in which the members are declared: width reads
    // tree.wideIds and capacity divides by width, so tree must stay ahead of both. With 4096-byte
    // pages, capacity is (4096 - 16) / 8 = 510 wide IDs or 1020 narrow ones.
    Maintenance(Table* table, AtomicManager* manager, uint32_t index, uint32_t pageSize, uint64_t objectId)
        : tree(table, manager, index, pageSize), id(objectId), width(tree.wideIds ? 8 : 4),
          capacity((pageSize - OBJECT_LIST_ENTRIES) / width) {}
    ~Maintenance() { std::free(key_); }

    // Builds the key (prefix, word, terminator) in the key buffer; null without memory.
    const uint8_t* Key(const uint8_t* prefix, const uint8_t* word, size_t bytes) {
        // The sum is formed in 64 bits so that a long word cannot wrap it. The returned key lives
        // in the shared buffer and holds until the next call of Key.
        const uint64_t need = uint64_t{tree.shape.prefix} + bytes + tree.shape.unit;
        if (need > keyCapacity_) {
            // The new block is obtained before the old one is freed, so a failure leaves the
            // buffer usable. Old contents are not copied, as the whole key is written afresh. The
            // 64 spare bytes save a reallocation when the next word is slightly longer.
            uint8_t* grown = static_cast<uint8_t*>(std::malloc(need + 64));
            if (!grown) return nullptr;
            std::free(key_);
            key_ = grown;
            keyCapacity_ = need + 64;
        }
        // With an empty prefix the pointer may be null, so the copy is skipped.
        if (tree.shape.prefix) std::memcpy(key_, prefix, tree.shape.prefix);
        std::memcpy(key_ + tree.shape.prefix, word, bytes);
        std::memset(key_ + tree.shape.prefix + bytes, 0, tree.shape.unit);
        return key_;
    }

    uint64_t RemoveWord(const uint8_t* key);
    uint64_t AddWord(const uint8_t* key, uint16_t maxObjects);

    WordTree tree;
    // Set by RemoveWord / AddWord when the word was saturated: nothing changed.
    bool saturated = false;

private:
    uint64_t Missing() {
        return FormatEngineError(tree.record, ENGINE_NO_KEY, tree.table->name, nullptr, id, tree.index);
    }
    uint64_t ListDamaged() {
        return FormatEngineError(tree.record, ENGINE_CORRUPT_LIST, tree.table->name, nullptr, tree.index);
    }
    uint64_t IdAt(const uint8_t* page, uint32_t j) const {
        return width == 8 ? Get64(page + OBJECT_LIST_ENTRIES + 8ull * j)
                          : Get32(page + OBJECT_LIST_ENTRIES + 4ull * j);
    }
    void PutId(uint8_t* page, uint32_t j, uint64_t value) const {
        if (width == 8)
            Put64(page + OBJECT_LIST_ENTRIES + 8ull * j, value);
        else
            Put32(page + OBJECT_LIST_ENTRIES + 4ull * j, static_cast<uint32_t>(value));
    }
    // Takes place j out of a list page: the later IDs move down and the freed place is zeroed.
    void TakeOut(uint8_t* page, uint32_t j) const {
        // Needs j below the count. With 5 IDs and j = 1, the three IDs from place 2 on move down
        // one place and place 4 is cleared, keeping the rule that places beyond the count are
        // zero.
        const uint32_t c = Count(page);
        uint8_t* at = page + OBJECT_LIST_ENTRIES + uint64_t{j} * width;
        std::memmove(at, at + width, uint64_t{c - 1 - j} * width);
        std::memset(page + OBJECT_LIST_ENTRIES + uint64_t{c - 1} * width, 0, width);
        SetCount(page, c - 1);
    }
    // Appends every ID of source except place skip (skip = count: none) behind target's IDs.
    void Append(uint8_t* target, const uint8_t* source, uint32_t skip) const {
        // Does not check for space: the caller must know that the joined IDs fit. Target and
        // source must be different pages.
        uint32_t c = Count(target);
        for (uint32_t j = 0; j < Count(source); ++j)
            if (j != skip) PutId(target, c++, IdAt(source, j));
        SetCount(target, c);
    }
    // Points the predecessor of a list page (the leaf slot when predecessor is 0) at next.
    uint64_t Unlink(uint64_t predecessor, uint64_t next, unsigned slot) {
        // Predecessor 0 means that the page is the first of its list. Its link is then the word's
        // slot in the leaf, which is still in memory from the last descent.
        if (predecessor == 0) {
            SetSlot(tree.Leaf(), tree.LeafEntry().child, next);
            return tree.Write(tree.LeafOffset(), tree.Leaf());
        }
        // Reading the predecessor overwrites buffer slot. A caller must have taken whatever it
        // still needs from the page held there.
        uint8_t* page = nullptr;
        if (uint64_t r = tree.ReadList(predecessor, slot, &page, ENGINE_CORRUPT_LIST)) return r;
        SetListNext(page, next);
        return tree.Write(predecessor, page);
    }
    uint64_t RemoveFromList(uint64_t first);

    uint64_t id;
    uint32_t width;
    uint32_t capacity;
    uint8_t* key_ = nullptr;
    uint64_t keyCapacity_ = 0;
};

// Removes the object from one word, and the word itself when this was its last object. A word or
// an ID that is not there gives the NO_KEY result, which UpdateListIndex can accept during a redo.
uint64_t Maintenance::RemoveWord(const uint8_t* key) {
    saturated = false;
    // Descend requires a tree with a root, so the empty index is answered first.
    if (*tree.Root() == 0) return Missing();
    if (uint64_t r = tree.Descend(key)) return r;
    if (!tree.LeafEntry().found) return Missing();
    const uint64_t slot = Slot(tree.Leaf(), tree.LeafEntry().child);
    // This test has to precede the one for a single object, because the saturated mark has bit 63
    // set too. Such a word has no recorded IDs to take out, so the call succeeds without a change.
    saturated = slot == SATURATED_SLOT;
    if (saturated) return 0;
    if (slot & SINGLE_OBJECT_SLOT) {
        if ((slot & ~SINGLE_OBJECT_SLOT) != id) return Missing();
        return tree.Remove();
    }
    return RemoveFromList(slot);
}

// Takes the ID out of the chain that starts at first. A page left thinly filled is joined with
// another page of the chain if one has room, and a page that would become empty is unlinked and
// released.
uint64_t Maintenance::RemoveFromList(uint64_t first) {
    const uint32_t pageSize = tree.pageSize;
    uint8_t* x = nullptr;
    if (uint64_t r = tree.ReadList(first, WordTree::LIST, &x, ENGINE_CORRUPT_LIST)) return r;
    // The ID is the last one of the word, so the list page and the word's entry both go. This
    // keeps a word from staying in the tree without objects.
    if (ListNext(x) == 0 && Count(x) == 1 && IdAt(x, 0) == id) {
        if (uint64_t r = tree.Release(first, Length(x))) return r;
        return tree.Remove();
    }
    // Find the page X that holds the ID; remember the page before it with the fewest IDs.
    uint64_t offset = first, predecessor = 0;
    uint64_t fewest = 0, fewestPredecessor = 0;
    uint32_t fewestCount = 0;
    uint32_t place = 0;
    // A chain longer than the index file has pages must loop, so it is reported as a cycle. The
    // first page is already in LIST, hence no read at step 0.
    for (uint64_t steps = 0;; ++steps) {
        if (steps > tree.PageLimit()) return tree.Cycle();
        if (steps) {
            if (uint64_t r = tree.ReadList(offset, WordTree::LIST, &x, ENGINE_CORRUPT_LIST)) return r;
        }
        const uint32_t c = Count(x);
        for (place = 0; place < c && IdAt(x, place) != id; ++place) {
        }
        if (place < c) break;
        // An offset of 0 means that no candidate has been seen yet. On equal counts the earlier
        // page is kept.
        if (!fewest || c < fewestCount) {
            fewest = offset;
            fewestPredecessor = predecessor;
            fewestCount = c;
        }
        predecessor = offset;
        offset = ListNext(x);
        if (!offset) return Missing();
    }
    const uint64_t xOffset = offset, xPredecessor = predecessor, xNext = ListNext(x);
    const uint32_t c = Count(x);
    const uint64_t room = 80ull * (pageSize - OBJECT_LIST_ENTRIES);
    uint8_t* partner = nullptr;
    uint64_t partnerOffset = 0, partnerPredecessor = 0;
    // A join is tried when the remaining IDs take less than 40% of the ID area, and accepted when
    // the result takes less than 80%. With 4096-byte pages and 8-byte IDs the area is 4080 bytes:
    // at most 203 IDs may remain on X, and at most 407 on the joined page. The gap to a full page
    // avoids an early split.
    if (uint64_t{c - 1} * width * 100 < 40ull * (pageSize - OBJECT_LIST_ENTRIES)) {
        if (fewest && (uint64_t{fewestCount} + c - 1) * width * 100 < room) {
            // The candidate was read into LIST during the search and has been overwritten since,
            // so it is read again, this time into LIST2 beside X.
            if (uint64_t r = tree.ReadList(fewest, WordTree::LIST2, &partner, ENGINE_CORRUPT_LIST)) return r;
            partnerOffset = fewest;
            partnerPredecessor = fewestPredecessor;
        } else {
            // If no earlier page will do, the first later page with enough room is taken, while X
            // stays untouched in LIST.
            uint64_t at = xNext, before = xOffset;
            for (uint64_t steps = 0; at; ++steps) {
                if (steps > tree.PageLimit()) return tree.Cycle();
                uint8_t* page = nullptr;
                if (uint64_t r = tree.ReadList(at, WordTree::LIST2, &page, ENGINE_CORRUPT_LIST)) return r;
                if ((uint64_t{Count(page)} + c - 1) * width * 100 < room) {
                    partner = page;
                    partnerOffset = at;
                    partnerPredecessor = before;
                    break;
                }
                before = at;
                at = ListNext(page);
            }
        }
    }
    if (partner) {
        // The page with the lower file offset survives, whatever its place in the chain. The
        // partner may therefore come before or after X in either branch.
        if (partnerOffset < xOffset) {
            // The partner survives with X's other IDs; X leaves the chain.
            Append(partner, x, place);
            // When the partner directly precedes X, its own link can step over X in the same
            // write. Otherwise X's predecessor, or the leaf slot, is changed separately below.
            if (partnerOffset == xPredecessor) SetListNext(partner, xNext);
            if (uint64_t r = tree.Write(partnerOffset, partner)) return r;
            // Unlink may read another page into LIST, the buffer that holds X, so the length is
            // saved first for Release.
            const uint32_t xLength = Length(x);
            if (partnerOffset != xPredecessor)
                if (uint64_t r = Unlink(xPredecessor, xNext, WordTree::LIST)) return r;
            return tree.Release(xOffset, xLength);
        }
        TakeOut(x, place);
        // Passing the partner's count as skip matches no place, so every ID is taken over.
        Append(x, partner, Count(partner));
        const uint64_t partnerNext = ListNext(partner);
        if (xNext == partnerOffset) SetListNext(x, partnerNext);
        if (uint64_t r = tree.Write(xOffset, x)) return r;
        const uint32_t partnerLength = Length(partner);
        // If X directly precedes the partner, the link was already changed above. Otherwise Unlink
        // may reuse LIST2, which is why the partner's length and successor were read beforehand.
        if (partnerPredecessor != xOffset)
            if (uint64_t r = Unlink(partnerPredecessor, partnerNext, WordTree::LIST2)) return r;
        return tree.Release(partnerOffset, partnerLength);
    }
    // No partner was found, but X keeps at least one ID and simply stays in the chain.
    if (c > 1) {
        TakeOut(x, place);
        return tree.Write(xOffset, x);
    }
    // X held nothing but this ID. The one-page list was handled at the top, so the chain still has
    // another page after X is unlinked.
    const uint32_t xLength = Length(x);
    if (uint64_t r = Unlink(xPredecessor, xNext, WordTree::LIST2)) return r;
    return tree.Release(xOffset, xLength);
}

// Records the object under one word. A new word gets a single-object slot, a second object turns
// the slot into a list page, and further ones go into the chain until the word's limit marks it as
// saturated.
uint64_t Maintenance::AddWord(const uint8_t* key, uint16_t maxObjects) {
    saturated = false;
    if (*tree.Root() == 0) return tree.Insert(key, id);
    if (uint64_t r = tree.Descend(key)) return r;
    if (!tree.LeafEntry().found) return tree.Insert(key, id);
    uint8_t* leaf = tree.Leaf();
    const uint32_t entry = tree.LeafEntry().child;
    const uint64_t slot = Slot(leaf, entry);
    // As in RemoveWord, the saturated mark must be recognised before bit 63 is tested; the call
    // then changes nothing.
    saturated = slot == SATURATED_SLOT;
    if (saturated) return 0;
    if (slot == 0) return ListDamaged(); // a listed word always has its objects or a mark
    if (slot & SINGLE_OBJECT_SLOT) {
        const uint64_t stored = slot & ~SINGLE_OBJECT_SLOT;
        if (stored == id)
            return FormatEngineError(tree.record, ENGINE_DUPLICATE_KEY, tree.table->name, nullptr, id, id,
                                     tree.index);
        uint8_t* list = nullptr;
        uint64_t listOffset = 0;
        // The slot has room for one ID, so the stored object moves to a new list page together
        // with the new one, and the slot becomes that page's offset.
        if (uint64_t r = tree.Allocate(tree.pageSize, WordTree::LIST, &list, &listOffset)) return r;
        Put16(list + 4, PAGE_TAG_OBJECT_LIST);
        PutId(list, 0, stored);
        PutId(list, 1, id);
        SetCount(list, 2);
        SetSlot(leaf, entry, listOffset);
        if (uint64_t r = tree.Write(tree.LeafOffset(), leaf)) return r;
        return tree.Write(listOffset, list);
    }
    // A list: no page may hold the ID yet; the first page with room takes it.  That page stays
    // in buffer LIST while the rest of the chain is read into LIST2; without one, the last page
    // read (in LIST) is the one that gets a successor.
    uint64_t offset = slot, withRoom = 0, last = 0, pages = 0;
    uint8_t* page = nullptr;
    uint8_t* roomPage = nullptr;
    for (; offset; ++pages) {
        if (pages > tree.PageLimit()) return tree.Cycle();
        if (uint64_t r = tree.ReadList(offset, withRoom ? WordTree::LIST2 : WordTree::LIST, &page,
                                       ENGINE_CORRUPT_LIST))
            return r;
        const uint32_t c = Count(page);
        // IDs in a list are not sorted and a duplicate may sit behind a page with room, so the
        // entire chain is searched before anything is written.
        for (uint32_t j = 0; j < c; ++j)
            if (IdAt(page, j) == id)
                return FormatEngineError(tree.record, ENGINE_DUPLICATE_KEY, tree.table->name, nullptr, id, 0,
                                         tree.index);
        // Tests whether one more ID fits. On a 4096-byte page with 8-byte IDs, a count of 509
        // needs 8 * 509 + 16 + 8 = 4096 bytes and passes; 510 does not.
        if (!withRoom && Length(page) >= uint64_t{width} * c + OBJECT_LIST_ENTRIES + width) {
            withRoom = offset;
            roomPage = page;
        }
        last = offset;
        offset = ListNext(page);
    }
    if (withRoom) {
        PutId(roomPage, Count(roomPage), id);
        SetCount(roomPage, Count(roomPage) + 1);
        return tree.Write(withRoom, roomPage);
    }
    // Reached when every page is full. A maxObjects of 0 sets no limit; otherwise the limit is a
    // power of two. With maxObjects 10 and capacity 510, three pages give 1020, which is within
    // 1024, while four give 1530 and saturate the word. The slot was not 0, so pages is at least 1
    // and the subtraction cannot wrap.
    if (maxObjects && (pages - 1) * capacity > (uint64_t{1} << (maxObjects & 63))) {
        // Saturated: the word no longer records its objects.
        SetSlot(leaf, entry, SATURATED_SLOT);
        // The leaf is written before the pages are released, so its slot no longer refers to them.
        // The member saturated stays false, because this call did change the index.
        if (uint64_t r = tree.Write(tree.LeafOffset(), leaf)) return r;
        for (offset = slot; offset;) {
            if (uint64_t r = tree.ReadList(offset, WordTree::LIST, &page, ENGINE_CORRUPT_LIST)) return r;
            // The link has to be read before Release gives the page up.
            const uint64_t next = ListNext(page);
            if (uint64_t r = tree.Release(offset, Length(page))) return r;
            offset = next;
        }
        return 0;
    }
    uint8_t* fresh = nullptr;
    uint64_t freshOffset = 0;
    if (uint64_t r = tree.Allocate(tree.pageSize, WordTree::LIST2, &fresh, &freshOffset)) return r;
    Put16(fresh + 4, PAGE_TAG_OBJECT_LIST);
    // Since no page had room, each read went into LIST and page is still the last of the chain. A
    // quarter of its IDs move to the new page: of 510, 127 move and 383 stay, and the new page
    // starts with 128. Both pages then have room for later additions.
    const uint32_t c = Count(page), moved = c / 4;
    for (uint32_t j = 0; j < moved; ++j) PutId(fresh, j, IdAt(page, c - moved + j));
    PutId(fresh, moved, id);
    SetCount(fresh, moved + 1);
    // Clears the places the moved IDs left, as places beyond the count must be zero.
    std::memset(page + OBJECT_LIST_ENTRIES + uint64_t{c - moved} * width, 0, uint64_t{moved} * width);
    SetCount(page, c - moved);
    SetListNext(page, freshOffset);
    if (uint64_t r = tree.Write(last, page)) return r;
    return tree.Write(freshOffset, fresh);
}

// Either object may be null. With no old version every word is gained; with no new one every word
// is lost. Both sets are complete before the index is touched, so an object that cannot be read
// leaves the index as it was.
uint64_t UpdateListIndex(Table* table, const IndexFileHeader_tag* header, AtomicManager* manager,
                         uint32_t index, const uint8_t* newObject, uint32_t newLength,
                         const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId, uint32_t* counter,
                         bool wide, bool* inPlace) {
    MetaData* record = manager->record;
    if (!table->schema || index >= table->indexCount || !header ||
        header->pageSize <= OBJECT_LIST_ENTRIES + 8)
        return FormatEngineError(record, ENGINE_UNCLASSIFIED, table->name);
    const CQuarnix::SchemaIndex& d = table->schema->indexes[index];
    const uint32_t prefix = d.binaryLength;

    // The words of the new version in N; the old version's words that the new one lacks in O.
    WordSet gained(wide), lost(wide), kept(wide);
    uint8_t* newPrefix = nullptr;
    if (newObject) {
        if (prefix) {
            newPrefix = record->GrowScratch(6, prefix, 256);
            if (!newPrefix) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            if (uint64_t r = ObjectPrefix(record, table, index, newObject, newLength, newPrefix)) return r;
        }
        if (uint64_t r = CollectObjectWords(record, table, index, newObject, newLength, wide, gained.Root()))
            return r;
    }
    struct Owned {
        uint8_t* p = nullptr;
        ~Owned() { std::free(p); }
    } oldPrefix;
    if (oldObject) {
        if (prefix) {
            // The old prefix gets its own memory because scratch buffer 6 holds the new one and
            // both are needed for the comparison.
            oldPrefix.p = static_cast<uint8_t*>(std::malloc(prefix));
            if (!oldPrefix.p) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            if (uint64_t r = ObjectPrefix(record, table, index, oldObject, oldLength, oldPrefix.p)) return r;
        }
        // A different prefix changes the key of every word, so all old words are lost and all new
        // ones stay gained, even those in both versions. With equal prefixes the sets are
        // compared: old words a, b and new words b, c leave a in lost, c in gained and b in kept.
        const bool moved = !newObject || (prefix && std::memcmp(newPrefix, oldPrefix.p, prefix) != 0);
        const uint64_t r =
            moved ? CollectObjectWords(record, table, index, oldObject, oldLength, wide, lost.Root())
                  : CollectObjectWords(record, table, index, oldObject, oldLength, wide, gained.Root(),
                                       lost.Root(), kept.Root());
        if (r) return r;
    }

    Maintenance work(table, manager, index, header->pageSize, objectId);
    if (counter) *counter = 0;
    if (inPlace) *inPlace = false;
    // A redo (inPlace given): the first change that finds its effect in place ends the update
    // before anything changed.  Saturated words change nothing either way.
    bool changed = false;
    // Sees the result of every removal and addition. A saturated word does not count as a change,
    // so a redo can still be recognised after one.
    auto step = [&](uint64_t r, EngineCode inPlaceCode) -> uint64_t {
        if (r == 0) {
            changed = changed || !work.saturated;
            return 0;
        }
        if (inPlace && !changed && IsEngineResult(r, inPlaceCode)) {
            // The error text was already formatted by the failed step; it is dropped because the
            // call will report success.
            record->FreeErrorText();
            *inPlace = true;
            // A nonzero value is needed to end the walk over the set. The same value also keeps
            // the additions from starting after a removal has stopped.
            return STOP_IN_PLACE;
        }
        return r;
    };
    uint64_t r = 0;
    // Keys use the old prefix here and the new one below. A word whose prefix changed is therefore
    // removed under its old key before it is added under the new one.
    if (!lost.Empty()) {
        if (counter) *counter = lost.Size();
        r = lost.Each([&](const uint8_t* word, size_t bytes) -> uint64_t {
            const uint8_t* key = work.Key(oldPrefix.p, word, bytes);
            if (!key) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            return step(work.RemoveWord(key), ENGINE_NO_KEY);
        });
    }
    if (r == 0) {
        if (counter) *counter += gained.Size();
        // The new prefix may have moved with scratch buffer 6; take it again.
        newPrefix = prefix ? record->Scratch(6) : nullptr;
        r = gained.Each([&](const uint8_t* word, size_t bytes) -> uint64_t {
            const uint8_t* key = work.Key(newPrefix, word, bytes);
            if (!key) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
            return step(work.AddWord(key, d.maxObjects), ENGINE_DUPLICATE_KEY);
        });
    }
    // The stop value is internal, so the caller gets 0 and learns the reason from inPlace.
    return r == STOP_IN_PLACE ? 0 : r;
}

} // namespace

} // namespace wordlist

uint64_t UpdateAsciiListIndex(Table& table, const IndexFileHeader_tag* header, AtomicManager* manager,
                              uint32_t index, const uint8_t* newObject, uint32_t newLength,
                              const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                              uint32_t* counter, bool* inPlace) {
    // With wide false, words are gathered in the AStrAVLTree sets and measured in single bytes.
    return wordlist::UpdateListIndex(&table, header, manager, index, newObject, newLength, oldObject,
                                     oldLength, objectId, counter, false, inPlace);
}

uint64_t UpdateWideListIndex(Table& table, const IndexFileHeader_tag* header, AtomicManager* manager,
                             uint32_t index, const uint8_t* newObject, uint32_t newLength,
                             const uint8_t* oldObject, uint32_t oldLength, uint64_t objectId,
                             uint32_t* counter, bool* inPlace) {
    // With wide true, words are gathered in the WStrAVLTree sets, and their unit counts are
    // doubled into byte counts for the keys.
    return wordlist::UpdateListIndex(&table, header, manager, index, newObject, newLength, oldObject,
                                     oldLength, objectId, counter, true, inPlace);
}
