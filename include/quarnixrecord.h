// QuarnixRecord: the record format of the objects of a Quarnix table, for programs that read or
// build object buffers themselves (the automation server, the editor, tools).  The engine
// library exports it; it uses the type codes of CQuarnix::DataType and the field records of
// CQuarnix::SchemaField.
//
// An object buffer (Object::data onwards, little-endian) holds the fixed fields at the offsets
// of their field records, then the variable fields in field order, back to back.  Stored forms
// of the variable types: ASTR 8-bit text up to and including a 0 byte; USTR UTF-16 text up to
// and including a 0 unit; SBSTR a u16 total length (at least 2) then bytes; BSTR, SUB_TABLE,
// PATTERN2D and PATTERN3D a u32 total length (at least 4) then the contents (a stated length
// below the minimum counts as the minimum).  The rows of a SUB_TABLE lie back to back, each laid
// out like an object without header: fixed sub-fields at their offsets from the row start,
// variable ones after the fixed part.
//
// Field layout rule: fixed fields are laid out in field order, each aligned to the smaller of
// its type's alignment and the schema's packing (PACK_MASK of Schema::flags: 0x10 packs to 1
// byte, 0x20 to 2, 0x30 to 4, anything else to 8); variable fields start where the fixed part
// ends and are never padded.
//
// Every walk stays inside the bounds it is given: a value that would pass them gives null.
//
// This header holds plain declarations only, so that it can be read by the scripting engine's
// header parser as well as by a C++ compiler.
#pragma once

#include "quarnix.h"

class CQuarnixRecord {
public:
    // Size and alignment of a field type: the fixed size of a fixed type (ARRAY 0: its record's
    // length), the smallest stored form of a variable type (its empty value: ASTR 1, USTR and
    // SBSTR 2, the others 4); alignment 1 for ARRAY and the variable types.  false for a code
    // outside the type table (0, 1, 16, 29, 44 and up, ...).
    static bool TypeLayout(unsigned int type, unsigned int* size, unsigned int* alignment);
    // Bytes of the fixed value of a field record of this type and length: the type's size, the
    // length for ARRAY; -1 for a variable type or an odd code outside the table.
    static long long FixedValueSize(unsigned int type, unsigned int length);
    // The position after the stored variable value of the type at value, or null when the type
    // is no variable type or the value does not lie wholly in [value, end) (a text without its
    // terminator, a length word cut off, a stated length passing end).
    static const unsigned char* StepValue(unsigned int type, const unsigned char* value,
                                          const unsigned char* end);
    // The position after the whole value (fixed or variable) of the field record at start, or
    // null when it does not lie in [start, end).
    static const unsigned char* ValueEnd(const CQuarnix::SchemaField* field, const unsigned char* start,
                                         const unsigned char* end);
    // Where field number target of the field records begins inside an element (an object's
    // Object::data, or a SUB_TABLE row): a fixed field at element + offset, a variable field
    // after the variable values before it.  Null when an earlier value cannot be stepped over
    // inside end or the offset lies past end; the field's own value is not checked.
    static const unsigned char* FieldStart(const CQuarnix::SchemaField* fields, unsigned int target,
                                           const unsigned char* element, const unsigned char* end);
    // The end of the element (a SUB_TABLE row) at element laid out by count field records:
    // where its last field ends.  Null when a field cannot be stepped over inside end.
    static const unsigned char* ElementEnd(const CQuarnix::SchemaField* fields, unsigned int count,
                                           const unsigned char* element, const unsigned char* end);
    // The packing of fixed fields that the schema flags select (1, 2, 4 or 8).
    static unsigned int Packing(unsigned int schemaFlags);
    // The alignment of a fixed field of the type under the packing (1 for ARRAY and for codes
    // outside the type table).
    static unsigned int FixedFieldAlignment(unsigned int type, unsigned int packing);
};
