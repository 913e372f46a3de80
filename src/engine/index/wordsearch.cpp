// Searches of the list indexes and the word search over B+Tree key text: the term sets of a
// parsed expression are filled from the committed pages and from the running transaction's
// own objects, then combined into the result.
//
// Objects that the transaction added, rewrote or deleted are never taken from committed pages:
// an added or rewritten object is judged from its pending buffer in the memory file, cut into
// words by the same splitter as the maintenance uses, so that it matches the same before and
// after its commit; a deleted one is left out.  A term that matches a saturated word (one that
// no longer records its objects) is given the committed objects that hold that word, found by
// reading the stored objects.
#include "core/memfile.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/table.h"
#include "format/tablefile_format.h"
#include "index/btree.h"
#include "index/indexfile.h"
#include "index/searchexpr.h"
#include "index/wordlist.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace wordlist {

namespace {

constexpr unsigned OBJECT_SCRATCH = 4; // pending object buffers
constexpr unsigned WORD_SCRATCH = 5;   // folded words
constexpr uint32_t STOP = 1;           // a visitor's stop value (never ERROR_NOT_ENOUGH_MEMORY)
constexpr uint32_t MEMORY_TREE_MAX_DEPTH = 64;

bool Contains(UInt64AVLTree* set, uint64_t id) {
    return UInt64AVLTree::Find(set, id) != nullptr;
}

// The objects that committed pages must not answer for.
bool TransactionOwns(const Table* table, uint64_t id) {
    return table->IsPending(id) || Contains(table->deletedObjects, id) ||
           Contains(table->addedObjects, id);
}

uint64_t NoMemory(MetaData* record) {
    return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
}

bool Matches(const SearchNode* term, const uint8_t* word, const uint8_t* end, bool wide) {
    return wide ? term->MatchWordWideRange(word, end)
                : term->MatchWord(reinterpret_cast<const char*>(word), reinterpret_cast<const char*>(end));
}

// A growable buffer of one search, freed with it.
struct OwnedBuffer {
    Buffer b;
    ~OwnedBuffer() { std::free(b.data); }
};

// The part shared by every search: the term chain and the result.
class TermSearch {
public:
    TermSearch(Table* t, AtomicManager* m, SearchNode* chain)
        : table(t), manager(m), record(m->record), terms(chain) {
        for (SearchNode* n = terms; n; n = n->nextTerm) ++termCount;
    }

    // Makes the result: combines the tree, hands the root's set out and counts.
    uint64_t Finish(const TableHeader_tag* tableHeader, SearchNode* root, UInt64AVLTree** result,
                    uint64_t* count) {
        SearchNode::CombineResults(root);
        *result = root ? root->results : nullptr;
        if (root) root->results = nullptr;
        table->resultIsComplement = root ? root->complement : 0;
        if (count) {
            const uint64_t size = UInt64AVLTree::CountNodes(*result);
            const uint64_t issued = tableHeader ? tableHeader->objectIdsIssued : 0;
            *count = table->resultIsComplement ? (issued > size ? issued - size : 0) : size;
        }
        return 0;
    }

    // Reads a page of the memory file's record tree and checks it (CORRUPT_MEMORY_FILE).
    uint64_t ReadRecordPage(uint64_t offset, uint8_t** page) {
        const uint64_t floor = MemoryHeaderArea(manager->indexCount);
        if (offset < floor || offset >= manager->memoryEnd)
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
        uint8_t* image = nullptr;
        if (uint64_t r = manager->ReadPage(true, offset, &image, &pageBuffer.b.data, &pageBuffer.b.capacity))
            return r;
        if (!image) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
        const RecordPage p{image};
        if (p.Length() < RECORD_PAGE_SIZE || (p.Tag() != PAGE_TAG_LEAF && p.Tag() != PAGE_TAG_INTERNAL) ||
            p.Count() > (p.IsLeaf() ? RECORD_LEAF_MAX : RECORD_INTERNAL_MAX))
            return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
        *page = image;
        return 0;
    }

