/*
 * Runs scripts for the editor on a worker thread of their own, and implements the text view they
 * are written in and started from. OnExecute copies the text and settings and hands them to
 * CScriptRunner, whose detached worker makes an engine, compiles, runs main and posts each outcome
 * back as a signal on the user-interface thread. The two threads meet in ScriptRunState, which
 * both keep alive through a shared pointer. Stopping comes in two stages: a request to the engine,
 * repeated by a timer, and then, if the user agrees, abandoning the run, which cuts the runner off
 * and leaves the worker to finish alone. The view also keeps its own undo history, built from the
 * changes the text document reports, and has line numbers, status pane texts and find and replace.
 */
#include "editor/app/scriptrun.h"

#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/app/scriptdoc.h"
#include "editor/core/duration.h"
#include "editor/core/scripttemplate.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"
#include "platform/winsystem.h"
#include "quarnix.h"
#include "wendal.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBlock>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

// While this is empty, CurrentRunSettings approves two libraries in the program's own folder
// instead.
std::vector<std::u16string> scriptApprovedLibraries;
// Called on the worker thread by StopAt at each step of the start. It is read without a lock, so
// it must be set while no worker is starting.
std::function<void(CScriptRunner::StartStep)> CScriptRunner::startStepReached;
// Asked by KillPoll once a stop has gone unanswered for the whole wait; true abandons the run.
std::function<bool()> CWendalView::confirmAbandon = [] {
    return scriptWindowBox(QStringLiteral("Script has not stopped. Force termination?"),
                           QStringLiteral("Wendal Runtime Error Message"), QMessageBox::Warning,
                           QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
};
// An empty name means that the user cancelled, and OnSaveCompilation then does nothing.
std::function<QString(QWidget*)> CWendalView::chooseCompilationName = [](QWidget* owner) {
    return QFileDialog::getSaveFileName(owner, QStringLiteral("Please choose the name for the Wendal Compilation"),
                                        QString(), QStringLiteral("Wendal Compilation (*.cwd)"));
};

namespace {

using Clock = std::chrono::steady_clock;
// Used both to abort a running script and to report a stop before the script began, so that the
// two end with the same error.
constexpr long long STOP_STATUS = 46;
constexpr int KILL_POLL_MS = 100;
const char16_t* const REPORT_EVENT_SIGNATURE = u"static System :: ReportEvent (WString s, Integer i = 0)";
// The labels are looked up by these object names under the view's top-level window, so the names
// must match those the labels were given.
const char* const STATUS_PANE = "indicator59143"; // pane 1: timings, method of the caret line
const char* const LINE_PANE = "indicator59144";   // pane 2: "Ln: %d"

// Counts abandoned workers too: Start adds one before the thread exists, and RunWorker takes it
// off as its last act.
std::atomic<int> liveWorkers{0};

// Whole milliseconds, rounded down: 1.9 ms gives 1.
uint32_t Milliseconds(Clock::time_point from, Clock::time_point to) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Returns a copy of the engine's last error text, so the result can be posted to another thread
// and outlive the engine. With no text it gives the number, for example "Error code = 46".
QString ErrorText(CWendal& engine) {
    long long code = 0;
    const char16_t* text = nullptr;
    engine.GetParameter(CWendal::LAST_ERROR, &code, &text, nullptr);
    if (text == nullptr || text[0] == 0)
        return QString::asprintf("Error code = %lld", code);
    return QString::fromUtf16(text);
}

// A message box of a script, shown on the user-interface thread and answered back.
int ScriptMessageBox(void*, LPCWSTR text, LPCWSTR caption, UINT style) {
    // Capturing by reference is sound although another thread may run this, because the caller
    // waits below until the answer is there.
    auto show = [&] {
        static const QMessageBox::StandardButtons BUTTONS[] = {
            QMessageBox::Ok, QMessageBox::Ok | QMessageBox::Cancel,
            QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Retry | QMessageBox::Cancel};
        const QMessageBox::Icon ICONS[] = {QMessageBox::NoIcon, QMessageBox::Critical, QMessageBox::Question,
                                           QMessageBox::Warning, QMessageBox::Information};
        // The low four bits of the style choose the buttons and the next four the icon. For 0x34,
        // buttons is 4 (Yes and No) and icon is 3 (Warning). Values beyond the tables give a lone
        // OK button and no icon.
        UINT buttons = style & 0xF, icon = (style >> 4) & 0xF;
        QMessageBox::StandardButton pressed =
            scriptWindowBox(QString::fromUtf16(text ? text : u""), QString::fromUtf16(caption ? caption : u""),
                            icon < 5 ? ICONS[icon] : QMessageBox::NoIcon, buttons < 6 ? BUTTONS[buttons] : BUTTONS[0]);
        // The results are the numbers Windows gives for these buttons. An unlisted result counts
        // as Cancel.
        switch (pressed) {
        case QMessageBox::Ok: return 1;
        case QMessageBox::Cancel: return 2;
        case QMessageBox::Abort: return 3;
        case QMessageBox::Retry: return 4;
        case QMessageBox::Ignore: return 5;
        case QMessageBox::Yes: return 6;
        case QMessageBox::No: return 7;
        default: return 2;
        }
    };
    // A blocking queued call from the user-interface thread to itself would deadlock, so there the
    // box is shown directly.
    if (QThread::currentThread() == qApp->thread())
        return show();
    // Cancel is the answer if the call cannot be delivered.
    int answer = 2;
    QMetaObject::invokeMethod(qApp, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
    return answer;
}

} // namespace

// Shared by the runner and one worker.  `runner` is written on the user-interface thread under
// the lock (cleared when the run is abandoned or the runner destroyed) and read by the worker
// under the lock; `engine` is set and cleared by the worker under the lock; `stopRequested` is
// set once by the user-interface thread under the lock and read by the worker under it.
struct ScriptRunState : std::enable_shared_from_this<ScriptRunState> {
    std::mutex lock;
    CScriptRunner* runner = nullptr;
    CWendal* engine = nullptr;
    bool stopRequested = false;

    // The worker has reached a step of the start: true when a stop has been asked for since
    // the run began.
    bool StopAt(CScriptRunner::StartStep step) {
        // Called before the lock is taken, so a callback that waits does not hold up RequestStop
        // or Abandon.
        if (CScriptRunner::startStepReached)
            CScriptRunner::startStepReached(step);
        std::lock_guard<std::mutex> guard(lock);
        return stopRequested;
    }

    // Runs `report` on the user-interface thread unless the run has been left meanwhile.
    template <class Report> void Post(Report report) {
        // The lock is held until the call is queued. Abandon needs the same lock to clear the
        // runner, and the runner's destructor goes through Abandon, so the runner cannot be
        // destroyed between the test and the use.
        std::lock_guard<std::mutex> guard(lock);
        if (runner == nullptr)
            return;
        // The queued call may run after the worker has ended, so it holds the state alive itself.
        std::shared_ptr<ScriptRunState> self = shared_from_this();
        QMetaObject::invokeMethod(
            runner,
            [self, report] {
                // Tested again because the run may have been abandoned after the call was queued;
                // its late reports are then dropped. No lock is needed here, since the pointer is
                // written on this same thread.
                if (self->runner != nullptr)
                    report(self->runner);
            },
            Qt::QueuedConnection);
    }
    // Must be called before the engine is destroyed, because RequestStop uses the pointer. Once
    // this returns, a stop request can no longer reach the engine; it only sets the flag.
    void ClearEngine() {
        std::lock_guard<std::mutex> guard(lock);
        engine = nullptr;
    }
};

namespace {

// "static System :: ReportEvent (WString s, Integer i = 0)": the message-log row, then the
// system's event log.
void ReportEventHost(CWendal* engine, TVariable* inputs, unsigned short inputCount, TVariable*, unsigned short,
                     TVariable*) {
    if (inputCount < 1)
        return;
    // A type that was passed but has no value becomes 4, the information type of the Windows event
    // log, as does a type left out altogether (see below). An explicit 0 stays 0.
    if (inputCount >= 2 && inputs[1].type == TVariable::NONE)
        inputs[1] = 4ll;
    const char16_t* text = inputs[0].WString(0u);
    long long value = 0;
    const char16_t* unused = nullptr;
    void* pointer = nullptr;
    // The slot holds the run's state, put there by ConfigureCompileAndRun. An engine without it
    // has no window to report to, so the text goes to a message box and nothing is logged.
    if (engine->GetParameter(CWendal::HOST_SLOT_1, &value, &unused, &pointer) != 0 || pointer == nullptr) {
        MessageBoxW(nullptr, text, u"Windows Event Log Error", MB_ICONERROR);
        return;
    }
    // A plain pointer is enough: the script runs inside RunWorker, whose shared pointer outlasts
    // the engine.
    auto* state = static_cast<ScriptRunState*>(pointer);
    const int type = inputCount >= 2 ? static_cast<int>(inputs[1].Integer(0)) : 4;
    // Copied, because the posted calls run later, when the script's own string may be gone.
    const QString shown = QString::fromUtf16(text ? text : u"");
    // The Message Log row is posted before the system's log is tried, so it appears whether or not
    // that succeeds.
    state->Post([type, shown](CScriptRunner* runner) { emit runner->eventReported(type, shown); });
    HANDLE source = RegisterEventSourceW(nullptr, u"Wendal");
    LPCWSTR strings[] = {text ? text : u""};
    const bool logged =
        source != nullptr && ReportEventW(source, static_cast<WORD>(type), 0, 0, nullptr, 1, 0, strings, nullptr);
    if (source != nullptr)
        DeregisterEventSource(source);
    if (!logged)
        state->Post([shown](CScriptRunner* runner) { emit runner->eventLogFailed(shown); });
}

// A run stopped before its script began: it ends as a stop during the script ends it, with
// error 46's text in the Error Log and the compile and execute times (the script ran for 0 ms).
void ReportStopBeforeRun(ScriptRunState& state, CWendal& engine, uint32_t compile) {
    // Sets the error in the engine first, so that ErrorText can read its text as it does after a
    // stop during the script.
    engine.ReportErrorCode(static_cast<unsigned>(STOP_STATUS), nullptr, nullptr, 0, 0);
    const QString text = ErrorText(engine);
    state.ClearEngine();
    state.Post([text](CScriptRunner* runner) { emit runner->errorText(text); });
    // The -1 takes the place of the display time, since there is no result to show. The failed run
    // below passes it too.
    const QString timings = QString::fromStdU16String(FormatRunTimings(compile, 0, -1));
    state.Post([timings](CScriptRunner* runner) { emit runner->statusText(timings); });
    state.Post([](CScriptRunner* runner) { emit runner->runEnded(); });
}

// The run proper: the parameters in their fixed order, the compile, a last look for a stop,
// main.
void ConfigureCompileAndRun(ScriptRunState* state, CWendal& engine, const ScriptRunSettings& s,
                            Clock::time_point t0) {
    // Must be set before main runs, because ReportEventHost finds the run's state through this
    // slot.
    engine.SetParameter(CWendal::HOST_SLOT_1, 0, nullptr, state);
    for (const std::u16string& library : s.approvedLibraries)
        engine.SetParameter(CWendal::LIBRARY_LOCATION, 0, library.c_str(), nullptr);
    for (const std::u16string& folder : s.libraryFolders)
        engine.SetParameter(CWendal::INCLUDE_FOLDER, 0, folder.c_str(), nullptr);
    if (s.allLibraries)
        engine.SetParameter(CWendal::ALL_LIBRARIES, 1, nullptr, nullptr);
    engine.SetParameter(CWendal::HEADER_MACRO, 0, u"_WINDOWS", nullptr);
    engine.SetParameter(CWendal::DATE_FORMAT, 0, s.dateFormat.c_str(), nullptr);
    engine.SetParameter(CWendal::TIME_FORMAT, 0, s.timeFormat.c_str(), nullptr);
    if (s.wendalFlags & WENDAL_ALLOW_SOCKETS)
        engine.SetParameter(CWendal::ALL_WEB_LOCATIONS, 1, nullptr, nullptr);
    if (s.wendalFlags & WENDAL_PROMPT_SECURITY)
        engine.SetParameter(CWendal::SECURITY_PROMPTS, 1, nullptr, nullptr);
    if (s.wendalFlags & WENDAL_TEMP_FOLDER)
        engine.SetParameter(CWendal::TEMP_FOLDER_ACCESS, 1, nullptr, nullptr);
    // The flag alone is not enough: with an empty script folder no location is added.
    if ((s.wendalFlags & WENDAL_SCRIPT_FOLDER) && !s.scriptFolder.empty())
        engine.SetParameter(CWendal::READ_ONLY_LOCATION, 0, s.scriptFolder.c_str(), nullptr);
    // The source is compiled only if the host method was accepted. Status then holds the first
    // failure of the two, and one branch below reports either.
    uint32_t status = engine.SetParameter(CWendal::HOST_METHOD, 1, REPORT_EVENT_SIGNATURE,
                                          reinterpret_cast<void*>(&ReportEventHost));
    if (status == 0)
        status = engine.SetParameter(CWendal::COMPILE_SOURCE, 0, s.text.c_str(), nullptr);
    if (status != 0) {
        // A failed compile reports its error and ends the run without any timings.
        QString text = ErrorText(engine);
        state->Post([text](CScriptRunner* runner) { emit runner->errorText(text); });
        state->ClearEngine();
        state->Post([](CScriptRunner* runner) { emit runner->runEnded(); });
    } else if (state->StopAt(CScriptRunner::StartStep::Compiled)) {
        // The compile time counts from the worker's start, so it includes making the engine and
        // setting its parameters.
        ReportStopBeforeRun(*state, engine, Milliseconds(t0, Clock::now()));
    } else {
        const Clock::time_point t1 = Clock::now();
        // Shared, because the result passes to the user-interface thread and on to the document,
        // and may outlive this worker and its engine.
        auto result = std::make_shared<TVariable>();
        status = engine.ExecuteStaticMethod(nullptr, nullptr, 0, result.get(), 1, nullptr);
        const Clock::time_point t2 = Clock::now();
        const uint32_t compile = Milliseconds(t0, t1), execute = Milliseconds(t1, t2);
        // Cleared as soon as main returns, so a stop asked for from here on cannot change how the
        // run ended. The engine object itself still exists, which is why ErrorText can still read
        // it below.
        state->ClearEngine();
        if (status != 0) {
            QString text = ErrorText(engine);
            state->Post([text](CScriptRunner* runner) { emit runner->errorText(text); });
            QString timings = QString::fromStdU16String(FormatRunTimings(compile, execute, -1));
            state->Post([timings](CScriptRunner* runner) { emit runner->statusText(timings); });
        } else {
            // The display time runs until the user-interface thread has shown the result.
            state->Post([result, compile, execute, t2](CScriptRunner* runner) {
                // The view's slot runs inside this emit, as both are on the user-interface thread.
                // The clock read in the next statement therefore includes storing the result and
                // showing the output.
                emit runner->resultReady(result);
                emit runner->statusText(QString::fromStdU16String(
                    FormatRunTimings(compile, execute, Milliseconds(t2, Clock::now()))));
            });
        }
        // Posted last on every path. Queued calls arrive in the order they were posted, and the
        // runner lets go of its state on this signal.
        state->Post([](CScriptRunner* runner) { emit runner->runEnded(); });
    }
}

// The worker: one engine for one run.  A stop asked for during the start ends the run before
// the script begins.
void RunWorker(std::shared_ptr<ScriptRunState> state, ScriptRunSettings s) {
    // The state is taken by value, so this thread owns a share of it even after the runner has
    // gone.
    const Clock::time_point t0 = Clock::now();
    // The answer is kept and acted on only after the engine exists, because the text of the stop
    // error comes from an engine.
    const bool stoppedAtStart = state->StopAt(CScriptRunner::StartStep::Started);
    {
        // The inner scope destroys the engine before the worker is taken off the count, so a
        // finished worker no longer has an engine.
        CWendal engine;
        {
            // Closes the gap for early stops: a request before this point finds no engine and
            // leaves only its flag, which the next StopAt sees; a request after it reaches the
            // engine as well.
            std::lock_guard<std::mutex> guard(state->lock);
            state->engine = &engine;
        }
        if (stoppedAtStart || state->StopAt(CScriptRunner::StartStep::EngineMade))
            ReportStopBeforeRun(*state, engine, 0);
        else
            ConfigureCompileAndRun(state.get(), engine, s, t0);
    }
    --liveWorkers;
}

} // namespace

// Gathers everything on the calling thread, so that the worker has its own copy and does not read
// editorSettings, which may change during a run.
ScriptRunSettings CurrentRunSettings(const std::u16string& text, const std::u16string& scriptPath) {
    ScriptRunSettings s;
    s.text = text;
    s.libraryFolders = editorSettings.libraryFolders;
    s.approvedLibraries = scriptApprovedLibraries;
    if (s.approvedLibraries.empty()) {
        const std::u16string folder = QCoreApplication::applicationDirPath().toStdU16String();
        s.approvedLibraries = {folder + u"/libquarnix.so", folder + u"/libpackwell.so"};
    }
    // The date format's index is in the low bits and the time format's in bits 16 to 30: timeFlags
    // of 0x00030000 gives a time index of 3. An index beyond its table gives an empty label.
    const uint32_t date = editorSettings.timeFlags & TIME_FLAG_DATE_MASK;
    const uint32_t time = (editorSettings.timeFlags >> 16) & 0x7FFF;
    s.dateFormat = date < DATE_FORMAT_COUNT ? dateFormatLabels[date] : u"";
    // The time format begins with the date format. If neither index is known, it is a single
    // space, not an empty string.
    s.timeFormat = s.dateFormat + u" " + (time < TIME_FORMAT_COUNT ? timeFormatLabels[time] : u"");
    s.wendalFlags = editorSettings.wendalFlags;
    s.scriptFolder = ScriptFolderOf(scriptPath);
    s.allLibraries = editorSettings.scriptAllLibraries;
    return s;
}

void InstallScriptMessageBoxes() {
    SetMessageBoxHandler(&ScriptMessageBox, nullptr);
}

CScriptRunner::CScriptRunner() {
    // Done once for the whole process, by the first runner made. A handler that is already
    // installed is left in place.
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (!HasMessageBoxHandler())
            InstallScriptMessageBoxes();
    });
    // Connected before an owner can connect its own slot, and Qt calls slots in the order of
    // connection. When the view's RunEnded is called, the state has therefore been let go and a
    // new run can start.
    connect(this, &CScriptRunner::runEnded, this, [this] { state_.reset(); });
}

