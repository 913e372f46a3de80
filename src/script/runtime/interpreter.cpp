// The interpreter loop: activation, abort polling, dispatch, and the control instructions
// (jumps, return, raise, conditional jumps with the truth rules, short-circuit jumps, switch).
#include "script/runtime/activation.h"
#include "script/runtime/fast_paths.h"
#include "script/value/notation.h"
#include "script/value/value_ops.h"
#include "platform/winapi.h"

#include <cassert>
#include <new>

using namespace value;

namespace runtime {

namespace {

enum Truth { IS_FALSE, IS_TRUE, IS_NEITHER, NO_TRUTH };

bool FalseText(const char* text, int64_t bytes) {
    if (bytes == 5) {
        static const char kFalse[] = "false";
        bool same = true;
        for (int i = 0; i < 5 && same; ++i) same = (text[i] | 0x20) == kFalse[i];
        if (same) return true;
    }
    for (int64_t i = 0; i < bytes; ++i)
        if (text[i]) return false;
    return true;
}
bool FalseWide(const char16_t* text, int64_t units) {
    if (units == 5) {
        static const char16_t kFalse[] = u"false";
        bool same = true;
        for (int i = 0; i < 5 && same; ++i) same = text[i] < 128 && (text[i] | 0x20) == kFalse[i];
        if (same) return true;
    }
    for (int64_t i = 0; i < units; ++i)
        if (text[i]) return false;
    return true;
}

// The truth of a condition; `epsilon` bounds the decimals that count as false.
Truth TruthOf(const TVariable* v, double epsilon) {
    if (!v) return IS_FALSE;
    if (v->type == TVariable::REFERENCE)
        if (TVariable* target = LiveReferent(v)) v = target;
    switch (KindOf(v->type)) {
    case TVariable::NONE: return IS_FALSE;
    case TVariable::BOOLEAN: return v->value.boolean ? IS_TRUE : IS_FALSE;
    case TVariable::INTEGER:
    case TVariable::UTC_TIME: return v->value.integer ? IS_TRUE : IS_FALSE;
    case TVariable::DECIMAL: {
        const double x = v->value.decimal;
        if (x > -epsilon && x < epsilon) return IS_FALSE;
        return x == x ? IS_TRUE : IS_NEITHER; // NaN is neither
    }
    case TVariable::ASTRING:
        return v->length == 0 || FalseText(TextOrEmpty(*v), v->length) ? IS_FALSE : IS_TRUE;
    case TVariable::WSTRING:
        return v->length == 0 || FalseWide(WideOrEmpty(*v), v->length / 2) ? IS_FALSE : IS_TRUE;
    case TVariable::BSTRING: {
        const uint8_t* bytes = v->value.bytes;
        for (int64_t i = 0; i < v->length; ++i)
            if (bytes[i]) return IS_TRUE;
        return IS_FALSE;
    }
    case TVariable::DATE: return v->value.day ? IS_TRUE : IS_FALSE;
    case TVariable::STRUCTURE: return v->length ? IS_TRUE : IS_FALSE;
    default: return NO_TRUTH;
    }
}

constexpr double JUMP_EPSILON = 1e-10;
constexpr double LOGIC_EPSILON = 1e-6;

// The truth of v, or a failure (SCRIPT_UNDEFINED_VARIABLE with the type word) for a kind without
// one.
bool Judge(Activation& a, const TVariable* v, double epsilon, Truth* out) {
    *out = TruthOf(v, epsilon);
    if (*out != NO_TRUTH) return true;
    const TVariable* target = v->type == TVariable::REFERENCE ? LiveReferent(v) : nullptr;
    const TVariable* shown = target ? target : v;
    Fail(a, SCRIPT_UNDEFINED_VARIABLE, nullptr, static_cast<int32_t>(shown->type));
    return false;
}

void ConditionalJump(Activation& a, Truth jumpOn) {
    const int32_t disp = static_cast<int32_t>(*a.ip++);
    const TVariable* condition = Read(a);
    Truth truth;
    if (!Judge(a, condition, JUMP_EPSILON, &truth)) return;
    if (truth == jumpOn) a.ip += disp;
}

// AND_JUMP / OR_JUMP: dst emptied, and set to the deciding value when src decides.
void ShortCircuit(Activation& a, Truth decides) {
    const int32_t disp = static_cast<int32_t>(*a.ip++);
    TVariable* dst = Write(a);
    const TVariable* src = Read(a);
    if (!dst) {
        FailNull(a);
        return;
    }
    if (!Release(a, dst)) return;
    Truth truth;
    if (!Judge(a, src, LOGIC_EPSILON, &truth)) return;
    if (truth == decides) {
        PutBoolean(dst, decides == IS_TRUE);
        a.ip += disp;
    }
}

void ShortCircuitSelf(Activation& a, Truth decides) {
    const int32_t disp = static_cast<int32_t>(*a.ip++);
    TVariable* x = Write(a);
    if (!x) {
        FailNull(a);
        return;
    }
    Truth truth;
    if (!Judge(a, x, LOGIC_EPSILON, &truth)) return;
    if (truth == decides) {
        if (!Release(a, x)) return;
        PutBoolean(x, decides == IS_TRUE);
        a.ip += disp;
    }
}

void Raise(Activation& a) {
    a.line = *a.ip;
    TVariable* error = &a.engine->lastError;
    if (error->type != TVariable::ERROR_MSG) {
        ReleaseVariable(a.engine, error, false);
        error->type = TVariable::ERROR_MSG;
        error->inlineBuffer.integer = 0;
    }
    const int64_t code = error->inlineBuffer.integer;
    a.status = code ? static_cast<uint32_t>(code) : SCRIPT_GENERIC_FAULT;
    a.ip = a.end;
}

// Whether a SWITCH entry of the given kind matches v (present); false with the status set on a
// failure.
bool CaseMatches(Activation& a, const uint32_t* entry, TVariable* v, bool* matched) {
    const uint32_t* data = entry + 2;
    switch (entry[0]) {
    case CASE_DEFAULT: *matched = true; return true;
    case OP_SET_NULL: *matched = IsEmpty(v); return true;
    case OP_SET_BOOLEAN: *matched = *v == ((data[0] & 0xFF) != 0); return true;
    case OP_SET_INT32: *matched = *v == static_cast<long long>(static_cast<int32_t>(data[0])); return true;
    case OP_SET_INT64: *matched = *v == static_cast<long long>(Word64(data)); return true;
    case OP_SET_FLOAT: {
        float f;
        std::memcpy(&f, data, sizeof f);
        *matched = *v == static_cast<double>(f);
        return true;
    }
    case OP_SET_DOUBLE: *matched = *v == Double64(data); return true;
    case OP_SET_DATE: *matched = v->Integer(0) == static_cast<int64_t>(data[0]); return true;
    case OP_SET_UTC_TIME: *matched = v->Integer(0) == Word64(data); return true;
    case OP_SET_ASTRING: *matched = *v == static_cast<const char*>(Address(data)); return true;
    case OP_SET_WSTRING: *matched = *v == static_cast<const char16_t*>(Address(data)); return true;
    case OP_SET_BSTRING: {
        const uint8_t* block = static_cast<const uint8_t*>(Address(data));
        uint32_t total = 0;
        std::memcpy(&total, block, 4);
        TVariable bytes;
        bytes.SetBinary(block + 4, total - 4);
        *matched = *v == bytes;
        ReleaseVariable(a.engine, &bytes, false);
        return true;
    }
    case OP_SET_STRUCTURE: {
        TVariable parsed;
        const bool ok = ParseNotationInto(a, &parsed, static_cast<const char16_t*>(Address(data)));
        *matched = ok && *v == parsed;
        ReleaseVariable(a.engine, &parsed, false);
        return ok;
    }
    case OP_SET_CONSTANT: {
        const ScriptResource* r = FindResource(a.engine, data[0]);
        if (!r || r->kind > CONSTANT_BY_USE) {
            Fail(a, SCRIPT_UNDEFINED_VARIABLE, nullptr, static_cast<int32_t>(data[0]));
            return false;
        }
        const auto* constant = static_cast<const ConstantResource*>(r);
        const auto& cv = constant->value;
        switch (constant->kind & 0xFFFFFF) {
        case CONSTANT_BOOLEAN: *matched = *v == cv.boolean; return true;
        case CONSTANT_INT32: *matched = *v == static_cast<long long>(cv.int32); return true;
        case CONSTANT_INT64: *matched = *v == static_cast<long long>(cv.int64); return true;
        case CONSTANT_DECIMAL: *matched = *v == cv.decimal; return true;
        case CONSTANT_ASTRING: *matched = *v == static_cast<const char*>(cv.text); return true;
        case CONSTANT_WSTRING: *matched = *v == static_cast<const char16_t*>(cv.text); return true;
        case CONSTANT_BSTRING: {
            const uint8_t* block = static_cast<const uint8_t*>(cv.text);
            uint32_t total = 0;
            std::memcpy(&total, block, 4);
            *matched = v->type == TVariable::BSTRING && v->length + 4 == total &&
                       std::memcmp(v->value.bytes, block + 4, total - 4) == 0;
            return true;
        }
        default: FailConstant(a, constant); return false;
        }
    }
    default: Fail(a, SCRIPT_UNKNOWN_RESOURCE, nullptr, static_cast<int32_t>(entry[0])); return false;
    }
}

void Switch(Activation& a) {
    const uint32_t entries = a.ip[0];
    a.ip += 2; // the count and the compiler's temporary slot
    TVariable* v = Read(a);
    const uint32_t* entry = a.ip;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t kind = entry[0];
        bool matched = false;
        if (!v) {
            if (kind != CASE_DEFAULT && kind != OP_SET_NULL && CaseEntryWords(kind) == 0) {
                Fail(a, SCRIPT_UNKNOWN_RESOURCE, nullptr, static_cast<int32_t>(kind));
                return;
            }
            matched = kind == CASE_DEFAULT || kind == OP_SET_NULL;
        } else if (!CaseMatches(a, entry, v, &matched)) {
            return;
        }
        if (matched) {
            a.ip = entry + static_cast<int32_t>(entry[1]);
            return;
        }
        entry += CaseEntryWords(kind);
    }
    a.ip = entry;
}

uint32_t NotAvailable(Activation& a, const char16_t* what) {
    return Fail(a, SCRIPT_INVALID_PARAMETER, what);
}

void Hook(Activation& a, InstructionHook hook, uint32_t opcode, const char16_t* what) {
    if (!hook) {
        NotAvailable(a, what);
        return;
    }
    const uint32_t* next = a.end;
    TVariable* const self = This(a);
    a.status = hook(a.engine, self, a.selfTicket, a.frame, a.frameCount, opcode, a.ip, a.end, &next, &a.line);
    a.ip = next;
}

// One instruction; ip is after its opcode word.
inline void Dispatch(Activation& a, uint32_t op) {
    switch (op) {
    case OP_CALL: case OP_CALL_JUMP_ON_ERROR: case OP_CALL_JUMP_ON_SUCCESS: case OP_CALL_METHOD:
    case OP_CALL_INITIALIZER: case OP_CALL_BASE_CONSTRUCTOR: case OP_CALL_METHOD_JUMP_ON_ERROR:
    case OP_CALL_METHOD_JUMP_ON_SUCCESS:
        Calls(a, op);
        return;
    case OP_CALL_NAMED: case OP_CALL_NAMED_JUMP_ON_ERROR: case OP_CALL_NAMED_JUMP_ON_SUCCESS:
    case OP_CALL_NAMED_IN_CLASS: case OP_CALL_NAMED_IN_CLASS_JUMP_ON_ERROR:
    case OP_CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS:
        Hook(a, a.engine->namedCall, op, u"Named method calls are not available");
        return;
    case OP_GET_LENGTH: case OP_GET_TYPE: case OP_GET_INDEX: case OP_GET_LABEL: case OP_GET_REFERENCE:
        Selectors(a, op);
        return;
    case OP_JUMP: a.ip += 1 + static_cast<int32_t>(*a.ip); return;
    case OP_RETURN: a.ip = a.end; return;
    case OP_RAISE: Raise(a); return;
    case OP_JUMP_IF_FALSE: ConditionalJump(a, IS_FALSE); return;
    case OP_JUMP_IF_TRUE: ConditionalJump(a, IS_TRUE); return;
    case OP_SWITCH: Switch(a); return;
    case OP_AND_JUMP: ShortCircuit(a, IS_FALSE); return;
    case OP_AND_JUMP_SELF: ShortCircuitSelf(a, IS_FALSE); return;
    case OP_OR_JUMP: ShortCircuit(a, IS_TRUE); return;
    case OP_OR_JUMP_SELF: ShortCircuitSelf(a, IS_TRUE); return;
    case OP_SET_NULL: case OP_SET_BOOLEAN: case OP_SET_INT32: case OP_SET_INT64: case OP_SET_FLOAT:
    case OP_SET_DOUBLE: case OP_SET_DATE: case OP_SET_UTC_TIME: case OP_SET_ASTRING: case OP_SET_WSTRING:
    case OP_SET_BSTRING: case OP_SET_STRUCTURE: case OP_SET_CONSTANT:
        Literals(a, op);
        return;
    case OP_DEFAULT_BOOLEAN: case OP_DEFAULT_INT32: case OP_DEFAULT_INT64: case OP_DEFAULT_DOUBLE:
    case OP_DEFAULT_DATE: case OP_DEFAULT_ASTRING: case OP_DEFAULT_WSTRING: case OP_DEFAULT_BSTRING:
    case OP_DEFAULT_STRUCTURE: case OP_DEFAULT_CONSTANT:
        Defaults(a, op);
        return;
    case OP_ASSIGN: Assign(a); return;
    case OP_PRE_INCREMENT: case OP_POST_INCREMENT: case OP_PRE_DECREMENT: case OP_POST_DECREMENT:
        IncrementDecrement(a, op);
        return;
    case OP_NOT: case OP_NOT_SELF: case OP_INVERT: case OP_INVERT_SELF: case OP_NEGATE: case OP_NEGATE_SELF:
        Unary(a, op);
        return;
    case OP_DECLARE: case OP_CONSTRUCT_THIS: Declare(a, op); return;
    default: break;
    }
    if (op >= OP_EQUAL && op <= OP_LOGICAL_OR + 2) {
        Comparison(a, op);
    } else if (op >= OP_ADD && op <= OP_MODULO + 2) {
        Arithmetic(a, op);
    } else if (op >= OP_BIT_AND && op <= OP_SHIFT_RIGHT + 2) {
        Arithmetic(a, op);
    } else if (op >= OP_SYSTEM_CREATE_FILE && IsValidOpcode(op)) {
        Hook(a, a.engine->libraryOpcode, op, u"Library methods are not available");
    } else {
        Fail(a, SCRIPT_UNKNOWN_STATEMENT, nullptr, static_cast<int32_t>(op));
    }
}

// The shortcut cases of the loop's switch: each falls back to the general handler (break)
// when its shortcut does not apply.
#define SHORTCUT(op, call)                                                                                             \
    case op:                                                                                                           \
        if (call) continue;                                                                                            \
        break;
#define OPERATOR_SHORTCUTS(base)                                                                                       \
    SHORTCUT(base, (FastValueForm<base, false>(ip, frame)))                                                             \
    SHORTCUT(base + 1, (FastInPlace<base, false, true>(ip, frame)))                                                     \
    SHORTCUT(base + 2, (FastInPlace<base, false, false>(ip, frame)))
#define COMPARISON_SHORTCUTS(base)                                                                                     \
    SHORTCUT(base, (FastValueForm<base, true>(ip, frame)))                                                              \
    SHORTCUT(base + 1, (FastInPlace<base, true, true>(ip, frame)))                                                      \
    SHORTCUT(base + 2, (FastInPlace<base, true, false>(ip, frame)))

// Takes the failure that an operation without a status of its own noted during an
// instruction: such an operation that could not allocate (or met too deep a nesting) fails the
// instruction instead of leaving an empty or truncated value.
inline void TakeNotedFailure(Activation& a) {
    if (const uint32_t failure = TakeFailure())
        if (!a.status) FailWindows(a, failure);
}

// The destructors that the instruction's releases set off, now that it holds no value; a
// failure of theirs is the instruction's.
[[gnu::noinline]] void RunDestructorsAfter(Activation& a) {
    const uint32_t status = RunPendingDestructors(a.engine, a.status == 0);
    if (!a.status) a.status = status;
}

// What follows every instruction that a general handler (or a call) ran.
inline void AfterInstruction(Activation& a) {
    TakeNotedFailure(a);
    if (a.engine->DestructorsWaiting()) [[unlikely]]
        RunDestructorsAfter(a);
}

// Runs the general handler of the instruction at a.ip (after its opcode word).
inline void General(Activation& a, uint32_t op) {
    Dispatch(a, op);
    AfterInstruction(a);
}

// Stops the run on the host's abort request (reported as that script error, then withdrawn).
[[gnu::noinline]] void Abort(Activation& a, uint32_t request) {
    Fail(a, request);
    a.engine->abortRequest.store(0, std::memory_order_relaxed);
}

// The fetch-and-dispatch loop with every instruction through its general handler.
void RunGeneral(Activation& a) {
    std::atomic<uint32_t>& abort = a.engine->abortRequest;
    while (a.ip < a.end) {
        if (uint32_t request = abort.load(std::memory_order_relaxed)) {
            Abort(a, request);
            return;
        }
        const uint32_t op = *a.ip++;
        General(a, op);
        if (a.status) return;
    }
}

// The fetch-and-dispatch loop.  The position lives in a register while shortcuts run; the
// general handlers get it through the activation.  One switch takes every opcode: the
// commonest instructions on the commonest operands run inline (fast_paths.h), everything else
// goes to its general handler; with the shortcuts off every instruction does (RunGeneral).
void Run(Activation& a) {
    if (!a.engine->fastPaths) {
        RunGeneral(a);
        return;
    }
    std::atomic<uint32_t>& abort = a.engine->abortRequest;
    TVariable* const frame = a.frame;
    const uint32_t* const end = a.end;
    const uint32_t* ip = a.ip;
    while (ip < end) {
        if (uint32_t request = abort.load(std::memory_order_relaxed)) {
            a.ip = ip;
            Abort(a, request);
            return;
        }
        const uint32_t op = *ip++;
        switch (op) {
        case OP_SET_INT32: {
            const uint32_t word = ip[0];
            TVariable* t;
            if (!FastSetInteger(ip, frame, &t)) break;
            // The instruction that reads the constant, at once (after its abort poll).
            if (ip < end && !abort.load(std::memory_order_relaxed)) FuseConstant(ip, frame, t, word);
            continue;
        }
            SHORTCUT(OP_ASSIGN, FastAssign(ip, frame))
            SHORTCUT(OP_JUMP_IF_FALSE, FastJump(ip, frame, false))
            SHORTCUT(OP_JUMP_IF_TRUE, FastJump(ip, frame, true))
            SHORTCUT(OP_PRE_INCREMENT, (FastStep<OP_PRE_INCREMENT>(ip, frame)))
            SHORTCUT(OP_POST_INCREMENT, (FastStep<OP_POST_INCREMENT>(ip, frame)))
            SHORTCUT(OP_PRE_DECREMENT, (FastStep<OP_PRE_DECREMENT>(ip, frame)))
            SHORTCUT(OP_POST_DECREMENT, (FastStep<OP_POST_DECREMENT>(ip, frame)))
            SHORTCUT(OP_DECLARE, FastDeclare(ip, frame))
            COMPARISON_SHORTCUTS(OP_EQUAL)
            COMPARISON_SHORTCUTS(OP_NOT_EQUAL)
            COMPARISON_SHORTCUTS(OP_LESS)
            COMPARISON_SHORTCUTS(OP_LESS_EQUAL)
            COMPARISON_SHORTCUTS(OP_GREATER)
            COMPARISON_SHORTCUTS(OP_GREATER_EQUAL)
            OPERATOR_SHORTCUTS(OP_ADD)
            OPERATOR_SHORTCUTS(OP_SUBTRACT)
            OPERATOR_SHORTCUTS(OP_MULTIPLY)
            OPERATOR_SHORTCUTS(OP_DIVIDE)
            OPERATOR_SHORTCUTS(OP_MODULO)
            OPERATOR_SHORTCUTS(OP_BIT_AND)
            OPERATOR_SHORTCUTS(OP_BIT_OR)
            OPERATOR_SHORTCUTS(OP_BIT_XOR)
        case OP_JUMP: ip += 1 + static_cast<int32_t>(*ip); continue;
        case OP_RETURN: ip = end; continue;
        case OP_CALL:
            a.ip = ip;
            if (QuickCall(a)) AfterInstruction(a);
            else General(a, op);
            ip = a.ip;
            if (a.status) return;
            continue;
        default: break;
        }
        a.ip = ip;
        General(a, op);
        ip = a.ip;
        if (a.status) return;
    }
    a.ip = ip;
}

#undef COMPARISON_SHORTCUTS
#undef OPERATOR_SHORTCUTS

#undef SHORTCUT
// Stops the decoded loop on the host's abort request, before step s.
#define POLL_ABORT                                                                                                     \
    if (uint32_t request = abort.load(std::memory_order_relaxed)) {                                                    \
        a.ip = code + s->origin;                                                                                       \
        Abort(a, request);                                                                                             \
        return;                                                                                                        \
    }
#define SHORTCUT(op, call)                                                                                             \
    case op:                                                                                                           \
        POLL_ABORT                                                                                                     \
        if (call) {                                                                                                    \
            ++s;                                                                                                       \
            continue;                                                                                                  \
        }                                                                                                              \
        break;
// After the shortcut of operator op at step s: the next step, or for a comparison whose result
// the next step tests (jumpNext), that jump at once (after its abort poll).
#define AFTER_OPERATOR(op)                                                                                             \
    if constexpr (IsComparisonOpcode(op)) {                                                                            \
        if (s->jumpNext) {                                                                                             \
            ++s;                                                                                                       \
            POLL_ABORT                                                                                                 \
            s = truth == (s->kind == OP_JUMP_IF_TRUE) ? steps + s->target : s + 1;                                     \
            continue;                                                                                                  \
        }                                                                                                              \
    }                                                                                                                  \
    ++s;                                                                                                               \
    continue;
// An operator's own step, and a SET_INT32 step fused with it (the operator's general handler
// runs when its shortcut does not apply after the constant was set).
#define OPERATOR_STEP(op)                                                                                              \
    case op: {                                                                                                         \
        POLL_ABORT                                                                                                     \
        bool truth = false;                                                                                            \
        if (!StepOperator<op>(*s, frame, nullptr, &truth)) break;                                                      \
        AFTER_OPERATOR(op)                                                                                             \
    }                                                                                                                  \
    case FusedKind(op): {                                                                                              \
        POLL_ABORT                                                                                                     \
        TVariable* t;                                                                                                  \
        if (!StepSetInteger(*s, frame, &t)) break;                                                                     \
        ++s;                                                                                                           \
        POLL_ABORT                                                                                                     \
        bool truth = false;                                                                                            \
        if (!StepOperator<op>(*s, frame, t, &truth)) break;                                                            \
        AFTER_OPERATOR(op)                                                                                             \
    }
#define OPERATOR_STEPS(base) OPERATOR_STEP(base) OPERATOR_STEP(base + 1) OPERATOR_STEP(base + 2)

// The loop of Run on the decoded form of the code (decoded.h), from step `first`: the same
// abort poll before every instruction (in each case, after the end step has been told apart),
// the same shortcuts and the same general handlers.
// After a general handler the loop goes on at the step where the handler left the position; a
// position where no step starts (a jump into an instruction's words) goes on word by word.
void RunDecoded(Activation& a, const DecodedCode& d, uint32_t first) {
    std::atomic<uint32_t>& abort = a.engine->abortRequest;
    char* const frame = reinterpret_cast<char*>(a.frame);
    const Step* const steps = d.steps.data();
    const uint32_t* const code = d.code;
    const Step* s = steps + first;
    for (;;) {
        switch (s->kind) {
        case Step::END: a.ip = a.end; return;
        case OP_SET_INT32: {
            POLL_ABORT
            TVariable* t;
            if (!StepSetInteger(*s, frame, &t)) break;
            ++s;
            continue;
        }
            SHORTCUT(OP_ASSIGN, StepAssign(*s, frame))
            SHORTCUT(OP_PRE_INCREMENT, StepIncrement<OP_PRE_INCREMENT>(*s, frame))
            SHORTCUT(OP_POST_INCREMENT, StepIncrement<OP_POST_INCREMENT>(*s, frame))
            SHORTCUT(OP_PRE_DECREMENT, StepIncrement<OP_PRE_DECREMENT>(*s, frame))
            SHORTCUT(OP_POST_DECREMENT, StepIncrement<OP_POST_DECREMENT>(*s, frame))
            SHORTCUT(OP_DECLARE, StepDeclare(*s, frame))
            OPERATOR_STEPS(OP_EQUAL)
            OPERATOR_STEPS(OP_NOT_EQUAL)
            OPERATOR_STEPS(OP_LESS)
            OPERATOR_STEPS(OP_LESS_EQUAL)
            OPERATOR_STEPS(OP_GREATER)
            OPERATOR_STEPS(OP_GREATER_EQUAL)
            OPERATOR_STEPS(OP_ADD)
            OPERATOR_STEPS(OP_SUBTRACT)
            OPERATOR_STEPS(OP_MULTIPLY)
            OPERATOR_STEPS(OP_DIVIDE)
            OPERATOR_STEPS(OP_MODULO)
            OPERATOR_STEPS(OP_BIT_AND)
            OPERATOR_STEPS(OP_BIT_OR)
            OPERATOR_STEPS(OP_BIT_XOR)
        case OP_JUMP_IF_FALSE:
        case OP_JUMP_IF_TRUE: {
            POLL_ABORT
            bool truth;
            if (!StepCondition(*s, frame, &truth)) break;
            s = truth == (s->kind == OP_JUMP_IF_TRUE) ? steps + s->target : s + 1;
            continue;
        }
        case OP_JUMP:
            POLL_ABORT
            s = steps + s->target;
            continue;
        case OP_RETURN:
            POLL_ABORT
            a.ip = a.end;
            return;
        case OP_CALL:
            POLL_ABORT
            a.ip = code + s->origin + 1;
            if (QuickCall(a)) {
                // A call that succeeded ends where the next step starts.
                AfterInstruction(a);
                if (a.status) return;
                ++s;
                assert(a.ip == code + s->origin);
                continue;
            }
            General(a, OP_CALL);
            goto moved;
        case Step::GENERAL: POLL_ABORT break;
        default: __builtin_unreachable();
        }
        a.ip = code + s->origin + 1;
        General(a, code[s->origin]);
    moved:
        if (a.status || a.ip >= a.end) return;
        if (a.ip < code || d.stepAt[static_cast<size_t>(a.ip - code)] == DecodedCode::NO_STEP) {
            Run(a);
            return;
        }
        s = steps + d.stepAt[static_cast<size_t>(a.ip - code)];
    }
}

#undef OPERATOR_STEPS
#undef OPERATOR_STEP
#undef AFTER_OPERATOR
#undef POLL_ABORT
#undef SHORTCUT

// Runs the loop (on the decoded form from step `first` when there is one); memory that a
// library container could not get ends the run with error 8.
[[gnu::always_inline]] inline void RunGuarded(Activation& a, const DecodedCode* decoded, uint32_t first) {
    try {
        if (decoded) RunDecoded(a, *decoded, first);
        else Run(a);
    } catch (const std::bad_alloc&) {
        TakeFailure();
        if (!a.status) FailWindows(a, VALUE_NO_MEMORY);
        // The instruction that ran out of memory ends here, with what it released.
        if (a.engine->DestructorsWaiting()) RunDestructorsAfter(a);
    }
}

// RunGuarded for an activation that starts while destructors of an instruction further out
// wait (code that an instruction runs in the middle): they stay below the floor for that
// instruction, this run's own go above it.
[[gnu::noinline]] void RunAboveWaiting(Activation& a, const DecodedCode* decoded, uint32_t first) {
    ScriptRuntime* const engine = a.engine;
    const size_t floor = engine->pendingFloor;
    engine->pendingFloor = engine->pendingCount;
    RunGuarded(a, decoded, first);
    if (engine->DestructorsWaiting()) RunDestructorsAfter(a);
    engine->pendingFloor = floor;
}

// Stack depth guard: the address of a local of the current activation.
uintptr_t StackHere() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

} // namespace

} // namespace runtime

