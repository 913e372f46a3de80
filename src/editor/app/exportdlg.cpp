// The export dialog (see exportdlg.h).
#include "editor/app/exportdlg.h"

#include "editor/app/contentminimum.h"
#include "editor/app/errorbox.h"
#include "editor/app/shell.h"
#include "editor/core/settings.h"
#include "editor/core/tableimport.h"
#include "editor/core/valuetext.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QVBoxLayout>

const char16_t* const TOPIC_EXPORTING_A_TABLE = u"CQuarnix/Exporting-A-Table";
const char* const IMPORT_EXPORT_FILTER =
    "Import/Export Files (*.xml *.txt *.csv);;XML Files (*.xml);;Text Files (*.txt *.csv);;All Files (*.*)";

namespace {

QString Text16(const char16_t* text) {
    return QString::fromUtf16(text);
}

QString Text16(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

std::u16string Utf16(const QString& text) {
    return text.toStdU16String();
}

} // namespace

std::function<QString(QWidget*)> CExportTableDlg::chooseSaveFile = [](QWidget* owner) {
    return QFileDialog::getSaveFileName(owner, QStringLiteral("Please choose the file you wish to export to"), QString(),
                                        QString::fromLatin1(IMPORT_EXPORT_FILTER));
};

std::function<bool(QWidget*, const QString&)> CExportTableDlg::confirmReplace = [](QWidget* owner, const QString& path) {
    // Only Yes counts as consent; closing the question box is taken as a refusal.
    return QMessageBox::question(owner, QStringLiteral("Export Table As"),
                                 QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(path)) ==
           QMessageBox::Yes;
};

std::function<void(QWidget*, const QString&)> CExportTableDlg::showError = [](QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Critical, Text16(APPLICATION_TITLE), text, QMessageBox::Ok, owner);
    box.exec();
};

// Each kept unit becomes the byte of the same value, so "a€b" gives "ab" because € is 0x20AC. A
// character beyond the 16-bit range is two surrogate units, and both are dropped.
std::string NarrowText(const QString& text) {
    std::string out;
    for (QChar c : text)
        if (c.unicode() <= 0xFF)
            out.push_back(static_cast<char>(c.unicode()));
    return out;
}

// Build must come first because it creates the controls that are filled here. The engine and
// schema pointers in source are kept, not the objects behind them; Export dereferences both, so
// they must be set and stay valid until the dialog closes.
CExportTableDlg::CExportTableDlg(QWidget* parent, const Source& source) : QDialog(parent), source_(source) {
    Build();
    setWindowTitle(QStringLiteral("Export Table As"));
    const std::u16string name = source.schema && source.schema->tableName ? source.schema->tableName : u"";
    fileName->setText(Text16(DefaultExportPath(Utf16(source.folder), name)));
    // The text-format box starts unchecked, so the dialog opens for XML with the text options
    // greyed out.
    EnableTextOptions(false);
}

// source_ keeps its null defaults in this mode. That works because importMode_ makes OnOK return
// before it reaches Export.
CExportTableDlg::CExportTableDlg(QWidget* parent, const QString& importPath) : QDialog(parent), importMode_(true) {
    Build();
    setWindowTitle(QStringLiteral("Importing Text Table"));
    fileName->setText(importPath);
    fileName->setEnabled(false);
    browse->setEnabled(false);
    // The handler is connected to clicked, which setChecked does not emit, so OnTextFormatClicked
    // does not run and the import file's extension stays as it is.
    textFormat->setChecked(true);
    textFormat->setEnabled(false);
    // The delimiter that the file's first line uses is proposed (a comma-separated file's comma).
    QFile file(importPath);
    if (file.open(QIODevice::ReadOnly)) {
        // At most the first 64 KB are read, so a huge file does not delay the dialog. When the
        // file cannot be opened, the tab default from Build stays.
        const QByteArray head = file.read(65536);
        const char proposed = ProposeDelimiter(reinterpret_cast<const uint8_t*>(head.constData()),
                                               static_cast<size_t>(head.size()));
        if (proposed != '\t') {
            tabDelimited->setChecked(false);
            delimiter->setText(QString(QLatin1Char(proposed)));
        }
    }
    // This comes after the proposal because it reads the tab box: with a proposed comma the box is
    // already unchecked, and the delimiter field becomes editable.
    EnableTextOptions(true);
}

