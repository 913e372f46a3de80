// The sub-table dialog, in two forms.
//
// Sub-table form: the rows of a SUB_TABLE value as a grid of their own, one column per
// sub-field, edited in place on a working copy (editor/core/subtable.h); a SUB_TABLE sub-field
// opens a nested dialog one level deeper (at most 5 levels).  The dialog never calls the
// engine.  Outcome (Result()): closing the window (or Return outside a text box) hands back the
// rebuilt value, Empty when no row is left; Escape hands back nothing.  In Lock Free mode the
// dialog is read-only: every attempt to edit beeps, and nothing is handed back.
//
// Structure form: a script structure value (TVariable) shown read-only as a table or one row
// (editor/core/structurerows.h).  A click on a structure cell shows the structure button at
// the cell's right end, which opens a nested structure form on that element (at most 5
// levels); a click on another cell of the current row shows its whole text in a read-only
// pop-up.  The value is only read (never an element created); Zero Row does nothing and Delete
// Row takes the row off the list only; nothing is handed back.
//
// Each depth keeps its own window position in viewXPos/viewYPos ((x << 16) | width and
// (y << 16) | height); a maximised window sets openFlags bit 0x80 instead.  Nothing is saved in
// Lock Free mode.
#pragma once

#include "editor/core/structurerows.h"
#include "editor/core/subtable.h"

#include <QDialog>
#include <QStyledItemDelegate>

#include <functional>

class QMenu;
class QPlainTextEdit;
class QTableWidget;
class QToolButton;
class TVariable;

constexpr int ID_ZERO_ROW = 32894;
constexpr int ID_DELETE_ROW = 32895;
constexpr int ID_STRUCTURE_BUTTON = 1079;
constexpr int ID_TEXT_POPUP = 1078;

// The structure button (1079) and the read-only text pop-up (1078) over the cells of a list
// that shows a script structure (the structure form and the script result grid).
//
// A left or right click chooses a cell: a cell whose element is a plain STRUCTURE gets the
// button at the right end of its visible part (inlineButtonWidth wide, one pixel less high than
// the cell); a click on another cell of the row chosen before shows the cell's whole text in the
// pop-up at the cell's top-left corner, word-wrapped, as large as the text needs within the
// list.  After scrolling, resizing, key moves (the chosen row follows the current row) and
// mouse moves a shown button follows its cell and is hidden once the cell is under the header or
// narrower than the button; a shown pop-up follows too and is parked off the list (a 10 x 10
// window at (-99, -99)) while its cell is out of sight.  The button emits openStructure with the
// chosen cell; without one it beeps.
class CStructureCells : public QObject {
    Q_OBJECT
public:
    // isStructure(row, column): whether the cell's element is a plain STRUCTURE.
    CStructureCells(QTableWidget* list, std::function<bool(int, int)> isStructure);

    QToolButton* Button() const { return button_; }
    QPlainTextEdit* Popup() const { return popup_; }
    int ChosenRow() const { return chosenRow_; }
    int ChosenColumn() const { return chosenColumn_; }
    // Hides the button and the pop-up; no cell is chosen.
    void Reset();
    // A click at a point of the list's viewport.
    void Click(const QPoint& point);
    // Moves the shown button and pop-up to the chosen cell (or hides / parks them).
    void Follow();

signals:
    void openStructure(int row, int column);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The chosen cell's rectangle clipped to the viewport (empty when out of sight or under the
    // header).
    QRect VisibleCell() const;
    void PlaceButton();
    void PlacePopup();
    void OnButton();

    QTableWidget* list_;
    QWidget* viewport_;
    std::function<bool(int, int)> isStructure_;
    QToolButton* button_;
    QPlainTextEdit* popup_;
    int chosenRow_ = -1;
    int chosenColumn_ = -1;
    int cellWidth_ = 50;
};

class CSubTableDlg : public QDialog {
    Q_OBJECT
public:
    CSubTableDlg(const CQuarnix::SchemaField& field, const uint8_t* value, uint32_t length, QWidget* parent,
                 uint32_t depth, bool readOnly);
    // Structure form: `structure` is only read and must outlive the dialog.
    CSubTableDlg(TVariable& structure, QWidget* parent, uint32_t depth);

    const SubTableResult& Result() const { return result_; }
    QTableWidget* List() const { return list_; }
    SubTableRows& Rows() { return rows_; }
    uint32_t Depth() const { return depth_; }
    bool IsReadOnly() const { return readOnly_; }
    bool IsStructureForm() const { return structure_ != nullptr; }
    const StructureRows& Structure() const { return structureRows_; }
    CStructureCells* StructureCells() const { return cells_; }

    // The add row's click: a zero row.
    void AddRow();
    void OnZeroRow();
    void OnDeleteRow();
    // Opens the nested dialog of a SUB_TABLE sub-field; true when the row changed.
    bool OpenNested(int row, int column);
    // Opens the nested structure form of a structure cell; false (a beep) when the cell holds
    // no plain STRUCTURE or the deepest level is reached.
    bool OpenNestedStructure(int row, int column);
    // Writes a row's texts into the list.
    void ShowRow(int row);
    QMenu* RowMenu() const { return rowMenu_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The list, the row menu and the saved placement, shared by both forms.
    void CreateList(int rows, int columns);
    void ShowStructure();
    void HandBack();
    void SavePlacement();

    SubTableRows rows_;
    SubTableResult result_;
    TVariable* structure_ = nullptr;
    StructureRows structureRows_{StructureTextStyle::StructureForm};
    CStructureCells* cells_ = nullptr;
    QTableWidget* list_ = nullptr;
    QMenu* rowMenu_ = nullptr;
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

protected:
    // Enter ends a text box's edit; a date that cannot be read keeps its editor.
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    CSubTableDlg* dialog_;
};
