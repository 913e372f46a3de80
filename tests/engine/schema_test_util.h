// Schema blocks of index descriptors only, for the tests of the page layer and the index kinds
// that need no fields: one allocation, as the table record frees it.
#pragma once

#include "core/table.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace schema_test {

inline CQuarnix::Schema* IndexOnlySchema(const std::vector<CQuarnix::SchemaIndex>& indexes, uint32_t flags = 0) {
    const size_t bytes = sizeof(CQuarnix::Schema) + indexes.size() * sizeof(CQuarnix::SchemaIndex);
    auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
    auto* schema = reinterpret_cast<CQuarnix::Schema*>(block);
    schema->indexTotal = static_cast<uint16_t>(indexes.size());
    schema->flags = flags;
    schema->indexes = reinterpret_cast<CQuarnix::SchemaIndex*>(block + sizeof(CQuarnix::Schema));
    for (size_t i = 0; i < indexes.size(); ++i) schema->indexes[i] = indexes[i];
    return schema;
}

} // namespace schema_test
