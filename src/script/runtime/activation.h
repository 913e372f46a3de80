// One activation of the interpreter loop and the helpers its instruction handlers share.
//
// A handler is entered with `ip` just after the opcode word; it reads its operands (each
// resolution advances ip past the operand), does its work and leaves ip after its last word, or
// at the jump target.  A failure sets `status` (already reported into the error value); the loop
// stops before the next instruction.
#pragma once

#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/runtime/interpreter.h"
#include "script/value/diagnostics.h"
#include "script/value/references.h"
#include "script/value/value.h"
#include "script/value/value_ops.h"

#include <cstring>

namespace runtime {

// `self` is the value `this` names; code that runs meanwhile (this method, its callees, the
// destructors they set off) may release it unless it outlives the activation, so a non-zero
// selfTicket (value/references.h) is asked before every use: `this` names nothing once it went.
// The answer holds while no value has left the reference table since it was given (selfSeen:
// value::Removals() read before the look), so a use asks the table only when one has.
struct Activation {
    ScriptRuntime* engine;
    TVariable* self;
    TVariable* frame;
    uint32_t frameCount;
    const uint32_t* ip;
    const uint32_t* end;
    uint32_t status;
    uint32_t line;
    uint64_t selfTicket = 0;
    uint64_t selfSeen = NOT_SEEN;
};

// This's look at the table, after a removal: `self` when still there (seen now), else null for
// the rest of the activation.
TVariable* ThisAfterRemovals(Activation& a);

// `this` of the activation: null in a static method and once the value went.
inline TVariable* This(Activation& a) {
    if (a.selfTicket && a.selfSeen != value::Removals()) [[unlikely]]
        return ThisAfterRemovals(a);
    return a.self;
}

// The ticket that tells whether a value that an instruction holds across code that may release
// it (a call, a destructor) is still there: 0 for one that outlives the instruction (nothing, a
// slot of the running frame, the error value), UNBOUND when it could not be registered (it then
// counts as gone).  `this` of the activation keeps the ticket it came with.
constexpr uint64_t UNBOUND = ~uint64_t{0};
inline bool OutlivesInstruction(const Activation& a, const TVariable* v) {
    return !v || (v >= a.frame && v < a.frame + a.frameCount) || v == &a.engine->lastError;
}
// BindingOf a value that does not outlive the instruction.
inline uint64_t TicketBinding(Activation& a, TVariable* v) {
    if (v == a.self && a.selfTicket && This(a) == v) return a.selfTicket;
    const uint64_t ticket = value::TicketOf(v);
    return ticket ? ticket : UNBOUND;
}
inline uint64_t BindingOf(Activation& a, TVariable* v) {
    return OutlivesInstruction(a, v) ? 0 : TicketBinding(a, v);
}
// v when its binding says it is still there, else null.
inline TVariable* StillThere(TVariable* v, uint64_t ticket) {
    return !ticket || value::Alive(v, ticket) ? v : nullptr;
}

TVariable* ResolvePath(Activation& a, bool write);
// Steps of a path in write form: v made a structure (what it held released without
// destructors); the element with the index or label, created when missing (`permanent`: the
// label lives as long as the code); a computed key's element (ip at the key's operand).
void EnsureStructure(Activation& a, TVariable* v);
TVariable* ElementByIndex(TVariable* v, int64_t index);
TVariable* ElementByLabel(Activation& a, TVariable* v, const char16_t* label, bool permanent);
TVariable* KeyStepWrite(Activation& a, TVariable* v);

// A special value (null, this, error) or a frame slot named by a direct operand word.
inline TVariable* DirectValue(Activation& a, uint32_t word) {
    const uint32_t n = word & OPERAND_NAME_MASK;
    if (n < OPERAND_NULL) {
        TVariable* v = &a.frame[n];
        if (!(word & OPERAND_RAW) && v->type == TVariable::REFERENCE) return value::LiveReferent(v);
        return v;
    }
    if (n == OPERAND_NULL) return nullptr;
    if (n == OPERAND_THIS) return This(a);
    TVariable* error = &a.engine->lastError;
    if (error->type == TVariable::NONE) {
        error->type = TVariable::ERROR_MSG;
        error->value.bits = 0;
        error->inlineBuffer.integer = 0;
        error->length = 0;
    }
    return error;
}

inline TVariable* Write(Activation& a) {
    const uint32_t word = *a.ip;
    if (!(word & OPERAND_PATH)) {
        ++a.ip;
        return DirectValue(a, word);
    }
    return ResolvePath(a, true);
}
inline TVariable* Read(Activation& a) {
    const uint32_t word = *a.ip;
    if (!(word & OPERAND_PATH)) {
        ++a.ip;
        return DirectValue(a, word);
    }
    return ResolvePath(a, false);
}
// Steps over an operand without resolving it (bounded by the end of the code).
inline void SkipOver(Activation& a) {
    size_t next = 0;
    if (SkipOperand(a.ip, static_cast<size_t>(a.end - a.ip), 0, &next) == 0) a.ip += next;
    else a.ip = a.end;
}

inline int64_t Word64(const uint32_t* at) {
    return static_cast<int64_t>(at[0] | static_cast<uint64_t>(at[1]) << 32);
}
inline const void* Address(const uint32_t* at) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(Word64(at)));
}
inline double Double64(const uint32_t* at) {
    double d;
    std::memcpy(&d, at, sizeof d);
    return d;
}

