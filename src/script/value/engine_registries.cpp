// The engine context and its handle and instance registries.
#include "script/value/engine_values.h"

#include "script/value/value_pending.h"
#include "shared/fileutil.h"

#include <new>

using namespace value;

ResourceHandle::ResourceHandle(Int64AVLTree** root, int64_t key, int32_t kind, void* system)
    : Int64AVLTree(root, key), count(1), kind(kind), system(system) {}

ResourceHandle::~ResourceHandle() = default;

EngineContext::EngineContext()
    : handles(nullptr), instances(nullptr), handleCounter(0), instanceCounter(0), labels(nullptr),
      scratchText(nullptr), scratchCapacity(0), callScriptDestructor(nullptr),
      findConstant(nullptr) {}

EngineContext::~EngineContext() {
    delete[] scratchText;
    // Nodes left in the registries are deleted without closing anything: the runs that opened
    // the handles release their values first.
    Int64AVLTree::DeleteTree(handles);
    Int64AVLTree::DeleteTree(instances);
    DeleteLabelPool(&labels);
}

uint32_t RegisterHandle(EngineContext* engine, int32_t kind, void* system, TVariable* out) {
    int64_t key = ++engine->handleCounter;
    if (!new (std::nothrow) ResourceHandle(&engine->handles, key, kind, system)) return VALUE_NO_MEMORY;
    ClearValue(out, true);
    out->type = TVariable::OS_HANDLE;
    out->value.integer = key;
    return VALUE_OK;
}

ResourceHandle* FindHandle(EngineContext* engine, const TVariable* value) {
    if (value->type != TVariable::OS_HANDLE) return nullptr;
    return static_cast<ResourceHandle*>(Int64AVLTree::Find(engine->handles, value->value.integer));
}

uint32_t RegisterInstance(EngineContext* engine, TVariable* value) {
    // Identifiers are 32-bit: after a wrap, skip the ones still in use (and 0, which means none).
    uint32_t id;
    do id = ++engine->instanceCounter;
    while (id == 0 || Int64AVLTree::Find(engine->instances, id));
    if (!new (std::nothrow) ResourceHandle(&engine->instances, id, RESOURCE_INSTANCE, nullptr)) return VALUE_NO_MEMORY;
    value->instanceId = id;
    return VALUE_OK;
}

void CloseResourceHandle(ResourceHandle* node) {
    switch (node->kind) {
    case RESOURCE_KERNEL_HANDLE:
        HandleClose(node->system);
        break;
    case RESOURCE_LIBRARY:
    case RESOURCE_SOCKET:
    case RESOURCE_TLS_SOCKET:
    case RESOURCE_CRYPT_KEY:
        ClosePendingResource(node);
        break;
    default:
        break;
    }
}
