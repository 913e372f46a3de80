// The engine object behind a CWendal: the compiler's and interpreter's state (ScriptRuntime)
// together with what only the host interface keeps (permission flags, host slots, the scratch
// text of the exported members, the table of library natives).
//
// Contract:
//  - A HostEngine is made and destroyed by its CWendal only; hostObject points back to it, so
//    host methods receive the CWendal they were registered with.
//  - Destruction closes every system handle still recorded in the handle registry, whatever its
//    count, before the registries go: a host that ends an engine without releasing every value
//    leaks no descriptor.  Script destructors do not run then.
//  - The values handed back to the host after a run hold no registry reference: the destructors
//    of instances whose last reference goes with the hand-over run after the walk that found
//    them, while their value is still there (cwendal.cpp, DetachRegistries); the host receives
//    what they leave.
//  - Built-in namespaces are registered through importNamespace when the compiler first meets
//    their word (ImportNativeNamespace); namespaceFlags records them.
//  - TEMP_FOLDER_ACCESS grants a folder of this engine's own (privateTemp), never the shared
//    temporary folder where other programs keep their files; a copy of the engine makes its
//    own.
//  - Overloads replaced while a run is active are kept until the outermost run has ended
//    (ReleaseRetiredSignatures at the end of ExecuteStaticMethod).
//
// Flag word bits (SetParameter ids): 0 FLAG_BIT_0 (20), 1 FLAG_BIT_1 (21), 2 ALL_FILES_READ_WRITE
// (25), 3 ALL_FILES_READ_ONLY (26), 4 ALL_WEB_LOCATIONS (27), 5 FLAG_BIT_5 (28), 6 ALL_LIBRARIES
// (30), 7 FLAG_BIT_7 (31).  Prompt word bit 0: SECURITY_PROMPTS (5).
#pragma once

#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/wendal_export.h"

#include <cstdint>
#include <string>

struct NativeBindingList; // native_binding.h

// The host's message box: (the engine's CWendal, text, caption, style) -> the button code.
using EngineMessageBox = int (*)(CWendal* engine, const char16_t* text, const char16_t* caption, unsigned int style);

struct HostSlot {
    bool set;
    int64_t value;
    char16_t* text; // owned
    void* pointer;
};

struct HostEngine : ScriptRuntime {
    explicit HostEngine(CWendal* owner);
    ~HostEngine();
    HostEngine(const HostEngine&) = delete;
    HostEngine& operator=(const HostEngine&) = delete;

    CWendal* owner;
    uint16_t flagWord;
    uint16_t promptWord;
    bool libraryLoaded; // the script loaded a library the host named (after its consent)
    // MESSAGE_BOX_HANDLER: the host's box for System::MessageBox and the security prompts, or
    // null (the process's handler of winsystem.h, if any, shows them).
    EngineMessageBox messageBoxHandler;
    // TEMP_FOLDER_ACCESS: the engine's own temporary folder (0700, ending with '/'), made on the
    // first request and removed with everything in it when the engine is destroyed; empty
    // until then.  It is the only temporary folder a script is granted and the one
    // System::GetTempPath names.
    std::u16string privateTemp;
    ScratchText scratch;
    HostSlot slots[4];
    NativeHandler nativeTable[LIBRARY_OPCODE_COUNT];
    NativeBindingList* nativeBindings; // bound native members and their modules (owned)
};

constexpr uint16_t FLAG_ALL_LIBRARIES = 1u << 6;

// Raw memory (POINTER values) needs the host's consent to native code: ALL_LIBRARIES, or a
// library that the host named and the script has loaded (libraryLoaded, set by
// System::LoadLibrary).  A file or folder grant alone never gives it.
void UpdateLibraryBinding(HostEngine* engine);

// The engine of a CWendal (tests and the natives reach it through this).
HostEngine* HostEngineOf(CWendal* wendal);

// Namespaces (namespaces.cpp).
uint32_t ImportNativeNamespace(ScriptEngine* engine, const char16_t* word);
uint32_t RegisterSystemNamespace(HostEngine* engine);
uint32_t RegisterWendalNamespace(HostEngine* engine);
uint32_t RegisterMathNamespace(HostEngine* engine);
uint32_t RegisterCryptNamespace(HostEngine* engine);
// space: the namespace record or null (global names).  0 or 8.
uint32_t AddIntegerConstant(HostEngine* engine, const char16_t* name, int32_t value, DefinedVariableResource* space);
uint32_t AddDecimalConstant(HostEngine* engine, const char16_t* name, double value, DefinedVariableResource* space);
// Fills the engine's native table with the natives that exist.
void InstallNatives(HostEngine* engine);

// Wendal natives (wendal_natives.cpp): slots as the namespace registers them.
uint32_t NativeWendalAddDefinedVariable(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeWendalAddMethod(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeWendalIsDefined(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);

// System natives for files, libraries, the message box and the event log (system_natives.cpp).
uint32_t NativeSystemCreateFile(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemReadFile(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemWriteFile(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemSetFilePointer(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemSetEndOfFile(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemGetFileTime(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemGetTempPath(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemMessageBox(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemReportEvent(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemLoadLibrary(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
// System::LinkSymbol (native_link.cpp).
uint32_t NativeSystemLinkSymbol(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
// Socket natives (socket_natives.cpp) and Crypt natives (crypt_natives.cpp).
uint32_t NativeSystemSocketConnect(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemSocketReceive(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemSocketSend(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeSystemSocketGetInfo(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeCryptRandomize(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeCryptInitializeKey(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeCryptTransform(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
uint32_t NativeCryptExportKey(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount);
