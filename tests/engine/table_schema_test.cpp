// The schema check and layout, the serialised form with its relocation, and hostile blocks.
#include "core/metadata.h"
#include "core/result.h"
#include "index/keybuild.h"
#include "engine/table_test_util.h"
#include "core/schema.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace table_test;

// MetaData may hold a null errorText, which becomes an empty string here, so the result can be
// compared or streamed without a null test at each use.
std::u16string RecordErrorText(const MetaData& md) {
    return md.errorText ? std::u16string(md.errorText) : std::u16string();
}

// CheckSchema has two outputs besides its result: it writes offsets, lengths, counts and index
// flags back into the records of spec, and puts the totals into layout. A spec that has been
// through here therefore no longer holds just what the test put in.
uint64_t Check(SchemaSpec& spec, SchemaLayout* layout, MetaData* md) {
    return CheckSchema(md, u"T", spec.schema, layout);
}

// One accepted schema and the values expected of it. offsets and lengths run parallel to the
// top-level fields and are compared with the records after the check, not with the lengths given
// in fields.
struct LayoutCase {
    const char* what;
    std::vector<FieldDesc> fields;
    uint32_t flags;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> lengths;
    // fixed is the end of the fixed fields plus 6 bytes, or plus 10 with 64-bit object IDs.
    // minimum adds the least size of each variable field, and expected adds their expected lengths
    // and 12 more bytes, with a floor of 20.
    uint32_t fixed, minimum, expected;
    // The number of the first variable field, or -1 when the record has none.
    int32_t firstVariable;
};

TEST(TableSchema, LayoutOfFields) {
    // In "default packing" the INT32 moves from 1 to 4 and the FILETIME lies at 8, so the fields
    // end at 16 and 16 + 6 gives 22. In "variable minimums" the pattern lengths 21, 30 and 2
    // become 20, 28 and 4, and each variable field gets offset 4, where the fixed part ends. With
    // a lone ASTR the expected size would be 6 + 1 + 12 = 19, which the floor lifts to 20.
    const std::vector<LayoutCase> cases = {
        {"default packing", {{Q::INT8}, {Q::INT32}, {Q::FILETIME}}, 0, {0, 4, 8}, {1, 4, 8}, 22, 22, 22, -1},
        {"packed to 1", {{Q::INT8}, {Q::INT32}, {Q::FILETIME}}, 0x10, {0, 1, 5}, {1, 4, 8}, 19, 19, 19, -1},
        {"packed to 2", {{Q::INT8}, {Q::INT32}}, 0x20, {0, 2}, {1, 4}, 12, 12, 12, -1},
        {"FILETIME aligned to 4", {{Q::INT8}, {Q::FILETIME}}, 0, {0, 4}, {1, 8}, 18, 18, 18, -1},
        {"INT64 aligned to 8", {{Q::INT8}, {Q::INT64}}, 0, {0, 8}, {1, 8}, 22, 22, 22, -1},
        {"64-bit object IDs", {{Q::INT32}}, Q::USE_64BIT_OBJECT_IDS, {0}, {4}, 14, 14, 14, -1},
        {"empty ARRAY", {{Q::ARRAY, 0}, {Q::UINT8}}, 0, {0, 0}, {0, 1}, 7, 7, 7, -1},
        {"ARRAY and RECT", {{Q::ARRAY, 3}, {Q::RECT}, {Q::CUBE}}, 0, {0, 4, 20}, {3, 16, 24}, 50, 50, 50, -1},
        {"variable minimums",
         {{Q::INT32}, {Q::ASTR, 0}, {Q::SBSTR, 1}, {Q::PATTERN2D, 21}, {Q::PATTERN3D, 30}, {Q::PATTERN2D, 2}},
         0,
         {0, 4, 4, 4, 4, 4},
         {4, 1, 2, 20, 28, 4},
         10,
         10 + 1 + 2 + 4 + 4 + 4,
         10 + 1 + 2 + 20 + 28 + 4 + 12,
         1},
        {"expected size at least 20", {{Q::ASTR, 0}}, 0, {0}, {1}, 6, 7, 20, 0},
        {"expected size plus 12", {{Q::UINT8}, {Q::ASTR, 2}}, 0, {0, 1}, {1, 2}, 7, 8, 21, 1},
        {"USTR and BSTR", {{Q::USTR, 10}, {Q::BSTR, 0}}, 0, {0, 0}, {10, 4}, 6, 12, 6 + 10 + 4 + 12, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own spec because the check overwrites the lengths it was given, such
        // as an ASTR's 0 with 1.
        SchemaSpec spec(u"T", c.fields, {}, c.flags);
        MetaData md;
        SchemaLayout layout;
        ASSERT_EQ(Check(spec, &layout, &md), 0u) << std::string(RecordErrorText(md).begin(), RecordErrorText(md).end());
        // A variable field's offset is compared too: it is the end of the fixed fields, shared by
        // all variable fields of the record, and not a position of its own.
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(spec.Field(i).offset, c.offsets[i]) << "field " << i;
            EXPECT_EQ(spec.Field(i).length, c.lengths[i]) << "field " << i;
        }
        EXPECT_EQ(layout.fixedSize, c.fixed);
        EXPECT_EQ(layout.minimumSize, c.minimum);
        EXPECT_EQ(layout.expectedSize, c.expected);
        EXPECT_EQ(layout.firstVariableField, c.firstVariable);
    }
}

