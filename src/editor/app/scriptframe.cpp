/*
 * Builds the window around one script: the text view in the centre, three tabbed panes docked
 * below it, and the menus that act on view, document and shell. Menu states are mostly worked out
 * when a menu opens, from the document, the settings and the panes. Output and log text arrive
 * through the Show and Add methods, which bring the right pane forward or report that it is
 * closed. Before a run, ReadyToRun looks for a clash with a database the editor holds exclusively
 * and can close that database's windows. OpenNewQuery creates a script document that inherits the
 * database of the active window.
 */
#include "editor/app/scriptframe.h"

#include "editor/app/databasedoc.h"
#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/app/outputpanes.h"
#include "editor/app/scriptdoc.h"
#include "editor/app/scriptrun.h"
#include "editor/app/tabledoc.h"
#include "editor/app/tableframe.h"
#include "editor/app/tablelistview.h"
#include "editor/core/settings.h"
#include "platform/winsystem.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>

CWendalFrame::CWendalFrame(CWendalDoc* document, QWidget* parent) : QMainWindow(parent), document_(document) {
    // QMainWindow makes itself a top-level window by default; this flag lets it sit as a child
    // inside an MDI subwindow.
    setWindowFlags(Qt::Widget);
    view_ = new CWendalView(document, this, this);
    setCentralWidget(view_);
    document_->SetEditor(view_);
    output_ = new COutputWnd(this);
    errorLog_ = new CErrorLogWnd(this);
    messageLog_ = new CMessageLogWnd(this);
    // The order must match the Pane values, because the pane methods index docks_ by Pane.
    const std::pair<const char*, QWidget*> panes[] = {
        {"Wendal Output", output_}, {"Error Log", errorLog_}, {"Message Log", messageLog_}};
    for (int i = 0; i < 3; ++i) {
        docks_[i] = new QDockWidget(QString::fromLatin1(panes[i].first), this);
        docks_[i]->setObjectName(QString::fromLatin1(panes[i].first));
        docks_[i]->setWidget(panes[i].second);
        docks_[i]->setAllowedAreas(Qt::AllDockWidgetAreas);
        addDockWidget(Qt::BottomDockWidgetArea, docks_[i]);
        if (i > 0)
            tabifyDockWidget(docks_[0], docks_[i]);
        // Panes start hidden and appear through ShowPane, either from the View menu or when there
        // is something to show.
        docks_[i]->hide();
    }
    CreateMenus();
    // The subwindow is looked up at each signal because the frame may not have been placed in one
    // yet; a title sent before that changes no window.
    connect(document_, &CWendalDoc::titleChanged, this, [this](const QString& title) {
        if (auto* frame = qobject_cast<QMdiSubWindow*>(parentWidget()))
            frame->setWindowTitle(title);
    });
    // Runs last, so that the menus, panes and title connection already exist when the view sets up
    // its text.
    view_->InitialText();
}

CWendalFrame::~CWendalFrame() = default;

