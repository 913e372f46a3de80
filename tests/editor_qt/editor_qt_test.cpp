// The editor's widgets, offscreen: the settings written on close and restored on start, the
// hand-over of a command line from a second editor process, and the options dialog.
#include "editor/app/customizedlg.h"
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/editorapp.h"
#include "editor/app/editordatabase.h"
#include "editor/app/handover.h"
#include "editor/app/optionsdlg.h"
#include "editor/app/qtsettings.h"
#include "editor/app/recentfiles.h"
#include "editor/app/scriptframe.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editor/core/commandline.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "editortest.h"
#include "quarnix.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QListWidget>
#include <QLocalSocket>
#include <QMenuBar>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <clocale>
#include <future>
#include <cstdlib>

namespace {

// Points at the temporary folder that lives in main(), which sets it before the first test runs.
// The tests share this folder, so each database is made under a name of its own, as a left-over
// file from an earlier test would still be there.
QTemporaryDir* workFolder;

// A database with one table, closed again, in a folder of its own (its table file is named
// after the table).
QString CreateDatabase(const QString& name) {
    QDir(workFolder->path()).mkpath(name);
    // For the name "recent1" the control file is recent1/recent1.qsc below the work folder.
    // Failure comes back as an empty string because QVERIFY contains a plain return and cannot
    // stand in a function that returns a value; the callers check for it.
    QString path = workFolder->filePath(name + u'/' + name + QStringLiteral(".qsc"));
    if (CreateNumbersDatabase(path, 0) == 0)
        return QString();
    return path;
}

// The hand-over as a second editor does it, from another thread so that this thread's event
// loop serves the receiving side meanwhile.  The receiver answers from the handler that acts on
// the line, so when the answer has come that handler has returned: what the line did is done.
bool HandOverFromAnotherThread(const std::u16string& line) {
    // The lambda takes a copy of the line, so the worker thread shares no string with this one.
    std::future<bool> sent = std::async(std::launch::async, [line] { return HandOverCommandLine(line); });
    // A wait of zero milliseconds merely asks whether the answer is there. Blocking in get()
    // instead would stop the event loop that has to receive the line, and both sides would wait
    // for each other.
    while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    bool taken = sent.get();
    QCoreApplication::processEvents();
    return taken;
}

// The application's event loop until the editor ends it; 99 when it has not ended within the
// long wait, so that a test fails instead of hanging.
int RunEventLoop() {
    // The guard is a local object, so it is destroyed on return and cannot end a later event loop.
    // The callers compare the result with 0, which tells an ordinary exit from the guard's 99.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(LONG_WAIT_MS);
    return QApplication::exec();
}

QStringList DocumentPaths(CQRNEditorApp& app) {
    QStringList paths;
    for (CEditorDocument* document : app.MainFrame()->Documents())
        paths << document->Path();
    return paths;
}

// File > Open, with `chosen` picked in its file dialog (the driver's next step); the caller
// waits for the driver.
void OpenThroughTheMenu(CMainFrame* frame, ModalDriver& driver, const QString& chosen) {
    // The step is registered before the command runs, since the file dialog holds up its caller
    // until it is closed. The path is captured by value because the step runs after this function
    // has returned.
    driver.Then([chosen](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        dialog->selectFile(chosen);
        // QFileDialog::accept is protected, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    // The zero timer runs once the caller gets back to an event loop. Triggering the action right
    // here would keep this function inside the dialog. With the frame as context, the call is
    // dropped if the frame goes first.
    QTimer::singleShot(0, frame, [frame] { frame->Command(ID_FILE_OPEN)->trigger(); });
}

// Answers the next modal message box and keeps its text (empty while none came).
class MessageBoxCloser : public QObject {
public:
    // Construct it before the call that shows the box: that call does not return until the box is
    // answered, and the timer goes on firing in the box's own event loop.
    MessageBoxCloser() { startTimer(10); }
    QString text;

protected:
    void timerEvent(QTimerEvent*) override {
        // Once a text has been kept, later boxes are left alone. One object therefore serves one
        // expected box, and a loop over several cases needs a new one each time round.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && text.isEmpty()) {
            text = box->text();
            box->accept();
        }
    }
};

} // namespace

// Qt Test runs the private slots as test functions in the order they are declared, apart from init
// and the slot ending in _data, which supplies rows to its namesake. The tests share one process,
// the global editorSettings, the openDatabases list and the settings file, so a test that changes
// something lasting puts it back or the next one prepares its own start. The nested blocks inside
// tests end the life of an application or frame, so that what follows sees a restart.
class EditorQtTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and each data row. It resets the settings in
    // memory but not the file on disk, so tests that need a first start remove that file
    // themselves.
    void init() { editorSettings = EditorSettings(); }

