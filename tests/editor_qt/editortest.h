// Helpers of the editor's Qt suites: the application object of a test program, a table window
// over a database opened as the editor opens it, the modal-window driver and an outside look at
// a table.
#pragma once

#include "editor/app/editordatabase.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "quarnix.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

// A wait in these programs on another process, a worker thread or a timer ends when what it
// waits for has happened, however slowly a loaded machine gets there: its bound (ninety seconds,
// which a failing QTRY waits three times over to tell a slow condition from a false one) only
// turns a hang into a failure that names its place, before Qt Test's watchdog ends the test
// function (five minutes) and the test runner's time-out the program.  QTRY_VERIFY,
// QTRY_VERIFY2 and QTRY_COMPARE take it instead of Qt's five seconds.
constexpr int LONG_WAIT_MS = 90000;
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, LONG_WAIT_MS)
#define QTRY_VERIFY2(expr, message) QTRY_VERIFY2_WITH_TIMEOUT(expr, message, LONG_WAIT_MS)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, LONG_WAIT_MS)

// The exit code of a started process once it has ended, -1 when it crashed or did not end.
// Its end may already have been seen (and the process reaped) by an event loop that ran in the
// meantime, where waitForFinished answers false for a process that no longer runs.
inline int ExitCodeWhenEnded(QProcess& process) {
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(LONG_WAIT_MS))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// What an editor test program keeps in its work folder besides its databases: the editor's
// settings (XDG_CONFIG_HOME), and its runtime folder too (XDG_RUNTIME_DIR, private to the user,
// where the single-instance hand-over listens).
enum class EditorFolders { None, Settings, SettingsAndRuntime };

// Made before the QApplication: the offscreen platform (unless the environment names one) and
// the folders asked for.
struct EditorTestEnvironment {
    EditorTestEnvironment(const QTemporaryDir* folder, EditorFolders folders) {
        if (folders != EditorFolders::None) {
            const QByteArray config = folder->filePath(QStringLiteral("config")).toUtf8();
            setenv("XDG_CONFIG_HOME", config.constData(), 1);
        }
        if (folders == EditorFolders::SettingsAndRuntime) {
            const QString runtime = folder->filePath(QStringLiteral("runtime"));
            QDir().mkpath(runtime);
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            setenv("XDG_RUNTIME_DIR", runtime.toUtf8().constData(), 1);
        }
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
};

// The application object of an editor Qt test program: the environment first, then the
// QApplication, then the "C" locale for numbers and character classes that the editor's
// conversions assume (QApplication took the process locale from the environment); with the
// settings in the work folder the application carries the editor's name, under which they are
// kept.
class EditorTestApplication : private EditorTestEnvironment, public QApplication {
public:
    EditorTestApplication(int& argc, char** argv, const QTemporaryDir* folder = nullptr,
                          EditorFolders folders = EditorFolders::None)
        : EditorTestEnvironment(folder, folders), QApplication(argc, argv) {
        std::setlocale(LC_NUMERIC, "C");
        std::setlocale(LC_CTYPE, "C");
        if (folders != EditorFolders::None)
            QApplication::setApplicationName(QStringLiteral("Quarnstore++ GUI Editor"));
    }
};

// Opens the database at path as the editor does: its record, a transaction of mode (waiting
// up to timeout milliseconds) and the record linked into the open databases.  Null after a
// failed call, which fails the test with the engine's result (the record is freed).
inline EditorDatabase* OpenEditorDatabase(const QString& path, CQuarnix::Mode mode, unsigned timeout) {
    auto* database = new EditorDatabase(path);
    const std::u16string wide = path.toStdU16String();
    if (!QTest::qCompare(database->database.OpenDatabase(wide.c_str()), 0ull, "OpenDatabase", "0", __FILE__,
                         __LINE__) ||
        !QTest::qCompare(database->database.BeginTransaction(mode, timeout), 0ull, "BeginTransaction", "0",
                         __FILE__, __LINE__)) {
        database->Destroy();
        return nullptr;
    }
    database->transactionMode = mode;
    database->Link();
    return database;
}

// The window of a table of an open record, 800 x 400 and shown; *document receives its
// document.  Null when the document does not open, which fails the test.
inline CQRNTableFrame* ShowTableWindow(EditorDatabase* database, unsigned tableId, CQRNTableDoc** document) {
    *document = qobject_cast<CQRNTableDoc*>(database->OpenTable(tableId));
    if (!QTest::qVerify(*document != nullptr, "document != nullptr", "", __FILE__, __LINE__))
        return nullptr;
    auto* frame = static_cast<CQRNTableFrame*>((*document)->CreateView(nullptr));
    frame->resize(800, 400);
    frame->show();
    return frame;
}

// Drives the modal windows that come up, one step per window, in order; keeps the texts of the
// message boxes answered.
class ModalDriver : public QObject {
public:
    ModalDriver() { startTimer(5); }
    // Answers the next message box with this button.
    void Answer(QMessageBox::StandardButton button) {
        steps_.push_back([this, button](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr)
                return false;
            texts.push_back(box->text());
            box->button(button)->click();
            return true;
        });
    }
    // Runs an action on the next modal window that is not a message box.
    void Then(std::function<void(QWidget*)> action) {
        steps_.push_back([action](QWidget* widget) {
            if (qobject_cast<QMessageBox*>(widget) != nullptr)
                return false;
            action(widget);
            return true;
        });
    }
    bool Done() const { return steps_.empty(); }
    QStringList texts;
    int unexpected = 0;

protected:
    void timerEvent(QTimerEvent*) override {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (!steps_.empty() && steps_.front()(modal)) {
            steps_.pop_front();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box != nullptr && steps_.empty()) {
            texts.push_back(box->text()); // not expected: closed so that the test goes on
            ++unexpected;
            box->close();
        }
    }

private:
    std::deque<std::function<bool(QWidget*)>> steps_;
};

// The object total of a table as another engine object sees it (-1 when it cannot look).
inline long long ObjectTotal(const QString& path, uint32_t tableId) {
    CQuarnix engine;
    std::u16string wide = path.toStdU16String();
    long long total = -1;
    if (engine.OpenDatabase(wide.c_str()) != 0 || engine.BeginTransaction(CQuarnix::SHARED, 5000) != 0 ||
        engine.OpenTable(tableId) != 0 || engine.GetDatabaseParameter(CQuarnix::OBJECT_TOTAL, &total, tableId) != 0)
        return -1;
    return total;
}

// A database at path with the table "numbers" {UINT32 number} holding `objects` blank objects,
// closed again; the table's ID, 0 on failure.
inline unsigned CreateNumbersDatabase(const QString& path, int objects) {
    CQuarnix engine;
    CQuarnix::SchemaField field{};
    field.type = CQuarnix::UINT32;
    field.name = u"number";
    CQuarnix::Schema schema{};
    schema.tableName = u"numbers";
    schema.fieldTotal = 1;
    schema.fields = &field;
    unsigned tableId = 0;
    if (engine.CreateDatabase(path.toStdU16String().c_str()) != 0 || engine.BeginTransaction(CQuarnix::EXCLUSIVE, 5000) != 0 ||
        engine.CreateTable(&schema, &tableId) != 0)
        return 0;
    for (int i = 0; i < objects; ++i) {
        CQuarnix::Object object{};
        if (engine.NewObject(tableId, &object, 0) != 0 || engine.AddObject(tableId, &object, 0) != 0)
            return 0;
    }
    if (engine.CommitTransaction(true) != 0 || engine.EndTransaction() != 0 || engine.CloseDatabase() != 0)
        return 0;
    return tableId;
}
