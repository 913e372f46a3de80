// Expressions: the parser that reads an expression of the source into a chain of nodes and
// folds it into a tree, and the code generator that turns the tree into instruction words.
//
// CompileExpression reads operands and operators in source order into a flat chain of
// ExpressionNode records, then folds the chain by passes, tightest binding first: member
// selectors, prefix operators (a leading "- -" or "!!" pair at a position cancels), postfix
// operators, infix levels 0-10 (left-associative), the conditional operator and the
// assignments (both right-associative).  At the top level the single root is generated into the
// method's outermost code block (GenerateExpressionCode) and the tree is deleted; in chain mode
// (parenthesised sub-expressions, computed subscripts, call arguments inside expressions) the
// folded tree is left at the caller's link.
//
// Names resolve at parse time: `error`, `this` (unless the scope has noThis), `null`, then the
// variables of the scope and its parents (slots numbered from each block's firstSlot), then
// resources: a missing name creates a placeholder constant (kind 11) or, before "(", a
// placeholder script method (kind 15) that a later definition completes; a misspelt name thus
// compiles and fails when run.
//
// Bounds: sub-expressions nest at most MAX_EXPRESSION_NESTING deep and one top-level expression
// holds at most MAX_EXPRESSION_NODES nodes (SCRIPT_ILLEGAL_TOKEN beyond), so neither the parser,
// the folding nor the generator recurses without limit.  Every pass is iterative except the
// generator and the deletion of a tree, whose depth the node bound limits; the generator walks
// a chain of left operands that are infix nodes (a flat sum of many terms) in a loop.  The
// parser and the generator also stop where the thread's stack runs short (StackNearItsEnd), so a
// host's small thread gets the error, not an overflow: SCRIPT_ILLEGAL_TOKEN, whose text says
// that the source is nested too deeply to compile (ReportTooDeep), as at the nesting bound.
//
// Code generation: children first, results handed up as operand words; intermediate values go
// to temporaries (AllocateTemporary) which the rules of each node release as soon as they are
// free.  The exclusive-or operator `^^` has no instruction and is refused with
// SCRIPT_INCOMPLETE_OPERATOR.
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/resources.h"

#include <cstdint>
#include <string>

using OperandWords = std::basic_string<uint32_t>;

constexpr int MAX_EXPRESSION_NESTING = 200;
constexpr uint32_t MAX_EXPRESSION_NODES = 2000;
constexpr uint32_t NO_TARGET = 0xFFFFFFFFu;

// Operand codes of nodes besides the literal opcodes 37-49 and the selector opcodes.
enum ExpressionCode : uint32_t {
    EXPR_VARIABLE = 0,
    EXPR_STATIC_CALL = 1,
    EXPR_CALL_NAMED = 4,
    EXPR_CALL_NAMED_IN_CLASS = 7,
    EXPR_ASSIGN = 64,
    EXPR_AND = 83,
    EXPR_OR = 86,
    EXPR_XOR = 89,
    EXPR_PRE_INCREMENT = 92,
    EXPR_POST_INCREMENT = 93,
    EXPR_PRE_DECREMENT = 94,
    EXPR_POST_DECREMENT = 95,
    EXPR_NOT = 114,
    EXPR_INVERT = 116,
    EXPR_NEGATE = 118,
    EXPR_CONDITIONAL = 135,
    EXPR_COLON = 139,
};

struct PathStep {
    uint32_t kind; // STEP_INDEX, STEP_LABEL, STEP_KEY
    OperandWords words; // computed step: its generated operand
    union {
        int64_t index;
        const char16_t* label; // pooled UTF-16 text
    } value;
    struct ExpressionNode* tree; // computed step: the subscript (owned)
    PathStep* next;
};

struct ExpressionNode {
    uint8_t isVariable;
    uint8_t isMemberSelector;
    uint32_t code;
    union {
        uint64_t bits; // first, so that value-initialisation zeroes all 8 bytes
        bool boolean;
        int32_t int32;
        int64_t int64;
        double decimal;
        const void* text; // pooled literal
        struct {
            uint32_t inputs;
            uint32_t outputs;
        } counts;
    } value;
    uint32_t classType; // code 7: the class
    uint32_t baseWord;
    OperandWords words; // argument nodes: the generated operand; code 11 (a constructor call): the object
    PathStep* steps;
    ExpressionNode* arguments; // linked through next
    ExpressionNode* next;
    ExpressionNode* left;
    ExpressionNode* middle;
    ExpressionNode* right;
    const char16_t* position; // where the node's text begins (messages)
};