CScriptRunner::~CScriptRunner() {
    // The request must come first, since Abandon drops the state it travels through. The worker is
    // not waited for and may outlive the runner.
    RequestStop();
    Abandon();
}

bool CScriptRunner::Start(const ScriptRunSettings& settings) {
    // One run at a time: the state exists from here until runEnded or Abandon.
    if (state_)
        return false;
    state_ = std::make_shared<ScriptRunState>();
    // Set without the lock, because no other thread knows the state yet.
    state_->runner = this;
    ++liveWorkers;
    // The thread receives its own copies of the shared pointer and the settings. It is detached
    // because a script that does not stop must not block the editor.
    std::thread(RunWorker, state_, settings).detach();
    return true;
}

void CScriptRunner::RequestStop() {
    if (!state_)
        return;
    // Flag and engine are handled under one lock, so the request cannot fall between the worker's
    // check of the flag and its publishing of the engine. It may be repeated, as KillPoll does.
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->stopRequested = true;
    if (state_->engine)
        state_->engine->SetParameter(CWendal::ABORT_REQUEST, STOP_STATUS, nullptr, nullptr);
}

void CScriptRunner::Abandon() {
    if (!state_)
        return;
    {
        // The lock is released before the state is let go. If the worker has already ended, this
        // is the last share, and the mutex must not be destroyed while it is held.
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->runner = nullptr;
    }
    state_.reset();
}

