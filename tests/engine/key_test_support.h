// Helpers of the key tests: tables with a live schema block laid out as the schema check lays
// it out, object buffers built from field values, and value records for search keys.
#pragma once

#include "core/metadata.h"
#include "core/objbuf.h"
#include "core/table.h"
#include "index/keybuild.h"
#include "core/keypool.h"
#include "core/fieldlayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string>
#include <vector>

namespace key_test {

using Q = CQuarnix;

struct FieldSpec {
    uint32_t type;
    std::vector<FieldSpec> subs = {};
    uint32_t length = 0;             // ARRAY: its size
    const char16_t* name = u"field"; // the name messages give the field
};

struct IndexSpec {
    uint8_t type;
    std::vector<Q::SchemaSegment> segments;
};

inline uint32_t SizeOf(const FieldSpec& f) {
    Q::SchemaField record = {};
    record.type = f.type;
    record.length = f.length;
    const int64_t size = objbuf::FixedSize(record);
    return size < 0 ? 0 : static_cast<uint32_t>(size);
}

inline uint32_t AlignmentOf(const FieldSpec& f) {
    switch (f.type) {
        case Q::FILETIME:
        case Q::RECT:
        case Q::CUBE:
            return 4;
        case Q::ARRAY:
            return 1;
        default:
            return SizeOf(f);
    }
}

inline uint32_t MinimumOf(uint32_t type) {
    return type == Q::ASTR ? 1 : type == Q::USTR || type == Q::SBSTR ? 2 : 4;
}

inline uint32_t CountRecords(const std::vector<FieldSpec>& fields) {
    uint32_t n = 0;
    for (const FieldSpec& f : fields) n += 1 + CountRecords(f.subs);
    return n;
}

// Lays one level out (fixed fields aligned to min(alignment, packing), variable ones at the end
// of the fixed ones) into records, the sub-field records taken from *next; returns the level's
// fixed size.
inline uint32_t LayOut(const std::vector<FieldSpec>& specs, Q::SchemaField* records, Q::SchemaField** next,
                       uint32_t packing = 8) {
    uint32_t running = 0;
    for (size_t i = 0; i < specs.size(); ++i) {
        const FieldSpec& spec = specs[i];
        Q::SchemaField& r = records[i];
        r.type = spec.type;
        r.name = spec.name;
        if (spec.type & 1) {
            const uint32_t a = std::max<uint32_t>(std::min(AlignmentOf(spec), packing), 1);
            r.offset = (running + a - 1) / a * a;
            r.length = SizeOf(spec);
            running = r.offset + r.length;
        } else {
            r.offset = running;
            r.length = MinimumOf(spec.type);
        }
        if (spec.type == Q::SUB_TABLE) {
            r.subFieldTotal = static_cast<uint16_t>(spec.subs.size());
            r.nestedFieldTotal = static_cast<uint16_t>(CountRecords(spec.subs));
            r.subFields = *next;
            *next += spec.subs.size();
            LayOut(spec.subs, r.subFields, next, packing);
        }
    }
    return running;
}

// Descriptor values as the schema check computes them: key length in words and flags.
inline void Describe(const Q::Schema& schema, Q::SchemaIndex& index) {
    uint32_t bytes = 0;
    index.flags = 0;
    for (uint16_t s = 0; s < index.segmentTotal; ++s) {
        const int32_t field = index.segments[s].field;
        if (field < 0) {
            bytes += field == -1 && (schema.flags & Q::USE_64BIT_OBJECT_IDS) ? 8 : 4;
            continue;
        }
        if (field >= schema.fieldTotal) index.flags |= Q::MULTI_ENTRY;
        const Q::SchemaField* record = keybuild::FindFieldRecord(&schema, static_cast<uint32_t>(field));
        bytes += record->length;
        if (!(record->type & 1) && index.type == Q::B_TREE) index.flags |= Q::VARIABLE_KEY;
    }
    if (index.flags & Q::VARIABLE_KEY) bytes += 4;
    index.length = (bytes + 3) / 4;
}

// The packing of fixed fields that the schema flags ask for.
inline uint32_t PackingOf(uint32_t flags) {
    return SchemaPacking(flags);
}

// An open-table record (named "keys" unless another name is given) over a live schema block of
// the fields and indexes; the descriptors' key lengths and flags as the schema check computes
// them unless describe is false (then they stay 0).
inline std::unique_ptr<Table> MakeTable(const std::vector<FieldSpec>& fields,
                                        const std::vector<IndexSpec>& indexes, uint32_t flags = 0,
                                        bool describe = true, const std::u16string& tableName = u"keys") {
    const uint32_t records = CountRecords(fields);
    size_t segments = 0;
    for (const IndexSpec& s : indexes) segments += s.segments.size();
    const size_t size = sizeof(Q::Schema) + records * sizeof(Q::SchemaField) +
                        indexes.size() * sizeof(Q::SchemaIndex) + segments * sizeof(Q::SchemaSegment);
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    auto* schema = reinterpret_cast<Q::Schema*>(block);
    schema->fieldTotal = static_cast<uint16_t>(fields.size());
    schema->nestedFieldTotal = static_cast<uint16_t>(records);
    schema->flags = flags;
    schema->indexTotal = static_cast<uint16_t>(indexes.size());
    schema->fields = reinterpret_cast<Q::SchemaField*>(block + sizeof(Q::Schema));
    schema->indexes = reinterpret_cast<Q::SchemaIndex*>(schema->fields + records);
    Q::SchemaField* next = schema->fields + fields.size();
    const uint32_t fixedSize = LayOut(fields, schema->fields, &next, PackingOf(flags));
    auto* segment = reinterpret_cast<Q::SchemaSegment*>(schema->indexes + indexes.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
        Q::SchemaIndex& index = schema->indexes[i];
        index.type = indexes[i].type;
        index.segmentTotal = static_cast<uint16_t>(indexes[i].segments.size());
        index.segments = segment;
        for (const Q::SchemaSegment& s : indexes[i].segments) *segment++ = s;
        if (describe) Describe(*schema, index);
    }

    auto table = std::make_unique<Table>(static_cast<uint16_t>(indexes.size()));
    table->schema = schema;
    const uint32_t header = flags & Q::USE_64BIT_OBJECT_IDS ? 10 : 6;
    table->variableOffset = header + fixedSize;
    table->minimumLength = table->variableOffset;
    table->firstVariableField = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].type & 1) continue;
        if (table->firstVariableField < 0) table->firstVariableField = static_cast<int32_t>(i);
        table->minimumLength += MinimumOf(fields[i].type);
    }
    table->name = static_cast<char16_t*>(std::calloc(tableName.size() + 1, sizeof(char16_t)));
    std::memcpy(table->name, tableName.data(), tableName.size() * sizeof(char16_t));
    return table;
}

