// The table window offscreen against the real engine: the table document and frame, the
// object grid's in-place editors (locking read on open, write of the edited object on commit),
// the field value dialog, the sub-table dialog (nested), the column commands, and the locks
// the grid leaves as a second process sees them.
#include "editor/app/editordatabase.h"
#include "editor/app/gridwidgets.h"
#include "editor/app/errorbox.h"
#include "editor/app/fieldvaluedlg.h"
#include "editor/app/mainframe.h"
#include "editor/app/newrowdlg.h"
#include "editor/app/objectgridview.h"
#include "editor/app/subtabledlg.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/core/objectgrid.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "editortest.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QCalendarWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QDialogButtonBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Q = CQuarnix;

QTemporaryDir* workFolder;
int databaseCount = 0;

// Field positions of the test table "items".
constexpr int32_t F_NUMBER = 0, F_FLAG = 1, F_DAY = 2, F_TEXT = 3, F_ROWS = 4;

// Creates <prefix><n>.qsc in a folder of its own (the table files are named after the table)
// with one table of the fields given and, with uniqueKey, a B+Tree on its first field (unique:
// a second blank row is refused); returns its path and table ID.
QString CreateTableDatabase(const char* prefix, const char16_t* tableName, Q::SchemaField* fields, int topLevel,
                            unsigned* tableId, bool uniqueKey = false) {
    const QString name = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(++databaseCount);
    QDir(workFolder->path()).mkpath(name);
    const QString path = workFolder->filePath(name + u'/' + name + QStringLiteral(".qsc"));
    CQuarnix engine;
    const std::u16string wide = path.toStdU16String();
    Q::Schema schema{};
    schema.tableName = tableName;
    schema.fieldTotal = static_cast<decltype(schema.fieldTotal)>(topLevel);
    schema.fields = fields;
    Q::SchemaSegment segment{0, 0};
    Q::SchemaIndex index{0, Q::B_TREE, 1, {0}, &segment};
    if (uniqueKey) {
        schema.indexTotal = 1;
        schema.indexes = &index;
    }
    uint64_t r = 0;
    if ((r = engine.CreateDatabase(wide.c_str())) != 0 || (r = engine.BeginTransaction(Q::EXCLUSIVE, 10000)) != 0 ||
        (r = engine.CreateTable(&schema, tableId)) != 0 || (r = engine.EndTransaction()) != 0 ||
        (r = engine.CloseDatabase()) != 0) {
        const char16_t* text = nullptr;
        engine.GetErrorMessage(&text);
        qWarning("create: %llx %s", static_cast<unsigned long long>(r), qPrintable(QString::fromUtf16(text)));
        return QString();
    }
    return path;
}

// grid<n>.qsc with the table "items" {INT32 number, BOOL flag, DATE day, ASTR text, SUB_TABLE
// rows {INT32 k, SUB_TABLE inner {INT16 z}}}.
QString CreateDatabase(unsigned* tableId) {
    Q::SchemaField fields[8] = {};
    fields[0] = {Q::INT32, 0, 0, 0, 0, u"number", nullptr};
    fields[1] = {Q::BOOL, 0, 0, 0, 0, u"flag", nullptr};
    fields[2] = {Q::DATE, 0, 0, 0, 0, u"day", nullptr};
    fields[3] = {Q::ASTR, 0, 0, 0, 0, u"text", nullptr};
    fields[4] = {Q::SUB_TABLE, 0, 0, 2, 0, u"rows", &fields[5]};
    fields[5] = {Q::INT32, 0, 0, 0, 0, u"k", nullptr};
    fields[6] = {Q::SUB_TABLE, 0, 0, 1, 0, u"inner", &fields[7]};
    fields[7] = {Q::INT16, 0, 0, 0, 0, u"z", nullptr};
    return CreateTableDatabase("grid", u"items", fields, 5, tableId);
}

// values<n>.qsc with the table "values" {INT8 small, INT32 whole, RECT box, UINT16 count}.
QString CreateValuesDatabase(unsigned* tableId) {
    Q::SchemaField fields[4] = {};
    fields[0] = {Q::INT8, 0, 0, 0, 0, u"small", nullptr};
    fields[1] = {Q::INT32, 0, 0, 0, 0, u"whole", nullptr};
    fields[2] = {Q::RECT, 0, 0, 0, 0, u"box", nullptr};
    fields[3] = {Q::UINT16, 0, 0, 0, 0, u"count", nullptr};
    return CreateTableDatabase("values", u"values", fields, 4, tableId);
}

// Answers every modal message box with its default and keeps the texts.
class MessageBoxCloser : public QObject {
public:
    MessageBoxCloser() { startTimer(10); }
    QStringList texts;

protected:
    void timerEvent(QTimerEvent*) override {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts << box->text();
            box->accept();
        }
    }
};

// The exit code of the lock probe for an object (0 it could lock it, 27 locked elsewhere).
int ProbeLock(const QString& path, unsigned tableId, int64_t objectId) {
    QProcess probe;
    probe.start(QStringLiteral(LOCK_PROBE_PATH),
                {path, QString::number(tableId), QString::number(objectId)});
    return ExitCodeWhenEnded(probe);
}

} // namespace

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void Open(const QUrl& url) { urls << url; }
};

class TableGridQtTest : public QObject {
    Q_OBJECT

private:
    QString path_;
    unsigned tableId_ = 0;
    EditorDatabase* database_ = nullptr;
    CQRNTableDoc* document_ = nullptr;
    CQRNTableFrame* frame_ = nullptr;

    CQRNTableView* Grid() { return frame_->Grid(); }
    CObjectGridModel* Model() { return Grid()->GridModel(); }
    QString CellText(int row, int32_t field) { return Model()->index(row, field + 2).data().toString(); }

    void Open() {
        database_ = OpenEditorDatabase(path_, Q::SHARED, 10000);
        QVERIFY(database_ != nullptr);
        frame_ = ShowTableWindow(database_, tableId_, &document_);
        QVERIFY(frame_ != nullptr);
    }

    // Drops what is pending and closes the table window (and with it the database).
    void Close() {
        if (database_ && database_->HasPendingChanges()) database_->AbortChanges();
        delete frame_;
        delete document_;
        frame_ = nullptr;
        document_ = nullptr;
        database_ = nullptr;
    }

    void Reopen() {
        document_->CommitAction()->trigger();
        Close();
        Open();
    }

