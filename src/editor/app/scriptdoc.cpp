/*
 * Loads, edits and saves one text file that stays open while its text lives in an attached editor
 * widget. Opening binds file, path and title; text is read separately and decoded. Both save paths
 * go through WriteText, and the modified flags and title mark are reset only after it succeeds, so
 * a failed write still counts as unsaved. Title changes are emitted as a signal for the
 * surrounding window, and errors and questions go through one replaceable message box function.
 */
#include "editor/app/scriptdoc.h"

#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/core/scripttemplate.h"
#include "wendal.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// Fixed Windows error numbers for the messages; they are chosen here and not read from the system.
constexpr int ERROR_FILE_NOT_FOUND_CODE = 2, ERROR_ACCESS_DENIED_CODE = 5, ERROR_WRITE_FAULT_CODE = 29;

QWidget* MainWindow() {
    QWidget* window = EditorWindow();
    return window != nullptr ? window : QApplication::activeWindow();
}

// Works from the name set on the file, so callers set it before asking. A path that exists but did
// not open, such as a folder or a write-protected file, gives 5; a missing one gives 2.
int OpenErrorCode(const QFile& file) {
    return QFileInfo::exists(file.fileName()) ? ERROR_ACCESS_DENIED_CODE : ERROR_FILE_NOT_FOUND_CODE;
}

} // namespace

std::function<QMessageBox::StandardButton(const QString&, const QString&, QMessageBox::Icon, QMessageBox::StandardButtons)>
    scriptWindowBox = [](const QString& text, const QString& caption, QMessageBox::Icon icon,
                         QMessageBox::StandardButtons buttons) {
        // exec blocks until a button is pressed. Closing a Yes/No/Cancel box with Escape returns
        // Cancel, which callers take as stop.
        QMessageBox box(icon, caption, text, buttons, MainWindow());
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };

std::function<QString(QWidget*)> CWendalDoc::chooseSaveName = [](QWidget* owner) {
    return QFileDialog::getSaveFileName(owner, QStringLiteral("Please choose the name for the Wendal File"), QString(),
                                        QStringLiteral("Wendal File (*.wd;*.cwd);;All (*.*)"));
};

// For "C:/q/a.wd" the last slash is at 4, so the result is "a.wd". Only forward slashes count, the
// form Qt uses for paths; without one the whole text is returned.
QString FileTitleOf(const QString& path) {
    int slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

void ShowFileError(const char* format, int code) {
    scriptWindowBox(QString::asprintf(format, code), QString::fromUtf16(APPLICATION_TITLE), QMessageBox::Critical,
                    QMessageBox::Ok);
}

CWendalDoc::CWendalDoc() : CEditorDocument(KIND_SCRIPT), result_(std::make_shared<TVariable>()) {}

CWendalDoc::~CWendalDoc() = default;

bool CWendalDoc::NewDocument() {
    SetTitle(QStringLiteral("Unsaved Query"));
    return true;
}

bool CWendalDoc::OpenDocument(const QString& path) {
    SetModified(false);
    // The name is set before the checks because OpenErrorCode reads it from file_ even when open
    // was never tried.
    file_.setFileName(path);
    if (!QFileInfo(path).isFile() || !file_.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        ShowFileError("Unable to open file, error = %d", OpenErrorCode(file_));
        return false;
    }
    SetPathAndTitle(path);
    return true;
}

void CWendalDoc::SetEditor(QPlainTextEdit* editor) {
    if (!editor_)
        editor_ = editor;
}

bool CWendalDoc::ReadText(QString* text) {
    // The file stays open between calls, so reading has to start by going back to the beginning.
    // On failure the caller's text is left untouched.
    if (!file_.isOpen() || !file_.seek(0))
        return false;
    QByteArray bytes = file_.readAll();
    std::u16string decoded;
    if (DecodeScriptFile(std::vector<uint8_t>(bytes.begin(), bytes.end()), &decoded) != ScriptFileStatus::OK)
        return false;
    *text = QString::fromStdU16String(decoded);
    return true;
}

// The editor's text as FF FE and UTF-16LE with CR LF line ends, every write checked.
bool CWendalDoc::WriteText(QFile* file) {
    QString text = editor_ ? editor_->toPlainText() : QString();
    // The editor separates lines with a bare LF, so "a\nb" reaches the encoder as four UTF-16
    // units.
    text.replace(u'\n', QStringLiteral("\r\n"));
    std::vector<uint8_t> bytes = EncodeScriptFile(text.toStdU16String());
    qint64 written = file->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // QFile buffers its output, so a full disk may show up only at the flush and not in the count
    // returned by write.
    if (written != static_cast<qint64>(bytes.size()) || !file->flush()) {
        ShowFileError("Unable to write to file, error = %d", ERROR_WRITE_FAULT_CODE);
        return false;
    }
    return true;
}

bool CWendalDoc::SaveDocument(const QString& path) {
    if (!IsModified())
        return true;
    const QString target = path.isEmpty() ? Path() : path;
    if (!file_.isOpen()) {
        file_.setFileName(target);
        if (!file_.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Truncate)) {
            ShowFileError("Unable to open file, error = %d", OpenErrorCode(file_));
            return false;
        }
        // An existing file that is already open is emptied before rewriting; otherwise a shorter
        // text would leave the tail of the old one behind.
        SetPath(target);
    } else if (!file_.seek(0) || !file_.resize(0)) {
        ShowFileError("Unable to write to file, error = %d", ERROR_WRITE_FAULT_CODE);
        return false;
    }
    if (!WriteText(&file_))
        return false;
    titleMarked_ = false;
    SetModified(false);
    if (editor_)
        editor_->document()->setModified(false);
    SetTitle(FileTitleOf(target));
    return true;
}

