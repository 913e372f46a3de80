// LockRanges: one file handle's own byte-range locks of nonzero length, offset -> length,
// ordered by offset.  The ranges never overlap one another (the caller checks a new one
// first), so each is found by its offset.
//
// A transaction may hold a hundred thousand of them, looked up at random offsets (a lock per
// object read in no order of ID), so the ranges lie in sorted runs of up to runCapacity
// offsets with their lengths beside them, and one sorted array holds the first offset of every
// run: a lookup is a binary search of that array (small enough to stay cached) and a scan of
// a run that lies in a few neighbouring cache lines, where a tree of one node per range
// followed a pointer, and missed the cache, at each of its twenty levels.  Locks taken in
// ascending order are appended to the last run without a search.
//
// Costs: a lookup O(log(N / runCapacity) + runCapacity); an insert or an erase that, besides,
// moves up to runCapacity entries of its run and, when a run splits, merges or empties, one
// word per run.  A run split is half full, and an erase that leaves a run under a quarter full
// joins it with a neighbour when the two fit in half a run, so the runs stay O(N / runCapacity)
// in number.  Not thread-safe (the handle's guard
// serialises its users).  Insert gives the strong guarantee: std::bad_alloc leaves the ranges
// as they were; nothing else allocates.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace winimpl {

class LockRanges {
public:
    bool empty() const { return runs_.empty(); }
    size_t size() const { return size_; }

    // Whether a range overlaps [offset, offset + length), length nonzero and the sum not
    // wrapping.  Only the first range at or after offset and the one before it can.
    bool Overlaps(uint64_t offset, uint64_t length) const {
        if (runs_.empty()) return false;
        const Run& last = *runs_.back();
        const uint64_t lastOffset = last.offsets[last.count - 1];
        if (lastOffset < offset) return lastOffset + last.lengths[last.count - 1] > offset; // past them all
        Place at = LowerBound(offset); // the first range at or after offset: lastOffset >= offset
        const Run& run = *runs_[at.run];
        if (run.offsets[at.slot] < offset + length) return true;
        if (!Step(&at, -1)) return false;
        const Run& before = *runs_[at.run];
        return before.offsets[at.slot] + before.lengths[at.slot] > offset;
    }

    // The length of the range at offset, or 0 when no range begins there.
    uint64_t LengthAt(uint64_t offset) const {
        Place at;
        return Locate(offset, &at) ? runs_[at.run]->lengths[at.slot] : 0;
    }

    // Records the range [offset, offset + length), length nonzero, which overlaps none held.
    // std::bad_alloc propagates, nothing recorded.
    void Insert(uint64_t offset, uint64_t length) {
        assert(length != 0 && !Overlaps(offset, length));
        Room(&firsts_);
        Room(&runs_);
        if (runs_.empty() || (offset > runs_.back()->offsets[runs_.back()->count - 1] &&
                              runs_.back()->count == runCapacity)) {
            AddRun(runs_.size(), offset, length); // past every range, the last run full
            return;
        }
        size_t r = RunOf(offset);
        if (runs_[r]->count == runCapacity) {
            Split(r);
            if (offset >= firsts_[r + 1]) ++r;
        }
        Run& run = *runs_[r];
        const size_t slot = std::lower_bound(run.offsets, run.offsets + run.count, offset) - run.offsets;
        std::copy_backward(run.offsets + slot, run.offsets + run.count, run.offsets + run.count + 1);
        std::copy_backward(run.lengths + slot, run.lengths + run.count, run.lengths + run.count + 1);
        run.offsets[slot] = offset;
        run.lengths[slot] = length;
        ++run.count;
        firsts_[r] = run.offsets[0];
        ++size_;
    }

    // Forgets the range at offset; false when no range begins there.
    bool Erase(uint64_t offset) {
        Place at;
        if (!Locate(offset, &at)) return false;
        Run& run = *runs_[at.run];
        std::copy(run.offsets + at.slot + 1, run.offsets + run.count, run.offsets + at.slot);
        std::copy(run.lengths + at.slot + 1, run.lengths + run.count, run.lengths + at.slot);
        --run.count;
        --size_;
        if (run.count == 0) {
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(at.run));
            firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(at.run));
            return true;
        }
        firsts_[at.run] = run.offsets[0];
        if (run.count < runCapacity / 4) MergeThin(at.run);
        return true;
    }

    // Calls visit(offset, length) for each range in ascending order, from the last one that
    // begins at or before from (else the first) while the ranges begin before end.
    template <typename Visit>
    void ForEachFrom(uint64_t from, uint64_t end, Visit visit) const {
        if (runs_.empty()) return;
        Place at{RunOf(from), 0};
        const Run& first = *runs_[at.run];
        const size_t above = std::upper_bound(first.offsets, first.offsets + first.count, from) - first.offsets;
        at.slot = above == 0 ? 0 : above - 1;
        do {
            const Run& run = *runs_[at.run];
            if (run.offsets[at.slot] >= end) return;
            visit(run.offsets[at.slot], run.lengths[at.slot]);
        } while (Step(&at, 1));
    }

    void Clear() {
        runs_.clear();
        firsts_.clear();
        size_ = 0;
    }

    // Test hook: whether every run is sorted, non-empty, its first offset in firsts_, and the
    // runs in ascending order with size_ ranges in all.
    bool Consistent() const {
        if (runs_.size() != firsts_.size()) return false;
        size_t total = 0;
        for (size_t r = 0; r < runs_.size(); ++r) {
            const Run& run = *runs_[r];
            if (run.count == 0 || run.count > runCapacity || firsts_[r] != run.offsets[0]) return false;
            const auto rising = [](uint64_t a, uint64_t b) { return a >= b; }; // a pair out of order
            if (std::adjacent_find(run.offsets, run.offsets + run.count, rising) != run.offsets + run.count)
                return false;
            if (r > 0 && runs_[r - 1]->offsets[runs_[r - 1]->count - 1] >= run.offsets[0]) return false;
            total += run.count;
        }
        return total == size_;
    }
    size_t RunCount() const { return runs_.size(); }

    static constexpr size_t runCapacity = 64;

