#include "editor/app/fieldvaluedlg.h"

#include "editor/app/errorbox.h"
#include "editor/app/gridwidgets.h"
#include "editor/app/tabledoc.h"
#include "editor/core/objectcommands.h"
#include "editor/core/objectgrid.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "editor/core/settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>

const char16_t* const TOPIC_FIELD_EDIT = u"Editing-Table-Data";

namespace {

using Q = CQuarnix;

bool IsLargeTextType(uint32_t type) {
    switch (type) {
    case Q::ASTR: case Q::USTR: case Q::SBSTR: case Q::BSTR: case Q::SUB_TABLE: case Q::PATTERN2D: case Q::PATTERN3D:
    case Q::ARRAY:
        return true;
    default: return false;
    }
}

} // namespace

CFieldEditDlg::CFieldEditDlg(QWidget* parent, CQRNTableDoc* document, int32_t mode,
                             std::function<void(const GridRow&)> addRow)
    : QDialog(parent), document_(document), mode_(mode), addRow_(std::move(addRow)) {
    setObjectName(QStringLiteral("fieldEdit"));
    setWindowTitle(QStringLiteral("Field Edit Dialog"));
    label_ = new QLabel(QStringLiteral("Field Name:"), this);
    trueFalse_ = new QComboBox(this);
    trueFalse_->addItems({QStringLiteral("False"), QStringLiteral("True")});
    line_ = new QLineEdit(this);
    text_ = new QPlainTextEdit(this);
    date_ = new QDateEdit(this);
    date_->setCalendarPopup(true);
    date_->setAlignment(Qt::AlignRight);
    date_->setLocale(QLocale::c());
    date_->setMinimumDate(QDate(1601, 1, 1));
    date_->setDisplayFormat(QString::fromStdU16String(PickerDisplayFormat(false)));
    date_->setDate(QDate::currentDate());
    time_ = new QTimeEdit(this);
    time_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    for (QWidget* control : std::initializer_list<QWidget*>{trueFalse_, line_, text_, date_, time_}) control->hide();

    auto* grid = new QGridLayout(this);
    grid->addWidget(label_, 0, 0);
    const Q::Schema* schema = document->Schema();
    const Q::SchemaField* field = mode >= 0 && schema && mode < schema->fieldTotal ? &schema->fields[mode] : nullptr;
    if (mode < 0 || field == nullptr) {
        setWindowTitle(mode == FIELD_EDIT_ADD ? QStringLiteral("Adding Object") : QStringLiteral("Restoring Object"));
        label_->setText(QStringLiteral("Object ID:"));
        grid->addWidget(line_, 0, 1);
        line_->show();
    } else {
        setWindowTitle(QStringLiteral("Setting Field Value"));
        label_->setText(QStringLiteral("%1:").arg(QString::fromUtf16(field->name)));
        if (field->type == Q::BOOL) {
            grid->addWidget(trueFalse_, 0, 1);
            trueFalse_->show();
        } else if (field->type == Q::DATE) {
            grid->addWidget(date_, 0, 1);
            date_->show();
        } else if (field->type == Q::FILETIME) {
            grid->addWidget(label_, 0, 0, 1, 2);
            grid->addWidget(date_, 1, 0);
            grid->addWidget(time_, 1, 1);
            date_->show();
            time_->show();
        } else if (IsLargeTextType(field->type)) {
            grid->addWidget(label_, 0, 0, 1, 2);
            grid->addWidget(text_, 1, 0, 1, 2);
            text_->show();
            largeText_ = true;
        } else {
            grid->addWidget(line_, 0, 1);
            line_->show();
        }
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setAutoDefault(false);
    buttons->button(QDialogButtonBox::Ok)->setDefault(false);
    buttons->button(QDialogButtonBox::Cancel)->setAutoDefault(false);
    grid->addWidget(buttons, 2, 0, 1, 2, Qt::AlignRight);
    connect(buttons, &QDialogButtonBox::accepted, this, &CFieldEditDlg::OnOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    label_->setMinimumWidth(std::max(label_->sizeHint().width(), layoutMetrics.buttonWidth));
    adjustSize();
}

bool CFieldEditDlg::ReturnRunsOK() const {
    if (mode_ < 0) return true;
    const Q::Schema* schema = document_->Schema();
    if (schema == nullptr || mode_ >= schema->fieldTotal) return true;
    const uint32_t type = schema->fields[mode_].type;
    return IsFixedSizeType(type) && type != Q::ARRAY && type != 29 && type <= Q::CUBE;
}

void CFieldEditDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1) {
        OpenDocumentationPage(TOPIC_FIELD_EDIT);
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ReturnRunsOK()) {
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);
}

QString CFieldEditDlg::EnteredText() const { return largeText_ ? text_->toPlainText() : line_->text(); }

void CFieldEditDlg::OnOK() {
    if (mode_ == FIELD_EDIT_ADD) AddObject();
    else if (mode_ == FIELD_EDIT_RESTORE) RestoreObject();
    else SetColumn();
}

void CFieldEditDlg::AddObject() {
    const int64_t id = ReadDecimalClamped(line_->text().toStdU16String().c_str());
    GridRow row;
    const EditStatus status = AddZeroObject(document_->Edit(), id, &row);
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    document_->MarkChanged();
    if (addRow_) addRow_(row);
    accept();
}

void CFieldEditDlg::RestoreObject() {
    const int64_t id = ReadDecimalClamped(line_->text().toStdU16String().c_str());
    const EditStatus status = RestoreObjectById(document_->Edit(), id);
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    document_->UpdateAllViews();
    accept();
}

void CFieldEditDlg::SetColumn() {
    const Q::Schema* schema = document_->Schema();
    if (schema == nullptr || mode_ >= schema->fieldTotal) return;
    const Q::SchemaField& field = schema->fields[mode_];
    const SYSTEMTIME picked = PickedSystemTime(date_->date(), time_->time());
    const std::u16string typed = EnteredText().toStdU16String();
    if (char32_t refused = FirstUnstorableCharacter(field.type, typed.c_str())) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnstorableCharacterMessage(field.name, refused)));
        return;
    }
    if (!FieldValueFits(field.type, field.length, typed.c_str())) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnfitValueMessage(field.name, field.type, field.length,
                                                                         typed.c_str())));
        return;
    }
    std::vector<uint8_t> value;
    if (!BuildColumnValue(field, EnteredText().toStdU16String(), trueFalse_->currentIndex(), picked, &value)) {
        QApplication::beep();
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const EditStatus status = ::SetColumn(document_->Edit(), mode_, value);
    QApplication::restoreOverrideCursor();
    document_->UpdateCommandUI();
    ShowEditStatus(document_, status, mode_, this);
    document_->UpdateAllViews();
    if (status.outcome != EditOutcome::Failed && status.outcome != EditOutcome::Refused) accept();
}
