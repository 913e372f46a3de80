// B+Tree pages: the size rule, the soundness check of a page image and the entry operations
// (insert, remove, replace, merge, balance) on fixed-length and variable-length key pages.
#include "index/btree.h"
#include "core/check.h"

#include <cstring>
#include <new>
#include <vector>

using namespace btree_impl;

namespace {

// Zero means success, so callers test a result directly. The entry operations below return CORRUPT
// or TOO_SMALL before they change a byte, so the pages are as they were after either code.
constexpr uint32_t OK = 0;
constexpr uint32_t CORRUPT = PAGE_CORRUPT;
constexpr uint32_t TOO_SMALL = PAGE_NO_ROOM;

// The operations ask this before they branch on IsLeaf, so the choice between leaf and internal
// layout is made only for these two tags.
bool Known(const uint8_t* p) {
    const uint16_t tag = PageTag(p);
    return tag == PAGE_TAG_LEAF || tag == PAGE_TAG_INTERNAL;
}

// A sound fixed page: its count fits its length.
bool FixedFits(const uint8_t* p, uint32_t kb, uint32_t s) {
    // Length and count are widened to 64 bits so that the products below cannot wrap for a large
    // count.
    const uint64_t length = PageLength(p), c = PageCount(p);
    if (IsLeaf(p)) return length >= FIXED_LEAF_KEYS && FIXED_LEAF_KEYS + c * (kb + (1ull << s)) <= length;
    // An internal page has one child more than it has keys, and the constant 16 includes that
    // extra 8-byte child. With 4-byte keys and a count of 3 the page needs 12 * 3 + 16 = 52 bytes.
    return (kb + 8ull) * c + 16 <= length;
}

// A sound variable page: free words and trailing array fit, and the key walk over the count's
// keys ends exactly where the free area begins.
bool VariableFits(const uint8_t* p, uint32_t s) {
    const uint64_t length = PageLength(p);
    const bool leaf = IsLeaf(p);
    const uint32_t start = leaf ? VARIABLE_LEAF_KEYS : VARIABLE_INTERNAL_KEYS;
    // An internal page has a child even when it has no key, so its smallest length includes 8
    // bytes for it.
    if (length < start + (leaf ? 0 : 8)) return false;
    const uint64_t used = start + 4ull * FreeWords(p) + TrailingBytes(p, s);
    if (used > length) return false;
    const uint64_t end = length - 4ull * FreeWords(p) - TrailingBytes(p, s);
    // Walks by each key's own length word. The later walks over keys have no bound of their own,
    // so this check has to pass before VariablePosition or VariableKeyOffset may run.
    uint64_t at = start;
    for (uint32_t i = 0, c = PageCount(p); i < c; ++i) {
        if (at + 4 > end) return false;
        const uint32_t words = Get32(p + at);
        // A length of zero would leave the walk standing still. Dividing the remaining bytes by 4,
        // rather than multiplying words, keeps a huge length word from overflowing the test.
        if (words == 0 || words > (end - at) / 4) return false;
        at += 4ull * words;
    }
    // Stopping short is as bad as running over: keys of 2 and 3 words must fill a key area of
    // exactly 20 bytes.
    return at == end;
}

// The shift s is 2 for 4-byte IDs and 3 for 8-byte IDs. Children take 8 bytes whatever s is.
uint32_t IdBytes(uint32_t s) {
    return 1u << s;
}

// Moves the trailing array (IDs or children) of a page of length length whose array holds
// count items of size bytes: items from index `from` on shift by `by` places (positive: toward
// higher indexes, i.e. lower addresses).
void ShiftTrailing(uint8_t* p, uint32_t length, uint32_t size, uint32_t count, uint32_t from, int32_t by) {
    // Covers an insert or removal at the end of the array, where no item lies behind the slot, and
    // keeps count - from from wrapping.
    if (from >= count) return;
    // Item i lies at length - (i + 1) * size, so the block to move starts at the highest item. For
    // length 4096, size 8, count 5, from 2 and by 1, the 24 bytes at 4056 go to 4048, which leaves
    // slot 2 at 4072 open.
    uint8_t* src = p + length - static_cast<uint64_t>(count) * size;
    const uint64_t bytes = static_cast<uint64_t>(count - from) * size;
    std::memmove(src - static_cast<int64_t>(by) * size, src, bytes);
}

// Finds the insert position of key among a variable page's keys (after equal keys): the
// ordinal and the byte offset; false when the walk runs past end.
bool VariablePosition(const uint8_t* p, const uint32_t* key, uint32_t* ordinal, uint32_t* offset) {
    const uint32_t c = PageCount(p);
    // Keys differ in length, so their offsets are known only by walking from the first; a binary
    // search is not possible here.
    uint32_t at = VariableKeysStart(p), i = 0;
    for (; i < c; ++i) {
        // Only a strictly greater key stops the walk, so a duplicate goes in behind the keys equal
        // to it.
        if (CompareVariableKeys(KeyAt(p, at), key) > 0) break;
        at += 4 * VariableWords(KeyAt(p, at));
    }
    *ordinal = i;
    *offset = at;
    return true;
}

// Offset of key i of a variable page (checked page).
uint32_t VariableKeyOffset(const uint8_t* p, uint32_t i) {
    // The walk is linear and does not look at the page's count, so callers test i against the
    // count first.
    uint32_t at = VariableKeysStart(p);
    while (i-- > 0) at += 4 * VariableWords(KeyAt(p, at));
    return at;
}

} // namespace

