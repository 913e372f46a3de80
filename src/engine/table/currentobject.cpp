// The current object of an open table: a blank object, the look-up of variable fields in it,
// the replacement of variable values with the move of the values behind them, and the object
// signature.
//
// The buffer (Table::objectStorage, objectCapacity bytes) holds the object at 6 bytes in for
// tables without variable fields and at 10 bytes in for tables with them; the bytes in front
// are room for the record word of the memory file.  After every successful call here the
// object is at least the minimum record size long and the allocation holds its length plus the
// bytes in front.  Nothing here touches a file, a mutex or a lock.
#include "core/frame.h"
#include "core/freespace.h"
#include "core/objbuf.h"
#include "core/table.h"
#include "table/indexpositions.h"
#include "table/objects.h"
#include "table/calls.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

// Keeps one object per open table in a buffer that can be replaced and gives callers pointers
// straight into it. NewObject blanks the buffer, the GetVariableField overloads find values in it,
// and the PutVariableValues overloads clear or replace the variable part. Each call first goes
// through FindTable, and a successful one ends by refilling the caller's descriptor here. A
// descriptor or value pointer from an earlier call can dangle once the buffer is reallocated or
// swapped, so it must be fetched again. With no descriptor or no object, the refill does nothing.
void RefreshObjectDescriptor(const Table* table, CQuarnix::Object* descriptor) {
    if (!descriptor || !table->object) return;
    const uint32_t header = table->ObjectHeaderSize();
    const uint8_t* object = table->object;
    descriptor->signature = le::Get<uint16_t>(object);
    // The id follows the 2-byte signature: 8 bytes under a 10-byte header, otherwise 4. The short
    // form is widened as unsigned, so an id of 0xFFFFFFFF stays 4294967295 and does not become -1.
    descriptor->objectId = header == 10 ? le::Get<int64_t>(object + 2) : int64_t{le::Get<uint32_t>(object + 2)};
    descriptor->data = table->object + header;
    descriptor->dataLength = table->objectLength - header;
    descriptor->variableData = table->HasVariableFields() ? table->object + table->variableOffset : nullptr;
}

namespace {

// Distance from objectStorage to object. Each capacity computed below is an object length plus
// this front, so the two must be changed together.
constexpr uint32_t FRONT_WITH_VARIABLE = 10;
constexpr uint32_t FRONT_FIXED_ONLY = 6;
constexpr unsigned VALUE_SCRATCH = 2; // the general scratch buffer of the record
constexpr uint32_t SCRATCH_GRANULARITY = 1024;

uint64_t NoObject(MetaData* md, const Table* table) {
    return FormatEngineError(md, ENGINE_NO_CURRENT_OBJECT, table ? table->name : nullptr);
}

uint64_t OutOfRange(MetaData* md, const Table* table, int64_t first = 0, int64_t second = 0) {
    return FormatEngineError(md, ENGINE_INVALID_RANGE, table->name, nullptr, first, second);
}

// The open table of the call, after the transaction (and, for changes, the thread) checks.
uint64_t FindTable(MetaData* md, uint32_t tableId, bool checkThread, Table** table) {
    if (uint64_t r = CheckTransaction(md)) return r;
    if (checkThread)
        if (uint64_t r = CheckOwnerThread(md)) return r;
    *table = Table::Find(md->openTables, tableId);
    if (!*table || !(*table)->schema)
        return FormatEngineError(md, ENGINE_TABLE_NOT_OPEN, nullptr, nullptr, tableId);
    return 0;
}

// The size of the empty value of a variable type; 0 for a type that is not variable.
uint32_t EmptySize(uint32_t type) {
    switch (type) {
        case CQuarnix::ASTR: return 1;
        case CQuarnix::USTR:
        case CQuarnix::SBSTR: return 2;
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D: return 4;
        default: return 0;
    }
}

// Walks the values of fields [from, to) of the current object from p: the position after them,
// or the failure (BAD_FIELD_TYPE for a type that is not variable, BAD_FIELD_FORMAT for a value
// past the object's end).
uint64_t WalkFields(MetaData* md, const Table* table, uint32_t from, uint32_t to, const uint8_t** p) {
    const uint8_t* end = table->object + table->objectLength;
    for (uint32_t n = from; n < to; ++n) {
        const CQuarnix::SchemaField& field = table->schema->fields[n];
        if (EmptySize(field.type) == 0)
            return FormatEngineError(md, ENGINE_FIELD_TYPE, table->name, field.name, field.type);
        const uint8_t* next = objbuf::StepValue(field.type, *p, end);
        if (!next)
            return FormatEngineError(md, ENGINE_FIELD_FORMAT, table->name, field.name,
                                     static_cast<int64_t>(table->currentObjectId));
        *p = next;
    }
    return 0;
}

// Drops the allocation and takes a zero-filled one of size bytes; false when memory runs out
// (the table then keeps no object).
bool Reallocate(Table* table, uint32_t size) {
    // The old block goes first, so its contents are lost even when the new allocation fails.
    // Pointer, capacity and length are cleared together so that nothing refers to the freed block
    // in that case.
    std::free(table->objectStorage);
    table->objectStorage = table->object = nullptr;
    table->objectCapacity = table->objectLength = 0;
    auto* storage = static_cast<uint8_t*>(std::calloc(1, size));
    if (!storage) return false;
    table->objectStorage = storage;
    table->objectCapacity = size;
    return true;
}

// The value form of PutVariableValues on a table that has variable fields.
class ValueWriter {
public:
    ValueWriter(MetaData* md, Table* table) : md_(md), table_(table) {}
    uint64_t Run(const uint8_t* data, uint32_t dataLength, uint32_t field, uint32_t count);

private:
    uint64_t Measure(const uint8_t* data, uint32_t dataLength, uint32_t first, uint32_t count, const uint8_t** r,
                     uint64_t* inputSize);
    uint64_t InputError(uint32_t n) {
        return FormatEngineError(md_, ENGINE_INPUT_FORMAT, table_->name, table_->schema->fields[n].name,
                                 static_cast<int64_t>(table_->currentObjectId));
    }
    uint64_t Grow(const uint8_t* input, uint64_t n, uint32_t a, uint32_t tailStart, uint32_t tail, uint32_t length);

