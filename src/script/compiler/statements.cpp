// Statements of a method body.
#include "script/compiler/statements.h"

#include "script/compiler/expression.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/statement_support.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "script/value/stack_guard.h"

#include <cstring>
#include <new>
#include <string>

namespace {

using namespace statement;

// A condition after "(" at p: its code, then [opcode, displacement, operand]; the displacement
// word's address in *displacement.  Error 24 at `before` when it yields nothing.
uint32_t CompileBranch(ScriptEngine* engine, CodeBlock* outer, CodeBlock* scope, uint32_t opcode,
                       uint32_t displacementValue, const char16_t* p, const char16_t* end, const char16_t* before,
                       const char16_t** q, uint32_t** displacement) {
    OperandWords condition;
    if (uint32_t status = CompileExpression(engine, outer, scope, &condition, false, p, end, q, nullptr))
        return status;
    if (condition.empty()) return ReportAtPosition(engine, SCRIPT_MISSING_PARAMETER, before, end);
    OperandWords words{opcode, 0};
    words += condition;
    // A do loop's target is already known, so the displacement is finished here, counted from the
    // word after this instruction. With start 10, wordCount 40 and a one-word operand it is 10 -
    // 43, which wraps to 0xFFFFFFDF, a jump back by 33 words. The other opcode keeps 0 and is
    // patched later through *displacement, so emitted words have to stay at their address.
    if (opcode == OP_JUMP_IF_TRUE) words[1] = displacementValue - (outer->wordCount + words.size());
    if (uint32_t status = Emit(engine, outer, words)) return status;
    *displacement = outer->lastEmitted + 1;
    // Released only once the branch is emitted, because the branch still names the temporaries in
    // its operand.
    ReleaseOperandTemporaries(scope, outer, condition.data());
    return 0;
}

// A body: a brace block, or exactly one statement.
uint32_t CompileBody(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                     const char16_t** out) {
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
    // After a brace, compiling starts behind it. A lone statement starts at s instead, so that
    // CompileStatements reads its first token again.
    if (*s == u'{') return CompileStatements(engine, block, false, a, end, out);
    return CompileStatements(engine, block, true, s, end, out);
}

// [25, displacement]; its displacement word in *displacement.
uint32_t EmitJump(ScriptEngine* engine, CodeBlock* outer, uint32_t displacementValue, uint32_t** displacement) {
    // Displacements count from the word after the two-word jump. A forward jump passes 0 and is
    // patched through *displacement; a backward jump passes its final value and may pass null for
    // the address.
    if (uint32_t status = Emit(engine, outer, {OP_JUMP, displacementValue})) return status;
    if (displacement) *displacement = outer->lastEmitted + 1;
    return 0;
}

// The false branch skips the then body. With an else, a jump ends the then body and the branch
// lands behind that jump. For example, if the branch ends at word 20 and the then body takes 6
// words, the displacement is 6 without an else and 8 with one; a 5-word else body then gives the
// jump 5.
uint32_t CompileIf(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                   const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    // Both are children of the enclosing block and siblings of each other, so a local of the then
    // body does not belong to the else body. The condition is compiled in the enclosing block.
    NestedBlock thenBlock(block), elseBlock(block);
    const char16_t *open, *q;
    if (uint32_t status = Expect(engine, p, end, u'(', &q)) return status;
    open = q - 1;
    uint32_t* branch = nullptr;
    if (uint32_t status = CompileBranch(engine, outer, block, OP_JUMP_IF_FALSE, 0, q, end, open, &q, &branch))
        return status;
    // Taken directly after the branch instruction, since that is where its displacement counts
    // from. Code the condition needed beforehand lies in front of it.
    const uint32_t afterBranch = outer->wordCount;
    if (uint32_t status = Expect(engine, q, end, u')', &q)) return status;
    if (uint32_t status = CompileBody(engine, &thenBlock.block, q, end, &q)) return status;
    const char16_t *s, *a;
    // A scanner failure here only means that no else follows. The position handed back is still
    // before the unread token, so the next reader meets it again. An inner if looks for the else
    // first, so an else belongs to the nearest if.
    if (ScanTokenW(q, end, &a, &s, nullptr) != 0 || !Is(s, a, "else")) {
        *branch = outer->wordCount - afterBranch;
        *out = q;
        return 0;
    }
    uint32_t* jump = nullptr;
    if (uint32_t status = EmitJump(engine, outer, 0, &jump)) return status;
    // Must be read after the jump is emitted, because the false branch has to land behind the jump
    // and not on it.
    const uint32_t afterJump = outer->wordCount;
    *branch = afterJump - afterBranch;
    if (uint32_t status = CompileBody(engine, &elseBlock.block, a, end, out)) return status;
    *jump = outer->wordCount - afterJump;
    return 0;
}

// on ( [!...] call ) body [ else body ]: the call's status chooses the body.
uint32_t CompileOn(ScriptEngine* engine, CodeBlock* block, const char16_t* statement, const char16_t* p,
                   const char16_t* end, const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    NestedBlock mainBlock(block), elseBlock(block);
    const char16_t *q, *s, *a;
    if (uint32_t status = Expect(engine, p, end, u'(', &q)) return status;
    bool negated = false;
    // Every "!" flips the sense, so two cancel out. The loop leaves s at the first token of the
    // call.
    for (;;) {
        if (uint32_t status = Next(engine, q, end, &s, &a)) return status;
        if (*s != u'!') break;
        negated = !negated;
        q = a;
    }
    ExpressionNode* call = nullptr;
    // The call is requested as a node and not as an operand, so that its opcode can be exchanged
    // before GenerateExpressionCode emits it.
    uint32_t status = CompileExpression(engine, outer, block, nullptr, false, s, end, &q, &call);
    uint32_t opcode = 0;
    // Just one node is accepted, and only in one of three call forms, each of which has a variant
    // that jumps on the call's status. Anything else leaves opcode at 0 and is reported at the
    // start of the statement.
    if (!status && call && !call->next) {
        if (call->isVariable && call->code == OP_CALL_NAMED) opcode = OP_CALL_NAMED_JUMP_ON_ERROR;
        else if (call->isVariable && call->code == OP_CALL_NAMED_IN_CLASS) opcode = OP_CALL_NAMED_IN_CLASS_JUMP_ON_ERROR;
        else if (!call->isVariable && call->code == OP_CALL) opcode = OP_CALL_JUMP_ON_ERROR;
    }
    if (!status && !opcode) status = ReportAtPosition(engine, SCRIPT_ILLEGAL_METHOD_SYNTAX, statement, end);
    uint32_t* instruction = nullptr;
    if (!status) {
        // This relies on the negated opcode being numbered exactly one above its plain form, for
        // all three variants. Renumbering the opcodes must keep these pairs together.
        call->code = opcode + (negated ? 1 : 0);
        status = GenerateExpressionCode(engine, outer, block, nullptr, &instruction, call, s, end, NO_TARGET);
    }
    // Freed before status is looked at, so that the failing and the successful way both release
    // the node.
    DeleteExpressionNode(call, true);
    if (status) return status;
    // The displacement is word 3 of the named call and word 4 of the other two forms. opcode is
    // still the plain value here, so the test also holds for a negated call.
    uint32_t* branch = instruction + (opcode == OP_CALL_NAMED_JUMP_ON_ERROR ? 3 : 4);
    // The displacement counts from the end of the code generated for the call; the two patches
    // below depend on this.
    const uint32_t afterCall = outer->wordCount;
    if ((status = Expect(engine, q, end, u')', &q))) return status;
    if ((status = CompileBody(engine, &mainBlock.block, q, end, &q))) return status;
    if (ScanTokenW(q, end, &a, &s, nullptr) != 0 || !Is(s, a, "else")) {
        *branch = outer->wordCount - afterCall;
        *out = q;
        return 0;
    }
    uint32_t* jump = nullptr;
    if ((status = EmitJump(engine, outer, 0, &jump))) return status;
    const uint32_t afterJump = outer->wordCount;
    *branch = afterJump - afterCall;
    if ((status = CompileBody(engine, &elseBlock.block, a, end, out))) return status;
    *jump = outer->wordCount - afterJump;
    return 0;
}

// The code is laid out as condition, exit branch, body, jump back. A continue lands on the jump
// back and a break lands behind it.
uint32_t CompileWhile(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                      const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    NestedBlock loop(block);
    // Must come before the body is compiled, so that its break and continue statements are
    // collected for this loop and not for an outer one.
    loop.OwnLoopLists();
    // Taken before the condition, so that all the code which computes the condition runs again on
    // every round.
    const uint32_t start = outer->wordCount;
    const char16_t* q;
    if (uint32_t status = Expect(engine, p, end, u'(', &q)) return status;
    uint32_t* branch = nullptr;
    if (uint32_t status = CompileBranch(engine, outer, &loop.block, OP_JUMP_IF_FALSE, 0, q, end, q - 1, &q, &branch))
        return status;
    // The exit branch is treated like a break: it joins the break list, with the word after it as
    // the origin, and is filled in when that list is resolved.
    if (AddJumpPatch(&loop.block.breakHead, branch, outer->wordCount) != 0) return NoMemory(engine);
    if (uint32_t status = Expect(engine, q, end, u')', &q)) return status;
    if (uint32_t status = CompileBody(engine, &loop.block, q, end, out)) return status;
    ResolveJumpList(loop.block.continueHead, outer->wordCount);
    // The 2 is the length of the jump itself. With start 100 and the jump placed at word 140, the
    // displacement is 100 - 142, which wraps to 0xFFFFFFD6, meaning 42 words back.
    if (uint32_t status = EmitJump(engine, outer, start - (outer->wordCount + 2), nullptr)) return status;
    // Has to follow the jump back; resolved any earlier, a break would land on that jump and run
    // the loop again.
    ResolveJumpList(loop.block.breakHead, outer->wordCount);
    return 0;
}

// The body comes first and the condition, placed behind it, jumps back to the start while true.
// Unlike the other loops, this one insists on a brace block as its body.
uint32_t CompileDo(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                   const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    NestedBlock loop(block);
    loop.OwnLoopLists();
    const char16_t* q;
    if (uint32_t status = Expect(engine, p, end, u'{', &q)) return status;
    const uint32_t start = outer->wordCount;
    if (uint32_t status = CompileStatements(engine, &loop.block, false, q, end, &q)) return status;
    // Resolved before the condition is compiled, so that a continue still evaluates the condition.
    ResolveJumpList(loop.block.continueHead, outer->wordCount);
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, q, end, &s, &a)) return status;
    if (!Is(s, a, "while")) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    if (uint32_t status = Expect(engine, a, end, u'(', &q)) return status;
    uint32_t* branch = nullptr;
    // The condition is compiled in the enclosing block, not in the loop's, so locals of the body
    // do not belong to its scope. CompileBranch computes the backward displacement itself, so
    // branch needs no patch.
    if (uint32_t status = CompileBranch(engine, outer, block, OP_JUMP_IF_TRUE, start, q, end, q - 1, &q, &branch))
        return status;
    if (uint32_t status = Expect(engine, q, end, u')', &q)) return status;
    if (uint32_t status = Expect(engine, q, end, u';', out)) return status;
    ResolveJumpList(loop.block.breakHead, outer->wordCount);
    return 0;
}

