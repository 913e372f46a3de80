// The decoded form of a method's code: one step per instruction, with the operand words of the
// instructions that the loop's shortcuts take already turned into frame offsets and the jump
// displacements into step numbers.  It is made the first time the method's code runs with the
// shortcuts on, kept with its signature (MethodSignature::decoded) and freed with the code.
//
// Contract:
//  - A step names its instruction by the position of its opcode word (origin); the steps are in
//    code order, followed by one end step whose origin is the code's length.  stepAt maps every
//    word position (and the length) to its step, or NO_STEP where no instruction starts.
//  - A step's kind is its opcode when every operand that the opcode's shortcut reads names a
//    frame slot directly (no path, no special value) and its jump lands on an instruction or at
//    the end; GENERAL otherwise, and END for the end step.  Two pairs are marked where the word
//    loop runs them together: a SET_INT32 of the constant that the next instruction reads as
//    its second source (FusedKind), and a comparison whose result the next conditional jump
//    tests (jumpNext); each still polls the abort request before its second instruction.  A
//    step with its opcode as kind may still run its general handler: the shortcut tests the
//    values at run time as before.
//  - Code that cannot be walked instruction by instruction to its end gets no decoded form
//    (DecodedFor returns null); it runs word by word.  Nothing here changes what a run does:
//    the decoded loop takes the same shortcuts and the same general handlers as the word loop.
//  - The decoded form belongs to the code as it is: the signature's code pointer and length are
//    kept and checked, and whoever replaces or changes the code frees the form.
#pragma once

#include "script/compiler/opcodes.h"
#include "script/compiler/resources.h"

#include <cstdint>
#include <vector>

namespace runtime {

// A step names a frame slot by its byte offset in the frame.
struct Step {
    static constexpr uint8_t GENERAL = 0, END = 255;
    uint8_t kind;
    uint8_t raw;         // bit i: operand i takes a REFERENCE itself rather than its target
    uint8_t jumpNext;    // a comparison whose value the next step (a conditional jump) tests
    uint32_t origin;     // position of the opcode word
    uint32_t operand[3]; // the slot operands in layout order
    int32_t constant;    // SET_INT32: the value; DECLARE: the type word
    uint32_t target;     // jumps: the step jumped to
};

// The kind of a SET_INT32 step whose constant the next step, an operator or comparison `op`
// that takes its shortcut, reads as its second source (the two run as one step, with the abort
// poll between them).
constexpr uint8_t FusedKind(uint32_t op) {
    return static_cast<uint8_t>(OP_DECLARE + 1 + (op - OP_EQUAL));
}

} // namespace runtime

struct DecodedCode {
    static constexpr uint32_t NO_STEP = 0xFFFFFFFFu;
    const uint32_t* code;
    uint64_t count;
    std::vector<runtime::Step> steps; // one per instruction, then the end step; none: not decodable
    std::vector<uint32_t> stepAt;     // per word position (count + 1 entries)
};

namespace runtime {

// The decoded form of the signature's code, made now when it has none (null when the code
// cannot be decoded or memory ran out; the code then runs word by word).  The signature keeps
// it with FreeDecodedCode as its deleter.
DecodedCode* MakeDecoded(const MethodSignature* s);
void FreeDecodedCode(DecodedCode* decoded);
inline DecodedCode* DecodedFor(const MethodSignature* s) {
    DecodedCode* d = s->decoded;
    if (d && d->code == s->code && d->count == s->codeCount) [[likely]]
        return d->steps.empty() ? nullptr : d;
    return MakeDecoded(s);
}

} // namespace runtime