    MetaData* md_;
    Table* table_;
};

// Measures the input values and the old values of fields first .. first + count - 1.
uint64_t ValueWriter::Measure(const uint8_t* data, uint32_t dataLength, uint32_t first, uint32_t count,
                              const uint8_t** r, uint64_t* inputSize) {
    const uint8_t* q = data;
    // A dataLength of 0 means no bound: the input is then measured by its own terminators and
    // length words, and the caller must supply count complete values. With a bound, bytes behind
    // the last value are ignored.
    const uint8_t* bound = data && dataLength ? data + dataLength : nullptr;
    const uint8_t* objectEnd = table_->object + table_->objectLength;
    uint64_t size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = first + i;
        const CQuarnix::SchemaField& field = table_->schema->fields[n];
        const uint32_t empty = EmptySize(field.type);
        if (empty == 0) return FormatEngineError(md_, ENGINE_FIELD_TYPE, table_->name, field.name, field.type);
        if (data) {
            if (bound && q >= bound) return InputError(n); // fewer values than count
            const uint8_t* next = nullptr;
            if (bound) {
                next = objbuf::StepValue(field.type, q, bound);
            } else if (field.type == CQuarnix::ASTR) {
                next = q + std::strlen(reinterpret_cast<const char*>(q)) + 1;
            } else if (field.type == CQuarnix::USTR) {
                // Looks for the 16-bit zero in steps of two bytes, then moves past it, so the
                // terminator counts as part of the value.
                next = q;
                while (le::Get<uint16_t>(next) != 0) next += 2;
                next += 2;
            } else {
                // The length word counts itself. A word smaller than its own size is raised to the
                // empty size: a BSTR word of 9 steps 9 bytes, a word of 0 steps 4.
                const uint32_t word = field.type == CQuarnix::SBSTR ? le::Get<uint16_t>(q) : le::Get<uint32_t>(q);
                next = q + std::max(word, empty);
            }
            if (!next) return InputError(n);
            q = next;
        } else {
            size += empty;
        }
        const uint8_t* old = objbuf::StepValue(field.type, *r, objectEnd);
        if (!old)
            return FormatEngineError(md_, ENGINE_FIELD_FORMAT, table_->name, field.name,
                                     static_cast<int64_t>(table_->currentObjectId));
        *r = old;
    }
    *inputSize = data ? static_cast<uint64_t>(q - data) : size;
    return 0;
}

