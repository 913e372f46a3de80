// The object grid: the view of a table document.  One row per object in the order of the
// document's display index, a column per top-level field after "Object ID" and "Sgntr", and
// the add row "<Click to Add>" last.  The grid holds no copy of the table beyond its row
// texts: every update reads all objects again (no locks).
//
// Editing: a cell opens its editor through CObjectGridDelegate, whose editor creation does the
// locking read of the row's object (the ID goes into the changed set) and whose commit writes
// that object after reading it again by ID (editor/core/objectgrid.h).  Text fields get a text
// box, BOOL a False/True list, DATE a calendar, FILETIME a calendar with the time; a SUB_TABLE
// cell opens the sub-table dialog.  An edit that is abandoned or writes nothing gives back the
// lock it took when the object was not in the changed set before.  A click on the add row adds
// a zero object.  Context menus: rows (Zero/Repair/Delete Object, Add/Restore Object...) and
// header (Set Column..., Zero Column).
//
// Colours (first rule that applies): add row white; the selected column blue with white text;
// changed rows light green; other rows white / light orange alternately, and outside changed
// rows the display index's columns light grey.
#pragma once

#include "editor/app/gridwidgets.h"
#include "editor/core/objectgrid.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <vector>

class CQRNTableDoc;
class QDate;
class QDateTimeEdit;
class QHeaderView;
class QMenu;
class QTime;
class QTreeView;

constexpr int ID_GRID_HELP_CONTENTS = 32887;
constexpr int ID_ZERO_OBJECT = 32896;
constexpr int ID_REPAIR_OBJECT = 32897;
constexpr int ID_ADD_OBJECT = 32898;
constexpr int ID_DELETE_OBJECT = 32899;
constexpr int ID_RESTORE_OBJECT = 32900;
constexpr int ID_SET_COLUMN = 32901;
constexpr int ID_ZERO_COLUMN = 32903;

extern const char16_t* const TOPIC_EDITING_TABLE_DATA;

class CObjectGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CObjectGridModel(CQRNTableDoc* document, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Reads every object again (errors shown); columns follow the schema.
    void Reload();
    bool IsAddRow(int row) const { return row == static_cast<int>(rows_.size()); }
    int64_t ObjectId(int row) const { return IsAddRow(row) || row < 0 ? 0 : rows_[row].objectId; }
    // The field of a list column, -1 for "Object ID" and "Sgntr".
    static int32_t FieldOfColumn(int column) { return column - GRID_FIXED_COLUMNS; }
    const GridRow& Row(int row) const { return rows_[row]; }

    void SetCell(int row, int32_t field, const std::u16string& text);
    void SetSignature(int row, uint16_t signature);
    // A written object's row (ID, signature, texts).
    void SetRow(int row, const GridRow& values);
    // A new object's row in place of the add row, and a new add row below it.
    void AppendObjectRow(const GridRow& values);
    void RemoveObjectRow(int row);
    void RepaintRow(int row);
    void RepaintAll();

    int selectedColumn = -1;

private:
    CQRNTableDoc* document_;
    std::vector<GridRow> rows_;
    std::vector<bool> shaded_;
};

class CObjectGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CObjectGridDelegate(CQRNTableDoc* document, CObjectGridModel* model, QObject* parent);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    // An editor is never narrower than it needs (a date and time picker shows its time part).
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

protected:
    // Enter ends a text box's edit; a date that cannot be read keeps its editor.
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    CQRNTableDoc* document_;
    CObjectGridModel* model_;
};

class CQRNTableView : public QTableView {
    Q_OBJECT
public:
    CQRNTableView(CQRNTableDoc* document, QWidget* parent);
    using QTableView::edit;

    CQRNTableDoc* GetDocument() const { return document_; }
    CObjectGridModel* GridModel() const { return model_; }
    // The document's update: the grid reads the table again.
    void OnUpdate();

    // Commands of the context menus, on the current row or the selected column.
    void OnZeroObject();
    void OnRepairObject();
    void OnDeleteObject();
    void OnAddObject();
    void OnRestoreObject();
    void OnSetColumn();
    void OnZeroColumn();
    // Adds a zero object (the add row's click).
    void AddZeroRow();
    // Opens the sub-table dialog of a SUB_TABLE cell and writes what it hands back.
    void OpenSubTable(int row, int32_t field);
    // Chooses a field column as the selected column (a header click without the menu).
    void SelectColumn(int column);

    QMenu* RowMenu() const { return rowMenu_; }
    QMenu* HeaderMenu() const { return headerMenu_; }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    // F1 opens the grid's help page; the grid takes it before the main window's F1 (Help >
    // Contents), with which it would be an ambiguous shortcut that does nothing.
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int CurrentObjectRow() const;
    // A whole-row command's outcome: the row's new texts, or the failure shown.
    void ApplyRowResult(int row, const EditStatus& status, const GridRow& values);
    void ShowResult(const EditStatus& status, int row);

    CQRNTableDoc* document_;
    CObjectGridModel* model_;
    QMenu* rowMenu_;
    QMenu* headerMenu_;
    QAction* zeroObject_;
    QAction* repairObject_;
    QAction* deleteObject_;
    int columnsBuilt_ = 0; // list columns built so far (fields + 2 after the first update)
};
