// The "Export Table As" dialog (CExportTableDlg): the file name, XML or delimited text (tab or
// any delimiter text, a header line, double quotes around strings), and the export itself with
// a progress dialog.  The same dialog in import-options mode ("Importing Text Table") only
// collects the delimiter and the two flags of a delimited-text import and writes nothing.
//
// Export mode: the name starts as "<database folder>/<table>.xml"; checking Export In Text
// Format turns a trailing ".xml" into ".txt" (and back when unchecked) and enables the text
// options.  OK appends the format's extension when the name lacks it, asks before replacing a
// file that the save dialog did not already confirm, writes the file (tableexport.h: written
// whole or not at all) and closes with Accepted whatever the outcome of the export; failures
// are shown first ("Unable to open file %s.\n" twice, the second time with the system's text;
// the engine box "Read Object"; "Unable to handle type in display record").
//
// The dialog is resizable in width only; its controls are placed from layoutMetrics.
#pragma once

#include "editor/core/tableexport.h"
#include "quarnix.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <string>

extern const char16_t* const TOPIC_EXPORTING_A_TABLE;
// The filter of the export and import file dialogs.
extern const char* const IMPORT_EXPORT_FILTER;

class CExportTableDlg : public QDialog {
    Q_OBJECT
public:
    // What is exported: the open table of the table document.
    struct Source {
        CQuarnix* engine = nullptr;
        unsigned int tableId = 0;
        const CQuarnix::Schema* schema = nullptr;
        QString folder; // the database folder
    };
    CExportTableDlg(QWidget* parent, const Source& source);
    // Import-options mode for the file at importPath.
    CExportTableDlg(QWidget* parent, const QString& importPath);

    // Import-options results after Accepted: the delimiter (8-bit; unused when tab-delimited)
    // and the flags (bit 0 the first line holds the names, bit 1 double-quoted strings).
    bool TabDelimited() const { return tabDelimited->isChecked(); }
    std::string Delimiter() const;
    uint32_t Flags() const;
    // The outcome of the last export (export mode).
    const ExportResult& Result() const { return result_; }

    void OnOK();
    void OnBrowse();
    void OnTextFormatClicked();
    void OnTabDelimitedClicked();

    // Replaceable for runs without a user: the save-file dialog (empty: cancelled; it asks
    // before an existing file is replaced), the question before replacing a typed name's file,
    // and the error boxes.
    static std::function<QString(QWidget* owner)> chooseSaveFile;
    static std::function<bool(QWidget* owner, const QString& path)> confirmReplace;
    static std::function<void(QWidget* owner, const QString& text)> showError;

    QLabel* fileLabel;        // 1037
    QLineEdit* fileName;      // 1029
    QPushButton* browse;      // 1030
    QGroupBox* group;         // 1036
    QCheckBox* textFormat;    // 1028
    QCheckBox* tabDelimited;  // 1031
    QLabel* delimiterLabel;   // 1034
    QLineEdit* delimiter;     // 1038
    QCheckBox* includeHeaders; // 1032
    QCheckBox* quoteStrings;  // 1033
    QPushButton* ok;          // 1
    QPushButton* cancel;      // 2

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Build();
    void EnableTextOptions(bool enable);
    void Export(const QString& path);

    Source source_;
    bool importMode_ = false;
    QString confirmedPath_;
    ExportResult result_;
};

// UTF-16 text as the editor's 8-bit text (units above 0xFF are left out).
std::string NarrowText(const QString& text);
