/*
 * Edits display formats and script library settings in two tabs, loading editorSettings when a
 * page is built and writing it back on OK. CEditorOptionsDlg::CreatePage swaps a placeholder for
 * the real page, whose constructor fills the controls; accept then collects them through
 * TimeFlags, AlignFlags, WendalFlags and Folders. The folder commands change folders_ first and
 * then call Refill, which rebuilds the visible list from it and places the inline browse button
 * again. Row numbers of the list therefore double as indexes into folders_, except for the
 * trailing empty row, whose number equals folders_.size().
 */
#include "editor/app/optionsdlg.h"

#include "editor/app/contentminimum.h"
#include "editor/app/errorbox.h"
#include "editor/core/settings.h"
#include "editor/core/valuetext.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kOptionsMinimumWidth = 250;
constexpr int kOptionsMinimumHeight = 300;

// Group box rows as the layout metrics give them.
QFormLayout* GroupRows(QGroupBox* group, int labelWidth) {
    auto* rows = new QFormLayout(group);
    rows->setContentsMargins(layoutMetrics.border, layoutMetrics.groupTop, layoutMetrics.border, layoutMetrics.border);
    rows->setSpacing(layoutMetrics.spacing);
    rows->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    (void)labelWidth;
    return rows;
}

// Each QFormLayout sizes its label column on its own, so the shared minimum width is what lines up
// the fields of separate group boxes on one page, as long as no label text is wider.
QLabel* RowLabel(const QString& text, QWidget* parent, int width) {
    auto* label = new QLabel(text, parent);
    label->setMinimumWidth(width);
    return label;
}

// Returns true when the key was F1 and has been dealt with; the callers then skip their base class
// handler. Accepting the event keeps it from travelling on to the parent, where the dialog's own
// keyPressEvent would open the page a second time.
bool OpensHelp(QKeyEvent* event) {
    if (event->key() != Qt::Key_F1)
        return false;
    OpenDocumentationPage(TOPIC_EDITOR_OPTIONS);
    event->accept();
    return true;
}

} // namespace

// ---- Data Format tab ---------------------------------------------------------------------

COptionsFormatTab::COptionsFormatTab(QWidget* parent) : QWidget(parent) {
    // Adding 0.5 before the cast rounds to the nearest pixel: at 96 dpi, 38.4 becomes 38.
    int labelWidth = static_cast<int>(0.4 * layoutMetrics.dpiX + 0.5);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(layoutMetrics.border, layoutMetrics.border, layoutMetrics.border, layoutMetrics.border);
    auto* formats = new QGroupBox(QStringLiteral("Date - Time Formats"), this);
    QFormLayout* rows = GroupRows(formats, labelWidth);
    dateCombo = new QComboBox(formats);
    for (const char16_t* label : dateFormatLabels)
        dateCombo->addItem(QString::fromUtf16(label));
    timeCombo = new QComboBox(formats);
    for (const char16_t* label : timeFormatLabels)
        timeCombo->addItem(QString::fromUtf16(label));
    localTime = new QCheckBox(QStringLiteral("Use Local Time (not UTC)"), formats);
    rows->addRow(RowLabel(QStringLiteral("Date:"), formats, labelWidth), dateCombo);
    rows->addRow(RowLabel(QStringLiteral("Time:"), formats, labelWidth), timeCombo);
    rows->addRow(localTime);
    auto* grid = new QGroupBox(QStringLiteral("Grid Number Format"), this);
    QFormLayout* gridRows = GroupRows(grid, labelWidth);
    alignCombo = new QComboBox(grid);
    alignCombo->addItems({QStringLiteral("Right"), QStringLiteral("Left"), QStringLiteral("Centre")});
    gridRows->addRow(RowLabel(QStringLiteral("Align:"), grid, labelWidth), alignCombo);
    page->addWidget(formats);
    page->addWidget(grid);
    page->addStretch();

    // A stored index beyond the lists shows no selection, and OK then stores -1 & mask as the
    // format dialogs do with no selection.
    uint32_t flags = editorSettings.timeFlags;
    dateCombo->setCurrentIndex((flags & TIME_FLAG_DATE_MASK) < DATE_FORMAT_COUNT ? int(flags & TIME_FLAG_DATE_MASK) : -1);
    // The time index fills the upper 16 bits, so it needs no mask after the shift: 0x00030000
    // stands for item 3.
    timeCombo->setCurrentIndex((flags >> 16) < TIME_FORMAT_COUNT ? int(flags >> 16) : -1);
    localTime->setChecked(flags & TIME_FLAG_LOCAL);
    // Two bits can hold 0 to 3 but the list has three items, so a stored 3 leaves the combo
    // without a selection.
    alignCombo->setCurrentIndex((editorSettings.alignFlags & 3) < 3 ? int(editorSettings.alignFlags & 3) : -1);
}