    Table* table;
    AtomicManager* manager;
    MetaData* record;
    SearchNode* terms;
    uint32_t termCount = 0;
    OwnedBuffer pageBuffer;
};

// A word that a term matched but whose objects are not recorded.
struct SaturatedHit {
    SearchNode* term;
    std::vector<uint8_t> entry; // prefix, word, terminator
};

class ListSearch : public TermSearch {
public:
    ListSearch(Table* t, AtomicManager* m, uint32_t i, uint32_t pageSize, SearchNode* chain, bool w)
        : TermSearch(t, m, chain), tree(t, m, i, pageSize), index(i), wide(w) {}

    uint64_t Committed(const uint8_t* binaryKey);
    uint64_t Pending(const uint8_t* binaryKey);
    uint64_t Saturated(const TableHeader_tag* tableHeader);

private:
    bool RangesSuffice(const uint8_t* binaryKey) const;
    uint64_t CommittedRange(const uint8_t* binaryKey, SearchNode* term);
    template <class NotBelow, class Visit> uint64_t Walk(NotBelow notBelow, Visit visit);
    uint64_t AddSlot(SearchNode* term, uint64_t slot, const uint8_t* entry, uint32_t size);
    uint64_t AddId(SearchNode* term, uint64_t id) {
        if (TransactionOwns(table, id)) return 0;
        return AddObjectId(&term->results, id) ? 0 : NoMemory(record);
    }

    WordTree tree;
    uint32_t index;
    bool wide;
    std::vector<SaturatedHit> hits;
};

uint64_t ListSearch::AddSlot(SearchNode* term, uint64_t slot, const uint8_t* entry, uint32_t size) {
    if (slot == SATURATED_SLOT) {
        if (!table->schema->indexes[index].maxObjects) return 0;
        try {
            hits.push_back({term, std::vector<uint8_t>(entry, entry + size)});
        } catch (const std::bad_alloc&) {
            return NoMemory(record);
        }
        return 0;
    }
    if (slot & SINGLE_OBJECT_SLOT) return AddId(term, slot & ~SINGLE_OBJECT_SLOT);
    const uint32_t width = tree.wideIds ? 8 : 4;
    uint64_t offset = slot;
    for (uint64_t steps = 0; offset; ++steps) {
        if (steps > tree.PageLimit()) return tree.Cycle();
        uint8_t* page = nullptr;
        if (uint64_t r = tree.ReadList(offset, WordTree::LIST, &page, ENGINE_LIST_SEARCH)) return r;
        for (uint32_t j = 0; j < Count(page); ++j) {
            const uint8_t* at = page + OBJECT_LIST_ENTRIES + uint64_t{j} * width;
            if (uint64_t r = AddId(term, width == 8 ? Get64(at) : Get32(at))) return r;
        }
        offset = ListNext(page);
    }
    return 0;
}

// Whether every term can only match the words of one key range: an exact word (one entry) or
// a word start (the entries from the term up to the last word that begins with it), within the
// caller's binary prefix when the index has one.  Then each term's range is found by descending
// the tree, and the leaves outside every range, which no term could match, are not read.
bool ListSearch::RangesSuffice(const uint8_t* binaryKey) const {
    if (tree.shape.prefix && !binaryKey) return false;
    for (const SearchNode* term = terms; term; term = term->nextTerm) {
        if (!term->text) return false;
        if (term->kind == MATCH_EXACT) continue;
        if (term->kind != MATCH_PREFIX || term->textLength == 0) return false;
    }
    return true;
}

// The entries of one term's range: a descent to the first entry not below (binary key, term),
// then the leaf chain up to the first entry past the range.  Every entry of the range is tested
// as the whole walk would test it.
uint64_t ListSearch::CommittedRange(const uint8_t* binaryKey, SearchNode* term) {
    if (term->kind == MATCH_EXACT && term->textLength == 0) return 0; // matches no word
    const Shape& shape = tree.shape;
    const uint32_t wordBytes = term->textLength * shape.unit;
    std::vector<uint8_t> key;
    try {
        key.assign(shape.prefix + wordBytes + shape.unit, 0);
    } catch (const std::bad_alloc&) {
        return NoMemory(record);
    }
    if (shape.prefix) std::memcpy(key.data(), binaryKey, shape.prefix);
    std::memcpy(key.data() + shape.prefix, term->text, wordBytes);
    const uint8_t* word = key.data() + shape.prefix;
    return Walk(
        [&](const uint8_t* separator) { return CompareEntry(separator, shape, key.data(), word) >= 0; },
        [&](const uint8_t* entry, uint32_t size, uint64_t slot) -> uint64_t {
            const int c = CompareEntry(entry, shape, key.data(), word);
            if (c < 0) return 0;
            if (shape.prefix && std::memcmp(entry, binaryKey, shape.prefix) != 0) return STOP;
            // The range is contiguous: its first entry that does not match ends it.
            if (!Matches(term, entry + shape.prefix, entry + size - shape.unit, wide)) return STOP;
            return AddSlot(term, slot, entry, size);
        });
}

// Descends from the root into the child left of the first separator for which notBelow holds
// (the last child when none does), then walks the leaf chain from the leaf reached, handing
// visit every entry with its size and slot.  visit returns 0 to go on, STOP to end the walk, or
// an engine result that ends the search.
template <class NotBelow, class Visit> uint64_t ListSearch::Walk(NotBelow notBelow, Visit visit) {
    const Shape& shape = tree.shape;
    uint64_t offset = *tree.Root();
    uint8_t* page = nullptr;
    for (uint32_t depth = 0;; ++depth) {
        if (depth > WORD_TREE_MAX_DEPTH) return tree.Cycle();
        if (uint64_t r = tree.Read(offset, WordTree::LEAF, &page)) return r;
        if (IsLeaf(page)) break;
        uint32_t child = 0;
        const uint8_t* at = page + WORD_NODE_ENTRIES;
        const uint8_t* end = page + EntriesEnd(page);
        for (uint32_t n = Count(page); child < n; ++child) {
            if (notBelow(at)) break;
            at += EntrySize(at, end, shape);
        }
        offset = Slot(page, child);
    }
    for (uint64_t steps = 0;; ++steps) {
        if (steps > tree.PageLimit()) return tree.Cycle();
        const uint8_t* at = page + WORD_LEAF_ENTRIES;
        const uint8_t* end = page + EntriesEnd(page);
        const uint32_t n = Count(page);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t size = EntrySize(at, end, shape);
            const uint8_t* entry = at;
            at += size;
            if (uint64_t r = visit(entry, size, Slot(page, i))) return r == STOP ? 0 : r;
        }
        offset = Next(page);
        if (!offset) return 0;
        if (uint64_t r = tree.Read(offset, WordTree::LEAF, &page)) return r;
        if (!IsLeaf(page)) return tree.Corrupt();
    }
}

