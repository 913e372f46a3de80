// The editor's MDI main window: menu bar, main toolbar, status bar, the look choice, the
// transaction-mode choice, the hand-over of command lines from a second editor, and the
// window state and settings saved when it closes.
//
// States kept here: editorSettings.transactionMode (File > Transaction Mode, used for
// databases opened afterwards); the look id (210-218, framework profile value
// "ApplicationLook", default 214).  Close order: closeEvent first asks, for each database with
// pending edits, whether to commit (Yes commits, No aborts, Cancel keeps the window), then
// records the window state into openFlags, XPos and YPos, closes the documents and writes
// every editor setting (WriteEditorSettings) and the framework state (recent-file list
// included); the destructor writes them once more.  F1 that no window took opens the
// documentation start page (the Help > Contents shortcut).
#pragma once

#include "editor/app/customizedlg.h"
#include "editor/app/recentfiles.h"
#include "editor/app/shell.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QSettings>
#include <QTabBar>
#include <QToolBar>

#include <map>
#include <set>
#include <vector>

class CEditorDocument;

class CMainFrame : public QMainWindow, public CEditorShell, public CToolbarHost {
    Q_OBJECT
public:
    CMainFrame();
    ~CMainFrame() override;

    QMainWindow* ShellWindow() override { return this; }
    QMdiArea* MdiArea() const override { return mdiArea_; }
    // The menu action of a command id (null when the menus have none).
    QAction* Command(int id) const;
    int CurrentLook() const { return look_; }
    // Shows a document in a new MDI child frame.
    QMdiSubWindow* AddDocumentFrame(CEditorDocument* document) override;
    // Brings the first frame of an open document to the front.
    void ActivateDocument(CEditorDocument* document) override;
    // Every open document, in frame order.
    std::vector<CEditorDocument*> Documents() const override;

    void OnApplicationLook(int id);
    // Window > Windows...: the window list dialog.
    void OnWindowManager();
    // View > Customize...: the toolbar editor.
    void OnViewCustomize();
    // The toolbars the user edits (CToolbarHost).
    QToolBar* CustomToolbar(int index) const override;
    std::vector<QAction*> CustomizableCommands() const override;
    void AddToolbarCommand(QToolBar* bar, int id) override;
    void RemoveToolbarCommand(QToolBar* bar, int position) override;
    QToolBar* NewUserToolbar(const QString& name) override;
    void DeleteUserToolbar(QToolBar* bar) override;
    QList<QAction*> ToolbarCommands(QToolBar* bar) const override;
    const std::vector<QIcon>& UserImages() const override { return userImages_; }
    int CommandImage(int id) const override;
    void SetCommandImage(int id, int image) override;
    // The pane menu (a right click on the toolbars): the bars to show or hide, then Customize....
    QMenu* createPopupMenu() override;
    // Status-bar indicators of the script editor, after the active window or its overwrite
    // mode changed.
    void UpdateScriptIndicators() override;
    // The status bar's transaction mode of the active window's database (empty without one).
    void UpdateTransactionIndicator();
    void OnTransactionMode(int id) override;
    // A command line handed over by a second editor.
    void OnCopyData(const QString& line);

    const CRecentFileList& RecentFiles() const { return recentFiles_; }
    // A message in the status bar's message pane for a few seconds (commit, abort, export).
    void ShowShellMessage(const QString& text) override;
    void AddToRecentFileList(const QString& path) override;
    void RemoveFromRecentFileList(const QString& path);

signals:
    void commandLineHandedOver(const QString& line);
    // File menu entry index of the recent-file list chosen.
    void recentFileChosen(int index);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenus();
    void CreateBars();
    QAction* AddCommand(QMenu* menu, int id, const QString& text);
    void RecordWindowState();
    bool SettleOpenDatabases();
    void ActivateNeighbourOf(QMdiSubWindow* closed);
    // Writes every editor setting and the window and recent-file state.
    void SaveSettings();
    void UpdateCaption();
    // Windows of documents that share a title but not a folder (two databases of one name in
    // two folders) carry the folder in their title, "orders (/data/a)"; the others their
    // document's title.
    void DistinguishTitles();
    void UpdateRecentFileMenu();
    void SaveToolbars() const;
    void RestoreToolbars(QSettings* profile);
    // The button at a toolbar's end whose menu offers Customize....
    void AddCustomizeButton(QToolBar* bar);
    // ".\UserImages.bmp" (at most 819200 bytes): 16 x 15 images side by side.
    void LoadUserImages();
    // Commands of the table and script windows, run on the active window of their kind.
    void CreateWindowCommands();
    void RunWindowCommand(QAction* proxy);
    void UpdateWindowCommands();
    // A table window whose database window has closed keeps a Table menu (its own commands)
    // and a Database menu (its Commit and Abort) in the main menu while it is active.
    void UpdateTableWindowMenus(QMdiSubWindow* active);
    // The caption, indicators, window commands and menus of the active window: run whenever
    // it changes, for whatever reason (a tab clicked, a window closed by its tab's button).
    void ShowActiveWindow(QMdiSubWindow* active);
    // A click on a tab gives a script window's text the keys, also when the window was active
    // already (no activation follows then) and when the click's own handling moved the focus.
    // Made again with each new tab bar of the area.
    void WatchTabClicks();
    QPointer<QTabBar> watchedTabs_;
    QMenu* tableWindowMenu_ = nullptr;
    QMenu* databaseWindowMenu_ = nullptr;

    QMdiArea* mdiArea_;
    QToolBar* toolBar_ = nullptr;
    std::vector<QToolBar*> userToolbars_;
    std::map<int, QAction*> commands_;
    std::vector<QIcon> userImages_;
    std::map<int, int> commandImages_; // command id -> user image
    std::map<QMdiSubWindow*, CEditorDocument*> frames_;
    std::vector<QMdiSubWindow*> tabOrder_; // the frames in tab order
    std::set<QMdiSubWindow*> folderTitled_; // the frames whose title DistinguishTitles widened
    bool distinguishing_ = false;
    QMdiSubWindow* activeFrame_ = nullptr;
    QMdiSubWindow* previousFrame_ = nullptr;
    int look_ = ID_LOOK_DEFAULT;
    CRecentFileList recentFiles_;
};

// The editor's main window (null when there is none, e.g. before start-up).
CMainFrame* EditorMainFrame();
