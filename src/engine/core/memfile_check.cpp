// The integrity checker of a memory file's record tree.
#include "core/memfile_check.h"
#include "core/freespace.h"
#include "core/memfile.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace integrity {

namespace {

// A stretch of the file in use, in bytes from the file's start: a page, a record or a free block.
struct Extent {
    uint64_t offset, size;
};

// Run drives one pass over one image. Walk and Leaf collect the leaves, the entries and the
// extents in use; Chain, Records and Tiling then test what was collected, so the order of the
// calls matters.
class RecordTreeWalk {
public:
    RecordTreeWalk(const std::vector<uint8_t>& file, uint32_t n, RecordTreeReport* report)
        : f_(file), n_(n), report_(report) {}

    bool Run() {
        if (f_.size() < MemoryRootsOffset(n_) + 8) return Fail("the file is shorter than its header");
        end_ = Get<uint64_t>(24);
        area_ = MemoryHeaderArea(n_);
        // Inside compares with end_ alone, so this test has to come before any read at an offset
        // taken from the file.
        if (end_ > f_.size()) return Fail("the end lies beyond the file");
        const uint64_t root = Get<uint64_t>(MemoryRootsOffset(n_));
        // A zero root is an empty tree; its free blocks are still checked.
        if (root != 0 && !(Walk(root, 0, INT64_MIN, INT64_MAX) && Chain() && Records())) return false;
        return FreeBlocks() && Tiling();
    }

private:
    // Does no bounds check: callers test the offset first.
    template <class T> T Get(uint64_t at) const { return le::Get<T>(f_.data() + at); }
    // Whether [at, at + length) lies within the end (which lies within the image), for any at.
    bool Inside(uint64_t at, uint64_t length) const { return at <= end_ && length <= end_ - at; }
    // The first failure keeps its text, and the false result lets each caller stop at once.
    bool Fail(const std::string& text) {
        if (report_->error.empty()) report_->error = text;
        return false;
    }
    static std::string At(uint64_t at) { return "page " + std::to_string(at) + ": "; }

    bool Walk(uint64_t at, uint32_t level, int64_t low, int64_t high) {
        if (at < area_ || !Inside(at, RECORD_PAGE_SIZE)) return Fail(At(at) + "outside the pages");
        // The set of seen offsets stops cycles and shared children, and the level limit bounds the
        // recursion.
        if (level > 64 || !seen_.insert(at).second) return Fail(At(at) + "reached twice");
        const RecordPage p{const_cast<uint8_t*>(f_.data() + at)};
        if (p.Length() < RECORD_PAGE_SIZE || !Inside(at, p.Length())) return Fail(At(at) + "bad length");
        used_.push_back({at, p.Length()});
        const uint32_t n = p.Count();
        if (p.IsLeaf()) return Leaf(at, p, level, low, high);
        if (p.Tag() != PAGE_TAG_INTERNAL) return Fail(At(at) + "unknown tag");
        if (n < 1 || n > RECORD_INTERNAL_MAX) return Fail(At(at) + "bad separator count");
        for (uint32_t i = 0; i < n; ++i) {
            if (p.Separator(i) < low || p.Separator(i) >= high) return Fail(At(at) + "separator out of range");
            if (i && p.Separator(i - 1) >= p.Separator(i)) return Fail(At(at) + "separators not ascending");
        }
        // Child ranges include their low end and exclude their high end. With separators 10 and
        // 20, the three children get [low, 10), [10, 20) and [20, high).
        for (uint32_t i = 0; i <= n; ++i)
            if (!Walk(p.Child(i), level + 1, i ? p.Separator(i - 1) : low, i < n ? p.Separator(i) : high))
                return false;
        return true;
    }

