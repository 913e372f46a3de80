// The exported record format (include/quarnixrecord.h): the engine's own type table, value
// steps, field walks and field layout rule, for the programs beside the engine.
#include "core/quarnix_export.h" // first: the exported classes keep default visibility

#include "core/fieldtypes.h"
#include "core/objbuf.h"
#include "core/fieldlayout.h"

bool CQuarnixRecord::TypeLayout(unsigned int type, unsigned int* size, unsigned int* alignment) {
    // The engine's function has a different name, so the call needs no qualifier. The wrappers
    // below that share a name with their target do need one.
    return FieldTypeLayout(type, size, alignment);
}

long long CQuarnixRecord::FixedValueSize(unsigned int type, unsigned int length) {
    // The leading :: matters: without it the name finds this member, which takes the same
    // arguments, and the call would recurse without end.
    return ::FixedValueSize(type, length);
}

const unsigned char* CQuarnixRecord::StepValue(unsigned int type, const unsigned char* value,
                                               const unsigned char* end) {
    return objbuf::StepValue(type, value, end);
}

const unsigned char* CQuarnixRecord::ValueEnd(const CQuarnix::SchemaField* field, const unsigned char* start,
                                              const unsigned char* end) {
    // The engine's function takes the field by reference, so a null field must be answered here,
    // with a null end, before the pointer is dereferenced.
    return field ? objbuf::ValueEnd(*field, start, end) : nullptr;
}

const unsigned char* CQuarnixRecord::FieldStart(const CQuarnix::SchemaField* fields, unsigned int target,
                                                const unsigned char* element, const unsigned char* end) {
    // The field array is passed on with a target and no count, so the caller must make sure that
    // the target lies within its array.
    return objbuf::FieldStart(fields, target, element, end);
}

const unsigned char* CQuarnixRecord::ElementEnd(const CQuarnix::SchemaField* fields, unsigned int count,
                                                const unsigned char* element, const unsigned char* end) {
    return objbuf::ElementEnd(fields, count, element, end);
}

unsigned int CQuarnixRecord::Packing(unsigned int schemaFlags) {
    return SchemaPacking(schemaFlags);
}

unsigned int CQuarnixRecord::FixedFieldAlignment(unsigned int type, unsigned int packing) {
    // Qualified for the same reason as FixedValueSize: the plain name would call this member
    // again.
    return ::FixedFieldAlignment(type, packing);
}
