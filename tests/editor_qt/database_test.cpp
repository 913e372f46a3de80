// The editor's open databases, database document, table list and properties dialogs, against
// the real engine in a temporary folder (offscreen).  A second process (this program started
// with --child) checks what other programs see of the editor's transaction.
#include "editor/app/databasedoc.h"
#include "editor/app/editordatabase.h"
#include "editor/app/exportdlg.h"
#include "editor/app/importdlg.h"
#include "editor/app/indexpane.h"
#include "editor/app/mainframe.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editortest.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"
#include "engine/table_v14_file.h"
#include "quarnix.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>

namespace {

// Points at the temporary folder that main keeps on its stack. It is set before the tests run and
// stays valid until main returns; the child process leaves main before that and never sets it.
QTemporaryDir* workFolder;
// Raised before use, so the first folder is db1. The number is never reset, which keeps databases
// of different tests, and of different data rows of one test, apart.
int folderCount = 0;

// A new empty folder for one database (table files are named after their tables).
QString NewFolder() {
    // The first call makes and returns <work folder>/db1, the second <work folder>/db2. Tests can
    // then reuse file names such as numbers.qsc without meeting each other's files.
    QString name = QStringLiteral("db%1").arg(++folderCount);
    QDir(workFolder->path()).mkpath(name);
    return workFolder->filePath(name);
}

// Makes a table with one UINT32 field through the engine directly, without the editor noticing.
// The engine must be open with a transaction begun. Returns the new table's ID, or 0 when the
// engine refuses, so callers test for 0 instead of an error code.
uint32_t CreateNumbersTable(CQuarnix* engine, const char16_t* name) {
    CQuarnix::SchemaField field{};
    field.type = CQuarnix::UINT32;
    field.name = u"number";
    CQuarnix::Schema schema{};
    schema.tableName = name;
    schema.fieldTotal = 1;
    schema.fields = &field;
    unsigned tableId = 0;
    return engine->CreateTable(&schema, &tableId) == 0 ? tableId : 0;
}

// Stores one object in three steps: NewObject supplies the buffer, the value is copied into it,
// and AddObject hands it to the engine. Returns the object's ID, or 0 if either engine call fails.
// The editor learns nothing of it, so tests that want pending work must mark it themselves.
long long AddNumber(CQuarnix* engine, uint32_t tableId, uint32_t value) {
    CQuarnix::Object object{};
    if (engine->NewObject(tableId, &object, 0) != 0)
        return 0;
    // The table has a single 4-byte field, so the value goes to the start of the object's data.
    // Copying bytes makes no assumption about the alignment of that buffer.
    std::memcpy(object.data, &value, sizeof value);
    if (engine->AddObject(tableId, &object, 0) != 0)
        return 0;
    return object.objectId;
}

// A closed database with table "numbers" holding one object; its path, table and object.
struct Fixture {
    // Empty when building the fixture failed at any step; tests check this before using the IDs.
    QString path;
    uint32_t tableId = 0;
    long long objectId = 0;
};

// Builds the database with an engine object of its own, which is closed again before returning, so
// that the editor under test is the first to hold the file. The path is filled in last: an early
// return leaves it empty, and that is how failure is reported.
Fixture CreateDatabaseWithObject() {
    Fixture made;
    QString path = NewFolder() + QStringLiteral("/numbers.qsc");
    CQuarnix engine;
    std::u16string wide = path.toStdU16String();
    // The conditions run left to right and stop at the first failure, so no transaction is begun
    // on a database that was not created.
    if (engine.CreateDatabase(wide.c_str()) != 0 || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000) != 0)
        return made;
    made.tableId = CreateNumbersTable(&engine, u"numbers");
    made.objectId = AddNumber(&engine, made.tableId, 7);
    // The order matters: the object is committed before the transaction ends, and the transaction
    // ends before the database closes. Any failure leaves the path empty, even if the IDs are
    // already filled in.
    if (made.tableId == 0 || made.objectId == 0 || engine.CommitTransaction(true) != 0 ||
        engine.EndTransaction() != 0 || engine.CloseDatabase() != 0)
        return made;
    made.path = path;
    return made;
}

// The second process: its exit code is 0 when the engine call succeeded.
int RunChild(const QStringList& arguments) {
    // Starts this same executable again. The leading --child sends main to ChildMain, so the
    // arguments given here arrive there from argv[2] on: the command, the database path, then the
    // command's own values.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + arguments);
    return ExitCodeWhenEnded(child);
}

// Runs one command of the second process with a plain engine object and no Qt application. Exit
// code 2 means wrong arguments, 3 that the database did not open, 4 that lockread could not get as
// far as its read, and 1 that an engine call of the command itself failed. Keeping them apart
// stops a broken setup from passing as the refusal a test expects.
int ChildMain(int argc, char** argv) {
    if (argc < 4)
        return 2;
    std::u16string path = QString::fromLocal8Bit(argv[3]).toStdU16String();
    CQuarnix engine;
    if (engine.OpenDatabase(path.c_str()) != 0)
        return 3;
    // Tries to begin a transaction in the mode given as a number in argv[4]. A wrong argument
    // count matches no command and falls through to exit code 2.
    if (std::strcmp(argv[2], "begin") == 0 && argc == 5)
        return engine.BeginTransaction(static_cast<CQuarnix::Mode>(std::atoi(argv[4])), 200) == 0 ? 0 : 1;
    if (std::strcmp(argv[2], "hold") == 0 && argc == 5) {
        // Holds a transaction until its standard input closes.
        if (engine.BeginTransaction(static_cast<CQuarnix::Mode>(std::atoi(argv[4])), 10000) != 0)
            return 1;
        // Tells the parent that the transaction is now held. Standard output is a pipe here and
        // would normally be buffered, so without the flush the parent would wait for a line that
        // is still in this process.
        std::printf("held\n");
        std::fflush(stdout);
        // Blocks until end of file, which comes when the parent closes its write channel. The
        // parent thus decides the exact moment at which the transaction is released.
        while (std::getchar() != EOF) {
        }
        return engine.EndTransaction() == 0 ? 0 : 1;
    }
    // Checks whether one object can be locked from outside: argv[4] is the table and argv[5] the
    // object. The shared transaction lets it run beside an editor that is itself in shared mode.
    if (std::strcmp(argv[2], "lockread") == 0 && argc == 6) {
        if (engine.BeginTransaction(CQuarnix::SHARED, 5000) != 0 || engine.OpenTable(std::atoi(argv[4])) != 0)
            return 4;
        CQuarnix::Object object{};
        // With NO_WAIT a lock held elsewhere gives a failure and exit code 1 instead of a wait, so
        // a test can ask once while the editor holds the object and once after it let go.
        return engine.ReadObject(std::atoi(argv[4]), std::atoll(argv[5]), CQuarnix::NO_WAIT, &object) == 0 ? 0 : 1;
    }
    return 2;
}

// A table window that shows nothing: stands in for the table document.
class StubTableDoc : public CEditorTableDoc {
public:
    // Counts schema loads over all instances, so a test can tell a table that was really opened
    // from one that was merely brought forward. init sets it back to 0.
    static int loads;
    // Makes the next loads fail, to play a table whose schema cannot be read. Static because the
    // document is created inside OpenTable, where a test has no instance to set it on.
    static bool failLoad;
    bool LoadTableSchema() override {
        // Counted before the result is decided, so failed loads are included.
        ++loads;
        return !failLoad;
    }
    QWidget* CreateView(QWidget* parent) override {
        auto* view = new QLabel(QStringLiteral("table"), parent);
        // The label is neither of the view classes FrameOf knows, so the document's address
        // travels as a property. FrameOf compares it with a CEditorDocument pointer, which works
        // as long as that base sits at the same address as this object.
        view->setProperty("document", QVariant::fromValue(static_cast<void*>(this)));
        return view;
    }
};
int StubTableDoc::loads = 0;
bool StubTableDoc::failLoad = false;

// Finds the MDI window that shows a document. The document is reached in three ways: through the
// table list view, through the real table frame, or through the property set by StubTableDoc. Pass
// a non-null document: a widget without the property yields a null pointer, which would match
// null. Returns null when no window shows it.
QMdiSubWindow* FrameOf(CMainFrame& frame, CEditorDocument* document) {
    for (QMdiSubWindow* window : frame.MdiArea()->subWindowList()) {
        auto* list = qobject_cast<CQRNEditorView*>(window->widget());
        auto* table = qobject_cast<CQRNTableFrame*>(window->widget());
        if ((list != nullptr && list->GetDocument() == document) || (table != nullptr && table->Document() == document) ||
            window->widget()->property("document").value<void*>() == document)
            return window;
    }
    return nullptr;
}

// Closes a document's window; the document goes with it.
void CloseWindow(CMainFrame& frame, CEditorDocument* document) {
    QMdiSubWindow* window = FrameOf(frame, document);
    QVERIFY(window != nullptr);
    window->close();
    // Deletion posted with deleteLater normally waits for the event loop. Delivering it here lets
    // the caller check straight away what the end of the document left behind, such as
    // openDatabases being null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A database window as File > Open (open) or File > New (create) makes it; null on failure.
CQRNEditorDoc* OpenWindow(CMainFrame& frame, const QString& path, bool create = false) {
    auto* document = new CQRNEditorDoc();
    if (!(create ? document->CreateAt(path) : document->OpenDocument(path))) {
        delete document;
        return nullptr;
    }
    frame.AddDocumentFrame(document);
    return document;
}

// Null both when the document has no window and when the window holds another kind of widget.
CQRNEditorView* ViewOf(CMainFrame& frame, CQRNEditorDoc* document) {
    QMdiSubWindow* window = FrameOf(frame, document);
    return window == nullptr ? nullptr : qobject_cast<CQRNEditorView*>(window->widget());
}

// Walks the linked list of open tables from its head; an empty list gives 0.
int CountEntries(EditorDatabase* database) {
    int count = 0;
    for (EditorDatabase::TableEntry* entry = database->tables; entry != nullptr; entry = entry->next)
        ++count;
    return count;
}

// Makes the row current and the sole selection, across all its columns, because the table commands
// depend on the selection. A row of -1 from RowOf gives an invalid index and leaves nothing
// selected.
void SelectRow(CQRNEditorView* view, int row) {
    QModelIndex index = view->Model()->index(row, 0);
    view->DetailsList()->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                      QItemSelectionModel::Rows);
}

// Looks the table up by its exact name, case included, since the order of the rows is not
// something the tests want to rely on. Returns -1 if it is not listed.
int RowOf(CQRNEditorView* view, const QString& name) {
    for (int row = 0; row < view->Model()->rowCount(); ++row)
        if (view->Model()->item(row, COLUMN_NAME)->text() == name)
            return row;
    return -1;
}

template <typename T>
T* Control(QWidget* dialog, int id) {
    // The dialogs name their controls "control" plus the number, so 1039 is looked up as
    // "control1039". The result is null if there is no such control or it has another type, and
    // callers use it unchecked.
    return dialog->findChild<T*>(QStringLiteral("control%1").arg(id));
}

