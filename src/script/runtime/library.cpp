// Library opcodes 144-211: the single instruction of a built-in namespace method.  Math::Cos,
// Math::Sin and Math::Power are computed here on the method's frame; every other opcode hands
// the frame to the host's native for it (ScriptRuntime::natives), whose status becomes the
// instruction's.  An opcode whose native the host did not provide fails with
// SCRIPT_INVALID_PARAMETER naming the method.
#include "script/runtime/activation.h"
#include "script/value/value_ops.h"

#include <cmath>
#include <string>

using namespace value;

namespace {

struct LibraryMethod {
    uint32_t opcode;
    const char16_t* name;
};
// The numbering has gaps, 156 for instance, and LibraryOpcode refuses an opcode without an entry
// before it looks at the host's natives. A new opcode served by the host therefore needs an entry
// here; the order does not matter, since the search is linear.
constexpr LibraryMethod kLibraryMethods[] = {
    {144, u"System::CreateFile"},    {145, u"System::ReadFile"},       {146, u"System::WriteFile"},
    {147, u"System::SetFilePointer"}, {148, u"System::SetEndOfFile"},  {149, u"System::GetFileTime"},
    {150, u"System::GetTempPath"},   {151, u"System::MessageBox"},     {152, u"System::ReportEvent"},
    {153, u"System::LoadLibrary"},   {154, u"System::LinkSymbol"},     {155, u"System::SocketConnect"},
    {157, u"System::SocketReceive"}, {158, u"System::SocketSend"},     {159, u"System::SocketGetInfo"},
    {176, u"Wendal::AddDefinedVariable"}, {180, u"Wendal::AddMethod"}, {182, u"Wendal::IsDefined"},
    {192, u"Math::Cos"},             {193, u"Math::Sin"},              {194, u"Math::Power"},
    {208, u"Crypt::Randomize"},      {209, u"Crypt::InitializeKey"},   {210, u"Crypt::Transform"},
    {211, u"Crypt::ExportKey"},
};

const char16_t* LibraryMethodName(uint32_t opcode) {
    for (const LibraryMethod& m : kLibraryMethods)
        if (m.opcode == opcode) return m.name;
    return nullptr;
}

// A range test on the type word: it relies on the order of the enumerators, so a type inserted
// between INTEGER and WSTRING would be accepted as well.
bool IsNumberOrText(const TVariable& v) {
    return v.type >= TVariable::INTEGER && v.type <= TVariable::WSTRING;
}

// SCRIPT_INVALID_PARAMETER with the text of slot 0 as the detail.
uint32_t FailWithText(ScriptRuntime* engine, TVariable* slot) {
    // The detail points into this local, which must therefore outlive the call that reports it.
    TVariable text = slot->ToString(0);
    const char16_t* detail = text.WString(0u);
    return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, detail ? detail : u"", nullptr, 0, 0);
}

// Takes the number by value, so the caller has finished reading the slot before it is released. If
// the release fails, its status is returned and nothing is stored.
uint32_t StoreDecimal(ScriptRuntime* engine, TVariable* slot, double x) {
    if (uint32_t status = ReleaseVariable(engine, slot, true)) return status;
    runtime::PutDecimal(slot, x);
    return 0;
}

// Slot 0 is the argument and slot 1 receives the result. For Power slot 1 is also the exponent on
// entry: a frame of 2 and 10 ends as 2 and 1024.
uint32_t Math(ScriptRuntime* engine, uint32_t opcode, TVariable* frame, uint32_t frameCount) {
    if (frameCount < 2) return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, nullptr, nullptr, 0, 0);
    TVariable* x = &frame[0];
    TVariable* y = &frame[1];
    // Cos and Sin do not check slot 1, because they overwrite it without reading it.
    if (!IsNumberOrText(*x) || (opcode == OP_MATH_POWER && !IsNumberOrText(*y))) return FailWithText(engine, x);
    const double d = x->Decimal(0);
    switch (opcode) {
    case OP_MATH_COS: return StoreDecimal(engine, y, std::cos(d));
    case OP_MATH_SIN: return StoreDecimal(engine, y, std::sin(d));
    // The exponent is read while the arguments are evaluated, before StoreDecimal releases the
    // same slot.
    default: return StoreDecimal(engine, y, std::pow(d, y->Decimal(0)));
    }
}

} // namespace

uint32_t LibraryOpcode(ScriptRuntime* engine, TVariable*, uint64_t, TVariable* frame, uint32_t frameCount, uint32_t opcode,
                       const uint32_t* at, const uint32_t*, const uint32_t** next, uint32_t*) {
    *next = at;
    if (opcode == OP_MATH_COS || opcode == OP_MATH_SIN || opcode == OP_MATH_POWER)
        return Math(engine, opcode, frame, frameCount);
    const char16_t* name = LibraryMethodName(opcode);
    if (!name) return ReportErrorCode(engine, SCRIPT_UNKNOWN_STATEMENT, nullptr, nullptr, static_cast<int32_t>(opcode), 0);
    // The table of natives starts at the first library opcode, hence the subtraction. The name
    // check above has already limited the opcode to listed ones, which keeps the index within the
    // library range.
    const NativeHandler native = engine->natives ? engine->natives[opcode - FIRST_LIBRARY_OPCODE] : nullptr;
    if (!native) {
        const std::u16string text = std::u16string(name) + u" is not available";
        return ReportErrorCode(engine, SCRIPT_INVALID_PARAMETER, text.c_str(), nullptr, 0, 0);
    }
    return native(engine, frame, frameCount);
}
