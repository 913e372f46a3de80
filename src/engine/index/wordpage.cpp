// Word pages of the list indexes: entry walking and ordering, and the four page operations
// (insert into a leaf, insert into a node, remove an entry, join two siblings).  Bytes move in
// place with memmove; every walk is bounded by the end of the page's entries.
#include "index/wordlist.h"

#include <cstring>

namespace wordlist {

namespace {

constexpr DWORD CORRUPT = PAGE_CORRUPT;
constexpr DWORD NO_ROOM = PAGE_NO_ROOM;

// Whether the header fields of a page describe a consistent layout.
bool LayoutFits(const uint8_t* p) {
    // Held in 64 bits so that the sums and the difference below are not cut to 32. The test
    // against the fixed part comes first, because length - fixed would wrap to a huge value on a
    // page too short for its own header and slots.
    const uint64_t length = Length(p);
    const uint64_t fixed = EntriesStart(p) + SlotBytes(p);
    return length >= fixed && Free(p) <= length - fixed;
}

} // namespace

// Counts bytes, not characters, and leaves out the terminator: "ab" gives 2 with one-byte units
// and 4 with two-byte units. There is no limit here, so the word must be terminated.
uint32_t WordBytes(const uint8_t* word, uint32_t unit) {
    uint32_t n = 0;
    if (unit == 1) {
        while (word[n]) ++n;
        return n;
    }
    while (Get16(word + n)) n += 2;
    return n;
}

// Returns the size of prefix, word and terminator together, or 0 when no terminator comes before
// limit. With a 4-byte prefix, "cat" takes 4 + 3 + 1 = 8 bytes in one-byte units and 4 + 6 + 2 =
// 12 in two-byte units.
uint32_t EntrySize(const uint8_t* at, const uint8_t* limit, const Shape& shape) {
    // The smallest entry is an empty word, a prefix plus one terminator. The signed comparison
    // also turns down a start behind limit.
    if (limit - at < static_cast<ptrdiff_t>(shape.prefix + shape.unit)) return 0;
    const uint8_t* p = at + shape.prefix;
    if (shape.unit == 1) {
        const void* zero = std::memchr(p, 0, static_cast<size_t>(limit - p));
        return zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) + 1 - at) : 0;
    }
    // Steps by whole units, so a zero byte that is only half of a character does not end the word.
    // A single odd byte before limit is not read.
    for (; limit - p >= 2; p += 2)
        if (Get16(p) == 0) return static_cast<uint32_t>(p + 2 - at);
    return 0;
}

