// Statements of a method body: the statement loop, the control statements (if, on, while, do,
// for, switch, return, break, continue) and expression statements with local declarations.
//
// CompileStatements compiles statements into the outermost block of the method (found by
// following parent links from the current block): with `single` exactly one statement, else
// statements up to and including the block's closing "}".  Before each statement the
// temporaries are all freed and the engine's line counter is brought up to the statement's
// first token (CR LF and LF CR count as one line end, as in error positions).  Statements are
// recognised by their whole first token, case-sensitively; `break` is a keyword only inside a
// loop or switch, `continue` only inside a loop, `case` and `default` only directly in a switch
// body and only until its `default` (otherwise each is the name of an expression statement).
// Identifiers are ASCII: any other character where a statement starts is SCRIPT_ILLEGAL_TOKEN.
//
// Loops own their break and continue lists (in the loop's block) and resolve them once their
// targets are known; the displacement words they patch live in chunks of the outermost block,
// which stay in place until the method's code is joined.
//
// Bound: bodies nest at most MAX_STATEMENT_NESTING blocks deep, and no deeper than the thread's
// stack holds (SCRIPT_ILLEGAL_TOKEN beyond both), so that the recursion through nested statements
// stays bounded.
//
// `on (call) body [else body]` makes one call with a status branch: the main body runs after
// a successful call, the else body after a failed one (whose failure is cleared); each `!`
// before the call swaps the two cases.
//
// Every compiler returns 0 or an error already reported in the engine's error value; the first
// error ends the compilation and nested blocks are freed on every way out.
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/resources.h"

#include <cstdint>

constexpr int MAX_STATEMENT_NESTING = 400; // nested blocks (each if / loop opens one or two)

// Statement modes of CompileExpressionStatement.
enum StatementMode : int {
    STATEMENT_IN_BLOCK = 0,  // declarations allowed, ";" required and consumed
    STATEMENT_INITIALIZER = 1, // declarations allowed, no ";"
    STATEMENT_PLAIN = 2,     // no declarations, no ";"
};

uint32_t CompileStatements(ScriptEngine* engine, CodeBlock* block, bool single, const char16_t* position,
                           const char16_t* end, const char16_t** outEnd);

uint32_t CompileExpressionStatement(ScriptEngine* engine, CodeBlock* block, int mode, const char16_t* position,
                                    const char16_t* end, const char16_t** outEnd);

// switch ( value ) { labels and statements }, from after the keyword: the bodies first, then the
// value and the dispatch (30) that jumps to the first matching label; `break` leaves the switch,
// `continue` belongs to the enclosing loop.
uint32_t CompileSwitchStatement(ScriptEngine* engine, CodeBlock* block, const char16_t* position,
                                const char16_t* end, const char16_t** outEnd);

// The constant of a `case` label and its ":", from after the keyword: a new CaseEntry (kind and
// value; the caller sets its position) is stored at *caseSlot.  Literals are pooled; a name
// must be a constant (a variable, `error` or `this` is SCRIPT_ILLEGAL_TOKEN; a non-constant is
// error -1).
uint32_t ParseCaseValue(ScriptEngine* engine, CodeBlock* outermost, CodeBlock* block, const char16_t* position,
                        const char16_t* end, const char16_t** outEnd, CaseEntry** caseSlot);

// Starts the line counter of a method body at `bodyStart` (the character after its "{").
void StartLineCount(ScriptEngine* engine, const char16_t* bodyStart);
