// Script execution: the script editor view (CWendalView) and the runner that compiles and runs
// its text on a worker thread.
//
// Threads: each run has a worker thread of its own that owns its CWendal for the whole run.
// The worker reads nothing that the user-interface thread owns: the settings and the script
// text are copied into ScriptRunSettings when the run starts.  It reports through queued calls
// to the runner (user-interface thread), in this order: the error text of a failed compile or
// run; on success the result value (a value of the worker's own, handed over whole); the
// timings; the end of the run.  The runner's mutex guards the running engine pointer, which
// the stop request uses from the user-interface thread (ABORT_REQUEST, the one engine call
// allowed from another thread) and which the worker clears before it destroys the engine.
//
// Stop: the stop request makes the interpreter end the run with script error 46.  The request
// is also kept in the run's state, so that a stop pressed while the run is still starting (no
// engine yet, the settings, the compile) ends it too: the worker looks at it after each step of
// the start and before it runs the script, and ends the run with error 46 as a stop during the
// script does.  The engine withdraws a standing request when the script starts, so a request
// that meets the last look-to-start moment would be lost: the kill command's polls repeat it
// while the run goes on.  A run that does not end within the grace period (100 polls of 100 ms)
// can be abandoned: the worker is left to finish on its own and a new run generation makes
// every late report of it ignored.
//
// Message boxes raised by a script on the worker (System::MessageBox, security prompts) are
// shown on the user-interface thread and answered back to the waiting worker.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>
#include <QObject>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUndoStack>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CWendalDoc;
class QMenu;

// The panes and menus around a script view, as the view reaches them (its frame,
// CWendalFrame): the view never needs its frame's header.
class CScriptPanes {
public:
    // Shows a finished run's result in the result pane.
    virtual void ShowOutput() = 0;
    // Puts a text into the Error Log; false (nothing changes) when that pane is closed.
    virtual bool ShowErrorLog(const QString& text) = 0;
    // Adds an event to the Message Log, or shows it in a box when that pane is closed.
    virtual void AddMessage(int type, const QString& text) = 0;
    // The frame's Edit menu, for the view's context menu; null without one.
    virtual QMenu* EditMenu() const = 0;
    // Asked before a run of `text` starts: false keeps it from starting.
    virtual bool ReadyToRun(const QString& text) {
        (void)text;
        return true;
    }

protected:
    ~CScriptPanes() = default;
};
class TVariable;

// What a run needs, copied on the user-interface thread when it starts.
struct ScriptRunSettings {
    std::u16string text;
    std::vector<std::u16string> libraryFolders;
    std::vector<std::u16string> approvedLibraries; // full paths of the engine and archive libraries
    std::u16string dateFormat;
    std::u16string timeFormat;                     // the date format, a blank and the time format
    uint32_t wendalFlags = 0;
    std::u16string scriptFolder;                   // with its trailing separator; empty: none
    bool allLibraries = false;
};

// The engine and archive libraries approved for scripts; empty: the ones beside the program.
extern std::vector<std::u16string> scriptApprovedLibraries;
// The settings of a run of `text` from the editor settings; `scriptPath` names the script file.
ScriptRunSettings CurrentRunSettings(const std::u16string& text, const std::u16string& scriptPath);

// Routes the message boxes that scripts raise on a worker to the user-interface thread
// (installed with the first runner).
void InstallScriptMessageBoxes();

struct ScriptRunState;

class CScriptRunner : public QObject {
    Q_OBJECT
public:
    CScriptRunner();
    ~CScriptRunner() override;
    // Starts a run on a new worker; false while a run is going.
    bool Start(const ScriptRunSettings& settings);
    bool IsRunning() const { return state_ != nullptr; }
    // Asks the run to stop (status 46 ends it), whatever step of its start or of the script it
    // is at; asking again repeats the engine's abort request.
    void RequestStop();
    // The steps of a run's start, after which the worker looks for a stop request.
    enum class StartStep { Started, EngineMade, Compiled };
    // Called on the worker as it reaches each step of the start (tests hold it there); set
    // before a run starts.
    static std::function<void(StartStep)> startStepReached;
    // Leaves the run to itself: its reports are ignored from now on.
    void Abandon();
    // Workers alive in the process, abandoned ones included (tests wait for 0).
    static int LiveWorkers();

signals:
    void errorText(const QString& text);
    void resultReady(std::shared_ptr<TVariable> result);
    void statusText(const QString& text);
    void eventReported(int type, const QString& text);
    void eventLogFailed(const QString& text);
    void runEnded();

private:
    std::shared_ptr<ScriptRunState> state_;
};

