// Helpers of the table tests: caller-side schemas built from short descriptions, a comparison
// of two schemas record by record, and stored records as the table file keeps them.
#pragma once

#include "core/quarnix_export.h"
#include "table_v14_file.h" // by its own folder, as the standalone fuzz build finds it

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace table_test {

using Q = CQuarnix;

// A field: type, ARRAY or expected length, name and the fields of a SUB_TABLE row.
struct FieldDesc {
    uint32_t type;
    uint32_t length = 0;
    std::u16string name = u"f";
    std::vector<FieldDesc> subs = {};
};

struct IndexDesc {
    uint8_t type;
    std::vector<Q::SchemaSegment> segments;
    uint16_t maxObjects = 0;
};

// A schema as a caller builds it: the records live in the object, which must outlive every use
// of schema.
class SchemaSpec {
public:
    SchemaSpec(const std::u16string& table, const std::vector<FieldDesc>& fields,
               const std::vector<IndexDesc>& indexes = {}, uint32_t flags = 0) {
        tableName_ = table;
        schema = Q::Schema{};
        schema.flags = flags;
        schema.tableName = tableName_.c_str();
        schema.fieldTotal = static_cast<uint16_t>(fields.size());
        schema.fields = Level(fields);
        schema.indexTotal = static_cast<uint16_t>(indexes.size());
        if (!indexes.empty()) {
            indexes_.resize(indexes.size());
            for (size_t j = 0; j < indexes.size(); ++j) {
                Q::SchemaIndex& index = indexes_[j];
                index = Q::SchemaIndex{};
                index.type = indexes[j].type;
                index.segmentTotal = static_cast<uint16_t>(indexes[j].segments.size());
                segments_.push_back(indexes[j].segments);
                index.segments = segments_.back().empty() ? nullptr : segments_.back().data();
                if (index.type == Q::A_LIST || index.type == Q::W_LIST) index.maxObjects = indexes[j].maxObjects;
            }
            schema.indexes = indexes_.data();
        }
    }
    SchemaSpec(const SchemaSpec&) = delete;
    SchemaSpec& operator=(const SchemaSpec&) = delete;

    Q::SchemaField& Field(size_t i) { return schema.fields[i]; }
    Q::SchemaIndex& Index(size_t j) { return schema.indexes[j]; }

    Q::Schema schema{};

private:
    Q::SchemaField* Level(const std::vector<FieldDesc>& fields) {
        if (fields.empty()) return nullptr;
        levels_.emplace_back(fields.size());
        std::vector<Q::SchemaField>& level = levels_.back();
        for (size_t i = 0; i < fields.size(); ++i) {
            names_.push_back(fields[i].name);
            level[i] = Q::SchemaField{};
            level[i].type = fields[i].type;
            level[i].length = fields[i].length;
            level[i].name = names_.back().c_str();
            if (fields[i].type == Q::SUB_TABLE) {
                level[i].subFieldTotal = static_cast<uint16_t>(fields[i].subs.size());
                level[i].subFields = Level(fields[i].subs);
            }
        }
        return level.data();
    }

    std::u16string tableName_;
    std::deque<std::u16string> names_;
    std::deque<std::vector<Q::SchemaField>> levels_;
    std::vector<Q::SchemaIndex> indexes_;
    std::deque<std::vector<Q::SchemaSegment>> segments_;
};

// The open table's schema as GetTableSchema gives it, in *buffer (*schema points into it); the
// failure of either call.
inline uint64_t ReadSchema(Q& q, unsigned table, std::vector<uint64_t>* buffer, Q::Schema** schema) {
    unsigned size = 0;
    if (uint64_t r = q.GetTableSchema(table, nullptr, &size)) return r;
    buffer->assign(size / 8 + 1, 0);
    *schema = reinterpret_cast<Q::Schema*>(buffer->data());
    return q.GetTableSchema(table, *schema, &size);
}

inline std::u16string Text(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string(u"(none)");
}

// Compares two levels of field records (offsets, lengths, counts, names, sub-fields).
inline void ExpectSameFields(const Q::SchemaField* a, const Q::SchemaField* b, uint32_t count,
                             const std::string& where) {
    for (uint32_t i = 0; i < count; ++i) {
        const std::string at = where + "/" + std::to_string(i);
        EXPECT_EQ(a[i].type, b[i].type) << at;
        EXPECT_EQ(a[i].offset, b[i].offset) << at;
        EXPECT_EQ(a[i].length, b[i].length) << at;
        EXPECT_EQ(a[i].subFieldTotal, b[i].subFieldTotal) << at;
        EXPECT_EQ(a[i].nestedFieldTotal, b[i].nestedFieldTotal) << at;
        EXPECT_EQ(Text(a[i].name), Text(b[i].name)) << at;
        if (a[i].type == Q::SUB_TABLE && a[i].subFieldTotal && b[i].subFieldTotal)
            ExpectSameFields(a[i].subFields, b[i].subFields, a[i].subFieldTotal, at);
    }
}

// Compares two schemas: header values, field records at every depth, indexes and segments.
inline void ExpectSameSchema(const Q::Schema& a, const Q::Schema& b) {
    EXPECT_EQ(a.indexLockOrder, b.indexLockOrder);
    EXPECT_EQ(a.indexTotal, b.indexTotal);
    EXPECT_EQ(a.fieldTotal, b.fieldTotal);
    EXPECT_EQ(a.flags, b.flags);
    ExpectSameFields(a.fields, b.fields, a.fieldTotal, "field");
    for (uint32_t j = 0; j < a.indexTotal && j < b.indexTotal; ++j) {
        EXPECT_EQ(a.indexes[j].flags, b.indexes[j].flags) << "index " << j;
        EXPECT_EQ(a.indexes[j].type, b.indexes[j].type) << "index " << j;
        EXPECT_EQ(a.indexes[j].length, b.indexes[j].length) << "index " << j;
        ASSERT_EQ(a.indexes[j].segmentTotal, b.indexes[j].segmentTotal) << "index " << j;
        for (uint32_t t = 0; t < a.indexes[j].segmentTotal; ++t) {
            EXPECT_EQ(a.indexes[j].segments[t].field, b.indexes[j].segments[t].field);
            EXPECT_EQ(a.indexes[j].segments[t].mode, b.indexes[j].segments[t].mode);
        }
    }
}

// The words of the search-index tests' texts, the wide form of an ASCII text, and whether a
// text of words separated by single spaces holds a word.
inline constexpr const char* VOCABULARY[] = {"red", "green", "blue", "cyan", "gold", "pink"};
inline std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
inline bool HasWord(const std::string& text, const std::string& word) {
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, word) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A new database at path with one table (ID 1) {INT64 k, ASTR text} and a unique B+Tree on k:
// "" or the step that failed.
inline std::string CreateKeyTextTable(const std::u16string& path, const char16_t* name) {
    Q q;
    if (q.CreateDatabase(path.c_str()) || q.BeginTransaction(Q::EXCLUSIVE, 10000)) return "create database";
    SchemaSpec spec(name, {{Q::INT64, 0, u"k"}, {Q::ASTR, 0, u"text"}}, {{Q::B_TREE, {{0, 0}}}});
    unsigned id = 0;
    if (q.CreateTable(&spec.schema, &id) || id != 1) return "create table";
    if (q.CommitTransaction(true) || q.EndTransaction()) return "commit";
    return "";
}

} // namespace table_test