// The code order differs from the text: initialisers, condition, exit branch, body, increments,
// jump back to the condition. The increments are skipped when first met and compiled from their
// remembered position once the body is done.
uint32_t CompileFor(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                    const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    // Holds the locals declared by the initialisers. The condition and the increments are compiled
    // in it and the body in a child of it, so all of them share these locals, which end with the
    // statement.
    NestedBlock header(block);
    const char16_t *q, *s, *a;
    if (uint32_t status = Expect(engine, p, end, u'(', &q)) return status;
    const char16_t* open = q - 1;
    for (;;) { // initialisers
        // The call leaves the separator unread for the checks below. Commas following a
        // declaration are consumed by CompileDeclaration, as further names of the same type.
        if (uint32_t status = CompileExpressionStatement(engine, &header.block, STATEMENT_INITIALIZER, q, end, &q))
            return status;
        if (uint32_t status = Next(engine, q, end, &s, &a)) return status;
        q = a;
        if (*s == u';') break;
        if (*s != u',') return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    }
    NestedBlock loop(&header.block);
    loop.OwnLoopLists();
    const uint32_t start = outer->wordCount;
    uint32_t* branch = nullptr;
    // There is no implied true condition: CompileBranch reports an error when the expression
    // yields no operand.
    if (uint32_t status =
            CompileBranch(engine, outer, &header.block, OP_JUMP_IF_FALSE, 0, q, end, q - 1, &q, &branch))
        return status;
    if (AddJumpPatch(&loop.block.breakHead, branch, outer->wordCount) != 0) return NoMemory(engine);
    if (uint32_t status = Expect(engine, q, end, u';', &q)) return status;
    const char16_t* increments = q;
    const char16_t* afterHeader = nullptr;
    // Scans from just inside the opening bracket to its partner, stepping over the increments
    // without compiling them. This gives the start of the body and the limit for the increments.
    if (uint32_t status = SkipBracketedW(open + 1, end, u'(', u')', &afterHeader, false))
        return ReportAtPosition(engine, status, open, end);
    const char16_t* limit = afterHeader; // the header's ")" ends the last increment
    if (uint32_t status = CompileBody(engine, &loop.block, afterHeader, end, out)) return status;
    // A continue lands on the increments, so they run before the condition is tested again.
    ResolveJumpList(loop.block.continueHead, outer->wordCount);
    // The increments, compiled after the body although they stand before it.
    q = increments;
    // An empty increment list shows as the closing bracket right away, and then no code is emitted
    // for it.
    if (ScanTokenW(q, limit, &a, &s, nullptr) == 0 && *s != u')') {
        for (;;) {
            // Reading stops at limit, so an increment cannot run on into the text of the body. The
            // plain mode accepts no declaration, and the header block keeps the body's locals out
            // of scope.
            if (uint32_t status = CompileExpressionStatement(engine, &header.block, STATEMENT_PLAIN, q, limit, &q))
                return status;
            if (ScanTokenW(q, limit, &a, &s, nullptr) != 0 || *s == u')') break;
            if (*s != u',') return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
            q = a;
        }
    }
    if (uint32_t status = EmitJump(engine, outer, start - (outer->wordCount + 2), nullptr)) return status;
    ResolveJumpList(loop.block.breakHead, outer->wordCount);
    return 0;
}