// Growing the object: in place when the allocation has room, else built in the scratch buffer,
// which then becomes the allocation.
uint64_t ValueWriter::Grow(const uint8_t* input, uint64_t n, uint32_t a, uint32_t tailStart, uint32_t tail,
                           uint32_t length) {
    const uint32_t front = FRONT_WITH_VARIABLE;
    if (table_->objectCapacity >= uint64_t{length} + front) {
        // The new values run over the start of the tail, so the tail has to be parked in scratch
        // before they are written and put back behind them afterwards.
        uint8_t* scratch = md_->GrowScratch(VALUE_SCRATCH, tail ? tail : 1, SCRATCH_GRANULARITY);
        if (!scratch) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(scratch, table_->object + tailStart, tail);
        std::memcpy(table_->object + a, input, n);
        std::memcpy(table_->object + a + n, scratch, tail);
        return 0;
    }
    uint8_t* scratch = md_->GrowScratch(VALUE_SCRATCH, uint64_t{length} + front, SCRATCH_GRANULARITY);
    if (!scratch) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
    // The result is laid out as front and unchanged part (front + a), new values (n), then tail,
    // which adds up to length + front. The front bytes are copied too, since the whole block
    // replaces the old one.
    std::memcpy(scratch, table_->objectStorage, front + a);
    std::memcpy(scratch + front + a, input, n);
    std::memcpy(scratch + front + a + n, table_->object + tailStart, tail);
    // Pointer and capacity must be swapped as a pair. The old object block becomes the scratch
    // buffer, so both must come from the same allocator: Reallocate releases the table's block
    // with std::free. The object pointer is then derived again from the new block.
    std::swap(md_->scratch[VALUE_SCRATCH - 1], table_->objectStorage);
    std::swap(md_->scratchCapacity[VALUE_SCRATCH - 1], table_->objectCapacity);
    table_->object = table_->objectStorage + front;
    return 0;
}

uint64_t ValueWriter::Run(const uint8_t* data, uint32_t dataLength, uint32_t field, uint32_t count) {
    const CQuarnix::Schema* schema = table_->schema;
    const int64_t first = table_->firstVariableField;
    // The sums are 64-bit, so a huge field or count cannot wrap round and pass the range check.
    const int64_t start = first + field, after = start + count;
    if (first < 0 || after > schema->fieldTotal) return OutOfRange(md_, table_, first, after);
    const uint8_t* p = table_->object + table_->variableOffset;
    if (uint64_t r = WalkFields(md_, table_, static_cast<uint32_t>(first), static_cast<uint32_t>(start), &p))
        return r;
    // Offsets are used from here on because Grow may change the block. Example: with a = 30, old
    // values up to 36 and objectLength 60, old is 6 and tail 24; new values of 10 bytes give
    // length 60 - 6 + 10 = 64.
    const uint32_t a = static_cast<uint32_t>(p - table_->object);
    const uint8_t* r = p;
    uint64_t n = 0;
    if (uint64_t result = Measure(data, dataLength, static_cast<uint32_t>(start), count, &r, &n)) return result;
    const uint8_t* b = r;
    // Walks the remaining fields only to prove that they are well formed before any byte is
    // changed; the position reached is not used.
    if (uint64_t result = WalkFields(md_, table_, static_cast<uint32_t>(after), schema->fieldTotal, &b))
        return result;
    // The values behind the replaced ones move with every byte up to the object's end (bytes an
    // earlier call added past the last value included).
    const uint32_t tailStart = static_cast<uint32_t>(r - table_->object);
    const uint32_t tail = table_->objectLength - tailStart;
    const uint64_t old = tailStart - a;
    const uint64_t length = uint64_t{table_->objectLength} - old + n;

    // Input inside the object buffer itself would be overwritten while it is copied.
    std::vector<uint8_t> copy;
    const uintptr_t from = reinterpret_cast<uintptr_t>(data), storage = reinterpret_cast<uintptr_t>(table_->objectStorage);
    // Tests whether the n measured input bytes overlap the whole allocation, front included. It
    // has to come after Measure, which determines n.
    if (data && from < storage + table_->objectCapacity && from + n > storage) {
        copy.assign(data, data + n);
        data = copy.data();
    }
    if (data && n > old) {
        // Lengths and capacities are kept in 32 bits, so the new length must still fit with the
        // front added before it is narrowed for Grow.
        if (length + FRONT_WITH_VARIABLE > UINT32_MAX) return FormatWindowsError(md_, ERROR_NOT_ENOUGH_MEMORY);
        if (uint64_t result = Grow(data, n, a, tailStart, tail, static_cast<uint32_t>(length))) return result;
    } else {
        // Refused before the first write, so the old values are still in place when this error is
        // returned.
        if (length < table_->minimumLength) return OutOfRange(md_, table_);
        if (data)
            std::memmove(table_->object + a, data, n);
        else
            std::memset(table_->object + a, 0, n);
        // With n no larger than old, the new values end at or before the tail, so it can be moved
        // down after they are written. The ranges may overlap, hence memmove. Bytes beyond the new
        // length keep their old contents.
        if (n != old) std::memmove(table_->object + a + n, table_->object + tailStart, tail);
    }
    table_->objectLength = static_cast<uint32_t>(length);
    return 0;
}

} // namespace

