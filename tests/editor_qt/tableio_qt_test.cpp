// Qt Test of the table export dialog and the import flow (offscreen): the dialog's names,
// options and export, its import-options mode, and the Import command's run over a real
// database: the new table is created, loaded, committed and opened; a failing line leaves the
// rows uncommitted, marks the database changed and still opens the table.  The schema editor
// in import mode edits the proposed fields (object-ID column, a changed type) or cancels.
#include "editor/app/exportdlg.h"
#include "editor/app/importdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/core/settings.h"
#include "quarnix.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so the checks compare
// the result with text that is not empty: a missing file then fails them as well.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates, so writing to a path again replaces its content. QVERIFY returns from this
// function alone: the failure is recorded, but the calling test goes on to its next step.
void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Acts on the next modal dialog of type T, from inside its event loop (the caller opens it
// right after), and closes it if the act left it open (a failed check returns early).
template <class T> void WhenShown(std::function<void(T*)> act) {
    // The timer belongs to qApp because it must outlive this call: it first fires once the caller
    // has opened its dialog and that dialog's event loop runs. A dialog of another type, or none,
    // leaves it running, so it waits until a T is the active modal widget.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        // Stopped before act runs: act may open or wait for another dialog in a nested event loop,
        // where a running timer would fire again and act a second time. The timer is deleted
        // later, not here, because this lambda is being called from its own signal.
        timer->stop();
        timer->deleteLater();
        act(dialog);
        if (dialog->isVisible()) dialog->reject();
    });
    timer->start(0);
}

} // namespace

