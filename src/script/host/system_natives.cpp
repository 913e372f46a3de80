// The System natives for files, libraries, the message box, the event log and the temporary
// folder.  Slots are those of the System namespace's registration (namespaces.cpp); a native
// returns 0 or an error already reported in the engine's error value.
//
// Handles: a file native works only on an OS_HANDLE value that holds a file registered in this
// engine (kind 1); a library, socket or key handle, or a number cast to a handle, is refused
// (ReadFile with -1, the others with SCRIPT_INVALID_PARAMETER).  Result slots are released before
// they receive a handle, a time or a number, so a handle they held is given back to the registry.
#include "script/host/host_engine.h"

#include "platform/winsystem.h"
#include "script/compiler/report.h"
#include "script/host/permissions.h"
#include "script/value/engine_values.h"
#include "shared/fileutil.h"

#include <cstring>

namespace {

constexpr uint32_t NOT_A_HANDLE = 0xFFFFFFFFu; // ReadFile's code for a value that holds no file
// Applies when the style slot is not given. Neither flag names a set of buttons, so the box gets
// the single OK button that MB_OK (0) stands for.
constexpr int64_t DEFAULT_MESSAGE_STYLE = MB_TASKMODAL | MB_ICONINFORMATION;
// Counted in char16_t with the terminating zero, so the longest path that fits has 519 characters.
constexpr DWORD TEMP_PATH_CAPACITY = 520;
// The largest DWORD, which is the count type of a single FileRead. NativeSystemReadFile refuses a
// larger count from the script, and ReadBytes changes to FileReadLarge above it.
constexpr int64_t MAX_READ_COUNT = 0xFFFFFFFFll;

// The cast is not checked at run time: an engine passed to these natives must really be a
// HostEngine.
HostEngine* Host(ScriptRuntime* engine) {
    return static_cast<HostEngine*>(engine);
}

// A slot of type NONE counts as not given, which differs from 0: ReadFile without a count reads to
// the end of the file, with a count of 0 it reads nothing.
bool Given(const TVariable& slot) {
    return slot.type != TVariable::NONE;
}

// Null means the slot was not given. MessageBox and ReportEvent replace it by an empty string,
// while CreateFile and LoadLibrary pass it on to the permission layer.
const char16_t* TextOf(TVariable& slot) {
    return Given(slot) ? slot.WString(0u) : nullptr;
}

// Keeps the low 32 bits and serves only the two integers of an error report. A count of
// 0x100000005 is reported as 5, so it must not be used for a value that reaches a file call.
int32_t Low(int64_t value) {
    return static_cast<int32_t>(value);
}

// Null unless the slot holds a registered file, so callers test it before the first file call. The
// registry keeps ownership; no native here closes a handle obtained this way.
HANDLE FileOf(ScriptRuntime* engine, const TVariable& slot) {
    return static_cast<HANDLE>(HandleOfKind(engine, &slot, RESOURCE_KERNEL_HANDLE));
}

// Callers pass the type of the refused slot as integer1 and its index in the frame as integer2, so
// WriteFile reports index 1 for data it cannot write and 2 for a position it cannot seek to.
uint32_t InvalidParameter(ScriptRuntime* engine, int32_t integer1, int32_t integer2) {
    return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, integer1, integer2);
}

// Overwrites the slot without releasing it. A slot that may hold a handle or a string has to go
// through ReleaseVariable first, or what it held is lost.
void SetInteger(TVariable* slot, int64_t value) {
    slot->type = TVariable::INTEGER;
    slot->value.integer = value;
}