bool CWendalDoc::SaveAs() {
    QString chosen = chooseSaveName(MainWindow());
    return !chosen.isEmpty() && SaveAsTo(chosen);
}

bool CWendalDoc::SaveAsTo(const QString& chosen) {
    QString name = QString::fromStdU16String(ScriptFileName(chosen.toStdU16String()));
    // The text goes through a second QFile, so when creating or writing fails the document still
    // holds its previous file, path and title.
    auto created = std::make_unique<QFile>(name);
    if (!created->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        ShowFileError("Unable to open file, error = %d", OpenErrorCode(*created));
        return false;
    }
    if (!WriteText(created.get()))
        return false;
    // file_ must be closed before it takes another name. It is then reopened without Truncate,
    // which keeps the text just written.
    file_.close();
    created->close();
    file_.setFileName(name);
    if (!file_.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        ShowFileError("Unable to open file, error = %d", OpenErrorCode(file_));
        return false;
    }
    SetModified(false);
    if (editor_)
        editor_->document()->setModified(false);
    titleMarked_ = false;
    SetPathAndTitle(name);
    if (CEditorShell* shell = EditorShell())
        shell->AddToRecentFileList(name);
    return true;
}

bool CWendalDoc::SaveModified() {
    if (!IsModified())
        return true;
    QString shown = Path().isEmpty() ? Title() : Path();
    QMessageBox::StandardButton answer =
        scriptWindowBox(QStringLiteral("Do you wish to save changes to:-\n%1\nbefore closing?").arg(shown),
                        QString::fromUtf16(APPLICATION_TITLE), QMessageBox::Information,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel)
        return false;
    // A cancelled name dialog or a failed write makes Save return false, which keeps the window
    // open.
    if (answer == QMessageBox::Yes)
        return Save();
    return true;
}

void CWendalDoc::MarkTitle() {
    // titleMarked_ stops a second asterisk from being added on later edits; a successful save
    // clears it.
    if (!IsModified() || titleMarked_)
        return;
    titleMarked_ = true;
    SetTitle(title_ + u'*');
}

void CWendalDoc::SetResult(std::shared_ptr<TVariable> result) {
    // A null result is ignored, so result_ always points to a value and Result can dereference it
    // unchecked.
    if (result)
        result_ = std::move(result);
}

void CWendalDoc::SetTitle(const QString& title) {
    title_ = title;
    emit titleChanged(title_);
}

void CWendalDoc::SetPathAndTitle(const QString& path) {
    SetPath(path);
    SetTitle(FileTitleOf(path));
}
