// Script resources: what a compiled script is made of, and the parts of the engine object that
// the compiler keeps them in.
//
// A compiled script is the set of resources that its engine object owns:
//  - methods (MethodResource, one MethodSignature per overload holding its code) and named
//    constants (ConstantResource), keyed by resource id in the resource tree;
//  - variable types and namespaces (DefinedVariableResource) and native types declared by
//    headers (NativeTypeResource), keyed by type id in the type tree.
// Names reach resources through name trees of NamedResource nodes: the global name tree
// (namespaces, top-level types under their full "A::B" names, global methods and constants) and
// each type's members tree.  Name trees own only their nodes; resources own no names (a
// resource's name is an interned text of the engine's label dictionary).
//
// Ids: resource ids come from the resource counter (1 first, one per method or constant, never
// reused); type ids are (n + 1) x 64 + 14 with n the 16-bit type counter before it counts up
// (78, 142, 206, ...), so the low 6 bits of a type id read STRUCTURE and bits 6-21 hold the
// type's number: a type word w names a user-defined type exactly when (w & TYPE_NUMBER_MASK) != 0.
// The 65535th type would need a number that no longer fits in those bits and is refused.
//
// States: a type or constant met by name before its declaration has state 0 (types) or kind
// CONSTANT_BY_USE (constants); the declaration completes it in place, keeping its id.  Every
// resource lives until the engine object is destroyed (ScriptEngine's destructor deletes all
// trees; their order does not matter since no tree owns another's nodes).
//
// Every class here has one virtual operation, its deleting destructor.  The New... functions
// report allocation failures as Windows error 8 in the engine's error value and return 8 (no
// node is left half-built); AddName and NewMethodSignature return 8 for their caller to report.
#pragma once

#include "script/value/engine_values.h"
#include "shared/avl.h"

#include <atomic>
#include <cstdint>

// Kind words of ScriptResource.
enum ResourceKindWord : uint32_t {
    CONSTANT_BOOLEAN = 1,
    CONSTANT_INT32 = 2,
    CONSTANT_INT64 = 3,
    CONSTANT_DECIMAL = 4,
    CONSTANT_ASTRING = 7,
    CONSTANT_WSTRING = 8,
    CONSTANT_BSTRING = 9,
    CONSTANT_STRUCTURE = 10,
    CONSTANT_BY_USE = 11,
    RESOURCE_VARIABLE_TYPE = 12,
    RESOURCE_MEMBER_METHOD = 14,
    RESOURCE_STATIC_METHOD = 15,
    RESOURCE_LIBRARY_METHOD = 16,
    RESOURCE_NATIVE_TYPE = 17,
};

constexpr uint32_t FIRST_RESOURCE_ID = 1;
constexpr uint32_t TYPE_ID_KIND = 14;            // STRUCTURE, the low 6 bits of every type id
constexpr uint32_t TYPE_NUMBER_MASK = 0x3FFFC0u; // bits 6-21 of a type word
constexpr uint32_t FIRST_TYPE_ID = 78;

// States of variable types and constants (bit 0 = public); native types use 1 for a class or
// struct body compiled and 2 for a union body.
enum ResourceState : uint32_t {
    STATE_BY_NAME = 0,
    STATE_PUBLIC = 1,
    STATE_NOT_PUBLIC = 2,
};

// Namespace flags of the engine object.
constexpr uint32_t NAMESPACE_SYSTEM = 1;
constexpr uint32_t NAMESPACE_WENDAL = 2;
constexpr uint32_t NAMESPACE_MATH = 4;
constexpr uint32_t NAMESPACE_CRYPT = 8;

inline bool IsUserTypeWord(uint32_t typeWord) {
    return (typeWord & TYPE_NUMBER_MASK) != 0;
}

class ScriptResource : public UInt32AVLTree {
public:
    ScriptResource(UInt32AVLTree** root, uint32_t id, uint32_t kindWord);
    ~ScriptResource() override = default;

    uint32_t Id() const { return key; }

    const char16_t* name;    // interned label text, not owned; null for unnamed methods
    const char16_t* comment; // comment pool text or null
    uint32_t kind;           // ResourceKindWord
    uint32_t state;          // ResourceState
};

class ConstantResource : public ScriptResource {
public:
    ConstantResource(UInt32AVLTree** root, uint32_t id);

    union {
        bool boolean;
        int32_t int32;
        int64_t int64;
        double decimal;
        const void* text; // a literal pool entry (kinds 7, 8, 9, 10)
        uint64_t bits;
    } value;
    uint32_t ownerId;                // type id of the owning type or namespace; 0 for a global
    const char16_t* constantComment; // comment pool text or null
};

// One data member of a native type's layout (filled by the native header compiler), in
// declaration order.
struct NativeMember {
    NativeMember* next;
    const char16_t* name; // the wide literal pool's copy (not owned)
    uint32_t offset;      // bytes from the start of the instance
    uint32_t size;        // bytes (an array: all its elements)
    uint32_t typeWord;    // native type word (code or type id, pointer depth, const)
    uint32_t typeId;      // the member's class, struct, union or enum type, else 0
};

