// Script resources: construction, teardown, ids, name trees and literal pools.
#include "script/compiler/resources.h"

#include "script/compiler/report.h"
#include "script/value/labels.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace {

template <class C> size_t Units(const C* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Copies units characters and adds the terminator. The caller owns the new[] block; null means
// that memory ran out.
template <class C> C* CopyText(const C* text, size_t units) {
    C* copy = new (std::nothrow) C[units + 1];
    if (!copy) return nullptr;
    std::memcpy(copy, text, units * sizeof(C));
    copy[units] = 0;
    return copy;
}

// The interned name, or null (and *failed) when memory ran out.
const char16_t* InternName(ScriptEngine* engine, const char16_t* name, bool* failed) {
    // A null name is allowed and leaves *failed untouched, so callers must set it to false first
    // and test it rather than the returned pointer.
    if (!name) return nullptr;
    const char16_t* interned = InternLabel(&engine->labels, name);
    *failed = interned == nullptr;
    return interned;
}

void FreeSignature(MethodSignature* s) {
    ClearMethodSignature(s);
    delete s;
}

// Equal texts share one stored copy, so pooling the same text twice returns the same pointer. The
// pool owns that copy, and callers must not free it.
template <class Tree, class C> const C* PoolText(Tree** pool, const C* text) {
    if (Tree* found = Tree::Find(*pool, text)) return found->key;
    C* copy = CopyText(text, Units(text));
    if (!copy) return nullptr;
    Tree* node = new (std::nothrow) Tree(pool, copy);
    if (!node) {
        // No node took over the copy, so it has to be freed here.
        delete[] copy;
        return nullptr;
    }
    return node->key;
}

} // namespace

ScriptResource::ScriptResource(UInt32AVLTree** root, uint32_t id, uint32_t kindWord)
    : UInt32AVLTree(root, id), name(nullptr), comment(nullptr), kind(kindWord), state(STATE_BY_NAME) {}

ConstantResource::ConstantResource(UInt32AVLTree** root, uint32_t id)
    : ScriptResource(root, id, CONSTANT_BY_USE), ownerId(0), constantComment(nullptr) {
    // Gives the value a defined content until a real constant is stored; the kind stays
    // CONSTANT_BY_USE until then.
    value.bits = 0;
}

DefinedVariableResource::DefinedVariableResource(UInt32AVLTree** root, uint32_t id)
    : DefinedVariableResource(root, id, RESOURCE_VARIABLE_TYPE) {}

// Lets a derived type pass its own kind word, which IsTypeResource later reads to decide whether a
// cast to this class is valid.
DefinedVariableResource::DefinedVariableResource(UInt32AVLTree** root, uint32_t id, uint32_t kindWord)
    : ScriptResource(root, id, kindWord), constructorId(0), initializerId(0), baseTypeId(0), destructorId(0),
      members(nullptr) {}

DefinedVariableResource::~DefinedVariableResource() {
    // This frees the name nodes only. A NamedResource merely points at its resource, and its
    // destructor does not delete it.
    WStrAVLTree::DeleteTree(members);
}

NativeTypeResource::NativeTypeResource(UInt32AVLTree** root, uint32_t id)
    : DefinedVariableResource(root, id, RESOURCE_NATIVE_TYPE), memberList(nullptr), nativeTypeCode(0), size(0),
      alignment(0), relatedTypeId(0) {}

NativeTypeResource::~NativeTypeResource() {
    while (NativeMember* m = memberList) {
        // The head moves on before the delete, since m->next cannot be read afterwards.
        memberList = m->next;
        delete m;
    }
}

MethodResource::MethodResource(UInt32AVLTree** root, uint32_t id)
    : ScriptResource(root, id, RESOURCE_MEMBER_METHOD), signatures(nullptr), ownerId(0) {}

MethodResource::~MethodResource() {
    while (MethodSignature* s = signatures) {
        signatures = s->next;
        FreeSignature(s);
    }
}

// The name is kept by pointer, not copied, so it must be an interned one that outlives the node.
// The cast only satisfies the base class's key type.
NamedResource::NamedResource(WStrAVLTree** root, const char16_t* name, ScriptResource* named)
    : WStrAVLTree(root, const_cast<char16_t*>(name)), resource(named) {}

NamedResource::~NamedResource() {
    key = nullptr; // the interned name belongs to the label dictionary
}