int CScriptRunner::LiveWorkers() {
    return liveWorkers.load();
}

// One step of the script editor's undo history: the text removed and the text put in its place
// at a position.  Typing merges into the step before it while it goes on where that one ended.
class CTextEditStep : public QUndoCommand {
public:
    CTextEditStep(CWendalView* view, int position, QString removed, QString added)
        : view_(view), position_(position), removed_(std::move(removed)), added_(std::move(added)) {}
    // QUndoStack offers two steps for merging only when their ids are equal and not -1, which also
    // makes the cast in mergeWith valid.
    int id() const override { return 1; }
    bool mergeWith(const QUndoCommand* other) override {
        auto* next = static_cast<const CTextEditStep*>(other);
        // Only a single character typed exactly where this step ends is joined. After "ab" typed
        // at 10, a character at 12 extends the step, while one at 11 starts a new step. A line
        // break is not typing, so it stands alone and undo goes back at most a line of typing at a
        // time.
        if (!Typing() || !next->Typing() || next->added_.size() != 1 || next->position_ != position_ + added_.size())
            return false;
        added_ += next->added_;
        return true;
    }
    void undo() override { view_->ReplayChange(position_, static_cast<int>(added_.size()), removed_); }
    // QUndoStack::push calls redo at once, though the user has already made the change; hence the
    // first call does nothing.
    void redo() override {
        if (first_) { // the change is in the text already
            first_ = false;
            return;
        }
        view_->ReplayChange(position_, static_cast<int>(removed_.size()), added_);
    }

private:
    bool Typing() const { return removed_.isEmpty() && !added_.isEmpty() && !added_.contains(u'\n'); }