// Sums the data behind the header, so the signature and id do not enter into it. Each 16-bit unit
// adds an extra 1, which makes zero bytes count too: no data gives 0x2568, eight zero bytes give
// 0x256C.
uint16_t ComputeObjectSignature(const Table* table) {
    const uint8_t* p = table->object + table->ObjectHeaderSize();
    const uint8_t* end = table->object + table->objectLength;
    uint64_t s = 0x1A2B3C4D5E6F7081ull;
    for (; end - p >= 8; p += 8) s += 0x0001000100010001ull + le::Get<uint64_t>(p);
    if (end - p >= 4) {
        // The addition is done in 32 bits, so a carry out of the top is dropped and does not reach
        // the upper half of the sum. The remainder is taken as 4, 2 and 1 bytes; 7 left over bytes
        // use all three steps.
        s += static_cast<uint32_t>(le::Get<uint32_t>(p) + 0x10001u);
        p += 4;
    }
    if (end - p >= 2) {
        s += 1 + uint64_t{le::Get<uint16_t>(p)};
        p += 2;
    }
    if (end - p == 1) s += 1 + uint64_t{*p};
    // Adds the four 16-bit parts of the sum modulo 65536. A result of 0 is replaced, so this
    // function never returns 0.
    const uint16_t fold = static_cast<uint16_t>(s + (s >> 16) + (s >> 32) + (s >> 48));
    return fold ? fold : 0xA5A5;
}

uint64_t calls::NewObject(MetaData* md, unsigned int tableId, CQuarnix::Object* descriptor,
                          unsigned int extra) {
    Table* table = nullptr;
    if (uint64_t r = FindTable(md, tableId, true, &table)) return r;
    if (!table->HasVariableFields()) {
        // The size depends only on the schema, so a buffer once taken is reused for later objects.
        if (!table->objectStorage && !Reallocate(table, table->variableOffset + FRONT_FIXED_ONLY))
            return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        table->object = table->objectStorage + FRONT_FIXED_ONLY;
        table->objectLength = table->variableOffset;
    } else {
        // Keeps minimumLength + extra at or below 0xFFFFFFF0, so that adding the 10 front bytes
        // still fits in 32 bits.
        if (extra > 0xFFFFFFF0u - table->minimumLength) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        const uint64_t need = uint64_t{table->minimumLength} + extra + FRONT_WITH_VARIABLE;
        // Also gives back a buffer more than twice the size needed. With minimumLength 100 and
        // extra 20, need is 130: capacities from 130 to 260 are kept, 261 is replaced.
        if ((table->objectCapacity < need || 2 * need < table->objectCapacity) &&
            !Reallocate(table, static_cast<uint32_t>(need)))
            return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        table->object = table->objectStorage + FRONT_WITH_VARIABLE;
        table->objectLength = table->minimumLength + extra;
    }
    // Must precede the descriptor refresh, which reads signature and id from the buffer; both then
    // come out as 0. It is needed for reused buffers, which still hold the previous object.
    std::memset(table->objectStorage, 0, table->objectCapacity);
    RefreshObjectDescriptor(table, descriptor);
    DropIndexPositions(table);
    table->currentObjectId = 0;
    return 0;
}

