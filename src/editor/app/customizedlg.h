// View > Customize...: the toolbar editor.  The user picks a toolbar (the Standard toolbar or
// one of his own), adds commands of the main menu and of the table and script windows to it,
// removes them, gives a button one of the user toolbar images (UserImages.bmp) or its text, and
// makes or deletes toolbars of his own (at most ten).  Changes apply at once; the main window keeps the
// toolbars' contents in its settings (Workspace/Toolbars) and rebuilds them at start-up.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QDialog>
#include <QListWidget>
#include <QPushButton>

#include <functional>
#include <vector>

class QAction;
class QToolBar;

// User-defined toolbars: at most ten, with the ids 59432-59441.
constexpr int USER_TOOLBAR_COUNT = 10;
constexpr int ID_USER_TOOLBAR_FIRST = 59432;

// The window whose toolbars the dialog edits (the main window, CMainFrame).
class CToolbarHost {
public:
    // The toolbars the user edits: 0 the Standard toolbar, 1 on his own ones in the order
    // made; null past the last.  Every change is written to the settings at once.
    virtual QToolBar* CustomToolbar(int index) const = 0;
    // The commands a toolbar can carry: every main-menu command with a text, and the commands of
    // the table and script windows (they act on the active window of their kind).
    virtual std::vector<QAction*> CustomizableCommands() const = 0;
    // A toolbar's commands in order (its customise button is not one of them).
    virtual QList<QAction*> ToolbarCommands(QToolBar* bar) const = 0;
    // The user toolbar images (from UserImages.bmp; empty without it) and the choice of one for
    // a command's button (-1: none, the button shows the command's text).
    virtual const std::vector<QIcon>& UserImages() const = 0;
    virtual int CommandImage(int id) const = 0;
    virtual void SetCommandImage(int id, int image) = 0;
    virtual void AddToolbarCommand(QToolBar* bar, int id) = 0;
    virtual void RemoveToolbarCommand(QToolBar* bar, int position) = 0;
    // Null when ten user toolbars exist already.
    virtual QToolBar* NewUserToolbar(const QString& name) = 0;
    virtual void DeleteUserToolbar(QToolBar* bar) = 0;

protected:
    ~CToolbarHost() = default;
};

class CCustomizeDlg : public QDialog {
    Q_OBJECT
public:
    CCustomizeDlg(CToolbarHost* frame, QWidget* parent);

    QComboBox* Toolbars() const { return toolbars_; }
    QListWidget* Commands() const { return commands_; }
    QListWidget* Buttons() const { return buttons_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* NewToolbarButton() const { return newToolbar_; }
    QPushButton* DeleteToolbarButton() const { return deleteToolbar_; }
    QComboBox* ImageList() const { return images_; }
    // The name a new toolbar gets (tests replace it): empty when cancelled.
    static std::function<QString(QWidget* owner)> askToolbarName;

private:
    void FillToolbars();
    void FillButtons();
    void UpdateButtons();

    void FillImages();
    QAction* SelectedCommand() const;

    CToolbarHost* frame_;
    QComboBox* images_ = nullptr;
    QComboBox* toolbars_;
    QListWidget* commands_;
    QListWidget* buttons_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* newToolbar_;
    QPushButton* deleteToolbar_;
};
