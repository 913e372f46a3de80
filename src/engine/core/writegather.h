// Small writes of one file gathered between two flushes of the file.
//
// A caller that writes many small pieces of one file between two of its flushes gives them to a
// WriteGather: a piece that begins where a gathered run ends, or ends where one begins, joins
// that run, any other piece starts a run of its own, and each run goes to the file as one positioned write (WriteFileAt)
// when the caller drains the gather.  The caller drains it before its next flush of the file,
// before any read of the file and before any write of the file that does not go through the
// gather.  The file then holds exactly the bytes the single writes would have left, and no
// other byte is written:
//   - runs are disjoint: a piece that overlaps a run first sends every run to the file, so a
//     later piece always lands after the earlier ones it overlaps;
//   - which of the writes between two flushes reach the disk before a crash is no part of what
//     the files promise (a crash may keep any subset of them), so their order and grouping
//     between the same two flushes may change.
// Bounds: at most GATHER_RUNS runs of at most GATHER_RUN_BYTES each; a piece that finds no run
// to join while every run is in use sends the run joined longest ago to the file first, and a
// piece of GATHER_RUN_BYTES or more goes to the file at once.
//
// Errors: the error of a run's write (a Windows error code, 0 for success) is returned by the Put
// that sent it or by Drain; after an error the gather holds nothing more and the caller stops.
// The destructor sends what is left (a caller that fails in between keeps the writes it made
// before, as without the gather), ignoring errors.
//
// A WriteBatch holds the positioned writes of one file that a caller makes one after another
// with nothing else between them (the steps of an atomic commit) and sends them in one call
// (WriteFilePiecesAt, core/fileio.h): the file holds exactly the bytes that the single writes
// would have left, written in the same order and as the same writes (each one write for the
// counters, the fault points and the power-loss model of the test hooks), while the handle is
// looked up, and the reads kept of the file are brought in step, once for all of them.  The
// bytes of every write stay valid and unchanged until the batch is sent; what is not sent when
// the batch ends is not written.  A write is made of segments, one after another in the file,
// like a gathered write (WriteFileGatherAt): it takes at most WRITE_SEGMENTS segments and
// WRITE_BYTES bytes (more when one segment is larger; a longer segment is cut into pieces of
// WRITE_BYTES), and what goes past them starts the next write where it ends.
#pragma once

#include "core/smallvector.h"
#include "platform/overlapped.h"
#include "platform/winapi.h"

#include <cstdint>
#include <vector>

constexpr uint32_t GATHER_RUNS = 4;
constexpr uint32_t GATHER_RUN_BYTES = 256u << 10;

class WriteGather {
public:
    explicit WriteGather(HANDLE file) : file_(file) {}
    ~WriteGather() { Drain(); }
    WriteGather(const WriteGather&) = delete;
    WriteGather& operator=(const WriteGather&) = delete;

    // The write of count bytes at offset, now or with its run.
    DWORD Put(uint64_t offset, const void* bytes, uint32_t count);
    // Sends every run to the file, in the order the runs began, in one batch (WriteBatch).
    DWORD Drain();
    // Whether nothing waits to be written.
    bool Empty() const;
    // Whether a run that waits covers any of the count bytes at offset: a caller about to read
    // them drains the gather first.
    bool Covers(uint64_t offset, uint64_t count) const;

private:
    // A run's bytes are bytes[head, size): room before head takes pieces that end where the
    // run begins.
    struct Run {
        uint64_t offset = 0; // of bytes[head]
        uint64_t began = 0;  // order of the run's first piece
        uint64_t joined = 0; // order of the run's last piece
        size_t head = 0;
        SmallVector<uint8_t, 16> bytes; // [0, head) is room, never cleared
        bool Used() const { return head < bytes.size(); }
        uint64_t Size() const { return bytes.size() - head; }
        uint64_t End() const { return offset + Size(); }
        void Clear() {
            bytes.clear(); // keeps its capacity for the next run
            head = 0;
        }
        void Append(const uint8_t* p, uint32_t count) { bytes.Append(p, count); }
        void Prepend(const uint8_t* p, uint32_t count);
    };
    DWORD Send(Run& run);

    HANDLE file_;
    uint64_t pieces_ = 0;
    Run runs_[GATHER_RUNS];
};

constexpr uint32_t WRITE_SEGMENTS = 1024;
constexpr uint32_t WRITE_BYTES = 16u << 20;

class WriteBatch {
public:
    explicit WriteBatch(HANDLE file) : file_(file) {}
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // A write of count bytes at offset (Begin, then Append).
    void Add(uint64_t offset, const void* bytes, uint64_t count) {
        if (count != 0 && count <= WRITE_BYTES && Inline(1)) { // the usual case, without a call
            writes_[writeCount_++] = Write{offset, segmentCount_, 1, count};
            segments_[segmentCount_++] = FILE_WRITE_SEGMENT{bytes, static_cast<uint32_t>(count)};
            end_ = offset + count;
            open_ = true;
            return;
        }
        Begin(offset);
        Append(bytes, count);
    }
    // Starts a write at offset; the bytes appended next are its segments.
    void Begin(uint64_t offset) {
        end_ = offset;
        open_ = false;
    }
    void Append(const void* bytes, uint64_t count) {
        if (count == 0) return;
        if (open_ && count <= WRITE_BYTES && Inline(0)) {
            Write& last = writes_[writeCount_ - 1];
            if (last.count < WRITE_SEGMENTS && last.bytes + count <= WRITE_BYTES) {
                segments_[segmentCount_++] = FILE_WRITE_SEGMENT{bytes, static_cast<uint32_t>(count)};
                ++last.count;
                last.bytes += count;
                end_ += count;
                return;
            }
        }
        AppendMore(bytes, count);
    }
    void AppendZeros(uint64_t count);
    // Where the bytes appended last end.
    uint64_t End() const { return end_; }
    // Writes what the batch holds, in order, stopping at the first write that fails (its error,
    // a Windows error code); the batch is empty afterwards.  Memory that the batch could not
    // get fails it here (ERROR_NOT_ENOUGH_MEMORY) before anything is written.
    DWORD Send();

private:
    struct Write {
        uint64_t offset;
        uint32_t first; // of its segments
        uint32_t count;
        uint64_t bytes;
    };
    static constexpr uint32_t INLINE_WRITES = 24;
    static constexpr uint32_t INLINE_SEGMENTS = 48;
    // Whether the inline arrays are in use and take `writes` more writes and one more segment.
    bool Inline(uint32_t writes) const {
        return writeCount_ + writes <= INLINE_WRITES && segmentCount_ < INLINE_SEGMENTS && moreWrites_.empty() &&
               moreSegments_.empty();
    }
    void AppendMore(const void* bytes, uint64_t count);
    Write* Writes() { return moreWrites_.empty() ? writes_ : moreWrites_.data(); }
    FILE_WRITE_SEGMENT* Segments() { return moreSegments_.empty() ? segments_ : moreSegments_.data(); }
    bool Push(const Write& write);
    bool Push(const FILE_WRITE_SEGMENT& segment);

    HANDLE file_;
    uint64_t end_ = 0;
    bool open_ = false;    // the last write takes further segments
    bool failed_ = false;  // memory was short: Send fails
    uint32_t writeCount_ = 0, segmentCount_ = 0;
    Write writes_[INLINE_WRITES];
    FILE_WRITE_SEGMENT segments_[INLINE_SEGMENTS];
    std::vector<Write> moreWrites_; // all of them, once the inline ones are too few
    std::vector<FILE_WRITE_SEGMENT> moreSegments_;
};
