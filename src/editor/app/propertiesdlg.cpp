/*
 * Provides two modal property dialogs, one for the logging and rebuild options of an open database
 * and one for the name, identifiers and flags of a table schema. Both load their controls in the
 * constructor and do their checking in accept, where a bad entry is reported through RefuseInput
 * and the dialog stays open. The database dialog sends changed values to the engine, comparing
 * them with those it loaded; the table dialog writes into the caller's schema, whose text pointers
 * lead into the caller's SchemaStrings. Both of those objects must therefore outlive the dialog,
 * and the strings must live as long as the schema is used.
 */
#include "editor/app/propertiesdlg.h"

#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

const char16_t* const TOPIC_DATABASE_PROPERTIES = u"CQuarnix/Editing-Database-Properties";
const char16_t* const TOPIC_TABLE_PROPERTIES = u"CQuarnix/Editing-Table-Properties";

namespace {

// Shown when logging is off and the engine keeps no value: its own defaults.
constexpr long long kDefaultLogSize = 32;
constexpr long long kDefaultLogHours = 120;
// The largest value that fits the unsigned short of the schema's indexLockOrder, to which accept
// casts.
constexpr uint64_t kMaxIndexLockOrder = 0xFFFF;

// Gives a widget an object name such as "control1045", by which findChild can reach it, and
// returns it with its own type so that creation and naming fit in one expression. Numbers are
// unique within one dialog, not across both: 1045 and 1048 occur in each.
template <typename T>
T* Named(T* widget, int id) {
    widget->setObjectName(QStringLiteral("control%1").arg(id));
    return widget;
}

// The validator keeps everything but digits from being typed, yet it lets the field be empty and
// sets no upper limit. Range checks are therefore left to ReadBoundedDecimal in the accept
// methods.
QLineEdit* DigitsEdit(QWidget* parent, int id) {
    auto* edit = Named(new QLineEdit(parent), id);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setMinimumHeight(layoutMetrics.controlHeight);
    return edit;
}

QLabel* Label(const QString& text, QWidget* parent, int id) {
    auto* label = Named(new QLabel(text, parent), id);
    label->setMinimumHeight(layoutMetrics.labelHeight);
    return label;
}

// Returns the box and hands its grid back through the last parameter, which must not be null. The
// grid belongs to the box, so callers just add widgets to it.
QGroupBox* Group(const QString& title, QWidget* parent, int id, QGridLayout** grid) {
    auto* group = Named(new QGroupBox(title, parent), id);
    *grid = new QGridLayout(group);
    (*grid)->setContentsMargins(layoutMetrics.border, layoutMetrics.groupTop, layoutMetrics.border, layoutMetrics.spacing);
    (*grid)->setSpacing(layoutMetrics.spacing);
    return group;
}

// OK and Cancel in the bottom right corner.
QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    for (QAbstractButton* button : buttons->buttons())
        button->setMinimumSize(layoutMetrics.buttonWidth, layoutMetrics.buttonHeight);
    // QDialog::accept is virtual, so connecting the base class member still runs the override of
    // the dialog passed in, with its input checks.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QVBoxLayout* DialogLayout(QDialog* dialog) {
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(layoutMetrics.border, layoutMetrics.border, layoutMetrics.border, layoutMetrics.border);
    layout->setSpacing(layoutMetrics.spacing);
    return layout;
}

// Width may grow from the minimum; the height stays what the content needs at the current
// font and metrics.
void FixHeight(QDialog* dialog) {
    dialog->setSizeGripEnabled(true);
    dialog->setMinimumWidth(PropertiesMinimumWidth());
    dialog->setFixedHeight(dialog->sizeHint().height());
}

// Opens the given topic on F1 and returns true, which tells the caller to leave the base class
// handler out; other keys are left untouched.
bool OpensHelp(QKeyEvent* event, const char16_t* topic) {
    if (event->key() != Qt::Key_F1)
        return false;
    OpenDocumentationPage(topic);
    event->accept();
    return true;
}

std::u16string Text(const QLineEdit* edit) {
    return edit->text().toStdU16String();
}

} // namespace

// The refusal of a dialog's input; the dialog stays open.
void RefuseInput(QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf16(APPLICATION_TITLE), text, QMessageBox::Ok, owner);
    box.exec();
}

