// The field value dialog: asks for one value for the object grid, in one of three modes:
//   FIELD_EDIT_ADD (-1)      an object ID; adds a zero object under it (0: the engine's
//                            choice) and hands its row to the grid that shows it;
//   FIELD_EDIT_RESTORE (-2)  an object ID; takes back the transaction's change to it;
//   field n >= 0             a value of top-level field n, written into every object of the
//                            table where it differs (Set Column).
// A text that is not a value of the field (valuefit.h; a date that the grid's date reader
// cannot read) is refused with a message naming the field's form, and nothing is written.
// Engine failures show the error box and keep the dialog open; Cancel makes no engine call.
#pragma once

#include "editor/core/objectgrid.h"

#include <QDialog>

#include <cstdint>
#include <functional>

class CDateCellEdit;
class CQRNTableDoc;
class CQRNTableView;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

constexpr int32_t FIELD_EDIT_ADD = -1;
constexpr int32_t FIELD_EDIT_RESTORE = -2;

extern const char16_t* const TOPIC_FIELD_EDIT;

class CFieldEditDlg : public QDialog {
    Q_OBJECT
public:
    // addRow receives the row of an added object (FIELD_EDIT_ADD), for the grid that shows
    // it; empty: no grid.
    CFieldEditDlg(QWidget* parent, CQRNTableDoc* document, int32_t mode, std::function<void(const GridRow&)> addRow);
    // The same for a grid, which receives the added object's row (null: none); defined with
    // the grid (objectgridview.cpp), which this dialog does not know.
    CFieldEditDlg(QWidget* parent, CQRNTableDoc* document, int32_t mode, CQRNTableView* ownerList);

    // The OK command: the mode's work; the dialog closes when it succeeded.
    void OnOK();

    QLabel* Label() const { return label_; }
    QComboBox* TrueFalse() const { return trueFalse_; }
    QLineEdit* Line() const { return line_; }
    QPlainTextEdit* Text() const { return text_; }
    // The date editor of a DATE or FILETIME field (the grid's: typed text read in the
    // settings' format, or a day picked from its calendar).
    CDateCellEdit* DateEdit() const { return date_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString EnteredText() const;
    bool ReturnRunsOK() const;
    // The typed object ID of add and restore (empty: 0); false after refusing it.
    bool ReadObjectId(int64_t* id);
    void AddObject();
    void RestoreObject();
    void SetColumn();

    CQRNTableDoc* document_;
    int32_t mode_;
    std::function<void(const GridRow&)> addRow_;
    QLabel* label_;
    QComboBox* trueFalse_;
    QLineEdit* line_;
    QPlainTextEdit* text_;
    CDateCellEdit* date_ = nullptr;
    bool largeText_ = false; // the value is typed in the large text box
};