class DefinedVariableResource : public ScriptResource {
public:
    DefinedVariableResource(UInt32AVLTree** root, uint32_t id);
    ~DefinedVariableResource() override; // deletes the members tree (its nodes only)

    uint32_t constructorId;
    uint32_t initializerId;
    uint32_t baseTypeId;
    uint32_t destructorId;
    WStrAVLTree* members; // NamedResource nodes by simple name

protected:
    DefinedVariableResource(UInt32AVLTree** root, uint32_t id, uint32_t kindWord);
};

class NativeTypeResource : public DefinedVariableResource {
public:
    NativeTypeResource(UInt32AVLTree** root, uint32_t id);
    ~NativeTypeResource() override; // frees the member list

    NativeMember* memberList; // owned
    int32_t nativeTypeCode; // 23 class, 24 struct, 25 union, 26 enum, or the aliased type's code
    uint32_t size;          // bytes of an instance (0 until a body is compiled; never for enums)
    uint32_t alignment;     // the instance's alignment in bytes (0 until a body is compiled)
    uint32_t relatedTypeId; // a typedef of a struct: the struct's type id
};

// Signature flags.
enum SignatureFlag : uint32_t {
    SIGNATURE_PUBLIC = 1,
    SIGNATURE_NOT_PUBLIC = 2,
    SIGNATURE_STATIC = 8,
    SIGNATURE_VIRTUAL = 0x10,
    SIGNATURE_CONSTRUCTOR = 0x20,
    SIGNATURE_DESTRUCTOR = 0x40,
    SIGNATURE_IN_OUT = 0x100,
};
// Bits of an input type word besides the type.
constexpr uint32_t PARAMETER_BY_REFERENCE = 0x40000000u;
constexpr uint32_t PARAMETER_OPTIONAL = 0x80000000u;

// The interpreter's decoded form of a signature's code (made when the code first runs), opaque
// here: the runtime that makes one stores beside it the function that frees it.
struct DecodedCode;
using DecodedCodeDeleter = void (*)(DecodedCode* decoded);

// One overload of a method.  The five arrays are owned (new[]); comment belongs to the pool.
// `decoded` is owned too and belongs to `code` as it is: whoever replaces or changes the code
// frees it through `freeDecoded` (ClearMethodSignature does), which is set whenever `decoded` is.
struct MethodSignature {
    uint32_t* inputTypes;
    uint32_t* inputSlots;
    uint32_t* outputTypes;
    uint32_t* code;
    uint16_t inputCount;
    uint16_t outputCount;
    uint16_t plainInputCount;
    uint32_t frameSize;
    uint32_t ownerTypeId;
    uint32_t flags; // SignatureFlag
    char16_t* parameterNames;
    const char16_t* comment;
    uint64_t codeCount;
    void* nativeFunction;
    void* hostCallback;
    MethodSignature* next;
    mutable DecodedCode* decoded;
    mutable DecodedCodeDeleter freeDecoded;
};

class MethodResource : public ScriptResource {
public:
    MethodResource(UInt32AVLTree** root, uint32_t id);
    ~MethodResource() override; // frees every signature with its arrays

    MethodSignature* signatures;
    uint32_t ownerId; // type id of the holder; 0 for a global method
};

class NamedResource : public WStrAVLTree {
public:
    // Links a node keyed by `name` (an interned text the node does not own).
    NamedResource(WStrAVLTree** root, const char16_t* name, ScriptResource* resource);
    ~NamedResource() override; // leaves the key and the resource alone

    ScriptResource* resource;
};

class CppDefined : public WStrAVLTree {
public:
    // Takes ownership of the name (new[]).
    CppDefined(WStrAVLTree** root, char16_t* name);
    ~CppDefined() override; // frees the value text; the base frees the name

    char16_t* value; // owned; null when the macro has no text
    int32_t integer;
    uint8_t hasValue;
};

// The parts of the engine object that the compiler reads and writes.  CWendal keeps them
// together with the value regime's parts (EngineContext: label dictionary, scratch text,
// error value).
// An entry of the engine's parameter list.  The host adds entries at the head (the most recent
// is found first); the source loader appends its compile queue (id PARAMETER_SOURCE_FILE) at
// the tail.  Queue entries carry two version words (a.b.c.d packed as 16-bit numbers, a
// highest): the highest version an #include asked of the file (0: none) and the version the
// file declared (0: not compiled yet, 1: compiled without a #version).
struct EngineParameter {
    EngineParameter* next;
    uint32_t id;
    char16_t* text; // owned; null when the entry holds none
    char16_t* folder; // owned; queue entries from an #include: the includer's folder ("" for none)
    char16_t* resolved; // owned; LIBRARY_LOCATION entries: the file's canonical path when given
    int64_t integer;
    uint64_t requestedVersion;
    uint64_t declaredVersion;
};