    CWendalView* view_;
    int position_;
    QString removed_;
    QString added_;
    bool first_ = true;
};

// The strip left of the text that numbers its lines; the view paints it.
class CLineNumberArea : public QWidget {
public:
    explicit CLineNumberArea(CWendalView* view) : QWidget(view), view_(view) {
        setObjectName(QStringLiteral("lineNumbers"));
    }
    QSize sizeHint() const override { return QSize(view_->LineNumberWidth(), 0); }

protected:
    // The view does the painting because the geometry of its text blocks is available only to
    // QPlainTextEdit and its subclasses.
    void paintEvent(QPaintEvent* event) override { view_->PaintLineNumbers(event->rect()); }

private:
    CWendalView* view_;
};

CWendalView::CWendalView(CWendalDoc* document, CScriptPanes* frame, QWidget* parent)
    : QPlainTextEdit(parent), document_(document), frame_(frame) {
    setAcceptDrops(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabStopDistance(284 / 15.0);
    connect(&runner_, &CScriptRunner::errorText, this, [this](const QString& text) {
        if (!frame_->ShowErrorLog(text))
            scriptWindowBox(text, QStringLiteral("Wendal Compile Error Message"), QMessageBox::Critical,
                            QMessageBox::Ok);
    });
    // The document takes the result before the pane is brought up, so the new result is in place
    // by then.
    connect(&runner_, &CScriptRunner::resultReady, this, [this](std::shared_ptr<TVariable> result) {
        document_->SetResult(std::move(result));
        frame_->ShowOutput();
    });
    connect(&runner_, &CScriptRunner::statusText, this, [this](const QString& text) { SetStatusPane(STATUS_PANE, text); });
    connect(&runner_, &CScriptRunner::eventReported, this,
            [this](int type, const QString& text) { frame_->AddMessage(type, text); });
    connect(&runner_, &CScriptRunner::eventLogFailed, this, [](const QString& text) {
        scriptWindowBox(text, QStringLiteral("Windows Event Log Error"), QMessageBox::Critical, QMessageBox::Ok);
    });
    connect(&runner_, &CScriptRunner::runEnded, this, &CWendalView::RunEnded);
    connect(&killTimer_, &QTimer::timeout, this, &CWendalView::KillPoll);
    connect(QPlainTextEdit::document(), &QTextDocument::modificationChanged, this,
            [this](bool modified) { document_->SetModified(modified); });
    // QUndoStack accepts a limit only while it is empty, so this comes before any step is pushed.
    history_.setUndoLimit(UNDO_LIMIT);
    // Qt's own undo is turned off so that history_ is the one record of changes; RecordChange
    // fills it.
    QPlainTextEdit::document()->setUndoRedoEnabled(false);
    connect(QPlainTextEdit::document(), &QTextDocument::contentsChange, this, &CWendalView::RecordChange);
    // The document's modified flag follows the history: back at the saved step it clears, and
    // a save makes the current step the saved one.
    connect(&history_, &QUndoStack::cleanChanged, this,
            [this](bool clean) { QPlainTextEdit::document()->setModified(!clean); });
    // This and the connection above call each other but do not loop: both signals are sent only
    // when the state really changes.
    connect(QPlainTextEdit::document(), &QTextDocument::modificationChanged, this, [this](bool modified) {
        if (!modified) history_.setClean();
    });
    lineNumbers_ = new CLineNumberArea(this);
    connect(this, &QPlainTextEdit::blockCountChanged, this, &CWendalView::UpdateLineNumberWidth);
    // A vertical scroll moves the strip's pixels along with the text; any other update repaints
    // only the band of the strip beside the changed area.
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
        if (dy != 0)
            lineNumbers_->scroll(0, dy);
        else
            lineNumbers_->update(0, rect.y(), lineNumbers_->width(), rect.height());
    });
    UpdateLineNumberWidth();
}

