// The script window: the script editor with three panes docked at its bottom edge ("Wendal
// Output", "Error Log", "Message Log") and its menus.
//
// Pane states: a pane starts tucked away (hidden, but ready: the stand-in for the framework's
// auto-hide mode, which Qt docking lacks), is shown when it has something to show or when
// toggled, and is closed when the user hides it.  A closed pane takes no text: its text goes
// to a message box instead.
//
// The File menu's Transaction Mode items (Exclusive, Shared, Lock Free) are the main frame's
// commands; they can be chosen only while no database or table window is open anywhere in the
// editor.  The Edit menu is also the editor's right-click menu.
#pragma once

#include "editor/app/scriptrun.h"

#include <QDockWidget>
#include <QMainWindow>
#include <QMenu>

class CWendalDoc;
struct EditorDatabase;
class COutputWnd;
class CErrorLogWnd;
class CMessageLogWnd;

class CWendalFrame : public QMainWindow, public CScriptPanes {
    Q_OBJECT
public:
    enum Pane { OUTPUT_PANE = 0, ERROR_LOG_PANE = 1, MESSAGE_LOG_PANE = 2 };

    CWendalFrame(CWendalDoc* document, QWidget* parent);
    ~CWendalFrame() override;

    // When the run logged an error, the Message Log stays in front of the result: it says why
    // the result is what it is.
    void ShowOutput() override;
    bool ShowErrorLog(const QString& text) override;
    void AddMessage(int type, const QString& text) override;
    // Toggles a pane (commands 32909, 32928, 32929).
    void TogglePane(Pane pane);
    bool PaneAvailable(Pane pane) const;
    // Enables the transaction-mode items (no database or table window open) and checks the
    // one of the current mode.
    void UpdateTransactionModes();
    // The item of a transaction-mode command (32905-32907); null for any other id.
    QAction* TransactionModeAction(int id) const;
    // Gives the script text the keys once this window has been activated (its keys, Ctrl+E
    // among them, are the text's): unless they are in the text or one of the panes already,
    // or in another top-level window.  Activation by a click on the window's tab ends with the
    // keys on a tab bar, so this comes after the click's events, queued.  fromTab: the user
    // clicked this window's tab, which takes the keys from the panes too.
    void FocusText(bool fromTab = false);
    QMenu* EditMenu() const override { return editMenu_; }
    // A query that begins a transaction on the database it was opened from, while this editor
    // holds that database in an exclusive transaction, cannot begin its own: says so before the
    // run, and Yes closes the database's windows first (No runs it as it stands, Cancel not).
    bool ReadyToRun(const QString& text) override;

    CWendalView* View() const { return view_; }
    CWendalDoc* Document() const { return document_; }
    COutputWnd* Output() const { return output_; }
    CErrorLogWnd* ErrorLog() const { return errorLog_; }
    CMessageLogWnd* MessageLog() const { return messageLog_; }
    QDockWidget* Dock(Pane pane) const { return docks_[pane]; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenus();
    void CloseDatabaseWindows(EditorDatabase* database);
    void ShowPane(Pane pane);

    CWendalDoc* document_;
    CWendalView* view_;
    COutputWnd* output_;
    CErrorLogWnd* errorLog_;
    CMessageLogWnd* messageLog_;
    QDockWidget* docks_[3];
    QMenu* editMenu_ = nullptr;
    QAction* modes_[3] = {};
    bool tucked_[3] = {true, true, true};
    bool errorLogged_ = false; // the current or last run added an error to the Message Log
};

class CEditorShell;
// File > Wendal Query: a new script window carrying the database of the active database
// window, when there is one.
void OpenNewQuery(CEditorShell* mainFrame);
