// Free tables: pages of 40-byte free-space entries.  Log files keep their free chain this way
// (20-byte block headers); recovery of the memory file reads journaled entries into a table and
// writes their 16-byte headers.
#include "core/checksum.h"
#include "core/fileio.h"
#include "core/freespace.h"
#include "core/result.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Allocates from, merges and writes out a free chain held as pages of entries, with no state of
// its own: the caller passes the table and head into each call. An allocation changes entry sizes
// in place and loads more of the chain when no loaded entry fits, but leaves links and head stale.
// A merge copies the entries to a vector, adds the freed extents, relinks everything and stores it
// back. The journal and header writers take entries as they stand, so they belong after the merge.
// An entry of size 0 is dead: it keeps its place but is never written.
uint64_t Corrupt(MetaData* record) {
    return FormatEngineError(record, ENGINE_CORRUPT_FREE_SPACE);
}

uint64_t End(const FreeSpaceEntry& e) {
    return e.offset + e.size;
}

// Copies the entries by value, dead ones included; changes to the copy reach the pages only
// through Scatter.
std::vector<FreeSpaceEntry> Gather(const FreeTablePage* page) {
    std::vector<FreeSpaceEntry> entries;
    for (; page; page = page->next) entries.insert(entries.end(), page->entries, page->entries + page->used);
    return entries;
}

// Stores the entries back into the pages, linking new pages as needed.  False when memory
// cannot be had (the table then holds a prefix of the entries).
bool Scatter(FreeTablePage** first, const std::vector<FreeSpaceEntry>& entries) {
    size_t i = 0;
    FreeTablePage** link = first;
    // Runs on past the last entry while pages remain, so that a surplus page gets used = 0 instead
    // of keeping old entries. 120 entries fill pages with 50, 50 and 20.
    while (i < entries.size() || *link) {
        if (!*link) {
            *link = new (std::nothrow) FreeTablePage{};
            if (!*link) return false;
        }
        FreeTablePage* page = *link;
        const size_t n = std::min<size_t>(FREE_TABLE_PAGE_ENTRIES, entries.size() - i);
        std::copy(entries.begin() + i, entries.begin() + i + n, page->entries);
        page->used = static_cast<uint32_t>(n);
        i += n;
        link = &page->next;
    }
    return true;
}

// Reads the 20-byte header of the log block at `at`; floor is the end of the block before it.
uint64_t LoadLogBlock(MetaData* record, HANDLE file, uint64_t at, uint64_t floor, FreeSpaceEntry* out) {
    if (at == 0 || at < floor) return Corrupt(record);
    uint8_t header[LOG_FREE_HEADER_SIZE];
    if (DWORD error = ReadFileAt(file, at, header, sizeof header)) return FormatWindowsError(record, error);
    const uint64_t size = le::Get<uint64_t>(header);
    const uint64_t next = le::Get<uint64_t>(header + 8);
    if (le::Get<uint32_t>(header + 16) != FREE_BLOCK_MARKER || size < LOG_FREE_HEADER_SIZE || at + size < at)
        return Corrupt(record);
    // A link must point past this block, so offsets only rise along the chain and a looping chain
    // is refused instead of being walked forever.
    if (next != 0 && next < at + size) return Corrupt(record);
    *out = FreeSpaceEntry{};
    out->offset = at;
    out->next = next;
    out->size = size;
    out->loadedSize = size;
    return 0;
}

// Where the unloaded rest of the chain begins, and the lowest offset it may start at.
uint64_t TableContinuation(const std::vector<FreeSpaceEntry>& entries, uint64_t head) {
    return entries.empty() ? head : entries.back().next;
}

// Takes the larger of the current and the loaded size, because an allocation shrinks the entry but
// not the room it had on disk. A last block at 1000 loaded with 200 bytes and since cut to 96
// still gives 1200, not 1096.
uint64_t TableFloor(const std::vector<FreeSpaceEntry>& entries) {
    if (entries.empty()) return 1;
    const FreeSpaceEntry& last = entries.back();
    return last.offset + std::max<uint64_t>({last.size, last.loadedSize, 1});
}

// Marks the entry changed only when the link really differs, so blocks with unaffected headers are
// not rewritten.
void SetLink(FreeSpaceEntry& e, uint64_t next) {
    if (e.next != next) {
        e.next = next;
        e.changed = 1;
    }
}

// Visits changed live entries in table order and stops at the first nonzero result. Dead entries
// are passed over because their bytes were handed out or now belong to another block. The changed
// flags stay set, so a second pass visits the same entries.
template <class Each> uint64_t ForChanged(FreeTablePage* page, Each each) {
    for (; page; page = page->next)
        for (uint32_t i = 0; i < page->used; ++i)
            if (page->entries[i].changed && page->entries[i].size != 0)
                if (uint64_t r = each(page->entries[i])) return r;
    return 0;
}

} // namespace

