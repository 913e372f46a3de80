// The library opcodes (144-211): the table of natives of an engine, the dispatch that calls them,
// and the Math natives.
//
// A library opcode has no operands: its native works on the first slots of the running frame,
// laid out by the library method's signature.  An opcode whose native is not built answers
// script error 35 naming the method ("... is not available").
#include "script/host/host_engine.h"

#include "script/compiler/report.h"
#include "script/value/value.h"

#include <cmath>
#include <string>

namespace {

struct LibraryName {
    uint32_t opcode;
    const char16_t* name;
};

constexpr LibraryName kNames[] = {
    {144, u"System::CreateFile"},     {145, u"System::ReadFile"},       {146, u"System::WriteFile"},
    {147, u"System::SetFilePointer"}, {148, u"System::SetEndOfFile"},   {149, u"System::GetFileTime"},
    {150, u"System::GetTempPath"},    {151, u"System::MessageBox"},     {152, u"System::ReportEvent"},
    {153, u"System::LoadLibrary"},    {154, u"System::LinkSymbol"},     {155, u"System::SocketConnect"},
    {157, u"System::SocketReceive"},  {158, u"System::SocketSend"},     {159, u"System::SocketGetInfo"},
    {176, u"Wendal::AddDefinedVariable"}, {180, u"Wendal::AddMethod"}, {182, u"Wendal::IsDefined"},
    {192, u"Math::Cos"},              {193, u"Math::Sin"},              {194, u"Math::Power"},
    {208, u"Crypt::Randomize"},       {209, u"Crypt::InitializeKey"},   {210, u"Crypt::Transform"},
    {211, u"Crypt::ExportKey"},
};

const char16_t* LibraryMethodName(uint32_t opcode) {
    for (const LibraryName& n : kNames)
        if (n.opcode == opcode) return n.name;
    return nullptr;
}

uint32_t HostLibraryOpcode(ScriptRuntime* engine, TVariable*, TVariable* frame, uint32_t frameCount, uint32_t opcode,
                           const uint32_t* at, const uint32_t*, const uint32_t** next, uint32_t*) {
    *next = at;
    const char16_t* name = LibraryMethodName(opcode);
    if (!name) return ReportErrorCode(engine, SCRIPT_UNKNOWN_STATEMENT, nullptr, nullptr, static_cast<int32_t>(opcode), 0);
    const NativeHandler native = engine->natives ? engine->natives[opcode - FIRST_LIBRARY_OPCODE] : nullptr;
    if (!native) {
        const std::u16string text = std::u16string(name) + u" is not available";
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, text.c_str(), nullptr, 0, 0);
    }
    return native(engine, frame, frameCount);
}

bool IsNumberOrText(const TVariable& v) {
    return v.type >= TVariable::INTEGER && v.type <= TVariable::WSTRING;
}

// Error 35 with the text of the value as its detail.
uint32_t InvalidArgument(ScriptRuntime* engine, TVariable* v) {
    if (!v) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    TVariable text = v->ToString(0u);
    const char16_t* wide = text.WString(0u);
    return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, wide ? wide : u"", nullptr, 0, 0);
}

uint32_t PutDecimal(ScriptRuntime* engine, TVariable* slot, double value) {
    ReleaseVariable(engine, slot, false);
    *slot = value;
    return 0;
}

uint32_t Trigonometric(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount, double (*f)(double)) {
    if (frameCount < 2) return InvalidArgument(engine, frameCount ? frame : nullptr);
    if (!IsNumberOrText(frame[0])) return InvalidArgument(engine, &frame[0]);
    return PutDecimal(engine, &frame[1], f(frame[0].Decimal(0)));
}

} // namespace

uint32_t NativeMathCos(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    return Trigonometric(engine, frame, frameCount, [](double x) { return std::cos(x); });
}

uint32_t NativeMathSin(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    return Trigonometric(engine, frame, frameCount, [](double x) { return std::sin(x); });
}

// Base in slot 0, exponent in slot 1, which receives the result.
uint32_t NativeMathPower(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 2) return InvalidArgument(engine, frameCount ? frame : nullptr);
    if (!IsNumberOrText(frame[0]) || !IsNumberOrText(frame[1])) return InvalidArgument(engine, &frame[0]);
    const double base = frame[0].Decimal(0), exponent = frame[1].Decimal(0);
    return PutDecimal(engine, &frame[1], std::pow(base, exponent));
}

void InstallNatives(HostEngine* engine) {
    auto set = [engine](uint32_t opcode, NativeHandler native) {
        engine->nativeTable[opcode - FIRST_LIBRARY_OPCODE] = native;
    };
    set(176, NativeWendalAddDefinedVariable);
    set(180, NativeWendalAddMethod);
    set(182, NativeWendalIsDefined);
    set(192, NativeMathCos);
    set(193, NativeMathSin);
    set(194, NativeMathPower);
    engine->natives = engine->nativeTable;
    engine->libraryOpcode = HostLibraryOpcode;
}
