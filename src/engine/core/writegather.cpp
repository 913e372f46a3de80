// Small writes of one file gathered between two flushes (see writegather.h).
#include "core/writegather.h"

#include "core/check.h"
#include "core/dbfiles.h"

#include <algorithm>
#include <cstring>
#include <new>

// Holds back small writes so that neighbouring ones reach the file together. Put copies a piece
// into a run or, when it is large, writes it directly; Drain hands the waiting runs to a
// WriteBatch, which keeps pointers to the bytes and passes lists of segments to WriteFilePiecesAt.
// The runs therefore have to keep their bytes unchanged until the batch is sent. When the write of
// a run fails, the other waiting runs are dropped too.
void WriteGather::Run::Prepend(const uint8_t* p, uint32_t count) {
    if (head < count) { // room before the bytes for this piece and as many again as they hold
        // Growing leaves as much free room in front as the run held, so repeated prepends seldom
        // copy. A run of 100 bytes with head 0 that takes 20 gets a 220-byte buffer with the old
        // bytes at 120; the piece then lands at 100, the new head.
        const size_t room = count + Size();
        SmallVector<uint8_t, 16> grown;
        grown.ResizeUnfilled(room + Size());
        std::memcpy(grown.data() + room, bytes.data() + head, Size());
        bytes = std::move(grown);
        head = room;
    }
    head -= count;
    std::memcpy(bytes.data() + head, p, count);
    offset -= count;
}

DWORD WriteGather::Send(Run& run) {
    ENGINE_ASSERT(run.Used());
    const DWORD error = WriteFileAt(file_, run.offset, run.bytes.data() + run.head, static_cast<uint32_t>(run.Size()));
    run.Clear();
    if (error)
        for (Run& other : runs_) other.Clear();
    return error;
}