// Packs the controls back in the layout the constructor unpacks: the date index in the masked
// bits, the time index from bit 16 up. The casts to unsigned come before the mask and the shift,
// so an index of -1 turns into all ones in its field, which the constructor shows as no selection
// again.
uint32_t COptionsFormatTab::TimeFlags() const {
    return (localTime->isChecked() ? TIME_FLAG_LOCAL : 0) |
           (static_cast<uint32_t>(dateCombo->currentIndex()) & TIME_FLAG_DATE_MASK) |
           static_cast<uint32_t>(timeCombo->currentIndex()) << 16;
}

// An index of -1 gives 3 here, the one value that has no item, so an empty selection survives a
// round trip.
uint32_t COptionsFormatTab::AlignFlags() const {
    return static_cast<uint32_t>(alignCombo->currentIndex()) & 3;
}

void COptionsFormatTab::keyPressEvent(QKeyEvent* event) {
    if (!OpensHelp(event))
        QWidget::keyPressEvent(event);
}

// ---- Wendal tab --------------------------------------------------------------------------

std::function<QString(QWidget*)> COptionsWendalTab::chooseFolder = [](QWidget* owner) {
    return QFileDialog::getExistingDirectory(owner,
                                             QStringLiteral("Please choose the folder that contains the Wendal files (*.wd)"));
};

// Works on folders_, filled from the settings at construction, so the folder commands have no
// effect on editorSettings until the dialog's accept takes the list back.
COptionsWendalTab::COptionsWendalTab(QWidget* parent) : QWidget(parent), folders_(editorSettings.libraryFolders) {
    int labelWidth = static_cast<int>(0.65 * layoutMetrics.dpiX + 0.5);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(layoutMetrics.border, layoutMetrics.border, layoutMetrics.border, layoutMetrics.border);
    auto* location = new QGroupBox(QStringLiteral("Libraries Location"), this);
    QFormLayout* rows = GroupRows(location, labelWidth);
    list = new QListWidget(location);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter sits on the viewport and not on the list, because the viewport is the widget that
    // is painted and resized when the rows move.
    list->viewport()->installEventFilter(this);
    rows->addRow(RowLabel(QStringLiteral("Directories:"), location, labelWidth), list);
    // As a child of the viewport the button shares the coordinates of visualItemRect, so
    // PlaceBrowseButton can use an item's rectangle unconverted.
    browse = new QToolButton(list->viewport());
    browse->setText(QStringLiteral("..."));
    browse->hide();
    auto* granted = new QGroupBox(QStringLiteral("Permissions"), this);
    QFormLayout* grantRows = GroupRows(granted, labelWidth);
    const char* texts[4] = {"Allow Socket Connections", "Prompt User for Security Exceptions",
                            "Allow Read/Write to Temporay Directory", "Allow Read from Local Script Directory"};
    // Box i stands for bit i, so box 2 reads 0x4. WendalFlags relies on the same order, and
    // rearranging the texts would change what the stored bits mean.
    for (int i = 0; i < 4; ++i) {
        permissions[i] = new QCheckBox(QString::fromLatin1(texts[i]), granted);
        permissions[i]->setChecked(editorSettings.wendalFlags & (1u << i));
        grantRows->addRow(permissions[i]);
    }
    allLibraries = new QCheckBox(QStringLiteral("Allow Loading of Any Library without a Prompt"), granted);
    allLibraries->setChecked(editorSettings.scriptAllLibraries);
    grantRows->addRow(allLibraries);
    page->addWidget(location, 1);
    page->addWidget(granted);
    // Runs before currentRowChanged is connected and selects nothing, so the browse button starts
    // hidden.
    Refill(-1);
    connect(list, &QListWidget::currentRowChanged, this, [this] { PlaceBrowseButton(); });
    connect(browse, &QToolButton::clicked, this, &COptionsWendalTab::OnEdit);
    connect(list, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowFolderMenu(list->viewport()->mapToGlobal(at)); });
}

// Builds the value from zero, so it holds just the four bits that have a check box: the first and
// third ticked give 0x5.
uint32_t COptionsWendalTab::WendalFlags() const {
    uint32_t flags = 0;
    for (int i = 0; i < 4; ++i)
        if (permissions[i]->isChecked())
            flags |= 1u << i;
    return flags;
}

bool COptionsWendalTab::HasEmptyRow() const {
    return added_;
}

