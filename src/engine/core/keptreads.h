// Bytes of a table's files kept across engine calls.
//
// Every call reads the table-file header, the memory-file header, B+Tree pages, object-ID
// entries and records again.  While nothing can have changed them, the reads of a file handle
// that is kept (armed) are answered from what an earlier read of the same handle gave: the
// reader receives exactly the bytes a read of the file would give, and the file position moves
// as the read would move it (owed: see Position below).  Whether nothing can have changed them is
// decided per handle:
//
//   ALONE    the database is held exclusively by this record's transaction (MetaData::
//            holdsFilesAlone): no other process reads or writes the table's files or holds a
//            lock on them, so the bytes stay valid until this process writes them.  The
//            writes of its other handles of a file are seen by the file's counter where the
//            file has one (then looked at as for COUNTED, without the look at foreign locks);
//            a handle whose file has none keeps nothing across a counted change;
//   COUNTED  other processes may change the files: the file's own change counter (platform/
//            commitcounter.h) must show no change under way and the value seen when the bytes
//            were kept.  Every write of a table, index or memory file moves it (object stamps
//            and other transactions' pending records and trees change the files at any time),
//            and the table file's counter is also raised by every commit, apply, replay, schema
//            change and rebuild before it changes the files (odd) and after (even).  A handle
//            whose counter cannot be read keeps nothing.  Another handle's lock fails a read
//            over the locked bytes (ERROR_LOCK_VIOLATION (33)) while the counter stays put:
//            before kept bytes are given, the platform's lock table is asked (without a system
//            call, FileRangeMayBeLocked) whether another handle may hold a lock over them, and
//            if so the read goes to the file (not asked for a handle whose transfers check no
//            locks: the index and memory files').  A table-file handle whose writes are not counted
//            keeps no read over a lock word of its object-ID table, whose place the table-file
//            header gives (SetKeptLockArea).
//
// Counted writes: every write or change of the end through a handle marked by CountWritesOf
// (every handle of a table or memory file, core/dbfiles.cpp), by any process and in any kind of
// transaction, moves the file's counter by KEPT_WRITING + 2 before and by 2 - KEPT_WRITING
// after.  The counter's bits from KEPT_WRITING up count the writes under way and its low bits
// move with every write; a COUNTED handle keeps bytes only while the count of writes under way
// is 0, the counter even and where it was.  This holds whether writers exclude each other or
// not, and leaves the odd/even steps of the table file's counted changes as they are.  A writer
// that died inside its write leaves the count above 0 until the platform takes its writes back
// (KEPT_WRITING is the platform's FILE_COUNTER_WRITE, whose writes go with their handle), at the
// next look at the counter by another handle: its low bits have moved, so nothing kept before
// is taken for valid.
//
// Own changes: every write through a kept handle brings the kept bytes that it overlaps in step
// (a failed one drops them), and a change of the end drops what the handle keeps from the new
// end on (the bytes before it stay as they were) and keeps the new size (a failed one drops the
// size it knew).  Neither looks at the counter, which the handle's own write group (core/fileio.h)
// leaves odd until its end: the end of the counted write decides.  A
// counted write through a COUNTED handle keeps the rest valid when nothing else moved the
// counter from the value the handle had seen to the end of the write.  The engine's counted
// change sections (BeginFileChange, EndFileChange) reach one of two ways:
//   EVERY_HANDLE  a change that may write through other handles of the files than the table's
//                 own (a rebuild, a recovery, a replay, a schema change, a repair): everything
//                 kept by every handle of the process is dropped at its begin and end, so that
//                 the change works from the files as they are and no such write is hidden;
//   OWN_HANDLES   a commit, which writes only through the table's own handles: nothing is
//                 dropped.  The table file's own handle keeps what it keeps through the
//                 counter's odd and even steps when nothing else moved the counter since it
//                 looked (an own change: while it runs, the odd value it set is taken as
//                 settled for that handle alone), and its writes, like every write, keep its
//                 bytes in step.  Every other handle, of this process or another, sees the
//                 change as any counted change: by the counters, which the steps and the
//                 writes move (an ALONE handle whose file has no counter drops what it keeps
//                 at every counted change).
//
// Position: a read given from kept bytes makes no system call, also none to move the file
// position: the handle owes the position the read would have left.  Every transfer at the
// current position (core/fileio.h) first moves the file position there (SettleKeptPosition),
// a seek forgets it (ForgetKeptPosition, SeekFile in core/dbfiles.cpp), and forgetting or
// re-arming the handle moves it there.  The engine moves a file position only through those.
//
// Layout: whole aligned 4 KiB blocks in a hash by block number (what the block reads of an
// armed handle bring, core/dbfiles.cpp, and aligned reads of whole blocks), other reads in an
// ordered map by offset, looked up by their nearest predecessor (entries may overlap).  A read
// is given from the blocks when they hold it whole (up to eight adjacent ones).
//
// Lifetime: a handle is armed when a manager is attached to its table (core/lockchecks.h) and
// forgotten before it is closed or when its table stops keeping it.  An armed handle looks at
// its counter and at foreign locks through views of its files (platform/commitcounter.h) opened
// when it is armed and closed when it is forgotten or armed anew, so that no read looks the
// handles up.  Memory: at most
// KEPT_READ_BYTES per handle; beyond that everything kept by the handle is dropped.
//
// Thread safety: one process-wide registry under a short lock (core/shortlock.h), whose recent
// look-ups it remembers; an atomic count of armed handles keeps the reads of a process that
// keeps nothing free of the lookup.  Arming a handle again in
// the same way (every call's manager set-up does) is answered from a per-thread memo of the
// handles it armed, valid while no handle of the process was armed or forgotten since.
#pragma once

