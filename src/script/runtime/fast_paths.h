// Shortcuts of the interpreter loop for the commonest instructions on the commonest operands:
// frame slots named directly (no path, no special value) holding BOOLEAN, INTEGER or nothing.
//
// Contract: a shortcut either does exactly what the instruction's general handler would
// do for those operands and returns true with ip after the instruction (or at the jump
// target), or changes nothing and returns false, and the loop runs the general handler.  Each
// shortcut takes only cases whose result cannot differ: value forms need a destination that is
// neither source (the general handler empties the destination before it reads the sources),
// divisions need a divisor that is not 0 (the general handler reports it), and destinations
// must hold nothing to release.  A SET_INT32 runs the instruction after it at once (after its
// abort poll) when that one reads the constant as its second source (FuseConstant): it is then
// the instruction's own shortcut, on the value just set.  The step shortcuts at the end do the
// same on the decoded form of a method's code (decoded.h).  ScriptRuntime::fastPaths off makes
// every instruction take its general handler on the code words (and calls move scalar
// arguments and outputs through the general copy and move, without QuickCall); the tests run
// programs both ways.
#pragma once

#include "script/runtime/activation.h"
#include "script/runtime/decoded.h"

namespace runtime {

// The frame slot that a direct operand word names (its REFERENCE's target unless the word asks
// for the reference itself); null for special values, paths and a REFERENCE without target.
[[gnu::always_inline]] inline TVariable* FastSlot(TVariable* frame, uint32_t word) {
    const uint32_t n = word & ~OPERAND_RAW; // the compiler's temporaries carry the bit
    if (n >= OPERAND_NULL) return nullptr;  // a path (bit 31) or a special value
    TVariable* v = &frame[n];
    if (v->type == TVariable::REFERENCE) [[unlikely]]
        return word & OPERAND_RAW ? v : value::LiveReferent(v);
    return v;
}

// A destination that holds nothing to release and can take a scalar in place.
inline bool Scalar(const TVariable* v) {
    return v->type <= TVariable::DECIMAL;
}

// A scalar into a destination, as releasing it and storing the scalar would leave it.
inline void SetInteger(TVariable* v, int64_t n) {
    v->type = TVariable::INTEGER;
    v->value.integer = n;
    v->inlineBuffer.bits = 0;
    v->length = 0;
}

inline void SetBoolean(TVariable* v, bool b) {
    v->type = TVariable::BOOLEAN;
    v->value.bits = 0;
    v->value.boolean = b;
    v->inlineBuffer.bits = 0;
    v->length = 0;
}

// Each shortcut below reads its operands at ip (after the opcode word) and, when it applies,
// moves ip past the instruction (or to its jump target) and returns true.
#define FAST_PATH [[gnu::always_inline]] inline

// dst = x op y on INTEGERs (value forms of comparisons and arithmetic), on resolved operands.
template <uint32_t base, bool comparison>
FAST_PATH bool ValueForm(TVariable* dst, const TVariable* x, const TVariable* y) {
    if (!dst || !x || !y || dst == x || dst == y || !Scalar(dst) || x->type != TVariable::INTEGER ||
        y->type != TVariable::INTEGER)
        return false;
    if (comparison) {
        SetBoolean(dst, IntegerComparison(base, x->value.integer, y->value.integer));
    } else {
        int64_t n;
        if (!FastIntegers(base, x->value.integer, y->value.integer, &n)) return false;
        SetInteger(dst, n);
    }
    return true;
}

// x = x op y (left form) or y = x op y (right form) on INTEGERs, on resolved operands.
template <uint32_t base, bool comparison, bool left>
FAST_PATH bool InPlace(TVariable* x, TVariable* y) {
    if (!x || !y || x->type != TVariable::INTEGER || y->type != TVariable::INTEGER) return false;
    if (comparison) {
        SetBoolean(left ? x : y, IntegerComparison(base, x->value.integer, y->value.integer));
    } else {
        int64_t n;
        if (!FastIntegers(base, x->value.integer, y->value.integer, &n)) return false;
        (left ? x : y)->value.integer = n;
    }
    return true;
}

template <uint32_t base, bool comparison>
FAST_PATH bool FastValueForm(const uint32_t*& ip, TVariable* frame) {
    if (!ValueForm<base, comparison>(FastSlot(frame, ip[0]), FastSlot(frame, ip[1]), FastSlot(frame, ip[2])))
        return false;
    ip += 3;
    return true;
}

template <uint32_t base, bool comparison, bool left>
FAST_PATH bool FastInPlace(const uint32_t*& ip, TVariable* frame) {
    if (!InPlace<base, comparison, left>(FastSlot(frame, ip[0]), FastSlot(frame, ip[1]))) return false;
    ip += 2;
    return true;
}

FAST_PATH bool FastJump(const uint32_t*& ip, TVariable* frame, bool onTrue) {
    const TVariable* c = FastSlot(frame, ip[1]);
    if (!c) return false;
    bool truth;
    if (c->type == TVariable::BOOLEAN) truth = c->value.boolean;
    else if (c->type == TVariable::INTEGER) truth = c->value.integer != 0;
    else return false;
    const int32_t disp = static_cast<int32_t>(ip[0]);
    ip += 2;
    if (truth == onTrue) ip += disp;
    return true;
}

template <uint32_t op>
FAST_PATH bool FastStep(const uint32_t*& ip, TVariable* frame) {
    constexpr bool post = op == OP_POST_INCREMENT || op == OP_POST_DECREMENT;
    TVariable* dst = post ? FastSlot(frame, ip[0]) : nullptr;
    TVariable* x = FastSlot(frame, ip[post ? 1 : 0]);
    if (!x || x->type != TVariable::INTEGER || (post && (!dst || !Scalar(dst)))) return false;
    const int64_t old = x->value.integer;
    if (dst && dst != x) SetInteger(dst, old);
    constexpr bool up = op == OP_PRE_INCREMENT || op == OP_POST_INCREMENT;
    x->value.integer = up ? value::WrapAdd(old, 1) : value::WrapSub(old, 1);
    ip += post ? 2 : 1;
    return true;
}

// SET_INT32; *t is the value it set.
FAST_PATH bool FastSetInteger(const uint32_t*& ip, TVariable* frame, TVariable** t) {
    TVariable* dst = FastSlot(frame, ip[0]);
    if (!dst || !Scalar(dst)) return false;
    SetInteger(dst, static_cast<int32_t>(ip[1]));
    ip += 2;
    *t = dst;
    return true;
}

// The compiler puts a constant into a temporary just before the operator or comparison that
// reads it.  After a SET_INT32 that set t (named by the operand word `word`), the instruction
// at ip (its opcode word) whose second source is named by the same word runs here, as its
// shortcut would run it, without resolving t again.
template <uint32_t base, bool comparison>
FAST_PATH bool FusedValueForm(const uint32_t*& ip, TVariable* frame, TVariable* t, uint32_t word) {
    if (ip[3] != word || !ValueForm<base, comparison>(FastSlot(frame, ip[1]), FastSlot(frame, ip[2]), t))
        return false;
    ip += 4;
    return true;
}

template <uint32_t base, bool comparison, bool left>
FAST_PATH bool FusedInPlace(const uint32_t*& ip, TVariable* frame, TVariable* t, uint32_t word) {
    if (ip[2] != word || !InPlace<base, comparison, left>(FastSlot(frame, ip[1]), t)) return false;
    ip += 3;
    return true;
}

FAST_PATH bool FuseConstant(const uint32_t*& ip, TVariable* frame, TVariable* t, uint32_t word) {
#define FUSED(base, comparison)                                                                                        \
    case base: return FusedValueForm<base, comparison>(ip, frame, t, word);                                            \
    case base + 1: return FusedInPlace<base, comparison, true>(ip, frame, t, word);                                    \
    case base + 2: return FusedInPlace<base, comparison, false>(ip, frame, t, word);
    switch (ip[0]) {
        FUSED(OP_EQUAL, true)
        FUSED(OP_NOT_EQUAL, true)
        FUSED(OP_LESS, true)
        FUSED(OP_LESS_EQUAL, true)
        FUSED(OP_GREATER, true)
        FUSED(OP_GREATER_EQUAL, true)
        FUSED(OP_ADD, false)
        FUSED(OP_SUBTRACT, false)
        FUSED(OP_MULTIPLY, false)
        FUSED(OP_DIVIDE, false)
        FUSED(OP_MODULO, false)
        FUSED(OP_BIT_AND, false)
        FUSED(OP_BIT_OR, false)
        FUSED(OP_BIT_XOR, false)
    default: return false;
    }
#undef FUSED
}

FAST_PATH bool FastAssign(const uint32_t*& ip, TVariable* frame) {
    TVariable* dst = FastSlot(frame, ip[0]);
    const TVariable* src = FastSlot(frame, ip[1]);
    if (!dst || !src || !Scalar(dst) || !Scalar(src)) return false;
    dst->type = src->type;
    dst->value = src->value;
    ip += 2;
    return true;
}

// DECLARE of a BOOLEAN, INTEGER or DECIMAL variable in a slot that holds a scalar: the slot
// becomes that kind's zero.
FAST_PATH bool FastDeclare(const uint32_t*& ip, TVariable* frame) {
    const uint32_t type = ip[0];
    TVariable* x = FastSlot(frame, ip[1]);
    if (!x || !Scalar(x) || type < TVariable::BOOLEAN || type > TVariable::DECIMAL) return false;
    SetInteger(x, 0);
    x->type = type;
    ip += 2;
    return true;
}

// The same shortcuts on a decoded step (decoded.h), whose operands are frame offsets.  A
// decoded operand gives the value that FastSlot gives for its word when that value is of a kind
// that `accepts` takes, else null (in which case the word shortcut would not apply either).
template <class Accepts>
FAST_PATH TVariable* Decoded(char* frame, const Step& s, uint32_t i, Accepts accepts) {
    TVariable* v = reinterpret_cast<TVariable*>(frame + s.operand[i]);
    if (accepts(v->type)) [[likely]]
        return v;
    if (v->type != TVariable::REFERENCE || (s.raw >> i & 1)) return nullptr;
    v = value::LiveReferent(v);
    return v && accepts(v->type) ? v : nullptr;
}
constexpr auto IsInteger = [](uint32_t type) { return type == TVariable::INTEGER; };
constexpr auto IsScalar = [](uint32_t type) { return type <= TVariable::DECIMAL; };
constexpr auto IsCondition = [](uint32_t type) { return type == TVariable::BOOLEAN || type == TVariable::INTEGER; };

constexpr uint32_t OperatorBase(uint32_t op) {
    const uint32_t first = op <= OP_GREATER_EQUAL + 2 ? OP_EQUAL : op <= OP_MODULO + 2 ? OP_ADD : OP_BIT_AND;
    return first + (op - first) / 3 * 3;
}
constexpr bool IsComparisonOpcode(uint32_t op) {
    return op >= OP_EQUAL && op <= OP_GREATER_EQUAL + 2;
}

// An operator or comparison of any form (op) on a decoded step.  `second`: its second source,
// already resolved by a fused SET_INT32 (null: resolved here).  A comparison's result is also
// stored into *truth.
template <uint32_t op>
FAST_PATH bool StepOperator(const Step& s, char* frame, TVariable* second, bool* truth) {
    constexpr uint32_t base = OperatorBase(op), form = op - base;
    constexpr bool comparison = IsComparisonOpcode(op);
    if constexpr (form == 0) {
        TVariable* dst = Decoded(frame, s, 0, IsScalar);
        if (!ValueForm<base, comparison>(dst, Decoded(frame, s, 1, IsInteger),
                                         second ? second : Decoded(frame, s, 2, IsInteger)))
            return false;
        if constexpr (comparison) *truth = dst->value.boolean;
    } else {
        TVariable* x = Decoded(frame, s, 0, IsInteger);
        TVariable* y = second ? second : Decoded(frame, s, 1, IsInteger);
        if (!InPlace<base, comparison, form == OP_FORM_LEFT>(x, y)) return false;
        if constexpr (comparison) *truth = (form == OP_FORM_LEFT ? x : y)->value.boolean;
    }
    return true;
}

// JUMP_IF_FALSE / JUMP_IF_TRUE: the condition's truth, or false when the shortcut does not apply.
FAST_PATH bool StepCondition(const Step& s, char* frame, bool* truth) {
    const TVariable* c = Decoded(frame, s, 0, IsCondition);
    if (!c) return false;
    *truth = c->type == TVariable::BOOLEAN ? c->value.boolean : c->value.integer != 0;
    return true;
}

template <uint32_t op>
FAST_PATH bool StepIncrement(const Step& s, char* frame) {
    constexpr bool post = op == OP_POST_INCREMENT || op == OP_POST_DECREMENT;
    TVariable* dst = nullptr;
    if (post && !(dst = Decoded(frame, s, 0, IsScalar))) return false;
    TVariable* x = Decoded(frame, s, post ? 1 : 0, IsInteger);
    if (!x) return false;
    const int64_t old = x->value.integer;
    if (dst && dst != x) SetInteger(dst, old);
    constexpr bool up = op == OP_PRE_INCREMENT || op == OP_POST_INCREMENT;
    x->value.integer = up ? value::WrapAdd(old, 1) : value::WrapSub(old, 1);
    return true;
}

// SET_INT32; *t is the value it set.
FAST_PATH bool StepSetInteger(const Step& s, char* frame, TVariable** t) {
    TVariable* dst = Decoded(frame, s, 0, IsScalar);
    if (!dst) return false;
    SetInteger(dst, s.constant);
    *t = dst;
    return true;
}

FAST_PATH bool StepAssign(const Step& s, char* frame) {
    TVariable* dst = Decoded(frame, s, 0, IsScalar);
    const TVariable* src = Decoded(frame, s, 1, IsScalar);
    if (!dst || !src) return false;
    dst->type = src->type;
    dst->value = src->value;
    return true;
}

FAST_PATH bool StepDeclare(const Step& s, char* frame) {
    const uint32_t type = static_cast<uint32_t>(s.constant);
    TVariable* x = Decoded(frame, s, 0, IsScalar);
    if (!x || type < TVariable::BOOLEAN || type > TVariable::DECIMAL) return false;
    SetInteger(x, 0);
    x->type = type;
    return true;
}

#undef FAST_PATH

} // namespace runtime
