// Native binding: the methods that a header declared for a class of a native library, bound to
// the library's exports and called with the platform's C calling convention.
//
// Names: a member is looked up first under the name as the script wrote it (a function
// exported under its plain name), then under its Itanium C++ ABI name composed from the
// declaration (ComposeNativeName): "_ZN" + the class's and member's source names + "E" + the
// parameter types (builtin codes, "P" / "R" / "K", class, struct and enum names with their
// scopes, substitutions "S_", "S0_", ...); constructors try "C1" then "C2", destructors "D1"
// then "D2", and every method also its const form ("_ZNK"), since the declaration does not
// keep a trailing const.  A missing export is Windows error 127.
//
// Binding record (NativeBinding): made when a signature is bound and owned by the engine until
// it is destroyed; the signature's nativeFunction points to it (not to the code).  It holds the
// function's address, the call interface built once for the signature (libffi: `this` first,
// exact widths per type code, System V returns), and the handle registry key of the library
// value it was bound through.  The binding keeps its own reference on the module, so the code
// stays mapped while the record lives; a call is made only while the script's registry still
// holds that library entry: once the script released the library, the call fails with script
// SCRIPT_INVALID_PARAMETER "... is no longer loaded" (a later LinkSymbol through a new load binds
// it again).
//
// Calls (CallNativeMethod): arguments are converted by their parameter's type word (pointer
// depth, code, the value's kind), the `this` object and structures passed by pointer are built
// as native images from the value's labelled members (MarshalStructure) and copied back after
// the call (UnmarshalStructure); the two use one table of member widths, so what goes in comes
// back the same way.  Defaults declared in the header are applied to omitted arguments first.
// Classes passed by value are refused at bind time unless they are plain structures (members of
// builtin types only), which are described to libffi member by member.
//
// Threads: everything runs on the thread that runs the engine.
#pragma once

#include "platform/library.h"
#include "script/host/host_engine.h"

#include <cstdint>
#include <string>
#include <vector>

struct NativeBinding;

// The engine's records of bound signatures and held modules (freed by ReleaseNativeBindings).
struct NativeBindings {
    NativeBinding* first = nullptr;
    struct Module* modules = nullptr;
};

// Itanium names of a signature as it is declared in `className` (8-bit UTF-8, "::" joined),
// in lookup order: the plain and the const form (constructors C1 / C2, destructors D1 / D2),
// then, when a parameter is a reference, the same with rvalue references.  false when the
// signature names a type that cannot be written: then nothing can bind.
bool ComposeNativeNames(const ScriptEngine* engine, const MethodSignature* signature, const std::string& className,
                        const std::string& memberName, std::vector<std::string>* names);

// UTF-16 names of declarations as the 8-bit text of exported names.
std::string NativeNameUtf8(const char16_t* text);

// Binds one signature through the library value (an OS_HANDLE of a library module): 0, or the
// Windows error of the failed lookup (127 when no export matches) with the signature unbound.
// Not reported: the caller reports with the name.
uint32_t BindNativeMethod(HostEngine* engine, MethodSignature* signature, const TVariable* library,
                          const char* name);
// System::LinkSymbol after the handle check: the class part of `text` ("Class::member" or a
// plain name) names a native type, the member a method; every overload that is not bound (or
// whose library was released) is bound.  0, or the error reported with `text` (22 no native
// class, 23 no such method, 35 not a method, 40 nothing bound, or the Windows error).
uint32_t LinkNativeSymbol(HostEngine* engine, const TVariable* library, const char16_t* text);

// The interpreter's call of a bound signature (the engine's nativeCall hook).
uint32_t CallNativeMethod(ScriptRuntime* engine, TVariable* self, TVariable* result, TVariable* frame,
                          const MethodSignature* signature, TVariable** arguments, uint32_t count);

// The native image of a structure value of type `type` in `image` (type->size bytes, zeroed
// first): each member found by label is written at its offset with its width.
void MarshalStructure(const ScriptEngine* engine, const NativeTypeResource* type, const TVariable* structure,
                      uint8_t* image);
// Copies each member of the image into the structure's element of that label (created when
// missing).  0 or 8.
uint32_t UnmarshalStructure(ScriptRuntime* engine, const NativeTypeResource* type, TVariable* structure,
                            const uint8_t* image);

// Installs the call hook; ReleaseNativeBindings frees the records and drops the module
// references (engine destruction, after every handle is closed).
void InstallNativeCalls(HostEngine* engine);
void ReleaseNativeBindings(HostEngine* engine);
