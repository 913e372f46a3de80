// Random schemas, segment modes and objects: the search key built from the values of each row
// combination equals, word for word, the key built from the object.
#include "key_test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace key_test;

const uint32_t FIXED_TYPES[] = {Q::BOOL,    Q::CHAR8, Q::CHAR16,   Q::INT8,     Q::UINT8,      Q::INT16,
                                Q::UINT16,  Q::INT32, Q::UINT32,   Q::INT64,    Q::UINT64,     Q::FLOAT32,
                                Q::FLOAT64, Q::DATE,  Q::FILETIME, Q::OBJECTID, Q::OBJECTID64, Q::ARRAY};

// Text pieces that reach every text rule: letters of both cases, digits and '-', the drop
// sets, white space, multi-byte UTF-8 (whole and broken), Latin-1 bytes.
const char* const PIECES8[] = {"a",
                               "Z",
                               "q",
                               "0",
                               "5",
                               "9",
                               "-",
                               ",",
                               ".",
                               "'",
                               " ",
                               "\t",
                               "\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80",
                               "\x80",
                               "\xC3",
                               "\xC4",
                               "\xFF",
                               "_"};
// UTF-16 units: the same, plus Unicode letters, digits and spaces, and surrogates alone and
// paired in both orders.
const char16_t* const PIECES16[] = {u"a",
                                    u"Z",
                                    u"0",
                                    u"7",
                                    u"-",
                                    u",",
                                    u".",
                                    u"'",
                                    u" ",
                                    u"\u00C4",
                                    u"\u00E9",
                                    u"\u0660",
                                    u"\u3000",
                                    u"\u2000",
                                    u"\u4E2D",
                                    u"\xD800",
                                    u"\xDC00",
                                    u"\xD83D\xDE00",
                                    u"\xDE00\xD83D",
                                    u"_"};

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

    FieldSpec Field(bool allowText) {
        if (allowText && Chance(40)) return {Chance(50) ? Q::ASTR : Q::USTR};
        FieldSpec f{FIXED_TYPES[Below(std::size(FIXED_TYPES))]};
        if (f.type == Q::ARRAY) f.length = Below(6);
        return f;
    }

    // Fixed fields first, then variable ones, as the schema check requires.
    std::vector<FieldSpec> Level(uint32_t count) {
        std::vector<FieldSpec> fields;
        for (uint32_t i = 0; i < count; ++i) fields.push_back(Field(true));
        std::stable_partition(fields.begin(), fields.end(),
                              [](const FieldSpec& f) { return (f.type & 1) != 0; });
        return fields;
    }

    uint32_t Mode(uint32_t type) {
        if (type & 1) return Chance(50) ? Q::DESCENDING : 0;
        uint32_t mode = static_cast<uint32_t>(random_()) & 0x3EF;
        if ((mode & Q::TO_UPPER_CASE) && (mode & Q::TO_LOWER_CASE))
            mode &= ~static_cast<uint32_t>(Q::TO_LOWER_CASE);
        return mode;
    }

    Value ValueOf(const FieldSpec& f) {
        if (f.type == Q::ASTR) {
            std::string text;
            for (uint32_t n = Below(14); n > 0; --n) text += PIECES8[Below(std::size(PIECES8))];
            return Astr(text);
        }
        if (f.type == Q::USTR) {
            std::u16string text;
            for (uint32_t n = Below(14); n > 0; --n) text += PIECES16[Below(std::size(PIECES16))];
            return Ustr(text);
        }
        Value v;
        v.bytes.resize(SizeOf(f));
        for (uint8_t& b : v.bytes) b = static_cast<uint8_t>(random_());
        return v;
    }

    std::vector<Value> Element(const std::vector<FieldSpec>& fields) {
        std::vector<Value> values;
        for (const FieldSpec& f : fields) {
            if (f.type != Q::SUB_TABLE) {
                values.push_back(ValueOf(f));
                continue;
            }
            std::vector<std::vector<Value>> rows;
            for (uint32_t r = Below(4); r > 0; --r) rows.push_back(Element(f.subs));
            values.push_back(Rows(std::move(rows)));
        }
        return values;
    }

    uint64_t Id() { return random_() & 0xFFFFFFFFFFull; }

private:
    std::mt19937_64 random_;
};