// Rebuilds the list from folders_ and makes the given row current; -1 leaves no current row.
// Callers must change folders_ beforehand and pass a row that is valid after the change.
void COptionsWendalTab::Refill(int selected) {
    // Clearing and refilling would otherwise emit currentRowChanged and place the button against a
    // half-built list. It is placed once, at the end, when the items are complete.
    list->blockSignals(true);
    list->clear();
    for (const std::u16string& folder : folders_)
        list->addItem(QString::fromStdU16String(folder));
    if (HasEmptyRow())
        list->addItem(QString());
    list->setCurrentRow(selected);
    list->blockSignals(false);
    PlaceBrowseButton();
}

// Lays the button over the right end of the current row, or hides it when there is none. It may be
// called at any time after construction, as it works everything out anew from the list.
void COptionsWendalTab::PlaceBrowseButton() {
    int row = list->currentRow();
    if (row < 0) {
        browse->hide();
        return;
    }
    QRect item = list->visualItemRect(list->item(row));
    int width = layoutMetrics.inlineButtonWidth;
    browse->setGeometry(list->viewport()->width() - width, item.top(), width, item.height());
    browse->show();
    // Keeps the button above other children of the viewport.
    browse->raise();
}

void COptionsWendalTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceBrowseButton();
}

// Appends the chosen folder whatever row is current. From the first addition on, added_ stays set,
// so the empty row remains even if folders are deleted later.
void COptionsWendalTab::OnAddPath() {
    QString chosen = chooseFolder(this);
    if (!chosen.isEmpty()) {
        folders_.push_back(chosen.toStdU16String());
        added_ = true;
    }
    // The row is worked out before Refill clears the list. With two folders and the empty row 2
    // current, an addition makes the size 3, so row 2 stays current and now shows the new folder.
    Refill(list->currentRow() < static_cast<int>(folders_.size()) ? list->currentRow() : -1);
    list->setFocus();
}

// The browse button and Edit: a new folder for the selected row; on the empty row, one more
// folder at the end.
void COptionsWendalTab::OnEdit() {
    int row = list->currentRow();
    if (row < 0) {
        browse->hide();
        return;
    }
    QString chosen = chooseFolder(this);
    // The empty row has no entry in folders_, so indexing with it would run past the end.
    // Appending instead puts the new folder at exactly this row number, and the empty row moves
    // one down.
    if (row >= static_cast<int>(folders_.size())) {
        if (!chosen.isEmpty())
            folders_.push_back(chosen.toStdU16String());
        Refill(chosen.isEmpty() ? row : row);
        list->setFocus();
        return;
    }
    if (chosen.isEmpty()) {
        list->setFocus();
        return;
    }
    folders_[row] = chosen.toStdU16String();
    Refill(row);
    list->setFocus();
}

// Removes the current folder without asking. Nothing is current afterwards, so a second Delete
// beeps instead of removing the folder that moved up.
void COptionsWendalTab::OnDelete() {
    int row = list->currentRow();
    if (row < 0) {
        QApplication::beep();
        return;
    }
    if (row >= static_cast<int>(folders_.size()))
        return; // the empty row stands for no folder
    folders_.erase(folders_.begin() + row);
    Refill(-1);
}

// Swaps the folder with the one above and lets the selection follow it, so the command can be
// repeated. The first row has nothing above it and the empty row is no folder; both beep.
void COptionsWendalTab::OnMoveUp() {
    int row = list->currentRow();
    if (row <= 0 || row >= static_cast<int>(folders_.size())) {
        QApplication::beep();
        return;
    }
    std::swap(folders_[row], folders_[row - 1]);
    Refill(row - 1);
}

void COptionsWendalTab::OnMoveDown() {
    int row = list->currentRow();
    if (row < 0) {
        QApplication::beep();
        return;
    }
    // Covers the last folder as well as the empty row: with three folders, row 2 gives 3 >= 3 and
    // stays where it is, since swapping would reach past the end.
    if (row + 1 >= static_cast<int>(folders_.size()))
        return;
    std::swap(folders_[row], folders_[row + 1]);
    Refill(row + 1);
}

// The commands act on the list's current row, not on the point clicked; that point just places the
// menu. Each command checks the row again itself, as they are public and can be called without the
// menu.
void COptionsWendalTab::ShowFolderMenu(const QPoint& global) {
    int row = list->currentRow();
    QMenu menu(this);
    menu.addAction(QStringLiteral("Add Path"), this, &COptionsWendalTab::OnAddPath);
    menu.addAction(QStringLiteral("Edit"), this, &COptionsWendalTab::OnEdit)->setEnabled(row >= 0);
    menu.addAction(QStringLiteral("Delete"), this, &COptionsWendalTab::OnDelete)->setEnabled(row >= 0);
    menu.addAction(QStringLiteral("Move Up"), this, &COptionsWendalTab::OnMoveUp)->setEnabled(row > 0);
    menu.addAction(QStringLiteral("Move Down"), this, &COptionsWendalTab::OnMoveDown)
        ->setEnabled(row >= 0 && row + 1 < list->count());
    menu.exec(global);
}

