// The frame that every exported method of CQuarnix runs around its work:
//
//   return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
//       if (uint64_t r = CheckTransaction(md)) return r;        // state checks, in the
//       if (!argument) return FormatEngineError(md, ENGINE_INVALID_RANGE);         // method's own order
//       MutexGuard guard;
//       if (uint64_t r = guard.Wait(md, md->databaseMutex, 600000)) return r;
//       ControlFileHeader header;
//       if (uint64_t r = SyncControlFile(md, &header)) return r;
//       ... the work ...
//       return 0;                                               // guard releases the mutex
//   });
//
// RunFrame answers UNCLASSIFIED when the object has no record, frees the previous error
// text, runs the work, turns an allocation failure into ERROR_NOT_ENOUGH_MEMORY (8) (and any
// other exception into UNCLASSIFIED), trims the scratch buffers as asked and refreshes the
// object's mirror of the open-table tree.  No exception leaves it.
#pragma once

#include "core/metadata.h"
#include "core/quarnix_export.h"
#include "core/result.h"

#include <cstdint>
#include <new>

// Reaches the two fields of a CQuarnix object.
struct CQuarnixAccess {
    static MetaData* Record(const CQuarnix& object) { return static_cast<MetaData*>(object.metaData); }
    // Points the object at a record (or none) and refreshes its mirror of the table tree.
    static void SetRecord(CQuarnix& object, MetaData* record) {
        object.metaData = record;
        object.openTables = record ? static_cast<void*>(record->openTables) : nullptr;
    }
    static void* MirroredTables(const CQuarnix& object) { return object.openTables; }
    static void MirrorTables(CQuarnix& object) { SetRecord(object, Record(object)); }
};

// Scope guard of one wait on a named mutex: releases the mutex at scope exit (also when an
// exception leaves the scope) when the wait succeeded.
class MutexGuard {
public:
    MutexGuard() = default;
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { Release(); }

    // Waits at most milliseconds (INFINITE: without limit).  WAIT_OBJECT_0 and WAIT_ABANDONED
    // own the mutex: 0.  A null handle is ERROR_INVALID_HANDLE (6), a time-out WAIT_TIMEOUT
    // (258), a failed wait the thread's last error (WAIT_TIMEOUT when that is 0); the message
    // names string1 and string2.
    uint64_t Wait(MetaData* record, HANDLE mutex, DWORD milliseconds, const char16_t* string1 = nullptr,
                  const char16_t* string2 = nullptr);
    // Releases the mutex now when this guard owns it.
    void Release();
    bool Owned() const { return owned; }

    HANDLE mutex = nullptr;
    bool owned = false;
};

// Trimming of the scratch buffers after the work.
enum class Trim { None, Normal, Force };
// Whether the frame frees the previous error text before the work (CloseDatabase frees it as
// its last step instead).
enum class ErrorText { Free, Keep };

// Ends a frame: trims the record's scratch buffers and refreshes the object's table mirror.
void EndFrame(CQuarnix& object, MetaData* record, Trim trim);

template <typename Work>
uint64_t RunFrame(CQuarnix& object, Trim trim, Work&& work, ErrorText errorText = ErrorText::Free) {
    MetaData* record = CQuarnixAccess::Record(object);
    if (!record) return EngineResult(ENGINE_UNCLASSIFIED);
    if (errorText == ErrorText::Free) record->FreeErrorText();
    uint64_t result;
    try {
        result = work(record);
    } catch (const std::bad_alloc&) {
        result = FormatWindowsError(record, ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        result = FormatEngineError(record, ENGINE_UNCLASSIFIED);
    }
    EndFrame(object, record, trim);
    return result;
}

// State checks of the frame; each returns 0 or the failure's result word with its message.
uint64_t CheckTransaction(MetaData* record); // no open database or no transaction: NO_TRANSACTION
uint64_t CheckOwnerThread(MetaData* record); // a thread other than the transaction's: OTHER_THREAD
uint64_t CheckExclusive(MetaData* record);   // not an exclusive transaction: EXCLUSIVE_NEEDED
uint64_t CheckLockedRange(MetaData* record); // the transaction holds no locked range: TRANSACTION_NEEDED
uint64_t CheckNotOpen(MetaData* record);     // a database is open on this object already: DATABASE_IN_USE