void CExportTableDlg::Build() {
    setSizeGripEnabled(true);
    fileLabel = new QLabel(QStringLiteral("File Name:"), this);
    fileName = new QLineEdit(this);
    browse = new QPushButton(QStringLiteral("Browse"), this);
    group = new QGroupBox(this);
    textFormat = new QCheckBox(QStringLiteral("Export In Text Format"), this);
    tabDelimited = new QCheckBox(QStringLiteral("Tab delimited"), this);
    delimiterLabel = new QLabel(QStringLiteral("Delimiter:"), this);
    delimiter = new QLineEdit(this);
    includeHeaders = new QCheckBox(QStringLiteral("Include Headers"), this);
    quoteStrings = new QCheckBox(QStringLiteral("Double Quote Strings"), this);
    ok = new QPushButton(QStringLiteral("OK"), this);
    cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Cancel is the default button: Return closes the dialog without writing a file.
    cancel->setDefault(true);
    for (QCheckBox* box : {tabDelimited, includeHeaders, quoteStrings})
        box->setChecked(true);
    connect(ok, &QPushButton::clicked, this, &CExportTableDlg::OnOK);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(browse, &QPushButton::clicked, this, &CExportTableDlg::OnBrowse);
    // The clicked signal reports user actions only, so code that sets these boxes must update the
    // dependent controls itself, as both constructors do through EnableTextOptions.
    connect(textFormat, &QCheckBox::clicked, this, &CExportTableDlg::OnTextFormatClicked);
    connect(tabDelimited, &QCheckBox::clicked, this, &CExportTableDlg::OnTabDelimitedClicked);

    // The file row, the group with the text options (the text-format box first), then OK and
    // Cancel in the bottom right corner.
    const LayoutMetrics& m = layoutMetrics;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(m.border, m.border, m.border, m.border);
    layout->setSpacing(2 * m.spacing);
    auto* fileRow = new QHBoxLayout;
    fileRow->setSpacing(m.spacing);
    fileRow->addWidget(fileLabel);
    fileRow->addWidget(fileName, 1);
    fileRow->addWidget(browse);
    layout->addLayout(fileRow);
    auto* options = new QGridLayout(group);
    options->setContentsMargins(m.border, m.spacing, m.border, m.border);
    options->setSpacing(m.spacing);
    for (QWidget* child : std::initializer_list<QWidget*>{textFormat, tabDelimited, delimiterLabel, delimiter,
                                                          includeHeaders, quoteStrings})
        child->setParent(group);
    options->addWidget(textFormat, 0, 0, 1, 3);
    options->addWidget(tabDelimited, 1, 1);
    options->addWidget(includeHeaders, 1, 2);
    options->addWidget(delimiterLabel, 2, 0);
    options->addWidget(delimiter, 2, 1, Qt::AlignLeft);
    options->addWidget(quoteStrings, 2, 2);
    options->setColumnStretch(1, 1);
    options->setColumnStretch(2, 1);
    // 0.6 inch in pixels, rounded to nearest by the added half: at 96 dpi, 57.6 + 0.5 is cut to
    // 58.
    delimiter->setMaximumWidth(static_cast<int>(0.6 * m.dpiX + 0.5));
    layout->addWidget(group);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(m.spacing);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    for (QPushButton* button : {ok, cancel, browse})
        button->setMinimumSize(m.buttonWidth, m.buttonHeight);
    layout->addLayout(buttons);
    KeepContentMinimum(this, QSize(static_cast<int>(3.5 * m.dpiX + 0.5), 0));
    // The height is fixed last, when every row is in the layout; taken earlier, the size hint
    // would miss the rows added later.
    setFixedHeight(sizeHint().height());
}

void CExportTableDlg::EnableTextOptions(bool enable) {
    delimiterLabel->setEnabled(enable);
    tabDelimited->setEnabled(enable);
    includeHeaders->setEnabled(enable);
    quoteStrings->setEnabled(enable);
    // The delimiter field needs both conditions: text options in use and tab not chosen.
    // OnTabDelimitedClicked can test the tab box alone because that box is clickable only while
    // the options are enabled.
    delimiter->setEnabled(enable && !tabDelimited->isChecked());
}

void CExportTableDlg::OnTextFormatClicked() {
    // By the time clicked arrives the box has its new state, so text is the format just chosen.
    const bool text = textFormat->isChecked();
    fileName->setText(Text16(SwapExportExtension(Utf16(fileName->text()), text)));
    EnableTextOptions(text);
}

void CExportTableDlg::OnTabDelimitedClicked() {
    delimiter->setEnabled(!tabDelimited->isChecked());
}

void CExportTableDlg::OnBrowse() {
    const QString chosen = chooseSaveFile(this);
    // A cancelled dialog leaves both the typed name and any earlier confirmation untouched.
    if (chosen.isEmpty())
        return;
    const QString name = Text16(WithExportExtension(Utf16(chosen), textFormat->isChecked()));
    // The confirmation holds only for the exact path the user saw. If "/d/a" was chosen and the
    // name becomes "/d/a.xml", the save dialog asked about another file, so confirmedPath_ is not
    // set and OnOK asks again.
    if (name == chosen)
        confirmedPath_ = name; // the save dialog asked before an existing file
    fileName->setText(name);
}

