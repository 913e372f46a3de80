// The engine regime of script values: the parts of a CWendal object that value operations use
// (EngineContext), its registries, and the operations through which the interpreter copies,
// moves, releases and erases values while keeping the registries balanced.
//
// Registries (one thread at a time, like the engine object that owns them):
//  - handle registry: ResourceHandle nodes keyed by an opaque 64-bit handle handed out from a
//    counter (never a descriptor number, which the system reuses at once); the node holds the
//    system handle and its kind, and the count of values holding it.  The last ReleaseVariable
//    closes the system handle by kind and deletes the node.
//  - instance registry: ResourceHandle nodes of kind 0 keyed by instance identifier, counting
//    the values of one script-class instance; the last release runs the class's destructors
//    (through callScriptDestructor, which the interpreter installs) with the elements present.
//  - label dictionary (labels.h): interned element labels; engine copies intern, releases drop.
//
// Balance: for every value built by these operations, ReleaseVariable (or ReleaseElementTree)
// gives back exactly what CopyVariable, CloneElementTree and CopyElementTree took.  Host-regime
// members (wendal.h) touch no registry: a value that may hold engine parts is released here
// before host code replaces or destroys it.
//
// Results are 0, 8 (memory) or the first error of a script destructor.
#pragma once

#include "script/value/labels.h"
#include "script/value/value.h"
#include "shared/avl.h"

#include <cstdint>

// Handle kinds.
enum ResourceKind : int32_t {
    RESOURCE_INSTANCE = 0,
    RESOURCE_KERNEL_HANDLE = 1,
    RESOURCE_LIBRARY = 2,
    RESOURCE_SOCKET = 3,
    RESOURCE_TLS_SOCKET = 4,
    RESOURCE_CRYPT_KEY = 5,
};

class ResourceHandle : public Int64AVLTree {
public:
    ResourceHandle(Int64AVLTree** root, int64_t key, int32_t kind, void* system);
    ~ResourceHandle() override;

    int32_t count; // values holding the handle or instance; 1 when created
    int32_t kind;  // ResourceKind
    void* system;  // the system handle (kinds 1 to 5); null for an instance
};

struct EngineContext;
// Runs the destructors of a script-class value (elements still present); with `report` the
// first failure is returned, without it failures are ignored.
using ScriptDestructorCall = uint32_t (*)(EngineContext* engine, TVariable* value, uint32_t type, bool report);
// A named constant as the notation reader sees it: kind 1 Boolean, 2 32-bit and 3 64-bit integer
// (integer), 4 double (decimal), 7 8-bit text (text, NUL-terminated), 8 UTF-16 text (wideText,
// permanent as long as the engine); other kinds carry nothing readable.
struct NamedConstant {
    uint32_t kind;
    int64_t integer;
    double decimal;
    const char* text;
    const char16_t* wideText;
};
// Looks a (possibly "::"-qualified) name up among the engine's constants; false when the name
// names no constant.
using NamedConstantLookup = bool (*)(EngineContext* engine, const char16_t* name, NamedConstant* out);

struct EngineContext {
    EngineContext();
    ~EngineContext();
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    Int64AVLTree* handles;     // handle registry
    Int64AVLTree* instances;   // instance registry
    int64_t handleCounter;     // the last opaque handle handed out
    uint32_t instanceCounter;  // the last instance identifier handed out
    WStrAVLTree* labels;       // label dictionary
    char16_t* scratchText;     // UTF-16 scratch buffer, null until first used
    int64_t scratchCapacity;   // in characters
    TVariable lastError;       // ERROR_MSG of the last failure
    ScriptDestructorCall callScriptDestructor; // null: no script destructors to run
    NamedConstantLookup findConstant;          // null: no constants (the compiler installs it)
};

// Registers a system handle with count 1 and makes `out` an OS_HANDLE holding its opaque handle
// (out must hold nothing that needs releasing).  0 or 8.
uint32_t RegisterHandle(EngineContext* engine, int32_t kind, void* system, TVariable* out);
// The registry node behind an OS_HANDLE value; null when it holds no registered handle.
ResourceHandle* FindHandle(EngineContext* engine, const TVariable* value);
// Creates an instance record with count 1 for a script-class value and stores its identifier in
// value->instanceId.  0 or 8.
uint32_t RegisterInstance(EngineContext* engine, TVariable* value);

uint32_t CopyVariable(EngineContext* engine, TVariable* destination, const TVariable* source);
uint32_t CloneElementTree(EngineContext* engine, TVariable* destination, const TVariable* node, bool owned);
uint32_t CopyElementTree(EngineContext* engine, TVariable* destination, const TVariable* root);
uint32_t MoveVariable(EngineContext* engine, TVariable* destination, TVariable* source);
uint32_t OwnElementLabels(EngineContext* engine, TVariable* root);
uint32_t ReleaseVariable(EngineContext* engine, TVariable* value, bool report);
uint32_t ReleaseElementTree(EngineContext* engine, TVariable* root, bool report);
// Erasures of the interpreter; `count` (may be null) grows by the number erased.
uint32_t EraseElementByLabel(EngineContext* engine, TVariable* structure, const char16_t* from, const char16_t* to,
                             int64_t* count);
// Indexes come from the interpreter as unsigned 32-bit numbers: 4294967295 is the last element.
uint32_t EraseElementsByIndexRange(EngineContext* engine, TVariable* structure, int64_t from, int64_t to,
                                   int64_t* count);

// Closes a system handle by the node's kind (the last reference went).
void CloseResourceHandle(ResourceHandle* node);
