// qrneditor_screenshots: drives the editor through its main workflow on the sample database
// and saves a picture of each step as PNG, for a person to look at (scripts/screenshots.sh runs
// it under Xvfb).
//
//   qrneditor_screenshots <sample.qsc> <editor program folder> <output folder>
//
// The steps, as a user takes them: the database window; the table "notes" opened; a cell
// edited (the window's title carries the modified mark); the index pane; File > Wendal Query
// from the table window (the template reads the first object's fields); the query run with
// its result; Window > Windows...; View > Editor Options; then File > Transaction Mode >
// Exclusive and a second database opened (made by this program in a temporary folder, with the
// table "birthdays" {UINT32 number, DATE born}), into which Table > Import... brings a UTF-8
// comma-separated file (byte-order mark, "Zoë Müller") through the file dialog, the options box
// (pictured), the schema editor and the table properties, ending with the new table's window;
// then a date typed key by key into the DATE cell of "birthdays" as the grid shows dates, then
// Tab (pictured while typed and after); last a number too large for the UINT32 cell typed over
// its value, refused at Tab with a message naming the field's range (the screen pictured with
// the message), Escape, and the old value still shown (pictured).  The edits are aborted at the end, so the sample stays
// as it was.  The sample is opened in shared mode, so that the query's own transaction can
// begin beside the editor's; the import's schema editor saves only in an exclusive transaction.
#include "editor/app/databasedoc.h"
#include "editor/app/documents.h"
#include "editor/app/editorapp.h"
#include "editor/app/editordatabase.h"
#include "editor/app/exportdlg.h"
#include "editor/app/importdlg.h"
#include "editor/app/mainframe.h"
#include "editor/app/objectgridview.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptframe.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editor/core/settings.h"
#include "editor/core/typeddate.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstring>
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

// The whole screen (a message box with the window behind it).
bool ShotOfScreen(const char* name) {
    Settle(300);
    const QString file = QDir(outputFolder).filePath(QStringLiteral("%1-%2.png").arg(++shotNumber, 2, 10, QLatin1Char('0')).arg(QString::fromLatin1(name)));
    QScreen* screen = QGuiApplication::primaryScreen();
    const bool saved = screen != nullptr && screen->grabWindow(0).save(file, "PNG");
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

// A key pressed and released on a widget, as the keyboard delivers it.
void Press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
    Settle(30);
}

// Types a text key by key (digits, ASCII letters and punctuation).
void Type(QWidget* widget, const QString& text) {
    for (const QChar c : text)
        Press(widget, c.isDigit() ? Qt::Key_0 + c.digitValue() : c.toUpper().unicode(), Qt::NoModifier, QString(c));
}

// The second database: <folder>/import.qsc with the table "birthdays" {UINT32 number, DATE born}
// holding one object (number 1, born on the first day a date holds); its path, empty on failure.
QString CreateBirthdays(const QString& folder, unsigned* tableId) {
    const std::u16string path = (folder + QStringLiteral("/import.qsc")).toStdU16String();
    CQuarnix engine;
    CQuarnix::SchemaField fields[2] = {};
    fields[0].type = CQuarnix::UINT32;
    fields[0].name = u"number";
    fields[1].type = CQuarnix::DATE;
    fields[1].name = u"born";
    CQuarnix::Schema schema{};
    schema.tableName = u"birthdays";
    schema.fieldTotal = 2;
    schema.fields = fields;
    CQuarnix::Object o{};
    const uint32_t number = 1;
    if (engine.CreateDatabase(path.c_str()) != 0 || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 10000) != 0 ||
        engine.CreateTable(&schema, tableId) != 0 || engine.NewObject(*tableId, &o, 0) != 0)
        return {};
    std::memcpy(o.data, &number, 4);
    if (engine.AddObject(*tableId, &o, 0) != 0 || engine.CommitTransaction(true) != 0 ||
        engine.EndTransaction() != 0 || engine.CloseDatabase() != 0)
        return {};
    return QString::fromStdU16String(path);
}

