// The sub-table dialog: the rows of a SUB_TABLE value as a grid of their own, one column per
// sub-field, edited in place on a working copy (editor/core/subtable.h); a SUB_TABLE sub-field
// opens a nested dialog one level deeper (at most 5 levels).  The dialog never calls the
// engine.
//
// Outcome (Result()): closing the window (or Return outside a text box) hands back the rebuilt
// value, Empty when no row is left; Escape hands back nothing.  In Lock Free mode the dialog is
// read-only: every attempt to edit beeps, and nothing is handed back.
//
// Each depth keeps its own window position in viewXPos/viewYPos ((x << 16) | width and
// (y << 16) | height); a maximised window sets openFlags bit 0x80 instead.
#pragma once

#include "editor/core/subtable.h"

#include <QDialog>
#include <QStyledItemDelegate>

class QMenu;
class QTableWidget;

constexpr int ID_ZERO_ROW = 32894;
constexpr int ID_DELETE_ROW = 32895;

class CSubTableDlg : public QDialog {
    Q_OBJECT
public:
    CSubTableDlg(const CQuarnix::SchemaField& field, const uint8_t* value, uint32_t length, QWidget* parent,
                 uint32_t depth, bool readOnly);

    const SubTableResult& Result() const { return result_; }
    QTableWidget* List() const { return list_; }
    SubTableRows& Rows() { return rows_; }
    uint32_t Depth() const { return depth_; }
    bool IsReadOnly() const { return readOnly_; }

    // The add row's click: a zero row.
    void AddRow();
    void OnZeroRow();
    void OnDeleteRow();
    // Opens the nested dialog of a SUB_TABLE sub-field; true when the row changed.
    bool OpenNested(int row, int column);
    // Writes a row's texts into the list.
    void ShowRow(int row);
    QMenu* RowMenu() const { return rowMenu_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void HandBack();
    void SavePlacement();

    SubTableRows rows_;
    SubTableResult result_;
    QTableWidget* list_;
    QMenu* rowMenu_;
    uint32_t depth_;
    bool readOnly_;
};

// The in-place editors of the sub-table dialog: a text box, a False/True list, a calendar
// (with the time for FILETIME); commits go straight into the dialog's rows.
class CSubTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CSubTableDelegate(CSubTableDlg* dialog) : QStyledItemDelegate(dialog), dialog_(dialog) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    CSubTableDlg* dialog_;
};