    bool Leaf(uint64_t at, const RecordPage& p, uint32_t level, int64_t low, int64_t high) {
        // The first leaf reached sets the depth that the others must match.
        if (leaves_.empty()) report_->depth = level;
        if (level != report_->depth) return Fail(At(at) + "leaves at different depths");
        const uint32_t n = p.Count();
        if (n < 1 || n > RECORD_LEAF_MAX) return Fail(At(at) + "bad leaf count");
        for (uint32_t i = 0; i < n; ++i) {
            if (p.Key(i) < low || p.Key(i) >= high) return Fail(At(at) + "key out of range");
            if (i && p.Key(i - 1) >= p.Key(i)) return Fail(At(at) + "keys not ascending");
            // Children are walked left to right, so entries end up in key order across leaves.
            report_->entries.push_back({p.Key(i), p.Transaction(i), p.ObjectLength(i), p.RecordOffset(i)});
        }
        for (uint32_t i = n; i < RECORD_LEAF_MAX; ++i)
            if (p.Key(i) != 0) return Fail(At(at) + "a key beyond the count");
        leaves_.push_back(at);
        return true;
    }

    bool Chain() {
        uint64_t previous = 0;
        for (size_t i = 0; i < leaves_.size(); ++i) {
            // For leaves A, B, C in tree order, B must hold A at byte 8 and C at byte 16; the
            // outer links of A and C must be 0.
            const uint64_t next = i + 1 < leaves_.size() ? leaves_[i + 1] : 0;
            if (Get<uint64_t>(leaves_[i] + 8) != previous || Get<uint64_t>(leaves_[i] + 16) != next)
                return Fail(At(leaves_[i]) + "leaf links do not follow the tree");
            previous = leaves_[i];
        }
        return true;
    }

    bool Records() {
        for (const RecordTreeEntry& e : report_->entries) {
            const std::string where = "record of " + std::to_string(e.key) + ": ";
            if (e.offset < area_ || !Inside(e.offset, 4)) return Fail(where + "outside the file");
            const uint32_t size = Get<uint32_t>(e.offset);
            // The sum is taken in 64 bits so that a huge length can't wrap. An object of 21 bytes
            // needs 25 with its size word, so the smallest size accepted is 32.
            if (size < 4 + uint64_t{e.length} || size % 8 != 0 || !Inside(e.offset, size))
                return Fail(where + "bad size word");
            used_.push_back({e.offset, size});
        }
        return true;
    }

    bool FreeBlocks() {
        // The chain runs in ascending order, so it ends.
        uint64_t after = 0;
        for (uint64_t at = Get<uint64_t>(16); at != 0; at = Get<uint64_t>(at + 8)) {
            if (!Inside(at, 16)) return Fail("free block " + std::to_string(at) + " outside the file");
            if (at < after) return Fail("free block " + std::to_string(at) + " out of order");
            if (Get<uint32_t>(at + 4) != FREE_BLOCK_MARKER)
                return Fail("free block " + std::to_string(at) + " without its marker");
            used_.push_back({at, Get<uint32_t>(at)});
            // Advancing by at least 16 keeps the chain moving even when a size is 0. After a block
            // of 64 bytes at 4096, the next may start no lower than 4160.
            after = at + std::max<uint64_t>(Get<uint32_t>(at), 16);
        }
        return true;
    }

    bool Tiling() {
        // Extents were gathered by kind, and sorting by offset lets each be compared with just the
        // one before it.
        std::sort(used_.begin(), used_.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
        uint64_t last = area_;
        for (const Extent& e : used_) {
            // Starting from area_ also catches a free block inside the header area. Gaps between
            // extents pass.
            if (e.offset < last) return Fail("overlap at " + std::to_string(e.offset));
            last = e.offset + e.size;
        }
        // Testing the last extent is enough: each one starts before the end, so an earlier one
        // running past it would have overlapped its successor.
        if (last > end_) return Fail("space used beyond the end");
        return true;
    }

    const std::vector<uint8_t>& f_;
    uint32_t n_;
    RecordTreeReport* report_;
    uint64_t area_ = 0, end_ = 0;
    std::set<uint64_t> seen_;
    std::vector<uint64_t> leaves_;
    std::vector<Extent> used_;
};

} // namespace

// After a failure, entries holds just the leaves' records read up to that point.
RecordTreeReport CheckRecordTree(const std::vector<uint8_t>& file, uint32_t indexCount) {
    RecordTreeReport report;
    RecordTreeWalk(file, indexCount, &report).Run();
    return report;
}

} // namespace integrity
