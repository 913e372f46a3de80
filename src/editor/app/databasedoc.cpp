#include "editor/app/databasedoc.h"

#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>

#include <memory>

namespace {

// Time limits of the transaction begun with a database: a created database is ours alone, an
// opened one may have to wait for another program's transaction.
constexpr unsigned kCreateBeginTimeout = 60000;
constexpr unsigned kOpenBeginTimeout = 10000;

// One engine wait of a begin that the window waits out: short, so that the window repaints
// and takes the Cancel click between the waits.
constexpr unsigned kBeginStep = 50;
constexpr uint32_t ENGINE_LOCK_TIMEOUT_CODE = 25;

QMessageBox::StandardButton AskDatabaseQuestion(const QString& text) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf16(APPLICATION_TITLE), text,
                    QMessageBox::Yes | QMessageBox::No, EditorWindow());
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool TimedOut(unsigned long long result) {
    return static_cast<uint32_t>(result) == ENGINE_LOCK_TIMEOUT_CODE;
}

// Begins the database's transaction in `mode`, waiting up to `timeout` ms for another program
// that holds it, in short engine waits with the window kept responsive: after the first wait
// a box says what the editor waits for and offers Cancel.  The engine's last result; *cancelled
// when the user stopped waiting.
unsigned long long BeginResponsively(EditorDatabase* database, CQuarnix::Mode mode, unsigned timeout, bool* cancelled) {
    *cancelled = false;
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QProgressDialog> waiting;
    for (;;) {
        const unsigned long long result = database->database.BeginTransaction(mode, kBeginStep);
        if (result == 0 || !TimedOut(result) || clock.elapsed() >= timeout)
            return result;
        if (!waiting) {
            waiting = std::make_unique<QProgressDialog>(
                QStringLiteral("Waiting for the database\n%1\nwhich another program is using...")
                    .arg(QDir::toNativeSeparators(database->ControlFilePath())),
                QStringLiteral("Cancel"), 0, 0, EditorWindow());
            waiting->setWindowTitle(QString::fromUtf16(APPLICATION_TITLE));
            waiting->setObjectName(QStringLiteral("beginWait"));
            waiting->setWindowModality(Qt::ApplicationModal);
            waiting->setMinimumDuration(0);
            waiting->show();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, kBeginStep);
        if (waiting->wasCanceled()) {
            *cancelled = true;
            return result;
        }
    }
}

} // namespace

bool BeginWhileHeld(EditorDatabase* database, CQuarnix::Mode* mode) {
    const QString path = QDir::toNativeSeparators(database->ControlFilePath());
    for (;;) {
        bool cancelled = false;
        unsigned long long result = BeginResponsively(database, *mode, kOpenBeginTimeout, &cancelled);
        if (result == 0)
            return true;
        if (cancelled)
            return false;
        if (!TimedOut(result)) {
            ShowEngineError(&database->database, u"Begin Transaction", result, EditorWindow());
            return false;
        }
        // An exclusive begin also waits for shared members: a shared one that begins at once
        // says that other programs work in the database in shared mode.
        if ((*mode & 0x3F) == CQuarnix::EXCLUSIVE &&
            database->database.BeginTransaction(CQuarnix::SHARED, kBeginStep) == 0) {
            if (AskDatabaseQuestion(QStringLiteral("Other programs are working in the database\n%1\nin shared mode, so "
                                                   "this editor cannot hold it exclusively.\n\nOpen it in shared "
                                                   "mode? (Table schemas and indexes can then not be changed.)")
                                        .arg(path)) != QMessageBox::Yes) {
                database->database.EndTransaction();
                return false;
            }
            *mode = CQuarnix::SHARED;
            return true;
        }
        const bool shared = (*mode & 0x3F) == CQuarnix::SHARED;
        const QString question =
            shared ? QStringLiteral("Another program holds the database\n%1\nexclusively, so this editor cannot "
                                    "begin its transaction until that program ends its own.\n\nWait again?")
                   : QStringLiteral("Another program holds the database\n%1\nexclusively, so this editor cannot "
                                    "begin its transaction until that program ends its own.\n\nOpen it in shared "
                                    "mode? The editor then waits until the other program ends its exclusive "
                                    "transaction or uses shared mode too (File > Transaction Mode > Shared); "
                                    "both can then work in the database at once.");
        if (AskDatabaseQuestion(question.arg(path)) != QMessageBox::Yes)
            return false;
        *mode = CQuarnix::SHARED;
    }
}

CQRNEditorDoc::CQRNEditorDoc() : CDatabaseOwnerDoc(KIND_CONTROL_FILE) {
    commit_ = new QAction(QStringLiteral("Commit Tran&saction\tCtrl+S"), this);
    commit_->setObjectName(QStringLiteral("command%1").arg(ID_COMMIT_TRANSACTION));
    commit_->setData(ID_COMMIT_TRANSACTION);
    commit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    commit_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    abort_ = new QAction(QStringLiteral("&Abort Transaction\tCtrl+A"), this);
    abort_->setObjectName(QStringLiteral("command%1").arg(ID_ABORT_TRANSACTION));
    abort_->setData(ID_ABORT_TRANSACTION);
    abort_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    abort_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(commit_, &QAction::triggered, this, &CQRNEditorDoc::OnCommitTransaction);
    connect(abort_, &QAction::triggered, this, &CQRNEditorDoc::OnAbortTransaction);
    connect(this, &CEditorDocument::updated, this, &CQRNEditorDoc::UpdateCommandUI);
    connect(this, &CEditorDocument::invalidated, this, &CQRNEditorDoc::UpdateCommandUI);
    UpdateCommandUI();
}

