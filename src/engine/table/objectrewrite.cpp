// CQuarnix::RewriteObject and CQuarnix::RestoreObject.
#include "core/frame.h"
#include "core/result.h"
#include "table/objects.h"

unsigned long long CQuarnix::RewriteObject(unsigned int tableId, Object*) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        Table* table = nullptr;
        if (uint64_t r = objects::FindObjectTable(md, tableId, true, &table)) return r;
        return FormatEngineError(md, ENGINE_NOT_BUILT);
    });
}

unsigned long long CQuarnix::RestoreObject(unsigned int tableId, long long, bool) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        Table* table = nullptr;
        if (uint64_t r = objects::FindObjectTable(md, tableId, true, &table)) return r;
        return FormatEngineError(md, ENGINE_NOT_BUILT);
    });
}
