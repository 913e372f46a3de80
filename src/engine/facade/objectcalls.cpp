// The exported calls on objects and searches: each opens the call's frame and runs the table
// layer's side of it (table/calls.h).
#include "core/frame.h"
#include "table/calls.h"

// No argument is checked here: a null object, key or matchingRow reaches calls::ReadObject as it
// came, and that function's result is what the frame's body returns. The same holds for every call
// in this file, so a new argument check belongs in the table layer's function rather than in one
// of these bodies.
unsigned long long CQuarnix::ReadObject(unsigned int tableId, Mode mode, Object* object, unsigned int index,
                                        const void* key, unsigned int* matchingRow) {
    // The body holds references to this method's parameters, which end when the method returns.
    // RunFrame must therefore run it before returning and must not keep it.
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        // The qualifier is needed: inside a member function the plain name finds
        // CQuarnix::ReadObject first, and none of its overloads takes a MetaData.
        return calls::ReadObject(md, tableId, mode, object, index, key, matchingRow);
    });
}

// Takes an object ID in place of an index and a key, so there is no matching row to report.
unsigned long long CQuarnix::ReadObject(unsigned int tableId, long long objectId, Object* object) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::ReadObject(md, tableId, objectId, object);
    });
}

// The Mode stands before the object here, while the form without flags has the object in that
// third place; the argument types pick the matching overload in calls.
unsigned long long CQuarnix::ReadObject(unsigned int tableId, long long objectId, Mode flags,
                                        Object* object) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::ReadObject(md, tableId, objectId, flags, object);
    });
}

// Splits like ReadObject: this form goes by index and key, the next one by object ID. Both take an
// Object as well, which is passed on without a look at it.
unsigned long long CQuarnix::DeleteObject(unsigned int tableId, Mode mode, Object* object, unsigned int index,
                                          const void* key, unsigned int* matchingRow) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::DeleteObject(md, tableId, mode, object, index, key, matchingRow);
    });
}

unsigned long long CQuarnix::DeleteObject(unsigned int tableId, long long objectId, Object* object) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::DeleteObject(md, tableId, objectId, object);
    });
}

unsigned long long CQuarnix::AddObject(unsigned int tableId, Object* object, long long requestedId) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::AddObject(md, tableId, object, requestedId);
    });
}

// No object ID is passed, unlike in the read, delete and restore calls: the table ID and the
// object itself are all that the table layer gets from the caller.
unsigned long long CQuarnix::RewriteObject(unsigned int tableId, Object* object) {
    return RunFrame(*this, Trim::Normal,
                    [&](MetaData* md) -> uint64_t { return calls::RewriteObject(md, tableId, object); });
}

unsigned long long CQuarnix::RestoreObject(unsigned int tableId, long long objectId, bool release) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::RestoreObject(md, tableId, objectId, release);
    });
}

unsigned long long CQuarnix::NewObject(unsigned int tableId, Object* descriptor, unsigned int extra) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::NewObject(md, tableId, descriptor, extra);
    });
}

// Nothing is copied here: the caller's own value pointer goes down, so whatever address the table
// layer stores there is what the caller sees.
unsigned long long CQuarnix::GetVariableField(unsigned int tableId, unsigned int field, void** value,
                                              Object* descriptor) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::GetVariableField(md, tableId, field, value, descriptor);
    });
}

unsigned long long CQuarnix::GetVariableField(unsigned int tableId, unsigned int field, unsigned int subField,
                                              unsigned int row, void** value, Object* descriptor) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::GetVariableField(md, tableId, field, subField, row, value, descriptor);
    });
}

unsigned long long CQuarnix::PutVariableValues(unsigned int tableId, Object* descriptor, unsigned int extra) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::PutVariableValues(md, tableId, descriptor, extra);
    });
}

// The raw form: the caller gives the data with its length, the field and a count, and the
// descriptor comes last. The shorter form has the descriptor second, before extra.
unsigned long long CQuarnix::PutVariableValues(unsigned int tableId, const void* data,
                                               unsigned int dataLength, unsigned int field,
                                               unsigned int count, Object* descriptor) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::PutVariableValues(md, tableId, data, dataLength, field, count, descriptor);
    });
}

// The two SearchIndex forms differ in the fourth parameter alone, a pointer here and a number
// below. Pass nullptr for a missing second value: nullptr picks this form, 0u picks the other, and
// a plain 0 converts equally well to both, so that call does not compile.
unsigned long long CQuarnix::SearchIndex(unsigned int tableId, unsigned int index, const void* firstValue,
                                         const void* secondValue, Mode mode, long long* count) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        return calls::SearchIndex(md, tableId, index, firstValue, secondValue, mode, count);
    });
}

unsigned long long CQuarnix::SearchIndex(unsigned int tableId, unsigned int index, const void* value,
                                         unsigned int number, Mode mode, long long* count) {
    return RunFrame(*this, Trim::Normal, [&](MetaData* md) -> uint64_t {
        // The unsigned number must keep its type on the way down, since calls::SearchIndex is told
        // apart by the same fourth argument.
        return calls::SearchIndex(md, tableId, index, value, number, mode, count);
    });
}