// Destroying runner_ asks a running script to stop and abandons it, so closing the view does not
// wait for the script.
CWendalView::~CWendalView() = default;

// ---- Line numbers -------------------------------------------------------------------------------

void CWendalView::RecordChange(int position, int removed, int added) {
    // The document counts a final paragraph mark that the plain text does not have.
    const int end = document()->characterCount() - 1;
    // For the text "abc" the character count is 4 and end is 3. A change reported as 4 characters
    // from position 0 is thus cut to 3, where setting position 4 would be out of range.
    QTextCursor cursor(document());
    cursor.setPosition(std::min(position, end));
    cursor.setPosition(std::min(position + added, end), QTextCursor::KeepAnchor);
    // A cursor's selected text marks line breaks with the paragraph separator, while shadow_ uses
    // a newline; the two must agree to be compared and replayed.
    const QString addedText = cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n');
    // The signal gives only the number of removed characters, and they have already left the
    // document. They are read from shadow_, the copy of the text as it was before the change.
    const QString removedText = shadow_.mid(position, removed);
    // Done before the return below, because undo and redo change the text too. If shadow_ missed
    // one change, the removed text of later steps would be wrong.
    shadow_.replace(position, removed, addedText);
    if (replaying_ || removedText == addedText) return; // an undo or redo, or a format change
    history_.push(new CTextEditStep(this, position, removedText, addedText));
    document()->setModified(true);
}

void CWendalView::ReplayChange(int position, int length, const QString& text) {
    // While this is set, RecordChange updates shadow_ but pushes no step; otherwise an undo would
    // add itself to the history. It works because the change is reported before insertText
    // returns.
    replaying_ = true;
    QTextCursor cursor(document());
    // Undoing "ab" typed at 10 arrives as position 10, length 2 and an empty text; redoing it as
    // position 10, length 0 and "ab".
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    replaying_ = false;
    setTextCursor(cursor);
}

void CWendalView::Undo() {
    // The check is needed because replaying edits through a cursor, which a read-only widget does
    // not prevent, and the text is read-only during a run.
    if (!isReadOnly()) history_.undo();
}

void CWendalView::Redo() {
    if (!isReadOnly()) history_.redo();
}

int CWendalView::LineNumberWidth() const {
    int digits = 1;
    for (int lines = std::max(1, blockCount()); lines >= 10; lines /= 10)
        ++digits;
    return 8 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * std::max(digits, 3);
}

void CWendalView::UpdateLineNumberWidth() {
    setViewportMargins(LineNumberWidth(), 0, 0, 0);
}

void CWendalView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // The strip lies inside the frame, in the left margin that UpdateLineNumberWidth keeps free of
    // text.
    const QRect inside = contentsRect();
    lineNumbers_->setGeometry(QRect(inside.left(), inside.top(), LineNumberWidth(), inside.height()));
}

