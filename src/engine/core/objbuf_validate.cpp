// The check of an object buffer's variable part before the engine stores it.  It reads
// nothing outside the buffer: a value whose length word or stored length passes the end of
// the buffer (or of the SUB_TABLE value it lies in) is reported as cut off.
#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/result.h"
#include "core/table.h"

#include <cstdlib>
#include <cstring>

using Field = CQuarnix::SchemaField;

namespace {

using objbuf::ReadU16;
using objbuf::ReadU32;

int64_t Difference(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a) - static_cast<int64_t>(b);
}

size_t TextLength(const char16_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

// "%s.%s" of a SUB_TABLE's name and a sub-field's name; the sub-field's name alone when the
// text cannot be allocated, or when there is no SUB_TABLE (a top-level field).
class JoinedName {
public:
    JoinedName(const char16_t* outer, const char16_t* inner) : text(nullptr), fallback(inner) {
        if (!outer) return;
        const char16_t* a = outer;
        const char16_t* b = inner ? inner : u"(null)";
        const size_t la = TextLength(a), lb = TextLength(b);
        text = static_cast<char16_t*>(std::malloc((la + lb + 2) * sizeof(char16_t)));
        if (!text) return;
        std::memcpy(text, a, la * sizeof(char16_t));
        text[la] = u'.';
        std::memcpy(text + la + 1, b, lb * sizeof(char16_t));
        text[la + lb + 1] = 0;
    }
    ~JoinedName() { std::free(text); }
    JoinedName(const JoinedName&) = delete;
    JoinedName& operator=(const JoinedName&) = delete;
    const char16_t* Get() const { return text ? text : fallback; }

private:
    char16_t* text;
    const char16_t* fallback;
};

// How one variable value checks out.
struct Check {
    enum Kind { Ok, Unterminated, CutOff, BadPattern, BadType } kind;
    uint64_t length; // bytes of the value (Ok)
    int64_t detail;  // CutOff: available bytes minus the bytes the value needs (negative)
};

// Checks the variable value of the type at p with available bytes before its end.  Patterns
// with a length of 1 to 3 are refused only at the top level (strictPatterns).
Check CheckValue(uint32_t type, const uint8_t* p, uint64_t available, bool strictPatterns) {
    auto cut = [available](uint64_t needed) {
        return Check{Check::CutOff, 0, Difference(available, needed)};
    };
    switch (type) {
        case CQuarnix::ASTR:
        case CQuarnix::USTR: {
            const uint8_t* after = objbuf::StepValue(type, p, p + available);
            if (!after) return {Check::Unterminated, 0, 0};
            return {Check::Ok, static_cast<uint64_t>(after - p), 0};
        }
        case CQuarnix::SBSTR: {
            if (available < 2) return cut(2);
            const uint64_t length = ReadU16(p) < 2 ? 2 : ReadU16(p);
            if (length > available) return cut(length);
            return {Check::Ok, length, 0};
        }
        case CQuarnix::BSTR:
        case CQuarnix::SUB_TABLE:
        case CQuarnix::PATTERN2D:
        case CQuarnix::PATTERN3D: {
            if (available < 4) return cut(4);
            const uint32_t stored = ReadU32(p);
            if (type == CQuarnix::PATTERN2D || type == CQuarnix::PATTERN3D) {
                const int64_t point = type == CQuarnix::PATTERN2D ? 8 : 12;
                const bool checked = strictPatterns ? stored != 0 : stored > 4;
                if (checked && (static_cast<int64_t>(stored) - 4) % point != 0)
                    return {Check::BadPattern, 0, 0};
            }
            const uint64_t length = stored < 4 ? 4 : stored;
            // A SUB_TABLE passing the end is left to the caller, which reports it its own way.
            if (length > available && type != CQuarnix::SUB_TABLE) return cut(length);
            return {Check::Ok, length, 0};
        }
        default:
            return {Check::BadType, 0, 0};
    }
}

const char16_t* TableName(const Table* table) {
    return table->name;
}

int64_t ObjectId(const Table* table) {
    return static_cast<int64_t>(table->currentObjectId);
}

// The failure of a value check.  A sub-field of a row is named after its SUB_TABLE (outer),
// except in the schema message of BAD_FIELD_TYPE.
uint64_t Report(MetaData* record, Table* table, const Check& check, const Field& field,
                const char16_t* outer) {
    if (check.kind == Check::BadType)
        return FormatEngineError(record, ENGINE_FIELD_TYPE, TableName(table), field.name, field.type);
    const JoinedName name(outer, field.name);
    if (check.kind == Check::BadPattern)
        return FormatEngineError(record, ENGINE_FIELD_OFFSET, TableName(table), name.Get(), ObjectId(table));
    return FormatEngineError(record, ENGINE_FIELD_FORMAT, TableName(table), name.Get(), ObjectId(table),
                             check.kind == Check::CutOff ? check.detail : 0);
}

// A buffer of a table without variable fields: exactly the fixed record size.
uint64_t ValidateFixedOnly(MetaData* record, Table* table, uint32_t length) {
    if (length == table->variableOffset) return 0;
    const int64_t detail = Difference(length, table->variableOffset);
    if (detail > 0)
        return FormatEngineError(record, ENGINE_BUFFER_TOO_LONG, TableName(table), nullptr, ObjectId(table),
                                 detail);
    // Name the first fixed field that the buffer does not hold.
    const char16_t* name = nullptr;
    if (const CQuarnix::Schema* schema = table->schema; schema && schema->fields) {
        const uint64_t header = table->ObjectHeaderSize();
        for (uint16_t i = 0; i < schema->fieldTotal && !name; ++i) {
            const int64_t size = objbuf::FixedSize(schema->fields[i]);
            if (size < 0 || header + schema->fields[i].offset + static_cast<uint64_t>(size) > length)
                name = schema->fields[i].name;
        }
        if (!name && schema->fieldTotal) name = schema->fields[schema->fieldTotal - 1].name;
    }
    return FormatEngineError(record, ENGINE_FIELD_FORMAT, TableName(table), name, ObjectId(table), detail);
}

} // namespace