inline uint32_t Fail(Activation& a, uint32_t code, const char16_t* text = nullptr, int32_t integer1 = 0,
                     int32_t integer2 = 0) {
    a.status = ReportErrorCode(a.engine, code, text, nullptr, integer1, integer2);
    if (!a.status) a.status = code ? code : SCRIPT_GENERIC_FAULT;
    return a.status;
}
inline uint32_t FailWindows(Activation& a, uint32_t code) {
    a.status = ReportWindowsError(a.engine, code, nullptr, nullptr, 0, 0);
    return a.status;
}
// A destination that resolved to nothing: SCRIPT_NULL_REFERENCE, or the failure noted on the
// way when memory for the element or its label ran out.
inline uint32_t FailNull(Activation& a) {
    if (const uint32_t failure = value::TakeFailure()) return FailWindows(a, failure);
    return Fail(a, SCRIPT_NULL_REFERENCE);
}

// Kinds that hold nothing to release besides the heap buffer the value keeps.
inline bool PlainKind(uint32_t type) {
    constexpr uint32_t plain = 1u << TVariable::NONE | 1u << TVariable::BOOLEAN | 1u << TVariable::INTEGER |
                               1u << TVariable::DECIMAL | 1u << TVariable::DATE | 1u << TVariable::UTC_TIME |
                               1u << TVariable::REFERENCE | 1u << TVariable::POINTER;
    return type < 32 && (plain >> type & 1);
}
// Releases v with destructors; a failure becomes the status.  True when the handler may go on.
inline bool Release(Activation& a, TVariable* v) {
    if (PlainKind(v->type)) {
        v->type = TVariable::NONE;
        v->value.bits = 0;
        v->inlineBuffer.bits = 0;
        v->length = 0;
        return true;
    }
    if (uint32_t status = ReleaseVariable(a.engine, v, true)) {
        a.status = status;
        return false;
    }
    return true;
}
// Copies with the engine's deep copy; a failure becomes the status, memory that ran out reported
// with its text (a destructor's failure is reported already).
inline bool Copy(Activation& a, TVariable* destination, const TVariable* source) {
    if (uint32_t status = CopyVariable(a.engine, destination, source)) {
        if (status == value::VALUE_NO_MEMORY) FailWindows(a, status);
        else a.status = status;
        return false;
    }
    return true;
}
// Stores a scalar into a value that holds nothing to release (just released, or plain).
inline void PutBoolean(TVariable* v, bool b) {
    if (!PlainKind(v->type)) v->Cast(TVariable::NONE);
    v->type = TVariable::BOOLEAN;
    v->value.bits = 0;
    v->value.boolean = b;
}
inline void PutInteger(TVariable* v, int64_t n) {
    if (!PlainKind(v->type)) v->Cast(TVariable::NONE);
    v->type = TVariable::INTEGER;
    v->value.integer = n;
}
inline void PutDecimal(TVariable* v, double d) {
    if (!PlainKind(v->type)) v->Cast(TVariable::NONE);
    v->type = TVariable::DECIMAL;
    v->value.decimal = d;
}
// A result value (a temporary of the value operators) moved into v after v was released.
inline void PutResult(Activation& a, TVariable* v, TVariable* result) {
    MoveVariable(a.engine, v, result);
}