#include "platform/overlapped.h"
#include "platform/winapi.h"

#include <cstdint>

constexpr uint64_t KEPT_READ_BYTES = uint64_t{64} << 20;
// The unit of the writes under way in a counted file's counter.
constexpr uint64_t KEPT_WRITING = uint64_t{1} << 40;

enum class KeptMode : uint8_t { OFF, ALONE, COUNTED };

// Arms the handle in mode (OFF forgets it); counterFile is the file whose counter validates a
// COUNTED handle (the engine gives the handle itself).  locksChecked: the handle's transfers
// check other handles' locks (platform/lockcheck.h); a COUNTED handle whose transfers check
// none gives kept bytes without the look at the lock table, as its reads never fail over a
// lock.  Re-arming in the same mode keeps what is kept.
void ArmKeptReads(HANDLE file, KeptMode mode, HANDLE counterFile, bool locksChecked = true);
// Whether this thread armed the handle COUNTED by its own counter and no handle of the process
// was armed or forgotten since: its counter was readable then and stays so (a file's lock table
// stays with its handle until it is closed), so arming it again needs no look at the counter.
bool KeptArmedCounted(HANDLE file);
// Raised by every change of which handles of the process are armed and how (arming anew,
// forgetting, a change of the lock look, a change of the tests' counter): while it stays, every
// handle is armed as it was.
uint64_t KeptArmGeneration();
// Forgets the handle and everything it kept (before it is closed or replaced); it no longer
// counts its writes.
void ForgetKeptReads(HANDLE file);
// Marks a handle whose writes move its file's counter (see above), until it is
// forgotten.
void CountWritesOf(HANDLE file);
// A write (or change of the end) of a marked handle: BeginCountedWrite before it, returning
// the token for EndCountedWrite after it, whether it succeeded or not.  Unmarked: nothing.
struct CountedWrite {
    bool counted = false;
    uint64_t before = 0; // the counter before the write began
};
CountedWrite BeginCountedWrite(HANDLE file);
void EndCountedWrite(HANDLE file, const CountedWrite& write);
// The same steps around one write, each in one look at the registry: BeginKeptWrite forgets a
// position the handle owes (forgetPosition: a positioned write, which sets the position) and
// begins the counted write (count: not a write of a group that began it already);
// EndKeptWrite brings what the handle keeps in step with the write of count bytes at `at`
// (PatchKeptWrite when it succeeded, else NoteKeptWrite of its range, or of everything when
// `at` is unknown, -1) and then ends the counted write.
CountedWrite BeginKeptWrite(HANDLE file, bool forgetPosition, bool count);
void EndKeptWrite(HANDLE file, int64_t at, const void* bytes, uint64_t count, bool succeeded,
                  const CountedWrite& write);
