// Test-only hooks of the platform layer: counters of system calls, and a fault point that ends
// the process in the middle of a sequence of file changes, either as a process that dies (every
// write it made stays in the system's cache) or as a machine that loses its power (the writes
// that no FlushFileBuffers made durable are lost: all, a prefix, or any subset, and a write can
// be torn at a sector or page boundary).  Production code never sets them; with no fault plan
// and no change tracking the cost is one relaxed atomic increment per call.
//
// Calls that count toward the fault point (FaultCall bits):
//   WriteFile (and WriteFileGathered, and each piece of WriteFilePieces, which is one write of
//   its own for every hook), FlushFileBuffers, SetEndOfFile, MoveFileW / MoveFileExW, DeleteFileW.
// The fault point passes right after the counted call returned (a flush after fdatasync, a
// write after its bytes reached the file), so stopping at the n-th call leaves that call done.
//
// Change tracking (power loss): while it is on, every WriteFile and SetEndOfFile of a regular
// file is recorded with the bytes it replaced, per file (by device and inode, whatever handle
// or name reached it), until FlushFileBuffers on a handle of that file makes them durable.  At
// a power-loss fault every file is taken back to its state at its last flush (or at the start
// of tracking), and then the kept changes are applied again in the order in which they were
// made: the first `keep` of them (PowerLoss), or any subset (PowerLossSubset), where a write
// may also be cut into pieces at multiples of a unit (sectors, pages) that survive each on its
// own, as a disk that writes its cache back in any order.  Directory changes (creating,
// renaming and removing files) are taken as durable.  Tracking copies the replaced bytes, so
// it is meant for test files of modest size.
//
// States and order of use in a crash test (a forked child does the work):
//   child: TrackChanges(true) first of all, so that every write the process makes is at risk
//          until its file is flushed (a power-loss plan left to start tracking by itself
//          treats what was written before it as durable); SetFaultPlan(plan); the work.
//   The child ends with plan.exitCode at the fault point; NoTearExit(plan) when the plan
//   asked for a torn write that the n-th call cannot give (not a write, or no such boundary
//   inside it), with nothing torn; NothingLostExit(plan) when a power-loss plan would lose
//   nothing (keep reaches the number of unflushed changes, or the subset keeps every piece),
//   after that state is left.  The parent loops the boundary or the kept count upward until
//   it sees those codes, or tries several seeds at each fault point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform_test {

// Added to the monotonic millisecond clock before it is truncated to 32 bits, so that tests
// can cross the wrap of GetTickCount.
void SetTickOffset(uint32_t offset);
// Makes GetSystemTimeAsFileTime return this FILETIME count (0: the real clock again).
void SetSystemTimeOverride(uint64_t fileTime);

// Kinds of calls counted by the fault point and by Calls().
enum FaultCall : uint32_t {
    FAULT_WRITE = 1u << 0,    // WriteFile, WriteFileGathered (one call, its bytes one write), a piece of WriteFilePieces
    FAULT_FLUSH = 1u << 1,    // FlushFileBuffers
    FAULT_TRUNCATE = 1u << 2, // SetEndOfFile
    FAULT_RENAME = 1u << 3,   // MoveFileW, MoveFileExW
    FAULT_UNLINK = 1u << 4,   // DeleteFileW
    FAULT_ANY_CHANGE = FAULT_WRITE | FAULT_FLUSH | FAULT_TRUNCATE | FAULT_RENAME | FAULT_UNLINK,
};

// How the process ends at its fault point.
enum class Crash : uint32_t {
    ProcessEnd,      // every write so far stays
    PowerLoss,       // unflushed changes are lost, except the first `keep` of them
    PowerLossSubset, // unflushed changes are lost, except a subset chosen by `seed` or `keep`
};

