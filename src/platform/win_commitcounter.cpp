// The per-file shared change counter, kept in the header of the file's lock table, and the
// look at the table's foreign locks that goes with it.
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

// Adds delta to the counter of an attached handle's table; FALSE (ERROR_NOT_SUPPORTED) when
// the handle has no table.
BOOL CounterAdd(FileObject& file, uint64_t delta, uint64_t* value) {
    std::lock_guard<std::mutex> guard(file.guard);
    if (!SettledTable(file)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const uint64_t now = TableCounterAdd(file, delta);
    if (value != nullptr) *value = now;
    return TRUE;
}

BOOL CounterAdd(HANDLE handle, uint64_t delta, uint64_t* value) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return FALSE;
    return CounterAdd(*file, delta, value);
}

BOOL RangeMayBeLocked(FileObject& file, uint64_t offset, uint64_t count) {
    std::lock_guard<std::mutex> guard(file.guard);
    // Ranges that a transfer does not check: nothing to meet.
    int64_t start, length;
    if (!file.regular || !file.checkLocks || !ClipRange(offset, count, &start, &length)) return FALSE;
    if (!SettledTable(file)) return TRUE;
    return TableForeignLockSeen(file, start, length) ? TRUE : FALSE;
}

} // namespace

struct FileChangeView {
    std::shared_ptr<FileObject> file;
};

BOOL GetFileChangeCounter(HANDLE file, uint64_t* value) {
    if (value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CounterAdd(file, 0, value);
}

BOOL AddFileChangeCounter(HANDLE file, uint64_t delta, uint64_t* value) {
    return CounterAdd(file, delta, value);
}

BOOL FileRangeMayBeLocked(HANDLE handle, uint64_t offset, uint64_t count) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return TRUE;
    return RangeMayBeLocked(*file, offset, count);
}

FileChangeView* OpenFileChangeView(HANDLE handle) {
    std::shared_ptr<FileObject> file = LookupFile(handle);
    if (!file) return nullptr;
    auto* view = new (std::nothrow) FileChangeView{std::move(file)};
    if (view == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return view;
}

void CloseFileChangeView(FileChangeView* view) {
    delete view;
}

BOOL GetViewChangeCounter(FileChangeView* view, uint64_t* value) {
    if (view == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (value == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CounterAdd(*view->file, 0, value);
}

BOOL ViewRangeMayBeLocked(FileChangeView* view, uint64_t offset, uint64_t count) {
    return view == nullptr ? TRUE : RangeMayBeLocked(*view->file, offset, count);
}