TEST(TableSchema, SubTablesAreLaidOutPerRowAndCounted) {
    // In record order the seven fields are a, rows, tail at the top, r1, r2, deep in a row of
    // rows, and d in a row of deep. The length 9 of deep is kept, while the 0 of rows is raised to
    // 4.
    SchemaSpec spec(u"T",
                    {{Q::UINT16, 0, u"a"},
                     {Q::SUB_TABLE, 0, u"rows",
                      {{Q::INT8, 0, u"r1"}, {Q::INT32, 0, u"r2"}, {Q::SUB_TABLE, 9, u"deep", {{Q::ASTR, 0, u"d"}}}}},
                     {Q::USTR, 6, u"tail"}});
    // Sub-field records are cleared of what their caller put there.
    spec.Field(0).subFieldTotal = 7;
    MetaData md;
    SchemaLayout layout;
    ASSERT_EQ(Check(spec, &layout, &md), 0u);
    EXPECT_EQ(spec.Field(0).subFieldTotal, 0u);
    const Q::SchemaField& rows = spec.Field(1);
    EXPECT_EQ(rows.offset, 2u);
    EXPECT_EQ(rows.length, 4u);
    // Counts descendants at every depth: r1, r2, deep and the d below deep. subFieldTotal would
    // count just the first three.
    EXPECT_EQ(rows.nestedFieldTotal, 4u);
    // Offsets start again at 0 in each row, so they are relative to the row and not to the record.
    // r2 is aligned to 4 and deep follows it at 8.
    EXPECT_EQ(rows.subFields[0].offset, 0u);
    EXPECT_EQ(rows.subFields[1].offset, 4u);
    EXPECT_EQ(rows.subFields[2].offset, 8u);
    EXPECT_EQ(rows.subFields[2].length, 9u);
    EXPECT_EQ(rows.subFields[2].nestedFieldTotal, 1u);
    EXPECT_EQ(rows.subFields[2].subFields[0].length, 1u);
    EXPECT_EQ(layout.recordCount, 7u);
    // The UINT16 ends at 2 and the record adds 6. Fields inside rows add nothing to the sizes of
    // the outer record, where rows counts as one variable field of at least 4 bytes.
    EXPECT_EQ(layout.fixedSize, 8u);
    EXPECT_EQ(layout.minimumSize, 8u + 4 + 2);
    EXPECT_EQ(layout.expectedSize, 8u + 4 + 6 + 12);
    EXPECT_EQ(layout.firstVariableField, 1);
    // 56 + 7 records of 34 bytes + 2 bytes per name unit.
    EXPECT_EQ(layout.blockSize, 56u + 7 * 34 + 2 * (1 + 4 + 2 + 2 + 4 + 1 + 4));
}

// One refused schema with the code and, where given, the exact message. The messages number fields
// and segments from 0 but indexes from 1, so "Segment 0 in index 1" means the first segment of the
// first index.
struct Refusal {
    const char* what;
    std::vector<FieldDesc> fields;
    std::vector<IndexDesc> indexes;
    uint32_t flags;
    uint16_t lockOrder;
    EngineCode code;
    const char16_t* message; // null: not compared
};