void CWendalFrame::CreateMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // The key named after the tab is display text and does not register a shortcut by itself.
    QAction* save = file->addAction(QStringLiteral("&Save\tCtrl+S"), document_, &CWendalDoc::Save);
    file->addAction(QStringLiteral("Save &As..."), document_, &CWendalDoc::SaveAs);
    // Without a path the Save item is greyed, so from this menu a new query is first stored
    // through Save As.
    connect(file, &QMenu::aboutToShow, this, [this, save] { save->setEnabled(!document_->Path().isEmpty()); });
    QMenu* modes = file->addMenu(QStringLiteral("&Transaction Mode"));
    const std::pair<int, const char*> modeItems[] = {
        {ID_TRANSACTION_EXCLUSIVE, "Exclusive"}, {ID_TRANSACTION_SHARED, "Shared"}, {ID_TRANSACTION_LOCK_FREE, "Lock Free"}};
    for (int i = 0; i < 3; ++i) {
        // The handler keeps its own copy of the ID, since the loop variable is gone by the time
        // the item is chosen. The same ID is stored as the action's data, where
        // TransactionModeAction finds it.
        const int id = modeItems[i].first;
        modes_[i] = modes->addAction(QString::fromLatin1(modeItems[i].second), this, [id] {
            if (CEditorShell* shell = EditorShell())
                shell->OnTransactionMode(id);
        });
        modes_[i]->setCheckable(true);
        modes_[i]->setData(id);
    }
    connect(modes, &QMenu::aboutToShow, this, &CWendalFrame::UpdateTransactionModes);
    QMenu* edit = editMenu_ = menuBar()->addMenu(QStringLiteral("&Edit"));
    QAction* cut = edit->addAction(QStringLiteral("Cu&t\tCtrl+X"), view_, &QPlainTextEdit::cut);
    QAction* copy = edit->addAction(QStringLiteral("&Copy\tCtrl+C"), view_, &QPlainTextEdit::copy);
    QAction* paste = edit->addAction(QStringLiteral("&Paste\tCtrl+V"), view_, &QPlainTextEdit::paste);
    // textCursor returns a copy, but it edits the same document, so the deletion shows in the
    // view.
    QAction* clear = edit->addAction(QStringLiteral("&Delete\tDel"), view_, [this] { view_->textCursor().removeSelectedText(); });
    edit->addAction(QStringLiteral("Select &All\tCtrl+A"), view_, &QPlainTextEdit::selectAll);
    QAction* undo = edit->addAction(QStringLiteral("Undo\tCtrl+Z"), view_, &CWendalView::Undo);
    QAction* redo = edit->addAction(QStringLiteral("Redo\tCtrl+Y"), view_, &CWendalView::Redo);
    edit->addAction(QStringLiteral("&Find\tCtrl+F"), view_, &CWendalView::OnFind);
    edit->addAction(QStringLiteral("Replace\tCtrl+H"), view_, &CWendalView::OnReplace);
    // Selection, clipboard and undo history are checked each time the menu opens, so no signals
    // are needed to keep these items current.
    connect(edit, &QMenu::aboutToShow, this, [=, this] {
        bool selection = view_->textCursor().hasSelection();
        cut->setEnabled(selection);
        copy->setEnabled(selection);
        clear->setEnabled(selection);
        paste->setEnabled(view_->canPaste());
        undo->setEnabled(view_->UndoHistory().canUndo());
        redo->setEnabled(view_->UndoHistory().canRedo());
    });
    QMenu* wendal = menuBar()->addMenu(QStringLiteral("&Wendal"));
    QAction* execute = wendal->addAction(QStringLiteral("Execute Wendal\tCtrl+E"), view_, &CWendalView::OnExecute);
    QAction* kill = wendal->addAction(QStringLiteral("Kill Execution"), view_, &CWendalView::OnKillExecution);
    wendal->addAction(QStringLiteral("Save Compilation"), view_, &CWendalView::OnSaveCompilation);
    kill->setEnabled(false);
    // Execute and Kill are enabled in turn, so a second run cannot be started from the menu during
    // the first. A new run also forgets errors logged by the previous one, which would otherwise
    // make ShowOutput bring up the Message Log.
    connect(view_, &CWendalView::runningChanged, this, [this, execute, kill](bool running) {
        execute->setEnabled(!running);
        kill->setEnabled(running);
        if (running) errorLogged_ = false;
    });
    QMenu* panes = menuBar()->addMenu(QStringLiteral("&View"));
    const std::pair<const char*, Pane> toggles[] = {
        {"Wendal Ouput", OUTPUT_PANE}, {"Error Log", ERROR_LOG_PANE}, {"Message Log", MESSAGE_LOG_PANE}};
    for (const auto& [text, pane] : toggles) {
        QAction* toggle = panes->addAction(QString::fromLatin1(text), this, [this, pane] { TogglePane(pane); });
        toggle->setCheckable(true);
        // The check mark is taken from PaneAvailable on opening, which also corrects it after a
        // pane was closed by its own button.
        connect(panes, &QMenu::aboutToShow, this, [this, toggle, pane] { toggle->setChecked(PaneAvailable(pane)); });
    }
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&Contents\tF1"), this, [] { OpenDocumentationPage(u"Wendal/Introduction"); });
}

QAction* CWendalFrame::TransactionModeAction(int id) const {
    for (QAction* mode : modes_)
        if (mode->data().toInt() == id)
            return mode;
    return nullptr;
}

// Moves the keyboard focus to the text unless it is already somewhere sensible. With fromTab set,
// only focus in the text itself counts as such, so focus in one of the panes is moved too.
void CWendalFrame::FocusText(bool fromTab) {
    auto* frame = qobject_cast<QMdiSubWindow*>(parentWidget());
    if (frame == nullptr || frame->mdiArea() == nullptr || frame->mdiArea()->activeSubWindow() != frame)
        return; // another window became active meanwhile
    QWidget* focus = QApplication::focusWidget();
    // Focus in another top-level window, such as a dialog, is not taken away.
    if (focus != nullptr && focus->window() != window())
        return;
    for (QWidget* holder : {static_cast<QWidget*>(view_), static_cast<QWidget*>(output_),
                            static_cast<QWidget*>(errorLog_), static_cast<QWidget*>(messageLog_)})
        if ((focus == holder || holder->isAncestorOf(focus)) && (!fromTab || holder == view_))
            return;
    view_->setFocus(Qt::OtherFocusReason);
}