// Three and a half inches at the current resolution, rounded to the nearest pixel: 336 at 96 dpi.
int PropertiesMinimumWidth() {
    return static_cast<int>(3.5 * layoutMetrics.dpiX + 0.5);
}

// ---- Database properties ------------------------------------------------------------------------

CDatabasePropertiesDlg::CDatabasePropertiesDlg(EditorDatabase* database, QWidget* parent)
    : QDialog(parent), database_(database) {
    setWindowTitle(QStringLiteral("Database Properties"));
    QGridLayout* logGrid = nullptr;
    QGroupBox* logGroup = Group(QString(), this, 1118, &logGrid);
    loggingBox_ = Named(new QCheckBox(QStringLiteral("Cyclical Logging"), this), 1045);
    sizeBox_ = Named(new QCheckBox(QStringLiteral("Min File Size"), logGroup), 1048);
    sizeEdit_ = DigitsEdit(logGroup, 1114);
    lifeBox_ = Named(new QCheckBox(QStringLiteral("Min File Life"), logGroup), 1113);
    lifeEdit_ = DigitsEdit(logGroup, 1115);
    logGrid->addWidget(sizeBox_, 0, 0);
    logGrid->addWidget(sizeEdit_, 0, 1);
    logGrid->addWidget(Label(QStringLiteral("MB"), logGroup, 1116), 0, 2);
    logGrid->addWidget(lifeBox_, 1, 0);
    logGrid->addWidget(lifeEdit_, 1, 1);
    logGrid->addWidget(Label(QStringLiteral("Hours"), logGroup, 1117), 1, 2);
    QGridLayout* rebuildGrid = nullptr;
    QGroupBox* rebuildGroup = Group(QStringLiteral("Table Rebuild"), this, 1121, &rebuildGrid);
    skipBox_ = Named(new QCheckBox(QStringLiteral("Sip Erroring Objects"), rebuildGroup), 1120);
    rebuildGrid->addWidget(skipBox_, 0, 0);

    QVBoxLayout* layout = DialogLayout(this);
    layout->addWidget(loggingBox_);
    layout->addWidget(logGroup);
    layout->addWidget(rebuildGroup);
    layout->addStretch(1);
    layout->addWidget(OkCancel(this));
    FixHeight(this);

    // Results not examined: a parameter that cannot be read shows as unset.
    CQuarnix* engine = &database_->database;
    engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOGGING, &logging_, 0);
    engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_SIZE, &size_, 0);
    engine->GetDatabaseParameter(CQuarnix::CYCLICAL_LOG_HOURS, &hours_, 0);
    loggingBox_->setChecked(logging_ != 0);
    sizeBox_->setChecked(size_ != 0);
    // A value of 0 means unset: the box is clear and the field proposes 32. As long as the box
    // stays clear, accept takes the size as 0 and ignores the proposal; ticking it and pressing OK
    // stores 32.
    sizeEdit_->setText(QString::number(size_ != 0 ? size_ : kDefaultLogSize));
    lifeBox_->setChecked(hours_ != 0);
    lifeEdit_->setText(QString::number(hours_ != 0 ? hours_ : kDefaultLogHours));
    skipBox_->setChecked(database_->skipErroringObjects);
    // Called by hand because the check boxes were set before their signals were connected.
    UpdateEnabling();

    connect(loggingBox_, &QCheckBox::toggled, this, &CDatabasePropertiesDlg::UpdateEnabling);
    connect(sizeBox_, &QCheckBox::toggled, this, &CDatabasePropertiesDlg::UpdateEnabling);
    connect(lifeBox_, &QCheckBox::toggled, this, &CDatabasePropertiesDlg::UpdateEnabling);
    // This option takes effect at the moment of the click, independently of OK and Cancel, so
    // accept has nothing to store for it.
    connect(skipBox_, &QCheckBox::toggled, this, [this](bool on) { database_->skipErroringObjects = on; });
}

// Works in two levels: the logging box enables the size and life boxes, and each of these enables
// its own field. Disabling leaves ticks and texts as they are, so turning logging off and on again
// brings the earlier entries back.
void CDatabasePropertiesDlg::UpdateEnabling() {
    bool logging = loggingBox_->isChecked();
    sizeBox_->setEnabled(logging);
    lifeBox_->setEnabled(logging);
    sizeEdit_->setEnabled(logging && sizeBox_->isChecked());
    lifeEdit_->setEnabled(logging && lifeBox_->isChecked());
}