// An integer comparison (EQUAL to GREATER_EQUAL) without the value operators.
inline bool IntegerComparison(uint32_t base, int64_t p, int64_t q) {
    switch (base) {
    case OP_EQUAL: return p == q;
    case OP_NOT_EQUAL: return p != q;
    case OP_LESS: return p < q;
    case OP_LESS_EQUAL: return p <= q;
    case OP_GREATER: return p > q;
    default: return p >= q;
    }
}

// Integer arithmetic without the value operators (same results).
inline bool FastIntegers(uint32_t base, int64_t p, int64_t q, int64_t* out) {
    switch (base) {
    case OP_ADD: *out = value::WrapAdd(p, q); return true;
    case OP_SUBTRACT: *out = value::WrapSub(p, q); return true;
    case OP_MULTIPLY: *out = value::WrapMul(p, q); return true;
    case OP_DIVIDE: *out = value::SafeDiv(p, q); return q != 0;
    case OP_MODULO: *out = value::SafeRem(p, q); return q != 0;
    case OP_BIT_AND: *out = p & q; return true;
    case OP_BIT_OR: *out = p | q; return true;
    case OP_BIT_XOR: *out = p ^ q; return true;
    default: return false;
    }
}

inline bool IsEmpty(const TVariable* v) {
    return v->type == TVariable::NONE || (v->type == TVariable::REFERENCE && !value::LiveReferent(v));
}

// Handlers of the instruction groups.
void Calls(Activation& a, uint32_t opcode);
void Selectors(Activation& a, uint32_t opcode);
void Literals(Activation& a, uint32_t opcode);
void Defaults(Activation& a, uint32_t opcode);
void Assign(Activation& a);
void Comparison(Activation& a, uint32_t opcode);
void IncrementDecrement(Activation& a, uint32_t opcode);
void Arithmetic(Activation& a, uint32_t opcode);
void Unary(Activation& a, uint32_t opcode);
void Declare(Activation& a, uint32_t opcode);
// Parses structure notation into v (already empty); a failure is reported and becomes the status.
bool ParseNotationInto(Activation& a, TVariable* v, const char16_t* text);
// The named constant's value into v; false when its kind cannot be assigned (nothing reported).
bool ConstantInto(Activation& a, TVariable* v, const ConstantResource* constant);
// Reports SCRIPT_UNDEFINED_CONSTANT for a constant whose value kind cannot be used.
void FailConstant(Activation& a, const ConstantResource* constant);
// Gives a value of a script class an instance when its type (or a base) has a destructor.
bool MakeInstance(Activation& a, TVariable* v, uint32_t type);
// Calls a chosen overload of a member method on `self` (script code, host method or bound
// native function), moving its outputs into the result operands at ip.
// A CALL (ip after its opcode) chosen at this place before for arguments of the same kinds,
// when that choice builds its frame by copying fields (CallSite::plain) and every operand is
// named directly: made as the general handler makes it, true.  Else nothing read, false.
bool QuickCall(Activation& a);
void InvokeMember(Activation& a, const MethodResource* method, const MethodSignature* s, TVariable* self,
                  TVariable** arguments, uint32_t inputs, uint32_t outputs);
// The branch of the call forms that jump on error or on success (disp counted from after the
// instruction); the status is cleared where the form takes the failure.
void JumpAfterCall(Activation& a, bool onError, bool onSuccess, int32_t disp);

} // namespace runtime