    void ClickAddRow() {
        const QRect cell = Grid()->visualRect(Model()->index(Model()->rowCount() - 1, 0));
        QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {}, cell.center());
    }

    QWidget* OpenEditor(int row, int32_t field) {
        const QModelIndex index = Model()->index(row, field + 2);
        Grid()->setCurrentIndex(index);
        Grid()->edit(index);
        return Grid()->indexWidget(index);
    }

    // Two objects with the numbers 3 and 4, committed, and the number column selected.
    void NumberColumnOfTwoRowsSelected() {
        ClickAddRow();
        ClickAddRow();
        TypeAndCommit(0, F_NUMBER, QStringLiteral("3"));
        TypeAndCommit(1, F_NUMBER, QStringLiteral("4"));
        document_->CommitAction()->trigger();
        Grid()->SelectColumn(F_NUMBER + 2);
    }

    // A double click on a cell as the mouse makes it: a click, then the double click.
    void DoubleClickCell(const QModelIndex& index) {
        const QPoint at = Grid()->visualRect(index).center();
        QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(Grid()->viewport(), Qt::LeftButton, {}, at);
    }

    void CommitEditor(QWidget* editor) {
        emit Grid()->itemDelegate()->commitData(editor);
        emit Grid()->itemDelegate()->closeEditor(editor);
    }

    void TypeAndCommit(int row, int32_t field, const QString& text) {
        QWidget* editor = OpenEditor(row, field);
        QVERIFY(editor != nullptr);
        if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setText(text);
        else qobject_cast<QPlainTextEdit*>(editor)->setPlainText(text);
        CommitEditor(editor);
    }

    int64_t IdOf(int row) { return Model()->ObjectId(row); }