// The mode can be changed only while no database or table window is open; script windows do not
// block it. The check marks follow the setting, which also undoes the toggle Qt makes when an item
// is clicked.
void CWendalFrame::UpdateTransactionModes() {
    bool databaseWindow = false;
    if (CEditorShell* shell = EditorShell())
        for (CEditorDocument* open : shell->Documents())
            databaseWindow = databaseWindow || open->KindIndex() == KIND_CONTROL_FILE || open->KindIndex() == KIND_TABLE;
    const uint32_t values[] = {CQuarnix::EXCLUSIVE, CQuarnix::SHARED, CQuarnix::LOCK_FREE};
    for (int i = 0; i < 3; ++i) {
        modes_[i]->setEnabled(!databaseWindow);
        modes_[i]->setChecked(editorSettings.transactionMode == values[i]);
    }
}

bool CWendalFrame::PaneAvailable(Pane pane) const {
    // isHidden is true only for a pane that was explicitly hidden, so one behind another tab still
    // counts as available. A tucked pane counts as well, even if its dock is hidden.
    return tucked_[pane] || !docks_[pane]->isHidden();
}

void CWendalFrame::ShowPane(Pane pane) {
    tucked_[pane] = false;
    docks_[pane]->show();
    // The panes share one tab group, so show alone could leave this one behind another tab.
    docks_[pane]->raise();
}

void CWendalFrame::TogglePane(Pane pane) {
    // A tucked pane is brought out rather than hidden, although PaneAvailable reports it as
    // available.
    if (tucked_[pane] || docks_[pane]->isHidden()) {
        ShowPane(pane);
        return;
    }
    docks_[pane]->hide();
}

void CWendalFrame::ShowOutput() {
    output_->ShowResultOf(document_);
    ShowPane(OUTPUT_PANE);
    // Shown after the output, so the Message Log ends up in front when the run logged an error,
    // unless the user has closed that pane.
    if (errorLogged_ && PaneAvailable(MESSAGE_LOG_PANE))
        ShowPane(MESSAGE_LOG_PANE);
}

bool CWendalFrame::ShowErrorLog(const QString& text) {
    // A closed pane is not forced open; false tells the caller that the text was not shown.
    if (!PaneAvailable(ERROR_LOG_PANE))
        return false;
    errorLog_->SetLogText(text);
    ShowPane(ERROR_LOG_PANE);
    return true;
}

void CWendalFrame::AddMessage(int type, const QString& text) {
    if (!PaneAvailable(MESSAGE_LOG_PANE)) {
        scriptWindowBox(text, QStringLiteral("Windows Event Log Error"), QMessageBox::Critical, QMessageBox::Ok);
        return;
    }
    messageLog_->AddMessage(text, type);
    ShowPane(MESSAGE_LOG_PANE);
    // Once set, the mark survives later messages: an error followed by an information message
    // still leaves it true until the next run starts.
    errorLogged_ = errorLogged_ || type == EVENTLOG_ERROR_TYPE;
}

// Returns false only when the user cancels. The test is a plain, case-sensitive search, so the
// word also matches inside a script comment; a query without a database is let through at once.
bool CWendalFrame::ReadyToRun(const QString& text) {
    if (document_->databaseName.isEmpty() || !text.contains(QStringLiteral("BeginTransaction")))
        return true;
    // The path is put together from its stored parts: folder "C:/data" and name "stock" look up
    // "C:/data/stock.qsc".
    EditorDatabase* database =
        FindOpenDatabase(document_->databaseFolder + u'/' + document_->databaseName + QStringLiteral(".qsc"));
    // Only an exclusive transaction held by this editor clashes with the query's own; a database
    // that is not open here or is held in another mode needs no question.
    if (database == nullptr || !database->IsExclusive())
        return true;
    const QMessageBox::StandardButton answer = scriptWindowBox(
        QStringLiteral("This query begins a transaction on the database\n%1\nwhich this editor holds in an "
                       "exclusive transaction (File > Transaction Mode > Exclusive), so the query's own "
                       "transaction cannot begin.\n\nClose the database's windows here and then run the query? "
                       "Edits not yet committed are asked about first.\n\nNo runs the query as it stands. To keep "
                       "windows and queries of a database open at once, choose File > Transaction Mode > Shared "
                       "before opening it.")
            .arg(QDir::toNativeSeparators(database->ControlFilePath())),
        QString::fromUtf16(APPLICATION_TITLE), QMessageBox::Question,
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel)
        return false;
    if (answer == QMessageBox::Yes)
        CloseDatabaseWindows(database);
    return true;
}

