// The schema editor, the index and segment dialogs, the index pane and the search dialog,
// offscreen against the real engine: a field changed into a SUB_TABLE with its values moved,
// every index kind created through the dialogs, searches of every kind against SearchIndex
// called directly, bad keys refused, and the display index across deletes and moves.
#include "editor/app/editordatabase.h"
#include "editor/app/indexdlg.h"
#include "editor/app/indexpane.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/searchindexdlg.h"
#include "editor/app/segmentdlg.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/core/settings.h"
#include "editor_qt/editortest.h"
#include "quarnix.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

namespace {

using Q = CQuarnix;

// Points at the folder on main's stack and is set before the first test runs. Path() makes the
// database folders in it.
QTemporaryDir* workFolder;

// Message boxes: every one is answered (OK unless told otherwise) and its text kept.
struct Boxes {
    // The texts add up over a test, so a check on their number counts every box since init or
    // since the last clear. A test that expects none joins them into its failure message.
    QStringList texts;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
} boxes;

// Called once, after the application exists, since the timer belongs to qApp. This timer is not
// stopped: it runs inside each box's own event loop, so a box that a dialog opens is closed before
// the call that showed it returns.
void AnswerBoxes() {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        // Just a message box that is the active modal widget is answered. An editor dialog beneath
        // it, or one waiting for its own act, is left alone.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            boxes.texts << box->text();
            QAbstractButton* button = box->button(boxes.answer);
            // A box without the wanted button gets its first one pressed; otherwise it would stay
            // open and the test would hang.
            if (!button) button = box->buttons().value(0);
            button->click();
        }
    });
    timer->start(5);
}

// Runs act on the next modal dialog of type T, from that dialog's own event loop.
template <class T> void OnNextModal(std::function<void(T*)> act) {
    // Must be called before the code that opens the dialog, because that code does not return
    // until the dialog is closed. An act that meets no dialog of its type stays armed and takes
    // the next one that appears, so two acts for the same type should not wait at the same time.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget()); dialog && dialog->isVisible()) {
            // Stopped ahead of act, which may itself open dialogs: in their event loops a running
            // timer could start the same act again.
            timer->stop();
            timer->deleteLater();
            act(dialog);
            // A failed check returns early: close the dialog so the test goes on.
            if (dialog->isVisible()) dialog->reject();
        }
    });
    timer->start(5);
}

// Gives every database a folder of its own: "migrate" becomes migrate/migrate.qsc in the work
// folder. mkpath also succeeds when the folder is there already, so the path of an existing
// database can be asked for again.
std::u16string Path(const char* name) {
    QDir(workFolder->path()).mkpath(QString::fromLatin1(name));
    return workFolder->filePath(QString::fromLatin1(name) + u'/' + QString::fromLatin1(name) + QStringLiteral(".qsc"))
        .toStdU16String();
}

QString Error(Q& q) {
    const char16_t* text = nullptr;
    q.GetErrorMessage(&text);
    return text ? QString::fromUtf16(text) : QString();
}

// An open database in the exclusive transaction with one table.
struct Database {
    Q q;
    unsigned tableId = 0;
    // The vectors are taken by value so that the schema can point into them while CreateTable
    // runs. A failed check returns from this constructor only; the test goes on, with tableId
    // still 0 if the table was not made. QCOMPARE_EQ is used because it can compare values of
    // different types.
    Database(const char* name, std::vector<Q::SchemaField> fields, std::vector<Q::SchemaIndex> indexes = {}) {
        const std::u16string path = Path(name);
        QCOMPARE_EQ(q.CreateDatabase(path.c_str()), 0u);
        QCOMPARE_EQ(q.BeginTransaction(Q::EXCLUSIVE, 10000), 0u);
        Q::Schema schema{};
        schema.tableName = u"items";
        schema.fieldTotal = static_cast<unsigned short>(fields.size());
        schema.fields = fields.data();
        schema.indexTotal = static_cast<unsigned short>(indexes.size());
        schema.indexes = indexes.empty() ? nullptr : indexes.data();
        QVERIFY2(q.CreateTable(&schema, &tableId) == 0, qPrintable(Error(q)));
    }
    // Ends the transaction before closing. The tests declare the Database ahead of the hosts,
    // panes and dialogs that point at its engine, so those are destroyed first.
    ~Database() {
        q.EndTransaction();
        q.CloseDatabase();
    }
    const Q::SchemaField& Field(const Q::Schema& schema, int i) const { return schema.fields[i]; }
};

// Stores the pointer to the name, so the name must outlive the field; the callers pass literals.
// No caller gives a length, not even for fixed types such as INT32.
Q::SchemaField F(unsigned type, const char16_t* name, unsigned length = 0) {
    Q::SchemaField field{};
    field.type = type;
    field.length = length;
    field.name = name;
    return field;
}

// The IDs of the table read through index (FIRST, then NEXT) without locks.
std::vector<long long> ReadThrough(Q& q, unsigned tableId, unsigned index) {
    // Starts with FIRST and goes on with NEXT until a read fails. The end of the index and an
    // error look the same, so a failure on the first read gives an empty list. After SearchIndex
    // the same loop yields the objects that the search found, which is how the search results are
    // compared.
    std::vector<long long> ids;
    Q::Object o{};
    for (Q::Mode mode = Q::FIRST; q.ReadObject(tableId, static_cast<Q::Mode>(mode | Q::NO_LOCK), &o, index, nullptr,
                                               nullptr) == 0;
         mode = Q::NEXT)
        ids.push_back(o.objectId);
    return ids;
}

// Positions count from 0 and index numbers from 1, so index 3 is the item at position 2. The item
// must exist, as its text is read without a check.
QString RootText(CIndexToolBar& pane, int i) {
    return pane.Tree()->topLevelItem(i)->text(0);
}

} // namespace

