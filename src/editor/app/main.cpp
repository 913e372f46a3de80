// qrneditor: the Quarnstore++ GUI Editor.
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/editorapp.h"
#include "editor/app/importdlg.h"

#include <QApplication>

#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

// QRNEDITOR_SMOKE_EXIT=1 (automated smoke runs): once start-up has opened the command line's
// database, print its table list and close the editor.
void ScheduleSmokeExit(CQRNEditorApp* editor) {
    const char* smoke = std::getenv("QRNEDITOR_SMOKE_EXIT");
    if (smoke == nullptr || smoke[0] != '1')
        return;
    QTimer::singleShot(0, editor, [editor] {
        for (CEditorDocument* document : editor->MainFrame()->Documents()) {
            std::printf("%s\n", document->Path().toUtf8().constData());
            if (auto* database = qobject_cast<CQRNEditorDoc*>(document))
                for (const CQRNEditorDoc::TableRow& row : database->ListTables())
                    std::printf("  table %u, lock order %u: %s\n", row.tableId, row.lockOrder,
                                row.name.toUtf8().constData());
        }
        std::fflush(stdout);
        editor->MainFrame()->close();
    });
}

// QRNEDITOR_SCREENSHOT=<file> (documented screenshots): once start-up has opened the command
// line's database, save a picture of the main window as PNG and close the editor.
void ScheduleScreenshot(CQRNEditorApp* editor) {
    const char* path = std::getenv("QRNEDITOR_SCREENSHOT");
    if (path == nullptr || path[0] == 0)
        return;
    QString file = QString::fromLocal8Bit(path);
    QTimer::singleShot(1000, editor, [editor, file] {
        bool saved = editor->MainFrame()->grab().save(file, "PNG");
        std::printf("%s %s\n", saved ? "saved" : "could not save", file.toLocal8Bit().constData());
        std::fflush(stdout);
        editor->MainFrame()->close();
    });
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    PrepareEditorApplication();
    QApplication::setDesktopFileName(QStringLiteral("qrneditor"));
    int status;
    {
        InstallTableExportAndImport();
        CQRNEditorApp editor;
        switch (editor.InitInstance(QApplication::arguments().mid(1))) {
        case CQRNEditorApp::START_HANDED_OVER: return 0;
        case CQRNEditorApp::START_FAILED: return 1;
        case CQRNEditorApp::START_RUNNING: break;
        }
        ScheduleSmokeExit(&editor);
        ScheduleScreenshot(&editor);
        status = application.exec();
    }
    return status;
}