void CWendalView::PaintLineNumbers(const QRect& area) {
    QPainter painter(lineNumbers_);
    painter.fillRect(area, palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.setFont(font());
    QTextBlock block = firstVisibleBlock();
    // Converted to viewport coordinates. They hold in the strip as well, since both start at the
    // same height.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    const int width = lineNumbers_->width() - 4;
    // Walks down from the first visible line and stops below the area to paint, so the cost
    // depends on what is on screen and not on the length of the text.
    while (block.isValid() && top <= area.bottom()) {
        const int bottom = top + qRound(blockBoundingRect(block).height());
        if (block.isVisible() && bottom >= area.top())
            painter.drawText(0, top, width, fontMetrics().height(), Qt::AlignRight,
                             QString::number(block.blockNumber() + 1));
        block = block.next();
        top = bottom;
    }
}

void CWendalView::InitialText() {
    QString text;
    if (document_->HasFile()) {
        if (!document_->ReadText(&text))
            scriptWindowBox(QStringLiteral("Unable to read from file"), QString::fromUtf16(APPLICATION_TITLE),
                            QMessageBox::Critical, QMessageBox::Ok);
    } else {
        text = QString::fromStdU16String(QueryTemplate(CQuarnix::Version(), document_->databaseName.toStdU16String(),
                                                       document_->databaseFolder.toStdU16String(),
                                                       document_->tableId, document_->tableFields));
    }
    // Loading counts as a change, so RecordChange pushes a step for it. Clearing the history
    // afterwards keeps undo from emptying the window, and shadow_ is then taken afresh from the
    // loaded text.
    setPlainText(text);
    history_.clear();
    shadow_ = toPlainText();
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)); // columns of code line up
    UpdateLineNumberWidth();
    document()->setModified(false);
    // Told directly as well, because modificationChanged is sent only when the flag changes.
    document_->SetModified(false);
    caretLine_ = 1;
    SetStatusPane(LINE_PANE, QStringLiteral("Ln: 1"));
}

void CWendalView::SetStatusPane(const char* name, const QString& text) {
    // The text is kept even when it cannot be shown, since script windows share the labels;
    // ShowStatusPanes puts it back later. Index 1 is the line pane, and 0 is used for any other
    // name.
    statusPanes_[std::strcmp(name, LINE_PANE) == 0 ? 1 : 0] = text;
    if (!ShowsStatusPanes())
        return; // another window is active: shown when this one is again
    if (auto* label = window()->findChild<QLabel*>(QString::fromLatin1(name)))
        label->setText(text);
}

// True unless the view's window is an MDI child that is not the active one.
bool CWendalView::ShowsStatusPanes() const {
    for (QWidget* parent = parentWidget(); parent != nullptr; parent = parent->parentWidget())
        if (auto* child = qobject_cast<QMdiSubWindow*>(parent))
            return child->mdiArea() == nullptr || child->mdiArea()->activeSubWindow() == child;
    return true;
}

void CWendalView::ShowStatusPanes() {
    // The order must match the indexes SetStatusPane uses in statusPanes_.
    const char* const names[] = {STATUS_PANE, LINE_PANE};
    for (int i = 0; i < 2; ++i)
        if (auto* label = window()->findChild<QLabel*>(QString::fromLatin1(names[i])))
            label->setText(statusPanes_[i]);
}

void CWendalView::OnExecute() {
    // ReadyToRun may ask the user something and refuse the run. The text for the run is read after
    // it returns.
    if (runner_.IsRunning() || !frame_->ReadyToRun(toPlainText()))
        return;
    ScriptRunSettings settings = CurrentRunSettings(toPlainText().toStdU16String(), document_->Path().toStdU16String());
    setReadOnly(true);
    viewport()->setCursor(Qt::WaitCursor);
    runner_.Start(settings);
    // Even a script that ends at once cannot report its end before this: the worker's signals are
    // queued and wait until control returns to the event loop.
    emit runningChanged(true);
}

void CWendalView::RunEnded() {
    // Reached by the runner's signal at a normal end, and called directly by KillPoll after an
    // abandoned run. The timer must stop in both cases.
    killTimer_.stop();
    setReadOnly(false);
    viewport()->unsetCursor();
    emit runningChanged(false);
}

void CWendalView::OnKillExecution() {
    if (!runner_.IsRunning())
        return;
    runner_.RequestStop();
    // Each new request starts the full wait again.
    killPolled_ = 0;
    killTimer_.start(KILL_POLL_MS);
}

void CWendalView::KillPoll() {
    if (!runner_.IsRunning()) {
        killTimer_.stop();
        return;
    }
    runner_.RequestStop(); // again: the script's start may have withdrawn the first request
    // With killPolls_ at 30, for example, the user is asked at the 30th tick, after about 3
    // seconds.
    if (++killPolled_ < killPolls_)
        return;
    // Stopped before the question, because the box runs its own event loop and further ticks would
    // open it again. After Cancel the timer stays off until the user asks for a stop once more.
    killTimer_.stop();
    setReadOnly(false);
    // The script may end while the question is open. Its runEnded has then cleaned up already, and
    // there is nothing to abandon.
    if (!confirmAbandon() || !runner_.IsRunning())
        return;
    runner_.Abandon();
    // An abandoned run no longer delivers runEnded, so the view's clean-up is called here.
    RunEnded();
    const QString text = QStringLiteral("Wendal has been forcely terminated.");
    if (!frame_->ShowErrorLog(text))
        scriptWindowBox(text, QStringLiteral("Wendal Compile Error Message"), QMessageBox::Critical, QMessageBox::Ok);
}