void PressOk(QWidget* dialog) {
    // Clicks the button instead of calling accept, so the dialog's own connection from OK is
    // tested too.
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// A driver step for a dialog of type T; the dialog is closed when the step left it open (a
// failed check returns early), so that the command ends.
template <class T>
void ThenDialog(ModalDriver& driver, std::function<void(T*)> act) {
    // The step runs later, while the command under test is blocked in the dialog, when this
    // function has long returned. The action is therefore captured by value.
    driver.Then([act](QWidget* widget) {
        auto* dialog = qobject_cast<T*>(widget);
        // On a dialog of the wrong type the message is its class name, which shows what came up
        // instead.
        QVERIFY2(dialog != nullptr, widget->metaObject()->className());
        act(dialog);
        // Accepting or rejecting hides a dialog, so one that is still visible was not ended by the
        // step. Without this reject its modal loop would go on and the test would hang.
        if (dialog->isVisible())
            dialog->reject();
    });
}

// The dialogs of the Import command, answered in turn: the file, the options as they open (a
// delimited file only), the schema editor (the first proposed field becomes the object ID) and
// the table properties, which propose the file's base name as the table name.  With cancelAt
// (0-3) that dialog is cancelled instead and the ones after it are not expected.
void AnswerImport(ModalDriver& driver, const QString& path, int cancelAt = -1) {
    // Steps are queued in the order in which the command shows its dialogs, and all of them before
    // the command is triggered. Path and cancelAt are copied because the steps run after this
    // function has returned.
    ThenDialog<QFileDialog>(driver, [path, cancelAt](QFileDialog* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Please choose the Import File"));
        QCOMPARE(dialog->nameFilters().value(0), QStringLiteral("Import/Export Files (*.xml *.txt *.csv)"));
        // Returning with the dialog still open is the cancel: ThenDialog rejects whatever its step
        // leaves visible. The later steps use the same means.
        if (cancelAt == 0)
            return;
        dialog->selectFile(path);
        // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    if (cancelAt == 0)
        return;
    // XML brings no options dialog, so there is nothing to queue for it. A cancelAt of 1 therefore
    // makes sense for delimited files alone.
    if (!path.endsWith(QStringLiteral(".xml")))
        ThenDialog<CExportTableDlg>(driver, [cancelAt](CExportTableDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Importing Text Table"));
            if (cancelAt != 1)
                dialog->ok->click();
        });
    if (cancelAt == 1)
        return;
    ThenDialog<CSchemaDlg>(driver, [cancelAt](CSchemaDlg* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Importing Table Schema"));
        if (cancelAt == 2)
            return;
        // The tree must hold at least one proposed field. The node is selected first because
        // OnMakeObjectId takes no argument and works on the selection.
        dialog->SelectNode(dialog->Tree()[0].get());
        dialog->OnMakeObjectId();
        // The first button of the box is the one that saves. Asking with value(0) gives null for
        // an empty list, which the check below catches instead of crashing.
        auto* save = qobject_cast<QPushButton*>(dialog->Buttons()->buttons().value(0));
        QVERIFY(save != nullptr && save->isEnabled());
        save->click();
    });
    if (cancelAt == 2)
        return;
    // For people.csv this is "people", the table name the last dialog must already show when it
    // opens.
    const QString name = QFileInfo(path).completeBaseName();
    ThenDialog<CTablePropertiesDlg>(driver, [name, cancelAt](CTablePropertiesDlg* dialog) {
        QCOMPARE(Control<QLineEdit>(dialog, 1039)->text(), name);
        if (cancelAt != 3)
            PressOk(dialog);
    });
}

// Writes the bytes unchanged: without the Text flag the \r\n in the test data is not translated on
// any platform. A failed check ends this helper, not the test that called it.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so a missing export shows up as a failed comparison
// with the expected text.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class EditorDatabaseTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and each of its data rows. The settings, the stub's counters and the
    // table document factory are global and are changed by the tests, so each one starts from the
    // same state.
    void init() {
        editorSettings = EditorSettings();
        StubTableDoc::loads = 0;
        StubTableDoc::failLoad = false;
        // Table windows are stubs by default. Tests that need the real table document replace this
        // factory at their start, and the next init puts the stub back.
        documentKinds()[KIND_TABLE].create = [] { return std::unique_ptr<CEditorDocument>(new StubTableDoc()); };
    }
    // Runs once the test function has returned and its frame is gone. Any database record still in
    // the list means that a window or document was not let go.
    void cleanup() { QCOMPARE(openDatabases, nullptr); }

    // Qt Test runs the private slots in the order they are declared here. A slot whose name ends
    // in _data is not a test but supplies the rows for the test of that name.
    void createdDatabaseIsExclusiveLinkedAndReusedWhileTableWindowsStay();
    void newDatabaseAsksForItsFileName();
    void tablesThatCannotOpenLeaveNoWindow();
    void olderTableFileOffersTheUpgrade_data();
    void olderTableFileOffersTheUpgrade();
    void closingAsksTheCommitQuestion_data();
    void closingAsksTheCommitQuestion();
    void commitAndAbortReachTheEngineOnlyWithPendingEdits();
    void abortReleasesTheLockOfAnAbandonedEdit();
    void tableListCreatesAttachesRemovesAndDeletes();
    void sharedDatabaseDisablesTheExclusiveCommands();
    void columnsAndViewModeAreKept();
    void iconViewOpensTablesByDoubleClick();
    void commitAndAbortSayWhatTheyDidInTheStatusBar();
    void databasePropertiesDialog();
    void tablePropertiesDialog();
    void tablePropertiesCommand();
    void importAndExportThroughTheirCommands();
    void importCancelledAtAnyDialogMakesNoTable();
    void schemaCommandsFollowTheModeTheDatabaseBegan_data();
    void schemaCommandsFollowTheModeTheDatabaseBegan();
    void databaseHeldExclusivelyElsewhere();
};

// Follows one database record through its life: created with a window, kept alive by a table
// window alone, taken up again by a new database window, and closed when the last window goes.
void EditorDatabaseTest::createdDatabaseIsExclusiveLinkedAndReusedWhileTableWindowsStay() {
    editorSettings.transactionMode = CQuarnix::SHARED;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    QString folder = NewFolder();
    // The name is given without an extension on purpose; the path checked below shows that .qsc
    // was added.
    auto* document = OpenWindow(frame, folder + QStringLiteral("/orders"), true);
    QVERIFY(document != nullptr);
    QString path = folder + QStringLiteral("/orders.qsc");
    QCOMPARE(document->Path(), path);
    QVERIFY(QFile::exists(path));
    QCOMPARE(document->Title(), QStringLiteral("orders"));
    QCOMPARE(frame.RecentFiles().Entries().value(0), path);
    EditorDatabase* database = document->Database();
    QCOMPARE(database->folder, folder);
    QCOMPARE(database->name, QStringLiteral("orders"));
    QVERIFY(database->IsExclusive()); // whatever the setting said
    QCOMPARE(openDatabases, database);
    QCOMPARE(FindOpenDatabase(path), database);
    // A path that differs in the case of its extension must still find the same record. Otherwise
    // a second engine object would be opened on a database the editor already holds.
    QCOMPARE(FindOpenDatabase(folder + QStringLiteral("/orders.QSC")), database);
    QCOMPARE(FindOpenDatabase(folder + QStringLiteral("/other.qsc")), nullptr);
    // Another program cannot begin a transaction beside the exclusive one.
    QCOMPARE(RunChild({QStringLiteral("begin"), path, QString::number(CQuarnix::SHARED)}), 1);

    // The table is created behind the editor's back, so it has no entry in the database's list of
    // open tables until OpenTable is called.
    uint32_t tableId = CreateNumbersTable(&database->database, u"items");
    QVERIFY(tableId != 0);
    CEditorTableDoc* table = database->OpenTable(tableId);
    QVERIFY(table != nullptr);
    QCOMPARE(table->Database(), database);
    QCOMPARE(table->TableId(), tableId);
    // An open table is only brought forward, by Open and by Rebuild.
    QCOMPARE(database->OpenTable(tableId), table);
    QCOMPARE(database->RebuildTable(tableId), table);
    QCOMPARE(CountEntries(database), 1);
    // Still one load after two opens and a rebuild: the later calls found the existing entry and
    // did not build another document.
    QCOMPARE(StubTableDoc::loads, 1);

    // A second window on the same database is refused without a word.
    {
        // Lives in its own block so that the refused document is destroyed before the windows are
        // closed, which shows too that its end does not disturb the record in use.
        CQRNEditorDoc second;
        QVERIFY(!second.OpenDocument(path));
    }
    // Closing the database window with a table window open asks nothing and keeps the record.
    database->changed = true;
    CloseWindow(frame, document);
    QCOMPARE(openDatabases, database);
    QCOMPARE(database->ownerDocument, nullptr);
    // Reopening reattaches to it (no second engine object: it would wait for our transaction).
    auto* reopened = OpenWindow(frame, path);
    QVERIFY(reopened != nullptr);
    QCOMPARE(reopened->Database(), database);
    QCOMPARE(database->ownerDocument, reopened);
    QCOMPARE(reopened->Title(), QStringLiteral("orders"));

    // With the table gone the reopened database window alone keeps the record.
    CloseWindow(frame, table);
    QCOMPARE(CountEntries(database), 0);
    QCOMPARE(openDatabases, database);
    // Queued before the close, because the message box blocks inside it until somebody answers.
    driver.Answer(QMessageBox::No);
    CloseWindow(frame, reopened);
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts, QStringList{QStringLiteral("Commit changes before closing database?")});
    QCOMPARE(openDatabases, nullptr);
    // Closed: another program can work in it now.
    QCOMPARE(RunChild({QStringLiteral("begin"), path, QString::number(CQuarnix::EXCLUSIVE)}), 0);
    QCOMPARE(driver.unexpected, 0);
}

// Runs File > New twice: once cancelled, where the document must stay without a database, and once
// with a chosen name whose upper-case extension must survive.
void EditorDatabaseTest::newDatabaseAsksForItsFileName() {
    ModalDriver driver;
    CMainFrame frame;
    QString path = NewFolder() + QStringLiteral("/Ledger.QSC");
    // The first file dialog is rejected, so NewDocument has to return false without making
    // anything.
    driver.Then([](QWidget* dialog) { static_cast<QDialog*>(dialog)->reject(); });
    {
        CQRNEditorDoc cancelled;
        QVERIFY(!cancelled.NewDocument());
        QCOMPARE(cancelled.Database(), nullptr);
    }
    QVERIFY(driver.Done());
    QString title;
    // The title is captured by reference and compared after the dialog has closed; the string
    // outlives the step because the step runs inside the NewDocument call below.
    driver.Then([&title, path](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        QVERIFY(dialog != nullptr);
        title = dialog->windowTitle();
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
    });
    auto* document = new CQRNEditorDoc();
    QVERIFY(document->NewDocument());
    frame.AddDocumentFrame(document);
    QVERIFY(driver.Done());
    QCOMPARE(title, QStringLiteral("Please choose the name for the new Quarnstore++ Control File"));
    QCOMPARE(document->Path(), path); // kept as chosen
    QCOMPARE(document->Title(), QStringLiteral("Ledger"));
    QVERIFY(QFile::exists(path));
    QCOMPARE(FindOpenDatabase(path), document->Database());
    // Nothing was edited, so the question at closing is provoked by setting the flag by hand.
    document->Database()->changed = true;
    driver.Answer(QMessageBox::No);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Covers the ways a table can fail to open, and checks after them that no entry and no window is
// left over. A table that opens at the end shows that the failures did no lasting damage.
void EditorDatabaseTest::tablesThatCannotOpenLeaveNoWindow() {
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    ModalDriver driver;
    CMainFrame frame;
    CQRNEditorDoc* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    driver.Answer(QMessageBox::Ok);
    // The fixture holds a single table whose ID is expected to be another one, so the engine
    // refuses 4242. Open and Rebuild each show one box, with different first lines.
    QCOMPARE(database->OpenTable(4242), nullptr);
    driver.Answer(QMessageBox::Ok);
    QCOMPARE(database->RebuildTable(4242), nullptr);
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts.size(), 2);
    QVERIFY2(driver.texts[0].startsWith(QStringLiteral("Unable to Open Table (4242).\n")), qPrintable(driver.texts[0]));
    QVERIFY2(driver.texts[1].startsWith(QStringLiteral("Unable to Set Table Schema.\n")), qPrintable(driver.texts[1]));
    // A schema that cannot be read: no window, no entry.
    StubTableDoc::failLoad = true;
    // No answer is queued here: the failing schema load of the stub brings up no box of its own.
    QCOMPARE(database->OpenTable(made.tableId), nullptr);
    QCOMPARE(CountEntries(database), 0);
    // The one remaining window is the database's table list.
    QCOMPARE(frame.MdiArea()->subWindowList().size(), 1);
    // Rebuilt under its own schema, the table opens (the skip flag passes the engine's option).
    StubTableDoc::failLoad = false;
    database->skipErroringObjects = true;
    CEditorTableDoc* table = database->RebuildTable(made.tableId);
    QVERIFY(table != nullptr);
    QCOMPARE(frame.MdiArea()->subWindowList().size(), 2);
    CloseWindow(frame, table);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

void EditorDatabaseTest::olderTableFileOffersTheUpgrade_data() {
    QTest::addColumn<bool>("upgrade");
    QTest::newRow("OK rebuilds the file") << true;
    QTest::newRow("Cancel leaves it") << false;
}

// A table whose file has an older version: OK rebuilds it to the current version and opens it,
// Cancel shows the open error and leaves the file as it was.
void EditorDatabaseTest::olderTableFileOffersTheUpgrade() {
    // Puts a table file of an older layout under a table the database already lists, then opens it
    // through the editor. Both data rows share the setup and part at the answer to the first box.
    QFETCH(bool, upgrade);
    QString folder = NewFolder();
    QString path = folder + QStringLiteral("/old.qsc");
    uint32_t tableId = 0;
    {
        CQuarnix engine;
        std::u16string wide = path.toStdU16String();
        QCOMPARE(engine.CreateDatabase(wide.c_str()), 0ull);
        QCOMPARE(engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000), 0ull);
        tableId = CreateNumbersTable(&engine, u"Old"); // listed under the old file's name
        QVERIFY(tableId != 0);
        // The transaction ends without a commit; the test relies on the newly created table being
        // listed all the same when the editor opens the database.
        QCOMPARE(engine.EndTransaction(), 0ull);
        QCOMPARE(engine.CloseDatabase(), 0ull);
    }
    // Overwrites the fresh table file with the older one after the engine closed the database, so
    // no engine object has the file in use while its content changes.
    const std::vector<uint8_t> old = table_test::Version14File();
    QFile file(folder + QStringLiteral("/Old.qst"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(reinterpret_cast<const char*>(old.data()), qint64(old.size())), qint64(old.size()));
    file.close();
    // Reads the version straight from the file: bytes 6 and 7, low byte first, so 05 00 gives 5 |
    // 0 << 8 = 5. The casts to uint8_t keep a byte of 128 or more from turning negative. A file
    // that cannot be opened or is shorter than 8 bytes gives -1. The file object must be closed
    // when this is called.
    auto storedVersion = [&file] {
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        QByteArray head = file.read(8);
        file.close();
        return head.size() == 8 ? int(uint8_t(head[6]) | uint8_t(head[7]) << 8) : -1;
    };

    ModalDriver driver;
    CMainFrame frame;
    CQRNEditorDoc* document = OpenWindow(frame, path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    driver.Answer(upgrade ? QMessageBox::Ok : QMessageBox::Cancel);
    // Declining the upgrade leads to a second box, the ordinary open error, which needs an answer
    // of its own.
    if (!upgrade)
        driver.Answer(QMessageBox::Ok);
    CEditorTableDoc* table = database->OpenTable(tableId);
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts.value(0), QStringLiteral("The table (%1) you are trying to open is an invalid version .\n"
                                                   "Would you like to attempt an upgrade?")
                                        .arg(tableId));
    if (upgrade) {
        QVERIFY(table != nullptr);
        QCOMPARE(driver.texts.size(), 1);
        QCOMPARE(StubTableDoc::loads, 1);
        // Starts at a value no count can have, so a call that succeeds without filling it in
        // cannot pass for a result.
        long long total = -1;
        QCOMPARE(database->database.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, tableId), 0ull);
        // Both objects of the older file must have survived the rebuild.
        QCOMPARE(total, 2ll);
        CloseWindow(frame, table);
        QCOMPARE(storedVersion(), 5);
    } else {
        QCOMPARE(table, nullptr);
        QCOMPARE(driver.texts.size(), 2);
        QVERIFY2(driver.texts[1].startsWith(QStringLiteral("Unable to Open Table (%1).\n").arg(tableId)),
                 qPrintable(driver.texts[1]));
        QCOMPARE(CountEntries(database), 0);
        QCOMPARE(storedVersion(), 4);
    }
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// The fixture starts with one object and the test adds one more: Yes must leave 2, No must leave
// 1.
void EditorDatabaseTest::closingAsksTheCommitQuestion_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<long long>("objectsAfter");
    QTest::newRow("yes commits") << int(QMessageBox::Yes) << 2LL;
    QTest::newRow("no drops the edits") << int(QMessageBox::No) << 1LL;
}

void EditorDatabaseTest::closingAsksTheCommitQuestion() {
    QFETCH(int, answer);
    QFETCH(long long, objectsAfter);
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    QCOMPARE(database->transactionMode, CQuarnix::EXCLUSIVE);
    CEditorTableDoc* table = database->OpenTable(made.tableId);
    QVERIFY(table != nullptr);
    // The object is added directly in the engine, so the two marks a real edit would leave are set
    // by hand: the ID in the table document's set, and the database's changed flag.
    long long added = AddNumber(&database->database, made.tableId, 8);
    QVERIFY(added != 0);
    QVERIFY(table->AddChangedObjectId(added));
    QVERIFY(table->IsChangedObjectId(added));
    database->changed = true;

    CloseWindow(frame, document); // a table window stays: no question
    QVERIFY(driver.texts.isEmpty());
    // The data column holds a plain int, so the button is converted back here.
    driver.Answer(static_cast<QMessageBox::StandardButton>(answer));
    // This is the last window on the database, and closing it is what asks the question. The
    // answer had to be queued first.
    CloseWindow(frame, table);
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts, QStringList{QStringLiteral("Commit changes before closing database?")});
    QCOMPARE(openDatabases, nullptr);
    // Seen from another engine object once the editor closed the database.
    QCOMPARE(ObjectTotal(made.path, made.tableId), objectsAfter);
    QCOMPARE(driver.unexpected, 0);
}