private slots:
    void init() {
        editorSettings = EditorSettings();
        path_ = CreateDatabase(&tableId_);
        QVERIFY(!path_.isEmpty());
        Open();
    }

    void cleanup() { Close(); }

    // F1 in the grid of a table window inside the main window opens the grid's page (with the
    // main window's own F1 the key was ambiguous and did nothing); with no browser to start,
    // the editor says so.
    void f1InTheGridOfATableWindow() {
        CMainFrame main;
        main.resize(800, 600);
        main.show();
        QMdiSubWindow* child = main.MdiArea()->addSubWindow(frame_);
        child->show();
        main.MdiArea()->setActiveSubWindow(child);
        QApplication::setActiveWindow(&main);
        Grid()->setFocus();
        QTRY_VERIFY(Grid()->hasFocus());
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
        QTest::keyClick(Grid(), Qt::Key_F1);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.urls, (QList<QUrl>{QUrl(QStringLiteral(
                                   "https://www.halvardsoftware.com/Documentation/CQuarnix/Editing-Table-Data?so-source=sdk"))}));
        QStringList unavailable;
        auto keep = documentationUnavailable;
        documentationUnavailable = [&unavailable](const QString& address) { unavailable << address; };
        QTest::keyClick(Grid(), Qt::Key_F1); // no handler: the offscreen platform starts no browser
        documentationUnavailable = keep;
        frame_->setParent(nullptr);
        delete child;
        QCOMPARE(unavailable.size(), 1);
        QVERIFY(unavailable[0].contains(QStringLiteral("Editing-Table-Data")));
    }

    void documentFrameAndAddRow() {
        QCOMPARE(document_->Title(), QStringLiteral("grid%1 - items").arg(databaseCount));
        QCOMPARE(document_->firstVariableField, F_TEXT);
        QCOMPARE(Model()->rowCount(), 1);
        QCOMPARE(Model()->index(0, 0).data().toString(), QStringLiteral("<Click to Add>"));
        QCOMPARE(Model()->headerData(F_TEXT + 2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("text"));
        QCOMPARE(Grid()->columnWidth(F_NUMBER + 2), 70);
        // The object ID and signature titles are not cut.
        for (int column : {0, 1})
            QVERIFY(Grid()->columnWidth(column) >= Grid()->horizontalHeader()->sectionSizeHint(column));
        QVERIFY(!document_->CommitAction()->isEnabled());
        QVERIFY(document_->ExportAction()->isEnabled());
        ClickAddRow();
        QCOMPARE(Model()->rowCount(), 2);
        QVERIFY(IdOf(0) != 0);
        QCOMPARE(Model()->index(1, 0).data().toString(), QStringLiteral("<Click to Add>"));
        QVERIFY(database_->changed);
        QVERIFY(document_->CommitAction()->isEnabled() && document_->AbortAction()->isEnabled());
        QVERIFY(!document_->ExportAction()->isEnabled());
        // The title carries the modified mark while the edit is pending.
        QCOMPARE(document_->Title(), QStringLiteral("grid%1 - items*").arg(databaseCount));
        // A changed row is light green.
        QCOMPARE(Model()->index(0, 3).data(Qt::BackgroundRole).value<QColor>(), QColor(243, 255, 249));
        QSignalSpy retitled(document_, &CQRNTableDoc::titleChanged);
        document_->CommitAction()->trigger();
        QVERIFY(!document_->CommitAction()->isEnabled());
        QVERIFY(document_->ExportAction()->isEnabled());
        QCOMPARE(document_->Title(), QStringLiteral("grid%1 - items").arg(databaseCount));
        QCOMPARE(retitled.count(), 1);
        QCOMPARE(Model()->index(0, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(249, 249, 249));
        QCOMPARE(CQRNTableDoc::StructurePacking(document_->Schema()), 8u);
    }

    void editorsWriteEveryKindAndReopen() {
        ClickAddRow();
        TypeAndCommit(0, F_NUMBER, QStringLiteral("42"));
        TypeAndCommit(0, F_TEXT, QStringLiteral("a text longer than before"));
        auto* list = qobject_cast<QComboBox*>(OpenEditor(0, F_FLAG));
        QVERIFY(list != nullptr);
        list->setCurrentIndex(1);
        CommitEditor(list);
        auto* calendar = qobject_cast<CDateCellEdit*>(OpenEditor(0, F_DAY));
        QVERIFY(calendar != nullptr);
        calendar->setDate(QDate(2024, 3, 5));
        CommitEditor(calendar);
        QCOMPARE(CellText(0, F_NUMBER), QStringLiteral("42"));
        QCOMPARE(CellText(0, F_FLAG), QStringLiteral("True"));
        const QString day = CellText(0, F_DAY);
        Reopen();
        QCOMPARE(Model()->rowCount(), 2);
        QCOMPARE(CellText(0, F_NUMBER), QStringLiteral("42"));
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("a text longer than before"));
        QCOMPARE(CellText(0, F_FLAG), QStringLiteral("True"));
        QCOMPARE(CellText(0, F_DAY), day);
        // The stored DATE is the day's number.
        uint32_t expected = 0;
        editorSettings.timeFlags = 13;
        QCOMPARE(ParseDayNumberW(u"2024-03-5", &expected), 0u);
        Q::Object object{};
        QCOMPARE(database_->database.ReadObject(tableId_, IdOf(0), Q::NO_LOCK, &object), 0ull);
        uint32_t stored = 0;
        std::memcpy(&stored, object.data + document_->Schema()->fields[F_DAY].offset, 4);
        QCOMPARE(stored, expected);
    }

    // A new object's day is 1 January 1601: opening its calendar and leaving it writes nothing,
    // and the calendar shows the value in the grid's own format.  A date-time editor keeps its
    // time part, to the millisecond.
    void calendarOpenedAndLeftKeepsTheStoredDate() {
        editorSettings.timeFlags = 13 | 3u << 16; // yyyy-MM-d, HH:mm:ss.mmm
        ClickAddRow();
        document_->CommitAction()->trigger();
        QCOMPARE(CellText(0, F_DAY), QStringLiteral("1601-01-1"));
        auto* calendar = qobject_cast<CDateCellEdit*>(OpenEditor(0, F_DAY));
        QVERIFY(calendar != nullptr);
        QCOMPARE(calendar->date(), QDate(1601, 1, 1));
        QCOMPARE(calendar->text(), CellText(0, F_DAY));
        CommitEditor(calendar);
        QVERIFY(!database_->HasPendingChanges());
        Q::Object object{};
        QCOMPARE(database_->database.ReadObject(tableId_, IdOf(0), Q::NO_LOCK, &object), 0ull);
        uint32_t stored = 1;
        std::memcpy(&stored, object.data + document_->Schema()->fields[F_DAY].offset, 4);
        QCOMPARE(stored, 0u);
        QCOMPARE(CellText(0, F_DAY), QStringLiteral("1601-01-1"));
        // Changed by the user, the day is written.
        calendar = qobject_cast<CDateCellEdit*>(OpenEditor(0, F_DAY));
        QVERIFY(calendar != nullptr);
        calendar->setDate(QDate(1601, 1, 2));
        CommitEditor(calendar);
        QCOMPARE(CellText(0, F_DAY), QStringLiteral("1601-01-2"));

        const uint64_t ticks = 123 * FILETIME_DAY + 45296789 * 10000ull; // 12:34:56.789
        const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        std::unique_ptr<CDateCellEdit> clock(MakeCalendarEditor(true, time, nullptr));
        QCOMPARE(clock->text(), QStringLiteral("1601-05-4 12:34:56.789"));
        QVERIFY(!clock->Edited());
        SYSTEMTIME read{};
        QVERIFY(clock->Read(&read));
        QCOMPARE(int(read.wMilliseconds), 789);
        clock->setText(QStringLiteral("1600-12-31 12:00:00.000")); // before the first day a FILETIME holds
        QVERIFY(!clock->Read(&read));
    }

    // The stored day number of row 0's DATE field.
    uint32_t StoredDay() {
        Q::Object object{};
        if (database_->database.ReadObject(tableId_, IdOf(0), Q::NO_LOCK, &object) != 0) return 0xFFFFFFFF;
        uint32_t stored = 0;
        std::memcpy(&stored, object.data + document_->Schema()->fields[F_DAY].offset, 4);
        return stored;
    }

    // Types a text into row 0's date editor key by key over the text it opened with, then
    // presses a key; the editor (null when none opened).
    QWidget* TypeDate(const QString& typed, Qt::Key key) {
        QWidget* editor = OpenEditor(0, F_DAY);
        if (editor == nullptr) return nullptr;
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, typed);
        QTest::keyClick(editor, key);
        return editor;
    }

    // A date typed key by key exactly as the grid shows it, with its separators or with none
    // (numeric formats), is the date stored, in every date format of the options; Tab and
    // Enter both end the edit.
    void typedDateIsStoredInEveryFormat() {
        ClickAddRow();
        const QDate days[] = {QDate(1999, 12, 31), QDate(1987, 3, 15), QDate(2024, 3, 5), QDate(1601, 1, 1)};
        for (uint32_t format = 0; format < DATE_FORMAT_COUNT; ++format) {
            editorSettings.timeFlags = format;
            int round = 0;
            for (const QDate& day : days) {
                const uint32_t number = static_cast<uint32_t>(QDate(1601, 1, 1).daysTo(day));
                char16_t shown[128] = {};
                FormatDayNumber(number, shown, 128);
                QString typed = QString::fromUtf16(shown);
                QStringList forms{typed};
                const bool numeric = format <= 2 || (format >= 4 && format <= 6) || format == 13;
                if (numeric) forms << QString(typed).remove(QRegularExpression(QStringLiteral("[^0-9]")));
                for (const QString& form : forms) {
                    // Another day first, so that each typed date changes the value.
                    TypeAndCommit(0, F_NUMBER, QString::number(++round));
                    const uint32_t before = number == 0 ? 1 : 0;
                    QWidget* editor = OpenEditor(0, F_DAY);
                    QVERIFY(editor != nullptr);
                    if (auto* date = qobject_cast<CDateCellEdit*>(editor)) date->setDate(QDate(1601, 1, 1).addDays(before));
                    CommitEditor(editor);
                    QCOMPARE(StoredDay(), before);
                    QVERIFY(TypeDate(form, round % 2 ? Qt::Key_Tab : Qt::Key_Return) != nullptr);
                    QTRY_VERIFY(Grid()->indexWidget(Model()->index(0, F_DAY + 2)) == nullptr);
                    QVERIFY2(StoredDay() == number, qPrintable(QStringLiteral("format %1 typed %2: stored day %3, expected %4")
                                                                   .arg(format).arg(form).arg(StoredDay()).arg(number)));
                    QCOMPARE(CellText(0, F_DAY), typed);
                }
            }
        }
    }

    // Text that names no date in the format is refused with a message naming the format; the
    // editor stays with the text, nothing is stored, and Escape leaves it.
    void unreadableTypedDateIsRefused() {
        editorSettings.timeFlags = 13;
        ClickAddRow();
        document_->CommitAction()->trigger();
        for (const QString& typed : {QStringLiteral("1999-13-12"), QStringLiteral("31/12/1999"), QStringLiteral("1999-02-30"),
                                     QStringLiteral("tomorrow"), QStringLiteral("99-12-31")}) {
            ModalDriver driver;
            driver.Answer(QMessageBox::Ok);
            QWidget* editor = TypeDate(typed, Qt::Key_Return);
            QVERIFY(editor != nullptr);
            QTRY_VERIFY(driver.Done());
            QCOMPARE(driver.texts.size(), 1);
            QVERIFY2(driver.texts[0].contains(QStringLiteral("yyyy-MM-d")), qPrintable(driver.texts[0]));
            QVERIFY(driver.texts[0].contains(typed));
            QCOMPARE(Grid()->indexWidget(Model()->index(0, F_DAY + 2)), editor);
            QCOMPARE(qobject_cast<QLineEdit*>(editor)->text(), typed);
            QTest::keyClick(editor, Qt::Key_Escape);
            QTRY_VERIFY(Grid()->indexWidget(Model()->index(0, F_DAY + 2)) == nullptr);
            QCOMPARE(StoredDay(), 0u);
            QCOMPARE(CellText(0, F_DAY), QStringLiteral("1601-01-1"));
            QCOMPARE(driver.unexpected, 0);
        }
        QVERIFY(!database_->changed);
        // Left by a click elsewhere, the refusal comes after the edit ended; nothing is stored.
        ModalDriver driver;
        driver.Answer(QMessageBox::Ok);
        QWidget* editor = OpenEditor(0, F_DAY);
        QVERIFY(editor != nullptr);
        qobject_cast<QLineEdit*>(editor)->setText(QStringLiteral("1999-12"));
        CommitEditor(editor);
        QTRY_VERIFY(driver.Done());
        QVERIFY(driver.texts.value(0).contains(QStringLiteral("yyyy-MM-d")));
        QCOMPARE(StoredDay(), 0u);
        // The calendar's pick goes into the text and is stored.
        auto* date = qobject_cast<CDateCellEdit*>(OpenEditor(0, F_DAY));
        QVERIFY(date != nullptr);
        date->ShowCalendar();
        QVERIFY(date->Calendar() != nullptr && date->Calendar()->isVisible());
        date->Calendar()->setSelectedDate(QDate(2001, 2, 3));
        emit date->Calendar()->activated(QDate(2001, 2, 3));
        QCOMPARE(date->text(), QStringLiteral("2001-02-3"));
        QTest::keyClick(date, Qt::Key_Return);
        QTRY_VERIFY(Grid()->indexWidget(Model()->index(0, F_DAY + 2)) == nullptr);
        QCOMPARE(CellText(0, F_DAY), QStringLiteral("2001-02-3"));
    }

    // Typed values that are not values of their fields are refused as a user meets them: a
    // double click opens the cell with its value selected, the typing replaces it, and Enter (or
    // Tab) brings a message naming the field's range or form and the text; the editor stays with
    // the text, Escape leaves it and the old value stays, stored and shown.
    void typedValuesThatDoNotFitAreRefused() {
        Close();
        path_ = CreateValuesDatabase(&tableId_);
        QVERIFY(!path_.isEmpty());
        Open();
        ClickAddRow();
        TypeAndCommit(0, 0, QStringLiteral("7"));
        TypeAndCommit(0, 1, QStringLiteral("8"));
        TypeAndCommit(0, 2, QStringLiteral("(1,2) (3,4)"));
        TypeAndCommit(0, 3, QStringLiteral("9"));
        document_->CommitAction()->trigger();
        QVERIFY(!database_->changed);
        struct Case {
            int32_t field;
            const char* typed;
            Qt::Key key;
            const char* form;
        };
        const Case cases[] = {
            {0, "300", Qt::Key_Return, "\"small\" holds whole numbers from -128 to 127"},
            {1, "99999999999", Qt::Key_Tab, "\"whole\" holds whole numbers from -2147483648 to 2147483647"},
            {1, "abc", Qt::Key_Return, "\"whole\" holds whole numbers"},
            {2, "hello", Qt::Key_Return, "\"box\" holds two corners written as (x,y) (x,y)"},
            {3, "-1", Qt::Key_Enter, "\"count\" holds whole numbers from 0 to 65535"},
        };
        const QStringList old{QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("(1,2) (3,4)"), QStringLiteral("9")};
        for (const Case& c : cases) {
            const QString typed = QString::fromLatin1(c.typed);
            const QModelIndex index = Model()->index(0, c.field + 2);
            DoubleClickCell(index);
            auto* editor = qobject_cast<QLineEdit*>(Grid()->indexWidget(index));
            QVERIFY(editor != nullptr);
            QCOMPARE(editor->selectedText(), old[c.field]);
            QTest::keyClicks(editor, typed);
            ModalDriver driver;
            driver.Answer(QMessageBox::Ok);
            QTest::keyClick(editor, c.key, c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            QTRY_VERIFY(driver.Done());
            QCOMPARE(driver.texts.size(), 1);
            QVERIFY2(driver.texts[0].contains(QString::fromLatin1(c.form)) &&
                         driver.texts[0].contains(QStringLiteral("\"%1\" is not such a value").arg(typed)) &&
                         driver.texts[0].contains(QStringLiteral("the field keeps its value")),
                     qPrintable(driver.texts[0]));
            QCOMPARE(Grid()->indexWidget(index), editor);
            QCOMPARE(editor->text(), typed);
            QTest::keyClick(editor, Qt::Key_Escape);
            QTRY_VERIFY(Grid()->indexWidget(index) == nullptr);
            QCOMPARE(CellText(0, c.field), old[c.field]);
            QCOMPARE(driver.unexpected, 0);
        }
        // Left by a click elsewhere, the edit ends with the message; nothing is stored.
        {
            ModalDriver driver;
            driver.Answer(QMessageBox::Ok);
            TypeAndCommit(0, 0, QStringLiteral("-129"));
            QTRY_VERIFY(driver.Done());
            QVERIFY2(driver.texts.value(0).contains(QStringLiteral("from -128 to 127")), qPrintable(driver.texts.value(0)));
            QCOMPARE(CellText(0, 0), QStringLiteral("7"));
        }
        // A value in range is stored as typed.
        TypeAndCommit(0, 0, QStringLiteral("-128"));
        QCOMPARE(CellText(0, 0), QStringLiteral("-128"));
        Reopen();
        QCOMPARE(CellText(0, 0), QStringLiteral("-128"));
        for (int32_t field : {1, 2, 3})
            QCOMPARE(CellText(0, field), old[field]);
    }

    // A double click on a filled text cell opens it with the text selected, so that typing
    // replaces the text instead of going in front of it.
    void doubleClickOpensATextCellSelected() {
        ClickAddRow();
        TypeAndCommit(0, F_TEXT, QStringLiteral("Bob Jones 1"));
        const QModelIndex index = Model()->index(0, F_TEXT + 2);
        DoubleClickCell(index);
        auto* editor = qobject_cast<QPlainTextEdit*>(Grid()->indexWidget(index));
        QVERIFY(editor != nullptr);
        QCOMPARE(editor->textCursor().selectedText(), QStringLiteral("Bob Jones 1"));
        QTest::keyClicks(editor, QStringLiteral("Zoe Jones 1"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(Grid()->indexWidget(index) == nullptr);
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("Zoe Jones 1"));
    }

    // Enter ends a text cell's edit and stores the text as typed; Shift+Enter and Ctrl+Enter
    // put line breaks into it.
    void enterEndsATextEdit() {
        ClickAddRow();
        QWidget* editor = OpenEditor(0, F_TEXT);
        QVERIFY(editor != nullptr);
        editor->setFocus();
        QTest::keyClicks(editor, QStringLiteral("one"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(Grid()->indexWidget(Model()->index(0, F_TEXT + 2)) == nullptr);
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("one"));
        editor = OpenEditor(0, F_TEXT);
        QVERIFY(editor != nullptr);
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(editor, QStringLiteral("a"));
        QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(editor, QStringLiteral("b"));
        QTest::keyClick(editor, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        QTest::keyClicks(editor, QStringLiteral("c"));
        QCOMPARE(Grid()->indexWidget(Model()->index(0, F_TEXT + 2)), editor);
        QTest::keyClick(editor, Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_VERIFY(Grid()->indexWidget(Model()->index(0, F_TEXT + 2)) == nullptr);
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("a\nb\nc"));
        Reopen();
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("a\nb\nc"));
    }

    // An ASTR field holds 8-bit characters: a text with a wider one is refused with a message
    // naming it, and the cell and the stored value keep the old text.
    void textTheFieldCannotHoldIsRefused() {
        ClickAddRow();
        TypeAndCommit(0, F_TEXT, QStringLiteral("Zo\u00eb M\u00fcller"));
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("Zo\u00eb M\u00fcller"));
        document_->CommitAction()->trigger();
        {
            MessageBoxCloser closer;
            TypeAndCommit(0, F_TEXT, QStringLiteral("Zo\u00eb M\u00fcller \u20ac"));
            QCOMPARE(closer.texts.size(), 1);
            QVERIFY2(closer.texts[0].contains(QStringLiteral("\"\u20ac\" (U+20AC)")), qPrintable(closer.texts[0]));
            QVERIFY(closer.texts[0].contains(QStringLiteral("\"text\"")));
        }
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("Zo\u00eb M\u00fcller"));
        QVERIFY(!database_->HasPendingChanges());
        Reopen();
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("Zo\u00eb M\u00fcller"));
    }

    // A new row is an object with zero values: a unique B+Tree refuses a second one until the
    // first is filled in, and the box says so.
    void secondNewRowInAUniqueIndexSaysWhy() {
        Close();
        Q::SchemaField field{Q::INT32, 0, 0, 0, 0, u"key", nullptr};
        path_ = CreateTableDatabase("unique", u"keys", &field, 1, &tableId_, true);
        QVERIFY(!path_.isEmpty());
        Open();
        ClickAddRow();
        QCOMPARE(Model()->rowCount(), 2);
        {
            MessageBoxCloser closer;
            ClickAddRow();
            QCOMPARE(closer.texts.size(), 1);
            QVERIFY2(closer.texts[0].contains(QStringLiteral("fill in the key of the earlier new row")),
                     qPrintable(closer.texts[0]));
        }
        QCOMPARE(Model()->rowCount(), 2);
        TypeAndCommit(0, 0, QStringLiteral("5"));
        ClickAddRow();
        QCOMPARE(Model()->rowCount(), 3);
        // The box offers the new-row form: the row is filled in before it is added.  A number
        // out of the field's range, then a key the index holds already, are refused there and
        // the form stays open for another.
        ModalDriver driver;
        driver.Answer(QMessageBox::Yes);
        driver.Then([](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            QCOMPARE(form->windowTitle(), QStringLiteral("Adding Object"));
            QTest::keyClicks(form->Entry(0), QStringLiteral("99999999999"));
            QTimer::singleShot(0, form, [form] {
                form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        });
        driver.Answer(QMessageBox::Ok); // the refusal naming the field's range
        driver.Then([](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            form->Entry(0)->setText(QString());
            QTest::keyClicks(form->Entry(0), QStringLiteral("5"));
            // After this step: the error box it raises is answered by the next one.
            QTimer::singleShot(0, form, [form] {
                form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        });
        driver.Answer(QMessageBox::Ok); // the engine's refusal of the duplicate key
        driver.Then([](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            form->Entry(0)->setText(QString());
            QTest::keyClicks(form->Entry(0), QStringLiteral("7"));
            QTest::keyClick(form->Entry(0), Qt::Key_Return);
        });
        ClickAddRow();
        QTRY_VERIFY(driver.Done());
        QCOMPARE(driver.unexpected, 0);
        QVERIFY2(driver.texts.value(1).contains(
                     QStringLiteral("\"key\" holds whole numbers from -2147483648 to 2147483647.\n\"99999999999\" is not such")),
                 qPrintable(driver.texts.value(1)));
        QCOMPARE(Model()->rowCount(), 4);
        QCOMPARE(CellText(2, 0), QStringLiteral("7"));
        QVERIFY(document_->Title().endsWith(u'*'));
    }

    // The new-row form reads a date as the grid's date editor does and a Boolean as True or
    // False: 30/02/2001, abc and maybe are refused with the field's form, the form stays open
    // with the text, and the row is added only with values that read (they were added as
    // 1/01/1601 and False without a word).
    void newRowFormReadsDatesAndBooleansOrRefusesThem() {
        Close();
        Q::SchemaField fields[3] = {{Q::INT32, 0, 0, 0, 0, u"id", nullptr},
                                    {Q::DATE, 0, 0, 0, 0, u"born", nullptr},
                                    {Q::BOOL, 0, 0, 0, 0, u"flag", nullptr}};
        path_ = CreateTableDatabase("born", u"people", fields, 3, &tableId_, true);
        QVERIFY(!path_.isEmpty());
        Open();
        ClickAddRow(); // the blank row holds the zero key
        QCOMPARE(Model()->rowCount(), 2);
        // Types into an entry of the form as a user does: the old text selected and replaced.
        const auto type = [](CNewRowDlg* form, int field, const QString& text) {
            form->Entry(field)->setFocus();
            form->Entry(field)->selectAll();
            QTest::keyClicks(form->Entry(field), text);
        };
        const auto clickOk = [](CNewRowDlg* form) {
            QTimer::singleShot(0, form, [form] { form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click(); });
        };
        ModalDriver driver;
        driver.Answer(QMessageBox::Yes); // the box that offers the form
        driver.Then([&](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            type(form, 0, QStringLiteral("5"));
            type(form, 1, QStringLiteral("30/02/2001"));
            type(form, 2, QStringLiteral("True"));
            clickOk(form);
        });
        driver.Answer(QMessageBox::Ok);
        driver.Then([&](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            QCOMPARE(form->Entry(1)->text(), QStringLiteral("30/02/2001"));
            QCOMPARE(form->focusWidget(), static_cast<QWidget*>(form->Entry(1)));
            type(form, 1, QStringLiteral("abc"));
            clickOk(form);
        });
        driver.Answer(QMessageBox::Ok);
        driver.Then([&](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            type(form, 1, QStringLiteral("28/02/2001"));
            type(form, 2, QStringLiteral("maybe"));
            clickOk(form);
        });
        driver.Answer(QMessageBox::Ok);
        driver.Then([&](QWidget* modal) {
            auto* form = qobject_cast<CNewRowDlg*>(modal);
            QVERIFY(form != nullptr);
            QCOMPARE(form->focusWidget(), static_cast<QWidget*>(form->Entry(2)));
            type(form, 2, QStringLiteral("false"));
            QTest::keyClick(form->Entry(2), Qt::Key_Return);
        });
        ClickAddRow();
        QTRY_VERIFY(driver.Done());
        QCOMPARE(driver.unexpected, 0);
        QCOMPARE(driver.texts.size(), 4);
        const QStringList expected{
            QStringLiteral("\"born\" holds dates written as d/MM/yyyy.\n\"30/02/2001\" is not such a value"),
            QStringLiteral("\"born\" holds dates written as d/MM/yyyy.\n\"abc\" is not such a value"),
            QStringLiteral("\"flag\" holds True or False.\n\"maybe\" is not such a value")};
        for (int i = 0; i < 3; ++i)
            QVERIFY2(driver.texts[i + 1].contains(expected[i]), qPrintable(driver.texts[i + 1]));
        QCOMPARE(Model()->rowCount(), 3);
        QCOMPARE(CellText(1, 0), QStringLiteral("5"));
        QCOMPARE(CellText(1, 1), QStringLiteral("28/02/2001"));
        QCOMPARE(CellText(1, 2), QStringLiteral("False"));
        Reopen();
        QCOMPARE(CellText(1, 1), QStringLiteral("28/02/2001"));
        QCOMPARE(CellText(0, 1), QStringLiteral("1/01/1601"));
    }

    void equalValueWritesNothingAndAbandonedEditsGiveBackTheirLock() {
        ClickAddRow();
        TypeAndCommit(0, F_NUMBER, QStringLiteral("5"));
        document_->CommitAction()->trigger();
        const int64_t id = IdOf(0);
        // While the editor is open, another process cannot lock the object.
        QWidget* editor = OpenEditor(0, F_NUMBER);
        QVERIFY(editor != nullptr);
        QCOMPARE(ProbeLock(path_, tableId_, id), 27);
        QVERIFY(document_->AbortAction()->isEnabled());
        // Abandoned: the lock is given back at once.
        emit Grid()->itemDelegate()->closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
        QVERIFY(!database_->HasPendingChanges());
        QCOMPARE(ProbeLock(path_, tableId_, id), 0);
        // The stored value again: nothing written, the changed flag left alone.
        TypeAndCommit(0, F_NUMBER, QStringLiteral("5"));
        QVERIFY(!database_->changed);
        QVERIFY(!database_->HasPendingChanges());
        QCOMPARE(ProbeLock(path_, tableId_, id), 0);
    }

    void editAfterAnotherReadWritesTheEditedObject() {
        ClickAddRow();
        ClickAddRow();
        document_->CommitAction()->trigger();
        QWidget* editor = OpenEditor(0, F_NUMBER);
        QVERIFY(editor != nullptr);
        // Something else (a search, a refresh) makes the second object current meanwhile.
        Q::Object object{};
        QCOMPARE(database_->database.ReadObject(tableId_, IdOf(1), Q::NO_LOCK, &object), 0ull);
        qobject_cast<QLineEdit*>(editor)->setText(QStringLiteral("77"));
        CommitEditor(editor);
        document_->UpdateAllViews();
        QCOMPARE(CellText(0, F_NUMBER), QStringLiteral("77"));
        QCOMPARE(CellText(1, F_NUMBER), QStringLiteral("0"));
    }

    void setColumnWithEqualAndPrefixValues() {
        ClickAddRow();
        ClickAddRow();
        const auto setColumn = [this](const QString& text) {
            CFieldEditDlg dialog(Grid(), document_, F_TEXT, nullptr);
            QVERIFY(dialog.Text()->isVisibleTo(&dialog));
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Setting Field Value"));
            dialog.Text()->setPlainText(text);
            dialog.OnOK();
        };
        setColumn(QStringLiteral("abc"));
        document_->CommitAction()->trigger();
        setColumn(QStringLiteral("abc"));
        QVERIFY(!database_->changed);
        QVERIFY(!database_->HasPendingChanges());
        setColumn(QStringLiteral("ab"));
        QVERIFY(database_->changed);
        QCOMPARE(CellText(0, F_TEXT), QStringLiteral("ab"));
        QCOMPARE(CellText(1, F_TEXT), QStringLiteral("ab"));
        // Add mode with a chosen ID, and a clash shown under "Add Object".
        CFieldEditDlg add(Grid(), document_, FIELD_EDIT_ADD, Grid());
        QCOMPARE(add.windowTitle(), QStringLiteral("Adding Object"));
        add.Line()->setText(QStringLiteral(" 900"));
        add.OnOK();
        QCOMPARE(IdOf(2), int64_t{900});
        MessageBoxCloser closer;
        add.OnOK();
        QCOMPARE(closer.texts.size(), 1);
        QVERIFY(closer.texts[0].startsWith(QStringLiteral("Unable to Add Object.")));
        QCOMPARE(Model()->rowCount(), 4);
    }

    // Set Column refuses a typed value that is not a value of the field, with the message
    // naming the field's range and the text; no object changes (99999999999 was set as
    // 2147483647 in every object).
    void setColumnRefusesValuesThatDoNotFit() {
        NumberColumnOfTwoRowsSelected();
        ModalDriver driver;
        const auto clickOk = [](QWidget* modal) {
            auto* dialog = qobject_cast<CFieldEditDlg*>(modal);
            QVERIFY(dialog != nullptr);
            QTimer::singleShot(0, dialog, [dialog] {
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        };
        for (const char* typed : {"99999999999", "abc"}) {
            driver.Then([typed, clickOk](QWidget* modal) {
                auto* dialog = qobject_cast<CFieldEditDlg*>(modal);
                QVERIFY(dialog != nullptr);
                dialog->Line()->selectAll();
                QTest::keyClicks(dialog->Line(), QString::fromLatin1(typed));
                clickOk(modal);
            });
            driver.Answer(QMessageBox::Ok);
        }
        driver.Then([](QWidget* modal) {
            auto* dialog = qobject_cast<CFieldEditDlg*>(modal);
            QVERIFY(dialog != nullptr);
            dialog->reject();
        });
        Grid()->OnSetColumn();
        QTRY_VERIFY(driver.Done());
        QCOMPARE(driver.unexpected, 0);
        QCOMPARE(driver.texts.size(), 2);
        for (int i = 0; i < 2; ++i)
            QVERIFY2(driver.texts[i].contains(QStringLiteral("\"number\" holds whole numbers from -2147483648 to 2147483647")) &&
                         driver.texts[i].contains(QStringLiteral("\"%1\" is not such a value")
                                                      .arg(QLatin1String(i == 0 ? "99999999999" : "abc"))),
                     qPrintable(driver.texts[i]));
        QCOMPARE(CellText(0, F_NUMBER), QStringLiteral("3"));
        QCOMPARE(CellText(1, F_NUMBER), QStringLiteral("4"));
        QVERIFY(!database_->changed);
    }

    // Set Column on a DATE column takes the date as typed, key by key, in the grid's format: the
    // separators do not move to other parts of the date (28/02/2001 was taken as 28/12/0000 and
    // set as 28/12 of the current year in every row), a date that cannot be read is refused and
    // no row changes.  The caption is whole.
    void setColumnTakesATypedDate() {
        KeepCaptionsWhole();
        ClickAddRow();
        ClickAddRow();
        document_->CommitAction()->trigger();
        Grid()->SelectColumn(F_DAY + 2);
        ModalDriver driver;
        driver.Then([](QWidget* modal) {
            auto* dialog = qobject_cast<CFieldEditDlg*>(modal);
            QVERIFY(dialog != nullptr);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Setting Field Value"));
            QVERIFY2(dialog->width() >= CaptionWidth(dialog), qPrintable(QString::number(dialog->width())));
            CDateCellEdit* date = dialog->DateEdit();
            QVERIFY(date != nullptr && date->isVisible());
            QCOMPARE(dialog->focusWidget(), static_cast<QWidget*>(date));
            QCOMPARE(date->selectedText(), date->text()); // today, replaced by typing
            QTest::keyClicks(date, QStringLiteral("30/02/2001"));
            QTimer::singleShot(0, dialog, [dialog] {
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
        });
        driver.Answer(QMessageBox::Ok);
        driver.Then([](QWidget* modal) {
            auto* dialog = qobject_cast<CFieldEditDlg*>(modal);
            QVERIFY(dialog != nullptr);
            CDateCellEdit* date = dialog->DateEdit();
            QCOMPARE(date->text(), QStringLiteral("30/02/2001"));
            date->selectAll();
            QTest::keyClicks(date, QStringLiteral("28/02/2001"));
            QTest::keyClick(date, Qt::Key_Return);
        });
        Grid()->OnSetColumn();
        QTRY_VERIFY(driver.Done());
        QCOMPARE(driver.unexpected, 0);
        QCOMPARE(driver.texts.size(), 1);
        QVERIFY2(driver.texts[0].contains(QStringLiteral("\"30/02/2001\" cannot be read")) &&
                     driver.texts[0].contains(QStringLiteral("d/MM/yyyy")),
                 qPrintable(driver.texts[0]));
        QCOMPARE(CellText(0, F_DAY), QStringLiteral("28/02/2001"));
        QCOMPARE(CellText(1, F_DAY), QStringLiteral("28/02/2001"));
        Reopen();
        QCOMPARE(CellText(1, F_DAY), QStringLiteral("28/02/2001"));
    }

    // Add Object and Restore Object refuse an object ID beyond the table's 32-bit IDs with the
    // range (99999999999 was clamped and asked of the engine as another ID).
    void addAndRestoreRefuseObjectIdsOutOfRange() {
        for (int32_t mode : {FIELD_EDIT_ADD, FIELD_EDIT_RESTORE}) {
            CFieldEditDlg dialog(Grid(), document_, mode, Grid());
            dialog.show();
            dialog.Line()->setFocus();
            QTest::keyClicks(dialog.Line(), QStringLiteral("99999999999"));
            ModalDriver driver;
            driver.Answer(QMessageBox::Ok);
            QTest::keyClick(dialog.Line(), Qt::Key_Return);
            QTRY_VERIFY(driver.Done());
            QVERIFY2(driver.texts.value(0).contains(QStringLiteral("between 0 and 4294967295")),
                     qPrintable(driver.texts.value(0)));
            QVERIFY(dialog.isVisible());
            QCOMPARE(Model()->rowCount(), 1);
            QVERIFY(!database_->changed);
        }
    }

    // The delete box shows its caption whole.
    void deleteBoxCaptionIsWhole() {
        KeepCaptionsWhole();
        ClickAddRow();
        Grid()->setCurrentIndex(Model()->index(0, 0));
        Grid()->selectRow(0);
        int width = 0, needed = 0;
        QString title;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                width = box->width();
                needed = CaptionWidth(box);
                title = box->windowTitle();
                box->button(QMessageBox::No)->click();
            }
        });
        poll.start(5);
        Grid()->OnDeleteObject();
        poll.stop();
        QCOMPARE(title, QStringLiteral("Quarnstore++ GUI Editor"));
        QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
        QCOMPARE(Model()->rowCount(), 2);
    }

    void zeroColumnDeleteAndRepair() {
        NumberColumnOfTwoRowsSelected();
        QCOMPARE(Model()->index(0, F_NUMBER + 2).data(Qt::BackgroundRole).value<QColor>(), QColor(51, 153, 255));
        Grid()->OnZeroColumn();
        QCOMPARE(CellText(0, F_NUMBER), QStringLiteral("0"));
        QCOMPARE(CellText(1, F_NUMBER), QStringLiteral("0"));
        document_->CommitAction()->trigger();
        Grid()->OnZeroColumn(); // nothing left to zero: no change, no lock kept
        QVERIFY(!database_->HasPendingChanges());
        QCOMPARE(ProbeLock(path_, tableId_, IdOf(0)), 0);
        // Repair of a healthy object changes none of its texts.
        Grid()->selectRow(0);
        const QString text = CellText(0, F_TEXT);
        Grid()->OnRepairObject();
        QCOMPARE(CellText(0, F_TEXT), text);
        // Delete Object (Ctrl+Delete) asks first; No keeps the object.  Deleting the last object row selects
        // the add row; the add row cannot be deleted.
        Grid()->selectRow(1);
        const int64_t last = IdOf(1);
        {
            ModalDriver driver;
            driver.Answer(QMessageBox::No);
            auto* action = Grid()->findChild<QAction*>(QStringLiteral("command%1").arg(ID_DELETE_OBJECT));
            QVERIFY(action != nullptr);
            QCOMPARE(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Delete));
            action->trigger();
            QVERIFY(driver.Done());
            QCOMPARE(driver.texts, QStringList{QStringLiteral("Delete object %1?").arg(last)});
            QCOMPARE(Model()->rowCount(), 3);
            driver.Answer(QMessageBox::Yes);
            action->trigger();
            QVERIFY(driver.Done());
            QCOMPARE(driver.unexpected, 0);
        }
        QCOMPARE(Model()->rowCount(), 2);
        QCOMPARE(Grid()->currentIndex().row(), 1);
        Grid()->OnDeleteObject();
        QCOMPARE(Model()->rowCount(), 2);
    }

    void nestedSubTableEditedAndReadBack() {
        ClickAddRow();
        document_->CommitAction()->trigger();
        bool nestedRan = false;
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<CSubTableDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog != nullptr);
            QCOMPARE(dialog->List()->rowCount(), 1); // the add row only
            dialog->AddRow();
            std::u16string cell;
            QCOMPARE(dialog->Rows().CommitText(0, 0, u"8", &cell), EditOutcome::Written);
            dialog->ShowRow(0);
            QTimer::singleShot(0, this, [&] {
                auto* nested = qobject_cast<CSubTableDlg*>(QApplication::activeModalWidget());
                QVERIFY(nested != nullptr && nested->Depth() == 1);
                nested->AddRow();
                nested->AddRow();
                std::u16string text;
                QCOMPARE(nested->Rows().CommitText(1, 0, u"-12", &text), EditOutcome::Written);
                nestedRan = true;
                nested->close();
            });
            QVERIFY(dialog->OpenNested(0, 1));
            // Return outside a text box hands the edits back as closing does.
            QTest::keyClick(dialog, Qt::Key_Return);
        });
        Grid()->OpenSubTable(0, F_ROWS);
        QVERIFY(nestedRan);
        QVERIFY(database_->changed);
        Reopen();
        Q::Object object{};
        QCOMPARE(LockForEdit(document_->Edit(), IdOf(0), &object).outcome, EditOutcome::Unchanged);
        const uint8_t* value = nullptr;
        uint32_t length = 0;
        QCOMPARE(ReadSubTableValue(document_->Edit(), F_ROWS, &value, &length).outcome, EditOutcome::Unchanged);
        const Q::SchemaField& rowsField = document_->Schema()->fields[F_ROWS];
        SubTableRows rows(rowsField);
        rows.Read(value, length);
        QCOMPARE(rows.RowCount(), size_t{1});
        QVERIFY(rows.CellTexts(0)[0] == u"8");
        uint32_t innerLength = 0;
        const uint8_t* inner = rows.Value(0, 1, &innerLength);
        SubTableRows innerRows(rowsField.subFields[1]);
        innerRows.Read(inner, innerLength);
        QCOMPARE(innerRows.RowCount(), size_t{2});
        QVERIFY(innerRows.CellTexts(1)[0] == u"-12");
        document_->UpdateCommandUI(); // the reads above bypassed the window
        // Escape hands nothing back: the value stays.
        QTimer::singleShot(0, this, [] {
            auto* dialog = qobject_cast<CSubTableDlg*>(QApplication::activeModalWidget());
            QVERIFY(dialog != nullptr);
            dialog->OnDeleteRow();
            dialog->List()->setCurrentCell(0, 0);
            dialog->OnDeleteRow();
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        document_->CommitAction()->trigger();
        Grid()->OpenSubTable(0, F_ROWS);
        QVERIFY(!database_->HasPendingChanges());
    }

    // A typed value that is not a value of its sub-field is refused in the sub-table dialog as
    // in the grid: a message naming the sub-field's range or form and the text, the old value
    // kept (99999999999 was stored as 2147483647, abc as 0).  A double click opens a filled
    // cell with its text selected, as the grid does, so that typing replaces it.
    void subTableRefusesTypedValuesThatDoNotFit() {
        const Q::SchemaField& rowsField = document_->Schema()->fields[F_ROWS];
        const uint8_t empty[4] = {4, 0, 0, 0};
        CSubTableDlg dialog(rowsField, empty, 4, Grid(), 0, false);
        dialog.AddRow();
        std::u16string cell;
        QCOMPARE(dialog.Rows().CommitText(0, 0, u"8", &cell), EditOutcome::Written);
        dialog.ShowRow(0);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, LONG_WAIT_MS));
        QTableWidget* list = dialog.List();
        for (const char* typed : {"99999999999", "abc"}) {
            const QPoint at = list->visualItemRect(list->item(0, 0)).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            auto* editor = qobject_cast<QLineEdit*>(list->indexWidget(list->model()->index(0, 0)));
            QVERIFY(editor != nullptr);
            QCOMPARE(editor->selectedText(), QStringLiteral("8")); // typing replaces the value
            QTest::keyClicks(editor, QString::fromLatin1(typed));
            ModalDriver driver;
            driver.Answer(QMessageBox::Ok);
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_VERIFY(driver.Done());
            QCOMPARE(driver.texts.size(), 1);
            QVERIFY2(driver.texts[0].contains(QStringLiteral("\"k\" holds whole numbers from -2147483648 to 2147483647")) &&
                         driver.texts[0].contains(QStringLiteral("\"%1\" is not such a value").arg(QLatin1String(typed))),
                     qPrintable(driver.texts[0]));
            QTRY_VERIFY(list->indexWidget(list->model()->index(0, 0)) == nullptr);
            QCOMPARE(list->item(0, 0)->text(), QStringLiteral("8"));
            QVERIFY(dialog.Rows().CellTexts(0)[0] == u"8");
            QCOMPARE(driver.unexpected, 0);
        }
        // A value that fits replaces the old one (5 typed over 8 was stored as 85: the text
        // opened unselected, with the caret at its end).
        const QPoint at = list->visualItemRect(list->item(0, 0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        auto* editor = qobject_cast<QLineEdit*>(list->indexWidget(list->model()->index(0, 0)));
        QVERIFY(editor != nullptr);
        QTest::keyClicks(editor, QStringLiteral("5"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(list->indexWidget(list->model()->index(0, 0)) == nullptr);
        QCOMPARE(list->item(0, 0)->text(), QStringLiteral("5"));
        QVERIFY(dialog.Rows().CellTexts(0)[0] == u"5");
        dialog.close();
    }

    void lockFreeSubTableRefusesEdits() {
        const Q::SchemaField& rowsField = document_->Schema()->fields[F_ROWS];
        const uint8_t empty[4] = {4, 0, 0, 0};
        CSubTableDlg dialog(rowsField, empty, 4, Grid(), 0, true);
        dialog.AddRow();
        QCOMPARE(dialog.Rows().RowCount(), size_t{0});
        dialog.show();
        dialog.close();
        QCOMPARE(dialog.Result().kind, SubTableResult::Nothing);
    }

    void frameCloseRecordsMaximisedState() {
        QMdiArea area;
        area.resize(600, 400);
        area.show();
        QMdiSubWindow* child = area.addSubWindow(frame_);
        child->showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(&area, LONG_WAIT_MS));
        child->close();
        QVERIFY(editorSettings.openFlags & OPEN_CHILD_MAXIMIZED);
        child->showNormal();
        child->close();
        QVERIFY(!(editorSettings.openFlags & OPEN_CHILD_MAXIMIZED));
        child->setWidget(nullptr);
        frame_->setParent(nullptr);
    }
};

int main(int argc, char** argv) {
    QTemporaryDir folder;
    workFolder = &folder;
    EditorTestApplication application(argc, argv);
    TableGridQtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tablegrid_qt_test.moc"