// EndKeptWrite of a gathered write of count segments, one after another from `at`, in one look
// at the registry.
void EndKeptGatherWrite(HANDLE file, int64_t at, const FILE_WRITE_SEGMENT* segments, uint32_t count, bool succeeded,
                        const CountedWrite& write);
// EndKeptWrite of the pieces of one positioned write of many (WriteFilePiecesAt, core/fileio.h),
// in one look at the registry: the first `written` of the count pieces were written, the next
// one (when there is one) failed.
void EndKeptPiecesWrite(HANDLE file, const FILE_WRITE_PIECE* pieces, uint32_t count, uint32_t written,
                        const CountedWrite& write);
// The kept mode of the handle (OFF when it is not armed).
KeptMode KeptReadMode(HANDLE file);

// A COUNTED table file: its object-ID table from `begin` (the entry of ID 1) to `end`; 12-byte
// entries whose bytes 8 to 11 are the lock word.  Until it is given only the bytes below
// `begin` of the first arming are kept.
void SetKeptLockArea(HANDLE file, uint64_t begin, uint64_t end);

// Whether a read of count bytes at offset may come with the aligned blocks [start, start +
// span) around it (core/dbfiles.cpp): the handle is armed; a COUNTED one is valid as the look
// of FindKeptRead just before left it (it can keep what it reads now), its read covers no lock
// word nor the table file's header, and no other handle may hold a lock over the blocks (whose read would fail where the
// bytes asked for are free).  The blocks are kept whole, lock words included; a read over a
// lock word is never given from them.
bool KeepsBlocksOf(HANDLE file, uint64_t offset, uint32_t count, uint64_t start, uint32_t span);

// The table file's change counter (platform/commitcounter.h); false when it has none.
bool ReadChangeCounter(HANDLE tableFile, uint64_t* value);
// The same through a view of the file (platform/commitcounter.h), which needs no look-up of
// the handle: ReadChangeCounter(file) when the view is null or the tests replaced the counter.
struct FileChangeView;
bool ReadChangeCounter(FileChangeView* view, HANDLE file, uint64_t* value);

// Whether any handle of the process is armed (a lock-free test), and whether kept reads are
// used at all (engine_test::SetKeptReadsEnabled).
bool KeptReadsArmed();
bool KeptReadsEnabled();

