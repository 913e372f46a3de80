// The built-in value methods that every script value understands when called by name
// (Boolean, AString, ..., SetStructure, ToString), chosen by name, argument count and result
// count.
//
// Contract:
//  - BuiltInValueMethod returns false when no method has that name and those counts; nothing
//    was done then and ip is untouched.  Otherwise the method ran: its failure (reported into
//    the engine's error value) is in a.status, and ip is behind the last result operand.
//  - Result operands are resolved in write form and cleared (destructors run) before they
//    receive a value.  A result that holds the target or an argument inside it is emptied
//    without freeing them until the method is done, and arguments that lie inside a target the
//    method changes are copied first, so that no method reads a value it freed.
//  - POINTER values: without library binding granted by the host (ScriptRuntime::
//    libraryBinding), the methods that would read or write the memory behind a pointer (Copy,
//    SetBinary, Substring, Position, AString/WString of a pointer) and Cast to POINTER fail
//    with SCRIPT_PERMISSION_REFUSED naming the method; nothing is read or written.
#pragma once

#include "script/runtime/activation.h"

namespace runtime {

bool BuiltInValueMethod(Activation& a, TVariable* target, const char16_t* name, TVariable** arguments,
                        uint32_t argumentCount, uint32_t resultCount);

// SCRIPT_PERMISSION_REFUSED "Invalid permission to access ..." for a use of a POINTER without
// library binding; false when the use is allowed.
bool RefusePointer(Activation& a, const char16_t* what);

} // namespace runtime
