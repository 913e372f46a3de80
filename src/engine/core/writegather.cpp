// Small writes of one file gathered between two flushes (see writegather.h).
#include "core/writegather.h"

#include "core/check.h"
#include "core/dbfiles.h"

#include <algorithm>

void WriteGather::Run::Prepend(const uint8_t* p, uint32_t count) {
    if (head < count) { // room before the bytes for this piece and as many again as they hold
        const size_t room = count + Size();
        std::vector<uint8_t> grown(room + Size());
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(head), bytes.end(), grown.begin() + static_cast<ptrdiff_t>(room));
        bytes.swap(grown);
        head = room;
    }
    head -= count;
    std::copy(p, p + count, bytes.begin() + static_cast<ptrdiff_t>(head));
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
        if (offset < run.End() && run.offset < end) { // overlaps: the earlier pieces go first
            if (DWORD error = Drain()) return error;
            return Put(offset, bytes, count);
        }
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
        if (DWORD error = Send(*oldest)) return error;
        spare = oldest;
    }
    spare->offset = offset;
    spare->began = pieces_;
    spare->joined = pieces_;
    spare->head = 0;
    spare->bytes.assign(p, p + count);
    return ERROR_SUCCESS;
}

DWORD WriteGather::Drain() {
    for (;;) {
        Run* first = nullptr;
        for (Run& run : runs_)
            if (run.Used() && (!first || run.began < first->began)) first = &run;
        if (!first) return ERROR_SUCCESS;
        if (DWORD error = Send(*first)) return error;
    }
}

bool WriteGather::Empty() const {
    return std::none_of(std::begin(runs_), std::end(runs_), [](const Run& run) { return run.Used(); });
}
