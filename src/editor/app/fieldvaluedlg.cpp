/*
 * Asks for one value and turns it into an edit of the open table: a new object, an object taken
 * back, or one value for a whole column. The mode passed to the constructor selects the input
 * control, and OnOK later branches on the same mode. Object IDs are read by ReadObjectId, column
 * values by EnteredText from whichever control is in use. Input is checked before the edit
 * function is called, and a refusal leaves the dialog open for correction. The document is held by
 * pointer and must outlive the dialog.
 */
#include "editor/app/fieldvaluedlg.h"

#include "editor/app/errorbox.h"
#include "editor/app/gridwidgets.h"
#include "editor/app/tabledoc.h"
#include "editor/core/objectcommands.h"
#include "editor/core/objectgrid.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"
#include "editor/core/settings.h"
#include "editor/core/tablelisttext.h"
#include "editor/core/typeddate.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

const char16_t* const TOPIC_FIELD_EDIT = u"Editing-Table-Data";

namespace {

using Q = CQuarnix;

// Types listed here are typed in the multi-line box; the constructor tests BOOL and the two date
// types before asking.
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
    // All three controls exist in every mode, so the accessors never return an unset pointer. They
    // start hidden, and the branches below show at most one.
    for (QWidget* control : std::initializer_list<QWidget*>{trueFalse_, line_, text_}) control->hide();

    auto* grid = new QGridLayout(this);
    grid->addWidget(label_, 0, 0);
    const Q::Schema* schema = document->Schema();
    // The field stays null for a negative mode, a missing schema or an index at or past
    // fieldTotal; the form then asks for an object ID instead of reading beyond the field array.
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
        } else if (field->type == Q::DATE || field->type == Q::FILETIME) {
            // Typed as the grid shows it (separators typed or not), starting at the current
            // day (and time), selected so that typing replaces it.
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            // The first argument says whether the field has a time part. The clock value itself is
            // a FILETIME for both field types, so PickerTime is told FILETIME even for a DATE
            // field.
            date_ = MakeCalendarEditor(field->type == Q::FILETIME,
                                       PickerTime(Q::FILETIME, reinterpret_cast<const uint8_t*>(&now)), this);
            date_->setObjectName(QStringLiteral("dateEdit"));
            date_->setMinimumWidth(date_->fontMetrics().horizontalAdvance(date_->text() + QStringLiteral("MMMMMM")));
            grid->addWidget(date_, 0, 1);
            date_->selectAll();
            date_->setFocus();
        } else if (IsLargeTextType(field->type)) {
            // The label moves from its single cell to a row across both columns, which leaves the
            // full width below it for the text box.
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
    // This must follow the setText calls above, because the size hint depends on the final label
    // text.
    label_->setMinimumWidth(std::max(label_->sizeHint().width(), layoutMetrics.buttonWidth));
    adjustSize();
}

// Tells keyPressEvent whether Return runs OK directly. The object ID modes say yes, as does a
// field index the schema does not have; a real field must pass all four type tests, and otherwise
// the key goes to QDialog.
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

QString CFieldEditDlg::EnteredText() const {
    if (date_ != nullptr) return date_->text();
    // isVisibleTo asks whether the box would show once the dialog does, so the answer is also
    // right while the dialog is not on screen; isVisible would then be false.
    if (trueFalse_->isVisibleTo(this)) return trueFalse_->currentText();
    return largeText_ ? text_->toPlainText() : line_->text();
}

void CFieldEditDlg::OnOK() {
    // Everything but the two constants is taken as a field index, so a mode must be one of them or
    // not negative.
    if (mode_ == FIELD_EDIT_ADD) AddObject();
    else if (mode_ == FIELD_EDIT_RESTORE) RestoreObject();
    else SetColumn();
}

bool CFieldEditDlg::ReadObjectId(int64_t* id) {
    // The table's IDs are 32 or 64 bits wide; a number beyond them is refused, not clamped.
    const Q::Schema* schema = document_->Schema();
    const bool wide = schema != nullptr && (schema->flags & Q::USE_64BIT_OBJECT_IDS) != 0;
    // The 64-bit limit is the signed maximum, so the cast to int64_t below cannot turn an ID
    // negative. In a table with 32-bit IDs, 4294967295 is the highest accepted number.
    const uint64_t highest = wide ? uint64_t{INT64_MAX} : uint64_t{UINT32_MAX};
    uint64_t read = 0;
    if (!ReadBoundedDecimal(line_->text().toStdU16String(), highest, &read)) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QStringLiteral("The object ID must be a whole number between 0 and %1 "
                                            "(0: the engine chooses one).")
                                 .arg(highest));
        // The refused text is selected so that typing replaces it; *id is not written in this
        // case.
        line_->setFocus();
        line_->selectAll();
        return false;
    }
    *id = static_cast<int64_t>(read);
    return true;
}

void CFieldEditDlg::AddObject() {
    int64_t id = 0;
    if (!ReadObjectId(&id)) return;
    GridRow row;
    const EditStatus status = AddZeroObject(document_->Edit(), id, &row);
    // Anything but Written shows the status and returns with the dialog open, before the document
    // is marked as changed or the grid gets a row.
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    document_->MarkChanged();
    if (addRow_) addRow_(row);
    accept();
}

void CFieldEditDlg::RestoreObject() {
    int64_t id = 0;
    if (!ReadObjectId(&id)) return;
    const EditStatus status = RestoreObjectById(document_->Edit(), id);
    if (status.outcome != EditOutcome::Written) {
        ShowEditStatus(document_, status, -1, this);
        return;
    }
    // No row comes back from the restore, so all views are refreshed instead of handing one row to
    // a grid as AddObject does.
    document_->UpdateAllViews();
    accept();
}

void CFieldEditDlg::SetColumn() {
    const Q::Schema* schema = document_->Schema();
    if (schema == nullptr || mode_ >= schema->fieldTotal) return;
    const Q::SchemaField& field = schema->fields[mode_];
    const std::u16string typed = EnteredText().toStdU16String();
    // A zero result means that every character can be stored. This test runs before the fit test
    // so that the message can name the offending character.
    if (char32_t refused = FirstUnstorableCharacter(field.type, typed.c_str())) {
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnstorableCharacterMessage(field.name, refused)));
        return;
    }
    if (!FieldValueFits(field.type, field.length, typed.c_str())) {
        // A date gets its own message, which depends on whether the editor also expects a time;
        // other types are described by field name, type and length.
        const std::u16string message = date_ != nullptr ? UnreadableDateMessage(typed, date_->WithTime())
                                                        : UnfitValueMessage(field.name, field.type, field.length,
                                                                            typed.c_str());
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE), QString::fromStdU16String(message));
        if (date_ != nullptr) date_->setFocus();
        return;
    }
    std::vector<uint8_t> value;
    // A last check for text that passed both tests but still cannot be converted: a beep, no
    // message, and the dialog stays open.
    if (!BuildColumnValue(field, typed, &value)) {
        QApplication::beep();
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The leading :: selects the free function; without it the name would find this member, which
    // takes no arguments.
    const EditStatus status = ::SetColumn(document_->Edit(), mode_, value);
    // The cursor is restored before ShowEditStatus, so a message box does not appear under the
    // wait cursor.
    QApplication::restoreOverrideCursor();
    document_->UpdateCommandUI();
    ShowEditStatus(document_, status, mode_, this);
    document_->UpdateAllViews();
    // Unlike the object modes, which close only on Written, this closes on every outcome except
    // Failed and Refused.
    if (status.outcome != EditOutcome::Failed && status.outcome != EditOutcome::Refused) accept();
}