// Answers the Import command's dialogs as a user does, each as it comes up: the file dialog
// takes the file, the options box a comma as the delimiter (its picture is taken), the schema
// editor's proposal is saved and the table properties taken as proposed.  A message box (a
// failure) is printed and closed.
class ImportAnswers : public QObject {
public:
    explicit ImportAnswers(const QString& path) : path_(path) { startTimer(100); }
    int failures = 0;

protected:
    void timerEvent(QTimerEvent*) override {
        QWidget* modal = QApplication::activeModalWidget();
        if (busy_ || modal == nullptr || modal == answered_) return;
        busy_ = true;
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            // Typed and confirmed again at each tick while the dialog stays up: on a loaded
            // machine the first Return can come before the dialog has taken the name in.
            if (++fileTries_ > 100) {
                std::fprintf(stderr, "import: the file dialog did not take %s\n", path_.toLocal8Bit().constData());
                ++failures;
                answered_ = modal;
                files->reject();
            } else {
                // The name typed into the dialog's name box, as a user types it.
                auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (name != nullptr) {
                    name->setFocus();
                    name->selectAll();
                    Type(name, path_);
                    Settle(200);
                    Press(name, Qt::Key_Return);
                } else {
                    files->selectFile(path_);
                    Settle(200);
                    Press(files, Qt::Key_Return);
                }
            }
            busy_ = false;
            return;
        }
        answered_ = modal;
        if (auto* options = qobject_cast<CExportTableDlg*>(modal)) {
            if (options->tabDelimited->isChecked()) options->tabDelimited->click();
            options->delimiter->setFocus();
            options->delimiter->selectAll();
            Type(options->delimiter, QStringLiteral(","));
            failures += !Shot(options, "import-options");
            options->ok->click();
        } else if (auto* schema = qobject_cast<CSchemaDlg*>(modal)) {
            Settle(200);
            auto* save = qobject_cast<QPushButton*>(schema->Buttons()->buttons().value(0));
            if (save != nullptr && save->isEnabled()) {
                save->click();
            } else {
                std::fprintf(stderr, "import: the schema editor's Save is not available\n");
                ++failures;
                schema->reject();
            }
        } else if (auto* properties = qobject_cast<CTablePropertiesDlg*>(modal)) {
            Settle(200);
            properties->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            std::fprintf(stderr, "import: %s\n", box->text().toLocal8Bit().constData());
            ++failures;
            box->accept();
        }
        busy_ = false;
    }