uint64_t ListSearch::Committed(const uint8_t* binaryKey) {
    if (!*tree.Root() || manager->indexFile == INVALID_HANDLE_VALUE) return 0;
    if (RangesSuffice(binaryKey)) {
        for (SearchNode* term = terms; term; term = term->nextTerm)
            if (uint64_t r = CommittedRange(binaryKey, term)) return r;
        return 0;
    }
    // Every leaf from the first that can hold the binary key (the first leaf without one).
    const Shape& shape = tree.shape;
    const uint32_t prefix = binaryKey ? shape.prefix : 0;
    return Walk(
        [&](const uint8_t* separator) { return !prefix || std::memcmp(separator, binaryKey, prefix) >= 0; },
        [&](const uint8_t* entry, uint32_t size, uint64_t slot) -> uint64_t {
            if (prefix) {
                const int c = std::memcmp(entry, binaryKey, prefix);
                if (c < 0) return 0;
                if (c > 0) return STOP;
            }
            const uint8_t* word = entry + shape.prefix;
            const uint8_t* wordEnd = entry + size - shape.unit;
            for (SearchNode* term = terms; term; term = term->nextTerm)
                if (Matches(term, word, wordEnd, wide))
                    if (uint64_t r = AddSlot(term, slot, entry, size)) return r;
            return 0;
        });
}

// Tests the words of one object against the terms that it has not matched yet.
struct WordMatch {
    SearchNode* terms;
    std::vector<uint8_t>* settled;
    uint32_t remaining;
    bool wide;

