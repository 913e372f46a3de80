/*
 * Builds a form with one line edit per schema field and, on OK, passes the typed texts to
 * AddFilledObject to make the new row. The position of an entry in entries_ is its field's index
 * in the schema, and both the texts sent and the field index reported back rely on that. The
 * dialog closes as accepted only when the outcome is Written; any other outcome leaves it open
 * with the typed texts intact, so the user can correct them and press OK again.
 */
#include "editor/app/newrowdlg.h"

#include "editor/app/errorbox.h"
#include "editor/app/tabledoc.h"
#include "editor/core/newrow.h"
#include "editor/core/settings.h"
#include "editor/core/typeddate.h"
#include "editor/core/valuefit.h"
#include "editor/core/valuetext.h"

#include <algorithm>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QMessageBox>
#include <QVBoxLayout>

CNewRowDlg::CNewRowDlg(CQRNTableDoc* document, QWidget* parent) : QDialog(parent), document_(document) {
    setWindowTitle(QStringLiteral("Adding Object"));
    auto* fields = new QFormLayout;
    const CQuarnix::Schema* schema = document->Schema();
    FieldTextFormatter formatter;
    std::vector<std::u16string> zeros;
    if (schema != nullptr) ZeroObjectTexts(*schema, &formatter, &zeros);
    // A null schema skips the loop, leaving a form with buttons but no entries.
    for (uint16_t i = 0; schema != nullptr && i < schema->fieldTotal; ++i) {
        const CQuarnix::SchemaField& field = schema->fields[i];
        auto* entry = new QLineEdit(this);
        entry->setObjectName(QStringLiteral("field%1").arg(i));
        if (FillableNewRowType(field.type)) {
            // The zero text is only a placeholder: an entry left untouched still returns an empty
            // text() in accept.
            entry->setPlaceholderText(i < zeros.size() ? QString::fromStdU16String(zeros[i]) : QString());
            if (field.type == CQuarnix::DATE || field.type == CQuarnix::FILETIME)
                entry->setToolTip(QString::fromStdU16String(TypedDateFormatName(field.type == CQuarnix::FILETIME)));
            else if (field.type == CQuarnix::BOOL)
                entry->setToolTip(QStringLiteral("True or False"));
        } else {
            // A field that can't be filled here still gets an entry, because leaving it out would
            // shift the index of each later field.
            entry->setEnabled(false);
            entry->setPlaceholderText(QStringLiteral("edited once the row is added"));
        }
        // The hint is read whole.
        const QFontMetrics metrics = entry->fontMetrics();
        // With a hint 120 pixels wide and an average character of 7, the minimum is 120 + 4 * 7 =
        // 148 pixels, unless the entry's own minimum is larger.
        entry->setMinimumWidth(std::max(entry->minimumSizeHint().width(),
                                        metrics.horizontalAdvance(entry->placeholderText()) + 4 * metrics.averageCharWidth()));
        fields->addRow(QString::fromUtf16(field.name != nullptr ? field.name : u"") + u':', entry);
        entries_.push_back(entry);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CNewRowDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(buttons);
}

void CNewRowDlg::accept() {
    std::vector<std::u16string> texts;
    // Disabled entries contribute an empty text, so texts stays parallel to the schema fields.
    for (QLineEdit* entry : entries_) texts.push_back(entry->isEnabled() ? entry->text().toStdU16String() : u"");
    int32_t field = -1;
    const EditStatus status = AddFilledObject(document_->Edit(), texts, &row_, &field);
    switch (status.outcome) {
    case EditOutcome::Written:
        // The document is marked before the dialog closes, and only on this path.
        document_->MarkChanged();
        QDialog::accept();
        return;
    case EditOutcome::Failed: ShowEngineError(document_->Engine(), status.operation, status.result, this); return;
    case EditOutcome::Unstorable:
        // For this outcome status.result holds the character's code, not an engine result as in
        // the Failed case.
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnstorableCharacterMessage(
                                 document_->Schema()->fields[field].name, static_cast<char32_t>(status.result))));
        break;
    case EditOutcome::Unfit: {
        const CQuarnix::SchemaField& f = document_->Schema()->fields[field];
        QMessageBox::warning(this, QString::fromUtf16(APPLICATION_TITLE),
                             QString::fromStdU16String(UnfitValueMessage(
                                 f.name, f.type, f.length, texts[static_cast<size_t>(field)].c_str())));
        break;
    }
    default: QApplication::beep(); break;
    }
    // A field still at -1 names no entry, so the focus stays where it was.
    if (field >= 0 && static_cast<size_t>(field) < entries_.size()) entries_[static_cast<size_t>(field)]->setFocus();
}
