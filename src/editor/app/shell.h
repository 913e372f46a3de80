// The main window as the documents, views and dialogs reach it: the few services they ask of
// it, so that none of them needs the main window's own header (the main window uses them, not
// the other way round).
//
// Contract: EditorShell() is the first top-level window that provides the services (the
// editor's main window), null when there is none (before start-up, or in a test that shows a
// document alone); every caller copes with null and then does without the service.
#pragma once

#include <QString>

#include <vector>

class CEditorDocument;
class QMainWindow;
class QMdiArea;
class QMdiSubWindow;
class QWidget;

// Command ids of the main window's menus (documents' menus refer to some of them).
enum CommandId : int {
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_APP_EXIT = 57665,
    ID_FILE_MRU_FIRST = 57616, // the recent-file entries, 57616-57623
    ID_APP_ABOUT = 57664,
    ID_HELP_INDEX = 57666,
    ID_HELP_CONTENTS = 32791,
    ID_EDITOR_OPTIONS = 32794,
    ID_NEW_QUERY = 32795,
    ID_TRANSACTION_EXCLUSIVE = 32905,
    ID_TRANSACTION_SHARED = 32906,
    ID_TRANSACTION_LOCK_FREE = 32907,
    ID_WINDOW_MANAGER = 131,
    ID_VIEW_CUSTOMIZE = 126,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
    ID_LOOK_FIRST = 210,
    ID_LOOK_LAST = 218,
    ID_LOOK_DEFAULT = 214,
    ID_INDICATOR_OVR = 59140,
    ID_INDICATOR_NUM = 59138,
    ID_INDICATOR_CAP = 59137,
    ID_INDICATOR_POSITION = 59143,
    ID_INDICATOR_MODE = 59144,
};

class CEditorShell {
public:
    // The main window itself: the owner of boxes and dialogs, and its menu bar.
    virtual QMainWindow* ShellWindow() = 0;
    virtual QMdiArea* MdiArea() const = 0;
    // Shows a document in a new MDI child frame.
    virtual QMdiSubWindow* AddDocumentFrame(CEditorDocument* document) = 0;
    // Brings the first frame of an open document to the front.
    virtual void ActivateDocument(CEditorDocument* document) = 0;
    // Every open document, in frame order.
    virtual std::vector<CEditorDocument*> Documents() const = 0;
    virtual void AddToRecentFileList(const QString& path) = 0;
    // File > Transaction Mode (the command ids 32905-32907).
    virtual void OnTransactionMode(int id) = 0;
    // The script editor's status-bar indicators, after its overwrite mode changed.
    virtual void UpdateScriptIndicators() = 0;
    // A message in the status bar's message pane for a few seconds.
    virtual void ShowShellMessage(const QString& text) = 0;

protected:
    ~CEditorShell() = default;
};

// The editor's main window; null when there is none.
CEditorShell* EditorShell();
// Its window, the owner of boxes and dialogs; null when there is none.
QWidget* EditorWindow();
// A message in the main window's status bar (commit, abort, export); nothing without one.
void ShowStatusMessage(const QString& text);
