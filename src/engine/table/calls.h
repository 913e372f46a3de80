// The table layer's side of the exported calls: one function per CQuarnix member that works on
// objects, searches, schemas and replication.  The members (facade/) open the call's frame
// (core/frame.h) and run these inside it, with the record of the object they were called on;
// the arguments are the member's, unchanged.  Each function returns the call's result.
#pragma once

#include "core/metadata.h"
#include "core/quarnix_export.h"

namespace calls {

// Objects (table/objectread.cpp, objectadd.cpp, objectrewrite.cpp, currentobject.cpp).
uint64_t ReadObject(MetaData* md, unsigned int tableId, CQuarnix::Mode mode, CQuarnix::Object* object,
                    unsigned int index, const void* key, unsigned int* matchingRow);
uint64_t ReadObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Object* object);
uint64_t ReadObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Mode flags,
                    CQuarnix::Object* object);
uint64_t DeleteObject(MetaData* md, unsigned int tableId, CQuarnix::Mode mode, CQuarnix::Object* object,
                      unsigned int index, const void* key, unsigned int* matchingRow);
uint64_t DeleteObject(MetaData* md, unsigned int tableId, long long objectId, CQuarnix::Object* object);
uint64_t AddObject(MetaData* md, unsigned int tableId, CQuarnix::Object* object, long long requestedId);
uint64_t RewriteObject(MetaData* md, unsigned int tableId, CQuarnix::Object* object);
uint64_t RestoreObject(MetaData* md, unsigned int tableId, long long objectId, bool release);
uint64_t NewObject(MetaData* md, unsigned int tableId, CQuarnix::Object* descriptor, unsigned int extra);
uint64_t GetVariableField(MetaData* md, unsigned int tableId, unsigned int field, void** value,
                          CQuarnix::Object* descriptor);
uint64_t GetVariableField(MetaData* md, unsigned int tableId, unsigned int field, unsigned int subField,
                          unsigned int row, void** value, CQuarnix::Object* descriptor);
uint64_t PutVariableValues(MetaData* md, unsigned int tableId, CQuarnix::Object* descriptor, unsigned int extra);
uint64_t PutVariableValues(MetaData* md, unsigned int tableId, const void* data, unsigned int dataLength,
                           unsigned int field, unsigned int count, CQuarnix::Object* descriptor);

// Searches (table/searchindex.cpp).
uint64_t SearchIndex(MetaData* md, unsigned int tableId, unsigned int index, const void* firstValue,
                     const void* secondValue, CQuarnix::Mode mode, long long* count);
uint64_t SearchIndex(MetaData* md, unsigned int tableId, unsigned int index, const void* value,
                     unsigned int number, CQuarnix::Mode mode, long long* count);

// Schema change (table/schemachange.cpp).
uint64_t SetTableSchema(MetaData* md, unsigned int tableId, const CQuarnix::Schema* schema,
                        const unsigned int* fieldMap, CQuarnix::Parameter parameter);

// Replication (table/replication.cpp).
uint64_t WaitNextCommit(MetaData* md, unsigned int* fileNumber, long long* offset, unsigned int* transaction,
                        long long* length, void* buffer, unsigned int timeout);
uint64_t AppendTransaction(MetaData* md, unsigned int fileNumber, long long offset, unsigned int transaction,
                           long long length, const void* buffer);

} // namespace calls
