// The per-file shared change and state counters, kept in the header of the file's lock table,
// and the look at the table's foreign locks that goes with them.
#include "platform/commitcounter.h"
#include "platform/win_internal.h"
#include "platform/win_locktable.h"

#include <new>

using namespace winimpl;

namespace {

// Whether the file keeps its locks in its lock table, its regime settled first (guard held).
bool SettledTable(FileObject& file) {
    if (file.regular && file.regime == LockRegime::Unsettled) Admitted(file); // joins an attached file
    return file.regime == LockRegime::Table;
}

// The answer of a counter whose table was cut under its mapping.
BOOL CutOff() {
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
}

// Adds delta to the counter of an attached handle's table; FALSE (ERROR_NOT_SUPPORTED) when
// the handle has no table.
BOOL CounterAddHeld(FileObject& file, uint64_t delta, uint64_t* value) {
    if (!SettledTable(file)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    uint64_t now = 0;
    if (!TableCounterAdd(file, delta, &now)) return CutOff();
    if (value != nullptr) *value = now;
    return TRUE;
}

BOOL CounterAdd(FileObject& file, uint64_t delta, uint64_t* value) {
    std::lock_guard<std::mutex> guard(file.guard);
    return CounterAddHeld(file, delta, value);
}

BOOL CounterAdd(HANDLE handle, uint64_t delta, uint64_t* value) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    return CounterAdd(*file, delta, value);
}

// The same for the state counter.
BOOL StateCounterAdd(HANDLE handle, uint64_t delta, uint64_t* value) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    if (!SettledTable(*file)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    uint64_t now = 0;
    if (!TableStateCounterAdd(*file, delta, &now)) return CutOff();
    if (value != nullptr) *value = now;
    return TRUE;
}

// Guard held.
BOOL RangeMayBeLockedHeld(FileObject& file, uint64_t offset, uint64_t count) {
    // Ranges that a transfer does not check: nothing to meet.
    int64_t start, length;
    if (!file.regular || !file.checkLocks || !ClipRange(offset, count, &start, &length)) return FALSE;
    if (!SettledTable(file)) return TRUE;
    return TableForeignLockSeen(file, start, length) ? TRUE : FALSE;
}

BOOL RangeMayBeLocked(FileObject& file, uint64_t offset, uint64_t count) {
    std::lock_guard<std::mutex> guard(file.guard);
    return RangeMayBeLockedHeld(file, offset, count);
}

} // namespace

struct FileChangeView {
    HANDLE handle;
    uint64_t generation; // of the handle table when `file` was the handle's object
    FileObject* file;    // null: not known (looked up at the next call)
    // The file's lock table once a call under the guard found the handle keeping its locks
    // there, which it does until it is closed: the counter's additions then take no guard.
    SegmentSight segment;
};