// A bare return emits OP_RETURN. With expressions, each is compiled in turn for its effect, and
// the statement ends in OP_RAISE with the current line count instead.
uint32_t CompileReturn(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                       const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    const char16_t *s, *a;
    if (uint32_t status = ScanTokenW(p, end, &a, &s, nullptr))
        return ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
    if (*s == u';') {
        *out = a;
        return Emit(engine, outer, {OP_RETURN});
    }
    // Starts again at p, because the token scanned above is already part of the first expression.
    const char16_t* q = p;
    for (;;) {
        if (uint32_t status = CompileExpressionStatement(engine, block, STATEMENT_PLAIN, q, end, &q)) return status;
        if (ScanTokenW(q, end, &a, &s, nullptr) != 0) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, q, end);
        q = a;
        if (*s == u';') break;
        if (*s != u',') return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
    }
    *out = q;
    return Emit(engine, outer, {OP_RAISE, engine->lineCounter});
}

// break and continue: a jump added to the enclosing loop's list.
uint32_t CompileLoopJump(ScriptEngine* engine, CodeBlock* block, JumpPatch** list, const char16_t* p,
                         const char16_t* end, const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    uint32_t* displacement = nullptr;
    if (uint32_t status = EmitJump(engine, outer, 0, &displacement)) return status;
    // The origin is the word after the jump, and the target stays open until the loop resolves its
    // list. The list passed in belongs to the loop, so a jump from a nested block still reaches
    // it.
    if (AddJumpPatch(list, displacement, outer->wordCount) != 0) return NoMemory(engine);
    return Expect(engine, p, end, u';', out);
}

