// Script windows offscreen: saving and reopening UTF-16 scripts (and UTF-8 files without the
// mark), the query templates, runs on the worker (a compile error, a structure result in the
// panes, events in the Message Log, Stop with status 46, abandoning a run stuck in a native
// call), Save Compilation viewed in the compiled-script window (also a damaged file), a
// script that binds the engine library and adds an object that a second engine object reads,
// the same from a query of a table window whose grid shows the object after Refresh, the
// every-library option, Find / Replace, the right-click menu, and structure cells opening the
// sub-table dialog's read-only structure form (nested again).
#include "editor/app/compiledview.h"
#include "editor/app/databasedoc.h"
#include "editor/app/editordatabase.h"
#include "editor/app/mainframe.h"
#include "editor/app/objectgridview.h"
#include "editor/app/optionsdlg.h"
#include "editor/app/outputpanes.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptframe.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editor/app/subtabledlg.h"
#include "editor/app/windowsdlg.h"
#include "editor/core/settings.h"
#include "platform/winsystem.h"
#include "quarnix.h"
#include "wendal.h"
#include "editortest.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QStatusBar>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QSignalSpy>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/resource.h>

namespace {

struct Box {
    QString text;
    QString caption;
};
std::vector<Box> boxes;

// A System::MessageBox that blocks its worker until released: a run stuck in a native call.
std::mutex stuckLock;
std::condition_variable stuckChanged;
bool stuckEntered = false, stuckReleased = false;
int StuckBox(void*, LPCWSTR, LPCWSTR, UINT) {
    std::unique_lock<std::mutex> guard(stuckLock);
    stuckEntered = true;
    stuckChanged.notify_all();
    stuckChanged.wait(guard, [] { return stuckReleased; });
    return 1;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A new script window whose text is run to its end.
struct Window {
    CWendalDoc document;
    std::unique_ptr<CWendalFrame> frame;
    Window() {
        document.NewDocument();
        frame.reset(static_cast<CWendalFrame*>(document.CreateView(nullptr)));
    }
    CWendalView* View() const { return frame->View(); }
    // Runs the text; false when the run did not end within the long wait.
    bool Run(const QString& text) {
        View()->setPlainText(text);
        QSignalSpy ended(&View()->Runner(), &CScriptRunner::runEnded);
        View()->OnExecute();
        return QTest::qWaitFor([&ended] { return ended.count() == 1; }, LONG_WAIT_MS);
    }
};

// The item of a menu of a menu bar, by their texts; null when there is none.
QAction* MenuItem(QMenuBar* bar, const char* menuText, const char* itemText) {
    for (QAction* menu : bar->actions())
        if (menu->text() == QLatin1String(menuText) && menu->menu() != nullptr)
            for (QAction* item : menu->menu()->actions())
                if (item->text() == QLatin1String(itemText)) return item;
    return nullptr;
}

// The engine library's file, its name for System::LoadLibrary and the LinkSymbol lines of the
// engine members a script uses.
struct EngineLibrary {
    QString path = QStringLiteral(QUARNIX_LIBRARY_PATH);
    QString name;
    QString links;
    explicit EngineLibrary(std::initializer_list<const char*> members) {
        name = path.mid(path.lastIndexOf(u'/') + 1);
        name.chop(3);
        for (const char* member : members)
            links += QStringLiteral("  System::LinkSymbol(lib, \"CQuarnix::%1\");\n").arg(QLatin1String(member));
    }
};

// Keeps the addresses the editor hands to the desktop's browser instead of opening them.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void Open(const QUrl& url) { urls << url; }
};

// Answers every modal window that comes up with its default button and keeps its text.
class ModalCloser : public QObject {
public:
    ModalCloser() { startTimer(10); }
    QStringList texts;

protected:
    void timerEvent(QTimerEvent*) override {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                texts << box->text();
            modal->close();
        }
    }
};

// The script window of a main frame's MDI child.
CWendalFrame* ScriptFrameOf(QMdiSubWindow* window) {
    return window == nullptr ? nullptr : qobject_cast<CWendalFrame*>(window->widget());
}

// Elements at every depth and the engine-notation text of a value: both change when an element
// is created or a kind changes.
size_t CountElements(TVariable& value) {
    if ((value.type & 0x3F) != TVariable::STRUCTURE) return 0;
    size_t count = 0;
    for (long long i = value.FindIndex(TVariable::FIRST, 0); i < value.length; i = value.FindIndex(TVariable::NEXT, i))
        count += 1 + CountElements(value[i]);
    return count;
}

QString Native(TVariable& value) {
    TVariable text = value.ToString(0u);
    return QString::fromUtf16(text.WString(0u));
}

// Runs `act` on the next structure or sub-table dialog that becomes modal (the caller then
// starts it); `act` must close it.
void WhenModal(std::function<void(CSubTableDlg*)> act) {
    auto* timer = new QTimer;
    QWidget* previous = QApplication::activeModalWidget();
    QObject::connect(timer, &QTimer::timeout, [timer, previous, act] {
        auto* dialog = qobject_cast<CSubTableDlg*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog == previous || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start(20);
}

QPoint CellCentre(QTableWidget* list, int row, int column) {
    return list->visualRect(list->model()->index(row, column)).center();
}

void ClickCell(QTableWidget* list, int row, int column) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CellCentre(list, row, column));
}

// What a structure form showed: caption, headers, first row.
struct Shown {
    QString caption;
    QStringList headers, cells;
};

Shown ShownBy(CSubTableDlg* dialog) {
    Shown shown{dialog->windowTitle(), {}, {}};
    QTableWidget* list = dialog->List();
    for (int c = 0; c < list->columnCount(); ++c) {
        shown.headers << list->horizontalHeaderItem(c)->text();
        shown.cells << (list->rowCount() > 0 && list->item(0, c) ? list->item(0, c)->text() : QString());
    }
    return shown;
}

// Presses a structure button whose value is {x = 1, deeper = {z = "zed"}} and, in the form it
// opens, the structure button of "deeper"; both forms are closed again.
struct NestedForms {
    Shown inner, deeper;
    bool deeperButton = false;
};