namespace {

// The view's file: the one remembered while no handle was closed since it was looked up, else
// the handle's object now (held in *held for the call).  Null when the handle names no file.
FileObject* ViewFile(FileChangeView& view, std::shared_ptr<FileObject>* held) {
    const uint64_t generation = HandleGeneration();
    if (view.file != nullptr && view.generation == generation) return view.file;
    *held = LookupFile(view.handle);
    // Remembered only when found: a free slot is filled again without a new generation.
    view.file = held->get();
    view.generation = generation;
    view.segment = SegmentSight{};
    return view.file;
}

// The answer of an unguarded addition, or -1 when it needs the guard.
int UnguardedAnswer(UnguardedCount count) {
    switch (count) {
    case UnguardedCount::DONE: return TRUE;
    case UnguardedCount::CUT: return CutOff();
    case UnguardedCount::NEEDS_GUARD: break;
    }
    return -1;
}

// ViewCounterAdd when the view may not know its file or lock table (trySegment: it has not
// tried the lock table yet), out of line: the usual way stays a few instructions.
[[gnu::noinline]] BOOL ViewCounterAddLooked(FileChangeView& view, uint64_t delta, uint64_t* value, bool trySegment) {
    std::shared_ptr<FileObject> held;
    FileObject* file = ViewFile(view, &held);
    if (file == nullptr) return FALSE;
    if (trySegment && view.segment.segment != nullptr) {
        const int answer = UnguardedAnswer(SegmentCounterAdd(view.segment, delta, value));
        if (answer >= 0) return answer;
    }
    std::lock_guard<std::mutex> guard(file->guard);
    const BOOL added = CounterAddHeld(*file, delta, value);
    view.segment = TableSegmentOf(*file);
    return added;
}

// CounterAdd of the view's file: without the guard once the view knows its lock table, and
// without a look at the handle while no handle was closed since it learnt the file.
BOOL ViewCounterAdd(FileChangeView& view, uint64_t delta, uint64_t* value) {
    if (view.file != nullptr && view.segment.segment != nullptr && view.generation == HandleGeneration()) {
        const int answer = UnguardedAnswer(SegmentCounterAdd(view.segment, delta, value));
        return answer >= 0 ? answer : ViewCounterAddLooked(view, delta, value, false);
    }
    return ViewCounterAddLooked(view, delta, value, true);
}

// A view and a place for the counter: else the last error says which is missing.
bool ViewArgumentsSound(const FileChangeView* view, const uint64_t* value) {
    if (view == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

namespace {

// A read of a counter: an addition of 0, into a place that must be given.
template <class Add> BOOL ReadCounter(HANDLE file, uint64_t* value, Add add) {
    if (value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return add(file, 0, value);
}

} // namespace

BOOL GetFileChangeCounter(HANDLE file, uint64_t* value) {
    return ReadCounter(file, value, [](HANDLE h, uint64_t d, uint64_t* v) { return CounterAdd(h, d, v); });
}

BOOL AddFileChangeCounter(HANDLE file, uint64_t delta, uint64_t* value) {
    return CounterAdd(file, delta, value);
}

BOOL GetFileStateCounter(HANDLE file, uint64_t* value) {
    return ReadCounter(file, value, StateCounterAdd);
}

BOOL AddFileStateCounter(HANDLE file, uint64_t delta, uint64_t* value) {
    return StateCounterAdd(file, delta, value);
}

BOOL FileRangeMayBeLocked(HANDLE handle, uint64_t offset, uint64_t count) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return TRUE;
    return RangeMayBeLocked(*file, offset, count);
}

FileChangeView* OpenFileChangeView(HANDLE handle) {
    auto* view = new (std::nothrow) FileChangeView{handle, 0, nullptr, SegmentSight{}};
    if (view == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return view;
}

void CloseFileChangeView(FileChangeView* view) {
    delete view;
}

BOOL GetViewChangeCounter(FileChangeView* view, uint64_t* value) {
    if (!ViewArgumentsSound(view, value)) return FALSE;
    return ViewCounterAdd(*view, 0, value);
}

BOOL AddViewChangeCounter(FileChangeView* view, uint64_t delta, uint64_t* value) {
    if (view == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ViewCounterAdd(*view, delta, value);
}

BOOL ViewRangeMayBeLocked(FileChangeView* view, uint64_t offset, uint64_t count) {
    if (view == nullptr) return TRUE;
    std::shared_ptr<FileObject> held;
    FileObject* file = ViewFile(*view, &held);
    return file != nullptr ? RangeMayBeLocked(*file, offset, count) : TRUE;
}

BOOL ViewLockAndCounter(FileChangeView* view, uint64_t offset, uint64_t count, BOOL* mayBeLocked, uint64_t* value) {
    *mayBeLocked = TRUE;
    if (!ViewArgumentsSound(view, value)) return FALSE;
    std::shared_ptr<FileObject> held;
    FileObject* file = ViewFile(*view, &held);
    if (file == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(file->guard);
    *mayBeLocked = RangeMayBeLockedHeld(*file, offset, count);
    const BOOL read = CounterAddHeld(*file, 0, value);
    view->segment = TableSegmentOf(*file);
    return read;
}