    // Two application objects live one after the other in nested blocks. The first changes
    // settings through commands and directly in the global structure, then closes; the second has
    // to find the same values through the settings file.
    void settingsAreWrittenOnCloseAndRestoredOnStart() {
        QFile::remove(OpenEditorSettingsFile()->fileName());
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
            QCOMPARE(editorSettings.transactionMode, 34u); // defaults on a first start
            QCOMPARE(editorSettings.libraryFolders.size(), size_t(1));
            CMainFrame* frame = app.MainFrame();
            QCOMPARE(frame->windowTitle(), QStringLiteral("Quarnstore++ GUI Editor"));
            QVERIFY(frame->minimumWidth() >= 400 && frame->minimumHeight() >= 300);
            // This command takes the transaction mode from the default 34 to the 33 that is
            // expected after the restart.
            frame->Command(ID_TRANSACTION_SHARED)->trigger();
            // The looks exclude one another: choosing 218 checks it and clears 214.
            frame->Command(218)->trigger(); // Modern > Aqua Style
            QVERIFY(frame->Command(218)->isChecked());
            QVERIFY(!frame->Command(214)->isChecked());
            // The low half is the index of the date format and the upper half that of the time
            // format, as the options tests show: 0x40003 is date format 3 with time format 4.
            editorSettings.timeFlags = 0x40003;
            editorSettings.libraryFolders = {u"/one/", u"/two/"};
            frame->setGeometry(40, 50, 640, 480);
            frame->statusBar()->hide();
            QVERIFY(frame->close());
            app.ExitInstance();
        }
        QVERIFY(QFile::exists(OpenEditorSettingsFile()->fileName()));
        // Back to the defaults in memory, otherwise the comparisons below would pass on values
        // left over from the first block without anything having been read.
        editorSettings = EditorSettings();
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
            QCOMPARE(editorSettings.transactionMode, 33u);
            QCOMPARE(editorSettings.timeFlags, 0x40003u);
            QVERIFY(editorSettings.openFlags & OPEN_STATUS_HIDDEN);
            QVERIFY(!(editorSettings.openFlags & OPEN_MAIN_MAXIMIZED));
            // The low 16 bits of XPos hold the width of the window and those of YPos its height.
            // They are compared with the frame geometry, which includes the window's border, and
            // not with the 640 by 480 set above.
            QCOMPARE(editorSettings.XPos & 0xFFFF, app.MainFrame()->frameGeometry().width());
            QCOMPARE(editorSettings.YPos & 0xFFFF, app.MainFrame()->frameGeometry().height());
            QCOMPARE(editorSettings.libraryFolders, (std::vector<std::u16string>{u"/one/", u"/two/"}));
            QCOMPARE(app.MainFrame()->CurrentLook(), 218);
            QVERIFY(app.MainFrame()->Command(218)->isChecked());
            // Look 214 is chosen again before the window closes, so that 218 is not left behind as
            // the look for the tests that follow.
            app.MainFrame()->Command(214)->trigger();
            app.MainFrame()->close();
        }
    }

    void recentFileMenuTexts() {
        // The cases go from a path that fits to one that cannot. The second keeps
        // "/.../data/sample.qsc", 20 characters; with the quarnstore folder as well it would be
        // 31. The third loses its data folder too, as that would make 32 instead of 27. In the
        // fourth the name alone has 36 characters and is shown uncut, without folders. A file
        // directly in the current folder is shown by its name.
        const struct {
            QString path, shown;
        } cases[] = {
            {QStringLiteral("/a/b/c.qsc"), QStringLiteral("/a/b/c.qsc")},
            {QStringLiteral("/home/someone/projects/quarnstore/data/sample.qsc"), QStringLiteral("/.../data/sample.qsc")},
            {QStringLiteral("/home/someone/projects/data/a-rather-long-name.qsc"), QStringLiteral("/.../a-rather-long-name.qsc")},
            {QStringLiteral("/x/a-file-name-longer-than-the-room.qsc"), QStringLiteral("a-file-name-longer-than-the-room.qsc")},
            {QDir::currentPath() + QStringLiteral("/here.qsc"), QStringLiteral("here.qsc")},
        };
        for (const auto& item : cases)
            QCOMPARE(AbbreviatePath(item.path, RECENT_FILE_SHOWN_LENGTH), item.shown);
        CRecentFileList list;
        list.Add(QStringLiteral("/a&b/c.qsc"));
        // The first ampersand marks the digit as the menu's access key. The one in the path is
        // doubled, since Qt would otherwise take it for another access key and not display it.
        QCOMPARE(list.MenuText(0), QStringLiteral("&1 /a&&b/c.qsc"));
    }

    void recentFilesAreListedReopenedAndKept() {
        QFile::remove(OpenEditorSettingsFile()->fileName());
        QString first = CreateDatabase(QStringLiteral("recent1"));
        QString second = CreateDatabase(QStringLiteral("recent2"));
        // This file is never created; it stands for a database that has been deleted since it was
        // listed.
        QString missing = workFolder->filePath(QStringLiteral("gone.qsc"));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QStringList kept;
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
            CMainFrame* frame = app.MainFrame();
            QAction* head = frame->Command(ID_FILE_MRU_FIRST);
            QCOMPARE(head->text(), QStringLiteral("Recent File")); // empty list: one disabled entry
            QVERIFY(head->isVisible() && !head->isEnabled());
            // The File menu is the first one in the menu bar. The eighth and last slot,
            // ID_FILE_MRU_FIRST + 7, has to come before Exit, which places the whole block of
            // slots above it.
            QList<QAction*> fileMenu = frame->menuBar()->actions()[0]->menu()->actions();
            QVERIFY(fileMenu.indexOf(frame->Command(ID_FILE_MRU_FIRST + 7)) < fileMenu.indexOf(frame->Command(ID_APP_EXIT)));

            // The first path is passed bare and the second in quotes; the command line is accepted
            // in both forms. The later one then heads the list.
            QVERIFY(app.DispatchCommandLine(first) != nullptr);
            QVERIFY(app.DispatchCommandLine(u'"' + second + u'"') != nullptr);
            QCOMPARE(frame->RecentFiles().Entries(), (QStringList{second, first}));
            QCOMPARE(head->text(), QStringLiteral("&1 ") + AbbreviatePath(second, 30));
            QVERIFY(head->isEnabled());
            QCOMPARE(frame->Command(ID_FILE_MRU_FIRST + 1)->text(), QStringLiteral("&2 ") + AbbreviatePath(first, 30));
            QVERIFY(!frame->Command(ID_FILE_MRU_FIRST + 2)->isVisible());

            // Capped at 8: the oldest falls off; a path already listed moves up instead of twice.
            for (int i = 0; i < 7; ++i)
                frame->AddToRecentFileList(workFolder->filePath(QStringLiteral("other%1.qsc").arg(i)));
            // Before this call the list is other6 down to other0 and then second, eight entries,
            // with first already pushed out. Adding second again moves it to the top without a
            // duplicate, so other0 takes the eighth place.
            frame->AddToRecentFileList(second);
            QStringList expected{second};
            for (int i = 6; i >= 0; --i)
                expected << workFolder->filePath(QStringLiteral("other%1.qsc").arg(i));
            QCOMPARE(frame->RecentFiles().Entries(), expected);
            QCOMPARE(frame->Command(ID_FILE_MRU_FIRST + 7)->text(), QStringLiteral("&8 ") + AbbreviatePath(expected[7], 30));

            // A file gone since: choosing it shows the open error and drops it from the list.
            frame->AddToRecentFileList(missing);
            // The closer has to exist before the trigger, because the error box blocks inside it.
            MessageBoxCloser closer;
            frame->Command(ID_FILE_MRU_FIRST)->trigger();
            QVERIFY2(closer.text.contains(QStringLiteral("Unable to Open Database.")), qPrintable(closer.text));
            // Adding the missing file pushed other0 off the end, and the failed open then took the
            // missing file out. Seven entries remain: second and other6 down to other1, which is
            // the expected list without its last entry.
            expected.removeLast();
            QCOMPARE(frame->RecentFiles().Entries(), expected);
            QCOMPARE(DocumentPaths(app).size(), 2);
            kept = expected;
            frame->close();
        }
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
            CMainFrame* frame = app.MainFrame();
            QCOMPARE(frame->RecentFiles().Entries(), kept);
            // Seven entries were kept, so ID_FILE_MRU_FIRST + 6 is the last slot in use.
            QCOMPARE(frame->Command(ID_FILE_MRU_FIRST + 6)->text(), QStringLiteral("&7 ") + AbbreviatePath(kept[6], 30));
            // Chosen again after the restart: opened through the command-line path, moved up.
            frame->AddToRecentFileList(first);
            // The first database had fallen off the list, so adding it above makes the order
            // first, second, and so on. Slot 1 is therefore second, and opening it swaps the two.
            frame->Command(ID_FILE_MRU_FIRST + 1)->trigger();
            QCOMPARE(DocumentPaths(app), QStringList{second});
            QCOMPARE(frame->RecentFiles().Entries().mid(0, 2), (QStringList{second, first}));
            frame->close();
        }
    }

    // Opens a single table's file instead of the control file. The database it belongs to has to
    // be opened for it once, and shared when the same table is asked for again.
    void tableFileOpensWithinItsDatabase() {
        QString control = CreateDatabase(QStringLiteral("tablefile"));
        QVERIFY(!control.isEmpty());
        QString folder = QFileInfo(control).path();
        QString table = folder + QStringLiteral("/numbers.qst");
        CQRNEditorApp app;
        QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
        CMainFrame* frame = app.MainFrame();
        // Quoted on the command line: the control file of the folder is opened for it.
        CEditorDocument* opened = app.DispatchCommandLine(u'"' + table + u'"');
        QVERIFY(opened != nullptr);
        QCOMPARE(opened->KindIndex(), int(KIND_TABLE));
        // openDatabases is the head of a linked list, so a head without a next is exactly one open
        // database.
        QVERIFY(openDatabases != nullptr && openDatabases->next == nullptr);
        QCOMPARE(openDatabases->ControlFilePath(), control);
        QCOMPARE(unsigned(openDatabases->transactionMode), editorSettings.transactionMode);
        // The recent-file list gets the path of the table as it was asked for, not that of the
        // control file opened on its behalf.
        QCOMPARE(frame->RecentFiles().Entries().value(0), table);
        // Again: found in the open database, no second record, the same window.
        frame->AddToRecentFileList(control);
        // The control file was put at the head of the list just before, so finding the table there
        // afterwards shows that a repeated open moves it up again.
        QCOMPARE(app.OpenTableFile(table), opened);
        QVERIFY(openDatabases->next == nullptr);
        QCOMPARE(frame->Documents().size(), size_t(1));
        QCOMPARE(frame->RecentFiles().Entries().value(0), table);

        // Failures: one summary box each, the recent-file list untouched.
        const struct {
            QString path, text;
        } failures[] = {
            // A longer name is not the table; the folder's only control file is open already.
            {folder + QStringLiteral("/numbersX.qst"), QStringLiteral("Unable to open table %1.\nError code = 0")},
            {folder + QStringLiteral("/none/numbers.qst"),
             QStringLiteral("Error finding first file.\nTable name = %1.\nError code = 3")},
            {workFolder->path() + QStringLiteral("/numbers.qst"),
             QStringLiteral("Error finding first file.\nTable name = %1.\nError code = 2")},
        };
        for (const auto& failure : failures) {
            MessageBoxCloser closer;
            QCOMPARE(app.OpenTableFile(failure.path), nullptr);
            QCOMPARE(closer.text, failure.text.arg(failure.path));
        }
        QCOMPARE(frame->RecentFiles().Entries().value(0), table);
        QCOMPARE(frame->Documents().size(), size_t(1));
        QVERIFY(openDatabases->next == nullptr);
        frame->close();
        // Closing leaves objects waiting in deleteLater. Outside a running event loop these
        // deletions have to be sent by hand, and the database record has to be gone before the
        // next line looks at the list.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(openDatabases, nullptr);
    }

    // File > Open of a file that is none of the editor's kinds says so, naming the kinds;
    // a control file picked in the same dialog opens.
    void openRefusesAFileOfNoKnownKind() {
        QString control = CreateDatabase(QStringLiteral("openkinds"));
        QVERIFY(!control.isEmpty());
        const QString notes = QFileInfo(control).path() + QStringLiteral("/notes.txt");
        QFile file(notes);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a database\n");
        file.close();
        CQRNEditorApp app;
        QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
        CMainFrame* frame = app.MainFrame();
        // The refused file comes first, while no document is open, so that the checks for an empty
        // document list and no open database mean something. Each round has a driver of its own
        // and so starts without collected texts.
        for (const QString& chosen : {notes, control}) {
            ModalDriver driver;
            OpenThroughTheMenu(frame, driver, chosen);
            // The waiting macro runs the event loop, which is what lets the zero timer set by
            // OpenThroughTheMenu fire at all.
            QTRY_VERIFY(driver.Done());
            QCoreApplication::processEvents();
            if (chosen == notes) {
                QTRY_COMPARE(driver.texts.size(), 1);
                QVERIFY2(driver.texts[0].startsWith(notes + QStringLiteral("\nis not a file the editor opens.")),
                         qPrintable(driver.texts[0]));
                // The message has to name the file as it was picked, without the database
                // extension added to it.
                QVERIFY(!driver.texts[0].contains(QStringLiteral("notes.txt.qsc")));
                QVERIFY(frame->Documents().empty());
                QCOMPARE(openDatabases, nullptr);
            } else {
                QVERIFY2(driver.texts.isEmpty(), qPrintable(driver.texts.join(u'|')));
                QCOMPARE(frame->Documents().size(), size_t(1));
            }
        }
        frame->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(openDatabases, nullptr);
    }

    // File > Open picked while a table window is active brings the new database window to the
    // front; two databases of one name in two folders are told apart by their windows' titles
    // (and so their tabs), which name the folder, until one of them closes.
    void openedWindowComesToTheFrontAndNamesakesShowTheirFolders() {
        QStringList paths;
        for (const char* folder : {"first", "second"}) {
            QDir(workFolder->path()).mkpath(QStringLiteral("namesake/%1").arg(QLatin1String(folder)));
            paths << workFolder->filePath(QStringLiteral("namesake/%1/orders.qsc").arg(QLatin1String(folder)));
            QVERIFY(CreateNumbersDatabase(paths.last(), 1) != 0);
        }
        CQRNEditorApp app;
        QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
        CMainFrame* frame = app.MainFrame();
        // A failed check inside the lambda leaves the lambda and not the test, so the calls below
        // are followed by checks of the document list.
        auto openThroughTheMenu = [frame](const QString& chosen) {
            ModalDriver driver;
            OpenThroughTheMenu(frame, driver, chosen);
            QTRY_VERIFY(driver.Done());
            QCoreApplication::processEvents();
        };
        openThroughTheMenu(paths[0]);
        QCOMPARE(frame->Documents().size(), size_t(1));
        auto* first = qobject_cast<CQRNEditorDoc*>(frame->Documents().front());
        QVERIFY(first != nullptr);
        // Opening the table makes its window the active one. That is the starting point the second
        // open needs: a table window in front, which the new database window must replace.
        QVERIFY(first->Database()->OpenTable(first->ListTables()[0].tableId) != nullptr);
        QMdiSubWindow* tableWindow = frame->MdiArea()->activeSubWindow();
        QVERIFY(tableWindow != nullptr && tableWindow->widget() != nullptr);
        QVERIFY(qobject_cast<CQRNTableFrame*>(tableWindow->widget()) != nullptr);
        QCOMPARE(frame->MdiArea()->subWindowList().first()->windowTitle(), QStringLiteral("orders"));

        openThroughTheMenu(paths[1]);
        // The first database, its table and the second database are three documents.
        QCOMPARE(frame->Documents().size(), size_t(3));
        QMdiSubWindow* active = frame->MdiArea()->activeSubWindow();
        QVERIFY(active != nullptr && active != tableWindow);
        auto* second = qobject_cast<CQRNEditorView*>(active->widget());
        QVERIFY(second != nullptr);
        // Both databases are called orders, so the folder is what tells which one the active
        // window belongs to.
        QCOMPARE(second->GetDocument()->Database()->folder, QFileInfo(paths[1]).absolutePath());
        QMdiSubWindow* firstWindow = frame->MdiArea()->subWindowList(QMdiArea::CreationOrder).first();
        QCOMPARE(firstWindow->windowTitle(),
                 QStringLiteral("orders (%1)").arg(QDir::toNativeSeparators(QFileInfo(paths[0]).absolutePath())));
        QCOMPARE(active->windowTitle(),
                 QStringLiteral("orders (%1)").arg(QDir::toNativeSeparators(QFileInfo(paths[1]).absolutePath())));
        QVERIFY(frame->windowTitle().endsWith(QFileInfo(paths[1]).absolutePath() + u')'));
        // Alone again, the first is plain "orders".
        ModalDriver closing;
        // The answer is prepared before close(), which would not return while a question is open.
        closing.Answer(QMessageBox::No);
        active->close();
        // The closed window has to be really deleted before the remaining one counts as the only
        // "orders".
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_COMPARE(firstWindow->windowTitle(), QStringLiteral("orders"));
        frame->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(openDatabases, nullptr);
    }

    // View > Customize...: a command added to the Standard toolbar and a toolbar of the user's
    // own with a command of its own are there again after a restart; a deleted toolbar is gone.
    void customizedToolbarsLastARestart() {
        // The hook replaces the question for a toolbar's name, so no second dialog has to be
        // driven. Both toolbars made below are given the name "Mine".
        CCustomizeDlg::askToolbarName = [](QWidget*) { return QStringLiteral("Mine"); };
        // Selects the row with exactly this text. Without a match the current row stays as it was
        // and the result is false, so the caller's check fails instead of adding some other
        // command.
        auto pick = [](QListWidget* list, const QString& text) {
            for (int row = 0; row < list->count(); ++row)
                if (list->item(row)->text() == text) list->setCurrentRow(row);
            return list->currentItem() != nullptr && list->currentItem()->text() == text;
        };
        {
            CMainFrame frame;
            frame.show();
            ModalDriver driver;
            // Capturing by reference is fine here: the trigger below does not return until the
            // dialog is closed, so the locals outlive the step.
            driver.Then([&](QWidget* modal) {
                auto* dialog = qobject_cast<CCustomizeDlg*>(modal);
                QVERIFY(dialog != nullptr);
                QCOMPARE(dialog->Toolbars()->currentText(), QStringLiteral("Standard"));
                QVERIFY(!dialog->DeleteToolbarButton()->isEnabled()); // the Standard toolbar stays
                QVERIFY(pick(dialog->Commands(), QStringLiteral("Exit")));
                dialog->AddButton()->click();
                dialog->NewToolbarButton()->click();
                QCOMPARE(dialog->Toolbars()->currentText(), QStringLiteral("Mine"));
                QVERIFY(pick(dialog->Commands(), QStringLiteral("About Editor...")));
                dialog->AddButton()->click();
                QCOMPARE(dialog->Buttons()->count(), 1);
                dialog->NewToolbarButton()->click();  // a second one, deleted again
                // Standard and two toolbars named "Mine". A new toolbar becomes the current one,
                // so the delete that follows removes the second and leaves the first with its
                // command.
                QCOMPARE(dialog->Toolbars()->count(), 3);
                dialog->DeleteToolbarButton()->click();
                QCOMPARE(dialog->Toolbars()->count(), 2);
                dialog->accept();
            });
            frame.Command(ID_VIEW_CUSTOMIZE)->trigger();
            // No waiting is needed: the trigger has returned, so the dialog has been and gone.
            QVERIFY(driver.Done());
            QVERIFY(frame.CustomToolbar(0)->actions().contains(frame.Command(ID_APP_EXIT)));
            QVERIFY(frame.CustomToolbar(2) == nullptr);
        }
        // The first frame was destroyed at the end of its block. A second frame in the same
        // process plays the restart and has to rebuild its toolbars from what was stored.
        CMainFrame again;
        QVERIFY(again.CustomToolbar(0)->actions().contains(again.Command(ID_APP_EXIT)));
        QToolBar* mine = again.CustomToolbar(1);
        QVERIFY(mine != nullptr);
        QCOMPARE(mine->windowTitle(), QStringLiteral("Mine"));
        // Qt recognises toolbars by their object names when it restores a window's state, so the
        // name is built from the toolbar's fixed id and not from its title, which may occur twice.
        QCOMPARE(mine->objectName(), QStringLiteral("toolbar%1").arg(ID_USER_TOOLBAR_FIRST));
        QCOMPARE(again.ToolbarCommands(mine), (QList<QAction*>{again.Command(ID_APP_ABOUT)}));
        QVERIFY(again.CustomToolbar(2) == nullptr);
        // Back to the plain toolbars for the tests that follow.
        again.DeleteUserToolbar(mine);
        // Exit was added at the end of the Standard toolbar, so the last position is the one to
        // remove.
        again.RemoveToolbarCommand(again.CustomToolbar(0), again.ToolbarCommands(again.CustomToolbar(0)).size() - 1);
    }

    // The Standard toolbar's customise button opens Customize...; so does the pane menu.  The
    // dialog offers the script and table windows' commands, which act on the active window of
    // their kind from a toolbar, and the images of UserImages.bmp in the current folder
    // (16 x 15 each) for a button.
    void customizeButtonWindowCommandsAndUserImages() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // At 16 pixels for each image, a strip 48 wide holds three.
        QImage strip(48, 15, QImage::Format_RGB32);
        strip.fill(Qt::red);
        QVERIFY(strip.save(folder.filePath(QStringLiteral("UserImages.bmp")), "BMP"));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder.path()));
        // The frame picks up the images while it is constructed, so the current folder is changed
        // for just this line and put back at once. Other tests build paths from the current
        // folder.
        CMainFrame frame;
        QDir::setCurrent(before);
        frame.show();
        QCOMPARE(frame.UserImages().size(), size_t(3));
        // QMainWindow::createPopupMenu hands the menu over to its caller, hence the unique_ptr.
        std::unique_ptr<QMenu> paneMenu(frame.createPopupMenu());
        QVERIFY(paneMenu->actions().contains(frame.Command(ID_VIEW_CUSTOMIZE)));

        OpenNewQuery(&frame);
        auto* script = qobject_cast<CWendalFrame*>(frame.MdiArea()->activeSubWindow()->widget());
        QVERIFY(script != nullptr);
        QAction* execute = nullptr;
        for (QAction* menu : script->menuBar()->actions())
            for (QAction* command : menu->menu()->actions())
                if (command->text().startsWith(QStringLiteral("Execute Wendal"))) execute = command;
        QVERIFY(execute != nullptr);
        // The spy sits on the script window's own action. A click on the main window's toolbar can
        // raise its count only by being passed on to that window.
        QSignalSpy executed(execute, &QAction::triggered);

        ModalDriver driver;
        driver.Then([&](QWidget* modal) {
            auto* dialog = qobject_cast<CCustomizeDlg*>(modal);
            QVERIFY(dialog != nullptr);
            QStringList offered;
            for (int row = 0; row < dialog->Commands()->count(); ++row)
                offered << dialog->Commands()->item(row)->text();
            for (const char* text : {"Execute Wendal", "Kill Execution", "Table Schema...", "Commit Transaction"})
                QVERIFY2(offered.contains(QLatin1String(text)), text);
            dialog->Commands()->setCurrentRow(offered.indexOf(QStringLiteral("Execute Wendal")));
            QTest::mouseClick(dialog->AddButton(), Qt::LeftButton);
            QCOMPARE(dialog->Buttons()->currentItem()->text(), QStringLiteral("Execute Wendal"));
            QComboBox* images = dialog->ImageList();
            QCOMPARE(images->count(), 4); // the text, then the three images
            QVERIFY(images->isEnabled());
            images->setFocus();
            // Row 0 is the text and rows 1 to 3 are the images, so two steps down give row 2. That
            // is the image with index 1, the number CommandImage returns further down.
            QTest::keyClick(images, Qt::Key_Down);
            QTest::keyClick(images, Qt::Key_Down);
            QCOMPARE(images->currentIndex(), 2);
            dialog->accept();
        });
        // A click on the customise button, then Customize... in its menu.
        auto* button = frame.CustomToolbar(0)->findChild<QToolButton*>(QStringLiteral("customizeButton"));
        QVERIFY(button != nullptr && button->isVisible());
        // The menu is chosen from once it has come up, however long that takes.
        QTimer menuWatch;
        // The click on the button can stay inside the menu's own event loop, so the keys are sent
        // from a timer. It is stopped before they go out, since Return opens the dialog, in whose
        // event loop the timer would fire again. Down selects the first entry and Return chooses
        // it.
        connect(&menuWatch, &QTimer::timeout, [&menuWatch] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                menuWatch.stop();
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
            }
        });
        menuWatch.start(10);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(driver.Done());

        // The main window's own action for the script command. It is enabled because a script
        // window is active, while the table command stays disabled for want of a table window.
        QAction* proxy = frame.Command(32908);
        QVERIFY(proxy != nullptr && proxy->isEnabled() && !proxy->icon().isNull());
        QVERIFY(!frame.Command(ID_TABLE_SCHEMA)->isEnabled()); // no table window is active
        QCOMPARE(frame.CommandImage(32908), 1);
        QList<QAction*> commands = frame.ToolbarCommands(frame.CustomToolbar(0));
        QCOMPARE(commands.last(), proxy);
        QTest::mouseClick(frame.CustomToolbar(0)->widgetForAction(proxy), Qt::LeftButton);
        QCOMPARE(executed.count(), 1);
        // The click really started a script. Its worker has to end before the frame is torn down
        // at the end of the test.
        QTRY_COMPARE(CScriptRunner::LiveWorkers(), 0);
        // Back to the plain toolbars for the tests that follow.
        frame.SetCommandImage(32908, -1);
        frame.RemoveToolbarCommand(frame.CustomToolbar(0), static_cast<int>(commands.size()) - 1);
    }

    // Two script windows: the timings of a run show in the status bar while its window is
    // active and not in the other's; Window > Cascade and Tile arrange the windows (the tabs
    // become windows), Window > Tabbed brings the tabs back.
    void scriptTimingsStayWithTheirWindowAndWindowsArrange() {
        CMainFrame frame;
        frame.resize(800, 600);
        frame.show();
        OpenNewQuery(&frame);
        QMdiSubWindow* first = frame.MdiArea()->activeSubWindow();
        auto* script = qobject_cast<CWendalFrame*>(first->widget());
        QVERIFY(script != nullptr);
        script->View()->setPlainText(QStringLiteral("main() { }\n"));
        // The spy is connected before the run starts, so a run that ends at once is still counted.
        QSignalSpy ended(&script->View()->Runner(), &CScriptRunner::runEnded);
        script->View()->OnExecute();
        QTRY_COMPARE(ended.count(), 1);
        // The status bar's panes are labels that carry their indicator id in the object name.
        auto* pane = frame.statusBar()->findChild<QLabel*>(QStringLiteral("indicator%1").arg(int(ID_INDICATOR_POSITION)));
        QVERIFY(pane != nullptr);
        // The text is waited for, since it need not be there at the moment the run is reported as
        // ended.
        QTRY_VERIFY2(pane->text().startsWith(QStringLiteral("Compile: ")), qPrintable(pane->text()));
        const QString timings = pane->text();
        OpenNewQuery(&frame);
        QMdiSubWindow* second = frame.MdiArea()->activeSubWindow();
        QVERIFY(second != first);
        QVERIFY2(!pane->text().startsWith(QStringLiteral("Compile: ")), qPrintable(pane->text()));
        // No run takes place in between, so the same text can only come from timings kept for the
        // first window.
        frame.MdiArea()->setActiveSubWindow(first);
        QCOMPARE(pane->text(), timings);

        QMenu* window = nullptr;
        for (QAction* menu : frame.menuBar()->actions())
            if (menu->text() == QStringLiteral("&Window")) window = menu->menu();
        QVERIFY(window != nullptr);
        window->findChild<QAction*>(QStringLiteral("windowCascade"))->trigger();
        QCOMPARE(frame.MdiArea()->viewMode(), QMdiArea::SubWindowView);
        QVERIFY(first->isVisible() && second->isVisible());
        // Cascaded windows overlap and need only differ in position, whereas tiled ones, checked
        // next, must not share any area.
        QVERIFY(first->pos() != second->pos());
        window->findChild<QAction*>(QStringLiteral("windowTile"))->trigger();
        QVERIFY(!first->geometry().intersects(second->geometry()));
        window->findChild<QAction*>(QStringLiteral("windowTabbed"))->trigger();
        QCOMPARE(frame.MdiArea()->viewMode(), QMdiArea::TabbedView);
        QTRY_COMPARE(CScriptRunner::LiveWorkers(), 0);
    }

    // Each row pairs an answer with the number of objects in the database afterwards. The table
    // starts empty and the test adds one object, so Yes leaves 1 and No leaves 0.
    void exitAsksFirstThenEndsTheLoopAndWritesTheSettings_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<long long>("objectsAfter");
        QTest::newRow("yes commits") << int(QMessageBox::Yes) << 1LL;
        QTest::newRow("no drops the edits") << int(QMessageBox::No) << 0LL;
    }

    // File > Exit with edits pending: the question comes while the main window is up, Cancel
    // keeps the editor, and after Yes or No the event loop ends with the settings on disk.
    void exitAsksFirstThenEndsTheLoopAndWritesTheSettings() {
        QFETCH(int, answer);
        QFETCH(long long, objectsAfter);
        QFile::remove(OpenEditorSettingsFile()->fileName());
        // The answer's value is part of the name, so that the two rows do not work on the same
        // database.
        QString control = CreateDatabase(QStringLiteral("exit%1").arg(answer));
        QVERIFY(!control.isEmpty());
        uint32_t tableId = 0;
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({control}), CQRNEditorApp::START_RUNNING);
            CMainFrame* frame = app.MainFrame();
            QVERIFY(openDatabases != nullptr);
            QCOMPARE(frame->Documents().size(), size_t(1));
            auto* document = qobject_cast<CQRNEditorDoc*>(frame->Documents()[0]);
            QVERIFY(document != nullptr && document->ListTables().size() == 1);
            tableId = document->ListTables()[0].tableId;
            CQuarnix& engine = openDatabases->database;
            CQuarnix::Object object{};
            // The object is added through the engine directly, past the document. Nothing there
            // marks the database as changed, so the flag is set by hand below; without it Exit
            // would have nothing to ask about.
            QCOMPARE(engine.OpenTable(tableId), 0ULL);
            QCOMPARE(engine.NewObject(tableId, &object, 0), 0ULL);
            QCOMPARE(engine.AddObject(tableId, &object, 0), 0ULL);
            openDatabases->changed = true;
            editorSettings.timeFlags = 0x20005;

            ModalDriver driver;
            bool upWhenAsked = false;
            // Both timers fire once the loop runs. The first stays inside the question until it is
            // answered, so the second runs in the question's own event loop and records whether
            // the window is visible at that moment. The answer is queued before that loop starts.
            QTimer::singleShot(0, frame, [frame] { frame->Command(ID_APP_EXIT)->trigger(); });
            QTimer::singleShot(0, frame, [frame, &upWhenAsked] { upWhenAsked = frame->isVisible(); });
            driver.Answer(QMessageBox::Cancel);
            QTRY_VERIFY(driver.Done());
            QVERIFY(upWhenAsked);
            QVERIFY(frame->isVisible());
            QVERIFY(openDatabases != nullptr && openDatabases->HasPendingChanges());

            // The answer has to be queued before the event loop is entered, as nothing after
            // exec() runs until the editor has ended it.
            driver.Answer(static_cast<QMessageBox::StandardButton>(answer));
            QTimer::singleShot(0, frame, [frame] { frame->Command(ID_APP_EXIT)->trigger(); });
            QCOMPARE(RunEventLoop(), 0);
            QVERIFY(driver.Done());
            // One question for the cancelled exit and one for the real one. Cancel must not have
            // used up the question or dropped the pending edit.
            QCOMPARE(driver.texts, (QStringList{QStringLiteral("Commit changes before closing database?"),
                                                QStringLiteral("Commit changes before closing database?")}));
            QCOMPARE(driver.unexpected, 0);
            QCOMPARE(openDatabases, nullptr);
            // On disk before the application object goes.
            EditorSettings written;
            // Read into a fresh structure, so the value can only come from the file. The key works
            // on a plain pointer to the profile, which therefore has to live as long as the key.
            std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
            QtSettingsKey key(profile.get());
            ReadEditorSettings(&written, &key, u"/program");
            QCOMPARE(written.timeFlags, 0x20005u);
        }
        // Counted after the application object is gone, from the database on disk, so an object
        // that existed only in the editor's memory does not count.
        QCOMPARE(ObjectTotal(control, tableId), objectsAfter);
    }

    // A query typed into and closed with No to "save changes": the window goes, nothing is
    // saved, and nothing of the closed window reaches its document afterwards (under the
    // sanitizers a late signal into the freed document aborts the test).
    void modifiedQueryClosedWithNo() {
        CQRNEditorApp app;
        QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
        CMainFrame* frame = app.MainFrame();
        frame->Command(ID_NEW_QUERY)->trigger();
        QCOMPARE(frame->Documents().size(), size_t(1));
        QMdiSubWindow* window = frame->MdiArea()->activeSubWindow();
        QVERIFY(window != nullptr);
        auto* editor = window->findChild<QPlainTextEdit*>();
        QVERIFY(editor != nullptr);
        editor->setFocus();
        // One typed character is enough to mark the query as modified, which is what makes closing
        // ask.
        QTest::keyClick(editor, Qt::Key_X);
        QVERIFY(frame->Documents()[0]->IsModified());
        ModalDriver driver;
        driver.Answer(QMessageBox::No);
        QTimer::singleShot(0, window, [window] { window->close(); });
        QTRY_VERIFY(driver.Done());
        QTRY_VERIFY(frame->Documents().empty());
        // Carries out the pending deletions here, inside the test, so that a signal sent during
        // them shows up in this test and not in a later one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(driver.texts, QStringList{QStringLiteral("Do you wish to save changes to:-\nUnsaved Query*\nbefore closing?")});
        QVERIFY(frame->MdiArea()->subWindowList().isEmpty());
        frame->close();
    }

    // File > Exit with a typed query answered No: the loop ends and the settings are written.
    void exitWithAModifiedQueryAnsweredNo() {
        QFile::remove(OpenEditorSettingsFile()->fileName());
        {
            CQRNEditorApp app;
            QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
            CMainFrame* frame = app.MainFrame();
            frame->Command(ID_NEW_QUERY)->trigger();
            auto* editor = frame->MdiArea()->activeSubWindow()->findChild<QPlainTextEdit*>();
            QVERIFY(editor != nullptr);
            editor->setFocus();
            QTest::keyClicks(editor, QStringLiteral("ab"));
            editorSettings.timeFlags = 0x30004;
            ModalDriver driver;
            driver.Answer(QMessageBox::No);
            // The exit is started from a timer because RunEventLoop has to be running when the
            // editor asks to end the loop.
            QTimer::singleShot(0, frame, [frame] { frame->Command(ID_APP_EXIT)->trigger(); });
            QCOMPARE(RunEventLoop(), 0);
            QVERIFY(driver.Done());
            QCOMPARE(driver.unexpected, 0);
            QVERIFY(frame->Documents().empty());
        }
        // Unlike the exit test with a database, this reads the file after the application object
        // has been destroyed.
        EditorSettings written;
        std::unique_ptr<QSettings> profile = OpenEditorSettingsFile();
        QtSettingsKey key(profile.get());
        ReadEditorSettings(&written, &key, u"/program");
        QCOMPARE(written.timeFlags, 0x30004u);
    }

    void secondProcessHandsItsFileOverAndExits() {
        QString database = CreateDatabase(QStringLiteral("handed"));
        QVERIFY(!database.isEmpty());
        CQRNEditorApp app;
        QCOMPARE(app.InitInstance({}), CQRNEditorApp::START_RUNNING);
        QVERIFY(app.MainFrame()->Documents().empty());

        // The real editor program is started as the second process, with this test process playing
        // the editor that already runs.
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(QStringLiteral(QRNEDITOR_PATH), {QStringLiteral("-platform"), QStringLiteral("offscreen"), database});
        QVERIFY(second.waitForStarted(LONG_WAIT_MS));
        // Waiting through the event loop is essential. A blocking wait for the process would keep
        // this side from answering the hand-over the process is waiting for.
        QTRY_VERIFY(second.state() == QProcess::NotRunning);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE(DocumentPaths(app), QStringList{database});
        auto* opened = qobject_cast<CQRNEditorDoc*>(app.MainFrame()->Documents().front());
        QVERIFY(opened != nullptr);
        QCOMPARE(opened->ListTables().size(), size_t(1));
        QCOMPARE(opened->ListTables()[0].name, QStringLiteral("numbers"));
        QVERIFY(app.MainFrame()->windowTitle().startsWith(QStringLiteral("Quarnstore++ GUI Editor - ")));

        // The same file again only brings its window forward.
        QVERIFY(HandOverFromAnotherThread(JoinCommandLine({database.toStdU16String()})));
        QCOMPARE(DocumentPaths(app).size(), 1);

        // Only files are opened: a path that names no file is taken and ignored.
        QVERIFY(HandOverFromAnotherThread(u"\"" + workFolder->filePath(QStringLiteral("missing.qsc")).toStdU16String() + u"\""));
        QVERIFY(HandOverFromAnotherThread(JoinCommandLine({workFolder->path().toStdU16String()})));
        QCOMPARE(DocumentPaths(app).size(), 1);

        // A message of the wrong form is refused without an answer.
        QLocalSocket socket;
        socket.connectToServer(HandOverSocketName());
        QVERIFY(socket.waitForConnected(LONG_WAIT_MS));
        const char bad[] = {3, 0, 0, 0, 'a', 'b', 'c'};
        socket.write(bad, sizeof bad);
        socket.flush();
        // The receiver lives in this same process, so the loop has to run for it to read the
        // message and drop the connection. No bytes to read afterwards means that no answer was
        // sent.
        QTRY_VERIFY(socket.state() == QLocalSocket::UnconnectedState);
        QCOMPARE(socket.bytesAvailable(), qint64(0));
        QCOMPARE(DocumentPaths(app).size(), 1);
        app.MainFrame()->close();
    }

    void optionsWithoutTheWendalTabKeepItsSettings() {
        editorSettings.timeFlags = 0x10002 | TIME_FLAG_LOCAL;
        editorSettings.alignFlags = 1;
        editorSettings.wendalFlags = 0xA;
        editorSettings.libraryFolders = {u"/lib/"};
        CEditorOptionsDlg dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Quarnstore++ Editor Options"));
        // The page is not there until it has been visited; the next test gets it by switching to
        // page 1. OK must therefore leave the Wendal settings alone when there is no page to take
        // them from.
        QVERIFY(dialog.WendalTab() == nullptr);
        COptionsFormatTab* format = dialog.FormatTab();
        QVERIFY(format != nullptr);
        QCOMPARE(format->dateCombo->count(), 14);
        // 0x10002 splits into date format 2 in the low half and time format 1 in the upper half,
        // with the local-time flag as a separate bit.
        QCOMPARE(format->dateCombo->currentIndex(), 2);
        QCOMPARE(format->timeCombo->currentIndex(), 1);
        QVERIFY(format->localTime->isChecked());
        QCOMPARE(format->alignCombo->currentText(), QStringLiteral("Left"));
        format->dateCombo->setCurrentIndex(13);
        format->timeCombo->setCurrentIndex(4);
        format->localTime->setChecked(false);
        format->alignCombo->setCurrentIndex(2);
        dialog.accept();
        // Date index 13 and time index 4 give 13 + 4 * 65536, or 0x4000D. The comparison is exact,
        // so it also shows that the local-time flag has been cleared.
        QCOMPARE(editorSettings.timeFlags, 13u | 4u << 16);
        QCOMPARE(editorSettings.alignFlags, 2u);
        QCOMPARE(editorSettings.wendalFlags, 0xAu);
        QCOMPARE(editorSettings.libraryFolders, std::vector<std::u16string>{u"/lib/"});
    }

    void wendalTabEditsAWorkingCopyUntilOk() {
        editorSettings.wendalFlags = 0x1;
        editorSettings.libraryFolders = {u"/a/", u"/b/", u"/c/"};
        QStringList answers;
        // The hook stands in for the folder dialog and hands out one prepared answer at each call.
        // An empty string means cancelled, which is also the result once the answers run out.
        COptionsWendalTab::chooseFolder = [&answers](QWidget*) { return answers.isEmpty() ? QString() : answers.takeFirst(); };
        {
            // Cancel drops every change.
            CEditorOptionsDlg dialog(nullptr);
            dialog.Sheet()->setCurrentIndex(1);
            COptionsWendalTab* tab = dialog.WendalTab();
            QVERIFY(tab != nullptr);
            QCOMPARE(tab->list->count(), 3);
            // Permission box n stands for bit n of wendalFlags, so 0x1 checks box 0.
            QVERIFY(tab->permissions[0]->isChecked());
            tab->list->setCurrentRow(1);
            answers = {QString()}; // the folder dialog cancelled while editing the second folder
            tab->OnEdit();
            QCOMPARE(tab->Folders(), (std::vector<std::u16string>{u"/a/", u"/b/", u"/c/"}));
            // Row 1 is selected, so /b/ changes places with /a/ above it. The list widget and
            // Folders() have to show the same order.
            tab->OnMoveUp();
            QCOMPARE(tab->Folders(), (std::vector<std::u16string>{u"/b/", u"/a/", u"/c/"}));
            QCOMPARE(tab->list->item(0)->text(), QStringLiteral("/b/"));
            tab->list->setCurrentRow(2);
            tab->OnMoveDown(); // the last folder: nothing happens
            QCOMPARE(tab->Folders().back(), u"/c/");
            // Row 2 is still selected after the move that did nothing, so this removes /c/ and
            // leaves two folders.
            tab->OnDelete();
            QCOMPARE(tab->Folders().size(), size_t(2));
            tab->permissions[3]->setChecked(true);
            dialog.reject();
        }
        QCOMPARE(editorSettings.libraryFolders, (std::vector<std::u16string>{u"/a/", u"/b/", u"/c/"}));
        QCOMPARE(editorSettings.wendalFlags, 0x1u);
        {
            // Visited and OK: folders and permissions come from the tab.
            CEditorOptionsDlg dialog(nullptr);
            dialog.Sheet()->setCurrentIndex(1);
            COptionsWendalTab* tab = dialog.WendalTab();
            answers = {QStringLiteral("/d/")};
            tab->OnAddPath();
            // Adding a folder also brings up an empty row at the end, from which another can be
            // added.
            QCOMPARE(tab->list->count(), 5); // the four folders and the empty row
            QCOMPARE(tab->list->item(3)->text(), QStringLiteral("/d/"));
            QCOMPARE(tab->list->item(4)->text(), QString());
            tab->list->setCurrentRow(4);
            // The dialog is never shown, so isVisible() would be false whatever the state of the
            // button. isVisibleTo() asks whether it would appear if the tab did.
            QVERIFY(tab->browse->isVisibleTo(tab));
            answers = {QStringLiteral("/e/")};
            tab->browse->click(); // the empty row: one more folder before it
            // Five folders and the empty row, which has moved down to stay last.
            QCOMPARE(tab->list->count(), 6);
            QCOMPARE(tab->list->item(4)->text(), QStringLiteral("/e/"));
            QCOMPARE(tab->list->item(5)->text(), QString());
            tab->list->setCurrentRow(-1);
            QVERIFY(!tab->browse->isVisibleTo(tab));
            tab->permissions[0]->setChecked(false);
            tab->permissions[2]->setChecked(true);
            dialog.accept();
        }
        // The empty row is not a folder and must not reach the settings.
        QCOMPARE(editorSettings.libraryFolders,
                 (std::vector<std::u16string>{u"/a/", u"/b/", u"/c/", u"/d/", u"/e/"}));
        // Box 0 cleared and box 2 checked turn 0x1 into 0x4.
        QCOMPARE(editorSettings.wendalFlags, 0x4u);
    }
};

// The folder is declared first and so outlives the application and the test object, which are
// destroyed before it is removed. The application is given the folder for its settings and runtime
// files, and has to exist before a test creates a widget. The exit code is Qt Test's result, 0
// when no test failed.
int main(int argc, char** argv) {
    QTemporaryDir folder;
    workFolder = &folder;
    EditorTestApplication application(argc, argv, &folder, EditorFolders::SettingsAndRuntime);
    EditorQtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "editor_qt_test.moc"
