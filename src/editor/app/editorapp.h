// The editor application object: start-up (hand-over to a running editor, document kinds,
// settings, layout metrics, main frame, command-line dispatch) and the application commands
// (New, Open, About, Help, Editor Options).
//
// Start-up order (InitInstance): 1. a non-empty command line is handed to a running editor,
// and this process ends with code 0 when one takes it; 2. the editor settings are read;
// 3. the layout metrics are computed from the primary screen; 4. the main frame is made and
// the saved position checked against the desktop; 5. the hand-over socket listens; 6. the
// main frame is shown and the command line dispatched by suffix.
#pragma once

#include "editor/app/handover.h"
#include "editor/app/mainframe.h"

#include <QObject>
#include <QStringList>

#include <memory>

class CEditorDocument;
class CEditorTableDoc;

// After the QApplication is made, which takes the locale from the environment: the libraries'
// number and character handling back in the "C" locale, and the application's names (which
// name its settings).
void PrepareEditorApplication();

class CQRNEditorApp : public QObject {
    Q_OBJECT
public:
    enum StartResult { START_RUNNING, START_HANDED_OVER, START_FAILED };

    CQRNEditorApp();
    ~CQRNEditorApp() override;

    // arguments: the program's arguments after Qt took its own.
    StartResult InitInstance(const QStringList& arguments);
    CMainFrame* MainFrame() const { return mainFrame_.get(); }
    // Destroys the main frame, which writes the settings.
    void ExitInstance();

    // Opens a document of the kind of the path's extension (quotes stripped); an open document
    // of that path is brought to the front.  Null when it cannot be opened.
    CEditorDocument* OpenDocumentFile(const QString& text);
    // Opens a table file (path without quotes) within its database: an open database that lists
    // the table, else the first control file of the file's folder that does.  The table
    // document, or null after the failure boxes.
    CEditorDocument* OpenTableFile(const QString& path);
    // Dispatches a command line by suffix (start-up, hand-over and recent files alike); the
    // document opened, or null.
    CEditorDocument* DispatchCommandLine(const QString& line);
    // Opens entry index of the recent-file list as a quoted command line; an entry that does not
    // open leaves the list.
    CEditorDocument* OnOpenRecentFile(int index);

    void OnFileNew();
    void OnFileOpen();
    void OnAppAbout();
    void OnHelpContents();
    void OnEditorOptions();

private:
    CEditorDocument* OpenNewDocument(int kind, const QString& path);
    void ReceiveHandOver(const QString& line);
    CEditorTableDoc* OpenTableInControlFile(const QString& controlPath, QStringView filePart, QString* failure,
                                            unsigned long long* code);
    void ShowFailure(const QString& format, const QString& path, unsigned long long code, bool decimal = false);

    std::unique_ptr<CMainFrame> mainFrame_;
    CHandOverServer handOver_;
};
