// Record-tree page operations: moving entries, merging and balancing two sibling pages.
#include "core/memfile.h"

#include <cstring>

namespace {

// A page keeps its slots as parallel arrays, and a column is one of them: the byte offset of its
// first slot and the bytes per slot. Every shift, clear or copy here reduces to one block
// operation per column. None of these helpers checks bounds or touches the page's count, so the
// callers must do both.
struct Column {
    uint32_t base;
    uint32_t width;
};
constexpr Column LEAF_COLUMNS[] = {
    {RecordPage::KEYS, 8}, {RecordPage::TRANSACTIONS, 4}, {RecordPage::LENGTHS, 4}, {RecordPage::OFFSETS, 8}};

// The ranges may overlap, as when entries shift by one slot, hence memmove. Slots left behind keep
// their old bytes until they are overwritten or zeroed.
void MoveColumn(uint8_t* image, Column c, uint32_t from, uint32_t to, uint32_t count) {
    std::memmove(image + c.base + c.width * to, image + c.base + c.width * from, size_t{c.width} * count);
}
void ZeroColumn(uint8_t* image, Column c, uint32_t from, uint32_t count) {
    std::memset(image + c.base + c.width * from, 0, size_t{c.width} * count);
}
// Copies count slots of a column from one page to another.
void CopyColumn(uint8_t* to, uint32_t toIndex, const uint8_t* from, uint32_t fromIndex, Column c,
                uint32_t count) {
    std::memcpy(to + c.base + c.width * toIndex, from + c.base + c.width * fromIndex,
                size_t{c.width} * count);
}

constexpr Column SEPARATOR_COLUMN{RecordPage::SEPARATORS, 8};
constexpr Column CHILD_COLUMN{RecordPage::CHILDREN, 8};

void CopyEntries(uint8_t* to, uint32_t toIndex, const uint8_t* from, uint32_t fromIndex, uint32_t count) {
    for (Column c : LEAF_COLUMNS) CopyColumn(to, toIndex, from, fromIndex, c, count);
}

} // namespace

void RecordPage::MoveEntries(uint32_t from, uint32_t to, uint32_t count) const {
    for (Column c : LEAF_COLUMNS) MoveColumn(image, c, from, to, count);
}
void RecordPage::ZeroEntries(uint32_t from, uint32_t count) const {
    for (Column c : LEAF_COLUMNS) ZeroColumn(image, c, from, count);
}
void RecordPage::MoveSeparators(uint32_t from, uint32_t to, uint32_t count) const {
    MoveColumn(image, SEPARATOR_COLUMN, from, to, count);
}
// An internal page with k separators has k + 1 children, so callers pass child ranges apart from
// separator ranges.
void RecordPage::MoveChildren(uint32_t from, uint32_t to, uint32_t count) const {
    MoveColumn(image, CHILD_COLUMN, from, to, count);
}
void RecordPage::ZeroSeparators(uint32_t from, uint32_t count) const {
    ZeroColumn(image, SEPARATOR_COLUMN, from, count);
}
void RecordPage::ZeroChildren(uint32_t from, uint32_t count) const {
    ZeroColumn(image, CHILD_COLUMN, from, count);
}

