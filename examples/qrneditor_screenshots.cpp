// qrneditor_screenshots: drives the editor through its main workflow on the sample database
// and saves a picture of each step as PNG, for a person to look at (scripts/screenshots.sh runs
// it under Xvfb).
//
//   qrneditor_screenshots <sample.qsc> <editor program folder> <output folder>
//
// The steps, as a user takes them: the database window; the table "notes" opened; a cell
// edited (the window's title carries the modified mark); the index pane; File > Wendal Query
// from the table window (the template reads the first object's fields); the query run with
// its result; Window > Windows...; View > Editor Options.  The edit is aborted at the end, so
// the sample stays as it was.  The database is opened in shared mode, so that the query's own
// transaction can begin beside the editor's.
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/editorapp.h"
#include "editor/app/editordatabase.h"
#include "editor/app/importdlg.h"
#include "editor/app/mainframe.h"
#include "editor/app/objectgridview.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptframe.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/core/settings.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <functional>

namespace {

QString outputFolder;
int shotNumber = 0;

// Lets the event loop run for a while (layouts, repaints, queued work).
void Settle(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool Shot(QWidget* widget, const char* name) {
    Settle(300);
    const QString file = QDir(outputFolder).filePath(QStringLiteral("%1-%2.png").arg(++shotNumber, 2, 10, QLatin1Char('0')).arg(QString::fromLatin1(name)));
    const bool saved = widget->grab().save(file, "PNG");
    std::printf("%s %s\n", saved ? "saved" : "could not save", file.toLocal8Bit().constData());
    return saved;
}

// Runs a command that opens a modal dialog, takes the dialog's picture and closes it.
bool ShotOfDialog(QAction* command, const char* name) {
    bool saved = false;
    QTimer::singleShot(500, [&saved, name] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            saved = Shot(dialog, name);
            dialog->close();
        }
    });
    command->trigger();
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    PrepareEditorApplication();
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: qrneditor_screenshots <sample.qsc> <editor program folder> <output folder>\n");
        return 2;
    }
    const QString database = QFileInfo(arguments[1]).absoluteFilePath();
    const QString editorFolder = QFileInfo(arguments[2]).absoluteFilePath();
    outputFolder = arguments[3];
    QDir().mkpath(outputFolder);
    InstallTableExportAndImport();
    CQRNEditorApp editor;
    if (editor.InitInstance({}) != CQRNEditorApp::START_RUNNING) return 1;
    // The script library and the engine libraries of the editor's own folder (this program
    // lives elsewhere, so the libraries beside it are not the editor's); the script permissions
    // stay as a new user has them.
    editorSettings.transactionMode = CQuarnix::SHARED;
    editorSettings.libraryFolders = {(editorFolder + QStringLiteral("/WendalLibraries/")).toStdU16String()};
    scriptApprovedLibraries = {(editorFolder + QStringLiteral("/libquarnix.so")).toStdU16String(),
                               (editorFolder + QStringLiteral("/libpackwell.so")).toStdU16String()};
    CMainFrame* frame = editor.MainFrame();
    frame->resize(1100, 720);
    frame->show();
    int failures = 0;
    auto* control = qobject_cast<CQRNEditorDoc*>(editor.OpenDocumentFile(database));
    if (control == nullptr) return 1;
    failures += !Shot(frame, "database-window");

    unsigned notes = 0;
    for (const CQRNEditorDoc::TableRow& row : control->ListTables())
        if (row.name == QStringLiteral("notes")) notes = row.tableId;
    auto* table = qobject_cast<CQRNTableDoc*>(control->Database()->OpenTable(notes));
    if (table == nullptr) return 1;
    QMdiSubWindow* tableWindow = frame->MdiArea()->activeSubWindow();
    auto* tableFrame = qobject_cast<CQRNTableFrame*>(tableWindow->widget());
    if (tableFrame == nullptr) return 1;
    failures += !Shot(frame, "table-window");

    // A cell edited as the grid edits it: its editor opened, the text typed, the edit ended.
    CQRNTableView* grid = tableFrame->Grid();
    const QModelIndex cell = grid->model()->index(0, 3);
    grid->setCurrentIndex(cell);
    grid->edit(cell);
    if (QWidget* editorWidget = grid->indexWidget(cell)) {
        if (auto* line = qobject_cast<QLineEdit*>(editorWidget)) line->setText(QStringLiteral("first note, edited"));
        else if (auto* text = qobject_cast<QPlainTextEdit*>(editorWidget)) text->setPlainText(QStringLiteral("first note, edited"));
        emit grid->itemDelegate()->commitData(editorWidget);
        emit grid->itemDelegate()->closeEditor(editorWidget);
    }
    failures += !Shot(frame, "cell-edited");
    tableFrame->IndexesAction()->trigger();
    failures += !Shot(frame, "index-pane");

    OpenNewQuery(frame);
    auto* query = qobject_cast<CWendalFrame*>(frame->MdiArea()->activeSubWindow()->widget());
    if (query == nullptr) return 1;
    failures += !Shot(frame, "query-template");
    bool ended = false;
    QObject::connect(&query->View()->Runner(), &CScriptRunner::runEnded, [&ended] { ended = true; });
    query->View()->OnExecute();
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    failures += !Shot(frame, "query-result");

    failures += !ShotOfDialog(frame->Command(ID_WINDOW_MANAGER), "window-list");
    failures += !ShotOfDialog(frame->Command(ID_EDITOR_OPTIONS), "editor-options");

    if (control->Database() != nullptr) control->Database()->AbortChanges();
    query->Document()->SetModified(false);
    frame->close();
    Settle(200);
    return failures == 0 ? 0 : 1;
}