    static uint32_t Visit(void* context, const void* word, size_t units) {
        auto* m = static_cast<WordMatch*>(context);
        const uint8_t* begin = static_cast<const uint8_t*>(word);
        const uint8_t* end = begin + units * (m->wide ? 2 : 1);
        uint32_t k = 0;
        for (SearchNode* term = m->terms; term; term = term->nextTerm, ++k) {
            if ((*m->settled)[k] || !Matches(term, begin, end, m->wide)) continue;
            (*m->settled)[k] = 1;
            if (--m->remaining == 0) return STOP;
        }
        return 0;
    }
};

uint64_t ListSearch::Pending(const uint8_t* binaryKey) {
    if (manager->memoryFile == INVALID_HANDLE_VALUE || !termCount) return 0;
    uint64_t offset = manager->MemoryRoots()[0];
    if (!offset) return 0;
    const uint32_t prefix = tree.shape.prefix;
    std::vector<uint8_t> settled;
    std::vector<uint8_t> objectPrefix;
    try {
        settled.resize(termCount);
        objectPrefix.resize(prefix + 1);
    } catch (const std::bad_alloc&) {
        return NoMemory(record);
    }
    uint8_t* page = nullptr;
    for (uint32_t depth = 0;; ++depth) {
        if (depth > MEMORY_TREE_MAX_DEPTH) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
        if (uint64_t r = ReadRecordPage(offset, &page)) return r;
        if (RecordPage{page}.IsLeaf()) break;
        offset = RecordPage{page}.Child(0);
    }
    const uint32_t transaction = record->transactionNumber;
    const uint64_t limit = manager->memoryEnd / RECORD_PAGE_SIZE + 1;
    for (uint64_t steps = 0;; ++steps) {
        if (steps > limit) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
        const RecordPage leaf{page};
        // The leaf may live in the page buffer: keep what the walk needs before reading objects.
        const uint32_t n = leaf.Count();
        const uint64_t next = leaf.Next();
        struct Entry {
            uint64_t id, offset;
            uint32_t length;
        } entries[RECORD_LEAF_MAX];
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (leaf.Transaction(i) != transaction) continue;
            if (!leaf.RecordInside(i, manager->memoryEnd)) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
            entries[kept++] = {static_cast<uint64_t>(leaf.Key(i)), leaf.RecordOffset(i),
                               leaf.ObjectLength(i)};
        }
        for (uint32_t i = 0; i < kept; ++i) {
            const Entry& e = entries[i];
            if (Contains(table->deletedObjects, e.id)) continue;
            uint8_t* object = record->GrowScratch(OBJECT_SCRATCH, e.length ? e.length : 1, 1024);
            if (!object) return NoMemory(record);
            if (e.length)
                if (DWORD error = ReadFileAt(manager->memoryFile, e.offset + 4, object, e.length))
                    return FormatWindowsError(record, error, table->name, u".qsm");
            if (binaryKey && prefix) {
                if (uint64_t r = ObjectPrefix(record, table, index, object, e.length, objectPrefix.data()))
                    return r;
                if (std::memcmp(objectPrefix.data(), binaryKey, prefix) != 0) continue;
            }
            std::fill(settled.begin(), settled.end(), 0);
            WordMatch match{terms, &settled, termCount, wide};
            const uint64_t r = VisitObjectWords(record, table, index, object, e.length, wide, WORD_SCRATCH,
                                                &WordMatch::Visit, &match);
            if (r && r != STOP) return r;
            uint32_t k = 0;
            for (SearchNode* term = terms; term; term = term->nextTerm, ++k)
                if (settled[k] && !AddObjectId(&term->results, e.id)) return NoMemory(record);
        }
        if (!next) return 0;
        if (uint64_t r = ReadRecordPage(next, &page)) return r;
        if (!RecordPage{page}.IsLeaf()) return FormatEngineError(record, ENGINE_CORRUPT_MEMORY_FILE);
    }
}

// Marks the saturated words that one committed object holds.
struct SaturatedMatch {
    std::vector<SaturatedHit>* hits;
    std::vector<uint8_t>* found;
    const uint8_t* prefix; // the object's prefix
    Shape shape;