// case value : (the label's code position is where the statements after it begin)
uint32_t CompileCaseLabel(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                          const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    // caseTail is the address of the link where the next entry belongs. ParseCaseValue fills that
    // link, and the tail then moves on to the new entry's own link, which keeps the labels in
    // source order. Labels in a row, as in "case 1: case 2:", get the same position when no code
    // is emitted between them.
    if (uint32_t status = ParseCaseValue(engine, outer, block, p, end, out, block->caseTail)) return status;
    (*block->caseTail)->position = outer->wordCount;
    block->caseTail = &(*block->caseTail)->next;
    return 0;
}

// default : (always the last label: a later `case` is no label)
uint32_t CompileDefaultLabel(ScriptEngine* engine, CodeBlock* block, const char16_t* p, const char16_t* end,
                             const char16_t** out) {
    CaseEntry* entry = new (std::nothrow) CaseEntry{CASE_DEFAULT, Outermost(block)->wordCount, 0, nullptr};
    if (!entry) return NoMemory(engine);
    *block->caseTail = entry;
    // A null tail makes CompileStatements stop recognising case and default in this block. The
    // entry is linked before the colon is checked, so it already belongs to the list if that check
    // fails.
    block->caseTail = nullptr;
    return Expect(engine, p, end, u':', out);
}

