// The table document: one open table of an open database, shown in a table frame.
//
// The document keeps its own copy of the table's schema block as the engine returns it (every
// view and dialog of the table reads field types, offsets, names, sub-fields and indexes from
// it), the position of the first variable-size field (recomputed by the grid whenever it
// builds its columns), the display index (0: object-ID order; n: the table's index n, or the
// result of the last search on it) and, through its database record, the changed-ID set and
// the `changed` flag.  Edit() bundles these for the change paths of editor/core.
//
// Lifecycle: EditorDatabase::OpenTable/RebuildTable create the document, bind it, call
// LoadTableSchema and show its frame; the base class's destructor closes the table and
// detaches the document from its database.  User-interface thread only.
#pragma once

#include "editor/app/editordatabase.h"
#include "editor/core/objectgrid.h"

#include <QAction>

#include <cstdint>
#include <functional>
#include <vector>

constexpr int ID_TABLE_SCHEMA = 32845;
constexpr int ID_EXPORT_TABLE = 32841;
constexpr int ID_REFRESH = 32790;

class CQRNTableDoc : public CEditorTableDoc {
    Q_OBJECT
public:
    CQRNTableDoc();
    ~CQRNTableDoc() override;

    // Reads the schema (size, then block); on failure the error box shows "Get Table Schema"
    // and the previous schema stays.  On success the title becomes "<database> - <table>".
    bool LoadTableSchema() override;
    // "<database> - <table>", marked with "*" while the database holds edits not yet
    // committed (its changed flag).
    QString Title() const override;

    const CQuarnix::Schema* Schema() const { return schema_.empty() ? nullptr : reinterpret_cast<const CQuarnix::Schema*>(schema_.data()); }
    int32_t firstVariableField = -1;
    uint32_t displayIndex = 0;

    // The open table for editor/core's change paths (engine, table, schema, set, flag).
    TableEdit Edit();
    // Sets the database's changed flag (after a write) and refreshes the commands.
    void MarkChanged();
    CQuarnix* Engine();

    // The structure packing handed to the schema editor: 1, 2, 4 or 8 bytes.
    static uint32_t StructurePacking(const CQuarnix::Schema* schema);

    // Commands: Table Schema (32845), Commit (57603), Abort (32802), Export (32841), Refresh
    // (32790).  Their enabled state follows the database's pending changes (UpdateCommandUI).
    QAction* SchemaAction() const { return schemaAction_; }
    QAction* CommitAction() const { return commit_; }
    QAction* AbortAction() const { return abort_; }
    QAction* ExportAction() const { return export_; }
    QAction* RefreshAction() const { return refresh_; }
    void UpdateCommandUI();

signals:
    // The title gained or lost its modified mark.
    void titleChanged(const QString& title);

public:
    // Hooks for the schema editor and the export dialog, which other windows provide; unset,
    // the commands do nothing.
    static std::function<bool(CQRNTableDoc*, uint32_t packing)> schemaEditor;
    static std::function<void(CQRNTableDoc*)> exportDialog;

private:
    void OnTableSchema();
    void OnExport();

    std::vector<uint64_t> schema_; // the engine's schema block (8-byte aligned)
    QString title_;
    bool marked_ = false; // the title shows the modified mark
    QAction* schemaAction_;
    QAction* commit_;
    QAction* abort_;
    QAction* export_;
    QAction* refresh_;
};
