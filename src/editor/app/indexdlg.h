// The index dialog: one index of an open table (its kind, its segment list) written back with
// the whole schema through SetTableSchema on OK; and TableSchemaHost, what the schema editor,
// the index dialogs, the index pane and the search dialog need of an open table.
//
// The dialog owns its segment list (field number and mode per entry).  Changing the kind
// empties the list; the "Maximum Object Exponent:" row shows for the token lists only.  OK:
// an empty list shows an information box; an exponent outside 0-50 is refused with a message
// (the engine keeps it in 16 bits); otherwise the table's index records are copied, record n
// replaced (editing) or one appended (creating), and SetTableSchema runs with the table's own
// fields; the engine computes flags and lengths.  A failure shows the engine's text and keeps
// the dialog open; success reloads the host's schema and closes with Accepted.
#pragma once

#include "quarnix.h"

#include <QDialog>

#include <cstdint>
#include <vector>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

class TableSchemaHost {
public:
    virtual ~TableSchemaHost() = default;
    virtual CQuarnix* Engine() = 0;
    virtual uint32_t TableId() const = 0;
    // The table's current schema as the engine returned it; null when none could be read.
    virtual const CQuarnix::Schema* Schema() const = 0;
    // Reads the schema again (size, then block); on failure shows the engine error labelled
    // with the read that failed and keeps the previous schema.
    virtual bool LoadTableSchema() = 0;
    // The display index: 0 object-ID order, n the table's index n.
    virtual uint32_t DisplayIndex() const = 0;
    virtual void SetDisplayIndex(uint32_t index) = 0;
    virtual void UpdateAllViews() {}
    // Whether the running transaction of the table's database began exclusive: schema and
    // index changes need that mode, whatever the transaction-mode setting says now.
    virtual bool Exclusive() const = 0;
};

// Whether a transaction mode (as begun, option bits included) is the exclusive one.
inline bool IsExclusiveMode(CQuarnix::Mode mode) {
    return (mode & 0x3F) == CQuarnix::EXCLUSIVE;
}

// A host over an engine and an open table, with its own copy of the schema.
class EngineTableHost : public TableSchemaHost {
public:
    EngineTableHost(CQuarnix* engine, uint32_t tableId, QWidget* owner = nullptr)
        : engine_(engine), tableId_(tableId), owner_(owner) {}
    CQuarnix* Engine() override { return engine_; }
    uint32_t TableId() const override { return tableId_; }
    const CQuarnix::Schema* Schema() const override;
    bool LoadTableSchema() override;
    uint32_t DisplayIndex() const override { return display_; }
    void SetDisplayIndex(uint32_t index) override { display_ = index; }
    void UpdateAllViews() override { ++updates; }
    bool Exclusive() const override { return IsExclusiveMode(mode); }
    int updates = 0;
    // The mode the caller's transaction on the engine began with.
    CQuarnix::Mode mode = CQuarnix::EXCLUSIVE;

private:
    CQuarnix* engine_;
    uint32_t tableId_;
    QWidget* owner_;
    std::vector<uint64_t> block_;
    uint32_t display_ = 0;
};

// Reads a table's schema block into block (size, then copy).  On failure shows the engine
// error "Get Table Schema" and leaves block as it was.
bool ReadTableSchema(CQuarnix* engine, uint32_t tableId, std::vector<uint64_t>* block, QWidget* owner);

// Calls SetTableSchema under a wait cursor; a failure shows the engine error "Set Table
// Schema".  Returns the engine's result.
uint64_t ApplyTableSchema(TableSchemaHost* host, const CQuarnix::Schema& schema, const unsigned* fieldMap,
                          QWidget* owner);

class CIndexDlg : public QDialog {
    Q_OBJECT
public:
    // number: the index to edit (1-based), 0 for a new one.
    CIndexDlg(TableSchemaHost* host, uint32_t number, QWidget* parent = nullptr);

    QComboBox* KindList() const { return kinds_; }
    QTreeWidget* SegmentList() const { return list_; }
    QLineEdit* ExponentEdit() const { return exponent_; }
    QDialogButtonBox* Buttons() const { return buttons_; }
    const std::vector<CQuarnix::SchemaSegment>& Segments() const { return segments_; }
    bool PositionColumn() const { return positionColumn_; }

    // The segment list's commands (also on the context menu and the keys).
    void OnAddSegment();
    void OnEditSegment();
    void OnDeleteSegment();
    void OnMoveSegment(bool up);

    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnKindChosen(int position);
    void FillList(int select);
    void ShowContextMenu(const QPoint& at);
    uint32_t Kind() const;
    int Selected() const;

    TableSchemaHost* host_;
    uint32_t number_;
    uint32_t kind_ = CQuarnix::B_TREE;
    std::vector<CQuarnix::SchemaSegment> segments_;
    bool positionColumn_ = false;
    QComboBox* kinds_;
    QTreeWidget* list_;
    QLabel* exponentLabel_;
    QLineEdit* exponent_;
    QDialogButtonBox* buttons_;
};