NestedForms OpenNestedForms(QToolButton* button) {
    NestedForms shown;
    WhenModal([&shown](CSubTableDlg* dialog) {
        shown.inner = ShownBy(dialog);
        ClickCell(dialog->List(), 0, 1);
        shown.deeperButton = dialog->StructureCells()->Button()->isVisible();
        WhenModal([&shown](CSubTableDlg* nested) {
            shown.deeper = ShownBy(nested);
            nested->close();
        });
        QTest::mouseClick(dialog->StructureCells()->Button(), Qt::LeftButton);
        dialog->close();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    return shown;
}

void CheckNestedForms(const NestedForms& shown) {
    QCOMPARE(shown.inner.caption, QStringLiteral("inner"));
    QCOMPARE(shown.inner.headers, (QStringList{"x", "deeper"}));
    QCOMPARE(shown.inner.cells, (QStringList{"1", "<Click to View>"}));
    QVERIFY(shown.deeperButton);
    QCOMPARE(shown.deeper.caption, QStringLiteral("deeper"));
    QCOMPARE(shown.deeper.headers, QStringList{"z"});
    QCOMPARE(shown.deeper.cells, QStringList{"zed"});
}

} // namespace

class ScriptWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        // The main frame keeps its settings in the user's configuration: a folder of the test's.
        qputenv("XDG_CONFIG_HOME", folder_.filePath(QStringLiteral("config")).toUtf8());
        scriptWindowBox = [](const QString& text, const QString& caption, QMessageBox::Icon,
                             QMessageBox::StandardButtons buttons) {
            boxes.push_back({text, caption});
            return (buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        };
        platform_test::SetSyslogHook([](int, const char*, const char*) {});
    }
    void init() { boxes.clear(); }

    void saveReopenAndUnmodifiedSave() {
        auto document = std::make_unique<CWendalDoc>();
        QVERIFY(document->NewDocument());
        QCOMPARE(document->Title(), QStringLiteral("Unsaved Query"));
        std::unique_ptr<CWendalFrame> frame(static_cast<CWendalFrame*>(document->CreateView(nullptr)));
        const QString text = QStringLiteral("main() {\n\tx = \"\u00e9\u4e2d\";\n}");
        frame->View()->selectAll();
        frame->View()->insertPlainText(text);
        QVERIFY(document->IsModified());
        QVERIFY(document->SaveAsTo(folder_.filePath(QStringLiteral("first"))));
        const QString path = folder_.filePath(QStringLiteral("first.wd"));
        QCOMPARE(document->Path(), path);
        QCOMPARE(document->Title(), QStringLiteral("first.wd"));
        QByteArray bytes = ReadAll(path);
        QVERIFY(bytes.startsWith("\xFF\xFE"));
        QVERIFY(!document->IsModified());
        // Unmodified: nothing is written, even when the file differs.
        WriteAll(path, "changed");
        QVERIFY(document->SaveDocument(path));
        QCOMPARE(ReadAll(path), QByteArray("changed"));
        // Modified: the kept file is rewritten in place.
        frame->View()->appendPlainText(QStringLiteral("// more"));
        QVERIFY(document->Save());
        QVERIFY(ReadAll(path).startsWith("\xFF\xFE"));
        frame.reset();
        document.reset();
        auto reopened = std::make_unique<CWendalDoc>();
        QVERIFY(reopened->OpenDocument(path));
        std::unique_ptr<CWendalFrame> again(static_cast<CWendalFrame*>(reopened->CreateView(nullptr)));
        QCOMPARE(again->View()->toPlainText(), text + QStringLiteral("\n// more"));
        QVERIFY(!reopened->IsModified());
        // A file without the mark is UTF-8; one byte cannot be read; a missing file does not open.
        const QString plain = folder_.filePath(QStringLiteral("plain.wd"));
        WriteAll(plain, "main() { x = \"\xC3\xA9\"; }");
        CWendalDoc utf8;
        QVERIFY(utf8.OpenDocument(plain));
        std::unique_ptr<CWendalFrame> utf8Frame(static_cast<CWendalFrame*>(utf8.CreateView(nullptr)));
        QCOMPARE(utf8Frame->View()->toPlainText(), QStringLiteral("main() { x = \"\u00e9\"; }"));
        const QString tiny = folder_.filePath(QStringLiteral("tiny.wd"));
        WriteAll(tiny, "m");
        CWendalDoc oneByte;
        QVERIFY(oneByte.OpenDocument(tiny));
        std::unique_ptr<CWendalFrame> tinyFrame(static_cast<CWendalFrame*>(oneByte.CreateView(nullptr)));
        QCOMPARE(tinyFrame->View()->toPlainText(), QString());
        QCOMPARE(boxes.size(), size_t{1});
        QCOMPARE(boxes[0].text, QStringLiteral("Unable to read from file"));
        CWendalDoc missing;
        QVERIFY(!missing.OpenDocument(folder_.filePath(QStringLiteral("none.wd"))));
        QCOMPARE(boxes.back().text, QStringLiteral("Unable to open file, error = 2"));
    }

    // A write cut short by the file-size limit reports an error and keeps the modified flag; a
    // key release marks the title once.
    void checkedWritesAndTitleMark() {
        Window window;
        CWendalDoc& document = window.document;
        QVERIFY(document.SaveAsTo(folder_.filePath(QStringLiteral("limited.wd"))));
        window.View()->setFocus();
        QTest::keyClick(window.View(), Qt::Key_A);
        QVERIFY(document.IsModified());
        QCOMPARE(document.Title(), QStringLiteral("limited.wd*"));
        QTest::keyClick(window.View(), Qt::Key_B);
        QCOMPARE(document.Title(), QStringLiteral("limited.wd*"));
        window.View()->insertPlainText(QString(40000, u'x'));
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool saved4k = document.Save();
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QVERIFY(!saved4k);
        QVERIFY(document.IsModified());
        QCOMPARE(boxes.back().text, QStringLiteral("Unable to write to file, error = 29"));
        QVERIFY(document.Save());
        QVERIFY(!document.IsModified());
        QCOMPARE(document.Title(), QStringLiteral("limited.wd"));
        QString expected = window.View()->toPlainText();
        expected.replace(u'\n', QStringLiteral("\r\n"));
        QCOMPARE(ReadAll(document.Path()).size(), 2 + 2 * expected.size());
    }

    void copyFromResultText() {
        COutputText text(0, nullptr);
        text.setPlainText(QStringLiteral("alpha beta"));
        text.CopyText();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("alpha beta"));
        QCOMPARE(text.textCursor().position(), 0);
        QTextCursor cursor = text.textCursor();
        cursor.setPosition(6);
        cursor.setPosition(10, QTextCursor::KeepAnchor);
        text.setTextCursor(cursor);
        text.CopyText();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("beta"));
    }

    void templates() {
        CWendalDoc plain;
        plain.NewDocument();
        std::unique_ptr<CWendalFrame> frame(static_cast<CWendalFrame*>(plain.CreateView(nullptr)));
        QString text = frame->View()->toPlainText();
        QVERIFY(text.startsWith(QStringLiteral("#include \"Quarnix.wd\" ")));
        QVERIFY(!text.contains(QStringLiteral("OpenDatabase")));
        QVERIFY(!plain.IsModified());
        CWendalDoc withDatabase;
        withDatabase.NewDocument();
        withDatabase.databaseName = QStringLiteral("sample");
        withDatabase.databaseFolder = QStringLiteral("/data/a\"b");
        withDatabase.tableId = 3;
        std::unique_ptr<CWendalFrame> second(static_cast<CWendalFrame*>(withDatabase.CreateView(nullptr)));
        text = second->View()->toPlainText();
        QVERIFY2(text.contains(QStringLiteral("\tdatabase.OpenDatabase(u\"/data/a\\\"b/sample.qsc\");\n"
                                              "\tdatabase.BeginTransaction();\n\tdatabase.OpenTable(3);\n}")),
                 qPrintable(text));
    }

    void compileErrorGivesOneMessage() {
        Window window;
        auto& frame = window.frame;
        QSignalSpy errors(&frame->View()->Runner(), &CScriptRunner::errorText);
        QSignalSpy status(&frame->View()->Runner(), &CScriptRunner::statusText);
        QSignalSpy ended(&frame->View()->Runner(), &CScriptRunner::runEnded);
        frame->View()->setPlainText(QStringLiteral("main( {"));
        frame->View()->OnExecute();
        QVERIFY(frame->View()->isReadOnly());
        frame->View()->OnExecute(); // a second Execute while running does nothing
        QTRY_COMPARE(ended.count(), 1);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(status.count(), 0);
        QVERIFY(!frame->View()->isReadOnly());
        QVERIFY(!frame->ErrorLog()->toPlainText().isEmpty());
        QVERIFY(boxes.empty());
    }

    void structureResultInPanes() {
        Window window;
        auto& frame = window.frame;
        QSignalSpy status(&frame->View()->Runner(), &CScriptRunner::statusText);
        QVERIFY(window.Run(QStringLiteral(
            "main(variable parameters = null: Structure results) {\n"
            "  results.name = \"box\"; results.size = 2.50; results.whole = 3.0; results.zero = 0.0;"
            "  results.flag = TRUE; results.inner.x = 1;\n"
            "  System::ReportEvent(\"line one\\nline two\", 2);\n"
            "  System::ReportEvent(\"plain\");\n"
            "}\n")));
        QVERIFY(frame->ErrorLog()->toPlainText().isEmpty());
        QCOMPARE(status.count(), 1);
        const QString timings = status[0][0].toString();
        QVERIFY2(timings.startsWith(QStringLiteral("Compile: ")) && timings.contains(QStringLiteral("; Display: ")),
                 qPrintable(timings));
        QVERIFY(frame->Dock(CWendalFrame::OUTPUT_PANE)->isVisibleTo(frame.get()));
        QVERIFY(frame->Output()->Text(0)->toPlainText().contains(QStringLiteral("box")));
        QVERIFY(frame->Output()->Text(1)->toPlainText().isEmpty()); // JSON: not shown yet
        frame->Output()->setCurrentIndex(1);
        QVERIFY(frame->Output()->Text(1)->toPlainText().contains(QStringLiteral("\"name\"")));
        frame->Output()->setCurrentIndex(5);
        COutputGrid* grid = frame->Output()->Grid();
        QVERIFY(grid->SingleRow());
        QCOMPARE(grid->rowCount(), 1);
        QStringList headers, cells;
        for (int c = 0; c < grid->columnCount(); ++c) {
            headers << grid->horizontalHeaderItem(c)->text();
            cells << (grid->item(0, c) ? grid->item(0, c)->text() : QString());
        }
        QCOMPARE(headers, (QStringList{"name", "size", "whole", "zero", "flag", "inner"}));
        QCOMPARE(cells, (QStringList{"box", "2.5", "3", "0", "true", "<Click to View>"}));
        // The two events in the Message Log, with their groups and CR LF line breaks.
        CMessageLogWnd* log = frame->MessageLog();
        QCOMPARE(log->rowCount(), 2);
        QCOMPARE(log->item(0, 1)->text(), QStringLiteral("Warning"));
        QCOMPARE(log->item(0, 2)->text(), QStringLiteral("line one\r\nline two"));
        QCOMPARE(log->item(1, 1)->text(), QStringLiteral("Information")); // no type given
        QVERIFY(boxes.empty());
    }

    // Text typed in the editor shows whole in every rendering of the result: 8-bit characters
    // (one byte each) and characters beyond U+00FF alike.
    void typedNamesShowWholeInEveryPane() {
        Window window;
        auto& frame = window.frame;
        QVERIFY(window.Run(QString::fromUtf16(u"main(variable parameters = null: Structure results) {\n"
                                              u"  results.name = \"Zo\u00eb M\u00fcller\"; results.city = \"\u0141\u00f3d\u017a\";\n"
                                              u"}\n")));
        QVERIFY2(frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(frame->ErrorLog()->toPlainText()));
        for (int tab = 0; tab < 5; ++tab) {
            frame->Output()->setCurrentIndex(tab);
            const QString shown = frame->Output()->Text(tab)->toPlainText();
            QVERIFY2(shown.contains(QString::fromUtf16(u"Zo\u00eb M\u00fcller")), qPrintable(QString::number(tab) + shown));
            QVERIFY2(shown.contains(QString::fromUtf16(u"\u0141\u00f3d\u017a")), qPrintable(QString::number(tab) + shown));
        }
        frame->Output()->setCurrentIndex(5);
        COutputGrid* grid = frame->Output()->Grid();
        QCOMPARE(grid->item(0, 0)->text(), QString::fromUtf16(u"Zo\u00eb M\u00fcller"));
        QCOMPARE(grid->item(0, 1)->text(), QString::fromUtf16(u"\u0141\u00f3d\u017a"));
    }

    void gridTableMode() {
        Window window;
        auto& frame = window.frame;
        QVERIFY(window.Run(QStringLiteral(
            "main(variable parameters = null: Structure results) {\n"
            "  variable i = 0;\n"
            "  while (i < 11) { results[i].id = i; results[i].tag = \"r\"; i = i + 1; }\n"
            "  results[11].id = 99;\n"
            "}\n")));
        QVERIFY2(frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(frame->ErrorLog()->toPlainText()));
        frame->Output()->setCurrentIndex(5);
        COutputGrid* grid = frame->Output()->Grid();
        QVERIFY(!grid->SingleRow());
        QCOMPARE(grid->rowCount(), 12);
        QCOMPARE(grid->horizontalHeaderItem(1)->text(), QStringLiteral("tag"));
        QCOMPARE(grid->item(11, 0)->text(), QStringLiteral("99"));
        QCOMPARE(grid->item(0, 0)->background().color(), QColor(255, 249, 243));
        QCOMPARE(grid->item(1, 0)->background().color(), QColor(Qt::white));
    }

    void stopEndsRunWithStatus46() {
        Window window;
        auto& frame = window.frame;
        frame->View()->setPlainText(
            QStringLiteral("main(: variable r) { System::ReportEvent(\"looping\"); while (TRUE) {} }"));
        QSignalSpy status(&frame->View()->Runner(), &CScriptRunner::statusText);
        QSignalSpy ended(&frame->View()->Runner(), &CScriptRunner::runEnded);
        frame->View()->OnExecute();
        // Stopped once it runs its loop (its event came), not at some time after the start.
        QTRY_COMPARE(frame->MessageLog()->rowCount(), 1);
        QVERIFY2(frame->View()->IsRunning(), qPrintable(frame->ErrorLog()->toPlainText()));
        frame->View()->OnKillExecution();
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY2(frame->ErrorLog()->toPlainText().startsWith(
                     QStringLiteral("Wendal has been shutdown externally from the executing script.")),
                 qPrintable(frame->ErrorLog()->toPlainText()));
        QCOMPARE(status.count(), 1);
        QVERIFY(!status[0][0].toString().contains(QStringLiteral("Display")));
        QVERIFY(boxes.empty());
    }

    // Stop pressed while the run is still starting ends it as a stop during the script does
    // (error 46 in the Error Log, no result) and the script never begins: the worker held at
    // each step of its start while Stop is pressed; then Ctrl+E and Wendal > Kill Execution at
    // once, the worker left to reach the script before or after the click as it happens to.
    void stopDuringTheStartEndsTheRun() {
        using Step = CScriptRunner::StartStep;
        struct Hold {
            std::mutex lock;
            std::condition_variable changed;
            std::optional<Step> at;
            bool reached = false, released = false;
        } hold;
        CScriptRunner::startStepReached = [&hold](Step step) {
            std::unique_lock<std::mutex> guard(hold.lock);
            if (hold.at != step)
                return;
            hold.reached = true;
            hold.changed.notify_all();
            hold.changed.wait(guard, [&hold] { return hold.released; });
        };
        struct Unhook {
            ~Unhook() {
                QTRY_COMPARE(CScriptRunner::LiveWorkers(), 0); // no worker reads the hook any more
                CScriptRunner::startStepReached = nullptr;
            }
        } unhook;
        const QString script =
            QStringLiteral("main(: variable r) { System::ReportEvent(\"began\"); while (TRUE) {} }");
        const QString stopText = QStringLiteral("Wendal has been shutdown externally from the executing script.");
        for (Step step : {Step::Started, Step::EngineMade, Step::Compiled}) {
            {
                std::lock_guard<std::mutex> guard(hold.lock);
                hold.at = step;
                hold.reached = hold.released = false;
            }
            Window window;
            window.View()->setPlainText(script);
            QSignalSpy status(&window.View()->Runner(), &CScriptRunner::statusText);
            QSignalSpy ended(&window.View()->Runner(), &CScriptRunner::runEnded);
            window.View()->OnExecute();
            {
                std::unique_lock<std::mutex> guard(hold.lock);
                QVERIFY(hold.changed.wait_for(guard, std::chrono::milliseconds(LONG_WAIT_MS),
                                              [&hold] { return hold.reached; }));
            }
            window.View()->OnKillExecution();
            {
                std::lock_guard<std::mutex> guard(hold.lock);
                hold.released = true;
            }
            hold.changed.notify_all();
            QTRY_COMPARE(ended.count(), 1);
            QVERIFY2(window.frame->ErrorLog()->toPlainText().startsWith(stopText),
                     qPrintable(window.frame->ErrorLog()->toPlainText()));
            QCOMPARE(window.frame->MessageLog()->rowCount(), 0);
            QCOMPARE(status.count(), 1);
            QVERIFY(!status[0][0].toString().contains(QStringLiteral("Display")));
            QVERIFY(!window.View()->isReadOnly());
        }
        {
            std::lock_guard<std::mutex> guard(hold.lock);
            hold.at.reset();
        }
        for (int run = 0; run < 5; ++run) {
            Window window;
            window.View()->setPlainText(script);
            QAction* kill = MenuItem(window.frame->menuBar(), "&Wendal", "Kill Execution");
            QVERIFY(kill != nullptr);
            QSignalSpy ended(&window.View()->Runner(), &CScriptRunner::runEnded);
            QTest::keyClick(window.View(), Qt::Key_E, Qt::ControlModifier);
            QVERIFY(kill->isEnabled());
            kill->trigger();
            QTRY_COMPARE(ended.count(), 1);
            QVERIFY2(window.frame->ErrorLog()->toPlainText().startsWith(stopText),
                     qPrintable(window.frame->ErrorLog()->toPlainText()));
        }
        QVERIFY(boxes.empty());
    }

    void abandonAStuckRun() {
        SetMessageBoxHandler(&StuckBox, nullptr);
        const uint32_t savedFlags = editorSettings.wendalFlags;
        editorSettings.wendalFlags |= WENDAL_PROMPT_SECURITY;
        CWendalDoc document;
        document.NewDocument();
        auto frame = std::make_unique<CWendalFrame>(&document, nullptr);
        frame->View()->setPlainText(QStringLiteral("main(: variable r) { System::MessageBox(\"stuck\"); }"));
        frame->View()->SetKillPolls(2);
        int asked = 0;
        CWendalView::confirmAbandon = [&asked] { return ++asked > 0; };
        QSignalSpy errors(&frame->View()->Runner(), &CScriptRunner::errorText);
        frame->View()->OnExecute();
        {
            std::unique_lock<std::mutex> guard(stuckLock);
            QVERIFY(stuckChanged.wait_for(guard, std::chrono::milliseconds(LONG_WAIT_MS), [] { return stuckEntered; }));
        }
        QVERIFY2(frame->View()->IsRunning(), qPrintable(frame->ErrorLog()->toPlainText()));
        frame->View()->OnKillExecution();
        QTRY_VERIFY(!frame->View()->IsRunning());
        QCOMPARE(asked, 1);
        QCOMPARE(frame->ErrorLog()->toPlainText(), QStringLiteral("Wendal has been forcely terminated."));
        QVERIFY(!frame->View()->isReadOnly());
        {
            std::lock_guard<std::mutex> guard(stuckLock);
            stuckReleased = true;
        }
        stuckChanged.notify_all();
        QTRY_COMPARE(CScriptRunner::LiveWorkers(), 0);
        // Whatever the abandoned worker reported before it ended is in the queue: delivered now.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(errors.count(), 0);
        QCOMPARE(frame->ErrorLog()->toPlainText(), QStringLiteral("Wendal has been forcely terminated."));
        editorSettings.wendalFlags = savedFlags;
        InstallScriptMessageBoxes();
    }

    void compilationViewedAsTree() {
        const QString script = folder_.filePath(QStringLiteral("shapes.WD"));
        WriteAll(script, "// a shape\npublic variable Shape { Integer sides; }\n");
        CWendalDoc document;
        QVERIFY(document.OpenDocument(script));
        std::unique_ptr<CWendalFrame> frame(static_cast<CWendalFrame*>(document.CreateView(nullptr)));
        frame->View()->OnSaveCompilation();
        QVERIFY(boxes.empty());
        const QString compiled = folder_.filePath(QStringLiteral("shapes.cwd"));
        QVERIFY(QFile::exists(compiled));
        CCompiledWDDoc viewer;
        QVERIFY(viewer.OpenDocument(compiled));
        QCOMPARE(viewer.Title(), QStringLiteral("shapes.cwd"));
        std::unique_ptr<CCompiledWDView> view(static_cast<CCompiledWDView*>(viewer.CreateView(nullptr)));
        QCOMPARE(view->topLevelItemCount(), 3);
        QCOMPARE(view->topLevelItem(0)->text(0), QStringLiteral("#wendal 1.11 (x64) compatible"));
        QCOMPARE(view->topLevelItem(2)->text(0), QStringLiteral("public variable Shape"));
        QVERIFY(view->topLevelItem(2)->isExpanded());
        QCOMPARE(view->topLevelItem(2)->child(0)->text(0), QStringLiteral("// a shape"));
        QCOMPARE(view->topLevelItem(2)->child(1)->text(0), QStringLiteral("Integer sides;"));
        // Truncated: the header lines stay, then "Incomplete file".
        QByteArray bytes = ReadAll(compiled);
        WriteAll(compiled, bytes.left(bytes.size() - 4));
        viewer.UpdateAllViews();
        QCOMPARE(view->topLevelItemCount(), 2);
        QCOMPARE(boxes.size(), size_t{1});
        QCOMPARE(boxes[0].text, QStringLiteral("Incomplete file"));
        QCOMPARE(boxes[0].caption, QStringLiteral("Wendal Decompiler Error Message"));
    }

    void scriptAddsAnObject() {
        const QString database = folder_.filePath(QStringLiteral("items.qsc"));
        EngineLibrary library({"CQuarnix", "~CQuarnix", "CreateDatabase", "BeginTransaction", "CreateTable",
                               "NewObject", "AddObject", "CommitTransaction", "EndTransaction", "CloseDatabase"});
        editorSettings.libraryFolders = {QStringLiteral(QUARN_PUBLIC_INCLUDE).toStdU16String()};
        scriptApprovedLibraries = {library.path.toStdU16String()};
        const uint32_t savedFlags = editorSettings.wendalFlags;
        editorSettings.wendalFlags |= WENDAL_PROMPT_SECURITY; // a library the editor grants is not asked for
        Window window;
        auto& frame = window.frame;
        CWendalDoc& document = window.document;
        QVERIFY(window.Run(
            QStringLiteral("#include \"quarnix.h\"\n"
                           "main(variable parameters = null: Structure r) {\n"
                           "  variable lib;\n"
                           "  System::LoadLibrary(\"%1\" : lib);\n%2"
                           "  CQuarnix q;\n"
                           "  q.CreateDatabase(\"%3\" : r.create);\n"
                           "  q.BeginTransaction(CQuarnix::EXCLUSIVE, 5000 : r.begin);\n"
                           "  CQuarnix::Schema s; s.tableName = \"items\"; s.fieldTotal = 1;\n"
                           "  s.fields[0][\"type\"] = CQuarnix::UINT32; s.fields[0].name = \"n\";\n"
                           "  variable id; q.CreateTable(s, id : r.table); r.tableId = id;\n"
                           "  CQuarnix::Object o; q.NewObject(id, o, 0 : r.newObject);\n"
                           "  q.AddObject(id, o, 0 : r.add); r.objectId = o.objectId;\n"
                           "  q.CommitTransaction(false : r.commit); q.EndTransaction(: r.end); q.CloseDatabase(: r.close);\n"
                           "}\n")
                .arg(library.name, library.links, database)));
        QVERIFY2(frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(frame->ErrorLog()->toPlainText()));
        TVariable& r = document.Result();
        for (const char16_t* step : {u"create", u"begin", u"table", u"newObject", u"add", u"commit"})
            QCOMPARE(r[step].Integer(0), 0ll);
        const long long tableId = r[u"tableId"].Integer(0), objectId = r[u"objectId"].Integer(0);
        QVERIFY(tableId > 0 && objectId > 0);
        // A second engine object finds the object.
        CQuarnix q;
        QCOMPARE(q.OpenDatabase(database.toStdU16String().c_str()), 0ull);
        QCOMPARE(q.BeginTransaction(CQuarnix::SHARED, 5000), 0ull);
        QCOMPARE(q.OpenTable(static_cast<unsigned>(tableId)), 0ull);
        CQuarnix::Object object{};
        QCOMPARE(q.ReadObject(static_cast<unsigned>(tableId), objectId, &object), 0ull);
        QCOMPARE(static_cast<long long>(object.objectId), objectId);
        q.EndTransaction();
        q.CloseDatabase();
        editorSettings.libraryFolders.clear();
        scriptApprovedLibraries.clear();
        editorSettings.wendalFlags = savedFlags;
        QVERIFY(boxes.empty());
    }


    // From a table window of a shared database: a new query carries the database and the
    // table; its script loads the engine library (granted by the editor: the default options,
    // no prompt), adds an object and commits; Refresh of the table window shows the new row.
    void scriptObjectShownInTableGridAfterRefresh() {
        const QString path = folder_.filePath(QStringLiteral("grid.qsc"));
        const unsigned tableId = CreateNumbersDatabase(path, 1);
        QVERIFY(tableId != 0);
        const EditorSettings saved = editorSettings;
        editorSettings = EditorSettings();
        editorSettings.libraryFolders = {QStringLiteral(QUARN_PUBLIC_INCLUDE).toStdU16String()};
        EngineLibrary library({"CQuarnix", "~CQuarnix", "OpenDatabase", "BeginTransaction", "OpenTable", "NewObject",
                               "AddObject", "CommitTransaction", "EndTransaction", "CloseDatabase"});
        scriptApprovedLibraries = {library.path.toStdU16String()};
        ModalCloser closer; // outlives the main frame: answers what closing it asks
        {
            CMainFrame mainFrame;
            mainFrame.show();
            // The transaction mode is chosen from a script window while no database is open.
            OpenNewQuery(&mainFrame);
            CWendalFrame* first = ScriptFrameOf(mainFrame.MdiArea()->subWindowList().value(0));
            QVERIFY(first != nullptr);
            QVERIFY(first->Document()->databaseName.isEmpty()); // no window was active
            QVERIFY(!first->View()->toPlainText().contains(QStringLiteral("OpenDatabase")));
            QAction* shared = first->TransactionModeAction(ID_TRANSACTION_SHARED);
            first->UpdateTransactionModes();
            QVERIFY(shared->isEnabled());
            shared->trigger();
            QCOMPARE(editorSettings.transactionMode, uint32_t{CQuarnix::SHARED});
            first->UpdateTransactionModes();
            QVERIFY(shared->isChecked());

            auto* database = new CQRNEditorDoc();
            QVERIFY(database->OpenDocument(path));
            mainFrame.AddDocumentFrame(database);
            QCOMPARE(int(database->Database()->transactionMode), int(CQuarnix::SHARED));
            first->UpdateTransactionModes();
            QVERIFY(!shared->isEnabled()); // a database window is open
            auto* table = qobject_cast<CQRNTableDoc*>(database->Database()->OpenTable(tableId));
            QVERIFY(table != nullptr);
            QMdiSubWindow* tableWindow = mainFrame.MdiArea()->subWindowList().last();
            auto* tableFrame = qobject_cast<CQRNTableFrame*>(tableWindow->widget());
            QVERIFY(tableFrame != nullptr);
            CObjectGridModel* grid = tableFrame->Grid()->GridModel();
            QCOMPARE(grid->rowCount(), 2); // one object and the add row
            // The database's Table and Database menus stay in the main menu while its table
            // window is active, and leave it with a script window.
            auto mainMenus = [&mainFrame] {
                QStringList shown;
                for (QAction* menu : mainFrame.menuBar()->actions())
                    if (menu->isVisible()) shown << menu->text();
                return shown;
            };
            // Its Database menu commits and aborts the active table window's edits.
            auto databaseMenuHolds = [&mainFrame](QAction* command) {
                for (QAction* menu : mainFrame.menuBar()->actions())
                    if (menu->isVisible() && menu->text() == QStringLiteral("&Database"))
                        return menu->menu()->actions().contains(command);
                return false;
            };
            mainFrame.MdiArea()->setActiveSubWindow(tableWindow);
            QVERIFY2(mainMenus().contains(QStringLiteral("&Table")) && mainMenus().contains(QStringLiteral("&Database")),
                     qPrintable(mainMenus().join(u'|')));
            QVERIFY(databaseMenuHolds(table->CommitAction()) && databaseMenuHolds(table->AbortAction()));
            QVERIFY(!databaseMenuHolds(database->CommitAction()));
            QMdiSubWindow* listWindow = nullptr;
            for (QMdiSubWindow* window : mainFrame.MdiArea()->subWindowList())
                if (qobject_cast<CQRNEditorView*>(window->widget()) != nullptr) listWindow = window;
            QVERIFY(listWindow != nullptr);
            mainFrame.MdiArea()->setActiveSubWindow(listWindow);
            QVERIFY(databaseMenuHolds(database->CommitAction()) && databaseMenuHolds(database->AbortAction()));
            QVERIFY(!databaseMenuHolds(table->CommitAction()));
            mainFrame.MdiArea()->setActiveSubWindow(mainFrame.MdiArea()->subWindowList().value(0));
            QVERIFY(!mainMenus().contains(QStringLiteral("&Database")));
            mainFrame.MdiArea()->setActiveSubWindow(tableWindow);

            // File > Wendal Query with the table window active.
            mainFrame.MdiArea()->setActiveSubWindow(tableWindow);
            OpenNewQuery(&mainFrame);
            CWendalFrame* query = ScriptFrameOf(mainFrame.MdiArea()->subWindowList().last());
            QVERIFY(query != nullptr && query != first);
            QCOMPARE(query->Document()->tableId, tableId);
            QCOMPARE(query->Document()->databaseName, QStringLiteral("grid"));
            QVERIFY(query->View()->toPlainText().contains(QStringLiteral("database.OpenTable(%1);").arg(tableId)));
            QVERIFY(query->View()->toPlainText().contains(path));
            // A query opened from that script window takes the same database and table.
            mainFrame.MdiArea()->setActiveSubWindow(mainFrame.MdiArea()->subWindowList().last());
            OpenNewQuery(&mainFrame);
            CWendalFrame* copy = ScriptFrameOf(mainFrame.MdiArea()->subWindowList().last());
            QVERIFY(copy != nullptr && copy != query);
            QCOMPARE(copy->Document()->tableId, tableId);
            QCOMPARE(copy->Document()->databaseFolder, query->Document()->databaseFolder);

            query->View()->setPlainText(
                QStringLiteral("#include \"quarnix.h\"\n"
                               "main(variable parameters = null: Structure r) {\n"
                               "  variable lib;\n"
                               "  System::LoadLibrary(\"%1\" : lib);\n%2"
                               "  CQuarnix q;\n"
                               "  q.OpenDatabase(\"%3\" : r.open);\n"
                               "  q.BeginTransaction(CQuarnix::SHARED, 5000 : r.begin);\n"
                               "  q.OpenTable(%4 : r.table);\n"
                               "  CQuarnix::Object o; q.NewObject(%4, o, 0 : r.newObject);\n"
                               "  q.AddObject(%4, o, 0 : r.add); r.objectId = o.objectId;\n"
                               "  q.CommitTransaction(true : r.commit); q.EndTransaction(: r.end); q.CloseDatabase(: r.close);\n"
                               "}\n")
                    .arg(library.name, library.links, path)
                    .arg(tableId));
            QSignalSpy ended(&query->View()->Runner(), &CScriptRunner::runEnded);
            query->View()->OnExecute();
            QVERIFY(QTest::qWaitFor([&ended] { return ended.count() == 1; }, LONG_WAIT_MS));
            QVERIFY2(query->ErrorLog()->toPlainText().isEmpty(), qPrintable(query->ErrorLog()->toPlainText()));
            TVariable& r = query->Document()->Result();
            for (const char16_t* step : {u"open", u"begin", u"table", u"newObject", u"add", u"commit", u"end", u"close"})
                QVERIFY2(r[step].Integer(0) == 0, qPrintable(QString::fromUtf16(step)));
            const long long objectId = r[u"objectId"].Integer(0);
            QVERIFY(objectId > 0);
            QCOMPARE(grid->rowCount(), 2); // not before the refresh
            table->RefreshAction()->trigger();
            QCOMPARE(grid->rowCount(), 3);
            QCOMPARE(grid->ObjectId(1), objectId);
            QVERIFY(boxes.empty());
            QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
            mainFrame.MdiArea()->closeAllSubWindows();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QCOMPARE(openDatabases, nullptr);
        scriptApprovedLibraries.clear();
        editorSettings = saved;
    }


    // A table of one object whose fields hold a number of each width and sign, a date, texts of
    // both widths and a byte array; its ID, 0 on failure.
    static unsigned CreateTypedDatabase(const QString& path) {
        CQuarnix engine;
        CQuarnix::SchemaField fields[7] = {};
        const std::pair<uint32_t, const char16_t*> kinds[] = {
            {CQuarnix::INT32, u"signed"}, {CQuarnix::UINT32, u"unsigned"}, {CQuarnix::DATE, u"day"},
            {CQuarnix::ARRAY, u"bytes"},  {CQuarnix::BOOL, u"flag"},       {CQuarnix::ASTR, u"name"},
            {CQuarnix::USTR, u"wide"}};
        for (int i = 0; i < 7; ++i) {
            fields[i].type = kinds[i].first;
            fields[i].name = kinds[i].second;
        }
        fields[3].length = 3;
        CQuarnix::Schema schema{};
        schema.tableName = u"typed";
        schema.fieldTotal = 7;
        schema.fields = fields;
        unsigned tableId = 0;
        CQuarnix::Object o{};
        if (engine.CreateDatabase(path.toStdU16String().c_str()) != 0 || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 5000) != 0 ||
            engine.CreateTable(&schema, &tableId) != 0 || engine.NewObject(tableId, &o, 0) != 0) {
            const char16_t* text = nullptr;
            engine.GetErrorMessage(&text);
            qWarning("%s", qPrintable(QString::fromUtf16(text)));
            return 0;
        }
        const int32_t signedValue = -42;
        const uint32_t unsignedValue = 4000000000u, day = 154000;
        std::memcpy(o.data + fields[0].offset, &signedValue, 4);
        std::memcpy(o.data + fields[1].offset, &unsignedValue, 4);
        std::memcpy(o.data + fields[2].offset, &day, 4);
        std::memcpy(o.data + fields[3].offset, "\x01\x02\x03", 3);
        o.data[fields[4].offset] = 1;
        // ASTR "Zo\u00EB" (one byte a character: EB alone is no UTF-8 sequence), then USTR "\u03A9m".
        const char variable[] = "Zo\xEB\0\xA9\x03m\0\0\0";
        if (engine.PutVariableValues(tableId, variable, sizeof variable - 1, 0, 2, &o) != 0 ||
            engine.AddObject(tableId, &o, 0) != 0 || engine.CommitTransaction(true) != 0 ||
            engine.EndTransaction() != 0 || engine.CloseDatabase() != 0)
            return 0;
        return tableId;
    }

    // Help > Contents and F1 in the script view open the language's introduction page.
    // The query that File > Wendal Query writes from a table window runs as it stands with the
    // script library of the build tree and the default options: against a database the editor
    // holds in shared mode it
    // reads the first object and hands back every field's value; beside an exclusive one its
    // transaction cannot begin and the Message Log says why and what to do.
    void templateQueryRunsWithTheShippedLibrary() {
        const QString editorFolder = QStringLiteral(QRNEDITOR_FOLDER);
        const EditorSettings saved = editorSettings;
        editorSettings = EditorSettings();
        editorSettings.libraryFolders = {(editorFolder + QStringLiteral("/WendalLibraries/")).toStdU16String()};
        QVERIFY(!editorSettings.scriptAllLibraries && editorSettings.wendalFlags == 0);
        scriptApprovedLibraries = {(editorFolder + QStringLiteral("/libquarnix.so")).toStdU16String(),
                                   (editorFolder + QStringLiteral("/libpackwell.so")).toStdU16String()};
        QDir(folder_.path()).mkpath(QStringLiteral("template")); // its table file beside it only
        const QString path = folder_.filePath(QStringLiteral("template/template.qsc"));
        const unsigned tableId = CreateTypedDatabase(path);
        QVERIFY(tableId != 0);
        ModalCloser closer; // outlives the main frame: answers what closing it asks
        // Exclusive: the question before the run, answered No (the run as it stands) and Yes
        // (the database's windows closed first).
        const std::pair<uint32_t, QMessageBox::StandardButton> rounds[] = {
            {CQuarnix::SHARED, QMessageBox::NoButton}, {CQuarnix::EXCLUSIVE, QMessageBox::No},
            {CQuarnix::EXCLUSIVE, QMessageBox::Yes}};
        const auto answerer = scriptWindowBox;
        for (const auto& [mode, answer] : rounds) {
            QStringList asked;
            scriptWindowBox = [&asked, answer = answer](const QString& text, const QString&, QMessageBox::Icon,
                                                        QMessageBox::StandardButtons) {
                asked << text;
                return answer;
            };
            editorSettings.transactionMode = mode;
            CMainFrame mainFrame;
            mainFrame.show();
            auto* database = new CQRNEditorDoc();
            QVERIFY(database->OpenDocument(path));
            mainFrame.AddDocumentFrame(database);
            QVERIFY(database->Database()->OpenTable(tableId) != nullptr);
            mainFrame.MdiArea()->setActiveSubWindow(mainFrame.MdiArea()->subWindowList().last());
            OpenNewQuery(&mainFrame);
            CWendalFrame* query = ScriptFrameOf(mainFrame.MdiArea()->subWindowList().last());
            QVERIFY(query != nullptr);
            QVERIFY(query->View()->toPlainText().startsWith(QStringLiteral("#include \"Quarnix.wd\"")));
            QSignalSpy ended(&query->View()->Runner(), &CScriptRunner::runEnded);
            query->View()->OnExecute();
            QVERIFY(QTest::qWaitFor([&ended] { return ended.count() == 1; }, LONG_WAIT_MS));
            QVERIFY2(query->ErrorLog()->toPlainText().isEmpty(), qPrintable(query->ErrorLog()->toPlainText()));
            if (mode == CQuarnix::EXCLUSIVE) {
                QCOMPARE(asked.size(), 1);
                QVERIFY2(asked[0].contains(QStringLiteral("exclusive transaction")) &&
                             asked[0].contains(QStringLiteral("File > Transaction Mode > Shared")),
                         qPrintable(asked[0]));
            } else {
                QVERIFY2(asked.isEmpty(), qPrintable(asked.join(u'|')));
            }
            // Yes closed the database's windows (and with them the editor's transaction).
            QCOMPARE(openDatabases == nullptr, answer == QMessageBox::Yes);
            QCOMPARE(mainFrame.MdiArea()->subWindowList().size(), answer == QMessageBox::Yes ? 1 : 3);
            QStringList messages;
            for (int row = 0; row < query->MessageLog()->rowCount(); ++row)
                for (int column = 0; column < query->MessageLog()->columnCount(); ++column)
                    if (QTableWidgetItem* item = query->MessageLog()->item(row, column))
                        messages << item->text();
            if (mode == CQuarnix::SHARED || answer == QMessageBox::Yes) {
                QVERIFY2(messages.isEmpty(), qPrintable(messages.join(u'|')));
                QVERIFY(!query->Dock(CWendalFrame::OUTPUT_PANE)->visibleRegion().isEmpty());
                TVariable& r = query->Document()->Result();
                QCOMPARE(r[u"objectId"].Integer(0), 1ll);
                QCOMPARE(r[u"signed"].Integer(0), -42ll);
                QCOMPARE(r[u"unsigned"].Integer(0), 4000000000ll);
                QCOMPARE(int(r[u"day"].type & 63), int(TVariable::DATE));
                QCOMPARE(r[u"day"].value.day, 154000u);
                QCOMPARE(int(r[u"bytes"].type & 63), int(TVariable::BSTRING));
                QCOMPARE(r[u"bytes"].length, 3ll);
                QCOMPARE(int(r[u"flag"].type & 63), int(TVariable::BOOLEAN));
                QVERIFY(r[u"flag"].value.boolean);
                QCOMPARE(QString::fromUtf16(r[u"name"].WString(0u)), QStringLiteral("Zo\u00EB"));
                QCOMPARE(QString::fromUtf16(r[u"wide"].WString(0u)), QStringLiteral("\u03A9m"));
            } else {
                const QString all = messages.join(u'|');
                QVERIFY2(all.contains(QStringLiteral("Begin Transaction failed")), qPrintable(all));
                QVERIFY2(all.contains(QStringLiteral("Transaction Mode > Shared")), qPrintable(all));
                // The log that says why stays in front of the empty result.
                QTRY_VERIFY(!query->Dock(CWendalFrame::MESSAGE_LOG_PANE)->visibleRegion().isEmpty() &&
                            query->Dock(CWendalFrame::OUTPUT_PANE)->visibleRegion().isEmpty());
            }
            mainFrame.MdiArea()->closeAllSubWindows();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        scriptWindowBox = answerer;
        QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
        scriptApprovedLibraries.clear();
        editorSettings = saved;
    }

    // The script library writes an ASTR field one byte a character: "Caf\u00E9" as the bytes
    // 43 61 66 E9 00 (no UTF-8 sequence); a text with a character beyond U+00FF is refused
    // whole, the Message Log naming the character, and the field keeps its value.  A text of
    // hexadecimal digits stays the text (a USTR value of "BEAD 12" is those 7 characters).
    void libraryWritesAstrOneByteACharacter() {
        const QString editorFolder = QStringLiteral(QRNEDITOR_FOLDER);
        const EditorSettings saved = editorSettings;
        editorSettings = EditorSettings();
        editorSettings.libraryFolders = {(editorFolder + QStringLiteral("/WendalLibraries/")).toStdU16String()};
        scriptApprovedLibraries = {(editorFolder + QStringLiteral("/libquarnix.so")).toStdU16String()};
        const QString path = folder_.filePath(QStringLiteral("astr.qsc"));
        const unsigned tableId = CreateTypedDatabase(path);
        QVERIFY(tableId != 0);
        Window window;
        QVERIFY(window.Run(
            QStringLiteral("#include \"Quarnix.wd\"\n"
                           "main(variable parameters = null: Structure r) {\n"
                           "  Quarnix database;\n"
                           "  CQuarnix::Object object;\n"
                           "  database.OpenDatabase(u\"%1\" : r.open);\n"
                           "  database.BeginTransaction(CQuarnix::EXCLUSIVE : r.begin);\n"
                           "  database.OpenTable(%2 : r.table);\n"
                           "  database.Read(%2, 1, object, true : r.read);\n"
                           "  database.PutText(%2, object, 0, CQuarnix::ASTR, u\"Zo\u00EB \u0141\u00F3d\u017A\" : r.refused);\n"
                           "  database.VariableValue(%2, object, 0, CQuarnix::ASTR : r.kept);\n"
                           "  database.PutText(%2, object, 0, CQuarnix::ASTR, u\"Caf\u00E9\" : r.astr);\n"
                           "  database.PutText(%2, object, 1, CQuarnix::USTR, u\"BEAD 12\" : r.ustr);\n"
                           "  database.engine.RewriteObject(%2, object : r.rewrite);\n"
                           "  database.CommitTransaction(: r.commit);\n"
                           "  database.EndTransaction(: r.end);\n"
                           "  database.CloseDatabase(: r.close);\n"
                           "}\n")
                .arg(path)
                .arg(tableId)));
        QVERIFY2(window.frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(window.frame->ErrorLog()->toPlainText()));
        TVariable& r = window.document.Result();
        for (const char16_t* step : {u"open", u"begin", u"table", u"read", u"astr", u"ustr", u"rewrite", u"commit",
                                     u"end", u"close"})
            QVERIFY2(r[step].Integer(0) == 0, qPrintable(QString::fromUtf16(step)));
        QCOMPARE(r[u"refused"].Integer(0), static_cast<long long>(QUARNIX_ENGINE_ERROR + CQuarnix::INVALID_RANGE));
        QCOMPARE(QString::fromUtf16(r[u"kept"].WString(0u)), QStringLiteral("Zo\u00EB"));
        QStringList messages;
        for (int row = 0; row < window.frame->MessageLog()->rowCount(); ++row)
            for (int column = 0; column < window.frame->MessageLog()->columnCount(); ++column)
                if (QTableWidgetItem* item = window.frame->MessageLog()->item(row, column)) messages << item->text();
        const QString all = messages.join(u'|');
        QVERIFY2(all.contains(QStringLiteral("Put Text failed: the text holds the character U+0141, which 8-bit text "
                                             "(one byte a character, U+0000 to U+00FF) cannot hold. Nothing was stored.")),
                 qPrintable(all));
        // The stored bytes, read by the engine itself.
        CQuarnix q;
        QCOMPARE(q.OpenDatabase(path.toStdU16String().c_str()), 0ull);
        QCOMPARE(q.BeginTransaction(CQuarnix::SHARED, 5000), 0ull);
        QCOMPARE(q.OpenTable(tableId), 0ull);
        CQuarnix::Object object{};
        QCOMPARE(q.ReadObject(tableId, 1, CQuarnix::NO_LOCK, &object), 0ull);
        void* astr = nullptr;
        void* ustr = nullptr;
        QCOMPARE(q.GetVariableField(tableId, 0, &astr, &object), 0ull);
        QCOMPARE(QByteArray(static_cast<const char*>(astr), 5), QByteArray("Caf\xE9\0", 5));
        QCOMPARE(q.GetVariableField(tableId, 1, &ustr, &object), 0ull);
        // Behind the ASTR's 5 bytes, so at an odd address: compared as bytes.
        QCOMPARE(QByteArray(static_cast<const char*>(ustr), 16), QByteArray("B\0E\0A\0D\0 \0" "1\0" "2\0\0\0", 16));
        q.EndTransaction();
        q.CloseDatabase();
        scriptApprovedLibraries.clear();
        editorSettings = saved;
        QVERIFY(boxes.empty());
    }

    // The status bar's script indicators follow the active window and the editor's overwrite
    // mode (Insert); Window > Windows... activates and closes windows; the script editor numbers
    // its lines in a strip that widens with the number of lines.
    void indicatorsWindowListAndLineNumbers() {
        CMainFrame mainFrame;
        mainFrame.show();
        for (int i = 0; i < 3; ++i)
            OpenNewQuery(&mainFrame);
        QList<QMdiSubWindow*> windows = mainFrame.MdiArea()->subWindowList(QMdiArea::CreationOrder);
        QCOMPARE(windows.size(), 3);
        auto indicator = [&](int id) {
            return mainFrame.statusBar()->findChild<QLabel*>(QStringLiteral("indicator%1").arg(id));
        };
        mainFrame.MdiArea()->setActiveSubWindow(windows[2]);
        CWendalView* view = ScriptFrameOf(windows[2])->View();
        QVERIFY(indicator(ID_INDICATOR_POSITION)->isEnabled());
        QVERIFY(indicator(ID_INDICATOR_MODE)->isEnabled());
        QVERIFY(!indicator(ID_INDICATOR_OVR)->isEnabled());
        QTest::keyClick(view, Qt::Key_Insert);
        QVERIFY(view->overwriteMode());
        QVERIFY(indicator(ID_INDICATOR_OVR)->isEnabled());
        QTest::keyClick(view, Qt::Key_Insert);
        QVERIFY(!indicator(ID_INDICATOR_OVR)->isEnabled());

        // Line numbers: at least three digits wide, wider once the text has 1000 lines.
        QWidget* numbers = view->LineNumbers();
        QVERIFY(numbers != nullptr && numbers->isVisible());
        const int narrow = numbers->width();
        QVERIFY(narrow >= view->fontMetrics().horizontalAdvance(QStringLiteral("999")));
        QCOMPARE(view->viewport()->geometry().left(), view->contentsRect().left() + narrow);
        view->setPlainText(QString(QStringLiteral("x\n")).repeated(1200));
        QTRY_VERIFY(numbers->width() > narrow);
        QVERIFY(numbers->width() >= view->fontMetrics().horizontalAdvance(QStringLiteral("1201")));

        // Window > Windows...: Activate the first; then close two at once.
        ModalDriver driver;
        driver.Then([&](QWidget* modal) {
            auto* dialog = qobject_cast<CWindowsDlg*>(modal);
            QVERIFY(dialog != nullptr);
            QCOMPARE(dialog->List()->count(), 3);
            dialog->List()->clearSelection();
            dialog->List()->item(0)->setSelected(true);
            dialog->ActivateButton()->click();
        });
        mainFrame.Command(ID_WINDOW_MANAGER)->trigger();
        QVERIFY(driver.Done());
        QCOMPARE(mainFrame.MdiArea()->activeSubWindow(), mainFrame.MdiArea()->subWindowList()[0]);
        driver.Then([&](QWidget* modal) {
            auto* dialog = qobject_cast<CWindowsDlg*>(modal);
            QVERIFY(dialog != nullptr);
            dialog->List()->clearSelection();
            dialog->List()->item(0)->setSelected(true);
            dialog->List()->item(1)->setSelected(true);
            QTimer::singleShot(0, dialog, [dialog] {
                dialog->CloseButton()->click(); // the new queries close without a question
                QCOMPARE(dialog->List()->count(), 1);
                dialog->accept();
            });
        });
        mainFrame.Command(ID_WINDOW_MANAGER)->trigger();
        QVERIFY(driver.Done());
        QCOMPARE(mainFrame.MdiArea()->subWindowList().size(), 1);
        QVERIFY2(driver.texts.isEmpty(), qPrintable(driver.texts.join(u'|')));
        mainFrame.MdiArea()->closeAllSubWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!indicator(ID_INDICATOR_POSITION)->isEnabled());
    }

    // The script editor keeps the last 100 undo steps: a run of typed characters is one step,
    // a new line another; older steps are dropped; Ctrl+Y redoes.
    void undoKeepsTheLastHundredSteps() {
        Window window;
        CWendalView* view = window.View();
        view->selectAll();
        QTest::keyClick(view, Qt::Key_Delete);
        QTest::keyClicks(view, QStringLiteral("abc"));
        QCOMPARE(view->UndoHistory().count(), 2);
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view->toPlainText(), QString());
        QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(view->toPlainText(), QStringLiteral("abc"));
        for (int line = 0; line < 150; ++line) {
            QTest::keyClick(view, Qt::Key_Return);
            QTest::keyClicks(view, QStringLiteral("x"));
        }
        QCOMPARE(view->UndoHistory().count(), CWendalView::UNDO_LIMIT);
        for (int step = 0; step < CWendalView::UNDO_LIMIT + 5; ++step)
            QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        // 302 steps were made, the last 100 undone: "abc" and 100 of the 150 lines remain.
        QCOMPARE(view->toPlainText(), QStringLiteral("abc") + QStringLiteral("\nx").repeated(100));
        QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(view->toPlainText(), QStringLiteral("abc") + QStringLiteral("\nx").repeated(100) + u'\n');
        QVERIFY(view->document()->isModified());
    }

    // Closing the active tab activates its neighbour (the last tab: the one before it); the
    // script editor writes in the system's fixed-pitch font.
    void closedTabHandsOverToItsNeighbour() {
        ModalCloser closer;
        CMainFrame mainFrame;
        mainFrame.show();
        for (int i = 0; i < 4; ++i)
            OpenNewQuery(&mainFrame);
        QList<QMdiSubWindow*> tabs = mainFrame.MdiArea()->subWindowList(QMdiArea::CreationOrder);
        QCOMPARE(tabs.size(), 4);
        CWendalFrame* script = ScriptFrameOf(tabs[0]);
        QVERIFY(script != nullptr);
        QCOMPARE(script->View()->font(), QFontDatabase::systemFont(QFontDatabase::FixedFont));
        mainFrame.MdiArea()->setActiveSubWindow(tabs[1]);
        tabs[1]->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_COMPARE(mainFrame.MdiArea()->activeSubWindow(), tabs[2]);
        mainFrame.MdiArea()->setActiveSubWindow(tabs[0]);
        mainFrame.MdiArea()->setActiveSubWindow(tabs[3]);
        tabs[3]->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_COMPARE(mainFrame.MdiArea()->activeSubWindow(), tabs[2]);
        mainFrame.MdiArea()->closeAllSubWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
    }

    // A query's text has the keys once it opens and after each click on its tab, so that
    // Ctrl+E run its script: the tab bar or the window's pane tabs kept them before.
    void tabClickThenCtrlERuns() {
        ModalCloser closer;
        CMainFrame mainFrame;
        mainFrame.show();
        QApplication::setActiveWindow(&mainFrame);
        QVERIFY(QTest::qWaitForWindowActive(&mainFrame, LONG_WAIT_MS));
        std::vector<CWendalView*> views;
        for (int i = 0; i < 2; ++i) {
            OpenNewQuery(&mainFrame);
            views.push_back(ScriptFrameOf(mainFrame.MdiArea()->subWindowList(QMdiArea::CreationOrder).value(i))->View());
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(views[i]));
        }
        auto* tabBar = mainFrame.MdiArea()->findChild<QTabBar*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tabBar != nullptr && tabBar->count() == 2);
        for (int tab : {0, 1, 0}) {
            QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(tab).center());
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(views[tab]));
        }
        views[0]->setPlainText(QStringLiteral("main(variable parameters = null: variable result) {\n  result = 1;\n}\n"));
        QSignalSpy started(views[0], &CWendalView::runningChanged);
        QSignalSpy ended(&views[0]->Runner(), &CScriptRunner::runEnded);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::ControlModifier);
        QVERIFY(!started.isEmpty() && started.first().first().toBool());
        QVERIFY(QTest::qWaitFor([&ended] { return ended.count() == 1; }, LONG_WAIT_MS));
        mainFrame.MdiArea()->closeAllSubWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
    }

    // A click on the tab of the query that is active already (no activation follows) gives its
    // text the keys back from wherever they were, the window's output pane among them, so
    // that Ctrl+E runs its script.
    void tabClickOnTheActiveQueryGivesItsTextTheKeys() {
        ModalCloser closer;
        CMainFrame mainFrame;
        mainFrame.show();
        QApplication::setActiveWindow(&mainFrame);
        QVERIFY(QTest::qWaitForWindowActive(&mainFrame, LONG_WAIT_MS));
        OpenNewQuery(&mainFrame);
        CWendalFrame* frame = ScriptFrameOf(mainFrame.MdiArea()->subWindowList().value(0));
        CWendalView* view = frame->View();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(view));
        auto* tabBar = mainFrame.MdiArea()->findChild<QTabBar*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tabBar != nullptr && tabBar->count() == 1);
        frame->ShowOutput();
        QTRY_VERIFY(frame->Output()->isVisible());
        for (QWidget* elsewhere : {static_cast<QWidget*>(tabBar), static_cast<QWidget*>(frame->Output())}) {
            elsewhere->setFocus(Qt::OtherFocusReason);
            QTRY_VERIFY(QApplication::focusWidget() != view);
            QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(0).center());
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(view));
        }
        view->setPlainText(QStringLiteral("main(variable parameters = null: variable result) {\n  result = 1;\n}\n"));
        QSignalSpy started(view, &CWendalView::runningChanged);
        QSignalSpy ended(&view->Runner(), &CScriptRunner::runEnded);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::ControlModifier);
        QVERIFY(!started.isEmpty() && started.first().first().toBool());
        QVERIFY(QTest::qWaitFor([&ended] { return ended.count() == 1; }, LONG_WAIT_MS));
        mainFrame.MdiArea()->closeAllSubWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
    }

    // A table window whose database window has closed keeps a Table menu of its own commands
    // and a Database menu of its Commit and Abort in the main menu while it is active: after a
    // click on its tab, and at once when the database window was closed by its tab's button
    // (the main menu follows the active window whatever made it active; it showed File, View,
    // Window and Help only until another tab was clicked).
    void tableWindowKeepsMenusAfterItsDatabaseWindowCloses() {
        for (const bool byTabButton : {false, true}) {
            QTemporaryDir folder;
            const QString path = folder.filePath(QStringLiteral("menus.qsc"));
            const unsigned tableId = CreateNumbersDatabase(path, 1);
            QVERIFY(tableId != 0);
            ModalCloser closer;
            CMainFrame mainFrame;
            mainFrame.show();
            auto* database = new CQRNEditorDoc();
            QVERIFY(database->OpenDocument(path));
            mainFrame.AddDocumentFrame(database);
            QMdiSubWindow* listWindow = mainFrame.MdiArea()->subWindowList().last();
            auto* table = qobject_cast<CQRNTableDoc*>(database->Database()->OpenTable(tableId));
            QVERIFY(table != nullptr);
            QMdiSubWindow* tableWindow = mainFrame.MdiArea()->subWindowList().last();
            QVERIFY(qobject_cast<CQRNTableFrame*>(tableWindow->widget()) != nullptr);
            auto menuShown = [&mainFrame](const QString& title) -> QMenu* {
                QMenu* found = nullptr;
                for (QAction* menu : mainFrame.menuBar()->actions())
                    if (menu->isVisible() && menu->text() == title) {
                        if (found != nullptr) return nullptr; // one of each
                        found = menu->menu();
                    }
                return found;
            };
            auto* tabBar = mainFrame.MdiArea()->findChild<QTabBar*>(QString(), Qt::FindDirectChildrenOnly);
            QVERIFY(tabBar != nullptr && tabBar->count() == 2);
            if (byTabButton) {
                QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(0).center());
                QTRY_COMPARE(mainFrame.MdiArea()->activeSubWindow(), listWindow);
                QWidget* close = tabBar->tabButton(0, QTabBar::RightSide);
                QVERIFY(close != nullptr);
                QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
                QTRY_COMPARE(mainFrame.MdiArea()->subWindowList().size(), 1);
            } else {
                mainFrame.MdiArea()->setActiveSubWindow(listWindow);
                listWindow->close();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QCOMPARE(mainFrame.MdiArea()->subWindowList().size(), 1);
                QVERIFY(tabBar->count() == 1);
                QTest::mouseClick(tabBar, Qt::LeftButton, {}, tabBar->tabRect(0).center());
            }
            QTRY_COMPARE(mainFrame.MdiArea()->activeSubWindow(), tableWindow);
            QTRY_VERIFY(menuShown(QStringLiteral("&Table")) != nullptr && menuShown(QStringLiteral("&Database")) != nullptr);
            QMenu* tableMenu = menuShown(QStringLiteral("&Table"));
            QMenu* databaseMenu = menuShown(QStringLiteral("&Database"));
            QVERIFY(tableMenu->actions().contains(table->SchemaAction()) && tableMenu->actions().contains(table->ExportAction()));
            QVERIFY(databaseMenu->actions().contains(table->CommitAction()) && databaseMenu->actions().contains(table->AbortAction()));
            OpenNewQuery(&mainFrame); // a script window has neither
            QTRY_VERIFY(menuShown(QStringLiteral("&Table")) == nullptr && menuShown(QStringLiteral("&Database")) == nullptr);
            mainFrame.MdiArea()->closeAllSubWindows();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY2(closer.texts.isEmpty(), qPrintable(closer.texts.join(u'|')));
        }
    }

    void helpContents() {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
        Window window;
        QAction* contents = MenuItem(window.frame->menuBar(), "&Help", "&Contents\tF1");
        QVERIFY(contents != nullptr);
        contents->trigger();
        QTest::keyClick(window.View(), Qt::Key_F1);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        const QUrl page(QStringLiteral("https://www.halvardsoftware.com/Documentation/Wendal/Introduction?so-source=sdk"));
        QCOMPARE(catcher.urls, (QList<QUrl>{page, page}));
    }

    // The Wendal tab's check box: off by default, stored by OK only, read by the next run.  Off,
    // the library the editor grants loads, and any other is refused without a prompt: a copy of
    // it elsewhere, a link of its name to another file, the path out of its folder with "..".
    void allLibrariesOption() {
        const EditorSettings saved = editorSettings;
        editorSettings = EditorSettings();
        QVERIFY(!editorSettings.scriptAllLibraries);
        for (bool ok : {false, true}) {
            CEditorOptionsDlg dialog(nullptr);
            dialog.Sheet()->setCurrentIndex(1);
            QVERIFY(dialog.WendalTab() != nullptr);
            QCheckBox* box = dialog.WendalTab()->allLibraries;
            QVERIFY(!box->isChecked());
            box->setChecked(true);
            ok ? dialog.accept() : dialog.reject();
            QCOMPARE(editorSettings.scriptAllLibraries, ok);
            QCOMPARE(CurrentRunSettings(u"", u"").allLibraries, ok);
        }
        {
            CEditorOptionsDlg dialog(nullptr);
            dialog.Sheet()->setCurrentIndex(1);
            QVERIFY(dialog.WendalTab()->allLibraries->isChecked());
            dialog.WendalTab()->allLibraries->setChecked(false);
            dialog.accept();
            QVERIFY(!editorSettings.scriptAllLibraries);
        }
        EngineLibrary library(std::initializer_list<const char*>{});
        scriptApprovedLibraries = {library.path.toStdU16String()};
        const QString copy = folder_.filePath(QStringLiteral("copy/") + library.name + QStringLiteral(".so"));
        const QString link = folder_.filePath(QStringLiteral("link/") + library.name + QStringLiteral(".so"));
        QVERIFY(QDir(folder_.path()).mkpath(QStringLiteral("copy")) && QDir(folder_.path()).mkpath(QStringLiteral("link")));
        QFile::remove(copy);
        QFile::remove(link);
        QVERIFY(QFile::copy(library.path, copy) && QFile::link(copy, link));
        const QString load = QStringLiteral("main(variable p = null: Structure r) { variable lib; System::LoadLibrary(\"%1\" : lib); }");
        {
            Window window;
            QVERIFY(window.Run(load.arg(library.name)));
            QVERIFY2(window.frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(window.frame->ErrorLog()->toPlainText()));
        }
        const QString libraryFolder = library.path.left(library.path.lastIndexOf(u'/'));
        const QString outOfItsFolder = libraryFolder + u'/' + QDir(libraryFolder).relativeFilePath(copy);
        for (const QString& other : {copy, link, outOfItsFolder, QStringLiteral("packwell"), QStringLiteral("c")}) {
            Window window;
            QVERIFY(window.Run(load.arg(other)));
            QVERIFY2(window.frame->ErrorLog()->toPlainText().contains(QStringLiteral("Invalid permission to access \"%1\"").arg(other)),
                     qPrintable(other + u' ' + window.frame->ErrorLog()->toPlainText()));
        }
        QVERIFY(boxes.empty()); // refused without asking
        scriptApprovedLibraries.clear();
        editorSettings = saved;
    }

    // The editor's consent to its engine and archive libraries is consent to load them, never a
    // file grant: a script loads the library but cannot open its file as data (nor write it).
    void approvedLibrariesAreNoFileGrant() {
        const EditorSettings saved = editorSettings;
        editorSettings = EditorSettings();
        EngineLibrary library(std::initializer_list<const char*>{});
        scriptApprovedLibraries = {library.path.toStdU16String()};
        const QString script = QStringLiteral("main(variable p = null: Structure r) { variable lib; "
                                              "System::LoadLibrary(\"%1\" : lib); r.loaded = 1; "
                                              "variable h = System::CreateFile(\"%2\", %3); }");
        for (const char* mode : {"System::OPEN_EXISTING + System::READ_ONLY", "System::OPEN_EXISTING"}) {
            Window window;
            QVERIFY(window.Run(script.arg(library.name, library.path, QString::fromLatin1(mode))));
            QVERIFY2(window.frame->ErrorLog()->toPlainText().contains(
                         QStringLiteral("Invalid permission to access \"%1\"").arg(library.path)),
                     qPrintable(window.frame->ErrorLog()->toPlainText()));
        }
        QVERIFY(boxes.empty());
        scriptApprovedLibraries.clear();
        editorSettings = saved;
    }

    // Find and Replace: the dialogs, forward and backward searches that wrap round, case and
    // whole-word matching, Replace of a matching selection only, Replace All as one undo step,
    // nothing changed while the editor is read-only.
    void findAndReplace() {
        Window window;
        CWendalView* view = window.View();
        view->setPlainText(QStringLiteral("alpha beta Alpha\nalphabet alpha"));
        QTextCursor start(view->document());
        view->setTextCursor(start);
        QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier);
        CFindReplaceDlg* find = view->FindReplaceDialog();
        QVERIFY(find != nullptr);
        QCOMPARE(find->windowTitle(), QStringLiteral("Find"));
        QVERIFY(!find->IsReplace() && find->down->isChecked());
        QVERIFY(!find->findNext->isEnabled());
        find->findWhat->setText(QStringLiteral("alpha"));
        const auto selection = [view] {
            return std::make_pair(view->textCursor().selectionStart(), view->textCursor().selectionEnd());
        };
        struct Step {
            bool matchCase, wholeWord, up;
            std::pair<int, int> selected;
        };
        const Step steps[] = {
            {false, false, false, {0, 5}},   {false, false, false, {11, 16}}, {false, false, false, {17, 22}},
            {false, true, false, {26, 31}},  {false, true, false, {0, 5}},    {true, false, true, {26, 31}},
            {true, false, true, {17, 22}},   {true, true, true, {0, 5}},
        };
        for (const Step& step : steps) {
            find->matchCase->setChecked(step.matchCase);
            find->wholeWord->setChecked(step.wholeWord);
            (step.up ? find->up : find->down)->setChecked(true);
            find->findNext->click();
            QCOMPARE(selection(), step.selected);
        }
        QVERIFY(!view->FindNext(QStringLiteral("gamma"), {}));
        QCOMPARE(selection(), std::make_pair(0, 5)); // nothing found: the selection stays

        // Ctrl+H replaces the Find dialog; the selection is the text to find.
        QTest::keyClick(view, Qt::Key_H, Qt::ControlModifier);
        CFindReplaceDlg* replace = view->FindReplaceDialog();
        QVERIFY(replace != nullptr && replace->IsReplace());
        QCOMPARE(replace->windowTitle(), QStringLiteral("Replace"));
        QCOMPARE(replace->findWhat->text(), QStringLiteral("alpha"));
        replace->replaceWith->setText(QStringLiteral("x"));
        replace->matchCase->setChecked(true);
        replace->replaceButton->click(); // the selection matches: replaced, then the next found
        QCOMPARE(view->toPlainText(), QStringLiteral("x beta Alpha\nalphabet alpha"));
        QCOMPARE(selection(), std::make_pair(13, 18));
        view->setTextCursor(QTextCursor(view->document()));
        replace->replaceButton->click(); // no selection: nothing replaced, the next match found
        QCOMPARE(view->toPlainText(), QStringLiteral("x beta Alpha\nalphabet alpha"));
        QCOMPARE(selection(), std::make_pair(13, 18));
        view->setReadOnly(true);
        QCOMPARE(view->ReplaceAll(QStringLiteral("alpha"), QStringLiteral("x"), {}), 0);
        QVERIFY(!view->ReplaceNext(QStringLiteral("alpha"), QStringLiteral("x"), {}));
        view->setReadOnly(false);
        replace->matchCase->setChecked(false);
        replace->replaceWith->setText(QStringLiteral("alpha-alpha"));
        replace->replaceAll->click();
        QCOMPARE(view->toPlainText(), QStringLiteral("x beta alpha-alpha\nalpha-alphabet alpha-alpha"));
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view->toPlainText(), QStringLiteral("x beta Alpha\nalphabet alpha"));
        replace->close();
        QTRY_VERIFY(view->FindReplaceDialog() == nullptr);
    }

    // The right-click menu is the window's Edit menu, with its items enabled by the selection;
    // the editor uses the default GUI font.
    void contextMenuIsTheEditMenu() {
        Window window;
        window.frame->show();
        CWendalView* view = window.View();
        QCOMPARE(view->font(), QFontDatabase::systemFont(QFontDatabase::FixedFont));
        view->setPlainText(QStringLiteral("some text"));
        QMenu* shown = nullptr;
        QStringList enabled;
        QTimer::singleShot(0, [&] {
            shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (shown == nullptr)
                return;
            for (QAction* action : shown->actions())
                if (action->isEnabled() && !action->text().isEmpty())
                    enabled << action->text().section(u'\t', 0, 0);
            shown->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), view->viewport()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(view->viewport(), &event);
        QCOMPARE(shown, window.frame->EditMenu());
        QVERIFY(!enabled.contains(QStringLiteral("&Copy")));
        QVERIFY(enabled.contains(QStringLiteral("Select &All")));
        QVERIFY(enabled.contains(QStringLiteral("&Find")));
        QVERIFY(enabled.contains(QStringLiteral("Replace")));
    }

    void messageLogKeepsHundredRowsAndTimes() {
        CMessageLogWnd log(nullptr);
        for (int i = 0; i < 101; ++i) log.AddMessage(QString::number(i), i % 5);
        QCOMPARE(log.rowCount(), 100);
        QCOMPARE(log.item(0, 2)->text(), QStringLiteral("1"));
        QCOMPARE(log.item(0, 1)->text(), QStringLiteral("Error"));
        QCOMPARE(log.item(2, 1)->text(), QStringLiteral("Unknown"));
        const QDate day(2024, 3, 5);
        QCOMPARE(CMessageLogWnd::TimeText(QDateTime(day, QTime(0, 30, 0, 7))), QStringLiteral("5/03/2024 12:30:00.007 AM"));
        QCOMPARE(CMessageLogWnd::TimeText(QDateTime(day, QTime(12, 5, 0))), QStringLiteral("5/03/2024 12:05:00.000 PM"));
        QCOMPARE(CMessageLogWnd::TimeText(QDateTime(day, QTime(13, 0, 9))), QStringLiteral("5/03/2024 1:00:09.000 PM"));
    }

    // The structure form shows a nested value read-only: the text pop-up cannot be typed in,
    // items have no editor, Zero Row changes nothing and Delete Row only takes the list row; the
    // structure button sits at the right end of its cell, follows a column resize, hides when
    // the cell gets narrower than the button and opens the nested value one level deeper.
    void structureFormIsReadOnly() {
        TVariable value;
        value[u"name"] = "box";
        value[u"count"] = 3;
        value[u"inner"][u"x"] = 1;
        value[u"inner"][u"deeper"][u"z"] = u"zed";
        const size_t elements = CountElements(value);
        const QString before = Native(value);
        {
            CSubTableDlg dialog(value, nullptr, 0);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog, LONG_WAIT_MS));
            QVERIFY(dialog.IsStructureForm());
            const Shown shown = ShownBy(&dialog);
            QCOMPARE(shown.caption, QStringLiteral("TVariable Structure"));
            QCOMPARE(shown.headers, (QStringList{"name", "count", "inner"}));
            QCOMPARE(shown.cells, (QStringList{"box", "3", "<Click to View>"}));
            QTableWidget* list = dialog.List();
            QCOMPARE(list->rowCount(), 1); // no add row
            QCOMPARE(list->columnWidth(1), 80);

            // No editor opens, not even when asked for directly.
            list->editItem(list->item(0, 0));
            QCOMPARE(list->indexWidget(list->model()->index(0, 0)), nullptr);
            QVERIFY(list->viewport()->findChildren<QLineEdit*>().isEmpty());
            // First click chooses the row, the second shows the whole text, read-only.
            CStructureCells* cells = dialog.StructureCells();
            ClickCell(list, 0, 0);
            QVERIFY(!cells->Popup()->isVisible());
            ClickCell(list, 0, 0);
            QVERIFY(cells->Popup()->isVisible());
            QCOMPARE(cells->Popup()->toPlainText(), QStringLiteral("box"));
            QVERIFY(cells->Popup()->isReadOnly());
            QTest::keyClicks(cells->Popup(), "typed");
            QTest::keyClick(cells->Popup(), Qt::Key_Return); // stays in the pop-up
            QVERIFY(dialog.isVisible());
            QCOMPARE(cells->Popup()->toPlainText(), QStringLiteral("box"));
            QCOMPARE(list->item(0, 0)->text(), QStringLiteral("box"));
            QVERIFY(!cells->Button()->isVisible());

            // The structure cell: the button at the right end of the cell.
            ClickCell(list, 0, 2);
            QVERIFY(!cells->Popup()->isVisible());
            QVERIFY(cells->Button()->isVisible());
            QRect cell = list->visualRect(list->model()->index(0, 2));
            QCOMPARE(cells->Button()->geometry().right(), cell.right());
            QCOMPARE(cells->Button()->geometry().top(), cell.top());
            QCOMPARE(cells->Button()->width(), layoutMetrics.inlineButtonWidth);
            list->setColumnWidth(2, 150);
            cell = list->visualRect(list->model()->index(0, 2));
            QCOMPARE(cells->Button()->geometry().right(), cell.right());
            list->setColumnWidth(0, 60); // the cell moves left
            cell = list->visualRect(list->model()->index(0, 2));
            QCOMPARE(cells->Button()->geometry().right(), cell.right());

            // The button opens the nested value, which opens its own nested value again.
            CheckNestedForms(OpenNestedForms(cells->Button()));

            // A cell narrower than the button hides it.
            list->horizontalHeader()->setMinimumSectionSize(1);
            list->setColumnWidth(2, layoutMetrics.inlineButtonWidth - 5);
            QVERIFY(!cells->Button()->isVisible());

            // Zero Row changes nothing; Delete Row takes the list row only.
            list->setCurrentCell(0, 0);
            dialog.OnZeroRow();
            QCOMPARE(list->item(0, 0)->text(), QStringLiteral("box"));
            dialog.OnDeleteRow();
            QCOMPARE(list->rowCount(), 0);
            dialog.close();
            QCOMPARE(dialog.Result().kind, SubTableResult::Nothing);
        }
        // The deepest level opens no further level.
        CSubTableDlg deepest(value, nullptr, SUBTABLE_MAX_DEPTH - 1);
        QVERIFY(!deepest.OpenNestedStructure(0, 2));
        QCOMPARE(CountElements(value), elements);
        QCOMPARE(Native(value), before);
    }

    // A script's structure result: the grid's structure cell offers the button, which opens the
    // structure form on the cell's nested value; the result is left as it was.
    void structureCellOpensSubTableDialog() {
        Window window;
        auto& frame = window.frame;
        QVERIFY(window.Run(QStringLiteral(
            "main(variable parameters = null: Structure results) {\n"
            "  results.name = \"box\"; results.inner.x = 1; results.inner.deeper.z = \"zed\";"
            "  results.other.y = 2;\n"
            "}\n")));
        QVERIFY2(frame->ErrorLog()->toPlainText().isEmpty(), qPrintable(frame->ErrorLog()->toPlainText()));
        frame->resize(900, 700);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame.get(), LONG_WAIT_MS));
        frame->Output()->setCurrentIndex(5);
        COutputGrid* grid = frame->Output()->Grid();
        QVERIFY(grid->isVisible());
        QVERIFY(grid->SingleRow());
        TVariable& result = window.document.Result();
        const size_t elements = CountElements(result);
        const QString before = Native(result);

        CStructureCells* cells = grid->StructureCells();
        ClickCell(grid, 0, 0); // a text cell: no button
        QVERIFY(!cells->Button()->isVisible());
        ClickCell(grid, 0, 0); // the same row again: the text pop-up
        QVERIFY(cells->Popup()->isVisible());
        QCOMPARE(cells->Popup()->toPlainText(), QStringLiteral("box"));
        ClickCell(grid, 0, 1);
        QVERIFY(!cells->Popup()->isVisible());
        QVERIFY(cells->Button()->isVisible());
        const QRect cell = grid->visualRect(grid->model()->index(0, 1));
        QCOMPARE(cells->Button()->geometry().right(), cell.right());
        QCOMPARE(cells->Button()->height(), cell.height() - 1);

        CheckNestedForms(OpenNestedForms(cells->Button()));
        QCOMPARE(CountElements(result), elements);
        QCOMPARE(Native(result), before);

        // The button follows its cell when the grid scrolls, and hides once the cell is gone.
        grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        const int width = grid->viewport()->width();
        QVERIFY(width >= 200);
        grid->setColumnWidth(0, width);
        QScrollBar* bar = grid->horizontalScrollBar();
        QTRY_COMPARE(bar->maximum(), 200);
        bar->setValue(200);
        ClickCell(grid, 0, 1);
        QVERIFY(cells->Button()->isVisible());
        const int right = cells->Button()->geometry().right();
        QCOMPARE(right, grid->visualRect(grid->model()->index(0, 1)).right());
        bar->setValue(150);
        QCOMPARE(cells->Button()->geometry().right(), right + 50);
        bar->setValue(0);
        QVERIFY(!cells->Button()->isVisible());
        // A new result drops the choice; a row of five structures offers the button on each.
        QVERIFY(window.Run(QStringLiteral("main(variable parameters = null: Structure results) {\n"
                                          "  variable i = 0; while (i < 5) { results[i].v = i; i = i + 1; }\n"
                                          "  results[1].w = 0;\n"
                                          "}\n")));
        QCOMPARE(cells->ChosenRow(), -1);
        QVERIFY(!cells->Button()->isVisible());
        QVERIFY(grid->SingleRow());
        QCOMPARE(grid->columnCount(), 5);
        for (int column = 0; column < 5; ++column) {
            ClickCell(grid, 0, column);
            QVERIFY2(cells->Button()->isVisible(), qPrintable(QString::number(column)));
        }
        frame->hide();
    }

    void cleanupTestCase() { QTRY_COMPARE(CScriptRunner::LiveWorkers(), 0); }

private:
    QTemporaryDir folder_;
};

QTEST_MAIN(ScriptWindowTest)
#include "script_window_test.moc"