using namespace runtime;

FrameStack::~FrameStack() {
    for (Chunk& c : chunks_) delete[] c.values;
}

TVariable* FrameStack::AllocateFromNextChunk(size_t count, size_t limit, Mark* previous) {
    if (count == 0) count = 1;
    while (chunk_ < chunks_.size()) {
        Chunk& c = chunks_[chunk_];
        if (c.size - top_ >= count) {
            TVariable* values = c.values + top_;
            top_ += count;
            return values;
        }
        ++chunk_;
        top_ = 0;
    }
    const size_t size = count > 4096 ? count : 4096;
    if (total_ + size > limit) {
        Free(*previous);
        return nullptr;
    }
    TVariable* values = new (std::nothrow) TVariable[size];
    if (!values) {
        Free(*previous);
        return nullptr;
    }
    chunks_.push_back({values, size});
    total_ += size;
    chunk_ = chunks_.size() - 1;
    top_ = count;
    return values;
}

ScriptRuntime::ScriptRuntime()
    : abortRequest(0), callDepth(0), maxCallDepth(10000), stackBudget(size_t{4} << 20), stackFloor(0),
      frameLimit(size_t{1} << 21), namedCall(NamedCallOnValue), libraryOpcode(LibraryOpcode), nativeCall(nullptr),
      natives(nullptr), hostObject(nullptr), libraryBinding(false) {
    callScriptDestructor = CallScriptDestructor;
}

