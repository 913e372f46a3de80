// System::LinkSymbol (opcode 154): binds the declared members that a text names to a library
// that the script loaded.
#include "script/host/native_binding.h"

#include "script/compiler/report.h"
#include "script/host/permissions.h"
#include "script/value/value_ops.h"

using namespace value;

// Slot 0 the library (OS_HANDLE), slot 1 "Class::member" or a plain name.
uint32_t NativeSystemLinkSymbol(ScriptRuntime* runtime, TVariable* frame, uint32_t frameCount) {
    auto* engine = static_cast<HostEngine*>(runtime);
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const TVariable* library = &frame[0];
    const char16_t* text = frame[1].type == TVariable::WSTRING ? WideOrEmpty(frame[1]) : u"";
    // Only a module the script loaded: never a file, a socket or a forged number.
    if (!HandleOfKind(engine, library, RESOURCE_LIBRARY))
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, text, nullptr, 0, 0);
    return LinkNativeSymbol(engine, library, text);
}