// The read cache steps of the engine's positioned transfers (core/dbfiles.cpp).
// True when count bytes at offset are kept; they are then copied into buffer and the handle
// owes the position behind them.  With done, also a read that runs past the kept end of the
// file finds the bytes up to it (*done of them).
bool FindKeptRead(HANDLE file, uint64_t offset, void* buffer, uint32_t count, DWORD* done = nullptr);
// Moves the file position to the one the handle owes, if any (before a transfer at the current
// position), or forgets an owed position (before a seek).
void SettleKeptPosition(HANDLE file);
void ForgetKeptPosition(HANDLE file);
// Leaves the handle owing the file position `position` (as a read given from kept bytes does):
// false when the handle is not armed, whose position the caller then moves itself.
bool OweKeptPosition(HANDLE file, uint64_t position);
// A hint: asks the processor for the lines of count bytes at offset, as far as the kept block
// that holds offset reaches, when the handle keeps that block.  A caller that knows where it
// will read soon lets those lines arrive while it does other work (a read in no order of the
// file meets them cold).  Checks nothing, copies nothing and changes nothing: the read itself
// decides whether the kept bytes are valid.
void PrefetchKeptRead(HANDLE file, uint64_t offset, uint32_t count);
// Keeps count bytes at offset that a read that began after the last FindKeptRead gave.
void KeepRead(HANDLE file, uint64_t offset, const void* bytes, uint32_t count);
// Keeps count bytes that a write through the handle just put at offset, joined to the kept
// bytes before them in their aligned block (nothing when those are not kept).  Like the patch
// of a write, it needs no look at the counter (which is odd inside the handle's own write group):
// it keeps only while what the handle keeps is in step with its own changes, and the end of the
// write's counted change decides whether all of it stays valid.
void KeepOwnWrite(HANDLE file, uint64_t offset, const void* bytes, uint32_t count);
// A cut of the file to size through the handle that succeeded (before its counted write ends):
// what is kept from size on is dropped, the kept bytes before it in their block stay, and the
// size is kept, all without a look at the counter (as KeepOwnWrite).
void NoteKeptCut(HANDLE file, uint64_t size);
// A write of count bytes at offset through the handle that may have failed, or a change of
// the end (count ~0): what it overlaps is dropped.
void NoteKeptWrite(HANDLE file, uint64_t offset, uint64_t count);
// A write of count bytes at offset through the handle that succeeded: what it overlaps is
// brought in step with the bytes written, and a kept size grows to its end.
void PatchKeptWrite(HANDLE file, uint64_t offset, const void* bytes, uint64_t count);
// The kept file size, and keeping one just read.
bool FindKeptSize(HANDLE file, uint64_t* size);
void KeepSize(HANDLE file, uint64_t size);

// A change of a table's files by one of the counted operations: raises the table file's
// counter to odd before and to even after; one that reaches EVERY_HANDLE also drops everything
// kept in the process at both steps (see Own changes above).
enum class FileChangeReach : uint8_t { EVERY_HANDLE, OWN_HANDLES };
void BeginFileChange(HANDLE tableFile, FileChangeReach reach = FileChangeReach::EVERY_HANDLE);
void EndFileChange(HANDLE tableFile, FileChangeReach reach = FileChangeReach::EVERY_HANDLE);
// Scoped form of the two.
class FileChangeSection {
public:
    explicit FileChangeSection(HANDLE tableFile, FileChangeReach reach = FileChangeReach::EVERY_HANDLE)
        : file_(tableFile), reach_(reach) {
        BeginFileChange(file_, reach_);
    }
    ~FileChangeSection() { EndFileChange(file_, reach_); }
    FileChangeSection(const FileChangeSection&) = delete;
    FileChangeSection& operator=(const FileChangeSection&) = delete;

private:
    HANDLE file_;
    FileChangeReach reach_;
};

namespace engine_test {
// Whether reads are answered from what is kept (on at start).  Off, every read goes to the file
// and nothing more is kept, while writes still drop what they overlap: the tests compare a read
// from what is kept with a fresh one.
void SetKeptReadsEnabled(bool enabled);
// Replaces the platform's change counter (null: back to it), so that the tests run shared
// transactions with a counter that their processes share.
using ChangeCounterGet = BOOL (*)(HANDLE, uint64_t*);
using ChangeCounterAdd = BOOL (*)(HANDLE, uint64_t, uint64_t*);
void SetChangeCounter(ChangeCounterGet get, ChangeCounterAdd add);
// Replaces the platform's look at other handles' locks (null: back to it), for handles that are
// no files.
using ForeignLockProbe = BOOL (*)(HANDLE, uint64_t, uint64_t);
void SetForeignLockProbe(ForeignLockProbe probe);
} // namespace engine_test
