// The schema editor "Creating New Table Schema" / "Editing Table Schema - <table>" /
// "Importing Table Schema": the field tree of a table (editor/core/schemalayout.h) shown as a
// list whose rows follow the tree (a SUB_TABLE field's sub-field rows follow it while it is
// expanded), with add, add child, edit, delete, move, rename in place and, when importing,
// Make ObjectID.  The field dialog edits one node.
//
// Save: create and edit mode lay the tree out once more with warnings (each a box with OK and
// Cancel; Cancel keeps the dialog open), flatten it (records and field map) and then
//   create: the table properties hook fills the header; CreateTable; the open-table hook;
//   edit:   the current indexes are carried over; dropped segments or indexes are listed in a
//           box with OK and Cancel; SetTableSchema with the field map; the host reloads.
// Engine failures show the engine's text and keep the dialog open with the tree unchanged.
// Import mode edits the importer's tree in place and hands it back on Save and on Cancel.
// Save is enabled only in the EXCLUSIVE transaction mode.
#pragma once

#include "editor/core/schemalayout.h"
#include "quarnix.h"

#include <QDialog>

#include <functional>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;
class TableSchemaHost;

constexpr int ID_ADD_FIELD = 32827;
constexpr int ID_ADD_CHILD = 32832;
constexpr int ID_EDIT_FIELD = 32828;
constexpr int ID_DELETE_FIELD = 32829;
constexpr int ID_MOVE_FIELD_UP = 32833;
constexpr int ID_MOVE_FIELD_DOWN = 32830;
constexpr int ID_MAKE_OBJECT_ID = 32834;

// The field dialog "Adding New Field" / "Editing Field": name, type and length of one node.
class CFieldDlg : public QDialog {
    Q_OBJECT
public:
    CFieldDlg(SchemaTreeNode* node, QWidget* parent);
    QLineEdit* NameEdit() const { return name_; }
    QComboBox* TypeList() const { return type_; }
    QLineEdit* LengthEdit() const { return length_; }
    QLabel* SizeLabel() const { return size_; }
    void accept() override;
    void reject() override;

private:
    void ShowLength();
    void OnTypeChosen();

    SchemaTreeNode* node_;
    uint32_t lengthOnOpen_;
    QLineEdit* name_;
    QComboBox* type_;
    QLineEdit* length_;
    QLabel* size_;
};

class CSchemaDlg : public QDialog {
    Q_OBJECT
public:
    enum Mode { CREATE, EDIT, IMPORT };
    // Create: engine of the database.  Edit: the open table.  Import: the importer's tree.
    // Save is enabled only when the database's running transaction began exclusive (began:
    // the mode it began with; edit: the host says).
    CSchemaDlg(CQuarnix* engine, CQuarnix::Mode began, QWidget* parent = nullptr);
    CSchemaDlg(TableSchemaHost* host, QWidget* parent = nullptr);
    CSchemaDlg(SchemaLevel* importTree, CQuarnix::Mode began, QWidget* parent = nullptr);
    ~CSchemaDlg() override;

    // Create mode: fills the table name, ID, index folder, lock orders and flags of the new
    // table's header (the table properties dialog); false when cancelled.
    std::function<bool(CQuarnix::Schema* header, QWidget* owner)> tableProperties;
    // Create mode: opens the created table.
    std::function<void(uint32_t tableId)> openTable;

    QTreeWidget* List() const { return list_; }
    QDialogButtonBox* Buttons() const { return buttons_; }
    SchemaLevel& Tree() { return *tree_; }
    uint32_t Packing() const { return packing_; }
    uint32_t createdTableId = 0;

    // Selects the row of a node (null: none).
    void SelectNode(const SchemaTreeNode* node);
    SchemaTreeNode* SelectedNode() const;
    void SetExpanded(SchemaTreeNode* node, bool expanded);

    void OnAddField();
    void OnAddChild();
    void OnEditField();
    void OnDeleteField();
    void OnMoveField(bool up);
    void OnMakeObjectId();
    void OnSave();
    bool CommandEnabled(int id) const;

    void accept() override { OnSave(); }
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Place {
        SchemaLevel* level = nullptr;
        size_t index = 0;
        SchemaTreeNode* parent = nullptr;
    };
    void Build();
    Place Locate(const SchemaTreeNode* node) const;
    void Refresh();
    void AddRows(const SchemaLevel& level);
    void OnRenamed(QTreeWidgetItem* item, int column);
    void ShowContextMenu(const QPoint& at);
    bool AskWarnings();
    bool SaveCreate();
    bool SaveEdit();
    void AddInto(SchemaLevel* level, int32_t depth);

    Mode mode_;
    bool exclusive_;
    CQuarnix* engine_ = nullptr;
    TableSchemaHost* host_ = nullptr;
    SchemaLevel owned_;
    SchemaLevel* tree_;
    uint32_t packing_ = 8;
    bool refreshing_ = false;
    QTreeWidget* list_;
    QDialogButtonBox* buttons_;
};