// Frees everything below the node (its steps, arguments, children and the rest of the chain
// after it) and, when `self`, the node.
void DeleteExpressionNode(ExpressionNode* node, bool self);

// Reads the expression at `position` (bounded by `end`).  Top level (chainLink null): generates
// it into `block` with `scope` naming the innermost block; *result (optional) receives the
// operand words of its value; mustBeDeclared demands a declared variable
// (SCRIPT_RESULT_NEEDS_VARIABLE).  Chain mode: leaves the folded tree at *chainLink and generates
// nothing.  *outEnd (optional): the first token after the expression.  Text that begins with no
// operand compiles to nothing.
uint32_t CompileExpression(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* result,
                           bool mustBeDeclared, const char16_t* position, const char16_t* end,
                           const char16_t** outEnd, ExpressionNode** chainLink);

// Generates `node` (see the rules in expression_code.cpp).  result may be null (value unused);
// firstInstruction (optional) asks a call by name for its form with a status branch and gets
// the address of its opcode word.  target is a frame word or NO_TARGET.
uint32_t GenerateExpressionCode(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* result,
                                uint32_t** firstInstruction, ExpressionNode* node, const char16_t* textStart,
                                const char16_t* textEnd, uint32_t target);

// Clears the temporaries named by the operand at `operand` (its base and the bases of nested
// operands) and returns the position after it.
const uint32_t* ReleaseOperandTemporaries(const CodeBlock* scope, CodeBlock* block, const uint32_t* operand);
// The same for the nested operands only.
void ReleaseSubOperandTemporaries(const CodeBlock* scope, CodeBlock* block, const uint32_t* operand);

// The argument list of a call at `position` (its "("): inputs, then after ":" outputs (which
// must be declared variables; an omitted one is the null operand).  Node mode (callNode given)
// parses the arguments into the node; word mode emits the call instruction (opcode 1, or 2
// when firstInstruction is asked for, 12/13 on the object when onObject, 11 on constructedTarget
// when one is given: a declared variable's constructor) for method `methodId`.
uint32_t CompileCallArguments(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, uint32_t methodId,
                              bool onObject, const char16_t* position, const char16_t* end, const char16_t** outEnd,
                              uint32_t** firstInstruction, ExpressionNode* callNode, int nesting = 0,
                              const OperandWords* constructedTarget = nullptr);

// The target at `position`: a base (`error`, `this`, `null` or a declared variable; with a null
// scope the base is `this` and the path starts directly with a member name) and its steps
// (".name", "[integer]", ["label"], "[expression]", whose code is emitted into `block`).
// *target receives the operand words, bit 30 set in the first; *outEnd is after the base or the
// last step (a "." before a selector is left to the caller).  Faults of the target are error -1.
uint32_t CompileAssignmentTarget(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* target,
                                 const char16_t* position, const char16_t* end, const char16_t** outEnd);

// Further "::" parts after the identifier [s, a): *name receives the whole name (parts joined
// by "::"), *lastSeparator the index of its last "::" (npos when there is none), *outEnd the
// position after it.  Error 30 at a "::" that is not followed by a name.
uint32_t ReadQualifiedName(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                           std::u16string* name, size_t* lastSeparator, const char16_t** outEnd);

// The resource that the constant name `name` stands for: with a namespace part, a member of the
// namespace (looked up in the global name tree, created when missing; SCRIPT_CONSTANT_REDEFINED at
// `at` when the name belongs to something else; a native type serves only with `nativeNamespace`);
// without, a member of the scope's type, or of the global name tree in a method of no type.  A
// missing name becomes a placeholder constant (kind 11).  The caller checks the kind.
uint32_t ResolveConstantName(ScriptEngine* engine, const CodeBlock* scope, const std::u16string& name,
                             size_t lastSeparator, bool nativeNamespace, const char16_t* at, const char16_t* end,
                             ScriptResource** out);

// The namespace (or type) named `name` in the global name tree, created there as a variable type
// when missing; a name that stands for anything else is SCRIPT_CONSTANT_REDEFINED at `at` (a native
// type serves only with `nativeAllowed`).
uint32_t FindNamespace(ScriptEngine* engine, const std::u16string& name, bool nativeAllowed, const char16_t* at,
                       const char16_t* end, DefinedVariableResource** out);

// Constant kinds that a name may stand for as a value (1-4 and 7-11).
bool IsConstantKind(uint32_t kind);

// The first token at p (white space and comments skipped): *start and *after; false at the end
// of the text.
bool NextExpressionToken(const char16_t* p, const char16_t* end, const char16_t** start, const char16_t** after);

// `=` and the compound assignments (each the compound form N + 1 of its operator's triple).
bool IsAssignmentOperator(uint32_t code);