void CWendalFrame::CloseDatabaseWindows(EditorDatabase* database) {
    CEditorShell* shell = EditorShell();
    if (shell == nullptr)
        return;
    // subWindowList returns a separate list, so closing windows inside the loop does not disturb
    // it. Script windows match neither cast and stay open, including the one about to run.
    for (QMdiSubWindow* window : shell->MdiArea()->subWindowList()) {
        auto* list = qobject_cast<CQRNEditorView*>(window->widget());
        auto* table = qobject_cast<CQRNTableFrame*>(window->widget());
        if ((list != nullptr && list->GetDocument() != nullptr && list->GetDocument()->Database() == database) ||
            (table != nullptr && table->Document()->Database() == database))
            window->close();
    }
    // The closed windows' documents go now, and with the last of them the database and the
    // editor's transaction, before the query begins its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void CWendalFrame::closeEvent(QCloseEvent* event) {
    // The save question comes before anything is stopped, so after Cancel the window stays and a
    // running script goes on.
    if (!document_->SaveModified()) {
        event->ignore();
        return;
    }
    if (view_->IsRunning())
        view_->OnKillExecution();
    auto* frame = qobject_cast<QMdiSubWindow*>(parentWidget());
    // The subwindow's state at closing is kept as one bit of the open flags; the other bits are
    // left alone.
    if (frame && frame->isMaximized())
        editorSettings.openFlags |= OPEN_CHILD_MAXIMIZED;
    else if (frame)
        editorSettings.openFlags &= ~OPEN_CHILD_MAXIMIZED;
    event->accept();
}

namespace {

// The control file's base name and absolute folder (a script runs from another directory).
void CopyDatabaseName(const EditorDatabase& database, CWendalDoc* query) {
    query->databaseName = database.name;
    query->databaseFolder = QFileInfo(database.ControlFilePath()).absolutePath();
}

// The database (and table) that a new query takes from the active window: a database window,
// a table window or another script window.
void CopyQueryDatabase(QWidget* active, CWendalDoc* query) {
    if (auto* list = qobject_cast<CQRNEditorView*>(active)) {
        if (EditorDatabase* database = list->GetDocument() ? list->GetDocument()->Database() : nullptr)
            CopyDatabaseName(*database, query);
    } else if (auto* table = qobject_cast<CQRNTableFrame*>(active)) {
        if (EditorDatabase* database = table->Document()->Database()) {
            CopyDatabaseName(*database, query);
            query->tableId = table->Document()->TableId();
            // Without a schema the query still gets the database and table ID but no fields. Names
            // are copied into strings of their own, and a null name becomes an empty one.
            if (const CQuarnix::Schema* schema = table->Document()->Schema())
                for (uint16_t i = 0; i < schema->fieldTotal; ++i) {
                    const CQuarnix::SchemaField& field = schema->fields[i];
                    query->tableFields.push_back({field.name != nullptr ? std::u16string(field.name) : std::u16string(),
                                                  field.type, field.offset, field.length});
                }
        }
    } else if (auto* script = qobject_cast<CWendalFrame*>(active)) {
        // Copying from another script passes the context along, so a query opened from a table's
        // query still knows that table and its fields.
        query->databaseName = script->Document()->databaseName;
        query->databaseFolder = script->Document()->databaseFolder;
        query->tableId = script->Document()->tableId;
        query->tableFields = script->Document()->tableFields;
    }
}

} // namespace

void OpenNewQuery(CEditorShell* mainFrame) {
    auto document = std::make_unique<CWendalDoc>();
    // The active window is read before the new frame is added, while it is still the one the user
    // came from. With no active window, or one of another kind, the query starts without a
    // database.
    if (QMdiSubWindow* active = mainFrame->MdiArea()->activeSubWindow())
        CopyQueryDatabase(active->widget(), document.get());
    if (!document->NewDocument()) {
        QApplication::beep();
        return;
    }
    // Ownership leaves the unique_ptr here; on the failure path above, the document is deleted on
    // return.
    mainFrame->AddDocumentFrame(document.release());
}