    static uint32_t Visit(void* context, const void* word, size_t units) {
        auto* m = static_cast<SaturatedMatch*>(context);
        const size_t bytes = units * m->shape.unit;
        for (size_t k = 0; k < m->hits->size(); ++k) {
            const std::vector<uint8_t>& entry = (*m->hits)[k].entry;
            if ((*m->found)[k] || entry.size() != m->shape.prefix + bytes + m->shape.unit) continue;
            if (m->shape.prefix && std::memcmp(entry.data(), m->prefix, m->shape.prefix) != 0) continue;
            if (std::memcmp(entry.data() + m->shape.prefix, word, bytes) == 0) (*m->found)[k] = 1;
        }
        return 0;
    }
};

uint64_t ListSearch::Saturated(const TableHeader_tag* tableHeader) {
    if (hits.empty() || !tableHeader || table->tableFile == INVALID_HANDLE_VALUE) return 0;
    std::vector<uint8_t> found, objectPrefix;
    try {
        found.resize(hits.size());
        objectPrefix.resize(tree.shape.prefix + 1);
    } catch (const std::bad_alloc&) {
        return NoMemory(record);
    }
    StoredObjectReader reader(record, table, tableHeader);
    for (uint64_t id = 1; id <= tableHeader->objectIdsIssued; ++id) {
        if (TransactionOwns(table, id)) continue;
        StoredObjectReader::State state;
        uint64_t recordOffset = 0;
        if (uint64_t r = reader.Entry(id, &state, &recordOffset)) return r;
        if (state != StoredObjectReader::State::Stored) continue;
        const uint8_t* object = nullptr;
        uint32_t length = 0;
        if (uint64_t r = reader.Read(id, recordOffset, &object, &length)) return r;
        if (tree.shape.prefix)
            if (uint64_t r = ObjectPrefix(record, table, index, object, length, objectPrefix.data()))
                return r;
        std::fill(found.begin(), found.end(), 0);
        SaturatedMatch match{&hits, &found, objectPrefix.data(), tree.shape};
        if (uint64_t r = VisitObjectWords(record, table, index, object, length, wide, WORD_SCRATCH,
                                          &SaturatedMatch::Visit, &match))
            return r;
        for (size_t k = 0; k < hits.size(); ++k)
            if (found[k] && !AddObjectId(&hits[k].term->results, id)) return NoMemory(record);
    }
    return 0;
}

uint64_t RunListSearch(Table* table, const TableHeader_tag* tableHeader,
                       const IndexFileHeader_tag* indexHeader, AtomicManager* manager, uint32_t index,
                       const uint8_t* binaryKey, SearchNode* root, SearchNode* terms, UInt64AVLTree** result,
                       uint64_t* count, bool wide) {
    MetaData* record = manager->record;
    if (count) *count = 0;
    *result = nullptr;
    if (!table->schema || index >= table->indexCount)
        return FormatEngineError(record, ENGINE_INVALID_RANGE, table->name);
    const uint32_t pageSize =
        indexHeader && indexHeader->pageSize > OBJECT_LIST_ENTRIES + 8 ? indexHeader->pageSize : 0;
    ListSearch search(table, manager, index, pageSize ? pageSize : 64, terms, wide);
    uint64_t r = pageSize ? search.Committed(binaryKey) : 0;
    if (!r) r = search.Pending(binaryKey);
    if (!r) r = search.Saturated(tableHeader);
    if (r) {
        SearchNode::ClearResults(root);
        return r;
    }
    return search.Finish(tableHeader, root, result, count);
}

// ----- word search over B+Tree keys --------------------------------------------------------------

class KeyTextSearch : public TermSearch {
public:
    KeyTextSearch(Table* t, AtomicManager* m, uint32_t i, SearchNode* chain, bool w)
        : TermSearch(t, m, chain), index(i), wide(w) {}

    // One pass over the leaves of the tree of one space; keeps the objects for which want()
    // holds.
    template <class Want> uint64_t Pass(bool memory, uint64_t root, Want want);

private:
    uint64_t Damaged(bool memory) {
        return FormatEngineError(record, ENGINE_CORRUPT_BTREE, table->name, memory ? u".qsm" : u".qsi",
                                 index);
    }
    uint64_t ReadTreePage(bool memory, uint64_t offset, uint8_t** page);
    uint64_t MatchKey(const uint8_t* key, uint32_t words, uint64_t id);

