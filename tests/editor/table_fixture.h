// A database in a temporary folder with one table of every field type, for the grid's change
// paths: the engine object runs an exclusive transaction, and `edit` names the open table with
// its schema as the engine returns it, an empty changed-ID set and a clear changed flag.
#pragma once

#include "editor/core/objectgrid.h"
#include "editor/core/settings.h"
#include "shared/avl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

class EditorTableTest : public ::testing::Test {
protected:
    using Q = CQuarnix;

    // Top-level fields (in this order) of the table that AllTypesTable creates.
    static constexpr uint32_t kTypes[] = {Q::BOOL,    Q::CHAR8,   Q::CHAR16,   Q::INT8,     Q::UINT8,  Q::INT16,
                                          Q::UINT16,  Q::INT32,   Q::UINT32,   Q::INT64,    Q::UINT64, Q::FLOAT32,
                                          Q::FLOAT64, Q::DATE,    Q::FILETIME, Q::OBJECTID, Q::ARRAY,  Q::RECT,
                                          Q::CUBE,    Q::OBJECTID64, Q::ASTR,  Q::USTR,     Q::SBSTR,  Q::BSTR,
                                          Q::SUB_TABLE, Q::PATTERN2D, Q::PATTERN3D};
    static constexpr int32_t kFieldTotal = sizeof kTypes / sizeof kTypes[0];
    static int32_t FieldOf(uint32_t type) {
        for (int32_t i = 0; i < kFieldTotal; ++i)
            if (kTypes[i] == type) return i;
        return -1;
    }

    void SetUp() override {
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("qrn-editor-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "grid.qsc").u16string();
        ASSERT_EQ(engine.CreateDatabase(path_.c_str()), 0u);
        ASSERT_EQ(engine.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        savedSettings_ = editorSettings;
    }

    void TearDown() override {
        Int64AVLTree::DeleteTree(changedIds);
        changedIds = nullptr;
        engine.CloseDatabase();
        std::filesystem::remove_all(folder_);
        editorSettings = savedSettings_;
    }

    // Creates the table and binds `edit` to it.  Sub-table: {INT32 n, ASTR s, SUB_TABLE inner
    // {INT16 k}}; index 1 on the INT32 field and the object ID, index 2 on the sub-table's n.
    void AllTypesTable() {
        std::vector<Q::SchemaField> fields(kFieldTotal + 4);
        names_.reserve(kFieldTotal);
        for (int32_t i = 0; i < kFieldTotal; ++i) {
            fields[i].type = kTypes[i];
            fields[i].name = names_.emplace_back(u"f" + std::u16string(1, char16_t(u'A' + i))).c_str();
            if (kTypes[i] == Q::ARRAY) fields[i].length = 4;
        }
        Q::SchemaField* sub = &fields[kFieldTotal];
        sub[0] = {Q::INT32, 0, 0, 0, 0, u"n", nullptr};
        sub[1] = {Q::ASTR, 0, 0, 0, 0, u"s", nullptr};
        sub[2] = {Q::SUB_TABLE, 0, 0, 1, 0, u"inner", &sub[3]};
        sub[3] = {Q::INT16, 0, 0, 0, 0, u"k", nullptr};
        fields[FieldOf(Q::SUB_TABLE)].subFieldTotal = 3;
        fields[FieldOf(Q::SUB_TABLE)].subFields = sub;
        Q::SchemaSegment segments[3] = {{FieldOf(Q::INT32), 0}, {-1, 0}, {kFieldTotal, 0}};
        Q::SchemaIndex indexes[2] = {};
        indexes[0].segmentTotal = 2;
        indexes[0].segments = &segments[0];
        indexes[1].segmentTotal = 1;
        indexes[1].segments = &segments[2];
        CreateTable(fields, indexes, 2);
    }

    void CreateTable(std::vector<Q::SchemaField>& fields, Q::SchemaIndex* indexes, uint16_t indexTotal,
                     uint16_t fieldTotal = 0) {
        Q::Schema schema{};
        schema.tableName = u"grid";
        schema.fieldTotal = fieldTotal ? fieldTotal : static_cast<uint16_t>(std::min<size_t>(fields.size(), kFieldTotal));
        schema.fields = fields.data();
        schema.indexes = indexes;
        schema.indexTotal = indexTotal;
        ASSERT_EQ(engine.CreateTable(&schema, &tableId_), 0u);
        LoadSchema();
    }

    void LoadSchema() {
        unsigned size = 0;
        ASSERT_EQ(engine.GetTableSchema(tableId_, nullptr, &size), 0u);
        schemaBlock_.assign(size / 8 + 8, 0);
        ASSERT_EQ(engine.GetTableSchema(tableId_, reinterpret_cast<Q::Schema*>(schemaBlock_.data()), &size), 0u);
        schema = reinterpret_cast<const Q::Schema*>(schemaBlock_.data());
        edit.engine = &engine;
        edit.tableId = tableId_;
        edit.schema = schema;
        edit.firstVariableField = FirstVariableField(*schema);
        edit.changedIds = &changedIds;
        edit.changed = &changed;
    }

    // Commits (releasing the locks) and empties the changed state, as the editor's commit does.
    void Commit() {
        ASSERT_EQ(engine.CommitTransaction(true), 0u);
        Int64AVLTree::DeleteTree(changedIds);
        changedIds = nullptr;
        changed = false;
    }

    // Closes and reopens the database (the table opened again, the schema read again).
    void Reopen() {
        Commit();
        ASSERT_EQ(engine.CloseDatabase(), 0u);
        ASSERT_EQ(engine.OpenDatabase(path_.c_str()), 0u);
        ASSERT_EQ(engine.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        ASSERT_EQ(engine.OpenTable(tableId_), 0u);
        LoadSchema();
    }

    int64_t AddZero() {
        GridRow row;
        const EditStatus status = AddZeroObject(edit, 0, &row);
        EXPECT_EQ(status.outcome, EditOutcome::Written) << Describe(status);
        return row.objectId;
    }

    // The failing step and the engine's text, for test messages.
    std::string Describe(const EditStatus& status) {
        std::string text = std::to_string(static_cast<int>(status.outcome)) + " " + std::to_string(status.result);
        for (const char16_t* p = status.operation; p && *p; ++p) text += static_cast<char>(*p);
        const char16_t* message = nullptr;
        engine.GetErrorMessage(&message);
        text += ": ";
        for (; message && *message; ++message) text += *message < 0x80 ? static_cast<char>(*message) : '?';
        return text;
    }

    std::vector<GridRow> Rows(uint32_t displayIndex = 0) {
        std::vector<GridRow> rows;
        EXPECT_EQ(ReadGridRows(edit, displayIndex, &rows).outcome, EditOutcome::Unchanged);
        return rows;
    }

    CQuarnix engine;
    const CQuarnix::Schema* schema = nullptr;
    Int64AVLTree* changedIds = nullptr;
    bool changed = false;
    TableEdit edit;
    std::filesystem::path folder_;
    std::u16string path_;

private:
    unsigned tableId_ = 0;
    std::vector<uint64_t> schemaBlock_;
    std::vector<std::u16string> names_ = std::vector<std::u16string>();
    EditorSettings savedSettings_;
};
