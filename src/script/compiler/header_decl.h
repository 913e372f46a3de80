// Native declarations from C++ headers: the struct, class, union, enum and typedef declarations
// of a ".h" / ".hpp" file become native types (NativeTypeResource) with the memory layout of
// their data members, methods whose signatures carry native type words, and constants.
//
// CompileHeader preprocesses the whole text (header_pre.h), then reads the top-level
// declarations: struct / class (with a body, or a forward declaration "struct X;"), enum (its
// enumerators become global constants; the ";" after it is accepted), typedef.  The first error
// ends the header; what was compiled before it stays.  Errors carry the source name and the
// line and column in the header file itself (positions in the preprocessed text are traced
// back through the preprocessor's anchors).
//
// Native type word: bits 0-25 the native code (NativeCode) or a native type's id, bit 27 a
// reference (& or &&), bits 28-29 the pointer depth (1 to 3), bit 30 const (with a pointer
// depth or a reference), bit 31 a parameter with a default.
//
// Layout (x86-64 System V, as g++ lays it out; LP64): char, bool and the 8-bit types 1 byte;
// short, char16_t 2; int, float, wchar_t and enumerations 4; long, long long, double and
// pointers 8; long double 16; every member at its natural alignment, a nested struct, class or
// union at its own; a class with a virtual method has its table pointer first (8 bytes); an
// empty type has size 1; the size is rounded up to the type's alignment.  Arrays with a literal
// element count are laid out as that many elements.  Bit-fields, base classes, arrays without
// a literal count and enumerator expressions are refused (SCRIPT_ILLEGAL_TOKEN).
//
// Members of the project's own headers that have no native meaning for a script are handled
// so: a `friend` declaration is passed over; a member declared "= delete" is read and dropped
// (it gets no signature); "= default" and a trailing const are accepted.  Operators are bound
// as methods named "operator" followed by the operator's characters ("operator=",
// "operator[]", "operator<<=").  Default values are kept: a native signature's code holds one
// DEFAULT_* instruction per input with a default (frame slot = input number) for the binding
// to run before it converts the arguments; NULL / nullptr defaults leave the input empty.
#pragma once

#include "script/compiler/resources.h"

#include <cstdint>

// Native type codes.
enum NativeCode : uint32_t {
    NATIVE_INT = 0,
    NATIVE_UINT = 1,
    NATIVE_INT32 = 2,
    NATIVE_UINT32 = 3,
    NATIVE_SHORT = 4,
    NATIVE_USHORT = 5,
    NATIVE_INT16 = 6,
    NATIVE_UINT16 = 7,
    NATIVE_LONG = 8,
    NATIVE_ULONG = 9,
    NATIVE_LONGLONG = 10,
    NATIVE_ULONGLONG = 11,
    NATIVE_FLOAT = 12,
    NATIVE_DOUBLE = 13,
    NATIVE_LONGDOUBLE = 14,
    NATIVE_CHAR = 15,
    NATIVE_UCHAR = 16,
    NATIVE_INT8 = 17,
    NATIVE_UINT8 = 18,
    NATIVE_WCHAR = 19,
    NATIVE_CHAR16 = 20,
    NATIVE_BOOL = 21,
    NATIVE_VOID = 22,
    NATIVE_CLASS = 23,
    NATIVE_STRUCT = 24,
    NATIVE_UNION = 25,
    NATIVE_ENUM = 26,
};

constexpr uint32_t NATIVE_WORD_CODE = 0x03FFFFFFu;
constexpr uint32_t NATIVE_WORD_REFERENCE = 0x08000000u;
constexpr uint32_t NATIVE_WORD_POINTER = 0x30000000u; // depth << 28
constexpr uint32_t NATIVE_WORD_CONST = 0x40000000u;
constexpr uint32_t NATIVE_WORD_DEFAULT = 0x80000000u;

// Nested struct, class and union bodies deeper than this are refused (SCRIPT_ILLEGAL_TOKEN).
constexpr int MAX_NATIVE_NESTING = 64;

// Compiles the header text [begin, end) (end readable, the text NUL-terminated or not) with
// the engine's current source name; 0 or the error already reported.
uint32_t CompileHeader(ScriptEngine* engine, const char16_t* begin, const char16_t* end);
