// The test fixtures that lay tables out by hand (key tests, index-file tests) agree with the
// schema check and the table-file writer.
#include "engine/ixf_test_util.h"
#include "engine/key_test_support.h"
#include "engine/table_test_util.h"
#include "core/schema.h"
#include "core/tablefile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Q = CQuarnix;

// The same description in both helpers' forms.
table_test::FieldDesc Desc(const key_test::FieldSpec& f) {
    table_test::FieldDesc d{f.type, f.length, f.name};
    // Nested fields are converted by recursion, so a SUB_TABLE keeps its own columns at whatever
    // depth they stand, and in their order.
    for (const key_test::FieldSpec& sub : f.subs) d.subs.push_back(Desc(sub));
    return d;
}

// One case for both tests. The indexes reach MakeTable in both, but only the first test also
// passes them to the SchemaSpec.
struct Layout {
    const char* what;
    std::vector<key_test::FieldSpec> fields;
    std::vector<key_test::IndexSpec> indexes;
    uint32_t flags;
};

std::vector<Layout> Layouts() {
    using F = key_test::FieldSpec;
    // Index segments name fields by number from zero. In the last case, segments 2 and 3 are the
    // two DATE fields and 4 and 5 the two FILETIME fields, so inserting or reordering fields means
    // renumbering the segments.
    return {
        {"fixed fields", {{Q::INT8}, {Q::INT32}, {Q::FILETIME}, {Q::UINT16}, {Q::ARRAY, {}, 5}},
         {{Q::B_TREE, {{0, 0}, {1, Q::DESCENDING}, {-1, 0}}}}, 0},
        {"64-bit IDs", {{Q::UINT64}, {Q::CHAR16}}, {{Q::B_TREE, {{1, 0}, {-1, 0}}}}, Q::USE_64BIT_OBJECT_IDS},
        {"texts", {{Q::UINT32}, {Q::ASTR}, {Q::USTR}}, {{Q::B_TREE, {{1, 0}, {2, Q::TO_UPPER_CASE}}}}, 0},
        {"rows", {{Q::UINT16}, {Q::SUB_TABLE, {F{Q::INT32}, F{Q::ASTR}}}, {Q::BSTR}},
         {{Q::B_TREE, {{2 + 1, 0}, {-2, 0}}}, {Q::B_TREE, {{0, 0}}}}, 0},
        {"boxes and times", {{Q::RECT}, {Q::CUBE}, {Q::DATE}, {Q::DATE}, {Q::FILETIME}, {Q::FILETIME}},
         {{Q::S_TREE, {{0, 0}}}, {Q::S_TREE, {{1, 0}}}, {Q::T_TREE, {{2, 0}, {3, 0}}}, {Q::T_TREE, {{4, 0}, {5, 0}}}},
         0},
    };
}

// Builds each layout twice, once by MakeTable and once as a SchemaSpec run through CheckSchema,
// then compares the schemas and the derived sizes.
TEST(TableFixtures, KeyTestTablesAreLaidOutAsTheSchemaCheckLaysThemOut) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.what);
        std::unique_ptr<Table> fixture = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        std::vector<table_test::FieldDesc> fields;
        for (const key_test::FieldSpec& f : layout.fields) fields.push_back(Desc(f));
        std::vector<table_test::IndexDesc> indexes;
        for (const key_test::IndexSpec& i : layout.indexes) indexes.push_back({i.type, i.segments});
        table_test::SchemaSpec spec(u"keys", fields, indexes, layout.flags);
        MetaData md;
        SchemaLayout computed;
        // An assertion, because the comparisons below read what the check puts in computed. A
        // refusal ends the whole test, so later layouts are not tried.
        ASSERT_EQ(CheckSchema(&md, u"keys", spec.schema, &computed), 0u);
        table_test::ExpectSameSchema(*fixture->schema, spec.schema);
        EXPECT_EQ(fixture->variableOffset, computed.fixedSize);
        EXPECT_EQ(fixture->minimumLength, computed.minimumSize);
        EXPECT_EQ(fixture->firstVariableField, computed.firstVariableField);
        EXPECT_EQ(fixture->schema->nestedFieldTotal, computed.recordCount);
    }
}

// Compares the header returned for the hand-made file with the one WriteTableSchema fills in for
// the same fields and flags.
TEST(TableFixtures, IndexTestTableFilesCarryTheWritersLayout) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.what);
        ixf_test::Folder folder("fixture");
        std::unique_ptr<Table> fixture = key_test::MakeTable(layout.fields, layout.indexes, layout.flags);
        const TableHeader_tag handMade = ixf_test::WriteTableFile(folder.File("keys.qst"), *fixture, {});

        std::vector<table_test::FieldDesc> fields;
        for (const key_test::FieldSpec& f : layout.fields) fields.push_back(Desc(f));
        table_test::SchemaSpec spec(u"keys", fields, {}, layout.flags);
        Table real(0);
        real.name = static_cast<char16_t*>(std::calloc(8, sizeof(char16_t)));
        // Ten bytes are the four characters and the terminator at two bytes each, which fits the
        // 16 bytes allocated.
        std::memcpy(real.name, u"real", 10);
        // CREATE_NEW fails if the file exists, so each pass needs a folder without real.qst.
        ASSERT_EQ(OpenDataFile(ixf_test::Wide(folder.File("real.qst")).c_str(), CREATE_NEW, &real.tableFile), 0u);
        MetaData md;
        TableHeader_tag written{};
        ASSERT_EQ(md.WriteTableSchema(&real, &spec.schema, &written), 0u);
        EXPECT_EQ(std::memcmp(handMade.magic, written.magic, 8), 0);
        EXPECT_EQ(handMade.objectHeader, written.objectHeader);
        EXPECT_EQ(handMade.fixedSize, written.fixedSize);
        EXPECT_EQ(handMade.minimumSize, written.minimumSize);
        // The hand-made file stands a block of 100 zero bytes in for the schema.
        EXPECT_EQ(handMade.objectIdBase, ObjectIdTableStart(100) - 12);
        // The expected values put the records 600 bytes after the table start and 612 after
        // objectIdBase. They are computed for a 100-byte schema, not taken from written, whose
        // schema may have another size.
        EXPECT_EQ(handMade.recordsStart, ObjectIdTableStart(100) + 600);
    }
}

} // namespace
