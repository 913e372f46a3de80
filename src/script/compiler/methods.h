// Method definitions: a definition of the language becomes one overload (MethodSignature) of a
// MethodResource with its own code.
//
// CompileMethod resolves the method's name (a global method, a member or static method of a
// type, its constructor or its destructor), reads the parameter list with
// ParseMethodSignature, adds a constructor's preamble, compiles the body and stores the joined
// code in the signature.  ParseMethodSignature also serves the registration of host methods.
//
// Frame slots: inputs take slots 0, 1, ... in order, outputs the following ones; the parameter
// names are the first variable names of the method's outermost block, a name's position in
// that list being its slot.  An output that repeats an input's name is an in-out parameter: it
// shares the input's slot, which becomes the highest given so far (the parameters above the
// input's old slot move down by one and the input's name moves to the end of the list), so
// that at run time the outputs lie in slots plainInputCount, plainInputCount + 1, ... in output
// order.  The signature then keeps the inputs' slots (inputSlots) and flag 0x100.
//
// Defaults: an input written "= value" is optional (bit 31 of its type word); unless the value
// is `null`, the method's code begins with its default assignment (opcodes 51-62: slot and
// value words), in input order.
//
// Overloads: a new signature clashes with an existing one when their input types agree at every
// common position (type words compared without their top four bits, so that neither the
// optional mark nor the by-reference mark tells overloads apart) and the longer list's extra
// inputs all have defaults.  The first clash in list order decides: a public definition
// replaces that overload in place (its node and place in the list stay, so pointers to it stay
// valid), any other definition is error 3.  Without a clash the signature is appended.
//
// Constructor preamble (a constructor of a type): 142 with the type id; with a base type, the
// base constructor call (12 on `this`: without arguments, or with those of a clause
// "calls BaseName(...)"; "calls explicit" omits it); with an initialiser, 11 on `this`.
//
// Every function returns 0 or an error already reported in the engine's error value; a failed
// definition leaves its half-filled signature in the list.  The method's code blocks are freed
// on every way out.
#pragma once

#include "script/compiler/code_block.h"
#include "script/compiler/resources.h"

#include <cstdint>

// position is at the method's name (white space and comments may precede it; a destructor's
// name may be written with its "~"); comment is where the comment before the definition begins
// (as the scanner reports it) or null; keepNames keeps the input names in the signature.  On
// success *outEnd is after the body's closing brace.
uint32_t CompileMethod(ScriptEngine* engine, DefinedVariableResource* type, bool isPublic, bool isStatic,
                       bool constructor, bool destructor, bool keepNames, const char16_t* position, const char16_t* end,
                       const char16_t** outEnd, const char16_t* comment);

// Reads "( inputs [: outputs] )" from position (white space allowed) into a signature of
// `method` (new, or a public overload it replaces), declares the parameters in `outermost` and
// emits the default assignments there.  *outEnd is after the ")".
uint32_t ParseMethodSignature(ScriptEngine* engine, MethodResource* method, CodeBlock* outermost, bool keepNames,
                              bool isPublic, const char16_t* position, const char16_t* end, const char16_t** outEnd,
                              MethodSignature** outSignature);

// The comment that begins at `comment` ("//" to the end of its line, without the line end, or
// "/*" through "*/", bounded by end), pooled in the engine's comment pool; null when there is
// no comment or memory ran out (*failed then true).
const char16_t* PoolSourceComment(ScriptEngine* engine, const char16_t* comment, const char16_t* end, bool* failed);

// A literal that is kept in the engine's pools, at the token [s, a): L"..." or u"..." (UTF-16,
// kind CONSTANT_WSTRING), "..." (8-bit, CONSTANT_ASTRING) or a structure literal "{" (and "["
// when `lists`; CONSTANT_STRUCTURE, held as structure notation).  *pooled is the pool's text,
// *outEnd after the literal.
bool IsPooledLiteralStart(const char16_t* s, const char16_t* a, bool lists);
uint32_t ReadPooledLiteral(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                           const char16_t** outEnd, uint32_t* kind, const void** pooled);