// Orders by the raw prefix bytes first, then by the unsigned value of each unit. The terminator is
// the smallest unit, so "car" sorts before "cart". Only the sign of the result counts. Neither
// word is bounded here, which is why Locate measures an entry with EntrySize before comparing it.
int CompareEntry(const uint8_t* entry, const Shape& shape, const uint8_t* prefix, const uint8_t* word) {
    if (shape.prefix) {
        if (int c = std::memcmp(entry, prefix, shape.prefix)) return c;
    }
    const uint8_t* a = entry + shape.prefix;
    if (shape.unit == 1) {
        for (;; ++a, ++word) {
            if (*a != *word) return *a < *word ? -1 : 1;
            if (*a == 0) return 0;
        }
    }
    for (;; a += 2, word += 2) {
        const uint32_t x = Get16(a), y = Get16(word);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

bool PageIsSound(const uint8_t* page, uint32_t available, const Shape& shape) {
    if (available < WORD_NODE_ENTRIES) return false;
    const uint32_t length = Length(page);
    if (length > available || length < WORD_NODE_ENTRIES) return false;
    const uint32_t tag = Tag(page);
    if (tag != PAGE_TAG_LEAF && tag != PAGE_TAG_INTERNAL) return false;
    if (tag == PAGE_TAG_LEAF && length < WORD_LEAF_ENTRIES) return false;
    // The layout must hold before the entry start and end are turned into pointers for the walk.
    if (!LayoutFits(page)) return false;
    const uint8_t* at = page + EntriesStart(page);
    const uint8_t* end = page + EntriesEnd(page);
    for (uint32_t i = Count(page); i > 0; --i) {
        const uint32_t size = EntrySize(at, end, shape);
        if (!size) return false;
        at += size;
    }
    // The counted entries must fill the entry area exactly; bytes left over mean that the count
    // and the free size disagree.
    return at == end;
}

// Scans the sorted entries from the front. lower is the first entry not less than the key, upper
// the first one greater, and equal the first match or -1. For entries a, c, c, e the key c gives
// lower 1, upper 3, equal 1, while d gives lower 3, upper 3, equal -1.
DWORD Locate(const uint8_t* page, const Shape& shape, const uint8_t* prefix, const uint8_t* word,
             Position* position) {
    if (!LayoutFits(page)) return CORRUPT;
    const uint32_t n = Count(page);
    const uint8_t* end = page + EntriesEnd(page);
    uint32_t offset = EntriesStart(page);
    *position = {n, 0, n, 0, 0, -1};
    bool lowerFound = false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t size = EntrySize(page + offset, end, shape);
        if (!size) return CORRUPT;
        const int c = CompareEntry(page + offset, shape, prefix, word);
        if (c >= 0 && !lowerFound) {
            lowerFound = true;
            position->lower = i;
            position->lowerOffset = offset;
        }
        if (c == 0 && position->equal < 0) position->equal = static_cast<int32_t>(i);
        // The walk ends at the first greater entry, so the entries behind it are neither measured
        // nor compared.
        if (c > 0) {
            position->upper = i;
            position->upperOffset = offset;
            position->beforeUpper = i ? previous : 0;
            return 0;
        }
        previous = offset;
        offset += size;
    }
    // No entry is greater than the key: upper stays n and its offset is the end of the last entry,
    // which is where an insert appends.
    if (!lowerFound) position->lowerOffset = offset;
    position->upperOffset = offset;
    position->beforeUpper = n ? previous : 0;
    return 0;
}

// Places the entry at upper, so a duplicate goes behind the entries equal to it. Entries grow up
// from the header and slots grow down from the page end, slot i lying at length - 8 * (i + 1).
DWORD InsertLeafEntry(uint8_t* leaf, const Shape& shape, const uint8_t* prefix, const uint8_t* word,
                      uint64_t slot) {
    Position at;
    if (DWORD e = Locate(leaf, shape, prefix, word, &at)) return e;
    const uint32_t wordBytes = WordBytes(word, shape.unit);
    const uint32_t size = shape.prefix + wordBytes + shape.unit;
    // An insert costs the entry plus one 8-byte slot. The test precedes the first write, so a page
    // without room stays unchanged.
    if (uint64_t{Free(leaf)} < uint64_t{size} + 8) return NO_ROOM;
    const uint32_t length = Length(leaf);
    const uint32_t n = Count(leaf);
    // Taken before the header changes, since the moves below work on the old layout.
    const uint32_t end = EntriesEnd(leaf);
    const uint32_t i = at.upper;
    uint8_t* place = leaf + at.upperOffset;
    std::memmove(place + size, place, end - at.upperOffset);
    if (shape.prefix) std::memcpy(place, prefix, shape.prefix);
    std::memcpy(place + shape.prefix, word, wordBytes);
    std::memset(place + shape.prefix + wordBytes, 0, shape.unit);
    // The slots of entries i .. n - 1 move one place towards the page start.
    const uint32_t slotsLow = length - 8 * n, slotsHigh = length - 8 * i;
    // With length 4096, n = 3 and i = 1, the 16 bytes at 4072 move to 4064, which frees 4080 for
    // the new slot.
    std::memmove(leaf + slotsLow - 8, leaf + slotsLow, slotsHigh - slotsLow);
    Put64(leaf + length - 8 * (i + 1), slot);
    SetFree(leaf, Free(leaf) - size - 8);
    SetCount(leaf, n + 1);
    return 0;
}

// A node with n entries has n + 1 children, so one new entry brings one new child. entry is a
// complete entry with prefix, word and terminator; it is read again after the node's bytes have
// moved, so it should lie outside this node.
DWORD InsertNodeEntry(uint8_t* node, const Shape& shape, const uint8_t* entry, uint64_t child, bool left) {
    Position at;
    if (DWORD e = Locate(node, shape, entry, entry + shape.prefix, &at)) return e;
    const uint32_t size = shape.prefix + WordBytes(entry + shape.prefix, shape.unit) + shape.unit;
    if (uint64_t{Free(node)} < uint64_t{size} + 8) return NO_ROOM;
    const uint32_t length = Length(node);
    const uint32_t n = Count(node);
    const uint32_t end = EntriesEnd(node);
    uint8_t* place = node + at.upperOffset;
    std::memmove(place + size, place, end - at.upperOffset);
    std::memcpy(place, entry, size);
    // Children k .. n move to k + 1 .. n + 1; the new child takes place k.
    const uint32_t k = left ? at.upper : at.upper + 1;
    const uint32_t low = length - 8 * (n + 1), high = length - 8 * k;
    std::memmove(node + low - 8, node + low, high - low);
    Put64(node + length - 8 * (k + 1), child);
    SetFree(node, Free(node) - size - 8);
    SetCount(node, n + 1);
    return 0;
}

// offset and index must name the same entry: offset selects the bytes to remove, index the slot.
// left matters only in a node, where it chooses which neighbouring child goes with the entry.
DWORD RemoveEntry(uint8_t* page, const Shape& shape, uint32_t offset, uint32_t index, bool left) {
    if (!LayoutFits(page)) return CORRUPT;
    const uint32_t n = Count(page);
    const uint32_t end = EntriesEnd(page);
    // The index test also turns down a page without entries.
    if (index >= n || offset < EntriesStart(page) || offset >= end) return CORRUPT;
    uint32_t size = EntrySize(page + offset, page + end, shape);
    if (!size) size = end - offset; // an entry without terminator is cut at the end of the entries
    std::memmove(page + offset, page + offset + size, end - offset - size);
    // Closing the gap leaves old bytes at the tail, which are cleared as they become free space.
    std::memset(page + end - size, 0, size);
    const uint32_t length = Length(page);
    if (IsLeaf(page)) {
        // The slots of entries index + 1 .. n - 1 move one place towards the page end.
        const uint32_t low = length - 8 * n, high = length - 8 * (index + 1);
        // With length 4096, n = 3 and index 1, slot 2 moves from 4072 to 4080 over the removed
        // slot, and 4072 is cleared.
        std::memmove(page + low + 8, page + low, high - low);
        std::memset(page + low, 0, 8);
    } else {
        const uint32_t k = left ? index : index + 1; // the child that goes
        const uint32_t low = length - 8 * (n + 1), high = length - 8 * (k + 1);
        std::memmove(page + low + 8, page + low, high - low);
        std::memset(page + low, 0, 8);
    }
    SetCount(page, n - 1);
    SetFree(page, Free(page) + size + 8);
    return 0;
}

// Writes only to the target page. The source page and the parent's separator stay as they are, so
// dropping them is up to the caller.
DWORD MergePages(uint8_t* left, uint8_t* right, const Shape& shape, const uint8_t* separator, bool intoLeft) {
    if (!LayoutFits(left) || !LayoutFits(right) || Tag(left) != Tag(right)) return CORRUPT;
    const bool leaf = IsLeaf(left);
    // Both pages have the same tag, so one entry start serves for both.
    const uint32_t start = EntriesStart(left);
    // In a node the separator comes down between the two halves; a leaf merge does not read it.
    const uint32_t separatorBytes =
        leaf ? 0 : shape.prefix + WordBytes(separator + shape.prefix, shape.unit) + shape.unit;
    uint8_t* target = intoLeft ? left : right;
    const uint8_t* source = intoLeft ? right : left;
    const uint32_t sourceEntries = EntriesEnd(source) - start;
    const uint32_t sourceSlots = static_cast<uint32_t>(SlotBytes(source));
    const uint64_t moved = uint64_t{sourceEntries} + separatorBytes + sourceSlots;
    // All checks are done before the first write, so a failed merge changes neither page.
    if (moved > Free(target)) return NO_ROOM;
    const uint32_t length = Length(target);
    const uint32_t targetEnd = EntriesEnd(target);
    const uint32_t targetSlots = static_cast<uint32_t>(SlotBytes(target));
    // Nodes with 2 and 3 entries hold 3 and 4 children; the 7 children together need 6 entries,
    // hence the one extra.
    const uint32_t count = Count(target) + Count(source) + (leaf ? 0 : 1);
    if (intoLeft) {
        // Behind the left page's entries: the separator, then the right page's entries; the
        // right page's slots directly below the left page's.
        if (separatorBytes) std::memcpy(target + targetEnd, separator, separatorBytes);
        std::memcpy(target + targetEnd + separatorBytes, source + start, sourceEntries);
        std::memcpy(target + length - targetSlots - sourceSlots, source + Length(source) - sourceSlots,
                    sourceSlots);
        // The left page takes over the link past the right one; the back link of the page beyond
        // is not touched here.
        if (leaf) SetNext(target, Next(source));
    } else {
        // In front of the right page's entries: the left page's entries and the separator; the
        // left page's slots at the page end, the right page's below them.
        const uint32_t shift = sourceEntries + separatorBytes;
        // The target's own entries must move up before the source's are copied over their old
        // place.
        std::memmove(target + start + shift, target + start, targetEnd - start);
        std::memcpy(target + start, source + start, sourceEntries);
        if (separatorBytes) std::memcpy(target + start + sourceEntries, separator, separatorBytes);
        // The same order holds for the slots: the target's move down first, then the source's take
        // the page end.
        std::memmove(target + length - targetSlots - sourceSlots, target + length - targetSlots, targetSlots);
        std::memcpy(target + length - sourceSlots, source + Length(source) - sourceSlots, sourceSlots);
        if (leaf) SetPrevious(target, Previous(source));
    }
    SetCount(target, count);
    SetFree(target, static_cast<uint32_t>(Free(target) - moved));
    return 0;
}

// Swaps one entry's bytes and leaves count and children alone. Nothing is checked: the caller must
// make sure that the free space covers any growth and that the new entry still fits the order.
void ReplaceSeparator(uint8_t* node, uint32_t offset, uint32_t oldSize, const uint8_t* entry,
                      uint32_t newSize) {
    const uint32_t end = EntriesEnd(node);
    std::memmove(node + offset + newSize, node + offset + oldSize, end - offset - oldSize);
    std::memcpy(node + offset, entry, newSize);
    // Only a shorter entry leaves old bytes behind the new end; a longer one grows into the free
    // space.
    if (newSize < oldSize) std::memset(node + end - (oldSize - newSize), 0, oldSize - newSize);
    SetFree(node, Free(node) + oldSize - newSize);
}

} // namespace wordlist