// ---- Declarations --------------------------------------------------------------------------

bool IsVisible(const CodeBlock* scope, const char16_t* s, const char16_t* a) {
    // Slot 0 is a real variable; only a negative result means the name is unknown.
    return FindVariableSlot(scope, s, static_cast<size_t>(a - s)) >= 0;
}

// A new local of the block; its operand word (slot with bit 30) in *word.
uint32_t DeclareLocal(ScriptEngine* engine, CodeBlock* block, const char16_t* s, const char16_t* a, uint32_t* word) {
    const VariableName* v = AppendVariableName(block, s, static_cast<size_t>(a - s));
    // The slot number shares its word with the flag: slot 5 becomes 0x40000005.
    if (!v) return NoMemory(engine);
    *word = v->slot | OPERAND_RAW;
    return 0;
}

// Each name in the list gets a target, an OP_DECLARE, for a user type a constructor call, and then
// an optional assignment. The loop ends at the first token that is not a comma and leaves it
// unread for the caller.
uint32_t CompileDeclaration(ScriptEngine* engine, CodeBlock* block, const std::u16string& typeName,
                            const char16_t* typeAt, const char16_t* p, const char16_t* end, const char16_t** out) {
    CodeBlock* outer = Outermost(block);
    const int32_t type = ResolveTypeName(engine, typeName.c_str(), true);
    // Type numbers up to 64 need no resource. Larger ones must be found by FindType, because the
    // constructor id comes from there.
    DefinedVariableResource* userType = type > 64 ? FindType(engine, static_cast<uint32_t>(type)) : nullptr;
    if (type < 0 || (type > 64 && !userType)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, typeAt, end);
    for (;;) {
        const char16_t *s, *a;
        if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
        if (!IsNameStart(*s)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
        if (Is(s, a, "error") || Is(s, a, "null") || (!block->noThis && Is(s, a, "this")))
            return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, s, end);
        OperandWords target;
        const char16_t *n, *na;
        if (IsVisible(block, s, a)) { // a member of a declared variable: its path is the target
            if (ScanTokenW(a, end, &na, &n, nullptr) != 0)
                return ReportErrorCode(engine, SCRIPT_GENERIC_FAULT, nullptr, nullptr, 0, 0);
            // A visible name may only be declared again as the start of a path, as in "x.y" or
            // "x[1]". A plain second declaration of x is reported as a redefinition.
            if (*n != u'.' && *n != u'[') return ReportAtPosition(engine, SCRIPT_VARIABLE_REDEFINED, a, end);
            if (uint32_t status = CompileAssignmentTarget(engine, outer, block, &target, s, end, &a)) return status;
        } else {
            uint32_t word = 0;
            // The local exists before its initialiser is compiled, so in "int x = x" the
            // right-hand x is already the new local.
            if (uint32_t status = DeclareLocal(engine, block, s, a, &word)) return status;
            target.assign(1, word);
        }
        if (uint32_t status = Emit(engine, outer, OperandWords{OP_DECLARE, static_cast<uint32_t>(type)} + target))
            return status;
        // Only a look ahead: p stays behind the name or path unless constructor arguments are
        // compiled, which move it on.
        const bool more = ScanTokenW(a, end, &na, &n, nullptr) == 0;
        p = a;
        if (userType) {
            // The constructor call is emitted even when "= value" follows, so the assignment then
            // works on a constructed variable. Without brackets the call is written out directly
            // with no arguments.
            if (more && *n == u'(') {
                if (uint32_t status = CompileCallArguments(engine, outer, block, userType->constructorId, false, n, end,
                                                           &p, nullptr, nullptr, 0, &target))
                    return status;
            } else if (uint32_t status = Emit(engine, outer,
                                              OperandWords{OP_CALL_INITIALIZER, engine->lineCounter,
                                                           userType->constructorId, 0} +
                                                  target)) {
                return status;
            }
        } else if (more && *n == u'(') {
            return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, n, end);
        }
        // A scanner failure ends the declaration quietly; the caller scans again from p and
        // reports it there.
        if (ScanTokenW(p, end, &na, &n, nullptr) != 0) break;
        // The scanner delivers "=" as a single character, so the next one is checked to keep "=="
        // from being taken as an assignment.
        if (*n == u'=' && !(na < end && *na == u'=')) {
            OperandWords value;
            const char16_t* q;
            if (uint32_t status = CompileExpression(engine, outer, block, &value, false, n + 1, end, &q, nullptr))
                return status;
            if (value.empty()) return ReportAtPosition(engine, SCRIPT_INCOMPLETE_OPERATOR, n, end);
            OperandWords assign = OperandWords{OP_ASSIGN} + target;
            assign += value;
            if (uint32_t status = Emit(engine, outer, assign)) return status;
            ReleaseOperandTemporaries(block, outer, value.data());
            p = q;
            if (ScanTokenW(p, end, &na, &n, nullptr) != 0) break;
        }
        if (*n != u',') break;
        p = na;
    }
    *out = p;
    return 0;
}

} // namespace