// Reads count bytes from the current position into a new BString in `result`.
uint32_t ReadBytes(ScriptRuntime* engine, HANDLE file, uint64_t count, TVariable* result, int32_t integer1,
                   int32_t integer2) {
    result->InitBinary(static_cast<long long>(count));
    // Null bytes are a failed allocation only when count is not 0; an empty BString needs no
    // buffer.
    if (count && !result->value.bytes)
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, integer1, integer2);
    uint64_t got = 0;
    DWORD status = 0;
    // A script's own count always takes this branch. Only reading the whole rest of a file can
    // exceed a DWORD and need the large read.
    if (count <= static_cast<uint64_t>(MAX_READ_COUNT)) {
        DWORD read = 0;
        status = FileRead(file, result->value.bytes, static_cast<DWORD>(count), &read);
        got = read;
    } else {
        status = FileReadLarge(file, result->value.bytes, static_cast<int64_t>(count), &got);
        // Reaching the end after some bytes is a short read and counts as success; with no bytes
        // at all the error stands.
        if (status == ERROR_HANDLE_EOF && got) status = 0;
    }
    // The length shrinks to what arrived, even when an error is reported: if 100 bytes are asked
    // for and 40 come, the BString has length 40 and the unread tail of the buffer stays out of
    // sight.
    result->length = static_cast<long long>(got);
    return status ? ReportWindowsError(engine, status, nullptr, nullptr, integer1, integer2) : 0;
}

// Moves the file pointer by the slots' distance and method (defaults 0 and FILE_BEGIN).
DWORD Move(HANDLE file, const TVariable* frame, DWORD defaultMethod, uint64_t* position) {
    const int64_t distance = Given(frame[1]) ? frame[1].Integer(0u) : 0;
    const int64_t method = Given(frame[2]) ? frame[2].Integer(0u) : defaultMethod;
    // Tested at 64 bits, before the cast to DWORD; otherwise 0x100000000 would be cut to 0 and
    // pass as FILE_BEGIN. The accepted values are 0 to 2.
    if (method < 0 || method > FILE_END) return ERROR_INVALID_PARAMETER;
    return FileSeek(file, distance, static_cast<DWORD>(method), position);
}

// The start of SetFilePointer and SetEndOfFile: the result slot becomes the Integer 0; the file
// behind slot 0, or null.
HANDLE PositionCall(ScriptRuntime* engine, TVariable* frame) {
    // The result is set before the handle is looked up, so a call refused for its handle leaves
    // Integer 0 there and not a value from an earlier call.
    ReleaseVariable(engine, &frame[3], false);
    SetInteger(&frame[3], 0);
    return FileOf(engine, frame[0]);
}

} // namespace