struct ScriptEngine;
// Registers a built-in namespace when `word` (the first part of a qualified name) names one that
// is not registered yet; 0 (also for any other word) or an error already reported.
using NamespaceImport = uint32_t (*)(ScriptEngine* engine, const char16_t* word);

struct ScriptEngine : EngineContext {
    ScriptEngine();
    ~ScriptEngine();

    UInt32AVLTree* resources; // methods and constants by resource id
    UInt32AVLTree* types;     // variable types, namespaces and native types by type id
    WStrAVLTree* names;       // global name tree
    WStrAVLTree* macros;      // CppDefined
    AStrAVLTree* literalsA;   // 8-bit literal pool
    WStrAVLTree* literalsW;   // UTF-16 literal pool (also label texts of path steps)
    BStrAVLTree* literalsB;   // byte-string literal pool
    WStrAVLTree* comments;    // comment pool
    int32_t resourceCounter;  // next resource id (starts at 1)
    uint16_t typeCounter;     // types made so far
    uint32_t namespaceFlags;

    // The source being compiled: its name (quoted in messages) and the start of its text, from
    // which lines and characters are counted.
    const char16_t* sourceName;
    const char16_t* sourceStart;
    // The line of the statement being compiled (0 = the first line of a method body), written
    // into call instructions for the run-time trace.
    uint32_t lineCounter;
    const char16_t* lineCountPosition; // where the line counter was last brought up to date
    const char16_t* declarationStart;  // the first token of the top-level declaration being compiled
    EngineParameter* parameters;       // the parameter list, owned
    const char16_t* sourceFolder;      // folder of the file being compiled (null for a text)
    NamespaceImport importNamespace;   // null: no built-in namespaces (the host installs it)
    // Overloads replaced while code may still run them: kept whole (arrays and code) until
    // ReleaseRetiredSignatures, which the host calls when no run is active.
    MethodSignature* retiredSignatures;
};

// Creation.  Each returns 0 or 8 (reported) and leaves *out null on failure.  Names are interned (a null
// name makes an unnamed resource); types and methods are not entered into any name tree.
uint32_t NewMethodResource(ScriptEngine* engine, const char16_t* name, uint32_t kindWord, uint32_t ownerId,
                           MethodResource** out);
uint32_t NewConstantResource(ScriptEngine* engine, const char16_t* name, uint32_t ownerId, ConstantResource** out);
uint32_t NewVariableType(ScriptEngine* engine, const char16_t* name, DefinedVariableResource** out);
uint32_t NewNativeType(ScriptEngine* engine, const char16_t* name, NativeTypeResource** out);
// Counts every change of any method's overload list (a signature added, cleared or retired),
// so that what was chosen from the lists before can be told stale (the counter itself is
// changed only by the functions below).
extern std::atomic<uint32_t> g_signatureRevision;
inline uint32_t SignatureRevision() {
    return g_signatureRevision.load(std::memory_order_relaxed);
}
// A new signature appended to the method's list, all fields zero.
uint32_t NewMethodSignature(MethodResource* method, MethodSignature** out);
// Frees the signature's arrays and zeroes it, keeping its place in the list (its next link).
void ClearMethodSignature(MethodSignature* signature);
// Replaces `old` (an overload of `method`) by a new empty node at the same place in the list and
// keeps `old` whole among the engine's retired signatures, so that a run executing its code or
// holding it as its chosen overload is not disturbed.  0 or 8 (nothing changed).
uint32_t RetireMethodSignature(ScriptEngine* engine, MethodResource* method, MethodSignature* old,
                               MethodSignature** replacement);
// Frees the retired signatures (no run may be using them).
void ReleaseRetiredSignatures(ScriptEngine* engine);
// Enters `resource` into a name tree under `name`, which must be an interned text that lives
// as long as the tree (normally resource->name).
uint32_t AddName(WStrAVLTree** tree, const char16_t* name, ScriptResource* resource);

ScriptResource* FindName(WStrAVLTree* tree, const char16_t* name);
ScriptResource* FindResource(const ScriptEngine* engine, uint32_t id);
DefinedVariableResource* FindType(const ScriptEngine* engine, uint32_t typeId);
// Variable types and native types both stand as types (kinds 12 and 17).
bool IsTypeResource(const ScriptResource* resource);

// Literal pools: the pool's copy of the literal (equal literals share one entry); null when
// memory ran out.  A byte string begins with its uint32 total length (counting those 4 bytes).
const char* PoolAStringLiteral(ScriptEngine* engine, const char* text);
const char16_t* PoolWStringLiteral(ScriptEngine* engine, const char16_t* text);
const uint8_t* PoolBStringLiteral(ScriptEngine* engine, const uint8_t* block);
const char16_t* PoolComment(ScriptEngine* engine, const char16_t* text);
