// The schema editor's widget-free logic: offsets and save warnings against the engine's own
// layout, the flattened records and field map of an edited tree (also applied by the engine),
// indexes carried over, and the texts and field lists of the index dialogs.
#include "editor/core/indextext.h"
#include "editor/core/schemaflatten.h"
#include "editor/core/schemalayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Q = CQuarnix;

struct F {
    uint32_t type;
    uint32_t length;
    const char16_t* name;
    std::vector<F> sub = {};
};

std::unique_ptr<SchemaTreeNode> Node(const F& f, int32_t depth) {
    auto node = std::make_unique<SchemaTreeNode>();
    node->name = f.name;
    node->type = f.type;
    node->length = f.length;
    if (!f.length) {
        node->length = FieldTypeSize(f.type);
    }
    node->depth = depth;
    for (const F& s : f.sub) node->children.push_back(Node(s, depth + 1));
    return node;
}

SchemaLevel Tree(const std::vector<F>& fields) {
    SchemaLevel level;
    for (const F& f : fields) level.push_back(Node(f, 0));
    return level;
}

std::string U8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// A scratch database with one exclusive transaction.
class SchemaDatabase {
public:
    explicit SchemaDatabase(const char* name) {
        static std::atomic<int> serial{0};
        folder = std::filesystem::temp_directory_path() /
                 ("qrn_schema_" + std::string(name) + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string path = (folder / "db.qsc").string();
        EXPECT_EQ(q.CreateDatabase(std::u16string(path.begin(), path.end()).c_str()), 0u);
        EXPECT_EQ(q.BeginTransaction(Q::EXCLUSIVE, 5000), 0u);
    }
    ~SchemaDatabase() {
        q.EndTransaction();
        q.CloseDatabase();
        std::filesystem::remove_all(folder);
    }
    std::string Error() {
        const char16_t* text = nullptr;
        q.GetErrorMessage(&text);
        return text ? U8(text) : std::string();
    }
    // Creates a table from a flattened tree (and indexes) and reads its schema back.
    bool Create(SchemaLevel& tree, uint32_t flags, const std::vector<Q::SchemaIndex>& indexes = {}) {
        FlatSchema flat;
        EXPECT_TRUE(FlattenSchemaTree(tree, &flat));
        Q::Schema schema{};
        schema.tableName = u"t";
        schema.flags = flags;
        schema.fieldTotal = flat.fieldTotal;
        schema.nestedFieldTotal = static_cast<uint16_t>(flat.fields.size());
        schema.fields = flat.fields.data();
        schema.indexTotal = static_cast<uint16_t>(indexes.size());
        std::vector<Q::SchemaIndex> copy = indexes;
        schema.indexes = copy.empty() ? nullptr : copy.data();
        if (q.CreateTable(&schema, &tableId) != 0) return false;
        return Read();
    }
    bool Read() {
        unsigned size = 0;
        if (q.GetTableSchema(tableId, nullptr, &size) != 0) return false;
        block.assign(size, 0);
        return q.GetTableSchema(tableId, reinterpret_cast<Q::Schema*>(block.data()), &size) == 0;
    }
    const Q::Schema& Schema() const { return *reinterpret_cast<const Q::Schema*>(block.data()); }

    std::filesystem::path folder;
    Q q;
    unsigned tableId = 0;
    std::vector<uint64_t> block;
};

// Offsets of a tree level by level, in tree order.
void Offsets(const SchemaLevel& level, std::vector<int32_t>* out) {
    for (const auto& node : level) {
        out->push_back(node->offset);
        if (node->IsSubTable()) Offsets(node->children, out);
    }
}

TEST(SchemaLayoutTest, OffsetsAndWarningsEqualTheEngineLayout) {
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<F> fields;
        std::vector<int32_t> offsets;
        std::vector<LayoutWarning::Kind> warnings;
    };
    const std::vector<Case> cases = {
        {"BOOL then INT32 at packing 8", 0, {{Q::BOOL, 0, u"b"}, {Q::INT32, 0, u"i"}}, {0, 4}, {LayoutWarning::BOUNDARY}},
        {"BOOL, INT16, ASTR", 0, {{Q::BOOL, 0, u"b"}, {Q::INT16, 0, u"s"}, {Q::ASTR, 0, u"a"}}, {0, 2, 4},
         {LayoutWarning::BOUNDARY}},
        {"INT32, BOOL, ASTR", 0, {{Q::INT32, 0, u"i"}, {Q::BOOL, 0, u"b"}, {Q::ASTR, 0, u"a"}}, {0, 4, 5},
         {LayoutWarning::VARIABLE_PORTION}},
        {"ARRAY(3) then INT32 at packing 4", 0x30, {{Q::ARRAY, 3, u"r"}, {Q::INT32, 0, u"i"}}, {0, 4},
         {LayoutWarning::BOUNDARY}},
        {"packing 1", 0x10, {{Q::BOOL, 0, u"b"}, {Q::INT64, 0, u"l"}, {Q::FILETIME, 0, u"f"}, {Q::USTR, 0, u"u"}},
         {0, 1, 9, 17}, {}},
        {"packing 2", 0x20, {{Q::BOOL, 0, u"b"}, {Q::INT64, 0, u"l"}, {Q::CUBE, 0, u"c"}}, {0, 2, 10},
         {LayoutWarning::BOUNDARY}},
        {"FILETIME aligns to 4", 0, {{Q::INT32, 0, u"i"}, {Q::FILETIME, 0, u"f"}, {Q::INT8, 0, u"c"}, {Q::RECT, 0, u"r"}},
         {0, 4, 12, 16}, {LayoutWarning::BOUNDARY}},
        {"one variable-portion warning per level", 0,
         {{Q::INT32, 0, u"i"},
          {Q::BOOL, 0, u"b"},
          {Q::ASTR, 0, u"a"},
          {Q::SUB_TABLE, 0, u"rows", {{Q::INT64, 0, u"x"}, {Q::UINT8, 0, u"y"}, {Q::BSTR, 0, u"z"}, {Q::USTR, 0, u"w"}}},
          {Q::USTR, 0, u"u"}},
         {0, 4, 5, 5, 0, 8, 9, 9, 5},
         {LayoutWarning::VARIABLE_PORTION, LayoutWarning::VARIABLE_PORTION}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SchemaLevel tree = Tree(c.fields);
        std::vector<LayoutWarning> warnings;
        ComputeOffsets(tree, PackingOfFlags(c.flags), &warnings);
        std::vector<int32_t> offsets;
        Offsets(tree, &offsets);
        EXPECT_EQ(offsets, c.offsets);
        std::vector<LayoutWarning::Kind> kinds;
        for (const LayoutWarning& w : warnings) kinds.push_back(w.kind);
        EXPECT_EQ(kinds, c.warnings);

        SchemaDatabase db("layout");
        ASSERT_TRUE(db.Create(tree, c.flags)) << db.Error();
        SchemaLevel stored;
        LoadSchemaTree(db.Schema(), &stored);
        std::vector<int32_t> engine;
        Offsets(stored, &engine);
        EXPECT_EQ(engine, c.offsets);
        // Saved again as stored: its fields stand at their padded offsets already, so only the
        // variable portions are named again.
        std::vector<LayoutWarning> again;
        ComputeOffsets(stored, PackingOfFlags(c.flags), &again);
        std::vector<LayoutWarning::Kind> againKinds, variable;
        for (const LayoutWarning& w : again) againKinds.push_back(w.kind);
        for (LayoutWarning::Kind kind : c.warnings)
            if (kind == LayoutWarning::VARIABLE_PORTION) variable.push_back(kind);
        EXPECT_EQ(againKinds, variable);
    }
}

TEST(SchemaLayoutTest, WarningTextsNameTheFieldAndTheLevel) {
    EXPECT_EQ(LayoutWarningText({LayoutWarning::BOUNDARY, u"", u"i"}),
              u"Field i is not on a struct byte boundary.\nQuarnstore++ Editor will adjust to suit.\nDo you wish to continue?");
    EXPECT_EQ(LayoutWarningText({LayoutWarning::BOUNDARY, u"rows", u"x"}),
              u"Field rows.x is not on a struct byte boundary.\nQuarnstore++ Editor will adjust to suit.\nDo you wish to continue?");
    EXPECT_EQ(LayoutWarningText({LayoutWarning::VARIABLE_PORTION, u"", u""}),
              u"Variable portion starts before sizeof(struct).\nQuarnstore++ Editor will leave as is.\nDo you wish to continue?");
    EXPECT_EQ(LayoutWarningText({LayoutWarning::VARIABLE_PORTION, u"rows", u""}),
              u"Variable portion in rows starts before sizeof(struct).\nQuarnstore++ Editor will leave as is.\nDo you wish to continue?");
}

TEST(SchemaLayoutTest, EditsKeepFixedFieldsAheadOfVariableOnes) {
    SchemaLevel tree = Tree({{Q::INT32, 0, u"a"}, {Q::ASTR, 0, u"s"}});
    auto added = std::make_unique<SchemaTreeNode>();
    added->name = u"b";
    added->type = Q::INT16;
    added->length = 2;
    EXPECT_EQ(InsertField(tree, std::move(added), 0), 1u);
    auto text = std::make_unique<SchemaTreeNode>();
    text->name = u"t";
    text->type = Q::USTR;
    EXPECT_EQ(InsertField(tree, std::move(text), 0), 3u);
    // a, b, s, t: b cannot move below s; s and t swap.
    EXPECT_FALSE(CanMoveField(tree, 1, false));
    EXPECT_FALSE(MoveField(tree, 2, true));
    EXPECT_TRUE(MoveField(tree, 2, false));
    EXPECT_EQ(tree[3]->name, u"s");
    // a becomes variable: to the end; t becomes fixed: behind the last fixed field.
    tree[0]->type = Q::BSTR;
    EXPECT_EQ(ApplyTypeChange(tree, 0, Q::INT32, 4), 3u);
    EXPECT_EQ(tree[3]->name, u"a");
    tree[1]->type = Q::INT8;
    EXPECT_EQ(ApplyTypeChange(tree, 1, Q::USTR, 2), 1u); // b, t | s, a
    EXPECT_EQ(tree[0]->name, u"b");
    EXPECT_EQ(tree[1]->name, u"t");
}

TEST(SchemaLayoutTest, ImportMarksOneObjectIdColumn) {
    SchemaLevel tree = Tree({{Q::INT32, 0, u"a"}, {Q::INT64, 0, u"b"}, {Q::ASTR, 0, u"c"}});
    EXPECT_TRUE(MakeObjectId(tree, 1));
    EXPECT_TRUE(tree[1]->objectId);
    EXPECT_EQ(tree[1]->type, uint32_t{Q::UINT32});
    EXPECT_TRUE(MakeObjectId(tree, 0));
    EXPECT_TRUE(tree[0]->objectId);
    EXPECT_FALSE(tree[1]->objectId);
    EXPECT_EQ(tree[1]->type, uint32_t{Q::UINT32});
    ComputeOffsets(tree, 8);
    EXPECT_EQ(tree[0]->offset, -1);
    EXPECT_EQ(tree[1]->offset, 0);
    // Choosing the marked column again only unmarks it.
    EXPECT_TRUE(MakeObjectId(tree, 0));
    EXPECT_FALSE(tree[0]->objectId);
    // A variable column marked moves into the fixed part.
    EXPECT_TRUE(MakeObjectId(tree, 2));
    EXPECT_EQ(tree[2]->name, u"c");
    EXPECT_TRUE(tree[2]->objectId);
}

// A table {INT32 a, INT32 b, ASTR s, SUB_TABLE rows {INT32 x, SUB_TABLE deep {INT32 y}}} with
// indexes on a, on rows.x (+ row count), on b and a token list on s with exponent 7.
struct Stored {
    SchemaDatabase db{"stored"};
    SchemaLevel tree = Tree({{Q::INT32, 0, u"a"},
                             {Q::INT32, 0, u"b"},
                             {Q::ASTR, 0, u"s"},
                             {Q::SUB_TABLE, 0, u"rows", {{Q::INT32, 0, u"x"}, {Q::SUB_TABLE, 0, u"deep", {{Q::INT32, 0, u"y"}}}}}});
    std::vector<Q::SchemaSegment> onA{{0, 0}}, onX{{4, 0}, {-2, 0}}, onB{{1, 1}}, onS{{2, Q::TOKEN_FIELD}};
    Stored() {
        std::vector<Q::SchemaIndex> indexes(4);
        indexes[0] = {0, Q::B_TREE, 1, {0}, onA.data()};
        indexes[1] = {0, Q::B_TREE, 2, {0}, onX.data()};
        indexes[2] = {0, Q::B_TREE, 1, {0}, onB.data()};
        indexes[3] = {0, Q::A_LIST, 1, {0}, onS.data()};
        indexes[3].maxObjects = 7;
        EXPECT_TRUE(db.Create(tree, 0, indexes)) << db.Error();
        LoadSchemaTree(db.Schema(), &tree);
    }
};

TEST(SchemaFlattenTest, LoadingNumbersRecordsInBlockOrder) {
    Stored s;
    ASSERT_EQ(s.tree.size(), 4u);
    EXPECT_EQ(s.tree[3]->oldNumber, 3);
    EXPECT_EQ(s.tree[3]->children[0]->oldNumber, 4);
    EXPECT_EQ(s.tree[3]->children[1]->oldNumber, 5);
    EXPECT_EQ(s.tree[3]->children[1]->children[0]->oldNumber, 6);
    EXPECT_EQ(s.tree[3]->children[1]->children[0]->depth, 2);
    EXPECT_EQ(s.tree[3]->children[1]->children[0]->DisplayText(), u"- - y");
    EXPECT_EQ(s.tree[3]->subFieldCount, 2u);
    EXPECT_EQ(s.tree[3]->descendantCount, 3u);
    FlatSchema flat;
    ASSERT_TRUE(FlattenSchemaTree(s.tree, &flat));
    EXPECT_EQ(flat.fieldMap, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(flat.fields[3].subFields, &flat.fields[4]);
    EXPECT_EQ(flat.fields[5].subFields, &flat.fields[6]);
}

// INT32 b -> SUB_TABLE gives the sub-field "Copied Value" that carries b's number; the engine
// moves each stored value into the first row of the new sub-table.
TEST(SchemaFlattenTest, FieldBecomingASubTableCarriesItsValuesIntoCopiedValue) {
    Stored s;
    for (int32_t v : {11, 22}) {
        Q::Object o{};
        ASSERT_EQ(s.db.q.NewObject(s.db.tableId, &o, 0), 0u);
        std::memcpy(o.data, &v, 4);
        std::memcpy(o.data + 4, &v, 4);
        ASSERT_EQ(s.db.q.AddObject(s.db.tableId, &o, 0), 0u) << s.db.Error();
    }
    ASSERT_EQ(s.db.q.CommitTransaction(true), 0u);
    SchemaTreeNode& b = *s.tree[1];
    b.type = Q::SUB_TABLE;
    b.length = 4;
    const size_t at = ApplyTypeChange(s.tree, 1, Q::INT32, 4);
    ASSERT_EQ(at, 1u); // the field after it is variable: it stays
    ASSERT_EQ(s.tree[1]->children.size(), 1u);
    EXPECT_EQ(s.tree[1]->children[0]->name, u"Copied Value");
    EXPECT_EQ(s.tree[1]->children[0]->type, uint32_t{Q::INT32});
    EXPECT_EQ(s.tree[1]->children[0]->length, 4u);
    EXPECT_TRUE(s.tree[1]->expanded);
    // a, b, s, rows; then b's block (Copied Value), then rows' block.
    FlatSchema flat;
    ASSERT_TRUE(FlattenSchemaTree(s.tree, &flat));
    EXPECT_EQ(flat.fieldMap, (std::vector<uint32_t>{0, NEW_FIELD, 2, 3, 1, 4, 5, 6}));
    CarriedIndexes carried;
    Q::Schema current = s.db.Schema();
    CarryIndexes(current, s.tree, &carried);
    ASSERT_EQ(carried.indexes.size(), 4u);
    EXPECT_TRUE(carried.dropped.empty());
    EXPECT_EQ(carried.segments[1][0].field, 5);                   // rows.x moved from 4 to 5
    EXPECT_EQ(carried.segments[2][0].field, 4);                   // b is now Copied Value
    EXPECT_EQ(carried.segments[2][0].mode, uint32_t{Q::DESCENDING});
    EXPECT_EQ(carried.indexes[3].maxObjects, 7u);                 // the exponent survives
    // Index 3 now names a sub-field: the engine requires a tokenized list there, so keep
    // only the others for the change and check the moved values.
    Q::Schema changed = current;
    changed.tableName = nullptr;
    changed.fieldTotal = flat.fieldTotal;
    changed.nestedFieldTotal = static_cast<uint16_t>(flat.fields.size());
    changed.fields = flat.fields.data();
    std::vector<Q::SchemaIndex> kept = {carried.indexes[0], carried.indexes[1], carried.indexes[3]};
    changed.indexes = kept.data();
    changed.indexTotal = 3;
    ASSERT_EQ(s.db.q.SetTableSchema(s.db.tableId, &changed, flat.fieldMap.data(), Q::Parameter{}), 0u) << s.db.Error();
    std::vector<int32_t> seen;
    for (long long id = 1; id <= 2; ++id) {
        Q::Object o{};
        ASSERT_EQ(s.db.q.ReadObject(s.db.tableId, id, &o), 0u) << s.db.Error();
        void* value = nullptr;
        // Variable field 0 (b), sub-field 0 (Copied Value) of row 0.
        ASSERT_EQ(s.db.q.GetVariableField(s.db.tableId, 0, 0, 0, &value, &o), 0u) << s.db.Error();
        int32_t v = 0;
        std::memcpy(&v, value, 4);
        seen.push_back(v);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{11, 22}));
}

TEST(SchemaFlattenTest, DroppedSegmentsAndIndexesAreReported) {
    Stored s;
    // Delete a (index 1 loses its only segment) and rows.deep.y moves nothing.
    s.tree.erase(s.tree.begin());
    // A SUB_TABLE that becomes another type hides its sub-fields: rows.x is gone.
    s.tree[2]->type = Q::BSTR;
    ApplyTypeChange(s.tree, 2, Q::SUB_TABLE, 4);
    EXPECT_EQ(s.tree[2]->children.size(), 2u); // kept hidden
    FlatSchema flat;
    ASSERT_TRUE(FlattenSchemaTree(s.tree, &flat));
    EXPECT_EQ(flat.fieldMap, (std::vector<uint32_t>{1, 2, 3}));
    CarriedIndexes carried;
    CarryIndexes(s.db.Schema(), s.tree, &carried);
    ASSERT_EQ(carried.indexes.size(), 3u);
    EXPECT_EQ(carried.segments[0].size(), 1u); // rows.x dropped, the row count kept
    EXPECT_EQ(carried.segments[0][0].field, -2);
    EXPECT_EQ(carried.segments[1][0].field, 0); // b
    EXPECT_EQ(carried.dropped.size(), 3u) << U8(carried.dropped.empty() ? u"" : carried.dropped[0]);
    EXPECT_EQ(carried.dropped[0], u"Index 1 loses segment 1: its field is no longer in the schema.");
    EXPECT_EQ(carried.dropped[1], u"Index 1 has no segment left and is removed.");
}

TEST(SchemaFlattenTest, SegmentsDeeperThanOneLevelAreFoundInTheWholeTree) {
    Stored s;
    // An index record naming rows.deep.y (old number 6); a new field in front renumbers it.
    Q::Schema current = s.db.Schema();
    std::vector<Q::SchemaSegment> onY{{6, 0}};
    std::vector<Q::SchemaIndex> indexes(current.indexes, current.indexes + current.indexTotal);
    indexes.push_back({0, Q::B_TREE, 1, {0}, onY.data()});
    current.indexes = indexes.data();
    current.indexTotal = static_cast<uint16_t>(indexes.size());
    auto added = std::make_unique<SchemaTreeNode>();
    added->name = u"z";
    added->type = Q::USTR;
    auto& deep = s.tree[3]->children[1]->children;
    InsertField(deep, std::move(added), 2);
    std::swap(deep[0], deep[1]); // z, y
    FlatSchema flat;
    ASSERT_TRUE(FlattenSchemaTree(s.tree, &flat));
    CarriedIndexes carried;
    CarryIndexes(current, s.tree, &carried);
    ASSERT_EQ(carried.indexes.size(), 5u);
    EXPECT_EQ(carried.segments[4][0].field, 7);
    EXPECT_TRUE(carried.dropped.empty());
}

TEST(IndexTextTest, RowsNamesAndChoices) {
    Stored s;
    const Q::Schema& schema = s.db.Schema();
    const std::vector<NumberedField> numbered = NumberFields(schema);
    ASSERT_EQ(numbered.size(), 7u);
    EXPECT_EQ(numbered[3].blockStart, 4);
    EXPECT_EQ(numbered[3].blockEnd, 7);
    EXPECT_EQ(numbered[6].topLevel, 3);
    // Field names: top level, below a SUB_TABLE (top SUB_TABLE's name whatever the depth), IDs.
    std::vector<Q::SchemaSegment> segs{{0, 0}, {6, 0}, {-1, 0}, {-2, 0}, {9, 0}};
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 0, false), u"a");
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 1, false), u"rows.y");
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 2, false), u"Object ID");
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 3, false), u"Unknown RowCount"); // last beyond: 9
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 3, true), u"Unknown field");
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 4, false), u"Unknown 9");
    segs.pop_back();
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 3, false), u"rows.RowCount");
    EXPECT_EQ(SegmentFieldName(schema, numbered, segs, 3, true), u"rows.RowCount");
    // Positions: INT32 then descending object ID; an ASTR drops the column.
    bool positions = false;
    auto rows = SegmentRows(schema, Q::B_TREE, {{0, 0}, {-1, 1}}, &positions);
    ASSERT_TRUE(positions);
    EXPECT_EQ(rows[0].position, u"0-4");
    EXPECT_EQ(rows[1].position, u"4-4");
    EXPECT_EQ(rows[1].mode, u"Descending");
    rows = SegmentRows(schema, Q::B_TREE, {{0, 1}, {2, 0x2 | 0x20 | 0x40 | 0x4 | 0x300}}, &positions);
    EXPECT_FALSE(positions);
    EXPECT_EQ(rows[0].mode, u"Descending");
    EXPECT_EQ(rows[1].mode, u"Inverted & Remove Spaces & Numeric Digits & Upper Case & Naturalized");
    EXPECT_EQ(SegmentModeWords(0x10 | 0x1 | 0xC0 | 0x8, ModeWordsStyle::PANE), u"Tokenized & Alpha Numeric & Lower Case");
    EXPECT_EQ(SegmentModeWords(0x40 | 0x8, ModeWordsStyle::PANE_ADDED), u"Numeric & To Lower Case");
    Q::SchemaIndex index = schema.indexes[1];
    EXPECT_EQ(IndexRootText(index, 2, true), u"B+ Tree Index 2*");
    EXPECT_EQ(SegmentItemText(schema, numbered, index, 0, ModeWordsStyle::PANE), u"rows.x");
    EXPECT_EQ(SegmentItemText(schema, numbered, schema.indexes[3], 0, ModeWordsStyle::PANE), u"s - (Tokenized)");
    // Field choices: no segment yet offers every field below SUB_TABLE fields by path.
    auto names = [](const std::vector<FieldChoice>& choices) {
        std::vector<std::u16string> out;
        for (const FieldChoice& c : choices) out.push_back(c.name);
        return out;
    };
    EXPECT_EQ(names(SegmentFieldChoices(schema, Q::B_TREE, -1)),
              (std::vector<std::u16string>{u"Object ID", u"a", u"b", u"s", u"rows.x", u"rows.deep.y"}));
    EXPECT_EQ(names(SegmentFieldChoices(schema, Q::B_TREE, 4)),
              (std::vector<std::u16string>{u"Row Count", u"Object ID", u"a", u"b", u"s", u"rows.x"}));
    EXPECT_EQ(names(SegmentFieldChoices(schema, Q::S_TREE, 1)), (std::vector<std::u16string>{u"a", u"b", u"s"}));
    EXPECT_EQ(SegmentFieldChoices(schema, Q::B_TREE, 6).back().number, 6);
}

TEST(IndexTextTest, TokenListsKeepPrefixSegmentsFirst) {
    const uint32_t T = Q::TOKEN_FIELD;
    std::vector<Q::SchemaSegment> segs{{2, T}};
    EXPECT_EQ(TokenListInsertPosition(segs, 0), 0u);
    EXPECT_EQ(TokenListInsertPosition(segs, T), 1u);
    segs = {{0, 0}, {1, 0}, {2, T}, {3, T}};
    segs[0].mode = T; // edited into tokenized: behind the run of prefix segments
    EXPECT_EQ(TokenListReorder(segs, 0), 1u);
    EXPECT_EQ(segs[1].field, 0);
    segs[3].mode = 0; // edited into a prefix segment: in front of the first tokenized one
    EXPECT_EQ(TokenListReorder(segs, 3), 1u);
    EXPECT_EQ(segs[1].field, 3);
}

} // namespace