TEST(TableSchema, RefusalsWithTheirCodesAndMessages) {
    // Field 0 with no mode bits, the simplest segment; a case that uses it is refused for some
    // other property.
    const Q::SchemaSegment plain0{0, 0};
    // A segment names a field by its record number, with sub-fields numbered after the top level.
    // In "temporal over a sub-field and a field" the DATE is 0, rows is 1 and the DATE inside rows
    // is 2, so segment 1 lies in a row while segment 0 does not. Negative numbers are special: -1
    // is the object ID and -2 the row number, while -3 is refused.
    const std::vector<Refusal> cases = {
        {"variable before fixed", {{Q::ASTR, 0, u"text"}, {Q::INT32, 0, u"number"}}, {}, 0, 0, ENGINE_FIELD_ORDER,
         u"Unable to use table schema as variable field text is before fixed field number."},
        {"fixed after variable in a row",
         {{Q::SUB_TABLE, 0, u"rows", {{Q::USTR, 0, u"u"}, {Q::INT8, 0, u"i"}}}}, {}, 0, 0, ENGINE_FIELD_ORDER, nullptr},
        {"empty name", {{Q::INT32, 0, u"a"}, {Q::INT32, 0, u""}}, {}, 0, 0, ENGINE_FIELD_NAME,
         u"Unable to use table schema as field 1 contains an invalid field name."},
        {"empty sub-field name", {{Q::SUB_TABLE, 0, u"rows", {{Q::INT8, 0, u"x"}, {Q::INT8, 0, u""}}}}, {}, 0, 0, ENGINE_FIELD_NAME,
         u"Unable to use table schema as sub-field 1 of field 0 contains an invalid field .name"},
        {"type 29", {{29, 0, u"odd"}}, {}, 0, 0, ENGINE_FIELD_TYPE,
         u"Unable to use table schema as it contains an invalid field.\r\nTable \"T\", Field \"odd\" has type 29."},
        {"type 1", {{1, 0, u"one"}}, {}, 0, 0, ENGINE_FIELD_TYPE, nullptr},
        {"type 44", {{44, 0, u"even"}}, {}, 0, 0, ENGINE_FIELD_TYPE, nullptr},
        {"index kind 6", {{Q::INT32}}, {{6, {plain0}}}, 0, 0, ENGINE_INVALID_INDEX,
         u"Unable to use index 1 in table \"T\",\r\nas it is an invalid unknown type of index for this operation."},
        {"segment field -3", {{Q::INT32}}, {{Q::B_TREE, {{-3, 0}}}}, 0, 0, ENGINE_SEGMENT_FIELD,
         u"Unable to use table schema for T, as it contains an invalid field ID.\r\nSegment 0 in index 1."},
        {"segment names nothing", {{Q::INT32}}, {{Q::B_TREE, {{0, 0}, {1, 0}}}}, 0, 0, ENGINE_SEGMENT_FIELD, nullptr},
        {"B+Tree over BSTR", {{Q::BSTR}}, {{Q::B_TREE, {plain0}}}, 0, 0, ENGINE_SEGMENT_TYPE,
         u"Unable to use table schema as it contains an invalid field type.\r\nSegment 0 in index 1."},
        {"B+Tree over RECT", {{Q::RECT}}, {{Q::B_TREE, {plain0}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"B+Tree over an empty ARRAY", {{Q::ARRAY, 0}}, {{Q::B_TREE, {plain0}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"B+Tree with no segment", {{Q::INT32}}, {{Q::B_TREE, {}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"token mode on a B+Tree text", {{Q::ASTR}}, {{Q::B_TREE, {{0, Q::TOKEN_FIELD}}}}, 0, 0, ENGINE_SEGMENT_MODE,
         u"Unable to use table schema as it contains an invalid segment mode.\r\nSegment 0 in index 1."},
        {"both cases on a B+Tree text", {{Q::ASTR}},
         {{Q::B_TREE, {{0, Q::TO_UPPER_CASE | Q::TO_LOWER_CASE}}}}, 0, 0, ENGINE_SEGMENT_MODE, nullptr},
        {"case on a fixed field", {{Q::INT32}}, {{Q::B_TREE, {{0, Q::TO_UPPER_CASE}}}}, 0, 0, ENGINE_SEGMENT_MODE, nullptr},
        {"inverted object ID", {{Q::INT32}}, {{Q::B_TREE, {{-1, Q::INVERTED}}}}, 0, 0, ENGINE_SEGMENT_MODE, nullptr},
        {"row number after the first without multi-entry", {{Q::INT32}}, {{Q::B_TREE, {plain0, {-2, 0}}}}, 0, 0,
         ENGINE_SEGMENT_FIELD, nullptr},
        {"spatial with two segments", {{Q::RECT}}, {{Q::S_TREE, {plain0, plain0}}}, 0, 0, ENGINE_SEGMENT_COUNT,
         u"Unable to use table schema as it contains an invalid segment count in index 1."},
        {"spatial over INT32", {{Q::INT32}}, {{Q::S_TREE, {plain0}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"spatial over the object ID", {{Q::RECT}}, {{Q::S_TREE, {{-1, 0}}}}, 0, 0, ENGINE_SEGMENT_FIELD, nullptr},
        {"temporal with one segment", {{Q::DATE}}, {{Q::T_TREE, {plain0}}}, 0, 0, ENGINE_SEGMENT_COUNT, nullptr},
        {"temporal of mixed types", {{Q::DATE}, {Q::FILETIME}}, {{Q::T_TREE, {plain0, {1, 0}}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"temporal over a sub-field and a field",
         {{Q::DATE}, {Q::SUB_TABLE, 0, u"rows", {{Q::DATE}}}}, {{Q::T_TREE, {plain0, {2, 0}}}}, 0, 0, ENGINE_MULTI_ENTRY_SEGMENT,
         u"Unable to use table schema as it contains an invalid multi-entry segment.\r\nSegment 1 in index 1."},
        {"pattern over RECT", {{Q::RECT}}, {{Q::PATTERN, {plain0}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"list with 2^51 objects", {{Q::ASTR}}, {{Q::A_LIST, {{0, Q::TOKEN_FIELD}}, 51}}, 0, 0, ENGINE_LIST_CAPACITY,
         u"Unable to use table schema as it contains an\r\ninvalid maximum object count pow(2,51) in index 1."},
        {"list prefix after a word", {{Q::UINT16}, {Q::USTR}},
         {{Q::W_LIST, {{1, Q::TOKEN_FIELD}, {0, 0}}}}, 0, 0, ENGINE_SEGMENT_MODE, nullptr},
        {"list word over INT32", {{Q::INT32}}, {{Q::A_LIST, {{0, Q::TOKEN_FIELD}}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"list prefix over a text", {{Q::ASTR}}, {{Q::A_LIST, {{0, 0}}}}, 0, 0, ENGINE_SEGMENT_TYPE, nullptr},
        {"list mode bit 1", {{Q::ASTR}}, {{Q::A_LIST, {{0, Q::TOKEN_FIELD | Q::INVERTED}}}}, 0, 0, ENGINE_SEGMENT_MODE, nullptr},
        {"list sub-field without token", {{Q::SUB_TABLE, 0, u"rows", {{Q::ASTR}}}}, {{Q::A_LIST, {{1, 0}}}}, 0,
         0, ENGINE_SEGMENT_MODE, nullptr},
        {"lock order on a list index", {{Q::ASTR}}, {{Q::A_LIST, {{0, Q::TOKEN_FIELD}}}}, 0, 1, ENGINE_INDEX_LOCK_ORDER,
         u"Index lock order for table T, can only use B_TREE index or object IDs"},
        {"lock order on a multi-entry B+Tree", {{Q::SUB_TABLE, 0, u"rows", {{Q::INT32}}}},
         {{Q::B_TREE, {{1, 0}}}}, 0, 1, ENGINE_INDEX_LOCK_ORDER, nullptr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaSpec spec(u"T", c.fields, c.indexes, c.flags);
        // SchemaSpec has no argument for the lock order, so it must be set before the check runs.
        // It numbers indexes from 1, and the value 1 picks the case's single index.
        spec.schema.indexLockOrder = c.lockOrder;
        MetaData md;
        SchemaLayout layout;
        // The table holds bare codes, and EngineResult turns one into the 64-bit form that
        // CheckSchema returns.
        EXPECT_EQ(Check(spec, &layout, &md), EngineResult(c.code));
        if (c.message) {
            EXPECT_EQ(RecordErrorText(md), std::u16string(c.message));
        }
    }
}

TEST(TableSchema, IndexDescriptorsAreComputed) {
    struct Case {
        const char* what;
        std::vector<FieldDesc> fields;
        IndexDesc index;
        uint32_t flags;
        uint8_t indexFlags;
        uint32_t length; // words, or binaryLength for lists
    };
    // Key lengths are in 32-bit words, rounded up, and a variable key takes 4 more bytes than its
    // text: an ASTR of 10 needs 14 bytes, hence 4 words. An INT32 with a 64-bit object ID needs 4
    // + 8 bytes, hence 3 words, and 2 words with a 32-bit ID. For lists the number is in bytes and
    // covers the prefix alone, so a UINT16 prefix gives 2 and a word without prefix gives 0.
    const std::vector<Case> cases = {
        {"ASTR of 10", {{Q::ASTR, 10}}, {Q::B_TREE, {{0, 0}}}, 0, Q::VARIABLE_KEY, 4},
        {"INT32 and 64-bit ID", {{Q::INT32}}, {Q::B_TREE, {{0, 0}, {-1, Q::DESCENDING}}}, Q::USE_64BIT_OBJECT_IDS,
         0, 3},
        {"INT32 and 32-bit ID", {{Q::INT32}}, {Q::B_TREE, {{0, 0}, {-1, 0}}}, 0, 0, 2},
        {"naturalised alphanumeric text", {{Q::USTR, 6}},
         {Q::B_TREE, {{0, Q::NATURALIZED_64BIT | Q::ALPHA_NUMERIC_ONLY | Q::REMOVE_WHITE_SPACES}}}, 0,
         Q::VARIABLE_KEY, 3},
        {"sub-field and row number", {{Q::SUB_TABLE, 0, u"rows", {{Q::UINT16}}}},
         {Q::B_TREE, {{1, 0}, {-2, 0}}}, 0, Q::MULTI_ENTRY, 2},
        {"RECT", {{Q::RECT}}, {Q::S_TREE, {{0, Q::DESCENDING}}}, 0, 0, 4},
        {"CUBE in a row", {{Q::SUB_TABLE, 0, u"rows", {{Q::CUBE}}}}, {Q::S_TREE, {{1, 0}}}, 0, Q::MULTI_ENTRY, 6},
        {"two DATEs", {{Q::DATE}, {Q::DATE}}, {Q::T_TREE, {{0, 0}, {1, 0}}}, 0, 0, 2},
        {"two FILETIMEs", {{Q::FILETIME}, {Q::FILETIME}}, {Q::T_TREE, {{0, 0}, {1, 0}}}, 0, 0, 4},
        {"PATTERN2D", {{Q::PATTERN2D}}, {Q::PATTERN, {{0, 0}}}, 0, Q::COMMIT_MAINTAINED, 2},
        {"PATTERN3D in a row", {{Q::SUB_TABLE, 0, u"rows", {{Q::PATTERN3D}}}}, {Q::PATTERN, {{1, 0}}}, 0,
         Q::COMMIT_MAINTAINED | Q::MULTI_ENTRY, 4},
        {"prefix then word", {{Q::UINT16}, {Q::USTR}}, {Q::W_LIST, {{0, 0}, {1, Q::TOKEN_FIELD}}, 50}, 0,
         Q::COMMIT_MAINTAINED, 2},
        {"both cases on a list", {{Q::ASTR}},
         {Q::A_LIST, {{0, Q::TOKEN_FIELD | Q::TO_UPPER_CASE | Q::TO_LOWER_CASE}}}, 0, Q::COMMIT_MAINTAINED, 0},
        {"list word in a row", {{Q::SUB_TABLE, 0, u"rows", {{Q::BSTR}}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}, 0,
         Q::COMMIT_MAINTAINED | Q::MULTI_ENTRY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaSpec spec(u"T", c.fields, {c.index}, c.flags);
        // The set bits would show up in the comparison below if the check merged its flags into
        // the old value instead of replacing it.
        spec.Index(0).flags = 0xF8; // input flags are ignored
        MetaData md;
        SchemaLayout layout;
        ASSERT_EQ(Check(spec, &layout, &md), 0u);
        EXPECT_EQ(spec.Index(0).flags, c.indexFlags);
        const bool list = c.index.type == Q::A_LIST || c.index.type == Q::W_LIST;
        EXPECT_EQ(list ? spec.Index(0).binaryLength : spec.Index(0).length, c.length);
        if (list) {
            // SchemaSpec copies maxObjects for list indexes only, so for other kinds there is
            // nothing to compare. The value 50 passes unchanged here, while 51 is among the
            // refusals.
            EXPECT_EQ(spec.Index(0).maxObjects, c.index.maxObjects);
        }
    }
}

// Segment field numbers run through the nested block of each top-level SUB_TABLE field (its own
// sub-fields, then the fields of its SUB_TABLE sub-fields), as the key builder finds them: a
// field of a SUB_TABLE after one that holds a nested SUB_TABLE lies past that whole block.
// Indexes reach the direct sub-fields of top-level SUB_TABLE fields only.
TEST(TableSchema, SegmentNumbersStepOverNestedSubTables) {
    // The top level takes 0 to 2 (a, rows, more). The whole block of rows comes next: n is 3,
    // inner is 4, and z and w inside inner are 5 and 6. The fields of more therefore start at 7
    // with v, then t at 8, and 9 names nothing. A count that skipped the nested fields would put v
    // at 5.
    const std::vector<FieldDesc> fields = {
        {Q::INT32, 0, u"a"},
        {Q::SUB_TABLE, 0, u"rows",
         {{Q::INT16, 0, u"n"}, {Q::SUB_TABLE, 0, u"inner", {{Q::INT64, 0, u"z"}, {Q::USTR, 0, u"w"}}}}},
        {Q::SUB_TABLE, 0, u"more", {{Q::INT64, 0, u"v"}, {Q::ASTR, 12, u"t"}}},
    };
    struct Case {
        int32_t field;
        const char16_t* name; // the record the key builder finds, null for none
        uint8_t kind;
        uint32_t mode;
        uint64_t code;
        uint8_t flags;
    };
    const uint8_t multi = Q::MULTI_ENTRY;
    const std::vector<Case> cases = {
        {3, u"n", Q::B_TREE, 0, 0, multi},
        {7, u"v", Q::B_TREE, 0, 0, multi},
        {8, u"t", Q::B_TREE, 0, 0, multi | Q::VARIABLE_KEY},
        {8, u"t", Q::A_LIST, Q::TOKEN_FIELD, 0, multi | Q::COMMIT_MAINTAINED},
        {4, u"inner", Q::B_TREE, 0, EngineResult(ENGINE_SEGMENT_TYPE), 0},
        {5, u"z", Q::B_TREE, 0, EngineResult(ENGINE_SEGMENT_FIELD), 0},
        {6, u"w", Q::A_LIST, Q::TOKEN_FIELD, EngineResult(ENGINE_SEGMENT_FIELD), 0},
        {9, nullptr, Q::B_TREE, 0, EngineResult(ENGINE_SEGMENT_FIELD), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        SchemaSpec spec(u"T", fields, {{c.kind, {{c.field, c.mode}}}});
        MetaData md;
        SchemaLayout layout;
        // The expected code may be a refusal. The lookup below runs in that case too, because z
        // and w have valid record numbers even though no index may use them.
        ASSERT_EQ(Check(spec, &layout, &md), c.code);
        const Q::SchemaField* found = keybuild::FindFieldRecord(&spec.schema, static_cast<uint32_t>(c.field));
        // Agreement on null comes first, since the name can be read only from a record that was
        // found.
        ASSERT_EQ(found != nullptr, c.name != nullptr);
        if (found) {
            EXPECT_EQ(std::u16string(found->name), c.name);
        }
        // Index values are compared for accepted schemas only. Each row with code 0 also has a
        // name, so found is not null from here on.
        if (c.code != 0) continue;
        EXPECT_EQ(spec.Index(0).flags, c.flags);
        if (c.kind == Q::B_TREE) {
            // Ties the check's key length to the record the key builder finds. For t this is 12 +
            // 4 = 16 bytes or 4 words, for v 8 bytes or 2 words, and for n 2 bytes, rounded up to
            // 1 word.
            const uint32_t bytes = found->length + (c.flags & Q::VARIABLE_KEY ? 4 : 0);
            EXPECT_EQ(spec.Index(0).length, (bytes + 3) / 4);
        }
    }
}

TEST(TableSchema, LockOrderIndex) {
    const std::vector<IndexDesc> indexes = {{Q::B_TREE, {{0, 0}}}, {Q::A_LIST, {{1, Q::TOKEN_FIELD}}}};
    // 0 and 1 stand for no index and the B+Tree. 3 and 200 lie above the two indexes and are
    // accepted as well. The value 2 is left out because it would pick the A_LIST, a kind that the
    // refusal cases reject.
    for (uint16_t lockOrder : {0, 1, 3, 200}) {
        SchemaSpec spec(u"T", {{Q::INT32}, {Q::ASTR}}, indexes);
        spec.schema.indexLockOrder = lockOrder;
        MetaData md;
        SchemaLayout layout;
        EXPECT_EQ(Check(spec, &layout, &md), 0u) << lockOrder;
    }
}

// A checked schema of every construct, for the stored forms.
struct Sample {
    // The nine records are numbered id, box, rows, more, label, then n and inner, then w, then
    // text. The list segment on field 8 thus reaches text, past the whole block of rows.
    Sample()
        : spec(u"Sample",
               {{Q::UINT32, 0, u"id"},
                {Q::RECT, 0, u"box"},
                {Q::SUB_TABLE, 0, u"rows", {{Q::INT16, 0, u"n"}, {Q::SUB_TABLE, 0, u"inner", {{Q::USTR, 0, u"w"}}}}},
                {Q::SUB_TABLE, 0, u"more", {{Q::ASTR, 0, u"text"}}},
                {Q::USTR, 8, u"label"}},
               {{Q::B_TREE, {{0, 0}, {-1, 0}}}, {Q::S_TREE, {{1, 0}}}, {Q::A_LIST, {{8, Q::TOKEN_FIELD}}, 3}},
               Q::USE_64BIT_OBJECT_IDS) {
        spec.schema.indexLockOrder = 1;
        MetaData md;
        // A constructor cannot use the ASSERT macros, which return from the enclosing function
        // with a value, so a failure here is reported and the test carries on.
        EXPECT_EQ(CheckSchema(&md, u"Sample", spec.schema, &layout), 0u);
    }
    // The schema in spec points into spec itself, and SchemaSpec cannot be copied, so a Sample has
    // to stay where it was built.
    SchemaSpec spec;
    SchemaLayout layout;
};

TEST(TableSchema, SerialisedFormRoundTrip) {
    Sample sample;
    uint32_t records = 0;
    const uint32_t size = SchemaBlockSize(sample.spec.schema, &records);
    EXPECT_EQ(records, 9u);
    // The block is padded to a multiple of 4, while blockSize in the layout counts the bytes
    // before padding. This is why namesEnd is compared with blockSize and length with size.
    EXPECT_EQ(size, (sample.layout.blockSize + 3) & ~3u);
    // Storage of 64-bit words gives the block the alignment its pointers need, and the extra word
    // covers the remainder of the division.
    std::vector<uint64_t> storage(size / 8 + 1);
    auto* block = reinterpret_cast<uint8_t*>(storage.data());
    uint8_t* namesEnd = nullptr;
    ASSERT_EQ(SerialiseSchema(&sample.spec.schema, block, block + size - 1, uint16_t(records), &namesEnd),
              uint32_t{ERROR_INSUFFICIENT_BUFFER});
    ASSERT_EQ(SerialiseSchema(&sample.spec.schema, block, block + size, uint16_t(records), &namesEnd), 0u);
    EXPECT_EQ(namesEnd, block + sample.layout.blockSize);
    // Stored words: no table ID, lock order, name or path; fields at 56.
    uint64_t word = 0;
    // Until relocation the pointer slots hold offsets from the start of the block. These words
    // must be read before RelocateSchemaBlock, which replaces the offsets with addresses in place.
    std::memcpy(&word, block + 40, 8);
    EXPECT_EQ(word, 56u);
    std::memcpy(&word, block + 24, 8);
    EXPECT_EQ(word, 0u);

    Q::Schema* relocated = nullptr;
    uint32_t length = 0;
    uint8_t* dataEnd = nullptr;
    // The table ID, lock order, name and index path are not part of the stored form, so the caller
    // supplies them here and they are filled into the relocated header.
    ASSERT_EQ(RelocateSchemaBlock(block, block + size, 9, 4, u"Sample", u"/idx/", &relocated, &length, &dataEnd),
              0u);
    EXPECT_EQ(length, size);
    EXPECT_EQ(dataEnd, namesEnd);
    EXPECT_EQ(relocated->tableId, 9u);
    EXPECT_EQ(relocated->tableLockOrder, 4u);
    EXPECT_EQ(std::u16string(relocated->indexPath), u"/idx/");
    EXPECT_EQ(relocated->nestedFieldTotal, 9u);
    ExpectSameSchema(*relocated, sample.spec.schema);
    // Records of a level lie together, each SUB_TABLE's rows after its level.
    EXPECT_EQ(relocated->fields[2].subFields, relocated->fields + 5);
    EXPECT_EQ(relocated->fields[6].subFields, relocated->fields + 7);
    EXPECT_EQ(relocated->fields[3].subFields, relocated->fields + 8);
    EXPECT_EQ(relocated->fields[0].subFields, nullptr);
    EXPECT_EQ(std::u16string(relocated->fields[8].name), u"text");

    // The serialised form carries the caller's checked values, so checking it again changes
    // nothing.
    MetaData md;
    SchemaLayout again;
    // Checking must be repeatable: a length raised from 0 to its minimum, as for text, has to stay
    // at that minimum the second time.
    ASSERT_EQ(CheckSchema(&md, u"Sample", *relocated, &again), 0u);
    EXPECT_EQ(again.blockSize, sample.layout.blockSize);
    ExpectSameSchema(*relocated, sample.spec.schema);
}

TEST(TableSchema, SerialisedFormWithoutIndexes) {
    SchemaSpec spec(u"T", {{Q::INT32, 0, u"a"}});
    MetaData md;
    SchemaLayout layout;
    ASSERT_EQ(CheckSchema(&md, u"T", spec.schema, &layout), 0u);
    uint32_t records = 0;
    const uint32_t size = SchemaBlockSize(spec.schema, &records);
    EXPECT_EQ(size, 56u + 36); // 56 + 34 + 2, rounded to 4
    std::vector<uint64_t> storage(size / 8 + 1);
    auto* block = reinterpret_cast<uint8_t*>(storage.data());
    ASSERT_EQ(SerialiseSchema(&spec.schema, block, block + size, uint16_t(records), nullptr), 0u);
    // Starts at 1 so that the zero compared below can only come from the block.
    uint64_t indexes = 1;
    std::memcpy(&indexes, block + 48, 8);
    EXPECT_EQ(indexes, 0u);
    Q::Schema* relocated = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(RelocateSchemaBlock(block, block + size, 1, 1, u"T", nullptr, &relocated, &length), 0u);
    // A stored offset of 0 means no array and must stay null; adding the block's address to it
    // would make it point at the header.
    EXPECT_EQ(relocated->indexes, nullptr);
    EXPECT_EQ(std::u16string(relocated->fields[0].name), u"a");
}

// A serialised sample block in an 8-aligned buffer of exactly its size (for ASan).
struct Stored {
    Stored() {
        uint32_t records = 0;
        size = SchemaBlockSize(sample.spec.schema, &records);
        bytes.resize(size);
        EXPECT_EQ(SerialiseSchema(&sample.spec.schema, bytes.data(), bytes.data() + size, uint16_t(records), nullptr),
                  0u);
    }
    // Relocates a copy, because relocation overwrites offsets with addresses and the image must
    // stay reusable. The end passed is that of the image, so a shortened image is judged by its
    // own length. The copy remains in the member for inspection until the next call replaces it.
    uint32_t Relocate(const std::vector<uint8_t>& image) {
        copy.reset(new uint64_t[image.size() / 8 + 1]);
        auto* block = reinterpret_cast<uint8_t*>(copy.get());
        std::memcpy(block, image.data(), image.size());
        Q::Schema* schema = nullptr;
        uint32_t length = 0;
        return RelocateSchemaBlock(block, block + image.size(), 1, 1, u"T", nullptr, &schema, &length);
    }
    Sample sample;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
    std::unique_ptr<uint64_t[]> copy;
};

// Overwrites raw bytes with memcpy, so the position need not be aligned. There is no bounds check:
// at + 8 must lie within the image.
void PutBytes64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    std::memcpy(bytes.data() + at, &value, 8);
}
void PutBytes16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    std::memcpy(bytes.data() + at, &value, 2);
}

TEST(TableSchema, HostileBlocksAreRefused) {
    Stored stored;
    const uint32_t size = stored.size;
    // Field records are 32 bytes each from offset 56, so this one starts at 120. Within a record
    // the cases change the sub-field count at 12, the name offset at 16 and the sub-field offset
    // at 24.
    const size_t field2 = 56 + 32 * 2; // "rows", a SUB_TABLE
    // The index records follow the nine field records, at 344. The cases change the segment count
    // at 2 and the segment offset at 8 within the first of them.
    const size_t index0 = 56 + 32 * 9;
    // Each mutation puts one array, name or terminator (partly) past the end of the block.
    const std::vector<std::pair<const char*, std::function<void(std::vector<uint8_t>&)>>> cases = {
        {"name offset at the block length", [&](auto& b) { PutBytes64(b, 56 + 16, size); }},
        {"name offset odd", [&](auto& b) { PutBytes64(b, 56 + 16, 57); }},
        {"name without terminator", [&](auto& b) {
             b.resize(b.size() - 4); // the padding and the last name's terminator
         }},
        {"record count past the end", [&](auto& b) { PutBytes16(b, 14, uint16_t(size / 32)); }},
        {"fields array past the end", [&](auto& b) { PutBytes64(b, 40, size - 32); }},
        {"indexes array past the end", [&](auto& b) { PutBytes64(b, 48, size - 8); }},
        {"segments past the end", [&](auto& b) { PutBytes64(b, index0 + 8, size - 8 + 8 * 0); }},
        {"segment count past the end", [&](auto& b) { PutBytes16(b, index0 + 2, 0x4000); }},
        {"sub-fields past the records", [&](auto& b) { PutBytes16(b, field2 + 12, 40); }},
        {"sub-fields pointing back at the record", [&](auto& b) { PutBytes64(b, field2 + 24, field2); }},
        {"sub-fields before the record", [&](auto& b) { PutBytes64(b, field2 + 24, 56); }},
        {"header cut", [&](auto& b) { b.resize(40); }},
        {"top-level count above the record count", [&](auto& b) { PutBytes16(b, 12, 10); }},
    };
    // The untouched block must be accepted first; otherwise the refusals below could have a cause
    // other than the mutation.
    ASSERT_EQ(stored.Relocate(stored.bytes), 0u);
    for (const auto& [what, mutate] : cases) {
        SCOPED_TRACE(what);
        // A fresh copy for each case keeps mutations from adding up, so each refusal belongs to a
        // single change.
        std::vector<uint8_t> image = stored.bytes;
        mutate(image);
        EXPECT_EQ(stored.Relocate(image), uint32_t{ERROR_INSUFFICIENT_BUFFER});
    }
}

// Every pointer of a relocated block stays inside it, whatever bytes were changed.
TEST(TableSchema, RandomlyDamagedBlocksStayInside) {
    Stored stored;
    // The fixed seed makes each run damage the same bytes, so a failing round can be repeated.
    std::mt19937 random(22);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> image = stored.bytes;
        const int flips = 1 + round % 4;
        for (int f = 0; f < flips; ++f) image[random() % image.size()] = static_cast<uint8_t>(random());
        // Every seventh round, starting with the first, also cuts the image to a random shorter
        // length, possibly to nothing.
        if (round % 7 == 0) image.resize(random() % image.size());
        // A refusal is a valid outcome for damaged bytes. Only blocks that were accepted have
        // pointers to examine.
        if (stored.Relocate(image) != 0) continue;
        // Reads the relocated copy and not image, whose pointer slots still hold offsets.
        const auto* block = reinterpret_cast<const uint8_t*>(stored.copy.get());
        const auto* schema = reinterpret_cast<const Q::Schema*>(block);
        // The end is exclusive and is that of the image, not of the slightly larger buffer behind
        // it.
        const auto inside = [&](const void* p, size_t bytes) {
            const auto* q = static_cast<const uint8_t*>(p);
            return q >= block && q + bytes <= block + image.size();
        };
        std::u16string all;
        for (uint32_t k = 0; k < schema->nestedFieldTotal; ++k) {
            const Q::SchemaField& field = schema->fields[k];
            // The total may itself be a damaged value, so each record's bounds are asserted before
            // its members are read. ASSERT ends the test at once, which prevents the reads below
            // from following a bad pointer.
            ASSERT_TRUE(inside(&field, 32));
            // Two bytes are the least a name can take, namely the terminator of an empty one.
            ASSERT_TRUE(inside(field.name, 2));
            all += field.name; // reads up to the terminator, which ASan watches
            if (field.subFields) {
                ASSERT_TRUE(inside(field.subFields, 32 * field.subFieldTotal));
            }
        }
        for (uint32_t j = 0; j < schema->indexTotal; ++j) {
            // As with the fields, the 16 bytes of the index record are checked before its segment
            // pointer is used; each segment then counts 8 bytes.
            ASSERT_TRUE(inside(&schema->indexes[j], 16));
            if (schema->indexes[j].segments) {
                ASSERT_TRUE(inside(schema->indexes[j].segments, 8 * schema->indexes[j].segmentTotal));
            }
        }
    }
}

TEST(TableSchema, TableNames) {
    // Single dots, spaces, hyphens, underscores and digits are all allowed inside a name.
    for (const char16_t* name : {u"Parts", u"a.b", u"orders 2024", u"x-y_z"}) EXPECT_TRUE(UsableTableName(name));
    // Covers the empty name, the two directory names, path separators, a colon, a doubled dot
    // within a name, and the control characters tab and 0x7f.
    for (const char16_t* name : {u"", u".", u"..", u"a/b", u"a\\b", u"c:x", u"a..b", u"tab\tle", u"\x7f"})
        EXPECT_FALSE(UsableTableName(name)) << std::string(name, name + std::char_traits<char16_t>::length(name));
}

} // namespace