ScriptRuntime::~ScriptRuntime() {
    // Values still registered (instances whose last holder is gone with a failed run) keep no
    // destructor calls pending once the engine goes.
    callScriptDestructor = nullptr;
    for (const PendingDestructor& p : pendingDestructors) {
        ReleaseVariable(this, p.instance, false);
        delete p.instance;
    }
}

void RequestAbort(ScriptRuntime* engine, uint32_t code) {
    engine->abortRequest.store(code, std::memory_order_relaxed);
}

namespace {

// Stack kept free below the deepest activation for what one activation may still run: the
// handlers, a native or host call, a text reader or writer at its nesting bound.
constexpr uintptr_t STACK_MARGIN = uintptr_t{384} << 10;

// The lowest stack address at which an activation may start on this thread: the thread's real
// stack bound plus the margin (at most half of what is free now), and no further than
// stackBudget below the outermost activation.
uintptr_t StackFloor(const ScriptRuntime* engine, uintptr_t here) {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    uintptr_t floor = here > engine->stackBudget ? here - engine->stackBudget : 0;
    if (low && low < here && here <= high) {
        const uintptr_t free = here - low;
        const uintptr_t margin = STACK_MARGIN < free / 2 ? STACK_MARGIN : free / 2;
        if (low + margin > floor) floor = low + margin;
    }
    return floor;
}

} // namespace

