// System::LinkSymbol (opcode 154) and the library load the binding uses while the System
// natives' own load is not installed (opcode 153).
#include "script/host/native_binding.h"

#include "script/compiler/report.h"
#include "script/value/value_ops.h"

#include <string>

using namespace value;

namespace {

bool EndsWithNoCase(const std::u16string& text, const std::u16string& tail) {
    if (tail.size() > text.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char16_t a = text[text.size() - tail.size() + i], b = tail[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
        if (a != b) return false;
    }
    return true;
}

} // namespace

// Slot 0 the library (OS_HANDLE), slot 1 "Class::member" or a plain name.
uint32_t NativeSystemLinkSymbol(ScriptRuntime* runtime, TVariable* frame, uint32_t frameCount) {
    auto* engine = static_cast<HostEngine*>(runtime);
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const TVariable* library = &frame[0];
    const char16_t* text = frame[1].type == TVariable::WSTRING ? WideOrEmpty(frame[1]) : u"";
    if (library->type != TVariable::OS_HANDLE || !library->value.integer || library->value.integer == -1)
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, text, nullptr, 0, 0);
    return LinkNativeSymbol(engine, library, text);
}

// Slot 0 the library's name without its suffix, result slot 1.  Needs ALL_LIBRARIES (else 33
// with the name); loads the first pre-approved location (22 / 23) that names the library:
// a file entry ending with name + ".so", or name + ".so" inside a folder entry.
uint32_t NativeSystemLoadLibrary(ScriptRuntime* runtime, TVariable* frame, uint32_t frameCount) {
    auto* engine = static_cast<HostEngine*>(runtime);
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    const std::u16string name = frame[0].type == TVariable::WSTRING ? WideOrEmpty(frame[0]) : u"";
    if (!(engine->flagWord & FLAG_ALL_LIBRARIES))
        return ReportErrorCode(engine, SCRIPT_PERMISSION_REFUSED, name.c_str(), nullptr, 0, 0);
    if (uint32_t status = ReleaseVariable(engine, &frame[1], true)) return status;
    const std::u16string file = name + u".so";
    for (const EngineParameter* p = engine->parameters; p; p = p->next) {
        if ((p->id != 22 && p->id != 23) || !p->text || name.empty()) continue;
        const std::u16string entry = p->text;
        std::u16string path;
        if (!entry.empty() && entry.back() == u'/') path = entry + file;
        else if (entry.size() > file.size() && EndsWithNoCase(entry, u"/" + file)) path = entry;
        else continue;
        HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
        if (!module) {
            const uint32_t error = GetLastError();
            if (error == ERROR_MOD_NOT_FOUND) continue;
            return ReportWindowsError(engine, error ? error : static_cast<uint32_t>(-1), path.c_str(), nullptr, 0, 0);
        }
        if (uint32_t status = RegisterHandle(engine, RESOURCE_LIBRARY, module, &frame[1])) {
            FreeLibrary(module);
            return ReportWindowsError(engine, status, path.c_str(), nullptr, 0, 0);
        }
        return 0;
    }
    return ReportWindowsError(engine, ERROR_FILE_NOT_FOUND, name.c_str(), nullptr, 0, 0);
}