// The value record of one row combination: each segment's value as a caller passes it.
std::vector<uint8_t> ValueRecord(const Table& table, const std::vector<Value>& top, uint32_t row,
                                 uint64_t id) {
    const Q::Schema& schema = *table.schema;
    std::vector<uint8_t> record;
    const Q::SchemaIndex& index = schema.indexes[0];
    for (uint16_t s = 0; s < index.segmentTotal; ++s) {
        const int32_t field = index.segments[s].field;
        if (field < 0) {
            const uint64_t number = field == -1 ? id : row;
            const size_t bytes = field == -1 && (schema.flags & Q::USE_64BIT_OBJECT_IDS) ? 8 : 4;
            for (size_t k = 0; k < bytes; ++k) record.push_back(static_cast<uint8_t>(number >> (8 * k)));
        } else if (field < schema.fieldTotal) {
            Pack(record, top[static_cast<size_t>(field)]);
        } else {
            // The one SUB_TABLE is the last top-level field; its sub-fields follow the top level.
            Pack(record, top.back().rows[row][static_cast<size_t>(field - schema.fieldTotal)]);
        }
    }
    return record;
}

TEST(KeyRandom, SearchKeysEqualObjectKeys) {
    Generator gen(0x5EA4C4);
    int cases = 0;
    int multiKeys = 0;
    int variableKeys = 0;
    while (cases < 10000) {
        // A schema: fixed and text fields, sometimes one SUB_TABLE (last) with its own fields.
        std::vector<FieldSpec> fields = gen.Level(1 + gen.Below(4));
        const bool sub = gen.Chance(35);
        if (sub) fields.push_back({Q::SUB_TABLE, gen.Level(1 + gen.Below(3))});

        // A B+Tree index over fields, sub-fields, the object ID and (first, or with sub-fields)
        // the row number; no segment on the SUB_TABLE itself.
        std::vector<uint32_t> candidates;
        for (uint32_t i = 0; i < fields.size(); ++i)
            if (fields[i].type != Q::SUB_TABLE) candidates.push_back(i);
        if (sub)
            for (uint32_t i = 0; i < fields.back().subs.size(); ++i)
                candidates.push_back(static_cast<uint32_t>(fields.size()) + i);
        IndexSpec index{Q::B_TREE, {}};
        for (uint32_t n = 1 + gen.Below(4); n > 0; --n) {
            const uint32_t pick = gen.Below(static_cast<uint32_t>(candidates.size()) + 2);
            if (pick == candidates.size()) {
                index.segments.push_back({-1, gen.Mode(1)});
            } else if (pick == candidates.size() + 1) {
                if (sub || index.segments.empty()) index.segments.push_back({-2, gen.Mode(1)});
            } else {
                const uint32_t field = candidates[pick];
                const FieldSpec& spec =
                    field < fields.size() ? fields[field] : fields.back().subs[field - fields.size()];
                index.segments.push_back({static_cast<int32_t>(field), gen.Mode(spec.type)});
            }
        }
        std::unique_ptr<Table> table =
            MakeTable(fields, {index}, gen.Chance(50) ? static_cast<uint32_t>(Q::USE_64BIT_OBJECT_IDS) : 0);
        const Q::SchemaIndex& d = table->schema->indexes[0];
        const bool multi = d.flags & Q::MULTI_ENTRY;
        if (d.length == 0) continue; // segments on empty ARRAYs only: a key of no words (code 19)

        for (int object = 0; object < 5; ++object, ++cases) {
            const std::vector<Value> values = gen.Element(fields);
            const uint64_t id = gen.Id();
            std::vector<std::vector<uint32_t>> keys;
            ASSERT_TRUE(ObjectKeys(*table, 0, MakeObject(*table, values, id), &keys, id));
            const size_t expected = multi ? values.back().rows.size() : 1;
            ASSERT_EQ(keys.size(), expected) << "case " << cases;
            for (uint32_t row = 0; row < keys.size(); ++row) {
                std::vector<uint32_t> words;
                ASSERT_TRUE(SearchKey(*table, 0, ValueRecord(*table, values, row, id), &words));
                ASSERT_EQ(words, keys[row]) << "case " << cases << " row " << row;
            }
            multiKeys += multi ? static_cast<int>(keys.size()) : 0;
            variableKeys += (d.flags & Q::VARIABLE_KEY) ? 1 : 0;
        }
    }
    // The mix reached both key forms and multi-entry indexes.
    EXPECT_GT(multiKeys, 1000);
    EXPECT_GT(variableKeys, 3000);
}

} // namespace