// Works back from the end of the page: length 4096 with 100 free words and 20 trailing bytes gives
// 4096 - 400 - 20 = 3676. The result depends on the header's counts, so the operations take it
// before they update them.
uint32_t btree_impl::VariableKeysEnd(const uint8_t* p, uint32_t s) {
    return static_cast<uint32_t>(PageLength(p) - 4ull * FreeWords(p) - TrailingBytes(p, s));
}

bool btree_impl::PageIsSound(const uint8_t* p, uint32_t available, bool variable, uint32_t keyBytes,
                             uint32_t s) {
    // An available size of 0 means the caller knows no bound, and the comparisons with it are
    // skipped. Otherwise the buffer must hold a header before the length is read from it.
    if (available != 0 && available < PAGE_HEADER_SIZE) return false;
    const uint32_t length = PageLength(p);
    if (length < PAGE_HEADER_SIZE || (available != 0 && length > available)) return false;
    if (!Known(p)) return false;
    // Only the layout is checked. Key order, child offsets and leaf links are not looked at, so a
    // sound page may still hold wrong ones.
    return variable ? VariableFits(p, s) : FixedFits(p, keyBytes, s);
}

uint32_t BTreePageSize(uint64_t wanted, uint32_t unit) {
    if (unit == 0) return 0;
    // Adds an eighth as headroom and goes to the next multiple of unit, even from an exact one.
    // Wanted 100 with unit 64 gives 112 and then 128; wanted 512 gives 576, which is 9 units, and
    // then 640.
    const uint64_t size = ((wanted + wanted / 8) / unit + 1) * unit;
    // A size that is too large comes back as 0, as does a unit of 0, so callers must test for 0
    // before allocating.
    return size > 0xFFFFFFF8u ? 0 : static_cast<uint32_t>(size);
}

uint32_t BTreeFixedPageSize(uint32_t keyBytes, uint32_t unit) {
    // This is the internal size rule of FixedFits for five keys, 5 * (keyBytes + 8) + 16, before
    // headroom. Keys of 16 bytes need 136, and with unit 64 the page becomes 192 bytes.
    return BTreePageSize(5ull * keyBytes + 56, unit);
}

// --- fixed-length keys ---------------------------------------------------------------------

