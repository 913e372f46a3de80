// Expression code generation: a folded tree becomes instruction words in the outermost block.
//
// Children are generated first and hand their values up as operand words.  A node writes its
// value to the target its parent gave (a frame word), else to a new temporary, or changes a
// single temporary of a child in place (the "self" and reversed forms of the operators).
// Temporaries are released where a value is consumed and no longer named by any result; the
// statement compiler clears all of them before the next statement.
#include "script/compiler/expression.h"

#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/value/diagnostics.h"
#include "script/value/stack_guard.h"

#include <vector>

namespace {

// State shared by one run of the generator. New words go to block, while scope decides which slot
// numbers are variables and which are temporaries.
struct Generator {
    ScriptEngine* engine;
    CodeBlock* block;
    CodeBlock* scope;
    const char16_t* textStart;
    const char16_t* textEnd;
};

// First slot past the declared variables. With firstSlot 2 and variableCount 3 it gives 5, so
// slots from 5 up count as temporaries.
uint32_t Declared(const CodeBlock* scope) {
    return scope->firstSlot + scope->variableCount;
}

// The flag bits are masked off first, so a word with a path flag is judged by its base. The bound
// at OPERAND_NULL keeps that name and the names above it from passing as temporaries.
bool IsTemporaryWord(const CodeBlock* scope, uint32_t word) {
    const uint32_t slot = word & OPERAND_NAME_MASK;
    return slot < OPERAND_NULL && slot >= Declared(scope);
}

// Such an operand can be overwritten in place, since the slot holds an intermediate value. An
// element reached through a path does not qualify, even when its base is a temporary.
bool IsSingleTemporary(const CodeBlock* scope, const OperandWords& o) {
    return o.size() == 1 && !(o[0] & OPERAND_PATH) && IsTemporaryWord(scope, o[0]);
}

// Marks a temporary's slot as free in the bitmap, one bit per slot: slot 13 is bit 5 of byte 1.
// Words that name variables and slots beyond the bitmap are ignored, so callers may pass a base
// word without testing it.
void ClearTemporary(const CodeBlock* scope, CodeBlock* block, uint32_t word) {
    if (!IsTemporaryWord(scope, word)) return;
    const uint32_t slot = word & OPERAND_NAME_MASK;
    if (slot / 8 < block->temporaryBitmapSize) block->temporaryBitmap[slot / 8] &= ~(1u << (slot % 8));
}

// Walks the operand at o (its steps and nested operands); releases bases when `release`.
const uint32_t* WalkOperand(const CodeBlock* scope, CodeBlock* block, const uint32_t* o, bool releaseBase) {
    // Layout of an operand: the base word, then, if OPERAND_PATH is set, packed step codes
    // followed by the data of the steps in the same order.
    const uint32_t head = *o++;
    if (releaseBase) ClearTemporary(scope, block, head);
    if (!(head & OPERAND_PATH)) return o;
    std::vector<uint32_t> codes;
    // Codes are two bits wide, lowest bits first, sixteen to a word. A word without STEP_END is
    // followed by another word of codes.
    for (;;) {
        const uint32_t word = *o++;
        bool ended = false;
        for (int i = 0; i < 16; ++i) {
            const uint32_t code = (word >> (2 * i)) & 3;
            if (code == STEP_END) {
                ended = true;
                break;
            }
            codes.push_back(code);
        }
        if (ended) break;
    }
    // A key step holds a whole nested operand, other steps hold two words of data. Nested bases
    // are released even when releaseBase is false, because that flag concerns the outermost base
    // alone.
    for (uint32_t code : codes) o = code == STEP_KEY ? WalkOperand(scope, block, o, true) : o + 2;
    return o;
}

// Appends one complete instruction. A failure to append is reported as lack of memory, and the
// nonzero status goes up through the callers.
uint32_t Emit(Generator* g, const OperandWords& words) {
    if (EmitWords(g->block, words.data(), static_cast<uint32_t>(words.size())) != 0)
        return ReportWindowsError(g->engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    return 0;
}

uint32_t NewTemporary(Generator* g, uint32_t* word) {
    *word = AllocateTemporary(g->scope, g->block, true);
    if (*word == TEMPORARY_FAILED) return ReportWindowsError(g->engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    return 0;
}

// The destination of a node: the target, else a new temporary.
uint32_t Destination(Generator* g, uint32_t target, uint32_t* word) {
    // A target belongs to the parent, so no temporary is taken for it.
    if (target != NO_TARGET) {
        *word = target;
        return 0;
    }
    return NewTemporary(g, word);
}

// The test for empty comes first because the walk reads the first word unconditionally.
void Release(Generator* g, const OperandWords& o) {
    if (!o.empty()) ReleaseOperandTemporaries(g->scope, g->block, o.data());
}

// A null result means that the caller does not want the operand, for instance because it passed a
// target.
void SetResult(OperandWords* result, OperandWords words) {
    if (result) *result = std::move(words);
}

// Drops the flag bits, so that two words can be compared by the slot they name.
uint32_t Cleared(uint32_t word) {
    return word & OPERAND_NAME_MASK;
}

// Low half first: 0x0000000500000007 becomes the words 7 and 5.
void Append64(OperandWords* w, uint64_t v) {
    w->push_back(static_cast<uint32_t>(v));
    w->push_back(static_cast<uint32_t>(v >> 32));
}

// Common contract of the generators: the return value is 0 or an error already reported. An empty
// result after success means the node yields no value, and first receives the address of a call's
// instruction.
uint32_t Generate(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t** first, uint32_t target);

uint32_t GenerateLiteral(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    uint32_t t;
    if (uint32_t status = Destination(g, target, &t)) return status;
    // For a literal the node's code is the opcode itself; the destination comes second and the
    // value after it.
    OperandWords w{n->code, t};
    switch (n->code) {
    case OP_SET_NULL:
        break;
    case OP_SET_BOOLEAN:
        // Stored as exactly 1 or 0.
        w.push_back(n->value.boolean ? 1 : 0);
        break;
    case OP_SET_INT32:
    case OP_SET_DATE:
    case OP_SET_CONSTANT:
        w.push_back(static_cast<uint32_t>(n->value.int32));
        break;
    case OP_SET_ASTRING:
    case OP_SET_WSTRING:
    case OP_SET_BSTRING:
    case OP_SET_STRUCTURE:
        // The pointer itself goes into the code, not a copy of what it points to, so the data must
        // live as long as the code that uses it.
        Append64(&w, reinterpret_cast<uintptr_t>(n->value.text));
        break;
    default: // 64-bit integers, doubles, times
        Append64(&w, n->value.bits);
        break;
    }
    if (uint32_t status = Emit(g, w)) return status;
    SetResult(result, {t});
    return 0;
}

// Appends the steps of the path operand at o (code and data) to codes / data.
void CollectSteps(const uint32_t* o, size_t size, std::vector<uint32_t>* codes, OperandWords* data) {
    // An operand without a path has no steps to contribute.
    if (!(o[0] & OPERAND_PATH)) return;
    size_t at = 1;
    std::vector<uint32_t> own;
    for (;;) {
        const uint32_t word = o[at++];
        bool ended = false;
        for (int i = 0; i < 16 && !ended; ++i) {
            const uint32_t code = (word >> (2 * i)) & 3;
            if (code == STEP_END) ended = true;
            else own.push_back(code);
        }
        if (ended) break;
    }
    // The end code is left out, because the caller may add further steps behind these.
    codes->insert(codes->end(), own.begin(), own.end());
    // The data, nested key operands included, is copied unchanged; its order already matches the
    // codes.
    data->append(o + at, o + size);
}

// The operand of a variable node (base, steps), computed steps generated first.
uint32_t BuildVariableOperand(Generator* g, ExpressionNode* n, OperandWords* operand) {
    std::vector<uint32_t> codes;
    OperandWords data;
    uint32_t base = n->baseWord;
    // A selector on a computed value merges both paths. If the left side is base 7 with an index
    // step and this node adds a label, the outcome is base 7 with the steps index, label.
    if (n->isMemberSelector && n->left) {
        OperandWords left;
        if (uint32_t status = Generate(g, n->left, &left, nullptr, NO_TARGET)) return status;
        if (left.empty()) return ReportAtPosition(g->engine, SCRIPT_RESULT_NEEDS_VARIABLE, n->position, g->textEnd);
        base = Cleared(left[0]);
        CollectSteps(left.data(), left.size(), &codes, &data);
    }
    for (PathStep* step = n->steps; step; step = step->next) {
        codes.push_back(step->kind);
        if (step->kind == STEP_INDEX) {
            // A negative index keeps its two's complement bits in the two words.
            Append64(&data, static_cast<uint64_t>(step->value.index));
        } else if (step->kind == STEP_LABEL) {
            // A null label is treated as a failed allocation.
            if (!step->value.label) return ReportWindowsError(g->engine, NO_MEMORY, nullptr, nullptr, 0, 0);
            Append64(&data, reinterpret_cast<uintptr_t>(step->value.label));
        } else {
            // The key's own instructions are emitted here, ahead of the instruction that will use
            // the finished operand.
            if (uint32_t status = Generate(g, step->tree, &step->words, nullptr, NO_TARGET)) return status;
            if (step->words.empty())
                return ReportAtPosition(g->engine, SCRIPT_ILLEGAL_TOKEN, n->position, g->textEnd);
            data += step->words;
        }
    }
    operand->clear();
    // Without steps the base word is the whole operand and keeps its flags.
    if (codes.empty()) {
        operand->push_back(base);
        return 0;
    }
    const bool raw = (base & OPERAND_RAW) != 0;
    AppendPathOperand(operand, base & OPERAND_NAME_MASK, raw, codes.data(), codes.size(), data.data(), data.size());
    return 0;
}

// Relies on the named call opcodes being numbered in one unbroken range.
bool IsCallByName(uint32_t code) {
    return code >= OP_CALL_NAMED && code <= OP_CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS;
}
// Calls that also jump on the outcome. Their instruction carries a displacement word, and
// GenerateCall asks for a value only when they have a target.
bool HasStatusBranch(uint32_t code) {
    switch (code) {
    case OP_CALL_JUMP_ON_ERROR: case OP_CALL_JUMP_ON_SUCCESS:
    case OP_CALL_NAMED_JUMP_ON_ERROR: case OP_CALL_NAMED_JUMP_ON_SUCCESS:
    case OP_CALL_NAMED_IN_CLASS_JUMP_ON_ERROR: case OP_CALL_NAMED_IN_CLASS_JUMP_ON_SUCCESS:
    case OP_CALL_METHOD_JUMP_ON_ERROR: case OP_CALL_METHOD_JUMP_ON_SUCCESS:
        return true;
    default:
        return false;
    }
}

// A call (static, by name, on the object): arguments first, then the instruction.
uint32_t GenerateCall(Generator* g, ExpressionNode* n, const OperandWords* object, OperandWords* result,
                      uint32_t** first, uint32_t target) {
    std::vector<ExpressionNode*> arguments;
    for (ExpressionNode* a = n->arguments; a; a = a->next) {
        arguments.push_back(a);
        // A null argument needs no instruction; the operand word stands for it.
        if (a->code == OPERAND_NULL && !a->isVariable) {
            a->words.assign(1, OPERAND_NULL);
            continue;
        }
        ExpressionNode* next = a->next; // an argument is a tree; its siblings are not part of it
        a->next = nullptr;
        const uint32_t status = Generate(g, a, &a->words, nullptr, NO_TARGET);
        // The link is restored before the status is tested, so the argument list is whole again
        // after an error too.
        a->next = next;
        if (status) return status;
    }
    const uint32_t code = n->code;
    const bool branch = HasStatusBranch(code);
    // For a branching call a result pointer alone does not request a value. A plain call with
    // neither target nor result keeps the output count stored in its node.
    const bool needed = branch ? target != NO_TARGET : (target != NO_TARGET || result);
    uint32_t outputs = n->value.counts.outputs;
    uint32_t t = 0;
    if (needed) {
        // A call that lists outputs of its own cannot hand up a value as well; the kind of call
        // selects the error.
        if (outputs) {
            if (code >= 4 && code <= 6)
                return ReportAtPosition(g->engine, SCRIPT_ILLEGAL_METHOD_SYNTAX, n->position, g->textEnd);
            if (code >= 7 && code <= 9)
                return ReportErrorCode(g->engine, SCRIPT_GENERIC_FAULT, nullptr, nullptr, 0, 0);
            return ReportAtPosition(g->engine, SCRIPT_GENERIC_FAULT, g->textStart, g->textEnd);
        }
        // Taken while the temporaries of the arguments are still held, so a new result slot cannot
        // coincide with one of them.
        if (uint32_t status = Destination(g, target, &t)) return status;
        outputs = 1;
    }
    // Outputs in the upper half, inputs in the lower: one output and two inputs give 0x00010002.
    const uint32_t counts = (outputs << 16) | n->value.counts.inputs;
    OperandWords w{code, g->engine->lineCounter};
    if (IsCallByName(code)) {
        w.push_back(counts);
        // Depends on the in-class opcodes being numbered after the other named calls; they carry
        // the class type as an extra word.
        if (code >= OP_CALL_NAMED_IN_CLASS) w.push_back(n->classType);
    } else {
        w.push_back(n->baseWord);
        w.push_back(counts);
    }
    if (branch) w.push_back(0); // the displacement, which the caller fills in through *first
    if (object) w += *object;
    for (ExpressionNode* a : arguments) w += a->words;
    // The destination is the last word, behind the object and the arguments.
    if (needed) w.push_back(t);
    if (uint32_t status = Emit(g, w)) return status;
    // Read directly after the emission, since the next instruction changes lastEmitted.
    if (first) *first = g->block->lastEmitted;
    // The call has consumed its arguments, so their slots may be used again.
    for (ExpressionNode* a : arguments) Release(g, a->words);
    if (needed) SetResult(result, {t});
    return 0;
}

uint32_t GenerateVariable(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t** first, uint32_t target) {
    OperandWords o;
    if (uint32_t status = BuildVariableOperand(g, n, &o)) return status;
    switch (n->code) {
    case EXPR_VARIABLE:
        // With a result wanted, the operand is handed up without an instruction, even if a target
        // was given. GenerateUnary depends on this and checks where its operand ended up.
        if (result) {
            *result = std::move(o);
        } else if (target != NO_TARGET && !(o.size() == 1 && Cleared(o[0]) == Cleared(target))) {
            // Reached when the value must be copied into the target; an operand that already is
            // the target needs no copy.
            OperandWords w{OP_ASSIGN, target};
            w += o;
            return Emit(g, w);
        }
        return 0;
    case OP_GET_LENGTH:
    case OP_GET_TYPE:
    case OP_GET_INDEX:
    case OP_GET_LABEL:
    case OP_GET_REFERENCE: {
        uint32_t t;
        if (uint32_t status = Destination(g, target, &t)) return status;
        OperandWords w{n->code, t};
        // A value computed into a temporary (a literal, a selector's or an operator's result, or
        // an element of one) has no place of its own: the next temporary reuses the slot.  Its
        // reference names nothing, so the instruction fails as for a missing source.
        if (n->code == OP_GET_REFERENCE && IsTemporaryWord(g->scope, o[0])) w.push_back(OPERAND_NULL);
        else w += o;
        if (uint32_t status = Emit(g, w)) return status;
        Release(g, o);
        SetResult(result, {t});
        return 0;
    }
    default:
        // The variable operand is the object on which the named method is called.
        if (IsCallByName(n->code)) return GenerateCall(g, n, &o, result, first, target);
        return ReportErrorCode(g->engine, SCRIPT_GENERIC_FAULT, g->engine->sourceName, nullptr,
                               static_cast<int32_t>(n->code), 0);
    }
}

// !, ~ and unary -: N into a destination, N + 1 in place.
uint32_t GenerateUnary(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    // Depends on the opcode numbering: the in-place form directly follows the form with a
    // destination.
    const uint32_t code = n->code;
    OperandWords o;
    // Passing the target on lets a computed operand land there directly. For a negated literal,
    // the literal is written to the target and then negated in place.
    if (uint32_t status = Generate(g, n->left, &o, nullptr, target)) return status;
    if (o.empty()) return ReportAtPosition(g->engine, SCRIPT_MISSING_RIGHT_OPERAND, n->position, g->textEnd);
    if (target == NO_TARGET) {
        // The operand's own slot becomes the result, so no second temporary is used.
        if (IsSingleTemporary(g->scope, o)) {
            const uint32_t t = Cleared(o[0]);
            if (uint32_t status = Emit(g, {code + 1, t})) return status;
            SetResult(result, {t});
            return 0;
        }
        uint32_t t;
        if (uint32_t status = NewTemporary(g, &t)) return status;
        OperandWords w{code, t};
        w += o;
        if (uint32_t status = Emit(g, w)) return status;
        SetResult(result, {t});
        return 0;
    }
    // The operand was either written into the target (changed in place) or named elsewhere.
    if (o.size() == 1 && Cleared(o[0]) == Cleared(target)) {
        if (uint32_t status = Emit(g, {code + 1, target})) return status;
    } else {
        OperandWords w{code, target};
        w += o;
        if (uint32_t status = Emit(g, w)) return status;
    }
    SetResult(result, {target});
    return 0;
}

uint32_t GenerateIncrement(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    OperandWords o;
    // No target is passed, so a plain variable comes back by name and the instruction changes the
    // variable, not a copy.
    if (uint32_t status = Generate(g, n->left, &o, nullptr, NO_TARGET)) return status;
    if (o.empty()) return ReportAtPosition(g->engine, SCRIPT_MISSING_RIGHT_OPERAND, n->position, g->textEnd);
    // The prefix forms change the operand and then hand up that same operand as the value, without
    // a temporary.
    if (n->code == EXPR_PRE_INCREMENT || n->code == EXPR_PRE_DECREMENT) {
        OperandWords w{n->code};
        w += o;
        if (uint32_t status = Emit(g, w)) return status;
        if (target == NO_TARGET) {
            SetResult(result, std::move(o));
            return 0;
        }
        // The copy follows the change, so the target receives the new value.
        OperandWords assign{OP_ASSIGN, target};
        assign += o;
        if (uint32_t status = Emit(g, assign)) return status;
        SetResult(result, {target});
        return 0;
    }
    uint32_t t;
    if (uint32_t status = Destination(g, target, &t)) return status;
    // The postfix instruction names both a destination for the value and the operand to change.
    OperandWords w{n->code, t};
    w += o;
    if (uint32_t status = Emit(g, w)) return status;
    SetResult(result, {t});
    return 0;
}

// The instruction of an infix node whose operands are generated (l, r).
uint32_t EmitInfix(Generator* g, ExpressionNode* n, OperandWords& l, OperandWords& r, OperandWords* result,
                   uint32_t target) {
    // An empty operand means that a child yielded no value.
    if (l.empty() || r.empty())
        return ReportAtPosition(g->engine, SCRIPT_INCOMPLETE_OPERATOR, n->position, g->textEnd);
    const uint32_t code = n->code;
    // With a target the three-word form is used, and temporaries of both operands can be given
    // back.
    if (target != NO_TARGET) {
        OperandWords w{code, target};
        w += l;
        w += r;
        if (uint32_t status = Emit(g, w)) return status;
        Release(g, l);
        Release(g, r);
        SetResult(result, {target});
        return 0;
    }
    // One operand's temporary is reused as the destination, the left one by preference. In a * b +
    // c with the product in slot 5, the sum is written to slot 5 again.
    if (IsSingleTemporary(g->scope, l) || IsSingleTemporary(g->scope, r)) {
        const bool inLeft = IsSingleTemporary(g->scope, l);
        OperandWords w{code + (inLeft ? OP_FORM_LEFT : OP_FORM_RIGHT)};
        w += l;
        w += r;
        if (uint32_t status = Emit(g, w)) return status;
        const uint32_t t = Cleared(inLeft ? l[0] : r[0]);
        if (inLeft) {
            Release(g, r);
            // The reused slot now holds the result, so it is freed only if nobody asked for that
            // result.
            if (!result) Release(g, l);
        } else if (!result) {
            Release(g, r);
        }
        SetResult(result, {t});
        return 0;
    }
    // Both operands must keep their values, so the result gets a slot of its own.
    uint32_t t;
    if (uint32_t status = NewTemporary(g, &t)) return status;
    OperandWords w{code, t};
    w += l;
    w += r;
    if (uint32_t status = Emit(g, w)) return status;
    SetResult(result, {t});
    return 0;
}

bool IsInfixTriple(uint32_t code);

// EXPR_XOR is left out of the chain, so it goes through Generate and is reported by the test at
// the start of GenerateInfix.
bool IsInfixSpine(const ExpressionNode* n) {
    return n && !n->isVariable && IsInfixTriple(n->code) && n->code != EXPR_XOR;
}

// Left operand first, then the right one, then the node's instruction.  The chain of left
// operands that are infix nodes themselves (a flat sum of many terms) is walked in a loop, not
// by recursion, so its length needs no stack.
uint32_t GenerateInfix(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    if (n->code == EXPR_XOR) // no instruction computes it
        return ReportAtPosition(g->engine, SCRIPT_ILLEGAL_TOKEN, n->position, g->textEnd);
    // For a + b + c the list holds the outer sum, then a + b.
    std::vector<ExpressionNode*> spine{n};
    while (IsInfixSpine(spine.back()->left)) spine.push_back(spine.back()->left);
    OperandWords l, r;
    if (uint32_t status = Generate(g, spine.back()->left, &l, nullptr, NO_TARGET)) return status;
    // Runs from the innermost node outward: a is generated once before the loop, then b and c in
    // turn, each followed by its node's instruction.
    for (size_t i = spine.size(); i-- > 0;) {
        ExpressionNode* node = spine[i];
        if (uint32_t status = Generate(g, node->right, &r, nullptr, NO_TARGET)) return status;
        OperandWords operand;
        // The outermost node, at index 0, receives the caller's result and target; inner nodes
        // pass their value on through operand.
        if (uint32_t status = EmitInfix(g, node, l, r, i ? &operand : result, i ? NO_TARGET : target)) return status;
        if (i) l = operand;
    }
    return 0;
}

// The word at index `at` of the last emitted instruction (a displacement, filled once the
// jump's target is known).
uint32_t* LastWord(Generator* g, size_t at) {
    // Must be called before another instruction is emitted, because lastEmitted then moves on.
    return g->block->lastEmitted + at;
}

uint32_t GenerateShortCircuit(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    const bool isAnd = n->code == EXPR_AND;
    OperandWords l;
    if (uint32_t status = Generate(g, n->left, &l, nullptr, NO_TARGET)) return status;
    if (l.empty()) return ReportAtPosition(g->engine, SCRIPT_INCOMPLETE_OPERATOR, n->position, g->textEnd);
    uint32_t t;
    uint32_t* displacement;
    // A left value that is already a lone temporary serves as both the tested value and the result
    // slot.
    const bool self = target == NO_TARGET && IsSingleTemporary(g->scope, l);
    if (self) {
        t = l[0];
        // The zero holds the place of the displacement, which is word 1 in both forms of the jump.
        if (uint32_t status = Emit(g, {isAnd ? OP_AND_JUMP_SELF : OP_OR_JUMP_SELF, 0, l[0]})) return status;
        displacement = LastWord(g, 1);
    } else {
        if (uint32_t status = Destination(g, target, &t)) return status;
        OperandWords w{isAnd ? OP_AND_JUMP : OP_OR_JUMP, 0, t};
        w += l;
        if (uint32_t status = Emit(g, w)) return status;
        displacement = LastWord(g, 1);
        Release(g, l);
    }
    // Displacements count from the end of the jump: if the right side takes 6 words, the stored
    // value is 6.
    const uint32_t before = g->block->wordCount;
    // The right side is written to the same slot as the left value, so the result is in one place
    // whether or not the jump is taken.
    if (uint32_t status = Generate(g, n->right, nullptr, nullptr, t)) return status;
    *displacement = g->block->wordCount - before;
    SetResult(result, {self ? Cleared(t) : t});
    return 0;
}

uint32_t GenerateConditional(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    ExpressionNode* condition = n->left;
    bool inverted = false;
    // A leading "!" is dropped and the opposite jump used, which saves the instruction for the
    // negation.
    if (condition->code == EXPR_NOT && !condition->isVariable && condition->left) {
        condition = condition->left;
        inverted = true;
    }
    OperandWords c;
    if (uint32_t status = Generate(g, condition, &c, nullptr, NO_TARGET)) return status;
    if (c.empty()) return ReportAtPosition(g->engine, SCRIPT_INCOMPLETE_OPERATOR, n->position, g->textEnd);
    OperandWords branch{inverted ? OP_JUMP_IF_TRUE : OP_JUMP_IF_FALSE, 0};
    branch += c;
    if (uint32_t status = Emit(g, branch)) return status;
    // Fetched now, because generating the middle operand changes lastEmitted.
    uint32_t* displacement1 = LastWord(g, 1);
    const uint32_t afterBranch = g->block->wordCount;
    uint32_t destination = target;
    if (destination == NO_TARGET) {
        // The condition's temporary can be the destination, since the branch has read it before
        // either arm writes.
        if (IsSingleTemporary(g->scope, c)) destination = c[0];
        else if (uint32_t status = NewTemporary(g, &destination)) return status;
    }
    // Both arms get the destination and no result, so even a plain variable is copied there.
    if (uint32_t status = Generate(g, n->middle, nullptr, nullptr, destination)) return status;
    if (uint32_t status = Emit(g, {OP_JUMP, 0})) return status;
    uint32_t* displacement2 = LastWord(g, 1);
    // With a middle arm of 5 words and the 2-word jump behind it, the first displacement is 7; it
    // leads past the jump to the right arm.
    const uint32_t afterJump = g->block->wordCount;
    *displacement1 = afterJump - afterBranch;
    if (uint32_t status = Generate(g, n->right, nullptr, nullptr, destination)) return status;
    *displacement2 = g->block->wordCount - afterJump;
    SetResult(result, {destination});
    return 0;
}

uint32_t GenerateAssignment(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t target) {
    OperandWords l, r;
    if (uint32_t status = Generate(g, n->left, &l, nullptr, NO_TARGET)) return status;
    if (uint32_t status = Generate(g, n->right, &r, nullptr, NO_TARGET)) return status;
    // A plain assignment needs a place that lasts, so a left side based on a temporary is refused.
    // The other assignment operators are checked for empty operands alone.
    if (n->code == OP_ASSIGN && (l.empty() || IsTemporaryWord(g->scope, l[0])))
        return ReportAtPosition(g->engine, SCRIPT_RESULT_NEEDS_VARIABLE, g->textStart, g->textEnd);
    if (l.empty() || r.empty())
        return ReportAtPosition(g->engine, SCRIPT_INCOMPLETE_OPERATOR, n->position, g->textEnd);
    OperandWords w{n->code};
    w += l;
    w += r;
    if (uint32_t status = Emit(g, w)) return status;
    // The left operand's temporaries stay held, because the copy to the target or the result still
    // names them.
    Release(g, r);
    if (target != NO_TARGET) {
        OperandWords assign{OP_ASSIGN, target};
        assign += l;
        if (uint32_t status = Emit(g, assign)) return status;
        Release(g, l);
        SetResult(result, {target});
        return 0;
    }
    // The value of an assignment is its left operand: in a = b = 1 the outer assignment reads b.
    SetResult(result, std::move(l));
    return 0;
}

// EXPR_XOR is listed although no instruction computes it, so that such a node reaches
// GenerateInfix and gets its error there.
bool IsInfixTriple(uint32_t code) {
    switch (code) {
    case OP_EQUAL: case OP_NOT_EQUAL: case OP_LESS: case OP_LESS_EQUAL: case OP_GREATER: case OP_GREATER_EQUAL:
    case EXPR_XOR: case OP_ADD: case OP_SUBTRACT: case OP_MULTIPLY: case OP_DIVIDE: case OP_MODULO:
    case OP_BIT_AND: case OP_BIT_OR: case OP_BIT_XOR: case OP_SHIFT_LEFT: case OP_SHIFT_RIGHT:
        return true;
    default:
        return false;
    }
}

uint32_t Generate(Generator* g, ExpressionNode* n, OperandWords* result, uint32_t** first, uint32_t target) {
    // Cleared first, so that a result left empty reliably means no value.
    if (result) result->clear();
    // The tree's depth is bounded, but not the stack that the host gave the compiling thread.
    if (value::StackNearItsEnd()) return ReportTooDeep(g->engine, n->position, g->textEnd);
    // Tested before the code, because variable nodes share this entry but their codes are
    // interpreted by GenerateVariable.
    if (n->isVariable) return GenerateVariable(g, n, result, first, target);
    const uint32_t code = n->code;
    // Depends on the literal opcodes forming one range, from OP_SET_NULL to OP_SET_CONSTANT.
    if (code >= OP_SET_NULL && code <= OP_SET_CONSTANT) return GenerateLiteral(g, n, result, target);
    switch (code) {
    case OP_CALL:
    case OP_CALL_JUMP_ON_ERROR:
    case OP_CALL_JUMP_ON_SUCCESS:
        return GenerateCall(g, n, nullptr, result, first, target);
    case OP_CALL_INITIALIZER:
    case OP_CALL_BASE_CONSTRUCTOR:
    case OP_CALL_METHOD_JUMP_ON_ERROR: {
        const OperandWords thisWord{OPERAND_THIS};
        // An initialiser call names its object in the node's own words; the other two act on this.
        return GenerateCall(g, n, code == OP_CALL_INITIALIZER ? &n->words : &thisWord, result, first, target);
    }
    case EXPR_NOT:
    case EXPR_INVERT:
    case EXPR_NEGATE:
        return GenerateUnary(g, n, result, target);
    case EXPR_PRE_INCREMENT:
    case EXPR_PRE_DECREMENT:
    case EXPR_POST_INCREMENT:
    case EXPR_POST_DECREMENT:
        return GenerateIncrement(g, n, result, target);
    case EXPR_AND:
    case EXPR_OR:
        return GenerateShortCircuit(g, n, result, target);
    case EXPR_CONDITIONAL:
        return GenerateConditional(g, n, result, target);
    default:
        break;
    }
    if (IsAssignmentOperator(code)) return GenerateAssignment(g, n, result, target);
    if (IsInfixTriple(code)) return GenerateInfix(g, n, result, target);
    return ReportErrorCode(g->engine, SCRIPT_GENERIC_FAULT, g->engine->sourceName, nullptr,
                           static_cast<int32_t>(code), 0);
}

} // namespace

// Frees the base and the temporaries inside computed keys. The words of the operand are read, not
// changed.
const uint32_t* ReleaseOperandTemporaries(const CodeBlock* scope, CodeBlock* block, const uint32_t* operand) {
    return WalkOperand(scope, block, operand, true);
}

// Frees the temporaries inside computed keys but keeps the base, for a caller that still needs it.
void ReleaseSubOperandTemporaries(const CodeBlock* scope, CodeBlock* block, const uint32_t* operand) {
    WalkOperand(scope, block, operand, false);
}

uint32_t GenerateExpressionCode(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* result,
                                uint32_t** firstInstruction, ExpressionNode* node, const char16_t* textStart,
                                const char16_t* textEnd, uint32_t target) {
    // The state lives on the stack for this call, so nothing carries over to the next expression
    // except what is recorded in the blocks and the engine.
    Generator g{engine, block, scope, textStart, textEnd};
    return Generate(&g, node, result, firstInstruction, target);
}
