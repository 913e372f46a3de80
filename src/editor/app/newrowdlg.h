// The new-row form ("Adding Object"): one entry per top-level field of the table, in which the
// user types a new row's values as the grid shows them before the row is added.  The grid
// offers it when a unique index refuses a blank new row.
//
// OK reads every entry (an unreadable value beeps and takes the focus to its entry; a
// character the field cannot hold is named in a box) and adds the object; an engine failure is
// shown in the engine error box and the form stays open.  After an add the form closes and
// Row() holds the new row.  Fields the form does not fill (SUB_TABLE, the patterns) show their
// entry disabled and keep their zero value.
#pragma once

#include "editor/core/objectgrid.h"

#include <QDialog>
#include <QLineEdit>

#include <vector>

class CQRNTableDoc;

class CNewRowDlg : public QDialog {
    Q_OBJECT
public:
    CNewRowDlg(CQRNTableDoc* document, QWidget* parent);

    // The entry of top-level field i.
    QLineEdit* Entry(int i) const { return entries_[static_cast<size_t>(i)]; }
    const GridRow& Row() const { return row_; }
    void accept() override;

private:
    CQRNTableDoc* document_;
    std::vector<QLineEdit*> entries_;
    GridRow row_;
};