// The Find ("Find") and Replace ("Replace") dialog of a script view.
class CFindReplaceDlg : public QDialog {
    Q_OBJECT
public:
    CFindReplaceDlg(bool replace, const QString& findText, QWidget* parent);
    bool IsReplace() const { return replaceWith != nullptr; }
    QTextDocument::FindFlags Flags() const;

    QLineEdit* findWhat;
    QLineEdit* replaceWith = nullptr; // Replace only
    QCheckBox* wholeWord;
    QCheckBox* matchCase;
    QRadioButton* up = nullptr;       // Find only
    QRadioButton* down = nullptr;
    QPushButton* findNext;
    QPushButton* replaceButton = nullptr;
    QPushButton* replaceAll = nullptr;
};

class CWendalView : public QPlainTextEdit {
    Q_OBJECT
public:
    CWendalView(CWendalDoc* document, CScriptPanes* frame, QWidget* parent);
    ~CWendalView() override;

    // The text of the file, or the query template of a new document.
    void InitialText();
    void OnExecute();
    void OnKillExecution();
    void OnSaveCompilation();
    bool IsRunning() const { return runner_.IsRunning(); }
    CScriptRunner& Runner() { return runner_; }
    // Undo and redo of the editor's own history: at most UNDO_LIMIT steps, the oldest dropped
    // first.  A run of typed characters is one step; so is a Replace All.
    static constexpr int UNDO_LIMIT = 100;
    void Undo();
    void Redo();
    const QUndoStack& UndoHistory() const { return history_; }
    // Polls of 100 ms before a stop that did not end the run offers to abandon it.
    void SetKillPolls(int polls) { killPolls_ = polls; }
    // The question after the grace period (tests replace it): true to abandon.
    static std::function<bool()> confirmAbandon;
    // The save dialog of Save Compilation (tests replace it): the chosen name, empty when cancelled.
    static std::function<QString(QWidget* owner)> chooseCompilationName;
    int CaretLine() const { return caretLine_; }
    // The main window's panes 1 and 2 show the texts of the active script window only: the view
    // keeps its own and shows them when its window becomes the active one.
    void ShowStatusPanes();
    // The line-number strip left of the text: its width (for the most digits the text needs,
    // at least three) and its painting.
    QWidget* LineNumbers() const { return lineNumbers_; }
    int LineNumberWidth() const;
    void PaintLineNumbers(const QRect& area);

    // Edit > Find (Ctrl+F) and Edit > Replace (Ctrl+H): the modeless dialogs.
    void OnFind();
    void OnReplace();
    CFindReplaceDlg* FindReplaceDialog() const { return findDialog_; }
    // Selects the next match after (or, with FindBackward, before) the selection, wrapping round
    // once; false (a beep) when there is none.
    bool FindNext(const QString& what, QTextDocument::FindFlags flags);
    // Replaces the selection when it matches, then finds the next match.
    bool ReplaceNext(const QString& what, const QString& with, QTextDocument::FindFlags flags);
    // Replaces every match as one undo step; the number replaced (0: a beep).
    int ReplaceAll(const QString& what, const QString& with, QTextDocument::FindFlags flags);

signals:
    void runningChanged(bool running);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CTextEditStep;
    void UpdateLineNumberWidth();
    // Records a change of the text as an undo step (contentsChange of the document).
    void RecordChange(int position, int removed, int added);
    // Puts a text in place of the range [position, position + length) as a step's undo or redo.
    void ReplayChange(int position, int length, const QString& text);
    void OpenFindReplace(bool replace);
    bool SelectionMatches(const QString& what, QTextDocument::FindFlags flags) const;
    void UpdateCaretLine();
    void SetStatusPane(const char* name, const QString& text);
    bool ShowsStatusPanes() const;
    void KillPoll();
    void RunEnded();

    CWendalDoc* document_;
    CScriptPanes* frame_;
    QString statusPanes_[2]; // the texts of panes 1 and 2
    CScriptRunner runner_;
    QTimer killTimer_;
    int killPolls_ = 100;
    int killPolled_ = 0;
    int caretLine_ = 0;
    bool overwrite_ = false;
    QPointer<CFindReplaceDlg> findDialog_;
    QWidget* lineNumbers_ = nullptr;
    QUndoStack history_;
    QString shadow_;         // the text before the change being recorded
    bool replaying_ = false; // an undo or redo is changing the text
};