    uint32_t index;
    bool wide;
    OwnedBuffer text;
};

uint64_t KeyTextSearch::ReadTreePage(bool memory, uint64_t offset, uint8_t** page) {
    const uint64_t end = memory ? manager->memoryEnd : manager->indexEnd;
    if (offset == 0 || offset >= end) return Damaged(memory);
    uint8_t* image = nullptr;
    Buffer& b = pageBuffer.b;
    if (uint64_t r = manager->ReadPage(memory, offset, &image, &b.data, &b.capacity)) return r;
    if (!image) return Damaged(memory);
    const CQuarnix::SchemaIndex& d = table->schema->indexes[index];
    const bool variable = (d.flags & CQuarnix::VARIABLE_KEY) != 0;
    const uint32_t s = (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 3 : 2;
    const uint32_t available = image == b.data ? b.capacity : 0;
    if (!btree_impl::PageIsSound(image, available, variable, 4 * d.length, s)) return Damaged(memory);
    *page = image;
    return 0;
}

uint64_t KeyTextSearch::MatchKey(const uint8_t* key, uint32_t words, uint64_t id) {
    // The key's words, most significant byte first, with two zeros after them.
    const uint64_t bytes = 4ull * words;
    Buffer& b = text.b;
    if (b.capacity < bytes + 2) {
        const uint64_t want = (bytes + 2 + 255) & ~uint64_t{255};
        uint8_t* grown = want <= (uint64_t{1} << 31) ? static_cast<uint8_t*>(std::malloc(want)) : nullptr;
        if (!grown) return NoMemory(record);
        std::free(b.data);
        b.data = grown;
        b.capacity = static_cast<uint32_t>(want);
    }
    for (uint32_t w = 0; w < words; ++w) {
        const uint32_t word = Get32(key + 4ull * w);
        b.data[4 * w] = static_cast<uint8_t>(word >> 24);
        b.data[4 * w + 1] = static_cast<uint8_t>(word >> 16);
        b.data[4 * w + 2] = static_cast<uint8_t>(word >> 8);
        b.data[4 * w + 3] = static_cast<uint8_t>(word);
    }
    b.data[bytes] = 0;
    b.data[bytes + 1] = 0;
    const uint8_t* begin = b.data;
    const uint8_t* end = b.data + bytes + 2;
    for (SearchNode* term = terms; term; term = term->nextTerm) {
        if (Contains(term->results, id)) continue;
        bool hit = false;
        if (wide) {
            hit = term->MatchWordWideRange(begin, end) || term->MatchWordWideRange(begin + 1, end);
        } else {
            // Every run of nonzero bytes is a word.
            for (const uint8_t* at = begin; at < end && !hit;) {
                const uint8_t* stop =
                    static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<size_t>(end - at)));
                if (!stop) stop = end;
                if (stop > at) hit = Matches(term, at, stop, false);
                at = stop + 1;
            }
        }
        if (hit && !AddObjectId(&term->results, id)) return NoMemory(record);
    }
    return 0;
}