DWORD WriteGather::Put(uint64_t offset, const void* bytes, uint32_t count) {
    if (count == 0) return ERROR_SUCCESS;
    const uint64_t end = offset + count;
    Run* join = nullptr;
    bool before = false; // join: the piece ends where the run begins
    Run* spare = nullptr;
    Run* oldest = nullptr;
    for (Run& run : runs_) {
        if (!run.Used()) {
            if (!spare) spare = &run;
            continue;
        }
        // The loop goes on after join is set because a piece can touch one run and overlap
        // another. Ranges are half-open: against a run from 100 to 200, a piece at 200 only
        // touches. Drain leaves no run in use, so the nested call cannot come back here.
        if (offset < run.End() && run.offset < end) { // overlaps: the earlier pieces go first
            if (DWORD error = Drain()) return error;
            return Put(offset, bytes, count);
        }
        // Only the first run that fits is extended; a piece that closes the gap between two runs
        // leaves them adjacent but separate.
        if (!join && run.Size() + count <= GATHER_RUN_BYTES && (run.End() == offset || run.offset == end)) {
            join = &run;
            before = run.offset == end;
        }
        if (!oldest || run.joined < oldest->joined) oldest = &run;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    ++pieces_;
    if (join) {
        if (before)
            join->Prepend(p, count);
        else
            join->Append(p, count);
        join->joined = pieces_;
        return ERROR_SUCCESS;
    }
    if (count >= GATHER_RUN_BYTES) return WriteFileAt(file_, offset, bytes, count); // disjoint from every run
    if (!spare) {
        // With no spare, the loop has seen every run in use, so oldest is set; Send empties it for
        // reuse.
        if (DWORD error = Send(*oldest)) return error;
        spare = oldest;
    }
    spare->offset = offset;
    spare->began = pieces_;
    spare->joined = pieces_;
    spare->head = 0;
    spare->bytes.clear();
    spare->bytes.Append(p, count);
    return ERROR_SUCCESS;
}

DWORD WriteGather::Drain() {
    Run* order[GATHER_RUNS]; // the runs in use, in the order they began
    size_t n = 0;
    for (Run& run : runs_) {
        if (!run.Used()) continue;
        size_t at = n++;
        // Insertion sort; no two runs share a began value, since Put raises pieces_ before it
        // starts one.
        for (; at > 0 && order[at - 1]->began > run.began; --at) order[at] = order[at - 1];
        order[at] = &run;
    }
    if (n == 0) return ERROR_SUCCESS;
    WriteBatch batch(file_);
    // The batch stores these pointers, so the runs may be cleared only after Send.
    for (size_t i = 0; i < n; ++i) batch.Add(order[i]->offset, order[i]->bytes.data() + order[i]->head, order[i]->Size());
    const DWORD error = batch.Send();
    for (Run& run : runs_) run.Clear();
    return error;
}

bool WriteGather::Empty() const {
    return std::none_of(std::begin(runs_), std::end(runs_), [](const Run& run) { return run.Used(); });
}

bool WriteGather::Covers(uint64_t offset, uint64_t count) const {
    return std::any_of(std::begin(runs_), std::end(runs_), [&](const Run& run) {
        return run.Used() && offset < run.End() && run.offset < offset + count;
    });
}

namespace {

// Appends to a list kept inline while it fits, else (all of it) in `more`; false when memory
// is short.
template <class T, size_t N>
bool PushInline(T (&inline_)[N], std::vector<T>& more, uint32_t& count, const T& item) {
    try {
        // Once the items have moved to `more`, later ones must follow, since Writes and Segments
        // read from one place only. With N = 24, the 25th item first copies the other 24.
        if (count < N && more.empty()) {
            inline_[count++] = item;
            return true;
        }
        if (more.empty()) more.assign(inline_, inline_ + count);
        more.push_back(item);
        ++count;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

bool WriteBatch::Push(const Write& write) {
    if (PushInline(writes_, moreWrites_, writeCount_, write)) return true;
    failed_ = true;
    return false;
}

bool WriteBatch::Push(const FILE_WRITE_SEGMENT& segment) {
    if (PushInline(segments_, moreSegments_, segmentCount_, segment)) return true;
    failed_ = true;
    return false;
}

void WriteBatch::AppendMore(const void* bytes, uint64_t count) {
    while (count > 0 && !failed_) {
        Write* last = open_ ? &Writes()[writeCount_ - 1] : nullptr;
        // The whole remaining count is compared, so a segment that does not fit starts a new write
        // instead of filling up the last. A 40 MiB segment at offset 0 becomes writes at 0, 16 and
        // 32 MiB, the last of 8 MiB.
        if (!last || last->count == WRITE_SEGMENTS || last->bytes + count > WRITE_BYTES) {
            if (!Push(Write{end_, segmentCount_, 0, 0})) return;
            open_ = true;
            // Looked up again because Push may have moved the writes into the vector.
            last = &Writes()[writeCount_ - 1];
        }
        const auto n = static_cast<uint32_t>(count < WRITE_BYTES ? count : WRITE_BYTES);
        if (!Push(FILE_WRITE_SEGMENT{bytes, n})) return;
        ++last->count;
        last->bytes += n;
        end_ += n;
        bytes = static_cast<const uint8_t*>(bytes) + n;
        count -= n;
    }
}

void WriteBatch::AppendZeros(uint64_t count) {
    // Static because the segments point at it until Send; 10000 zeros become segments of 4096,
    // 4096 and 1808 bytes.
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        const uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        Append(zeros, n);
        count -= n;
    }
}

DWORD WriteBatch::Send() {
    const uint32_t n = writeCount_;
    const bool failed = failed_;
    // Only the counters are reset here: the vectors must stay filled until the write returns,
    // because Writes and Segments choose them by their not being empty.
    writeCount_ = segmentCount_ = 0;
    open_ = failed_ = false;
    if (failed) {
        moreWrites_.clear();
        moreSegments_.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (n == 0) return ERROR_SUCCESS;
    FILE_WRITE_PIECE few[INLINE_WRITES];
    std::vector<FILE_WRITE_PIECE> many;
    try {
        if (n > INLINE_WRITES) many.resize(n);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    FILE_WRITE_PIECE* pieces = many.empty() ? few : many.data();
    const Write* writes = Writes();
    const FILE_WRITE_SEGMENT* segments = Segments();
    // A write holds the index of its first segment, which stays right when the segments move to
    // the vector; it becomes a pointer only now that the list is final.
    for (uint32_t i = 0; i < n; ++i) pieces[i] = {writes[i].offset, segments + writes[i].first, writes[i].count};
    const DWORD error = WriteFilePiecesAt(file_, pieces, n);
    moreWrites_.clear();
    moreSegments_.clear();
    return error;
}
