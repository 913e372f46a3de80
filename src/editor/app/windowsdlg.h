// Window > Windows...: the list of the open windows, from which the user activates one or
// closes any number (each window asks its own questions on closing, as its tab's close button
// does).  The list follows the windows: a window that closed leaves it.
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QPushButton>

class QMdiArea;

class CWindowsDlg : public QDialog {
    Q_OBJECT
public:
    CWindowsDlg(QMdiArea* area, QWidget* parent);

    QListWidget* List() const { return list_; }
    QPushButton* ActivateButton() const { return activate_; }
    QPushButton* CloseButton() const { return close_; }

private:
    void Fill();
    void OnActivate();
    void OnCloseWindows();

    QMdiArea* area_;
    QListWidget* list_;
    QPushButton* activate_;
    QPushButton* close_;
};