// The settings and the collected box texts are globals that init resets for each test. Each test
// that needs a database makes its own. The dialogs block until closed, so a test arms its act with
// OnNextModal first and calls the command afterwards; where dialogs open other dialogs, the acts
// are nested in the same way.
class SchemaQtTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        editorSettings = EditorSettings();
        editorSettings.timeFlags = 0;
        boxes = Boxes();
    }

    // INT32 b -> SUB_TABLE through the field dialog: "Copied Value" carries b's values into the
    // first row of the new sub-table.
    void fieldBecomesASubTableWithItsValues() {
        Database db("migrate", {F(Q::INT32, u"a"), F(Q::INT32, u"b")});
        // The values go to offset 4, behind the INT32 "a", so they are the values of "b". The
        // three objects get the IDs 1 to 3, which the loop at the end relies on.
        for (int32_t v : {5, 6, 7}) {
            Q::Object o{};
            QCOMPARE_EQ(db.q.NewObject(db.tableId, &o, 0), 0u);
            std::memcpy(o.data + 4, &v, 4);
            QCOMPARE_EQ(db.q.AddObject(db.tableId, &o, 0), 0u);
        }
        QCOMPARE_EQ(db.q.CommitTransaction(true), 0u);
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        CSchemaDlg dialog(&host);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Editing Table Schema - items"));
        QCOMPARE(dialog.List()->topLevelItemCount(), 2);
        dialog.SelectNode(dialog.Tree()[1].get());
        OnNextModal<CFieldDlg>([](CFieldDlg* field) {
            QCOMPARE(field->windowTitle(), QStringLiteral("Editing Field"));
            QCOMPARE(field->SizeLabel()->text(), QStringLiteral("Fixed Size"));
            field->TypeList()->setCurrentIndex(field->TypeList()->findText(QStringLiteral("SUB_TABLE")));
            // The label follows the type at once, while the dialog is still open: a SUB_TABLE has
            // no fixed size, so the number becomes an expected one.
            QCOMPARE(field->SizeLabel()->text(), QStringLiteral("Expected Size"));
            field->accept();
        });
        dialog.OnEditField();
        QCOMPARE(dialog.List()->topLevelItemCount(), 3);
        QCOMPARE(dialog.List()->topLevelItem(1)->text(1), QStringLiteral("SUB_TABLE"));
        // The dash in front marks a field one level down, inside b. The new child keeps b's old
        // type and its size of 4 bytes.
        QCOMPARE(dialog.List()->topLevelItem(2)->text(0), QStringLiteral("- Copied Value"));
        QCOMPARE(dialog.List()->topLevelItem(2)->text(1), QStringLiteral("INT32"));
        QCOMPARE(dialog.List()->topLevelItem(2)->text(3), QStringLiteral("4"));
        dialog.OnSave();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(u'|')));
        QCOMPARE(host.Schema()->fieldTotal, 2);
        QCOMPARE(host.Schema()->fields[1].type, unsigned(Q::SUB_TABLE));
        for (long long id = 1; id <= 3; ++id) {
            Q::Object o{};
            QCOMPARE_EQ(db.q.ReadObject(db.tableId, id, &o), 0u);
            void* value = nullptr;
            QVERIFY2(db.q.GetVariableField(db.tableId, 0, 0, 0, &value, &o) == 0, qPrintable(Error(db.q)));
            int32_t v = 0;
            std::memcpy(&v, value, 4);
            // Object 1 was given 5, object 2 got 6 and object 3 got 7, so the copied value is 4 +
            // id.
            QCOMPARE(v, int32_t(4 + id));
        }
    }

    // Save warns once per misaligned field and Cancel keeps the dialog open; an empty tree
    // only informs.
    void saveWarnsAndCancelKeepsTheDialogOpen() {
        // No database is opened: adding fields and the checks made before saving work on the
        // dialog's own tree.
        CQuarnix q;
        CSchemaDlg dialog(&q, Q::EXCLUSIVE);
        dialog.OnSave();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("You must supply field(s) before you can save.")});
        for (auto [type, name] : {std::pair{Q::BOOL, u"b"}, std::pair{Q::INT32, u"i"}}) {
            OnNextModal<CFieldDlg>([type, name](CFieldDlg* field) {
                QCOMPARE(field->windowTitle(), QStringLiteral("Adding New Field"));
                field->NameEdit()->setText(QString::fromUtf16(name));
                field->TypeList()->setCurrentIndex(field->TypeList()->findText(QString::fromUtf16(
                    type == Q::BOOL ? u"BOOL" : u"INT32")));
                field->accept();
            });
            dialog.OnAddField();
        }
        // The BOOL stands at offset 0 and the INT32 is moved up to 4, its next aligned place. That
        // gap is what the save question below is about.
        QCOMPARE(dialog.List()->topLevelItem(1)->text(2), QStringLiteral("4"));
        boxes = Boxes();
        boxes.answer = QMessageBox::Cancel;
        dialog.OnSave();
        // Only "i" had to be moved, so one question is asked, and the Cancel answer ends the save.
        // The result is then still Rejected.
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts[0].startsWith(QStringLiteral("Field i is not on a struct byte boundary.")));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.Buttons()->buttons().isEmpty());
    }

    // A table whose fields were padded when it was made is saved again without a word: its
    // fields stand at their aligned offsets already.  A field added behind them that needs
    // padding is still named.
    void savingAnAlignedTableAgainAsksNothing() {
        // The INT32 was padded to offset 4 when the table was made, and the INT8 follows it at 8.
        // Saving the same fields again moves nothing, so no question may appear.
        Database db("aligned", {F(Q::BOOL, u"b"), F(Q::INT32, u"i"), F(Q::INT8, u"c")});
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        {
            CSchemaDlg dialog(&host);
            QCOMPARE(dialog.List()->topLevelItem(1)->text(2), QStringLiteral("4"));
            QPushButton* save = nullptr;
            // The button is found by its text as a user sees it. The & is removed first, since it
            // only marks the access key and may be there or not.
            for (QPushButton* button : dialog.findChildren<QPushButton*>())
                if (button->text().remove(u'&') == QStringLiteral("Save")) save = button;
            QVERIFY(save != nullptr);
            QTest::mouseClick(save, Qt::LeftButton);
            QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(u'|')));
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        QVERIFY(host.LoadTableSchema());
        CSchemaDlg dialog(&host);
        // The INT8 at offset 8 leaves 9 as the next free byte. An INT32 there has to move up to
        // 12, so this field is named in the question while the older "i" is not.
        OnNextModal<CFieldDlg>([](CFieldDlg* field) {
            field->NameEdit()->setText(QStringLiteral("n"));
            field->TypeList()->setCurrentIndex(field->TypeList()->findText(QStringLiteral("INT32")));
            field->accept();
        });
        dialog.OnAddField();
        boxes.answer = QMessageBox::Cancel;
        dialog.OnSave();
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].startsWith(QStringLiteral("Field n is not on a struct byte boundary.")),
                 qPrintable(boxes.texts[0]));
    }

    // The field list's keys are plain keys: Insert and A add a field, C a child, while the
    // context menu shows the texts it always has ("Add Field\tCtrl+F"); Ctrl+F itself does
    // nothing.
    void listKeysAndTheMenuTexts() {
        CQuarnix q;
        CSchemaDlg dialog(&q, Q::EXCLUSIVE);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, LONG_WAIT_MS));
        dialog.List()->setFocus();
        int opened = 0;
        // Arms the act for one field dialog and counts it in opened, so a test can tell whether a
        // key brought up the dialog.
        const auto add = [&opened](const char* name, const char* type) {
            OnNextModal<CFieldDlg>([&opened, name, type](CFieldDlg* field) {
                ++opened;
                QCOMPARE(field->windowTitle(), QStringLiteral("Adding New Field"));
                field->NameEdit()->setText(QString::fromLatin1(name));
                field->TypeList()->setCurrentIndex(field->TypeList()->findText(QString::fromLatin1(type)));
                field->accept();
            });
        };
        // Armed before Ctrl+F on purpose: had that key opened the dialog, the act would have
        // filled it and opened would be 1. As nothing opens, the same act is still waiting and
        // serves the Insert key two steps later.
        add("i", "INT32");
        QTest::keyClick(dialog.List(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(opened, 0);
        QCOMPARE(dialog.List()->topLevelItemCount(), 0);
        QTest::keyClick(dialog.List(), Qt::Key_Insert);
        QCOMPARE(opened, 1);
        add("s", "SUB_TABLE");
        QTest::keyClick(dialog.List(), Qt::Key_A);
        QCOMPARE(opened, 2);
        QCOMPARE(dialog.List()->topLevelItemCount(), 2);
        // A child needs a parent that can hold it, so the SUB_TABLE "s" is selected before C is
        // pressed.
        dialog.SelectNode(dialog.Tree()[1].get());
        add("c", "INT32");
        QTest::keyClick(dialog.List(), Qt::Key_C);
        QCOMPARE(opened, 3);
        QCOMPARE(dialog.List()->topLevelItemCount(), 3);
        QCOMPARE(dialog.List()->topLevelItem(2)->text(0), QStringLiteral("- c"));

        QStringList texts;
        auto* timer = new QTimer(&dialog);
        // The menu is a popup and not a modal dialog, so OnNextModal would not see it; this timer
        // asks for the active popup instead. Closing the menu lets the call that opened it return.
        QObject::connect(timer, &QTimer::timeout, [timer, &texts] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr || !menu->isVisible()) return;
            timer->stop();
            for (QAction* action : menu->actions()) texts << action->text();
            menu->close();
        });
        timer->start(5);
        // The signal is emitted directly and takes the place of a right click. It returns after
        // the menu has been closed, so texts is filled by the next line. Qt shows what follows the
        // tab in a menu text as the shortcut, without making it one.
        emit dialog.List()->customContextMenuRequested(QPoint(4, 4));
        QCOMPARE(texts, (QStringList{QStringLiteral("Add Field\tCtrl+F"), QStringLiteral("Add Child\tCtrl+C"),
                                     QStringLiteral("Edit\tEnter"), QStringLiteral("Delete\tDelete"),
                                     QStringLiteral("Move Up\tPage Up"), QStringLiteral("Move Down\tPage Down")}));
    }

    // Create mode: the properties step fills the header (cancelled: the dialog stays open),
    // then the table is created with the editor's fields and opened.
    void createModeMakesTheTable() {
        Database db("create", {F(Q::INT32, u"x")});
        CSchemaDlg dialog(&db.q, Q::EXCLUSIVE);
        for (const char* type : {"INT64", "ASTR"}) {
            OnNextModal<CFieldDlg>([type](CFieldDlg* field) {
                field->NameEdit()->setText(QString::fromLatin1(type).toLower());
                field->TypeList()->setCurrentIndex(field->TypeList()->findText(QString::fromLatin1(type)));
                field->accept();
            });
            dialog.OnAddField();
        }
        // The properties hook returns this flag. The first save is therefore cancelled there
        // although a name was filled in: no table is made and createdTableId stays 0. The second
        // save with the same fields goes through.
        bool give = false;
        uint32_t opened = 0;
        dialog.tableProperties = [&give](Q::Schema* header, QWidget*) {
            header->tableName = u"made";
            return give;
        };
        dialog.openTable = [&opened](uint32_t tableId) { opened = tableId; };
        dialog.OnSave();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.createdTableId, 0u);
        give = true;
        dialog.OnSave();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.createdTableId != 0);
        QCOMPARE(opened, dialog.createdTableId);
        // A new host reads the schema from the engine, so the checks see the table as it was
        // created and not the dialog's own copy.
        EngineTableHost host(&db.q, dialog.createdTableId);
        QVERIFY(host.LoadTableSchema());
        QCOMPARE(QString::fromUtf16(host.Schema()->tableName), QStringLiteral("made"));
        QCOMPARE(host.Schema()->fieldTotal, 2);
        QCOMPARE(host.Schema()->fields[0].type, unsigned(Q::INT64));
        QCOMPARE(host.Schema()->fields[1].type, unsigned(Q::ASTR));
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(u'|')));
    }

    void everyIndexKindThroughTheDialogsAndItsSearches() {
        Database db("kinds", {F(Q::INT32, u"n"), F(Q::RECT, u"r"), F(Q::CUBE, u"c"), F(Q::DATE, u"d1"),
                              F(Q::DATE, u"d2"), F(Q::FILETIME, u"f1"), F(Q::FILETIME, u"f2"), F(Q::ASTR, u"s"),
                              F(Q::USTR, u"w"), F(Q::PATTERN2D, u"p")});
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        const Q::Schema& schema = *host.Schema();
        constexpr uint32_t BASE = 154000;
        // FILETIME values count steps of 100 nanoseconds: 86,400 seconds times 10,000,000 is one
        // day. The DATE fields count whole days, so the same BASE serves for both.
        constexpr uint64_t DAY = 864000000000ull;
        // Object i covers 10i to 10i + 5 on each axis, the days BASE + i to BASE + i + 2, and one
        // hour from midnight of day BASE + i. Odd objects say "red apple" and even ones "blue
        // sky". The expected results of the searches below follow from these numbers.
        for (int32_t i = 1; i <= 6; ++i) {
            Q::Object o{};
            QCOMPARE_EQ(db.q.NewObject(db.tableId, &o, 0), 0u);
            // Offsets are taken from the loaded schema, because the engine may pad between fields.
            // The size must be that of the field's type, as nothing here checks it.
            auto put = [&](int field, const void* value, size_t size) { std::memcpy(o.data + schema.fields[field].offset, value, size); };
            const int32_t r[4] = {10 * i, 10 * i, 10 * i + 5, 10 * i + 5};
            const int32_t c[6] = {10 * i, 10 * i, 10 * i, 10 * i + 5, 10 * i + 5, 10 * i + 5};
            const uint32_t d[2] = {BASE + uint32_t(i), BASE + uint32_t(i) + 2};
            const uint64_t f[2] = {(BASE + i) * DAY, (BASE + i) * DAY + 36000000000ull};
            put(0, &i, 4);
            put(1, r, 16);
            put(2, c, 24);
            put(3, &d[0], 4);
            put(4, &d[1], 4);
            put(5, &f[0], 8);
            put(6, &f[1], 8);
            const std::string text = i % 2 ? "red apple" : "blue sky";
            // The three variable values are laid one after another in field order: s with its zero
            // byte, w as two bytes per character with a two-byte zero, then the pattern. The
            // pattern starts with 20, its own length in bytes, followed by two points: for i = 1
            // these are (1,2) and (3,4).
            std::vector<uint8_t> variable(text.begin(), text.end());
            variable.push_back(0);
            for (char ch : text) variable.insert(variable.end(), {uint8_t(ch), 0});
            variable.insert(variable.end(), {0, 0});
            const int32_t pattern[5] = {20, i, i + 1, i + 2, i + 3};
            variable.insert(variable.end(), reinterpret_cast<const uint8_t*>(pattern),
                            reinterpret_cast<const uint8_t*>(pattern) + 20);
            QVERIFY2(db.q.PutVariableValues(db.tableId, variable.data(), unsigned(variable.size()), 0, 3, &o) == 0,
                     qPrintable(Error(db.q)));
            QVERIFY2(db.q.AddObject(db.tableId, &o, 0) == 0, qPrintable(Error(db.q)));
        }
        QCOMPARE_EQ(db.q.CommitTransaction(true), 0u);

        CIndexToolBar pane;
        pane.SetHost(&host);
        QCOMPARE(pane.Tree()->topLevelItemCount(), 0);
        struct Segment {
            const char* field;
            bool flag; // Descending, or Tokenized in a token list
        };
        // Adds one index as a user would, with a nested act for each segment. The kind is chosen
        // first, since changing it later empties the segment list. If the dialog refuses the input
        // it is still visible after accept() and is closed, so that OnAddIndex can return.
        auto add = [&](int kindPosition, std::vector<Segment> segments, const char* exponent = nullptr) {
            OnNextModal<CIndexDlg>([kindPosition, segments, exponent](CIndexDlg* dialog) {
                dialog->KindList()->setCurrentIndex(kindPosition);
                for (const Segment& segment : segments) {
                    OnNextModal<CSegmentDlg>([segment](CSegmentDlg* s) {
                        const int at = s->FieldList()->findText(QString::fromLatin1(segment.field));
                        QVERIFY2(at >= 0, segment.field);
                        s->FieldList()->setCurrentIndex(at);
                        s->DescendingBox()->setChecked(segment.flag);
                        s->accept();
                    });
                    dialog->OnAddSegment();
                }
                if (exponent) dialog->ExponentEdit()->setText(QString::fromLatin1(exponent));
                dialog->accept();
                if (dialog->isVisible()) dialog->reject();
            });
            pane.OnAddIndex();
        };
        // The order of these calls gives the indexes their numbers 1 to 8, which the searches
        // below use.
        add(0, {{"n", true}});                        // 1 B+ Tree
        add(1, {{"r", false}});                       // 2 Spatial (RECT)
        add(1, {{"c", false}});                       // 3 Spatial (CUBE)
        add(2, {{"d1", false}, {"d2", false}});       // 4 Temporal (DATE)
        add(2, {{"f1", false}, {"f2", false}});       // 5 Temporal (FILETIME)
        add(3, {{"s", true}, {"n", false}});          // 6 ASCII list: n goes ahead of s
        add(4, {{"w", true}}, "5");                   // 7 Wide list
        add(5, {{"p", false}});                       // 8 Pattern
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(u'|')));
        const Q::Schema& indexed = *host.Schema();
        QCOMPARE(indexed.indexTotal, 8);
        const unsigned kinds[8] = {Q::B_TREE, Q::S_TREE, Q::S_TREE, Q::T_TREE, Q::T_TREE, Q::A_LIST, Q::W_LIST, Q::PATTERN};
        for (int i = 0; i < 8; ++i) QCOMPARE(unsigned(indexed.indexes[i].type), kinds[i]);
        QCOMPARE(indexed.indexes[0].segments[0].mode, unsigned(Q::DESCENDING));
        // The token field s was added first, but n now stands in front of it. Its four bytes are
        // the binary part of the key, hence the binaryLength of 4.
        QCOMPARE(indexed.indexes[5].segments[0].field, 0);
        QCOMPARE(indexed.indexes[5].segments[1].mode, unsigned(Q::TOKEN_FIELD));
        QCOMPARE(indexed.indexes[5].binaryLength, 4);
        QCOMPARE(indexed.indexes[6].maxObjects, 5);
        QCOMPARE(pane.Tree()->topLevelItemCount(), 8);
        QCOMPARE(RootText(pane, 5), QStringLiteral("ASCII List Index 6"));
        QCOMPARE(pane.Tree()->topLevelItem(5)->child(1)->text(0), QStringLiteral("s - (Tokenized)"));

        // Each search through the pane lists the same objects as SearchIndex called directly.
        std::vector<long long> found;
        auto search = [&](unsigned number, std::function<void(CSearchIndexDlg*)> fill) {
            // Object IDs start at 1, so -1 matches no real result. If a check below returns early,
            // the comparison in the test fails too and does not reuse the result of the search
            // before.
            found = {-1};
            pane.SelectIndex(number);
            QVERIFY(pane.CommandEnabled(ID_SEARCH_INDEX));
            OnNextModal<CSearchIndexDlg>([fill](CSearchIndexDlg* dialog) {
                fill(dialog);
                dialog->accept();
            });
            pane.OnSearchIndex();
            QCOMPARE(host.DisplayIndex(), number);
            QVERIFY(RootText(pane, int(number) - 1).endsWith(u'*'));
            found = ReadThrough(db.q, db.tableId, number);
        };
        // Runs the same search with raw keys and reads the outcome through the index. It replaces
        // what the pane's search had found in the engine, so search() has already copied its list
        // into found.
        auto direct = [&](unsigned number, const void* first, const void* second) {
            long long count = 0;
            const uint64_t result = db.q.SearchIndex(db.tableId, number, first, second, Q::Mode{}, &count);
            return result == 0 ? ReadThrough(db.q, db.tableId, number) : std::vector<long long>{-1};
        };
        auto edits = [](std::vector<const char*> texts) {
            return [texts](CSearchIndexDlg* dialog) {
                for (size_t i = 0; i < texts.size(); ++i) dialog->Edit(int(i))->setText(QString::fromLatin1(texts[i]));
            };
        };
        // The raw key has both minimums first and then both maximums, while the dialog asks for
        // minimum and maximum axis by axis. Object 1 covers 10 to 15 and object 2 covers 20 to 25,
        // so both lie within 0 to 25; object 3 starts at 30.
        const int32_t rect[4] = {0, 0, 25, 25};
        search(2, edits({"0", "25", "0", "25"}));
        QCOMPARE(found, (std::vector<long long>{1, 2}));
        QCOMPARE(found, direct(2, rect, nullptr));
        QCOMPARE(pane.lastFound, 2);
        // The third object ends at 35 on every axis and is just within the cube, which makes
        // three.
        const int32_t cube[6] = {0, 0, 0, 35, 35, 35};
        search(3, edits({"0", "35", "0", "35", "0", "35"}));
        QCOMPARE(found.size(), size_t(3));
        QCOMPARE(found, direct(3, cube, nullptr));
        // Day numbers count from this date, so the pickers are set by adding the same numbers that
        // the raw keys hold.
        const QDate epoch(1601, 1, 1);
        search(4, [&](CSearchIndexDlg* dialog) {
            QVERIFY(!dialog->TimePicker(false)->isEnabled());
            dialog->DatePicker(false)->setDate(epoch.addDays(BASE + 2));
            dialog->DatePicker(true)->setDate(epoch.addDays(BASE + 3));
        });
        // An object is found when its days overlap the range. Object 1 reaches from BASE + 1 to
        // BASE + 3, object 2 begins at BASE + 2 and object 3 at BASE + 3; object 4 begins a day
        // too late.
        const uint32_t days[2] = {BASE + 2, BASE + 3};
        QCOMPARE(found.size(), size_t(3));
        QCOMPARE(found, direct(4, days, nullptr));
        search(5, [&](CSearchIndexDlg* dialog) {
            dialog->DatePicker(false)->setDate(epoch.addDays(BASE + 2));
            dialog->DatePicker(true)->setDate(epoch.addDays(BASE + 2));
            dialog->TimePicker(false)->setTime(QTime(0, 0, 0));
            dialog->TimePicker(true)->setTime(QTime(23, 59, 59));
        });
        // The added number is 86,399 seconds in steps of 100 nanoseconds, which is 23:59:59. Each
        // object covers the first hour of its own day, so this day holds object 2 alone.
        const uint64_t times[2] = {(BASE + 2) * DAY, (BASE + 2) * DAY + 863990000000ull};
        QCOMPARE(found, (std::vector<long long>{2}));
        QCOMPARE(found, direct(5, times, nullptr));
        // The binary part is typed as hex bytes in memory order: 03 00 00 00 is the INT32 3, low
        // byte first. Object 3 is odd and so has the word "red".
        search(6, edits({"03 00 00 00", "red"}));
        const uint8_t prefix[4] = {3, 0, 0, 0};
        QCOMPARE(found, (std::vector<long long>{3}));
        QCOMPARE(found, direct(6, prefix, "red"));
        // The next token search offers the remembered text selected, so that typing replaces it;
        // a search that finds nothing says so.
        search(6, [](CSearchIndexDlg* dialog) {
            QCOMPARE(dialog->Edit(1)->selectedText(), QStringLiteral("red"));
            QTest::keyClicks(dialog->Edit(1), QStringLiteral("mauve"));
            QCOMPARE(dialog->Edit(1)->text(), QStringLiteral("mauve"));
        });
        QVERIFY(found.empty());
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("No object matches the search.")});
        boxes.texts.clear();
        // Index 7 has no binary part, so the first box stays empty and the direct call passes a
        // null key for it. The word is searched as wide text; the even objects have it.
        search(7, edits({"", "blue"}));
        QCOMPARE(found, (std::vector<long long>{2, 4, 6}));
        QCOMPARE(found, direct(7, nullptr, u"blue"));
        search(8, edits({"(1,2) (3,4)", "0"}));
        const int32_t pattern[5] = {20, 1, 2, 3, 4};
        long long count = 0;
        // Called without direct(), because the second key of a pattern search is a number here and
        // direct() takes pointers. found was read before this second search.
        QCOMPARE_EQ(db.q.SearchIndex(db.tableId, 8, pattern, 0u, Q::Mode{}, &count), 0u);
        QCOMPARE(found, ReadThrough(db.q, db.tableId, 8));
        QVERIFY(!found.empty());
        QVERIFY2(boxes.texts.isEmpty(), qPrintable(boxes.texts.join(u'|')));

        // The next spatial search opens with the values remembered from the last one; a bad number keeps the
        // dialog open and searches nothing.
        pane.OnDisplayByObjectId();
        QCOMPARE(host.DisplayIndex(), 0u);
        pane.SelectIndex(2);
        bool stayedOpen = false;
        OnNextModal<CSearchIndexDlg>([&stayedOpen](CSearchIndexDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Searching Spatial Index"));
            QCOMPARE(dialog->Edit(1)->text(), QStringLiteral("35")); // the last spatial search (CUBE)
            // The remembered values come from a cube, but index 2 is on a RECT, so the boxes of
            // the third axis are hidden.
            QVERIFY(!dialog->Edit(4)->isVisibleTo(dialog));
            dialog->Edit(0)->setText(QStringLiteral("ten"));
            dialog->accept();
            // Read inside the act, before reject() closes the dialog: afterwards the test could no
            // longer tell a refusal from an accepted search.
            stayedOpen = dialog->isVisible();
            dialog->reject();
        });
        pane.OnSearchIndex();
        QVERIFY(stayedOpen);
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY(boxes.texts[0].startsWith(QStringLiteral("Left: \"ten\"")));
        QCOMPARE(host.DisplayIndex(), 0u);
        // A B+ Tree cannot be searched here.
        pane.SelectIndex(1);
        QVERIFY(!pane.CommandEnabled(ID_SEARCH_INDEX));
        QVERIFY(pane.CommandEnabled(ID_DISPLAY_BY_INDEX));
    }

    // The exponent is refused above 50 and the dialog stays open; an empty list only informs.
    void indexDialogRefusesBadInput() {
        Database db("refuse", {F(Q::ASTR, u"s")});
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        // The 0 asks for a new index and not for an existing one. The table has none yet, so the
        // title gives it the number 1.
        CIndexDlg dialog(&host, 0);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Creating New Index - 1"));
        dialog.accept();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("Please select index segments before trying to save the changes")});
        dialog.KindList()->setCurrentIndex(3);
        // The dialog is never shown, so isVisible() would be false for everything in it.
        // isVisibleTo() tells whether the box would appear if the dialog were shown.
        QVERIFY(dialog.ExponentEdit()->isVisibleTo(&dialog));
        OnNextModal<CSegmentDlg>([](CSegmentDlg* s) {
            QVERIFY(!s->InvertedBox()->isVisibleTo(s));
            QCOMPARE(s->DescendingBox()->text(), QStringLiteral("Tokenized"));
            s->DescendingBox()->setChecked(true);
            s->accept();
        });
        dialog.OnAddSegment();
        dialog.ExponentEdit()->setText(QStringLiteral("65536"));
        dialog.accept();
        QCOMPARE(boxes.texts.size(), 2);
        QCOMPARE(host.Schema()->indexTotal, 0);
        // Choosing another kind drops the segment that was added for the token list.
        dialog.KindList()->setCurrentIndex(0);
        QCOMPARE(dialog.Segments().size(), size_t(0));
    }

    // A text field of a token list is indexed by its words: choosing one ticks "Tokenized", and
    // OK with the box unticked says what to change and keeps the dialog (the engine refused the
    // index with "invalid field type. Segment 0 in index 1"); a number stands untokenized in
    // front of the words.
    void tokenListTextFieldIsTokenized() {
        Database db("tokens", {F(Q::INT32, u"n"), F(Q::ASTR, u"s")});
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        CIndexDlg dialog(&host, 0);
        dialog.KindList()->setCurrentIndex(3);
        // A failed check inside the act returns early and the dialog is then closed, so this flag
        // shows that the act ran to its end.
        bool ran = false;
        OnNextModal<CSegmentDlg>([&ran](CSegmentDlg* s) {
            s->FieldList()->setCurrentIndex(s->FieldList()->findText(QStringLiteral("s")));
            QVERIFY(s->DescendingBox()->isChecked());
            // Space on the box toggles it as a user would. With the box off, OK brings up a
            // message, which is answered before click() returns; the dialog must then still be
            // visible. Ticking the box again lets the same dialog be accepted.
            QTest::keyClick(s->DescendingBox(), Qt::Key_Space);
            QVERIFY(!s->DescendingBox()->isChecked());
            s->Buttons()->button(QDialogButtonBox::Ok)->click();
            QVERIFY(s->isVisible());
            QCOMPARE(boxes.texts.size(), 1);
            QVERIFY2(boxes.texts[0].contains(QStringLiteral("tick \"Tokenized\" for the field s")), qPrintable(boxes.texts[0]));
            QTest::keyClick(s->DescendingBox(), Qt::Key_Space);
            QVERIFY(s->DescendingBox()->isChecked());
            s->Buttons()->button(QDialogButtonBox::Ok)->click();
            ran = true;
        });
        dialog.OnAddSegment();
        QVERIFY(ran);
        OnNextModal<CSegmentDlg>([](CSegmentDlg* s) {
            s->FieldList()->setCurrentIndex(s->FieldList()->findText(QStringLiteral("n")));
            QVERIFY(!s->DescendingBox()->isChecked() && !s->DescendingBox()->isEnabled());
            s->Buttons()->button(QDialogButtonBox::Ok)->click();
        });
        dialog.OnAddSegment();
        dialog.accept();
        // The one text is the earlier refusal, so saving the index added no message.
        QCOMPARE(boxes.texts.size(), 1);
        QCOMPARE(host.Schema()->indexTotal, 1);
        // The field s was chosen first but stands second: the untokenized number goes in front of
        // the words.
        QCOMPARE(host.Schema()->indexes[0].segments[1].mode, unsigned(Q::TOKEN_FIELD));
        QCOMPARE(host.Schema()->indexes[0].segments[0].field, 0);
    }

    // Deleting index 1 of 3 while 3 is displayed moves the mark to 2; deleting the display
    // index goes back to object-ID order; moving the display index takes the mark along.
    void displayMarkFollowsDeletesAndMoves() {
        // Each index has one segment whose first number is the field's position: a, b and c. The
        // index entries hold pointers to these vectors, so the vectors must live until the
        // Database has been made.
        std::vector<Q::SchemaSegment> a{{0, 0}}, b{{1, 0}}, c{{2, 0}};
        std::vector<Q::SchemaIndex> indexes(3);
        indexes[0] = {0, Q::B_TREE, 1, {0}, a.data()};
        indexes[1] = {0, Q::B_TREE, 1, {0}, b.data()};
        indexes[2] = {0, Q::B_TREE, 1, {0}, c.data()};
        Database db("display", {F(Q::INT32, u"a"), F(Q::INT32, u"b"), F(Q::INT32, u"c")}, indexes);
        QCOMPARE_EQ(db.q.CommitTransaction(true), 0u);
        EngineTableHost host(&db.q, db.tableId);
        QVERIFY(host.LoadTableSchema());
        CIndexToolBar pane;
        pane.SetHost(&host);
        pane.SelectIndex(3);
        pane.OnDisplayByIndex();
        QCOMPARE(RootText(pane, 2), QStringLiteral("B+ Tree Index 3*"));
        pane.SelectIndex(1);
        pane.OnDeleteIndex();
        QCOMPARE(boxes.texts, QStringList{QStringLiteral("This action will delete index 1.\nDo you wish to continue?")});
        QCOMPARE(host.Schema()->indexTotal, 2);
        QCOMPARE(host.DisplayIndex(), 2u);
        QCOMPARE(RootText(pane, 1), QStringLiteral("B+ Tree Index 2*"));
        // The child item names the index's field. It shows that the marked index is still the one
        // on c, and not just whichever index now has the number 2.
        QCOMPARE(pane.Tree()->topLevelItem(1)->child(0)->text(0), QStringLiteral("c"));
        // Move the display index up: the mark follows.
        pane.SelectIndex(2);
        pane.OnMoveIndex(true);
        QCOMPARE(host.DisplayIndex(), 1u);
        QCOMPARE(RootText(pane, 0), QStringLiteral("B+ Tree Index 1*"));
        QCOMPARE(pane.Tree()->topLevelItem(0)->child(0)->text(0), QStringLiteral("c"));
        // Cancel keeps everything; deleting the display index returns to object-ID order.
        boxes.answer = QMessageBox::Cancel;
        pane.SelectIndex(1);
        pane.OnDeleteIndex();
        QCOMPARE(host.Schema()->indexTotal, 2);
        boxes.answer = QMessageBox::Ok;
        // The selection outlives the cancelled attempt, so the same index is deleted now without
        // being selected again.
        pane.OnDeleteIndex();
        QCOMPARE(host.Schema()->indexTotal, 1);
        QCOMPARE(host.DisplayIndex(), 0u);
        QCOMPARE(RootText(pane, 0), QStringLiteral("B+ Tree Index 1"));
        // A transaction begun shared turns the editing commands off (the setting does not count).
        editorSettings.transactionMode = Q::EXCLUSIVE;
        // The setting says exclusive and the host says shared, so the commands can only be off if
        // the pane asks the host.
        host.mode = Q::SHARED;
        QVERIFY(!pane.CommandEnabled(ID_ADD_INDEX));
        QVERIFY(!pane.CommandEnabled(ID_EDIT_INDEX));
        pane.SetHost(nullptr);
        QCOMPARE(RootText(pane, 0), QStringLiteral("No table open"));
    }

    // The pane inside a table frame works on the table document: its display index, its
    // schema copy and its views; the Table Schema command opens the schema editor.
    void paneInTheTableFrame() {
        // These two are declared outside the block because the Database in it must be closed again
        // before the editor opens the same files.
        QString path;
        unsigned tableId = 0;
        {
            std::vector<Q::SchemaSegment> a{{0, 0}}, b{{1, 0}}, c{{2, 0}};
            std::vector<Q::SchemaIndex> indexes(3);
            indexes[0] = {0, Q::B_TREE, 1, {0}, a.data()};
            indexes[1] = {0, Q::B_TREE, 1, {0}, b.data()};
            indexes[2] = {0, Q::B_TREE, 1, {0}, c.data()};
            Database db("frame", {F(Q::INT32, u"a"), F(Q::INT32, u"b"), F(Q::INT32, u"c")}, indexes);
            for (int32_t i = 1; i <= 3; ++i) {
                Q::Object o{};
                QCOMPARE_EQ(db.q.NewObject(db.tableId, &o, 0), 0u);
                // The three columns sort the objects differently: a gives 1, 2, 3, b gives 3, 2,
                // 1, and c, with the values 2, 4 and 1, gives 3, 1, 2.
                const int32_t values[3] = {i, 10 - i, i * 7 % 5};
                std::memcpy(o.data, values, 12);
                QCOMPARE_EQ(db.q.AddObject(db.tableId, &o, 0), 0u);
            }
            QCOMPARE_EQ(db.q.CommitTransaction(true), 0u);
            tableId = db.tableId;
        }
        path = QString::fromStdU16String(Path("frame"));
        RegisterSchemaWindows();
        EditorDatabase* database = OpenEditorDatabase(path, Q::EXCLUSIVE, 10000);
        QVERIFY(database != nullptr);
        CQRNTableDoc* document = nullptr;
        CQRNTableFrame* frame = ShowTableWindow(database, tableId, &document);
        QVERIFY(frame != nullptr);
        QVERIFY(frame->IndexPane() != nullptr);
        auto* pane = qobject_cast<CIndexToolBar*>(frame->IndexPane()->widget());
        QVERIFY(pane != nullptr);
        QCOMPARE(pane->Tree()->topLevelItemCount(), 3);
        // The database's transaction began exclusive: the setting changed since does not count.
        editorSettings.transactionMode = Q::SHARED;
        QVERIFY(pane->CommandEnabled(ID_ADD_INDEX));
        pane->SelectIndex(3);
        pane->OnDisplayByIndex();
        QCOMPARE(document->displayIndex, 3u);
        pane->SelectIndex(1);
        // Asks its question, which the timer answers with OK. That text stays in the list and is
        // the one box counted at the end of this test.
        pane->OnDeleteIndex();
        QCOMPARE(document->Schema()->indexTotal, 2);
        QCOMPARE(document->displayIndex, 2u);
        QCOMPARE(RootText(*pane, 1), QStringLiteral("B+ Tree Index 2*"));
        QCOMPARE(RootText(*pane, 0), QStringLiteral("B+ Tree Index 1"));
        // Add an index through the dialogs: the document's schema has it.
        OnNextModal<CIndexDlg>([](CIndexDlg* dialog) {
            OnNextModal<CSegmentDlg>([](CSegmentDlg* s) {
                s->FieldList()->setCurrentIndex(s->FieldList()->findText(QStringLiteral("a")));
                s->accept();
            });
            dialog->OnAddSegment();
            dialog->accept();
        });
        pane->OnAddIndex();
        QCOMPARE(document->Schema()->indexTotal, 3);
        QCOMPARE(RootText(*pane, 2), QStringLiteral("B+ Tree Index 3"));
        // Keys with the tree focused: the window's Ctrl+O and Ctrl+I stay the window's (Ctrl+I
        // hides and shows the pane); the pane's own commands have keys of their own.
        frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame, LONG_WAIT_MS));
        pane->Tree()->setFocus();
        // Focus arrives through the event loop, so it is waited for and not just checked. Without
        // it the keys below would not go to the tree.
        QTRY_VERIFY(pane->Tree()->hasFocus());
        pane->SelectIndex(3);
        // Shows the table through the selected index 3. Plain Ctrl+O must then leave it so, and
        // Ctrl+Shift+O returns to object-ID order.
        QTest::keyClick(pane->Tree(), Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(document->displayIndex, 3u);
        QTest::keyClick(pane->Tree(), Qt::Key_O, Qt::ControlModifier);
        QCOMPARE(document->displayIndex, 3u);
        QTest::keyClick(pane->Tree(), Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(document->displayIndex, 0u);
        const bool shown = frame->IndexPane()->isVisible();
        QTest::keyClick(pane->Tree(), Qt::Key_I, Qt::ControlModifier);
        QCOMPARE(frame->IndexPane()->isVisible(), !shown);
        // A tucked-away pane leaves its tab on the left edge; the tab brings the pane back, the
        // pane's close button tucks it away again, and a second table window starts as the
        // user last left a pane.
        if (frame->IndexPane()->isVisible())
            frame->IndexesAction()->trigger();
        QVERIFY(frame->IndexTab() != nullptr);
        QTRY_VERIFY(frame->IndexTab()->isVisible());
        QCOMPARE(frame->toolBarArea(frame->IndexTab()), Qt::LeftToolBarArea);
        auto* tab = frame->IndexTab()->findChild<QToolButton*>(QStringLiteral("indexTabButton"));
        QVERIFY(tab != nullptr && tab->text() == QStringLiteral("Table Indexes"));
        QVERIFY(tab->width() < tab->height()); // the text runs upwards
        QTest::mouseClick(tab, Qt::LeftButton);
        QTRY_VERIFY(frame->IndexPane()->isVisible());
        QVERIFY(!frame->IndexTab()->isVisible());
        {
            // A second window on the same document, made while the pane is open, so it starts with
            // the pane open and its tab hidden. It is deleted at the end of the block, which
            // leaves the first window as before.
            auto* second = static_cast<CQRNTableFrame*>(document->CreateView(nullptr));
            second->show();
            QTRY_VERIFY(second->IndexPane()->isVisible());
            QVERIFY(!second->IndexTab()->isVisible());
            delete second;
        }
        frame->IndexPane()->close();
        QTRY_VERIFY(frame->IndexTab()->isVisible());
        {
            // The pane was closed just above, so this new window starts with the tab showing and
            // the pane hidden.
            auto* third = static_cast<CQRNTableFrame*>(document->CreateView(nullptr));
            third->show();
            QTRY_VERIFY(third->IndexTab()->isVisible());
            QVERIFY(!third->IndexPane()->isVisible());
            delete third;
        }
        // The schema editor on the document: rename nothing, add a field, save.
        OnNextModal<CSchemaDlg>([](CSchemaDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Editing Table Schema - items"));
            OnNextModal<CFieldDlg>([](CFieldDlg* field) {
                field->NameEdit()->setText(QStringLiteral("note"));
                field->TypeList()->setCurrentIndex(field->TypeList()->findText(QStringLiteral("USTR")));
                field->accept();
            });
            dialog->OnAddField();
            dialog->OnSave();
        });
        // Does not return until the schema editor has closed, so the act above has to be armed
        // before it.
        document->SchemaAction()->trigger();
        // The single text is the question about deleting index 1; adding the field and saving the
        // schema brought up nothing.
        QVERIFY2(boxes.texts.size() == 1, qPrintable(boxes.texts.join(u'|')));
        QCOMPARE(document->Schema()->fieldTotal, 4);
        QCOMPARE(document->Schema()->indexTotal, 3);
        // The index added on field a still refers to field 0 after the schema was saved with one
        // more field.
        QCOMPARE(document->Schema()->indexes[2].segments[0].field, 0);
        // The window goes before the document it shows.
        delete frame;
        delete document;
    }
};

int main(int argc, char** argv) {
    // Declared first and so destroyed last, after the test and the application that use the
    // folder. The application object is the editor's own test class and takes this folder, which
    // is why main is written out here.
    QTemporaryDir folder;
    workFolder = &folder;
    EditorTestApplication application(argc, argv, &folder, EditorFolders::SettingsAndRuntime);
    // Needs the application, to which the timer belongs, and must come before the tests, since a
    // box that nobody answers would block them.
    AnswerBoxes();
    SchemaQtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "schema_qt_test.moc"