// Ends the engine's transaction underneath the editor and uses the resulting errors as a probe:
// silence proves that no engine call was made, and boxes prove that one was.
void EditorDatabaseTest::commitAndAbortReachTheEngineOnlyWithPendingEdits() {
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    // With the transaction gone, any engine call would fail and show its error: none shows.
    QCOMPARE(database->database.EndTransaction(), 0ULL);
    database->CommitChanges();
    database->AbortChanges();
    // Gives any queued error box the chance to appear before its absence is checked.
    QCoreApplication::processEvents();
    QVERIFY(driver.texts.isEmpty());
    QVERIFY(!document->AbortAction()->isEnabled());

    // A commit the engine refuses because the transaction is gone clears the pending state and
    // says so.
    database->changed = true;
    document->UpdateCommandUI();
    QVERIFY(document->AbortAction()->isEnabled());
    QVERIFY(!document->CommitAction()->isEnabled()); // never from the table list
    // Two boxes follow one another, the engine's error and then the notice that the transaction is
    // closed, so two answers are queued.
    driver.Answer(QMessageBox::Ok);
    driver.Answer(QMessageBox::Ok);
    database->CommitChanges();
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts.size(), 2);
    QVERIFY2(driver.texts[0].startsWith(QStringLiteral("Unable to Commit Transaction.")), qPrintable(driver.texts[0]));
    QCOMPARE(driver.texts[1],
             QStringLiteral("Transaction has been forcible closed due to error.\nPlease restart transaction."));
    // Both forms of pending state must be gone. If one stayed, closing the window below would ask
    // to commit to a transaction that no longer exists.
    QVERIFY(!database->changed);
    QVERIFY(!database->HasPendingChanges());
    CloseWindow(frame, document); // nothing pending: no question
    QCOMPARE(driver.unexpected, 0);
}