uint64_t calls::GetVariableField(MetaData* md, unsigned int tableId, unsigned int field, void** value,
                                 CQuarnix::Object* descriptor) {
    Table* table = nullptr;
    if (uint64_t r = FindTable(md, tableId, false, &table)) return r;
    // A table without variable fields is no error here: whatever the field number, the value comes
    // back null and the descriptor is still filled.
    if (!table->HasVariableFields()) {
        if (value) *value = nullptr;
        if (!table->object) return NoObject(md, table);
        RefreshObjectDescriptor(table, descriptor);
        return 0;
    }
    const int64_t n = int64_t{table->firstVariableField} + field;
    // A field number past the end is accepted when the caller wants just the descriptor. With
    // firstVariableField 5 and fieldTotal 8, fields 0 to 2 are valid and 3 fails if a value is
    // asked for.
    if (n >= table->schema->fieldTotal && (value || !descriptor))
        return OutOfRange(md, table, table->firstVariableField);
    if (!table->object) return NoObject(md, table);
    if (value && n < table->schema->fieldTotal) *value = table->LocateField(static_cast<uint32_t>(n));
    RefreshObjectDescriptor(table, descriptor);
    return 0;
}

uint64_t calls::GetVariableField(MetaData* md, unsigned int tableId, unsigned int field,
                                 unsigned int subField, unsigned int row, void** value,
                                 CQuarnix::Object* descriptor) {
    Table* table = nullptr;
    if (uint64_t r = FindTable(md, tableId, false, &table)) return r;
    const int64_t n = int64_t{table->firstVariableField} + field;
    // The order of the tests matters: the range checks guard the read of fields[n]. Unlike the
    // overload above, this one treats a table without a first variable field as an error.
    if (table->firstVariableField < 0 || n >= table->schema->fieldTotal ||
        table->schema->fields[n].type != CQuarnix::SUB_TABLE)
        return OutOfRange(md, table, n);
    if (subField >= table->schema->fields[n].subFieldTotal) return OutOfRange(md, table, n, subField);
    if (!table->object) return NoObject(md, table);
    if (value) *value = table->LocateSubTableElement(static_cast<uint32_t>(n), subField, row);
    RefreshObjectDescriptor(table, descriptor);
    return 0;
}

// Resets the variable part to zero bytes with extra bytes of room, while the fixed fields, the
// header and currentObjectId stay.
uint64_t calls::PutVariableValues(MetaData* md, unsigned int tableId, CQuarnix::Object* descriptor,
                                  unsigned int extra) {
    Table* table = nullptr;
    if (uint64_t r = FindTable(md, tableId, true, &table)) return r;
    if (!table->objectStorage) return NoObject(md, nullptr);
    if (!table->HasVariableFields()) return FormatEngineError(md, ENGINE_WRONG_CONTEXT);
    if (uint64_t{table->minimumLength} + extra + 16 > UINT32_MAX)
        return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
    const uint32_t need = table->minimumLength + extra + FRONT_WITH_VARIABLE;
    if (table->objectCapacity < need || 2 * uint64_t{need} < table->objectCapacity) {
        // The new block is taken before the old one is freed, so a failure keeps the current
        // object, unlike in NewObject. Only the front and fixed part are copied, as the rest is
        // zeroed below.
        auto* storage = static_cast<uint8_t*>(std::malloc(need));
        if (!storage) return FormatWindowsError(md, ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(storage, table->objectStorage, std::min(table->variableOffset + FRONT_WITH_VARIABLE,
                                                            table->objectCapacity));
        std::free(table->objectStorage);
        table->objectStorage = storage;
        table->objectCapacity = need;
    }
    table->object = table->objectStorage + FRONT_WITH_VARIABLE;
    table->objectLength = table->minimumLength + extra;
    std::memset(table->object + table->variableOffset, 0, table->objectLength - table->variableOffset);
    RefreshObjectDescriptor(table, descriptor);
    return 0;
}

uint64_t calls::PutVariableValues(MetaData* md, unsigned int tableId, const void* data,
                                  unsigned int dataLength, unsigned int field, unsigned int count,
                                  CQuarnix::Object* descriptor) {
    Table* table = nullptr;
    if (uint64_t r = FindTable(md, tableId, true, &table)) return r;
    if (!table->objectStorage || !table->object) return NoObject(md, nullptr);
    if (!table->HasVariableFields()) return FormatEngineError(md, ENGINE_WRONG_CONTEXT);
    const uint64_t result =
        ValueWriter(md, table).Run(static_cast<const uint8_t*>(data), dataLength, field, count);
    // Done after a failure as well; the object is then unchanged, and the descriptor describes it
    // as it stands.
    RefreshObjectDescriptor(table, descriptor);
    return result;
}