// Scrolling repaints the viewport without changing the current row, so paint events are what tell
// the button to follow its item. The move is queued to run after the paint has finished, not in
// the middle of it, and the event itself is passed on untouched.
bool COptionsWendalTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list->viewport() && (event->type() == QEvent::Paint || event->type() == QEvent::Resize))
        QMetaObject::invokeMethod(this, [this] { PlaceBrowseButton(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void COptionsWendalTab::keyPressEvent(QKeyEvent* event) {
    if (!OpensHelp(event))
        QWidget::keyPressEvent(event);
}

// ---- The dialog --------------------------------------------------------------------------

CEditorOptionsDlg::CEditorOptionsDlg(QWidget* parent) : QDialog(parent), sheet_(new QTabWidget(this)) {
    setWindowTitle(QStringLiteral("Quarnstore++ Editor Options"));
    setSizeGripEnabled(true);
    // Pages are made when first shown: placeholders until then.
    sheet_->addTab(new QWidget(sheet_), QStringLiteral("Data Format"));
    sheet_->addTab(new QWidget(sheet_), QStringLiteral("Wendal"));
    CreatePage(0);
    // Connected after both tabs are added and page 0 is built, so the index changes during setup
    // do not reach CreatePage.
    connect(sheet_, &QTabWidget::currentChanged, this, &CEditorOptionsDlg::CreatePage);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    for (QAbstractButton* button : buttons->buttons())
        button->setMinimumSize(layoutMetrics.buttonWidth, layoutMetrics.buttonHeight);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(layoutMetrics.border / 2 + 1, layoutMetrics.border / 2, layoutMetrics.border,
                               layoutMetrics.border);
    layout->setSpacing(layoutMetrics.spacing);
    layout->addWidget(sheet_, 1);
    layout->addWidget(buttons);
    // The pages' own needs come on top: the Wendal page, made when first shown, grows the
    // dialog to show its texts whole.
    KeepContentMinimum(this, QSize(kOptionsMinimumWidth, kOptionsMinimumHeight));
}

// Builds the page for a tab at its first selection. Later selections find the pointer set and do
// nothing, which keeps the edits the user has made on that page.
void CEditorOptionsDlg::CreatePage(int index) {
    if (index == 0 && formatTab_ == nullptr) {
        formatTab_ = new COptionsFormatTab(sheet_);
        QWidget* placeholder = sheet_->widget(0);
        // Taking a tab out and putting another in moves the current index. Blocked signals keep
        // those passing changes from calling CreatePage again, and setCurrentIndex then restores
        // the tab the user chose.
        sheet_->blockSignals(true);
        sheet_->removeTab(0);
        sheet_->insertTab(0, formatTab_, QStringLiteral("Data Format"));
        sheet_->setCurrentIndex(0);
        sheet_->blockSignals(false);
        // removeTab takes the page out of the sheet but does not delete it.
        delete placeholder;
    } else if (index == 1 && wendalTab_ == nullptr) {
        wendalTab_ = new COptionsWendalTab(sheet_);
        QWidget* placeholder = sheet_->widget(1);
        sheet_->blockSignals(true);
        sheet_->removeTab(1);
        sheet_->insertTab(1, wendalTab_, QStringLiteral("Wendal"));
        sheet_->setCurrentIndex(1);
        sheet_->blockSignals(false);
        delete placeholder;
        GrowToPages();
    }
}

// A page made while the dialog is open gets the room it asks for (its folder list more than
// the least it can do with).
void CEditorOptionsDlg::GrowToPages() {
    // Before the dialog is shown its first size comes from the layout anyway.
    if (!isVisible())
        return;
    // Makes the layout take in the new page now, so that sizeHint is up to date. expandedTo takes
    // the larger value in each direction and never shrinks the dialog: 400x300 with a hint of
    // 350x420 becomes 400x420.
    layout()->activate();
    resize(size().expandedTo(sizeHint()));
}

// Stores the settings before the base class closes the dialog, so code that runs after exec
// returns already sees the new values.
void CEditorOptionsDlg::accept() {
    if (formatTab_ != nullptr) {
        editorSettings.timeFlags = formatTab_->TimeFlags();
        editorSettings.alignFlags = formatTab_->AlignFlags();
    }
    if (wendalTab_ != nullptr) {
        editorSettings.wendalFlags = wendalTab_->WendalFlags();
        editorSettings.libraryFolders = wendalTab_->Folders();
        editorSettings.scriptAllLibraries = wendalTab_->allLibraries->isChecked();
    }
    QDialog::accept();
}

void CEditorOptionsDlg::keyPressEvent(QKeyEvent* event) {
    if (!OpensHelp(event))
        QDialog::keyPressEvent(event);
}
