// Calls by name on a value (value.Name(arguments : results), opcodes 4-9): the target is the
// value that the operand path reaches before its last (label) step, whose label is the method
// name.  The name is looked for among the member methods of the target's class and its bases
// (or of the class the instruction names), then among the built-in value methods; else
// SCRIPT_UNDEFINED_NAMED_METHOD.
//
// Branch forms (5/8: on error, 6/9: on success) apply to every outcome of a method that ran or
// of a name found nowhere; the failures of the class search itself (a member that is not a
// method: 18; no overload fits: 27) and a failed argument list stop the run in every form.
#include "script/runtime/builtin_methods.h"

#include <new>
#include <string>

using namespace value;

namespace runtime {

namespace {

constexpr uint32_t TYPE_ID_MASK = 0x3FFFFFu;
constexpr uint32_t MAX_BASE_CHAIN = 4096; // a cycle of base types ends the search

constexpr uint32_t INLINE_ARGUMENTS = 8;

// Walks the target path in write form up to its last step; a label there is the method name.
// A REFERENCE without referent met before a step is replaced by the handler's empty scratch.
TVariable* ResolveTarget(Activation& a, TVariable** scratch, const char16_t** name) {
    *name = nullptr;
    const uint32_t* head = a.ip;
    if (!(*head & OPERAND_PATH)) {
        ++a.ip;
        return DirectValue(a, *head);
    }
    const uint32_t base = *head & OPERAND_NAME_MASK;
    TVariable* v = base == OPERAND_ERROR  ? &a.engine->lastError
                   : base == OPERAND_THIS ? This(a)
                   : base == OPERAND_NULL ? nullptr
                                          : &a.frame[base];
    const uint8_t* descriptor = reinterpret_cast<const uint8_t*>(head + 1);
    size_t steps = 0;
    for (size_t b = 0;; ++b) {
        int k = 0;
        while (k < 4 && ((descriptor[b] >> (2 * k)) & 3u) != STEP_END) ++k;
        steps += static_cast<size_t>(k);
        if (k < 4) {
            a.ip = head + 1 + b / 4 + 1;
            break;
        }
    }
    for (size_t i = 0; i < steps; ++i) {
        const uint32_t step = (descriptor[i / 4] >> (2 * (i % 4))) & 3u;
        if (v && v->type == TVariable::REFERENCE && !(v = LiveReferent(v))) {
            if (!*scratch) *scratch = new (std::nothrow) TVariable;
            v = *scratch;
        }
        if (step == STEP_LABEL) {
            const char16_t* label = static_cast<const char16_t*>(Address(a.ip));
            a.ip += 2;
            if (i + 1 == steps) {
                *name = label;
                break;
            }
            if (!v || !label) continue;
            EnsureStructure(a, v);
            v = ElementByLabel(a, v, label, true);
        } else if (step == STEP_INDEX) {
            const int64_t index = Word64(a.ip);
            a.ip += 2;
            if (!v) continue;
            EnsureStructure(a, v);
            v = ElementByIndex(v, index);
        } else {
            v = KeyStepWrite(a, v);
        }
    }
    if (v && v->type == TVariable::REFERENCE && !(*head & OPERAND_RAW)) v = LiveReferent(v);
    return v;
}

// Reports SCRIPT_UNDEFINED_NAMED_METHOD or SCRIPT_NO_MATCHING_OVERLOAD with the call text
// "Type::name(arguments : results)".
void FailCall(Activation& a, uint32_t code, const char16_t* typeName, const char16_t* name, TVariable** arguments,
              uint32_t inputs, uint32_t outputs) {
    std::u16string text = typeName ? typeName : u"";
    text += u"::";
    text += name ? name : u"";
    char16_t* signature = FormatCallSignature(a.engine, text.c_str(), arguments, inputs, outputs, 0);
    Fail(a, code, signature ? signature : text.c_str(), -1, -1);
    delete[] signature;
}

const char16_t* KindName(const TVariable* v) {
    const char16_t* name = u"variable";
    if (v) v->Type(&name);
    else TVariable().Type(&name);
    return name;
}

enum class Outcome { Branch, Stop };

// The class search: true when the name was found in a class (the call ran, or failed in a way
// that stops the run: *outcome tells); *firstClass is the name of the class searched first.
bool CallClassMethod(Activation& a, uint32_t classId, TVariable* target, const char16_t* name, TVariable** arguments,
                     uint32_t inputs, uint32_t outputs, const char16_t** firstClass, Outcome* outcome) {
    uint32_t t = classId ? classId : (IsUserTypeWord(target->type) ? target->type & TYPE_ID_MASK : 0);
    for (uint32_t n = 0; t && n < MAX_BASE_CHAIN; ++n) {
        const DefinedVariableResource* type = FindType(a.engine, t);
        if (!type) return false;
        if (!*firstClass) *firstClass = type->name;
        const ScriptResource* r = FindName(type->members, name);
        if (!r) {
            t = type->baseTypeId;
            continue;
        }
        *outcome = Outcome::Stop;
        const auto* method = r->kind == RESOURCE_MEMBER_METHOD ? static_cast<const MethodResource*>(r) : nullptr;
        if (!method || !method->signatures) {
            FailCall(a, SCRIPT_UNDEFINED_NAMED_METHOD, type->name, name, arguments, inputs, outputs);
            return true;
        }
        const MethodSignature* s = ChooseOverload(a.engine, method, arguments, inputs, outputs, false);
        if (!s) {
            FailCall(a, SCRIPT_NO_MATCHING_OVERLOAD, type->name, name, arguments, inputs, outputs);
            return true;
        }
        *outcome = Outcome::Branch;
        InvokeMember(a, method, s, target, arguments, inputs, outputs);
        return true;
    }
    return false;
}

void NamedCall(Activation& a, TVariable** scratch, uint32_t opcode) {
    const bool inClass = opcode >= OP_CALL_NAMED_IN_CLASS;
    const bool onError = opcode == OP_CALL_NAMED_JUMP_ON_ERROR || opcode == OP_CALL_NAMED_IN_CLASS_JUMP_ON_ERROR;
    const bool onSuccess =
        opcode == OP_CALL_NAMED_JUMP_ON_SUCCESS || opcode == OP_CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS;
    a.line = a.ip[0];
    const uint32_t counts = a.ip[1];
    const uint32_t inputs = counts & 0xFFFF, outputs = counts >> 16;
    a.ip += 2;
    const uint32_t classId = inClass ? *a.ip++ : 0;
    const int32_t disp = onError || onSuccess ? static_cast<int32_t>(*a.ip++) : 0;
    const char16_t* name = nullptr;
    TVariable* target = ResolveTarget(a, scratch, &name);

    TVariable* inlineArguments[INLINE_ARGUMENTS];
    TVariable** arguments = inlineArguments;
    if (inputs > INLINE_ARGUMENTS && !(arguments = new (std::nothrow) TVariable*[inputs])) {
        for (uint32_t i = 0; i < inputs + outputs; ++i) SkipOver(a);
        FailWindows(a, VALUE_NO_MEMORY);
        return;
    }
    for (uint32_t i = 0; i < inputs; ++i) arguments[i] = Read(a);

    Outcome outcome = Outcome::Branch;
    const char16_t* firstClass = nullptr;
    const bool searchClass = target && name && (classId || IsUserTypeWord(target->type));
    if (searchClass &&
        CallClassMethod(a, classId, target, name, arguments, inputs, outputs, &firstClass, &outcome)) {
        if (outcome == Outcome::Stop)
            for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
    } else if (!target || !BuiltInValueMethod(a, target, name, arguments, inputs, outputs)) {
        for (uint32_t j = 0; j < outputs; ++j) SkipOver(a);
        FailCall(a, SCRIPT_UNDEFINED_NAMED_METHOD, firstClass ? firstClass : KindName(target), name, arguments,
                 inputs, outputs);
    }
    if (arguments != inlineArguments) delete[] arguments;
    if (outcome == Outcome::Stop) return;
    JumpAfterCall(a, onError, onSuccess, disp);
}

} // namespace

} // namespace runtime

uint32_t NamedCallOnValue(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, TVariable* frame,
                          uint32_t frameCount,
                          uint32_t opcode, const uint32_t* at, const uint32_t* end, const uint32_t** next,
                          uint32_t* line) {
    runtime::Activation a{};
    a.engine = engine, a.self = self, a.selfTicket = self ? selfTicket : 0, a.frame = frame, a.frameCount = frameCount;
    a.ip = at, a.end = end, a.status = 0, a.line = *line;
    TVariable* scratch = nullptr; // made when a REFERENCE without referent needs a stand-in
    runtime::NamedCall(a, &scratch, opcode);
    *next = a.ip;
    *line = a.line;
    if (scratch) {
        ReleaseVariable(engine, scratch, false);
        delete scratch;
    }
    return a.status;
}