using wordlist::Shape;

DWORD AsciiListInsertWordParts(MetaData*, uint8_t* leaf, const uint8_t* prefix, uint32_t prefixLength,
                               const char* word, uint64_t objectId) {
    static const uint8_t zeros[1] = {};
    const Shape shape{prefixLength, 1};
    // A null prefix is accepted only with length 0, where the placeholder stands in and none of
    // its bytes are read.
    if (prefixLength && !prefix) return PAGE_CORRUPT;
    // The slot marker is added here, because InsertLeafEntry stores the slot value as given.
    return wordlist::InsertLeafEntry(leaf, shape, prefixLength ? prefix : zeros,
                                     reinterpret_cast<const uint8_t*>(word), objectId | SINGLE_OBJECT_SLOT);
}

// Same as the one-byte variant, but with two-byte units, so word must end with a full zero unit.
DWORD WideListInsertWordParts(MetaData*, uint8_t* leaf, const uint8_t* prefix, uint32_t prefixLength,
                              const char16_t* word, uint64_t objectId) {
    static const uint8_t zeros[1] = {};
    const Shape shape{prefixLength, 2};
    if (prefixLength && !prefix) return PAGE_CORRUPT;
    return wordlist::InsertLeafEntry(leaf, shape, prefixLength ? prefix : zeros,
                                     reinterpret_cast<const uint8_t*>(word), objectId | SINGLE_OBJECT_SLOT);
}