void CWendalView::OnSaveCompilation() {
    QString target;
    // A script with a file gets a name derived from its path without asking; only an unsaved one
    // asks the user.
    if (document_->HasFile()) {
        target = QString::fromStdU16String(CompilationPathOf(document_->Path().toStdU16String()));
    } else {
        QString chosen = chooseCompilationName(window());
        if (chosen.isEmpty())
            return;
        target = QString::fromStdU16String(CompilationFileName(chosen.toStdU16String()));
    }
    // Taken after the name has been chosen, so the time in the dialog does not count. The time
    // shown covers both compiling and writing the file.
    const Clock::time_point start = Clock::now();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A separate engine on the user-interface thread: the script is compiled but not run, and the
    // runner's state is not touched.
    CWendal engine;
    for (const std::u16string& folder : editorSettings.libraryFolders)
        engine.SetParameter(CWendal::INCLUDE_FOLDER, 0, folder.c_str(), nullptr);
    const std::u16string text = toPlainText().toStdU16String();
    engine.SetParameter(CWendal::HEADER_MACRO, 0, u"_WINDOWS", nullptr);
    const uint32_t status = engine.SetParameter(CWendal::COMPILE_SOURCE, 0, text.c_str(), nullptr);
    // Restored before an error can be shown, so the message box does not appear with the wait
    // cursor.
    QApplication::restoreOverrideCursor();
    if (status != 0) {
        scriptWindowBox(ErrorText(engine), QStringLiteral("Wendal Compile Error Message"), QMessageBox::Critical,
                        QMessageBox::Ok);
        return;
    }
    const std::u16string path = target.toStdU16String();
    if (engine.SetParameter(CWendal::WRITE_COMPILED_FILE, 0, path.c_str(), nullptr) != 0) {
        scriptWindowBox(ErrorText(engine), QStringLiteral("Save Compilation Error Message"), QMessageBox::Critical,
                        QMessageBox::Ok);
        return;
    }
    SetStatusPane(STATUS_PANE, QStringLiteral("Compilation time: %1ms").arg(Milliseconds(start, Clock::now())));
}

void CWendalView::UpdateCaretLine() {
    const int line = textCursor().blockNumber() + 1;
    // Finding the method needs a copy of the whole text, so it is done only when the line changes.
    // This also leaves a run's timings in the first pane until the caret moves to another line.
    if (line == caretLine_)
        return;
    caretLine_ = line;
    SetStatusPane(LINE_PANE, QStringLiteral("Ln: %1").arg(line));
    SetStatusPane(STATUS_PANE, QString::fromStdU16String(CaretMethod(toPlainText().toStdU16String(), line)));
}

void CWendalView::keyPressEvent(QKeyEvent* event) {
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    if (event->key() == Qt::Key_F1) {
        OpenDocumentationPage(u"Wendal/Introduction");
        return;
    }
    if (event->key() == Qt::Key_Insert) {
        overwrite_ = !overwrite_;
        setOverwriteMode(overwrite_);
        if (CEditorShell* shell = EditorShell())
            shell->UpdateScriptIndicators();
    }
    // Taken before the base class sees the key, because Qt's own undo is off. Ctrl+Y is tested as
    // well, since not every platform lists it as a standard redo key.
    if (event->matches(QKeySequence::Undo)) {
        Undo();
        return;
    }
    if (event->matches(QKeySequence::Redo) || (control && event->key() == Qt::Key_Y)) {
        Redo();
        return;
    }
    if (control && event->key() == Qt::Key_E) {
        OnExecute();
        return;
    }
    if (control && event->key() == Qt::Key_S) {
        document_->Save();
        return;
    }
    if (control && (event->key() == Qt::Key_F || event->key() == Qt::Key_H)) {
        OpenFindReplace(event->key() == Qt::Key_H);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CWendalView::keyReleaseEvent(QKeyEvent* event) {
    QPlainTextEdit::keyReleaseEvent(event);
    // Done on release, when the key press has already changed the text and moved the caret.
    document_->MarkTitle();
    UpdateCaretLine();
}

void CWendalView::mouseReleaseEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseReleaseEvent(event);
    UpdateCaretLine();
}

void CWendalView::contextMenuEvent(QContextMenuEvent* event) {
    // The Edit menu of the window serves as the right-click menu.
    if (QMenu* menu = frame_->EditMenu())
        menu->exec(event->globalPos());
    event->accept();
}

// ---- Find and Replace ------------------------------------------------------------------------

CFindReplaceDlg::CFindReplaceDlg(bool replace, const QString& findText, QWidget* parent) : QDialog(parent) {
    setWindowTitle(replace ? QStringLiteral("Replace") : QStringLiteral("Find"));
    auto* fields = new QFormLayout;
    findWhat = new QLineEdit(findText, this);
    fields->addRow(QStringLiteral("Fi&nd what:"), findWhat);
    // The replace field and buttons exist only in the Replace form, and the direction choices only
    // in the Find form. Code that uses either must check the form or test for null.
    if (replace) {
        replaceWith = new QLineEdit(this);
        fields->addRow(QStringLiteral("Re&place with:"), replaceWith);
    }
    wholeWord = new QCheckBox(QStringLiteral("Match &whole word only"), this);
    matchCase = new QCheckBox(QStringLiteral("Match &case"), this);
    auto* options = new QVBoxLayout;
    options->addWidget(wholeWord);
    options->addWidget(matchCase);
    auto* lower = new QHBoxLayout;
    lower->addLayout(options);
    if (!replace) {
        auto* direction = new QGroupBox(QStringLiteral("Direction"), this);
        auto* choices = new QHBoxLayout(direction);
        up = new QRadioButton(QStringLiteral("&Up"), direction);
        down = new QRadioButton(QStringLiteral("&Down"), direction);
        down->setChecked(true);
        choices->addWidget(up);
        choices->addWidget(down);
        lower->addWidget(direction);
    }
    auto* left = new QVBoxLayout;
    left->addLayout(fields);
    left->addLayout(lower);
    auto* buttons = new QVBoxLayout;
    findNext = new QPushButton(QStringLiteral("&Find Next"), this);
    findNext->setDefault(true);
    buttons->addWidget(findNext);
    if (replace) {
        replaceButton = new QPushButton(QStringLiteral("&Replace"), this);
        replaceAll = new QPushButton(QStringLiteral("Replace &All"), this);
        buttons->addWidget(replaceButton);
        buttons->addWidget(replaceAll);
    }
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 1);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    // The search buttons are off while there is nothing to find. The call below sets them for the
    // initial text, which sends no change signal.
    auto enable = [this] {
        const bool any = !findWhat->text().isEmpty();
        for (QPushButton* button : {findNext, replaceButton, replaceAll})
            if (button != nullptr)
                button->setEnabled(any);
    };
    connect(findWhat, &QLineEdit::textChanged, this, enable);
    enable();
}

