// The user's screen, the event log, the temporary folder and write access (Linux form of the
// Windows-API subset's user and system services).
//
// Message box: there is no window system below the libraries, so MessageBoxW goes to the
// handler that the process's host installs (the editor shows a dialog).  Without a handler no
// box is shown and MessageBoxW returns 0 with ERROR_NOT_SUPPORTED, as a failed call.  The
// handler returns the button code (IDOK, IDYES, ...).  Installing is process-wide and atomic;
// the handler runs on the calling thread and must not be removed while a call may be in it.
//
// Event log: an event source is the syslog identity: RegisterEventSourceW opens the system log
// under the source name (facility user, with the process id), ReportEventW writes one record per
// string at the priority of the event type (error LOG_ERR, warning LOG_WARNING, information
// LOG_INFO, success and audit success LOG_NOTICE, audit failure LOG_WARNING; any other type is
// ERROR_INVALID_PARAMETER), DeregisterEventSource closes the log.  The texts are written as
// text, never read as a format.  One source is open at a time per process (syslog keeps one
// identity).
//
// Temporary folder: GetTempPathW gives $TMPDIR when it is set and not empty, else "/tmp/",
// always ending with '/'.  CreatePrivateTempFolderW makes a new folder of a unique name beneath
// it that only the calling user may enter (mode 0700); RemoveFolderTreeW removes a folder with
// everything beneath it, never following a link (a link is removed itself) and never crossing
// into another file system.
#pragma once

#include "platform/winapi.h"

typedef void* HWND;

// Message box styles and results used by the system.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// The host's message box: (context given at installation, text, caption, style) -> button code.
using MessageBoxHandler = int (*)(void* context, LPCWSTR text, LPCWSTR caption, UINT style);
// Installs the handler (null removes it).
void SetMessageBoxHandler(MessageBoxHandler handler, void* context);
// True when a handler is installed (a box can be shown).
bool HasMessageBoxHandler();
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);

// Event types.
constexpr WORD EVENTLOG_SUCCESS = 0x0;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x8;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x10;

// server must be null (the local computer); null with the last error set on failure.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD stringCount,
                  DWORD dataSize, LPCWSTR* strings, void* data);
BOOL DeregisterEventSource(HANDLE eventLog);

// Characters written without the terminator, or the size needed (terminator included) when
// the buffer is too small; 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// Writes the new folder's path, ending with '/', as GetTempPathW writes its result (0 with the
// last error set on failure); the name begins with the prefix.
DWORD CreatePrivateTempFolderW(LPCWSTR prefix, DWORD bufferLength, LPWSTR buffer);
BOOL RemoveFolderTreeW(LPCWSTR path);

// Sets *writable to whether the calling process may change the named file or folder (links
// followed).  FALSE with the last error set when the path cannot be examined.
BOOL IsPathWritableByCallerW(LPCWSTR path, BOOL* writable);

namespace platform_test {
// Receives every record ReportEventW would hand to syslog (the syslog priority with its
// facility, the source name, the text) instead of syslog; null restores syslog.
using SyslogHook = void (*)(int priority, const char* source, const char* text);
void SetSyslogHook(SyslogHook hook);
} // namespace platform_test