// Detaching as the control-file window: with no table window left this asks the commit
// question and closes the database.
CQRNEditorDoc::~CQRNEditorDoc() {
    if (EditorDatabase* database = database_) {
        database_ = nullptr;
        database->DetachDocument(nullptr);
    }
}

QString CQRNEditorDoc::Title() const {
    return database_ != nullptr ? database_->name : CEditorDocument::Title();
}

bool CQRNEditorDoc::Adopt(EditorDatabase* database, const QString& path) {
    database->ownerDocument = this;
    database_ = database;
    SetPath(path);
    UpdateCommandUI();
    return true;
}

bool CQRNEditorDoc::OpenDocument(const QString& path) {
    if (EditorDatabase* open = FindOpenDatabase(path)) {
        // Kept alive by its table windows: database and transaction are still open.
        if (open->ownerDocument != nullptr)
            return false;
        return Adopt(open, path);
    }
    auto* database = new EditorDatabase(path);
    std::u16string name = path.toStdU16String();
    if (unsigned long long result = database->database.OpenDatabase(name.c_str())) {
        ShowEngineError(&database->database, u"Open Database", result, EditorWindow());
        database->Destroy();
        return false;
    }
    auto mode = static_cast<CQuarnix::Mode>(editorSettings.transactionMode);
    if (!BeginWhileHeld(database, &mode)) {
        database->Destroy();
        return false;
    }
    database->transactionMode = mode;
    database->Link();
    return Adopt(database, path);
}

bool CQRNEditorDoc::NewDocument() {
    QFileDialog dialog(EditorWindow(), QStringLiteral("Please choose the name for the new Quarnstore++ Control File"));
    dialog.setObjectName(QStringLiteral("newDatabaseDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilters({QStringLiteral("Quarnstore++ Control File (*.qsc)"), QStringLiteral("All (*)")});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    return CreateAt(dialog.selectedFiles().front());
}

bool CQRNEditorDoc::CreateAt(const QString& chosen) {
    auto* database = new EditorDatabase(chosen);
    std::u16string name = chosen.toStdU16String();
    if (unsigned long long result = database->database.CreateDatabase(name.c_str())) {
        ShowEngineError(&database->database, u"Create Database", result, EditorWindow());
        database->Destroy();
        return false;
    }
    if (unsigned long long result = database->database.BeginTransaction(CQuarnix::EXCLUSIVE, kCreateBeginTimeout)) {
        ShowEngineError(&database->database, u"Begin Transaction", result, EditorWindow());
        database->Destroy(); // the created files stay
        return false;
    }
    database->transactionMode = CQuarnix::EXCLUSIVE;
    // Linked like an opened database, so that opening the same path again finds this record
    // instead of a second engine object waiting behind our exclusive transaction.
    database->Link();
    QString path = chosen;
    QString fileName = path.mid(path.lastIndexOf(u'/') + 1);
    if (!fileName.endsWith(kControlSuffix, Qt::CaseInsensitive))
        path += kControlSuffix;
    Adopt(database, path);
    if (CEditorShell* shell = EditorShell())
        shell->AddToRecentFileList(path);
    return true;
}

void CQRNEditorDoc::UpdateCommandUI() {
    bool pending = database_ != nullptr && database_->HasPendingChanges();
    // The table list is this document's only view, and Commit is never offered while it is
    // active; table windows commit.
    commit_->setEnabled(false);
    abort_->setEnabled(pending);
}

void CQRNEditorDoc::OnCommitTransaction() {
    if (database_ != nullptr)
        database_->CommitChanges();
    UpdateCommandUI();
}

void CQRNEditorDoc::OnAbortTransaction() {
    if (database_ != nullptr)
        database_->AbortChanges();
    UpdateCommandUI();
}

std::vector<CQRNEditorDoc::TableRow> CQRNEditorDoc::ListTables() {
    std::vector<TableRow> rows;
    if (database_ == nullptr)
        return rows;
    CQuarnix* engine = &database_->database;
    unsigned size = 0;
    if (unsigned long long result = engine->GetDatabaseMembers(nullptr, &size)) {
        ShowEngineError(engine, u"Get Database Members", result, nullptr);
        return rows;
    }
    std::vector<unsigned char> buffer(size + sizeof(CQuarnix::DatabaseMember));
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    unsigned count = size;
    if (unsigned long long result = engine->GetDatabaseMembers(members, &count)) {
        ShowEngineError(engine, u"Get Database Members", result, nullptr);
        return rows;
    }
    for (unsigned i = 0; i < count; ++i)
        rows.push_back({QString::fromUtf16(members[i].tableName), members[i].tableId, members[i].tableLockOrder});
    return rows;
}