// The caller must have checked that the result fits one page. The absorbed page is left as it was,
// for the caller to free, and the leaf beyond the pair still links to it until the caller calls
// SetLeafLink.
void MergeRecordPages(uint8_t* left, uint8_t* right, uint64_t separator, bool intoLeft) {
    const RecordPage l{left}, r{right};
    const uint32_t a = l.Count(), b = r.Count();
    if (l.IsLeaf()) {
        if (intoLeft) {
            CopyEntries(left, a, right, 0, b);
            l.SetNext(r.Next());
            l.SetCount(a + b);
        } else {
            // The right page's entries make room first; copying before the move would overwrite
            // them.
            r.MoveEntries(0, a, b);
            CopyEntries(right, 0, left, 0, a);
            r.SetPrevious(l.Previous());
            r.SetCount(a + b);
        }
        return;
    }
    if (intoLeft) {
        // The parent's separator comes down between the two key runs, so 2 and 1 keys give 4 keys
        // and 5 children.
        l.SetSeparator(a, static_cast<int64_t>(separator));
        CopyColumn(left, a + 1, right, 0, SEPARATOR_COLUMN, b);
        CopyColumn(left, a + 1, right, 0, CHILD_COLUMN, b + 1);
        l.SetCount(a + b + 1);
    } else {
        r.MoveSeparators(0, a + 1, b);
        r.MoveChildren(0, a + 1, b + 1);
        CopyColumn(right, 0, left, 0, SEPARATOR_COLUMN, a);
        r.SetSeparator(a, static_cast<int64_t>(separator));
        CopyColumn(right, 0, left, 0, CHILD_COLUMN, a + 1);
        r.SetCount(a + b + 1);
    }
}

// The right page ends with half the keys, rounded down: counts 5 and 2 become 4 and 3. The caller
// must store *separator back in the parent.
void BalanceRecordPages(uint8_t* left, uint8_t* right, uint64_t* separator) {
    const RecordPage l{left}, r{right};
    const uint32_t a = l.Count(), b = r.Count();
    const uint32_t rightCount = (a + b) / 2;
    if (b == rightCount) return;
    if (l.IsLeaf()) {
        if (b < rightCount) {
            const uint32_t m = rightCount - b;
            r.MoveEntries(0, m, b);
            CopyEntries(right, 0, left, a - m, m);
            l.ZeroEntries(a - m, m);
        } else {
            const uint32_t m = b - rightCount;
            CopyEntries(left, a, right, 0, m);
            r.MoveEntries(m, 0, rightCount);
            r.ZeroEntries(rightCount, m);
        }
        l.SetCount(a + b - rightCount);
        r.SetCount(rightCount);
        *separator = static_cast<uint64_t>(r.Key(0));
        return;
    }
    // Internal pages rotate through the separator: left keys K, children C; right keys R,
    // children D; the order is C0 K0 .. Ca | separator | D0 R0 .. Db.
    if (b < rightCount) {
        const uint32_t m = rightCount - b;
        r.MoveSeparators(0, m, b);
        r.MoveChildren(0, m, b + 1);
        CopyColumn(right, 0, left, a - m + 1, SEPARATOR_COLUMN, m - 1);
        // The old separator must be stored before *separator takes the key that goes up. With 7
        // and 2 keys, m is 2: K6 and the old separator go right with C6 and C7, K5 goes up, and 5
        // and 4 keys remain.
        r.SetSeparator(m - 1, static_cast<int64_t>(*separator));
        CopyColumn(right, 0, left, a - m + 1, CHILD_COLUMN, m);
        *separator = static_cast<uint64_t>(l.Separator(a - m));
        l.ZeroSeparators(a - m, m);
        l.ZeroChildren(a - m + 1, m);
        l.SetCount(a - m);
    } else {
        // With 1 and 5 keys, m is 2: the old separator and R0 go left with D0 and D1, R1 goes up,
        // and both pages end with 3.
        const uint32_t m = b - rightCount;
        l.SetSeparator(a, static_cast<int64_t>(*separator));
        CopyColumn(left, a + 1, right, 0, SEPARATOR_COLUMN, m - 1);
        CopyColumn(left, a + 1, right, 0, CHILD_COLUMN, m);
        *separator = static_cast<uint64_t>(r.Separator(m - 1));
        r.MoveSeparators(m, 0, b - m);
        r.MoveChildren(m, 0, b - m + 1);
        // Cleared only after the shift, since these tail slots may have held keys that moved down.
        r.ZeroSeparators(b - m, m);
        r.ZeroChildren(b - m + 1, m);
        l.SetCount(a + m);
    }
    r.SetCount(rightCount);
}
