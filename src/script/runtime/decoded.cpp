// Decoding a method's code into steps (see decoded.h).
#include "script/runtime/decoded.h"
#include "script/runtime/fast_paths.h"

#include "script/compiler/opcodes.h"
#include "script/value/value.h"

#include <memory>
#include <new>

namespace runtime {

namespace {

// Step kinds: the shortcut opcodes (OP_DECLARE the highest), then the fused kinds, then END.
static_assert(FusedKind(OP_BIT_XOR + OP_FORM_RIGHT) < Step::END);

// Slots beyond this many values keep their operand words (their offsets would not fit).
constexpr uint32_t DECODED_SLOTS = 0xFFFFFFFFu / sizeof(TVariable);

// The decoded form of a direct frame operand; false for paths and special values.
bool DecodeSlot(uint32_t word, uint32_t* offset, bool* raw) {
    if (word & OPERAND_PATH) return false;
    const uint32_t n = word & OPERAND_NAME_MASK;
    if (n >= OPERAND_NULL || n >= DECODED_SLOTS) return false;
    *offset = static_cast<uint32_t>(n * sizeof(TVariable));
    *raw = (word & OPERAND_RAW) != 0;
    return true;
}

bool DecodeSlots(const uint32_t* words, uint32_t n, Step* step) {
    for (uint32_t i = 0; i < n; ++i) {
        bool raw = false;
        if (!DecodeSlot(words[i], &step->operand[i], &raw)) return false;
        if (raw) step->raw |= static_cast<uint8_t>(1u << i);
    }
    return true;
}

// The step that a jump to `position` lands on; false when no instruction starts there.
bool DecodeTarget(const DecodedCode& d, int64_t position, Step* step) {
    if (position < 0 || static_cast<uint64_t>(position) > d.count) return false;
    step->target = d.stepAt[static_cast<size_t>(position)];
    return step->target != DecodedCode::NO_STEP;
}

// An operator or comparison opcode of any form whose shortcut the loop takes.
bool IsShortcutOpcode(uint32_t op) {
    return (op >= OP_EQUAL && op <= OP_GREATER_EQUAL + 2) || (op >= OP_ADD && op <= OP_MODULO + 2) ||
           (op >= OP_BIT_AND && op <= OP_BIT_XOR + 2);
}

// Whether the instruction of `step` (its words after the opcode at `at`, `next` the position
// after it) can take its shortcut on decoded operands; fills the step's operands.
bool DecodeShortcut(const DecodedCode& d, uint32_t op, const uint32_t* at, size_t next, Step* step) {
    switch (op) {
    case OP_CALL: case OP_RETURN: return true;
    case OP_JUMP: return DecodeTarget(d, static_cast<int64_t>(next) + static_cast<int32_t>(at[0]), step);
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
        return DecodeSlots(at + 1, 1, step) &&
               DecodeTarget(d, static_cast<int64_t>(next) + static_cast<int32_t>(at[0]), step);
    case OP_SET_INT32: step->constant = static_cast<int32_t>(at[1]); return DecodeSlots(at, 1, step);
    case OP_ASSIGN: return DecodeSlots(at, 2, step);
    case OP_PRE_INCREMENT: case OP_PRE_DECREMENT: return DecodeSlots(at, 1, step);
    case OP_POST_INCREMENT: case OP_POST_DECREMENT: return DecodeSlots(at, 2, step);
    case OP_DECLARE: step->constant = static_cast<int32_t>(at[0]); return DecodeSlots(at + 1, 1, step);
    default: break;
    }
    return IsShortcutOpcode(op) && DecodeSlots(at, op == OperatorBase(op) ? 3 : 2, step);
}

// The operand word that an operator or comparison reads as its second source, and the one it
// writes its result to.
uint32_t SecondSource(const uint32_t* at, uint32_t op) {
    return op == OperatorBase(op) ? at[2] : at[1];
}
uint32_t Written(const uint32_t* at, uint32_t op) {
    return op == OperatorBase(op) + OP_FORM_RIGHT ? at[1] : at[0];
}

// Marks the pairs of `step` and the step after it that run as one (decoded.h).
void Pair(const uint32_t* code, Step* step, const Step& next) {
    const uint32_t op = code[step->origin], following = code[next.origin];
    if (op != step->kind || following != next.kind) return;
    const uint32_t* at = code + step->origin + 1;
    const uint32_t* nextAt = code + next.origin + 1;
    if (op == OP_SET_INT32 && IsShortcutOpcode(following) && SecondSource(nextAt, following) == at[0])
        step->kind = FusedKind(following);
    if (IsComparisonOpcode(op) && (following == OP_JUMP_IF_FALSE || following == OP_JUMP_IF_TRUE) &&
        nextAt[1] == Written(at, op))
        step->jumpNext = 1;
}

// The steps of the signature's code; none when it cannot be walked to its end.
std::unique_ptr<DecodedCode> Decode(const MethodSignature* s) {
    auto d = std::make_unique<DecodedCode>(DecodedCode{s->code, s->codeCount, {}, {}});
    d->stepAt.assign(static_cast<size_t>(s->codeCount) + 1, DecodedCode::NO_STEP);
    for (size_t position = 0; position < s->codeCount;) {
        size_t next = 0;
        if (SkipInstruction(s->code, static_cast<size_t>(s->codeCount), position, &next) != 0 || next <= position ||
            d->steps.size() >= DecodedCode::NO_STEP - 1) {
            d->steps.clear();
            return d;
        }
        d->stepAt[position] = static_cast<uint32_t>(d->steps.size());
        d->steps.push_back(Step{Step::GENERAL, 0, 0, static_cast<uint32_t>(position), {}, 0, 0});
        position = next;
    }
    d->stepAt[static_cast<size_t>(s->codeCount)] = static_cast<uint32_t>(d->steps.size());
    d->steps.push_back(Step{Step::END, 0, 0, static_cast<uint32_t>(s->codeCount), {}, 0, 0});
    for (size_t i = 0; i + 1 < d->steps.size(); ++i) {
        Step& step = d->steps[i];
        const uint32_t op = s->code[step.origin];
        const size_t next = d->steps[i + 1].origin;
        if (DecodeShortcut(*d, op, s->code + step.origin + 1, next, &step)) step.kind = static_cast<uint8_t>(op);
    }
    // Pairs are marked from the last one back, so that a step's own mark is made before the
    // step before it looks at its kind.
    for (size_t i = d->steps.size() - 1; i-- > 1;) Pair(s->code, &d->steps[i - 1], d->steps[i]);
    return d;
}

} // namespace

DecodedCode* MakeDecoded(const MethodSignature* s) {
    DecodedCode* d = s->decoded;
    if (d && (d->code != s->code || d->count != s->codeCount)) {
        s->freeDecoded(d);
        s->decoded = d = nullptr;
    }
    if (!d) {
        if (!s->code || s->codeCount == 0 || s->codeCount >= DecodedCode::NO_STEP) return nullptr;
        try {
            s->decoded = d = Decode(s).release();
            s->freeDecoded = FreeDecodedCode;
        } catch (const std::bad_alloc&) {
            return nullptr; // tried again on the next run
        }
    }
    return d->steps.empty() ? nullptr : d;
}

void FreeDecodedCode(DecodedCode* decoded) {
    delete decoded;
}

} // namespace runtime