void CDatabasePropertiesDlg::accept() {
    CQuarnix* engine = &database_->database;
    // Sends one parameter and shows the engine's error when the result is not zero. A failure does
    // not stop accept: the remaining parameters are still tried and the dialog closes.
    auto set = [this, engine](CQuarnix::Parameter parameter, long long value, const char16_t* operation) {
        if (unsigned long long result = engine->SetDatabaseParameter(parameter, value))
            ShowEngineError(engine, operation, result, this);
    };
    // Each number is read before anything is set: a text out of range is refused, not clamped.
    uint64_t size = 0, hours = 0;
    // A clear box leaves its number at 0, which is stored as unset, and its text is not looked at.
    // The test is for the tick and not for being enabled, so a ticked size is checked and stored
    // even while logging is off. The INT64_MAX limit lets the later casts to long long keep the
    // value.
    if (sizeBox_->isChecked() && !ReadBoundedDecimal(Text(sizeEdit_), INT64_MAX, &size)) {
        RefuseInput(this, QStringLiteral("The minimum file size must be between 0 and 9223372036854775807 MB"));
        return;
    }
    if (lifeBox_->isChecked() && !ReadBoundedDecimal(Text(lifeEdit_), INT64_MAX, &hours)) {
        RefuseInput(this, QStringLiteral("The minimum file life must be between 0 and 9223372036854775807 hours"));
        return;
    }
    // Any loaded value other than 0 shows as ticked, so a 2 would be rewritten as 1 here. A loaded
    // 1 with the box still ticked causes no call.
    if (loggingBox_->isChecked() && logging_ != 1)
        set(CQuarnix::CYCLICAL_LOGGING, 1, u"Set Database Parameter - Cyclical Logging");
    else if (!loggingBox_->isChecked() && logging_ != 0)
        set(CQuarnix::CYCLICAL_LOGGING, 0, u"Set Database Parameter - Cyclical Logging");
    // Writes just a changed value: 64 loaded and the box cleared gives 0 against 64 and is sent,
    // while 0 loaded and still clear is not.
    if (static_cast<long long>(size) != size_)
        set(CQuarnix::CYCLICAL_LOG_SIZE, static_cast<long long>(size), u"Set Database Parameter - Logging Size");
    if (static_cast<long long>(hours) != hours_)
        set(CQuarnix::CYCLICAL_LOG_HOURS, static_cast<long long>(hours), u"Set Database Parameter - Logging Life");
    QDialog::accept();
}

void CDatabasePropertiesDlg::keyPressEvent(QKeyEvent* event) {
    if (!OpensHelp(event, TOPIC_DATABASE_PROPERTIES))
        QDialog::keyPressEvent(event);
}

// ---- Table properties ----------------------------------------------------------------------------