std::string CExportTableDlg::Delimiter() const {
    return NarrowText(delimiter->text());
}

uint32_t CExportTableDlg::Flags() const {
    // The two bits combine: both boxes checked give 3, double quotes alone give 2.
    return (includeHeaders->isChecked() ? 1u : 0u) | (quoteStrings->isChecked() ? 2u : 0u);
}

void CExportTableDlg::OnOK() {
    if (importMode_) {
        accept();
        return;
    }
    // The name is completed again here because the user may have typed it or edited it after
    // browsing.
    const QString name = Text16(WithExportExtension(Utf16(fileName->text()), textFormat->isChecked()));
    // The tests run from left to right, so the question appears only for an existing file that was
    // not confirmed yet. A refusal keeps the dialog open for another name.
    if (QFileInfo::exists(name) && name != confirmedPath_ && !confirmReplace(this, name))
        return;
    Export(name);
    accept();
}

void CExportTableDlg::Export(const QString& path) {
    ExportOptions options;
    options.textFormat = textFormat->isChecked();
    options.tabDelimited = tabDelimited->isChecked();
    options.delimiter = Delimiter();
    options.includeHeaders = includeHeaders->isChecked();
    options.quoteStrings = quoteStrings->isChecked();
    // The range 0 to 0 shows a busy indicator until the first usable total arrives from the
    // callback.
    QProgressDialog progress(QStringLiteral("Exporting %1").arg(path), QStringLiteral("Cancel"), 0, 0, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    result_ = ExportTable(*source_.engine, source_.tableId, *source_.schema, Utf16(path), options,
                          [&](uint64_t done, uint64_t total) {
                              // The progress bar counts in int, so a total such as 5,000,000,000
                              // is not passed on and the bar keeps its last state; a count above
                              // its total is skipped too. The export itself goes on either way.
                              if (total >= done && total <= INT32_MAX) {
                                  progress.setMaximum(static_cast<int>(total));
                                  progress.setValue(static_cast<int>(done));
                              }
                              // The export runs on the user-interface thread, so events are
                              // handled here to let the progress dialog repaint and notice a click
                              // on Cancel, including when the bar was not updated above.
                              QCoreApplication::processEvents();
                              return !progress.wasCanceled();
                          });
    // Reset hides the progress dialog, so it does not stay on screen beside the message boxes
    // below.
    progress.reset();
    switch (result_.status) {
    case EXPORT_OPEN_FAILED: {
        const QString text = QStringLiteral("Unable to open file %1.\n").arg(path);
        showError(this, text);
        // left(100) applies to the system's text alone, so the file path in front of it is never
        // cut short.
        showError(this, text + Text16(result_.fileError).left(100));
        break;
    }
    case EXPORT_WRITE_FAILED:
        showError(this, QStringLiteral("Unable to write file %1.\n").arg(path) + Text16(result_.fileError));
        break;
    case EXPORT_READ_FAILED:
        ShowEngineError(source_.engine, u"Read Object", result_.engineResult, this);
        break;
    case EXPORT_UNSTORABLE: {
        // Object ID 0 marks a refusal that belongs to no object, which is reported as a field
        // name.
        const QString where = result_.refusedObjectId == 0
                                  ? QStringLiteral("A field name")
                                  : QStringLiteral("Object %1, field \"%2\",")
                                        .arg(result_.refusedObjectId)
                                        .arg(Text16(result_.refusedField));
        // Both values go into one arg call, which replaces the two markers in a single pass.
        // Chained calls could mistake a "%2" inside a field name for the second marker.
        showError(this, QStringLiteral("%1 holds a character that delimited text (8-bit) cannot hold: %2\n"
                                       "Nothing was written; the XML format keeps every character.")
                            .arg(where, Text16(CharacterText(result_.refusedCharacter))));
        break;
    }
    case EXPORT_OK:
        ShowStatusMessage(QStringLiteral("Exported %1 objects to %2").arg(result_.objects).arg(path));
        break;
    // Any other status gets no message of its own; callers can still read it through Result.
    default:
        break;
    }
    // This stands outside the switch because incomplete objects are counted separately from the
    // status, so the message can follow a successful export as well.
    if (result_.incompleteObjects != 0)
        showError(this, QStringLiteral("Unable to handle type in display record"));
}

void CExportTableDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        OpenDocumentationPage(TOPIC_EXPORTING_A_TABLE);
        return;
    }
    QDialog::keyPressEvent(event);
}