template <class Want> uint64_t KeyTextSearch::Pass(bool memory, uint64_t offset, Want want) {
    if (!offset || (memory ? manager->memoryFile : manager->indexFile) == INVALID_HANDLE_VALUE) return 0;
    const CQuarnix::SchemaIndex& d = table->schema->indexes[index];
    const bool variable = (d.flags & CQuarnix::VARIABLE_KEY) != 0;
    const uint32_t s = (table->schema->flags & CQuarnix::USE_64BIT_OBJECT_IDS) ? 3 : 2;
    uint8_t* page = nullptr;
    for (uint32_t depth = 0;; ++depth) {
        if (depth > BTREE_MAX_DEPTH) return Damaged(memory);
        if (uint64_t r = ReadTreePage(memory, offset, &page)) return r;
        if (btree_impl::IsLeaf(page)) break;
        offset = btree_impl::ChildAt(page, 0);
    }
    const uint64_t limit = (memory ? manager->memoryEnd : manager->indexEnd) / MINIMUM_PAGE_BLOCK + 1;
    for (uint64_t steps = 0;; ++steps) {
        if (steps > limit) return Damaged(memory);
        uint32_t at = variable ? btree_impl::VARIABLE_LEAF_KEYS : btree_impl::FIXED_LEAF_KEYS;
        const uint32_t n = btree_impl::PageCount(page);
        const uint64_t next = btree_impl::NextLeaf(page);
        for (uint32_t j = 0; j < n; ++j) {
            const uint8_t* key = page + at;
            uint32_t words = d.length, skip = 0;
            if (variable) {
                words = btree_impl::VariableWords(reinterpret_cast<const uint32_t*>(key));
                at += 4 * words;
                skip = 1;
                words -= 1;
            } else {
                at += 4 * d.length;
            }
            const uint64_t id = btree_impl::LeafId(page, s, j);
            if (!want(id)) continue;
            if (uint64_t r = MatchKey(key + 4 * skip, words, id)) return r;
        }
        if (!next) return 0;
        if (uint64_t r = ReadTreePage(memory, next, &page)) return r;
        if (!btree_impl::IsLeaf(page)) return Damaged(memory);
    }
}

uint64_t RunKeyTextSearch(Table* table, const TableHeader_tag* tableHeader, AtomicManager* manager,
                          uint32_t index, SearchNode* root, SearchNode* terms, UInt64AVLTree** result,
                          uint64_t* count, bool wide) {
    MetaData* record = manager->record;
    if (count) *count = 0;
    *result = nullptr;
    if (!table->schema || index >= table->indexCount ||
        table->schema->indexes[index].type != CQuarnix::B_TREE)
        return FormatEngineError(record, ENGINE_INVALID_RANGE, table->name);
    KeyTextSearch search(table, manager, index, terms, wide);
    uint64_t r = search.Pass(false, manager->indexRoots ? manager->indexRoots[index] : 0,
                             [&](uint64_t id) { return !TransactionOwns(table, id); });
    if (!r)
        r = search.Pass(true, manager->MemoryRoots()[index + 1], [&](uint64_t id) {
            return table->IsPending(id) || Contains(table->addedObjects, id);
        });
    if (r) {
        SearchNode::ClearResults(root);
        return r;
    }
    return search.Finish(tableHeader, root, result, count);
}

} // namespace

} // namespace wordlist

uint64_t AsciiListSearch(Table& table, const TableHeader_tag* tableHeader,
                         const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag*,
                         AtomicManager* manager, uint32_t index, const uint8_t* binaryKey, SearchNode* root,
                         SearchNode* terms, UInt64AVLTree** result, uint64_t* count) {
    return wordlist::RunListSearch(&table, tableHeader, indexHeader, manager, index, binaryKey, root, terms,
                                   result, count, false);
}

uint64_t WideListSearch(Table& table, const TableHeader_tag* tableHeader,
                        const IndexFileHeader_tag* indexHeader, const MemoryFileHeader_tag*,
                        AtomicManager* manager, uint32_t index, const uint8_t* binaryKey, SearchNode* root,
                        SearchNode* terms, UInt64AVLTree** result, uint64_t* count) {
    return wordlist::RunListSearch(&table, tableHeader, indexHeader, manager, index, binaryKey, root, terms,
                                   result, count, true);
}

uint64_t BTreeWideWordSearch(Table& table, const TableHeader_tag* tableHeader, const IndexFileHeader_tag*,
                             const MemoryFileHeader_tag*, AtomicManager* manager, uint32_t index,
                             const uint8_t*, SearchNode* root, SearchNode* terms, UInt64AVLTree** result,
                             uint64_t* count) {
    return wordlist::RunKeyTextSearch(&table, tableHeader, manager, index, root, terms, result, count, true);
}

uint64_t BTreeAsciiWordSearch(Table& table, const TableHeader_tag* tableHeader, const IndexFileHeader_tag*,
                              const MemoryFileHeader_tag*, AtomicManager* manager, uint32_t index,
                              const uint8_t*, SearchNode* root, SearchNode* terms, UInt64AVLTree** result,
                              uint64_t* count) {
    return wordlist::RunKeyTextSearch(&table, tableHeader, manager, index, root, terms, result, count, false);
}