void FreeTable(FreeTablePage* first) {
    while (first) {
        FreeTablePage* next = first->next;
        delete first;
        first = next;
    }
}

// Walks to the last page even if an earlier one has room, since filling a gap further up would
// break the offset order.
bool AppendFreeTableEntry(FreeTablePage** first, const FreeSpaceEntry& entry) {
    FreeTablePage** link = first;
    while (*link && ((*link)->used == FREE_TABLE_PAGE_ENTRIES || (*link)->next)) link = &(*link)->next;
    if (!*link) {
        *link = new (std::nothrow) FreeTablePage{};
        if (!*link) return false;
    }
    (*link)->entries[(*link)->used++] = entry;
    return true;
}

uint64_t WriteFreeTable(MetaData* record, HANDLE file, FreeTablePage* first, bool sizeTags) {
    return ForChanged(first, [&](const FreeSpaceEntry& e) -> uint64_t {
        // The 16-byte header stores the size in 32 bits; a larger one would be cut short silently.
        if (e.size > 0xFFFFFFFFull || e.size < FREE_HEADER_SIZE) return Corrupt(record);
        if (DWORD error = WriteFreeHeader(file, e, sizeTags)) return FormatWindowsError(record, error);
        return 0;
    });
}

uint64_t AllocateFromFreeTable(MetaData* record, HANDLE file, FreeTablePage** first, uint64_t head,
                               uint64_t wanted, uint64_t* offset, uint64_t* allocated, uint32_t minimum) {
    uint64_t want = wanted < minimum ? minimum : wanted;
    want = (want + 7) & ~uint64_t{7};
    *offset = 0;
    *allocated = want;
    const uint64_t rest = minimum < LOG_FREE_HEADER_SIZE ? LOG_FREE_HEADER_SIZE : minimum;
    // Takes want bytes from e. With wanted 100 and minimum 20, want is 104 and rest 20: a block of
    // 120 would leave 16, so all 120 go out; a block of 200 at 1000 keeps 96 and the caller gets
    // offset 1096.
    auto use = [&](FreeSpaceEntry& e) {
        if (e.size - want < rest) {
            *offset = e.offset;
            *allocated = e.size;
            e.size = 0;
        } else {
            // Taking the tail leaves the block's offset alone, so links that point to it stay
            // right.
            e.size -= want;
            *offset = e.offset + e.size;
        }
        e.changed = 1;
    };
    for (FreeTablePage* page = *first; page; page = page->next)
        for (uint32_t i = 0; i < page->used; ++i)
            if (page->entries[i].size >= want) {
                use(page->entries[i]);
                return 0;
            }
    // No loaded entry fits, so the search goes on from disk; the copy serves only to find where
    // the chain continues.
    std::vector<FreeSpaceEntry> loaded = Gather(*first);
    uint64_t next = TableContinuation(loaded, head);
    uint64_t floor = TableFloor(loaded);
    while (next != 0) {
        FreeSpaceEntry e;
        if (uint64_t r = LoadLogBlock(record, file, next, floor, &e)) return r;
        const bool fits = e.size >= want;
        if (fits) use(e);
        // Blocks that do not fit are kept too, as the table must stay a gapless prefix of the
        // chain.
        if (!AppendFreeTableEntry(first, e)) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
        if (fits) return 0;
        floor = End(e);
        next = e.next;
    }
    return 0;
}