namespace {

// ExecuteCode, on the decoded form of [begin, end) from step `first` when `decoded` is given.
[[gnu::always_inline]] inline uint32_t Execute(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket,
                                               uint64_t selfSeen, TVariable* frame, uint32_t frameCount,
                                               const uint32_t* begin, const uint32_t* end, const DecodedCode* decoded,
                                               uint32_t first, const uint32_t** outPosition, uint32_t* outLine) {
    assert(self || !selfTicket);
    Activation a{engine, self, frame, frameCount, begin, end, 0, 0, selfTicket, selfSeen};
    const uintptr_t here = StackHere();
    if (engine->callDepth == 0) {
        engine->stackFloor = StackFloor(engine, here);
        TakeFailure(); // a failure that host code noted before the run is not the run's
        for (CallSite& c : engine->callSites) c = CallSite{}; // the host may have compiled anew
    }
    if (engine->callDepth >= engine->maxCallDepth || here < engine->stackFloor) {
        Fail(a, SCRIPT_INVALID_PARAMETER, u"Method calls nested too deeply");
    } else {
        ++engine->callDepth;
        if (engine->DestructorsWaiting()) [[unlikely]] {
            RunAboveWaiting(a, decoded, first);
        } else {
            // The floor stays where it is: this run's destructors are those above it, and each
            // instruction runs its own when it has ended.
            RunGuarded(a, decoded, first);
            assert(!engine->DestructorsWaiting());
        }
        --engine->callDepth;
    }
    if (outPosition) *outPosition = a.ip;
    if (outLine) *outLine = a.line;
    return a.status;
}

} // namespace

