// The frame of a call: mutex waits, state checks and the end of a call.
#include "core/frame.h"

uint64_t MutexGuard::Wait(MetaData* record, HANDLE handle, DWORD milliseconds, const char16_t* string1,
                          const char16_t* string2) {
    // One guard holds one mutex: a second wait drops the first before it starts, and leaves
    // nothing owned if it fails.
    Release();
    if (!handle) return FormatWindowsError(record, ERROR_INVALID_HANDLE, string1, string2);
    const DWORD wait = WaitForSingleObject(handle, milliseconds);
    // An abandoned mutex, whose owner thread ended without releasing it, still passes to this
    // thread and has to be released like any other.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        mutex = handle;
        owned = true;
        return 0;
    }
    if (wait == WAIT_TIMEOUT) return FormatWindowsError(record, WAIT_TIMEOUT, string1, string2);
    const DWORD error = GetLastError();
    return FormatWindowsError(record, error == ERROR_SUCCESS ? WAIT_TIMEOUT : error, string1, string2);
}

void MutexGuard::Release() {
    // Windows lets only the owning thread release a mutex, so this must run on the thread that
    // waited. Clearing owned makes the destructor's later call harmless.
    if (owned) ReleaseMutex(mutex);
    owned = false;
    mutex = nullptr;
}

void EndFrame(CQuarnix& object, MetaData* record, Trim trim) {
    // No recovery outlives its call: the marks it took go at the latest here.
    if (!record->recoveryMarks.empty()) record->DropRecoveryMarks();
    if (trim != Trim::None) record->TrimScratchBuffers(trim == Trim::Force);
    // The object holds a copy of the tree pointer, which would go stale if the work replaced it.
    CQuarnixAccess::MirrorTables(object);
}

uint64_t CheckTransaction(MetaData* record) {
    if (!record->DatabaseOpen() || record->transactionNumber == 0)
        return FormatEngineError(record, ENGINE_NO_TRANSACTION);
    return 0;
}

uint64_t CheckOwnerThread(MetaData* record) {
    if (record->ownerThread != GetCurrentThreadId()) return FormatEngineError(record, ENGINE_OTHER_THREAD);
    return 0;
}

uint64_t CheckExclusive(MetaData* record) {
    // Number 0 (no transaction) fails here too, with this error rather than ENGINE_NO_TRANSACTION.
    if (record->transactionNumber != 1) return FormatEngineError(record, ENGINE_EXCLUSIVE_NEEDED);
    return 0;
}

uint64_t CheckLockedRange(MetaData* record) {
    if (record->memberSlotOffset == 0) return FormatEngineError(record, ENGINE_TRANSACTION_NEEDED);
    return 0;
}

uint64_t CheckNotOpen(MetaData* record) {
    if (record->DatabaseOpen()) return FormatEngineError(record, ENGINE_IN_USE);
    return 0;
}
