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
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <vector>

constexpr uint32_t GATHER_RUNS = 4;
constexpr uint32_t GATHER_RUN_BYTES = 1u << 20;

class WriteGather {
public:
    explicit WriteGather(HANDLE file) : file_(file) {}
    ~WriteGather() { Drain(); }
    WriteGather(const WriteGather&) = delete;
    WriteGather& operator=(const WriteGather&) = delete;

    // The write of count bytes at offset, now or with its run.
    DWORD Put(uint64_t offset, const void* bytes, uint32_t count);
    // Sends every run to the file, in the order the runs began.
    DWORD Drain();
    // Whether nothing waits to be written.
    bool Empty() const;

private:
    // A run's bytes are bytes[head, size): room before head takes pieces that end where the
    // run begins.
    struct Run {
        uint64_t offset = 0; // of bytes[head]
        uint64_t began = 0;  // order of the run's first piece
        uint64_t joined = 0; // order of the run's last piece
        size_t head = 0;
        std::vector<uint8_t> bytes;
        bool Used() const { return head < bytes.size(); }
        uint64_t Size() const { return bytes.size() - head; }
        uint64_t End() const { return offset + Size(); }
        void Clear() {
            bytes.clear(); // keeps its capacity for the next run
            head = 0;
        }
        void Append(const uint8_t* p, uint32_t count) { bytes.insert(bytes.end(), p, p + count); }
        void Prepend(const uint8_t* p, uint32_t count);
    };
    DWORD Send(Run& run);

    HANDLE file_;
    uint64_t pieces_ = 0;
    Run runs_[GATHER_RUNS];
};