uint32_t ExecuteCode(ScriptRuntime* engine, TVariable* self, TVariable* frame, uint32_t frameCount,
                     const uint32_t* begin, const uint32_t* end, const uint32_t** outPosition, uint32_t* outLine) {
    return Execute(engine, self, 0, NOT_SEEN, frame, frameCount, begin, end, nullptr, 0, outPosition, outLine);
}

namespace {

[[gnu::always_inline]] inline uint32_t ExecuteFrom(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket,
                                                   uint64_t selfSeen, TVariable* frame, uint32_t frameCount,
                                                   const MethodSignature* s, uint64_t skip, uint32_t* outLine) {
    const uint64_t start = skip <= s->codeCount ? skip : s->codeCount;
    const uint32_t* const begin = s->code + start;
    const uint32_t* const end = s->code + s->codeCount;
    const DecodedCode* decoded = engine->fastPaths && begin != end ? DecodedFor(s) : nullptr;
    const uint32_t first = decoded ? decoded->stepAt[static_cast<size_t>(start)] : DecodedCode::NO_STEP;
    if (first == DecodedCode::NO_STEP) decoded = nullptr;
    return Execute(engine, self, selfTicket, selfSeen, frame, frameCount, begin, end, decoded, first, nullptr,
                   outLine);
}

} // namespace

uint32_t ExecuteSignature(ScriptRuntime* engine, TVariable* self, uint64_t selfTicket, uint64_t selfSeen,
                          TVariable* frame, uint32_t frameCount, const MethodSignature* s, uint64_t skip,
                          uint32_t* outLine) {
    return ExecuteFrom(engine, self, selfTicket, selfSeen, frame, frameCount, s, skip, outLine);
}

uint32_t ExecuteStatic(ScriptRuntime* engine, TVariable* frame, uint32_t frameCount, const MethodSignature* s,
                       uint32_t* outLine) {
    return ExecuteFrom(engine, nullptr, 0, NOT_SEEN, frame, frameCount, s, 0, outLine);
}
