// Field value conversion (see fieldconvert.h).
#include "table/fieldconvert.h"

#include "core/result.h"

uint32_t BuildFieldMapping(const CQuarnix::SchemaField*, uint32_t, const uint32_t*, const CQuarnix::SchemaField*,
                           uint32_t, FieldMapEntry*, uint32_t first, uint32_t) {
    return first;
}
const uint8_t* LocateSourceField(const CQuarnix::SchemaField*, uint32_t, uint32_t, uint32_t, const uint8_t*,
                                 const uint8_t*) {
    return nullptr;
}
const uint8_t* SkipRowFields(const CQuarnix::SchemaField*, uint32_t, const uint8_t* cursor, const uint8_t*) {
    return cursor;
}
uint64_t EstimateConvertedSize(MetaData*, const CQuarnix::SchemaField*, uint32_t, const FieldMapEntry*,
                               const CQuarnix::SchemaField*, uint32_t, uint32_t, const uint8_t*, const uint8_t*,
                               uint64_t*, uint32_t, const char16_t*) {
    return EngineResult(ENGINE_NOT_BUILT);
}
uint64_t ConvertObjectFields(MetaData*, const char16_t*, uint64_t, const CQuarnix::SchemaField*, uint32_t,
                             const FieldMapEntry*, const CQuarnix::SchemaField*, uint32_t, uint32_t, uint8_t**,
                             uint8_t*, const uint8_t*, const uint8_t*, uint32_t) {
    return EngineResult(ENGINE_NOT_BUILT);
}
uint64_t CopySubTableRows(MetaData*, const char16_t*, uint64_t, const CQuarnix::SchemaField*, uint32_t, uint8_t**,
                          uint8_t*, const uint8_t**, const uint8_t*) {
    return EngineResult(ENGINE_NOT_BUILT);
}
