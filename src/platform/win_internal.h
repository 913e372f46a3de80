// Internals shared by the Windows-API implementation files: the handle table, the kernel
// objects behind handles, errno translation and path conversion.  Not part of the interface.
#pragma once

#include "platform/win_lockranges.h"
#include "platform/winapi.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winimpl {

// ---- Errors ------------------------------------------------------------------------------

// How an errno is read where the same errno means different things on Windows.
enum class ErrnoUse {
    General,   // EEXIST -> ERROR_FILE_EXISTS
    Directory, // EEXIST -> ERROR_ALREADY_EXISTS (folders, moves)
};

// Translates an errno value into a Windows error code (one table for the whole layer).
DWORD ErrorFromErrno(int error, ErrnoUse use = ErrnoUse::General);
// Sets the last error from errno and returns FALSE-like 0 for convenience.
void SetLastErrorFromErrno(int error, ErrnoUse use = ErrnoUse::General);
// For ENOENT on a path: ERROR_PATH_NOT_FOUND when the parent folder is missing (resolved
// relative to dirFd), else ERROR_FILE_NOT_FOUND; other errors go through the table.
DWORD ErrorForPath(int error, int dirFd, const std::string& path, ErrnoUse use = ErrnoUse::General);
// Socket errno values as WinSock codes (WSAECONNREFUSED for ECONNREFUSED, ...); other values
// through the table above.
DWORD WinSockErrorFromErrno(int error);
// getaddrinfo results as WinSock codes: EAI_NONAME and EAI_NODATA give WSAHOST_NOT_FOUND,
// EAI_AGAIN WSATRY_AGAIN, EAI_MEMORY ERROR_NOT_ENOUGH_MEMORY, EAI_SYSTEM the errno's code.
DWORD WinSockErrorFromResolver(int result, int error);

// ---- Paths -------------------------------------------------------------------------------

// Converts a NUL-terminated UTF-16 path to UTF-8.  Fails (false, last error set) on a null or
// empty path (ERROR_PATH_NOT_FOUND) or an unpaired surrogate (ERROR_INVALID_NAME).
bool PathToUtf8(LPCWSTR path, std::string* out);
// Same conversion for names that are not paths (no emptiness check).
bool Utf16ToUtf8(LPCWSTR text, std::string* out);
// Decodes strict UTF-8 into UTF-16; false on a malformed sequence.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);
// The components of a '/' separated path, empty ones dropped.
std::vector<std::string> SplitPath(const std::string& path);

// ---- Kernel objects and the handle table --------------------------------------------------

enum class ObjectKind { File, Directory, Mutex };

struct KernelObject {
    explicit KernelObject(ObjectKind k) : kind(k) {}
    virtual ~KernelObject() = default;
    const ObjectKind kind;
};

// Adds an object to the table; returns its handle, or nullptr (last error 8/4) on failure.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// Looks up a live handle of the given kind; sets ERROR_INVALID_HANDLE and returns null when
// the handle is not open or is of another kind.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, ObjectKind kind);
// The handle table's generation, raised by every close (and fork) before the closed object is
// released: while it stays, every handle names the object it named when it was read.
uint64_t HandleGeneration();

// A directory handle: an O_DIRECTORY descriptor, closed with the handle.
struct DirectoryObject : KernelObject {
    explicit DirectoryObject(int descriptor) : KernelObject(ObjectKind::Directory), fd(descriptor) {}
    ~DirectoryObject() override;
    const int fd;
};

struct LockSegment; // the mapped lock table of an attached handle (win_locktable.cpp)
struct MapGuard;    // a guarded mapping (win_mapguard.h)

// How a handle's byte-range locks are kept: not yet settled (no lock or checked transfer
// yet), in the kernel (OFD locks), in the file's shared lock table, or nowhere because the
// file's other handles use a table this handle cannot attach to (its transfers and locks are
// refused until it can).
enum class LockRegime : uint8_t { Unsettled, Kernel, Table, Refused };

// A file handle: its own descriptor (its own open file description, which carries its
// byte-range and share-mode locks), its access rights and its file pointer.
struct FileObject : KernelObject {
    FileObject(int descriptor, bool read, bool write, bool writableFd, bool regularFile)
        : KernelObject(ObjectKind::File), fd(descriptor), canRead(read), canWrite(write),
          exclusiveLocks(writableFd), regular(regularFile) {}
    ~FileObject() override;
    const int fd;
    const bool canRead;
    const bool canWrite;
    // The descriptor is writable, so LockFile takes kernel write locks; a read-only
    // descriptor takes read locks and checks for foreign ones afterwards.
    const bool exclusiveLocks;
    const bool regular;
    // Serialises the handle's transfers, pointer moves and lock changes, so that two threads
    // reading through one pointer never read the same bytes and a transfer sees a fixed set
    // of the handle's own locks.
    std::mutex guard;
    int64_t position = 0;            // guarded
    // Transfers look for foreign locks (SetFileLockCheck switches it off while the caller
    // knows that no other handle can lock the file).
    bool checkLocks = true; // guarded
    // The handle's own locks as the caller gave them, ordered by offset so that a lock, an
    // unlock and the check of a transfer cost O(log N) in the locks held.  Locks of nonzero
    // length never overlap one another, so each is found by its offset; zero-length locks
    // conflict with nothing and are only counted per offset.  An attached handle's locks that
    // lie wholly before the reserved bytes are not here: its records in the lock table are
    // the whole of them (TableKeepsAlone, win_file.cpp).
    LockRanges ranges; // guarded: offset -> length (nonzero)
    std::map<uint64_t, uint32_t> emptyRanges; // guarded: offset -> zero-length locks there
    struct Span {
        int64_t start;
        int64_t length;
    };
    std::vector<Span> parts; // guarded: the pieces of a transfer guarded by temporary locks
    LockRegime regime = LockRegime::Unsettled; // guarded
    LockSegment* segment = nullptr;         // guarded: set in the Table regime, owned
    // Writes through a shared mapping of the file (MapFileWrites, platform/lockcheck.h), all
    // guarded: writes that lie wholly at or past mapFrom and inside the file's known extent
    // are copied into the mapping instead of a pwrite.  mapKnown is a size the file had while
    // the lock table's shrink sequence showed mapSeen (odd: nothing known), so the file is at
    // least that long while the sequence still shows it (win_locktable.h).
    bool mapWrites = false;
    uint64_t mapFrom = 0;
    char* map = nullptr; // the mapping of [0, mapBytes), or null
    uint64_t mapBytes = 0;
    uint64_t mapKnown = 0;
    uint64_t mapSeen = 1;
    // The mapping's guard (win_mapguard.h) and its cut flag: raised when a copy met a page that
    // the file lost under the mapping (cut by its path, not through a handle), which the copy
    // then made into private zero pages.
    MapGuard* mapGuard = nullptr;
    std::atomic<bool> mapCut{false};
};