private:
    QString path_;
    // Guarded: a dialog made after the answered one was deleted may take its address.
    QPointer<QWidget> answered_;
    int fileTries_ = 0;
    bool busy_ = false;
};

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

    // A UTF-8 file another program wrote, imported into a second database opened exclusive.
    QTemporaryDir importFolder;
    unsigned birthdays = 0;
    const QString second = CreateBirthdays(importFolder.path(), &birthdays);
    if (second.isEmpty()) return 1;
    const QString csv = importFolder.filePath(QStringLiteral("people.csv"));
    QFile csvFile(csv);
    if (!csvFile.open(QIODevice::WriteOnly) ||
        csvFile.write(QString::fromUtf16(u"\uFEFFName,Town\r\nZo\u00EB M\u00FCller,Z\u00FCrich\r\n"
                                         u"\"\u00C5sa \u00D6berg\",\"Malm\u00F6, Sk\u00E5ne\"\r\n")
                          .toUtf8()) < 0)
        return 1;
    csvFile.close();
    frame->Command(ID_TRANSACTION_EXCLUSIVE)->trigger();
    auto* imports = qobject_cast<CQRNEditorDoc*>(editor.OpenDocumentFile(second));
    if (imports == nullptr) return 1;
    auto* list = qobject_cast<CQRNEditorView*>(frame->MdiArea()->activeSubWindow()->widget());
    if (list == nullptr) return 1;
    {
        ImportAnswers answers(csv);
        list->Command(ID_TABLE_IMPORT)->trigger();
        failures += answers.failures;
    }
    auto* imported = qobject_cast<CQRNTableFrame*>(frame->MdiArea()->activeSubWindow()->widget());
    if (imported == nullptr) return 1;
    imported->Grid()->resizeColumnsToContents();
    failures += !Shot(frame, "csv-imported");

    // A date typed into the DATE cell as the grid shows dates, then Tab.
    if (imports->Database()->OpenTable(birthdays) == nullptr) return 1;
    auto* dates = qobject_cast<CQRNTableFrame*>(frame->MdiArea()->activeSubWindow()->widget());
    if (dates == nullptr) return 1;
    CQRNTableView* dateGrid = dates->Grid();
    const QModelIndex born = dateGrid->model()->index(0, 3);
    dateGrid->setFocus();
    dateGrid->setCurrentIndex(born);
    Press(dateGrid, Qt::Key_F2);
    QWidget* dateEditor = dateGrid->indexWidget(born);
    if (dateEditor == nullptr) return 1;
    SYSTEMTIME day{};
    day.wYear = 1999;
    day.wMonth = 12;
    day.wDay = 31;
    const QString typed = QString::fromStdU16String(TypedDateText(day, false));
    Press(dateEditor, Qt::Key_A, Qt::ControlModifier);
    Press(dateEditor, Qt::Key_Delete);
    Type(dateEditor, typed);
    failures += !Shot(frame, "date-typing");
    Press(dateEditor, Qt::Key_Tab);
    Settle(200);
    if (dateGrid->model()->data(born).toString() != typed) {
        std::fprintf(stderr, "typed %s, the cell shows %s\n", typed.toLocal8Bit().constData(),
                     dateGrid->model()->data(born).toString().toLocal8Bit().constData());
        ++failures;
    }
    failures += !Shot(frame, "date-stored");

    // A number too large for the UINT32 cell, typed over its value (F2 opens it selected), then
    // Tab: refused with a message naming the field's range; Escape leaves the old value.
    const QModelIndex numberCell = dateGrid->model()->index(0, 2);
    const QString kept = dateGrid->model()->data(numberCell).toString();
    dateGrid->setFocus();
    dateGrid->setCurrentIndex(numberCell);
    Press(dateGrid, Qt::Key_F2);
    QWidget* numberEditor = dateGrid->indexWidget(numberCell);
    if (numberEditor == nullptr) return 1;
    Type(numberEditor, QStringLiteral("99999999999"));
    QString refusal;
    QTimer::singleShot(500, [&refusal, &failures] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            refusal = box->text();
            failures += !ShotOfScreen("number-refused");
            box->accept();
        }
    });
    Press(numberEditor, Qt::Key_Tab);
    if (!refusal.contains(QStringLiteral("from 0 to 4294967295")) || !refusal.contains(QStringLiteral("99999999999"))) {
        std::fprintf(stderr, "no refusal of the number: \"%s\"\n", refusal.toLocal8Bit().constData());
        ++failures;
    }
    if (dateGrid->indexWidget(numberCell) == numberEditor) Press(numberEditor, Qt::Key_Escape);
    Settle(200);
    if (dateGrid->model()->data(numberCell).toString() != kept) {
        std::fprintf(stderr, "the number cell shows %s, not %s\n",
                     dateGrid->model()->data(numberCell).toString().toLocal8Bit().constData(), kept.toLocal8Bit().constData());
        ++failures;
    }
    failures += !Shot(frame, "number-kept");

    if (imports->Database() != nullptr) imports->Database()->AbortChanges();
    query->Document()->SetModified(false);
    frame->close();
    Settle(200);
    return failures == 0 ? 0 : 1;
}