// ----- Values and object buffers ---------------------------------------------------------------

// A field value: the bytes of a fixed value or of an encoded text (terminator included), or the
// rows of a SUB_TABLE.
struct Value {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<Value>> rows;
};

template <class T> Value Fixed(T value) {
    Value v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
}

inline Value Astr(const std::string& text) {
    Value v;
    v.bytes.assign(text.begin(), text.end());
    v.bytes.push_back(0);
    return v;
}

inline Value Ustr(const std::u16string& text) {
    Value v;
    for (char16_t unit : text) {
        v.bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        v.bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    v.bytes.push_back(0);
    v.bytes.push_back(0);
    return v;
}

inline Value Rows(std::vector<std::vector<Value>> rows) {
    Value v;
    v.rows = std::move(rows);
    return v;
}

// Encodes one element (the object's fields without header, or a row).
inline void EncodeElement(const Q::SchemaField* fields, size_t count, const std::vector<Value>& values,
                          std::vector<uint8_t>& out) {
    const size_t start = out.size();
    uint32_t fixedEnd = 0;
    for (size_t i = 0; i < count; ++i)
        if (fields[i].type & 1) fixedEnd = std::max(fixedEnd, fields[i].offset + fields[i].length);
    out.resize(start + fixedEnd, 0);
    for (size_t i = 0; i < count; ++i) {
        const Value& value = values[i];
        if (fields[i].type & 1) {
            std::copy(value.bytes.begin(), value.bytes.end(), out.begin() + start + fields[i].offset);
        } else if (fields[i].type == Q::SUB_TABLE) {
            const size_t lengthAt = out.size();
            out.resize(out.size() + 4);
            for (const std::vector<Value>& row : value.rows)
                EncodeElement(fields[i].subFields, fields[i].subFieldTotal, row, out);
            const uint32_t length = static_cast<uint32_t>(out.size() - lengthAt);
            std::memcpy(out.data() + lengthAt, &length, 4);
        } else {
            out.insert(out.end(), value.bytes.begin(), value.bytes.end());
        }
    }
}

// An object buffer of the table with the given top-level values.
inline std::vector<uint8_t> MakeObject(const Table& table, const std::vector<Value>& values,
                                       uint64_t id = 1) {
    const bool wide = table.schema->flags & Q::USE_64BIT_OBJECT_IDS;
    std::vector<uint8_t> out(wide ? 10 : 6, 0);
    out[0] = 0x5A;
    std::memcpy(out.data() + 2, &id, wide ? 8 : 4);
    EncodeElement(table.schema->fields, table.schema->fieldTotal, values, out);
    return out;
}

// ----- Building keys ---------------------------------------------------------------------------

// A key as words: the counted words of a variable key (count word included) or the fixed ones.
inline std::vector<uint32_t> Words(const Table& table, uint32_t index, const uint32_t* key) {
    const Q::SchemaIndex& d = table.schema->indexes[index];
    const uint32_t n = (d.flags & Q::VARIABLE_KEY) ? key[0] : d.length;
    return std::vector<uint32_t>(key, key + n);
}

inline void ReturnKey(Table& table, uint32_t index, uint32_t* key) {
    if (table.schema->indexes[index].flags & Q::VARIABLE_KEY)
        TableReturnVariableKeyBuffer(&table, index, key);
    else
        TableReturnKeyBuffer(&table, index, key);
}

// The keys of one object for one index: one per row combination, stepping the cursor until
// no key comes.  The object is an exact-size heap copy so that ASan sees any read past it.
inline ::testing::AssertionResult ObjectKeys(Table& table, uint32_t index, const std::vector<uint8_t>& object,
                                             std::vector<std::vector<uint32_t>>* keys,
                                             uint64_t objectId = 1) {
    keys->clear();
    MetaData record;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[object.size()]);
    std::memcpy(copy.get(), object.data(), object.size());
    ObjectFieldCursor cursor;
    uint64_t result = cursor.Begin(&record, &table, index, copy.get(), copy.get() + object.size());
    if (result != 0) return ::testing::AssertionFailure() << "Begin failed: " << std::hex << result;
    for (int round = 0; round < 10000; ++round) {
        uint32_t* key = nullptr;
        result = BuildIndexKeys(&record, &table, index, &cursor, objectId, &key);
        if (result != 0)
            return ::testing::AssertionFailure() << "BuildIndexKeys failed: " << std::hex << result;
        if (!key) return ::testing::AssertionSuccess();
        keys->push_back(Words(table, index, key));
        ReturnKey(table, index, key);
        if (!(table.schema->indexes[index].flags & Q::MULTI_ENTRY)) return ::testing::AssertionSuccess();
        cursor.Next();
    }
    return ::testing::AssertionFailure() << "no end of the row combinations";
}

// The search key of a value record, as words.
inline ::testing::AssertionResult SearchKey(Table& table, uint32_t index, const std::vector<uint8_t>& values,
                                            std::vector<uint32_t>* words) {
    MetaData record;
    uint32_t* key = nullptr;
    const uint64_t result = BuildSearchKey(&record, &table, values.data(), index, &key);
    if (result != 0) return ::testing::AssertionFailure() << "BuildSearchKey failed: " << std::hex << result;
    if (!key) return ::testing::AssertionFailure() << "BuildSearchKey gave no key";
    *words = Words(table, index, key);
    ReturnKey(table, index, key);
    return ::testing::AssertionSuccess();
}

// Appends values to a value record.
inline void Pack(std::vector<uint8_t>& record, const Value& value) {
    record.insert(record.end(), value.bytes.begin(), value.bytes.end());
}

} // namespace key_test
