// Type names and structure literals.
//
// ResolveTypeName turns a type name into a type word: a built-in name ("variable" 0 ...
// "Structure" 14, exact case) gives its kind; any other name is looked up in the global name
// tree and a variable type or a native type gives its type id.  With `create`, a variable type
// without a constructor gets its constructor (a member method named like the type's last "::"
// part, entered into the type's members) and its initialiser (an unnamed member method), and a
// name not found becomes a new variable type known by name only (state 0), entered under the
// whole name.  Failures: TYPE_NAME_UNKNOWN (-1: not found without `create`, or no memory) and
// TYPE_NAME_NOT_A_TYPE (-2: the name belongs to something else).
//
// TranslateStructureLiteral rewrites a structure literal of the source ([...] or {...}) into
// structure notation text.  Keys ("label", "label"/n, integers, names) and values (TRUE/FALSE,
// numbers, dates D.., times T.., nested literals, strings, names) are written in the notation's
// own form; without a code block every element must be constant (names are copied as they
// stand, for the reader to resolve); with a code block, elements that are not constant are
// compiled by the context's expression compiler and written as slot references "@n": a single
// frame-slot operand by its slot, anything else (paths, `this`, `error`) through a temporary
// slot that an ASSIGN appended to the block fills.  Slot references therefore always name
// slots of the frame (or the null operand).
// Bounds: nested literals deeper than MAX_LITERAL_DEPTH, or than the thread's stack holds, are a
// compile error (30) rather than a deep recursion; the output grows as needed and is never written past its end.
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/resources.h"

#include <cstdint>
#include <string>

constexpr int32_t TYPE_NAME_UNKNOWN = -1;
constexpr int32_t TYPE_NAME_NOT_A_TYPE = -2;

int32_t ResolveTypeName(ScriptEngine* engine, const char16_t* name, bool create);

constexpr int MAX_LITERAL_DEPTH = 256;

// Compiles the expression at *position into `block` (stopping at a ',' or a closing bracket at
// its own nesting level, or at `end`), stores the operand words that name its value in
// *operand and moves *position behind it; 0 or a reported error code.
using CompileExpressionHook = uint32_t (*)(ScriptEngine* engine, CodeBlock* block, void* context,
                                          const char16_t** position, const char16_t* end,
                                          std::basic_string<uint32_t>* operand);

struct ExpressionContext {
    CompileExpressionHook compile; // the expression compiler
    void* data;                    // handed to it
    const CodeBlock* scope;        // the current block (where temporaries start)
};

// *position: in, where the literal may start (white space and comments are skipped); out, the
// opening bracket.  On success *outEnd is behind the closing bracket and *outText a new[]
// NUL-terminated notation text (the caller delete[]s it).  `block` may be null (constants);
// `context` is needed only with a block.
uint32_t TranslateStructureLiteral(ScriptEngine* engine, CodeBlock* block, const ExpressionContext* context,
                                   const char16_t** position, const char16_t* end, const char16_t** outEnd,
                                   char16_t** outText);