// In a forked child, closes the child's copies of an inherited handle's descriptors (its
// open file descriptions stay the parent's); the object is never used there.
void ForgetInChild(FileObject& file);

// Looks up a live file handle (ERROR_INVALID_HANDLE otherwise).
std::shared_ptr<FileObject> LookupFile(HANDLE handle);
// Moves count bytes at offset (a read ends early only at the end of the file) with the handle's
// guard held by the caller: refused with ERROR_LOCK_VIOLATION, moving nothing, when another
// handle locked part of the range (reads are not stopped by locks beyond the end of the file);
// no other handle can lock the range while the bytes move.  False with the last error set;
// *done receives the bytes moved.
// The bytes of a gathered write (WriteFileGathered): the segments one after another, count bytes
// in all; the buffer of such a transfer is not used.
// writes: the counted writes that the transfer stands for (pieces of WriteFilePieces that
// follow one another in the file go as one transfer).
struct GatherSource {
    const FILE_WRITE_SEGMENT* segments;
    DWORD count;
    DWORD writes = 1;
};
bool TransferAt(FileObject& file, char* buffer, DWORD count, int64_t offset, bool isRead, DWORD* done,
                const GatherSource* gather = nullptr);
// Clips a transfer or lock range to the bytes below the reserved area (reservedBase, which
// user locks never reach); false when nothing is left.
bool ClipRange(uint64_t offset, uint64_t length, int64_t* start, int64_t* clippedLength);

// The rules of CreateSharedFileW (platform/sharedfile.h) for one open: the status of the
// store's reference file, when there is one.
struct SharedFileRules {
    bool referenced = false;
    struct ::stat reference {};
};

// Opens (or creates) a file relative to dirFd (AT_FDCWD for ordinary paths) with the full
// semantics of CreateFileW: dispositions, access checks, share modes, regular files only when
// regularOnly.  extraOpenFlags is or-ed into every open(2) (O_NOFOLLOW for confined opens).
// With shared rules, a file it creates takes the reference's mode and group, and an existing
// one that the reference does not vouch for is refused (ERROR_ACCESS_DENIED) before anything
// is done to it.
HANDLE OpenFileAt(int dirFd, const std::string& path, DWORD access, DWORD shareMode, DWORD disposition,
                  DWORD flagsAndAttributes, int extraOpenFlags, bool regularOnly,
                  const SharedFileRules* shared = nullptr);

// Windows file times (100 ns units since 1601-01-01 UTC) from and to POSIX times.
FILETIME FileTimeFromTimespec(const struct timespec& time);
bool TimespecFromFileTime(const FILETIME& time, struct timespec* out);

// Test hooks (win_testhooks.cpp, see platform/testhooks.h), called by the public entry points.
void CountCreateFileAttempt();
// Counts a ReadFile call (platform_test::ReadCalls).
void CountRead();
// Counts writes copied into a mapping (platform_test::MappedWrites).
void CountMappedWrite(uint64_t writes = 1);
// Between the open(2) of a file and its examination (fstat) and share marks (the hook of a
// test, if any).
void AfterOpenBeforeShareMarks(const std::string& path);
// Counts a call of one platform_test::FaultCall kind once it is done, and passes the fault point.
void CountCall(uint32_t kind);
// Counts n calls of one kind as n CountCall would, in one step while neither the changes are
// tracked nor the fault point counts calls of the kind.
void CountCalls(uint32_t kind, uint64_t n);
// Before a write of count bytes at offset through the descriptor: records it while changes
// are tracked, and returns how many bytes are to be written (fewer when the fault plan tears
// this write).
DWORD BeforeWrite(int fd, int64_t offset, const void* data, DWORD count);
// Whether writes are watched (changes tracked, or a fault point armed for writes): a gathered
// write then goes as one WriteFile of its joined bytes, which the hooks see whole.
bool WritesWatched();
// Before the descriptor's file is cut or extended to size.
void BeforeTruncate(int fd, int64_t size);
// After a successful flush of the descriptor's file: its recorded changes are durable.
void Flushed(int fd);

} // namespace winimpl
