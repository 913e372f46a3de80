// View > Customize...: the toolbar editor.  The user picks a toolbar (the Standard toolbar or
// one of his own), adds commands of the main menu to it, removes them, and makes or deletes
// toolbars of his own (at most ten).  Changes apply at once; the main window keeps the
// toolbars' contents in its settings (Workspace/Toolbars) and rebuilds them at start-up.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>

#include <functional>

class CMainFrame;

class CCustomizeDlg : public QDialog {
    Q_OBJECT
public:
    CCustomizeDlg(CMainFrame* frame, QWidget* parent);

    QComboBox* Toolbars() const { return toolbars_; }
    QListWidget* Commands() const { return commands_; }
    QListWidget* Buttons() const { return buttons_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* NewToolbarButton() const { return newToolbar_; }
    QPushButton* DeleteToolbarButton() const { return deleteToolbar_; }
    // The name a new toolbar gets (tests replace it): empty when cancelled.
    static std::function<QString(QWidget* owner)> askToolbarName;

private:
    void FillToolbars();
    void FillButtons();
    void UpdateButtons();

    CMainFrame* frame_;
    QComboBox* toolbars_;
    QListWidget* commands_;
    QListWidget* buttons_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* newToolbar_;
    QPushButton* deleteToolbar_;
};