// Line counts are relative to the body, whose first line is 0. This has to run before the body's
// statements are compiled, since CompileStatements adds only the lines between one statement and
// the next.
void StartLineCount(ScriptEngine* engine, const char16_t* bodyStart) {
    engine->lineCounter = 0;
    engine->lineCountPosition = bodyStart;
}

// Tells a declaration from an expression by looking ahead. An unknown name followed by another
// name is a declaration, one followed by "(" is a static call, and a known variable goes to the
// expression compiler. Only STATEMENT_IN_BLOCK consumes the closing semicolon; in the other modes
// the caller checks the separator.
uint32_t CompileExpressionStatement(ScriptEngine* engine, CodeBlock* block, int mode, const char16_t* position,
                                    const char16_t* end, const char16_t** outEnd) {
    CodeBlock* outer = Outermost(block);
    const char16_t *s, *a;
    if (uint32_t status = Next(engine, position, end, &s, &a)) return status;
    const char16_t* name = s;
    const bool reference = *s == u'&';
    const bool global = *s == u':' && a < end && *a == u':';
    if (reference || global) {
        if (uint32_t status = Next(engine, s + (global ? 2 : 1), end, &name, &a)) return status;
    }
    const char16_t* q = nullptr;
    // In these cases nothing read so far is kept: the expression compiler starts over at position
    // and so sees a leading "&" or "::" itself.
    bool wholeExpression = !IsNameStart(*name) || Is(name, a, "error") || (!block->noThis && Is(name, a, "this")) ||
                           IsVisible(block, name, a);
    std::u16string typeName(name, a);
    const char16_t* after = a;
    if (!wholeExpression) {
        if (reference) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
        const char16_t *n, *na;
        // Collects the parts of a name such as A::B::C. The two colons must be adjacent, and a
        // leading "::" is not put into typeName.
        for (;;) { // a qualified name
            if (uint32_t status = ScanTokenW(after, end, &na, &n, nullptr))
                return ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
            if (!(*n == u':' && na < end && *na == u':')) break;
            const char16_t *part, *partEnd;
            if (uint32_t status = ScanTokenW(na + 1, end, &partEnd, &part, nullptr))
                return ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
            if (!IsNameStart(*part)) return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, part, end);
            typeName += u"::";
            typeName.append(part, partEnd);
            after = partEnd;
        }
        if (*n == u'(') {
            wholeExpression = true; // a static call, which the expression compiler reads whole
        } else if (IsNameStart(*n) && mode != STATEMENT_PLAIN && !global) {
            if (uint32_t status = CompileDeclaration(engine, block, typeName, name, after, end, &q)) return status;
        } else {
            // The name is passed over and the token behind it decides. In a block, "foo;" emits no
            // code, while "foo = 1;" with an unknown foo is reported at the "=".
            q = n; // nothing is compiled for the name
        }
    }
    if (wholeExpression) {
        if (uint32_t status = CompileExpression(engine, outer, block, nullptr, false, position, end, &q, nullptr))
            return status;
    }
    if (mode != STATEMENT_IN_BLOCK) {
        *outEnd = q;
        return 0;
    }
    return Expect(engine, q, end, u';', outEnd);
}