// Qt Test runs init before and cleanup after every test slot, so each test gets a new folder and a
// new database whose table "t" has an INT32 "n", an ASTR "s" and three rows. The transaction begun
// in init is ended in cleanup, so the tests work inside it. Dialog and import errors are collected
// in errors_, which the tests compare with the expected texts.
class TableIoTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        editorSettings.timeFlags = 0;
        folderOwner_ = std::make_unique<QTemporaryDir>();
        QVERIFY(folderOwner_->isValid());
        const std::u16string control = (folder_.path() + QStringLiteral("/t.qsc")).toStdU16String();
        QCOMPARE(engine_.CreateDatabase(control.c_str()), 0ull);
        QCOMPARE(engine_.BeginTransaction(CQuarnix::EXCLUSIVE, 10000), 0ull);
        // The braces zero the members not set below, the field lengths among them. The schema just
        // points at this array and at the literals, so the array has to live until CreateTable has
        // returned.
        CQuarnix::SchemaField fields[2] = {};
        fields[0].type = CQuarnix::INT32;
        fields[0].name = u"n";
        fields[1].type = CQuarnix::ASTR;
        fields[1].name = u"s";
        CQuarnix::Schema schema{};
        schema.tableName = u"t";
        schema.fieldTotal = 2;
        schema.nestedFieldTotal = 2;
        schema.fields = fields;
        QCOMPARE(engine_.CreateTable(&schema, &tableId_), 0ull);
        // Row i holds n = i in the first four bytes of its fixed data and "abc" as its variable
        // data. The length 4 counts the three letters and the terminating zero.
        for (int i = 1; i <= 3; ++i) {
            CQuarnix::Object o{};
            QCOMPARE(engine_.NewObject(tableId_, &o, 0), 0ull);
            QCOMPARE(engine_.PutVariableValues(tableId_, "abc", 4, 0, 1, &o), 0ull);
            std::memcpy(o.data, &i, 4);
            QCOMPARE(engine_.AddObject(tableId_, &o, 0), 0ull);
        }
        QCOMPARE(engine_.CommitTransaction(true), 0ull);
        // The schema is fetched in two calls: with a null buffer the engine only reports the size,
        // then the second call fills a buffer of that size plus 16 spare bytes. The tests read
        // schema_ through a cast pointer, so it must not be resized while one of them uses it.
        unsigned size = 0;
        QCOMPARE(engine_.GetTableSchema(tableId_, nullptr, &size), 0ull);
        schema_.assign(size + 16, 0);
        QCOMPARE(engine_.GetTableSchema(tableId_, reinterpret_cast<CQuarnix::Schema*>(schema_.data()), &size), 0ull);
        // showError is a static member shared by the dialogs. Sending its texts to errors_ lets a
        // test count and compare them without answering a box.
        CExportTableDlg::showError = [this](QWidget*, const QString& text) { errors_ << text; };
    }
    // The order matters: the transaction ends before its database is closed, and the folder goes
    // last because the engine has its files in it until then. init does not empty errors_, so it
    // is done here, or one test's messages would count in the next.
    void cleanup() {
        engine_.EndTransaction();
        engine_.CloseDatabase();
        errors_.clear();
        folderOwner_.reset();
    }

    void exportDialogNamesOptionsAndExport() {
        CExportTableDlg::Source source{&engine_, tableId_, reinterpret_cast<const CQuarnix::Schema*>(schema_.data()),
                                       folder_.path()};
        CExportTableDlg dialog(nullptr, source);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Export Table As"));
        QCOMPARE(dialog.fileName->text(), folder_.path() + QStringLiteral("/t.xml"));
        QVERIFY(!dialog.textFormat->isChecked());
        QVERIFY(!dialog.tabDelimited->isEnabled() && !dialog.delimiter->isEnabled());
        // click() goes through the same signals as a user's click. Choosing text turns the name
        // t.xml into t.txt and enables the tab box, which starts ticked; the delimiter field stays
        // disabled until that box is unticked.
        dialog.textFormat->click();
        QCOMPARE(dialog.fileName->text(), folder_.path() + QStringLiteral("/t.txt"));
        QVERIFY(dialog.tabDelimited->isEnabled() && dialog.tabDelimited->isChecked());
        QVERIFY(!dialog.delimiter->isEnabled());
        dialog.tabDelimited->click();
        QVERIFY(dialog.delimiter->isEnabled());
        dialog.delimiter->setText(QStringLiteral(";"));
        dialog.includeHeaders->setChecked(false);
        dialog.ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.Result().objects, uint64_t{3});
        const QByteArray text = ReadAll(folder_.path() + QStringLiteral("/t.txt"));
        // Without headers the file starts with the first row: object ID 1, then the signature in
        // hex. The last row ends with n = 3 and the quoted string. The signature is not known
        // beforehand, so just the start and the end are compared.
        QVERIFY2(text.startsWith("1;0x") && text.endsWith(";3;\"abc\"\r\n"), text.constData());
        QVERIFY(errors_.isEmpty());

        // A typed name whose file exists is replaced only after the question.
        int asked = 0;
        // The first question is answered no and the second yes: asked becomes 1 and 1 > 1 is
        // false, then 2 > 1 is true. The same dialog can therefore be refused once, with the file
        // still holding "previous", and then export on the next click of OK.
        CExportTableDlg::confirmReplace = [&asked](QWidget*, const QString&) { return ++asked > 1; };
        Write(folder_.path() + QStringLiteral("/t.txt"), "previous");
        CExportTableDlg again(nullptr, source);
        again.textFormat->click();
        again.ok->click();
        QCOMPARE(asked, 1);
        QCOMPARE(ReadAll(folder_.path() + QStringLiteral("/t.txt")), QByteArray("previous"));
        again.ok->click();
        QCOMPARE(asked, 2);
        // This dialog kept the proposed text options, so the file has tabs between its columns and
        // a header line. The object ID and the signature come ahead of the table's own fields n
        // and s.
        QVERIFY(ReadAll(folder_.path() + QStringLiteral("/t.txt")).startsWith("Object ID\tSignature\tn\ts\r\n"));

        // A file that cannot be created: the two boxes, and the dialog closes.
        CExportTableDlg failing(nullptr, source);
        // The folder "missing" was never made, so the file cannot be created. The dialog still
        // ends as Accepted: that result tells that the dialog is finished, not that a file was
        // written.
        failing.fileName->setText(folder_.path() + QStringLiteral("/missing/x"));
        failing.ok->click();
        QCOMPARE(errors_.size(), 2);
        QVERIFY(errors_[0].startsWith(QStringLiteral("Unable to open file ") + folder_.path()));
        QVERIFY(errors_[1].size() > errors_[0].size());
        QCOMPARE(failing.result(), int(QDialog::Accepted));
    }

    // Cancel is the dialog's default button: Return in the name field closes the dialog and
    // writes nothing; OK exports only when it is pressed itself (Space on the focused button).
    void exportDialogReturnCancelsAndSpaceOnOkExports() {
        CExportTableDlg::Source source{&engine_, tableId_, reinterpret_cast<const CQuarnix::Schema*>(schema_.data()),
                                       folder_.path()};
        const QString path = folder_.path() + QStringLiteral("/t.xml");
        CExportTableDlg dialog(nullptr, source);
        QVERIFY(dialog.cancel->isDefault() && !dialog.ok->isDefault());
        dialog.show();
        // The dialog is shown without exec(), so the test keeps control and sends the keys itself.
        // It waits for the window first, because focus and the default button's handling of Return
        // need a window that is really shown.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.fileName->setFocus();
        QTest::keyClick(dialog.fileName, Qt::Key_Return);
        // Rejected is 0, which is also the result of a dialog that was never closed. The check
        // that it is no longer visible is what shows that Return closed it.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QVERIFY(!QFile::exists(path));

        CExportTableDlg again(nullptr, source);
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        again.ok->setFocus();
        QTest::keyClick(again.ok, Qt::Key_Space);
        QCOMPARE(again.result(), int(QDialog::Accepted));
        QCOMPARE(again.Result().objects, uint64_t{3});
        QVERIFY(ReadAll(path).startsWith("<?xml"));
        QVERIFY(errors_.isEmpty());
    }

    void importOptionsMode() {
        // This constructor takes the path of a file to import and no table. The name and the
        // format are settled by that file, so their controls are locked and the text options alone
        // can be changed.
        CExportTableDlg dialog(nullptr, QStringLiteral("/data/in.csv"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Importing Text Table"));
        QVERIFY(!dialog.fileName->isEnabled() && !dialog.browse->isEnabled());
        QVERIFY(dialog.textFormat->isChecked() && !dialog.textFormat->isEnabled());
        QVERIFY(dialog.tabDelimited->isEnabled() && !dialog.delimiter->isEnabled());
        QCOMPARE(dialog.Flags(), 3u);
        dialog.tabDelimited->click();
        // The delimiter may have several characters, but it is kept as one byte for each. The two
        // colons stay, U+00E9 becomes the byte E9, and U+4E2D, which does not fit a byte, is left
        // out, so four characters give three bytes.
        dialog.delimiter->setText(QString::fromUtf16(u"::\u00e9\u4e2d"));
        dialog.quoteStrings->setChecked(false);
        dialog.ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.TabDelimited());
        QCOMPARE(dialog.Delimiter(), std::string("::\xE9"));
        // Flags() was 3 with everything ticked. Unticking the quotes takes away 2 and leaves 1.
        QCOMPARE(dialog.Flags(), 1u);
    }

    void importCreatesCommitsAndOpensTheTable() {
        const QString path = folder_.path() + QStringLiteral("/in.txt");
        // The name in row 7 has a tab inside its quotes. It must arrive as one value, so the
        // variable data read back below is x, tab, y without the quotes. The textOptions hook
        // returns true and changes nothing, so the proposed options are the ones in use.
        Write(path, "id\tname\r\n7\t\"x\ty\"\r\n8\tz\r\n");
        unsigned opened = 0;
        bool changed = false;
        TableImportHooks hooks;
        hooks.chooseFile = [&](QWidget*) { return path; };
        hooks.textOptions = [](QWidget*, const QString&, TextImportOptions*) { return true; };
        // Marking "id" as the object ID gives the rows the IDs 7 and 8 from the file. It also
        // leaves "name" as the one field of the new table, so its text stands at the start of the
        // variable data.
        hooks.editFields = [](QWidget*, std::vector<ImportField>* fields) {
            (*fields)[0].objectId = true;
            return true;
        };
        hooks.editTable = [](QWidget*, ImportTable* table) {
            table->tableName = u"imported";
            return true;
        };
        hooks.openTable = [&](unsigned id) { opened = id; };
        hooks.markChanged = [&] { changed = true; };
        hooks.showError = [this](QWidget*, const QString& text) { errors_ << text; };
        QVERIFY(RunTableImport(nullptr, &engine_, hooks));
        QVERIFY(opened != 0);
        QVERIFY(!changed);
        CQuarnix::Object o{};
        QCOMPARE(engine_.ReadObject(opened, 7ll, &o), 0ull);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(o.variableData)), QByteArray("x\ty"));

        // A line that fails: the table is opened, its rows stay pending, the database is
        // marked changed and the reason shown.
        Write(path, "a\tbox\r\n1\t(1,2) (3,4)\r\n");
        // Type and length are set together, since the length proposed for the text column would
        // not suit a RECT of four 4-byte numbers. The hooks that are not replaced here keep
        // working on the same path, which now holds the new content.
        hooks.editFields = [](QWidget*, std::vector<ImportField>* fields) {
            (*fields)[1].type = CQuarnix::RECT;
            (*fields)[1].length = 16;
            return true;
        };
        hooks.editTable = [](QWidget*, ImportTable* table) {
            table->tableName = u"failing";
            return true;
        };
        // opened still holds the ID from the first import. It is set back to 0 so that the check
        // below can only pass if this run opened its table, even though the run returns false.
        opened = 0;
        QVERIFY(!RunTableImport(nullptr, &engine_, hooks));
        QVERIFY(opened != 0);
        QVERIFY(changed);
        QCOMPARE(errors_, QStringList{QStringLiteral("Unable to edit type in this record")});

        // An XML file whose root holds no rows.
        const QString xml = folder_.path() + QStringLiteral("/flat.xml");
        // The root's child "a" holds text and no elements, so it is not taken as a row, and the
        // import ends with one error. Just the beginning of the message is compared, because an
        // error code follows it.
        Write(xml, "<t><a>1</a></t>");
        hooks.chooseFile = [&](QWidget*) { return xml; };
        errors_.clear();
        QVERIFY(!RunTableImport(nullptr, &engine_, hooks));
        QCOMPARE(errors_.size(), 1);
        QVERIFY(errors_[0].startsWith(QStringLiteral("No Table found within xml file.\nError code = ")));
    }

    // A comma-separated UTF-8 file as a spreadsheet writes it, imported as a user does: the file
    // dialog offers .csv files, the options box proposes the comma, the schema editor's proposal is
    // saved; the names arrive whole (one byte per character in ASTR), "" is one quote; a name
    // with a character beyond U+00FF is refused with a text naming it.
    void importUtf8CommaSeparatedFile() {
        const QString path = folder_.path() + QStringLiteral("/people.csv");
        // The first three bytes are the UTF-8 byte order mark, which must not become part of the
        // first field's name; the check for "Name" in the schema editor depends on that. In the
        // second value the outer quotes enclose it and each pair of quotes inside stands for one.
        Write(path, "\xEF\xBB\xBFName,Note\r\n\"Zo\xC3\xAB M\xC3\xBCller\",\"a \"\"b\"\"\"\r\n");
        unsigned opened = 0;
        TableImportHooks hooks;
        // The real schema editor is used here. chooseFile and textOptions are not set at all, so
        // the import opens its own file dialog and options box, which driveDialogs answers.
        hooks.editFields = [](QWidget* owner, std::vector<ImportField>* fields) {
            return EditImportFields(owner, fields, CQuarnix::EXCLUSIVE);
        };
        int imports = 0;
        // The function imports twice into one database, so the tables are named people0 and
        // people1. The counter is added to the character '0', which works up to 9.
        hooks.editTable = [&imports](QWidget*, ImportTable* table) {
            table->tableName = u"people" + std::u16string(1, static_cast<char16_t>(u'0' + imports++));
            return true;
        };
        hooks.openTable = [&](unsigned id) { opened = id; };
        hooks.showError = [this](QWidget*, const QString& text) { errors_ << text; };
        auto driveDialogs = [&path] {
            // The dialogs open one after the other, so each act ends by arming the act for the
            // next dialog. The match on the type lets the new timer wait while the dialog that was
            // just accepted is still closing. All of it must be armed again before a second
            // import.
            WhenShown<QFileDialog>([&path](QFileDialog* dialog) {
                QVERIFY2(dialog->nameFilters().join(u'|').contains(QStringLiteral("*.csv")),
                         qPrintable(dialog->nameFilters().join(u'|')));
                dialog->selectFile(path);
                // accept() is protected in QFileDialog but public in QDialog, hence the cast. The
                // call is virtual, so QFileDialog's own version still runs.
                static_cast<QDialog*>(dialog)->accept(); // as Open does
                WhenShown<CExportTableDlg>([](CExportTableDlg* options) {
                    // The box proposes the comma that the file's first line uses.
                    QVERIFY(!options->tabDelimited->isChecked());
                    QVERIFY(options->delimiter->isEnabled());
                    QCOMPARE(options->delimiter->text(), QStringLiteral(","));
                    QTest::mouseClick(options->ok, Qt::LeftButton);
                    WhenShown<CSchemaDlg>([](CSchemaDlg* schema) {
                        QCOMPARE(schema->List()->topLevelItem(0)->text(0), QStringLiteral("Name"));
                        schema->accept();
                    });
                });
            });
        };
        driveDialogs();
        QVERIFY(RunTableImport(nullptr, &engine_, hooks));
        QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(u'|')));
        QVERIFY(opened != 0);
        CQuarnix::Object o{};
        QCOMPARE(engine_.ReadObject(opened, 1ll, &o), 0ull);
        // The two ASTR values follow each other in the variable data, each ended by a zero byte.
        // The first has 10 characters and therefore 10 bytes, so strlen + 1 leads 11 bytes on to
        // the second value.
        const char* name = reinterpret_cast<const char*>(o.variableData);
        QCOMPARE(QByteArray(name), QByteArray("Zo\xEB M\xFCller"));
        QCOMPARE(QByteArray(name + std::strlen(name) + 1), QByteArray("a \"b\""));

        Write(path, "Name,Note\r\n\xC5\x81ukasz,x\r\n");
        driveDialogs();
        QVERIFY(!RunTableImport(nullptr, &engine_, hooks));
        QCOMPARE(errors_.size(), 1);
        QVERIFY2(errors_[0].startsWith(QString::fromUtf16(u"Data row 1 (line 2 of the file): the character U+0141 \"\u0141\" of field \"Name\"")),
                 qPrintable(errors_[0]));
    }

    // A delimited file whose value does not fit its field's type refuses the line with the
    // data row, its line in the file, the field's range or form and the text, as a character
    // beyond U+00FF is refused; the lines before it stay in the new table, uncommitted (300 was
    // stored as 44 in an INT8, 31/02/2003 and x as 1/01/1601 in a DATE, without a word).
    void importRefusesValuesThatDoNotFitTheirFields() {
        const QString path = folder_.path() + QStringLiteral("/values.csv");
        TableImportHooks hooks;
        hooks.chooseFile = [&](QWidget*) { return path; };
        hooks.textOptions = [](QWidget*, const QString&, TextImportOptions* options) {
            options->tabDelimited = false;
            options->delimiter = ",";
            return true;
        };
        hooks.editFields = [](QWidget*, std::vector<ImportField>* fields) {
            (*fields)[1].type = CQuarnix::INT8;
            (*fields)[1].length = 1;
            (*fields)[2].type = CQuarnix::DATE;
            (*fields)[2].length = 4;
            return true;
        };
        int imports = 0;
        hooks.editTable = [&imports](QWidget*, ImportTable* table) {
            table->tableName = u"values" + std::u16string(1, static_cast<char16_t>(u'0' + imports++));
            return true;
        };
        unsigned opened = 0;
        hooks.openTable = [&](unsigned id) { opened = id; };
        hooks.showError = [this](QWidget*, const QString& text) { errors_ << text; };
        const struct {
            const char* file;
            const char* message;
        } cases[] = {
            {"name,qty,when\r\nalpha,5,28/02/2003\r\nbeta,300,31/02/2003\r\ngamma,-1,x\r\n",
             "Data row 2 (line 3 of the file): the field \"qty\" holds whole numbers from -128 to 127; \"300\" is not "
             "such a value."},
            {"name,qty,when\r\nalpha,5,28/02/2003\r\nbeta,3,31/02/2003\r\n",
             "Data row 2 (line 3 of the file): the field \"when\" holds dates written as d/MM/yyyy; \"31/02/2003\" is "
             "not such a value."},
            {"name,qty,when\r\nalpha,5,28/02/2003\r\ngamma,-1,x\r\n",
             "Data row 2 (line 3 of the file): the field \"when\" holds dates written as d/MM/yyyy; \"x\" is not such "
             "a value."},
        };
        for (const auto& c : cases) {
            Write(path, c.file);
            errors_.clear();
            opened = 0;
            QVERIFY(!RunTableImport(nullptr, &engine_, hooks));
            QCOMPARE(errors_, QStringList{QString::fromLatin1(c.message)});
            QVERIFY(opened != 0);
            CQuarnix::Object o{};
            // Row 1 came before the bad line and can be read. Object 2 must give an error,
            // whichever one: the refused line left no object behind.
            QCOMPARE(engine_.ReadObject(opened, 1ll, &o), 0ull);
            QCOMPARE(engine_.ReadObject(opened, 2ll, &o) != 0, true);
        }
    }

    void importThroughTheSchemaEditor() {
        const QString path = folder_.path() + QStringLiteral("/edited.txt");
        Write(path, "id\tname\tn\r\n7\tx\t5\r\n8\ty\t-6\r\n");
        unsigned opened = 0;
        bool named = false;
        // The editTable hook refers to this string and reads it when it is called, so a later
        // import gets another table name by changing the string alone.
        std::u16string tableName = u"edited";
        TableImportHooks hooks;
        hooks.chooseFile = [&](QWidget*) { return path; };
        hooks.textOptions = [](QWidget*, const QString&, TextImportOptions*) { return true; };
        hooks.editFields = [](QWidget* owner, std::vector<ImportField>* fields) {
            return EditImportFields(owner, fields, CQuarnix::EXCLUSIVE);
        };
        hooks.editTable = [&](QWidget*, ImportTable* table) {
            named = true;
            table->tableName = tableName;
            return true;
        };
        hooks.openTable = [&](unsigned id) { opened = id; };
        hooks.showError = [this](QWidget*, const QString& text) { errors_ << text; };

        // Cancel: nothing is created.
        WhenShown<CSchemaDlg>([](CSchemaDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Importing Table Schema"));
            QCOMPARE(dialog->List()->topLevelItemCount(), 3);
            dialog->Buttons()->button(QDialogButtonBox::Cancel)->click();
        });
        // Cancel makes editFields return false, and the import stops before it asks for the
        // table's properties: named stays false and no table is opened.
        QVERIFY(!RunTableImport(nullptr, &engine_, hooks));
        QVERIFY(!named);
        QCOMPARE(opened, 0u);

        // Save: "id" becomes the object ID, "n" an INT32 (moved ahead of the variable "name").
        WhenShown<CSchemaDlg>([](CSchemaDlg* dialog) {
            dialog->SelectNode(dialog->Tree()[0].get());
            dialog->OnMakeObjectId();
            QTreeWidgetItem* row = dialog->List()->topLevelItem(0);
            QCOMPARE(row->text(0), QStringLiteral("id*"));
            QCOMPARE(row->text(1), QStringLiteral("UINT32"));
            // The object ID is not stored among the row's fields, so where the other fields show
            // their offset it shows -1.
            QCOMPARE(row->text(2), QStringLiteral("-1"));
            dialog->SelectNode(dialog->Tree()[2].get());
            WhenShown<CFieldDlg>([](CFieldDlg* field) {
                field->TypeList()->setCurrentIndex(field->TypeList()->findText(QStringLiteral("INT32")));
                field->accept();
            });
            dialog->OnEditField();
            QCOMPARE(dialog->List()->topLevelItem(1)->text(0), QStringLiteral("n"));
            QCOMPARE(dialog->List()->topLevelItem(1)->text(1), QStringLiteral("INT32"));
            // value(0) gives null for an empty list, and qobject_cast passes a null on, so a
            // missing button fails the check below and does not crash the test.
            QPushButton* save = qobject_cast<QPushButton*>(dialog->Buttons()->buttons().value(0));
            QVERIFY(save && save->isEnabled());
            save->click();
        });
        QVERIFY(RunTableImport(nullptr, &engine_, hooks));
        QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(u'|')));
        QVERIFY(named && opened != 0);
        for (auto [id, n, name] : {std::tuple{7ll, 5, "x"}, std::tuple{8ll, -6, "y"}}) {
            CQuarnix::Object o{};
            QCOMPARE(engine_.ReadObject(opened, id, &o), 0ull);
            int32_t value = 0;
            // "id" became the object ID and "n" was moved to the front, so n stands in the first
            // four bytes of the fixed data and "name" begins the variable data.
            std::memcpy(&value, o.data, 4);
            QCOMPARE(value, n);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(o.variableData)), QByteArray(name));
        }

        // XML sub-rows: the SUB_TABLE field and its sub-field come back from the dialog.
        const QString xml = folder_.path() + QStringLiteral("/nested.xml");
        // The row's "sub" element itself holds rows, so it is proposed as a SUB_TABLE with the
        // child x at depth 1. Once "id" is the object ID, the created table has that one field,
        // and its sub-field x.
        Write(xml, "<t><row><id>3</id><sub><row><x>1</x></row><row><x>2</x></row></sub></row></t>");
        hooks.chooseFile = [&](QWidget*) { return xml; };
        tableName = u"nested";
        WhenShown<CSchemaDlg>([](CSchemaDlg* dialog) {
            QCOMPARE(dialog->Tree().size(), size_t(2));
            QCOMPARE(dialog->Tree()[1]->children.size(), size_t(1));
            QCOMPARE(dialog->Tree()[1]->children[0]->depth, 1);
            dialog->SelectNode(dialog->Tree()[0].get());
            dialog->OnMakeObjectId();
            dialog->accept();
        });
        opened = 0;
        QVERIFY(RunTableImport(nullptr, &engine_, hooks));
        QVERIFY2(errors_.isEmpty(), qPrintable(errors_.join(u'|')));
        unsigned size = 0;
        QCOMPARE(engine_.GetTableSchema(opened, nullptr, &size), 0ull);
        std::vector<uint8_t> bytes(size + 16, 0);
        auto* schema = reinterpret_cast<CQuarnix::Schema*>(bytes.data());
        QCOMPARE(engine_.GetTableSchema(opened, schema, &size), 0ull);
        QCOMPARE(schema->fieldTotal, 1);
        // QCOMPARE wants both sides to be of one type, so the enum value is converted to the
        // unsigned type of the field.
        QCOMPARE(schema->fields[0].type, unsigned(CQuarnix::SUB_TABLE));
        QCOMPARE(schema->fields[0].subFieldTotal, 1);
        QCOMPARE(QString::fromUtf16(schema->fields[0].subFields[0].name), QStringLiteral("x"));
        CQuarnix::Object o{};
        QCOMPARE(engine_.ReadObject(opened, 3ll, &o), 0ull);
    }

private:
    std::unique_ptr<QTemporaryDir> folderOwner_;
    // The folder object is replaced for every test, so this helper looks it up through the test on
    // each call and does not keep a path. It may be used only between init and cleanup, while
    // folderOwner_ is set.
    struct Folder {
        TableIoTest* test;
        QString path() const { return test->folderOwner_->path(); }
    } folder_{this};
    CQuarnix engine_;
    unsigned tableId_ = 0;
    std::vector<uint8_t> schema_;
    QStringList errors_;
};

QTEST_MAIN(TableIoTest)
#include "tableio_qt_test.moc"