CTablePropertiesDlg::CTablePropertiesDlg(CQuarnix::Schema* schema, SchemaStrings* strings, QWidget* parent)
    : QDialog(parent), schema_(schema), strings_(strings) {
    setWindowTitle(QStringLiteral("Table Properties"));
    QGridLayout* places = nullptr;
    QGroupBox* placesGroup = Group(QStringLiteral("Table Locations"), this, 1104, &places);
    nameEdit_ = Named(new QLineEdit(placesGroup), 1039);
    pathEdit_ = Named(new QLineEdit(placesGroup), 1040);
    auto* browseTable = Named(new QPushButton(QStringLiteral("Browse"), placesGroup), 1107);
    auto* browsePath = Named(new QPushButton(QStringLiteral("Browse"), placesGroup), 1031);
    places->addWidget(Label(QStringLiteral("Table Name:"), placesGroup, 1041), 0, 0);
    places->addWidget(nameEdit_, 0, 1);
    places->addWidget(browseTable, 0, 2);
    places->addWidget(Label(QStringLiteral("Index Path:"), placesGroup, 1042), 1, 0);
    places->addWidget(pathEdit_, 1, 1);
    places->addWidget(browsePath, 1, 2);

    QGridLayout* ids = nullptr;
    QGroupBox* idsGroup = Group(QStringLiteral("Table Identifiers"), this, 1105, &ids);
    idEdit_ = DigitsEdit(idsGroup, 1044);
    wideIdBox_ = Named(new QCheckBox(QStringLiteral("Use 64bit Object Id"), idsGroup), 1045);
    ids->addWidget(Label(QStringLiteral("Table Id:"), idsGroup, 1043), 0, 0);
    ids->addWidget(idEdit_, 0, 1);
    ids->addWidget(wideIdBox_, 0, 2);

    QGridLayout* locking = nullptr;
    QGroupBox* lockingGroup = Group(QStringLiteral("Global Locking Order"), this, 1106, &locking);
    tableOrderEdit_ = DigitsEdit(lockingGroup, 1047);
    indexOrderEdit_ = DigitsEdit(lockingGroup, 1050);
    invertBox_ = Named(new QCheckBox(QStringLiteral("Invert Index Order"), lockingGroup), 1048);
    locking->addWidget(Label(QStringLiteral("Table Order:"), lockingGroup, 1046), 0, 0);
    locking->addWidget(tableOrderEdit_, 0, 1);
    locking->addWidget(Label(QStringLiteral("Index:"), lockingGroup, 1049), 0, 2);
    locking->addWidget(indexOrderEdit_, 0, 3);
    locking->addWidget(invertBox_, 1, 0, 1, 4);

    QGridLayout* offset = nullptr;
    QGroupBox* offsetGroup = Group(QStringLiteral("Offset"), this, 1122, &offset);
    packCombo_ = Named(new QComboBox(offsetGroup), 1125);
    // The item's position, not the number in its text, is the code kept in bits 4 to 7 of the
    // flags. Flags of 0x30 give code 3 and select "4 (Linux x86_64)", so the order of the items
    // must not change.
    packCombo_->addItems({QStringLiteral("0 (Default - 8)"), QStringLiteral("1 (None)"), QStringLiteral("2"),
                          QStringLiteral("4 (Linux x86_64)"), QStringLiteral("8 (Windows 64bit)")});
    offset->addWidget(Label(QStringLiteral("Pragma Pack:"), offsetGroup, 1123), 0, 0);
    offset->addWidget(packCombo_, 0, 1);

    QVBoxLayout* layout = DialogLayout(this);
    for (QGroupBox* group : {placesGroup, idsGroup, lockingGroup, offsetGroup})
        layout->addWidget(group);
    layout->addStretch(1);
    layout->addWidget(OkCancel(this));
    FixHeight(this);

    idEdit_->setText(QString::number(schema_->tableId));
    tableOrderEdit_->setText(QString::number(schema_->tableLockOrder));
    indexOrderEdit_->setText(QString::number(schema_->indexLockOrder));
    nameEdit_->setText(schema_->tableName != nullptr ? QString::fromUtf16(schema_->tableName) : QString());
    // A null path appears as an empty field, and accept turns an empty field back into null.
    pathEdit_->setText(schema_->indexPath != nullptr ? QString::fromUtf16(schema_->indexPath) : QString());
    // The proposed name opens selected: typing replaces it instead of appending to it.
    nameEdit_->setFocus();
    nameEdit_->selectAll();
    wideIdBox_->setChecked(schema_->flags & CQuarnix::USE_64BIT_OBJECT_IDS);
    invertBox_->setChecked(schema_->flags & CQuarnix::INVERT_INDEX_ORDER);
    // Codes above 4 have no item; the selection stays empty then, and OK stores code 0.
    packCombo_->setCurrentIndex(static_cast<int>((schema_->flags >> 4) & 0xF) < packCombo_->count()
                                    ? static_cast<int>((schema_->flags >> 4) & 0xF)
                                    : -1);

    connect(browseTable, &QPushButton::clicked, this, &CTablePropertiesDlg::OnBrowseTable);
    connect(browsePath, &QPushButton::clicked, this, &CTablePropertiesDlg::OnBrowseIndexPath);
}

// The read-only state doubles as the mark that the id is fixed: accept then skips the field and
// keeps the id already in the schema.
void CTablePropertiesDlg::LockTableId() {
    idEdit_->setReadOnly(true);
}