uint64_t MergeFreeTable(MetaData* record, HANDLE file, uint64_t* head, uint64_t fileEnd, FreeExtentNode* tree,
                        FreeTablePage** first, uint64_t* newEnd, uint32_t* changedCount, uint64_t* checksum) {
    std::vector<FreeSpaceEntry> v = Gather(*first);
    // Tracked apart from the entries from here on: an extent inserted at the end has no link until
    // step 3.
    uint64_t continuation = TableContinuation(v, *head);
    *newEnd = fileEnd;
    if (changedCount) *changedCount = 0;

    // The first call only counts, to size the vector; the second fills it. A null tree gives no
    // extents.
    std::vector<FreeExtentNode*> extents(FreeExtentNode::CopyNodes(tree, nullptr));
    FreeExtentNode** cursor = extents.data();
    FreeExtentNode::CopyNodes(tree, &cursor);

    // 1. Each extent joins the live entry that ends where it begins, or becomes an entry of its
    // own at its ordered place; then it absorbs a block that begins where it ends.
    for (FreeExtentNode* x : extents) {
        const uint64_t end = x->key + x->size;
        if (x->key == 0 || x->size < LOG_FREE_HEADER_SIZE || end < x->key || end > fileEnd)
            return Corrupt(record);
        // Loads every block that starts below the extent, so its neighbour on that side is known.
        // A block further up stays on disk unless it touches.
        while (continuation != 0 && continuation < x->key) {
            FreeSpaceEntry e;
            if (uint64_t r = LoadLogBlock(record, file, continuation, TableFloor(v), &e)) return r;
            v.push_back(e);
            continuation = e.next;
        }
        // Dead entries keep their offsets and take part in the search; the neighbours are then the
        // nearest live entries on either side.
        const size_t at =
            std::lower_bound(v.begin(), v.end(), x->key,
                             [](const FreeSpaceEntry& e, uint64_t key) { return e.offset < key; }) -
            v.begin();
        size_t prev = at, next = at;
        while (prev > 0 && v[prev - 1].size == 0) --prev;
        while (next < v.size() && v[next].size == 0) ++next;
        const bool hasPrev = prev > 0;
        const bool hasNext = next < v.size();
        // Overlap on either side means the space is already free. An extent given twice ends here,
        // as its first copy is by then in the table.
        if (hasPrev && End(v[prev - 1]) > x->key) return Corrupt(record);
        if (hasNext ? v[next].offset < end : (continuation != 0 && continuation < end))
            return Corrupt(record);
        size_t target;
        if (hasPrev && End(v[prev - 1]) == x->key) {
            target = prev - 1;
            // This also undoes a tail allocation: the entry at 1000 with 96 bytes and the extent
            // 1096 with 104 make 200 again.
            v[target].size += x->size;
        } else {
            FreeSpaceEntry e{};
            e.offset = x->key;
            e.size = x->size;
            v.insert(v.begin() + at, e);
            target = at;
            // The insertion moved the following entry up by one.
            ++next;
        }
        v[target].changed = 1;
        if (hasNext && v[next].offset == End(v[target])) {
            v[target].size += v[next].size;
            v[next].size = 0;
        } else if (!hasNext && continuation != 0 && continuation == End(v[target])) {
            FreeSpaceEntry e;
            if (uint64_t r = LoadLogBlock(record, file, continuation, End(v[target]), &e)) return r;
            v[target].size += e.size;
            // The absorbed block gets no entry; only its size and link are taken over.
            continuation = e.next;
        }
    }

    // 2. A block that reaches the end is cut off the file.
    for (size_t i = v.size(); i-- > 0;) {
        // Entries are ordered and disjoint, so only the last live one needs the test.
        if (v[i].size == 0) continue;
        if (End(v[i]) >= fileEnd) {
            *newEnd = v[i].offset < fileEnd ? v[i].offset : fileEnd;
            v[i].size = 0;
            // Whatever followed the cut block lies beyond the new end and leaves the chain with
            // it.
            continuation = 0;
        }
        break;
    }

    // 3. Relink the live entries; the last one continues into the unloaded rest.
    uint64_t following = continuation;
    // Goes backwards so that each entry meets the offset of the next live one. With live 100, dead
    // 300, live 500 and a rest at 900, 500 links to 900, 100 links to 500 and the head becomes
    // 100.
    for (size_t i = v.size(); i-- > 0;) {
        if (v[i].size == 0) {
            // A dead entry may be the last one, and TableContinuation reads its link.
            v[i].next = following;
            continue;
        }
        SetLink(v[i], following);
        following = v[i].offset;
    }
    *head = following;
    // Must follow the relinking, since the link is part of the image. The filter matches
    // ForChanged, so count and checksum cover the entries JournalFreeTable writes.
    for (const FreeSpaceEntry& e : v) {
        if (!e.changed || e.size == 0) continue;
        if (changedCount) ++*changedCount;
        if (checksum) XorChecksum64(*checksum, &e, sizeof e, 0);
    }
    // The pages are touched only here; a corrupt chain or extent found earlier leaves table and
    // head as they were.
    if (!Scatter(first, v)) return FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

uint64_t JournalFreeTable(MetaData* record, HANDLE file, FreeTablePage* first) {
    std::vector<FreeSpaceEntry> images;
    // The result can be ignored: the callback always returns 0.
    ForChanged(first, [&](const FreeSpaceEntry& e) -> uint64_t {
        images.push_back(e);
        return 0;
    });
    if (DWORD error =
            WriteFileFully(file, images.data(), static_cast<int64_t>(images.size() * sizeof(FreeSpaceEntry))))
        return FormatWindowsError(record, error);
    return 0;
}

uint64_t WriteLogFreeTable(MetaData* record, HANDLE file, FreeTablePage* first) {
    return ForChanged(first, [&](const FreeSpaceEntry& e) -> uint64_t {
        uint8_t header[LOG_FREE_HEADER_SIZE];
        le::Put<uint64_t>(header, e.size);
        le::Put<uint64_t>(header + 8, e.next);
        le::Put<uint32_t>(header + 16, FREE_BLOCK_MARKER);
        if (DWORD error = WriteFileAt(file, e.offset, header, sizeof header))
            return FormatWindowsError(record, error);
        return 0;
    });
}