CppDefined::CppDefined(WStrAVLTree** root, char16_t* name)
    : WStrAVLTree(root, name), value(nullptr), integer(0), hasValue(0) {}

CppDefined::~CppDefined() {
    delete[] value;
}

namespace {

// The notation reader's view of the constants: a simple name in the global name tree, or
// "Type::...::Name" through the members of the type named by everything before the last "::".
bool FindNotationConstant(EngineContext* context, const char16_t* name, NamedConstant* out) {
    // The cast holds because the ScriptEngine constructor installs this function in its own
    // findConstant.
    ScriptEngine* engine = static_cast<ScriptEngine*>(context);
    const std::u16string whole(name);
    // For "A::B::C" the split is at 4: "A::B" is looked up in the global names and "C", from index
    // 6, in that type's members.
    const size_t split = whole.rfind(u"::");
    NamedResource* node;
    if (split == std::u16string::npos) {
        node = static_cast<NamedResource*>(WStrAVLTree::Find(engine->names, name));
    } else {
        auto* type = static_cast<NamedResource*>(WStrAVLTree::Find(engine->names, whole.substr(0, split).c_str()));
        // The check must come before the cast below, as a name can also stand for a method or a
        // constant, which has no members.
        if (!type || !IsTypeResource(type->resource)) return false;
        auto* owner = static_cast<DefinedVariableResource*>(type->resource);
        node = static_cast<NamedResource*>(WStrAVLTree::Find(owner->members, whole.c_str() + split + 2));
    }
    if (!node || !node->resource) return false;
    const uint32_t kind = node->resource->kind;
    // Rejects whatever is not a constant before the cast to ConstantResource; 5 and 6 lie inside
    // the range but are refused too.
    if (kind < CONSTANT_BOOLEAN || kind > CONSTANT_BY_USE || kind == 5 || kind == 6) return false;
    const auto* constant = static_cast<const ConstantResource*>(node->resource);
    *out = NamedConstant{kind, 0, 0, nullptr, nullptr};
    switch (kind) {
    case CONSTANT_BOOLEAN: out->integer = constant->value.boolean; break;
    case CONSTANT_INT32: out->integer = constant->value.int32; break;
    case CONSTANT_INT64: out->integer = constant->value.int64; break;
    case CONSTANT_DECIMAL: out->decimal = constant->value.decimal; break;
    // Texts are handed out as pointers into the constant, so the result must not be used after the
    // constant's text is gone.
    case CONSTANT_ASTRING: out->text = static_cast<const char*>(constant->value.text); break;
    case CONSTANT_WSTRING: out->wideText = static_cast<const char16_t*>(constant->value.text); break;
    // Kinds without a case still succeed, with the kind set and the zero and null fields from
    // above.
    default: break;
    }
    return true;
}

} // namespace

ScriptEngine::ScriptEngine()
    : resources(nullptr), types(nullptr), names(nullptr), macros(nullptr), literalsA(nullptr), literalsW(nullptr),
      literalsB(nullptr), comments(nullptr), resourceCounter(FIRST_RESOURCE_ID), typeCounter(0), namespaceFlags(0),
      sourceName(nullptr), sourceStart(nullptr), lineCounter(0), lineCountPosition(nullptr), declarationStart(nullptr), parameters(nullptr),
      sourceFolder(nullptr), importNamespace(nullptr), retiredSignatures(nullptr) {
    findConstant = FindNotationConstant;
}

// The name trees go first because their nodes point at resources without owning them; the
// resources and types themselves are freed through their two id trees. Retired signatures hang on
// no method any more, so they need their own release.
ScriptEngine::~ScriptEngine() {
    WStrAVLTree::DeleteTree(macros);
    WStrAVLTree::DeleteTree(names);
    UInt32AVLTree::DeleteTree(resources);
    UInt32AVLTree::DeleteTree(types);
    AStrAVLTree::DeleteTree(literalsA);
    WStrAVLTree::DeleteTree(literalsW);
    BStrAVLTree::DeleteTree(literalsB);
    WStrAVLTree::DeleteTree(comments);
    ReleaseRetiredSignatures(this);
    while (EngineParameter* entry = parameters) {
        parameters = entry->next;
        delete[] entry->text;
        delete[] entry->folder;
        delete[] entry->resolved;
        delete entry;
    }
    // The label dictionary goes with EngineContext.
}