uint32_t CompileStatements(ScriptEngine* engine, CodeBlock* block, bool single, const char16_t* position,
                           const char16_t* end, const char16_t** outEnd) {
    // Counts the blocks above this one, not the statements: a for loop adds two, its header and
    // its body. The stack check comes on top because bodies are compiled by recursion through this
    // function.
    int depth = 0;
    for (const CodeBlock* b = block; b->parent; b = b->parent) ++depth;
    if (depth > MAX_STATEMENT_NESTING || value::StackNearItsEnd()) return ReportTooDeep(engine, position, end);
    CodeBlock* outer = Outermost(block);
    const char16_t* p = position;
    for (;;) {
        // Temporaries last for one statement at most. The bitmap belongs to the outermost block,
        // so a nested body clears it too, and no caller may hold a temporary across CompileBody.
        if (outer->temporaryBitmap) std::memset(outer->temporaryBitmap, 0, outer->temporaryBitmapSize);
        const char16_t *s, *a;
        if (uint32_t status = Next(engine, p, end, &s, &a)) return status;
        // In single mode a closing brace is no end but an illegal token, since a statement is
        // still owed.
        if (!single && *s == u'}') {
            *outEnd = a;
            return 0;
        }
        if (engine->lineCountPosition && engine->lineCountPosition <= s) {
            engine->lineCounter += static_cast<uint32_t>(GetLineAndColumnW(engine->lineCountPosition, s, nullptr) - 1);
            engine->lineCountPosition = s;
        }
        uint32_t status = 0;
        // Keywords are tested before names, so they cannot start an expression statement. break,
        // continue, case and default count as keywords only where the block has the matching list;
        // elsewhere they fall through to the expression statement, which is given p so that it
        // reads the statement from its first token.
        if (Is(s, a, "if")) status = CompileIf(engine, block, a, end, &p);
        else if (Is(s, a, "on")) status = CompileOn(engine, block, s, a, end, &p);
        else if (Is(s, a, "while")) status = CompileWhile(engine, block, a, end, &p);
        else if (Is(s, a, "do")) status = CompileDo(engine, block, a, end, &p);
        else if (Is(s, a, "for")) status = CompileFor(engine, block, a, end, &p);
        else if (Is(s, a, "return")) status = CompileReturn(engine, block, a, end, &p);
        else if (Is(s, a, "break") && block->breakList) status = CompileLoopJump(engine, block, block->breakList, a, end, &p);
        else if (Is(s, a, "continue") && block->continueList)
            status = CompileLoopJump(engine, block, block->continueList, a, end, &p);
        else if (Is(s, a, "switch")) status = CompileSwitchStatement(engine, block, a, end, &p);
        else if (Is(s, a, "case") && block->caseTail) status = CompileCaseLabel(engine, block, a, end, &p);
        else if (Is(s, a, "default") && block->caseTail) status = CompileDefaultLabel(engine, block, a, end, &p);
        else if (*s == u';') p = a;
        else if (IsNameStart(*s) || *s == u'&' || (*s == u':' && a < end && *a == u':'))
            status = CompileExpressionStatement(engine, block, STATEMENT_IN_BLOCK, p, end, &p);
        else
            status = ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, s, end);
        if (status) return status;
        if (single) {
            *outEnd = p;
            return 0;
        }
    }
}