// The child goes into the slot as given, without the marker that the leaf inserts add.
DWORD AsciiListInsertWord(MetaData*, uint8_t* node, uint32_t prefixLength, const uint8_t* entry,
                          uint64_t child, bool left) {
    return wordlist::InsertNodeEntry(node, Shape{prefixLength, 1}, entry, child, left);
}

DWORD WideListInsertWord(MetaData*, uint8_t* node, uint32_t prefixLength, const uint8_t* entry,
                         uint64_t child, bool left) {
    return wordlist::InsertNodeEntry(node, Shape{prefixLength, 2}, entry, child, left);
}

DWORD AsciiListRemoveEntry(MetaData*, uint8_t* page, uint32_t prefixLength, uint32_t offset, uint32_t index,
                           bool left) {
    return wordlist::RemoveEntry(page, Shape{prefixLength, 1}, offset, index, left);
}

DWORD WideListRemoveEntry(MetaData*, uint8_t* page, uint32_t prefixLength, uint32_t offset, uint32_t index,
                          bool left) {
    return wordlist::RemoveEntry(page, Shape{prefixLength, 2}, offset, index, left);
}

DWORD AsciiListMergePages(MetaData*, uint8_t* left, uint8_t* right, const uint8_t* separator,
                          uint32_t prefixLength, bool intoLeft) {
    return wordlist::MergePages(left, right, Shape{prefixLength, 1}, separator, intoLeft);
}

DWORD WideListMergePages(MetaData*, uint8_t* left, uint8_t* right, const uint8_t* separator,
                         uint32_t prefixLength, bool intoLeft) {
    return wordlist::MergePages(left, right, Shape{prefixLength, 2}, separator, intoLeft);
}