struct FaultPlan {
    uint64_t at = 0;                          // the process ends right after the at-th counted call; 0 never
    uint32_t calls = FAULT_WRITE | FAULT_FLUSH; // which calls count
    int exitCode = 86;
    Crash crash = Crash::ProcessEnd;
    uint64_t keep = 0; // PowerLoss: how many unflushed changes survive, in the order they were made;
                       // PowerLossSubset with seed 0: bit i keeps piece i (pieces past 64 are lost)
    // PowerLossSubset: the unflushed changes are cut into pieces (a truncation is one piece; a
    // write is one piece, or with pieceUnit set one piece per multiple of pieceUnit that it
    // touches) and each piece survives or not.  With a seed, a generator seeded with it draws
    // the odds of survival (a quarter, a half or three quarters) and then each piece.
    uint64_t seed = 0;
    uint32_t pieceUnit = 0;
    // When tornUnit is not 0 the at-th call must be a write: its bytes land only up to the
    // tornBoundary-th multiple of tornUnit (from 1) that lies strictly inside the written range.
    uint32_t tornUnit = 0;
    uint32_t tornBoundary = 0;
};

constexpr int NoTearExit(const FaultPlan& plan) {
    return plan.exitCode + 1;
}
constexpr int NothingLostExit(const FaultPlan& plan) {
    return plan.exitCode + 2;
}

// Arms the fault point, counting from this call on (a plan with at = 0 disarms it).  A
// power-loss plan turns change tracking on when it is off.
void SetFaultPlan(const FaultPlan& plan);

// The fault point of a process that dies: the process ends with _exit(exitCode) right after
// its k-th WriteFile or FlushFileBuffers call (counted together from this call on).  k = 0
// disables the fault point.
void SetFaultAfter(uint64_t k, int exitCode = 86);

// Turns change tracking on (with nothing recorded yet: what was written before counts as
// durable) or off (forgetting what was recorded).
void TrackChanges(bool on);
// Ends the process now as the plan's crash does (ProcessEnd: with plan.exitCode; a power loss:
// its unflushed changes lost as the plan says, with the exit codes of the fault point), as if
// the fault point had been reached after the last call: a power loss once a call returned.
[[noreturn]] void CrashNow(const FaultPlan& plan);
// The number of recorded changes not yet made durable by a flush, over all files.
uint64_t UnflushedChanges();
// Every call of the FaultCall kinds made since tracking began, with the number of unflushed
// changes right after it: where the flushes fall and how many changes a power loss there could
// drop, for a crash test that chooses its fault plans.
struct TrackedCall {
    uint32_t kind;
    uint64_t unflushed;
};
std::vector<TrackedCall> TrackedCalls();

// Number of CreateFileW attempts and of the calls of the given kinds made by this process since
// the last reset; WriteCalls and FlushCalls are Calls(FAULT_WRITE) and Calls(FAULT_FLUSH);
// ReadCalls counts ReadFile calls (reads are no fault point).
uint64_t CreateFileAttempts();
uint64_t Calls(uint32_t kinds);
uint64_t WriteCalls();
uint64_t FlushCalls();
uint64_t ReadCalls();
// The writes among WriteCalls that were copied into a mapping of their file (MapFileWrites)
// instead of going to the system.
uint64_t MappedWrites();
void ResetCounters();

// Calls `hook` with the path (as given to open(2)) in every CreateFileW that opened something,
// right after the open and before the file is examined and its share marks are taken: where a
// delete or a move by another handle can get in (nullptr: none).
void SetBeforeShareMarksHook(void (*hook)(const std::string& path));

// Removes the shared-memory object behind a named mutex (they outlive their handles), so that
// tests leave nothing behind.  True when there was one.
bool RemoveNamedMutex(const char16_t* name);
// The path of the shared-memory object behind a named mutex, so that tests can plant one.
std::string NamedMutexObjectPath(const char16_t* name);
// Stores `value` in the lock word of a mutex (0: free; otherwise the owner's thread ID) and
// wakes nobody: with 0 while a thread sleeps in a wait, the state a release leaves when the
// waiter it woke was killed before taking the mutex.  False when the handle is no mutex.
bool StoreMutexWordWithoutWake(void* mutex, uint32_t value);
// Where a file's lock-table segment keeps its mutex, so that a test can hold it from another
// process while the file's handles wait for it.
size_t LockTableMutexOffset();

} // namespace platform_test