QTextDocument::FindFlags CFindReplaceDlg::Flags() const {
    QTextDocument::FindFlags flags;
    if (matchCase->isChecked())
        flags |= QTextDocument::FindCaseSensitively;
    if (wholeWord->isChecked())
        flags |= QTextDocument::FindWholeWords;
    // The Replace form has no direction choice, so it searches downwards.
    if (up != nullptr && up->isChecked())
        flags |= QTextDocument::FindBackward;
    return flags;
}

void CWendalView::OnFind() {
    OpenFindReplace(false);
}

void CWendalView::OnReplace() {
    OpenFindReplace(true);
}

void CWendalView::OpenFindReplace(bool replace) {
    // An open dialog of the same kind is kept with what the user typed; one of the other kind is
    // deleted. The next test relies on findDialog_ becoming null by itself when its dialog goes,
    // which also covers a dialog the user has closed.
    if (findDialog_ && findDialog_->IsReplace() != replace)
        delete findDialog_.data();
    if (!findDialog_) {
        // A selection within one line is what to find.
        QString selected = textCursor().selectedText();
        if (selected.contains(QChar::ParagraphSeparator))
            selected.clear();
        auto* dialog = new CFindReplaceDlg(replace, selected, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog->findNext, &QPushButton::clicked, this,
                [this, dialog] { FindNext(dialog->findWhat->text(), dialog->Flags()); });
        if (replace) {
            connect(dialog->replaceButton, &QPushButton::clicked, this, [this, dialog] {
                ReplaceNext(dialog->findWhat->text(), dialog->replaceWith->text(), dialog->Flags());
            });
            connect(dialog->replaceAll, &QPushButton::clicked, this, [this, dialog] {
                ReplaceAll(dialog->findWhat->text(), dialog->replaceWith->text(), dialog->Flags());
            });
        }
        findDialog_ = dialog;
    }
    findDialog_->show();
    findDialog_->raise();
    findDialog_->activateWindow();
}

bool CWendalView::FindNext(const QString& what, QTextDocument::FindFlags flags) {
    QTextCursor found;
    if (!what.isEmpty()) {
        // The search starts beyond the current selection, so repeating it moves on from the match
        // just found.
        found = document()->find(what, textCursor(), flags);
        if (found.isNull()) {
            // With nothing further in that direction, the search goes round once, from the end
            // when searching upwards and otherwise from the start. It can thus come back to the
            // match already selected.
            QTextCursor edge(document());
            if (flags & QTextDocument::FindBackward)
                edge.movePosition(QTextCursor::End);
            found = document()->find(what, edge, flags);
        }
    }
    if (found.isNull()) {
        QApplication::beep();
        return false;
    }
    setTextCursor(found);
    return true;
}

bool CWendalView::SelectionMatches(const QString& what, QTextDocument::FindFlags flags) const {
    const QTextCursor selection = textCursor();
    if (!selection.hasSelection() || what.isEmpty())
        return false;
    QTextCursor start(document());
    start.setPosition(selection.selectionStart());
    // Searches again from the start of the selection and requires the same range, so case and
    // whole-word options apply just as in a search. With whole words asked for, "cat" selected
    // inside "category" does not match. The search runs forwards whatever the direction, as it
    // must be able to land on the selection itself.
    const QTextCursor found = document()->find(what, start, flags & ~QTextDocument::FindBackward);
    return !found.isNull() && found.selectionStart() == selection.selectionStart() &&
           found.selectionEnd() == selection.selectionEnd();
}

bool CWendalView::ReplaceNext(const QString& what, const QString& with, QTextDocument::FindFlags flags) {
    if (isReadOnly()) {
        QApplication::beep();
        return false;
    }
    // The first press usually only finds a match; the next one replaces it and moves on. The
    // returned value tells whether another match was found, not whether something was replaced.
    if (SelectionMatches(what, flags)) {
        QTextCursor selection = textCursor();
        selection.insertText(with);
        setTextCursor(selection);
    }
    return FindNext(what, flags);
}

int CWendalView::ReplaceAll(const QString& what, const QString& with, QTextDocument::FindFlags flags) {
    flags &= ~QTextDocument::FindBackward;
    int count = 0;
    if (!isReadOnly() && !what.isEmpty()) {
        QTextCursor edit(document());
        // The edit block makes Qt report the whole pass as one change, so RecordChange stores a
        // single undo step.
        edit.beginEditBlock();
        QTextCursor at(document());
        for (;;) {
            const QTextCursor found = document()->find(what, at, flags);
            if (found.isNull())
                break;
            edit.setPosition(found.selectionStart());
            edit.setPosition(found.selectionEnd(), QTextCursor::KeepAnchor);
            edit.insertText(with);
            // The search goes on after the inserted text, so a replacement that contains the
            // sought text is not replaced again. Replacing "a" by "aa" in "aba" gives "aabaa" with
            // a count of 2, instead of never ending.
            at.setPosition(edit.position());
            ++count;
        }
        edit.endEditBlock();
    }
    // A read-only text, an empty search and a search without a match all end here with a beep.
    if (count == 0)
        QApplication::beep();
    return count;
}
