// File and named-mutex helpers over the platform layer: one error contract, 1 GiB transfer
// pieces, bounded retries and the global mutex naming rule.
#include "shared/fileutil.h"

#include <atomic>
#include <new>
#include <string>

namespace {

// Largest single transfer; tests lower it.
std::atomic<uint64_t> pieceSize{0x40000000};

// The result of a transfer that did not move everything: a call that succeeded moved fewer
// bytes than asked (38); a failed call gives its last error, with 0 - and where asked, 87 -
// reported as 38.
DWORD ShortTransfer(BOOL succeeded, bool invalidParameterIsEof = false) {
    // The last error is not read after a successful call, because it may be left over from an
    // earlier one.
    if (succeeded) return ERROR_HANDLE_EOF;
    // Has to be read before any other API call can overwrite it, so callers come here straight
    // after the failed transfer.
    DWORD error = GetLastError();
    return error == 0 || (invalidParameterIsEof && error == ERROR_INVALID_PARAMETER) ? ERROR_HANDLE_EOF
                                                                                     : error;
}

// The new end of file is set at the current position; a section of the file that is still
// mapped (typically by another process) is waited out briefly.
DWORD SetEndWithRetries(HANDLE handle) {
    // Six attempts with five pauses of 2 ms between them. Any other error is returned at once.
    for (int attempt = 1;; ++attempt) {
        if (SetEndOfFile(handle)) return ERROR_SUCCESS;
        DWORD error = GetLastError();
        if (error != ERROR_USER_MAPPED_FILE || attempt == 6) return error;
        Sleep(2);
    }
}

// "Global\" + name with every backslash and slash turned into an underscore.
std::u16string GlobalMutexName(const char16_t* name) {
    // The separator in the prefix stays, since the replacement covers just the name: C:\data/a
    // becomes Global\C:_data_a.
    std::u16string result = u"Global\\";
    for (const char16_t* p = name; *p != 0; ++p) result.push_back(*p == u'\\' || *p == u'/' ? u'_' : *p);
    return result;
}

// CreateMutexW also returns a handle when the mutex already exists. Success is judged by the
// handle alone, so opening an existing mutex counts as success too.
DWORD CreateNamedMutex(const std::u16string& name, HANDLE* handle) {
    *handle = CreateMutexW(nullptr, FALSE, name.c_str());
    return *handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

} // namespace

// Turns the BOOL result into an error code, the pattern the thin wrappers below repeat.
DWORD HandleClose(HANDLE handle) {
    return CloseHandle(handle) ? ERROR_SUCCESS : GetLastError();
}

DWORD FileOpen(const char16_t* path, DWORD disposition, DWORD flags, HANDLE* handle) {
    // Flag bit 1 asks for world access; new files get mode 0666 minus the umask either way.
    const DWORD access = GENERIC_READ | ((flags & 1) != 0 ? GENERIC_WRITE : 0);
    // A sharing violation is tried up to ten times, giving up the rest of the time slice in
    // between. The last attempt returns its error without another pause.
    for (int attempt = 1;; ++attempt) {
        *handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
        if (*handle != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
        DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION || attempt == 10) return error;
        Sleep(0);
    }
}

DWORD FileRead(HANDLE handle, void* buffer, DWORD count, DWORD* countRead) {
    // With a count pointer a partial read is a success and the caller looks at the count; 0 bytes
    // read is reported as 38.
    if (countRead != nullptr) {
        *countRead = 0;
        if (!ReadFile(handle, buffer, count, countRead, nullptr)) return ShortTransfer(FALSE);
        return *countRead != 0 ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
    }
    // Without a count pointer the caller could not notice a partial read, so anything but the full
    // count is an error.
    DWORD done = 0;
    BOOL ok = ReadFile(handle, buffer, count, &done, nullptr);
    // Here error 87 from a failed read is reported as 38 too, unlike in the branch with a count.
    return ok && done == count ? ERROR_SUCCESS : ShortTransfer(ok, true);
}

DWORD FileReadLarge(HANDLE handle, void* buffer, int64_t count, uint64_t* totalRead) {
    // Loaded once, so a change of the piece size does not affect a transfer that is already
    // running.
    const uint64_t piece = pieceSize.load(std::memory_order_relaxed);
    char* cursor = static_cast<char*>(buffer);
    // Set before the first read, so the total is defined on every return.
    if (totalRead != nullptr) *totalRead = 0;
    // The sign is tested before the cast, which would turn a negative count into a huge one. Since
    // the test is "greater than", a positive count always leaves 1 to piece bytes for the last
    // read: 2 GiB is one pass here and 1 GiB below.
    while (count > 0 && static_cast<uint64_t>(count) > piece) {
        DWORD done = 0;
        BOOL ok = ReadFile(handle, cursor, static_cast<DWORD>(piece), &done, nullptr);
        if (!ok || done != piece) return ShortTransfer(ok);
        cursor += piece;
        count -= static_cast<int64_t>(piece);
        if (totalRead != nullptr) *totalRead += piece;
    }
    DWORD done = 0;
    if (totalRead == nullptr) {
        // Without a total, a zero or negative count is a success with no read at all.
        if (count <= 0) return ERROR_SUCCESS;
        BOOL ok = ReadFile(handle, cursor, static_cast<DWORD>(count), &done, nullptr);
        return ok && done == count ? ERROR_SUCCESS : ShortTransfer(ok, true);
    }
    // A negative count would become a huge unsigned one: nothing is read.
    if (count < 0) return ERROR_INVALID_PARAMETER;
    BOOL ok = ReadFile(handle, cursor, static_cast<DWORD>(count), &done, nullptr);
    *totalRead += done;
    // With a total, a count of 0 ends as 38, in line with FileRead, which reports 0 bytes read the
    // same way. Error 87 is passed on unchanged here.
    return ok && done == count && count != 0 ? ERROR_SUCCESS : ShortTransfer(ok);
}

DWORD FileWrite(HANDLE handle, const void* buffer, int64_t count) {
    const uint64_t piece = pieceSize.load(std::memory_order_relaxed);
    const char* cursor = static_cast<const char*>(buffer);
    // Pieces are cut as in FileReadLarge, so the last write gets 1 to piece bytes.
    while (count > 0 && static_cast<uint64_t>(count) > piece) {
        DWORD done = 0;
        BOOL ok = WriteFile(handle, cursor, static_cast<DWORD>(piece), &done, nullptr);
        if (!ok || done != piece) return ShortTransfer(ok);
        cursor += piece;
        count -= static_cast<int64_t>(piece);
    }
    // Nothing to write is a success, and WriteFile is not called for it.
    if (count <= 0) return ERROR_SUCCESS;
    DWORD done = 0;
    BOOL ok = WriteFile(handle, cursor, static_cast<DWORD>(count), &done, nullptr);
    return ok && done == count ? ERROR_SUCCESS : ShortTransfer(ok);
}

DWORD FileSeek(HANDLE handle, int64_t distance, DWORD moveMethod, uint64_t* newPosition) {
    // SetFilePointer takes the signed distance as two halves. For -1 both are 0xFFFFFFFF, which
    // together give -1 again.
    LONG high = static_cast<LONG>(static_cast<uint64_t>(distance) >> 32);
    DWORD low = SetFilePointer(handle, static_cast<LONG>(static_cast<uint32_t>(distance)), &high, moveMethod);
    // This value is also a valid low half, as in position 0x1FFFFFFFF, so the last error has to
    // tell failure from success.
    if (low == INVALID_SET_FILE_POINTER) {
        DWORD error = GetLastError();
        if (error != ERROR_SUCCESS) return error;
    }
    if (newPosition != nullptr)
        *newPosition = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return ERROR_SUCCESS;
}

DWORD FileGetSize(HANDLE handle, uint64_t* size) {
    DWORD high = 0;
    DWORD low = GetFileSize(handle, &high);
    // The same double meaning as in FileSeek: a size whose low half is 0xFFFFFFFF is no error
    // while the last error is 0.
    if (low == INVALID_FILE_SIZE) {
        DWORD error = GetLastError();
        if (error != ERROR_SUCCESS) return error;
    }
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return ERROR_SUCCESS;
}

// Cuts or extends the file at the current position, so the caller has to seek first.
DWORD FileSetEnd(HANDLE handle) {
    return SetEndWithRetries(handle);
}

// The end can only be set at the file position, hence the seek. The position is left at the new
// end afterwards.
DWORD FileTruncate(HANDLE handle, uint64_t size) {
    DWORD error = FileSeek(handle, static_cast<int64_t>(size), FILE_BEGIN, nullptr);
    return error != ERROR_SUCCESS ? error : SetEndWithRetries(handle);
}

DWORD FileFlush(HANDLE handle) {
    return FlushFileBuffers(handle) ? ERROR_SUCCESS : GetLastError();
}

// Offset and length go to the API as low and high halves; the cast to DWORD keeps the low 32 bits.
DWORD FileLock(HANDLE handle, uint64_t offset, uint64_t length) {
    return LockFile(handle, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                    static_cast<DWORD>(length), static_cast<DWORD>(length >> 32))
               ? ERROR_SUCCESS
               : GetLastError();
}

// UnlockFile needs exactly the range that was locked; part of a locked range cannot be released.
DWORD FileUnlock(HANDLE handle, uint64_t offset, uint64_t length) {
    return UnlockFile(handle, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                      static_cast<DWORD>(length), static_cast<DWORD>(length >> 32))
               ? ERROR_SUCCESS
               : GetLastError();
}

// Only the low byte of flags counts: if it is nonzero, an existing target makes the copy fail;
// with 0 or 0x100 the target is overwritten.
DWORD FileCopy(const char16_t* existing, const char16_t* newPath, DWORD flags) {
    return CopyFileW(existing, newPath, (flags & 0xFF) != 0 ? TRUE : FALSE) ? ERROR_SUCCESS : GetLastError();
}

DWORD FileMove(const char16_t* existing, const char16_t* newPath) {
    return MoveFileW(existing, newPath) ? ERROR_SUCCESS : GetLastError();
}

DWORD FileDelete(const char16_t* path) {
    return DeleteFileW(path) ? ERROR_SUCCESS : GetLastError();
}

// Returns the attributes themselves rather than an error code. Failure is INVALID_FILE_ATTRIBUTES,
// and the reason is in the last error.
DWORD FileGetAttributes(const char16_t* path) {
    return GetFileAttributesW(path);
}

// The function-level try turns a failed string allocation into an error code, so bad_alloc does
// not reach the caller.
DWORD MutexCreate(const char16_t* name, HANDLE* handle) try {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    return CreateNamedMutex(GlobalMutexName(name), handle);
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
}

DWORD MutexCreatePair(const char16_t* name, HANDLE* handle1, HANDLE* handle2) try {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string base = GlobalMutexName(name);
    DWORD error = CreateNamedMutex(base + u"1", handle1);
    // The second mutex is created only after the first one succeeded.
    return error != ERROR_SUCCESS ? error : CreateNamedMutex(base + u"2", handle2);
} catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
}

DWORD MutexRelease(HANDLE handle) {
    return ReleaseMutex(handle) ? ERROR_SUCCESS : GetLastError();
}

DWORD HandleWait(HANDLE handle, DWORD milliseconds) {
    switch (WaitForSingleObject(handle, milliseconds)) {
        case WAIT_OBJECT_0:
        // An abandoned mutex now belongs to the caller just as after a normal wait, so it must be
        // released too. The result does not reveal that the previous owner ended without releasing
        // it.
        case WAIT_ABANDONED:
            return ERROR_SUCCESS;
        case WAIT_TIMEOUT:
            return WAIT_TIMEOUT;
        default: {
            DWORD error = GetLastError();
            // A failed wait must never look like success, so a last error of 0 is replaced by
            // WAIT_TIMEOUT.
            return error != 0 ? error : WAIT_TIMEOUT;
        }
    }
}

namespace fileutil_test {

void SetPieceSize(uint64_t bytes) {
    // 0 restores the default. Transfers cast the piece to DWORD, so it has to fit in 32 bits.
    pieceSize.store(bytes != 0 ? bytes : 0x40000000, std::memory_order_relaxed);
}

} // namespace fileutil_test