uint32_t InsertFixedEntry(uint8_t* p, uint32_t s, const uint32_t* key, uint32_t kb, uint64_t objectId,
                          uint64_t child) {
    ENGINE_ASSERT(p && (s == 2 || s == 3));
    if (!Known(p) || !FixedFits(p, kb, s)) return CORRUPT;
    const bool leaf = IsLeaf(p);
    const uint32_t length = PageLength(p), c = PageCount(p), w = kb / 4;
    // The size rule of FixedFits applied to one more entry. Passing it ensures that the growing
    // keys and the trailing array, which grows down toward them, do not meet.
    const uint64_t room =
        leaf ? FIXED_LEAF_KEYS + (c + 1ull) * (kb + IdBytes(s)) : (kb + 8ull) * (c + 1) + 16;
    if (room > length || c + 1 > MAX_PAGE_ENTRIES) return TOO_SMALL;
    const uint32_t keys = leaf ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS;
    // First key greater than the new one: equal keys are passed over.
    uint32_t lo = 0, hi = c;
    // Keys before lo are not greater than the new key, and keys from hi on are greater. Inserting
    // 5 into 3, 5, 5, 8 tries index 2, then 3, and ends at position 3.
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (CompareKeyWords(KeyAt(p, keys + mid * kb), key, w) <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    const uint32_t pos = lo;
    std::memmove(p + keys + (pos + 1) * kb, p + keys + pos * kb, static_cast<size_t>(c - pos) * kb);
    std::memcpy(p + keys + pos * kb, key, kb);
    if (leaf) {
        // The shift is given the old count, because the array still holds c items; the page count
        // is raised only after both halves of the entry are in place.
        ShiftTrailing(p, length, IdBytes(s), c, pos, 1);
        SetLeafId(p, s, pos, objectId);
    } else {
        // The new child covers the keys from the new key upward, so it goes to the right of it at
        // pos + 1. The child at pos stays to the left.
        ShiftTrailing(p, length, 8, c + 1, pos + 1, 1);
        SetChildAt(p, pos + 1, child);
    }
    SetPageCount(p, c + 1);
    return OK;
}

uint32_t RemoveFixedEntry(uint8_t* p, uint32_t s, uint32_t i, uint32_t kb, bool leftChild) {
    ENGINE_ASSERT(p && (s == 2 || s == 3));
    if (!Known(p) || !FixedFits(p, kb, s)) return CORRUPT;
    const bool leaf = IsLeaf(p);
    const uint32_t length = PageLength(p), c = PageCount(p);
    // Also refuses an empty page, so c - 1 below cannot wrap.
    if (i >= c) return CORRUPT;
    const uint32_t keys = leaf ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS;
    std::memmove(p + keys + i * kb, p + keys + (i + 1) * kb, static_cast<size_t>(c - 1 - i) * kb);
    std::memset(p + keys + (c - 1) * kb, 0, kb);
    if (leaf) {
        ShiftTrailing(p, length, IdBytes(s), c, i + 1, -1);
        // After the shift the old highest slot still holds a stale ID. It is cleared, as the
        // vacated key slot was, so that free space stays zero.
        std::memset(p + length - (static_cast<uint64_t>(c) << s), 0, IdBytes(s));
    } else {
        // A key leaves together with one of its two neighbouring children. With i = 1, leftChild
        // drops child 1 and otherwise child 2 goes.
        const uint32_t gone = leftChild ? i : i + 1;
        ShiftTrailing(p, length, 8, c + 1, gone + 1, -1);
        std::memset(p + length - 8ull * (c + 1), 0, 8);
    }
    SetPageCount(p, c - 1);
    return OK;
}

uint32_t MergeFixedPages(uint8_t* left, uint8_t* right, uint32_t s, uint32_t kb, const uint32_t* separator,
                         bool intoLeft) {
    ENGINE_ASSERT(left && right && left != right && (s == 2 || s == 3));
    if (!Known(left) || !Known(right) || PageTag(left) != PageTag(right)) return CORRUPT;
    if (!FixedFits(left, kb, s) || !FixedFits(right, kb, s)) return CORRUPT;
    const bool leaf = IsLeaf(left);
    const uint32_t cl = PageCount(left), cr = PageCount(right);
    const uint32_t ll = PageLength(left), lr = PageLength(right);
    // Only the survivor is changed. The other page keeps its contents, and the caller has to free
    // it and, for leaves, relink the neighbour beyond it.
    uint8_t* survivor = intoLeft ? left : right;
    const uint32_t ls = PageLength(survivor);
    const uint32_t keys = leaf ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS;
    // Joining internal pages pulls the separator down between the two key runs, as the key between
    // left's last child and right's first. Leaves ignore the separator.
    const uint32_t total = leaf ? cl + cr : cl + cr + 1;
    const uint64_t need =
        leaf ? FIXED_LEAF_KEYS + uint64_t{total} * (kb + IdBytes(s)) : (kb + 8ull) * total + 16;
    if (need > ls || total > MAX_PAGE_ENTRIES) return TOO_SMALL;
    if (leaf) {
        const uint32_t ib = IdBytes(s);
        if (intoLeft) {
            std::memcpy(left + keys + cl * kb, right + keys, static_cast<size_t>(cr) * kb);
            // Right's IDs 0..cr-1 become left's cl..cl+cr-1: the same downward order.
            std::memcpy(left + ll - static_cast<uint64_t>(cl + cr) * ib,
                        right + lr - static_cast<uint64_t>(cr) * ib, static_cast<size_t>(cr) * ib);
            SetNextLeaf(left, NextLeaf(right));
        } else {
            // Right's own keys must move up before left's are copied to the front, or they would
            // be overwritten. The IDs follow the same order below.
            std::memmove(right + keys + cl * kb, right + keys, static_cast<size_t>(cr) * kb);
            std::memcpy(right + keys, left + keys, static_cast<size_t>(cl) * kb);
            ShiftTrailing(right, lr, ib, cr, 0, static_cast<int32_t>(cl));
            std::memcpy(right + lr - static_cast<uint64_t>(cl) * ib,
                        left + ll - static_cast<uint64_t>(cl) * ib, static_cast<size_t>(cl) * ib);
            SetPreviousLeaf(right, PreviousLeaf(left));
        }
    } else if (intoLeft) {
        std::memcpy(left + keys + cl * kb, separator, kb);
        std::memcpy(left + keys + (cl + 1) * kb, right + keys, static_cast<size_t>(cr) * kb);
        // With 2 left and 3 right keys the result has 6 keys and 7 children. Right's children 0..3
        // become 3..6, so 32 bytes are copied to ll - 56.
        std::memcpy(left + ll - 8ull * (cl + cr + 2), right + lr - 8ull * (cr + 1), 8ull * (cr + 1));
    } else {
        std::memmove(right + keys + (cl + 1) * kb, right + keys, static_cast<size_t>(cr) * kb);
        std::memcpy(right + keys, left + keys, static_cast<size_t>(cl) * kb);
        std::memcpy(right + keys + cl * kb, separator, kb);
        // Right's children move by cl + 1 places, one for each of left's children, although left
        // has only cl keys.
        ShiftTrailing(right, lr, 8, cr + 1, 0, static_cast<int32_t>(cl + 1));
        std::memcpy(right + lr - 8ull * (cl + 1), left + ll - 8ull * (cl + 1), 8ull * (cl + 1));
    }
    SetPageCount(survivor, total);
    return OK;
}

uint32_t BalanceFixedPages(uint8_t* left, uint8_t* right, uint32_t s, uint32_t* separator, uint32_t kb) {
    ENGINE_ASSERT(left && right && left != right && (s == 2 || s == 3));
    if (!Known(left) || !Known(right) || PageTag(left) != PageTag(right)) return CORRUPT;
    if (!FixedFits(left, kb, s) || !FixedFits(right, kb, s)) return CORRUPT;
    const bool leaf = IsLeaf(left);
    const uint32_t cl = PageCount(left), cr = PageCount(right);
    const uint32_t ll = PageLength(left), lr = PageLength(right);
    const uint32_t keys = leaf ? FIXED_LEAF_KEYS : FIXED_INTERNAL_KEYS;
    const uint32_t n = cl + cr;
    // Splits the entries in proportion to the page lengths, rounded to the nearest. Lengths 8192
    // and 4096 with 9 entries give 6 on the left and 3 on the right; equal pages with 7 entries
    // give 4 and 3.
    uint64_t target = (uint64_t{n} * ll + (uint64_t{ll} + lr) / 2) / (uint64_t{ll} + lr);
    // Leaves keep an entry each; internal pages may be left with a single child.
    if (leaf && n >= 2) {
        if (target < 1) target = 1;
        if (target > n - 1) target = n - 1;
    }
    if (target > n) target = n;
    const uint32_t nl = static_cast<uint32_t>(target), nr = n - nl;
    const uint32_t item = leaf ? kb + IdBytes(s) : kb + 8;
    const uint32_t base = leaf ? FIXED_LEAF_KEYS : 16;
    // Both new counts are tested against their own page before anything moves, since keys of one
    // size can still overfill the shorter page.
    if (base + uint64_t{nl} * item > ll || base + uint64_t{nr} * item > lr) return TOO_SMALL;
    if (nl != cl) {
        const uint32_t w = kb / 4;
        // Gather every key (internal pages: with the separator between the runs) and every ID
        // or child in key order, then lay both pages out afresh.
        const uint32_t keyCount = leaf ? n : n + 1;
        // Internal pages bring n + 2 children, one more than the keys on each side. Pages with 1
        // and 5 keys hold 7 keys with the separator and 8 children.
        const uint32_t itemCount = leaf ? n : n + 2;
        const uint32_t itemSize = leaf ? IdBytes(s) : 8;
        std::vector<uint32_t> keyWords;
        std::vector<uint64_t> items;
        try {
            keyWords.resize(static_cast<size_t>(keyCount) * w);
            items.resize(itemCount);
        } catch (const std::bad_alloc&) {
            // Both buffers are obtained before the pages are touched, so running out of memory
            // leaves the pair and the separator unchanged.
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(keyWords.data(), left + keys, static_cast<size_t>(cl) * kb);
        uint32_t k = cl;
        if (!leaf) std::memcpy(keyWords.data() + static_cast<size_t>(k++) * w, separator, kb);
        std::memcpy(keyWords.data() + static_cast<size_t>(k) * w, right + keys, static_cast<size_t>(cr) * kb);
        const uint32_t leftItems = leaf ? cl : cl + 1, rightItems = leaf ? cr : cr + 1;
        for (uint32_t i = 0; i < leftItems; ++i) items[i] = leaf ? LeafId(left, s, i) : ChildAt(left, i);
        for (uint32_t i = 0; i < rightItems; ++i)
            items[leftItems + i] = leaf ? LeafId(right, s, i) : ChildAt(right, i);
        // Clear both pages' entry areas, then refill.
        std::memset(left + keys, 0, ll - keys);
        // The clearing runs to the end of the page and wipes the trailing array too, so keys and
        // items must all have been gathered by now. What lies before the keys, such as the leaf
        // links, stays.
        std::memset(right + keys, 0, lr - keys);
        std::memcpy(left + keys, keyWords.data(), static_cast<size_t>(nl) * kb);
        const uint32_t rightFirst = leaf ? nl : nl + 1;
        std::memcpy(right + keys, keyWords.data() + static_cast<size_t>(rightFirst) * w,
                    static_cast<size_t>(nr) * kb);
        // The key at index nl goes to neither page but up to the parent. For 1 and 5 keys in equal
        // pages nl is 3: keys 0..2 go left, key 3 becomes the separator and keys 4..6 go right.
        if (!leaf) std::memcpy(separator, keyWords.data() + static_cast<size_t>(nl) * w, kb);
        SetPageCount(left, nl);
        SetPageCount(right, nr);
        const uint32_t newLeftItems = leaf ? nl : nl + 1;
        for (uint32_t i = 0; i < itemCount; ++i) {
            const bool toLeft = i < newLeftItems;
            uint8_t* page = toLeft ? left : right;
            const uint32_t at = toLeft ? i : i - newLeftItems;
            if (leaf)
                SetLeafId(page, s, at, items[i]);
            else
                SetChildAt(page, at, items[i]);
        }
        (void)itemSize;
    }
    // For leaves the separator is a copy of right's first key. It is set even when no entry moved,
    // so the caller may pass in a stale one.
    if (leaf && nr > 0) std::memcpy(separator, right + keys, kb);
    return OK;
}

// --- variable-length keys --------------------------------------------------------------------

uint32_t InsertVariableEntry(uint8_t* p, uint32_t s, const uint32_t* key, uint64_t objectId, uint64_t child,
                             bool left) {
    ENGINE_ASSERT(p && (s == 2 || s == 3));
    if (!Known(p) || !VariableFits(p, s)) return CORRUPT;
    const bool leaf = IsLeaf(p);
    const uint32_t length = PageLength(p), c = PageCount(p);
    const uint32_t words = VariableWords(key);
    // Space is counted in 4-byte words: a 3-word key with an 8-byte ID needs 5, and with a child
    // it also needs 5.
    const uint64_t need = uint64_t{words} + (leaf ? IdBytes(s) / 4 : 2);
    if (FreeWords(p) < need || c + 1 > MAX_PAGE_ENTRIES) return TOO_SMALL;
    uint32_t pos = 0, at = 0;
    VariablePosition(p, key, &pos, &at);
    // Taken while the free words and the count still describe the old layout; computed after the
    // updates below it would give the new end.
    const uint32_t end = VariableKeysEnd(p, s);
    std::memmove(p + at + 4 * words, p + at, end - at);
    std::memcpy(p + at, key, 4ull * words);
    // A stored length word of 0 would fail the walk in VariableFits, so such a key is stored with
    // the length 1.
    if (key[0] == 0) Put32(p + at, 1);
    if (leaf) {
        ShiftTrailing(p, length, IdBytes(s), c, pos, 1);
        SetLeafId(p, s, pos, objectId);
    } else {
        // With left set, the new child takes the slot before the new key, and the child that was
        // there moves to the key's right side.
        const uint32_t slot = left ? pos : pos + 1;
        ShiftTrailing(p, length, 8, c + 1, slot, 1);
        SetChildAt(p, slot, child);
    }
    SetFreeWords(p, static_cast<uint32_t>(FreeWords(p) - need));
    SetPageCount(p, c + 1);
    return OK;
}

uint32_t RemoveVariableEntry(uint8_t* p, uint32_t s, uint32_t byteOffset, uint32_t i, bool leftChild) {
    if (!Known(p) || !VariableFits(p, s)) return CORRUPT;
    const bool leaf = IsLeaf(p);
    const uint32_t length = PageLength(p), c = PageCount(p);
    // Offset and ordinal must name the same key, since one addresses the key bytes and the other
    // the trailing item. The ordinal is tested first because the offset walk has no bound.
    if (i >= c || byteOffset != VariableKeyOffset(p, i)) return CORRUPT;
    const uint32_t end = VariableKeysEnd(p, s);
    const uint32_t words = VariableWords(KeyAt(p, byteOffset));
    std::memmove(p + byteOffset, p + byteOffset + 4 * words, end - byteOffset - 4 * words);
    // The key area shrinks at its end, so the words freed there are zeroed and join the free area.
    std::memset(p + end - 4 * words, 0, 4ull * words);
    if (leaf) {
        ShiftTrailing(p, length, IdBytes(s), c, i + 1, -1);
        std::memset(p + length - (static_cast<uint64_t>(c) << s), 0, IdBytes(s));
    } else {
        const uint32_t gone = leftChild ? i : i + 1;
        ShiftTrailing(p, length, 8, c + 1, gone + 1, -1);
        std::memset(p + length - 8ull * (c + 1), 0, 8);
    }
    SetFreeWords(p, FreeWords(p) + words + (leaf ? IdBytes(s) / 4 : 2));
    SetPageCount(p, c - 1);
    return OK;
}

uint32_t ReplaceVariableKey(uint8_t* p, uint32_t byteOffset, uint32_t i, const uint32_t* key) {
    // The ID shift does not matter for an internal page; leaves are refused.
    if (!Known(p) || IsLeaf(p) || !VariableFits(p, 2)) return CORRUPT;
    const uint32_t c = PageCount(p);
    if (i >= c || byteOffset != VariableKeyOffset(p, i)) return CORRUPT;
    // The new key is not compared with its neighbours, so the caller must choose one that keeps
    // the page in order. The children stay where they are.
    const uint32_t oldWords = VariableWords(KeyAt(p, byteOffset)), newWords = VariableWords(key);
    const uint32_t end = VariableKeysEnd(p, 2);
    if (newWords > oldWords && FreeWords(p) < newWords - oldWords) return TOO_SMALL;
    // Later keys move first, up or down, so that a longer key does not overwrite the one behind
    // it.
    std::memmove(p + byteOffset + 4 * newWords, p + byteOffset + 4 * oldWords,
                 end - byteOffset - 4 * oldWords);
    std::memcpy(p + byteOffset, key, 4ull * newWords);
    if (key[0] == 0) Put32(p + byteOffset, 1);
    if (newWords < oldWords)
        std::memset(p + end - 4 * (oldWords - newWords), 0, 4ull * (oldWords - newWords));
    // The test above ensures that the sum cannot fall below zero: 1 free word with an old key of 3
    // words and a new one of 4 leaves 0.
    SetFreeWords(p, FreeWords(p) + oldWords - newWords);
    return OK;
}

uint32_t MergeVariablePages(uint8_t* left, uint8_t* right, uint32_t s, const uint32_t* separator,
                            bool intoLeft) {
    if (!Known(left) || !Known(right) || PageTag(left) != PageTag(right)) return CORRUPT;
    if (!VariableFits(left, s) || !VariableFits(right, s)) return CORRUPT;
    const bool leaf = IsLeaf(left);
    const uint32_t cl = PageCount(left), cr = PageCount(right);
    const uint32_t ll = PageLength(left), lr = PageLength(right);
    const uint32_t start = leaf ? VARIABLE_LEAF_KEYS : VARIABLE_INTERNAL_KEYS;
    const uint32_t keyBytesL = VariableKeysEnd(left, s) - start,
                   keyBytesR = VariableKeysEnd(right, s) - start;
    // The separator is read only for internal pages, so leaf merges may pass null.
    const uint32_t sepWords = leaf ? 0 : VariableWords(separator);
    uint8_t* survivor = intoLeft ? left : right;
    const uint8_t* other = intoLeft ? right : left;
    const uint32_t co = PageCount(other);
    const uint64_t otherKeyWords = (intoLeft ? keyBytesR : keyBytesL) / 4;
    // Words the survivor must take in. A leaf with 10 key words and four 8-byte IDs brings 18; an
    // internal page with 10 key words and 3 children, plus a 2-word separator, also brings 18.
    const uint64_t brought =
        leaf ? otherKeyWords + uint64_t{co} * (IdBytes(s) / 4) : otherKeyWords + sepWords + 2ull * (co + 1);
    const uint32_t total = leaf ? cl + cr : cl + cr + 1;
    if (FreeWords(survivor) < brought || total > MAX_PAGE_ENTRIES) return TOO_SMALL;
    const uint32_t newFree = static_cast<uint32_t>(FreeWords(survivor) - brought);
    if (intoLeft) {
        uint32_t at = start + keyBytesL;
        if (!leaf) {
            std::memcpy(left + at, separator, 4ull * sepWords);
            if (separator[0] == 0) Put32(left + at, 1);
            at += 4 * sepWords;
        }
        std::memcpy(left + at, right + start, keyBytesR);
        if (leaf) {
            const uint32_t ib = IdBytes(s);
            std::memcpy(left + ll - static_cast<uint64_t>(cl + cr) * ib,
                        right + lr - static_cast<uint64_t>(cr) * ib, static_cast<size_t>(cr) * ib);
            // Only the survivor's own link is set. The leaf after right still names right as its
            // previous one until the caller changes that.
            SetNextLeaf(left, NextLeaf(right));
        } else {
            std::memcpy(left + ll - 8ull * (cl + cr + 2), right + lr - 8ull * (cr + 1), 8ull * (cr + 1));
        }
    } else {
        const uint32_t front = keyBytesL + 4 * sepWords;
        // Opens room for left's keys and the separator. This has to come before the copies below,
        // which write over the place where right's keys began.
        std::memmove(right + start + front, right + start, keyBytesR);
        std::memcpy(right + start, left + start, keyBytesL);
        if (!leaf) {
            std::memcpy(right + start + keyBytesL, separator, 4ull * sepWords);
            if (separator[0] == 0) Put32(right + start + keyBytesL, 1);
        }
        if (leaf) {
            const uint32_t ib = IdBytes(s);
            ShiftTrailing(right, lr, ib, cr, 0, static_cast<int32_t>(cl));
            std::memcpy(right + lr - static_cast<uint64_t>(cl) * ib,
                        left + ll - static_cast<uint64_t>(cl) * ib, static_cast<size_t>(cl) * ib);
            SetPreviousLeaf(right, PreviousLeaf(left));
        } else {
            ShiftTrailing(right, lr, 8, cr + 1, 0, static_cast<int32_t>(cl + 1));
            std::memcpy(right + lr - 8ull * (cl + 1), left + ll - 8ull * (cl + 1), 8ull * (cl + 1));
        }
    }
    // The count and the free words change together: the next VariableFits derives the end of the
    // keys from both, and would refuse the page if only one were updated.
    SetPageCount(survivor, total);
    SetFreeWords(survivor, newFree);
    return OK;
}