uint32_t NewMethodResource(ScriptEngine* engine, const char16_t* name, uint32_t kindWord, uint32_t ownerId,
                           MethodResource** out) {
    *out = nullptr;
    bool failed = false;
    const char16_t* interned = InternName(engine, name, &failed);
    if (failed) return NoMemory(engine);
    // The current counter value becomes the id and is advanced only after success, so a failed
    // allocation uses up no id.
    MethodResource* method = new (std::nothrow) MethodResource(&engine->resources, engine->resourceCounter);
    if (!method) {
        // Gives back the reference taken by InternName, since no resource exists that could hold
        // it.
        if (interned) ReleaseLabel(&engine->labels, interned);
        return NoMemory(engine);
    }
    ++engine->resourceCounter;
    method->name = interned;
    // Replaces the RESOURCE_MEMBER_METHOD that the constructor set.
    method->kind = kindWord;
    method->ownerId = ownerId;
    *out = method;
    return 0;
}

// Works like NewMethodResource and draws ids from the same counter, so methods and constants never
// share an id. The kind stays CONSTANT_BY_USE for the caller to change.
uint32_t NewConstantResource(ScriptEngine* engine, const char16_t* name, uint32_t ownerId, ConstantResource** out) {
    *out = nullptr;
    bool failed = false;
    const char16_t* interned = InternName(engine, name, &failed);
    if (failed) return NoMemory(engine);
    ConstantResource* constant = new (std::nothrow) ConstantResource(&engine->resources, engine->resourceCounter);
    if (!constant) {
        if (interned) ReleaseLabel(&engine->labels, interned);
        return NoMemory(engine);
    }
    ++engine->resourceCounter;
    constant->name = interned;
    constant->ownerId = ownerId;
    *out = constant;
    return 0;
}

namespace {

template <class Type> uint32_t NewType(ScriptEngine* engine, const char16_t* name, Type** out) {
    *out = nullptr;
    // With the counter at 65534 the new type gets number 65535, the last that fits in 16 bits; at
    // 65535 the call fails as if memory had run out.
    if (engine->typeCounter == UINT16_MAX) return NoMemory(engine); // the number would not fit in bits 6-21
    bool failed = false;
    const char16_t* interned = InternName(engine, name, &failed);
    if (failed) return NoMemory(engine);
    // The type number starts at 1 and sits above the low six bits: a counter of 4 gives 5 * 64 =
    // 320, plus TYPE_ID_KIND.
    const uint32_t id = (static_cast<uint32_t>(engine->typeCounter) + 1) * 64 + TYPE_ID_KIND;
    // Types are linked into their own tree, so FindType finds them by id and FindResource does
    // not.
    Type* type = new (std::nothrow) Type(&engine->types, id);
    if (!type) {
        if (interned) ReleaseLabel(&engine->labels, interned);
        return NoMemory(engine);
    }
    ++engine->typeCounter;
    type->name = interned;
    *out = type;
    return 0;
}

} // namespace

uint32_t NewVariableType(ScriptEngine* engine, const char16_t* name, DefinedVariableResource** out) {
    return NewType(engine, name, out);
}

uint32_t NewNativeType(ScriptEngine* engine, const char16_t* name, NativeTypeResource** out) {
    return NewType(engine, name, out);
}

// Changes whenever a signature is added, cleared or retired, so a reader that remembers the number
// can tell that what it saw earlier may be out of date.
std::atomic<uint32_t> g_signatureRevision{0};

