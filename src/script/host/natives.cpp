// The engine's table of library natives (opcodes 144-211, see ScriptRuntime::natives).  The
// interpreter's library opcode calls the native of its opcode on the running frame and computes
// the Math opcodes itself; an opcode whose native is missing here answers "... is not available".
#include "script/host/host_engine.h"

void InstallNatives(HostEngine* engine) {
    auto set = [engine](uint32_t opcode, NativeHandler native) {
        engine->nativeTable[opcode - FIRST_LIBRARY_OPCODE] = native;
    };
    set(144, NativeSystemCreateFile);
    set(145, NativeSystemReadFile);
    set(146, NativeSystemWriteFile);
    set(147, NativeSystemSetFilePointer);
    set(148, NativeSystemSetEndOfFile);
    set(149, NativeSystemGetFileTime);
    set(150, NativeSystemGetTempPath);
    set(151, NativeSystemMessageBox);
    set(152, NativeSystemReportEvent);
    set(153, NativeSystemLoadLibrary);
    set(154, NativeSystemLinkSymbol);
    set(176, NativeWendalAddDefinedVariable);
    set(180, NativeWendalAddMethod);
    set(182, NativeWendalIsDefined);
    set(155, NativeSystemSocketConnect);
    set(157, NativeSystemSocketReceive);
    set(158, NativeSystemSocketSend);
    set(159, NativeSystemSocketGetInfo);
    set(208, NativeCryptRandomize);
    set(209, NativeCryptInitializeKey);
    set(210, NativeCryptTransform);
    set(211, NativeCryptExportKey);
    engine->natives = engine->nativeTable;
}
