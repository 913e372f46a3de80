// The script document: one script source file (".wd") or an unsaved query.
//
// States: new ("Unsaved Query", no file, no path; possibly carrying the database and table of
// the window it was opened from) or opened (file open for reading and writing, path set).
// Save As moves a new document to the opened state; the open file is kept until the document
// is destroyed, so Save rewrites it in place.  Files are written as FF FE and UTF-16LE with
// CR LF line ends; a file without that mark is read as UTF-8.  Every write is checked: a short
// write or a failed flush shows "Unable to write to file, error = %d" and keeps the modified
// flag.  The result value is replaced, on the user-interface thread, by every successful run.
#pragma once

#include "editor/app/documents.h"
#include "editor/core/scripttemplate.h"

#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPlainTextEdit>
#include <functional>
#include <memory>

class TVariable;

class CWendalDoc : public CEditorDocument {
    Q_OBJECT
public:
    CWendalDoc();
    ~CWendalDoc() override;

    bool OpenDocument(const QString& path) override;
    bool NewDocument() override;
    QString Title() const override { return title_; }

    // Writes the editor text to `path` (empty: the document's path); nothing when unmodified.
    bool SaveDocument(const QString& path);
    // Asks for a name, then SaveAsTo; false when cancelled or failed.
    bool SaveAs();
    // Creates the chosen file (".wd" appended when missing), writes the text and keeps it open.
    bool SaveAsTo(const QString& chosen);
    // Asked before the window closes: true to close.
    bool SaveModified();
    // Save command: under the path when there is one, else Save As.
    bool Save() { return Path().isEmpty() ? SaveAs() : SaveDocument(Path()); }

    // The first view's editor, which holds the text.
    void SetEditor(QPlainTextEdit* editor);
    QPlainTextEdit* Editor() const { return editor_; }
    // The file's text (UTF-16 after FF FE, else UTF-8); false when it cannot be read.
    bool ReadText(QString* text);
    bool HasFile() const { return file_.isOpen(); }
    void MarkTitle();
    bool TitleMarked() const { return titleMarked_; }

    TVariable& Result() { return *result_; }
    void SetResult(std::shared_ptr<TVariable> result);

    uint32_t tableId = 0;
    QString databaseName;   // control file's base name, without folder and ".qsc"
    QString databaseFolder; // without the trailing separator
    // The table's top-level fields, whose values the query template reads (table windows only).
    std::vector<TemplateField> tableFields;

    // The save dialog (tests replace it): the chosen name, empty when cancelled.
    static std::function<QString(QWidget* owner)> chooseSaveName;

signals:
    void titleChanged(const QString& title);

private:
    bool WriteText(QFile* file);
    void SetTitle(const QString& title);
    void SetPathAndTitle(const QString& path);

    QFile file_;
    QString title_;
    bool titleMarked_ = false;
    QPointer<QPlainTextEdit> editor_;
    std::shared_ptr<TVariable> result_;
};

// The file-name part of a path (after its last separator).
QString FileTitleOf(const QString& path);
// The message boxes of the script windows, owned by the main window; tests replace it.
// Returns the button pressed.
extern std::function<QMessageBox::StandardButton(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                                 QMessageBox::StandardButtons buttons)>
    scriptWindowBox;
// "Unable to open file, error = %d" and friends, caption "Quarnstore++ GUI Editor", error icon.
void ShowFileError(const char* format, int code);