namespace {
void Revise() {
    // Relaxed order makes the increment itself atomic but publishes no other memory; the number
    // alone does not make signature data visible to another thread.
    g_signatureRevision.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

uint32_t NewMethodSignature(MethodResource* method, MethodSignature** out) {
    // Counted before the allocation, so the revision can move even when the call fails and nothing
    // changed.
    Revise();
    *out = nullptr;
    MethodSignature* signature = new (std::nothrow) MethodSignature{};
    // Only the bare code is returned and the engine's error value is not set; reporting is left to
    // the caller.
    if (!signature) return 8;
    // Walks the links themselves, so an empty list needs no special case and the new signature
    // lands at the end, keeping the order of creation.
    MethodSignature** link = &method->signatures;
    while (*link) link = &(*link)->next;
    *link = signature;
    *out = signature;
    return 0;
}

// Empties a signature in place. It keeps its position in the list, and pointers to the structure
// stay valid, but pointers to its code, types or names do not.
void ClearMethodSignature(MethodSignature* signature) {
    Revise();
    delete[] signature->inputTypes;
    delete[] signature->inputSlots;
    delete[] signature->outputTypes;
    delete[] signature->code;
    delete[] signature->parameterNames;
    // The decoded form is released through the function stored beside it, so this must run before
    // the reset below clears both.
    if (signature->decoded) signature->freeDecoded(signature->decoded);
    MethodSignature* next = signature->next;
    *signature = MethodSignature{};
    signature->next = next;
}

// Puts an empty signature in the place of old without freeing old: its code and arrays stay intact
// on the engine's retired list until ReleaseRetiredSignatures, so whoever still uses them can
// finish.
uint32_t RetireMethodSignature(ScriptEngine* engine, MethodResource* method, MethodSignature* old,
                               MethodSignature** replacement) {
    Revise();
    MethodSignature* fresh = new (std::nothrow) MethodSignature{};
    if (!fresh) return 8;
    MethodSignature** link = &method->signatures;
    while (*link && *link != old) link = &(*link)->next;
    // old is not in this method's list. Nothing has been relinked yet, so dropping the fresh one
    // is enough; *replacement is left unset.
    if (!*link) {
        delete fresh;
        return 8;
    }
    // old->next must be taken over before it is reused for the retired list. A list of A, old, B
    // becomes A, fresh, B.
    fresh->next = old->next;
    *link = fresh;
    old->next = engine->retiredSignatures;
    engine->retiredSignatures = old;
    *replacement = fresh;
    return 0;
}

// Call this only when no retired signature is in use any more, because their code and arrays are
// freed here. The list ends up empty, so calling again does nothing.
void ReleaseRetiredSignatures(ScriptEngine* engine) {
    while (MethodSignature* s = engine->retiredSignatures) {
        engine->retiredSignatures = s->next;
        FreeSignature(s);
    }
}

uint32_t AddName(WStrAVLTree** tree, const char16_t* name, ScriptResource* resource) {
    // The constructor links the node into the tree, so the pointer is needed only to tell success
    // from lack of memory.
    return new (std::nothrow) NamedResource(tree, name, resource) ? 0 : 8;
}

ScriptResource* FindName(WStrAVLTree* tree, const char16_t* name) {
    WStrAVLTree* node = WStrAVLTree::Find(tree, name);
    // Null means that the name is absent or that its node carries no resource.
    return node ? static_cast<NamedResource*>(node)->resource : nullptr;
}

ScriptResource* FindResource(const ScriptEngine* engine, uint32_t id) {
    return static_cast<ScriptResource*>(UInt32AVLTree::Find(engine->resources, id));
}

DefinedVariableResource* FindType(const ScriptEngine* engine, uint32_t typeId) {
    return static_cast<DefinedVariableResource*>(UInt32AVLTree::Find(engine->types, typeId));
}

// Accepts null, so the result of a lookup can be passed in directly.
bool IsTypeResource(const ScriptResource* resource) {
    return resource && (resource->kind == RESOURCE_VARIABLE_TYPE || resource->kind == RESOURCE_NATIVE_TYPE);
}

const char* PoolAStringLiteral(ScriptEngine* engine, const char* text) {
    return PoolText<AStrAVLTree, char>(&engine->literalsA, text);
}

const char16_t* PoolWStringLiteral(ScriptEngine* engine, const char16_t* text) {
    return PoolText<WStrAVLTree, char16_t>(&engine->literalsW, text);
}

// Comments have a pool of their own, so they never share storage with equal string literals.
const char16_t* PoolComment(ScriptEngine* engine, const char16_t* text) {
    return PoolText<WStrAVLTree, char16_t>(&engine->comments, text);
}

const uint8_t* PoolBStringLiteral(ScriptEngine* engine, const uint8_t* block) {
    if (BStrAVLTree* found = BStrAVLTree::Find(engine->literalsB, block)) return found->key;
    uint32_t total = 0;
    // The block starts with its total size in bytes, these four included: 3 data bytes make a
    // total of 7. memcpy avoids assuming that the block is aligned.
    std::memcpy(&total, block, 4);
    // A total below 4 could not even cover the size field. The null returned here looks the same
    // to the caller as lack of memory.
    if (total < 4) return nullptr;
    uint8_t* copy = new (std::nothrow) uint8_t[total];
    if (!copy) return nullptr;
    std::memcpy(copy, block, total);
    BStrAVLTree* node = new (std::nothrow) BStrAVLTree(&engine->literalsB, copy);
    if (!node) {
        delete[] copy;
        return nullptr;
    }
    return node->key;
}
