// Shortcuts of the interpreter loop for the commonest instructions on the commonest operands:
// frame slots named directly (no path, no special value) holding BOOLEAN, INTEGER or nothing.
//
// Contract: a shortcut either does exactly what the instruction's general handler would
// do for those operands and returns true with ip after the instruction (or at the jump
// target), or changes nothing and returns false, and the loop runs the general handler.  Each
// shortcut takes only cases whose result cannot differ: value forms need a destination that is
// neither source (the general handler empties the destination before it reads the sources),
// divisions need a divisor that is not 0 (the general handler reports it), and destinations
// must hold nothing to release.  ScriptRuntime::fastPaths off makes every instruction take its
// general handler (and calls move scalar arguments and outputs through the general copy and
// move); the tests run programs both ways.
#pragma once

#include "script/runtime/activation.h"

namespace runtime {

// The frame slot that a direct operand word names (its REFERENCE's target unless the word asks
// for the reference itself); null for special values, paths and a REFERENCE without target.
inline TVariable* FastSlot(TVariable* frame, uint32_t word) {
    const uint32_t n = word & ~OPERAND_RAW; // the compiler's temporaries carry the bit
    if (n >= OPERAND_NULL) return nullptr;  // a path (bit 31) or a special value
    TVariable* v = &frame[n];
    if (v->type == TVariable::REFERENCE) [[unlikely]]
        return word & OPERAND_RAW ? v : v->value.element;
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

// dst = x op y on INTEGERs (value forms of comparisons and arithmetic).
template <uint32_t base, bool comparison>
FAST_PATH bool FastValueForm(const uint32_t*& ip, TVariable* frame) {
    TVariable* dst = FastSlot(frame, ip[0]);
    const TVariable* x = FastSlot(frame, ip[1]);
    const TVariable* y = FastSlot(frame, ip[2]);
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
    ip += 3;
    return true;
}

// x = x op y (left form) or y = x op y (right form) on INTEGERs.
template <uint32_t base, bool left>
FAST_PATH bool FastCompound(const uint32_t*& ip, TVariable* frame) {
    TVariable* x = FastSlot(frame, ip[0]);
    TVariable* y = FastSlot(frame, ip[1]);
    if (!x || !y || x->type != TVariable::INTEGER || y->type != TVariable::INTEGER) return false;
    int64_t n;
    if (!FastIntegers(base, x->value.integer, y->value.integer, &n)) return false;
    (left ? x : y)->value.integer = n;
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

FAST_PATH bool FastSetInteger(const uint32_t*& ip, TVariable* frame) {
    TVariable* dst = FastSlot(frame, ip[0]);
    if (!dst || !Scalar(dst)) return false;
    SetInteger(dst, static_cast<int32_t>(ip[1]));
    ip += 2;
    return true;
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

// Comparison forms: x = x op y (left) or y = x op y (right) on INTEGERs.
template <uint32_t base, bool left>
FAST_PATH bool FastCompareInPlace(const uint32_t*& ip, TVariable* frame) {
    TVariable* x = FastSlot(frame, ip[0]);
    TVariable* y = FastSlot(frame, ip[1]);
    if (!x || !y || x->type != TVariable::INTEGER || y->type != TVariable::INTEGER) return false;
    SetBoolean(left ? x : y, IntegerComparison(base, x->value.integer, y->value.integer));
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

#undef FAST_PATH

} // namespace runtime