uint64_t ValidateVariableFields(MetaData* record, Table* table, const uint8_t* buffer, uint32_t length) {
    if (!buffer) return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    if (!table->HasVariableFields()) return ValidateFixedOnly(record, table, length);
    const CQuarnix::Schema* schema = table->schema;
    if (!schema || !schema->fields || table->firstVariableField < 0)
        return FormatEngineError(record, ENGINE_NO_CURRENT_OBJECT);
    const Field* fields = schema->fields;
    const uint16_t total = schema->fieldTotal;

    uint32_t i = static_cast<uint32_t>(table->firstVariableField);
    if (length < table->variableOffset) {
        const char16_t* name = i < total ? fields[i].name : nullptr;
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, TableName(table), name, ObjectId(table),
                                 Difference(length, table->variableOffset));
    }
    uint64_t pos = table->variableOffset;
    for (; i < total && pos < length; ++i) {
        const Field& field = fields[i];
        const uint8_t* p = buffer + pos;
        const Check check = CheckValue(field.type, p, length - pos, true);
        if (check.kind != Check::Ok) return Report(record, table, check, field, nullptr);
        if (field.type == CQuarnix::SUB_TABLE) {
            if (check.length > length - pos)
                return FormatEngineError(record, ENGINE_BUFFER_TOO_LONG, TableName(table), field.name,
                                         ObjectId(table), Difference(pos + check.length, length));
            if (uint64_t result = ValidateSubTableRows(record, table, field.name, field.subFields,
                                                       field.subFieldTotal, p, p + check.length))
                return result;
        }
        pos += check.length;
    }
    const int64_t detail = Difference(length, pos);
    if (i < total)
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, TableName(table), fields[i].name,
                                 ObjectId(table), detail);
    if (detail != 0)
        return FormatEngineError(record, ENGINE_BUFFER_TOO_LONG, TableName(table), nullptr, ObjectId(table),
                                 detail);
    return 0;
}

uint64_t ValidateSubTableRows(MetaData* record, Table* table, const char16_t* fieldName,
                              const Field* subFields, uint32_t count, const uint8_t* start,
                              const uint8_t* end) {
    const uint64_t valueLength = static_cast<uint64_t>(end - start);
    if (count && !subFields)
        return FormatEngineError(record, ENGINE_FIELD_FORMAT, TableName(table), fieldName, ObjectId(table),
                                 0);
    auto fail46 = [&](const Field& sub, int64_t detail) {
        return Report(record, table, {Check::CutOff, 0, detail}, sub, fieldName);
    };

    uint64_t pos = 4;
    while (pos < valueLength) {
        const uint64_t rowStart = pos;
        for (uint32_t j = 0; j < count; ++j) {
            const Field& sub = subFields[j];
            if (pos >= valueLength) return fail46(sub, Difference(valueLength, pos));
            if (sub.type & 1) {
                const int64_t size = objbuf::FixedSize(sub);
                if (size < 0)
                    return FormatEngineError(record, ENGINE_FIELD_TYPE, TableName(table), sub.name, sub.type);
                const uint64_t fieldEnd = rowStart + sub.offset + static_cast<uint64_t>(size);
                if (fieldEnd > valueLength) return fail46(sub, Difference(valueLength, fieldEnd));
                pos = fieldEnd;
                continue;
            }
            if (sub.type < CQuarnix::ASTR || sub.type > CQuarnix::PATTERN3D)
                return FormatEngineError(record, ENGINE_FIELD_TYPE, TableName(table), sub.name, sub.type);
            // A variable sub-field begins no earlier than its offset in the row.
            if (rowStart + sub.offset > pos) pos = rowStart + sub.offset;
            if (pos >= valueLength) return fail46(sub, Difference(valueLength, pos));
            const uint8_t* p = start + pos;
            const Check check = CheckValue(sub.type, p, valueLength - pos, false);
            if (check.kind != Check::Ok) return Report(record, table, check, sub, fieldName);
            if (sub.type == CQuarnix::SUB_TABLE) {
                if (check.length > valueLength - pos)
                    return fail46(sub, Difference(valueLength, pos + check.length));
                if (uint64_t result = ValidateSubTableRows(record, table, sub.name, sub.subFields,
                                                           sub.subFieldTotal, p, p + check.length))
                    return result;
            }
            pos += check.length;
        }
        // A row that takes no bytes can never fill the rest of the value.
        if (pos == rowStart) break;
    }
    if (pos != valueLength)
        return FormatEngineError(record, ENGINE_BUFFER_TOO_LONG, TableName(table), nullptr, ObjectId(table),
                                 Difference(valueLength, pos));
    return 0;
}
