// Message boxes through the host's handler, the event log on syslog, the temporary folder and
// the caller's write access (see winsystem.h).
#include "platform/winsystem.h"

#include "platform/win_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// The handler and its context are replaced and copied as a pair under boxLock, so a handler never
// runs with another one's context.
struct BoxHandler {
    MessageBoxHandler handler;
    void* context;
};

std::mutex boxLock;
BoxHandler box{};
// While a hook is set, it receives the messages and the system log is neither opened, written nor
// closed.
std::atomic<platform_test::SyslogHook> syslogHook{nullptr};

// The single open event source: syslog keeps a pointer to its identity, so the text lives here
// while the log is open.  The handle is the address of this record.
struct EventSource {
    std::mutex lock;
    bool open = false;
    std::string name;
};
EventSource source;

// Returns -1 for an unknown type, which ReportEventW rejects before it touches the source.
int PriorityOf(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_AUDIT_SUCCESS: return LOG_NOTICE;
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE: return LOG_INFO;
    default: return -1;
    }
}

// The address is the same for every registration, so a handle is valid only while source.open is
// also true.
HANDLE SourceHandle() {
    return static_cast<HANDLE>(&source);
}

} // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* context) {
    std::lock_guard<std::mutex> guard(boxLock);
    box = BoxHandler{handler, context};
}

bool HasMessageBoxHandler() {
    std::lock_guard<std::mutex> guard(boxLock);
    return box.handler != nullptr;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT style) {
    BoxHandler current;
    {
        std::lock_guard<std::mutex> guard(boxLock);
        // The pair is copied and the lock released before the call, so the handler may itself show
        // a box or replace the handler without a deadlock.
        current = box;
    }
    if (!current.handler) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return current.handler(current.context, text ? text : u"", caption ? caption : u"Error", style);
}

// Registering the open name again returns the same handle without counting, so a single
// DeregisterEventSource closes it for all holders. Another name fails with ERROR_BUSY until then.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR name) {
    std::string narrow;
    if (server && *server) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!name || !*name || !winimpl::Utf16ToUtf8(name, &narrow)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(source.lock);
    if (source.open && source.name != narrow) {
        SetLastError(ERROR_BUSY);
        return nullptr;
    }
    if (!source.open) {
        // The name must be in its final place before openlog takes its pointer, and it isn't
        // changed again while open is true.
        source.name = std::move(narrow);
        source.open = true;
        if (!syslogHook.load()) openlog(source.name.c_str(), LOG_PID, LOG_USER);
    }
    return SourceHandle();
}

// Each string becomes a message of its own, so a call with no strings succeeds and logs nothing.
// The category, event number, user and raw data are ignored. If a string cannot be converted,
// those before it are already logged.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD, DWORD, void*, WORD stringCount, DWORD, LPCWSTR* strings,
                  void*) {
    const int priority = PriorityOf(type);
    if (priority < 0 || (stringCount && !strings)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(source.lock);
    if (eventLog != SourceHandle() || !source.open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string text;
    for (WORD i = 0; i < stringCount; ++i) {
        if (!winimpl::Utf16ToUtf8(strings[i] ? strings[i] : u"", &text)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return FALSE;
        }
        // The text is passed through "%s" so that percent signs in it are not taken as format
        // directives.
        if (auto hook = syslogHook.load()) hook(LOG_USER | priority, source.name.c_str(), text.c_str());
        else syslog(LOG_USER | priority, "%s", text.c_str());
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    std::lock_guard<std::mutex> guard(source.lock);
    if (eventLog != SourceHandle() || !source.open) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    source.open = false;
    if (!syslogHook.load()) closelog();
    return TRUE;
}

// Returns the length without the terminator on success, otherwise the size needed with it. For
// "/tmp/", a buffer of 6 is filled and gives 5; a buffer of 5 is left alone and gives 6.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    std::u16string folder = u"/tmp/";
    const char* value = std::getenv("TMPDIR");
    std::u16string wide;
    // An unset, empty or unconvertible TMPDIR leaves the default folder in place.
    if (value && *value && winimpl::Utf8ToUtf16(value, &wide)) folder = wide;
    if (folder.back() != u'/') folder += u'/';
    if (!buffer || folder.size() >= bufferLength) return static_cast<DWORD>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(folder.size());
}

DWORD CreatePrivateTempFolderW(LPCWSTR prefix, DWORD bufferLength, LPWSTR buffer) {
    char16_t base[4096];
    const DWORD n = GetTempPathW(4096, base);
    std::string pattern, name;
    // A result of 4096 or more means that base was not filled, so n must be tested before base is
    // read.
    if (!n || n >= 4096 || !winimpl::PathToUtf8(base, &pattern) || !winimpl::Utf16ToUtf8(prefix ? prefix : u"", &name))
        return 0;
    // mkdtemp needs the six X at the very end and overwrites them in place, so pattern afterwards
    // holds the real name.
    pattern += name + "XXXXXX";
    if (!mkdtemp(pattern.data())) { // mode 0700
        winimpl::SetLastErrorFromErrno(errno);
        return 0;
    }
    std::u16string folder;
    if (!winimpl::Utf8ToUtf16(pattern.c_str(), &folder)) {
        // The folder already exists by now; this and the later failure remove it so that a failed
        // call leaves nothing behind.
        rmdir(pattern.c_str());
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    folder += u'/';
    // Unlike GetTempPathW, a short buffer is an error here, not a size query: the next call would
    // create a different folder.
    if (!buffer || folder.size() >= bufferLength) {
        rmdir(pattern.c_str());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(folder.size());
}

BOOL RemoveFolderTreeW(LPCWSTR path) {
    std::string name;
    if (!winimpl::PathToUtf8(path, &name))
        return FALSE;
    // Children before their folder; links are entries of their own, never followed.
    const auto removeEntry = [](const char* entry, const struct stat*, int, struct FTW*) -> int {
        // An entry that has already gone counts as removed. Any other errno is returned, which
        // stops the walk and becomes the result of nftw.
        return remove(entry) == 0 || errno == ENOENT ? 0 : errno;
    };
    // FTW_MOUNT keeps the walk within one file system, and 16 limits the descriptors it holds open
    // at once.
    const int status = nftw(name.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    if (status != 0) {
        // A positive status is the errno from removeEntry; -1 is a failure of nftw itself, whose
        // cause is in errno.
        winimpl::SetLastErrorFromErrno(status > 0 ? status : errno);
        return FALSE;
    }
    return TRUE;
}

// The return value tells whether the question could be answered, and *writable holds the answer;
// it is not set when FALSE is returned.
BOOL IsPathWritableByCallerW(LPCWSTR path, BOOL* writable) {
    std::string name;
    if (!winimpl::PathToUtf8(path, &name)) return FALSE;
    // access() judges by the real user and group, not the effective ones.
    if (access(name.c_str(), W_OK) == 0) {
        *writable = TRUE;
        return TRUE;
    }
    const int error = errno;
    // These errors mean a plain "no". Others, such as ENOENT for a missing path, leave the
    // question open and are reported as failures.
    if (error == EACCES || error == EROFS || error == ETXTBSY) {
        *writable = FALSE;
        return TRUE;
    }
    SetLastError(winimpl::ErrorForPath(error, AT_FDCWD, name));
    return FALSE;
}

#if QUARN_TEST_HOOKS // a test hook: only in the test configuration
namespace platform_test {
// Passing null sends messages to syslog again.
void SetSyslogHook(SyslogHook hook) {
    syslogHook.store(hook);
}
} // namespace platform_test
#endif