// Abort must work even when nothing was written, since an edit that was begun already holds a lock
// in the engine that blocks other programs.
void EditorDatabaseTest::abortReleasesTheLockOfAnAbandonedEdit() {
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    // Set before the window opens, because the mode is taken over when the database begins its
    // transaction. Shared mode is needed here: beside an exclusive transaction the child could not
    // begin its own.
    editorSettings.transactionMode = CQuarnix::SHARED;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    QCOMPARE(database->transactionMode, CQuarnix::SHARED);
    CEditorTableDoc* table = database->OpenTable(made.tableId);
    QVERIFY(table != nullptr);
    // An edit begins with a locking read and is then abandoned: nothing was written.
    CQuarnix::Object object{};
    // A mode of 0 carries neither NO_LOCK nor NO_WAIT, so the read takes the object's lock. The
    // child's refused read further down shows that it is held.
    QCOMPARE(database->database.ReadObject(made.tableId, made.objectId, static_cast<CQuarnix::Mode>(0), &object),
             0ULL);
    QVERIFY(table->AddChangedObjectId(made.objectId));
    // The changed flag stays off, so Abort being available below must come from the marked object
    // ID alone.
    QVERIFY(!database->changed);
    QStringList lockRead{QStringLiteral("lockread"), made.path, QString::number(made.tableId),
                         QString::number(made.objectId)};
    // Refused with 1, the read itself, and not with 4, which would mean the child never got to the
    // point of asking for the lock.
    QCOMPARE(RunChild(lockRead), 1);
    QVERIFY(document->AbortAction()->isEnabled()); // follows the table window's edit at once
    document->AbortAction()->trigger();
    QVERIFY(!table->IsChangedObjectId(made.objectId));
    QVERIFY(!document->AbortAction()->isEnabled());
    // The same request now succeeds, so Abort did reach the engine and did not merely clear the
    // editor's marks.
    QCOMPARE(RunChild(lockRead), 0);
    CloseWindow(frame, table);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Takes the table list through its whole set of table commands on one database with two tables,
// alpha and beta. Each step leaves the state the next one starts from, so the order of the
// sections must be kept.
void EditorDatabaseTest::tableListCreatesAttachesRemovesAndDeletes() {
    // Opens the list in its details view, whose columns are checked below. The flag must be set
    // before the window is made.
    editorSettings.openFlags |= OPEN_LIST_DETAILS;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    QString folder = NewFolder();
    auto* document = OpenWindow(frame, folder + QStringLiteral("/shop.qsc"), true);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    uint32_t alpha = CreateNumbersTable(&database->database, u"alpha");
    uint32_t beta = CreateNumbersTable(&database->database, u"beta");
    QVERIFY(alpha != 0 && beta != 0);
    QVERIFY(AddNumber(&database->database, alpha, 1) != 0);
    QCOMPARE(database->database.CommitTransaction(true), 0ULL);
    // The tables were made through the engine, so the list has to be told to read them again.
    document->UpdateAllViews();
    CQRNEditorView* view = ViewOf(frame, document);
    QVERIFY(view != nullptr);
    QVERIFY(view->IsReportMode());
    QCOMPARE(view->Model()->rowCount(), 2);
    int alphaRow = RowOf(view, QStringLiteral("alpha"));
    QVERIFY(alphaRow >= 0);
    // TableIds runs parallel to the model's rows: the same row number gives the name in one and
    // the ID in the other.
    QCOMPARE(view->TableIds()[alphaRow], alpha);
    QCOMPARE(view->Model()->item(alphaRow, COLUMN_TABLE_ID)->text(), QString::number(alpha));
    QFileInfo alphaFile(folder + QStringLiteral("/alpha.qst"));
    QVERIFY(alphaFile.exists());
    // The expected text is built from the real file size with the editor's own formatting
    // function, so the test does not depend on how large the engine makes a new table file.
    QCOMPARE(view->Model()->item(alphaRow, COLUMN_TABLE_SIZE)->text(),
             QString::fromStdU16String(FormatTableSize(alphaFile.size())));
    QVERIFY(!view->Model()->item(alphaRow, COLUMN_LAST_WRITE)->text().isEmpty());

    // No selection: only the commands without a row.
    for (int id : {ID_TABLE_OPEN, ID_TABLE_PROPERTIES, ID_TABLE_REBUILD, ID_TABLE_REMOVE, ID_TABLE_DELETE})
        QVERIFY2(!view->IsCommandEnabled(id), qPrintable(QString::number(id)));
    for (int id : {ID_TABLE_CREATE, ID_TABLE_IMPORT, ID_TABLE_ADD, ID_VIEW_REFRESH, ID_DATABASE_PROPERTIES})
        QVERIFY2(view->IsCommandEnabled(id), qPrintable(QString::number(id)));
    SelectRow(view, alphaRow);
    for (int id : {ID_TABLE_OPEN, ID_TABLE_PROPERTIES, ID_TABLE_REBUILD, ID_TABLE_REMOVE, ID_TABLE_DELETE})
        QVERIFY2(view->IsCommandEnabled(id), qPrintable(QString::number(id)));
    {
        // The caller owns the menu that CreateContextMenu returns, so it is deleted at the end of
        // the block.
        std::unique_ptr<QMenu> menu(view->CreateContextMenu());
        QStringList texts;
        for (QAction* action : menu->actions())
            texts << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        // The list includes the order of the items. View Details is off because the list is
        // already in that view, and everything else is on because a row is selected and the
        // database is exclusive.
        QCOMPARE(texts, (QStringList{"Open Table", "Create Table", "Import Table", "Add Table", "Delete Table",
                                     "Remove Table", "Properties", "View Details (off)", "View Icons", "Refresh"}));
    }

    // A table shown in a window can be neither removed nor deleted.
    view->OnCommand(ID_TABLE_OPEN);
    EditorDatabase::TableEntry* entry = database->FindEntry(alpha);
    QVERIFY(entry != nullptr);
    SelectRow(view, RowOf(view, QStringLiteral("alpha")));
    QVERIFY(!view->IsCommandEnabled(ID_TABLE_REMOVE));
    QVERIFY(!view->IsCommandEnabled(ID_TABLE_DELETE));
    // Calling a disabled command directly must change nothing, so the protection does not rest on
    // the greyed menu item alone.
    view->OnCommand(ID_TABLE_REMOVE);
    QCOMPARE(view->Model()->rowCount(), 2);
    CloseWindow(frame, entry->document);

    // Remove keeps the files; Add attaches the table again.
    SelectRow(view, RowOf(view, QStringLiteral("alpha")));
    // Possible now that the table's window is closed. The table leaves the list while its file
    // stays, and that file is what Add needs next.
    view->OnCommand(ID_TABLE_REMOVE);
    QCOMPARE(view->Model()->rowCount(), 1);
    QCOMPARE(RowOf(view, QStringLiteral("alpha")), -1);
    QVERIFY(alphaFile.exists());
    // Add Table asks for nothing but the name, and the step types it in as the user would.
    driver.Then([](QWidget* dialog) {
        Control<QLineEdit>(dialog, 1039)->setText(QStringLiteral("alpha"));
        PressOk(dialog);
    });
    view->OnCommand(ID_TABLE_ADD);
    QVERIFY(driver.Done());
    QCOMPARE(view->Model()->rowCount(), 2);
    QVERIFY(RowOf(view, QStringLiteral("alpha")) >= 0);

    // Delete asks first; Cancel keeps the table, OK removes it with its files.
    QFileInfo betaFile(folder + QStringLiteral("/beta.qst"));
    QVERIFY(betaFile.exists());
    SelectRow(view, RowOf(view, QStringLiteral("beta")));
    // Both answers belong to the same question. The first run must leave both rows, the second
    // must leave one.
    driver.Answer(QMessageBox::Cancel);
    view->OnCommand(ID_TABLE_DELETE);
    QCOMPARE(view->Model()->rowCount(), 2);
    driver.Answer(QMessageBox::Ok);
    view->OnCommand(ID_TABLE_DELETE);
    QVERIFY(driver.Done());
    QCOMPARE(driver.texts.last(),
             QStringLiteral("This option will delete all files associated\nwith table:- \"beta\".\nContinue?"));
    QCOMPARE(view->Model()->rowCount(), 1);
    QVERIFY(!QFile::exists(betaFile.filePath()));
    // A table file that is missing leaves its size and time empty.
    QVERIFY(QFile::remove(alphaFile.filePath()));
    document->UpdateAllViews();
    // The table must remain listed without its file, since the list comes from the database and
    // not from the folder.
    int row = RowOf(view, QStringLiteral("alpha"));
    QVERIFY(row >= 0);
    QVERIFY(view->Model()->item(row, COLUMN_TABLE_SIZE)->text().isEmpty());
    QVERIFY(view->Model()->item(row, COLUMN_LAST_WRITE)->text().isEmpty());
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Opens a database in shared mode and then changes the setting to exclusive, so that a command
// that looked at the setting instead of the database would wrongly come up enabled.
void EditorDatabaseTest::sharedDatabaseDisablesTheExclusiveCommands() {
    editorSettings.openFlags |= OPEN_LIST_DETAILS;
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    editorSettings.transactionMode = CQuarnix::SHARED;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    CQRNEditorView* view = ViewOf(frame, document);
    QCOMPARE(view->Model()->rowCount(), 1);
    SelectRow(view, 0);
    // The mode the database began with counts, not the setting changed since.
    editorSettings.transactionMode = CQuarnix::EXCLUSIVE;
    for (int id : {ID_TABLE_CREATE, ID_TABLE_IMPORT, ID_TABLE_ADD, ID_TABLE_REMOVE, ID_TABLE_DELETE})
        QVERIFY2(!view->IsCommandEnabled(id), qPrintable(QString::number(id)));
    // Opening, properties and rebuilding do not need the exclusive mode and stay available for the
    // selected row.
    for (int id : {ID_TABLE_OPEN, ID_TABLE_PROPERTIES, ID_TABLE_REBUILD})
        QVERIFY2(view->IsCommandEnabled(id), qPrintable(QString::number(id)));
    // Carries the state reported by IsCommandEnabled over to the actions that menus and toolbars
    // show.
    view->UpdateCommandUI();
    QVERIFY(!view->Command(ID_TABLE_ADD)->isEnabled());
    // Greyed, they say why; the status bar names the mode the database began with.
    for (int id : {ID_TABLE_CREATE, ID_TABLE_IMPORT, ID_TABLE_ADD, ID_TABLE_REMOVE, ID_TABLE_DELETE}) {
        QVERIFY2(view->Command(id)->toolTip().contains(QStringLiteral("Needs an exclusive transaction")),
                 qPrintable(view->Command(id)->toolTip()));
        QCOMPARE(view->Command(id)->statusTip(), view->Command(id)->toolTip());
    }
    // The window is shown and made active before the indicator is refreshed, so that it has this
    // database's window to describe.
    frame.show();
    frame.MdiArea()->setActiveSubWindow(FrameOf(frame, document));
    frame.UpdateTransactionIndicator();
    auto* mode = frame.statusBar()->findChild<QLabel*>(QStringLiteral("transactionMode"));
    QVERIFY(mode != nullptr);
    QCOMPARE(mode->text(), QStringLiteral("Transaction: Shared"));
    QVERIFY(mode->toolTip().contains(QStringLiteral("need an exclusive transaction")));
    view->OnCommand(ID_TABLE_REMOVE); // not reachable: nothing happens
    QCOMPARE(view->Model()->rowCount(), 1);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Another program holds the database exclusively: the editor stays responsive while it waits
// (a box with Cancel), then says so and offers shared mode; in shared mode it waits again and
// opens the database once the other program lets go.
void EditorDatabaseTest::databaseHeldExclusivelyElsewhere() {
    // The database is prepared and closed before the second process starts, so the only holder in
    // the way is the one started below.
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--child"), QStringLiteral("hold"), made.path, QString::number(CQuarnix::EXCLUSIVE)});
    // The line comes when the transaction is really held. Opening the database without waiting for
    // it would race with the child's start.
    QVERIFY(holder.waitForReadyRead(LONG_WAIT_MS));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    editorSettings.transactionMode = CQuarnix::EXCLUSIVE;
    ModalDriver driver;
    CMainFrame frame;
    frame.show();
    // A timer with interval 0 fires each time the event loop comes round. If the editor blocked
    // while waiting, the count would stand still.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(0);
    QString waitText;
    // Records the text and leaves the box open, so that the wait runs out by itself.
    auto seeWait = [&waitText](QWidget* modal) {
        auto* waiting = qobject_cast<QProgressDialog*>(modal);
        QVERIFY(waiting != nullptr);
        waitText = waiting->labelText();
    };
    // Waited out, then declined: no window.
    driver.Then(seeWait);
    driver.Answer(QMessageBox::No);
    QVERIFY(OpenWindow(frame, made.path) == nullptr);
    QVERIFY(driver.Done());
    QVERIFY2(ticks > 1, "the event loop ran while the editor waited");
    QVERIFY2(waitText.contains(QStringLiteral("another program is using")), qPrintable(waitText));
    QCOMPARE(driver.texts.size(), 1);
    QVERIFY2(driver.texts[0].startsWith(QStringLiteral("Another program holds the database\n")) &&
                 driver.texts[0].contains(QStringLiteral("exclusively")) && driver.texts[0].contains(QStringLiteral("shared mode")),
             qPrintable(driver.texts[0]));
    QCOMPARE(openDatabases, nullptr);
    // Waited out, shared mode taken, and the other program lets go meanwhile: the database
    // opens in shared mode.
    driver.texts.clear();
    driver.Then(seeWait);
    driver.Answer(QMessageBox::Yes);
    // The second wait is ended from within: closing the child's standard input makes it end its
    // transaction, and the editor's wait can then succeed.
    driver.Then([&holder](QWidget* modal) {
        QVERIFY(qobject_cast<QProgressDialog*>(modal) != nullptr);
        holder.closeWriteChannel();
    });
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(driver.Done());
    QVERIFY(document != nullptr);
    QCOMPARE(int(document->Database()->transactionMode), int(CQuarnix::SHARED));
    // The holder may have ended, and been reaped, while the editor's wait ran the event loop.
    QCOMPARE(ExitCodeWhenEnded(holder), 0);
    // Waiting can be cancelled.
    CloseWindow(frame, document);
    QProcess again;
    again.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QStringLiteral("hold"), made.path, QString::number(CQuarnix::EXCLUSIVE)});
    QVERIFY(again.waitForReadyRead(LONG_WAIT_MS));
    QCOMPARE(again.readLine().trimmed(), QByteArray("held"));
    driver.Then([](QWidget* modal) {
        auto* waiting = qobject_cast<QProgressDialog*>(modal);
        QVERIFY(waiting != nullptr);
        // Ends the wait without it running out; no question follows, so no answer is queued for
        // one.
        waiting->cancel();
    });
    QVERIFY(OpenWindow(frame, made.path) == nullptr);
    QVERIFY(driver.Done());
    // The child holds on until its input closes. Its exit code 0 also confirms that it could still
    // end its transaction properly.
    again.closeWriteChannel();
    QCOMPARE(ExitCodeWhenEnded(again), 0);
    QCOMPARE(driver.unexpected, 0);
}

// Checks the list's layout over two windows on the same database: what the first one leaves in the
// settings must be what the second one starts with.
void EditorDatabaseTest::columnsAndViewModeAreKept() {
    editorSettings.openFlags |= OPEN_LIST_DETAILS;
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    CQRNEditorView* view = ViewOf(frame, document);
    QTreeView* list = view->DetailsList();
    QCOMPARE(list->columnWidth(COLUMN_NAME), 250);
    // Hidden and shown again, a column gets its default width back.
    list->setColumnWidth(COLUMN_TABLE_ID, 95);
    view->OnCommand(ID_COLUMN_TABLE_ID);
    QVERIFY(list->isColumnHidden(COLUMN_TABLE_ID));
    // In the settings a width of 0 stands for a hidden column; there is no separate flag.
    QCOMPARE(editorSettings.DetailsView[COLUMN_TABLE_ID], int16_t(0));
    QVERIFY(!view->Command(ID_COLUMN_TABLE_ID)->isChecked());
    view->OnCommand(ID_COLUMN_TABLE_ID);
    QVERIFY(!list->isColumnHidden(COLUMN_TABLE_ID));
    QCOMPARE(list->columnWidth(COLUMN_TABLE_ID), 70);
    QCOMPARE(view->Model()->item(0, COLUMN_TABLE_ID)->text(), QString::number(made.tableId));
    // Dragged widths survive the window; a hidden column stays 0.
    list->setColumnWidth(COLUMN_LOCK_ORDER, 88);
    view->OnCommand(ID_COLUMN_LAST_WRITE);
    view->OnCommand(ID_VIEW_ICONS);
    QVERIFY(!view->IsReportMode());
    QVERIFY(!(editorSettings.openFlags & OPEN_LIST_DETAILS));
    QVERIFY(view->IsCommandEnabled(ID_VIEW_DETAILS));
    QVERIFY(!view->IsCommandEnabled(ID_VIEW_ICONS));
    CloseWindow(frame, document);
    QCOMPARE(editorSettings.DetailsView[COLUMN_LOCK_ORDER], int16_t(88));
    QCOMPARE(editorSettings.DetailsView[COLUMN_LAST_WRITE], int16_t(0));

    document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    view = ViewOf(frame, document);
    QVERIFY(!view->IsReportMode());
    QCOMPARE(view->DetailsList()->columnWidth(COLUMN_LOCK_ORDER), 88);
    QVERIFY(view->DetailsList()->isColumnHidden(COLUMN_LAST_WRITE));
    // A hidden column's cells are not filled in, although the row and its file exist.
    QVERIFY(view->Model()->item(0, COLUMN_LAST_WRITE)->text().isEmpty());
    view->OnCommand(ID_VIEW_DETAILS);
    QVERIFY(view->IsReportMode());
    // Switching the view changes the setting at once, in both directions, so the next window opens
    // in the view used last.
    QVERIFY(editorSettings.openFlags & OPEN_LIST_DETAILS);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// The default icon view: clicking a table selects it for the table commands, and a
// double-click opens it.
void EditorDatabaseTest::iconViewOpensTablesByDoubleClick() {
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    CMainFrame frame;
    // The frame must be visible for the icon list to be laid out; the click position is computed
    // from the item's place on the screen.
    frame.show();
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    CQRNEditorView* view = ViewOf(frame, document);
    QVERIFY(view != nullptr);
    QListView* icons = view->IconList();
    QVERIFY(icons->isVisible());
    QModelIndex item = view->Model()->index(RowOf(view, QStringLiteral("numbers")), COLUMN_NAME);
    QVERIFY(item.isValid());
    // Nothing is selected when the window opens, so the command to open a table has to be off
    // until the click.
    QVERIFY(!view->Command(32781)->isEnabled());
    QPoint centre = icons->visualRect(item).center();
    // Item views receive their mouse events in the viewport, and visualRect gives its coordinates,
    // so the click is sent there.
    QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, centre);
    for (int id : {32781, 32785, 32786, 32787, 32806}) // Open, Delete, Remove, Properties, Rebuild
        QVERIFY2(view->Command(id)->isEnabled(), qPrintable(QString::number(id)));
    // Goes through the view's own handling of the double-click; the entry and the single schema
    // load show that it opened the table once.
    QTest::mouseDClick(icons->viewport(), Qt::LeftButton, {}, centre);
    QVERIFY(document->Database()->FindEntry(made.tableId) != nullptr);
    QCOMPARE(StubTableDoc::loads, 1);
    CloseWindow(frame, document->Database()->FindEntry(made.tableId)->document);
    CloseWindow(frame, document);
}

void EditorDatabaseTest::commitAndAbortSayWhatTheyDidInTheStatusBar() {
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    ModalDriver driver;
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    // No table window is opened in this test, so the table is opened in the engine directly before
    // objects are added to it.
    QCOMPARE(database->database.OpenTable(made.tableId), 0ULL);
    QVERIFY(AddNumber(&database->database, made.tableId, 8) != 0);
    database->changed = true;
    database->CommitChanges();
    QCOMPARE(frame.statusBar()->currentMessage(), QStringLiteral("Transaction committed: the changes to numbers are stored"));
    // The second object comes after the commit, so the abort must drop this one and leave the
    // earlier one stored.
    QVERIFY(AddNumber(&database->database, made.tableId, 9) != 0);
    database->changed = true;
    database->AbortChanges();
    QCOMPARE(frame.statusBar()->currentMessage(), QStringLiteral("Transaction aborted: the changes to numbers were dropped"));
    // A total of -1 is the reader's failure value, not a count: the exclusive transaction goes on
    // after both commit and abort.
    QCOMPARE(ObjectTotal(made.path, made.tableId), -1LL); // still held by the editor
    CloseWindow(frame, document);
    // The fixture's 7 and the committed 8 remain; the aborted 9 is gone.
    QCOMPARE(ObjectTotal(made.path, made.tableId), 2LL);
    QCOMPARE(driver.unexpected, 0);
}

// Opens the dialog three times on one database: without logging, with logging set through the
// engine, and with the transaction gone. Each dialog sits in its own block because it reads its
// values when it is constructed.
void EditorDatabaseTest::databasePropertiesDialog() {
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, NewFolder() + QStringLiteral("/logs"), true);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    CQuarnix* engine = &database->database;
    {
        CDatabasePropertiesDlg dialog(database, &frame);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Database Properties"));
        QCOMPARE(Control<QCheckBox>(&dialog, 1045)->text(), QStringLiteral("Cyclical Logging"));
        QCOMPARE(Control<QCheckBox>(&dialog, 1048)->text(), QStringLiteral("Min File Size"));
        QCOMPARE(Control<QCheckBox>(&dialog, 1113)->text(), QStringLiteral("Min File Life"));
        QCOMPARE(Control<QLabel>(&dialog, 1116)->text(), QStringLiteral("MB"));
        QCOMPARE(Control<QLabel>(&dialog, 1117)->text(), QStringLiteral("Hours"));
        QCOMPARE(Control<QGroupBox>(&dialog, 1121)->title(), QStringLiteral("Table Rebuild"));
        QCOMPARE(Control<QCheckBox>(&dialog, 1120)->text(), QStringLiteral("Sip Erroring Objects"));
        // Width from 3.5 inches up; the height fixed at what the content needs.
        QCOMPARE(dialog.minimumWidth(), 336);
        QCOMPARE(dialog.minimumHeight(), dialog.sizeHint().height());
        QCOMPARE(dialog.maximumHeight(), dialog.minimumHeight());
        QVERIFY(dialog.maximumWidth() > dialog.minimumWidth());
        // No logging: boxes off and disabled, the engine's defaults shown.
        QVERIFY(!Control<QCheckBox>(&dialog, 1045)->isChecked());
        QVERIFY(!Control<QCheckBox>(&dialog, 1048)->isEnabled());
        QVERIFY(!Control<QCheckBox>(&dialog, 1113)->isEnabled());
        QCOMPARE(Control<QLineEdit>(&dialog, 1114)->text(), QStringLiteral("32"));
        QCOMPARE(Control<QLineEdit>(&dialog, 1115)->text(), QStringLiteral("120"));
        // The skip box acts at once; Cancel does not undo it.
        Control<QCheckBox>(&dialog, 1120)->setChecked(true);
        // The dialog is cancelled, yet the skip flag checked after the block must stay set.
        dialog.reject();
    }
    QVERIFY(database->skipErroringObjects);

    QCOMPARE(engine->SetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, 1), 0ULL);
    QCOMPARE(engine->SetDatabaseParameter(CQuarnix::CYCLICAL_LOG_SIZE, 64), 0ULL);
    QCOMPARE(engine->SetDatabaseParameter(CQuarnix::CYCLICAL_LOG_HOURS, 48), 0ULL);
    {
        // Built after the three parameters were set, so its boxes and fields must show 64 and 48
        // instead of the defaults.
        CDatabasePropertiesDlg dialog(database, &frame);
        QVERIFY(Control<QCheckBox>(&dialog, 1120)->isChecked());
        QVERIFY(Control<QCheckBox>(&dialog, 1048)->isChecked());
        QVERIFY(Control<QLineEdit>(&dialog, 1114)->isEnabled());
        QCOMPARE(Control<QLineEdit>(&dialog, 1114)->text(), QStringLiteral("64"));
        QCOMPARE(Control<QLineEdit>(&dialog, 1115)->text(), QStringLiteral("48"));
        // Unticking does two things: the field is disabled at once, and OK stores 0 for the size
        // instead of the 64 still typed there.
        Control<QCheckBox>(&dialog, 1048)->setChecked(false);
        QVERIFY(!Control<QLineEdit>(&dialog, 1114)->isEnabled());
        Control<QLineEdit>(&dialog, 1115)->setText(QStringLiteral("72"));
        dialog.accept();
    }
    long long value = -1;
    QCOMPARE(engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_SIZE, &value, 0), 0ULL);
    QCOMPARE(value, 0LL); // unticked size: 0
    QCOMPARE(engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_HOURS, &value, 0), 0ULL);
    QCOMPARE(value, 72LL);
    QCOMPARE(engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, &value, 0), 0ULL);
    // Logging itself was not touched in the dialog, so it has to be on still.
    QVERIFY(value != 0);

    // OK without changes calls nothing: with the transaction gone any call would show an error.
    QCOMPARE(engine->EndTransaction(), 0ULL);
    {
        // This dialog changes nothing. The values it opens with must therefore compare equal to
        // those it would store, or OK would call the engine.
        CDatabasePropertiesDlg dialog(database, &frame);
        dialog.accept();
    }
    QCoreApplication::processEvents();
    QVERIFY(driver.texts.isEmpty());
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Works on a schema in memory, with no database or engine behind it: first what the dialog shows,
// then inputs it must refuse, and at the end what OK writes back.
void EditorDatabaseTest::tablePropertiesDialog() {
    ModalDriver driver;
    CQuarnix::Schema schema{};
    schema.tableId = 7;
    schema.tableLockOrder = 3;
    schema.indexLockOrder = 2;
    schema.flags = 0x31 | 0x100; // 64-bit IDs, packing code 3, and a bit the dialog does not show
    schema.tableName = u"orders";
    schema.indexPath = u"/idx/";
    // The schema and its strings are declared before the dialog so that they outlive it, since it
    // works on them through pointers.
    SchemaStrings strings;
    CTablePropertiesDlg dialog(&schema, &strings, nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Table Properties"));
    const std::pair<int, const char*> titles[] = {
        {1104, "Table Locations"}, {1105, "Table Identifiers"}, {1106, "Global Locking Order"}, {1122, "Offset"}};
    for (const auto& [id, title] : titles)
        QCOMPARE(Control<QGroupBox>(&dialog, id)->title(), QString::fromLatin1(title));
    const std::pair<int, const char*> labels[] = {{1041, "Table Name:"}, {1042, "Index Path:"}, {1043, "Table Id:"},
                                                  {1046, "Table Order:"}, {1049, "Index:"}, {1123, "Pragma Pack:"}};
    for (const auto& [id, text] : labels)
        QCOMPARE(Control<QLabel>(&dialog, id)->text(), QString::fromLatin1(text));
    QCOMPARE(Control<QCheckBox>(&dialog, 1045)->text(), QStringLiteral("Use 64bit Object Id"));
    QCOMPARE(Control<QCheckBox>(&dialog, 1048)->text(), QStringLiteral("Invert Index Order"));
    QCOMPARE(Control<QPushButton>(&dialog, 1107)->text(), QStringLiteral("Browse"));
    QCOMPARE(dialog.minimumWidth(), 336);
    QCOMPARE(dialog.minimumHeight(), dialog.sizeHint().height());
    QCOMPARE(dialog.maximumHeight(), dialog.minimumHeight());
    auto* pack = Control<QComboBox>(&dialog, 1125);
    QCOMPARE(pack->count(), 5);
    // The packing code is the index in this list: 0x31 has 3 in its second hexadecimal digit, and
    // entry 3 is packing to 4 bytes.
    QCOMPARE(pack->currentText(), QStringLiteral("4 (Linux x86_64)"));
    QCOMPARE(pack->itemText(0), QStringLiteral("0 (Default - 8)"));
    QCOMPARE(pack->itemText(4), QStringLiteral("8 (Windows 64bit)"));
    QVERIFY(Control<QCheckBox>(&dialog, 1045)->isChecked());
    QVERIFY(!Control<QCheckBox>(&dialog, 1048)->isChecked());
    QCOMPARE(Control<QLineEdit>(&dialog, 1039)->text(), QStringLiteral("orders"));
    QCOMPARE(Control<QLineEdit>(&dialog, 1039)->selectedText(), QStringLiteral("orders")); // typing replaces it
    QCOMPARE(Control<QLineEdit>(&dialog, 1040)->text(), QStringLiteral("/idx/"));
    QCOMPARE(Control<QLineEdit>(&dialog, 1044)->text(), QStringLiteral("7"));
    QCOMPARE(Control<QLineEdit>(&dialog, 1047)->text(), QStringLiteral("3"));
    QCOMPARE(Control<QLineEdit>(&dialog, 1050)->text(), QStringLiteral("2"));

    // Refused inputs keep the dialog open and the schema as it was.
    const struct {
        const char* name;
        const char* indexOrder;
        const char* message;
    } refused[] = {
        {"", "2", "You must insert a table name"},
        {"../orders", "2", "A table name cannot contain '/', '\\' or control characters"},
        {"a\\b", "2", "A table name cannot contain '/', '\\' or control characters"},
        {"tab\there", "2", "A table name cannot contain '/', '\\' or control characters"},
        {"orders", "65536", "The index locking order must be between 0 and 65535"},
    };
    // Shown without a modal loop of its own, so the test can call accept and then see from its
    // visibility and result whether it was refused.
    dialog.show();
    for (const auto& c : refused) {
        // Each case has one wrong field and one valid one, so the message tells which check
        // refused it. 65536 is the first value beyond a 16-bit lock order.
        Control<QLineEdit>(&dialog, 1039)->setText(QString::fromLatin1(c.name));
        Control<QLineEdit>(&dialog, 1050)->setText(QString::fromLatin1(c.indexOrder));
        driver.Answer(QMessageBox::Ok);
        dialog.accept();
        QVERIFY(driver.Done());
        QCOMPARE(driver.texts.last(), QString::fromLatin1(c.message));
        QVERIFY(dialog.isVisible());
        // A result of 0 means that the dialog has not been accepted.
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(schema.indexLockOrder, 2);
        // The schema must keep the old name even for the case where only the lock order is wrong:
        // nothing is written until all fields are valid.
        QVERIFY(QString::fromUtf16(schema.tableName) == QStringLiteral("orders"));
    }
    // Identifiers and orders beyond their fields are refused with the range, typed as a user
    // does and confirmed with Return (99999999999 was stored as its low 32 bits, 1215752191).
    const struct {
        int control;
        const char* typed;
        const char* message;
    } outOfRange[] = {
        {1044, "99999999999", "The table ID must be between 0 and 4294967295"},
        {1047, "4294967296", "The table locking order must be between 0 and 4294967295"},
        {1050, "99999999999999999999999", "The index locking order must be between 0 and 65535"},
    };
    // Puts valid values back after the last refused case, so that each of the following cases
    // fails for its own field alone.
    Control<QLineEdit>(&dialog, 1039)->setText(QStringLiteral("orders"));
    Control<QLineEdit>(&dialog, 1050)->setText(QStringLiteral("2"));
    for (const auto& c : outOfRange) {
        auto* edit = Control<QLineEdit>(&dialog, c.control);
        // Remembered so that the field can be restored at the end of the round, otherwise the next
        // case would meet two wrong fields.
        const QString kept = edit->text();
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromLatin1(c.typed));
        // The field must take the whole number; cutting it off at some length would turn it into
        // another value that might pass the check.
        QCOMPARE(edit->text(), QString::fromLatin1(c.typed));
        driver.Answer(QMessageBox::Ok);
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(driver.Done());
        QCOMPARE(driver.texts.last(), QString::fromLatin1(c.message));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(schema.tableId, 7u);
        QCOMPARE(schema.tableLockOrder, 3u);
        QCOMPARE(schema.indexLockOrder, 2);
        edit->setText(kept);
    }
    // A table shown in a window keeps its ID.
    dialog.LockTableId();
    Control<QLineEdit>(&dialog, 1044)->setText(QStringLiteral("9"));
    Control<QLineEdit>(&dialog, 1039)->setText(QStringLiteral("sales"));
    Control<QLineEdit>(&dialog, 1040)->clear();
    Control<QLineEdit>(&dialog, 1047)->setText(QStringLiteral("5"));
    // The largest order allowed, next to the 65536 that was refused above.
    Control<QLineEdit>(&dialog, 1050)->setText(QStringLiteral("65535"));
    Control<QCheckBox>(&dialog, 1048)->setChecked(true);
    pack->setCurrentIndex(1);
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(schema.tableId, 7u);
    QVERIFY(QString::fromUtf16(schema.tableName) == QStringLiteral("sales"));
    QCOMPARE(schema.indexPath, nullptr); // an empty path: the database folder
    QCOMPARE(schema.tableLockOrder, 5u);
    QCOMPARE(schema.indexLockOrder, 65535);
    // Made up of 0x10 for packing entry 1, 0x02 for the inverted order and 0x01 for 64-bit IDs.
    // The old 0x30 and the unknown 0x100 are gone.
    QCOMPARE(schema.flags, 0x13u); // 64-bit IDs, inverted order, packing 1; the rest cleared
}