private:
    struct Run {
        size_t count = 0;
        uint64_t offsets[runCapacity];
        uint64_t lengths[runCapacity];
    };
    struct Place {
        size_t run = 0;
        size_t slot = 0;
    };

    // The run where offset belongs: the last one whose first offset is at or below it, else
    // the first (runs_ not empty).
    size_t RunOf(uint64_t offset) const {
        const auto above = std::upper_bound(firsts_.begin(), firsts_.end(), offset);
        return above == firsts_.begin() ? 0 : static_cast<size_t>(above - firsts_.begin()) - 1;
    }
    // The first range at or after offset, which must exist.
    Place LowerBound(uint64_t offset) const {
        Place at{RunOf(offset), 0};
        const Run& run = *runs_[at.run];
        at.slot = std::lower_bound(run.offsets, run.offsets + run.count, offset) - run.offsets;
        if (at.slot == run.count) at = {at.run + 1, 0}; // offset lies between this run and the next
        return at;
    }
    bool Locate(uint64_t offset, Place* at) const {
        if (runs_.empty()) return false;
        at->run = RunOf(offset);
        const Run& run = *runs_[at->run];
        const uint64_t* found = std::lower_bound(run.offsets, run.offsets + run.count, offset);
        at->slot = found - run.offsets;
        return at->slot < run.count && *found == offset;
    }
    // Moves to the next (way 1) or previous (way -1) range; false at either end.
    bool Step(Place* at, int way) const {
        if (way > 0) {
            if (++at->slot < runs_[at->run]->count) return true;
            if (at->run + 1 == runs_.size()) return false;
            *at = {at->run + 1, 0};
            return true;
        }
        if (at->slot > 0) {
            --at->slot;
            return true;
        }
        if (at->run == 0) return false;
        --at->run;
        at->slot = runs_[at->run]->count - 1;
        return true;
    }
    // Room for one more run in the vector, which grows by doubling.
    template <typename Vector>
    static void Room(Vector* v) {
        if (v->size() == v->capacity()) v->reserve(std::max<size_t>(16, 2 * v->size()));
    }
    // A run of the one range, at index r (the vectors' room reserved by the caller).
    void AddRun(size_t r, uint64_t offset, uint64_t length) {
        auto run = std::make_unique<Run>();
        run->offsets[0] = offset;
        run->lengths[0] = length;
        run->count = 1;
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r), std::move(run));
        firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(r), offset);
        ++size_;
    }
    // Moves the upper half of the full run r to a new run after it (room reserved by the
    // caller; std::bad_alloc of the new run propagates with nothing changed).
    void Split(size_t r) {
        auto upper = std::make_unique<Run>();
        Run& lower = *runs_[r];
        const size_t keep = runCapacity / 2;
        upper->count = lower.count - keep;
        std::copy(lower.offsets + keep, lower.offsets + lower.count, upper->offsets);
        std::copy(lower.lengths + keep, lower.lengths + lower.count, upper->lengths);
        lower.count = keep;
        firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(r) + 1, upper->offsets[0]);
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
    }
    // Joins the thin run r with a neighbour when both fit in half a run.
    void MergeThin(size_t r) {
        for (size_t left : {r > 0 ? r - 1 : r, r}) {
            if (left + 1 >= runs_.size()) continue;
            Run& a = *runs_[left];
            Run& b = *runs_[left + 1];
            if (a.count + b.count > runCapacity / 2) continue;
            std::copy(b.offsets, b.offsets + b.count, a.offsets + a.count);
            std::copy(b.lengths, b.lengths + b.count, a.lengths + a.count);
            a.count += b.count;
            runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
            firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
            return;
        }
    }

    std::vector<std::unique_ptr<Run>> runs_;
    std::vector<uint64_t> firsts_; // firsts_[r] == runs_[r]->offsets[0]
    size_t size_ = 0;
};

} // namespace winimpl