// Uses a save dialog purely to pick a name, which need not exist yet. No file is written here, so
// the question about overwriting is turned off. Cancelling leaves the name field alone.
void CTablePropertiesDlg::OnBrowseTable() {
    QFileDialog dialog(this, QStringLiteral("Please choose a name for the new table"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilters({QStringLiteral("Quarnstore++ Table File (*.qst)"), QStringLiteral("All (*)")});
    // The list is tested as well as the result, because front below needs at least one entry.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    nameEdit_->setText(QString::fromStdU16String(TableNameOfChosenFile(dialog.selectedFiles().front().toStdU16String())));
}

// The chooser returns an empty string when cancelled, and the present path is then kept. To remove
// a path, the user has to clear the field by hand.
void CTablePropertiesDlg::OnBrowseIndexPath() {
    QString folder = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Please choose the folder ypu wish to contain the index files (*.qsi)"), QString(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (!folder.isEmpty())
        pathEdit_->setText(QString::fromStdU16String(IndexPathOfChosenFolder(folder.toStdU16String())));
}

void CTablePropertiesDlg::Refuse(const QString& text) {
    RefuseInput(this, text);
}

// Makes all checks on local copies and writes to the schema after the last one has passed, so a
// refused entry never leaves it half changed. Checks run in a fixed order and the first failure
// ends the attempt, so the user sees one message at a time.
void CTablePropertiesDlg::accept() {
    std::u16string name = Text(nameEdit_);
    if (name.empty()) {
        Refuse(QStringLiteral("You must insert a table name"));
        return;
    }
    // The name becomes a file name in the database folder: no other folder, nothing unprintable.
    if (!IsAcceptableTableName(name)) {
        Refuse(QStringLiteral("A table name cannot contain '/', '\\' or control characters"));
        return;
    }
    // The id starts from the schema's own value, so a locked id passes through unchanged.
    uint64_t tableId = schema_->tableId, tableOrder = 0, indexOrder = 0;
    if (!idEdit_->isReadOnly() && !ReadBoundedDecimal(Text(idEdit_), UINT32_MAX, &tableId)) {
        Refuse(QStringLiteral("The table ID must be between 0 and 4294967295"));
        return;
    }
    // The limit matches the 32-bit field, so the cast further down loses nothing.
    if (!ReadBoundedDecimal(Text(tableOrderEdit_), UINT32_MAX, &tableOrder)) {
        Refuse(QStringLiteral("The table locking order must be between 0 and 4294967295"));
        return;
    }
    if (!ReadBoundedDecimal(Text(indexOrderEdit_), kMaxIndexLockOrder, &indexOrder)) {
        Refuse(QStringLiteral("The index locking order must be between 0 and 65535"));
        return;
    }
    // The string is assigned before its pointer is taken, because assignment may move the buffer.
    // For the same reason, later changes to strings_ need the schema pointers to be set again.
    strings_->tableName = name;
    schema_->tableName = strings_->tableName.c_str();
    schema_->tableId = static_cast<uint32_t>(tableId);
    strings_->indexPath = Text(pathEdit_);
    // An empty path is passed on as a null pointer and not as a pointer to an empty string.
    schema_->indexPath = strings_->indexPath.empty() ? nullptr : strings_->indexPath.c_str();
    schema_->tableLockOrder = static_cast<uint32_t>(tableOrder);
    schema_->indexLockOrder = static_cast<unsigned short>(indexOrder);
    // The flags are built from zero out of the two boxes and the pack code, not merged into the
    // old value.
    uint32_t flags = wideIdBox_->isChecked() ? CQuarnix::USE_64BIT_OBJECT_IDS : 0;
    if (invertBox_->isChecked())
        flags |= CQuarnix::INVERT_INDEX_ORDER;
    // The shift matches the one in the constructor: item 4 is stored as 0x40. std::max turns the
    // -1 of an empty selection into 0, as shifting it would set bits far outside the field.
    flags |= static_cast<uint32_t>(std::max(packCombo_->currentIndex(), 0)) << 4;
    schema_->flags = flags;
    QDialog::accept();
}

void CTablePropertiesDlg::keyPressEvent(QKeyEvent* event) {
    if (!OpensHelp(event, TOPIC_TABLE_PROPERTIES))
        QDialog::keyPressEvent(event);
}