// Runs the dialog through the table list's command, so that the change goes to the engine and back
// into the list. The same command is then run with the table's window open, where the ID must be
// locked.
void EditorDatabaseTest::tablePropertiesCommand() {
    editorSettings.openFlags |= OPEN_LIST_DETAILS;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    QString folder = NewFolder();
    auto* document = OpenWindow(frame, folder + QStringLiteral("/stock.qsc"), true);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    uint32_t tableId = CreateNumbersTable(&database->database, u"items");
    QVERIFY(AddNumber(&database->database, tableId, 5) != 0);
    QCOMPARE(database->database.CommitTransaction(true), 0ULL);
    document->UpdateAllViews();
    CQRNEditorView* view = ViewOf(frame, document);
    SelectRow(view, 0);
    // A new lock order is written through the engine and shows in the list.
    driver.Then([](QWidget* dialog) {
        QVERIFY(!Control<QLineEdit>(dialog, 1044)->isReadOnly());
        // The lock order changes while the name and ID stay, so the row can be found again at the
        // same place.
        Control<QLineEdit>(dialog, 1047)->setText(QStringLiteral("41"));
        PressOk(dialog);
    });
    // Returns after the dialog has closed and its values are applied, so the list can be checked
    // straight away.
    view->OnCommand(ID_TABLE_PROPERTIES);
    QVERIFY(driver.Done());
    QCOMPARE(view->Model()->item(0, COLUMN_LOCK_ORDER)->text(), QStringLiteral("41"));
    // With the table open in a window its ID cannot be changed.
    CEditorTableDoc* table = database->OpenTable(tableId);
    QVERIFY(table != nullptr);
    SelectRow(view, 0);
    driver.Then([](QWidget* dialog) {
        QVERIFY(Control<QLineEdit>(dialog, 1044)->isReadOnly());
        // Closing the dialog without OK leaves the table as it is.
        dialog->close();
    });
    view->OnCommand(ID_TABLE_PROPERTIES);
    QVERIFY(driver.Done());
    CloseWindow(frame, table);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

int main(int argc, char** argv) {
    // Tested before anything of Qt is set up: the child needs no application object and no
    // temporary folder, and it must not run the tests itself.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return ChildMain(argc, argv);
    // Declared first and so destroyed last: the application and the test object are gone before
    // the folder with their files is removed.
    QTemporaryDir folder;
    workFolder = &folder;
    EditorTestApplication application(argc, argv, &folder, EditorFolders::Settings);
    EditorDatabaseTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "database_test.moc"

// The table list's Import command and the table window's Export command as the user runs them:
// every dialog comes up and is answered; the engine's failures come up as error boxes.
void EditorDatabaseTest::importAndExportThroughTheirCommands() {
    InstallTableExportAndImport();
    // Replaces the stub that init installed, because the Export command and the changed-object
    // marks are checked on the real document.
    documentKinds()[KIND_TABLE].create = [] { return std::unique_ptr<CEditorDocument>(new CQRNTableDoc()); };
    // A created database begins exclusive whatever the setting: the schema editor's Save is on.
    editorSettings.transactionMode = CQuarnix::SHARED;
    editorSettings.openFlags |= OPEN_LIST_DETAILS;
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    const QString folder = NewFolder();
    auto* document = OpenWindow(frame, folder + QStringLiteral("/io"), true);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    CQRNEditorView* view = ViewOf(frame, document);
    QVERIFY(view != nullptr);

    // Pending work before the import: an added object, marked in its open table's set.
    const uint32_t numbers = CreateNumbersTable(&database->database, u"numbers");
    QVERIFY(numbers != 0);
    const long long pendingId = AddNumber(&database->database, numbers, 1);
    QVERIFY(pendingId != 0);
    CEditorTableDoc* numbersDoc = database->OpenTable(numbers);
    QVERIFY(numbersDoc != nullptr);
    numbersDoc->AddChangedObjectId(pendingId);
    database->changed = true;
    document->UpdateAllViews();
    QVERIFY(view->IsCommandEnabled(ID_TABLE_IMPORT));

    // A committing import: the table is created, listed, opened and readable, and nothing is
    // pending any more (the commit took the earlier work too).
    const QString input = folder + QStringLiteral("/people.csv");
    // A tab-separated file with a header and two rows. One name is quoted and one is not; both
    // must arrive without quotes, as x and y.
    WriteFile(input, "id\tname\r\n7\t\"x\"\r\n8\ty\r\n");
    AnswerImport(driver, input);
    view->OnCommand(ID_TABLE_IMPORT);
    QVERIFY(driver.Done());
    QCOMPARE(driver.unexpected, 0);
    const int row = RowOf(view, QStringLiteral("people"));
    QVERIFY(row >= 0);
    const uint32_t people = view->TableIds()[row];
    EditorDatabase::TableEntry* entry = database->FindEntry(people);
    QVERIFY(entry != nullptr);
    // The engine assigns the signatures, so they cannot be written down in advance. They are read
    // here and used to build the text expected from the exports.
    unsigned short signatures[2] = {};
    for (auto [id, name, index] : {std::tuple{7ll, "x", 0}, std::tuple{8ll, "y", 1}}) {
        CQuarnix::Object object{};
        QCOMPARE(database->database.ReadObject(people, id, CQuarnix::NO_LOCK, &object), 0ull);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(object.variableData)), QByteArray(name));
        signatures[index] = object.signature;
    }
    QVERIFY(!database->changed);
    QVERIFY(!database->HasPendingChanges());
    // The mark in the other table's window must be cleared too, not just the database's own flag.
    QVERIFY(!numbersDoc->IsChangedObjectId(pendingId));
    QVERIFY(!document->AbortAction()->isEnabled());

    // Export through the table window's Table menu: XML by default, then text.
    auto* tableDoc = qobject_cast<CQRNTableDoc*>(entry->document);
    QVERIFY(tableDoc != nullptr);
    QAction* exportAction = nullptr;
    // Looks for the action in the first menu of each table frame, because two table windows are
    // open. Finding it there proves that the user can reach it.
    for (CQRNTableFrame* tableFrame : frame.findChildren<CQRNTableFrame*>())
        for (QAction* action : tableFrame->menuBar()->actions().value(0)->menu()->actions())
            if (action == tableDoc->ExportAction())
                exportAction = action;
    QVERIFY(exportAction != nullptr && exportAction->isEnabled());
    const QString xmlPath = folder + QStringLiteral("/people.xml");
    ThenDialog<CExportTableDlg>(driver, [xmlPath, &frame](CExportTableDlg* dialog) {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Export Table As"));
        QCOMPARE(dialog->parentWidget(), &frame);
        QCOMPARE(dialog->fileName->text(), xmlPath);
        dialog->ok->click();
    });
    exportAction->trigger();
    QVERIFY(driver.Done());
    // Formats a signature as the export does: four upper-case hexadecimal digits with leading
    // zeros, so 31 becomes 001F.
    auto hex = [](unsigned short value) { return QByteArray::number(value, 16).toUpper().rightJustified(4, '0'); };
    QCOMPARE(ReadFile(xmlPath), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<people>\r\n"
                                "\t<row>\r\n\t\t<objectID>7</objectID>\r\n\t\t<signature>0x" + hex(signatures[0]) +
                                    "</signature>\r\n\t\t<name>x</name>\r\n\t</row>\r\n"
                                    "\t<row>\r\n\t\t<objectID>8</objectID>\r\n\t\t<signature>0x" + hex(signatures[1]) +
                                    "</signature>\r\n\t\t<name>y</name>\r\n\t</row>\r\n</people>");
    const QString textPath = folder + QStringLiteral("/people.txt");
    ThenDialog<CExportTableDlg>(driver, [textPath](CExportTableDlg* dialog) {
        // Changing the format must also change the proposed file name from people.xml to
        // people.txt.
        dialog->textFormat->click();
        QCOMPARE(dialog->fileName->text(), textPath);
        dialog->ok->click();
    });
    exportAction->trigger();
    QVERIFY(driver.Done());
    QCOMPARE(ReadFile(textPath), "Object ID\tSignature\tname\r\n7\t0x" + hex(signatures[0]) + "\t\"x\"\r\n8\t0x" +
                                     hex(signatures[1]) + "\t\"y\"\r\n");
    QCOMPARE(driver.unexpected, 0);

    // The engine refuses a table name in use: its error box, no table, nothing pending.
    const int tables = view->Model()->rowCount();
    // The same file again: its base name proposes "people", which now exists. The four dialogs are
    // passed as before, and the error comes after the last one.
    AnswerImport(driver, input);
    driver.Answer(QMessageBox::Ok);
    view->OnCommand(ID_TABLE_IMPORT);
    QVERIFY(driver.Done());
    QVERIFY2(driver.texts.last().startsWith(QStringLiteral("Unable to Create Table.\n")), qPrintable(driver.texts.last()));
    QCOMPARE(view->Model()->rowCount(), tables);
    QVERIFY(!database->HasPendingChanges());

    // A line the engine refuses (an object ID in use): its error box; the table is listed and
    // opened with the rows before it uncommitted, and Commit and Abort stay available.
    const QString duplicates = folder + QStringLiteral("/twice.csv");
    // Two rows with the ID 9: the first is stored and the second is refused, which ends the import
    // of a delimited file.
    WriteFile(duplicates, "id\tname\r\n9\ta\r\n9\tb\r\n");
    AnswerImport(driver, duplicates);
    driver.Answer(QMessageBox::Ok);
    view->OnCommand(ID_TABLE_IMPORT);
    QVERIFY(driver.Done());
    QVERIFY2(driver.texts.last().startsWith(QStringLiteral("Unable to Add Object.\n")), qPrintable(driver.texts.last()));
    const int twiceRow = RowOf(view, QStringLiteral("twice"));
    QVERIFY(twiceRow >= 0);
    const uint32_t twice = view->TableIds()[twiceRow];
    EditorDatabase::TableEntry* twiceEntry = database->FindEntry(twice);
    QVERIFY(twiceEntry != nullptr);
    CQuarnix::Object object{};
    // The row before the failing one can be read although it is not committed, because this is the
    // engine object whose transaction holds it.
    QCOMPARE(database->database.ReadObject(twice, 9ll, CQuarnix::NO_LOCK, &object), 0ull);
    QVERIFY(database->changed);
    QVERIFY(document->AbortAction()->isEnabled());
    auto* twiceDoc = qobject_cast<CQRNTableDoc*>(twiceEntry->document);
    QVERIFY(twiceDoc != nullptr && twiceDoc->CommitAction()->isEnabled());
    // The window is closed before the abort, while the database window keeps the record and the
    // transaction alive.
    CloseWindow(frame, twiceDoc);
    database->AbortChanges();

    // XML goes on after a failing row (an object ID in use): each failing row shows its own box
    // as it happens, with the engine's text of that row's failure.  The import commits when its
    // last row was added - the earlier pending work goes with it and nothing is pending any more;
    // when the last row failed nothing is committed and the pending work stays marked.
    struct XmlCase {
        // Serves as the file name, the root element and the name of the table that the import
        // makes, so the three agree.
        const char* table;
        std::vector<int> ids;        // one row each, named a, b, c, ... in order
        std::vector<int> refusedIds; // the boxes, in order
        // The name stored with ID 6, from the first row that used it. For ids 5, 5, 6, 6 the rows
        // are named a, b, c, d: b and d are refused, so 6 belongs to c.
        const char* nameOf6;
        bool committed;
    };
    // In "dups" and "dupslast" the last row repeats an ID and is refused, so nothing is committed.
    // In "dupsfirst" the refused row is the second and the last one is added, so the import
    // commits.
    const XmlCase xmlCases[] = {
        {"dups", {5, 5, 6, 6}, {5, 6}, "c", false},
        {"dupsfirst", {5, 5, 6}, {5}, "c", true},
        {"dupslast", {5, 6, 6}, {6}, "b", false},
    };
    for (const XmlCase& c : xmlCases) {
        const QString table = QString::fromLatin1(c.table);
        // A fresh pending object for each case, since the end of the previous round cleared all
        // marks. Whether it is stored afterwards shows if the import committed.
        const long long pending = AddNumber(&database->database, numbers, 2);
        QVERIFY(pending != 0);
        numbersDoc->AddChangedObjectId(pending);
        database->changed = true;
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<" + table.toLatin1() + ">";
        for (size_t i = 0; i < c.ids.size(); ++i)
            xml += "<row><id>" + QByteArray::number(c.ids[i]) + "</id><name>" + char('a' + i) + "</name></row>";
        xml += "</" + table.toLatin1() + ">";
        const QString path = folder + QStringLiteral("/%1.xml").arg(table);
        WriteFile(path, xml);
        // The driver collects the texts of the whole test, so the boxes of this import are those
        // after this position.
        const qsizetype boxesBefore = driver.texts.size();
        AnswerImport(driver, path);
        // One OK for each refused row, queued after the import's own dialogs because the boxes
        // come while the rows are being added.
        for (size_t i = 0; i < c.refusedIds.size(); ++i)
            driver.Answer(QMessageBox::Ok);
        view->OnCommand(ID_TABLE_IMPORT);
        QVERIFY2(driver.Done(), c.table);
        const QStringList rowBoxes = driver.texts.mid(boxesBefore);
        QCOMPARE(rowBoxes.size(), qsizetype(c.refusedIds.size()));
        for (qsizetype i = 0; i < rowBoxes.size(); ++i) {
            QVERIFY2(rowBoxes[i].startsWith(QStringLiteral("Unable to Add Object.\n")), qPrintable(rowBoxes[i]));
            // The ID in the text must be the one of this row, so an error left over from an
            // earlier row would be noticed.
            QVERIFY2(rowBoxes[i].contains(QStringLiteral("ObjectID %1 already exists").arg(c.refusedIds[size_t(i)])),
                     qPrintable(rowBoxes[i]));
        }
        const int tableRow = RowOf(view, table);
        QVERIFY2(tableRow >= 0, c.table);
        const uint32_t tableId = view->TableIds()[tableRow];
        // Reads both IDs back and compares their names, so a refused row that had overwritten the
        // first one would show. It is used before the abort and, for a committed import, once more
        // after it.
        auto readBack = [&] {
            for (auto [id, name] : {std::pair{5ll, "a"}, std::pair{6ll, c.nameOf6}}) {
                CQuarnix::Object object{};
                QCOMPARE(database->database.ReadObject(tableId, id, CQuarnix::NO_LOCK, &object), 0ull);
                QCOMPARE(QByteArray(reinterpret_cast<const char*>(object.variableData)), QByteArray(name));
            }
        };
        readBack();
        // A failed check inside the lambda returns from the lambda alone, so the test has to look
        // for the failure and stop itself.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(database->changed, !c.committed);
        QCOMPARE(database->HasPendingChanges(), !c.committed);
        QCOMPARE(numbersDoc->IsChangedObjectId(pending), !c.committed);
        QCOMPARE(document->AbortAction()->isEnabled(), !c.committed);
        // Dropping what is pending keeps exactly what was committed.
        QCOMPARE(database->database.AbortTransaction(true), 0ull);
        database->changed = false;
        database->ClearChangedIds();
        CQuarnix::Object object{};
        if (c.committed) {
            readBack();
            QCOMPARE(database->database.ReadObject(numbers, pending, CQuarnix::NO_LOCK, &object), 0ull);
        } else {
            // Without a commit the abort takes the imported rows and the earlier pending object
            // alike.
            QVERIFY(database->database.ReadObject(tableId, 5ll, CQuarnix::NO_LOCK, &object) != 0);
            QVERIFY(database->database.ReadObject(numbers, pending, CQuarnix::NO_LOCK, &object) != 0);
        }
        EditorDatabase::TableEntry* tableEntry = database->FindEntry(tableId);
        QVERIFY(tableEntry != nullptr);
        // The import opened a window for its table. Closing it in each round leaves none to hold
        // the database once the list's window closes at the end.
        CloseWindow(frame, tableEntry->document);
    }
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// Cancelling any of the Import command's four dialogs ends it without a table or a message.
void EditorDatabaseTest::importCancelledAtAnyDialogMakesNoTable() {
    InstallTableExportAndImport();
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    const QString folder = NewFolder();
    auto* document = OpenWindow(frame, folder + QStringLiteral("/quiet"), true);
    QVERIFY(document != nullptr);
    CQRNEditorView* view = ViewOf(frame, document);
    QVERIFY(view != nullptr);
    const QString input = folder + QStringLiteral("/rows.csv");
    WriteFile(input, "id\tname\r\n1\ta\r\n");
    // Stops at the file dialog, the options, the schema editor and the table properties in turn.
    // All rounds use the same database and file, so something left behind by one round would also
    // show in the next.
    for (int cancelAt = 0; cancelAt < 4; ++cancelAt) {
        AnswerImport(driver, input, cancelAt);
        view->OnCommand(ID_TABLE_IMPORT);
        QVERIFY2(driver.Done(), qPrintable(QString::number(cancelAt)));
        QCOMPARE(view->Model()->rowCount(), 0);
        QVERIFY(!document->Database()->HasPendingChanges());
        // No table was even opened for a moment and left in the list of open tables.
        QVERIFY(document->Database()->tables == nullptr);
        // The table file would be named after the proposed table name, rows, which comes from
        // rows.csv.
        QVERIFY(!QFile::exists(folder + QStringLiteral("/rows.qst")));
    }
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}

// In both rows the setting is the opposite of the mode the database began with, so a command that
// follows the wrong one of the two fails the test.
void EditorDatabaseTest::schemaCommandsFollowTheModeTheDatabaseBegan_data() {
    QTest::addColumn<int>("began");
    QTest::addColumn<int>("setting");
    QTest::newRow("began exclusive, setting shared") << int(CQuarnix::EXCLUSIVE) << int(CQuarnix::SHARED);
    QTest::newRow("began shared, setting exclusive") << int(CQuarnix::SHARED) << int(CQuarnix::EXCLUSIVE);
}

// The schema editor's Save, the index pane's editing commands and Create Table follow the mode
// the database's transaction began with, not the transaction-mode setting changed since.
void EditorDatabaseTest::schemaCommandsFollowTheModeTheDatabaseBegan() {
    QFETCH(int, began);
    QFETCH(int, setting);
    const bool exclusive = began == CQuarnix::EXCLUSIVE;
    RegisterSchemaWindows();
    documentKinds()[KIND_TABLE].create = [] { return std::unique_ptr<CEditorDocument>(new CQRNTableDoc()); };
    Fixture made = CreateDatabaseWithObject();
    QVERIFY(!made.path.isEmpty());
    // Decides the mode, because opening the database begins its transaction with this setting. The
    // change to the other value must come after the window is open.
    editorSettings.transactionMode = static_cast<uint32_t>(began);
    ModalDriver driver; // outlives the frame: answers what closing it asks
    CMainFrame frame;
    auto* document = OpenWindow(frame, made.path);
    QVERIFY(document != nullptr);
    EditorDatabase* database = document->Database();
    QCOMPARE(int(database->transactionMode), began);
    editorSettings.transactionMode = static_cast<uint32_t>(setting);
    // Checks the button's text as well, so that another button in first place cannot pass for an
    // enabled Save.
    auto saveEnabled = [](CSchemaDlg* dialog) {
        auto* save = qobject_cast<QPushButton*>(dialog->Buttons()->buttons().value(0));
        return save != nullptr && save->text() == QStringLiteral("Save") && save->isEnabled();
    };

    // The table window's Table Schema command and its index pane.
    auto* tableDoc = qobject_cast<CQRNTableDoc*>(database->OpenTable(made.tableId));
    QVERIFY(tableDoc != nullptr);
    // Starts as the opposite of what is expected, so the comparison fails if the step never gets
    // to set it.
    bool saved = !exclusive;
    // The step looks at the button and leaves the dialog open; ThenDialog then rejects it, so the
    // schema is not changed.
    ThenDialog<CSchemaDlg>(driver, [&](CSchemaDlg* dialog) { saved = saveEnabled(dialog); });
    tableDoc->SchemaAction()->trigger();
    QVERIFY(driver.Done());
    QCOMPARE(saved, exclusive);
    CIndexToolBar* pane = nullptr;
    // Searches for the pane that belongs to this table's frame. A frame without an index pane is
    // skipped, and the check below fails if none is found.
    for (CQRNTableFrame* tableFrame : frame.findChildren<CQRNTableFrame*>())
        if (tableFrame->Document() == tableDoc && tableFrame->IndexPane() != nullptr)
            pane = qobject_cast<CIndexToolBar*>(tableFrame->IndexPane()->widget());
    QVERIFY(pane != nullptr);
    QCOMPARE(pane->CommandEnabled(ID_ADD_INDEX), exclusive);

    // The table list's Create Table command (only reachable in an exclusive transaction).
    CQRNEditorView* view = ViewOf(frame, document);
    QVERIFY(view != nullptr);
    QCOMPARE(view->IsCommandEnabled(ID_TABLE_CREATE), exclusive);
    if (exclusive) {
        // Cleared again because the first part left it true in exclusive mode, and a step that did
        // not run would go unnoticed.
        saved = false;
        ThenDialog<CSchemaDlg>(driver, [&](CSchemaDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Creating New Table Schema"));
            saved = saveEnabled(dialog);
        });
        view->OnCommand(ID_TABLE_CREATE);
        QVERIFY(driver.Done());
        QVERIFY(saved);
    }
    // The table window goes first, then the database window, which ends the record that cleanup
    // checks for. Nothing was changed, so neither close asks a question.
    CloseWindow(frame, tableDoc);
    CloseWindow(frame, document);
    QCOMPARE(driver.unexpected, 0);
}