uint32_t NativeSystemCreateFile(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    TVariable* result = &frame[2];
    ReleaseVariable(engine, result, false);
    HANDLE file = INVALID_HANDLE_VALUE;
    const int64_t mode = frame[1].Integer(0u);
    if (uint32_t status = OpenPermittedFile(Host(engine), TextOf(frame[0]), mode, &file)) return status;
    // A nonzero return means the registry did not take the file, so it is closed here or it would
    // stay open with no owner. After success only the registry may close it.
    if (RegisterHandle(engine, RESOURCE_KERNEL_HANDLE, file, result)) {
        HandleClose(file);
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    return 0;
}

// With a count, reads at most that many bytes from the given position or, without one, from the
// current file pointer. Without a count, reads everything from that point to the end of the file.
uint32_t NativeSystemReadFile(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    TVariable* result = &frame[3];
    ReleaseVariable(engine, result, false);
    HANDLE file = FileOf(engine, frame[0]);
    if (!file) return ReportErrorCode(engine, NOT_A_HANDLE, nullptr, nullptr, 0, 0);
    const bool hasPosition = Given(frame[2]);
    const int64_t position = hasPosition ? frame[2].Integer(0u) : 0;
    if (Given(frame[1])) {
        const int64_t count = frame[1].Integer(0u);
        // The upper bound keeps the count within a DWORD; a negative count would turn into a huge
        // unsigned one.
        if (count < 0 || count > MAX_READ_COUNT)
            return ReportWindowsError(engine, ERROR_INVALID_PARAMETER, nullptr, nullptr, Low(count), Low(position));
        if (hasPosition)
            if (DWORD status = FileSeek(file, position, FILE_BEGIN, nullptr))
                return ReportWindowsError(engine, status, nullptr, nullptr, Low(count), Low(position));
        // Comes after the seek, so a count of 0 with a position still moves the file pointer and
        // still reports a failed seek.
        if (!count) {
            result->InitBinary(0);
            return 0;
        }
        return ReadBytes(engine, file, static_cast<uint64_t>(count), result, Low(count), Low(position));
    }
    uint64_t size = 0, from = 0;
    DWORD status = FileGetSize(file, &size);
    // Moving by 0 from FILE_CURRENT changes nothing and only yields the current position, which is
    // needed to work out how much is left.
    if (!status) status = hasPosition ? FileSeek(file, position, FILE_BEGIN, &from) : FileSeek(file, 0, FILE_CURRENT, &from);
    if (status) return ReportWindowsError(engine, status, nullptr, nullptr, Low(position), Low(static_cast<int64_t>(size)));
    // At or past the end the result is an empty BString. The test also protects the unsigned
    // subtraction below: size 10 and from 4 give 6 bytes, but from 12 would wrap to an enormous
    // count.
    if (from >= size) {
        result->InitBinary(0);
        return 0;
    }
    return ReadBytes(engine, file, size - from, result, Low(static_cast<int64_t>(from)), Low(static_cast<int64_t>(size)));
}

uint32_t NativeSystemWriteFile(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    HANDLE file = FileOf(engine, frame[0]);
    if (!file) return InvalidParameter(engine, Low(frame[0].type), 0);
    // Without a position, the write starts at the current file pointer. The seek comes before the
    // data's type is checked, so a call refused for its data may already have moved the pointer.
    if (Given(frame[2]) && FileSeek(file, frame[2].Integer(0u), FILE_BEGIN, nullptr))
        return InvalidParameter(engine, Low(frame[2].type), 2);
    const TVariable& data = frame[1];
    const void* bytes = nullptr;
    int64_t count = 0;
    unsigned char integer[8];
    switch (data.type) {
    case TVariable::INTEGER: {
        const uint64_t bits = static_cast<uint64_t>(data.value.integer);
        // Writes an Integer as 8 bytes, lowest first, whatever the byte order of the machine: 258
        // (0x102) becomes 02 01 followed by six zero bytes.
        for (int i = 0; i < 8; ++i) integer[i] = static_cast<unsigned char>(bits >> (8 * i));
        bytes = integer, count = 8;
        break;
    }
    case TVariable::ASTRING:
    case TVariable::WSTRING:
    case TVariable::BSTRING:
    // A null pointer counts as no data whatever the length says; the write is then skipped and the
    // call succeeds.
    case TVariable::ERROR_MSG: bytes = data.value.pointer, count = bytes ? data.length : 0; break;
    default: return InvalidParameter(engine, Low(data.type), 1);
    }
    const DWORD status = count ? FileWrite(file, bytes, count) : 0;
    return status ? ReportWindowsError(engine, status, nullptr, nullptr, Low(count), 0) : 0;
}

uint32_t NativeSystemSetFilePointer(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    TVariable* result = &frame[3];
    HANDLE file = PositionCall(engine, frame);
    if (!file) return InvalidParameter(engine, Low(frame[0].type), 0);
    uint64_t position = 0;
    // On failure the result keeps the Integer 0 from PositionCall; the new position is stored only
    // after the move worked.
    if (DWORD status = Move(file, frame, FILE_BEGIN, &position)) return ReportWindowsError(engine, status, nullptr, nullptr, 0, 0);
    SetInteger(result, static_cast<int64_t>(position));
    return 0;
}

uint32_t NativeSystemSetEndOfFile(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    TVariable* result = &frame[3];
    HANDLE file = PositionCall(engine, frame);
    if (!file) return InvalidParameter(engine, Low(frame[0].type), 0);
    uint64_t position = 0;
    // Without a distance the file is cut or extended at the current pointer, and a method in slot
    // 2 is ignored.
    DWORD status = Given(frame[1]) ? Move(file, frame, FILE_BEGIN, &position) : FileSeek(file, 0, FILE_CURRENT, &position);
    if (!status) {
        // Stored before FileSetEnd, so the slot holds the new position even when setting the end
        // fails.
        SetInteger(result, static_cast<int64_t>(position));
        status = FileSetEnd(file);
    }
    return status ? ReportWindowsError(engine, status, nullptr, nullptr, 0, 0) : 0;
}

uint32_t NativeSystemGetFileTime(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    FILETIME times[3] = {};
    // All three result slots are emptied before the handle is checked, so a failed call leaves no
    // old times behind.
    for (int i = 1; i <= 3; ++i) ReleaseVariable(engine, &frame[i], false);
    HANDLE file = FileOf(engine, frame[0]);
    if (!file) return InvalidParameter(engine, Low(frame[0].type), 0);
    if (!GetFileTime(file, &times[0], &times[1], &times[2]))
        return ReportWindowsError(engine, GetLastError(), nullptr, nullptr, Low(frame[0].value.integer), 0);
    // Slots 1, 2 and 3 receive the creation, last access and last write time, the order in which
    // GetFileTime fills them.
    for (int i = 0; i < 3; ++i) frame[i + 1].SetUTCTime(times[i]);
    return 0;
}

uint32_t NativeSystemGetTempPath(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    ReleaseVariable(engine, &frame[0], false);
    // A host that granted the temporary folder granted the engine's own one.
    if (!Host(engine)->privateTemp.empty()) {
        frame[0] = Host(engine)->privateTemp.c_str();
        return 0;
    }
    char16_t buffer[TEMP_PATH_CAPACITY];
    const DWORD length = GetTempPathW(TEMP_PATH_CAPACITY, buffer);
    if (!length) return ReportWindowsError(engine, GetLastError(), nullptr, nullptr, 0, 0);
    // When the buffer is too small, GetTempPathW returns the size it needs and not an error, so a
    // length at or above the capacity means the buffer holds no usable path.
    if (length >= TEMP_PATH_CAPACITY) return ReportWindowsError(engine, ERROR_INSUFFICIENT_BUFFER, nullptr, nullptr, 0, 0);
    frame[0] = static_cast<const char16_t*>(buffer);
    return 0;
}

uint32_t NativeSystemMessageBox(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    const char16_t* caption = Given(frame[1]) ? frame[1].WString(0u) : u"";
    const int64_t style = Given(frame[2]) ? frame[2].Integer(0u) : DEFAULT_MESSAGE_STYLE;
    // Asked before the box is shown; on refusal slot 3 is left as it was, since it is released
    // only after the user has answered.
    if (!CanShowMessageBox(Host(engine)))
        return ReportErrorCode(engine, SCRIPT_PERMISSION_REFUSED, u"System::MessageBox", nullptr, 0, 0);
    const char16_t* text = TextOf(frame[0]);
    const int button = ShowMessageBox(Host(engine), text ? text : u"", caption, static_cast<uint32_t>(style));
    ReleaseVariable(engine, &frame[3], false);
    SetInteger(&frame[3], button);
    return 0;
}

uint32_t NativeSystemReportEvent(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    constexpr const char16_t* kLog = u"Windows Event Log";
    const int64_t type = Given(frame[1]) ? frame[1].Integer(0u) : EVENTLOG_INFORMATION_TYPE;
    const char16_t* text = TextOf(frame[0]);
    if (!text) text = u"";
    // ReportEventW takes the type as a WORD, so a larger number would be cut to another type.
    // Checking before the log is opened leaves nothing to close on this path.
    if (type < 0 || type > 0xFFFF) return ReportWindowsError(engine, ERROR_INVALID_PARAMETER, kLog, text, 0, 0);
    HANDLE log = RegisterEventSourceW(nullptr, u"Wendal");
    if (!log) return ReportErrorCode(engine, SCRIPT_LIBRARY_NOT_LOADED, kLog, nullptr, 0, 0);
    uint32_t status = 0;
    if (!ReportEventW(log, static_cast<WORD>(type), 0, 0, nullptr, 1, 0, &text, nullptr))
        status = ReportWindowsError(engine, GetLastError(), kLog, text, 0, 0);
    // Reached after success and failure alike, so the log handle is given back either way; the
    // error code was read before this call could change it.
    DeregisterEventSource(log);
    return status;
}

uint32_t NativeSystemLoadLibrary(ScriptRuntime* engine, TVariable* frame, uint32_t) {
    TVariable* result = &frame[1];
    ReleaseVariable(engine, result, false);
    HMODULE module = nullptr;
    if (uint32_t status = LoadPermittedLibrary(Host(engine), TextOf(frame[0]), &module)) return status;
    // As with files, a library the registry did not take is freed here, since nothing else would
    // unload it.
    if (RegisterHandle(engine, RESOURCE_LIBRARY, module, result)) {
        FreeLibrary(module);
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    }
    // Set only once the library is registered, and before the binding is updated.
    Host(engine)->libraryLoaded = true;
    UpdateLibraryBinding(Host(engine));
    return 0;
}
