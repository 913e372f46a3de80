// Declarations: user-defined variable types and host methods.
//
// CompileVariableTypeDeclaration compiles "Name [extends Base] { members }" (the word
// `variable` already read) into a DefinedVariableResource entered in the global name tree under
// its full name ("Outer::Name" for a type declared inside another).  A type known by name only
// (state 0, made when a name was used as a type before its declaration) is completed in place,
// keeping its type id; a second declaration is SCRIPT_VARIABLE_REDEFINED, a name that stands for
// something else SCRIPT_CONSTANT_REDEFINED.  Members: constants ("constant N = value;", kinds 1, 2,
// 3, 4, 7, 8 and 10), methods, constructors, the destructor ("~Name"), nested types ("variable N {
// ... }") and member variables ("Type a, b;").  At the closing brace the type's initialiser gets
// its code (the base type's initialiser on `this`, then DECLARE for each typed member, followed for
// a member of a user-defined type by that type's constructor on the member), and a type without a
// written constructor gets the default one (CONSTRUCT_THIS, its initialiser, and the base
// constructor).
//
// Comments: the comment skipped just before a declaration's first token is pooled and kept on
// the resource; a "//" comment that follows a constant declaration belongs to that constant.
//
// AddHostMethod registers a method whose body is a function of the host: the text
// "[public] [static] [Namespace::]Name(parameters)" adds one signature (with the host function
// and no code) to a static method, in the namespace's members or the global name tree.  The
// namespace is looked up by name first, so registering into an existing namespace reuses its
// record.  A leading "public" keeps the parameter names; whether the signature is public comes
// from the caller.
//
// Both return 0 or an error already reported in the engine's error value; what was created
// before an error stays.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

// position is after the word `variable`; comment is where the comment before the declaration
// begins (as the scanner reports it) or null; namespaceName is the enclosing type's full name
// or null.  On success *outEnd is after the closing brace.
uint32_t CompileVariableTypeDeclaration(ScriptEngine* engine, bool isPublic, const char16_t* position,
                                        const char16_t* end, const char16_t** outEnd, const char16_t* comment,
                                        const char16_t* namespaceName);

// text is NUL-terminated; hostFunction is stored in the new signature.
uint32_t AddHostMethod(ScriptEngine* engine, bool isPublic, const char16_t* text, void* hostFunction);
